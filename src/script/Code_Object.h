// Collected objects: VXObjectBase, the root of every script object the
// garbage collector manages (structs, instances, methods, arrays, weak
// references, the root container, engine proxies), with its members kept by
// member id, the per-kind object pools, the pool of 16-byte value cells and
// the three small subclasses CScriptRef, CWeakRef and GCObjectContainer.
//
// Invariants:
// - an object is live from AllocObject (or a subclass constructor) until the
//   collector frees it; releasing a value never frees an object;
// - every live object holds one collector slot (Code_ObjectSlots.h), records
//   its index and carries the generation it was made in (Code_GC.h);
// - a member is a 16-byte value cell in the property map, keyed by member id;
//   the cell's flag word holds the member's property attributes; cells come
//   from the cell pool and go back to it, never to the general allocator;
// - a pooled object (kinds 0, 2 and 4) holds no slot, no members, no weak
//   back-links; its pool links are the only live pointers in it; it comes
//   back from AllocObject as a fresh object of its kind (no prototype, no
//   class name, no hooks);
// - so an object of kind 0 (struct) is a plain VXObjectBase, never a
//   subclass (every subclass sets a kind of its own): the collector calls a
//   struct's Mark, ClearWeakRefs and Free work directly, not through the
//   virtual slots;
// - the enclosing-scope field of a live "Locals" struct is a strong
//   reference: marking follows it, so a scope still linked is never freed;
// - the context stack names the object currently receiving values, so that a
//   reference copied into it can be reported to the write barrier.
//
// Threads: everything here runs on the main thread, except what the collector
// thread does through FreeProperties with a decref list (Code_GCThread.h):
// it then touches only the dead object, its own cells and the decref list.
//
// Freeing by kind (slots 7 and 8): the base releases the members and then
// deletes the object itself for every kind except 0, 2 and 4 (pooled by the
// caller) and 1 (instances tear themselves down); arrays (kind 5) also have
// their elements released first. A subclass that overrides Free or
// FreeProperties does its own work and calls the base as its last act.
//
// Member names become ids through the interpreter's member-name table, and
// methods run through the interpreter: both are reached through the hooks of
// g_ScriptObjectHooks, which the higher layers install at start-up.
#pragma once

#include <cstddef>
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

// Kinds whose freed objects are kept in the per-kind pools for reuse.
inline bool ObjectKind_IsPooled(int32_t kind)
{
    return kind == OBJECT_KIND_STRUCT || kind == OBJECT_KIND_ACCESSOR || kind == OBJECT_KIND_PROPERTY;
}

// Object flag bits.
constexpr uint32_t OBJFLAG_EXTENSIBLE = 0x01;     // members may be added
constexpr uint32_t OBJFLAG_DISPOSED = 0x02;       // "@@Dispose@@" already called; cleared by marking
constexpr uint32_t OBJFLAG_CONSTRUCTOR = 0x04;    // a method object that constructs
constexpr uint32_t OBJFLAG_GRAY = 0x10;           // on the collector's gray list
constexpr uint32_t OBJFLAG_REMEMBERED = 0x20;     // in a remembered set
constexpr uint32_t OBJFLAG_FREE_DISPOSED = 0x40;  // "dispose" member already called by this collection; cleared by marking
// An interpreter "Locals" struct between two calls (Object_EmptyLocals): it
// keeps its collector slot but is no live object (the statistics skip it).
constexpr uint32_t OBJFLAG_IDLE_LOCALS = 0x80;

// Index that asks an element or property access for the whole value.
constexpr int32_t ARRAY_INDEX_WHOLE = static_cast<int32_t>(0x80000000u);

class CWeakRef;
class CInstance;
class VXObjectBase;
struct GCDecrefList;

using GetOwnPropertyHook = void (*)(VXObjectBase* object, RValue* out, const char* name);
using DeletePropertyHook = void (*)(VXObjectBase* object, RValue* out, const char* name, bool strict);
using DefineOwnPropertyHook = int (*)(VXObjectBase* object, const char* name, RValue* descriptor, bool mayThrow);

