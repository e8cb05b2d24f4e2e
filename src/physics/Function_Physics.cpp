// The physics built-ins: world settings, fixture definitions and binding;
// and the hooks through which rooms, instances and the frame reach the
// physics world.

#include "physics/Function_Physics.h"

#include <cmath>

#include "physics/Function_Physics_Parts.h"
#include "physics/PhysicsFixture_Class.h"
#include "physics/PhysicsWorld_Class.h"
#include "physics/Physics_Check.h"
#include "script/Code_Builtin.h"
#include "script/Code_BuiltinChecked.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"
#include "world/Instance_Class.h"
#include "world/Motion_Seams.h"
#include "world/Object_Class.h"
#include "world/Room_Class.h"
#include "world/With_Iterator.h"
#include "world/World_Step.h"
#include "world/World_Seams.h"

namespace {

using Fn = BuiltinFunction;

// Converts TestOverlap's angle argument from degrees to radians.
constexpr float kPi = 3.14159265358979323846f;

// Script numbers arrive as doubles; the physics library works in float.
float ArgF(RValue* args, int i) { return static_cast<float>(GetArgReal(args, i)); }

// Argument 0 is the fixture id. An unknown id raises the error, and the null result still reaches
// callers, which check it before use.
CPhysicsFixture* FixtureArg(RValue* args)
{
    CPhysicsFixture* f = PhysicsFixture_Find(GetArgInt32(args, 0));
    if (f == nullptr)
        RaiseRuntimeError("The physics fixture does not exist");
    return f;
}

// The current room's world for a built-in that needs the scale.
CPhysicsWorld* WorldFor(const char* missing)
{
    // Raises the given message when the current room has no world; callers test the null result.
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (w == nullptr)
        RaiseRuntimeError("%s", missing);
    return w;
}

constexpr const char* kNoWorld = kPhysicsNoWorld;

// ---- the world ------------------------------------------------------------------------------

CRoom* RoomOrError()
{
    // Raises when there is no current room; the result is still checked by callers.
    CRoom* room = Room_Current();
    if (room == nullptr)
        RaiseRuntimeError("No room is available to create a physics world for");
    return room;
}

// With a world already present, only its scale and speed change; gravity, bodies and settings
// stay. Otherwise whatever m_pPhysicsWorld holds is deleted and a fresh world takes its place.
void WorldCreate(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, 0);
    CRoom* room = RoomOrError();
    if (room == nullptr)
        return;
    const float scale = ArgF(args, 0);
    // On the game-speed clock the world steps at the game's current speed.
    const int32_t speed = g_WorldLayeredFormat && Physics_GameSpeedFps != nullptr
                              ? static_cast<int32_t>(std::trunc(Physics_GameSpeedFps()))
                              : room->StepValues().speed;
    if (CPhysicsWorld* w = Physics_WorldOf(room)) {
        w->SetScaleAndSpeed(scale, speed);
        return;
    }
    delete room->m_pPhysicsWorld;
    room->m_pPhysicsWorld = new CPhysicsWorld(speed, scale);
}

// Raises the room error or the no-world error, whichever is missing, and gives null in both cases.
CPhysicsWorld* ExistingWorld()
{
    if (RoomOrError() == nullptr)
        return nullptr;
    return WorldFor(kNoWorld);
}

void WorldGravity(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, 0);
    if (CPhysicsWorld* w = ExistingWorld())
        w->SetGravity(ArgF(args, 0), ArgF(args, 1));
}

void WorldUpdateSpeed(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, 0);
    // Keeps the current scale and changes only the speed.
    if (CPhysicsWorld* w = ExistingWorld())
        w->SetScaleAndSpeed(w->scale(), GetArgInt32(args, 0));
}

void WorldUpdateIterations(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, 0);
    // Stored on the world as given, with no range check here.
    if (CPhysicsWorld* w = ExistingWorld())
        w->iterations = GetArgInt32(args, 0);
}

void PauseEnable(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, 0);
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (w == nullptr) {
        RaiseRuntimeError("physics_pause_enable() The current room does not have a physics world representation");
        return;
    }
    // The flag is read by the world's own step.
    w->paused = GetArgBool(args, 0);
}

