// The WebSocket client of socket type 6: its URL, and connections to servers
// written in Python (tests/net/wspeer.py; the library's server is the
// oracle for the opening handshake and the frames).
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "containers/Async_Events.h"
#include "containers/Buffer_Table.h"
#include "containers/ContainersTestSupport.h"
#include "containers/DS_Map.h"
#include "foundation/Http_RequestContext.h"
#include "foundation/MemoryManager.h"
#include "net/Network_Main.h"
#include "net/WebSocket_Client.h"
#include "net/vxSocket.h"
#include "support/CaptureStdout.h"

namespace {

// Without a port, ws gives 80 and wss gives 443. Without a path, "/" is used, and a query is kept
// in path. Text with no scheme takes its security from secureByDefault. Refused forms (port 65536,
// empty port, trailing letters, other schemes, no host) all give the same error text.
TEST(WebSocketURLTest, PartsAndRefusals)
{
    struct Case {
        const char* text;
        bool secureByDefault;
        bool ok;
        bool secure = false;
        const char* host = nullptr;
        int port = 0;
        const char* path = nullptr;
    };
    const Case cases[] = {
        {"ws://h", false, true, false, "h", 80, "/"},
        {"wss://h", false, true, true, "h", 443, "/"},
        {"ws://h:8080", false, true, false, "h", 8080, "/"},
        {"ws://h:65535/a/b?c", false, true, false, "h", 65535, "/a/b?c"},
        {"h:99", true, true, true, "h", 99, "/"},
        {"ws://h:65536", false, false},
        {"ws://h:", false, false},
        {"http://h", false, false},
        {"ws://", false, false},
        {"ws://h:80x", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WebSocketURL url;
        std::string error;
        ASSERT_EQ(url.Parse(c.text, c.secureByDefault, &error), c.ok);
        if (!c.ok) {
            EXPECT_EQ(error, "Invalid WebSocket URL '" + std::string(c.text) + "'");
            continue;
        }
        EXPECT_EQ(url.secure, c.secure);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.path, c.path);
    }
}

// A server process: its port, then what it printed while the test worked.
class ServerProcess {
public:
    // The server part prints "port N pid M" as its first line. The pipe is made non-blocking only
    // after that line is read, so later reads never stall the tick loop.
    explicit ServerProcess(const std::string& part, const std::string& extra = "")
    {
        const std::string command = "/usr/bin/python3 " NET_WSPEER_PY " " + part + " --limit 15 " + extra;
        pipe_ = popen(command.c_str(), "r");
        char line[64] = {};
        if (pipe_ != nullptr && fgets(line, sizeof(line), pipe_) != nullptr)
            sscanf(line, "port %d pid %d", &port_, &pid_);
        if (pipe_ != nullptr)
            fcntl(fileno(pipe_), F_SETFL, O_NONBLOCK);
    }
    // pclose waits for the process to exit, so the kill comes first.
    ~ServerProcess()
    {
        // A server whose client never finished its opening would wait out
        // its time limit.
        if (pid_ > 0)
            kill(pid_, SIGTERM);
        if (pipe_ != nullptr)
            pclose(pipe_);
    }
    int port() const { return port_; }
    // Runs the tick until the test is done or five seconds have passed.
    void Pump(const std::function<bool()>& done)
    {
        // The condition is checked before each tick and the loop sleeps 2 ms per pass. The
        // five-second limit ends the loop without failing; the assertions that follow report a
        // timeout.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < end) {
            Network_Tick();
            Read();
            usleep(2000);
        }
    }
    const std::string& printed()
    {
        Read();
        return out_;
    }

private:
    // Reads until read gives 0 or -1, which on the non-blocking pipe means nothing more is
    // available yet.
    void Read()
    {
        char chunk[4096];
        for (ssize_t n; pipe_ != nullptr && (n = read(fileno(pipe_), chunk, sizeof(chunk))) > 0;)
            out_.append(chunk, size_t(n));
    }
    FILE* pipe_ = nullptr;
    int port_ = 0;
    int pid_ = 0;
    std::string out_;
};

