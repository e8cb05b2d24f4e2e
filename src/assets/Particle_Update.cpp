// One step of the particle systems (age and spawn, move, appearance, then
// the emitters' streams), emitter bursts, and drawing: sprites, embedded shape
// images, or built-in shape quads written straight into the vertex batch.
#include <cmath>
#include <cstring>

#include "assets/Particle_Main.h"
#include "assets/Sprite_Class.h"
#include "assets/Sprite_Draw.h"
#include "assets/Sprite_Main.h"
#include "foundation/Support_Random.h"
#include "graphics/Graphics_BuiltinImages.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_TextureLoader.h"
#include "graphics/Graphics_TextureQuads.h"
#include "graphics/TexturesM.h"
#include "script/Code_Error.h"

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kDegToRad = 0.017453292f;

const char* const kShapeNames[kParticleShapeCount] = {
    "pt_shape_pixel", "pt_shape_disk",   "pt_shape_square",    "pt_shape_line",  "pt_shape_star",
    "pt_shape_circle", "pt_shape_ring",  "pt_shape_sphere",    "pt_shape_flare", "pt_shape_spark",
    "pt_shape_explosion", "pt_shape_cloud", "pt_shape_smoke", "pt_shape_snow",
};

TPageEntry* g_shapeEntries[kParticleShapeCount] = {};
PlatformTexture* g_shapeTextures[kParticleShapeCount] = {};
// Built-in image 16, kept for the room drawing.
PlatformTexture* g_roomTexture = nullptr;

PlatformTexture* ShapeTexture(int32_t shape)
{
    PlatformTexture*& t = g_shapeTextures[shape];
    // The back end frees every texture at its shutdown; a stale pointer is made again.
    if (t == nullptr || !PlatformTexture_IsLive(t))
        t = BuiltinImage_CreateTexture(shape + 1);
    return t;
}

// One uniform draw; an event with chance 1 in n when the integer part of
// n x r is 0.
bool OneIn(int32_t n)
{
    return static_cast<int64_t>(static_cast<double>(n) * Random_Real(1.0)) == 0;
}

// How many particles a count spawns: n itself, or one with chance 1 in -n.
int32_t SpawnCount(int32_t count)
{
    if (count > 0)
        return count;
    if (count < 0)
        return OneIn(count == INT32_MIN ? INT32_MAX : -count) ? 1 : 0;
    return 0;
}

// The type of a particle, remembering the last one looked up: a system's
// particles mostly come in runs of one type.
struct TypeCache {
    int32_t index = -1;
    const CParticleType* type = nullptr;
    const CParticleType* Get(int32_t i)
    {
        if (i != index) {
            index = i;
            type = ParticleType_Get(i);
        }
        return type;
    }
};

} // namespace

float Particle_Wiggle(const CParticle* p, int32_t k, int32_t n, float d)
{
    const int64_t phase = (static_cast<int64_t>(p->age) + static_cast<int64_t>(k) * p->wiggleSeed) % n;
    const float v = static_cast<float>(phase < 0 ? phase + n : phase) / d;
    return (v > 2 ? 4 - v : v) - 1;
}

float Particle_RandomInRange(int32_t distribution, float min, float max)
{
    const float d = max - min;
    if (!(d > 0))
        return min;
    if (distribution != PARTICLE_GAUSSIAN && distribution != PARTICLE_INVGAUSSIAN)
        return static_cast<float>(min + d * Random_Real(1.0));
    double e = 0;
    for (;;) {
        e = (Random_Real(1.0) - 0.5) * 6;
        if (std::exp(-e * e / 2) > Random_Real(1.0))
            break;
    }
    if (distribution == PARTICLE_GAUSSIAN)
        return static_cast<float>(min + d * (e + 3) / 6);
    return static_cast<float>(min + d * (e < 0 ? (6 + e) / 6 : e / 6));
}

// ---- the step ----------------------------------------------------------------------------------

