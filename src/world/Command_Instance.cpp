/*
 * Creates, copies, changes and destroys instances of the current room. A creation passes
 * CanCreate, is made by a room hook or CreateInRoom, and then runs the pre-create event, the copy
 * of the variables struct and the create event before IF_CREATED is set; Finish holds these later
 * steps for the depth and layer variants. A destroy runs the destroy event and then either defers
 * the instance under an active rollback or, through CleanUpAndMark, runs clean-up and marks it for
 * the removal pass. The position commands walk the active list and take each next pointer before
 * acting on an instance.
 */
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/Support_Console.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "vm/Code_VariableAccess.h"
#include "world/Collision_Tree.h"
#include "world/Command_Main.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Seams.h"
#include "world/World_Seams.h"

CommandRoomHooksT CommandRoomHooks;
int32_t g_TransitionKind = 0;
int32_t g_PendingDeletions = 0;
bool g_CleanActiveList = false;
bool g_CleanDeactivatedList = false;

namespace {

// Flags of an instance made for a sequence element.
constexpr uint32_t kSequenceOwned = 0x10000 | IF_IN_SEQUENCE | 0x800000;
// Set on an instance whose change of object runs no destroy and clean-up.
constexpr uint32_t kNoChangeEvents = 0x80000000u;

// The stand-in creation: the instance enters the id map and the current
// room's lists when they are the in-tree lists.
CInstance* CreateInRoom(float depth, int32_t object, float x, float y)
{
    if (CommandRoomHooks.createAtDepth != nullptr)
        return CommandRoomHooks.createAtDepth(depth, object, x, y);
    auto* instance = new CInstance(x, y, ++InstanceId, object, true);
    instance->i_depth = depth;
    InstanceIdMap_Add(instance);
    GC_AddRoot(instance);
    if (auto* lists = dynamic_cast<WorldRoomLists*>(g_pCurrentRoom))
        lists->AddActive(instance);
    CollisionTree_Insert(instance);
    return instance;
}

// Without a current room this fails silently, but a missing object raises a runtime error; either
// way no instance is made.
bool CanCreate(int32_t object)
{
    if (g_pCurrentRoom == nullptr)
        return false;
    if (!Object_Exists(object)) {
        RaiseRuntimeError("Creating instance for non-existing object: %d", object);
        return false;
    }
    return true;
}

void CopyVariables(CInstance* instance, VXObjectBase* variables);

// Steps 3 to 6 of every variant but the plain one.
CInstance* Finish(CInstance* instance, VXObjectBase* owner, VXObjectBase* variables)
{
    // A null from creation passes through untouched, so a layer hook that found the layer but made
    // nothing yields null here.
    if (instance == nullptr)
        return nullptr;
    // Only an owner marks the instance as sequence-owned and records the owner; without one the
    // flags stay as creation left them.
    if (owner != nullptr) {
        instance->m_instFlags |= kSequenceOwned;
        instance->m_pSequenceInstance = owner;
    }
    // The pre-create event runs before the struct is copied and the create event after it.
    // Pre-create therefore sees the object's defaults, and create sees the struct's values.
    PerformInstanceEvent(instance, instance, EVENT_PRECREATE, 0);
    CopyVariables(instance, variables);
    PerformInstanceEvent(instance, instance, EVENT_CREATE, 0);
    instance->m_instFlags |= IF_CREATED;
    return instance;
}

RValue ObjectValue(VXObjectBase* object)
{
    RValue v;
    v.kind = VALUE_OBJECT;
    v.flags = 0;
    v.pObj = object;
    return v;
}

// Copies every variable of the struct into the instance. A method bound to
// the struct would keep acting on the struct: the instance gets a new method
// with the same code bound to itself, and the struct's own method is bound
// to the instance as well.
void CopyVariables(CInstance* instance, VXObjectBase* variables)
{
    // A null struct, or one with no property map, copies nothing.
    if (variables == nullptr || variables->m_pPropertyMap == nullptr)
        return;
    // The lowest int32 value is passed as the index argument of every set below.
    constexpr int32_t kNoIndex = int32_t(0x80000000u);
    // The key/value pairs are gathered first, and every assignment then runs from this snapshot
    // rather than from the live map.
    std::vector<std::pair<int32_t, RValue*>> entries;
    for (auto& entry : *variables->m_pPropertyMap)
        entries.emplace_back(entry.key, entry.value);
    for (const auto& [id, value] : entries) {
        // A null value pointer is skipped, and the instance keeps whatever that variable already
        // held.
        if (value == nullptr)
            continue;
        // A value counts as a method only when it is a non-null object of the script-reference
        // kind.
        auto* method = value->kind == VALUE_OBJECT && value->pObj != nullptr &&
                               value->pObj->m_kind == OBJECT_KIND_SCRIPTREF
                           ? static_cast<CScriptRef*>(value->pObj)
                           : nullptr;
        // Plain values are set as they are. Methods bound to anything other than this struct
        // (another self, or none) are also set as they are and keep their binding.
        if (method == nullptr || method->m_boundSelf.kind != VALUE_OBJECT || method->m_boundSelf.pObj != variables) {
            Variable_SetValue(instance, id, kNoIndex, value);
            continue;
        }
        // The new method is built field by field from the struct's method, so both share the
        // script, native hooks, name, enclosing value and statics.
        RValue fresh;
        MakeMethodValue(&fresh);
        auto* bound = static_cast<CScriptRef*>(fresh.pObj);
        bound->m_script = method->m_script;
        bound->m_nativeFunction = method->m_nativeFunction;
        bound->m_nativeCallHook = method->m_nativeCallHook;
        bound->m_hasInstanceHook = method->m_hasInstanceHook;
        bound->m_constructHook = method->m_constructHook;
        bound->m_name = method->m_name;
        CopyValue(&bound->m_enclosing, &method->m_enclosing);
        bound->m_statics = method->m_statics;
        // Each reference stored into a GC object is followed by a write barrier on that object:
        // the statics and the instance for the new method, and the instance for the struct's
        // method.
        if (bound->m_statics != nullptr)
            GC_WriteBarrier(bound, bound->m_statics);
        bound->m_boundSelf = ObjectValue(instance);
        GC_WriteBarrier(bound, instance);
        // The struct's own method is rebound to the instance too, so calling it through the struct
        // afterwards also acts on the instance.
        method->m_boundSelf = ObjectValue(instance);
        GC_WriteBarrier(method, instance);
        Variable_SetValue(instance, id, kNoIndex, &fresh);
    }
}

// Raises a runtime error and returns null for anything that is not an instance.
CInstance* InstanceOrRaise(VXObjectBase* object)
{
    if (!IsInstance(object)) {
        RaiseRuntimeErrorText("not an instance");
        return nullptr;
    }
    return static_cast<CInstance*>(object);
}

}  // namespace