// ---- fixtures -------------------------------------------------------------------------------

void FixtureCreate(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // The fixture stays in the registry until physics_fixture_delete; scripts hold only the id.
    SetResultReal(result, PhysicsFixture_Create()->id);
}

void FixtureDelete(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, 0);
    PhysicsFixture_Delete(GetArgInt32(args, 0));
}

// A setter of one fixture field from argument 1.
template <void (*Set)(CPhysicsFixture*, RValue*)>
void FixtureSetter(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // The result is 0 in every case. The setter runs only when argument 0 names a fixture, and it
    // reads argument 1.
    SetResultReal(result, 0);
    if (CPhysicsFixture* f = FixtureArg(args))
        Set(f, args);
}

void SetDensity(CPhysicsFixture* f, RValue* a) { f->density = ArgF(a, 1); }
void SetRestitution(CPhysicsFixture* f, RValue* a) { f->restitution = ArgF(a, 1); }
// Negative friction is clamped to 0: -0.5 becomes 0.
void SetFriction(CPhysicsFixture* f, RValue* a) { f->friction = std::fmax(ArgF(a, 1), 0.0f); }
// Narrowed to 16 bits, so only values from -32768 to 32767 survive unchanged.
void SetGroup(CPhysicsFixture* f, RValue* a) { f->groupIndex = static_cast<int16_t>(GetArgInt32(a, 1)); }
void SetSensor(CPhysicsFixture* f, RValue* a) { f->sensor = GetArgBool(a, 1); }
void SetLinearDamping(CPhysicsFixture* f, RValue* a) { f->linearDamping = ArgF(a, 1); }
void SetAngularDamping(CPhysicsFixture* f, RValue* a) { f->angularDamping = ArgF(a, 1); }
// Stored as the integer 0 or 1.
void SetAwake(CPhysicsFixture* f, RValue* a) { f->awake = GetArgBool(a, 1) ? 1 : 0; }
// Only switches kinematic on; nothing in this family switches it back off.
void SetKinematic(CPhysicsFixture* f, RValue*) { f->kinematic = true; }
void SetPolygon(CPhysicsFixture* f, RValue*) { f->SetPolygonShape(); }
void SetChain(CPhysicsFixture* f, RValue* a) { f->SetChainShape(GetArgBool(a, 1)); }

// A shape setter whose lengths need the room's scale.
template <void (*Set)(CPhysicsFixture*, RValue*, float)>
void ScaledShape(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // The result is 0 in every case. A world must exist when the shape is set, because its scale
    // converts room units: a radius of 32 at scale 0.1 becomes 3.2.
    SetResultReal(result, 0);
    CPhysicsFixture* f = FixtureArg(args);
    if (f == nullptr)
        return;
    if (CPhysicsWorld* w = WorldFor(kNoWorld))
        Set(f, args, w->scale());
}

void Circle(CPhysicsFixture* f, RValue* a, float s) { f->SetCircleShape(ArgF(a, 1) * s); }
void Box(CPhysicsFixture* f, RValue* a, float s) { f->SetBoxShape(ArgF(a, 1) * s, ArgF(a, 2) * s); }
void Edge(CPhysicsFixture* f, RValue* a, float s)
{
    f->SetEdgeShape(ArgF(a, 1) * s, ArgF(a, 2) * s, ArgF(a, 3) * s, ArgF(a, 4) * s);
}
void Point(CPhysicsFixture* f, RValue* a, float s)
{
    // AddPoint refuses a point that breaks the polygon rules, and the error names them.
    if (!f->AddPoint(ArgF(a, 1) * s, ArgF(a, 2) * s))
        RaiseRuntimeError("The fixture must be a polygon shape, convex, ordered clockwise and have no more than 8 points");
}

