// Debug drawing: the world through the library's callbacks, and one body
// with its joints drawn directly.

#include "physics/PhysicsDebugRender.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_Primitives.h"
#include "physics/Function_Physics_Parts.h"
#include "physics/PhysicsJoint_Class.h"
#include "physics/PhysicsWorld_Class.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Main.h"

namespace {

// Sets a library colour for one primitive and puts the draw colour back.
class ColourScope {
public:
    // Saves the current draw colour before switching to the library's colour. The destructor
    // writes it back when the callback's scope ends, so one primitive's colour does not carry into
    // later drawing.
    explicit ColourScope(const b2Color& c) : saved_(GR_GetColour()) { GR_SetColour(PhysicsDebug_Colour(c)); }
    ~ColourScope() { GR_SetColour(saved_); }

private:
    uint32_t saved_;
};

} // namespace

// Tests each script bit on its own and ORs in the library bit. For example, 0x47 (64 + 4 + 2 + 1)
// gives shapes, joints, centres of mass and pairs, while 16 and 32 map to nothing.
uint32_t PhysicsDebug_LibraryFlags(uint32_t f)
{
    uint32_t out = 0;
    if (f & 1)
        out |= b2Draw::e_shapeBit;
    if (f & 2)
        out |= b2Draw::e_jointBit;
    if (f & 4)
        out |= b2Draw::e_centerOfMassBit;
    if (f & 8)
        out |= b2Draw::e_aabbBit;
    if (f & 64)
        out |= b2Draw::e_pairBit;
    return out;
}

int PhysicsDebug_ColourByte(float c)
{
    // Negative input and NaN both fail this test and give 0.
    if (!(c > 0))
        return 0;
    // Scaling by 256 and then clamping keeps the top byte reachable: 0.25 gives 64, 0.999 gives
    // 255, and anything from 1.0 up, such as 2.0, stays at 255.
    return static_cast<int>(std::min(255.0f, std::floor(c * 256.0f)));
}

uint32_t PhysicsDebug_Colour(const b2Color& c)
{
    return GR_MakeColour(PhysicsDebug_ColourByte(c.r), PhysicsDebug_ColourByte(c.g), PhysicsDebug_ColourByte(c.b));
}

// Dividing by the world's scale means the scale is metres per pixel: with a scale of 0.1, 3 m
// becomes 30 px.
float CPhysicsDebugRender::Px(float metres) const { return metres / world_->scale(); }

void CPhysicsDebugRender::DrawPolygon(const b2Vec2* v, int32 count, const b2Color& colour)
{
    ColourScope scope(colour);
    for (int32 i = 0; i < count; ++i) {
        const b2Vec2& a = v[i];
        // The modulo wraps the last edge back to v[0] to close the outline, so with count 3 the
        // edges are 0-1, 1-2 and 2-0.
        const b2Vec2& b = v[(i + 1) % count];
        GR_Draw_Line(Px(a.x), Px(a.y), Px(b.x), Px(b.y));
    }
}

void CPhysicsDebugRender::DrawSolidPolygon(const b2Vec2* v, int32 count, const b2Color& colour)
{
    ColourScope scope(colour);
    // Fills as a fan from v[0]: four vertices give triangles 0-1-2 and 0-2-3, and fewer than three
    // vertices draw nothing.
    for (int32 i = 1; i + 1 < count; ++i)
        GR_Draw_Triangle(false, Px(v[0].x), Px(v[0].y), Px(v[i].x), Px(v[i].y), Px(v[i + 1].x), Px(v[i + 1].y));
}

void CPhysicsDebugRender::DrawCircle(const b2Vec2& c, float r, const b2Color& colour)
{
    ColourScope scope(colour);
    GR_Draw_Ellipse(true, Px(c.x - r), Px(c.y - r), Px(c.x + r), Px(c.y + r));
}

// The axis argument is ignored; the circle is filled and no radius line is drawn.
void CPhysicsDebugRender::DrawSolidCircle(const b2Vec2& c, float r, const b2Vec2&, const b2Color& colour)
{
    ColourScope scope(colour);
    GR_Draw_Ellipse(false, Px(c.x - r), Px(c.y - r), Px(c.x + r), Px(c.y + r));
}

void CPhysicsDebugRender::DrawSegment(const b2Vec2& p1, const b2Vec2& p2, const b2Color& colour)
{
    ColourScope scope(colour);
    GR_Draw_Line(Px(p1.x), Px(p1.y), Px(p2.x), Px(p2.y));
}

void CPhysicsDebugRender::DrawTransform(const b2Transform& xf)
{
    const uint32_t saved = GR_GetColour();
    const b2Vec2 p = xf.p;
    // Each axis is 0.4 m long in the rotation's direction, so its length on screen depends on the
    // world scale.
    const b2Vec2 x = p + 0.4f * xf.q.GetXAxis();
    const b2Vec2 y = p + 0.4f * xf.q.GetYAxis();
    GR_SetColour(0x0000FF);
    GR_Draw_Line(Px(p.x), Px(p.y), Px(x.x), Px(x.y));
    GR_SetColour(0xFF0000);
    GR_Draw_Line(Px(p.x), Px(p.y), Px(y.x), Px(y.y));
    GR_SetColour(saved);
}

