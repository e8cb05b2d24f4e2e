/*
 * Converts script values for native built-ins and renders them as text. The argument getters
 * accept numbers directly, run strings that start with a digit and structs through JS_ToNumber,
 * and raise a runtime error that names the built-in for any other kind. The older ValueTo*
 * conversions and the strtod-like parsers sit beside them, along with a two-decimal number
 * formatter. ValueToString writes into a growing heap buffer, recursing into arrays and calling a
 * struct's toString. Shared global counters and a sorted visited set limit the nesting and detect
 * cycles. A scratch arena hands out 16-byte aligned blocks that stay valid until Scratch_Reset.
 */
#include "script/Code_Main.h"

#include <double-conversion/double-to-string.h>
#include <double-conversion/string-to-double.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Hashes.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_Object.h"
#include "script/JS_Convert.h"

// Name of the built-in being run, used as the first word of every argument error; when it is null
// the errors start with an empty name.
const char* g_pCurrentBuiltinName = nullptr;

namespace {

const char* BuiltinName()
{
    return g_pCurrentBuiltinName != nullptr ? g_pCurrentBuiltinName : "";
}

// Only the ASCII digits count, so a leading space, '+' or '.' is not a digit here.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Truncation toward zero to 32 bits; values outside the range (and NaN) give
// INT32_MIN, as the processor's conversion does.
int32_t TruncateToInt32(double d)
{
    // The bounds are exclusive, so every double that truncates into range passes: -2147483648.9
    // gives INT32_MIN, 2147483647.9 gives 2147483647, and 2147483648.0 gives INT32_MIN. NaN fails
    // both comparisons.
    if (d > -2147483649.0 && d < 2147483648.0)
        return static_cast<int32_t>(d);
    return INT32_MIN;
}

// Keeps the low 32 bits as a two's complement value: 4294967297 (2^32 + 1) gives 1, and 2147483648
// gives INT32_MIN.
int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// A string or struct argument of a numeric getter goes through the number
// conversion; the result (a number or an int64) is read again. Returns null
// when the argument is refused (*refused names its kind; null when a script
// exception is already pending).
const RValue* ResolveNumeric(const RValue& arg, RValue* converted, bool allowMinus, bool keepInt64,
                             const char** refused)
{
    *refused = nullptr;
    // Numeric kinds come back as the argument itself, so callers switch on the returned value's
    // kind and never on the argument's.
    switch (arg.kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_BOOL:
    case VALUE_INT32:
    case VALUE_REF:
    case VALUE_INT64:
        return &arg;
    case VALUE_STRING: {
        const char* text = arg.pRefString != nullptr ? arg.pRefString->text : nullptr;
        // A string is accepted only when its first character is a digit, or, with allowMinus, a
        // '-' followed by a digit. So " 5", "+5" and ".5" are always refused, and "-5" is refused
        // unless allowMinus is set. The string's conversion status is not checked.
        if (text != nullptr && (IsDigit(text[0]) || (allowMinus && text[0] == '-' && IsDigit(text[1])))) {
            JS_ToNumber(converted, arg, keepInt64);
            return converted;
        }
        *refused = "string";
        return nullptr;
    }
    case VALUE_OBJECT: {
        // A struct counts only when its conversion completes with a real or an int64. On
        // JS_EXCEPTION *refused stays null, so the caller raises no second error over the pending
        // exception.
        const int status = JS_ToNumber(converted, arg, keepInt64);
        const uint32_t kind = converted->kind & KIND_MASK;
        if (status == JS_DONE && (kind == VALUE_REAL || kind == VALUE_INT64))
            return converted;
        if (status != JS_EXCEPTION)
            *refused = KindName(arg);
        return nullptr;
    }
    default:
        *refused = KindName(arg);
        return nullptr;
    }
}

// ---- growing text buffer of ValueToString ----------------------------------------

struct TextBuffer {
    // Pointers to the caller's cursor, base and capacity, so growth made here is seen by the
    // caller and by the nested ValueToString calls, which each build their own TextBuffer over the
    // same three variables.
    char** cursor;
    char** base;
    int32_t* capacity;

