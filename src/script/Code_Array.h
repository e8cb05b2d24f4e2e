// Script arrays: a collected object (object kind 5) holding a vector of
// values, shared by reference count and copied on write by owner; the element
// read and write operations that the interpreter, the variable layer and the
// built-ins share; native property objects, read and written through their
// getter and setter.
//
// Invariants:
// - an array starts with reference count 1 and no owner (0); it takes the
//   current array owner the first time a value holding it is copied, released
//   or accessed without one;
// - the count follows the values that hold the array, but only the collector
//   frees an array;
// - elements past the length do not exist and read as the number 0 when the
//   array grows over them: every byte of the item block from the length up to
//   the capacity is zero, so growing within the capacity needs no fill;
// - the item block grows geometrically (appends are amortised constant time)
//   and shrinks when less than a quarter of it is used;
// - while elements of an array are written the array is on the context stack,
//   so that the write barrier of each copied reference names it as owner;
// - copy-on-write: when the switch is on, a write by code whose current owner
//   differs from the array's owner goes to a copy (ArraySetElement: only when
//   the array is shared; the chained write of ArrayGetElement: always).
//
// Main thread only.
#pragma once

#include <cstdint>

#include "script/Code_Object.h"

constexpr int32_t ARRAY_FLAG_IMMUTABLE = 0x1;

// Flag of a ptr value made by ArrayGetElement as a reference to an element
// (the next level of a chained write). Only ptr values carrying it are
// followed by the array built-ins; any other ptr is a plain value, so a
// pointer a script made cannot be read as an array.
constexpr int32_t VALUE_FLAG_ELEMENT_REF = 0x10;

class RefDynamicArrayOfRValue : public VXObjectBase {
public:
    RefDynamicArrayOfRValue();
    ~RefDynamicArrayOfRValue() override;

    int32_t m_refCount = 1;
    // Array flags (ARRAY_FLAG_IMMUTABLE). They hide the object flags of
    // VXObjectBase, which the collector reads through a VXObjectBase*.
    int32_t m_flags = 0;
    RValue* m_items = nullptr;
    int64_t m_owner = 0;
    int32_t m_length = 0;
    // Elements the item block holds, when at least the length: code that
    // sets the items and the length by hand leaves it 0, which reads as
    // "exactly the length". The elements between the length and the
    // capacity hold unspecified bytes: whatever lengthens the array clears
    // the elements it takes in.
    int32_t m_capacity = 0;
};

// Owner token of the code now running; arrays record it (see above). Set by
// the interpreter's setowner operation and @@array_set_owner@@; calls save
// and restore it.
extern int64_t g_CurrentArrayOwner KILN_LINKED_IN;

// The copy-on-write game option; kept in step by the game options. When off,
// arrays are never copied on write.
extern bool g_ArrayCopyOnWrite;

// The object whose variable cell is being read or written by the variable
// layer (null otherwise): the owner named to the write barrier when an access
// turns that cell into a new array.
extern VXObjectBase* g_pCurrentSlotOwner KILN_LINKED_IN;

// The array whose element the last chained write (ArrayGetElement with
// create) referenced. Only ever compared: the collector may have freed it
// since (on its own thread, so an array's teardown does not touch it).
extern RefDynamicArrayOfRValue* g_pLastWrittenArray;

// Out-of-range record. Every checked access clears the flag first; a failed
// one sets flag 1, the index, second index 0, the array's length (0 when the
// value is not an array) and second length -1. Callers report from it.
struct ArrayOutOfRangeRecord {
    uint8_t flag;
    int32_t index;
    int32_t index2;
    int32_t length;
    int32_t length2;
};
extern ArrayOutOfRangeRecord g_ArrayOutOfRange KILN_LINKED_IN;

// What arrays need of the layers above, installed at start-up. Every field
// may be null; the defaults are noted beside each.
struct ArrayHooks {
    // The value comparison of the data structures: 0 equal (numbers within
    // the epsilon), negative when a sorts before b, positive after, -2 when
    // the kinds cannot be compared. Default: -2 for every pair.
    int (*compareValues)(const RValue* a, const RValue* b, bool report, double epsilon) = nullptr;
    // The comparison epsilon of the comparison instructions. Default 0.00001.
    double (*comparisonEpsilon)() = nullptr;
    // The shared "Object" prototype of the object runtime, given to native
    // property objects. Default: none.
    VXObjectBase* (*objectPrototype)() = nullptr;
};
extern ArrayHooks g_ArrayHooks;

// ---- arrays ------------------------------------------------------------------

// New empty array: reference count 1, no owner, no items.
RefDynamicArrayOfRValue* CreateArray();

// The longest array: 32 Mi elements (512 MiB of values). A write or growth
// past it is the array's index error ("... out of range"), so that an index
// like 2^31-1 never asks for 32 GB.
constexpr int64_t ARRAY_MAX_LENGTH = int64_t(1) << 25;

