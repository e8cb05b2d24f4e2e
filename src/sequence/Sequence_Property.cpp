/*
 * Gives every property function of the sequence family the same handling of arguments and results.
 * Getters and setters first take the element index from their arguments, and a scalar row raises
 * an error when an index is present. Each result writer releases the previous value before storing
 * the new one. Array getters either build a fresh script array element by element through a
 * callback or read one checked element. Array setters validate the whole incoming array before the
 * caller changes anything. Object references that setters store go through a GC write barrier.
 */
#include "sequence/Sequence_Property.h"

#include <cstring>

#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Value.h"

namespace {

// A null argument means the whole member. An int64 is truncated to 32 bits, an int32 is taken as
// it is, and every other kind goes through ValueToInt32.
int32_t IndexOf(const RValue* v)
{
    if (v == nullptr)
        return ARRAY_INDEX_WHOLE;
    const uint32_t kind = ValueKind(*v);
    if (kind == VALUE_INT64)
        return static_cast<int32_t>(v->v64);
    if (kind == VALUE_INT32)
        return v->v32;
    return static_cast<int32_t>(ValueToInt32(*v));
}

} // namespace

void SequenceProperty_InitClass(VXObjectBase* object, SequenceClassId id, const char* className,
                                const char* prototypeName, const PropertyTableRow* rows, int32_t rowCount)
{
    // The class id selects the prototype holder that InitBuiltinClassObject fills from the rows.
    InitBuiltinClassObject(object, Sequence_PrototypeHolder(id), className, prototypeName, rows, rowCount);
}

int32_t SequenceProperty_GetterIndex(int argc, RValue** args)
{
    return argc >= 1 && args != nullptr ? IndexOf(args[0]) : ARRAY_INDEX_WHOLE;
}

int32_t SequenceProperty_SetterIndex(int argc, RValue** args)
{
    return argc >= 1 && args != nullptr ? IndexOf(args[1]) : ARRAY_INDEX_WHOLE;
}

bool SequenceProperty_ScalarGet(int argc, RValue** args)
{
    // Any value other than ARRAY_INDEX_WHOLE counts as an element index, including 0. On failure
    // the result is left untouched.
    if (SequenceProperty_GetterIndex(argc, args) != ARRAY_INDEX_WHOLE) {
        RaiseRuntimeError("trying to index a property which is not an array");
        return false;
    }
    return true;
}

bool SequenceProperty_ScalarSet(int argc, RValue** args)
{
    if (SequenceProperty_SetterIndex(argc, args) != ARRAY_INDEX_WHOLE) {
        RaiseRuntimeError("trying to index a property which is not an array");
        return false;
    }
    return true;
}

void SequenceProperty_ResultReal(RValue* result, double value)
{
    // Releasing first drops any reference the old value held before its storage is overwritten.
    ReleaseValue(result);
    SetReal(result, value);
}

void SequenceProperty_ResultBool(RValue* result, bool value)
{
    // Booleans are answered as reals, so true reads back as 1.0 and false as 0.0.
    SequenceProperty_ResultReal(result, value ? 1.0 : 0.0);
}

void SequenceProperty_ResultInt32(RValue* result, int32_t value)
{
    ReleaseValue(result);
    // v64 is zeroed before v32 is written, so the 64-bit field holds no earlier payload.
    result->v64 = 0;
    result->v32 = value;
    result->flags = 0;
    result->kind = VALUE_INT32;
}

void SequenceProperty_ResultObject(RValue* result, VXObjectBase* object)
{
    ReleaseValue(result);
    // A null object is answered as undefined, not as an object value with a null pointer.
    if (object == nullptr) {
        SetUndefined(result);
        return;
    }
    result->pObj = object;
    result->flags = 0;
    result->kind = VALUE_OBJECT;
}

void SequenceProperty_ResultString(RValue* result, const char* text)
{
    ReleaseValue(result);
    // A null text becomes an empty string, so the caller never has to check for null.
    MakeStringValue(result, text != nullptr ? text : "");
}

double SequenceProperty_Real(const RValue& value)
{
    // A value that is already a real is returned directly, without going through ValueToReal.
    return ValueKind(value) == VALUE_REAL ? value.val : ValueToReal(value);
}