// Binds to every instance the target names; the last binding id or -1.
double Bind(CPhysicsFixture* f, int32_t target, CInstance* self, CInstance* other, float ox, float oy)
{
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (w == nullptr) {
        RaiseRuntimeError("Cannot bind a fixture if no physics world exists for the current room");
        return -1;
    }
    int32_t last = -1;
    WithIterator it;
    WithIterator_Init(&it, target, self, other, false);
    for (VXObjectBase* o = WithIterator_Current(&it); o != nullptr; o = WithIterator_Current(&it)) {
        // The iterator moves on before the current object is handled, so the next loop test reads
        // the following object.
        WithIterator_Next(&it);
        if (o->m_kind != OBJECT_KIND_INSTANCE)
            continue;
        auto* inst = static_cast<CInstance*>(o);
        if (inst->m_instFlags & IF_EXCLUDED)
            continue;
        // false is the flag the hooks pass as kind != 0.
        last = w->BindFixture(f, inst, false, ox, oy);
    }
    return last;
}

void FixtureBind(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    // Preset to -1, so an unknown fixture answers -1.
    SetResultReal(result, -1);
    if (CPhysicsFixture* f = FixtureArg(args))
        SetResultReal(result, Bind(f, GetArgInt32(args, 1), self, other, 0, 0));
}

void FixtureBindExt(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    SetResultReal(result, -1);
    if (CPhysicsFixture* f = FixtureArg(args))
        SetResultReal(result, Bind(f, GetArgInt32(args, 1), self, other, ArgF(args, 2), ArgF(args, 3)));
}

// ---- forces and the calling instance's body ---------------------------------------------------

// The calling instance's body; null with the error raised. Needs the world
// unless `worldless`.
b2Body* SelfBody(CInstance* self, bool worldless = false)
{
    // Only ApplyTorque passes worldless; the body look-up still raises when the instance has no
    // body.
    if (!worldless && PhysicsBuiltin_World() == nullptr)
        return nullptr;
    CPhysicsObject* po = PhysicsBuiltin_Body(self);
    return po != nullptr ? po->body : nullptr;
}

// True only when the first count arguments are all finite and the world, if any, is not locked
// mid-step. Each condition is reported through PhysicsCheck with its assertion text.
bool Finite(RValue* args, int count)
{
    bool ok = true;
    for (int k = 0; k < count; ++k)
        ok = ok && std::isfinite(GetArgReal(args, k));
    return PhysicsCheck(ok, "b2IsValid(value)") && PhysicsCheck(Physics_CurrentWorld() == nullptr ||
                                                                    !Physics_CurrentWorld()->world->IsLocked(),
                                                                "IsLocked() == false");
}

// Force and impulse at a point: world point and vector, or the body's local
// ones taken to the world.
template <bool Local, bool Impulse>
void ApplyAt(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    b2Body* b = SelfBody(self);
    if (b == nullptr || !Finite(args, 4))
        return;
    // The point is scaled from room units to world units and the vector is not: at scale 0.1,
    // point (100, 50) becomes (10, 5).
    const float s = Physics_CurrentWorld()->scale();
    b2Vec2 p(ArgF(args, 0) * s, ArgF(args, 1) * s);
    b2Vec2 v(ArgF(args, 2), ArgF(args, 3));
    // Local forms are taken from the body's frame into the world before being applied.
    if (Local) {
        p = b->GetWorldPoint(p);
        v = b->GetWorldVector(v);
    }
    if (Impulse)
        b->ApplyLinearImpulse(v, p, true);
    else
        b->ApplyForce(v, p, true);
}

void ApplyAngularImpulse(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    if (b2Body* b = SelfBody(self); b != nullptr && Finite(args, 1))
        b->ApplyAngularImpulse(ArgF(args, 0), true);
}

void ApplyTorque(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    if (b2Body* b = SelfBody(self, true); b != nullptr && Finite(args, 1))
        b->ApplyTorque(ArgF(args, 0), true);
}

void MassProperties(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    b2Body* b = SelfBody(self);
    if (b == nullptr || !Finite(args, 4))
        return;
    // Only the centre of mass is scaled; mass and inertia pass through as given.
    const float s = Physics_CurrentWorld()->scale();
    b2MassData m;
    m.mass = ArgF(args, 0);
    m.center.Set(ArgF(args, 1) * s, ArgF(args, 2) * s);
    m.I = ArgF(args, 3);
    // The library takes a mass of 0 or less as 1 and asserts on an inertia
    // about the centre of mass that is not positive.
    const float mass = m.mass > 0 ? m.mass : 1.0f;
    if (b->GetType() == b2_dynamicBody && m.I > 0 && !b->IsFixedRotation() &&
        !PhysicsCheck(m.I - mass * b2Dot(m.center, m.center) > 0, "m_I > 0.0f"))
        return;
    b->SetMassData(&m);
}

