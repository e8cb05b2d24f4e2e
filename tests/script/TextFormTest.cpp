// The older conversion family and the text form of values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ScriptTestSupport.h"
#include "foundation/Support_Hashes.h"
#include "support/CaptureStdout.h"

using namespace script_test;

namespace {


class TextFormTest : public ScriptTest {};

// Pins how each older conversion treats a sample of kinds. Strings are parsed leniently from their
// front, and numbers out of range collapse to the type's minimum rather than being clamped.
TEST_F(TextFormTest, OlderConversions)
{
    Str twelve("12abc");
    Str word("yes");
    Str upper("TRUE");
    Str two("2");
    Str half(" 0.5e1 tail");
    Str hex("ff");
    Str big("-9000000000");
    // Only its address matters: the VALUE_PTR case checks that the exact pointer carried by the
    // value comes back.
    int target;

    // -2.9 gives -2, so the conversion truncates toward zero instead of flooring.
    EXPECT_EQ(ValueToInt32(Number(-2.9)), -2);
    EXPECT_EQ(ValueToInt32(Number(3e10)), INT32_MIN);  // outside 32 bits
    // "12abc" gives 12: the leading digits are read and the trailing letters dropped, whereas
    // "abc" with no leading number raises an error in the next test.
    EXPECT_EQ(ValueToInt32(twelve), 12);
    // 0x100000003 keeps only its low 32 bits, so the result is 3.
    EXPECT_EQ(ValueToInt32(Int64(0x100000003LL)), 3);
    // " 0.5e1 tail" reads as 5.0: the leading space is skipped, the exponent is applied and the
    // trailing word is ignored.
    EXPECT_DOUBLE_EQ(ValueToReal(half), 5.0);
    // A string-kind value with no string attached converts to 0.0 instead of raising an error.
    EXPECT_DOUBLE_EQ(ValueToReal(Kind(VALUE_STRING)), 0.0);
    EXPECT_DOUBLE_EQ(ValueToReal(Ref(9)), 9.0);
    EXPECT_EQ(ValueToInt64(big), -9000000000LL);
    // 1e30 is far beyond the 64-bit range and, like 3e10 for 32 bits, comes back as the type's
    // minimum.
    EXPECT_EQ(ValueToInt64(Number(1e30)), INT64_MIN);
    // A string is read as hexadecimal for a pointer, so "ff" becomes address 255.
    EXPECT_EQ(ValueToPtr(hex), reinterpret_cast<void*>(0xff));
    EXPECT_EQ(ValueToPtr(Kind(VALUE_PTR, &target)), &target);
    // -1 as a 32-bit integer becomes the all-ones pointer, so the value is sign-extended before it
    // is widened.
    EXPECT_EQ(ValueToPtr(Int32(-1)), reinterpret_cast<void*>(-1));

    // "TRUE" and "2" are true, while the reals 0.5 and 0.25 are both false. A plain 64-bit 1 is
    // true, and undefined is false without an error.
    const struct {
        RValue value;
        bool expected;
    } bools[] = {{upper, true}, {two, true}, {Number(0.5), false}, {Bool(0.25), false}, {Int64(1), true},
                 {Undefined(), false}};
    for (const auto& b : bools)
        EXPECT_EQ(ValueToBool(b.value), b.expected) << KindName(b.value);

    EXPECT_EQ(ValueToHash(Undefined()), 1u);
    // -7.8 hashes as its truncation, -7, reinterpreted as unsigned.
    EXPECT_EQ(ValueToHash(Number(-7.8)), static_cast<uint32_t>(-7));
    // The CRC table must be built before a string is hashed, or the string case cannot match its
    // expected value.
    Crc32_InitTable();
    Str abc("abc");
    EXPECT_EQ(ValueToHash(abc), 0xCADBBE3Du);  // CRC-32 from 0xFFFFFFFF, not inverted
    // As with ValueToReal, a string-kind value with no string gives 0 instead of failing.
    EXPECT_EQ(ValueToHash(Kind(VALUE_STRING)), 0u);
}

// Each conversion family words its errors differently. ValueToInt32 says "is array", while
// ValueToReal says "incorrect type array". Unset and undefined get their own phrasing, and kinds
// without a name are reported by their number.
TEST_F(TextFormTest, OlderConversionErrors)
{
    Str word("yes");
    Str letters("abc");
    // ErrorOf runs each lambda and returns the error text it raised, so every row is one failing
    // call and the exact message expected from it.
    const struct {
        std::string message;
        const char* expected;
    } cases[] = {
        {ErrorOf([] { ValueToInt32(Unset()); }), "I32 argument is unset"},
        {ErrorOf([] { ValueToInt32(Kind(VALUE_ARRAY)); }), "I32 argument is array"},
        {ErrorOf([] { ValueToInt32(Undefined()); }), "I32 argument is undefined"},
        {ErrorOf([&] { ValueToInt32(letters); }), "unable to convert string \"abc\" to integer"},
        {ErrorOf([] { ValueToInt32(Null()); }), "I32 argument incorrect type 12"},
        {ErrorOf([] { ValueToReal(Unset()); }), "REAL argument is unset"},
        {ErrorOf([] { ValueToReal(Kind(VALUE_ARRAY)); }), "REAL argument incorrect type array"},
        {ErrorOf([] { ValueToReal(Undefined()); }), "REAL argument incorrect type undefined"},
        {ErrorOf([&] { ValueToReal(letters); }), "unable to convert string \"abc\" to number"},
        {ErrorOf([] { ValueToInt64(Unset()); }), "I64 argument is unset"},
        {ErrorOf([] { ValueToInt64(Kind(VALUE_ARRAY)); }), "INT64 argument is array"},
        {ErrorOf([] { ValueToInt64(Undefined()); }), "I64 argument is undefined"},
        {ErrorOf([&] { ValueToInt64(letters); }), "unable to convert string \"abc\" to int64"},
        {ErrorOf([] { ValueToInt64(Kind(VALUE_VEC3)); }), "I64 argument incorrect type 4"},
        {ErrorOf([] { ValueToPtr(Unset()); }), "PTR argument is unset"},
        {ErrorOf([] { ValueToPtr(Undefined()); }), "PTR argument is undefined"},
        {ErrorOf([] { ValueToPtr(Null()); }), "PTR argument incorrect type 12"},
        {ErrorOf([] { ValueToBool(Unset()); }), "bool argument is unset"},
        {ErrorOf([] { ValueToBool(Kind(VALUE_ARRAY)); }), "bool argument is array"},
        {ErrorOf([&] { ValueToBool(word); }), "unable to convert string \"yes\" to bool"},
        {ErrorOf([] { ValueToBool(Null()); }), "bool argument incorrect type 12"},
        {ErrorOf([] { ValueToHash(Unset()); }), "HASH argument is unset"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.message, c.expected);

    // The checked parsers take a flag choosing between raising an error and only reporting failure
    // through the out-parameter.
    bool failed = false;
    // With the flag set, a bad string raises an error that names the target as "float", not the
    // "number" that ValueToReal uses.
    EXPECT_EQ(ErrorOf([&] { StrToRealChecked("x1", true, &failed); }), "unable to convert string \"x1\" to float");
    EXPECT_EQ(ErrorOf([&] { StrToBoolChecked("maybe", true, &failed); }), "unable to convert string \"maybe\" to bool");
    EXPECT_EQ(ErrorOf([&] { StrToInt64Checked("", true, &failed); }), "unable to convert string \"\" to int64");
    // With the flag clear, the same kind of bad input raises nothing and only sets failed.
    StrToRealChecked("nope", false, &failed);
    EXPECT_TRUE(failed);
    // failed was left true by the line above, so the false that follows shows each call resets it.
    // The leading space and the trailing 'x' are both tolerated here.
    EXPECT_EQ(StrToInt64Checked(" -42x", false, &failed), -42);
    EXPECT_FALSE(failed);
}

TEST_F(TextFormTest, NumbersAsText)
{
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {5.0, "5"},        {-0.0, "0"},      {-17.0, "-17"},
        {0.125, "0.13"},   {-0.125, "-0.13"}, {2.5, "2.50"},
        {0.333, "0.33"},   {1e20, "100000000000000000000.00"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {kNaN, "NaN"},     {kInf, "inf"},    {-kInf, "-inf"},
        {1e-9, "0.00"},    {-1e-9, "-0.00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextOf(Number(c.value)), c.text) << c.value;

    // "123.50" needs seven bytes with its terminator, so a four-byte buffer makes NumberToFixed2
    // return -1.
    char small[4];
    EXPECT_EQ(NumberToFixed2(123.5, small, sizeof(small)), -1);
}

// Two decimals with ties away from zero is what JS toFixed(2) writes below
// 1e21; Node checks the digits, including values whose binary expansion is
// long and values near a tie.
TEST_F(TextFormTest, TwoDecimalsAgreeWithNodeToFixed)
{
    // The values sit on or near decimal ties, have long binary expansions, or lie close to the
    // 1e21 edge, where a naive rounding would differ from the reference output.
    const double values[] = {0.333,     2.675,    1.005,       -1.005,    123.456,         0.994999999,
                             0.995,     -0.995,   1e15 + 0.3,  3.14159,   4503599627370495.5, 1e-5,
                             99.995,    1.0 / 3,  -2.0 / 3,    6.02214076e20, 0.045,    1234567.125,
                             0.375,     -0.625,   5e-324,      8.5 / 100};
    // JsNumber writes each double in a form the reference script parses back to the same double,
    // one value per line.
    std::string input;
    for (double v : values)
        input += JsNumber(v) + "\n";
    // The script reads all of stdin, drops empty lines and prints toFixed(2) of each value, so
    // output line i answers values[i].
    const char* script =
        "const lines = require('fs').readFileSync(0, 'utf8').split('\\n').filter(l => l.length);\n"
        "for (const l of lines) console.log(Number(l).toFixed(2));\n";
    NodeResult node = RunNode(script, input);
    ASSERT_TRUE(node.ok) << node.error;
    std::vector<std::string> expected = Lines(node.output);
    // One output line per input value keeps the index pairing below valid.
    ASSERT_EQ(expected.size(), std::size(values));
    for (size_t i = 0; i < std::size(values); ++i) {
        char text[512];
        // A 512-byte buffer is ample for these magnitudes, so a negative return would mean the
        // conversion itself failed.
        ASSERT_GE(NumberToFixed2(values[i], text, sizeof(text)), 0);
        EXPECT_EQ(text, expected[i]) << JsNumber(values[i]);
    }
}

// Beyond the range of toFixed the digits are the exact binary expansion, as
// Python's "%.2f" writes it.
TEST_F(TextFormTest, HugeNumbersGetAllTheirDigits)
{
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1e300,
         "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704"
         "443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945"
         "081119038967640880074652742780142494579258788820056842838115669472196386865459400540160.00"},
        {-1.7976931348623157e308,
         "-17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955863276687817154045"
         "895351438246423432132688946418276846754670353751698604991057655128207624549009038932894407586850845513394230"
         "4583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368.00"},
    };
    // Each value is checked both through NumberToFixed2 directly and through TextOf, which must
    // produce the same full expansion.
    for (const auto& c : cases) {
        char text[512];
        ASSERT_GT(NumberToFixed2(c.value, text, sizeof(text)), 0);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(TextOf(Number(c.value)), c.text);
    }
}

// Inside an array, elements are joined by a comma with no space and strings are quoted; brackets
// carry one space on each side, so an empty array prints "[  ]".
TEST_F(TextFormTest, ArraysAndStructs)
{
    RefDynamicArrayOfRValue* array = CreateArray();
    array->m_items = static_cast<RValue*>(KILN_ALLOC(sizeof(RValue) * 2, true));
    array->m_length = 2;
    SetReal(&array->m_items[0], 1.0);
    MakeStringValue(&array->m_items[1], "a");
    EXPECT_EQ(TextOf(Kind(VALUE_ARRAY, array)), "[ 1,\"a\" ]");

    EXPECT_EQ(TextOf(Kind(VALUE_ARRAY, CreateArray())), "[  ]");
    // An array-kind value with no array attached prints the recursion marker rather than failing.
    EXPECT_EQ(TextOf(Kind(VALUE_ARRAY)), "\"Warning: recursive array found\"");

    RefDynamicArrayOfRValue* self = CreateArray();
    self->m_items = static_cast<RValue*>(KILN_ALLOC(sizeof(RValue), true));
    self->m_length = 1;
    // The array holds itself, so converting it reaches itself a second time and prints the marker
    // in place of the inner copy.
    self->m_items[0] = Kind(VALUE_ARRAY, self);
    EXPECT_EQ(TextOf(Kind(VALUE_ARRAY, self)), "[ \"Warning: recursive array found\" ]");
    EXPECT_EQ(std::string("\"Warning: recursive array found\"").size(), 32u);

    // The same array twice side by side is not recursion.
    RefDynamicArrayOfRValue* outer = CreateArray();
    outer->m_items = static_cast<RValue*>(KILN_ALLOC(sizeof(RValue) * 2, true));
    outer->m_length = 2;
    // Both items point at the same array. Each item is only marked as visited while it is being
    // converted, so the second sibling is printed in full.
    outer->m_items[0] = Kind(VALUE_ARRAY, array);
    outer->m_items[1] = Kind(VALUE_ARRAY, array);
    EXPECT_EQ(TextOf(Kind(VALUE_ARRAY, outer)), "[ [ 1,\"a\" ],[ 1,\"a\" ] ]");

    RValue plain;
    MakeStructValue(&plain);
    EXPECT_EQ(TextOf(plain), "");  // no toString member
    RValue named = StructWithMethod("toString", Str("I am a struct"));
    EXPECT_EQ(TextOf(named), "I am a struct");
    RValue notCallable;
    MakeStructValue(&notCallable);
    notCallable.pObj->AddReal("toString", 4.0, 7);
    EXPECT_EQ(TextOf(notCallable), "");

    // A toString that converts its own struct meets the recursion marker.
    RValue looping;
    MakeStructValue(&looping);
    VXObjectBase* loopingObject = looping.pObj;
    // The method converts its own struct while that struct is already being converted, so the
    // inner TextOf prints the struct marker inside the angle brackets.
    RValue method = MethodValue([loopingObject](VXObjectBase*, RValue* result, int, RValue*) {
        RValue me = Kind(VALUE_OBJECT, loopingObject);
        SetStringValue(result, ("<" + TextOf(me) + ">").c_str());
        return JS_DONE;
    });
    loopingObject->AddValue("toString", &method, 7);
    EXPECT_EQ(TextOf(looping), "<\"Warning: recursive struct found\">");

    // A null object or pointer prints "null", a Ref prints "ref" and its number, and Bool(NaN)
    // prints "1". Null and VEC3 values print nothing.
    EXPECT_EQ(TextOf(Kind(VALUE_OBJECT)), "null");
    EXPECT_EQ(TextOf(Kind(VALUE_PTR)), "null");
    EXPECT_EQ(TextOf(Undefined()), "undefined");
    EXPECT_EQ(TextOf(Int32(-4)), "-4");
    EXPECT_EQ(TextOf(Int64(-7)), "-7");
    EXPECT_EQ(TextOf(Ref(100001)), "ref 100001");
    EXPECT_EQ(TextOf(Bool(kNaN)), "1");
    EXPECT_EQ(TextOf(Bool(0)), "0");
    EXPECT_EQ(TextOf(Null()), "");
    EXPECT_EQ(TextOf(Kind(VALUE_VEC3)), "");
}

// The error raised by the second item must not leave the array marked as visited, or the later
// conversion would print the recursion marker instead.
TEST_F(TextFormTest, AnErrorInsideAnArrayLeavesNoStateBehind)
{
    RefDynamicArrayOfRValue* array = CreateArray();
    array->m_items = static_cast<RValue*>(KILN_ALLOC(sizeof(RValue) * 2, true));
    array->m_length = 2;
    MakeStringValue(&array->m_items[0], "x");
    // An unset item makes the element conversion fail partway through the array.
    array->m_items[1] = Unset();
    EXPECT_EQ(ErrorOf([&] { TextOf(Kind(VALUE_ARRAY, array)); }), "STRING argument is unset");
    // A count of zero shows the visited set was emptied on the error path, not only on a normal
    // return.
    EXPECT_EQ(VisitedSet_Count(), 0);
    // Strings at the top level are not quoted, and the array is not taken
    // for a recursive one.
    Str text("top");
    // At top level a string is printed bare; only strings inside arrays get quotes.
    EXPECT_EQ(TextOf(text), "top");
    SetReal(&array->m_items[1], 2.0);
    // Once the bad item is replaced, the same array converts normally, so it was not left behind
    // as visited.
    EXPECT_EQ(TextOf(Kind(VALUE_ARRAY, array)), "[ \"x\",2 ]");
}

// [[...[7]...]] with count arrays.
RValue NestedArrays(int count)
{
    RValue v = Number(7);
    // Each pass wraps the previous value in a new one-element array, so count 2 gives [[7]].
    for (int i = 0; i < count; ++i) {
        RefDynamicArrayOfRValue* array = CreateArray();
        array->m_items = static_cast<RValue*>(KILN_ALLOC(sizeof(RValue), true));
        array->m_length = 1;
        array->m_items[0] = v;
        v = Kind(VALUE_ARRAY, array);
    }
    return v;
}

TEST_F(TextFormTest, NestingIsLimitedAndTheLimitLeavesNoStateBehind)
{
    std::string expected = "7";
    // Builds the expected text for exactly VALUE_MAX_NESTING levels, the deepest that still
    // converts.
    for (int i = 0; i < VALUE_MAX_NESTING; ++i)
        expected = "[ " + expected + " ]";
    EXPECT_EQ(TextOf(NestedArrays(VALUE_MAX_NESTING)), expected);

    const std::string tooDeep = "Unable to convert to text: arrays or structs nested more than " +
                                std::to_string(VALUE_MAX_NESTING) + " levels deep";
    // One level past the limit raises the error. So does 100000 levels, which shows the check
    // stops conversion at the limit instead of walking the whole chain.
    EXPECT_EQ(ErrorOf([&] { TextOf(NestedArrays(VALUE_MAX_NESTING + 1)); }), tooDeep);
    EXPECT_EQ(ErrorOf([&] { TextOf(NestedArrays(100000)); }), tooDeep);
    // After both errors the visited set is empty again, and a shallow array converts normally on
    // the next line.
    EXPECT_EQ(VisitedSet_Count(), 0);
    EXPECT_EQ(TextOf(NestedArrays(1)), "[ 7 ]");

    // Structs whose toString converts the next struct count as one level
    // each, through the method calls.
    std::vector<RValue> chain(3 * VALUE_MAX_NESTING);
    // Struct i's toString converts struct i-1, and struct 0 converts the number 1. This makes a
    // chain three times the limit that nests only through method calls.
    for (size_t i = 0; i < chain.size(); ++i) {
        MakeStructValue(&chain[i]);
        VXObjectBase* object = chain[i].pObj;
        RValue next = i == 0 ? Number(1) : chain[i - 1];
        RValue method = MethodValue([next](VXObjectBase*, RValue* result, int, RValue*) {
            SetStringValue(result, ("{" + TextOf(next) + "}").c_str());
            return JS_DONE;
        });
        object->AddValue("toString", &method, 7);
    }
    // chain[2] goes three structs deep, so it gives three pairs of braces around the 1.
    EXPECT_EQ(TextOf(chain[2]), "{{{1}}}");
    // Converting the last struct nests 3 × VALUE_MAX_NESTING levels through toString calls, which
    // passes the limit and raises the same error as deep arrays.
    EXPECT_EQ(ErrorOf([&] { TextOf(chain.back()); }), tooDeep);
    EXPECT_EQ(VisitedSet_Count(), 0);
}

TEST_F(TextFormTest, VisitedSetKeepsPointerOrder)
{
    int objects[5];
    VisitedSet_Clear();
    // The set is kept sorted by address. &objects[2] goes in at 0, and &objects[0], being lower,
    // is then also placed at index 0.
    const int32_t i2 = VisitedSet_Insert(&objects[2]);
    const int32_t i0 = VisitedSet_Insert(&objects[0]);
    EXPECT_EQ(i2, 0);
    EXPECT_EQ(i0, 0);
    // &objects[4] is the highest of the three addresses, so it lands at index 2.
    EXPECT_EQ(VisitedSet_Insert(&objects[4]), 2);
    EXPECT_TRUE(VisitedSet_Find(&objects[2]));
    EXPECT_FALSE(VisitedSet_Find(&objects[1]));
    CaptureStdout capture;
    VisitedSet_RemoveAt(0, &objects[4]);  // not the entry at that index: left alone
    // The mismatched removal only prints this line and leaves the count unchanged.
    EXPECT_EQ(capture.Finish(), "This should not happen\n");
    EXPECT_EQ(VisitedSet_Count(), 3);
    VisitedSet_RemoveAt(2, &objects[4]);
    EXPECT_EQ(VisitedSet_Count(), 2);
    // The addresses lie past the array but are only compared, never read. Two entries plus twenty
    // new ones gives 22.
    for (int i = 0; i < 20; ++i)
        VisitedSet_Insert(reinterpret_cast<char*>(&objects[0]) + 1000 + i);  // grows past 10 entries
    EXPECT_EQ(VisitedSet_Count(), 22);
    VisitedSet_Clear();
}

TEST_F(TextFormTest, RepeatString)
{
    RValue count = Number(3);
    Str piece("ab");
    // RepeatString writes its result into its first argument, so count now holds "ababab" and must
    // be released before it is reused.
    RepeatString(&count, &piece.v);
    EXPECT_STREQ(ValueStringText(count), "ababab");
    ReleaseValue(&count);
    count = Number(-2);
    RepeatString(&count, &piece.v);
    EXPECT_STREQ(ValueStringText(count), "");
    ReleaseValue(&count);
    count = Number(4);
    RValue notText = Number(1);
    RepeatString(&count, &notText);
    EXPECT_STREQ(ValueStringText(count), "");
    ReleaseValue(&count);
}

} // namespace
