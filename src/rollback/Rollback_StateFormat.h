// Pieces of the rollback state format that its writer, reader and differ
// share (see Rollback_State.h for the layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "rollback/Rollback_State.h"
#include "script/Code_Object.h"
#include "world/Instance_Class.h"

// The tag before the body of an array or a non-instance object.
constexpr uint8_t kRollbackTagFirst = 0;  // s32 new object index, then the body
constexpr uint8_t kRollbackTagSeen = 1;   // s32 the index of its first occurrence
constexpr uint8_t kRollbackTagOwner = 2;  // the instance whose record is being written
constexpr uint8_t kRollbackTagNone = 3;   // no array: s32 0 follows

// A string value without text is written as this one-character text, and
// that text reads back as a string without text.
constexpr const char* kRollbackNoText = "\x04";

// Fixed part of an instance record before its path flag: flags, object,
// sprite, nine image floats, blend, mask, two depths, thirteen motion floats,
// four box floats, persistent, twelve alarms.
constexpr int32_t kRollbackRecordHead = 4 * (3 + 9 + 2 + 2 + 13 + 4 + 1 + 12);

// The function index of the script whose constructor made the struct (its
// statics are the struct's prototype); -1 for any other struct.
int32_t RollbackFormat_ConstructorIndex(VXObjectBase* object);
// The cells of an object's property map by ascending id, set or not. The
// order of a map layout (its capacity, its count and which id sits in which
// slot) is kept between calls, so the instances of a world that keeps its
// variables are not sorted again at every save and restore: a kept order is
// used only after every id it lists is found in its slot and the counts
// agree, which makes it the map's own. The walk reads the cells live; the map
// must not change while it is walked (main thread only).
class RollbackVariableWalk {
public:
    explicit RollbackVariableWalk(VXObjectBase* object);
    ~RollbackVariableWalk();
    RollbackVariableWalk(const RollbackVariableWalk&) = delete;
    RollbackVariableWalk& operator=(const RollbackVariableWalk&) = delete;

    int32_t Size() const { return size_; }
    int32_t Id(int32_t k) const { return order_[k].id; }
    RValue* Cell(int32_t k) const { return slots_[order_[k].slot].value; }

    struct Entry {
        int32_t slot;
        int32_t id;
        int32_t hash;  // the slot's stored hash, read with id as one word
    };
    static_assert(offsetof(CPropertyMap::Slot, hash) == offsetof(CPropertyMap::Slot, key) + 4,
                  "a slot's key and hash are one 8-byte word");
    struct Order;
    // The entries by ascending id and the map's slots, for loops that keep
    // them in locals.
    const Entry* Entries() const { return order_; }
    const CPropertyMap::Slot* Slots() const { return slots_; }

private:
    const CPropertyMap::Slot* slots_ = nullptr;
    const Entry* order_ = nullptr;
    int32_t size_ = 0;
    Order* held_ = nullptr;   // the kept order this walk uses
    Order* owned_ = nullptr;  // an order of its own, when the kept one is in use
};
// Asks the processor for what the records of a run of instances read, a few
// records ahead of the one being read or written: the instance's fields, its
// property map, the map's slots, the member cells and the strings they hold.
// Each stage reads only what an earlier stage fetched (a cell is found
// through a slot, a string through a cell), so each runs at its own distance,
// the dependent ones nearer. The instances of a world lie all over the heap
// with their maps, cells and strings: without this every record waits for
// them line after line.
class RollbackReadAhead {
public:
    RollbackReadAhead(CInstance* const* instances, size_t count) : instances_(instances), count_(count) {}
    // Called before record k is read or written.
    void Before(size_t k) const
    {
        if (k + kFields < count_)
            Fields(instances_[k + kFields]);
        if (k + kMap < count_)
            Map(instances_[k + kMap]);
        if (k + kSlots < count_)
            Slots(instances_[k + kSlots]);
        if (k + kCells < count_)
            Cells(instances_[k + kCells]);
        if (k + kStrings < count_)
            Strings(instances_[k + kStrings]);
    }

private:
    static constexpr size_t kFields = 8, kMap = 6, kSlots = 4, kCells = 2, kStrings = 1;
    // The lines of the fields a record holds (see the record's writer).
    static void Fields(const CInstance* i)
    {
        __builtin_prefetch(&i->m_pPropertyMap);
        __builtin_prefetch(&i->m_instFlags);
        __builtin_prefetch(&i->i_id);
        __builtin_prefetch(&i->i_timer[0]);
        __builtin_prefetch(&i->m_layerId);
        __builtin_prefetch(&i->i_depth);
    }
    static void Map(const CInstance* i)
    {
        if (i->m_pPropertyMap != nullptr)
            __builtin_prefetch(i->m_pPropertyMap);
    }
    static void Slots(const CInstance* i)
    {
        if (const CPropertyMap* map = i->m_pPropertyMap) {
            const char* first = reinterpret_cast<const char*>(&map->SlotAt(0));
            const size_t bytes = size_t(map->Capacity()) * sizeof(CPropertyMap::Slot);
            for (size_t at = 0; at < bytes; at += 64)
                __builtin_prefetch(first + at);
        }
    }
    static void Cells(const CInstance* i)
    {
        if (const CPropertyMap* map = i->m_pPropertyMap) {
            const CPropertyMap::Slot* slots = &map->SlotAt(0);
            for (int32_t k = 0, n = map->Capacity(); k < n; ++k)
                if (slots[k].hash != 0)
                    __builtin_prefetch(slots[k].value);
        }
    }
    static void Strings(const CInstance* i)
    {
        if (const CPropertyMap* map = i->m_pPropertyMap) {
            const CPropertyMap::Slot* slots = &map->SlotAt(0);
            for (int32_t k = 0, n = map->Capacity(); k < n; ++k)
                if (slots[k].hash != 0 && slots[k].value->kind == VALUE_STRING)
                    __builtin_prefetch(slots[k].value->pRefString);
        }
    }

    CInstance* const* instances_;
    size_t count_;
};

// The world turns an instance's depth and image index into whole numbers: a
// NaN, an infinity or a value beyond 32 bits there has none, and a restore
// refuses such a record.
inline bool RollbackFormat_FitsInt32(float v)
{
    return v >= -2147483648.0f && v < 2147483648.0f;  // false for NaN
}

// The serialiser's and the sealed restore's hold on seals.
class RollbackSealAccess {
public:
    static RollbackSeal& Of(RollbackBytes& bytes) { return bytes.seal_; }
    static void Seal(RollbackSeal& seal, size_t begin, size_t end, const std::vector<int32_t>& ids)
    {
        seal.begin_ = begin;
        seal.end_ = end;
        seal.ids_ = ids;
        seal.valid_ = true;
    }
    static std::vector<RollbackSeal::Other>& Others(RollbackSeal& seal) { return seal.others_; }
    static const std::vector<RollbackSeal::Other>& Others(const RollbackSeal& seal) { return seal.others_; }
    static size_t End(const RollbackSeal& seal) { return seal.end_; }
};

// Managed, neither marked deleted nor waiting for a deferred destroy.
bool Rollback_IsSavedInstance(const CInstance* instance);
// Rollback_ReadDetachedInstances, raising its error only when asked.
bool RollbackFormat_ReadDetached(const uint8_t* state, size_t length, size_t offset, std::vector<CInstance*>& out,
                                 size_t* end, bool raise);