void TestOverlap(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    SetResultReal(result, 0);
    b2Body* b = SelfBody(self);
    if (b == nullptr || !Finite(args, 3))
        return;
    const float s = Physics_CurrentWorld()->scale();
    // The caller's shapes are placed at the scaled point with the angle in radians: 90 degrees
    // becomes π/2. The other bodies keep their own transforms.
    const b2Transform at(b2Vec2(ArgF(args, 0) * s, ArgF(args, 1) * s), b2Rot(ArgF(args, 2) * kPi / 180.0f));
    int32_t target = GetArgInt32(args, 3);
    // -1 stands for the caller's own object, or -4 when the caller has none.
    if (target == -1)
        target = self->m_pObject != nullptr ? self->m_pObject->m_index : -4;
    WithIterator it;
    WithIterator_Init(&it, target, self, other, false);
    for (VXObjectBase* o = WithIterator_Current(&it); o != nullptr; o = WithIterator_Current(&it)) {
        WithIterator_Next(&it);
        // The caller never overlaps itself.
        if (o->m_kind != OBJECT_KIND_INSTANCE || o == self)
            continue;
        const CPhysicsObject* po = Physics_ObjectOf(static_cast<CInstance*>(o));
        if (po == nullptr || po->body == nullptr)
            continue;
        // Each of the caller's fixtures is tested against each of the other body's fixtures; the
        // first overlap answers 1 and ends the search.
        for (b2Fixture* mine = b->GetFixtureList(); mine != nullptr; mine = mine->GetNext())
            for (b2Fixture* theirs = po->body->GetFixtureList(); theirs != nullptr; theirs = theirs->GetNext())
                if (b2TestOverlap(mine->GetShape(), 0, theirs->GetShape(), 0, at, po->body->GetTransform())) {
                    SetResultReal(result, 1);
                    return;
                }
    }
}

void RemoveFixture(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    // -1 remains when no matching instance has a body; otherwise the result is the last such
    // instance's outcome (1 removed, 0 not).
    SetResultReal(result, -1);
    if (Physics_CurrentWorld() == nullptr) {
        RaiseRuntimeError("Cannot bind a fixture if no physics world exists for the current room");
        return;
    }
    const int32_t binding = GetArgInt32(args, 1);
    WithIterator it;
    WithIterator_Init(&it, GetArgInt32(args, 0), self, other, false);
    for (VXObjectBase* o = WithIterator_Current(&it); o != nullptr; o = WithIterator_Current(&it)) {
        WithIterator_Next(&it);
        if (o->m_kind != OBJECT_KIND_INSTANCE || (static_cast<CInstance*>(o)->m_instFlags & IF_EXCLUDED))
            continue;
        // Instances without a body are skipped rather than raising an error.
        if (CPhysicsObject* po = Physics_ObjectOf(static_cast<CInstance*>(o)); po != nullptr && po->body != nullptr)
            SetResultReal(result, po->RemoveFixture(binding) ? 1 : 0);
    }
}

// The library fixture under a binding id of the calling instance's body.
b2Fixture* BoundFixture(CInstance* self, RValue* args, bool* noBody)
{
    // PhysicsBuiltin_Body raises when there is no body. noBody lets callers tell a missing body
    // from a binding id that is not on the body.
    CPhysicsObject* po = PhysicsBuiltin_Body(self);
    *noBody = po == nullptr;
    if (po == nullptr)
        return nullptr;
    auto it = po->fixtures.find(GetArgInt32(args, 0));
    return it != po->fixtures.end() ? it->second : nullptr;
}

