// A fixture for the world's tests: games made by the game builder go through
// the runner's two loader passes (the header pass runs RegisterAllFunctions,
// which installs the world's hooks, as start-up does), and the world is torn
// down afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "script/Code_Error.h"
#include "shell/RunnerTestSupport.h"
#include "vm/Code_VariableAccess.h"
#include "vm/Script_Main.h"
#include "world/Collision_Tree.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"
#include "world/Option_Main.h"
#include "world/With_Iterator.h"
#include "world/World.h"
#include "world/World_Seams.h"
#include "world/World_Step.h"
#include "world/Motion_Seams.h"

namespace world_test {

// A byte buffer standing in for the saved-game buffer (s32, u32 and f32 as
// 4 little-endian bytes, strings as the text and a NUL).
class MemoryBuffer : public VariableSaveBuffer {
public:
    void WriteS32(int32_t v) override { Put(&v, 4); }
    void WriteU32(uint32_t v) override { Put(&v, 4); }
    void WriteU64(uint64_t v) override { Put(&v, 8); }
    void WriteF64(double v) override { Put(&v, 8); }
    void WriteString(const char* text) override { bytes.insert(bytes.end(), text, text + strlen(text) + 1); }
    bool ReadS32(int32_t* v) override { return Get(v, 4); }
    bool ReadU64(uint64_t* v) override { return Get(v, 8); }
    bool ReadF64(double* v) override { return Get(v, 8); }
    bool ReadString(RValue* out) override
    {
        if (at >= bytes.size())
            return false;
        const void* end = memchr(bytes.data() + at, 0, bytes.size() - at);
        if (end == nullptr)
            return false;
        MakeStringValue(out, reinterpret_cast<const char*>(bytes.data() + at));
        at = static_cast<const uint8_t*>(end) - bytes.data() + 1;
        return true;
    }
    std::vector<uint8_t> bytes;
    size_t at = 0;

private:
    void Put(const void* p, size_t n)
    {
        auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    bool Get(void* p, size_t n)
    {
        if (bytes.size() - at < n)
            return false;
        memcpy(p, bytes.data() + at, n);
        at += n;
        return true;
    }
};


class WorldTest : public runner_test::RunnerPassTest {
protected:
    void SetUp() override
    {
        RunnerPassTest::SetUp();
        savedVariable_ = g_VariableInstanceHooks;
        savedCall_ = g_VMCallHooks;
        savedObject_ = g_ScriptObjectHooks;
        savedError_ = g_ScriptErrorHooks;
        CollisionTree_Reset();
        g_pCurrentRoom = nullptr;
        NewRoomCode = -1;
        g_ErrorFlag = false;
    }
    void TearDown() override
    {
        World_End();
        g_pCurrentRoom = nullptr;
        room_ = WorldRoomLists{};
        g_VariableInstanceHooks = savedVariable_;
        g_VMCallHooks = savedCall_;
        g_ScriptObjectHooks = savedObject_;
        g_ScriptErrorHooks = savedError_;
        g_ErrorFlag = false;
        RunnerPassTest::TearDown();
    }

    // Builds the text (a header of the version first) and runs both passes;
    // false with the console text in log_ when a pass fails.
    bool Load(const std::string& text, int version = 17)
    {
        std::vector<GameBuilderError> errors;
        const std::string full = "header\n version " + std::to_string(version) + "\nend\n" + text;
        if (!GameBuilder_Build(full, file_, errors)) {
            ADD_FAILURE() << "line " << errors[0].line << ": " << errors[0].message;
            return false;
        }
        return LoadFile();
    }
    virtual bool LoadFile()
    {
        CaptureStdout capture;
        bool ok = Game_LoadHeader(file_.data(), file_.size());
        // The test's built-ins join the registry the header pass rebuilt.
        for (const auto& [name, function] : builtins_)
            RegisterBuiltin(name, function, -1);
        ok = ok && Game_LoadChunks(file_.data(), file_.size());
        UseInTreeSprites();
        log_ = capture.Finish();
        return ok && ExitStatus() == -1;
    }

    // Loading starts the assets' sprite table, which answers the world's
    // sprite hooks; the world's tests keep their sprites in the world's
    // in-tree table, so the hooks are put back after every load.
    static void UseInTreeSprites()
    {
        SpriteHooks = SpriteHooksT{};
        CollisionShapeHooks.maskFrames = nullptr;
        WorldStepHooks.spriteExists = nullptr;
    }

    // A new instance in the test's room (joined to its object's lists and the
    // id map), as room instantiation makes them.
    CInstance* Create(int32_t object, float depth = 0)
    {
        g_pCurrentRoom = &room_;
        auto* instance = new CInstance(0, 0, ++InstanceId, object, true);
        instance->i_depth = depth;
        InstanceIdMap_Add(instance);
        GC_AddRoot(instance);
        room_.AddActive(instance);
        return instance;
    }

    // The instances the with-iterator yields for a target.
    static std::vector<VXObjectBase*> Walk(int32_t target, bool includeDeactivated = false)
    {
        std::vector<VXObjectBase*> out;
        WithIterator it;
        WithIterator_Init(&it, target, nullptr, nullptr, includeDeactivated);
        while (VXObjectBase* v = WithIterator_Current(&it)) {
            WithIterator_Next(&it);
            out.push_back(v);
            if (out.size() > 1000)
                break;
        }
        return out;
    }

    // The payload offset of the first chunk with the tag; 0 when none.
    size_t ChunkAt(const char* tag) const
    {
        for (size_t at = 8; at + 8 <= file_.size();) {
            uint32_t size;
            memcpy(&size, file_.data() + at + 4, 4);
            if (memcmp(file_.data() + at, tag, 4) == 0)
                return at + 8;
            at += 8 + size;
        }
        return 0;
    }
    void Put32(size_t at, uint32_t v) { memcpy(file_.data() + at, &v, 4); }
    uint32_t Get32(size_t at) const
    {
        uint32_t v;
        memcpy(&v, file_.data() + at, 4);
        return v;
    }

    std::vector<std::pair<const char*, BuiltinFunction>> builtins_;
    std::vector<uint8_t> file_;
    std::string log_;
    WorldRoomLists room_;

private:
    VariableInstanceHooks savedVariable_;
    VMCallHooks savedCall_;
    ScriptObjectHooks savedObject_;
    ScriptErrorHooks savedError_;
};

} // namespace world_test
