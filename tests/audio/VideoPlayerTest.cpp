// The video player in-process, on a clock the test advances: tiny clips made
// by the ffmpeg command (h264 with AAC in MP4 at 60 frames a second, VP8
// with Vorbis in WebM at 30), the planes counted by a stand-in upload and
// the surfaces stand-ins too. Late draws skip frames with their message, a
// paused player shows nothing new until it resumes, seeks land on the frame
// ffprobe gives for the time, a looping clip goes round and a plain one ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/Video_Main.h"
#include "containers/Async_Events.h"
#include "foundation/LoadSave.h"
#include "support/CaptureStdout.h"

namespace {

namespace fs = std::filesystem;

int64_t g_clock = 0;
int g_uploads = 0;
int64_t Clock() { return g_clock; }
void Upload(int32_t, const uint8_t*, int32_t, int32_t, int32_t, int32_t) { ++g_uploads; }
// Luma 11, chroma 12.
int32_t Surface(int32_t, int32_t, int32_t format) { return 10 + format; }

// Draws after the clock moved; a clip that ends early gives its status.
void DrawAfterOnDamaged(int64_t microseconds)
{
    g_clock += microseconds;
    int32_t out[3];
    Video_Draw(out);
}

struct ClipCase {
    const char* name;
    const char* arguments;
    int fps;
};

const ClipCase kClips[] = {
    {"c60.mp4", "-f lavfi -i testsrc=size=64x48:rate=60 -f lavfi -i sine=frequency=440 -t 1.3 -c:v libx264 "
                "-pix_fmt yuv420p -c:a aac",
     60},
    {"c30.webm", "-f lavfi -i testsrc=size=64x48:rate=30 -f lavfi -i sine=frequency=440 -t 1.3 -c:v libvpx "
                 "-c:a libvorbis",
     30},
};

class VideoPlayer : public testing::TestWithParam<ClipCase> {
protected:
    static void SetUpTestSuite()
    {
        char dir[] = "/tmp/kiln_video_player_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        for (const ClipCase& c : kClips) {
            const std::string command = std::string("ffmpeg -nostdin -loglevel error -y ") + c.arguments + " '" +
                                        dir_ + "/" + c.name + "'";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    void SetUp() override
    {
        Bundle_SetRoot((dir_ + "/").c_str());
        VideoHooks.uploadPlane = Upload;
        VideoHooks.now = Clock;
        VideoHooks.createSurface = Surface;
        g_clock = 1000000;
        g_uploads = 0;
        Video_EnableLoop(false);
    }
    void TearDown() override
    {
        Video_Close();
        Video_EnableLoop(false);
        VideoHooks = VideoHooksT{};
        Bundle_SetRoot(nullptr);
        Async_FreeAll();
    }
    int64_t Frame() const { return 1000000 / GetParam().fps; }
    // Advances the clock and draws; the draw's status.
    static int32_t DrawAfter(int64_t microseconds)
    {
        g_clock += microseconds;
        int32_t out[3];
        Video_Draw(out);
        EXPECT_EQ(out[1], 11);
        EXPECT_EQ(out[2], 12);
        return out[0];
    }
    // The times (ms) of the video frames as ffprobe lists them.
    std::vector<double> ProbeTimes() const
    {
        const std::string command = "ffprobe -v error -select_streams v -show_entries frame=pts_time -of csv=p=0 '" +
                                    dir_ + "/" + GetParam().name + "'";
        std::vector<double> times;
        FILE* p = popen(command.c_str(), "r");
        char line[128];
        while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr)
            times.push_back(std::strtod(line, nullptr) * 1000.0);
        if (p != nullptr)
            pclose(p);
        return times;
    }
    static std::string dir_;
};

std::string VideoPlayer::dir_;

// Drawing every other frame time shows every second frame, one skipped a
// draw with its message; a paused player gives status 0 and the same
// surfaces with nothing new, and resumes at the next frame.
TEST_P(VideoPlayer, LateDrawsSkipAndPauseHolds)
{
    ASSERT_EQ(Video_Open(GetParam().name), 0);
    ASSERT_EQ(DrawAfter(0), 0);
    EXPECT_EQ(g_uploads, 2);
    const double first = Video_GetPosition();
    EXPECT_LT(first, 1000.0 / GetParam().fps);
    {
        CaptureStdout capture;
        for (int i = 1; i <= 5; ++i) {
            EXPECT_EQ(DrawAfter(2 * Frame()), 0);
            EXPECT_EQ(g_uploads, 2 + 2 * i);
            EXPECT_NEAR(Video_GetPosition(), first + 2.0 * i * 1000.0 / GetParam().fps, 1.0) << i;
        }
        std::string out = capture.Finish();
        std::string line = "Skipped 1 video frames (try calling video_draw() more frequently)\n";
        for (int i = 0; i < 5; ++i) {
            const size_t at = out.find(line);
            ASSERT_NE(at, std::string::npos) << out;
            out.erase(at, line.size());
        }
        EXPECT_EQ(out.find("Skipped"), std::string::npos) << out;
    }
    const double shown = Video_GetPosition();
    Video_Pause();
    EXPECT_EQ(Video_GetStatus(), 3);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(DrawAfter(3 * Frame()), 0);
    EXPECT_EQ(g_uploads, 12);
    EXPECT_EQ(Video_GetPosition(), shown);
    Video_Resume();
    EXPECT_EQ(Video_GetStatus(), 2);
    {
        CaptureStdout capture;
        EXPECT_EQ(DrawAfter(Frame()), 0);
        EXPECT_EQ(capture.Finish().find("Skipped"), std::string::npos);
    }
    EXPECT_EQ(g_uploads, 14);
    EXPECT_NEAR(Video_GetPosition(), shown + 1000.0 / GetParam().fps, 1.0);
}

// A seek before the start goes to the first frame; a seek to 1000 ms shows
// the frame ffprobe lists at that time, both streams in step. (A stream
// whose start the container leaves to be found by probing starts at 0, so
// the position is the frame's own time.)
TEST_P(VideoPlayer, SeeksLandOnTheirFrame)
{
    const std::vector<double> times = ProbeTimes();
    ASSERT_GT(times.size(), size_t(GetParam().fps));
    ASSERT_EQ(Video_Open(GetParam().name), 0);
    for (int i = 0; i < 5; ++i)
        DrawAfter(Frame());
    Video_SeekTo(-5);
    EXPECT_EQ(DrawAfter(Frame()), 0);
    EXPECT_NEAR(Video_GetPosition(), times[0], 0.5);
    CaptureStdout capture;
    Video_SeekTo(1000);
    const std::string out = capture.Finish();
    EXPECT_NE(out.find("video_sync = 1 audio_sync = 1\n"), std::string::npos) << out;
    const int before = g_uploads;
    EXPECT_EQ(DrawAfter(Frame()), 0);
    EXPECT_EQ(g_uploads, before + 2);
    double expected = -1.0;
    for (double t : times)
        if (t >= 1000.0 - 0.5) {
            expected = t;
            break;
        }
    EXPECT_NEAR(Video_GetPosition(), expected, 0.5);
}

// A looping clip goes back to its start and keeps playing; a plain one ends:
// the draw gives −2 and the status 0, until a seek brings it back.
TEST_P(VideoPlayer, LoopingGoesRoundAndPlainEnds)
{
    const int frames = int(1.3 * GetParam().fps);
    for (bool loop : {true, false}) {
        SCOPED_TRACE(loop);
        Video_EnableLoop(loop);
        ASSERT_EQ(Video_Open(GetParam().name), 0);
        EXPECT_EQ(DrawAfter(0), 0);
        bool wrapped = false;
        int32_t status = 0;
        double last = 0.0;
        for (int i = 0; i < frames + 8 && status == 0; ++i) {
            status = DrawAfter(Frame());
            wrapped = wrapped || Video_GetPosition() < last;
            last = Video_GetPosition();
        }
        if (loop) {
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(wrapped);
            EXPECT_EQ(Video_GetStatus(), 2);
        } else {
            EXPECT_EQ(status, -2);
            EXPECT_EQ(Video_GetStatus(), 0);
            EXPECT_EQ(DrawAfter(Frame()), -2);
            Video_SeekTo(500);
            EXPECT_EQ(Video_GetStatus(), 2);
            EXPECT_EQ(DrawAfter(Frame()), 0);
        }
        Video_Close();
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, VideoPlayer, testing::ValuesIn(kClips),
                         [](const testing::TestParamInfo<ClipCase>& info) {
                             return std::to_string(info.param.fps) + "fps";
                         });

// A damaged clip (found by fuzzing) on which a late draw receives a frame
// and then nothing more: the frame received is the one shown, whole, and
// never the empty one the failed receive leaves (converting that stopped the
// process).
TEST(VideoPlayerDamaged, ALateDrawShowsTheLastFrameReceived)
{
    char dir[] = "/tmp/kiln_video_damaged_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    fs::copy_file(fs::path(KILN_TEST_DATA_DIR) / "video_damaged_late.mkv", fs::path(dir) / "clip.mkv");
    Bundle_SetRoot((std::string(dir) + "/").c_str());
    static uint64_t sum = 0;
    VideoHooks.uploadPlane = [](int32_t, const uint8_t* plane, int32_t width, int32_t height, int32_t lineSize,
                                int32_t bytesPerTexel) {
        ASSERT_NE(plane, nullptr);
        ASSERT_GE(lineSize, width * bytesPerTexel);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width * bytesPerTexel; ++x)
                sum += plane[size_t(y) * size_t(lineSize) + size_t(x)];
        ++g_uploads;
    };
    VideoHooks.now = Clock;
    VideoHooks.createSurface = Surface;
    g_clock = 1000000;
    g_uploads = 0;
    {
        CaptureStdout capture;
        ASSERT_EQ(Video_Open("clip.mkv"), 0);
        for (int i = 0; i < 12; ++i)
            DrawAfterOnDamaged(50000);
        Video_SeekTo(0);
        for (int i = 0; i < 6; ++i)
            DrawAfterOnDamaged(50000);
        const std::string out = capture.Finish();
        EXPECT_EQ(out.find("cannot convert video format"), std::string::npos) << out;
    }
    EXPECT_GT(g_uploads, 0);
    EXPECT_EQ(g_uploads % 2, 0);
    Video_Close();
    VideoHooks = VideoHooksT{};
    Bundle_SetRoot(nullptr);
    Async_FreeAll();
    fs::remove_all(dir);
}

} // namespace
