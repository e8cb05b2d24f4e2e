// The joint built-ins: two instances' bodies linked by a library joint made
// from pixel and degree arguments, then read and changed by selector.

#include <cmath>

#include "physics/Function_Physics_Parts.h"
#include "physics/PhysicsJoint_Class.h"
#include "physics/PhysicsWorld_Class.h"
#include "physics/Physics_Check.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"

namespace {

// Single-precision pi; degree arguments are multiplied by kPi / 180, so 90 degrees becomes about
// 1.5708 radians.
constexpr float kPi = 3.14159265358979323846f;

// Reads argument i as a real and narrows it to float, the type the library joint definitions hold.
float ArgF(RValue* args, int i) { return static_cast<float>(GetArgReal(args, i)); }

// -1 self, -2 other, an object index its first instance, an id that instance.
CInstance* JointInstance(int32_t v, CInstance* self, CInstance* other)
{
    // -1 and -2 resolve to the calling pair as given, and either may be null, which JointEnds
    // reports as a missing instance.
    if (v == -1)
        return self;
    if (v == -2)
        return other;
    // Values 0 to 99999 are object indices: the head of that object's instance list is used, and
    // an object with no instances gives null.
    if (v >= 0 && v < 100000) {
        CGameObject* o = Object_Get(v);
        return o != nullptr && o->m_instances.head != nullptr ? o->m_instances.head->item : nullptr;
    }
    // Values of 100000 and up go through the id map; any other negative, such as -3, gives null.
    return v >= 100000 ? InstanceIdMap_Find(v) : nullptr;
}

// The outcome of JointEnds: the current world, both library bodies, and the world's scale, which
// multiplies pixel arguments into metres.
struct Ends {
    CPhysicsWorld* world = nullptr;
    b2Body* a = nullptr;
    b2Body* b = nullptr;
    float scale = 1;
};

// The two bodies of a creation built-in, woken; false with the error raised.
// Arguments from `first` to argc are numbers the library would assert on
// when not finite.
bool JointEnds(const char* name, CInstance* self, CInstance* other, int argc, RValue* args, Ends* out)
{
    // Arguments 0 and 1 are resolved in that order, so only the first one that fails is reported,
    // with its raw value.
    CInstance* ia = nullptr;
    CInstance* ib = nullptr;
    for (int k = 0; k < 2; ++k) {
        const int32_t v = GetArgInt32(args, k);
        CInstance* i = JointInstance(v, self, other);
        if (i == nullptr) {
            RaiseRuntimeError("Unable to find instance: %d", v);
            return false;
        }
        (k == 0 ? ia : ib) = i;
    }
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (w == nullptr) {
        RaiseRuntimeError("%s", kPhysicsNoWorld);
        return false;
    }
    // Both instances need a physics object in the current world; one that belongs to another world
    // is treated like one with none.
    CPhysicsObject* pa = Physics_ObjectOf(ia);
    CPhysicsObject* pb = Physics_ObjectOf(ib);
    if (pa == nullptr || pb == nullptr || pa->world != w || pb->world != w) {
        RaiseRuntimeError("%s: An instance does not have an associated physics representation", name);
        return false;
    }
    // argc here is the fixed count the caller passes, and boolean arguments in that range are
    // checked as reals too.
    bool finite = true;
    for (int k = 2; k < argc; ++k)
        finite = finite && std::isfinite(GetArgReal(args, k));
    // Each PhysicsCheck yields false on failure, carrying the library assertion's text; joining a
    // body to itself is refused the same way.
    if (!PhysicsCheck(finite, "def->IsValid()") || !PhysicsCheck(pa->body != pb->body, "def->bodyA != def->bodyB"))
        return false;
    // Both bodies are woken so that a sleeping body responds to the new joint at once.
    pa->body->SetAwake(true);
    pb->body->SetAwake(true);
    *out = Ends{w, pa->body, pb->body, w->scale()};
    return true;
}

// A pixel pair at arguments i and i + 1, scaled to metres; at scale 0.1, (320, 240) becomes (32,
// 24).
b2Vec2 Point(RValue* args, int i, float scale) { return b2Vec2(ArgF(args, i) * scale, ArgF(args, i + 1) * scale); }

// When CreateJoint returns null the result keeps the -1 that every creator sets first.
void Made(RValue& result, CPhysicsJoint* record)
{
    if (record != nullptr)
        SetResultReal(result, record->id);
}

} // namespace

