// Throw and try end to end: kasm programs call the try intrinsics through
// the real call instructions, across script frames and activations, and
// print through a debug-message built-in registered here.
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "foundation/MemoryManager.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_ObjectSlots.h"
#include "script/JS_Error.h"
#include "script/JS_Object.h"
#include "vm/Code_Function.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Exec_Try.h"
#include "vm/VMTestSupport.h"

namespace vm_test {
namespace {

class TryTest : public VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        g_VMHooks.breakOperation = nullptr;
        RegisterTryBuiltins();
        g_VMCallHooks = VMCallHooks{};
        g_VMCallHooks.scriptAt = [](int32_t index) -> void* {
            std::vector<CCode*> entries = static_cast<TryTest*>(Current())->Entries();
            return index >= 0 && size_t(index) < entries.size() ? entries[size_t(index)] : nullptr;
        };
        g_VMCallHooks.scriptCode = [](void* script) { return static_cast<CCode*>(script); };
        Log().clear();
        if (!FindFunctionIndex("kiln_test_try_show", &show_))
            show_ = RegisterBuiltin("kiln_test_try_show", Show, -1);
        if (!FindFunctionIndex("kiln_test_try_fail", &fail_))
            fail_ = RegisterBuiltin("kiln_test_try_fail", F_JSFail, 1);
    }
    void TearDown() override
    {
        // Gives up the handler's root before the objects go.
        RValue none = Undefined(), previous = Undefined();
        F_ExceptionUnhandledHandler(previous, nullptr, nullptr, 1, &none);
        ReleaseValue(&previous);
        ReleaseValue(&g_JSPendingException);
        SetUndefined(&g_JSPendingException);
        g_JSExceptionInFlight = 0;
        g_VMPendingCatch = VMPendingCatch{};
        g_VMCallHooks = VMCallHooks{};
        g_JSObjectHooks.throwReferenceError = nullptr;
        // The shared prototypes go with the objects the fixture frees.
        JS_ReleaseGlobalRoots();
        VMTest::TearDown();
    }

    static RValue Undefined()
    {
        RValue v;
        SetUndefined(&v);
        return v;
    }
    static std::vector<std::string>& Log()
    {
        static std::vector<std::string> log;
        return log;
    }
    static void Show(RValue&, CInstance*, CInstance*, int argc, RValue* args)
    {
        std::string line;
        for (int i = 0; i < argc; ++i) {
            // A struct shows as its "message" member in braces.
            const bool object = ValueKind(args[i]) == VALUE_OBJECT && args[i].pObj != nullptr;
            line += (i > 0 ? "," : "") + (object ? "{" + MemberText(args[i].pObj, "message") + "}" : TextOf(args[i]));
        }
        Log().push_back(line);
    }
    static int32_t Index(const char* name)
    {
        int32_t index = -1;
        EXPECT_TRUE(FindFunctionIndex(name, &index)) << name;
        return index;
    }

    // Replaces the intrinsic names by their indices and "@label" by the
    // label's byte offset (push.d keeps its size whatever the number).
    std::string Prog(std::string text) const
    {
        const std::pair<const char*, int32_t> names[] = {
            {"%SHOW%", show_},
            {"%FAIL%", fail_},
            {"%TRY%", Index("@@try_hook@@")},
            {"%UNHOOK%", Index("@@try_unhook@@")},
            {"%THROW%", Index("@@throw@@")},
            {"%FCATCH%", Index("@@finish_catch@@")},
            {"%FFINALLY%", Index("@@finish_finally@@")},
            {"%HANDLER%", Index("exception_unhandled_handler")},
        };
        for (const auto& [name, index] : names)
            for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
                text.replace(at, strlen(name), std::to_string(index));
        return ResolveLabelOperands(text);
    }
    std::vector<CCode*> LoadProgs(std::vector<EntryDef> defs)
    {
        for (EntryDef& d : defs)
            d.text = Prog(d.text);
        return Load(defs);
    }
    std::string RunLog(CCode* code, int argc = 0, RValue* args = nullptr)
    {
        Log().clear();
        RValue result = Run(code, argc, args);
        ReleaseValue(&result);
        std::string text;
        for (const std::string& line : Log())
            text += line + "\n";
        return text;
    }

    int32_t show_ = -1;
    int32_t fail_ = -1;
};

// "try_hook(catch, finally)": argument 0 (the catch offset) goes on top.
std::string Try(const std::string& catchLabel, const std::string& finallyLabel)
{
    return "push.d " + finallyLabel + "\nconv.d.v\npush.d " + catchLabel + "\nconv.d.v\ncall.i %TRY% 2\npopz.v\n";
}

TEST_F(TryTest, AThrowInACalleeResumesAtTheCallersCatch)
{
    // main(7): try { thrower(1, 2) } catch (e) { show(e, argument0) }
    std::vector<CCode*> e = LoadProgs({
        {"main",
         Try("@catch", "-1") + "push.d 2\nconv.d.v\npush.d 1\nconv.d.v\ncall.i 100001 2\n"
         "push.s \"not reached\"\nconv.s.v\ncall.i %SHOW% 1\npopz.v\n"
         "call.i %UNHOOK% 0\npopz.v\nb end\n"
         "catch:\npush.v self $#100000$\ncall.i %SHOW% 2\npopz.v\n"
         "call.i %FCATCH% 0\npopz.v\ncall.i %UNHOOK% 0\npopz.v\n"
         "end:\npush.s \"after\"\nconv.s.v\ncall.i %SHOW% 1\npopz.v\n",
         0, 1},
        {"middle", "call.i 100002 0\npush.s \"middle\"\nconv.s.v\ncall.i %SHOW% 1\npopz.v\n", 0, 2},
        {"thrower", "push.s \"boom\"\nconv.s.v\ncall.i %THROW% 1\npopz.v\n"
                    "push.s \"thrower\"\nconv.s.v\ncall.i %SHOW% 1\npopz.v\n"},
    });
    RValue seven = Number(7);
    EXPECT_EQ(RunLog(e[0], 1, &seven), "7,boom\nafter\n");
    EXPECT_EQ(g_JSExceptionInFlight, 0);
    EXPECT_FALSE(g_VMPendingCatch.pending);
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
}

