// Fixture definitions: numbered shapes with their material, made by scripts
// (or from an object's physics settings) and bound to instances, which gives
// them bodies in the room's world. The table outlives rooms.
//
// Main thread only.
#pragma once

#include <box2d/box2d.h>

#include <cstdint>
#include <vector>

class CPhysicsFixture {
public:
    enum class Shape { None, Circle, Box, Edge, Polygon, Chain };

    explicit CPhysicsFixture(int32_t id);
    ~CPhysicsFixture();
    CPhysicsFixture(const CPhysicsFixture&) = delete;
    CPhysicsFixture& operator=(const CPhysicsFixture&) = delete;

    // Lengths in metres.
    void SetCircleShape(float radius);
    void SetBoxShape(float halfWidth, float halfHeight);
    void SetEdgeShape(float x1, float y1, float x2, float y2);
    void SetPolygonShape();
    void SetChainShape(bool loop);
    // False when the shape takes no more points (see the built-in's error);
    // raises the script errors of a missing shape or a concave outline.
    bool AddPoint(float x, float y);
    // Builds the library shape from the point list, moved by (dx, dy)
    // metres; null with an error raised (naming objectName) when the points
    // make no shape. The caller owns the result.
    b2Shape* MakeShape(float dx, float dy, const char* objectName) const;

    int32_t id;
    float linearDamping = 0, angularDamping = 0;
    int32_t awake = 1;
    bool kinematic = false;
    bool chainLoop = false;
    float friction = 0.2f, restitution = 0, density = 0;
    bool sensor = false;
    int16_t groupIndex = 0;
    Shape shape = Shape::None;
    float radius = 0;                      // circle
    b2Vec2 half{0, 0};                     // box
    std::vector<b2Vec2> points;            // edge, polygon, chain, box corners
};

// True when the library makes a polygon of these points without asserting
// (3 to 8 points whose welded hull keeps 3 and encloses an area).
bool PhysicsPolygon_Usable(const std::vector<b2Vec2>& points);

// Ids count from 1 and are never reused.
CPhysicsFixture* PhysicsFixture_Create();
CPhysicsFixture* PhysicsFixture_Find(int32_t id);
void PhysicsFixture_Delete(int32_t id);
void PhysicsFixture_DeleteAll();
