/*
 * Fills the value built-ins' hook table with adapters that let by-name variable access use the
 * id-based access of this layer. SingleTarget resolves targets that name one object: self (-1),
 * other (-2), global (-5), and instance ids at or above VARIABLE_USER_BASE. FirstInstance and
 * ForEachInstance handle all (-3) and object indices through the world layer's instance hooks.
 * Whole-variable reads and writes pass ARRAY_INDEX_WHOLE, so the built-ins see the entire value
 * rather than one element.
 */
#include "vm/Code_VariableByName.h"

#include "script/Code_Array.h"
#include "script/Code_GC.h"
#include "script/Function_Value.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableAccess.h"

namespace {

VXObjectBase* AsObject(CInstance* instance)
{
    // The instance pointer is reinterpreted as the object it is, with no adjustment or check.
    return reinterpret_cast<VXObjectBase*>(instance);
}

// Targets naming one object: self, other, the global object, an instance id.
bool SingleTarget(int32_t target, CInstance* self, CInstance* other, VXObjectBase** out)
{
    switch (target) {
    case -1: *out = AsObject(self); return true;
    case -2: *out = AsObject(other); return true;
    case -5: *out = g_pGlobalObject; return true;
    default: break;
    }
    // Without a findById hook an instance id resolves to null, yet it still counts as a single
    // target, so callers never try the object-index path for it.
    if (target >= VARIABLE_USER_BASE) {
        *out = g_VariableInstanceHooks.findById != nullptr ? g_VariableInstanceHooks.findById(target) : nullptr;
        return true;
    }
    return false;
}

// Example: target 5, an object index, passes SingleTarget and the -3 test and goes to
// firstOfObject(5). Target -4 (noone) matches no branch and yields null.
VXObjectBase* FirstInstance(int32_t target, CInstance* self, CInstance* other)
{
    VXObjectBase* single = nullptr;
    if (SingleTarget(target, self, other, &single))
        return single;
    if (target == -3)
        return g_VariableInstanceHooks.firstActive != nullptr ? g_VariableInstanceHooks.firstActive() : nullptr;
    if (target >= 0 && g_VariableInstanceHooks.firstOfObject != nullptr)
        return g_VariableInstanceHooks.firstOfObject(target);
    return nullptr;
}

void ForEachInstance(int32_t target, CInstance* self, CInstance* other, void (*fn)(VXObjectBase*, void*),
                     void* data)
{
    VXObjectBase* single = nullptr;
    // Single targets call fn at most once and skip a null object. Targets -3 and object indices go
    // to the forEach hook, whose match count is discarded. Other negatives such as -4 call
    // nothing.
    if (SingleTarget(target, self, other, &single)) {
        if (single != nullptr)
            fn(single, data);
        return;
    }
    if ((target == -3 || target >= 0) && g_VariableInstanceHooks.forEach != nullptr)
        g_VariableInstanceHooks.forEach(target, fn, data);
}

int32_t FindMemberId(const char* name)
{
    return Struct_FindMemberId(nullptr, name);
}

bool GetVariable(VXObjectBase* object, int32_t id, RValue* out)
{
    // createArray and grow stay false, so a missing cell answers false instead of being created.
    return Variable_GetValue(object, id, ARRAY_INDEX_WHOLE, out);
}

bool SetVariable(VXObjectBase* object, int32_t id, const RValue* value)
{
    return Variable_SetValue(object, id, ARRAY_INDEX_WHOLE, value);
}

} // namespace

void Variable_InstallValueBuiltinHooks()
{
    ValueBuiltinHooks& hooks = g_ValueBuiltinHooks;
    hooks.builtinVariableIndex = Variable_FindBuiltin;
    hooks.instanceVariableCount = Variable_BuiltinInstanceCount;
    hooks.findMemberId = FindMemberId;
    hooks.getOrAddMemberId = Struct_GetOrAddMemberId;
    hooks.getVariable = GetVariable;
    hooks.setVariable = SetVariable;
    hooks.variableName = Variable_GetName;
    hooks.firstInstance = FirstInstance;
    hooks.forEachInstance = ForEachInstance;
}
