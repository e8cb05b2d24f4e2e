// The native property rules of the sequence family, on a test class with a
// scalar row, an array row, an enumeration row and a read-only row, reached
// through the Property members of the class's prototype the way the
// interpreter reaches them.
#include <gmock/gmock.h>

#include <vector>

#include "sequence/SequenceModelSupport.h"
#include "sequence/Sequence_Property.h"
#include "support/CaptureStdout.h"

namespace {

using namespace sequence_test;
using ::testing::HasSubstr;

// Builds PropertyHolder, whose four table rows are registered on its prototype by
// SequenceProperty_InitClass, then reads and writes those rows through ReadThroughProperty and
// WriteThroughProperty on members found by name. Each scalar accessor acts only when a
// SequenceProperty_ check accepts the call's arguments. Array rows go through ArrayGet, with a
// per-index callback, and ArrayAssign, with a per-entry validator. The setter replaces the vector
// only after a non-null array comes back. Errors are caught with ErrorOf, and console lines with
// CaptureStdout.
class PropertyHolder : public CSequenceBaseClass {
public:
    PropertyHolder();
    float length = 4;
    int32_t mode = 0;
    std::vector<int32_t> items{10, 20, 30};
};

void GetLength(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    // Writes a result only for a whole-value read; the indexed read in ScalarRows yields the
    // not-an-array error instead.
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultReal(result, static_cast<PropertyHolder*>(self)->length);
}

void SetLength(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (SequenceProperty_ScalarSet(argc, args))
        static_cast<PropertyHolder*>(self)->length = static_cast<float>(SequenceProperty_Real(*args[0]));
}

void GetMode(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultReal(result, static_cast<PropertyHolder*>(self)->mode);
}

void SetMode(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (SequenceProperty_ScalarSet(argc, args))
        SequenceProperty_Enum(*args[0], 0, 2, "Trying to set mode property of holder to out-of-bounds value %f\n",
                              &static_cast<PropertyHolder*>(self)->mode);
}

void GetItems(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    auto* h = static_cast<PropertyHolder*>(self);
    // The index comes from the getter's arguments; the length 3 bounds it, and the callback fills
    // one element, with h passed as the context.
    SequenceProperty_ArrayGet(
        result, SequenceProperty_GetterIndex(argc, args), int32_t(h->items.size()),
        [](void* context, int32_t i, RValue* out) {
            SequenceProperty_ResultReal(out, static_cast<PropertyHolder*>(context)->items[size_t(i)]);
        },
        h);
}

void SetItems(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    // Messages for an indexed write, an invalid array and a failing entry, where %d is the entry's
    // index. The validator accepts only reals of 0 or more. A plain number returns null with no
    // error.
    RefDynamicArrayOfRValue* array = SequenceProperty_ArrayAssign(
        argc, args, "holder items cannot be written one by one", "holder items: invalid array",
        [](void*, const RValue& v) { return ValueKind(v) == VALUE_REAL && v.val >= 0; }, nullptr,
        "holder items: entry %d is not a number of 0 or more");
    if (array == nullptr)
        return;
    auto* h = static_cast<PropertyHolder*>(self);
    // Reached only once every entry has passed, so a bad entry leaves the old items intact.
    h->items.clear();
    for (int32_t i = 0; i < array->m_length; ++i)
        h->items.push_back(int32_t(array->m_items[i].val));
}

void GetId(VXObjectBase*, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultInt32(result, 7);
}

// "id" has no setter, so writing it fails with "Unable to set property".
const PropertyTableRow kRows[] = {
    {"length", GetLength, SetLength},
    {"mode", GetMode, SetMode},
    {"items", GetItems, SetItems},
    {"id", GetId, nullptr},
};

PropertyHolder::PropertyHolder()
{
    m_kind = OBJECT_KIND_TRACKKEY;
    // 4 is the number of rows in kRows.
    SequenceProperty_InitClass(this, SEQCLASS_TEST, "PropertyHolder", "PropertyHolderPrototype", kRows, 4);
}

class SequencePropertyTest : public SequenceModelTest {
protected:
    void SetUp() override
    {
        SequenceModelTest::SetUp();
        holder = new PropertyHolder();
    }
    RValue Read(const char* member, int32_t index)
    {
        RValue out;
        SetUndefined(&out);
        // out starts undefined; ARRAY_INDEX_WHOLE as the index asks for the whole value.
        ReadThroughProperty(&out, holder->m_prototype->FindMember(member), holder, index);
        return out;
    }
    void Write(const char* member, const RValue& value, int32_t index = ARRAY_INDEX_WHOLE)
    {
        WriteThroughProperty(holder->m_prototype->FindMember(member), &value, holder, index);
    }
    PropertyHolder* holder = nullptr;
};

TEST_F(SequencePropertyTest, ScalarRows)
{
    RValue v = Read("length", ARRAY_INDEX_WHOLE);
    EXPECT_EQ(ValueKind(v), uint32_t(VALUE_REAL));
    EXPECT_EQ(v.val, 4);
    Write("length", script_test::Number(2.5));
    EXPECT_EQ(holder->length, 2.5f);
    EXPECT_THAT(ErrorOf([&] { Read("length", 0); }), HasSubstr("trying to index a property which is not an array"));
    EXPECT_THAT(ErrorOf([&] { Write("length", script_test::Number(1), 3); }),
                HasSubstr("trying to index a property which is not an array"));
    // The failed indexed write left the length untouched.
    EXPECT_EQ(holder->length, 2.5f);
    EXPECT_EQ(ValueKind(Read("id", ARRAY_INDEX_WHOLE)), uint32_t(VALUE_INT32));
    EXPECT_THAT(ErrorOf([&] { Write("id", script_test::Number(1)); }), HasSubstr("Unable to set property"));
}

TEST_F(SequencePropertyTest, EnumerationOutOfRangeIsAConsoleLine)
{
    Write("mode", script_test::Number(2));
    EXPECT_EQ(holder->mode, 2);
    for (double bad : {3.0, -1.0}) {
        CaptureStdout capture;
        Write("mode", script_test::Number(bad));
        // std::to_string formats with six decimals, as %f does, so the expected text matches the
        // printed value.
        EXPECT_THAT(capture.Finish(), HasSubstr("Trying to set mode property of holder to out-of-bounds value " +
                                                std::to_string(bad)));
        EXPECT_EQ(holder->mode, 2);
    }
}

TEST_F(SequencePropertyTest, ArrayRows)
{
    RValue whole = Read("items", ARRAY_INDEX_WHOLE);
    ASSERT_EQ(ValueKind(whole), uint32_t(VALUE_ARRAY));
    EXPECT_EQ(whole.pArray->m_length, 3);
    EXPECT_EQ(whole.pArray->m_items[2].val, 30);
    RValue again = Read("items", ARRAY_INDEX_WHOLE);
    EXPECT_NE(again.pArray, whole.pArray) << "a new array on each read";
    ReleaseValue(&whole);
    // Both arrays are released, since each read made its own.
    ReleaseValue(&again);
    EXPECT_EQ(Read("items", 1).val, 20);
    EXPECT_THAT(ErrorOf([&] { Read("items", -1); }), HasSubstr("trying to access index -1 from an array with 3 elements"));
    EXPECT_THAT(ErrorOf([&] { Read("items", 3); }), HasSubstr("trying to access index 3 from an array with 3 elements"));

    Write("items", script_test::Number(5));
    EXPECT_EQ(holder->items.size(), 3u) << "a number assigned to an array row changes nothing";
    EXPECT_THAT(ErrorOf([&] { Write("items", script_test::Number(5), 0); }),
                HasSubstr("holder items cannot be written one by one"));
    RValue bad = Array({script_test::Number(1), script_test::Number(2), script_test::Number(-3)});
    // -3 fails the validator at index 2.
    EXPECT_THAT(ErrorOf([&] { Write("items", bad); }), HasSubstr("holder items: entry 2 is not a number of 0 or more"));
    EXPECT_EQ(holder->items, (std::vector<int32_t>{10, 20, 30}));
    ReleaseValue(&bad);
    RValue good = Array({script_test::Number(1), script_test::Number(2)});
    Write("items", good);
    EXPECT_EQ(holder->items, (std::vector<int32_t>{1, 2}));
    ReleaseValue(&good);
}

TEST_F(SequencePropertyTest, KeyframeStoresShowTheirKeyframes)
{
    IKeyframeStore* store = KeyframeStore_New(SEQKEY_BOOL);
    ASSERT_TRUE(store->InsertKeyframe(false, false, OneChannel(SEQKEY_BOOL), 2, 1));
    EXPECT_STREQ(store->m_class, "SequenceKeyframeStore");
    RValue out;
    SetUndefined(&out);
    // Read with no self object and the whole index; the keyframes row answers with the stored key
    // objects.
    ReadThroughProperty(&out, store->FindMember("keyframes"), nullptr, ARRAY_INDEX_WHOLE);
    ASSERT_EQ(ValueKind(out), uint32_t(VALUE_ARRAY));
    ASSERT_EQ(out.pArray->m_length, 1);
    EXPECT_EQ(out.pArray->m_items[0].pObj, store->KeyAt(0));
    EXPECT_STREQ(store->KeyAt(0)->m_class, "SequenceKeyframe");
    ReleaseValue(&out);
}

} // namespace
