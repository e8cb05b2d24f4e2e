// Values and reference-counted strings: layout, release and copy by kind,
// string lifetimes (the sanitizer build catches a second free or a leak),
// kind names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ScriptTestSupport.h"
#include "foundation/MemoryManager.h"

using namespace script_test;

namespace {

class ValueTest : public ScriptTest {};

TEST_F(ValueTest, LayoutIsSixteenBytes)
{
    EXPECT_EQ(sizeof(RValue), 16u);
    EXPECT_EQ(offsetof(RValue, flags), 8u);
    EXPECT_EQ(offsetof(RValue, kind), 12u);
    EXPECT_EQ(sizeof(RefString), 16u);
    EXPECT_EQ(offsetof(RefString, refCount), 8u);
    EXPECT_EQ(offsetof(RefString, length), 12u);
    EXPECT_EQ(sizeof(VXKSLException), 16u);
}

TEST_F(ValueTest, StringCopiedTwiceReleasedThriceIsFreedOnce)
{
    RValue a;
    MakeStringValue(&a, "hello");
    RefString* header = a.pRefString;
    ASSERT_EQ(header->length, 5);
    RValue b;
    RValue c;
    CopyValue(&b, &a);
    CopyValue(&c, &b);
    EXPECT_EQ(RefString_Count(header), 3);
    EXPECT_STREQ(ValueStringText(c), "hello");
    ReleaseValue(&a);
    EXPECT_EQ(a.pRefString, nullptr);
    EXPECT_EQ(a.kind, static_cast<uint32_t>(VALUE_STRING));  // the kind word stays
    ReleaseValue(&b);
    EXPECT_EQ(RefString_Count(header), 1);
    ReleaseValue(&c);  // last reference: text and header freed here, once
    ReleaseValue(&c);  // payload already null: nothing more
}

TEST_F(ValueTest, AssignmentReleasesTheOldStringAndSurvivesSelfAssignment)
{
    RValue a;
    RValue b;
    MakeStringValue(&a, "first");
    MakeStringValue(&b, "second");
    AssignValue(&a, &b);  // "first" loses its only reference
    EXPECT_EQ(a.pRefString, b.pRefString);
    EXPECT_EQ(RefString_Count(b.pRefString), 2);
    AssignValue(&a, &a);
    EXPECT_EQ(RefString_Count(b.pRefString), 2);
    ReleaseValue(&a);
    ReleaseValue(&b);
}

TEST_F(ValueTest, ConstStringNeverFreesItsText)
{
    static const char kText[] = "constant text";
    RValue a;
    MakeConstStringValue(&a, kText);
    EXPECT_EQ(a.pRefString->length, static_cast<int32_t>(strlen(kText) | 0x80000000u));
    RValue b;
    CopyValue(&b, &a);
    ReleaseValue(&a);
    ReleaseValue(&b);  // header freed; freeing the static text would abort here

    MakeConstStringValue(&a, nullptr);
    EXPECT_EQ(a.pRefString->length, 0);
    EXPECT_STREQ(ValueStringText(a), "");
    ReleaseValue(&a);
}

TEST_F(ValueTest, StringFromStaticHeaderCopiesAllThreeFields)
{
    static const char kText[] = "static";
    const RefString staticHeader = {kText, 1, static_cast<int32_t>(6 | 0x80000000u)};
    RValue v;
    MakeStringValue(&v, "old");
    SetStringFromStatic(&v, &staticHeader);
    ASSERT_NE(v.pRefString, &staticHeader);
    EXPECT_EQ(v.pRefString->text, kText);
    EXPECT_EQ(v.pRefString->length, staticHeader.length);
    EXPECT_EQ(v.pRefString->refCount, 1);
    ReleaseValue(&v);
}

TEST_F(ValueTest, SetStringValueMayTakeItsOwnText)
{
    RValue v;
    MakeStringValue(&v, "self");
    SetStringValue(&v, ValueStringText(v));  // the old header is released after the copy
    EXPECT_STREQ(ValueStringText(v), "self");
    SetStringValue(&v, nullptr);
    EXPECT_EQ(v.pRefString->text, nullptr);
    EXPECT_EQ(v.pRefString->length, 0);
    EXPECT_STREQ(ValueStringText(v), "");
    ReleaseValue(&v);
}

TEST_F(ValueTest, ReleaseOfPlainKindsChangesNothing)
{
    int target = 0;
    RValue s;
    MakeStructValue(&s);
    // Kinds past 31 whose low five bits read string, array or ptr (33, 34,
    // 35) are no kind of those: nothing to drop either.
    const RValue cases[] = {Unset(),    Number(2.5),      s,          Kind(VALUE_PTR, &target),
                            Int64(-1),  Undefined(),      Null(),     Kind(33, &target),
                            Kind(34, &target), Kind(35, &target)};
    for (const RValue& before : cases) {
        RValue v = before;
        ReleaseValue(&v);
        EXPECT_EQ(memcmp(&v, &before, sizeof(RValue)), 0) << KindName(before);
    }
}

struct Owned : IValueOwned {
    static inline int deleted = 0;
    ~Owned() override { ++deleted; }
};

TEST_F(ValueTest, OwnedPointerIsDeletedOnceOnRelease)
{
    Owned::deleted = 0;
    RValue v = Kind(VALUE_PTR, new Owned);
    v.flags = VALUE_FLAG_OWNED;
    ReleaseValue(&v);
    ReleaseValue(&v);
    EXPECT_EQ(Owned::deleted, 1);
}

TEST_F(ValueTest, ArrayReferencesAreCountedAndTakeTheCurrentOwner)
{
    RValue a = Kind(VALUE_ARRAY, CreateArray());
    RefDynamicArrayOfRValue* array = a.pArray;
    EXPECT_EQ(array->m_refCount, 1);
    EXPECT_EQ(array->m_owner, 0);

    g_CurrentArrayOwner = 77;
    RValue b;
    CopyValue(&b, &a);
    EXPECT_EQ(array->m_refCount, 2);
    EXPECT_EQ(array->m_owner, 77);

    g_CurrentArrayOwner = 5;
    ReleaseValue(&b);
    EXPECT_EQ(array->m_refCount, 1);
    EXPECT_EQ(array->m_owner, 77);  // an owner, once taken, stays
    EXPECT_EQ(b.pArray, array);     // releasing never frees an array
    EXPECT_EQ(array->m_kind, OBJECT_KIND_ARRAY);
    EXPECT_GE(array->m_collectorSlot, 0);
}

TEST_F(ValueTest, KindIsReadThroughNestingMarks)
{
    RValue s;
    MakeStringValue(&s, "marked");
    s.kind |= KIND_MARK_MAP | KIND_MARK_LIST;
    EXPECT_EQ(ValueKind(s), static_cast<uint32_t>(VALUE_STRING));
    EXPECT_TRUE(IsRefKind(s.kind));
    RValue copy;
    CopyValue(&copy, &s);
    EXPECT_EQ(copy.kind, s.kind);
    EXPECT_EQ(RefString_Count(s.pRefString), 2);
    ReleaseValue(&copy);
    ReleaseValue(&s);
    EXPECT_FALSE(IsRefKind(VALUE_UNSET));
    EXPECT_FALSE(IsRefKind(VALUE_PTR));
    EXPECT_TRUE(IsRefKind(VALUE_OBJECT));
    EXPECT_TRUE(IsRefKind(VALUE_ARRAY));
}

TEST_F(ValueTest, KindNames)
{
    RValue structValue;
    MakeStructValue(&structValue);
    RValue method = MethodValue([](VXObjectBase*, RValue*, int, RValue*) { return JS_DONE; });
    const struct {
        RValue value;
        const char* name;
    } cases[] = {
        {Number(1), "number"}, {Kind(VALUE_STRING), "string"}, {Kind(VALUE_ARRAY), "array"},
        {Kind(VALUE_PTR), "ptr"}, {Kind(VALUE_VEC3), "vec3"}, {Undefined(), "undefined"},
        {structValue, "struct"}, {method, "method"}, {Kind(VALUE_OBJECT), "struct"}, {Int32(1), "int32"},
        {Kind(VALUE_VEC4), "vec4"}, {Kind(VALUE_VEC44), "vec44"}, {Int64(1), "int64"},
        {Kind(VALUE_ACCESSOR), "accessor"}, {Null(), "null"}, {Bool(1), "bool"}, {Kind(VALUE_ITERATOR), "iterator"},
        {Ref(1), "ref"}, {Kind(16), "unknown"}, {Unset(), "unknown"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(KindName(c.value), c.name) << c.value.kind;
}

TEST_F(ValueTest, StringHelpers)
{
    char* dup = DupString("abc");
    EXPECT_STREQ(dup, "abc");
    EXPECT_EQ(DupString(nullptr), nullptr);
    const struct {
        const char* a;
        const char* b;
        const char* joined;
    } joins[] = {{"ab", "cd", "abcd"}, {nullptr, "cd", "cd"}, {"ab", nullptr, "ab"}, {"", "", ""}};
    for (const auto& c : joins) {
        char* joined = ConcatStrings(c.a, c.b);
        EXPECT_STREQ(joined, c.joined);
        Code_Free(joined);
    }
    EXPECT_EQ(ConcatStrings(nullptr, nullptr), nullptr);
    Code_Free(dup);

    const char bytes[] = {'a', 'b', '\0', 'c', 'd', 'e'};
    EXPECT_EQ(BoundedStrLen(bytes, 6), 2);
    EXPECT_EQ(BoundedStrLen(bytes + 3, 3), 3);  // no NUL within the limit
    EXPECT_EQ(BoundedStrLen(bytes, 0), 0);
}

TEST_F(ValueTest, StringsKeepTheirTextInTheHeadersBlock)
{
    // One block per string: the text right behind the header, freed with it
    // (the sanitizer build sees a second free, a leak or a read past the
    // end). Texts: empty, short, long with UTF-8, a missing one.
    const std::string longText = std::string(70000, 'q') + "\xE2\x82\xAC";
    for (const char* text : {"", "hello", longText.c_str()}) {
        RefString* h = RefString_Create(text);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->text, reinterpret_cast<const char*>(h + 1));
        EXPECT_EQ(h->length, static_cast<int32_t>(strlen(text)));
        EXPECT_EQ(RefString_Count(h), 1);
        EXPECT_STREQ(h->text, text);
        RefString_Release(h);
    }
    RefString* none = RefString_Create(nullptr);
    EXPECT_EQ(none->text, nullptr);
    EXPECT_EQ(RefString_Length(none), 0u);
    RefString* bytes = RefString_CreateBytes("abcdef", 3);
    EXPECT_STREQ(bytes->text, "abc");
    EXPECT_EQ(bytes->length, 3);

    // Concatenation: one new string of count 1; a missing header or text
    // reads as empty; the operands stay as they were.
    RValue a;
    MakeStringValue(&a, "ab");
    RValue big;
    MakeStringValue(&big, longText.c_str());
    const struct {
        const RefString* left;
        const RefString* right;
        std::string joined;
    } joins[] = {{a.pRefString, bytes, "ababc"},        {nullptr, bytes, "abc"},
                 {none, a.pRefString, "ab"},            {none, nullptr, ""},
                 {big.pRefString, a.pRefString, longText + "ab"}};
    for (const auto& c : joins) {
        RefString* j = RefString_Concat(c.left, c.right);
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(std::string(RefString_Text(j)), c.joined);
        EXPECT_EQ(RefString_Length(j), c.joined.size());
        EXPECT_EQ(RefString_Count(j), 1);
        RefString_Release(j);
    }
    EXPECT_STREQ(ValueStringText(a), "ab");
    EXPECT_EQ(RefString_Count(a.pRefString), 1);
    RefString_Release(none);
    RefString_Release(bytes);
    ReleaseValue(&a);
    ReleaseValue(&big);
}

TEST_F(ValueTest, TextPutInByOtherCodeIsFreedOnItsOwn)
{
    // Built-ins make a string with no text and put in a block of their own;
    // the release frees both. Pooled, small blocks sit side by side, so a
    // text block could follow a header directly: it must still be freed (the
    // pools' free bytes come back exactly; a second round after a warm-up
    // so that no pool is added in between).
    const bool pooled = MemoryManager_PoolingEnabled();
    MemoryManager_SetPooling(true);
    auto round = [] {
        std::vector<RValue> values(2000);
        for (size_t i = 0; i < values.size(); ++i) {
            // The text first: from a pool handing out falling addresses it
            // lands right behind the header that follows.
            auto* text = static_cast<char*>(KILN_ALLOC(16, false));
            MakeStringValue(&values[i], nullptr);
            memcpy(text, "bytes", 6);
            values[i].pRefString->text = text;
            values[i].pRefString->length = 5;
        }
        for (RValue& v : values) {
            EXPECT_STREQ(ValueStringText(v), "bytes");
            ReleaseValue(&v);
        }
    };
    round();
    const int64_t freeBefore = Bucket_BytesFree();
    round();
    EXPECT_EQ(Bucket_BytesFree(), freeBefore);
    RefString* adopted = RefString_Adopt(DupString("owned"), 5);
    EXPECT_STREQ(RefString_Text(adopted), "owned");
    RefString_Release(adopted);
    MemoryManager_SetPooling(pooled);
}

TEST_F(ValueTest, StructValuesAndLocals)
{
    g_StructSlotCountHint = 12;
    RValue s;
    MakeStructValue(&s);
    g_StructSlotCountHint = 0;
    ASSERT_EQ(ValueKind(s), static_cast<uint32_t>(VALUE_OBJECT));
    EXPECT_EQ(s.pObj->m_kind, OBJECT_KIND_STRUCT);
    EXPECT_EQ(s.pObj->m_flags, OBJFLAG_EXTENSIBLE);
    EXPECT_EQ(s.pObj->m_slotCount, 12u);
    EXPECT_EQ(g_ObjectSlots.m_slots[s.pObj->m_collectorSlot], s.pObj);

    VXObjectBase* locals = CreateLocalsStruct(3);
    EXPECT_STREQ(locals->m_class, "Locals");
    EXPECT_EQ(locals->m_prototype, nullptr);
    EXPECT_EQ(locals->m_slotCount, 3u);
}

// The collector thread releases strings while the main thread copies them:
// the count must come out exact, and whichever thread drops the last
// reference frees the string once (a leak or a second free fails the run).
TEST_F(ValueTest, StringsSharedBetweenThreadsAreFreedExactlyOnce)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    for (int trial = 0; trial < 20; ++trial) {
        RValue anchor;
        MakeStringValue(&anchor, "shared between threads");
        std::vector<RValue> copies(kThreads * kRounds);
        for (RValue& c : copies)
            CopyValue(&c, &anchor);
        ASSERT_EQ(RefString_Count(anchor.pRefString), kThreads * kRounds + 1);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&copies, t] {
                for (int i = 0; i < kRounds; ++i)
                    ReleaseValue(&copies[static_cast<size_t>(t) * kRounds + i]);
            });
        }
        RValue local;
        for (int i = 0; i < kRounds; ++i) {
            CopyValue(&local, &anchor);
            ReleaseValue(&local);
        }
        ReleaseValue(&anchor);
        for (auto& thread : threads)
            thread.join();
    }
}

} // namespace
