// Script errors: the raiser, the report printed before the code exists, the
// exception struct thrown after, the dialog text, unhandled exceptions and
// the call-stack helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptTestSupport.h"
#include "support/CaptureStdout.h"

using namespace script_test;

namespace {

// Call sites the fake hook hands out, in the same order as the stacktrace and call-stack strings
// list them; SetUp clears it and each test refills it.
std::vector<VMCallSite> g_sites;
// Event context that the eventContext hook copies out; the report header is built from its names
// and numbers.
ErrorEventContext g_context;
// Counts calls to the quitGame hook, so a test can tell whether an error ended the game.
int g_quitCalls = 0;

// Copies at most max sites into out but returns the full count even when fewer fit, so the depth
// the code sees can exceed what it read.
int FakeCallSites(VMCallSite* out, int max)
{
    for (int i = 0; i < max && i < static_cast<int>(g_sites.size()); ++i)
        out[i] = g_sites[i];
    return static_cast<int>(g_sites.size());
}

// Builds a site with isRun set. A null script means no line info and an empty script name. In a
// trace, a run site shows "(line N)" whether or not it has line info, and never its source line.
VMCallSite RunSite(const char* code, const char* script, int line, const char* source)
{
    VMCallSite s;
    s.isRun = true;
    s.codeName = code;
    s.hasLineInfo = script != nullptr;
    s.scriptName = script != nullptr ? script : "";
    s.line = line;
    s.sourceLine = source;
    return s;
}

// A RunSite with isRun cleared. In a trace, such a frame prints only its code name when it has no
// line info. With line info it adds " (line N) - " and its source line.
VMCallSite Frame(const char* code, const char* script, int line, const char* source)
{
    VMCallSite s = RunSite(code, script, line, source);
    s.isRun = false;
    return s;
}

class ErrorTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        g_sites.clear();
        g_context = ErrorEventContext{};
        g_quitCalls = 0;
        // Routes call sites, call depth, event context and quitting through the globals above. The
        // depth hook reports the size of g_sites, so it always matches what FakeCallSites returns.
        g_ScriptErrorHooks.callSites = FakeCallSites;
        g_ScriptErrorHooks.callDepthTotal = [] { return static_cast<int>(g_sites.size()); };
        g_ScriptErrorHooks.eventContext = [](ErrorEventContext* out) { *out = g_context; };
        g_ScriptErrorHooks.quitGame = [] { ++g_quitCalls; };
    }

    // Raises with the code tables present and returns the exception struct.
    static VXObjectBase* Thrown(const char* text)
    {
        // With the code tables reported ready, RaiseRuntimeError throws instead of printing the
        // report the way the first test shows. The hook is cleared on both paths so later raises
        // in the same test report directly again.
        g_ScriptErrorHooks.codeTablesReady = [] { return true; };
        try {
            RaiseRuntimeError("%s", text);
        } catch (const VXKSLException& e) {
            g_ScriptErrorHooks.codeTablesReady = nullptr;
            return e.value.pObj;
        }
        // Reached only when the raise returned without throwing; the null result makes the
        // caller's ASSERT_NE fail.
        g_ScriptErrorHooks.codeTablesReady = nullptr;
        return nullptr;
    }
};

TEST_F(ErrorTest, ReportedDirectlyBeforeTheCodeExists)
{
    g_context.eventName = "Step Event";
    g_context.objectName = "obj_player";
    CaptureStdout capture;
    RaiseRuntimeError("value %d is wrong", 7);  // returns: nothing to throw into yet
    const std::string printed = capture.Finish();
    // With no call sites the action number is 1. The event and object names come from g_context,
    // and two blank lines separate the header from the message.
    const std::string report = "ERROR in\naction number 1\nof Step Event\nfor object obj_player:\n\n\nvalue 7 is wrong\n";
    // The printed form adds the "ERROR!!! :: " prefix and one more newline after the stored
    // report.
    EXPECT_EQ(printed, "ERROR!!! :: " + report + "\n");
    ASSERT_NE(g_pLastError, nullptr);
    EXPECT_STREQ(g_pLastError->text, report.c_str());
    // The last error holds the only reference to its text.
    EXPECT_EQ(g_pLastError->refCount, 1);
    EXPECT_TRUE(g_ErrorOccurred);
    EXPECT_TRUE(g_ErrorFlag);
    EXPECT_TRUE(g_GameEnding);  // runtime errors are fatal
    EXPECT_EQ(g_quitCalls, 1);

    CaptureStdout later;
    RaiseRuntimeError("after the end");
    EXPECT_EQ(later.Finish(), "");  // the game is ending: dropped
    EXPECT_STREQ(g_pLastError->text, report.c_str());
}

