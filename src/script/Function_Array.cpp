#include "script/Code_BuiltinResult.h"
#include "script/Function_Array.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "foundation/MemoryManager.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/JS_Convert.h"

namespace {

// A CInstance is a VXObjectBase (its first and only base); the instance type
// itself lives above this layer.
VXObjectBase* AsObject(CInstance* instance)
{
    return reinterpret_cast<VXObjectBase*>(instance);
}

bool IsArray(const RValue& v)
{
    return ValueKind(v) == VALUE_ARRAY;
}

RefDynamicArrayOfRValue* PresentArray(const RValue& v)
{
    return IsArray(v) ? v.pArray : nullptr;
}

// Argument 0 of a built-in that changes an array's length: null after raising
// "<name> :: argument 0 is not an array" or the immutable-array error, and
// null without an error for an array value with no array behind it.
RefDynamicArrayOfRValue* ResizableArrayArg(RValue* arg, const char* name)
{
    const RValue* a = ArrayFollowRef(arg);
    if (!IsArray(*a)) {
        RaiseRuntimeError("%s :: argument 0 is not an array", name);
        return nullptr;
    }
    RefDynamicArrayOfRValue* array = a->pArray;
    if (array != nullptr && (array->m_flags & ARRAY_FLAG_IMMUTABLE) != 0) {
        RaiseRuntimeError("Unable to resize an immutable array");
        return nullptr;
    }
    return array;
}

// Sets the length a built-in was asked for; false after raising "<name> ::
// <what> [value] out of range [largest length]" with the value as the script
// gave it. A length past the largest array, or one whose memory cannot be
// had, is never answered with a shorter array.
bool GrowOrRaise(RefDynamicArrayOfRValue* array, int64_t length, const char* name, const char* what, int64_t given)
{
    if (Array_SetLength(array, length))
        return true;
    RaiseRuntimeError("%s :: %s [%lld] out of range [%lld]", name, what, static_cast<long long>(given),
                      static_cast<long long>(ARRAY_MAX_LENGTH));
    return false;
}

// The 2-D built-ins and push/insert run with the array's own owner as the
// current owner, so that resolving the row, or appending, never copies the
// outer array; the caller's owner comes back on every exit.
struct OwnerSwap {
    int64_t saved;
    explicit OwnerSwap(int64_t owner) : saved(g_CurrentArrayOwner) { g_CurrentArrayOwner = owner; }
    ~OwnerSwap() { g_CurrentArrayOwner = saved; }
    OwnerSwap(const OwnerSwap&) = delete;
    OwnerSwap& operator=(const OwnerSwap&) = delete;
};

// A value this code holds for a while; released on every exit.
struct HeldValue {
    RValue v;
    HeldValue() { SetUndefined(&v); }
    ~HeldValue() { ReleaseValue(&v); }
    HeldValue(const HeldValue&) = delete;
    HeldValue& operator=(const HeldValue&) = delete;
};

int32_t RecordIndex()
{
    return g_ArrayOutOfRange.index;
}
int32_t RecordLength()
{
    return g_ArrayOutOfRange.length;
}

double CompareEpsilon()
{
    return g_ArrayHooks.comparisonEpsilon != nullptr ? g_ArrayHooks.comparisonEpsilon() : 0.00001;
}

// The data structures' value comparison; -2 (cannot be compared) until that
// layer installs it. Comparisons never report conversion errors: a sort or an
// equality test is not the place to raise them, once per pair.
int CompareValues(const RValue* a, const RValue* b, double epsilon)
{
    if (g_ArrayHooks.compareValues == nullptr)
        return -2;
    return g_ArrayHooks.compareValues(a, b, false, epsilon);
}

int ArrayLength(const RefDynamicArrayOfRValue* array)
{
    return array != nullptr ? array->m_length : 0;
}

// Element-wise equality, nested arrays compared the same way. Iterative, so
// that a deep chain of arrays cannot exhaust the native stack; a pair of
// arrays met again (a cycle, or a shared sub-array) is not walked twice: on
// the current path it is assumed equal, and a finished pair was equal, since
// any difference ends the walk.
bool ArraysEqual(RefDynamicArrayOfRValue* x, RefDynamicArrayOfRValue* y, double epsilon)
{
    struct Frame {
        RefDynamicArrayOfRValue* x;
        RefDynamicArrayOfRValue* y;
        int32_t next;
    };
    std::vector<Frame> path;
    std::set<std::pair<const void*, const void*>> seen;
    auto enter = [&](RefDynamicArrayOfRValue* a, RefDynamicArrayOfRValue* b) {
        if (!seen.emplace(a, b).second)
            return true;
        if (ArrayLength(a) != ArrayLength(b))
            return false;
        path.push_back(Frame{a, b, 0});
        return true;
    };
    if (!enter(x, y))
        return false;
    while (!path.empty()) {
        Frame& frame = path.back();
        const int32_t length = ArrayLength(frame.x);
        if (length != ArrayLength(frame.y))
            return false;
        if (frame.next >= length) {
            path.pop_back();
            continue;
        }
        const RValue& a = frame.x->m_items[frame.next];
        const RValue& b = frame.y->m_items[frame.next];
        ++frame.next;
        if (a.kind == VALUE_ARRAY && b.kind == VALUE_ARRAY) {
            if (!enter(a.pArray, b.pArray))
                return false;
            continue;
        }
        if (CompareValues(&a, &b, epsilon) != 0)
            return false;
    }
    return true;
}

// ---- sorting -----------------------------------------------------------------------

// State of one sort, passed to the comparison through qsort_r rather than kept
// in process-wide variables, so that a comparison function that sorts another
// array (or this one) leaves this sort's state alone.
struct SortContext {
    VXObjectBase* self = nullptr;
    VXObjectBase* other = nullptr;
    VXObjectBase* function = nullptr;  // comparison function, or null
    bool descending = false;
    double epsilon = 0.0;
    // Set once the comparison function raised an error or left a script
    // exception pending: the remaining comparisons answer "equal" and the
    // array is left as it was.
    bool stopped = false;
    bool exceptionPending = false;
    std::exception_ptr error;
};

int Sign(int32_t r)
{
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// The two elements as the call's arguments: counted copies, released after
// the call however it ends.
struct ComparisonArguments {
    RValue v[2];
    ComparisonArguments(const RValue* a, const RValue* b)
    {
        CopyValue(&v[0], a);
        CopyValue(&v[1], b);
    }
    ~ComparisonArguments()
    {
        ReleaseValue(&v[0]);
        ReleaseValue(&v[1]);
    }
    ComparisonArguments(const ComparisonArguments&) = delete;
    ComparisonArguments& operator=(const ComparisonArguments&) = delete;
};

int CallComparison(SortContext* context, const RValue* a, const RValue* b)
{
    ComparisonArguments arguments(a, b);
    HeldValue result;
    const int status = g_ScriptObjectHooks.callMethod != nullptr
                           ? g_ScriptObjectHooks.callMethod(context->self, context->other, &result.v,
                                                            context->function, 2, arguments.v)
                           : JS_FAILED;
    if (status == JS_EXCEPTION) {
        context->stopped = true;
        context->exceptionPending = true;
        return 0;
    }
    if (status != JS_DONE)
        return 0;
    return Sign(ValueToInt32(result.v));
}

// Never lets an exception through the C library's sort: the first one is
// kept and thrown again once the sort has returned.
int SortCompare(const void* left, const void* right, void* opaque) noexcept
{
    auto* context = static_cast<SortContext*>(opaque);
    if (context->stopped)
        return 0;
    const auto* a = static_cast<const RValue*>(left);
    const auto* b = static_cast<const RValue*>(right);
    try {
        if (context->function != nullptr)
            return CallComparison(context, a, b);
        const int r = Sign(CompareValues(a, b, context->epsilon));
        return context->descending ? -r : r;
    } catch (...) {
        context->error = std::current_exception();
        context->stopped = true;
        return 0;
    }
}

// The elements being sorted: counted copies, released on every exit that did
// not hand them back to the array. Only counted kinds are released here and
// when the sorted values replace the array's: a ptr that owns its object
// appears in both, and the array stays its one owner.
struct SortBuffer {
    RValue* items = nullptr;
    int32_t count = 0;
    explicit SortBuffer(const RefDynamicArrayOfRValue* array)
    {
        items = static_cast<RValue*>(KILN_ALLOC(sizeof(RValue) * static_cast<size_t>(array->m_length), true));
        if (items == nullptr)
            return;
        count = array->m_length;
        for (int32_t i = 0; i < count; ++i)
            CopyValue(&items[i], &array->m_items[i]);
    }
    ~SortBuffer()
    {
        for (int32_t i = 0; i < count; ++i) {
            if (IsRefKind(items[i].kind))
                ReleaseValue(&items[i]);
        }
        KILN_FREE(items);
    }
    SortBuffer(const SortBuffer&) = delete;
    SortBuffer& operator=(const SortBuffer&) = delete;
};

// Sorts a copy of the element block and then stores the sorted values back:
// a comparison function runs script code, which may resize this array or sort
// it again, so the sort must never work on the live block.
void SortArray(RefDynamicArrayOfRValue* array, SortContext* context)
{
    if (array->m_length < 2)
        return;
    SortBuffer sorted(array);
    if (sorted.items == nullptr)
        return;
    qsort_r(sorted.items, static_cast<size_t>(sorted.count), sizeof(RValue), SortCompare, context);
    if (context->error)
        std::rethrow_exception(context->error);
    if (context->exceptionPending)
        return;
    // Whatever the comparisons did to the array, it now holds the sorted
    // elements, exactly as many as were sorted.
    if ((array->m_flags & ARRAY_FLAG_IMMUTABLE) != 0 || !Array_SetLength(array, sorted.count))
        return;
    PushContextStack(array);
    for (int32_t i = 0; i < sorted.count; ++i) {
        RValue old = array->m_items[i];
        array->m_items[i] = sorted.items[i];
        SetUnset(&sorted.items[i]);
        const uint32_t kind = ValueKind(array->m_items[i]);
        if ((kind == VALUE_ARRAY || kind == VALUE_OBJECT) && array->m_items[i].pObj != nullptr)
            GC_WriteBarrier(array, array->m_items[i].pObj);
        if (IsRefKind(old.kind))
            ReleaseValue(&old);
    }
    PopContextStack(1);
}

} // namespace

// ---- length ----------------------------------------------------------------------

void array_length(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)self;
    (void)other;
    if (argc < 1)
        return;
    const RValue* a = ArrayFollowRef(&args[0]);
    if (a->kind == VALUE_ARRAY && a->pArray != nullptr)
        SetResultReal(result, a->pArray->m_length);
}

