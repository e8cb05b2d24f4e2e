// The lowest layer of the rollback network: a non-blocking IPv4 UDP socket
// behind an abstract back end, the transport that owns it (counts traffic,
// is pumped every poll and sorts each datagram into a peer message or a relay
// message), and the parsers that turn a host text, with or without a port,
// into an IPv4 address.
//
// Main thread only; the socket never blocks. A socket that could not be bound
// keeps descriptor -1: its sends fail with a log line and its receives find
// nothing, so the session stays silent rather than stopping.
#pragma once

#include <cstdint>
#include <memory>
#include <netinet/in.h>

#include "rollback/lib/Backend.h"

struct UdpRelayMsg;

// Every read takes at most this many bytes; longer datagrams arrive cut.
constexpr int kUdpMaxDatagram = 1200;

class UdpBackend {
public:
    virtual ~UdpBackend() = default;
    virtual int32_t Send(const void* bytes, int32_t length, int32_t flags, const sockaddr_in& to) = 0;
    // The datagram length, or -1 when nothing is waiting (or on an error).
    virtual int32_t Receive(void* buffer, sockaddr_in* from, int32_t size) = 0;
};

class UdpSocket : public UdpBackend {
public:
    // Binds any local address and the port (0: one the system chooses).
    explicit UdpSocket(uint16_t port);
    ~UdpSocket() override;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int32_t Send(const void* bytes, int32_t length, int32_t flags, const sockaddr_in& to) override;
    int32_t Receive(void* buffer, sockaddr_in* from, int32_t size) override;
    int Descriptor() const { return descriptor_; }
    // The bound port in host order, 0 when the socket failed.
    uint16_t BoundPort() const { return boundPort_; }

private:
    int descriptor_ = -1;
    uint16_t boundPort_ = 0;
};

class Udp : public IPollSink {
public:
    class Callbacks {
    public:
        virtual ~Callbacks() = default;
        virtual void OnMsg(const sockaddr_in& from, const uint8_t* message, int32_t length) = 0;
        virtual void OnRelayMsg(const sockaddr_in& from, const UdpRelayMsg& message, int32_t length) {}
    };

    // Opens the socket on the port and joins the poll list.
    void Start(uint16_t port, PollSinkList* poll, Callbacks* callbacks);
    // For tests: a back end of their own instead of a socket.
    void StartWith(std::unique_ptr<UdpBackend> socket, PollSinkList* poll, Callbacks* callbacks);
    void Send(const void* bytes, int32_t length, int32_t flags, const sockaddr_in& to);
    bool OnPoll() override;
    // Sorts one datagram (as OnPoll does with each one it reads).
    void Deliver(const sockaddr_in& from, const uint8_t* bytes, int32_t length);

    UdpBackend* Socket() const { return socket_.get(); }
    uint32_t packetsSent = 0;
    uint32_t packetsReceived = 0;
    uint32_t bytesSent = 0;
    uint32_t bytesReceived = 0;

private:
    std::unique_ptr<UdpBackend> socket_;
    Callbacks* callbacks_ = nullptr;
};

// An IPv4 socket address of an address in network order and a host-order port.
sockaddr_in Udp_MakeAddress(uint32_t address, uint16_t port);
// "a.b.c.d" of an address in network order, in a static buffer per call site
// pair (two slots rotate).
const char* Udp_AddressText(uint32_t address);

// A host text, a dotted quad or a name, to an IPv4 address (network order).
bool Udp_ParseHost(const char* text, uint32_t* address);
bool Udp_ParseHost(const wchar_t* text, uint32_t* address);
// "host:port" to an address (network order) and a port (host order).
bool Udp_ParseHostAndPort(const char* text, uint32_t* address, uint16_t* port);
bool Udp_ParseHostAndPort(const wchar_t* text, uint32_t* address, uint16_t* port);
