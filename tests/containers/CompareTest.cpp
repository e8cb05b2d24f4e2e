// CompareValues over the kind pairs, the precision and the sorting order.
#include <cmath>
#include <limits>

#include "ContainersTestSupport.h"

namespace {

using namespace containers_test;
using script_test::Bool;
using script_test::Int64;
using script_test::Kind;
using script_test::Ref;
using script_test::Unset;

// A string value with a null reference, to check how a missing string compares with texts.
RValue MissingString()
{
    RValue v;
    v.pRefString = nullptr;
    v.flags = 0;
    v.kind = VALUE_STRING;
    return v;
}

class CompareTest : public ContainersTest {};

// Each row holds two values and the result expected at the default precision of 1e-8 set in SetUp.
// Results are -1, 0 or 1, and -2 for undefined against a number.
TEST_F(CompareTest, KindPairsWithTheDefaultPrecision)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    int dummy = 0;
    struct Row {
        const char* name;
        RValue a, b;
        int expected;
    };
    Str s12ab("12ab"), sLetters("abc"), sEmpty(""), sA("a"), sB("b"), sTrue("TRUE"), s7("7"), sBig("5000000000");
    // 1 against 1.000000001 differs by 1e-9, inside 1e-8. 2^24+1 has no float representation and
    // rounds to 2^24, so the int32 and real rows compare equal.
    const Row rows[] = {
        {"equal within the precision", Number(1), Number(1.000000001), 0},
        {"apart beyond it", Number(1), Number(1.0001), -1},
        {"apart, other order", Number(1.0001), Number(1), 1},
        {"int32 2^24+1 against real 2^24", Int32(16777217), Number(16777216), 0},
        {"real against int32 in single precision", Number(16777216), Int32(16777217), 0},
        {"undefined against 0", Undefined(), Number(0), -2},
        {"0 against undefined", Number(0), Undefined(), -2},
        {"undefined against undefined", Undefined(), Undefined(), 0},
        {"NaN against NaN", Number(nan), Number(nan), 1},
        {"infinity against infinity", Number(inf), Number(inf), 0},
        {"text 12ab as 12", Number(12), s12ab, 0},
        {"letters are no number", Number(12), sLetters, 1},
        {"letters first", sLetters, Number(12), 1},
        {"missing string equals empty", MissingString(), sEmpty, 0},
        {"missing string against a letter", MissingString(), sA, 1},
        {"a letter against a missing string", sA, MissingString(), 1},
        {"texts by bytes", sA, sB, -1},
        {"text against int32", s7, Int32(7), 0},
        {"text against int64", sBig, Int64(5000000000LL), 0},
        {"text truth value", sTrue, Bool(1), 0},
        {"int32 against ref", Int32(3), Ref(3), 1},
        {"ref against int32", Ref(3), Int32(3), 1},
        {"int64 against int32", Int64(-1), Int32(-1), 0},
        {"bool against int32", Bool(1), Int32(1), 0},
        {"real against vec3", Number(1), Kind(VALUE_VEC3), -1},
        {"vec3 against real", Kind(VALUE_VEC3), Number(1), 1},
        {"same ptr", Kind(VALUE_PTR, &dummy), Kind(VALUE_PTR, &dummy), 0},
        {"array against real", Kind(VALUE_ARRAY, &dummy), Number(1), 1},
        {"null array against undefined", Kind(VALUE_ARRAY), Undefined(), 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(CompareValues(&row.a, &row.b, false, g_DsPrecision), row.expected) << row.name;

    // NaN is equal to NaN only when the precision is 0.
    const RValue n = Number(nan);
    EXPECT_EQ(CompareValues(&n, &n, false, 0.0), 0);
}

TEST_F(CompareTest, StructsNeverEqualAndUnsetRaises)
{
    RValue a, b;
    // Two separately made structs are unequal, while a struct compared with itself is equal.
    MakeStructValue(&a);
    MakeStructValue(&b);
    EXPECT_NE(CompareValues(&a, &b, false, g_DsPrecision), 0);
    EXPECT_EQ(CompareValues(&a, &a, false, g_DsPrecision), 0);

    const RValue unset = Unset();
    const RValue one = Number(1);
    // An unset value raises on either side. An array with the flag argument set raises "Illegal
    // array use".
    EXPECT_EQ(ErrorOf([&] { CompareValues(&unset, &one, false, g_DsPrecision); }), "Cannot compare unset variables");
    EXPECT_EQ(ErrorOf([&] { CompareValues(&one, &unset, false, g_DsPrecision); }), "Cannot compare unset variables");
    const RValue array = Kind(VALUE_ARRAY, &a);
    EXPECT_EQ(ErrorOf([&] { CompareValues(&array, &one, true, g_DsPrecision); }), "Illegal array use");
}

TEST_F(CompareTest, SetPrecisionTakesTheMagnitude)
{
    // A negative precision is stored as its magnitude, 0.5. The values 1 and 1.4 then compare
    // equal.
    Call("ds_set_precision", {Number(-0.5)});
    EXPECT_EQ(g_DsPrecision, 0.5);
    const RValue a = Number(1), b = Number(1.4);
    EXPECT_EQ(CompareValues(&a, &b, false, g_DsPrecision), 0);
    // The array built-ins reach the same comparison through their hook.
    ASSERT_NE(g_ArrayHooks.compareValues, nullptr);
    EXPECT_EQ(g_ArrayHooks.compareValues(&a, &b, false, 0.5), 0);
}

TEST_F(CompareTest, TotalOrderIsConsistentWhereTheComparisonIsNot)
{
    // 1, 1+0.6p, 1+1.2p: the first two and the last two are equal within the
    // precision, the outer two are not; the sort order ranks all three.
    const double p = g_DsPrecision;
    // With p = 1e-8, the neighbours are 0.6p apart and equal, while the outer pair is 1.2p apart
    // and unequal. DsTotalOrder still puts a before b and b before c.
    const RValue a = Number(1), b = Number(1 + 0.6 * p), c = Number(1 + 1.2 * p);
    EXPECT_EQ(CompareValues(&a, &b, false, p), 0);
    EXPECT_EQ(CompareValues(&b, &c, false, p), 0);
    EXPECT_NE(CompareValues(&a, &c, false, p), 0);
    EXPECT_EQ(DsTotalOrder(&a, &b), -1);
    EXPECT_EQ(DsTotalOrder(&b, &c), -1);
    const RValue nan = Number(std::nan("")), u = Undefined();
    // In the total order NaN comes after a number, and undefined comes after a number from either
    // side.
    EXPECT_EQ(DsTotalOrder(&nan, &a), 1);
    EXPECT_EQ(DsTotalOrder(&a, &u), -1);
    EXPECT_EQ(DsTotalOrder(&u, &a), 1);
}

} // namespace
