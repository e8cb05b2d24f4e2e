// The X11 window against a private Xvfb: opening, sizes and hints, title and
// icon, the close request, vertical sync, full screen through a window
// manager played by the test, the window-control services, the splash, and
// real keyboard and pointer input sent with XTest.
#include <gtest/gtest.h>

#include <GL/gl.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <png.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/IniFile.h"
#include "shell/IO_Events.h"
#include "shell/IO_Main.h"
#include "shell/Window_X11M.h"
#include "shell/XvfbSupport.h"
#include "support/CaptureStdout.h"

namespace fs = std::filesystem;

namespace {

// Writes an RGBA PNG of one colour (r, g, b, a bytes) with a distinct first pixel.
void WindowX11WritePng(const fs::path& path, int w, int h, const uint8_t rgba[4], const uint8_t first[4])
{
    // Pixels are stored row after row as RGBA byte quads with no padding; passing 0 as the row
    // stride lets png_image_write_to_file work out the stride from the width.
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    // Only index 0, the top-left pixel, gets `first`, so a reader can check both the pixel order
    // and the channel packing against the uniform fill.
    for (size_t i = 0; i < pixels.size(); i += 4)
        std::memcpy(&pixels[i], i == 0 ? first : rgba, 4);
    png_image image;
    // The simplified libpng API needs the struct zeroed apart from the fields set below, and needs
    // version set to PNG_IMAGE_VERSION.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = unsigned(w);
    image.height = unsigned(h);
    image.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
}

// Each test gets a fresh working directory with an assets folder, reset input state and hooks, and
// a second X connection (test_) to the same Xvfb. The game window lives on the runner's own
// connection, so the test sees it from outside, as any other client would.
class WindowX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test needs the private server; a fatal failure here makes gtest skip the test
        // body.
        ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
        savedDir_ = fs::current_path();
        // The pid and the test name together keep parallel runs and successive tests from sharing
        // a directory.
        dir_ = fs::temp_directory_path() / ("kiln_window_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_ / "assets");
        // Assets are looked up by relative path (GetBundlePrefix is "assets/", checked below), so
        // the icon and splash written under dir_ are the ones the window loads.
        fs::current_path(dir_);
        // The input state is zeroed before IO_Init so no key or button leaks in from the previous
        // test; IO_StartStep then opens the first input step.
        std::memset(&g_PlatformInput, 0, sizeof g_PlatformInput);
        IO_Init();
        IO_StartStep();
        // Hooks are cleared both here and in TearDown because tests install captureless lambdas
        // that point at their own statics.
        g_WindowHooks = WindowHooks{};
        // Requests and XTest input from this separate connection reach the runner only through the
        // server, just as real input does.
        test_ = XOpenDisplay(Xvfb_Display().c_str());
        ASSERT_NE(test_, nullptr);
    }
    void TearDown() override
    {
        {
            CaptureStdout quiet;
            // The log lines of the teardown are captured so they stay out of the test output.
            DestroyGLWindow();
        }
        // test_ is still null when SetUp stopped before or at XOpenDisplay.
        if (test_ != nullptr)
            XCloseDisplay(test_);
        g_WindowHooks = WindowHooks{};
        IO_End();
        // The working directory is restored before dir_ is removed, so the process never sits in a
        // deleted directory.
        fs::current_path(savedDir_);
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir_, ignored);
    }

    // Opens the window; the log of the opening is kept in log_.
    void Open(int width, int height, uint32_t flags, const char* title = "Test Game")
    {
        // The capture covers OpenDisplay and the runner's round trip, so log_ holds every line the
        // opening printed; WaitViewable runs after the capture has ended.
        CaptureStdout capture;
        WindowOpenParams params;
        params.width = width;
        params.height = height;
        params.flags = flags;
        params.title = title;
        OpenDisplay(params);
        XSync(Runner(), False);  // everything the opening asked is done at the server
        log_ = capture.Finish();
        WaitViewable();
    }
    Display* Runner() const { return static_cast<Display*>(Window_Display()); }
    // An X window id is shared by all clients, so the runner's handle can be used directly on the
    // test connection.
    Window Game() const { return Window(Window_Handle()); }

    // Mapping completes asynchronously at the server, so this polls through the test connection
    // for up to 400 × 5 ms, which is two seconds.
    void WaitViewable()
    {
        for (int i = 0; i < 400; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(test_, Game(), &a) && a.map_state == IsViewable)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "window never viewable";
    }
    // Everything the test connection sent has reached the server, and every
    // event the server made from it is in the runner's queue and handled.
    void Sync()
    {
        // Order matters here: the test's requests must reach the server first, or the runner's
        // round trip could finish before the events exist.
        XSync(test_, False);
        XSync(Runner(), False);
        Window_PumpEvents();
    }
    void FocusGame()
    {
        // XSetInputFocus needs a viewable window, which WaitViewable in Open has already ensured.
        XSetInputFocus(test_, Game(), RevertToParent, CurrentTime);
        Sync();
    }
    void Key(KeySym sym, bool down)
    {
        // The keycode comes from the keyboard mapping in force now; tests that change the mapping
        // use KeyCode with a fixed code instead.
        XTestFakeKeyEvent(test_, XKeysymToKeycode(test_, sym), down, CurrentTime);
        Sync();
    }
    void KeyCode(unsigned code, bool down)
    {
        XTestFakeKeyEvent(test_, code, down, CurrentTime);
        Sync();
    }
    // Runs the pump with the console captured; returns the log.
    template <typename F>
    std::string Logged(F&& action)
    {
        CaptureStdout capture;
        action();
        return capture.Finish();
    }
    // Reads a 32-bit property of the game window as longs.
    std::vector<long> Property(const char* name)
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> out;
        // Up to 1<<20 values are read in one request; a missing property or any format other than
        // 32 yields an empty vector.
        if (XGetWindowProperty(test_, Game(), XInternAtom(test_, name, False), 0, 1 << 20, False, AnyPropertyType,
                               &type, &format, &count, &after, &data) == Success &&
            data != nullptr) {
            // Xlib returns format-32 property data as an array of long even where long is 64 bits,
            // so count longs are copied as they are.
            if (format == 32)
                out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
            XFree(data);
        }
        return out;
    }
    std::pair<int, int> Origin()
    {
        int x = 0, y = 0;
        Window child = 0;
        // Translating window point (0,0) to the root gives the window's position on the screen;
        // the child result is not used.
        XTranslateCoordinates(test_, Game(), DefaultRootWindow(test_), 0, 0, &x, &y, &child);
        return {x, y};
    }
    // The test becomes the window manager: it receives the requests of
    // clients on the root window (the full-screen client message among them).
    void BecomeWindowManager()
    {
        // Only one client can hold SubstructureRedirectMask on the root. While the test holds it,
        // the runner's configure and map requests arrive here as events and are not carried out.
        XSelectInput(test_, DefaultRootWindow(test_), SubstructureRedirectMask);
        XSync(test_, False);
    }
    // The events the test connection holds, after a round trip.
    std::vector<XEvent> TakeEvents()
    {
        // The round trip makes sure every event caused by the requests so far is queued before the
        // queue is drained.
        XSync(test_, False);
        std::vector<XEvent> out;
        while (XPending(test_) > 0) {
            XEvent e;
            XNextEvent(test_, &e);
            out.push_back(e);
        }
        return out;
    }

    Display* test_ = nullptr;
    std::string log_;
    fs::path dir_, savedDir_;
};

