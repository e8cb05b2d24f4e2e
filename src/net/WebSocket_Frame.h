// The WebSocket wire format (RFC 6455) shared by the server side of the
// socket table and its clients: encoding one frame, reading a frame header,
// and judging an opening request. Pure functions over bytes; nothing here
// touches a descriptor.
#pragma once

#include <cstdint>
#include <string>

struct NetBlock;

namespace websocket {

enum Opcode : uint8_t {
    kContinuation = 0,
    kText = 1,
    kBinary = 2,
    kClose = 8,
    kPing = 9,
    kPong = 10,
};

// Status codes of the close frames the runner sends.
constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseTooBig = 1009;

// No message (whole or reassembled) is larger than this.
constexpr uint64_t kMaxMessage = 64ull * 1024 * 1024;
// An opening request longer than this is refused before it ends.
constexpr int32_t kMaxRequest = 8192;

// Writes one frame into out (grown as needed) and answers its size. A
// non-null mask (4 bytes) masks the payload, as clients must.
int32_t EncodeFrame(NetBlock& out, uint8_t opcode, bool final, const uint8_t* payload, int32_t length,
                    const uint8_t* mask);

struct FrameHeader {
    bool final = false;
    uint8_t opcode = 0;
    bool masked = false;
    uint8_t mask[4] = {};
    uint64_t length = 0;      // payload bytes
    int32_t headerSize = 0;   // bytes before the payload
};
// Reads the header at the bytes; false when they do not yet hold all of it.
bool ReadFrameHeader(const uint8_t* bytes, int64_t size, FrameHeader* header);

// Whether a frame breaks the rules: a control frame fragmented or over 125
// bytes, fragments out of order, an unmasked frame where masks are required
// (1002), or a message growing past the cap (1009). Answers 0 when the frame
// is sound, else the close status with the console's reason.
uint16_t CheckFrame(const FrameHeader& header, uint64_t messageHeld, bool fragmented, bool requireMask,
                    const char** reason);

// Where the opening request's header block ends (after its blank line), or
// -1 while the blank line has not arrived.
int32_t RequestEnd(const uint8_t* bytes, int32_t size);

// Judges a whole opening request. On success answers nullptr and sets the
// key; otherwise answers the reason it was refused.
const char* CheckUpgradeRequest(const uint8_t* bytes, int32_t size, std::string* key);

// The Sec-WebSocket-Accept value of a key.
std::string AcceptValue(const std::string& key);

} // namespace websocket
