/*
 * Builds the debugger's replies: snapshots of the running and paused game, instance records,
 * struct members, container and buffer pages, container edits, render state and texture pixels,
 * each as a fixed sequence of the typed writes of debug_reply. A list whose length is known only
 * after walking it gets a count placeholder, patched once the walk ends. The request's flag bits
 * choose sections: 1 the instance list, 2 render state, 4 resource lists, 8 globals, 16 the paused
 * frame's locals, 32 the self instance, 64 the call stack. A section turned off still writes its
 * count or marker word, so the reader can always tell what follows.
 */
#include "net/Debug_Views.h"

#include "containers/Buffer_Table.h"
#include "containers/DS_Grid.h"
#include "containers/DS_List.h"
#include "containers/DS_Map.h"
#include "containers/DS_Slots.h"
#include "containers/DS_Stack.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/TexturesM.h"
#include "net/Debug_GameData.h"
#include "physics/PhysicsWorld_Class.h"
#include "net/Debug_NetworkInterface.h"
#include "net/Debug_Reply.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "script/Code_ObjectSlots.h"
#include "script/Code_Value.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Exec.h"
#include "world/Instance_Class.h"
#include "world/Motion_Seams.h"
#include "world/Object_Class.h"
#include "world/Room_Class.h"

#include <climits>
#include <cstring>

using namespace debug_reply;

