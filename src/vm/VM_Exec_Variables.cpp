// The variable instructions: push with a variable operand, pushv, push.l,
// push.g, push.b, pop and popv (with the local fast path and the reorder
// form) and dup. The reads and writes themselves are the variable access
// unit's (Code_VariableAccess.h); here the reference word is decoded, the
// instance selector chosen and the errors reported.
#include <cstddef>
#include <cstring>

#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/JS_Convert.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableAccess.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Exec_Elements.h"
#include "vm/VM_Exec_Items.h"
#include "vm/VM_MemberCache.h"

using namespace vmitem;
using namespace vmelem;

bool g_VMBadRefsIgnore = false;
VMMemberCacheEntry g_VMMemberCache[VM_MEMBER_CACHE_SIZE];

[[gnu::noinline]] RValue* VM_FillMemberCell(VMMemberCacheEntry& e, VXObjectBase* object, int32_t id)
{
    RValue* cell = object->FindSlot(id);
    if (cell != nullptr && object->m_serial != 0)
        e = VMMemberCacheEntry{object, g_ValueCellFreeEpoch, cell, object->m_serial, id};
    return cell;
}

VMMemberPairEntry g_VMMemberPairCache[VM_MEMBER_CACHE_SIZE];

[[gnu::noinline]] const RValue* VM_FillMemberPair(uint32_t slot, VXObjectBase* holder, int32_t holderId,
                                                  uint32_t objectSlot, int32_t objectId, VXObjectBase** structObject)
{
    if (holder->m_kind == OBJECT_KIND_INSTANCE && holderId <= 9999)
        return nullptr;
    const RValue* const holderCell = VM_CachedMemberCellAt(slot, holder, holderId);
    if (holderCell == nullptr || (holderCell->kind & KIND_MASK) != VALUE_OBJECT)
        return nullptr;
    VXObjectBase* const object = holderCell->pObj;
    *structObject = object;
    if (object == nullptr || object->m_kind == OBJECT_KIND_PROPERTY ||
        (object->m_kind == OBJECT_KIND_INSTANCE && objectId <= 9999))
        return nullptr;
    const RValue* const objectCell = VM_CachedMemberCellAt(objectSlot, object, objectId);
    if (objectCell == nullptr)
        return nullptr;
    if (holder->m_serial != 0 && object->m_serial != 0)
        g_VMMemberPairCache[slot & (VM_MEMBER_CACHE_SIZE - 1)] =
            VMMemberPairEntry{holder,          object,         holderCell, objectCell, g_ValueCellFreeEpoch,
                              holder->m_serial, object->m_serial, holderId,   objectId,   0};
    return objectCell;
}

