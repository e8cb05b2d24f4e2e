// Fuzz target of the game data file loaders: any bytes go through the header
// pass and the chunk pass, and the code entries of an accepted file are
// built; the same bytes are also read as a debug companion. A load error must end in a refusal (the exit seam only raises a
// flag here, so the loaders return false), never in a read or write outside
// the file's buffer.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "audio/Audio_Sound.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/TexturesM.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "shell/Runner_DebugInfo.h"
#include "shell/Runner_Load.h"
#include "vm/Code_Function.h"
#include "vm/Code_Load.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "world/Room_Main.h"
#include "world/World.h"

namespace {

bool g_exitAsked = false;

void Show(RValue&, CInstance*, CInstance*, int, RValue*) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    g_CodeLoadExit = [](int) { g_exitAsked = true; };
    g_RunnerStartCollectorThread = false;
    // The console writes every refusal to standard output; keep the fuzzer's
    // own report readable unless asked otherwise.
    if (getenv("KILN_FUZZ_VERBOSE") == nullptr) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The loaders patch the image in place: a block of exactly its size.
    uint8_t* image = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
    if (size > 0)
        memcpy(image, data, size);
    g_exitAsked = false;
    g_GameEnding = false;
    g_ErrorOccurred = false;

    // Once the interpreter's tables exist, a raised error is thrown as the
    // script exception; start-up would end through its report.
    try {
        if (Game_LoadHeader(image, size)) {
            int32_t index;
            if (!FindFunctionIndex("kiln_fuzz_show", &index))
                RegisterBuiltin("kiln_fuzz_show", Show, -1);
            if (Game_LoadChunks(image, size)) {
                for (int32_t i = 0; i < g_CodeChunk.count && i < 64; ++i) {
                    CCode entry(i, 0);
                    if (entry.m_pCode != nullptr)
                        entry.m_pCode->PrepareHandlers();
                }
                // Every bound sound entry lies inside the image: its length
                // word and its last byte are read.
                uint32_t sum = 0;
                for (int32_t i = 0; i < Audio_GetSoundCount(); ++i) {
                    const cAudio_Sound* sound = Audio_GetSound(i);
                    if (sound == nullptr || sound->data == nullptr)
                        continue;
                    const uint32_t length = Bytes_LoadU32(sound->data);
                    sum += length > 0 ? sound->data[4 + length - 1] : 0;
                    sum += sound->name != nullptr ? uint8_t(sound->name[0]) : 0;
                }
                for (int32_t i = 0; i < AudioGroup_Count(); ++i)
                    sum += uint8_t(AudioGroup_Name(i)[0]);
                (void)*static_cast<volatile uint32_t*>(&sum);
                // Embedded pages decode from the image as a read-back does.
                for (int id = 0; id < GR_Texture_Count() && id < 8; ++id) {
                    const CTexture* r = GR_Texture_GetRecord(id);
                    if (r == nullptr || r->platform == nullptr || r->width == 0 || r->height == 0 ||
                        int(r->width) * int(r->height) > 65536)
                        continue;
                    uint8_t* px = PlatformTexture_ReadPixels(r->platform, 0, 0, r->width, r->height);
                    KILN_FREE(px);
                }
            }
        }
    } catch (VXKSLException& e) {
        ReleaseValue(&e.value);
    }

    // The same bytes as a debug companion: its tables are read by code index.
    if (DebugInfo_Load(data, size)) {
        for (int32_t i = -1; i < 64; ++i) {
            DebugInfo_GetLineTable(i);
            DebugInfo_GetSourceText(i);
        }
        uint32_t count = 0;
        size_t bytes = 0;
        DebugInfo_InstanceRecords(&count, &bytes);
    }
    DebugInfo_Unload();

    Audio_FreeSounds();
    Room_End();
    World_End();
    Script_Free();
    GR_Texture_Shutdown();
    Runner_UnloadGame();
    Variable_FreeTables();
    if (g_pGlobalObject != nullptr) {
        GC_ReleaseGlobalRoots();
        GC_CollectAll();
    }
    free(image);
    return 0;
}
