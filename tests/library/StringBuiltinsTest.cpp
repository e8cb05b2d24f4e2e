// The string built-ins: positions in code points against Python's str on
// UTF-8 texts, the Part's edge cases as tables, fixed-point formatting against
// Python's '%*.*f', placeholders (also from {1000} up), case mapping by the
// environment's locale while number texts keep '.', trims, splits, joins,
// per-character iteration, texts cut short inside a code point, and every
// error text.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "LibraryTestSupport.h"

using namespace library_test;
using script_test::Int32;
using script_test::MethodValue;

namespace {

class StringBuiltinsTest : public LibraryTest {};

// One call of a built-in, named by `name`. `ArgsOf` always passes all texts before all numbers, so
// a row cannot interleave them. Every call in these tables takes its strings first.
struct TextRow {
    const char* name;
    std::vector<const char*> texts;  // string arguments, then
    std::vector<double> numbers;     // number arguments after them
    // Compared as text by the text-result table. The number-result table reuses this struct inside
    // its own row and leaves this `nullptr`, since it never reads it.
    const char* expected;
};

// Builds the argument list in order. For example, `{"string_copy", {"hello"}, {0, 2}}` becomes
// `Text("hello")`, `Number(0)`, `Number(2)`.
std::vector<RValue> ArgsOf(const TextRow& row)
{
    std::vector<RValue> args;
    for (const char* t : row.texts)
        args.push_back(Text(t));
    for (double d : row.numbers)
        args.push_back(Number(d));
    return args;
}

TEST_F(StringBuiltinsTest, TextResultsOfThePartsCases)
{
    // Positions are 1-based code points: `string_copy("h\xC3\xA9llo", 2, 2)` starts at the second
    // code point and takes two, giving "\xC3\xA9l". Out-of-range positions are clamped or yield
    // nothing: `string_insert` at 99 appends and at -4 prepends. `string_replace_all` of "aa" in
    // "aaa" replaces left to right without overlap ("ba"). Replacing "b" by "bb" does not rescan
    // the result ("abbabb"). `string_set_byte_at` with byte 0 cuts the text there. `string_concat`
    // writes 1.5 as "1.50" and 2 as "2".
    const TextRow rows[] = {
        {"string_copy", {"hello"}, {0, 2}, "he"},
        {"string_copy", {"hello"}, {4, 10}, "lo"},
        {"string_copy", {"hello"}, {9, 1}, ""},
        {"string_copy", {"h\xC3\xA9llo"}, {2, 2}, "\xC3\xA9l"},
        {"string_char_at", {"abc"}, {0}, "a"},
        {"string_char_at", {"abc"}, {4}, ""},
        {"string_char_at", {"a\xE2\x82\xAC"}, {2}, "\xE2\x82\xAC"},
        {"string_delete", {"abc"}, {0, 1}, "abc"},
        {"string_delete", {"abc"}, {2, 5}, "a"},
        {"string_delete", {"abc"}, {9, 1}, "abc"},
        {"string_insert", {"X", "abc"}, {99}, "abcX"},
        {"string_insert", {"X", "abc"}, {-4}, "Xabc"},
        {"string_insert", {"X", "\xC3\xA9\xC3\xA9"}, {2}, "\xC3\xA9X\xC3\xA9"},
        {"string_replace_all", {"aaa", "aa", "b"}, {}, "ba"},
        {"string_replace", {"abc", "", "x"}, {}, "abc"},
        {"string_replace", {"abab", "b", "xy"}, {}, "axyab"},
        {"string_replace_all", {"abab", "b", "bb"}, {}, "abbabb"},
        {"string_hash_to_newline", {"a#b\\#c"}, {}, "a\r\nb#c"},
        {"string_repeat", {"ab"}, {3}, "ababab"},
        {"string_repeat", {"ab"}, {0}, ""},
        {"string_letters", {"a1\xC3\xA9-Z"}, {}, "aZ"},
        {"string_digits", {"a1\xC3\xA9-9"}, {}, "19"},
        {"string_lettersdigits", {"a1\xC3\xA9-Z"}, {}, "a1Z"},
        {"string_trim", {" \t x \xE3\x80\x80"}, {}, "x"},
        {"string_trim_start", {"\xC2\xA0 x "}, {}, "x "},
        {"string_trim_end", {" x \n"}, {}, " x"},
        {"string_set_byte_at", {"abc"}, {2, 0x41}, "aAc"},
        {"string_set_byte_at", {"abc"}, {2, 0}, "a"},
        {"chr", {}, {65}, "A"},
        {"chr", {}, {0}, ""},
        {"chr", {}, {-63}, "A"},
        {"chr", {}, {0xE9}, "\xC3\xA9"},
        {"chr", {}, {0x20AC}, "\xE2\x82\xAC"},
        {"chr", {}, {0x1D11E}, "\xF0\x9D\x84\x9E"},
        {"ansi_char", {}, {0x1E9}, "\xE9"},
        {"ansi_char", {}, {256}, ""},
        {"string_join", {", "}, {1, 2}, "1, 2"},
        {"string_join", {","}, {}, ""},
        {"string_concat", {"a"}, {1.5, 2}, "a1.502"},
        {"string_upper", {"abc"}, {}, "ABC"},
        {"string_lower", {"ABC"}, {}, "abc"},
        {"string_format", {"kept"}, {5, 2}, "kept"},
    };
    // Names repeat across rows, so the failure message adds the first text to tell the rows apart.
    for (const TextRow& row : rows)
        EXPECT_EQ(Str(row.name, ArgsOf(row)), row.expected) << row.name << " " << (row.texts.empty() ? "" : row.texts[0]);
}

TEST_F(StringBuiltinsTest, NumberResultsOfThePartsCases)
{
    // Pairs a call with a numeric expectation. The inner `TextRow`'s `expected` is `nullptr`
    // because only this `double` is compared.
    struct Row {
        TextRow call;
        double expected;
    } rows[] = {
        {{"string_pos", {"", "abc"}, {}, nullptr}, 1},
        {{"string_last_pos", {"", "abc"}, {}, nullptr}, 3},
        {{"string_count", {"", "h\xC3\xA9llo"}, {}, nullptr}, 5},
        {{"string_count", {"aa", "aaaa"}, {}, nullptr}, 3},
        {{"string_pos", {"\xC3\xA9", "a\xC3\xA9"}, {}, nullptr}, 2},
        {{"string_pos", {"abcd", "abc"}, {}, nullptr}, 0},
        {{"string_byte_length", {"\xC3\xA9"}, {}, nullptr}, 2},
        {{"string_length", {"h\xC3\xA9llo \xF0\x9D\x84\x9E"}, {}, nullptr}, 7},
        {{"string_ord_at", {"abc"}, {4}, nullptr}, 0},
        {{"string_ord_at", {"abc"}, {5}, nullptr}, -1},
        {{"string_ord_at", {"a\xE2\x82\xAC"}, {2}, nullptr}, 0x20AC},
        {{"string_last_pos_ext", {"a", "abca"}, {3}, nullptr}, 1},
        {{"string_last_pos_ext", {"a", "abca"}, {99}, nullptr}, 4},
        {{"string_last_pos_ext", {"a", "abca"}, {0}, nullptr}, 0},
        {{"string_last_pos_ext", {"a", "abca"}, {-1}, nullptr}, 0},
        {{"string_last_pos_ext", {"bc", "abca"}, {2}, nullptr}, 2},
        {{"string_pos_ext", {"a", "abca"}, {2}, nullptr}, 4},
        {{"string_pos_ext", {"a", "abca"}, {0}, nullptr}, 1},
        {{"string_pos_ext", {"a", "abca"}, {-1}, nullptr}, 0},
        {{"string_pos_ext", {"\xC3\xA9", "\xC3\xA9x\xC3\xA9"}, {2}, nullptr}, 3},
        {{"string_last_pos", {"a", ""}, {}, nullptr}, 0},
        {{"string_byte_at", {"abc"}, {0}, nullptr}, 'a'},
        {{"string_byte_at", {"abc"}, {99}, nullptr}, 'c'},
        {{"string_byte_at", {""}, {1}, nullptr}, 0},
        {{"ord", {"\xE2\x82\xAC!"}, {}, nullptr}, 0x20AC},
        {{"ord", {""}, {}, nullptr}, 0},
        // A number is read as its text, "12.50".
        {{"string_length", {}, {12.5}, nullptr}, 5},
    };
    // An empty needle is found at 1 by `string_pos` and at the length by `string_last_pos`.
    // Counting "" in "h\xC3\xA9llo" gives one per code point, 5. Counting "aa" in "aaaa" overlaps,
    // giving 3. `string_ord_at` one past the end gives 0 and further gives -1. `string_byte_at` at
    // 99 clamps to the last byte. `string_pos_ext` at 2 in "abca" finds the later "a" at 4.
    for (Row& row : rows)
        EXPECT_EQ(Real(row.call.name, ArgsOf(row.call)), row.expected)
            << row.call.name << " " << (row.call.texts.empty() ? "" : row.call.texts[0]);
}

// Checks the value kind as well as the payload, so a plain number 1.0 would fail. An empty affix
// matches any text, including "".
TEST_F(StringBuiltinsTest, BoolResults)
{
    struct Row {
        const char* name;
        const char* text;
        const char* affix;
        bool expected;
    } rows[] = {
        {"string_starts_with", "abc", "ab", true}, {"string_starts_with", "abc", "", true},
        {"string_starts_with", "ab", "abc", false}, {"string_ends_with", "abc", "bc", true},
        {"string_ends_with", "abc", "ab", false},  {"string_ends_with", "", "", true},
    };
    for (const Row& row : rows) {
        Owned r = Call(row.name, {Text(row.text), Text(row.affix)});
        EXPECT_EQ(ValueKind(r.v), VALUE_BOOL);
        EXPECT_EQ(r.v.val, row.expected ? 1.0 : 0.0) << row.name << " " << row.text << " " << row.affix;
    }
}

// Python's str on the same UTF-8 texts: find, rfind, overlapping count,
// length, replace and split, with positions in code points.
const char* const kStrPeer = R"PY(
import sys
for line in sys.stdin.buffer.read().decode('utf-8').split('\n'):
    if not line: continue
    t, s = line.split('\t')
    t = t.replace('\\n', '\n'); s = s.replace('\\n', '\n')
    over = sum(1 for i in range(len(t)) if t.startswith(s, i))
    print(t.find(s) + 1, t.rfind(s) + 1, over, len(t), t.replace(s, '<>').encode('utf-8').hex(),
          '|'.join(p.encode('utf-8').hex() for p in t.split(s)))
)PY";