namespace {

// Size of a stack item of an instruction type; 0 for types without one.
inline int32_t VarItemSize(uint32_t type)
{
    switch (type) {
    case VMT_DOUBLE:
    case VMT_LONG:
    case VMT_STRING: return 8;
    case VMT_FLOAT:
    case VMT_INT:
    case VMT_BOOL: return 4;
    case VMT_VAR: return 16;
    default: return 0;
    }
}

// The end of the running function's own items: its frame (the block end
// when there is none). Instructions that reach into items never go past it.
inline uint8_t* ItemsEnd(const VMRunContext* ctx)
{
    return ctx->frame != nullptr ? reinterpret_cast<uint8_t*>(ctx->frame) : ctx->stackBlock + ctx->blockSize;
}

// A decoded variable reference.
struct VarRef {
    int32_t id = 0;
    int32_t index = ARRAY_INDEX_WHOLE;
    int32_t instance = 0;
    bool arrayFlag = false;
};

// Pops the index (on top) and the instance as the reference word says.
uint8_t* DecodeRef(uint32_t word, uint32_t ref, uint8_t* sp, bool read, VarRef* out)
{
    out->id = int32_t(ref & VMREF_ID_MASK);
    out->arrayFlag = (ref & VMREF_ARRAY) != 0;
    const bool noIndex = (ref & VMREF_NO_INDEX) != 0;
    if (!noIndex || (read && out->arrayFlag)) {
        out->index = Bytes_LoadI32(sp);
        sp += 4;
    }
    if (ref & VMREF_IMM_INSTANCE) {
        out->instance = VMI_Immediate(word);
    } else {
        out->instance = Bytes_LoadI32(sp);
        sp += 4;
    }
    if (ref & VMREF_INSTANCE_ID)
        out->instance += 100000;
    // -9 and -10 take values off the stack: only the immediate form may name
    // them (the bytecode verifier knows its stack effect); an instance read
    // from the stack names no instance instead.
    if ((out->instance == VMINST_STACKTOP || out->instance == VMINST_CONTAINER) &&
        ((ref & VMREF_IMM_INSTANCE) == 0 || (ref & VMREF_INSTANCE_ID) != 0))
        out->instance = VMINST_NOONE;
    return sp;
}

// Names the owner of the cell being read for one element read.
struct SlotOwner {
    explicit SlotOwner(VXObjectBase* owner) { g_pCurrentSlotOwner = owner; }
    ~SlotOwner() { g_pCurrentSlotOwner = nullptr; }
};
struct ContextScope {
    explicit ContextScope(VXObjectBase* object) { PushContextStack(object); }
    ~ContextScope() { PopContextStack(1); }
};

inline bool IsArray(const RValue& v) { return ValueKind(v) == VALUE_ARRAY; }

void MakeArrayCell(RValue* cell, VXObjectBase* owner)
{
    RefDynamicArrayOfRValue* array = CreateArray();
    ReleaseValue(cell);
    cell->pArray = array;
    cell->flags = 0;
    cell->kind = VALUE_ARRAY;
    GC_WriteBarrier(owner, array);
}

bool ReadCellElement(VXObjectBase* owner, RValue* cell, const VarRef& r, RValue* out)
{
    if (r.arrayFlag && !IsArray(*cell))
        MakeArrayCell(cell, owner);
    SlotOwner scope(owner);
    return ArrayGetElement(out, cell, owner, r.index, r.arrayFlag, r.arrayFlag);
}

// A plain read that found its cell: the lookup's flags say nothing went
// wrong, then the cell is pushed.
inline uint8_t* PushFoundCell(uint8_t* sp, const RValue* cell)
{
    g_VariableNotFound = false;
    g_ArrayOutOfRange.flag = 0;
    g_pCurrentSlotOwner = nullptr;
    return PushPlainOrString(sp, cell);
}

inline bool HasLocals(VMRunContext* ctx)
{
    VXObjectBase* locals = VM_RunningLocals(ctx);
    return locals != nullptr && locals->m_slotCount != 0;
}

// ---- local cells ---------------------------------------------------------------------------------

// The entry of the context's cell cache for a local id, in the bank that
// holds for the running struct (made so first); null for an id past the
// cached slots.
inline RValue** LocalCellEntry(VMRunContext* ctx, int32_t id)
{
    const uint32_t slot = uint32_t(id) - uint32_t(VM_FIRST_LOCAL_ID);
    if (slot >= VM_LOCAL_CELL_COUNT)
        return nullptr;
    VMLocalCells* bank = &ctx->cellBanks[ctx->cellBank];
    if (__builtin_expect(bank->owner != ctx->locals || bank->epoch != g_ValueCellEpoch, 0)) {
        // The other bank, emptied unless it holds (the one used less lately
        // goes).
        ctx->cellBank ^= 1;
        bank = &ctx->cellBanks[ctx->cellBank];
        if (bank->owner != ctx->locals || bank->epoch != g_ValueCellEpoch) {
            memset(static_cast<void*>(bank->cells), 0, sizeof bank->cells);
            bank->owner = ctx->locals;
            bank->epoch = g_ValueCellEpoch;
        }
    }
    return &bank->cells[slot];
}

// ctx->locals->FindSlot(id) (locals present), through the cache.
inline RValue* FindLocalCell(VMRunContext* ctx, int32_t id)
{
    RValue** entry = LocalCellEntry(ctx, id);
    if (entry == nullptr)
        return ctx->locals->FindSlot(id);
    if (*entry == nullptr)
        *entry = ctx->locals->FindSlot(id);
    return *entry;
}

// ctx->locals->FindOrAllocSlot(id) (locals present), through the cache.
inline RValue* FindOrAllocLocalCell(VMRunContext* ctx, int32_t id)
{
    RValue** entry = LocalCellEntry(ctx, id);
    if (entry == nullptr)
        return ctx->locals->FindOrAllocSlot(id);
    if (*entry == nullptr)
        *entry = ctx->locals->FindOrAllocSlot(id);
    return *entry;
}

bool ReadLocal(VMRunContext* ctx, const VarRef& r, RValue* out)
{
    if (!HasLocals(ctx))
        return false;
    return ReadCellElement(ctx->locals, FindOrAllocLocalCell(ctx, r.id), r, out);
}

// The first enclosing locals struct whose slot count covers the id and
// whose cell for it is set.
RValue* EnclosingLocalCell(VMRunContext* ctx, int32_t id, VXObjectBase** owner)
{
    const int64_t slot = int64_t(id) - 100000;
    for (VXObjectBase* s = VM_RunningLocals(ctx); s != nullptr; s = s->m_pPrevPoolOrScope) {
        if (slot < 0 || int64_t(s->m_slotCount) <= slot)
            continue;
        RValue* cell = s->FindSlot(id);
        if (cell != nullptr && ValueKind(*cell) != VALUE_UNSET) {
            *owner = s;
            return cell;
        }
    }
    return nullptr;
}

// The cell of an argument-scope reference (-13): argument n of the running
// function at depth 0 (null beyond its arguments), else element n of the
// argument array saved d scopes out. Raises when that scope does not exist.
RValue* ArgumentScopeCell(VMRunContext* ctx, int32_t id, VXObjectBase** owner, int32_t* element)
{
    const int32_t n = id & 0xFF;
    const int32_t depth = (id >> 8) & 0xFF;
    *owner = nullptr;
    *element = ARRAY_INDEX_WHOLE;
    if (depth == 0) {
        // Arguments past the count the function has are not on the stack.
        return n < ctx->argCount ? &ctx->args[n] : nullptr;
    }
    VXObjectBase* scope = VM_RunningLocals(ctx);
    for (int32_t i = 0; i < depth && scope != nullptr; ++i)
        scope = scope->m_pPrevPoolOrScope;
    RValue* record = scope != nullptr ? scope->FindSlot(0) : nullptr;
    RValue* saved = record != nullptr && ValueKind(*record) == VALUE_OBJECT && record->pObj != nullptr
                        ? record->pObj->FindSlot(1)
                        : nullptr;
    if (saved == nullptr) {
        RaiseVMError(ctx, "Unable to find any instance for argument scope '%d / %d'", n, depth);
        return nullptr;
    }
    *owner = record->pObj;
    *element = n;
    return saved;
}

// Argument number of an arguments reference (-15); -1 when the id is not an
// argument row.
int32_t ArgumentNumber(const VarRef& r, bool* indexed)
{
    const int32_t first = Variable_BuiltinInstanceCount();
    *indexed = false;
    if (r.id <= first)
        return -2;
    if (r.id == first + 1)
        return r.index;  // argument[i]
    *indexed = r.index != ARRAY_INDEX_WHOLE;
    return r.id - first - 2;
}

const char* VarName(int32_t id) { return Variable_GetName(id); }

// The object a stack value names (-9). Null after an error, or with
// *undefinedOut set when an undefined target is tolerated.
VXObjectBase* ObjectOfValue(VMRunContext* ctx, const RValue& v, const VarRef& r, bool* tolerated, bool write)
{
    *tolerated = false;
    switch (ValueKind(v)) {
    case VALUE_OBJECT:
        if (v.pObj != nullptr)
            return v.pObj;
        break;
    case VALUE_PTR:
        // A raw pointer is never taken for an object: nothing says what it
        // points to.
        RaiseVMError(ctx, "%s :: Execution Error - a ptr value cannot be used as an instance or struct (variable %s)",
                     write ? "Pop" : "Push", VarName(r.id));
        return nullptr;
    case VALUE_REAL:
    case VALUE_STRING:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_BOOL:
    case VALUE_REF: {
        const int32_t target = ValueKind(v) == VALUE_INT32 || ValueKind(v) == VALUE_REF
                                   ? v.v32
                                   : Truncate32(ValueToReal(v));
        VXObjectBase* instance = nullptr;
        if (target >= 100000)
            instance = g_VariableInstanceHooks.findById != nullptr ? g_VariableInstanceHooks.findById(target) : nullptr;
        else if (target >= 0)
            instance = g_VariableInstanceHooks.firstOfObject != nullptr
                           ? g_VariableInstanceHooks.firstOfObject(target)
                           : nullptr;
        if (instance == nullptr)
            RaiseVMError(ctx, "Unable to find instance for object index %d", target);
        return instance;
    }
    case VALUE_UNDEFINED:
    case VALUE_UNSET:
        break;
    default:
        RaiseRuntimeError("Unable to get object for index %d\n", v.v32);
        return nullptr;
    }
    if (g_VMBadRefsIgnore) {
        *tolerated = true;
        return nullptr;
    }
    char message[2048];
    snprintf(message, sizeof message, "Variable %s.%s(%d, %d) cannot be resolved.", KindName(v), VarName(r.id), r.id,
             r.index);
    if (ValueKind(v) == VALUE_UNSET)
        ThrowReferenceError(message);
    else
        RaiseJSError(message);
    return nullptr;
}

// The member name of an array-style key; false when it has none.
bool KeyText(const RValue& key, RValue* text)
{
    SetUndefined(text);
    if (JS_ToString(text, key) != 0 || ValueKind(*text) != VALUE_STRING) {
        ReleaseValue(text);
        SetUndefined(text);
        return false;
    }
    return true;
}

// ---- reads by instance --------------------------------------------------------------------------------

bool ReadByInstance(VMRunContext* ctx, const VarRef& r, RValue* out, uint8_t** sp)
{
    const int32_t inst = r.instance;
    if (inst >= 0 || inst == -3 || inst < -16)
        return Variable_GetValueOfTarget(inst, r.id, r.index, out, r.arrayFlag, r.arrayFlag);
    switch (inst) {
    case -1: return Variable_GetValue(ctx->self, r.id, r.index, out, r.arrayFlag, r.arrayFlag);
    case -2: return Variable_GetValue(ctx->other, r.id, r.index, out, r.arrayFlag, r.arrayFlag);
    case -4: g_VariableNotFound = true; return false;
    case -5: return Global_GetDirect(r.id, r.index, out, r.arrayFlag, r.arrayFlag);
    case -6: {
        if (Variable_IsGlobalDeclared(r.id))
            return Global_GetDirect(r.id, r.index, out, r.arrayFlag, r.arrayFlag);
        if (r.id >= Variable_BuiltinInstanceCount() && r.id <= 9999) {
            if (g_BuiltinVariableAccessHooks.get == nullptr)
                return false;
            return g_BuiltinVariableAccessHooks.get(r.id, ctx->self, r.index, out);
        }
        return Variable_GetValue(ctx->self, r.id, r.index, out, r.arrayFlag, r.arrayFlag);
    }
    case -7: return ReadLocal(ctx, r, out);
    case -8:
        if (r.id >= 100000 && ReadLocal(ctx, r, out) && ValueKind(*out) != VALUE_UNSET)
            return true;
        return Variable_GetValue(ctx->self, r.id, r.index, out, r.arrayFlag, r.arrayFlag);
    case -9: {
        ItemRelease target;
        target.Take(LoadValue(*sp));
        *sp += 16;
        bool tolerated;
        VXObjectBase* object = ObjectOfValue(ctx, target.value, r, &tolerated, false);
        if (tolerated) {
            SetUndefined(out);
            return true;
        }
        return object != nullptr && Variable_GetValue(object, r.id, r.index, out, r.arrayFlag, r.arrayFlag);
    }
    case -10: {
        ItemRelease container, key;
        container.Take(LoadValue(*sp));
        key.Take(LoadValue(*sp + 16));
        *sp += 32;
        RValue& c = container.value;
        if (IsArray(c)) {
            return ArrayGetElement(out, &c, ctx->self, Truncate32(ValueToReal(key.value)), false, false);
        }
        if (ValueKind(c) == VALUE_OBJECT && c.pObj != nullptr) {
            RValue name;
            if (!KeyText(key.value, &name)) {
                RaiseJSError("could not convert array-style access key to a string");
                return false;
            }
            Object_GetNamed(c.pObj, out, RefString_Text(name.pRefString));
            ReleaseValue(&name);
            if (ValueKind(*out) == VALUE_UNSET)
                SetUndefined(out);
            return true;
        }
        if (g_VMBadRefsIgnore) {
            SetUndefined(out);
            return true;
        }
        char message[2048];
        snprintf(message, sizeof message, "Variable %s.%s(%d, %d) cannot be resolved.", KindName(c),
                 KindName(key.value), r.id, r.index);
        if (ValueKind(c) == VALUE_UNSET)
            ThrowReferenceError(message);
        else
            RaiseJSError(message);
        return false;
    }
    case -11: return Global_Get(r.id, r.index, out);
    case -12: {
        VXObjectBase* owner = nullptr;
        RValue* cell = EnclosingLocalCell(ctx, r.id, &owner);
        return cell != nullptr && ReadCellElement(owner, cell, r, out);
    }
    case -13: {
        VXObjectBase* owner;
        int32_t element;
        RValue* cell = ArgumentScopeCell(ctx, r.id, &owner, &element);
        if (cell == nullptr) {
            SetUndefined(out);
            return true;
        }
        SlotOwner scope(owner);
        return ArrayGetElement(out, cell, owner, element, false, false);
    }
    case -14: SetUnset(out); return true;
    case -15: {
        bool indexed;
        const int32_t n = ArgumentNumber(r, &indexed);
        if (n == -2)
            return false;
        if (n < 0 || n >= ctx->argCount) {
            SetUndefined(out);
            return true;
        }
        return ArrayGetElement(out, &ctx->args[n], ctx->self, indexed ? r.index : ARRAY_INDEX_WHOLE, false, false);
    }
    case -16: {
        VXObjectBase* statics = ctx->code != nullptr ? ctx->code->GetStatics() : nullptr;
        if (RValue* cell = statics != nullptr ? statics->FindSlot(r.id) : nullptr)
            return ReadCellElement(statics, cell, r, out);
        VXObjectBase* proto = ctx->self != nullptr ? ctx->self->m_prototype : nullptr;
        return Variable_GetValue(proto, r.id, r.index, out, r.arrayFlag, r.arrayFlag);
    }
    default: return false;
    }
}

// ---- stores by instance --------------------------------------------------------------------------------

void RaiseInvalidObject(VMRunContext* ctx, const VarRef& r)
{
    RaiseVMError(ctx, "Pop :: Execution Error - Variable references invalid object (%d).%s", r.instance, VarName(r.id));
}

bool StoreCell(VXObjectBase* owner, RValue* cell, int32_t index, const RValue* value)
{
    ContextScope scope(owner);
    ArraySetElement(cell, value, owner, index);
    return true;
}

bool StoreByInstance(VMRunContext* ctx, const VarRef& r, const RValue* value, uint8_t** sp)
{
    const int32_t inst = r.instance;
    if (inst >= 0)
        return Variable_SetValueByTarget(inst, r.id, r.index, value);
    switch (inst) {
    case -1: return Variable_SetValue(ctx->self, r.id, r.index, value);
    case -2: return Variable_SetValue(ctx->other, r.id, r.index, value);
    case -5: Global_SetDirect(r.id, r.index, value); return true;
    case -6: {
        if (Variable_IsGlobalDeclared(r.id)) {
            Global_SetDirect(r.id, r.index, value);
            return true;
        }
        if (r.id >= Variable_BuiltinInstanceCount() && r.id <= 9999) {
            const bool hasSetter = g_BuiltinVariableAccessHooks.set != nullptr &&
                                   (g_BuiltinVariableAccessHooks.hasSetter == nullptr ||
                                    g_BuiltinVariableAccessHooks.hasSetter(r.id));
            if (hasSetter)
                return g_BuiltinVariableAccessHooks.set(r.id, ctx->self, r.index, value);
            RaiseRuntimeError("unable to set built in variable %s\n", Variable_BuiltinName(r.id));
            return false;
        }
        return Variable_SetValue(ctx->self, r.id, r.index, value);
    }
    case -7:
        if (!HasLocals(ctx))
            return true;  // nowhere to store: dropped without an error
        return StoreCell(ctx->locals, FindOrAllocLocalCell(ctx, r.id), r.index, value);
    case -8:
        if (Variable_IsGlobalDeclared(r.id)) {
            Global_SetDirect(r.id, r.index, value);
            return true;
        }
        return Variable_SetValue(ctx->self, r.id, r.index, value);
    case -9: {
        ItemRelease target;
        target.Take(LoadValue(*sp));
        *sp += 16;
        const RValue& t = target.value;
        switch (ValueKind(t)) {
        case VALUE_REAL:
        case VALUE_INT32:
        case VALUE_INT64:
        case VALUE_BOOL:
        case VALUE_REF: {
            const int32_t n = ValueKind(t) == VALUE_INT32 || ValueKind(t) == VALUE_REF ? t.v32
                                                                                         : Truncate32(ValueToReal(t));
            return Variable_SetValueByTarget(n, r.id, r.index, value);
        }
        case VALUE_OBJECT:
            if (t.pObj != nullptr)
                return Variable_SetValue(t.pObj, r.id, r.index, value);
            break;
        case VALUE_PTR: {
            bool tolerated;
            ObjectOfValue(ctx, t, r, &tolerated, true);  // raises
            return true;
        }
        default: break;
        }
        if (g_VMBadRefsIgnore)
            return true;
        char message[2048];
        snprintf(message, sizeof message, "Variable %s.%s(%d, %d) cannot be resolved.", KindName(t), VarName(r.id),
                 r.id, r.index);
        RaiseJSError(message);
        return true;
    }
    case -10: {
        ItemRelease container, key;
        container.Take(LoadValue(*sp));
        key.Take(LoadValue(*sp + 16));
        *sp += 32;
        RValue& c = container.value;
        if (IsArray(c)) {
            ArraySetElement(&c, value, ctx->self, Truncate32(ValueToReal(key.value)));
            return true;
        }
        if (ValueKind(c) == VALUE_OBJECT && c.pObj != nullptr) {
            RValue name;
            if (!KeyText(key.value, &name)) {
                RaiseJSError("could not convert array-style access key to a string");
                return true;
            }
            const int32_t id = Struct_GetOrAddMemberId(RefString_Text(name.pRefString));
            ReleaseValue(&name);
            return Variable_SetValue(c.pObj, id, ARRAY_INDEX_WHOLE, value);
        }
        if (g_VMBadRefsIgnore)
            return true;
        RValue name;
        const bool named = KeyText(key.value, &name);
        char message[2048];
        snprintf(message, sizeof message, "Variable %s[%s](%d, %d) cannot be resolved.", KindName(c),
                 named ? RefString_Text(name.pRefString) : KindName(key.value), r.id, r.index);
        ReleaseValue(&name);
        RaiseJSError(message);
        return true;
    }
    case -11: Global_Set(r.id, r.index, value); return true;
    case -12: {
        VXObjectBase* owner = nullptr;
        RValue* cell = EnclosingLocalCell(ctx, r.id, &owner);
        return cell != nullptr && StoreCell(owner, cell, r.index, value);
    }
    case -13: {
        VXObjectBase* owner;
        int32_t element;
        RValue* cell = ArgumentScopeCell(ctx, r.id, &owner, &element);
        if (cell == nullptr)
            return true;  // past the running function's arguments: dropped
        if (owner == nullptr) {
            AssignValue(cell, value);
            return true;
        }
        return StoreCell(owner, cell, element, value);
    }
    case -15: {
        bool indexed;
        const int32_t n = ArgumentNumber(r, &indexed);
        if (n == -2)
            return false;
        if (n < 0 || n >= ctx->argCount)
            return true;  // an argument the call did not pass: ignored
        ArraySetElement(&ctx->args[n], value, ctx->self, indexed ? r.index : ARRAY_INDEX_WHOLE);
        return true;
    }
    case -16: {
        VXObjectBase* statics = ctx->code != nullptr ? ctx->code->GetStatics() : nullptr;
        if (statics == nullptr)
            return false;
        if (RValue* cell = statics->FindSlot(r.id))
            return StoreCell(statics, cell, r.index, value);
        return Variable_SetValue(statics, r.id, r.index, value);
    }
    default:  // -3, -4, -14 and below -16
        RaiseInvalidObject(ctx, r);
        return false;
    }
}

// ---- delete form -----------------------------------------------------------------------------------------

bool DeleteByInstance(VMRunContext* ctx, const VarRef& r, uint8_t** sp)
{
    switch (r.instance) {
    case -12: {
        VXObjectBase* owner = nullptr;
        RValue* cell = EnclosingLocalCell(ctx, r.id, &owner);
        if (cell == nullptr || (cell->flags & 0x2) == 0)
            return false;
        ReleaseValue(cell);
        const int32_t flags = cell->flags;
        SetUndefined(cell);
        cell->flags = flags;
        return true;
    }
    case -11: return Global_Delete(r.id, r.index);
    case -7: {
        if (!HasLocals(ctx))
            return false;
        RValue* cell = ctx->locals->FindSlot(r.id);
        return cell != nullptr && ValueKind(*cell) == VALUE_UNDEFINED;
    }
    case -9: {
        ItemRelease target;
        target.Take(LoadValue(*sp));
        *sp += 16;
        if (ValueKind(target.value) == VALUE_UNSET)
            ThrowReferenceError("Cannot find variable to delete");
        return false;
    }
    case -10: {
        ItemRelease container, key;
        container.Take(LoadValue(*sp));
        key.Take(LoadValue(*sp + 16));
        *sp += 32;
        const RValue& c = container.value;
        if (ValueKind(c) == VALUE_UNSET) {
            ThrowReferenceError("Cannot find variable to delete");
            return false;
        }
        if (ValueKind(c) != VALUE_OBJECT || c.pObj == nullptr || c.pObj->m_deleteProperty == nullptr)
            return false;
        RValue name;
        if (!KeyText(key.value, &name))
            return false;
        RValue result;
        SetUndefined(&result);
        c.pObj->m_deleteProperty(c.pObj, &result, RefString_Text(name.pRefString), false);
        ReleaseValue(&name);
        return ValueToBool(result);
    }
    default: return false;  // -13 and the forms that delete nothing
    }
}

// Reads the stored item of pop by its type into a value that owns what the
// item held. False for a type pop does not store.
bool StoredItem(uint32_t t2, const uint8_t* item, RValue* out)
{
    switch (t2) {
    case VMT_DOUBLE: *out = NumberValue(LoadF64(item)); return true;
    case VMT_INT: *out = NumberValue(double(Bytes_LoadI32(item))); return true;
    case VMT_LONG: *out = MakeValue(VALUE_INT64, LoadI64(item)); return true;
    case VMT_BOOL:
        *out = NumberValue(Bytes_LoadI32(item) != 0 ? 1.0 : 0.0);
        out->kind = VALUE_BOOL;
        return true;
    case VMT_VAR: *out = LoadValue(item); return true;
    case VMT_STRING:
        out->pRefString = LoadString(item);
        out->flags = 0;
        out->kind = VALUE_STRING;
        return true;
    default: return false;
    }
}

// The reorder form of pop (t1 = ".e"): moves the top item below n bytes.
uint8_t* PopReorder(uint32_t word, uint8_t* sp, VMRunContext* ctx)
{
    const int32_t size = VarItemSize(VMI_Type2(word));
    const int32_t n = 4 * int32_t(int8_t(word & 0xFF));
    const int32_t m = 4 * int32_t(int8_t((word >> 8) & 0xFF));
    // Everything moved must lie inside the stack block.
    const int64_t room = ItemsEnd(ctx) - sp;
    if (size == 0 || n < size || int64_t(n) * 2 > room + size || int64_t(m) > room ||
        int64_t(m) < -(sp - ctx->stackBlock)) {
        RaiseVMError(ctx, "Pop :: Execution Error - Instruction malformed");
        return sp;
    }
    uint8_t saved[16];
    memcpy(saved, sp, size_t(size));
    memmove(sp + n - size, sp + n, size_t(n));
    memcpy(sp + n, saved, size_t(size));
    return sp + m;
}

} // namespace

