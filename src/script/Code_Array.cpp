/*
 * Implements the script engine's reference-counted arrays of RValue and the element reads and
 * writes the interpreter performs on them. Each array carries an owner id. A write from code whose
 * g_CurrentArrayOwner differs clones a shared array first, and an unowned array is claimed by the
 * first access that goes through GiveOwner. Storage grows geometrically in Array_SetLength and
 * shrinks in Compact, so a pointer into m_items holds only until the next length change. Elements
 * may hold native property objects, whose getter or setter runs instead of a plain copy;
 * out-of-range indexes are recorded in g_ArrayOutOfRange.
 */
#include "script/Code_Array.h"

#include <cstdarg>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_ObjectSlots.h"

// The owner id of the code now running; compared with each array's m_owner to decide whether a
// write must copy first.
int64_t g_CurrentArrayOwner = 0;
// When false, writes go into a shared array without copying it.
bool g_ArrayCopyOnWrite = true;
// The object whose cell is being accessed; named to the write barrier for arrays that
// ArrayGetElement creates or clones.
VXObjectBase* g_pCurrentSlotOwner = nullptr;
// Set only when ArrayGetElement hands out an element reference.
RefDynamicArrayOfRValue* g_pLastWrittenArray = nullptr;
// Cleared on entry to ArrayGetElement and ArraySetAt and filled by SetOutOfRange, so a caller
// reads it right after the call.
ArrayOutOfRangeRecord g_ArrayOutOfRange = {0, 0, 0, 0, 0};
ArrayHooks g_ArrayHooks;

namespace {

constexpr int64_t kMaxLength = ARRAY_MAX_LENGTH;
constexpr int32_t kMinCapacity = 4;

// Never below the length, so a block whose recorded capacity lags its length is still measured by
// what it holds.
int32_t Capacity(const RefDynamicArrayOfRValue* array)
{
    return array->m_capacity > array->m_length ? array->m_capacity : array->m_length;
}

void SetOutOfRange(int32_t index, int32_t length)
{
    // Records one index and one length; the second pair is reset to 0 and -1.
    g_ArrayOutOfRange.flag = 1;
    g_ArrayOutOfRange.index = index;
    g_ArrayOutOfRange.index2 = 0;
    g_ArrayOutOfRange.length = length;
    g_ArrayOutOfRange.length2 = -1;
}

VXObjectBase* GlobalObject()
{
    return g_pGlobalObject;
}

// The owner named to the barrier when a variable's value becomes a new or
// copied array: the object whose cell is being accessed, else the global one.
VXObjectBase* SlotOwnerOrGlobal()
{
    return g_pCurrentSlotOwner != nullptr ? g_pCurrentSlotOwner : GlobalObject();
}

VXObjectBase* ContextTopOrGlobal()
{
    VXObjectBase* top = TopContextStack();
    return top != nullptr ? top : GlobalObject();
}

// Keeps an object on the context stack while its cells are written, also
// when a setter or a copy raises an error.
struct ContextGuard {
    explicit ContextGuard(VXObjectBase* object) { PushContextStack(object); }
    ~ContextGuard() { PopContextStack(1); }
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;
};

void GiveOwner(RefDynamicArrayOfRValue* array)
{
    // Only an unowned array (owner 0) is claimed; an owned one keeps its owner.
    if (array->m_owner == 0)
        array->m_owner = g_CurrentArrayOwner;
}

void SetArrayValue(RValue* v, RefDynamicArrayOfRValue* array)
{
    // The old value is not released here; each caller releases it first.
    v->pArray = array;
    v->flags = 0;
    v->kind = VALUE_ARRAY;
}

bool IsArrayKind(const RValue& v)
{
    return ValueKind(v) == VALUE_ARRAY;
}

// Copy-on-write test of element writes: the switch is on, the writer is not
// the owner and someone else holds the array too.
bool SharedWithOtherOwner(const RefDynamicArrayOfRValue* array)
{
    return g_ArrayCopyOnWrite && array->m_owner != g_CurrentArrayOwner && array->m_refCount != 1;
}

// Gives back memory when less than a quarter of the block is in use, so that
// a popped or resized array does not keep its largest size for good.
void Compact(RefDynamicArrayOfRValue* array)
{
    const int32_t capacity = Capacity(array);
    // Example: at capacity 64, 10 elements shrink the block to exactly 10, while 16 keep it.
    // Blocks of 4 or fewer never shrink.
    if (capacity <= kMinCapacity || array->m_length >= capacity / 4)
        return;
    if (array->m_length == 0) {
        KILN_FREE(array->m_items);
        array->m_items = nullptr;
        array->m_capacity = 0;
        return;
    }
    auto* items = static_cast<RValue*>(KILN_REALLOC(array->m_items, sizeof(RValue) * static_cast<size_t>(array->m_length)));
    // If the reallocation fails, the old, larger block stays in use.
    if (items != nullptr) {
        array->m_items = items;
        array->m_capacity = array->m_length;
    }
}

void MakeInt64(RValue* v, int64_t i)
{
    v->v64 = i;
    v->flags = 0;
    v->kind = VALUE_INT64;
}

VXObjectBase* PropertySelf(VXObjectBase* property, VXObjectBase* self)
{
    // A property bound to an object always runs with it; an unbound one runs with the caller's
    // self.
    auto* bound = static_cast<VXObjectBase*>(property->m_slots[PROPERTY_SLOT_SELF].ptr);
    return bound != nullptr ? bound : self;
}

NativePropertyFunction PropertyFunction(VXObjectBase* property, int slot)
{
    return reinterpret_cast<NativePropertyFunction>(property->m_slots[slot].ptr);
}

} // namespace

