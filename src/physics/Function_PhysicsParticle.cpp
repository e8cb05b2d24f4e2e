// The particle built-ins: single particles, regions, groups described
// between begin and end, the system's settings, particle data copied into
// script buffers, and particles drawn with a sprite.

#include <algorithm>
#include <cmath>
#include <vector>

#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "containers/Buffer_Main.h"
#include "containers/Buffer_Table.h"
#include "containers/DS_List.h"
#include "containers/DS_Slots.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_TextureTable.h"
#include "physics/Function_Physics_Parts.h"
#include "physics/PhysicsFixture_Class.h"
#include "physics/PhysicsWorld_Class.h"
#include "physics/Physics_Check.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Value.h"

namespace {

constexpr float kPi = 3.14159265358979323846f;

// Reads argument i as a real and narrows it to float.
float ArgF(RValue* args, int i) { return static_cast<float>(GetArgReal(args, i)); }

// The world, or null with the built-in's own error.
CPhysicsWorld* ParticleWorld()
{
    // The error names the running built-in, or "physics_particle" when no name is set.
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (w == nullptr)
        RaiseRuntimeError("%s() %s", g_pCurrentBuiltinName != nullptr ? g_pCurrentBuiltinName : "physics_particle",
                          kPhysicsNoWorld);
    return w;
}

// Bytes r, g, b, a from a colour word (0xBBGGRR) and an alpha in 0..1.
uint32_t ColourBytes(uint32_t colour, float alpha)
{
    // Alpha is scaled to 0..255, clamped, and truncated by the cast. For example, 0.5 becomes 127,
    // 2 becomes 255, and NaN becomes 0. The low 24 bits of the colour are kept as given.
    const float a = std::isfinite(alpha) ? std::fmin(std::fmax(alpha * 255.0f, 0.0f), 255.0f) : 0.0f;
    return (colour & 0xFFFFFFu) | uint32_t(a) << 24;
}

bool Finite(RValue* args, int from, int to)
{
    // Checks arguments from `from` up to, but not including, `to`, read as reals; the result of
    // PhysicsCheck is returned.
    bool ok = true;
    for (int k = from; k < to; ++k)
        ok = ok && std::isfinite(GetArgReal(args, k));
    return PhysicsCheck(ok, "b2IsValid(value)");
}

// Writes the chosen items of particles [first, end) into the buffer after
// its position, which is left where it was.
void WriteParticleData(CPhysicsWorld* w, IBuffer* buffer, uint32_t which, int32_t first, int32_t end)
{
    const CPhysicsParticles& ps = w->particles;
    // A bad range writes nothing. A particle index equal to Count, as a single-particle read might
    // pass, fails the first >= test.
    if (first < 0 || first >= ps.Count() || first > end || end > ps.Count())
        return;
    // The position is saved and restored at the end, so the script reads the data from where it
    // asked.
    const int32_t at = buffer->m_position;
    const float s = w->scale();
    RValue v;
    // Every item is written as a real through Write, using the buffer type code passed in.
    auto put = [&](int32_t type, double value) {
        v.kind = VALUE_REAL;
        v.val = value;
        buffer->Write(type, &v);
    };
    // For each particle, items are written in bit order: flags (1), position x then y (2),
    // velocity (4), colour (8), category (16). Setting which = 6 writes four values per particle.
    // Positions and velocities are divided by the scale to return to pixels.
    for (int32_t i = first; i < end; ++i) {
        const size_t k = size_t(i);
        if (which & 1)
            put(5, ps.flags[k]);
        if (which & 2) {
            put(8, ps.position[k].x / s);
            put(8, ps.position[k].y / s);
        }
        if (which & 4) {
            put(8, ps.velocity[k].x / s);
            put(8, ps.velocity[k].y / s);
        }
        if (which & 8) {
            // Bytes 0 and 2 are swapped with alpha kept on top. A stored 0xFF0000FF is written as
            // 0xFFFF0000.
            const uint32_t c = ps.colour[k];
            put(5, (c >> 24) << 24 | (c & 0xFF) << 16 | (c >> 8 & 0xFF) << 8 | (c >> 16 & 0xFF));
        }
        if (which & 16)
            put(6, ps.category[k]);
    }
    buffer->Seek(0, at);
}

IBuffer* BufferArg(RValue* args, int i)
{
    // A missing buffer raises an error and returns null.
    IBuffer* b = GetBuffer(GetArgInt32(args, i));
    if (b == nullptr)
        RaiseRuntimeError("Illegal Buffer Index");
    return b;
}

} // namespace