// Probe mode leaves no trace but the flag: nothing printed, no last error, and the game goes on.
TEST_F(ErrorTest, ProbeModeOnlySetsTheErrorFlag)
{
    g_ErrorProbeMode = true;
    CaptureStdout capture;
    RaiseRuntimeError("speculative");
    EXPECT_EQ(capture.Finish(), "");
    EXPECT_TRUE(g_ErrorFlag);
    EXPECT_EQ(g_pLastError, nullptr);
    EXPECT_FALSE(g_ErrorOccurred);
    EXPECT_FALSE(g_GameEnding);
}

TEST_F(ErrorTest, MessagesAreCutAt1023Characters)
{
    // 3000 characters are far past the limit, so both the raised message and the console line keep
    // only the first 1023.
    const std::string longText(3000, 'x');
    EXPECT_EQ(ErrorOf([&] { RaiseRuntimeError("%s", longText.c_str()); }), std::string(1023, 'x'));
    CaptureStdout capture;
    ConsolePrintf("%s", longText.c_str());
    EXPECT_EQ(capture.Finish(), std::string(1023, 'x'));
}

TEST_F(ErrorTest, TheExceptionStructDescribesTheError)
{
    g_context.eventName = "Alarm Event for alarm 3";
    g_context.objectName = "obj_enemy";
    // Covers all four kinds of site: a run and a frame each with line info, then a frame and a run
    // without it.
    g_sites = {
        RunSite("ksl_Object_obj_enemy_Alarm_3", "ksl_Object_obj_enemy_Alarm_3", 12, "hp -= dmg;"),
        Frame("ksl_Script_hurt", "ksl_Script_hurt", 4, "dmg = x / y;"),
        Frame("native_caller", nullptr, 0, ""),
        RunSite("ksl_Script_outer", nullptr, 0, ""),
    };
    VXObjectBase* e = Thrown("DoDiv :: Divide by zero");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->m_class, "VXKSLException");
    ASSERT_NE(e->m_prototype, nullptr);
    EXPECT_STREQ(e->m_prototype->m_class, "[[VXKSLException]]");
    // The exception's prototype is created with the extensible flag set.
    EXPECT_NE(e->m_prototype->m_flags & OBJFLAG_EXTENSIBLE, 0u);

    EXPECT_EQ(MemberText(e, "message"), "DoDiv :: Divide by zero");
    // Action number 3 is taken from the "_3" that ends the object script's name. The "at" line
    // names the first site with its line and source text.
    EXPECT_EQ(MemberText(e, "longMessage"),
              "ERROR in\naction number 3\nof Alarm Event for alarm 3\nfor object obj_enemy:\n\n\n"
              "DoDiv :: Divide by zero\n at ksl_Object_obj_enemy_Alarm_3 (line 12) - hp -= dmg;\n");
    EXPECT_EQ(MemberText(e, "script"), "ksl_Object_obj_enemy_Alarm_3");
    const RValue* line = Object_FindMemberValue(e, "line");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(ValueKind(*line), static_cast<uint32_t>(VALUE_REAL));
    // line is stored as a real number from the first site, not as an integer.
    EXPECT_EQ(line->val, 12.0);

    const RValue* trace = Object_FindMemberValue(e, "stacktrace");
    ASSERT_NE(trace, nullptr);
    ASSERT_EQ(ValueKind(*trace), static_cast<uint32_t>(VALUE_ARRAY));
    // One string per site, in g_sites order, following the RunSite and Frame layouts above.
    const std::vector<std::string> expected = {
        "ksl_Object_obj_enemy_Alarm_3 (line 12)",
        "ksl_Script_hurt (line 4) - dmg = x / y;",
        "native_caller",
        "ksl_Script_outer (line 0)",
    };
    ASSERT_EQ(trace->pArray->m_length, static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_STREQ(ValueStringText(trace->pArray->m_items[i]), expected[i].c_str());
}

