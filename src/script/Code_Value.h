// Script values: the 16-byte RValue that every script variable, stack slot,
// struct member and array element holds, and the reference-counted strings
// behind its string kind.
//
// This folder owns the values, strings, collected objects and arrays, the
// argument getters and text forms, the JS-style conversions and the script
// errors. The interpreter, the game world and the shell sit above it and reach
// down; where this layer needs them (calling a method, naming the current
// event, showing a dialog) it calls a hook they install at start-up.
//
// Invariants:
// - the kind is always the kind word AND 0xFFFFFF; the top bits carry the
//   nesting marks of the data-structure functions and are copied unchanged;
// - only kinds 1 (string), 2 (array) and 6 (struct or method) hold a
//   reference: bit (kind AND 31) of REF_KIND_MASK; unset (0xFFFFFF) is not one;
// - every copy of a string or array value counts one reference, every release
//   drops one; a string header and its owned text are freed exactly once, by
//   whoever drops the last reference, on whatever thread;
// - arrays and structs are never freed by a release: the collector frees them;
// - string reference counts are atomic (the collector thread releases strings
//   while the main thread copies them); nothing else here is shared between
//   threads.
//
// The copy and release fast paths are inline: a kind test and nothing else
// for plain kinds, one atomic add for strings; arrays, owned pointers and the
// freeing of a string are out of line in Code_Value.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Interpreter state read on every instruction, linked into the program
// itself and never looked up from a loaded library: the code built as
// position-independent reaches it directly instead of through the global
// offset table (one instruction less per use).
#define KILN_LINKED_IN __attribute__((visibility("hidden")))

class VXObjectBase;
class RefDynamicArrayOfRValue;

// Kind numbers of the kind word (low 24 bits).
enum RValueKind : uint32_t {
    VALUE_REAL = 0,        // double
    VALUE_STRING = 1,      // RefString* (may be null)
    VALUE_ARRAY = 2,       // RefDynamicArrayOfRValue* (may be null)
    VALUE_PTR = 3,         // raw pointer; flag VALUE_FLAG_OWNED: the value owns it
    VALUE_VEC3 = 4,
    VALUE_UNDEFINED = 5,   // payload zero
    VALUE_OBJECT = 6,      // VXObjectBase* (struct, or method when object kind 3)
    VALUE_INT32 = 7,       // low 4 bytes
    VALUE_VEC4 = 8,
    VALUE_VEC44 = 9,
    VALUE_INT64 = 10,
    VALUE_ACCESSOR = 11,   // object pointer
    VALUE_NULL = 12,
    VALUE_BOOL = 13,       // double 0.0 or 1.0
    VALUE_ITERATOR = 14,
    VALUE_REF = 15,        // 32-bit reference number
    VALUE_UNSET = 0x00FFFFFF,
};

constexpr uint32_t KIND_MASK = 0x00FFFFFF;
// Bit n set: kind n holds a counted reference (string, array, struct).
constexpr uint32_t REF_KIND_MASK = 0x46;
// Nesting marks the data-structure functions put on stored values.
constexpr uint32_t KIND_MARK_LIST = 0x40000000;
constexpr uint32_t KIND_MARK_MAP = 0x80000000;
// Flag of a ptr value that owns the pointed-to object (deleted on release).
constexpr int32_t VALUE_FLAG_OWNED = 0x8;

// Header behind a string value. 16 bytes: text, count, length.
// Bit 31 of the length: the text is not owned (constant, never freed).
// A string made here keeps its text right behind its header, in the same
// block (one allocation, one free); text put in by other code is a block of
// its own and is freed on its own. A header's block is always longer than
// the header, so no other block can start right behind it: text at that
// address is always the header's own.
struct RefString {
    const char* text;   // NUL-terminated UTF-8, or null (reads as "")
    int32_t refCount;   // values holding this header; changed atomically
    int32_t length;     // strlen of the text, bit 31 = not owned
};
static_assert(sizeof(RefString) == 16, "RefString is 16 bytes");

constexpr int32_t REFSTRING_NOT_OWNED = static_cast<int32_t>(0x80000000u);

struct RValue {
    union {
        double val;
        int32_t v32;
        int64_t v64;
        void* ptr;
        RefString* pRefString;
        RefDynamicArrayOfRValue* pArray;
        VXObjectBase* pObj;
    };
    int32_t flags;
    uint32_t kind;
};
static_assert(sizeof(RValue) == 16, "RValue is 16 bytes");
static_assert(offsetof(RValue, flags) == 8 && offsetof(RValue, kind) == 12, "RValue layout");

// Base of objects that a ptr value may own (flag VALUE_FLAG_OWNED): releasing
// such a value deletes the object through its virtual destructor.
struct IValueOwned {
    virtual ~IValueOwned() = default;
};

inline uint32_t ValueKind(const RValue& v) { return v.kind & KIND_MASK; }
inline bool IsRefKind(uint32_t kindWord) { return ((REF_KIND_MASK >> (kindWord & 31)) & 1) != 0; }

inline void SetUndefined(RValue* v)
{
    v->v64 = 0;
    v->flags = 0;
    v->kind = VALUE_UNDEFINED;
}
inline void SetReal(RValue* v, double d)
{
    v->val = d;
    v->flags = 0;
    v->kind = VALUE_REAL;
}
inline void SetUnset(RValue* v)
{
    v->v64 = 0;
    v->flags = 0;
    v->kind = VALUE_UNSET;
}

// ---- reference counting ------------------------------------------------------

void ReleaseValueSlow(RValue* v);
void CopyValueRefSlow(RValue* dest, const RValue* src);
void RefString_FreeLast(RefString* header);