template <int Which>
void GetMaterial(RValue& result, CInstance* self, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1);
    bool noBody = false;
    b2Fixture* f = BoundFixture(self, args, &noBody);
    if (noBody)
        return;
    // The getters answer -1 for a missing body, 0 for an unknown binding, and otherwise the
    // material value selected by Which.
    SetResultReal(result, f == nullptr       ? 0.0
                          : Which == 0       ? f->GetFriction()
                          : Which == 1       ? f->GetDensity()
                                             : f->GetRestitution());
}

template <int Which>
void SetMaterial(RValue& result, CInstance* self, CInstance*, int, RValue* args)
{
    SetResultReal(result, 0);
    bool noBody = false;
    b2Fixture* f = BoundFixture(self, args, &noBody);
    // A missing body or unknown binding both leave the result 0.
    if (f == nullptr)
        return;
    const float v = ArgF(args, 1);
    // A non-finite value is refused for all three materials.
    if (!PhysicsCheck(std::isfinite(v), "b2IsValid(value)"))
        return;
    if (Which == 0) {
        f->SetFriction(std::fmax(v, 0.0f));
    } else if (Which == 1) {
        // Density must also be non-negative, and cannot change while the world is locked mid-step.
        if (!PhysicsCheck(v >= 0, "b2IsValid(density) && density >= 0.0f") ||
            !PhysicsCheck(!f->GetBody()->GetWorld()->IsLocked(), "IsLocked() == false"))
            return;
        f->SetDensity(v);
        // A new density changes the body's mass only after ResetMassData recomputes it from the
        // fixtures.
        f->GetBody()->ResetMassData();
    } else {
        f->SetRestitution(v);
    }
}

