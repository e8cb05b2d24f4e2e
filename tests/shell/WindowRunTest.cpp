// The runner as a process with its window on a private X server: games the
// game builder makes are played by a copy of kiln-runner; the test reads the
// window's pixels back with XGetImage and types on it with XTest, as a player
// would. Under the sanitizer build the runner is the sanitized one, so a run
// that ends with status 0 also ended without a leak report.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GameBuilder.h"
#include "shell/ProcessTestSupport.h"
#include "shell/XvfbSupport.h"
#include "support/Subprocess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Long enough for a sanitized runner to start Mesa's rasteriser.
constexpr std::chrono::seconds kPatience{90};

std::string Printing(const std::string& text)
{
    return " push.s \"" + text + "\\n\"\n conv.s.v\n call.i $PRINT 1\n popz.v\n";
}

// A game of one room (320 x 240, red) with one instance whose draw event
// makes the room colour the global "col" (green from the start), whose
// key-press A event prints and makes "col" blue, whose key-release A and
// global left-button-press events print, and whose Escape key-press event
// prints and ends the game. roomLines add to the room.
std::string PaintingGame(const std::string& roomLines, const std::string& headerLines = "")
{
    return "header\n version 17\n window 320 240 0\n rooms 0\n display \"Painted Room\"\n" + headerLines + "end\n"
           "code init\n push.i 65280\n pop.v.i global $col$\n exit.i\nend\n"
           "code draw\n push.v global $col$\n pop.v.v builtin $background_colour$\n exit.i\nend\n"
           "code pa\n" + Printing("pressed A") + " push.i 16711680\n pop.v.i global $col$\n exit.i\nend\n"
           "code esc\n" + Printing("escape pressed") + " call.i game_end 0\n popz.v\n exit.i\nend\n"
           "code ra\n" + Printing("released A") + " exit.i\nend\n"
           "code click\n" + Printing("global left pressed") + " exit.i\nend\n"
           "script init init\nglobal init\n"
           "object painter\n event 9 65 pa\n event 10 65 ra\n event 9 27 esc\n event 8 0 draw\n"
           " event 6 53 click\nend\n"
           "room first\n size 320 240\n colour 0x0000FF\n speed 60\n" + roomLines +
           " instance 10 10 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";
}

class WindowRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
        dir_ = ::testing::TempDir() + "kiln_window_XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        fs::create_directories(dir_ + "/bin");
        fs::copy_file(KILN_RUNNER_PATH, dir_ + "/bin/kiln-runner");
        x_ = XOpenDisplay(Xvfb_Display().c_str());
        ASSERT_NE(x_, nullptr);
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (x_ != nullptr)
            XCloseDisplay(x_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void Game(const std::string& name, const std::string& text)
    {
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build(text, file, errors)) << (errors.empty() ? "" : errors[0].message);
        std::ofstream(dir_ + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }

    // Starts the runner on the private display (or on none), its output into out.txt.
    void Start(const std::vector<std::string>& arguments, bool withDisplay = true)
    {
        const std::string runner = dir_ + "/bin/kiln-runner", out = dir_ + "/out.txt";
        const std::string display = Xvfb_Display();
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            if (chdir(dir_.c_str()) != 0 || !std::freopen(out.c_str(), "w", stdout) ||
                dup2(fileno(stdout), 2) < 0)
                _exit(125);
            if (withDisplay)
                setenv("DISPLAY", display.c_str(), 1);
            else
                unsetenv("DISPLAY");
            process_test::SetRunnerEnvironmentInChild();
            std::vector<char*> argv{const_cast<char*>(runner.c_str())};
            for (const std::string& a : arguments)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(runner.c_str(), argv.data());
            _exit(127);
        }
    }

    std::string Output() const
    {
        std::stringstream text;
        text << std::ifstream(dir_ + "/out.txt").rdbuf();
        return text.str();
    }

    // The exit status once the runner has ended; -1 when it did not in time.
    int WaitExit()
    {
        const auto end = Clock::now() + kPatience;
        while (Clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    bool WaitOutput(const std::string& text)
    {
        const auto end = Clock::now() + kPatience;
        while (Clock::now() < end) {
            if (Output().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The runner's mapped top-level window of that title; 0 when none came.
    Window FindWindow(const std::string& title)
    {
        const auto end = Clock::now() + kPatience;
        while (Clock::now() < end) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            Window found = 0;
            if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) {
                for (unsigned i = 0; i < count && found == 0; ++i) {
                    char* name = nullptr;
                    XWindowAttributes a;
                    if (XFetchName(x_, children[i], &name) && name != nullptr) {
                        if (title == name && XGetWindowAttributes(x_, children[i], &a) && a.map_state == IsViewable)
                            found = children[i];
                        XFree(name);
                    }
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

    // One window pixel as 0xRRGGBB.
    unsigned long Pixel(Window w, int x, int y)
    {
        XImage* image = XGetImage(x_, w, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr)
            return ~0ul;
        const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return p;
    }

    // Waits until the pixel shows the colour; false when it never did.
    bool WaitPixel(Window w, int x, int y, unsigned long rgb)
    {
        const auto end = Clock::now() + kPatience;
        while (Clock::now() < end) {
            if (Pixel(w, x, y) == rgb)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // A key pressed and released on the runner's window, as typed.
    // Whether the runner has ended, without reaping it (WaitExit does that).
    bool Ended()
    {
        siginfo_t info{};
        return pid_ > 0 && waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }

    // A release clears a press no frame has seen yet (as a key tapped faster
    // than a frame on a real keyboard), and a loaded machine can make a frame
    // longer than any fixed hold: the key stays down until the game shows it
    // saw the press (the text in its output) or, with no text, until it ends.
    void Type(Window w, KeySym sym, const std::string& seen = "")
    {
        XSetInputFocus(x_, w, RevertToParent, CurrentTime);
        const KeyCode code = XKeysymToKeycode(x_, sym);
        XTestFakeKeyEvent(x_, code, True, CurrentTime);
        XSync(x_, False);
        const auto end = Clock::now() + kPatience;
        while (Clock::now() < end && !Ended() && (seen.empty() || Output().find(seen) == std::string::npos))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        XTestFakeKeyEvent(x_, code, False, CurrentTime);
        XSync(x_, False);
    }

    std::string dir_;
    pid_t pid_ = -1;
    Display* x_ = nullptr;
};

// The room is cleared with its colour, the instance's draw event runs each
// frame (its colour shows from the next frame on), a key typed on the window
// reaches the instance's key-press event, and Escape's event ends the game
// with status 0 through game end and shutdown.
TEST_F(WindowRun, TheRoomIsDrawnAndKeysReachTheInstances)
{
    Game("game.unx", PaintingGame(""));
    Start({"-game", dir_ + "/game.unx"});
    const Window w = FindWindow("Painted Room");
    ASSERT_NE(w, 0u) << Output();
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(x_, w, &a));
    EXPECT_EQ(a.width, 320);
    EXPECT_EQ(a.height, 240);
    // Green: the room colour the draw event set in an earlier frame.
    EXPECT_TRUE(WaitPixel(w, 160, 120, 0x00FF00)) << std::hex << Pixel(w, 160, 120) << "\n" << Output();
    EXPECT_TRUE(WaitPixel(w, 0, 0, 0x00FF00));
    EXPECT_TRUE(WaitPixel(w, 319, 239, 0x00FF00));

    Type(w, XK_a, "pressed A\n");
    ASSERT_TRUE(WaitOutput("released A\n")) << Output();
    EXPECT_TRUE(WaitPixel(w, 160, 120, 0x0000FF)) << std::hex << Pixel(w, 160, 120);
    // One press gives one event, before its release.
    const std::string typed = Output();
    EXPECT_LT(typed.find("pressed A\n"), typed.find("released A\n")) << typed;
    EXPECT_EQ(typed.find("pressed A", typed.find("pressed A") + 1), std::string::npos) << typed;

    XWarpPointer(x_, None, w, 0, 0, 0, 0, 100, 100);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XSync(x_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XSync(x_, False);
    EXPECT_TRUE(WaitOutput("global left pressed\n")) << Output();

    Type(w, XK_Escape);
    EXPECT_EQ(WaitExit(), 0) << Output();
    const std::string out = Output();
    EXPECT_NE(out.find("escape pressed\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("LeakSanitizer"), std::string::npos) << out;
}

// Two views side by side: each clears its own port with the room colour and
// runs the draw events in it. The draw event hands the room colour on (room
// colour := a, a := b, b := the old room colour), so the left view clears
// with what the right view's draw event left in the frame before (blue) and
// the right view with what the left one's left (green).
TEST_F(WindowRun, EachViewClearsItsPortAndRunsTheDrawEvents)
{
    Game("game.unx", "header\n version 17\n window 320 240 0\n rooms 0\n display \"Two Views\"\nend\n"
                     "code init\n push.i 65280\n pop.v.i global $a$\n push.i 16711680\n pop.v.i global $b$\n"
                     " exit.i\nend\n"
                     "code draw\n push.v global $a$\n pop.v.v builtin $background_colour$\n"
                     " push.v global $b$\n pop.v.v global $a$\n push.v builtin $background_colour$\n"
                     " pop.v.v global $b$\n exit.i\nend\n"
                     "code esc\n call.i game_end 0\n popz.v\n exit.i\nend\n"
                     "script init init\nglobal init\n"
                     "object painter\n event 8 0 draw\n event 9 27 esc\nend\n"
                     "room first\n size 320 240\n colour 0x0000FF\n flags 1\n"
                     " view 1 0 0 160 240 0 0 160 240 32 32 -1 -1 -1\n"
                     " view 1 160 0 160 240 160 0 160 240 32 32 -1 -1 -1\n"
                     " instance 10 10 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    Start({"-game", dir_ + "/game.unx"});
    const Window w = FindWindow("Two Views");
    ASSERT_NE(w, 0u) << Output();
    EXPECT_TRUE(WaitPixel(w, 40, 120, 0x0000FF)) << std::hex << Pixel(w, 40, 120) << "\n" << Output();
    EXPECT_TRUE(WaitPixel(w, 280, 120, 0x00FF00)) << std::hex << Pixel(w, 280, 120);
    EXPECT_EQ(Pixel(w, 159, 0), 0x0000FFu);
    EXPECT_EQ(Pixel(w, 160, 239), 0x00FF00u);
    Type(w, XK_Escape);
    EXPECT_EQ(WaitExit(), 0) << Output();
}

// The window manager's close request ends the game: game end and the
// shutdown follow, status 0.
TEST_F(WindowRun, TheCloseRequestEndsTheGame)
{
    Game("game.unx", PaintingGame(""));
    Start({"-game", dir_ + "/game.unx"});
    const Window w = FindWindow("Painted Room");
    ASSERT_NE(w, 0u) << Output();
    ASSERT_TRUE(WaitPixel(w, 10, 10, 0x00FF00)) << Output();
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, w, False, NoEventMask, &e);
    XSync(x_, False);
    EXPECT_EQ(WaitExit(), 0) << Output();
    EXPECT_NE(Output().find("Window closed\n"), std::string::npos) << Output();
}

// In the layered format the instance's draw event runs through its layer
// (the room's layers with their instance elements).
TEST_F(WindowRun, ALayeredRoomDrawsThroughItsLayers)
{
    // The room's creation code makes the instance: it joins a layer of the
    // room at its depth.
    std::string text = PaintingGame(" code make\n", " major 2\n");
    const std::string record = " instance 10 10 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n";
    text.replace(text.find(record), record.size(), "");
    Game("game.unx", text + "code make\n push.d 0\n conv.d.v\n push.d 10\n conv.d.v\n push.d 10\n conv.d.v\n"
                            " push.d 0\n conv.d.v\n call.i instance_create_depth 4\n popz.v\n exit.i\nend\n");
    Start({"-game", dir_ + "/game.unx"});
    const Window w = FindWindow("Painted Room");
    ASSERT_NE(w, 0u) << Output();
    EXPECT_TRUE(WaitPixel(w, 160, 120, 0x00FF00)) << std::hex << Pixel(w, 160, 120) << "\n" << Output();
    Type(w, XK_Escape);
    EXPECT_EQ(WaitExit(), 0) << Output();
}

// A resizable window (flag 0x40) given a new size: the instances get the
// window-resize draw event once, and the room fills the new size.
TEST_F(WindowRun, ANewWindowSizeRaisesTheResizeEventAndIsDrawn)
{
    std::string text = PaintingGame("");
    text.replace(text.find(" window 320 240 0\n"), 18, " window 320 240 64\n");
    text.replace(text.find(" event 8 0 draw\n"), 16, " event 8 0 draw\n event 8 65 resized\n");
    Game("game.unx", text + "code resized\n" + Printing("window resized") + " exit.i\nend\n");
    Start({"-game", dir_ + "/game.unx"});
    const Window w = FindWindow("Painted Room");
    ASSERT_NE(w, 0u) << Output();
    ASSERT_TRUE(WaitPixel(w, 160, 120, 0x00FF00)) << Output();
    XResizeWindow(x_, w, 400, 300);
    XSync(x_, False);
    ASSERT_TRUE(WaitOutput("window resized\n")) << Output();
    EXPECT_NE(Output().find("Window Size w=400 h=300\n"), std::string::npos) << Output();
    EXPECT_TRUE(WaitPixel(w, 399, 299, 0x00FF00)) << std::hex << Pixel(w, 399, 299);
    Type(w, XK_Escape);
    EXPECT_EQ(WaitExit(), 0) << Output();
    const std::string out = Output();
    EXPECT_EQ(out.find("window resized", out.find("window resized") + 1), std::string::npos) << out;
}

// The room draws into the application surface, which the runner puts into
// the window: with the keep-aspect flag (0x10) an 800 x 600 room in a
// 1280 x 720 window lands at (160, 0, 1120, 720) between black bars, and a
// click in the left bar maps through the view at the room's left edge to a
// negative room x (-66 = (80 - 160) x 800 / 960).
TEST_F(WindowRun, KeepAspectLetterboxesTheRoomAndThePointerMapsThroughIt)
{
    const std::string show = " call.i $PRINT 1\n popz.v\n";
    Game("game.unx", "header\n version 17\n window 1280 720 16\n rooms 0\n display \"Letterbox\"\nend\n"
                     "code click\n push.v builtin $mouse_x$\n" + show + Printing(",") +
                     " push.v builtin $mouse_y$\n" + show + Printing(" clicked") + " exit.i\nend\n"
                     "code esc\n call.i game_end 0\n popz.v\n exit.i\nend\n"
                     "object clicker\n event 6 53 click\n event 9 27 esc\nend\n"
                     "room first\n size 800 600\n colour 0x0000FF\n flags 1\n"
                     " view 1 0 0 800 600 0 0 800 600 32 32 -1 -1 -1\n"
                     " instance 10 10 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    Start({"-game", dir_ + "/game.unx"});
    const Window w = FindWindow("Letterbox");
    ASSERT_NE(w, 0u) << Output();
    EXPECT_TRUE(WaitPixel(w, 640, 360, 0xFF0000)) << std::hex << Pixel(w, 640, 360) << "\n" << Output();
    EXPECT_EQ(Pixel(w, 160, 0), 0xFF0000u);
    EXPECT_EQ(Pixel(w, 1119, 719), 0xFF0000u);
    EXPECT_EQ(Pixel(w, 159, 360), 0u);
    EXPECT_EQ(Pixel(w, 1120, 360), 0u);

    XWarpPointer(x_, None, w, 0, 0, 0, 0, 80, 360);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XSync(x_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XSync(x_, False);
    EXPECT_TRUE(WaitOutput("-66,\n300 clicked\n")) << Output();
    Type(w, XK_Escape);
    EXPECT_EQ(WaitExit(), 0) << Output();
}

// A 2 x 2 opaque magenta PNG.
const unsigned char kMagentaPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d, 0x24, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xf0, 0xff, 0x3f, 0x08, 0x33, 0xc0, 0x18, 0x00, 0x69, 0xa8, 0x0b, 0xf5, 0x36, 0x53, 0x75, 0xe7, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The bundle's splash.png is shown before the first step; the room is drawn
// as usual after it (the device's program, texture and states are its own
// again).
TEST_F(WindowRun, TheRoomIsDrawnAfterTheSplash)
{
    Game("game.unx", PaintingGame(""));
    std::ofstream(dir_ + "/splash.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(kMagentaPng), sizeof kMagentaPng);
    Start({"-game", dir_ + "/game.unx"});
    const Window w = FindWindow("Painted Room");
    ASSERT_NE(w, 0u) << Output();
    EXPECT_TRUE(WaitPixel(w, 160, 120, 0x00FF00)) << std::hex << Pixel(w, 160, 120) << "\n" << Output();
    EXPECT_TRUE(WaitPixel(w, 319, 0, 0x00FF00)) << std::hex << Pixel(w, 319, 0);
    Type(w, XK_Escape);
    EXPECT_EQ(WaitExit(), 0) << Output();
    EXPECT_EQ(Output().find("Unable to load the splash file"), std::string::npos) << Output();
}

// Images in a real run: the bundle's icon.png becomes the window's icon, the
// QOI texture pages (plain and packed) are decoded and drawn by textured
// primitives, and screen_save in the draw event writes a PNG that pngcheck
// passes.
TEST_F(WindowRun, IconQoiPagesAndScreenSavesInARun)
{
    auto call = [](const std::string& name, std::initializer_list<double> args) {
        std::string code;
        for (auto it = std::rbegin(args); it != std::rend(args); ++it)
            code += " push.d " + std::to_string(*it) + "\n conv.d.v\n";
        return code + " call.i " + name + " " + std::to_string(args.size()) + "\n popz.v\n";
    };
    auto quad = [&](double texture, double x0, double x1) {
        // White vertices: the texture's own colour.
        auto vertex = [&](double x, double y, double u, double v) {
            return call("draw_vertex_texture_colour", {x, y, u, v, 16777215, 1});
        };
        return call("draw_primitive_begin_texture", {5, texture}) + vertex(x0, 0, 0, 0) + vertex(x1, 0, 1, 0) +
               vertex(x0, 100, 0, 1) + vertex(x1, 100, 1, 1) + " call.i draw_primitive_end 0\n popz.v\n";
    };
    std::string text = PaintingGame("", " name \"ImageRun\"\n");
    const std::string draw = "code draw\n push.v global $col$\n pop.v.v builtin $background_colour$\n exit.i\nend\n";
    text.replace(text.find(draw), draw.size(),
                 "code draw\n push.v global $col$\n pop.v.v builtin $background_colour$\n" + quad(0, 0, 100) +
                     quad(1, 150, 250) + " push.s \"shot.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
                     " exit.i\nend\n");
    Game("game.unx", text + "page 8 8 qoi fill 0xFF0000FF\npage 16 4 qoi2z fill 0x0000FFFF\n");
    std::ofstream(dir_ + "/icon.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(kMagentaPng), sizeof kMagentaPng);
    const char* home = getenv("HOME");
    const std::string oldHome = home != nullptr ? home : "";
    setenv("HOME", dir_.c_str(), 1);
    Start({"-game", dir_ + "/game.unx"});
    if (home != nullptr)
        setenv("HOME", oldHome.c_str(), 1);
    else
        unsetenv("HOME");
    const Window w = FindWindow("Painted Room");
    ASSERT_NE(w, 0u) << Output();
    EXPECT_TRUE(WaitPixel(w, 50, 50, 0xFF0000)) << std::hex << Pixel(w, 50, 50) << "\n" << Output();
    EXPECT_TRUE(WaitPixel(w, 200, 50, 0x0000FF)) << std::hex << Pixel(w, 200, 50);
    EXPECT_TRUE(WaitPixel(w, 160, 200, 0x00FF00)) << std::hex << Pixel(w, 160, 200);
    const SubprocessResult icon =
        RunSubprocess("xprop -display " + Xvfb_Display() + " -id " + std::to_string(w) + " _NET_WM_ICON");
    EXPECT_NE(icon.output.find("Icon (2 x 2)"), std::string::npos) << icon.output << icon.error;
    Type(w, XK_Escape);
    EXPECT_EQ(WaitExit(), 0) << Output();
    std::string shot;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
        if (e.path().filename() == "shot.png")
            shot = e.path().string();
    ASSERT_FALSE(shot.empty()) << Output();
    const SubprocessResult check = RunSubprocess("pngcheck '" + shot + "'");
    EXPECT_TRUE(check.ok) << check.output << check.error;
}

// Without a display the runner says so and ends with status 1; with
// "-headless" it needs none: no window, and the frames (draw events
// included) run until the game ends.
TEST_F(WindowRun, NoDisplayFailsUnlessHeadless)
{
    Game("game.unx", PaintingGame(""));
    Start({"-game", dir_ + "/game.unx"}, false);
    EXPECT_EQ(WaitExit(), 1) << Output();
    EXPECT_NE(Output().find("Cannot open X Display\n"), std::string::npos) << Output();
    EXPECT_EQ(Output().find("Entering main loop"), std::string::npos) << Output();

    Game("drawn.unx", "header\n version 17\n rooms 0\nend\n"
                      "code draw\n" + Printing("drawn headless") + " call.i game_end 0\n popz.v\n exit.i\nend\n"
                      "object painter\n event 8 0 draw\nend\n"
                      "room first\n instance 10 10 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    Start({"-headless", "-game", dir_ + "/drawn.unx"}, false);
    EXPECT_EQ(WaitExit(), 0) << Output();
    const std::string out = Output();
    EXPECT_NE(out.find("drawn headless\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("display="), std::string::npos) << out;
    EXPECT_EQ(out.find("OpenGL"), std::string::npos) << out;
}

} // namespace

namespace {

// A precise sprite decides whether the pointer is over an instance: a click
// on a transparent pixel inside the instance's box raises no mouse event of
// the instance, a click on a solid pixel does (the global event sees both).
TEST_F(WindowRun, PreciseSpritesTakeClicksOnlyOnSolidPixels)
{
    std::string mask = " mask";
    for (int y = 0; y < 32; ++y)
        mask += " \"" + std::string(16, '#') + std::string(16, '.') + "\"";
    Game("game.unx", "header\n version 17\n window 320 240 0\n rooms 0\n display \"Sprite Clicks\"\nend\n"
                     "code mine\n" + Printing("instance pressed") + " exit.i\nend\n"
                     "code any\n" + Printing("global pressed") + " exit.i\nend\n"
                     "object target\n sprite 0\n event 6 4 mine\n event 6 53 any\nend\n"
                     "room first\n size 320 240\n speed 60\n"
                     " instance 100 100 0 100001 -1 -1 1 1 0 0 0xFFFFFFFF 0\nend\n"
                     "page 32 32 png fill 0xFF0000FF\n"
                     "entry 0 0 0 32 32 0 0 32 32 32 32\n"
                     "sprite half\n size 32 32\n bbox 0 31 31 0\n collision 1\n frame 0\n" + mask + "\nend\n");
    Start({"-game", dir_ + "/game.unx"});
    const Window w = FindWindow("Sprite Clicks");
    ASSERT_NE(w, 0u) << Output();
    auto click = [&](int x, int y) {
        XWarpPointer(x_, None, w, 0, 0, 0, 0, x, y);
        XTestFakeButtonEvent(x_, 1, True, CurrentTime);
        XSync(x_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        XTestFakeButtonEvent(x_, 1, False, CurrentTime);
        XSync(x_, False);
    };
    // Inside the box, on a transparent pixel, until the game has seen a click
    // (the first may come before the window takes input).
    ASSERT_TRUE(WaitOutput("Entering main loop")) << Output();
    const auto end = Clock::now() + kPatience;
    while (Clock::now() < end && Output().find("global pressed\n") == std::string::npos) {
        click(120, 110);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_NE(Output().find("global pressed\n"), std::string::npos) << Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Output().find("instance pressed"), std::string::npos) << Output();
    click(105, 110);  // on a solid pixel
    EXPECT_TRUE(WaitOutput("instance pressed\n")) << Output();
}

// The cursor sprite set by cursor_sprite follows the pointer: drawn over the
// room at the pointer (its origin there), and gone from where it was.
TEST_F(WindowRun, TheCursorSpriteIsDrawnAtThePointer)
{
    Game("game.unx", "header\n version 17\n window 320 240 0\n rooms 0\n display \"Cursor Sprite\"\nend\n"
                     "code init\n push.d 0\n conv.d.v\n pop.v.v builtin $cursor_sprite$\n exit.i\nend\n"
                     "script init init\nglobal init\n"
                     "room first\n size 320 240\n colour 0x0000FF\n speed 60\nend\n"
                     "page 8 8 png fill 0xFF00FFFF\n"
                     "entry 0 0 0 8 8 0 0 8 8 8 8\n"
                     "sprite pointer\n size 8 8\n origin 2 2\n bbox 0 7 7 0\n frame 0\nend\n");
    Start({"-game", dir_ + "/game.unx"});
    const Window w = FindWindow("Cursor Sprite");
    ASSERT_NE(w, 0u) << Output();
    const unsigned long magenta = 0xFF00FF, red = 0xFF0000;
    auto point = [&](int x, int y) {
        XWarpPointer(x_, None, w, 0, 0, 0, 0, x, y);
        XSync(x_, False);
    };
    point(200, 150);
    EXPECT_TRUE(WaitPixel(w, 203, 153, magenta)) << std::hex << Pixel(w, 203, 153) << Output();
    EXPECT_EQ(Pixel(w, 207, 157), red) << "8 x 8 from its origin 2, 2 before the pointer";
    point(60, 40);
    EXPECT_TRUE(WaitPixel(w, 61, 41, magenta)) << std::hex << Pixel(w, 61, 41);
    EXPECT_TRUE(WaitPixel(w, 203, 153, red)) << std::hex << Pixel(w, 203, 153);
}

// "-audiodebug" draws the audio page over the game: its title area, left of
// the room's middle, shows the page's white text where a run without the
// switch shows only the room colour.
TEST_F(WindowRun, TheAudioDebugSwitchDrawsTheAudioPage)
{
    Game("game.unx", PaintingGame(""));
    for (bool page : {false, true}) {
        SCOPED_TRACE(page);
        std::vector<std::string> arguments{"-game", dir_ + "/game.unx", "-noerrors"};
        if (page)
            arguments.push_back("-audiodebug");
        Start(arguments);
        const Window w = FindWindow("Painted Room");
        ASSERT_NE(w, 0u) << Output();
        ASSERT_TRUE(WaitPixel(w, 300, 20, 0x00FF00)) << Output();
        // A frame or two later the whole title area is drawn.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int other = 0;
        XImage* image = XGetImage(x_, w, 10, 95, 100, 30, AllPlanes, ZPixmap);
        ASSERT_NE(image, nullptr);
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 100; ++x)
                other += (XGetPixel(image, x, y) & 0xFFFFFF) != 0x00FF00 ? 1 : 0;
        XDestroyImage(image);
        if (page)
            EXPECT_GT(other, 20) << Output();
        else
            EXPECT_EQ(other, 0);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

} // namespace
