// The file family in a real run of kiln-runner -headless: a game made by the
// game builder reads its command-line parameters and an environment
// variable, keeps a high score, and leaves a text file open for writing at
// its end. A second run reads the high-score table back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/ProcessTestSupport.h"

namespace {

using process_test::ExpectInOrder;
using process_test::RunResult;
namespace fs = std::filesystem;

std::string FileShow(const std::string& push)
{
    return push + " call.i show_debug_message 1\n popz.v\n";
}

std::string FileStr(const std::string& text)
{
    return " push.s \"" + text + "\"\n conv.s.v\n";
}

std::string Int(int v)
{
    return " push.i " + std::to_string(v) + "\n conv.i.v\n";
}

using FileProcess = process_test::RunnerProcess;

TEST_F(FileProcess, ParametersEnvironmentHighScoresAndOpenFilesInRealRuns)
{
    const std::vector<std::string> tokens = {"-headless", "-game", "../games/files.unx", "alpha", "beta"};
    std::string code = "code init locals 1\n" + FileShow(" call.i parameter_count 0\n");
    for (int i = -1; i <= static_cast<int>(tokens.size()); ++i)
        code += FileStr("[") + Int(i) + " call.i parameter_string 1\n add.v.v\n" + FileStr("]") + " add.v.v\n" +
                " call.i show_debug_message 1\n popz.v\n";
    code += FileShow(FileStr("KILN_FILE_VAR") + " call.i environment_get_variable 1\n") +
            FileShow(Int(1) + " call.i highscore_name 1\n") + FileShow(Int(1) + " call.i highscore_value 1\n") +
            Int(5) + FileStr("Al") + " call.i highscore_add 2\n popz.v\n" + FileStr("end.txt") +
            " call.i file_text_open_write 1\n pop.v.v local $f$\n" + FileStr("kept") +
            " push.v local $f$\n call.i file_text_write_string 2\n popz.v\n"
            " call.i game_end 0\n popz.v\nend\n";
    Game("games/files.unx", "header\n version 17\n name \"filegame\"\n rooms 0\nend\n" + code +
                                "script init init\nglobal init\n");
    std::string args;
    for (const std::string& t : tokens)
        args += t + " ";
    // The variable reaches the runner through the test's environment.
    setenv("KILN_FILE_VAR", "from-test", 1);
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> expected = {std::to_string(tokens.size()) + "\n", "[]\n"};
    for (const std::string& t : tokens)
        expected.push_back("[" + t + "]\n");
    expected.insert(expected.end(), {"[]\n", "from-test\n", "<nobody>\n", "0\n"});
    ExpectInOrder(r.out, expected);
    const std::string save = dir_ + "/home/.config/filegame/";
    std::stringstream text;
    text << std::ifstream(save + "end.txt").rdbuf();
    EXPECT_EQ(text.str(), "kept");
    EXPECT_EQ(fs::file_size(save + "hiscore.dat"), 164u);

    const RunResult again = Run(args);
    unsetenv("KILN_FILE_VAR");
    EXPECT_EQ(again.status, 0) << again.out;
    ExpectInOrder(again.out, {"from-test\n", "Al\n", "5\n"});
}

} // namespace
