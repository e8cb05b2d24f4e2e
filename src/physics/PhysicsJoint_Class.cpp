// The joint table and the selectors scripts read and write.

#include "physics/PhysicsJoint_Class.h"

#include <cfloat>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "physics/PhysicsWorld_Class.h"
#include "physics/Physics_Check.h"

namespace {

constexpr float kPi = 3.14159265358979323846f;

// Made once on the heap and never freed, with 512 buckets reserved.
std::unordered_map<int32_t, CPhysicsJoint*>& Table()
{
    static auto* table = new std::unordered_map<int32_t, CPhysicsJoint*>(512);
    return *table;
}

// Last id given; PhysicsJoint_Register pre-increments it, so ids start at 1, and
// PhysicsJoint_NextId answers one above it.
int32_t g_nextId = 0;

// Both bodies are woken so that a motor change acts on the next step instead of waiting for a
// sleeping pair to wake.
void WakeBodies(b2Joint* j)
{
    j->GetBodyA()->SetAwake(true);
    j->GetBodyB()->SetAwake(true);
}

// Drops the record from the table and clears the joint's back pointer so PhysicsJoint_FindByJoint
// answers null, then frees the record; the library joint is left for the caller to destroy.
void Unregister(CPhysicsJoint* record)
{
    Table().erase(record->id);
    record->joint->GetUserData().pointer = 0;
    delete record;
}

// Minimum = maximum = length (the library clamps each bound by the other, so
// the minimum is lowered first).
void MakeRigid(b2DistanceJoint* d)
{
    // Example: min 7, max 9, length 5. Setting max to 5 first would be clamped up to min 7;
    // lowering min to 0 first gives max 5, then min 5.
    d->SetMinLength(0);
    d->SetMaxLength(d->GetLength());
    d->SetMinLength(d->GetLength());
}

// Non-finite values are reported through PhysicsCheck and refused.
bool Valid(float value)
{
    return PhysicsCheck(std::isfinite(value), "b2IsValid(value)");
}

} // namespace

CPhysicsJoint* PhysicsJoint_Find(int32_t id)
{
    auto it = Table().find(id);
    return it != Table().end() ? it->second : nullptr;
}

int32_t PhysicsJoint_NextId() { return g_nextId + 1; }

// The record is linked both ways, through the table and through the joint's user data; joint must
// be non-null, since its user data is written.
CPhysicsJoint* PhysicsJoint_Register(CPhysicsWorld* world, b2Joint* joint, int32_t kind)
{
    auto* record = new CPhysicsJoint();
    record->world = world;
    record->joint = joint;
    record->id = ++g_nextId;
    record->kind = kind;
    joint->GetUserData().pointer = reinterpret_cast<uintptr_t>(record);
    Table()[record->id] = record;
    return record;
}

void PhysicsJoint_Delete(CPhysicsJoint* record)
{
    b2World* w = record->world->world;
    // Gears over this joint go first, whichever body they hang on.
    std::vector<b2Joint*> gears;
    // Gears are gathered before any is destroyed, because destroying one mid-walk would leave
    // j->GetNext() reading a freed joint.
    for (b2Joint* j = w->GetJointList(); j != nullptr; j = j->GetNext())
        if (j->GetType() == e_gearJoint) {
            auto* g = static_cast<b2GearJoint*>(j);
            if (g->GetJoint1() == record->joint || g->GetJoint2() == record->joint)
                gears.push_back(j);
        }
    for (b2Joint* g : gears) {
        // A gear with no record is still destroyed.
        if (CPhysicsJoint* r = PhysicsJoint_FindByJoint(g))
            Unregister(r);
        w->DestroyJoint(g);
    }
    // The joint pointer is taken before Unregister frees the record.
    b2Joint* joint = record->joint;
    Unregister(record);
    w->DestroyJoint(joint);
}

void PhysicsJoint_DeleteOnBody(b2Body* body)
{
    // The body's joint list is re-read after every deletion, since each one unlinks edges and may
    // also remove gears on other edges; the loop ends when no edge is left. Joints with no record
    // are destroyed directly.
    while (b2JointEdge* edge = body->GetJointList()) {
        b2Joint* j = edge->joint;
        if (CPhysicsJoint* r = PhysicsJoint_FindByJoint(j)) {
            PhysicsJoint_Delete(r);
        } else {
            body->GetWorld()->DestroyJoint(j);
        }
    }
}

// Walks the world's joints while the world still exists; only records are freed, and the library
// joints go with the world.
void PhysicsJoint_ForgetWorld(b2World* world)
{
    for (b2Joint* j = world->GetJointList(); j != nullptr; j = j->GetNext())
        if (CPhysicsJoint* r = PhysicsJoint_FindByJoint(j))
            Unregister(r);
}

// Records only; no library joint is touched.
void PhysicsJoint_DeleteAll()
{
    for (auto& entry : Table())
        delete entry.second;
    Table().clear();
}

