// ExecuteCode and the run loops: results and arguments, script frames and
// running off their end, stack growth with everything intact, the exception
// path (a try record's catch, an uncaught exception, probe mode), the
// debugger's loop with breakpoints and single steps, and the speed rules.
#include <atomic>
#include <cstring>
#include <functional>

#include "foundation/MemoryManager.h"
#include "script/Code_ObjectSlots.h"
#include "support/CaptureStdout.h"
#include "vm/VMTestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocation hooks (its header is not installed with
// this compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace vm_test {
namespace {

std::string Repeat(const std::string& line, int n)
{
    std::string text;
    for (int i = 0; i < n; ++i)
        text += line;
    return text;
}

class ExecuteCodeTest : public VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        pooling_ = MemoryManager_PoolingEnabled();
        Self() = this;
    }
    void TearDown() override
    {
        for (VMBreakpoint& record : g_VMBreakpoints)
            record = VMBreakpoint{0, -1, 0, nullptr};
        DebuggerActive = nullptr;
        StepRequest = VMStepRequest{};
        BreakpointsSuspended = 0;
        g_VMBreakpointConditions = false;
        TraceEnabled = 0;
        ProfilerEnabled = 0;
        g_VMProfiler = VMProfilerHooks{};
        g_VMPendingCatch = VMPendingCatch{};
        g_CodeDebugInfo = VMCodeDebugInfo{};
        g_ErrorProbeMode = false;
        MemoryManager_SetPooling(pooling_);
        Self() = nullptr;
        VMTest::TearDown();
    }

    static ExecuteCodeTest*& Self()
    {
        static ExecuteCodeTest* self = nullptr;
        return self;
    }

    // The call row for these tests: "call.i m n" enters entry m - 100000 as
    // a script frame; m from 200000 runs entry m - 200000 in a nested
    // ExecuteCode, as a built-in that runs code would; m from 300000 runs it
    // through RunCodeEntry.
    void UseCalls()
    {
        UseTestCalls();
        g_VMOpcodeHandlers[VMH_CALL] = Call;
    }

    static uint8_t* Call(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
    {
        int32_t m;
        memcpy(&m, operand, 4);
        const int argc = int(word & 0xFFFF);
        std::vector<CCode*> entries = Self()->Entries();
        if (m < 200000)
            return EnterScriptFrame(entries.at(size_t(m - 100000)), argc, sp, ctx, nullptr);
        CCode* code = entries.at(size_t(m % 100000));
        RValue result;
        SetUndefined(&result);
        if (m < 300000)
            ExecuteCode(code, ctx->self, ctx->other, &result, nullptr, argc, reinterpret_cast<RValue*>(sp));
        else
            RunCodeEntry(ctx->self, ctx->other, code, &result);
        Self()->afterNative_(ctx);
        // A catch that became pending for an outer activation: return at once.
        if (g_VMPendingCatch.pending)
            return sp;
        for (int i = 0; i < argc; ++i) {
            RValue v;
            memcpy(&v, sp + 16 * i, 16);
            ReleaseValue(&v);
        }
        sp += 16 * argc - 16;
        memcpy(sp, &result, 16);
        return sp;
    }

public:
    // Run by the call stand-in after each native activation it made.
    std::function<void(VMRunContext*)> afterNative_ = [](VMRunContext*) {};

private:
    bool pooling_ = false;
};

// ---- results and arguments ---------------------------------------------------------------------

TEST_F(ExecuteCodeTest, RunningOffTheEndLeavesTheTopValueAsResult)
{
    RValue text;
    MakeStringValue(&text, "hello");
    const int32_t n = AddValue(text);
    ReleaseValue(&text);
    RValue r = Run(Load("push.v self $#" + std::to_string(n) + "$\n"));
    ASSERT_EQ(ValueKind(r), VALUE_STRING);
    EXPECT_STREQ(RefString_Text(r.pRefString), "hello");
    EXPECT_EQ(RefString_Count(r.pRefString), 2);  // the result's and the fixture's
    ReleaseValue(&r);

    // Only a whole value above the frame is a result.
    r = Run(Load("push.i.i 5\n"));
    EXPECT_EQ(ValueKind(r), VALUE_UNDEFINED);
    r = Run(Load("push.i.i 1\npopz.i\n"));
    EXPECT_EQ(ValueKind(r), VALUE_UNDEFINED);
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
}