void ParticleSystem_AgeAndSpawn(int32_t system)
{
    CParticleSystem* ps = ParticleSystem_Get(system);
    if (ps == nullptr)
        return;
    // Particles appended while the walk is over the step's own particles are
    // walked too, but only aged: their step spawns wait for the next step,
    // and what a dying newcomer leaves is not walked, so types spawning each
    // other cannot keep the walk going for ever.
    const int32_t initial = ps->count;
    int32_t bound = initial;
    bool sameTypeSpawn = false, anyDied = false;
    TypeCache types;
    for (int32_t j = 0; j < bound; ++j) {
        CParticle* p = ps->particles[j];
        const int32_t type = p->type;
        const float x = p->x, y = p->y;
        ++p->age;
        const CParticleType* t = types.Get(type);
        if (p->age >= p->life) {
            p->alive = false;
            anyDied = true;
            if (t != nullptr) {
                const int32_t n = SpawnCount(t->deathCount);
                if (n > 0)
                    Particles_Create(system, t->deathType, n, x, y);
            }
        }
        if (t != nullptr && p->alive && j < initial) {
            const int32_t n = SpawnCount(t->stepCount);
            if (n > 0) {
                if (t->stepType == type)
                    sameTypeSpawn = true;
                else
                    Particles_Create(system, t->stepType, n, x, y);
            }
        }
        if (j < initial)
            bound = ps->count;
    }
    // The live particles move to the front in their order; the slots keep
    // their records.
    int32_t live = anyDied ? 0 : ps->count;
    for (int32_t j = live; j < ps->count; ++j) {
        CParticle* p = ps->particles[j];
        if (!p->alive)
            continue;
        if (live != j)
            std::swap(ps->particles[live], ps->particles[j]);
        ++live;
    }
    ps->count = live;
    // Raised once the system is consistent again.
    if (sameTypeSpawn)
        RaiseRuntimeError("Error: a particle cannot spawn another of the same type");
}

namespace {

// Runs fn (particle, type) over the live particles of a system whose type
// exists: particles of a destroyed type age and die but neither move nor
// change their look.
template <typename Fn>
void ForEachTyped(int32_t system, Fn fn)
{
    CParticleSystem* ps = ParticleSystem_Get(system);
    if (ps == nullptr)
        return;
    TypeCache types;
    for (int32_t j = 0; j < ps->count; ++j) {
        CParticle* p = ps->particles[j];
        const CParticleType* t = types.Get(p->type);
        if (t != nullptr && p->alive)
            fn(p, t);
    }
}

} // namespace

void ParticleSystem_Move(int32_t system)
{
    ForEachTyped(system, [](CParticle* p, const CParticleType* t) {
        p->xPrevious = p->x;
        p->yPrevious = p->y;
        p->speed = std::max(0.0f, p->speed + t->speedIncrement);
        p->direction += t->directionIncrement;
        p->orientation += t->orientationIncrement;
        const float g = t->gravityAmount;
        if (g != 0) {
            const float d = p->direction * kPi / 180, e = t->gravityDirection * kPi / 180;
            const float vx = std::cos(d) * p->speed + std::cos(e) * g;
            const float vy = -std::sin(d) * p->speed - std::sin(e) * g;
            if (vx == 0) {
                p->direction = vy > 0 ? 270.0f : 90.0f;
            } else {
                const float a = std::atan2(vy, vx) * 180 / kPi;
                p->direction = a > 0 ? 360 - a : -a;
            }
            p->direction -= std::floor(p->direction / 360) * 360;
            p->speed = std::sqrt(vx * vx + vy * vy);
        }
        // A wiggle of amount 0 adds nothing: its wave is not computed.
        float d = p->direction, s = p->speed;
        if (t->directionWiggle != 0)
            d += Particle_Wiggle(p, 3, 24, 6) * t->directionWiggle;
        if (t->speedWiggle != 0)
            s += Particle_Wiggle(p, 4, 20, 5) * t->speedWiggle;
        d = d * kPi / 180;
        p->x += std::cos(d) * s;
        p->y -= std::sin(d) * s;
    });
}

void ParticleSystem_UpdateAppearance(int32_t system)
{
    ForEachTyped(system, [](CParticle* p, const CParticleType* t) {
        p->size = std::max(0.0f, p->size + t->sizeIncrement);
        Particle_UpdateColourOf(p, t);
        const float u = p->life < 1 ? 1.0f : 2.0f * static_cast<float>(p->age) / static_cast<float>(p->life);
        p->alpha = u < 1 ? (1 - u) * t->alpha1 + u * t->alpha2 : (2 - u) * t->alpha2 + (u - 1) * t->alpha3;
    });
}