TEST(WindowNoDisplayTest, CannotOpenTheDisplay)
{
    // The "threadsafe" style re-runs the test binary for the child, so unsetenv and any X state
    // touch only that child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with status 1 and write exactly this one line to stderr.
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            WindowOpenParams params;
            params.width = 640;
            params.height = 480;
            OpenDisplay(params);
        },
        ::testing::ExitedWithCode(1), "^Cannot open X Display\n$");
}

TEST_F(WindowX11Test, SizeIsClampedToTheDisplayAndCentredWithFixedHints)
{
    // A 4000×3000 request is larger than the Xvfb screen, which these checks take as 1920×1080.
    // The window shrinks to that size and, since it fills the screen, sits at (0,0).
    Open(4000, 3000, kWindowFlagVSync);
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(test_, Game(), &a));
    EXPECT_EQ(a.width, 1920);
    EXPECT_EQ(a.height, 1080);
    EXPECT_EQ(Origin(), std::make_pair(0, 0));
    EXPECT_NE(log_.find("Display Size(Pixels): 1920,1080\n"), std::string::npos) << log_;
    EXPECT_NE(log_.find("CreateDesktopWindow 1920,1080\n"), std::string::npos);
    EXPECT_NE(log_.find("Creating window of width 1920, height 1080\n"), std::string::npos);
    EXPECT_NE(log_.find("sw=1920 wh=1080\n"), std::string::npos);
    EXPECT_NE(log_.find("Got Doublebuffered Visual!\n"), std::string::npos);
    EXPECT_NE(log_.find("DOUBLE BUFFERED\n"), std::string::npos);
    EXPECT_EQ(g_WindowSizes.currentWidth, 1920);
    EXPECT_EQ(Window_GetWidth(), 1920);
    EXPECT_EQ(Window_GetHeight(), 1080);
    EXPECT_GT(g_WindowSizes.dpiX, 0.0f);

    // A window that is not resizable gets minimum and maximum size hints equal to its size, so a
    // window manager cannot resize it.
    XSizeHints hints;
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(test_, Game(), &hints, &supplied));
    EXPECT_EQ(hints.flags & (PMinSize | PMaxSize), PMinSize | PMaxSize);
    EXPECT_EQ(hints.min_width, 1920);
    EXPECT_EQ(hints.max_height, 1080);

    // A GL context is current on the window.
    EXPECT_NE(glGetString(GL_VERSION), nullptr);
}

TEST_F(WindowX11Test, SmallerWindowIsCentredAndResizableHasNoFixedHints)
{
    // Centring gives ((1920 − 640) / 2, (1080 − 480) / 2) = (640, 300).
    Open(640, 480, kWindowFlagResizable);
    EXPECT_EQ(Origin(), std::make_pair(640, 300));
    EXPECT_NE(log_.find("WindowCentre: 640,300\n"), std::string::npos);
    XSizeHints hints;
    long supplied = 0;
    // A resizable window may have no normal hints at all; if it has some, neither size bound may
    // be set.
    if (XGetWMNormalHints(test_, Game(), &hints, &supplied)) {
        EXPECT_EQ(hints.flags & (PMinSize | PMaxSize), 0);
    }
    EXPECT_EQ(Window_GetX(), 640);
    EXPECT_EQ(Window_GetY(), 300);
}

