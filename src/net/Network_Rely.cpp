/*
 * Gives reliable delivery to the datagram sockets in the table. A reliable send puts the payload
 * behind a 12-byte header, sends it and keeps the sealed copy in g_pending until an
 * acknowledgement from the same address removes it; Rely_Tick resends overdue copies and gives
 * them up after the resend limit. On the receiving side, each remote address and port on a socket
 * becomes a RelyPeer. The peer remembers the ids it has received, so copies are dropped, and it
 * queues those ids for a batched acknowledgement. The batch goes out when the ring nearly fills or
 * when the acknowledgement time passes. Every entry point takes SocketMutex, so the peer list, the
 * pending list and the shared id counter all change under one lock.
 */
#include "net/Network_Rely.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include "containers/Buffer_Table.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Hashes.h"
#include "foundation/Support_Timing.h"
#include "net/Network_Main.h"
#include "net/vxSocket.h"

namespace {

constexpr int32_t kTypeUnreliable = 0;
constexpr int32_t kTypeReliable = 1;
constexpr int32_t kTypeAck = 2;
// The acknowledgement ring has 255 slots so that its uint8_t indices stay within 0..254.
constexpr int kRingSize = 255;
// An idle peer is dropped only when nothing is waiting in its ring.
constexpr int64_t kPeerIdleMicros = 60 * 1000000LL;
// A flood of fresh ids from one peer cannot grow its memory of ids past this.
constexpr size_t kMaxRememberedIds = 16384;

// These are the seconds between resends and the longest a peer's waiting ids go without an
// acknowledgement. Rely_SetOption changes them and Rely_Reset restores these values.
float g_resendTime = 3.0f;
float g_ackSendTime = 1.0f;
// One counter numbers both the reliable messages and the acknowledgements of every socket, so an
// id is unique until the counter wraps after 2^32 uses. RemoveAcknowledged counts on this when it
// stops at the first id that matches.
uint32_t g_nextId = 1;

// One remote address and port seen on one socket. ring[read..write) holds the received ids that
// are not yet acknowledged, in arrival order. seen maps each remembered id to the time it first
// arrived.
struct RelyPeer {
    std::string address;
    int32_t port = 0;
    int32_t socketId = 0;
    uint32_t ring[kRingSize] = {};
    uint8_t read = 0;
    uint8_t write = 0;
    int64_t lastAck = 0;
    int64_t lastHeard = 0;
    // Every id received within the span a sender may resend it, with the time
    // it first arrived.
    std::unordered_map<uint32_t, int64_t> seen;

