// The world the rollback benchmarks share (one game per process): a
// builder-made game started through the runner's start-up, its room holding
// 1000 managed movers (each step adds 1 to x) with 20 variables each: 11
// numbers, 8 strings and one struct they all share. Two scripts start a
// session from the first mover as a game does: "start_sync" a one-player
// sync test, "start_single" a single-player session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "library/Game_State.h"
#include "rollback/Rollback_Game.h"
#include "rollback/Rollback_State.h"
#include "script/Code_Object.h"
#include "shell/Run_Room.h"
#include "support/BuilderGameLoad.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Main.h"

namespace rollback_bench {

constexpr int kInstances = 1000;
constexpr int kVariables = 20;

inline const char* const kGame =
    "header\n version 17\n rooms 0\nend\n"
    "code mover_step\n push.v self $x$\n push.d 1\n conv.d.v\n add.v.v\n pop.v.v self $x$\n exit.i\nend\n"
    "code start_sync\n push.d 1\n conv.d.v\n call.i rollback_create_game 1\n popz.v\n exit.i\nend\n"
    "code start_single\n push.d 0\n conv.d.v\n push.d 1\n conv.d.v\n call.i rollback_create_game 2\n popz.v\n"
    " exit.i\nend\n"
    "script start_sync start_sync\nscript start_single start_single\n"
    "object mover\n managed 1\n event 3 0 mover_step\nend\n"
    "room first\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";

struct World {
    std::vector<uint8_t> file;
    std::vector<CInstance*> movers;
    bool ok = false;
    World()
    {
        GameState_Start();
        if (!Bench_LoadBuilderGame(kGame, file) || !Script_Prepare())
            return;
        Object_Prepare();
        if (!Room_Prepare())
            return;
        Run_InstallRoomHooks();
        if (!Run_GameStart())
            return;
        InstanceId = 200000;
        int32_t names[kVariables];
        for (int v = 0; v < kVariables; ++v) {
            std::string name = "v";
            name += std::to_string(v);
            names[v] = Struct_GetOrAddMemberId(name.c_str());
        }
        RValue shared;
        MakeStructValue(&shared);
        CRoom* room = Room_Current();
        for (int i = 1; i < kInstances; ++i)  // the room's own mover is the first
            room->CreateInstanceAtDepth(0, 0, float(i), float(i));
        for (int i = 0; i < kInstances; ++i) {
            CInstance* instance = i == 0 ? InstanceIdMap_Find(100001) : InstanceIdMap_Find(200000 + i);
            if (instance == nullptr)
                return;
            movers.push_back(instance);
            for (int v = 0; v < kVariables; ++v) {
                RValue* slot = instance->FindOrAllocSlot(names[v]);
                ReleaseValue(slot);
                if (v == 0)
                    *slot = shared;
                else if (v < 12)
                    SetReal(slot, i * 0.5 + v);
                else
                    MakeStringValue(slot, ("text " + std::to_string(i * kVariables + v)).c_str());
            }
        }
        ok = true;
    }
};

inline World& TheWorld()
{
    static World world;
    return world;
}

} // namespace rollback_bench
