// The game preparation binds the sequences' event entries and moment
// keyframes: a game whose entries name present and missing functions runs to
// its end.
#include <gmock/gmock.h>

#include "shell/ProcessTestSupport.h"

namespace {

class SequencePrepareProcess : public process_test::RunnerProcess {};

TEST_F(SequencePrepareProcess, EventEntriesNamingPresentAndMissingFunctionsAreBound)
{
    std::string text = process_test::SourceText("tests/data/headless.txt");
    text += "sequence s\n    length 10\n    event 0 show_debug_message\n    event 3 nosuch\n"
            "    moment 1 0 ch 0 show_debug_message\n    moment 2 0 ch 0 nosuch\nend\n";
    Game("bin/assets/game.unx", text);
    const process_test::RunResult r = Run("-noaudio -headless");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr("Process Chunk: SEQN"));
    process_test::ExpectNoSanitizerReport(r.out);
}

} // namespace
