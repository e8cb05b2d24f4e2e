// A room's physics world: the library world with the runner's bookkeeping
// (scale, update speed, iterations, pause, collision categories, the contact
// stack that becomes collision events) and the physics objects that tie
// instances to library bodies.
//
// Main thread only.
#pragma once

#include <box2d/box2d.h>

#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "physics/Physics_Particles.h"
#include "world/Room_Seams.h"

class CInstance;
class CPhysicsDebugRender;
class CPhysicsFixture;
class CPhysicsJoint;
class CPhysicsWorld;

// The 32-bit filter of one library fixture (the library's own is 16-bit);
// the fixture's user data points at it.
struct PhysicsFilter {
    uint32_t category = 0, mask = 0;
    int16_t group = 0;
};

class CPhysicsObject {
public:
    CPhysicsWorld* world = nullptr;
    b2Body* body = nullptr;
    float offsetX = 0, offsetY = 0;   // pixels, unrotated
    float prevX = 0, prevY = 0;       // metres
    int32_t slot = -1;
    int32_t nextBinding = 0;
    std::unordered_map<int32_t, b2Fixture*> fixtures;

    int32_t AddFixtureBinding(b2Fixture* fixture);
    bool RemoveFixture(int32_t binding);
    // The body's fixtures and joints in pixels (factor 1 / scale), in the
    // current draw colour.
    void DrawDebug(float factor) const;
};

// One fixture pair's reports of a frame.
struct SPhysicsContact {
    int32_t manifoldCount = 0;
    b2Fixture* fixtureA = nullptr;
    b2Fixture* fixtureB = nullptr;
    b2Manifold manifolds[8];
    struct World {
        float nx, ny, x0, y0, x1, y1;
    } world[8];
};

class CPhysicsWorld final : public RoomPhysicsWorld, private b2ContactListener, private b2ContactFilter {
public:
    CPhysicsWorld(int32_t updateSpeed, float scale);
    ~CPhysicsWorld() override;
    RoomPhysicsWorld* Clone() const override;

    void SetGravity(float x, float y);
    void SetScaleAndSpeed(float scale, int32_t updateSpeed);
    // One frame: removal, sub-steps, write-back, collision events.
    void Update(int32_t framesPerSecond, bool anyPath);
    int32_t AssignCollisionCategory(int32_t objectIndex);
    void RefreshFilters();
    // The binding id, or -1 (with the error raised).
    int32_t BindFixture(CPhysicsFixture* fixture, CInstance* instance, bool offsetMovesBody, float ox, float oy);
    // Releases an instance's physics object and clears its link.
    static void ReleaseObject(CInstance* instance);
    void ForgetFixture(b2Fixture* fixture);

    // A joint from a library definition registered under the next id; null
    // (nothing made) when a check fails.
    CPhysicsJoint* CreateJoint(const b2JointDef& def, int32_t kind);
    // Deletes the joint of that id when it is in this world.
    void DeleteJoint(int32_t id);
    // Draws the world through its debug renderer with the script's flags
    // (to `into` instead when given).
    void DrawDebug(uint32_t scriptFlags, b2Draw* into = nullptr);

    int32_t CollisionPointCount(const CInstance* instance) const;
    bool CollisionPoint(const CInstance* instance, int32_t n, bool normal, float* x, float* y) const;

    b2World* world = nullptr;
    CPhysicsParticles particles;
    // The group definition scripts fill between begin and end; it and its
    // shape persist between groups.
    ParticleGroupDef pendingGroup;
    enum class PendingShape { None, Circle, Box, Polygon } pendingShape = PendingShape::None;
    float pendingRadius = 0;
    b2Vec2 pendingHalf{0, 0};
    std::vector<b2Vec2> pendingPoints;
    float scale() const { return pixelsToMetres; }
    int32_t iterations = 10;
    bool paused = false;
    // The frames per second of the last update (the phy_speed rows).
    int32_t framesPerSecond = 0;

private:
    struct Slot {
        int32_t object = -1;
        uint64_t category = 0, mask = 0;
    };
    void Install();
    void ReleaseDeadBodies();
    void WriteBack();
    void FollowPaths();
    void RaiseCollisionEvents();
    void Push(b2Contact* contact);
    const SPhysicsContact* ContactFor(const CInstance* instance) const;

    // b2ContactListener
    void BeginContact(b2Contact* contact) override;
    void PostSolve(b2Contact* contact, const b2ContactImpulse* impulse) override;
    // b2ContactFilter
    bool ShouldCollide(b2Fixture* a, b2Fixture* b) override;

    CPhysicsDebugRender* debugRender_ = nullptr;
    Slot slots_[32];
    std::vector<SPhysicsContact> contacts_;
    int32_t contactCount_ = 0;
    // The record of a fixture pair this frame (records keep their order).
    std::map<std::pair<b2Fixture*, b2Fixture*>, int32_t> contactIndex_;
    const SPhysicsContact* current_ = nullptr;
};

// The current room's physics world, or null.
CPhysicsWorld* Physics_CurrentWorld();
CPhysicsWorld* Physics_WorldOf(void* room);
CPhysicsObject* Physics_ObjectOf(const CInstance* instance);

// The phy_ variables, by row from phy_rotation (0) to phy_position_yprevious
// (22). A read answers false without a body; a write of a non-finite value
// or while the world steps is left out (see Physics_Check.h).
bool Physics_ReadVariable(const CPhysicsObject* object, int32_t row, double* out);
bool Physics_WriteVariable(CPhysicsObject* object, int32_t row, double value);
