// The socket record: connects and their tick, the framed handshake's client
// side, stream and datagram reads, cutting packets and posting data events.
//
// Cutting a stream into packets (UnpackKLS): a window of received bytes
// (joined to the bytes kept pending from earlier reads) is read as
// - a framed packet when it begins {0xDEADC0DE, 12}: 12 + payload bytes;
// - a debugger request when it begins {0xBE11C0DE, 44}: its total length;
// - otherwise everything in the window is one packet (raw streams).
// A packet not yet whole, or a short window that could still become one of
// the two headers, waits as pending bytes. A header that claims more than
// any packet may hold closes the connection: the pending block never grows
// past the largest packet.
#include "net/vxSocket.h"

#include <cstring>

#include "containers/Buffer_Table.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"
#include "net/Network_Main.h"
#include "net/Network_Protocol.h"
#include "net/Network_Rely.h"
#include "net/WebSocket_Client.h"
#include "net/WebSocket_Frame.h"
#include "net/vxServer.h"

using namespace net_protocol;

namespace {

// Turns a socket's received bytes into data events and drives its outgoing connections. Reads land
// in m_receive and are cut into packets by UnpackKLS. WebSocket frames are unwrapped first: by
// UnpackWebSocketFrame on clients accepted from a WebSocket listener, or by the client object on
// outgoing WebSocket sockets. Each packet then goes to PostData or to the owning server. Connects
// either finish inside ConnectWrap or ConnectWebSocket, or are carried on by Tick through the
// socket connect, the WebSocket opening and the framed handshake, which ProcessKLSHandshake runs
// as a small state machine. The pending, frame-pending and message blocks carry partial input from
// one call to the next, and kReceiveGrowth is the spare room added whenever the receive block
// grows.
constexpr int32_t kReceiveGrowth = 16384;
// A packet cut out of a stream is at most this long.
constexpr uint64_t kMaxPacket = kMaxFramedPayload + kFramedHeaderSize;

// Whether the short window (under 12 bytes) is the beginning of either
// header, so that the rest of the packet may still come.
bool IsHeaderPrefix(const uint8_t* p, int64_t n)
{
    // Both expected header starts are built here as 8 bytes (magic, second word) and compared over
    // at most 8 bytes. With n = 5 only five bytes are checked; with n = 10, bytes 8 and 9 belong
    // to the length word, where any value may follow, so they are not compared.
    uint8_t framed[8], debug[8];
    PutWord(framed, kFramedMagic);
    PutWord(framed + 4, kFramedHeaderSize);
    PutWord(debug, kDebugMagic);
    PutWord(debug + 4, kDebugHeaderWord);
    const size_t compare = size_t(n < 8 ? n : 8);
    return memcmp(p, framed, compare) == 0 || memcmp(p, debug, compare) == 0;
}

// Writes {magic, 12, length} and the payload into the block.
void BuildFramed(NetBlock& block, const uint8_t* data, int32_t length)
{
    // Reserve only grows the block and count is left untouched; callers send length + 12 bytes
    // from block.data themselves, so a block that is already large enough is reused as it is.
    block.Reserve(int64_t(length) + kFramedHeaderSize);
    PutWord(block.data, kFramedMagic);
    PutWord(block.data + 4, kFramedHeaderSize);
    PutWord(block.data + 8, uint32_t(length));
    if (length > 0)
        memcpy(block.data + kFramedHeaderSize, data, size_t(length));
}

} // namespace

// ---- blocks ------------------------------------------------------------------------------------

void NetBlock::Reserve(int64_t size)
{
    // Growth goes through KILN_REALLOC, so bytes already in the block are kept; a smaller request
    // leaves data and capacity as they are, and count is never changed here.
    if (size <= capacity)
        return;
    data = static_cast<uint8_t*>(KILN_REALLOC(data, size_t(size)));
    capacity = int32_t(size);
}

// Capacity and count are reset too, so a later Reserve starts from an empty block and a second
// Free only zeroes the fields again.
void NetBlock::Free()
{
    if (data != nullptr)
        KILN_FREE(data);
    data = nullptr;
    capacity = 0;
    count = 0;
}

// ---- record ------------------------------------------------------------------------------------

void vxSocket::Init(int32_t type)
{
    *this = vxSocket();
    // Assigning a default-constructed record replaces every field, block pointers included,
    // without releasing them; Destroy is the call that frees what the record holds.
    m_type = type;
}

// Used for sockets handed over by accept. The descriptor is set after Init because Init resets it,
// and only callers asking for it get a 4096-byte receive block up front; ReadAvailable and
// ReceiveDatagrams grow the block themselves otherwise.
void vxSocket::InitAccepted(int32_t descriptor, int32_t type, bool withBuffer)
{
    Init(type);
    m_descriptor = descriptor;
    if (withBuffer)
        AllocReceiveBuffer(4096);
}

void vxSocket::AllocReceiveBuffer(int32_t size)
{
    m_receive.Reserve(size);
}

