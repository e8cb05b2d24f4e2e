// The built-in variables in a real run: games written by the game builder,
// run by the runscript tool as a process (its start-up builds the table and
// the loader resolves the games' names against it). The argument rows are
// read through the interpreter's three forms (-15, the built-in form -6 and
// push.b), written through the built-in form, and the read-only and
// illegal-access errors end the run with the runner's own texts.
#include <ctime>
#include <string>

#include "RunScriptFixture.h"

namespace {

// Prints the value on the stack and drops the call's result.
const char* const kPrint = " call.i show_debug_message 1\n popz.v\n";

std::string BuiltinVariablesGame(int debugOff)
{
    std::string p = kPrint;
    return "header\n version 17\n debug_off " + std::to_string(debugOff) +
           "\nend\n"
           // argument0 through -15, argument[1] through -6 with an index,
           // argument_count through push.b; argument3 beyond the call.
           "code main args 2\n"
           " push.v -15 $argument0$\n" + p +
           " push.i -6\n push.i 1\n push.v stack $argument$[]\n" + p +
           " push.b.v builtin $argument_count$\n" + p +
           " push.v builtin $argument3$\n call.i typeof 1\n" + p +
           " push.v -15 $argument3$\n call.i typeof 1\n" + p +
           // argument1 written through its row, read back through -15.
           " push.s \"changed\"\n conv.s.v\n pop.v.v builtin $argument1$\n push.v -15 $argument1$\n" + p +
           " push.v builtin $debug_mode$\n" + p +
           " push.v builtin $argument_count$\n ret.v\n"
           "end\n"
           "code constants\n"
           " push.v builtin $undefined$\n call.i typeof 1\n" + p +
           " push.v builtin $NaN$\n call.i is_nan 1\n" + p +
           " push.v builtin $infinity$\n call.i is_infinity 1\n" + p +
           " push.v builtin $pointer_null$\n call.i typeof 1\n" + p +
           " push.v builtin $pointer_null$\n" + p +
           " push.v builtin $pointer_invalid$\n" + p +
           " push.v builtin $argument_relative$\n ret.v\n"
           "end\n"
           "code index_beyond args 2\n push.i -6\n push.i 3\n push.v stack $argument$[]\n ret.v\nend\n"
           "code no_index args 2\n push.v builtin $argument$\n ret.v\nend\n"
           "code write_count\n push.d 5\n pop.v.d builtin $argument_count$\n push.v builtin $NaN$\n ret.v\nend\n"
           "code write_beyond args 1\n push.d 5\n pop.v.d builtin $argument4$\n push.v builtin $NaN$\n ret.v\nend\n"
           "code write_index_16 args 1\n push.d 5\n push.i -6\n push.i 16\n pop.v.d stack $argument$[]\n"
           " push.v -15 $argument0$\n ret.v\nend\n"
           "script main main\n"
           "script constants constants\n"
           "script index_beyond index_beyond\n"
           "script no_index no_index\n"
           "script write_count write_count\n"
           "script write_beyond write_beyond\n"
           "script write_index_16 write_index_16\n";
}

// A game whose script makes an instance: its create event writes the motion
// rows and reads them back, reads id, alarm[12] and image_single; then the
// script drives lives down through 0 (the object's no-more-lives event runs)
// and reads room_width without a room.
std::string WorldGame()
{
    std::string p = kPrint;
    auto set = [](const char* name, const char* value) {
        return std::string(" push.d ") + value + "\n conv.d.v\n pop.v.v self $" + name + "$\n";
    };
    auto setGlobal = [](const char* name, const char* value) {
        return std::string(" push.d ") + value + "\n conv.d.v\n pop.v.v builtin $" + name + "$\n";
    };
    return "header\n version 17\nend\n"
           "code create\n" + set("direction", "-90") + set("speed", "2") +
           " push.v self $direction$\n" + p + " push.v self $hspeed$\n" + p + " push.v self $vspeed$\n" + p +
           set("hspeed", "3") + set("vspeed", "-4") + " push.v self $speed$\n" + p +
           " push.v self $id$\n call.i typeof 1\n" + p +
           " push.d 7\n conv.d.v\n push.i -1\n push.i 12\n pop.v.v stack $alarm$[]\n"
           " push.i -1\n push.i 12\n push.v stack $alarm$[]\n" + p +
           " push.i -1\n push.i 0\n push.v stack $alarm$[]\n" + p +
           set("image_speed", "0.5") + " push.v self $image_single$\n" + p +
           " push.v self $timeline_position$\n" + p +
           " exit.i\nend\n"
           "code nolives\n push.s \"no more lives\"\n conv.s.v\n" + p + " exit.i\nend\n"
           "code main\n"
           " push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n"
           " call.i instance_create_depth 4\n popz.v\n" +
           setGlobal("lives", "3") + setGlobal("lives", "0") + setGlobal("lives", "-5") +
           " push.v builtin $lives$\n" + p +
           setGlobal("room_width", "500") + " push.v builtin $room_width$\n" + p +
           " push.d 1\n conv.d.v\n ret.v\nend\n"
           "script main main\n"
           "object mover\n event 0 0 create\n event 7 6 nolives\nend\n";
}

// A representative of each family the shell answers: the instance's event
// maps and frame timing (read by an instance's create event), the mouse, the
// view being drawn, the application surface, the frame tick, the date, the
// header's names and directories, the platform and rollback; then scripts
// that write read-only rows of those families.
std::string FamiliesGame()
{
    std::string p = kPrint;
    auto read = [&p](const char* scope, const char* name) {
        return std::string(" push.v ") + scope + " $" + name + "$\n" + p;
    };
    auto write = [](const char* scope, const char* name) {
        return std::string(" push.d 5\n conv.d.v\n pop.v.v ") + scope + " $" + name + "$\n";
    };
    auto writer = [&write](const char* script, const char* scope, const char* name) {
        return std::string("code ") + script + "\n" + write(scope, name) + " push.d 1\n conv.d.v\n ret.v\nend\n" +
               "script " + script + " " + script + "\n";
    };
    // instance_create_depth(0, 0, 0, OBJ): the last argument is pushed first.
    const std::string make = " push.d OBJ\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n"
                             " conv.d.v\n call.i instance_create_depth 4\n popz.v\n";
    auto making = [&make](const char* object) {
        std::string m = make;
        m.replace(m.find("OBJ"), 3, object);
        return m;
    };
    return "header\n version 17\n name Proj\n display Shown\nend\n"
           "code create\n" + read("self", "delta_time") + read("self", "display_aa") + read("self", "async_load") +
           read("self", "event_data") + read("self", "iap_data") + " exit.i\nend\n"
           "code bad_create\n" + write("self", "delta_time") + " exit.i\nend\n"
           "code main\n" + making("0") +
           read("builtin", "mouse_x") + read("builtin", "view_current") + read("builtin", "application_surface") +
           read("builtin", "fps") + " push.v builtin $current_time$\n call.i frac 1\n" + p +
           read("builtin", "current_year") + read("builtin", "game_display_name") +
           read("builtin", "game_project_name") + read("builtin", "working_directory") + read("builtin", "os_type") +
           read("builtin", "os_browser") + " push.v builtin $rollback_current_frame$\n call.i typeof 1\n" + p +
           " push.d 1\n conv.d.v\n ret.v\nend\n"
           "code write_instance_row\n" + making("1") + " push.d 1\n conv.d.v\n ret.v\nend\n"
           "script main main\n"
           "script write_instance_row write_instance_row\n" +
           writer("write_fps", "builtin", "fps") + writer("write_mouse_x", "builtin", "mouse_x") +
           writer("write_os_type", "builtin", "os_type") + writer("write_project", "builtin", "game_project_name") +
           writer("write_rollback", "builtin", "rollback_current_frame") +
           "object reader\n event 0 0 create\nend\n"
           "object writer\n event 0 0 bad_create\nend\n";
}

class BuiltinVariablesEndToEndTest : public RunScriptFixture {
protected:
    void SetUp() override
    {
        RunScriptFixture::SetUp();
        Build(BuiltinVariablesGame(0), "game.unx");
        Build(BuiltinVariablesGame(1), "nodebug.unx");
        Build(WorldGame(), "world.unx");
        Build(FamiliesGame(), "families.unx");
    }
};

TEST_F(BuiltinVariablesEndToEndTest, ArgumentsOfTheRunningScript)
{
    ASSERT_EQ(Run(Path("game.unx") + " main 3 \"text\""), 0) << Stderr();
    EXPECT_EQ(Stdout(),
              "3\n"            // argument0 (-15)
              "text\n"         // argument[1] (-6)
              "2\n"            // argument_count (push.b)
              "undefined\n"    // argument3 through its row
              "undefined\n"    // and through -15
              "changed\n"      // argument1 written through its row
              "1\n"            // debug_mode: the header's no-debugger bit is clear
              "result: 2\n");
    ASSERT_EQ(Run(Path("nodebug.unx") + " main 3 \"text\""), 0) << Stderr();
    EXPECT_NE(Stdout().find("changed\n0\nresult: 2\n"), std::string::npos) << Stdout();
}

TEST_F(BuiltinVariablesEndToEndTest, LanguageConstants)
{
    ASSERT_EQ(Run(Path("game.unx") + " constants"), 0) << Stderr();
    EXPECT_EQ(Stdout(),
              "undefined\n"  // typeof undefined
              "1\n"          // is_nan(NaN)
              "1\n"          // is_infinity(infinity)
              "ptr\n"        // typeof pointer_null
              "null\n"       // pointer_null's payload 0
              "0xffffffffffffffff\n"  // pointer_invalid's payload -1
              "result: 0\n");         // argument_relative outside any action
}

TEST_F(BuiltinVariablesEndToEndTest, IllegalAccessAndReadOnlyRowsEndTheRun)
{
    struct Case {
        const char* script;
        const char* message;
    } cases[] = {
        {"index_beyond", "illegal access of argument, argument is not provided to script"},
        {"no_index", "illegal access of argument, argument is not provided to script"},
        {"write_count", "unable to set built in variable argument_count\n"},
        {"write_beyond", "illegal access of argument, argument is not provided to script"},
        {"write_index_16", "illegal access of argument, argument is not provided to script"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(Path("game.unx") + " " + c.script + " 3 \"text\""), 1) << c.script << "\n" << Stdout();
        EXPECT_NE(Stderr().find(c.message), std::string::npos) << c.script << "\n" << Stderr();
        EXPECT_EQ(Stdout().find("result:"), std::string::npos) << c.script;
    }
}

TEST_F(BuiltinVariablesEndToEndTest, InstanceAndGameRowsInARun)
{
    ASSERT_EQ(Run(Path("world.unx") + " main"), 0) << Stderr();
    EXPECT_EQ(Stdout(),
              "270\n"            // direction -90
              "0\n"              // hspeed
              "2\n"              // vspeed
              "5\n"              // speed from hspeed 3, vspeed -4
              "ref\n"            // id is a reference
              "-1\n"             // alarm[12]: no such alarm, the write was ignored
              "-1\n"             // alarm[0] untouched
              "-1\n"             // image_single while image_speed is 0.5
              "-1\n"             // timeline_position without a record
              "no more lives\n"  // lives 3 -> 0, once
              "-5\n"
              "-1\n"             // room_width without a room
              "result: 1\n");
}

TEST_F(BuiltinVariablesEndToEndTest, ShellFamiliesInARun)
{
    ASSERT_EQ(Run(Path("families.unx") + " main"), 0) << Stderr();
    const time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    EXPECT_EQ(Stdout(),
              "0\n"           // delta_time: no frame has run
              "0\n"           // display_aa
              "-1\n"          // async_load outside an asynchronous event
              "-1\n"          // event_data
              "-1\n"          // iap_data
              "0\n"           // mouse_x: no input arrived
              "-1\n"          // view_current without a room
              "-17899859\n"   // application_surface before the surface exists
              "0\n"           // fps before a whole second of frames
              "0\n"           // current_time is whole milliseconds
              + std::to_string(local.tm_year + 1900) + "\n"
              "Shown\n"
              "Proj\n"
              "assets/\n"     // working_directory
              "6\n"           // os_type
              "-1\n"          // os_browser
              "int64\n"       // rollback_current_frame without a session
              "result: 1\n");
}

TEST_F(BuiltinVariablesEndToEndTest, ReadOnlyRowsOfEachFamilyRefuseWrites)
{
    struct Case {
        const char* script;
        const char* name;
    } cases[] = {
        {"write_fps", "fps"},
        {"write_mouse_x", "mouse_x"},
        {"write_os_type", "os_type"},
        {"write_project", "game_project_name"},
        {"write_rollback", "rollback_current_frame"},
        {"write_instance_row", "delta_time"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(Path("families.unx") + " " + c.script), 1) << c.script << "\n" << Stdout();
        EXPECT_NE(Stderr().find(std::string("unable to set built in variable ") + c.name + "\n"), std::string::npos)
            << c.script << "\n" << Stderr();
        EXPECT_EQ(Stdout().find("result:"), std::string::npos) << c.script;
    }
}

} // namespace