TEST_F(ErrorTest, ActionNumberComesFromTheObjectScriptName)
{
    // An object script ending in Alarm_3 gives 3 and one ending in Create gives 0. A non-object
    // script gives 1 even though its name ends in a number.
    const struct {
        const char* script;
        const char* expected;
    } cases[] = {
        {"ksl_Object_obj_Alarm_3", "action number 3\n"},
        {"ksl_Object_obj_Create", "action number 0\n"},
        {"ksl_Script_foo_12", "action number 1\n"},
    };
    for (const auto& c : cases) {
        g_sites = {RunSite(c.script, c.script, 1, "")};
        VXObjectBase* e = Thrown("x");
        ASSERT_NE(e, nullptr);
        EXPECT_NE(MemberText(e, "longMessage").find(c.expected), std::string::npos) << c.script;
    }
    g_sites.clear();
    VXObjectBase* e = Thrown("outside any code");
    EXPECT_EQ(MemberText(e, "script"), "unknown");
    EXPECT_EQ(Object_FindMemberValue(e, "line")->val, 0.0);
    EXPECT_EQ(Object_FindMemberValue(e, "stacktrace")->pArray->m_length, 0);
}

TEST_F(ErrorTest, ReportHeadersForTimelinesAndRoomCode)
{
    // With this event type and subtype and a timeline name, the header names the time step and the
    // timeline instead of an event and an object.
    g_context.eventType = 100000;
    g_context.eventSubtype = 30;
    g_context.timelineName = "tl_intro";
    // The site has no line info, so the message is followed only by "at code".
    g_sites = {RunSite("code", nullptr, 0, "")};
    EXPECT_EQ(MemberText(Thrown("bad"), "longMessage"),
              "ERROR in\naction number 1\nat time step30\nof time line tl_intro:\n\n\nbad\nat code\n");
    // This event type with a room name switches to the fatal room-creation-code header, with one
    // extra blank line before the "at" line.
    g_context.eventType = -2;
    g_context.roomName = "rm_start";
    EXPECT_EQ(MemberText(Thrown("bad"), "longMessage"),
              "FATAL ERROR in Room Creation Code for room rm_start\n\n\nbad\n\nat code\n");
}

TEST_F(ErrorTest, DialogTextExpandsTabsWithoutOverflow)
{
    char* text = ErrorReport_FormatDialogText("a\tb\r\nc\n\nd\re");
    // The text opens with CRLF, an underscore rule and CRLF. A tab becomes seven blanks here. LF,
    // CRLF and lone CR each become CRLF, and the empty line from "\n\n" is dropped.
    EXPECT_STREQ(text, "\r\n___________________________________________\r\na       b\r\nc\r\nd\r\ne");
    KILN_FREE(text);

    // Seven blanks per tab: far more than twice the message length.
    const std::string tabs(5000, '\t');
    text = ErrorReport_FormatDialogText(tabs.c_str());
    EXPECT_EQ(std::string(text), "\r\n___________________________________________\r\n" + std::string(35000, ' '));
    KILN_FREE(text);
}