// Releases every block, the reply buffer (an index, -1 meaning none), the WebSocket client, URL
// and subprotocol string, and closes the descriptor last; each pointer and index is reset, so a
// repeated Destroy finds nothing left to free.
void vxSocket::Destroy()
{
    m_receive.Free();
    m_staging.Free();
    m_send.Free();
    m_pending.Free();
    m_wsMessage.Free();
    m_framePending.Free();
    m_gathered.Free();
    if (m_replyBuffer >= 0)
        FreeBuffer(m_replyBuffer);
    m_replyBuffer = -1;
    StopWebSocket();
    delete m_url;
    m_url = nullptr;
    if (m_subProtocol != nullptr)
        KILN_FREE(m_subProtocol);
    m_subProtocol = nullptr;
    ShutdownAndClose();
}

// ---- hex dump ----------------------------------------------------------------------------------

void Network_HexDump(const char* prefix, const uint8_t* bytes, int32_t length)
{
    // Prints 16 bytes per line: an 8-digit hex offset, the bytes as hex, a tab, then the same
    // bytes as characters, with only ASCII letters and digits shown and everything else as '.'. A
    // full line takes 12 + 48 + 1 + 32 = 93 characters, within the 128-byte text array.
    g_pConsole->Output("%s", prefix);
    for (int32_t line = 0; line < length; line += 16) {
        char text[16 * 3 + 16 * 3 + 32];
        int at = snprintf(text, sizeof(text), "%08x :: ", line);
        const int32_t end = line + 16 < length ? line + 16 : length;
        for (int32_t i = line; i < end; ++i)
            at += snprintf(text + at, sizeof(text) - size_t(at), " %02x", bytes[i]);
        at += snprintf(text + at, sizeof(text) - size_t(at), "\t");
        for (int32_t i = line; i < end; ++i) {
            const uint8_t c = bytes[i];
            const bool shown = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            at += snprintf(text + at, sizeof(text) - size_t(at), " %c", shown ? c : '.');
        }
        g_pConsole->Output("%s\n", text);
    }
}

// ---- cutting packets ---------------------------------------------------------------------------

void vxSocket::DropBadHeader(uint64_t length)
{
    // Clearing the pending count before closing means no kept bytes are joined to later input;
    // UnpackKLS returns false right after this.
    g_pConsole->Output("Socket(%d): bad packet header (length %u), closing\n", m_id, unsigned(length));
    m_pending.count = 0;
    CloseDescriptor();
    m_state = SOCKSTATE_CLOSED;
}

// Returns true with *packet and *length set and *cursor moved past the packet, so callers loop
// until it returns false. False means nothing whole is left (the remainder is kept), the window is
// empty, or the connection was dropped. A packet may point into m_pending, whose memory can move
// on the next call, so it is used before calling again.
bool vxSocket::UnpackKLS(const uint8_t** cursor, const uint8_t** end, const uint8_t** packet, int32_t* length)
{
    int64_t size = *end - *cursor;
    if (m_pending.count > 0) {
        // Join the new bytes to the kept ones; the window is the pending
        // block from now on.
        const int64_t kept = m_pending.count;
        // Reserve may move the block, which is why cursor and end are repointed only after the
        // copy.
        m_pending.Reserve(kept + size);
        if (size > 0)
            memmove(m_pending.data + kept, *cursor, size_t(size));
        // The count is zeroed once joined, so a later call on the rest of this same window, whose
        // cursor now points inside m_pending, does not join the bytes a second time.
        m_pending.count = 0;
        size += kept;
        *cursor = m_pending.data;
        *end = m_pending.data + size;
    }
    if (size <= 0)
        return false;
    const uint8_t* p = *cursor;
    int64_t need = size;
    // A window shorter than a header is kept only while it could still grow into one; any other
    // short window becomes a packet as it is. Example: 3 bytes that match neither header start
    // give need = 3 and are delivered at once, while the first 5 bytes of a framed header give
    // need = 12 and wait.
    if (size < int64_t(kFramedHeaderSize)) {
        if (IsHeaderPrefix(p, size))
            need = kFramedHeaderSize;
    } else {
        const uint32_t magic = Word(p);
        const uint32_t second = Word(p + 4);
        // Framed example: a payload word of 100 gives need = 112; with only 60 bytes in the
        // window, the 60 wait in m_pending until 52 more arrive.
        if (magic == kFramedMagic && second == kFramedHeaderSize) {
            const uint64_t payload = Word(p + 8);
            if (payload > kMaxFramedPayload) {
                DropBadHeader(payload);
                return false;
            }
            need = int64_t(payload + kFramedHeaderSize);
        } else if (magic == kDebugMagic && second == kDebugHeaderWord) {
            const uint64_t total = Word(p + 8);
            // A debug request's length word is its total size and must lie within
            // kMinDebugRequest..kMaxDebugRequest.
            if (total < kMinDebugRequest || total > kMaxDebugRequest) {
                DropBadHeader(total);
                return false;
            }
            need = int64_t(total);
        }
    }
    // When p already starts the pending block the bytes are in place. Otherwise the window lies in
    // the caller's buffer or further inside m_pending, and memmove handles the overlap. Both
    // cursor pointers become null so the caller's loop ends.
    if (need > size) {
        // Keep the window, moved to the start of the pending block.
        if (p != m_pending.data)
            m_pending.Reserve(size);
        memmove(m_pending.data, p, size_t(size));
        m_pending.count = int32_t(size);
        *cursor = *end = nullptr;
        return false;
    }
    // Compile-time check that the largest framed packet, 12 bytes plus kMaxFramedPayload, fits in
    // the int32_t returned in *length.
    static_assert(kMaxPacket < 0x7FFFFFFF, "packet lengths fit in 32 bits");
    *packet = p;
    *length = int32_t(need);
    *cursor = p + need;
    return true;
}

