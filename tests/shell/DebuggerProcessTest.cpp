// The debugger server in a real run: kiln-runner -headless plays a
// builder-made layered game while tests/shell/debugclient.py, the editor's
// side of the protocol in Python, connects on 127.0.0.1 and prints what it
// saw. Every test takes its own base port (the header's debugger port), so
// tests running side by side never meet.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Kasm.h"
#include "net/Network_Protocol.h"
#include "shell/CallScript.h"
#include "vm/VM_Instruction.h"
#include "shell/ProcessTestSupport.h"

namespace {

using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;

// A port nothing listens on now, with the four above it free as far as a
// bind can tell (the server may move up to four ports).
int FreeBasePort()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(a);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
            close(fd);
            continue;
        }
        close(fd);
        const int port = ntohs(a.sin_port);
        if (port < 60000)
            return port;
    }
    return 0;
}

// Listens on 127.0.0.1:port for the test's life (a port taken).
class Taken {
public:
    explicit Taken(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd_, 1) == 0;
    }
    ~Taken() { close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

// The game: an object whose step event calls the script "tick"; with a
// frame limit the step ends the game after that many frames.
std::string DebugGame(int port, int frames = 0, int errorAt = 0)
{
    std::string text = "header\n version 17\n major 2\n port " + std::to_string(port) +
                       "\n speed 30\n name \"dbg\"\n rooms 0\nend\n"
                       "code tick\n push.d 1\n conv.d.v\n pop.v.v global $n$\n exit.i\nend\n"
                       "script tick tick\n"
                       "code cr\n push.d 0\n conv.d.v\n pop.v.v global $f$\n exit.i\nend\n"
                       "code st\n call.i tick 0\n popz.v\n";
    if (frames > 0)
        text += " push.v global $f$\n push.d 1\n conv.d.v\n add.v.v\n pop.v.v global $f$\n"
                " push.v global $f$\n push.d " + std::to_string(frames) + "\n conv.d.v\n set.v.v lt\n bt more\n"
                " call.i game_end 0\n popz.v\nmore:\n";
    if (errorAt > 0)
        text += " push.v global $f$\n push.d 1\n conv.d.v\n add.v.v\n pop.v.v global $f$\n"
                " push.v global $f$\n push.d " + std::to_string(errorAt) + "\n conv.d.v\n set.v.v eq\n bf fine\n"
                " push.v global $nope$\n popz.v\nfine:\n";
    text += " exit.i\nend\n"
            "object o\n event 0 0 cr\n event 3 0 st\nend\n"
            "room first\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";
    return text;
}

std::string DebuggerHex(uint64_t v)
{
    char text[32];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// A compiled expression as the editor sends it: the assembled code with its
// variable and function references (each instruction's offset) and its
// string table, every push.ds word blanked so that only the runner's
// fix-up makes it a string push again. DebuggerHex for the client's command line.
std::string Expression(const std::string& kasm)
{
    KasmProgram program;
    std::vector<KasmError> errors;
    EXPECT_TRUE(Kasm_Assemble(kasm, program, errors)) << kasm;
    std::vector<uint8_t> code = program.code;
    std::vector<uint32_t> pushes;
    for (size_t at = 0; at + 4 <= code.size();) {
        uint32_t w;
        memcpy(&w, code.data() + at, 4);
        if (w == 0xC0070000u) {
            pushes.push_back(uint32_t(at + 4));
            memset(code.data() + at, 0, 4);
        }
        at += 4 + (VMI_HasOperand(w) ? g_VMOperandSize[VMI_Type1(w)] : 0);
    }
    std::vector<uint8_t> out;
    auto u32 = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    };
    auto str = [&](const std::string& t) {
        u32(uint32_t(t.size() + 1));
        out.insert(out.end(), t.begin(), t.end());
        out.push_back(0);
    };
    str("watch");
    u32(uint32_t(code.size()));
    out.insert(out.end(), code.begin(), code.end());
    u32(uint32_t(program.variables.size()));
    for (const KasmSymbol& v : program.variables) {
        str(v.name);
        u32(uint32_t(v.offsets.size()));
        for (int32_t at : v.offsets) {
            u32(0);   // scope
            u32(uint32_t(at));
        }
    }
    u32(uint32_t(program.functions.size()));
    for (const KasmSymbol& f : program.functions) {
        str(f.name);
        u32(uint32_t(f.offsets.size()));
        for (int32_t at : f.offsets)
            u32(uint32_t(at));
    }
    u32(uint32_t(program.debugStrings.size()));
    for (const std::string& t : program.debugStrings)
        str(t);
    u32(uint32_t(pushes.size()));
    for (uint32_t at : pushes)
        u32(at);
    std::string hex;
    char digits[3];
    for (uint8_t b : out) {
        snprintf(digits, sizeof digits, "%02x", b);
        hex += digits;
    }
    return hex;
}

class DebuggerProcess : public process_test::RunnerProcess {
protected:
    void SetUp() override
    {
        RunnerProcess::SetUp();
        port_ = FreeBasePort();
        ASSERT_GT(port_, 0);
    }

    void Options(const std::string& linux)
    {
        std::ofstream(dir_ + "/games/options.ini") << "[Linux]\n" << linux;
    }

    // A headless runner (no display), or one with a window on the test
    // program's private X server.
    std::string RunnerCommand(const std::string& arguments)
    {
        std::string env = "ASAN_OPTIONS=allocator_may_return_null=1";
#if defined(__SANITIZE_ADDRESS__)
        env += ":verify_asan_link_order=0 LD_PRELOAD='" KILN_KEEP_GL_DRIVER_PATH "'";
#endif
        if (windowed_)
            env = process_test::RunnerEnvironment();
        return "cd '" + dir_ + "/elsewhere' && HOME='" + dir_ + "/home' " + env + " exec '" + dir_ +
               "/bin/kiln-runner' " + (windowed_ ? "" : "-headless ") + arguments;
    }
    bool windowed_ = false;

    // Runs a client scenario against a runner of the game; the client's
    // lines by name, and the runner's output in runnerOut_.
    std::map<std::string, std::string> Scenario(const std::string& scenario, const std::string& extra = "",
                                                int port = 0)
    {
        using namespace net_protocol;
        const std::string log = dir_ + "/runner.txt";
        const std::string command = "python3 '" + process_test::SourcePath("tests/shell/debugclient.py") + "' " +
                                    scenario + " --runner \"" + RunnerCommand("-game ../games/dbg.unx") +
                                    "\" --log '" + log + "' --port " + std::to_string(port > 0 ? port : port_) +
                                    " --greeting " + kGreeting + " --answer " + DebuggerHex(kAnswer) + " --confirm " +
                                    DebuggerHex(kConfirmation) + " " + extra;
        std::map<std::string, std::string> lines;
        FILE* pipe = popen(command.c_str(), "r");
        char line[4096];
        while (pipe != nullptr && fgets(line, sizeof line, pipe) != nullptr) {
            std::string text = line;
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            const size_t space = text.find(' ');
            lines[text.substr(0, space)] = space == std::string::npos ? "" : text.substr(space + 1);
        }
        if (pipe != nullptr)
            pclose(pipe);
        std::stringstream out;
        out << std::ifstream(log).rdbuf();
        runnerOut_ = out.str();
        return lines;
    }

    int port_ = 0;
    std::string runnerOut_;
};

std::string Dump(const std::map<std::string, std::string>& lines)
{
    std::string out;
    for (const auto& [name, value] : lines)
        out += name + " " + value + "\n";
    return out;
}

// Probe, unknown codes, a packet that is no request, batches, a short
// request, pause and run, two statuses in a row, frame pacing, the
// profiler's report and quit.
TEST_F(DebuggerProcess, RequestsOnLoopback)
{
    Game("games/dbg.unx", DebugGame(port_));
    const auto got = Scenario("protocol");
    const std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    EXPECT_EQ(got.at("login"), "1") << all;
    EXPECT_EQ(got.at("probe"), "dec011be100000000f000000ffffffff") << all;
    EXPECT_EQ(got.at("batch"), "1 19 2 1 echo=3 then=15,ffffffff end=1") << all;
    // 19 inside a batch: only its word.
    EXPECT_EQ(got.at("batch19"), "dec011be14000000130000000100000013000000") << all;
    EXPECT_EQ(got.at("after_short"), "dec011be100000000f000000ffffffff") << all;
    EXPECT_EQ(got.at("paused"), "1 1") << all;
    EXPECT_EQ(got.at("second_samples"), "0") << all;
    EXPECT_EQ(got.at("running"), "0 samples>0=1") << all;
    EXPECT_EQ(got.at("pacing"), "fast=1 slow=1") << all;
    EXPECT_EQ(got.at("profiler"), "frames=1 step=1") << all;
    EXPECT_EQ(got.at("killed"), "1") << all;
    ExpectInOrder(runnerOut_, {"[DbgServer]" + std::to_string(port_) + "\n", "Debugger connected\n",
                               "ProcessDebugPacket called with unknown command 5\n",
                               "Debug_ReadCommand: unknown command 19\n", "shorter than its payload, dropped\n",
                               "Got Debugger quit command\n", "Debugger disconnected\n", "Killing debug server\n"});
    // Without the options the layered game does not wait for a debugger.
    EXPECT_EQ(runnerOut_.find("Waiting for debugger"), std::string::npos) << runnerOut_;
    ExpectNoSanitizerReport(runnerOut_);
}

// debugIP selects the debugger: the runner waits, pinging the editor's
// port, until the first breakpoint request; the ping stops at login.
TEST_F(DebuggerProcess, PingsUntilLoginAndWaitsForTheFirstBreakpointRequest)
{
    const int pingPort = FreeBasePort();
    Game("games/dbg.unx", DebugGame(port_));
    Options("debugIP=127.0.0.1:" + std::to_string(pingPort) + "\n");
    const auto got = Scenario("ping", "--ping-port " + std::to_string(pingPort));
    const std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    // {0xDEADC0DE, 12, 8, "KLS:Ping"}
    EXPECT_EQ(got.at("ping"), "dec0adde0c000000080000004b4c533a50696e67") << all;
    EXPECT_EQ(got.at("ping_gaps"), "1") << all;
    EXPECT_EQ(got.at("login"), "1") << all;
    EXPECT_EQ(got.at("ping_after_login"), "0") << all;
    EXPECT_EQ(got.at("started"), "before=0 after=1") << all;
    ExpectInOrder(runnerOut_, {"DebuggerCreateIPSocket\n", "Waiting for debugger to connect...\n", "PingIP 127.0.0.1",
                               "---sent= 20\n", "Debugger connected\n"});
    ExpectNoSanitizerReport(runnerOut_);
}

// Off loopback only the token logs in (the editor's 0 does not); three
// failed logins close the port; the token never shows in the output.
TEST_F(DebuggerProcess, OffLoopbackOnlyTheTokenLogsIn)
{
    Game("games/dbg.unx", DebugGame(port_));
    Options("debugIP=0.0.0.0:" + std::to_string(FreeBasePort()) + "\ndebugToken=1A2B3C4D\n");
    const auto got = Scenario("token", "--token 1A2B3C4D");
    const std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    EXPECT_EQ(got.at("wrong_login"), "0") << all;
    EXPECT_EQ(got.at("zero_login"), "0") << all;
    EXPECT_EQ(got.at("right_login"), "1") << all;
    EXPECT_EQ(got.at("probe"), "dec011be100000000f000000ffffffff") << all;
    EXPECT_EQ(got.at("third_login"), "0") << all;
    EXPECT_EQ(got.at("port_closed"), "1") << all;
    ExpectInOrder(runnerOut_, {"ERROR: login failed\n", "ERROR: login failed\n", "Debugger connected\n",
                               "ERROR: login failed\n", "[DbgServer]Too many failed logins\n"});
    for (const char* token : {"1A2B3C4D", "1a2b3c4d", "439041101"})
        EXPECT_EQ(runnerOut_.find(token), std::string::npos) << token;
    ExpectNoSanitizerReport(runnerOut_);
}

// Off loopback without a token (none, malformed or zero) the server says so
// and listens on 127.0.0.1 only, where the editor's handshake logs in.
TEST_F(DebuggerProcess, OffLoopbackWithoutATokenListensOnLoopbackOnly)
{
    for (const char* token : {"", "debugToken=00000000\n", "debugToken=12345\n"}) {
        SCOPED_TRACE(token);
        port_ = FreeBasePort();
        Game("games/dbg.unx", DebugGame(port_));
        Options("debugIP=0.0.0.0:" + std::to_string(FreeBasePort()) + "\n" + token);
        const auto got = Scenario("listen");
        const std::string all = Dump(got) + runnerOut_;
        EXPECT_EQ(got.at("listening"), "0100007F") << all;
        EXPECT_EQ(got.at("login"), "1") << all;
        EXPECT_NE(runnerOut_.find("[DbgServer]debugIP 0.0.0.0 is not loopback and options.ini has no debugToken: "
                                  "listening on 127.0.0.1 only\n"),
                  std::string::npos)
            << runnerOut_;
    }
}

// A taken base port moves the server up one; all five taken: no server.
TEST_F(DebuggerProcess, TakenPortsMoveTheServerUp)
{
    {
        Taken base(port_);
        ASSERT_TRUE(base.ok());
        Game("games/dbg.unx", DebugGame(port_));
        const auto got = Scenario("listen", "", port_ + 1);
        EXPECT_EQ(got.at("login"), "1") << Dump(got) << runnerOut_;
        EXPECT_NE(runnerOut_.find("[DbgServer]" + std::to_string(port_ + 1) + "\n"), std::string::npos) << runnerOut_;
    }
    std::vector<std::unique_ptr<Taken>> all;
    for (int i = 0; i < 5; ++i) {
        all.push_back(std::make_unique<Taken>(port_ + i));
        ASSERT_TRUE(all.back()->ok()) << port_ + i;
    }
    Game("games/end.unx", DebugGame(port_, 3));
    const RunResult r = Run("-headless -game ../games/end.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"Creating Debugger server port:" + std::to_string(port_ + 4) + "\n", "[DbgServer]Failed\n"});
}

// A breakpoint at a script's first instruction (its address from the game
// data) pauses the game each time it runs; one inside an instruction is
// refused; a disconnect while paused frees them and resumes.
TEST_F(DebuggerProcess, BreakpointsPauseAndADisconnectResumes)
{
    Game("games/dbg.unx", DebugGame(port_));
    const auto got = Scenario("breakpoint");
    const std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    EXPECT_EQ(got.at("gamedata_version"), "5645525f 17 6 434f4445") << all;
    EXPECT_EQ(got.at("refused_inside"), "0") << all;
    EXPECT_EQ(got.at("hit"), "1") << all;
    EXPECT_EQ(got.at("hit_again"), "1") << all;
    EXPECT_EQ(got.at("restart_rearmed"), "1") << all;
    EXPECT_EQ(got.at("after_reconnect"), "0 samples>0=1") << all;
    ExpectNoSanitizerReport(runnerOut_);
}

// "-profiledump file seconds": rewritten while the game runs and once at
// exit; with 0 seconds only at exit.
TEST_F(DebuggerProcess, ProfileDumpsDuringTheRunAndAtExit)
{
    Game("games/end.unx", DebugGame(port_, 75));
    for (const int seconds : {1, 0}) {
        SCOPED_TRACE(seconds);
        const std::string file = dir_ + "/profile" + std::to_string(seconds) + ".txt";
        const RunResult r = Run("-headless -game ../games/end.unx -profiledump '" + file + "' " +
                                std::to_string(seconds));
        ASSERT_EQ(r.status, 0) << r.out;
        size_t dumps = 0;
        for (size_t at = r.out.find("Dumping profile data to " + file); at != std::string::npos;
             at = r.out.find("Dumping profile data to " + file, at + 1))
            ++dumps;
        if (seconds == 0)
            EXPECT_EQ(dumps, 1u) << r.out;
        else
            EXPECT_GE(dumps, 2u) << r.out;
        std::stringstream text;
        text << std::ifstream(file).rdbuf();
        const std::string dump = text.str();
        ExpectInOrder(dump, {"end.unx (Linux)\n\n", "Frame Count:", "Frame total ms:",
                             "Average frame time(ms):", "Average step time(ms):", "\n\n",
                             "CALL                                               MS/FRAME     MS/CALL      CALLS/FRAME\n"});
        const size_t count = dump.find("Frame Count:");
        ASSERT_NE(count, std::string::npos) << dump;
        EXPECT_GE(atoi(dump.c_str() + count + 31), 70) << dump;
        for (const char* section : {"\n[DoAStep]", "\n[HandleStep]", "\n[UpdateActiveLists]", "\n[HandleOther]",
                                    "\n[RoomSpeedSync]", "\n[DrawTheRoom]"})
            EXPECT_NE(dump.find(section), std::string::npos) << section << "\n" << dump;
        // The script runs once a frame: one call per frame, one line for it.
        const size_t tick = dump.find("\ntick ");
        ASSERT_NE(tick, std::string::npos) << dump;
        EXPECT_EQ(dump.find("\ntick ", tick + 1), std::string::npos) << dump;
        const std::string row = dump.substr(tick + 1, dump.find('\n', tick + 1) - tick - 1);
        EXPECT_EQ(row.substr(row.size() - 6), " 1.000") << row;
    }
}

// A runtime error while the editor is connected pauses the game in the
// debugger instead of showing the error's dialog (a windowed run: a
// headless one shows no dialogs).
TEST_F(DebuggerProcess, ARuntimeErrorWhileConnectedPauses)
{
    windowed_ = true;
    Game("games/dbg.unx", DebugGame(port_, 0, 90));
    const auto got = Scenario("error");
    const std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    EXPECT_EQ(got.at("error_pause"), "1") << all;
    EXPECT_EQ(got.at("error_text"), "1 first=1 second=''") << all;
    ExpectNoSanitizerReport(runnerOut_);
}

// The game data of request 2 section by section, and request 21 with and
// without a companion (the companion names one of two creation codes: the
// second is "<null>").
TEST_F(DebuggerProcess, GameDataListsObjectsScriptsNamesRoomsAndTimelines)
{
    const std::string text =
        "header\n version 17\n major 2\n port " + std::to_string(port_) +
        "\n speed 30\n name \"dbg\"\n rooms 0 1\nend\n"
        "code tick\n push.d 1\n conv.d.v\n pop.v.v global $score$\n exit.i\nend\n"
        "code rc\n exit.i\nend\ncode ic\n exit.i\nend\ncode ic2\n exit.i\nend\n"
        "code st\n call.i tick 0\n popz.v\n exit.i\nend\n"
        "script tick tick\nscript nocode -\n"
        "object o\n event 3 0 st\n event 2 4 tick\nend\n"
        "object plain\nend\n"
        "room first\n code rc\n instance 0 0 0 100001 ic -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 5 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 9 0 1 100003 ic2 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
        "room second\nend\n"
        "timeline tl\n moment 0 tick\n moment 7 st\nend\n";
    Game("games/dbg.unx", text);
    auto got = Scenario("gamedata");
    std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    EXPECT_EQ(got.at("gd_rest"), "0") << all;
    EXPECT_EQ(got.at("gd_object_o"), "0 0,0,1,1,0,0,0,0,0,0,0,0,0,0,0") << all;
    EXPECT_EQ(got.at("gd_event_o_3"), "0 st addr>0=1") << all;
    EXPECT_EQ(got.at("gd_event_o_2"), "4 tick addr>0=1") << all;
    // An object without events: fifteen zero counts.
    EXPECT_EQ(got.at("gd_object_plain"), "1 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0") << all;
    EXPECT_EQ(got.at("gd_script_tick"), "code=0 span>0=1") << all;
    EXPECT_EQ(got.at("gd_script_nocode"), "none") << all;
    EXPECT_EQ(got.at("gd_names"), "dense=1") << all;
    EXPECT_EQ(got.at("gd_builtins>0"), "1") << all;
    EXPECT_EQ(got.at("gd_room_first"), "code=rc,addr>0=1 ic:<null>:100001:addr>0=1 ic2:<null>:100003:addr>0=1") << all;
    EXPECT_EQ(got.at("gd_room_second"), "code=none ") << all;
    EXPECT_EQ(got.at("gd_timeline_tl"), "0:tick:addr>0=1 7:st:addr>0=1") << all;
    // Without a companion: exactly {magic, 12, 0}.
    EXPECT_EQ(got.at("vxdebug"), "dec011be0c00000000000000") << all;
    EXPECT_NE(runnerOut_.find(" code buffers added ("), std::string::npos) << runnerOut_;
    EXPECT_NE(runnerOut_.find("Debug_SendVXDebug: packet size 12\n"), std::string::npos) << runnerOut_;
    ExpectNoSanitizerReport(runnerOut_);

    // With a companion naming one instance: its bytes follow the length.
    std::vector<uint8_t> file, companion;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(text + "source tick \"score = 1\"\ninstance_name \"inst_a\"\n", file, errors,
                                  &companion));
    ASSERT_FALSE(companion.empty());
    std::ofstream(dir_ + "/games/dbg.unx", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    std::ofstream(dir_ + "/games/dbg.vxdebug", std::ios::binary)
        .write(reinterpret_cast<const char*>(companion.data()), std::streamsize(companion.size()));
    got = Scenario("gamedata");
    all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.at("gd_room_first"), "code=rc,addr>0=1 ic:inst_a:100001:addr>0=1 ic2:<null>:100003:addr>0=1") << all;
    EXPECT_EQ(got.at("vxdebug"), "len=" + std::to_string(companion.size() + 8) + " magic=464f524d") << all;
    ExpectNoSanitizerReport(runnerOut_);
}

// The views through a real run: the running view's globals, container
// counts and instance list; instance records (found and not); unknown
// struct and array pointers; the paused view between steps and at a
// breakpoint inside a script called from an instance's step.
TEST_F(DebuggerProcess, ViewsOfGlobalsInstancesAndThePausedInterpreter)
{
    std::string text = DebugGame(port_);
    text.replace(text.find("code cr\n"), 8, "code cr\n push.d 5\n conv.d.v\n pop.v.v self $hp$\n");
    Game("games/dbg.unx", text);
    const auto got = Scenario("views");
    const std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    EXPECT_EQ(got.at("run_rest"), "0 0") << all;
    // Globals skip ids below 100000: n (1) and f (0), as reals.
    EXPECT_NE(got.at("run_globals").find(":0:1.0"), std::string::npos) << all;
    EXPECT_EQ(got.at("run_instances"), "100001:0") << all;
    // Slot-table sizes: the start-up's audio status event took two map slots
    // (its map and its entry's header map); the table keeps its size after
    // the dispatch frees them.
    EXPECT_EQ(got.at("run_counts"), "0 0 2 0 0 0") << all;
    EXPECT_EQ(got.at("run_off"), "0") << all;
    // Without a path-and-timeline record: path_index -1, zeros, timeline -1.
    EXPECT_EQ(got.at("inst_path"), "ffffffff (0.0, 0.0, 0, 0.0, 0.0, 0.0)") << all;
    EXPECT_EQ(got.at("inst_timeline"), "ffffffff 0 -1 -1 0") << all;
    EXPECT_EQ(got.at("inst_physics"), "18") << all;
    EXPECT_EQ(got.at("inst_layer>=0"), "1") << all;
    EXPECT_NE(got.at("inst_vars").find(":None:0:5.0"), std::string::npos) << all;
    EXPECT_EQ(got.at("inst_head"), "100001 0 0 0") << all;
    EXPECT_EQ(got.at("inst_found"), "100001:1 7:0 -1:0 rest=0") << all;
    EXPECT_EQ(got.at("struct_unknown"), "(1, 4660, 0)") << all;
    EXPECT_EQ(got.at("array_unknown"), "(1, 4660, 0, 0, 0)") << all;
    EXPECT_EQ(got.at("between"), "1 ffffffffffffffff rest=0") << all;
    EXPECT_EQ(got.at("bp_view"), "1 at_start=1 offset=0 self=100001 rest=0") << all;
    EXPECT_EQ(got.at("bp_stack"), "args=0 records=1 caller_self=100001") << all;
    EXPECT_EQ(got.at("bp_instance"), "100001") << all;
    ExpectNoSanitizerReport(runnerOut_);
}

// Container pages through request 13: lists (the page rule at starts -1, 10
// and beyond the end), a stack from its top, a queue from its head, a
// priority queue in storage order, a map, grids by columns, handles that
// name nothing and an unknown kind.
TEST_F(DebuggerProcess, ContainerAndBufferPages)
{
    auto num = [](double v) { return " push.d " + std::to_string(v) + "\n conv.d.v\n"; };
    auto call = [](const std::string& f, int argc) { return " call.i " + f + " " + std::to_string(argc) + "\n"; };
    std::string create = " call.i ds_list_create 0\n pop.v.v global $l$\n";
    for (int i = 0; i < 60; ++i)
        create += num(i) + " push.v global $l$\n" + call("ds_list_add", 2) + " popz.v\n";
    create += call("ds_list_create", 0) + " popz.v\n";
    create += call("ds_stack_create", 0) + " pop.v.v global $s$\n";
    for (int i = 1; i <= 3; ++i)
        create += num(i) + " push.v global $s$\n" + call("ds_stack_push", 2) + " popz.v\n";
    create += call("ds_queue_create", 0) + " pop.v.v global $q$\n";
    for (int i = 4; i <= 6; ++i)
        create += num(i) + " push.v global $q$\n" + call("ds_queue_enqueue", 2) + " popz.v\n";
    create += call("ds_priority_create", 0) + " pop.v.v global $p$\n";
    create += num(2.5) + num(8) + " push.v global $p$\n" + call("ds_priority_add", 3) + " popz.v\n";
    create += num(1.5) + num(9) + " push.v global $p$\n" + call("ds_priority_add", 3) + " popz.v\n";
    create += call("ds_map_create", 0) + " pop.v.v global $m$\n";
    create += num(11) + num(10) + " push.v global $m$\n" + call("ds_map_add", 3) + " popz.v\n";
    create += num(10) + num(10) + call("ds_grid_create", 2) + " popz.v\n";
    create += num(30) + num(30) + call("ds_grid_create", 2) + " pop.v.v global $g$\n";
    create += num(44) + num(0) + num(4) + " push.v global $g$\n" + call("ds_grid_set", 4) + " popz.v\n";
    // A 2500-byte buffer with bytes 2048 and 2049 set, and an empty one.
    create += num(1) + num(1) + num(2500) + call("buffer_create", 3) + " pop.v.v global $b$\n";
    for (int at : {2048, 2049})
        create += num(at == 2048 ? 0xAB : 0xCD) + num(1) + num(at) + " push.v global $b$\n" + call("buffer_poke", 4) +
                  " popz.v\n";
    create += num(1) + num(1) + num(0) + call("buffer_create", 3) + " pop.v.v global $e$\n";
    std::string text = DebugGame(port_);
    text.replace(text.find("code cr\n"), 8, "code cr\n" + create);
    Game("games/dbg.unx", text);
    const auto got = Scenario("containers");
    const std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    const std::vector<std::string> want = {
        "0/0/0:60 0 ",                      // 60 items at -1: none
        "0/0/10:60 50 10,11,...,59",        // start 10: items 10 to 59
        "0/0/70:60 -10 ",                   // beyond the end: size - start, no items
        "0/1/0:0 0 ",                       // an empty list at -1
        "2/0/0:3 3 3,2,1",                  // a stack from its top
        "3/0/0:3 3 4,5,6",                  // a queue from its head
        "3/0/1:3 2 5,6",
        "4/0/0:2 2 8@2.5,9@1.5",            // storage order with the priorities
        "1/0/0:1 1 10=11",
        "1/0/1:1 0 ",
        "5/0/0:10x10 cols=10 0,0,0",        // 100 cells at -1: every column
        "5/1/0:30x30 cols=0 ",              // 900 cells: none
        "5/1/4:30x30 cols=1 44,0,0",        // column 4
        "5/1/40:30x30 cols=0 ",             // past the width: none
        "0/4294967295/0:none",
        "9/0/0:",
    };
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got.count("ds_" + std::to_string(i)) ? got.at("ds_" + std::to_string(i)) : "", want[i]) << i << "\n" << all;
    EXPECT_EQ(got.at("ds_rest"), "0") << all;
    // Page 5 of 2500 bytes: the last page, offset 2048 and 452 bytes; an
    // empty buffer 0 and 0; a handle naming no buffer.
    EXPECT_EQ(got.at("buffer_0"), "2500 1 1 0 2048 452 abcd") << all;
    EXPECT_EQ(got.at("buffer_1"), "0 1 1 0 0 0 ") << all;
    EXPECT_EQ(got.at("buffer_2"), "none") << all;
    EXPECT_EQ(got.at("buffer_rest"), "0") << all;
    ExpectNoSanitizerReport(runnerOut_);
}