void array_length_2d(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)self;
    (void)other;
    SetResultReal(result, 0.0);
    if (argc < 2)
        return;
    const int32_t i = GetArgInt32(args, 1);
    const RefDynamicArrayOfRValue* array = PresentArray(*ArrayFollowRef(&args[0]));
    if (i < 0 || array == nullptr || i >= array->m_length)
        return;
    const RValue& row = array->m_items[i];
    if (row.kind == VALUE_ARRAY && row.pArray != nullptr)
        SetResultReal(result, row.pArray->m_length);
}

void array_height_2d(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)self;
    (void)other;
    SetResultReal(result, 0.0);
    if (argc != 1)
        return;
    if (const RefDynamicArrayOfRValue* array = PresentArray(*ArrayFollowRef(&args[0])))
        SetResultReal(result, array->m_length);
}

// ---- 1-D get and set ---------------------------------------------------------------

void array_get(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)self;
    (void)other;
    if (argc < 2) {
        RaiseRuntimeError("array_get :: takes 2 arguments");
        return;
    }
    RValue* a = ArrayFollowRef(&args[0]);
    if (!IsArray(*a)) {
        RaiseRuntimeError("array_get :: argument 0 is not an array %d(%08x)", static_cast<int>(a->kind), a->kind);
        return;
    }
    if (a->pArray == nullptr) {
        RaiseRuntimeError("array_get :: takes 2 arguments");
        return;
    }
    const int32_t index = GetArgInt32(args, 1);
    const bool create = argc > 2 && GetArgBool(args, 2);
    if (!ArrayGetElement(&result, a, nullptr, index, create, false))
        RaiseRuntimeError("array_get :: Index [%d] out of range [%d]", RecordIndex(), RecordLength());
}