int32_t SequenceProperty_Int(const RValue& value)
{
    return ValueToInt32(value);
}

bool SequenceProperty_Bool(const RValue& value)
{
    return ValueToBool(value);
}

void SequenceProperty_ArrayGet(RValue* result, int32_t index, int32_t count, SequenceElementFn element,
                               void* context, bool entryWording)
{
    // The whole member always replaces the result with a new array. When count is zero or less, or
    // Array_SetLength fails, that array stays empty.
    if (index == ARRAY_INDEX_WHOLE) {
        RefDynamicArrayOfRValue* array = CreateArray();
        ReleaseValue(result);
        result->pArray = array;
        result->flags = 0;
        result->kind = VALUE_ARRAY;
        if (count > 0 && Array_SetLength(array, count)) {
            for (int32_t i = 0; i < count; ++i) {
                // Each element is produced into a temporary undefined value, copied into its slot
                // while the array is pushed on the context stack, and then released.
                RValue item;
                SetUndefined(&item);
                element(context, i, &item);
                PushContextStack(array);
                CopyValue(&array->m_items[i], &item);
                PopContextStack(1);
                ReleaseValue(&item);
            }
        }
        return;
    }
    // Indices are valid in [0, count). With count 3, index 3 or -1 raises the range error and the
    // result is not touched.
    if (index < 0 || index >= count) {
        if (entryWording)
            RaiseRuntimeError("Trying to access entry %d in an array with %d elements", index, count);
        else
            RaiseRuntimeError("trying to access index %d from an array with %d elements", index, count);
        return;
    }
    // A single element is written straight into the result by the callback.
    ReleaseValue(result);
    SetUndefined(result);
    element(context, index, result);
}

RefDynamicArrayOfRValue* SequenceProperty_ArrayAssign(int argc, RValue** args, const char* elementWriteError,
                                                      const char* invalidArray, SequenceEntryCheck check,
                                                      void* context, const char* entryError)
{
    // The checks run in a fixed order: element index first, then the value's kind, then storage,
    // then every element.
    if (SequenceProperty_SetterIndex(argc, args) != ARRAY_INDEX_WHOLE) {
        RaiseRuntimeErrorText(elementWriteError);
        return nullptr;
    }
    const RValue* value = argc >= 1 && args != nullptr ? args[0] : nullptr;
    // A non-array value, or a missing one, returns null without an error, and the caller treats
    // that as nothing to change.
    if (value == nullptr || ValueKind(*value) != VALUE_ARRAY || value->pArray == nullptr)
        return nullptr;
    RefDynamicArrayOfRValue* array = value->pArray;
    if (invalidArray != nullptr && array->m_length > 0 && array->m_items == nullptr) {
        RaiseRuntimeErrorText(invalidArray);
        return nullptr;
    }
    // Every element must pass before the array is returned. If element 2 is the first to fail and
    // entryError contains %d, the message reads with 2 in that place.
    for (int32_t i = 0; i < array->m_length; ++i) {
        if (check != nullptr && !check(context, array->m_items[i])) {
            if (strstr(entryError, "%d") != nullptr)
                RaiseRuntimeError(entryError, i);
            else
                RaiseRuntimeErrorText(entryError);
            return nullptr;
        }
    }
    return array;
}

bool SequenceProperty_Enum(const RValue& value, int32_t min, int32_t max, const char* consoleFormat, int32_t* out)
{
    const int32_t v = ValueToInt32(value);
    // The subtraction is done unsigned. With min 0 and max 2, v = -1 becomes 4294967295 and fails,
    // while v = 2 gives 2 ≤ 2 and passes. On failure *out keeps its old value.
    if (static_cast<uint32_t>(v - min) <= static_cast<uint32_t>(max - min)) {
        *out = v;
        return true;
    }
    // The console line shows the original value as a real, not the converted int32.
    ConsolePrintf(consoleFormat, SequenceProperty_Real(value));
    return false;
}

void SequenceProperty_Store(VXObjectBase* owner, VXObjectBase** field, VXObjectBase* target)
{
    *field = target;
    // The barrier follows the store, so the owner-to-target reference it reports is the one just
    // written.
    GC_WriteBarrier(owner, target);
}