// ---- handlers -----------------------------------------------------------------------------------------------

namespace {

// The reference form of the common case: a whole variable (no index, no
// array flag) of an instance given in the word.
constexpr uint32_t kMemberFormMask = VMREF_NO_INDEX | VMREF_IMM_INSTANCE | VMREF_ARRAY | VMREF_INSTANCE_ID;
constexpr uint32_t kMemberForm = VMREF_NO_INDEX | VMREF_IMM_INSTANCE;

// A reference the plain paths take: a whole variable or one element of it
// (the index popped first), of the instance in the word or popped next; no
// array flag (which asks reads to make arrays and stores to clear a flag)
// and no instance id.
struct PlainRef {
    int32_t id;
    int32_t instance;
    int32_t index;
    int32_t bytes;  // what the reference itself pops: index and instance
    bool element;
};

inline bool DecodePlainRef(uint32_t word, uint32_t ref, const uint8_t* sp, PlainRef* out)
{
    if ((ref & (VMREF_ARRAY | VMREF_INSTANCE_ID)) != 0)
        return false;
    out->id = int32_t(ref & VMREF_ID_MASK);
    out->element = (ref & VMREF_NO_INDEX) == 0;
    out->bytes = 0;
    out->index = ARRAY_INDEX_WHOLE;
    if (out->element) {
        out->index = Bytes_LoadI32(sp);
        out->bytes = 4;
    }
    if ((ref & VMREF_IMM_INSTANCE) != 0) {
        out->instance = VMI_Immediate(word);
        return true;
    }
    out->instance = Bytes_LoadI32(sp + out->bytes);
    out->bytes += 4;
    // Only the word may name the instances that pop a value (-9, -10); the
    // general path reports the others.
    return out->instance == -1 || out->instance == -2 || out->instance == -5 || out->instance == -7;
}

// Self or other, when its member id cannot be a built-in instance variable
// (those go through the getters and setters); null otherwise.
inline VXObjectBase* PlainMemberOwner(const VMRunContext* ctx, int32_t instance, int32_t id)
{
    VXObjectBase* object = instance == -1 ? ctx->self : instance == -2 ? ctx->other : nullptr;
    if (object == nullptr || (object->m_kind == OBJECT_KIND_INSTANCE && id <= 9999))
        return nullptr;
    return object;
}

// The cell a plain read of a whole variable (kMemberForm) finds when it is
// the variable's own, set cell holding a plain value, a string, or (with
// the collector on) a struct or method that is no property: of self, other,
// the global struct, a local, an argument, or a member of the struct on top
// of the stack (-9, which the read pops: *popped bytes). Null for every
// other case (prototypes, statics, properties, built-ins, errors), which
// the general path takes.
inline const RValue* WholeReadCell(VMRunContext* ctx, int32_t instance, int32_t id, const uint8_t* sp,
                                   const uint8_t* operand, int32_t* popped)
{
    const RValue* cell = nullptr;
    if (instance == -1 || instance == -2) {
        VXObjectBase* object = PlainMemberOwner(ctx, instance, id);
        cell = object != nullptr ? VM_CachedMemberCell(operand, object, id) : nullptr;
    } else if (instance == -7) {
        cell = HasLocals(ctx) ? FindLocalCell(ctx, id) : nullptr;
    } else if (instance == -13) {
        const int32_t n = id & 0xFF;
        // Arguments lie where the stack put them, 4-byte aligned at worst:
        // a misaligned one takes the general path, which copies bytes.
        if (((id >> 8) & 0xFF) == 0 && n < ctx->argCount && (reinterpret_cast<uintptr_t>(ctx->args) & 7) == 0)
            cell = &ctx->args[n];
    } else if (instance == -9) {
        const RValue target = LoadValue(sp);
        VXObjectBase* object = ValueKind(target) == VALUE_OBJECT ? target.pObj : nullptr;
        if (object == nullptr || (object->m_kind == OBJECT_KIND_INSTANCE && id <= 9999))
            return nullptr;
        cell = VM_CachedMemberCell(operand, object, id);
        *popped = 16;
    } else if (instance == -5) {
        // The global struct's own cell; an unset one (which may name a
        // built-in function) takes the general path.
        cell = g_pGlobalObject != nullptr ? VM_CachedMemberCell(operand, g_pGlobalObject, id) : nullptr;
    }
    if (cell == nullptr || ValueKind(*cell) == VALUE_UNSET)
        return nullptr;
    if (IsPlainOrStringKind(cell->kind))
        return cell;
    // A struct or method: its copy reports to the write barrier against the
    // top of the context stack, which the general read makes null while the
    // collector is on; with it off the general read runs.
    if (ValueKind(*cell) == VALUE_OBJECT && !IsPropertyValue(*cell) && GC_IsEnabled())
        return cell;
    return nullptr;
}

// The element a plain read of one element (or of a whole variable of an
// instance popped from the stack) finds: of a local or an own member of
// self or other, when it is a set plain value or string; for the whole
// forms as WholeReadCell. *popped: the bytes the reference pops.
inline const RValue* OtherReadCell(VMRunContext* ctx, uint32_t word, uint32_t ref, const uint8_t* sp,
                                   const uint8_t* operand, int32_t* popped)
{
    PlainRef r;
    if (!DecodePlainRef(word, ref, sp, &r))
        return nullptr;
    *popped = r.bytes;
    if (!r.element)
        return WholeReadCell(ctx, r.instance, r.id, sp + r.bytes, operand, popped);
    const RValue* cell = nullptr;
    if (r.instance == -1 || r.instance == -2) {
        VXObjectBase* object = PlainMemberOwner(ctx, r.instance, r.id);
        cell = object != nullptr ? VM_CachedMemberCell(operand, object, r.id) : nullptr;
    } else if (r.instance == -7) {
        cell = HasLocals(ctx) ? FindLocalCell(ctx, r.id) : nullptr;
    }
    return cell != nullptr ? PlainElement(cell, r.index) : nullptr;
}

// The whole cell a plain store writes: an own cell of a struct self or
// other, of the struct the store pops (-9, at target, above the item), of
// the global struct, or a local's cell (made when missing, as the general
// store does). Null for every other case.
inline RValue* PlainStoreCell(VMRunContext* ctx, const PlainRef& r, const uint8_t* target, const uint8_t* operand)
{
    VXObjectBase* object;
    switch (r.instance) {
    case -1: object = ctx->self; break;
    case -2: object = ctx->other; break;
    case -5: object = g_pGlobalObject; break;
    case -7: return HasLocals(ctx) ? FindOrAllocLocalCell(ctx, r.id) : nullptr;
    case -9: {
        const RValue value = LoadValue(target);
        object = ValueKind(value) == VALUE_OBJECT ? value.pObj : nullptr;
        break;
    }
    default: return nullptr;
    }
    // An instance's built-in variables (setters) and, when one is
    // installed, its managed write guard: the general path.
    if (object == nullptr || (object->m_kind == OBJECT_KIND_INSTANCE &&
                              (r.id <= 9999 || g_VariableInstanceHooks.managedWriteGuard != nullptr)))
        return nullptr;
    return VM_CachedMemberCell(operand, object, r.id);
}

// Self or other when the reference is a whole built-in variable of an
// instance (a row of the built-in variable table, read through its getter
// and written through its setter): what the general read and store reach
// through the variable layer, taken straight. Null otherwise.
inline VXObjectBase* RowOwner(const VMRunContext* ctx, uint32_t word, uint32_t ref)
{
    constexpr uint32_t kForm = VMREF_NO_INDEX | VMREF_IMM_INSTANCE | VMREF_ARRAY | VMREF_INSTANCE_ID;
    if ((ref & kForm) != (VMREF_NO_INDEX | VMREF_IMM_INSTANCE))
        return nullptr;
    const int32_t instance = VMI_Immediate(word);
    VXObjectBase* object = instance == -1 ? ctx->self : instance == -2 ? ctx->other : nullptr;
    const int32_t id = int32_t(ref & VMREF_ID_MASK);
    if (object == nullptr || object->m_kind != OBJECT_KIND_INSTANCE || id > 9999 ||
        id >= Variable_BuiltinInstanceCount())
        return nullptr;
    return object;
}

} // namespace

