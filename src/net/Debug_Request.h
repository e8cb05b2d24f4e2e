// The bounded reader of a debugger request: every read is checked against
// what is left of the request; a read past its end fails, reads nothing and
// leaves the reader failed, so a short request never reads outside itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "net/Network_Protocol.h"

namespace debug_request {

struct Reader {
    const uint8_t* p;
    int32_t left;
    bool failed = false;

    bool Take(void* out, int32_t n)
    {
        if (failed || n < 0 || n > left) {
            failed = true;
            return false;
        }
        if (n > 0)
            memcpy(out, p, size_t(n));
        p += n;
        left -= n;
        return true;
    }
    uint32_t U32()
    {
        uint8_t b[4] = {};
        Take(b, 4);
        return net_protocol::Word(b);
    }
    uint64_t U64()
    {
        const uint64_t lo = U32();
        return lo | uint64_t(U32()) << 32;
    }
    double F64()
    {
        const uint64_t bits = U64();
        double d;
        memcpy(&d, &bits, 8);
        return d;
    }
    // n bytes in place, or null (failed) when fewer are left.
    const uint8_t* Bytes(uint32_t n)
    {
        if (failed || n > uint32_t(left)) {
            failed = true;
            return nullptr;
        }
        const uint8_t* at = p;
        p += n;
        left -= int32_t(n);
        return at;
    }
    // A request string {u32 length including the zero; bytes}: the text up
    // to its first zero (the length may count one more byte than the text).
    std::string String()
    {
        const uint32_t n = U32();
        const uint8_t* at = Bytes(n);
        if (at == nullptr)
            return std::string();
        size_t length = 0;
        while (length < n && at[length] != 0)
            ++length;
        return std::string(reinterpret_cast<const char*>(at), length);
    }
};

} // namespace debug_request