TEST_F(WindowX11Test, TitleAndIcon)
{
    // The first pixel (0x11, 0x22, 0x33, alpha 0x80) differs from the blue fill, so the icon check
    // shows both the pixel order and the channel packing.
    const uint8_t blue[4] = {0, 0, 255, 255}, first[4] = {0x11, 0x22, 0x33, 0x80};
    WindowX11WritePng(dir_ / "assets" / "icon.png", 3, 2, blue, first);

    // These cases fix how the title is chosen. DisplayName under [Linux] wins, then a non-empty
    // game name, and "Made with Kiln" is used when the name is null or empty.
    struct Case {
        const char* options;
        const char* gameName;
        const char* title;
    } cases[] = {
        {"[Linux]\nDisplayName=\"From Options\"\n", "Game Name", "From Options"},
        {"[Linux]\nOther=1\n", "Game Name", "Game Name"},
        {"", nullptr, "Made with Kiln"},
        {"", "", "Made with Kiln"},
    };
    for (const Case& c : cases) {
        IniFile ini;
        ini.Init();
        ini.OpenFromString(c.options);
        EXPECT_STREQ(Window_ChooseTitle(&ini, c.gameName), c.title);
        ini.Destroy();
    }

    Open(320, 200, kWindowFlagVSync, "Made with Kiln");
    char* name = nullptr;
    ASSERT_TRUE(XFetchName(test_, Game(), &name));
    EXPECT_STREQ(name, "Made with Kiln");
    XFree(name);
    EXPECT_NE(log_.find("Icon: w=3 h=2\n"), std::string::npos) << log_;
    const std::vector<long> icon = Property("_NET_WM_ICON");
    // _NET_WM_ICON holds width and height, then one value per pixel: 2 + 3 × 2 = 8.
    ASSERT_EQ(icon.size(), 8u);
    EXPECT_EQ(icon[0], 3);
    EXPECT_EQ(icon[1], 2);
    EXPECT_EQ(uint32_t(icon[2]), 0x80112233u);  // ARGB
    // The blue fill {0, 0, 255, 255} packs as alpha FF, red 00, green 00, blue FF.
    EXPECT_EQ(uint32_t(icon[3]), 0xFF0000FFu);

    Window_SetCaption("New Caption");
    // The caption goes out on the runner's connection; the round trip makes it visible to the
    // test's XFetchName.
    XSync(Runner(), False);
    ASSERT_TRUE(XFetchName(test_, Game(), &name));
    EXPECT_STREQ(name, "New Caption");
    XFree(name);
}

TEST_F(WindowX11Test, CloseRequestEndsTheLoop)
{
    Open(320, 200, kWindowFlagVSync);
    // ticks is static so the captureless frameTick lambda can reach it, and it is reset because a
    // static outlives a single run of the test.
    static int ticks = 0;
    ticks = 0;
    g_WindowHooks.frameTick = [] {
        if (++ticks > 100000)  // a broken close must not hang the test
            g_WindowRunning = false;
    };
    XEvent e;
    std::memset(&e, 0, sizeof e);
    // This is the message a window manager sends for a close request. XSendEvent with an empty
    // event mask delivers it to the client that created the window, which is the runner.
    e.xclient.type = ClientMessage;
    e.xclient.window = Game();
    e.xclient.message_type = XInternAtom(test_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(test_, "WM_DELETE_WINDOW", False));
    XSendEvent(test_, Game(), False, NoEventMask, &e);
    // The message is flushed before the loop starts, so it is already at the server when
    // Window_RunLoop first reads events.
    XSync(test_, False);
    const std::string log = Logged([] { Window_RunLoop(); });
    EXPECT_NE(log.find("Window closed\n"), std::string::npos);
    EXPECT_FALSE(g_WindowRunning);
    // The guard stops the loop only once ticks reaches 100001, so this check fails whenever the
    // close request was not what ended the loop.
    EXPECT_LE(ticks, 100000);
}

// One recorded call of a swap-interval function: which function was called and the interval it was
// given.
struct VSyncCall {
    std::string name;
    int value;
};
// These are globals because the lookup lambdas below capture nothing; each case fills them before
// calling EnableVSync.
std::vector<VSyncCall> g_VSyncCalls;
const char* g_VSyncExtensions = "";
std::vector<std::string> g_VSyncAvailable;

TEST_F(WindowX11Test, VSyncTakesTheFirstSwapControlAvailable)
{
    Open(320, 200, 0);
    // The real lookups are saved and put back after the cases, so the last check runs against the
    // real GLX library.
    const WindowGLXLookup real = g_WindowGLXLookup;
    g_WindowGLXLookup.extensions = [](void*, int) { return g_VSyncExtensions; };
    g_WindowGLXLookup.procAddress = [](const char* name) -> void* {
        // Each static pointer holds a captureless lambda that records its call; the lookup hands
        // it out as void*.
        static void (*ext)(Display*, XID, int) = [](Display*, XID, int v) {
            g_VSyncCalls.push_back({"EXT", v});
        };
        static int (*sgi)(int) = [](int v) {
            g_VSyncCalls.push_back({"SGI", v});
            return 0;
        };
        static int (*mesa)(unsigned) = [](unsigned v) {
            g_VSyncCalls.push_back({"MESA", int(v)});
            return 0;
        };
        // A name resolves only if the case lists it as available; any listed name other than EXT
        // or SGI gets the MESA function.
        for (const std::string& n : g_VSyncAvailable) {
            if (n != name)
                continue;
            if (n == "glXSwapIntervalEXT")
                return reinterpret_cast<void*>(ext);
            if (n == "glXSwapIntervalSGI")
                return reinterpret_cast<void*>(sgi);
            return reinterpret_cast<void*>(mesa);
        }
        return nullptr;
    };
    // The cases fix the rule: methods are tried in the order EXT, SGI, MESA, and one is used only
    // when its extension is in the string and its function is found. For example, "EXT found but
    // not listed" skips EXT and calls SGI with 1, and "MESA found but not listed" ends with the
    // failure line.
    struct Case {
        const char* name;
        const char* extensions;
        std::vector<std::string> available;
        int on;
        const char* line;
        std::vector<std::pair<std::string, int>> calls;
    } cases[] = {
        {"EXT listed and found", "GLX_ARB_x GLX_EXT_swap_control",
         {"glXSwapIntervalEXT", "glXSwapIntervalSGI", "glXSwapIntervalMESA"}, 0, "Vsync: GLX_EXT\n", {{"EXT", 0}}},
        {"EXT found but not listed", "GLX_ARB_x GLX_SGI_swap_control", {"glXSwapIntervalEXT", "glXSwapIntervalSGI"},
         1, "Vsync: GLX_SGI\n", {{"SGI", 1}}},
        {"SGI never sets 0", "GLX_SGI_swap_control GLX_MESA_swap_control",
         {"glXSwapIntervalSGI", "glXSwapIntervalMESA"}, 0, "Vsync: GLX_SGI\n", {}},
        {"MESA", "GLX_SGI_swap_control GLX_MESA_swap_control", {"glXSwapIntervalMESA"}, 1, "Vsync: GLX_MESA\n",
         {{"MESA", 1}}},
        {"MESA found but not listed", "GLX_SGI_swap_control", {"glXSwapIntervalMESA"}, 1,
         "Sync to vblank: Unable to switch on\n", {}},
        {"none", "GLX_EXT_swap_control", {}, 1, "Sync to vblank: Unable to switch on\n", {}},
    };
    for (const Case& c : cases) {
        g_VSyncCalls.clear();
        g_VSyncExtensions = c.extensions;
        g_VSyncAvailable = c.available;
        // When SGI is chosen with on = 0, the expected call list is empty, but the "Vsync:
        // GLX_SGI" line still appears.
        const std::string log = Logged([&] { EnableVSync(c.on); });
        EXPECT_NE(log.find(c.line), std::string::npos) << c.name << "\n" << log;
        // Every case also expects a "sync = N" line carrying the requested value.
        EXPECT_NE(log.find(std::string("sync = ") + std::to_string(c.on) + "\n"), std::string::npos) << c.name;
        std::vector<std::pair<std::string, int>> calls;
        // Only the name and the value are compared, as pairs, so a mismatch prints both lists.
        for (const VSyncCall& call : g_VSyncCalls)
            calls.emplace_back(call.name, call.value);
        EXPECT_EQ(calls, c.calls) << c.name;
    }
    g_WindowGLXLookup = real;
    // The real lookups of Mesa: one of the lines appears and nothing fails.
    const std::string log = Logged([] { EnableVSync(1); });
    // With the real lookups only the extension banner is checked, because which method gets chosen
    // depends on the GLX library in use.
    EXPECT_NE(log.find("**** GLX Extensions ***\n"), std::string::npos);
}