    void Append(const char* text, size_t n)
    {
        // The offset is taken before any reallocation, because the block may move and the cursor
        // has to be rebuilt from the new base.
        const size_t offset = *base != nullptr ? static_cast<size_t>(*cursor - *base) : 0;
        // The +1 leaves room for the terminating NUL written after every append.
        const size_t needed = offset + n + 1;
        if (*base == nullptr || needed > static_cast<size_t>(*capacity)) {
            // Doubles the capacity, but never to less than needed + 1. Example: capacity 32,
            // offset 30, appending 5 bytes gives needed 36, which is above 32, so the buffer grows
            // to 64.
            size_t grown = static_cast<size_t>(*capacity) * 2;
            if (grown < needed + 1)
                grown = needed + 1;
            *base = static_cast<char*>(*base != nullptr ? KILN_REALLOC(*base, grown) : KILN_ALLOC(grown, false));
            *capacity = static_cast<int32_t>(grown);
            *cursor = *base + offset;
        }
        // The buffer is always terminated after an append, so the caller can read it as C text at
        // any point.
        memcpy(*cursor, text, n);
        *cursor += n;
        **cursor = '\0';
    }
    void Append(const char* text) { Append(text, strlen(text)); }
};

// Conversion state of ValueToString (main thread).
int32_t g_conversionDepth = 0;
// Above zero while an array or struct is being written; strings nested in them are then put in
// double quotes, while a top-level string is written bare.
int32_t g_quotingDepth = 0;

// Visited set: sorted object pointers.
const void** g_visited = nullptr;
// The visited set is kept sorted by address so that lookups and insertion points come from a
// binary search.
int32_t g_visitedCount = 0;
int32_t g_visitedCapacity = 0;

// Leaves the conversion state as it was on every exit, including an error
// thrown from inside an element or a toString method.
struct DepthGuard {
    // Only the outermost conversion clears the set, so entries left by an earlier conversion
    // cannot produce a false "recursive" warning, while nested calls (also those started from
    // toString) keep the current path.
    DepthGuard()
    {
        if (g_conversionDepth == 0)
            VisitedSet_Clear();
        ++g_conversionDepth;
    }
    ~DepthGuard() { --g_conversionDepth; }
};

// An array or struct at this conversion depth is past the nesting limit.
// The depth counts every nested conversion, also those that a toString
// method (native or script) starts, so the limit holds across them.
bool NestedTooDeep()
{
    // DepthGuard has already counted this call, so a top-level value has depth 1, and an array or
    // struct is refused once the depth passes VALUE_MAX_NESTING. The caller then writes nothing
    // for it.
    if (g_conversionDepth <= VALUE_MAX_NESTING)
        return false;
    RaiseNestingError("convert to text", VALUE_MAX_NESTING);
    return true;
}

// Each object stays in the set only while its own elements are being written. So an array that
// appears twice side by side prints twice, and only a real cycle gives the warning. The saved
// index stays right because nested insertions are all removed before this guard ends.
struct VisitGuard {
    const void* object;
    int32_t index;
    explicit VisitGuard(const void* o) : object(o), index(VisitedSet_Insert(o)) {}
    ~VisitGuard() { VisitedSet_RemoveAt(index, object); }
};

struct QuoteGuard {
    QuoteGuard() { ++g_quotingDepth; }
    ~QuoteGuard() { --g_quotingDepth; }
};

// Whole values are written without decimals (3.0 gives "3", -0.0 gives "0"), and others with two
// (2.5 gives "2.50"). 1e300 falls outside the int64 range, so TruncateToInt64 gives INT64_MIN,
// which differs from it, so it is written in fixed form, which still fits in 512 bytes. If
// NumberToFixed2 fails, nothing is appended.
void AppendNumber(TextBuffer& out, double d)
{
    char text[512];
    if (std::isnan(d)) {
        out.Append("NaN");
    } else if (std::isinf(d)) {
        out.Append(d < 0 ? "-inf" : "inf");
    } else {
        const int64_t whole = TruncateToInt64(d);
        if (static_cast<double>(whole) == d) {
            snprintf(text, sizeof(text), "%" PRId64, whole);
            out.Append(text);
        } else if (NumberToFixed2(d, text, sizeof(text)) >= 0) {
            out.Append(text);
        }
    }
}

// ---- scratch arena ---------------------------------------------------------------

constexpr size_t kScratchInitial = 16384;
constexpr size_t kScratchAlign = 16;
// The first bytes of each overflow block hold the pointer to the previous overflow block; sixteen
// of them keep the data that follows at the arena's alignment.
constexpr size_t kScratchLink = 16;  // link to the next overflow block, padded to the alignment

// base is the first block and is never freed. capacity is the size of the current block (base or
// the newest overflow block) and becomes the size of base at the next reset. overflow chains the
// extra blocks, newest first.
struct ScratchArena {
    char* base = nullptr;
    size_t baseSize = 0;
    size_t capacity = kScratchInitial;
    char* cursor = nullptr;
    size_t remaining = 0;
    char* overflow = nullptr;  // chain of blocks: link, then bytes
};
ScratchArena g_scratch;

void Scratch_Start()
{
    // The base block is allocated on first use with the initial 16384 bytes.
    if (g_scratch.base == nullptr) {
        g_scratch.base = static_cast<char*>(KILN_ALLOC(g_scratch.capacity, false));
        g_scratch.baseSize = g_scratch.capacity;
        g_scratch.cursor = g_scratch.base;
        g_scratch.remaining = g_scratch.capacity;
    }
}

} // namespace

// ---- conversions -----------------------------------------------------------------

int64_t TruncateToInt64(double d)
{
    // The range is [-2^63, 2^63); 2^63 itself and above, below -2^63, and NaN all give INT64_MIN.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return static_cast<int64_t>(d);
    return INT64_MIN;
}

// ---- argument getters --------------------------------------------------------------

namespace {

// The numeric value of an integer argument; null (after raising for a kind
// that is no number) when there is none.
const RValue* IntegerArg(RValue* args, int index, RValue* converted)
{
    // converted starts unset so that a refused argument leaves a defined value behind; int64
    // precision is not kept here (keepInt64 is false).
    SetUnset(converted);
    const char* refused;
    const RValue* v = ResolveNumeric(args[index], converted, false, false, &refused);
    if (v == nullptr && refused != nullptr)
        RaiseRuntimeError("%s argument %d incorrect type (%s) expecting a Number (VXGI32)", BuiltinName(), index + 1,
                          refused);
    return v;
}

} // namespace

namespace {

// An integer argument in 64 bits: a real truncated toward zero, saturated at
// the 64-bit range when asked, else (as TruncateToInt64) INT64_MIN beyond it.
// 0 for no number (after the error for a kind that is none).
int64_t WholeArg(RValue* args, int index, bool saturate)
{
    RValue converted;
    const RValue* v = IntegerArg(args, index, &converted);
    if (v == nullptr)
        return 0;
    switch (v->kind & KIND_MASK) {
    case VALUE_INT32:
    case VALUE_REF:
        // A 32-bit value is sign-extended, so -1 stays -1.
        return v->v32;
    case VALUE_INT64:
        return v->v64;
    default:
        // Without saturate, a real past the range becomes INT64_MIN, so 1e20 gives INT64_MIN.
        if (!saturate)
            return TruncateToInt64(v->val);
        // NaN is the only value that differs from itself; it gives 0 in saturating mode.
        if (v->val != v->val)
            return 0;
        // The constant rounds to 2^63 as a double, so every real of 2^63 or more saturates; 1e19
        // gives INT64_MAX and -1e19 gives INT64_MIN.
        if (v->val >= 9223372036854775807.0)
            return INT64_MAX;
        if (v->val <= -9223372036854775808.0)
            return INT64_MIN;
        return static_cast<int64_t>(v->val);
    }
}

} // namespace

// Low 32 bits of the 64-bit truncation: 4294967297.5 gives 1 and 3e9 gives -1294967296. A real
// beyond the int64 range becomes INT64_MIN, whose low bits give 0.
int32_t GetArgInt32Slow(RValue* args, int index)
{
    return Low32(WholeArg(args, index, false));
}