TEST_F(ExecuteCodeTest, PushedStringsFollowTheStringChunk)
{
    // push.s shares one string per index, found by the index alone. The
    // texts behind the hook may change (same address with new text, another
    // address, none) once whoever changes them lets the shared strings go;
    // a new hook is seen on its own. What was pushed before keeps its own
    // text throughout.
    static char text[8];
    static const char* source;
    source = text;
    g_VMHooks.stringText = [](int32_t) { return source; };
    CCode* code = Load("push.s \"x\"\nconv.s.v\nret.v\n");
    auto push = [&] {
        RValue r = Run(code);
        EXPECT_EQ(ValueKind(r), VALUE_STRING);
        return r;
    };
    strcpy(text, "one");
    RValue first = push();
    RValue again = push();
    EXPECT_STREQ(ValueStringText(first), "one");
    EXPECT_STREQ(ValueStringText(again), "one");
    strcpy(text, "two");
    VM_ReleaseSharedStrings();
    RValue changed = push();
    EXPECT_STREQ(ValueStringText(changed), "two");
    const char* other = "three";
    source = other;
    VM_ReleaseSharedStrings();
    RValue moved = push();
    EXPECT_STREQ(ValueStringText(moved), "three");
    source = nullptr;
    VM_ReleaseSharedStrings();
    RValue none = push();
    EXPECT_STREQ(ValueStringText(none), "");
    g_VMHooks.stringText = [](int32_t) { return "four"; };
    RValue hooked = push();
    EXPECT_STREQ(ValueStringText(hooked), "four");
    VM_ReleaseSharedStrings();
    // The two pushes of "one" share it; each value holds its own
    // reference, the shared copies gone.
    EXPECT_EQ(first.pRefString, again.pRefString);
    EXPECT_STREQ(ValueStringText(first), "one");
    const int32_t counts[] = {2, 2, 1, 1, 1, 1};
    RValue* values[] = {&first, &again, &changed, &moved, &none, &hooked};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(RefString_Count(values[i]->pRefString), counts[i]) << i;
    for (RValue* v : values)
        ReleaseValue(v);
}

TEST_F(ExecuteCodeTest, APushedStringOutlivesItsTableAndItsHoldersChanges)
{
    // The texts live in a buffer that goes away with the "game"; what the
    // pushes made must not point into it. A holder that replaces or appends
    // to its value must leave the shared string as it was. Texts: empty,
    // short, long.
    auto* texts = new std::vector<std::string>{"", "ab", std::string(100000, 'z') + "\xC3\xA9"};
    static std::vector<std::string>* table;
    table = texts;
    g_VMHooks.stringText = [](int32_t i) {
        return i >= 0 && size_t(i) < table->size() ? (*table)[size_t(i)].c_str() : nullptr;
    };
    // Indices as kasm numbers them: "" 0, "ab" 1, the long one 2.
    const std::string longText = (*texts)[2];
    CCode* code = Load("push.s \"\"\nconv.s.v\npush.s \"ab\"\nconv.s.v\npush.s \"" + std::string(1, 'L') +
                       "\"\nconv.s.v\nbreak -10\nexit.i\n");
    ASSERT_EQ(Image().Strings().size(), 3u);
    Run(code);
    const std::vector<uint8_t>& bytes = Captured().bytes;
    ASSERT_EQ(bytes.size(), 48u);
    RValue held[3];
    for (int i = 0; i < 3; ++i)
        memcpy(&held[i], bytes.data() + 16 * (2 - i), 16);
    ReleaseCaptured();  // the capture's bytes are ours now (held[])
    delete texts;       // the string chunk goes, unannounced for now
    table = new std::vector<std::string>{"", "ab", "L"};
    EXPECT_STREQ(ValueStringText(held[0]), "");
    EXPECT_STREQ(ValueStringText(held[1]), "ab");
    EXPECT_EQ(std::string(ValueStringText(held[2])), longText);
    EXPECT_EQ(RefString_Length(held[2].pRefString), longText.size());
    // A holder changes its value: the next push still gives the constant.
    RValue tail;
    MakeStringValue(&tail, "cd");
    RefString* joined = RefString_Concat(held[1].pRefString, tail.pRefString);
    ReleaseValue(&held[1]);
    held[1].pRefString = joined;
    EXPECT_STREQ(ValueStringText(held[1]), "abcd");
    SetStringValue(&held[0], "no longer empty");
    Run(code);
    const std::vector<uint8_t>& next = Captured().bytes;
    ASSERT_EQ(next.size(), 48u);
    RValue pushed[3];
    for (int i = 0; i < 3; ++i)
        memcpy(&pushed[i], next.data() + 16 * (2 - i), 16);
    ReleaseCaptured();
    EXPECT_STREQ(ValueStringText(pushed[0]), "");
    EXPECT_STREQ(ValueStringText(pushed[1]), "ab");
    EXPECT_EQ(std::string(ValueStringText(pushed[2])), longText);
    // Announced, the new table's texts are pushed.
    VM_ReleaseSharedStrings();
    Run(code);
    ASSERT_EQ(Captured().bytes.size(), 48u);
    RValue fresh[3];
    memcpy(fresh, Captured().bytes.data(), 48);
    ReleaseCaptured();
    EXPECT_STREQ(ValueStringText(fresh[0]), "L");
    for (RValue& v : fresh)
        ReleaseValue(&v);
    for (RValue& v : pushed)
        ReleaseValue(&v);
    for (RValue& v : held)
        ReleaseValue(&v);
    ReleaseValue(&tail);
    VM_ReleaseSharedStrings();
    delete table;
    table = nullptr;
}

