// The debug drawing of a physics world: the library's draw callbacks turned
// into the graphics primitives, metres to pixels by the world's scale. Each
// callback draws in the library's colour and leaves the draw colour as it
// found it. The renderer's flags are 0 except while the world draws.
//
// Main thread only, inside drawing.
#pragma once

#include <box2d/box2d.h>

#include <cstdint>

class CPhysicsWorld;

// The script's draw flags as the library's: 1 shapes, 2 joints, 4 centres of
// mass (library 0x10), 8 bounding boxes (4), 64 broad-phase pairs (8); other
// bits are dropped.
uint32_t PhysicsDebug_LibraryFlags(uint32_t scriptFlags);
// A colour channel in 0..1 as a byte: min(255, floor(c * 256)), so 0.5 is
// 128 and 1.0 is 255.
int PhysicsDebug_ColourByte(float channel);
uint32_t PhysicsDebug_Colour(const b2Color& colour);

class CPhysicsDebugRender final : public b2Draw {
public:
    explicit CPhysicsDebugRender(CPhysicsWorld* world) : world_(world) {}

    void DrawPolygon(const b2Vec2* vertices, int32 count, const b2Color& colour) override;
    void DrawSolidPolygon(const b2Vec2* vertices, int32 count, const b2Color& colour) override;
    void DrawCircle(const b2Vec2& centre, float radius, const b2Color& colour) override;
    void DrawSolidCircle(const b2Vec2& centre, float radius, const b2Vec2& axis, const b2Color& colour) override;
    void DrawSegment(const b2Vec2& p1, const b2Vec2& p2, const b2Color& colour) override;
    void DrawTransform(const b2Transform& xf) override;
    // A filled square of `size` pixels.
    void DrawPoint(const b2Vec2& p, float size, const b2Color& colour) override;
    // Outlined circles in each particle's colour (bytes r, g, b from the low
    // end; the draw alpha stays), in the draw colour when colours is null.
    void DrawParticles(const b2Vec2* centres, float radius, const uint32_t* colours, int32 count);

private:
    float Px(float metres) const;
    CPhysicsWorld* world_;
};