int64_t GetArgCount(RValue* args, int index)
{
    return WholeArg(args, index, true);
}

int32_t GetArgCount32(RValue* args, int index)
{
    // Clamps instead of wrapping, so 5e9 gives INT32_MAX and -5e9 gives INT32_MIN.
    const int64_t n = GetArgCount(args, index);
    return n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : static_cast<int32_t>(n);
}

// A negative real is truncated to 32 bits and reinterpreted: -1.5 gives 4294967295, and -3e9 gives
// INT32_MIN, so 2147483648. Other reals keep the low 32 bits of the 64-bit truncation:
// 4294967296.0 gives 0, and so do NaN and 1e20.
uint32_t GetArgUInt32(RValue* args, int index)
{
    RValue converted;
    SetUnset(&converted);
    const char* refused;
    const RValue* v = ResolveNumeric(args[index], &converted, false, false, &refused);
    if (v == nullptr) {
        if (refused != nullptr)
            RaiseRuntimeError("%s argument %d incorrect type (%s) expecting a Number (VXGU32)", BuiltinName(),
                              index + 1, refused);
        return 0;
    }
    switch (v->kind & KIND_MASK) {
    case VALUE_INT32:
    case VALUE_REF:
        return static_cast<uint32_t>(v->v32);
    case VALUE_INT64:
        return static_cast<uint32_t>(static_cast<uint64_t>(v->v64));
    default:
        if (v->val < 0)
            return static_cast<uint32_t>(TruncateToInt32(v->val));
        return static_cast<uint32_t>(static_cast<uint64_t>(TruncateToInt64(v->val)));
    }
}

// Passes keepInt64, so a string or struct that converts to an int64 keeps its full precision
// instead of passing through a double.
int64_t GetArgInt64(RValue* args, int index)
{
    RValue converted;
    SetUnset(&converted);
    const char* refused;
    const RValue* v = ResolveNumeric(args[index], &converted, false, true, &refused);
    if (v == nullptr) {
        if (refused != nullptr)
            RaiseRuntimeError("%s argument %d incorrect type (%s) expecting a Number", BuiltinName(), index + 1,
                              refused);
        return 0;
    }
    switch (v->kind & KIND_MASK) {
    case VALUE_INT32:
    case VALUE_REF:
        return v->v32;
    case VALUE_INT64:
        return v->v64;
    default:
        return TruncateToInt64(v->val);
    }
}

double GetArgRealSlow(RValue* args, int index)
{
    RValue converted;
    SetUnset(&converted);
    const char* refused;
    const RValue* v = ResolveNumeric(args[index], &converted, false, false, &refused);
    if (v == nullptr) {
        if (refused != nullptr)
            RaiseRuntimeError("%s argument %d incorrect type (%s) expecting a Number (VXGR)", BuiltinName(),
                              index + 1, refused);
        return 0.0;
    }
    switch (v->kind & KIND_MASK) {
    case VALUE_INT32:
    case VALUE_REF:
        return static_cast<double>(v->v32);
    case VALUE_INT64:
        return static_cast<double>(v->v64);
    default:
        return v->val;
    }
}

// The only getter that accepts a string starting with '-', so "-2.5" works here, while the other
// numeric getters refuse it.
float GetArgFloatSlow(RValue* args, int index)
{
    RValue converted;
    SetUnset(&converted);
    const char* refused;
    const RValue* v = ResolveNumeric(args[index], &converted, true, false, &refused);
    if (v == nullptr) {
        if (refused != nullptr)
            RaiseRuntimeError("%s argument %d incorrect type (%s) expecting a Number (VXGF)", BuiltinName(),
                              index + 1, refused);
        return 0.0f;
    }
    switch (v->kind & KIND_MASK) {
    case VALUE_INT32:
    case VALUE_REF:
        return static_cast<float>(v->v32);
    case VALUE_INT64:
        return static_cast<float>(v->v64);
    default:
        return static_cast<float>(v->val);
    }
}

// Reals need to be above 0.5 (0.5 is false, 0.6 is true), while the bool kind is true for any
// nonzero value. Integers must be positive, so -1 is false. Strings are refused here, unlike
// ValueToBool, which parses them.
bool GetArgBool(RValue* args, int index)
{
    const RValue& v = args[index];
    const uint32_t kind = v.kind & KIND_MASK;
    switch (kind) {
    case VALUE_REAL:
        return v.val > 0.5;
    case VALUE_BOOL:
        return v.val != 0.0;
    case VALUE_INT32:
    case VALUE_REF:
        return v.v32 > 0;
    case VALUE_INT64:
        return v.v64 > 0;
    case VALUE_PTR:
    case VALUE_OBJECT:
        return v.ptr != nullptr;
    case VALUE_UNDEFINED:
        return false;
    default: {
        // Only the kinds listed below are named in the error; any other kind is reported as
        // "unknown".
        const char* name = "unknown";
        switch (kind) {
        case VALUE_STRING: case VALUE_ARRAY: case VALUE_VEC3: case VALUE_VEC4: case VALUE_VEC44:
        case VALUE_ACCESSOR: case VALUE_NULL: case VALUE_ITERATOR:
            name = KindNameOfKind(kind);
            break;
        default:
            break;
        }
        RaiseRuntimeError("%s argument %d incorrect type (%s) expecting a Boolean (VXGB)", BuiltinName(), index + 1,
                          name);
        return false;
    }
    }
}