TEST_F(WindowX11Test, F11TogglesFullScreenOnlyWithItsFlag)
{
    // The first pass runs without the flag and the second with kWindowFlagF11; each pass opens its
    // own window.
    for (uint32_t flags : {0x0u, unsigned(kWindowFlagF11)}) {
        SCOPED_TRACE(flags);
        // The window from the previous pass is destroyed before reopening, and its log is
        // discarded.
        if (Window_Exists()) {
            CaptureStdout quiet;
            DestroyGLWindow();
        }
        Open(640, 480, flags);
        // The redirect is taken only after Open, so the map request has already been carried out
        // and only the later full-screen messages are caught.
        BecomeWindowManager();
        FocusGame();
        const Atom state = XInternAtom(test_, "_NET_WM_STATE", False);
        const Atom full = XInternAtom(test_, "_NET_WM_STATE_FULLSCREEN", False);
        std::vector<long> actions;
        for (int press = 0; press < 2; ++press) {
            const std::string log = Logged([&] {
                Key(XK_F11, true);
                Key(XK_F11, false);
            });
            // Only _NET_WM_STATE messages for the game window count, and each must name the
            // full-screen state; data.l[0] is the EWMH action, 1 to add and 0 to remove.
            for (const XEvent& e : TakeEvents())
                if (e.type == ClientMessage && e.xclient.message_type == state && e.xclient.window == Game()) {
                    EXPECT_EQ(Atom(e.xclient.data.l[1]), full);
                    actions.push_back(e.xclient.data.l[0]);
                }
            // Without the flag the log is not checked; only the absence of messages is.
            if (flags != 0) {
                EXPECT_NE(log.find(press == 0 ? "Set Fullscreen 1\n" : "Set Fullscreen 0\n"), std::string::npos);
            }
        }
        EXPECT_EQ(actions, flags != 0 ? (std::vector<long>{1, 0}) : std::vector<long>{});
        // The redirect must be released before the next pass; otherwise Open's map request would
        // be caught here and WaitViewable would time out.
        XSelectInput(test_, DefaultRootWindow(test_), NoEventMask);
        XSync(test_, False);
    }
}

TEST_F(WindowX11Test, SizeAndPositionRequests)
{
    Open(640, 480, 0);
    // resets is static for the captureless hook and cleared because a static keeps its contents
    // between runs.
    static std::vector<std::pair<int, int>> resets;
    resets.clear();
    g_WindowHooks.requestGraphicsReset = [](int w, int h) { resets.emplace_back(w, h); };
    // From here on the runner's configure requests are caught and not applied, so the server keeps
    // the window at 640×480.
    BecomeWindowManager();

    // The current size: no graphics reset, but the hints and the configure request still go out.
    Window_SetSize(640, 480);
    // The runner's round trip puts its configure request at the server before the test drains its
    // own queue.
    XSync(Runner(), False);
    int configures = 0;
    for (const XEvent& e : TakeEvents())
        configures += e.type == ConfigureRequest && e.xconfigurerequest.window == Game();
    EXPECT_EQ(configures, 1);
    EXPECT_TRUE(resets.empty());

    // A new size raises requestGraphicsReset once with that size and sets both size hints to it,
    // even though the configure is never applied.
    Window_SetSize(800, 600);
    XSync(Runner(), False);
    EXPECT_EQ(resets, (std::vector<std::pair<int, int>>{{800, 600}}));
    XSizeHints hints;
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(test_, Game(), &hints, &supplied));
    EXPECT_EQ(hints.min_width, 800);
    EXPECT_EQ(hints.max_height, 600);
    // This drains the events of the resize so that the full-screen part counts only its own.
    TakeEvents();

    // While full screen, size and position requests are ignored; centring is not.
    {
        CaptureStdout quiet;
        // SetFullscreen leaves the change marked as pending, and nothing here answers it.
        Window_SetFullscreen(true);
    }
    EXPECT_TRUE(Window_GetFullscreen());
    EXPECT_TRUE(Window_FullscreenChangePending());
    TakeEvents();
    // While full screen, both calls are dropped: they send no ConfigureRequest and no further
    // graphics reset.
    Window_SetSize(1024, 768);
    Window_SetPosition(5, 5);
    XSync(Runner(), False);
    configures = 0;
    for (const XEvent& e : TakeEvents())
        configures += e.type == ConfigureRequest;
    EXPECT_EQ(configures, 0);
    EXPECT_EQ(resets.size(), 1u);
    {
        CaptureStdout quiet;
        // While full screen, centring still sends exactly one configure request.
        Window_Centre();
    }
    XSync(Runner(), False);
    configures = 0;
    for (const XEvent& e : TakeEvents())
        configures += e.type == ConfigureRequest;
    EXPECT_EQ(configures, 1);
    // The redirect is released before leaving full screen, so the runner's later requests are
    // applied directly.
    XSelectInput(test_, DefaultRootWindow(test_), NoEventMask);
    XSync(test_, False);

    // Leaving full screen fixes the hints to the client size again.
    {
        CaptureStdout quiet;
        // The hints come back from the client size recorded by the earlier SetSize(800, 600).
        Window_SetFullscreen(false);
    }
    XSync(Runner(), False);
    ASSERT_TRUE(XGetWMNormalHints(test_, Game(), &hints, &supplied));
    EXPECT_EQ(hints.min_width, 800);
}