// The whole family in registration order, with the counts the names are
// registered with; each member refuses calls with fewer arguments than it
// reads.
const BuiltinEntry kPhysicsBuiltins[] = {
    {"physics_world_create", Checked<WorldCreate, 1>, 1},
    {"physics_world_gravity", Checked<WorldGravity, 2>, 2},
    {"physics_world_update_speed", Checked<WorldUpdateSpeed, 1>, 1},
    {"physics_world_update_iterations", Checked<WorldUpdateIterations, 1>, 1},
    {"physics_world_draw_debug", Checked<F_PhysicsWorldDrawDebug, 1>, 1},
    {"physics_pause_enable", Checked<PauseEnable, 1>, 1},
    {"physics_fixture_create", FixtureCreate, 0},
    {"physics_fixture_set_kinematic", Checked<FixtureSetter<SetKinematic>, 1>, 1},
    {"physics_fixture_set_awake", Checked<FixtureSetter<SetAwake>, 2>, 2},
    {"physics_fixture_set_density", Checked<FixtureSetter<SetDensity>, 2>, 2},
    {"physics_fixture_set_restitution", Checked<FixtureSetter<SetRestitution>, 2>, 2},
    {"physics_fixture_set_friction", Checked<FixtureSetter<SetFriction>, 2>, 2},
    {"physics_fixture_set_collision_group", Checked<FixtureSetter<SetGroup>, 2>, 2},
    {"physics_fixture_set_sensor", Checked<FixtureSetter<SetSensor>, 2>, 2},
    {"physics_fixture_set_linear_damping", Checked<FixtureSetter<SetLinearDamping>, 2>, 2},
    {"physics_fixture_set_angular_damping", Checked<FixtureSetter<SetAngularDamping>, 2>, 2},
    {"physics_fixture_set_circle_shape", Checked<ScaledShape<Circle>, 2>, 2},
    {"physics_fixture_set_box_shape", Checked<ScaledShape<Box>, 3>, 3},
    {"physics_fixture_set_edge_shape", Checked<ScaledShape<Edge>, 5>, 5},
    {"physics_fixture_set_polygon_shape", Checked<FixtureSetter<SetPolygon>, 1>, 1},
    {"physics_fixture_set_chain_shape", Checked<FixtureSetter<SetChain>, 2>, 2},
    {"physics_fixture_add_point", Checked<ScaledShape<Point>, 3>, 3},
    {"physics_fixture_bind", Checked<FixtureBind, 2>, 2},
    {"physics_fixture_bind_ext", Checked<FixtureBindExt, 4>, 4},
    {"physics_fixture_delete", Checked<FixtureDelete, 1>, 1},
    {"physics_apply_force", Checked<ApplyAt<false, false>, 4>, 4},
    {"physics_apply_impulse", Checked<ApplyAt<false, true>, 4>, 4},
    {"physics_apply_angular_impulse", Checked<ApplyAngularImpulse, 1>, 1},
    {"physics_apply_local_force", Checked<ApplyAt<true, false>, 4>, 4},
    {"physics_apply_local_impulse", Checked<ApplyAt<true, true>, 4>, 4},
    {"physics_apply_torque", Checked<ApplyTorque, 1>, 1},
    {"physics_mass_properties", Checked<MassProperties, 4>, 4},
    {"physics_draw_debug", F_PhysicsDrawDebug, 0},
    {"physics_test_overlap", Checked<TestOverlap, 4>, 4},
    {"physics_remove_fixture", Checked<RemoveFixture, 2>, 2},
    {"physics_get_friction", Checked<GetMaterial<0>, 1>, 1},
    {"physics_get_density", Checked<GetMaterial<1>, 1>, 1},
    {"physics_get_restitution", Checked<GetMaterial<2>, 1>, 1},
    {"physics_set_friction", Checked<SetMaterial<0>, 2>, 2},
    {"physics_set_density", Checked<SetMaterial<1>, 2>, 2},
    {"physics_set_restitution", Checked<SetMaterial<2>, 2>, 2},
    {"physics_joint_distance_create", Checked<F_PhysicsJointDistanceCreate, 7>, 7},
    {"physics_joint_rope_create", Checked<F_PhysicsJointRopeCreate, 8>, 8},
    {"physics_joint_revolute_create", Checked<F_PhysicsJointRevoluteCreate, 11>, 11},
    {"physics_joint_prismatic_create", Checked<F_PhysicsJointPrismaticCreate, 13>, 13},
    {"physics_joint_pulley_create", Checked<F_PhysicsJointPulleyCreate, 12>, 12},
    {"physics_joint_wheel_create", Checked<F_PhysicsJointWheelCreate, 12>, 12},
    {"physics_joint_gear_create", Checked<F_PhysicsJointGearCreate, 5>, 5},
    {"physics_joint_weld_create", Checked<F_PhysicsJointWeldCreate, 8>, 8},
    {"physics_joint_friction_create", Checked<F_PhysicsJointFrictionCreate, 7>, 7},
    {"physics_joint_enable_motor", Checked<F_PhysicsJointEnableMotor, 2>, 2},
    {"physics_joint_get_value", Checked<F_PhysicsJointGetValue, 2>, 2},
    {"physics_joint_set_value", Checked<F_PhysicsJointSetValue, 3>, 3},
    {"physics_joint_delete", Checked<F_PhysicsJointDelete, 1>, 1},
    {"physics_particle_create", Checked<F_PhysicsParticleCreate, 8>, 8},
    {"physics_particle_delete", Checked<F_PhysicsParticleDelete, 1>, 1},
    {"physics_particle_delete_region_circle", Checked<F_PhysicsParticleDeleteRegionCircle, 3>, 3},
    {"physics_particle_delete_region_box", Checked<F_PhysicsParticleDeleteRegionBox, 4>, 4},
    {"physics_particle_delete_region_poly", Checked<F_PhysicsParticleDeleteRegionPoly, 1>, 1},
    {"physics_particle_set_flags", Checked<F_PhysicsParticleSetFlags, 2>, 2},
    {"physics_particle_set_category_flags", Checked<F_PhysicsParticleSetCategoryFlags, 2>, 2},
    {"physics_particle_draw", Checked<F_PhysicsParticleDraw, 4>, 4},
    {"physics_particle_draw_ext", Checked<F_PhysicsParticleDrawExt, 9>, 9},
    {"physics_particle_count", F_PhysicsParticleCount, 0},
    {"physics_particle_get_data", Checked<F_PhysicsParticleGetData, 2>, 2},
    // Registered with 2 but reads 3 (index, buffer, flags).
    {"physics_particle_get_data_particle", Checked<F_PhysicsParticleGetDataParticle, 3>, 2},
    {"physics_particle_group_begin", Checked<F_PhysicsParticleGroupBegin, 12>, 12},
    // Registered with 2 but reads 1.
    {"physics_particle_group_circle", Checked<F_PhysicsParticleGroupCircle, 1>, 2},
    // Registered with 3 but reads 2.
    {"physics_particle_group_box", Checked<F_PhysicsParticleGroupBox, 2>, 3},
    // Registered with 1 but reads none.
    {"physics_particle_group_polygon", F_PhysicsParticleGroupPolygon, 1},
    // Registered with 3 but reads 2.
    {"physics_particle_group_add_point", Checked<F_PhysicsParticleGroupAddPoint, 2>, 3},
    {"physics_particle_group_end", F_PhysicsParticleGroupEnd, 0},
    {"physics_particle_group_join", Checked<F_PhysicsParticleGroupJoin, 2>, 2},
    {"physics_particle_group_delete", Checked<F_PhysicsParticleGroupDelete, 1>, 1},
    {"physics_particle_group_count", Checked<F_PhysicsParticleGroupCount, 1>, 1},
    {"physics_particle_group_get_data", Checked<F_PhysicsParticleGroupGetData, 3>, 3},
    {"physics_particle_group_get_mass", Checked<F_PhysicsParticleGroupValue<0>, 1>, 1},
    {"physics_particle_group_get_inertia", Checked<F_PhysicsParticleGroupValue<1>, 1>, 1},
    {"physics_particle_group_get_centre_x", Checked<F_PhysicsParticleGroupValue<2>, 1>, 1},
    {"physics_particle_group_get_centre_y", Checked<F_PhysicsParticleGroupValue<3>, 1>, 1},
    {"physics_particle_group_get_vel_x", Checked<F_PhysicsParticleGroupValue<4>, 1>, 1},
    {"physics_particle_group_get_vel_y", Checked<F_PhysicsParticleGroupValue<5>, 1>, 1},
    {"physics_particle_group_get_ang_vel", Checked<F_PhysicsParticleGroupValue<6>, 1>, 1},
    {"physics_particle_group_get_x", Checked<F_PhysicsParticleGroupValue<7>, 1>, 1},
    {"physics_particle_group_get_y", Checked<F_PhysicsParticleGroupValue<8>, 1>, 1},
    {"physics_particle_group_get_angle", Checked<F_PhysicsParticleGroupValue<9>, 1>, 1},
    {"physics_particle_set_group_flags", Checked<F_PhysicsParticleSetGroupFlags, 2>, 2},
    {"physics_particle_get_group_flags", Checked<F_PhysicsParticleGetGroupFlags, 1>, 1},
    {"physics_particle_get_max_count", F_PhysicsParticleGetSetting<0>, 0},
    {"physics_particle_get_radius", F_PhysicsParticleGetSetting<1>, 0},
    {"physics_particle_get_density", F_PhysicsParticleGetSetting<2>, 0},
    {"physics_particle_get_damping", F_PhysicsParticleGetSetting<3>, 0},
    {"physics_particle_get_gravity_scale", F_PhysicsParticleGetSetting<4>, 0},
    {"physics_particle_set_max_count", Checked<F_PhysicsParticleSetSetting<0>, 1>, 1},
    {"physics_particle_set_radius", Checked<F_PhysicsParticleSetSetting<1>, 1>, 1},
    {"physics_particle_set_density", Checked<F_PhysicsParticleSetSetting<2>, 1>, 1},
    {"physics_particle_set_damping", Checked<F_PhysicsParticleSetSetting<3>, 1>, 1},
    {"physics_particle_set_gravity_scale", Checked<F_PhysicsParticleSetSetting<4>, 1>, 1},
};
// Fails the build if an entry is added or removed without updating this count.
static_assert(sizeof kPhysicsBuiltins / sizeof kPhysicsBuiltins[0] == 98, "98 physics built-ins");

} // namespace

