// Calls, returns, with-blocks and the break sub-operations, end to end:
// programs written in kasm run through ExecuteCode, call the real built-in
// registry and scripts of a small script table, and print through a
// debug-message built-in registered here.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "script/Code_Array.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"
#include "support/CaptureStdout.h"
#include "vm/VMTestSupport.h"

namespace vm_test {
namespace {

// Fixture that runs kasm programs through ExecuteCode with the real break sub-operations and with
// script lookup through the entries the test loaded. The built-ins registered here write into the
// static Log(), and RunLog turns that log into text with one line per entry.
class CallTest : public VMTest {
protected:
    // The base SetUp runs first because the lines after it overwrite hooks it installed. Clearing
    // Log and Names gives each test an empty log and an empty name table. Registered() runs before
    // any Prog call so that the placeholder indices exist.
    void SetUp() override
    {
        VMTest::SetUp();
        // The real break sub-operations, not the fixture's capture.
        g_VMHooks.breakOperation = nullptr;
        // The call hooks are reset to their defaults before scriptAt and scriptCode are set. Hooks
        // that another test set, such as withInstances or callExtension, therefore do not carry
        // over.
        g_VMCallHooks = VMCallHooks{};
        // The index is looked up in the running fixture's loaded entries. A negative index or one
        // past the end gives nullptr.
        g_VMCallHooks.scriptAt = [](int32_t index) -> void* {
            std::vector<CCode*> entries = Current()->Entries();
            return index >= 0 && size_t(index) < entries.size() ? entries[size_t(index)] : nullptr;
        };
        // Script handles are the CCode pointers themselves, so the handle is only cast back.
        g_VMCallHooks.scriptCode = [](void* script) { return static_cast<CCode*>(script); };
        Log().clear();
        Names().clear();
        // A null self or other is logged by WhoAmI as "null", not "?".
        Names()[nullptr] = "null";
        // Called only to register the built-ins; the returned indices are read later through
        // Registered() and Prog.
        Registered();
    }
    // TearDown clears the globals that tests set directly (the current and saved array and the
    // bad-reference flag). The base TearDown runs last.
    void TearDown() override
    {
        g_VMCallHooks = VMCallHooks{};
        g_VMCurrentArray = nullptr;
        g_VMSavedArray = nullptr;
        g_VMBadRefsIgnore = false;
        Names().clear();
        VMTest::TearDown();
    }

    // Casts the base fixture's current test to CallTest so that the static hooks can reach its
    // entries.
    static CallTest* Current() { return static_cast<CallTest*>(VMTest::Current()); }
    // These are function-local statics because the built-ins and hooks are capture-less functions
    // with no other way to reach shared state.
    static std::vector<std::string>& Log()
    {
        static std::vector<std::string> log;
        return log;
    }
    // Maps object pointers to display names for WhoAmI. NameOf returns "?" for any pointer that is
    // not in the map.
    static std::map<const void*, std::string>& Names()
    {
        static std::map<const void*, std::string> names;
        return names;
    }
    static std::string NameOf(const void* object)
    {
        auto found = Names().find(object);
        return found != Names().end() ? found->second : "?";
    }

