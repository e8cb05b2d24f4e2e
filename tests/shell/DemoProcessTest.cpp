// The bundled demo (demo/demo.txt) played as the default game by the runner
// as a process, from a temporary directory holding a link of the runner and
// assets/game.unx, on a private 1280 x 1024 x 24 X server: after
// "demo: settled" the window (read back with XGetImage) matches the first
// reference image of tests/data; two presses of Right sent with XTest print
// "demo: moved 2" and the window matches the second reference; Escape ends
// the game with status 0. Probes computed from the demo's own rules
// (background corner, each ball's centre at its settled place, the square
// after two moves) check both the window and the references, so a wrong
// image can never become a reference.
//
// KILN_BLESS_DEMO=1 writes the windows read back as the new references
// (after they passed the probes) instead of comparing them.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/WindowedProcessSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 640, kHeight = 480;  // the demo's room and window
constexpr int kTolerance = 12;              // per channel, window against reference

struct Rgb {
    int r, g, b;
};

// The demo's constants (demo/demo.txt): its colours are 0xBBGGRR there.
constexpr Rgb kBackground = {0x10, 0x20, 0x40};
constexpr Rgb kSquare = {0xF0, 0xF0, 0xF0};
struct Ball {
    int x, y, vx, vy;
    Rgb colour;
};
constexpr Ball kBalls[] = {
    {100, 100, 5, 3, {0xE6, 0x28, 0x28}},
    {320, 240, -4, 6, {0x28, 0xC8, 0x50}},
    {500, 380, 7, -5, {0xF0, 0xC8, 0x28}},
};
constexpr int kSettleSteps = 90;
constexpr int kSquareX = 64, kSquareY = 400, kSquareSize = 32, kMove = 16;

// Where a ball settles: its bounce rule run for the steps it moves.
Ball Settled(Ball b)
{
    for (int t = 0; t < kSettleSteps; ++t) {
        b.x += b.vx;
        if (b.x < 20 || b.x > 620)
            b.vx = -b.vx;
        b.y += b.vy;
        if (b.y < 20 || b.y > 460)
            b.vy = -b.vy;
    }
    return b;
}

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // rows top-down
    Rgb At(int x, int y) const
    {
        const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
    bool operator==(const Image& o) const { return width == o.width && height == o.height && rgb == o.rgb; }
};

bool Near(Rgb a, Rgb b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string Text(Rgb c)
{
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// The probes of one image: the background corner, each ball's centre at its
// settled place, the square at its place after the moves (and, after moves,
// the background where it started).
void Probe(const Image& image, int moves, const char* what)
{
    SCOPED_TRACE(what);
    ASSERT_EQ(image.width, kWidth);
    ASSERT_EQ(image.height, kHeight);
    struct Point {
        const char* name;
        int x, y;
        Rgb want;
    };
    std::vector<Point> points = {{"background corner", 2, 2, kBackground}};
    for (const Ball& b : kBalls) {
        const Ball s = Settled(b);
        points.push_back({"ball centre", s.x, s.y, b.colour});
    }
    const int squareX = kSquareX + moves * kMove;
    points.push_back({"square centre", squareX + kSquareSize / 2, kSquareY + kSquareSize / 2, kSquare});
    if (moves * kMove >= kSquareSize / 2)
        points.push_back({"square's first place", kSquareX + 4, kSquareY + kSquareSize / 2, kBackground});
    for (const Point& p : points)
        EXPECT_TRUE(Near(image.At(p.x, p.y), p.want, 2))
            << p.name << " at " << p.x << "," << p.y << ": " << Text(image.At(p.x, p.y)) << " instead of "
            << Text(p.want);
}

bool ReadPng(const std::string& path, Image& image)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return false;
    png.format = PNG_FORMAT_RGB;
    image.width = int(png.width);
    image.height = int(png.height);
    image.rgb.assign(PNG_IMAGE_SIZE(png), 0);
    return png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr) != 0;
}

bool WritePng(const std::string& path, const Image& image)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = unsigned(image.width);
    png.height = unsigned(image.height);
    png.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&png, path.c_str(), 0, image.rgb.data(), 0, nullptr) != 0;
}

class DemoProcess : public process_test::WindowedRunnerProcess {
protected:
    // Starts the runner without arguments (the default game) on the server.
    void Start() { StartRunner({}); }

