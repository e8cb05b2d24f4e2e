// Servers in the socket table against clients written in Python
// (tests/net/wspeer.py, the system Python with its WebSocket library): the
// test runs the networking tick while the client plays its part, then checks
// the posted events and what the client printed. The opening request and
// the frame decoder are also driven byte by byte through a socket pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "containers/Async_Events.h"
#include "containers/Buffer_Table.h"
#include "containers/ContainersTestSupport.h"
#include "containers/DS_Map.h"
#include "foundation/Http_RequestContext.h"
#include "net/Network_Main.h"
#include "net/Network_Protocol.h"
#include "net/WebSocket_Frame.h"
#include "net/vxServer.h"
#include "net/vxSocket.h"
#include "support/CaptureStdout.h"

namespace {

using namespace net_protocol;
using net_test::Hex;

// One posted async event flattened for checking: every map key with its value as text, and the
// bytes of its buffer.
struct Event {
    std::map<std::string, std::string> keys;
    std::string payload;
};

// Walks HttpRequestList from its head along next, so events come back in list order. Each node's
// userData is read as AsyncEventData, whose map and buffer are looked up by id.
std::vector<Event> Posted()
{
    std::vector<Event> events;
    for (HTTP_REQ_CONTEXT* e = HttpRequestList; e != nullptr; e = e->next) {
        auto* data = static_cast<AsyncEventData*>(e->userData);
        Event ev;
        CDS_Map* map = DsMapGet(data->map);
        for (DsMapNode* n = map->FindFirst(); n != nullptr; n = map->Next(n)) {
            const std::string key = RefString_Text(n->key.pRefString);
            // Non-string values are cut to int64 and printed in decimal, so a stored 1.0 reads "1"
            // and compares against the plain strings the tests use.
            ev.keys[key] = ValueKind(n->value) == VALUE_STRING ? RefString_Text(n->value.pRefString)
                                                                : std::to_string(int64_t(n->value.val));
        }
        // A null buffer leaves payload empty, so events without data still compare cleanly.
        if (IBuffer* b = GetBuffer(data->buffer))
            ev.payload.assign(reinterpret_cast<const char*>(b->m_pData), size_t(b->m_size));
        events.push_back(ev);
    }
    return events;
}

// The event types in order, e.g. "1 3 2".
std::string Types(const std::vector<Event>& events)
{
    // Uses keys.at, so an event without a "type" key throws instead of adding an empty entry.
    std::string out;
    for (const Event& e : events)
        out += (out.empty() ? "" : " ") + e.keys.at("type");
    return out;
}

// Binds port 0 on loopback so the kernel picks a port, reads the choice back with getsockname,
// then closes the socket so the server can bind that port.
int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// Runs the client part while the networking tick runs; answers what the
// client printed.
std::string RunClient(const std::string& part, int port, const std::string& extra = "")
{
    // The constants go to the client in hex through Hex, and --limit 15 bounds how long the client
    // can run if the server never answers.
    const std::string command = "/usr/bin/python3 " NET_WSPEER_PY " " + part + " --port " + std::to_string(port) +
                                " --limit 15 --answer " + Hex(kAnswer) + " --magic " + Hex(kFramedMagic) + " " +
                                extra;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "no client";
    const int fd = fileno(pipe);
    std::string out;
    // Each pass runs one networking tick and then waits at most 5 ms for client output, so the
    // server keeps serving while the client is quiet. The loop ends only when read gives 0 or an
    // error, that is when the client's output closes.
    for (;;) {
        Network_Tick();
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) {
            char chunk[4096];
            const ssize_t n = read(fd, chunk, sizeof(chunk));
            if (n <= 0)
                break;
            out.append(chunk, size_t(n));
        }
    }
    pclose(pipe);
    // After the client exits, its last close still has to be noticed and posted; twenty more ticks
    // give the server time for that before events are read.
    for (int i = 0; i < 20; ++i)
        Network_Tick();   // the last hang-ups
    return out;
}

