// Sequence playback in a real run: kiln-runner, headless, plays a layered
// game whose room holds a sequence element. Its instance track makes an
// instance whose step prints x while a position track moves it from 0 to 100
// over 60 frames; a message key reaches the instance's broadcast event with
// its event_data (one broadcast per message), a moment key calls a script, the sequence object's
// event_step runs every step, and the one-shot end unlinks the instance.
#include <gmock/gmock.h>

#include <sstream>

#include "shell/ProcessTestSupport.h"

namespace {

class SequencePlaybackProcess : public process_test::RunnerProcess {};

std::string SequencePlaybackPrint(const std::string& push)
{
    return push + " call.i show_debug_message 1\n popz.v\n";
}

const std::string kSequencePlaybackGame =
    "header\n version 17\n major 2\n last_instance 100010\n name \"seqplay\"\n rooms 0\nend\n"
    // Object 0 ends the game at its 70th step.
    "code ctl_create\n push.d 0\n conv.d.v\n pop.v.v global $n$\n exit.i\nend\n"
    "code ctl_step\n push.v global $n$\n push.d 1\n add.d.v\n pop.v.v global $n$\n"
    " push.v global $n$\n push.d 70\n set.d.v ge\n bf go\n call.i game_end 0\n popz.v\ngo:\n exit.i\nend\n"
    // Object 1, made by the instance track: x each step, in_sequence at the end.
    "code mover_step\n" + SequencePlaybackPrint(" push.s \"x\"\n conv.s.v\n") + SequencePlaybackPrint(" push.v self $x$\n") +
    " push.v global $n$\n push.d 68\n set.d.v eq\n bf done\n" +
    SequencePlaybackPrint(" push.s \"linked\"\n conv.s.v\n") + SequencePlaybackPrint(" push.v self $in_sequence$\n") +
    "done:\n exit.i\nend\n"
    "code mover_message\n" +
    SequencePlaybackPrint(" push.s \"message\"\n conv.s.v\n push.v self $event_data$\n call.i ds_map_find_value 2\n") +
    " exit.i\nend\n"
    "code after_broadcast\n" + SequencePlaybackPrint(" push.s \"after\"\n conv.s.v\n") + SequencePlaybackPrint(" push.v self $event_data$\n") +
    " exit.i\nend\n"
    "code moment_fn\n" + SequencePlaybackPrint(" push.s \"moment\"\n conv.s.v\n") + " exit.i\nend\n"
    "code seq_step\n" + SequencePlaybackPrint(" push.s \"seqstep\"\n conv.s.v\n") + " exit.i\nend\n"
    "script moment_fn moment_fn\n"
    "script seq_step seq_step\n"
    "object ctl\n event 0 0 ctl_create\n event 3 0 ctl_step\n event 3 2 after_broadcast\nend\n"
    "object mover\n event 3 0 mover_step\n event 7 76 mover_message\nend\n"
    "sequence s\n length 60\n playback 0\n speed 1\n speed_type 1\n"
    " message 10 1 ch 0 \"hello\" \"there\" \"again\"\n"
    " moment 20 1 ch 0 moment_fn\n"
    " event 3 seq_step\n"
    " track InstanceTrack \"mover\"\n  key 0 60 ch 0 1\n"
    "  track RealTrack \"position\"\n   param 14\n   interpolation 1\n"
    "   key 0 1 ch 0 0 0 -1 ch 1 0 0 -1\n   key 60 1 ch 0 100 0 -1 ch 1 0 0 -1\n  end\n"
    " end\n"
    "end\n"
    "room r\n size 64 64\n speed 60\n flags 0x00020000\n"
    " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
    " layer Inst 1 instances 0 0 0 0 0 1 1\n layer_instances 100001\n"
    " layer Seq 2 assets 10 0 0 0 0 1 1\n layer_sequence s 0 0 0 1 1 0xFFFFFFFF 1 0 0 0\n"
    "end\n";

// The values printed after each "x" line.
std::vector<double> Xs(const std::string& out)
{
    std::vector<double> xs;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "x" && std::getline(in, line))
            xs.push_back(std::stod(line));
    }
    return xs;
}

TEST_F(SequencePlaybackProcess, InstanceTrackPositionMessagesMomentsAndStepsInARealRun)
{
    Game("bin/assets/game.unx", kSequencePlaybackGame);
    const process_test::RunResult r = Run("-headless");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<double> xs = Xs(r.out);
    ASSERT_GE(xs.size(), 60u) << r.out;
    // The first update makes the instance and advances the head to 1.
    EXPECT_NEAR(xs[0], 100.0 / 60, 0.01) << r.out;
    EXPECT_NEAR(xs[29], 50.0, 0.01) << "step 30";
    EXPECT_NEAR(xs[59], 100.0, 0.01) << "the end";
    EXPECT_NEAR(xs.back(), 100.0, 0.01) << "a finished one-shot stays at its end";
    // The message: once, from the broadcast, event_data -1 afterwards; the
    // moment once; the sequence object's step every step while it plays.
    EXPECT_EQ(std::count(xs.begin(), xs.end(), xs[0]), 1);
    size_t messages = 0, moments = 0, steps = 0;
    for (size_t at = 0; (at = r.out.find("hello\n", at)) != std::string::npos; ++at)
        ++messages;
    for (size_t at = 0; (at = r.out.find("moment\n", at)) != std::string::npos; ++at)
        ++moments;
    for (size_t at = 0; (at = r.out.find("seqstep\n", at)) != std::string::npos; ++at)
        ++steps;
    EXPECT_EQ(messages, 1u) << r.out;
    EXPECT_EQ(moments, 1u) << r.out;
    EXPECT_GE(steps, 59u) << r.out;
    EXPECT_LE(steps, 61u) << r.out;
    size_t afters = 0, cleared = 0;
    for (size_t at = 0; (at = r.out.find("after\n", at)) != std::string::npos; ++at)
        ++afters;
    for (size_t at = 0; (at = r.out.find("after\n-1\n", at)) != std::string::npos; ++at)
        ++cleared;
    EXPECT_EQ(cleared, afters) << "event_data is -1 outside a broadcast";
    EXPECT_THAT(r.out, ::testing::HasSubstr("linked\n0\n")) << "the one-shot end unlinks the instance";
    // Three messages, three broadcasts in order, each with its own map.
    process_test::ExpectInOrder(r.out, {"x\n", "hello\n", "there\n", "again\n", "moment\n"});
    process_test::ExpectNoSanitizerReport(r.out);
}

} // namespace