void F_PhysicsParticleCreate(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1);
    CPhysicsWorld* w = ParticleWorld();
    // Only position and velocity (arguments 1 to 4) must be finite; alpha is handled by
    // ColourBytes.
    if (w == nullptr || !Finite(args, 1, 5))
        return;
    const float s = w->scale();
    ParticleDef def;
    def.flags = GetArgUInt32(args, 0);
    def.position.Set(ArgF(args, 1) * s, ArgF(args, 2) * s);
    def.velocity.Set(ArgF(args, 3) * s, ArgF(args, 4) * s);
    def.colour = ColourBytes(GetArgUInt32(args, 5), ArgF(args, 6));
    def.category = GetArgInt32(args, 7);
    // The result is whatever Create returns for the new particle.
    SetResultReal(result, w->particles.Create(def));
}

void F_PhysicsParticleDelete(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (CPhysicsWorld* w = ParticleWorld())
        w->particles.Destroy(GetArgInt32(args, 0));
}

void F_PhysicsParticleDeleteRegionCircle(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr || !Finite(args, 0, 3))
        return;
    const float s = w->scale();
    b2CircleShape circle;
    // The absolute value makes a negative radius work too: -16 pixels at scale 0.1 gives 1.6
    // metres.
    circle.m_radius = std::fabs(ArgF(args, 2) * s);
    // The shape is placed at the scaled centre with no rotation.
    w->particles.DestroyInShape(circle, b2Transform(b2Vec2(ArgF(args, 0) * s, ArgF(args, 1) * s), b2Rot(0)));
}

void F_PhysicsParticleDeleteRegionBox(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr || !Finite(args, 0, 4))
        return;
    const float s = w->scale();
    // Arguments 2 and 3 are used as half extents. After scaling, each must exceed b2_linearSlop.
    const float hw = std::fabs(ArgF(args, 2) * s), hh = std::fabs(ArgF(args, 3) * s);
    if (!PhysicsCheck(hw > b2_linearSlop && hh > b2_linearSlop, "area > b2_epsilon"))
        return;
    b2PolygonShape box;
    box.SetAsBox(hw, hh);
    w->particles.DestroyInShape(box, b2Transform(b2Vec2(ArgF(args, 0) * s, ArgF(args, 1) * s), b2Rot(0)));
}

void F_PhysicsParticleDeleteRegionPoly(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr)
        return;
    // The list holds flat x, y pairs. A missing or empty list returns silently.
    CDS_List* list = DsListLookup(GetArgInt32(args, 0));
    if (list == nullptr || list->Size() == 0)
        return;
    const float s = w->scale();
    std::vector<b2Vec2> points;
    // The loop stops at the last full pair and at b2_maxPolygonVertices points, so an odd trailing
    // item and any extra pairs are ignored.
    for (int32_t k = 0; k + 1 < list->Size() && points.size() < b2_maxPolygonVertices; k += 2) {
        const RValue* x = list->GetItem(k);
        const RValue* y = list->GetItem(k + 1);
        // A missing item counts as 0.
        const double px = x != nullptr ? ValueToReal(*x) : 0, py = y != nullptr ? ValueToReal(*y) : 0;
        points.push_back(b2Vec2(float(px) * s, float(py) * s));
    }
    bool finite = true;
    for (const b2Vec2& p : points)
        finite = finite && p.IsValid();
    if (!PhysicsCheck(finite, "b2IsValid(value)") ||
        !PhysicsCheck(PhysicsPolygon_Usable(points), "3 <= count && count <= b2_maxPolygonVertices"))
        return;
    b2PolygonShape poly;
    poly.Set(points.data(), int32(points.size()));
    // The points are already world positions, so the identity transform is used.
    b2Transform xf;
    xf.SetIdentity();
    w->particles.DestroyInShape(poly, xf);
}