const char* GetArgString(RValue* args, int index)
{
    const RValue& v = args[index];
    const uint32_t kind = v.kind & KIND_MASK;
    // A string argument returns its own text, so the pointer lives only as long as the string
    // value does.
    if (kind == VALUE_STRING)
        return RefString_Text(v.pRefString);
    // The bit mask selects the kinds that are turned into text; kind < 32 keeps the shift defined.
    // Their text is copied into the scratch arena and the heap buffer is freed, so the result
    // stays valid until Scratch_Reset.
    if (kind < 32 && ((0xA4C1u >> kind) & 1) != 0) {
        size_t length = 0;
        char* text = NewValueText(v, &length);
        char* copy = static_cast<char*>(Scratch_Alloc(length + 1));
        memcpy(copy, text, length + 1);
        KILN_FREE(text);
        return copy;
    }
    const char* name = "unknown";
    switch (kind) {
    case VALUE_ARRAY: case VALUE_PTR: case VALUE_VEC3: case VALUE_UNDEFINED: case VALUE_VEC4: case VALUE_VEC44:
    case VALUE_ACCESSOR: case VALUE_NULL: case VALUE_ITERATOR:
        name = KindNameOfKind(kind);
        break;
    default:
        break;
    }
    RaiseRuntimeError("%s argument %d incorrect type (%s) expecting a String (VXGS)", BuiltinName(), index + 1, name);
    return "";
}

void* GetArgPtr(RValue* args, int index)
{
    const RValue& v = args[index];
    // Only the pointer kind is accepted; numbers are refused here, unlike GetArgPtrOrNumber.
    if ((v.kind & KIND_MASK) == VALUE_PTR)
        return v.ptr;
    RaiseRuntimeError("%s argument %d incorrect type (%s) expecting a Pointer", BuiltinName(), index + 1,
                      KindName(v));
    return nullptr;
}

// Reals are truncated (beyond the int64 range they give INT64_MIN); pointers and int64 values come
// back as their raw 64 bits. -1 is returned after the error.
int64_t GetArgPtrOrNumber(RValue* args, int index)
{
    const RValue& v = args[index];
    switch (v.kind & KIND_MASK) {
    case VALUE_REAL:
        return TruncateToInt64(v.val);
    case VALUE_PTR:
    case VALUE_INT64:
        return v.v64;
    case VALUE_INT32:
    case VALUE_REF:
        return v.v32;
    default:
        RaiseRuntimeError("%s argument %d incorrect type (%s) expecting a Number or Pointer", BuiltinName(),
                          index + 1, KindName(v));
        return -1;
    }
}

VXObjectBase* GetArgStruct(RValue* args, int index)
{
    const RValue& v = args[index];
    // Only non-null objects that are not instances pass; an instance or null object raises and
    // gives null.
    if (v.kind == VALUE_OBJECT && v.pObj != nullptr && v.pObj->m_kind != OBJECT_KIND_INSTANCE)
        return v.pObj;
    RaiseRuntimeError("%s argument %d incorrect type (%s) needs to be a struct", BuiltinName(), index + 1,
                      KindName(v));
    return nullptr;
}

RefDynamicArrayOfRValue* GetArgArray(RValue* args, int index, bool writable)
{
    const RValue& v = args[index];
    if ((v.kind & KIND_MASK) != VALUE_ARRAY) {
        RaiseRuntimeError("%s :: argument %d is not an array", BuiltinName(), index);
        return nullptr;
    }
    // A null array passes both checks, so callers get null back without any error.
    if (writable && v.pArray != nullptr && (v.pArray->m_flags & ARRAY_FLAG_IMMUTABLE) != 0) {
        RaiseRuntimeError("%s :: argument %d cannot be an immutable array", BuiltinName(), index);
        return nullptr;
    }
    return v.pArray;
}

RValue* GetArgCallable(RValue* args, int index, VXObjectBase* self, VXObjectBase* other)
{
    RValue& v = args[index];
    const uint32_t kind = v.kind & KIND_MASK;
    // A script reference object is returned as the argument itself.
    if (kind == VALUE_OBJECT && v.pObj != nullptr && v.pObj->m_kind == OBJECT_KIND_SCRIPTREF)
        return &v;
    if (kind == VALUE_REAL || kind == VALUE_INT32 || kind == VALUE_INT64 || kind == VALUE_BOOL) {
        // A number is read as a function index (reals truncated toward zero) and must pass the
        // isValidFunctionIndex hook; without that hook every number is refused.
        const int32_t function = ValueToInt32(v);
        if (g_ScriptObjectHooks.isValidFunctionIndex != nullptr && g_ScriptObjectHooks.isValidFunctionIndex(function)) {
            // When the kind word carries bits beyond KIND_MASK, the argument itself is returned
            // instead of a built method.
            if (v.kind != kind)
                return &v;
            // The method value lives in the scratch arena until Scratch_Reset; it stays undefined
            // when the methodFromIndex hook is not installed.
            RValue* method = static_cast<RValue*>(Scratch_Alloc(sizeof(RValue)));
            SetUndefined(method);
            if (g_ScriptObjectHooks.methodFromIndex != nullptr)
                g_ScriptObjectHooks.methodFromIndex(method, function, self, other);
            return method;
        }
    }
    RaiseRuntimeError("%s :: argument %d is neither a method or a function", BuiltinName(), index);
    return nullptr;
}

void RequireInstanceContext(VXObjectBase* self)
{
    if (self == nullptr || self->m_kind != OBJECT_KIND_INSTANCE)
        RaiseRuntimeError("%s() must be called in an instance context", BuiltinName());
}

// ---- older conversions ---------------------------------------------------------------

int32_t ValueToInt32(const RValue& v)
{
    // Reals truncate with INT32_MIN beyond the range ("3e10" as a real gives INT32_MIN). Strings
    // go through base-10 strtoll and keep the low 32 bits. Pointers and int64 values also keep
    // their low 32 bits.
    switch (v.kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return TruncateToInt32(v.val);
    case VALUE_STRING: {
        const char* text = RefString_Text(v.pRefString);
        bool failed = false;
        int32_t result = StrToInt32(text, &failed);
        if (failed) {
            RaiseRuntimeError("unable to convert string \"%s\" to integer", text);
            return 0;
        }
        return result;
    }
    case VALUE_PTR:
    case VALUE_INT64:
        return Low32(v.v64);
    case VALUE_INT32:
    case VALUE_REF:
        return v.v32;
    case VALUE_OBJECT: {
        RValue number;
        SetUnset(&number);
        // A conversion that does not complete, or gives an unset value, yields 0 without a further
        // error; any pending script exception stays where JS_ToNumber left it.
        if (JS_ToNumber(&number, v, false) != JS_DONE || (number.kind & KIND_MASK) == VALUE_UNSET) {
            ReleaseValue(&number);
            return 0;
        }
        // The converted number goes through this same switch, so an int64 result is cut to its low
        // 32 bits.
        return ValueToInt32(number);
    }
    case VALUE_ARRAY:
        RaiseRuntimeError("I32 argument is array");
        return 0;
    case VALUE_UNDEFINED:
        RaiseRuntimeError("I32 argument is undefined");
        return 0;
    case VALUE_UNSET:
        RaiseRuntimeError("I32 argument is unset");
        return 0;
    default:
        RaiseRuntimeError("I32 argument incorrect type %d", static_cast<int>(v.kind & KIND_MASK));
        return 0;
    }
}

