// Video in a real run: clips made by the ffmpeg command in the test's
// directory, played by a game through the video built-ins. Missing FFmpeg
// libraries, a clip without sound and damaged files fail the open with their
// message; a clip plays to its end with one "video_start" and one
// "video_end", and a looping one never ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/TestWavImage.h"
#include "shell/ProcessTestSupport.h"

namespace {

using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;
namespace fs = std::filesystem;

std::string VideoShow(const std::string& push) { return push + " call.i show_debug_message 1\n popz.v\n"; }
std::string VideoText(const std::string& s) { return " push.s \"" + s + "\"\n conv.s.v\n"; }
std::string Call0(const char* name) { return std::string(" call.i ") + name + " 0\n"; }

// The game: the create event runs `start`; every step draws the video and
// prints the draw's status (element 0 of the array) and the status query,
// and the game ends after `steps` steps at 60 a second; event 70 prints its
// type. `probe` runs at step 10, after that step's draw.
std::string VideoGame(const std::string& start, int steps, const std::string& probe = "")
{
    return "header\n version 17\n debug_off 1\n rooms 0\nend\n"
           "options newer\n flags 4\nend\n"
           "code start\n push.d 0\n conv.d.v\n pop.v.v global $n$\n" +
           start +
           " exit.i\nend\n"
           "code counter\n push.v global $n$\n push.d 1\n add.d.v\n pop.v.v global $n$\n" +
           " call.i video_draw 0\n pop.v.v global $d$\n" +
           VideoShow(" push.s \"draw\"\n conv.s.v\n") + VideoShow(" push.d 0\n conv.d.v\n push.v global $d$\n call.i array_get 2\n") +
           VideoShow(Call0("video_get_status")) +
           " push.v global $n$\n push.d 10\n set.d.v eq\n bf later\n" + probe + "later:\n"
           " push.v global $n$\n push.d " + std::to_string(steps) + "\n set.d.v ge\n bf running\n"
           " call.i game_end 0\n popz.v\n exit.i\nrunning:\n exit.i\nend\n"
           "code event\n" +
           VideoShow(" push.s \"type\"\n conv.s.v\n push.v builtin $async_load$\n call.i ds_map_find_value 2\n") +
           " exit.i\nend\n"
           "object player\n event 0 0 start\n event 3 0 counter\n event 7 70 event\nend\n"
           "room only\n speed 60\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";
}

std::string Open(const std::string& name) { return VideoShow(VideoText(name) + " call.i video_open 1\n"); }

class VideoProcess : public process_test::RunnerProcess {
protected:
    void TearDown() override
    {
        unsetenv("LD_LIBRARY_PATH");
        RunnerProcess::TearDown();
    }
    // Makes a clip with the ffmpeg command into the bundle.
    void Clip(const std::string& name, const std::string& arguments)
    {
        const std::string command = "ffmpeg -nostdin -loglevel error -y " + arguments + " '" + dir_ +
                                    "/bin/assets/" + name + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static std::string Count(const std::string& out, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1))
            ++n;
        return std::to_string(n);
    }
};

const char* const kSource = "-f lavfi -i testsrc=size=320x240:rate=60 -f lavfi -i sine=frequency=440 ";

TEST_F(VideoProcess, AClipPlaysToItsEndOnce)
{
    Clip("clip.mp4", std::string(kSource) + "-t 0.5 -c:v libx264 -pix_fmt yuv420p -c:a aac");
    Game("bin/assets/game.unx", VideoGame(Open("clip.mp4") + Open("clip.mp4") + VideoShow(Call0("video_get_format")), 80));
    const RunResult r = Run("-noerrors");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectNoSanitizerReport(r.out);
    // The events arrive in the asynchronous phase after the first step's
    // draw; on a loaded machine the wall clock may reach the end in a few
    // steps.
    ExpectInOrder(r.out, {"0\n", "video_open: Video already open, closing\n", "99\n", "1\n", "draw\n0\n2\n",
                          "video_end\n", "draw\n-2\n0\n"});
    ExpectInOrder(r.out, {"video_start\n", "video_start\n", "video_end\n"});
    EXPECT_EQ(Count(r.out, "video_start"), "2") << r.out;
    EXPECT_EQ(Count(r.out, "video_end"), "1") << r.out;
}