namespace {

// Written in place of an id, handle or list when there is none: a self that is not an instance, a
// missing container, a call stack turned off.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Bounds the call records walked in one context to 100, so a frame chain that never ends its
// markers still stops.
constexpr int32_t kCallsPerFrame = 100;

// Masks off the top four bits of the kind to choose a payload; Debug_WriteValue still sends the
// full kind word first.
uint32_t KindOf(const RValue& v) { return v.kind & 0x0FFFFFFFu; }

// A null pointer counts as not set, so members without a value are skipped.
bool IsSet(const RValue* v) { return v != nullptr && (v->kind & KIND_MASK) != VALUE_UNSET; }

// The reader tells the two forms apart by the first word: an instance is its id alone; anything
// else is kNone and then a value record, an object value when there is an object, else unset.
void WriteSelfOther(IBuffer* reply, VXObjectBase* object)
{
    if (object != nullptr && object->m_kind == OBJECT_KIND_INSTANCE) {
        PutU32(reply, uint32_t(static_cast<CInstance*>(object)->i_id));
        return;
    }
    PutU32(reply, kNone);
    RValue v;
    v.v64 = 0;
    v.flags = 0;
    v.kind = VALUE_UNSET;
    if (object != nullptr) {
        v.pObj = object;
        v.kind = VALUE_OBJECT;
    }
    Debug_WriteValue(reply, v);
}

// Sends a count and then id and value pairs; when off, or when there are no locals or no property
// map, only a zero count goes out.
void WriteLocals(IBuffer* reply, VXObjectBase* locals, bool on)
{
    if (!on || locals == nullptr || locals->m_pPropertyMap == nullptr) {
        PutU32(reply, 0);
        return;
    }
    // The members are read where they are (this may run on the debugger's
    // thread, which must not change the struct).
    PutU32(reply, uint32_t(locals->m_pPropertyMap.Count()));
    // A member whose value pointer is null is sent as unset rather than skipped, so each visited
    // member writes one pair.
    Object_ForEachMember(locals, [reply](int32_t id, const RValue* value) {
        PutU32(reply, uint32_t(id));
        if (value != nullptr) {
            Debug_WriteValue(reply, *value);
        } else {
            // All bits are zeroed so the record carries only the unset kind and no stale payload.
            RValue unset;
            unset.v64 = 0;
            unset.flags = 0;
            unset.kind = VALUE_UNSET;
            Debug_WriteValue(reply, unset);
        }
    });
}

// Unset members are skipped, so the count is only known after the walk and is patched in
// afterwards.
void WriteInstanceVariables(IBuffer* reply, CInstance* instance)
{
    const int32_t at = PutCountPlaceholder(reply);
    uint32_t listed = 0;
    Object_ForEachMember(instance, [reply, &listed](int32_t id, const RValue* value) {
        if (!IsSet(value))
            return;
        // Ids below g_DebugNamesLimit are sent bare; any other id is sent as kNone followed by its
        // name.
        if (id < g_DebugNamesLimit) {
            PutU32(reply, uint32_t(id));
        } else {
            PutU32(reply, kNone);
            PutString(reply, Variable_GetName(id));
        }
        Debug_WriteValue(reply, *value);
        ++listed;
    });
    PatchCount(reply, at, listed);
}

// Sends only user variables, with ids made relative to VARIABLE_USER_BASE: a global at
// VARIABLE_USER_BASE + 3 goes out as 3. When off, the placeholder stays zero.
void WriteGlobals(IBuffer* reply, bool on)
{
    const int32_t at = PutCountPlaceholder(reply);
    uint32_t listed = 0;
    VXObjectBase* global = g_pGlobalObject;
    if (on && global != nullptr)
        Object_ForEachMember(global, [reply, &listed](int32_t id, const RValue* v) {
            if (!IsSet(v) || id < VARIABLE_USER_BASE)
                return;
            // Object values that are null, or of the script reference or container kinds, are left
            // out.
            if (KindOf(*v) == VALUE_OBJECT &&
                (v->pObj == nullptr || v->pObj->m_kind == OBJECT_KIND_SCRIPTREF ||
                 v->pObj->m_kind == OBJECT_KIND_CONTAINER))
                return;
            PutU32(reply, uint32_t(id - VARIABLE_USER_BASE));
            Debug_WriteValue(reply, *v);
            ++listed;
        });
    PatchCount(reply, at, listed);
}

// Six counts in this fixed order; it differs from the kind order that container requests use, and
// the reader must follow it.
void WriteContainerCounts(IBuffer* reply)
{
    static const int32_t kOrder[] = {DS_KIND_LIST, DS_KIND_STACK, DS_KIND_MAP,
                                     DS_KIND_QUEUE, DS_KIND_PRIORITY, DS_KIND_GRID};
    for (int32_t kind : kOrder)
        PutU32(reply, uint32_t(DsTable(kind).count));
}

// Pairs of instance id and object index for the active instances of the current room, following
// m_pNextInRoom; zero pairs when off or when there is no room.
void WriteInstanceList(IBuffer* reply, bool on)
{
    const int32_t at = PutCountPlaceholder(reply);
    uint32_t listed = 0;
    CRoom* room = on ? Room_Current() : nullptr;
    for (CInstance* i = room != nullptr ? room->ActiveHead() : nullptr; i != nullptr; i = i->m_pNextInRoom) {
        PutU32(reply, uint32_t(i->i_id));
        PutU32(reply, uint32_t(i->i_objindex));
        ++listed;
    }
    PatchCount(reply, at, listed);
}

void PutValues(IBuffer* reply, const RValue* values, int32_t n)
{
    // A negative count is sent as 0, and the loop then writes nothing.
    PutU32(reply, uint32_t(n < 0 ? 0 : n));
    for (int32_t i = 0; i < n; ++i)
        Debug_WriteValue(reply, values[i]);
}

// A context without a buffer is sent as address 0.
const uint8_t* BytecodeOf(const VMBuffer* buffer) { return buffer != nullptr ? buffer->m_pCode : nullptr; }

// A frame of the context, checked: inside the stack block and marked.
VMCallFrame* FrameAt(const VMRunContext* ctx, int32_t distance)
{
    // The distance is measured back from blockEnd; it must be at least one frame and no more than
    // the block, so the whole frame lies inside it. With blockSize 4096, a distance of 4096 lands
    // on the block's first byte.
    if (distance < int32_t(sizeof(VMCallFrame)) || distance > ctx->blockSize)
        return nullptr;
    auto* frame = reinterpret_cast<VMCallFrame*>(ctx->blockEnd - distance);
    uint32_t marker;
    // The marker is read with memcpy, so no alignment of the frame is assumed.
    memcpy(&marker, frame, 4);
    return VMFrame_IsMarker(marker) ? frame : nullptr;
}

// The call records of a context, newest first, at most 100: each the
// caller's code address and offset, self, other, its arguments and locals.
uint32_t WriteCallRecords(IBuffer* reply, const VMRunContext* ctx, bool on)
{
    uint32_t written = 0;
    VMCallFrame* frame = ctx->frame;
    // A context with no frame has no records.
    if (frame == nullptr)
        return 0;
    uint32_t marker;
    memcpy(&marker, frame, 4);
    // Each step derives the caller from the frame and the callee found one step earlier, starting
    // with the function now running.
    VMFrameCaller callee = VMFrame_Running(ctx);
    for (int32_t n = 0; n < kCallsPerFrame && VMFrame_IsMarker(marker); ++n) {
        VMCallFrame f;
        // The frame is copied out whole, and its fields are read from the copy.
        memcpy(&f, frame, sizeof f);
        const VMFrameCaller caller = VMFrame_Caller(&f, callee);
        if (caller.buffer == nullptr)
            break;   // the activation's own frame: no caller in this context
        PutAddress(reply, BytecodeOf(caller.buffer));
        PutU32(reply, uint32_t(f.savedPC));
        WriteSelfOther(reply, caller.self);
        WriteSelfOther(reply, caller.other);
        // The arguments sit args bytes back from blockEnd. They are sent only when that point is
        // inside the block and the count's values fit in the distance, checked in 64 bits so a
        // huge count cannot overflow: a count of 3 needs args of at least 3 * sizeof(RValue).
        // Otherwise a zero count goes out.
        const int32_t args = VMFrame_CallerArgsDistance(&f);
        const int32_t count = f.savedArgCount;
        if (args > 0 && args <= ctx->blockSize && count >= 0 &&
            int64_t(count) * int64_t(sizeof(RValue)) <= int64_t(args))
            PutValues(reply, reinterpret_cast<const RValue*>(ctx->blockEnd - args), count);
        else
            PutU32(reply, 0);
        WriteLocals(reply, caller.locals, on);
        // The caller becomes the callee for the next, older frame.
        callee = caller;
        ++written;
        // The next frame is found through FrameAt, so a distance outside the block or a missing
        // marker ends the walk.
        frame = FrameAt(ctx, f.prevFrameDistance);
        if (frame == nullptr)
            break;
        memcpy(&marker, frame, 4);
    }
    return written;
}

void WriteCallStack(IBuffer* reply, const VMRunContext* current, bool on)
{
    // Off: only kNone is sent, with no arguments and no count.
    if (!on) {
        PutU32(reply, kNone);
        return;
    }
    // The current context's code position, self and other were already written by
    // Debug_WritePausedState; here it adds only its arguments, and the loop skips its position
    // record.
    PutValues(reply, current->args, current->argCount);
    const int32_t at = PutCountPlaceholder(reply);
    uint32_t records = 0;
    for (const VMRunContext* ctx = current; ctx != nullptr; ctx = ctx->older) {
        // Each older context first sends a record of its own position, with its locals always on,
        // and then the records of its frames; the single count covers both.
        if (ctx != current) {
            PutAddress(reply, BytecodeOf(ctx->buffer));
            PutU32(reply, uint32_t(ctx->instrOffset));
            WriteSelfOther(reply, ctx->self);
            WriteSelfOther(reply, ctx->other);
            PutValues(reply, ctx->args, ctx->argCount);
            WriteLocals(reply, ctx->locals, true);
            ++records;
        }
        records += WriteCallRecords(reply, ctx, true);
    }
    PatchCount(reply, at, records);
}

// which picks width, height, originX or originY and must be 0 to 3; the value is scaled, so a
// width of 32 with scale 2 gives 64. A missing sprite gives 0.
float SpriteField(int32_t sprite, int32_t which, float scale)
{
    const WorldSprite* s = WorldSprites_Find(sprite);
    if (s == nullptr)
        return 0;
    const int32_t values[] = {s->width, s->height, s->originX, s->originY};
    return float(values[which]) * scale;
}

// A member's value as a read of the whole value gives it: a property sends
// what its getter answers now (errors quiet: the stored value then). Other
// values read as they are stored; they are not passed through the element
// read, which would hand an array to a new owner.
void WriteMemberValue(IBuffer* reply, VXObjectBase* object, const RValue& stored)
{
    if (!IsPropertyValue(stored)) {
        Debug_WriteValue(reply, stored);
        return;
    }
    RValue read;
    SetUndefined(&read);
    // The previous probe mode and error flag are saved and restored afterwards, whether the getter
    // succeeds, sets the flag or throws.
    const bool probe = g_ErrorProbeMode, flag = g_ErrorFlag;
    g_ErrorProbeMode = true;
    g_ErrorFlag = false;
    bool ok = false;
    try {
        ReadThroughProperty(&read, &stored, object, ARRAY_INDEX_WHOLE);
        // A getter that sets the error flag without throwing also counts as failed.
        ok = !g_ErrorFlag;
    } catch (...) {
        ok = false;
    }
    g_ErrorProbeMode = probe;
    g_ErrorFlag = flag;
    // The read value is released after the write, whether or not it was the one sent.
    Debug_WriteValue(reply, ok ? read : stored);
    ReleaseValue(&read);
}

// Fields 57 to 74 from the body (the rows of the phy_ variables); eighteen
// zero words without one.
void WritePhysicsWords(IBuffer* reply, const CPhysicsObject* body)
{
    struct Field {
        int32_t row;
        bool word;   // u32 (a flag), else f32
    };
    // This table's order is the wire order: each entry names a variable row and whether it goes
    // out as a 0/1 word or as an f32.
    static const Field kFields[18] = {{12, true},  {11, true},  {3, false},  {4, false},  {5, false},  {6, false},
                                      {7, false},  {1, false},  {2, false},  {0, false},  {10, true},  {15, false},
                                      {16, false}, {18, true},  {19, true},  {14, false}, {13, false}, {20, true}};
    for (const Field& f : kFields) {
        double value = 0;
        if (!Physics_ReadVariable(body, f.row, &value))
            value = 0;
        // Any nonzero value is sent as 1.
        if (f.word)
            PutU32(reply, value != 0 ? 1 : 0);
        else
            PutF32(reply, float(value));
    }
}

} // namespace

