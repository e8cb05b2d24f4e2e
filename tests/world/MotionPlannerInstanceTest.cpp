// The linear and potential planners against real instances: the free tests
// are the ones start-up installs (place_free, place_empty, place_meeting
// through the collision tree), and the boxes are the ones the instances'
// sprites give, so the mover's own box meets a wall before its origin does.
// Boxes meet when they share more than an edge (and, unrounded, a pixel).
#include <cmath>
#include <memory>
#include <vector>

#include "WorldTestSupport.h"
#include "world/Collision_Query.h"
#include "world/Command_Main.h"
#include "world/Motion_Plan.h"
#include "world/Motion_Seams.h"
#include "world/Option_Main.h"
#include "world/Path_Class.h"

namespace {

using world_test::WorldTest;

// 0 wall: solid; 1 crate: not solid; both 10 × 10 boxes at their position.
// 2 mover: a 4 × 4 box about its position.
const char* const kPlannerGame =
    "object wall\n sprite 0\n solid 1\nend\n"
    "object crate\n sprite 0\nend\n"
    "object mover\n sprite 1\nend\n";

class PlannerInstanceTest : public WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        ASSERT_TRUE(Load(kPlannerGame)) << log_;
        MotionObstacles.clear();
        GameOptions.switches[OPTION_ROUND_BBOXES] = 0;
        WorldSprites_Clear();
        ASSERT_EQ(Sprite(10, 10, 0, 0), 0);
        ASSERT_EQ(Sprite(4, 4, 2, 2), 1);
        g_pCurrentRoom = &room_;
        CollisionTree_Rebuild(true);
        savedSettings_ = PotentialSettings;
    }
    void TearDown() override
    {
        PotentialSettings = savedSettings_;
        WorldSprites_Clear();
        sprites_.clear();
        WorldTest::TearDown();
    }
    int32_t Sprite(int32_t w, int32_t h, int32_t ox, int32_t oy)
    {
        auto sprite = std::make_unique<WorldMaskSprite>();
        sprite->width = w;
        sprite->height = h;
        sprite->bboxRight = static_cast<float>(w - 1);
        sprite->bboxBottom = static_cast<float>(h - 1);
        sprite->originX = ox;
        sprite->originY = oy;
        const int32_t index = WorldSprites_Add(sprite.get());
        sprites_.push_back(std::move(sprite));
        return index;
    }
    static CInstance* Place(int32_t object, float x, float y)
    {
        return Command_InstanceCreateDepth(object, 0, nullptr, nullptr, x, y);
    }
    std::vector<std::unique_ptr<WorldMaskSprite>> sprites_;
    PotentialSettingsT savedSettings_;
};