    // "show": the debug message of its arguments, comma-separated.
    static void Show(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
    {
        // The arguments are read in args order. For example, args "x" and 9 give "x,9", and argc 0
        // logs an empty line.
        std::string line;
        for (int i = 0; i < argc; ++i)
            line += (i > 0 ? "," : "") + TextOf(args[i]);
        Log().push_back(line);
    }
    // "whoami": logs the self and other it was called with.
    static void WhoAmI(RValue& result, CInstance* self, CInstance* other, int, RValue*)
    {
        // Logged as "self/other", for example "S/A" inside a with-block over S whose run started
        // with self A.
        Log().push_back(NameOf(self) + "/" + NameOf(other));
    }
    // "argc": the running script's argument count.
    static void ArgCount(RValue& result, CInstance*, CInstance*, int, RValue*)
    {
        // Reads the global argument count rather than argc, so inside a script it reports the
        // count of the running script's call.
        result = Number(double(g_VMArgumentCount));
    }
    // "sum": the sum of its arguments, after "first - rest" checks order.
    static void Sum(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
    {
        // Args 10 and 1 give 10 - 1 = 9, and no arguments give 0. The args order is thereby
        // visible in the result.
        double d = argc > 0 ? args[0].val : 0;
        for (int i = 1; i < argc; ++i)
            d -= args[i].val;
        result = Number(d);
    }

    // Registry indices of the four test built-ins; these are what Prog substitutes for the
    // placeholders.
    struct Builtins {
        int32_t show, whoami, argc, sum;
    };
    // Registered once: registry positions never change (again after a test
    // of the registry emptied it).
    static const Builtins& Registered()
    {
        // b.sum starts at -1. If no entry exists at b.sum, or the entry there is not Sum (because
        // the registry was emptied), all four built-ins are registered again and their new indices
        // replace the old ones.
        static Builtins b = {-1, -1, -1, -1};
        const BuiltinEntry* last = Builtin_At(b.sum);
        if (last == nullptr || last->function != Sum) {
            b = {RegisterBuiltin("kiln_test_show", Show, -1), RegisterBuiltin("kiln_test_whoami", WhoAmI, 0),
                 RegisterBuiltin("kiln_test_argc", ArgCount, 0), RegisterBuiltin("kiln_test_sum", Sum, -1)};
        }
        return b;
    }
    // Replaces SHOW, WHOAMI, ARGC and SUM in a program text by the indices.
    static std::string Prog(std::string text)
    {
        // Each placeholder is replaced until text.find no longer finds it. Every search restarts
        // at the front, but the inserted digits can never match a name.
        const Builtins& b = Registered();
        const std::pair<const char*, int32_t> names[] = {
            {"SHOW", b.show}, {"WHOAMI", b.whoami}, {"ARGC", b.argc}, {"SUM", b.sum}};
        for (const auto& [name, index] : names) {
            for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
                text.replace(at, strlen(name), std::to_string(index));
        }
        return text;
    }
    // The defs are taken by value, so only this copy gets the substituted indices before Load.
    std::vector<CCode*> LoadProgs(std::vector<EntryDef> defs)
    {
        for (EntryDef& d : defs)
            d.text = Prog(d.text);
        return Load(defs);
    }
    // The log is cleared first, so the text covers only this run. The run's result starts
    // undefined, gets no arguments, and is released unread: only what the built-ins logged counts.
    std::string RunLog(CCode* code, VXObjectBase* self = nullptr, VXObjectBase* other = nullptr)
    {
        Log().clear();
        RValue result;
        SetUndefined(&result);
        ExecuteCode(code, self, other, &result, nullptr, 0, nullptr);
        ReleaseValue(&result);
        std::string text;
        for (const std::string& line : Log())
            text += line + "\n";
        return text;
    }
};

// ---- calls --------------------------------------------------------------------------------------

TEST_F(CallTest, BuiltinCallsTakeArgumentsInOrderAndLeaveTheResultInTheirPlace)
{
    // The last value pushed becomes the first argument, so SUM gets args 10 and 1 and gives 9. The
    // 9 stays on the stack where the arguments were, and SHOW 2 then receives "x" and 9. SUM with
    // no arguments gives 0.
    std::vector<CCode*> e = LoadProgs({{"main",
                                        "push.d 1\nconv.d.v\npush.d 10\nconv.d.v\n"
                                        "call.i SUM 2\n"        // 10 - 1
                                        "push.s \"x\"\nconv.s.v\ncall.i SHOW 2\npopz.v\n"
                                        "call.i SUM 0\ncall.i SHOW 1\npopz.v\n"}});
    EXPECT_EQ(RunLog(e[0]), "x,9\n0\n");
}

// The callee pushes argument2, argument1 and argument0, then its count, so SHOW prints the count
// first. The count is padded up to the three declared arguments (3 for none or one argument) but
// stays 5 when five are given. Extra arguments are kept but not printed.
TEST_F(CallTest, ScriptCallsPadMissingArgumentsAndKeepExtraOnes)
{
    // Entry 1 declares three arguments and prints them with its count.
    const char* callee =
        "push.v self $#100002$\npush.v self $#100001$\npush.v self $#100000$\n"
        "call.i ARGC 0\ncall.i SHOW 4\npopz.v\n";
    // One call shape: the number of arguments main passes and the line the callee must log for it.
    struct Case {
        const char* name;
        int args;
        const char* log;
    } cases[] = {
        {"none", 0, "3,undefined,undefined,undefined\n"},
        {"fewer", 1, "3,1,undefined,undefined\n"},
        {"exact", 3, "3,1,2,3\n"},
        {"more", 5, "5,1,2,3\n"},
    };
    // Each case loads its own entries, so the callee's prepared tables start fresh for every
    // argument count.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Twice: the first call prepares the callee's tables, the second
        // takes the translated stream's own call.
        std::string main;
        for (int call = 0; call < 2; ++call) {
            // Arguments are pushed from the highest down, so 1 ends on top and becomes argument0.
            for (int i = c.args; i >= 1; --i)
                main += "push.d " + std::to_string(i) + "\nconv.d.v\n";
            // Script id 100001 names entry 1 of the loaded table, the callee.
            main += "call.i 100001 " + std::to_string(c.args) + "\npopz.v\n";
        }
        // The fourth field, 3, is the callee's declared argument count.
        std::vector<CCode*> e = LoadProgs({{"main", main}, {"callee", callee, 0, 3}});
        // The two calls must log the same line.
        EXPECT_EQ(RunLog(e[0]), std::string(c.log) + c.log);
    }
}

// bf jumps to rec when n <= 1 is false. Otherwise the script returns 1. rec pushes n, then n - 1,
// recurses, and multiplies, so 10 unwinds through ten frames to 3628800.
TEST_F(CallTest, RecursionReturnsThroughEveryFrame)
{
    // fact(n) = n <= 1 ? 1 : n * fact(n - 1)
    std::vector<CCode*> e = LoadProgs({
        {"main", "push.d 10\nconv.d.v\ncall.i 100001 1\ncall.i SHOW 1\npopz.v\n"},
        {"fact",
         "push.v self $#100000$\npush.d 1\nconv.d.v\nset.v.v le\nbf rec\n"
         "push.d 1\nconv.d.v\nret.v\n"
         "rec:\npush.v self $#100000$\n"
         "push.v self $#100000$\npush.d 1\nconv.d.v\nsub.v.v\ncall.i 100001 1\n"
         "mul.v.v\nret.v\n",
         0, 1},
    });
    EXPECT_EQ(RunLog(e[0]), "3628800\n");
    // The debugger's loop takes the generic call handler of the opcode table.
    VMDebuggerInterface debugger;
    // With a debugger set, the run goes through the debugger's loop. It is cleared before the
    // check, so a failure does not leave it set for later tests.
    DebuggerActive = &debugger;
    // The same entries run a second time, now under the debugger, and must print the same result.
    const std::string debugLog = RunLog(e[0]);
    DebuggerActive = nullptr;
    EXPECT_EQ(debugLog, "3628800\n");
}

// The callee's name is what the trace must print for the script call.
TEST_F(CallTest, TraceNamesEachScriptCall)
{
    std::vector<CCode*> e = LoadProgs({{"main", "call.i 100001 0\npopz.v\n"}, {"ksl_Script_callee", "exit.i\n"}});
    // Tracing is on only for this run, and stdout is captured. Finish collects the text before
    // tracing is switched off.
    TraceEnabled = 1;
    CaptureStdout capture;
    RunLog(e[0]);
    const std::string text = capture.Finish();
    TraceEnabled = 0;
    EXPECT_NE(text.find("script call = ksl_Script_callee\n"), std::string::npos) << text;
}

// The expected value the caller sees for each ending: ret.v returns its value, and ret.e and
// exit.i give undefined even with 7 pushed. Running off the end gives 0. In "nested", inner
// returns 42 and the callee adds 1, giving 43.
TEST_F(CallTest, ReturnsExitAndRunningOffTheEnd)
{
    struct Case {
        const char* name;
        const char* callee;
        const char* log;
    } cases[] = {
        {"ret.v", "push.s \"r\"\nconv.s.v\nret.v\n", "r\n"},
        {"ret of undefined", "ret.e\n", "undefined\n"},
        {"exit", "push.d 7\nconv.d.v\nexit.i\n", "undefined\n"},
        {"off the end", "push.d 7\npopz.d\n", "0\n"},
        {"nested", "call.i 100002 0\npush.d 1\nconv.d.v\nadd.v.v\nret.v\n", "43\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Entry 2 is "inner", which the "nested" callee calls as 100002.
        std::vector<CCode*> e = LoadProgs({
            {"main", "push.d 5\nconv.d.v\ncall.i 100001 0\ncall.i SHOW 1\npopz.v\n"
                     "push.d 5\nconv.d.v\nset.v.v eq\nbt end\nend:\n"},
            {"callee", c.callee},
            {"inner", "push.d 42\nconv.d.v\nret.v\n"},
        });
        // The 5 below the call is still in place afterwards (the stack is
        // balanced): the comparison reads it.
        EXPECT_EQ(RunLog(e[0]), c.log);
        // The call's value dropped at once: the 5 is on top again.
        std::vector<CCode*> dropped = LoadProgs({
            {"main", "push.d 5\nconv.d.v\ncall.i 100001 0\npopz.v\ncall.i SHOW 1\npopz.v\n"},
            {"callee", c.callee},
            {"inner", "push.d 42\nconv.d.v\nret.v\n"},
        });
        // Popping the call's result at once must leave the caller's 5 as the only value that SHOW
        // prints.
        EXPECT_EQ(RunLog(dropped[0]), "5\n");
    }
}

// exit.i in the top-level entry stops the run, so "b" is never shown.
TEST_F(CallTest, ExitAtTopLevelEndsTheRun)
{
    std::vector<CCode*> e = LoadProgs({{"main", "push.s \"a\"\nconv.s.v\ncall.i SHOW 1\npopz.v\nexit.i\n"
                                                "push.s \"b\"\nconv.s.v\ncall.i SHOW 1\npopz.v\n"}});
    EXPECT_EQ(RunLog(e[0]), "a\n");
}

// Script id 499999 takes the script index from the top of the stack, where 1 lies above "arg". The
// callee returns its argument0, "arg".
TEST_F(CallTest, ScriptIndexFromTheStackAndMissingScripts)
{
    std::vector<CCode*> e = LoadProgs({
        {"main", "push.s \"arg\"\nconv.s.v\npush.d 1\nconv.d.v\ncall.i 499999 2\ncall.i SHOW 1\npopz.v\n"},
        {"callee", "push.v self $#100000$\nret.v\n", 0, 1},
    });
    EXPECT_EQ(RunLog(e[0]), "arg\n");

    // Id 100007 lies past the loaded table, and 9 taken from the stack names no script. Both
    // report the same error.
    struct Case {
        const char* text;
        const char* error;
    } errors[] = {
        {"call.i 100007 0", "call to non-existent script\n"},
        {"push.d 9\nconv.d.v\ncall.i 499999 1", "call to non-existent script\n"},
    };
    for (const Case& c : errors) {
        SCOPED_TRACE(c.text);
        CCode* code = Load(c.text);
        EXPECT_EQ(Error([&] { Run(code); }), c.error);
        // After an error the current VM context must be cleared.
        EXPECT_EQ(g_pCurrentVMContext, nullptr);
    }
}

// The profiler on, with hooks that log each node opened ("begin category
// id") and closed ("end") into NodeLog(); StopRecordingNodes puts it back.
std::vector<std::string>& NodeLog()
{
    static std::vector<std::string> log;
    return log;
}

// The profiler hooks are capture-less lambdas, so they log through the static NodeLog(). The log
// is cleared so that it holds only this recording.
void RecordNodes()
{
    NodeLog().clear();
    ProfilerEnabled = 1;
    g_VMProfiler.begin = [](int32_t category, int32_t id) {
        NodeLog().push_back("begin " + std::to_string(category) + " " + std::to_string(id));
    };
    g_VMProfiler.end = [] { NodeLog().push_back("end"); };
}

// The profiler is switched off and its hooks reset, so later runs record nothing.
void StopRecordingNodes()
{
    ProfilerEnabled = 0;
    g_VMProfiler = VMProfilerHooks{};
}

// Ids from 500000 reach the extension hook with 500000 subtracted, so 500007 becomes id 7 and
// 500000 becomes id 0. Only id 7 sets a result (21 * 2 = 42); id 8 leaves undefined. Extension
// calls open no profiler node. The script opens category 1 with its entry number, and SHOW opens
// category 0 with its registry index.
TEST_F(CallTest, ExtensionCallsAndProfilerNodes)
{
    RecordNodes();
    // The hook logs every extension call with its id and argument count, so the node log shows
    // where extension calls fall between the profiler nodes.
    g_VMCallHooks.callExtension = [](VXObjectBase*, VXObjectBase*, int32_t id, int argc, RValue* args,
                                     RValue* result) {
        NodeLog().push_back("ext " + std::to_string(id) + " argc " + std::to_string(argc));
        if (id == 7)
            *result = Number(args[0].val * 2);
    };
    std::vector<CCode*> e = LoadProgs({
        {"main", "push.d 21\nconv.d.v\ncall.i 500007 1\ncall.i 100001 1\n"
                 "call.i 500008 0\ncall.i SHOW 2\npopz.v\ncall.i 500000 0\npopz.v\n"},
        {"callee", "push.v self $#100000$\nret.v\n", 0, 1},
    });
    const std::string log = RunLog(e[0]);
    StopRecordingNodes();
    // The extension without a result gives undefined.
    EXPECT_EQ(log, "undefined,42\n");
    // SHOW's registry index appears as the id of the category 0 node.
    const std::string show = std::to_string(Registered().show);
    // 500000 itself is extension function 0, not a script.
    EXPECT_EQ(NodeLog(), (std::vector<std::string>{"ext 7 argc 1", "begin 1 1", "end", "ext 8 argc 0",
                                                "begin 0 " + show, "end", "ext 0 argc 0"}));
}

// Script calls that take the plain entry and return (no locals, every
// argument given) open and close their nodes as the general ones do, nested
// and repeated, with the built-in's node inside.
TEST_F(CallTest, PlainScriptCallsOpenAndCloseProfilerNodes)
{
    // main calls outer(5) and drops the result, then calls outer(6) and shows it. outer passes its
    // argument to inner, which shows it and returns it. That gives "5", "6" and then "6" again.
    RecordNodes();
    std::vector<CCode*> e = LoadProgs({
        {"main", "push.d 5\nconv.d.v\ncall.i 100001 1\npopz.v\n"
                 "push.d 6\nconv.d.v\ncall.i 100001 1\ncall.i SHOW 1\npopz.v\n"},
        {"outer", "push.v self $#100000$\ncall.i 100002 1\nret.v\n", 0, 1},
        {"inner", "push.v self $#100000$\ncall.i SHOW 1\npopz.v\npush.v self $#100000$\nret.v\n", 0, 1},
    });
    const std::string log = RunLog(e[0]);
    StopRecordingNodes();
    EXPECT_EQ(log, "5\n6\n6\n");
    // Each outer call opens its own node, inner's node (entry 2), and SHOW's node inside, then
    // closes all three. The final SHOW in main adds one more pair of lines.
    const std::string show = "begin 0 " + std::to_string(Registered().show);
    const std::vector<std::string> call = {"begin 1 1", "begin 1 2", show, "end", "end", "end"};
    std::vector<std::string> want = call;
    want.insert(want.end(), call.begin(), call.end());
    want.insert(want.end(), {show, "end"});
    EXPECT_EQ(NodeLog(), want);
}

// ---- break sub-operations -----------------------------------------------------------------------

TEST_F(CallTest, BreakSubOperations)
{
    // chkindex accepts 0 through 31999 and leaves the index in place. Unknown break codes are
    // reported in 8 hex digits. break -10 keeps its operand below a new flag, which SHOW prints
    // first: 0 for the number 0 and 1 for the undefined constant.
    struct Case {
        const char* text;
        const char* result;  // the log, or the error
    } cases[] = {
        {"push.i 31999\nchkindex\nconv.i.v\ncall.i SHOW 1\npopz.v", "31999\n"},
        {"push.i 0\nchkindex\nconv.i.v\ncall.i SHOW 1\npopz.v", "0\n"},
        {"push.i 32000\nchkindex", "Array index must be < 32000"},
        {"push.i -1\nchkindex", "Array index must be positive"},
        {"break 0x1234", "Unhandled break instruction 00001234"},
        {"push.e 0\nconv.i.v\nbreak -10\nconv.b.v\ncall.i SHOW 2\npopz.v", "0,0\n"},
        {"push.v self $#0$\nbreak -10\nconv.b.v\ncall.i SHOW 2\npopz.v", "1,undefined\n"},
    };
    // Constant $#0$ is undefined; it is read by the last case.
    AddValue(Undefined());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CCode* code = Load(Prog(c.text));
        std::string out;
        const std::string error = Error([&] { out = RunLog(code); });
        // Error returns "<no error>" when nothing was raised, so each case compares either the log
        // or the error text.
        EXPECT_EQ(error == "<no error>" ? out : error, c.result);
        EXPECT_EQ(g_pCurrentVMContext, nullptr);
    }
}

// Array elements are read with pushaf and written with popaf and pushac. The cases share one
// written array and change it in order, so the checks after the loop depend on every earlier case.
TEST_F(CallTest, ArrayElementReadsAndWrites)
{
    // Builds an array value by setting items at indices 0, 1, 2 and so on in list order.
    auto makeArray = [](std::initializer_list<double> items) {
        RValue a;
        a.pArray = CreateArray();
        a.flags = 0;
        a.kind = VALUE_ARRAY;
        int32_t i = 0;
        for (double d : items) {
            const RValue n = Number(d);
            ArraySetAt(&a, &n, nullptr, i++);
        }
        return a;
    };
    RValue read = makeArray({10, 20});
    // The written array is element 0 of a holder: an element reference names
    // an array and an index.
    RValue holder = makeArray({0});
    // written lives in element 0 of holder, so ref can name it by holder's array and index 0.
    holder.pArray->m_items[0] = makeArray({1, 2, 3});
    RValue& written = holder.pArray->m_items[0];
    const RValue ref = MakeElementRef(holder.pArray, 0);
    // plain keeps ref's bits but points straight at written and has flags 0, so it is no longer an
    // element reference.
    RValue plain = ref;
    plain.ptr = &written;
    plain.flags = 0;
    AddValue(read);   // $#0$
    AddValue(ref);    // $#1$: a reference to the written array
    AddValue(plain);  // $#2$: a pointer that is no element reference
    ReleaseValue(&read);
    struct Case {
        const char* text;
        const char* result;
    } cases[] = {
        {"push.v self $#0$\npush.i 1\npushaf\ncall.i SHOW 1\npopz.v", "20\n"},
        {"push.v self $#1$\npush.i 0\npushaf\ncall.i SHOW 1\npopz.v", "1\n"},  // through the reference
        {"push.v self $#0$\npush.i 5\npushaf", "Variable Index [5] out of range [2]"},
        {"push.d 7\nconv.d.v\npush.v self $#1$\npush.i 1\npopaf\npush.v self $#1$\npush.i 1\npushaf\n"
         "call.i SHOW 1\npopz.v",
         "7\n"},
        {"push.d 7\nconv.d.v\npush.v self $#0$\npush.i 1\npopaf", "Array setup incorrect"},
        {"push.d 7\nconv.d.v\npush.v self $#2$\npush.i 1\npopaf", "Array setup incorrect"},
        {"push.v self $#2$\npush.i 0\npushaf", "trying to index a variable which is not an array"},
        // pushac: written[4][2] = 9 makes element 4 an array
        {"push.v self $#1$\npush.i -1\npushac", "Variable Index [-1] out of range [3]"},
        {"push.d 1\nconv.d.v\npush.i 0\npushac", "variable is not an array"},
        {"push.d 9\nconv.d.v\npush.v self $#1$\npush.i 4\npushac\npush.i 2\npopaf\n"
         "push.v self $#1$\npush.i 4\npushaf\npush.i 2\npushaf\ncall.i SHOW 1\npopz.v",
         "9\n"},
    };
    // Every case runs on the same arrays, so the 7 written in one case is read back by a later
    // one. The pushac write at index 4 grows written to length 5.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CCode* code = Load(Prog(c.text));
        std::string out;
        const std::string error = Error([&] { out = RunLog(code); });
        EXPECT_EQ(error == "<no error>" ? out : error, c.result);
    }
    // After the cases: the 7 sits at index 1, and pushac turned element 4 into an array whose [2]
    // write gives it length 3.
    ASSERT_EQ(written.pArray->m_length, 5);
    EXPECT_EQ(written.pArray->m_items[1].val, 7);
    ASSERT_EQ(ValueKind(written.pArray->m_items[4]), VALUE_ARRAY);
    EXPECT_EQ(written.pArray->m_items[4].pArray->m_length, 3);
    // No current array may remain after the runs.
    EXPECT_EQ(g_VMCurrentArray, nullptr);
    ReleaseValue(&holder);
}

// setowner stores 1234 as the current array owner. isstaticok reads 0 before setstatic and 1 after
// it. setstatic marks the entry's statics in slot 99999 with 1.
TEST_F(CallTest, OwnerStaticsAndArrayReferenceSlots)
{
    std::vector<CCode*> e = LoadProgs({{"main",
                                        "push.i 1234\nsetowner\n"
                                        "isstaticok\nconv.b.v\ncall.i SHOW 1\npopz.v\n"
                                        "setstatic\n"
                                        "isstaticok\nconv.b.v\ncall.i SHOW 1\npopz.v\n"}});
    EXPECT_EQ(RunLog(e[0]), "0\n1\n");
    EXPECT_EQ(g_CurrentArrayOwner, 1234);
    RValue* cell = e[0]->GetStatics()->FindSlot(99999);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->val, 1);
    // A second run of the same entry sees its statics set up.
    EXPECT_EQ(RunLog(e[0]), "1\n1\n");

