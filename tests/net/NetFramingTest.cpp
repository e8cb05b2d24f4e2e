// Cutting received streams into packets and packets into data events: the
// reads go through a real socket pair, so a "read" below is what one write
// left waiting when the socket was read.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "containers/Async_Events.h"
#include "containers/Buffer_Table.h"
#include "containers/ContainersTestSupport.h"
#include "containers/DS_Map.h"
#include "foundation/Http_RequestContext.h"
#include "net/Network_Main.h"
#include "net/Network_Protocol.h"
#include "net/vxSocket.h"
#include "support/CaptureStdout.h"

namespace {

using namespace net_protocol;

// Packs each word as four bytes, lowest byte first, then appends the tail; Bytes({0x01020304})
// gives the bytes 04 03 02 01.
std::string Bytes(std::initializer_list<uint32_t> words, const std::string& tail = "")
{
    std::string out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out += char(uint8_t(w >> (8 * i)));
    return out + tail;
}

// A framed packet is three header words (the magic, the header size and the payload length)
// followed by the payload, so Framed("first") is 12 + 5 = 17 bytes.
std::string Framed(const std::string& payload)
{
    return Bytes({kFramedMagic, kFramedHeaderSize, uint32_t(payload.size())}, payload);
}

class SocketPairTest : public ::testing::Test {
protected:
    // Each test gets a connected stream pair: the socket under test reads end 0 and the test
    // writes into end 1. Id 3 is the number the socket's messages print, as in "Socket(3)".
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        socket_.Init(SOCKET_TCP);
        socket_.AllocReceiveBuffer(65536);
        socket_.m_id = 3;
        socket_.m_descriptor = fds_[0];
    }
    // Destroys the socket under test and closes the writing end, so calling TearDown and then
    // SetUp gives a case a fresh pair with no bytes left over from the case before.
    void TearDown() override
    {
        socket_.Destroy();
        close(fds_[1]);
    }