// ---- data events -------------------------------------------------------------------------------

void vxSocket::PostData(int32_t length, const uint8_t* bytes, int32_t messageType)
{
    // Copies the packet into m_staging first, so bytes may point into any receive or pending
    // block. It then strips a framed header when one is present and posts the rest as a new buffer
    // under the socket id. messageType passes through unchanged: -1 from streams and datagrams, 1
    // for binary and 2 for text WebSocket messages.
    if (length < 0)
        return;
    if (g_NetworkSettings.debug)
        Network_HexDump("RCV : ", bytes, length);
    // At least 1 byte is reserved so m_staging.data is set even for an empty packet.
    m_staging.Reserve(length > 0 ? length : 1);
    if (length > 0)
        memcpy(m_staging.data, bytes, size_t(length));
    const uint8_t* payload = m_staging.data;
    int64_t size = length;
    // Only packets of 12 bytes or more can be recognised as framed; shorter ones, and ones with
    // other leading words, are delivered whole, including any header-like bytes.
    if (length >= int32_t(kFramedHeaderSize) && Word(payload) == kFramedMagic && Word(payload + 4) == kFramedHeaderSize) {
        // A datagram may hold fewer bytes than its header claims: only the
        // bytes that arrived are delivered.
        const int64_t claimed = Word(payload + 8);
        const int64_t arrived = length - int64_t(kFramedHeaderSize);
        // Example: 20 bytes arrive whose header claims 100, so arrived = 8 and 8 bytes go out; if
        // the header claims 4 instead, size is 4 and the trailing 4 bytes are dropped.
        size = claimed < arrived ? claimed : arrived;
        payload += kFramedHeaderSize;
    }
    // If no buffer can be created the packet is dropped without an event.
    const int32_t buffer = CreateBuffer(int32_t(size), 0, 1);
    if (buffer < 0)
        return;
    IBuffer* b = GetBuffer(buffer);
    if (size > 0)
        memcpy(b->m_pData, payload, size_t(size));
    b->m_usedSize = int32_t(size);
    Network_PostDataEvent(m_id, buffer, int32_t(size), messageType);
}

// ---- reads -------------------------------------------------------------------------------------

int32_t vxSocket::ReadAvailable(int32_t count)
{
    // Reads into m_receive from offset 0, so earlier contents are overwritten. It keeps going
    // while the socket reports waiting bytes and fewer than count have been read, and returns the
    // total read.
    int64_t total = 0;
    while (total < count) {
        const int32_t waiting = Available();
        if (waiting <= 0)
            break;
        const int64_t spare = int64_t(m_receive.capacity) - total;
        // Growth covers what is waiting plus kReceiveGrowth spare. Example: with capacity 4096,
        // total 0 and waiting 5000, spare is 4096, so the block grows to 4096 + 904 + 16384 =
        // 21384 bytes.
        if (spare < waiting)
            m_receive.Reserve(int64_t(m_receive.capacity) + (waiting - spare) + kReceiveGrowth);
        const int64_t room = int64_t(m_receive.capacity) - total;
        // All remaining room is offered, so a single Recv may take more than Available reported.
        const int32_t n = Recv(m_receive.data + total, int32_t(room), 0);
        if (n <= 0)
            break;
        total += n;
    }
    return int32_t(total);
}

bool vxSocket::ReceiveStream(vxServer* server)
{
    // m_owner is set for a client accepted by a listening server; outgoing WebSocket sockets
    // instead receive whole messages through m_wsClient.
    const bool serverClient = m_owner != nullptr;
    if ((m_type == SOCKET_WS || m_type == SOCKET_WSS) && !serverClient) {
        // Without a client object there is nothing to read from yet.
        if (m_wsClient == nullptr)
            return false;
        const uint8_t* message;
        int32_t size;
        bool text;
        bool any = false;
        while (m_wsClient->ReceiveMessage(&message, &size, &text)) {
            any = true;
            const uint8_t* c = message;
            const uint8_t* e = message + size;
            const uint8_t* packet;
            int32_t length;
            // Only the first packet of a message is delivered.
            m_pending.count = 0;
            if (UnpackKLS(&c, &e, &packet, &length))
                PostData(length, packet, text ? 2 : 1);
            else
                g_pConsole->Output("Got a WebSocket message, but UnpackKLS() didn't like it, dropping!\n");
            // Discarding what UnpackKLS kept stops an incomplete tail of one message from being
            // joined to the next.
            m_pending.count = 0;
        }
        return any;
    }
    // Streams return false when nothing is waiting or the read fails, and true otherwise, even
    // when no whole packet was cut, since partial bytes are kept.
    const int32_t waiting = Available();
    if (waiting <= 0)
        return false;
    const int32_t read = ReadAvailable(waiting);
    if (read <= 0)
        return false;
    // Packets go to the listening server when one is given, otherwise straight to PostData as
    // events.
    auto deliver = [&](const uint8_t* bytes, int32_t length, int32_t messageType) {
        if (server != nullptr)
            server->ProcessClientData(this, bytes, length, messageType);
        else
            PostData(length, bytes, messageType);
    };
    const uint8_t* cursor = m_receive.data;
    const uint8_t* end = m_receive.data + read;
    const uint8_t* packet;
    int32_t length;
    if (serverClient && m_owner->m_type == SOCKET_WS) {
        const uint8_t* message;
        int32_t size;
        bool text;
        // Each loop also checks m_drop, which a close or protocol error sets inside the unpackers,
        // so no further packets are delivered after that.
        while (m_drop == DROP_NONE && UnpackWebSocketFrame(&cursor, &end, &message, &size, &text)) {
            // Before the upgrade the unpacker hands back the whole read as one message, which the
            // server sees with type -1; the next call returns false because the cursor has reached
            // the end.
            if (m_state == SOCKSTATE_AWAIT_UPGRADE) {
                deliver(message, size, -1);   // the opening request, as it came
                continue;
            }
            const uint8_t* c = message;
            const uint8_t* e = message + size;
            // Each frame's message is cut with UnpackKLS, and m_pending is not cleared between
            // frames, so a packet split across WebSocket messages is joined here.
            while (m_drop == DROP_NONE && UnpackKLS(&c, &e, &packet, &length))
                deliver(packet, length, text ? 2 : 1);
        }
        return true;
    }
    while (m_drop == DROP_NONE && UnpackKLS(&cursor, &end, &packet, &length))
        deliver(packet, length, -1);
    return true;
}