TEST_F(TryTest, FinallyRunsAndThrowsOnToTheEnclosingTry)
{
    // main: try { f() } catch (e) { show("caught", e) }
    // f:    try { throw 5 } finally { show("finally", e) }
    std::vector<CCode*> e = LoadProgs({
        {"main",
         Try("@catch", "-1") + "call.i 100001 0\npopz.v\ncall.i %UNHOOK% 0\npopz.v\nb end\n"
         "catch:\npush.s \"caught\"\nconv.s.v\ncall.i %SHOW% 2\npopz.v\n"
         "call.i %FCATCH% 0\npopz.v\ncall.i %UNHOOK% 0\npopz.v\nend:\n"},
        {"f",
         Try("-1", "@finally") + "push.d 5\nconv.d.v\ncall.i %THROW% 1\npopz.v\n"
         "push.s \"not reached\"\nconv.s.v\ncall.i %SHOW% 1\npopz.v\n"
         "finally:\npush.s \"finally\"\nconv.s.v\ncall.i %SHOW% 2\npopz.v\n"
         "call.i %UNHOOK% 0\npopz.v\ncall.i %FFINALLY% 0\npopz.v\n"
         "push.s \"f end\"\nconv.s.v\ncall.i %SHOW% 1\npopz.v\n"},
    });
    EXPECT_EQ(RunLog(e[0]), "finally,5\ncaught,5\n");
}

// A callee that returns from inside its own try block (never unhooked)
// leaves with its frame's try records: each return, inline or not, frees
// them (the sanitizer build's leak check sees any left), and the caller
// goes on after the call.
TEST_F(TryTest, AReturnFromInsideATryBlockTakesItsRecordsAlong)
{
    const std::string call = "call.i 100001 0\ncall.i %SHOW% 1\npopz.v\n";
    for (bool fast : {false, true}) {
        g_VMFastOps = fast;
        std::vector<CCode*> e = LoadProgs({
            {"main", call + call + call + "push.s \"end\"\nconv.s.v\ncall.i %SHOW% 1\npopz.v\n"},
            {"f", Try("@catch", "-1") + "push.d 1\nconv.d.v\nret.v\ncatch:\npush.d 2\nconv.d.v\nret.v\n"},
        });
        EXPECT_EQ(RunLog(e[0]), "1\n1\n1\nend\n") << (fast ? "stream" : "handlers");
        EXPECT_FALSE(g_VMPendingCatch.pending);
        EXPECT_EQ(g_pCurrentVMContext, nullptr);
    }
    g_VMFastOps = getenv("KILN_VM_FAST_OFF") == nullptr;
}

// A callee that opens a try block and closes it again before it returns:
// its frame held a record, so it returns through the routine, which goes on
// after the call in the caller just as the stream's own return would.
TEST_F(TryTest, AFrameThatHeldATryRecordReturnsToItsCall)
{
    const std::string call = "call.i 100001 0\ncall.i %SHOW% 1\npopz.v\n";
    for (bool fast : {false, true}) {
        g_VMFastOps = fast;
        std::vector<CCode*> e = LoadProgs({
            {"main", call + call + "push.s \"end\"\nconv.s.v\ncall.i %SHOW% 1\npopz.v\n"},
            {"f", Try("@catch", "-1") + "call.i %UNHOOK% 0\npopz.v\npush.d 1\nconv.d.v\nret.v\n"
                  "catch:\npush.d 2\nconv.d.v\nret.v\n"},
        });
        EXPECT_EQ(RunLog(e[0]), "1\n1\nend\n") << (fast ? "stream" : "handlers");
        EXPECT_EQ(g_pCurrentVMContext, nullptr);
    }
    g_VMFastOps = getenv("KILN_VM_FAST_OFF") == nullptr;
}

TEST_F(TryTest, FinallyWithoutAnExceptionFallsThrough)
{
    CCode* code = LoadProgs({{"main", Try("-1", "@finally") + "call.i %UNHOOK% 0\npopz.v\n"
                                      "push.s \"body\"\nconv.s.v\nfinally:\ncall.i %SHOW% 1\npopz.v\n"
                                      "call.i %FFINALLY% 0\npopz.v\n"
                                      "push.s \"end\"\nconv.s.v\ncall.i %SHOW% 1\npopz.v\n"}})[0];
    EXPECT_EQ(RunLog(code), "body\nend\n");
}

// A catch that lands on the second instruction of a run the translated
// stream fuses (push a local, push 1, add, store to a local) starts there:
// the thrown value takes the place of the local the run would have pushed.
TEST_F(TryTest, ACatchLandingInsideAFusedRunStartsThere)
{
    Variable_InitTables(0, 64, 0);
    const uint32_t savedSlots = g_VariLocalSlotCount;
    g_VariLocalSlotCount = 8;
    const std::string x = "$#100000$";
    const std::string y = "$#100001$";
    const std::string program =
        "push.i 100\nconv.i.v\npop.v.v local " + x + "\npush.i 0\nconv.i.v\npop.v.v local " + y + "\n" +
        Try("@catch", "-1") + "push.d 41\nconv.d.v\ncall.i %THROW% 1\npopz.v\n"
        "push.l.v local " + x + "\ncatch:\npush.i 1\nadd.i.v\npop.v.v local " + y + "\n"
        "call.i %FCATCH% 0\npopz.v\ncall.i %UNHOOK% 0\npopz.v\n"
        "push.l.v local " + y + "\ncall.i %SHOW% 1\npopz.v\n";
    for (bool fast : {false, true}) {
        g_VMFastOps = fast;
        CCode* code = LoadProgs({{"main", program, 8, 0}})[0];
        EXPECT_EQ(RunLog(code), "42\n") << (fast ? "stream" : "handlers");
        EXPECT_FALSE(g_VMPendingCatch.pending);
        EXPECT_EQ(LiveLocals(), 0);
    }
    g_VMFastOps = getenv("KILN_VM_FAST_OFF") == nullptr;
    g_VariLocalSlotCount = savedSlots;
    Variable_FreeTables();
}