// Getter and setter of a native property object. The getter receives one
// argument (the index as an int64 value, ARRAY_INDEX_WHOLE for the whole
// value); the setter receives two (new value, index).
using NativePropertyFunction = void (*)(VXObjectBase* self, VXObjectBase* other, RValue* result, int argc,
                                        RValue** args);

// Pointer set of the remembered sets and the root container: hash
// ((pointer >> 6) x 7 + 1), the stored hash with bit 31 cleared.
struct ObjectPointerTraits {
    static uint32_t Hash(VXObjectBase* p)
    {
        return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(p) >> 6) * 7u + 1u);
    }
    static bool Equal(VXObjectBase* a, VXObjectBase* b) { return a == b; }
};
using CObjectPointerSet = Hash<VXObjectBase*, VXObjectBase*, ObjectPointerTraits>;
// An object's members by id. Its layout tag lets a reader that walks many
// maps of one layout (the rollback state's variable walk) tell a map it has
// checked and that has not changed since by one number.
using CPropertyMap = Hash<int32_t, RValue*, HashKeyTraits<int32_t>, HashLayoutTag>;

// The members of a struct made by AllocObject while they fit a map of the
// default capacity (five: a sixth would grow it): ids and cells in the 128
// bytes after the object in its own 256-byte block, so making, marking and
// freeing such a struct touch that one block instead of a map header, a
// slot array and a cell apiece. An id is found by comparing the five keys,
// without hashing. The order of its members (what iteration, copies and the
// text forms show) is the order a capacity-8 map would hold them in: slots
// mirrors that map's slots (Robin Hood placement from each id's home slot,
// backward shift on removal), so the general form made from it
// (PropertyMapField) has the very slot layout the map would have had.
//
// Which cells hold members is not kept here but in the object's map field
// (PropertyMapField::Used), on the line marking reads anyway. The cells come
// first: the first four fill the block's first line, so marking a struct of
// up to four members reads that line and no other of the block, and so does
// freeing one whose members hold nothing to release. The ids, the slots and
// the homes (the second line) describe the used cells only: a struct emptied
// leaves them as they were, and its next first member clears the slots.
struct ObjectSmallMembers {
    static constexpr int32_t kCells = 5;
    static constexpr int32_t kSlots = 8;
    // The cells of the block's first line.
    static constexpr uint32_t kFirstLineCells = 0x0F;

    RValue cells[kCells];
    int32_t keys[kCells];    // member id of each used cell
    uint8_t slots[kSlots];   // the map's slots: cell index + 1, 0 when empty
    uint8_t homes[kCells];   // each used cell's home slot
    uint8_t unused[11];

    // The used cell of the id, or null. Key by key: a struct's members are
    // written right after they are added, and a wider load over keys just
    // stored would wait for those stores to reach the cache.
    RValue* Find(uint32_t used, int32_t id)
    {
        if (id < 0)
            return nullptr;
        for (; used != 0; used &= used - 1) {
            const int32_t i = __builtin_ctz(used);
            if (keys[i] == id)
                return &cells[i];
        }
        return nullptr;
    }
    // Calls f(id, cell) for each member in the map's slot order (the block
    // must hold members: its slots describe the used cells only then).
    template <typename F>
    void ForEach(F&& f)
    {
        for (int32_t s = 0; s < kSlots; ++s)
            if (slots[s] != 0)
                f(keys[slots[s] - 1], &cells[slots[s] - 1]);
    }
    bool Owns(const RValue* cell) const { return cell >= cells && cell < cells + kCells; }
    // The slots of the map of the general form, as it would hold them (each
    // pointing at this block's cell): for readers of slot layouts. The block
    // must hold members.
    void FillSlots(CPropertyMap::Slot* out)
    {
        for (int32_t s = 0; s < kSlots; ++s) {
            out[s] = CPropertyMap::Slot{};
            if (slots[s] == 0)
                continue;
            const int32_t i = slots[s] - 1;
            out[s].value = &cells[i];
            out[s].key = keys[i];
            out[s].hash = CPropertyMap::HashOf(keys[i]);
        }
    }
    static int32_t HomeOf(int32_t id) { return CPropertyMap::HashOf(id) & (kSlots - 1); }
    // The slots of an emptied block still describe its last members: its
    // first new member clears them (used: the cells used before).
    void ForgetEmptied(uint32_t used)
    {
        if (used == 0) {
            const uint64_t none = 0;
            __builtin_memcpy(slots, &none, sizeof slots);
        }
    }
    // Places a new member of the id in the free cell index (its value left
    // as it was); used: the cells used before. Most ids find their home slot
    // free; the rest go out of line.
    void Add(uint32_t used, int32_t index, int32_t id)
    {
        ForgetEmptied(used);
        const int32_t home = HomeOf(id);
        keys[index] = id;
        homes[index] = static_cast<uint8_t>(home);
        if (__builtin_expect(slots[home] == 0, 1))
            slots[home] = static_cast<uint8_t>(index + 1);
        else
            Place(index, home);
    }
    // Takes the member of the cell index out of the slots.
    void Remove(int32_t index);

private:
    // CPropertyMap's placement from an occupied home slot.
    void Place(int32_t index, int32_t home);
};
static_assert(sizeof(ObjectSmallMembers) == 128, "the small members fill the object's second 128 bytes");