// ---- the array object ------------------------------------------------------------

RefDynamicArrayOfRValue::RefDynamicArrayOfRValue() : VXObjectBase(0, VALUE_UNSET)
{
    m_kind = OBJECT_KIND_ARRAY;
    // The array is registered in a collector slot from the moment it exists.
    m_collectorSlot = AllocObjectSlot(this);
}

RefDynamicArrayOfRValue::~RefDynamicArrayOfRValue()
{
    // Releases every live element before freeing the block; the spare room past the length holds
    // nothing to release.
    for (int32_t i = 0; i < m_length; ++i)
        ReleaseValue(&m_items[i]);
    KILN_FREE(m_items);
    m_items = nullptr;
    m_length = 0;
    m_capacity = 0;
}

RefDynamicArrayOfRValue* CreateArray()
{
    return new RefDynamicArrayOfRValue();
}

bool Array_SetLength(RefDynamicArrayOfRValue* array, int64_t length)
{
    // Fails, leaving the array unchanged, for a null array, a negative length or one above
    // ARRAY_MAX_LENGTH.
    if (array == nullptr || length < 0 || length > kMaxLength)
        return false;
    const auto newLength = static_cast<int32_t>(length);
    const int32_t oldLength = array->m_length;
    if (newLength > oldLength) {
        const int32_t capacity = Capacity(array);
        if (newLength > capacity) {
            // Geometric growth: appending one element at a time moves the
            // block O(log n) times instead of at every append. A first block
            // is exactly as long as asked: arrays made whole at once (and the
            // many one-element ones) carry no spare room.
            int64_t grown = static_cast<int64_t>(capacity) * 2;
            // Example: capacity 4 growing to 5 gets 8; an empty array asked for 1 gets exactly 1;
            // capacity 10 asked for 25 gets 25.
            if (grown < newLength)
                grown = newLength;
            if (grown > kMaxLength)
                grown = kMaxLength;
            // The spare room past the length is never read, so the block
            // grows uncleared; only the elements the length takes in are
            // cleared below (a fill that appends writes each element once).
            auto* items = static_cast<RValue*>(
                KILN_REALLOC_UNCLEARED(array->m_items, sizeof(RValue) * static_cast<size_t>(grown)));
            // On failure the old block and length are left as they were.
            if (items == nullptr)
                return false;
            array->m_items = items;
            array->m_capacity = static_cast<int32_t>(grown);
        }
        // New elements read as the number 0 (all bytes zero).
        memset(static_cast<void*>(&array->m_items[oldLength]), 0,
               sizeof(RValue) * static_cast<size_t>(newLength - oldLength));
        array->m_length = newLength;
        return true;
    }
    if (newLength == oldLength)
        return true;
    // The length drops first, so that whatever a release runs sees only the
    // elements that stay.
    array->m_length = newLength;
    for (int32_t i = newLength; i < oldLength; ++i) {
        ReleaseValue(&array->m_items[i]);
        memset(&array->m_items[i], 0, sizeof(RValue));
    }
    // Then gives memory back if the block is now mostly unused.
    Compact(array);
    return true;
}

