// Dispose methods: "@@Dispose@@" before the sweep on both paths, the
// "dispose" member of structs freed on the main thread, resurrection, and
// steady disposable garbage.
#include "GCTestSupport.h"

namespace script_test {
namespace {

using GCDisposeTest = GCBothModesTest;

// A method counting its calls per self, running an optional extra action.
struct DisposeProbe {
    std::map<VXObjectBase*, int> calls;
    std::function<void(VXObjectBase*)> action;
    VXObjectBase* method = nullptr;

    explicit DisposeProbe(bool rooted = true)
    {
        method = MakeMethod([this](VXObjectBase* self, RValue*, int, RValue*) {
            ++calls[self];
            if (action)
                action(self);
            return JS_DONE;
        });
        if (rooted)
            GC_AddRoot(method);
    }
    void AttachTo(VXObjectBase* object, const char* name) const
    {
        RValue v = Kind(VALUE_OBJECT, method);
        object->AddValue(name, &v, 0);
    }
};

TEST_P(GCDisposeTest, DisposeMethodRunsOnceAndTheObjectIsFreedUnlessItComesBack)
{
    DisposeProbe probe;
    VXObjectBase* plain = NewStruct();
    VXObjectBase* child = NewStruct();
    Link(plain, "child", child);
    probe.AttachTo(plain, "@@Dispose@@");
    VXObjectBase* comesBack = NewStruct();
    VXObjectBase* itsChild = NewStruct();
    Link(comesBack, "child", itsChild);
    probe.AttachTo(comesBack, "@@Dispose@@");
    probe.action = [&](VXObjectBase* self) {
        if (self == comesBack)
            Link(global, "back", self);
    };

    Collect(0);
    EXPECT_EQ(probe.calls[plain], 1);
    EXPECT_EQ(probe.calls[comesBack], 1);
    EXPECT_FALSE(IsLive(plain));
    EXPECT_FALSE(IsLive(child));
    // What the method made reachable again, and all it holds, stays.
    EXPECT_TRUE(IsLive(comesBack));
    EXPECT_TRUE(IsLive(itsChild));
    EXPECT_EQ(comesBack->m_flags & OBJFLAG_DISPOSED, 0u) << "marking clears the dispose flag";

    // Unreachable once more, it is disposed once more.
    probe.action = nullptr;
    Unlink(global, "back");
    Collect(1);
    EXPECT_EQ(probe.calls[comesBack], 2);
    EXPECT_FALSE(IsLive(comesBack));
    EXPECT_FALSE(IsLive(itsChild));
}

TEST_P(GCDisposeTest, NoDisposeWhileTheGameIsNotRunning)
{
    g_ScriptObjectHooks.gameRunning = [] { return false; };
    DisposeProbe probe;
    VXObjectBase* object = NewStruct();
    probe.AttachTo(object, "@@Dispose@@");
    Collect(0);
    EXPECT_EQ(probe.calls[object], 0);
    EXPECT_FALSE(IsLive(object));
}

// Every frame makes disposable garbage; collection must keep up with it.
TEST_P(GCDisposeTest, SteadyDisposableGarbageIsStillCollected)
{
    DisposeProbe probe;
    std::set<VXObjectBase*> made;
    int32_t peakLive = 0;
    constexpr int kFrames = 300;
    constexpr int kPerFrame = 20;
    GC_SetTargetFrameTime(10000000);
    for (int frame = 0; frame < kFrames; ++frame) {
        for (int i = 0; i < kPerFrame; ++i) {
            VXObjectBase* o = NewStruct();
            probe.AttachTo(o, "@@Dispose@@");
            made.insert(o);
        }
        GC_Collect(-1);
        if (GetParam())
            Sync();  // the thread keeps up, as it does between real frames
        peakLive = std::max(peakLive, g_ObjectSlots.m_liveCount);
    }
    Collect(0);
    // Every struct was disposed exactly once (a pooled struct is reused, so
    // count per address: each address was made as often as it was disposed).
    int disposals = 0;
    for (auto& [object, n] : probe.calls)
        disposals += n;
    EXPECT_EQ(disposals, kFrames * kPerFrame);
    EXPECT_LT(peakLive, 10 * kPerFrame);
    EXPECT_LE(g_ObjectSlots.m_liveCount, 4);  // global, container, probe method and nothing else
}

TEST_P(GCDisposeTest, DisposeMemberOfAFreedStructRunsOnlyOnTheMainThreadPath)
{
    DisposeProbe probe;
    VXObjectBase* object = NewStruct();
    probe.AttachTo(object, "dispose");
    Collect(0);
    EXPECT_EQ(probe.calls[object], GetParam() ? 0 : 1);
    EXPECT_FALSE(IsLive(object));
}

// The "dispose" call of a struct freed on the main thread runs while every
// unreachable object is intact, and an object it brings back is neither
// freed nor pooled.
// (Main-thread path only: the thread path does not call the dispose member.)
TEST_F(GCTest, DisposeMemberThatStoresItsSelfKeepsTheStructOutOfThePool)
{
    // Made first, so that the sweep reaches the array and the other struct
    // before the struct whose dispose reads them.
    RefDynamicArrayOfRValue* items = CreateArray();
    for (int i = 0; i < 8; ++i) {
        Str text("element");
        Array_Push(items, &text.v);
    }
    VXObjectBase* other = NewStruct();
    other->AddReal("n", 42.0, 0);
    VXObjectBase* keeper = NewStruct();
    RValue itemsValue = Kind(VALUE_ARRAY, items);
    keeper->AddValue("items", &itemsValue, 0);
    --items->m_refCount;
    Link(keeper, "other", other);

    DisposeProbe probe;
    probe.AttachTo(keeper, "dispose");
    double seenN = 0;
    int seenLength = -1;
    std::string seenText;
    probe.action = [&](VXObjectBase* self) {
        const RValue* n = Object_FindMemberValue(Object_FindMemberValue(self, "other")->pObj, "n");
        seenN = n->val;
        auto* array = Object_FindMemberValue(self, "items")->pArray;
        seenLength = array->m_length;
        seenText = RefString_Text(array->m_items[7].pRefString);
        Link(global, "kept", self);
    };

    Collect(0);
    EXPECT_EQ(probe.calls[keeper], 1);
    EXPECT_EQ(seenN, 42.0);
    EXPECT_EQ(seenLength, 8);
    EXPECT_EQ(seenText, "element");
    ASSERT_TRUE(IsLive(keeper));
    EXPECT_TRUE(IsLive(items));
    EXPECT_TRUE(IsLive(other));
    EXPECT_EQ(ObjectPool_Count(OBJECT_KIND_STRUCT), 0);
    VXObjectBase* fresh = NewStruct();
    EXPECT_NE(fresh, keeper);
    EXPECT_EQ(Object_FindMemberValue(keeper, "other")->pObj, other);
    EXPECT_EQ(Object_FindMemberValue(other, "n")->val, 42.0);
}

TEST_F(GCTest, FreeingAStructCallsACallableDisposeMemberOnce)
{
    struct Row {
        const char* name;
        bool callable;
    };
    for (const Row& row : {Row{"method", true}, Row{"number", false}}) {
        int calls = 0;
        VXObjectBase* seenSelf = nullptr;
        VXObjectBase* object = NewStruct();
        if (row.callable) {
            RValue method = MethodValue([&](VXObjectBase* self, RValue*, int, RValue*) {
                ++calls;
                seenSelf = self;
                return JS_DONE;
            });
            object->AddValue("dispose", &method, 0);
        } else {
            object->AddReal("dispose", 3.0, 0);
        }
        GC_FreeObject(object, false);
        EXPECT_EQ(calls, row.callable ? 1 : 0) << row.name;
        if (row.callable) {
            EXPECT_EQ(seenSelf, object) << row.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, GCDisposeTest, ::testing::Bool(), ModeName);

} // namespace
} // namespace script_test