TEST_F(ExecuteCodeTest, MissingArgumentsAreUndefinedAndTheGivenOnesGoBack)
{
    CCode* code = Load({EntryDef{"ksl_Script_f",
                                  "push.v self $#100000$\npush.v self $#100001$\npush.v self $#100002$\nbreak -10\n", 0,
                                  3}})[0];
    RValue args[1];
    MakeStringValue(&args[0], "a");
    Run(code, 1, args);
    const std::vector<uint8_t>& bytes = Captured().bytes;
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(ValueKind(ValueAt(bytes, 0)), VALUE_UNDEFINED);   // argument 2
    EXPECT_EQ(ValueKind(ValueAt(bytes, 16)), VALUE_UNDEFINED);  // argument 1
    RValue first = ValueAt(bytes, 32);
    ASSERT_EQ(ValueKind(first), VALUE_STRING);
    EXPECT_EQ(first.pRefString, args[0].pRefString);
    ReleaseValue(&first);
    // The caller's array holds its value again, with its one reference, and
    // the argument globals are the caller's.
    EXPECT_EQ(ValueKind(args[0]), VALUE_STRING);
    EXPECT_EQ(RefString_Count(args[0].pRefString), 1);
    EXPECT_EQ(g_VMArguments, nullptr);
    EXPECT_EQ(g_VMArgumentCount, 0);
    ReleaseValue(&args[0]);
}

TEST_F(ExecuteCodeTest, MoreArgumentsThanAStackBlockHolds)
{
    // 3000 arguments (48000 bytes) do not fit a 16384-byte block: the
    // activation gets one big enough.
    std::vector<RValue> args(3000);
    for (size_t i = 0; i < args.size(); ++i)
        args[i] = Number(double(i));
    Run(Load("push.v self $#102999$\nbreak -10\n"), int(args.size()), args.data());
    ExpectNumberValue(Captured(), 2999.0);
    EXPECT_GE(Captured().blockSize, 3000 * 16);
    EXPECT_EQ(Captured().blockSize % VM_STACK_STEP, 0);

    // A callee that declares 5000 arguments, called with one: the stack
    // grows for the missing ones before anything is written.
    UseCalls();
    ReleaseCaptured();
    std::vector<CCode*> entries = Load({
        {"main", "push.i.i 7\nconv.i.v\ncall.i 100001 1\nbreak -10\n"},
        {"f", "push.v self $#104999$\npush.v self $#100000$\nbreak -10\n", 0, 5000},
    });
    Run(entries[0]);
    ASSERT_EQ(Captures().size(), 2u);
    const Capture& inner = Captures()[0];
    ASSERT_EQ(inner.bytes.size(), 32u);
    EXPECT_EQ(ValueAt(inner.bytes, 0).val, 7.0);                       // argument 0
    EXPECT_EQ(ValueKind(ValueAt(inner.bytes, 16)), VALUE_UNDEFINED);   // argument 4999
    EXPECT_EQ(inner.depth, 1);
    EXPECT_GE(inner.blockSize, 5000 * 16);
    ExpectNumberValue(Captures()[1], 0.0);  // f ran off its end
}

// ---- frames and growth ---------------------------------------------------------------------------

TEST_F(ExecuteCodeTest, StackGrowsGeometricallyWithValuesIntact)
{
    // Pooled stacks: the first block comes from the pool and goes back to it
    // when the stack grows.
    MemoryManager_SetPooling(true);
    for (int n : {1500, 2500}) {
        SCOPED_TRACE(n);
        ReleaseCaptured();
        std::string text;
        for (int k = 0; k < n; ++k)
            text += "push.v self $#" + std::to_string(AddValue(Number(double(k + 1)))) + "$\n";
        text += Repeat("add.v.v\n", n - 1) + "break -10\n";
        Run(Load(text));
        ExpectNumberValue(Captured(), double(n) * double(n + 1) / 2);
        // 16 bytes per value above a 112-byte frame: the block doubles, once
        // for 1500, twice for 2500.
        EXPECT_EQ(Captured().blockSize, n == 1500 ? 2 * VM_STACK_STEP : 4 * VM_STACK_STEP);
        EXPECT_EQ(VMStack_PoolUsedCount(), 0);
    }
}

TEST_F(ExecuteCodeTest, DeepScriptFramesSurviveGrowthAndRunOffTheirEnd)
{
    UseCalls();
    const int depth = 300;
    const int32_t pad = AddValue(Number(0.5));
    const int32_t count = AddValue(Number(depth));
    const int32_t marker = AddValue(Number(42));
    const std::string push = "push.v self $#";
    std::vector<CCode*> entries = Load({
        {"main", push + std::to_string(marker) + "$\n" + push + std::to_string(count) +
                     "$\ncall.i 100001 1\nbreak -10\n"},
        {"f",
         "    push.v self $#100000$\n"
         "    push.i.i 0\n"
         "    set.i.v le\n"
         "    bt done\n" +
             Repeat(push + std::to_string(pad) + "$\n", 4) +
             "    push.v self $#100000$\n"
             "    push.i.i 1\n"
             "    sub.i.v\n"
             "    call.i 100001 1     ; f(n - 1) returns 0: it runs off its end\n"
             "    push.v self $#100000$ ; n, through the moved argument pointer\n"
             "    break -10\n"
             "done:\n",
         0, 1},
    });
    Run(entries[0]);
    ASSERT_EQ(Captures().size(), size_t(depth) + 1);
    for (int k = 0; k < depth; ++k) {
        SCOPED_TRACE(k);
        const Capture& c = Captures()[size_t(k)];
        ASSERT_EQ(c.bytes.size(), 96u);
        EXPECT_EQ(ValueAt(c.bytes, 0).val, double(k + 1));  // n
        RValue zero = ValueAt(c.bytes, 16);
        EXPECT_EQ(ValueKind(zero), VALUE_REAL);
        EXPECT_EQ(zero.val, 0.0);
        for (size_t p = 32; p < 96; p += 16)
            EXPECT_EQ(ValueAt(c.bytes, p).val, 0.5);
        EXPECT_EQ(c.depth, depth - k);
        EXPECT_EQ(c.code, entries[1]);
    }
    const Capture& outer = Captures().back();
    ASSERT_EQ(outer.bytes.size(), 32u);
    EXPECT_EQ(ValueAt(outer.bytes, 0).val, 0.0);
    EXPECT_EQ(ValueAt(outer.bytes, 16).val, 42.0);
    EXPECT_EQ(outer.depth, 0);
    EXPECT_GT(outer.blockSize, 3 * VM_STACK_STEP);  // 300 levels of 192 bytes
    EXPECT_EQ(LiveLocals(), 0);
    EXPECT_EQ(g_VMArguments, nullptr);
}