namespace {

// The whole-variable reads of the instance in the word but self and other.
__attribute__((noinline)) uint8_t* PlainPushWhole(uint32_t word, uint32_t ref, uint8_t* sp, const uint8_t* operand,
                                                  VMRunContext* ctx);

// Every plain read but the common case of VM_PlainPushVariable.
__attribute__((noinline)) uint8_t* PlainPushOther(uint32_t word, uint32_t ref, uint8_t* sp, const uint8_t* operand,
                                                  VMRunContext* ctx)
{
    int32_t popped = 0;
    const RValue* cell = OtherReadCell(ctx, word, ref, sp, operand, &popped);
    if (cell == nullptr)
        return nullptr;
    return PushFoundCell(sp + popped, cell);
}

} // namespace

uint8_t* VM_PlainPushVariable(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    const uint32_t ref = Bytes_LoadU32(operand);
    // The common case here: a whole variable of the instance in the word;
    // elements and instances from the stack out of line.
    if ((ref & kMemberFormMask) != kMemberForm)
        return PlainPushOther(word, ref, sp, operand, ctx);
    const int32_t instance = VMI_Immediate(word);
    const int32_t id = int32_t(ref & VMREF_ID_MASK);
    // Above all a member of self or other, or a global, holding a plain
    // value or string.
    VXObjectBase* object;
    if (instance == -1 || instance == -2) {
        object = instance == -1 ? ctx->self : ctx->other;
        if (object == nullptr || (object->m_kind == OBJECT_KIND_INSTANCE && id <= 9999))
            return nullptr;
    } else if (instance == -5 && g_pGlobalObject != nullptr) {
        // The global struct's own cell, as WholeReadCell takes it.
        object = g_pGlobalObject;
    } else {
        return PlainPushWhole(word, ref, sp, operand, ctx);
    }
    const RValue* cell = VM_CachedMemberCell(operand, object, id);
    if (cell == nullptr || ValueKind(*cell) == VALUE_UNSET)
        return nullptr;
    // A struct or method as in WholeReadCell.
    if (!IsPlainOrStringKind(cell->kind) &&
        (ValueKind(*cell) != VALUE_OBJECT || IsPropertyValue(*cell) || !GC_IsEnabled()))
        return nullptr;
    return PushFoundCell(sp, cell);
}