TEST_F(TryTest, TryPositionsSurviveStackGrowth)
{
    // main(3): try { deep(400) } catch (e) { show(e, argument0) }; deep
    // recurses far enough to grow the stack block several times, then throws.
    std::vector<CCode*> e = LoadProgs({
        {"main",
         "push.d 9\nconv.d.v\n" + Try("@catch", "-1") +
             "push.d 400\nconv.d.v\ncall.i 100001 1\npopz.v\nb end\n"
             "catch:\npush.v self $#100000$\ncall.i %SHOW% 2\npopz.v\n"
             "call.i %FCATCH% 0\npopz.v\ncall.i %UNHOOK% 0\npopz.v\n"
             "call.i %SHOW% 1\npopz.v\nend:\n",
         0, 1},
        {"deep",
         "push.v self $#100000$\npush.d 0\nconv.d.v\nset.v.v le\nbf rec\n"
         "push.s \"bottom\"\nconv.s.v\ncall.i %THROW% 1\npopz.v\n"
         "rec:\npush.v self $#100000$\npush.d 1\nconv.d.v\nsub.v.v\ncall.i 100001 1\nret.v\n",
         0, 1},
    });
    RValue three = Number(3);
    // The 9 pushed before the try is still in place below the catch value.
    EXPECT_EQ(RunLog(e[0], 1, &three), "3,bottom\n9\n");
    EXPECT_EQ(LiveLocals(), 0);
}

TEST_F(TryTest, ARuntimeErrorInACalleeIsCaughtAsTheExceptionStruct)
{
    std::vector<CCode*> e = LoadProgs({
        {"main", Try("@catch", "-1") + "call.i 100001 0\npopz.v\nb end\n"
                 "catch:\ncall.i %SHOW% 1\npopz.v\ncall.i %FCATCH% 0\npopz.v\ncall.i %UNHOOK% 0\npopz.v\nend:\n"},
        {"f", "push.i.i 1\npush.i.i 0\ndiv.i.i\npopz.i\n"},
    });
    EXPECT_EQ(RunLog(e[0]), "{DoDiv :: Divide by zero}\n");
    EXPECT_EQ(LiveLocals(), 0);
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
}

// A throw three script frames down, each frame holding the fixture's string
// and array as arguments (the middle one in its locals too): the catch
// leaves every frame and each reference is given back exactly once.
TEST_F(TryTest, ACatchAcrossFramesGivesBackEveryArgumentOnce)
{
    RValue text;
    MakeStringValue(&text, "held");
    RefString* const header = text.pRefString;
    ASSERT_EQ(AddValue(text), 0);
    ReleaseValue(&text);
    RefDynamicArrayOfRValue* const array = CreateArray();
    Array_SetLength(array, 1);
    RValue arrayValue;
    arrayValue.pArray = array;
    arrayValue.flags = 0;
    arrayValue.kind = VALUE_ARRAY;
    ASSERT_EQ(AddValue(arrayValue), 1);
    ReleaseValue(&arrayValue);

    const std::string pass = "push.v self $#1$\npush.v self $#0$\n";
    std::vector<CCode*> e = LoadProgs({
        {"main",
         Try("@catch", "-1") + pass + "call.i 100001 2\npopz.v\ncall.i %UNHOOK% 0\npopz.v\nb end\n"
         "catch:\ncall.i %SHOW% 1\npopz.v\ncall.i %FCATCH% 0\npopz.v\ncall.i %UNHOOK% 0\npopz.v\n"
         "end:\npush.s \"after\"\nconv.s.v\ncall.i %SHOW% 1\npopz.v\n"},
        {"outer", "push.v self $#100001$\npop.v.v local $#100000$\n" + pass + "call.i 100002 2\nret.v\n", 2, 2},
        {"inner", "push.s \"deep\"\nconv.s.v\ncall.i %THROW% 1\npopz.v\n", 0, 2},
    });
    EXPECT_EQ(RunLog(e[0]), "deep\nafter\n");
    EXPECT_EQ(RefString_Count(header), 1);
    EXPECT_EQ(array->m_refCount, 1);
    EXPECT_EQ(LiveLocals(), 0);
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
}

TEST_F(TryTest, ABuiltinThatRaisesInsideATryIsCaughtByTheScript)
{
    // The error leaves the built-in as a native exception in the middle of
    // its call instruction; the catch becomes pending there and the script
    // resumes at its catch with the arguments of that call gone.
    std::vector<CCode*> e = LoadProgs({
        {"main", "push.s \"kept\"\nconv.s.v\n" + Try("@catch", "-1") +
                     "push.s \"bad\"\nconv.s.v\ncall.i %FAIL% 1\npopz.v\n"
                     "push.s \"not reached\"\nconv.s.v\ncall.i %SHOW% 1\npopz.v\ncall.i %UNHOOK% 0\npopz.v\nb end\n"
                     "catch:\ncall.i %SHOW% 1\npopz.v\ncall.i %FCATCH% 0\npopz.v\ncall.i %UNHOOK% 0\npopz.v\n"
                     "end:\ncall.i %SHOW% 1\npopz.v\ncall.i 100001 0\npopz.v\n"},
        // The same from a callee's frame, two levels below the try.
        {"f", "call.i 100002 0\npopz.v\n"},
        {"g", "push.s \"deep\"\nconv.s.v\ncall.i %FAIL% 1\npopz.v\n"},
        {"outer", Try("@catch", "-1") + "call.i 100001 0\npopz.v\nb end\n"
                  "catch:\ncall.i %SHOW% 1\npopz.v\ncall.i %FCATCH% 0\npopz.v\ncall.i %UNHOOK% 0\npopz.v\nend:\n"},
    });
    // main's own call of f is outside any try: its error is not caught.
    EXPECT_EQ(Error([&] { RunLog(e[0]); }), "deep");
    EXPECT_EQ(Log(), (std::vector<std::string>{"{bad}", "kept"}));
    EXPECT_EQ(RunLog(e[3]), "{deep}\n");
    EXPECT_FALSE(g_VMPendingCatch.pending);
    EXPECT_EQ(g_JSExceptionInFlight, 0);
    EXPECT_EQ(LiveLocals(), 0);
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
}