// Sends the full kind word, then a payload chosen by the masked kind: f64 for real and bool, a
// string (a null string is sent as "<null>"), raw 64 bits for array and kinds 3, 10 and 15,
// address plus object kind (0 when null) for an object, u32 for int32. Other kinds send no
// payload, so the reader must know from the kind how much follows.
void Debug_WriteValue(IBuffer* reply, const RValue& value)
{
    PutU32(reply, value.kind);
    switch (KindOf(value)) {
    case VALUE_REAL:
    case VALUE_BOOL:
        PutF64(reply, value.val);
        break;
    case VALUE_STRING:
        PutString(reply, value.pRefString != nullptr ? RefString_Text(value.pRefString) : nullptr);
        break;
    case VALUE_ARRAY:
    case 3:
    case 10:
    case 15:
        PutU64(reply, uint64_t(value.v64));
        break;
    case VALUE_OBJECT:
        PutAddress(reply, value.pObj);
        PutU32(reply, value.pObj != nullptr ? uint32_t(value.pObj->m_kind) : 0);
        break;
    case VALUE_INT32:
        PutU32(reply, uint32_t(value.v32));
        break;
    default:
        break;
    }
}

// Gives back an address from the debugger as an object only if some slot of the object table holds
// it, so an address that was never handed out is never dereferenced. Address 0 never matches; kind
// < 0 accepts any kind; a match of another kind gives null.
VXObjectBase* Debug_KnownObject(uint64_t address, int32_t kind)
{
    if (address == 0)
        return nullptr;
    const CObjectSlotTable& table = g_ObjectSlots;
    for (int32_t i = 0; i < table.m_capacity; ++i) {
        VXObjectBase* object = table.m_slots[i];
        if (object != nullptr && uint64_t(reinterpret_cast<uintptr_t>(object)) == address)
            return kind < 0 || object->m_kind == kind ? object : nullptr;
    }
    return nullptr;
}

