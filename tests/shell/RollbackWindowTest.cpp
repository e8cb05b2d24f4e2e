// A single-player rollback game in a window: keys pressed through XTest
// reach the session's input, and the managed player moves by what
// rollback_get_input reads, one move per press.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <string>
#include <thread>

#include "shell/WindowedProcessSupport.h"

namespace {

std::string RollbackWindowSay(const std::string& value)
{
    return value + " call.i show_debug_message 1\n popz.v\n";
}

// The member of the input struct in self's r.
std::string Member(const std::string& name)
{
    return " push.s \"" + name + "\"\n conv.s.v\n push.v self $r$\n call.i variable_struct_get 2\n";
}

class RollbackWindow : public process_test::WindowedRunnerProcess {
protected:
    // Gives the window focus so the server sends it the fake keys, then holds the key down for 250
    // ms before releasing it. XSync flushes each event to the server before the sleep. At room
    // speed 60, each pause spans about fifteen frames, so the press and the release land in
    // different frames.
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

TEST_F(RollbackWindow, KeysPressedThroughTheServerMoveTheManagedPlayer)
{
    // Starts the session from the create event with the arguments that produce "Starting in single
    // player mode." below.
    const std::string create = " push.d 0\n conv.d.v\n push.d 1\n conv.d.v\n call.i rollback_create_game 2\n popz.v\n";
    // Frame 30 says the game is stepping before any key is pressed.
    const std::string step = " push.v builtin $rollback_current_frame$\n push.d 30\n set.d.v eq\n bf read\n" +
                             RollbackWindowSay(" push.s \"stepping\"\n conv.s.v\n") + "read:\n" +
                             " push.d 0\n conv.d.v\n call.i rollback_get_input 1\n pop.v.v self $r$\n" +
                             Member("d_pressed") + " conv.v.b\n bf nomove\n push.v self $x$\n push.d 16\n add.d.v\n"
                             " pop.v.v self $x$\n" +
                             RollbackWindowSay(" push.s \"moved\"\n conv.s.v\n") + RollbackWindowSay(" push.v self $x$\n") + RollbackWindowSay(Member("d")) +
                             "nomove:\n" + Member("space_pressed") + " conv.v.b\n bf going\n" +
                             RollbackWindowSay(" push.s \"leaving\"\n conv.s.v\n") + " call.i game_end 0\n popz.v\ngoing:\n";
    // The 64 by 64 window and room give XTest a real window to focus.
    const std::string text = "header\n version 17\n debug_off 1\n last_instance 200000\n major 1\n rooms 0\n"
                             " window 64 64 0\nend\n"
                             "code mover_create\n" +
                             create + " exit.i\nend\ncode mover_step\n" + step +
                             " exit.i\nend\n"
                             "object mover\n managed 1\n event 0 0 mover_create\n event 3 0 mover_step\nend\n"
                             "room only\n size 64 64\n speed 60\n"
                             " instance 10 10 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";
    Game("bin/assets/game.unx", text);
    StartRunner({"-noaudio", "-noerrors"});
    // Keys are pressed only after frame 30 has been stepped, so the first press can't arrive
    // before the session reads input.
    ASSERT_TRUE(WaitForOutput("stepping\n")) << Output();
    // X refuses input focus for a window that isn't viewable, so Press needs this window.
    const Window window = WaitForViewableWindow();
    ASSERT_NE(window, 0u) << Output();

    Press(window, XK_d);
    // The instance starts at x 10, so one move gives 10 + 16 = 26. The trailing 1 is "d", read
    // while the key is still held.
    ASSERT_TRUE(WaitForOutput("moved\n26\n1\n")) << Output();
    Press(window, XK_d);
    ASSERT_TRUE(WaitForOutput("moved\n42\n1\n")) << Output();
    // "space_pressed" sends the step to game_end, so the run ends with status 0.
    Press(window, XK_space);
    EXPECT_EQ(WaitForExit(), 0) << Output();
    const std::string out = Output();
    process_test::ExpectInOrder(out, {"Starting in single player mode.\n", "moved\n26\n", "moved\n42\n", "leaving\n"});
    // A third move to 58 would mean "d_pressed" fired again during a held key instead of once per
    // press.
    EXPECT_EQ(out.find("moved\n58\n"), std::string::npos) << "one move per press\n" << out;
    process_test::ExpectNoSanitizerReport(out);
}

} // namespace