// f(n, v) = n < 1 ? v : f(n - 1, v) + v, in the shape the translated stream
// runs as few records: the argument computed and the call entered at once,
// an argument or a sum returned at once. Both loops give the same log for
// arguments of every kind (an int64 counter, a string, a bool, undefined,
// a string counter whose subtraction raises), caught by main's try, with a
// callee that takes locals or is called with fewer arguments than it
// declares, deep enough to grow the stack block, and with branches into
// the middle of each fused sequence.
TEST_F(TryTest, TheRecursionsFusedCallsAndReturnsMatchTheHandlers)
{
    g_VMHooks.pushVariable = nullptr;  // the real argument reads
    Variable_InitTables(0, 64, 0);
    const uint32_t savedSlots = g_VariLocalSlotCount;
    g_VariLocalSlotCount = 8;
    const std::string f =
        "push.v -13 $#0$\npush.i 1\nset.i.v lt\nbf rec\n"
        "push.v -13 $#1$\nret.v\n"
        "rec:\npush.v -13 $#1$\n"
        "push.v -13 $#0$\npush.i 1\nsub.i.v\ncall.i 100001 2\n"
        "push.v -13 $#1$\nadd.v.v\nret.v\n";
    // g(x) = x - 2 passed on to h, which answers its argument; the
    // subtraction of a string raises inside the fused call.
    const std::string g = "push.v -13 $#0$\npush.i 2\nsub.i.v\ncall.i 100003 1\nret.v\n";
    const std::string h = "push.v -13 $#0$\nret.v\n";
    // k(x) = x + 1, the sum returned at once; a string x raises in the add.
    const std::string k = "push.v -13 $#0$\npush.d 1\nconv.d.v\nadd.v.v\nret.v\n";
    // Each jumps past the first instruction of a fused sequence: to the
    // call, to the return after an argument push, to the return after a sum.
    const std::string jumps =
        "push.d 7\nconv.d.v\npush.d 2\nconv.d.v\nb call\n"
        "push.v -13 $#0$\npush.i 1\nsub.i.v\ncall:\ncall.i 100001 2\n"
        "b ret1\npush.v -13 $#0$\nret1:\ncall.i %SHOW% 1\npopz.v\n"
        "push.d 5\nconv.d.v\ncall.i 100005 1\ncall.i %SHOW% 1\npopz.v\n"
        "push.d 6\nconv.d.v\ncall.i 100006 1\ncall.i %SHOW% 1\npopz.v\n"
        "push.d 3\nconv.d.v\ncall.i 100008 1\ncall.i %SHOW% 1\npopz.v\n";
    // m(n): x = n + 10; x = f(x - 1, n); return x: the call's argument and
    // the returned value from a local (m owns its locals: the general return).
    const std::string x = "$#100000$";
    const std::string m = "push.v -13 $#0$\npush.i 10\nadd.i.v\npop.v.v local " + x + "\npush.v -13 $#0$\n"
                          "push.l.v local " + x + "\npush.i 1\nsub.i.v\ncall.i 100001 2\npop.v.v local " + x + "\n"
                          "push.l.v local " + x + "\nret.v\n";
    const std::string intoArgRet = "push.d 9\nconv.d.v\nb out\npush.v -13 $#0$\nout:\nret.v\n";
    const std::string intoSumRet =
        "push.d 4\nconv.d.v\nb out\npush.v -13 $#0$\nadd.v.v\nout:\nret.v\n";
    const std::string main =
        Try("@catch", "-1") + "push.v -13 $#0$\ncall.i 100002 1\ncall.i %SHOW% 1\npopz.v\n"
        "push.v -13 $#1$\npush.v -13 $#0$\ncall.i 100001 2\ncall.i %SHOW% 1\npopz.v\n"
        "push.v -13 $#1$\ncall.i 100007 1\ncall.i %SHOW% 1\npopz.v\n"
        "call.i %UNHOOK% 0\npopz.v\nb end\n"
        "catch:\ncall.i %SHOW% 1\npopz.v\ncall.i %FCATCH% 0\npopz.v\ncall.i %UNHOOK% 0\npopz.v\nend:\n";
    auto value = [](uint32_t kind, double d) {
        RValue v;
        v.v64 = 0;
        v.flags = 0;
        v.kind = kind;
        if (kind == VALUE_INT64)
            v.v64 = int64_t(d);
        else
            v.val = d;
        return v;
    };
    RValue text;
    MakeStringValue(&text, "ab");
    RValue undefined = Undefined();
    struct Case {
        RValue n;
        RValue v;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {Number(5), Number(2), "3\n12\n3\n"},
        {Number(600), Number(1), "598\n601\n2\n"},  // the stack block grows
        {value(VALUE_INT64, 5), Number(2), "3\n12\n3\n"},
        {Number(3), value(VALUE_INT64, 2), "1\n8\n3\n"},
        {Number(3), text, "1\nabababab\n{DoAdd :: Execution Error}\n"},
        {Number(3), value(VALUE_BOOL, 1), "1\n4\n2\n"},
        {Number(2), undefined, "0\n{DoAdd :1: undefined value}\n"},
        {text, Number(1), "{unable to convert string \"ab\" to float}\n"},
    };
    // The callee as the plain call takes it, with locals, and declaring a
    // third argument the calls do not give.
    for (const auto& [locals, declared] : {std::pair{0, 2}, std::pair{3, 2}, std::pair{0, 3}}) {
        for (const Case& c : cases) {
            std::string answers[2];
            for (bool fast : {false, true}) {
                g_VMFastOps = fast;
                std::vector<CCode*> e = LoadProgs({{"main", main, 0, 2},
                                                   {"f", f, locals, declared},
                                                   {"g", g, 0, 1},
                                                   {"h", h, 0, 1},
                                                   {"jumps", jumps, 0, 0},
                                                   {"intoArgRet", intoArgRet, 0, 1},
                                                   {"intoSumRet", intoSumRet, 0, 1},
                                                   {"k", k, 0, 1},
                                                   {"m", m, 8, 1}});
                RValue args[2];
                CopyValue(&args[0], &c.n);
                CopyValue(&args[1], &c.v);
                answers[fast] = RunLog(e[0], 2, args);
                ReleaseValue(&args[0]);
                ReleaseValue(&args[1]);
                if (&c == &cases[0]) {
                    EXPECT_EQ(RunLog(e[4]), "21\n9\n4\n39\n") << fast;
                }
                EXPECT_FALSE(g_VMPendingCatch.pending);
                EXPECT_EQ(LiveLocals(), 0);
            }
            g_VMFastOps = getenv("KILN_VM_FAST_OFF") == nullptr;
            SCOPED_TRACE(answers[0]);
            EXPECT_EQ(answers[1], answers[0]) << locals << " " << declared;
            EXPECT_EQ(answers[1], c.expected) << locals << " " << declared;
        }
    }
    ReleaseValue(&text);
    g_VariLocalSlotCount = savedSlots;
    Variable_FreeTables();
}

