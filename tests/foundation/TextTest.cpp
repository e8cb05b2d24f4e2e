// The UTF-8 toolkit, base64 and integer-to-text, checked against outside
// references: the RFC 4648 vectors, coreutils base64 and python3 run as
// subprocesses on the same bytes. Texts whose ends matter live in exactly
// sized C-library blocks, so the address sanitizer reports any read past the
// terminator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/Support_Text.h"
#include "support/Subprocess.h"

namespace {

// Runs a shell command with input on its standard input; its standard output
// comes back, or the test fails when it does not exit 0.
std::string RunTool(const std::string& command, const std::string& input)
{
    // A failure to run or a non-zero exit is recorded as a test failure, but the test goes on with
    // whatever output came back.
    SubprocessResult r = RunSubprocess(command, input);
    EXPECT_TRUE(r.ok) << r.error;
    return r.output;
}

// A NUL-terminated copy of text in a block of exactly its size.
struct ExactText {
    explicit ExactText(const std::string& text) : p(static_cast<char*>(std::malloc(text.size() + 1)))
    {
        std::memcpy(p, text.c_str(), text.size() + 1);
    }
    ~ExactText() { std::free(p); }
    // Owned by the instance and freed in the destructor.
    char* p;
};

std::string Encode(const std::string& bytes)
{
    // Sized for 4 characters per 3-byte group, rounded up, plus the NUL: 4 input bytes give 4 * 2
    // + 1 = 9.
    std::vector<char> buffer(4 * ((bytes.size() + 2) / 3) + 1, '?');
    Base64_Encode(bytes.data(), static_cast<int>(bytes.size()), buffer.data(), static_cast<int>(buffer.size()));
    return buffer.data();
}

std::string Decode(const std::string& text)
{
    ExactText exact(text);
    // The length query can be negative (the empty text gives -3 in the vectors below), so it is
    // clamped to zero before sizing the buffer. The decode's own count n sets the result length.
    int length = Base64_DecodedLength(exact.p);
    std::vector<char> buffer(length > 0 ? length : 0);
    int n = Base64_Decode(exact.p, static_cast<int>(buffer.size()), buffer.data(), false);
    return std::string(buffer.data(), n);
}

std::string Utf8Of(const std::vector<uint32_t>& cps)
{
    std::string out;
    // Four bytes hold any code point up to 0x10FFFF; Utf8Encode returns how many it wrote, and
    // that count sizes the append.
    char b[4];
    for (uint32_t cp : cps)
        out.append(b, Utf8Encode(b, cp));
    return out;
}

std::string HexOf(const std::string& bytes)
{
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

std::string s_lastError;
// Error hook that keeps the last message, so a test can compare the exact text that was raised.
void RecordError(const char* message) { s_lastError = message; }

}  // namespace

TEST(Utf8Test, EncodeAndDecodeAtEachLengthBoundary)
{
    struct Case {
        uint32_t cp;
        const char* bytes;
    };
    const Case cases[] = {
        {0x24, "\x24"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    // For each code point, the encoder, the length queries, the decoders and the cursor moves must
    // all agree on one byte count n; for example, 0x20AC takes 3 bytes, and every advancing call
    // moves exactly 3.
    for (const Case& c : cases) {
        char buffer[8] = {};
        int n = Utf8Encode(buffer, c.cp);
        EXPECT_EQ(std::string(buffer, n), c.bytes) << std::hex << c.cp;
        EXPECT_EQ(Utf8EncodedLength(c.cp), n);
        EXPECT_EQ(Utf8SequenceLength(buffer), n);
        EXPECT_EQ(Utf8Decode(buffer), c.cp);

        char* cursor = buffer;
        Utf8AppendCodepoint(&cursor, c.cp);
        EXPECT_EQ(cursor - buffer, n);
        const char* read = buffer;
        EXPECT_EQ(Utf8DecodeAdvance(&read), c.cp);
        EXPECT_EQ(read - buffer, n);
        read = buffer;
        Utf8Skip(&read);
        EXPECT_EQ(read - buffer, n);
    }
}

TEST(Utf8Test, LeadByteAloneDecidesTheForm)
{
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t cp;
        int length;
    };
    // The lead byte alone sets the length, and continuation bytes are merged without checking
    // their top bits. For example, "\xC3" "A" is expected to give 0xC1: the low five bits of 0xC3
    // shifted left by six (0xC0) joined with the low six bits of 'A' (0x01).
    const Case cases[] = {
        {"stray continuation 0x80 reads as 2 bytes", "\x80\x81", 0x01, 2},
        {"stray continuation 0xA0 reads as 3 bytes", "\xA0\x80\x81", 0x01, 3},
        {"continuation bytes are not checked", "\xC3" "A", 0xC1, 2},
        {"0xF8 lead takes the 3-byte form", "\xF8\x80\x80", 0x8000, 3},
        {"overlong form decodes as written", "\xC0\xAF", 0x2F, 2},
    };
    for (const Case& c : cases) {
        ExactText text(c.bytes);
        const char* p = text.p;
        EXPECT_EQ(Utf8DecodeAdvance(&p), c.cp) << c.name;
        EXPECT_EQ(p - text.p, c.length) << c.name;
    }
}

// A sequence cut short by the end of the text stops on the terminator; the
// missing bytes count as 0 bits.
TEST(Utf8Test, TruncatedSequencesNeverPassTheTerminator)
{
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t cp;
        int stop;
    };
    // The loop decodes until the terminator and remembers where the last sequence began. For
    // example, "a\xC3" stops after 2 bytes, and 0xC3 alone decodes as 0xC0 because the missing
    // continuation adds only zero bits.
    const Case cases[] = {
        {"2-byte lead alone", "a\xC3", 0xC0, 2},
        {"3-byte lead and one continuation", "\xE2\x82", 0x2080, 2},
        {"4-byte lead alone", "\xF0", 0, 1},
    };
    for (const Case& c : cases) {
        ExactText text(c.bytes);
        const char* p = text.p;
        const char* last = p;
        while (*p != '\0') {
            last = p;
            Utf8DecodeAdvance(&p);
        }
        EXPECT_EQ(p - text.p, c.stop) << c.name;
        EXPECT_EQ(Utf8Decode(last), c.cp) << c.name;
        const char* q = last;
        Utf8Skip(&q);
        EXPECT_EQ(q - text.p, c.stop) << c.name;
    }
    ExactText cut("ab\xE2\x82");
    // A cut-off sequence still counts as one code point, so 'a', 'b' and the partial 3-byte
    // sequence make 3.
    EXPECT_EQ(Utf8Length(cut.p), 3);
}

TEST(Utf8Test, LengthCountsCodePointsAtEveryAlignment)
{
    // One character of each length: 4 code points.
    const std::string mixed = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // The 10-byte unit is placed at every start offset from 0 to 7 and repeated to give 10-, 30-
    // and 100-byte texts, so counting is checked at each alignment and at several lengths.
    for (int offset = 0; offset < 8; ++offset) {
        for (int repeat : {1, 3, 10}) {
            std::string text;
            for (int i = 0; i < repeat; ++i)
                text += mixed;
            std::vector<char> buffer(offset + text.size() + 1);
            std::memcpy(buffer.data() + offset, text.c_str(), text.size() + 1);
            EXPECT_EQ(Utf8Length(buffer.data() + offset), 4 * repeat) << offset << " " << repeat;
        }
    }
    EXPECT_EQ(Utf8Length(""), 0);
}

TEST(Utf8Test, EncodingAndLengthAgreeWithPython)
{
    std::mt19937 rng(7);
    std::vector<uint32_t> cps;
    for (int i = 0; i < 3000; ++i) {
        uint32_t cp;
        // The four length classes are equally likely. The 3-byte range stops below 0xD800, so no
        // surrogate reaches Python, whose UTF-8 encoder would refuse one, and 0 is never drawn
        // because it would end the C string.
        switch (rng() % 4) {
        case 0: cp = 1 + rng() % 0x7F; break;
        case 1: cp = 0x80 + rng() % (0x800 - 0x80); break;
        case 2: cp = 0x800 + rng() % (0xD800 - 0x800); break;  // no surrogates
        default: cp = 0x10000 + rng() % (0x110000 - 0x10000); break;
        }
        cps.push_back(cp);
    }
    std::string ours = Utf8Of(cps);
    std::string codepoints;
    for (uint32_t cp : cps)
        codepoints += std::to_string(cp) + " ";

    // Python builds the text from the code points and answers with its UTF-8
    // bytes (hex) and its length; then decodes our bytes and counts them.
    std::string reference = RunTool(
        "python3 -c 'import sys\n"
        "cps, ours = sys.stdin.read().split(\"|\")\n"
        "s = \"\".join(chr(int(c)) for c in cps.split())\n"
        "print(s.encode(\"utf-8\").hex(), len(s), len(bytes.fromhex(ours).decode(\"utf-8\")))'",
        codepoints + "|" + HexOf(ours));
    // Python must print our exact bytes in hex, then 3000 for the length of its own text, then
    // 3000 for the code points it decodes from our bytes.
    EXPECT_EQ(reference, HexOf(ours) + " 3000 3000\n");
    EXPECT_EQ(Utf8Length(ours.c_str()), 3000);

    const char* p = ours.c_str();
    // Decoding our bytes gives back the original list in order and ends exactly on the terminator.
    for (size_t i = 0; i < cps.size(); ++i)
        ASSERT_EQ(Utf8DecodeAdvance(&p), cps[i]) << i;
    EXPECT_EQ(*p, '\0');
}

TEST(Utf8Test, CompareFamily)
{
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        int compare;
        int caseCompare;
    };
    // Utf8Compare returns the difference between the first differing code points, for example
    // 0x20AC - 0x61 = 0x204B, and a shorter text compares its terminator, which gives -'c'.
    // Utf8CaseCompare ignores letter case, so "HeLLo" against "helLp" first differs at 'o' - 'p' =
    // -1.
    const Case cases[] = {
        {"equal", "h\xC3\xA9llo", "h\xC3\xA9llo", 0, 0},
        {"code point difference", "\xE2\x82\xAC", "a", 0x20AC - 'a', 0x20AC - 'a'},
        {"prefix is smaller", "ab", "abc", -'c', -'c'},
        {"case differs", "Hello", "hello", 'H' - 'h', 0},
        {"case differs and then a letter", "HeLLo", "helLp", 'H' - 'h', 'o' - 'p'},
        {"both empty", "", "", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8Compare(c.a, c.b), c.compare) << c.name;
        EXPECT_EQ(Utf8CaseCompare(c.a, c.b), c.caseCompare) << c.name;
    }