TEST_F(ErrorTest, DialogAnswersDecideWhetherTheErrorEnds)
{
    // No dialog system: the form's flag alone answers.
    EXPECT_FALSE(ShowErrorReport("can go on", true));
    // The first call creates the shared error form and records that this report could continue.
    ASSERT_NE(g_pErrorForm, nullptr);
    EXPECT_EQ(g_pErrorForm->canContinue, 1);
    // When the form says the error cannot continue, the answer is true, meaning the error ends;
    // the form's text carries the message.
    EXPECT_TRUE(ShowErrorReport("cannot go on", false));
    EXPECT_NE(std::string(g_pErrorForm->text).find("cannot go on"), std::string::npos);

    static std::string handed;
    g_ScriptErrorHooks.debuggerConnected = [] { return true; };
    g_ScriptErrorHooks.debuggerPauseOnError = [](const char* t) { handed = t; };
    // With a debugger connected, the text goes to the pause hook and the answer is false, whatever
    // canContinue says.
    EXPECT_FALSE(ShowErrorReport("to the debugger", false));
    EXPECT_NE(handed.find("to the debugger"), std::string::npos);

    // Through ReportError: a non-fatal report ends the game only when the
    // dialog says so.
    g_ScriptErrorHooks.debuggerConnected = nullptr;
    g_ScriptErrorHooks.dialogsAllowed = [] { return true; };
    static int cleared;
    cleared = 0;
    g_ScriptErrorHooks.clearInput = [] { ++cleared; };
    CaptureStdout capture;
    // Dialogs are allowed and the report is non-fatal, so the game goes on. Input is cleared
    // exactly once.
    ReportError("ignorable", false);
    EXPECT_FALSE(g_GameEnding);
    EXPECT_EQ(cleared, 1);
    // Reported again from its own text: the last error keeps that text (the
    // new string is made before the old one goes).
    ReportError(RefString_Text(g_pLastError), false);
    EXPECT_STREQ(RefString_Text(g_pLastError), "ignorable");
    // Once every error counts as fatal, a non-fatal report ends the game and calls quit once; the
    // captured output only hides the printed reports.
    g_ScriptErrorHooks.allErrorsFatal = [] { return true; };
    ReportError("now fatal", false);
    capture.Finish();
    EXPECT_TRUE(g_GameEnding);
    EXPECT_EQ(g_quitCalls, 1);
}

TEST_F(ErrorTest, UnhandledExceptionReport)
{
    g_sites = {RunSite("ksl_Script_a", "ksl_Script_a", 2, "throw x;"), Frame("ksl_Script_b", nullptr, 0, "")};
    VXObjectBase* e = Thrown("thrown text");
    ASSERT_NE(e, nullptr);
    RValue exception = Kind(VALUE_OBJECT, e);
    // A rule of 92 '#' characters brackets the long message in the unhandled report.
    const std::string rule(92, '#');

    CaptureStdout capture;
    int status = -1;
    try {
        // The report ends with ProcessExit status 1. It prints the rule, the long message, the
        // rule again, then one stacktrace line per site, all behind the usual prefix and extra
        // newline.
        ReportUnhandledException(exception);
    } catch (const ProcessExit& exit) {
        status = exit.status;
    }
    const std::string printed = capture.Finish();
    EXPECT_EQ(status, 1);
    const std::string report = rule + "\n" + MemberText(e, "longMessage") + rule + "\n" +
                               "ksl_Script_a (line 2)\nksl_Script_b\n";
    EXPECT_EQ(printed, "ERROR!!! :: " + report + "\n");
    EXPECT_TRUE(g_GameEnding);
}

