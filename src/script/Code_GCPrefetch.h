// Read-ahead for the collector's walks over many objects (marking, the
// sweep, the collector thread's freeing).
//
// Each walk visits objects one after the other, and each visit follows a
// chain of pointers: the object, its property map, the map's slot array, the
// member cells and the objects they refer to. Every link is a likely cache
// miss, and the visit cannot go on until it arrives. The walks therefore ask
// for the links of the objects a few places ahead of the one in hand, one
// link further for each place nearer, so that by the time an object is
// visited its whole chain is already on its way.
//
// These are hints only: nothing here changes any object, and every pointer
// read belongs to an object the walk is about to visit, so it is still live.
#pragma once

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "script/Code_Object.h"

namespace gc_prefetch {

// Whether the processor can fetch a line ready to be written. A walk that
// writes what it visits (the thread's freeing) wants that: a line last
// written on another core and fetched only for reading is fetched a second
// time, to own it, at the first write.
inline bool CanFetchForWrite()
{
#if defined(__x86_64__)
    static const bool available = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && (c & (1u << 8)) != 0;
    }();
    return available;
#else
    return false;
#endif
}

// One line, to be read, or (write set) to be written.
inline void Line(const void* p, bool write)
{
#if defined(__x86_64__)
    if (write && CanFetchForWrite()) {
        asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
        return;
    }
#endif
    if (write)
        __builtin_prefetch(p, 1);
    else
        __builtin_prefetch(p);
}

// The object's own fields (it spans two cache lines).
inline void Object(const VXObjectBase* object, bool write = false)
{
    Line(object, write);
    Line(reinterpret_cast<const char*>(object) + 64, write);
}

// The line of the object's fields that marking reads (VXObjectBase keeps
// them together): a struct's Mark needs no other line of it.
inline void MarkLine(const VXObjectBase* object)
{
    __builtin_prefetch(&object->m_pPropertyMap);
}

// The first line too, for an object whose Mark is called through the
// virtual table (any kind but a struct or an array), whose pointer lies
// there. The object's mark line must be at hand.
inline void VirtualLine(const VXObjectBase* object)
{
    if (object->m_kind != OBJECT_KIND_STRUCT && object->m_kind != OBJECT_KIND_ARRAY)
        __builtin_prefetch(object);
}

// The fields the collector keeps in the object: generation and slot.
inline void CollectorFields(const VXObjectBase* object)
{
    __builtin_prefetch(&object->m_generation);
}

// The fields greying and marking test first (flags, mark stamp,
// generation, slot).
inline void MarkFields(const VXObjectBase* object)
{
    __builtin_prefetch(&object->m_flags);
}

// The property map's header, or the lines of a struct's small member block
// that hold its members (its first line holds the first four cells); the
// object's fields must be at hand.
inline void Map(const VXObjectBase* object, bool write = false)
{
    if (object->m_pPropertyMap.IsSmall()) {
        const uint32_t used = object->m_pPropertyMap.Used();
        const char* block = reinterpret_cast<const char*>(object->m_pPropertyMap.Small());
        if (used != 0)
            Line(block, write);
        if ((used & ~ObjectSmallMembers::kFirstLineCells) != 0)
            Line(block + 64, write);
    } else if (const CPropertyMap* map = object->m_pPropertyMap.General()) {
        Line(map, write);
    }
}

// The map's slot array; the map header must be at hand (nothing for a
// small block, which Map fetched whole).
inline void MapSlots(const VXObjectBase* object, bool write = false)
{
    const CPropertyMap* map = object->m_pPropertyMap.General();
    if (map == nullptr)
        return;
    const char* first = reinterpret_cast<const char*>(&map->SlotAt(0));
    const int32_t bytes = map->Capacity() * static_cast<int32_t>(sizeof(CPropertyMap::Slot));
    for (int32_t at = 0; at < bytes && at < 256; at += 64)
        Line(first + at, write);
}

// The member cells; the slot array must be at hand (a small block's cells
// are its own).
inline void Cells(const VXObjectBase* object, bool write = false)
{
    const CPropertyMap* map = object->m_pPropertyMap.General();
    if (map == nullptr)
        return;
    const int32_t capacity = map->Capacity() < 16 ? map->Capacity() : 16;
    for (int32_t i = 0; i < capacity; ++i) {
        const CPropertyMap::Slot& slot = map->SlotAt(i);
        if (slot.hash != 0)
            Line(slot.value, write);
    }
}

// The objects the member cells refer to; the cells must be at hand.
inline void Referenced(const VXObjectBase* object)
{
    const auto one = [](const RValue* value) {
        const uint32_t kind = ValueKind(*value);
        if ((kind == VALUE_OBJECT || kind == VALUE_ARRAY || kind == VALUE_ACCESSOR) && value->pObj != nullptr)
            MarkFields(value->pObj);
    };
    if (object->m_pPropertyMap.IsSmall()) {
        object->m_pPropertyMap.SmallForEachCell([&one](const RValue* cell) { one(cell); });
        return;
    }
    const CPropertyMap* map = object->m_pPropertyMap.General();
    if (map == nullptr)
        return;
    const int32_t capacity = map->Capacity() < 16 ? map->Capacity() : 16;
    for (int32_t i = 0; i < capacity; ++i) {
        const CPropertyMap::Slot& slot = map->SlotAt(i);
        if (slot.hash != 0)
            one(slot.value);
    }
}

} // namespace gc_prefetch