    // The game's window: the viewable top-level window of the room's size.
    Window GameWindow()
    {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            Window found = 0;
            if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) {
                for (unsigned i = 0; i < count && found == 0; ++i) {
                    XWindowAttributes a;
                    if (XGetWindowAttributes(x_, children[i], &a) && a.map_state == IsViewable &&
                        a.width == kWidth && a.height == kHeight)
                        found = children[i];
                }
                if (children != nullptr)
                    XFree(children);
            }
            if (found != 0)
                return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    Image Grab(Window window)
    {
        Image image;
        XImage* x = XGetImage(x_, window, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
        if (x == nullptr)
            return image;
        image.width = kWidth;
        image.height = kHeight;
        image.rgb.resize(size_t(kWidth) * kHeight * 3);
        for (int y = 0; y < kHeight; ++y)
            for (int i = 0; i < kWidth; ++i) {
                const unsigned long p = XGetPixel(x, i, y);
                uint8_t* o = &image.rgb[(size_t(y) * kWidth + i) * 3];
                o[0] = uint8_t((p & x->red_mask) >> __builtin_ctzl(x->red_mask));
                o[1] = uint8_t((p & x->green_mask) >> __builtin_ctzl(x->green_mask));
                o[2] = uint8_t((p & x->blue_mask) >> __builtin_ctzl(x->blue_mask));
            }
        XDestroyImage(x);
        return image;
    }

    // The window once the game draws the same picture frame after frame.
    Image SteadyGrab(Window window)
    {
        Image last = Grab(window);
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            Image next = Grab(window);
            if (next == last && !next.rgb.empty())
                return next;
            last = std::move(next);
        }
        return last;
    }

    // Probes the window, then compares it with the reference (which is
    // probed too), or writes it as the reference when blessing.
    void Check(const Image& window, int moves, const std::string& name)
    {
        Probe(window, moves, ("window, " + name).c_str());
        if (::testing::Test::HasFailure()) {
            // Kept for a look: the window as it was read back.
            const std::string kept = ::testing::TempDir() + "window_" + name;
            if (WritePng(kept, window))
                std::printf("the window read back: %s\n", kept.c_str());
        }
        const std::string path = process_test::SourcePath("tests/data/" + name);
        if (std::getenv("KILN_BLESS_DEMO") != nullptr) {
            if (!::testing::Test::HasFailure()) {
                ASSERT_TRUE(WritePng(path, window)) << path;
            }
            return;
        }
        Image reference;
        ASSERT_TRUE(ReadPng(path, reference)) << path;
        Probe(reference, moves, ("reference " + name).c_str());
        ASSERT_EQ(reference.width, window.width);
        ASSERT_EQ(reference.height, window.height);
        int differing = 0, firstX = -1, firstY = -1;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                if (!Near(window.At(x, y), reference.At(x, y), kTolerance) && differing++ == 0) {
                    firstX = x;
                    firstY = y;
                }
        EXPECT_EQ(differing, 0) << name << ": first at " << firstX << "," << firstY << ": window "
                                << Text(window.At(firstX, firstY)) << ", reference "
                                << Text(reference.At(firstX, firstY));
    }

    // A press and its release, each held long enough for frames of a loaded
    // machine to see them in different steps (a release and the next press
    // in one step would be no new press).
    void Press(Window window, KeySym key)
    {
        XSetInputFocus(x_, window, RevertToParent, CurrentTime);
        const KeyCode code = XKeysymToKeycode(x_, key);
        XTestFakeKeyEvent(x_, code, True, CurrentTime);
        XSync(x_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        XTestFakeKeyEvent(x_, code, False, CurrentTime);
        XSync(x_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }

};

TEST_F(DemoProcess, SettlesMovesTheSquareAndEndsOnEscape)
{
    const std::string text = process_test::SourceText("demo/demo.txt");
    ASSERT_FALSE(text.empty());
    Game("bin/assets/game.unx", text);
    Start();

    ASSERT_TRUE(WaitForOutput("demo: settled\n")) << Output();
    const Window window = GameWindow();
    ASSERT_NE(window, 0u) << "no window of the room's size\n" << Output();
    Check(SteadyGrab(window), 0, "demo_settled.png");

    Press(window, XK_Right);
    ASSERT_TRUE(WaitForOutput("demo: moved 1\n")) << Output();
    Press(window, XK_Right);
    ASSERT_TRUE(WaitForOutput("demo: moved 2\n")) << Output();
    Check(SteadyGrab(window), 2, "demo_moved.png");

    Press(window, XK_Escape);
    EXPECT_EQ(WaitForExit(), 0) << Output();
    const std::string out = Output();
    process_test::ExpectInOrder(out, {"CommandLine: -game game.unx\n", "RunnerLoadGame() - assets/game.unx\n",
                                      "Entering main loop.\n", "demo: settled\n", "demo: moved 1\n",
                                      "demo: moved 2\n"});
    // Once each: the balls settle once, each press moves once.
    for (const char* once : {"demo: settled\n", "demo: moved 1\n", "demo: moved 2\n"}) {
        EXPECT_EQ(out.find(once, out.find(once) + 1), std::string::npos) << once << "\n" << out;
    }
    EXPECT_EQ(out.find("demo: moved 3"), std::string::npos) << out;
    process_test::ExpectNoSanitizerReport(out);
}

} // namespace