// The plain variant takes its depth from the object definition and has no owner or variables, so
// it runs the two events directly instead of using Finish.
CInstance* Command_InstanceCreate(int32_t object, float x, float y)
{
    if (!CanCreate(object))
        return nullptr;
    CGameObject* definition = Object_Get(object);
    CInstance* instance = CreateInRoom(float(definition->m_depth), object, x, y);
    PerformInstanceEvent(instance, instance, EVENT_PRECREATE, 0);
    PerformInstanceEvent(instance, instance, EVENT_CREATE, 0);
    instance->m_instFlags |= IF_CREATED;
    return instance;
}

// Returns null without a current room or source, or when neither creation path yields an instance.
CInstance* Command_InstanceCopy(CInstance* source, bool performEvents)
{
    if (g_pCurrentRoom == nullptr || source == nullptr)
        return nullptr;
    CInstance* copy = nullptr;
    // The layer path is tried only for a source on a layer and only when the hook is wired. Its
    // found flag is ignored: a null result falls back to creation at the source's depth.
    if ((source->m_instFlags & IF_ON_LAYER) != 0 && CommandRoomHooks.createOnLayer != nullptr) {
        bool found = false;
        copy = CommandRoomHooks.createOnLayer(source->m_layerId, source->i_objindex, source->i_x, source->i_y,
                                              &found);
    }
    if (copy == nullptr)
        copy = CreateInRoom(source->i_depth, source->i_objindex, source->i_x, source->i_y);
    if (copy == nullptr)
        return nullptr;
    // The copy keeps its own id and the bits saying where it sits (its
    // layer, its tree entry, its lists); everything else comes from the source.
    constexpr uint32_t kPlacement = IF_ON_LAYER | IF_IN_TREE | IF_CHANGE_PENDING | IF_IN_DEACTIVATED_LIST;
    // The id, layer and placement bits are saved before CopyFrom, which would otherwise overwrite
    // them with the source's.
    const int32_t id = copy->i_id;
    const int32_t layer = copy->m_layerId;
    const uint32_t placement = copy->m_instFlags & kPlacement;
    copy->CopyFrom(source, true);
    copy->i_id = id;
    copy->m_layerId = layer;
    // IF_MARKED and IF_DEFERRED_DESTROY are cleared as well, so a copy of an instance that is
    // being removed is not itself pending deletion.
    copy->m_instFlags = (copy->m_instFlags & ~(kPlacement | IF_MARKED | IF_DEFERRED_DESTROY)) | placement;
    // The copied position and box replace the ones the copy was created with, so it joins the
    // dirty list and its tree entry is renewed.
    copy->MarkDirty();
    if (performEvents) {
        PerformInstanceEvent(copy, copy, EVENT_PRECREATE, 0);
        PerformInstanceEvent(copy, copy, EVENT_CREATE, 0);
        copy->m_instFlags |= IF_CREATED;
    }
    return copy;
}

