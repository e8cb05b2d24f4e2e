/*
 * Runs the client side of a WebSocket connection over a WebSocketStream. Update moves through
 * connect, one opening request and reading the answer, which CheckAnswer judges against the key
 * sent. Once open, SendMessage and the replies to pings and closes go through WriteFrame, which
 * encodes a masked frame into m_frame and appends it to m_queue for Flush to write. ReceiveMessage
 * reads into m_receive and lets DecodeFrame gather frames into m_message. m_delivered makes sure a
 * delivered message stays readable until the next ReceiveMessage call, which clears it.
 */
#include "net/WebSocket_Client.h"

#include <openssl/rand.h>

#include <cstring>

#include "foundation/Support_Console.h"
#include "foundation/Support_Text.h"
#include "foundation/Support_Timing.h"
#include "net/WebSocket_Frame.h"

namespace {

// Bytes asked of the stream per read; m_receive is grown by this much before each read so the read
// never writes past its capacity.
constexpr int32_t kReadSize = 65536;

// Removes the first n bytes of the block's count.
void Consume(NetBlock& b, int32_t n)
{
    // Asking for all the bytes or more just empties the block without moving anything.
    if (n >= b.count) {
        b.count = 0;
        return;
    }
    memmove(b.data, b.data + n, size_t(b.count - n));
    b.count -= n;
}

void Append(NetBlock& b, const uint8_t* bytes, int32_t n)
{
    // Reserve comes first so that data + count can take n more bytes; with n of zero or less only
    // the count changes.
    b.Reserve(int64_t(b.count) + n);
    if (n > 0)
        memcpy(b.data + b.count, bytes, size_t(n));
    b.count += n;
}

bool SameTextN(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // Only ASCII A to Z are folded to lower case, so the compare ignores case for header names
        // and nothing more.
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
        const char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] + 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// The value of a header line of the block (any case), or false.
bool HeaderValue(const std::string& head, const char* name, std::string* value)
{
    const size_t nameLength = strlen(name);
    // The search starts after the first newline, so the status line is never taken for a header.
    // Each following line has its trailing CR dropped and is split at the first colon.
    size_t at = head.find('\n');
    while (at != std::string::npos && at + 1 < head.size()) {
        const size_t start = at + 1;
        size_t end = head.find('\n', start);
        if (end == std::string::npos)
            end = head.size();
        std::string line = head.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t nameEnd = colon;
            while (nameEnd > 0 && (line[nameEnd - 1] == ' ' || line[nameEnd - 1] == '\t'))
                --nameEnd;
            // Blanks before the colon are trimmed and the name must match in full, so for
            // "content-length : 12" and name "Content-Length" the value is "12", while
            // "Content-Length-X: 5" is not a match.
            if (nameEnd == nameLength && SameTextN(line.data(), name, nameLength)) {
                size_t v = colon + 1;
                while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
                    ++v;
                size_t e = line.size();
                while (e > v && (line[e - 1] == ' ' || line[e - 1] == '\t'))
                    --e;
                *value = line.substr(v, e - v);
                return true;
            }
        }
        // The next line starts after this one's newline; the first line that matches wins.
        at = end;
    }
    return false;
}

} // namespace

// ---- URL ---------------------------------------------------------------------------------------

bool WebSocketURL::Parse(const char* text, bool secureByDefault, std::string* error)
{
    // The error text is set before any check, so every false return already carries the message
    // naming the URL.
    const std::string url = text != nullptr ? text : "";
    *error = "Invalid WebSocket URL '" + url + "'";
    size_t at = 0;
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        // Without a scheme the whole text is host[:port][/path] and secureByDefault decides ws or
        // wss.
        secure = secureByDefault;
    } else {
        const std::string name = url.substr(0, scheme);
        if (name == "ws")
            secure = false;
        else if (name == "wss")
            secure = true;
        else
            return false;
        at = scheme + 3;
        while (at < url.size() && url[at] == '/')
            ++at;
    }
    const size_t hostEnd = url.find_first_of(":/", at);
    host = url.substr(at, (hostEnd == std::string::npos ? url.size() : hostEnd) - at);
    if (host.empty())
        return false;
    at = hostEnd == std::string::npos ? url.size() : hostEnd;
    // The default port follows the scheme and is replaced only by an explicit ":digits".
    port = secure ? 443 : 80;
    if (at < url.size() && url[at] == ':') {
        ++at;
        int64_t value = 0;
        size_t digits = 0;
        while (at < url.size() && url[at] >= '0' && url[at] <= '9' && value <= 65535) {
            value = value * 10 + (url[at++] - '0');
            ++digits;
        }
        if (digits == 0 || value > 65535)
            return false;
        port = int32_t(value);
    }
    if (at == url.size()) {
        path.assign(1, '/');
        return true;
    }
    if (url[at] != '/')
        return false;
    path = url.substr(at);
    return true;
}