// A deep trace: the exception keeps every call-stack line, and the report
// prints the first and last 50 with one line counting those left out.
TEST_F(ErrorTest, UnhandledReportOfADeepTrace)
{
    const struct {
        int count;
        int leftOut;  // 0: every line printed
    } cases[] = {{100, 0}, {101, 1}, {5000, 4900}};
    for (const auto& c : cases) {
        // Clears the error state the previous case's report left behind before raising again.
        ResetErrorState();
        std::vector<std::string> names;
        for (int i = 0; i < c.count; ++i)
            names.push_back("f" + std::to_string(i));
        g_sites.clear();
        for (const std::string& name : names)
            g_sites.push_back(Frame(name.c_str(), nullptr, 0, ""));
        VXObjectBase* e = Thrown("deep");
        ASSERT_NE(e, nullptr);
        const RValue* trace = Object_FindMemberValue(e, "stacktrace");
        ASSERT_NE(trace, nullptr);
        EXPECT_EQ(trace->pArray->m_length, c.count);

        std::string expected;
        for (int i = 0; i < c.count; ++i) {
            // At index 50 a single summary line stands for leftOut names. The jump plus the loop's
            // increment resumes at 50 + leftOut. For 101 lines that is 51, so the last 50 names
            // still print.
            if (c.leftOut != 0 && i == 50) {
                expected += "... " + std::to_string(c.leftOut) + " call-stack lines left out ...\n";
                i += c.leftOut - 1;
                continue;
            }
            expected += names[i] + "\n";
        }
        CaptureStdout capture;
        try {
            ReportUnhandledException(Kind(VALUE_OBJECT, e));
        } catch (const ProcessExit&) {
        }
        const std::string printed = capture.Finish();
        const std::string rule(92, '#');
        EXPECT_EQ(printed, "ERROR!!! :: " + rule + "\n" + MemberText(e, "longMessage") + rule + "\n" + expected + "\n")
            << c.count;
    }
}

TEST_F(ErrorTest, UnhandledPlainValueAndHandler)
{
    CaptureStdout capture;
    int status = -1;
    try {
        // A plain value is printed as its number text with no rule or trace, and the status is
        // still 1.
        ReportUnhandledException(Number(42.5));
    } catch (const ProcessExit& exit) {
        status = exit.status;
    }
    EXPECT_EQ(capture.Finish(), "ERROR!!! :: 42.5\n\n");
    EXPECT_EQ(status, 1);

    // A handler's result is the exit status; it receives the exception.
    ResetErrorState();
    static double received = 0;
    // The handler receives the exception as its single argument, and its real result becomes the
    // exit status.
    g_ExceptionUnhandledHandler = MethodValue([](VXObjectBase*, RValue* result, int argc, RValue* args) {
        received = argc == 1 ? args[0].val : -1;
        SetReal(result, 3.0);
        return JS_DONE;
    });
    try {
        ReportUnhandledException(Number(7));
    } catch (const ProcessExit& exit) {
        status = exit.status;
    }
    EXPECT_EQ(status, 3);
    EXPECT_EQ(received, 7.0);
    // The handler's run leaves probe mode switched on.
    EXPECT_TRUE(g_ErrorProbeMode);
}

TEST_F(ErrorTest, CallStackHelpers)
{
    char* text = GetCallstackString();
    // With no sites the string names the allocation outside the VM, with line -1.
    EXPECT_STREQ(text, "allocated_outside_vm:-1");
    KILN_FREE(text);

    g_sites = {RunSite("inner", "ksl_inner", 5, ""), Frame("middle", nullptr, 0, ""), RunSite("outer", "ksl_outer", 9, "")};
    text = GetCallstackString();
    // One "name:line" entry per site, each ending in a newline; a site without line info gets -1.
    EXPECT_STREQ(text, "inner:5\nmiddle:-1\nouter:9\n");
    KILN_FREE(text);

    // argc 0 returns every site; a max of 0 or below returns none. Sites without line info appear
    // as the bare name, unlike GetCallstackString. The array always ends with the number 0.
    const struct {
        int argc;
        double max;
        std::vector<std::string> expected;  // then the number 0
    } cases[] = {
        {1, 0, {}},
        {1, 1, {"inner:5"}},
        {1, -4, {}},
        {0, 0, {"inner:5", "middle", "outer:9"}},
        {1, 2, {"inner:5", "middle"}},
    };
    for (const auto& c : cases) {
        RValue arg = Number(c.max);
        RValue result = Undefined();
        debug_get_callstack(result, nullptr, nullptr, c.argc, &arg);
        ASSERT_EQ(ValueKind(result), static_cast<uint32_t>(VALUE_ARRAY));
        RefDynamicArrayOfRValue* array = result.pArray;
        ASSERT_EQ(array->m_length, static_cast<int32_t>(c.expected.size() + 1)) << c.max;
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_STREQ(ValueStringText(array->m_items[i]), c.expected[i].c_str());
        EXPECT_EQ(ValueKind(array->m_items[c.expected.size()]), static_cast<uint32_t>(VALUE_REAL));
        EXPECT_EQ(array->m_items[c.expected.size()].val, 0.0);
    }
}