// Lowercase hex, two digits per byte, high nibble first, matching Python's `bytes.hex()`; for
// example, "\xC3\xA9" becomes "c3a9". The peer's replaced texts and split pieces can contain
// spaces or be empty, which would break the `>>` parsing below; as hex they are single tokens.
std::string Hex(const std::string& s)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Reading each byte as `unsigned char` keeps bytes from 0x80 up non-negative, so both nibble
    // indexes stay in 0..15.
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Each case is sent to Python as "text\tneedle\n". Python prints `find+1` and `rfind+1`, which
// turns its -1 for no match into 0 and its 0-based index into the 1-based position the built-ins
// return.
TEST_F(StringBuiltinsTest, SearchesMatchPythonStrOnUtf8Texts)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"h\xC3\xA9llo w\xC3\xB6rld h\xC3\xA9llo", "llo"},
        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC\xE2\x82\xAC"},
        {"a\xF0\x9D\x84\x9E" "b\xF0\x9D\x84\x9E" "c", "\xF0\x9D\x84\x9E"},
        {"abcabcabc", "cab"},
        {"\xC3\xA9t\xC3\xA9 \xC3\xA0 Paris, \xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"no match here", "xyz"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "aab"},
        {"\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", "\xE6\x96\x87"},
        {"x,y,,z,", ","},
        {"long ascii run before the multibyte tail \xC3\xA9\xC3\xA9 and after it", "\xC3\xA9 "},
    };
    // No case text contains a tab or a newline, so each case stays one line with exactly one tab
    // for the peer's split.
    std::string input;
    for (const auto& [t, s] : cases)
        input += t + "\t" + s + "\n";
    const SubprocessResult peer = RunPython(kStrPeer, input);
    ASSERT_TRUE(peer.ok) << peer.error;
    const std::vector<std::string> lines = script_test::Lines(peer.output);
    // One output line per case, in the order sent, so line i belongs to `cases[i]`.
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [t, s] = cases[i];
        std::istringstream in(lines[i]);
        double find, rfind, count, length;
        std::string replaced, pieces;
        in >> find >> rfind >> count >> length >> replaced >> pieces;
        SCOPED_TRACE(t + " / " + s);
        // The built-ins take the needle first and the text second, the reverse of Python's
        // `t.find(s)`. `string_replace_all` and `string_split` take the text first.
        EXPECT_EQ(Real("string_pos", {Text(s.c_str()), Text(t.c_str())}), find);
        EXPECT_EQ(Real("string_last_pos", {Text(s.c_str()), Text(t.c_str())}), rfind);
        EXPECT_EQ(Real("string_count", {Text(s.c_str()), Text(t.c_str())}), count);
        EXPECT_EQ(Real("string_length", {Text(t.c_str())}), length);
        EXPECT_EQ(Hex(Str("string_replace_all", {Text(t.c_str()), Text(s.c_str()), Text("<>")})), replaced);
        Owned split = Call("string_split", {Text(t.c_str()), Text(s.c_str())});
        std::vector<std::string> got = Texts(split.v);
        std::string gotHex;
        // Joins the pieces as Python does. An empty piece leaves two pipes side by side; for
        // "x,y,,z," split on ",", both sides give "78|79||7a|".
        for (size_t k = 0; k < got.size(); ++k)
            gotHex += (k > 0 ? "|" : "") + Hex(got[k]);
        EXPECT_EQ(gotHex, pieces);
    }
}