// An object's property map. Every object may hold a general map (a
// CPropertyMap of its own); a struct made by AllocObject also has the small
// member block after it (bit 0 of the field), and while it holds no general
// map its members are there, their cells named by the field's top five bits
// (Used). Reading the field as a map pointer (converting, ->, *) gives such
// a struct its general form first: a map built from the small block with
// the same slot layout, whose entries point at the block's cells (a cell
// never moves, so a cell pointer held across stays its member's). The hot
// member paths, marking and freeing read the small block directly instead,
// through IsSmall and the Small* calls. Comparing with null never converts:
// true when there are no members and no general map.
class PropertyMapField {
public:
    // Byte distance from the field to the object's small member block: the
    // field opens the object's second line, the block follows the object.
    static constexpr intptr_t kBlockFromField = 64;
    // Bits 59 to 63: which of the small block's cells hold members (bit 59 +
    // i for cell i), only while there is no general map. A map's address
    // never reaches them (user addresses stay below bit 57).
    static constexpr int kUsedShift = 59;
    static constexpr uintptr_t kUsedBits = uintptr_t(0x1F) << kUsedShift;

    CPropertyMap* General() const { return reinterpret_cast<CPropertyMap*>(m_bits & ~(kUsedBits | 1)); }
    bool HasBlock() const { return (m_bits & 1) != 0; }
    // The members are in the small block.
    bool IsSmall() const { return (m_bits & ~kUsedBits) == 1; }
    ObjectSmallMembers* Small() const
    {
        return reinterpret_cast<ObjectSmallMembers*>(const_cast<char*>(reinterpret_cast<const char*>(this)) +
                                                     kBlockFromField);
    }
    // The small block's used cells (bit i: cell i); 0 with a general map.
    uint32_t Used() const { return static_cast<uint32_t>(m_bits >> kUsedShift); }
    // How many cells a used mask names: the bit counts of 0 to 15 a nibble
    // each in one word, and the fifth bit apart (the build assumes no
    // population-count instruction).
    static constexpr int32_t CountUsed(uint32_t used)
    {
        constexpr uint64_t kCounts = 0x4332'3221'3221'2110ull;
        return static_cast<int32_t>((kCounts >> ((used & 15) * 4)) & 15) + static_cast<int32_t>((used >> 4) & 1);
    }
    int32_t Count() const
    {
        if (IsSmall())
            return CountUsed(Used());
        const CPropertyMap* map = General();
        return map != nullptr ? map->Count() : 0;
    }
    // Whether a cell is one of the small block's (it must not go to the
    // cell pool).
    bool OwnsCell(const RValue* cell) const { return HasBlock() && Small()->Owns(cell); }