struct Message {
    std::string payload;
    std::string messageType;
};

// Keeps only type "3" events, in list order. Their keys go through operator[], so a missing
// message_type reads as empty.
std::vector<Message> DataEvents()
{
    std::vector<Message> out;
    for (HTTP_REQ_CONTEXT* e = HttpRequestList; e != nullptr; e = e->next) {
        auto* data = static_cast<AsyncEventData*>(e->userData);
        CDS_Map* map = DsMapGet(data->map);
        std::map<std::string, std::string> keys;
        for (DsMapNode* n = map->FindFirst(); n != nullptr; n = map->Next(n))
            keys[RefString_Text(n->key.pRefString)] = ValueKind(n->value) == VALUE_STRING
                                                          ? RefString_Text(n->value.pRefString)
                                                          : std::to_string(int64_t(n->value.val));
        if (keys["type"] != "3")
            continue;
        IBuffer* b = GetBuffer(data->buffer);
        out.push_back({std::string(reinterpret_cast<const char*>(b->m_pData), size_t(b->m_size)),
                       keys["message_type"]});
    }
    return out;
}

class WebSocketClientTest : public containers_test::ContainersTest {
protected:
    void SetUp() override
    {
        ContainersTest::SetUp();
        g_NetworkSettings = NetworkSettings();
        // A five-second connect timeout lets blocking opening handshakes finish on a slow machine.
        g_NetworkSettings.connectTimeout = 5000;
        for (SSocketEntry& e : g_SocketTable)
            e = SSocketEntry();
        // The client socket is set up as a WebSocket in its own table slot, with a 4096-byte
        // receive buffer.
        id_ = Network_AllocSocket();
        socket_ = new vxSocket;
        socket_->Init(SOCKET_WS);
        socket_->AllocReceiveBuffer(4096);
        socket_->m_id = id_;
        g_SocketTable[id_].socket = socket_;
    }
    void TearDown() override
    {
        Network_FreeAllSockets();
        Async_FreeAll();
        // Settings are reset again because tests change asyncConnect and connectTimeout.
        g_NetworkSettings = NetworkSettings();
        ContainersTest::TearDown();
    }
    int32_t Connect(const std::string& url, std::string* printed)
    {
        CaptureStdout out;
        // Captures what the connect prints. The tests expect 0 for a finished or started connect
        // and -1 for a refusal.
        const int32_t r = socket_->ConnectWrap(url.c_str(), 0, false);
        *printed = out.Finish();
        return r;
    }
    void Send(const std::string& text, bool asText)
    {
        // The whole text has to be accepted at once. asText picks text frames, which come back as
        // message_type "2", while binary comes back as "1".
        EXPECT_EQ(socket_->SendWebSocket(reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()), false,
                                         asText),
                  int32_t(text.size()));
    }
    int32_t id_ = -1;
    vxSocket* socket_ = nullptr;
};