TEST_F(StringBuiltinsTest, AMatchInsideACodePointDoesNotCount)
{
    // "\xA9" is the tail of "é": a byte search finds it, a code-point search
    // must not; a code point starts at every byte that is no continuation
    // byte, so a text beginning with one never matches.
    EXPECT_EQ(Real("string_pos", {Text("\xA9"), Text("\xC3\xA9")}), 0);
    // The lone trailing \xA9 is a continuation byte too, so neither \xA9 in the text starts a code
    // point, and the count is 0.
    EXPECT_EQ(Real("string_count", {Text("\xA9"), Text("\xC3\xA9\xA9")}), 0);
    EXPECT_EQ(Str("string_replace_all", {Text("\xC3\xA9\xC3\xA9"), Text("\xA9"), Text("x")}), "\xC3\xA9\xC3\xA9");
    // The bytes A9 C3 do occur at byte offset 1. The needle still never matches, because it begins
    // with a continuation byte.
    EXPECT_EQ(Real("string_pos", {Text("\xA9\xC3"), Text("\xC3\xA9\xC3\xA9")}), 0);
    // "b" after a lead byte that claims two bytes still starts a code point.
    EXPECT_EQ(Real("string_pos", {Text("b"), Text("\xC3" "b")}), 2);
}

TEST_F(StringBuiltinsTest, ATextCutShortInsideACodePointEndsAtItsEnd)
{
    // A lead byte of four bytes with nothing after it: stepping stops at the
    // end instead of passing the terminating 0.
    const char* cut = "a\xF0";
    // The cut lead byte counts as a code point of its own, so "a\xF0" has two code points, and an
    // empty needle counts once per code point: 2.
    EXPECT_EQ(Real("string_count", {Text(""), Text(cut)}), 2);
    EXPECT_EQ(Str("string_char_at", {Text(cut), Number(2)}), "\xF0");
    // With a length of 2, position 3 is one past the end (0) and 4 is beyond it (-1), as with
    // "abc" at 4 and 5.
    EXPECT_EQ(Real("string_ord_at", {Text(cut), Number(3)}), 0);
    EXPECT_EQ(Real("string_ord_at", {Text(cut), Number(4)}), -1);
    // The copy asks for 5 code points from position 2 but ends at the text's end, after the lone
    // byte.
    EXPECT_EQ(Str("string_copy", {Text(cut), Number(2), Number(5)}), "\xF0");
    EXPECT_EQ(Str("string_upper", {Text("a\xE2\x82")}), "A\xE2\x82\x80");  // decoded with missing bits 0
    // The cut lead byte is not whitespace, so only the leading space goes.
    EXPECT_EQ(Str("string_trim", {Text(" \xF0")}), "\xF0");
    // Placeholders are replaced, then the trailing cut byte is copied as it stands.
    EXPECT_EQ(Str("string", {Text("{0}\xF0"), Text("v")}), "v\xF0");
}