// Makes an owned copy, element by element. The caller's reference moves from the original to the
// copy: the original's count drops here, and each caller stores the result in the value that held
// the original.
RefDynamicArrayOfRValue* ArrayClone(RefDynamicArrayOfRValue* array, int64_t owner)
{
    RefDynamicArrayOfRValue* copy = CreateArray();
    copy->m_owner = owner;
    const int32_t length = array->m_length;
    // If the copy cannot be sized, it is returned empty.
    if (length > 0 && Array_SetLength(copy, length)) {
        ContextGuard context(copy);
        for (int32_t i = 0; i < length; ++i)
            CopyValue(&copy->m_items[i], &array->m_items[i]);
    }
    --array->m_refCount;
    return copy;
}

// ---- native property objects -----------------------------------------------------

VXObjectBase* CreatePropertyObject(VXObjectBase* boundSelf, NativePropertyFunction getter,
                                   NativePropertyFunction setter)
{
    VXObjectBase* property = AllocObject(0, VALUE_UNSET, OBJECT_KIND_PROPERTY);
    // A pooled object comes back without members or slots.
    property->m_class = "Property";
    property->m_flags |= OBJFLAG_EXTENSIBLE;
    // Member lookup, deletion and definition go through the engine's native hooks.
    property->m_getOwnProperty = g_ScriptObjectHooks.nativeGetOwnProperty;
    property->m_deleteProperty = g_ScriptObjectHooks.nativeDeleteProperty;
    property->m_defineOwnProperty = g_ScriptObjectHooks.nativeDefineOwnProperty;
    // A prototype is set only once the hook is installed; the barrier records the new reference
    // from the property to it.
    if (g_ArrayHooks.objectPrototype != nullptr) {
        property->m_prototype = g_ArrayHooks.objectPrototype();
        GC_WriteBarrier(property, property->m_prototype);
    }
    auto* slots = static_cast<RValue*>(KILN_ALLOC(sizeof(RValue) * PROPERTY_SLOT_COUNT, true));
    // Slots hold raw pointers in the order bound self, getter, setter, read back through
    // PropertySelf and PropertyFunction.
    void* pointers[PROPERTY_SLOT_COUNT] = {boundSelf, reinterpret_cast<void*>(getter), reinterpret_cast<void*>(setter)};
    for (int i = 0; i < PROPERTY_SLOT_COUNT; ++i) {
        slots[i].ptr = pointers[i];
        slots[i].flags = 0;
        slots[i].kind = VALUE_PTR;
    }
    property->m_slots = slots;
    property->m_slotCount = PROPERTY_SLOT_COUNT;
    property->m_slotCapacity = PROPERTY_SLOT_COUNT;
    return property;
}

void MakePropertyValue(RValue* value, VXObjectBase* boundSelf, NativePropertyFunction getter,
                       NativePropertyFunction setter)
{
    VXObjectBase* property = CreatePropertyObject(boundSelf, getter, setter);
    // The old value is released only after the property object exists.
    ReleaseValue(value);
    value->pObj = property;
    value->flags = 0;
    value->kind = VALUE_OBJECT;
}

bool IsPropertyValue(const RValue& value)
{
    // Checks the slot block as well as the kind, so a property object without its slots is handled
    // as a plain value.
    return ValueKind(value) == VALUE_OBJECT && value.pObj != nullptr && value.pObj->m_kind == OBJECT_KIND_PROPERTY &&
           value.pObj->m_slots != nullptr && value.pObj->m_slotCount >= PROPERTY_SLOT_COUNT;
}