    // The count is in code points: 2 covers the 2-byte first sequence and 't', and 3 reaches 'a'
    // against 'u'. A count of 0 still compares one code point, which is why "b" against "a" gives
    // 1.
    EXPECT_EQ(Utf8CompareN("\xC3\xA9tage", "\xC3\xA9tude", 2), 0);
    EXPECT_EQ(Utf8CompareN("\xC3\xA9tage", "\xC3\xA9tude", 3), 'a' - 'u');
    EXPECT_EQ(Utf8CompareN("ab", "ax", 0), 0);  // at least one code point
    EXPECT_EQ(Utf8CompareN("b", "a", 0), 1);
    EXPECT_EQ(Utf8CompareN("ab", "ab", 10), 0);
}

TEST(Utf8Test, FindReturnsTheFirstCodePointPosition)
{
    const char* text = "x\xE2\x82\xAC" "abc\xE2\x82\xAC" "abd";
    struct Case {
        const char* name;
        const char* needle;
        int offset;  // -1: not found
    };
    // Offsets are in bytes. The 3-byte sequence occupies bytes 1 to 3, so its second copy starts
    // at 7 and "bd" at 11. The first match in the text is returned, and an empty needle gives
    // null.
    const Case cases[] = {
        {"multi-byte needle", "\xE2\x82\xAC" "abd", 7},
        {"first of two", "\xE2\x82\xAC", 1},
        {"ascii", "bd", 11},
        {"whole text", "x\xE2\x82\xAC" "abc\xE2\x82\xAC" "abd", 0},
        {"longer than the rest", "abdz", -1},
        {"absent", "q", -1},
        {"empty needle is never found", "", -1},
    };
    for (const Case& c : cases) {
        const char* found = Utf8Find(text, c.needle);
        if (c.offset < 0) {
            EXPECT_EQ(found, nullptr) << c.name;
        } else {
            EXPECT_EQ(found, text + c.offset) << c.name;
        }
    }
}

