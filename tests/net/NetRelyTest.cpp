// Reliable UDP between two real sockets of the table, through a loopback
// proxy of the test's own that forwards datagrams both ways and drops the
// ones a test chooses. The timings are shortened so a resend comes within
// tens of milliseconds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "containers/Async_Events.h"
#include "containers/Buffer_Table.h"
#include "containers/ContainersTestSupport.h"
#include "containers/DS_Map.h"
#include "foundation/Http_RequestContext.h"
#include "net/Network_Main.h"
#include "net/Network_Rely.h"
#include "net/vxSocket.h"
#include "support/CaptureStdout.h"

namespace {

// Reads the little-endian 32-bit word starting at byte at; Word(Words({5}), 0) is 5.
uint32_t Word(const std::string& d, size_t at)
{
    return uint32_t(uint8_t(d[at])) | uint32_t(uint8_t(d[at + 1])) << 8 | uint32_t(uint8_t(d[at + 2])) << 16 |
           uint32_t(uint8_t(d[at + 3])) << 24;
}

// Packs each word as four bytes, lowest byte first.
std::string Words(std::initializer_list<uint32_t> words)
{
    std::string out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out += char(uint8_t(w >> (8 * i)));
    return out;
}

// The checksum as an outside implementation computes it: the complement of
// zlib's CRC-32 over everything after the checksum word.
uint32_t OutsideChecksum(const std::string& d)
{
    return ~uint32_t(crc32(0, reinterpret_cast<const Bytef*>(d.data() + 4), uInt(d.size() - 4)));
}

// A checksum put before the bytes.
std::string SealRest(const std::string& rest)
{
    // The checksum skips the first four bytes, so the zero placeholder never affects it; the real
    // checksum then takes the placeholder's place.
    const std::string d = Words({0}) + rest;
    return Words({OutsideChecksum(d)}) + rest;
}

// A sealed message is the checksum, the type word, the id word and then the body, so its header is
// 12 bytes.
std::string Sealed(uint32_t type, uint32_t id, const std::string& body)
{
    return SealRest(Words({type, id}) + body);
}

// Answers the port the kernel gave a bound socket, in host order.
int BoundPort(int fd)
{
    sockaddr_in a = {};
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

class RelyTest : public containers_test::ContainersTest {
protected:
    // Table slots of the two reliable sockets; B's 21 also appears in the messages checked below.
    static constexpr int32_t kA = 20;
    static constexpr int32_t kB = 21;

    void SetUp() override
    {
        ContainersTest::SetUp();
        Network_EnsureStarted();
        portA_ = Open(kA);
        portB_ = Open(kB);
        // The proxy is non-blocking so Pump can drain it and stop once recvfrom finds nothing.
        proxy_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(proxy_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        proxyPort_ = BoundPort(proxy_);
        // Resends after 80 ms and acknowledgements after 20 ms, so a test sees both within a short
        // Run.
        ASSERT_TRUE(Rely_SetOption("RESEND_TIME", "0.08"));
        ASSERT_TRUE(Rely_SetOption("ack_send_time", "0.02"));
    }
    void TearDown() override
    {
        FreeSocket(kA);
        FreeSocket(kB);
        close(proxy_);
        // Rely_Reset puts back the timing options set here or by a test.
        Rely_Reset();
        Async_FreeAll();
        ContainersTest::TearDown();
    }

    int Open(int32_t id)
    {
        auto* s = new vxSocket;
        s->Init(SOCKET_UDP);
        s->AllocReceiveBuffer(65536);
        s->m_id = id;
        s->m_reliable = true;
        snprintf(s->m_bindAddress, sizeof(s->m_bindAddress), "127.0.0.1");
        // The socket is entered in the table as in use before its descriptor is made and bound to
        // port 0, so the kernel picks the port this answers.
        g_SocketTable[id] = SSocketEntry{true, false, s, nullptr};
        s->CreateDescriptor();
        EXPECT_EQ(s->BindPort(0), 0);
        return BoundPort(s->m_descriptor);
    }

    // A sends through the proxy (B sees the proxy as its peer).
    int32_t SendFromA(const std::string& payload)
    {
        // A addresses the proxy, so B receives from the proxy's address and sends its
        // acknowledgements there, and Pump passes them on to A.
        return Rely_SendReliable(kA, "127.0.0.1", proxyPort_, reinterpret_cast<const uint8_t*>(payload.data()),
                                 int32_t(payload.size()));
    }

    // Forwards what waits at the proxy: from A to B, from B to A, unless the
    // drop rule keeps it. Answers the datagrams seen.
    std::vector<std::string> Pump(const std::function<bool(const std::string&, bool fromA)>& drop = nullptr)
    {
        std::vector<std::string> seen;
        for (;;) {
            char bytes[65536];
            sockaddr_in from = {};
            socklen_t n = sizeof(from);
            // One datagram per pass; a negative answer means the queue is empty and ends the
            // drain. Dropped datagrams are still listed in seen.
            const ssize_t got = recvfrom(proxy_, bytes, sizeof(bytes), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got < 0)
                break;
            const std::string d(bytes, size_t(got));
            seen.push_back(d);
            // The direction comes from the source port alone: anything not from A's port is
            // treated as B's and sent to A.
            const bool fromA = ntohs(from.sin_port) == portA_;
            if (drop && drop(d, fromA))
                continue;
            sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(uint16_t(fromA ? portB_ : portA_));
            sendto(proxy_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
        return seen;
    }

    // Ticks and pumps for a while; answers every datagram the proxy saw.
    std::vector<std::string> Run(int milliseconds,
                                 const std::function<bool(const std::string&, bool fromA)>& drop = nullptr)
    {
        std::vector<std::string> all;
        // Until the deadline each round ticks the network, drains the proxy and sleeps 2 ms.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < end) {
            Network_Tick();
            for (std::string& d : Pump(drop))
                all.push_back(std::move(d));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return all;
    }

    // Payloads delivered to a socket as data events, oldest first.
    static std::vector<std::string> Delivered(int32_t id)
    {
        std::vector<std::string> out;
        for (HTTP_REQ_CONTEXT* e = HttpRequestList; e != nullptr; e = e->next) {
            auto* data = static_cast<AsyncEventData*>(e->userData);
            IBuffer* b = GetBuffer(data->buffer);
            CDS_Map* map = DsMapGet(data->map);
            bool mine = false;
            // An event belongs to the socket when its map holds key "id" with that socket's
            // number; the payload copies m_usedSize bytes.
            for (DsMapNode* n = map != nullptr ? map->FindFirst() : nullptr; n != nullptr; n = map->Next(n))
                mine |= RefString_Text(n->key.pRefString) == std::string("id") && int32_t(n->value.val) == id;
            if (b != nullptr && mine)
                out.emplace_back(reinterpret_cast<const char*>(b->m_pData), size_t(b->m_usedSize));
        }
        return out;
    }

    int portA_ = 0;
    int portB_ = 0;
    int proxy_ = -1;
    int proxyPort_ = 0;
};

TEST_F(RelyTest, MessagesCarryTheOutsideChecksumAndAreDeliveredOnceAcknowledged)
{
    EXPECT_EQ(SendFromA("hello"), 5);
    EXPECT_EQ(SendFromA(""), -4) << "no more than the header went out";
    std::vector<std::string> seen = Pump();
    ASSERT_EQ(seen.size(), 2u);
    // 17 bytes are the 12 header bytes plus "hello"; the first word is the checksum and the second
    // the type, 1.
    EXPECT_EQ(seen[0].size(), 17u);
    EXPECT_EQ(Word(seen[0], 0), OutsideChecksum(seen[0]));
    EXPECT_EQ(Word(seen[0], 4), 1u);
    EXPECT_EQ(seen[0].substr(12), "hello");
    // Both messages, the empty one included, wait for acknowledgement.
    EXPECT_EQ(Rely_PendingCount(), 2);

    CaptureStdout out;
    Run(150);
    // After 150 ms B has delivered both, in send order, and A holds nothing more.
    EXPECT_EQ(Delivered(kB), (std::vector<std::string>{"hello", ""}));
    EXPECT_EQ(Rely_PendingCount(), 0) << "both acknowledged";
    // Acknowledgements are never acknowledged, so the traffic stops.
    EXPECT_TRUE(Run(120).empty());
    EXPECT_EQ(out.Finish(), "");
}

TEST_F(RelyTest, ALostAcknowledgementBringsACopyThatIsAcknowledgedAgainButNotDelivered)
{
    // With resends after 150 ms, the message whose acknowledgement is dropped gets one resend
    // within the 400 ms run.
    ASSERT_TRUE(Rely_SetOption("resend_time", "0.15"));
    int acksDropped = 0;
    auto dropFirstAck = [&](const std::string& d, bool fromA) {
        // An acknowledgement is a datagram from B whose low type byte is 2; only the first one is
        // dropped.
        if (!fromA && d.size() >= 12 && uint8_t(d[4]) == 2 && acksDropped == 0) {
            ++acksDropped;
            return true;
        }
        return false;
    };
    CaptureStdout out;
    SendFromA("once");
    const std::vector<std::string> seen = Run(400, dropFirstAck);
    int copies = 0;
    for (const std::string& d : seen)
        copies += d.size() == 16 && uint8_t(d[4]) == 1;
    EXPECT_EQ(copies, 2) << "the message and one resend";
    EXPECT_EQ(Delivered(kB), std::vector<std::string>{"once"});
    EXPECT_EQ(Rely_PendingCount(), 0);
    ASSERT_FALSE(seen.empty());
    // B names the message's id, read at byte 8 of the first datagram, and the proxy's address,
    // since the proxy is the sender B sees.
    EXPECT_EQ(out.Finish(), "Already received packet " + std::to_string(Word(seen[0], 8)) + " from 127.0.0.1:" +
                                std::to_string(proxyPort_) + "\n");
}

TEST_F(RelyTest, AFullRingIsAcknowledgedAtOnce)
{
    // Ten seconds before a timed acknowledgement and thirty before a resend, so within this test
    // an acknowledgement can come only from the full ring.
    ASSERT_TRUE(Rely_SetOption("ack_send_time", "10"));
    ASSERT_TRUE(Rely_SetOption("resend_time", "30"));
    std::vector<std::string> acks;
    auto step = [&] {
        Network_Tick();
        for (const std::string& d : Pump())
            if (uint8_t(d[4]) == 2)
                acks.push_back(d);
    };
    // In small groups, so no socket's queue overflows on the way.
    for (int i = 0; i < 254; ++i) {
        SendFromA("m" + std::to_string(i));
        // The proxy is drained after every 16 sends.
        if (i % 16 == 15)
            step();
    }
    for (int i = 0; i < 50 && acks.empty(); ++i) {
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(acks.size(), 1u);
    // One acknowledgement lists all 254 ids: the 12 header bytes plus 4 bytes per id.
    EXPECT_EQ(acks[0].size(), 12u + 254u * 4u);
    EXPECT_EQ(Word(acks[0], 0), OutsideChecksum(acks[0]));
    // 40 ms more lets A take the acknowledgement in, clearing every waiting message.
    Run(40);
    EXPECT_EQ(Rely_PendingCount(), 0);
    EXPECT_EQ(Delivered(kB).size(), 254u);
}

TEST_F(RelyTest, ReceivedDatagramsAreCheckedBeforeAnythingIsDelivered)
{
    struct Case {
        const char* name;
        std::string datagram;
        const char* delivered;   // null: nothing
        const char* output;
    } cases[] = {
        {"a plain datagram fails the checksum", "plain bytes here",
         nullptr, "RELY: crc on incoming packet from 10.0.0.9:77 does not match, discarding!\n"},
        {"seven bytes cannot be checked", "1234567", nullptr, ""},
        {"a sealed type 1 shorter than its header", SealRest(Words({1})), nullptr, ""},
        {"an unreliable message", Sealed(0, 0x64636261, "ef"), "abcdef", ""},
        {"an unknown type", Sealed(0x0305, 1, "x"), nullptr,
         "RELY: malformed packet from 10.0.0.9:77 (unknown type).  discarding!\n"},
        {"a reliable message", Sealed(1, 40, "data"), "data", ""},
        {"its copy", Sealed(0x101, 40, "data"), nullptr, "Already received packet 40 from 10.0.0.9:77\n"},
    };
    // The cases share socket B and run in order, so "its copy" is refused only because "a reliable
    // message" delivered id 40 from the same address just before; 7 bytes and an 8-byte sealed
    // type 1 are dropped without printing anything.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t length = -1;
        CaptureStdout out;
        // For type 0 everything after the type word is delivered, so the second word's four bytes
        // lead the payload and "ef" follows them.
        const uint8_t* p = Rely_Receive(kB, reinterpret_cast<const uint8_t*>(c.datagram.data()),
                                        int32_t(c.datagram.size()), "10.0.0.9", 77, &length);
        EXPECT_EQ(out.Finish(), c.output);
        if (c.delivered == nullptr) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), size_t(length)), c.delivered);
        }
    }
}

TEST_F(RelyTest, OnlyTheDestinationAcknowledgesAndResendsGiveUp)
{
    // A resend time of 0 makes each tick resend.
    ASSERT_TRUE(Rely_SetOption("resend_time", "0"));
    auto dropAll = [](const std::string&, bool) { return true; };
    SendFromA("x");
    const std::vector<std::string> first = Pump(dropAll);
    ASSERT_EQ(first.size(), 1u);
    // The id word sits at byte 8, after the checksum and the type.
    const uint32_t id = Word(first[0], 8);
    const std::string ack = Sealed(2, 900, Words({id}));
    int32_t length = 0;
    Rely_Receive(kA, reinterpret_cast<const uint8_t*>(ack.data()), int32_t(ack.size()), "127.0.0.1", 1, &length);
    EXPECT_EQ(Rely_PendingCount(), 1) << "an acknowledgement from another address removes nothing";

    // Nothing answers at the proxy: ten resends, then the message is given up.
    CaptureStdout out;
    int sends = 1;
    // Twenty ticks 1 ms apart with every datagram dropped must count the original plus
    // kRelyMaxResends resends before the message is given up.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Rely_Tick();
        sends += int(Pump(dropAll).size());
    }
    EXPECT_EQ(sends, 1 + kRelyMaxResends);
    EXPECT_EQ(Rely_PendingCount(), 0);
    EXPECT_EQ(out.Finish(), "RELY: giving up on packet " + std::to_string(id) + " to 127.0.0.1:" +
                                std::to_string(proxyPort_) + "\n");
}