// Frequency and damping ratio become stiffness and damping through the library helpers, which use
// the masses of both bodies; frequency 0 gives 0 for both. Distance and wheel joints use the
// linear form, welds the angular one, and other kinds are left alone.
void CPhysicsJoint::ApplySpring()
{
    float stiffness = 0, damping = 0;
    b2Body* a = joint->GetBodyA();
    b2Body* b = joint->GetBodyB();
    switch (kind) {
    case JOINT_DISTANCE: {
        auto* d = static_cast<b2DistanceJoint*>(joint);
        b2LinearStiffness(stiffness, damping, frequency, dampingRatio, a, b);
        // A non-positive frequency, negative included, zeroes the distance spring.
        d->SetStiffness(frequency > 0 ? stiffness : 0);
        d->SetDamping(frequency > 0 ? damping : 0);
        // Without a spring the joint is rigid at its length; with one it
        // swings about its length without limits.
        if (frequency > 0) {
            d->SetMinLength(0);
            d->SetMaxLength(FLT_MAX);
        } else {
            MakeRigid(d);
        }
        break;
    }
    case JOINT_WHEEL: {
        auto* w = static_cast<b2WheelJoint*>(joint);
        b2LinearStiffness(stiffness, damping, frequency, dampingRatio, a, b);
        w->SetStiffness(stiffness);
        w->SetDamping(damping);
        break;
    }
    case JOINT_WELD: {
        auto* w = static_cast<b2WeldJoint*>(joint);
        b2AngularStiffness(stiffness, damping, frequency, dampingRatio, a, b);
        w->SetStiffness(stiffness);
        w->SetDamping(damping);
        break;
    }
    default: break;
    }
}

// Only revolute, prismatic and wheel joints have motors; other kinds change nothing and wake
// nothing.
void CPhysicsJoint::EnableMotor(bool on)
{
    switch (kind) {
    case JOINT_REVOLUTE: WakeBodies(joint); static_cast<b2RevoluteJoint*>(joint)->EnableMotor(on); break;
    case JOINT_PRISMATIC: WakeBodies(joint); static_cast<b2PrismaticJoint*>(joint)->EnableMotor(on); break;
    case JOINT_WHEEL: WakeBodies(joint); static_cast<b2WheelJoint*>(joint)->EnableMotor(on); break;
    default: break;
    }
}

float CPhysicsJoint::GetValue(int32_t selector) const
{
    // Lengths are divided by the world scale to give room units; other values come in the
    // library's units except where converted below.
    const float s = world->scale();
    // Reaction forces, torques and motor outputs are impulses times this inverse step, so at
    // update speed 60 an impulse of 0.5 reads 30; a non-positive speed makes them all read 0.
    const float inv = world->updateSpeed > 0 ? static_cast<float>(world->updateSpeed) : 0.0f;
    // Each typed pointer is null unless the kind matches, so every case answers from the joint
    // that has the value and otherwise falls back to 0; ropes are distance joints in the library
    // too.
    auto* rev = kind == JOINT_REVOLUTE ? static_cast<b2RevoluteJoint*>(joint) : nullptr;
    auto* pri = kind == JOINT_PRISMATIC ? static_cast<b2PrismaticJoint*>(joint) : nullptr;
    auto* whe = kind == JOINT_WHEEL ? static_cast<b2WheelJoint*>(joint) : nullptr;
    auto* dis = kind == JOINT_DISTANCE || kind == JOINT_ROPE ? static_cast<b2DistanceJoint*>(joint) : nullptr;
    auto* pul = kind == JOINT_PULLEY ? static_cast<b2PulleyJoint*>(joint) : nullptr;
    auto* fri = kind == JOINT_FRICTION ? static_cast<b2FrictionJoint*>(joint) : nullptr;
    const bool spring = kind == JOINT_DISTANCE || kind == JOINT_WHEEL || kind == JOINT_WELD;
    switch (selector) {
    case 0: return joint->GetAnchorA().x / s;
    case 1: return joint->GetAnchorA().y / s;
    case 2: return joint->GetAnchorB().x / s;
    case 3: return joint->GetAnchorB().y / s;
    case 4: return joint->GetReactionForce(inv).x;
    case 5: return joint->GetReactionForce(inv).y;
    case 6: return joint->GetReactionTorque(inv);
    case 7: return rev ? rev->GetMotorSpeed() : pri ? pri->GetMotorSpeed() : whe ? whe->GetMotorSpeed() : 0;
    case 8:
        // The revolute's current angle is in radians, unlike the limits at 19 and 20, which read
        // in degrees.
        return rev ? rev->GetJointAngle()
               : kind == JOINT_WELD ? static_cast<b2WeldJoint*>(joint)->GetReferenceAngle()
                                    : 0;
    case 9: return rev ? rev->GetMotorTorque(inv) : whe ? whe->GetMotorTorque(inv) : 0;
    case 10: return rev ? rev->GetMaxMotorTorque() : whe ? whe->GetMaxMotorTorque() : 0;
    case 11: return pri ? pri->GetJointTranslation() / s : whe ? whe->GetJointTranslation() / s : 0;
    case 12:
        // For a wheel the joint speed is the angular velocity of body B relative to body A.
        return pri ? pri->GetJointSpeed()
               : whe ? joint->GetBodyB()->GetAngularVelocity() - joint->GetBodyA()->GetAngularVelocity()
                     : 0;
    case 13: return pri ? pri->GetMotorForce(inv) : 0;
    case 14: return pri ? pri->GetMaxMotorForce() : 0;
    // Only true distance joints report a length here; a rope's length is its maximum, at 22.
    case 15: return kind == JOINT_DISTANCE ? dis->GetLength() / s : pul ? pul->GetLengthA() / s : 0;
    case 16: return pul ? pul->GetLengthB() / s : 0;
    // The spring values come back as stored, not recomputed from the library's stiffness.
    case 17: return spring ? dampingRatio : 0;
    case 18: return spring ? frequency : 0;
    case 19: return rev ? rev->GetLowerLimit() * 180.0f / kPi : 0;
    case 20: return rev ? rev->GetUpperLimit() * 180.0f / kPi : 0;
    case 21: return rev ? (rev->IsLimitEnabled() ? 1.0f : 0.0f) : 0;
    case 22: return kind == JOINT_ROPE ? dis->GetMaxLength() / s : 0;
    case 23: return fri ? fri->GetMaxTorque() : 0;
    case 24: return fri ? fri->GetMaxForce() : 0;
    default: return 0;
    }
}

