// Received bytes from a hostile peer. The first input byte picks the path:
// even - a stream, cut into reads of random sizes written to a socket pair
// and cut into packets as the socket's stream read does; odd - datagrams of
// random sizes through the datagram read. Checked on every input:
// - every packet is the next run of the bytes received, in order, and never
//   reaches past them;
// - the pending bytes stay under the largest packet a header may claim;
// - every data event's buffer holds exactly the bytes of its datagram that
//   the framing allows (never more than arrived).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "containers/Async_Events.h"
#include "containers/Buffer_Table.h"
#include "foundation/Http_RequestContext.h"
#include "foundation/MemoryManager.h"
#include "net/Network_Main.h"
#include "net/Network_Protocol.h"
#include "net/vxSocket.h"

namespace {

using namespace net_protocol;

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t U8() { return n > 0 ? (--n, *p++) : 0; }
    // A run of the input of up to max bytes.
    std::string Bytes(size_t max)
    {
        size_t count = U8();
        count = (count << 8 | U8()) % (max + 1);
        if (count > n)
            count = n;
        std::string out(reinterpret_cast<const char*>(p), count);
        p += count;
        n -= count;
        return out;
    }
};

uint32_t Word(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | uint8_t(s[at + size_t(i)]);
    return v;
}

void Check(bool ok)
{
    if (!ok)
        abort();
}

// A socket of the type on one end of a new socket pair (of the kind);
// false when none can be made.
bool Open(Reader& r, int kind, int32_t type, vxSocket* s, int* peer)
{
    int fds[2];
    if (socketpair(AF_UNIX, kind, 0, fds) != 0)
        return false;
    s->Init(type);
    s->AllocReceiveBuffer(16 + r.U8());   // small blocks make the growth run
    s->m_descriptor = fds[0];
    *peer = fds[1];
    return true;
}

void Stream(Reader& r)
{
    int fds[2];
    vxSocket s;
    if (!Open(r, SOCK_STREAM, SOCKET_TCP, &s, &fds[1]))
        return;
    std::string received;
    size_t consumed = 0;
    while (r.n > 0 && s.m_descriptor >= 0) {
        const std::string chunk = r.Bytes(4096);
        if (chunk.empty())
            continue;
        if (write(fds[1], chunk.data(), chunk.size()) != ssize_t(chunk.size()))
            break;
        received += chunk;
        const int32_t n = s.ReadAvailable(s.Available());
        const uint8_t* cursor = s.m_receive.data;
        const uint8_t* end = cursor + n;
        const uint8_t* packet;
        int32_t length;
        while (s.UnpackKLS(&cursor, &end, &packet, &length)) {
            Check(length > 0 && consumed + size_t(length) <= received.size());
            Check(memcmp(packet, received.data() + consumed, size_t(length)) == 0);
            consumed += size_t(length);
            s.PostData(length, packet, -1);
        }
        Check(uint64_t(s.m_pending.count) <= kMaxFramedPayload + kFramedHeaderSize);
        Check(consumed + size_t(s.m_pending.count) <= received.size());
    }
    s.Destroy();
    close(fds[1]);
}

// What a data event of the datagram must hold.
std::string Expected(const std::string& d)
{
    if (d.size() >= kFramedHeaderSize && Word(d, 0) == kFramedMagic && Word(d, 4) == kFramedHeaderSize) {
        const size_t claimed = Word(d, 8);
        return d.substr(kFramedHeaderSize, claimed);
    }
    return d;
}

void Datagrams(Reader& r)
{
    int fds[2];
    vxSocket s;
    if (!Open(r, SOCK_DGRAM, SOCKET_UDP, &s, &fds[1]))
        return;
    std::vector<std::string> sent;
    for (int i = 0; i < 8 && r.n > 0; ++i) {
        std::string d = r.Bytes(2048);
        if (send(fds[1], d.data(), d.size(), 0) == ssize_t(d.size()) && !d.empty())
            sent.push_back(d);
    }
    s.ReceiveDatagrams();
    std::vector<std::string> delivered;
    for (HTTP_REQ_CONTEXT* e = HttpRequestList; e != nullptr; e = e->next) {
        const auto* data = static_cast<AsyncEventData*>(e->userData);
        IBuffer* b = GetBuffer(data->buffer);
        Check(b != nullptr && b->m_usedSize == b->m_size);
        delivered.emplace_back(reinterpret_cast<const char*>(b->m_pData), size_t(b->m_size));
    }
    Check(delivered.size() == sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        Check(delivered[i] == Expected(sent[i]));
    s.Destroy();
    close(fds[1]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    if (getenv("KILN_FUZZ_VERBOSE") == nullptr) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader r{data, size};
    if (r.U8() & 1)
        Datagrams(r);
    else
        Stream(r);
    Async_FreeAll();
    return 0;
}