class ServerTest : public containers_test::ContainersTest {
protected:
    void SetUp() override
    {
        ContainersTest::SetUp();
        // Settings and every table slot are reset, so the first Network_AllocSocket in a test
        // gives slot 0 and the first accepted client gets slot 1. The tests check these numbers.
        g_NetworkSettings = NetworkSettings();
        for (SSocketEntry& e : g_SocketTable)
            e = SSocketEntry();
    }
    void TearDown() override
    {
        // Sockets are freed before async events, then the container state is torn down last.
        Network_FreeAllSockets();
        Async_FreeAll();
        ContainersTest::TearDown();
    }
    // A server in a table slot; its id.
    int32_t Serve(int32_t type, bool raw, int32_t maxClients, int* port)
    {
        *port = FreePort();
        // The server takes a table slot and is stored there with its id, so the tick finds it.
        // Create is expected to return 0 on the chosen port.
        const int32_t id = Network_AllocSocket();
        auto* server = new vxServer;
        server->Init(raw);
        EXPECT_EQ(server->Create(type, *port, maxClients, false), 0);
        server->SetId(id);
        g_SocketTable[id].server = server;
        return id;
    }
};

// With maxClients 1, the second connection gets only the refusal bytes and is then closed. The
// third connection is accepted after the first has left. The refused client posts nothing, so the
// list is one type-1/type-2 pair for each accepted client. events[0] shows the server's slot 0 as
// id and the client's slot 1 as socket.
TEST_F(ServerTest, MaxClientsRefusesWithTheRefusalAloneAndTakesANewClientLater)
{
    int port;
    Serve(SOCKET_TCP, true, 1, &port);
    CaptureStdout out;
    const std::string client = RunClient("maxone", port);
    const std::string printed = out.Finish();
    EXPECT_NE(client.find("second b'KL:BYE' closed=True"), std::string::npos) << client;
    EXPECT_NE(client.find("third b'' closed=False"), std::string::npos) << client;
    EXPECT_NE(printed.find("Client Refused: 127.0.0.1\n"), std::string::npos) << printed;
    const auto events = Posted();
    EXPECT_EQ(Types(events), "1 2 1 2");
    EXPECT_EQ(events[0].keys.at("id"), "0");
    EXPECT_EQ(events[0].keys.at("socket"), "1");
    EXPECT_EQ(events[0].keys.at("ip"), "127.0.0.1");
    EXPECT_EQ(events[0].keys.at("port"), std::to_string(port));
}

// Every remaining slot is taken, so the accepted connection has no slot of its own. The client is
// refused even though maxClients is 10, the server's count stays 0, and no event is posted.
TEST_F(ServerTest, AFullTableRefusesAndKeepsTheCount)
{
    int port;
    const int32_t id = Serve(SOCKET_TCP, true, 10, &port);
    std::vector<int32_t> held;
    for (int32_t s; (s = Network_AllocSocket()) >= 0;)
        held.push_back(s);
    CaptureStdout out;
    const std::string client = RunClient("maxone", port);
    EXPECT_NE(client.find("second b'KL:BYE' closed=True"), std::string::npos) << client;
    EXPECT_EQ(g_SocketTable[id].server->m_clientCount, 0);
    EXPECT_EQ(Types(Posted()), "");
    // The held slots are reset by value so TearDown does not treat them as live sockets.
    for (int32_t s : held)
        g_SocketTable[s] = SSocketEntry();
}