// Sets the length: new elements read as the number 0; removed elements are
// released. Returns false (array unchanged) when the length is negative,
// above ARRAY_MAX_LENGTH, or the memory could not be had.
bool Array_SetLength(RefDynamicArrayOfRValue* array, int64_t length);

// New array (reference count 1, flags 0) with the given owner and a copy of
// every element; the source's reference count drops by one, as the clone
// replaces it in its holder.
RefDynamicArrayOfRValue* ArrayClone(RefDynamicArrayOfRValue* array, int64_t owner);

// Reads element index of the source value into dest (ARRAY_INDEX_WHOLE: the
// whole value). With create, a source that is not an array becomes one and
// dest becomes a reference (ptr value) to the element, made an array when it
// is not one; with create and grow, the array grows to hold the index and is
// copied first when its owner differs. False, with dest the number 0 and the
// out-of-range record set, when the element does not exist.
bool ArrayGetElement(RValue* dest, RValue* source, VXObjectBase* self, int32_t index, bool create, bool grow);

// Stores a copy of source at index of the array the value holds, growing it;
// a native property element is written through its setter. Raises "Unable to
// write to immutable array"; a negative index sets the out-of-range record.
void ArraySetAt(RValue* arrayValue, const RValue* source, VXObjectBase* self, int32_t index);

// Stores through any value: the whole value, or element index of the array it
// holds (made one when it is not), with copy-on-write.
void ArraySetElement(RValue* target, const RValue* source, VXObjectBase* self, int32_t index);

// Makes the value a writable array, grows it to index + 1 and returns the
// element's address; null for a negative index.
RValue* ArrayElementRef(RValue* value, int32_t index);

// Address of element index of an array value; null when the value is not an
// array or the index is out of range. Raises "ARRAY argument is unset".
RValue* ValueArrayElement(RValue* value, int32_t index);

// Clamps a (start, count) range to an array of the given length; direction
// is 1 forwards, -1 for a negative count (backwards from start).
void ArrayRangeClamp(int32_t length, int32_t* start, int32_t* count, int32_t* direction);

// Result becomes a new array of n numbers / of n elements, each a string
// copied from the text when the text is not null, else the number; the
// variadic arguments are n doubles / n pairs (double, const char*).
void CreateArrayFromReals(RValue* result, int n, ...);
void CreateArrayFromValues(RValue* result, int n, ...);

// Appends a copy of the value.
void Array_Push(RefDynamicArrayOfRValue* array, const RValue* value);
// Array_Push when both are present and the first value is an array.
void ArrayAppendValue(RValue* arrayValue, const RValue* value);
// Length of an array value, else -1.
int32_t ArrayLengthOrMinusOne(const RValue* value);

// An element reference (a ptr value carrying VALUE_FLAG_ELEMENT_REF) names
// the array and the index, never the element's address: code that runs
// between making it and using it may grow, shrink or move the array's
// element block, and the reference is resolved afresh at each use. The
// index rides in the flags above bit 6 (it is below ARRAY_MAX_LENGTH).
RValue MakeElementRef(RefDynamicArrayOfRValue* array, int32_t index);
// The element an element reference names now: an index the array no
// longer holds gives a scratch value that stays undefined for readers (a
// store there is lost). Any other value is returned as it is.
RValue* ArrayFollowRef(RValue* value);

// ---- native property objects ---------------------------------------------------

// Slots of a native property object (object kind 4, class "Property"). Its
// getter (NativePropertyFunction, Code_Object.h) receives one argument, the
// index as an int64 value; its setter the count 1 and the pointers (new
// value, index as an int64 value).
enum PropertySlot : int {
    PROPERTY_SLOT_SELF = 0,    // bound self, null = the caller's self
    PROPERTY_SLOT_GETTER = 1,
    PROPERTY_SLOT_SETTER = 2,
    PROPERTY_SLOT_COUNT = 3,
};

// New native property object: extensible, the shared "Object" prototype and
// the object runtime's three native hooks (when the layers above provide
// them), its slots holding the three pointers as ptr values.
VXObjectBase* CreatePropertyObject(VXObjectBase* boundSelf, NativePropertyFunction getter,
                                   NativePropertyFunction setter);
// The same, stored into the value as a struct (the old content released).
void MakePropertyValue(RValue* value, VXObjectBase* boundSelf, NativePropertyFunction getter,
                       NativePropertyFunction setter);
bool IsPropertyValue(const RValue& value);

// Reads the value into dest, through the getter when it is a native
// property object (with the index); otherwise dest becomes a copy.
void ReadThroughProperty(RValue* dest, const RValue* value, VXObjectBase* self, int32_t index);
// Writes value into target, through the setter when the target is a native
// property object; otherwise target becomes a copy.
void WriteThroughProperty(RValue* target, const RValue* value, VXObjectBase* self, int32_t index);
