// The drawing family's window and display members over the real X11 window
// (a private Xvfb, no window manager), with the hooks the "Graphic.."
// registration step and the window's opening install: what each member asks
// of the window is what the X server then reports.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "graphics/Function_Graphics.h"
#include "graphics/Graphics_Window.h"
#include "script/Code_Main.h"
#include "script/Code_Value.h"
#include "shell/IO_Main.h"
#include "shell/Kiln.h"
#include "shell/Run_Frame.h"
#include "shell/Window_BuiltinHooks.h"
#include "shell/Window_X11M.h"
#include "shell/XvfbSupport.h"
#include "support/CaptureStdout.h"
#include "vm/Code_Function.h"

namespace fs = std::filesystem;

namespace {

// Wraps a double as a real RValue, the form the built-ins take their numeric arguments in.
RValue WindowBuiltinsNumber(double d)
{
    RValue v;
    SetReal(&v, d);
    return v;
}

// Calls a registered built-in by name with no self or other instance and returns its result. The
// result starts undefined, so it stays undefined when no entry is found, and an unregistered name
// is recorded as a test failure. g_pCurrentBuiltinName names the built-in only while it runs and
// is cleared after it.
RValue WindowBuiltinsCall(const char* name, std::vector<RValue> args)
{
    RValue result;
    SetUndefined(&result);
    int32_t index = -1;
    EXPECT_TRUE(FindFunctionIndex(name, &index)) << name;
    if (const BuiltinEntry* e = Builtin_At(index)) {
        g_pCurrentBuiltinName = name;
        e->function(result, nullptr, nullptr, int(args.size()), args.data());
        g_pCurrentBuiltinName = nullptr;
    }
    return result;
}

// Reads only the numeric field of the result, so it suits the built-ins that return reals.
double WindowBuiltinsReal(const char* name, std::vector<RValue> args = {})
{
    return WindowBuiltinsCall(name, std::move(args)).val;
}

class WindowBuiltinsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test needs the private Xvfb server; without it, setup fails here before anything
        // is opened.
        ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
        savedDir_ = fs::current_path();
        // The directory is named after the process so that test binaries running side by side do
        // not share it. The working directory moves into it before IO_Init.
        dir_ = fs::temp_directory_path() / ("kiln_window_builtins_" + std::to_string(getpid()));
        fs::create_directories(dir_ / "assets");
        fs::current_path(dir_);
        IO_Init();
        g_WindowHooks = WindowHooks{};
        // A second, separate connection to the same server, used to read what the server itself
        // reports rather than what the runner's own connection caches.
        test_ = XOpenDisplay(Xvfb_Display().c_str());
        ASSERT_NE(test_, nullptr);
        // What the "Graphic.." step runs; the window fills its hooks when
        // it opens.
        FreeBuiltins();
        // Registration runs in the same order as the "Graphic.." step. setSize must still be empty
        // afterwards, which proves the size hook comes from opening the window and not from
        // registration.
        Run_InstallGraphicsFrameHooks();
        RegisterGraphicsBuiltins();
        ASSERT_EQ(g_GraphicsShellHooks.setSize, nullptr);
        CaptureStdout quiet;
        WindowOpenParams params;
        params.width = 320;
        params.height = 200;
        params.flags = 0;
        params.title = "Builtins";
        OpenDisplay(params);
        // Flushes the runner's window creation to the server before the test connection queries
        // it.
        XSync(Runner(), False);
        quiet.Finish();
        ASSERT_NE(g_GraphicsShellHooks.setSize, nullptr);
        // Polls for up to 2 s (400 x 5 ms) until the server shows the window mapped. If it never
        // maps, the wait ends without failing, and later checks report the problem.
        for (int i = 0; i < 400; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(test_, Game(), &a) && a.map_state == IsViewable)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Sync();
    }
    // Returns every global the tests change to its starting value (draw events on, no pending
    // graphics reset, sleep margin 10), so the next test starts from the same state whichever
    // members this one called.
    void TearDown() override
    {
        {
            CaptureStdout quiet;
            DestroyGLWindow();
        }
        if (test_ != nullptr)
            XCloseDisplay(test_);
        FreeBuiltins();
        g_GraphicsShellHooks = GraphicsShellHooks{};
        g_WindowPointerHooks = WindowPointerHooks{};
        g_WindowHooks = WindowHooks{};
        g_RunDrawEnabled = true;
        g_RunFrame.graphicsReset = 0;
        g_KilnSettings.sleepMargin = 10;
        IO_End();
        // The old working directory is restored before the test directory is removed.
        fs::current_path(savedDir_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    Display* Runner() const { return static_cast<Display*>(Window_Display()); }
    Window Game() const { return Window(Window_Handle()); }
    // Flushes both connections so that each side's requests have reached the server. It then pumps
    // the runner's events, so that the window takes in what the server did before any getter is
    // asked.
    void Sync()
    {
        XSync(test_, False);
        XSync(Runner(), False);
        CaptureStdout quiet;
        Window_PumpEvents();
    }
    // The window's top-left corner in root coordinates as the server places it, independent of the
    // runner's stored position.
    std::pair<int, int> Origin()
    {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(test_, Game(), DefaultRootWindow(test_), 0, 0, &x, &y, &child);
        return {x, y};
    }

    Display* test_ = nullptr;
    fs::path dir_, savedDir_;
};

TEST_F(WindowBuiltinsTest, MembersReachTheWindow)
{
    // The X screen.
    EXPECT_EQ(WindowBuiltinsReal("display_get_width"), DisplayWidth(test_, 0));
    EXPECT_EQ(WindowBuiltinsReal("display_get_height"), DisplayHeight(test_, 0));

    // Caption: the window title and the kept copy.
    RValue caption;
    MakeStringValue(&caption, "Drawn by built-ins");
    WindowBuiltinsCall("window_set_caption", {caption});
    ReleaseValue(&caption);
    // The title request must reach the server before the test connection fetches the name.
    XSync(Runner(), False);
    char* name = nullptr;
    ASSERT_TRUE(XFetchName(test_, Game(), &name));
    EXPECT_STREQ(name, "Drawn by built-ins");
    XFree(name);
    // window_get_caption returns the runner's kept copy, which is checked apart from the server's
    // title.
    RValue kept = WindowBuiltinsCall("window_get_caption", {});
    EXPECT_STREQ(ValueStringText(kept), "Drawn by built-ins");
    ReleaseValue(&kept);

    // Position, size, rectangle.
    WindowBuiltinsCall("window_set_position", {WindowBuiltinsNumber(30), WindowBuiltinsNumber(40)});
    Sync();
    // With no window manager, nothing moves the window, so the server's origin equals the
    // requested one.
    EXPECT_EQ(Origin(), std::make_pair(30, 40));
    EXPECT_EQ(WindowBuiltinsReal("window_get_x"), 30);
    EXPECT_EQ(WindowBuiltinsReal("window_get_y"), 40);
    WindowBuiltinsCall("window_set_size", {WindowBuiltinsNumber(400), WindowBuiltinsNumber(300)});
    Sync();
    EXPECT_EQ(WindowBuiltinsReal("window_get_width"), 400);
    EXPECT_EQ(WindowBuiltinsReal("window_get_height"), 300);
    WindowBuiltinsCall("window_set_rectangle", {WindowBuiltinsNumber(5), WindowBuiltinsNumber(6), WindowBuiltinsNumber(200), WindowBuiltinsNumber(150)});
    Sync();
    EXPECT_EQ(WindowBuiltinsReal("window_get_x"), 5);
    EXPECT_EQ(WindowBuiltinsReal("window_get_y"), 6);
    EXPECT_EQ(WindowBuiltinsReal("window_get_width"), 200);
    EXPECT_EQ(WindowBuiltinsReal("window_get_height"), 150);
    {
        CaptureStdout quiet;
        WindowBuiltinsCall("window_center", {});
    }
    Sync();
    // Centring uses the current 200-pixel width: on a 1280-wide screen, x = (1280 - 200) / 2 =
    // 540.
    EXPECT_EQ(WindowBuiltinsReal("window_get_x"), (DisplayWidth(test_, 0) - 200) / 2);

    // Cursor and colour.
    for (int cursor : {-3, -1, 0}) {
        WindowBuiltinsCall("window_set_cursor", {WindowBuiltinsNumber(cursor)});
        EXPECT_EQ(WindowBuiltinsReal("window_get_cursor"), cursor);
    }
    WindowBuiltinsCall("window_set_color", {WindowBuiltinsNumber(0x123456)});
    // Both spellings are registered, and the colour set by one reads back through the other as the
    // same number.
    EXPECT_EQ(WindowBuiltinsReal("window_get_colour"), 0x123456);

    // The pointer moves only while the window has the focus.
    XSetInputFocus(test_, Game(), RevertToParent, CurrentTime);
    // The focus has to reach the runner before the pointer is moved.
    Sync();
    WindowBuiltinsCall("display_mouse_set", {WindowBuiltinsNumber(100), WindowBuiltinsNumber(110)});
    XSync(Runner(), False);
    EXPECT_EQ(WindowBuiltinsReal("display_mouse_get_x"), 100);
    EXPECT_EQ(WindowBuiltinsReal("display_mouse_get_y"), 110);
    WindowBuiltinsCall("window_mouse_set", {WindowBuiltinsNumber(7), WindowBuiltinsNumber(8)});
    XSync(Runner(), False);
    // window_mouse_set is relative to the window, so the display position is the window's x and y
    // plus 7 and 8.
    EXPECT_EQ(WindowBuiltinsReal("display_mouse_get_x"), WindowBuiltinsReal("window_get_x") + 7);
    EXPECT_EQ(WindowBuiltinsReal("display_mouse_get_y"), WindowBuiltinsReal("window_get_y") + 8);

    // Full screen: the flag is kept, the window manager's part is up to the
    // server (none here).
    {
        CaptureStdout quiet;
        // Switching full screen prints output, which is captured here to keep it out of the test
        // log.
        WindowBuiltinsCall("window_set_fullscreen", {WindowBuiltinsNumber(1)});
    }
    EXPECT_EQ(WindowBuiltinsReal("window_get_fullscreen"), 1);
    {
        CaptureStdout quiet;
        WindowBuiltinsCall("window_set_fullscreen", {WindowBuiltinsNumber(0)});
    }
    EXPECT_EQ(WindowBuiltinsReal("window_get_fullscreen"), 0);
}

TEST_F(WindowBuiltinsTest, DisplayMembersReachTheFrameTick)
{
    {
        CaptureStdout quiet;  // the swap-control lookups
        WindowBuiltinsCall("display_reset", {WindowBuiltinsNumber(0), WindowBuiltinsNumber(1)});
    }
    // display_reset only marks the frame state; the tick of the next frame acts on it.
    EXPECT_EQ(g_RunFrame.graphicsReset, 1);  // at the next frame, not now
    WindowBuiltinsCall("draw_enable_drawevent", {WindowBuiltinsNumber(0)});
    EXPECT_FALSE(g_RunDrawEnabled);
    WindowBuiltinsCall("draw_enable_drawevent", {WindowBuiltinsNumber(1)});
    EXPECT_TRUE(g_RunDrawEnabled);
    WindowBuiltinsCall("display_set_sleep_margin", {WindowBuiltinsNumber(3)});
    // The margin is stored in g_KilnSettings, and display_get_sleep_margin reads it back from
    // there.
    EXPECT_EQ(g_KilnSettings.sleepMargin, 3);
    EXPECT_EQ(WindowBuiltinsReal("display_get_sleep_margin"), 3);
}

} // namespace
