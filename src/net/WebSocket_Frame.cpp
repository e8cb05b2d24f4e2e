/*
 * Encodes and decodes WebSocket frames and handles the opening handshake. EncodeFrame writes one
 * frame, masked or not, at the start of a block. ReadFrameHeader parses a header from received
 * bytes, and CheckFrame then judges it against the protocol's rules and kMaxMessage. RequestEnd
 * finds the blank line that ends an HTTP request, and CheckUpgradeRequest checks such a request
 * for an upgrade and takes out its key. AcceptValue turns a key into the matching
 * Sec-WebSocket-Accept value.
 */
#include "net/WebSocket_Frame.h"

#include <cstring>

#include "foundation/Support_Hashes.h"
#include "foundation/Support_Text.h"
#include "net/vxSocket.h"

namespace websocket {

namespace {

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool SameText(const char* a, size_t aLength, const char* b)
{
    const size_t bLength = strlen(b);
    if (aLength != bLength)
        return false;
    for (size_t i = 0; i < aLength; ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

// Whether the comma-separated value holds the token (any case).
bool HasToken(const std::string& value, const char* token)
{
    size_t at = 0;
    // The loop runs through at equal to the size, so a value ending in a comma still tests one
    // last empty token.
    while (at <= value.size()) {
        size_t comma = value.find(',', at);
        if (comma == std::string::npos)
            comma = value.size();
        size_t b = at, e = comma;
        while (b < e && (value[b] == ' ' || value[b] == '\t'))
            ++b;
        while (e > b && (value[e - 1] == ' ' || value[e - 1] == '\t'))
            --e;
        // Each token is compared without its blanks and without case, so "keep-alive, Upgrade"
        // holds "upgrade".
        if (SameText(value.data() + b, e - b, token))
            return true;
        at = comma + 1;
    }
    return false;
}

} // namespace

int32_t EncodeFrame(NetBlock& out, uint8_t opcode, bool final, const uint8_t* payload, int32_t length,
                    const uint8_t* mask)
{
    // The header is 2 bytes, plus 2 or 8 for a length past 125 or 65535, plus 4 for a mask. A
    // masked 200-byte payload gives 2 + 2 + 4 = 8 header bytes and 208 in all.
    const int32_t header = 2 + (length > 65535 ? 8 : length > 125 ? 2 : 0) + (mask != nullptr ? 4 : 0);
    out.Reserve(int64_t(header) + length);
    // The frame is written from the start of the block, replacing what it held; only the returned
    // size is meaningful.
    uint8_t* p = out.data;
    *p++ = uint8_t((final ? 0x80 : 0) | (opcode & 0x0F));
    const uint8_t maskBit = mask != nullptr ? 0x80 : 0;
    if (length > 65535) {
        *p++ = maskBit | 127;
        // The 8-byte length is written big-endian.
        for (int i = 7; i >= 0; --i)
            *p++ = uint8_t(uint64_t(length) >> (8 * i));
    } else if (length > 125) {
        *p++ = maskBit | 126;
        *p++ = uint8_t(length >> 8);
        *p++ = uint8_t(length);
    } else {
        *p++ = uint8_t(maskBit | length);
    }
    if (mask != nullptr) {
        memcpy(p, mask, 4);
        p += 4;
    }
    for (int32_t i = 0; i < length; ++i)
        p[i] = mask != nullptr ? uint8_t(payload[i] ^ mask[i & 3]) : payload[i];
    return header + length;
}

bool ReadFrameHeader(const uint8_t* bytes, int64_t size, FrameHeader* h)
{
    if (size < 2)
        return false;
    h->final = (bytes[0] & 0x80) != 0;
    h->opcode = bytes[0] & 0x0F;
    h->masked = (bytes[1] & 0x80) != 0;
    const uint8_t shortLength = bytes[1] & 0x7F;
    // For example, 0x81 0x05 is a final text frame with 5 bytes of payload and a 2-byte header;
    // 126 and 127 mean that a 2-byte or an 8-byte big-endian length follows.
    int32_t at = 2;
    if (shortLength == 126) {
        if (size < 4)
            return false;
        h->length = uint64_t(bytes[2]) << 8 | bytes[3];
        at = 4;
    } else if (shortLength == 127) {
        if (size < 10)
            return false;
        h->length = 0;
        for (int i = 0; i < 8; ++i)
            h->length = h->length << 8 | bytes[2 + i];
        at = 10;
    } else {
        h->length = shortLength;
    }
    if (h->masked) {
        // Every return of false means the bytes end before the header does, never that the header
        // is invalid.
        if (size < at + 4)
            return false;
        memcpy(h->mask, bytes + at, 4);
        at += 4;
    }
    h->headerSize = at;
    return true;
}

uint16_t CheckFrame(const FrameHeader& h, uint64_t messageHeld, bool fragmented, bool requireMask, const char** reason)
{
    const bool control = h.opcode >= 8;
    // Control frames, opcodes 8 and up, must be final and carry at most 125 bytes.
    if ((requireMask && !h.masked) || (control && (!h.final || h.length > 125))) {
        *reason = "WebSocket protocol error";
        return kCloseProtocolError;
    }
    // For data opcodes, a continuation must come only while a message is open, and a new text or
    // binary frame only when none is.
    if (h.opcode <= kBinary && (h.opcode == kContinuation) != fragmented) {
        *reason = "WebSocket fragments out of order";
        return kCloseProtocolError;
    }
    // The frame length is tested alone first, so a huge 64-bit length fails before the sum with
    // messageHeld could overflow.
    if (h.length > kMaxMessage || messageHeld + h.length > kMaxMessage) {
        *reason = "WebSocket message too large";
        return kCloseTooBig;
    }
    return 0;
}

int32_t RequestEnd(const uint8_t* bytes, int32_t size)
{
    // Either "\n\n" or "\r\n\r\n" ends the request; the result is the offset just past it, -1 if
    // neither is there. "GET /\r\n\r\nX" gives 9.
    for (int32_t i = 0; i + 1 < size; ++i) {
        if (bytes[i] == '\n' && bytes[i + 1] == '\n')
            return i + 2;
        if (i + 3 < size && memcmp(bytes + i, "\r\n\r\n", 4) == 0)
            return i + 4;
    }
    return -1;
}

const char* CheckUpgradeRequest(const uint8_t* bytes, int32_t size, std::string* key)
{
    // Only the method is checked at the start; the request line then goes through the header loop
    // like any other line.
    if (size < 4 || memcmp(bytes, "GET", 3) != 0)
        return "first packet isn't a HTTP request";
    bool haveKey = false, haveConnection = false, haveUpgrade = false;
    const char* text = reinterpret_cast<const char*>(bytes);
    int32_t at = 0;
    while (at < size) {
        int32_t end = at;
        while (end < size && text[end] != '\r' && text[end] != '\n')
            ++end;
        const char* colon = static_cast<const char*>(memchr(text + at, ':', size_t(end - at)));
        if (colon != nullptr) {
            // Header names are not trimmed, so a blank before the colon stops a name from
            // matching.
            const size_t nameLength = size_t(colon - (text + at));
            const char* v = colon + 1;
            const char* vEnd = text + end;
            while (v < vEnd && (*v == ' ' || *v == '\t'))
                ++v;
            while (vEnd > v && (vEnd[-1] == ' ' || vEnd[-1] == '\t'))
                --vEnd;
            const std::string value(v, size_t(vEnd - v));
            // If the key comes more than once, the last one is kept.
            if (SameText(text + at, nameLength, "Sec-WebSocket-Key")) {
                *key = value;
                haveKey = true;
            } else if (SameText(text + at, nameLength, "Connection")) {
                haveConnection = true;
                if (!HasToken(value, "Upgrade"))
                    return "'Connection' does not contain 'Upgrade'";
            } else if (SameText(text + at, nameLength, "Upgrade")) {
                haveUpgrade = true;
                if (!HasToken(value, "websocket"))
                    return "'Upgrade' is not 'websocket'";
            }
        }
        // One CR and one LF are skipped after each line, so an empty line only moves the position
        // on.
        at = end;
        if (at < size && text[at] == '\r')
            ++at;
        if (at < size && text[at] == '\n')
            ++at;
    }
    // An empty key counts as no key at all.
    if (!haveKey || key->empty())
        return "'Sec-WebSocket-Key' was not sent";
    if (!haveConnection)
        return "'Connection' was not sent";
    if (!haveUpgrade)
        return "'Upgrade' was not sent";
    return nullptr;
}

std::string AcceptValue(const std::string& key)
{
    // The key is joined with the fixed GUID of RFC 6455; the length drops the string's terminating
    // NUL.
    static const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    SHA1Context sha;
    SHA1_Reset(&sha);
    SHA1_Input(&sha, key.data(), key.size());
    SHA1_Input(&sha, kGuid, sizeof(kGuid) - 1);
    SHA1_Result(&sha);
    uint8_t digest[20];
    // The five 32-bit hash words are laid out big-endian to form the 20-byte digest, whose Base64
    // text is 28 characters.
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b)
            digest[i * 4 + b] = uint8_t(sha.intermediateHash[i] >> (24 - 8 * b));
    char text[64];
    Base64_Encode(digest, 20, text, sizeof(text));
    return text;
}

} // namespace websocket
