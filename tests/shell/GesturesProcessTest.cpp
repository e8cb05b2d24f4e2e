// A newer-format builder game in a window on a private X server: a click sent
// with XTest becomes a tap whose global gesture event prints event_data's
// tap count and raw position; the game's create event sets and reads a
// gesture setting. The button is let go once the game has seen it pressed.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <string>

#include "shell/ProcessTestSupport.h"
#include "shell/WindowedProcessSupport.h"

namespace {

class GesturesWindowed : public process_test::WindowedRunnerProcess {};

std::string GesturesProcessPrint(const std::string& push) { return push + " call.i show_debug_message 1\n popz.v\n"; }
std::string Find(const char* key)
{
    return GesturesProcessPrint(std::string(" push.s \"") + key + "\"\n conv.s.v\n push.v builtin $event_data$\n"
                 " call.i ds_map_find_value 2\n");
}

TEST_F(GesturesWindowed, AClickIsATapWithItsEventData)
{
    const std::string create = " push.d 5\n conv.d.v\n call.i gesture_drag_time 1\n popz.v\n" +
                               GesturesProcessPrint(" call.i gesture_get_drag_time 0\n") +
                               GesturesProcessPrint(" push.s \"ready\"\n conv.s.v\n") + " exit.i\n";
    const std::string tap = GesturesProcessPrint(" push.s \"tap\"\n conv.s.v\n") + Find("tapcount") + Find("rawposX") +
                            " call.i game_end 0\n popz.v\n exit.i\n";
    Game("games/tap.unx", "header\n version 17\n debug_off 1\n last_instance 200000\n major 2\n rooms 0\nend\n"
                          "code tap_create\n" + create + "end\n"
                          "code tap_global\n" + tap + "end\n"
                          "code tap_down\n" + GesturesProcessPrint(" push.s \"down\"\n conv.s.v\n") + " exit.i\nend\n"
                          "object tapper\n event 0 0 tap_create\n event 6 53 tap_down\n event 13 64 tap_global\nend\n"
                          "room only\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    StartRunner({"-noerrors", "-noaudio", "-game", "../games/tap.unx"});
    ASSERT_TRUE(WaitForOutput("ready\n")) << Output();
    const Window window = WaitForViewableWindow();
    ASSERT_NE(window, 0u) << Output();
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(x_, window, &a));
    XTestFakeMotionEvent(x_, -1, a.x + 40, a.y + 30, CurrentTime);
    XSync(x_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XSync(x_, False);
    // Released once a step has seen the press (a long drag time keeps it a tap).
    ASSERT_TRUE(WaitForOutput("down\n")) << Output();
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XSync(x_, False);
    ASSERT_TRUE(WaitForOutput("tap\n")) << Output();
    EXPECT_EQ(WaitForExit(), 0) << Output();
    process_test::ExpectInOrder(Output(), {"5\n", "ready\n", "down\n", "tap\n1\n40\n"});
}

} // namespace
