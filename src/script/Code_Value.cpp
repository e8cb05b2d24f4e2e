/*
 * Holds the slow paths of value release and copy, the reference-counted string headers, and
 * helpers that build string and struct values. An RValue carries a kind (read through KIND_MASK),
 * flags and one pointer, and release and copy switch on that kind. A RefString header either has
 * its text right behind it in one block (RefString_New) or is a bare header whose text lives
 * elsewhere: adopted from the caller, or borrowed from a constant or static header.
 * RefString_FreeLast uses the header's length bits and the text address to decide whether the text
 * is freed with the header.
 */
#include "script/Code_Value.h"

#include <cstring>

#include "foundation/MemoryManager.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_Object.h"

// Slot count that MakeStructValue passes to AllocObject for every struct it makes; it starts at 0.
uint32_t g_StructSlotCountHint = 0;

namespace {

// A header whose text is not behind it still takes one byte more than the
// header, so that no other block can start at the address its own text
// would have (see RefString).
constexpr size_t kBareHeaderBlock = sizeof(RefString) + 1;

// Address just past the header, where RefString_New puts the text; RefString_FreeLast compares
// against it to tell inline text from text in a block of its own.
inline const char* InlineText(const RefString* header) { return reinterpret_cast<const char*>(header + 1); }

// Returns a header with null text, length 0 and count 1, with the byte after it set to 0, or null
// when the allocation fails.
RefString* NewBareHeader()
{
    auto* header = static_cast<RefString*>(KILN_ALLOC(kBareHeaderBlock, false));
    if (header == nullptr)
        return nullptr;
    header->text = nullptr;
    header->refCount = 1;
    header->length = 0;
    reinterpret_cast<char*>(header + 1)[0] = '\0';
    return header;
}

// Keeps the int32 length non-negative: 3,000,000,000 becomes 2,147,483,647.
inline int32_t ClampLength(size_t length) { return static_cast<int32_t>(length > 0x7FFFFFFF ? 0x7FFFFFFF : length); }

} // namespace

// ---- reference counting ------------------------------------------------------

void ReleaseValueSlow(RValue* v)
{
    switch (v->kind & KIND_MASK) {
    case VALUE_STRING:
        if (v->pRefString != nullptr)
            RefString_Release(v->pRefString);
        v->pRefString = nullptr;
        break;
    case VALUE_ARRAY:
        // The array is not freed here, even when the count reaches 0; if it has no owner yet, it
        // takes g_CurrentArrayOwner.
        if (RefDynamicArrayOfRValue* array = v->pArray) {
            --array->m_refCount;
            if (array->m_owner == 0)
                array->m_owner = g_CurrentArrayOwner;
        }
        break;
    case VALUE_PTR:
        // Only pointers flagged as owned are deleted; other pointers are left alone.
        if ((v->flags & VALUE_FLAG_OWNED) != 0 && v->ptr != nullptr) {
            delete static_cast<IValueOwned*>(v->ptr);
            // A second release of the same value must not delete again.
            v->ptr = nullptr;
        }
        break;
    default:
        break;
    }
}

void CopyValueRefSlow(RValue* dest, const RValue* src)
{
    // Only the pointer and its reference are set here; dest's kind and flags are not touched.
    // Objects and arrays are also passed to GC_WriteBarrier with the top context stack.
    switch (src->kind & KIND_MASK) {
    case VALUE_STRING:
        dest->pRefString = src->pRefString;
        if (dest->pRefString != nullptr)
            RefString_AddRef(dest->pRefString);
        break;
    case VALUE_OBJECT:
        dest->pObj = src->pObj;
        if (dest->pObj != nullptr)
            GC_WriteBarrier(TopContextStack(), dest->pObj);
        break;
    case VALUE_ARRAY:
        dest->pArray = src->pArray;
        if (RefDynamicArrayOfRValue* array = dest->pArray) {
            ++array->m_refCount;
            if (array->m_owner == 0)
                array->m_owner = g_CurrentArrayOwner;
            GC_WriteBarrier(TopContextStack(), array);
        }
        break;
    default:
        break;
    }
}