TEST_F(ErrorTest, CompileErrorReports)
{
    ReportCompileError("a = 1;\r\nb = = 2;\nc = 3;", false, 13, "unexpected symbol");
    ASSERT_NE(g_pLastCompileError, nullptr);
    EXPECT_STREQ(g_pLastCompileError->text,
                 "Error in code at line 2:\n   b = = 2;\n\nat position 6: unexpected symbol");
    // While g_ErrorFlag is still set from the first report, a second one is ignored; clearing the
    // flag below lets the next report through.
    ReportCompileError("ignored", false, 0, "second in the same episode");
    EXPECT_STREQ(g_pLastCompileError->text,
                 "Error in code at line 2:\n   b = = 2;\n\nat position 6: unexpected symbol");
    g_ErrorFlag = false;
    ReportCompileError("x + * y", true, 4, "bad operand");
    // Expression errors print the one-based position: offset 4 becomes 5.
    EXPECT_STREQ(g_pLastCompileError->text, "Error in expression: x + * y\n position 5: bad operand");
    g_ErrorFlag = false;
    // An offset past the end is clamped to the text's length, 5, and printed as 6.
    ReportCompileError("short", true, 9999, "past the end");
    EXPECT_STREQ(g_pLastCompileError->text, "Error in expression: short\n position 6: past the end");
}

TEST_F(ErrorTest, CollectingConsoleGrows)
{
    TErrStreamConsole console;
    // The console starts at 102400 bytes and must grow to hold 150000 characters plus at least two
    // more.
    EXPECT_EQ(console.Capacity(), 102400);
    const std::string chunk(10000, 'k');
    for (int i = 0; i < 15; ++i)
        console.Output("%s", chunk.c_str());
    EXPECT_EQ(console.Length(), 150000);
    EXPECT_GE(console.Capacity(), 150002);
    EXPECT_EQ(std::string(console.Text()), std::string(150000, 'k'));
    console.Output("%s", std::string(20000, 'z').c_str());  // one piece is cut at 16383
    EXPECT_EQ(console.Length(), 150000 + 16383);
}

TEST_F(ErrorTest, InterpreterErrorsAndAllocationFailures)
{
    static int endedRuns;
    endedRuns = 0;
    g_ScriptErrorHooks.endRun = [](VMRunContext*) { ++endedRuns; };
    g_ErrorProbeMode = true;
    // In probe mode the error ends the run through the endRun hook and sets the flag instead of
    // escaping.
    RaiseVMError(nullptr, "probe %d", 1);
    EXPECT_EQ(endedRuns, 1);
    EXPECT_TRUE(g_ErrorFlag);
    g_ErrorProbeMode = false;

    EXPECT_EQ(ErrorOf([] { RaiseVMError(nullptr, "DoAdd :: Execution Error %s", "here"); }),
              "DoAdd :: Execution Error here");

    // Reported directly when nothing can catch it, then the process ends.
    CaptureStdout capture;
    int status = 0;
    try {
        RaiseVMError(nullptr, "no code yet");
    } catch (const ProcessExit& exit) {
        status = exit.status;
    }
    EXPECT_NE(capture.Finish().find("no code yet"), std::string::npos);
    // This direct path exits with status -1, unlike the status 1 of an unhandled exception.
    EXPECT_EQ(status, -1);

    EXPECT_EQ(ErrorOf([] {
                  // The allocation message passes through unchanged, trailing newline included.
                  MemoryFailure_RaiseRuntimeError("Memory allocation failed: Attempting to allocate 99 bytes\n", 1);
              }),
              "Memory allocation failed: Attempting to allocate 99 bytes\n");
}

} // namespace
