// The debugger's value record byte for byte, as a table over the value
// kinds: the whole kind word goes first (flag bits kept), the payload is
// chosen by its low 28 bits.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "containers/Buffer_Main.h"
#include "net/Debug_Views.h"
#include "script/Code_Value.h"

namespace {

// Writes a raw 64-bit payload with flags cleared, so a case can give any kind any bit pattern.
RValue Make(uint32_t kind, uint64_t payload)
{
    RValue v;
    v.v64 = int64_t(payload);
    v.flags = 0;
    v.kind = kind;
    return v;
}

// Zeroes the payload, then stores the double over it.
RValue Real(uint32_t kind, double d)
{
    RValue v = Make(kind, 0);
    v.val = d;
    return v;
}

// Hex of exactly the bytes written, `m_position` of them; the buffer starts at 64 bytes.
std::string Record(const RValue& v)
{
    IBuffer reply(64, 1, 1);
    Debug_WriteValue(&reply, v);
    std::string hex;
    char digits[3];
    for (int32_t i = 0; i < reply.m_position; ++i) {
        // Three chars hold two hex digits and the terminator.
        snprintf(digits, sizeof digits, "%02x", reply.m_pData[i]);
        hex += digits;
    }
    return hex;
}

// Records are little-endian: the 4-byte kind word, then the payload. 2.5 is 0x4004000000000000,
// written low byte first. A string writes its length including the terminator, then its bytes.
// Undefined writes its kind word alone, even with a payload set. Int32 writes 4 bytes. Kind 15
// writes the low 32 bits, then the high 32.
TEST(DebugValues, EachKindWritesItsRecord)
{
    RValue text;
    SetStringValue(&text, "ab");
    const struct {
        const char* what;
        RValue value;
        const char* bytes;
    } cases[] = {
        {"real", Real(VALUE_REAL, 2.5), "00000000" "0000000000000440"},
        {"bool true: its number", Real(VALUE_BOOL, 1.0), "0d000000" "000000000000f03f"},
        {"string", text, "01000000" "03000000" "616200"},
        {"string without text", Make(VALUE_STRING, 0), "01000000" "07000000" "3c6e756c6c3e00"},
        {"undefined: the kind word only", Make(VALUE_UNDEFINED, 0x1234), "05000000"},
        {"int64", Make(VALUE_INT64, 0x1122334455667788ull), "0a000000" "8877665544332211"},
        {"int32", Make(VALUE_INT32, 0xFFFFFFFEull), "07000000" "feffffff"},
        {"reference", Make(15, 0x200000003ull), "0f000000" "0300000002000000"},
        {"array: its payload", Make(VALUE_ARRAY, 0x1000), "02000000" "0010000000000000"},
        {"pointer", Make(3, 0xABCD), "03000000" "cdab000000000000"},
        {"struct without an object", Make(VALUE_OBJECT, 0), "06000000" "0000000000000000" "00000000"},
        {"flag bits kept", Real(0x80000000u | VALUE_REAL, -1.0), "00000080" "000000000000f0bf"},
        {"unset", Make(VALUE_UNSET, 0), "ffffff00"},
        {"kinds without payload", Make(12, 7), "0c000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Record(c.value), c.bytes) << c.what;
    // The case table holds its own copies of the values, so only the original text is released
    // here.
    ReleaseValue(&text);
}

} // namespace
