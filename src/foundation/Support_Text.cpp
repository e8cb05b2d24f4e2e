/*
 * Implements the UTF-8 toolkit, the base64 codec and integer-to-text conversion declared in the
 * header. LeadLength and DecodeAt are the core of every UTF-8 routine, and the comparison and
 * search functions are built on Utf8DecodeAdvance and Utf8Skip. Base64 encoding indexes the
 * alphabet directly, while decoding uses a reverse table built at compile time. The error hook is
 * the only mutable state: RaiseTextError reads it on each call, so a hook installed later applies
 * to every error raised after that.
 */
#include "foundation/Support_Text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "foundation/Support_Console.h"

namespace {

// Null until Text_SetErrorHook installs a raiser; while null, messages go to the console.
TextErrorHook g_TextErrorHook = nullptr;

void RaiseTextError(const char* format, ...) __attribute__((format(printf, 1, 2)));

void RaiseTextError(const char* format, ...)
{
    // Runtime errors are formatted into 1024 bytes by the script layer too.
    char message[1024];
    va_list args;
    va_start(args, format);
    // A message longer than 1023 bytes is cut off, and the buffer always ends in a NUL.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (g_TextErrorHook)
        g_TextErrorHook(message);
    else
        g_pConsole->Output("%s", message);
}

inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

inline int LeadLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    // Any other lead byte, including stray continuation bytes and 0xF8..0xFF, is decided by bit
    // 0x20 alone. For example, 0x85 gives 2 and 0xA5 gives 3.
    return (lead & 0x20) ? 3 : 2;
}

// Decodes at p; returns the bytes taken. Continuation bytes are not checked,
// except that the terminating NUL is never stepped over.
inline int DecodeAt(const unsigned char* p, uint32_t* cp)
{
    unsigned char lead = p[0];
    int length = LeadLength(lead);
    // Indexed by the length 1..4; slot 0 is never used. For example, lead 0xC3 (length 2) keeps
    // 0x03, and with 0xA9 the result is 0x03 << 6 | 0x29 = 0xE9.
    static const unsigned char kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t value = lead & kLeadMask[length];
    int taken = 1;
    for (int i = 1; i < length; ++i) {
        unsigned char b = p[taken];
        value <<= 6;
        // Once a NUL is met, taken stops growing, so every later iteration rereads that same NUL
        // and only shifts. For example, "\xE2" followed by NUL gives 2 << 12 = 0x2000 and takes 1
        // byte.
        if (b == 0)
            continue;  // cut short: the missing bytes count as 0 bits
        value |= b & 0x3F;
        ++taken;
    }
    *cp = value;
    return taken;
}

inline uint32_t Lower(uint32_t cp) { return static_cast<uint32_t>(std::towlower(static_cast<wint_t>(cp))); }

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Index of each character in the alphabet, -1 outside it.
struct Base64Table {
    signed char value[256];
    // The value() initialiser is required before the loops in a constexpr constructor; the whole
    // table is filled at compile time.
    constexpr Base64Table() : value()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr Base64Table kBase64Values;

// Casting to unsigned char makes bytes 0x80 and above index slots 128..255, which all hold -1.
inline int Base64Value(char c) { return kBase64Values.value[static_cast<unsigned char>(c)]; }

}  // namespace

void Text_SetErrorHook(TextErrorHook hook) { g_TextErrorHook = hook; }
TextErrorHook Text_GetErrorHook() { return g_TextErrorHook; }

// ---- UTF-8 -------------------------------------------------------------------

uint32_t Utf8DecodeAdvance(const char** cursor)
{
    uint32_t cp;
    *cursor += DecodeAt(reinterpret_cast<const unsigned char*>(*cursor), &cp);
    return cp;
}

uint32_t Utf8DecodeAdvance(char** cursor)
{
    uint32_t cp;
    *cursor += DecodeAt(reinterpret_cast<const unsigned char*>(*cursor), &cp);
    return cp;
}

uint32_t Utf8Decode(const char* text)
{
    uint32_t cp;
    DecodeAt(reinterpret_cast<const unsigned char*>(text), &cp);
    return cp;
}

void Utf8Skip(const char** cursor)
{
    const char* p = *cursor;
    int length = LeadLength(static_cast<unsigned char>(*p));
    ++p;
    // The first byte is always passed, even when it is the NUL, so callers must not skip at the
    // end of the text; Utf8Find checks for the NUL first.
    for (int i = 1; i < length && *p != '\0'; ++i)
        ++p;
    *cursor = p;
}

void Utf8Skip(char** cursor)
{
    const char* p = *cursor;
    Utf8Skip(&p);
    *cursor += p - *cursor;
}

