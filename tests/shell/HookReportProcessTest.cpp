// The hook tables after a real start-up: the runner as a process, with a
// window, starts a game and writes every hook member its start-up left empty
// (KILN_HOOK_REPORT). The list must be exactly the checked-in one
// (tests/data/empty_hooks.txt), so a new hook that only tests fill, or a hook
// the start-up newly fills, changes the list; every member it attributes to a
// seam names a row Kiln_PrintSeams prints (the README's block). Members whose
// in-tree default is the real routine, or that a real run never reaches, say
// so after "default: ".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/Kiln.h"
#include "shell/ProcessTestSupport.h"

namespace {

using process_test::RunResult;

std::vector<std::string> HookReportLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    return lines;
}

std::string SeamRows()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    Kiln_PrintSeams(out);
    fclose(out);
    std::string rows(text, size);
    free(text);
    return rows;
}

class HookReportProcess : public process_test::RunnerProcess {};

TEST_F(HookReportProcess, TheMembersLeftEmptyAreTheCheckedInList)
{
    Game("games/one.unx", "header\n version 17\n major 1\n debug_off 1\n rooms 0\nend\n"
                          "code s\n call.i game_end 0\n popz.v\n exit.i\nend\n"
                          "object o\n event 3 0 s\nend\n"
                          "room only\n speed 1000\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    const std::string report = dir_ + "/hooks.txt";
    setenv("KILN_HOOK_REPORT", report.c_str(), 1);
    const RunResult r = Run("-noaudio -game ../games/one.unx");
    unsetenv("KILN_HOOK_REPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    std::stringstream written;
    written << std::ifstream(report).rdbuf();
    const std::vector<std::string> empty = HookReportLines(written.str());

    std::vector<std::string> expected;
    std::set<std::string> seams;
    for (const std::string& line : HookReportLines(process_test::SourceText("tests/data/empty_hooks.txt"))) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        expected.push_back(line.substr(0, tab));
        const std::string why = line.substr(tab + 1);
        if (why.rfind("default: ", 0) != 0)
            seams.insert(why);
    }
    EXPECT_EQ(empty, expected);
    const std::string rows = SeamRows();
    for (const std::string& seam : seams)
        EXPECT_NE(rows.find(seam + "\n"), std::string::npos) << "not a seam row: " << seam;
}

// What some of those hooks do in a real run. The game options give the window
// colour, the sleep margin (replacing "-sleepmargin") and a hidden cursor (every
// cursor becomes the invisible one); with the draw events off, the view still
// follows its instance in the frame's scroll phase, 4 pixels (its speed) a frame.
TEST_F(HookReportProcess, TheOptionsAndTheScrollPhaseReachTheirSubsystems)
{
    // Prints "<label> " and then the value the code pushed, on one line each.
    auto say = [](const std::string& label, const std::string& value) {
        return " push.s \"" + label + "\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n" + value +
               " call.i show_debug_message 1\n popz.v\n";
    };
    const std::string step =
        " push.v self $n$\n push.d 1\n add.d.v\n pop.v.v self $n$\n"
        " push.v self $n$\n push.d 3\n set.d.v eq\n bf done\n" +
        say("colour", " call.i window_get_colour 0\n") + say("margin", " call.i display_get_sleep_margin 0\n") +
        " push.d 0\n conv.d.v\n call.i window_set_cursor 1\n popz.v\n" +
        say("cursor", " call.i window_get_cursor 0\n") +
        say("view", " push.i -6\n push.i 0\n push.v stack $view_xview$[]\n") + " call.i game_end 0\n popz.v\ndone:\n";
    Game("games/two.unx",
         "header\n version 17\n major 1\n debug_off 1\n rooms 0\nend\n"
         "options older\n colour 0x102030\n constant \"@@SleepMargin\" \"3\"\nend\n"
         "code c\n push.d 0\n conv.d.v\n call.i draw_enable_drawevent 1\n popz.v\n"
         " push.d 0\n pop.v.d self $n$\n exit.i\nend\n"
         "code s\n" + step + " exit.i\nend\n"
         "object o\n event 0 0 c\n event 3 0 s\nend\n"
         "room only\n size 1000 1000\n flags 0x00030001\n"
         " view 1 0 0 100 100 0 0 100 100 10 10 4 4 0\n"
         " instance 500 50 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    const RunResult r = Run("-noaudio -sleepmargin 7 -game ../games/two.unx");
    ASSERT_EQ(r.status, 0) << r.out;
    process_test::ExpectInOrder(r.out, {"colour\n1056816\n", "margin\n3\n", "cursor\n-1\n", "view\n8\n"});
}

} // namespace
