// The hook tables after a real start-up: the runner as a process, with a
// window, starts a game and writes every hook member its start-up left empty
// (KILN_HOOK_REPORT). The list must be exactly the checked-in one
// (tests/data/empty_hooks.txt), so a new hook that only tests fill, or a hook
// the start-up newly fills, changes the list; every member it attributes to a
// seam names a row Kiln_PrintSeams prints (the README's block). Members whose
// in-tree default is the real routine say so; the unclassified rest is still
// to be sorted into seams and faults.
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

std::vector<std::string> Lines(const std::string& text)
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
    const std::vector<std::string> empty = Lines(written.str());

    std::vector<std::string> expected;
    std::set<std::string> seams;
    for (const std::string& line : Lines(process_test::SourceText("tests/data/empty_hooks.txt"))) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        expected.push_back(line.substr(0, tab));
        const std::string why = line.substr(tab + 1);
        if (why != "unclassified" && why.rfind("default: ", 0) != 0)
            seams.insert(why);
    }
    EXPECT_EQ(empty, expected);
    const std::string rows = SeamRows();
    for (const std::string& seam : seams)
        EXPECT_NE(rows.find(seam + "\n"), std::string::npos) << "not a seam row: " << seam;
}

} // namespace
