// Particles, 100,000 in one system whose size, colour (two colours over the
// life) and alpha change every step:
// - kiln:particle_update, one UpdateParticleSystem per iteration, against
//   ref:particle_update, a plain loop over a struct of arrays doing the same
//   arithmetic (the limit);
// - kiln:particle_draw, one ParticleSystem_DrawIt of built-in shape quads
//   into the vertex batch per iteration, against ref:particle_draw, a plain
//   loop writing the same six vertices per particle into the batch.
// Both draws run on a GL context of their own (Xvfb in CI).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "assets/Particle_Main.h"
#include "foundation/Support_Colour.h"
#include "graphics/Graphics_BuiltinImages.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/TexturesM.h"
#include "support/BenchGLDevice.h"
#include "support/GLTestContext.h"

namespace {

constexpr int kCount = 100000;
constexpr float kPi = 3.1415927f;

struct Scene {
    GLTestContext context;
    bool ready = false;
    std::string why;
    int32_t system = -1;
    int32_t drawn = -1;  // never updated, so the drawn quads stay in view
    PlatformTexture* texture = nullptr;
};

Scene& GetScene()
{
    static Scene* scene = [] {
        auto* s = new Scene();
        // The lambda runs once, on the first call from any benchmark. Built-in images are compiled
        // before the GL start, and the particle module is set up before any system or type is
        // made. When the GL start fails, ready stays false and why holds the reason, so every
        // benchmark skips.
        BuiltinImage_InitCompiled();
        if (!BenchGL_Start(s->context, &s->why))
            return s;
        ParticleModule_Init();
        ParticleShapes_CreateTextures();
        s->system = ParticleSystem_Create(-1, true);
        const int32_t t = ParticleType_Create();
        ParticleType_Shape(t, 1);
        ParticleType_Size(t, 0.1f, 0.3f, 0.0001f, 0);
        ParticleType_Speed(t, 0.5f, 1.5f, 0, 0);
        ParticleType_Direction(t, 0, 360, 0, 0);
        ParticleType_Colour2(t, 0x0000FF, 0xFF0000);
        ParticleType_Alpha2(t, 1, 0);
        ParticleType_Life(t, 1000000, 1000000);
        // Both systems get the same particle count and the same start point, 128, 128, which Soa's
        // default constructor also uses for x and y.
        Particles_Create(s->system, t, kCount, 128, 128);
        s->drawn = ParticleSystem_Create(-1, true);
        Particles_Create(s->drawn, t, kCount, 128, 128);
        // RefDraw allocates its batch vertices against this texture.
        s->texture = BuiltinImage_CreateTexture(2);
        s->ready = true;
        return s;
    }();
    return *scene;
}

// The same particles as a struct of arrays.
struct Soa {
    std::vector<int32_t> age, life;
    std::vector<float> x, y, speed, direction, orientation, size, alpha;
    std::vector<uint32_t> colour;
    // The particles of a system as they are.
    explicit Soa(int32_t system) : Soa()
    {
        const CParticleSystem* ps = ParticleSystem_Get(system);
        // The loop stops at the smaller of kCount and the system's count, and copies nothing when
        // the system is missing. Any particle not copied keeps the values Soa() gave it.
        for (int i = 0; i < kCount && ps != nullptr && i < ps->count; ++i) {
            const CParticle* q = ps->particles[i];
            // Only the fields RefDraw reads are copied.
            x[i] = q->x, y[i] = q->y, size[i] = q->size, alpha[i] = q->alpha, colour[i] = q->colour;
        }
    }
    Soa()
    {
        for (auto* v : {&age, &life})
            v->assign(kCount, 0);
        for (auto* v : {&x, &y, &speed, &direction, &orientation, &size, &alpha})
            v->assign(kCount, 0.0f);
        colour.assign(kCount, 0xFF);
        // Speeds cycle from 0.5 to 1.49 and directions from 0 to 359 degrees. For example, i = 250
        // gives a speed of 1.0 and a direction of 250.
        for (int i = 0; i < kCount; ++i) {
            life[i] = 1000000;
            x[i] = y[i] = 128;
            speed[i] = 0.5f + float(i % 100) / 100;
            direction[i] = float(i % 360);
            size[i] = 0.2f;
            alpha[i] = 1;
        }
    }
};

void KilnUpdate(benchmark::State& state)
{
    Scene& s = GetScene();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    for (auto _ : state)
        UpdateParticleSystem(s.system);
    state.SetItemsProcessed(state.iterations() * kCount);
}

void RefUpdate(benchmark::State& state)
{
    // The arrays are static, so ages keep growing across iterations and across runs of this
    // benchmark. A particle stops being updated once its age reaches its life.
    static Soa p;
    for (auto _ : state) {
        for (int i = 0; i < kCount; ++i) {
            // Age is incremented before the test. At age == life the particle is skipped and its
            // values stay as they were.
            if (++p.age[i] >= p.life[i])
                continue;
            p.speed[i] = std::max(0.0f, p.speed[i]);
            const float d = p.direction[i] * kPi / 180;
            p.x[i] += std::cos(d) * p.speed[i];
            p.y[i] -= std::sin(d) * p.speed[i];
            p.size[i] = std::max(0.0f, p.size[i] + 0.0001f);
            // t grows from 0 towards 1 over the life; the colour blend clamps it at 1.
            const float t = float(p.age[i]) / float(p.life[i]);
            p.colour[i] = Colour_Merge(0x0000FF, 0xFF0000, std::min(1.0f, t));
            const float u = 2 * t;
            // Alpha is piecewise linear in u = 2t: it falls from 1 to 0.5 while u < 1, then from
            // 0.5 to 0. For example, t = 0.25 gives 0.75 and t = 0.75 gives 0.25.
            p.alpha[i] = u < 1 ? (1 - u) * 1 + u * 0.5f : (2 - u) * 0.5f;
        }
        benchmark::DoNotOptimize(p.x.data());
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

void KilnDraw(benchmark::State& state)
{
    Scene& s = GetScene();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    for (auto _ : state) {
        // s.drawn is never updated, so every iteration draws the same quads.
        ParticleSystem_DrawIt(s.drawn);
        GR_Batch_Flush();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

void RefDraw(benchmark::State& state)
{
    Scene& s = GetScene();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    // This is built once, from the drawn system's particles at the time of the first run.
    static Soa p(s.drawn);
    for (auto _ : state) {
        for (int i = 0; i < kCount; ++i) {
            // Six 24-byte vertices are allocated per particle, so the batch can flush on its own
            // partway through the loop.
            auto* v = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleList, s.texture, 24, 6));
            // a is half the quad's side. For example, size 0.2 gives a = 6.4, a 12.8-pixel quad.
            // The centre is truncated to whole pixels.
            const float a = 32 * p.size[i], cx = float(int(p.x[i])), cy = float(int(p.y[i]));
            const float px[4] = {cx - a, cx + a, cx + a, cx - a}, py[4] = {cy - a, cy - a, cy + a, cy + a};
            const float u[4] = {0, 1, 1, 0}, w[4] = {0, 0, 1, 1};
            // The colour is packed with alpha in the top byte. For example, alpha 1 with colour
            // 0x0000FF gives 0xFF0000FF.
            const uint32_t c = (uint32_t(p.alpha[i] * 255) << 24) | (p.colour[i] & 0xFFFFFF);
            // These are two triangles, corners 0-1-2 and 2-3-0, over top-left, top-right,
            // bottom-right and bottom-left.
            const int order[6] = {0, 1, 2, 2, 3, 0};
            const float z = GR_DrawDepth;
            for (int k = 0; k < 6; ++k) {
                // Each vertex is laid out as u, v, colour, x, y, z at byte offsets 0, 4, 8, 12, 16
                // and 20.
                uint8_t* q = v + 24 * k;
                std::memcpy(q, &u[order[k]], 4);
                std::memcpy(q + 4, &w[order[k]], 4);
                std::memcpy(q + 8, &c, 4);
                std::memcpy(q + 12, &px[order[k]], 4);
                std::memcpy(q + 16, &py[order[k]], 4);
                std::memcpy(q + 20, &z, 4);
            }
        }
        GR_Batch_Flush();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

} // namespace

BENCHMARK(KilnUpdate)->Name("kiln:particle_update")->Unit(benchmark::kMillisecond);
BENCHMARK(RefUpdate)->Name("ref:particle_update")->Unit(benchmark::kMillisecond);
BENCHMARK(KilnDraw)->Name("kiln:particle_draw")->Unit(benchmark::kMillisecond);
BENCHMARK(RefDraw)->Name("ref:particle_draw")->Unit(benchmark::kMillisecond);
