// The operating-system side of vxSocket over POSIX sockets, IPv4 only.
// Every send passes MSG_NOSIGNAL, so a peer that has gone away makes a send
// fail with an error result instead of raising SIGPIPE; every wait is a
// poll, so descriptors above 1023 are as good as any.
#include "net/vxSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"
#include "net/Network_Main.h"

// Written only by ResolveAddress when a look-up fails, and returned as their result by the callers
// that resolve. A later successful look-up does not clear it.
int32_t g_NetworkLastResolveError = 0;

namespace {

// Turns a host into an IPv4 address with port 0. A null host is read as the empty string,
// "localhost" becomes the loopback literal, a dotted address is parsed with no look-up, and
// anything else goes to getaddrinfo, restricted to IPv4, taking the first answer. The caller sets
// the port afterwards.
bool ResolveAddress(const char* host, sockaddr_in* out)
{
    memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    if (host == nullptr)
        host = "";
    if (strcmp(host, "localhost") == 0)
        host = "127.0.0.1";
    // inet_pton returns 1 only for a well-formed dotted quad; anything else falls through to the
    // resolver.
    if (inet_pton(AF_INET, host, &out->sin_addr) == 1)
        return true;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(host, nullptr, &hints, &found);
    if (error != 0 || found == nullptr) {
        g_pConsole->Output("getaddrinfo(%s) (ipv4) - failed with error %d\n", host, error);
        // getaddrinfo could report success with an empty list; EAI_NONAME is stored in that case,
        // so the recorded error is never 0 after a failure.
        g_NetworkLastResolveError = error != 0 ? error : EAI_NONAME;
        if (found != nullptr)
            freeaddrinfo(found);
        return false;
    }
    // With ai_family fixed to AF_INET, every entry holds a sockaddr_in, so the cast holds; only
    // the first entry is used.
    out->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// Splits milliseconds into the timeval that SO_RCVTIMEO and SO_SNDTIMEO take: 2500 ms gives 2 s
// and 500000 µs, and 120 gives 0 s and 120000 µs. Returns setsockopt's 0 or -1.
int32_t ApplyTimeout(int fd, int option, int32_t ms)
{
    timeval tv = {};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// One datagram to an address: 0 all bytes went, -3 fewer, -2 the send failed.
int32_t SendDatagram(int fd, const sockaddr_in& to, const uint8_t* bytes, int32_t length)
{
    const ssize_t sent =
        sendto(fd, bytes, size_t(length), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (sent < 0)
        return NET_ERR_SEND;
    // A short count is reported as NET_ERR_PARTIAL and never counted as success.
    return sent == length ? 0 : NET_ERR_PARTIAL;
}

} // namespace

int32_t Network_PlatformStart()
{
    return 0;
}

bool Network_ResolveToText(const char* host, char* out, int32_t outSize)
{
    sockaddr_in address;
    if (!ResolveAddress(host, &address))
        return false;
    // inet_ntop fails, giving false, when outSize cannot hold the dotted text; 16 bytes fit any
    // IPv4 address.
    return inet_ntop(AF_INET, &address.sin_addr, out, socklen_t(outSize)) != nullptr;
}

int32_t vxSocket::CreateDescriptor()
{
    // Only type 1 gets a datagram descriptor; every other code, 4 and 5 included, gets a stream
    // socket. SOCK_CLOEXEC keeps the descriptor out of child processes.
    const int kind = m_type == SOCKET_UDP ? SOCK_DGRAM : SOCK_STREAM;
    m_descriptor = socket(AF_INET, kind | SOCK_CLOEXEC, 0);
    // A fresh descriptor has never had SO_BROADCAST set, so SendBroadcast must set it again.
    m_broadcastOn = false;
    return m_descriptor;
}

int32_t vxSocket::CreateServerSocket()
{
    // Only TCP, WS and UDP may act as servers; the other types are refused before any descriptor
    // is made. An existing descriptor is reused.
    if (m_type != SOCKET_TCP && m_type != SOCKET_WS && m_type != SOCKET_UDP)
        return -1;
    if (m_descriptor < 0 && CreateDescriptor() < 0) {
        g_pConsole->Output("Error: Can't create socket\n");
        return -1;
    }
    if (m_type != SOCKET_UDP) {
        const int on = 1;
        // Disables Nagle so small packets leave at once. A failure returns -1 before linger,
        // non-blocking mode and the timeouts are applied.
        int r = setsockopt(m_descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        if (r != 0)
            return r;
        // The debugger's connections are reset when closed; others close
        // normally.
        linger l = {};
        // l_linger stays 0, so with l_onoff set, close drops unsent data and resets the
        // connection.
        l.l_onoff = m_debugger ? 1 : 0;
        r = setsockopt(m_descriptor, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        if (r != 0)
            return r;
        // A restarted game may listen again on a port whose last connections
        // are still in TIME_WAIT.
        setsockopt(m_descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    int nonBlocking = 1;
    // A failure here is only printed; the socket stays blocking and set-up continues.
    if (ioctl(m_descriptor, FIONBIO, &nonBlocking) != 0)
        g_pConsole->Output("Error: Can't put socket into ASYNC mode\n");
    // Also stores the timeouts; yields 0 or setsockopt's -1.
    return SetTimeouts(m_readTimeout, m_writeTimeout);
}

int32_t vxSocket::BindPort(int32_t port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    // Defaults to every interface. m_bindAddress must be numeric, because no name look-up happens
    // here.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (m_bindAddress[0] != '\0' && inet_pton(AF_INET, m_bindAddress, &address.sin_addr) != 1) {
        g_pConsole->Output("Error: Socket %d Can't bind address %s\n", m_descriptor, m_bindAddress);
        return -1;
    }
    address.sin_port = htons(uint16_t(port));
    const int r = bind(m_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // r is always -1 on this path; errno carries the reason.
    if (r != 0)
        g_pConsole->Output("Error: Socket %d Can't bind port %d -- %d\n", m_descriptor, r, errno);
    return r;
}

int32_t vxSocket::Listen(int32_t backlog)
{
    const int r = listen(m_descriptor, backlog);
    if (r != 0)
        g_pConsole->Output("Error: Can't listen to socket\n");
    return r;
}

int32_t vxSocket::Accept()
{
    if (m_descriptor < 0)
        return -1;
    // The peer's address is not taken here; ReadPeerAddress fetches it afterwards. On the
    // non-blocking listener, "none waiting" also comes back as -1 (EAGAIN).
    return accept4(m_descriptor, nullptr, nullptr, SOCK_CLOEXEC);
}

void vxSocket::ReadPeerAddress()
{
    sockaddr_in peer = {};
    socklen_t length = sizeof(peer);
    // Any failure (no descriptor, or not connected) clears the ip and port rather than leaving an
    // older peer's values.
    if (m_descriptor < 0 || getpeername(m_descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        m_ip[0] = '\0';
        m_otherPort = 0;
        return;
    }
    const uint32_t a = ntohl(peer.sin_addr.s_addr);
    snprintf(m_ip, sizeof(m_ip), "%d.%d.%d.%d", int(a >> 24), int(a >> 16 & 255), int(a >> 8 & 255), int(a & 255));
    m_otherPort = ntohs(peer.sin_port);
}

int32_t vxSocket::Recv(uint8_t* buffer, int32_t size, int32_t flags)
{
    // MSG_DONTWAIT makes every read non-blocking whatever the descriptor's mode. With nothing
    // waiting the result is -1; on a stream, 0 means the peer closed.
    return int32_t(recv(m_descriptor, buffer, size_t(size), flags | MSG_DONTWAIT));
}

int32_t vxSocket::RecvFrom(uint8_t* buffer, int32_t size, const char** address, int32_t* port)
{
    // The sender's text lives until the next call, as the callers expect.
    static char text[INET_ADDRSTRLEN];
    sockaddr_in from = {};
    socklen_t fromLength = sizeof(from);
    const ssize_t n = recvfrom(m_descriptor, buffer, size_t(size), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
    // On failure, address and port are left untouched.
    if (n < 0)
        return -1;
    // A failed conversion leaves an empty sender text rather than the previous call's text.
    if (inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text)) == nullptr)
        text[0] = '\0';
    *address = text;
    *port = ntohs(from.sin_port);
    return int32_t(n);
}

int32_t vxSocket::Available()
{
    int waiting = 0;
    // A failed ioctl reads as nothing waiting.
    if (m_descriptor < 0 || ioctl(m_descriptor, FIONREAD, &waiting) != 0)
        return 0;
    return waiting;
}

int32_t vxSocket::NextDatagramSize()
{
    if (m_descriptor < 0)
        return -1;
    // For stream types FIONREAD counts all buffered bytes, not one message; 0 maps to -1.
    if (m_type != SOCKET_UDP) {
        const int32_t waiting = Available();
        return waiting > 0 ? waiting : -1;
    }
    // The true length of the next datagram even when it is empty (the
    // byte count alone cannot tell an empty datagram from none).
    uint8_t probe;
    // MSG_TRUNC makes recv report the datagram's full length though only one byte is copied, and
    // MSG_PEEK leaves it queued. A 1200-byte datagram gives 1200, an empty one 0, and none -1.
    const ssize_t n = recv(m_descriptor, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    return n < 0 ? -1 : int32_t(n);
}

int32_t vxSocket::Send(const uint8_t* bytes, int32_t length)
{
    if (m_descriptor < 0)
        return -1;
    // On a stream the count sent may be less than length; -1 on error.
    return int32_t(send(m_descriptor, bytes, size_t(length), MSG_NOSIGNAL));
}

int32_t vxSocket::SendToAddress(const char* host, int32_t port, const uint8_t* bytes, int32_t length)
{
    sockaddr_in to;
    // A resolver failure returns the resolver's code, before the descriptor is checked.
    if (!ResolveAddress(host, &to))
        return g_NetworkLastResolveError;
    to.sin_port = htons(uint16_t(port));
    if (m_descriptor < 0)
        return NET_ERR_DESCRIPTOR;
    return SendDatagram(m_descriptor, to, bytes, length);
}

int32_t vxSocket::SendBroadcast(int32_t port, const uint8_t* bytes, int32_t length)
{
    if (m_descriptor < 0) {
        // With no descriptor, a UDP one is made whatever the socket's type, by swapping m_type
        // around CreateDescriptor and then restoring it.
        const int32_t type = m_type;
        m_type = SOCKET_UDP;
        CreateDescriptor();
        m_type = type;
        if (m_descriptor < 0)
            return NET_ERR_DESCRIPTOR;
    }
    // Set on any descriptor before its first broadcast: without it the
    // kernel refuses every datagram to the broadcast address.
    if (!m_broadcastOn) {
        const int on = 1;
        if (setsockopt(m_descriptor, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0)
            g_pConsole->Output("Error setting SO_BROADCAST\n");
        else
            m_broadcastOn = true;
    }
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    to.sin_port = htons(uint16_t(port));
    return SendDatagram(m_descriptor, to, bytes, length);
}

int32_t vxSocket::Connect(const char* host, int32_t port)
{
    // Recorded even when the look-up below fails.
    m_port = port;
    sockaddr_in address;
    if (!ResolveAddress(host, &address))
        return g_NetworkLastResolveError;
    address.sin_port = htons(uint16_t(port));
    // m_ip receives the resolved dotted address before the connect is attempted.
    inet_ntop(AF_INET, &address.sin_addr, m_ip, sizeof(m_ip));
    if (m_descriptor < 0) {
        m_descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_descriptor < 0) {
            g_pConsole->Output("socket error connecting %d\n", errno);
            return NET_ERR_DESCRIPTOR;
        }
    }
    const int oldFlags = fcntl(m_descriptor, F_GETFL, 0);
    // Non-blocking, so connect returns at once with EINPROGRESS; that case is not an error.
    fcntl(m_descriptor, F_SETFL, oldFlags | O_NONBLOCK);
    if (connect(m_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS) {
        g_pConsole->Output("socket error connecting %d\n", errno);
        CloseDescriptor();
        return NET_ERR_DESCRIPTOR;
    }
    // In async mode the descriptor stays non-blocking, and the tick finishes the connect through
    // PollConnect, timing it from m_connectStart.
    if (g_NetworkSettings.asyncConnect) {
        m_connecting = true;
        m_connectStart = Timing_Time();
        return 0;
    }
    pollfd p = {m_descriptor, POLLOUT, 0};
    int ready;
    do {
        // Waits for writability and retries when a signal interrupts. A configured timeout of 0 or
        // less polls with 0 ms.
        ready = poll(&p, 1, g_NetworkSettings.connectTimeout > 0 ? g_NetworkSettings.connectTimeout : 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        g_pConsole->Output("Socket error selecting %d\n", errno);
        CloseDescriptor();
        return NET_ERR_WAIT;
    }
    if (ready == 0) {
        g_pConsole->Output("Socket timeout connecting\n");
        CloseDescriptor();
        return NET_ERR_TIMEOUT;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    // Writability only says the attempt has ended; SO_ERROR says whether it succeeded.
    getsockopt(m_descriptor, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        g_pConsole->Output("Socket error connecting %d\n", error);
        CloseDescriptor();
        return NET_ERR_DESCRIPTOR;
    }
    // The old blocking mode returns only after a finished connect; every failure closes the
    // descriptor instead.
    fcntl(m_descriptor, F_SETFL, oldFlags);
    return 0;
}

int32_t vxSocket::PollConnect()
{
    // The async connect's check, which never waits: 0 still running, 1 connected, -1 failed or no
    // descriptor.
    pollfd p = {m_descriptor, POLLOUT, 0};
    if (m_descriptor < 0)
        return -1;
    // A poll error reads as still running.
    if (poll(&p, 1, 0) <= 0)
        return 0;
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(m_descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return -1;
    return 1;
}

int32_t vxSocket::SetTimeouts(int32_t readMs, int32_t writeMs)
{
    // Kept even with no descriptor, so CreateServerSocket can apply them later.
    m_readTimeout = readMs;
    m_writeTimeout = writeMs;
    if (m_descriptor < 0)
        return 0;
    // The read timeout goes first; if it fails, the write timeout is not applied.
    const int32_t r = ApplyTimeout(m_descriptor, SO_RCVTIMEO, readMs);
    if (r != 0)
        return r;
    return ApplyTimeout(m_descriptor, SO_SNDTIMEO, writeMs);
}

int32_t vxSocket::ClearLinger()
{
    linger l = {};
    // An all-zero linger turns lingering off, undoing the reset-on-close that CreateServerSocket
    // sets for debugger sockets.
    return setsockopt(m_descriptor, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

void vxSocket::CloseDescriptor()
{
    if (m_descriptor < 0)
        return;
    close(m_descriptor);
    m_descriptor = -1;
    // Cleared because the next descriptor starts without SO_BROADCAST.
    m_broadcastOn = false;
}

void vxSocket::ShutdownAndClose()
{
    if (m_descriptor >= 0)
        shutdown(m_descriptor, SHUT_RDWR);
    CloseDescriptor();
}

bool vxSocket::PeerClosed()
{
    if (m_descriptor < 0)
        return true;
    uint8_t probe;
    // Only a peek of 0 bytes, an orderly end of stream, counts as closed; waiting data, EAGAIN and
    // other errors all read as open.
    return recv(m_descriptor, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool vxSocket::WaitReadable(int32_t milliseconds)
{
    if (m_descriptor < 0)
        return false;
    pollfd p = {m_descriptor, POLLIN, 0};
    // A poll error reads as not readable.
    return poll(&p, 1, milliseconds) > 0;
}

// Polls every descriptor once without waiting. A descriptor is marked ready for data, an error or
// a hang-up, so a closed peer also shows up. Returns the ready count, or 0 on a poll error.
int32_t Network_PollReadable(const int32_t* descriptors, int32_t count, uint8_t* ready)
{
    pollfd stackSet[64];
    // Up to 64 descriptors use the stack array; more use a heap array, freed below.
    pollfd* set = count <= 64 ? stackSet : new pollfd[size_t(count)];
    for (int32_t i = 0; i < count; ++i)
        set[i] = {descriptors[i], POLLIN, 0};
    int n = poll(set, nfds_t(count), 0);
    for (int32_t i = 0; i < count; ++i)
        ready[i] = n > 0 && (set[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    if (set != stackSet)
        delete[] set;
    return n < 0 ? 0 : n;
}
