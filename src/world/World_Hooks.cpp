// The world's start-up wiring: the hooks the interpreter, the object runtime
// and the error reports wait on, and the stand-in built-in that creates
// instances until the instance commands exist.
#include "world/World.h"
#include "world/Room_Start.h"
#include "world/Room_Main.h"

#include "script/Code_Builtin.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/Function_Value.h"
#include "vm/Code_Function.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableAccess.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"
#include "vm/Extension_Seams.h"
#include "world/Collision_Event.h"
#include "world/Collision_Query.h"
#include "world/Collision_Tree.h"
#include "world/Command_Main.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Motion_Seams.h"
#include "world/Object_Main.h"
#include "world/Option_Main.h"
#include "world/Path_Class.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/Room_Seams.h"
#include "world/With_Iterator.h"
#include "world/World_Seams.h"
#include "world/World_Step.h"

namespace {

// ---- variable access ------------------------------------------------------------------------

VXObjectBase* FindById(int32_t id)
{
    CInstance* instance = InstanceIdMap_Find(id);
    if (instance == nullptr || (instance->m_instFlags & (IF_MARKED | IF_DEFERRED_DESTROY)) != 0)
        return nullptr;
    return instance;
}

// Walks what a target names (not deactivated ones) and calls fn on every
// instance that is not excluded; returns how many matched (excluded ones of
// the pending lists included), or -1 for an object index without an object.
int32_t ForEachTarget(int32_t target, bool (*fn)(CInstance* instance, void* data), void* data)
{
    if (target >= 0 && target <= 99999 && !Object_Exists(target))
        return -1;
    WithIterator it;
    WithIterator_Init(&it, target, nullptr, nullptr, false);
    int32_t matched = 0;
    for (;;) {
        VXObjectBase* object = WithIterator_Current(&it);
        if (object == nullptr)
            break;
        const int32_t state = it.state;
        WithIterator_Next(&it);
        if (!IsInstance(object))
            continue;
        auto* instance = static_cast<CInstance*>(object);
        if (state >= 1)
            ++matched;
        if ((instance->m_instFlags & IF_EXCLUDED) != 0)
            continue;
        if (state < 1)
            ++matched;
        if (!fn(instance, data))
            break;
    }
    return matched;
}

VXObjectBase* FirstOf(int32_t target)
{
    VXObjectBase* first = nullptr;
    ForEachTarget(
        target,
        [](CInstance* instance, void* data) {
            *static_cast<VXObjectBase**>(data) = instance;
            return false;
        },
        &first);
    return first;
}

VXObjectBase* FirstOfObject(int32_t objectIndex) { return FirstOf(objectIndex); }
VXObjectBase* FirstActive() { return FirstOf(-3); }

int32_t ForEach(int32_t target, void (*fn)(VXObjectBase* instance, void* data), void* data)
{
    struct Call {
        void (*fn)(VXObjectBase*, void*);
        void* data;
    } call{fn, data};
    return ForEachTarget(
        target,
        [](CInstance* instance, void* d) {
            auto* c = static_cast<Call*>(d);
            c->fn(instance, c->data);
            return true;
        },
        &call);
}

const char* ObjectName(int32_t objectIndex)
{
    CGameObject* o = Object_Get(objectIndex);
    return o != nullptr ? o->m_pName : nullptr;
}

const char* InstanceObjectName(VXObjectBase* object)
{
    if (!IsInstance(object))
        return nullptr;
    CGameObject* o = static_cast<CInstance*>(object)->m_pObject;
    return o != nullptr ? o->m_pName : nullptr;
}

// ---- calls and with-blocks ------------------------------------------------------------------

VXObjectBase* ObjectFromIndex(int32_t index)
{
    if (index > 99999)
        return FindById(index);
    if (index >= 0)
        return FirstOfObject(index);
    return nullptr;
}

int32_t WithInstances(int32_t target, VXObjectBase** out, int32_t capacity)
{
    if (target > 99999) {
        VXObjectBase* instance = FindById(target);
        if (instance == nullptr || (static_cast<CInstance*>(instance)->m_instFlags & IF_EXCLUDED) != 0)
            return 0;
        if (capacity > 0)
            out[0] = instance;
        return 1;
    }
    struct Fill {
        VXObjectBase** out;
        int32_t capacity, count;
    } fill{out, capacity, 0};
    ForEachTarget(
        target,
        [](CInstance* instance, void* d) {
            auto* f = static_cast<Fill*>(d);
            if (f->count < f->capacity)
                f->out[f->count] = instance;
            ++f->count;
            return true;
        },
        &fill);
    return fill.count;
}

// ---- the object runtime and the error reports ----------------------------------------------------

int32_t InstanceIdOf(VXObjectBase* object)
{
    return IsInstance(object) ? static_cast<CInstance*>(object)->i_id : -1;
}

float InstanceDepthOf(VXObjectBase* object)
{
    return IsInstance(object) ? static_cast<CInstance*>(object)->i_depth : 0.0f;
}

void InstanceRootRemoved(VXObjectBase* object)
{
    auto* instance = static_cast<CInstance*>(object);
    if (instance->m_pPhysicsBody != nullptr && InstanceHooks.destroyPhysicsBody != nullptr)
        InstanceHooks.destroyPhysicsBody(instance);
    instance->m_pPhysicsBody = nullptr;
}

int32_t CurrentNewRoomCode() { return NewRoomCode; }

void EventContext(ErrorEventContext* out)
{
    if (EventDepth <= 0 && g_CurrentEventType != EVENT_TIMELINE)
        return;
    out->eventType = g_CurrentEventType;
    out->eventSubtype = g_CurrentEventNumber;
    if (g_CurrentEventType == EVENT_TIMELINE) {
        out->timelineName = "";
        return;
    }
    out->eventName = Event_GetName(g_CurrentEventType, g_CurrentEventNumber);
    out->objectName = Object_GetName(g_CurrentEventObject);
}

bool AllErrorsFatal() { return Option_Get(OPTION_ABORT_ON_ERRORS); }

// A fatal error asks the main loop to quit at the end of the frame.
void QuitGame() { NewRoomCode = -400; }

// The managed-object guard of a rollback session: writes to a managed
// instance are refused while managed objects are locked (drawing, before the
// session's game starts), and so is storing a reference to an unmanaged
// instance in one (the saved state could not bring that instance back).
bool ManagedWriteGuard(VXObjectBase* object, int32_t id, const RValue* value)
{
    auto* instance = static_cast<CInstance*>(object);
    if ((instance->m_instFlags & IF_MANAGED) == 0)
        return false;
    const char* objectName = Object_GetName(instance->i_objindex);
    if (RoomRollback.guardCount > 0) {
        RaiseRuntimeError("Writing to variable '%s' in managed object '%s' which is read-only. %s",
                          Variable_GetName(id), objectName,
                          RoomRollback.guardReason != nullptr ? RoomRollback.guardReason : "");
        return true;
    }
    if (value != nullptr && ValueKind(*value) == VALUE_REF && value->v32 >= 0) {
        const CInstance* target = InstanceIdMap_Find(value->v32);
        if (target != nullptr && (target->m_instFlags & IF_MANAGED) == 0) {
            RaiseRuntimeError("Writing reference to unmanaged object '%s' to variable '%s' in managed object '%s'.",
                              Object_GetName(target->i_objindex), Variable_GetName(id), objectName);
            return true;
        }
    }
    return false;
}

} // namespace