namespace {

uint8_t* PlainPushWhole(uint32_t word, uint32_t ref, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    int32_t popped = 0;
    const RValue* cell = WholeReadCell(ctx, VMI_Immediate(word), int32_t(ref & VMREF_ID_MASK), sp, operand, &popped);
    if (cell == nullptr)
        return nullptr;
    return PushFoundCell(sp + popped, cell);
}

} // namespace

namespace {

// A whole-variable store (r.element clear) of the plain paths; the
// reference's own bytes (r.bytes) lie on top.
inline uint8_t* WholeStore(VMRunContext* ctx, const PlainRef& r, uint8_t* sp, const uint8_t* operand)
{
    const uint8_t* target = sp + r.bytes;
    // -9: the struct lies between the reference and the stored item.
    uint8_t* const item = sp + r.bytes + (r.instance == -9 ? 16 : 0);
    RValue* cell = PlainStoreCell(ctx, r, target, operand);
    uint32_t kind;
    memcpy(&kind, item + offsetof(RValue, kind), 4);
    if (cell == nullptr || !IsPlainOrStringKind(cell->kind) || !IsPlainOrStringKind(kind))
        return nullptr;
    // A global keeps its flags once set; an unset one takes the general
    // path (which gives it the property flags).
    const bool global = r.instance == -5;
    if (global && ValueKind(*cell) == VALUE_UNSET)
        return nullptr;
    const int32_t flags = cell->flags;
    g_ArrayOutOfRange.flag = 0;
    ReleaseValue(cell);
    memcpy(static_cast<void*>(cell), item, sizeof(RValue));
    if (global)
        cell->flags = flags;
    return item + 16;
}

// The stores of the plain paths but whole variables of the instance in the
// word: elements, and instances popped from the stack.
__attribute__((noinline)) uint8_t* PlainPopOther(uint32_t word, uint32_t ref, uint8_t* sp, const uint8_t* operand,
                                                 VMRunContext* ctx)
{
    PlainRef r;
    if (!DecodePlainRef(word, ref, sp, &r))
        return nullptr;
    if (!r.element)
        return WholeStore(ctx, r, sp, operand);
    // An element of a local or of an own member of self or other: the
    // item lies under the reference.
    if (r.instance == -5 || r.instance == -9)
        return nullptr;
    uint8_t* const item = sp + r.bytes;
    RValue* cell = PlainStoreCell(ctx, r, item, operand);
    if (cell == nullptr || !PlainElementStore(cell, r.index, item))
        return nullptr;
    return item + 16;
}

// The whole-variable stores of the instance in the word but the struct
// self or other of VM_PlainPopMember.
__attribute__((noinline)) uint8_t* PlainPopWhole(uint32_t word, uint32_t ref, uint8_t* sp, const uint8_t* operand,
                                                 VMRunContext* ctx)
{
    PlainRef r;
    r.id = int32_t(ref & VMREF_ID_MASK);
    r.instance = VMI_Immediate(word);
    r.index = ARRAY_INDEX_WHOLE;
    r.bytes = 0;
    r.element = false;
    return WholeStore(ctx, r, sp, operand);
}

} // namespace

