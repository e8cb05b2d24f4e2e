/*
 * Wraps a POSIX datagram socket as a UdpBackend and runs the Udp transport on top of it. Start or
 * StartWith installs the back end and joins the poll list. Each OnPoll drains every waiting
 * datagram into Deliver, which counts it and passes it to the callbacks as a relay message or a
 * plain peer message. Send counts every outgoing datagram, even when no back end is set. The host
 * parsers check the shape of the text with a regular expression and resolve it through
 * getaddrinfo; the wide-text overloads convert to UTF-8 first.
 */
#include "rollback/lib/network/Udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/Support_Text.h"
#include "rollback/lib/Rollback_Log.h"
#include "rollback/lib/network/UdpRelayMsg.h"

UdpSocket::UdpSocket(uint16_t port)
{
    descriptor_ = socket(AF_INET, SOCK_DGRAM, 0);
    // A failed socket() is logged as a bind failure and leaves descriptor -1, for which Receive
    // logs nothing.
    if (descriptor_ < 0) {
        descriptor_ = -1;
        RollbackLog("UDP could not bind to port %d.\n", port);
        return;
    }
    const int reuse = 1;
    // SO_REUSEADDR lets the port be bound again while an earlier socket on it is still closing; a
    // zero linger means closing does not wait.
    setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const linger off{0, 0};
    setsockopt(descriptor_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    // Non-blocking: recvfrom returns at once with EAGAIN or EWOULDBLOCK when nothing is queued,
    // and that ends the read loop in Udp::OnPoll.
    fcntl(descriptor_, F_SETFL, fcntl(descriptor_, F_GETFL, 0) | O_NONBLOCK);

    sockaddr_in local = Udp_MakeAddress(htonl(INADDR_ANY), port);
    if (bind(descriptor_, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
        close(descriptor_);
        descriptor_ = -1;
        RollbackLog("UDP could not bind to port %d.\n", port);
        return;
    }
    // getsockname reads back the port actually bound, which differs from the argument when port 0
    // let the system choose one.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(descriptor_, reinterpret_cast<sockaddr*>(&bound), &length) < 0) {
        close(descriptor_);
        descriptor_ = -1;
        RollbackLog("UDP failed to get sockname\n");
        return;
    }
    boundPort_ = ntohs(bound.sin_port);
    RollbackLog("UDP bound to port %d.\n", boundPort_);
}

UdpSocket::~UdpSocket()
{
    if (descriptor_ != -1)
        close(descriptor_);
}

int32_t UdpSocket::Send(const void* bytes, int32_t length, int32_t flags, const sockaddr_in& to)
{
    const ssize_t sent = sendto(descriptor_, bytes, static_cast<size_t>(length), flags,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // The error is logged and errno is reset, but the -1 still goes back to the caller; the packet
    // line below is logged either way.
    if (sent == -1) {
        const int error = errno;
        errno = 0;
        RollbackLog("unknown error in sendto (erro: %d  wsaerr: %d).\n", -1, error);
    }
    RollbackLog("sent packet length %d to %s:%d (ret:%d).\n", length, Udp_AddressText(to.sin_addr.s_addr),
                ntohs(to.sin_port), static_cast<int>(sent));
    return static_cast<int32_t>(sent);
}

int32_t UdpSocket::Receive(void* buffer, sockaddr_in* from, int32_t size)
{
    // recvfrom writes the real address size into length; a datagram longer than size is cut to
    // size bytes.
    socklen_t length = sizeof *from;
    const ssize_t got = recvfrom(descriptor_, buffer, static_cast<size_t>(size), 0,
                                 reinterpret_cast<sockaddr*>(from), &length);
    if (got < 0) {
        const int error = errno;
        errno = 0;
        // An empty queue is the normal way out and is not logged, and neither is any error on a
        // socket that never opened.
        if (error != EAGAIN && error != EWOULDBLOCK && descriptor_ != -1)
            RollbackLog("recvfrom WSAGetLastError returned %d (%x).\n", error, error);
        return -1;
    }
    RollbackLog("recvfrom returned (len:%d  from:%s:%d).\n", static_cast<int>(got),
                Udp_AddressText(from->sin_addr.s_addr), ntohs(from->sin_port));
    return static_cast<int32_t>(got);
}

void Udp::Start(uint16_t port, PollSinkList* poll, Callbacks* callbacks)
{
    StartWith(std::make_unique<UdpSocket>(port), poll, callbacks);
}

void Udp::StartWith(std::unique_ptr<UdpBackend> socket, PollSinkList* poll, Callbacks* callbacks)
{
    socket_ = std::move(socket);
    callbacks_ = callbacks;
    // Once it joins the poll list, each pump of that list calls OnPoll, which is where datagrams
    // are read.
    poll->Append(this);
}

void Udp::Send(const void* bytes, int32_t length, int32_t flags, const sockaddr_in& to)
{
    // The counters grow before the null check, so the statistics also include sends made without a
    // back end; they wrap as uint32_t.
    ++packetsSent;
    bytesSent += static_cast<uint32_t>(length);
    if (socket_ != nullptr)
        socket_->Send(bytes, length, flags, to);
}

void Udp::Deliver(const sockaddr_in& from, const uint8_t* bytes, int32_t length)
{
    ++packetsReceived;
    bytesReceived += static_cast<uint32_t>(length);
    if (callbacks_ == nullptr)
        return;
    // The length test keeps the eight-byte comparison inside the datagram. Only datagrams of at
    // least 8 bytes that start with kRelayMagic go to OnRelayMsg, together with their full length.
    if (length > 7 && std::memcmp(bytes, kRelayMagic, 8) == 0) {
        UdpRelayMsg message;
        UdpRelayMsg_Decode(bytes, length, &message);
        callbacks_->OnRelayMsg(from, message, length);
    } else {
        callbacks_->OnMsg(from, bytes, length);
    }
}

bool Udp::OnPoll()
{
    if (socket_ == nullptr)
        return true;
    // One stack buffer serves every datagram of the poll; Deliver must be done with the bytes
    // before the next Receive overwrites them.
    uint8_t buffer[kUdpMaxDatagram];
    // The loop reads until the back end reports -1, so one poll empties the queue.
    for (;;) {
        sockaddr_in from{};
        const int32_t length = socket_->Receive(buffer, &from, kUdpMaxDatagram);
        if (length < 0)
            break;
        Deliver(from, buffer, length);
    }
    return true;
}

sockaddr_in Udp_MakeAddress(uint32_t address, uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

const char* Udp_AddressText(uint32_t address)
{
    // Two buffers are used in turn, so a text stays valid until two more calls have been made. Two
    // addresses can appear in one log line, but a third call in the same expression would
    // overwrite the first.
    static char texts[2][INET_ADDRSTRLEN];
    static int next = 0;
    char* text = texts[next];
    next ^= 1;
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, INET_ADDRSTRLEN);
    return text;
}

namespace {

bool Resolve(const std::string& host, uint32_t* address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Only the first result's address is kept, in the network order that sockaddr_in holds it in;
    // the socket type in the hints only filters the list.
    const int answer = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (answer != 0) {
        RollbackLog("Failed getting address info for: %s. Error code: %d\n", host.c_str(), answer);
        return false;
    }
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

// Wide text to UTF-8; code points past 0x10FFFF (and surrogates) become U+FFFD.
std::string WideToUtf8(const wchar_t* text)
{
    std::string out;
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        uint32_t cp = static_cast<uint32_t>(*p);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            cp = 0xFFFD;
        char bytes[4];
        // Each code point adds as many bytes as Utf8Encode reports writing into the four-byte
        // buffer.
        out.append(bytes, static_cast<size_t>(Utf8Encode(bytes, cp)));
    }
    return out;
}

}  // namespace

bool Udp_ParseHost(const char* text, uint32_t* address)
{
    // The second alternative accepts any non-empty text, so the match fails only on empty text and
    // every other text goes to the resolver.
    static const std::regex shape(R"(^(\d{1,3}(?:\.\d{1,3}){3}|.+)$)", std::regex::ECMAScript);
    std::cmatch match;
    if (!std::regex_match(text, match, shape)) {
        RollbackLog("Error parsing address: %s\n", text);
        return false;
    }
    if (!Resolve(match[1].str(), address))
        return false;
    // The port is logged as -1 because this form carries none.
    RollbackLog("ParseAddress r - addr: %d, port: %d\n", static_cast<int>(*address), -1);
    return true;
}

bool Udp_ParseHostAndPort(const char* text, uint32_t* address, uint16_t* port)
{
    static const std::regex shape(R"(^(\d{1,3}(?:\.\d{1,3}){3}|[^:]+):(\d+)$)", std::regex::ECMAScript);
    std::cmatch match;
    if (!std::regex_match(text, match, shape))
        return false;
    // An unsigned decimal that must fit 64 bits; the port keeps its low 16.
    uint64_t number = 0;
    for (char c : match[2].str()) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Rejects a number whose next digit would pass UINT64_MAX: number * 10 + digit fits
        // exactly when number <= (UINT64_MAX - digit) / 10 in integer division.
        if (number > (UINT64_MAX - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    // The port is written only after the host resolves, and Resolve writes the address only on
    // success, so a failure leaves both outputs untouched. "70000" passes and keeps 4464, which is
    // 70000 mod 65536.
    if (!Resolve(match[1].str(), address))
        return false;
    *port = static_cast<uint16_t>(number);
    RollbackLog("ParseAddress r - addr: %d, port: %d\n", static_cast<int>(*address), *port);
    return true;
}

bool Udp_ParseHost(const wchar_t* text, uint32_t* address)
{
    // The converted string lives until the call returns, which covers its whole use inside the
    // narrow overload.
    return Udp_ParseHost(WideToUtf8(text).c_str(), address);
}

bool Udp_ParseHostAndPort(const wchar_t* text, uint32_t* address, uint16_t* port)
{
    return Udp_ParseHostAndPort(WideToUtf8(text).c_str(), address, port);
}