TEST_F(ExecuteCodeTest, AFrameWithoutItsMarkerStopsTheProgram)
{
    UseCalls();
    g_VMHooks.breakOperation = [](uint32_t word, uint8_t* sp, const uint8_t*, VMRunContext* ctx) {
        ctx->frame->marker = 0x12345678u;
        return sp;
    };
    std::vector<CCode*> entries = Load({{"main", "call.i 100001 0\n"}, {"f", "break -8\n"}});
    EXPECT_DEATH(Run(entries[0]), "call frame without its marker");
}

// A return whose frame links to a caller frame outside the stack block, or
// to one without its marker, stops the program (returning by value and by
// running off the end).
TEST_F(ExecuteCodeTest, AReturnOverABrokenCallerLinkStopsTheProgram)
{
    UseCalls();
    // 0..3: the link is set to one of these (3: just past the block);
    // 4: the caller frame loses its marker.
    static int breakage = 0;
    g_VMHooks.breakOperation = [](uint32_t, uint8_t* sp, const uint8_t*, VMRunContext* ctx) {
        VMCallFrame* frame = ctx->frame;
        const int32_t links[] = {0, int32_t(sizeof(VMCallFrame)) - 1, 0x7FFFFFF0, ctx->blockSize + 1};
        if (breakage < 4)
            frame->prevFrameDistance = links[breakage];
        else
            reinterpret_cast<VMCallFrame*>(ctx->stackBlock + ctx->blockSize - frame->prevFrameDistance)->marker = 0;
        return sp;
    };
    const char* const bodies[] = {"break -8\npush.i 7\nconv.i.v\nret.v\n", "break -8\n"};
    for (const char* body : bodies) {
        std::vector<CCode*> entries = Load({{"main", "call.i 100001 0\npopz.v\n"}, {"f", body}});
        for (breakage = 0; breakage <= 4; ++breakage) {
            SCOPED_TRACE(breakage);
            EXPECT_DEATH(Run(entries[0]), breakage < 4 ? "frame link outside the stack block"
                                                       : "call frame without its marker");
        }
    }
}

// ---- the exception path --------------------------------------------------------------------------

TEST_F(ExecuteCodeTest, AnUncaughtExceptionLeavesAsANativeExceptionAndTearsDown)
{
    UseCalls();
    MemoryManager_SetPooling(true);
    int open = 0;
    static int* openNodes = nullptr;
    openNodes = &open;
    ProfilerEnabled = 1;
    g_VMProfiler.begin = [](int32_t, int32_t) { ++*openNodes; };
    g_VMProfiler.end = [] { --*openNodes; };
    std::vector<CCode*> entries = Load({
        {"main", "push.i.i 1\ncall.i 100001 0\nbreak -10\n"},
        {"f", "push.v self $#100000$\ncall.i 100002 0\n"},
        {"g", "push.i.i 1\npush.i.i 0\ndiv.i.i\n"},
    });
    RValue arg;
    MakeStringValue(&arg, "kept");
    try {
        Run(entries[0], 1, &arg);
        ADD_FAILURE() << "no exception";
    } catch (const VXKSLException& e) {
        EXPECT_EQ(MemberText(e.value.pObj, "message"), "DoDiv :: Divide by zero");
    }
    // No context stays linked, every frame was left (profiler nodes
    // balanced, locals freed), the stack went back to the pool, the
    // caller's argument is its own again.
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(LiveLocals(), 0);
    EXPECT_EQ(VMStack_PoolUsedCount(), 0);
    EXPECT_EQ(g_VMArguments, nullptr);
    EXPECT_EQ(g_VMArgumentCount, 0);
    EXPECT_EQ(RefString_Count(arg.pRefString), 1);
    EXPECT_TRUE(Captures().empty());
    ReleaseValue(&arg);
}