int Utf8Encode(char* buffer, uint32_t cp)
{
    auto* out = reinterpret_cast<unsigned char*>(buffer);
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    // Only 3 bits of the top part are kept, so code points above 0x1FFFFF lose their high bits.
    out[0] = static_cast<unsigned char>(0xF0 | ((cp >> 18) & 7));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

void Utf8AppendCodepoint(char** cursor, uint32_t cp)
{
    *cursor += Utf8Encode(*cursor, cp);
}

int Utf8EncodedLength(uint32_t cp)
{
    if (cp < 0x80)
        return 1;
    if (cp < 0x800)
        return 2;
    if (cp < 0x10000)
        return 3;
    return 4;
}

int Utf8SequenceLength(const char* text)
{
    return LeadLength(static_cast<unsigned char>(*text));
}

int64_t Utf8Length(const char* text)
{
    // The length comes first so that the word-wide count below never reads a
    // byte past the terminator.
    size_t bytes = std::strlen(text);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + bytes;
    size_t continuations = 0;
    // Counting byte by byte up to an 8-byte boundary lets the loop below load whole aligned words,
    // all inside [text, end).
    while (p < end && (reinterpret_cast<uintptr_t>(p) & 7) != 0)
        continuations += IsContinuation(*p++);
    constexpr uint64_t kLow = 0x0101010101010101ull;
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        // A continuation byte has bit 7 set and bit 6 clear.
        continuations += static_cast<size_t>(__builtin_popcountll((w >> 7) & (~w >> 6) & kLow));
        p += 8;
    }
    while (p < end)
        continuations += IsContinuation(*p++);
    return static_cast<int64_t>(bytes - continuations);
}

int Utf8Compare(const char* a, const char* b)
{
    for (;;) {
        uint32_t ca = Utf8DecodeAdvance(&a);
        uint32_t cb = Utf8DecodeAdvance(&b);
        if (ca != cb)
            return static_cast<int>(ca - cb);
        if (ca == 0)
            return 0;
    }
}

int Utf8CaseCompare(const char* a, const char* b)
{
    for (;;) {
        uint32_t ca = Utf8DecodeAdvance(&a);
        uint32_t cb = Utf8DecodeAdvance(&b);
        if (ca != cb && Lower(ca) != Lower(cb))
            return static_cast<int>(ca - cb);
        // This point is reached only when the two code points matched, either exactly or after
        // lowering. The loop stops at the first NUL of either string.
        if (ca == 0 || cb == 0)
            return 0;
    }
}

int Utf8CompareN(const char* a, const char* b, int n)
{
    // A count of zero or less still compares the first code point.
    if (n < 1)
        n = 1;
    for (int i = 0; i < n; ++i) {
        uint32_t ca = Utf8DecodeAdvance(&a);
        uint32_t cb = Utf8DecodeAdvance(&b);
        if (ca != cb)
            return static_cast<int>(ca - cb);
        if (ca == 0)
            return 0;
    }
    return 0;
}

const char* Utf8Find(const char* text, const char* needle)
{
    if (!text || !needle || *needle == '\0')
        return nullptr;
    int64_t length = Utf8Length(needle);
    // Clamped because Utf8CompareN counts code points in an int.
    int n = length > INT32_MAX ? INT32_MAX : static_cast<int>(length);
    const char* p = text;
    while (*p != '\0') {
        // A text that ends before the needle gives 0 against a nonzero code point, so a partial
        // match at the end is not accepted.
        if (Utf8CompareN(p, needle, n) == 0)
            return p;
        Utf8Skip(&p);
    }
    return nullptr;
}

const char* Utf8FindLastOf(const char* text, char c1, char c2)
{
    // Characters as the platform's (signed) char: 0x80 and above never equal
    // a decoded code point.
    const int want1 = c1;
    const int want2 = c2;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    // The scan starts on the terminator, where decoding gives 0; this is why c == 0 returns the
    // end of the text.
    ptrdiff_t i = static_cast<ptrdiff_t>(std::strlen(text));
    for (;;) {
        int cp = static_cast<int>(Utf8Decode(text + i));
        if (cp == want1 || cp == want2)
            return text + i;
        // Steps back over continuation bytes to the previous lead byte. Once the first byte has
        // been tested, i drops below 0 and the search fails.
        --i;
        while (i >= 0 && IsContinuation(bytes[i]))
            --i;
        if (i < 0)
            return nullptr;
    }
}

bool Utf8IsSpace(const char* text)
{
    uint32_t cp = Utf8Decode(text);
    switch (cp) {
    case 9: case 10: case 11: case 12: case 13: case 32:
    case 0x85: case 0xA0: case 0x1680: case 0x180E:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x2060:
    case 0x3000: case 0xFEFF:
        return true;
    default:
        // Also covers U+2000..U+200D, the typographic spaces and the zero-width characters.
        return cp >= 0x2000 && cp <= 0x200D;
    }
}