// ---- plain stream ------------------------------------------------------------------------------

int32_t WebSocketPlainStream::Read(uint8_t* buffer, int32_t maximum)
{
    return m_socket->Recv(buffer, maximum, 0);
}

bool WebSocketPlainStream::HasData()
{
    // A hang-up counts as data: the read that follows finds the end.
    return m_socket->Available() > 0 || (m_socket->WaitReadable(0) && m_socket->PeerClosed());
}

int32_t WebSocketPlainStream::Write(const uint8_t* bytes, int32_t length)
{
    return m_socket->Send(bytes, length);
}

// ---- client ------------------------------------------------------------------------------------

RawWebSocketClient::RawWebSocketClient(int32_t id, const WebSocketURL& url, WebSocketStream* stream,
                                       const char* subProtocol)
    : m_id(id), m_url(url), m_stream(stream), m_subProtocol(subProtocol != nullptr ? subProtocol : "")
{
}

RawWebSocketClient::~RawWebSocketClient()
{
    delete m_stream;
    m_receive.Free();
    m_message.Free();
    m_queue.Free();
    m_frame.Free();
}

int32_t RawWebSocketClient::Update()
{
    // Each call picks up where the last stopped: the stream connects first, then the request is
    // sent once, then the answer is read. A Connect result other than 1 is passed back as is.
    if (!m_connected) {
        const int32_t r = m_stream->Connect();
        if (r != 1)
            return r;
        m_connected = true;
    }
    if (!m_requestSent) {
        uint8_t nonce[16];
        // The key is 16 random bytes in Base64, 24 characters, which fits the 32-byte buffer.
        if (RAND_bytes(nonce, sizeof(nonce)) != 1)
            return 2;
        char key[32];
        Base64_Encode(nonce, sizeof(nonce), key, sizeof(key));
        m_key = key;
        std::string request = "GET " + m_url.path + " HTTP/1.1\r\nHost: " + m_url.host;
        // Only port 80 is left out of the Host header, so a wss URL on 443 sends "host:443".
        if (m_url.port != 80) {
            request += ":";
            request += std::to_string(m_url.port);
        }
        request += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + m_key +
                   "\r\nSec-WebSocket-Version: 13\r\n";
        if (!m_subProtocol.empty())
            request += "Sec-WebSocket-Protocol: " + m_subProtocol + "\r\n";
        request += "\r\n";
        const int32_t size = int32_t(request.size());
        // A short write counts as failure; the request is never resent in parts.
        if (m_stream->Write(reinterpret_cast<const uint8_t*>(request.data()), size) != size)
            return 2;
        m_requestSent = true;
    }
    if (!m_stream->HasData())
        return 0;
    m_receive.Reserve(int64_t(m_receive.count) + kReadSize);
    const int32_t n = m_stream->Read(m_receive.data + m_receive.count, kReadSize);
    // A read of zero or less adds nothing, and CheckAnswer then fails if the blank line has not
    // arrived yet.
    if (n > 0)
        m_receive.count += n;
    return CheckAnswer(n > 0);
}