double ValueToReal(const RValue& v)
{
    switch (v.kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return v.val;
    case VALUE_STRING: {
        // A null string or text gives 0.0 without an error. Other text uses strtod rules, so
        // "12px" gives 12 and "px" raises.
        if (v.pRefString == nullptr || v.pRefString->text == nullptr)
            return 0.0;
        bool failed = false;
        double result = StrToReal(v.pRefString->text, &failed);
        if (failed) {
            RaiseRuntimeError("unable to convert string \"%s\" to number", v.pRefString->text);
            return 0.0;
        }
        return result;
    }
    case VALUE_INT32:
    case VALUE_REF:
        return static_cast<double>(v.v32);
    case VALUE_INT64:
        return static_cast<double>(v.v64);
    case VALUE_OBJECT: {
        RValue number;
        SetUnset(&number);
        if (JS_ToNumber(&number, v, false) != JS_DONE || (number.kind & KIND_MASK) == VALUE_UNSET) {
            ReleaseValue(&number);
            return 0.0;
        }
        return ValueToReal(number);
    }
    case VALUE_UNSET:
        RaiseRuntimeError("REAL argument is unset");
        return 0.0;
    default:
        RaiseRuntimeError("REAL argument incorrect type %s", KindName(v));
        return 0.0;
    }
}

int64_t ValueToInt64(const RValue& v)
{
    switch (v.kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return TruncateToInt64(v.val);
    case VALUE_STRING: {
        const char* text = RefString_Text(v.pRefString);
        bool failed = false;
        int64_t result = StrToInt64(text, &failed);
        if (failed) {
            RaiseRuntimeError("unable to convert string \"%s\" to int64", text);
            return 0;
        }
        return result;
    }
    case VALUE_PTR:
    case VALUE_INT64:
        return v.v64;
    case VALUE_INT32:
    case VALUE_REF:
        return v.v32;
    case VALUE_OBJECT: {
        RValue number;
        SetUnset(&number);
        // Passes keepInt64, so a struct that converts to an int64 keeps its full value.
        if (JS_ToNumber(&number, v, true) != JS_DONE || (number.kind & KIND_MASK) == VALUE_UNSET) {
            ReleaseValue(&number);
            return 0;
        }
        return ValueToInt64(number);
    }
    case VALUE_ARRAY:
        RaiseRuntimeError("INT64 argument is array");
        return 0;
    case VALUE_UNDEFINED:
        RaiseRuntimeError("I64 argument is undefined");
        return 0;
    case VALUE_UNSET:
        RaiseRuntimeError("I64 argument is unset");
        return 0;
    default:
        RaiseRuntimeError("I64 argument incorrect type %d", static_cast<int>(v.kind & KIND_MASK));
        return 0;
    }
}

void* ValueToPtr(const RValue& v)
{
    switch (v.kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return reinterpret_cast<void*>(static_cast<intptr_t>(TruncateToInt64(v.val)));
    case VALUE_STRING: {
        const char* text = v.pRefString != nullptr ? v.pRefString->text : nullptr;
        // A string is read as hexadecimal: "ff" gives 0xff and "0x10" gives 16. Text with no hex
        // digits gives null without an error.
        return text != nullptr ? reinterpret_cast<void*>(static_cast<intptr_t>(strtoll(text, nullptr, 16))) : nullptr;
    }
    case VALUE_ARRAY:
    case VALUE_PTR:
    case VALUE_OBJECT:
    case VALUE_INT64:
        // Arrays, objects and int64 values all return the raw pointer field of the value.
        return v.ptr;
    case VALUE_INT32:
    case VALUE_REF:
        return reinterpret_cast<void*>(static_cast<intptr_t>(v.v32));
    case VALUE_UNDEFINED:
        RaiseRuntimeError("PTR argument is undefined");
        return nullptr;
    case VALUE_UNSET:
        RaiseRuntimeError("PTR argument is unset");
        return nullptr;
    default:
        RaiseRuntimeError("PTR argument incorrect type %d", static_cast<int>(v.kind & KIND_MASK));
        return nullptr;
    }
}

bool ValueToBool(const RValue& v)
{
    switch (v.kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_BOOL:
        // Unlike GetArgBool, the bool kind also needs a value above 0.5 here.
        return v.val > 0.5;
    case VALUE_STRING: {
        const char* text = RefString_Text(v.pRefString);
        bool failed = false;
        // Numeric text is compared with 0.5, and otherwise "true" or "false" in any case is
        // accepted; anything else raises.
        bool result = StrToBool(text, &failed);
        if (failed) {
            RaiseRuntimeError("unable to convert string \"%s\" to bool", text);
            return false;
        }
        return result;
    }
    case VALUE_PTR:
    case VALUE_OBJECT:
        return v.ptr != nullptr;
    case VALUE_UNDEFINED:
        return false;
    case VALUE_INT32:
    case VALUE_REF:
        return v.v32 > 0;
    case VALUE_INT64:
        return v.v64 > 0;
    case VALUE_ARRAY:
        RaiseRuntimeError("bool argument is array");
        return false;
    case VALUE_UNSET:
        RaiseRuntimeError("bool argument is unset");
        return false;
    default:
        RaiseRuntimeError("bool argument incorrect type %d", static_cast<int>(v.kind & KIND_MASK));
        return false;
    }
}