void World_SetManagedWriteGuard(bool on)
{
    RoomRollback.writeGuard = on;
    // Installed only while a session wants it, so that ordinary games keep
    // the interpreter's direct path for instance writes.
    g_VariableInstanceHooks.managedWriteGuard = on ? ManagedWriteGuard : nullptr;
}

void World_InstallHooks()
{
    g_VariableInstanceHooks.findById = FindById;
    g_VariableInstanceHooks.firstOfObject = FirstOfObject;
    g_VariableInstanceHooks.firstActive = FirstActive;
    g_VariableInstanceHooks.forEach = ForEach;
    g_VariableInstanceHooks.objectName = ObjectName;
    g_VariableInstanceHooks.instanceObjectName = InstanceObjectName;
    g_VMCallHooks.objectFromIndex = ObjectFromIndex;
    g_VMCallHooks.withInstances = WithInstances;
    g_ScriptObjectHooks.instanceId = InstanceIdOf;
    g_ScriptObjectHooks.instanceDepth = InstanceDepthOf;
    g_ScriptObjectHooks.instanceRootRemoved = InstanceRootRemoved;
    g_ScriptHooks.newRoomCode = CurrentNewRoomCode;
    g_ScriptErrorHooks.eventContext = EventContext;
    g_ScriptErrorHooks.allErrorsFatal = AllErrorsFatal;
    g_ScriptErrorHooks.quitGame = QuitGame;
    // An object change into a physics object builds the body in the current
    // room's world (the physics subsystem replaces the world behind it).
    if (InstanceHooks.createPhysicsBody == nullptr)
        InstanceHooks.createPhysicsBody = [](CInstance* instance, CGameObject*) {
            instance->CreatePhysicsBody(g_pCurrentRoom);
        };

    // The collision cores reach an instance's geometry and motion, and the
    // room commands the room table and the current room.
    CollisionShapeHooksT& shape = CollisionShapeHooks;
    shape.computeBoundingBox = [](CInstance* i, bool updateTree) { i->Compute_BoundingBox(updateTree); };
    shape.collisionInstance = [](CInstance* i, CInstance* other, bool refresh) {
        return i->Collision_Instance(other, refresh);
    };
    shape.collisionPoint = [](CInstance* i, bool precise, float x, float y) {
        return i->Collision_Point(precise, x, y);
    };
    shape.collisionRectangle = [](CInstance* i, bool precise, float x1, float y1, float x2, float y2) {
        return i->Collision_Rectangle(precise, x1, y1, x2, y2);
    };
    shape.collisionEllipse = [](CInstance* i, bool precise, float x1, float y1, float x2, float y2) {
        return i->Collision_Ellipse(precise, x1, y1, x2, y2);
    };
    shape.collisionLine = [](CInstance* i, bool precise, float x1, float y1, float x2, float y2) {
        return i->Collision_Line(precise, x1, y1, x2, y2);
    };
    shape.setPosition = [](CInstance* i, float x, float y) { i->SetPosition(x, y); };
    // The rooms and the step's other events read the instances' real boxes.
    RoomGeometryHooks.computeBoundingBox = [](CInstance* i) { i->Compute_BoundingBox(true); };
    WorldStepHooks.computeBoundingBox = [](CInstance* i) { i->Compute_BoundingBox(true); };
    shape.updatePath = [](CInstance* i) { i->UpdatePath(); };
    CommandRoomHooksT& rooms = CommandRoomHooks;
    rooms.createAtDepth = [](float depth, int32_t object, float x, float y) -> CInstance* {
        return g_pCurrentRoom != nullptr ? g_pCurrentRoom->CreateInstanceAtDepth(depth, object, x, y) : nullptr;
    };
    // instance_create_layer: on a layer of the current room.
    rooms.createOnLayer = [](int32_t layerId, int32_t object, float x, float y, bool* found) -> CInstance* {
        CRoom* room = Room_Current();
        CLayer* layer = Layer_FindById(room, layerId);
        *found = layer != nullptr;
        return layer != nullptr ? room->CreateInstanceOnLayer(layer, object, x, y) : nullptr;
    };
    rooms.createOnLayerName = [](const char* name, int32_t object, float x, float y, bool* found) -> CInstance* {
        CRoom* room = Room_Current();
        CLayer* layer = Layer_FindByName(room, name);
        *found = layer != nullptr;
        return layer != nullptr ? room->CreateInstanceOnLayer(layer, object, x, y) : nullptr;
    };
    rooms.roomExists = Room_Exists;
    rooms.roomFirst = Room_First;
    rooms.roomLast = Room_Last;
    rooms.roomPrevious = Room_Previous;
    rooms.roomNext = Room_Next;
    rooms.currentRoomIndex = [] { return RoomCurrentIndex; };
    // The instances extensions' init and final functions run on: real
    // instances placed in no room, freed as the room creation code's is.
    g_ExtensionWorldHooks.createHiddenInstance = []() -> VXObjectBase* {
        auto* instance = new CInstance(0, 0, 0, HiddenObjectIndex, false);
        GC_AddRoot(instance);
        return instance;
    };
    g_ExtensionWorldHooks.createTemporaryInstance = [](int32_t objectIndex) -> VXObjectBase* {
        auto* instance = new CInstance(0, 0, 0, objectIndex, false);
        GC_AddRoot(instance);
        return instance;
    };
    g_ExtensionWorldHooks.destroyInstance = [](VXObjectBase* object) {
        if (auto* instance = dynamic_cast<CInstance*>(object)) {
            instance->ReleaseProperties(false, nullptr);
            delete instance;
        }
    };
    // The value built-ins skip instances marked for deletion or deactivated.
    g_ValueBuiltinHooks.instanceFlags = [](VXObjectBase* object) -> uint32_t {
        auto* instance = dynamic_cast<CInstance*>(object);
        return instance != nullptr ? instance->m_instFlags : 0;
    };
    // The planners' free tests are the collision queries.
    MotionFreeHooks.placeEmpty = [](CInstance* i, float x, float y, int32_t object) {
        return Command_PlaceEmpty(i, object, x, y);
    };
    MotionFreeHooks.placeFree = [](CInstance* i, float x, float y) { return Command_PlaceFree(i, x, y); };
    MotionFreeHooks.placeMeeting = [](CInstance* i, float x, float y, int32_t object) {
        return Command_PlaceMeeting(i, object, x, y);
    };

}

void World_End()
{
    Instance_FreeAll();
    CollisionTree_Free();
    Collision_FreePairs();
    CollisionTreeAllInstances = false;
    PendingInstanceLists.objectChange.Free();
    PendingInstanceLists.depthChange.Free();
    PendingInstanceLists.activation.Free();
    Object_FreeEventLists();
    Object_FreeAll();
    Option_Free();
    Path_Free();
    NewRoomCode = -1;
    EventDepth = 0;
}