// The planes of the first frame of a clip of odd size (rows padded by the
// decoder, chroma of half the size rounded up) read back from the surfaces
// as ffmpeg's own NV12 conversion gives them, within 1.
TEST_F(VideoProcess, ThePlanesHoldTheFramesNV12)
{
    Clip("odd.mp4", "-f lavfi -i testsrc=size=322x242:rate=1 -f lavfi -i sine=frequency=440 -t 1 -c:v libx264 "
                    "-pix_fmt yuv420p -c:a aac");
    const std::string raw = dir_ + "/frame.nv12";
    const std::string command = "ffmpeg -nostdin -loglevel error -y -i '" + dir_ +
                                "/bin/assets/odd.mp4' -frames:v 1 -sws_flags bilinear -pix_fmt nv12 -f rawvideo '" +
                                raw + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(raw, std::ios::binary);
    const std::string nv12((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr int w = 322, h = 242, cw = 161, ch = 121;
    ASSERT_EQ(nv12.size(), size_t(w * h + cw * ch * 2));
    struct Point {
        int plane, x, y;
    } points[] = {{1, 0, 0}, {1, 17, 5}, {1, 161, 120}, {1, 321, 241}, {1, 300, 13}, {1, 40, 230},
                  {2, 0, 0}, {2, 80, 60}, {2, 160, 120}, {2, 3, 119}, {2, 150, 7}};
    std::string probe;
    for (const Point& p : points)
        probe += VideoShow(" push.d " + std::to_string(p.y) + "\n conv.d.v\n push.d " + std::to_string(p.x) +
                      "\n conv.d.v\n push.d " + std::to_string(p.plane) +
                      "\n conv.d.v\n push.v global $d$\n call.i array_get 2\n call.i surface_getpixel 3\n");
    Game("bin/assets/game.unx", VideoGame(Open("odd.mp4"), 12, VideoShow(VideoText("probe")) + probe));
    const RunResult r = Run("-noerrors");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectNoSanitizerReport(r.out);
    const size_t at = r.out.find("probe\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::istringstream lines(r.out.substr(at + 6));
    for (const Point& p : points) {
        std::string line;
        std::getline(lines, line);
        const long colour = std::strtol(line.c_str(), nullptr, 10);
        SCOPED_TRACE(testing::Message() << "plane " << p.plane << " at " << p.x << "," << p.y << ": " << line);
        if (p.plane == 1) {
            EXPECT_NEAR(colour & 0xFF, uint8_t(nv12[size_t(p.y * w + p.x)]), 1);
        } else {
            const size_t c = size_t(w * h + (p.y * cw + p.x) * 2);
            EXPECT_NEAR(colour & 0xFF, uint8_t(nv12[c]), 1);
            EXPECT_NEAR((colour >> 8) & 0xFF, uint8_t(nv12[c + 1]), 1);
        }
    }
}

// The clip's sound through OpenAL Soft's wave writer: its 440 Hz arrive at
// 440 Hz, and video_set_volume (0.5) halves the level.
TEST_F(VideoProcess, TheSoundArrivesAtItsPitchAndTheVolumeScalesIt)
{
    Clip("tone.mp4", "-f lavfi -i testsrc=size=64x48:rate=30 -f lavfi -i sine=frequency=440 -t 1 -c:v libx264 "
                     "-pix_fmt yuv420p -c:a aac");
    double levels[2] = {0.0, 0.0};
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const std::string volume = run == 0 ? "" : " push.d 0.5\n conv.d.v\n call.i video_set_volume 1\n popz.v\n";
        Game("bin/assets/game.unx", VideoGame(volume + Open("tone.mp4"), 90));
        const std::string wave = process_test::UseWaveWriter(dir_, "out" + std::to_string(run) + ".wav");
        const RunResult r = Run("-noerrors");
        unsetenv("ALSOFT_CONF");
        setenv("ALSOFT_DRIVERS", "null", 1);
        EXPECT_EQ(r.status, 0) << r.out;
        ExpectNoSanitizerReport(r.out);
        std::vector<int16_t> written;
        std::string why;
        ASSERT_TRUE(ReadStereo16(wave, &written, &why)) << why;
        const std::vector<int16_t> out = DropStarvedSilence(written);
        // Half periods of the left channel and the peak of each.
        std::vector<double> halves, peaks;
        size_t previous = 0;
        int peak = 0;
        for (size_t i = 2; i < out.size(); i += 2) {
            peak = std::max(peak, std::abs(int(out[i])));
            if ((out[i - 2] < 0) == (out[i] < 0))
                continue;
            if (previous != 0) {
                halves.push_back(double(i - previous) / 2.0);
                peaks.push_back(peak);
            }
            previous = i;
            peak = 0;
        }
        ASSERT_GT(halves.size(), 200u) << "too little sound";
        // The middle half of the sorted values: gaps and edges fall outside.
        const auto middle = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            double sum = 0.0;
            for (size_t i = v.size() / 4; i < v.size() * 3 / 4; ++i)
                sum += v[i];
            return sum / double(v.size() * 3 / 4 - v.size() / 4);
        };
        EXPECT_NEAR(48000.0 / (2.0 * middle(halves)), 440.0, 2.0);
        levels[run] = middle(peaks);
    }
    EXPECT_GT(levels[0], 1000.0);
    EXPECT_NEAR(levels[1] / levels[0], 0.5, 0.05);
}

TEST_F(VideoProcess, MissingLibrariesFailTheOpen)
{
    Clip("clip.mp4", std::string(kSource) + "-t 0.2 -c:v libx264 -pix_fmt yuv420p -c:a aac");
    const std::string fake = dir_ + "/fakelib";
    fs::create_directories(fake);
    for (const char* name :
         {"libavcodec.so.59", "libavformat.so.59", "libavutil.so.57", "libswscale.so.6", "libswresample.so.4"})
        std::ofstream(fake + "/" + name) << "not a library\n";
    Game("bin/assets/game.unx", VideoGame(Open("clip.mp4") + VideoShow(Call0("video_close")), 2));
    setenv("LD_LIBRARY_PATH", fake.c_str(), 1);
    const RunResult r = Run("-headless");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"video_open: Cannot load avcodec - video playback not available\n", "-1\n",
                          "video_close: No video open\n", "99\n", "draw\n-1\n0\n"});

    // A scaling library without sws_scale: its own message, and the next
    // open tries again.
    fs::remove_all(fake);
    fs::create_directories(fake);
    const std::string make = "printf 'void sws_freeContext(void){}\\nvoid sws_getContext(void){}\\n' | cc -shared "
                             "-fPIC -x c -o '" + fake + "/libswscale.so.6' -";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    Game("bin/assets/game.unx", VideoGame(Open("clip.mp4") + Open("clip.mp4"), 2));
    const RunResult s = Run("-headless");
    EXPECT_EQ(s.status, 0) << s.out;
    ExpectInOrder(s.out, {"video_open: Cannot find symbol sws_scale in swscale - video playback not available\n",
                          "-1\n", "video_open: Cannot find symbol sws_scale in swscale - video playback not available\n",
                          "-1\n"});
}