CInstance* Command_InstanceCreateDepth(int32_t object, float depth, VXObjectBase* owner, VXObjectBase* variables,
                                       float x, float y)
{
    if (!CanCreate(object))
        return nullptr;
    return Finish(CreateInRoom(depth, object, x, y), owner, variables);
}

CInstance* Command_InstanceCreateLayer(int32_t object, int32_t layerId, VXObjectBase* owner,
                                       VXObjectBase* variables, float x, float y)
{
    if (!CanCreate(object))
        return nullptr;
    // With no layer hook wired, found stays false and every call fails with the console message.
    bool found = false;
    CInstance* instance = nullptr;
    if (CommandRoomHooks.createOnLayer != nullptr)
        instance = CommandRoomHooks.createOnLayer(layerId, object, x, y, &found);
    // A found layer with a null instance still reaches Finish, which returns null.
    if (!found) {
        g_pConsole->Output("Specified layer does not exist\n");
        return nullptr;
    }
    return Finish(instance, owner, variables);
}

CInstance* Command_InstanceCreateLayerName(int32_t object, const char* layer, VXObjectBase* owner,
                                           VXObjectBase* variables, float x, float y)
{
    if (!CanCreate(object))
        return nullptr;
    bool found = false;
    CInstance* instance = nullptr;
    // A null layer name skips the hook and fails through the error below. The error is printed
    // with an empty name.
    if (CommandRoomHooks.createOnLayerName != nullptr && layer != nullptr)
        instance = CommandRoomHooks.createOnLayerName(layer, object, x, y, &found);
    if (!found) {
        RaiseRuntimeError("instance_create_layer :: specified layer \"%s\" does not exist",
                          layer != nullptr ? layer : "");
        return nullptr;
    }
    return Finish(instance, owner, variables);
}

namespace {

// The end of every destroy: the clean-up event, then the mark that the next
// removal pass acts on.
void CleanUpAndMark(CInstance* instance)
{
    // Clean-up runs before the mark. The deactivated bit picks which of the two list-cleaning
    // flags the removal pass will see.
    PerformInstanceEvent(instance, instance, EVENT_CLEANUP, 0);
    instance->m_instFlags |= IF_MARKED;
    ++g_PendingDeletions;
    if (instance->m_instFlags & IF_DEACTIVATED)
        g_CleanDeactivatedList = true;
    else
        g_CleanActiveList = true;
}

} // namespace