TEST_F(TryTest, UncaughtThrows)
{
    // A plain value becomes the runtime error with its text.
    CCode* number = LoadProgs({{"main", "push.d 5\nconv.d.v\ncall.i %THROW% 1\npopz.v\n"}})[0];
    const std::string message = Error([&] { RValue r = Run(number); ReleaseValue(&r); });
    EXPECT_NE(message.find("Unable to find a handler for exception 5\n"), std::string::npos) << message;
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
    EXPECT_FALSE(g_VMPendingCatch.pending);

    // The exception struct of a runtime error, thrown on with no try left,
    // leaves as the native exception carrying that struct.
    CCode* rethrow = LoadProgs({{"main", Try("@catch", "-1") + "push.i.i 1\npush.i.i 0\ndiv.i.i\npopz.i\n"
                                         "catch:\ncall.i %UNHOOK% 0\npopz.v\ncall.i %THROW% 1\npopz.v\n"}})[0];
    EXPECT_EQ(Error([&] { RValue r = Run(rethrow); ReleaseValue(&r); }), "DoDiv :: Divide by zero");
    EXPECT_EQ(LiveLocals(), 0);

    // A record with neither catch nor finally takes nothing.
    CCode* empty = LoadProgs({{"main", Try("-1", "-1") + "push.d 6\nconv.d.v\ncall.i %THROW% 1\npopz.v\n"}})[0];
    const std::string none = Error([&] { RValue r = Run(empty); ReleaseValue(&r); });
    EXPECT_NE(none.find("Unable to find a handler for exception 6\n"), std::string::npos) << none;
}

// The try hook reached as a method value through callv: its offsets are
// not the constants the verifier checked, so a catch could land where the
// code expects another item on top (here a string, which the thrown
// number's bits would forge). It is refused with a script error instead of
// making a record.
TEST_F(TryTest, TheTryHookThroughCallvMakesNoRecord)
{
    RValue structValue;
    MakeStructValue(&structValue);
    const std::string self = "push.v self $#" + std::to_string(AddValue(structValue)) + "$\n";
    ReleaseValue(&structValue);
    CCode* code = LoadProgs({{"main", "push.d -1\nconv.d.v\npush.d @forge\nconv.d.v\n" + self +
                                          "push.i %TRY%\nconv.i.v\ncall.v 2\npopz.v\n"
                                          "push.d 5\nconv.d.v\ncall.i %THROW% 1\npopz.v\n"
                                          "push.s \"x\"\nforge:\npopz.s\n"}})[0];
    EXPECT_EQ(Error([&] { RValue r = Run(code); ReleaseValue(&r); }),
              "@@try_hook@@ can only be called by the code of a try block");
    EXPECT_FALSE(g_VMPendingCatch.pending);
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
    EXPECT_EQ(LiveLocals(), 0);
}

TEST_F(TryTest, ACatchInAnOuterActivationStopsTheInnerOne)
{
    // main: try { nested ExecuteCode of inner (which throws) } catch (e) { show(e) }
    static CCode* inner = nullptr;
    static int32_t runInner = -1;
    if (!FindFunctionIndex("kiln_test_try_run_inner", &runInner))
        runInner = RegisterBuiltin(
            "kiln_test_try_run_inner",
            [](RValue& result, CInstance*, CInstance*, int, RValue*) {
                RValue r;
                SetUndefined(&r);
                ExecuteCode(inner, nullptr, nullptr, &r, nullptr, 0, nullptr);
                ReleaseValue(&r);
                Log().push_back("inner returned");
            },
            0);
    std::vector<CCode*> e = LoadProgs({
        {"main", Try("@catch", "-1") + "call.i " + std::to_string(runInner) + " 0\npopz.v\nb end\n"
                 "catch:\ncall.i %SHOW% 1\npopz.v\ncall.i %FCATCH% 0\npopz.v\ncall.i %UNHOOK% 0\npopz.v\nend:\n"},
        {"inner", "call.i 100002 0\npopz.v\npush.s \"inner goes on\"\nconv.s.v\ncall.i %SHOW% 1\npopz.v\n"},
        {"f", "push.s \"deep\"\nconv.s.v\ncall.i %THROW% 1\npopz.v\n"},
    });
    inner = e[1];
    EXPECT_EQ(RunLog(e[0]), "inner returned\ndeep\n");
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
    EXPECT_EQ(LiveLocals(), 0);
}

