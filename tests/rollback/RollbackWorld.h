// A fixture for the rollback state tests: a game made by the game builder
// goes through the runner's start-up (both loader passes, script, object and
// room preparation, game start with its first room), so the state code works
// on real rooms, layers, objects and instances. Saved states are the frame
// (u64) and the instance section, as the session listener makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "library/Game_State.h"
#include "rollback/RollbackStateGame.h"
#include "rollback/Rollback_State.h"
#include "shell/Run_Room.h"
#include "support/CaptureStdout.h"
#include "world/Room_Class.h"
#include "world/Room_Main.h"
#include "world/Room_Seams.h"
#include "world/WorldTestSupport.h"

namespace rollback_test {

class RollbackWorldTest : public world_test::WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        GameState_Start();
        ASSERT_TRUE(Load(kStateGame)) << log_;
        CaptureStdout capture;
        ASSERT_TRUE(Script_Prepare());
        Object_Prepare();
        ASSERT_TRUE(Room_Prepare());
        Run_InstallRoomHooks();
        ASSERT_TRUE(Run_GameStart());
        started_ = true;
        capture.Finish();
        RoomRollback.currentFrame = 0;
        InstanceId = 100100;  // the builder's header names no last instance id
        for (const char* name : {"a", "b", "c", "me"})
            Struct_GetOrAddMemberId(name);
    }
    void TearDown() override
    {
        if (started_) {
            CaptureStdout capture;
            Run_GameEnd();
            capture.Finish();
        }
        Room_End();
        RoomRollback = RoomRollbackT{};
        WorldTest::TearDown();
    }

    static CInstance* Find(int32_t id) { return InstanceIdMap_Find(id); }
    static CInstance* Mover() { return Find(100001); }

    // A new managed instance in the room (as instance_create_layer makes it,
    // without events).
    static CInstance* NewMover(float x, float y)
    {
        CRoom* room = Room_Current();
        return room->CreateInstanceAtDepth(0, 0, x, y);
    }

    // Every variable of the object unset.
    static void ClearVariables(VXObjectBase* object)
    {
        if (object->m_pPropertyMap != nullptr)
            for (auto& entry : *object->m_pPropertyMap) {
                ReleaseValue(entry.value);
                SetUnset(entry.value);
            }
    }
    // Copies value into the variable (the variable's old value released).
    static void Set(VXObjectBase* object, const char* name, const RValue& value)
    {
        RValue* slot = object->FindOrAllocSlot(Struct_GetOrAddMemberId(name));
        ReleaseValue(slot);
        CopyValue(slot, &value);
    }
    static void SetNumber(VXObjectBase* object, const char* name, double v)
    {
        RValue value;
        SetReal(&value, v);
        Set(object, name, value);
    }
    static RValue* Get(VXObjectBase* object, const char* name)
    {
        return object->FindSlot(Struct_GetOrAddMemberId(name));
    }
    static RValue NewStruct()
    {
        RValue v;
        MakeStructValue(&v);
        InitGenericObject(v.pObj);
        return v;
    }
    static RValue ObjectValue(VXObjectBase* object)
    {
        RValue v;
        v.pObj = object;
        v.flags = 0;
        v.kind = VALUE_OBJECT;
        return v;
    }
    static RValue Reference(int32_t id)
    {
        RValue v;
        v.v64 = static_cast<int64_t>((uint64_t(0x7FF80000u) << 32) | uint32_t(id));
        v.flags = 0;
        v.kind = VALUE_REF;
        return v;
    }
    static double Global(const char* name)
    {
        const RValue* v = g_pGlobalObject->FindSlot(Variable_FindId(name));
        return v != nullptr ? ValueToReal(*v) : -1;
    }

    // A saved frame: u64 frame, then the instance section.
    struct Saved {
        std::vector<uint8_t> bytes;
        std::vector<int32_t> ids;
    };
    static Saved Save(uint64_t frame = 7)
    {
        RollbackBytes b;
        b.U64(frame);
        Saved s;
        EXPECT_TRUE(Rollback_SerializeInstances(b, s.ids));
        s.bytes.assign(b.Data(), b.Data() + b.Size());
        return s;
    }
    // Restores a saved frame; the error message, or "" when it loaded.
    static std::string Restore(const Saved& s)
    {
        return Message([&] {
            EXPECT_TRUE(Rollback_RestoreInstances(s.bytes.data(), s.bytes.size(), 8, s.ids.data(),
                                                  int32_t(s.ids.size())));
        });
    }
    template <typename F>
    static std::string Message(F body)
    {
        const std::string m = ErrorOf(body);
        return m == "<no error>" ? "" : m;
    }

    bool started_ = false;
};

} // namespace rollback_test
