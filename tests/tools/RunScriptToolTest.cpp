// The runscript command line as a real process on game files written by the
// game builder into a temporary directory: a global script runs first, the
// named script gets its arguments (numbers or strings) and its prints and
// result come out on standard output; bad input gives a clear message and
// status 1.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "support/BytecodeText.h"

namespace {

namespace fs = std::filesystem;

// init (global) sets global.base; fact is recursive through its own script
// index; main prints fact(a) and answers base + b; greet joins two texts.
const char* const kGame =
    "header\n version 17\nend\n"
    "code init\n"
    " push.i 100\n pop.v.i global $base$\n"
    " push.s \"init ran\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n"
    "end\n"
    "code fact args 1\n"
    " push.v -13 $#0$\n push.d 1\n conv.d.v\n set.v.v le\n bf rec\n push.d 1\n conv.d.v\n ret.v\n"
    "rec:\n"
    " push.v -13 $#0$\n push.v -13 $#0$\n push.d 1\n conv.d.v\n sub.v.v\n call.i 100000 1\n mul.v.v\n ret.v\n"
    "end\n"
    "code main args 2\n"
    " push.v -13 $#0$\n call.i 100000 1\n call.i show_debug_message 1\n popz.v\n"
    " push.v global $base$\n push.v -13 $#1$\n add.v.v\n ret.v\n"
    "end\n"
    "code greet args 1\n"
    " push.s \"hello \"\n conv.s.v\n push.v -13 $#0$\n add.v.v\n ret.v\n"
    "end\n"
    "code broken\n .line 2\n push.v -13 $#0$\n push.d 2\n conv.d.v\n mul.v.v\n ret.v\nend\n"
    "source broken\n// doubles its argument\nreturn argument0 * 2;\nend\n"
    "script fact fact\n"
    "script main main\n"
    "script ksl_Script_greet greet\n"
    "script broken broken\n"
    "global init\n";

// Builds kGame once per test into game.unx, with its companion game.vxdebug beside it, in a fresh
// temporary directory that TearDown removes.
class RunScriptToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/runscript_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        std::vector<uint8_t> companion;
        // On failure only the first build error is shown.
        ASSERT_TRUE(GameBuilder_Build(kGame, file, errors, &companion))
            << (errors.empty() ? "" : errors[0].message);
        Write(Path("game.unx"), std::string(file.begin(), file.end()));
        Write(Path("game.vxdebug"), std::string(companion.begin(), companion.end()));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Joins a name onto the test's directory, where every input and captured output lives.
    std::string Path(const char* name) const { return (dir_ / name).string(); }