void F_PhysicsParticleSetFlags(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr)
        return;
    const int32_t i = GetArgInt32(args, 0);
    // An index out of range is ignored without an error.
    if (i >= 0 && i < w->particles.Count())
        w->particles.flags[size_t(i)] = GetArgUInt32(args, 1);
}

void F_PhysicsParticleSetCategoryFlags(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr)
        return;
    const int32_t category = GetArgInt32(args, 0);
    const uint32_t flags = GetArgUInt32(args, 1);
    CPhysicsParticles& ps = w->particles;
    // Category 0 selects every particle.
    for (int32_t i = 0; i < ps.Count(); ++i)
        if (category == 0 || ps.category[size_t(i)] == category)
            ps.flags[size_t(i)] = flags;
}

void F_PhysicsParticleCount(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultReal(result, -1);
    if (CPhysicsWorld* w = ParticleWorld())
        SetResultReal(result, w->particles.Count());
}

void F_PhysicsParticleGetData(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1);
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr)
        return;
    // Covers every particle, from 0 up to Count; the result stays -1 either way.
    if (IBuffer* b = BufferArg(args, 0))
        WriteParticleData(w, b, GetArgUInt32(args, 1), 0, w->particles.Count());
}

void F_PhysicsParticleGetDataParticle(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1);
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr)
        return;
    const int32_t i = GetArgInt32(args, 0);
    // A single particle is the range [i, i + 1).
    if (IBuffer* b = BufferArg(args, 1))
        WriteParticleData(w, b, GetArgUInt32(args, 2), i, i + 1);
}

// ---- groups -----------------------------------------------------------------------------------

void F_PhysicsParticleGroupBegin(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // Only records the definition in pendingGroup; GroupEnd builds the group from it. Arguments 2
    // to 10 must be finite.
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr || !Finite(args, 2, 11))
        return;
    const float s = w->scale();
    ParticleGroupDef& d = w->pendingGroup;
    d.flags = GetArgUInt32(args, 0);
    d.groupFlags = GetArgUInt32(args, 1);
    d.position.Set(ArgF(args, 2) * s, ArgF(args, 3) * s);
    // The angle changes sign as it turns into radians, so 90 becomes about -1.5708; the angular
    // velocity below keeps its sign.
    d.angle = ArgF(args, 4) * -kPi / 180.0f;
    d.linearVelocity.Set(ArgF(args, 5) * s, ArgF(args, 6) * s);
    d.angularVelocity = ArgF(args, 7) * kPi / 180.0f;
    d.colour = ColourBytes(GetArgUInt32(args, 8), ArgF(args, 9));
    d.strength = ArgF(args, 10);
    d.category = GetArgInt32(args, 11);
}

void F_PhysicsParticleGroupCircle(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr || !Finite(args, 0, 1))
        return;
    // Each shape call overwrites the selection, so the last one made before GroupEnd is used.
    w->pendingShape = CPhysicsWorld::PendingShape::Circle;
    w->pendingRadius = std::fabs(ArgF(args, 0) * w->scale());
}

void F_PhysicsParticleGroupBox(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr || !Finite(args, 0, 2))
        return;
    const float hw = ArgF(args, 0), hh = ArgF(args, 1);
    w->pendingShape = CPhysicsWorld::PendingShape::Box;
    // A half extent of 0 is replaced by 1 pixel before scaling: (0, 20) at scale 0.1 becomes (0.1,
    // 2).
    w->pendingHalf.Set(std::fabs((hw != 0 ? hw : 1) * w->scale()), std::fabs((hh != 0 ? hh : 1) * w->scale()));
}

