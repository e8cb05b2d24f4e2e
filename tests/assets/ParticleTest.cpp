// Particles without a GL device: the type and system tables, the random
// draws of a new particle, one step of a system (ageing and spawning, motion,
// appearance, streams), bursts and their regions and distributions over
// fixed seeds, the systems' layer elements across a room change, and the
// ready-made effects.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "assets/Particle_Main.h"
#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "foundation/Support_Console.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_RenderState.h"
#include "foundation/Support_Random.h"
#include "script/Code_Value.h"
#include "vm/Code_Function.h"
#include "world/Instance_Class.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"

namespace {

// Each test starts with the layer pools and the particle module reset, the flat world model and a
// fixed seed. TearDown restores the global layer model, hooks and current room, so no test sees
// another's state.
class ParticleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The layer-model flag is global and Layered() switches it on, so the runner's value is
        // kept here and put back in TearDown.
        savedModel_ = g_WorldLayerModel;
        g_WorldLayerModel = false;
        // Resetting both tables first is what lets the tests expect their first handles to be 0,
        // such as type 0, system 0 and emitter 0.
        Layer_InitPools();
        ParticleModule_Init();
        // A fixed seed makes the wiggle seeds, range draws and burst positions repeat from run to
        // run.
        Random_SetSeed(12345);
    }
    void TearDown() override
    {
        // The module is emptied first, then the rooms' layers are cleared and the current room
        // dropped, so no system or effect made by a test carries into the next.
        ParticleModule_Init();
        // A default-built hook set drops the measuredFps lambda that SpeedFactorAndWeather
        // installs.
        ParticleHooks = ParticleHooksT();
        Layer_ClearRoomLayers(&room);
        Layer_ClearRoomLayers(&other);
        Room_SetCurrent(nullptr);
        g_WorldLayerModel = savedModel_;
    }
    // A system with one type of life `life` (no random ranges).
    int32_t System()
    {
        // -1 names no layer, and true makes the system persistent, as
        // PersistentSystemsOutliveARoomChange shows. A failed create returns -1, which the EXPECT
        // reports without stopping the test.
        const int32_t ps = ParticleSystem_Create(-1, true);
        EXPECT_GE(ps, 0);
        return ps;
    }
    // Indexes the system's particle array directly. Tests check Particles_Count first wherever the
    // count is in question.
    static CParticle* At(int32_t ps, int32_t i) { return ParticleSystem_Get(ps)->particles[i]; }
    // Systems placed on layers need both the layered model and a current room; TearDown undoes
    // both.
    void Layered()
    {
        g_WorldLayerModel = true;
        Room_SetCurrent(&room);
    }

    // Two rooms let a room change be played out; TearDown clears the layers of both.
    CRoom room, other;
    bool savedModel_ = false;
};

// ---- tables ------------------------------------------------------------------------------------

TEST_F(ParticleTest, TypeSlotsAreReusedFirstThenTheTableGrowsByOne)
{
    // After SetUp's reset, type handles start at 0 and rise by one.
    EXPECT_EQ(ParticleType_Create(), 0);
    EXPECT_EQ(ParticleType_Create(), 1);
    EXPECT_EQ(ParticleType_Create(), 2);
    // Destroying type 1 leaves a hole inside the table rather than shrinking it.
    ParticleType_Destroy(1);
    EXPECT_FALSE(ParticleType_Exists(1));
    // The hole at 1 is filled before the table grows, so the create after it gets 3.
    EXPECT_EQ(ParticleType_Create(), 1);
    EXPECT_EQ(ParticleType_Create(), 3);
    int32_t last = 0, size = 0;
    // Count returns the live types (4) and writes the highest handle in use (3) and the table size
    // (4) through its pointers.
    EXPECT_EQ(ParticleType_Count(&last, &size), 4);
    EXPECT_EQ(last, 3);
    EXPECT_EQ(size, 4);
    // Handles that name nothing are ignored.
    ParticleType_Life(-1, 1, 1);
    // 99 lies past the table's end; the call does nothing, and the test passes as long as it
    // returns.
    ParticleType_Life(99, 1, 1);
    EXPECT_FALSE(ParticleType_Exists(-1));
}

TEST_F(ParticleTest, SettersAlphasAndClear)
{
    const int32_t t = ParticleType_Create();
    // Alpha2 sets the start and end alphas and puts the middle one half way: (1 + 0) / 2 = 0.5.
    ParticleType_Alpha2(t, 1, 0);
    const CParticleType* type = ParticleType_Get(t);
    EXPECT_FLOAT_EQ(type->alpha1, 1);
    EXPECT_FLOAT_EQ(type->alpha2, 0.5f);
    EXPECT_FLOAT_EQ(type->alpha3, 0);
    ParticleType_Blend(t, true);
    ParticleType_ColourHSV(t, 1, 2, 3, 4, 5, 6);
    ParticleType_Shape(t, 7);
    ParticleType_Sprite(t, 3, false, true, true);
    ParticleType_Orientation(t, true, 1, 2, 3, 4);
    // Every setter above is called first, so the checks below show which of their values the clear
    // resets to defaults and which it leaves.
    ParticleType_Clear(t);
    // The additive flag and colour values 4 to 6 survive a clear.
    EXPECT_TRUE(type->additive);
    EXPECT_EQ(type->colour[3], 4);
    EXPECT_EQ(type->colour[5], 6);
    // The defaults after a clear: white in the first colour slot, colour mode 0, no sprite (-1), a
    // minimum life of 100, gravity pointing at 270 and absolute orientation.
    EXPECT_EQ(type->colour[0], 0xFFFFFF);
    EXPECT_EQ(type->colourMode, 0);
    EXPECT_EQ(type->sprite, -1);
    EXPECT_EQ(type->lifeMin, 100);
    EXPECT_FLOAT_EQ(type->gravityDirection, 270);
    EXPECT_FALSE(type->orientationRelative);
}