TEST_F(ExecuteCodeTest, AnExceptionThroughANestedActivationUnlinksBoth)
{
    UseCalls();
    std::vector<CCode*> entries = Load({
        {"main", "call.i 200001 0\n"},
        {"inner", "push.i.i 1\npush.i.i 0\nmod.i.i\n"},
    });
    EXPECT_EQ(Error([&] { Run(entries[0]); }), "DoMod :: Divide by zero");
    EXPECT_EQ(g_pCurrentVMContext, nullptr);

    // A native caller that handles the exception finds its own context
    // current again, with no newer one left behind.
    bool callerCurrent = false;
    VMRunContext* newer = reinterpret_cast<VMRunContext*>(1);
    g_VMOpcodeHandlers[VMH_CALL] = [](uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx) {
        try {
            return Call(word, sp, operand, ctx);
        } catch (const VXKSLException&) {
            Self()->afterNative_(ctx);
            sp -= 16;
            RValue v = Number(-1);
            memcpy(sp, &v, 16);
            return sp;
        }
    };
    afterNative_ = [&](VMRunContext* ctx) {
        callerCurrent = g_pCurrentVMContext == ctx;
        newer = ctx->newer;
    };
    // Handler tables are built on a buffer's first run: fresh entries take
    // the new call row.
    entries = Load({{"main", "call.i 200001 0\n"}, {"inner", "push.i.i 1\npush.i.i 0\nmod.i.i\n"}});
    RValue r = Run(entries[0]);
    EXPECT_EQ(r.val, -1.0);
    EXPECT_TRUE(callerCurrent);
    EXPECT_EQ(newer, nullptr);
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
}

// A try record on the running frame and a stand-in for the dispatcher of
// throw and try: the catch offset becomes the program counter and the
// exception value goes on the stack at the frame.
struct TryStandIn {
    static int32_t& CatchOffset()
    {
        static int32_t offset = -1;
        return offset;
    }
    // "break -8": hooks a try record with the catch on the running frame;
    // other sub-operations go to the fixture.
    static uint8_t* Break(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
    {
        if ((word & 0xFFFF) != 0xFFF8)
            return Base()(word, sp, operand, ctx);
        auto* record = new TryRecord{ctx->frame->tryRecords, ctx->self, ctx->other, 0, CatchOffset(), -1, 0, 0};
        ctx->frame->tryRecords = record;
        return sp;
    }
    static VMHandler& Base()
    {
        static VMHandler base = nullptr;
        return base;
    }
    static void Throw(const RValue* value)
    {
        for (VMRunContext* ctx = g_pCurrentVMContext; ctx != nullptr; ctx = ctx->older) {
            if (ctx->frame == nullptr || ctx->frame->tryRecords == nullptr)
                continue;
            g_VMPendingCatch.pending = true;
            g_VMPendingCatch.target = ctx;
            g_VMPendingCatch.stackPosition = reinterpret_cast<uint8_t*>(ctx->frame);
            g_VMPendingCatch.value = *value;
            g_VMPendingCatch.args = ctx->args;
            g_VMPendingCatch.argCount = ctx->argCount;
            ctx->pc = ctx->frame->tryRecords->catchOffset;
            ctx->nextHandler = VM_InstructionIndex(ctx, ctx->pc);
            return;
        }
    }
    static void Install()
    {
        Base() = g_VMHooks.breakOperation;
        g_VMHooks.breakOperation = Break;
        g_VMHooks.throwValue = Throw;
    }
};

TEST_F(ExecuteCodeTest, ARuntimeErrorResumesAtTheCatchOfATryRecord)
{
    TryStandIn::Install();
    CCode* code = Load(
        "    break -8            ; try\n"
        "    push.i.i 1\n"
        "    push.i.i 0\n"
        "    div.i.i\n"
        "    push.i.i 99\n"
        "    break -10\n"
        "catch:\n"
        "    break -10\n");
    TryStandIn::CatchOffset() = Image().Label("catch");
    Run(code);
    ASSERT_EQ(Captures().size(), 1u);
    ASSERT_EQ(Captured().bytes.size(), 16u);
    RValue e = ValueAt(Captured().bytes);
    ASSERT_EQ(ValueKind(e), VALUE_OBJECT);
    EXPECT_EQ(MemberText(e.pObj, "message"), "DoDiv :: Divide by zero");
    EXPECT_FALSE(g_VMPendingCatch.pending);
}

TEST_F(ExecuteCodeTest, ACatchInAnOuterActivationEndsTheInnerOneFirst)
{
    UseCalls();
    TryStandIn::Install();
    std::vector<CCode*> entries = Load({
        {"main",
         "    break -8\n"
         "    call.i 200001 0\n"
         "    push.i.i 5\n"
         "    break -10\n"
         "catch:\n"
         "    break -10\n"},
        {"inner", "push.v self $#7$\npush.i.i 0\nrem.i.v\npush.i.i 6\nbreak -10\n"},
    });
    TryStandIn::CatchOffset() = 20;  // main's "catch"
    VMRunContext* current = nullptr;
    afterNative_ = [&](VMRunContext*) { current = g_pCurrentVMContext; };
    Run(entries[0]);
    // The inner activation stopped after the faulting instruction; the outer
    // one resumed at its catch with the exception value.
    ASSERT_EQ(Captures().size(), 1u);
    ASSERT_EQ(Captured().bytes.size(), 16u);
    EXPECT_EQ(MemberText(ValueAt(Captured().bytes).pObj, "message"), "DoRem :2: undefined value");
    EXPECT_NE(current, nullptr);
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
    EXPECT_EQ(LiveLocals(), 0);
}

TEST_F(ExecuteCodeTest, AnErrorInProbeModeEndsTheRun)
{
    UseCalls();
    std::vector<CCode*> entries = Load({
        {"main", "push.i.i 7\ncall.i 100001 0\npush.i.i 5\nbreak -10\n"},
        {"f", "push.i.i 1\npush.i.i 0\ndiv.i.i\npush.i.i 9\nbreak -10\n"},
    });
    g_ErrorProbeMode = true;
    RValue r = Run(entries[0]);
    g_ErrorProbeMode = false;
    EXPECT_TRUE(g_ErrorFlag);
    EXPECT_TRUE(Captures().empty());
    EXPECT_EQ(ValueKind(r), VALUE_UNDEFINED);
    EXPECT_EQ(LiveLocals(), 0);
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
}

TEST_F(ExecuteCodeTest, InstructionsThatCannotRunAreErrors)
{
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {".word 0xC0000000", "Execution Error - instruction at 0 runs past the end of the code (4 bytes)"},
        {"push.i.i 1\n.word 0xC0030000 0", "Execution Error - instruction at 4 runs past the end of the code (12 bytes)"},
        {"break 0x1234", "Unhandled break instruction 00001234"},
        {"push.v self $#0$\npopz.v", "DoPopNull : Could not find variable"},
    };
    AddValue(Unset());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CCode* code = Load(c.text);
        EXPECT_EQ(Error([&] { Run(code); }), c.error);
        EXPECT_EQ(g_pCurrentVMContext, nullptr);
    }
    // A start offset inside an operand, or between words.
    for (int32_t start : {4, 2, 40}) {
        CCode* code = Load({EntryDef{"ksl_Script_s", "push.d 1.5\n", 0, 0, 0, start}})[0];
        EXPECT_EQ(Error([&] { Run(code); }),
                  "Execution Error - code of ksl_Script_s has no instruction at offset " + std::to_string(start));
    }
}

