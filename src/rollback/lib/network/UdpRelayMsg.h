// The messages spoken with a relay server: the record and its wire form
// (integers little-endian, texts in fixed zero-padded fields, at most 1200
// bytes). Decoding reads each field only when the datagram still holds it;
// missing fields stay zero and a player-prefs length is cut to 800.
#pragma once

#include <cstdint>

#include "rollback/lib/Backend.h"

inline constexpr char kRelayMagic[9] = "tamrelay";

enum UdpRelayType : uint8_t {
    kRelayRequestInfo = 1,
    kRelayConnectionRejected = 2,
    kRelayResponseInfo = 3,
    kRelayPing = 4,
    kRelayPong = 5,
    kRelayMsgAck = 6,
    kRelayStartGameRequest = 7,
    kRelayStartGame = 8,
    kRelayEndGame = 9,
    kRelayChecksumReport = 10,
    kRelayChatMsg = 11,
    kRelayPlayerPrefs = 12,
};

struct UdpRelayMsg {
    uint8_t type = 0;
    uint32_t id = 0;
    // request-info
    uint32_t headerValue = 0;
    uint64_t joinValue = 0;
    uint8_t token[16] = {};
    uint8_t prefsEnabled = 0;
    uint32_t latency = 0;
    // connection-rejected
    uint8_t reason = 0;
    // connection-rejected and end-game
    char text[kRelayTextBytes] = {};
    // response-info
    uint8_t roomSize = 0;
    uint8_t yourIndex = 0;
    // ping and pong
    uint64_t time = 0;
    // msg-ack
    uint32_t ackId = 0;
    // start-game-request and start-game: mask; checksum report: frame
    uint32_t mask = 0;
    uint32_t frame = 0;
    uint32_t checksum = 0;
    // chat-msg and player-prefs; start-game carries its sequence here too
    uint32_t source = 0;
    uint32_t destination = 0;
    uint32_t sequence = 0;
    char chat[kChatTextBytes] = {};
    uint32_t prefsLength = 0;
    uint8_t prefs[kPrefsMaxBytes] = {};
};

// Fills message from a datagram that starts with the magic (length > 7).
void UdpRelayMsg_Decode(const uint8_t* bytes, int32_t length, UdpRelayMsg* message);
// Writes the wire form into out (at least 1200 bytes); answers its length.
int32_t UdpRelayMsg_Encode(const UdpRelayMsg& message, uint8_t* out);