TEST_F(ParticleTest, ANewParticleDrawsOnlyForItsRanges)
{
    const int32_t ps = System(), t = ParticleType_Create();
    ParticleType_Life(t, 10, 10);
    Random_SetSeed(77);
    // With a fixed life of 10 and no speed, direction or size ranges, creation should draw a
    // single random number.
    Particles_Create(ps, t, 1, 5, 6);
    // The generator's next value after the creation marks how far it moved.
    const uint32_t after = Random_Next();
    // Only the wiggle seed was drawn.
    Random_SetSeed(77);
    // Replaying seed 77 with one Random_Int(100000) gives the wiggle seed. The value after it
    // equals `after`, which shows creation drew nothing else.
    const auto wiggle = static_cast<int32_t>(Random_Int(100000));
    EXPECT_EQ(Random_Next(), after);
    const CParticle* p = At(ps, 0);
    EXPECT_EQ(p->life, 10);
    EXPECT_EQ(p->wiggleSeed, wiggle);
    EXPECT_EQ(p->x, 5);
    // The previous position starts at the spawn point (5, 6).
    EXPECT_EQ(p->yPrevious, 6);
    EXPECT_EQ(p->colour, 0xFFFFFFu);

    // A speed range draws first, then the life range.
    ParticleType_Speed(t, 1, 3, 0, 0);
    ParticleType_Life(t, 10, 20);
    // The same seed is used twice so the test can replay the draws and predict the values.
    Random_SetSeed(78);
    Particles_Create(ps, t, 1, 0, 0);
    Random_SetSeed(78);
    // The first draw sets the speed at 1 + r1 × (3 − 1); the second sets the life at 10 + r2 × (20
    // − 10).
    const double r1 = Random_Real(1.0), r2 = Random_Real(1.0);
    EXPECT_FLOAT_EQ(At(ps, 1)->speed, static_cast<float>(1 + r1 * 2));
    // The life is worked out in float and then truncated to an integer, so the expected value is
    // cast the same way.
    EXPECT_EQ(At(ps, 1)->life, static_cast<int32_t>(static_cast<float>(10 + r2 * 10)));
}

TEST_F(ParticleTest, CreationCountsAndMissingHandles)
{
    const int32_t ps = System(), t = ParticleType_Create();
    // Counts of 0 and −3 make no particles.
    Particles_CreateColour(ps, t, 0xFF, 0, 0, 0);
    Particles_CreateColour(ps, t, 0xFF, -3, 0, 0);
    EXPECT_EQ(Particles_Count(ps), 0);
    Particles_CreateColour(ps, t, 0xFF, 250, 0, 0);
    EXPECT_EQ(Particles_Count(ps), 250);
    // 250 particles push the capacity to 300, the next multiple of 100.
    EXPECT_EQ(ParticleSystem_Get(ps)->capacity, 300) << "grown 100 slots at a time";
    EXPECT_EQ(At(ps, 249)->colour, 0xFFu);
    // Type t + 1 and system ps + 1 were never made; both calls do nothing, and counting the
    // missing system gives 0.
    Particles_Create(ps, t + 1, 1, 0, 0);
    Particles_Create(ps + 1, t, 1, 0, 0);
    EXPECT_EQ(Particles_Count(ps), 250);
    EXPECT_EQ(Particles_Count(ps + 1), 0);
    Particles_Clear(ps);
    EXPECT_EQ(Particles_Count(ps), 0);
    // Clearing frees the storage as well as the particles, so the capacity returns to 0.
    EXPECT_EQ(ParticleSystem_Get(ps)->capacity, 0);
}

TEST_F(ParticleTest, EmittersAreReusedAndNeverRemovedOneByOne)
{
    const int32_t ps = System();
    // Emitter handles are numbered from 0 within each system.
    EXPECT_EQ(ParticleEmitter_Create(ps), 0);
    EXPECT_EQ(ParticleEmitter_Create(ps), 1);
    ParticleEmitter_Region(ps, 1, PARTICLE_ELLIPSE, PARTICLE_GAUSSIAN, 1, 2, 3, 4);
    // Destroying marks emitter 0 unused, but emitterCount stays at 2: the slot stays in the array.
    ParticleEmitter_Destroy(ps, 0);
    EXPECT_FALSE(ParticleEmitter_Exists(ps, 0));
    EXPECT_EQ(ParticleSystem_Get(ps)->emitterCount, 2);
    // The unused slot 0 is handed out again before the array grows.
    EXPECT_EQ(ParticleEmitter_Create(ps), 0);
    // Clear resets the region (the shape goes back to 0) and leaves the emitter in use.
    ParticleEmitter_Clear(ps, 1);
    EXPECT_TRUE(ParticleEmitter_Exists(ps, 1));
    EXPECT_EQ(ParticleSystem_Get(ps)->emitters[1]->shape, 0);
    // A system that does not exist gets no emitter, and the call returns −1.
    EXPECT_EQ(ParticleEmitter_Create(ps + 1), -1);
    // Only DestroyAll brings emitterCount back to 0.
    ParticleEmitter_DestroyAll(ps);
    EXPECT_EQ(ParticleSystem_Get(ps)->emitterCount, 0);
}