TEST_F(ExecuteCodeTest, ConstantPushes)
{
    static const char* const table[] = {"first", nullptr, "third"};
    DebuggerStringTable = table;
    DebuggerStringCount = 3;
    Run(Load("push.s \"text\"\npush.ds \"a\"\npush.ds \"b\"\npush.e -5\npush.b false\npush.f 1.25\nbreak -10\n"));
    DebuggerStringTable = nullptr;
    DebuggerStringCount = 0;
    const std::vector<uint8_t>& b = Captured().bytes;
    ASSERT_EQ(b.size(), 4u + 4 + 4 + 8 + 8 + 8);
    EXPECT_EQ(F32At(b, 0), 1.25f);
    EXPECT_EQ(I32At(b, 4), 0);
    EXPECT_EQ(I32At(b, 8), -5);
    EXPECT_EQ(StringAt(b, 12), nullptr);             // an empty entry of the debugger's table
    RefString* first = StringAt(b, 20);
    RefString* text = StringAt(b, 28);
    EXPECT_STREQ(RefString_Text(first), "first");
    EXPECT_STREQ(RefString_Text(text), "text");
    RefString_Release(first);
    RefString_Release(text);
}

TEST_F(ExecuteCodeTest, ABreakCompiledIntoTheCodeRunsOnWithoutADebugger)
{
    Run(Load("push.i.i 4\nbreak 0\npush.i.i 5\nbreak -10\n"));
    ASSERT_EQ(Captured().bytes.size(), 8u);
    EXPECT_EQ(I32At(Captured().bytes, 0), 5);
    EXPECT_EQ(I32At(Captured().bytes, 4), 4);
}

// ---- code entries run for events ------------------------------------------------------------------