namespace {

// array_set and array_set_pre: the count and kind checks, then the store.
// Returns whether the checks passed.
bool SetChecked(CInstance* self, int argc, RValue* args, const char* takes, const char* notArray)
{
    RValue* a = argc >= 1 ? ArrayFollowRef(&args[0]) : nullptr;
    if (argc != 3 || a == nullptr || !IsArray(*a) || a->pArray == nullptr) {
        RaiseRuntimeErrorText(a != nullptr && IsArray(*a) ? takes : notArray);
        return false;
    }
    const int32_t index = GetArgInt32(args, 1);
    ArraySetAt(a, &args[2], AsObject(self), index);
    return true;
}

} // namespace

void array_set(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)result;
    (void)other;
    if (SetChecked(self, argc, args, "array_set :: takes 3 arguments", "array_set :: argument 0 is not an array") &&
        g_ArrayOutOfRange.flag != 0)
        RaiseRuntimeError("array_set :: variable Index [%d] out of range [%d]", RecordIndex(), RecordLength());
}

void array_set_pre(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)other;
    if (!SetChecked(self, argc, args, "array_set_pre :: takes 3 arguments",
                    "array_set_pre :: argument 0 is not an array"))
        return;
    if (g_ArrayOutOfRange.flag != 0)
        RaiseRuntimeError("array_set_pre :: variable Index [%d] out of range [%d]", RecordIndex(), RecordLength());
    SetResultCopy(result, args[2]);
}

