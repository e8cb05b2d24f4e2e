// Arrays: element reads and writes, growth, the out-of-range record, owners
// and copy-on-write, native property objects and the small array helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ArrayTestSupport.h"
#include "foundation/MemoryManager.h"

using namespace script_test;

namespace {

constexpr int64_t kOwnerA = 0x1111;
constexpr int64_t kOwnerB = 0x2222;

// ---- growth and element access --------------------------------------------------------

TEST_F(ArrayTest, WritingPastTheEndGrowsWithZeros)
{
    RValue a = A({});
    RValue five = Number(5);
    ArraySetAt(&a, &five, nullptr, 5);
    EXPECT_EQ(g_ArrayOutOfRange.flag, 0);
    EXPECT_EQ(TextOf(a), "[ 0,0,0,0,0,5 ]");

    // Through ArraySetElement a number becomes an array first.
    RValue n = Number(7);
    RValue x = S("x");
    ArraySetElement(&n, &x, nullptr, 2);
    ASSERT_EQ(ValueKind(n), static_cast<uint32_t>(VALUE_ARRAY));
    Hold(n);
    EXPECT_EQ(TextOf(n), "[ 0,0,\"x\" ]");
}

TEST_F(ArrayTest, ShrinkingForgetsOldElements)
{
    RValue a = A({S("a"), S("b"), S("c"), S("d")});
    RefString* d = Arr(a)->m_items[3].pRefString;
    // The count is taken while "d" is still in the array, so dropping element 3 must lower it by
    // exactly one.
    const int32_t before = RefString_Count(d);
    ASSERT_TRUE(Array_SetLength(Arr(a), 1));
    EXPECT_EQ(RefString_Count(d), before - 1) << "removed elements are released";
    // Growing back from 1 to 4 must clear elements 1 to 3 rather than expose "b", "c" and "d"
    // again.
    ASSERT_TRUE(Array_SetLength(Arr(a), 4));
    EXPECT_EQ(TextOf(a), "[ \"a\",0,0,0 ]") << "regrown elements read as 0, not as what was there";

    // Lengths below 0 or above INT32_MAX are refused, and all three refused calls leave the length
    // at 4.
    EXPECT_FALSE(Array_SetLength(Arr(a), -1));
    EXPECT_FALSE(Array_SetLength(Arr(a), int64_t(INT32_MAX) + 1));
    // The documented limit: not one element more.
    EXPECT_FALSE(Array_SetLength(Arr(a), ARRAY_MAX_LENGTH + 1));
    EXPECT_EQ(Arr(a)->m_length, 4);
}

// Freeing an array skips the elements that hold nothing to release, a run
// of them at a time: a string or an inner array anywhere among numbers,
// int64s and bools (first, last, inside or just past a run of four) is
// still released once, and the array is left empty.
TEST_F(ArrayTest, FreeingAnArrayReleasesEveryReferenceAmongPlainElements)
{
    RValue text = S("t");
    RValue inner = Nums({1, 2});
    RValue int64 = Kind(VALUE_INT64, nullptr);
    int64.v64 = 7;
    const RValue plain[] = {Number(1), int64, Kind(VALUE_BOOL, nullptr), Kind(VALUE_UNDEFINED, nullptr)};
    // Lengths straddle multiples of four, and text visits every position while inner takes the
    // last slot unless text does; the rest cycle through number, int64, bool and undefined, so
    // length 5 with at 2 gives number, int64, text, undefined, inner.
    for (int32_t length : {1, 3, 4, 5, 8, 9, 13}) {
        for (int32_t at = 0; at < length; ++at) {
            std::vector<RValue> items;
            for (int32_t i = 0; i < length; ++i)
                items.push_back(i == at ? text : i == length - 1 ? inner : plain[i % 4]);
            RValue a = A(items);
            // Both counts are read after A(items), so they include this array's references;
            // freeing must drop exactly one of each.
            const int32_t strings = RefString_Count(text.pRefString);
            const int32_t arrays = Arr(inner)->m_refCount;
            Array_ReleaseElementsForFree(Arr(a), nullptr);
            EXPECT_EQ(RefString_Count(text.pRefString), strings - 1) << length << " at " << at;
            // When text sits in the last slot, inner is not in the array at all, so its count must
            // stay the same; for length 1 that is the only position.
            EXPECT_EQ(Arr(inner)->m_refCount, at == length - 1 ? arrays : arrays - 1) << length << " at " << at;
            EXPECT_EQ(Arr(a)->m_length, 0);
        }
    }
}

// The element block grows without clearing its new room, so growth clears
// exactly the elements it adds: a block that comes back dirty (a kept large
// block filled with 0xEE before it was freed) and dirty spare room within
// the capacity both give new elements that read as the number 0.
TEST_F(ArrayTest, GrowthClearsTheElementsItAddsWhateverTheBlockHeld)
{
    // Pooling is saved here and restored at the end; it is switched on so a freed large block can
    // be kept and handed to the next large request.
    const bool pooling = MemoryManager_PoolingEnabled();
    MemoryManager_SetPooling(true);
    RValue a = A({});
    RefDynamicArrayOfRValue* array = Arr(a);
    // The first 2000 elements are set to 1 so the check below can tell kept elements from added
    // ones.
    ASSERT_TRUE(Array_SetLength(array, 2000));
    for (int32_t k = 0; k < 2000; ++k)
        array->m_items[k] = Number(1);
    // A large block is filled with 0xEE and freed; with pooling on, the growth to 20000 elements
    // may receive it, so any added element left uncleared shows non-zero bytes.
    auto* dirty = static_cast<uint8_t*>(KILN_ALLOC(400000, false));
    memset(dirty, 0xEE, 400000);
    KILN_FREE(dirty);
    ASSERT_TRUE(Array_SetLength(array, 20000));
    // A value-initialised RValue, the byte pattern each added element is compared against.
    static const RValue zero{};
    int32_t dirtyElements = 0;
    for (int32_t k = 0; k < 20000; ++k) {
        if (k < 2000)
            ASSERT_EQ(array->m_items[k].val, 1.0) << k;
        else
            dirtyElements += memcmp(&array->m_items[k], &zero, sizeof zero) != 0 ? 1 : 0;
    }
    // Counted rather than asserted per element, so a failure reports how many of the 18000 added
    // elements were left dirty.
    EXPECT_EQ(dirtyElements, 0);
    // Spare room within the capacity.
    ASSERT_TRUE(Array_SetLength(array, 12000));
    ASSERT_GT(array->m_capacity, 12010);
    memset(static_cast<void*>(&array->m_items[12000]), 0xEE, sizeof(RValue) * 10);
    ASSERT_TRUE(Array_SetLength(array, 12004));
    for (int32_t k = 12000; k < 12004; ++k)
        EXPECT_EQ(memcmp(&array->m_items[k], &zero, sizeof zero), 0) << k;
    // Retained blocks, the dirty one among them, are given back before pooling is restored so
    // later tests do not receive them.
    MemoryManager_ReleaseRetained();
    MemoryManager_SetPooling(pooling);
}

// Appends move the element block a logarithmic number of times; shrinking
// gives the memory back.
TEST_F(ArrayTest, GrowthIsAmortised)
{
    RValue a = A({});
    RefDynamicArrayOfRValue* array = Arr(a);
    // Each distinct m_items pointer seen marks one move of the element block.
    std::set<const void*> blocks;
    for (int i = 0; i < 100000; ++i) {
        RValue v = Number(i);
        Array_Push(array, &v);
        blocks.insert(array->m_items);
        ASSERT_GE(array->m_capacity, array->m_length);
    }
    EXPECT_EQ(array->m_length, 100000);
    // Doubling from one element would reach 100000 in about 17 moves; growing by a small fixed
    // step would instead move the block thousands of times.
    EXPECT_LT(blocks.size(), 40u);
    EXPECT_EQ(array->m_items[99999].val, 99999.0);
    // Shrinking to 10 must return most of the 100000-element block, and shrinking to 0 frees it
    // entirely, leaving m_items null.
    Array_SetLength(array, 10);
    EXPECT_LT(array->m_capacity, 100);
    Array_SetLength(array, 0);
    EXPECT_EQ(array->m_items, nullptr);
}

TEST_F(ArrayTest, ReadsAndTheOutOfRangeRecord)
{
    RValue a = A({Number(10), S("s"), Number(30)});
    struct Case {
        const char* name;
        int32_t index;
        bool ok;
        const char* text;
    };
    // Valid indices are 0 to 2; index 3 equals the length and already fails. Each failed read
    // yields the number 0.
    const Case cases[] = {
        {"first", 0, true, "10"},
        {"string", 1, true, "s"},
        {"at length", 3, false, "0"},
        {"negative", -1, false, "0"},
        {"far", 1000, false, "0"},
    };
    for (const Case& c : cases) {
        RValue out = Undefined();
        const bool ok = ArrayGetElement(&out, &a, nullptr, c.index, false, false);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(TextOf(out), c.text) << c.name;
        // The in-range reads come first, so the flag still reads 0 for them; each failure records
        // its index, index2 0, length 3 and length2 -1.
        EXPECT_EQ(g_ArrayOutOfRange.flag, c.ok ? 0 : 1) << c.name;
        if (!c.ok) {
            EXPECT_EQ(g_ArrayOutOfRange.index, c.index) << c.name;
            EXPECT_EQ(g_ArrayOutOfRange.index2, 0) << c.name;
            EXPECT_EQ(g_ArrayOutOfRange.length, 3) << c.name;
            EXPECT_EQ(g_ArrayOutOfRange.length2, -1) << c.name;
        }
        // Released each time because the "s" read yields a string reference.
        ReleaseValue(&out);
    }
    // A missing array object fails with length 0.
    RValue missing = Kind(VALUE_ARRAY, nullptr);
    RValue out = Undefined();
    EXPECT_FALSE(ArrayGetElement(&out, &missing, nullptr, 0, false, false));
    EXPECT_EQ(g_ArrayOutOfRange.length, 0);
}

TEST_F(ArrayTest, WholeReadsCountAReferenceAndGiveTheOwner)
{
    RValue a = A({Number(1)});
    // A whole read stamps the current owner onto the array it returns.
    g_CurrentArrayOwner = kOwnerA;
    RValue out = Undefined();
    EXPECT_TRUE(ArrayGetElement(&out, &a, nullptr, ARRAY_INDEX_WHOLE, false, false));
    EXPECT_EQ(out.pArray, Arr(a));
    // The read returns the same array with one more reference, 1 to 2, and the release below drops
    // it back.
    EXPECT_EQ(Arr(a)->m_refCount, 2);
    EXPECT_EQ(Arr(a)->m_owner, kOwnerA);
    ReleaseValue(&out);

    // Any other value read whole is copied; indexed it is an error.
    RValue text = S("t");
    RValue copy = Undefined();
    // A string read whole is copied into copy, which must then be released; indexing the same
    // string raises instead.
    EXPECT_TRUE(ArrayGetElement(&copy, &text, nullptr, ARRAY_INDEX_WHOLE, false, false));
    EXPECT_EQ(TextOf(copy), "t");
    ReleaseValue(&copy);
    EXPECT_EQ(Raised([&] { ArrayGetElement(&copy, &text, nullptr, 0, false, false); }),
              "trying to index a variable which is not an array");
}

TEST_F(ArrayTest, ChainedWriteMakesArraysAndReturnsAnElementReference)
{
    // A string variable written as a[2][..]: it becomes an array (the string
    // released), grows to 3, and element 2 becomes an array.
    RValue v;
    // An extra reference keeps the string alive so its count can be checked after the variable
    // drops its own.
    MakeStringValue(&v, "old");
    RefString* old = v.pRefString;
    RefString_AddRef(old);
    RValue ref = Undefined();
    // With the last two arguments true, the string variable becomes an array of length 3 whose
    // element 2 is a new empty array.
    EXPECT_TRUE(ArrayGetElement(&ref, &v, nullptr, 2, true, true));
    Hold(v);
    // Only the reference taken above remains, so the conversion released the variable's.
    EXPECT_EQ(RefString_Count(old), 1);
    RefString_Release(old);
    ASSERT_EQ(ValueKind(v), static_cast<uint32_t>(VALUE_ARRAY));
    EXPECT_EQ(v.pArray->m_length, 3);
    ASSERT_EQ(ValueKind(ref), static_cast<uint32_t>(VALUE_PTR));
    EXPECT_NE(ref.flags & VALUE_FLAG_ELEMENT_REF, 0);
    EXPECT_EQ(ref.ptr, v.pArray);  // the array and the index, not the element's address
    // The chained write records the array it wrote to in g_pLastWrittenArray.
    EXPECT_EQ(g_pLastWrittenArray, v.pArray);
    // ArrayFollowRef turns the array and index held by an element reference into the element's
    // current address.
    EXPECT_EQ(ArrayFollowRef(&ref), &v.pArray->m_items[2]);
    EXPECT_EQ(TextOf(v), "[ 0,0,[  ] ]");

    // Create without grow does not extend.
    RValue again = Undefined();
    // Index 5 lies past length 3, and without grow the call fails instead of extending the array.
    EXPECT_FALSE(ArrayGetElement(&again, &v, nullptr, 5, true, false));

    // A plain ptr is never followed.
    RValue plain = Kind(VALUE_PTR, &v);
    // Without VALUE_FLAG_ELEMENT_REF a ptr value comes back as it is.
    EXPECT_EQ(ArrayFollowRef(&plain), &plain);
}

TEST_F(ArrayTest, SourceInsideTheBlockSurvivesGrowth)
{
    RValue a = A({S("first")});
    RefDynamicArrayOfRValue* array = Arr(a);
    // The source is element 0 of the very block that growing to 5001 elements replaces, yet
    // element 5000 still receives "first".
    ArraySetAt(&a, &array->m_items[0], nullptr, 5000);
    EXPECT_EQ(ValueStringText(array->m_items[5000]), std::string("first"));
    // Push may move the block again, with the source once more inside it.
    Array_Push(array, &array->m_items[0]);
    EXPECT_EQ(ValueStringText(array->m_items[5001]), std::string("first"));
    // The fixture's, element 0's and the two copies.
    EXPECT_EQ(RefString_Count(array->m_items[0].pRefString), 4);
}

TEST_F(ArrayTest, NegativeWriteIndexSetsTheRecord)
{
    RValue a = Nums({1, 2});
    RValue v = Number(9);
    // Index -1 fills the record with the index and length 2 and writes nothing.
    ArraySetAt(&a, &v, nullptr, -1);
    EXPECT_EQ(g_ArrayOutOfRange.flag, 1);
    EXPECT_EQ(g_ArrayOutOfRange.index, -1);
    EXPECT_EQ(g_ArrayOutOfRange.length, 2);
    EXPECT_EQ(TextOf(a), "[ 1,2 ]");
    // An index whose length would not fit fails the same way, allocating
    // nothing.
    for (int64_t index : {int64_t(INT32_MAX), ARRAY_MAX_LENGTH}) {
        ArraySetAt(&a, &v, nullptr, int32_t(index));
        EXPECT_EQ(g_ArrayOutOfRange.flag, 1) << index;
        EXPECT_EQ(g_ArrayOutOfRange.index, int32_t(index));
        EXPECT_EQ(Arr(a)->m_length, 2);
    }
}

// ---- owners and copy-on-write -----------------------------------------------------------

// An array made by owner A, held in a variable of A and assigned to a
// variable of B (two holders), then written element-wise by B.
struct SharedArray {
    RValue first;   // A's variable
    RValue second;  // B's variable
};

TEST_F(ArrayTest, CopyOnWriteByOwner)
{
    struct Case {
        const char* name;
        bool copyOnWrite;
        int64_t writer;
        bool shared;
        bool copied;
    };
    // Only the first case copies: copy-on-write on, a writer other than the owner, and a second
    // holder. Removing any one of the three writes in place.
    const Case cases[] = {
        {"other owner, shared: copied", true, kOwnerB, true, true},
        {"switch off: written in place", false, kOwnerB, true, false},
        {"own owner: in place", true, kOwnerA, true, false},
        {"other owner, unshared: in place", true, kOwnerB, false, false},
    };
    for (const Case& c : cases) {
        g_ArrayCopyOnWrite = c.copyOnWrite;
        g_CurrentArrayOwner = kOwnerA;
        RValue first = Nums({1, 2});
        RefDynamicArrayOfRValue* original = Arr(first);
        RValue second = Undefined();
        RValue readFirst = Undefined();
        // Reading element 0 while A is current makes A the array's owner before B writes.
        ArrayGetElement(&readFirst, &first, nullptr, 0, false, false);  // A takes ownership
        // CopyValue gives second its own reference, making two holders; plain assignment shares
        // the single reference.
        if (c.shared)
            CopyValue(&second, &first);
        else
            second = first;
        g_CurrentArrayOwner = c.writer;
        RValue v = Number(99);
        ArraySetElement(&second, &v, nullptr, 0);
        EXPECT_EQ(second.pArray != original, c.copied) << c.name;
        EXPECT_EQ(TextOf(second), "[ 99,2 ]") << c.name;
        EXPECT_EQ(TextOf(first), c.copied ? "[ 1,2 ]" : "[ 99,2 ]") << c.name;
        if (c.copied) {
            // The clone belongs to the writer and has second as its only holder.
            EXPECT_EQ(second.pArray->m_owner, c.writer) << c.name;
            EXPECT_EQ(second.pArray->m_refCount, 1) << c.name;
            EXPECT_EQ(original->m_refCount, 1) << c.name << ": the clone took B's reference";
        }
        // Only the shared case gave second a reference of its own.
        if (c.shared)
            Hold(second);
    }
}

// The chained write copies whenever the owner differs, and the holders of the
// original see neither the write nor the growth.
// Code between making a reference and using it may move the element block
// (growth) or shorten the array: the reference is resolved afresh each time.
TEST_F(ArrayTest, AnElementReferenceSurvivesTheArrayMoving)
{
    RValue a = A({Number(1), Number(2)});
    // The reference stores the array and index 1, so following it after the block moves still
    // finds element 1.
    const RValue ref = MakeElementRef(Arr(a), 1);
    RValue use = ref;
    ASSERT_TRUE(Array_SetLength(Arr(a), 100000));  // the block moves
    EXPECT_EQ(ArrayFollowRef(&use), &Arr(a)->m_items[1]);
    EXPECT_EQ(ArrayFollowRef(&use)->val, 2.0);
    // After shrinking to 1, index 1 no longer exists; following the reference yields an undefined
    // value outside the element block, not an address inside it.
    ASSERT_TRUE(Array_SetLength(Arr(a), 1));  // the element is gone
    RValue* gone = ArrayFollowRef(&use);
    EXPECT_EQ(ValueKind(*gone), static_cast<uint32_t>(VALUE_UNDEFINED));
    EXPECT_TRUE(gone < Arr(a)->m_items || gone >= Arr(a)->m_items + 1);
    ReleaseValue(&a);
}

TEST_F(ArrayTest, ChainedWriteCopiesBeforeGrowing)
{
    // One holder only: this path copies whenever the owner differs.
    RValue variable = Nums({1, 2});
    RefDynamicArrayOfRValue* original = Arr(variable);
    original->m_owner = kOwnerA;
    // The count is set to 2 by hand so the array has more than one holder; with owner A and writer
    // B the chained write must copy.
    original->m_refCount = 2;  // the fixture's hold and the variable
    g_CurrentArrayOwner = kOwnerB;
    RValue ref = Undefined();
    // The copy, not the original, grows to 5 with an empty array at index 4, and the variable is
    // switched to the copy.
    EXPECT_TRUE(ArrayGetElement(&ref, &variable, nullptr, 4, true, true));
    Hold(variable);
    ASSERT_NE(variable.pArray, original);
    EXPECT_EQ(variable.pArray->m_owner, kOwnerB);
    EXPECT_EQ(TextOf(variable), "[ 1,2,0,0,[  ] ]");
    EXPECT_EQ(original->m_length, 2) << "the original neither grows nor changes";
    EXPECT_EQ(TextOf(Kind(VALUE_ARRAY, original)), "[ 1,2 ]");

    // With copy-on-write off, the chained write grows the original in place even though its owner
    // A differs from the writer B.
    g_ArrayCopyOnWrite = false;
    RValue third = Nums({5});
    Arr(third)->m_owner = kOwnerA;
    RefDynamicArrayOfRValue* before = Arr(third);
    ArrayGetElement(&ref, &third, nullptr, 1, true, true);
    EXPECT_EQ(third.pArray, before);
    EXPECT_EQ(before->m_length, 2);
}

TEST_F(ArrayTest, ImmutableArraysAndCopyOnWrite)
{
    struct Case {
        const char* name;
        int64_t writer;
        bool shared;
        const char* error;
    };
    // An immutable array is written only through a copy, which needs both a second holder and a
    // writer other than the owner; otherwise the write raises.
    const Case cases[] = {
        {"shared, other owner: the copy is written", kOwnerB, true, "<no error>"},
        {"shared, own owner", kOwnerA, true, "Unable to write to immutable array"},
        {"unshared, other owner", kOwnerB, false, "Unable to write to immutable array"},
    };
    for (const Case& c : cases) {
        g_CurrentArrayOwner = kOwnerA;
        RValue first = Nums({1});
        Arr(first)->m_flags = ARRAY_FLAG_IMMUTABLE;
        Arr(first)->m_owner = kOwnerA;
        // Plain assignment shares first's single reference; CopyValue below adds a second holder.
        RValue second = first;
        if (c.shared)
            CopyValue(&second, &first);
        g_CurrentArrayOwner = c.writer;
        RValue v = Number(2);
        EXPECT_EQ(Raised([&] { ArraySetElement(&second, &v, nullptr, 0); }), c.error) << c.name;
        EXPECT_EQ(TextOf(first), "[ 1 ]") << c.name;
        if (c.shared) {
            // The copy carries no flags, so it is no longer immutable, and it holds the written 2.
            if (second.pArray != first.pArray) {
                EXPECT_EQ(second.pArray->m_flags, 0) << c.name;
                EXPECT_EQ(TextOf(second), "[ 2 ]") << c.name;
            }
            Hold(second);
        }
    }
}

TEST_F(ArrayTest, ElementRefAndValueArrayElement)
{
    RValue n = Number(3);
    // On a number, ArrayElementRef makes an array of length 3 and returns the address of element
    // 2.
    RValue* e = ArrayElementRef(&n, 2);
    Hold(n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, &n.pArray->m_items[2]);
    EXPECT_EQ(n.pArray->m_length, 3);
    // A negative index returns null instead.
    EXPECT_EQ(ArrayElementRef(&n, -1), nullptr);

    RValue frozen = Nums({1});
    Arr(frozen)->m_flags = ARRAY_FLAG_IMMUTABLE;
    EXPECT_EQ(Raised([&] { ArrayElementRef(&frozen, 0); }), "Unable to write to immutable array");

    RValue a = Nums({4, 5});
    // ValueArrayElement only looks up: an in-range index gives the element's address, while an
    // index past the end, a negative index or a non-array value gives null; an unset value raises.
    EXPECT_EQ(ValueArrayElement(&a, 1), &Arr(a)->m_items[1]);
    EXPECT_EQ(ValueArrayElement(&a, 2), nullptr);
    EXPECT_EQ(ValueArrayElement(&a, -1), nullptr);
    RValue number = Number(1);
    EXPECT_EQ(ValueArrayElement(&number, 0), nullptr);
    RValue unset = Unset();
    EXPECT_EQ(Raised([&] { ValueArrayElement(&unset, 0); }), "ARRAY argument is unset");
}

TEST_F(ArrayTest, RangeClamp)
{
    struct Case {
        int32_t length, start, count;
        int32_t wantStart, wantCount, wantDirection;
    };
    // A negative start counts from the end (10 and -3 give 7) and is clamped at 0. A negative
    // count walks backwards with direction -1, limited to start + 1 elements (start 2, count -10
    // covers 2, 1, 0, count 3). A forward count is cut to length - start (8 and 5 give 2), and
    // INT32_MIN and INT32_MAX clamp without overflow.
    const Case cases[] = {
        {10, 2, 3, 2, 3, 1},        {10, 8, 5, 8, 2, 1},         {10, 20, 5, 10, 0, 1},
        {10, -3, 2, 7, 2, 1},       {10, -20, 4, 0, 4, 1},       {10, 5, -3, 5, 3, -1},
        {10, 2, -10, 2, 3, -1},     {10, 0, INT32_MIN, 0, 1, -1}, {0, 0, 5, 0, 0, 1},
        {10, INT32_MIN, 1, 0, 1, 1}, {10, 4, INT32_MAX, 4, 6, 1},
    };
    for (const Case& c : cases) {
        int32_t start = c.start;
        int32_t count = c.count;
        int32_t direction = 0;
        ArrayRangeClamp(c.length, &start, &count, &direction);
        EXPECT_EQ(start, c.wantStart) << c.length << " " << c.start << " " << c.count;
        EXPECT_EQ(count, c.wantCount) << c.length << " " << c.start << " " << c.count;
        EXPECT_EQ(direction, c.wantDirection) << c.length << " " << c.start << " " << c.count;
    }
}

TEST_F(ArrayTest, BuildingHelpers)
{
    RValue reals = Undefined();
    // The count comes first, then that many doubles.
    CreateArrayFromReals(&reals, 3, 1.5, 2.0, -3.0);
    Hold(reals);
    EXPECT_EQ(TextOf(reals), "[ 1.50,2,-3 ]");
    RValue values = Undefined();
    // Arguments come in pairs of a number and a string: a null string keeps the number, while a
    // non-null one makes that string the element, so 0.0 with "two" gives "two".
    CreateArrayFromValues(&values, 3, 1.0, static_cast<const char*>(nullptr), 0.0, "two", 3.0,
                          static_cast<const char*>(nullptr));
    Hold(values);
    EXPECT_EQ(TextOf(values), "[ 1,\"two\",3 ]");
    RValue empty = Undefined();
    CreateArrayFromReals(&empty, 0);
    Hold(empty);
    // An empty but real array reports 0; -1 is returned only for a non-array value or a missing
    // array.
    EXPECT_EQ(ArrayLengthOrMinusOne(&empty), 0);

    RValue x = S("x");
    ArrayAppendValue(&reals, &x);
    EXPECT_EQ(TextOf(reals), "[ 1.50,2,-3,\"x\" ]");
    RValue number = Number(1);
    // Appending to a number leaves it a number, so its length still reads -1.
    ArrayAppendValue(&number, &x);
    EXPECT_EQ(ArrayLengthOrMinusOne(&number), -1);
    RValue missing = Kind(VALUE_ARRAY, nullptr);
    EXPECT_EQ(ArrayLengthOrMinusOne(&missing), -1);
}

// ---- native property objects ----------------------------------------------------------

struct PropertyLog {
    std::vector<std::string> calls;
};
// Set for the duration of one test and reset to null at its end; both logging functions
// dereference it.
PropertyLog* g_log = nullptr;

// Logs argc, the index from args[0] as an int64 and the class of self, then returns 42.
void LogGetter(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    g_log->calls.push_back("get " + std::to_string(argc) + " " + std::to_string(args[0]->v64) + " " +
                           (self != nullptr ? self->m_class : "null"));
    SetReal(result, 42);
}

// Logs argc, the written value from args[0], the index from args[1] and the class of self.
void LogSetter(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    g_log->calls.push_back("set " + std::to_string(argc) + " " + std::to_string(args[0]->val) + " " +
                           std::to_string(args[1]->v64) + " " + (self != nullptr ? self->m_class : "null"));
}

TEST_F(ArrayTest, NativePropertiesReadAndWriteThroughTheirFunctions)
{
    PropertyLog log;
    g_log = &log;
    VXObjectBase* owner = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    owner->m_class = "Owner";
    VXObjectBase* caller = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    caller->m_class = "Caller";

    RValue bound = Undefined();
    // The property object gets three ptr slots, which the next test shows hold the getter, the
    // setter and self.
    MakePropertyValue(&bound, owner, LogGetter, LogSetter);
    VXObjectBase* property = bound.pObj;
    EXPECT_EQ(property->m_kind, OBJECT_KIND_PROPERTY);
    EXPECT_STREQ(property->m_class, "Property");
    EXPECT_NE(property->m_flags & OBJFLAG_EXTENSIBLE, 0u);
    ASSERT_EQ(property->m_slotCount, 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ValueKind(property->m_slots[i]), static_cast<uint32_t>(VALUE_PTR));

    // As an element: read with the index, written through the setter.
    RValue a = A({Number(0), bound});
    RValue out = Undefined();
    // Reading element 1 calls the getter with index 1 and with self set to the bound owner, not
    // the caller, and returns its 42.
    EXPECT_TRUE(ArrayGetElement(&out, &a, caller, 1, false, false));
    EXPECT_EQ(out.val, 42);
    RValue seven = Number(7);
    // The write goes through the setter with value 7 and index 1; the element itself is not
    // replaced.
    ArraySetAt(&a, &seven, caller, 1);
    EXPECT_TRUE(IsPropertyValue(Arr(a)->m_items[1])) << "the property stays in place";

    // Unbound: the caller's self; the whole value read as one.
    RValue unbound = Undefined();
    MakePropertyValue(&unbound, nullptr, LogGetter, nullptr);
    // Unbound, the getter receives the caller as self, and a whole read passes index -2147483648.
    EXPECT_TRUE(ArrayGetElement(&out, &unbound, caller, ARRAY_INDEX_WHOLE, false, false));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"get 1 1 Owner", "set 1 7.000000 1 Owner",
                                                   "get 1 -2147483648 Caller"}));

    // Unbound with no caller, the read raises; unbound was also made without a setter, so writing
    // raises, and noGetter raises on read.
    EXPECT_EQ(Raised([&] { ArrayGetElement(&out, &unbound, nullptr, 0, false, false); }),
              "Dynamically bound property called with NULL self");
    EXPECT_EQ(Raised([&] { ArraySetElement(&unbound, &seven, caller, 0); }), "Unable to set property");
    RValue noGetter = Undefined();
    MakePropertyValue(&noGetter, owner, nullptr, nullptr);
    EXPECT_EQ(Raised([&] { ArrayGetElement(&out, &noGetter, caller, 0, false, false); }), "Unable to get property");
    g_log = nullptr;
}