TEST(Utf8Test, FindLastOfLandsOnCodePointStarts)
{
    // U+012F ends in the byte 0xAF, and decodes to 0x12F, never to '/'.
    ExactText path("dir/sub\\na\xC3\xAF\xC4\xAF\xE2\x82\xAC");
    // The last position holding either character is returned, so the '\\' at byte 7 wins over the
    // '/' at byte 3.
    EXPECT_EQ(Utf8FindLastOf(path.p, '/', '\\'), path.p + 7);
    EXPECT_EQ(Utf8FindLastOf(path.p, '/', '/'), path.p + 3);
    ExactText tricky("a/b\xC4\xAF");
    EXPECT_EQ(Utf8FindLastOf(tricky.p, '/', '\\'), tricky.p + 1);
    // Searching for 0 finds the terminator, so the result is the end of the text; a search with no
    // match gives null.
    EXPECT_EQ(Utf8FindLastOf(path.p, 0, 'x'), path.p + std::strlen(path.p));
    EXPECT_EQ(Utf8FindLastOf(path.p, '.', ':'), nullptr);
    ExactText slashFirst("/\xE2\x82\xAC\xE2\x82\xAC");
    EXPECT_EQ(Utf8FindLastOf(slashFirst.p, '/', '/'), slashFirst.p);
    // Characters of 0x80 and above never match.
    EXPECT_EQ(Utf8FindLastOf(path.p, '\xAF', '\xC4'), nullptr);
    ExactText empty("");
    // In an empty text only a search for 0 matches, and it matches the terminator itself.
    EXPECT_EQ(Utf8FindLastOf(empty.p, 0, 0), empty.p);
    EXPECT_EQ(Utf8FindLastOf(empty.p, '/', '/'), nullptr);
}