uint32_t ValueToHash(const RValue& v)
{
    switch (v.kind & KIND_MASK) {
    case VALUE_REAL:
        // Reals hash to their 32-bit truncation, so 7.9 and 7.0 hash alike.
        return static_cast<uint32_t>(TruncateToInt32(v.val));
    case VALUE_STRING:
        // Strings hash to a CRC32 of their text seeded with 0xFFFFFFFF; a null string gives 0.
        return v.pRefString != nullptr ? Crc32_StringFrom(v.pRefString->text, 0xFFFFFFFFu) : 0;
    case VALUE_ARRAY:
        // An array hashes to the low 32 bits of its item buffer's address, so two arrays with
        // equal contents still hash differently.
        return v.pArray != nullptr ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v.pArray->m_items)) : 0;
    case VALUE_UNDEFINED:
        return 1;
    case VALUE_UNSET:
        RaiseRuntimeError("HASH argument is unset");
        return static_cast<uint32_t>(static_cast<uint64_t>(v.v64));
    default:
        // Remaining kinds hash to the low 32 bits of their raw 64-bit payload; undefined is fixed
        // at 1.
        return static_cast<uint32_t>(static_cast<uint64_t>(v.v64));
    }
}

// ---- string parsers ------------------------------------------------------------------

double StrToReal(const char* text, bool* failed)
{
    using double_conversion::StringToDoubleConverter;
    // strtod's reading of the leading part: white space, then a decimal or
    // hexadecimal number, "inf" or "nan" in any case; the rest is ignored.
    static const StringToDoubleConverter reader(
        StringToDoubleConverter::ALLOW_TRAILING_JUNK | StringToDoubleConverter::ALLOW_HEX |
            StringToDoubleConverter::ALLOW_HEX_FLOATS | StringToDoubleConverter::ALLOW_CASE_INSENSITIVITY,
        0.0, std::numeric_limits<double>::quiet_NaN(), "inf", "nan");
    *failed = true;
    if (text == nullptr)
        return 0.0;
    const char* p = text;
    // The converter is not told to allow leading spaces, so the C-locale white space (space and
    // tab through carriage return) is skipped here first.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    // Empty or white-space-only text fails with 0.0.
    if (*p == '\0')
        return 0.0;
    int processed = 0;
    const size_t length = strlen(p);
    // The converter takes an int length, hence the cap. Examples: "  12.5px" gives 12.5, "0x1A"
    // gives 26, "INF" gives infinity, and "abc" consumes nothing and fails.
    double result = reader.StringToDouble(p, static_cast<int>(length > INT32_MAX ? INT32_MAX : length), &processed);
    if (processed == 0)
        return 0.0;
    *failed = false;
    return result;
}

int64_t StrToInt64(const char* text, bool* failed)
{
    *failed = true;
    if (text == nullptr)
        return 0;
    char* end = nullptr;
    // strtoll skips leading white space, takes a sign and ignores the rest, so "42abc" gives 42.
    // Out-of-range text is clamped to the int64 limits by strtoll. Only text with no digits fails.
    const long long result = strtoll(text, &end, 10);
    if (end == text)
        return 0;
    *failed = false;
    return result;
}

int32_t StrToInt32(const char* text, bool* failed)
{
    // Keeps the low 32 bits of the 64-bit reading, so "4294967297" gives 1.
    return Low32(StrToInt64(text, failed));
}

bool StrToBool(const char* text, bool* failed)
{
    *failed = false;
    bool numberFailed = false;
    // Numbers come first: "0.7" is true, while "0.5", "-3" and "nan" are false. Only non-numeric
    // text is compared with true and false, so "yes" fails.
    const double number = StrToReal(text, &numberFailed);
    if (!numberFailed)
        return number > 0.5;
    if (text != nullptr && strcasecmp(text, "true") == 0)
        return true;
    if (text != nullptr && strcasecmp(text, "false") == 0)
        return false;
    *failed = true;
    return false;
}

double StrToRealChecked(const char* text, bool report, bool* failed)
{
    const double result = StrToReal(text, failed);
    // *failed is set whether or not the error is raised; report only chooses whether a runtime
    // error goes with it.
    if (*failed && report)
        RaiseRuntimeError("unable to convert string \"%s\" to float", text != nullptr ? text : "");
    return result;
}

bool StrToBoolChecked(const char* text, bool report, bool* failed)
{
    const bool result = StrToBool(text, failed);
    if (*failed && report)
        RaiseRuntimeError("unable to convert string \"%s\" to bool", text != nullptr ? text : "");
    return result;
}

int64_t StrToInt64Checked(const char* text, bool report, bool* failed)
{
    const int64_t result = StrToInt64(text, failed);
    if (*failed && report)
        RaiseRuntimeError("unable to convert string \"%s\" to int64", text != nullptr ? text : "");
    return result;
}

// ---- number text ---------------------------------------------------------------------

int NumberToFixed2(double value, char* buffer, int size)
{
    using double_conversion::DoubleToStringConverter;
    // Returns -1 for a null or empty buffer, for NaN or infinity, and when the text would not fit.
    if (buffer == nullptr || size < 1 || !std::isfinite(value))
        return -1;
    // Digits of value x 100 rounded (ties away from zero): at most 309 + 2.
    char digits[DoubleToStringConverter::kMaxFixedDigitsBeforePoint * 6 + 16];
    bool sign = false;
    int length = 0;
    int point = 0;
    // The digits carry no leading zeros and may stop before trailing zeros, so both are filled in
    // by digitAt.
    DoubleToStringConverter::DoubleToAscii(value, DoubleToStringConverter::FIXED, 2, digits, sizeof(digits), &sign,
                                           &length, &point);
    // The digits d1..dn stand for 0.d1..dn x 10^point; written out with
    // exactly two decimals they are the integer value x 100.
    const int total = point + 2;  // digits of value x 100
    int intDigits = total - 2;
    if (intDigits < 1)
        intDigits = 1;
    // Sign, integer digits, point and two decimals; the +1 below is for the NUL. 123.456 needs 6
    // characters and so a size of at least 7.
    const int needed = (sign ? 1 : 0) + intDigits + 1 + 2;
    if (needed + 1 > size)
        return -1;
    // Digit k (0-based) of the scaled integer of width max(total, 3).
    const int width = total > 3 ? total : 3;
    // Pads on the left up to width and on the right past length. 1.5 gives digits "15" with point
    // 1: total 3, giving "1.50". 0.05 gives "5" with point -1: total 1, width 3, giving "0.05".
    auto digitAt = [&](int k) -> char {
        const int fromStart = k - (width - total);  // index into the produced digits
        if (fromStart < 0 || fromStart >= length)
            return '0';
        return digits[fromStart];
    };
    char* w = buffer;
    if (sign)
        *w++ = '-';
    for (int k = 0; k < width - 2; ++k)
        *w++ = digitAt(k);
    *w++ = '.';
    *w++ = digitAt(width - 2);
    *w++ = digitAt(width - 1);
    *w = '\0';
    // The length written, not counting the NUL.
    return static_cast<int>(w - buffer);
}