uint8_t* VM_PlainPopMember(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    const uint32_t ref = Bytes_LoadU32(operand);
    // The common case here: a whole variable of the instance in the word.
    if ((ref & kMemberFormMask) != kMemberForm)
        return PlainPopOther(word, ref, sp, operand, ctx);
    const int32_t instance = VMI_Immediate(word);
    // Above all a plain value or string over the plain value or string of
    // an own member of a struct self or other.
    VXObjectBase* object = instance == -1 ? ctx->self : instance == -2 ? ctx->other : nullptr;
    // An instance's built-in variables: the general path.
    if (object != nullptr && object->m_kind == OBJECT_KIND_INSTANCE && int32_t(ref & VMREF_ID_MASK) <= 9999)
        return nullptr;
    if (object != nullptr && object->m_kind != OBJECT_KIND_INSTANCE) {
        RValue* cell = VM_CachedMemberCell(operand, object, int32_t(ref & VMREF_ID_MASK));
        uint32_t kind;
        memcpy(&kind, sp + offsetof(RValue, kind), 4);
        if (cell != nullptr && IsPlainOrStringKind(cell->kind) && IsPlainOrStringKind(kind)) {
            g_ArrayOutOfRange.flag = 0;
            ReleaseValue(cell);
            memcpy(static_cast<void*>(cell), sp, sizeof(RValue));
            return sp + 16;
        }
        return nullptr;
    }
    return PlainPopWhole(word, ref, sp, operand, ctx);
}

