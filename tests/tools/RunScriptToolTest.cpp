// The runscript command line as a real process on game files written by the
// game builder into a temporary directory: a global script runs first, the
// named script gets its arguments (numbers or strings) and its prints and
// result come out on standard output; bad input gives a clear message and
// status 1.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"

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
        ASSERT_TRUE(GameBuilder_Build(kGame, file, errors, &companion))
            << (errors.empty() ? "" : errors[0].message);
        Write(Path("game.unx"), std::string(file.begin(), file.end()));
        Write(Path("game.vxdebug"), std::string(companion.begin(), companion.end()));
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const char* name) const { return (dir_ / name).string(); }

    static void Write(const std::string& path, const std::string& data)
    {
        std::ofstream(path, std::ios::binary) << data;
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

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
        EXPECT_EQ(Run(c.arguments), 1) << c.name << "\n" << Stderr();
        EXPECT_NE(Stderr().find(c.message), std::string::npos) << c.name << "\n" << Stderr();
        EXPECT_EQ(Stdout().find("result:"), std::string::npos) << c.name;
    }
    EXPECT_EQ(Run(Path("game.unx")), 2);
    EXPECT_NE(Stderr().find("usage: runscript <game.unx> <script name> [args...]"), std::string::npos);
}

} // namespace