TEST_F(RelyTest, WaitingMessagesAndPeersAreBounded)
{
    // Each accepted send answers its 1-byte length; the first send past kRelyMaxPendingPerSocket
    // answers -1.
    for (int i = 0; i < kRelyMaxPendingPerSocket; ++i)
        ASSERT_EQ(SendFromA("p"), 1);
    EXPECT_EQ(SendFromA("p"), -1) << "the socket waits on 1024 messages already";
    // Dropping everything keeps these messages from reaching B.
    Pump([](const std::string&, bool) { return true; });

    CaptureStdout out;
    // Each port is a new peer on B: the first kRelyMaxPeersPerSocket deliver and the next is
    // refused; the expected text names port 65, which is kRelyMaxPeersPerSocket + 1.
    for (int port = 1; port <= kRelyMaxPeersPerSocket + 1; ++port) {
        const std::string d = Sealed(1, 7, "z");
        int32_t length = 0;
        const bool delivered = Rely_Receive(kB, reinterpret_cast<const uint8_t*>(d.data()), int32_t(d.size()),
                                            "10.1.1.1", port, &length) != nullptr;
        EXPECT_EQ(delivered, port <= kRelyMaxPeersPerSocket) << port;
    }
    EXPECT_EQ(Rely_PeerCount(), kRelyMaxPeersPerSocket);
    EXPECT_EQ(out.Finish(), "RELY: too many peers on socket 21, discarding packet from 10.1.1.1:65\n");

    // A freed slot takes its waiting messages and peers along.
    FreeSocket(kA);
    FreeSocket(kB);
    // Freeing both slots removes their waiting messages and their peers.
    EXPECT_EQ(Rely_PendingCount(), 0);
    EXPECT_EQ(Rely_PeerCount(), 0);
}

TEST(RelyOptionsTest, TimingsAcceptOnlyTheirRanges)
{
    struct Case {
        const char* name;
        const char* value;
        bool accepted;
    } cases[] = {
        {"resend_time", "30", true},  {"Resend_Time", "2.5", true}, {"resend_time", "30.5", false},
        {"ack_send_time", "10", true}, {"ack_send_time", "11", false}, {"ack_send_time", "-1", false},
        {"ack_send_time", "soon", false}, {"other", "1", false},
    };
    // Names match regardless of case; resend_time accepts 30 but not 30.5, ack_send_time accepts
    // 10 but not 11 or -1, and non-numeric text or an unknown name is refused.
    for (const Case& c : cases)
        EXPECT_EQ(Rely_SetOption(c.name, c.value), c.accepted) << c.name << " " << c.value;
    // Puts the defaults back, since this test has no fixture to do it.
    Rely_Reset();
}

} // namespace