// With raw false the server sends a greeting and expects the answer before posting the connect.
// The data "abc" is posted only after that, giving "1 3 2".
TEST_F(ServerTest, AFramedServerPostsTheConnectOnlyAfterACorrectAnswer)
{
    int port;
    Serve(SOCKET_TCP, false, 10, &port);
    CaptureStdout out;
    std::string client = RunClient("answer", port);
    const std::string greeting = "greeting " + std::string("4b4c3a466f726765732d436f6e6e65637400");
    EXPECT_NE(client.find(greeting), std::string::npos) << client;
    EXPECT_NE(client.find("after 0df0ed5e1ea1f1c00c000000 closed=False"), std::string::npos) << client;
    auto events = Posted();
    ASSERT_EQ(Types(events), "1 3 2");
    EXPECT_EQ(events[1].payload, "abc");
    // Clears the first run's events so the second Posted sees only the failed login.
    Async_FreeAll();

    // --wrong makes the client send other bytes in place of the answer. The client then reads
    // nothing and sees the connection closed, no event is posted, and the server prints the login
    // error.
    client = RunClient("answer", port, "--wrong 1c41454752464c4b1000000000000001");
    EXPECT_NE(client.find("after  closed=True"), std::string::npos) << client;
    EXPECT_EQ(Types(Posted()), "");
    EXPECT_NE(out.Finish().find("ERROR: login failed\n"), std::string::npos);
}

// events[1] is one text message (message_type 2) built from fragments the client sent, so it
// arrives as one payload.
TEST_F(ServerTest, WebSocketMessagesArriveWholeAndControlFramesAreAnswered)
{
    int port;
    Serve(SOCKET_WS, true, 10, &port);
    CaptureStdout out;
    const std::string client = RunClient("frames", port);
    const std::string printed = out.Finish();
    EXPECT_NE(client.find("pong\nclosed 1000\n"), std::string::npos) << client;
    EXPECT_NE(printed.find("WebSocket handshake completed, switching to WS protocol.\n"), std::string::npos);
    EXPECT_NE(printed.find("Socket(1): Connection closed, error code 1000.\n"), std::string::npos) << printed;
    const auto events = Posted();
    ASSERT_EQ(Types(events), "1 3 3 3 3 3 2") << printed;
    EXPECT_EQ(events[1].payload, "one two three");
    EXPECT_EQ(events[1].keys.at("message_type"), "2");
    // 125, 126, 65535 and 65536 sit on both sides of the limits of the WebSocket 7-bit and 16-bit
    // payload length forms. Each binary payload repeats the byte size % 251, so for example 65535
    // is filled with 24 and 65536 with 25.
    const int sizes[] = {125, 126, 65535, 65536};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(events[2 + i].keys.at("message_type"), "1");
        EXPECT_EQ(events[2 + i].payload, std::string(size_t(sizes[i]), char(sizes[i] % 251)));
    }
}

// With raw false on a WebSocket server, the greeting and the confirmation travel as binary
// messages before the data event is posted.
TEST_F(ServerTest, AFramedWebSocketServerRunsTheHandshakeOverBinaryMessages)
{
    int port;
    Serve(SOCKET_WS, false, 10, &port);
    const std::string client = RunClient("framedws", port);
    EXPECT_NE(client.find("greeting 4b4c3a466f726765732d436f6e6e65637400\nconfirm 0df0ed5e1ea1f1c00c000000\n"),
              std::string::npos)
        << client;
    const auto events = Posted();
    ASSERT_EQ(Types(events), "1 3 2");
    EXPECT_EQ(events[1].payload, "hello");
    EXPECT_EQ(events[1].keys.at("message_type"), "1");
}

// A frame without a mask gets the bytes shown in reply, then the connection is closed. Only the
// connect and the disconnect are posted.
TEST_F(ServerTest, UnmaskedClientFramesCloseWithAProtocolError)
{
    int port;
    Serve(SOCKET_WS, true, 10, &port);
    CaptureStdout out;
    const std::string client = RunClient("unmasked", port);
    EXPECT_NE(client.find("after 880203ea closed=True"), std::string::npos) << client;
    EXPECT_EQ(Types(Posted()), "1 2");
}

// ---- the opening request, read by read ---------------------------------------------------------