// Watches and breakpoint conditions, compiled with the assembler: a local of
// the paused script, a division by an undefined variable, a string of the
// expression's table, a built-in call, code that never ends and code the
// verifier refuses; conditions that are false, true (the first condition of
// an address is kept) and failing; the 256th breakpoint is ignored.
TEST_F(DebuggerProcess, WatchesAndConditions)
{
    const std::string tickBody = " push.d 7\n conv.d.v\n pop.v.v local $i$\nhere:\n push.d 1\n conv.d.v\n"
                                 " pop.v.v global $n$\n exit.i\n";
    KasmProgram tick;
    std::vector<KasmError> errors;
    ASSERT_TRUE(Kasm_Assemble(tickBody, tick, errors));
    int32_t here = -1;
    for (const auto& [name, offset] : tick.labels)
        if (name == "here")
            here = offset;
    std::string cold;
    for (int i = 0; i < 260; ++i)
        cold += " push.i.i 1\n popz.i\n";
    Game("games/dbg.unx", "header\n version 17\n major 2\n port " + std::to_string(port_) +
                              "\n speed 30\n name \"dbg\"\n rooms 0\nend\n"
                              "code tick locals 1\n .local 0 i\n" + tickBody + "end\nscript tick tick\n"
                              "code cold\n" + cold + " exit.i\nend\nscript cold cold\n"
                              "code st\n call.i tick 0\n popz.v\n exit.i\nend\n"
                              "object o\n event 3 0 st\nend\n"
                              "room first\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    const std::string compare = " push.l.v local $i$\n push.d %d\n conv.d.v\n set.v.v eq\n conv.b.v\n ret.v\n";
    auto condition = [&compare](int value) {
        char text[200];
        snprintf(text, sizeof text, compare.c_str(), value);
        return Expression(text);
    };
    const std::vector<std::pair<std::string, std::string>> blobs = {
        {"const", Expression(" push.d 3\n conv.d.v\n ret.v\n")},
        {"div", Expression(" push.d 1\n conv.d.v\n push.v global $nope$\n div.v.v\n ret.v\n")},
        {"local", Expression(" push.l.v local $i$\n ret.v\n")},
        {"text", Expression(" push.ds \"abc\"\n conv.s.v\n ret.v\n")},
        {"call", Expression(" push.ds \"abcd\"\n conv.s.v\n call.i string_length 1\n ret.v\n")},
        {"runaway", Expression("top:\n b top\n")},
        {"refused", Expression(" .word 0x12345678\n")},
        {"cond_false", condition(8)},
        {"cond_true", condition(7)},
    };
    std::string extra = "--offset here=" + std::to_string(here);
    for (const auto& [name, hex] : blobs)
        extra += " --blob " + name + "=" + hex;
    const auto got = Scenario("watch", extra);
    const std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    EXPECT_EQ(got.at("watch_running"), "0:3.0 1:Unable to evaluate") << all;
    EXPECT_EQ(got.at("cond_false"), "0") << all;
    EXPECT_EQ(got.at("cond_kept"), "0") << all;
    EXPECT_EQ(got.at("cond_true"), "1") << all;
    EXPECT_EQ(got.at("watch_local"), "0:7.0") << all;
    EXPECT_EQ(got.at("watch_div"), "1:Unable to evaluate") << all;
    EXPECT_EQ(got.at("watch_text"), "1:abc") << all;
    EXPECT_EQ(got.at("watch_call"), "0:4.0") << all;
    EXPECT_EQ(got.at("watch_runaway"), "1:Unable to evaluate") << all;
    EXPECT_EQ(got.at("watch_refused"), "1:Unable to evaluate") << all;
    EXPECT_EQ(got.at("resumed"), "0 samples>0=1") << all;
    EXPECT_EQ(got.at("cond_failed"), "1") << all;
    EXPECT_EQ(got.at("bp256"), "0") << all;
    EXPECT_EQ(got.at("bp255"), "1") << all;
    ExpectNoSanitizerReport(runnerOut_);
}

// Element writes through request 17: a list item (a string), the a-th map
// entry, stack items from the top, queue items from the head (item 3 of 3
// is refused), a priority queue's value, a grid cell (a cell past the
// width refused), a bad handle; an array stored in the list survives the
// collections the game runs every frame. Struct members through request 8,
// an accessor's current value among them.
TEST_F(DebuggerProcess, ElementWrites)
{
    using call_script::A, call_script::C, call_script::Do, call_script::G, call_script::N, call_script::S, call_script::Set;
    const std::string create =
        Set("l", C("ds_list_create")) + Do(C("ds_list_add", {G("l"), N(1)})) + Do(C("ds_list_add", {G("l"), N(2)})) +
        Do(C("ds_list_add", {G("l"), A({N(5), N(6)})})) + Set("m", C("ds_map_create")) +
        Do(C("ds_map_add", {G("m"), N(10), N(11)})) + Set("s", C("ds_stack_create")) +
        Do(C("ds_stack_push", {G("s"), N(1)})) + Do(C("ds_stack_push", {G("s"), N(2)})) +
        Do(C("ds_stack_push", {G("s"), N(3)})) + Set("q", C("ds_queue_create")) +
        Do(C("ds_queue_enqueue", {G("q"), N(4)})) + Do(C("ds_queue_enqueue", {G("q"), N(5)})) +
        Do(C("ds_queue_enqueue", {G("q"), N(6)})) + Set("p", C("ds_priority_create")) +
        Do(C("ds_priority_add", {G("p"), N(8), N(2.5)})) + Do(C("ds_priority_add", {G("p"), N(9), N(1.5)})) +
        Set("g", C("ds_grid_create", {N(3), N(3)})) + Set("st", C("json_parse", {S("{\\\"a\\\": 1}")})) +
        Set("w", C("weak_ref_create", {G("st")}));
    Game("games/dbg.unx", "header\n version 17\n major 2\n port " + std::to_string(port_) +
                              "\n speed 30\n name \"dbg\"\n rooms 0\nend\n"
                              "code cr\n" + create + " exit.i\nend\n"
                              "code st\n" + Do(C("gc_collect")) + " exit.i\nend\n"
                              "object o\n event 0 0 cr\n event 3 0 st\nend\n"
                              "room first\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    const auto got = Scenario("edits");
    const std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    EXPECT_EQ(got.at("edit"), "list=1 map=1 stack=1 queue3=0 queue=1 priority=1 grid=1 grid_out=0 bad=0") << all;
    EXPECT_EQ(got.at("page_list").substr(0, 14), "1:txt,0:2.0,2:") << all;
    EXPECT_EQ(got.at("page_map"), "0:10.0=0:99.0") << all;
    EXPECT_EQ(got.at("page_stack"), "0:7.0,0:2.0,0:1.0") << all;
    EXPECT_EQ(got.at("page_queue"), "0:4.0,0:8.0,0:6.0") << all;
    EXPECT_EQ(got.at("page_priority"), "0:8.0,1:p") << all;
    EXPECT_EQ(got.at("page_grid"), "0:0.0,0:0.0,0:0.0,0:0.0,0:0.0,0:4.5,0:0.0,0:0.0,0:0.0") << all;
    EXPECT_EQ(got.at("array_after_gc"), "0:5.0,0:6.0") << all;
    // Struct members: a weak reference's accessor sends its target.
    EXPECT_EQ(got.at("members"), "ref=target a=0:1.0") << all;
    ExpectNoSanitizerReport(runnerOut_);
}

// Under Xvfb: the render state after draw_set_colour and draw_set_alpha,
// the resource lists, a surface's exact pixels through request 18 (a black
// 8 x 8 surface with a red square at 2..5), a texture id without a texture;
// the physics words of an instance with a body in a physics room.
TEST_F(DebuggerProcess, RenderStateSurfacesAndPhysicsWords)
{
    using call_script::C, call_script::Expr, call_script::Do, call_script::G, call_script::N, call_script::Set;
    windowed_ = true;
    const std::string create =
        Set("surf", C("surface_create", {N(8), N(8)})) + Do(C("surface_set_target", {G("surf")})) +
        Do(C("draw_clear_alpha", {N(0), N(1)})) + Do(C("draw_set_colour", {N(0x0000FF)})) +
        Do(C("draw_rectangle", {N(2), N(2), N(5), N(5), N(0)})) + Do(C("surface_reset_target")) +
        " call.i physics_fixture_create 0\n pop.v.v self $f$\n" +
        Do(C("physics_fixture_set_box_shape", {Expr{" push.v self $f$\n"}, N(8), N(8)})) +
        Do(C("physics_fixture_set_density", {Expr{" push.v self $f$\n"}, N(1)})) +
        Do(C("physics_fixture_bind", {Expr{" push.v self $f$\n"}, N(-1)}));
    const std::string step = Do(C("draw_set_colour", {N(0x00FF00)})) + Do(C("draw_set_alpha", {N(0.5)}));
    Game("games/dbg.unx", "header\n version 17\n major 2\n port " + std::to_string(port_) +
                              "\n name \"dbg\"\n window 64 64 0\n rooms 0\nend\n"
                              "code cr\n" + create + " exit.i\nend\n"
                              "code st\n" + step + " exit.i\nend\n"
                              "object o\n event 0 0 cr\n event 3 0 st\nend\n"
                              "room first\n size 64 64\n speed 30\n physics 1 0 10 0.1\n"
                              " instance 20 30 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    const auto got = Scenario("graphics");
    const std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    EXPECT_EQ(got.at("render").substr(0, 28), "38 words=35 rgb=00ff00 alpha") << all;
    // The colour word's top byte is the alpha, half of 255.
    const std::string render = got.at("render");
    const int alpha = atoi(render.c_str() + render.find("alpha=") + 6);
    EXPECT_TRUE(alpha == 127 || alpha == 128) << render;
    EXPECT_EQ(atoi(render.c_str() + render.find("top=") + 4), alpha) << render;
    EXPECT_EQ(got.at("resources"), "surface_listed=1 texture_listed=1") << all;
    const std::string square = "KKKKKKKK/KKKKKKKK/KKRRRRKK/KKRRRRKK/KKRRRRKK/KKRRRRKK/KKKKKKKK/KKKKKKKK";
    const std::string surface = got.at("surface");
    EXPECT_NE(surface.find(" 8x8 " + square), std::string::npos) << all;
    EXPECT_EQ(surface.substr(0, 2), "2 ") << all;
    EXPECT_EQ(got.at("no_texture"), "-1 rest=0") << all;
    EXPECT_EQ(got.at("physics"), "active=1 fixed=0 bullet=0 dynamic=1 kinematic=0 sleeping=0") << all;
    EXPECT_EQ(got.at("physics_at"), "x=20,20 y_same=1 falling=1 rotation=0 mass>0=1") << all;
    ExpectNoSanitizerReport(runnerOut_);
}

// The debugger thread answers while a modal dialog blocks the main thread;
// show_debug_message text, the game's save and load and a room change reach
// the editor as messages of their kinds.
TEST_F(DebuggerProcess, TheThreadServesDuringADialog)
{
    using call_script::C, call_script::Do, call_script::G, call_script::N, call_script::S, call_script::Set;
    windowed_ = true;
    const std::string step = " push.v global $f$\n push.d 1\n conv.d.v\n add.v.v\n pop.v.v global $f$\n"
                             " push.v global $f$\n push.d 3\n conv.d.v\n set.v.v eq\n bf saving\n" +
                             Do(C("show_debug_message", {S("hello msg")})) +
                             "saving:\n push.v global $f$\n push.d 5\n conv.d.v\n set.v.v eq\n bf moving\n" +
                             Do(C("game_save_buffer", {G("b")})) + Do(C("game_load_buffer", {G("b")})) +
                             "moving:\n push.v global $f$\n push.d 10\n conv.d.v\n set.v.v eq\n bf later\n" +
                             Do(C("room_goto_next")) + "later:\n push.v global $f$\n push.d 40\n conv.d.v\n set.v.v eq\n bf done\n" +
                             Do(C("show_message", {S("hello")})) + "done:\n";
    Game("games/dbg.unx", "header\n version 17\n major 2\n port " + std::to_string(port_) +
                              "\n name \"dbg\"\n window 64 64 0\n rooms 0 1\nend\n"
                              "code cr\n" + Set("f", N(0)) + Set("b", C("buffer_create", {N(64), N(1), N(1)})) +
                              " exit.i\nend\n"
                              "code st\n" + step + " exit.i\nend\n"
                              "object o\n event 0 0 cr\n event 3 0 st\nend\nobject stepper\n event 3 0 st\nend\n"
                              "room first\n size 64 64\n speed 30\n"
                              " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
                              "room second\n size 64 64\n speed 30\n"
                              " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    Options("NewDebugger=1\n");
    const auto got = Scenario("dialog");
    const std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    ExpectInOrder(got.at("messages"), {"1:hello msg", "2:Save game", "2:Load game", "2:Room switch from first to second",
                                       "1:Show modal dialog"});
    EXPECT_EQ(got.at("during_dialog"), "7 samples=0") << all;
    ExpectNoSanitizerReport(runnerOut_);
}

// A game that makes, resizes and frees a surface on its fifth step (or on
// every step from the fifth), then prints "surfaces done"; major 2 is the
// layered format, 1 the older.
std::string SurfaceGame(int port, int major, bool everyStep = false)
{
    using call_script::C, call_script::Do, call_script::G, call_script::N, call_script::S, call_script::Set;
    const std::string step = std::string(" push.v global $f$\n push.d 1\n conv.d.v\n add.v.v\n pop.v.v global $f$\n"
                                         " push.v global $f$\n push.d 5\n conv.d.v\n set.v.v ") +
                             (everyStep ? "lt" : "ne") + "\n bt done\n" +
                             Set("s", C("surface_create", {N(8), N(4)})) +
                             Do(C("surface_resize", {G("s"), N(16), N(12)})) + Do(C("surface_free", {G("s")})) +
                             Do(C("show_debug_message", {S("surfaces done")})) + "done:\n";
    return "header\n version 17\n major " + std::to_string(major) + "\n port " + std::to_string(port) +
           "\n name \"dbg\"\n window 64 64 0\n rooms 0\nend\n"
           "code cr\n" + Set("f", N(0)) + " exit.i\nend\n"
           "code st\n" + step + " exit.i\nend\n"
           "object o\n event 0 0 cr\n event 3 0 st\nend\n"
           "room first\n size 64 64\n speed 30\n"
           " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";
}

// A layered game whose header leaves the debugger on tells it of each
// surface made, resized and freed (a header that turns the debugger off
// opens no server at all); an older-format game's status has no message
// list, and its surfaces are told nowhere, not even in the output text.
TEST_F(DebuggerProcess, SurfacesAreReportedAsTheyAreMadeResizedAndFreed)
{
    windowed_ = true;
    Game("games/dbg.unx", SurfaceGame(port_, 2));
    Options("NewDebugger=1\n");
    const auto got = Scenario("messages", "--until 'surfaces done'");
    const std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    ASSERT_EQ(got.count("messages"), 1u) << all;
    ExpectInOrder(got.at("messages"), {"4:Create 8x4 surface (id ", "4:Resize surface to 16x12 (id ",
                                       "4:Free surface (id ", "1:surfaces done"});
    ExpectNoSanitizerReport(runnerOut_);
}

TEST_F(DebuggerProcess, OlderFormatSurfacesAreNotReported)
{
    windowed_ = true;
    Game("games/dbg.unx", SurfaceGame(port_, 1, true));
    Options("NewDebugger=1\n");
    const auto got = Scenario("older_messages");
    const std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    // What the game prints reaches the status's output text.
    EXPECT_EQ(got.at("older_status"), "replies_exact=1 surface_words=0 printed=1") << all;
    EXPECT_NE(runnerOut_.find("surfaces done"), std::string::npos) << all;
    ExpectNoSanitizerReport(runnerOut_);
}

// Steps as a table over nested calls (line information from the
// companion): from a breakpoint at outer's first line, over the call to
// outer's second line; again from the start, into inner, over to inner's
// second line, out to outer just after the call, over to outer's second
// line.
TEST_F(DebuggerProcess, StepsIntoOverAndOut)
{
    const std::string inner = " .line 1\n push.d 1\n conv.d.v\n pop.v.v global $a$\n .line 2\nsecond:\n"
                              " push.d 2\n conv.d.v\n pop.v.v global $b$\n push.i.i 0\n conv.i.v\n ret.v\n";
    const std::string outer = " .line 1\n call.i inner 0\nreturned:\n popz.v\n .line 2\nsecond:\n push.d 3\n"
                              " conv.d.v\n pop.v.v global $c$\n push.i.i 0\n conv.i.v\n ret.v\n";
    // The labels' offsets from the assembler (without the line marks).
    auto offsets = [](std::string body) {
        for (size_t at; (at = body.find(" .line ")) != std::string::npos;)
            body.erase(at, body.find('\n', at) + 1 - at);
        KasmProgram program;
        std::vector<KasmError> errors;
        EXPECT_TRUE(Kasm_Assemble(body, program, errors));
        std::map<std::string, int32_t> out;
        for (const auto& [name, offset] : program.labels)
            out[name] = offset;
        return out;
    };
    auto in = offsets(inner), out = offsets(outer);
    const std::string text = "header\n version 17\n major 2\n port " + std::to_string(port_) +
                             "\n speed 30\n name \"dbg\"\n rooms 0\nend\n"
                             "code inner\n" + inner + "end\nscript inner inner\n"
                             "code outer\n" + outer + "end\nscript outer outer\n"
                             "code st\n call.i outer 0\n popz.v\n exit.i\nend\n"
                             "object o\n event 3 0 st\nend\n"
                             "room first\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
                             "source inner\na = 1\nb = 2\nend\nsource outer\ninner()\nc = 3\nend\n";
    std::vector<uint8_t> file, companion;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(text, file, errors, &companion));
    std::ofstream(dir_ + "/games/dbg.unx", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    std::ofstream(dir_ + "/games/dbg.vxdebug", std::ios::binary)
        .write(reinterpret_cast<const char*>(companion.data()), std::streamsize(companion.size()));
    const auto got = Scenario("steps", "--steps 1,run,0,1,2,1");
    const std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    const std::vector<std::pair<const char*, std::string>> table = {
        {"breakpoint", "outer+0"},
        {"over the call", "outer+" + std::to_string(out["second"])},
        {"run to the breakpoint", "outer+0"},
        {"into", "inner+0"},
        {"over", "inner+" + std::to_string(in["second"])},
        {"out", "outer+" + std::to_string(out["returned"])},
        {"over", "outer+" + std::to_string(out["second"])},
    };
    std::string want;
    for (const auto& row : table)
        want += (want.empty() ? "" : " ") + row.second;
    EXPECT_EQ(got.at("stops"), want) << all;
    ExpectNoSanitizerReport(runnerOut_);
}

// Paused at the bottom of a 120-deep recursion: the call stack carries the
// 100 newest calls of the frame, each called from the recursive script
// but the outermost.
TEST_F(DebuggerProcess, ADeepRecursionSendsTheNewestHundredCalls)
{
    const std::string rec = " push.v global $d$\n push.d 1\n conv.d.v\n sub.v.v\n pop.v.v global $d$\n"
                            " push.v global $d$\n push.d 0\n conv.d.v\n set.v.v gt\n bf base\n"
                            " call.i rec 0\n popz.v\n b out\nbase:\n push.d 7\n conv.d.v\n pop.v.v global $e$\n"
                            "out:\n push.i.i 0\n conv.i.v\n ret.v\n";
    KasmProgram program;
    std::vector<KasmError> errors;
    ASSERT_TRUE(Kasm_Assemble(rec, program, errors));
    int32_t base = -1;
    for (const auto& [name, offset] : program.labels)
        if (name == "base")
            base = offset;
    Game("games/dbg.unx", "header\n version 17\n major 2\n port " + std::to_string(port_) +
                              "\n speed 30\n name \"dbg\"\n rooms 0\nend\n"
                              "code rec\n" + rec + "end\nscript rec rec\n"
                              "code st\n push.d 120\n conv.d.v\n pop.v.v global $d$\n call.i rec 0\n popz.v\n"
                              " exit.i\nend\n"
                              "object o\n event 3 0 st\nend\n"
                              "room first\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    const auto got = Scenario("deep", "--offset base=" + std::to_string(base));
    const std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    EXPECT_EQ(got.at("deep"), "1 records=100 callers_in_rec=100 rest=0") << all;
    ExpectNoSanitizerReport(runnerOut_);
}

// An older-format game opens the server only when the options ask for it;
// its instance records have no layer field.
TEST_F(DebuggerProcess, OlderFormatInstanceRecordsHaveNoLayer)
{
    std::string text = DebugGame(port_);
    text.replace(text.find(" major 2\n"), 9, " major 1\n");
    text.erase(text.find(" speed 30\n"), 10);
    Game("games/dbg.unx", text);
    Options("NewDebugger=1\n");
    const auto got = Scenario("older");
    const std::string all = Dump(got) + runnerOut_;
    EXPECT_EQ(got.count("error"), 0u) << all;
    // The sequence instance is unset; the variables list ends the record.
    EXPECT_EQ(got.at("older_instance"), "100001 1 (16777215, None) rest=0") << all;
    ExpectNoSanitizerReport(runnerOut_);
}

} // namespace
