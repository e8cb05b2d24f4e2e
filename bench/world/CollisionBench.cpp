// The collision tree in a room of 10,000 instances with small random boxes
// spread over 4000 × 4000: rectangle queries, instance_place and
// place_meeting through the tree against a brute-force scan of the active
// list doing the same exact tests; Boost.Geometry's quadratic R-tree
// answering the same rectangles for reference; one step that moves every
// instance, renews the dirty entries and runs the collision event pass
// (reported as a share of a 60 fps frame, 16.7 ms), and a full rebuild.
#include <benchmark/benchmark.h>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <random>
#include <vector>

#include "world/Collision_Event.h"
#include "world/Collision_Query.h"
#include "world/Collision_Tree.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"
#include "world/World_Seams.h"

namespace {

// Builds one shared scene on first use: a single object with collisions enabled, 10,000 instances
// each entered in the id map and the active list, and the collision tree rebuilt and updated
// before any timing starts. The kiln benchmarks go through the engine commands and the tree. The
// ref benchmarks walk the active list with the same exact tests, and the boost benchmark builds
// its own R-tree from the same boxes. Every query benchmark reads the same 10,000 precomputed
// rectangles, so their item rates compare directly. KilnStep and KilnRebuild modify the shared
// scene and are registered after all the query benchmarks.
constexpr int kInstances = 10000;
constexpr int kQueries = 10000;
// Side length of the square room; positions are drawn from [0, kRoom).
constexpr float kRoom = 4000;

struct Scene {
    WorldRoomLists room;
    std::vector<CInstance*> instances;
    std::vector<float> queries;  // x, y, w, h per query
    Scene()
    {
        Object_Init();
        Object_Add();
        // Every instance below is created with object index 0, the one object that gets this flag.
        Object_Get(0)->m_flags |= OBJECT_FLAG_COLLISIONS;
        // ScanRectangle and ScanPlace walk g_pCurrentRoom, so it must point at this room.
        g_pCurrentRoom = &room;
        // The fixed seed gives the same layout and queries on every run and to every benchmark.
        std::mt19937 rng(2024);
        std::uniform_real_distribution<float> pos(0, kRoom), size(4, 16);
        for (int i = 0; i < kInstances; ++i) {
            float x = pos(rng), y = pos(rng);
            auto* instance = new CInstance(x, y, 100001 + i, 0, true);
            instance->i_spriteindex = 0;
            // The box starts at the position rather than being centred on it, with each side 4 to
            // 16 long; x = 100 with a width draw of 10 gives 100..110.
            float box[4] = {x, y, x + size(rng), y + size(rng)};
            std::copy(box, box + 4, instance->i_bbox);
            // Marked dirty so that the dirty update after the rebuild takes in these hand-set
            // boxes.
            instance->m_instFlags |= IF_BBOX_DIRTY;
            InstanceIdMap_Add(instance);
            room.AddActive(instance);
            instances.push_back(instance);
        }
        // The same rebuild-then-update pair that KilnRebuild times.
        CollisionTree_Rebuild(true);
        CollisionTree_UpdateDirty();
        for (int i = 0; i < kQueries; ++i) {
            queries.push_back(pos(rng));
            queries.push_back(pos(rng));
            // Query sides are 8 to 32, twice the range of the instance boxes.
            queries.push_back(size(rng) * 2);
            queries.push_back(size(rng) * 2);
        }
    }
};

// The function-local static builds the scene once, on first use by any benchmark; it is never
// freed.
Scene& TheScene()
{
    static Scene scene;
    return scene;
}

// The brute force: the active list with the same per-instance tests.
CInstance* ScanRectangle(float x1, float y1, float x2, float y2)
{
    // Marked, deactivated and pending-destroy instances are skipped. The first match returns, so a
    // miss costs a walk over all 10,000 instances.
    for (CInstance* c = g_pCurrentRoom->ActiveHead(); c != nullptr; c = c->m_pNextInRoom)
        if ((c->m_instFlags & (IF_MARKED | IF_DEACTIVATED | IF_DEFERRED_DESTROY)) == 0 &&
            Collision_Rectangle(c, false, x1, y1, x2, y2))
            return c;
    return nullptr;
}

CInstance* ScanPlace(CInstance* self, float x, float y)
{
    // Position and box are saved, self is moved to the trial spot, and both are put back
    // afterwards, so the shared scene is the same after every call.
    const float ox = self->i_x, oy = self->i_y;
    float box[4];
    std::copy(self->i_bbox, self->i_bbox + 4, box);
    Collision_SetPosition(self, x, y);
    CInstance* hit = nullptr;
    // Self is excluded, and the loop stops at the first hit.
    for (CInstance* c = g_pCurrentRoom->ActiveHead(); c != nullptr && hit == nullptr; c = c->m_pNextInRoom)
        if (c != self && (c->m_instFlags & (IF_MARKED | IF_DEACTIVATED | IF_DEFERRED_DESTROY)) == 0 &&
            Collision_Instance(c, self, true))
            hit = c;
    Collision_SetPosition(self, ox, oy);
    std::copy(box, box + 4, self->i_bbox);
    return hit;
}

void KilnRectangles(benchmark::State& state)
{
    Scene& s = TheScene();
    for (auto _ : state)
        for (int i = 0; i < kQueries; ++i) {
            // Each query is four consecutive floats; the rectangle runs from (x, y) to (x + w, y +
            // h).
            const float* q = &s.queries[size_t(i) * 4];
            benchmark::DoNotOptimize(Command_CollisionRectangle(nullptr, 0, false, false, nullptr, q[0], q[1],
                                                                q[0] + q[2], q[1] + q[3]));
        }
    state.SetItemsProcessed(state.iterations() * kQueries);
}

void RefRectangles(benchmark::State& state)
{
    Scene& s = TheScene();
    for (auto _ : state)
        for (int i = 0; i < kQueries; ++i) {
            const float* q = &s.queries[size_t(i) * 4];
            benchmark::DoNotOptimize(ScanRectangle(q[0], q[1], q[0] + q[2], q[1] + q[3]));
        }
    state.SetItemsProcessed(state.iterations() * kQueries);
}

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using BPoint = bg::model::point<float, 2, bg::cs::cartesian>;
using BBox = bg::model::box<BPoint>;

void BoostRectangles(benchmark::State& state)
{
    Scene& s = TheScene();
    // Quadratic split with at most 6 and at least 2 entries per node. The tree is filled before
    // the timed loop, so only queries are measured.
    bgi::rtree<std::pair<BBox, CInstance*>, bgi::quadratic<6, 2>> tree;
    for (CInstance* c : s.instances)
        tree.insert({BBox(BPoint(c->i_bbox[0], c->i_bbox[1]), BPoint(c->i_bbox[2], c->i_bbox[3])), c});
    // Clearing keeps the capacity, so allocation mostly stays out of the loop. This query collects
    // every intersecting box rather than the first, and it tests boxes only.
    std::vector<std::pair<BBox, CInstance*>> out;
    for (auto _ : state)
        for (int i = 0; i < kQueries; ++i) {
            const float* q = &s.queries[size_t(i) * 4];
            out.clear();
            tree.query(bgi::intersects(BBox(BPoint(q[0], q[1]), BPoint(q[0] + q[2], q[1] + q[3]))),
                       std::back_inserter(out));
            benchmark::DoNotOptimize(out.data());
        }
    state.SetItemsProcessed(state.iterations() * kQueries);
}

void KilnInstancePlace(benchmark::State& state)
{
    Scene& s = TheScene();
    for (auto _ : state)
        for (int i = 0; i < kQueries; ++i) {
            const float* q = &s.queries[size_t(i) * 4];
            // Because kQueries equals the instance count, i % size is just i, so each instance
            // acts as self once per iteration.
            CInstance* self = s.instances[size_t(i) % s.instances.size()];
            benchmark::DoNotOptimize(Command_InstancePlace(self, 0, nullptr, q[0], q[1]));
        }
    state.SetItemsProcessed(state.iterations() * kQueries);
}

void KilnPlaceMeeting(benchmark::State& state)
{
    Scene& s = TheScene();
    for (auto _ : state)
        for (int i = 0; i < kQueries; ++i) {
            const float* q = &s.queries[size_t(i) * 4];
            CInstance* self = s.instances[size_t(i) % s.instances.size()];
            benchmark::DoNotOptimize(Command_PlaceMeeting(self, 0, q[0], q[1]));
        }
    state.SetItemsProcessed(state.iterations() * kQueries);
}

// Registered twice, under both the instance_place and place_meeting names, because one scan serves
// as the reference for both commands.
void RefPlace(benchmark::State& state)
{
    Scene& s = TheScene();
    for (auto _ : state)
        for (int i = 0; i < kQueries; ++i) {
            const float* q = &s.queries[size_t(i) * 4];
            CInstance* self = s.instances[size_t(i) % s.instances.size()];
            benchmark::DoNotOptimize(ScanPlace(self, q[0], q[1]));
        }
    state.SetItemsProcessed(state.iterations() * kQueries);
}

// One step: every instance moves by a small amount, then the pass renews
// the dirty entries and examines every moved instance.
void KilnStep(benchmark::State& state)
{
    Scene& s = TheScene();
    // The sign flips each step, so the moves alternate (+1, -1) and (-1, +1) and instances return
    // to their start every two iterations instead of drifting.
    float sign = 1;
    for (auto _ : state) {
        for (CInstance* c : s.instances) {
            // The previous position is recorded before the move, as a normal step would.
            c->i_xprevious = c->i_x;
            c->i_yprevious = c->i_y;
            Collision_SetPosition(c, c->i_x + sign, c->i_y - sign);
        }
        HandleCollision();
        sign = -sign;
    }
    // The rate divides iterations × 0.0167 by the elapsed seconds, and the inversion turns it into
    // seconds per step over 0.0167. A 4 ms step therefore reports 0.24 of a frame.
    state.counters["frame_share"] =
        benchmark::Counter(double(state.iterations()) * 0.0167, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void KilnRebuild(benchmark::State& state)
{
    // Called only to build the scene, so its construction stays outside the timed loop.
    TheScene();
    for (auto _ : state) {
        CollisionTree_Rebuild(false);
        CollisionTree_UpdateDirty();
    }
}

BENCHMARK(KilnRectangles)->Name("kiln:rectangle_queries")->Unit(benchmark::kMillisecond);
BENCHMARK(RefRectangles)->Name("ref:rectangle_queries")->Unit(benchmark::kMillisecond);
BENCHMARK(BoostRectangles)->Name("boost:rectangle_queries")->Unit(benchmark::kMillisecond);
BENCHMARK(KilnInstancePlace)->Name("kiln:instance_place")->Unit(benchmark::kMillisecond);
BENCHMARK(RefPlace)->Name("ref:instance_place")->Unit(benchmark::kMillisecond);
BENCHMARK(KilnPlaceMeeting)->Name("kiln:place_meeting")->Unit(benchmark::kMillisecond);
BENCHMARK(RefPlace)->Name("ref:place_meeting")->Unit(benchmark::kMillisecond);
BENCHMARK(KilnStep)->Name("kiln:step_move_update_collide")->Unit(benchmark::kMillisecond);
BENCHMARK(KilnRebuild)->Name("kiln:full_rebuild")->Unit(benchmark::kMillisecond);

}  // namespace