// ---- the step ----------------------------------------------------------------------------------

TEST_F(ParticleTest, GravityFromRestAndAlphaOverLife)
{
    const int32_t ps = System(), t = ParticleType_Create();
    // A gravity of 0.5 toward 270, with the particle starting at rest.
    ParticleType_Gravity(t, 0.5f, 270);
    ParticleType_Life(t, 2, 2);
    ParticleType_Alpha3(t, 1, 0.5f, 0);
    Particles_Create(ps, t, 1, 10, 10);
    EXPECT_FLOAT_EQ(At(ps, 0)->alpha, 1);
    // One step adds 0.5 of speed toward 270, and y rises from 10 to 10.5 while x stays put. At age
    // 1 of a life of 2, the alpha is the middle value, 0.5.
    UpdateParticleSystem(ps);
    const CParticle* p = At(ps, 0);
    EXPECT_FLOAT_EQ(p->speed, 0.5f);
    EXPECT_FLOAT_EQ(p->direction, 270);
    EXPECT_NEAR(p->y, 10.5f, 1e-5);
    EXPECT_NEAR(p->x, 10, 1e-5);
    EXPECT_FLOAT_EQ(p->alpha, 0.5f);
    // At age 2 the particle reaches its life and is removed in this step.
    UpdateParticleSystem(ps);
    EXPECT_EQ(Particles_Count(ps), 0) << "dies in its second step";

    ParticleType_Life(t, 100, 100);
    Particles_Create(ps, t, 1, 0, 0);
    // From rest, each step adds another 0.5 along the same direction: 0.5, 1.0, 1.5, 2.0. The
    // direction stays 270.
    for (int step = 1; step <= 4; ++step) {
        UpdateParticleSystem(ps);
        EXPECT_NEAR(At(ps, 0)->speed, 0.5f * step, 1e-5) << step;
        EXPECT_FLOAT_EQ(At(ps, 0)->direction, 270) << step;
    }
}

TEST_F(ParticleTest, TypesSpawningEachOtherEndEveryStep)
{
    const int32_t ps = System(), a = ParticleType_Create(), b = ParticleType_Create();
    // Step(type, count, spawned type): each a spawns one b every step, and each b spawns one a.
    ParticleType_Step(a, 1, b);
    ParticleType_Step(b, 1, a);
    Particles_Create(ps, a, 1, 0, 0);
    ParticleSystem_AgeAndSpawn(ps);
    // The original spawned one newcomer, aged once; the newcomer's own spawn
    // waits for the next step.
    ASSERT_EQ(Particles_Count(ps), 2);
    EXPECT_EQ(At(ps, 0)->age, 1);
    EXPECT_EQ(At(ps, 1)->type, b);
    EXPECT_EQ(At(ps, 1)->age, 1);
    // In the second step, both particles that existed before it spawn one each, so 2 become 4.
    // Spawns made during a step do not spawn in that step.
    ParticleSystem_AgeAndSpawn(ps);
    EXPECT_EQ(Particles_Count(ps), 4);

    // Death spawns come from the dying particle's position.
    const int32_t d = ParticleType_Create(), e = ParticleType_Create();
    Particles_Clear(ps);
    ParticleType_Life(d, 1, 1);
    // A d particle lives one step, and on death it makes 3 e particles.
    ParticleType_Death(d, 3, e);
    Particles_Create(ps, d, 1, 7, 8);
    ParticleSystem_AgeAndSpawn(ps);
    // The dying d is removed and its three e spawns take its place at (7, 8).
    ASSERT_EQ(Particles_Count(ps), 3);
    EXPECT_EQ(At(ps, 0)->type, e);
    EXPECT_EQ(At(ps, 0)->x, 7);
}

TEST_F(ParticleTest, StreamsAreNeitherAgedNorMovedInTheirStep)
{
    const int32_t ps = System(), t = ParticleType_Create();
    // A speed of 2 toward direction 0 moves a particle 2 along x each step.
    ParticleType_Speed(t, 2, 2, 0, 0);
    const int32_t em = ParticleEmitter_Create(ps);
    // A zero-size rectangle at (5, 5) puts every streamed particle exactly there.
    ParticleEmitter_Region(ps, em, PARTICLE_RECTANGLE, PARTICLE_LINEAR, 5, 5, 5, 5);
    ParticleEmitter_Stream(ps, em, t, 3);
    // Particles streamed in this update are made after the ageing and motion, so they start at age
    // 0 and x 5.
    UpdateParticleSystem(ps);
    ASSERT_EQ(Particles_Count(ps), 3);
    EXPECT_EQ(At(ps, 0)->age, 0);
    EXPECT_EQ(At(ps, 0)->x, 5);
    // In the second update, the first three are aged and moved (x 5 + 2 = 7) and three more are
    // streamed, giving 6.
    UpdateParticleSystem(ps);
    EXPECT_EQ(Particles_Count(ps), 6);
    EXPECT_EQ(At(ps, 0)->age, 1);
    EXPECT_FLOAT_EQ(At(ps, 0)->x, 7);
    // With automatic update off, UpdateAll skips this system and the count stays at 6.
    ParticleSystem_AutomaticUpdate(ps, false);
    ParticleSystem_UpdateAll();
    EXPECT_EQ(Particles_Count(ps), 6);
}