void F_PhysicsJointDistanceCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    // -1 is set first so that every early return reports failure.
    SetResultReal(result, -1);
    Ends e;
    // Seven arguments: two instances, two world anchors (arguments 2 to 5) and the collide flag.
    if (!JointEnds("physics_joint_distance_create", self, other, 7, args, &e))
        return;
    b2DistanceJointDef def;
    // Initialize sets the rest length to the current distance between the two anchors.
    def.Initialize(e.a, e.b, Point(args, 2, e.scale), Point(args, 4, e.scale));
    def.collideConnected = GetArgBool(args, 6);
    Made(result, e.world->CreateJoint(def, JOINT_DISTANCE));
}

void F_PhysicsJointRopeCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    SetResultReal(result, -1);
    Ends e;
    if (!JointEnds("physics_joint_rope_create", self, other, 8, args, &e))
        return;
    // A rope is a distance joint that only stops the bodies parting further
    // than its length.
    b2DistanceJointDef def;
    def.bodyA = e.a;
    def.bodyB = e.b;
    // This definition is filled by hand rather than through Initialize, so the world anchors are
    // converted to each body's local frame here.
    def.localAnchorA = e.a->GetLocalPoint(Point(args, 2, e.scale));
    def.localAnchorB = e.b->GetLocalPoint(Point(args, 4, e.scale));
    // The length argument is in pixels. Because stiffness is 0, no spring pulls toward the length,
    // so only the 0 to max limits act.
    def.maxLength = ArgF(args, 6) * e.scale;
    def.minLength = 0;
    def.length = def.maxLength;
    def.stiffness = 0;
    def.damping = 0;
    def.collideConnected = GetArgBool(args, 7);
    Made(result, e.world->CreateJoint(def, JOINT_ROPE));
}

void F_PhysicsJointRevoluteCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    SetResultReal(result, -1);
    Ends e;
    if (!JointEnds("physics_joint_revolute_create", self, other, 11, args, &e))
        return;
    b2RevoluteJointDef def;
    def.Initialize(e.a, e.b, Point(args, 2, e.scale));
    // Limits are given in degrees; -45 becomes about -0.785 radians. Torque and speed are passed
    // on without conversion.
    def.lowerAngle = ArgF(args, 4) * kPi / 180.0f;
    def.upperAngle = ArgF(args, 5) * kPi / 180.0f;
    def.enableLimit = GetArgBool(args, 6);
    def.maxMotorTorque = ArgF(args, 7);
    def.motorSpeed = ArgF(args, 8);
    def.enableMotor = GetArgBool(args, 9);
    def.collideConnected = GetArgBool(args, 10);
    // The checks run after every argument has been read; a failure returns -1 and makes no joint.
    if (!PhysicsCheck(def.lowerAngle <= def.upperAngle, "lower <= upper") ||
        !PhysicsCheck(def.maxMotorTorque >= 0, "maxMotorTorque >= 0.0f"))
        return;
    Made(result, e.world->CreateJoint(def, JOINT_REVOLUTE));
}

void F_PhysicsJointPrismaticCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    SetResultReal(result, -1);
    Ends e;
    if (!JointEnds("physics_joint_prismatic_create", self, other, 13, args, &e))
        return;
    b2PrismaticJointDef def;
    // The axis at arguments 4 and 5 is a direction, so it is not scaled; the translation limits
    // that follow are.
    def.Initialize(e.a, e.b, Point(args, 2, e.scale), b2Vec2(ArgF(args, 4), ArgF(args, 5)));
    def.lowerTranslation = ArgF(args, 6) * e.scale;
    def.upperTranslation = ArgF(args, 7) * e.scale;
    def.enableLimit = GetArgBool(args, 8);
    def.maxMotorForce = ArgF(args, 9);
    def.motorSpeed = ArgF(args, 10);
    def.enableMotor = GetArgBool(args, 11);
    def.collideConnected = GetArgBool(args, 12);
    if (!PhysicsCheck(def.lowerTranslation <= def.upperTranslation, "lower <= upper") ||
        !PhysicsCheck(def.maxMotorForce >= 0, "maxMotorForce >= 0.0f"))
        return;
    Made(result, e.world->CreateJoint(def, JOINT_PRISMATIC));
}

void F_PhysicsJointPulleyCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    SetResultReal(result, -1);
    Ends e;
    if (!JointEnds("physics_joint_pulley_create", self, other, 12, args, &e))
        return;
    // A ratio of 0 or below is refused before anything is built.
    const float ratio = ArgF(args, 10);
    if (!PhysicsCheck(ratio > b2_epsilon, "ratio > b2_epsilon"))
        return;
    // The body anchors come in metres, relative to each body.
    const b2Vec2 anchorA = b2Mul(e.a->GetTransform(), b2Vec2(ArgF(args, 6), ArgF(args, 7)));
    const b2Vec2 anchorB = b2Mul(e.b->GetTransform(), b2Vec2(ArgF(args, 8), ArgF(args, 9)));
    b2PulleyJointDef def;
    // The ground anchors (arguments 2 to 5) are pixels and are scaled. The body anchors are
    // already in world metres and are not scaled.
    def.Initialize(e.a, e.b, Point(args, 2, e.scale), Point(args, 4, e.scale), anchorA, anchorB, ratio);
    def.collideConnected = GetArgBool(args, 11);
    Made(result, e.world->CreateJoint(def, JOINT_PULLEY));
}

void F_PhysicsJointWheelCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    SetResultReal(result, -1);
    Ends e;
    if (!JointEnds("physics_joint_wheel_create", self, other, 12, args, &e))
        return;
    b2WheelJointDef def;
    def.Initialize(e.a, e.b, Point(args, 2, e.scale), b2Vec2(ArgF(args, 4), ArgF(args, 5)));
    def.enableMotor = GetArgBool(args, 6);
    def.maxMotorTorque = ArgF(args, 7);
    def.motorSpeed = ArgF(args, 8);
    def.collideConnected = GetArgBool(args, 11);
    if (!PhysicsCheck(def.maxMotorTorque >= 0, "maxMotorTorque >= 0.0f"))
        return;
    // b2LinearStiffness turns the frequency and damping ratio into stiffness and damping using the
    // two bodies' masses. The raw inputs are kept on the record.
    const float frequency = ArgF(args, 9), ratio = ArgF(args, 10);
    b2LinearStiffness(def.stiffness, def.damping, frequency, ratio, e.a, e.b);
    // Only a record that was created receives the frequency and ratio; a null record leaves the
    // result at -1.
    if (CPhysicsJoint* r = e.world->CreateJoint(def, JOINT_WHEEL)) {
        r->frequency = frequency;
        r->dampingRatio = ratio;
        Made(result, r);
    }
}