void Debug_WriteStructMembers(IBuffer* reply, VXObjectBase* object)
{
    const int32_t at = PutCountPlaceholder(reply);
    uint32_t listed = 0;
    // The chain is walked at most as far as the collector has objects, so a
    // looped chain ends.
    int32_t steps = g_ObjectSlots.m_capacity + 1;
    for (VXObjectBase* o = object; o != nullptr && steps-- > 0; o = o->m_prototype) {
        // The last object of the chain is skipped unless it is the object itself, as are objects
        // with no property map and those of class "[[Method]]"; a struct without a prototype still
        // lists its own members.
        const bool root = o != object && o->m_prototype == nullptr;
        if (o->m_pPropertyMap == nullptr || root || (o->m_class != nullptr && strcmp(o->m_class, "[[Method]]") == 0))
            continue;
        // Names are not deduplicated: a name set on both the object and a prototype is sent once
        // for each.
        Object_ForEachMember(o, [reply, o, &listed](int32_t id, const RValue* value) {
            if (!IsSet(value))
                return;
            PutString(reply, Variable_GetName(id));
            WriteMemberValue(reply, o, *value);
            ++listed;
        });
    }
    PatchCount(reply, at, listed);
}

void Debug_WriteInstance(IBuffer* reply, CInstance* inst)
{
    // A dirty bounding box is recomputed first, so the box fields below are current.
    if ((inst->m_instFlags & IF_BBOX_DIRTY) != 0)
        inst->Compute_BoundingBox(true);
    const WorldSprite* sprite = WorldSprites_Find(inst->i_spriteindex);
    PutU32(reply, uint32_t(inst->i_id));
    PutU32(reply, uint32_t(inst->i_objindex));
    // The record is a fixed layout with no field tags; any change to the order here or below must
    // be matched by the reader.
    for (float f : {inst->i_x, inst->i_y, inst->i_direction, inst->i_friction, inst->i_gravity, inst->i_gravitydir,
                    inst->i_hspeed, inst->i_vspeed, inst->i_speed, inst->i_xprevious, inst->i_yprevious})
        PutF32(reply, f);
    PutU32(reply, uint32_t(inst->i_spriteindex));
    PutF32(reply, inst->i_imagealpha);
    PutF32(reply, inst->i_imageangle);
    PutU32(reply, inst->i_imageblend);
    PutF32(reply, inst->i_imageindex);
    // A missing sprite sends 0 frames.
    PutU32(reply, uint32_t(sprite != nullptr ? sprite->frameCount : 0));
    PutF32(reply, inst->i_imagespeed);
    PutF32(reply, inst->i_imagescalex);
    PutF32(reply, inst->i_imagescaley);
    for (int32_t alarm : inst->i_timer)
        PutU32(reply, uint32_t(alarm));
    // Without path or timeline state the path index goes out as kNone with zeros, and further down
    // the timeline index goes out as kNone with speed and position -1.
    const PathTimelineState* pt = inst->m_pPathTimeline;
    PutU32(reply, pt != nullptr ? uint32_t(pt->pathIndex) : kNone);
    PutF32(reply, pt != nullptr ? pt->pathPosition : 0);
    PutF32(reply, pt != nullptr ? pt->pathPositionPrevious : 0);
    PutU32(reply, pt != nullptr ? uint32_t(pt->pathEndAction) : 0);
    PutF32(reply, pt != nullptr ? pt->pathScale : 0);
    PutF32(reply, pt != nullptr ? pt->pathSpeed : 0);
    PutF32(reply, pt != nullptr ? pt->pathOrientation : 0);
    PutF32(reply, inst->i_xstart);
    PutF32(reply, inst->i_ystart);
    PutU32(reply, (inst->m_instFlags & IF_PERSISTENT) != 0 ? 1 : 0);
    PutF32(reply, inst->i_depth);
    PutU32(reply, (inst->m_instFlags & IF_VISIBLE) != 0 ? 1 : 0);
    PutU32(reply, uint32_t(inst->i_maskindex));
    PutU32(reply, (inst->m_instFlags & IF_SOLID) != 0 ? 1 : 0);
    // The box is sent in index order 1, 3, 0, 2.
    PutF32(reply, inst->i_bbox[1]);
    PutF32(reply, inst->i_bbox[3]);
    PutF32(reply, inst->i_bbox[0]);
    PutF32(reply, inst->i_bbox[2]);
    PutF32(reply, SpriteField(inst->i_spriteindex, 0, inst->i_imagescalex));
    PutF32(reply, SpriteField(inst->i_spriteindex, 1, inst->i_imagescaley));
    PutF32(reply, SpriteField(inst->i_spriteindex, 2, inst->i_imagescalex));
    PutF32(reply, SpriteField(inst->i_spriteindex, 3, inst->i_imagescaley));
    WritePhysicsWords(reply, Physics_ObjectOf(inst));
    PutU32(reply, pt != nullptr ? uint32_t(pt->timelineIndex) : kNone);
    PutU32(reply, (inst->m_instFlags & IF_TIMELINE_RUNNING) != 0 ? 1 : 0);
    PutF32(reply, pt != nullptr ? pt->timelineSpeed : -1.0f);
    PutF32(reply, pt != nullptr ? pt->timelinePosition : -1.0f);
    PutU32(reply, (inst->m_instFlags & IF_TIMELINE_LOOP) != 0 ? 1 : 0);
    // The layer id is present only in layered mode, so the reader must know that mode to parse
    // what follows.
    if (g_Debug.layered)
        PutF32(reply, float(inst->m_layerId));
    // The sequence goes out as an object value, or as unset when there is none.
    RValue sequence;
    sequence.v64 = 0;
    sequence.flags = 0;
    sequence.kind = VALUE_UNSET;
    if (inst->m_pSequenceInstance != nullptr) {
        sequence.pObj = inst->m_pSequenceInstance;
        sequence.kind = VALUE_OBJECT;
    }
    Debug_WriteValue(reply, sequence);
    WriteInstanceVariables(reply, inst);
}