void CPhysicsJoint::SetValue(int32_t selector, float value)
{
    // Selectors 0 to 6 are read-only, and anything outside 7..24 or non-finite is ignored; 8, 9,
    // 11, 12, 13 and 16 have no case below and write nothing.
    if (selector < 7 || selector > 24 || !Valid(value))
        return;
    const float s = world->scale();
    auto* rev = kind == JOINT_REVOLUTE ? static_cast<b2RevoluteJoint*>(joint) : nullptr;
    auto* pri = kind == JOINT_PRISMATIC ? static_cast<b2PrismaticJoint*>(joint) : nullptr;
    auto* whe = kind == JOINT_WHEEL ? static_cast<b2WheelJoint*>(joint) : nullptr;
    auto* fri = kind == JOINT_FRICTION ? static_cast<b2FrictionJoint*>(joint) : nullptr;
    const bool spring = kind == JOINT_DISTANCE || kind == JOINT_WHEEL || kind == JOINT_WELD;
    const float rad = kPi / 180.0f;
    switch (selector) {
    case 7:
        if (rev || pri || whe) {
            WakeBodies(joint);
            if (rev)
                rev->SetMotorSpeed(value);
            else if (pri)
                pri->SetMotorSpeed(value);
            else
                whe->SetMotorSpeed(value);
        }
        break;
    case 10:
        // Negative maximum torques and forces are refused through PhysicsCheck, leaving the old
        // value.
        if ((rev || whe) && PhysicsCheck(value >= 0, "torque >= 0.0f")) {
            if (rev)
                rev->SetMaxMotorTorque(value);
            else
                whe->SetMaxMotorTorque(value);
        }
        break;
    case 14:
        if (pri && PhysicsCheck(value >= 0, "force >= 0.0f"))
            pri->SetMaxMotorForce(value);
        break;
    // The length is given in room units and scaled to metres; a rigid joint (frequency 0 or less)
    // has its limits pinned again to the new length, while a sprung one keeps its open limits.
    case 15:
        if (kind == JOINT_DISTANCE) {
            auto* d = static_cast<b2DistanceJoint*>(joint);
            d->SetLength(value * s);
            if (frequency <= 0)
                MakeRigid(d);
        }
        break;
    case 17:
        // The stored value changes first, then ApplySpring recomputes stiffness and damping from
        // both stored values.
        if (spring) {
            dampingRatio = value;
            ApplySpring();
        }
        break;
    case 18:
        if (spring) {
            frequency = value;
            ApplySpring();
        }
        break;
    case 19:
        // Limits are written in degrees and kept in radians; a lower limit above the current upper
        // (120 against 90 degrees, say) is refused, as is an upper below the current lower.
        if (rev && PhysicsCheck(value * rad <= rev->GetUpperLimit(), "lower <= upper"))
            rev->SetLimits(value * rad, rev->GetUpperLimit());
        break;
    case 20:
        if (rev && PhysicsCheck(rev->GetLowerLimit() <= value * rad, "lower <= upper"))
            rev->SetLimits(rev->GetLowerLimit(), value * rad);
        break;
    case 21:
        // Above 0.5 turns the limit on; 0.5 and below turn it off.
        if (rev)
            rev->EnableLimit(value > 0.5f);
        break;
    case 22:
        // Rope only: sets its maximum length from room units.
        if (kind == JOINT_ROPE)
            static_cast<b2DistanceJoint*>(joint)->SetMaxLength(value * s);
        break;
    case 23:
        if (fri && PhysicsCheck(value >= 0, "b2IsValid(torque) && torque >= 0.0f"))
            fri->SetMaxTorque(value);
        break;
    case 24:
        if (fri && PhysicsCheck(value >= 0, "b2IsValid(force) && force >= 0.0f"))
            fri->SetMaxForce(value);
        break;
    default: break;
    }
}