// The expected width is `max(total, 0) + max(decimals, 0)`, plus one column for the point only
// when there are decimals. For (3.14159, 5, 2) that is 5 + 2 + 1 = 8, giving "    3.14". Negative
// totals or decimals count as 0.
TEST_F(StringBuiltinsTest, FormatMatchesPythonPercentFormatting)
{
    struct Row {
        double value;
        int total;
        int decimals;
    } rows[] = {
        {3.14159, 5, 2},  {2.5, 0, 0},     {3.5, 0, 0},    {-1.005, 8, 2}, {0.125, 0, 2},
        {1e300, 0, 2},    {-1e300, 3, 0},  {123.456, -4, 1}, {7, 10, -3},  {1e-7, 0, 12},
        {-0.0, 4, 1},     {99.995, 1, 2},  {1e21, 30, 3},  {0.5, 0, 0},    {1.5, 0, 0},
    };
    std::ostringstream input;
    // Seventeen significant digits let Python read back every double bit for bit, so both sides
    // format the same binary value.
    input.precision(17);
    for (const Row& row : rows)
        input << row.value << ' ' << row.total << ' ' << row.decimals << '\n';
    const char* script = R"PY(
import sys
for line in sys.stdin:
    v, t, d = line.split()
    v = float(v); t = int(t); d = int(d)
    dd = max(d, 0)
    w = max(t, 0) + dd + (1 if d > 0 else 0)
    print('[' + '%*.*f' % (w, dd, v) + ']')
)PY";
    const SubprocessResult peer = RunPython(script, input.str());
    ASSERT_TRUE(peer.ok) << peer.error;
    const std::vector<std::string> lines = script_test::Lines(peer.output);
    // One output line per row, in the same order.
    ASSERT_EQ(lines.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const std::string got =
            Str("string_format", {Number(rows[i].value), Number(rows[i].total), Number(rows[i].decimals)});
        // The brackets make leading padding spaces visible in a failure.
        EXPECT_EQ("[" + got + "]", lines[i]) << rows[i].value;
    }
    EXPECT_EQ(Str("string_format", {Number(3.14159), Number(5), Number(2)}), "    3.14");
    // A text far longer than 256 bytes is written whole; one longer than a
    // string can hold is refused with the memory error, not cut or overrun.
    EXPECT_EQ(Str("string_format", {Number(1e300), Number(0), Number(2)}).size(), 304u);
    // A total of 2147483647 plus the decimals and point exceeds a 32-bit int. The check only
    // requires the error text to start with the memory message.
    EXPECT_EQ(Raised("string_format", {Number(1), Number(2147483647), Number(2)}).rfind("Memory allocation failed", 0), 0u);
    // 4 bytes repeated 2^30 times is 4 GiB of text.
    EXPECT_EQ(Raised("string_repeat", {Text("abcd"), Number(1 << 30)}).rfind("Memory allocation failed", 0), 0u);
}