TEST_F(ParticleTest, BurstCountsAndRegions)
{
    const int32_t ps = System(), t = ParticleType_Create();
    const int32_t em = ParticleEmitter_Create(ps), idle = ParticleEmitter_Create(ps);
    // The destroyed emitter's slot remains, but bursting from it makes nothing.
    ParticleEmitter_Destroy(ps, idle);
    ParticleEmitter_Burst(ps, idle, t, 5);
    EXPECT_EQ(Particles_Count(ps), 0) << "an emitter not in use";
    for (int i = 0; i < 20; ++i)
        ParticleEmitter_Burst(ps, em, t, -1);
    EXPECT_EQ(Particles_Count(ps), 20) << "-1 always makes one";
    Particles_Clear(ps);

    struct Case {
        const char* name;
        int32_t shape, distribution;
    } cases[] = {
        {"ellipse linear", PARTICLE_ELLIPSE, PARTICLE_LINEAR},
        {"ellipse inverse gaussian", PARTICLE_ELLIPSE, PARTICLE_INVGAUSSIAN},
        {"diamond gaussian", PARTICLE_DIAMOND, PARTICLE_GAUSSIAN},
        {"line linear", PARTICLE_LINE, PARTICLE_LINEAR},
        {"line inverse gaussian", PARTICLE_LINE, PARTICLE_INVGAUSSIAN},
    };
    for (const Case& c : cases) {
        Particles_Clear(ps);
        // Region x 100..200, y 50..250; u and v below scale each particle into the unit square.
        ParticleEmitter_Region(ps, em, c.shape, c.distribution, 100, 200, 50, 250);
        ParticleEmitter_Burst(ps, em, t, 500);
        ASSERT_EQ(Particles_Count(ps), 500) << c.name;
        for (int32_t i = 0; i < 500; ++i) {
            const double u = (At(ps, i)->x - 100) / 100.0, v = (At(ps, i)->y - 50) / 200.0;
            // The ellipse fits inside the box (distance from the centre at most 0.5). The
            // diamond's corners touch the edge midpoints (the sum of the distances at most 0.5).
            // The line runs corner to corner, so u equals v.
            if (c.shape == PARTICLE_ELLIPSE)
                EXPECT_LE((u - 0.5) * (u - 0.5) + (v - 0.5) * (v - 0.5), 0.25 + 1e-5) << c.name;
            else if (c.shape == PARTICLE_DIAMOND)
                EXPECT_LE(std::fabs(u - 0.5) + std::fabs(v - 0.5), 0.5 + 1e-5) << c.name;
            else
                EXPECT_NEAR(u, v, 1e-5) << c.name << ": on the diagonal";
        }
    }
}