TEST_F(WindowX11Test, NewSizeRaisesTheResizeHook)
{
    // With no redirect held, the server applies the configure from SetSize and reports it back as
    // a ConfigureNotify.
    Open(640, 480, kWindowFlagResizable);
    static std::vector<std::pair<int, int>> sizes;
    sizes.clear();
    // The hook fires during event handling, so it is seen only after Sync pumps the events.
    g_WindowHooks.onResize = [](int w, int h) { sizes.emplace_back(w, h); };
    Window_SetSize(800, 600);
    const std::string log = Logged([&] { Sync(); });
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{800, 600}}));
    EXPECT_NE(log.find("Window Size w=800 h=600\n"), std::string::npos);
    EXPECT_EQ(Window_GetWidth(), 800);
    Window_SetPosition(10, 20);  // a move alone is no new size
    Sync();
    EXPECT_EQ(sizes.size(), 1u);
    // The move did take effect: the window sits at (10, 20) on the root.
    EXPECT_EQ(Origin(), std::make_pair(10, 20));
}

TEST_F(WindowX11Test, CursorValues)
{
    Open(320, 200, 0);
    // Each of these values is accepted and read back unchanged.
    for (int v : {-3, -1, -22, 0}) {
        Window_SetCursor(v);
        EXPECT_EQ(Window_GetCursor(), v);
    }
    // -23 and 1 are refused, and the last accepted value, -12, stays in place.
    Window_SetCursor(-12);
    Window_SetCursor(-23);
    EXPECT_EQ(Window_GetCursor(), -12);
    Window_SetCursor(1);
    EXPECT_EQ(Window_GetCursor(), -12);
    // While the hidden-cursor hook returns true, a request for -4 is recorded as -1.
    g_WindowHooks.cursorHidden = [] { return true; };
    Window_SetCursor(-4);
    EXPECT_EQ(Window_GetCursor(), -1);
    Window_FreeCursors();
    // The round trip lets the server process the freeing requests before the window is torn down.
    XSync(Runner(), False);
}

TEST_F(WindowX11Test, DialogWindowIsTransientUnmappedAndCentred)
{
    Open(1000, 600, 0);
    const Window dialog = Window(Window_DialogHandle());
    ASSERT_NE(dialog, 0u);
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(test_, dialog, &a));
    // A 480×240 dialog on a 1000×600 window gives x = (1000 − 480) / 2 = 260 and y = (600 − 240) /
    // 2 = 180, as XGetWindowAttributes reports them relative to the parent.
    EXPECT_EQ(a.width, 480);
    EXPECT_EQ(a.height, 240);
    EXPECT_EQ(a.x, (1000 - 480) / 2);
    EXPECT_EQ(a.y, (600 - 240) / 2);
    // The dialog window exists from the opening but stays unmapped.
    EXPECT_EQ(a.map_state, IsUnmapped);
    Window owner = 0;
    ASSERT_TRUE(XGetTransientForHint(test_, dialog, &owner));
    EXPECT_EQ(owner, Game());
    // With no dialog set, PumpDialogEvents returns true after a single pass.
    EXPECT_TRUE(PumpDialogEvents());  // no dialog: back after one pass
}

TEST_F(WindowX11Test, SplashFillsTheWindowForAHundredAndEightyFrames)
{
    const uint8_t red[4] = {255, 0, 0, 255};
    // The 4×4 red image is enough: the centre check shows it is stretched to fill the 320×200
    // window.
    WindowX11WritePng(dir_ / "assets" / "splash.png", 4, 4, red, red);
    Open(320, 200, 0);
    static int frames = 0;
    static std::vector<uint8_t> centre;
    frames = 0;
    centre.clear();
    g_WindowHooks.beginFrame = [] { ++frames; };
    // On the first frame the pixel at (160, 100), the centre of a 320×200 window, is read at the
    // end of the frame, after the splash has been drawn.
    g_WindowHooks.endFrame = [] {
        if (frames == 1) {
            centre.resize(4);
            glReadPixels(160, 100, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, centre.data());
        }
    };
    // Window_ShowSplash returns true only after running all 180 frames.
    EXPECT_TRUE(Window_ShowSplash());
    EXPECT_EQ(frames, 180);
    EXPECT_EQ(centre, (std::vector<uint8_t>{255, 0, 0, 255}));

    fs::remove(dir_ / "assets" / "splash.png");
    // Without splash.png it returns false.
    EXPECT_FALSE(Window_ShowSplash());
}

