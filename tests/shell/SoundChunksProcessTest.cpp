// The sound chunks in a real run: the headless game with sounds, audio
// groups and their data, run by the runner as a process. The readers log
// their steps; the groups are read only with sound on, and "-noaudio" keeps
// them unread; the run ends cleanly either way (the sound records are freed
// before the game image they point into).
#include <gtest/gtest.h>

#include <string>

#include "shell/ProcessTestSupport.h"

namespace {

using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;

class SoundChunks : public process_test::RunnerProcess {};

TEST_F(SoundChunks, TheReadersRunAtLoadAndTheGroupsOnlyWithSound)
{
    // A WAV image of two samples; the options' switch 2 turns sound on.
    const std::string wav = "UklGRigAAABXQVZFZm10IBAAAAABAAEAgLsAAAB3AQACABAAZGF0YQQAAAAAAP9/";
    Game("bin/assets/game.unx", process_test::SourceText("tests/data/headless.txt") +
                                    "options newer\n    flags 4\nend\n"
                                    "sound snd_a \"-\" 0 1 0 0\nsound-empty\nsound snd_b \"b.ogg\" 1 0.5 1 0\n"
                                    "audiogroup \"audiogroup_default\"\naudiogroup \"music\"\n"
                                    "audio \"" + wav + "\"\naudio-empty\n");
    for (const char* noAudio : {"", "-noaudio "}) {
        SCOPED_TRACE(noAudio);
        const RunResult r = Run(std::string(noAudio) + "-headless");
        EXPECT_EQ(r.status, 0) << r.out;
        ExpectInOrder(r.out, {"Audio_Load()\n", "Audio_WAVs()\n", "Entering main loop.\n"});
        EXPECT_EQ(r.out.find("AudioGroup_Load()\n") != std::string::npos, *noAudio == '\0') << r.out;
        ExpectNoSanitizerReport(r.out);
    }
}

} // namespace