// Chi-square statistics over fixed seeds: one-in-four counts, and the
// gaussian and inverse-gaussian bursts against their densities.
TEST_F(ParticleTest, ChancesAndDistributionsPassChiSquare)
{
    const int32_t ps = System(), t = ParticleType_Create();
    const int32_t em = ParticleEmitter_Create(ps);
    // A zero-size region at the origin; only the counts matter in this loop.
    ParticleEmitter_Region(ps, em, PARTICLE_RECTANGLE, PARTICLE_LINEAR, 0, 0, 0, 0);
    for (int32_t seed : {1, 2, 3}) {
        Random_SetSeed(seed);
        Particles_Clear(ps);
        constexpr int kTries = 4000;
        for (int i = 0; i < kTries; ++i)
            ParticleEmitter_Burst(ps, em, t, -4);
        const double hits = Particles_Count(ps), expected = kTries / 4.0;
        // A chi-square over two cells, hits and misses. Misses differ from their expected 3000 by
        // the same amount that hits differ from 1000.
        const double chi = (hits - expected) * (hits - expected) / expected +
                           (hits - expected) * (hits - expected) / (kTries - expected);
        EXPECT_LT(chi, 10.83) << "burst -4, seed " << seed;  // 1 degree of freedom, p = 0.001

        // A step count of -4 spawns one for about a quarter of the particles.
        const int32_t a = ParticleType_Create(), b = ParticleType_Create();
        // A step count of −4 gives each a a one-in-four chance per step of spawning a b.
        ParticleType_Step(a, -4, b);
        Particles_Clear(ps);
        Particles_Create(ps, a, kTries, 0, 0);
        ParticleSystem_AgeAndSpawn(ps);
        const double spawned = Particles_Count(ps) - kTries;
        // The same two-cell statistic written compactly: d²/1000 × 4/3 = d²/1000 + d²/3000.
        EXPECT_LT((spawned - expected) * (spawned - expected) / expected * 4 / 3, 10.83) << "step -4, seed " << seed;
    }
    // Ten bins over 0..1: the gaussian's share per bin is the normal
    // probability of its slice of -3..3 (renormalised), the inverse one the
    // same with the halves swapped.
    auto phi = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
    // The mass between −3 and 3 is just under 1; dividing by it makes the ten bin shares sum to 1.
    const double total = phi(3) - phi(-3);
    for (int32_t distribution : {PARTICLE_GAUSSIAN, PARTICLE_INVGAUSSIAN}) {
        for (int32_t seed : {4, 5}) {
            Random_SetSeed(seed);
            constexpr int kDraws = 20000;
            int bins[10] = {};
            for (int i = 0; i < kDraws; ++i) {
                // Each draw is checked to stay within the requested 0..1 range.
                const float r = Particle_RandomInRange(distribution, 0, 1);
                ASSERT_GE(r, 0.0f);
                ASSERT_LE(r, 1.0f);
                // min(9, …) places a draw of exactly 1.0 in the last bin.
                bins[std::min(9, static_cast<int>(r * 10))]++;
            }
            double chi = 0;
            for (int k = 0; k < 10; ++k) {
                double lo = k / 10.0, hi = (k + 1) / 10.0;
                if (distribution == PARTICLE_INVGAUSSIAN) {
                    // r = e / 6 for e >= 0 and (6 + e) / 6 for e < 0.
                    const double e0 = lo < 0.5 ? lo * 6 : lo * 6 - 6, e1 = hi <= 0.5 ? hi * 6 : hi * 6 - 6;
                    lo = e0;
                    hi = e1;
                } else {
                    // The gaussian maps r = (e + 3) / 6, so the bin 0.0..0.1 covers e from −3 to
                    // −2.4.
                    lo = lo * 6 - 3;
                    hi = hi * 6 - 3;
                }
                const double p = (phi(hi) - phi(lo)) / total, expected = p * kDraws;
                chi += (bins[k] - expected) * (bins[k] - expected) / expected;
            }
            // 27.88 is the chi-square critical value for 9 degrees of freedom at p = 0.001.
            EXPECT_LT(chi, 27.88) << "distribution " << distribution << " seed " << seed;  // 9 dof, p = 0.001
        }
    }
}

// ---- layers and rooms --------------------------------------------------------------------------

TEST_F(ParticleTest, SystemsOnLayersAndTheDepthQueue)
{
    Layered();
    // A layer at depth 40 named "Effects" in the current room.
    CLayer* effects = Layer_Create(&room, 40, "Effects");
    // An id that names no layer makes no system, and the call returns −1.
    EXPECT_EQ(ParticleSystem_Create(effects->id + 1000, false), -1);
    int32_t size = 0;
    // Count returns 0, and the size it writes is 0: the failed create left no table behind.
    EXPECT_EQ(ParticleSystem_Count(nullptr, &size), 0);
    EXPECT_EQ(size, 0) << "a missing layer makes no system";

    // A system on a layer takes that layer's depth (40) and adds a particle element to it.
    const int32_t ps = ParticleSystem_Create(effects->id, false);
    ASSERT_GE(ps, 0);
    EXPECT_EQ(ParticleSystem_GetLayer(ps), effects->id);
    EXPECT_FLOAT_EQ(ParticleSystem_Get(ps)->depth, 40);
    CLayer* layer = nullptr;
    // The element is found through the elementId the system keeps, and it points back at the
    // system's index.
    auto* element = static_cast<CLayerParticleElement*>(Layer_FindElement(&room, ParticleSystem_Get(ps)->elementId, &layer));
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->kind, LAYER_ELEMENT_PARTICLES);
    EXPECT_EQ(element->systemIndex, ps);

    // Depth changes wait in a queue. Two changes to one system leave a single entry, and the last
    // one (75) wins.
    ParticleSystem_Depth(ps, 70);
    ParticleSystem_Depth(ps, 75);
    EXPECT_EQ(ParticleSystem_DepthQueueLength(), 1);
    // Processing the queue moves the system onto a dynamic layer at depth 75.
    ParticleSystem_ProcessDepthQueue();
    EXPECT_EQ(ParticleSystem_DepthQueueLength(), 0);
    CLayer* moved = Layer_FindById(&room, ParticleSystem_GetLayer(ps));
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(moved->dynamic);
    EXPECT_EQ(moved->depth, 75);

    // The clear of the built-in puts the element back at depth 0.
    ParticleSystem_Clear(ps, true);
    EXPECT_EQ(Layer_FindById(&room, ParticleSystem_GetLayer(ps))->depth, 0);
    // SetLayer moves the element back onto the named layer.
    ParticleSystem_SetLayer(ps, effects->id);
    EXPECT_EQ(ParticleSystem_GetLayer(ps), effects->id);
    // Destroying the system removes its element from the layer.
    ParticleSystem_Destroy(ps);
    EXPECT_EQ(effects->elementCount, 0);
}

