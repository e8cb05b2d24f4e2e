// Pieces of the rollback state format that its writer, reader and differ
// share (see Rollback_State.h for the layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "rollback/Rollback_State.h"
#include "script/Code_Object.h"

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
    // Asks the processor for the object's map slots ahead of a walk (the
    // maps of a world's instances lie all over the heap).
    static void PrefetchMap(const VXObjectBase* object);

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
    // A struct's small member block read as the slots of its map (the walk
    // leaves the struct as it is).
    CPropertyMap::Slot small_[ObjectSmallMembers::kSlots];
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