// ---- WebSocket frames (server side) ------------------------------------------------------------

void vxSocket::FailWebSocket(uint16_t status)
{
    // The status is sent big-endian as the close payload. Partial frame and message bytes are
    // discarded and m_drop is set, which ends the read loops in ReceiveStream.
    const uint8_t payload[2] = {uint8_t(status >> 8), uint8_t(status)};
    const int32_t size = websocket::EncodeFrame(m_send, websocket::kClose, true, payload, 2, nullptr);
    Send(m_send.data, size);
    m_framePending.count = 0;
    m_wsMessage.count = 0;
    m_drop = DROP_DISCONNECT;
}

// Returns true once per whole data message, with *message pointing into the frame bytes for an
// unfragmented message or into m_wsMessage for a reassembled one. Ping, pong and close frames are
// answered inline and never returned. Payloads are unmasked in place, so the input bytes change,
// and an incomplete frame is kept in m_framePending for the next call.
bool vxSocket::UnpackWebSocketFrame(const uint8_t** cursor, const uint8_t** end, const uint8_t** message,
                                    int32_t* length, bool* isText)
{
    using namespace websocket;
    int64_t size = *end - *cursor;
    // Sockets not accepted from a WebSocket listener, and ones still waiting for the upgrade
    // request, take the whole window as one binary message.
    if (m_owner == nullptr || m_owner->m_type != SOCKET_WS || m_state == SOCKSTATE_AWAIT_UPGRADE) {
        // The whole window is one message (the opening request comes this way).
        if (size <= 0)
            return false;
        *message = *cursor;
        *length = int32_t(size);
        *isText = false;
        *cursor = *end;
        return true;
    }
    if (m_framePending.count > 0) {
        const int64_t kept = m_framePending.count;
        // Same joining as in UnpackKLS: the window becomes the frame-pending block, and its count
        // is cleared so the bytes are not joined twice.
        m_framePending.Reserve(kept + size);
        if (size > 0)
            memmove(m_framePending.data + kept, *cursor, size_t(size));
        m_framePending.count = 0;
        size += kept;
        *cursor = m_framePending.data;
        *end = m_framePending.data + size;
    }
    // A reassembled message delivered last time has been used by now.
    if (!m_wsFragmented)
        m_wsMessage.count = 0;
    // Frames are consumed one after another until a message is complete, the input runs out, or
    // the connection is being dropped.
    while (*cursor < *end && m_drop == DROP_NONE) {
        uint8_t* p = const_cast<uint8_t*>(*cursor);
        const int64_t left = *end - *cursor;
        FrameHeader h;
        const bool haveHeader = ReadFrameHeader(p, left, &h);
        const char* reason = nullptr;
        // CheckFrame sees the size gathered so far and whether a fragmented message is open; a
        // non-zero status fails the connection with that status. Without a whole header the status
        // is 0 and the bytes wait.
        const uint16_t status = haveHeader ? CheckFrame(h, uint64_t(m_wsMessage.count), m_wsFragmented, true, &reason) : 0;
        if (status != 0) {
            g_pConsole->Output("Socket(%d): %s (header is 0x%x), closing\n", m_id, reason, p[0]);
            FailWebSocket(status);
            return false;
        }
        // Waits both for a header that is not fully there and for a short body: with headerSize 6,
        // length 100 and left = 50, all 50 bytes are kept.
        if (!haveHeader || int64_t(h.headerSize) + int64_t(h.length) > left) {
            if (p != m_framePending.data)
                m_framePending.Reserve(left);
            memmove(m_framePending.data, p, size_t(left));
            m_framePending.count = int32_t(left);
            *cursor = *end = nullptr;
            return false;
        }
        uint8_t* payload = p + h.headerSize;
        const int32_t n = int32_t(h.length);
        // Byte i is XORed with mask[i mod 4]; byte 5, for example, uses mask[1].
        for (int32_t i = 0; i < n; ++i)
            payload[i] ^= h.mask[i & 3];
        *cursor = payload + n;
        switch (h.opcode) {
        case kContinuation:
        case kText:
        case kBinary: {
            // Only the first frame of a message sets the text flag; continuation frames keep it.
            if (h.opcode != kContinuation)
                m_wsText = h.opcode == kText;
            // An unfragmented message is returned straight from the frame bytes, without copying.
            if (h.opcode != kContinuation && h.final) {
                *message = payload;
                *length = n;
                *isText = m_wsText;
                return true;
            }
            // Fragments are appended to m_wsMessage, and m_wsFragmented stays true until the final
            // frame, which returns the whole message; the next call clears m_wsMessage.
            m_wsMessage.Reserve(int64_t(m_wsMessage.count) + n);
            if (n > 0)
                memcpy(m_wsMessage.data + m_wsMessage.count, payload, size_t(n));
            m_wsMessage.count += n;
            m_wsFragmented = !h.final;
            if (h.final) {
                *message = m_wsMessage.data;
                *length = m_wsMessage.count;
                *isText = m_wsText;
                return true;
            }
            break;
        }
        // A close carrying at least 2 bytes is answered with those first 2 bytes, its status code;
        // a shorter one is answered with an empty close. After the reply, m_drop ends reading.
        case kClose: {
            if (n < 2)
                g_pConsole->Output("Socket(%d): Connection closed, no error.\n", m_id);
            else
                g_pConsole->Output("Socket(%d): Connection closed, error code %d.\n", m_id,
                                   int(payload[0]) << 8 | payload[1]);
            // The close is answered with the same status before the client goes.
            const int32_t frame = EncodeFrame(m_send, kClose, true, payload, n < 2 ? 0 : 2, nullptr);
            Send(m_send.data, frame);
            m_drop = DROP_DISCONNECT;
            return false;
        }
        case kPing: {
            // A ping is answered with a pong carrying the same payload, and reading goes on with
            // the next frame.
            const int32_t frame = EncodeFrame(m_send, kPong, true, payload, n, nullptr);
            Send(m_send.data, frame);
            break;
        }
        case kPong:
            break;
        // Any other opcode fails the connection with a protocol-error status.
        default:
            g_pConsole->Output("Socket(%d): Unknown WebSocket opcode %d (header is 0x%x, length is %d)\n", m_id,
                               h.opcode, p[0], int32_t(left));
            FailWebSocket(kCloseProtocolError);
            return false;
        }
    }
    // Every complete frame was a control frame or a non-final fragment, so no message is ready.
    return false;
}