// Width and precision are bounded before anything is formatted, and digits
// past a double's exact decimal form (1074 places) are zeros added after one
// conversion: the text is the C conversion's, byte for byte.
TEST_F(StringBuiltinsTest, FormatBeyondTheExactDigitsMatchesTheCConversion)
{
    // `5e-324` is the smallest subnormal, whose exact decimal form ends at the 1074th decimal.
    // Infinities and NaN are formatted as `snprintf` writes them.
    const double values[] = {5e-324, 0.1, -1.5, 1e300, -0.0, 2.5, HUGE_VAL, -HUGE_VAL, std::nan("")};
    struct Size {
        int total;
        int decimals;
    } sizes[] = {{0, 1073}, {0, 1074}, {0, 1075}, {3, 1500}, {3000, 2}, {2000, 1200}, {0, 100000}};
    // Large enough for the longest case: 1e300 with 100000 decimals is 301 + 1 + 100000 bytes.
    std::vector<char> expected(200000);
    for (double v : values) {
        for (const Size& z : sizes) {
            SCOPED_TRACE(testing::Message() << v << " " << z.total << " " << z.decimals);
            // The same width rule as the Python peer uses for positive decimals.
            const int w = z.total + z.decimals + 1;
            // The system C library gives the expected text, and `n` is its full length.
            const int n = std::snprintf(expected.data(), expected.size(), "%*.*f", w, z.decimals, v);
            ASSERT_GT(n, 0);
            EXPECT_EQ(Str("string_format", {Number(v), Number(z.total), Number(z.decimals)}),
                      std::string(expected.data(), static_cast<size_t>(n)));
        }
    }
    // Past the text-size limit: refused at once with the memory error, from the
    // width, the decimals or the two together; never wrapped to 32 bits.
    const double huge[][2] = {{3e9, 2}, {0, 3e9}, {1.5e9, 1e9}, {4294967301.0, 2}, {1e300, 0}, {0, 1e300}};
    for (const auto& h : huge) {
        EXPECT_EQ(Raised("string_format", {Number(1), Number(h[0]), Number(h[1])}).rfind("Memory allocation failed", 0),
                  0u)
            << h[0] << " " << h[1];
    }
}

