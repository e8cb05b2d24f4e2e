// The receiving side of the rollback UDP layer as the networked back ends see
// it: Udp::Callbacks gets every peer message and every decoded relay message.
// The socket itself (Udp) and the message records live beside it.
#pragma once

#include <cstdint>

struct sockaddr_in;
struct UdpMsg;
struct UdpRelayMsg;

class Udp {
public:
    class Callbacks {
    public:
        virtual ~Callbacks() = default;
        virtual void OnMsg(const sockaddr_in& from, UdpMsg* message, int32_t length) = 0;
        virtual void OnRelayMsg(const sockaddr_in& from, UdpRelayMsg* message, int32_t length) {}
    };
};
