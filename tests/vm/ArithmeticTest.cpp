// The arithmetic, logic and conversion instructions: every member on every
// pair of item types, the typed rules' edge cases, the JS-style modes, the
// exact error texts, and the integer results checked against Node.js.
#include <cstdint>
#include <random>
#include <sstream>

#include "vm/VMCaseTable.h"

namespace vm_test {
namespace {

class ArithmeticTest : public InstrTableTest {};

// ---- every member on every pair of item types --------------------------------------------

// Left operand 7 (true for b, "7" for s, the number 7 for v), right 2 (true,
// "2", 2). Rows are the left type, columns the right: d f i l b s v.
struct PairGrid {
    const char* mnemonic;
    const char* error;
    std::vector<std::string> cells;  // 49, row-major
};

// The shape most members share: a double unless both are integers, an int64
// unless both are int32; bool items and a bool against anything fail.
std::vector<std::string> NumericGrid(const std::string& d, const std::string& i, const std::string& b = "E")
{
    const std::string D = "d" + d, I = "i" + i, L = "l" + i, V = "vd" + d;
    return {
        D, D, D, D, "E", D, V,              // d
        D, D, D, D, "E", D, V,              // f
        D, D, I, L, "E", D, V,              // i
        D, D, L, L, "E", D, V,              // l
        "E", "E", "E", "E", b, "E", "E",    // b
        D, D, D, D, "E", D, V,              // s: the text parsed
        V, V, V, V, "E", V, V,              // v
    };
}

TEST_F(ArithmeticTest, EveryTwoOperandMemberOnEveryPairOfItemTypes)
{
    const std::vector<PairGrid> grids = {
        {"add", "DoAdd :: Execution Error",
         {
             "d9", "d9", "d9", "d9", "E", "d9", "vd9",          // d
             "d9", "d9", "d9", "d9", "E", "d9", "vd9",          // f
             "d9", "d9", "i9", "l9", "E", "i9", "vd9",          // i: strtoll on the text
             "d9", "d9", "l9", "l9", "E", "l9", "vd9",          // l
             "E", "E", "E", "E", "E", "E", "E",                 // b
             "E", "E", "E", "E", "E", "s72", "E",               // s: only with a string
             "vd9", "vd9", "vd9", "vd9", "E", "vd9", "vd9",     // v
         }},
        {"sub", "DoSub:: Execution Error", NumericGrid("5", "5")},
        {"mul", "DoMul :: Execution Error",
         {
             "d14", "d14", "d14", "d14", "E", "s2222222", "vd14",       // d: the text 7 times
             "d14", "d14", "d14", "d14", "E", "s2222222", "vd14",       // f
             "d14", "d14", "i14", "l14", "E", "s2222222", "vd14",       // i
             "d14", "d14", "l14", "l14", "E", "E", "vd14",              // l
             "E", "E", "E", "E", "E", "E", "E",                         // b
             "d14", "d14", "d14", "d14", "E", "s2222222", "vd14",       // s: parsed on the left
             "vd14", "vd14", "vd14", "vd14", "E", "vs2222222", "vd14",  // v
         }},
        {"div", "DoDiv :: Execution Error", NumericGrid("3.5", "3")},
        {"rem", "DoRem :: Execution Error",
         {
             "d3", "d3", "d3", "l3", "E", "d3", "vd3",      // d, l: an int64
             "d3", "d3", "d3", "l3", "E", "d3", "vd3",      // f
             "d3", "d3", "i3", "l3", "E", "d3", "vd3",      // i
             "d3", "d3", "l3", "l3", "E", "d3", "vd3",      // l
             "E", "E", "E", "E", "E", "E", "E",             // b
             "d3", "d3", "d3", "l3", "E", "d3", "vd3",      // s
             "vd3", "vd3", "vd3", "vl3", "E", "vd3", "vd3", // v
         }},
        {"mod", "DoMod :: Execution Error", NumericGrid("1", "1")},
        {"and", "DoAnd :: Execution Error", NumericGrid("2", "2", "b1")},
        {"or", "DoOr :: Execution Error", NumericGrid("7", "7", "b1")},
        {"xor", "DoXor :: Execution Error", NumericGrid("5", "5", "b0")},
        {"shl", "DoShl :: Execution Error", NumericGrid("28", "28")},
        {"shr", "DoShr :: Execution Error", NumericGrid("1", "1")},
    };
    for (const PairGrid& grid : grids) {
        ASSERT_EQ(grid.cells.size(), 49u) << grid.mnemonic;
        for (int left = 0; left < 7; ++left) {
            for (int right = 0; right < 7; ++right) {
                InstrCase c;
                c.instruction = std::string(grid.mnemonic) + "." + kItemTypes[right] + "." + kItemTypes[left];
                c.operands = {OperandOf(left, "7"), OperandOf(right, "2")};
                c.expected = Expand(grid.cells[size_t(left * 7 + right)], grid.error);
                RunCase(c);
            }
        }
    }
}

TEST_F(ArithmeticTest, NegNotAndConvOnEveryItemType)
{
    // Operand 2.5 (2 for the integers, true for b, "2.5" for s, the number
    // 2.5 for v). A typed string becomes a number value.
    const char* neg[7] = {"d:-2.5", "f:-2.5", "i:-2", "l:-2", "b:-1", "v.num:-2.5", "v.num:-2.5"};
    const char* bitNot[7] = {"d:-3", "f:-3", "i:-3", "l:-3", "b:0", "v.num:-3", "v.num:-3"};
    auto operand = [](int type) { return OperandOf(type, type == 2 || type == 3 ? "2" : "2.5"); };
    for (int t = 0; t < 7; ++t) {
        RunCase({std::string("neg.") + kItemTypes[t] + "." + kItemTypes[t], {operand(t)}, neg[t]});
        RunCase({std::string("not.") + kItemTypes[t] + "." + kItemTypes[t], {operand(t)}, bitNot[t]});
    }

    // conv from (row) to (column): d f i l b v s. The float loses its
    // fraction on the way to a double (through an int32), keeps it on the
    // way to a value.
    const char* conv[7][7] = {
        {"d:2.5", "f:2.5", "i:2", "l:2", "b:1", "v.num:2.5", "s:2.5"},      // d
        {"d:2", "f:2.5", "i:2", "l:2", "b:1", "v.num:2.5", "s:2.5"},      // f
        {"d:2", "f:2", "i:2", "l:2", "b:1", "v.num:2", "s:2"},              // i
        {"d:2", "f:2", "i:2", "l:2", "b:1", "v.i64:2", "s:2"},              // l
        {"d:1", "f:1", "i:1", "l:1", "b:1", "v.bool:1", "s:true"},          // b
        {"d:2.5", "f:2.5", "i:2", "l:2", "b:1", "v.str:2.5", "s:2.5"},      // s
        {"d:2.5", "f:2.5", "i:2", "l:2", "b:1", "v.num:2.5", "s:2.5"},      // v (a number)
    };
    const char* to[7] = {"d", "f", "i", "l", "b", "v", "s"};
    for (int from = 0; from < 7; ++from)
        for (int target = 0; target < 7; ++target)
            RunCase({std::string("conv.") + kItemTypes[from] + "." + to[target], {operand(from)},
                     conv[from][target]});
}

// ---- the typed rules ---------------------------------------------------------------------------

TEST_F(ArithmeticTest, IntegerResultsWrapAndNeverTrap)
{
    RunCases({
        // int32 items wrap; an int32 and an int64 give an int64.
        {"add.i.i", {"i:2147483647", "i:1"}, "i:-2147483648"},
        {"sub.i.i", {"i:-2147483648", "i:1"}, "i:2147483647"},
        {"mul.i.i", {"i:65536", "i:65536"}, "i:0"},
        {"mul.i.i", {"i:-2147483648", "i:-1"}, "i:-2147483648"},
        {"add.l.i", {"i:2147483647", "l:1"}, "l:2147483648"},
        {"add.v.v", {"v.i32:2147483647", "v.i64:1"}, "v.i64:2147483648"},
        {"add.v.v", {"v.i32:2147483647", "v.i32:1"}, "v.i32:-2147483648"},
        {"add.l.l", {"l:9223372036854775807", "l:1"}, "l:-9223372036854775808"},
        {"mul.l.l", {"l:4294967296", "l:4294967296"}, "l:0"},
        // The smallest integer by -1: the quotient wraps, the remainder is 0.
        {"div.i.i", {"i:-2147483648", "i:-1"}, "i:-2147483648"},
        {"rem.i.i", {"i:-2147483648", "i:-1"}, "i:-2147483648"},
        {"mod.i.i", {"i:-2147483648", "i:-1"}, "i:0"},
        {"div.l.l", {"l:-9223372036854775808", "l:-1"}, "l:-9223372036854775808"},
        {"rem.l.l", {"l:-9223372036854775808", "l:-1"}, "l:-9223372036854775808"},
        {"mod.l.l", {"l:-9223372036854775808", "l:-1"}, "l:0"},
        {"mod.v.v", {"v.i32:-2147483648", "v.i32:-1"}, "v.i32:0"},
        {"neg.i.i", {"i:-2147483648"}, "i:-2147483648"},
        {"neg.v.v", {"v.i64:-9223372036854775808"}, "v.i64:-9223372036854775808"},
    });
}

TEST_F(ArithmeticTest, DivisionRemainderAndModulo)
{
    RunCases({
        {"div.i.i", {"i:7", "i:2"}, "i:3"},
        {"div.i.i", {"i:-7", "i:2"}, "i:-3"},
        {"div.d.d", {"d:1", "d:0"}, "d:inf"},
        {"div.d.d", {"d:0", "d:0"}, "d:nan"},
        {"div.i.d", {"d:1", "i:0"}, "d:inf"},            // a double division tests nothing
        {"div.i.i", {"i:7", "i:0"}, "err:DoDiv :: Divide by zero"},
        {"div.l.i", {"i:7", "l:0"}, "err:DoDiv :: Divide by zero"},
        {"div.v.v", {"v.i32:7", "v.i64:0"}, "err:DoDiv :: Divide by zero"},
        {"div.v.v", {"v.num:7", "v.num:2"}, "v.num:3.5"},
        // rem: both truncated to 64 bits; the divisor tested is that one.
        {"rem.d.d", {"d:7.9", "d:2.1"}, "d:3"},
        {"rem.d.d", {"d:7", "d:0.5"}, "err:DoRem :: Divide by zero"},
        {"rem.d.d", {"d:7", "d:-0.9"}, "err:DoRem :: Divide by zero"},
        {"rem.l.l", {"l:8589934592", "l:4294967296"}, "l:2"},
        {"rem.l.d", {"d:8589934592", "l:4294967296"}, "l:2"},   // d, l: an int64
        {"rem.i.i", {"i:7", "i:0"}, "err:DoRem :: Divide by zero"},
        {"rem.i.i", {"i:-7", "i:2"}, "i:-3"},
        // mod keeps the dividend's sign.
        {"mod.i.i", {"i:-7", "i:3"}, "i:-1"},
        {"mod.i.i", {"i:7", "i:-3"}, "i:1"},
        {"mod.i.i", {"i:-7", "i:-3"}, "i:-1"},
        {"mod.l.l", {"l:-7", "l:3"}, "l:-1"},
        {"mod.d.d", {"d:-7.5", "d:2"}, "d:-1.5"},
        {"mod.d.d", {"d:5", "d:1e-11"}, "err:DoMod :: Divide by zero"},
        {"mod.d.d", {"d:5", "d:-1e-11"}, "err:DoMod :: Divide by zero"},
        {"mod.d.d", {"d:5", "d:0.5"}, "d:0"},
        {"mod.i.d", {"d:5.5", "i:0"}, "err:DoMod :: Divide by zero"},
        {"mod.i.i", {"i:5", "i:0"}, "err:DoMod :: Divide by zero"},
        {"mod.v.v", {"v.i64:5", "v.i32:0"}, "err:DoMod :: Divide by zero"},
        // The ECMAScript remainder of the numeric mode; NaN is stored as
        // 0x7FFFFFFFFFFFFFFF.
        {"mod.v.v 1", {"v.num:5", "v.num:inf"}, "v.num:5"},
        {"mod.v.v 1", {"v.num:5", "v.num:0"}, "v.num:nanbits"},
        {"mod.v.v 1", {"v.num:inf", "v.num:2"}, "v.num:nanbits"},
        {"mod.v.v 1", {"v.num:-0", "v.num:5"}, "v.num:-0"},
        {"mod.v.v 1", {"v.num:-5.5", "v.num:2"}, "v.num:-1.5"},
        {"mod.v.v 1", {"v.str:7", "v.num:4"}, "v.num:3"},
        {"div.v.v 1", {"v.num:1", "v.num:0"}, "v.num:inf"},
    });
}

TEST_F(ArithmeticTest, ShiftsTakeTheCountModuloTheWidth)
{
    RunCases({
        {"shl.i.i", {"i:1", "i:33"}, "i:2"},
        {"shl.l.l", {"l:1", "l:33"}, "l:8589934592"},
        {"shl.l.l", {"l:1", "l:65"}, "l:2"},
        {"shl.i.l", {"l:1", "i:33"}, "l:8589934592"},
        {"shl.d.i", {"i:1", "d:33"}, "d:2"},              // an int32 shifted in 32 bits
        {"shl.i.d", {"d:1", "i:33"}, "d:8589934592"},     // a double shifted in 64 bits
        {"shl.i.i", {"i:-1", "i:31"}, "i:-2147483648"},
        {"shr.i.i", {"i:-8", "i:33"}, "i:-4"},
        {"shr.l.l", {"l:-8", "l:65"}, "l:-4"},
        {"shr.v.v", {"v.i32:256", "v.i32:36"}, "v.i32:16"},
        // Integer mode: through the 32-bit conversions.
        {"shl.v.v 1", {"v.num:1", "v.num:33"}, "v.num:2"},
        {"shr.v.v 1", {"v.num:-16", "v.num:2"}, "v.num:-4"},
        {"shl.v.v 1", {"v.unset", "v.num:1"}, "err:could not find variable before '<<'"},
        {"shr.v.v 1", {"v.num:1", "v.unset"}, "err:could not find variable after '>>'"},
        {"shr.v.v 1", {"v.struct", "v.num:1"}, "err:DoOr - could not convert lhs expr to a number #1"},
        {"shl.v.v 1", {"v.num:1", "v.struct"}, "err:DoOr - could not convert rhs expr to a number"},
        {"shr.v.v 1", {"v.array", "v.num:1"}, "v.num:0"},  // an array converts to 0
    });
}

TEST_F(ArithmeticTest, UnsignedShiftRightForm)
{
    // Bit 15 of the word selects the logical form of the integer mode.
    CCode* code = Load(PushLine("v.num:-1") + "\n" + PushLine("v.num:28") +
                       "\n.word 0x14558100\nbreak -10\n");
    Run(code);
    ExpectItems("v.num:15", Captured().bytes);
}

TEST_F(ArithmeticTest, StringsConcatenateRepeatAndParse)
{
    RunCases({
        {"add.s.s", {"s:ab", "s:cd"}, "s:abcd"},
        {"add.v.v", {"v.str:ab", "v.nullstr"}, "v.str:ab"},
        // Every pairing of string items and string values, empty, missing
        // and multi-byte texts, a long one; a number beside a string is not
        // a concatenation.
        {"add.s.v", {"v.str:ab", "s:cd"}, "v.str:abcd"},
        {"add.v.s", {"s:ab", "v.str:cd"}, "v.str:abcd"},
        {"add.s.s", {"s:", "s:"}, "s:"},
        {"add.v.v", {"v.nullstr", "v.nullstr"}, "v.str:"},
        {"add.s.s", {"s:\xC3\xA9", "s:\xE2\x82\xAC"}, "s:\xC3\xA9\xE2\x82\xAC"},
        {"add.s.v", {"v.str:" + std::string(3000, 'x'), "s:y"}, "v.str:" + std::string(3000, 'x') + "y"},
        {"add.v.v", {"v.num:1", "v.str:2"}, "v.num:3"},
        {"add.s.d", {"d:1", "s:1.7"}, "d:2"},              // the parsed text truncated
        {"add.s.i", {"i:5", "s:12"}, "i:17"},
        {"add.s.l", {"l:5", "s:-12"}, "l:-7"},
        {"add.d.s", {"s:1", "d:1"}, "err:DoAdd :: Execution Error"},
        {"add.s.d", {"d:1", "s:x"}, "err:unable to convert string \"x\" to float"},
        {"add.s.i", {"i:1", "s:x"}, "err:unable to convert string \"x\" to int64"},
        {"sub.v.v", {"v.str:10", "v.num:4"}, "v.num:6"},
        {"sub.s.d", {"d:1", "s:abc"}, "err:unable to convert string \"abc\" to float"},
        {"div.v.v", {"v.num:1", "v.str:abc"}, "err:unable to convert string \"abc\" to float"},
        {"mul.s.i", {"i:3", "s:ab"}, "s:ababab"},
        {"mul.s.d", {"d:2.9", "s:ab"}, "s:abab"},
        {"mul.s.d", {"d:0", "s:ab"}, "s:"},
        {"mul.s.d", {"d:-2", "s:ab"}, "s:"},
        {"mul.v.v", {"v.num:3", "v.str:xy"}, "v.str:xyxyxy"},
        {"and.s.s", {"s:12", "s:10"}, "d:8"},
        {"neg.v.v", {"v.str:abc"}, "err:unable to convert string \"abc\" to float"},
        {"not.s.s", {"s:x"}, "err:unable to convert string \"x\" to float"},
    });
}

TEST_F(ArithmeticTest, KindErrorsNameTheirSide)
{
    RunCases({
        {"add.v.v", {"v.num:1", "v.array"}, "err:DoAdd :1: illegal array use"},
        {"add.v.v", {"v.num:1", "v.ptr"}, "err:DoAdd :1: illegal pointer use"},
        {"add.v.v", {"v.num:1", "v.undef"}, "err:DoAdd :1: undefined value"},
        {"add.v.v", {"v.num:1", "v.unset"}, "err:DoAdd :1: Malformed variable"},
        {"add.v.v", {"v.array", "v.num:1"}, "err:DoAdd :2: illegal array use"},
        {"add.v.v", {"v.ptr", "v.num:1"}, "err:DoAdd :2: illegal pointer use"},
        {"add.v.v", {"v.undef", "v.num:1"}, "err:DoAdd :2: undefined value"},
        {"add.v.v", {"v.struct", "v.num:1"}, "err:DoAdd :2: Malformed variable"},
        {"add.v.v", {"v.undef", "v.array"}, "err:DoAdd :1: illegal array use"},  // the right one first
        {".word 0x0C090000", {"d:1", "u"}, "err:DoAdd :1: undefined value"},  // add.u.d
        {"sub.v.v", {"v.null", "v.num:1"}, "err:DoSub :2: Malformed variable"},
        {"div.v.v", {"v.num:1", "v.ptr"}, "err:DoDiv :1: illegal pointer use"},
        {"rem.v.v", {"v.vec3", "v.num:1"}, "err:DoRem :2: Malformed variable"},
        {"mod.v.v", {"v.num:1", "v.undef"}, "err:DoMod :1: undefined value"},
        {"and.v.v", {"v.array", "v.num:1"}, "err:DoAnd :2: illegal array use"},
        {"or.v.v", {"v.num:1", "v.ptr"}, "err:DoOr :1: illegal pointer use"},
        {"xor.v.v", {"v.num:1", "v.undef"}, "err:DoXor :1: undefined value"},
        {"shr.v.v", {"v.unset", "v.num:1"}, "err:DoShr :2: Malformed variable"},
        // shl names the right side with "::"; mul names neither.
        {"shl.v.v", {"v.num:1", "v.array"}, "err:DoShl :: illegal array use"},
        {"shl.v.v", {"v.array", "v.num:1"}, "err:DoShl :2: illegal array use"},
        {"mul.v.v", {"v.num:1", "v.array"}, "err:illegal array use"},
        {"mul.v.v", {"v.ptr", "v.num:1"}, "err:illegal pointer use"},
        {"mul.v.v", {"v.num:1", "v.undef"}, "err:undefined value"},
        {"mul.v.v", {"v.unset", "v.num:1"}, "err:Variable is malformed"},
        {"neg.v.v", {"v.array"}, "err:DoNeg :1: illegal array use"},
        {"neg.v.v", {"v.ptr"}, "err:DoNeg :1: illegal pointer use"},
        {"neg.v.v", {"v.undef"}, "err:DoNeg :1: undefined value"},
        {"neg.v.v", {"v.struct"}, "err:DoNeg :1: Malformed variable"},
        {"not.v.v", {"v.array"}, "err:DoNot :: illegal array use"},
        {"not.v.v", {"v.undef"}, "err:DoNot :: Malformed variable"},
        // A string left of a number is no sum, and b items only pair with b.
        {"add.i.s", {"s:1", "i:1"}, "err:DoAdd :: Execution Error"},
        {"xor.d.b", {"b:1", "d:1"}, "err:DoXor :: Execution Error"},
        {"and.b.d", {"d:1", "b:1"}, "err:DoAnd :: Execution Error"},
    });
}

TEST_F(ArithmeticTest, LogicalOperationsOnBoolsAndIntegers)
{
    RunCases({
        {"and.b.b", {"b:1", "b:0"}, "b:0"},
        {"or.b.b", {"b:0", "b:1"}, "b:1"},
        {"xor.b.b", {"b:1", "b:1"}, "b:0"},
        {"and.i.i", {"i:12", "i:10"}, "i:8"},
        {"or.l.l", {"l:4294967296", "l:1"}, "l:4294967297"},
        {"xor.d.d", {"d:-1.5", "d:1"}, "d:-2"},  // truncated to integers first
        {"and.v.v", {"v.bool:1", "v.num:3"}, "v.num:1"},
        // Integer mode: JS_ToInt32 of both, a number.
        {"and.v.v 1", {"v.num:255.9", "v.num:15"}, "v.num:15"},
        {"or.v.v 1", {"v.num:4294967296", "v.num:1"}, "v.num:1"},
        {"xor.v.v 1", {"v.num:-1", "v.str:0"}, "v.num:-1"},
        {"and.v.v 1", {"v.unset", "v.num:1"}, "err:could not find variable before '&'"},
        {"or.v.v 1", {"v.num:1", "v.unset"}, "err:could not find variable after '|'"},
        {"xor.v.v 1", {"v.unset", "v.num:1"}, "err:could not find variable before '^'"},
        {"and.v.v 1", {"v.struct", "v.num:1"}, "err:DoAdd - could not convert lhs expr to a number"},
        {"or.v.v 1", {"v.num:1", "v.struct"}, "err:DoOr - could not convert rhs expr to a number"},
        {"xor.v.v 1", {"v.struct", "v.num:1"}, "err:DoXor - could not convert lhs expr to a number"},
    });
}

TEST_F(ArithmeticTest, NumericAndScriptObjectModes)
{
    RunCases({
        // add mode 2: both through JS_ToNumber.
        {"add.v.v 2", {"v.str:3", "v.num:4"}, "v.num:7"},
        {"add.v.v 2", {"v.bool:1", "v.i64:2"}, "v.num:3"},
        {"add.v.v 2", {"v.unset", "v.num:1"}, "err:could not find variable before '+'"},
        {"add.v.v 2", {"v.num:1", "v.unset"}, "err:could not find variable after '+'"},
        {"add.v.v 2", {"v.array", "v.num:1"},
         "err:Could not convert left-hand-side of add operator to a number # 2"},
        {"add.v.v 2", {"v.num:1", "v.array"},
         "err:Could not convert right-hand-side of add operator to a number # 2"},
        // add mode 1: primitives; a string on either side concatenates.
        {"add.v.v 1", {"v.str:a", "v.num:1"}, "v.str:a1"},
        {"add.v.v 1", {"v.num:1.5", "v.str:b"}, "v.str:1.5b"},
        {"add.v.v 1", {"v.num:1", "v.i32:2"}, "v.num:3"},
        {"add.v.v 1", {"v.unset", "v.num:1"}, "err:could not find variable before '+' operator"},
        {"add.v.v 1", {"v.num:1", "v.unset"}, "err:could not find variable after '+' operator"},
        // sub, mul, div, mod mode 1.
        {"sub.v.v 1", {"v.str:10", "v.bool:1"}, "v.num:9"},
        {"sub.v.v 1", {"v.num:1", "v.unset"}, "err:could not find variable after '-'"},
        {"sub.v.v 1", {"v.array", "v.num:1"},
         "err:Could not convert left-hand-side of subtraction operator to a number"},
        {"mul.v.v 1", {"v.num:1.5", "v.num:4"}, "v.num:6"},
        {"mul.v.v 1", {"v.num:1", "v.unset"}, "err:could not find lhs variable on multiply"},
        {"mul.v.v 1", {"v.num:1", "v.array"},
         "err:Could not convert right-hand-side of '*' operator to a number"},
        {"div.v.v 1", {"v.unset", "v.num:1"}, "err:could not find lhs variable on div"},
        {"div.v.v 1", {"v.array", "v.num:1"}, "err:Could not convert left-hand-side of '*' operator to a number"},
        {"mod.v.v 1", {"v.num:1", "v.unset"}, "err:could not find lhs variable on mod"},
        {"mod.v.v 1", {"v.num:1", "v.array"}, "err:Could not convert right-hand-side of '%' operator to a number"},
    });
}

TEST_F(ArithmeticTest, NegAndNotForms)
{
    RunCases({
        {"neg.v.v", {"v.bool:1"}, "v.bool:-1"},        // the kind stays
        {"neg.v.v", {"v.i32:5"}, "v.i32:-5"},
        {"neg.s.s", {"s:3"}, "v.num:-3"},
        {"neg.v.v 1", {"v.str:4"}, "v.num:-4"},
        {"neg.v.v 1", {"v.num:nan"}, "v.num:nanbits"},
        {"neg.v.v 2", {"v.str:5"}, "v.num:5"},          // mode 2 keeps the sign
        {"neg.v.v 1", {"v.unset"}, "err:could not find lhs variable in unary-"},
        {"neg.v.v 2", {"v.unset"}, "err:could not find lhs variable in unary - #2"},
        {"neg.v.v 1", {"v.array"}, "err:Unary - could not convert expr to a number"},
        {"not.d.d", {"d:-2.5"}, "d:1"},
        {"not.b.b", {"b:0"}, "b:1"},
        {"not.v.v", {"v.bool:1"}, "v.bool:-2"},
        {"not.v.v", {"v.i64:0"}, "v.i64:-1"},
        // Logical not (mode 1) leaves a bool item; bitwise (mode 2) a number.
        {"not.v.v 1", {"v.str:"}, "b:1"},
        {"not.v.v 1", {"v.num:2"}, "b:0"},
        {"not.d.d 1", {"d:0"}, "b:1"},
        {"not.v.v 2", {"v.num:5"}, "v.num:-6"},
        {"not.v.v 1", {"v.unset"}, "err:could not find lhs variable in logical not"},
        {"not.v.v 2", {"v.unset"}, "err:could not find lhs variable in binary not"},
        {"not.v.v 2", {"v.struct"}, "err:Unary ~ could not convert expr to a number"},
    });
}

TEST_F(ArithmeticTest, ConversionsByTargetAndSource)
{
    RunCases({
        // A float item becomes a double through an int32; a float made a
        // value keeps its fraction.
        {"conv.f.d", {"f:2.75"}, "d:2"},
        {"conv.f.d", {"f:-0.75"}, "d:0"},
        {"conv.f.v", {"f:2.75"}, "v.num:2.75"},
        {"conv.d.i", {"d:-2.7"}, "i:-2"},
        {"conv.d.i", {"d:nan"}, "i:0"},
        {"conv.d.l", {"d:1e300"}, "l:-9223372036854775808"},
        {"conv.l.i", {"l:4294967297"}, "i:1"},
        {"conv.i.l", {"i:-1"}, "l:-1"},
        {"conv.d.f", {"d:0.1"}, "f:0.1"},
        {"conv.d.b", {"d:0.5"}, "b:0"},
        {"conv.d.b", {"d:0.6"}, "b:1"},
        {"conv.i.b", {"i:-3"}, "b:0"},
        {"conv.s.b", {"s:True"}, "b:1"},
        {"conv.s.b", {"s:FALSE"}, "b:0"},
        {"conv.s.b", {"s:2"}, "b:1"},
        {"conv.s.b", {"s:0.2"}, "b:0"},
        {"conv.s.b", {"s:maybe"}, "err:unable to convert string \"maybe\" to bool"},
        {"conv.s.d", {"s: 2.5e1x"}, "d:25"},
        {"conv.s.d", {"s:x"}, "err:unable to convert string \"x\" to float"},
        {"conv.s.i", {"s:12abc"}, "i:12"},
        {"conv.s.i", {"s:4294967298"}, "i:2"},
        {"conv.s.l", {"s:x"}, "err:unable to convert string \"x\" to int64"},
        {"conv.d.s", {"d:1e20"}, "s:1e+20"},
        {"conv.l.s", {"l:-9223372036854775808"}, "s:-9223372036854775808"},
        {"conv.b.s", {"b:0"}, "s:false"},
        {"conv.i.v", {"i:-5"}, "v.num:-5"},                // the fast path
        {"conv.v.i", {"v.i32:7"}, "i:7"},
        {"conv.v.i", {"v.ref:9"}, "i:9"},
        {"conv.v.l", {"v.i64:-9"}, "l:-9"},
        {"conv.v.v", {"v.i32:7"}, "v.num:7"},
        {"conv.v.s", {"v.i64:12"}, "s:12"},
        {"conv.v.s", {"v.str:keep"}, "s:keep"},
        {"conv.v.b", {"v.undef"}, "b:0"},
        {"conv.v.b", {"v.null"}, "b:0"},
        {"conv.v.d", {"v.undef"}, "err:DoConv :1: illegal undefined/null use"},
        {"conv.v.i", {"v.null"}, "err:DoConv :1: illegal undefined/null use"},
        {"conv.v.d", {"v.array"}, "err:DoConv :1: illegal array use"},
        {"conv.v.d", {"v.unset"}, "err:DoConv :1: Could not find variable"},
        {"conv.v.d", {"v.vec3"}, "err:DoConv :1: Malformed variable"},
        {".word 0x07920000", {"i:1"}, "err:DoConv :: Execution Error"},  // conv.i.u
        // Mode bit 8: to a bool item; bit 9: to a number value.
        {"conv.v.b 1", {"v.str:"}, "b:0"},
        {"conv.v.b 1", {"v.struct"}, "b:1"},
        {"conv.v.b 1", {"v.unset"}, "err:could not find lhs variable on conv"},
        {"conv.v.v 2", {"v.str:12"}, "v.num:12"},
        {"conv.v.v 2", {"v.array"}, "err:DoConv - could not convert expr to a number"},
    });
}

// Before the variable tables exist an error is reported and the handler
// goes on: it still leaves its result item, so the 7 pushed below it is
// what the code returns (a short stack would return something else, or
// corrupt the frame under it).
TEST_F(ArithmeticTest, AnErrorThatReturnsLeavesTheStackBalanced)
{
    g_ScriptErrorHooks.codeTablesReady = [] { return false; };
    const char* const bodies[] = {
        "push.d 1\npush.s \"abc\"\nset.s.d lt\npopz.b\n",
        "push.i 1\npush.s \"abc\"\nset.s.i gt\npopz.b\n",
        "push.s \"abc\"\nconv.s.d\npopz.d\n",
        "push.s \"abc\"\nconv.s.i\npopz.i\n",
        "push.s \"abc\"\nconv.s.l\npopz.l\n",
        "push.s \"abc\"\nconv.s.f\npopz.f\n",
        "push.s \"maybe\"\nconv.s.b\npopz.b\n",
    };
    for (const char* body : bodies) {
        g_ErrorFlag = false;
        g_GameEnding = false;
        CCode* code = Load(std::string("push.d 7\nconv.d.v\n") + body + "ret.v\n");
        RValue result = Run(code);
        EXPECT_TRUE(g_ErrorFlag) << body;
        EXPECT_EQ(ValueKind(result), VALUE_REAL) << body;
        EXPECT_EQ(result.val, 7.0) << body;
        ReleaseValue(&result);
    }
    g_GameEnding = false;
}

// The same for the two-operand members and neg/not: an operand that does
// not convert is reported, the operands go, and one item of the result type
// the verifier gave the instruction (a value in the JS-style modes, a bool
// for the logical not) takes their place, so the pop after it finds its item.
TEST_F(ArithmeticTest, AFailedOperationThatReturnsLeavesItsResultItem)
{
    g_ScriptErrorHooks.codeTablesReady = [] { return false; };
    struct Case {
        std::vector<std::string> operands;  // left first
        const char* instruction;
        const char* pop;
    };
    const Case cases[] = {
        {{"d:1", "s:abc"}, "add.s.d", "popz.d"},
        {{"i:1", "s:abc"}, "add.s.i", "popz.i"},
        {{"l:1", "s:abc"}, "add.s.l", "popz.l"},
        {{"v.array", "d:1"}, "add.d.v 2", "popz.v"},
        {{"v.array", "d:1"}, "add.d.v 1", "popz.v"},
        {{"v.array", "d:1"}, "sub.d.v 1", "popz.v"},
        {{"d:1", "v.unset"}, "mul.v.d 1", "popz.v"},
        {{"v.unset", "i:3"}, "and.i.v 1", "popz.v"},
        {{"i:3", "v.unset"}, "shr.v.i 1", "popz.v"},
        {{"v.array"}, "neg.v.v 2", "popz.v"},
        {{"v.unset"}, "neg.v.v 1", "popz.v"},
        {{"v.unset"}, "not.v.v 2", "popz.v"},
        {{"v.unset"}, "not.v.v 1", "popz.b"},
    };
    for (const Case& c : cases) {
        g_ErrorFlag = false;
        g_GameEnding = false;
        std::string text = "push.d 7\nconv.d.v\n";
        for (const std::string& operand : c.operands)
            text += PushLine(operand) + "\n";
        text += std::string(c.instruction) + "\n" + c.pop + "\nret.v\n";
        RValue result = Run(Load(text));
        EXPECT_TRUE(g_ErrorFlag) << c.instruction;
        EXPECT_EQ(ValueKind(result), VALUE_REAL) << c.instruction;
        EXPECT_EQ(result.val, 7.0) << c.instruction;
        ReleaseValue(&result);
    }
    g_GameEnding = false;
}

TEST_F(ArithmeticTest, ConvertedStringsAreNewAndSourcesReleased)
{
    // A string item parsed by conv is released; one moved into a value keeps
    // its single reference.
    RValue text;
    MakeStringValue(&text, "42");
    const int32_t n = AddValue(text);
    RefString* header = text.pRefString;
    ReleaseValue(&text);
    ASSERT_EQ(RefString_Count(header), 1);
    CCode* code = Load("push.v self $#" + std::to_string(n) + "$\nconv.v.i\nbreak -10\n");
    Run(code);
    ExpectItems("i:42", Captured().bytes);
    EXPECT_EQ(RefString_Count(header), 1);  // the fixture's reference only
}

// ---- against Node.js ------------------------------------------------------------------------------

// int32 and int64 results of the typed integer paths and the numeric-mode
// remainder, on random and edge operands, against the same operations in
// Node.js (|0 and Math.imul for int32, BigInt.asIntN(64, ...) for int64, %
// for doubles).
TEST_F(ArithmeticTest, IntegerWrapAndModuloMatchNode)
{
    struct Op {
        const char* mnemonic;
        const char* js32;
        const char* js64;
    };
    const Op ops[] = {
        {"add", "(a + b) | 0", "a + b"},
        {"sub", "(a - b) | 0", "a - b"},
        {"mul", "Math.imul(a, b)", "a * b"},
        {"div", "(a / b) | 0", "a / b"},
        {"mod", "(a % b) | 0", "a % b"},
        {"shl", "a << b", "a << (b & 63n)"},
        {"shr", "a >> b", "a >> (b & 63n)"},
    };
    std::mt19937_64 random(7);
    std::vector<int64_t> edges32 = {0, 1, -1, 2, 7, -7, 33, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1};
    std::vector<int64_t> edges64 = {0, 1, -1, 3, -3, 65, INT64_MAX, INT64_MIN, int64_t(1) << 32, -(int64_t(1) << 40)};
    struct Sample {
        int op;
        bool wide;
        int64_t a;
        int64_t b;
    };
    std::vector<Sample> samples;
    for (int op = 0; op < 7; ++op) {
        for (int k = 0; k < 40; ++k) {
            int64_t a = k < int(edges32.size()) ? edges32[size_t(k)] : int32_t(random());
            int64_t b = k < int(edges32.size()) ? edges32[edges32.size() - 1 - size_t(k)] : int32_t(random());
            if (op >= 5)
                b = int64_t(random() % 70);
            if ((op == 3 || op == 4) && b == 0)
                b = 3;
            samples.push_back({op, false, a, b});
            int64_t c = k < int(edges64.size()) ? edges64[size_t(k)] : int64_t(random());
            int64_t d = k < int(edges64.size()) ? edges64[edges64.size() - 1 - size_t(k)] : int64_t(random());
            if (op >= 5)
                d = int64_t(random() % 130);
            if ((op == 3 || op == 4) && d == 0)
                d = -5;
            samples.push_back({op, true, c, d});
        }
    }
    // Node: one line per sample, "op wide a b" in, the result out.
    std::string script =
        "const ops32 = [" ;
    for (const Op& op : ops)
        script += std::string("(a, b) => ") + op.js32 + ",";
    script += "];\nconst ops64 = [";
    for (const Op& op : ops)
        script += std::string("(a, b) => BigInt.asIntN(64, ") + op.js64 + "),";
    script +=
        "];\nconst lines = require('fs').readFileSync(0, 'utf8').trim().split('\\n');\n"
        "for (const line of lines) {\n"
        "  const [op, wide, a, b] = line.split(' ');\n"
        "  if (wide === '1') console.log(ops64[+op](BigInt(a), BigInt(b)).toString());\n"
        "  else console.log(String(ops32[+op](Number(a), Number(b))));\n"
        "}\n";
    std::string input;
    for (const Sample& s : samples)
        input += std::to_string(s.op) + " " + (s.wide ? "1" : "0") + " " + std::to_string(s.a) + " " +
                 std::to_string(s.b) + "\n";
    const NodeResult node = RunNode(script, input);
    ASSERT_TRUE(node.ok) << node.error;
    const std::vector<std::string> expected = Lines(node.output);
    ASSERT_EQ(expected.size(), samples.size());
    for (size_t k = 0; k < samples.size(); ++k) {
        const Sample& s = samples[k];
        const char t = s.wide ? 'l' : 'i';
        RunCase({std::string(ops[s.op].mnemonic) + "." + t + "." + t,
                 {std::string(1, t) + ":" + std::to_string(s.a), std::string(1, t) + ":" + std::to_string(s.b)},
                 std::string(1, t) + ":" + expected[k]});
    }

    // The ECMAScript remainder of the numeric mode.
    const double values[] = {5.5, -5.5, 0.0, -0.0, 1e308, -1e-308, 3.0, -7.25, 1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0};
    std::string modInput;
    std::vector<std::pair<double, double>> pairs;
    for (double a : values)
        for (double b : values) {
            pairs.push_back({a, b});
            modInput += JsNumber(a) + " " + JsNumber(b) + "\n";
        }
    const NodeResult mod = RunNode(
        "for (const l of require('fs').readFileSync(0, 'utf8').trim().split('\\n')) {\n"
        "  const [a, b] = l.split(' ').map(Number); const r = a % b;\n"
        "  console.log(Object.is(r, -0) ? '-0' : String(r));\n"
        "}\n",
        modInput);
    ASSERT_TRUE(mod.ok) << mod.error;
    const std::vector<std::string> results = Lines(mod.output);
    ASSERT_EQ(results.size(), pairs.size());
    for (size_t k = 0; k < pairs.size(); ++k) {
        const std::string r = results[k] == "NaN" ? "nan" : results[k] == "Infinity" ? "inf"
                            : results[k] == "-Infinity"                       ? "-inf"
                                                                              : results[k];
        RunCase({"mod.v.v 1", {"v.num:" + JsNumber(pairs[k].first), "v.num:" + JsNumber(pairs[k].second)},
                 "v.num:" + r});
    }
}

} // namespace
} // namespace vm_test
