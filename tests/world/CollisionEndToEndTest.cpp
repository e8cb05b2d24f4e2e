// End to end: runscript, through the runner's real start-up, creates three
// instances of a solid object through the creation core (each enters the
// collision tree), destroys one, and counts what remains with the
// instance_number core.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"

namespace {

namespace fs = std::filesystem;

// main: a = instance_create_depth(0, 0, 0, wall); twice more;
// instance_destroy(a); instance_destroy(a); return instance_number(wall)
const char* const kGame =
    "header\n"
    " version 17\n"
    "end\n"
    "code main\n"
    " push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n"
    " call.i instance_create_depth 4\n"
    " pop.v.v global $a$\n"
    " push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 5\n conv.d.v\n"
    " call.i instance_create_depth 4\n"
    " popz.v\n"
    " push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 9\n conv.d.v\n"
    " call.i instance_create_depth 4\n"
    " popz.v\n"
    " push.v global $a$\n"
    " call.i instance_destroy 1\n"
    " popz.v\n"
    " push.v global $a$\n"
    " call.i instance_destroy 1\n"
    " popz.v\n"
    " push.d 0\n conv.d.v\n"
    " call.i instance_number 1\n"
    " ret.v\n"
    "end\n"
    "script main main\n"
    "object wall\n"
    " solid 1\n"
    "end\n";

// Returns the file's whole contents; used here for the captured stdout and stderr of runscript.
std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the game's main in runscript; stdout, or "" on failure.
std::string RunMain(const char* text, const char* tag)
{
    // The tag and the process id keep each call's files apart, so the two tests and parallel test
    // processes never share a directory. For example, tag "gameend" in process 4242 gives
    // kiln_gameend_4242.
    const fs::path dir = fs::temp_directory_path() / (std::string("kiln_") + tag + "_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    // On a build failure only the builder's first error is reported, with its line; the caller
    // then compares "" with its expected output.
    if (!GameBuilder_Build(text, file, errors)) {
        ADD_FAILURE() << errors[0].line << ": " << errors[0].message;
        return "";
    }
    const std::string game = (dir / "game.unx").string();
    // The temporary stream is closed at the end of this statement, so the game file is fully
    // written before runscript opens it.
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
    const int status = std::system((std::string(RUNSCRIPT_PATH) + " " + game + " main >" + out + " 2>" + err).c_str());
    // A non-zero exit only records a failure here, and stdout is still read and returned, so the
    // caller's comparison also shows what was printed. The message carries stderr.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Read(err);
    std::string result = Read(out);
    fs::remove_all(dir);
    return result;
}

// main calls game_end twice; the game-end function (KLEN) runs once.
TEST(CollisionEndToEnd, GameEndRunsTheGameEndFunctionsOnce)
{
    // bye prints "bye" and ends with exit.i. main calls game_end twice and then returns 3.
    const char* const game =
        "header\n version 17\nend\n"
        "code bye\n push.s \"bye\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n exit.i\nend\n"
        "code main\n call.i game_end 0\n popz.v\n call.i game_end 0\n popz.v\n"
        " push.d 3\n conv.d.v\n ret.v\nend\n"
        "script main main\n"
        "gameend bye\n";
    // "bye" appears once although game_end is called twice. It is followed by runscript's "result:
    // 3" line for main's return value.
    EXPECT_EQ(RunMain(game, "gameend"), "bye\nresult: 3\n");
}

// Same steps as RunMain, but ASSERT stops the test at once if the build fails or the process does
// not exit normally.
TEST(CollisionEndToEnd, CreatedInstancesAreCountedAndDestroyedOnce)
{
    const fs::path dir = fs::temp_directory_path() / ("kiln_collision_e2e_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(kGame, file, errors)) << errors[0].line << ": " << errors[0].message;
    const std::string game = (dir / "game.unx").string();
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
    const int status = std::system((std::string(RUNSCRIPT_PATH) + " " + game + " main >" + out + " 2>" + err).c_str());
    // WEXITSTATUS only has a meaning after a normal exit, so that is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << Read(err);
    // Three walls are created and a is destroyed twice, so a count of 2 shows the second destroy
    // removed no other instance.
    EXPECT_EQ(Read(out), "result: 2\n") << Read(err);
    fs::remove_all(dir);
}

}  // namespace