void Debug_WriteRunningState(IBuffer* reply, int32_t flags)
{
    // Container counts are always sent; globals and the instance list depend on flags 8 and 1.
    WriteGlobals(reply, (flags & 8) != 0);
    WriteContainerCounts(reply);
    WriteInstanceList(reply, (flags & 1) != 0);
}

void Debug_WritePausedState(IBuffer* reply, int32_t flags)
{
    // Without a context, an all-ones u64 stands where the code address would be, and none of the
    // frame fields follow.
    const VMRunContext* ctx = g_pCurrentVMContext;
    if (ctx != nullptr) {
        PutAddress(reply, BytecodeOf(ctx->buffer));
        PutU32(reply, uint32_t(ctx->instrOffset));
        WriteSelfOther(reply, ctx->self);
        WriteSelfOther(reply, ctx->other);
        WriteLocals(reply, ctx->locals, (flags & 16) != 0);
        if ((flags & 32) != 0 && ctx->self != nullptr && ctx->self->m_kind == OBJECT_KIND_INSTANCE) {
            PutU32(reply, 1);
            Debug_WriteInstance(reply, static_cast<CInstance*>(ctx->self));
        } else {
            PutU32(reply, 0);
        }
        WriteCallStack(reply, ctx, (flags & 64) != 0);
    } else {
        PutU64(reply, ~uint64_t(0));
    }
    WriteGlobals(reply, (flags & 8) != 0);
    // The pending output is taken into the reply between the globals and the container counts.
    Debug_TakeOutput(reply);
    WriteContainerCounts(reply);
    WriteInstanceList(reply, (flags & 1) != 0);
    Debug_WriteGraphicsState(reply, flags);
    // The error text is cleared once sent, so each error goes out in one reply.
    PutString(reply, g_Debug.errorText.c_str());
    g_Debug.errorText.clear();
}

// ---- container contents ---------------------------------------------------------------------