void Command_InstanceDestroy(VXObjectBase* object)
{
    CInstance* instance = InstanceOrRaise(object);
    // IF_DESTROYED makes a repeat destroy a no-op, so the destroy event runs once per instance.
    if (instance == nullptr || (instance->m_instFlags & IF_DESTROYED))
        return;
    const bool managed = (instance->m_instFlags & IF_MANAGED) != 0;
    // While the rollback guard is held, a managed instance cannot be destroyed. The error is
    // raised and no flag changes.
    if (managed && RoomRollback.guardCount > 0) {
        RaiseRuntimeError(
            "Unable to destroy managed object during draw or destroy event and before the rollback start event. %s",
            RoomRollback.guardReason != nullptr ? RoomRollback.guardReason : "");
        return;
    }
    // The flag is set before the destroy event, so a destroy of the same instance from inside its
    // own destroy event returns at once.
    instance->m_instFlags |= IF_DESTROYED;
    PerformInstanceEvent(instance, instance, EVENT_DESTROY, 0);
    if (managed && RoomRollback.active) {
        // A rollback to an earlier frame may bring it back: it stays (out of
        // every walk) until its frame is confirmed.
        if ((instance->m_instFlags & (IF_MARKED | IF_DEFERRED_DESTROY)) == 0) {
            instance->m_instFlags |= IF_DEFERRED_DESTROY;
            instance->m_deferredDestroyFrame = RoomRollback.currentFrame;
            ++RoomPendingDeferredDestroys;
        }
        return;
    }
    CleanUpAndMark(instance);
}

// There is no instance check, so the caller must pass a real instance.
void Command_InstanceDestroyImmediate(CInstance* instance)
{
    if (instance->m_instFlags & IF_MARKED)
        return;
    // Dropping a pending deferral takes it off the count, which never goes below zero.
    if (instance->m_instFlags & IF_DEFERRED_DESTROY) {
        instance->m_instFlags &= ~IF_DEFERRED_DESTROY;
        if (RoomPendingDeferredDestroys > 0)
            --RoomPendingDeferredDestroys;
    }
    instance->m_instFlags |= IF_DESTROYED;
    CleanUpAndMark(instance);
}

void Command_InstanceChange(VXObjectBase* object, int32_t objectIndex, bool performEvents)
{
    if (!Object_Exists(objectIndex)) {
        RaiseRuntimeError("Asking to change into non-existing object: %d", objectIndex);
        return;
    }
    // Changing into the object an instance already has does nothing and runs no events.
    if (IsInstance(object) && static_cast<CInstance*>(object)->i_objindex == objectIndex)
        return;
    CInstance* instance = InstanceOrRaise(object);
    if (instance == nullptr)
        return;
    // A managed instance cannot change object while the rollback guard is held.
    if ((instance->m_instFlags & IF_MANAGED) != 0 && RoomRollback.guardCount > 0) {
        RaiseRuntimeError("Unable to change managed object: %s",
                          RoomRollback.guardReason != nullptr ? RoomRollback.guardReason : "");
        return;
    }
    // Without events only the object changes; no destroy, clean-up, pre-create or create event
    // runs.
    if (!performEvents) {
        instance->ChangeObject(objectIndex);
        return;
    }
    // The kNoChangeEvents bit skips only the destroy and clean-up events. Pre-create and create
    // still run after the change.
    if ((instance->m_instFlags & kNoChangeEvents) == 0) {
        PerformInstanceEvent(instance, instance, EVENT_DESTROY, 0);
        PerformInstanceEvent(instance, instance, EVENT_CLEANUP, 0);
    }
    instance->ChangeObject(objectIndex);
    PerformInstanceEvent(instance, instance, EVENT_PRECREATE, 0);
    PerformInstanceEvent(instance, instance, EVENT_CREATE, 0);
}

// Each active instance is tested with a precise point test. One whose destroy has already begun is
// passed over, and the next pointer is read before any event runs.
void Command_PositionDestroy(float x, float y)
{
    if (g_pCurrentRoom == nullptr)
        return;
    for (CInstance* c = g_pCurrentRoom->ActiveHead(); c != nullptr;) {
        CInstance* next = c->m_pNextInRoom;
        if (Collision_Point(c, true, x, y) && !(c->m_instFlags & IF_DESTROYED))
            Command_InstanceDestroy(c);
        c = next;
    }
}

// The object is checked once here, before the walk, so a missing object raises a single error
// rather than one per instance.
void Command_PositionChange(int32_t object, bool performEvents, float x, float y)
{
    if (!Object_Exists(object)) {
        RaiseRuntimeError("Asking to change into non-existing object: %d", object);
        return;
    }
    if (g_pCurrentRoom == nullptr)
        return;
    for (CInstance* c = g_pCurrentRoom->ActiveHead(); c != nullptr;) {
        CInstance* next = c->m_pNextInRoom;
        if (Collision_Point(c, true, x, y))
            Command_InstanceChange(c, object, performEvents);
        c = next;
    }
}