TEST_F(WindowX11Test, FocusLossToAnotherClientPausesOneStep)
{
    Open(320, 200, 0);
    FocusGame();
    EXPECT_TRUE(Window_HasFocus());
    // The test client owns this second top-level window, so moving focus to it takes focus away
    // from the runner.
    const Window other = XCreateSimpleWindow(test_, DefaultRootWindow(test_), 0, 0, 50, 50, 0, 0, 0);
    XMapWindow(test_, other);
    XSync(test_, False);
    // XSetInputFocus fails on a window that is not viewable, so this waits up to two seconds for
    // the map.
    for (int i = 0; i < 400; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(test_, other, &a) && a.map_state == IsViewable)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XSetInputFocus(test_, other, RevertToParent, CurrentTime);
    Sync();
    EXPECT_FALSE(Window_HasFocus());
    // After focus loss, the first call registers the pause, the second unregisters it, and a third
    // has nothing to report.
    EXPECT_EQ(Logged([] { OS_ProcessPauseEvent(); }), "Pause event has been registered for this frame\n");
    EXPECT_EQ(Logged([] { OS_ProcessPauseEvent(); }), "Pause event has been unregistered\n");
    EXPECT_EQ(Logged([] { OS_ProcessPauseEvent(); }), "");
    XDestroyWindow(test_, other);
}

TEST_F(WindowX11Test, ExposeBurstRunsOneFrame)
{
    Open(320, 200, 0);
    Sync();
    static int ticks = 0;
    ticks = 0;
    g_WindowHooks.frameTick = [] { ++ticks; };
    // The counts go 3, 2, 1, 0: a burst of four Expose events for one exposure, the last with
    // count 0.
    for (int count = 3; count >= 0; --count) {
        XEvent e;
        std::memset(&e, 0, sizeof e);
        e.xexpose.type = Expose;
        e.xexpose.window = Game();
        e.xexpose.count = count;
        XSendEvent(test_, Game(), False, ExposureMask, &e);
    }
    Sync();
    // The whole burst yields one frame tick, not four.
    EXPECT_EQ(ticks, 1);
}

TEST_F(WindowX11Test, RealKeysAndButtonsReachTheInputState)
{
    Open(320, 200, 0);
    FocusGame();
    // The keys are held across IO_StartStep, which turns the queued events into pressed states.
    Key(XK_F11, true);
    Key(XK_F12, true);
    Key(XK_a, true);
    IO_StartStep();
    // The test pairs F11 with key 128, F12 with 129 and A with 65, and the typed text is the
    // lower-case letter.
    EXPECT_TRUE(IO_KeyPressed(128));
    EXPECT_TRUE(IO_KeyPressed(129));
    EXPECT_TRUE(IO_KeyPressed(65));
    EXPECT_STREQ(IO_GetKeyboardString(), "a");
    Key(XK_F11, false);
    Key(XK_F12, false);
    Key(XK_a, false);
    IO_StartStep();
    EXPECT_TRUE(IO_KeyReleased(65));
    EXPECT_FALSE(IO_KeyDown(128));

    // Pointer: motion, the side button X 8, the wheel.
    XTestFakeMotionEvent(test_, DefaultScreen(test_), Origin().first + 30, Origin().second + 40, CurrentTime);
    // The pointer moves to root position Origin() + (30, 40), which the input state must report
    // relative to the window as (30, 40).
    Sync();
    // Side button 8 maps to IO button 4, and a press and release of button 4 form one wheel step
    // up.
    XTestFakeButtonEvent(test_, 8, True, CurrentTime);
    XTestFakeButtonEvent(test_, 4, True, CurrentTime);
    XTestFakeButtonEvent(test_, 4, False, CurrentTime);
    Sync();
    IO_StartStep();
    EXPECT_EQ(g_IOState.mouseX, 30);
    EXPECT_EQ(g_IOState.mouseY, 40);
    EXPECT_TRUE(IO_ButtonPressed(4, 0));
    EXPECT_TRUE(IO_WheelUp(0));
    EXPECT_EQ(IO_GetButton(0), 4);
    XTestFakeButtonEvent(test_, 8, False, CurrentTime);
    // Releasing 8 and pressing 1 within one step makes the side button report released and the
    // left button pressed.
    XTestFakeButtonEvent(test_, 1, True, CurrentTime);
    Sync();
    IO_StartStep();
    EXPECT_TRUE(IO_ButtonReleased(4, 0));
    EXPECT_TRUE(IO_ButtonPressed(kMouseLeft, 0));
    // The left button is released so the shared server's pointer is not left held for later tests.
    XTestFakeButtonEvent(test_, 1, False, CurrentTime);
    Sync();
}

TEST_F(WindowX11Test, ShiftChangedBetweenPressAndReleaseLeavesNoKeyHeld)
{
    Open(320, 200, 0);
    FocusGame();
    // Shift is released before minus, so the press and the release reach the runner with different
    // key symbols (underscore, then minus); both must map to key 189.
    Key(XK_Shift_L, true);
    Key(XK_minus, true);  // shift+minus: underscore, still the minus key
    Key(XK_Shift_L, false);
    IO_StartStep();
    EXPECT_TRUE(IO_KeyPressed(189));
    EXPECT_STREQ(IO_GetKeyboardString(), "_");
    Key(XK_minus, false);
    IO_StartStep();
    EXPECT_TRUE(IO_KeyReleased(189));
    // Every key number is checked, so a press and a release that mapped to different numbers would
    // show up here.
    for (int k = 0; k < kIOKeys; ++k)
        EXPECT_FALSE(IO_KeyDown(k)) << k;
}