void F_PhysicsParticleGroupPolygon(RValue&, CInstance*, CInstance*, int, RValue*)
{
    if (CPhysicsWorld* w = ParticleWorld()) {
        // Choosing a polygon empties any earlier points.
        w->pendingShape = CPhysicsWorld::PendingShape::Polygon;
        w->pendingPoints.clear();
    }
}

void F_PhysicsParticleGroupAddPoint(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr || !Finite(args, 0, 2))
        return;
    // Points are kept only while a polygon is chosen, up to b2_maxPolygonVertices; any more are
    // dropped silently.
    if (w->pendingShape == CPhysicsWorld::PendingShape::Polygon && w->pendingPoints.size() < b2_maxPolygonVertices)
        w->pendingPoints.push_back(b2Vec2(ArgF(args, 0) * w->scale(), ArgF(args, 1) * w->scale()));
}

void F_PhysicsParticleGroupEnd(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultReal(result, -1);
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr)
        return;
    // Both shapes live on the stack, and `shape` points at one of them until CreateGroup returns.
    // Nothing here clears the pending state.
    b2CircleShape circle;
    b2PolygonShape poly;
    const b2Shape* shape = nullptr;
    switch (w->pendingShape) {
    case CPhysicsWorld::PendingShape::Circle:
        circle.m_radius = w->pendingRadius;
        shape = &circle;
        break;
    case CPhysicsWorld::PendingShape::Box:
        // The box size is checked here rather than in GroupBox.
        if (!PhysicsCheck(w->pendingHalf.x > b2_linearSlop && w->pendingHalf.y > b2_linearSlop, "area > b2_epsilon"))
            return;
        poly.SetAsBox(w->pendingHalf.x, w->pendingHalf.y);
        shape = &poly;
        break;
    case CPhysicsWorld::PendingShape::Polygon:
        if (!PhysicsCheck(PhysicsPolygon_Usable(w->pendingPoints), "3 <= count && count <= b2_maxPolygonVertices"))
            return;
        poly.Set(w->pendingPoints.data(), int32(w->pendingPoints.size()));
        shape = &poly;
        break;
    // If no shape was chosen the result is -1 and no error is raised.
    case CPhysicsWorld::PendingShape::None: return;
    }
    SetResultReal(result, w->particles.CreateGroup(w->pendingGroup, *shape));
}

void F_PhysicsParticleGroupJoin(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (CPhysicsWorld* w = ParticleWorld())
        w->particles.JoinGroups(GetArgInt32(args, 0), GetArgInt32(args, 1));
}

void F_PhysicsParticleGroupDelete(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (CPhysicsWorld* w = ParticleWorld())
        w->particles.DestroyGroup(GetArgInt32(args, 0));
}

void F_PhysicsParticleGroupCount(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1);
    if (CPhysicsWorld* w = ParticleWorld()) {
        const ParticleGroup* g = w->particles.Group(GetArgInt32(args, 0));
        // A missing group counts 0; -1 is returned only when there is no world.
        SetResultReal(result, g != nullptr ? g->count : 0);
    }
}

void F_PhysicsParticleGroupGetData(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1);
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr)
        return;
    IBuffer* b = BufferArg(args, 1);
    const ParticleGroup* g = w->particles.Group(GetArgInt32(args, 0));
    if (b != nullptr && g != nullptr)
        WriteParticleData(w, b, GetArgUInt32(args, 2), g->first, g->first + g->count);
}

