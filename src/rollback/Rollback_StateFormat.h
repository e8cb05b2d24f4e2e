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
#include "world/World_Seams.h"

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
// agree, which makes it the map's own. A map so found is tagged with that
// order's content (its layout tag), and while the tag holds (no key of the
// map added, removed or moved since, and the order not made anew) the order
// is taken without that look. The walk reads the cells live; the map must
// not change while it is walked (main thread only).
class RollbackVariableWalk {
public:
    // A map whose layout tag names a kept order takes it here, inline; any
    // other goes out of line.
    explicit RollbackVariableWalk(VXObjectBase* object)
    {
        const PropertyMapField& field = object->m_pPropertyMap;
        if (field.Count() == 0)
            return;
        // (A struct's small member block has no map, and no tag.)
        if (field.IsSmall()) {
            FindSmall(object, field);
            return;
        }
        const CPropertyMap* map = field.General();
        const uint64_t tag = map->LayoutTag();
        Order* const order = &s_orders[tag % kOrderLines];
        if (tag != 0 && order->tag == tag)
            Hold(order, &map->SlotAt(0));
        else
            Find(object, map);
    }
    ~RollbackVariableWalk()
    {
        if (held_ != nullptr)
            --held_->users;
        if (owned_ != nullptr)
            Drop();
    }
    RollbackVariableWalk(const RollbackVariableWalk&) = delete;
    RollbackVariableWalk& operator=(const RollbackVariableWalk&) = delete;

    int32_t Size() const { return size_; }
    int32_t Id(int32_t k) const { return order_[k].id; }
    RValue* Cell(int32_t k) const { return slots_[order_[k].slot].value; }
    // Asks the processor for the object's map slots ahead of a walk (the
    // maps of a world's instances lie all over the heap).
    static void PrefetchMap(const VXObjectBase* object)
    {
        if (object->m_pPropertyMap.IsSmall()) {
            const uintptr_t block = reinterpret_cast<uintptr_t>(object->m_pPropertyMap.Small());
            __builtin_prefetch(reinterpret_cast<const void*>(block));
            __builtin_prefetch(reinterpret_cast<const void*>(block + 64));
        } else if (const CPropertyMap* map = object->m_pPropertyMap.General()) {
            const uintptr_t first = reinterpret_cast<uintptr_t>(&map->SlotAt(0));
            const size_t bytes = size_t(map->Capacity()) * sizeof(CPropertyMap::Slot);
            // Two lines a turn (a prefetch never faults, so the second line
            // of a map smaller than two lines costs nothing).
            for (size_t at = 0; at < bytes; at += 128) {
                __builtin_prefetch(reinterpret_cast<const void*>(first + at));
                __builtin_prefetch(reinterpret_cast<const void*>(first + at + 64));
            }
        }
    }

    struct Entry {
        int32_t slot;
        int32_t id;
        int32_t hash;  // the slot's stored hash, read with id as one word
    };
    static_assert(offsetof(CPropertyMap::Slot, hash) == offsetof(CPropertyMap::Slot, key) + 4,
                  "a slot's key and hash are one 8-byte word");
    // The entries of a map layout by ascending id. A kept order's tag is a
    // new number each time its content is made (never reused in a run: 64
    // bits) times the line count, plus its line. A map whose layout tag
    // holds it was found to have that content, and its key set and slot
    // order have not changed since (any change sets a map's tag back to 0),
    // so the order is the map's without a look at its slots; the line is
    // where the order lies.
    struct Order {
        int32_t capacity = 0;
        int32_t count = -1;
        int32_t users = 0;           // walks using this order now
        int32_t size = 0;            // entries.size(), kept apart for the loop
        uint64_t tag = 0;            // names this content of a kept order (0: none)
        std::vector<Entry> entries;  // by ascending id

        // Whether the map holds every entry's id in its slot, with this count
        // and capacity.
        // Map: a CPropertyMap or the view of a struct's small member block.
        template <typename Map>
        bool Fits(const Map& map) const;
        template <typename Map>
        void Make(const Map& map);
    };
    // Kept orders, one per line, chosen by the layout's capacity and count
    // and by what usually shares a layout (an instance's object, a struct's
    // class).
    static constexpr uint32_t kOrderLines = 64;