    static void Write(const std::string& path, const std::string& data)
    {
        std::ofstream(path, std::ios::binary) << data;
    }
    // Reads the whole file in binary; a file that cannot be opened reads as empty.
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Runs the tool through the shell with both output streams sent to files in the directory. A
    // run ended by a signal gives -1.
    int Run(const std::string& arguments)
    {
        std::string command =
            std::string(RUNSCRIPT_PATH) + " " + arguments + " >" + Path("stdout") + " 2>" + Path("stderr");
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Stdout() const { return Read(Path("stdout")); }
    std::string Stderr() const { return Read(Path("stderr")); }

    fs::path dir_;
};

TEST_F(RunScriptToolTest, RunsANamedScriptWithArguments)
{
    // Traces: main 5 7 prints fact(5) = 120 and answers 100 + 7 = 107, using the 100 that init
    // stored in global.base first. main -1 0.5 prints fact(-1) = 1, since -1 <= 1 stops at once,
    // and answers 100.5, shown as 100.50. fact 4 99 ignores the undeclared second argument. The
    // shell strips the quotes, so 'two words' arrives as one argument.
    struct Case {
        const char* name;
        std::string arguments;
        const char* output;
    } cases[] = {
        {"numbers", "main 5 7", "init ran\n120\nresult: 107\n"},
        {"recursion", "fact 10", "init ran\nresult: 3628800\n"},
        {"text argument, found without its prefix", "greet world", "init ran\nresult: hello world\n"},
        {"found by its whole name", "ksl_Script_greet 'two words'", "init ran\nresult: hello two words\n"},
        {"a number with trailing text stays text", "greet 12abc", "init ran\nresult: hello 12abc\n"},
        {"arguments beyond the declared ones", "fact 4 99", "init ran\nresult: 24\n"},
        {"negative and fractional numbers", "main -1 0.5", "init ran\n1\nresult: 100.50\n"},
    };
    for (const Case& c : cases) {
        // Every case starts a new process, so init runs and prints before each script.
        EXPECT_EQ(Run(Path("game.unx") + " " + c.arguments), 0) << c.name << "\n" << Stderr();
        EXPECT_EQ(Stdout(), c.output) << c.name;
    }
    // The runner's own diagnostics go to standard error.
    EXPECT_NE(Stderr().find("Script_Init called with Script_Main_number"), std::string::npos) << Stderr();
}

TEST_F(RunScriptToolTest, BadInputIsAClearErrorWithStatusOne)
{
    Write(Path("junk.unx"), "this is not a game data file at all");
    Write(Path("empty.unx"), "");
    // cut keeps the first half of a sound game file, so it begins like a game file but ends
    // partway through.
    std::string cut = Read(Path("game.unx"));
    cut.resize(cut.size() / 2);
    Write(Path("cut.unx"), cut);

    struct Case {
        const char* name;
        std::string arguments;
        std::string message;
    } cases[] = {
        {"missing file", Path("missing.unx") + " main", "runscript: cannot read " + Path("missing.unx")},
        {"empty file", Path("empty.unx") + " main", "is not a game data file: it is empty"},
        {"not a game file", Path("junk.unx") + " main",
         "runscript: " + Path("junk.unx") + ": not a valid game data file\nError on load"},
        {"truncated game file", Path("cut.unx") + " main", "not a valid game data file"},
        {"unknown script", Path("game.unx") + " nope", "has no script named 'nope'"},
        {"script error", Path("game.unx") + " broken", ": script error\n"},
        // The companion beside the game names the source line.
        {"script error line", Path("game.unx") + " broken", " at broken (line 2) - return argument0 * 2;\n"},
    };
    for (const Case& c : cases) {
        // Every bad input ends with status 1 and no result line.
        EXPECT_EQ(Run(c.arguments), 1) << c.name << "\n" << Stderr();
        EXPECT_NE(Stderr().find(c.message), std::string::npos) << c.name << "\n" << Stderr();
        EXPECT_EQ(Stdout().find("result:"), std::string::npos) << c.name;
    }
    // A game file with no script name is a usage fault, status 2.
    EXPECT_EQ(Run(Path("game.unx")), 2);
    EXPECT_NE(Stderr().find("usage: runscript <game.unx> <script name> [args...]"), std::string::npos);
}

// A script that calls the callee inside a try and answers the caught
// exception's "message" and class name. The try prologue pushes the catch
// offset (84: the byte after the body) and no finally (-1).
std::string Guard(const std::string& name, const std::string& callee)
{
    // Byte trace to the catch: each push.d takes 12 bytes, each conversion and popz 4, and each
    // call 8. The prologue thus ends at 44, the callee call and its popz at 56, and the unhook and
    // popz at 68. push.s ends at 76, and conv.s.v and ret.v end at 84, where the handler begins.
    // The one local holds the caught value as e, and the answer is its message, a space, then its
    // class name.
    return "code " + name + " locals 1\n"
           " push.d -1\n conv.d.v\n push.d 84\n conv.d.v\n call.i @@try_hook@@ 2\n popz.v\n"
           " call.i " + callee + " 0\n popz.v\n"
           " call.i @@try_unhook@@ 0\n popz.v\n push.s \"not caught\"\n conv.s.v\n ret.v\n"
           // catch (e): the handler ends its try first
           " call.i @@try_unhook@@ 0\n popz.v\n call.i @@finish_catch@@ 0\n popz.v\n pop.v.v local $e$\n"
           " push.s \"message\"\n conv.s.v\n push.v local $e$\n call.i variable_struct_get 2\n"
           " push.s \" \"\n conv.s.v\n add.v.v\n push.v local $e$\n call.i instanceof 1\n add.v.v\n ret.v\n"
           "end\n"
           "script " + name + " " + name + "\n";
}

std::string Entry(const std::string& name, const std::string& body)
{
    // Wraps a body in a code entry and a script of the same name. The body supplies its own ret.v,
    // or none when it only runs for its error.
    return "code " + name + "\n" + body + "end\nscript " + name + " " + name + "\n";
}

// Runtime errors in a real run: each becomes a script exception a caller's
// try catches as the exception struct, or, uncaught, ends the run with the
// report and status 1.
TEST_F(RunScriptToolTest, RuntimeErrorsAreScriptExceptions)
{
    // The Guard scripts wrap divz, conv_d and calls_cmp, so the same errors are checked both
    // caught and uncaught. This game is built without a companion.
    const std::string game = "header\n version 17\nend\n" +
                             Entry("divz", " push.i.i 1\n push.i.i 0\n div.i.i\n popz.i\n") +
                             Entry("conv_d", " push.s \"abc\"\n conv.s.d\n conv.d.v\n ret.v\n") +
                             Entry("conv_i", " push.s \"abc\"\n conv.s.i\n conv.i.v\n ret.v\n") +
                             Entry("conv_l", " push.s \"abc\"\n conv.s.l\n conv.l.v\n ret.v\n") +
                             Entry("conv_b", " push.s \"maybe\"\n conv.s.b\n conv.b.v\n ret.v\n") +
                             // a typed comparison of a text with a number, in a callee
                             Entry("cmp", " push.d 1\n push.s \"abc\"\n set.s.d lt\n conv.b.v\n ret.v\n") +
                             Entry("calls_cmp", " call.i cmp 0\n ret.v\n") +
                             Entry("unum", " push.d 42\n conv.d.v\n call.i @@throw@@ 1\n popz.v\n") +
                             Entry("ustr", " push.s \"oops\"\n conv.s.v\n call.i @@throw@@ 1\n popz.v\n") +
                             Entry("float_d", " push.f 2.75\n conv.f.d\n conv.d.v\n ret.v\n") +
                             Entry("float_v", " push.f 2.75\n conv.f.v\n ret.v\n") +
                             // deep(n) = n levels of script calls; forever never ends
                             "code deep args 1\n push.v -13 $#0$\n push.d 0\n conv.d.v\n set.v.v le\n bf rec\n"
                             " push.d 0\n conv.d.v\n ret.v\nrec:\n push.v -13 $#0$\n push.d 1\n conv.d.v\n sub.v.v\n"
                             " call.i deep 1\n push.d 1\n conv.d.v\n add.v.v\n ret.v\nend\nscript deep deep\n" +
                             Entry("forever", " call.i forever 0\n ret.v\n") +
                             // g[0][grow()] = 5: grow() moves g's elements between the
                             // element reference (pushac) and the store (popaf)
                             Entry("init", " push.i 1\n conv.i.v\n call.i array_create 1\n pop.v.v global $g$\n") +
                             Entry("grow", " push.d 100000\n conv.d.v\n push.v global $g$\n call.i array_resize 2\n"
                                           " popz.v\n push.d 1\n conv.d.v\n ret.v\n") +
                             Entry("grow_write", " call.i init 0\n popz.v\n push.d 5\n conv.d.v\n push.v global $g$\n"
                                                 " push.i 0\n pushac\n call.i grow 0\n popz.v\n push.i 1\n popaf\n"
                                                 " push.v global $g$\n push.i 0\n pushaf\n push.i 1\n pushaf\n ret.v\n") +
                             Guard("guard_div", "divz") + Guard("guard_conv", "conv_d") +
                             Guard("guard_cmp", "calls_cmp");
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    Write(Path("errors.unx"), std::string(file.begin(), file.end()));

    // The stack cap is a build option (smaller in the sanitizer build): the
    // deep case recurses to the same share of it in every build, 200,000
    // levels under 64 MiB.
    const std::string deep = std::to_string(200000 * KILN_VM_STACK_MAX_MB / 64);
    // guard_cmp shows that an error raised two calls down still reaches the caller's try.
    // grow_write answers 5 because the element reference taken before grow() resized g still
    // stores into g[0][1], which is read back.
    struct Case {
        std::string script;
        int status;
        std::string out;  // standard output (status 0) or a part of standard error
    } cases[] = {
        {"guard_div", 0, "result: DoDiv :: Divide by zero VXKSLException\n"},
        {"guard_conv", 0, "result: unable to convert string \"abc\" to float VXKSLException\n"},
        {"guard_cmp", 0, "result: unable to convert string \"abc\" to float VXKSLException\n"},
        {"float_d", 0, "result: 2\n"},
        {"float_v", 0, "result: 2.75\n"},
        // The stack doubles as it grows: 200,000 levels take moments; with
        // no end the interpreter stops at its cap.
        {"deep " + deep, 0, "result: " + deep + "\n"},
        {"forever", 1, "stack overflow in forever\n"},
        {"grow_write", 0, "result: 5\n"},
        {"divz", 1, "DoDiv :: Divide by zero\n"},
        {"unum", 1, "Unable to find a handler for exception 42\n"},
        {"ustr", 1, "Unable to find a handler for exception oops\n"},
        {"conv_d", 1, "unable to convert string \"abc\" to float\n"},
        {"conv_i", 1, "unable to convert string \"abc\" to int64\n"},
        {"conv_l", 1, "unable to convert string \"abc\" to int64\n"},
        {"conv_b", 1, "unable to convert string \"maybe\" to bool\n"},
        {"calls_cmp", 1, "unable to convert string \"abc\" to float\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(Path("errors.unx") + " " + c.script), c.status) << c.script << "\n" << Stderr();
        // Status 0 cases compare the whole standard output.
        if (c.status == 0) {
            EXPECT_EQ(Stdout(), c.out) << c.script << "\n" << Stderr();
            continue;
        }
        EXPECT_EQ(Stdout().find("result:"), std::string::npos) << c.script;
        // The uncaught exception's report, then the tool's line.
        EXPECT_NE(Stderr().find("ERROR!!! :: ####"), std::string::npos) << c.script << "\n" << Stderr();
        // The message must directly follow the tool's line, so another message or a different
        // order fails the case.
        EXPECT_NE(Stderr().find("runscript: " + Path("errors.unx") + ": script error\n" + c.out), std::string::npos)
            << c.script << "\n" << Stderr();
    }

    // The report of the runaway recursion: its first and last 50 call-stack
    // lines, with one line between them counting the rest.
    ASSERT_EQ(Run(Path("errors.unx") + " forever"), 1);
    // The report opens with a rule of 92 '#' characters, and the call stack follows a second such
    // rule. The trace text runs from that second rule's newline to the newline before the tool's
    // line.
    const std::string err = Stderr();
    const std::string rule(92, '#');
    // Searching from past the first rule skips it, so trace lands on the second rule line.
    const size_t trace = err.find(rule + "\n", err.find(rule) + rule.size());
    const size_t end = err.find("\nrunscript: ");
    ASSERT_NE(trace, std::string::npos) << err.substr(0, 2000);
    ASSERT_NE(end, std::string::npos) << err.substr(0, 2000);
    std::vector<std::string> lines;
    // The start skips the rule and its newline, and the length stops before the newline ahead of
    // "runscript: ".
    std::istringstream in(err.substr(trace + rule.size() + 1, end - trace - rule.size() - 1));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 101u) << err.substr(0, 8000);
    // Only the first line carries a line number.
    EXPECT_EQ(lines[0], "forever (line 0)");
    for (size_t i = 1; i < lines.size(); ++i)
        if (i != 50) {
            EXPECT_EQ(lines[i], "forever") << i;
        }
    long left = 0;
    ASSERT_EQ(sscanf(lines[50].c_str(), "... %ld call-stack lines left out ...", &left), 1) << lines[50];
    // Printing the parsed count back in the expected form rules out extra text around it.
    EXPECT_EQ(lines[50], "... " + std::to_string(left) + " call-stack lines left out ...");
    // forever got deeper than the whole deep case before the cap stopped it.
    EXPECT_GT(left, 200000 * KILN_VM_STACK_MAX_MB / 64) << "deeper than the deep case";
}

// Stack items are 4-byte granular: a value pushed above an int32 item sits
// at a 4-byte boundary, and is read in place by the fused arithmetic, by a
// built-in (its arguments are the stack) and by a script reading its
// argument. Each runs with the instruction stream on and off; in the
// sanitizer build they run clean, as by design.
TEST_F(RunScriptToolTest, ValuesAtAFourByteBoundaryRunClean)
{
    // pad leaves an int32 item under each computed value. drop stores the result in global r, pops
    // the pad and pushes r back, so ret.v returns with the pad gone.
    const std::string pad = " push.i 7\n";
    const std::string drop = " pop.v.v global $r$\n popz.i\n push.v global $r$\n ret.v\nend\n";
    // init sets global a to 1.5. arith computes 1.5 + 3 + 1.5 = 6, then 6 * 6 = 36. builtin gives
    // abs(-4.5) = 4.5, shown as 4.50, and script gives plus_one(41) = 42.
    const std::string game =
        "header\n version 17\nend\n"
        "code init\n push.d 1.5\n conv.d.v\n pop.v.v global $a$\nend\nglobal init\n"
        "code plus_one args 1\n push.v -13 $#0$\n push.d 1\n conv.d.v\n add.v.v\n ret.v\nend\n"
        "script plus_one plus_one\n"
        // (a + 3 + a) squared, through locals: 36
        "code arith locals 1\n .local 0 x\n push.d 0\n conv.d.v\n pop.v.v local $x$\n" + pad +
        " push.v global $a$\n push.i 3\n add.i.v\n push.v global $a$\n add.v.v\n pop.v.v local $x$\n"
        " push.l.v local $x$\n push.l.v local $x$\n mul.v.v\n" + drop + "script arith arith\n"
        "code builtin\n" + pad + " push.d -4.5\n conv.d.v\n call.i abs 1\n" + drop + "script builtin builtin\n"
        "code script\n" + pad + " push.d 41\n conv.d.v\n call.i plus_one 1\n" + drop + "script script script\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    Write(Path("aligned.unx"), std::string(file.begin(), file.end()));

    // The caller's setting is saved and put back afterwards, so later tests see the environment
    // they started with.
    const char* const saved = getenv("KILN_VM_FAST_OFF");
    // It is copied into a string because a later setenv or unsetenv may invalidate the pointer
    // getenv returned.
    const std::string restore = saved != nullptr ? saved : "";
    const struct {
        const char* script;
        const char* out;
    } cases[] = {{"arith", "result: 36\n"}, {"builtin", "result: 4.50\n"}, {"script", "result: 42\n"}};
    // The tool inherits the environment through std::system, so this switches the child process.
    // Pass 0 runs with the variable unset, and pass 1 with it set to 1.
    for (int fastOff = 0; fastOff < 2; ++fastOff) {
        if (fastOff != 0)
            setenv("KILN_VM_FAST_OFF", "1", 1);
        else
            unsetenv("KILN_VM_FAST_OFF");
        for (const auto& c : cases) {
            EXPECT_EQ(Run(Path("aligned.unx") + " " + c.script), 0) << c.script << " " << fastOff << "\n" << Stderr();
            EXPECT_EQ(Stdout(), c.out) << c.script << " " << fastOff;
        }
    }
    if (saved != nullptr)
        setenv("KILN_VM_FAST_OFF", restore.c_str(), 1);
    else
        unsetenv("KILN_VM_FAST_OFF");
}

// Damaged bytecode that the loaders accept (only instruction bytes differ
// from sound code) is refused at load by the verifier, naming the entry and
// the offset; none of it runs.
TEST_F(RunScriptToolTest, DamagedCodeIsRefusedAtLoad)
{
    // The game builder accepts each case, so only the loader's verifier stands between it and a
    // run. Offsets count bytes from the start of main. push.d takes 12 bytes and conv.d.v 4, so
    // the call in the second case is at 12 + 4 = 16. The popz after two push.d is at 24, and the
    // callv after four is at 48.
    struct Case {
        const char* name;
        const char* callee;  // code entry "f", called by main; "" for none
        const char* main;
        const char* message;
    } cases[] = {
        {"popz at the top level", "", " popz.v\n", "main): popz pops below the frame at offset 0"},
        {"more call arguments than the stack holds", "",
         " push.d 1\n conv.d.v\n call.i show_debug_message 3\n popz.v\n",
         "main): call with 3 arguments pops below the frame at offset 16"},
        {"two doubles read as one value", "", " push.d 1\n push.d 2\n popz.v\n",
         "main): popz expects a .v item, the stack has a .d item at offset 24"},
        {"a double released as a string", "", " push.d 1\n popz.s\n",
         "main): popz expects a .s item, the stack has a .d item at offset 12"},
        {"a forged value called", "", " push.d 1\n push.d 2\n push.d 3\n push.d 4\n call.v 0\n popz.v\n",
         "main): callv expects a .v item, the stack has a .d item at offset 48"},
        {"a callee popping its caller's frame", " popz.v\n popz.v\n", " push.d 1\n conv.d.v\n call.i f 1\n popz.v\n",
         "Code entry 0 (f): popz pops below the frame at offset 0"},
        {"unknown break sub-operation", "", " break 0x1234\n", "main): unknown break sub-operation 0x1234 at offset 0"},
        {"break with an operand cut off", "", " push.i 1\n popz.i\n .word 0xFF000000\n",
         "main): operand of break cut off by the end of the code at offset 12"},
        {"push.l without its operand", "", " .word 0x8155FFF9\n popz.v\n", "main): unknown opcode 0x81 at offset 0"},
        {"a constant push without its operand (its value would be the next instruction)", "",
         " .word 0x80918080\n .word 0x807E8045\n popz.v\n", "main): pushv.f without its operand at offset 0"},
        {"a script call without its operand", "", " push.i 1\n .word 0x99020000\n popz.v\n",
         "main): call.i without its function operand at offset 8"},
        {"a branch into an operand", "", " push.d 1\n popz.d\n .word 0xB67FFFFD\n",
         "main): b goes to 4, which is not an instruction of the code at offset 16"},
        {"a loop that grows the stack", "", "top:\n push.i 1\n b top\n",
         "main): paths joining at 0 disagree on the stack (0 and 1 items) at offset 8"},
        {"a conversion to no type", "", " push.i 1\n .word 0x07920000\n popz.i\n",
         "main): conv.i.u: not a pair of item types at offset 8"},
        {"a typed result read as a value", "", " push.d 1\n push.d 2\n",
         "main): the code ends with a .d item where its result is read"},
        {"a try whose catch is inside an instruction", "",
         " push.d -1\n conv.d.v\n push.d 8\n conv.d.v\n conv.v.v 2\n call.i @@try_hook@@ 2\n popz.v\n",
         "main): try handler at 8 is not an instruction of the code at offset 36"},
        {"a try whose catch starts with another stack", "",
         " push.b false\n conv.b.v\n push.i.i -1\n conv.i.v\n call.i @@try_hook@@ 2\n popz.v\n",
         "main): paths joining at 0 disagree on the stack (0 and 1 items) at offset 20"},
        {"a struct with-block ended twice", "",
         " push.d 1\n conv.d.v\n pushenv e struct\nt:\n popenv t\n popenv t\ne:\n",
         "main): popenv without a with-record on the stack at offset 24"},
    };
    for (const Case& c : cases) {
        std::string text = "header\n version 17\nend\n";
        // f is emitted before main, so it is code entry 0, as the callee case's message expects.
        if (c.callee[0] != '\0')
            text += std::string("code f args 1\n") + c.callee + "end\nscript f f\n";
        text += std::string("code main\n") + c.main + "end\nscript main main\n";
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build(text, file, errors)) << c.name << ": "
                                                           << (errors.empty() ? "" : errors[0].message);
        Write(Path("damaged.unx"), std::string(file.begin(), file.end()));
        EXPECT_EQ(Run(Path("damaged.unx") + " main"), 1) << c.name << "\n" << Stderr();
        // The loader's general refusal comes first, and the verifier's line for the entry follows
        // it.
        EXPECT_NE(Stderr().find("not a valid game data file\nError on load\nCode entry "), std::string::npos)
            << c.name << "\n" << Stderr();
        EXPECT_NE(Stderr().find(c.message), std::string::npos) << c.name << "\n" << Stderr();
        // Nothing from main ran, so no result line appears.
        EXPECT_EQ(Stdout().find("result:"), std::string::npos) << c.name;
    }
}

} // namespace