void array_set_post(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)other;
    if (argc < 3)
        return;
    RValue* a = ArrayFollowRef(&args[0]);
    const int32_t index = GetArgInt32(args, 1);
    const bool read = ArrayGetElement(&result, a, AsObject(self), index, false, false);
    if (read)
        ArraySetAt(a, &args[2], AsObject(self), index);
    if (!read || g_ArrayOutOfRange.flag != 0)
        RaiseRuntimeError("array_set_post :: variable Index [%d] out of range [%d]", RecordIndex(), RecordLength());
}

void array_set_owner(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)result;
    (void)self;
    (void)other;
    if (argc >= 1)
        g_CurrentArrayOwner = GetArgInt64(args, 0);
}

// ---- 2-D get and set ---------------------------------------------------------------

void array_get_2D(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)other;
    RValue* a = argc >= 1 ? ArrayFollowRef(&args[0]) : nullptr;
    if (argc != 3 || a == nullptr || !IsArray(*a)) {
        RaiseRuntimeErrorText(a != nullptr && IsArray(*a) ? "array_get_2D :: takes 3 arguments"
                                                          : "array_get_2D :: argument 0 is not an array");
        return;
    }
    const int32_t i = GetArgInt32(args, 1);
    const int32_t j = GetArgInt32(args, 2);
    HeldValue row;
    {
        OwnerSwap swap(a->pArray != nullptr ? a->pArray->m_owner : g_CurrentArrayOwner);
        ArrayGetElement(&row.v, a, AsObject(self), i, false, false);
    }
    RValue* rowValue = ArrayFollowRef(&row.v);
    if (PresentArray(*rowValue) == nullptr) {
        RaiseRuntimeError("array_get_2D :: first referenced entry is not an array");
        return;
    }
    if (!ArrayGetElement(&result, rowValue, AsObject(self), j, false, false))
        RaiseRuntimeError("array_get_2d :: variable Index [%d] out of range [%d]", RecordIndex(), RecordLength());
}

