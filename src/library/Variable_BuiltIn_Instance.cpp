// The per-instance rows of the built-in variable table over the world's
// CInstance. The motion, image and path setters go through CInstance so that
// the couplings (direction and speed from hspeed and vspeed, the plain-
// transform flag, the bounding box and the collision tree) stay in one place.
//
// A row asked about something that is not a live CInstance (a push by id
// without self, or a bare collected object of the instance kind) answers the
// neutral value and ignores writes, as the stand-in does.
#include "library/Variable_BuiltIn_Instance.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <typeinfo>

#include "library/Variable_BuiltIn.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "library/Variable_BuiltIn_Values.h"
#include "physics/PhysicsWorld_Class.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "world/Collision_Tree.h"
#include "world/Instance_Class.h"
#include "world/Motion_Seams.h"
#include "world/Object_Class.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/World_Step.h"
#include "world/World_Seams.h"

using namespace builtin_values;

namespace {

// Marks an access with no array index; AlarmIndex turns it into alarm 0.
constexpr int32_t kNoIndex = INT32_MIN;
// OR'd onto the instance id to form the payload of the reference value that row 15 returns.
constexpr int64_t kReferenceTag = 0x7FF8000000000000LL;

// Values are narrowed to float, so every setter that uses this stores the nearest float to the
// script's number.
float AsFloat(const RValue* value) { return static_cast<float>(ValueToReal(*value)); }
// lrint taken through float, as the flag setters read a value.
bool AsFlag(const RValue* value) { return std::lrint(AsFloat(value)) != 0; }

void SetFlag(CInstance* instance, uint32_t flag, bool on)
{
    if (on)
        instance->m_instFlags |= flag;
    else
        instance->m_instFlags &= ~flag;
}

// The flag is set only for scale 1 and 1, angle 0, alpha 1 and blend 0xFFFFFF; for example, alpha
// 0.5 clears it. Alpha and blend writes call this directly.
void UpdatePlainTransform(CInstance* instance)
{
    const bool plain = instance->i_imagescalex == 1 && instance->i_imagescaley == 1 && instance->i_imageangle == 0 &&
                       instance->i_imagealpha == 1 && instance->i_imageblend == 0xFFFFFF;
    SetFlag(instance, IF_PLAIN_TRANSFORM, plain);
}

// alarm: 0-11; no index means alarm 0; any other index is no alarm (the
// getter reads -1 and the setter does nothing).
int32_t AlarmIndex(int32_t index) { return index == kNoIndex ? 0 : index; }

// Falls back to "<undefined>" when the instance has no object or the object has no name; used in
// the physics error text.
const char* ObjectName(const CInstance* instance)
{
    const CGameObject* object = instance->m_pObject;
    return object != nullptr && object->m_pName != nullptr ? object->m_pName : "<undefined>";
}

// The live CInstance behind self, or null. The kind is checked first and the
// exact type second (a bare collected object may carry the instance kind);
// CInstance has no subclasses, so comparing the type is the whole test, and
// far cheaper than a cast search on every access of x or y.
CInstance* AsInstance(VXObjectBase* self)
{
    // Checking the kind field first keeps the typeid call off anything that is not an instance.
    if (self == nullptr || self->m_kind != OBJECT_KIND_INSTANCE)
        return nullptr;
    return typeid(*self) == typeid(CInstance) ? static_cast<CInstance*>(self) : nullptr;
}

// Rows 80-83 are the indexed collision-point rows: 80 and 82 answer x, 81 and 83 answer y.
bool PhysicsIndexed(int32_t id) { return id >= 80 && id <= 83; }

// Error text uses this, so an unknown id still prints a name rather than null.
const char* RowName(int32_t id) { return BuiltinVariableName(id); }

class InstanceRows final : public IBuiltinVariableState {
public:
    // The order matters. Unbound rows answer first, so they work without an instance; then
    // anything that is not a live CInstance gets the neutral value; then the plain rows; then the
    // physics rows.
    bool Get(int32_t id, VXObjectBase* self, int32_t index, RValue* out) override
    {
        if (GetUnbound(id, out))
            return true;
        CInstance* inst = AsInstance(self);
        if (inst == nullptr) {
            BuiltinVariables_NeutralValue(id, out);
            return true;
        }
        // Null when the instance has no path or timeline state. The path and timeline rows then
        // read their defaults: -1 for path index and the timeline rows 48-50, and 0 for the other
        // path rows.
        const PathTimelineState* pt = inst->m_pPathTimeline;
        switch (id) {
        case 0: PutReal(out, inst->i_x); return true;
        case 1: PutReal(out, inst->i_y); return true;
        case 2: PutReal(out, inst->i_xprevious); return true;
        case 3: PutReal(out, inst->i_yprevious); return true;
        case 4: PutReal(out, inst->i_xstart); return true;
        case 5: PutReal(out, inst->i_ystart); return true;
        case 6: PutReal(out, inst->i_hspeed); return true;
        case 7: PutReal(out, inst->i_vspeed); return true;
        case 8: PutReal(out, inst->i_direction); return true;
        case 9: PutReal(out, inst->i_speed); return true;
        case 10: PutReal(out, inst->i_friction); return true;
        case 11: PutReal(out, inst->i_gravity); return true;
        case 12: PutReal(out, inst->i_gravitydir); return true;
        case 13: PutFlag(out, inst->m_instFlags & IF_IN_TREE); return true;
        case 14: PutReal(out, inst->i_objindex); return true;
        // An instance whose class text is "Object" answers -1. Any other answers a reference value
        // built from its id.
        case 15:
            if (inst->m_class != nullptr && std::string_view(inst->m_class) == "Object")
                PutReal(out, -1.0);
            else
                PutKind(out, VALUE_REF, static_cast<int64_t>(inst->i_id) | kReferenceTag);
            return true;
        // An index other than none or 0-11 reads -1, as the comment on AlarmIndex describes.
        case 16: PutReal(out, inst->GetAlarm(AlarmIndex(index))); return true;
        case 17: PutFlag(out, inst->m_instFlags & IF_SOLID); return true;
        case 18: PutFlag(out, inst->m_instFlags & IF_VISIBLE); return true;
        case 19: PutFlag(out, inst->m_instFlags & IF_MANAGED); return true;
        case 20: PutFlag(out, inst->m_instFlags & IF_PERSISTENT); return true;
        case 21: PutReal(out, inst->i_depth); return true;
        case 22:
        case 23:
        case 24:
        case 25: {
            // The box is recomputed only when marked dirty, so a read after a move sees the new
            // box.
            if (inst->m_instFlags & IF_BBOX_DIRTY)
                inst->Compute_BoundingBox(true);
            // The box is kept as left, top, right, bottom.
            static constexpr int kSlot[4] = {0, 2, 1, 3};
            // kSlot maps rows 22-25 onto slots 0, 2, 1 and 3. So row 22 reads left, 23 right, 24
            // top and 25 bottom.
            PutReal(out, inst->i_bbox[kSlot[id - 22]]);
            return true;
        }
        case 26: PutReal(out, inst->i_spriteindex); return true;
        case 27: PutReal(out, inst->GetImageIndex()); return true;
        // A non-zero image speed answers -1. Only a stopped animation answers the current image
        // index.
        case 28:
            if (inst->i_imagespeed != 0)  // NaN included
                PutReal(out, -1.0);
            else
                PutReal(out, inst->GetImageIndex());
            return true;
        case 29: PutReal(out, inst->GetImageNumber()); return true;
        case 30:
        case 31:
        case 32:
        case 33: {
            const WorldSprite* sprite = WorldSprites_Find(inst->i_spriteindex);
            // An instance whose sprite index finds no sprite answers 0 for all four rows.
            if (sprite == nullptr) {
                PutReal(out, 0.0);
                return true;
            }
            // Rows 30-33 are width, height, x origin and y origin, each scaled. A 32-pixel-wide
            // sprite at x scale 2 reads 64.
            const double w[4] = {double(sprite->width) * inst->i_imagescalex,
                                 double(sprite->height) * inst->i_imagescaley,
                                 double(sprite->originX) * inst->i_imagescalex,
                                 double(sprite->originY) * inst->i_imagescaley};
            PutReal(out, w[id - 30]);
            return true;
        }
        case 34: PutReal(out, inst->i_imagescalex); return true;
        case 35: PutReal(out, inst->i_imagescaley); return true;
        case 36: PutReal(out, inst->i_imageangle); return true;
        case 37: PutReal(out, inst->i_imagealpha); return true;
        case 38: PutReal(out, inst->i_imageblend); return true;
        case 39: PutReal(out, inst->i_imagespeed); return true;
        case 40: PutReal(out, inst->i_maskindex); return true;
        case 41: PutReal(out, pt != nullptr ? pt->pathIndex : -1); return true;
        case 42: PutReal(out, pt != nullptr ? pt->pathPosition : 0); return true;
        case 43: PutReal(out, pt != nullptr ? pt->pathPositionPrevious : 0); return true;
        case 44: PutReal(out, pt != nullptr ? pt->pathSpeed : 0); return true;
        case 45: PutReal(out, pt != nullptr ? pt->pathScale : 0); return true;
        case 46: PutReal(out, pt != nullptr ? pt->pathOrientation : 0); return true;
        case 47: PutReal(out, pt != nullptr ? pt->pathEndAction : 0); return true;
        case 48: PutReal(out, pt != nullptr ? pt->timelineIndex : -1); return true;
        case 49: PutReal(out, pt != nullptr ? pt->timelinePosition : -1); return true;
        case 50: PutReal(out, pt != nullptr ? pt->timelineSpeed : -1); return true;
        case 51: PutFlag(out, inst->m_instFlags & IF_TIMELINE_RUNNING); return true;
        case 52: PutFlag(out, inst->m_instFlags & IF_TIMELINE_LOOP); return true;
        case 87: {
            CRoom* room = Room_Current();
            // Answers a layer id only when the instance is flagged as on a layer and that layer
            // exists in the current room. A dynamic layer also answers -1.
            const CLayer* layer = (inst->m_instFlags & IF_ON_LAYER) && room != nullptr
                                      ? Layer_FindById(room, inst->m_layerId)
                                      : nullptr;
            PutReal(out, layer != nullptr && !layer->dynamic ? layer->id : -1);
            return true;
        }
        case 88: PutFlag(out, inst->m_instFlags & IF_IN_SEQUENCE); return true;
        case 89:
            // The sequence instance's address travels as the payload of an object value.
            if (inst->m_pSequenceInstance != nullptr)
                PutKind(out, VALUE_OBJECT, reinterpret_cast<int64_t>(inst->m_pSequenceInstance));
            else
                PutUndefined(out);
            return true;
        case 90: PutFlag(out, inst->m_instFlags & IF_DRAWN_BY_SEQUENCE); return true;
        default: break;
        }
        if (PhysicsIndexed(id)) {
            // No room: undefined; a negative index (none included) is an
            // error before the physics world is looked at.
            if (Room_Current() == nullptr) {
                PutUndefined(out);
                return true;
            }
            if (index < 0) {
                // Returns false after raising, so the caller knows an error is already reported.
                RaiseRuntimeError("Invalid index passed to %s %d", RowName(id), index);
                return false;
            }
            // No contact point: the out value is left as the caller made it.
            float x = 0, y = 0;
            CPhysicsWorld* world = Physics_CurrentWorld();
            // The third argument is true for rows 82 and 83.
            if (world != nullptr && world->CollisionPoint(inst, index, id >= 82, &x, &y))
                PutReal(out, (id == 80 || id == 82) ? x : y);
            return true;
        }
        // Without a physics world, row 79 falls through to the neutral answer below, because 79
        // lies outside 56-78.
        if (id == 79) {
            CPhysicsWorld* world = Physics_CurrentWorld();
            if (world != nullptr) {
                PutReal(out, world->CollisionPointCount(inst));
                return true;
            }
        }
        double number = 0;
        // Rows 56-78 are passed to the physics object as offsets 0-22; row 60 becomes offset 4. A
        // false return from Physics_ReadVariable falls to the neutral value.
        if (id >= 56 && id <= 78 && Physics_ReadVariable(Physics_ObjectOf(inst), id - 56, &number)) {
            PutReal(out, number);
            return true;
        }
        // The physics rows without a physics object keep the neutral answer.
        BuiltinVariables_NeutralValue(id, out);
        return true;
    }

