// JS-style conversions and comparisons, checked against Node.js where the
// runtime follows JS, and against the runtime's own rules where it departs
// from it (int64 hexadecimal, the numeric family of strict equality, the
// full form of large multi-digit numbers).
#include <double-conversion/double-to-string.h>
#include <double-conversion/string-to-double.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ScriptTestSupport.h"

using namespace script_test;

namespace {


// Tests the script runtime's conversion and comparison calls (JS_ToNumber, JS_ToString,
// JS_ToInt32, JS_LooseEquals, JS_Compare and others), checking each result either against the
// lines Node prints for the same inputs or against fixed expectations. NodeLines turns the inputs
// into one JSON line each and runs a single Node script that prints one line per input, in input
// order. Each test therefore gathers Node's lines first and then walks its own inputs with the
// same index. ParseNodeNumber and NumberOfResult bring both sides to a double. JSCompareTest
// builds a shared operand table in SetUp, holds the string values it allocates until TearDown, and
// NodePairs asks Node about every ordered pair in the same nesting order the tests loop in.
class JSConvertTest : public ScriptTest {
protected:
    // Runs Node on one JSON value per line; the script maps each to a line.
    static std::vector<std::string> NodeLines(const std::string& body, const std::vector<std::string>& jsonInputs)
    {
        // Each input goes on its own line; the script's filter drops empty lines, so the final
        // newline adds no extra entry.
        std::string input;
        for (const auto& j : jsonInputs)
            input += j + "\n";
        // The script reads all of stdin (fd 0), parses each line as JSON into x and prints body
        // once per line; num prints negative zero as "-0" because String(-0) in JS prints "0".
        const std::string script =
            "const lines = require('fs').readFileSync(0, 'utf8').split('\\n').filter(l => l.length);\n"
            "const num = v => Object.is(v, -0) ? '-0' : String(v);\n"
            "for (const l of lines) { const x = JSON.parse(l); console.log(" + body + "); }\n";
        // EXPECT rather than ASSERT because this helper returns a value; on failure the lines are
        // still returned and the caller's size ASSERT stops the test.
        NodeResult node = RunNode(script, input);
        EXPECT_TRUE(node.ok) << node.error;
        return Lines(node.output);
    }

    // Maps Node's printed number back to a double; strtod also reads "NaN", "Infinity" and
    // "-Infinity", since C accepts those spellings without regard to case.
    static double ParseNodeNumber(const std::string& text)
    {
        if (text == "-0")
            return -0.0;
        return strtod(text.c_str(), nullptr);
    }

