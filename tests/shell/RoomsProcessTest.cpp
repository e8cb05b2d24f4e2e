// Rooms in a real run: the runner as a process plays builder-made games of
// both file formats. Every instance a room places is drawn with the ones made
// in a step, in the drawing order (greatest depth first; at one depth the
// newest first); `room` reads the current room's index in room start, step
// and room end events, carried along by a persistent instance; the older
// format paces its frames by the current room's speed (0 runs as 1, a write
// of room_speed and a room of another speed change the pacing).
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "shell/ProcessTestSupport.h"

namespace {

using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;

// The older format, or the layered one (major version 2, its game speed 0:
// no waiting).
std::string RoomsHeader(bool layered, const std::string& rooms)
{
    return std::string("header\n version 17\n debug_off 1\n last_instance 200000\n") +
           (layered ? " major 2\n speed 0\n" : " major 1\n") + " rooms " + rooms + "\nend\n";
}

std::string RoomsSay(const std::string& text)
{
    return " push.s \"" + text + "\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n";
}

// Prints a built-in variable's value on a line of its own.
std::string SayBuiltin(const std::string& name)
{
    return " push.v builtin $" + name + "$\n call.i show_debug_message 1\n popz.v\n";
}

std::string RoomsNumber(double value)
{
    std::ostringstream text;
    text << " push.d " << value << "\n conv.d.v\n";
    return text.str();
}

// instance_create_depth (0, 0, depth, object); the arguments go last first.
std::string CreateAtDepth(int object, int depth)
{
    return RoomsNumber(object) + RoomsNumber(depth) + RoomsNumber(0) + RoomsNumber(0) + " call.i instance_create_depth 4\n popz.v\n";
}

// self.n += 1
std::string Counting()
{
    return " push.v self $n$\n push.d 1\n add.d.v\n pop.v.v self $n$\n";
}

// if (self.n == value) { body; exit }
std::string RoomsWhen(const std::string& label, double value, const std::string& body)
{
    return " push.v self $n$\n push.d " + std::to_string(value) + "\n set.d.v eq\n bf " + label + "\n" + body +
           " exit.i\n" + label + ":\n";
}

std::string RoomsCode(const std::string& name, const std::string& body)
{
    return "code " + name + "\n" + body + " exit.i\nend\n";
}

// The lines the draw events printed ("ref <id>"), in order.
std::vector<std::string> DrawnLines(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);)
        if (line.rfind("ref ", 0) == 0)
            lines.push_back(line);
    return lines;
}

