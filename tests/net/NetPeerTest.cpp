// Connects, the client handshake and sends against loopback peers
// (tests/net/peer.py), each ending by itself within its time limit.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "net/Network_Main.h"
#include "net/vxSocket.h"
#include "support/CaptureStdout.h"

namespace {

using net_test::Peer;

// Looks for each line after the end of the previous match, so the lines must appear in this order
// without overlapping; an ASSERT failure returns from this helper only, skipping the remaining
// lines while the test goes on.
void ExpectInOrder(const std::string& out, const std::vector<std::string>& lines)
{
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing (in order): " << line << "\n" << out;
        at = found + line.size();
    }
}

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings are reset before and after each test, so a connectTimeout set by one case does
        // not reach the next.
        g_NetworkSettings = NetworkSettings();
        socket_.Init(SOCKET_TCP);
        socket_.AllocReceiveBuffer(65536);
        // Id 2 is the number the handshake messages print, as in "Socket(2)".
        socket_.m_id = 2;
    }
    void TearDown() override
    {
        socket_.Destroy();
        g_NetworkSettings = NetworkSettings();
    }

    int32_t ConnectTo(int port, bool framed, std::string* printed)
    {
        CaptureStdout out;
        // Everything ConnectWrap prints is captured; the tests passing framed as true expect the
        // handshake messages in it.
        const int32_t r = socket_.ConnectWrap("127.0.0.1", port, framed);
        *printed = out.Finish();
        return r;
    }

    vxSocket socket_;
};

TEST_F(PeerTest, TheFramedHandshakeSucceedsAndPacketsEcho)
{
    for (const char* mode : {"framed", "extra"}) {
        SCOPED_TRACE(mode);
        // A fresh socket for each peer mode.
        TearDown();
        SetUp();
        Peer peer(mode);
        std::string out;
        ASSERT_EQ(ConnectTo(peer.port(), true, &out), 0) << out;
        ExpectInOrder(out, {"Starting KLS handshake for socket(2) at t=", "Socket(2): Handshake step 1 completed.\n",
                            "ProcessKLSHandshakeData2 returning true 2\n", "Socket(2): Handshake completed.\n",
                            "Socket(" + std::to_string(socket_.m_descriptor) + "): Synchronous connection completed\n"});
        const std::string payload = "ping";
        // Sending 4 bytes answers 16: the 12 header bytes plus the payload.
        EXPECT_EQ(socket_.SendPacket(reinterpret_cast<const uint8_t*>(payload.data()), 4), 16);
        ASSERT_TRUE(socket_.WaitReadable(5000));
        // The whole echo may take more than one wake-up to arrive.
        std::string echo;
        // At most 50 rounds of up to 100 ms each, stopping once the 16 bytes of header and payload
        // are in; substr(12) then drops the echoed header.
        for (int tries = 0; tries < 50 && echo.size() < 16; ++tries) {
            const int32_t n = socket_.ReadAvailable(socket_.Available());
            echo.append(reinterpret_cast<const char*>(socket_.m_receive.data), size_t(n));
            socket_.WaitReadable(100);
        }
        EXPECT_EQ(echo.substr(12), payload);
        socket_.ShutdownAndClose();
        EXPECT_NE(peer.Finish().find("saw 70696e67"), std::string::npos);
    }
}

TEST_F(PeerTest, AWrongOrMissingHandshakeFailsTheConnect)
{
    struct Case {
        const char* mode;
        int32_t connectTimeout;
        std::vector<std::string> lines;
    } cases[] = {
        {"nozero", 50000, {"Socket(2): Handshake step 1 failed (format mismatch).\n"}},
        {"badconfirm", 50000,
         {"Socket(2): Handshake step 1 completed.\n", "ProcessKLSHandshakeData2 failed SIG1 5 SIG2 7 Size 12\n",
          "Socket(2): Handshake step 2 failed (format mismatch).\n"}},
        {"silent", 200, {"Socket(2): Handshake step 1 timed out (start="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TearDown();
        SetUp();
        // 50000 ms gives the two mismatch cases time to fail on format, while 200 ms makes the
        // silent peer fail step 1 by time-out quickly.
        g_NetworkSettings.connectTimeout = c.connectTimeout;
        Peer peer(c.mode);
        std::string out;
        EXPECT_EQ(ConnectTo(peer.port(), true, &out), -1);
        ExpectInOrder(out, c.lines);
        EXPECT_EQ(socket_.m_descriptor, -1) << "the failed connect closes its descriptor";
    }
}

TEST_F(PeerTest, ConnectsThatCannotCompleteAnswerTheirCodes)
{
    {
        Peer peer("closed");
        std::string out;
        // A refused connect answers -1 and prints both the error number line and the failure line.
        EXPECT_EQ(ConnectTo(peer.port(), false, &out), -1);
        EXPECT_NE(out.find("rror connecting 111\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Socket ConnectWrap failed error:-1\n"), std::string::npos) << out;
    }
    {
        Peer peer("backlog", "", 4);
        // With the backlog peer and a 300 ms connect time-out the connect cannot finish in time,
        // and ConnectWrap answers -5.
        g_NetworkSettings.connectTimeout = 300;
        std::string out;
        EXPECT_EQ(ConnectTo(peer.port(), false, &out), -5);
        EXPECT_NE(out.find("Socket timeout connecting\n"), std::string::npos) << out;
    }
}

TEST_F(PeerTest, TimeoutsReachTheDescriptor)
{
    Peer peer("silent");
    std::string out;
    ASSERT_EQ(ConnectTo(peer.port(), false, &out), 0) << out;
    // 250 ms for receiving and 500 ms for sending, read back below in microseconds from the
    // descriptor itself.
    ASSERT_EQ(socket_.SetTimeouts(250, 500), 0);
    timeval tv = {};
    socklen_t length = sizeof(tv);
    ASSERT_EQ(getsockopt(socket_.m_descriptor, SOL_SOCKET, SO_RCVTIMEO, &tv, &length), 0);
    // The kernel keeps time-outs in its own ticks: a few milliseconds may
    // be added.
    EXPECT_NEAR(double(tv.tv_sec * 1000000 + tv.tv_usec), 250000.0, 10000.0);
    ASSERT_EQ(getsockopt(socket_.m_descriptor, SOL_SOCKET, SO_SNDTIMEO, &tv, &length), 0);
    EXPECT_NEAR(double(tv.tv_sec * 1000000 + tv.tv_usec), 500000.0, 10000.0);
    socket_.ShutdownAndClose();
}

TEST_F(PeerTest, ASendAfterThePeerClosedFailsWithoutEndingTheProcess)
{
    Peer peer("closing");
    std::string out;
    ASSERT_EQ(ConnectTo(peer.port(), false, &out), 0) << out;
    peer.Finish();
    const uint8_t bytes[64] = {};
    int32_t r = 0;
    // The first sends may still be taken before the reset comes back.
    for (int tries = 0; tries < 100 && r >= 0; ++tries) {
        r = socket_.Send(bytes, sizeof(bytes));
        usleep(10000);
    }
    EXPECT_EQ(r, -1);
}

TEST(NetResolve, LocalhostAndDottedAddressesNeedNoLookUp)
{
    char text[64];
    ASSERT_TRUE(Network_ResolveToText("localhost", text, sizeof(text)));
    EXPECT_STREQ(text, "127.0.0.1");
    ASSERT_TRUE(Network_ResolveToText("10.1.2.3", text, sizeof(text)));
    EXPECT_STREQ(text, "10.1.2.3");
}

} // namespace