void ReadThroughProperty(RValue* dest, const RValue* value, VXObjectBase* self, int32_t index)
{
    if (IsPropertyValue(*value)) {
        VXObjectBase* property = value->pObj;
        NativePropertyFunction getter = PropertyFunction(property, PROPERTY_SLOT_GETTER);
        if (getter == nullptr) {
            RaiseRuntimeError("Unable to get property");
            return;
        }
        VXObjectBase* target = PropertySelf(property, self);
        if (target == nullptr) {
            RaiseRuntimeError("Dynamically bound property called with NULL self");
            return;
        }
        RValue argument;
        // The getter receives the element index as its one int64 argument and writes its result
        // into dest.
        MakeInt64(&argument, index);
        RValue* arguments[1] = {&argument};
        ReleaseValue(dest);
        SetUndefined(dest);
        getter(target, target, dest, 1, arguments);
        const uint32_t kind = ValueKind(*dest);
        // A result that refers to an object is reported to the barrier as held by the current
        // context top.
        if (kind == VALUE_ARRAY || kind == VALUE_OBJECT || kind == VALUE_ACCESSOR)
            GC_WriteBarrier(TopContextStack(), dest->pObj);
        return;
    }
    // Reading a value onto itself does nothing; releasing first would destroy the source.
    if (dest == value)
        return;
    ReleaseValue(dest);
    CopyValue(dest, value);
}

void WriteThroughProperty(RValue* target, const RValue* value, VXObjectBase* self, int32_t index)
{
    if (IsPropertyValue(*target)) {
        VXObjectBase* property = target->pObj;
        NativePropertyFunction setter = PropertyFunction(property, PROPERTY_SLOT_SETTER);
        if (setter == nullptr) {
            RaiseRuntimeError("Unable to set property");
            return;
        }
        VXObjectBase* bound = PropertySelf(property, self);
        if (bound == nullptr) {
            RaiseRuntimeError("Dynamically bound property called with NULL self");
            return;
        }
        RValue argument;
        MakeInt64(&argument, index);
        // The setter's argument array holds the new value first and the index second; its own
        // result is released and discarded.
        RValue* arguments[2] = {const_cast<RValue*>(value), &argument};
        RValue result;
        SetUndefined(&result);
        setter(bound, bound, &result, 1, arguments);
        ReleaseValue(&result);
        return;
    }
    // The same self-assignment guard as on the read side.
    if (target == value)
        return;
    ReleaseValue(target);
    SetUndefined(target);
    CopyValue(target, value);
}

// ---- element access ----------------------------------------------------------------

RValue MakeElementRef(RefDynamicArrayOfRValue* array, int32_t index)
{
    RValue ref;
    ref.ptr = array;
    // The element index is packed into flags, shifted left by 7 beside the reference flag: index 3
    // adds 384. ArrayFollowRef shifts it back.
    ref.flags = static_cast<int32_t>(static_cast<uint32_t>(VALUE_FLAG_ELEMENT_REF) |
                                     (static_cast<uint32_t>(index) << 7));
    ref.kind = VALUE_PTR;
    return ref;
}

RValue* ArrayFollowRef(RValue* value)
{
    if (ValueKind(*value) == VALUE_PTR && (value->flags & VALUE_FLAG_ELEMENT_REF) != 0 && value->ptr != nullptr) {
        auto* array = static_cast<RefDynamicArrayOfRValue*>(value->ptr);
        const int32_t index = static_cast<int32_t>(static_cast<uint32_t>(value->flags) >> 7);
        // The array may have shrunk since the reference was made. An index past the length yields
        // one shared scratch value, reset to undefined on each call, so writes through it are
        // lost.
        if (index < array->m_length && array->m_items != nullptr)
            return &array->m_items[index];
        static RValue scratch = {{0.0}, 0, VALUE_UNDEFINED};
        ReleaseValue(&scratch);
        SetUndefined(&scratch);
        return &scratch;
    }
    return value;
}