int32_t RawWebSocketClient::CheckAnswer(bool readSomething)
{
    // The whole buffer is searched again on each call, so a blank line split across two reads is
    // still found.
    const std::string held(reinterpret_cast<const char*>(m_receive.data), size_t(m_receive.count));
    const size_t blank = held.find("\r\n\r\n");
    if (blank == std::string::npos) {
        // Without the blank line, a header past websocket::kMaxRequest fails; otherwise the call
        // waits only if this read brought bytes.
        if (held.size() > size_t(websocket::kMaxRequest)) {
            g_pConsole->Output("Socket(%d): WebSocket answer header is too long.\n", m_id);
            return 2;
        }
        return readSomething ? 0 : 2;
    }
    // The header keeps the CRLF of its last line so that HeaderValue sees that line ended.
    const std::string head = held.substr(0, blank + 2);
    if (head.size() >= 12 && head.compare(0, 12, "HTTP/1.1 101") == 0) {
        std::string accept;
        // A 101 answer opens the connection only if Sec-WebSocket-Accept matches the value derived
        // from the key sent.
        if (!HeaderValue(head, "Sec-WebSocket-Accept", &accept) || accept != websocket::AcceptValue(m_key)) {
            g_pConsole->Output("Socket(%d): WebSocket accept value did not match.\n", m_id);
            return 2;
        }
        // Only the header and its blank line are removed, so frame bytes that came with the answer
        // stay for DecodeFrame.
        Consume(m_receive, int32_t(blank + 4));
        m_open = true;
        return 1;
    }
    std::string length;
    const std::string body = held.substr(blank + 4);
    if (HeaderValue(head, "Content-Length", &length)) {
        const long long wanted = atoll(length.c_str());
        // For any other status, a body that is still short of a Content-Length within kMaxRequest
        // is waited for, so the error text can be printed whole.
        if (wanted > 0 && (long long)body.size() < wanted && wanted <= websocket::kMaxRequest)
            return readSomething ? 0 : 2;
    }
    const size_t statusEnd = head.find_first_of("\r\n");
    g_pConsole->Output("Socket(%d): %s\n", m_id, head.substr(0, statusEnd).c_str());
    // The status line and each body line are printed with the socket id before the answer counts
    // as a failure.
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find('\n', at);
        if (end == std::string::npos)
            end = body.size();
        std::string line = body.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        g_pConsole->Output("Socket(%d): %s\n", m_id, line.c_str());
        at = end + 1;
    }
    return 2;
}

int32_t RawWebSocketClient::WaitForConnection(int32_t milliseconds)
{
    const int64_t start = Timing_Time();
    for (;;) {
        const int32_t r = Update();
        if (r != 0)
            return r;
        // A negative wait never times out; otherwise the elapsed microseconds of Timing_Time are
        // compared with the milliseconds times 1000.
        if (milliseconds >= 0 && Timing_Time() - start >= int64_t(milliseconds) * 1000)
            return 0;
        // Sleeps 50 ms between steps, or the full wait when it is shorter, with the argument in
        // microseconds.
        Timing_Sleep(milliseconds >= 0 && milliseconds < 50 ? milliseconds * 1000 : 50000, false);
    }
}

void RawWebSocketClient::Flush()
{
    if (m_queue.count <= 0)
        return;
    // A partial write removes only the bytes written, so the rest goes out on the next Flush; a
    // write of zero or less keeps the whole queue.
    const int32_t n = m_stream->Write(m_queue.data, m_queue.count);
    if (n > 0)
        Consume(m_queue, n);
}

void RawWebSocketClient::WriteFrame(uint8_t opcode, const uint8_t* payload, int32_t length)
{
    uint8_t mask[4];
    // Every frame gets a new random 4-byte mask, since client frames must be masked.
    RAND_bytes(mask, sizeof(mask));
    const int32_t size = websocket::EncodeFrame(m_frame, opcode, true, payload, length, mask);
    Append(m_queue, m_frame.data, size);
    Flush();
}

bool RawWebSocketClient::SendMessage(const uint8_t* bytes, int32_t length, bool text)
{
    WriteFrame(text ? websocket::kText : websocket::kBinary, bytes, length);
    return true;
}