// ---- base64 ------------------------------------------------------------------

void Base64_Encode(const void* data, int n, char* buffer, int bufferSize)
{
    if (n < 0)
        n = 0;
    // Computed in 64 bits so that a large n cannot overflow. For example, n = 5 gives 4 * (7 / 3)
    // = 8 characters and needs bufferSize >= 9.
    int64_t encoded = 4 * ((static_cast<int64_t>(n) + 2) / 3);
    if (bufferSize < encoded + 1) {
        RaiseTextError("base64_encode:: error too small a buffer passed in to base64_encode, encoded size %d, buffer size %d\n",
                       static_cast<int>(encoded), bufferSize);
        return;
    }
    const auto* in = static_cast<const unsigned char*>(data);
    char* out = buffer;
    int i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t group = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        *out++ = kBase64Alphabet[group >> 18];
        *out++ = kBase64Alphabet[(group >> 12) & 63];
        *out++ = kBase64Alphabet[(group >> 6) & 63];
        *out++ = kBase64Alphabet[group & 63];
    }
    int left = n - i;
    if (left > 0) {
        // With 1 byte left, the output is two characters and "=="; with 2 bytes left, it is three
        // characters and "=". For example, n = 4 gives one full group, then "xx==".
        uint32_t group = uint32_t(in[i]) << 16 | (left == 2 ? uint32_t(in[i + 1]) << 8 : 0);
        *out++ = kBase64Alphabet[group >> 18];
        *out++ = kBase64Alphabet[(group >> 12) & 63];
        *out++ = left == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
        *out++ = '=';
    }
    *out = '\0';
}

int Base64_Decode(const char* text, int bufferSize, void* buffer, bool terminate)
{
    auto* out = static_cast<unsigned char*>(buffer);
    int written = 0;
    // Bytes beyond bufferSize are dropped, so written never exceeds bufferSize.
    auto put = [&](uint32_t byte) {
        if (written < bufferSize)
            out[written++] = static_cast<unsigned char>(byte);
    };
    const char* p = text;
    for (;;) {
        int values[4];
        int k = 0;
        // Characters are read left to right and reading stops at the first one outside the
        // alphabet, so the terminating NUL is never passed.
        while (k < 4) {
            int v = Base64Value(p[k]);
            if (v < 0)
                break;  // "=", a character outside the alphabet, or the end
            values[k++] = v;
        }
        // A group of only 1 character gives no byte. For example, "QQ==" has k = 2 and Q = 16, so
        // the byte is 16 << 2 | 16 >> 4 = 65.
        if (k >= 2)
            put(static_cast<uint32_t>(values[0] << 2 | values[1] >> 4));
        if (k >= 3)
            put(static_cast<uint32_t>((values[1] & 15) << 4 | values[2] >> 2));
        if (k == 4)
            put(static_cast<uint32_t>((values[2] & 3) << 6 | values[3]));
        // Stops after a partial group, or as soon as the buffer is full.
        if (k < 4 || written >= bufferSize)
            break;
        p += 4;
    }
    // The NUL is not counted in the returned length.
    if (terminate && written < bufferSize)
        out[written] = '\0';
    return written;
}

int Base64_DecodedLength(const char* text)
{
    int64_t length = static_cast<int64_t>(std::strlen(text));
    if (length == 0)
        return -3;
    // Counts the full groups before the last one and then sizes the last group from its valid
    // characters. Examples: "QUJDRA==" gives groups = 1 and k = 2, so 3 + 1 = 4; "Q" gives 0.
    int64_t groups = (length - 1) / 4;
    const char* last = text + groups * 4;
    int k = 0;
    while (k < 4 && Base64Value(last[k]) >= 0)
        ++k;
    return static_cast<int>(3 * groups + (k - 1));
}

// ---- integers ----------------------------------------------------------------

char* IntToBase(int64_t value, char* buffer, int base)
{
    // Indexed by 35 + remainder: a negative value's negative remainders land
    // on the mirrored half, so no value is ever negated (INT64_MIN included).
    static const char kDigits[] = "zyxwvutsrqponmlkjihgfedcba9876543210123456789abcdefghijklmnopqrstuvwxyz";
    // An empty result means the base was out of range.
    if (base < 2 || base > 36) {
        buffer[0] = '\0';
        return buffer;
    }
    char* p = buffer;
    int64_t v = value;
    do {
        *p++ = kDigits[35 + v % base];
        v /= base;
    } while (v != 0);
    if (value < 0)
        *p++ = '-';
    *p = '\0';
    // Digits are produced least significant first; reversing the whole buffer, sign included,
    // turns "31-" into "-13".
    for (char *a = buffer, *b = p - 1; a < b; ++a, --b) {
        char t = *a;
        *a = *b;
        *b = t;
    }
    return buffer;
}