namespace {

// The page rule: how many items a page from start holds (start < 0: the
// whole container when it has at most 50, else none). A start beyond the
// end gives size - start, negative: no item loop runs on it.
int32_t PageCount(int32_t size, int32_t start)
{
    // size 30 with start -1 gives 30; size 60 with start -1 gives 0.
    if (start < 0)
        return size <= 50 ? size : 0;
    // In 64 bits the difference cannot overflow: size 120 with start 100 leaves 20, start 0 gives
    // the cap of 50, start 130 gives -10.
    const int64_t left = int64_t(size) - int64_t(start);
    if (left < 0)
        return left < INT32_MIN ? INT32_MIN : int32_t(left);
    return left < 51 ? int32_t(left) : 50;
}

double NumberOf(const RValue& v)
{
    // Kind 10 is read as a 64-bit integer; kinds without a number give 0.
    switch (v.kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return v.val;
    case VALUE_INT32:
        return double(v.v32);
    case 10:
        return double(v.v64);
    default:
        return 0;
    }
}

// A negative start pages from item 0; the size and the page count are sent before the items.
void WriteSizeAndPage(IBuffer* reply, int32_t size, int32_t start, int32_t* first, int32_t* n)
{
    *n = PageCount(size, start);
    *first = start < 0 ? 0 : start;
    PutU32(reply, uint32_t(size));
    PutU32(reply, uint32_t(*n));
}

void WriteMapPage(IBuffer* reply, CDS_Map* map, int32_t start)
{
    // The mutex is held for the whole page, so the map cannot change between the size and the
    // walk.
    DsMutexLock();
    int32_t first = 0, n = 0;
    const int32_t size = map->Size();
    WriteSizeAndPage(reply, size, start, &first, &n);
    DsMapNode* node = map->FindFirst();
    // The walk steps past the first nodes to the page start.
    for (int32_t i = 0; i < first && node != nullptr; ++i)
        node = map->Next(node);
    for (int32_t i = 0; i < n; ++i) {
        // A node that runs out before the count is logged and skipped, so fewer pairs than the
        // count may follow.
        if (node == nullptr) {
            g_pConsole->Output("GetDSMap ERROR: mapSize=%d startIndex=%d count=%d\n", size, start, n);
            continue;
        }
        Debug_WriteValue(reply, node->key);
        Debug_WriteValue(reply, node->value);
        node = map->Next(node);
    }
    DsMutexUnlock();
}

void WriteGridColumns(IBuffer* reply, const CDS_Grid* grid, int32_t start)
{
    // A grid without cells pages as 0 by 0, though its stored width and height are still sent.
    const int32_t width = grid->m_cells != nullptr ? grid->m_width : 0;
    const int32_t height = grid->m_cells != nullptr ? grid->m_height : 0;
    PutU32(reply, uint32_t(grid->m_width));
    PutU32(reply, uint32_t(grid->m_height));
    // A start inside the grid sends that one column. A negative start sends every column when the
    // grid has at most 400 cells: 20 by 20 sends all 20 columns, 21 by 20 sends none.
    int32_t first = start, columns = 1;
    if (start < 0) {
        first = 0;
        columns = int64_t(width) * height <= 400 ? width : 0;
    } else if (start >= width) {
        columns = 0;   // no column past the grid
    }
    PutU32(reply, uint32_t(columns));
    // Values go column by column, top to bottom.
    for (int32_t x = first; x < first + columns; ++x)
        for (int32_t y = 0; y < height; ++y)
            Debug_WriteValue(reply, *grid->Cell(x, y));
}

} // namespace

void Debug_WriteContainer(IBuffer* reply, uint32_t kind, uint32_t handle, int32_t start)
{
    PutU32(reply, kind);
    PutU32(reply, handle);
    // The header echoes the request, with a negative start sent as 0.
    PutU32(reply, uint32_t(start < 0 ? 0 : start));
    // Request kinds 0 to 5 map to list, map, stack, queue, priority, grid; a kind above 5 ends the
    // reply after the header.
    static const int32_t kTables[] = {DS_KIND_LIST, DS_KIND_MAP, DS_KIND_STACK,
                                      DS_KIND_QUEUE, DS_KIND_PRIORITY, DS_KIND_GRID};
    if (kind > 5)
        return;
    // A handle above INT32_MAX is looked up as -1.
    const int32_t h = handle > uint32_t(INT32_MAX) ? -1 : int32_t(handle);
    void* container = DsTable(kTables[kind]).Get(h);
    if (container == nullptr) {
        PutU32(reply, kNone);
        return;
    }
    int32_t first = 0, n = 0;
    switch (kind) {
    case 0: {
        auto* list = static_cast<CDS_List*>(container);
        WriteSizeAndPage(reply, list->Size(), start, &first, &n);
        for (int32_t i = 0; i < n; ++i)
            Debug_WriteValue(reply, list->m_items[first + i]);
        break;
    }
    case 1:
        WriteMapPage(reply, static_cast<CDS_Map*>(container), start);
        break;
    case 2: {
        auto* stack = static_cast<CDS_Stack*>(container);
        WriteSizeAndPage(reply, stack->m_count, start, &first, &n);
        for (int32_t i = 0; i < n; ++i)
            Debug_WriteValue(reply, stack->m_store.items[stack->m_count - 1 - first - i]);
        break;
    }
    case 3: {
        auto* queue = static_cast<CDS_Queue*>(container);
        WriteSizeAndPage(reply, queue->Size(), start, &first, &n);
        for (int32_t i = 0; i < n; ++i)
            Debug_WriteValue(reply, queue->m_store.items[queue->m_head + first + i]);
        break;
    }
    case 4: {
        auto* queue = static_cast<CDS_Priority*>(container);
        WriteSizeAndPage(reply, queue->m_count, start, &first, &n);
        for (int32_t i = 0; i < n; ++i) {
            Debug_WriteValue(reply, queue->m_values.items[first + i]);
            // Each priority entry is its value followed by its priority as an f64.
            PutF64(reply, NumberOf(queue->m_priorities.items[first + i]));
        }
        break;
    }
    default:
        WriteGridColumns(reply, static_cast<CDS_Grid*>(container), start);
        break;
    }
}