// Stays null unless the game-speed clock installs it; WorldCreate then falls back to the room's
// speed.
double (*Physics_GameSpeedFps)() = nullptr;

// The exported world check: raises the no-world error and returns null when the current room has
// none.
CPhysicsWorld* PhysicsBuiltin_World()
{
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (w == nullptr)
        RaiseRuntimeError("%s", kPhysicsNoWorld);
    return w;
}

CPhysicsObject* PhysicsBuiltin_Body(CInstance* self)
{
    // A null self and an instance without a physics object are treated alike.
    CPhysicsObject* po = self != nullptr ? Physics_ObjectOf(self) : nullptr;
    // An object whose body is not yet made counts as having no body.
    if (po == nullptr || po->body == nullptr) {
        RaiseRuntimeError("%s", kPhysicsNoBody);
        return nullptr;
    }
    return po;
}

// ---- wiring ---------------------------------------------------------------------------------

bool PhysicsWorldUpdate(int32_t framesPerSecond, bool anyPath)
{
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (w == nullptr)
        return false;
    w->Update(framesPerSecond, anyPath);
    return true;
}

void Physics_InstallHooks()
{
    // Builds a room's world on request and applies the room's gravity at once, which WorldCreate
    // does not do.
    RoomPhysicsHooks.make = [](int32_t speed, float scale, float gx, float gy) -> RoomPhysicsWorld* {
        auto* w = new CPhysicsWorld(speed, scale);
        w->SetGravity(gx, gy);
        return w;
    };
    PhysicsHooksT& h = PhysicsHooks;
    // The scale is written only when the room has a world; the return value tells which case it
    // was.
    h.roomWorld = [](void* room, float* scale) {
        CPhysicsWorld* w = Physics_WorldOf(room);
        if (w != nullptr)
            *scale = w->scale();
        return w != nullptr;
    };
    // The hook versions raise no script errors: an unknown fixture id or a missing world is
    // ignored.
    h.fixtureCreate = [] { return PhysicsFixture_Create()->id; };
    h.fixtureDelete = PhysicsFixture_Delete;
    h.setPolygonShape = [](int32_t id) {
        if (CPhysicsFixture* f = PhysicsFixture_Find(id))
            f->SetPolygonShape();
    };
    h.addPoint = [](int32_t id, float x, float y) {
        // AddPoint's refusal is dropped here, with no error raised.
        if (CPhysicsFixture* f = PhysicsFixture_Find(id))
            f->AddPoint(x, y);
    };
    h.setCircleShape = [](int32_t id, float r) {
        if (CPhysicsFixture* f = PhysicsFixture_Find(id))
            f->SetCircleShape(r);
    };
    h.setSettings = [](int32_t id, const PhysicsHooksT::Settings& s) {
        CPhysicsFixture* f = PhysicsFixture_Find(id);
        if (f == nullptr)
            return;
        f->linearDamping = s.linearDamping;
        f->angularDamping = s.angularDamping;
        f->sensor = s.sensor;
        f->groupIndex = s.groupIndex;
        f->density = s.density;
        f->restitution = s.restitution;
        f->friction = s.friction;
        f->awake = s.awake ? 1 : 0;
        f->kinematic = s.kinematic;
    };
    // A non-zero kind becomes the flag that the built-in bind always passes as false.
    h.bindFixture = [](void* room, int32_t id, CInstance* instance, int32_t kind, float ox, float oy) {
        CPhysicsWorld* w = Physics_WorldOf(room);
        CPhysicsFixture* f = PhysicsFixture_Find(id);
        if (w != nullptr && f != nullptr)
            w->BindFixture(f, instance, kind != 0, ox, oy);
    };
    // The room argument is unused; the body is released through the instance alone.
    h.destroyBody = [](void*, CInstance* instance) { CPhysicsWorld::ReleaseObject(instance); };
    InstanceHooks.destroyPhysicsBody = CPhysicsWorld::ReleaseObject;
    InstanceHooks.createPhysicsBody = [](CInstance* instance, CGameObject*) {
        instance->CreatePhysicsBody(Room_Current());
    };
}

void RegisterPhysicsBuiltins()
{
    // Registers each entry in table order, with its listed argument count rather than the count
    // its checked wrapper reads.
    for (const BuiltinEntry& e : kPhysicsBuiltins)
        RegisterBuiltin(e.name, e.function, e.argc);
}
