// The save area as a game reaches it, through the real start-up: games the
// game builder makes, run as processes by runscript (a script that writes
// files) and by the runner (a save and a load across frames). A project
// name that would put the save area somewhere else gives no save area; a
// FIFO planted where a save goes fails the save at once; a save whose
// instance depth is NaN is refused when loaded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "shell/ProcessTestSupport.h"

namespace {

namespace fs = std::filesystem;
using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;

std::string SaveAreaPush(const std::string& value)
{
    if (!value.empty() && value[0] == '"')
        return " push.s " + value + "\n conv.s.v\n";
    return " push.d " + value + "\n conv.d.v\n";
}

// Calls fn with the arguments (pushed last first) and prints its result.
std::string SaveAreaShow(const std::string& fn, const std::vector<std::string>& args)
{
    std::string out;
    for (auto it = args.rbegin(); it != args.rend(); ++it)
        out += SaveAreaPush(*it);
    return out + " call.i " + fn + " " + std::to_string(args.size()) + "\n call.i show_debug_message 1\n popz.v\n";
}

// A game of the given project name whose script "main" writes a buffer to
// the name given, then saves the game to "slot.sav", printing what each
// answers.
std::string WritingGame(const std::string& project, const std::string& bufferName)
{
    return "header\n version 17\n name \"" + project + "\"\nend\n" + "code main\n" +
           SaveAreaPush("1") + SaveAreaPush("1") + SaveAreaPush("16") + " call.i buffer_create 3\n pop.v.v global $b$\n" +
           SaveAreaPush("\"" + bufferName + "\"") + " push.v global $b$\n call.i buffer_save 2\n"
           " call.i show_debug_message 1\n popz.v\n" +
           SaveAreaShow("game_save", {"\"slot.sav\""}) + " exit.i\nend\nscript main main\n";
}

class SaveAreaProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = ::testing::TempDir() + "kiln_save_area_XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        home_ = dir_ + "/home";
        fs::create_directories(home_);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Builds the game and runs its script "main" with runscript, HOME in the
    // test's directory; a run that blocks is ended after 60 s (status 124).
    RunResult RunScript(const std::string& text)
    {
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        EXPECT_TRUE(GameBuilder_Build(text, file, errors)) << (errors.empty() ? "" : errors[0].message);
        std::ofstream(dir_ + "/game.unx", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        const std::string command = "cd '" + dir_ + "' && HOME='" + home_ + "' timeout 60 " RUNSCRIPT_PATH +
                                    std::string(" game.unx main >out.txt 2>&1 </dev/null");
        RunResult result;
        const int status = system(command.c_str());
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::stringstream out;
        out << std::ifstream(dir_ + "/out.txt").rdbuf();
        result.out = out.str();
        return result;
    }

    // Every file below HOME.
    std::vector<std::string> FilesInHome() const
    {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(home_))
            if (!entry.is_directory())
                files.push_back(fs::relative(entry.path(), home_).string());
        return files;
    }

    std::string dir_, home_;
};

// A name that is empty, begins with a dot, is only dots and blanks or holds
// a separator would put the save area in the configuration folder itself,
// in home, in a hidden folder or deeper: such a game runs without a save
// area, and its writes (here to where a login autostart entry would go)
// fail and make nothing. A plain name keeps its folder.
TEST_F(SaveAreaProcess, AProjectNameThatLeavesItsFolderGivesNoSaveArea)
{
    for (const char* name : {".", "..", " ", ".config", "a/b", ""}) {
        SCOPED_TRACE(std::string("\"") + name + "\"");
        fs::remove_all(home_);
        fs::create_directories(home_);
        const RunResult r = RunScript(WritingGame(name, "autostart/evil.desktop"));
        EXPECT_EQ(r.status, 0) << r.out;
        ExpectInOrder(r.out, {"-1\n", "WARNING: Game save failed, slot.sav could not be written\n"});
        EXPECT_EQ(FilesInHome(), std::vector<std::string>{}) << r.out;
        ExpectNoSanitizerReport(r.out);
    }
    const RunResult r = RunScript(WritingGame("kilngame", "autostart/evil.desktop"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Game save failed"), std::string::npos) << r.out;
    const std::vector<std::string> made = {".config/kilngame/autostart/evil.desktop", ".config/kilngame/slot.sav"};
    std::vector<std::string> files = FilesInHome();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, made) << r.out;
}

// A FIFO where a save or a buffer goes would block an open for writing
// until some reader came: both fail at once, say so, and leave the FIFO.
TEST_F(SaveAreaProcess, AFifoInTheSaveAreaFailsTheWriteAtOnce)
{
    const std::string area = home_ + "/.config/fifogame/";
    fs::create_directories(area);
    for (const char* name : {"slot.sav", "buffer.bin"})
        ASSERT_EQ(mkfifo((area + name).c_str(), 0600), 0);
    const RunResult r = RunScript(WritingGame("fifogame", "buffer.bin"));
    EXPECT_EQ(r.status, 0) << "124 is a write that blocked\n" << r.out;
    ExpectInOrder(r.out, {"buffer_save: failed to write buffer.bin\n", "-1\n",
                          "WARNING: Game save failed, slot.sav could not be written\n"});
    for (const char* name : {"slot.sav", "buffer.bin"}) {
        struct stat st;
        EXPECT_TRUE(lstat((area + name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(area), fs::directory_iterator()), 2) << "no temporary left";
    ExpectNoSanitizerReport(r.out);
}

class SaveAreaRunner : public process_test::RunnerProcess {};

// An instance whose script set its depth to NaN is saved as it is; loading
// that save would turn the depth into a layer's whole number, which NaN has
// none of. The load is refused whole and the game plays on.
TEST_F(SaveAreaRunner, ASaveWithANanDepthIsRefusedWhenLoaded)
{
    const std::string made = SaveAreaPush("nan") + " pop.v.v self $depth$\n" + SaveAreaShow("game_save", {"\"nan.sav\""}) +
                             SaveAreaShow("game_load", {"\"nan.sav\""});
    const std::string step = SaveAreaShow("show_debug_message", {"\"a step\""}) + SaveAreaShow("game_end", {});
    Game("games/nan.unx", "header\n version 17\n name \"nandepth\"\n rooms 0\nend\n"
                          "code made\n" + made + " exit.i\nend\n"
                          "code step\n" + step + " exit.i\nend\n"
                          "object o\n event 0 0 made\n event 3 0 step\nend\n"
                          "room first\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    const RunResult r = Run("-game ../games/nan.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"Game load failed: the saved game is not loaded, its rooms are damaged\n", "a step\n"});
    ExpectNoSanitizerReport(r.out);
}

} // namespace
