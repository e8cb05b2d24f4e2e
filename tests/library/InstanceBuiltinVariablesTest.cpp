// The per-instance rows of the built-in variable table over the world's
// instances, with the table built and the world's owner installed by the
// runner's own start-up routine (Runner_InitBuiltinVariables) and objects
// loaded from a builder-made game: motion couplings, image and sprite rows,
// identity, alarms, the path-and-timeline record, depth, and the physics rows
// without a physics object.
#include <cmath>
#include <cstring>

#include "library/Variable_BuiltIn.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "shell/Runner_Variables.h"
#include "world/Motion_Seams.h"
#include "world/Room_Class.h"
#include "world/WorldTestSupport.h"

namespace {

// The index that means "no index" for every getter and setter below.
constexpr int32_t kInstanceBuiltinVariablesNoIndex = ARRAY_INDEX_WHOLE;

// Builds the variable table with the runner's start-up, loads one object and registers two
// sprites: one of 4 frames and one of 10 frames, 16 x 8 with origin (3, 2). It then creates one
// instance of object 0 for the tests to read and write.
class InstanceBuiltinVariablesTest : public world_test::WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        Runner_InitBuiltinVariables();
        ASSERT_TRUE(Load("object thing\nend\n")) << log_;
        four_.frameCount = 4;
        ten_.frameCount = 10;
        ten_.width = 16;
        ten_.height = 8;
        ten_.originX = 3;
        ten_.originY = 2;
        // The returned indices are what sprite_index is set to below.
        fourIndex_ = WorldSprites_Add(&four_);
        tenIndex_ = WorldSprites_Add(&ten_);
        inst_ = Create(0);
    }
    void TearDown() override
    {
        // Sprites are cleared before the table is ended, mirroring SetUp's order.
        WorldSprites_Clear();
        Runner_EndBuiltinVariables();
        WorldTest::TearDown();
    }

    RValue Get(const char* name, int32_t index = kInstanceBuiltinVariablesNoIndex) { return GetOn(inst_, name, index); }
    // Looks the row up by name and reads it through the access hook into a value that starts
    // unset. An unknown name or a refused read fails the test but still returns.
    static RValue GetOn(VXObjectBase* self, const char* name, int32_t index = kInstanceBuiltinVariablesNoIndex)
    {
        RValue out;
        SetUnset(&out);
        const int32_t id = FindBuiltinVariable(name);
        EXPECT_GE(id, 0) << name;
        EXPECT_TRUE(g_BuiltinVariableAccessHooks.get(id, self, index, &out)) << name;
        return out;
    }
    // Also fails the test when the row answers with anything but a real.
    double Real(const char* name, int32_t index = kInstanceBuiltinVariablesNoIndex)
    {
        const RValue v = Get(name, index);
        EXPECT_EQ(ValueKind(v), VALUE_REAL) << name;
        return v.val;
    }
    // Returns the setter's own answer, so tests can assert that a write was accepted.
    bool Set(const char* name, double value, int32_t index = kInstanceBuiltinVariablesNoIndex)
    {
        RValue v;
        SetReal(&v, value);
        return g_BuiltinVariableAccessHooks.set(FindBuiltinVariable(name), inst_, index, &v);
    }

    WorldMaskSprite four_, ten_;
    int32_t fourIndex_ = -1, tenIndex_ = -1;
    CInstance* inst_ = nullptr;
};

// x is stored in the instance as a float, and 12.5 survives that exactly. The same row id written
// on a struct changes the struct only.
TEST_F(InstanceBuiltinVariablesTest, TheRunnersStartUpInstallsTheWorld)
{
    EXPECT_FALSE(BuiltinVariables_IsStandIn(BuiltinRowOwner::Instance));
    ASSERT_TRUE(Set("x", 12.5));
    EXPECT_EQ(inst_->i_x, 12.5f);
    EXPECT_EQ(Real("x"), 12.5);
    // A plain struct keeps its own x; the instance is untouched.
    VXObjectBase* object = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    RValue v;
    SetReal(&v, 99);
    EXPECT_TRUE(Variable_SetValue(object, FindBuiltinVariable("x"), kInstanceBuiltinVariablesNoIndex, &v));
    EXPECT_EQ(inst_->i_x, 12.5f);
}