TEST_F(WindowX11Test, AutoRepeatPairsAreDropped)
{
    Open(320, 200, 0);
    FocusGame();
    // A fixed keycode makes the sent events use exactly the code of the real press.
    const unsigned code = XKeysymToKeycode(test_, XK_b);
    KeyCode(code, true);
    IO_StartStep();
    EXPECT_TRUE(IO_KeyPressed(66));
    // The server's auto-repeat: a release and a press of the same key with one time stamp.
    for (int type : {KeyRelease, KeyPress}) {
        XEvent e;
        std::memset(&e, 0, sizeof e);
        e.xkey.type = type;
        e.xkey.display = test_;
        e.xkey.window = Game();
        e.xkey.root = DefaultRootWindow(test_);
        e.xkey.time = 424242;
        e.xkey.keycode = code;
        e.xkey.same_screen = True;
        // The pair arrives as sent events but must still be recognised as an auto-repeat.
        XSendEvent(test_, Game(), False, KeyPressMask | KeyReleaseMask, &e);
    }
    Sync();
    IO_StartStep();
    // The pair is dropped: there is no release and no new press in this step, and the key stays
    // down until the real release below.
    EXPECT_FALSE(IO_KeyReleased(66));
    EXPECT_FALSE(IO_KeyPressed(66));
    EXPECT_TRUE(IO_KeyDown(66));
    KeyCode(code, false);
    IO_StartStep();
    EXPECT_TRUE(IO_KeyReleased(66));
}

TEST_F(WindowX11Test, LettersFollowThePhysicalKeyUnderAGermanLayout)
{
    Open(320, 200, 0);
    FocusGame();
    const std::string command = "setxkbmap -display " + Xvfb_Display() + " de";
    // setxkbmap is an external program; the test goes on only if it exits with 0.
    ASSERT_EQ(std::system(command.c_str()), 0);
    XSync(test_, False);
    KeySym* syms = nullptr;
    int per = 0;
    // The symbols of one keycode are read back on the test connection to confirm that the layout
    // switch reached the server.
    syms = XGetKeyboardMapping(test_, 29, 1, &per);
    ASSERT_NE(syms, nullptr);
    EXPECT_EQ(syms[0], KeySym(XK_z));  // the layout changed: the key between T and U is z
    XFree(syms);
    Sync();  // the runner takes the mapping change
    KeyCode(29, true);
    KeyCode(108, true);  // right Alt: AltGr, ISO_Level3_Shift
    IO_StartStep();
    // The key number follows the physical key (89), the character follows the layout ('z'), and
    // right Alt gives 165.
    EXPECT_TRUE(IO_KeyPressed(89));
    EXPECT_TRUE(IO_KeyPressed(165));
    EXPECT_EQ(IO_GetLastChar(), 'z');
    KeyCode(108, false);
    KeyCode(29, false);
    // The US layout is put back because later tests use the same server.
    const std::string back = "setxkbmap -display " + Xvfb_Display() + " us";
    EXPECT_EQ(std::system(back.c_str()), 0);
}

TEST_F(WindowX11Test, FourByteCharacterIsNotCut)
{
    Open(320, 200, 0);
    FocusGame();
    // The key of "a" given one character outside the basic plane (a
    // Unicode key symbol), and given back afterwards.
    const int code = 38;
    int per = 0;
    // The key's old symbols are saved so they can be restored at the end.
    KeySym* saved = XGetKeyboardMapping(test_, code, 1, &per);
    ASSERT_NE(saved, nullptr);
    // Every column of the key gets the same symbol. 0x1000000 plus a code point is the X11 form of
    // a Unicode key symbol, and this code point lies above 0xFFFF.
    std::vector<KeySym> smile(size_t(per), KeySym(0x1000000 | 0x1F600));
    XChangeKeyboardMapping(test_, code, per, smile.data(), 1);
    XSync(test_, False);
    // The runner pumps its events here so it takes the mapping change before the key is pressed.
    Sync();
    KeyCode(code, true);
    KeyCode(code, false);
    IO_StartStep();
    EXPECT_EQ(IO_GetLastChar(), 0x1F600);
    // The text must hold all four UTF-8 bytes of the code point, not a cut-off prefix.
    EXPECT_STREQ(IO_GetKeyboardString(), "\xF0\x9F\x98\x80");
    EXPECT_TRUE(IO_KeyReleased(65));  // still the key of A
    // The saved symbols are restored so later tests see the usual key.
    XChangeKeyboardMapping(test_, code, per, saved, 1);
    XFree(saved);
    XSync(test_, False);
}

TEST_F(WindowX11Test, KeyEventsOfARealKeyRunInOrder)
{
    Open(320, 200, 0);
    FocusGame();
    // The recording world collects, in order, the events that keyboard handling raises for the
    // object's instance.
    IORecordingWorld world;
    const int o = world.AddObject();
    for (auto [t, s] : std::vector<std::pair<int, int>>{{5, 0}, {5, 1}, {5, 65}, {9, 0}, {9, 1}, {9, 65}, {10, 0},
                                                        {10, 1}, {10, 65}})
        world.ListEvent(o, t, s);
    world.AddInstance(o, 0, 0, 1, 1);
    IO_SetEventWorld(&world);
    Key(XK_a, true);
    IO_StartStep();
    // HandleKeyboard runs after IO_StartStep so the press of A is already in the step's state.
    HandleKeyboard();
    std::vector<std::pair<int, int>> events;
    for (int i = 0; i < world.EventCount(); ++i)
        events.emplace_back(world.EventAt(i).type, world.EventAt(i).subtype);
    // The expected order is: for type 5 and then type 9, the key's subtype 65 comes before subtype
    // 1, then type 10 with subtype 0 follows. Subtype 0 of types 5 and 9 is not raised.
    EXPECT_EQ(events, (std::vector<std::pair<int, int>>{{5, 65}, {9, 65}, {5, 1}, {9, 1}, {10, 0}}));
    Key(XK_a, false);
    // The world is a local, so it is unhooked before it goes out of scope.
    IO_SetEventWorld(nullptr);
}

}  // namespace

