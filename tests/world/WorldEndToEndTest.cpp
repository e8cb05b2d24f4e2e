// End to end: a game made by the game builder runs in runscript, a separate
// process going through the runner's real start-up (RegisterAllFunctions,
// both loader passes, the script preparation). The script makes a parent and
// a child instance, whose inherited create event sets an instance variable,
// then uses with (parent), with (child), nested with-blocks over instance
// ids reading other's variables, and variable access through an object
// index and an instance id.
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

// main: a = instance_create_depth(0, 0, 0, parent); b = ... child;
// with (parent) hp += 1; with (child) hp += 5;
// with (a) with (b) hp = hp + other.hp;
// show_debug_message(child.hp); return parent.hp * 100 + b.hp
const char* const kWorldGame =
    "header\n"
    " version 17\n"
    "end\n"
    "code parent_create\n"
    " push.d 10\n"
    " conv.d.v\n"
    " pop.v.v self $hp$\n"
    " exit.i\n"
    "end\n"
    "code main\n"
    " push.d 0\n"
    " conv.d.v\n"
    " push.d 0\n"
    " conv.d.v\n"
    " push.d 0\n"
    " conv.d.v\n"
    " push.d 0\n"
    " conv.d.v\n"
    " call.i instance_create_depth 4\n"
    " pop.v.v global $a$\n"
    " push.d 1\n"
    " conv.d.v\n"
    " push.d 0\n"
    " conv.d.v\n"
    " push.d 0\n"
    " conv.d.v\n"
    " push.d 0\n"
    " conv.d.v\n"
    " call.i instance_create_depth 4\n"
    " pop.v.v global $b$\n"
    " push.i.i 0\n"
    " pushenv w1end\n"
    "w1top:\n"
    " push.v self $hp$\n"
    " push.d 1\n"
    " conv.d.v\n"
    " add.v.v\n"
    " pop.v.v self $hp$\n"
    "w1end:\n"
    " popenv w1top\n"
    " push.i.i 1\n"
    " pushenv w2end\n"
    "w2top:\n"
    " push.v self $hp$\n"
    " push.d 5\n"
    " conv.d.v\n"
    " add.v.v\n"
    " pop.v.v self $hp$\n"
    "w2end:\n"
    " popenv w2top\n"
    " push.v global $a$\n"
    " push.i.i -9\n"
    " pushenv w3end\n"
    "w3top:\n"
    " push.v global $b$\n"
    " push.i.i -9\n"
    " pushenv w4end\n"
    "w4top:\n"
    " push.v self $hp$\n"
    " push.v other $hp$\n"
    " add.v.v\n"
    " pop.v.v self $hp$\n"
    "w4end:\n"
    " popenv w4top\n"
    "w3end:\n"
    " popenv w3top\n"
    " push.v 1 $hp$\n"
    " call.i show_debug_message 1\n"
    " popz.v\n"
    " push.v 0 $hp$\n"
    " push.d 100\n"
    " conv.d.v\n"
    " mul.v.v\n"
    " push.v global $b$\n"
    " conv.v.i\n"
    " push.v stack $hp$\n"
    " add.v.v\n"
    " ret.v\n"
    "end\n"
    "script main main\n"
    "object parent\n"
    " event 0 0 parent_create\n"
    "end\n"
    "object child\n"
    " parent 0\n"
    "end\n"
;

std::string ReadWorldFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(WorldEndToEnd, AGameRunsWithParentOtherAndInstanceVariables)
{
    const fs::path dir = fs::temp_directory_path() / ("kiln_world_e2e_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(kWorldGame, file, errors)) << errors[0].line << ": " << errors[0].message;
    const std::string game = (dir / "game.unx").string();
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
    const int status = std::system((std::string(RUNSCRIPT_PATH) + " " + game + " main >" + out + " 2>" + err).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadWorldFile(err);
    // child.hp: 10 from the parent's create, +1 (with parent), +5 (with
    // child), + a's 11 (other inside the nested with) = 27.
    EXPECT_EQ(ReadWorldFile(out), "27\nresult: 1127\n") << ReadWorldFile(err);
    // The OBJT chunk went through the chunk pass.
    EXPECT_NE(ReadWorldFile(err).find("Process Chunk: OBJT"), std::string::npos);
    fs::remove_all(dir);
}

} // namespace
