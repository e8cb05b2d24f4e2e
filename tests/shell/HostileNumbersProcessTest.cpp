// Numbers a script may put where the world later wants a whole number or a
// pixel count: NaN, infinities and values far past any integer, set on a
// persistent instance that is carried into the next room, where another
// instance looks for it with instance_place. Each game runs in the real
// runner as a process and must end normally, with no sanitizer report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GameBuilder.h"
#include "shell/ProcessTestSupport.h"

namespace {

using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;

std::string HostileNumbersSet(const std::string& variable, const std::string& value)
{
    return " push.d " + value + "\n conv.d.v\n pop.v.v self $" + variable + "$\n";
}

std::string HostileNumbersPrint(const std::string& text)
{
    return " push.s \"" + text + "\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n";
}

// One persistent object per case, its create event running the case's code;
// all are carried out of the first room into the second, whose start looks
// for each at the carried place and ends the game.
std::string CarryingGame(const std::vector<std::string>& creates)
{
    const int n = static_cast<int>(creates.size());
    std::string game = "header\n version 17\n rooms 0 1\nend\n"
                       "code go\n push.d 1\n conv.d.v\n call.i room_goto 1\n popz.v\n exit.i\nend\n";
    std::string fin = "code fin\n", objects, first, second;
    for (int k = 0; k < n; ++k) {
        const std::string i = std::to_string(k);
        game += "code made" + i + "\n" + creates[size_t(k)] + " exit.i\nend\n";
        fin += " push.d " + i + "\n conv.d.v\n push.d 10\n conv.d.v\n push.d 10\n conv.d.v\n"
               " call.i instance_place 3\n popz.v\n";
        objects += "object keeper" + i + "\n persistent 1\n event 0 0 made" + i + "\nend\n";
        first += " instance 10 10 " + i + " " + std::to_string(100001 + k) + " -1 -1 1 1 1 0 0xFFFFFFFF 0\n";
    }
    fin += HostileNumbersPrint("second room") + " call.i game_end 0\n popz.v\n exit.i\nend\n";
    objects += "object one\n event 7 4 go\nend\nobject two\n event 7 4 fin\nend\n";
    first += " instance 0 0 " + std::to_string(n) + " 200001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n";
    second = " instance 0 0 " + std::to_string(n + 1) + " 200002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n";
    return game + fin + objects + "room first\n" + first + "end\nroom second\n" + second + "end\n";
}

using HostileNumbers = process_test::RunnerProcess;

// Each case is an instance of its own object in one game, so one run covers
// the table.
TEST_F(HostileNumbers, OutOfRangeNumbersOnCarriedInstancesEndNormally)
{
    const std::vector<std::string> cases = {
        HostileNumbersSet("depth", "nan"),
        HostileNumbersSet("depth", "inf"),
        HostileNumbersSet("depth", "-inf"),
        HostileNumbersSet("depth", "1e300"),
        HostileNumbersSet("image_index", "nan") + HostileNumbersSet("sprite_index", "0"),
        HostileNumbersSet("image_index", "-inf") + HostileNumbersSet("sprite_index", "3"),
        HostileNumbersSet("image_xscale", "1e30") + HostileNumbersSet("image_yscale", "1e30"),
        HostileNumbersSet("image_xscale", "nan"),
    };
    Game("games/g.unx", CarryingGame(cases));
    const RunResult r = Run("-game ../games/g.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"second room\n"});
    ExpectNoSanitizerReport(r.out);
}

} // namespace