class UpgradeTest : public ServerTest {
protected:
    // Builds by hand what an accept would leave behind. One end of a socket pair becomes the
    // accepted client, waiting for the upgrade, in its own table slot. It is listed in the
    // server's watched sockets at index 1, with the client count set to 1, so ReceiveStream can be
    // driven directly.
    void SetUp() override
    {
        ServerTest::SetUp();
        int port;
        id_ = Serve(SOCKET_WS, true, 10, &port);
        server_ = g_SocketTable[id_].server;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        client_ = new vxSocket;
        client_->InitAccepted(fds_[0], SOCKET_WS, true);
        client_->m_owner = server_;
        client_->m_state = SOCKSTATE_AWAIT_UPGRADE;
        slot_ = Network_AllocSocket();
        client_->m_id = slot_;
        g_SocketTable[slot_].acceptedClient = true;
        g_SocketTable[slot_].socket = client_;
        server_->m_watched->sockets[1] = client_;
        server_->m_clientCount = 1;
    }
    void TearDown() override
    {
        // Closes the test's end of the pair; the client's end belongs to the vxSocket freed with
        // the table.
        close(fds_[1]);
        ServerTest::TearDown();
    }
    // Writes each read, lets the client read it; answers what came back.
    std::string Feed(const std::vector<std::string>& reads)
    {
        // Every chunk is written and then read by exactly one ReceiveStream, so the client sees
        // the same read boundaries as the test. Writing stops once the client is marked for
        // dropping.
        for (const std::string& r : reads) {
            if (client_->m_drop != vxSocket::DROP_NONE)
                break;
            EXPECT_EQ(write(fds_[1], r.data(), r.size()), ssize_t(r.size()));
            client_->ReceiveStream(server_);
        }
        std::string back;
        char chunk[4096];
        // Made non-blocking so draining the replies ends when nothing is left, rather than
        // blocking on a peer that stays open.
        fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = read(fds_[1], chunk, sizeof(chunk))) > 0;)
            back.append(chunk, size_t(n));
        return back;
    }
    int32_t id_ = -1, slot_ = -1;
    vxServer* server_ = nullptr;
    vxSocket* client_ = nullptr;
    int fds_[2] = {-1, -1};
};

