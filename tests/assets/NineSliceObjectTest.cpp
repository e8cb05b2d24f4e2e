// The nine-slice object of a sprite read from the game file: a collected
// object of its own kind and class whose prototype carries the six script
// properties; what they read and write (modes checked only as a whole
// array, the dirty flag for the geometry), their errors; and the sprite's
// proxy keeping the object alive through collections until it is detached.
#include <functional>
#include <string>

#include "SpriteTestSupport.h"
#include "assets/Sprite_NineSlice.h"
#include "foundation/Support_Console.h"
#include "script/Code_Array.h"
#include "script/Code_GC.h"
#include "script/Code_ObjectSlots.h"

namespace sprite_test {
namespace {

std::string g_console;

void Capture(const char* text)
{
    g_console += text;
}

class NineSliceObjectTest : public SpriteTest {
protected:
    void SetUp() override
    {
        SpriteTest::SetUp();
        ASSERT_TRUE(LoadSprites("sprite panel\n size 32 32\n bbox 0 31 31 0\n extended 3 0\n"
                                " nineslice 4 5 6 7 1 0 1 2 0 1\n frame 0\nend\n"))
            << log_;
        nine_ = GetSprite(0)->NineSlice();
        ASSERT_NE(nine_, nullptr);
        int32_t count = 0;
        rows_ = NineSlice_PropertyRows(&count);
        ASSERT_EQ(count, 6);
        g_console.clear();
        g_DebugAppendOutput = Capture;
        g_DebugCaptureOutput = true;
    }
    void TearDown() override
    {
        g_DebugCaptureOutput = false;
        g_DebugAppendOutput = nullptr;
        SpriteTest::TearDown();
    }
    const BuiltinPropertyRow& Row(const std::string& name) const
    {
        for (int i = 0; i < 6; i++)
            if (name == rows_[i].name)
                return rows_[i];
        ADD_FAILURE() << name;
        return rows_[0];
    }
    static RValue Index(int64_t index)
    {
        RValue v;
        v.v64 = index;
        v.flags = 0;
        v.kind = VALUE_INT64;
        return v;
    }
    // The property's value (index: ARRAY_INDEX_WHOLE for none).
    RValue Get(const std::string& name, int64_t index = ARRAY_INDEX_WHOLE)
    {
        RValue result, i = Index(index);
        SetUndefined(&result);
        RValue* args[1] = {&i};
        Row(name).getter(nine_, nullptr, &result, 1, args);
        return result;
    }
    void Set(const std::string& name, RValue value, int64_t index = ARRAY_INDEX_WHOLE)
    {
        RValue i = Index(index);
        RValue* args[2] = {&value, &i};
        Row(name).setter(nine_, nullptr, nullptr, 1, args);
    }
    static RValue Real(double d)
    {
        RValue v;
        SetReal(&v, d);
        return v;
    }
    // A new array of the numbers; released by the caller.
    static RValue Array(std::initializer_list<double> items)
    {
        RValue v;
        RefDynamicArrayOfRValue* array = CreateArray();
        v.pArray = array;
        v.flags = 0;
        v.kind = VALUE_ARRAY;
        Array_SetLength(array, int64_t(items.size()));
        int k = 0;
        for (double d : items)
            SetReal(&array->m_items[k++], d);
        return v;
    }
    std::vector<int32_t> Modes() const { return {nine_->tileMode, nine_->tileMode + 5}; }