TEST_F(ArrayTest, PropertyObjectTakesTheRuntimePrototypeAndHooks)
{
    VXObjectBase* prototype = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    // A lambda with no captures can reach the prototype only through a static.
    static VXObjectBase* s_prototype = nullptr;
    s_prototype = prototype;
    g_ArrayHooks.objectPrototype = [] { return s_prototype; };
    g_ScriptObjectHooks.nativeGetOwnProperty = [](VXObjectBase*, RValue*, const char*) {};
    // The new object takes its prototype from g_ArrayHooks.objectPrototype and its own-property
    // hook from g_ScriptObjectHooks.nativeGetOwnProperty; with no owner its self slot is null.
    VXObjectBase* property = CreatePropertyObject(nullptr, LogGetter, LogSetter);
    EXPECT_EQ(property->m_prototype, prototype);
    EXPECT_EQ(property->m_getOwnProperty, g_ScriptObjectHooks.nativeGetOwnProperty);
    EXPECT_EQ(property->m_slots[PROPERTY_SLOT_GETTER].ptr, reinterpret_cast<void*>(LogGetter));
    EXPECT_EQ(property->m_slots[PROPERTY_SLOT_SETTER].ptr, reinterpret_cast<void*>(LogSetter));
    EXPECT_EQ(property->m_slots[PROPERTY_SLOT_SELF].ptr, nullptr);
}

} // namespace