    // Counts the ring across the wrap: read 250 and write 3 give 3 + 255 - 250 = 8.
    int Waiting() const { return write >= read ? write - read : write + kRingSize - read; }
    std::vector<uint8_t> BuildAck() const;
};

// A reliable message that was sent but is not yet acknowledged. buffer owns the sealed message
// exactly as it was sent, and is freed when the message is acknowledged, given up or its socket is
// forgotten. resends counts the sends after the first.
struct RelyPending {
    uint32_t id;
    int32_t buffer;
    std::string address;
    int32_t port;
    int32_t socketId;
    int64_t sendTime;
    int32_t resends;
};

std::list<RelyPeer> g_peers;
std::list<RelyPending> g_pending;   // oldest send first

void PutWord(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t Word(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Header with type and id, then the checksum over everything after it.
void SealMessage(uint8_t* message, int32_t size, int32_t type, uint32_t id)
{
    PutWord(message + 4, uint32_t(type));
    PutWord(message + 8, id);
    // The checksum is written last because it covers bytes 4 onward, which include the type and id
    // just written.
    PutWord(message, Crc32_Buffer(message + 4, size - 4));
}

double Seconds(int64_t micros)
{
    return double(micros) / 1000000.0;
}

// Remembered ids are kept while a copy may still come: every resend plus the
// wait for its acknowledgement, and a second of slack.
int64_t RememberMicros()
{
    // With the defaults this is 3 s * 11 sends + 1 s + 1 s = 35 s, which is 35,000,000
    // microseconds.
    return int64_t((double(g_resendTime) * (kRelyMaxResends + 1) + g_ackSendTime + 1.0) * 1000000.0);
}

// Returns -1 when the id is out of range or the slot holds no socket (a server or nothing);
// otherwise it returns the socket's own send result.
int32_t SendDatagram(int32_t socketId, const char* address, int32_t port, const uint8_t* bytes, int32_t size)
{
    MutexLock lock(Network_SocketMutex());
    if (socketId < 0 || socketId >= NET_MAX_SOCKETS)
        return -1;
    SSocketEntry& e = g_SocketTable[socketId];
    if (!e.inUse || e.socket == nullptr)
        return -1;
    return e.socket->SendTo(address, port, bytes, size, false);
}

void SendAck(RelyPeer& peer)
{
    // An acknowledgement is a 12-byte header followed by the waiting ids as 32-bit words, and it
    // takes an id of its own from g_nextId.
    const std::vector<uint8_t> ids = peer.BuildAck();
    if (!ids.empty()) {
        std::vector<uint8_t> message(kRelyHeaderSize + ids.size());
        std::memcpy(message.data() + kRelyHeaderSize, ids.data(), ids.size());
        SealMessage(message.data(), int32_t(message.size()), kTypeAck, g_nextId++);
        SendDatagram(peer.socketId, peer.address.c_str(), peer.port, message.data(), int32_t(message.size()));
    }
    // The ring is emptied and the timer restarted even when nothing was waiting or the send
    // failed. The acknowledgement is never repeated; a resent copy puts the id back into the ring.
    peer.read = peer.write;
    peer.lastAck = Timing_Time();
}

void QueueForAck(RelyPeer& peer, uint32_t id)
{
    peer.ring[peer.write] = id;
    peer.write = uint8_t((peer.write + 1) % kRingSize);
    // At 254 waiting ids the batch goes out at once, because one more id would make write equal
    // read and the ring would look empty.
    if (peer.Waiting() == kRingSize - 1)
        SendAck(peer);
}

int32_t CountPeersOf(int32_t socketId)
{
    int32_t n = 0;
    for (const RelyPeer& p : g_peers)
        n += p.socketId == socketId;
    return n;
}

// An onlySocket of -1 sweeps the peers of every socket.
void DropIdlePeers(int64_t now, int32_t onlySocket)
{
    for (auto it = g_peers.begin(); it != g_peers.end();) {
        const bool mine = onlySocket < 0 || it->socketId == onlySocket;
        if (mine && now - it->lastHeard > kPeerIdleMicros && it->Waiting() == 0)
            it = g_peers.erase(it);
        else
            ++it;
    }
}

RelyPeer* FindPeer(int32_t socketId, const char* address, int32_t port, bool make)
{
    for (RelyPeer& p : g_peers)
        if (p.socketId == socketId && p.port == port && p.address == address)
            return &p;
    if (!make)
        return nullptr;
    const int64_t now = Timing_Time();
    // At the per-socket limit, the idle peers of that socket are swept first. If all 64 are still
    // live, the new address gets no peer and its packet is discarded.
    if (CountPeersOf(socketId) >= kRelyMaxPeersPerSocket) {
        DropIdlePeers(now, socketId);
        if (CountPeersOf(socketId) >= kRelyMaxPeersPerSocket)
            return nullptr;
    }
    RelyPeer& p = g_peers.emplace_back();
    p.address = address;
    p.port = port;
    p.socketId = socketId;
    p.lastAck = now;
    p.lastHeard = now;
    return &p;
}

// True for an id not received before. A copy is announced and acknowledged
// again (its first acknowledgement may be what was lost).
bool RecordReceived(int32_t socketId, const char* address, int32_t port, uint32_t id)
{
    RelyPeer* peer = FindPeer(socketId, address, port, true);
    if (peer == nullptr) {
        g_pConsole->Output("RELY: too many peers on socket %d, discarding packet from %s:%d\n", socketId, address,
                           port);
        return false;
    }
    const int64_t now = Timing_Time();
    peer->lastHeard = now;
    if (peer->seen.count(id) != 0) {
        g_pConsole->Output("Already received packet %d from %s:%d\n", int32_t(id), address, port);
        QueueForAck(*peer, id);
        return false;
    }
    if (peer->seen.size() >= kMaxRememberedIds)
        return false;   // not remembered, not acknowledged: the sender tries again later
    peer->seen.emplace(id, now);
    QueueForAck(*peer, id);
    return true;
}

void FreePending(const RelyPending& p)
{
    if (GetBuffer(p.buffer) != nullptr)
        FreeBuffer(p.buffer);
}

// count is the number of whole 4-byte ids. Each id frees at most the first pending message with
// that id, and only when the acknowledgement came from the address the message went to. Either
// way, the search for that id stops there.
void RemoveAcknowledged(int32_t socketId, const char* address, int32_t port, const uint8_t* ids, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t id = Word(ids + 4 * i);
        for (auto it = g_pending.begin(); it != g_pending.end(); ++it) {
            if (it->id != id)
                continue;
            // Only the address the message went to may acknowledge it.
            if (it->socketId == socketId && it->port == port && it->address == address) {
                FreePending(*it);
                g_pending.erase(it);
            }
            break;
        }
    }
}

int32_t PendingOf(int32_t socketId)
{
    int32_t n = 0;
    for (const RelyPending& p : g_pending)
        n += p.socketId == socketId;
    return n;
}

void GiveUp(const RelyPending& p)
{
    g_pConsole->Output("RELY: giving up on packet %d to %s:%d\n", int32_t(p.id), p.address.c_str(), p.port);
    FreePending(p);
}

} // namespace

// Copies from read up to write, wrapping at 255: read 253 and write 1 give slots 253, 254 and 0,
// which is 12 bytes.
std::vector<uint8_t> RelyPeer::BuildAck() const
{
    std::vector<uint8_t> ids(size_t(Waiting()) * 4);
    size_t k = 0;
    for (int i = read; i != write; i = (i + 1) % kRingSize, k += 4)
        PutWord(ids.data() + k, ring[i]);
    return ids;
}

int32_t Rely_SendReliable(int32_t socketId, const char* address, int32_t port, const uint8_t* bytes,
                          int32_t length)
{
    MutexLock lock(Network_SocketMutex());
    // This bound keeps length + 12 within int32_t.
    if (length < 0 || length > INT32_MAX - kRelyHeaderSize)
        return -1;
    // The cap counts only this socket's waiting messages.
    if (PendingOf(socketId) >= kRelyMaxPendingPerSocket)
        return -1;
    const uint32_t id = g_nextId++;
    const int32_t size = length + kRelyHeaderSize;
    const int32_t buffer = CreateBuffer(size, 3, 1);
    IBuffer* b = GetBuffer(buffer);
    if (b == nullptr)
        return -1;
    if (length > 0)
        std::memcpy(b->m_pData + kRelyHeaderSize, bytes, size_t(length));
    SealMessage(b->m_pData, size, kTypeReliable, id);
    b->m_usedSize = size;
    const int32_t sent = SendDatagram(socketId, address, port, b->m_pData, size);
    // The message is kept even when the first send fails; once it is due, the tick sends it again
    // and gives it up if that send fails too.
    g_pending.push_back({id, buffer, address, port, socketId, Timing_Time(), 0});
    if (sent < 0)
        return sent;
    // sent includes the header, so a 100-byte payload goes out as 112 bytes and the function
    // returns 100.
    return sent <= kRelyHeaderSize ? -4 : sent - kRelyHeaderSize;
}

const uint8_t* Rely_Receive(int32_t socketId, const uint8_t* datagram, int32_t length, const char* address,
                            int32_t port, int32_t* payloadLength)
{
    MutexLock lock(Network_SocketMutex());
    *payloadLength = 0;
    if (datagram == nullptr || length < 8)
        return nullptr;   // too short to carry a checksum and a type
    // The checksum covers every byte after its own word, so a change to the type, the id or the
    // payload is caught before the type is read.
    if (Crc32_Buffer(datagram + 4, length - 4) != Word(datagram)) {
        g_pConsole->Output("RELY: crc on incoming packet from %s:%d does not match, discarding!\n", address, port);
        return nullptr;
    }
    // Only byte 4, the low byte of the type word, selects the case.
    const int32_t type = datagram[4];
    // Acknowledgements and reliable messages need the full header, including the id word.
    if ((type == kTypeReliable || type == kTypeAck) && length < kRelyHeaderSize)
        return nullptr;
    switch (type) {
    case kTypeAck:
        // More than 15 bytes means at least one id after the header; trailing bytes that fall
        // short of a word are dropped by the division.
        if (length > 15)
            RemoveAcknowledged(socketId, address, port, datagram + kRelyHeaderSize,
                               (length - kRelyHeaderSize) / 4);
        return nullptr;
    case kTypeReliable:
        // Bytes 8..11 hold the sender's id. A copy, or an id beyond the memory limit, delivers
        // nothing.
        if (!RecordReceived(socketId, address, port, Word(datagram + 8)))
            return nullptr;
        *payloadLength = length - kRelyHeaderSize;
        // The payload is returned in place, pointing into the caller's datagram.
        return datagram + kRelyHeaderSize;
    // An unreliable message carries no id, so its payload starts right after the checksum and type
    // words.
    case kTypeUnreliable:
        *payloadLength = length - 8;
        return datagram + 8;
    default:
        g_pConsole->Output("RELY: malformed packet from %s:%d (unknown type).  discarding!\n", address, port);
        return nullptr;
    }
}

void Rely_Tick()
{
    MutexLock lock(Network_SocketMutex());
    const int64_t now = Timing_Time();
    const int64_t remember = RememberMicros();
    for (RelyPeer& peer : g_peers) {
        // A peer's waiting ids are sent once more than g_ackSendTime has passed since its last
        // acknowledgement.
        if (peer.Waiting() > 0 && float(Seconds(now - peer.lastAck)) > g_ackSendTime)
            SendAck(peer);
        // Ids held longer than RememberMicros are forgotten, which also keeps each peer's map
        // bounded over time.
        for (auto it = peer.seen.begin(); it != peer.seen.end();)
            it = now - it->second > remember ? peer.seen.erase(it) : std::next(it);
    }
    DropIdlePeers(now, -1);

    // Overdue messages go again, oldest first, each to the tail; the walk ends
    // at the first message not yet due or at one it has just sent.
    std::list<RelyPending> sent;
    while (!g_pending.empty()) {
        RelyPending& p = g_pending.front();
        if (Seconds(now - p.sendTime) <= double(g_resendTime))
            break;
        // A message whose tenth resend has also gone unanswered for g_resendTime is dropped. With
        // the defaults it is sent at 0 s, resent about every 3 s, and given up a little after 33
        // s.
        if (p.resends >= kRelyMaxResends) {
            GiveUp(p);
            g_pending.pop_front();
            continue;
        }
        IBuffer* b = GetBuffer(p.buffer);
        const int32_t r = b != nullptr ? SendDatagram(p.socketId, p.address.c_str(), p.port, b->m_pData,
                                                      b->m_usedSize)
                                       : -1;
        if (r < 0) {
            GiveUp(p);
            g_pending.pop_front();
            continue;
        }
        p.sendTime = now;
        ++p.resends;
        // Setting the resent message aside keeps this pass from meeting it again. The splice after
        // the loop puts these messages, now the newest, at the tail so the list stays in send
        // order.
        sent.splice(sent.end(), g_pending, g_pending.begin());
    }
    g_pending.splice(g_pending.end(), sent);
}

bool Rely_SetOption(const char* name, const char* value)
{
    if (name == nullptr || value == nullptr)
        return false;
    char* end = nullptr;
    const double v = std::strtod(value, &end);
    // !(v >= 0.0) rejects negative numbers and NaN. For example, "2.5" is accepted for
    // resend_time, while "45" fails the 30 s bound.
    if (end == value || !(v >= 0.0))
        return false;
    if (strcasecmp(name, "resend_time") == 0 && v <= 30.0) {
        g_resendTime = float(v);
        return true;
    }
    if (strcasecmp(name, "ack_send_time") == 0 && v <= 10.0) {
        g_ackSendTime = float(v);
        return true;
    }
    return false;
}

void Rely_ForgetSocket(int32_t socketId)
{
    MutexLock lock(Network_SocketMutex());
    for (auto it = g_pending.begin(); it != g_pending.end();) {
        if (it->socketId == socketId) {
            FreePending(*it);
            it = g_pending.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = g_peers.begin(); it != g_peers.end();)
        it = it->socketId == socketId ? g_peers.erase(it) : std::next(it);
}

void Rely_Reset()
{
    MutexLock lock(Network_SocketMutex());
    for (const RelyPending& p : g_pending)
        FreePending(p);
    g_pending.clear();
    g_peers.clear();
    // g_nextId is left unchanged, so ids keep counting up across a reset.
    g_resendTime = 3.0f;
    g_ackSendTime = 1.0f;
}

int32_t Rely_PendingCount()
{
    MutexLock lock(Network_SocketMutex());
    return int32_t(g_pending.size());
}

int32_t Rely_PeerCount()
{
    MutexLock lock(Network_SocketMutex());
    return int32_t(g_peers.size());
}
