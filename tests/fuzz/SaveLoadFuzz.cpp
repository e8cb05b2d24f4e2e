// Fuzz target of the saved-game reader: a builder-made game goes through the
// real start-up (the built-in registry, both loader passes, preparation,
// game start with its first room and instances), a real save of it is made,
// and each input is queued and applied as a saved game. A damaged save must
// be refused whole (the game-state values stay as they were) or load
// soundly, never read, write or free memory the bytes choose; after each
// input the real save is loaded again, so every input starts from one state.
//
// With KILN_FUZZ_WRITE_SEEDS=<dir> the target writes the real save, cut and
// bit-flipped copies of it, and saves of instances with a NaN or infinite
// depth or image index there as the seed corpus and exits.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "containers/Buffer_Table.h"
#include "foundation/MemoryManager.h"
#include "library/Game_SaveLoad.h"
#include "library/Game_State.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "shell/IO_Main.h"
#include "shell/Run_Async.h"
#include "shell/Run_Room.h"
#include "shell/Runner_Load.h"
#include "vm/Code_Load.h"
#include "vm/Script_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Main.h"

namespace {

struct Stop {};

// Two layered rooms (the first persistent, left for the second at game
// start), so the save holds a stored room and the current one, each with
// layers of every saved element kind (backgrounds, tile maps, sprites,
// tiles) beside their instance layers; instances with variables of several
// kinds; globals.
const char* const kGame =
    "header\n version 17\n major 2\n last_instance 100100\n rooms 0 1\nend\n"
    "code made\n push.d 3.5\n conv.d.v\n pop.v.v self $speedy$\n push.s \"text\"\n conv.s.v\n"
    " pop.v.v global $label$\n push.i 7\n conv.i.v\n pop.v.v self $count$\n exit.i\nend\n"
    "code go\n push.d 1\n conv.d.v\n call.i room_goto 1\n popz.v\n exit.i\nend\n"
    "object mover\n event 0 0 made\nend\n"
    "object leaver\n event 7 4 go\nend\n"
    "room first\n persistent 1\n flags 0x00020000\n instance 10 20 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
    " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
    " layer Inst 1 instances 0 0 0 0 0 1 1\n layer_instances 100001 100002\n"
    " layer Back 2 background 100 0 0 0.5 0 1 1\n layer_background 1 0 -1 1 0 0 0xFF2040C0 0 1 0\n"
    " layer Map 3 tilemap 50 0 0 0 0 1 1\n layer_tilemap 0 3 2 1 2 3 0x10000004 0x20000005 0x40000006\n"
    " layer Assets 4 assets 10 0 0 0 0 1 1\n layer_tile 1 0 1 0 0 16 16 100 7 1 1 0xFFFFFFFF\n"
    " layer_sprite spr 3 10 20 2 1 0x40FF00FF 1 0 2 0\nend\n"
    "room second\n flags 0x00020000\n instance 5 6 0 100003 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
    " instance 7 8 0 100004 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
    " layer Inst 5 instances 0 0 0 0 0 1 1\n layer_instances 100003 100004\n"
    " layer Map 6 tilemap 50 0 0 0 0 1 1\n layer_tilemap 0 2 2 1 0 0x7FFFF 2\n"
    " layer Assets 7 assets 10 0 0 0 0 1 1\n layer_tile 2 0 1 16 0 16 16 100 8 1 1 0xFFFFFFFF\n"
    " layer_sprite s2 0 4 5 1 1 0xFFFFFFFF 1 0 0 0\nend\n";

std::vector<uint8_t> g_file;
std::vector<uint8_t> g_save;

// Queues a copy of the bytes and applies it.
bool Apply(const uint8_t* data, size_t size)
{
    auto* copy = static_cast<uint8_t*>(KILN_ALLOC(size + 1, false));
    if (size > 0)
        memcpy(copy, data, size);
    const int32_t handle = CreateBufferFromData(copy, int32_t(size), true, 1, 1);
    Game_QueueLoadBuffer(handle);
    bool ok = false;
    try {
        ok = Game_ApplyQueuedLoad();
    } catch (VXKSLException& e) {
        ReleaseValue(&e.value);
    }
    FreeBuffer(handle);
    return ok;
}

// A save of the running game.
std::vector<uint8_t> SaveBytes()
{
    const int32_t handle = CreateBuffer(1024, 1, 1);
    if (!Game_SaveToBuffer(handle))
        abort();
    IBuffer* b = GetBuffer(handle);
    std::vector<uint8_t> bytes(b->m_pData, b->m_pData + b->m_position);
    FreeBuffer(handle);
    return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        abort();
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    IO_Init();
    g_CodeLoadExit = [](int) { throw Stop{}; };
    g_ScriptErrorHooks.exitProcess = [](int) { throw Stop{}; };
    g_RunnerStartCollectorThread = false;
    if (getenv("KILN_FUZZ_VERBOSE") == nullptr) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    std::vector<GameBuilderError> errors;
    if (!GameBuilder_Build(kGame, g_file, errors))
        abort();
    GameState_Start();
    if (!Game_LoadHeader(g_file.data(), g_file.size()) || !Game_LoadChunks(g_file.data(), g_file.size()) ||
        !Script_Prepare())
        abort();
    Object_Prepare();
    if (!Room_Prepare())
        abort();
    Run_InstallRoomHooks();
    if (!Run_GameStart())
        abort();
    g_save = SaveBytes();
    if (!Apply(g_save.data(), g_save.size()))
        abort();  // the real save must load

    if (const char* dir = getenv("KILN_FUZZ_WRITE_SEEDS")) {
        WriteFile(std::string(dir) + "/save", g_save);
        for (size_t cut : {g_save.size() / 4, g_save.size() / 2, g_save.size() - 9}) {
            WriteFile(std::string(dir) + "/cut-" + std::to_string(cut),
                      std::vector<uint8_t>(g_save.begin(), g_save.begin() + long(cut)));
        }
        // Real saves of instances whose script set a number the world turns
        // into a whole one to NaN or an infinity.
        CInstance* first = Room_Current() != nullptr ? Room_Current()->m_activeHead : nullptr;
        if (first == nullptr)
            abort();
        struct Damage {
            const char* name;
            float CInstance::*field;
            float value;
        } damages[] = {{"nan-depth", &CInstance::i_depth, std::nanf("")},
                       {"infinite-depth", &CInstance::i_depth, INFINITY},
                       {"nan-image-index", &CInstance::i_imageindex, std::nanf("")}};
        for (const Damage& d : damages) {
            const float kept = first->*d.field;
            first->*d.field = d.value;
            WriteFile(std::string(dir) + "/" + d.name, SaveBytes());
            first->*d.field = kept;
        }
        for (size_t at = 0; at < g_save.size(); at += 37) {
            std::vector<uint8_t> flipped = g_save;
            flipped[at] ^= uint8_t(1u << (at % 8));
            WriteFile(std::string(dir) + "/flip-" + std::to_string(at), flipped);
        }
        _exit(0);  // the game stays loaded: no leak report for it
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_GameState.score = 12345;
    const bool ok = Apply(data, size);
    // A refused save changes nothing.
    if (!ok && g_GameState.score != 12345)
        abort();
    if (!Apply(g_save.data(), g_save.size()))
        abort();
    // The instances and rooms the loads let go, as the step's collection
    // frees them in a run.
    GC_CollectAll();
    return 0;
}