namespace {

enum class Set2DForm { Plain, Pre, Post };

struct Set2DTexts {
    const char* name;  // as the index message spells it
    const char* takes;
    const char* notArray;
    const char* notRow;
};

void Set2D(Set2DForm form, RValue& result, CInstance* self, int argc, RValue* args)
{
    static const Set2DTexts kTexts[] = {
        {"array_set_2d", "array_set_2d :: takes 4 arguments", "array_set_2d :: argument 0 is not an array",
         "array_set_2D :: first referenced entry is not an array"},
        {"array_set_2d_pre", "array_set_2d_pre :: takes 4 arguments", "array_set_2d_pre :: argument 0 is not an array",
         "array_set_2D_pre :: first referenced entry is not an array"},
        {"array_set_2d_post", "array_set_2d_post :: takes 4 arguments",
         "array_set_2d_post :: argument 0 is not an array", "array_set_2D_post :: first referenced entry is not an array"},
    };
    const Set2DTexts& texts = kTexts[static_cast<int>(form)];
    if (argc != 4) {
        RaiseRuntimeErrorText(texts.takes);
        return;
    }
    RValue* a = ArrayFollowRef(&args[0]);
    if (!IsArray(*a)) {
        RaiseRuntimeErrorText(texts.notArray);
        return;
    }
    if (a->pArray == nullptr) {
        if (form != Set2DForm::Plain)
            RaiseRuntimeErrorText(texts.takes);
        return;
    }
    const int32_t i = GetArgInt32(args, 1);
    const int32_t j = GetArgInt32(args, 2);
    VXObjectBase* selfObject = AsObject(self);
    HeldValue rowRef;
    {
        OwnerSwap swap(a->pArray->m_owner);
        ArrayGetElement(&rowRef.v, a, selfObject, i, true, true);
    }
    RValue* row = ArrayFollowRef(&rowRef.v);
    if (PresentArray(*row) == nullptr) {
        RaiseRuntimeErrorText(texts.notRow);
        return;
    }
    if (form == Set2DForm::Post)
        ArrayGetElement(&result, row, selfObject, j, false, false);
    ArraySetAt(row, &args[3], selfObject, j);
    if (g_ArrayOutOfRange.flag != 0) {
        RaiseRuntimeError("%s :: variable Index [%d] out of range [%d]", texts.name, RecordIndex(), RecordLength());
        return;
    }
    if (form == Set2DForm::Pre)
        SetResultCopy(result, args[3]);
}

} // namespace

void array_set_2D(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)other;
    Set2D(Set2DForm::Plain, result, self, argc, args);
}

void array_set_2D_pre(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)other;
    Set2D(Set2DForm::Pre, result, self, argc, args);
}

void array_set_2D_post(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)other;
    Set2D(Set2DForm::Post, result, self, argc, args);
}

// ---- whole-array operations ----------------------------------------------------------

void array_equals(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)self;
    (void)other;
    SetResultBool(result, false);
    if (argc != 2) {
        RaiseRuntimeError("array_equals :: takes 2 arguments");
        return;
    }
    const RValue* a = ArrayFollowRef(&args[0]);
    const RValue& b = args[1];
    if (!IsArray(*a) || !IsArray(b)) {
        RaiseRuntimeErrorText(IsArray(*a) ? "array_equals :: argument 1 is not an array"
                                          : "array_equals :: argument 0 is not an array");
        return;
    }
    SetResultBool(result, ArraysEqual(a->pArray, b.pArray, CompareEpsilon()));
}

void array_create(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)self;
    (void)other;
    const int64_t n = argc >= 1 ? GetArgCount(args, 0) : 0;
    RefDynamicArrayOfRValue* array = SetResultNewArray(result);
    // New elements read as the number 0, which is what the form without a
    // value gives.
    if (n < 1)
        return;
    if (!GrowOrRaise(array, n, "array_create", "size", n) || argc < 2)
        return;
    PushContextStack(array);
    for (int32_t k = static_cast<int32_t>(n) - 1; k >= 0; --k)
        CopyValue(&array->m_items[k], &args[1]);
    PopContextStack(1);
}

void array_copy(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)result;
    (void)other;
    if (argc != 5) {
        RaiseRuntimeError("array_copy :: takes 5 arguments");
        return;
    }
    RValue* dest = ArrayFollowRef(&args[0]);
    RValue* src = &args[2];
    if (!IsArray(*dest) || !IsArray(*src)) {
        RaiseRuntimeErrorText(IsArray(*dest) ? "array_copy :: argument 2 is not an array"
                                             : "array_copy :: argument 0 is not an array");
        return;
    }
    const int64_t destIndex = GetArgInt32(args, 1);
    const int64_t srcIndex = GetArgInt32(args, 3);
    const int64_t n = GetArgCount32(args, 4);
    if (dest->pArray == nullptr || src->pArray == nullptr)
        return;
    // Only k with an existing source element si + k do anything: the loop
    // runs over those, from the last down, in 64 bits so that no index sum
    // overflows.
    int64_t high = n - 1;
    if (high > ArrayLength(src->pArray) - 1 - srcIndex)
        high = ArrayLength(src->pArray) - 1 - srcIndex;
    const int64_t low = srcIndex < 0 ? -srcIndex : 0;
    for (int64_t k = high; k >= low; --k) {
        // Re-read every time: storing into dest may move src's block when
        // they are the same array (ArraySetAt re-addresses the source).
        RefDynamicArrayOfRValue* from = src->pArray;
        const int64_t s = srcIndex + k;
        const int64_t d = destIndex + k;
        if (from == nullptr || s >= from->m_length || d > INT32_MAX)
            continue;
        ArraySetAt(dest, &from->m_items[s], AsObject(self), static_cast<int32_t>(d));
    }
}