TEST_F(ParticleTest, PersistentSystemsOutliveARoomChange)
{
    Layered();
    CLayer* effects = Layer_Create(&room, 40, "Effects");
    // kept is persistent on Effects, dynamic is persistent with no layer, and gone is not
    // persistent.
    const int32_t kept = ParticleSystem_Create(effects->id, true);
    const int32_t dynamic = ParticleSystem_Create(-1, true);
    const int32_t gone = ParticleSystem_Create(effects->id, false);
    // At room end, every element leaves the layers and the non-persistent system is destroyed.
    ParticleSystem_RoomEnd();
    EXPECT_EQ(effects->elementCount, 0);
    EXPECT_FALSE(ParticleSystem_Exists(gone));
    Room_SetCurrent(&other);
    // "EFFECTS" differs only in case from the old layer's name and is still matched.
    CLayer* named = Layer_Create(&other, 5, "EFFECTS");
    // At room start, each persistent system is placed on a layer with its old layer's name. A
    // system without a layer gets a new dynamic layer at depth 0.
    ParticleSystem_RoomStart();
    EXPECT_EQ(ParticleSystem_GetLayer(kept), named->id) << "the layer of its old layer's name";
    CLayer* dyn = Layer_FindById(&other, ParticleSystem_GetLayer(dynamic));
    ASSERT_NE(dyn, nullptr);
    EXPECT_TRUE(dyn->dynamic);
    EXPECT_EQ(dyn->depth, 0);
    // Again into a room without such a layer: it is made at the system's depth.
    ParticleSystem_RoomEnd();
    Room_SetCurrent(&room);
    // With Effects gone, no layer in the room matches the name.
    Layer_Destroy(&room, effects->id);
    // The layer is made with the name from the last room ("EFFECTS") at the system's own depth.
    // That depth is 40, even though the layer it just left was at 5.
    ParticleSystem_RoomStart();
    CLayer* made = Layer_FindById(&room, ParticleSystem_GetLayer(kept));
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->name, "EFFECTS");
    EXPECT_EQ(made->depth, 40);
}

// ---- effects -----------------------------------------------------------------------------------

TEST_F(ParticleTest, EffectsKindsColoursAndSystems)
{
    // A current room, with the flat world model still in force.
    Room_SetCurrent(&room);
    // Kinds 12 and −1 are outside the known effects, so no effect systems are made.
    Effect_Create(false, 12, 1, 255, 0, 0);
    Effect_Create(false, -1, 1, 255, 0, 0);
    EXPECT_EQ(ParticleSystem_Count(nullptr, nullptr), 0) << "no system for an unknown kind";

    // Arguments (below, kind, size, colour, x, y). Kind 0 at size 2 makes 21 particles: 20 in the
    // colour and one black.
    Effect_Create(false, 0, 2, 0x0000FF, 10, 20);
    // false gives the system drawn above, at depth −100000; true gives the one below, at 100000.
    const int32_t above = Effect_System(false);
    ASSERT_GE(above, 0);
    EXPECT_FLOAT_EQ(ParticleSystem_Get(above)->depth, -100000);
    EXPECT_FLOAT_EQ(ParticleSystem_Get(Effect_System(true))->depth, 100000);
    ASSERT_EQ(Particles_Count(above), 21);
    int red = 0, black = 0;
    for (int32_t i = 0; i < 21; ++i)
        (At(above, i)->colour == 0x0000FF ? red : At(above, i)->colour == 0 ? black : red) += 1;
    EXPECT_EQ(red, 20);
    EXPECT_EQ(black, 1);
    int32_t types = 0;
    ParticleType_Count(nullptr, &types);
    // Setting up the effects leaves 35 types in the type table.
    EXPECT_EQ(types, 35);

    // Effect_Clear empties the effect systems but keeps them.
    Effect_Clear();
    EXPECT_EQ(Particles_Count(above), 0);
    // A destroyed effect system is made again, and a game system that took
    // its slot is left alone.
    ParticleSystem_Destroy(above);
    // The new game system can take the slot the effect system freed.
    const int32_t mine = ParticleSystem_Create(-1, true);
    Effect_Create(false, 6, 0, 1, 0, 0);
    // The effect system is made again in another slot, and the game system's particles are left
    // untouched.
    EXPECT_NE(Effect_System(false), mine);
    EXPECT_EQ(Particles_Count(mine), 0);
    EXPECT_EQ(Particles_Count(Effect_System(false)), 1);
    EXPECT_FLOAT_EQ(At(Effect_System(false), 0)->size, 0.4f) << "a small star starts at 0.4";
}

