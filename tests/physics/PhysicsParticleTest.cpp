// The particle layer against its invariants: a lone particle falls by
// exactly g x gravity scale x dt a sub-step; poured water stays inside a box
// and out of its walls; counts hold without deletions; a region delete
// removes exactly what lies inside and the step compacts; walls stay put; a
// rigid group keeps its shape; the maximum count holds.
#include <gtest/gtest.h>

#include <box2d/box2d.h>

#include <cmath>

#include "physics/PhysicsWorld_Class.h"

namespace {

// A static box open at the top: floor and two walls 1 m thick around the
// inside (0..20) x (0..10) m.
void OpenBox(CPhysicsWorld& w)
{
    b2BodyDef def;
    b2Body* body = w.world->CreateBody(&def);
    const struct {
        float cx, cy, hw, hh;
    } walls[] = {{10, 10.5f, 11, 0.5f}, {-0.5f, 5, 0.5f, 5.5f}, {20.5f, 5, 0.5f, 5.5f}};
    for (const auto& wall : walls) {
        b2PolygonShape shape;
        shape.SetAsBox(wall.hw, wall.hh, b2Vec2(wall.cx, wall.cy), 0);
        b2FixtureDef fd;
        fd.shape = &shape;
        fd.userData.pointer = reinterpret_cast<uintptr_t>(new PhysicsFilter{1, 1, 0});
        body->CreateFixture(&fd);
    }
}

TEST(PhysicsParticles, ALoneParticleFallsByGravityTimesScaleTimesStepExactly)
{
    CPhysicsWorld w(60, 0.1f);
    w.SetGravity(0, 10);
    w.particles.gravityScale = 0.5f;
    ParticleDef def;
    def.velocity.Set(1, 0);
    ASSERT_EQ(w.particles.Create(def), 0);
    b2Vec2 v(1, 0), p(0, 0);
    const float dt = 1.0f / 60;
    for (int frame = 0; frame < 30; ++frame) {
        w.Update(60, false);
        v += (dt * 0.5f) * b2Vec2(0, 10);
        p += dt * v;
    }
    EXPECT_EQ(w.particles.velocity[0].y, v.y);
    EXPECT_EQ(w.particles.velocity[0].x, 1.0f);
    EXPECT_EQ(w.particles.position[0].y, p.y);
}

constexpr int kRows = 50;

TEST(PhysicsParticles, PouredWaterSettlesInsideTheBoxAndOutOfItsWalls)
{
    CPhysicsWorld w(60, 0.1f);
    w.SetGravity(0, 10);
    OpenBox(w);
    w.particles.radius = 0.05f;
    // 10,000 particles in a block above the floor, inside the walls.
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < 200; ++x) {
            ParticleDef def;
            def.position.Set(0.5f + 0.095f * float(x), 2.0f + 0.095f * float(y));
            w.particles.Create(def);
        }
    ASSERT_EQ(w.particles.Count(), kRows * 200);
    for (int frame = 0; frame < 120; ++frame)
        w.Update(60, false);
    EXPECT_EQ(w.particles.Count(), kRows * 200) << "no particle is lost without deletions";
    int outside = 0;
    for (const b2Vec2& p : w.particles.position)
        outside += !(p.x > 0 && p.x < 20 && p.y < 10 && p.y > -5 && std::isfinite(p.x) && std::isfinite(p.y));
    EXPECT_EQ(outside, 0);
    float lowest = 0;
    for (const b2Vec2& p : w.particles.position)
        lowest = std::max(lowest, p.y);
    EXPECT_GT(lowest, 9.0f) << "the water reached the floor";
}

TEST(PhysicsParticles, ACircleDeleteTakesExactlyWhatIsInsideAndTheStepCompacts)
{
    CPhysicsWorld w(60, 0.1f);
    w.SetGravity(0, 0);
    ParticleDef def;
    for (int x = 0; x < 10; ++x) {
        def.position.Set(float(x) * 2, 0);
        def.category = x;
        w.particles.Create(def);
    }
    b2CircleShape circle;
    circle.m_radius = 3;  // holds x = 4, 6, 8 around 6
    EXPECT_EQ(w.particles.DestroyInShape(circle, b2Transform(b2Vec2(6, 0), b2Rot(0))), 3);
    EXPECT_EQ(w.particles.Count(), 10) << "zombies stay until the step ends";
    w.Update(60, false);
    ASSERT_EQ(w.particles.Count(), 7);
    const int kept[] = {0, 1, 5, 6, 7, 8, 9};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(w.particles.category[size_t(i)], kept[i]);
}

