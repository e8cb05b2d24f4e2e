// The ready-made effects: two persistent systems (below and above the
// instances) and 35 particle types of their own, re-configured on every call
// and scaled by a speed factor so that an effect lasts as long as it would
// at 30 steps per second.
#include <climits>
#include <cmath>

#include "assets/Particle_Main.h"
#include "foundation/Support_Random.h"
#include "world/Instance_Class.h"
#include "world/Room_Class.h"

// Set once EnsureSystems has made the effect types. ParticleType_DestroyAll sets it back to false,
// so the next effect makes a new set of types.
bool ParticleEffectTypesMade = false;

namespace {

// Handles of the below and above systems. Each is -1 until EnsureSystems makes it, and -1 again
// after Effect_SystemGone drops it.
int32_t g_below = -1, g_above = -1;
// Type handles, indexed by a Block value plus a size offset.
int32_t g_types[35];

// Shape codes given to ParticleType_Shape. Only these seven are used by the effects.
enum Shape : int32_t { SHAPE_LINE = 3, SHAPE_STAR = 4, SHAPE_RING = 6, SHAPE_FLARE = 8, SHAPE_SPARK = 9,
                       SHAPE_EXPLOSION = 10, SHAPE_SNOW = 13 };

// First type index of each kind's block (three per size, or two per size
// for the explosion).
enum Block : int32_t { EXPLOSION = 0, RING = 6, ELLIPSE = 9, FIREWORK = 12, SMOKE = 15, SMOKE_UP = 18, STAR = 21,
                       // The indices run 0 to 34, which gives 35 slots. For example, a medium
                       // rising smoke uses g_types[SMOKE_UP + 1], which is slot 19. A large
                       // explosion uses slot EXPLOSION + 2 * 2, which is 4. The firework, rain and
                       // snow each use one fixed slot, whatever the size.
                       SPARK = 24, FLARE = 27, CLOUD = 30, RAIN = 33, SNOW = 34 };

// Makes again any system whose handle no longer exists, and makes the type block only once. The
// depths differ by layer model: 50 below and -15000 above with layers, 100000 and -100000 without.
// Both systems are persistent and use layer -1, so in the layer model they go to the current room.
void EnsureSystems()
{
    const bool layered = g_WorldLayerModel;
    if (!ParticleSystem_Exists(g_below)) {
        g_below = ParticleSystem_Create(-1, true);
        ParticleSystem_Depth(g_below, layered ? 50.0f : 100000.0f);
    }
    if (!ParticleSystem_Exists(g_above)) {
        g_above = ParticleSystem_Create(-1, true);
        ParticleSystem_Depth(g_above, layered ? -15000.0f : -100000.0f);
    }
    if (!ParticleEffectTypesMade) {
        for (int32_t& t : g_types)
            t = ParticleType_Create();
        ParticleEffectTypesMade = true;
    }
}

// Lives are divided by the factor and rounded to nearest, ties to even.
int32_t Life(double steps, double f)
{
    // With the default rounding mode, nearbyint rounds half to even. For example, 15 steps at f =
    // 0.5 gives 30, and 15 at f = 0.4 gives 37.5, which becomes 38. The result is clamped to the
    // int32 range before the cast.
    const double v = std::nearbyint(steps / f);
    return v >= INT32_MAX ? INT32_MAX : v <= INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

void LifeRange(int32_t t, double min, double max, double f)
{
    ParticleType_Life(t, Life(min, f), Life(max, f));
}

void Spin(int32_t t)
{
    ParticleType_Orientation(t, false, 0, 360, 0, 0);
}

// One call's parameters. f is the speed factor. F scales a per-step rate by f, while Life divides
// a lifetime by it, so distance and total change stay the same. Pick reads size 0 as small and 2
// as large; any other size, such as 5 or -1, counts as medium.
struct Effect {
    int32_t system, size;
    uint32_t colour;
    float x, y;
    double f;
    float F(double v) const { return static_cast<float>(v * f); }
    template <typename T>
    T Pick(T small, T medium, T large) const { return size == 0 ? small : size == 2 ? large : medium; }
};

void Explosion(const Effect& e)
{
    // The outer burst: 20 particles of type a, sized by the effect size. Then a single core
    // particle of type b.
    const int32_t a = g_types[EXPLOSION + 2 * e.Pick(0, 1, 2)], b = a + 1;
    ParticleType_Shape(a, SHAPE_EXPLOSION);
    Spin(a);
    ParticleType_Direction(a, 0, 360, 0, 0);
    ParticleType_Alpha2(a, 0.6f, 0);
    const float start = e.Pick(0.1f, 0.3f, 0.4f);
    ParticleType_Size(a, start, start, e.F(e.Pick(0.05, 0.1, 0.2)), 0);
    // Speed and its decrease are multiplied by f, and the lives are divided by it. At f = 0.5 a
    // medium explosion starts at 2 per step and lives 24 to 34 steps.
    const float speed = e.F(e.Pick(2, 4, 7));
    ParticleType_Speed(a, speed, speed, e.F(e.Pick(-0.1, -0.18, -0.2)), 0);
    LifeRange(a, e.Pick(10, 12, 15), e.Pick(15, 17, 20), e.f);
    Particles_CreateColour(e.system, a, e.colour, 20, e.x, e.y);

    ParticleType_Shape(b, SHAPE_EXPLOSION);
    Spin(b);
    ParticleType_Alpha2(b, 0.8f, 0);
    ParticleType_Size(b, start, start, e.F(e.Pick(0.1, 0.2, 0.4)), 0);
    LifeRange(b, e.Pick(15, 17, 20), e.Pick(15, 17, 20), e.f);
    // The dark core is black whatever colour was asked for.
    Particles_CreateColour(e.system, b, 0, 1, e.x, e.y);
}

void RingOrEllipse(const Effect& e, bool ellipse)
{
    const int32_t t = g_types[(ellipse ? ELLIPSE : RING) + e.Pick(0, 1, 2)];
    ParticleType_Shape(t, SHAPE_RING);
    ParticleType_Alpha2(t, 1, 0);
    // The ring and the ellipse grow at different rates. Scale 1 by 0.5 halves the ellipse's
    // height.
    ParticleType_Size(t, 0, 0, ellipse ? e.F(e.Pick(0.2, 0.35, 0.6)) : e.F(e.Pick(0.15, 0.25, 0.4)), 0);
    if (ellipse)
        ParticleType_Scale(t, 1, 0.5f);
    LifeRange(t, e.Pick(10, 13, 18), e.Pick(12, 15, 20), e.f);
    Particles_CreateColour(e.system, t, e.colour, 1, e.x, e.y);
}

void Firework(const Effect& e)
{
    // The firework uses the middle type of its block for every size. Only the gravity, speed, life
    // and count change with size.
    const int32_t t = g_types[FIREWORK + 1];
    ParticleType_Shape(t, SHAPE_FLARE);
    ParticleType_Size(t, 0.1f, 0.2f, 0, 0);
    ParticleType_Direction(t, 0, 360, 0, 0);
    ParticleType_Alpha2(t, 1, 0.4f);
    ParticleType_Gravity(t, e.F(e.Pick(0.1, 0.15, 0.17)), 270);
    ParticleType_Speed(t, e.F(0.5), e.F(e.Pick(3, 6, 8)), 0, 0);
    LifeRange(t, e.Pick(15, 20, 30), e.Pick(25, 30, 40), e.f);
    // Small, medium and large make 75, 150 and 250 particles.
    Particles_CreateColour(e.system, t, e.colour, e.Pick(75, 150, 250), e.x, e.y);
}

void Smoke(const Effect& e, bool rising)
{
    const int32_t t = g_types[(rising ? SMOKE_UP : SMOKE) + e.Pick(0, 1, 2)];
    ParticleType_Shape(t, SHAPE_EXPLOSION);
    ParticleType_Size(t, e.Pick(0.2f, 0.4f, 0.4f), e.Pick(0.4f, 0.7f, 1.0f), e.F(-0.01), 0);
    ParticleType_Alpha2(t, 0.4f, 0);
    LifeRange(t, e.Pick(25, 30, 50), e.Pick(25, 30, 50), e.f);
    if (rising) {
        ParticleType_Direction(t, 90, 90, 0, 0);
        ParticleType_Speed(t, e.F(e.Pick(3, 5, 6)), e.F(e.Pick(4, 6, 7)), 0, 0);
    }
    // Scatters count puffs around (x, y). Each offset is Random_Int(2 * k) minus k, so a medium
    // smoke puts 11 puffs in a square reaching about 15 pixels from the point.
    const int32_t k = e.Pick(5, 15, 30), count = e.Pick(6, 11, 16);
    for (int32_t i = 0; i < count; ++i) {
        const auto dx = static_cast<float>(Random_Int(2 * k));
        const auto dy = static_cast<float>(Random_Int(2 * k));
        Particles_CreateColour(e.system, t, e.colour, 1, e.x - k + dx, e.y - k + dy);
    }
}

void Glint(const Effect& e, int32_t block, int32_t shape)
{
    const int32_t t = g_types[block + e.Pick(0, 1, 2)];
    ParticleType_Shape(t, shape);
    Spin(t);
    const float start = e.Pick(0.4f, 0.75f, 1.2f);
    // A small star's maximum lies below its minimum, so every one starts at 0.4.
    const float max = block == STAR && e.size == 0 ? 0.3f : start;
    ParticleType_Size(t, start, max, e.F(e.Pick(-0.02, -0.03, -0.04)), 0);
    LifeRange(t, e.Pick(20, 25, 30), e.Pick(20, 25, 30), e.f);
    Particles_CreateColour(e.system, t, e.colour, 1, e.x, e.y);
}

void Cloud(const Effect& e)
{
    // Alpha rises from 0 to 0.3 at mid-life and falls back to 0, over 100 steps divided by f.
    const int32_t t = g_types[CLOUD + e.Pick(0, 1, 2)];
    ParticleType_Shape(t, SHAPE_EXPLOSION);
    const float size = e.Pick(2.0f, 4.0f, 8.0f);
    ParticleType_Size(t, size, size, 0, 0);
    ParticleType_Scale(t, 1, 0.5f);
    ParticleType_Alpha3(t, 0, 0.3f, 0);
    LifeRange(t, 100, 100, e.f);
    Particles_CreateColour(e.system, t, e.colour, 1, e.x, e.y);
}

// Rain and snow fall over the whole room from just above it.
void Weather(const Effect& e, bool snow)
{
    // With no current room there is no size to cover, so nothing is made.
    CRoom* room = Room_Current();
    if (room == nullptr)
        return;
    const double w = room->m_width, h = room->m_height;
    const int32_t t = g_types[snow ? SNOW : RAIN];
    if (snow) {
        ParticleType_Shape(t, SHAPE_SNOW);
        ParticleType_Size(t, 0.1f, 0.25f, 0, 0);
        ParticleType_Alpha1(t, 0.6f);
        Spin(t);
        ParticleType_Speed(t, e.F(2.5), e.F(3), 0, 0);
        ParticleType_Direction(t, 240, 300, 0, 20);
        // Snow lives half the room height in steps, moving 2.5 to 3 per step, so it travels about
        // 1.25 to 1.5 room heights. Rain lives a fifth of the height at 7 per step, about 1.4
        // heights. Because f multiplies the speeds and divides the lives, these distances hold at
        // any factor.
        LifeRange(t, h * 0.5, h * 0.5, e.f);
    } else {
        ParticleType_Shape(t, SHAPE_LINE);
        ParticleType_Size(t, 0.2f, 0.3f, 0, 0);
        ParticleType_Orientation(t, true, 0, 0, 0, 0);
        ParticleType_Speed(t, e.F(7), e.F(7), 0, 0);
        ParticleType_Direction(t, 260, 260, 0, 0);
        ParticleType_Alpha1(t, 0.4f);
        LifeRange(t, h * 0.2, h * 0.2, e.f);
    }
    const int32_t count = snow ? e.Pick(1, 3, 7) : e.Pick(1, 4, 9);
    // The float 1.2 widened to double, so it is not exactly the double 1.2. Start x spans 0 to
    // about 1.2 room widths, shifted 60 to the left for snow. Start y lies between -30 and -10.
    const double spread = static_cast<double>(1.2f);
    for (int32_t i = 0; i < count; ++i) {
        const double r = Random_Real(1.0);
        const double r2 = Random_Real(1.0);
        const double x = w * (r * spread) - (snow ? 60 : 0);
        Particles_CreateColour(e.system, t, e.colour, 1, static_cast<float>(x), static_cast<float>(20 * r2 - 30));
    }
}

} // namespace

// s is the target speed: the game-speed hook in the layer model, otherwise the room speed. m is
// the measured rate. The factor differs from 1 only when both exceed 30. For example, s = 60 and m
// = 58 give a ratio of 1.03, below 1.2, so the factor is 30/60 = 0.5. With s = 60 and m = 40 the
// ratio is 1.5, so the factor is 30/40 = 0.75.
double Effect_SpeedFactor()
{
    double s = 0;
    if (g_WorldLayerModel)
        s = ParticleHooks.gameSpeed != nullptr ? ParticleHooks.gameSpeed() : 0;
    else if (CRoom* room = Room_Current())
        s = room->m_speed;
    const double m = ParticleHooks.measuredFps != nullptr ? ParticleHooks.measuredFps() : 0;
    if (s > 30 && m > 30)
        return s / m < 1.2 ? 30 / s : 30 / m;
    return 1;
}

void Effect_Create(bool below, int32_t kind, int32_t size, uint32_t colour, float x, float y)
{
    // Only the kind is range-checked. Pick treats any size other than 0 or 2 as medium.
    if (kind < 0 || kind > 11)
        return;
    EnsureSystems();
    // The speed factor is taken fresh on every call, so types set up by an earlier call are set up
    // again with the current factor.
    const Effect e{below ? g_below : g_above, size, colour, x, y, Effect_SpeedFactor()};
    switch (kind) {
    case 0: Explosion(e); break;
    case 1: RingOrEllipse(e, false); break;
    case 2: RingOrEllipse(e, true); break;
    case 3: Firework(e); break;
    case 4: Smoke(e, false); break;
    case 5: Smoke(e, true); break;
    case 6: Glint(e, STAR, SHAPE_STAR); break;
    case 7: Glint(e, SPARK, SHAPE_SPARK); break;
    case 8: Glint(e, FLARE, SHAPE_FLARE); break;
    case 9: Cloud(e); break;
    case 10: Weather(e, false); break;
    // After the range check, the default case can only be kind 11, snow.
    default: Weather(e, true); break;
    }
}

void Effect_Clear()
{
    // Handles of -1 find no slot, so clearing before any effect exists does nothing.
    Particles_Clear(g_below);
    Particles_Clear(g_above);
}

void Effect_SystemGone(int32_t system)
{
    // A destroyed effect system's slot may go to a system of the game: the
    // handle is dropped so that the next effect makes its own again.
    if (system == g_below)
        g_below = -1;
    if (system == g_above)
        g_above = -1;
}

int32_t Effect_System(bool below)
{
    // -1 until the first effect makes the system.
    return below ? g_below : g_above;
}
