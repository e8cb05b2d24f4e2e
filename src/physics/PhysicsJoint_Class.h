// Joints between two bodies: the numbered records scripts name, each tied to
// its library joint both ways (the table by id; the library joint's user
// data points back at the record, so releasing a body finds its joints
// without walking the table). A record and its library joint always go
// together: created together, deleted together, and a record whose world
// goes away is freed with it.
//
// Main thread only.
#pragma once

#include <box2d/box2d.h>

#include <cstdint>

class CPhysicsWorld;

// The kinds scripts see through the selectors: the library's type numbers,
// plus 10 for a rope (which the library makes as a distance joint).
enum PhysicsJointKind : int32_t {
    JOINT_REVOLUTE = 1,
    JOINT_PRISMATIC = 2,
    JOINT_DISTANCE = 3,
    JOINT_PULLEY = 4,
    JOINT_GEAR = 6,
    JOINT_WHEEL = 7,
    JOINT_WELD = 8,
    JOINT_FRICTION = 9,
    JOINT_ROPE = 10,
};

class CPhysicsJoint {
public:
    CPhysicsWorld* world = nullptr;
    b2Joint* joint = nullptr;
    int32_t id = 0;
    int32_t kind = 0;
    // The spring as the script gave it (distance, wheel, weld); the library
    // keeps only the stiffness and damping made from them.
    float frequency = 0, dampingRatio = 0;

    void EnableMotor(bool on);
    // Selectors 0..24; one that does not apply to the kind reads 0 and
    // writes nothing.
    float GetValue(int32_t selector) const;
    void SetValue(int32_t selector, float value);
    // Applies frequency and dampingRatio to the library joint.
    void ApplySpring();
};

CPhysicsJoint* PhysicsJoint_Find(int32_t id);
// The record of a library joint, or null for one made outside the table.
inline CPhysicsJoint* PhysicsJoint_FindByJoint(b2Joint* joint)
{
    return reinterpret_cast<CPhysicsJoint*>(joint->GetUserData().pointer);
}
// Enters a library joint under the next id (ids count from 1 and are never
// reused) and answers its record.
CPhysicsJoint* PhysicsJoint_Register(CPhysicsWorld* world, b2Joint* joint, int32_t kind);
// Deletes the record and its library joint, gear joints over it first (the
// library would keep pointing at the freed joint).
void PhysicsJoint_Delete(CPhysicsJoint* record);
// Deletes every joint on a body, before the body is destroyed.
void PhysicsJoint_DeleteOnBody(b2Body* body);
// Frees the records of a world's joints (the library joints die with it).
void PhysicsJoint_ForgetWorld(b2World* world);
// Frees every remaining record (process exit).
void PhysicsJoint_DeleteAll();
// The next id that will be given (tests).
int32_t PhysicsJoint_NextId();
