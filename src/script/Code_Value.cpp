#include "script/Code_Value.h"

#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Thread_Mutex.h"
#include "script/Code_Array.h"
#include "script/Code_Object.h"

uint32_t g_StructSlotCountHint = 0;

namespace {

// Taken only around the free of a string's last reference: the count itself
// is atomic, so ordinary releases take no lock.
CMutex* StringFreeMutex()
{
    static CMutex* mutex = Mutex_Create("MemoryManagerMutex");
    return mutex;
}

RefString* NewHeader()
{
    return static_cast<RefString*>(KILN_ALLOC(sizeof(RefString), true));
}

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
        if (RefDynamicArrayOfRValue* array = v->pArray) {
            --array->m_refCount;
            if (array->m_owner == 0)
                array->m_owner = g_CurrentArrayOwner;
        }
        break;
    case VALUE_PTR:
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

void RefString_FreeLast(RefString* header)
{
    MutexLock lock(StringFreeMutex());
    if ((header->length & REFSTRING_NOT_OWNED) == 0)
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

RefString* RefString_Create(const char* text)
{
    RefString* header = NewHeader();
    header->length = text != nullptr ? static_cast<int32_t>(strlen(text)) : 0;
    header->text = DupString(text);
    header->refCount = 1;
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
    RefString* header = NewHeader();
    header->text = text;
    header->length = text != nullptr ? static_cast<int32_t>(strlen(text) | 0x80000000u) : 0;
    header->refCount = 1;
    v->pRefString = header;
    v->flags = 0;
    v->kind = VALUE_STRING;
}

void MakeStringFromStatic(RValue* v, const RefString* staticHeader)
{
    RefString* header = NewHeader();
    header->text = staticHeader->text;
    header->refCount = staticHeader->refCount;
    header->length = staticHeader->length;
    v->pRefString = header;
    v->flags = 0;
    v->kind = VALUE_STRING;
}

void SetStringFromStatic(RValue* v, const RefString* staticHeader)
{
    ReleaseValue(v);
    SetUndefined(v);
    MakeStringFromStatic(v, staticHeader);
}

char* DupString(const char* text)
{
    if (text == nullptr)
        return nullptr;
    const size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(KILN_ALLOC(n, false));
    memcpy(copy, text, n);
    return copy;
}

char* ConcatStrings(const char* a, const char* b)
{
    if (a == nullptr)
        return DupString(b);
    if (b == nullptr)
        return DupString(a);
    const size_t na = strlen(a);
    const size_t nb = strlen(b);
    char* text = static_cast<char*>(KILN_ALLOC(na + nb + 1, false));
    memcpy(text, a, na);
    memcpy(text + na, b, nb + 1);
    return text;
}

int32_t BoundedStrLen(const char* bytes, int32_t limit)
{
    if (bytes == nullptr || limit <= 0)
        return 0;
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
    ++g_ValueCellEpoch;
    return locals;
}

// ---- names -------------------------------------------------------------------

const char* KindNameOfKind(uint32_t kind)
{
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
    if ((v.kind & KIND_MASK) == VALUE_OBJECT && v.pObj != nullptr && v.pObj->m_kind == OBJECT_KIND_SCRIPTREF)
        return "method";
    return KindNameOfKind(v.kind);
}