    // ---- the small block (IsSmall) ----
    RValue* SmallFind(int32_t id) const { return Small()->Find(Used(), id); }
    // f(id, cell) for each member in the map's order.
    template <typename F>
    void SmallForEach(F&& f) const
    {
        if (Used() != 0)
            Small()->ForEach(f);
    }
    // f(cell) for each member in cell order (marking's walk: no slot read).
    template <typename F>
    void SmallForEachCell(F&& f) const
    {
        ObjectSmallMembers* small = Small();
        for (uint32_t used = Used(); used != 0; used &= used - 1)
            f(&small->cells[__builtin_ctz(used)]);
    }
    // A new member's cell (its value left as it was), or null when all five
    // are taken.
    RValue* SmallAdd(int32_t id)
    {
        const uint32_t used = Used();
        const uint32_t free = ~used & 0x1Fu;
        if (free == 0)
            return nullptr;
        const int32_t index = __builtin_ctz(free);
        Small()->Add(used, index, id);
        m_bits |= uintptr_t(1) << (kUsedShift + index);
        return &Small()->cells[index];
    }
    // SmallAdd when the id's home slot is free (no other member moves), else
    // null and nothing added: the hot paths' case, which needs no call.
    RValue* SmallAddAtHome(int32_t id)
    {
        // (An emptied block's slots are stale: every home is free, and the
        // add clears them.)
        if (Used() != 0 && Small()->slots[ObjectSmallMembers::HomeOf(id)] != 0)
            return nullptr;
        return SmallAdd(id);
    }
    // Removes the member of the cell (which must be one of the block's used
    // ones).
    void SmallRemove(RValue* cell)
    {
        const int32_t index = static_cast<int32_t>(cell - Small()->cells);
        Small()->Remove(index);
        m_bits &= ~(uintptr_t(1) << (kUsedShift + index));
    }
    // The block holds no member any more (its cells are left as they are).
    void SmallClear() { m_bits &= ~kUsedBits; }

    // The general map, made from the small block when it holds members; null
    // when there is none.
    CPropertyMap* Map() const
    {
        if (__builtin_expect(!IsSmall(), 1))
            return General();
        return Used() != 0 ? MakeGeneral() : nullptr;
    }
    operator CPropertyMap*() const { return Map(); }
    CPropertyMap* operator->() const { return Map(); }
    CPropertyMap& operator*() const { return *Map(); }
    bool operator==(std::nullptr_t) const { return (m_bits & ~uintptr_t(1)) == 0; }
    bool operator!=(std::nullptr_t) const { return !(*this == nullptr); }
    // Sets or clears the general map; the block bit stays, the small block's
    // cells are no members any more (a map is set only over an empty block,
    // or by the general form, which takes them over).
    PropertyMapField& operator=(CPropertyMap* map)
    {
        m_bits = reinterpret_cast<uintptr_t>(map) | (m_bits & 1);
        return *this;
    }
    // AllocObject's: the object has the small block after it.
    void SetHasBlock() { m_bits |= 1; }

    PropertyMapField() = default;
    PropertyMapField(const PropertyMapField&) = delete;
    PropertyMapField& operator=(const PropertyMapField&) = delete;

private:
    CPropertyMap* MakeGeneral() const;

    uintptr_t m_bits = 0;
};

// The engine's instance base; it has no members of its own.
class CInstanceBase {};

class VXObjectBase : public CInstanceBase {
public:
    VXObjectBase(uint32_t slotCount, uint32_t defaultValueKind);

    VXObjectBase(const VXObjectBase&) = delete;
    VXObjectBase& operator=(const VXObjectBase&) = delete;

    // ---- virtual operations, in slot order --------------------------------
    // 0, 1: returns every map cell (released) to the cell pool, frees the map,
    // the slot array and the back-link array.
    virtual ~VXObjectBase();
    // 2: read lookup: own map, then the prototype's own map, else a new own
    // cell; a native property is read through its getter into a scratch value.
    virtual RValue* GetVarRef(int32_t id);
    // 3: write lookup: an own cell, created on a miss (holding a copy of the
    // prototype's value when it has one), so writes shadow the prototype.
    virtual RValue* GetOwnVarRef(int32_t id);
    // 4: marks the object and greys what it references (Code_GC.h).
    virtual bool Mark(uint32_t* visited, int32_t visitedBits);
    // 5: stamps the object and sets its bit; false when already stamped.
    virtual bool MarkSelf(uint32_t* visited, int32_t visitedBits);
    // 6: MarkSelf on the prototype and on every struct or accessor member.
    virtual void MarkChildren(uint32_t* visited, int32_t visitedBits);
    // 7: main-thread freeing: weak links cleared, members released (see the
    // header comment for which kinds delete themselves).
    virtual void Free(bool keepMap);
    // 8: collector-thread freeing: members released into the decref list.
    virtual void FreeProperties(bool keepMap, GCDecrefList* decref);
    // 9: every weak reference to this object loses its target.
    virtual void ClearWeakRefs();
    // 10: the cell of "@@Dispose@@" when it holds a struct or method and the
    // game is running; else null.
    virtual RValue* FindDisposeMethod();

