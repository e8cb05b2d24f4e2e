// One step of water particles settled in a static box, 1,000 to 50,000 of
// them, against one uniform-grid neighbour search over the same positions
// (the floor of any pairwise solver): the ratio shows what the solver adds
// to finding the pairs, and the 10,000 case reads against a 16.7 ms frame.
#include <benchmark/benchmark.h>

#include <box2d/box2d.h>

#include <cmath>
#include <unordered_map>
#include <vector>

#include "physics/PhysicsWorld_Class.h"

namespace {

// A box open at the top holding a block of water, settled for 60 frames.
struct Pool {
    CPhysicsWorld world{60, 0.1f};
    explicit Pool(int count)
    {
        world.SetGravity(0, 10);
        world.particles.radius = 0.05f;
        const int columns = 200;
        const float width = 0.095f * columns;
        b2BodyDef def;
        b2Body* body = world.world->CreateBody(&def);
        const float walls[3][4] = {{width / 2, 60.5f, width / 2 + 1, 0.5f},
                                   {-0.5f, 30, 0.5f, 31},
                                   {width + 0.5f, 30, 0.5f, 31}};
        for (const auto& w : walls) {
            b2PolygonShape shape;
            shape.SetAsBox(w[2], w[3], b2Vec2(w[0], w[1]), 0);
            b2FixtureDef fd;
            fd.shape = &shape;
            fd.userData.pointer = reinterpret_cast<uintptr_t>(new PhysicsFilter{1, 1, 0});
            body->CreateFixture(&fd);
        }
        for (int i = 0; i < count; ++i) {
            ParticleDef p;
            p.position.Set(0.05f + 0.095f * float(i % columns), 60 - 0.1f - 0.095f * float(i / columns));
            world.particles.Create(p);
        }
        for (int frame = 0; frame < 60; ++frame)
            world.Update(60, false);
    }
};

void Particles(benchmark::State& state)
{
    Pool pool(int(state.range(0)));
    for (auto _ : state)
        pool.world.Update(60, false);
    benchmark::DoNotOptimize(pool.world.particles.position.data());
}

// The pairs closer than a diameter, found through cells one diameter wide.
void GridPass(benchmark::State& state)
{
    Pool pool(int(state.range(0)));
    const std::vector<b2Vec2>& p = pool.world.particles.position;
    const float d = 2 * pool.world.particles.radius;
    for (auto _ : state) {
        std::unordered_map<int64_t, std::vector<int32_t>> cells;
        cells.reserve(p.size());
        for (size_t i = 0; i < p.size(); ++i)
            cells[(int64_t(std::floor(p[i].x / d)) << 32) ^ uint32_t(int32_t(std::floor(p[i].y / d)))].push_back(
                int32_t(i));
        size_t pairs = 0;
        for (const auto& [key, members] : cells)
            for (int dx = -1; dx <= 1; ++dx)
                for (int dy = -1; dy <= 1; ++dy) {
                    const int32_t cx = int32_t(key >> 32) + dx, cy = int32_t(uint32_t(key)) + dy;
                    auto other = cells.find((int64_t(cx) << 32) ^ uint32_t(cy));
                    if (other == cells.end())
                        continue;
                    for (int32_t a : members)
                        for (int32_t b : other->second)
                            if (a < b && b2DistanceSquared(p[size_t(a)], p[size_t(b)]) < d * d)
                                ++pairs;
                }
        benchmark::DoNotOptimize(pairs);
    }
}

BENCHMARK(Particles)->Name("kiln:particles_1k")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(GridPass)->Name("ref:particles_1k")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(Particles)->Name("kiln:particles_10k")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(GridPass)->Name("ref:particles_10k")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(Particles)->Name("kiln:particles_50k")->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(GridPass)->Name("ref:particles_50k")->Arg(50000)->Unit(benchmark::kMillisecond);

} // namespace