TEST_F(ExecuteCodeTest, RunCodeEntrySeesTheCallersArgumentsAndOpensAProfilerNode)
{
    UseCalls();
    static std::vector<std::pair<int32_t, int32_t>> nodes;
    nodes.clear();
    ProfilerEnabled = 1;
    g_VMProfiler.begin = [](int32_t category, int32_t id) { nodes.push_back({category, id}); };
    g_VMProfiler.end = [] { nodes.push_back({-1, -1}); };
    std::vector<CCode*> entries = Load({
        {"main", "push.v self $#0$\ncall.i 100001 1\n", 0, 0},
        {"f", "call.i 300002 0\n", 0, 1},
        {"event", "push.v self $#100000$\nbreak -10\n"},
    });
    AddValue(Number(31));
    g_ErrorFlag = true;
    RunCodeEntry(nullptr, nullptr, entries[0], nullptr);
    EXPECT_FALSE(g_ErrorFlag);
    ExpectNumberValue(Captured(), 31.0);  // f's argument, seen by the event code
    using Node = std::pair<int32_t, int32_t>;
    EXPECT_EQ(nodes, (std::vector<Node>{{1, 0}, {1, 1}, {1, 2}, {-1, -1}, {-1, -1}, {-1, -1}}));

    // An entry without code, or with an empty buffer, does nothing.
    CCode outside(99, 0);
    EXPECT_TRUE(RunCodeEntry(nullptr, nullptr, &outside, nullptr));
    EXPECT_TRUE(RunCodeEntry(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(ExecuteCodeTest, TraceNamesEachScript)
{
    TraceEnabled = 1;
    CaptureStdout out;
    Run(Load("push.i.i 1\n"));
    const std::string text = out.Finish();
    EXPECT_NE(text.find("script = ksl_Script_test\n"), std::string::npos) << text;
}

// ---- the debugger's loop --------------------------------------------------------------------------

struct Pause {
    std::string code;
    int32_t offset;
    bool operator==(const Pause& o) const { return code == o.code && offset == o.offset; }
};
std::ostream& operator<<(std::ostream& out, const Pause& p) { return out << p.code << ":" << p.offset; }

// A debugger behind the interface: records every pause, then sets the next
// step the script asks for.
struct FakeDebugger {
    static FakeDebugger*& Current()
    {
        static FakeDebugger* current = nullptr;
        return current;
    }
    std::vector<Pause> pauses;
    std::vector<int32_t> nextModes;  // the step to take after each pause
    double conditionValue = 0.0;
    bool conditionFails = false;
    int conditions = 0;
    VMDebuggerInterface iface;

    FakeDebugger()
    {
        Current() = this;
        iface.waitWhilePaused = [] {
            FakeDebugger* d = Current();
            VMRunContext* ctx = g_pCurrentVMContext;
            d->pauses.push_back({VM_CodeNameOf(ctx->code), ctx->instrOffset});
            const size_t n = d->pauses.size() - 1;
            if (n < d->nextModes.size() && d->nextModes[n] != -1) {
                VMSourceLine where{};
                g_VMHooks.sourceLine(VM_LineInfoOf(ctx->code), VM_LineSourceOf(ctx->code), ctx->instrOffset, &where);
                StepRequest.mode = d->nextModes[n];
                StepRequest.code = ctx->code;
                StepRequest.line = where.line;
                StepRequest.depth = g_ScriptErrorHooks.callDepthTotal();
            }
        };
        iface.evaluateCondition = [](VMBuffer* code) {
            FakeDebugger* d = Current();
            ++d->conditions;
            if (d->conditionFails)
                g_ErrorFlag = true;
            return d->conditionValue;
        };
        DebuggerActive = &iface;
    }
    ~FakeDebugger()
    {
        DebuggerActive = nullptr;
        Current() = nullptr;
    }
};

// Line tables: one u32 line per code word, as the debug companion file
// would give them.
struct LineTables {
    static std::vector<std::vector<uint32_t>>& Tables()
    {
        static std::vector<std::vector<uint32_t>> tables;
        return tables;
    }
    static void Install(const std::vector<std::vector<uint32_t>>& lines)
    {
        Tables().clear();
        for (const auto& perWord : lines) {
            std::vector<uint32_t> table{uint32_t(perWord.size())};
            table.insert(table.end(), perWord.begin(), perWord.end());
            Tables().push_back(table);
        }
        g_CodeDebugInfo.lineTable = [](int32_t index) -> const uint8_t* {
            return size_t(index) < Tables().size() ? reinterpret_cast<const uint8_t*>(Tables()[size_t(index)].data())
                                                   : nullptr;
        };
        g_VMHooks.sourceLine = [](const VMBuffer* info, const char*, int32_t offset, VMSourceLine* out) {
            if (offset < 0 || offset / 4 >= info->m_size / 4)
                return false;
            uint32_t line;
            memcpy(&line, info->m_pCode + offset, 4);
            out->scriptName = "test";
            out->line = int32_t(line);
            out->sourceText = "";
            return true;
        };
    }
};

TEST_F(ExecuteCodeTest, BreakpointsPauseRunTheRealInstructionAndRearm)
{
    FakeDebugger debugger;
    CCode* code = Load("push.i.i 1\npush.d 2.5\nconv.d.i\nadd.i.i\nconv.i.v\nbreak -10\n");
    uint8_t* bytes = code->m_pCode->m_pCode;
    const int32_t offsets[] = {4, 20};  // push.d (with its operand), add.i.i
    for (int k = 0; k < 2; ++k) {
        VMBreakpoint& record = g_VMBreakpoints[k * 7];
        memcpy(&record.savedWord, bytes + offsets[k], 4);
        record.address = reinterpret_cast<intptr_t>(bytes + offsets[k]);
    }
    Debug_SetBreakpoints();
    uint32_t w;
    memcpy(&w, bytes + 4, 4);
    EXPECT_EQ(w, VMI_BREAKPOINT_WORD);
    Run(code);
    ExpectNumberValue(Captured(), 3.0);
    EXPECT_EQ(debugger.pauses, (std::vector<Pause>{{"ksl_Script_test", 4}, {"ksl_Script_test", 20}}));
    memcpy(&w, bytes + 20, 4);
    EXPECT_EQ(w, VMI_BREAKPOINT_WORD);  // armed again
    EXPECT_EQ(FindBreakpoint(bytes + 20), &g_VMBreakpoints[7]);
    EXPECT_EQ(FindBreakpoint(bytes + 8), nullptr);

    Debug_RestoreBreakpoints();
    memcpy(&w, bytes + 20, 4);
    EXPECT_EQ(w, 0x0C220000u);
    BreakpointsSuspended = 1;
    Debug_SetBreakpoints();
    memcpy(&w, bytes + 20, 4);
    EXPECT_EQ(w, 0x0C220000u);  // suspended: not armed
}

TEST_F(ExecuteCodeTest, BreakpointConditionsDecideThePause)
{
    FakeDebugger debugger;
    g_VMBreakpointConditions = true;
    CCode* code = Load("push.i.i 1\npush.i.i 2\nadd.i.i\nbreak -10\n");
    uint8_t* bytes = code->m_pCode->m_pCode;
    std::vector<uint8_t> condition = {1, 2, 3, 4};
    VMBreakpoint& record = g_VMBreakpoints[0];
    memcpy(&record.savedWord, bytes + 8, 4);
    record.address = reinterpret_cast<intptr_t>(bytes + 8);
    record.conditionCode = condition.data();
    record.conditionLength = 4;
    struct Case {
        double value;
        bool fails;
        size_t pauses;
    } cases[] = {{0.0, false, 0}, {0.6, false, 1}, {0.0, true, 1}};
    for (const Case& c : cases) {
        debugger.pauses.clear();
        debugger.conditionValue = c.value;
        debugger.conditionFails = c.fails;
        Debug_SetBreakpoints();
        ReleaseCaptured();
        Run(code);
        EXPECT_EQ(I32At(Captured().bytes), 3);
        EXPECT_EQ(debugger.pauses.size(), c.pauses);
        EXPECT_FALSE(g_ErrorFlag);
        Debug_RestoreBreakpoints();
    }
    EXPECT_EQ(debugger.conditions, 3);
    EXPECT_EQ(condition, (std::vector<uint8_t>{1, 2, 3, 4}));  // the record's code is left alone
}

TEST_F(ExecuteCodeTest, SingleStepsByLineDepthAndCodeEntry)
{
    UseCalls();
    // main: line 1, the call on line 2, line 3. f: lines 10 and 11.
    LineTables::Install({{1, 1, 2, 2, 2, 3, 3, 3}, {10, 10, 11, 11}});
    std::vector<CCode*> entries = Load({
        {"main", "push.i.i 1\npopz.i\ncall.i 100001 0\npopz.v\npush.i.i 3\npopz.i\nbreak -10\n"},
        {"f", "push.i.i 5\npopz.i\npush.i.i 6\npopz.i\n"},
    });
    ASSERT_NE(entries[0]->m_pLineInfo, nullptr);
    struct Case {
        const char* name;
        std::vector<int32_t> modes;  // the step after each pause
        std::vector<Pause> pauses;
    } cases[] = {
        // Mode 0 stops at the next line anywhere, inside the callee too.
        {"into", {0, 0, 1, 2, 1},
         {{"main", 0}, {"main", 8}, {"f", 0}, {"f", 8}, {"main", 16}, {"main", 20}}},
        // Mode 1 from the call's line steps over the call.
        {"over", {0, 1, -1}, {{"main", 0}, {"main", 8}, {"main", 20}}},
        // Mode 2 from inside the callee stops at the first line outside it.
        {"out", {0, 0, 2, -1}, {{"main", 0}, {"main", 8}, {"f", 0}, {"main", 16}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDebugger debugger;
        debugger.nextModes = c.modes;
        StepRequest = VMStepRequest{};
        StepRequest.pauseRequested = 1;  // a pause stops at the next instruction
        ReleaseCaptured();
        Run(entries[0]);
        EXPECT_EQ(debugger.pauses, c.pauses);
        ASSERT_EQ(Captures().size(), 1u);  // the program ran to its end
        EXPECT_EQ(StepRequest.pauseRequested, 0);
    }
}

// ---- speed ----------------------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
std::atomic<int64_t> g_mallocs{0};
std::atomic<bool> g_countMallocs{false};
void CountMalloc(const volatile void*, size_t)
{
    if (g_countMallocs.load(std::memory_order_relaxed))
        g_mallocs.fetch_add(1, std::memory_order_relaxed);
}
void IgnoreFree(const volatile void*) {}
#endif

TEST_F(ExecuteCodeTest, NoAllocationPerInstruction)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build serves every memory-manager request from malloc:
    // a loop of 10 passes and one of 3000 allocate exactly as much (the
    // activation's own blocks).
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(CountMalloc, IgnoreFree) != 0;
    ASSERT_TRUE(installed);
    auto allocations = [&](int passes) {
        CCode* code = Load("push.i.i 0\n" + Repeat("push.i.i 1\n", passes - 1) +
                           "top:\n"
                           "    push.d 1.5\n"
                           "    push.i.i 2\n"
                           "    mul.i.d\n"
                           "    push.i.i 3\n"
                           "    conv.i.v\n"
                           "    add.v.d\n"
                           "    conv.v.d\n"
                           "    push.d 4.5\n"
                           "    set.d.d eq\n"
                           "    popz.i\n"
                           "    bt top\n");
        // A first run warms the pools (locals structs, cells) up.
        Run(code);
        g_mallocs = 0;
        g_countMallocs = true;
        Run(code);
        g_countMallocs = false;
        return g_mallocs.load();
    };
    const int64_t few = allocations(10);
    const int64_t many = allocations(3000);
    EXPECT_EQ(few, many);
#else
    GTEST_SKIP() << "counts allocations through the sanitizer's hooks";
#endif
}

} // namespace
} // namespace vm_test
