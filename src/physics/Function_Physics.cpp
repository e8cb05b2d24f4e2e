// The physics built-ins: world settings, fixture definitions and binding;
// and the hooks through which rooms, instances and the frame reach the
// physics world.

#include "physics/Function_Physics.h"

#include <cmath>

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
#include "world/Room_Class.h"
#include "world/With_Iterator.h"
#include "world/World_Seams.h"

namespace {

using Fn = BuiltinFunction;

float ArgF(RValue* args, int i) { return static_cast<float>(GetArgReal(args, i)); }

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
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (w == nullptr)
        RaiseRuntimeError("%s", missing);
    return w;
}

constexpr const char* kNoWorld = "The current room does not have a physics world representation";

// ---- the world ------------------------------------------------------------------------------

CRoom* RoomOrError()
{
    CRoom* room = Room_Current();
    if (room == nullptr)
        RaiseRuntimeError("No room is available to create a physics world for");
    return room;
}

void WorldCreate(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, 0);
    CRoom* room = RoomOrError();
    if (room == nullptr)
        return;
    const float scale = ArgF(args, 0);
    const int32_t speed = room->StepValues().speed;
    if (CPhysicsWorld* w = Physics_WorldOf(room)) {
        w->SetScaleAndSpeed(scale, speed);
        return;
    }
    delete room->m_pPhysicsWorld;
    room->m_pPhysicsWorld = new CPhysicsWorld(speed, scale);
}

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
    if (CPhysicsWorld* w = ExistingWorld())
        w->SetScaleAndSpeed(w->scale(), GetArgInt32(args, 0));
}

void WorldUpdateIterations(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, 0);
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
    w->paused = GetArgBool(args, 0);
}

// ---- fixtures -------------------------------------------------------------------------------

void FixtureCreate(RValue& result, CInstance*, CInstance*, int, RValue*)
{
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
    SetResultReal(result, 0);
    if (CPhysicsFixture* f = FixtureArg(args))
        Set(f, args);
}

void SetDensity(CPhysicsFixture* f, RValue* a) { f->density = ArgF(a, 1); }
void SetRestitution(CPhysicsFixture* f, RValue* a) { f->restitution = ArgF(a, 1); }
void SetFriction(CPhysicsFixture* f, RValue* a) { f->friction = std::fmax(ArgF(a, 1), 0.0f); }
void SetGroup(CPhysicsFixture* f, RValue* a) { f->groupIndex = static_cast<int16_t>(GetArgInt32(a, 1)); }
void SetSensor(CPhysicsFixture* f, RValue* a) { f->sensor = GetArgBool(a, 1); }
void SetLinearDamping(CPhysicsFixture* f, RValue* a) { f->linearDamping = ArgF(a, 1); }
void SetAngularDamping(CPhysicsFixture* f, RValue* a) { f->angularDamping = ArgF(a, 1); }
void SetAwake(CPhysicsFixture* f, RValue* a) { f->awake = GetArgBool(a, 1) ? 1 : 0; }
void SetKinematic(CPhysicsFixture* f, RValue*) { f->kinematic = true; }
void SetPolygon(CPhysicsFixture* f, RValue*) { f->SetPolygonShape(); }
void SetChain(CPhysicsFixture* f, RValue* a) { f->SetChainShape(GetArgBool(a, 1)); }

// A shape setter whose lengths need the room's scale.
template <void (*Set)(CPhysicsFixture*, RValue*, float)>
void ScaledShape(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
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
        WithIterator_Next(&it);
        if (o->m_kind != OBJECT_KIND_INSTANCE)
            continue;
        auto* inst = static_cast<CInstance*>(o);
        if (inst->m_instFlags & IF_EXCLUDED)
            continue;
        last = w->BindFixture(f, inst, false, ox, oy);
    }
    return last;
}

void FixtureBind(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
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

const BuiltinEntry kPhysicsBuiltins[] = {
    {"physics_world_create", Checked<WorldCreate, 1>, -1},
    {"physics_world_gravity", Checked<WorldGravity, 2>, 2},
    {"physics_world_update_speed", Checked<WorldUpdateSpeed, 1>, 1},
    {"physics_world_update_iterations", Checked<WorldUpdateIterations, 1>, 1},
    {"physics_pause_enable", Checked<PauseEnable, 1>, 1},
    {"physics_fixture_create", FixtureCreate, 0},
    {"physics_fixture_bind", Checked<FixtureBind, 2>, 2},
    {"physics_fixture_bind_ext", Checked<FixtureBindExt, 4>, 4},
    {"physics_fixture_set_kinematic", Checked<FixtureSetter<SetKinematic>, 1>, 1},
    {"physics_fixture_set_density", Checked<FixtureSetter<SetDensity>, 2>, 2},
    {"physics_fixture_set_awake", Checked<FixtureSetter<SetAwake>, 2>, 2},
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
    {"physics_fixture_delete", Checked<FixtureDelete, 1>, 1},
};

} // namespace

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
    RoomPhysicsHooks.make = [](int32_t speed, float scale, float gx, float gy) -> RoomPhysicsWorld* {
        auto* w = new CPhysicsWorld(speed, scale);
        w->SetGravity(gx, gy);
        return w;
    };
    PhysicsHooksT& h = PhysicsHooks;
    h.roomWorld = [](void* room, float* scale) {
        CPhysicsWorld* w = Physics_WorldOf(room);
        if (w != nullptr)
            *scale = w->scale();
        return w != nullptr;
    };
    h.fixtureCreate = [] { return PhysicsFixture_Create()->id; };
    h.fixtureDelete = PhysicsFixture_Delete;
    h.setPolygonShape = [](int32_t id) {
        if (CPhysicsFixture* f = PhysicsFixture_Find(id))
            f->SetPolygonShape();
    };
    h.addPoint = [](int32_t id, float x, float y) {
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
    h.bindFixture = [](void* room, int32_t id, CInstance* instance, int32_t kind, float ox, float oy) {
        CPhysicsWorld* w = Physics_WorldOf(room);
        CPhysicsFixture* f = PhysicsFixture_Find(id);
        if (w != nullptr && f != nullptr)
            w->BindFixture(f, instance, kind != 0, ox, oy);
    };
    h.destroyBody = [](void*, CInstance* instance) { CPhysicsWorld::ReleaseObject(instance); };
    InstanceHooks.destroyPhysicsBody = CPhysicsWorld::ReleaseObject;
    InstanceHooks.createPhysicsBody = [](CInstance* instance, CGameObject*) {
        instance->CreatePhysicsBody(Room_Current());
    };
}

void RegisterPhysicsBuiltins()
{
    for (const BuiltinEntry& e : kPhysicsBuiltins)
        RegisterBuiltin(e.name, e.function, e.argc);
}