// Deleting the client also ends any opening in progress, which is why the opening flag is cleared
// with it.
void vxSocket::StopWebSocket()
{
    delete m_wsClient;
    m_wsClient = nullptr;
    m_openingWebSocket = false;
}

// Needs m_url from ConnectWebSocket. The stream type follows the URL: TLS with the host name for
// secure URLs, plain otherwise. The opening flag makes Tick drive the client's Update until it
// reports the outcome.
bool vxSocket::StartWebSocket()
{
    StopWebSocket();
    if (m_url == nullptr)
        return false;
    WebSocketStream* stream = m_url->secure ? static_cast<WebSocketStream*>(new WebSocketTlsStream(this, m_url->host))
                                            : new WebSocketPlainStream(this);
    m_wsClient = new RawWebSocketClient(m_id, *m_url, stream, m_subProtocol);
    m_openingWebSocket = true;
    return true;
}

// On success returns length, the caller's payload size without any 12-byte header. Outgoing
// sockets hand the message to m_wsClient and report length once it is handed over. Accepted
// sockets encode one final frame in m_send with a null mask argument and return -1 unless Send
// takes the whole frame.
int32_t vxSocket::SendWebSocket(const uint8_t* data, int32_t length, bool wrap, bool text)
{
    // With neither an owning server nor a client object, the socket has no WebSocket to send on.
    if (m_owner == nullptr && m_wsClient == nullptr)
        return -1;
    if (m_owner == nullptr) {
        NetBlock framed;
        if (wrap)
            BuildFramed(framed, data, length);
        m_wsClient->SendMessage(wrap ? framed.data : data, wrap ? length + int32_t(kFramedHeaderSize) : length, text);
        framed.Free();
        return length;
    }
    const uint8_t* bytes = data;
    int32_t size = length;
    NetBlock framed;
    if (wrap) {
        BuildFramed(framed, data, length);
        bytes = framed.data;
        size = length + int32_t(kFramedHeaderSize);
    }
    if (g_NetworkSettings.debug)
        Network_HexDump("WRI : ", bytes, size);
    const int32_t frame =
        websocket::EncodeFrame(m_send, text ? websocket::kText : websocket::kBinary, true, bytes, size, nullptr);
    const int32_t sent = Send(m_send.data, frame);
    framed.Free();
    return sent == frame ? length : -1;
}

