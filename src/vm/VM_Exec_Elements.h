// The plain element reads and writes of arrays, shared by the variable
// handlers' plain paths (VM_Exec_Variables.cpp) and the translated stream's
// element operations (VM_Exec.cpp), so that both do exactly the same: an
// element is read or written in place only when the general path would do
// nothing else (no property, no copy on write, no growth of the block, no
// error), and every other case is left to the general path with nothing
// changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "script/Code_Array.h"
#include "script/Code_Value.h"

namespace vmelem {

#define VMELEM_INLINE inline __attribute__((always_inline))

// A kind whose value holds nothing to count or release (no string, array,
// struct or pointer) and is no property.
VMELEM_INLINE bool IsPlainKind(uint32_t kindWord)
{
    return !IsRefKind(kindWord) && (kindWord & KIND_MASK) != VALUE_PTR;
}

// A plain kind or a string: a string holds a counted header but no
// collected object, so storing one needs no write barrier, and moving a
// popped string into a cell moves its reference as it is.
VMELEM_INLINE bool IsPlainOrStringKind(uint32_t kindWord)
{
    return IsPlainKind(kindWord) || (kindWord & KIND_MASK) == VALUE_STRING;
}

// Pushes a copy of a cell the short paths take (plain, string, or a struct
// whose copy has nothing to report): its 16 bytes, and one more reference
// on a string's header.
VMELEM_INLINE uint8_t* PushPlainOrString(uint8_t* sp, const RValue* cell)
{
    sp -= 16;
    memcpy(sp, cell, sizeof(RValue));
    if ((cell->kind & KIND_MASK) == VALUE_STRING && cell->pRefString != nullptr)
        RefString_AddRef(cell->pRefString);
    return sp;
}

// Element index of the array a cell holds, when the general read would give
// a copy of it and nothing else: the index inside the length, the element
// set and holding a plain value or a string (no native property). The array
// takes the running owner when it has none, as every access does.
VMELEM_INLINE const RValue* PlainElement(const RValue* cell, int32_t index)
{
    if (ValueKind(*cell) != VALUE_ARRAY || cell->pArray == nullptr)
        return nullptr;
    RefDynamicArrayOfRValue* array = cell->pArray;
    if (uint32_t(index) >= uint32_t(array->m_length))
        return nullptr;
    const RValue* element = &array->m_items[index];
    if (!IsPlainOrStringKind(element->kind) || ValueKind(*element) == VALUE_UNSET)
        return nullptr;
    if (array->m_owner == 0)
        array->m_owner = g_CurrentArrayOwner;
    return element;
}

// Stores the plain value or string item (its 16 bytes, whose reference
// moves into the element) at element index of the array a cell holds, when
// the general store would do just that: the array writable and not to be
// copied on write, the index inside the length or inside the spare capacity
// (the elements between, whose bytes are unspecified, are cleared: they read
// as the number 0, as growth leaves them), the old element a plain value or
// a string. False, nothing changed, otherwise.
VMELEM_INLINE bool PlainElementStore(RValue* cell, int32_t index, const uint8_t* item)
{
    uint32_t kind;
    memcpy(&kind, item + offsetof(RValue, kind), 4);
    if (ValueKind(*cell) != VALUE_ARRAY || cell->pArray == nullptr || !IsPlainOrStringKind(kind) || index < 0)
        return false;
    RefDynamicArrayOfRValue* array = cell->pArray;
    if ((array->m_flags & ARRAY_FLAG_IMMUTABLE) != 0)
        return false;
    // Copy-on-write: an array another owner shares goes to a copy first.
    if (g_ArrayCopyOnWrite && array->m_owner != g_CurrentArrayOwner && array->m_refCount != 1)
        return false;
    const int32_t length = array->m_length;
    if (index >= length && index >= array->m_capacity)
        return false;
    RValue* element = &array->m_items[index];
    if (index < length) {
        if (!IsPlainOrStringKind(element->kind))
            return false;
        ReleaseValue(element);
    } else {
        if (index > length)
            memset(static_cast<void*>(&array->m_items[length]), 0, sizeof(RValue) * size_t(index - length));
        array->m_length = index + 1;
    }
    if (array->m_owner == 0)
        array->m_owner = g_CurrentArrayOwner;
    memcpy(static_cast<void*>(element), item, sizeof(RValue));
    g_ArrayOutOfRange.flag = 0;
    return true;
}

#undef VMELEM_INLINE

} // namespace vmelem