class RoomsProcess : public process_test::RunnerProcess {
protected:
    // Runs the game and answers the wall time of the whole run in seconds.
    double TimedRun(const std::string& arguments, RunResult* result)
    {
        const auto start = std::chrono::steady_clock::now();
        *result = Run(arguments);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// The room places a controller, two drawers at depth 0, an invisible drawer
// at depth 0 and a drawer of depth 10; the controller's first step makes a
// drawer at depth 0 and one at -5, its second ends the game. The one frame
// drawn draws, in both formats: the deepest first, then depth 0 newest
// first (the one made in the step, then the room's in reverse order), then
// depth -5; the invisible one not at all.
TEST_F(RoomsProcess, RoomInstancesAreDrawnWithTheCreatedOnesInDepthOrder)
{
    const std::string game = RoomsCode("ctl_create", RoomsNumber(0) + " pop.v.v self $n$\n") +
                             RoomsCode("ctl_step", Counting() + RoomsWhen("first", 1, CreateAtDepth(1, 0) + CreateAtDepth(1, -5)) +
                                                  " call.i game_end 0\n popz.v\n") +
                             RoomsCode("draw_id", " push.v self $id$\n call.i show_debug_message 1\n popz.v\n") +
                             "object ctl\n event 0 0 ctl_create\n event 3 0 ctl_step\nend\n"
                             "object drawer\n visible 1\n depth 0\n event 8 0 draw_id\nend\n"
                             "object hidden\n visible 0\n depth 0\n event 8 0 draw_id\nend\n"
                             "object deep\n visible 1\n depth 10\n event 8 0 draw_id\nend\n"
                             "room only\n speed 1000\n"
                             " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                             " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                             " instance 0 0 1 100003 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                             " instance 0 0 2 100004 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                             " instance 0 0 3 100005 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                             "end\n";
    const std::vector<std::string> order = {"ref 100005", "ref 200001", "ref 100003", "ref 100002", "ref 200002"};
    for (bool layered : {false, true}) {
        SCOPED_TRACE(layered ? "layered format" : "older format");
        Game("games/draw.unx", RoomsHeader(layered, "0") + game);
        const RunResult r = Run("-noaudio -headless -game ../games/draw.unx");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(DrawnLines(r.out), order) << r.out;
        ExpectNoSanitizerReport(r.out);
    }
}

// A persistent instance placed in the first of three rooms prints `room` in
// its room start, step and room end events; its step leaves the first room
// by room_goto_next, the second by room_goto(2), and ends the game in the
// third (whose room end runs at game end).
TEST_F(RoomsProcess, RoomReadsTheCurrentIndexInEveryRoomEvent)
{
    auto tagged = [](const std::string& tag) { return RoomsSay(tag) + SayBuiltin("room"); };
    const std::string leave = " push.v builtin $room$\n push.d 0\n set.d.v eq\n bf second\n"
                              " call.i room_goto_next 0\n popz.v\n exit.i\n"
                              "second:\n push.v builtin $room$\n push.d 1\n set.d.v eq\n bf third\n" +
                              RoomsNumber(2) + " call.i room_goto 1\n popz.v\n exit.i\n"
                              "third:\n call.i game_end 0\n popz.v\n";
    Game("games/rooms.unx", RoomsHeader(false, "0 1 2") + RoomsCode("p_start", tagged("start")) +
                                RoomsCode("p_step", tagged("step") + leave) + RoomsCode("p_end", tagged("end")) +
                                "object p\n persistent 1\n event 7 4 p_start\n event 3 0 p_step\n"
                                " event 7 5 p_end\nend\n"
                                "room first\n speed 1000\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
                                "room second\n speed 1000\nend\n"
                                "room third\n speed 1000\nend\n");
    const RunResult r = Run("-noaudio -headless -game ../games/rooms.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> lines;
    for (int room = 0; room < 3; ++room)
        for (const char* event : {"start", "step", "end"})
            lines.push_back(std::string(event) + "\n" + std::to_string(room) + "\n");
    ExpectInOrder(r.out, lines);
    EXPECT_EQ(r.out.find("\n-1\n"), std::string::npos) << r.out;
    ExpectNoSanitizerReport(r.out);
}

// Room speed 0 in the older format: room_speed reads 0 in the create event
// (before the first frame) and 1 in every step, and three steps take about
// three seconds (the first frame waits a whole period too).
TEST_F(RoomsProcess, ARoomSpeedOfZeroRunsAtOneFramePerSecond)
{
    Game("games/slow.unx", RoomsHeader(false, "0") + RoomsCode("c", RoomsSay("create") + SayBuiltin("room_speed") + RoomsNumber(0) +
                                                   " pop.v.v self $n$\n") +
                               RoomsCode("s", RoomsSay("step") + SayBuiltin("room_speed") + Counting() +
                                             RoomsWhen("running", 3, " call.i game_end 0\n popz.v\n")) +
                               "object o\n event 0 0 c\n event 3 0 s\nend\n"
                               "room only\n speed 0\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    RunResult r;
    const double seconds = TimedRun("-noaudio -headless -game ../games/slow.unx", &r);
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"create\n0\n", "step\n1\n", "step\n1\n", "step\n1\n"});
    EXPECT_GE(seconds, 2.0) << r.out;
    ExpectNoSanitizerReport(r.out);
}

// A step that writes room_speed and a room of another speed change the
// pacing: the first room runs at 1000 frames a second until its first step
// sets 4 (four more steps at a quarter second each), then goes to a room of
// speed 2 (three steps at half a second each). Without either change the
// run would take well under two seconds.
TEST_F(RoomsProcess, WritingRoomSpeedAndChangingRoomsChangeThePacing)
{
    const std::string step = Counting() + RoomsWhen("slow", 1, SayBuiltin("room_speed") + RoomsNumber(4) +
                                                              " pop.v.v builtin $room_speed$\n") +
                             RoomsWhen("leave", 5, RoomsNumber(1) + " call.i room_goto 1\n popz.v\n") +
                             RoomsWhen("arrived", 6, SayBuiltin("room_speed")) +
                             RoomsWhen("done", 8, " call.i game_end 0\n popz.v\n");
    Game("games/speeds.unx", RoomsHeader(false, "0 1") + RoomsCode("c", RoomsNumber(0) + " pop.v.v self $n$\n") +
                                 RoomsCode("s", step) +
                                 "object o\n persistent 1\n event 0 0 c\n event 3 0 s\nend\n"
                                 "room fast\n speed 1000\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
                                 "room slow\n speed 2\nend\n");
    RunResult r;
    const double seconds = TimedRun("-noaudio -headless -game ../games/speeds.unx", &r);
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"\n1000\n2\n"});
    EXPECT_GE(seconds, 2.2) << r.out;
    ExpectNoSanitizerReport(r.out);
}

} // namespace