// One value of a group's state; 0 for a missing or empty group.
template <int Which>
void F_PhysicsParticleGroupValue(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // The template argument selects the value: 0 mass, 1 inertia, 2 and 3 centre, 4 and 5
    // velocity, 6 angular velocity in degrees, 7 and 8 position, 9 angle in degrees. Lengths are
    // divided by the scale to return pixels.
    SetResultReal(result, -1);
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr)
        return;
    const ParticleGroup* g = w->particles.Group(GetArgInt32(args, 0));
    if (g == nullptr || g->count == 0) {
        SetResultReal(result, 0);
        return;
    }
    const CPhysicsParticles::GroupState st = w->particles.StateOf(*g);
    const float s = w->scale();
    const float values[] = {st.mass,         st.inertia,          st.centre.x / s,
                            st.centre.y / s, st.velocity.x / s,   st.velocity.y / s,
                            st.angularVelocity * 180.0f / kPi,    g->position.x / s,
                            g->position.y / s, g->angle * 180.0f / kPi};
    SetResultReal(result, values[Which]);
}

// These explicit instantiations create the ten variants in this file, so code elsewhere that names
// them can link.
template void F_PhysicsParticleGroupValue<0>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleGroupValue<1>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleGroupValue<2>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleGroupValue<3>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleGroupValue<4>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleGroupValue<5>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleGroupValue<6>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleGroupValue<7>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleGroupValue<8>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleGroupValue<9>(RValue&, CInstance*, CInstance*, int, RValue*);

void F_PhysicsParticleSetGroupFlags(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (CPhysicsWorld* w = ParticleWorld())
        w->particles.SetGroupFlags(GetArgInt32(args, 0), GetArgUInt32(args, 1));
}

void F_PhysicsParticleGetGroupFlags(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1);
    if (CPhysicsWorld* w = ParticleWorld()) {
        const ParticleGroup* g = w->particles.Group(GetArgInt32(args, 0));
        SetResultReal(result, g != nullptr ? g->groupFlags : 0);
    }
}

// ---- settings -----------------------------------------------------------------------------------

template <int Which>
void F_PhysicsParticleGetSetting(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultReal(result, -1);
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr)
        return;
    const CPhysicsParticles& ps = w->particles;
    // The index order is maxCount, radius in pixels, density, damping and gravity scale.
    const double values[] = {double(ps.maxCount), ps.radius / w->scale(), ps.density, ps.damping, ps.gravityScale};
    SetResultReal(result, values[Which]);
}

template <int Which>
void F_PhysicsParticleSetSetting(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr || !Finite(args, 0, 1))
        return;
    CPhysicsParticles& ps = w->particles;
    const float v = ArgF(args, 0);
    // Which is fixed for each instantiation, so each variant runs a single case.
    switch (Which) {
    case 0:
        // A maximum below the particles there are would drop particles.
        if (PhysicsCheck(GetArgInt32(args, 0) >= 0 && (GetArgInt32(args, 0) == 0 || GetArgInt32(args, 0) >= ps.Count()),
                         "maxCount >= count"))
            ps.maxCount = GetArgInt32(args, 0);
        break;
    case 1:
        // The radius is given in pixels and must be positive once scaled.
        if (PhysicsCheck(v * w->scale() > 0, "radius > 0.0f"))
            ps.radius = v * w->scale();
        break;
    case 2:
        if (PhysicsCheck(v > 0, "density > 0.0f"))
            ps.density = v;
        break;
    // Damping and gravity scale are checked only for being finite.
    case 3: ps.damping = v; break;
    case 4: ps.gravityScale = v; break;
    default: break;
    }
}

// These instantiate the five getters and five setters in the order of the arrays and cases above.
template void F_PhysicsParticleGetSetting<0>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleGetSetting<1>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleGetSetting<2>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleGetSetting<3>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleGetSetting<4>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleSetSetting<0>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleSetSetting<1>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleSetSetting<2>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleSetSetting<3>(RValue&, CInstance*, CInstance*, int, RValue*);
template void F_PhysicsParticleSetSetting<4>(RValue&, CInstance*, CInstance*, int, RValue*);

// ---- drawing with a sprite ---------------------------------------------------------------------