// Reads datagrams until NextDatagramSize reports none (a negative size) or a read fails. Each
// datagram's sender becomes m_ip and the ports, even for an empty datagram.
void vxSocket::ReceiveDatagrams()
{
    for (;;) {
        const int32_t size = NextDatagramSize();
        if (size < 0)
            break;
        // The block holds the whole datagram before it is read, so nothing
        // of it is cut off.
        m_receive.Reserve(size > NET_MAX_DATAGRAM ? NET_MAX_DATAGRAM : (size > 0 ? size : 1));
        const char* from = "";
        int32_t fromPort = 0;
        const int32_t n = RecvFrom(m_receive.data, m_receive.capacity, &from, &fromPort);
        if (n < 0)
            break;
        snprintf(m_ip, sizeof(m_ip), "%s", from);
        m_port = fromPort;
        m_otherPort = fromPort;
        if (n == 0)
            continue;   // an empty datagram carries nothing to deliver
        // Reliable sockets pass the datagram to Rely_Receive, which may return no payload; only a
        // non-null payload is posted.
        if (m_reliable) {
            int32_t length = 0;
            const uint8_t* payload = Rely_Receive(m_id, m_receive.data, n, m_ip, fromPort, &length);
            if (payload != nullptr)
                PostData(length, payload, -1);
            continue;
        }
        PostData(n, m_receive.data, -1);
    }
}

// ---- sends -------------------------------------------------------------------------------------

int32_t vxSocket::SendPacket(const uint8_t* data, int32_t length)
{
    // Wraps the payload with the 12-byte framed header in m_send; the return value is Send's,
    // counted over header and payload together.
    if (g_NetworkSettings.debug)
        Network_HexDump("WRI : ", data, length);
    BuildFramed(m_send, data, length);
    return Send(m_send.data, length + int32_t(kFramedHeaderSize));
}

// If SendToAddress returns 0, this returns the bytes handed over, header included when framed;
// otherwise it returns SendToAddress's code. Example: 50 framed bytes give a total of 62.
int32_t vxSocket::SendTo(const char* host, int32_t port, const uint8_t* data, int32_t length, bool framed)
{
    int32_t total = length;
    if (framed) {
        BuildFramed(m_send, data, length);
        total += int32_t(kFramedHeaderSize);
    } else {
        // Unframed data is still copied into m_send, with at least 1 byte reserved so the pointer
        // is set even for length 0.
        m_send.Reserve(length > 0 ? length : 1);
        if (length > 0)
            memcpy(m_send.data, data, size_t(length));
    }
    const int32_t r = SendToAddress(host, port, m_send.data, total);
    return r == 0 ? total : r;
}

// ---- connects ----------------------------------------------------------------------------------

int32_t vxSocket::ConnectWrap(const char* address, int32_t port, bool framed)
{
    // WebSocket types take the URL path. Returns 0 when connected or, with asyncConnect, when the
    // connect has started and Tick will finish it; negative values are failures.
    if (m_type == SOCKET_WS || m_type == SOCKET_WSS)
        return ConnectWebSocket(address, port, framed);
    m_framed = framed;
    // m_connectStart is the base of the connect time-out that Tick checks.
    m_connectStart = Timing_Time();
    // Nothing of an earlier connection may be joined to the next one.
    m_pending.count = 0;
    m_state = SOCKSTATE_NONE;
    int32_t r = Connect(address, port);
    if (r != 0) {
        g_pConsole->Output("Socket ConnectWrap failed error:%d\n", r < 0 ? r : -1);
        // A positive result from Connect is reported as -1, so callers see only 0 or a negative
        // value.
        return r < 0 ? r : -1;
    }
    if (g_NetworkSettings.asyncConnect) {
        g_pConsole->Output("ConnectWrap with g_network_async_connect setting handshake state to %d %d\n",
                           m_framed ? 1 : 0, m_id);
        return 0;
    }
    // Synchronous framed connects run the handshake here: ProcessKLSHandshake returns 2 when done,
    // 0 on failure and 1 to wait. Servicing servers between steps keeps servers in this process
    // running while it waits.
    if (m_framed) {
        m_handshakeStep = 0;
        for (;;) {
            r = ProcessKLSHandshake();
            if (r == 2)
                break;
            if (r == 0) {
                CloseDescriptor();
                return -1;
            }
            Network_ServiceServers();
            // Wait for the peer's bytes a little instead of spinning.
            WaitReadable(10);
        }
    }
    g_pConsole->Output("Socket(%d): Synchronous connection completed\n", m_descriptor);
    return 0;
}