// ---- strings -----------------------------------------------------------------

// The count is atomic and only the holder of the last reference gets here,
// so the free needs no lock of its own (the memory manager keeps its blocks
// safe across threads).
void RefString_FreeLast(RefString* header)
{
    // Text is freed on its own only when it is owned and lies outside the header's block; inline
    // text goes with the header.
    if ((header->length & REFSTRING_NOT_OWNED) == 0 && header->text != InlineText(header))
        KILN_FREE(const_cast<char*>(header->text));
    header->text = nullptr;
    header->length = 0;
    KILN_FREE(header);
}

const char* ValueStringText(const RValue& v)
{
    if ((v.kind & KIND_MASK) != VALUE_STRING)
        return nullptr;
    return RefString_Text(v.pRefString);
}

RefString* RefString_New(size_t length)
{
    // Header, text and terminator must together fit in 0x7FFFFFFF bytes; the reported size counts
    // the terminator.
    if (length > size_t(0x7FFFFFFF) - sizeof(RefString) - 1) {
        // The length field cannot hold it.
        RaiseRuntimeError("Memory allocation failed: Attempting to allocate %llu bytes\n",
                          static_cast<unsigned long long>(length) + 1);
        return nullptr;
    }
    // Header and text share one block; text points into it and its terminator is written here, so
    // callers fill only the first length bytes.
    auto* header = static_cast<RefString*>(KILN_ALLOC(sizeof(RefString) + length + 1, false));
    if (header == nullptr)
        return nullptr;
    char* text = RefString_Buffer(header);
    text[length] = '\0';
    header->text = text;
    header->refCount = 1;
    header->length = static_cast<int32_t>(length);
    return header;
}

RefString* RefString_CreateBytes(const char* bytes, size_t length)
{
    RefString* header = RefString_New(length);
    if (header != nullptr)
        memcpy(RefString_Buffer(header), bytes, length);
    return header;
}

RefString* RefString_Create(const char* text)
{
    // A null text gives an empty bare header rather than null.
    if (text == nullptr)
        return NewBareHeader();
    return RefString_CreateBytes(text, strlen(text));
}

RefString* RefString_Adopt(char* text, size_t length)
{
    // Ownership of text passes in; if no header can be made, the text is freed so it does not
    // leak.
    RefString* header = NewBareHeader();
    if (header == nullptr) {
        KILN_FREE(text);
        return nullptr;
    }
    header->text = text;
    header->length = text != nullptr ? ClampLength(length) : 0;
    return header;
}

RefString* RefString_Concat(const RefString* a, const RefString* b)
{
    // Reads a->text and b->text directly, so bare and borrowed headers work too. For "ab" and
    // "cde", New(5) is filled with 2 bytes, then 3 bytes at offset 2, and New has already set the
    // terminator.
    const size_t la = RefString_Length(a);
    const size_t lb = RefString_Length(b);
    RefString* header = RefString_New(la + lb);
    if (header == nullptr)
        return nullptr;
    char* text = RefString_Buffer(header);
    if (la != 0)
        memcpy(text, a->text, la);
    if (lb != 0)
        memcpy(text + la, b->text, lb);
    return header;
}

void MakeStringValue(RValue* v, const char* text)
{
    v->pRefString = RefString_Create(text);
    v->flags = 0;
    v->kind = VALUE_STRING;
}

void SetStringValue(RValue* v, const char* text)
{
    // The new header is made first: the text may belong to the old one.
    RefString* header = RefString_Create(text);
    ReleaseValue(v);
    v->pRefString = header;
    v->flags = 0;
    v->kind = VALUE_STRING;
}

void MakeConstStringValue(RValue* v, const char* text)
{
    // The caller's text is borrowed, not copied, and the top bit of the length is set along with
    // strlen; with null text the header stays empty.
    RefString* header = NewBareHeader();
    if (header != nullptr && text != nullptr) {
        header->text = text;
        header->length = static_cast<int32_t>(strlen(text) | 0x80000000u);
    }
    v->pRefString = header;
    v->flags = 0;
    v->kind = VALUE_STRING;
}

