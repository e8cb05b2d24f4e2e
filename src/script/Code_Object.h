// Collected objects: VXObjectBase, the root of every script object the
// garbage collector manages (structs, instances, methods, arrays, weak
// references, engine proxies), with its members kept by member id.
//
// Invariants:
// - an object is live from AllocObject (or a subclass constructor) until the
//   collector frees it; releasing a value never frees an object;
// - every live object holds one collector slot (Code_ObjectSlots.h) and
//   records its index;
// - a member is a 16-byte value cell in the property map, keyed by member id;
//   the cell's flag word holds the member's property attributes;
// - the context stack names the object currently receiving values, so that a
//   reference copied into it can be reported to the collector's write barrier.
//
// Member names become ids through the interpreter's member-name table, and
// methods run through the interpreter: both are reached through the hooks of
// g_ScriptObjectHooks, which the higher layers install at start-up.
#pragma once

#include <cstdint>

#include "foundation/Hash.h"
#include "script/Code_Value.h"

// Object-kind numbers of collected objects (free lists and the collector's
// tables are sized for OBJECT_KIND_MAX kinds).
enum OBJECT_KIND : int32_t {
    OBJECT_KIND_STRUCT = 0,
    OBJECT_KIND_INSTANCE = 1,
    OBJECT_KIND_ACCESSOR = 2,
    OBJECT_KIND_SCRIPTREF = 3,        // method or function
    OBJECT_KIND_PROPERTY = 4,         // native property
    OBJECT_KIND_ARRAY = 5,
    OBJECT_KIND_WEAKREF = 6,
    OBJECT_KIND_CONTAINER = 7,        // root container and engine-resource proxies
    OBJECT_KIND_SEQUENCE = 8,
    OBJECT_KIND_SEQUENCEINSTANCE = 9,
    OBJECT_KIND_SEQUENCETRACK = 10,
    OBJECT_KIND_ANIMCURVE = 11,
    OBJECT_KIND_ANIMCURVECHANNEL = 12,
    OBJECT_KIND_ANIMCURVEPOINT = 13,
    OBJECT_KIND_KEYFRAMESTORE = 14,
    OBJECT_KIND_KEYFRAME = 15,
    OBJECT_KIND_TRACKKEY = 16,
    OBJECT_KIND_SEQUENCEEVALNODE = 18,
    OBJECT_KIND_NINESLICE = 20,
    OBJECT_KIND_FILTERHOST = 21,
    OBJECT_KIND_EFFECTINSTANCE = 22,
    OBJECT_KIND_SKELETONSKIN = 23,
    OBJECT_KIND_MAX = 26,
};

// Object flag bits.
constexpr uint32_t OBJFLAG_EXTENSIBLE = 0x01;   // members may be added
constexpr uint32_t OBJFLAG_DISPOSED = 0x02;     // dispose already called
constexpr uint32_t OBJFLAG_CONSTRUCTOR = 0x04;  // a method object that constructs
constexpr uint32_t OBJFLAG_GRAY = 0x10;         // on the collector's gray list
constexpr uint32_t OBJFLAG_REMEMBERED = 0x20;   // in a remembered set

class CWeakRef;
class CInstance;

using GetOwnPropertyHook = void (*)(VXObjectBase* object, RValue* out, const char* name);
using DeletePropertyHook = void (*)(VXObjectBase* object, RValue* out, const char* name, bool strict);
using DefineOwnPropertyHook = int (*)(VXObjectBase* object, const char* name, RValue* descriptor, bool mayThrow);

class VXObjectBase {
public:
    VXObjectBase(uint32_t slotCount, uint32_t defaultValueKind);
    virtual ~VXObjectBase();

    VXObjectBase(const VXObjectBase&) = delete;
    VXObjectBase& operator=(const VXObjectBase&) = delete;

    // Member cells by id: FindSlot looks only; FindOrAllocSlot makes a cell
    // of the default value kind on a miss.
    RValue* FindSlot(int32_t id);
    RValue* FindOrAllocSlot(int32_t id);
    // Member cells by name (null when the name has no id).
    RValue* FindMember(const char* name);
    RValue* GetOrAddMember(const char* name);
    bool HasMember(const char* name);

