// Fuzz target of the rollback state reader: a builder-made game goes through
// the real start-up, its managed instances get variables of every kind the
// state holds (numbers, strings, a shared struct, an array held twice, a
// method, instance references both ways), and each input is read as:
//   first byte 0: an instance section restored into the world with the real
//                 id list (then the real section is restored again);
//   first byte 1: an instance section read into detached instances;
//   otherwise:    a preference value (the bytes after the first).
// A damaged section must be refused whole or read soundly; after each input
// a full collection and a fresh save must succeed, and the fresh save must
// load back as sealed to the same bytes.
//
// With KILN_FUZZ_WRITE_SEEDS=<dir> the target writes the real section, cut
// and bit-flipped copies of it in both modes and preference values as the
// seed corpus and exits.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "foundation/MemoryManager.h"
#include "library/Game_State.h"
#include "rollback/RollbackStateGame.h"
#include "rollback/Rollback_State.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Function_Value.h"
#include "shell/IO_Main.h"
#include "shell/Run_Room.h"
#include "shell/Runner_Load.h"
#include "vm/Code_Load.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Main.h"

namespace {

struct Stop {};

std::vector<uint8_t> g_file;
std::vector<uint8_t> g_section;
std::vector<int32_t> g_ids;

void Set(VXObjectBase* object, const char* name, const RValue& value)
{
    RValue* slot = object->FindOrAllocSlot(Struct_GetOrAddMemberId(name));
    ReleaseValue(slot);
    CopyValue(slot, &value);
}

RValue ObjectValue(VXObjectBase* object)
{
    RValue v;
    v.pObj = object;
    v.flags = 0;
    v.kind = VALUE_OBJECT;
    return v;
}

std::vector<uint8_t> SaveSection(std::vector<int32_t>& ids)
{
    RollbackBytes b;
    if (!Rollback_SerializeInstances(b, ids))
        abort();
    return std::vector<uint8_t>(b.Data(), b.Data() + b.Size());
}

template <typename F>
bool Guarded(F body)
{
    try {
        return body();
    } catch (VXKSLException& e) {
        ReleaseValue(&e.value);
        return false;
    }
}

void WriteFile(const std::string& path, uint8_t mode, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        abort();
    fputc(mode, f);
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
    if (!GameBuilder_Build(std::string("header\n version 17\nend\n") + rollback_test::kStateGame, g_file, errors))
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
    InstanceId = 100100;

    // Two more movers; values of every kind the state holds.
    CRoom* room = Room_Current();
    CInstance* first = InstanceIdMap_Find(100001);
    CInstance* second = room->CreateInstanceAtDepth(0, 0, 1, 2);
    CInstance* third = room->CreateInstanceAtDepth(0, 0, 3, 4);
    RValue shared, array, text, number, method, reference;
    MakeStructValue(&shared);
    InitGenericObject(shared.pObj);
    CreateArrayFromReals(&array, 3, 1.0, 2.0, 3.0);
    MakeStringValue(&text, "words");
    SetReal(&number, 2.5);
    Method_FromIndex(&method, FindScriptByName("Shape"), first, first);
    reference.v64 = static_cast<int64_t>((uint64_t(0x7FF80000u) << 32) | uint32_t(third->i_id));
    reference.flags = 0;
    reference.kind = VALUE_REF;
    Set(shared.pObj, "me", shared);
    Set(shared.pObj, "list", array);
    Set(first, "a", shared);
    Set(first, "b", array);
    Set(first, "c", method);
    Set(first, "d", ObjectValue(third));  // a forward reference
    Set(second, "a", shared);
    Set(second, "b", text);
    Set(second, "c", reference);
    Set(third, "a", number);
    Set(third, "b", ObjectValue(third));
    ReleaseValue(&array);
    ReleaseValue(&text);

    g_section = SaveSection(g_ids);
    if (!Rollback_RestoreInstances(g_section.data(), g_section.size(), 0, g_ids.data(), int32_t(g_ids.size())))
        abort();  // the real section must load

    if (const char* dir = getenv("KILN_FUZZ_WRITE_SEEDS")) {
        for (uint8_t mode : {0, 1}) {
            const std::string m = std::to_string(mode);
            WriteFile(std::string(dir) + "/section-" + m, mode, g_section);
            for (size_t cut : {g_section.size() / 4, g_section.size() / 2, g_section.size() - 5})
                WriteFile(std::string(dir) + "/cut-" + m + "-" + std::to_string(cut), mode,
                          std::vector<uint8_t>(g_section.begin(), g_section.begin() + long(cut)));
            for (size_t at = 0; at < g_section.size(); at += 29) {
                std::vector<uint8_t> flipped = g_section;
                flipped[at] ^= uint8_t(1u << (at % 8));
                WriteFile(std::string(dir) + "/flip-" + m + "-" + std::to_string(at), mode, flipped);
            }
        }
        RollbackBytes prefs;
        if (!Rollback_WritePreferenceValue(ObjectValue(shared.pObj), prefs))
            abort();
        WriteFile(std::string(dir) + "/prefs", 2, std::vector<uint8_t>(prefs.Data(), prefs.Data() + prefs.Size()));
        _exit(0);  // the game stays loaded: no leak report for it
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    ++data, --size;
    if (mode == 0) {
        Guarded([&] {
            return Rollback_RestoreInstances(data, size, 0, g_ids.data(), int32_t(g_ids.size()));
        });
    } else if (mode == 1) {
        std::vector<CInstance*> detached;
        Guarded([&] { return Rollback_ReadDetachedInstances(data, size, 0, detached); });
        Rollback_FreeDetachedInstances(detached);
    } else {
        RValue value;
        if (Guarded([&] { return Rollback_ReadPreferenceValue(data, size, &value); }))
            ReleaseValue(&value);
    }
    // What the reads let go, as the step's collection frees it in a run; a
    // fresh save of the world still works and loads again as sealed (the
    // block as written) to the same bytes, and the real state comes back.
    GC_CollectAll();
    std::vector<int32_t> ids;
    RollbackBytes fresh;
    if (!Rollback_SerializeInstances(fresh, ids))
        abort();
    const std::vector<uint8_t> saved(fresh.Data(), fresh.Data() + fresh.Size());
    RollbackSeal seal;
    uint8_t* block = fresh.Release(&seal);
    const bool loaded = Guarded([&] {
        return Rollback_RestoreInstances(block, saved.size(), 0, ids.data(), int32_t(ids.size()), nullptr, &seal);
    });
    RollbackBytes_FreeBlock(block);
    if (!loaded || SaveSection(ids) != saved)
        abort();
    if (!Rollback_RestoreInstances(g_section.data(), g_section.size(), 0, g_ids.data(), int32_t(g_ids.size())))
        abort();
    return 0;
}