TEST_F(StringBuiltinsTest, StringAndPlaceholders)
{
    // `{n}` names the n-th value after the format text, counting from 0.
    EXPECT_EQ(Str("string", {Text("{1} {0}"), Text("a"), Text("b")}), "b a");
    // A placeholder with no value stays as written.
    EXPECT_EQ(Str("string", {Text("{2}"), Text("a")}), "{2}");
    EXPECT_EQ(Str("string", {Number(7)}), "7");
    EXPECT_EQ(Str("string", {Text("{0}{0}"), Text("{0}")}), "{0}{0}");  // values are not scanned again
    // A placeholder with a leading zero, or with no digits, is not a placeholder and stays as
    // written.
    EXPECT_EQ(Str("string", {Text("{01}{1}{}"), Text("a"), Text("b")}), "{01}b{}");
    // When the first argument is not a text, it is converted alone and the rest are ignored.
    EXPECT_EQ(Str("string", {Number(3), Text("ignored")}), "3");
    EXPECT_EQ(Str("string", {}), "");
    // The number text of the script layer: two decimals, rounded half away
    // from zero. The C library would give "0.12" for 0.125; the lead has not
    // yet decided between the two forms, so the one already built is kept.
    EXPECT_EQ(Str("string", {Number(0.125)}), "0.13");
    // 0.1 + 0.2 is 0.30000000000000004 as a double, and two decimals give "0.30".
    EXPECT_EQ(Str("string", {Number(0.1 + 0.2)}), "0.30");

    // Placeholders are whole from {1000} up: 1001 values, the last at {1000}
    // and {100} and {1000} told apart.
    std::vector<RValue> args;
    // Value k is the number k, so each placeholder's output shows which index it was read as.
    // Reading "{1000}" as "{100}" followed by "0}" would show "1000}" instead.
    args.push_back(Text("<{1000}|{100}|{10}|{1}>"));
    for (int k = 0; k <= 1000; ++k)
        args.push_back(Number(k));
    EXPECT_EQ(Str("string", args), "<1000|100|10|1>");

    Owned array;
    CreateArrayFromReals(&array.v, 3, 1.0, 2.5, 3.0);
    RValue format = Text("{2}-{0}-{1}-{3}");
    // The array stays in its `Owned` holder; a copy is what the call receives.
    RValue arrayCopy;
    CopyValue(&arrayCopy, &array.v);
    // The three reals 1, 2.5 and 3 fill `{0}`..`{2}` as "1", "2.50" and "3". `{3}` has no element
    // and stays.
    EXPECT_EQ(Str("string_ext", {format, arrayCopy}), "3-1-2.50-{3}");
    Owned empty;
    CreateArrayFromReals(&empty.v, 0);
    RValue emptyCopy;
    CopyValue(&emptyCopy, &empty.v);
    // With an empty array, no placeholder has a value, so `{0}` stays.
    EXPECT_EQ(Str("string_ext", {Text("{0}"), emptyCopy}), "{0}");
}

TEST_F(StringBuiltinsTest, CaseMappingFollowsTheEnvironmentWhileNumbersKeepThePoint)
{
    struct Row {
        const char* locale;
        const char* upper;  // string_upper of "àé"
    } rows[] = {{"C", "\xC3\xA0\xC3\xA9"}, {"C.UTF-8", "\xC3\x80\xC3\x89"}, {"de_DE.UTF-8", "\xC3\x80\xC3\x89"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.locale);
        // Under "C", the accented letters have no case mapping and stay as they are; under both
        // UTF-8 locales they map. The reload follows each change so that the new LC_ALL applies to
        // the calls below.
        ScopedEnv env("LC_ALL", row.locale);
        Library_ReloadEnvironmentLocale();
        EXPECT_EQ(Str("string_upper", {Text("\xC3\xA0\xC3\xA9")}), row.upper);
        // Lowering the upper-case form returns the original letters, except under "C", where both
        // directions leave the text unchanged.
        EXPECT_EQ(Str("string_lower", {Text(row.upper)}), std::string(row.locale) == "C" ? row.upper : "\xC3\xA0\xC3\xA9");
        EXPECT_EQ(Str("string_upper", {Text("abc")}), "ABC");
        // de_DE uses a comma as its decimal separator, yet the number text keeps '.'.
        EXPECT_EQ(Str("string_format", {Number(3.5), Number(0), Number(2)}), "3.50");
        EXPECT_EQ(Str("string", {Number(2.25)}), "2.25");
        // The process locale is never switched.
        EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
    }
    // Also when the thread itself uses a comma locale, numbers keep '.'.
    locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
    ASSERT_NE(german, static_cast<locale_t>(nullptr));
    locale_t previous = uselocale(german);
    EXPECT_EQ(Str("string_format", {Number(1.25), Number(0), Number(2)}), "1.25");
    uselocale(previous);
    freelocale(german);
    // Each ScopedEnv has restored LC_ALL by now, so this reload leaves later tests with the
    // environment's own locale.
    Library_ReloadEnvironmentLocale();
}

TEST_F(StringBuiltinsTest, TrimsWithArraysOfStrings)
{
    // Builds an array of texts from an empty array. Each local text holder is released after its
    // push.
    auto strings = [](std::vector<const char*> texts) {
        RValue array;
        SetUndefined(&array);
        CreateArrayFromReals(&array, 0);
        for (const char* t : texts) {
            RValue s = Text(t);
            Array_Push(array.pArray, &s);
            ReleaseValue(&s);
        }
        return array;
    };
    // Listed strings are removed again and again: "ababc" loses "ab" twice, leaving "c".
    EXPECT_EQ(Str("string_trim_start", {Text("ababc"), strings({"ab"})}), "c");
    EXPECT_EQ(Str("string_trim_end", {Text("x--"), strings({"-"})}), "x");
    EXPECT_EQ(Str("string_trim", {Text("<<x>>"), strings({"<", ">"})}), "x");
    EXPECT_EQ(Str("string_trim", {Text("--"), strings({"-"})}), "");
    // An empty string among them removes nothing and ends nothing.
    EXPECT_EQ(Str("string_trim", {Text("-x-"), strings({"", "-"})}), "x");
    // With an empty array, nothing is trimmed, not even the spaces a one-argument trim would
    // remove.
    EXPECT_EQ(Str("string_trim", {Text(" x "), strings({})}), " x ");
}