uint8_t* PushVariableRef(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    // What the general read leaves on the plain path: nothing not found, no
    // index out of range, no slot owner named; the value's 16 bytes pushed in
    // place of what it popped (a struct value, which holds nothing to
    // release).
    if (VMI_HasOperand(word)) {
        if (uint8_t* out = VM_PlainPushVariable(word, sp, operand, ctx))
            return out;
    }
    struct OwnerScope {
        bool on = GC_IsEnabled();
        OwnerScope()
        {
            if (on)
                PushContextStack(nullptr);
        }
        ~OwnerScope()
        {
            if (on)
                PopContextStack(1);
        }
    } owner;

    VarRef r;
    RValue out;
    SetUnset(&out);
    g_VariableNotFound = false;
    g_ArrayOutOfRange.flag = 0;
    bool ok;
    VXObjectBase* row = VMI_HasOperand(word) ? RowOwner(ctx, word, Bytes_LoadU32(operand)) : nullptr;
    if (row != nullptr) {
        // As Variable_GetValue for a built-in variable of an instance.
        r.id = int32_t(Bytes_LoadU32(operand) & VMREF_ID_MASK);
        r.instance = VMI_Immediate(word);
        ok = g_BuiltinVariableAccessHooks.get != nullptr &&
             g_BuiltinVariableAccessHooks.get(r.id, row, ARRAY_INDEX_WHOLE, &out);
    } else {
        if (VMI_HasOperand(word))
            sp = DecodeRef(word, Bytes_LoadU32(operand), sp, true, &r);
        else
            r.instance = VMI_Immediate(word);  // pushv: instance only
        ok = ReadByInstance(ctx, r, &out, &sp);
    }
    if (ctx->ended)
        return sp;
    if (!ok) {
        ReleaseValue(&out);
        if (g_ArrayOutOfRange.flag != 0) {
            RaiseVMError(ctx, "Push :: Execution Error - Variable Index [%d] out of range [%d] - %d.%s(%d,%d)",
                         g_ArrayOutOfRange.index, g_ArrayOutOfRange.length, r.instance, VarName(r.id), r.id, r.index);
        } else if (g_VariableNotFound) {
            RaiseVMError(ctx, "Unable to find any instance for object index '%d' name '%s'", r.instance,
                         Variable_ObjectName(r.instance));
        } else {
            int32_t shown = r.instance;
            if (shown == -1 && ctx->self != nullptr && g_ScriptObjectHooks.instanceId != nullptr)
                shown = g_ScriptObjectHooks.instanceId(ctx->self);
            RaiseVMError(ctx, "Push :: Execution Error - Variable Get %d.%s(%d, %d)", shown, VarName(r.id), r.id,
                         r.index);
        }
        return sp;
    }
    if (ValueKind(out) == VALUE_UNSET) {
        RaiseVMError(ctx, "Variable %s.%s(%d, %d) not set before reading it.",
                     Variable_TargetName(ctx->self, ctx->other, r.instance, r.id), VarName(r.id), r.id, r.index);
        return sp;
    }
    sp -= 16;
    StoreValue(sp, out);
    return sp;
}

namespace {

uint8_t* PushCell(VMRunContext* ctx, uint8_t* sp, RValue* cell, int32_t id, bool local)
{
    if (cell == nullptr || ValueKind(*cell) == VALUE_UNSET) {
        if (local)
            RaiseVMError(ctx, "local variable %s(%d) not set before reading it.", VarName(id), id);
        else
            RaiseVMError(ctx, "global variable name '%s' index (%d) not set before reading it.", VarName(id), id);
        return sp;
    }
    // Copied whole: a copy assembled field by field and then stored as one
    // item stalls the store forwarding.
    if (IsPlainOrStringKind(cell->kind))
        return PushPlainOrString(sp, cell);
    sp -= 16;
    RValue v;
    CopyValue(&v, cell);
    StoreValue(sp, v);
    return sp;
}

} // namespace

uint8_t* PushLocal(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    const int32_t id = int32_t(Bytes_LoadU32(operand) & VMREF_ID_MASK);
    return PushCell(ctx, sp, VM_RunningLocals(ctx) != nullptr ? FindLocalCell(ctx, id) : nullptr, id, true);
}

uint8_t* PushGlobal(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    const int32_t id = int32_t(Bytes_LoadU32(operand) & VMREF_ID_MASK);
    return PushCell(ctx, sp, g_pGlobalObject != nullptr ? VM_CachedMemberCell(operand, g_pGlobalObject, id) : nullptr, id,
                    false);
}

uint8_t* DoPushBuiltin(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    const int32_t id = int32_t(Bytes_LoadU32(operand) & VMREF_ID_MASK);
    const int32_t count = Variable_BuiltinCount();
    if (id >= count) {
        RaiseVMError(ctx, "DoPushBuiltin :: variable index is out of range %d max is %d", id, count);
        return sp;
    }
    RValue out = NumberValue(0.0);
    if (g_BuiltinVariableAccessHooks.get != nullptr)
        g_BuiltinVariableAccessHooks.get(id, nullptr, ARRAY_INDEX_WHOLE, &out);
    sp -= 16;
    StoreValue(sp, out);
    return sp;
}

namespace {

// The error of a store that failed or went out of range.
void RaisePopError(VMRunContext* ctx, const VarRef& r)
{
    if (g_ArrayOutOfRange.flag != 0)
        RaiseVMError(ctx, "Pop :: Execution Error - Variable Index [%d] out of range [%d] - %d.%s(%d,%d)",
                     g_ArrayOutOfRange.index, g_ArrayOutOfRange.length, r.instance, VarName(r.id), r.id, r.index);
    else if (g_VariableSetErrorCode < 1)
        RaiseVMError(ctx, "Pop :: Execution Error - Variable set failed %s - read only variable?", VarName(r.id));
    else
        RaiseVMError(ctx, "Pop :: Execution Error - Variable set failed %s. %s", VarName(r.id),
                     g_VariableSetErrorText);
}

} // namespace

