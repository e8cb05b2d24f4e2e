// A struct's own member block: its first five members live in the object's
// block, in the order a map of the default capacity would give them, and
// move to a general map past that or when a reader asks for the map. Every
// member path must see the same members in the same order in each form.
#include <random>
#include <string>
#include <vector>

#include "GCTestSupport.h"

namespace script_test {
namespace {

using SmallMembersTest = GCBothModesTest;

// The ids of the object's members in iteration order (without making the
// general form of a small block).
std::vector<int32_t> OrderOf(VXObjectBase* object)
{
    std::vector<int32_t> ids;
    Object_ForEachMember(object, [&ids](int32_t id, RValue*) { ids.push_back(id); });
    return ids;
}

std::vector<int32_t> OrderOf(CPropertyMap& map)
{
    std::vector<int32_t> ids;
    for (auto& entry : map)
        ids.push_back(entry.key);
    return ids;
}

// Random adds and removals over forty names (enough for ids that share a
// home slot and runs that wrap), mirrored in a map of the default capacity:
// the struct lists its members in the map's order at every step, in its
// small block and after, and its general form, made at the end, has the
// map's very slot layout.
TEST_P(SmallMembersTest, TheBlockKeepsTheOrderOfAMapThroughAddsAndRemovals)
{
    std::vector<int32_t> ids;
    for (int i = 0; i < 40; ++i)
        ids.push_back(GetOrAddMemberId(("n" + std::to_string(i)).c_str()));
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        std::mt19937 random(seed);
        VXObjectBase* object = NewStruct();
        CPropertyMap reference(8);
        const int steps = 3 + static_cast<int>(random() % 14);
        for (int step = 0; step < steps; ++step) {
            const int32_t id = ids[random() % ids.size()];
            if (reference.Count() > 0 && random() % 3 == 0) {
                const std::vector<int32_t> present = OrderOf(reference);
                const int32_t gone = present[random() % present.size()];
                reference.Remove(gone);
                ASSERT_TRUE(Object_RemoveMember(object, gone));
                EXPECT_EQ(object->FindSlot(gone), nullptr);
            } else {
                // As a member write adds it: a miss only may grow the map.
                bool inserted = false;
                reference.FindOrInsert(id, [] { return static_cast<RValue*>(nullptr); }, &inserted);
                object->FindOrAllocSlot(id)->val = id;
                object->FindOrAllocSlot(id)->kind = VALUE_REAL;
            }
            ASSERT_EQ(OrderOf(object), OrderOf(reference)) << "seed " << seed << " step " << step;
        }
        for (int32_t id : OrderOf(reference))
            ASSERT_EQ(object->FindSlot(id)->val, id);
        CPropertyMap* map = object->m_pPropertyMap;
        if (reference.Count() == 0)
            continue;
        ASSERT_NE(map, nullptr);
        ASSERT_EQ(map->Capacity(), reference.Capacity());
        for (int32_t s = 0; s < map->Capacity(); ++s) {
            ASSERT_EQ(map->SlotAt(s).hash, reference.SlotAt(s).hash) << "seed " << seed << " slot " << s;
            if (map->SlotAt(s).hash != 0) {
                ASSERT_EQ(map->SlotAt(s).key, reference.SlotAt(s).key);
            }
        }
    }
    Collect(0);
}

struct FormCase {
    const char* name;
    int added;    // members m0.. added
    int removed;  // the first ones removed again
    bool general; // the map read before the checks
};

// Each form through the member paths: reads and writes, removal, prototype
// lookups, the struct's
// members keeping their targets and strings through collections, and
// freeing (on the main thread and the collector thread: the strings'
// counts and the cells come back, which the sanitizer build checks).
TEST_P(SmallMembersTest, EachFormThroughTheMemberPaths)
{
    const FormCase cases[] = {
        {"small", 3, 0, false},
        {"small, full", 5, 0, false},
        {"small, shrunk and refilled", 5, 2, false},
        {"general form of a small block", 4, 1, true},
        {"grown", 7, 0, false},
        {"grown, shrunk below five", 8, 5, false},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        VXObjectBase* object = NewStruct();
        Link(global, "holder", object);
        std::vector<VXObjectBase*> targets;
        for (int i = 0; i < c.added; ++i) {
            const std::string name = "m" + std::to_string(i);
            if (i % 2 == 0) {
                targets.push_back(NewStruct());
                Link(object, name.c_str(), targets.back());
            } else {
                Str text(("text " + name).c_str());
                object->AddValue(name.c_str(), &text.v, 0);
            }
        }
        for (int i = 0; i < c.removed; ++i)
            EXPECT_TRUE(Object_RemoveMember(object, GetOrAddMemberId(("m" + std::to_string(i)).c_str())));
        if (c.removed >= 2) {
            // Refilled: the freed cells are taken again.
            object->AddReal("r0", 10, 0);
            object->AddReal("r1", 11, 0);
        }
        if (c.general) {
            ASSERT_NE(object->m_pPropertyMap.Map(), nullptr);
        }
        const int expected = c.added - c.removed + (c.removed >= 2 ? 2 : 0);
        EXPECT_EQ(object->m_pPropertyMap.Count(), expected);
        EXPECT_EQ(object->m_pPropertyMap.IsSmall(), !c.general && c.added <= 5);

        // Reads, writes and the prototype.
        for (int i = c.removed; i < c.added; ++i) {
            const std::string name = "m" + std::to_string(i);
            ASSERT_TRUE(object->HasMember(name.c_str())) << name;
            const RValue* cell = object->FindMember(name.c_str());
            EXPECT_EQ(ValueKind(*cell), i % 2 == 0 ? VALUE_OBJECT : VALUE_STRING);
        }
        for (int i = 0; i < c.removed; ++i)
            EXPECT_FALSE(object->HasMember(("m" + std::to_string(i)).c_str()));
        VXObjectBase* child = NewStruct();
        child->m_prototype = object;
        const int32_t last = GetOrAddMemberId(("m" + std::to_string(c.added - 1)).c_str());
        EXPECT_EQ(child->GetVarRef(last), object->FindSlot(last));
        child->m_prototype = nullptr;

        // Removal (the built-in's work; the built-ins by name are driven
        // through each form in ValueBuiltinTest).
        EXPECT_EQ(static_cast<int32_t>(OrderOf(object).size()), expected);
        const std::string gone = "m" + std::to_string(c.added - 1);
        EXPECT_TRUE(Object_RemoveMember(object, GetOrAddMemberId(gone.c_str())));
        EXPECT_FALSE(Object_RemoveMember(object, GetOrAddMemberId(gone.c_str())));
        EXPECT_FALSE(object->HasMember(gone.c_str()));
        EXPECT_EQ(object->m_pPropertyMap.Count(), expected - 1);

        // Collections keep what the members reach.
        Collect(0);
        Collect(0);
        for (int i = 0; i < static_cast<int>(targets.size()); ++i) {
            const int member = i * 2;
            if (member >= c.removed && member != c.added - 1) {
                EXPECT_TRUE(IsLive(targets[i])) << "target of m" << member;
            }
        }
        for (int i = c.removed; i < c.added - 1; ++i) {
            if (i % 2 == 1) {
                const RValue* cell = object->FindMember(("m" + std::to_string(i)).c_str());
                EXPECT_STREQ(cell->pRefString->text, ("text m" + std::to_string(i)).c_str());
            }
        }
        Unlink(global, "holder");
    }
    Collect(0);
    Collect(0);
}

// Freeing empties the block whatever its members held: a string is
// released wherever it sits (the block's fifth cell lies on its second
// line), and the struct made again from the pool has none of the old
// members and lists new ones in the map's order.
TEST_P(SmallMembersTest, AFreedBlockIsReleasedAndComesBackEmpty)
{
    struct ReleaseCase {
        const char* name;
        int members;   // f0.. added
        int stringAt;  // the member holding the string, -1 for none
    };
    const ReleaseCase cases[] = {
        {"numbers only", 4, -1},
        {"a string first", 3, 0},
        {"a string in the fifth cell", 5, 4},
    };
    for (const ReleaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Str text("held by the struct");
        const int32_t held = RefString_Count(text.v.pRefString);
        // Reached by nothing: the next collection frees it.
        VXObjectBase* object = NewStruct();
        std::vector<int32_t> old;
        for (int i = 0; i < c.members; ++i) {
            const std::string name = "f" + std::to_string(i);
            old.push_back(GetOrAddMemberId(name.c_str()));
            if (i == c.stringAt)
                object->AddValue(name.c_str(), &text.v, 0);
            else
                object->AddReal(name.c_str(), i, 0);
        }
        EXPECT_EQ(RefString_Count(text.v.pRefString), held + (c.stringAt >= 0 ? 1 : 0));
        Collect(0);
        ASSERT_FALSE(IsLive(object));
        EXPECT_EQ(RefString_Count(text.v.pRefString), held);

        VXObjectBase* again = nullptr;
        for (int32_t n = ObjectPool_Count(OBJECT_KIND_STRUCT); n > 0 && again != object; --n)
            again = NewStruct();
        ASSERT_EQ(again, object);
        EXPECT_EQ(again->m_pPropertyMap.Count(), 0);
        EXPECT_TRUE(OrderOf(again).empty());
        for (int32_t id : old)
            EXPECT_EQ(again->FindSlot(id), nullptr);
        CPropertyMap reference(8);
        for (const char* name : {"g2", "g0", "g1"}) {
            bool inserted = false;
            reference.FindOrInsert(GetOrAddMemberId(name), [] { return static_cast<RValue*>(nullptr); }, &inserted);
            again->AddReal(name, 1, 0);
        }
        EXPECT_EQ(OrderOf(again), OrderOf(reference));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SmallMembersTest, ::testing::Bool(), ModeName);

} // namespace
} // namespace script_test