// ---- text form -----------------------------------------------------------------------

void RaiseNestingError(const char* action, int32_t limit)
{
    RaiseRuntimeError("Unable to %s: arrays or structs nested more than %d levels deep", action, limit);
}

void ValueToString(char** cursor, char** base, int32_t* capacity, const RValue& v)
{
    // Counted first, so even a scalar raises the depth that nested calls and toString conversions
    // see.
    DepthGuard depth;
    TextBuffer out{cursor, base, capacity};
    char text[64];

    switch (v.kind & KIND_MASK) {
    case VALUE_REAL:
        AppendNumber(out, v.val);
        break;
    case VALUE_STRING:
        // A null string or text writes nothing. Quotes are added only inside an array or struct,
        // without escaping.
        if (v.pRefString != nullptr && v.pRefString->text != nullptr) {
            if (g_quotingDepth > 0)
                out.Append("\"");
            out.Append(v.pRefString->text);
            if (g_quotingDepth > 0)
                out.Append("\"");
        }
        break;
    case VALUE_ARRAY: {
        if (NestedTooDeep())
            break;
        // The quoting depth is raised before the elements, so nested strings come out quoted.
        QuoteGuard quote;
        RefDynamicArrayOfRValue* array = v.pArray;
        // A null array and a cycle both write a quoted warning in place of the elements.
        if (array == nullptr || VisitedSet_Find(array)) {
            out.Append("\"Warning: recursive array found\"");
            break;
        }
        VisitGuard visit(array);
        // Elements are separated by a bare comma: [1, "a"] gives [ 1,"a" ] and [[1], 2] gives [ [
        // 1 ],2 ].
        out.Append("[ ");
        for (int32_t i = 0; i < array->m_length; ++i) {
            if (i > 0)
                out.Append(",");
            // The nested call appends through the same three pointers, so this loop's buffer sees
            // any growth it makes.
            ValueToString(cursor, base, capacity, array->m_items[i]);
        }
        out.Append(" ]");
        break;
    }
    case VALUE_PTR:
        if (v.ptr == nullptr) {
            out.Append("null");
        } else {
            snprintf(text, sizeof(text), "%p", v.ptr);
            out.Append(text);
        }
        break;
    case VALUE_UNDEFINED:
        out.Append("undefined");
        break;
    // A null object writes "null"; a struct without a callable toString member writes nothing at
    // all.
    case VALUE_OBJECT: {
        VXObjectBase* object = v.pObj;
        if (object == nullptr) {
            out.Append("null");
            break;
        }
        if (NestedTooDeep())
            break;
        QuoteGuard quote;
        if (VisitedSet_Find(object)) {
            out.Append("\"Warning: recursive struct found\"");
            break;
        }
        VisitGuard visit(object);
        const RValue* method = Object_FindMemberValue(object, "toString");
        if (method != nullptr && (method->kind & KIND_MASK) == VALUE_OBJECT && JS_IsCallable(*method) &&
            g_ScriptObjectHooks.callMethod != nullptr) {
            RValue result;
            SetUndefined(&result);
            VXObjectBase* function = method->pObj;
            // The result is released before the exception passes on; the guards above restore the
            // depth, quoting and visited state as the stack unwinds.
            try {
                g_ScriptObjectHooks.callMethod(object, object, &result, function, 0, nullptr);
            } catch (...) {
                ReleaseValue(&result);
                throw;
            }
            // Only a string result is written; a method returning any other kind adds nothing.
            if ((result.kind & KIND_MASK) == VALUE_STRING && result.pRefString != nullptr &&
                result.pRefString->text != nullptr)
                out.Append(result.pRefString->text);
            ReleaseValue(&result);
        }
        break;
    }
    case VALUE_INT32:
        snprintf(text, sizeof(text), "%d", v.v32);
        out.Append(text);
        break;
    case VALUE_INT64:
        snprintf(text, sizeof(text), "%" PRId64, v.v64);
        out.Append(text);
        break;
    case VALUE_REF:
        snprintf(text, sizeof(text), "ref %d", v.v32);
        out.Append(text);
        break;
    case VALUE_BOOL:
        // Bools are written as digits, not as words.
        out.Append(v.val != 0.0 ? "1" : "0");
        break;
    case VALUE_UNSET:
        // Unset raises; kinds not listed here add nothing.
        RaiseRuntimeError("STRING argument is unset");
        break;
    default:
        break;
    }
}

char* NewValueText(const RValue& v, size_t* length)
{
    // Starts at 32 bytes and NUL-terminated, so a value that writes nothing yields "" with length
    // 0.
    int32_t capacity = 32;
    char* base = static_cast<char*>(KILN_ALLOC(static_cast<size_t>(capacity), false));
    base[0] = '\0';
    char* cursor = base;
    try {
        ValueToString(&cursor, &base, &capacity, v);
    } catch (...) {
        // The buffer is freed if the conversion throws; otherwise the caller owns it and frees it
        // with KILN_FREE.
        KILN_FREE(base);
        throw;
    }
    *length = static_cast<size_t>(cursor - base);
    return base;
}