TEST(PhysicsParticles, WallsStayPutAndTheMaximumCountHolds)
{
    CPhysicsWorld w(60, 0.1f);
    w.SetGravity(0, 10);
    ParticleDef def;
    def.flags = PARTICLE_WALL;
    def.position.Set(3, 4);
    w.particles.Create(def);
    def.flags = 0;
    def.position.Set(3, 3.5f);  // falls onto the wall particle
    w.particles.Create(def);
    for (int frame = 0; frame < 60; ++frame)
        w.Update(60, false);
    EXPECT_EQ(w.particles.position[0], b2Vec2(3, 4));
    EXPECT_GT(w.particles.position[1].y, 3.5f) << "the water particle fell";

    w.particles.maxCount = 3;
    EXPECT_EQ(w.particles.Create(def), 2);
    EXPECT_EQ(w.particles.Create(def), -1);
    // A group makes the particles that fit.
    w.particles.maxCount = 10;
    b2PolygonShape box;
    box.SetAsBox(5, 5);
    ParticleGroupDef g;
    const int32_t id = w.particles.CreateGroup(g, box);
    ASSERT_EQ(id, 0);
    EXPECT_EQ(w.particles.Group(id)->count, 7);
    EXPECT_EQ(w.particles.Count(), 10);
    EXPECT_EQ(w.particles.CreateGroup(g, box), -1);
    // A shape far too large to search is refused before anything is made.
    w.particles.maxCount = 0;
    b2CircleShape huge;
    huge.m_radius = 1e7f;
    EXPECT_EQ(w.particles.CreateGroup(g, huge), -1);
    EXPECT_EQ(w.particles.Count(), 10);
}

TEST(PhysicsParticles, GroupsFillTheirShapeKeepContiguousRangesAndReuseIds)
{
    CPhysicsWorld w(60, 0.1f);
    w.SetGravity(0, 10);
    OpenBox(w);
    b2PolygonShape box;
    box.SetAsBox(1, 1);
    ParticleGroupDef def;
    def.groupFlags = PARTICLE_GROUP_RIGID;
    def.position.Set(5, 5);
    def.angle = 0.3f;
    const int32_t rigid = w.particles.CreateGroup(def, box);
    def.groupFlags = 0;
    def.position.Set(15, 5);
    const int32_t loose = w.particles.CreateGroup(def, box);
    ASSERT_EQ(rigid, 0);
    ASSERT_EQ(loose, 1);
    const ParticleGroup& g = *w.particles.Group(rigid);
    // A stride of 0.75 diameters (0.75 m) over a 2 m square: 3 x 3 points.
    EXPECT_EQ(g.count, 9);
    const CPhysicsParticles::GroupState s = w.particles.StateOf(g);
    EXPECT_NEAR(s.mass, 9 * 0.75f * 0.75f, 1e-5);
    std::vector<float> before;
    for (int32_t i = g.first; i < g.first + g.count; ++i)
        for (int32_t j = i + 1; j < g.first + g.count; ++j)
            before.push_back(b2Distance(w.particles.position[size_t(i)], w.particles.position[size_t(j)]));
    for (int frame = 0; frame < 120; ++frame)
        w.Update(60, false);
    size_t k = 0;
    for (int32_t i = g.first; i < g.first + g.count; ++i)
        for (int32_t j = i + 1; j < g.first + g.count; ++j)
            EXPECT_NEAR(b2Distance(w.particles.position[size_t(i)], w.particles.position[size_t(j)]), before[k++],
                        1e-3);
    EXPECT_GT(w.particles.StateOf(g).centre.y, 8.0f) << "the rigid group fell to the floor";
    // Deleting the first group frees id 0 for the next; the second group's
    // range shifts down when the step compacts.
    w.particles.DestroyGroup(rigid);
    w.Update(60, false);
    EXPECT_EQ(w.particles.Group(loose)->first, 0);
    EXPECT_EQ(w.particles.CreateGroup(def, box), 0);
    // Joining keeps the joined range contiguous.
    w.particles.JoinGroups(0, loose);
    EXPECT_EQ(w.particles.Group(loose), nullptr);
    const ParticleGroup& joined = *w.particles.Group(0);
    EXPECT_EQ(joined.count, 18);
    for (int32_t i = joined.first; i < joined.first + joined.count; ++i)
        EXPECT_EQ(w.particles.groupOf[size_t(i)], 0);
}

