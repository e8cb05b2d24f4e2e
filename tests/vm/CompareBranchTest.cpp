// The comparison instruction on every pair of item types and its kinds, the
// epsilon, NaN, strings against numbers, and the branches.
#include "vm/VMCaseTable.h"

namespace vm_test {
namespace {

class CompareTest : public InstrTableTest {};

TEST_F(CompareTest, EveryPairOfItemTypes)
{
    // set gt of 7 (true, "7") against 2 (true, "2"); rows are the left
    // type, columns the right: d f i l b s v. A bool against a number
    // compares the truncated difference; against a string, the string read
    // as a bool.
    const int gt[7][7] = {
        {1, 1, 1, 1, 1, 1, 1},  // d
        {1, 1, 1, 1, 1, 1, 1},  // f
        {1, 1, 1, 1, 1, 1, 1},  // i
        {1, 1, 1, 1, 1, 1, 1},  // l
        {0, 0, 0, 0, 0, 0, 0},  // b: true is 1, not above 2; true = "2" read as a bool
        {1, 1, 1, 1, 0, 1, 1},  // s: "7" > "2" as text; "7" is true
        {1, 1, 1, 1, 1, 1, 1},  // v
    };
    // set eq of 7 against 7.
    const int eq[7][7] = {
        {1, 1, 1, 1, 0, 1, 1},  // d
        {1, 1, 1, 1, 0, 1, 1},  // f
        {1, 1, 1, 1, 0, 1, 1},  // i
        {1, 1, 1, 1, 0, 1, 1},  // l
        {0, 0, 0, 0, 1, 1, 0},  // b
        {1, 1, 1, 1, 1, 1, 1},  // s
        {1, 1, 1, 1, 0, 1, 1},  // v
    };
    for (int left = 0; left < 7; ++left) {
        for (int right = 0; right < 7; ++right) {
            const std::string types = std::string(".") + kItemTypes[right] + "." + kItemTypes[left];
            RunCase({"set" + types + " gt", {OperandOf(left, "7"), OperandOf(right, "2")},
                     "b:" + std::to_string(gt[left][right])});
            RunCase({"set" + types + " eq", {OperandOf(left, "7"), OperandOf(right, "7")},
                     "b:" + std::to_string(eq[left][right])});
        }
    }
}

TEST_F(CompareTest, EqualityWithinTheEpsilon)
{
    // 0.1 + 0.2 == 0.3 within the default epsilon 0.00001, and so is
    // 1.000001 == 1. An epsilon set to 0 is kept as 1e-11: 1.000001 and 1
    // then differ, while 0.1 + 0.2 (5.6e-17 above 0.3) still equals 0.3; a
    // smaller epsilon tells those apart too.
    CCode* code = Load(
        "push.d 0.1\npush.d 0.2\nadd.d.d\npush.d 0.3\nset.d.d eq\n"
        "push.d 1.000001\npush.d 1\nset.d.d eq\n"
        "push.d 1.000001\npush.d 1\nset.d.d gt\n"
        "break -10\n");
    struct Step {
        double epsilon;
        int sumEqual;
        int nearEqual;
        int nearGreater;
    } steps[] = {
        {0.00001, 1, 1, 0},
        {0.0, 1, 0, 1},
        {1e-17, 0, 0, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.epsilon);
        ASSERT_TRUE(Math_SetEpsilon(step.epsilon));
        ReleaseCaptured();
        Run(code);
        ASSERT_EQ(Captured().bytes.size(), 12u);
        EXPECT_EQ(I32At(Captured().bytes, 8), step.sumEqual);
        EXPECT_EQ(I32At(Captured().bytes, 4), step.nearEqual);
        EXPECT_EQ(I32At(Captured().bytes, 0), step.nearGreater);
    }
    ASSERT_TRUE(Math_SetEpsilon(0.0));
    EXPECT_EQ(Math_GetEpsilon(), 1e-11);

    // The setter keeps the epsilon in [0, 1).
    EXPECT_FALSE(Math_SetEpsilon(1.0));
    EXPECT_FALSE(Math_SetEpsilon(-0.1));
    EXPECT_FALSE(Math_SetEpsilon(0.0 / 0.0));
    EXPECT_EQ(Math_GetEpsilon(), 1e-11);
    EXPECT_TRUE(Math_SetEpsilon(0.5));
    RunCases({
        {"set.d.d eq", {"d:1", "d:1.4"}, "b:1"},
        {"set.i.i eq", {"i:1", "i:2"}, "b:0"},  // distinct integers never meet
        {"set.l.l ne", {"l:5", "l:6"}, "b:1"},
    });
}

TEST_F(CompareTest, NaNInfinityAndIntegerExtremes)
{
    RunCases({
        {"set.d.d lt", {"d:nan", "d:1"}, "b:0"},
        {"set.d.d le", {"d:nan", "d:1"}, "b:0"},
        {"set.d.d eq", {"d:nan", "d:1"}, "b:0"},
        {"set.d.d ne", {"d:nan", "d:1"}, "b:0"},  // even not equal
        {"set.d.d ge", {"d:1", "d:nan"}, "b:0"},
        {"set.d.d gt", {"d:1", "d:nan"}, "b:0"},
        {"set.d.d ne", {"d:nan", "d:nan"}, "b:1"},  // two NaNs differ by 2e
        {"set.d.d gt", {"d:nan", "d:nan"}, "b:1"},
        {"set.d.d ge", {"d:nan", "d:nan"}, "b:1"},
        {"set.d.d eq", {"d:nan", "d:nan"}, "b:0"},
        {"set.d.d lt", {"d:nan", "d:nan"}, "b:0"},
        {"set.d.d eq", {"d:inf", "d:inf"}, "b:1"},
        {"set.d.d eq", {"d:-inf", "d:-inf"}, "b:1"},
        {"set.d.d lt", {"d:-inf", "d:inf"}, "b:1"},
        {"set.i.d eq", {"d:nan", "i:0"}, "b:0"},
        // int64 pairs compare exactly, however far apart.
        {"set.l.l lt", {"l:-9223372036854775808", "l:9223372036854775807"}, "b:1"},
        {"set.l.l gt", {"l:9223372036854775807", "l:-1"}, "b:1"},
        {"set.i.l lt", {"l:-9223372036854775808", "i:0"}, "b:1"},
        {"set.v.v eq", {"v.i64:9007199254740993", "v.i64:9007199254740992"}, "b:0"},
        // A bool against a number: the difference truncated.
        {"set.d.b eq", {"b:1", "d:0.5"}, "b:1"},
        {"set.d.b lt", {"b:0", "d:0.5"}, "b:0"},
        {"set.b.i gt", {"i:2", "b:1"}, "b:1"},
    });
}

TEST_F(CompareTest, StringsAgainstNumbersAndStrings)
{
    RunCases({
        {"set.v.v eq", {"v.str:10", "v.num:10"}, "b:1"},
        {"set.v.v eq", {"v.num:10", "v.str:10"}, "b:1"},
        {"set.v.v eq", {"v.str:abc", "v.num:10"}, "b:0"},
        {"set.v.v ne", {"v.str:abc", "v.num:10"}, "b:1"},
        {"set.v.v lt", {"v.str:abc", "v.num:10"}, "err:unable to convert string \"abc\" to float"},
        {"set.i.s lt", {"s:abc", "i:10"}, "err:unable to convert string \"abc\" to int64"},
        {"set.i.s eq", {"s: 12x", "i:12"}, "b:1"},          // strtoll reads the leading number
        {"set.d.s eq", {"s:inf", "d:inf"}, "b:1"},
        {"set.s.d gt", {"d:5", "s:4.5"}, "b:1"},
        {"set.s.s lt", {"s:apple", "s:banana"}, "b:1"},
        {"set.s.s ge", {"s:b", "s:a"}, "b:1"},
        {"set.s.s eq", {"s:", "s:"}, "b:1"},
        {"set.v.v eq", {"v.nullstr", "v.str:"}, "b:1"},      // a missing text equals the empty one
        {"set.v.v eq", {"v.nullstr", "v.str:x"}, "b:0"},
        {"set.v.v gt", {"v.str:x", "v.nullstr"}, "b:1"},
        {"set.v.v gt", {"v.nullstr", "v.str:x"}, "b:1"},     // and differs from any other (r = 1)
        {"set.s.b eq", {"b:1", "s:True"}, "b:1"},
        {"set.s.b eq", {"b:1", "s:0.2"}, "b:0"},
        {"set.s.b eq", {"b:1", "s:maybe"}, "b:0"},
        {"set.s.b ne", {"b:1", "s:maybe"}, "b:1"},
        {"set.s.b lt", {"b:1", "s:maybe"}, "err:unable to convert string \"maybe\" to bool"},
    });
}

TEST_F(CompareTest, IdentitiesUndefinedAndErrors)
{
    RValue array;
    array.pArray = CreateArray();
    array.flags = 0;
    array.kind = VALUE_ARRAY;
    const int32_t same = AddValue(array);
    ReleaseValue(&array);
    const std::string sameArray = "push.v self $#" + std::to_string(same) + "$\n";
    CCode* code = Load(sameArray + sameArray + "set.v.v eq\nbreak -10\n");
    Run(code);
    ExpectItems("b:1", Captured().bytes);

    RunCases({
        {"set.v.v eq", {"v.array", "v.array"}, "b:0"},  // two arrays: not the same one
        {"set.v.v ne", {"v.array", "v.array"}, "b:1"},
        {"set.v.v lt", {"v.array", "v.array"}, "err:illegal array use"},
        {"set.v.v ge", {"v.num:1", "v.array"}, "err:illegal array use"},
        {"set.v.v eq", {"v.struct", "v.struct"}, "b:0"},
        {"set.v.v eq", {"v.undef", "v.undef"}, "b:1"},
        {"set.v.v le", {"v.undef", "v.undef"}, "b:1"},
        {"set.v.v lt", {"v.undef", "v.undef"}, "b:0"},
        {"set.v.v eq", {"v.undef", "v.num:0"}, "b:0"},
        {"set.v.v ne", {"v.undef", "v.num:0"}, "b:1"},
        {"set.v.v lt", {"v.undef", "v.num:0"}, "b:0"},
        {"set.v.v gt", {"v.undef", "v.num:0"}, "b:0"},
        {"set.v.v eq", {"v.ref:3", "v.i32:3"}, "b:1"},
        {"set.v.v eq", {"v.num:1", "v.unset"}, "err:DoSet :1: Malformed variable"},
        {"set.v.v eq", {"v.unset", "v.num:1"}, "err:DoSet :2: Malformed variable"},
        {"set.v.v eq", {"v.vec3", "v.num:1"}, "err:DoSet :2: Malformed variable"},
        {"set.v.v 0", {"v.num:1", "v.num:1"}, "b:0"},  // kind 0 names no comparison
    });
}

TEST_F(CompareTest, ScriptObjectKinds)
{
    RValue object;
    MakeStructValue(&object);
    RValue one = Number(1);
    object.pObj->AddValue("x", &one, 0);
    const int32_t withX = AddValue(object);
    const std::string pushObject = "push.v self $#" + std::to_string(withX) + "$\n";
    CCode* code = Load(PushLine("v.str:x") + "\n" + pushObject + "set.v.v in\n" + PushLine("v.str:y") + "\n" +
                       pushObject + "set.v.v in\nbreak -10\n");
    Run(code);
    ASSERT_EQ(Captured().bytes.size(), 8u);
    EXPECT_EQ(I32At(Captured().bytes, 4), 1);  // "x" in the struct
    EXPECT_EQ(I32At(Captured().bytes, 0), 0);  // "y" not

    RunCases({
        {"set.v.v jslt", {"v.str:a", "v.str:b"}, "b:1"},
        {"set.v.v jslt", {"v.num:nan", "v.num:1"}, "b:0"},
        {"set.v.v jsgt", {"v.num:2", "v.str:1"}, "b:1"},
        {"set.v.v jsle", {"v.num:1", "v.num:1"}, "b:1"},
        {"set.v.v jsle", {"v.num:nan", "v.num:1"}, "b:0"},
        {"set.v.v jsge", {"v.num:1", "v.num:2"}, "b:0"},
        {"set.v.v jsge", {"v.num:2", "v.num:2"}, "b:1"},
        {"set.v.v looseeq", {"v.str:1", "v.num:1"}, "b:1"},
        {"set.v.v loosene", {"v.undef", "v.null"}, "b:0"},
        {"set.v.v stricteq", {"v.str:1", "v.num:1"}, "b:0"},
        {"set.v.v strictne", {"v.str:1", "v.num:1"}, "b:1"},
        {"set.v.v stricteq", {"v.i32:1", "v.num:1"}, "b:1"},
        {"set.v.v jslt", {"v.unset", "v.num:1"}, "err:could not find lhs variable on assignment"},
        {"set.v.v jsge", {"v.num:1", "v.unset"}, "err:could not find lhs variable on assignment"},
        {"set.v.v looseeq", {"v.unset", "v.num:1"}, "err:could not find variable before comparison"},
        {"set.v.v loosene", {"v.num:1", "v.unset"}, "err:could not find variable after comparison"},
        {"set.v.v stricteq", {"v.unset", "v.num:1"}, "err:could not find variable before '==='/'!=='"},
        {"set.v.v strictne", {"v.num:1", "v.unset"}, "err:could not find variable after '==='/'!=='"},
        {"set.v.v in", {"v.unset", "v.struct"}, "err:could not find variable before 'in'"},
        {"set.v.v in", {"v.str:x", "v.unset"}, "err:could not find variable after 'in'"},
        {"set.v.v in", {"v.str:x", "v.num:1"}, "err:right-hand side of in operator must be an object"},
    });
}

// ---- branches -------------------------------------------------------------------------------------

class BranchTest : public InstrTableTest {};

TEST_F(BranchTest, ConditionalJumpsPopTheirBool)
{
    CCode* code = Load(
        "    push.i.i 1\n"
        "    push.i.i 2\n"
        "    set.i.i lt          ; 1 < 2\n"
        "    bt yes\n"
        "    push.i.i 100\n"
        "    b done\n"
        "yes:\n"
        "    push.i.i 200\n"
        "    push.i.i 0\n"
        "    bf skip             ; taken: pops the 0\n"
        "    push.i.i 300\n"
        "skip:\n"
        "    push.i.i 1\n"
        "    bf done             ; not taken: pops the 1\n"
        "    push.i.i 400\n"
        "    push.i.i 0\n"
        "    bt done             ; not taken: pops the 0\n"
        "    push.i.i 500\n"
        "done:\n"
        "    break -10\n");
    Run(code);
    ASSERT_EQ(Captured().bytes.size(), 12u);
    EXPECT_EQ(I32At(Captured().bytes, 0), 500);
    EXPECT_EQ(I32At(Captured().bytes, 4), 400);
    EXPECT_EQ(I32At(Captured().bytes, 8), 200);
}

TEST_F(BranchTest, BackwardBranchesRunALoop)
{
    // Three true flags above a false one: the body runs four times, each
    // pass popping one flag.
    CCode* code = Load(
        "    push.i.i 0\n"
        "    push.i.i 1\n"
        "    push.i.i 1\n"
        "    push.i.i 1\n"
        "top:\n"
        "    break -9            ; a tick of the fixture\n"
        "    bt top\n"
        "    break -10\n");
    Run(code);
    EXPECT_EQ(Ticks(), 4);
    EXPECT_TRUE(Captured().bytes.empty());
}

TEST_F(BranchTest, TargetsOutsideTheCodeOrInsideAnOperandAreErrors)
{
    // Offset 3 words from 0 is the second word of the push.d operand.
    CCode* inside = Load("b 2\npush.d 1.5\n");
    EXPECT_EQ(Error([&] { Run(inside); }),
              "Execution Error - branch at 0 to 8 is not an instruction of the code");
    CCode* outside = Load("push.i.i 1\nbt 10\n");
    EXPECT_EQ(Error([&] { Run(outside); }),
              "Execution Error - branch at 4 to 44 is not an instruction of the code");
    CCode* before = Load("b -1\n");
    EXPECT_EQ(Error([&] { Run(before); }),
              "Execution Error - branch at 0 to -4 is not an instruction of the code");
    // To the end of the code is allowed: the run ends there.
    CCode* toEnd = Load("push.i.i 3\nb end\npush.i.i 4\nend:\n");
    Run(toEnd);
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
}

} // namespace
} // namespace vm_test
