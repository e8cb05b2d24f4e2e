// The member cache of the plain member reads and writes, shared by the
// variable handlers (VM_Exec_Variables.cpp) and the translated stream's
// inline member operations (DispatchStream), so that both find the same
// entry for the same instruction.
//
// An entry holds the own cell a member access last found, by the
// instruction that made it (its operand's address picks the entry). A cell
// stays where it is while it is in its object's map (the map holds pointers
// to cells, and moves only them when it grows), and leaves the map only
// through ValueCell_Free, which advances g_ValueCellFreeEpoch. An entry
// therefore holds while the object is the same life of the same address (its
// serial, new for every life) and no cell was taken back since. Misses are
// not kept.
#pragma once

#include <cstdint>

#include "script/Code_Object.h"
#include "script/Code_Value.h"
#include "vm/VM_Exec_Elements.h"

struct VMMemberCacheEntry {
    const VXObjectBase* object;
    uint64_t epoch;
    RValue* cell;
    uint32_t serial;
    int32_t id;
};
// 32 bytes: an entry's address is the slot shifted, not a multiply.
static_assert(sizeof(VMMemberCacheEntry) == 32, "a member cache entry is 32 bytes");
constexpr uintptr_t VM_MEMBER_CACHE_SIZE = 256;
extern VMMemberCacheEntry g_VMMemberCache[VM_MEMBER_CACHE_SIZE];

// A miss: the map's answer, kept when there is a cell to keep.
RValue* VM_FillMemberCell(VMMemberCacheEntry& e, VXObjectBase* object, int32_t id);

// The entry of a site (the operand's address of the instruction). Only the
// choice of entry depends on it: what an entry holds is checked in full, so
// a site that picks another site's entry only misses.
inline uint32_t VM_MemberCacheSlot(const uint8_t* site)
{
    return uint32_t((reinterpret_cast<uintptr_t>(site) >> 3) & (VM_MEMBER_CACHE_SIZE - 1));
}

// object->FindSlot(id) through cache entry slot.
inline RValue* VM_CachedMemberCellAt(uint32_t slot, VXObjectBase* object, int32_t id)
{
    VMMemberCacheEntry& e = g_VMMemberCache[slot & (VM_MEMBER_CACHE_SIZE - 1)];
    if (__builtin_expect(e.object == object && e.id == id && e.serial == object->m_serial &&
                             e.epoch == g_ValueCellFreeEpoch,
                         1))
        return e.cell;
    return VM_FillMemberCell(e, object, id);
}

// object->FindSlot(id) through the cache entry of the site.
inline RValue* VM_CachedMemberCell(const uint8_t* site, VXObjectBase* object, int32_t id)
{
    return VM_CachedMemberCellAt(VM_MemberCacheSlot(site), object, id);
}

// A member of a struct held in a member (holder.obj.m, a method call's
// struct and function): both cells for a site, kept in an entry picked by
// the site's slot. The pair holds while the holder is the same life of its
// address (its serial), no cell was taken back since (the cell-free epoch),
// the holder's cell still holds the same life of the struct (its address
// and serial, read through that cell, which keeps the struct alive) and the
// site names the same two members. A pair is kept only for a holder and a
// struct the member reads take (neither a property nor a built-in row of an
// instance): a hit needs no test of their kinds.
struct VMMemberPairEntry {
    const VXObjectBase* holder;
    const VXObjectBase* object;
    const RValue* holderCell;
    const RValue* objectCell;
    uint64_t epoch;
    uint32_t holderSerial;
    uint32_t objectSerial;
    int32_t holderId;
    int32_t objectId;
    uint64_t unused;
};
static_assert(sizeof(VMMemberPairEntry) == 64, "a member pair entry is 64 bytes");
extern VMMemberPairEntry g_VMMemberPairCache[VM_MEMBER_CACHE_SIZE];

// The struct's member cell when the entry holds (null when not), the struct
// in structObject.
inline const RValue* VM_CachedMemberPair(uint32_t slot, const VXObjectBase* holder, int32_t holderId,
                                         int32_t objectId, VXObjectBase** structObject)
{
    const VMMemberPairEntry& e = g_VMMemberPairCache[slot & (VM_MEMBER_CACHE_SIZE - 1)];
    if (__builtin_expect(e.holder == holder && e.holderId == holderId && e.holderSerial == holder->m_serial &&
                             e.epoch == g_ValueCellFreeEpoch && (e.holderCell->kind & KIND_MASK) == VALUE_OBJECT &&
                             e.holderCell->pObj == e.object && e.objectId == objectId &&
                             e.object->m_serial == e.objectSerial,
                         1)) {
        *structObject = const_cast<VXObjectBase*>(e.object);
        return e.objectCell;
    }
    return nullptr;
}

// A miss: both reads through the member cache (the holder's member
// holderId, which must hold a struct, then the struct's member objectId,
// each through its own site slot); the pair kept when both cells are
// found. Null when either read is not one the pair stands for.
const RValue* VM_FillMemberPair(uint32_t slot, VXObjectBase* holder, int32_t holderId, uint32_t objectSlot,
                                int32_t objectId, VXObjectBase** structObject);