namespace {

using namespace bytecode_text;

// Drives each container kind through the game's normal start-up. The stack pops its last push, 3.
// The queue copied by write and read dequeues a and then holds 1 item. The priority queue deletes
// y, which was added with the lower priority 1.
TEST_F(RunScriptToolTest, ContainersOfEveryKindThroughTheRealStartUp)
{
    std::string code = "code main\n";
    code += Set("s", Call("ds_stack_create", {}));
    code += Drop(Call("ds_stack_push", {G("s"), N(1), N(2), N(3)}));
    code += Show(Call("ds_stack_pop", {G("s")}));
    code += Set("q", Call("ds_queue_create", {}));
    code += Drop(Call("ds_queue_enqueue", {G("q"), S("a"), S("b")}));
    code += Set("r", Call("ds_queue_create", {}));
    code += Drop(Call("ds_queue_read", {G("r"), Call("ds_queue_write", {G("q")})}));
    code += Show(Call("ds_queue_dequeue", {G("r")}));
    code += Show(Call("ds_queue_size", {G("r")}));
    code += Set("p", Call("ds_priority_create", {}));
    code += Drop(Call("ds_priority_add", {G("p"), S("x"), N(3)}));
    code += Drop(Call("ds_priority_add", {G("p"), S("y"), N(1)}));
    code += Show(Call("ds_priority_delete_min", {G("p")}));
    code += Set("g", Call("ds_grid_create", {N(2), N(2)}));
    // The region covers x and y from 0 to 1, the whole 2 by 2 grid, so the sum over it is 4 * 5 =
    // 20. Cell (1,0), set to -1 after that, reads back -1.
    code += Drop(Call("ds_grid_set_region", {G("g"), N(0), N(0), N(1), N(1), N(5)}));
    code += Show(Call("ds_grid_get_sum", {G("g"), N(0), N(0), N(1), N(1)}));
    code += Drop(Call("ds_grid_set", {G("g"), N(1), N(0), N(-1)}));
    code += Show(Call("ds_grid_get", {G("g"), N(1), N(0)}));
    // main returns the grid's written form, so the tool prints it as the result, after the shown
    // values.
    code += Call("ds_grid_write", {G("g")}) + " ret.v\nend\nscript main main\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build("header\n version 17\nend\n" + code, file, errors))
        << (errors.empty() ? "" : errors[0].message);
    Write(Path("ds.unx"), std::string(file.begin(), file.end()));
    ASSERT_EQ(Run(Path("ds.unx") + " main"), 0) << Stderr();
    EXPECT_NE(Stdout().find("3\na\n1\ny\n20\n-1\n"), std::string::npos) << Stdout();
    // Cells column by column: (0,0) 5, (0,1) 5, (1,0) -1, (1,1) 5.
    EXPECT_NE(Stdout().find("5B0200000200000002000000" "000000000000000000001440" "000000000000000000001440"
                            "00000000000000000000F0BF" "000000000000000000001440"),
              std::string::npos)
        << Stdout();
}

} // namespace