TEST_F(StringBuiltinsTest, SplitsJoinsAndConcatenations)
{
    struct Row {
        // `string_split`'s arguments as the rows use them: text, delimiter, then a third that
        // drops empty pieces when 1, then a fourth that caps the number of splits.
        std::vector<RValue> args;
        std::vector<std::string> expected;
    } rows[] = {
        {{Text("a,,b"), Text(",")}, {"a", "", "b"}},
        {{Text("a,,b"), Text(","), Number(1)}, {"a", "b"}},
        {{Text("a,b,c"), Text(","), Number(0), Number(1)}, {"a", "b,c"}},
        {{Text(""), Text(",")}, {""}},
        {{Text(""), Text(","), Number(1)}, {}},
        {{Text(",a,"), Text(","), Number(1)}, {"a"}},
        {{Text("a,b"), Text(","), Number(0), Number(0)}, {"a,b"}},
        {{Number(5), Text("")}, {"5"}},
    };
    for (Row& row : rows) {
        Owned r = Call("string_split", row.args);
        EXPECT_EQ(Texts(r.v), row.expected);
    }
    // The unconverted argument: a number stays a number.
    Owned five = Call("string_split", {Number(5), Text("")});
    ASSERT_EQ(ValueKind(five.v), VALUE_ARRAY);
    EXPECT_EQ(ValueKind(five.v.pArray->m_items[0]), VALUE_REAL);

    // Builds an array from values. Each local holder is released after its push.
    auto array = [](std::vector<RValue> items) {
        RValue a;
        SetUndefined(&a);
        CreateArrayFromReals(&a, 0);
        for (RValue& v : items) {
            Array_Push(a.pArray, &v);
            ReleaseValue(&v);
        }
        return a;
    };
    // ";;" would leave an empty piece between the semicolons; the third argument 1 drops it.
    Owned ext = Call("string_split_ext", {Text("a b,c;;d"), array({Text(" "), Text(","), Text(";")}), Number(1)});
    EXPECT_EQ(Texts(ext.v), (std::vector<std::string>{"a", "b", "c", "d"}));
    Owned noDelimiters = Call("string_split_ext", {Text("abc"), array({})});
    EXPECT_EQ(Texts(noDelimiters.v), (std::vector<std::string>{"abc"}));
    // With one split allowed, the cut is made at "-", the first delimiter met in the text, even
    // though "+" comes first in the array.
    Owned limited = Call("string_split_ext", {Text("a-b+c"), array({Text("+"), Text("-")}), Number(0), Number(1)});
    EXPECT_EQ(Texts(limited.v), (std::vector<std::string>{"a", "b+c"}));

    // Starting at -1 counts from the end, and a negative count walks backwards: the last two
    // elements in reverse give "32".
    EXPECT_EQ(Str("string_concat_ext", {array({Number(1), Number(2), Number(3)}), Number(-1), Number(-2)}), "32");
    EXPECT_EQ(Str("string_join_ext", {Text("-"), array({Number(1), Number(2), Number(3)}), Number(1)}), "2-3");
    // A start past the end clamps to the last element, and a count of -9 walks back to the first:
    // "3-2-1".
    EXPECT_EQ(Str("string_join_ext", {Text("-"), array({Number(1), Number(2), Number(3)}), Number(9), Number(-9)}),
              "3-2-1");
    // A count of 0 joins nothing.
    EXPECT_EQ(Str("string_join_ext", {Text("-"), array({Number(1), Number(2)}), Number(0), Number(0)}), "");
    EXPECT_EQ(Str("string_concat_ext", {array({Text("x"), Text("y")})}), "xy");
}