// Components follow y pointing down: direction 270 with speed 2 gives vspeed +2. Components 3 and
// -4 give speed 5 and a direction of atan2(4, 3), about 53.13 degrees. 450 stores 90, so speed 1
// gives vspeed -1.
TEST_F(InstanceBuiltinVariablesTest, MotionRowsKeepDirectionSpeedAndComponentsTogether)
{
    struct Step {
        const char* name;
        double value;
    };
    struct Case {
        std::vector<Step> writes;
        double hspeed, vspeed, direction, speed;
    } cases[] = {
        // -90 stores 270; speed 2 then gives exact components.
        {{{"direction", -90}, {"speed", 2}}, 0, 2, 270, 2},
        {{{"hspeed", 3}, {"vspeed", -4}}, 3, -4, std::atan2(4.0, 3.0) * 180 / M_PI, 5},
        {{{"direction", 450}, {"speed", 1}}, 0, -1, 90, 1},
    };
    for (const Case& c : cases) {
        // All four fields are zeroed so each case starts from rest.
        inst_->i_hspeed = inst_->i_vspeed = inst_->i_direction = inst_->i_speed = 0;
        for (const Step& s : c.writes)
            ASSERT_TRUE(Set(s.name, s.value)) << s.name;
        EXPECT_EQ(Real("hspeed"), c.hspeed);
        EXPECT_EQ(Real("vspeed"), c.vspeed);
        EXPECT_NEAR(Real("direction"), c.direction, 1e-4);
        EXPECT_EQ(Real("speed"), c.speed);
    }
    // Writing the current speed changes nothing: directly written
    // components stay.
    inst_->i_hspeed = 7;
    // Writing the same speed leaves hspeed 7, even though it no longer agrees with speed and
    // direction.
    ASSERT_TRUE(Set("speed", inst_->i_speed));
    EXPECT_EQ(Real("hspeed"), 7);
}

// Writing the current depth queues nothing, while a new depth queues the instance once. The queue
// is cleared on both sides so no other test sees the entry.
TEST_F(InstanceBuiltinVariablesTest, DepthWritesQueueOnlyAChange)
{
    PendingInstanceLists.depthChange.Clear();
    ASSERT_TRUE(Set("depth", inst_->i_depth));
    EXPECT_FALSE(PendingInstanceLists.depthChange.Contains(inst_));
    ASSERT_TRUE(Set("depth", -10));
    EXPECT_EQ(Real("depth"), -10);
    EXPECT_TRUE(PendingInstanceLists.depthChange.Contains(inst_));
    PendingInstanceLists.depthChange.Clear();
}

// image_index 57 is kept past 4 frames, and changing the sprite resets it to 0.
TEST_F(InstanceBuiltinVariablesTest, ImageAndSpriteRows)
{
    ASSERT_TRUE(Set("sprite_index", fourIndex_));
    ASSERT_TRUE(Set("image_index", 57));
    EXPECT_EQ(Real("image_index"), 57);  // never wrapped here
    EXPECT_EQ(Real("image_number"), 4);
    ASSERT_TRUE(Set("sprite_index", tenIndex_));
    EXPECT_EQ(Real("image_index"), 0);
    EXPECT_EQ(Real("image_number"), 10);

    // With speed 0, image_single -1 sets speed 1. image_single 2 sets the index to 2 and the speed
    // to 0, and any later speed write makes image_single read -1 again.
    ASSERT_TRUE(Set("image_speed", 0));
    ASSERT_TRUE(Set("image_single", -1));
    EXPECT_EQ(Real("image_speed"), 1);
    ASSERT_TRUE(Set("image_single", 2));
    EXPECT_EQ(Real("image_index"), 2);
    EXPECT_EQ(Real("image_speed"), 0);
    EXPECT_EQ(Real("image_single"), 2);
    ASSERT_TRUE(Set("image_speed", 0.5));
    EXPECT_EQ(Real("image_single"), -1);

    // The sprite's size and origin scaled; 0 without a sprite.
    ASSERT_TRUE(Set("image_xscale", 2));
    struct Case {
        const char* name;
        double withSprite;
    } sizes[] = {{"sprite_width", 32}, {"sprite_height", 8}, {"sprite_xoffset", 6}, {"sprite_yoffset", 2}};
    for (const Case& c : sizes)
        EXPECT_EQ(Real(c.name), c.withSprite) << c.name;
    ASSERT_TRUE(Set("sprite_index", 77));
    for (const Case& c : sizes)
        EXPECT_EQ(Real(c.name), 0) << c.name;

    // The plain-transform flag follows alpha and blend.
    ASSERT_TRUE(Set("image_xscale", 1));
    ASSERT_TRUE(Set("image_alpha", 1));
    EXPECT_TRUE(inst_->m_instFlags & IF_PLAIN_TRANSFORM);
    ASSERT_TRUE(Set("image_blend", 0xFF));
    EXPECT_EQ(Real("image_blend"), 0xFF);
    EXPECT_FALSE(inst_->m_instFlags & IF_PLAIN_TRANSFORM);
}