// Drops one reference of a string header; the last one frees it.
// A count of 1 seen by the holder of a reference means that reference is the
// only one: no other thread holds the string, and none can take a new
// reference, as only a holder may add one. So the last reference is dropped
// without a locked operation. The acquire load orders the free after every
// other thread's earlier release (their decrements release the string).
inline void RefString_Release(RefString* header)
{
    if (header == nullptr)
        return;
    std::atomic_ref<int32_t> count(header->refCount);
    if (count.load(std::memory_order_acquire) == 1 || count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        RefString_FreeLast(header);
}
inline void RefString_AddRef(RefString* header)
{
    std::atomic_ref<int32_t>(header->refCount).fetch_add(1, std::memory_order_relaxed);
}

// Bit n set: a release of kind n may have something to drop (string, array,
// ptr). Tested on the kind word AND 31, so the plain kinds cost one bit test;
// a kind above 31 that passes it is sorted out by the exact kind below.
constexpr uint32_t RELEASE_KIND_MASK = 0x0E;

// Drops what the value holds (string reference, array reference, owned
// pointer); the kind word is left as it is.
inline void ReleaseValue(RValue* v)
{
    const uint32_t word = v->kind;
    if (__builtin_expect(((RELEASE_KIND_MASK >> (word & 31)) & 1) == 0, 1))
        return;
    if ((word & KIND_MASK) == VALUE_STRING) {
        RefString_Release(v->pRefString);
        v->pRefString = nullptr;
    } else {
        ReleaseValueSlow(v);
    }
}

// Copies the payload of a reference kind and counts the reference; the
// caller has already copied the kind word and flags.
inline void CopyValueRef(RValue* dest, const RValue* src)
{
    if ((src->kind & KIND_MASK) == VALUE_STRING) {
        dest->pRefString = src->pRefString;
        if (dest->pRefString != nullptr)
            RefString_AddRef(dest->pRefString);
    } else if (IsRefKind(src->kind)) {
        CopyValueRefSlow(dest, src);
    }
}

inline void AssignValue(RValue* dest, const RValue* src)
{
    if (dest == src)
        return;
    if (IsRefKind(dest->kind))
        ReleaseValue(dest);
    memcpy(static_cast<void*>(dest), src, sizeof(RValue));
    if (IsRefKind(dest->kind))
        CopyValueRef(dest, src);
}

// As AssignValue for a destination that holds nothing: the 16 bytes as one
// copy, then the reference counted for the reference kinds (CopyValueRef
// copies their payload again, which changes nothing).
inline void CopyValue(RValue* dest, const RValue* src)
{
    memcpy(static_cast<void*>(dest), src, sizeof(RValue));
    if (IsRefKind(dest->kind))
        CopyValueRef(dest, src);
}

// ---- strings -----------------------------------------------------------------

inline int32_t RefString_Count(const RefString* header)
{
    return std::atomic_ref<int32_t>(const_cast<RefString*>(header)->refCount).load(std::memory_order_relaxed);
}
// The text of a string header, "" for a null header or text.
inline const char* RefString_Text(const RefString* header)
{
    return header != nullptr && header->text != nullptr ? header->text : "";
}
// Text of a string value ("" for a null header or text); null for other kinds.
const char* ValueStringText(const RValue& v);

// New header with a copy of the text (null stays null), refcount 1; the
// text in the header's block. Null only when memory runs out (a null header
// is a valid empty string).
RefString* RefString_Create(const char* text);
// New string of length bytes of text that the caller writes at
// RefString_Buffer before anyone else sees it (the NUL after them is
// written here); refcount 1, null when memory runs out.
RefString* RefString_New(size_t length);
inline char* RefString_Buffer(RefString* header) { return reinterpret_cast<char*>(header + 1); }
// New string holding a copy of length bytes (no NUL among them).
RefString* RefString_CreateBytes(const char* bytes, size_t length);
// New header that takes ownership of a separate memory-manager text block
// of the given length (freed with the header's last reference).
RefString* RefString_Adopt(char* text, size_t length);
// New string of the first text followed by the second (a missing text is
// empty), one block; null when memory runs out.
RefString* RefString_Concat(const RefString* a, const RefString* b);
// The text length a header records (strlen of its text).
inline size_t RefString_Length(const RefString* header)
{
    return header != nullptr && header->text != nullptr ? static_cast<uint32_t>(header->length) & 0x7FFFFFFFu : 0;
}

void SetStringValue(RValue* v, const char* text);
void MakeStringValue(RValue* v, const char* text);
void MakeConstStringValue(RValue* v, const char* text);
void SetStringFromStatic(RValue* v, const RefString* header);
void MakeStringFromStatic(RValue* v, const RefString* header);

// New memory-manager block holding a copy of the text; null for null.
char* DupString(const char* text);
// The first text followed by the second; a copy of the other when one is
// null; null when both are.
char* ConcatStrings(const char* a, const char* b);
// Offset of the first NUL within limit bytes, else limit.
int32_t BoundedStrLen(const char* bytes, int32_t limit);
void Code_Free(void* block);

// ---- values of collected objects ---------------------------------------------

// Slot-count hint for new structs, set by the interpreter's variable loader
// from the number of member names it knows.
extern uint32_t g_StructSlotCountHint;

void MakeStructValue(RValue* v);
VXObjectBase* CreateLocalsStruct(uint32_t slotCount);

// ---- names and numbers -------------------------------------------------------

const char* KindName(const RValue& v);
const char* KindNameOfKind(uint32_t kind);  // by number; structs always "struct"

double ValueToReal(const RValue& v);
inline double ValueToRealFast(const RValue& v)
{
    return (v.kind & KIND_MASK) == VALUE_REAL ? v.val : ValueToReal(v);
}