void RawWebSocketClient::Fail(uint16_t status)
{
    // The status goes in big-endian, so 1002 is sent as 0x03 0xEA.
    const uint8_t payload[2] = {uint8_t(status >> 8), uint8_t(status)};
    WriteFrame(websocket::kClose, payload, 2);
    m_closed = true;
    // Received bytes are dropped so DecodeFrame's loop stops at once and nothing after the failure
    // is read.
    m_receive.count = 0;
}

bool RawWebSocketClient::DecodeFrame()
{
    using namespace websocket;
    while (m_receive.count >= 2 && !m_closed) {
        FrameHeader h;
        // A false result means the header itself is not all in yet, so decoding waits for more
        // bytes.
        if (!ReadFrameHeader(m_receive.data, m_receive.count, &h))
            return false;
        const char* reason = nullptr;
        // requireMask is false because frames from the server come unmasked; the size held so far
        // lets CheckFrame bound the whole message.
        const uint16_t status = CheckFrame(h, uint64_t(m_message.count), m_fragmented, false, &reason);
        if (status != 0) {
            g_pConsole->Output("Socket(%d): %s (header is 0x%x), closing\n", m_id, reason, m_receive.data[0]);
            Fail(status);
            return false;
        }
        // The frame stays in the buffer until its whole payload has arrived.
        if (int64_t(h.headerSize) + int64_t(h.length) > m_receive.count)
            return false;
        uint8_t* payload = m_receive.data + h.headerSize;
        const int32_t n = int32_t(h.length);
        if (h.masked)
            for (int32_t i = 0; i < n; ++i)
                payload[i] ^= h.mask[i & 3];
        bool complete = false;
        switch (h.opcode) {
        case kText:
        case kBinary:
        case kContinuation:
            // A text or binary frame starts a new message and sets its kind; a continuation adds
            // to the one being gathered.
            if (h.opcode != kContinuation) {
                m_text = h.opcode == kText;
                m_message.count = 0;
            }
            Append(m_message, payload, n);
            m_fragmented = !h.final;
            complete = h.final;
            break;
        case kClose:
            if (n < 2)
                g_pConsole->Output("WebSocket connection closed, no error.\n");
            else
                g_pConsole->Output("WebSocket connection closed, error code %d.\n", int(payload[0]) << 8 | payload[1]);
            // The close is answered before the connection is let go.
            WriteFrame(kClose, payload, n < 2 ? 0 : 2);
            // After echoing only the status code, the connection is marked closed and the rest of
            // the input is discarded.
            m_closed = true;
            m_receive.count = 0;
            return false;
        case kPing:
            // A ping is answered with a pong that carries the same payload.
            WriteFrame(kPong, payload, n);
            break;
        case kPong:
            break;
        default:
            g_pConsole->Output("Unknown WebSocket opcode %d (header is 0x%x, length is %d)\n", h.opcode,
                               m_receive.data[0], n);
            Fail(kCloseProtocolError);
            return false;
        }
        // Each handled frame is removed before the next is looked at, and the loop stops at the
        // first complete message.
        Consume(m_receive, h.headerSize + n);
        if (complete) {
            m_delivered = true;
            return true;
        }
    }
    return false;
}

bool RawWebSocketClient::ReceiveMessage(const uint8_t** bytes, int32_t* length, bool* isText)
{
    if (!m_open) {
        g_pConsole->Output("WARNING: RawWebSocketClient::ReceiveMessage() called before handshake completed\n");
        return false;
    }
    // The message handed out last time is cleared only now, which is why its bytes last until this
    // call.
    if (m_delivered) {
        m_message.count = 0;
        m_delivered = false;
    }
    // Frames still queued from an earlier partial write are sent before reading.
    Flush();
    while (!m_closed) {
        if (DecodeFrame()) {
            *bytes = m_message.data;
            *length = m_message.count;
            *isText = m_text;
            return true;
        }
        if (m_closed || !m_stream->HasData())
            break;
        m_receive.Reserve(int64_t(m_receive.count) + kReadSize);
        const int32_t n = m_stream->Read(m_receive.data + m_receive.count, kReadSize);
        // A read of zero or less while data was reported is taken as the end of the connection.
        if (n <= 0) {
            m_closed = true;
            break;
        }
        m_receive.count += n;
    }
    return false;
}
