// Play queues in a real run: a headless game queues script buffers on a
// queue and plays it; each buffer that finished reaches the game as event 74
// in playing order, and freeing a queue that still holds buffers reports
// them as shut down. Through OpenAL Soft's wave writer a queue below the
// lowest buffer-sound rate plays at its own rate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "GameBuilder_Format.h"
#include "audio/TestWavImage.h"
#include "shell/ProcessTestSupport.h"

namespace {

using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;

std::string AudioQueueNum(double d) { return " push.d " + std::to_string(d) + "\n conv.d.v\n"; }
std::string AudioQueueGlobal(const std::string& name) { return " push.v global $" + name + "$\n"; }
std::string AudioQueueShow(const std::string& push) { return push + " call.i show_debug_message 1\n popz.v\n"; }
std::string LoadKey(const char* key)
{
    return std::string(" push.s \"") + key + "\"\n conv.s.v\n push.v builtin $async_load$\n"
           " call.i ds_map_find_value 2\n";
}

// A fixed buffer of `bytes` bytes into global `name`, filled with 128 (the
// silence of unsigned 8-bit samples).
std::string SilentBuffer(const std::string& name, int bytes)
{
    return AudioQueueNum(1) + AudioQueueNum(0) + AudioQueueNum(bytes) + " call.i buffer_create 3\n pop.v.v global $" + name + "$\n" + AudioQueueNum(bytes) +
           AudioQueueNum(128) + AudioQueueNum(1) + AudioQueueNum(0) + AudioQueueGlobal(name) + " call.i buffer_fill 5\n popz.v\n";
}

// audio_queue_sound (queue global, buffer global, 0, 0).
std::string QueueOn(const std::string& queue, const std::string& buffer)
{
    return AudioQueueNum(0) + AudioQueueNum(0) + AudioQueueGlobal(buffer) + AudioQueueGlobal(queue) + " call.i audio_queue_sound 4\n popz.v\n";
}

// The counter ends the game after `steps` steps at 30 a second; the event
// 74 code prints the three entries of each event.
std::string Frame(const std::string& start, int steps, const std::string& tail)
{
    return "header\n version 17\n debug_off 1\n rooms 0\nend\n"
           "options newer\n flags 4\nend\n"
           "code start\n push.d 0\n conv.d.v\n pop.v.v global $n$\n" +
           start +
           " exit.i\nend\n"
           "code counter\n push.v global $n$\n push.d 1\n add.d.v\n pop.v.v global $n$\n"
           " push.v global $n$\n push.d " + std::to_string(steps) + "\n set.d.v ge\n bf running\n"
           " call.i game_end 0\n popz.v\n exit.i\nrunning:\n exit.i\nend\n"
           "code finished\n" +
           AudioQueueShow(" push.s \"event\"\n conv.s.v\n") + AudioQueueShow(LoadKey("queue_id")) + AudioQueueShow(LoadKey("buffer_id")) +
           AudioQueueShow(LoadKey("queue_shutdown")) +
           " exit.i\nend\n"
           "object player\n event 0 0 start\n event 3 0 counter\n event 7 74 finished\nend\n"
           "room only\n speed 30\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n" +
           tail;
}

// Queue a (three buffers of 0.1 s at 8000 Hz) is played; queue q gets two
// buffers and is freed before it plays.
std::string EventsGame()
{
    std::string start;
    for (const char* b : {"b0", "b1", "b2"})
        start += SilentBuffer(b, 800);
    start += AudioQueueNum(0) + AudioQueueNum(8000) + AudioQueueNum(1) + " call.i audio_create_play_queue 3\n pop.v.v global $a$\n";
    for (const char* b : {"b0", "b1", "b2"})
        start += QueueOn("a", b);
    start += AudioQueueNum(0) + AudioQueueNum(0) + AudioQueueGlobal("a") + " call.i audio_play_sound 3\n popz.v\n";
    start += AudioQueueNum(0) + AudioQueueNum(8000) + AudioQueueNum(1) + " call.i audio_create_play_queue 3\n pop.v.v global $q$\n";
    start += QueueOn("q", "b2") + QueueOn("q", "b1");
    start += AudioQueueShow(AudioQueueGlobal("q") + " call.i audio_free_play_queue 1\n");
    start += AudioQueueShow(AudioQueueGlobal("q") + " call.i audio_exists 1\n");
    // The script lets go of queue a's second buffer while it is queued: the
    // queue plays its own copy, which belongs to no buffer sound.
    start += AudioQueueShow(AudioQueueNum(100001) + " call.i audio_free_buffer_sound 1\n");
    start += AudioQueueGlobal("b1") + " call.i buffer_delete 1\n popz.v\n";
    return Frame(start, 60, "");
}

class AudioQueueProcess : public process_test::RunnerProcess {
protected:
    void TearDown() override
    {
        unsetenv("ALSOFT_CONF");
        setenv("ALSOFT_DRIVERS", "null", 1);
        RunnerProcess::TearDown();
    }
};

TEST_F(AudioQueueProcess, FinishedBuffersReachTheGameInPlayingOrder)
{
    Game("bin/assets/game.unx", EventsGame());
    const RunResult r = Run("-headless");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectNoSanitizerReport(r.out);
    // Buffers 0, 1, 2; queues 200000 (played) and 200001 (freed with two
    // buffers queued; its events were posted first); buffer 1's sound was
    // freed while queued.
    ExpectInOrder(r.out, {"create queue 200000\n", "create queue 200001\n", "1\n0\n1\n",
                          "event\n200001\n2\n1\n", "event\n200001\n1\n1\n",
                          "event\n200000\n0\n0\n", "event\n200000\n-1\n0\n", "event\n200000\n2\n0\n"});
    size_t events = 0;
    for (size_t at = r.out.find("event\n"); at != std::string::npos; at = r.out.find("event\n", at + 1))
        ++events;
    EXPECT_EQ(events, 5u) << r.out;
}

// A 500 Hz tone of 16-bit samples at 4000 Hz on a queue of that rate comes
// out at 500 Hz (counted by zero crossings of the written file).
TEST_F(AudioQueueProcess, AQueueBelowTheBufferSoundRatesPlaysAtItsOwnRate)
{
    constexpr int kRate = 4000;
    constexpr int kSamples = kRate / 4;
    std::string bytes;
    for (int i = 0; i < kSamples; ++i) {
        const auto s = int16_t(std::lrint(12000.0 * std::sin(2.0 * M_PI * 500.0 * (i + 0.5) / kRate)));
        bytes += char(s & 0xFF);
        bytes += char((s >> 8) & 0xFF);
    }
    std::string start = AudioQueueNum(1) + AudioQueueNum(0) + AudioQueueNum(double(bytes.size())) + " call.i buffer_create 3\n pop.v.v global $t$\n";
    start += AudioQueueNum(0) + " push.s \"" + GameBase64_Encode(bytes) + "\"\n conv.s.v\n" + AudioQueueGlobal("t") +
             " call.i buffer_base64_decode_ext 3\n popz.v\n";
    start += AudioQueueNum(0) + AudioQueueNum(kRate) + AudioQueueNum(4) + " call.i audio_create_play_queue 3\n pop.v.v global $q$\n";
    start += QueueOn("q", "t");
    start += AudioQueueNum(0) + AudioQueueNum(0) + AudioQueueGlobal("q") + " call.i audio_play_sound 3\n popz.v\n";
    Game("bin/assets/game.unx", Frame(start, 60, ""));
    const std::string wave = process_test::UseWaveWriter(dir_);
    const RunResult r = Run("-headless");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectNoSanitizerReport(r.out);
    ExpectInOrder(r.out, {"create queue 200000\n", "event\n200000\n"});

    std::vector<int16_t> written;
    std::string why;
    ASSERT_TRUE(ReadStereo16(wave, &written, &why)) << why;
    const std::vector<int16_t> out = DropStarvedSilence(written);
    // The left channel's half periods between zero crossings: their median
    // (a starved device may put a gap into the file) gives the pitch.
    std::vector<size_t> halves;
    size_t previous = 0;
    for (size_t i = 2; i < out.size(); i += 2) {
        if ((out[i - 2] < 0) == (out[i] < 0))
            continue;
        if (previous != 0)
            halves.push_back((i - previous) / 2);
        previous = i;
    }
    ASSERT_GT(halves.size(), 200u) << "too little sound";
    std::nth_element(halves.begin(), halves.begin() + std::ptrdiff_t(halves.size() / 2), halves.end());
    const double hertz = 48000.0 / (2.0 * double(halves[halves.size() / 2]));
    EXPECT_NEAR(hertz, 500.0, 5.0);
}

} // namespace
