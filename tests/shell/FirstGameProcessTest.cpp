// The first game end to end: the checked-in headless game (tests/data/
// headless.txt, the older file format) run by the runner as a process from a
// temporary directory holding a link of the runner and assets/game.unx. Its
// step event prints 1 to 10 and then ends the game. Under the sanitizer build
// the runner is the sanitized one, so every run also shows a clean shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/ProcessTestSupport.h"

namespace {

using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;

constexpr int kLines = 10;  // the count at which the game ends

std::string HeadlessText()
{
    return process_test::SourceText("tests/data/headless.txt");
}

// The text with one line replaced (the line must be there).
std::string Replaced(std::string text, const std::string& line, const std::string& by)
{
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos)
        text.replace(at, line.size(), by);
    return text;
}

// The lines that are whole numbers, after the main loop started, are 1 to
// last in order (nothing else the runner prints is a bare number).
void ExpectCount(const std::string& out, int last)
{
    const size_t loop = out.find("Entering main loop.\n");
    ASSERT_NE(loop, std::string::npos) << out;
    std::vector<int> numbers;
    std::istringstream lines(out.substr(loop));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            numbers.push_back(std::stoi(line));
    std::vector<int> want;
    for (int i = 1; i <= last; ++i)
        want.push_back(i);
    EXPECT_EQ(numbers, want) << out;
}

class FirstGame : public process_test::RunnerProcess {
protected:
    RunResult TimedRun(const std::string& arguments)
    {
        const auto start = std::chrono::steady_clock::now();
        RunResult r = Run(arguments);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("[ run time ] kiln-runner %s: %.3f s\n", arguments.c_str(), seconds);
        return r;
    }
};

TEST_F(FirstGame, TheHeadlessGameCountsToItsEndAndExitsCleanly)
{
    Game("bin/assets/game.unx", HeadlessText());
    const RunResult r = TimedRun("-noaudio -headless");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"CommandLine: -noaudio -headless -game game.unx\n", "RunnerLoadGame() - assets/game.unx\n",
                          "IFF wad found\n", "Entering main loop.\n"});
    ExpectCount(r.out, kLines);
    ExpectNoSanitizerReport(r.out);
}

// The user's "-game" wins over the default game; a name is looked up in the
// bundle, a path relative to the working directory makes its directory the
// bundle (the options beside it are read).
TEST_F(FirstGame, TheUsersGameWinsByNameAndByPath)
{
    Game("bin/assets/game.unx", Replaced(HeadlessText(), "    push.d 10\n", "    push.d 2\n"));
    Game("bin/assets/other.unx", HeadlessText());
    const RunResult byName = TimedRun("-noaudio -headless -game other.unx");
    EXPECT_EQ(byName.status, 0) << byName.out;
    ExpectInOrder(byName.out, {"RunnerLoadGame() - assets/other.unx\n", "IFF wad found\n"});
    ExpectCount(byName.out, kLines);

    Game("elsewhere/some/dir/other.unx", Replaced(HeadlessText(), "    push.d 10\n", "    push.d 4\n"));
    std::ofstream(dir_ + "/elsewhere/some/dir/options.ini") << "[Linux]\nDisplayName=From The Path\n";
    const RunResult byPath = TimedRun("-noaudio -headless -game some/dir/other.unx");
    EXPECT_EQ(byPath.status, 0) << byPath.out;
    ExpectInOrder(byPath.out, {"CommandLine: -noaudio -headless -game some/dir/other.unx \n",
                               "RunnerLoadGame: other.unx\n", "INI DisplayName=From The Path\n",
                               "Loaded File ./other.unx(", "IFF wad found\n"});
    ExpectCount(byPath.out, 4);
    ExpectNoSanitizerReport(byName.out + byPath.out);
}

// The layered format (major version 2) with the debugger switched on in the
// header and a game speed of 0: the run never waits for a debugger that is
// not there, and a speed of 0 still steps.
TEST_F(FirstGame, ALayeredCopyWithTheDebuggerOnDoesNotWait)
{
    std::string text = Replaced(HeadlessText(), "    version 9\n    major 1\n    debug_off 1\n",
                                "    version 14\n    major 2\n    debug_off 0\n    speed 0\n");
    Game("bin/assets/game.unx", text);
    const RunResult r = TimedRun("-noaudio -headless");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"IFF wad found\n"});
    ExpectCount(r.out, kLines);
    ExpectNoSanitizerReport(r.out);
}

// "-exit b.unx": b runs after a ends, then the runner ends with status 0.
TEST_F(FirstGame, ExitRunsTheNextGameAfterTheFirst)
{
    Game("bin/assets/game.unx", HeadlessText());
    Game("bin/assets/b.unx", Replaced(HeadlessText(), "    push.d 10\n", "    push.d 3\n"));
    const RunResult r = TimedRun("-noaudio -headless -exit b.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    const size_t second = r.out.find("RunnerLoadGame: b.unx\n");
    ASSERT_NE(second, std::string::npos) << r.out;
    ExpectCount(r.out.substr(0, second), kLines);
    ExpectInOrder(r.out.substr(second), {"IFF wad found\n"});
    ExpectCount(r.out.substr(second), 3);
    ExpectNoSanitizerReport(r.out);
}

// A file whose size field does not match its size ends start-up with status
// 1 before any step, and names no successor.
TEST_F(FirstGame, AWrongSizeFieldEndsWithStatusOne)
{
    Game("bin/assets/game.unx", HeadlessText());
    Game("bin/assets/b.unx", HeadlessText());
    std::fstream file(dir_ + "/bin/assets/game.unx", std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(4);
    uint8_t size[4];
    file.read(reinterpret_cast<char*>(size), 4);
    size[0] = static_cast<uint8_t>(size[0] + 4);
    file.seekp(4);
    file.write(reinterpret_cast<const char*>(size), 4);
    file.close();
    const RunResult r = TimedRun("-noaudio -headless -exit b.unx");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Error attempting to load wad file with unexpected size"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Entering main loop."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("RunnerLoadGame: b.unx"), std::string::npos) << r.out;
    ExpectNoSanitizerReport(r.out);
}

} // namespace