void MakeStringFromStatic(RValue* v, const RefString* staticHeader)
{
    RefString* header = NewBareHeader();
    if (header != nullptr) {
        // All three fields, refCount included, are copied from the static header into a new block;
        // the text itself is shared.
        header->text = staticHeader->text;
        header->refCount = staticHeader->refCount;
        header->length = staticHeader->length;
    }
    v->pRefString = header;
    v->flags = 0;
    v->kind = VALUE_STRING;
}

void SetStringFromStatic(RValue* v, const RefString* staticHeader)
{
    // The old value is released and set undefined before the new header is stored.
    ReleaseValue(v);
    SetUndefined(v);
    MakeStringFromStatic(v, staticHeader);
}

char* DupString(const char* text)
{
    if (text == nullptr)
        return nullptr;
    // The count includes the terminator, so the copy is NUL-terminated.
    const size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(KILN_ALLOC(n, false));
    memcpy(copy, text, n);
    return copy;
}

char* ConcatStrings(const char* a, const char* b)
{
    // If one side is null the result is a copy of the other; if both are null the result is null.
    if (a == nullptr)
        return DupString(b);
    if (b == nullptr)
        return DupString(a);
    const size_t na = strlen(a);
    const size_t nb = strlen(b);
    char* text = static_cast<char*>(KILN_ALLOC(na + nb + 1, false));
    memcpy(text, a, na);
    // Copies nb + 1 bytes so that b's terminator ends the result.
    memcpy(text + na, b, nb + 1);
    return text;
}

int32_t BoundedStrLen(const char* bytes, int32_t limit)
{
    if (bytes == nullptr || limit <= 0)
        return 0;
    // Counts the bytes before the first NUL, looking at no more than limit bytes: "ab\0cd" with
    // limit 5 gives 2, "abcd" with limit 3 gives 3.
    const void* nul = memchr(bytes, 0, static_cast<size_t>(limit));
    return nul != nullptr ? static_cast<int32_t>(static_cast<const char*>(nul) - bytes) : limit;
}

void Code_Free(void* block)
{
    KILN_FREE(block);
}

// ---- values of collected objects ---------------------------------------------

void MakeStructValue(RValue* v)
{
    v->pObj = AllocObject(g_StructSlotCountHint, VALUE_UNSET, OBJECT_KIND_STRUCT);
    v->flags = 0;
    v->kind = VALUE_OBJECT;
}

VXObjectBase* CreateLocalsStruct(uint32_t slotCount)
{
    VXObjectBase* locals = AllocObject(slotCount, VALUE_UNSET, OBJECT_KIND_STRUCT);
    locals->m_class = "Locals";
    // Every new locals struct advances g_ValueCellEpoch.
    ++g_ValueCellEpoch;
    return locals;
}

// ---- names -------------------------------------------------------------------

const char* KindNameOfKind(uint32_t kind)
{
    // Only the masked kind bits are compared; any other value yields "unknown".
    switch (kind & KIND_MASK) {
    case VALUE_REAL: return "number";
    case VALUE_STRING: return "string";
    case VALUE_ARRAY: return "array";
    case VALUE_PTR: return "ptr";
    case VALUE_VEC3: return "vec3";
    case VALUE_UNDEFINED: return "undefined";
    case VALUE_OBJECT: return "struct";
    case VALUE_INT32: return "int32";
    case VALUE_VEC4: return "vec4";
    case VALUE_VEC44: return "vec44";
    case VALUE_INT64: return "int64";
    case VALUE_ACCESSOR: return "accessor";
    case VALUE_NULL: return "null";
    case VALUE_BOOL: return "bool";
    case VALUE_ITERATOR: return "iterator";
    case VALUE_REF: return "ref";
    default: return "unknown";
    }
}

const char* KindName(const RValue& v)
{
    // An object of kind OBJECT_KIND_SCRIPTREF is named "method", while any other object falls
    // through to "struct".
    if ((v.kind & KIND_MASK) == VALUE_OBJECT && v.pObj != nullptr && v.pObj->m_kind == OBJECT_KIND_SCRIPTREF)
        return "method";
    return KindNameOfKind(v.kind);
}
