// Script calls and returns through the real call instructions, where the
// call path keeps only what a frame needs: every argument that holds a
// reference is given back exactly once however the callee is left, and a
// collection deep in a recursion (on a stack that has grown and moved) still
// finds every frame's arguments and locals.
#include <cstring>
#include <string>
#include <vector>

#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_GCThread.h"
#include "script/Code_ObjectSlots.h"
#include "vm/Code_Function.h"
#include "vm/VMTestSupport.h"
#include "vm/VM_Exec_Try.h"

namespace vm_test {
namespace {

class LeanCallTest : public VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        g_VMHooks.breakOperation = nullptr;
        g_VMCallHooks = VMCallHooks{};
        g_VMCallHooks.scriptAt = [](int32_t index) -> void* { return EntryAt(index); };
        g_VMCallHooks.scriptCode = [](void* script) { return static_cast<CCode*>(script); };
        static const int32_t make = RegisterBuiltin("kiln_test_lean_make", Make, 0);
        static const int32_t collect = RegisterBuiltin("kiln_test_lean_collect", Collect, 0);
        static const int32_t length = RegisterBuiltin("kiln_test_lean_length", Length, 1);
        make_ = make;
        collect_ = collect;
        length_ = length;
    }
    void TearDown() override
    {
        g_VMCallHooks = VMCallHooks{};
        if (collecting_)
            EndCollecting();
        VMTest::TearDown();
    }

    // The collector as a running game has it.
    void StartCollector()
    {
        collecting_ = true;
        g_ScriptObjectHooks.gameRunning = [] { return true; };
        GC_SetEnabled(true);
        GC_SetThreadRequested(false);
        GC_CreateGlobalObjects(0);
        GC_EndLoading();
    }

    // Code entry i of the loaded image, or null.
    static CCode* EntryAt(int32_t index)
    {
        const std::vector<CCode*> entries = static_cast<LeanCallTest*>(Current())->Entries();
        return index >= 0 && size_t(index) < entries.size() ? entries[size_t(index)] : nullptr;
    }