TEST_F(InstanceBuiltinVariablesTest, IdentityFlagsAndAlarms)
{
    // The id reads back as a reference whose low bits, 0x186A0, are the 100000 set here.
    inst_->i_id = 100000;
    const RValue id = Get("id");
    EXPECT_EQ(ValueKind(id), VALUE_REF);
    EXPECT_EQ(uint64_t(id.v64), 0x7FF80000000186A0ULL);
    EXPECT_EQ(Real("object_index"), 0);

    struct Case {
        const char* name;
        uint32_t flag;
    } flags[] = {{"visible", IF_VISIBLE}, {"persistent", IF_PERSISTENT}, {"solid", IF_SOLID}};
    for (const Case& c : flags) {
        // Flags round the written value, so 0.4 clears each flag and 0.6 sets it.
        ASSERT_TRUE(Set(c.name, 0.4));  // rounds to 0
        EXPECT_FALSE(inst_->m_instFlags & c.flag) << c.name;
        EXPECT_EQ(Real(c.name), 0) << c.name;
        ASSERT_TRUE(Set(c.name, 0.6));
        EXPECT_TRUE(inst_->m_instFlags & c.flag) << c.name;
        EXPECT_EQ(Real(c.name), 1) << c.name;
    }

    // alarm: 0-11 by index, no index is alarm 0, other indices read -1 and
    // store nothing.
    ASSERT_TRUE(Set("alarm", 5.9, 3));
    EXPECT_EQ(inst_->i_timer[3], 5);
    ASSERT_TRUE(Set("alarm", 8));
    EXPECT_EQ(inst_->i_timer[0], 8);
    EXPECT_EQ(Real("alarm"), 8);
    // Out-of-range writes are still accepted; they read -1, and no timer ends up holding 44.
    for (int32_t index : {12, -1, 1000}) {
        ASSERT_TRUE(Set("alarm", 44, index));
        EXPECT_EQ(Real("alarm", index), -1) << index;
    }
    for (int32_t t = 0; t < 12; ++t)
        EXPECT_NE(inst_->i_timer[t], 44) << t;
}

// Before any write, reads give defaults and create no record. The first write creates one, with
// path_index -1, timeline_speed 1 and timeline_position 0.
TEST_F(InstanceBuiltinVariablesTest, PathAndTimelineRecord)
{
    ASSERT_EQ(inst_->m_pPathTimeline, nullptr);
    struct Case {
        const char* name;
        double value;
    } fresh[] = {{"timeline_position", -1}, {"timeline_speed", -1}, {"timeline_index", -1},
                 {"path_index", -1},        {"path_speed", 0},       {"path_position", 0}};
    for (const Case& c : fresh)
        EXPECT_EQ(Real(c.name), c.value) << c.name;
    ASSERT_EQ(inst_->m_pPathTimeline, nullptr);  // reads make no record

    ASSERT_TRUE(Set("path_speed", 2));
    ASSERT_NE(inst_->m_pPathTimeline, nullptr);
    EXPECT_EQ(Real("path_speed"), 2);
    EXPECT_EQ(Real("path_index"), -1);
    EXPECT_EQ(Real("timeline_speed"), 1);
    EXPECT_EQ(Real("timeline_position"), 0);

    // path_position 3 reads back as 1. path_endaction 2.6 is rounded to 3, and timeline_running is
    // rounded to 0 or 1.
    ASSERT_TRUE(Set("path_position", 3));  // clamped
    EXPECT_EQ(Real("path_position"), 1);
    ASSERT_TRUE(Set("path_endaction", 2.6));
    EXPECT_EQ(Real("path_endaction"), 3);
    ASSERT_TRUE(Set("timeline_running", 0.4));
    EXPECT_EQ(Real("timeline_running"), 0);
    ASSERT_TRUE(Set("timeline_running", 1));
    EXPECT_EQ(Real("timeline_running"), 1);
}

// Without a physics object the rows read undefined. Without a room, a room-bound write succeeds
// and does nothing, and an object-bound write raises an error naming the object.
TEST_F(InstanceBuiltinVariablesTest, PhysicsRowsWithoutAPhysicsObject)
{
    EXPECT_EQ(ValueKind(Get("phy_speed_x")), VALUE_UNDEFINED);
    EXPECT_EQ(ValueKind(Get("phy_rotation")), VALUE_UNDEFINED);
    // No room: the room-bound setter does nothing and succeeds; the indexed
    // rows read undefined.
    ASSERT_EQ(Room_Current(), nullptr);
    EXPECT_TRUE(Set("phy_speed_x", 4));
    EXPECT_EQ(ValueKind(Get("phy_collision_x")), VALUE_UNDEFINED);
    // A setter that needs only the object names it.
    EXPECT_EQ(ErrorOf([&] { Set("phy_rotation", 4); }),
              "Can not set the physics property for object \"thing\", as physics have not been enabled for this "
              "object.");

    // With a room, the indexed rows raise an error that includes the index, the whole-array index
    // included, and room-bound writes raise the room error. The room is unset before it is
    // deleted, so the current room never points at freed memory.
    auto* room = new CRoom();
    Room_SetCurrent(room);
    struct Case {
        const char* name;
        int32_t index;
    } cases[] = {{"phy_collision_x", kInstanceBuiltinVariablesNoIndex}, {"phy_col_normal_y", -3}};
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOf([&] { Get(c.name, c.index); }),
                  std::string("Invalid index passed to ") + c.name + " " + std::to_string(c.index))
            << c.name;
    EXPECT_EQ(ErrorOf([&] { Set("phy_speed_x", 4); }),
              "Can not set any physics properties as physics has not been in this room.");
    Room_SetCurrent(nullptr);
    delete room;
}

} // namespace
