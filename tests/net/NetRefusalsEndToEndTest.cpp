// The network built-ins in a real run: builder-made games run by runscript as
// a process. Every refusal is one row with its exact text; the rows that need
// a port take it from a loopback peer (tests/net/peer.py).
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "library/RunScriptFixture.h"

namespace {

using net_test::Peer;

using net_test::Call;
using net_test::Drop;
using net_test::Num;
using net_test::Str;

// The script's first argument (a port from the command line).
const std::string kArg0 = " push.v -13 $#0$\n";
// Stores the call's result in a global variable of the script; Global loads such a variable back
// as an argument.
std::string Store(const std::string& call, const char* global)
{
    return net_test::Store(call, "global", global);
}
std::string Global(const char* name)
{
    return net_test::Load("global", name);
}
std::string Repeat(const std::string& code, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += code;
    return out;
}

// Each row becomes a script of its own name whose body's last value is returned; error rows expect
// exit status 1 and their text on stderr, the others status 0 and their "result: " line on stdout.
struct Row {
    const char* name;
    std::string body;       // ends with the value left for ret.v
    std::string expected;   // the result line, or the error text
    bool error;
};

// Builds the game text: a version 17 header, then for each row a code block taking one argument
// whose body ends in ret.v, and a script entry naming that block by the row's name.
std::string Game(const std::vector<Row>& rows)
{
    std::string text = "header\n version 17\nend\n";
    for (const Row& r : rows)
        text += "code " + std::string(r.name) + " args 1\n" + r.body + " ret.v\nend\nscript " + r.name + " " +
                r.name + "\n";
    return text;
}

// A socket of type 0 and an 8-byte buffer, used by many rows.
const std::string kTcp = Call("network_create_socket", {Num(0)});
const std::string kBuffer8 = Call("buffer_create", {Num(8), Num(0), Num(1)});

std::vector<Row> Rows()
{
    // Sixty-four sockets created and dropped fill the table, so the next create in full_sockets
    // and full_server is refused.
    const std::string fill = Repeat(Drop(kTcp), 64);
    // Leaves a type 0 socket in global s and the 8-byte buffer in global b for the
    // network_send_raw rows, whose last argument is the options value being refused.
    const std::string sendRaw = Store(kTcp, "s") + Store(kBuffer8, "b");
    // The first id handed out is 0, so clients_1014 answers "result: 0"; 1014 is the highest
    // client count accepted. connect_ids adds its three -1 answers with add.v.v into -3. Rows with
    // no expected text are checked by tests of their own that read the printed output.
    return {
        {"bluetooth", Call("network_create_socket", {Num(2)}), "Error: Bluetooth not yet implemented", true},
        {"full_sockets", fill + kTcp, "Cannot allocate any more sockets", true},
        {"full_server", fill + Call("network_create_server", {Num(0), Num(0), Num(1)}),
         "Cannot allocate anymore sockets", true},
        {"clients_1014", Call("network_create_server", {Num(0), Num(0), Num(1014)}), "result: 0", false},
        {"clients_1015", Call("network_create_server", {Num(0), Num(0), Num(1015)}),
         "Maximum number of clients for server must be less than 1014 on this platform", true},
        {"clients_0", Call("network_create_server_raw", {Num(0), Num(0), Num(0)}),
         "Maximum number of clients for server cannot be less than 1", true},
        {"wss", Call("network_create_server", {Num(7), Num(0), Num(4)}), "Error: WSS not yet implemented", true},
        {"argument_count", Drop(kTcp) + Call("network_connect", {Num(0), Str("127.0.0.1")}),
         "Illegal argument count", true},
        {"socket_index", Call("network_connect_async", {Num(-1), Str("127.0.0.1"), Num(80)}), "Illegal socket index",
         true},
        {"buffer_id", Store(Call("network_create_socket", {Num(1)}), "s") +
                          Call("network_send_broadcast", {Global("s"), Num(9), Num(99), Num(1)}),
         "Illegal Buffer ID", true},
        {"raw_combined", sendRaw + Call("network_send_raw", {Global("s"), Global("b"), Num(8), Num(3)}),
         "network_send_raw() - Invalid combined use of network_send_binary and network_send_text", true},
        {"raw_options", sendRaw + Call("network_send_raw", {Global("s"), Global("b"), Num(8), Num(4)}),
         "network_send_raw() - Invalid 'options' parameter", true},
        {"raw_binary", sendRaw + Call("network_send_raw", {Global("s"), Global("b"), Num(8), Num(1)}),
         "network_send_raw() - Invalid use of network_send_binary option with non-WebSocket socket", true},
        {"raw_text", sendRaw + Call("network_send_raw", {Global("s"), Global("b"), Num(8), Num(2)}),
         "network_send_raw() - Invalid use of network_send_text option with non-WebSocket socket", true},
        {"config_unknown", Call("network_set_config", {Num(9), Num(0)}), "network_set_config : unknown parameter",
         true},
        {"config_reliable_server", Store(Call("network_create_server", {Num(1), Num(0), Num(4)}), "s") +
                                       Call("network_set_config", {Num(2), Global("s")}),
         "unable to enable reliable UDP on a server it must be a socket", true},
        {"config_protocol_server", Store(Call("network_create_server", {Num(1), Num(0), Num(4)}), "s") +
                                       Call("network_set_config", {Num(5), Global("s"), Str("chat")}),
         "unable to set WS Protocol on a server it must be a socket", true},
        // Ids past the table, free slots and servers cannot connect: -1
        // each, summed.
        {"connect_ids", Store(Call("network_create_server", {Num(0), Num(0), Num(4)}), "s") +
                            Call("network_connect", {Num(64), Str("127.0.0.1"), Num(1)}) +
                            Call("network_connect_raw", {Num(5), Str("127.0.0.1"), Num(1)}) + " add.v.v\n" +
                            Call("network_connect", {Global("s"), Str("127.0.0.1"), Num(1)}) + " add.v.v\n",
         "result: -3", false},
        {"destroy_invalid", Drop(Call("network_destroy", {Num(64)})) + Call("network_destroy", {Num(-1)}),
         "result: undefined", false},
        // A server on a taken port answers -1 and leaves its slot free.
        {"server_taken_port", Drop(Call("network_create_server", {Num(0), kArg0, Num(4)})) + kTcp, "result: 0",
         false},
        // Destroying a server frees its port for the next one.
        {"server_port_freed", Store(Call("network_create_server", {Num(0), kArg0, Num(4)}), "s") +
                                  Drop(Call("network_destroy", {Global("s")})) +
                                  Call("network_create_server", {Num(0), kArg0, Num(4)}),
         "result: 0", false},
        // A size past the buffer sends the buffer's bytes; a negative size
        // sends nothing: 3 + -1.
        {"send_sizes", Store(Call("network_create_socket", {Num(1)}), "s") +
                           Store(Call("buffer_create", {Num(3), Num(0), Num(1)}), "b") +
                           Call("network_send_udp_raw", {Global("s"), Str("127.0.0.1"), kArg0, Global("b"), Num(100)}) +
                           Call("network_send_udp_raw", {Global("s"), Str("127.0.0.1"), kArg0, Global("b"), Num(-1)}) +
                           " add.v.v\n",
         "result: 2", false},
        // In reliable mode the bytes go with a checksum, the type and an id.
        {"reliable_send", Store(Call("network_create_socket", {Num(1)}), "s") +
                              Drop(Call("network_set_config", {Num(2), Global("s")})) +
                              Store(Call("buffer_create", {Num(3), Num(0), Num(1)}), "b") +
                              Drop(Call("buffer_fill", {Global("b"), Num(0), Num(1), Num(171), Num(3)})) +
                              Call("network_send_udp", {Global("s"), Str("127.0.0.1"), kArg0, Global("b"), Num(3)}),
         "result: 3", false},
        {"resolve", Call("network_resolve", {kArg0}), "", false},
        // With a 200 ms connect time-out a peer that never greets fails the
        // handshake's first step.
        {"connect_silent", Drop(Call("network_set_config", {Num(0), Num(200)})) + Store(kTcp, "s") +
                               Call("network_connect", {Global("s"), Str("127.0.0.1"), kArg0}),
         "", false},
        {"broadcast", Store(Call("network_create_socket", {Num(1)}), "s") +
                          Store(Call("buffer_create", {Num(4), Num(0), Num(1)}), "b") +
                          Drop(Call("buffer_fill", {Global("b"), Num(0), Num(1), Num(171), Num(4)})) +
                          Call("network_send_broadcast", {Global("s"), kArg0, Global("b"), Num(4)}),
         "result: 4", false},
    };
}

class NetRefusalsEndToEnd : public RunScriptFixture {
protected:
    // The game is built for each test from the same rows; each run then picks one script by its
    // row name.
    void SetUp() override
    {
        RunScriptFixture::SetUp();
        Build(Game(Rows()), "game.unx");
    }
    // The argument becomes the script's first argument, which kArg0 pushes; rows that need no port
    // get "0".
    int RunRow(const std::string& name, const std::string& argument = "0")
    {
        return Run(Path("game.unx") + " " + name + " " + argument);
    }
};

TEST_F(NetRefusalsEndToEnd, EveryRefusalAndResultHasItsText)
{
    for (const Row& r : Rows()) {
        // Skips the rows that have tests of their own: those with no expected text and those that
        // take a port from a peer or a listener.
        if (r.expected.empty() || std::string(r.name).rfind("server_", 0) == 0 || std::string(r.name) == "send_sizes" ||
            std::string(r.name) == "broadcast" || std::string(r.name) == "reliable_send")
            continue;   // the rows below with peers
        SCOPED_TRACE(r.name);
        const int status = RunRow(r.name);
        // An error row must end the run with status 1 and print its text on stderr; any other row
        // must end with status 0 and print its result line.
        if (r.error) {
            EXPECT_EQ(status, 1);
            EXPECT_NE(Stderr().find(r.expected), std::string::npos) << Stderr();
        } else {
            EXPECT_EQ(status, 0) << Stderr();
            EXPECT_NE(Stdout().find(r.expected + "\n"), std::string::npos) << Stdout();
        }
    }
}

TEST_F(NetRefusalsEndToEnd, DestroyingAnInvalidIdSaysSo)
{
    ASSERT_EQ(RunRow("destroy_invalid"), 0) << Stderr();
    // The run still ends with status 0: each invalid id only prints a line on stderr, and the
    // script's result is undefined.
    EXPECT_NE(Stderr().find("FreeSocket: Specified socket 64 invalid\n"), std::string::npos) << Stderr();
    EXPECT_NE(Stderr().find("FreeSocket: Specified socket -1 invalid\n"), std::string::npos) << Stderr();
}

TEST_F(NetRefusalsEndToEnd, ServersAndPorts)
{
    {
        Peer holder("silent");
        // The silent peer holds the port, so the server cannot bind and "Can't bind port" is
        // printed; the socket created afterwards still gets id 0, showing the refused server kept
        // no slot.
        EXPECT_EQ(RunRow("server_taken_port", std::to_string(holder.port())), 0) << Stderr();
        holder.Poke();
        EXPECT_NE(Stdout().find("result: 0\n"), std::string::npos) << Stdout();
        EXPECT_NE(Stderr().find("Can't bind port"), std::string::npos) << Stderr();
    }
    Peer closed("closed");
    // Creating, destroying and creating again a server on the same port ends in result 0, so the
    // second server could bind and got slot 0 back.
    ASSERT_EQ(RunRow("server_port_freed", std::to_string(closed.port())), 0) << Stderr();
    EXPECT_NE(Stdout().find("result: 0\n"), std::string::npos) << Stdout();
}

TEST_F(NetRefusalsEndToEnd, ASilentPeerTimesTheHandshakeOut)
{
    Peer peer("silent");
    // network_set_config parameter 0 sets a 200 ms connect time-out, so the script gets -1 and the
    // socket with id 0 prints the step 1 time-out.
    ASSERT_EQ(RunRow("connect_silent", std::to_string(peer.port())), 0) << Stderr();
    EXPECT_NE(Stdout().find("result: -1\n"), std::string::npos) << Stdout();
    EXPECT_NE(Stderr().find("Socket(0): Handshake step 1 timed out (start="), std::string::npos) << Stderr();
}

TEST_F(NetRefusalsEndToEnd, SendsNeverReachPastTheBuffer)
{
    Peer peer("udpsend", "--send 00");
    // The first send is capped at the buffer's 3 bytes and the second, with size -1, answers -1;
    // their sum is 2.
    ASSERT_EQ(RunRow("send_sizes", std::to_string(peer.port())), 0) << Stderr();
    EXPECT_NE(Stdout().find("result: 2\n"), std::string::npos) << Stdout();
    EXPECT_NE(peer.Finish().find("saw 000000\n"), std::string::npos);
}

TEST_F(NetRefusalsEndToEnd, AReliableSocketSendsSealedMessages)
{
    // A datagram socket bound to loopback port 0, so the kernel picks a free port; getsockname
    // reads it back for the script's argument.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ASSERT_EQ(RunRow("reliable_send", std::to_string(ntohs(a.sin_port))), 0) << Stderr();
    EXPECT_NE(Stdout().find("result: 3\n"), std::string::npos) << Stdout();
    uint8_t got[64];
    // The run has already ended, so the datagram is queued by now and a non-blocking receive is
    // enough.
    const ssize_t size = recv(fd, got, sizeof(got), MSG_DONTWAIT);
    close(fd);
    // 15 bytes: a 4-byte checksum, the type word 1, the id word 1 and the three filled bytes.
    ASSERT_EQ(size, 15);
    // checksum, type 1, the first id of the run, the three bytes
    const uint8_t tail[] = {1, 0, 0, 0, 1, 0, 0, 0, 0xab, 0xab, 0xab};
    EXPECT_EQ(memcmp(got + 4, tail, sizeof(tail)), 0);
    // The first word, little-endian, must equal the complement of zlib's CRC-32 over the 11 bytes
    // after it.
    const uint32_t sum = ~uint32_t(crc32(0, got + 4, 11));
    EXPECT_EQ(uint32_t(got[0] | got[1] << 8 | got[2] << 16 | uint32_t(got[3]) << 24), sum);
}

TEST_F(NetRefusalsEndToEnd, ResolveAnswersTheAddressOrNothing)
{
    // localhost resolves without any look-up.
    ASSERT_EQ(RunRow("resolve", "localhost"), 0) << Stderr();
    EXPECT_NE(Stdout().find("result: 127.0.0.1\n"), std::string::npos) << Stdout();
    // unshare -rn runs a command in new user and network namespaces; if even true cannot run
    // there, the rest is skipped.
    if (std::system("unshare -rn true 2>/dev/null") != 0)
        GTEST_SKIP() << "no network namespace can be made here";
    // In a namespace of its own no look-up leaves the machine.
    const std::string command = "unshare -rn " + std::string(RUNSCRIPT_PATH) + " " + Path("game.unx") +
                                " resolve kiln-no-such-host.invalid >" + Path("stdout") + " 2>" + Path("stderr");
    // A failed look-up still ends with status 0: the script prints an empty result and stderr
    // carries the getaddrinfo failure line.
    ASSERT_EQ(std::system(command.c_str()), 0) << Stderr();
    EXPECT_NE(Stdout().find("result: \n"), std::string::npos) << Stdout();
    EXPECT_NE(Stderr().find("getaddrinfo(kiln-no-such-host.invalid) (ipv4) - failed with error"), std::string::npos);
}

// Inside a namespace whose only route for 255.255.255.255 is the loopback
// interface, a datagram socket that already has its descriptor broadcasts to
// a listener there; nothing leaves the namespace.
TEST_F(NetRefusalsEndToEnd, BroadcastsReachAListenerInANamespace)
{
    if (std::system("unshare -rn true 2>/dev/null") != 0)
        GTEST_SKIP() << "no network namespace can be made here";
    const std::string script = Path("broadcast.sh");
    std::ofstream(script) << "ip link set lo up && ip route add broadcast 255.255.255.255 dev lo table local || exit 3\n"
                          << net_test::PeerCommand("broadcast") << " > " << Path("peer") << " &\n"
                          << "for i in $(seq 100); do grep -q port " << Path("peer") << " && break; sleep 0.05; done\n"
                          << RUNSCRIPT_PATH << " " << Path("game.unx")
                          << " broadcast $(sed -n 's/port //p' " << Path("peer") << ")\n"
                          << "wait\n";
    const std::string command =
        "unshare -rn sh " + script + " >" + Path("stdout") + " 2>" + Path("stderr");
    ASSERT_EQ(std::system(command.c_str()), 0) << Stderr();
    // result 4 is the count of bytes sent; the peer's output file must record the datagram.
    EXPECT_NE(Stdout().find("result: 4\n"), std::string::npos) << Stdout() << Stderr();
    EXPECT_NE(Read(Path("peer")).find("saw abababab\n"), std::string::npos) << Read(Path("peer"));
}

} // namespace