// Reads element index of source into dest. With create set it hands out an element reference
// instead, turning source and the element into arrays as needed, and grow lets an index past the
// end extend the array. ARRAY_INDEX_WHOLE copies the whole value. Returns false only for an index
// out of range, with dest set to the number 0.
bool ArrayGetElement(RValue* dest, RValue* source, VXObjectBase* self, int32_t index, bool create, bool grow)
{
    g_ArrayOutOfRange.flag = 0;
    const bool whole = index == ARRAY_INDEX_WHOLE;

    if (create && !whole && !IsArrayKind(*source)) {
        // The old content is released: it is overwritten, and a string held
        // there would otherwise never lose this reference.
        RefDynamicArrayOfRValue* fresh = CreateArray();
        ReleaseValue(source);
        SetArrayValue(source, fresh);
        GC_WriteBarrier(SlotOwnerOrGlobal(), fresh);
    }

    if (!IsArrayKind(*source)) {
        // Indexing a non-array raises an error unless it is the whole-value form or a property
        // value, which is read through its getter or copied.
        if (!whole && !IsPropertyValue(*source))
            RaiseRuntimeError("trying to index a variable which is not an array");
        ReadThroughProperty(dest, source, self, index);
        return true;
    }

    RefDynamicArrayOfRValue* array = source->pArray;
    // The whole-value form claims an unowned array for the current owner and copies the value.
    if (whole) {
        if (array != nullptr)
            GiveOwner(array);
        if (dest != source) {
            ReleaseValue(dest);
            CopyValue(dest, source);
        }
        return true;
    }

    if (array != nullptr)
        GiveOwner(array);
    if (index >= 0 && array != nullptr) {
        // Copy first, then grow the copy: growing first would lengthen the
        // array its other holders still see.
        if (create && grow && g_ArrayCopyOnWrite && array->m_owner != g_CurrentArrayOwner) {
            // This clone test ignores the reference count: any growing write by another owner
            // copies.
            array = ArrayClone(array, g_CurrentArrayOwner);
            source->pArray = array;
            GC_WriteBarrier(SlotOwnerOrGlobal(), array);
        }
        // A failed growth is not checked here; the index test below then reports out of range.
        if (create && grow && index >= array->m_length)
            Array_SetLength(array, static_cast<int64_t>(index) + 1);
        if (index < array->m_length) {
            RValue* element = &array->m_items[index];
            if (!create) {
                ReadThroughProperty(dest, element, self, index);
                return true;
            }
            // Creating through an element that is not an array turns it into a fresh empty one, so
            // nested indexing such as a[i][j] works.
            if (!IsArrayKind(*element)) {
                RefDynamicArrayOfRValue* inner = CreateArray();
                ReleaseValue(element);
                SetArrayValue(element, inner);
                GC_WriteBarrier(array, inner);
            }
            (void)element;
            ReleaseValue(dest);
            *dest = MakeElementRef(array, index);
            g_pLastWrittenArray = array;
            return true;
        }
    }

    // Reached for a negative index, a null array, or an index past the end that did not grow.
    SetOutOfRange(index, array != nullptr ? array->m_length : 0);
    ReleaseValue(dest);
    SetReal(dest, 0.0);
    return false;
}

void ArraySetAt(RValue* arrayValue, const RValue* source, VXObjectBase* self, int32_t index)
{
    g_ArrayOutOfRange.flag = 0;
    if (!IsArrayKind(*arrayValue) || arrayValue->pArray == nullptr)
        return;
    RefDynamicArrayOfRValue* array = arrayValue->pArray;
    if ((array->m_flags & ARRAY_FLAG_IMMUTABLE) != 0) {
        RaiseRuntimeError("Unable to write to immutable array");
        return;
    }
    // Growth comes before the write. A negative index never grows, since the length is never
    // negative, and is rejected below.
    if (index >= array->m_length) {
        // A source inside the element block moves with it.
        const auto begin = reinterpret_cast<uintptr_t>(array->m_items);
        const auto end = begin + sizeof(RValue) * static_cast<size_t>(Capacity(array));
        const auto at = reinterpret_cast<uintptr_t>(source);
        const bool inside = array->m_items != nullptr && at >= begin && at < end;
        if (!Array_SetLength(array, static_cast<int64_t>(index) + 1)) {
            SetOutOfRange(index, array->m_length);
            return;
        }
        // Example: a source at items + 2 is read again at items + 2 of the moved block.
        if (inside)
            source = reinterpret_cast<const RValue*>(reinterpret_cast<uintptr_t>(array->m_items) + (at - begin));
    }
    if (index < 0) {
        SetOutOfRange(index, array->m_length);
        return;
    }
    // The array stays on the context stack during the write, so a setter or copy sees it as the
    // current context.
    ContextGuard context(array);
    WriteThroughProperty(&array->m_items[index], source, self, index);
}