TEST_F(TryTest, UnhandledExceptionHandlerSetting)
{
    RValue first = MethodValue([](VXObjectBase*, RValue* result, int, RValue*) {
        SetReal(result, 4.0);
        return JS_DONE;
    });
    RValue previous = Undefined();
    F_ExceptionUnhandledHandler(previous, nullptr, nullptr, 1, &first);
    EXPECT_EQ(ValueKind(previous), VALUE_UNDEFINED);
    RValue none = Undefined();
    F_ExceptionUnhandledHandler(previous, nullptr, nullptr, 1, &none);
    ASSERT_EQ(ValueKind(previous), VALUE_OBJECT);
    EXPECT_EQ(previous.pObj, first.pObj);
    // Back in place for the exit-status check below.
    RValue again = Undefined();
    F_ExceptionUnhandledHandler(again, nullptr, nullptr, 1, &previous);
    EXPECT_EQ(ValueKind(again), VALUE_UNDEFINED);
    ReleaseValue(&previous);
    ReleaseValue(&first);

    struct Case {
        const char* name;
        RValue handler;
        const char* error;
    } cases[] = {
        {"string", Kind(VALUE_STRING, 0), "argument needs to be callable"},
        {"null", Kind(VALUE_NULL, 0), "argument needs to be callable"},
        {"negative index", Number(-1), "attempting to call invalid function with script index -1"},
        {"no such built-in", Number(99999), "attempting to call invalid function with script index 99999"},
        {"no such script", Number(100050), "attempting to call invalid function with script index 100050"},
        {"vec3", Kind(VALUE_VEC3, 0), "unhandled type for JS_IsCallable 4"},
    };
    for (Case& c : cases) {
        const std::string error = Error([&] {
            RValue r = Undefined();
            F_ExceptionUnhandledHandler(r, nullptr, nullptr, 1, &c.handler);
        });
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }

    // An exception no try takes reaches the native caller, whose report
    // runs the handler: its result is the exit status.
    CCode* code = LoadProgs({{"main", "push.d 8\nconv.d.v\ncall.i %THROW% 1\npopz.v\n"}})[0];
    int status = -1;
    try {
        RValue r = Run(code);
        ReleaseValue(&r);
    } catch (const VXKSLException& exception) {
        try {
            ReportUnhandledException(exception.value);
        } catch (const ProcessExit& exit) {
            status = exit.status;
        }
    }
    EXPECT_EQ(status, 4);
}

TEST_F(TryTest, ReferenceErrorObjects)
{
    RValue text = Number(0);
    MakeStringValue(&text, "x not set");
    RValue error;
    SetUndefined(&error);
    JS_CreateError("ReferenceError", nullptr, &error, 1, &text);
    ReleaseValue(&text);
    ASSERT_EQ(ValueKind(error), VALUE_OBJECT);
    VXObjectBase* object = error.pObj;
    EXPECT_STREQ(object->m_class, "Error");
    EXPECT_EQ(object->m_prototype, nullptr);
    EXPECT_NE(object->m_flags & OBJFLAG_EXTENSIBLE, 0u);
    EXPECT_EQ(MemberText(object, "name"), "ReferenceError");
    EXPECT_EQ(MemberText(object, "message"), "x not set");
    EXPECT_FALSE(MemberText(object, "callstack").empty());
    RValue* link = object->FindSlot(0);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(ValueKind(*link), VALUE_OBJECT);
    EXPECT_EQ(link->flags, JS_ATTR_CONFIGURABLE | JS_ATTR_WRITABLE);
    EXPECT_EQ(link->pObj->m_prototype, g_pObjectPrototype);
    const RValue* constructor = Object_FindMemberValue(link->pObj, "constructor");
    ASSERT_NE(constructor, nullptr);
    EXPECT_EQ(constructor->pObj, object);

    RValue none;
    SetUndefined(&none);
    JS_CreateError("ReferenceError", nullptr, &error, 0, &none);
    EXPECT_EQ(MemberText(error.pObj, "message"), "");

    // The object runtime's reference-error hook throws one that a script
    // try catches.
    static int32_t refer = -1;
    if (!FindFunctionIndex("kiln_test_try_refer", &refer))
        refer = RegisterBuiltin(
            "kiln_test_try_refer",
            [](RValue&, CInstance*, CInstance*, int, RValue*) { g_JSObjectHooks.throwReferenceError("y not set"); },
            0);
    CCode* code = LoadProgs({{"main", Try("@catch", "-1") + "call.i " + std::to_string(refer) + " 0\npopz.v\n"
                                      "catch:\ncall.i %SHOW% 1\npopz.v\ncall.i %FCATCH% 0\npopz.v\n"
                                      "call.i %UNHOOK% 0\npopz.v\n"}})[0];
    EXPECT_EQ(RunLog(code), "{y not set}\n");
}