void UpdateParticleSystem(int32_t system)
{
    if (!ParticleSystem_Exists(system))
        return;
    ParticleSystem_AgeAndSpawn(system);
    ParticleSystem_Move(system);
    ParticleSystem_UpdateAppearance(system);
    // Streams last: their particles are neither aged nor moved this step.
    for (int32_t i = 0;; ++i) {
        CParticleSystem* ps = ParticleSystem_Get(system);
        if (ps == nullptr || i >= ps->emitterCount)
            break;
        const CParticleEmitter* e = ps->emitters[i];
        if (e->inUse && e->streamCount != 0)
            ParticleEmitter_Burst(system, i, e->streamType, e->streamCount);
    }
}

void ParticleSystem_UpdateAll()
{
    int32_t size = 0;
    ParticleSystem_Count(nullptr, &size);
    for (int32_t i = 0; i < size; ParticleSystem_Count(nullptr, &size), ++i) {
        const CParticleSystem* ps = ParticleSystem_Get(i);
        if (ps != nullptr && ps->automaticUpdate)
            UpdateParticleSystem(i);
    }
}

// ---- drawing -----------------------------------------------------------------------------------

namespace {

// Two triangles centred on the integer position: TL, TR, BR, BR, BL, TL.
void DrawShapeQuad(PlatformTexture* texture, float X, float Y, float xs, float ys, float rotation, uint32_t colour,
                   float alpha)
{
    auto* out = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleList, texture, 24, 6));
    if (out == nullptr)
        return;
    const auto xi = static_cast<float>(static_cast<int32_t>(X)), yi = static_cast<float>(static_cast<int32_t>(Y));
    const float a = 32 * xs, b = 32 * ys;
    const float cx[4] = {-a, a, a, -a}, cy[4] = {-b, -b, b, b};
    const float u[4] = {0, 1, 1, 0}, v[4] = {0, 0, 1, 1};
    float px[4], py[4];
    if (std::fabs(rotation) >= 0.0001f) {
        const float q = rotation * kDegToRad, c = std::cos(q), s = std::sin(q);
        for (int i = 0; i < 4; ++i) {
            px[i] = xi + cx[i] * c + cy[i] * s;
            py[i] = yi - cx[i] * s + cy[i] * c;
        }
    } else {
        for (int i = 0; i < 4; ++i) {
            px[i] = xi + cx[i];
            py[i] = yi + cy[i];
        }
    }
    float scaled = alpha * 255;
    const int32_t alphaByte = scaled >= 255 ? 255 : scaled > 0 ? static_cast<int32_t>(scaled) : 0;
    const uint32_t word = (static_cast<uint32_t>(alphaByte) << 24) | (colour & 0xFFFFFF);
    const float z = GR_DrawDepth;
    const int order[6] = {0, 1, 2, 2, 3, 0};
    for (int i = 0; i < 6; ++i)
        GR_PutVertex24(out + 24 * i, u[order[i]], v[order[i]], word, px[order[i]], py[order[i]], z);
}

} // namespace