void ArraySetElement(RValue* target, const RValue* source, VXObjectBase* self, int32_t index)
{
    const bool whole = index == ARRAY_INDEX_WHOLE;
    // Property cells, and whole-value writes to a non-array, go through WriteThroughProperty,
    // which calls a setter or copies.
    if ((whole && !IsArrayKind(*target)) || IsPropertyValue(*target)) {
        WriteThroughProperty(target, source, self, index);
        return;
    }
    if (!whole) {
        if (!IsArrayKind(*target)) {
            // As in ArrayGetElement, the overwritten content is released and
            // the payload cleared, so that no stale bits pass for an array.
            ReleaseValue(target);
            SetArrayValue(target, nullptr);
        }
        RefDynamicArrayOfRValue* array = target->pArray;
        if (array != nullptr) {
            // Unlike the growing read path, this clone needs a shared array: with a reference
            // count of 1 the write happens in place.
            if (SharedWithOtherOwner(array)) {
                array = ArrayClone(array, g_CurrentArrayOwner);
                target->pArray = array;
                GC_WriteBarrier(ContextTopOrGlobal(), array);
            }
        } else {
            // A null array pointer gets a fresh array before the write.
            array = CreateArray();
            target->pArray = array;
            GC_WriteBarrier(TopContextStack(), array);
        }
        // The array is claimed if it had no owner; ArraySetAt then grows it as needed and writes.
        GiveOwner(array);
        ArraySetAt(target, source, self, index);
        return;
    }
    // Whole-value assignment of an array claims it for the current owner if unowned, then copies
    // the value.
    if (IsArrayKind(*source) && source->pArray != nullptr)
        GiveOwner(source->pArray);
    if (target == source)
        return;
    ReleaseValue(target);
    CopyValue(target, source);
}

// Returns a pointer to the element, creating, cloning and growing as needed. Gives nullptr for an
// immutable array (after raising), a negative index or a failed growth. The pointer holds only
// until the array's length next changes.
RValue* ArrayElementRef(RValue* value, int32_t index)
{
    RefDynamicArrayOfRValue* array = IsArrayKind(*value) ? value->pArray : nullptr;
    if (array == nullptr) {
        array = CreateArray();
        ReleaseValue(value);
        SetArrayValue(value, array);
        GC_WriteBarrier(TopContextStack(), array);
    } else if (SharedWithOtherOwner(array)) {
        array = ArrayClone(array, g_CurrentArrayOwner);
        value->pArray = array;
        GC_WriteBarrier(ContextTopOrGlobal(), array);
    }
    GiveOwner(array);
    if ((array->m_flags & ARRAY_FLAG_IMMUTABLE) != 0) {
        RaiseRuntimeError("Unable to write to immutable array");
        return nullptr;
    }
    if (index < 0)
        return nullptr;
    if (index >= array->m_length && !Array_SetLength(array, static_cast<int64_t>(index) + 1))
        return nullptr;
    return &array->m_items[index];
}

// A read-only lookup with no growth or cloning: a non-array or an index outside 0..length-1 gives
// nullptr, and only an unset value raises an error.
RValue* ValueArrayElement(RValue* value, int32_t index)
{
    const uint32_t kind = ValueKind(*value);
    if (kind == VALUE_UNSET) {
        RaiseRuntimeError("ARRAY argument is unset");
        return nullptr;
    }
    if (kind != VALUE_ARRAY || value->pArray == nullptr)
        return nullptr;
    RefDynamicArrayOfRValue* array = value->pArray;
    if (index < 0 || index >= array->m_length)
        return nullptr;
    return &array->m_items[index];
}