namespace {

// One frame of a sprite as the particle quads use it: the entry, its
// texture and its corner offsets from a particle (before scaling).
struct ParticleSprite {
    // The page entry and the texture that it resolves to.
    const TPageEntry* entry = nullptr;
    CTexture* texture = nullptr;
    // The corner offset from the sprite origin, and the crop size, which is used as the quad size.
    float left = 0, top = 0, width = 1, height = 1;
    // Texture coordinates of the entry's rectangle.
    float u0 = 0, v0 = 0, u1 = 0, v1 = 0;
};

bool FrameOf(int32_t spriteIndex, int32_t subImage, ParticleSprite* out)
{
    CSprite* sprite = GetSprite(spriteIndex);
    if (sprite == nullptr || sprite->frames.empty())
        return false;
    const int32_t count = int32_t(sprite->frames.size());
    // The sub-image wraps in both directions. With 4 frames, -1 becomes 3 and 9 becomes 1.
    int32_t frame = subImage % count;
    if (frame < 0)
        frame += count;
    const TPageEntry* e = sprite->frames[size_t(frame)];
    if (e == nullptr)
        return false;
    CTexture* t = GR_Texture_Get(e->textureId, false, false, false, true);
    // A frame whose texture cannot be had draws nothing.
    if (t == nullptr)
        return false;
    out->entry = e;
    out->texture = t;
    out->left = float(e->xOffset) - float(sprite->originX);
    out->top = float(e->yOffset) - float(sprite->originY);
    // A crop size of 0 becomes 1 pixel.
    out->width = e->cropWidth != 0 ? float(e->cropWidth) : 1.0f;
    out->height = e->cropHeight != 0 ? float(e->cropHeight) : 1.0f;
    // Texture coordinates come from the entry's pixel rectangle multiplied by the texel size.
    out->u0 = float(e->x) * t->texelWidth;
    out->v0 = float(e->y) * t->texelHeight;
    out->u1 = float(e->x + e->w) * t->texelWidth;
    out->v1 = float(e->y + e->h) * t->texelHeight;
    return true;
}

// The particles the flags and category select: flags 0 or a shared bit,
// and the category when one is given.
std::vector<int32_t> DrawnParticles(const CPhysicsParticles& ps, uint32_t flags, int32_t category)
{
    std::vector<int32_t> out;
    for (int32_t i = 0; i < ps.Count(); ++i) {
        const uint32_t own = ps.flags[size_t(i)];
        // A particle's own flags of 0 always qualify. Own flags 0b0100 against flags 0b0110 share
        // a bit and qualify.
        if ((own == 0 || (own & flags) != 0) && (category == 0 || ps.category[size_t(i)] == category))
            out.push_back(i);
    }
    return out;
}

// Writes one quad per chosen particle into the batch, in chunks of whole
// quads no larger than the batch. corners: four offsets from the particle
// (top-left, top-right, bottom-right, bottom-left); colourOf(i) the word.
template <typename ColourOf>
void WriteParticleQuads(const CPhysicsWorld& w, const std::vector<int32_t>& drawn, const ParticleSprite& frame,
                        const float cx[4], const float cy[4], ColourOf colourOf)
{
    // Six vertices, making two triangles, per quad, so chunks always hold whole quads. A limit of
    // 1000 vertices gives 166 quads, or 996 vertices.
    const int32_t perChunk = GR_Batch_MaxVertices() / 6;
    const float scale = w.scale();
    const float z = GR_DrawDepth;
    // Corner order is top-left, top-right, bottom-right, bottom-left.
    const float u[4] = {frame.u0, frame.u1, frame.u1, frame.u0}, v[4] = {frame.v0, frame.v0, frame.v1, frame.v1};
    // The two triangles are 0-1-2 and 2-3-0.
    const int order[6] = {0, 1, 2, 2, 3, 0};
    for (size_t at = 0; at < drawn.size(); at += size_t(perChunk)) {
        const int32_t quads = int32_t(std::min(drawn.size() - at, size_t(perChunk)));
        // Vertices are 24 bytes each. A failed allocation stops the remaining chunks, while
        // earlier chunks stay in the batch.
        auto* out = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleList, frame.texture->platform, 24, quads * 6));
        if (out == nullptr)
            return;
        for (int32_t q = 0; q < quads; ++q) {
            const int32_t i = drawn[at + size_t(q)];
            const b2Vec2 p = w.particles.position[size_t(i)];
            // The position goes back to pixels, and the corner offsets, already in pixels, are
            // added to it.
            const float x = p.x / scale, y = p.y / scale;
            const uint32_t c = colourOf(i);
            for (int k = 0; k < 6; ++k) {
                const int corner = order[k];
                GR_PutVertex24(out + (q * 6 + k) * 24, u[corner], v[corner], c, x + cx[corner], y + cy[corner], z);
            }
        }
    }
}

} // namespace