// How far the particle at index moved from where it was, after frames of a
// weightless world.
float DriftAfter(CPhysicsWorld& w, int32_t index, int frames)
{
    const b2Vec2 start = w.particles.position[size_t(index)];
    for (int frame = 0; frame < frames; ++frame)
        w.Update(60, false);
    return b2Distance(start, w.particles.position[size_t(index)]);
}

// A 3 x 3 group at (5, 5) whose corner particle is pulled 1.5 m away (out
// of every neighbour's reach): springs and triads bring it back, water
// leaves it where it is.
TEST(PhysicsParticles, SpringsAndTriadsPullADisplacedParticleBackWaterDoesNot)
{
    const struct {
        uint32_t flags;
        bool returns;
        int springs, triads;
    } cases[] = {{PARTICLE_WATER, false, 0, 0}, {PARTICLE_SPRING, true, 20, 0}, {PARTICLE_ELASTIC, true, 0, 8}};
    for (const auto& c : cases) {
        CPhysicsWorld w(60, 0.1f);
        w.SetGravity(0, 0);
        b2PolygonShape box;
        box.SetAsBox(1, 1);
        ParticleGroupDef def;
        def.flags = c.flags;
        def.position.Set(5, 5);
        const int32_t id = w.particles.CreateGroup(def, box);
        ASSERT_EQ(w.particles.Group(id)->count, 9);
        EXPECT_EQ(w.particles.SpringCount(), c.springs) << c.flags;
        EXPECT_EQ(w.particles.TriadCount(), c.triads) << c.flags;
        // The corner's distance from the centre particle (the group as a
        // whole moves towards the pulled particle: momentum holds).
        const float rest = b2Distance(w.particles.position[0], w.particles.position[4]);
        w.particles.position[0] += b2Vec2(-1.5f, -1.5f);
        DriftAfter(w, 0, 120);
        const float now = b2Distance(w.particles.position[0], w.particles.position[4]);
        if (c.returns)
            EXPECT_NEAR(now, rest, 0.1f) << c.flags;
        else
            EXPECT_NEAR(now, rest + 1.5f * std::sqrt(2.0f), 1e-3) << c.flags;
        // Bonds follow the compaction and die with their particles.
        w.particles.Destroy(4);
        w.Update(60, false);
        EXPECT_EQ(w.particles.Count(), 8);
        EXPECT_EQ(w.particles.SpringCount(), c.springs == 0 ? 0 : c.springs - 8) << c.flags;
        EXPECT_EQ(w.particles.TriadCount(), c.triads == 0 ? 0 : c.triads - 6) << c.flags;
    }
}

// Particles 0.9 diameters apart in a weightless world: plain water has no
// pressure there and stays; tensile particles draw together.
TEST(PhysicsParticles, SurfaceTensionDrawsALooseBlobTogether)
{
    float span[2] = {0, 0};
    for (int tensile = 0; tensile < 2; ++tensile) {
        CPhysicsWorld w(60, 0.1f);
        w.SetGravity(0, 0);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                ParticleDef def;
                def.flags = tensile ? uint32_t(PARTICLE_TENSILE) : 0u;
                def.position.Set(5 + 0.9f * float(x), 5 + 0.9f * float(y));
                w.particles.Create(def);
            }
        DriftAfter(w, 0, 60);
        span[tensile] = b2Distance(w.particles.position[0], w.particles.position[15]);
    }
    EXPECT_FLOAT_EQ(span[0], 0.9f * 3 * std::sqrt(2.0f));
    EXPECT_LT(span[1], span[0] - 0.3f);
    EXPECT_GT(span[1], 0.25f * span[0]) << "drawn together, not collapsed";
}

// A lone particle 0.2 m from a group particle: a solid group throws it out
// far faster than the plain pressure of a water group.
TEST(PhysicsParticles, ASolidGroupEjectsOtherParticles)
{
    float speed[2] = {0, 0};
    for (int solid = 0; solid < 2; ++solid) {
        CPhysicsWorld w(60, 0.1f);
        w.SetGravity(0, 0);
        b2PolygonShape box;
        box.SetAsBox(1, 1);
        ParticleGroupDef def;
        def.groupFlags = solid ? uint32_t(PARTICLE_GROUP_SOLID) : 0u;
        def.position.Set(5, 5);
        w.particles.CreateGroup(def, box);
        ParticleDef lone;
        lone.position = w.particles.position[4] + b2Vec2(0.2f, 0);
        const int32_t i = w.particles.Create(lone);
        w.Update(60, false);
        speed[solid] = w.particles.velocity[size_t(i)].Length();
    }
    EXPECT_GT(speed[1], 3 * speed[0]);
}

} // namespace