void ParticleSystem_DrawRange(int32_t system, int32_t from, int32_t to, int32_t step)
{
    const CParticleSystem* ps = ParticleSystem_Get(system);
    if (ps == nullptr)
        return;
    const float ox = ps->x, oy = ps->y;
    bool additive = false;
    TypeCache types;
    for (int32_t i = from; i != to; i += step) {
        const CParticle* p = ps->particles[i];
        // A particle that cannot be drawn is skipped; the blend is put back
        // to normal at the end whatever was drawn.
        if (p->life < 1)
            continue;
        const CParticleType* t = types.Get(p->type);
        if (t == nullptr)
            continue;
        CSprite* sprite = nullptr;
        int32_t image = p->imageSeed;
        if (SpriteExists(t->sprite)) {
            sprite = GetSprite(t->sprite);
            if (sprite == nullptr || sprite->frameCount <= 0)
                continue;
            if (t->animate)
                image += t->stretch ? static_cast<int32_t>(static_cast<int64_t>(sprite->frameCount) * p->age / p->life)
                                    : p->age;
        } else if (t->shape < 0 || t->shape >= kParticleShapeCount) {
            continue;
        }
        float rotation = p->orientation + Particle_Wiggle(p, 2, 16, 4) * t->orientationWiggle;
        if (t->orientationRelative)
            rotation += p->direction;
        const float s = p->size + Particle_Wiggle(p, 1, 16, 4) * t->sizeWiggle;
        if (t->additive != additive) {
            additive = t->additive;
            GR_SetBlendModePreset(additive ? 1 : 0);
        }
        const float X = p->x + ox, Y = p->y + oy, xs = t->xScale * s, ys = t->yScale * s;
        if (sprite != nullptr) {
            DrawSpriteFrame(sprite, p->colour, static_cast<float>(image), X, Y, xs, ys, rotation, p->alpha);
        } else if (TPageEntry* entry = g_shapeEntries[t->shape]) {
            TPageEntry_DrawExt(entry, p->colour, 32, 32, X, Y, xs, ys, rotation * kDegToRad, p->alpha);
        } else if (PlatformTexture* texture = ShapeTexture(t->shape)) {
            DrawShapeQuad(texture, X, Y, xs, ys, rotation, p->colour, p->alpha);
        }
    }
    GR_SetBlendModePreset(0);
}

void ParticleSystem_DrawIt(int32_t system)
{
    const CParticleSystem* ps = ParticleSystem_Get(system);
    if (ps == nullptr)
        return;
    if (ps->oldToNew)
        ParticleSystem_DrawRange(system, 0, ps->count, 1);
    else
        ParticleSystem_DrawRange(system, ps->count - 1, -1, -1);
}

void ParticleSystem_Draw(int32_t system)
{
    const CParticleSystem* ps = ParticleSystem_Get(system);
    if (ps != nullptr && ps->automaticDraw)
        ParticleSystem_DrawIt(system);
}

float ParticleSystem_MaxDepth()
{
    return ParticleSystem_NextDepthBelow(INFINITY);
}

float ParticleSystem_NextDepthBelow(float depth)
{
    float best = -1e9f;
    int32_t size = 0;
    ParticleSystem_Count(nullptr, &size);
    for (int32_t i = 0; i < size; ++i) {
        const CParticleSystem* ps = ParticleSystem_Get(i);
        if (ps != nullptr && ps->automaticDraw && ps->depth < depth && ps->depth > best)
            best = ps->depth;
    }
    return best;
}

void ParticleSystem_DrawAtDepth(float depth)
{
    int32_t size = 0;
    ParticleSystem_Count(nullptr, &size);
    for (int32_t i = 0; i < size; ++i) {
        const CParticleSystem* ps = ParticleSystem_Get(i);
        if (ps != nullptr && ps->automaticDraw && std::fabs(ps->depth - depth) < 0.01f)
            ParticleSystem_DrawIt(i);
    }
}

// ---- shapes ------------------------------------------------------------------------------------

void ParticleShapes_FindEmbedded()
{
    for (int32_t i = 0; i < kParticleShapeCount; ++i)
        g_shapeEntries[i] = EmbeddedImage_Find(kShapeNames[i], true);
}

TPageEntry* ParticleShapes_Embedded(int32_t shape)
{
    return shape >= 0 && shape < kParticleShapeCount ? g_shapeEntries[shape] : nullptr;
}

void ParticleShapes_CreateTextures()
{
    for (int32_t i = 0; i < kParticleShapeCount; ++i)
        ShapeTexture(i);
    if (g_roomTexture == nullptr || !PlatformTexture_IsLive(g_roomTexture))
        g_roomTexture = BuiltinImage_CreateTexture(16);
}

void ParticleShapes_Free()
{
    for (PlatformTexture*& t : g_shapeTextures) {
        if (t != nullptr && PlatformTexture_IsLive(t))
            PlatformTexture_Free(t);
        t = nullptr;
    }
    if (g_roomTexture != nullptr && PlatformTexture_IsLive(g_roomTexture))
        PlatformTexture_Free(g_roomTexture);
    g_roomTexture = nullptr;
    for (TPageEntry*& e : g_shapeEntries)
        e = nullptr;
}
