// Fuzz target of the byte buffers: the input is a program of buffer
// operations (typed writes and reads, seeks, peeks, pokes, resizes, raw and
// block copies, fills, digests, base64, compression) run on one buffer of
// every kind, small enough that every wrap and growth path is reached. No
// operation may read or write outside a buffer, loop without end, or grow a
// buffer past the cap.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "containers/Buffer_Main.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Hashes.h"
#include "script/Code_Error.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t U8() { return n > 0 ? (--n, *p++) : 0; }
    int32_t I32()
    {
        // Mostly small numbers, sometimes values near the 32-bit limits.
        const uint8_t sel = U8();
        const int32_t small = static_cast<int8_t>(U8());
        switch (sel & 7) {
        case 0: return INT32_MAX - (U8() & 15);
        case 1: return INT32_MIN + (U8() & 15);
        case 2: return small * 37;
        default: return small;
        }
    }
};

// A value for a typed operation: a number, or a short text.
void MakeValue(Reader& r, RValue* v)
{
    if ((r.U8() & 3) == 0) {
        char text[9];
        const int len = r.U8() & 7;
        for (int i = 0; i < len; ++i)
            text[i] = static_cast<char>('a' + (r.U8() % 26));
        text[len] = '\0';
        MakeStringValue(v, text);
        return;
    }
    SetReal(v, static_cast<double>(r.I32()) + (r.U8() & 1 ? 0.5 : 0.0));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    Crc32_InitTable();
    g_BufferMaxSize = 1 << 16;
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
    IBuffer* buffers[5];
    for (int32_t kind = 0; kind < 5; ++kind) {
        const int32_t bsize = r.U8() & 31;
        const int32_t alignment = 1 << (r.U8() % 11);
        if (kind == BUFFER_FAST)
            buffers[kind] = new Buffer_Fast(bsize, kind, alignment);
        else
            buffers[kind] = new Buffer_Standard(bsize, kind, alignment);
    }
    RValue value, out;
    SetUndefined(&value);
    SetUndefined(&out);
    uint8_t scratch[64];
    for (int steps = 0; r.n > 0 && steps < 256; ++steps) {
        const uint8_t op = r.U8();
        IBuffer* b = buffers[(op >> 5) % 5];
        IBuffer* other = buffers[r.U8() % 5];
        const int32_t type = r.U8() % 15;
        ReleaseValue(&value);
        MakeValue(r, &value);
        switch (op & 31) {
        case 0: b->Write(type, &value); break;
        case 1: b->Read(type, &out); break;
        case 2: b->Seek(r.U8() % 4, r.I32()); break;
        case 3: b->Peek(r.I32(), type, &out); break;
        case 4: b->Poke(r.I32(), type, &value); break;
        case 5: b->Resize(r.I32() & 0xFF); break;
        case 6: b->WriteArray(type & 1, scratch, r.U8() % 64); break;
        case 7: b->WriteBlock(scratch, r.U8() % 8, r.U8() % 9); break;
        case 8: b->ReadBlock(scratch, r.U8() % 8, r.U8() % 9); break;
        case 9: b->Fill(r.I32(), r.I32(), type, &value, r.I32() % 9, r.U8() & 1); break;
        case 10: b->Copy(r.I32(), r.I32(), other, r.I32()); break;
        case 11:
            CopyToBuffer(other, b->m_pData, b->m_size, r.I32(), r.I32(), r.I32(), r.U8() & 1, r.U8() & 1,
                         r.U8() & 1);
            break;
        case 12:
            Buffer_CopyRegion(scratch, r.U8() % 65, b->m_pData, b->m_size, r.I32(), r.I32(), r.I32(), r.U8() & 1,
                              r.U8() & 1);
            break;
        case 13: b->MD5(&out, r.I32(), static_cast<int8_t>(r.U8())); break;
        case 14: b->SHA1(&out, r.I32(), static_cast<int8_t>(r.U8())); break;
        case 15: b->CRC32(&out, r.I32(), static_cast<int8_t>(r.U8())); break;
        case 16: b->Base64Encode(&out, r.I32(), r.I32()); break;
        case 17: {
            char text[24];
            const int len = r.U8() % 23;
            for (int i = 0; i < len; ++i)
                text[i] = "ABCDEFGHabcdefgh0123+/=-"[r.U8() % 24];
            text[len] = '\0';
            b->Base64Decode(text, r.I32(), r.I32());
            break;
        }
        case 18: {
            int32_t length = 0;
            KILN_FREE(b->Compress(r.I32(), r.I32(), &length));
            break;
        }
        case 19: {
            int32_t length = 0;
            KILN_FREE(b->Decompress(&length));
            break;
        }
        case 20: {
            char* text = b->ReadString();
            Code_Free(text);
            break;
        }
        case 21: b->WriteString((r.U8() & 1) ? "text" : nullptr); break;
        default: {
            // Raw bytes from the input into the buffer at the position.
            const int n = r.U8() % 16;
            for (int i = 0; i < n; ++i)
                scratch[i] = r.U8();
            b->WriteBlock(scratch, 1, n);
            break;
        }
        }
        // The buffer's own invariants.
        if (b->m_usedSize < 0 || b->m_usedSize > b->m_size || b->m_size > g_BufferMaxSize)
            abort();
        if (b->m_kind == BUFFER_WRAP && (b->m_wrapPhase < 0 || b->m_wrapPhase >= b->m_alignment))
            abort();
    }
    ReleaseValue(&value);
    ReleaseValue(&out);
    for (IBuffer* b : buffers)
        delete b;
    return 0;
}