    // The entries by ascending id and the map's slots, for loops that keep
    // them in locals.
    const Entry* Entries() const { return order_; }
    const CPropertyMap::Slot* Slots() const { return slots_; }

private:
    void Hold(Order* order, const CPropertyMap::Slot* slots)
    {
        ++order->users;
        held_ = order;
        slots_ = slots;
        order_ = order->entries.data();
        size_ = order->size;
    }
    // The kept order of the layout, checked or made again (with a new tag);
    // null when another walk uses it and it does not fit, the walk then
    // taking an order of its own.
    template <typename Map>
    Order* KeptOrder(VXObjectBase* object, const Map& map);
    // The kept order of the object's layout, made or checked, or one of the
    // walk's own.
    void Find(VXObjectBase* object, const CPropertyMap* map);
    void FindSmall(VXObjectBase* object, const PropertyMapField& field);
    void Drop();
    // Made once and never freed: walks may run until the process ends.
    static Order* const s_orders;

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

// Each instance of the with-walk over all instances, in its order, while
// the visit answers true; answers whether it went through. For that target
// the with-iterator walks the current room's active list and nothing else:
// walked here, inline, the save and the restore go without the iterator's
// two calls per instance (a test holds the two walks to one sequence). The
// next instance is taken before the visit, as the iterator takes it.
template <typename Visit>
inline bool RollbackFormat_ForEachInstance(Visit visit)
{
    WorldRoom* const room = g_pCurrentRoom;
    CInstance* instance = room != nullptr ? room->ActiveHead() : nullptr;
    while (instance != nullptr) {
        CInstance* const next = instance->m_pNextInRoom;
        if (!visit(instance))
            return false;
        instance = next;
    }
    return true;
}

// The record's runs of fields lie side by side in the instance, in record
// order: the save and the restore copy each as one block, and a change of
// the instance's layout stops the build here rather than a save or a load.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
template <size_t Count>
constexpr bool RollbackFormat_Adjacent(const size_t (&at)[Count])
{
    for (size_t k = 1; k < Count; ++k)
        if (at[k] != at[k - 1] + 4)
            return false;
    return true;
}
#define KILN_RUN(...) RollbackFormat_Adjacent<std::size({__VA_ARGS__})>({__VA_ARGS__})
static_assert(KILN_RUN(offsetof(CInstance, m_instFlags), offsetof(CInstance, i_objindex)));
static_assert(KILN_RUN(offsetof(CInstance, i_spriteindex), offsetof(CInstance, m_sequenceFrame),
                       offsetof(CInstance, m_unnamedFloat), offsetof(CInstance, m_playbackScale)));
static_assert(KILN_RUN(offsetof(CInstance, i_imageindex), offsetof(CInstance, i_imagespeed)));
static_assert(KILN_RUN(offsetof(CInstance, i_imagescalex), offsetof(CInstance, i_imagescaley),
                       offsetof(CInstance, i_imageangle), offsetof(CInstance, i_imagealpha),
                       offsetof(CInstance, i_imageblend)));
static_assert(KILN_RUN(offsetof(CInstance, i_depth), offsetof(CInstance, m_listDepth)));
static_assert(KILN_RUN(offsetof(CInstance, i_x), offsetof(CInstance, i_y)));
static_assert(KILN_RUN(offsetof(CInstance, i_xstart), offsetof(CInstance, i_ystart)));
static_assert(KILN_RUN(offsetof(CInstance, i_xprevious), offsetof(CInstance, i_yprevious)));
static_assert(KILN_RUN(offsetof(CInstance, i_direction), offsetof(CInstance, i_speed),
                       offsetof(CInstance, i_friction), offsetof(CInstance, i_gravitydir),
                       offsetof(CInstance, i_gravity)));
static_assert(KILN_RUN(offsetof(CInstance, i_hspeed), offsetof(CInstance, i_vspeed)));
#undef KILN_RUN
#pragma GCC diagnostic pop

// Managed, neither marked deleted nor waiting for a deferred destroy.
bool Rollback_IsSavedInstance(const CInstance* instance);
// Rollback_ReadDetachedInstances, raising its error only when asked.
bool RollbackFormat_ReadDetached(const uint8_t* state, size_t length, size_t offset, std::vector<CInstance*>& out,
                                 size_t* end, bool raise);
