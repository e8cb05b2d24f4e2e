// Reliable UDP: a datagram socket switched to reliable mode sends every
// network_send_udp message with a checksum and a message id, keeps it and
// sends it again until the receiver acknowledges the id. The receiver checks
// the checksum, delivers each new id once and acknowledges the ids it got in
// batches.
//
// A message (little-endian 32-bit words): checksum over bytes 4.. (the
// project's CRC-32, started at 0xFFFFFFFF without the final inversion),
// type (0 unreliable, 1 reliable, 2 acknowledgement; only the low byte is
// read), message id, then the payload or the acknowledged ids.
//
// Bounds a remote sender cannot push past: 64 peers per socket (a peer idle
// for 60 s is forgotten), 1024 unacknowledged messages per socket, ten
// resends before a message is given up, acknowledgements taken only from
// the address a message was sent to. Received ids are remembered for as long
// as a sender may still resend them, so a late copy is never delivered twice.
// Acknowledgements are sent once and never acknowledged themselves.
//
// Locks: everything runs under "SocketMutex" (the sends take it again
// through the socket table; it is recursive).
#pragma once

#include <cstdint>

constexpr int32_t kRelyHeaderSize = 12;
constexpr int32_t kRelyMaxPeersPerSocket = 64;
constexpr int32_t kRelyMaxPendingPerSocket = 1024;
constexpr int32_t kRelyMaxResends = 10;

// Sends length bytes as one reliable message through the socket. Returns the
// payload bytes sent, -4 when no more than the header went out, the send's
// negative result, or -1 when the socket already waits on 1024 messages.
int32_t Rely_SendReliable(int32_t socketId, const char* address, int32_t port, const uint8_t* bytes,
                          int32_t length);

// Checks one datagram that reached a reliable socket. Returns the payload to
// deliver (its length in *payloadLength) or null when nothing is delivered.
const uint8_t* Rely_Receive(int32_t socketId, const uint8_t* datagram, int32_t length, const char* address,
                            int32_t port, int32_t* payloadLength);

// Sends due acknowledgements and resends overdue messages; the networking
// tick calls it at the end of its pass.
void Rely_Tick();

// "resend_time" (at most 30 s) or "ack_send_time" (at most 10 s), names
// compared without case, the value a decimal number. False when refused.
bool Rely_SetOption(const char* name, const char* value);

// A freed socket slot takes its peers and waiting messages with it, so a
// later socket in the same slot never resends them.
void Rely_ForgetSocket(int32_t socketId);

// Forgets every peer and message and restores the default timings.
void Rely_Reset();

// Observers for tests and the debugger: messages waiting for their
// acknowledgement and peers known.
int32_t Rely_PendingCount();
int32_t Rely_PeerCount();
