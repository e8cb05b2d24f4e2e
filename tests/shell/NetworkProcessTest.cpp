// Networking in a real run: builder-made games played by kiln-runner
// -headless talk to loopback peers (tests/net/peer.py). The networking phase
// of the step drives the connects and reads, and every networking event's
// map is printed by the game's asynchronous event; the test checks the lines
// and the bytes the peer saw. The peer's port is written into the game when
// it is built.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "net/NetTestSupport.h"
#include "shell/ProcessTestSupport.h"

namespace {

using namespace net_test;
using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;

// Keys printed for every networking event, in this order. The map's own key count is printed apart
// from them, so a key the map holds but this list lacks still shows up in keys=.
const char* const kKeys[] = {"type", "id", "socket", "succeeded", "ip", "port", "size", "message_type"};

// "net type=.. id=.. ... keys=N": every key of the event's map that a
// networking event may carry (absent ones print "undefined") and how many
// keys the map holds.
std::string PrintEvent()
{
    // Assembly that pushes the event's map from the builtin async_load; it is pushed again for
    // each lookup.
    const std::string map = " push.v builtin $async_load$\n";
    // The line is built by concatenation: each key adds " key=" and then string() of the map's
    // value, joined by add.v.v onto the running text. An example is "net type=4 id=0 socket=0 ...
    // keys=6".
    std::string code = Str("net");
    for (const char* key : kKeys)
        code += Str(std::string(" ") + key + "=") + " add.v.v\n" +
                Call("string", {Call("ds_map_find_value", {map, Str(key)})}) + " add.v.v\n";
    code += Str(" keys=") + " add.v.v\n" + Call("string", {Call("ds_map_size", {map})}) + " add.v.v\n";
    return Drop(Call("show_debug_message", {code}));
}

std::string NetworkSay(const std::string& value)
{
    return Drop(Call("show_debug_message", {value}));
}

// Reads one key of the event's map; it only means anything inside the asynchronous event.
std::string Field(const char* key)
{
    return Call("ds_map_find_value", {" push.v builtin $async_load$\n", Str(key)});
}

// if (field == value) { body }
std::string NetworkWhen(const std::string& label, const char* key, double value, const std::string& body)
{
    // A missing key reads as undefined, and the eq test on it is then expected to fail, so bf
    // skips the body. Each use within one event is given a distinct label, so every bf has its own
    // target.
    return Field(key) + " push.d " + std::to_string(value) + "\n set.d.v eq\n bf " + label + "\n" + body + label +
           ":\n";
}

std::string NetworkHeader()
{
    return "header\n version 17\n debug_off 1\n major 1\n rooms 0\nend\n";
}

// One controller in one room: its create, asynchronous (other 68) and step
// events; the step ends the game after ten seconds of frames in any case.
std::string Controller(const std::string& create, const std::string& async)
{
    // self.n counts steps. At 600, which is ten seconds at the room's speed of 60, game_end runs,
    // so a run that never gets its expected event still exits.
    const std::string step = Store(Load("self", "n") + Num(1) + " add.v.v\n", "self", "n") + Load("self", "n") +
                             " push.d 600\n set.d.v eq\n bf going\n" + Drop(Call("game_end", {})) + "going:\n";
    // Create sets n to 0 before the caller's code, so the step's increment starts from a number.
    // The async event prints the map before handling it, so an event that ends the game is still
    // logged.
    return "code ctl_create\n" + Store(Num(0), "self", "n") + create + " exit.i\nend\n" + "code ctl_async\n" +
           PrintEvent() + async + " exit.i\nend\n" + "code ctl_step\n" + step + " exit.i\nend\n" +
           "object ctl\n event 0 0 ctl_create\n event 7 68 ctl_async\n event 3 0 ctl_step\nend\n"
           "room only\n speed 60\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";
}

// Connects asynchronously with the framed handshake; once connected sends a
// 20-byte packet of 'h' and prints what comes back, then ends.
std::string FramedGame(int port)
{
    // Creates a socket of type 0 and prints what network_connect_async returns; the test expects
    // "async 0".
    const std::string create =
        Store(Call("network_create_socket", {Num(0)}), "self", "s") +
        NetworkSay(Str("async ") + Call("string", {Call("network_connect_async",
                                                 {Load("self", "s"), Str("127.0.0.1"), Num(port)})}) +
            " add.v.v\n");
    // Fills all 20 bytes with 104, the byte 'h'. network_send_packet is expected to return 32: the
    // 20 payload bytes plus the 12 bytes that come before the h's in the RCV dump.
    const std::string send = Store(Call("buffer_create", {Num(20), Num(0), Num(1)}), "self", "b") +
                             Drop(Call("buffer_fill", {Load("self", "b"), Num(0), Num(1), Num(104), Num(20)})) +
                             NetworkSay(Str("sent ") +
                                 Call("string", {Call("network_send_packet", {Load("self", "s"), Load("self", "b"),
                                                                              Num(20)})}) +
                                 " add.v.v\n");
    const std::string connected = NetworkWhen("ok", "succeeded", 1, send);
    const std::string refused = NetworkWhen("refused", "succeeded", 0, Drop(Call("game_end", {})));
    // Offset 19 is the last of the 20 bytes that come back, so the echo prints 104.
    const std::string echo = NetworkSay(Str("echo ") + Call("string", {Call("buffer_peek", {Field("buffer"), Num(19), Num(1)})}) +
                                 " add.v.v\n") +
                             Drop(Call("game_end", {}));
    // Connect events (type 4) either send the packet or end the game; data events (type 3) print
    // the echo and end the game.
    return NetworkHeader() + Controller(create, NetworkWhen("connect", "type", 4, connected + refused) + NetworkWhen("data", "type", 3, echo));
}

std::string Repeated(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

class NetworkProcess : public process_test::RunnerProcess {};

TEST_F(NetworkProcess, AnAsynchronousFramedConnectExchangesAPacket)
{
    Peer peer("framed");
    // The peer's port is fixed in the game when it is built, so the peer has to exist before Game.
    Game("games/framed.unx", FramedGame(peer.port()));
    const RunResult r = Run("-noaudio -headless -networkdebug -game ../games/framed.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string port = std::to_string(peer.port());
    // The write dump shows 16 bytes on its first row and the other 4 on a row at offset 0x10,
    // which makes 20 payload bytes.
    const std::string wri = "WRI : 00000000 :: " + Repeated(" 68", 16) + "\t" + Repeated(" h", 16) +
                            "\n00000010 ::  68 68 68 68\t h h h h\n";
    // Only the order is checked. The connect event carries six keys, and size and message_type are
    // absent from it.
    ExpectInOrder(r.out, {"async 0\n", "Starting KLS handshake for socket(0)", "Socket(0): Handshake completed.\n",
                          "net type=4 id=0 socket=0 succeeded=1 ip=127.0.0.1 port=" + port +
                              " size=undefined message_type=undefined keys=6\n",
                          wri, "sent 32\n",
                          "RCV : 00000000 ::  de c0 ad de 0c 00 00 00 14 00 00 00 68 68 68 68\t . . . . . . . . . . . . h h h h\n",
                          "net type=3 id=0 socket=undefined succeeded=undefined ip=127.0.0.1 port=" + port +
                              " size=20 message_type=undefined keys=6\n",
                          "echo 104\n"});
    ExpectNoSanitizerReport(r.out);
    // The peer reports each payload as hex after "saw"; here that is 20 bytes of 68.
    EXPECT_NE(peer.Finish().find("saw " + Repeated("68", 20) + "\n"), std::string::npos);
}

TEST_F(NetworkProcess, ARefusedAsynchronousConnectPostsFailure)
{
    Peer peer("closed");
    Game("games/refused.unx", FramedGame(peer.port()));
    const RunResult r = Run("-noaudio -headless -game ../games/refused.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    // connect_async still returns 0 when the connection is refused; the failure comes later as a
    // type 4 event with succeeded=0, and the refused branch then ends the game.
    ExpectInOrder(r.out, {"async 0\n", "net type=4 id=0 socket=0 succeeded=0 ip=127.0.0.1 port=" +
                                           std::to_string(peer.port()) + " size=undefined message_type=undefined keys=6\n"});
    ExpectNoSanitizerReport(r.out);
}

// Sends three bytes with network_send_udp_raw and again through
// network_send_raw with four arguments after a raw connect; the peer answers
// with a 60000-byte datagram and one whose header claims 1000 bytes of which
// 20 arrived. The game prints both data events and the last payload byte.
TEST_F(NetworkProcess, DatagramsTravelWholeAndNeverPastWhatArrived)
{
    // A 12-byte header whose length field says 1000, followed by only 20 bytes of 7a. The data
    // event must report size=20, and the last byte must be 122.
    const std::string claimed = "dec0adde0c000000e8030000" + Repeated("7a", 20);
    Peer peer("udpsend", "--send size:60000," + claimed);
    // Socket type 1. The three bytes are 120 ('x'), which the peer shows as 787878 once for each
    // send.
    const std::string create =
        Store(Call("network_create_socket", {Num(1)}), "self", "s") +
        Store(Call("buffer_create", {Num(3), Num(0), Num(1)}), "self", "b") +
        Drop(Call("buffer_fill", {Load("self", "b"), Num(0), Num(1), Num(120), Num(3)})) +
        NetworkSay(Str("udp ") + Call("string", {Call("network_send_udp_raw", {Load("self", "s"), Str("127.0.0.1"),
                                                                        Num(peer.port()), Load("self", "b"), Num(3)})}) +
            " add.v.v\n") +
        NetworkSay(Str("connect ") +
            Call("string", {Call("network_connect_raw", {Load("self", "s"), Str("127.0.0.1"), Num(peer.port())})}) +
            " add.v.v\n") +
        NetworkSay(Str("raw ") + Call("string", {Call("network_send_raw", {Load("self", "s"), Load("self", "b"), Num(3),
                                                                    Num(0)})}) +
            " add.v.v\n") +
        Store(Num(0), "self", "d");
    // Reads the byte at offset size - 1, which is the last one that arrived. It counts data events
    // in self.d and ends after the second one, after the 60000-byte datagram and the short one.
    const std::string data =
        NetworkSay(Str("last ") + Call("string", {Call("buffer_peek", {Field("buffer"), Field("size") + " push.d 1\n sub.d.v\n",
                                                                Num(1)})}) +
            " add.v.v\n") +
        Store(Load("self", "d") + Num(1) + " add.v.v\n", "self", "d") + Load("self", "d") +
        " push.d 2\n set.d.v eq\n bf more\n" + Drop(Call("game_end", {})) + "more:\n";
    Game("games/udp.unx", NetworkHeader() + Controller(create, NetworkWhen("data", "type", 3, data)));
    const RunResult r = Run("-noaudio -headless -game ../games/udp.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string port = std::to_string(peer.port());
    ExpectInOrder(r.out, {"udp 3\n", "connect 0\n", "raw 3\n",
                          "net type=3 id=0 socket=undefined succeeded=undefined ip=127.0.0.1 port=" + port +
                              " size=60000 message_type=undefined keys=6\n",
                          "last 113\n",
                          "net type=3 id=0 socket=undefined succeeded=undefined ip=127.0.0.1 port=" + port +
                              " size=20 message_type=undefined keys=6\n",
                          "last 122\n"});
    ExpectNoSanitizerReport(r.out);
    const std::string saw = peer.Finish();
    // Both sends, the addressed one and the one after the raw connect, must reach the peer whole.
    EXPECT_NE(saw.find("saw 787878\nsaw 787878\n"), std::string::npos) << saw;
}

// A raw WebSocket server (type 6) serves a client of the system Python's
// WebSocket library: the game prints the events and echoes text as text.
TEST_F(NetworkProcess, AWebSocketServerEchoesAClientsText)
{
    // Gets a free loopback port by binding port 0, reading the port it was given with getsockname,
    // and closing the socket so that the game's server can bind it.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    const int port = ntohs(a.sin_port);
    const std::string create =
        NetworkSay(Str("server ") + Call("string", {Call("network_create_server_raw", {Num(6), Num(port), Num(4)})}) +
            " add.v.v\n");
    // Sends the received buffer and size back to the event's id (the client socket, id=1 in the
    // expected line), with message type 2, the same value the received event carries in
    // message_type.
    const std::string echo =
        NetworkSay(Str("sent ") + Call("string", {Call("network_send_raw", {Field("id"), Field("buffer"), Field("size"),
                                                                      Num(2)})}) +
            " add.v.v\n");
    // A type 2 event, reported on the server socket, ends the game.
    Game("games/wsserver.unx",
         NetworkHeader() + Controller(create, NetworkWhen("data", "type", 3, echo) + NetworkWhen("gone", "type", 2,
                                                                            Drop(Call("game_end", {})))));
    const std::string command =
        "/usr/bin/python3 " NET_WSPEER_PY " echo --limit 15 --port " + std::to_string(port);
    // The client starts before the runner and connects to the game's server. Its output is read
    // only after the run returns.
    FILE* client = popen(command.c_str(), "r");
    ASSERT_NE(client, nullptr);
    const RunResult r = Run("-noaudio -headless -game ../games/wsserver.unx");
    std::string printed;
    char chunk[1024];
    // Reads until end of file, which comes when the client exits.
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), client)) > 0;)
        printed.append(chunk, n);
    pclose(client);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(printed.find("echo 'hello'\n"), std::string::npos) << printed;
    ExpectInOrder(r.out, {"server 0\n", "Socket(1): WebSocket handshake completed, switching to WS protocol.\n",
                          "net type=1 id=0 socket=1 succeeded=undefined ip=127.0.0.1 port=" + std::to_string(port),
                          "net type=3 id=1 socket=undefined succeeded=undefined ip=127.0.0.1 port=" +
                              std::to_string(port) + " size=5 message_type=2 keys=7\n",
                          "sent 5\n", "net type=2 id=0 socket=1"});
    ExpectNoSanitizerReport(r.out);
}

// A secure WebSocket socket (type 7) of a game talks to a TLS server of the
// system Python's WebSocket library, trusted through SSL_CERT_FILE.
TEST_F(NetworkProcess, ASecureWebSocketSocketTalksToATlsServer)
{
    // A directory of test certificates; it is deleted once the server has finished.
    const std::string certificates = MakeCertificates();
    ASSERT_FALSE(certificates.empty());
    const std::string command = "/usr/bin/python3 " NET_WSPEER_PY " server --limit 15 --cert " + certificates +
                                "/localhost.pem --key " + certificates + "/localhost.key";
    FILE* server = popen(command.c_str(), "r");
    ASSERT_NE(server, nullptr);
    int port = 0;
    char line[64] = {};
    // The server's first line names its port. If that line is missing, port stays 0.
    if (fgets(line, sizeof(line), server) != nullptr)
        sscanf(line, "port %d", &port);
    const std::string create =
        Store(Call("network_create_socket", {Num(7)}), "self", "s") +
        NetworkSay(Str("async ") + Call("string", {Call("network_connect_raw_async",
                                                 {Load("self", "s"), Str("wss://localhost"), Num(port)})}) +
            " add.v.v\n");
    const std::string send = Store(Call("buffer_create", {Num(4), Num(0), Num(1)}), "self", "b") +
                             Drop(Call("buffer_fill", {Load("self", "b"), Num(0), Num(1), Num(115), Num(4)})) +
                             NetworkSay(Str("sent ") +
                                 Call("string", {Call("network_send_raw", {Load("self", "s"), Load("self", "b"),
                                                                           Num(4), Num(2)})}) +
                                 " add.v.v\n");
    const std::string connected = NetworkWhen("ok", "succeeded", 1, send);
    const std::string refused = NetworkWhen("refused", "succeeded", 0, Drop(Call("game_end", {})));
    Game("games/wss.unx", NetworkHeader() + Controller(create, NetworkWhen("connect", "type", 4, connected + refused) +
                                                            NetworkWhen("data", "type", 3, Drop(Call("game_end", {})))));
    // SSL_CERT_FILE is set only around the run, so the runner trusts the test CA and the setting
    // does not leak into later tests.
    setenv("SSL_CERT_FILE", (certificates + "/ca.pem").c_str(), 1);
    const RunResult r = Run("-noaudio -headless -game ../games/wss.unx");
    unsetenv("SSL_CERT_FILE");
    std::string said;
    char chunk[1024];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), server)) > 0;)
        said.append(chunk, n);
    pclose(server);
    std::system(("rm -rf " + certificates).c_str());
    EXPECT_EQ(r.status, 0) << r.out;
    // The expected data line stops at "ip=", so the address of localhost is not checked, only that
    // the event came.
    ExpectInOrder(r.out, {"async 0\n", "net type=4 id=0 socket=0 succeeded=1", "sent 4\n",
                          "net type=3 id=0 socket=undefined succeeded=undefined ip=", "size=4 message_type=2 keys=7\n"});
    ExpectNoSanitizerReport(r.out);
    // The TLS server must have got the four bytes of 115 as the text "ssss".
    EXPECT_NE(said.find("got 'ssss'\n"), std::string::npos) << said;
}

} // namespace