TEST_F(UpgradeTest, RequestsAreJudgedOnceWhole)
{
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        const char* line;   // the console line, or the accept value
        bool upgraded;
    };
    // Both upgrading cases send the same key, so they expect the same accept value. The second
    // case splits the request over two reads, writes the header names in lower case, and puts
    // upgrade inside a list of Connection tokens.
    const std::vector<Case> cases = {
        {"rfc_key", {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key + "\r\n"},
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n", true},
        {"two_reads_lower_case", {"GET / HTTP/1.1\r\nupgrade: WebSocket\r\n", "connection: keep-alive, upgrade\r\n" +
                                  std::string("sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")},
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n", true},
        {"no_key", {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
         "(\'Sec-WebSocket-Key\' was not sent)", false},
        {"no_connection", {"GET / HTTP/1.1\r\nUpgrade: websocket\r\n" + key + "\r\n"}, "('Connection' was not sent)",
         false},
        {"no_upgrade", {"GET / HTTP/1.1\r\nConnection: Upgrade\r\n" + key + "\r\n"}, "('Upgrade' was not sent)", false},
        {"bad_connection", {"GET / HTTP/1.1\r\nConnection: close\r\nUpgrade: websocket\r\n" + key + "\r\n"},
         "('Connection' does not contain 'Upgrade')", false},
        {"bad_upgrade", {"GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n" + key + "\r\n"},
         "('Upgrade' is not 'websocket')", false},
        {"not_get", {std::string("PUT /\x01\r\n\r\n", 10)},
         "(first packet isn't a HTTP request).\nRequest data: P U T   / 01 0d 0a 0d 0a\n", false},
        {"too_long", {"GET / HTTP/1.1\r\n" + std::string(9000, 'x')}, "(request is too long)", false},
    };
    // Each case calls TearDown and SetUp for a fresh server, pair and client; the fixture's own
    // TearDown later cleans up after the last case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        CaptureStdout out;
        const std::string back = Feed(c.reads);
        const std::string printed = out.Finish();
        if (c.upgraded) {
            // rfind with position 0 returns 0 only when the reply begins with the status line.
            EXPECT_EQ(back.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << back;
            EXPECT_NE(back.find(c.line), std::string::npos) << back;
            EXPECT_EQ(client_->m_state, SOCKSTATE_LOGGED_IN);
            EXPECT_EQ(Types(Posted()), "1");
        } else {
            // not_get is 10 bytes given explicitly because of the \x01. The expected dump shows
            // printable bytes as spaced characters and the rest in hex: P U T, a space, /, then 01
            // 0d 0a 0d 0a.
            EXPECT_NE(printed.find("WS handshake failed " + std::string(c.line)), std::string::npos) << printed;
            EXPECT_EQ(client_->m_drop, vxSocket::DROP_SILENT);
            EXPECT_EQ(Types(Posted()), "");
        }
    }
}

// Frames written straight after an upgrade: a ping between two fragments,
// then control frames that break the rules.
TEST_F(UpgradeTest, FramesAfterTheUpgrade)
{
    // Skips the opening request by setting the state a finished upgrade would leave.
    client_->m_state = SOCKSTATE_LOGGED_IN;
    const uint8_t mask[4] = {1, 2, 3, 4};
    // Encodes one masked client frame with a fixed mask, copies the n encoded bytes out and frees
    // the block.
    auto frame = [&](uint8_t opcode, bool final, const std::string& payload) {
        NetBlock b;
        const int32_t n = websocket::EncodeFrame(b, opcode, final, reinterpret_cast<const uint8_t*>(payload.data()),
                                                 int32_t(payload.size()), mask);
        std::string out(reinterpret_cast<char*>(b.data), size_t(n));
        b.Free();
        return out;
    };
    // A text message split into "ab" and "cd", with a ping placed between the fragments. The ping
    // has to be answered without breaking the message being assembled.
    const std::string stream = frame(websocket::kText, false, "ab") + frame(websocket::kPing, true, "abcd") +
                               frame(websocket::kContinuation, true, "cd");
    // One byte at a time: every header and payload is split.
    std::vector<std::string> reads;
    for (char c : stream)
        reads.emplace_back(1, c);
    // The only reply is one server frame carrying the ping's four bytes. The fragments then join
    // into one text event "abcd", which happens to equal the ping payload.
    EXPECT_EQ(Feed(reads), std::string("\x8a\x04" "abcd", 6));
    auto events = Posted();
    ASSERT_EQ(Types(events), "3");
    EXPECT_EQ(events[0].payload, "abcd");
    EXPECT_EQ(events[0].keys.at("message_type"), "2");

    // Each fault breaks a control-frame or framing rule. huge is written by hand, so only its
    // header has to exist and not the payload its length field declares.
    const std::vector<std::pair<const char*, std::string>> faults = {
        {"long_ping", frame(websocket::kPing, true, std::string(126, 'p'))},
        {"fragmented_close", frame(websocket::kClose, false, "")},
        {"stray_continuation", frame(websocket::kContinuation, true, "x")},
        {"unknown_opcode", frame(3, true, "x")},
        {"huge", std::string("\x82\xff\x00\x00\x00\x00\x04\x00\x00\x01mask", 14)},
    };
    for (const auto& [name, bytes] : faults) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        // SetUp put the client back in the waiting state, so each fault case sets it to logged-in
        // again.
        client_->m_state = SOCKSTATE_LOGGED_IN;
        CaptureStdout out;
        const std::string back = Feed({bytes});
        out.Finish();
        // Every fault is answered with a close frame and a disconnect drop; only huge expects a
        // different status from the other four.
        const std::string status = std::string(name) == "huge" ? "\x03\xf1" : "\x03\xea";
        EXPECT_EQ(back, "\x88\x02" + status);
        EXPECT_EQ(client_->m_drop, vxSocket::DROP_DISCONNECT);
    }
}

} // namespace