TEST_F(StringBuiltinsTest, ForeachWalksForwardsAndBackwards)
{
    std::vector<std::string> calls;
    // Each callback call records the character, its 1-based position and the argument count, so
    // every expected entry also checks that exactly two arguments arrive.
    auto recorder = [&] {
        return MethodValue([&](VXObjectBase*, RValue*, int argc, RValue* args) {
            calls.push_back(TextOf(args[0]) + "@" + TextOf(args[1]) + "/" + std::to_string(argc));
            return 0;
        });
    };
    struct Row {
        // A negative length walks backwards from the position, and -1 names the last character. A
        // position past the end, or a length of 0, makes no calls.
        std::vector<double> range;  // position, length
        std::vector<std::string> expected;
    } rows[] = {
        {{}, {"a@1/2", "\xC3\xA9@2/2", "c@3/2"}},
        {{-1, -2}, {"c@3/2", "\xC3\xA9@2/2"}},
        {{-1, -9}, {"c@3/2", "\xC3\xA9@2/2", "a@1/2"}},
        {{2}, {"\xC3\xA9@2/2", "c@3/2"}},
        {{0, 1}, {"a@1/2"}},
        {{5, 1}, {}},
        {{1, 0}, {}},
    };
    for (const Row& row : rows) {
        calls.clear();
        // The literal is split after the escape so that "c" is not read as a further hex digit of
        // "\xA9".
        std::vector<RValue> args{Text("a\xC3\xA9" "c"), recorder()};
        for (double d : row.range)
            args.push_back(Number(d));
        Owned r = Call("string_foreach", args);
        EXPECT_EQ(ValueKind(r.v), VALUE_UNDEFINED);
        EXPECT_EQ(calls, row.expected);
    }
    // The Part's two-character case.
    calls.clear();
    // Walks "ab" backwards from its last character: "b" at 2, then "a" at 1.
    Call("string_foreach", {Text("ab"), recorder(), Number(-1), Number(-2)});
    EXPECT_EQ(calls, (std::vector<std::string>{"b@2/2", "a@1/2"}));
}

TEST_F(StringBuiltinsTest, EveryErrorText)
{
    // An array holding a number, so it is an array but not an array of strings.
    auto notString = [] {
        RValue a;
        SetUndefined(&a);
        CreateArrayFromReals(&a, 1, 1.0);
        return a;
    };
    struct Row {
        const char* name;
        // Builds fresh arguments for each call of `Raised`.
        std::function<std::vector<RValue>()> args;
        const char* message;
    } rows[] = {
        {"string_set_byte_at", [] { return std::vector<RValue>{Text("abc"), Number(4), Number(1)}; },
         "string_set_byte_at : index beyond end of string"},
        {"string_set_byte_at", [] { return std::vector<RValue>{Text("abc"), Number(0), Number(1)}; },
         "string_set_byte_at : index beyond end of string"},
        {"string_ext", [] { return std::vector<RValue>{Number(1), Number(2)}; }, "string_ext :: argument 0 is not a string"},
        {"string_ext", [] { return std::vector<RValue>{Text("x"), Number(2)}; }, "string_ext :: argument 1 is not an array"},
        {"string_split_ext", [] { return std::vector<RValue>{Text("x"), Text(",")}; },
         "string_split_ext :: argument 1 is not an array"},
        {"string_join_ext", [] { return std::vector<RValue>{Text(","), Text("x")}; },
         "string_build_ext :: argument 1 is not an array"},
        {"string_concat_ext", [] { return std::vector<RValue>{Text("x")}; },
         "string_build_ext :: argument 0 is not an array"},
        {"string_concat", [] { return std::vector<RValue>{}; }, "string_contact :: needs at least 1 argument to operate on"},
        {"string_trim_start", [&] { return std::vector<RValue>{Text("x"), notString()}; },
         "string_trim_start :: argument1 should be an array of strings"},
        {"string_trim_end", [&] { return std::vector<RValue>{Text("x"), notString()}; },
         "string_trim_end :: argument1 should be an array of strings"},
        {"string_trim", [&] { return std::vector<RValue>{Text("x"), notString()}; },
         "string_trim :: argument1 should be an array of strings"},
        {"string_trim_start", [] { return std::vector<RValue>{}; },
         "string_trim_start:: function expects either 1 or 2 arguments"},
        {"string_trim_end", [] { return std::vector<RValue>{Text("a"), Text("b"), Text("c")}; },
         "string_trim_end :: function expects either 1 or 2 arguments"},
        {"string_trim", [] { return std::vector<RValue>{}; }, "string_trim :: function expects either 1 or 2 arguments"},
    };
    // Each expected message is compared as a whole, exactly as the built-in raises it.
    for (const Row& row : rows)
        EXPECT_EQ(Raised(row.name, row.args()), row.message) << row.name;
    // The readers' own messages: a trim's second argument that is no array,
    // a foreach function that is neither a method nor a function.
    EXPECT_NE(Raised("string_trim", {Text("x"), Number(1)}), "<no error>");
    EXPECT_EQ(Raised("string_foreach", {Text("x"), Text("f")}),
              "string_foreach :: argument 1 is neither a method or a function");
}

} // namespace