TEST_F(ParticleTest, SpeedFactorAndWeather)
{
    Room_SetCurrent(&room);
    room.m_speed = 60;
    // Static, so the lambda can read it without a capture and the test can change it later.
    static int32_t measured = 60;
    ParticleHooks.measuredFps = [] { return measured; };
    // With the room speed and the measured rate both at 60, the factor is 0.5. The checks below
    // give 0.75 for 40 against 60 and 1 for 40 against 30.
    EXPECT_DOUBLE_EQ(Effect_SpeedFactor(), 0.5);
    Effect_Create(true, 0, 0, 0xFFFFFF, 0, 0);
    const int32_t below = Effect_System(true);
    ASSERT_EQ(Particles_Count(below), 21);
    for (int32_t i = 0; i < 20; ++i) {
        // At factor 0.5, each kind 0 particle below moves at speed 1 and lives 20 to 30 steps.
        EXPECT_FLOAT_EQ(At(below, i)->speed, 1);
        EXPECT_GE(At(below, i)->life, 20);
        EXPECT_LE(At(below, i)->life, 30);
    }
    measured = 40;
    EXPECT_DOUBLE_EQ(Effect_SpeedFactor(), 0.75);
    room.m_speed = 30;
    EXPECT_DOUBLE_EQ(Effect_SpeedFactor(), 1);

    // With a room width of 0, rain starts at x 0 and snow at x −60.
    room.m_width = 0;
    Effect_Clear();
    // Kind 10 (rain) below and kind 11 (snow) above, both at size 2.
    Effect_Create(true, 10, 2, 0xFFFFFF, 500, 500);
    Effect_Create(false, 11, 2, 0xFFFFFF, 500, 500);
    ASSERT_EQ(Particles_Count(below), 9);
    ASSERT_EQ(Particles_Count(Effect_System(false)), 7);
    for (int32_t i = 0; i < 9; ++i) {
        // Rain starts in the band from −30 up to, but not including, −10 above the top of the
        // room.
        EXPECT_EQ(At(below, i)->x, 0) << "rain";
        EXPECT_GE(At(below, i)->y, -30);
        EXPECT_LT(At(below, i)->y, -10);
    }
    for (int32_t i = 0; i < 7; ++i)
        EXPECT_EQ(At(Effect_System(false), i)->x, -60) << "snow";
    // With no current room, rain makes nothing.
    Room_SetCurrent(nullptr);
    Effect_Clear();
    Effect_Create(true, 10, 2, 0xFFFFFF, 0, 0);
    EXPECT_EQ(Particles_Count(below), 0) << "no rain without a room";
}

// ---- drawing without a device -----------------------------------------------------------------

std::string g_console;

// A sprite particle draws through DrawSpriteFrame (whose failed draw of a
// frame without an entry names the sprite); its image is the seed plus the
// age, or spread over the life with stretch. A sprite without frames is
// skipped, and the blend ends normal whatever was drawn.
TEST_F(ParticleTest, SpriteParticlesDrawThroughTheSpriteDrawer)
{
    // Sets up the sprite table; Sprite_End frees it when the test is done.
    Sprite_Init();
    auto* sprite = new CSprite();
    sprite->frameCount = 4;
    sprite->width = sprite->height = 8;
    sprite->cullRadius = 8;
    // Four frame slots with no entries, so every draw of a frame fails and writes the error line.
    sprite->frames.assign(4, nullptr);
    // The name given here is the one the error line names.
    const int32_t index = Sprite_AppendSlot(sprite, "spr_spark");
    auto* empty = new CSprite();
    empty->frameCount = 0;
    // A sprite with no frames, for the particle type that should be skipped.
    const int32_t none = Sprite_AppendSlot(empty, "spr_none");
    GR_Core_UpdateWorldClipRect();
    // The clip rect is set after the update call, so the particles at (50, 50) fall inside it.
    WorldClipRect = {0, 0, 100, 100};
    g_console.clear();
    // Console output goes into g_console while capture is on.
    g_DebugAppendOutput = [](const char* text) { g_console += text; };
    g_DebugCaptureOutput = true;

    const int32_t ps = System(), t = ParticleType_Create(), u = ParticleType_Create();
    // Particles of type u use the frameless sprite and draw nothing, so the console holds exactly
    // one error line.
    ParticleType_Sprite(u, none, true, false, false);
    ParticleType_Sprite(t, index, true, false, false);
    // Type t is additive, so the draw changes the blend, and the check after the draw shows where
    // it ends up.
    ParticleType_Blend(t, true);
    Particles_Create(ps, u, 1, 50, 50);
    Particles_Create(ps, t, 1, 50, 50);
    ParticleSystem_DrawIt(ps);
    g_DebugCaptureOutput = false;
    g_DebugAppendOutput = nullptr;
    EXPECT_EQ(g_console, "Error attempting to draw sprite spr_spark\n");
    EXPECT_EQ(g_RenderStateManager.GetRenderState(RS_DestBlend), 6u);
    Sprite_End();
}

// ---- built-ins ---------------------------------------------------------------------------------

// Calls a registered built-in with numeric arguments; its result.
double CallBuiltin(const char* name, std::vector<double> values)
{
    // Looks up the built-in by name; a missing name fails the EXPECT and leaves the index at −1.
    int32_t index = -1;
    EXPECT_TRUE(FindFunctionIndex(name, &index)) << name;
    const BuiltinEntry* entry = Builtin_At(index);
    if (entry == nullptr)
        return -999;
    // The argument vector is one longer than the values passed; each value goes in as a real.
    std::vector<RValue> args(values.size() + 1);
    for (size_t i = 0; i < values.size(); ++i)
        SetReal(&args[i], values[i]);
    RValue result;
    SetUndefined(&result);
    // Called with no self or other instance, and with the count of values actually passed.
    entry->function(result, nullptr, nullptr, static_cast<int>(values.size()), args.data());
    // A result that is not a real comes back as −1000, so it cannot be mistaken for a real −1.
    return ValueKind(result) == VALUE_REAL ? result.val : -1000;
}