    // ---- members ------------------------------------------------------------
    // By id: FindSlot looks only; FindOrAllocSlot makes a cell of the default
    // value kind on a miss.
    RValue* FindSlot(int32_t id)
    {
        if (CPropertyMap* map = m_pPropertyMap.General()) {
            RValue** cell = map->Find(id);
            return cell != nullptr ? *cell : nullptr;
        }
        return m_pPropertyMap.IsSmall() ? m_pPropertyMap.SmallFind(id) : nullptr;
    }
    RValue* FindOrAllocSlot(int32_t id);
    // By name (null when the name has no id).
    RValue* FindMember(const char* name);
    RValue* GetOrAddMember(const char* name);
    bool HasMember(const char* name);

    // Typed setters: nothing happens unless the object is extensible.
    void AddObject(const char* name, VXObjectBase* target, int32_t attributes);
    void AddBool(const char* name, int32_t value, int32_t attributes);
    void AddInt(const char* name, int32_t value, int32_t attributes);
    void AddReal(const char* name, double value, int32_t attributes);
    void AddInt64(const char* name, int64_t value, int32_t attributes);
    void AddString(const char* name, const char* text, int32_t attributes);
    void AddPointer(const char* name, void* pointer, int32_t attributes);
    void AddValue(const char* name, const RValue* value, int32_t attributes);
    // A native property object (bound to this object unless boundFlag) as the
    // member's value.
    void AddNativeProperty(const char* name, bool boundFlag, NativePropertyFunction getter,
                           NativePropertyFunction setter, int32_t attributes);
    // Registers a weak reference whose target is this object.
    void AddWeakRef(CWeakRef* weakRef);

    // Releases every member and the slot array, clears the prototype. With a
    // decref list (collector thread) string and array members are queued for
    // the main thread and cells go to the list's own chain. With keepMap an
    // empty map of capacity 8 or less stays attached for the next life.
    void ReleaseProperties(bool keepMap = false, GCDecrefList* decref = nullptr);

    // The fields are laid out by use. A 128-byte object (the memory
    // manager's blocks of that size are 128-byte aligned) spans two cache
    // lines: the second holds everything marking and greying read, so
    // marking a struct touches one line of it; the first holds what only
    // making, freeing and the engine classes use.
    // First line, after the virtual table pointer.
    VXObjectBase* m_pNextPool = nullptr;          // per-kind free list while pooled
    const char* m_class = nullptr;
    GetOwnPropertyHook m_getOwnProperty = nullptr;
    DeletePropertyHook m_deleteProperty = nullptr;
    DefineOwnPropertyHook m_defineOwnProperty = nullptr;
    CWeakRef** m_pWeakRefs = nullptr;
    uint32_t m_slotCapacity = 0;
    // Names this life of the object: a new value each time the object takes
    // a collector slot (made or taken from its pool), never reused in a run;
    // 0 before that. With the address it tells a cached member cell of a
    // live object from one of an earlier object at the same address. 32 bits
    // fill the record's padding; when the count wraps, the cell-free epoch
    // that every such cache also checks moves on (AllocObjectSlot).
    uint32_t m_serial = 0;
    // Second line: what Mark and GC_GreyObject read.
    PropertyMapField m_pPropertyMap;
    RValue* m_slots = nullptr;                    // flat member array by id, rarely used
    VXObjectBase* m_prototype = nullptr;
    VXObjectBase* m_pPrevPoolOrScope = nullptr;   // pooled: previous; live: enclosing scope of "Locals"
    uint32_t m_numWeakRefs = 0;
    uint32_t m_slotCount = 0;
    uint32_t m_flags = OBJFLAG_EXTENSIBLE;
    uint32_t m_markStamp = 0;
    int32_t m_generation = 0;
    int32_t m_collectorSlot = -1;
    int32_t m_kind = OBJECT_KIND_STRUCT;
    uint32_t m_defaultValueKind = VALUE_UNSET;
};
// Structs are made and freed by the thousand per frame: at 128 bytes an
// object takes the memory manager's 128-byte blocks, two cache lines,
// instead of four.
static_assert(sizeof(VXObjectBase) == 128, "VXObjectBase fills a 128-byte block");
// A struct made by AllocObject: the object and its small member block.
constexpr size_t kStructBlockBytes = 256;