// An extension and a native method value that raise inside a try: the catch
// resumes past their call instructions, and their argument strings must not
// stay referenced by the unwound stack (the leak checker sees any left).
TEST_F(TryTest, ExtensionAndNativeMethodCallsThatRaiseReleaseTheirArguments)
{
    // Each call takes a reference of its argument string and raises; once the
    // catch has run, the count is back where it was before that reference.
    static RefString* kept = nullptr;
    static int32_t countAtCall = 0;
    static VXObjectBase* self = nullptr;
    struct Keep {
        static void Take(const RValue* args)
        {
            kept = args[0].pRefString;
            countAtCall = RefString_Count(kept);
            RefString_AddRef(kept);
        }
        static void NativeFail(RValue&, CInstance*, CInstance*, int, RValue* args)
        {
            Take(args);
            RaiseRuntimeError("native failed");
        }
    };
    g_VMCallHooks.callExtension = [](VXObjectBase*, VXObjectBase*, int32_t, int, RValue* args, RValue*) {
        Keep::Take(args);
        RaiseRuntimeError("extension failed");
    };
    self = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    g_VMCallHooks.objectFromIndex = [](int32_t) { return self; };
    int32_t native = -1;
    if (!FindFunctionIndex("kiln_test_try_native_fail", &native))
        native = RegisterBuiltin("kiln_test_try_native_fail", Keep::NativeFail, 1);

    struct Case {
        const char* name;
        std::string call;
        const char* log;
    };
    const Case cases[] = {
        {"extension", "push.s \"arg\"\nconv.s.v\ncall.i 500003 1\npopz.v\n", "{extension failed}\n"},
        // Argument, self value (an index the hook resolves), function index.
        {"native method",
         "push.s \"arg\"\nconv.s.v\npush.i 0\nconv.i.v\npush.i " + std::to_string(native) +
             "\nconv.i.v\ncall.v 1\npopz.v\n",
         "{native failed}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kept = nullptr;
        CCode* code = LoadProgs({{"main", Try("@catch", "-1") + c.call +
                                              "call.i %UNHOOK% 0\npopz.v\nb end\n"
                                              "catch:\ncall.i %SHOW% 1\npopz.v\ncall.i %FCATCH% 0\npopz.v\n"
                                              "call.i %UNHOOK% 0\npopz.v\nend:\n"}})[0];
        EXPECT_EQ(RunLog(code), c.log);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(RefString_Count(kept), countAtCall);
        RefString_Release(kept);
        EXPECT_FALSE(g_VMPendingCatch.pending);
        EXPECT_EQ(LiveLocals(), 0);
        EXPECT_EQ(g_pCurrentVMContext, nullptr);
    }
    GC_FreeObject(self, false);
    self = nullptr;
}
// Frames an error or a throw leaves still hold values on their operand
// stacks: a counted string and an array as values, and a string item (a
// push.s string the interpreter shares). Every frame pushes all three before
// it calls on or fails; the items below the catch's stack survive the catch
// and are popped after it. Each reference goes back exactly once, in both
// run loops, whether the catch is in the same frame, frames up, in an outer
// activation, or nowhere.
TEST_F(TryTest, OperandItemsOfUnwoundFramesAreReleasedOnce)
{
    RValue text;
    MakeStringValue(&text, "held");
    RefString* const header = text.pRefString;
    ASSERT_EQ(AddValue(text), 0);
    ReleaseValue(&text);
    RefDynamicArrayOfRValue* const array = CreateArray();
    Array_SetLength(array, 1);
    RValue arrayValue;
    arrayValue.pArray = array;
    arrayValue.flags = 0;
    arrayValue.kind = VALUE_ARRAY;
    ASSERT_EQ(AddValue(arrayValue), 1);
    ReleaseValue(&arrayValue);

    static CCode* inner = nullptr;
    static int32_t runInner = -1;
    if (!FindFunctionIndex("kiln_test_try_run_holding", &runInner))
        runInner = RegisterBuiltin(
            "kiln_test_try_run_holding",
            [](RValue&, CInstance*, CInstance*, int, RValue*) {
                RValue r;
                SetUndefined(&r);
                ExecuteCode(inner, nullptr, nullptr, &r, nullptr, 0, nullptr);
                ReleaseValue(&r);
            },
            0);

    const std::string hold = "push.v self $#0$\npush.v self $#1$\npush.s \"item\"\n";
    const std::string drop = "popz.s\npopz.v\npopz.v\n";
    // The failing instruction takes a string and an array off the stack:
    // its handler gives them back, and the unwinding must not again.
    const std::string fail = "push.v self $#0$\npush.v self $#1$\nsub.v.v\npopz.v\n";
    const std::string toss = "push.d 3\nconv.d.v\ncall.i %THROW% 1\npopz.v\n";
    const std::string catchEnd = "call.i %UNHOOK% 0\npopz.v\nb end\n"
                                 "catch:\ncall.i %SHOW% 1\npopz.v\ncall.i %FCATCH% 0\npopz.v\n"
                                 "call.i %UNHOOK% 0\npopz.v\nend:\n";
    // The items below the try are still there, unchanged, after the catch.
    const std::string show = "conv.s.v\ncall.i %SHOW% 3\npopz.v\n";
    const auto guarded = [&](const std::string& body) {
        return hold + Try("@catch", "-1") + hold + body + drop + catchEnd + show;
    };
    const std::string callF = "call.i 100001 0\npopz.v\n";
    const std::string callG = "call.i 100002 0\npopz.v\n";
    // A with-block over three instances keeps a list in its record on the
    // stack, which only the record's end gives back.
    VXObjectBase* instances[3];
    for (VXObjectBase*& instance : instances)
        instance = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    static VXObjectBase** three = nullptr;
    three = instances;
    g_VMCallHooks.withInstances = [](int32_t, VXObjectBase** out, int32_t capacity) -> int32_t {
        for (int32_t i = 0; i < 3 && i < capacity; ++i)
            out[i] = three[i];
        return 3;
    };
    const std::string with = "push.i 5\npushenv end\ntop:\n" + hold + toss + drop + "end:\npopenv top\n";
    struct Case {
        const char* name;
        std::vector<EntryDef> entries;
        const char* log;          // "" : the error leaves the run (or ends it, in probe mode)
        bool sameBlocks = false;  // a second run keeps nothing (no error object is made)
        bool probe = false;       // errors end the run instead of raising
    };
    const Case cases[] = {
        {"throw two frames down",
         {{"main", guarded(callF)}, {"f", hold + callG + drop}, {"g", hold + toss + drop}},
         "3\nitem,[ 0 ],held\n",
         true},
        {"error two frames down",
         {{"main", guarded(callF)}, {"f", hold + callG + drop}, {"g", hold + fail + drop}},
         "{DoSub :1: illegal array use}\nitem,[ 0 ],held\n"},
        {"throw in the same frame", {{"main", guarded(toss)}}, "3\nitem,[ 0 ],held\n", true},
        {"throw in a with-block", {{"main", guarded(callF)}, {"f", hold + callG + drop}, {"g", hold + with + drop}},
         "3\nitem,[ 0 ],held\n", true},
        {"error in the same frame", {{"main", guarded(fail)}}, "{DoSub :1: illegal array use}\nitem,[ 0 ],held\n"},
        {"throw nobody catches",
         {{"main", hold + callF + drop}, {"f", hold + callG + drop}, {"g", hold + toss + drop}},
         ""},
        {"error nobody catches",
         {{"main", hold + callF + drop}, {"f", hold + callG + drop}, {"g", hold + fail + drop}},
         ""},
        {"error ending the run in probe mode",
         {{"main", hold + callF + drop}, {"f", hold + callG + drop}, {"g", hold + fail + drop}},
         "",
         true,
         true},
        {"throw caught by an outer activation",
         {{"main", guarded("call.i " + std::to_string(runInner) + " 0\npopz.v\n")},
          {"inner", hold + callG + drop},
          {"g", hold + toss + drop}},
         "3\nitem,[ 0 ],held\n", true},
    };
    for (bool fast : {false, true}) {
        g_VMFastOps = fast;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fast ? ", stream" : ", handlers"));
            std::vector<CCode*> e = LoadProgs(c.entries);
            inner = e.size() > 1 ? e[1] : nullptr;
            int64_t freeBytes = 0;
            for (int round = 0; round < 2; ++round) {
                if (round == 1)
                    freeBytes = Bucket_BytesFree();
                g_ErrorProbeMode = c.probe;
                const std::string error = Error([&] { EXPECT_EQ(RunLog(e[0]), c.log); });
                g_ErrorProbeMode = false;
                EXPECT_EQ(error == "<no error>", *c.log != '\0' || c.probe) << error;
                EXPECT_EQ(RefString_Count(header), 1);
                EXPECT_EQ(array->m_refCount, 1);
                EXPECT_EQ(LiveLocals(), 0);
                EXPECT_FALSE(g_VMPendingCatch.pending);
                EXPECT_EQ(g_pCurrentVMContext, nullptr);
            }
            // The second round took back every small block it took.
            if (c.sameBlocks) {
                EXPECT_EQ(Bucket_BytesFree(), freeBytes);
            }
            // Only the share table holds the pushed string item now.
            RefString* item = nullptr;
            for (int32_t i = 0; item == nullptr && g_VMHooks.stringText(i) != nullptr; ++i)
                if (strcmp(g_VMHooks.stringText(i), "item") == 0)
                    item = VM_SharedString(i);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(RefString_Count(item), 2);
            RefString_Release(item);
        }
    }
    g_VMFastOps = getenv("KILN_VM_FAST_OFF") == nullptr;
    for (VXObjectBase* instance : instances)
        GC_FreeObject(instance, false);
}

