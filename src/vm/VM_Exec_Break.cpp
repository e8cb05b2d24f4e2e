// The small operations the compiler emits as break sub-operations: index
// checks, element reads of chained array accesses, the array owner and the
// statics-initialised test. The debugger's break (sub-operation 0) is in
// VM_Exec.cpp.
#include <cstring>

#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "vm/Code_Main_Entries.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Exec_Items.h"

using namespace vmitem;

RValue* g_VMCurrentArray = nullptr;
RValue* g_VMSavedArray = nullptr;

namespace {

// Indices the compiler's checked array accesses accept: 0 to 31999.
constexpr int32_t kArrayIndexLimit = 32000;
// The reserved statics member that records that the statics were set up.
constexpr int32_t kStaticsReadyId = 99999;

// A reference to an element stands for the value it points at. Only ptr
// values that carry the element-reference flag are followed: a pointer some
// other code made is never read as a value.
inline bool IsElementRef(const RValue& v)
{
    return ValueKind(v) == VALUE_PTR && v.ptr != nullptr && (v.flags & VALUE_FLAG_ELEMENT_REF) != 0;
}
// Resolved afresh at each use: a call between the operations may have
// moved or resized the array (ArrayFollowRef).
inline RValue* Followed(RValue* v)
{
    return ArrayFollowRef(v);
}

uint8_t* PushArrayElement(uint8_t* sp, VMRunContext* ctx)
{
    const int32_t index = Bytes_LoadI32(sp);
    sp += 4;
    RValue holder = LoadValue(sp);
    RValue element;
    SetUndefined(&element);
    const bool found = ArrayGetElement(&element, Followed(&holder), ctx->self, index, false, false);
    if (!found && g_ArrayOutOfRange.flag != 0) {
        RaiseRuntimeError("Variable Index [%d] out of range [%d]", g_ArrayOutOfRange.index,
                          g_ArrayOutOfRange.length);
        return sp - 4;
    }
    if (!IsElementRef(holder))
        ReleaseValue(&holder);
    else
        VM_ReleaseElementArray(ctx, sp);
    StoreValue(sp, element);
    return sp;
}

// Stores the value under the reference at the index: the last step of a
// chained array write.
uint8_t* PopArrayElement(uint8_t* sp, VMRunContext* ctx)
{
    const int32_t index = Bytes_LoadI32(sp);
    const RValue ref = LoadValue(sp + 4);
    if (!IsElementRef(ref)) {
        RaiseRuntimeError("Array setup incorrect");
        return sp;
    }
    RValue value = LoadValue(sp + 20);
    // The record's array stays a root until the store is done.
    struct Forget {
        VMRunContext* ctx;
        const uint8_t* slot;
        ~Forget() { VM_ReleaseElementArray(ctx, slot); }
    } forget{ctx, sp + 4};
    sp += 36;
    RValue refCopy = ref;
    RValue* target = ArrayFollowRef(&refCopy);
    const bool owned = GC_IsEnabled() && ValueKind(*target) == VALUE_ARRAY && target->pArray != nullptr;
    if (owned)
        PushContextStack(target->pArray);
    g_ArrayOutOfRange.flag = 0;
    try {
        ArraySetElement(target, &value, ctx->self, index);
    } catch (...) {
        if (owned)
            PopContextStack(1);
        ReleaseValue(&value);
        g_VMCurrentArray = nullptr;
        throw;
    }
    if (owned)
        PopContextStack(1);
    ReleaseValue(&value);
    g_VMCurrentArray = nullptr;
    if (g_ArrayOutOfRange.flag != 0)
        RaiseRuntimeError("Variable Index [%d] out of range [%d]", g_ArrayOutOfRange.index, g_ArrayOutOfRange.length);
    return sp;
}

// One step into a chained array write: the element at the index of the
// array under it becomes the current array (made one when it is not) and a
// reference to it replaces the array on the stack.
uint8_t* PushArrayContainer(uint8_t* sp, VMRunContext* ctx)
{
    const int32_t index = Bytes_LoadI32(sp);
    RValue holder = LoadValue(sp + 4);
    RValue* target = Followed(&holder);
    if (ValueKind(*target) != VALUE_ARRAY || target->pArray == nullptr) {
        RaiseRuntimeError("variable is not an array");
        return sp;
    }
    if (index < 0) {
        RaiseRuntimeError("Variable Index [%d] out of range [%d]", index, target->pArray->m_length);
        return sp;
    }
    if (target->pArray->m_owner == 0)
        target->pArray->m_owner = g_CurrentArrayOwner;
    RValue* element = ArrayElementRef(target, index);
    if (element == nullptr) {
        RaiseRuntimeError("Variable Index [%d] out of range [%d]", index, target->pArray->m_length);
        return sp;
    }
    if (ValueKind(*element) != VALUE_ARRAY || element->pArray == nullptr) {
        ReleaseValue(element);
        element->pArray = CreateArray();
        element->pArray->m_owner = g_CurrentArrayOwner;
        element->flags = 0;
        element->kind = VALUE_ARRAY;
    }
    // An array held by the stack slot itself keeps that reference: the
    // element reference must not outlive it. The reference names the array
    // and the index (ArrayElementRef may have copied the array on write).
    // The holder slot's reference is taken over by the element reference:
    // a chained reference forgets its record, the new one makes its own.
    sp += 4;
    if (IsElementRef(holder))
        VM_ReleaseElementArray(ctx, sp);
    StoreValue(sp, MakeElementRef(target->pArray, index));
    VM_HoldElementArray(ctx, sp, target->pArray);
    g_VMCurrentArray = element;
    return sp;
}

} // namespace

