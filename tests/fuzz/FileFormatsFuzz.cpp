// Fuzz target of the file family's readers of outside bytes: the first byte
// picks the reader, the rest is the file.
//   0: the high-score file's loader;
//   1: the CSV loader, into a grid that is freed again;
//   2: zip extraction of a (damaged) archive held in memory into a
//      temporary save area, under lowered limits;
//   3: a font file in the save area added through FreeType (anti-aliased or
//      mono by the second byte) with a small glyph cache, every mapped code
//      point of the first 512 measured, which rasterises it into the cache.
// No input may crash, and an archive may write nothing outside the save
// area: after each one the temporary directory holds the save area alone,
// which is then emptied.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "containers/DS_Grid.h"
#include "containers/DS_Slots.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Various.h"
#include "assets/Font_Main.h"
#include "graphics/Graphics_TextureTable.h"
#include "library/Function_File.h"
#include "library/Run_Score.h"

namespace fs = std::filesystem;

namespace {

std::string g_base;

const char* FuzzGameName() { return "fuzz"; }

// Every path under the base, except inside the save area.
bool OnlyTheSaveArea()
{
    for (const auto& e : fs::recursive_directory_iterator(g_base)) {
        const std::string p = e.path().lexically_relative(g_base).string();
        if (p != "home" && p != "home/.config" && p != "home/.config/fuzz" && p.rfind("home/.config/fuzz/", 0) != 0)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    char pattern[] = "/tmp/kiln_file_fuzz_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        abort();
    g_base = pattern;
    fs::create_directories(g_base + "/home");
    setenv("HOME", (g_base + "/home").c_str(), 1);
    SaveArea_SetGameNameSource(FuzzGameName);
    SaveArea_ResetRoot();
    GetSaveDirectory();
    DsGrid_InstallCsvSink();
    // Small limits, so that the size paths are reached by small inputs.
    Unzip_SetLimits(UnzipLimits{64, 1 << 16, 1 << 18});
    atexit([] {
        std::error_code ignored;
        fs::remove_all(g_base, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t* bytes = data + 1;
    const auto length = static_cast<int64_t>(size - 1);
    switch (data[0] % 4) {
    case 0:
        Score_Init();
        Score_LoadBytes(bytes, length);
        for (int place = 0; place <= kScorePlaces + 1; ++place)
            (void)Score_GetName(place);
        break;
    case 1:
        CSV_LoadBytes(bytes, length);
        DsDestroyAll();
        break;
    case 3: {
        Font_Init();
        Font_SetAddAntiAlias(length > 0 && (bytes[0] & 1) != 0);
        if (!SaveArea_WriteFile("fuzz.ttf", bytes, length))
            abort();
        const int32_t index = Font_AddFromFile("fuzz.ttf", false, false, 32, 255, 12.0f, 64);
        if (CFontKL* font = Font_Get(index)) {
            uint32_t text[513] = {};
            for (uint32_t k = 0; k < 512; ++k)
                text[k] = k + 1;
            (void)font->TextWidth(text, 1.0f);
        }
        Font_Free();
        GR_Texture_Shutdown();  // the cache textures' records
        break;
    }
    default: {
        Unzip_FromBytes(bytes, length, "fuzz.zip", "out");
        if (!OnlyTheSaveArea())
            abort();
        std::error_code ignored;
        fs::remove_all(g_base + "/home/.config/fuzz/out", ignored);
        break;
    }
    }
    return 0;
}