TEST(Utf8Test, IsSpaceMatchesTheWhiteSpaceList)
{
    const uint32_t spaces[] = {9, 10, 11, 12, 13, 32, 0x85, 0xA0, 0x1680, 0x180E, 0x2000, 0x2005, 0x200D,
                               0x2028, 0x2029, 0x202F, 0x205F, 0x2060, 0x3000, 0xFEFF};
    // Most of these sit next to listed values, such as 8 and 14 around the 9 to 13 run, 0x84 and
    // 0xA1 around 0x85 and 0xA0, and 0x2027 and 0x202A around 0x2028 to 0x2029, so a range that is
    // off by one at either end fails.
    const uint32_t others[] = {0, 8, 14, 31, 'a', 0x84, 0xA1, 0x1FFF, 0x200E, 0x2027, 0x202A, 0x3001, 0xFEFE};
    for (uint32_t cp : spaces)
        EXPECT_TRUE(Utf8IsSpace(Utf8Of({cp}).c_str())) << std::hex << cp;
    for (uint32_t cp : others)
        EXPECT_FALSE(Utf8IsSpace(Utf8Of({cp}).c_str())) << std::hex << cp;
}

TEST(Base64Test, Rfc4648Vectors)
{
    struct Case {
        const char* bytes;
        const char* text;
        int decodedLength;
    };
    // The empty text still encodes and decodes to nothing but reports -3 as its decoded length.
    // Every other row reports the exact byte count, padding included.
    const Case cases[] = {
        {"", "", -3},
        {"f", "Zg==", 1},
        {"fo", "Zm8=", 2},
        {"foo", "Zm9v", 3},
        {"foob", "Zm9vYg==", 4},
        {"fooba", "Zm9vYmE=", 5},
        {"foobar", "Zm9vYmFy", 6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(c.bytes), c.text);
        EXPECT_EQ(Decode(c.text), c.bytes);
        ExactText text(c.text);
        EXPECT_EQ(Base64_DecodedLength(text.p), c.decodedLength) << c.text;
    }
    EXPECT_EQ(Encode("abc"), "YWJj");
    // A single zero byte must be encoded by the length argument and not treated as a terminator.
    EXPECT_EQ(Encode(std::string(1, '\0')), "AA==");
}