void F_PhysicsJointGearCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    SetResultReal(result, -1);
    Ends e;
    // Five arguments: two instances, two joint ids and the ratio.
    if (!JointEnds("physics_joint_gear_create", self, other, 5, args, &e))
        return;
    CPhysicsJoint* j1 = PhysicsJoint_Find(GetArgInt32(args, 2));
    CPhysicsJoint* j2 = PhysicsJoint_Find(GetArgInt32(args, 3));
    if (j1 == nullptr || j2 == nullptr) {
        RaiseRuntimeError("A joint does not exist");
        return;
    }
    // Both joints must be in this world and be revolute or prismatic. Otherwise the call returns
    // -1 without raising an error.
    auto geared = [&](const CPhysicsJoint* j) {
        return j->world == e.world && (j->kind == JOINT_REVOLUTE || j->kind == JOINT_PRISMATIC);
    };
    if (!geared(j1) || !geared(j2))
        return;
    b2GearJointDef def;
    def.bodyA = e.a;
    def.bodyB = e.b;
    def.joint1 = j1->joint;
    def.joint2 = j2->joint;
    def.ratio = ArgF(args, 4);
    Made(result, e.world->CreateJoint(def, JOINT_GEAR));
}

void F_PhysicsJointWeldCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    SetResultReal(result, -1);
    Ends e;
    if (!JointEnds("physics_joint_weld_create", self, other, 8, args, &e))
        return;
    b2WeldJointDef def;
    def.Initialize(e.a, e.b, Point(args, 2, e.scale));
    // Degrees the way the revolute limits take them.
    def.referenceAngle = ArgF(args, 4) * kPi / 180.0f;
    const float frequency = ArgF(args, 5), ratio = ArgF(args, 6);
    // This is the angular form of the stiffness conversion, based on the bodies' rotational
    // inertia.
    b2AngularStiffness(def.stiffness, def.damping, frequency, ratio, e.a, e.b);
    def.collideConnected = GetArgBool(args, 7);
    if (CPhysicsJoint* r = e.world->CreateJoint(def, JOINT_WELD)) {
        r->frequency = frequency;
        r->dampingRatio = ratio;
        Made(result, r);
    }
}

void F_PhysicsJointFrictionCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    SetResultReal(result, -1);
    Ends e;
    if (!JointEnds("physics_joint_friction_create", self, other, 7, args, &e))
        return;
    b2FrictionJointDef def;
    def.Initialize(e.a, e.b, Point(args, 2, e.scale));
    // Force and torque are not scaled, and each must be zero or more.
    def.maxForce = ArgF(args, 4);
    def.maxTorque = ArgF(args, 5);
    def.collideConnected = GetArgBool(args, 6);
    if (!PhysicsCheck(def.maxForce >= 0, "maxForce >= 0.0f") || !PhysicsCheck(def.maxTorque >= 0, "maxTorque >= 0.0f"))
        return;
    Made(result, e.world->CreateJoint(def, JOINT_FRICTION));
}

namespace {

// Looks up the joint id in argument 0. A missing joint raises an error and returns null, so the
// callers below skip their work.
CPhysicsJoint* JointArg(RValue* args)
{
    CPhysicsJoint* j = PhysicsJoint_Find(GetArgInt32(args, 0));
    if (j == nullptr)
        RaiseRuntimeError("A joint does not exist");
    return j;
}

} // namespace

void F_PhysicsJointEnableMotor(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (CPhysicsJoint* j = JointArg(args))
        j->EnableMotor(GetArgBool(args, 1));
}

void F_PhysicsJointGetValue(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Stays -1 when the joint is missing; argument 1 selects which value to read.
    SetResultReal(result, -1);
    if (CPhysicsJoint* j = JointArg(args))
        SetResultReal(result, j->GetValue(GetArgInt32(args, 1)));
}

void F_PhysicsJointSetValue(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // The new value is narrowed to float before SetValue receives it.
    if (CPhysicsJoint* j = JointArg(args))
        j->SetValue(GetArgInt32(args, 1), ArgF(args, 2));
}

void F_PhysicsJointDelete(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // The id goes straight to the world's DeleteJoint without being looked up here.
    if (CPhysicsWorld* w = PhysicsBuiltin_World())
        w->DeleteJoint(GetArgInt32(args, 0));
}