    CNineSliceData* nine_ = nullptr;
    const BuiltinPropertyRow* rows_ = nullptr;
};

TEST_F(NineSliceObjectTest, IsACollectedObjectWithTheSixProperties)
{
    EXPECT_EQ(nine_->m_kind, OBJECT_KIND_NINESLICE);
    EXPECT_STREQ(nine_->m_class, "NineSlice");
    ASSERT_NE(nine_->m_prototype, nullptr);
    EXPECT_STREQ(nine_->m_prototype->m_class, "NineSlicePrototype");
    for (const char* name : {"left", "top", "right", "bottom", "enabled", "tilemode"})
        EXPECT_NE(Object_FindMemberValue(nine_->m_prototype, name), nullptr) << name;
    EXPECT_EQ(Get("left").val, 4);
    EXPECT_EQ(Get("bottom").val, 7);
    EXPECT_EQ(Get("enabled").val, 1);
    EXPECT_EQ(Get("tilemode", 2).val, 2);
    RValue modes = Get("tilemode");
    ASSERT_EQ(ValueKind(modes), VALUE_ARRAY);
    ASSERT_EQ(modes.pArray->m_length, 5);
    EXPECT_EQ(modes.pArray->m_items[4].val, 1);
    ReleaseValue(&modes);
}

TEST_F(NineSliceObjectTest, WritesSetTheSettingsAndOnlyGeometryChangesMarkDirty)
{
    nine_->dirty = false;
    Set("enabled", Real(0));
    EXPECT_FALSE(nine_->enabled);
    EXPECT_FALSE(nine_->dirty) << "the switch does not rebuild";
    Set("left", Real(9.7));
    EXPECT_EQ(nine_->left, 9);
    EXPECT_TRUE(nine_->dirty);
    // The world reads the sprite's settings as they are now.
    const WorldSprite* seen = SpriteHooks.find(0);
    EXPECT_FALSE(seen->nineSlice);
    EXPECT_EQ(seen->nineInsets[0], 9);

    nine_->dirty = false;
    RValue modes = Array({0, 1, 7, 2, 3});
    Set("tilemode", modes);
    EXPECT_EQ(Modes(), (std::vector<int32_t>{0, 1, 0, 2, 3}));
    EXPECT_EQ(g_console, "Invalid mode (7) passed to tilemode property in nineslice, defaulting to stretch mode\n");
    EXPECT_TRUE(nine_->dirty);
    ReleaseValue(&modes);
    // One element is stored as given.
    Set("tilemode", Real(7), 2);
    EXPECT_EQ(nine_->tileMode[2], 7);
    // A value that is not an array changes nothing.
    Set("tilemode", Real(3));
    EXPECT_EQ(Modes(), (std::vector<int32_t>{0, 1, 7, 2, 3}));
}

TEST_F(NineSliceObjectTest, PropertyErrors)
{
    RValue shortArray = Array({1, 1, 1, 1});
    RValue empty = Array({});
    struct Case {
        const char* what;
        std::function<void()> fn;
        const char* error;
    };
    const Case cases[] = {
        {"index on a number", [&] { Get("left", 0); }, "trying to index a property which is not an array"},
        {"index write on a number", [&] { Set("top", Real(1), 1); },
         "trying to index a property which is not an array"},
        {"mode index 5", [&] { Get("tilemode", 5); }, "trying to access index 5 from an array with 5 elements"},
        {"mode write index 5", [&] { Set("tilemode", Real(1), 5); },
         "trying to access index 5 from an array with 5 elements"},
        {"four modes", [&] { Set("tilemode", shortArray); },
         "Array passed to tilemode property is too small - should have 5 elements"},
        {"no modes", [&] { Set("tilemode", empty); },
         "Array passed to tilemode property is too small - should have 5 elements"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Raised(c.fn), c.error) << c.what;
    EXPECT_EQ(Modes(), (std::vector<int32_t>{0, 1, 2, 0, 1}));
    // The members that cannot draw through the slices refuse such sprites.
    CSprite* s = GetSprite(0);
    const float area[4] = {0, 0, 64, 64};
    const char* const refused = "This function can't be used to draw sprites that have nine-slice drawing enabled";
    EXPECT_EQ(Raised([&] { s->DrawPart(0, 0xFFFFFF, 0, 0, 8, 8, 0, 0, 1, 1, 1); }), refused);
    EXPECT_EQ(Raised([&] { s->DrawTiled(0, 0xFFFFFF, true, true, 0, 0, 1, 1, area, 1); }), refused);
    EXPECT_EQ(Raised([&] { s->DrawPos(0, 0xFFFFFF, 0, 0, 8, 0, 8, 8, 0, 8, 1); }), refused);
    ReleaseValue(&shortArray);
    ReleaseValue(&empty);
}

TEST_F(NineSliceObjectTest, TheSpriteKeepsItsObjectAliveUntilItLetsGo)
{
    const int32_t slot = nine_->m_collectorSlot;
    ASSERT_GE(slot, 0);
    GC_CollectAll();
    EXPECT_EQ(g_ObjectSlots.m_slots[slot], nine_) << "reachable through the sprite's proxy";
    // Replaced by another object: the old one is left to the collector.
    auto* other = new CNineSliceData();
    GetSprite(0)->SetNineSlice(other);
    GC_CollectAll();
    EXPECT_NE(g_ObjectSlots.m_slots[slot], nine_);
    EXPECT_EQ(g_ObjectSlots.m_slots[other->m_collectorSlot], other);
}

// The final collection of a game frees the proxy and the object with
// everything else while the sprite table still stands: the sprite must not
// reach either when it is freed afterwards.
TEST_F(NineSliceObjectTest, TheFinalCollectionLeavesTheSpriteNothingToReach)
{
    GC_ReleaseGlobalRoots();
    GC_CollectAll();
    EXPECT_EQ(GetSprite(0)->NineSlice(), nullptr);
    GetSprite(0)->SetNineSlice(nullptr);
}

} // namespace
} // namespace sprite_test