// Parses address as a WebSocket URL, forces a secure URL for wss sockets, lets a non-zero port
// override the URL's, and keeps the URL in m_url for StartWebSocket. The rest follows ConnectWrap,
// with the WebSocket opening placed before the framed handshake.
int32_t vxSocket::ConnectWebSocket(const char* address, int32_t port, bool framed)
{
    WebSocketURL url;
    std::string error;
    if (!url.Parse(address, m_type == SOCKET_WSS, &error)) {
        g_pConsole->Output("%s\n", error.c_str());
        g_pConsole->Output("Unable to parse WebSocket URL '%s'\n", address);
        return -1;
    }
    if (m_type == SOCKET_WSS && !url.secure) {
        g_pConsole->Output("Socket type is eSocketType_wss, but URL (%s) is insecure - upgrading to wss://\n", address);
        url.secure = true;
        // Only the default plain port is changed: 80 becomes 443, and any other port stays.
        if (url.port == 80)
            url.port = 443;
    }
    if (port != 0)
        url.port = port;
    delete m_url;
    m_url = new WebSocketURL(url);
    m_framed = framed;
    m_connectStart = Timing_Time();
    m_pending.count = 0;
    m_state = SOCKSTATE_NONE;
    int32_t r = Connect(url.host.c_str(), url.port);
    if (r != 0) {
        g_pConsole->Output("Socket ConnectWrap failed error:%d\n", r < 0 ? r : -1);
        return r < 0 ? r : -1;
    }
    if (g_NetworkSettings.asyncConnect) {
        g_pConsole->Output("ConnectWrap with g_network_async_connect setting handshake state to %d %d\n",
                           m_framed ? 1 : 0, m_id);
        return 0;
    }
    auto fail = [this] {
        StopWebSocket();
        CloseDescriptor();
        return -1;
    };
    if (!StartWebSocket())
        return fail();
    g_pConsole->Output("Socket(%d): Waiting for synchronous connection to %s to complete...\n", m_id,
                       url.host.c_str());
    int32_t opened = 0;
    // A TLS stream's own expiry (measured from the same start) speaks first.
    const int64_t deadline = int64_t(g_NetworkSettings.connectTimeout) * 1000 + 100000;
    while (opened == 0) {
        if (Timing_Time() - m_connectStart > deadline)
            return fail();
        // WaitForConnection is given 50 per call and returns 0 while opening; 1 means open, and
        // anything else fails below.
        opened = m_wsClient->WaitForConnection(50);
        Network_ServiceServers();
    }
    m_openingWebSocket = false;
    if (opened != 1)
        return fail();
    if (m_framed) {
        m_handshakeStep = 0;
        for (;;) {
            r = ProcessKLSHandshake();
            if (r == 2)
                break;
            if (r == 0)
                return fail();
            Network_ServiceServers();
            WaitReadable(10);
        }
    }
    g_pConsole->Output("Socket(%d): Synchronous connection completed\n", m_descriptor);
    return 0;
}

// Runs the asynchronous connect in up to three stages, each able to fall through to the next in
// one tick: the socket connect, then a WebSocket opening for ws/wss types, then the framed
// handshake for framed sockets. The connect ends with a connect-result event, true on success and
// false on failure or time-out.
void vxSocket::Tick()
{
    const int64_t now = Timing_Time();
    // The same window bounds the connect and the WebSocket opening, both timed from
    // m_connectStart.
    const bool withinTime = now - m_connectStart <= int64_t(g_NetworkSettings.connectTimeout) * 1000;
    if (m_connecting) {
        // PollConnect returns 0 while pending and 1 when connected; any other result, or 0 past
        // the time-out, ends the connect as failed.
        const int32_t r = PollConnect();
        if (r == 0 && withinTime)
            return;
        m_connecting = false;
        if (r == 0) {
            g_pConsole->Output("Socket(%d): Socket connection timed out (start=%lld, now=%lld)\n", m_id,
                               static_cast<long long>(m_connectStart), static_cast<long long>(now));
        }
        if (r != 1) {
            CloseDescriptor();
            Network_PostConnectResultEvent(m_id, false);
            return;
        }
        if (m_type == SOCKET_WS || m_type == SOCKET_WSS) {
            if (!StartWebSocket()) {
                CloseDescriptor();
                Network_PostConnectResultEvent(m_id, false);
                return;
            }
        } else if (m_framed) {
            m_handshakeStep = 0;
            m_handshakePending = true;
        } else {
            Network_PostConnectResultEvent(m_id, true);
        }
    }
    if (m_openingWebSocket && m_wsClient != nullptr) {
        // Update uses the same convention: 0 while still opening, 1 when open, anything else
        // failed.
        const int32_t r = m_wsClient->Update();
        if (r == 0 && withinTime)
            return;
        if (r != 1) {
            if (r == 0)
                g_pConsole->Output("Socket(%d): WebSocket connection timed out (start=%lld, now=%lld)\n", m_id,
                                   static_cast<long long>(m_connectStart), static_cast<long long>(now));
            StopWebSocket();
            CloseDescriptor();
            Network_PostConnectResultEvent(m_id, false);
            return;
        }
        m_openingWebSocket = false;
        if (m_framed) {
            m_handshakeStep = 0;
            m_handshakePending = true;
        } else {
            Network_PostConnectResultEvent(m_id, true);
        }
    }
    // The handshake times its own steps, so no time-out is checked here; a result of 1 leaves it
    // pending for the next tick.
    if (m_handshakePending) {
        const int32_t r = ProcessKLSHandshake();
        if (r == 2) {
            m_handshakePending = false;
            Network_PostConnectResultEvent(m_id, true);
        } else if (r == 0) {
            StopWebSocket();
            CloseDescriptor();
            m_handshakePending = false;
            Network_PostConnectResultEvent(m_id, false);
        }
    }
}

// ---- client handshake --------------------------------------------------------------------------

bool vxSocket::StepWithinTime(const char* timeoutFormat)
{
    // Uses integer division: with connectTimeout 5, an elapsed 5999 gives 5 and passes, while 6000
    // gives 6 and fails. The clock is m_stepStart, restarted at each handshake step.
    const int64_t now = Timing_Time();
    if ((now - m_stepStart) / 1000 <= g_NetworkSettings.connectTimeout)
        return true;
    g_pConsole->Output(timeoutFormat, m_id, static_cast<long long>(m_stepStart), static_cast<long long>(now));
    return false;
}