uint8_t* VM_BreakOperation(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    const uint32_t sub = word & 0xFFFF;
    switch (sub) {
    case VMBRK_CHKINDEX: {
        const int32_t index = Bytes_LoadI32(sp);
        if (index < 0)
            RaiseVMError(ctx, "Array index must be positive");
        else if (index >= kArrayIndexLimit)
            RaiseVMError(ctx, "Array index must be < %d", kArrayIndexLimit);
        return sp;
    }
    case VMBRK_PUSHAF:
        return PushArrayElement(sp, ctx);
    case VMBRK_POPAF:
        return PopArrayElement(sp, ctx);
    case VMBRK_PUSHAC:
        return PushArrayContainer(sp, ctx);
    case VMBRK_SETOWNER:
        g_CurrentArrayOwner = Bytes_LoadI32(sp);
        return sp + 4;
    case VMBRK_ISSTATICOK: {
        VXObjectBase* statics = ctx->code != nullptr ? ctx->code->GetStatics() : nullptr;
        const RValue* cell = statics != nullptr ? statics->FindSlot(kStaticsReadyId) : nullptr;
        sp -= 4;
        StoreI32(sp, cell != nullptr && ValueKind(*cell) != VALUE_UNSET ? 1 : 0);
        return sp;
    }
    case VMBRK_SETSTATIC: {
        VXObjectBase* statics = ctx->code != nullptr ? ctx->code->GetStatics() : nullptr;
        if (statics != nullptr) {
            RValue* cell = statics->FindOrAllocSlot(kStaticsReadyId);
            ReleaseValue(cell);
            *cell = NumberValue(1.0);
        }
        return sp;
    }
    case VMBRK_SAVEAREF:
        g_VMSavedArray = g_VMCurrentArray;
        return sp;
    case VMBRK_RESTOREAREF:
        g_VMCurrentArray = g_VMSavedArray;
        g_VMSavedArray = nullptr;
        return sp;
    case VMBRK_ISNULLISH: {
        const RValue top = LoadValue(sp);
        const uint32_t kind = ValueKind(top);
        const bool nullish = kind == VALUE_UNDEFINED || (kind == VALUE_PTR && top.ptr == nullptr);
        sp -= 4;
        StoreI32(sp, nullish ? 1 : 0);
        return sp;
    }
    default:
        RaiseVMError(ctx, "Unhandled break instruction %08x", sub);
        return sp;
    }
}