uint8_t* PopVariable(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    const uint32_t t1 = VMI_Type1(word);
    const uint32_t t2 = VMI_Type2(word);
    if (t1 == VMT_IMM)
        return PopReorder(word, sp, ctx);
    if (t1 != VMT_VAR && t1 != VMT_INT) {
        RaiseVMError(ctx, "Pop :: Execution Error - Instruction malformed");
        return sp;
    }
    const bool remove = t2 == VMT_DELETE;
    const int32_t size = VarItemSize(t2);
    if (!remove && (size == 0 || t2 == VMT_FLOAT)) {
        RaiseVMError(ctx, "Pop :: Execution Engine");
        return sp;
    }

    if (t1 == VMT_VAR && t2 == VMT_VAR && VMI_HasOperand(word)) {
        // A plain value or string stored over the plain value or string of
        // an own member of a struct self or other: no collected object,
        // barrier, setter or instance write guard is involved; the old
        // string goes and the popped item's reference moves into the cell.
        if (uint8_t* out = VM_PlainPopMember(word, sp, operand, ctx))
            return out;
    }

    // ".i": the stored item lies above the index and instance.
    ItemRelease item;
    RValue value;
    VXObjectBase* row = t1 == VMT_VAR && t2 == VMT_VAR && VMI_HasOperand(word) &&
                                g_VariableInstanceHooks.managedWriteGuard == nullptr &&
                                g_BuiltinVariableAccessHooks.set != nullptr
                            ? RowOwner(ctx, word, Bytes_LoadU32(operand))
                            : nullptr;
    if (row != nullptr) {
        // As Variable_SetValue for a built-in variable of an instance: its
        // setter, or the error of a variable without one.
        VarRef r;
        r.id = int32_t(Bytes_LoadU32(operand) & VMREF_ID_MASK);
        r.instance = VMI_Immediate(word);
        item.Take(LoadValue(sp));
        sp += 16;
        g_ArrayOutOfRange.flag = 0;
        bool ok = false;
        if (g_BuiltinVariableAccessHooks.hasSetter == nullptr || g_BuiltinVariableAccessHooks.hasSetter(r.id))
            ok = g_BuiltinVariableAccessHooks.set(r.id, row, ARRAY_INDEX_WHOLE, &item.value);
        else
            RaiseRuntimeError("unable to set built in variable %s\n", Variable_BuiltinName(r.id));
        if (!ctx->ended && (!ok || g_ArrayOutOfRange.flag != 0))
            RaisePopError(ctx, r);
        return sp;
    }
    if (!remove && t1 == VMT_INT) {
        StoredItem(t2, sp, &value);
        item.Take(value);
        sp += size;
    }
    VarRef r;
    if (VMI_HasOperand(word))
        sp = DecodeRef(word, Bytes_LoadU32(operand), sp, false, &r);
    else
        r.instance = VMI_Immediate(word);  // popv: instance only
    if (remove) {
        const bool result = DeleteByInstance(ctx, r, &sp);
        sp -= 16;
        RValue b = NumberValue(result ? 1.0 : 0.0);
        b.kind = VALUE_BOOL;
        StoreValue(sp, b);
        return sp;
    }

    // ".v": the item lies below them; pop -9 and -10 take their target
    // values first.
    uint8_t* itemAt = nullptr;
    if (t1 == VMT_VAR && (r.instance == -9 || r.instance == -10)) {
        // The target values sit between the reference items and the stored
        // item: look past them without consuming them yet.
        itemAt = sp + (r.instance == -9 ? 16 : 32);
    } else if (t1 == VMT_VAR) {
        itemAt = sp;
    }
    if (itemAt != nullptr) {
        StoredItem(t2, itemAt, &value);
        item.Take(value);
    }
    if (r.arrayFlag)
        item.value.flags &= ~0x2;

    g_ArrayOutOfRange.flag = 0;
    const bool ok = StoreByInstance(ctx, r, &item.value, &sp);
    if (itemAt != nullptr)
        sp += size;
    if (ctx->ended)
        return sp;
    if (!ok || g_ArrayOutOfRange.flag != 0)
        RaisePopError(ctx, r);
    return sp;
}

uint8_t* PopLocalFast(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    // Only the local the word's own immediate names is this path's (an
    // instance taken from the stack, or made an instance id, names another
    // target), and only the two in-place cases below: everything else is
    // the general handler's, errors included (an element index out of
    // range raises there, as for any other variable).
    const uint32_t ref = Bytes_LoadU32(operand);
    if ((ref & (VMREF_IMM_INSTANCE | VMREF_INSTANCE_ID)) != VMREF_IMM_INSTANCE || !HasLocals(ctx))
        return PopVariable(word, sp, operand, ctx);
    int32_t index = ARRAY_INDEX_WHOLE;
    uint8_t* item16 = sp;
    if ((ref & VMREF_NO_INDEX) == 0) {
        index = Bytes_LoadI32(sp);
        item16 += 4;
    }
    // A store through an array reference clears the item's flag 0x2 first:
    // an item carrying it is the handler's.
    int32_t flags;
    memcpy(&flags, item16 + offsetof(RValue, flags), 4);
    if ((ref & VMREF_ARRAY) != 0 && (flags & 0x2) != 0)
        return PopVariable(word, sp, operand, ctx);
    uint32_t kind;
    memcpy(&kind, item16 + offsetof(RValue, kind), 4);
    RValue* cell = FindOrAllocLocalCell(ctx, int32_t(ref & VMREF_ID_MASK));
    if (index == ARRAY_INDEX_WHOLE) {
        // A plain value or string over a plain value or string: no collected
        // object is involved (no write barrier) and no setter.
        if (IsPlainOrStringKind(kind) && IsPlainOrStringKind(cell->kind)) {
            // The old string (if any) goes; the popped item's reference moves
            // into the cell.
            ReleaseValue(cell);
            memcpy(static_cast<void*>(cell), item16, sizeof(RValue));
            return item16 + 16;
        }
    } else if (PlainElementStore(cell, index, item16)) {
        // A plain value or string into an element of a local array that
        // holds one, written in place (no copy on write due, no growth past
        // the capacity).
        return item16 + 16;
    }
    return PopVariable(word, sp, operand, ctx);
}

uint8_t* DoDup(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    const uint32_t t = (word >> 16) & 0xFF;
    if (t > 6)
        return sp;
    const int32_t unit = VarItemSize(t);
    const int64_t above = ItemsEnd(ctx) - sp;
    if (word & 0x8000) {
        if (t != VMT_INT && t != VMT_VAR) {
            RaiseRuntimeError("Argument type %d currently unhandled by DoDup swap mode", int(t));
            return sp;
        }
        const int32_t a = int32_t(word & 0x7FF) * unit;
        const int32_t b = int32_t((word >> 11) & 0xF) * unit;
        if (int64_t(a) + b > above) {
            RaiseVMError(ctx, "Execution Error - dup swap of %d bytes reaches past the stack", a + b);
            return sp;
        }
        uint8_t saved[2047 * 16];
        memcpy(saved, sp, size_t(a));
        memmove(sp, sp + a, size_t(b));
        memcpy(sp + b, saved, size_t(a));
        return sp;
    }
    const int32_t count = int32_t(word & 0x7FFF) + 1;
    const int32_t bytes = count * unit;
    if (bytes > above) {
        RaiseVMError(ctx, "Execution Error - dup of %d bytes reaches past the stack", bytes);
        return sp;
    }
    // A large block may not fit in the headroom the loop keeps: grow first.
    sp = VMStack_Reserve(sp, ctx, size_t(bytes));
    if (ctx->ended)
        return sp;
    uint8_t* to = sp - bytes;
    memcpy(to, sp, size_t(bytes));
    if (t == VMT_VAR) {
        for (int32_t i = 0; i < count; ++i) {
            RValue v = LoadValue(sp + size_t(i) * 16);
            RValue copy;
            CopyValue(&copy, &v);
            StoreValue(to + size_t(i) * 16, copy);
        }
    } else if (t == VMT_STRING) {
        for (int32_t i = 0; i < count; ++i) {
            RefString* s = LoadString(sp + size_t(i) * 8);
            StoreString(to + size_t(i) * 8, RefString_Create(RefString_Text(s)));
        }
    }
    return to;
}