    // Writes one read's bytes, reads them as the stream read does and
    // answers the packets cut out of them.
    std::vector<std::string> Read(const std::string& bytes)
    {
        EXPECT_EQ(write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        std::vector<std::string> packets;
        // Takes in everything the write left waiting; n counts the bytes placed at the start of
        // m_receive.data.
        const int32_t n = socket_.ReadAvailable(socket_.Available());
        const uint8_t* cursor = socket_.m_receive.data;
        const uint8_t* end = cursor + n;
        const uint8_t* packet;
        int32_t length;
        // UnpackKLS moves cursor and end past each packet it answers and returns false once no
        // whole packet is left; the bytes of an unfinished packet must still be there at the next
        // Read, as the split cases expect.
        while (socket_.UnpackKLS(&cursor, &end, &packet, &length))
            packets.emplace_back(reinterpret_cast<const char*>(packet), size_t(length));
        return packets;
    }

    int fds_[2] = {-1, -1};
    vxSocket socket_;
};

TEST_F(SocketPairTest, StreamsAreCutIntoThePacketsThatWereSent)
{
    const std::string one = Framed("first"), two = Framed("second packet");
    // A debugger request of three header words and 88 bytes, where the third word, 100, equals the
    // 12 header bytes plus the 88; the expected packet is all 100 bytes.
    const std::string debug = Bytes({kDebugMagic, kDebugHeaderWord, 100}, std::string(88, 'd'));
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        // expected[i] lists the packets the i-th read must produce; an empty list means the bytes
        // so far wait for more.
        std::vector<std::vector<std::string>> expected;   // per read
    } cases[] = {
        {"two packets in one read", {one + two}, {{one, two}}},
        {"a packet split 7 + rest", {one.substr(0, 7), one.substr(7)}, {{}, {one}}},
        {"five bytes alone are one packet", {"hello"}, {{"hello"}}},
        {"five bytes of the framed magic wait", {one.substr(0, 5), one.substr(5)}, {{}, {one}}},
        {"a debugger request as 60 + 40", {debug.substr(0, 60), debug.substr(60)}, {{}, {debug}}},
        {"a headerless stream: one packet per read", {"abcdefghijklmnop", "qrstuvwxyz0123456"},
         {{"abcdefghijklmnop"}, {"qrstuvwxyz0123456"}}},
        {"an empty payload", {Framed("")}, {{Framed("")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair per case keeps one case's waiting bytes out of the next case's stream; the
        // fixture's own TearDown still closes the last pair.
        TearDown();
        SetUp();
        for (size_t i = 0; i < c.reads.size(); ++i)
            EXPECT_EQ(Read(c.reads[i]), c.expected[i]) << "read " << i;
    }
}

TEST_F(SocketPairTest, AHeaderClaimingTooMuchClosesTheConnection)
{
    // Two headers the socket must refuse: a framed header whose payload length is close to 2^32,
    // and a debug header whose length word, 8, is smaller than its own 12 header bytes.
    for (const std::string& header : {Bytes({kFramedMagic, kFramedHeaderSize, 0xFFFFFFF8u}, "xx"),
                                      Bytes({kDebugMagic, kDebugHeaderWord, 8}, "xxxx")}) {
        TearDown();
        SetUp();
        CaptureStdout out;
        EXPECT_TRUE(Read(header).empty());
        const std::string printed = out.Finish();
        EXPECT_NE(printed.find("Socket(3): bad packet header (length "), std::string::npos) << printed;
        // After the refusal the descriptor is closed (-1) and no bytes are kept waiting.
        EXPECT_EQ(socket_.m_descriptor, -1);
        EXPECT_EQ(socket_.m_pending.count, 0);
    }
}

TEST(NetHexDump, PrintsOffsetBytesAndTheirLetters)
{
    std::string payload = "Hello, world! 0123456";   // 21 bytes: one full line, one of 5
    // Twenty bytes: sixteen fill the line at offset 00000000 and the last four start the line at
    // 00000010; the comma, the spaces and '!' print as dots.
    payload.resize(20);
    CaptureStdout out;
    Network_HexDump("WRI : ", reinterpret_cast<const uint8_t*>(payload.data()), int32_t(payload.size()));
    EXPECT_EQ(out.Finish(),
              "WRI : 00000000 ::  48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 20 30 31\t"
              " H e l l o . . w o r l d . . 0 1\n"
              "00000010 ::  32 33 34 35\t 2 3 4 5\n");
}

// ---- data events ----------------------------------------------------------------------------

class DataEventTest : public containers_test::ContainersTest {
protected:
    void SetUp() override
    {
        ContainersTest::SetUp();
        // A datagram socket entered in table slot 5 under id 5 with a fixed address, which the
        // event's id, ip and port keys must report back.
        socket_.Init(SOCKET_UDP);
        socket_.m_id = 5;
        snprintf(socket_.m_ip, sizeof(socket_.m_ip), "127.0.0.1");
        socket_.m_port = 4321;
        g_SocketTable[5].inUse = true;
        g_SocketTable[5].socket = &socket_;
    }
    void TearDown() override
    {
        // Puts back a default entry so slot 5 is empty for the next test, then drops every posted
        // event.
        g_SocketTable[5] = SSocketEntry();
        socket_.Destroy();
        Async_FreeAll();
        ContainersTest::TearDown();
    }

    struct Event {
        std::map<std::string, std::string> keys;
        IBuffer* buffer;
        std::string payload;
    };
    void PostRaw(const std::string& bytes)
    {
        socket_.PostData(int32_t(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data()), -1);
    }
    // The events posted so far, oldest first (posts go to the end of the list).
    static std::vector<Event> Posted()
    {
        std::vector<Event> events;
        // Walks HttpRequestList from its head; each node's userData holds the ids of the event's
        // map and buffer. Numeric values become decimal text, so whole maps compare as strings.
        for (HTTP_REQ_CONTEXT* e = HttpRequestList; e != nullptr; e = e->next) {
            auto* data = static_cast<AsyncEventData*>(e->userData);
            Event ev;
            EXPECT_EQ(data->subtype, kNetworkEventSubtype);
            CDS_Map* map = DsMapGet(data->map);
            for (DsMapNode* n = map->FindFirst(); n != nullptr; n = map->Next(n)) {
                const std::string key = RefString_Text(n->key.pRefString);
                ev.keys[key] = ValueKind(n->value) == VALUE_STRING ? RefString_Text(n->value.pRefString)
                                                                    : std::to_string(int64_t(n->value.val));
            }
            // A null buffer leaves the payload empty; otherwise m_size bytes are copied.
            ev.buffer = GetBuffer(data->buffer);
            if (ev.buffer != nullptr)
                ev.payload.assign(reinterpret_cast<const char*>(ev.buffer->m_pData), size_t(ev.buffer->m_size));
            events.push_back(ev);
        }
        return events;
    }

    vxSocket socket_;
};

TEST_F(DataEventTest, RawBytesBecomeAFixedBufferOfExactlyTheirSize)
{
    PostRaw("abc");
    const std::vector<Event> events = Posted();
    ASSERT_EQ(events.size(), 1u);
    // The buffer key is copied from the event itself because its value is whichever buffer id was
    // handed out; every other key has a fixed expected value.
    const std::map<std::string, std::string> keys = {{"type", "3"}, {"id", "5"}, {"buffer", events[0].keys.at("buffer")},
                                                     {"size", "3"}, {"ip", "127.0.0.1"}, {"port", "4321"}};
    EXPECT_EQ(events[0].keys, keys);
    ASSERT_NE(events[0].buffer, nullptr);
    // Kind 0, alignment 1 and exactly 3 used bytes: the buffer is sized to what arrived, with
    // nothing spare.
    EXPECT_EQ(events[0].buffer->m_kind, 0);
    EXPECT_EQ(events[0].buffer->m_alignment, 1);
    EXPECT_EQ(events[0].buffer->m_usedSize, 3);
    EXPECT_EQ(events[0].payload, "abc");
}

TEST_F(DataEventTest, FramedDataDeliversItsPayloadAndNeverMoreThanArrived)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string payload;
    } cases[] = {
        {"a framed packet: its payload only", Framed("payload!"), "payload!"},
        {"a header claiming 1000 bytes of which 20 arrived",
         Bytes({kFramedMagic, kFramedHeaderSize, 1000}, std::string(20, 'z')), std::string(20, 'z')},
        {"a header claiming fewer bytes than arrived", Bytes({kFramedMagic, kFramedHeaderSize, 2}, "abcdef"), "ab"},
        {"a lone header: an empty payload", Bytes({kFramedMagic, kFramedHeaderSize, 0}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's event so Posted() sees only this post. A claim of 1000 bytes
        // with 20 arrived delivers the 20, a claim of 2 out of 6 delivers "ab", a lone header
        // delivers nothing, and in each case the size key equals the delivered length.
        Async_FreeAll();
        PostRaw(c.bytes);
        const std::vector<Event> events = Posted();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].payload, c.payload);
        EXPECT_EQ(events[0].keys.at("size"), std::to_string(c.payload.size()));
    }
}
} // namespace
