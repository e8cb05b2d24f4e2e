// Sounds in runscript's start-up: the sound family's registration lets the
// asset lookup find sounds by name and name them by type (2), so tags reach
// them, and the run frees the sound records before the game image.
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

// Two scripts return a tag's assets and an asset's tags. The two sounds are hum and beep. The tag
// "sfx" names asset type 2, index 1, which is beep, the second sound, so "named" expects ["beep"]
// and "tags" expects ["sfx"].
const char* const kGame =
    "header\n version 17\n major 2\nend\n"
    "code named\n push.s \"sfx\"\n conv.s.v\n call.i tag_get_assets 1\n ret.v\nend\n"
    "code tags\n push.s \"beep\"\n conv.s.v\n call.i asset_get_tags 1\n ret.v\nend\n"
    "script named named\nscript tags tags\n"
    "sound hum \"-\" 0 1 0 -1\nsound beep \"-\" 0 1 0 -1\n"
    "tags\n tag \"sfx\"\n asset 2 1 \"sfx\"\nend\n";

// Runs the runscript binary with stdout and stderr sent to a temporary file named by the process
// id. It reads the file back and removes it. A nonzero or abnormal exit prefixes "failed: " so the
// failure shows in the printed output.
std::string RunScript(const std::string& game, const char* script)
{
    const std::string out = ::testing::TempDir() + "kiln_audio_out_" + std::to_string(getpid()) + ".txt";
    const std::string command = std::string(RUNSCRIPT_PATH) + " " + game + " " + script + " >" + out + " 2>&1";
    const int status = std::system(command.c_str());
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    std::remove(out.c_str());
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "failed: ") + text.str();
}

TEST(AudioRunScriptTest, TagsReachSoundsByNameAndByType)
{
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    // errors[0] is read only when the build fails, for its message.
    ASSERT_TRUE(GameBuilder_Build(kGame, file, errors)) << errors[0].message;
    const std::string game = ::testing::TempDir() + "kiln_audio_game_" + std::to_string(getpid()) + ".unx";
    std::ofstream(game, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const std::string named = RunScript(game, "named");
    EXPECT_NE(named.find("result: [ \"beep\" ]"), std::string::npos) << named;
    const std::string tags = RunScript(game, "tags");
    EXPECT_NE(tags.find("result: [ \"sfx\" ]"), std::string::npos) << tags;
    // Any sanitizer report in either run's output fails the test, even if the results matched.
    for (const std::string& out : {named, tags})
        for (const char* report : {"LeakSanitizer", "AddressSanitizer", "runtime error:"})
            EXPECT_EQ(out.find(report), std::string::npos) << out;
    std::remove(game.c_str());
}

} // namespace