void array_resize(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)result;
    (void)self;
    (void)other;
    if (argc < 2)
        return;
    const int64_t n = GetArgCount(args, 1);
    RefDynamicArrayOfRValue* array = ResizableArrayArg(&args[0], "array_resize");
    if (array == nullptr)
        return;
    // A negative size would release the elements and leave a negative
    // length behind.
    if (n < 0) {
        RaiseRuntimeError("array_resize :: size cannot be negative");
        return;
    }
    GrowOrRaise(array, n, "array_resize", "size", n);
}

void array_push(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)result;
    (void)other;
    RValue* a = argc >= 1 ? ArrayFollowRef(&args[0]) : nullptr;
    if (a == nullptr || !IsArray(*a)) {
        RaiseRuntimeError("array_push :: argument 0 is not an array");
        return;
    }
    RefDynamicArrayOfRValue* array = a->pArray;
    const int64_t base = ArrayLength(array);
    OwnerSwap swap(array != nullptr ? array->m_owner : g_CurrentArrayOwner);
    // The last value first: the array grows once.
    for (int k = argc - 1; k >= 1; --k) {
        const int64_t index = base + k - 1;
        if (index <= INT32_MAX)
            ArraySetElement(a, &args[k], AsObject(self), static_cast<int32_t>(index));
    }
}

void array_pop(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)other;
    RValue* a = argc >= 1 ? ArrayFollowRef(&args[0]) : nullptr;
    if (a == nullptr || !IsArray(*a)) {
        RaiseRuntimeError("array_pop :: argument 0 is not an array");
        return;
    }
    RefDynamicArrayOfRValue* array = a->pArray;
    if (array != nullptr && (array->m_flags & ARRAY_FLAG_IMMUTABLE) != 0) {
        RaiseRuntimeError("Unable to resize an immutable array");
        return;
    }
    if (array == nullptr || array->m_length == 0) {
        ReleaseValue(&result);
        SetUndefined(&result);
        return;
    }
    ArrayGetElement(&result, a, AsObject(self), array->m_length - 1, false, false);
    // Re-read: a property getter may have changed the array.
    if (array->m_length > 0)
        Array_SetLength(array, array->m_length - 1);
}

void array_insert(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)result;
    (void)other;
    if (argc < 2) {
        RaiseRuntimeError("array_insert :: argument 0 is not an array");
        return;
    }
    const int64_t i = GetArgCount(args, 1);
    if (i < 0) {
        RaiseRuntimeError("array_insert :: base index cannot be negative");
        return;
    }
    RefDynamicArrayOfRValue* array = ResizableArrayArg(&args[0], "array_insert");
    if (array == nullptr)
        return;
    RValue* a = ArrayFollowRef(&args[0]);  // the element writes go through the value
    const int32_t count = argc - 2;
    if (count <= 0)
        return;
    const int32_t oldLength = array->m_length;
    // Values stored past the end grow the array to i + count, so that is
    // the length asked for (i is at most the largest length here or raised).
    const int64_t reached = i > oldLength ? i : oldLength;
    if (!GrowOrRaise(array, i > ARRAY_MAX_LENGTH ? i : reached + count, "array_insert", "index", i))
        return;
    if (i < oldLength) {
        // Moved as bits: each value keeps its one reference.
        memmove(&array->m_items[i + count], &array->m_items[i], sizeof(RValue) * static_cast<size_t>(oldLength - i));
        memset(&array->m_items[i], 0, sizeof(RValue) * static_cast<size_t>(count));
    }
    OwnerSwap swap(array->m_owner);
    for (int k = argc - 1; k >= 2; --k) {
        const int64_t index = static_cast<int64_t>(i) + k - 2;
        if (index <= INT32_MAX)
            ArraySetElement(a, &args[k], AsObject(self), static_cast<int32_t>(index));
    }
}