// Each member hands its arguments to the engine in the order of its
// operation, read back from the records it fills.
TEST_F(ParticleTest, BuiltinsPassTheirArgumentsInTheOperationsOrder)
{
    // Registration starts from an empty table, and the particle built-ins are added with the flag
    // set. The flag decides how many members are counted (61 against 58).
    FreeBuiltins();
    RegisterParticleBuiltins(true);
    const auto t = static_cast<int32_t>(CallBuiltin("part_type_create", {}));
    const auto ps = static_cast<int32_t>(CallBuiltin("part_system_create", {}));
    const CParticleType* type = ParticleType_Get(t);
    ASSERT_NE(type, nullptr);
    // Arguments (type, min, max, increment, wiggle, relative): min 1, wiggle 4, and the last 1
    // makes the orientation relative.
    CallBuiltin("part_type_orientation", {double(t), 1, 2, 3, 4, 1});
    EXPECT_TRUE(type->orientationRelative);
    EXPECT_EQ(type->orientationMin, 1);
    EXPECT_EQ(type->orientationWiggle, 4);
    // The step count comes before the spawned type.
    CallBuiltin("part_type_step", {double(t), -4, 9});
    EXPECT_EQ(type->stepCount, -4);
    EXPECT_EQ(type->stepType, 9);
    // The rgb colour member sets colour mode 3 and fills all six colour slots in order.
    CallBuiltin("part_type_color_rgb", {double(t), 1, 2, 3, 4, 5, 6});
    EXPECT_EQ(type->colourMode, 3);
    EXPECT_EQ(type->colour[5], 6);
    // Arguments (type, sprite, animate, stretch, random): 0 turns animation off and the last 1
    // turns random images on.
    CallBuiltin("part_type_sprite", {double(t), 4, 0, 1, 1});
    EXPECT_EQ(type->sprite, 4);
    EXPECT_FALSE(type->animate);
    EXPECT_TRUE(type->randomImage);
    const auto em = static_cast<int32_t>(CallBuiltin("part_emitter_create", {double(ps)}));
    // Arguments (system, emitter, xmin, xmax, ymin, ymax, shape, distribution), so xMin is 10 and
    // yMax is 40.
    CallBuiltin("part_emitter_region", {double(ps), double(em), 10, 20, 30, 40, 1, 2});
    const CParticleEmitter* e = ParticleSystem_Get(ps)->emitters[em];
    EXPECT_EQ(e->shape, 1);
    EXPECT_EQ(e->distribution, 2);
    EXPECT_EQ(e->xMin, 10);
    EXPECT_EQ(e->yMax, 40);
    // Arguments (system, x, y, type, colour, count): three particles at (10, 20) in colour
    // 0x123456.
    CallBuiltin("part_particles_create_colour", {double(ps), 10, 20, double(t), 0x123456, 3});
    ASSERT_EQ(CallBuiltin("part_particles_count", {double(ps)}), 3);
    EXPECT_EQ(At(ps, 2)->colour, 0x123456u);
    EXPECT_EQ(At(ps, 2)->x, 10);
    EXPECT_EQ(At(ps, 2)->y, 20);
    CallBuiltin("part_system_position", {double(ps), 5, 6});
    EXPECT_EQ(ParticleSystem_Get(ps)->y, 6);
    EXPECT_EQ(CallBuiltin("part_emitter_exists", {double(ps), double(em)}), 1);
    // There is no current room here, so neither setting a layer nor creating on one finds layer 3,
    // and both return −1.
    EXPECT_EQ(CallBuiltin("part_system_layer", {double(ps), 3}), -1);
    EXPECT_EQ(CallBuiltin("part_system_create_layer", {3}), -1) << "no room, no layer";
    EXPECT_EQ(ParticleBuiltinCount(true), 61);
    EXPECT_EQ(ParticleBuiltinCount(false), 58);
    FreeBuiltins();
}

TEST_F(ParticleTest, TheLayerMembersFindLayersByNameOrId)
{
    Layered();
    CLayer* effects = Layer_Create(&room, 40, "Effects");
    FreeBuiltins();
    RegisterParticleBuiltins(true);
    int32_t index = -1;
    ASSERT_TRUE(FindFunctionIndex("part_system_create_layer", &index));
    RValue args[2];
    // The name differs in case from "Effects" and still finds the layer.
    SetStringValue(&args[0], "EFFECTS");
    RValue result;
    SetUndefined(&result);
    Builtin_At(index)->function(result, nullptr, nullptr, 1, args);
    // The string argument is released once the call returns.
    ReleaseValue(&args[0]);
    ASSERT_EQ(ValueKind(result), VALUE_REAL);
    const auto ps = static_cast<int32_t>(result.val);
    EXPECT_EQ(ParticleSystem_GetLayer(ps), effects->id);
    // With only the name passed, the system is left to be destroyed at room end.
    EXPECT_TRUE(ParticleSystem_Get(ps)->destroyAtRoomEnd) << "not persistent without the flag";
    // An id 50 past the layer's own names no layer.
    EXPECT_EQ(CallBuiltin("part_system_create_layer", {double(effects->id) + 50}), -1);
    EXPECT_EQ(ParticleSystem_Count(nullptr, nullptr), 1) << "no system for a missing layer";
    // Passing 1 as the second argument makes the new system persistent; it gets handle 1.
    EXPECT_EQ(CallBuiltin("part_system_create_layer", {double(effects->id), 1}), 1);
    EXPECT_FALSE(ParticleSystem_Get(1)->destroyAtRoomEnd);
    EXPECT_EQ(CallBuiltin("part_system_get_layer", {1}), effects->id);
    FreeBuiltins();
}

} // namespace