    bool Set(int32_t id, VXObjectBase* self, int32_t index, const RValue* value) override
    {
        // Writes to anything that is not a live CInstance are dropped and reported as success.
        CInstance* inst = AsInstance(self);
        if (inst == nullptr)
            return true;
        switch (id) {
        // SetPosition takes both coordinates, so the untouched one is passed back unchanged.
        case 0: inst->SetPosition(AsFloat(value), inst->i_y); return true;
        case 1: inst->SetPosition(inst->i_x, AsFloat(value)); return true;
        case 2: inst->i_xprevious = AsFloat(value); return true;
        case 3: inst->i_yprevious = AsFloat(value); return true;
        case 4: inst->i_xstart = AsFloat(value); return true;
        case 5: inst->i_ystart = AsFloat(value); return true;
        case 6: inst->SetHspeed(AsFloat(value)); return true;
        case 7: inst->SetVspeed(AsFloat(value)); return true;
        case 8: inst->SetDirection(AsFloat(value)); return true;
        case 9: inst->SetSpeed(AsFloat(value)); return true;
        case 10: inst->i_friction = AsFloat(value); return true;
        case 11:
            inst->i_gravity = AsFloat(value);
            // Gravity is stored first, and NoteMotion then sees the new value.
            inst->NoteMotion();
            return true;
        case 12: inst->i_gravitydir = AsFloat(value); return true;
        case 16: {
            const double v = ValueToReal(*value);
            // The real value goes through TruncateToInt64 and is then narrowed to 32 bits.
            inst->SetAlarm(AlarmIndex(index), static_cast<int32_t>(TruncateToInt64(v)));
            return true;
        }
        case 17:
            // Turning solid on marks the box dirty and the collision tree entry stale. Turning it
            // off removes the instance from the tree, unless every instance is kept there or the
            // object's flags carry either of the two bits tested.
            if (AsFlag(value)) {
                inst->m_instFlags |= IF_SOLID | IF_BBOX_DIRTY;
                CollisionTree_MarkDirty(inst);
            } else {
                inst->m_instFlags &= ~IF_SOLID;
                const CGameObject* object = inst->m_pObject;
                const bool objectKeeps = object != nullptr && (object->m_flags & (0x8 | 0x20)) != 0;
                if (!CollisionTreeAllInstances && !objectKeeps)
                    CollisionTree_Remove(inst);
            }
            return true;
        case 18: SetFlag(inst, IF_VISIBLE, AsFlag(value)); return true;
        case 20: SetFlag(inst, IF_PERSISTENT, AsFlag(value)); return true;
        case 21: {
            const float depth = AsFloat(value);
            // An unchanged depth returns before anything is queued. A real change is stored and
            // the instance is queued on the pending depth-change list.
            if (depth == inst->i_depth)
                return true;
            inst->i_depth = depth;
            PendingInstanceLists.depthChange.Add(inst);
            return true;
        }
        case 26: inst->SetSpriteIndex(ValueToInt32(*value)); return true;
        case 27: inst->SetImageIndex(AsFloat(value)); return true;
        case 28: {
            const float v = AsFloat(value);
            // A negative value restarts animation at speed 1 and leaves the image index as it was.
            // Zero or more sets the index and stops the animation, matching what the getter of row
            // 28 reports.
            if (v < 0) {
                inst->i_imagespeed = 1.0f;
            } else {
                inst->SetImageIndex(v);
                inst->i_imagespeed = 0;
            }
            return true;
        }
        case 34: inst->SetImageXscale(AsFloat(value)); return true;
        case 35: inst->SetImageYscale(AsFloat(value)); return true;
        case 36: inst->SetImageAngle(AsFloat(value)); return true;
        case 37:
            inst->i_imagealpha = AsFloat(value);
            UpdatePlainTransform(inst);
            return true;
        case 38: {
            // GetArgUInt32 takes a non-const pointer, so it reads from a local copy of the value.
            RValue copy = *value;
            inst->i_imageblend = GetArgUInt32(&copy, 0);
            UpdatePlainTransform(inst);
            return true;
        }
        case 39: inst->i_imagespeed = AsFloat(value); return true;
        case 40: inst->SetMaskIndex(std::lrint(AsFloat(value))); return true;
        case 42: inst->SetPathPosition(AsFloat(value)); return true;
        case 43: inst->SetPathPositionPrevious(AsFloat(value)); return true;
        case 44: inst->PathTimeline()->pathSpeed = AsFloat(value); return true;
        case 45: inst->PathTimeline()->pathScale = AsFloat(value); return true;
        case 46: inst->PathTimeline()->pathOrientation = AsFloat(value); return true;
        case 47: inst->PathTimeline()->pathEndAction = static_cast<int32_t>(std::lrint(AsFloat(value))); return true;
        case 48: inst->PathTimeline()->timelineIndex = static_cast<int32_t>(std::lrint(AsFloat(value))); return true;
        case 49: inst->PathTimeline()->timelinePosition = AsFloat(value); return true;
        case 50: inst->PathTimeline()->timelineSpeed = AsFloat(value); return true;
        // Rounded to nearest before the test: 0.4 turns the flag off, 0.6 turns it on, and any
        // negative turns it off.
        case 51: SetFlag(inst, IF_TIMELINE_RUNNING, std::lrint(ValueToReal(*value)) >= 1); return true;
        case 52: SetFlag(inst, IF_TIMELINE_LOOP, std::lrint(ValueToReal(*value)) >= 1); return true;
        case 87: {
            CRoom* room = Room_Current();
            // With no current room the write is dropped.
            if (room == nullptr)
                return true;
            // The instance leaves its current layer first. The new id is stored even when no such
            // layer exists, and the instance is added back only to a layer that is found.
            Layer_RemoveInstance(room, inst);
            inst->m_layerId = static_cast<int32_t>(TruncateToInt64(ValueToReal(*value)));
            if (CLayer* layer = Layer_FindById(room, inst->m_layerId))
                Layer_AddInstance(room, layer, inst);
            return true;
        }
        case 90: SetFlag(inst, IF_DRAWN_BY_SEQUENCE, ValueToBool(*value)); return true;
        default: break;
        }
        // Only rows 56-68 can be written. Writes to any other row without a case above are dropped
        // and reported as success.
        if (id >= 56 && id <= 68)
            return SetPhysics(id, inst, value);
        return true;
    }

private:
    // The rows among the per-instance ones that read the same whatever the
    // instance (a push by id without self included): the event data maps,
    // the display and the frame timing.
    static bool GetUnbound(int32_t id, RValue* out)
    {
        // The row hooks may be unset; the two event data maps then read -1.
        switch (id) {
        case 53:
            PutReal(out, g_BuiltinRowHooks.asyncLoadMap != nullptr ? g_BuiltinRowHooks.asyncLoadMap() : -1);
            return true;
        case 54:
            PutReal(out, g_BuiltinRowHooks.eventDataMap != nullptr ? g_BuiltinRowHooks.eventDataMap() : -1);
            return true;
        case 55: PutReal(out, -1); return true;  // no store sets it on this platform
        case 84: PutReal(out, 0); return true;   // no antialiasing capability is offered
        case 85: PutReal(out, static_cast<double>(g_WorldStepElapsed)); return true;
        case 86: PutReal(out, 1); return true;
        default: return false;
        }
    }