TEST_F(TryTest, CallvThatCannotBeMadeReleasesItsOperands)
{
    // The argument is a string the fixture holds once; a callv that fails
    // before anything is called must give its own reference back before the
    // catch resets the stack past it.
    RValue text;
    MakeStringValue(&text, "operand");
    RefString* s = text.pRefString;
    const std::string arg = "push.v self $#" + std::to_string(AddValue(text)) + "$\n";
    ReleaseValue(&text);
    RValue unset;
    unset.kind = VALUE_UNSET;
    unset.flags = 0;
    unset.v64 = 0;
    const std::string unsetFunction = "push.v self $#" + std::to_string(AddValue(unset)) + "$\n";
    RValue structValue;
    MakeStructValue(&structValue);
    const std::string structFunction = "push.v self $#" + std::to_string(AddValue(structValue)) + "$\n";
    ReleaseValue(&structValue);
    int32_t native = -1;
    if (!FindFunctionIndex("kiln_test_try_native_ok", &native))
        native = RegisterBuiltin("kiln_test_try_native_ok", [](RValue&, CInstance*, CInstance*, int, RValue*) {}, 1);
    const std::string self = "push.i 5\nconv.i.v\n";

    const struct {
        const char* name;
        std::string function;
    } cases[] = {
        {"invalid function index", "push.i 99999\nconv.i.v\n"},
        {"not a method", structFunction},
        {"unset function", unsetFunction},
        {"no object for the self index", "push.i " + std::to_string(native) + "\nconv.i.v\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CCode* code = LoadProgs({{"main", Try("@catch", "-1") + arg + self + c.function +
                                              "call.v 1\npopz.v\ncall.i %UNHOOK% 0\npopz.v\nb end\n"
                                              "catch:\ncall.i %SHOW% 1\npopz.v\ncall.i %FCATCH% 0\npopz.v\n"
                                              "call.i %UNHOOK% 0\npopz.v\nend:\n"}})[0];
        const std::string log = RunLog(code);
        EXPECT_EQ(log.rfind("{", 0), 0u) << log;
        EXPECT_EQ(RefString_Count(s), 1);
        EXPECT_FALSE(g_VMPendingCatch.pending);
        EXPECT_EQ(g_pCurrentVMContext, nullptr);
    }
}
} // namespace
} // namespace vm_test