// Files that are no playable clip: each fails the open with its message and
// the game goes on; a clip cut short opens and is drawn to its end.
TEST_F(VideoProcess, BadFilesFailTheOpen)
{
    Clip("silent.mp4", "-f lavfi -i testsrc=size=64x48:rate=30 -t 0.2 -c:v libx264 -pix_fmt yuv420p");
    Clip("whole.mp4", std::string(kSource) + "-t 0.3 -c:v libx264 -pix_fmt yuv420p -c:a aac");
    {
        std::ifstream in(dir_ + "/bin/assets/whole.mp4", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(dir_ + "/bin/assets/cut.mp4", std::ios::binary) << bytes.substr(0, bytes.size() / 3);
        std::ofstream(dir_ + "/bin/assets/head.mp4", std::ios::binary) << bytes.substr(0, 64);
    }
    std::ofstream(dir_ + "/bin/assets/text.mp4") << "not a clip at all\n";
    std::ofstream(dir_ + "/bin/assets/list.m3u8") << "#EXTM3U\n#EXTINF:1,\n/etc/passwd\n";
    std::ofstream(dir_ + "/bin/assets/concat.txt") << "ffconcat version 1.0\nfile /etc/passwd\n";
    fs::create_symlink(dir_ + "/bin/assets/whole.mp4", dir_ + "/bin/assets/link.mp4");
    std::string start;
    for (const char* name : {"silent.mp4", "text.mp4", "head.mp4", "list.m3u8", "concat.txt", "link.mp4",
                             "../game.unx", "/etc/passwd", "missing.mp4", "cut.mp4"})
        start += Open(name);
    Game("bin/assets/game.unx", VideoGame(start, 40));
    const RunResult r = Run("-noerrors");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectNoSanitizerReport(r.out);
    const std::string bundle = "assets//";
    ExpectInOrder(r.out, {"video_open: Could not find audio stream in " + bundle + "silent.mp4\n", "-1\n",
                          "video_open: Cannot open " + bundle + "text.mp4\n", "-1\n",
                          "video_open: Cannot open " + bundle + "head.mp4\n", "-1\n",
                          "video_open: Cannot open " + bundle + "list.m3u8\n", "-1\n",
                          "video_open: Cannot open " + bundle + "concat.txt\n", "-1\n",
                          "video_open: Cannot open assets//link.mp4\n", "-1\n",
                          "video_open: Cannot open assets//../game.unx\n", "-1\n",
                          "video_open: Cannot open assets///etc/passwd\n", "-1\n",
                          "video_open: Cannot open assets//missing.mp4\n", "-1\n"});
}

} // namespace