    // The writes reach the body through its physics object, lengths in
    // pixels and angles in degrees (not negated).
    static bool SetPhysics(int32_t id, CInstance* inst, const RValue* value)
    {
        // Rows 57-58 and 60-63 need a room. With no room the write is dropped; a room without a
        // physics world raises and returns false.
        const bool needsRoom = (id >= 57 && id <= 58) || (id >= 60 && id <= 63);
        if (needsRoom) {
            CRoom* room = Room_Current();
            if (room == nullptr)
                return true;
            if (Physics_WorldOf(room) == nullptr) {
                RaiseRuntimeError("Can not set any physics properties as physics has not been in this room.");
                return false;
            }
        }
        // Every physics write needs the instance's own body, whatever the row.
        if (inst->m_pPhysicsBody == nullptr) {
            RaiseRuntimeError(
                "Can not set the physics property for object \"%s\", as physics have not been enabled for this "
                "object.",
                ObjectName(inst));
            return false;
        }
        // Offsets match the getter's: row 56 writes offset 0. The physics object's answer becomes
        // the setter's result.
        return Physics_WriteVariable(Physics_ObjectOf(inst), id - 56, ValueToReal(*value));
    }
};

// One shared object serves every instance; all state comes from the self passed to Get and Set.
InstanceRows g_instanceRows;

} // namespace

void BuiltinVariables_InstallWorld()
{
    // The instance rows are attached before the room rows, and removal below detaches them in the
    // same order.
    BuiltinVariables_SetState(BuiltinRowOwner::Instance, &g_instanceRows);
    BuiltinVariables_InstallRoom();
}

void BuiltinVariables_RemoveWorld()
{
    BuiltinVariables_SetState(BuiltinRowOwner::Instance, nullptr);
    BuiltinVariables_RemoveRoom();
}