void array_delete(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)result;
    (void)self;
    (void)other;
    if (argc < 3)
        return;
    const int32_t i = GetArgCount32(args, 1);
    const int32_t n = GetArgCount32(args, 2);
    if (i < 0) {
        RaiseRuntimeError("array_delete :: base index cannot be negative");
        return;
    }
    if (n < 0) {
        RaiseRuntimeError("array_delete :: count delete cannot be negative");
        return;
    }
    RefDynamicArrayOfRValue* array = ResizableArrayArg(&args[0], "array_delete");
    if (array == nullptr)
        return;
    const int32_t length = array->m_length;
    if (i > length) {
        RaiseRuntimeError("array_delete :: index is not within the array bounds");
        return;
    }
    // i + n in 64 bits: both may be near INT32_MAX.
    const int32_t count = static_cast<int64_t>(i) + n < length ? n : length - i;
    if (count == 0)
        return;
    for (int32_t k = i; k < i + count; ++k)
        ReleaseValue(&array->m_items[k]);
    const int32_t tail = length - i - count;
    memmove(&array->m_items[i], &array->m_items[i + count], sizeof(RValue) * static_cast<size_t>(tail));
    memset(&array->m_items[length - count], 0, sizeof(RValue) * static_cast<size_t>(count));
    // The vacated elements are zero already: shortening releases nothing.
    Array_SetLength(array, length - count);
}

void array_sort(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)result;
    if (argc < 2)
        return;
    RefDynamicArrayOfRValue* array = ResizableArrayArg(&args[0], "array_sort");
    if (array == nullptr)
        return;
    SortContext context;
    context.self = AsObject(self);
    context.other = AsObject(other);
    context.epsilon = CompareEpsilon();
    HeldValue method;
    const RValue& order = args[1];
    const uint32_t kind = ValueKind(order);
    if (kind == VALUE_REAL || kind == VALUE_INT32 || kind == VALUE_INT64) {
        // A number names a built-in or a script, called as a method.
        const int32_t index = ValueToInt32(order);
        if (g_ScriptObjectHooks.isValidFunctionIndex == nullptr || !g_ScriptObjectHooks.isValidFunctionIndex(index)) {
            RaiseRuntimeError("attempting to call invalid function with script index %d", index);
            return;
        }
        if (g_ScriptObjectHooks.methodFromIndex != nullptr)
            g_ScriptObjectHooks.methodFromIndex(&method.v, index, context.self, context.other);
        if (!JS_IsCallable(method.v)) {
            RaiseRuntimeError("argument is not a method, unable to call");
            return;
        }
        context.function = method.v.pObj;
    } else if (kind == VALUE_OBJECT && JS_IsCallable(order)) {
        context.function = order.pObj;
    } else {
        context.descending = !ValueToBool(order);
    }
    SortArray(array, &context);
}

// Registration order and argument counts. The 2-D get and set forms read
// three and four arguments and are registered with those counts, so that
// the interpreter's count check matches what they read.
const BuiltinEntry g_ArrayBuiltins[] = {
    {"array_length", array_length, 1},
    {"array_length_1d", array_length, 1},
    {"array_length_2d", array_length_2d, 2},
    {"array_height_2d", array_height_2d, 1},
    {"array_get", array_get, 2},
    {"array_set", array_set, 3},
    {"array_set_pre", array_set_pre, 3},
    {"array_set_post", array_set_post, 3},
    {"array_get_2D", array_get_2D, 3},
    {"array_set_2D", array_set_2D, 4},
    {"array_set_2D_pre", array_set_2D_pre, 4},
    {"array_set_2D_post", array_set_2D_post, 4},
    {"array_equals", array_equals, 2},
    {"array_create", array_create, -1},
    {"array_copy", array_copy, 5},
    {"array_resize", array_resize, 2},
    {"array_push", array_push, -1},
    {"array_pop", array_pop, 1},
    {"array_insert", array_insert, -1},
    {"array_delete", array_delete, 3},
    {"array_sort", array_sort, 2},
    {"@@array_set_owner@@", array_set_owner, 1},
};
const int32_t g_ArrayBuiltinCount = static_cast<int32_t>(sizeof(g_ArrayBuiltins) / sizeof(g_ArrayBuiltins[0]));
