// Gamepads in a real run: a builder game prints the mapping list (the
// environment's line, then the bundle's "gamecontrollerdb.txt" last line
// first, then the built-in lines) and the 32 slots the gamepad layer made,
// none connected here; then a threshold out of range ends it with its error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "shell/ProcessTestSupport.h"

namespace {

using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;

// A value that begins with a double quote is pushed as a string literal and anything else as a
// number, each then converted to a variant. For example "\"rumble\"" becomes push.s "rumble" and
// "40" becomes push.d 40.
std::string GamepadProcessPush(const std::string& value)
{
    if (!value.empty() && value[0] == '"')
        return " push.s " + value + "\n conv.s.v\n";
    return " push.d " + value + "\n conv.d.v\n";
}

// Prints fn(args).
std::string GamepadProcessShow(const std::string& fn, const std::vector<std::string>& args = {})
{
    // Each argument is pushed in turn, and the call.i line passes their count so the callee knows
    // how many to take.
    std::string out;
    // Arguments are pushed last to first, so the first argument is pushed last. This is the same
    // order the other script test uses for diff3(10, 4, 1), which pushes 1, 4, 10.
    for (auto it = args.rbegin(); it != args.rend(); ++it)
        out += GamepadProcessPush(*it);
    // show_debug_message prints the built-in's result as one output line, and popz.v discards what
    // it returns so the stack stays balanced between calls.
    return out + " call.i " + fn + " " + std::to_string(args.size()) + "\n call.i show_debug_message 1\n popz.v\n";
}

class GamepadProcess : public process_test::RunnerProcess {};

TEST_F(GamepadProcess, TheMappingListAndTheUnconnectedSlots)
{
    // The printed lines follow this order: the mapping list, the slot count, the 32 connection
    // flags, then the queries and setters below.
    std::string create = GamepadProcessShow("gamepad_get_hardware_mappings") + GamepadProcessShow("gamepad_get_device_count");
    for (int i = 0; i < 32; ++i)
        create += GamepadProcessShow("gamepad_is_connected", {std::to_string(i)});
    // Out-of-range index 99 prints "device index out of range". Unconnected slot 3 prints "none"
    // and "no mapping". Threshold index 40 prints 0 without an error. The rumble option fails with
    // its message, and the file add prints 2. The last threshold call on pad 0 with 1.5 ends the
    // run, so the final device count is never printed.
    create += GamepadProcessShow("gamepad_get_guid", {"99"}) + GamepadProcessShow("gamepad_get_guid", {"3"}) +
              GamepadProcessShow("gamepad_get_mapping", {"3"}) + GamepadProcessShow("gamepad_set_button_threshold", {"40", "1.5"}) +
              GamepadProcessShow("gamepad_set_option", {"0", "\"rumble\"", "1"}) +
              GamepadProcessShow("gamepad_add_hardware_mapping_from_file", {"\"gamecontrollerdb.txt\""}) +
              GamepadProcessShow("gamepad_set_button_threshold", {"0", "1.5"}) + GamepadProcessShow("gamepad_get_device_count");
    // The game has one object whose create event runs the generated code, and the room holds one
    // instance of it, so the code runs once at start-up.
    Game("games/pads.unx", "header\n version 17\n debug_off 1\n last_instance 200000\n major 1\n rooms 0\nend\n"
                           "code pads_create\n" + create + " exit.i\nend\n"
                           "object pads\n event 0 0 pads_create\nend\n"
                           "room only\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    // The file uses CRLF line ends and has a comment line, two good lines and "abc", which cannot
    // be parsed and gives the first expected message.
    std::ofstream(dir_ + "/games/gamecontrollerdb.txt") << "# file\r\n0300,File first,a:b1,\r\nabc\r\n"
                                                           "0300,File last,b:b2,\r\n";
    // The variable is set only around the run: the child process inherits it, and unsetting it
    // afterwards keeps it away from later tests.
    setenv("SDL_GAMECONTROLLERCONFIG", "0500,From the variable,a:b3,", 1);
    const RunResult r = Run("-noerrors -noaudio -headless -game ../games/pads.unx");
    unsetenv("SDL_GAMECONTROLLERCONFIG");
    // Status 1 comes from the threshold error that ends the run.
    EXPECT_EQ(r.status, 1) << r.out;
    std::string unconnected;
    for (int i = 0; i < 32; ++i)
        unconnected += "0\n";
    // The parse error for "abc" comes before the initialisation line, so the bundle file is read
    // during start-up. The list is newest first: the variable's line, then the file's last and
    // first lines, each with platform:linux written after the name.
    ExpectInOrder(r.out, {"Unable to parse mapping string - abc\n", "GAMEPAD: Initialising Linux support\n",
                          "0500,From the variable,platform:linux,a:b3,\n"
                          "0300,File last,platform:linux,b:b2,\n"
                          "0300,File first,platform:linux,a:b1,\n"
                          "00da0000000000000000000000000000,*,platform:linux,",  // the built-in text, last line first
                          "\n32\n" + unconnected + "device index out of range\nnone\nno mapping\n0\n",
                          "Failed to set option 'rumble' for gamepad 0.\n0\n", "2\n",
                          "Button threshold is outside the accepted range"});
    // The run must finish without any sanitizer report in its output.
    ExpectNoSanitizerReport(r.out);
}

} // namespace
