// The sequence built-ins in a real run: runscript, as a process, loads a
// game made by the game builder (its start-up registers the families and
// reads TMLN and TAGS) and runs scripts that call them, on data as deep as
// a script can build.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"

namespace {

// Arguments are pushed last first. ts makes a time source whose callback is
// script ts itself (function index 100000); tags tags the script "tags".
const char* const kSequenceRunScriptGame =
    "header\n version 17\n major 2\nend\n"
    "code ts\n"
    " push.d 100000\n conv.d.v\n push.d 0\n conv.d.v\n push.d 1\n conv.d.v\n push.d 0\n conv.d.v\n"
    " call.i time_source_create 4\n ret.v\n"
    "end\n"
    "code tags\n"
    " push.s \"level\"\n conv.s.v\n push.s \"tags\"\n conv.s.v\n call.i asset_add_tags 2\n popz.v\n"
    " push.s \"Boss\"\n conv.s.v\n push.s \"tags\"\n conv.s.v\n call.i asset_add_tags 2\n popz.v\n"
    " push.s \"tags\"\n conv.s.v\n call.i asset_get_tags 1\n ret.v\n"
    "end\n"
    "code named\n"
    " push.d -1\n conv.d.v\n push.s \"enemy\"\n conv.s.v\n call.i tag_get_asset_ids 2\n ret.v\n"
    "end\n"
    "script ts ts\n"
    "script tags tags\n"
    "script named named\n"
    "timeline tl\n moment 0 ts\nend\n"
    "tags\n tag \"enemy\"\n asset 8 0 \"enemy\"\n asset 6 2 \"enemy\"\nend\n";

std::string RunScript(const std::string& game, const char* script)
{
    // Each test runs in its own process, perhaps beside another of this file.
    const std::string out = ::testing::TempDir() + "kiln_seq_out_" + std::to_string(getpid()) + ".txt";
    const std::string command = std::string(RUNSCRIPT_PATH) + " " + game + " " + script + " >" + out + " 2>/dev/null";
    const int status = std::system(command.c_str());
    std::ifstream file(out);
    std::stringstream text;
    text << file.rdbuf();
    std::remove(out.c_str());
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "failed: ") + text.str();
}

TEST(SequenceRunScriptTest, ScriptsReachTimeSourcesAndTagsInARealRun)
{
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(kSequenceRunScriptGame, file, errors)) << errors[0].message;
    const std::string game = ::testing::TempDir() + "kiln_seq_game.unx";
    {
        std::ofstream out(game, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    EXPECT_EQ(RunScript(game, "ts"), "result: 3\n") << "the first source of a game is 3";
    EXPECT_EQ(RunScript(game, "tags"), "result: [ \"level\",\"Boss\" ]\n");
    EXPECT_EQ(RunScript(game, "named"), "result: [ 0,2 ]\n");
    std::remove(game.c_str());
}

// A chain of 100,000 time sources, each the child of the one before: start,
// pause, resume, stop and reset walk it from the top, the last is found by
// id, and destroying the top's tree deletes it all. "chain" answers the last
// one's existence before and after the destroy; "chain_left" leaves the
// chain for the game's unload.
std::string ChainBody(bool destroy)
{
    auto top = [](const char* call) { return std::string(" push.v local $top$\n call.i ") + call + " 1\n popz.v\n"; };
    // time_source_create(parent, 1, 1, chain): one frame, callback script 0.
    const std::string create = " push.d 100000\n conv.d.v\n push.d 1\n conv.d.v\n push.d 1\n conv.d.v\n";
    std::string body = create + " push.d 1\n conv.d.v\n call.i time_source_create 4\n pop.v.v local $top$\n"
                       " push.v local $top$\n pop.v.v local $last$\n push.d 1\n conv.d.v\n pop.v.v local $i$\n"
                       "top:\n" + create +
                       " push.v local $last$\n call.i time_source_create 4\n pop.v.v local $last$\n"
                       " push.v local $i$\n push.d 1\n conv.d.v\n add.v.v\n pop.v.v local $i$\n"
                       " push.v local $i$\n push.d 100000\n conv.d.v\n set.v.v lt\n bt top\n" +
                       top("time_source_start") + top("time_source_pause") + top("time_source_resume") +
                       top("time_source_stop") + top("time_source_reset") +
                       " push.v local $last$\n call.i time_source_exists 1\n call.i string 1\n";
    if (destroy)
        body += " push.d 1\n conv.d.v\n push.v local $top$\n call.i time_source_destroy 2\n popz.v\n"
                " push.v local $last$\n call.i time_source_exists 1\n call.i string 1\n add.v.v\n";
    return body + " ret.v\n";
}

TEST(SequenceRunScriptTest, DeepChainsOfTimeSourcesNeverOverflowTheStack)
{
    const std::string text = "header\n version 17\n major 2\nend\n"
                             "code chain locals 4\n" + ChainBody(true) + "end\n"
                             "code chain_left locals 4\n" + ChainBody(false) + "end\n"
                             "script chain chain\nscript chain_left chain_left\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(text, file, errors)) << errors[0].line << ": " << errors[0].message;
    const std::string game = ::testing::TempDir() + "kiln_seq_chain.unx";
    {
        std::ofstream out(game, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    EXPECT_EQ(RunScript(game, "chain"), "result: 10\n");
    EXPECT_EQ(RunScript(game, "chain_left"), "result: 1\n");
    std::remove(game.c_str());
}

} // namespace
