// Script arrays: a collected object (object kind 5) holding a vector of
// values, shared by reference count and copied on write by owner.
//
// Invariants:
// - an array starts with reference count 1 and no owner (0); it takes the
//   current array owner the first time a value holding it is copied, released
//   or accessed without one;
// - the count follows the values that hold the array, but only the collector
//   frees an array;
// - elements past the length do not exist; new elements read as the number 0
//   (the item block is zero-filled when it grows).
#pragma once

#include <cstdint>

#include "script/Code_Object.h"

constexpr int32_t ARRAY_FLAG_IMMUTABLE = 0x1;

class RefDynamicArrayOfRValue : public VXObjectBase {
public:
    RefDynamicArrayOfRValue();
    ~RefDynamicArrayOfRValue() override;

    int32_t m_refCount = 1;
    int32_t m_flags = 0;
    RValue* m_items = nullptr;
    int64_t m_owner = 0;
    int32_t m_length = 0;
};

// Owner token of the code now running; arrays record it (see above). Set by
// the interpreter's setowner operation and @@array_set_owner@@.
extern int64_t g_CurrentArrayOwner;

// New empty array: reference count 1, no owner, no items.
RefDynamicArrayOfRValue* CreateArray();