// Method or function object (kind 3). Its prototype is the shared method
// prototype when the layers above provide one.
class CScriptRef : public VXObjectBase {
public:
    CScriptRef();
    ~CScriptRef() override;
    // Also greys the enclosing value, the bound self and the statics struct.
    bool Mark(uint32_t* visited, int32_t visitedBits) override;

    void* m_script = nullptr;
    void* m_nativeFunction = nullptr;
    void* m_nativeCallHook = nullptr;
    RValue m_enclosing;   // unset on construction
    RValue m_boundSelf;   // unset on construction
    VXObjectBase* m_statics = nullptr;
    void* m_hasInstanceHook = nullptr;
    void* m_constructHook = nullptr;
    const char* m_name = nullptr;
};

// Weak reference (kind 6): its target is cleared when the target is freed.
// Marking the target keeps its weak references alive, never the reverse.
class CWeakRef : public VXObjectBase {
public:
    CWeakRef();
    // Leaves the current target's back-links (when it differs) and takes the
    // new one; the caller registers it with VXObjectBase::AddWeakRef.
    void SetTarget(VXObjectBase* target);
    // Leaves the target's back-links first, then the base work.
    void ClearWeakRefs() override;

    VXObjectBase* m_target = nullptr;
};

// The collector's root set (kind 7): every registered object is greyed when
// the container is marked.
class GCObjectContainer : public VXObjectBase {
public:
    GCObjectContainer();
    ~GCObjectContainer() override;
    bool Mark(uint32_t* visited, int32_t visitedBits) override;

    CObjectPointerSet* m_pObjects;
};

// ---- creation and pooling ------------------------------------------------------

// A live object of the given kind: from its pool when one is waiting, else
// new; a collector slot, the new-object generation, flags exactly
// OBJFLAG_EXTENSIBLE, members in the property map.
VXObjectBase* AllocObject(uint32_t slotCountHint, uint32_t defaultValueKind, int32_t objectKind);
// Gives a newly constructed object its collector slot and generation (every
// subclass constructor calls it; AllocObject does it for its own objects).
void Object_TakeCollectorSlot(VXObjectBase* object);
// Frees an object that nothing reaches any more, on the main thread: its
// slot, its "dispose" member (plain structs), its members; pools kinds 0, 2
// and 4. keepMap only for the interpreter's own locals structs.
void GC_FreeObject(VXObjectBase* object, bool keepMap);
// The interpreter's reuse of its "Locals" structs: Empty does at a call's
// end what GC_FreeObject(locals, true) does to a struct it may keep (its
// members released in the same order), but the struct keeps its collector
// slot and its member cells, each holding the unset value a new cell starts
// with, and is flagged OBJFLAG_IDLE_LOCALS; Revive makes such a struct the
// "Locals" struct of the next call as CreateLocalsStruct would (a new life
// serial, the slot count). Its cells stay its own members' cells, so the
// cell epoch does not move (a cell cached for the struct still holds). Empty
// does nothing and returns false when the struct is not one the collector
// and the "dispose" call would treat as a plain empty struct of the
// new-object generation (remembered, weakly referenced, given a prototype
// or a hook, or holding a method or accessor a "dispose" lookup could
// call): the caller then frees it.
bool Object_EmptyLocals(VXObjectBase* locals);
void Object_ReviveLocals(VXObjectBase* locals, uint32_t slotCount);
// The interpreter's kept "Locals" structs (up to 32): Keep empties the
// struct of an ended call and keeps it (false, nothing done, when it cannot
// be kept: the caller frees it); Take gives back a kept one revived, null
// when none is kept; FreeIdle gives every kept one to GC_FreeObject. Every
// collection step and GC_PurgeObjectPools call FreeIdle first, so no
// collection ever sees a kept struct.
bool Object_KeepIdleLocals(VXObjectBase* locals);
VXObjectBase* Object_TakeIdleLocals(uint32_t slotCount);
void Object_FreeIdleLocals();
// The collector's own variant: as GC_FreeObject without the "dispose" call,
// which the collector makes before it sweeps anything.
void Object_FreeUnreachable(VXObjectBase* object);
// Gives the collector slot back to the slot table (entry null, index pushed).
void Object_ReleaseCollectorSlot(VXObjectBase* object);
// The collector thread's variant (keepMap is always clear there): members
// into the decref list, kinds 0, 2 and 4 onto the pending pools.
void GC_QueueFreeObject(VXObjectBase* object, bool keepMap, GCDecrefList* decref);
// Deletes every pooled object and every cached property map.
void GC_PurgeObjectPools();
// Pool of one kind (the collector thread's pending lists are spliced in here).
VXObjectBase*& ObjectPool_Head(int32_t kind);
int32_t ObjectPool_Count(int32_t kind);