void ArrayRangeClamp(int32_t length, int32_t* start, int32_t* count, int32_t* direction)
{
    // In 64 bits: length + start and -count must not overflow.
    int64_t s = *start;
    // Example, length 10: start -3 becomes 7, start -20 becomes 0, start 15 becomes 10.
    if (s >= 0)
        s = s < length ? s : length;
    else
        s = static_cast<int64_t>(length) + s > 0 ? static_cast<int64_t>(length) + s : 0;
    int64_t c = *count;
    // With length 10 and start 7, count 5 becomes 3 going forward, and count -4 stays 4 going
    // backward over 7, 6, 5, 4; from start 2, count -20 becomes 3.
    if (c >= 0) {
        const int64_t room = static_cast<int64_t>(length) - s;
        c = c < room ? c : room;
        *direction = 1;
    } else {
        c = -c < s + 1 ? -c : s + 1;
        *direction = -1;
    }
    *start = static_cast<int32_t>(s);
    *count = static_cast<int32_t>(c);
}

// ---- building arrays ---------------------------------------------------------------

void CreateArrayFromReals(RValue* result, int n, ...)
{
    // Each variadic argument must be passed as a double; va_arg reads exactly n of them.
    RefDynamicArrayOfRValue* array = CreateArray();
    va_list args;
    va_start(args, n);
    if (n > 0 && Array_SetLength(array, n)) {
        for (int i = 0; i < n; ++i)
            SetReal(&array->m_items[i], va_arg(args, double));
    }
    va_end(args);
    // result is released only after the new array is filled.
    ReleaseValue(result);
    SetArrayValue(result, array);
}

void CreateArrayFromValues(RValue* result, int n, ...)
{
    RefDynamicArrayOfRValue* array = CreateArray();
    va_list args;
    va_start(args, n);
    if (n > 0 && Array_SetLength(array, n)) {
        for (int i = 0; i < n; ++i) {
            // Arguments come in pairs, a double then a string pointer; a non-null string is used
            // and its number ignored.
            const double number = va_arg(args, double);
            const char* text = va_arg(args, const char*);
            if (text != nullptr)
                MakeStringValue(&array->m_items[i], text);
            else
                SetReal(&array->m_items[i], number);
        }
    }
    va_end(args);
    ReleaseValue(result);
    SetArrayValue(result, array);
}

void Array_Push(RefDynamicArrayOfRValue* array, const RValue* value)
{
    if (array == nullptr || value == nullptr)
        return;
    // The value may point into this array's own block, which Array_SetLength can move, so its
    // offset is kept and applied to the new block.
    const auto begin = reinterpret_cast<uintptr_t>(array->m_items);
    const auto end = begin + sizeof(RValue) * static_cast<size_t>(Capacity(array));
    const auto at = reinterpret_cast<uintptr_t>(value);
    const bool inside = array->m_items != nullptr && at >= begin && at < end;
    const int32_t index = array->m_length;
    if (!Array_SetLength(array, static_cast<int64_t>(index) + 1))
        return;
    if (inside)
        value = reinterpret_cast<const RValue*>(reinterpret_cast<uintptr_t>(array->m_items) + (at - begin));
    RValue* element = &array->m_items[index];
    // CopyValue then writes into an undefined element while the array is the current context.
    SetUndefined(element);
    ContextGuard context(array);
    CopyValue(element, value);
}

void ArrayAppendValue(RValue* arrayValue, const RValue* value)
{
    // Anything other than a non-null array value is ignored silently.
    if (arrayValue != nullptr && value != nullptr && IsArrayKind(*arrayValue) && arrayValue->pArray != nullptr)
        Array_Push(arrayValue->pArray, value);
}

int32_t ArrayLengthOrMinusOne(const RValue* value)
{
    if (value != nullptr && IsArrayKind(*value) && value->pArray != nullptr)
        return value->pArray->m_length;
    // -1 tells a non-array apart from an empty array, which gives 0.
    return -1;
}