    // Typed setters: nothing happens unless the object is extensible.
    void AddString(const char* name, const char* text, int32_t attributes);
    void AddReal(const char* name, double value, int32_t attributes);
    void AddInt(const char* name, int32_t value, int32_t attributes);
    void AddValue(const char* name, const RValue* value, int32_t attributes);

    // Releases every member and the slot array, frees the map, clears the
    // prototype.
    void ReleaseProperties();

    RValue* m_slots = nullptr;                    // flat member array by id, rarely used
    VXObjectBase* m_pNextPool = nullptr;          // per-kind free list while pooled
    VXObjectBase* m_pPrevPoolOrScope = nullptr;   // pooled: previous; live: enclosing scope of "Locals"
    VXObjectBase* m_prototype = nullptr;
    const char* m_class = nullptr;
    GetOwnPropertyHook m_getOwnProperty = nullptr;
    DeletePropertyHook m_deleteProperty = nullptr;
    DefineOwnPropertyHook m_defineOwnProperty = nullptr;
    Hash<int32_t, RValue*>* m_pPropertyMap = nullptr;
    CWeakRef** m_pWeakRefs = nullptr;
    uint32_t m_numWeakRefs = 0;
    uint32_t m_slotCount = 0;
    uint32_t m_flags = OBJFLAG_EXTENSIBLE;
    uint32_t m_slotCapacity = 0;
    uint32_t m_markStamp = 0;
    int32_t m_generation = 0;
    int32_t m_collectorSlot = -1;
    int32_t m_kind = OBJECT_KIND_STRUCT;
    uint32_t m_defaultValueKind = VALUE_UNSET;
};

// Makes a live object of the given kind: a collector slot, flags exactly
// OBJFLAG_EXTENSIBLE, members in the property map.
VXObjectBase* AllocObject(uint32_t slotCountHint, uint32_t defaultValueKind, int32_t objectKind);

// The 16-byte member cells.
RValue* ValueCell_Alloc();
void ValueCell_Free(RValue* cell);

// Context stack: the object whose members or elements are being written.
void PushContextStack(VXObjectBase* object);
void PopContextStack(int n);
VXObjectBase* TopContextStack();

// Write barrier: called after every store of an object reference into an
// object, so that the generational collector can track old-to-young links.
void GC_WriteBarrier(VXObjectBase* owner, VXObjectBase* target);

// Member read that the text form and conversions use when no JS runtime hook
// is installed: own members, then the prototype's own members.
RValue* Object_FindMemberValue(VXObjectBase* object, const char* name);

// Hooks into the layers above. Every field may be null; the defaults are
// noted beside each.
struct ScriptObjectHooks {
    // Member-name table of the interpreter. Default: no ids (-1), so members
    // cannot be found or made.
    int32_t (*findMemberId)(const char* name) = nullptr;
    int32_t (*getOrAddMemberId)(const char* name) = nullptr;
    // JS-style member read (prototype chain, accessors through getters).
    // Default: Object_FindMemberValue. Returns false when nothing was found.
    bool (*jsGet)(VXObjectBase* object, RValue* out, const char* name) = nullptr;
    // Calls a method or function object; returns 0, or 2 when a script
    // exception is pending. Default: nothing is called, status 1.
    int (*callMethod)(VXObjectBase* self, VXObjectBase* other, RValue* result, VXObjectBase* function,
                      int argc, RValue* args) = nullptr;
    // Id of an instance (object kind 1). Default: -1.
    int32_t (*instanceId)(VXObjectBase* instance) = nullptr;
    // Function indices: whether an index names a built-in or a script, and
    // the method value for an index (the "method" built-in). Defaults: no
    // index is valid; the method is undefined.
    bool (*isValidFunctionIndex)(int32_t index) = nullptr;
    void (*methodFromIndex)(RValue* out, int32_t index, VXObjectBase* self, VXObjectBase* other) = nullptr;
    // Gives the prototype of a new exception struct its "toString" member and
    // get-own-property hook. Default: the prototype stays bare.
    void (*initExceptionPrototype)(VXObjectBase* prototype) = nullptr;
};
extern ScriptObjectHooks g_ScriptObjectHooks;
