// The debugger's paused view of a running recursion: its call records (each
// the caller's code, place, self, other, arguments and locals) are the same
// whether the run loop is the translated stream, whose recursive calls may
// leave the caller's pointers out of their frames, or every instruction
// through its handler, whose frames save everything.
#include <string>
#include <vector>

#include "containers/Buffer_Main.h"
#include "net/Debug_Views.h"
#include "script/Code_Object.h"
#include "vm/Code_Function.h"
#include "vm/VMTestSupport.h"

namespace vm_test {
namespace {

struct Snapshot {
    CCode* decoyCode = nullptr;
    VXObjectBase* decoy = nullptr;
    int sameFrames = 0;
    std::string view;
};
Snapshot& Taken()
{
    static Snapshot snapshot;
    return snapshot;
}

// Fills what each frame marked FrameMarkerSame left unwritten with decoys,
// then takes the paused view with its call stack and locals.
void TakeView(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    Snapshot& s = Taken();
    const VMRunContext* const ctx = g_pCurrentVMContext;
    VMCallFrame* frame = ctx->frame;
    for (int32_t d = 0; d < ctx->depth; ++d) {
        if (frame->marker == FrameMarkerSame) {
            frame->self = s.decoy;
            frame->other = s.decoy;
            frame->locals = s.decoy;
            frame->code = s.decoyCode;
            frame->buffer = s.decoyCode->m_pCode;
            ++s.sameFrames;
        }
        frame = reinterpret_cast<VMCallFrame*>(ctx->blockEnd - frame->prevFrameDistance);
    }
    IBuffer reply(1024, 1, 1);
    Debug_WritePausedState(&reply, 64 | 16);
    s.view.assign(reinterpret_cast<const char*>(reply.m_pData), size_t(reply.m_position));
    result = Number(0);
}

class DebugCallStackTest : public VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        g_VMCallHooks = VMCallHooks{};
        g_VMCallHooks.scriptAt = [](int32_t index) -> void* {
            const std::vector<CCode*> entries = static_cast<DebugCallStackTest*>(Current())->Entries();
            return index >= 0 && size_t(index) < entries.size() ? entries[size_t(index)] : nullptr;
        };
        g_VMCallHooks.scriptCode = [](void* script) { return static_cast<CCode*>(script); };
    }
    void TearDown() override
    {
        g_VMCallHooks = VMCallHooks{};
        VMTest::TearDown();
    }
};

// rec(n) = n < 1 ? view() : rec(n - 1) + n, with the real argument reads.
TEST_F(DebugCallStackTest, ARecursionsCallRecordsAreTheSameInEitherRunLoop)
{
    g_VMHooks.pushVariable = nullptr;
    static const int32_t view = RegisterBuiltin("kiln_test_debug_view", TakeView, 0);
    const std::string rec = "push.v -13 $#0$\npush.i 1\nset.i.v lt\nbf deeper\n"
                            "call.i " + std::to_string(view) + " 0\nret.v\n"
                            "deeper:\npush.v -13 $#0$\npush.i 1\nsub.i.v\ncall.i 100001 1\n"
                            "push.v -13 $#0$\nadd.v.v\nret.v\n";
    std::vector<CCode*> e = Load({{"main", "push.i 6\nconv.i.v\ncall.i 100001 1\nret.v\n"},
                                  {"rec", rec, 0, 1},
                                  {"decoy", "push.d 7\nconv.d.v\nret.v\n"}});
    VXObjectBase* const self = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    VXObjectBase* const other = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    Taken().decoy = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    Taken().decoyCode = e[2];
    std::vector<std::string> views;
    for (bool fast : {false, true}) {
        g_VMFastOps = fast;
        // Twice: the second run's call records all know their callee.
        for (int turn = 0; turn < 2; ++turn) {
            Taken().sameFrames = 0;
            Taken().view.clear();
            RValue result;
            SetUndefined(&result);
            ExecuteCode(e[0], self, other, &result, nullptr, 0, nullptr);
            EXPECT_EQ(TextOf(result), "21");
            ReleaseValue(&result);
            EXPECT_EQ(Taken().sameFrames > 0, fast) << turn;
            EXPECT_FALSE(Taken().view.empty());
            views.push_back(Taken().view);
        }
    }
    g_VMFastOps = getenv("KILN_VM_FAST_OFF") == nullptr;
    for (size_t i = 1; i < views.size(); ++i)
        EXPECT_EQ(views[i], views[0]) << i;
}

} // namespace
} // namespace vm_test