// ---- buffers ------------------------------------------------------------------------------

void Debug_WriteBufferPage(IBuffer* reply, int32_t handle, uint32_t page)
{
    // Replies go in 1024-byte pages, after a header of handle, size, kind, alignment, position,
    // offset and length.
    PutU32(reply, uint32_t(handle));
    IBuffer* buffer = GetBuffer(handle);
    // The reply's own buffer is never read into itself.
    if (buffer == nullptr || buffer == reply) {
        PutU32(reply, kNone);
        return;
    }
    // A buffer without data pages as size 0.
    const int64_t size = buffer->m_pData != nullptr && buffer->m_size > 0 ? buffer->m_size : 0;
    PutU32(reply, uint32_t(buffer->m_size));
    PutU32(reply, uint32_t(buffer->m_kind));
    PutU32(reply, uint32_t(buffer->m_alignment));
    PutU32(reply, uint32_t(buffer->m_position));
    int64_t offset = int64_t(page) * 1024;
    // A page past the end falls back to the last page: size 2500 with page 9 gives offset 2048 and
    // length 452. Size 0 gives offset 0 and length 0.
    if (offset >= size)
        offset = size > 0 ? ((size - 1) / 1024) * 1024 : 0;
    int64_t length = size - offset;
    length = length < 0 ? 0 : length > 1024 ? 1024 : length;
    PutU32(reply, uint32_t(offset));
    PutU32(reply, uint32_t(length));
    if (length > 0)
        reply->WriteBlock(buffer->m_pData + offset, 1, int32_t(length));
}

// ---- element writes -----------------------------------------------------------------------

namespace {

// A value stored in place the way the containers store: a collector proxy
// for a collectable value, the copy taken under the container's context,
// the old value released.
void StoreInPlace(RValue* slot, const RValue* value, DS_GCProxy** proxy, int32_t kind, void* container)
{
    // The proxy is attached only the first time a collectable value is stored.
    if (*proxy == nullptr && IsCollectableValue(*value))
        *proxy = DsProxy_Attach(kind, container);
    DsContextScope scope(*proxy);
    // The copy is made before the old value is released, so a value that shares storage with the
    // slot is still intact when copied.
    RValue copy;
    CopyValue(&copy, value);
    ReleaseValue(slot);
    *slot = copy;
}

// a indexes items in the order the pages send them: a map's a-th node from FindFirst, a stack from
// the top, a queue from its head; a grid takes a and b as x and y. Out of range gives false.
bool SetElement(uint32_t kind, void* container, int32_t a, int32_t b, const RValue* value)
{
    switch (kind) {
    case 0: {
        auto* list = static_cast<CDS_List*>(container);
        if (a < 0 || a >= list->Size())
            return false;
        list->Replace(a, value);
        return true;
    }
    case 1: {
        auto* map = static_cast<CDS_Map*>(container);
        // The lock is held across the walk and the replace, so the node found is still the a-th.
        DsLock lock;
        if (a < 0 || a >= map->Size())
            return false;
        DsMapNode* node = map->FindFirst();
        for (int32_t i = 0; i < a && node != nullptr; ++i)
            node = map->Next(node);
        if (node == nullptr)
            return false;
        // The key is copied out so it outlives any change that Replace makes to the node.
        RValue key;
        CopyValue(&key, &node->key);
        map->Replace(&key, value);
        ReleaseValue(&key);
        return true;
    }
    case 2: {
        auto* stack = static_cast<CDS_Stack*>(container);
        if (a < 0 || a >= stack->m_count)
            return false;
        StoreInPlace(&stack->m_store.items[stack->m_count - 1 - a], value, &stack->m_proxy, DS_KIND_STACK, stack);
        return true;
    }
    case 3: {
        auto* queue = static_cast<CDS_Queue*>(container);
        if (a < 0 || a >= queue->Size())
            return false;
        StoreInPlace(&queue->m_store.items[queue->m_head + a], value, &queue->m_proxy, DS_KIND_QUEUE, queue);
        return true;
    }
    case 4: {
        auto* queue = static_cast<CDS_Priority*>(container);
        if (a < 0 || a >= queue->m_count)
            return false;
        StoreInPlace(&queue->m_values.items[a], value, &queue->m_proxy, DS_KIND_PRIORITY, queue);
        return true;
    }
    case 5: {
        auto* grid = static_cast<CDS_Grid*>(container);
        if (grid->m_cells == nullptr || !grid->Inside(a, b))
            return false;
        grid->SetCell(a, b, value);
        return true;
    }
    default:
        return false;
    }
}

} // namespace

