// Object definitions read from builder-made OBJT chunks through the loader
// passes: the entry fields by format version, the sprite marker, the hidden
// object, inheritance, collision expansion, the event lists, the collision
// pairs, looping parent chains and damaged chunks.
#include <cstring>

#include "WorldTestSupport.h"

namespace {

using world_test::WorldTest;

// Two code entries, c and d, that only exit; every object text below names them as event handlers,
// so each load prepends this string.
const char* const kCode = "code c\n exit.i\nend\ncode d\n exit.i\nend\n";

class ObjectLoadTest : public WorldTest {};

// Reinterprets a 32-bit pattern as a float, so a case can state the exact float the loader must
// produce and EXPECT_EQ compares it bit for bit.
float Bits(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

TEST_F(ObjectLoadTest, EntryFieldsByFormatVersion)
{
    // One row per format version: the physics text to insert and the physics fields it should
    // yield; version 5 has no physics text, so uses and points stay 0 and the physics fields are
    // not checked.
    struct Case {
        int version;
        const char* physics;
        uint8_t uses;
        float friction;
        uint8_t awake, kinematic;
        int32_t points;
    } cases[] = {
        {5, "", 0, 0.0f, 0, 0, 0},                                             // no block: the events at byte 36
        {8, " physics 1 1 2 0.5 0.25 3 0.1 0.2\n point 1 2\n", 1, Bits(0x3E4CCCCD), 1, 0, 1},
        {9, " physics 1 0 1 0.5 0.25 3 0.1 0.2\n physics9 0.75 0 1\n point 1 2\n point 3 4\n", 1, 0.75f, 0, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // The same object text is loaded under each version, with the physics lines spliced in
        // before the two events.
        ASSERT_TRUE(Load(std::string(kCode) + "object thing\n sprite 3\n solid 1\n persistent 1\n depth -7\n mask 4\n" +
                             c.physics + " event 0 0 c\n event 3 1 d\nend\n",
                         c.version))
            << log_;
        CGameObject* o = Object_Get(0);
        ASSERT_NE(o, nullptr);
        EXPECT_STREQ(o->m_pName, "thing");
        EXPECT_EQ(o->m_spriteIndex, 3);
        EXPECT_EQ(o->m_depth, -7);
        EXPECT_EQ(o->m_maskIndex, 4);
        // VISIBLE, DEFAULT_10 and EXPANDED are expected although the object text never names them,
        // next to the solid and persistent flags it does set.
        EXPECT_EQ(o->m_flags, OBJECT_FLAG_SOLID | OBJECT_FLAG_VISIBLE | OBJECT_FLAG_PERSISTENT | OBJECT_FLAG_DEFAULT_10 |
                                  OBJECT_FLAG_EXPANDED);
        EXPECT_EQ(o->m_usesPhysics, c.uses);
        EXPECT_EQ(o->m_pointCount, c.points);
        // The physics fields exist only from version 6; for version 9 the expected friction is the
        // value on the physics9 line, not any value on the physics line.
        if (c.version >= 6) {
            EXPECT_EQ(o->m_friction, c.friction);
            EXPECT_EQ(o->m_awake, c.awake);
            EXPECT_EQ(o->m_kinematic, c.kinematic);
            EXPECT_EQ(o->m_collisionGroup, 3);
            EXPECT_EQ(o->m_pShapePoints[0], 1.0f);
        }
        // The event table was found where the version puts it.
        ASSERT_NE(o->FindEvent(0, 0), nullptr);
        ASSERT_NE(o->FindEvent(3, 1), nullptr);
        EXPECT_NE(o->FindEvent(3, 1)->m_code, nullptr);
        // Only subtype 1 of type 3 was declared, so lookups match type and subtype exactly.
        EXPECT_EQ(o->FindEvent(3, 0), nullptr);
        // Each case ends the world so the next load starts from empty tables.
        World_End();
    }
}

// The sprite word 0x80000005 loads as sprite 5, and its top bit is kept in ObjectMarkerWord
// instead of the index; -1 stays -1.
TEST_F(ObjectLoadTest, SpriteMarkerAndTheHiddenObject)
{
    std::string text = kCode;
    text += "object marked\n sprite 0x80000005\nend\nobject plain\n sprite -1\nend\n";
    // Adds o2 to o9, so the chunk holds ten objects (indices 0 to 9).
    for (int i = 2; i < 10; ++i)
        text += "object o" + std::to_string(i) + "\nend\n";
    ASSERT_TRUE(Load(text)) << log_;
    EXPECT_EQ(Object_Get(0)->m_spriteIndex, 5);
    EXPECT_EQ(Object_Get(1)->m_spriteIndex, -1);
    EXPECT_EQ(ObjectMarkerWord, 0x80000000u);
    // The hidden object is appended right after the ten loaded ones, and it and each later
    // Object_Add are named with the prefix plus their index.
    EXPECT_EQ(HiddenObjectIndex, 10);
    EXPECT_STREQ(Object_GetName(10), "__VXInternalObject__10");
    EXPECT_EQ(Object_Add(), 11);
    EXPECT_STREQ(Object_GetName(11), "__VXInternalObject__11");
    EXPECT_EQ(Object_FindByName("o7"), 7);
    EXPECT_EQ(Object_FindByName("nothing"), -1);
    // An index past the last object yields the placeholder name rather than failing.
    EXPECT_STREQ(Object_GetName(12), "<undefined>");
}

TEST_F(ObjectLoadTest, EventsAreInheritedFromTheNearestAncestor)
{
    // grand (0): create c, draw c; parent (1): create d; child (2): step c.
    ASSERT_TRUE(Load(std::string(kCode) +
                     "object grand\n event 0 0 c\n event 8 0 c\nend\n"
                     "object parent\n parent 0\n event 0 0 d\n event 3 0 d\nend\n"
                     "object child\n parent 1\n event 3 0 c\nend\n"))
        << log_;
    CGameObject* child = Object_Get(2);
    // The child declares no create event of its own; FindEvent must walk up to find one.
    EXPECT_EQ(child->FindOwnEvent(0, 0), nullptr);
    ASSERT_NE(child->FindEvent(0, 0), nullptr);
    EXPECT_EQ(child->FindEvent(0, 0)->m_owner, 1);                      // the parent's, not the grandparent's
    // FindEvent hands back the ancestor's own event object, not a copy, and the nearest ancestor
    // that has the event wins over farther ones.
    EXPECT_EQ(child->FindEvent(0, 0), Object_Get(1)->FindOwnEvent(0, 0));  // the same event, shared
    EXPECT_EQ(child->FindOwnEvent(3, 0)->m_owner, 2);
    EXPECT_EQ(child->FindEvent(8, 0)->m_owner, 0);                      // reaches the grandchild
    EXPECT_TRUE(Object_HasAncestor(child, 0));
    // An object is not counted as its own ancestor.
    EXPECT_FALSE(Object_HasAncestor(child, 2));
    // Dropping the inherited entries leaves only the events the child declared itself.
    child->RemoveInheritedEvents();
    EXPECT_EQ(child->FindEvent(0, 0), nullptr);
    EXPECT_NE(child->FindEvent(3, 0), nullptr);
}

TEST_F(ObjectLoadTest, CollisionEventsCoverTheOtherObjectsDescendants)
{
    // A (0) collides with B (1) and has its own event for C (2, child of B);
    // E (4, child of C); D (3) is a child of A.
    ASSERT_TRUE(Load(std::string(kCode) +
                     "object A\n event 4 1 c\n event 4 2 d\nend\n"
                     "object B\nend\n"
                     "object C\n parent 1\nend\n"
                     "object D\n parent 0\nend\n"
                     "object E\n parent 2\nend\n"
                     "object F\n event 4 1 c\nend\n"))
        << log_;
    CGameObject* a = Object_Get(0);
    CEvent* withB = a->FindEvent(4, 1);
    CEvent* withC = a->FindEvent(4, 2);
    ASSERT_NE(withB, nullptr);
    ASSERT_NE(withC, nullptr);
    // A's event with B would also cover C as B's child, but A's own event for C takes that slot.
    EXPECT_NE(withB, withC);                  // A's own (4, C) stays
    // C's child E then takes the event chosen for C, the nearest covered ancestor, not B's.
    EXPECT_EQ(a->FindEvent(4, 4), withC);     // ... and covers C's child E
    // F has only the event with B, so both C and E (B's descendants) map to that one event.
    EXPECT_EQ(Object_Get(5)->FindEvent(4, 2), Object_Get(5)->FindEvent(4, 1));  // F: B's event covers C
    EXPECT_EQ(Object_Get(5)->FindEvent(4, 4), Object_Get(5)->FindEvent(4, 1));  // and E
    CGameObject* d = Object_Get(3);
    // D gets A's table after the expansion, so even the (4, 4) entry for E is shared with A.
    EXPECT_EQ(d->FindEvent(4, 1), withB);     // the child of A inherits both
    EXPECT_EQ(d->FindEvent(4, 2), withC);
    EXPECT_EQ(d->FindEvent(4, 4), withC);
}

TEST_F(ObjectLoadTest, EventListsCoverTheirSubtypeRanges)
{
    // Object 1 is an empty slot, and b (2) inherits all of a's events; subtypes 13 of type 2 and
    // 78 of type 8 are declared but must get no list.
    ASSERT_TRUE(Load(std::string(kCode) +
                     "object a\n event 2 12 c\n event 2 13 c\n event 8 77 c\n event 8 78 c\n"
                     " event 5 200 c\n event 9 129 c\n event 10 255 c\nend\n"
                     "object-empty\n"
                     "object b\n parent 0\nend\n"))
        << log_;
    Object_CreateEventLists();
    // Copies a list's indices out, or gives an empty vector when no list exists for that type and
    // subtype.
    auto list = [](int type, int subtype) {
        ObjectEventList* l = Object_EventList(type, subtype);
        return l == nullptr ? std::vector<int32_t>{} : std::vector<int32_t>(l->items, l->items + l->count);
    };
    const std::vector<int32_t> both{0, 2};
    EXPECT_EQ(list(2, 12), both);  // the child inherits; the hole is skipped
    EXPECT_TRUE(list(2, 13).empty());
    EXPECT_EQ(list(8, 77), both);
    EXPECT_TRUE(list(8, 78).empty());
    // Key lists reach every key code, F12 (129) included.
    EXPECT_EQ(list(5, 200), both);
    EXPECT_EQ(list(9, 129), both);
    EXPECT_EQ(list(10, 255), both);
    // A rebuild resets the counts.
    Object_CreateEventLists();
    EXPECT_EQ(list(2, 12), both);
}

TEST_F(ObjectLoadTest, CollisionPairsOnlyWhenWanted)
{
    struct Case {
        const char* name;
        const char* features;
        const char* extra;
        int32_t pairs;
    } cases[] = {
        {"option bit 57", "0x0200000000000000", "", 2},
        {"a managed object", "0", "object m\n managed 1\nend\n", 2},
        {"an object using physics", "0", "object p\n physics 1 0 0 0 0 0 0 0\nend\n", 2},
        {"none of them", "0", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<GameBuilderError> errors;
        // a has collision events with b (1) and with itself (0), which are the two pairs expected;
        // z (2) has none.
        ASSERT_TRUE(GameBuilder_Build(std::string("header\n version 17\n features ") + c.features + "\nend\n" + kCode +
                                          "object a\n event 4 1 c\n event 4 0 c\nend\nobject b\nend\n"
                                          "object z\nend\n" + c.extra,
                                      file_, errors));
        ASSERT_TRUE(LoadFile()) << log_;
        Object_CreateEventLists();
        EXPECT_EQ(Object_CollisionPairCount(), c.pairs);
        // The pairs are recorded only in the three wanted cases; in the last case the count is 0
        // and neither lookup finds one.
        EXPECT_EQ(Object_HasCollisionPair(1, 0), c.pairs != 0);
        EXPECT_EQ(Object_HasCollisionPair(0, 0), c.pairs != 0);
        EXPECT_FALSE(Object_HasCollisionPair(2, 0));
        // Flag 0x8 on both sides either way.
        EXPECT_TRUE(Object_Get(0)->m_flags & OBJECT_FLAG_COLLISIONS);
        EXPECT_TRUE(Object_Get(1)->m_flags & OBJECT_FLAG_COLLISIONS);
        EXPECT_FALSE(Object_Get(2)->m_flags & OBJECT_FLAG_COLLISIONS);
        // The collision timing line is logged in every case, even when no pairs are recorded.
        EXPECT_NE(log_.find("Collision Event time(microsecs)="), std::string::npos);
        // Objects without collision events and their descendants are marked
        // for the tree; a branch with collision events is not walked.
        Object_Get(2)->MarkCollisionTreeUsers();
        EXPECT_TRUE(Object_Get(2)->m_flags & OBJECT_FLAG_IN_TREE);
        // a has collision events, so marking from it sets nothing on it.
        Object_Get(0)->MarkCollisionTreeUsers();
        EXPECT_FALSE(Object_Get(0)->m_flags & OBJECT_FLAG_IN_TREE);
        World_End();
    }
}

TEST_F(ObjectLoadTest, AParentLoopIsCutAtLoad)
{
    // a, b and c form a parent loop (a to c to b to a), and d names itself as its parent.
    ASSERT_TRUE(Load(std::string(kCode) +
                     "object a\n parent 2\n event 0 0 c\nend\n"
                     "object b\n parent 0\n event 3 0 c\nend\n"
                     "object c\n parent 1\nend\n"
                     "object d\n parent 3\nend\n"))
        << log_;
    EXPECT_NE(log_.find("is its own ancestor"), std::string::npos) << log_;
    // Every walk up the parents ends.
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(Object_HasAncestor(Object_Get(i), 99)) << i;
        int32_t steps = 0;
        // The step cap keeps the test from hanging if a loop were left in place; reaching 10 steps
        // counts as a failure.
        for (CGameObject* o = Object_Get(i); o != nullptr && steps < 10; o = o->m_pParent)
            ++steps;
        EXPECT_LT(steps, 10) << i;
    }
    CInstance* instance = Create(2);
    // The walks over objects 0 to 2 must finish and together return three entries for the single
    // instance of c.
    EXPECT_EQ(Walk(0).size() + Walk(1).size() + Walk(2).size(), 3u);
    (void)instance;
    // Building the event lists also walks the parents, so it must finish on the cut chains.
    Object_CreateEventLists();
}

TEST_F(ObjectLoadTest, DamagedChunksAreLoadErrors)
{
    struct Case {
        const char* name;
        // Offsets are counted from the start of the OBJT payload, where word 0 holds the object
        // count and word 4 the first entry's offset.
        size_t at;      // from the OBJT payload
        uint32_t value; // written over the word there
        bool fromEntry; // at counts from the first entry instead
    } cases[] = {
        {"object count beyond the chunk", 0, 0x10000000, false},
        {"entry offset outside the file", 4, 0xFFFFFFF0, false},
        {"name outside the file", 0, 0xFFFFFF00, true},
        {"event type count beyond the file", 36 + 48 + 8, 0x40000000, true},
        {"event type offset outside the file", 36 + 48 + 12, 0xFFFFFFF0, true},
        {"point count beyond the file", 36 + 32, 0x20000000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<GameBuilderError> errors;
        // A point and an event give the entry a point count and an event table, so every offset in
        // the cases exists.
        ASSERT_TRUE(GameBuilder_Build(std::string("header\n version 17\nend\n") + kCode +
                                          "object a\n point 0 0\n event 0 0 c\nend\n",
                                      file_, errors));
        const size_t objt = ChunkAt("OBJT");
        ASSERT_NE(objt, 0u);
        // The first entry's offset read at payload + 4 is a file offset, so fromEntry cases add
        // c.at to it directly.
        const size_t at = c.fromEntry ? Get32(objt + 4) + c.at : objt + c.at;
        Put32(at, c.value);
        // Setting -1 first proves that the failed load itself set the exit status to 1.
        ExitStatus() = -1;
        EXPECT_FALSE(LoadFile());
        EXPECT_EQ(ExitStatus(), 1);
        World_End();
    }
    // A code index beyond the CODE chunk.
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(std::string("header\n version 17\nend\n") + kCode + "object a\n event 0 0 c\nend\n",
                                  file_, errors));
    // Follows the offsets from the entry: the word at 36 + 48 + 4 leads to the event type table,
    // its word at + 4 to the event record, and the record's word at + 8 to the data whose word at
    // + 32 becomes code index 7, with only c and d in the CODE chunk.
    const size_t entry = Get32(ChunkAt("OBJT") + 4);
    const size_t typeTable = entry + 36 + 48 + 4;
    const size_t eventRecord = Get32(Get32(typeTable) + 4);
    Put32(Get32(eventRecord + 8) + 32, 7);
    ExitStatus() = -1;
    EXPECT_FALSE(LoadFile());
    EXPECT_EQ(ExitStatus(), 1);
}

} // namespace
