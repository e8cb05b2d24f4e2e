// The array built-ins: results and exact error texts per built-in, nested
// equality, sorting with comparison functions (including ones that sort or
// resize the array being sorted), and the registration table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ArrayTestSupport.h"

using namespace script_test;

namespace {

// One row of the error table: a built-in, its arguments and the exact expected message, with "<no
// error>" for a call that must succeed.
struct ErrorCase {
    const char* name;
    BuiltinFunction function;
    std::vector<RValue> args;
    const char* error;
};

TEST_F(ArrayTest, ErrorTexts)
{
    const RValue arr = Nums({1, 2, 3});
    const RValue num = Number(5);
    const RValue str = S("s");
    // An array-kind value whose array pointer is null.
    const RValue missing = Kind(VALUE_ARRAY, nullptr);
    // Two rows and a plain number, so the 2-D cases can reach a row that is not an array.
    const RValue grid = A({Nums({1, 2}), Nums({3, 4}), Number(7)});
    const RValue frozen = Nums({1, 2});
    Arr(frozen)->m_flags = ARRAY_FLAG_IMMUTABLE;
    const RValue n0 = Number(0);
    const RValue n1 = Number(1);

    // array_get reports a non-array argument 0 followed by a number, in decimal and eight-digit
    // hex, that differs by kind. It reports a missing array as a wrong argument count.
    // array_set_2D with a missing array does nothing, while its pre and post forms report a count
    // error. A row index past the rows reads as a row that is not an array. The texts are matched
    // exactly, including the mixed "2d" and "2D" casing. array_insert checks for a negative index
    // before checking the array.
    const ErrorCase cases[] = {
        {"get: number", array_get, {num, n0}, "array_get :: argument 0 is not an array 0(00000000)"},
        {"get: string", array_get, {str, n0}, "array_get :: argument 0 is not an array 1(00000001)"},
        {"get: undefined", array_get, {Undefined(), n0}, "array_get :: argument 0 is not an array 5(00000005)"},
        {"get: plain ptr", array_get, {Kind(VALUE_PTR, const_cast<RValue*>(&arr)), n0},
         "array_get :: argument 0 is not an array 3(00000003)"},
        {"get: missing", array_get, {missing, n0}, "array_get :: takes 2 arguments"},
        {"get: at length", array_get, {arr, Number(3)}, "array_get :: Index [3] out of range [3]"},
        {"get: negative", array_get, {arr, Number(-1)}, "array_get :: Index [-1] out of range [3]"},
        {"get: in range", array_get, {arr, n1}, "<no error>"},

        {"set: number", array_set, {num, n0, n1}, "array_set :: argument 0 is not an array"},
        {"set: 2 args", array_set, {arr, n0}, "array_set :: takes 3 arguments"},
        {"set: missing", array_set, {missing, n0, n1}, "array_set :: takes 3 arguments"},
        {"set: -1", array_set, {arr, Number(-1), n1}, "array_set :: variable Index [-1] out of range [3]"},
        {"set: immutable", array_set, {frozen, n0, n1}, "Unable to write to immutable array"},
        {"set_pre: number", array_set_pre, {num, n0, n1}, "array_set_pre :: argument 0 is not an array"},
        {"set_pre: 4 args", array_set_pre, {arr, n0, n1, n1}, "array_set_pre :: takes 3 arguments"},
        {"set_pre: -1", array_set_pre, {arr, Number(-1), n1},
         "array_set_pre :: variable Index [-1] out of range [3]"},
        {"set_post: number", array_set_post, {num, n0, n1}, "trying to index a variable which is not an array"},
        {"set_post: at length", array_set_post, {arr, Number(3), n1},
         "array_set_post :: variable Index [3] out of range [3]"},

        {"get_2D: 2 args", array_get_2D, {grid, n0}, "array_get_2D :: takes 3 arguments"},
        {"get_2D: 2 args, number", array_get_2D, {num, n0}, "array_get_2D :: argument 0 is not an array"},
        {"get_2D: number", array_get_2D, {num, n0, n0}, "array_get_2D :: argument 0 is not an array"},
        {"get_2D: row is a number", array_get_2D, {grid, Number(2), n0},
         "array_get_2D :: first referenced entry is not an array"},
        {"get_2D: row out of range", array_get_2D, {grid, Number(9), n0},
         "array_get_2D :: first referenced entry is not an array"},
        {"get_2D: column out of range", array_get_2D, {grid, n0, Number(5)},
         "array_get_2d :: variable Index [5] out of range [2]"},

        {"set_2D: 3 args", array_set_2D, {grid, n0, n0}, "array_set_2d :: takes 4 arguments"},
        {"set_2D: number", array_set_2D, {num, n0, n0, n1}, "array_set_2d :: argument 0 is not an array"},
        {"set_2D: missing does nothing", array_set_2D, {missing, n0, n0, n1}, "<no error>"},
        {"set_2D: negative row", array_set_2D, {grid, Number(-1), n0, n1},
         "array_set_2D :: first referenced entry is not an array"},
        {"set_2D: negative column", array_set_2D, {grid, n0, Number(-1), n1},
         "array_set_2d :: variable Index [-1] out of range [2]"},
        {"set_2D_pre: missing", array_set_2D_pre, {missing, n0, n0, n1}, "array_set_2d_pre :: takes 4 arguments"},
        {"set_2D_pre: number", array_set_2D_pre, {num, n0, n0, n1},
         "array_set_2d_pre :: argument 0 is not an array"},
        {"set_2D_pre: negative row", array_set_2D_pre, {grid, Number(-1), n0, n1},
         "array_set_2D_pre :: first referenced entry is not an array"},
        {"set_2D_pre: negative column", array_set_2D_pre, {grid, n0, Number(-1), n1},
         "array_set_2d_pre :: variable Index [-1] out of range [2]"},
        {"set_2D_post: 5 args", array_set_2D_post, {grid, n0, n0, n1, n1}, "array_set_2d_post :: takes 4 arguments"},
        {"set_2D_post: missing", array_set_2D_post, {missing, n0, n0, n1}, "array_set_2d_post :: takes 4 arguments"},
        {"set_2D_post: number", array_set_2D_post, {num, n0, n0, n1},
         "array_set_2d_post :: argument 0 is not an array"},
        {"set_2D_post: negative row", array_set_2D_post, {grid, Number(-1), n0, n1},
         "array_set_2D_post :: first referenced entry is not an array"},
        {"set_2D_post: negative column", array_set_2D_post, {grid, n0, Number(-1), n1},
         "array_set_2d_post :: variable Index [-1] out of range [2]"},

        {"equals: 1 arg", array_equals, {arr}, "array_equals :: takes 2 arguments"},
        {"equals: second", array_equals, {arr, num}, "array_equals :: argument 1 is not an array"},
        {"equals: first", array_equals, {num, arr}, "array_equals :: argument 0 is not an array"},
        {"equals: neither", array_equals, {num, num}, "array_equals :: argument 0 is not an array"},

        {"copy: 4 args", array_copy, {arr, n0, arr, n0}, "array_copy :: takes 5 arguments"},
        {"copy: source", array_copy, {arr, n0, num, n0, n1}, "array_copy :: argument 2 is not an array"},
        {"copy: destination", array_copy, {num, n0, arr, n0, n1}, "array_copy :: argument 0 is not an array"},
        {"copy: immutable", array_copy, {frozen, n0, arr, n0, n1}, "Unable to write to immutable array"},

        {"resize: number", array_resize, {num, n1}, "array_resize :: argument 0 is not an array"},
        {"resize: immutable", array_resize, {frozen, n1}, "Unable to resize an immutable array"},
        {"resize: negative", array_resize, {arr, Number(-1)}, "array_resize :: size cannot be negative"},
        {"push: number", array_push, {num, n1}, "array_push :: argument 0 is not an array"},
        {"push: immutable", array_push, {frozen, n1}, "Unable to write to immutable array"},
        {"pop: number", array_pop, {num}, "array_pop :: argument 0 is not an array"},
        {"pop: immutable", array_pop, {frozen}, "Unable to resize an immutable array"},
        {"insert: negative", array_insert, {num, Number(-1), n1}, "array_insert :: base index cannot be negative"},
        {"insert: number", array_insert, {num, n0, n1}, "array_insert :: argument 0 is not an array"},
        {"insert: immutable", array_insert, {frozen, n0, n1}, "Unable to resize an immutable array"},
        {"delete: negative index", array_delete, {arr, Number(-1), n1}, "array_delete :: base index cannot be negative"},
        {"delete: negative count", array_delete, {arr, n0, Number(-1)},
         "array_delete :: count delete cannot be negative"},
        {"delete: number", array_delete, {num, n0, n1}, "array_delete :: argument 0 is not an array"},
        {"delete: immutable", array_delete, {frozen, n0, n1}, "Unable to resize an immutable array"},
        {"delete: past the end", array_delete, {arr, Number(4), n1},
         "array_delete :: index is not within the array bounds"},
        {"delete: far past the end", array_delete, {arr, Number(INT32_MAX), Number(INT32_MAX)},
         "array_delete :: index is not within the array bounds"},
        {"sort: number", array_sort, {num, Bool(1)}, "array_sort :: argument 0 is not an array"},
        {"sort: immutable", array_sort, {frozen, Bool(1)}, "Unable to resize an immutable array"},
        {"sort: no such function", array_sort, {arr, Number(12345)},
         "attempting to call invalid function with script index 12345"},
    };
    for (const ErrorCase& c : cases) {
        EXPECT_EQ(Call(c.function, c.args).error, c.error) << c.name;
        // Each case starts with owner 0, so an owner left by one call cannot affect the next case.
        g_CurrentArrayOwner = 0;
    }
    // None of the failed calls changed anything.
    EXPECT_EQ(TextOf(arr), "[ 1,2,3 ]");
    EXPECT_EQ(TextOf(frozen), "[ 1,2 ]");
    EXPECT_EQ(TextOf(grid), "[ [ 1,2 ],[ 3,4 ],7 ]");
}

TEST_F(ArrayTest, LengthBuiltins)
{
    const RValue grid = A({Nums({1, 2}), Nums({3}), Number(5)});
    RValue marked = grid;
    // An array value with KIND_MARK_LIST set in its kind. array_length answers undefined for it,
    // as it does for a non-array.
    marked.kind |= KIND_MARK_LIST;
    struct Case {
        const char* name;
        BuiltinFunction function;
        std::vector<RValue> args;
        const char* result;
    };
    // array_length_2d answers 0, not an error, for an element that is not an array, for a row past
    // the end or negative, and for a non-array. array_height_2d answers 0 when given two
    // arguments.
    const Case cases[] = {
        {"length", array_length, {grid}, "3"},
        {"length of a number", array_length, {Number(4)}, "undefined"},
        {"length of a missing array", array_length, {Kind(VALUE_ARRAY, nullptr)}, "undefined"},
        {"length of a marked array", array_length, {marked}, "undefined"},
        {"length_2d row 0", array_length_2d, {grid, Number(0)}, "2"},
        {"length_2d row 1", array_length_2d, {grid, Number(1)}, "1"},
        {"length_2d of a number element", array_length_2d, {grid, Number(2)}, "0"},
        {"length_2d past the end", array_length_2d, {grid, Number(3)}, "0"},
        {"length_2d negative", array_length_2d, {grid, Number(-1)}, "0"},
        {"length_2d of a number", array_length_2d, {Number(1), Number(0)}, "0"},
        {"height_2d", array_height_2d, {grid}, "3"},
        {"height_2d of a number", array_height_2d, {Number(1)}, "0"},
        {"height_2d with two arguments", array_height_2d, {grid, grid}, "0"},
    };
    for (const Case& c : cases) {
        const CallResult r = Call(c.function, c.args);
        EXPECT_EQ(r.error, "<no error>") << c.name;
        EXPECT_EQ(TextOf(r.result), c.result) << c.name;
    }
}

TEST_F(ArrayTest, GetAndSetBuiltins)
{
    RValue a = Nums({1, 2, 3});
    EXPECT_EQ(TextOf(Call(array_get, {a, Number(1)}).result), "2");
    // Reading at the length raises and sets the out-of-range record's flag.
    EXPECT_NE(Call(array_get, {a, Number(3)}).error, "<no error>");
    EXPECT_EQ(g_ArrayOutOfRange.flag, 1);
    EXPECT_EQ(Call(array_get, {a, Number(2)}).error, "<no error>");
    EXPECT_EQ(g_ArrayOutOfRange.flag, 0) << "a later good read clears the record";

    // Setting index 5 in a length-3 array grows it to 6, fills indexes 3 and 4 with 0, and returns
    // undefined.
    EXPECT_EQ(TextOf(Call(array_set, {a, Number(5), S("x")}).result), "undefined");
    EXPECT_EQ(TextOf(a), "[ 1,2,3,0,0,\"x\" ]");
    EXPECT_EQ(TextOf(Call(array_set_pre, {a, Number(0), Number(7)}).result), "7");
    // set_pre returns the value it stored, and set_post returns the value it replaced: 7 was at
    // index 0 and 8 is stored there.
    EXPECT_EQ(TextOf(Call(array_set_post, {a, Number(0), Number(8)}).result), "7");
    EXPECT_EQ(TextOf(a), "[ 8,2,3,0,0,\"x\" ]");

    // With create, the element becomes an array and the result references it.
    const CallResult r = Call(array_get, {a, Number(1), Bool(1)});
    // The result is a ptr to the element slot itself, not a copy of the new array.
    ASSERT_EQ(ValueKind(r.result), static_cast<uint32_t>(VALUE_PTR));
    RValue refCopy = r.result;
    EXPECT_EQ(ArrayFollowRef(&refCopy), &Arr(a)->m_items[1]);
    EXPECT_EQ(TextOf(a), "[ 8,[  ],3,0,0,\"x\" ]");
    // ... and the accessor built-ins follow such a reference.
    EXPECT_EQ(Call(array_set, {r.result, Number(0), Number(4)}).error, "<no error>");
    EXPECT_EQ(TextOf(a), "[ 8,[ 4 ],3,0,0,\"x\" ]");
    EXPECT_EQ(TextOf(Call(array_length, {r.result}).result), "1");

    // The owner built-in stores its int64 argument as the current owner.
    Call(array_set_owner, {Int64(0x123456789)});
    EXPECT_EQ(g_CurrentArrayOwner, 0x123456789);
}

TEST_F(ArrayTest, TwoDimensionalBuiltins)
{
    RValue grid = A({Nums({1, 2}), Nums({3, 4})});
    RefDynamicArrayOfRValue* outer = Arr(grid);
    outer->m_owner = 0xA;
    g_CurrentArrayOwner = 0xB;  // the caller is another owner: the outer array is still written in place
    EXPECT_EQ(TextOf(Call(array_get_2D, {grid, Number(1), Number(0)}).result), "3");
    EXPECT_EQ(TextOf(Call(array_set_2D, {grid, Number(1), Number(1), Number(9)}).result), "undefined");
    // Row 3 of a two-row grid: the outer array grows, index 2 is filled with 0, and a new row
    // holding 5 is made at index 3.
    EXPECT_EQ(TextOf(Call(array_set_2D, {grid, Number(3), Number(0), Number(5)}).result), "undefined");
    EXPECT_EQ(TextOf(grid), "[ [ 1,2 ],[ 3,9 ],0,[ 5 ] ]");
    EXPECT_EQ(TextOf(Call(array_set_2D_pre, {grid, Number(0), Number(0), S("p")}).result), "p");
    EXPECT_EQ(TextOf(Call(array_set_2D_post, {grid, Number(0), Number(0), Number(6)}).result), "p");
    // Column 3 of row 0, whose length is 2: column 2 is filled with 0, 1 is stored at column 3,
    // and the post form returns 0 as the value it replaced.
    EXPECT_EQ(TextOf(Call(array_set_2D_post, {grid, Number(0), Number(3), Number(1)}).result), "0");
    EXPECT_EQ(TextOf(grid), "[ [ 6,2,0,1 ],[ 3,9 ],0,[ 5 ] ]");
    // Every write went into the same outer array, and none into a replacement.
    EXPECT_EQ(Arr(grid), outer);
    EXPECT_EQ(g_CurrentArrayOwner, 0xB) << "the caller's owner comes back";
    Call(array_get_2D, {grid, Number(2), Number(0)});  // raises inside the swap
    // The caller's owner is back even though the call raised.
    EXPECT_EQ(g_CurrentArrayOwner, 0xB);

    // The 2-D forms are registered with the counts they read.
    struct Row {
        const char* name;
        int32_t argc;
    };
    const Row rows[] = {{"array_get_2D", 3}, {"array_set_2D", 4}, {"array_set_2D_pre", 4}, {"array_set_2D_post", 4}};
    for (const Row& row : rows) {
        // Finds the entry by name, since this check is about counts, not positions.
        const BuiltinEntry* entry = std::find_if(g_ArrayBuiltins, g_ArrayBuiltins + g_ArrayBuiltinCount,
                                                      [&](const BuiltinEntry& e) {
                                                          return strcmp(e.name, row.name) == 0;
                                                      });
        ASSERT_NE(entry, g_ArrayBuiltins + g_ArrayBuiltinCount) << row.name;
        EXPECT_EQ(entry->argc, row.argc) << row.name;
    }
}

TEST_F(ArrayTest, RegistrationTable)
{
    const char* order[] = {"array_length", "array_length_1d", "array_length_2d", "array_height_2d", "array_get",
                           "array_set", "array_set_pre", "array_set_post", "array_get_2D", "array_set_2D",
                           "array_set_2D_pre", "array_set_2D_post", "array_equals", "array_create", "array_copy",
                           "array_resize", "array_push", "array_pop", "array_insert", "array_delete", "array_sort",
                           "@@array_set_owner@@"};
    // The table must hold exactly these names, in this order, each with a function.
    ASSERT_EQ(g_ArrayBuiltinCount, static_cast<int32_t>(std::size(order)));
    for (int32_t i = 0; i < g_ArrayBuiltinCount; ++i) {
        EXPECT_STREQ(g_ArrayBuiltins[i].name, order[i]);
        EXPECT_NE(g_ArrayBuiltins[i].function, nullptr);
    }
    EXPECT_EQ(g_ArrayBuiltins[0].function, g_ArrayBuiltins[1].function) << "length and length_1d share one";
    // -1 is the count for the three built-ins that the tests call with varying numbers of
    // arguments.
    EXPECT_EQ(g_ArrayBuiltins[13].argc, -1);  // create
    EXPECT_EQ(g_ArrayBuiltins[16].argc, -1);  // push
    EXPECT_EQ(g_ArrayBuiltins[18].argc, -1);  // insert
}

// ---- equality ---------------------------------------------------------------------------

TEST_F(ArrayTest, EqualsComparesNestedArrays)
{
    struct Case {
        const char* name;
        RValue a;
        RValue b;
        bool equal;
    };
    // 1.000001 against 1 is within the default epsilon, and int32 and int64 elements compare by
    // value with numbers. A string never equals a number with the same digits, and an empty array
    // never equals 0.
    const Case cases[] = {
        {"empty", A({}), A({}), true},
        {"nested", A({Number(1), Nums({2})}), A({Number(1), Nums({2})}), true},
        {"nested differs", A({Number(1), Nums({2})}), A({Number(1), Nums({3})}), false},
        {"lengths", Nums({1, 2}), Nums({1}), false},
        {"strings", A({S("a"), S("b")}), A({S("a"), S("b")}), true},
        {"strings differ", A({S("a")}), A({S("b")}), false},
        {"within epsilon", Nums({1.000001}), Nums({1}), true},
        {"kinds mixed", A({Int32(3), Int64(4)}), Nums({3, 4}), true},
        {"undefined", A({Undefined()}), A({Undefined()}), true},
        {"not comparable", A({S("1")}), Nums({1}), false},
        {"array against number", A({Nums({})}), Nums({0}), false},
    };
    for (const Case& c : cases) {
        const CallResult r = Call(array_equals, {c.a, c.b});
        // Each answer is a bool value with payload 1 or 0.
        EXPECT_EQ(ValueKind(r.result), static_cast<uint32_t>(VALUE_BOOL)) << c.name;
        EXPECT_EQ(r.result.val, c.equal ? 1.0 : 0.0) << c.name;
    }
    // The epsilon of the comparison instructions decides.
    g_ArrayHooks.comparisonEpsilon = [] { return 1e-11; };
    // With an epsilon of 1e-11, the difference of 1e-6 now counts.
    EXPECT_EQ(Call(array_equals, {Nums({1.000001}), Nums({1})}).result.val, 0.0);
}

// Arrays that contain themselves, and very deep nesting, end with an answer.
TEST_F(ArrayTest, EqualsEndsOnCyclesAndDeepNesting)
{
    RValue a = A({Number(0)});
    RValue b = A({Number(0)});
    // Each array becomes its own first element, giving a cycle in both. The two still compare
    // equal.
    ArraySetAt(&a, &a, nullptr, 0);
    ArraySetAt(&b, &b, nullptr, 0);
    EXPECT_EQ(Call(array_equals, {a, b}).result.val, 1.0);
    RValue one = Number(1);
    RValue two = Number(2);
    // The cycles stay, but the second elements are 1 and 2, so the answer is not equal.
    ArraySetAt(&a, &one, nullptr, 1);
    ArraySetAt(&b, &two, nullptr, 1);
    EXPECT_EQ(Call(array_equals, {a, b}).result.val, 0.0);

    // Wraps [leaf] in depth arrays. At 100000 levels the comparison must still end, and must reach
    // the leaf to tell 1 from 2.
    auto chain = [&](int depth, double leaf) {
        RValue inner = Nums({leaf});
        for (int i = 0; i < depth; ++i)
            inner = A({inner});
        return inner;
    };
    EXPECT_EQ(Call(array_equals, {chain(100000, 1), chain(100000, 1)}).result.val, 1.0);
    EXPECT_EQ(Call(array_equals, {chain(100000, 1), chain(100000, 2)}).result.val, 0.0);
}

// ---- create, copy, resize ------------------------------------------------------------------

TEST_F(ArrayTest, CreateBuiltin)
{
    struct Case {
        const char* name;
        std::vector<RValue> args;
        const char* result;
    };
    // A count of 0 or less gives an empty array even with a fill value. A nested-array fill value
    // appears once per element.
    const Case cases[] = {
        {"three zeros", {Number(3)}, "[ 0,0,0 ]"},
        {"zero with a value", {Number(0), S("x")}, "[  ]"},
        {"negative", {Number(-5)}, "[  ]"},
        {"with a value", {Number(2), S("x")}, "[ \"x\",\"x\" ]"},
        {"nested", {Number(2), Nums({1})}, "[ [ 1 ],[ 1 ] ]"},
    };
    // Each array made by array_create carries the current owner.
    g_CurrentArrayOwner = 0x77;
    for (const Case& c : cases) {
        const CallResult r = Call(array_create, c.args);
        EXPECT_EQ(TextOf(r.result), c.result) << c.name;
        EXPECT_EQ(r.result.pArray->m_owner, 0x77) << c.name;
    }
}

TEST_F(ArrayTest, CopyBuiltin)
{
    struct Case {
        const char* name;
        int32_t di, si, n;
        const char* after;
    };
    // Each case copies from [7,8,9] into [1,2,3]. A source run past the end copies only what
    // exists and grows the destination, so 8 and 9 land at indexes 2 and 3. A negative index drops
    // the pairs that fall outside: with count 2, destination -1 puts 8 at index 0, and source -1
    // puts 7 at index 1. A huge count is cut to the source length, and extreme offsets copy
    // nothing.
    const Case cases[] = {
        {"middle", 1, 0, 2, "[ 1,7,8 ]"},
        {"past the source end", 2, 1, 5, "[ 1,2,8,9 ]"},
        {"negative destination", -1, 0, 2, "[ 8,2,3 ]"},
        {"source out of range", 0, 5, 2, "[ 1,2,3 ]"},
        {"negative source", 0, -1, 2, "[ 1,7,3 ]"},
        {"huge count", 0, 0, INT32_MAX, "[ 7,8,9 ]"},
        {"lowest source", 0, INT32_MIN, INT32_MAX, "[ 1,2,3 ]"},
        {"highest destination", INT32_MAX, 0, 3, "[ 1,2,3 ]"},
    };
    for (const Case& c : cases) {
        RValue dest = Nums({1, 2, 3});
        const RValue src = Nums({7, 8, 9});
        const CallResult r = Call(array_copy, {dest, Number(c.di), src, Number(c.si), Number(c.n)});
        // The error is printed only to explain a failing case.
        EXPECT_EQ(TextOf(dest), c.after) << c.name << " " << r.error;
        EXPECT_EQ(TextOf(src), "[ 7,8,9 ]") << c.name;
    }
    // Within one array, growing it while its own elements are the source.
    RValue a = A({S("a"), S("b"), S("c")});
    // Copies the first three elements of a onto itself at index 2. The source is read as it was
    // before the writes, giving a, b, a, b, c rather than a repeated "a".
    Call(array_copy, {a, Number(2), a, Number(0), Number(3)});
    EXPECT_EQ(TextOf(a), "[ \"a\",\"b\",\"a\",\"b\",\"c\" ]");
}

TEST_F(ArrayTest, ResizeBuiltin)
{
    RValue a = A({Number(1), S("two"), Number(3)});
    // Records the string's reference count, so the shrink can be seen to release one reference.
    RefString* two = Arr(a)->m_items[1].pRefString;
    const int32_t count = RefString_Count(two);
    Call(array_resize, {a, Number(5)});
    EXPECT_EQ(TextOf(a), "[ 1,\"two\",3,0,0 ]");
    Call(array_resize, {a, Number(1)});
    EXPECT_EQ(TextOf(a), "[ 1 ]");
    EXPECT_EQ(RefString_Count(two), count - 1);
    // A negative size is refused and leaves the length at 1.
    EXPECT_EQ(Call(array_resize, {a, Number(-3)}).error, "array_resize :: size cannot be negative");
    EXPECT_EQ(Arr(a)->m_length, 1);
    Call(array_resize, {a, Number(0)});
    EXPECT_EQ(TextOf(a), "[  ]");
}

// ---- push, pop, insert, delete ----------------------------------------------------------------

TEST_F(ArrayTest, PushAndPop)
{
    RValue a = Nums({1, 2, 3});
    // Push takes any number of values after the array.
    Call(array_push, {a, Number(4), S("five")});
    EXPECT_EQ(TextOf(a), "[ 1,2,3,4,\"five\" ]");
    // With no values the array stays at length 5.
    Call(array_push, {a});
    EXPECT_EQ(Arr(a)->m_length, 5);
    // Pushing onto a missing array raises nothing.
    EXPECT_EQ(Call(array_push, {Kind(VALUE_ARRAY, nullptr), Number(1)}).error, "<no error>");

    // Another owner's shared array is appended to in place: both holders see it.
    Arr(a)->m_owner = 0x1;
    g_CurrentArrayOwner = 0x2;
    RValue other = Undefined();
    CopyValue(&other, &a);
    Hold(other);
    Call(array_push, {other, Number(6)});
    EXPECT_EQ(other.pArray, Arr(a));
    EXPECT_EQ(Arr(a)->m_length, 6);
    EXPECT_EQ(g_CurrentArrayOwner, 0x2);

    // Pop returns the last element. TextOf prints a top-level string without quotes.
    EXPECT_EQ(TextOf(Call(array_pop, {a}).result), "6");
    EXPECT_EQ(TextOf(Call(array_pop, {a}).result), "five");
    EXPECT_EQ(TextOf(a), "[ 1,2,3,4 ]");
    RValue empty = A({});
    // Popping an empty or missing array gives undefined, not an error.
    EXPECT_EQ(TextOf(Call(array_pop, {empty}).result), "undefined");
    EXPECT_EQ(TextOf(Call(array_pop, {Kind(VALUE_ARRAY, nullptr)}).result), "undefined");
}

TEST_F(ArrayTest, InsertBuiltin)
{
    struct Case {
        const char* name;
        std::vector<double> start;
        int32_t index;
        std::vector<RValue> values;
        const char* after;
    };
    // An index past the end pads the gap with 0, so inserting 9 at index 4 into [1,2] gives
    // [1,2,0,0,9]. Inserting no values leaves the array as it was.
    const Case cases[] = {
        {"middle", {1, 2, 3}, 1, {Number(8), Number(9)}, "[ 1,8,9,2,3 ]"},
        {"front", {1, 2}, 0, {Number(0)}, "[ 0,1,2 ]"},
        {"at the end", {1, 2}, 2, {Number(3)}, "[ 1,2,3 ]"},
        {"past the end", {1, 2}, 4, {Number(9)}, "[ 1,2,0,0,9 ]"},
        {"no values", {1, 2}, 1, {}, "[ 1,2 ]"},
        {"into empty", {}, 0, {Number(5), Number(6)}, "[ 5,6 ]"},
    };
    for (const Case& c : cases) {
        RValue a = Nums(c.start);
        // The arguments are the array, the index, and then the values to insert.
        std::vector<RValue> args = {a, Number(c.index)};
        args.insert(args.end(), c.values.begin(), c.values.end());
        const CallResult r = Call(array_insert, args);
        EXPECT_EQ(r.error, "<no error>") << c.name;
        EXPECT_EQ(TextOf(a), c.after) << c.name;
    }
    RValue strings = A({S("a"), S("c")});
    Call(array_insert, {strings, Number(1), S("b")});
    EXPECT_EQ(TextOf(strings), "[ \"a\",\"b\",\"c\" ]");
}

TEST_F(ArrayTest, DeleteBuiltin)
{
    struct Case {
        const char* name;
        int32_t index, count;
        const char* after;
        const char* error;
    };
    // A count past the end is cut at the end, as is a count that overflows when added to the
    // index. Deleting at index 4, the length, removes nothing and raises no error, but index 5 is
    // refused.
    const Case cases[] = {
        {"count past the end", 2, 10, "[ 0,1 ]", "<no error>"},
        {"at the end", 4, 1, "[ 0,1,2,3 ]", "<no error>"},
        {"past the end", 5, 1, "[ 0,1,2,3 ]", "array_delete :: index is not within the array bounds"},
        {"one in the middle", 1, 1, "[ 0,2,3 ]", "<no error>"},
        {"none", 1, 0, "[ 0,1,2,3 ]", "<no error>"},
        {"all", 0, 4, "[  ]", "<no error>"},
        {"index + count overflows", 2, INT32_MAX, "[ 0,1 ]", "<no error>"},
    };
    for (const Case& c : cases) {
        RValue a = Nums({0, 1, 2, 3});
        EXPECT_EQ(Call(array_delete, {a, Number(c.index), Number(c.count)}).error, c.error) << c.name;
        EXPECT_EQ(TextOf(a), c.after) << c.name;
    }
    RValue strings = A({S("a"), S("b"), S("c")});
    RefString* b = Arr(strings)->m_items[1].pRefString;
    // Records the reference count of "b", so its deletion can be seen to release one reference.
    const int32_t count = RefString_Count(b);
    Call(array_delete, {strings, Number(1), Number(1)});
    EXPECT_EQ(RefString_Count(b), count - 1);
    EXPECT_EQ(TextOf(strings), "[ \"a\",\"c\" ]");
    // What was vacated reads as 0 when the array grows again.
    Call(array_resize, {strings, Number(3)});
    EXPECT_EQ(TextOf(strings), "[ \"a\",\"c\",0 ]");
}

// ---- sorting ---------------------------------------------------------------------------------

double NumberOf(const RValue& v)
{
    // Reads a numeric element for the comparison functions, taking int64 values from v64 and every
    // other kind from val.
    return ValueKind(v) == VALUE_INT64 ? static_cast<double>(v.v64) : v.val;
}

TEST_F(ArrayTest, SortByOrder)
{
    struct Case {
        const char* name;
        RValue order;
        const char* after;
    };
    // With bool true the sort ascends; with false or undefined it descends.
    const Case cases[] = {
        {"bool true ascends", Bool(1), "[ 1,2,3,10 ]"},
        {"bool false descends", Bool(0), "[ 10,3,2,1 ]"},
        {"undefined descends", Undefined(), "[ 10,3,2,1 ]"},
    };
    for (const Case& c : cases) {
        RValue a = Nums({3, 10, 1, 2});
        EXPECT_EQ(Call(array_sort, {a, c.order}).error, "<no error>") << c.name;
        EXPECT_EQ(TextOf(a), c.after) << c.name;
    }
    // Strings sort by their text, ascending with true.
    RValue words = A({S("pear"), S("apple"), S("fig")});
    Call(array_sort, {words, Bool(1)});
    EXPECT_EQ(TextOf(words), "[ \"apple\",\"fig\",\"pear\" ]");
}

TEST_F(ArrayTest, SortWithComparisonFunctions)
{
    // A method value: second minus first, so descending.
    RValue descending = MethodValue([](VXObjectBase*, RValue* result, int argc, RValue* args) {
        // Each call of the comparison receives two elements.
        EXPECT_EQ(argc, 2);
        SetReal(result, NumberOf(args[1]) - NumberOf(args[0]));
        return JS_DONE;
    });
    RValue a = Nums({3, 1, 2});
    EXPECT_EQ(Call(array_sort, {a, descending}).error, "<no error>");
    EXPECT_EQ(TextOf(a), "[ 3,2,1 ]");

    // A number names a function, turned into a method through the hooks.
    static RValue s_method;
    s_method = MethodValue([](VXObjectBase*, RValue* result, int, RValue* args) {
        SetReal(result, NumberOf(args[0]) - NumberOf(args[1]));
        return JS_DONE;
    });
    // Only index 100007 is valid. methodFromIndex returns the ascending method whatever index it
    // is given.
    g_ScriptObjectHooks.isValidFunctionIndex = [](int32_t index) { return index == 100007; };
    g_ScriptObjectHooks.methodFromIndex = [](RValue* out, int32_t, VXObjectBase*, VXObjectBase*) {
        *out = s_method;
    };
    // An int32 function index sorts the array back into ascending order.
    EXPECT_EQ(Call(array_sort, {a, Int32(100007)}).error, "<no error>");
    EXPECT_EQ(TextOf(a), "[ 1,2,3 ]");

    // The comparison runs with the caller's self.
    VXObjectBase* caller = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    VXObjectBase* seen = nullptr;
    RValue recordSelf = MethodValue([&](VXObjectBase* self, RValue* result, int, RValue*) {
        seen = self;
        SetReal(result, 0);
        return JS_DONE;
    });
    // The caller is passed as the self of the sort call.
    Call(array_sort, {a, recordSelf}, reinterpret_cast<CInstance*>(caller));
    EXPECT_EQ(seen, caller);
}

// A comparison function that sorts another array, with another order, in the
// middle of this sort: each sort keeps its own comparison.
TEST_F(ArrayTest, SortInsideAComparisonFunction)
{
    // The inner array is sorted descending from within the outer sort's comparisons.
    RValue inner = Nums({5, 9, 7});
    RValue innerOrder = MethodValue([](VXObjectBase*, RValue* result, int, RValue* args) {
        SetReal(result, NumberOf(args[1]) - NumberOf(args[0]));
        return JS_DONE;
    });
    int innerSorts = 0;
    RValue outerOrder = MethodValue([&](VXObjectBase*, RValue* result, int, RValue* args) {
        // Each of the first three comparisons runs a full nested sort of inner. It uses *result as
        // the nested call's result slot before SetReal overwrites it.
        if (innerSorts++ < 3)
            array_sort(*result, nullptr, nullptr, 2, std::vector<RValue>{inner, innerOrder}.data());
        SetReal(result, NumberOf(args[0]) - NumberOf(args[1]));
        return JS_DONE;
    });
    RValue outer = Nums({4, 1, 3, 2, 8, 6});
    EXPECT_EQ(Call(array_sort, {outer, outerOrder}).error, "<no error>");
    EXPECT_EQ(TextOf(outer), "[ 1,2,3,4,6,8 ]");
    // The inner sort kept its own descending order, and the outer sort kept its ascending one.
    EXPECT_EQ(TextOf(inner), "[ 9,7,5 ]");
}

// Comparison functions that change the array being sorted: sort it again,
// empty it, grow it, replace its strings. The sort never touches freed memory
// and leaves the array holding the elements it sorted, in order.
TEST_F(ArrayTest, SortSurvivesAComparisonThatChangesTheArray)
{
    // Each case is a change made to the array from inside its own comparison. The cases sort it
    // again descending, cut it to length 0, push 64 strings, or overwrite every element with
    // "new".
    struct Case {
        const char* name;
        std::function<void(RValue& array)> meddle;
    };
    const Case cases[] = {
        {"sorts it again", [](RValue& array) {
             RValue order = Bool(0);
             RValue args[2] = {array, order};
             RValue result;
             SetUndefined(&result);
             array_sort(result, nullptr, nullptr, 2, args);
         }},
        {"empties it", [](RValue& array) { Array_SetLength(array.pArray, 0); }},
        {"grows it", [](RValue& array) {
             for (int i = 0; i < 64; ++i) {
                 RValue v;
                 MakeStringValue(&v, "extra");
                 Array_Push(array.pArray, &v);
                 ReleaseValue(&v);
             }
         }},
        {"overwrites its elements", [](RValue& array) {
             RValue v;
             MakeStringValue(&v, "new");
             for (int32_t i = 0; i < array.pArray->m_length; ++i)
                 ArraySetAt(&array, &v, nullptr, i);
             ReleaseValue(&v);
         }},
    };
    for (const Case& c : cases) {
        std::vector<RValue> items;
        const char* words[] = {"m", "c", "x", "a", "q", "f", "z", "b"};
        for (const char* w : words)
            items.push_back(S(w));
        RValue a = A(items);
        int calls = 0;
        RValue order = MethodValue([&](VXObjectBase*, RValue* result, int, RValue* args) {
            // Meddles on the first comparison and on every third one after it.
            if (calls++ % 3 == 0)
                c.meddle(a);
            // Orders by strcmp of the two texts, ascending.
            SetReal(result, strcmp(ValueStringText(args[0]), ValueStringText(args[1])));
            return JS_DONE;
        });
        EXPECT_EQ(Call(array_sort, {a, order}).error, "<no error>") << c.name;
        EXPECT_EQ(TextOf(a), "[ \"a\",\"b\",\"c\",\"f\",\"m\",\"q\",\"x\",\"z\" ]") << c.name;
    }
}

TEST_F(ArrayTest, SortStopsOnAnErrorAndLeavesTheArray)
{
    RValue a = A({S("b"), S("a"), S("c")});
    int calls = 0;
    RValue raising = MethodValue([&](VXObjectBase*, RValue* result, int, RValue*) {
        // The second comparison raises, and its message becomes the sort call's error.
        if (++calls == 2)
            RaiseRuntimeError("comparison failed");
        SetReal(result, 1);
        return JS_DONE;
    });
    EXPECT_EQ(Call(array_sort, {a, raising}).error, "comparison failed");
    EXPECT_EQ(calls, 2) << "no comparison runs after the error";
    // The array keeps its original order after the error.
    EXPECT_EQ(TextOf(a), "[ \"b\",\"a\",\"c\" ]");

    // A result that is not a number is an error of the result conversion.
    calls = 0;
    // Never sets result, so the sort reads an undefined result. It stops after one call with the
    // conversion's message.
    RValue undefinedResult = MethodValue([&](VXObjectBase*, RValue*, int, RValue*) {
        ++calls;
        return JS_DONE;
    });
    EXPECT_EQ(Call(array_sort, {a, undefinedResult}).error, "I32 argument is undefined");
    EXPECT_EQ(calls, 1);

    calls = 0;
    // Returning JS_EXCEPTION ends the sort after one call, with no error recorded and the array
    // unchanged.
    RValue pending = MethodValue([&](VXObjectBase*, RValue*, int, RValue*) {
        ++calls;
        return JS_EXCEPTION;
    });
    EXPECT_EQ(Call(array_sort, {a, pending}).error, "<no error>");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(TextOf(a), "[ \"b\",\"a\",\"c\" ]");
}

// Comparisons that answer at random (no consistent order) still leave a
// permutation of the elements.
TEST_F(ArrayTest, SortWithAnInconsistentComparison)
{
    // A fixed seed gives the same random answers on every run.
    std::mt19937 random(1234);
    std::vector<RValue> items;
    for (int i = 0; i < 500; ++i)
        items.push_back(S(std::to_string(i).c_str()));
    RValue a = A(items);
    RValue order = MethodValue([&](VXObjectBase*, RValue* result, int, RValue*) {
        // Answers -1, 0 or 1 at random.
        SetReal(result, static_cast<double>(static_cast<int>(random() % 3) - 1));
        return JS_DONE;
    });
    EXPECT_EQ(Call(array_sort, {a, order}).error, "<no error>");
    std::vector<std::string> texts;
    for (int32_t i = 0; i < Arr(a)->m_length; ++i)
        texts.push_back(ValueStringText(Arr(a)->m_items[i]));
    // Both lists are sorted as text, so the check is that the array holds each of the 500 strings
    // exactly once.
    std::sort(texts.begin(), texts.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 500; ++i)
        expected.push_back(std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected);
}

// A ptr that owns its object is bit-copied by the sort; the array stays its
// only owner, so the object is deleted once, when the array lets it go.
struct CountedOwned final : IValueOwned {
    // Counts deletions into a counter owned by the test.
    int* deletes;
    explicit CountedOwned(int* d) : deletes(d) {}
    ~CountedOwned() override { ++*deletes; }
};

TEST_F(ArrayTest, SortKeepsOneOwnerOfOwnedPointers)
{
    int deletes = 0;
    RValue a = Nums({2, 1});
    // Adds a third slot to hold the owned pointer.
    Array_SetLength(Arr(a), 3);
    RValue& owned = Arr(a)->m_items[2];
    owned.ptr = new CountedOwned(&deletes);
    // Marked as owned, so releasing the slot deletes the object.
    owned.flags = VALUE_FLAG_OWNED;
    owned.kind = VALUE_PTR;
    // After the sort the object has not been deleted, whichever slot it ended in.
    EXPECT_EQ(Call(array_sort, {a, Bool(1)}).error, "<no error>");
    EXPECT_EQ(deletes, 0);
    // Cutting the array to length 0 releases its slots and deletes the object exactly once.
    Array_SetLength(Arr(a), 0);
    EXPECT_EQ(deletes, 1);
}

} // namespace
