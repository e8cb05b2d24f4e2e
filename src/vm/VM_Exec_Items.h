// Stack items as the handlers read and write them: always by byte address
// (items are packed without alignment), through memcpy, which compiles to
// plain loads and stores.
#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/Support_Bytes.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Value.h"
#include "vm/VM_Exec.h"

namespace vmitem {

inline float LoadF32(const uint8_t* p)
{
    float v;
    memcpy(&v, p, 4);
    return v;
}
inline double LoadF64(const uint8_t* p)
{
    double v;
    memcpy(&v, p, 8);
    return v;
}
inline int64_t LoadI64(const uint8_t* p)
{
    int64_t v;
    memcpy(&v, p, 8);
    return v;
}
inline RefString* LoadString(const uint8_t* p)
{
    RefString* v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline RValue LoadValue(const uint8_t* p)
{
    RValue v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline void StoreI32(uint8_t* p, int32_t v) { memcpy(p, &v, 4); }
inline void StoreF32(uint8_t* p, float v) { memcpy(p, &v, 4); }
inline void StoreF64(uint8_t* p, double v) { memcpy(p, &v, 8); }
inline void StoreI64(uint8_t* p, int64_t v) { memcpy(p, &v, 8); }
inline void StoreString(uint8_t* p, RefString* v) { memcpy(p, &v, sizeof v); }
inline void StoreValue(uint8_t* p, const RValue& v) { memcpy(p, &v, sizeof v); }

inline RValue MakeValue(uint32_t kind, int64_t bits)
{
    RValue v;
    v.v64 = bits;
    v.flags = 0;
    v.kind = kind;
    return v;
}
inline RValue NumberValue(double d)
{
    RValue v;
    v.val = d;
    v.flags = 0;
    v.kind = VALUE_REAL;
    return v;
}
inline void StoreNumber(uint8_t* p, double d) { StoreValue(p, NumberValue(d)); }

// The NaN the arithmetic stores for an undefined numeric result.
inline double StoredNaN()
{
    const uint64_t bits = 0x7FFFFFFFFFFFFFFFull;
    double d;
    memcpy(&d, &bits, 8);
    return d;
}

// A ReferenceError (through the throw hook) and a plain script error.
void ThrowReferenceError(const char* message);
void RaiseJSError(const char* message);

// Truncation toward zero to 64 bits; NaN and doubles outside the range give
// INT64_MIN, never undefined behaviour.
inline int64_t Truncate64(double d) { return TruncateToInt64(d); }
inline int32_t Truncate32(double d) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(Truncate64(d)))); }

// Releases what a popped item holds (strings by pointer, values by kind) when
// it goes out of scope; the handlers keep one per consumed operand, so an
// error that leaves the instruction does not leak what it was reading.
struct ItemRelease {
    RefString* string = nullptr;
    RValue value{};
    bool hasValue = false;

    ItemRelease() = default;
    ItemRelease(const ItemRelease&) = delete;
    ItemRelease& operator=(const ItemRelease&) = delete;
    ~ItemRelease() { Release(); }
    void Release()
    {
        if (string != nullptr) {
            RefString_Release(string);
            string = nullptr;
        }
        if (hasValue) {
            hasValue = false;
            ReleaseValue(&value);
        }
    }
    void Take(const RValue& v)
    {
        value = v;
        hasValue = true;
    }
    // Ownership moves on to a result: nothing is released.
    void Keep()
    {
        string = nullptr;
        hasValue = false;
    }
};

} // namespace vmitem