namespace {

TEST_F(WindowX11Test, StartFullScreenTakesTheMonitorSize)
{
    // When full screen is set at opening, the window takes the monitor size, while the requested
    // 640×480 is still logged as the windowed size.
    Open(640, 480, kWindowFlagFullscreen);
    EXPECT_TRUE(Window_GetFullscreen());
    EXPECT_NE(log_.find("Setting dimensions to 1920 by 1080\n"), std::string::npos) << log_;
    EXPECT_NE(log_.find("Set Fullscreen 1\n"), std::string::npos);
    EXPECT_NE(log_.find("WindowWidth/h 640 by 480\n"), std::string::npos);
    EXPECT_EQ(Window_GetWidth(), 1920);
    // Growing is allowed: the maximum size is the root window's.
    XSizeHints hints;
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(test_, Game(), &hints, &supplied));
    EXPECT_EQ(hints.flags & PMaxSize, PMaxSize);
    EXPECT_EQ(hints.max_width, 1920);
}

TEST_F(WindowX11Test, PointerWarpsOnlyWithFocusAndTheExecutableIsKnown)
{
    Open(320, 200, 0);
    // XQueryPointer relative to the game window gives the pointer's window coordinates; the other
    // outputs are unused.
    auto pointer = [&] {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(test_, Game(), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return std::make_pair(wx, wy);
    };
    // The pointer starts at the root origin and focus goes to PointerRoot, so the game window does
    // not have focus.
    XWarpPointer(test_, None, DefaultRootWindow(test_), 0, 0, 0, 0, 0, 0);
    XSetInputFocus(test_, PointerRoot, RevertToParent, CurrentTime);
    Sync();
    Window_SetMousePosition(10, 15);  // no focus: nothing
    XSync(Runner(), False);
    // Without focus the warp is not carried out.
    EXPECT_NE(pointer(), std::make_pair(10, 15));
    FocusGame();
    Window_SetMousePosition(10, 15);
    XSync(Runner(), False);
    EXPECT_EQ(pointer(), std::make_pair(10, 15));

    // The executable name must be the target of /proc/self/exe, and the bundle prefix the relative
    // "assets/".
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(std::string(GetExecutableName()), exe);
    EXPECT_STREQ(GetBundlePrefix(), "assets/");
}

}  // namespace

namespace {

// A dialog that wants drawing for a few passes, then has its answer.
struct FakeDialog final : WindowDialog {
    // Init keeps the handle it receives; the test checks that this is the dialog window's handle.
    void Init(void*, unsigned long w) override { window = w; }
    void HandleEvent(void*) override { ++events; }
    // The dialog wants drawing until three draws are done and has its answer from then on, so one
    // pump call ends after exactly three draws.
    bool NeedsDraw() override { return draws < 3; }
    void Draw() override { ++draws; }
    bool HasResult() override { return draws >= 3; }
    unsigned long window = 0;
    int events = 0, draws = 0;
};

TEST_F(WindowX11Test, DialogPumpRunsUntilTheDialogAnswersOrTheWindowCloses)
{
    FakeDialog dialog;
    // The dialog is set before Open so the opening can hand it the dialog window.
    Window_SetDialog(&dialog);
    Open(320, 200, 0);
    EXPECT_EQ(dialog.window, Window_DialogHandle());
    // An event of the dialog window goes to the dialog.
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xexpose.type = Expose;
    e.xexpose.window = Window(Window_DialogHandle());
    // Because the event goes to the dialog window, the pump passes it to HandleEvent and events
    // becomes 1.
    XSendEvent(test_, Window(Window_DialogHandle()), False, ExposureMask, &e);
    XSync(test_, False);
    XSync(Runner(), False);
    EXPECT_TRUE(PumpDialogEvents());
    EXPECT_EQ(dialog.draws, 3);
    EXPECT_EQ(dialog.events, 1);

    // The close request while a dialog waits: the pump gives up.
    dialog.draws = 0;
    // With draws reset, the dialog wants drawing again and has no result, so only the close can
    // end the pump.
    std::memset(&e, 0, sizeof e);
    // message_type is left at zero and only data.l[0] names WM_DELETE_WINDOW, yet the pump is
    // still expected to treat it as the close.
    e.xclient.type = ClientMessage;
    e.xclient.window = Game();
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(test_, "WM_DELETE_WINDOW", False));
    XSendEvent(test_, Game(), False, NoEventMask, &e);
    XSync(test_, False);
    XSync(Runner(), False);
    // PumpDialogEvents returns false when the window closes before the dialog answers.
    const std::string log = Logged([] { EXPECT_FALSE(PumpDialogEvents()); });
    EXPECT_NE(log.find("Window closed\n"), std::string::npos);
    // The dialog is a local, so it is unhooked before the fixture's teardown.
    Window_SetDialog(nullptr);
}

TEST_F(WindowX11Test, ConfigureNotifyClearsTheFullScreenMark)
{
    Open(640, 480, kWindowFlagResizable);
    {
        CaptureStdout quiet;
        Window_SetFullscreen(true);
    }
    // SetFullscreen has marked the change as pending until a configure arrives.
    EXPECT_TRUE(Window_FullscreenChangePending());
    // The window manager (here the test) gives the window the screen.
    XResizeWindow(test_, Game(), 1920, 1080);
    const std::string log = Logged([&] { Sync(); });
    // That ConfigureNotify clears the pending mark and updates the recorded size.
    EXPECT_FALSE(Window_FullscreenChangePending());
    EXPECT_NE(log.find("Window Size w=1920 h=1080\n"), std::string::npos);
    EXPECT_EQ(Window_GetWidth(), 1920);
    // The graphics reset applies the state again and sends it to the window manager.
    BecomeWindowManager();
    {
        CaptureStdout quiet;
        // Window_Reset sends the full-screen state to the window manager again.
        Window_Reset();
    }
    int sent = 0;
    for (const XEvent& ev : TakeEvents())
        sent += ev.type == ClientMessage && ev.xclient.data.l[0] == 1;
    EXPECT_EQ(sent, 1);
    EXPECT_TRUE(Window_GetFullscreen());
    XSelectInput(test_, DefaultRootWindow(test_), NoEventMask);
}

}  // namespace
