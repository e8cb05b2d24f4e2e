// Fuzz target of the audio-group files: any bytes as the side file of group 1
// of a builder-made game whose group 1 holds a WAV sound, an Ogg sound
// decoded at load and an Ogg sound streamed from memory. Each input is
// written into a bundle of its own and loaded (on the calling thread), the
// group marked loaded by the tick, then unloaded; the file is read from a
// block of exactly its length (plus the reader's NUL), so nothing may be read
// outside it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "audio/Audio_Group.h"
#include "audio/Audio_Main.h"
#include "audio/Audio_Sound.h"
#include "audio/VXOpenAL/ALu.h"
#include "audio/VXOpenAL/Mixer.h"
#include "containers/Async_Events.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "world/Option_Main.h"

namespace {

std::string g_dir;
std::vector<uint8_t> g_game;

bool NoThread(CThread*, void (*)(CThread*), void*, const char*, int) { return false; }

// The payload of the game file's chunk with the tag, or null.
const uint8_t* Chunk(const char* tag, size_t* size)
{
    for (size_t at = 8; at + 8 <= g_game.size();) {
        const uint32_t n = Bytes_LoadU32(g_game.data() + at + 4);
        if (memcmp(g_game.data() + at, tag, 4) == 0) {
            *size = n;
            return g_game.data() + at + 8;
        }
        at += 8 + size_t(n);
    }
    *size = 0;
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    std::vector<GameBuilderError> errors;
    if (!GameBuilder_Build("header\n version 17\nend\n"
                           "sound wav \"-\" 0 1 1 0\nsound whole \"-\" 103 1 1 1\nsound streamed \"-\" 102 1 1 2\n"
                           "audiogroup \"default\"\naudiogroup \"fuzzed\"\n",
                           g_game, errors))
        abort();
    char dir[] = "/tmp/kiln_group_fuzz_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    g_dir = dir;
    Bundle_SetRoot((g_dir + "/").c_str());
    GameOptions.switches[OPTION_AUDIO] = 1;
    static vxal::ALCdevice_struct device;
    vxal::Mixer_BuildPanningTable(&device);
    vxal::alcMakeContextCurrent(vxal::alcCreateContext(&device));
    size_t sondSize = 0, agrpSize = 0;
    const uint8_t* sond = Chunk("SOND", &sondSize);
    const uint8_t* agrp = Chunk("AGRP", &agrpSize);
    Audio_Load(sond, sondSize, g_game.data(), g_game.size());
    AudioGroup_Load(agrp, agrpSize, g_game.data(), g_game.size());
    Audio_Prepare();
    AudioGroup_SetThreadStarter(NoThread);
    // Freed before the tables' own destructors run, so the leak check at
    // the end sees nothing of the game.
    atexit(Audio_FreeSounds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    const std::string path = g_dir + "/audiogroup1.dat";
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    if (AudioGroup_LoadGroup(1)) {
        AudioGroup_Tick();
        AudioGroup_UnloadGroup(1);
        AudioGroup_Tick();
    }
    Async_FreeAll();
    return 0;
}