void F_PhysicsParticleDraw(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr)
        return;
    const uint32_t flags = GetArgUInt32(args, 0);
    const int32_t category = GetArgInt32(args, 1);
    ParticleSprite frame;
    if (!FrameOf(GetArgInt32(args, 2), GetArgInt32(args, 3), &frame))
        return;
    const std::vector<int32_t> drawn = DrawnParticles(w->particles, flags, category);
    // The quad uses the frame's unscaled size, and each particle keeps its own colour word.
    const float l = frame.left, t = frame.top, r = l + frame.width, b = t + frame.height;
    const float cx[4] = {l, r, r, l}, cy[4] = {t, t, b, b};
    WriteParticleQuads(*w, drawn, frame, cx, cy, [&](int32_t i) { return w->particles.colour[size_t(i)]; });
}

void F_PhysicsParticleDrawExt(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CPhysicsWorld* w = ParticleWorld();
    if (w == nullptr)
        return;
    const uint32_t flags = GetArgUInt32(args, 0);
    const int32_t category = GetArgInt32(args, 1);
    const int32_t sprite = GetArgInt32(args, 2), subImage = GetArgInt32(args, 3);
    const float xs = ArgF(args, 4), ys = ArgF(args, 5), angle = ArgF(args, 6);
    const uint32_t colour = GetArgUInt32(args, 7) & 0xFFFFFFu;
    const double alpha = GetArgReal(args, 8);
    ParticleSprite frame;
    if (!FrameOf(sprite, subImage, &frame))
        return;
    // Alpha is scaled to 0..255, truncated and clamped, so 0.5 becomes 127; non-finite alpha gives
    // 0.
    const double a = std::isfinite(alpha) ? std::clamp(std::trunc(alpha * 255.0), 0.0, 255.0) : 0.0;
    const uint32_t word = colour | uint32_t(a) << 24;
    // The scales multiply both the offset and the size, so a negative scale mirrors the quad about
    // the particle.
    const float l = frame.left * xs, t = frame.top * ys, r = l + frame.width * xs, b = t + frame.height * ys;
    float cx[4] = {l, r, r, l}, cy[4] = {t, t, b, b};
    const float theta = angle * kPi / 180.0f;
    // Angles smaller than 0.001 radians skip the rotation.
    if (std::fabs(theta) >= 0.001f) {
        // Counter-clockwise on screen (y down).
        const float c = std::cos(theta), s = std::sin(theta);
        for (int k = 0; k < 4; ++k) {
            const float dx = cx[k], dy = cy[k];
            // At 90 degrees, corner (1, 0) moves to (0, -1), which is up on a y-down screen.
            cx[k] = dx * c + dy * s;
            cy[k] = -dx * s + dy * c;
        }
    }
    const std::vector<int32_t> drawn = DrawnParticles(w->particles, flags, category);
    // Every particle uses the same colour word.
    WriteParticleQuads(*w, drawn, frame, cx, cy, [&](int32_t) { return word; });
}
