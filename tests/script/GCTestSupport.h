// Fixture of the collector tests: a game's collector state as the loader
// leaves it (the global object in generation 4 holding the root container),
// helpers that build object graphs by member name and tell which objects are
// still alive, and a stand-in instance (object kind 1) that records on which
// thread it was torn down.
#pragma once

#include <atomic>
#include <set>
#include <thread>

#include "ScriptTestSupport.h"
#include "script/Code_GC.h"
#include "script/Code_GCThread.h"

namespace script_test {

// An instance stand-in: the collector's hooks for instances are Free (main
// thread) and FreeProperties (collector thread); both record the thread.
class TestInstance : public VXObjectBase {
public:
    TestInstance() : VXObjectBase(0, VALUE_UNSET)
    {
        m_kind = OBJECT_KIND_INSTANCE;
        Object_TakeCollectorSlot(this);
        ++s_live;
    }
    ~TestInstance() override { --s_live; }

    void Free(bool keepMap) override
    {
        Record();
        VXObjectBase::Free(keepMap);
        delete this;
    }
    void FreeProperties(bool keepMap, GCDecrefList* decref) override
    {
        Record();
        VXObjectBase::FreeProperties(keepMap, decref);
        delete this;
    }

    static inline std::atomic<int> s_live{0};
    static inline std::atomic<int> s_freedOnMain{0};
    static inline std::atomic<int> s_freedElsewhere{0};
    static inline std::thread::id s_mainThread;

private:
    static void Record()
    {
        if (std::this_thread::get_id() == s_mainThread)
            ++s_freedOnMain;
        else
            ++s_freedElsewhere;
    }
};

class GCTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        g_ScriptObjectHooks.gameRunning = [] { return true; };
        TestInstance::s_mainThread = std::this_thread::get_id();
        TestInstance::s_freedOnMain = 0;
        TestInstance::s_freedElsewhere = 0;
        GC_SetEnabled(true);
        GC_SetTargetFrameTime(100);
        GC_SetThreadRequested(false);
        global = GC_CreateGlobalObjects(0);
        GC_EndLoading();
    }

    void TearDown() override
    {
        // Methods of the test body are gone: the shutdown collection below
        // must not call them.
        g_ScriptObjectHooks.callMethod = nullptr;
        g_ScriptObjectHooks.gameRunning = nullptr;
        GC_StopThread();
        GC_ReleaseGlobalRoots();
        GC_CollectAll();
        GC_ResetGenerations();
        GC_PurgeObjectPools();
        GC_SetEnabled(true);
        GC_SetTargetFrameTime(100);
        GC_SetThreadRequested(true);
        GC_SetNewObjectGeneration(0);
        g_GCHooks = GCHooks{};
        g_GCThreadHooks = GCThreadHooks{};
        ScriptTest::TearDown();
    }

    // Runs the collector thread from the start of the next collection on.
    static void UseThread()
    {
        GC_SetThreadRequested(true);
        GC_StartThread();
    }

    // A complete collection of the generation, with the thread's work
    // finished and handed back, as at a frame where the thread caught up.
    static void Collect(int32_t generation)
    {
        GC_Collect(generation);
        ASSERT_FALSE(GC_IsMarking());
        Sync();
    }

    static void Sync()
    {
        GC_WaitForThread();
        GC_ProcessDecrefList();
    }

    static VXObjectBase* NewStruct()
    {
        return AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    }

    // owner.name = target (a struct value, with the write barrier).
    static void Link(VXObjectBase* owner, const char* name, VXObjectBase* target)
    {
        RValue v = Kind(VALUE_OBJECT, target);
        owner->AddValue(name, &v, 0);
    }

    static void Unlink(VXObjectBase* owner, const char* name)
    {
        RValue v = Undefined();
        owner->AddValue(name, &v, 0);
    }

    // Whether the object still holds a collector slot. Call it before making
    // new objects: a freed object's memory may be reused.
    static bool IsLive(const VXObjectBase* object)
    {
        for (int32_t i = 0; i < g_ObjectSlots.m_capacity; ++i) {
            if (g_ObjectSlots.m_slots[i] == object)
                return true;
        }
        return false;
    }

    static std::set<const VXObjectBase*> LiveSet()
    {
        std::set<const VXObjectBase*> live;
        for (int32_t i = 0; i < g_ObjectSlots.m_capacity; ++i) {
            if (g_ObjectSlots.m_slots[i] != nullptr)
                live.insert(g_ObjectSlots.m_slots[i]);
        }
        return live;
    }

    VXObjectBase* global = nullptr;
};

// The collector tests that run once with the sweep freeing on the main
// thread and once with the collector thread.
class GCBothModesTest : public GCTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        GCTest::SetUp();
        if (GetParam())
            UseThread();
    }
};

inline std::string ModeName(const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "Thread" : "MainThread";
}

} // namespace script_test