// Releases the elements of an array (kind 5) and sets its length to 0. With a
// decref list, string and array elements are queued for the main thread.
void Array_ReleaseElementsForFree(VXObjectBase* array, GCDecrefList* decref);

// ---- property maps ---------------------------------------------------------------

// An empty map of the default capacity (8): one an earlier object let go of
// when one is cached, else new.
CPropertyMap* PropertyMap_New();
// Takes a map its object has let go of: emptied and cached for PropertyMap_New
// when it has the default capacity and the cache has room; deleted otherwise,
// and always on the collector thread or without pooling (the sanitizer
// build). GC_PurgeObjectPools deletes the cached maps.
void PropertyMap_Recycle(CPropertyMap* map);
// The same for a map already emptied, of the default capacity, that came
// through the collector thread's decref record (main thread, pooling on).
void PropertyMap_RecycleEmptied(CPropertyMap* map);
int32_t PropertyMap_CachedCount();

// ---- value cells -----------------------------------------------------------------

// A cell (undefined) from the free cells, else from the cell pool. Free
// cells are taken newest first: those given back on the main thread, then
// the collector thread's chains.
RValue* ValueCell_Alloc();
// Resets the cell to undefined and pushes it on the free list.
void ValueCell_Free(RValue* cell);
// Advances with every cell ValueCell_Free takes back and every "Locals"
// struct CreateLocalsStruct makes: while it stays put, a cell pointer found
// in a live locals struct's map is still that member's cell and no other
// locals struct has taken that struct's address.
extern uint32_t g_ValueCellEpoch KILN_LINKED_IN;
// Advances with every cell ValueCell_Free takes back (and only then): while
// it stays put, a cell found in the map of a live object is still that
// member's cell.
extern uint64_t g_ValueCellFreeEpoch KILN_LINKED_IN;
// A cell taken straight from the pool (safe on the collector thread: it does
// not touch the free list).
RValue* ValueCell_AllocShared();
// Splices a chain of released cells (linked through their first 8 bytes) in
// front of the collector thread's earlier chains.
void ValueCell_PushChain(RValue* head, RValue* tail, int32_t count);
int32_t ValueCell_FreeCount();
// (cells in use in the pool + cells on the free list) x 16.
int64_t GetValueCellMemory();

// ---- context stack ---------------------------------------------------------------

// The object whose members or elements are being written. Pushed and
// popped inline (every built-in call pushes an empty entry); a full stack
// grows out of line.
extern VXObjectBase** g_contextStack;
extern int32_t g_contextCount;
extern int32_t g_contextCapacity;
void PushContextStackGrow(VXObjectBase* object);
inline void PushContextStack(VXObjectBase* object)
{
    if (__builtin_expect(g_contextCount < g_contextCapacity, 1))
        g_contextStack[g_contextCount++] = object;
    else
        PushContextStackGrow(object);
}
inline void PopContextStack(int n)
{
    g_contextCount = n >= g_contextCount ? 0 : g_contextCount - n;
}
// Read inline: every copy of a struct value asks for the top.
inline VXObjectBase* TopContextStack()
{
    return g_contextCount > 0 ? g_contextStack[g_contextCount - 1] : nullptr;
}