TEST(Base64Test, AgreesWithCoreutils)
{
    std::mt19937 rng(11);
    // Each group of lengths covers all three remainders modulo 3, so every padding case is
    // compared with coreutils. -w0 turns off line wrapping so the output is one line.
    for (size_t n : {1u, 2u, 3u, 4u, 5u, 57u, 58u, 59u, 255u, 1000u, 65536u}) {
        std::string bytes(n, '\0');
        for (char& b : bytes)
            b = static_cast<char>(rng());
        std::string ours = Encode(bytes);
        // With -w0, base64 writes no trailing newline, so the echo adds the one that ours + "\n"
        // expects.
        EXPECT_EQ(ours + "\n", RunTool("base64 -w0; echo", bytes)) << n;
        // Our decoder reads coreutils' text; coreutils reads ours.
        std::string theirs = RunTool("base64 -w0", bytes);
        EXPECT_EQ(Decode(theirs), bytes) << n;
        EXPECT_EQ(RunTool("base64 -d", ours), bytes) << n;
        // For our own padded text the reported decoded length equals the original byte count.
        EXPECT_EQ(Base64_DecodedLength(ours.c_str()), static_cast<int>(n)) << n;
    }
}

TEST(Base64Test, DecodeStopsAtPaddingOrForeignCharacters)
{
    struct Case {
        const char* name;
        const char* text;
        std::string bytes;
    };
    // Decoding keeps whole 4-character groups plus a trailing 2 or 3 characters, which give 1 or 2
    // bytes; one leftover character gives nothing. Any character outside the standard alphabet, a
    // line break or '=' ends the input, so "Zm=vYmFy" stops at '=' and yields only 'f' from "Zm".
    const Case cases[] = {
        {"unpadded tail of 2", "Zm9vYg", "foob"},
        {"unpadded tail of 3", "Zm9vYmE", "fooba"},
        {"single last character gives nothing", "Zm9vY", "foo"},
        {"foreign character keeps the complete groups", "Zm9v!mFy", "foo"},
        {"line break ends the text", "Zm9v\nYmFy", "foo"},
        {"text after padding is ignored", "Zg==Zm9v", "f"},
        {"padding inside a group", "Zm=vYmFy", "f"},
        {"url-safe alphabet is foreign", "-_-_", ""},
    };
    for (const Case& c : cases) {
        ExactText text(c.text);
        char buffer[16];
        // The 16-byte buffer is larger than any expected result, so only the input decides where
        // decoding stops.
        int n = Base64_Decode(text.p, sizeof buffer, buffer, false);
        EXPECT_EQ(std::string(buffer, n), c.bytes) << c.name;
    }
}