// Writes 1 on success, and 0 when the kind or handle is invalid, the container is missing or the
// index is out of range; the kind table matches Debug_WriteContainer's.
void Debug_SetContainerElement(IBuffer* reply, uint32_t kind, uint32_t handle, int32_t a, int32_t b,
                               const RValue& value)
{
    static const int32_t kTables[] = {DS_KIND_LIST, DS_KIND_MAP, DS_KIND_STACK,
                                      DS_KIND_QUEUE, DS_KIND_PRIORITY, DS_KIND_GRID};
    void* container = nullptr;
    if (kind <= 5 && handle <= uint32_t(INT32_MAX))
        container = DsTable(kTables[kind]).Get(int32_t(handle));
    PutU32(reply, container != nullptr && SetElement(kind, container, a, b, &value) ? 1 : 0);
}

// ---- render state, resources, textures and surfaces ----------------------------------------

namespace {

void WriteRenderState(IBuffer* reply)
{
    // 35 four-byte state words go out as one block, followed by the draw colour and alpha.
    uint8_t states[35 * 4];
    g_RenderStateManager.WriteStatesToBuffer(states);
    PutU32(reply, 38);
    reply->WriteBlock(states, 1, int32_t(sizeof states));
    PutU32(reply, GR_DrawColour);
    PutU32(reply, uint32_t(GR_DrawAlpha));
}

void WriteResourceLists(IBuffer* reply, bool on)
{
    // Both placeholders are written first, so when off both counts stay zero with no entries; when
    // on, texture ids come first and then the surface pairs.
    const int32_t textures = PutCountPlaceholder(reply);
    const int32_t surfaces = PutCountPlaceholder(reply);
    if (!on)
        return;
    uint32_t listed = 0;
    for (int32_t id = 0; id < GR_Texture_Count(); ++id)
        if (GR_Texture_GetRecord(id) != nullptr) {
            PutU32(reply, uint32_t(id));
            ++listed;
        }
    PatchCount(reply, textures, listed);
    // The callback cannot capture, so the reply and the running count travel through the user
    // pointer.
    struct Walk {
        IBuffer* reply;
        uint32_t listed;
    } walk{reply, 0};
    GR_Surface_ForEach(
        [](const CSurface& s, void* user) {
            auto* w = static_cast<Walk*>(user);
            PutU32(w->reply, uint32_t(s.id));
            PutU32(w->reply, uint32_t(s.textureId));
            ++w->listed;
        },
        &walk);
    PatchCount(reply, surfaces, walk.listed);
}

} // namespace

void Debug_WriteGraphicsState(IBuffer* reply, int32_t flags)
{
    // Render state is sent only with flag 2; a zero word and the resource lists always follow.
    if ((flags & 2) != 0)
        WriteRenderState(reply);
    PutU32(reply, 0);
    WriteResourceLists(reply, (flags & 4) != 0);
}

// id is a texture id, or a surface id whose texture is read; nothing is read unless the device is
// ready.
void Debug_WriteTexture(IBuffer* reply, uint32_t id, bool isTexture)
{
    PlatformTexture* texture = nullptr;
    int32_t textureId = -1, surfaceId = -1;
    if (GR_Device_IsReady()) {
        if (isTexture) {
            textureId = id <= uint32_t(INT32_MAX) ? int32_t(id) : -1;
        } else if (const CSurface* surface = id <= uint32_t(INT32_MAX) ? GR_Surface_Get(int32_t(id)) : nullptr) {
            textureId = surface->textureId;
            surfaceId = surface->id;
        }
        if (textureId >= 0)
            texture = GR_Texture_GetPlatformTexture(textureId);
    }
    uint8_t* pixels = nullptr;
    const int32_t width = texture != nullptr ? texture->width : 0;
    const int32_t height = texture != nullptr ? texture->height : 0;
    if (texture != nullptr && width > 0 && height > 0) {
        // Pending drawing is flushed first, so its pixels are in what is read.
        GR_Batch_Flush();
        // A texture reads its pixels directly; a surface is read from its render target.
        pixels = isTexture ? PlatformTexture_ReadPixels(texture, 0, 0, width, height)
                           : PlatformTexture_ReadPixelsFromTarget(texture, 0, 0, width, height);
    }
    // The block is sized in 64 bits: a reply never claims more than it holds.
    const int64_t bytes = int64_t(width) * int64_t(height) * 4;
    // Four bytes per pixel: 256 by 128 gives 131072 bytes. No pixels, or a block too large for an
    // int32 length, sends kNone, and any pixels read are freed.
    if (pixels == nullptr || bytes > INT32_MAX) {
        PutU32(reply, kNone);
        if (pixels != nullptr)
            KILN_FREE(pixels);
        return;
    }
    PutU32(reply, uint32_t(textureId));
    PutU32(reply, uint32_t(surfaceId));
    PutU32(reply, uint32_t(width));
    PutU32(reply, uint32_t(height));
    PutU32(reply, uint32_t(bytes));
    reply->WriteBlock(pixels, 1, int32_t(bytes));
    KILN_FREE(pixels);
}