TEST_F(PlannerInstanceTest, StepsAndPathsMeetTheInstancesBoxes)
{
    // The hooks are start-up's, not the in-tree obstacle set (left empty).
    ASSERT_NE(MotionFreeHooks.placeFree, nullptr);
    ASSERT_NE(MotionFreeHooks.placeEmpty, nullptr);
    ASSERT_NE(MotionFreeHooks.placeMeeting, nullptr);
    CInstance* wall = Place(0, 20, -5);  // [20, 30] × [-5, 5]
    CInstance* crate = Place(1, -5, 20);  // [-5, 5] × [20, 30]
    CInstance* mover = Place(2, 0, 0);
    ASSERT_NE(wall, nullptr);
    ASSERT_NE(crate, nullptr);
    ASSERT_NE(mover, nullptr);
    EXPECT_TRUE(Command_PlaceFree(mover, 0, 0));
    EXPECT_FALSE(Command_PlaceFree(mover, 25, 0));

    enum Planner { Linear, Potential };
    const struct Case {
        const char* what;
        Planner planner;
        float maxRotation;  // potential only
        float x, y, direction, xg, yg, step;
        int32_t object;
        bool checkAll;
        bool result;
        float ex, ey, edirection;
    } cases[] = {
        {"linear: blocked goal within reach", Linear, 0, 0, 0, 0, 25, 0, 40, -3, false, true, 0, 0, 0},
        {"linear: free goal within reach", Linear, 0, 0, 0, 0, 10, 0, 40, -3, false, true, 10, 0, 0},
        {"linear: a step toward the goal", Linear, 0, 0, 0, 0, 0, -30, 4, -3, false, false, 0, -4, 90},
        {"linear: the wall stops the step", Linear, 0, 16, 0, 0, 100, 0, 4, -3, false, false, 16, 0, 0},
        // The origin (19) stays left of the wall; the box (to 21) does not.
        {"linear: the mover's box meets the wall", Linear, 0, 17, 0, 0, 100, 0, 2, -3, false, false, 17, 0, 0},
        {"linear: a crate is not solid", Linear, 0, 0, 16, 0, 0, 100, 4, -3, false, false, 0, 20, 270},
        {"linear: the crate's object blocks", Linear, 0, 0, 16, 0, 0, 100, 4, 1, false, false, 0, 16, 0},
        {"linear: check-all blocks at any instance", Linear, 0, 0, 16, 0, 0, 100, 4, -3, true, false, 0, 16, 0},
        {"linear: another object's wall is no obstacle", Linear, 0, 0, 16, 0, 0, 100, 4, 0, false, false, 0, 20, 270},
        {"potential: blocked goal within reach", Potential, 30, 0, 0, 0, 25, 0, 40, -3, false, true, 0, 0, 0},
        {"potential: a step toward the goal", Potential, 30, 0, 0, 90, 0, -30, 4, -3, false, false, 0, -4, 90},
        // Ahead at ±30° the box still overlaps the wall's corner: turn on the spot.
        {"potential: the wall stops, turn on the spot", Potential, 30, 10, 0, 0, 100, 0, 4, -3, false, false, 10, 0,
         30},
        // −40° (tried before +40°) is the first direction whose look-ahead clears it.
        {"potential: the wall deflects", Potential, 60, 10, 0, 0, 100, 0, 4, -3, false, false,
         10 + 4 * std::cos(40 * 3.14159265f / 180), 4 * std::sin(40 * 3.14159265f / 180), 320},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Motion_PotentialSettings(true, c.maxRotation, 10, 3);
        mover->SetPosition(c.x, c.y);
        mover->SetDirection(c.direction);
        const bool result = c.planner == Linear
                                ? Motion_LinearStep(mover, c.object, c.checkAll, c.xg, c.yg, c.step)
                                : Motion_PotentialStep(mover, c.object, c.checkAll, c.xg, c.yg, c.step);
        EXPECT_EQ(result, c.result);
        EXPECT_NEAR(mover->i_x, c.ex, 1e-4);
        EXPECT_NEAR(mover->i_y, c.ey, 1e-4);
        EXPECT_NEAR(mover->i_direction, c.edirection, 1e-3);
    }

    // The path forms: the linear one stops at the wall and fails; the
    // potential one goes round it through free places to the goal. Both put
    // the mover back.
    const int32_t p = Path_Add();
    Motion_PotentialSettings(true, 30, 10, 3);
    mover->SetPosition(0, 0);
    mover->SetDirection(0);
    EXPECT_FALSE(Motion_LinearPath(mover, p, -3, false, 60, 0, 4));
    EXPECT_TRUE(Motion_LinearPath(mover, p, -3, false, 0, -40, 4));
    ASSERT_TRUE(Motion_PotentialPath(mover, p, -3, false, 60, 0, 2, 3));
    const CPath* path = Path_Find(p);
    ASSERT_GE(path->Count(), 2);
    EXPECT_EQ(path->GetPoint(path->Count() - 1).x, 60.0f);
    EXPECT_EQ(path->GetPoint(path->Count() - 1).y, 0.0f);
    for (int32_t k = 0; k < path->Count(); ++k)
        EXPECT_TRUE(Command_PlaceFree(mover, path->GetPoint(k).x, path->GetPoint(k).y)) << "point " << k;
    EXPECT_LE(path->Length(), 3 * 60.0f);
    EXPECT_EQ(mover->i_x, 0.0f);
    EXPECT_EQ(mover->i_y, 0.0f);
    EXPECT_EQ(mover->i_direction, 0.0f);
}

} // namespace