std::string ValueToStdString(const RValue& v)
{
    // String values bypass ValueToString, so their text is taken as it stands, without quotes or
    // depth tracking.
    if (ValueKind(v) == VALUE_STRING)
        return RefString_Text(v.pRefString);
    size_t length = 0;
    char* text = NewValueText(v, &length);
    std::string out(text, length);
    KILN_FREE(text);
    return out;
}

void RepeatString(RValue* count, const RValue* text)
{
    // count receives the result in place. A count of 0 or less gives "", and a non-string text
    // repeats "": count 3 with "ab" gives "ababab".
    const int32_t n = ValueToInt32(*count);
    const char* piece = (text->kind & KIND_MASK) == VALUE_STRING ? RefString_Text(text->pRefString) : "";
    const size_t length = strlen(piece);
    const size_t times = n > 0 ? static_cast<size_t>(n) : 0;
    char* repeated = static_cast<char*>(KILN_ALLOC(length * times + 1, false));
    for (size_t i = 0; i < times; ++i)
        memcpy(repeated + i * length, piece, length);
    repeated[length * times] = '\0';
    SetStringValue(count, repeated);
    KILN_FREE(repeated);
}

// ---- scratch arena -------------------------------------------------------------------

void* Scratch_Alloc(size_t bytes)
{
    Scratch_Start();
    // Every block keeps the alignment of a value, whatever was taken before.
    bytes = (bytes + kScratchAlign - 1) & ~(kScratchAlign - 1);
    // When the request doesn't fit, the rest of the current block is left unused and a new block
    // of 1.5 times the capacity is chained, or 1.5 times the request if that is larger. From
    // 16384, a request of 20000 gets 24576 and one of 40000 gets 60000.
    if (g_scratch.remaining < bytes) {
        size_t grown = g_scratch.capacity * 3 / 2;
        if (grown < bytes)
            grown = bytes * 3 / 2;
        grown = (grown + kScratchAlign - 1) & ~(kScratchAlign - 1);
        char* block = static_cast<char*>(KILN_ALLOC(grown + kScratchLink, false));
        // The new block's link holds the previous overflow head, so Scratch_Reset can walk and
        // free every block.
        memcpy(block, &g_scratch.overflow, sizeof(char*));
        g_scratch.overflow = block;
        g_scratch.cursor = block + kScratchLink;
        g_scratch.remaining = grown;
        // The capacity records the new size so that the next reset gives base that size and the
        // same demand then fits without overflow.
        g_scratch.capacity = grown;
    }
    void* result = g_scratch.cursor;
    g_scratch.cursor += bytes;
    g_scratch.remaining -= bytes;
    return result;
}

void Scratch_Reset()
{
    Scratch_Start();
    // Overflow blocks are freed newest first; every pointer handed out since the last reset is
    // invalid afterwards.
    while (g_scratch.overflow != nullptr) {
        char* next;
        memcpy(&next, g_scratch.overflow, sizeof(char*));
        KILN_FREE(g_scratch.overflow);
        g_scratch.overflow = next;
    }
    if (g_scratch.capacity != g_scratch.baseSize) {
        // The base block's contents are no longer needed, so it is simply reallocated to the
        // largest capacity reached.
        g_scratch.base = static_cast<char*>(KILN_REALLOC(g_scratch.base, g_scratch.capacity));
        g_scratch.baseSize = g_scratch.capacity;
    }
    g_scratch.cursor = g_scratch.base;
    g_scratch.remaining = g_scratch.capacity;
}

size_t Scratch_Capacity()
{
    Scratch_Start();
    return g_scratch.capacity;
}

// ---- visited set -----------------------------------------------------------------------

namespace {

// First index whose entry is not below the object.
int32_t VisitedLowerBound(const void* object)
{
    // Compares the addresses as unsigned integers, the same order Insert keeps.
    int32_t lo = 0;
    int32_t hi = g_visitedCount;
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        if (reinterpret_cast<uintptr_t>(g_visited[mid]) < reinterpret_cast<uintptr_t>(object))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

} // namespace

int32_t VisitedSet_Insert(const void* object)
{
    // Capacity starts at 10 and then grows by half each time it fills.
    if (g_visitedCount >= g_visitedCapacity) {
        g_visitedCapacity = g_visitedCapacity < 10 ? 10 : g_visitedCapacity * 3 / 2;
        g_visited = static_cast<const void**>(
            KILN_REALLOC(g_visited, sizeof(const void*) * static_cast<size_t>(g_visitedCapacity)));
    }
    // Inserting at the lower bound keeps the set sorted. A duplicate goes in front of its equal
    // entry, and the index returned holds only until the set changes.
    const int32_t index = VisitedLowerBound(object);
    memmove(&g_visited[index + 1], &g_visited[index], sizeof(const void*) * static_cast<size_t>(g_visitedCount - index));
    g_visited[index] = object;
    ++g_visitedCount;
    return index;
}

bool VisitedSet_Find(const void* object)
{
    const int32_t index = VisitedLowerBound(object);
    return index < g_visitedCount && g_visited[index] == object;
}

void VisitedSet_RemoveAt(int32_t index, const void* object)
{
    // The index must still hold the same object; otherwise a console message is printed and the
    // set is left as it is.
    if (index < 0 || index >= g_visitedCount || g_visited[index] != object) {
        g_pConsole->Output("This should not happen\n");
        return;
    }
    memmove(&g_visited[index], &g_visited[index + 1],
            sizeof(const void*) * static_cast<size_t>(g_visitedCount - index - 1));
    --g_visitedCount;
}

int32_t VisitedSet_Count()
{
    return g_visitedCount;
}

void VisitedSet_Clear()
{
    // Keeps the storage, so later conversions reuse the capacity already grown.
    g_visitedCount = 0;
}

// ---- allocation ------------------------------------------------------------------------

void* Code_Alloc(size_t bytes)
{
    return KILN_ALLOC(bytes, false);
}

void* Code_ReAlloc(void* block, size_t bytes)
{
    return KILN_REALLOC(block, bytes);
}
