// The file family in the runner as a process: a game the game builder makes
// starts an HTTP request to a loopback server, its asynchronous HTTP event
// prints the result map as JSON, and the INI file it left open is written
// when the game ends.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/ProcessTestSupport.h"
#include "support/HttpTestServer.h"

namespace {

using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;

// Pushes a string constant and converts it to a variant, the form every argument takes before a
// built-in call.
std::string FileBuiltinsText(const std::string& text)
{
    return " push.s \"" + text + "\"\n conv.s.v\n";
}

std::string FileBuiltinsCall(const std::string& fn, const std::vector<std::string>& pushed, bool print = false)
{
    std::string out;
    for (auto it = pushed.rbegin(); it != pushed.rend(); ++it)
        out += *it;
    out += " call.i " + fn + " " + std::to_string(pushed.size()) + "\n";
    return out + (print ? " call.i show_debug_message 1\n popz.v\n" : " popz.v\n");
}

class FileBuiltinsRunner : public process_test::RunnerProcess {};

TEST_F(FileBuiltinsRunner, AnHttpEventPrintsItsMapAndAnOpenIniIsWrittenAtTheEnd)
{
    http_test::ServerProcess server;
    ASSERT_TRUE(server.Start());
    const std::string url = server.Url("/echo/runner");
    // The create event opens kept.ini and writes to it without closing it, then prints the request
    // id that http_get returns; the run later expects "0".
    const std::string created =
        FileBuiltinsCall("ini_open", {FileBuiltinsText("kept.ini")}) + FileBuiltinsCall("ini_write_string", {FileBuiltinsText("s"), FileBuiltinsText("k"), FileBuiltinsText("v")}) +
        " push.s \"" + url + "\"\n conv.s.v\n call.i http_get 1\n call.i show_debug_message 1\n popz.v\n";
    // The HTTP event prints async_load as JSON and then ends the game, which is when the
    // still-open INI gets written.
    const std::string http = FileBuiltinsCall("json_encode", {" push.v builtin $async_load$\n"}, true) + FileBuiltinsCall("game_end", {});
    // Event 0 0 is the create event and event 7 62 the asynchronous HTTP event.
    Game("games/http.unx", "header\n version 17\n name \"filegame\"\n rooms 0\nend\n"
                           "code made\n" + created + " exit.i\nend\n"
                           "code http\n" + http + " exit.i\nend\n"
                           "object o\n event 0 0 made\n event 7 62 http\nend\n"
                           "room first\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    const RunResult r = Run("-headless -game ../games/http.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    // The JSON output escapes each '/' as "\/". The search resumes at at + 2 because the
    // replacement is two characters long, so the slash just inserted is skipped: "a/b" becomes
    // "a\/b".
    std::string escapedUrl = url;
    for (size_t at = escapedUrl.find('/'); at != std::string::npos; at = escapedUrl.find('/', at + 2))
        escapedUrl.replace(at, 1, "\\/");
    ExpectInOrder(r.out, {"0\n", "\"http_status\": 200.0"});
    const std::vector<std::string> members = {"\"id\": 0.0", "\"url\": \"" + escapedUrl + "\"", "\"status\": 0.0",
                                              "\"result\": \"seq ", "method GET\\npath \\/echo\\/runner\\n",
                                              "\"response_headers\": "};
    for (const std::string& member : members)
        EXPECT_NE(r.out.find(member), std::string::npos) << member << "\n" << r.out;
    std::stringstream ini;
    // The INI is written under HOME's .config/filegame, with CRLF line ends and the value in
    // quotes.
    ini << std::ifstream(dir_ + "/home/.config/filegame/kept.ini", std::ios::binary).rdbuf();
    EXPECT_EQ(ini.str(), "[s]\r\nk=\"v\"\r\n");
    ExpectNoSanitizerReport(r.out);
}

} // namespace
