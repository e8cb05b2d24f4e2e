// The wire constants of the framed-packet protocol and its handshake, shared
// by the client side here, the server side and the test peers (which read
// their values from this header), so the two ends cannot drift apart.
//
// A framed packet is three little-endian 32-bit words {magic, 12, payload
// length} and the payload. The stream reader also cuts out debugger requests
// {magic, 44, total length including the header, ...}. The handshake: the
// server greets with the 18-byte text below (its zero byte included), the
// client answers {u64 answer, u32 16, u32 reserved 0}, the server confirms
// {u64 confirmation, u32 12}; a client the server will not take gets the
// 6-byte refusal instead.
#pragma once

#include <cstdint>

namespace net_protocol {

constexpr uint32_t kFramedMagic = 0xDEADC0DEu;
constexpr uint32_t kFramedHeaderSize = 12;
constexpr uint32_t kDebugMagic = 0xBE11C0DEu;
constexpr uint32_t kDebugHeaderWord = 44;

// Lengths a header may claim before the connection is judged broken: no game
// packet is larger than 64 MiB, and a debugger request holds at least its
// 16-byte header and at most 4 MiB.
constexpr uint64_t kMaxFramedPayload = 64ull * 1024 * 1024;
constexpr uint64_t kMinDebugRequest = 16;
constexpr uint64_t kMaxDebugRequest = 4ull * 1024 * 1024;

constexpr char kGreeting[] = "KL:Forges-Connect";
constexpr int32_t kGreetingSize = 18;   // the text and its zero byte
static_assert(sizeof(kGreeting) == kGreetingSize, "the greeting travels with its zero byte");

constexpr uint64_t kAnswer = 0x4B4C46524745A11Cull;
constexpr uint32_t kAnswerSize = 16;
constexpr uint64_t kConfirmation = 0xC0F1A11E5EEDF00Dull;
constexpr uint32_t kConfirmationSize = 12;

constexpr char kRefusal[] = "KL:BYE";
constexpr int32_t kRefusalSize = 6;     // sent without a zero byte

// The protocol's words are little-endian on the wire.
inline uint32_t Word(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void PutWord(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Networking events reach scripts as "other" events of this subtype.
constexpr int32_t kNetworkEventSubtype = 68;

} // namespace net_protocol