    // A new array [0, 1, 2]: held by nothing but the result.
    static void Make(RValue& result, CInstance*, CInstance*, int, RValue*)
    {
        RefDynamicArrayOfRValue* array = CreateArray();
        Array_SetLength(array, 3);
        for (int i = 0; i < 3; ++i)
            array->m_items[i] = Number(i);
        result = Kind(VALUE_ARRAY, array);
    }
    static void Collect(RValue&, CInstance*, CInstance*, int, RValue*) { GC_CollectAll(); }
    // The length of its argument's array (its items summed in, so that a
    // freed array shows), -1 for anything else.
    static void Length(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
    {
        if (argc < 1 || ValueKind(args[0]) != VALUE_ARRAY || args[0].pArray == nullptr) {
            result = Number(-1);
            return;
        }
        const RefDynamicArrayOfRValue* array = args[0].pArray;
        double sum = 0;
        for (int32_t i = 0; i < array->m_length; ++i)
            sum += array->m_items[i].val;
        result = Number(array->m_length + sum);
    }

    std::string Prog(std::string text) const
    {
        const std::pair<const char*, int32_t> names[] = {
            {"%MAKE%", make_}, {"%COLLECT%", collect_}, {"%LENGTH%", length_}};
        for (const auto& [name, index] : names)
            for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
                text.replace(at, strlen(name), std::to_string(index));
        return text;
    }
    std::vector<CCode*> LoadProgs(std::vector<EntryDef> defs)
    {
        for (EntryDef& d : defs)
            d.text = Prog(d.text);
        return Load(defs);
    }

    int32_t make_ = -1;
    int32_t collect_ = -1;
    int32_t length_ = -1;
    bool collecting_ = false;
};

// The callee's ways out, each given the fixture's string (value 0) and
// array (value 1) as arguments 0 and 1, plus a fresh string and a number.
TEST_F(LeanCallTest, ArgumentsThatHoldReferencesAreGivenBackOnceOnEveryWayOut)
{
    RValue text;
    MakeStringValue(&text, "kept");
    RefString* const header = text.pRefString;
    ASSERT_EQ(AddValue(text), 0);
    ReleaseValue(&text);
    RefDynamicArrayOfRValue* const array = CreateArray();
    Array_SetLength(array, 2);
    RValue arrayValue = Kind(VALUE_ARRAY, array);
    ASSERT_EQ(AddValue(arrayValue), 1);
    ReleaseValue(&arrayValue);
    ASSERT_EQ(RefString_Count(header), 1);
    ASSERT_EQ(array->m_refCount, 1);

    // main: callee(value0, value1, "a" + "b", 7) three times, the results
    // dropped but the last, which is returned.
    const std::string call =
        "push.d 7\nconv.d.v\npush.s \"a\"\nconv.s.v\npush.s \"b\"\nconv.s.v\nadd.v.v\n"
        "push.v self $#1$\npush.v self $#0$\ncall.i 100001 4\n";
    const std::string main = call + "popz.v\n" + call + "popz.v\n" + call + "ret.v\n";
    struct Case {
        const char* name;
        const char* callee;
        int32_t locals;
        int32_t declared;
        const char* result;  // the text of what main returns
    } cases[] = {
        {"returns its first argument", "push.v self $#100000$\nret.v\n", 0, 4, "kept"},
        {"returns the fresh string", "push.v self $#100002$\nret.v\n", 0, 4, "ab"},
        {"exits", "exit.i\n", 0, 4, "undefined"},
        {"runs off its end", "push.v self $#100003$\npopz.v\n", 0, 4, "0"},
        {"declares more than it is given", "push.v self $#100005$\nret.v\n", 0, 6, "undefined"},
        {"has locals of its own", "push.v self $#100001$\npop.v.v local $#100000$\npush.v self $#100000$\nret.v\n",
         2, 4, "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CCode*> e = LoadProgs({{"main", main}, {"callee", c.callee, c.locals, c.declared}});
        RValue result = Run(e[0]);
        EXPECT_EQ(TextOf(result), c.result);
        ReleaseValue(&result);
        EXPECT_EQ(RefString_Count(header), 1);
        EXPECT_EQ(array->m_refCount, 1);
        EXPECT_EQ(LiveLocals(), 0);
    }
}

// The call entry that takes a code entry resolved beforehand: a script with
// no code gives undefined in place of its arguments (released once), one
// with code is entered with its declared arguments padded.
TEST_F(LeanCallTest, TheCallEntryOfAResolvedCodeEntry)
{
    const VMSpecialHandlers saved = g_VMSpecialHandlers;
    // call.i 100000 + i enters entry i; past the entries, code that is null.
    g_VMSpecialHandlers.callScriptDirect = [](uint32_t word, uint8_t* sp, const uint8_t* operand,
                                              VMRunContext* ctx) {
        int32_t m;
        memcpy(&m, operand, 4);
        return VM_CallScriptCode(EntryAt(m - 100000), int(word & 0xFFFF), sp, ctx, nullptr);
    };
    RValue text;
    MakeStringValue(&text, "given");
    RefString* const header = text.pRefString;
    ASSERT_EQ(AddValue(text), 0);
    ReleaseValue(&text);

    std::vector<CCode*> e = LoadProgs({
        {"main",
         "push.v self $#0$\npush.v self $#0$\ncall.i 100009 2\npopz.v\n"
         "push.v self $#0$\ncall.i 100001 1\nret.v\n"},
        // Reads its third argument, which was not given, and answers its
        // first.
        {"callee", "push.v self $#100002$\npopz.v\npush.v self $#100000$\nret.v\n", 0, 3},
    });
    RValue result = Run(e[0]);
    EXPECT_EQ(TextOf(result), "given");
    ReleaseValue(&result);
    EXPECT_EQ(RefString_Count(header), 1);
    g_VMSpecialHandlers = saved;
}

// rec(n, a): at n = 0 collects and answers length(a); otherwise answers
// rec(n - 1, make()) + length(a), reading its own argument after the
// deeper frames are gone. Each frame's array is held only by its argument
// area; 300 frames outgrow the first stack block, which moves.
TEST_F(LeanCallTest, ACollectionAtTheBottomOfADeepRecursionKeepsEveryFramesArguments)
{
    StartCollector();
    const char* rec =
        "push.v self $#100000$\npush.d 0\nconv.d.v\nset.v.v le\nbf deeper\n"
        "call.i %COLLECT% 0\npopz.v\n"
        "push.v self $#100001$\ncall.i %LENGTH% 1\nret.v\n"
        "deeper:\n"
        "call.i %MAKE% 0\n"
        "push.v self $#100000$\npush.d 1\nconv.d.v\nsub.v.v\n"
        "call.i 100001 2\n"
        "push.v self $#100001$\ncall.i %LENGTH% 1\nadd.v.v\nret.v\n";
    for (int32_t locals : {0, 3}) {
        SCOPED_TRACE(locals);
        std::vector<CCode*> e = LoadProgs({
            {"main", "call.i %MAKE% 0\npush.d 300\nconv.d.v\ncall.i 100001 2\nret.v\n"},
            {"rec", rec, locals, 2},
        });
        RValue result = Run(e[0]);
        // Every level's array answers 3 + (0 + 1 + 2).
        EXPECT_EQ(TextOf(result), "1806");
        ReleaseValue(&result);
        EXPECT_EQ(LiveLocals(), 0);
    }
}

// rec(n) = n <= 1 ? n : rec(n - 1) + n with the real argument reads (the
// stream's fused test, subtraction-and-call and return of an argument):
// at the bottom each frame finds its caller's arguments just above the
// caller's frame, where the collector and the debugger's call records read
// them, and the activation's own frame ends the walk.
TEST_F(LeanCallTest, EachFrameFindsItsCallersArgumentsAboveTheCallersFrame)
{
    g_VMHooks.pushVariable = nullptr;
    static std::vector<double> seen;
    seen.clear();
    g_VMHooks.breakOperation = [](uint32_t, uint8_t* sp, const uint8_t*, VMRunContext* ctx) {
        const VMCallFrame* frame = ctx->frame;
        VMFrameCaller callee = VMFrame_Running(ctx);
        while (frame != nullptr && VMFrame_Caller(frame, callee).buffer != nullptr) {
            const auto* args = reinterpret_cast<const RValue*>(ctx->blockEnd - VMFrame_CallerArgsDistance(frame));
            seen.push_back(frame->savedArgCount > 0 ? args[0].val : -1.0);
            callee = VMFrame_Caller(frame, callee);
            frame = reinterpret_cast<const VMCallFrame*>(ctx->blockEnd - frame->prevFrameDistance);
        }
        return sp;
    };
    const char* rec =
        "push.v -13 $#0$\npush.i 1\nset.i.v le\nbf deeper\n"
        "break -8\npush.v -13 $#0$\nret.v\n"
        "deeper:\n"
        "push.v -13 $#0$\npush.i 1\nsub.i.v\ncall.i 100001 1\n"
        "push.v -13 $#0$\nadd.v.v\nret.v\n";
    std::vector<CCode*> e = LoadProgs({{"main", "push.i 5\nconv.i.v\ncall.i 100001 1\nret.v\n"}, {"rec", rec, 0, 1}});
    RValue result = Run(e[0]);
    EXPECT_EQ(TextOf(result), "15");
    ReleaseValue(&result);
    // rec(1)'s frame holds rec(2)'s place, ... rec(5)'s holds main's (no
    // arguments).
    EXPECT_EQ(seen, (std::vector<double>{2, 3, 4, 5, -1}));
}

// What the probe of the next test does at the bottom of the recursion,
// and what it saw.
struct ProbeRun {
    int mode = 0;                  // 0: answers 0; 1: raises; 2: throws
    CCode* decoyCode = nullptr;
    VXObjectBase* self = nullptr;  // the run's self and other
    VXObjectBase* other = nullptr;
    int sameFrames = 0;            // frames that left their caller's pointers out
    std::string sites;             // the error reports' call sites, innermost first
    bool decoyKept = false;        // the collection kept the decoy struct
};
ProbeRun& Probed()
{
    static ProbeRun run;
    return run;
}

// Fills what each frame marked FrameMarkerSame left unwritten with decoys
// (a struct nothing holds, another code entry and its buffer), collects,
// and answers, raises or throws: a reader that took any of those fields
// from such a frame would name the decoy entry, keep the decoy struct,
// run on in the decoy's code or give the decoy as self.
void Probe(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    ProbeRun& p = Probed();
    VXObjectBase* const decoy = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    const VMRunContext* const ctx = g_pCurrentVMContext;
    VMCallFrame* frame = ctx->frame;
    for (int32_t d = 0; d < ctx->depth; ++d) {
        if (frame->marker == FrameMarkerSame) {
            frame->self = decoy;
            frame->other = decoy;
            frame->locals = decoy;
            frame->code = p.decoyCode;
            frame->buffer = p.decoyCode->m_pCode;
            ++p.sameFrames;
        }
        frame = reinterpret_cast<VMCallFrame*>(ctx->blockEnd - frame->prevFrameDistance);
    }
    VMCallSite sites[32];
    const int n = g_ScriptErrorHooks.callSites(sites, 32);
    for (int i = 0; i < n && i < 32; ++i)
        p.sites += std::string(sites[i].codeName) + " ";
    GC_CollectAll();
    for (int32_t i = 0; i < g_ObjectSlots.m_capacity; ++i)
        p.decoyKept = p.decoyKept || g_ObjectSlots.m_slots[i] == decoy;
    result = Number(0);
    if (p.mode == 1) {
        RaiseRuntimeError("probe failed");
    } else if (p.mode == 2) {
        RValue thrown;
        MakeStringValue(&thrown, "thrown");
        JS_ThrowValue(&thrown);
        ReleaseValue(&thrown);
    }
}

// The run's other as a struct value (for a with-block over it).
void TheRunsOther(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    result = Kind(VALUE_OBJECT, Probed().other);
}

// 1 while the running self and other are the run's own, else 1000.
void SelfIsTheRuns(RValue& result, CInstance* self, CInstance* other, int, RValue*)
{
    const bool same = reinterpret_cast<VXObjectBase*>(self) == Probed().self &&
                      reinterpret_cast<VXObjectBase*>(other) == Probed().other;
    result = Number(same ? 1 : 1000);
}

// rec(n, t) = n < 1 ? probe() : rec(n - 1, t) + own(), where own() is 1
// while self and other are the run's; at n = t the call is inside a try
// whose catch gives 50, at n = 4 it goes through hop(m, t) = rec(m, t).
// A recursion's call of its own code without a locals struct leaves the
// caller's self, other, code, buffer and locals out of the frame (unless
// its code block holds a with-block, here around the probe): each
// reader (the collector's roots, the error reports' call sites and their
// stack trace, the general return after a try record, the unwinding of an
// error and of a caught throw) must see the same as with every instruction
// through its handler, whose frames save everything.
TEST_F(LeanCallTest, FramesOfARecursionLookTheSameToEveryReader)
{
    StartCollector();
    g_VMHooks.pushVariable = nullptr;  // the real argument reads (the stream's fused records)
    RegisterTryBuiltins();
    static const int32_t probe = RegisterBuiltin("kiln_test_lean_probe", Probe, 0);
    static const int32_t own = RegisterBuiltin("kiln_test_lean_own", SelfIsTheRuns, 0);
    static const int32_t other = RegisterBuiltin("kiln_test_lean_other", TheRunsOther, 0);
    int32_t tryHook = -1, unhook = -1, finishCatch = -1;
    ASSERT_TRUE(FindFunctionIndex("@@try_hook@@", &tryHook));
    ASSERT_TRUE(FindFunctionIndex("@@try_unhook@@", &unhook));
    ASSERT_TRUE(FindFunctionIndex("@@finish_catch@@", &finishCatch));
    const std::string next = "push.v -13 $#1$\npush.v -13 $#0$\npush.i 1\nsub.i.v\n";
    const std::string probeCall = "call.i " + std::to_string(probe) + " 0\n";
    const std::string probeInWith = "call.i " + std::to_string(other) + " 0\npushenv wend struct\nwtop:\n" + probeCall +
                                    "popz.v\nwend:\npopenv wtop\npush.d 0\nconv.d.v\n";
    const std::string rec =
        "push.v -13 $#0$\npush.i 1\nset.i.v lt\nbf deeper\n"
        "%BOTTOM%ret.v\n"
        "deeper:\npush.v -13 $#0$\npush.v -13 $#1$\nset.v.v eq\nbf nottry\n"
        "push.d -1\nconv.d.v\npush.d @catch\nconv.d.v\ncall.i " + std::to_string(tryHook) + " 2\npopz.v\n" +
        next + "call.i 100001 2\ncall.i " + std::to_string(unhook) + " 0\npopz.v\nb tail\n"
        "catch:\npopz.v\ncall.i " + std::to_string(finishCatch) + " 0\npopz.v\ncall.i " +
        std::to_string(unhook) + " 0\npopz.v\npush.d 50\nconv.d.v\nb tail\n"
        "nottry:\npush.v -13 $#0$\npush.i 4\nset.i.v eq\nbf plain\n" +
        next + "call.i 100002 2\nb tail\n"
        "plain:\n" + next + "call.i 100001 2\n"
        "tail:\ncall.i " + std::to_string(own) + " 0\nadd.v.v\nret.v\n";
    const std::string pass = "push.v -13 $#1$\npush.v -13 $#0$\ncall.i 100001 2\nret.v\n";
    const std::string chain = "rec rec rec rec hop rec rec rec main ";
    const struct Case {
        const char* name;
        int mode;
        double tryAt;
        const char* answer;  // or the error's message
        bool withBlock;
    } cases[] = {
        {"answers", 0, -1, "6", false},
        {"raises, caught by a frame without the caller's pointers", 1, 2, "55", false},
        {"throws, caught by a frame without the caller's pointers", 2, 2, "55", false},
        {"raises, caught by none", 1, -1, "probe failed", false},
        {"answers from a with-block: every frame saves its caller", 0, -1, "6", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string code = rec;
        code.replace(code.find("%BOTTOM%"), 8, c.withBlock ? probeInWith : probeCall);
        std::vector<CCode*> e = LoadProgs({{"main", pass, 0, 2},
                                           {"rec", ResolveLabelOperands(code), 0, 2},
                                           {"hop", pass, 0, 2},
                                           {"decoy", "push.d 7\nconv.d.v\nret.v\n"}});
        std::string seen[2];
        for (bool fast : {false, true}) {
            g_VMFastOps = fast;
            // Twice: the second run's call records all know their callee.
            for (int turn = 0; turn < 2; ++turn) {
                ProbeRun& p = Probed();
                p = ProbeRun{};
                p.mode = c.mode;
                p.decoyCode = e[3];
                p.self = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
                p.other = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
                RValue args[2] = {Number(6), Number(c.tryAt)};
                RValue result;
                SetUndefined(&result);
                std::string answer;
                try {
                    ExecuteCode(e[0], p.self, p.other, &result, nullptr, 2, args);
                    answer = TextOf(result);
                } catch (const VXKSLException& error) {
                    const RValue* message = Object_FindMemberValue(error.value.pObj, "message");
                    const RValue* longer = Object_FindMemberValue(error.value.pObj, "longMessage");
                    answer = message != nullptr ? TextOf(*message) : "?";
                    EXPECT_NE(longer, nullptr);
                    if (longer != nullptr)
                        seen[fast] += TextOf(*longer);
                }
                ReleaseValue(&result);
                EXPECT_EQ(answer, c.answer) << fast << turn;
                EXPECT_EQ(p.sites, chain) << fast << turn;
                EXPECT_FALSE(p.decoyKept) << fast << turn;
                EXPECT_EQ(p.sameFrames > 0, fast && !c.withBlock) << turn;
                EXPECT_EQ(LiveLocals(), 0);
                EXPECT_EQ(g_pCurrentVMContext, nullptr);
                EXPECT_FALSE(g_VMPendingCatch.pending);
                seen[fast] += answer + "|" + p.sites + "\n";
            }
        }
        g_VMFastOps = getenv("KILN_VM_FAST_OFF") == nullptr;
        EXPECT_EQ(seen[1], seen[0]);
    }
}

// A callee in code of its own, longer than its caller's: calls whose
// records know the callee take the stream's own call, and after a record that goes
// through its handler (the break) the callee runs on past the caller's
// length to its own return (the run checks the callee's code length).
TEST_F(LeanCallTest, ACalleeLongerThanItsCallerRunsToItsOwnReturn)
{
    g_VMHooks.breakOperation = [](uint32_t, uint8_t* sp, const uint8_t*, VMRunContext*) { return sp; };
    std::string callee;
    for (int i = 0; i < 20; ++i)
        callee += "push.i 1\nconv.i.v\npopz.v\n";
    callee += "break -8\npush.i 7\nconv.i.v\nret.v\n";
    std::vector<CCode*> e = LoadProgs({
        {"main", "call.i 100001 0\ncall.i 100001 0\nadd.v.v\ncall.i 100001 0\nadd.v.v\nret.v\n"},
        {"callee", callee},
    });
    // Twice: the second run's call records know the callee's first record.
    for (int run = 0; run < 2; ++run) {
        RValue result = Run(e[0]);
        EXPECT_EQ(TextOf(result), "21") << run;
        ReleaseValue(&result);
    }
}

// A caller's direct script calls are looked up once, when its code is first
// run; a callee entry freed after that (its address perhaps reused by the
// next entry) must never be entered through what was looked up.
TEST_F(LeanCallTest, ACalleeFreedAfterTheCallerFirstRanIsLookedUpAgain)
{
    static CCode* table[2] = {};
    g_VMCallHooks.scriptAt = [](int32_t index) -> void* { return index >= 0 && index < 2 ? table[index] : nullptr; };
    // main: f() + f().
    std::vector<CCode*> e = LoadProgs({
        {"main", "call.i 100001 0\ncall.i 100001 0\nadd.v.v\nret.v\n"},
        {"one", "push.d 1\nconv.d.v\nret.v\n"},
        {"two", "push.d 2\nconv.d.v\nret.v\n"},
    });
    table[0] = e[0];
    auto* first = new CCode(1, 0);
    table[1] = first;
    RValue result = Run(e[0]);
    EXPECT_EQ(TextOf(result), "2");
    delete first;
    // The next entry made may take the freed one's place in memory.
    auto* second = new CCode(2, 0);
    table[1] = second;
    result = Run(e[0]);
    EXPECT_EQ(TextOf(result), "4");
    // Gone altogether: the call's own error, not a freed entry run.
    delete second;
    table[1] = nullptr;
    EXPECT_EQ(Error([&] { Run(e[0]); }), "call to non-existent script\n");
    // And back: the call finds it again.
    auto* third = new CCode(1, 0);
    table[1] = third;
    result = Run(e[0]);
    EXPECT_EQ(TextOf(result), "2");
    delete third;
    table[0] = table[1] = nullptr;
}

// A caller's direct script call keeps where its callee's code begins once
// it has entered it; a callee whose prepared tables are dropped since (its
// code grown, or freed with the buffer) is entered through what it has now.
TEST_F(LeanCallTest, ACalleeWhoseTablesWereDroppedIsEnteredThroughItsNewOnes)
{
    std::vector<CCode*> e = LoadProgs({
        {"main", "push.d 2\nconv.d.v\ncall.i 100001 1\nret.v\n"},
        {"one", "push.v self $#100000$\npush.d 1\nconv.d.v\nadd.v.v\nret.v\n", 0, 1},
    });
    // The first runs prepare the callee's tables and let the call keep its
    // start; then the tables go before each run.
    for (int turn = 0; turn < 4; ++turn) {
        SCOPED_TRACE(turn);
        if (turn >= 2)
            VMBuffer_FreeHandlerCache(e[1]->m_pCode);
        RValue result = Run(e[0]);
        EXPECT_EQ(TextOf(result), "3");
    }
}

// The stream's return goes on after the call's own record while the
// caller's tables stand; a callee that drops them (its caller's code grown)
// returns through what the caller has then.
TEST_F(LeanCallTest, ACallerWhoseTablesWentDuringTheCallGoesOnAfterIt)
{
    static CCode* caller = nullptr;
    static const int32_t drop = RegisterBuiltin(
        "kiln_test_lean_drop", [](RValue& result, CInstance*, CInstance*, int, RValue*) {
            VMBuffer_FreeHandlerCache(caller->m_pCode);
            result = Number(0);
        },
        0);
    std::vector<CCode*> e = LoadProgs({
        {"main", "push.d 1\nconv.d.v\ncall.i 100001 0\nadd.v.v\npush.d 4\nconv.d.v\nadd.v.v\nret.v\n"},
        {"f", "call.i " + std::to_string(drop) + " 0\npopz.v\npush.d 2\nconv.d.v\nret.v\n"},
    });
    caller = e[0];
    for (int turn = 0; turn < 3; ++turn) {
        SCOPED_TRACE(turn);
        RValue result = Run(e[0]);
        EXPECT_EQ(TextOf(result), "7");
    }
    caller = nullptr;
}

// The locals struct of an ended call is kept for the next call with its
// collector slot: each call still starts with none of an earlier call's
// locals set (also when another script takes the struct), what a local held
// is given back when its call ends, a collection between calls neither
// sees nor keeps a kept struct, and the collector's statistics count none.
TEST_F(LeanCallTest, ALocalsStructKeptForTheNextCallStartsEmpty)
{
    StartCollector();
    RValue text;
    MakeStringValue(&text, "held");
    RefString* const header = text.pRefString;
    ASSERT_EQ(AddValue(text), 0);
    ReleaseValue(&text);
    std::vector<CCode*> e = LoadProgs({
        // keep(value 0) twice, a collection between, the last answer kept.
        {"main",
         "push.v self $#0$\ncall.i 100001 1\npopz.v\n"
         "call.i %COLLECT% 0\npopz.v\n"
         "call.i %MAKE% 0\ncall.i 100003 1\npopz.v\n"
         "push.v self $#0$\ncall.i 100001 1\nret.v\n"},
        // keep(v): local 0 = v; answers local 0.
        {"keep", "push.v self $#100000$\npop.v.v local $#100000$\npush.l.v local $#100000$\nret.v\n", 2, 1},
        // peek(): answers local 0, never set in this call.
        {"peek", "push.l.v local $#100000$\nret.v\n", 2, 0},
        // hold(a): local 1 = a (an array nothing else holds).
        {"hold", "push.v self $#100000$\npop.v.v local $#100001$\nexit.i\n", 2, 1},
        {"only_peek", "call.i 100002 0\nret.v\n"},
        {"keep_then_peek", "push.v self $#0$\ncall.i 100001 1\npopz.v\ncall.i 100002 0\nret.v\n"},
    });
    GC_CollectAll();
    const int32_t liveBefore = g_ObjectSlots.m_liveCount;
    GCStats before;
    GC_GetStats(&before);
    for (int turn = 0; turn < 2; ++turn) {
        SCOPED_TRACE(turn);
        RValue result = Run(e[0]);
        EXPECT_EQ(TextOf(result), "held");
        ReleaseValue(&result);
        EXPECT_EQ(RefString_Count(header), 1) << "each call gave its local's reference back";
        EXPECT_EQ(LiveLocals(), 0);
        GCStats after;
        GC_GetStats(&after);
        for (int32_t g = 0; g < GC_NUM_GENERATIONS; ++g)
            EXPECT_EQ(after.objectsInGeneration[g], before.objectsInGeneration[g] + (g == 0 ? 1 : 0))
                << "generation " << g << ": the held array only";
        GC_CollectAll();
        EXPECT_EQ(g_ObjectSlots.m_liveCount, liveBefore) << "the array and every kept struct are gone";
    }
    // A struct a finished call left, taken by a call that never set the
    // local: the read fails as on a fresh struct.
    for (size_t entry : {size_t(4), size_t(5)}) {
        SCOPED_TRACE(entry);
        EXPECT_NE(Error([&] { Run(e[entry]); }).find("not set before reading"), std::string::npos);
        EXPECT_EQ(RefString_Count(header), 1);
    }
}

} // namespace
} // namespace vm_test