    // The runtime may answer with an int64 (hex beyond 32 bits) or a real; folding both to double
    // lets one comparison cover either, and any other kind fails the EXPECT.
    static double NumberOfResult(const RValue& v)
    {
        if (ValueKind(v) == VALUE_INT64)
            return static_cast<double>(v.v64);
        EXPECT_EQ(ValueKind(v), static_cast<uint32_t>(VALUE_REAL));
        return v.val;
    }
};

TEST_F(JSConvertTest, ToNumberOfTextAgreesWithNode)
{
    // Covers hex forms, signs, exponents, empty and blank text, junk after digits, multi-byte
    // UTF-8 sequences around digits, and decimals at the edges of double range and precision.
    const std::vector<std::string> texts = {
        "0x1F", "  0x1F  ", "0x", "0X1f", "0x1Fg", "0x1F 2", "12abc", "", "   ", "\t\n 42 \r\v\f",
        "-Infinity", "+Infinity", "Infinity", " Infinity ", "Infinityx", "infinity", "NaN", "null", "true",
        "1e3", ".5", "5.", "+.5", "-.5e-2", "-0", "+0", "00012", "1e", "1e+", "e5", ".", "+", "- 1",
        "0x100000000", "0xFFFFFFFF", "0x7fffffff", "-0x10", "+0x10", "1_000", "1,5",
        "\xC2\xA0 7 \xE3\x80\x80", "\xEF\xBB\xBF" "8", "\xE2\x80\x83 9 \xE2\x80\xA8", "\xE1\x9A\x80" "6",
        "1.7976931348623157e309", "1e-400", "4.9e-324", "2.2250738585072011e-308", "0.1",
        "123456789012345678901234567890", "9007199254740993", "0.30000000000000004", "1.5e+21",
    };
    std::vector<std::string> json;
    for (const auto& t : texts)
        json.push_back(JsonString(t));
    // Sending each text as a JSON string keeps quotes, control characters and UTF-8 intact on the
    // way to Node.
    std::vector<std::string> expected = NodeLines("num(Number(x))", json);
    ASSERT_EQ(expected.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        Str text(texts[i].c_str());
        RValue out = Unset();
        // With false, a hex text that fits 32 bits comes back as a real; the next test shows true
        // keeping it as int64.
        ASSERT_EQ(JS_ToNumber(&out, text, false), JS_DONE);
        EXPECT_TRUE(SameNumber(NumberOfResult(out), ParseNodeNumber(expected[i])))
            << JsonString(texts[i]) << ": node " << expected[i] << ", got " << JsNumber(NumberOfResult(out));
    }
}

TEST_F(JSConvertTest, ToNumberEdgesOfTheRuntime)
{
    // 0x100000000 is 2^32, one past the 32-bit range, so even with false the result is int64.
    Str nineDigits("0x100000000");
    RValue out = Unset();
    JS_ToNumber(&out, nineDigits, false);
    EXPECT_EQ(ValueKind(out), static_cast<uint32_t>(VALUE_INT64));  // 2^32 does not fit 32 bits
    EXPECT_EQ(out.v64, 4294967296LL);
    Str small("0x10");
    JS_ToNumber(&out, small, true);
    EXPECT_EQ(ValueKind(out), static_cast<uint32_t>(VALUE_INT64));  // kept as int64 on request
    EXPECT_EQ(out.v64, 16);
    // 0x10000000000000005 has 17 hex digits, 68 bits; the leading 1 falls out of the 64 bits and
    // only 5 remains, returned as a real.
    Str wide("0x10000000000000005");  // 17 digits wrap like a 64-bit register
    JS_ToNumber(&out, wide, false);
    EXPECT_EQ(ValueKind(out), static_cast<uint32_t>(VALUE_REAL));
    EXPECT_EQ(out.val, 5.0);
    // U+200B is a format character, white space for this runtime (not for JS).
    Str zeroWidth("\xE2\x80\x8B" "5");
    JS_ToNumber(&out, zeroWidth, false);
    EXPECT_EQ(out.val, 5.0);

    // Non-string kinds and the number each must give; 2^53 is exactly representable, so the int64
    // converts with no rounding.
    const struct {
        RValue value;
        double number;
    } cases[] = {{Undefined(), 0.0}, {Null(), 0.0}, {Bool(1), 1.0}, {Int32(-3), -3.0}, {Ref(100007), 100007.0},
                 {Int64(1LL << 53), 9007199254740992.0}};
    for (const auto& c : cases) {
        JS_ToNumber(&out, c.value, false);
        // Every case is read through out.val, so each of these kinds comes back as a real.
        EXPECT_TRUE(SameNumber(out.val, c.number)) << KindName(c.value);
    }
    // Kinds without a number leave out as it was.
    SetReal(&out, 99.0);
    // The call still reports JS_DONE although nothing is written.
    EXPECT_EQ(JS_ToNumber(&out, Kind(VALUE_ARRAY), false), JS_DONE);
    EXPECT_EQ(out.val, 99.0);

    RValue instance = Kind(VALUE_OBJECT, AllocObject(0, VALUE_UNSET, OBJECT_KIND_INSTANCE));
    // An instance's number is whatever the instanceId hook returns, so replacing the hook sets the
    // expected 100042.
    g_ScriptObjectHooks.instanceId = [](VXObjectBase*) { return 100042; };
    JS_ToNumber(&out, instance, false);
    EXPECT_EQ(out.val, 100042.0);
}

TEST_F(JSConvertTest, ToStringOfNumbersAgreesWithNode)
{
    // Includes the edges where JS moves between plain and exponent text (1e20/1e21, 1e-6/1e-7);
    // 1e21, 2e21 and 1e22 have one significant digit, so they follow JS here, unlike the
    // multi-digit values in ToStringOfOtherKinds.
    const std::vector<double> numbers = {
        1e21, 1e-7, 1e-6, -0.0, 0.0, 0.1, 100, 1.5, -1.5, 123.456, 5e-324, 1.7976931348623157e308, -1e-7,
        1e20, 123456789012345680000.0, 1.234e-6, 9007199254740992.0, 1.0 / 3, -2.5e-6, 1e100, kNaN, kInf,
        -kInf, 4294967295.0, 0.000001, 1.0e-5, 2e21, 1e22,
    };
    std::vector<std::string> json;
    // JSON cannot carry NaN, the infinities or -0, so each number is sent as JsNumber text in a
    // JSON string and Node's Number(x) reads it back.
    for (double d : numbers)
        json.push_back(JsonString(JsNumber(d)));
    std::vector<std::string> expected = NodeLines("String(Number(x))", json);
    ASSERT_EQ(expected.size(), numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
        RValue out = Unset();
        ASSERT_EQ(JS_ToString(&out, Number(numbers[i])), JS_DONE);
        EXPECT_STREQ(ValueStringText(out), expected[i].c_str()) << JsNumber(numbers[i]);
        ReleaseValue(&out);
    }
}

TEST_F(JSConvertTest, NumberTextBothWaysAgreesWithTheGeneralConverter)
{
    // Number text is made and read by the C++ library's conversions; the
    // general double converter (shortest digits, decimal reading) is the
    // oracle, over seeded random doubles and texts and the hard cases: a
    // tie between two shortest digit strings, subnormals, the extremes, out
    // of range exponents, more digits than a double holds, junk.
    using double_conversion::DoubleToStringConverter;
    using double_conversion::StringToDoubleConverter;
    // A fixed seed makes the 60000 doubles and 40000 texts the same on every run.
    std::mt19937_64 random(20261213);
    // 562949953421312 is 2^49, so the first two values sit at quarter steps of a large integer.
    std::vector<double> numbers = {562949953421312.25, -562949953421312.75, 5e-324, 2.2250738585072014e-308,
                                   1.7976931348623157e308, 0.1, 1e21, 1e22, 9007199254740993.0, 123e-20};
    // Three generators take turns: raw 64-bit patterns (any double, including subnormals), a
    // 53-bit integer divided by 2^0 to 2^59, and a 44-bit signed integer in quarter steps.
    for (int i = 0; i < 60000; ++i) {
        const uint64_t bits = random();
        double d = 0;
        if (i % 3 == 0)
            memcpy(&d, &bits, sizeof d);
        else if (i % 3 == 1)
            d = double(bits >> 11) / double(uint64_t(1) << (bits % 60));
        else
            d = double(int64_t(bits) >> 20) * 0.25;
        // NaN and infinities can come from raw bits; zero is left out because stripping zeros
        // below would leave no digits to compare.
        if (std::isfinite(d) && d != 0)
            numbers.push_back(d);
    }
    for (double d : numbers) {
        char text[64];
        // Precision 0 asks for the shortest text, the same mode the oracle uses next.
        ASSERT_NE(JS_NumberToText(text, d, 0, sizeof text), nullptr);
        char digits[32];
        bool sign = false;
        int count = 0;
        int point = 0;
        DoubleToStringConverter::DoubleToAscii(d, DoubleToStringConverter::SHORTEST, 0, digits, sizeof digits,
                                               &sign, &count, &point);
        // The significant digits of the text (no point, no leading or
        // trailing zeros) are the oracle's, and the text reads back as d.
        std::string ours;
        // Digits stop at 'e' so the exponent is not taken; sign and point are skipped and leading
        // zeros dropped, e.g. "-0.000123" gives "123", and "1200" is trimmed to "12" below.
        for (const char* c = text; *c != '\0' && *c != 'e'; ++c) {
            if (*c >= '0' && *c <= '9' && !(ours.empty() && *c == '0'))
                ours += *c;
        }
        while (!ours.empty() && ours.back() == '0')
            ours.pop_back();
        ASSERT_EQ(ours, std::string(digits, size_t(count))) << text;
        // The text must also read back to exactly d, not just have the right digits.
        ASSERT_EQ(strtod(text, nullptr), d) << text;
    }

    // The oracle reads plain decimals only: no white space, no hex, and no infinity or NaN words
    // since both symbols are null, so "-inf" and "+nan" fall to NaN; empty text reads 0.
    const StringToDoubleConverter reader(StringToDoubleConverter::ALLOW_TRAILING_JUNK, 0.0, kNaN, nullptr,
                                         nullptr);
    std::vector<std::string> texts = {"1e400", "-1e400", "1e-400", "2.4703282292062328e-324", "+-5", "-+5", "+.5",
                                      "-.e1", "1..2", "1e+", "5.", ".", "-0", "+0.000", "-inf", "+nan", "0e99999",
                                      "1.7976931348623159e308", std::string(800, '9') + ".5e-500"};
    // Each text gets an optional sign (+ or - on two of five draws), 1 to 24 digits (up to 900 on
    // every 200th), a point before digit dot (none when dot reaches n or n+1), an optional
    // exponent up to 339, and a trailing "x" one time in 20.
    for (int i = 0; i < 40000; ++i) {
        std::string t;
        const int sign = int(random() % 5);
        t += sign == 0 ? "-" : sign == 1 ? "+" : "";
        const int n = 1 + int(random() % (i % 200 == 0 ? 900 : 24));
        const int dot = int(random() % uint64_t(n + 2));
        for (int k = 0; k < n; ++k) {
            if (k == dot)
                t += '.';
            t += char('0' + random() % 10);
        }
        if (random() % 2 != 0) {
            t += random() % 2 != 0 ? "e" : "E";
            t += random() % 3 == 0 ? "-" : random() % 2 != 0 ? "+" : "";
            t += std::to_string(random() % 340);
        }
        if (random() % 20 == 0)
            t += "x";
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        int processed = 0;
        double expected = reader.StringToDouble(t.c_str(), int(t.size()), &processed);
        // Any unread tail, e.g. "12x" with 2 of 3 characters read, means the runtime must give NaN
        // for the whole text.
        if (size_t(processed) != t.size())
            expected = kNaN;
        RValue text;
        MakeStringValue(&text, t.c_str());
        RValue out = Unset();
        ASSERT_EQ(JS_ToNumber(&out, text, false), JS_DONE);
        ReleaseValue(&text);
        // Decimal texts never take the int64 path; only hex does.
        ASSERT_EQ(ValueKind(out), static_cast<uint32_t>(VALUE_REAL)) << t;
        if (std::isnan(expected))
            ASSERT_TRUE(std::isnan(out.val)) << t;
        else
            ASSERT_EQ(memcmp(&out.val, &expected, sizeof expected), 0) << t << " " << out.val << " " << expected;
    }
}

TEST_F(JSConvertTest, ToStringOfOtherKinds)
{
    // A string value converts to its own text.
    Str text("same");
    const struct {
        RValue value;
        const char* text;
    } cases[] = {
        {Int32(5), "5"},           {Int64(-1234567890123LL), "-1234567890123"}, {Ref(7), "7"},
        {Undefined(), "undefined"}, {Null(), "null"},  {Bool(0), "false"}, {Bool(0.5), "true"},
        {text, "same"},            {Kind(VALUE_PTR), "[[unknown]]"},    {Kind(VALUE_OBJECT), "null"},
        // The runtime writes large multi-digit numbers in full up to 20 zeros.
        {Number(1.23e22), "12300000000000000000000"}, {Number(1.5e21), "1500000000000000000000"},
    };
    for (const auto& c : cases) {
        RValue out = Unset();
        ASSERT_EQ(JS_ToString(&out, c.value), JS_DONE) << c.text;
        EXPECT_STREQ(ValueStringText(out), c.text);
        ReleaseValue(&out);
    }
    // A struct whose toString method returns a string converts through that method.
    RValue s = StructWithMethod("toString", Str("via toString"));
    RValue out = Unset();
    ASSERT_EQ(JS_ToString(&out, s), JS_DONE);
    EXPECT_STREQ(ValueStringText(out), "via toString");
    ReleaseValue(&out);
    // A struct with neither valueOf nor toString has nothing to convert through.
    RValue bare;
    MakeStructValue(&bare);
    EXPECT_EQ(JS_ToString(&out, bare), JS_FAILED);
}

TEST_F(JSConvertTest, NumberToTextBuffers)
{
    char buffer[256];
    EXPECT_EQ(JS_NumberToText(buffer, 1.5, 0, 9), nullptr);  // below digits + 10
    // Precision 3 rounds to three significant digits; the return points at the terminating NUL, 5
    // bytes past the start of "0.333".
    char* end = JS_NumberToText(buffer, 1.0 / 3, 3, sizeof(buffer));
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(buffer, "0.333");
    EXPECT_EQ(end, buffer + 5);
    // 1234.5 rounded to two significant digits is written as the integer 1200, not in exponent
    // form.
    JS_NumberToText(buffer, 1234.5, 2, sizeof(buffer));
    EXPECT_STREQ(buffer, "1200");
    JS_NumberToText(buffer, 0.5, 4, sizeof(buffer));
    EXPECT_STREQ(buffer, "0.5");  // trailing zeros of the precision digits are dropped
    JS_NumberToText(buffer, -0.0, 0, sizeof(buffer));
    EXPECT_STREQ(buffer, "-0");
    // The longest texts need more than ten bytes: a short buffer is refused,
    // never overrun.
    char small[12];
    // Seventeen significant digits plus a point and exponent do not fit 12 bytes; 1e-7 needs only
    // 5 with its NUL.
    EXPECT_EQ(JS_NumberToText(small, 1.2345678901234567e-7, 0, sizeof(small)), nullptr);
    EXPECT_EQ(JS_NumberToText(small, 1.2345678901234567e20, 0, sizeof(small)), nullptr);
    EXPECT_NE(JS_NumberToText(small, 1e-7, 0, sizeof(small)), nullptr);
    EXPECT_STREQ(small, "1e-7");
}

TEST_F(JSConvertTest, ToInt32AndToUint32AgreeWithNode)
{
    // Values chosen to wrap: 6442450944 is 2^32 + 2^31, giving int32 -2147483648 and uint32
    // 2147483648; 4294967297.5 truncates to 2^32 + 1, giving 1 for both.
    const std::vector<double> numbers = {
        4294967297.5, -1.5, 2147483648.0, 2147483647.0, 6442450944.0, kNaN, kInf, -kInf, 1e18, -1e18,
        4294967295.9, -4294967297.0, 0.0, -0.0, 0.9, -0.9, 9007199254740993.0, -2147483649.0, 1e-300,
    };
    std::vector<std::string> json;
    for (double d : numbers)
        json.push_back(JsonString(JsNumber(d)));
    // In JS, x | 0 applies ToInt32 and x >>> 0 applies ToUint32, so one Node line carries both
    // expected results.
    std::vector<std::string> expected = NodeLines("num(Number(x) | 0) + ' ' + num(Number(x) >>> 0)", json);
    ASSERT_EQ(expected.size(), numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
        RValue i32 = Unset();
        RValue u32 = Unset();
        ASSERT_EQ(JS_ToInt32(&i32, Number(numbers[i])), JS_DONE);
        ASSERT_EQ(JS_ToUint32(&u32, Number(numbers[i])), JS_DONE);
        // Negative zero in the int32 result is folded to 0, since JS's | 0 never yields -0.
        const std::string got = JsNumber(i32.val == 0 ? 0.0 : i32.val) + " " + JsNumber(u32.val);
        EXPECT_EQ(got, expected[i]) << JsNumber(numbers[i]);
    }
    // Text goes through number reading first: " 0x1F " is 31 once the spaces are trimmed.
    Str hex(" 0x1F ");
    RValue out = Unset();
    JS_ToInt32(&out, hex);
    EXPECT_EQ(out.val, 31.0);
}

TEST_F(JSConvertTest, ToBoolean)
{
    // A struct with no members is still truthy, like any JS object.
    RValue empty;
    MakeStructValue(&empty);
    Str zero("0");
    Str none("");
    const struct {
        RValue value;
        bool expected;
    } cases[] = {
        {Number(0), false}, {Number(kNaN), false}, {Number(-0.0), false}, {Number(0.1), true}, {Bool(0), false},
        {Int64(-1), true}, {Int32(0), false}, {Ref(3), true}, {zero, true}, {none, false},
        {Kind(VALUE_STRING), false}, {Undefined(), false}, {Null(), false}, {empty, true},
        {Kind(VALUE_OBJECT), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JS_ToBoolean(c.value), c.expected) << KindName(c.value);
    // Each message carries the kind's code in a different place and form, so the exact texts are
    // pinned.
    EXPECT_EQ(ErrorOf([] { JS_ToBoolean(Kind(VALUE_ARRAY)); }), "unhandled type (2) for JS_ToBoolean");
    EXPECT_EQ(ErrorOf([] { JS_IsCallable(Kind(VALUE_PTR)); }), "unhandled type for JS_IsCallable 3");
    EXPECT_EQ(ErrorOf([] {
                  RValue out = Unset();
                  F_JS_ToPrimitive(&out, Kind(VALUE_VEC4), 0);
              }),
              "unhandled type for F_JS_ToPrimitive (8)");
    EXPECT_FALSE(JS_IsCallable(Unset()));
    EXPECT_FALSE(JS_IsCallable(Kind(VALUE_OBJECT)));
    // Only NaN and the infinities are non-finite; the largest finite double is not.
    EXPECT_TRUE(JS_IsNonFinite(kNaN));
    EXPECT_TRUE(JS_IsNonFinite(-kInf));
    EXPECT_FALSE(JS_IsNonFinite(1.7976931348623157e308));
}

// Pairs of primitives given to Node as JSON; "u" stands for undefined,
// which JSON cannot carry.
struct Operand {
    // The value as Node receives it; NaN, the infinities and undefined travel as strings that
    // NodePairs turns back into the special values.
    std::string json;
    RValue value;
};

class JSCompareTest : public JSConvertTest {
protected:
    // The text helper records each allocated string so TearDown can release it; the table mixes
    // numbers, null, undefined, booleans, and strings that look numeric ("10", "9", "1e1", "0x10",
    // " 1 ") or differ only by case.
    void SetUp() override
    {
        JSConvertTest::SetUp();
        auto text = [this](const char* t) {
            RValue v;
            MakeStringValue(&v, t);
            strings.push_back(v);
            return Operand{JsonString(t), v};
        };
        operands = {
            {"1", Number(1)},        {"0", Number(0)},       {"-0.0", Number(-0.0)},  {"\"NaN\"", Number(kNaN)},
            {"1.5", Number(1.5)},    {"16", Number(16)},     {"\"Infinity\"", Number(kInf)},
            {"\"-Infinity\"", Number(-kInf)},  {"null", Null()}, {"\"u\"", Undefined()},
            {"true", Bool(1)},       {"false", Bool(0)},
            text("1"), text(" 1 "), text("0x10"), text(""), text("abc"), text("ab"), text("b"), text("B"),
            text("\xC3\xA9"), text("z"), text("10"), text("9"), text("1e1"),
        };
    }
    // The strings are released before the base TearDown runs.
    void TearDown() override
    {
        for (RValue& s : strings)
            ReleaseValue(&s);
        JSConvertTest::TearDown();
    }

    // Runs body(a, b) in Node over every ordered pair of operands.
    std::vector<std::string> NodePairs(const std::string& body)
    {
        // Pairs are built with a as the outer loop, the same order the tests use, so index i lines
        // up; 25 operands make 625 lines.
        std::vector<std::string> json;
        for (const auto& a : operands)
            for (const auto& b : operands)
                json.push_back("[" + a.json + "," + b.json + "]");
        // None of the string operands equals one of these sentinels, so no real string is turned
        // into a special value.
        const std::string decode =
            "(v => v === 'u' ? undefined : v === 'NaN' ? NaN : v === 'Infinity' ? Infinity : "
            "v === '-Infinity' ? -Infinity : v)";
        // Wrapping body in an arrow function lets it refer to the decoded operands as a and b.
        return NodeLines("((a, b) => " + body + ")(" + decode + "(x[0]), " + decode + "(x[1]))", json);
    }

    std::vector<Operand> operands;
    std::vector<RValue> strings;
};

TEST_F(JSCompareTest, LooseEqualityAgreesWithNode)
{
    std::vector<std::string> expected = NodePairs("String(a == b)");
    ASSERT_EQ(expected.size(), operands.size() * operands.size());
    size_t i = 0;
    for (const auto& a : operands) {
        for (const auto& b : operands) {
            RValue out = Unset();
            ASSERT_EQ(JS_LooseEquals(&out, a.value, b.value), JS_DONE);
            EXPECT_EQ(out.val == 1.0 ? "true" : "false", expected[i]) << a.json << " == " << b.json;
            ++i;
        }
    }
}

TEST_F(JSCompareTest, RelationalComparisonAgreesWithNode)
{
    std::vector<std::string> expected = NodePairs("String(a < b) + ' ' + String(a > b)");
    ASSERT_EQ(expected.size(), operands.size() * operands.size());
    size_t i = 0;
    for (const auto& a : operands) {
        for (const auto& b : operands) {
            // undefined reads as the number 0 here, where JS reads NaN
            // (ComparisonOfUndefinedReadsZero).
            if (a.json == "\"u\"" || b.json == "\"u\"") {
                ++i;
                continue;
            }
            RValue less = Unset();
            RValue greater = Unset();
            // a > b is asked as b < a, with the operands swapped and the last argument false.
            ASSERT_EQ(JS_Compare(&less, a.value, b.value, true), JS_DONE);
            ASSERT_EQ(JS_Compare(&greater, b.value, a.value, false), JS_DONE);
            // undefined (a NaN was involved) reads as false in both directions.
            auto text = [](const RValue& r) { return ValueKind(r) == VALUE_REAL && r.val == 1.0 ? "true" : "false"; };
            EXPECT_EQ(std::string(text(less)) + " " + text(greater), expected[i]) << a.json << " <> " << b.json;
            ++i;
        }
    }
}

TEST_F(JSConvertTest, ComparisonGivesUndefinedForNaN)
{
    RValue out = Unset();
    // A NaN operand makes the comparison undefined rather than false.
    JS_Compare(&out, Number(1), Number(kNaN), true);
    EXPECT_EQ(ValueKind(out), static_cast<uint32_t>(VALUE_UNDEFINED));
    Str ab("ab");
    Str abc("abc");
    // Strings compare by text: "ab" is a prefix of "abc", so it is less.
    JS_Compare(&out, ab, abc, true);
    EXPECT_EQ(out.val, 1.0);
    JS_Compare(&out, abc, ab, true);
    EXPECT_EQ(out.val, 0.0);
    EXPECT_EQ(ErrorOf([] {
                  RValue r = Unset();
                  JS_Compare(&r, Kind(VALUE_ARRAY), Number(1), true);
              }),
              "unhandled type for F_JS_ToPrimitive (2)");
    g_ErrorProbeMode = true;  // both messages are raised; the second is the comparison's
    EXPECT_EQ(JS_Compare(&out, Kind(VALUE_ARRAY), Number(1), true), JS_FAILED);
    g_ErrorProbeMode = false;
    RValue bare;
    MakeStructValue(&bare);
    // A struct with no valueOf or toString cannot become a primitive, and the error names the left
    // argument.
    EXPECT_EQ(ErrorOf([&] {
                  RValue r = Unset();
                  JS_Compare(&r, bare, Number(1), true);
              }),
              "Comparison failed to convert left argument to primitive value.");
}

TEST_F(JSConvertTest, ComparisonOfUndefinedReadsZero)
{
    RValue out = Unset();
    // With undefined as 0: 0 < 1 and -1 < 0 hold, while 0 < null (also 0) does not.
    JS_Compare(&out, Undefined(), Number(1), true);
    EXPECT_EQ(out.val, 1.0);
    JS_Compare(&out, Number(-1), Undefined(), true);
    EXPECT_EQ(out.val, 1.0);
    JS_Compare(&out, Undefined(), Null(), true);
    EXPECT_EQ(out.val, 0.0);
}

TEST_F(JSConvertTest, StrictEqualityTreatsTheNumericKindsAsOneType)
{
    Str one("1");
    Str other("1");
    RValue s;
    MakeStructValue(&s);
    const struct {
        RValue a;
        RValue b;
        bool equal;
    } cases[] = {
        {Number(1), Bool(1), true},         {Number(1), one, false},        {one, other, true},
        {Int32(5), Int64(5), true},         {Ref(5), Number(5), true},      {Number(0), Number(-0.0), true},
        {Number(kNaN), Number(kNaN), false}, {Undefined(), Undefined(), true}, {Null(), Undefined(), false},
        {s, s, true},                       {Kind(VALUE_PTR), Kind(VALUE_PTR), false},
    };
    // Booleans and every integer kind compare as numbers, so Bool(1) === Number(1) holds, while a
    // string never equals a number; two pointer values are never equal.
    for (const auto& c : cases)
        EXPECT_EQ(JS_StrictEquals(c.a, c.b), c.equal) << KindName(c.a) << " === " << KindName(c.b);
}

TEST_F(JSConvertTest, LooseEqualityReadsIntegerKindsAsNumbers)
{
    Str five("5");
    const struct {
        RValue a;
        RValue b;
        bool equal;
    } cases[] = {
        {Int32(5), Int32(5), true},   {Int64(5), Int64(5), true},  {Ref(100001), Ref(100001), true},
        {Int32(5), Int64(5), true},   {Int32(5), Number(5), true}, {Number(5), Int64(5), true},
        {Int32(5), five, true},       {Int64(1), Bool(1), true},   {Ref(0), Bool(0), true},
        {Int32(4), Int32(5), false},  {Int64(0), Null(), false},   {Int32(0), Undefined(), false},
    };
    // Integer kinds meet strings and booleans through their numeric value, while null and
    // undefined still equal none of them.
    for (const auto& c : cases) {
        RValue out = Unset();
        ASSERT_EQ(JS_LooseEquals(&out, c.a, c.b), JS_DONE);
        EXPECT_EQ(out.val == 1.0, c.equal) << KindName(c.a) << " == " << KindName(c.b);
    }
}

TEST_F(JSConvertTest, StructsConvertThroughValueOfAndToString)
{
    // valueOf supplies 5, so the struct equals 5 from either side of ==.
    RValue five = StructWithMethod("valueOf", Number(5));
    RValue out = Unset();
    ASSERT_EQ(JS_LooseEquals(&out, five, Number(5)), JS_DONE);
    EXPECT_EQ(out.val, 1.0);
    ASSERT_EQ(JS_LooseEquals(&out, Number(5), five), JS_DONE);
    EXPECT_EQ(out.val, 1.0);

    // valueOf giving a struct is passed over for toString.
    RValue inner;
    MakeStructValue(&inner);
    RValue both = StructWithMethod("valueOf", inner);
    RValue method = MethodValue([](VXObjectBase*, RValue* result, int, RValue*) {
        SetStringValue(result, "7");
        return JS_DONE;
    });
    // The struct's valueOf returns a struct, not a primitive, so conversion falls through to this
    // toString, whose "7" then reads as the number 7.
    both.pObj->AddValue("toString", &method, 7);
    ASSERT_EQ(JS_ToNumber(&out, both, false), JS_DONE);
    EXPECT_EQ(out.val, 7.0);

    // A prototype's members are found too.
    RValue child;
    MakeStructValue(&child);
    // child has no members of its own; valueOf is reached through the prototype link to five.
    child.pObj->m_prototype = five.pObj;
    ASSERT_EQ(JS_ToNumber(&out, child, false), JS_DONE);
    EXPECT_EQ(out.val, 5.0);

    RValue bare;
    MakeStructValue(&bare);
    EXPECT_EQ(ErrorOf([&] {
                  RValue r = Unset();
                  JS_LooseEquals(&r, Number(1), bare);
              }),
              "Failed to convert right-hand-side of == to a primitive.");
    EXPECT_EQ(ErrorOf([&] {
                  RValue r = Unset();
                  JS_LooseEquals(&r, bare, Number(1));
              }),
              "Failed to convert left-hand-side of == to a primitive.");
    // Conversion to a number of a struct with no methods fails the same way, though without the ==
    // wording.
    EXPECT_EQ(JS_ToNumber(&out, bare, false), JS_FAILED);

    // A pending script exception is handed back at once and raises nothing.
    RValue throwing = StructWithMethod("valueOf", Number(0));
    RValue thrower = MethodValue([](VXObjectBase*, RValue*, int, RValue*) { return JS_EXCEPTION; });
    // valueOf is added again with a method that reports JS_EXCEPTION, and that result reaches all
    // three callers.
    throwing.pObj->AddValue("valueOf", &thrower, 7);
    EXPECT_EQ(ErrorOf([&] {
                  RValue r = Unset();
                  EXPECT_EQ(JS_LooseEquals(&r, throwing, Number(1)), JS_EXCEPTION);
                  EXPECT_EQ(JS_ToString(&r, throwing), JS_EXCEPTION);
                  EXPECT_EQ(JS_Compare(&r, Number(1), throwing, true), JS_EXCEPTION);
              }),
              "<no error>");
    RValue date;
    MakeStructValue(&date);
    date.pObj->m_class = "Date";
    RValue order = MethodValue([](VXObjectBase*, RValue* result, int, RValue*) {
        SetStringValue(result, "date text");
        return JS_DONE;
    });
    RValue valueOf = MethodValue([](VXObjectBase*, RValue* result, int, RValue*) {
        SetReal(result, 1.0);
        return JS_DONE;
    });
    date.pObj->AddValue("toString", &order, 7);
    date.pObj->AddValue("valueOf", &valueOf, 7);
    // For a Date the string order is used, so toString's text wins over valueOf's 1.
    ASSERT_EQ(JS_Object_DefaultValue(date.pObj, &out, 3), JS_DONE);  // unknown hint: string for a Date
    EXPECT_STREQ(ValueStringText(out), "date text");
    ReleaseValue(&out);
}

TEST_F(JSConvertTest, NullStructBehavesAsNull)
{
    // A struct kind with no object behind it acts as null in every conversion below.
    const RValue nullStruct = Kind(VALUE_OBJECT);
    RValue out = Unset();
    ASSERT_EQ(JS_ToNumber(&out, nullStruct, false), JS_DONE);
    EXPECT_EQ(out.val, 0.0);
    ASSERT_EQ(JS_ToString(&out, nullStruct), JS_DONE);
    EXPECT_STREQ(ValueStringText(out), "null");
    ReleaseValue(&out);
    ASSERT_EQ(F_JS_ToPrimitive(&out, nullStruct, 0), JS_DONE);
    EXPECT_EQ(ValueKind(out), static_cast<uint32_t>(VALUE_NULL));
    // As in JS, null == 0 is false, but null < 1 holds because null reads as 0.
    ASSERT_EQ(JS_LooseEquals(&out, nullStruct, Number(0)), JS_DONE);
    EXPECT_EQ(out.val, 0.0);
    ASSERT_EQ(JS_Compare(&out, nullStruct, Number(1), true), JS_DONE);
    EXPECT_EQ(out.val, 1.0);
    EXPECT_FALSE(JS_IsCallable(nullStruct));
    RValue arg = nullStruct;
    // Reading it as an int32 argument gives 0 and raises nothing.
    EXPECT_EQ(ErrorOf([&] { EXPECT_EQ(GetArgInt32(&arg, 0), 0); }), "<no error>");
    EXPECT_EQ(ValueToReal(nullStruct), 0.0);
}

} // namespace