TEST_F(WebSocketClientTest, TalksToALibraryServer)
{
    ServerProcess server("server");
    // The subprotocol is set before connecting so the opening request carries it; the server
    // echoes it back in its "protocol" line.
    socket_->m_subProtocol = MemoryManager_StrDup("kiln.v1");
    std::string printed;
    ASSERT_EQ(Connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/chat", &printed), 0) << printed;
    Send("hi", true);
    Send(std::string("\x00\x01\x02", 3), false);
    Send("fragments", true);
    Send("ping", true);
    server.Pump([] { return DataEvents().size() >= 4; });
    const auto events = DataEvents();
    ASSERT_EQ(events.size(), 4u) << server.printed();
    EXPECT_EQ(events[0].payload, "hi");
    EXPECT_EQ(events[0].messageType, "2");
    EXPECT_EQ(events[1].payload, std::string("\x00\x01\x02", 3));
    EXPECT_EQ(events[1].messageType, "1");
    // The server part answers "fragments" with "xyz" and "ping" with "pinged", so the four events
    // follow the server's behaviour, not plain echoes.
    EXPECT_EQ(events[2].payload, "xyz");
    EXPECT_EQ(events[2].messageType, "2");
    EXPECT_EQ(events[3].payload, "pinged");
    // FreeSocket frees the socket, so the pointer is cleared before the server is pumped until it
    // reports the close.
    FreeSocket(id_);
    socket_ = nullptr;
    server.Pump([&server] { return server.printed().find("client closed") != std::string::npos; });
    const std::string& said = server.printed();
    EXPECT_NE(said.find("path /chat host 127.0.0.1:" + std::to_string(server.port()) + " protocol kiln.v1\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("pong ok\n"), std::string::npos) << said;
}

TEST_F(WebSocketClientTest, AnAsynchronousConnectPostsItsResult)
{
    ServerProcess server("server");
    g_NetworkSettings.asyncConnect = true;
    std::string printed;
    ASSERT_EQ(Connect("ws://127.0.0.1:" + std::to_string(server.port()), &printed), 0) << printed;
    // True as soon as any event is on the list; the loop returns on its first node.
    auto connected = [] {
        for (HTTP_REQ_CONTEXT* e = HttpRequestList; e != nullptr; e = e->next)
            return true;
        return false;
    };
    server.Pump(connected);
    ASSERT_TRUE(connected());
    Send("again", true);
    server.Pump([] { return DataEvents().size() >= 1; });
    ASSERT_EQ(DataEvents().size(), 1u);
    EXPECT_EQ(DataEvents()[0].payload, "again");
    FreeSocket(id_);
    server.Pump([&server] { return server.printed().find("client closed") != std::string::npos; });
}

// The insecure URL is upgraded to wss before connecting, and port 1 then fails, giving -1.
TEST_F(WebSocketClientTest, AWsUrlOnASecureSocketIsUpgraded)
{
    socket_->m_type = SOCKET_WSS;
    std::string printed;
    EXPECT_EQ(Connect("ws://127.0.0.1:1", &printed), -1);
    EXPECT_NE(printed.find("Socket type is eSocketType_wss, but URL (ws://127.0.0.1:1) is insecure - upgrading to "
                           "wss://\n"),
              std::string::npos)
        << printed;
}

TEST_F(WebSocketClientTest, RefusedOpeningsFail)
{
    {
        ServerProcess server("notfound");
        std::string printed;
        EXPECT_EQ(Connect("ws://127.0.0.1:" + std::to_string(server.port()), &printed), -1);
        // Each line of the refusal response body is printed on its own with the socket's prefix.
        EXPECT_NE(printed.find("Socket(0): HTTP/1.1 404 Not Found\nSocket(0): no such place\nSocket(0): really\n"),
                  std::string::npos)
            << printed;
    }
    {
        ServerProcess server("badaccept");
        std::string printed;
        EXPECT_EQ(Connect("ws://127.0.0.1:" + std::to_string(server.port()), &printed), -1);
        EXPECT_NE(printed.find("Socket(0): WebSocket accept value did not match.\n"), std::string::npos) << printed;
    }
    std::string printed;
    EXPECT_EQ(Connect("ftp://127.0.0.1", &printed), -1);
    EXPECT_NE(printed.find("Invalid WebSocket URL 'ftp://127.0.0.1'\nUnable to parse WebSocket URL 'ftp://127.0.0.1'\n"),
              std::string::npos)
        << printed;
}

// ---- TLS ---------------------------------------------------------------------------------------

// A certificate carrying the DNS names (no key needed for the name check).
X509* WithNames(const std::vector<std::string>& names)
{
    // Builds an unsigned certificate whose only content is a subjectAltName list of DNS entries.
    // X509_add1_ext_i2d stores an encoded copy, so the stack can be freed right after.
    X509* x = X509_new();
    GENERAL_NAMES* all = sk_GENERAL_NAME_new_null();
    for (const std::string& n : names) {
        GENERAL_NAME* g = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        ASN1_STRING_set(text, n.data(), int(n.size()));
        GENERAL_NAME_set0_value(g, GEN_DNS, text);
        sk_GENERAL_NAME_push(all, g);
    }
    X509_add1_ext_i2d(x, NID_subject_alt_name, all, 0, 0);
    GENERAL_NAMES_free(all);
    return x;
}

TEST(WebSocketHostNameTest, WholeNamesAndWholeLabelWildcards)
{
    struct Case {
        std::string name;
        const char* host;
        int32_t expected;
    };
    // A wildcard matches exactly one whole leftmost label: not the bare domain, not two labels,
    // and not part of a label. Names compare without case. A name with an embedded NUL gives 3,
    // and null arguments give 4.
    const Case cases[] = {
        {"*.kiln.test", "a.kiln.test", 0},
        {"*.kiln.test", "kiln.test", 1},
        {"*.kiln.test", "a.b.kiln.test", 1},
        {"a*.kiln.test", "ab.kiln.test", 1},
        {"Kiln.Test", "kiln.test", 0},
        {std::string("a\0.kiln.test", 12), "a", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        X509* x = WithNames({c.name});
        EXPECT_EQ(WebSocket_ValidateHostName(c.host, x), c.expected);
        X509_free(x);
    }
    EXPECT_EQ(WebSocket_ValidateHostName(nullptr, nullptr), 4);
}

class WebSocketTlsTest : public WebSocketClientTest {
protected:
    void SetUp() override
    {
        WebSocketClientTest::SetUp();
        // Made a secure socket, and the CA file is named through SSL_CERT_FILE. OpenSSL's default
        // verify paths then trust the test CA.
        socket_->m_type = SOCKET_WSS;
        dir_ = net_test::MakeCertificates();
        ASSERT_FALSE(dir_.empty());
        setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
    }
    void TearDown() override
    {
        WebSocketClientTest::TearDown();
        unsetenv("SSL_CERT_FILE");
        // Removes the certificate directory made in SetUp.
        std::system(("rm -rf " + dir_).c_str());
    }
    std::string Cert(const char* name) const
    {
        return "--cert " + dir_ + "/" + name + ".pem --key " + dir_ + "/" + name + ".key";
    }
    std::string dir_;
};

TEST_F(WebSocketTlsTest, AVerifiedServerConnectsAndEchoes)
{
    ServerProcess server("server", Cert("localhost"));
    std::string printed;
    ASSERT_EQ(Connect("wss://localhost:" + std::to_string(server.port()), &printed), 0) << printed;
    // 70000 bytes needs the 64-bit length form and goes through TLS records in several pieces
    // before it comes back as one event.
    Send(std::string(70000, 't'), true);
    server.Pump([] { return DataEvents().size() >= 1; });
    ASSERT_EQ(DataEvents().size(), 1u) << server.printed();
    EXPECT_EQ(DataEvents()[0].payload, std::string(70000, 't'));
    FreeSocket(id_);
    server.Pump([&server] { return server.printed().find("client closed") != std::string::npos; });
}

TEST_F(WebSocketTlsTest, RefusedServers)
{
    struct Case {
        const char* part;
        const char* cert;
        const char* line;
        int timeout;  // ms: ample where the server answers (a loaded machine
                      // can take a good part of a second for a handshake),
                      // short where it never does
    };
    // A certificate for another name fails the name check, and the self-signed one fails
    // verification. The silent server never answers the TLS handshake, so its 300 ms timeout
    // expires.
    const Case cases[] = {
        {"server", "other.test", "Socket(0): Server certificate did not match hostname.\n", 10000},
        {"server", "self", "Socket(0): SSL handshake failed.\n", 10000},
        {"silent", nullptr, "Socket(0): SSL handshake expired (start=", 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert != nullptr ? c.cert : c.part);
        g_NetworkSettings.connectTimeout = c.timeout;
        ServerProcess server(c.part, c.cert != nullptr ? Cert(c.cert) : "");
        std::string printed;
        EXPECT_EQ(Connect("wss://localhost:" + std::to_string(server.port()), &printed), -1);
        EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
        // Only the self-signed case also prints OpenSSL's verification reason.
        if (std::string(c.cert != nullptr ? c.cert : "") == "self") {
            EXPECT_NE(printed.find("certificate verify failed"), std::string::npos) << printed;
        }
    }
}

} // namespace