// ---- roots and engine classes ----------------------------------------------------

// The single root container (made by the game loader before any other object,
// null before and after the game).
extern GCObjectContainer* g_pRootContainer;
void GC_AddRoot(VXObjectBase* object);
void GC_RemoveRoot(VXObjectBase* object);

struct BuiltinPropertyRow {
    const char* name;
    NativePropertyFunction getter;
    NativePropertyFunction setter;
};
// Gives an engine object its class name, the native hooks and the prototype
// shared by every object of its class (made on first use, a root).
void InitBuiltinClassObject(VXObjectBase* object, VXObjectBase** prototypeHolder, const char* className,
                            const char* prototypeClassName, const BuiltinPropertyRow* rows, int32_t rowCount);

// The depth an object draws at: an instance's own, else the current one.
int32_t GetCurrentDrawDepth(VXObjectBase* object);

// A method value: kind 6 holding a new CScriptRef (old content not released).
void MakeMethodValue(RValue* v);

// ---- write barrier ---------------------------------------------------------------

// Called after every store of an object reference into an object, so that the
// generational collector can track old-to-young links and keep a suspended
// mark phase correct. The inline test lets through only stores that matter:
// while marking, or from an older owner into a younger target.
extern int32_t g_GCMarking;
void GC_WriteBarrierSlow(VXObjectBase* owner, VXObjectBase* target);
inline void GC_WriteBarrier(VXObjectBase* owner, VXObjectBase* target)
{
    if (owner != nullptr && target != nullptr && (g_GCMarking != 0 || owner->m_generation > target->m_generation))
        GC_WriteBarrierSlow(owner, target);
}

// f(id, cell) for each of the object's own members in its map's order, read
// where they are (a small block is not given its general form): for readers
// that must not change the object, such as the debugger's thread.
template <typename F>
void Object_ForEachMember(VXObjectBase* object, F&& f)
{
    if (object->m_pPropertyMap.IsSmall()) {
        object->m_pPropertyMap.SmallForEach(f);
    } else if (CPropertyMap* map = object->m_pPropertyMap.General()) {
        for (auto& entry : *map)
            f(entry.key, entry.value);
    }
}

// Removes the object's own member of the id: the cell leaves the map (or
// the struct's small block), its value is released and the cell goes back
// (the cell epochs move as ValueCell_Free moves them). False when there is
// no such member.
bool Object_RemoveMember(VXObjectBase* object, int32_t id);

// Member read that the text form and conversions use when no JS runtime hook
// is installed: own members, then the prototype's own members.
RValue* Object_FindMemberValue(VXObjectBase* object, const char* name);
// The member through the JS runtime's read hook (prototype chain), else
// Object_FindMemberValue; out is unset when nothing is found.
void Object_GetNamed(VXObjectBase* object, RValue* out, const char* name);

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
    // The shared "[[Method]]" prototype of method objects. Default: none.
    VXObjectBase* (*methodPrototype)() = nullptr;
    // The JS runtime's native get-own, delete and define hooks that engine
    // classes receive. Defaults: none.
    GetOwnPropertyHook nativeGetOwnProperty = nullptr;
    DeletePropertyHook nativeDeleteProperty = nullptr;
    DefineOwnPropertyHook nativeDefineOwnProperty = nullptr;
    // The shell's "game running" byte; dispose methods run only while it is
    // set. Default: not running.
    bool (*gameRunning)() = nullptr;
    // Depth of an instance and the current drawing depth. Defaults: 0.
    float (*instanceDepth)(VXObjectBase* instance) = nullptr;
    float (*currentDrawDepth)() = nullptr;
    // Called by GC_RemoveRoot for an instance (it deletes the instance's
    // physics body record). Default: nothing.
    void (*instanceRootRemoved)(VXObjectBase* instance) = nullptr;
};
extern ScriptObjectHooks g_ScriptObjectHooks;