void CPhysicsDebugRender::DrawPoint(const b2Vec2& p, float size, const b2Color& colour)
{
    ColourScope scope(colour);
    // Size is already in pixels, so the half-size is added after conversion and the square keeps
    // its size at any scale. A size of 4 spans 2 px either side of the point.
    const float h = size * 0.5f;
    GR_Draw_Rectangle(false, Px(p.x) - h, Px(p.y) - h, Px(p.x) + h, Px(p.y) + h);
}

void CPhysicsDebugRender::DrawParticles(const b2Vec2* centres, float radius, const uint32_t* colours, int32 count)
{
    const uint32_t saved = GR_GetColour();
    for (int32 i = 0; i < count; ++i) {
        // Masking keeps only the low three colour bytes. A null colours array draws each particle
        // in the colour saved above, which is also restored after the loop.
        GR_SetColour(colours != nullptr ? colours[i] & 0xFFFFFFu : saved);
        const b2Vec2& c = centres[i];
        GR_Draw_Ellipse(true, Px(c.x - radius), Px(c.y - radius), Px(c.x + radius), Px(c.y + radius));
    }
    GR_SetColour(saved);
}

// f converts metres to pixels (1 / scale when called from F_PhysicsDrawDebug). Unlike the
// callbacks, everything here is drawn in the current draw colour.
void CPhysicsObject::DrawDebug(float f) const
{
    if (body == nullptr)
        return;
    const b2Transform& xf = body->GetTransform();
    const b2Vec2 at = body->GetPosition();
    std::vector<b2Vec2> points;
    for (const b2Fixture* fx = body->GetFixtureList(); fx != nullptr; fx = fx->GetNext()) {
        const b2Shape* shape = fx->GetShape();
        if (shape->GetType() == b2Shape::e_polygon) {
            const auto* poly = static_cast<const b2PolygonShape*>(shape);
            points.clear();
            for (int32 i = 0; i < poly->m_count; ++i)
                points.push_back(f * b2Mul(xf, poly->m_vertices[i]));
            for (size_t i = 0; i < points.size(); ++i) {
                const b2Vec2& a = points[i];
                const b2Vec2& b = points[(i + 1) % points.size()];
                GR_Draw_Line(a.x, a.y, b.x, b.y);
            }
        } else if (shape->GetType() == b2Shape::e_circle) {
            // Centred on the body's position at, outlined, with the radius scaled by f.
            GR_Draw_Circle(true, at.x * f, at.y * f, shape->m_radius * f);
        }
    }
    for (const b2JointEdge* e = body->GetJointList(); e != nullptr; e = e->next) {
        b2Joint* j = e->joint;
        const CPhysicsJoint* record = PhysicsJoint_FindByJoint(j);
        const int32_t kind = record != nullptr ? record->kind : 0;
        const b2Vec2 a = f * j->GetAnchorA();
        const b2Vec2 b = f * j->GetAnchorB();
        switch (kind) {
        case JOINT_REVOLUTE:
            // A cross of two diagonals reaching 2 px either way on each axis, centred on anchor A.
            GR_Draw_Line(a.x - 2, a.y - 2, a.x + 2, a.y + 2);
            GR_Draw_Line(a.x - 2, a.y + 2, a.x + 2, a.y - 2);
            break;
        // Draws from anchor A to this body's origin, in pixels.
        case JOINT_PRISMATIC: GR_Draw_Line(a.x, a.y, at.x * f, at.y * f); break;
        case JOINT_DISTANCE: GR_Draw_Line(a.x, a.y, b.x, b.y); break;
        case JOINT_PULLEY: {
            const auto* p = static_cast<const b2PulleyJoint*>(j);
            const b2Vec2 ga = f * p->GetGroundAnchorA();
            const b2Vec2 gb = f * p->GetGroundAnchorB();
            // Only this body's side of the rope is drawn, from its anchor to its ground anchor.
            // The segment between the two ground anchors is drawn in either case.
            if (j->GetBodyA() == body)
                GR_Draw_Line(a.x, a.y, ga.x, ga.y);
            else
                GR_Draw_Line(b.x, b.y, gb.x, gb.y);
            GR_Draw_Line(ga.x, ga.y, gb.x, gb.y);
            break;
        }
        default: break;
        }
    }
}

void F_PhysicsWorldDrawDebug(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // The script flags in args[0] are passed unconverted to the world's DrawDebug. With no world,
    // the lookup raises and nothing is drawn.
    if (CPhysicsWorld* w = PhysicsBuiltin_World())
        w->DrawDebug(GetArgUInt32(args, 0));
}

void F_PhysicsDrawDebug(RValue&, CInstance* self, CInstance*, int, RValue*)
{
    CPhysicsWorld* w = PhysicsBuiltin_World();
    // A null self, or an instance with no physics object, returns quietly instead of raising the
    // error PhysicsBuiltin_Body would give.
    if (w == nullptr || self == nullptr)
        return;
    // With a scale of 0.1 m per pixel, f is 10 px per metre.
    if (const CPhysicsObject* po = Physics_ObjectOf(self))
        po->DrawDebug(1.0f / w->scale());
}