    // savearef followed by restorearef must leave the current array as it was and no saved array
    // behind.
    RValue element = Number(1);
    g_VMCurrentArray = &element;
    CCode* code = Load("savearef\nrestorearef\n");
    Run(code);
    EXPECT_EQ(g_VMCurrentArray, &element);
    EXPECT_EQ(g_VMSavedArray, nullptr);
}

// ---- with-blocks ---------------------------------------------------------------------------------

// Structs a, b, c stand for instances; the run's self is A, its other B.
class WithTest : public CallTest {
protected:
    // Formats a constant index as the "$#n$" operand that the program text uses.
    static std::string Id(int32_t n) { return "$#" + std::to_string(n) + "$"; }
    // The struct "a" and a ticker method as constant operands ("$#n$"); the
    // ticker's own reference passes to the constants.
    std::pair<std::string, std::string> StructAndTicker(RValue* ticker)
    {
        RValue aValue;
        aValue.pObj = objects_["a"];
        aValue.flags = 0;
        aValue.kind = VALUE_OBJECT;
        std::pair<std::string, std::string> out{Id(AddValue(aValue)), Id(AddValue(*ticker))};
        ReleaseValue(ticker);
        return out;
    }
    // Six structs are named after themselves for WhoAmI. Sets maps with targets to instance lists:
    // -3 and 5 give three instances, 6 gives two, 7 gives one, 8 gives none, and 100003 gives c.
    void SetUp() override
    {
        CallTest::SetUp();
        for (const char* name : {"A", "B", "S", "a", "b", "c"}) {
            RValue v;
            MakeStructValue(&v);
            objects_[name] = v.pObj;
            Names()[v.pObj] = name;
        }
        VXObjectBase* a = objects_["a"];
        VXObjectBase* b = objects_["b"];
        VXObjectBase* c = objects_["c"];
        Sets() = {{-3, {a, b, c}}, {5, {a, b, c}}, {6, {a, b}}, {7, {a}}, {8, {}}, {100003, {c}}};
        // Copies at most capacity instances but returns the full count of the set, and returns 0
        // for a target with no set.
        g_VMCallHooks.withInstances = [](int32_t target, VXObjectBase** out, int32_t capacity) -> int32_t {
            auto found = Sets().find(target);
            if (found == Sets().end())
                return 0;
            for (size_t i = 0; i < found->second.size() && i < size_t(capacity); ++i)
                out[i] = found->second[i];
            return int32_t(found->second.size());
        };
        RValue sv;
        sv.pObj = objects_["S"];
        sv.flags = 0;
        sv.kind = VALUE_OBJECT;
        // The constants here are numbered from 0, so tests that add their own values start at
        // $#4$.
        AddValue(sv);          // $#0$: the struct S
        AddValue(Undefined()); // $#1$
        AddValue(Null());      // $#2$
        AddValue(Number(6));   // $#3$: an object index as a value
    }
    void TearDown() override
    {
        Sets().clear();
        CallTest::TearDown();
    }
    // Static so that the capture-less withInstances hook can reach it.
    static std::map<int32_t, std::vector<VXObjectBase*>>& Sets()
    {
        static std::map<int32_t, std::vector<VXObjectBase*>> sets;
        return sets;
    }
    // Runs the with-block over target (pushed by the given text) that prints
    // self/other, and prints self/other after it.
    std::string RunWith(const std::string& push, const char* form = "")
    {
        // The body between top and end logs self/other once per pass. popenv top goes back to top
        // while passes remain. The WHOAMI after end shows whether self and other were restored.
        // form, for example " struct", is appended to pushenv.
        CCode* code = Load(Prog(push + "\npushenv end" + form +
                                "\ntop:\ncall.i WHOAMI 0\npopz.v\nend:\npopenv top\ncall.i WHOAMI 0\npopz.v\n"));
        std::string out;
        // The run starts with self A and other B, so the last line of every run that does not fail
        // is "A/B".
        const std::string error = Error([&] { out = RunLog(code, objects_["A"], objects_["B"]); });
        return error == "<no error>" ? out : error;
    }
    std::map<std::string, VXObjectBase*> objects_;
};

// push.e -9 takes the target from the value below it on the stack. -1 runs one pass on self, and
// -2 exchanges self and other. -4 and undefined run no pass. Lists of three run last first, while
// lists of one or two run in list order. Local, global, null and the struct form of a number raise
// the errors shown.
TEST_F(WithTest, TargetsAndTheSelfAndOtherOfEachPass)
{
    struct Case {
        const char* name;
        const char* push;
        const char* form;
        const char* log;
    } cases[] = {
        {"a struct value", "push.v self $#0$\npush.e -9", "", "S/A\nA/B\n"},
        {"the struct form", "push.v self $#0$", " struct", "S/A\nA/B\n"},
        {"self", "push.e -1", "", "A/A\nA/B\n"},
        {"other exchanges", "push.e -2", "", "B/A\nA/B\n"},
        {"noone", "push.e -4", "", "A/B\n"},
        {"undefined value", "push.v self $#1$\npush.e -9", "", "A/B\n"},
        {"all, three in list order run last first", "push.e -3", "", "c/A\nb/A\na/A\nA/B\n"},
        {"object of three", "push.e 5", "", "c/A\nb/A\na/A\nA/B\n"},
        {"object of two runs in list order", "push.e 6", "", "a/A\nb/A\nA/B\n"},
        {"object index as a value", "push.v self $#3$\npush.e -9", "", "a/A\nb/A\nA/B\n"},
        {"object of one", "push.e 7", "", "a/A\nA/B\n"},
        {"object without instances", "push.e 8", "", "A/B\n"},
        {"instance id", "push.i 100003", "", "c/A\nA/B\n"},
        {"unknown instance id", "push.i 100009", "", "A/B\n"},
        {"local", "push.e -7", "", "Cannot use local in with statement"},
        {"global", "push.e -5", "", "Cannot use global in with statement"},
        {"null value", "push.v self $#2$\npush.e -9", "", "invalid with reference"},
        {"struct form of a number", "push.v self $#3$", " struct", "FOo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunWith(c.push, c.form), c.log);
        EXPECT_EQ(g_pCurrentVMContext, nullptr);
    }
}

TEST_F(WithTest, TheGlobalObjectAsAStruct)
{
    // The global object is saved and put back around the run, so later tests see the one they had.
    VXObjectBase* saved = g_pGlobalObject;
    RValue g;
    MakeStructValue(&g);
    g_pGlobalObject = g.pObj;
    Names()[g.pObj] = "G";
    AddValue(g);  // $#4$
    const std::string log = RunWith("push.v self $#4$\npush.e -9");
    g_pGlobalObject = saved;
    EXPECT_EQ(log, "G/A\nA/B\n");
}

TEST_F(WithTest, BreakingOutRestoresSelfAndOtherAndFreesTheList)
{
    // Each target breaks out on its first pass through popenv breakout and b out. The block must
    // still restore A/B and free its instance list.
    for (const char* target : {"5", "6", "7", "-1"}) {
        SCOPED_TRACE(target);
        CCode* code = Load(Prog(std::string("push.e ") + target +
                                "\npushenv end\ntop:\ncall.i WHOAMI 0\npopz.v\npopenv breakout\nb out\n"
                                "end:\npopenv top\nout:\ncall.i WHOAMI 0\npopz.v\n"));
        // The first pass runs on the last instance of a list longer than two and on the first
        // instance otherwise. -1 has no set, so its one pass is on A.
        const std::string first = Sets().count(atoi(target)) ? NameOf(Sets()[atoi(target)].size() > 2
                                                                            ? Sets()[atoi(target)].back()
                                                                            : Sets()[atoi(target)].front())
                                                              : "A";
        // The sanitizer build reports the list if the break-out lost it.
        EXPECT_EQ(RunLog(code, objects_["A"], objects_["B"]), first + "/A\nA/B\n");
    }
}

// The outer block runs over a and b, and the inner one over S, so the inner self is S and its
// other is the outer pass's instance. The callee, called inside the outer block, sees that
// instance as self and A as other.
TEST_F(WithTest, NestedBlocksAndCallsInsideThem)
{
    // with (6) { with (S) whoami; callee() } where the callee prints its self.
    std::vector<CCode*> e = LoadProgs({
        {"main", "push.e 6\npushenv end\ntop:\n"
                 "push.v self $#0$\npushenv struct_end struct\ninner:\ncall.i WHOAMI 0\npopz.v\n"
                 "struct_end:\npopenv inner\n"
                 "call.i 100001 0\npopz.v\n"
                 "end:\npopenv top\ncall.i WHOAMI 0\npopz.v\n"},
        {"callee", "call.i WHOAMI 0\nret.v\n"},
    });
    EXPECT_EQ(RunLog(e[0], objects_["A"], objects_["B"]), "S/a\na/A\nS/b\nb/A\nA/B\n");
}

// ---- value calls and method values -----------------------------------------------------------------

TEST_F(WithTest, ValueCallsOfIndicesAndMethods)
{
    // A method value of the callee script, bound to S; a native method.
    RValue scriptMethod;
    MakeMethodValue(&scriptMethod);
    auto* m = static_cast<CScriptRef*>(scriptMethod.pObj);
    m->m_boundSelf.pObj = objects_["S"];
    m->m_boundSelf.flags = 0;
    m->m_boundSelf.kind = VALUE_OBJECT;
    RValue nativeMethod;
    MakeMethodValue(&nativeMethod);
    auto* nm = static_cast<CScriptRef*>(nativeMethod.pObj);
    nm->m_nativeFunction = reinterpret_cast<void*>(&CallTest::WhoAmI);
    RValue emptyMethod;
    MakeMethodValue(&emptyMethod);
    RValue aValue;
    aValue.pObj = objects_["a"];
    aValue.flags = 0;
    aValue.kind = VALUE_OBJECT;
    // The constants continue after WithTest's four, from $#4$ up. Each pushes a call.v target: the
    // callee's script index, an invalid index, an unset value, struct a, or SUM's index.
    const int32_t callee = AddValue(Number(100001));  // $#4$
    const int32_t sm = AddValue(scriptMethod);        // $#5$
    const int32_t nat = AddValue(nativeMethod);       // $#6$
    const int32_t a = AddValue(aValue);               // $#7$
    const int32_t bad = AddValue(Number(123456));     // $#8$
    const int32_t unset = AddValue(Unset());          // $#9$
    const int32_t empty = AddValue(emptyMethod);      // $#10$
    const int32_t sum = AddValue(Number(Registered().sum));  // $#11$
    // Methods with bound arguments: a script method bound to 100; a native
    // one (sum) bound to 100, 10, 1 (more than the two slots of the call).
    auto withBound = [](RValue method, std::initializer_list<double> items) {
        RValue list;
        list.pArray = CreateArray();
        list.flags = 0;
        list.kind = VALUE_ARRAY;
        int32_t i = 0;
        for (double d : items) {
            const RValue n = Number(d);
            ArraySetAt(&list, &n, nullptr, i++);
        }
        RValue holder;
        MakeStructValue(&holder);
        holder.pObj->AddValue("1", &list, 7);
        ReleaseValue(&list);
        method.pObj->AddValue("[[BoundArgs]]", &holder, 7);
        return method;
    };
    RValue boundScript;
    MakeMethodValue(&boundScript);
    auto* bs = static_cast<CScriptRef*>(boundScript.pObj);
    const int32_t boundScriptId = AddValue(withBound(boundScript, {100}));  // $#12$
    RValue boundNative;
    MakeMethodValue(&boundNative);
    static_cast<CScriptRef*>(boundNative.pObj)->m_nativeFunction = reinterpret_cast<void*>(&CallTest::Sum);
    const int32_t boundNativeId = AddValue(withBound(boundNative, {100, 10, 1}));  // $#13$
    auto id = [](int32_t n) { return "$#" + std::to_string(n) + "$"; };
    // The callee logs self/other, then prints its count, argument0 and argument1, and returns 8.
    // It declares two arguments, so its count is at least 2.
    const std::string callee1 = "call.i WHOAMI 0\npopz.v\npush.v self $#100001$\npush.v self $#100000$\n"
                                "call.i ARGC 0\ncall.i SHOW 3\npopz.v\npush.d 8\nconv.d.v\nret.v\n";
    // The script is set inside the loop, because each case loads new entries.
    m->m_script = nullptr;  // set below, once the entries exist
    struct Case {
        std::string name;
        std::string text;
        std::string log;
    } cases[] = {
        {"script index bound to the given self",
         "push.d 2\nconv.d.v\npush.v self " + id(a) + "\npush.v self " + id(callee) +
             "\ncall.v 1\ncall.i SHOW 1\npopz.v\ncall.i WHOAMI 0\npopz.v\n",
         "a/B\n2,2,undefined\n8\nA/B\n"},
        {"script method bound to a struct",
         "push.v self " + id(a) + "\npush.v self " + id(sm) + "\ncall.v 0\npopz.v\n",
         "S/B\n2,undefined,undefined\n"},
        {"built-in index",
         "push.d 1\nconv.d.v\npush.d 10\nconv.d.v\npush.v self " + id(a) + "\npush.v self " + id(sum) +
             "\ncall.v 2\ncall.i SHOW 1\npopz.v\n",
         "9\n"},
        {"native method", "push.v self " + id(a) + "\npush.v self " + id(nat) + "\ncall.v 0\npopz.v\n", "a/B\n"},
        {"bound arguments come first",
         "push.d 2\nconv.d.v\npush.v self " + id(a) + "\npush.v self " + id(boundScriptId) +
             "\ncall.v 1\npopz.v\n",
         "a/B\n2,100,2\n"},
        {"more bound arguments than slots",
         "push.d 5\nconv.d.v\npush.v self " + id(a) + "\npush.v self " + id(boundNativeId) +
             "\ncall.v 1\ncall.i SHOW 1\npopz.v\n",
         "84\n"},
        {"invalid index", "push.v self " + id(a) + "\npush.v self " + id(bad) + "\ncall.v 0\n",
         "attempting to call invalid function with script index 123456"},
        {"unset target", "push.v self " + id(a) + "\npush.v self " + id(unset) + "\ncall.v 0\n",
         "Invalid callv target"},
        {"struct that is no method", "push.v self " + id(a) + "\npush.v self " + id(a) + "\ncall.v 0\n",
         "Invalid callv target #2"},
        {"method without a function", "push.v self " + id(a) + "\npush.v self " + id(empty) + "\ncall.v 0\n",
         "Invalid callv target #1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CCode*> e = LoadProgs({{"main", c.text}, {"callee", callee1, 0, 2}});
        // The entries are fresh every case, so both script methods are pointed at this case's
        // callee.
        m->m_script = e[1];
        bs->m_script = e[1];
        std::string out;
        const std::string error = Error([&] { out = RunLog(e[0], objects_["A"], objects_["B"]); });
        EXPECT_EQ(error == "<no error>" ? out : error, c.log);
        EXPECT_EQ(g_pCurrentVMContext, nullptr);
    }
    // A script method and a valid script index count as callable; an unknown index and a plain
    // struct do not.
    EXPECT_TRUE(IsCallableValue(&scriptMethod));
    const RValue calleeIndex = Number(100001);
    const RValue badIndex = Number(123456);
    EXPECT_TRUE(IsCallableValue(&calleeIndex));
    EXPECT_FALSE(IsCallableValue(&badIndex));
    EXPECT_FALSE(IsCallableValue(&aValue));
}

// A loop calls the method value a test value holds; a native method called
// after it in the loop replaces that value midway by a native method, then
// by the script method again: the inline value call leaves the native
// target to the handler, takes the script one again, and both run loops
// log the same.
TEST_F(WithTest, AMethodValueReplacedMidLoopGoesBackToTheHandler)
{
    RValue scriptMethod;
    MakeMethodValue(&scriptMethod);
    RValue nativeMethod;
    MakeMethodValue(&nativeMethod);
    static_cast<CScriptRef*>(nativeMethod.pObj)->m_nativeFunction = reinterpret_cast<void*>(&CallTest::WhoAmI);
    RValue ticker;
    MakeMethodValue(&ticker);
    // Static so that the capture-less ticker can reach it. The ticker returns its turn number,
    // puts the native method into the watched slot on turn 2, and puts the script method back on
    // turn 4.
    static struct {
        RValue* slot;
        int ticks;
        RValue native;
        RValue script;
    } state;
    static_cast<CScriptRef*>(ticker.pObj)->m_nativeFunction = reinterpret_cast<void*>(
        +[](RValue& result, CInstance*, CInstance*, int, RValue*) {
            const int tick = ++state.ticks;
            result = Number(tick);
            if (tick != 2 && tick != 4)
                return;
            RValue& slot = *state.slot;
            ReleaseValue(&slot);
            CopyValue(&slot, tick == 2 ? &state.native : &state.script);
        });
    // The loop calls the slot's method and then the ticker until the ticker returns 6. Turns 1, 2,
    // 5 and 6 run the script (which shows 1), and turns 3 and 4 run WhoAmI on a.
    const auto [a, tick] = StructAndTicker(&ticker);
    // do { a.m() } while (a.tick() < 6)
    const std::string main = "loop:\npush.v self " + a + "\ndup.v 0\npopz.v\npush.v self $#M$\ncall.v 0\npopz.v\n"
                             "push.v self " + a + "\npush.v self " + tick + "\ncall.v 0\npush.i 6\nset.i.v lt\nbt loop\n";
    const std::string callee = "push.d 1\nconv.d.v\ncall.i SHOW 1\npopz.v\nexit.i\n";
    std::string logs[2];
    // The same program runs with fast ops off and then on, and both logs must match the expected
    // text.
    for (int fast = 0; fast < 2; ++fast) {
        g_VMFastOps = fast != 0;
        // Each run gets a fresh constant slot and fresh state, so the second run starts from the
        // script method again.
        const int32_t target = AddValue(scriptMethod);
        state = {&TestValue(target), 0, nativeMethod, scriptMethod};
        std::string text = main;
        // Replaces the "$#M$" placeholder with this run's slot operand.
        text.replace(text.find("$#M$"), 4, Id(target));
        std::vector<CCode*> e = LoadProgs({{"main", text}, {"callee", callee, 0, 0}});
        // The script method is pointed at this run's newly loaded callee.
        static_cast<CScriptRef*>(scriptMethod.pObj)->m_script = e[1];
        const std::string error = Error([&] { logs[fast] = RunLog(e[0], objects_["A"], objects_["B"]); });
        logs[fast] += "/" + error;
        EXPECT_EQ(g_pCurrentVMContext, nullptr);
    }
    // Fast ops are left on after the test.
    g_VMFastOps = true;
    ReleaseValue(&scriptMethod);
    ReleaseValue(&nativeMethod);
    EXPECT_EQ(logs[1], logs[0]);
    EXPECT_EQ(logs[1], "1\n1\na/B\na/B\n1\n1\n/<no error>");
}

// One value call site in a loop keeps the code entry of the plain method it
// last entered, and trusts it only while it fits: a ticker (a native
// method called after it each turn) hands the site a new method value each
// turn and at set turns changes the world around it. The site meets the
// same method again, another code entry, a method declaring more arguments
// than the call gives, the kept code entry under a method that needs a
// locals struct (bound to an enclosing scope), a method with locals of its
// own, the kept callee's tables dropped, and the profiler switched on and
// off between calls. Both run loops log the same: results and nodes.
TEST_F(WithTest, AValueCallSiteKeepsItsMethodsEntryOnlyWhileItFits)
{
    // Shared with the capture-less ticker. On turn t it puts methods[t] into the slot, so turn t +
    // 1 calls it. Turn 6 drops plus_one's handler cache, and turns 7 to 9 record profiler nodes,
    // which are appended to the log on turn 9.
    static struct {
        RValue* slot;
        int ticks;
        std::vector<RValue> methods;
        CCode* dropped;
    } state;
    RValue ticker;
    MakeMethodValue(&ticker);
    static_cast<CScriptRef*>(ticker.pObj)->m_nativeFunction = reinterpret_cast<void*>(
        +[](RValue& result, CInstance*, CInstance*, int, RValue*) {
            const int tick = ++state.ticks;
            result = Number(tick);
            if (size_t(tick) < state.methods.size()) {
                ReleaseValue(state.slot);
                CopyValue(state.slot, &state.methods[size_t(tick)]);
            }
            if (tick == 6)
                VMBuffer_FreeHandlerCache(state.dropped->m_pCode);
            if (tick == 7)
                RecordNodes();
            if (tick == 9) {
                Log().insert(Log().end(), NodeLog().begin(), NodeLog().end());
                StopRecordingNodes();
            }
        });
    const auto [a, tick] = StructAndTicker(&ticker);
    RValue scope;
    MakeStructValue(&scope);
    // do { show(a.m(5)) } while (a.tick() < 10)
    const std::string main = "loop:\npush.d 5\nconv.d.v\npush.v self " + a + "\npush.v self $#M$\ncall.v 1\n"
                             "call.i SHOW 1\npopz.v\npush.v self " + a + "\npush.v self " + tick +
                             "\ncall.v 0\npush.i 10\nset.i.v lt\nbt loop\n";
    // plus_one logs "scoped" when it runs with a locals struct linked to an
    // enclosing scope.
    static const int32_t scoped = RegisterBuiltin(
        "kiln_test_scoped", [](RValue&, CInstance*, CInstance*, int, RValue*) {
            // Logs "scoped" only when the running locals exist and link to an enclosing scope.
            const VXObjectBase* locals = VM_RunningLocals(g_pCurrentVMContext);
            if (locals != nullptr && locals->m_pPrevPoolOrScope != nullptr)
                Log().push_back("scoped");
        },
        0);
    const std::string plusOne = "call.i " + std::to_string(scoped) +
                                " 0\npopz.v\npush.v self $#100000$\npush.d 1\nconv.d.v\nadd.v.v\nret.v\n";
    const std::string plusTwo = "push.v self $#100000$\npush.d 2\nconv.d.v\nadd.v.v\nret.v\n";
    const std::string argCount = "call.i ARGC 0\nret.v\n";
    // Stores argument0 in a local and returns that local, so the result is the argument itself
    // (5).
    const std::string keep = "push.v self $#100000$\npop.v.v local $#100000$\npush.l.v local $#100000$\nret.v\n";
    std::string logs[2];
    for (int fast = 0; fast < 2; ++fast) {
        g_VMFastOps = fast != 0;
        // Each run gets a fresh constant slot, filled with methods[0] before the run starts.
        const int32_t target = AddValue(Undefined());
        std::string text = main;
        text.replace(text.find("$#M$"), 4, Id(target));
        std::vector<CCode*> e = LoadProgs({{"main", text},
                                           {"plus_one", plusOne, 0, 1},
                                           {"plus_two", plusTwo, 0, 1},
                                           {"arg_count", argCount, 0, 2},
                                           {"keep", keep, 2, 1}});
        // Builds a method value running code; enclosed ones also copy the scope struct as their
        // enclosing value.
        auto method = [&](CCode* code, bool enclosed) {
            RValue m;
            MakeMethodValue(&m);
            static_cast<CScriptRef*>(m.pObj)->m_script = code;
            if (enclosed)
                CopyValue(&static_cast<CScriptRef*>(m.pObj)->m_enclosing, &scope);
            return m;
        };
        const RValue one = method(e[1], false);
        // Turn by turn (the value at index t is called on turn t + 1).
        state = {&TestValue(target), 0, {one, one, method(e[2], false), method(e[3], false), method(e[1], true),
                                          method(e[4], false), one, one, one, one},
                 e[1]};
        CopyValue(state.slot, &state.methods[0]);
        const std::string error = Error([&] { logs[fast] = RunLog(e[0], objects_["A"], objects_["B"]); });
        logs[fast] += "/" + error;
        EXPECT_EQ(g_pCurrentVMContext, nullptr);
        // Several entries share one's object. They are skipped in the loop, and that object is
        // released once through held[0].
        std::vector<RValue> held = std::move(state.methods);
        for (size_t i = 1; i < held.size(); ++i) {
            if (held[i].pObj != one.pObj)
                ReleaseValue(&held[i]);
        }
        ReleaseValue(&held[0]);
    }
    g_VMFastOps = true;
    // Switches the profiler off here as well, so nothing stays recording after the runs.
    StopRecordingNodes();
    ReleaseValue(&scope);
    EXPECT_EQ(logs[1], logs[0]);
    // (The nodes of turns 8 and 9: the script's, the built-in's in it, and
    // show's, each closed.)
    const std::string nodes = "begin 1 1\nbegin 0 " + std::to_string(scoped) + "\nend\nend\nbegin 0 " +
                              std::to_string(Registered().show) + "\nend\n";
    // Turns 8 and 9 were recorded, and their nodes are appended after turn 9's 6. Turn 10's 6
    // comes last, because the ticker then returns 10 and the loop ends.
    EXPECT_EQ(logs[1], "6\n6\n7\n2\nscoped\n6\n5\n6\n6\n6\n" + nodes + nodes + "6\n/<no error>");
}

TEST_F(WithTest, CallMethodValueFromNativeCode)
{
    VXObjectBase* seen = nullptr;
    // Records the self it was called with and returns args[0] - args[1], or -1 when fewer than two
    // arguments arrive.
    RValue method = MethodValue([&seen](VXObjectBase* self, RValue* result, int argc, RValue* args) {
        seen = self;
        *result = Number(argc > 1 ? args[0].val - args[1].val : -1);
        return JS_DONE;
    });
    RValue callback;
    MakeMethodValue(&callback);
    auto* cb = static_cast<CScriptRef*>(callback.pObj);
    cb->m_boundSelf.pObj = objects_["S"];
    cb->m_boundSelf.flags = 0;
    cb->m_boundSelf.kind = VALUE_OBJECT;
    static VXObjectBase* callbackSelf;
    static int callbackArgc;
    callbackSelf = nullptr;
    // The callback takes pointers to arguments and returns the first one. It records the self and
    // the count it was called with.
    cb->m_nativeCallHook = reinterpret_cast<void*>(
        +[](VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args) {
            callbackSelf = self;
            callbackArgc = argc;
            *result = Number(args[0]->val);
        });
    RValue ten = Number(10), one = Number(1);
    RValue* pointers[] = {&ten, &one};
    RValue result;

    // The plain method gets self A and computes 10 - 1 = 9.
    CallMethodValue(objects_["A"], objects_["B"], &result, 2, &method, pointers);
    EXPECT_EQ(result.val, 9);
    EXPECT_EQ(seen, objects_["A"]);

    // The callback runs with its bound S as self and returns 10.
    CallMethodValue(objects_["A"], objects_["B"], &result, 2, &callback, pointers);
    EXPECT_EQ(result.val, 10);
    EXPECT_EQ(callbackSelf, objects_["S"]);
    EXPECT_EQ(callbackArgc, 2);

    // A built-in's index is also accepted as the callable; SUM gives 10 - 1 = 9.
    const RValue sumIndex = Number(Registered().sum);
    CallMethodValue(objects_["A"], objects_["B"], &result, 2, &sumIndex, pointers);
    EXPECT_EQ(result.val, 9);

    // An unknown script index and a string each raise their own error, even with no self, no other
    // and no arguments.
    const RValue badIndex = Number(123456);
    EXPECT_EQ(Error([&] { CallMethodValue(nullptr, nullptr, &result, 0, &badIndex, nullptr); }),
              "attempting to call invalid function with script index 123456");
    const RValue notMethod = Str("x");
    EXPECT_EQ(Error([&] { CallMethodValue(nullptr, nullptr, &result, 0, &notMethod, nullptr); }),
              "argument is not a method, unable to call");
}

} // namespace
} // namespace vm_test