// Returns size when a whole piece has arrived, 0 to wait and -1 on failure. Over WebSocket each
// message must be exactly size bytes. On a stream nothing is read until all size bytes are
// waiting, so no partial read has to be kept.
int32_t vxSocket::HandshakeRead(uint8_t* out, int32_t size)
{
    if (m_wsClient != nullptr) {
        const uint8_t* message;
        int32_t length;
        bool text;
        if (!m_wsClient->ReceiveMessage(&message, &length, &text))
            return m_wsClient->IsClosed() ? -1 : 0;
        if (length != size)
            return -1;
        memcpy(out, message, size_t(size));
        return size;
    }
    // A peer that has closed will never send the rest: the step fails at
    // once instead of waiting out the connect time-out.
    if (Available() < size)
        return PeerClosed() ? -1 : 0;
    return Recv(out, size, 0) == size ? size : -1;
}

int32_t vxSocket::HandshakeWrite(const uint8_t* bytes, int32_t size)
{
    // A WebSocket write reports size on success and -1 otherwise; a stream write returns Send's
    // result.
    if (m_wsClient != nullptr)
        return m_wsClient->SendMessage(bytes, size, false) ? size : -1;
    return Send(bytes, size);
}

// Returns 1 to wait, 0 on failure, and 2 once the peer's greeting has matched and the answer has
// been written.
int32_t vxSocket::ProcessKLSHandshakeData1()
{
    uint8_t greeting[kGreetingSize];
    const int32_t got = HandshakeRead(greeting, kGreetingSize);
    if (got <= 0)
        return got == 0 ? 1 : 0;
    if (memcmp(greeting, kGreeting, kGreetingSize) != 0)
        return 0;
    uint8_t answer[kAnswerSize];
    // The 64-bit answer goes out as two words, low half first, followed by the answer size and a
    // zero word.
    PutWord(answer, uint32_t(kAnswer));
    PutWord(answer + 4, uint32_t(kAnswer >> 32));
    PutWord(answer + 8, kAnswerSize);
    PutWord(answer + 12, 0);
    HandshakeWrite(answer, kAnswerSize);
    return 2;
}

int32_t vxSocket::ProcessKLSHandshakeData2()
{
    uint8_t reply[kConfirmationSize];
    const int32_t got = HandshakeRead(reply, int32_t(kConfirmationSize));
    if (got <= 0)
        return got == 0 ? 1 : 0;
    // Accepted only when both halves of the 64-bit confirmation and the size word match; any other
    // reply fails the handshake.
    const uint32_t sig1 = Word(reply), sig2 = Word(reply + 4), size = Word(reply + 8);
    if (sig1 == uint32_t(kConfirmation) && sig2 == uint32_t(kConfirmation >> 32) && size == kConfirmationSize) {
        g_pConsole->Output("ProcessKLSHandshakeData2 returning true %d\n", m_id);
        return 2;
    }
    g_pConsole->Output("ProcessKLSHandshakeData2 failed SIG1 %d SIG2 %d Size %d\n", int32_t(sig1), int32_t(sig2),
                       int32_t(size));
    return 0;
}

// Returns 1 while in progress, 0 on failure and 2 when done. Step 0 starts the step clock and
// moves to 1 without reading. Step 1 reads the greeting and, on success, restarts the clock and
// moves to 3, where it waits for the confirmation. Any other step value just returns 1.
int32_t vxSocket::ProcessKLSHandshake()
{
    switch (m_handshakeStep) {
    case 0:
        m_stepStart = Timing_Time();
        // Unframed sockets have no handshake, so it reports done at once.
        if (!m_framed) {
            g_pConsole->Output("ProcessKLSHandshake shouldn't happen %d\n", m_id);
            return 2;
        }
        g_pConsole->Output("Starting KLS handshake for socket(%d) at t=%lld\n", m_id,
                           static_cast<long long>(m_stepStart));
        m_handshakeStep = 1;
        return 1;
    case 1: {
        const int32_t r = ProcessKLSHandshakeData1();
        if (r == 0) {
            g_pConsole->Output("Socket(%d): Handshake step 1 failed (format mismatch).\n", m_id);
            return 0;
        }
        if (r == 2) {
            g_pConsole->Output("Socket(%d): Handshake step 1 completed.\n", m_id);
            m_stepStart = Timing_Time();
            // Returning through StepWithinTime right after restarting the clock yields 1, so the
            // confirmation step begins on the next call.
            m_handshakeStep = 3;
        }
        return StepWithinTime("Socket(%d): Handshake step 1 timed out (start=%lld, now=%lld).\n") ? 1 : 0;
    }
    case 3: {
        const int32_t r = ProcessKLSHandshakeData2();
        if (r == 0) {
            g_pConsole->Output("Socket(%d): Handshake step 2 failed (format mismatch).\n", m_id);
            return 0;
        }
        if (r == 2) {
            g_pConsole->Output("Socket(%d): Handshake completed.\n", m_id);
            return 2;
        }
        return StepWithinTime("Socket(%d): Handshake step 2 timed out (start=%lld, now=%lld).\n") ? 1 : 0;
    }
    default:
        return 1;
    }
}