TEST(Base64Test, DecodeNeverWritesPastTheBuffer)
{
    ExactText text("Zm9vYmFy");  // foobar
    // Sizes 0 to 7 surround the 6 decoded bytes. The count is min(size, 6) whether or not
    // terminate is set, so the NUL never takes a data byte's place and is written only when room
    // is left: size 7 gives "foobar" and a NUL, while size 6 gives "foobar" alone.
    for (int size = 0; size <= 7; ++size) {
        for (bool terminate : {false, true}) {
            auto* buffer = static_cast<char*>(std::malloc(size > 0 ? size : 1));
            int n = Base64_Decode(text.p, size, buffer, terminate);
            EXPECT_EQ(n, size < 6 ? size : 6) << size;
            EXPECT_EQ(std::string(buffer, n), std::string("foobar").substr(0, n)) << size;
            if (terminate && n < size) {
                EXPECT_EQ(buffer[n], '\0') << size;
            }
            std::free(buffer);
        }
    }
}

TEST(Base64Test, EncodeIntoTooSmallABufferRaisesAndWritesNothing)
{
    TextErrorHook saved = Text_GetErrorHook();
    Text_SetErrorHook(RecordError);
    s_lastError.clear();
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    Base64_Encode("foobar", 6, buffer, 8);  // needs 8 characters and the NUL
    // The message goes through the installed hook with both sizes in its text, and not one byte of
    // the buffer changes.
    EXPECT_EQ(s_lastError,
              "base64_encode:: error too small a buffer passed in to base64_encode, encoded size 8, buffer size 8\n");
    EXPECT_EQ(std::string(buffer, 8), "########");

    s_lastError.clear();
    char exact[9];
    Base64_Encode("foobar", 6, exact, 9);
    EXPECT_STREQ(exact, "Zm9vYmFy");
    char one[1] = {'#'};
    // Empty input into a 1-byte buffer writes only the NUL and raises nothing.
    Base64_Encode("", 0, one, 1);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(s_lastError, "");
    // The previous hook is restored, so later tests keep their own error handling.
    Text_SetErrorHook(saved);
}

TEST(IntToBaseTest, DigitsInEveryBase)
{
    struct Case {
        int64_t value;
        int base;
        const char* text;
    };
    // Bases outside 2 to 36 give an empty string. The 66-byte buffer holds the longest case: a
    // sign, the 64 binary digits of INT64_MIN and the NUL.
    const Case cases[] = {
        {-255, 16, "-ff"},
        {0, 10, "0"},
        {5, 1, ""},
        {5, 37, ""},
        {-1, 0, ""},
        {35, 36, "z"},
        {-35, 36, "-z"},
        {10, 2, "1010"},
        {INT64_MIN, 2, "-1000000000000000000000000000000000000000000000000000000000000000"},
        {INT64_MIN, 10, "-9223372036854775808"},
        {INT64_MAX, 36, "1y2p0ij32e8e7"},
    };
    for (const Case& c : cases) {
        char buffer[66];
        EXPECT_STREQ(IntToBase(c.value, buffer, c.base), c.text) << c.value << " base " << c.base;
    }
}

TEST(IntToBaseTest, PythonReadsTheDigitsBack)
{
    std::mt19937_64 rng(5);
    std::string lines;
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        // Shifting right by 0 to 62 bits spreads magnitudes from full 64-bit values down to small
        // ones while keeping the sign, and the base is drawn from 2 to 36. Python's int(text,
        // base) must read each line back to the same decimal value.
        int64_t value = static_cast<int64_t>(rng()) >> (rng() % 63);
        int base = 2 + static_cast<int>(rng() % 35);
        char buffer[66];
        lines += std::string(IntToBase(value, buffer, base)) + " " + std::to_string(base) + "\n";
        expected += std::to_string(value) + "\n";
    }
    EXPECT_EQ(RunTool("python3 -c 'import sys\n"
                      "for line in sys.stdin:\n"
                      "    text, base = line.split()\n"
                      "    print(int(text, int(base)))'",
                      lines),
              expected);
}
