// Variable access by id: object cells, targets, the global scope chain, the
// saved-game global section and value printing.
#include "vm/Code_VariableAccess.h"

#include <cmath>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "foundation/Support_Console.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "vm/Code_Function.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Exec.h"

// Resolves variable ids to value cells and reads or writes them in three ways: on one object
// (built-in hooks, own cell, prototype, then the running code's statics), through a numeric target
// that picks instances via the g_VariableInstanceHooks callbacks, and along the global scope chain
// that starts at g_pGlobalObject. Reads go through ArrayGetElement while g_pCurrentSlotOwner names
// the cell's owner; stores go through ArraySetElement while the object sits on the context stack.
// The saved-game global section is written as kind-tagged values and read back into a
// ParsedGlobals, so nothing is applied until the whole section has parsed. Value_Print renders any
// value, nested arrays included, to a console.
VariableInstanceHooks g_VariableInstanceHooks;
BuiltinVariableAccessHooks g_BuiltinVariableAccessHooks;
// Set by target lookups that find no instance, and by Variable_TargetName when it can name
// nothing; Variable_GetValueByTarget reads it to choose its error message.
bool g_VariableNotFound = false;
int32_t g_VariableSetErrorCode = 0;
const char* g_VariableSetErrorText = "No error";
// Written first in the global section of a save; a load whose count differs from this value is
// rejected as a changed format.
int32_t g_VariGlobalCount = 0;
// Only declared in the code shown here; none of it reads or writes this flag.
uint8_t g_ArgumentRelative = 0;

namespace {

// Pushes an object on the context stack for one store, popped however the
// store ends (a setter may raise).
struct ContextScope {
    explicit ContextScope(VXObjectBase* object) { PushContextStack(object); }
    ~ContextScope() { PopContextStack(1); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
};

// Names the owner of the cell being read for one element read.
struct SlotOwnerScope {
    // The slot owner is a single global that is cleared rather than restored, so these scopes are
    // only ever opened one at a time and never nested.
    explicit SlotOwnerScope(VXObjectBase* owner) { g_pCurrentSlotOwner = owner; }
    ~SlotOwnerScope() { g_pCurrentSlotOwner = nullptr; }
};

// True only for ids 0..9999 that are also below the built-in count, and only on instance objects.
// Such ids never touch the object's own cells: they are served by the built-in access hooks.
inline bool IsBuiltinInstanceId(VXObjectBase* object, int32_t id)
{
    return id >= 0 && id <= 9999 && object->m_kind == OBJECT_KIND_INSTANCE && id < Variable_BuiltinInstanceCount();
}

inline bool IsArrayValue(const RValue& v) { return ValueKind(v) == VALUE_ARRAY; }

// Turns the cell into a new empty array (old value released), reported to
// the write barrier against its owner.
void MakeCellArray(RValue* cell, VXObjectBase* owner)
{
    // The old value is released before the cell is overwritten so that whatever it referenced is
    // dropped. The write barrier then tells the collector that the owner now refers to the new
    // array.
    RefDynamicArrayOfRValue* array = CreateArray();
    ReleaseValue(cell);
    cell->pArray = array;
    cell->flags = 0;
    cell->kind = VALUE_ARRAY;
    GC_WriteBarrier(owner, array);
}

// Statics of the code currently running, or null when there is no VM context or no code.
// Variable_GetValue uses these as the last place to look before giving up.
VXObjectBase* RunningStatics()
{
    VMRunContext* ctx = g_pCurrentVMContext;
    return ctx != nullptr && ctx->code != nullptr ? ctx->code->m_pStatics : nullptr;
}

// The cell a read of an instance's variable uses: own, else the prototype's.
RValue* ReadCell(VXObjectBase* object, int32_t id)
{
    // Only one prototype level is searched; an id found on neither object gives null.
    RValue* cell = object->FindSlot(id);
    if (cell == nullptr && object->m_prototype != nullptr)
        cell = object->m_prototype->FindSlot(id);
    return cell;
}

// Reads through the instance's own or inherited cell (step 5 of the push
// path's read); a missing cell becomes an array with the create flag.
bool ReadInstanceCell(VXObjectBase* object, int32_t id, int32_t index, RValue* out, bool createArray, bool grow)
{
    RValue* cell = ReadCell(object, id);
    if (cell == nullptr) {
        if (!createArray)
            return false;
        cell = object->FindOrAllocSlot(id);
        MakeCellArray(cell, object);
    }
    SlotOwnerScope owner(object);
    return ArrayGetElement(out, cell, object, index, createArray, grow);
}

// The scope that follows one of the global scope chain.
inline VXObjectBase* NextScope(VXObjectBase* scope) { return scope->m_pPrevPoolOrScope; }

// Stores with the flag rule of globals: a cell that was unset takes the
// property flags 7, a set cell keeps its flags.
void StoreGlobalCell(VXObjectBase* scope, RValue* cell, int32_t index, const RValue* value)
{
    const bool wasUnset = ValueKind(*cell) == VALUE_UNSET;
    const int32_t flags = cell->flags;
    {
        // Closed before the flags are reapplied, so the context pop happens even if the store
        // raises. In that case the flag reset below is skipped.
        ContextScope context(scope);
        ArraySetElement(cell, value, scope, index);
    }
    cell->flags = wasUnset ? 7 : flags;
}

// The getter or setter of an accessor object (object kind 2) held in a cell.
inline bool IsAccessorCell(const RValue& v)
{
    // Both plain object and accessor value kinds qualify, but only when the object itself is of
    // the accessor kind.
    return (ValueKind(v) == VALUE_OBJECT || ValueKind(v) == VALUE_ACCESSOR) && v.pObj != nullptr &&
           v.pObj->m_kind == OBJECT_KIND_ACCESSOR;
}

// Looks up the accessor's "get" or "set" member and calls it with the global object as both self
// and other. If the member is missing, is not an object, or no callMethod hook is installed, it
// returns silently and result keeps whatever the caller put there.
void CallAccessor(VXObjectBase* accessor, const char* member, RValue* result, int argc, RValue* args)
{
    RValue* fn = Object_FindMemberValue(accessor, member);
    if (fn == nullptr || ValueKind(*fn) != VALUE_OBJECT || fn->pObj == nullptr ||
        g_ScriptObjectHooks.callMethod == nullptr)
        return;
    g_ScriptObjectHooks.callMethod(g_pGlobalObject, g_pGlobalObject, result, fn->pObj, argc, args);
}

} // namespace

// ---- one object --------------------------------------------------------------------------------

bool Variable_GetValue(VXObjectBase* object, int32_t id, int32_t index, RValue* out, bool createArray, bool grow)
{
    // out is unset first, so every false return leaves it unset unless ArrayGetElement wrote to
    // it.
    SetUnset(out);
    if (object == nullptr)
        return false;
    // Built-in ids on an instance are answered only by the get hook; without one the read fails
    // rather than falling back to cells.
    if (IsBuiltinInstanceId(object, id)) {
        if (g_BuiltinVariableAccessHooks.get == nullptr)
            return false;
        return g_BuiltinVariableAccessHooks.get(id, object, index, out);
    }
    // owner follows where the cell was found (object, prototype or statics) and becomes the slot
    // owner for the read. The object itself is still what is passed to ArrayGetElement.
    VXObjectBase* owner = object;
    RValue* cell = object->FindSlot(id);
    if (cell == nullptr && object->m_prototype != nullptr) {
        cell = object->m_prototype->FindSlot(id);
        owner = object->m_prototype;
    }
    if (cell == nullptr) {
        if (VXObjectBase* statics = RunningStatics()) {
            cell = statics->FindSlot(id);
            owner = statics;
        }
    }
    // Only when createArray is set does a miss allocate a cell, and always on the object itself,
    // never on the prototype or statics. The cell is made an empty array so the index read that
    // follows can grow it.
    if (cell == nullptr && createArray) {
        cell = object->FindOrAllocSlot(id);
        owner = object;
        MakeCellArray(cell, object);
    }
    if (cell == nullptr)
        return false;
    SlotOwnerScope scope(owner);
    return ArrayGetElement(out, cell, object, index, createArray, grow);
}

bool Variable_SetValue(VXObjectBase* object, int32_t id, int32_t index, const RValue* value)
{
    if (object == nullptr)
        return false;
    // A managed write guard that returns true counts as a completed store: nothing else runs and
    // the result is true.
    if (object->m_kind == OBJECT_KIND_INSTANCE && g_VariableInstanceHooks.managedWriteGuard != nullptr &&
        g_VariableInstanceHooks.managedWriteGuard(object, id, value))
        return true;
    if (IsBuiltinInstanceId(object, id)) {
        // A setter exists when the set hook is installed and either there is no hasSetter hook or
        // it accepts this id. Otherwise a runtime error names the built-in variable and the store
        // fails.
        const bool hasSetter = g_BuiltinVariableAccessHooks.set != nullptr &&
                               (g_BuiltinVariableAccessHooks.hasSetter == nullptr ||
                                g_BuiltinVariableAccessHooks.hasSetter(id));
        if (hasSetter)
            return g_BuiltinVariableAccessHooks.set(id, object, index, value);
        RaiseRuntimeError("unable to set built in variable %s\n", Variable_BuiltinName(id));
        return false;
    }
    // Pushed before any lookup and popped by the destructor on every exit, including a setter
    // raising inside ArraySetElement.
    ContextScope context(object);
    RValue* cell = object->FindSlot(id);
    if (cell == nullptr && object->m_prototype != nullptr) {
        RValue* inherited = object->m_prototype->FindSlot(id);
        // An inherited cell is written through only if it holds a property value. A plain
        // inherited value is instead shadowed by a new own cell, so the prototype keeps its value.
        if (inherited != nullptr && IsPropertyValue(*inherited))
            cell = inherited;
    }
    if (cell == nullptr)
        cell = object->FindOrAllocSlot(id);
    ArraySetElement(cell, value, object, index);
    return true;
}

// ---- through a target ------------------------------------------------------------------------------

const char* Variable_ObjectName(int32_t objectIndex)
{
    // Falls back to "(null)" both when no hook is installed and when the hook has no name, so the
    // result can always go straight into a %s.
    const char* name =
        g_VariableInstanceHooks.objectName != nullptr ? g_VariableInstanceHooks.objectName(objectIndex) : nullptr;
    return name != nullptr ? name : "(null)";
}

namespace {

VXObjectBase* FindById(int32_t id)
{
    return g_VariableInstanceHooks.findById != nullptr ? g_VariableInstanceHooks.findById(id) : nullptr;
}
VXObjectBase* FirstOfObject(int32_t objectIndex)
{
    return g_VariableInstanceHooks.firstOfObject != nullptr ? g_VariableInstanceHooks.firstOfObject(objectIndex)
                                                             : nullptr;
}
VXObjectBase* FirstActive()
{
    return g_VariableInstanceHooks.firstActive != nullptr ? g_VariableInstanceHooks.firstActive() : nullptr;
}

} // namespace

// Target codes: -3 is the first active instance, 0..99999 the first instance of that object index,
// and 100000 or more an instance id. Any other value finds nothing and reports not found.
bool Variable_GetValueOfTarget(int32_t target, int32_t id, int32_t index, RValue* out, bool createArray, bool grow)
{
    g_VariableNotFound = false;
    VXObjectBase* instance = nullptr;
    if (target == -3)
        instance = FirstActive();
    else if (target >= 0 && target < 100000)
        instance = FirstOfObject(target);
    else if (target >= 100000)
        instance = FindById(target);
    if (instance == nullptr) {
        g_VariableNotFound = true;
        SetUnset(out);
        return false;
    }
    return Variable_GetValue(instance, id, index, out, createArray, grow);
}

bool Variable_GetValueByTarget(int32_t target, int32_t id, int32_t index, RValue* out, bool createArray, bool grow)
{
    g_VariableNotFound = false;
    bool result;
    // -5 reads the global object as an ordinary object, with prototype and statics fallbacks
    // included.
    if (target == -5) {
        result = Variable_GetValue(g_pGlobalObject, id, index, out, createArray, grow);
    } else if (target == -3) {
        // For -3 every active instance is visited. Each one that has the cell overwrites out after
        // releasing its previous value, so the last instance visited wins. result is true if any
        // instance had the cell, and createArray and grow are ignored here.
        struct Walk {
            int32_t id, index;
            RValue* out;
            bool any;
        } walk{id, index, out, false};
        if (g_VariableInstanceHooks.forEach != nullptr) {
            g_VariableInstanceHooks.forEach(
                -3,
                [](VXObjectBase* instance, void* data) {
                    auto* w = static_cast<Walk*>(data);
                    if (RValue* cell = ReadCell(instance, w->id)) {
                        RValue value;
                        SetUnset(&value);
                        SlotOwnerScope owner(instance);
                        ArrayGetElement(&value, cell, instance, w->index, false, false);
                        ReleaseValue(w->out);
                        *w->out = value;
                        w->any = true;
                    }
                },
                &walk);
        }
        result = walk.any;
    } else if (target == -4) {
        // -4 always succeeds with undefined and skips the error reporting below.
        ReleaseValue(out);
        SetUndefined(out);
        return true;
    } else if (target < 0) {
        result = false;
    } else {
        // Like Variable_GetValueOfTarget, 100000 and up is an id and lower non-negative values are
        // object indices. Unlike Variable_GetValue, ReadInstanceCell does not consult built-in
        // hooks or statics.
        VXObjectBase* instance = target >= 100000 ? FindById(target) : FirstOfObject(target);
        if (instance == nullptr)
            return true;  // nothing to read: the result stays as it was
        result = ReadInstanceCell(instance, id, index, out, createArray, grow);
    }
    if (!result) {
        // Errors are chosen in order: an out-of-range index reported by the array layer, then a
        // missing instance, then a generic failure.
        if (g_ArrayOutOfRange.flag != 0) {
            RaiseRuntimeError("Variable Index [%d] out of range [%d] - %d.%d(%d,%d)", g_ArrayOutOfRange.index,
                              g_ArrayOutOfRange.length, target, id, id, index);
        } else if (g_VariableNotFound) {
            RaiseRuntimeError("Unable to find any instance for object index '%d' name '%s'", target,
                              Variable_ObjectName(target));
        } else {
            int32_t shown = target;
            // For target -1 (self) the message shows the running instance's id instead of -1, when
            // a context, self and the instanceId hook all exist.
            if (target == -1 && g_pCurrentVMContext != nullptr && g_ScriptObjectHooks.instanceId != nullptr &&
                g_pCurrentVMContext->self != nullptr)
                shown = g_ScriptObjectHooks.instanceId(g_pCurrentVMContext->self);
            RaiseRuntimeError("Variable Get %d (%d, %d)", shown, id, index);
        }
    }
    return result;
}

bool Variable_SetValueByTarget(int32_t target, int32_t id, int32_t index, const RValue* value)
{
    // result records only the last write the walk made, and written counts every visited instance.
    struct Walk {
        int32_t id, index;
        const RValue* value;
        bool result;
        int32_t written;
    } walk{id, index, value, false, 0};
    auto write = [](VXObjectBase* instance, void* data) {
        auto* w = static_cast<Walk*>(data);
        w->result = Variable_SetValue(instance, w->id, w->index, w->value);
        ++w->written;
    };
    // An id target writes one instance directly; a missing one is an error.
    if (target >= 100000) {
        VXObjectBase* instance = FindById(target);
        if (instance == nullptr) {
            RaiseRuntimeError("Unable to find any instance for object index '%d'", target);
            return false;
        }
        return Variable_SetValue(instance, id, index, value);
    }
    // For a -3 or object-index target, forEach calls write for each matching instance and returns
    // a count. With no forEach hook matched is -1, so an object-index target then always reports
    // that no instance was found.
    if (target == -3 || target >= 0) {
        const int32_t matched =
            g_VariableInstanceHooks.forEach != nullptr ? g_VariableInstanceHooks.forEach(target, write, &walk) : -1;
        if (target == -3 && walk.written == 0) {
            RaiseRuntimeError("Unable to find any instance for object index '%d'", -3);
            return false;
        }
        if (target >= 0 && matched <= 0) {
            RaiseRuntimeError("Unable to find any instance for object index '%d' name '%s'", target,
                              Variable_ObjectName(target));
            return false;
        }
        return walk.result;
    }
    // Other negative targets, -1, -2 and -5 included, are not handled here: false with no error
    // raised.
    return false;
}

// Gives a type name for error text. Script functions and accessors get fixed names, instances use
// the instanceObjectName hook, and other objects use their class name. Targets resolve as in the
// getters, plus -1 self and -2 other. id is not used.
const char* Variable_TargetName(VXObjectBase* self, VXObjectBase* other, int32_t target, int32_t id)
{
    (void)id;
    VXObjectBase* object = nullptr;
    switch (target) {
    case -1: object = self; break;
    case -2: object = other; break;
    case -3: object = FirstActive(); break;
    case -5: object = g_pGlobalObject; break;
    default:
        if (target >= 100000)
            object = FindById(target);
        else if (target >= 0)
            object = FirstOfObject(target);
        break;
    }
    const char* name = nullptr;
    if (object != nullptr) {
        if (object->m_kind == OBJECT_KIND_SCRIPTREF)
            return "function";
        if (object->m_kind == OBJECT_KIND_ACCESSOR)
            return "accessor";
        if (object->m_kind == OBJECT_KIND_INSTANCE) {
            name = g_VariableInstanceHooks.instanceObjectName != nullptr
                       ? g_VariableInstanceHooks.instanceObjectName(object)
                       : nullptr;
        } else if (object->m_class != nullptr) {
            name = object->m_class;
            // Class names beginning with "___struct___" all report as "struct". A name starting
            // "ksl_Script" with at least 11 characters loses its first 11 characters, the prefix
            // and the character after it, so "ksl_Script_a" shows as "a".
            if (strncmp(name, "___struct___", 12) == 0)
                return "struct";
            if (strncmp(name, "ksl_Script", 10) == 0 && strlen(name) >= 11)
                name += 11;
        }
    }
    if (name == nullptr) {
        // Also flags the miss globally, so a caller can tell this fallback text from a real name.
        g_VariableNotFound = true;
        return "<unknown_object>";
    }
    return name;
}

// ---- globals -------------------------------------------------------------------------------------

bool Global_Get(int32_t id, int32_t index, RValue* out)
{
    SetUnset(out);
    bool result = false;
    // Scopes are searched from the global object along m_pPrevPoolOrScope. A scope with no slots
    // is skipped; otherwise a cell is allocated in it if needed, so a read can add an unset cell
    // to each scope it passes.
    for (VXObjectBase* scope = g_pGlobalObject; scope != nullptr; scope = NextScope(scope)) {
        if (scope->m_slotCount == 0)
            continue;
        RValue* cell = scope->FindOrAllocSlot(id);
        {
            SlotOwnerScope owner(scope);
            result = ArrayGetElement(out, cell, scope, index, false, false);
        }
        // An unset result means this scope does not have the variable, so the next scope is tried.
        // The first set value ends the search with true.
        if (ValueKind(*out) == VALUE_UNSET)
            continue;
        // An accessor stored as a global is not returned itself: its getter is called and its
        // result becomes the value.
        if (IsAccessorCell(*out)) {
            VXObjectBase* accessor = out->pObj;
            SetUnset(out);
            CallAccessor(accessor, "get", out, 0, nullptr);
        }
        return true;
    }
    // Reached only when no scope held a set value. out is then unset and the result is that of the
    // last scope read, or false if every scope was empty.
    return result;
}

bool Global_GetDirect(int32_t id, int32_t index, RValue* out, bool createArray, bool grow)
{
    SetUnset(out);
    VXObjectBase* global = g_pGlobalObject;
    if (global == nullptr)
        return false;
    RValue* cell = global->FindOrAllocSlot(id);
    // With createArray, any non-array value in the cell is replaced by a new empty array, the old
    // value released, before indexing.
    if (createArray && !IsArrayValue(*cell))
        MakeCellArray(cell, global);
    bool result;
    {
        SlotOwnerScope owner(global);
        result = ArrayGetElement(out, cell, global, index, createArray, grow);
    }
    // An unset global whose name matches a built-in function below g_BuiltinCount reads as a
    // method value for that function. The methodFromIndex hook builds it when installed; otherwise
    // a method object is filled in with the built-in's function and name.
    if (ValueKind(*out) == VALUE_UNSET) {
        int32_t position = -1;
        if (FindFunctionIndex(Variable_GetName(id), &position) && position >= 0 && position < g_BuiltinCount) {
            if (g_ScriptObjectHooks.methodFromIndex != nullptr) {
                g_ScriptObjectHooks.methodFromIndex(out, position, global, global);
            } else {
                MakeMethodValue(out);
                auto* method = static_cast<CScriptRef*>(out->pObj);
                method->m_nativeFunction = reinterpret_cast<void*>(g_pBuiltins[position].function);
                method->m_name = g_pBuiltins[position].name;
            }
            return true;
        }
    }
    return result;
}

void Global_Set(int32_t id, int32_t index, const RValue* value)
{
    VXObjectBase* target = nullptr;
    RValue* cell = nullptr;
    // The target is the first non-empty scope where the cell already exists and is set. Failing
    // that, the store goes to a cell on the global object, and does nothing when there is no
    // global object.
    for (VXObjectBase* scope = g_pGlobalObject; scope != nullptr; scope = NextScope(scope)) {
        if (scope->m_slotCount == 0)
            continue;
        RValue* found = scope->FindSlot(id);
        if (found != nullptr && ValueKind(*found) != VALUE_UNSET) {
            target = scope;
            cell = found;
            break;
        }
    }
    if (target == nullptr) {
        target = g_pGlobalObject;
        if (target == nullptr)
            return;
        cell = target->FindOrAllocSlot(id);
    }
    // Storing to an accessor calls its setter with a copy of the value as the single argument.
    // Both the argument and the setter's result are released afterwards, so the accessor cell
    // itself is never replaced.
    if (IsAccessorCell(*cell)) {
        RValue result;
        SetUndefined(&result);
        RValue arg;
        CopyValue(&arg, value);
        CallAccessor(cell->pObj, "set", &result, 1, &arg);
        ReleaseValue(&arg);
        ReleaseValue(&result);
        return;
    }
    StoreGlobalCell(target, cell, index, value);
}

void Global_SetDirect(int32_t id, int32_t index, const RValue* value)
{
    // Always writes the global object's own cell, skipping scope search and accessor setters.
    // Variable_LoadGlobals uses it to restore saved values.
    VXObjectBase* global = g_pGlobalObject;
    if (global == nullptr)
        return;
    StoreGlobalCell(global, global->FindOrAllocSlot(id), index, value);
}

bool Global_Delete(int32_t id, int32_t index)
{
    // Only the first scope holding a set cell is affected.
    for (VXObjectBase* scope = g_pGlobalObject; scope != nullptr; scope = NextScope(scope)) {
        if (scope->m_slotCount == 0)
            continue;
        RValue* cell = scope->FindSlot(id);
        if (cell == nullptr || ValueKind(*cell) == VALUE_UNSET)
            continue;
        // A cell without flag bit 0x2 refuses deletion and the call returns false.
        if ((cell->flags & 0x2) == 0)
            return false;
        // Deleting a whole value, or indexing into a non-array, unsets the cell but keeps its
        // flags. An index into an array unsets just that element, and an index with no element
        // changes nothing yet still returns true.
        if (index == ARRAY_INDEX_WHOLE || !IsArrayValue(*cell)) {
            const int32_t flags = cell->flags;
            ReleaseValue(cell);
            SetUnset(cell);
            cell->flags = flags;
        } else if (RValue* element = ValueArrayElement(cell, index)) {
            ReleaseValue(element);
            SetUnset(element);
        }
        return true;
    }
    // A name that is set in no scope counts as deleted.
    return true;
}

// ---- saved games -----------------------------------------------------------------------------------

namespace {

// Deeper nesting than this in a saved game is taken as corrupt data, so a
// crafted file cannot exhaust the native stack; the writer refuses to save
// deeper data (a script error), so it never writes a save that cannot load.
constexpr int kMaxSavedDepth = 256;

bool IsSavedObject(const RValue& v)
{
    // Only struct objects are saved with their members; every other object is written as
    // undefined.
    return ValueKind(v) == VALUE_OBJECT && v.pObj != nullptr && v.pObj->m_kind == OBJECT_KIND_STRUCT;
}

// Each value is written as its kind as a U32, then a payload that depends on that kind. path holds
// the arrays and structs currently being written, from the outermost inward, and serves both as
// the depth count and as the cycle check.
void WriteValue(VariableSaveBuffer* buffer, const RValue* value, std::vector<const VXObjectBase*>& path)
{
    // The check fires once 257 containers are open. The current value is written as undefined so
    // that the bytes still parse.
    if (path.size() > size_t(kMaxSavedDepth)) {
        RaiseNestingError("save", kMaxSavedDepth);
        buffer->WriteU32(VALUE_UNDEFINED);  // errors suppressed: the data stays well formed
        return;
    }
    const uint32_t kind = ValueKind(*value);
    switch (kind) {
    case VALUE_REAL:
    case VALUE_BOOL:
        buffer->WriteU32(kind);
        buffer->WriteF64(value->val);
        return;
    case VALUE_STRING:
        buffer->WriteU32(kind);
        buffer->WriteString(RefString_Text(value->pRefString));
        return;
    case VALUE_ARRAY: {
        RefDynamicArrayOfRValue* array = value->pArray;
        // An array that contains itself, directly or deeper down, is written as undefined where it
        // recurs. The same array met on separate branches is written again in full each time.
        for (const VXObjectBase* on : path)
            if (on == array) {
                buffer->WriteU32(VALUE_UNDEFINED);
                return;
            }
        buffer->WriteU32(kind);
        // A null array is written as length 0 and loads back as an empty array.
        const int32_t n = array != nullptr ? array->m_length : 0;
        buffer->WriteS32(n);
        path.push_back(array);
        for (int32_t i = 0; i < n; ++i)
            WriteValue(buffer, &array->m_items[i], path);
        path.pop_back();
        return;
    }
    case VALUE_PTR:
    case VALUE_INT64:
    case VALUE_REF:
        buffer->WriteU32(kind);
        // Pointer, 64-bit integer and reference kinds all store their 64 raw bits. On read, the
        // pointer kind is dropped and read back as undefined.
        buffer->WriteU64(static_cast<uint64_t>(value->v64));
        return;
    case VALUE_INT32:
        buffer->WriteU32(kind);
        buffer->WriteS32(value->v32);
        return;
    case VALUE_OBJECT: {
        // A struct keeps its members; a method or engine object cannot be
        // rebuilt from a file and a cycle cannot be written: undefined.
        bool onPath = false;
        for (const VXObjectBase* on : path)
            onPath = onPath || on == value->pObj;
        if (!IsSavedObject(*value) || onPath) {
            buffer->WriteU32(VALUE_UNDEFINED);
            return;
        }
        VXObjectBase* object = value->pObj;
        buffer->WriteU32(kind);
        // Members are collected first so their count can be written before them. Unset members are
        // left out, so the count matches the entries that follow.
        std::vector<std::pair<int32_t, RValue*>> members;
        if (object->m_pPropertyMap != nullptr)
            for (auto& entry : *object->m_pPropertyMap)
                if (ValueKind(*entry.value) != VALUE_UNSET)
                    members.emplace_back(entry.key, entry.value);
        buffer->WriteS32(static_cast<int32_t>(members.size()));
        path.push_back(object);
        for (auto& [id, cell] : members) {
            buffer->WriteS32(id);
            WriteValue(buffer, cell, path);
        }
        path.pop_back();
        return;
    }
    default:
        // Kinds not listed above are written as the bare kind with no payload; on read they come
        // back with a zero payload.
        buffer->WriteU32(kind);
        return;
    }
}

// Mirrors WriteValue. Every failed read of the buffer, or a negative count or id, returns false;
// out may then hold a partly built value, which Value_Read releases. depth counts the enclosing
// arrays and structs.
bool ReadValue(VariableSaveBuffer* buffer, RValue* out, int depth)
{
    SetUndefined(out);
    int32_t kind;
    // The kind is consumed before the depth check, so an over-deep value still fails at its own
    // tag.
    if (!buffer->ReadS32(&kind) || depth > kMaxSavedDepth)
        return false;
    switch (uint32_t(kind)) {
    case VALUE_REAL:
    case VALUE_BOOL: {
        double d;
        if (!buffer->ReadF64(&d))
            return false;
        out->val = d;
        out->kind = uint32_t(kind);
        return true;
    }
    case VALUE_STRING:
        return buffer->ReadString(out);
    case VALUE_ARRAY: {
        int32_t n;
        if (!buffer->ReadS32(&n) || n < 0)
            return false;
        // out owns the array before any items are read, so a failure midway leaves the partial
        // array in out for the caller to release.
        RefDynamicArrayOfRValue* array = CreateArray();
        out->pArray = array;
        out->kind = VALUE_ARRAY;
        // Items are appended one by one: a count the data does not back
        // fails at the end of the data, not in one huge allocation.
        for (int32_t i = 0; i < n; ++i) {
            RValue item;
            const bool ok = ReadValue(buffer, &item, depth + 1);
            if (ok)
                Array_Push(array, &item);
            ReleaseValue(&item);
            if (!ok)
                return false;
        }
        return true;
    }
    case VALUE_PTR:
    case VALUE_INT64:
    case VALUE_REF: {
        uint64_t bits;
        if (!buffer->ReadU64(&bits))
            return false;
        // An address from a file (another run, or a crafted save) must never
        // become a pointer of this one.
        if (uint32_t(kind) == VALUE_PTR)
            return true;
        out->v64 = static_cast<int64_t>(bits);
        out->kind = uint32_t(kind);
        return true;
    }
    case VALUE_INT32: {
        int32_t v;
        if (!buffer->ReadS32(&v))
            return false;
        // The 64-bit field is cleared before the 32-bit value is stored, so the bytes beyond it do
        // not keep stale bits.
        out->v64 = 0;
        out->v32 = v;
        out->kind = VALUE_INT32;
        return true;
    }
    case VALUE_OBJECT: {
        int32_t n;
        if (!buffer->ReadS32(&n) || n < 0)
            return false;
        // Members are restored through Variable_SetValue as whole values, so a struct rebuilt from
        // a file goes through the normal store path, context push included.
        MakeStructValue(out);
        VXObjectBase* object = out->pObj;
        for (int32_t i = 0; i < n; ++i) {
            int32_t id;
            RValue member;
            if (!buffer->ReadS32(&id) || id < 0)
                return false;
            const bool ok = ReadValue(buffer, &member, depth + 1);
            if (ok)
                Variable_SetValue(object, id, ARRAY_INDEX_WHOLE, &member);
            ReleaseValue(&member);
            if (!ok)
                return false;
        }
        return true;
    }
    default:
        out->v64 = 0;
        // The kind is masked with KIND_MASK and the payload zeroed, giving the bare value that
        // WriteValue's default case wrote.
        out->kind = uint32_t(kind) & KIND_MASK;
        return true;
    }
}

} // namespace

void VariableSaveBuffer::WriteF32(float v)
{
    uint32_t bits;
    // The float's bits are copied unchanged into a U32, so the value round-trips exactly through
    // ReadF32, including NaN and infinity.
    memcpy(&bits, &v, 4);
    WriteU32(bits);
}

bool VariableSaveBuffer::ReadF32(float* v)
{
    uint32_t bits;
    if (!ReadU32(&bits))
        return false;
    memcpy(v, &bits, 4);
    return true;
}

void Value_Write(VariableSaveBuffer* buffer, const RValue* value)
{
    // Each top-level write starts with an empty path, so the depth limit and the cycle check apply
    // per value.
    std::vector<const VXObjectBase*> path;
    WriteValue(buffer, value, path);
}

bool Value_Read(VariableSaveBuffer* buffer, RValue* out)
{
    if (ReadValue(buffer, out, 0))
        return true;
    // What was built stays with the collector; out holds nothing.
    ReleaseValue(out);
    SetUndefined(out);
    return false;
}

// Layout: the global count, the number of saved members, then an (id, value) pair for each, then
// the declared-globals size with one 0 or 1 per entry. ParseGlobals reads fields in exactly this
// order.
void Variable_SaveGlobals(VariableSaveBuffer* buffer)
{
    buffer->WriteS32(g_VariGlobalCount);
    std::vector<std::pair<int32_t, RValue*>> members;
    if (g_pGlobalObject != nullptr && g_pGlobalObject->m_pPropertyMap != nullptr)
        for (auto& entry : *g_pGlobalObject->m_pPropertyMap) {
            const uint32_t kind = ValueKind(*entry.value);
            // Members holding engine objects (the root container, methods)
            // or raw pointers belong to this run and are not saved.
            if (kind == VALUE_UNSET || (kind == VALUE_OBJECT && !IsSavedObject(*entry.value)) || kind == VALUE_PTR)
                continue;
            members.emplace_back(entry.key, entry.value);
        }
    // Written after filtering, so entries that were skipped are not counted.
    buffer->WriteS32(static_cast<int32_t>(members.size()));
    for (auto& [id, cell] : members) {
        buffer->WriteS32(id);
        Value_Write(buffer, cell);
    }
    buffer->WriteS32(g_DeclaredGlobalsSize);
    for (int32_t i = 0; i < g_DeclaredGlobalsSize; ++i)
        buffer->WriteS32(g_pDeclaredGlobals[i] != 0 ? 1 : 0);
}

namespace {

// A parsed global section, not yet applied.
struct ParsedGlobals {
    // One saved global: its id and the value read for it, owned until the ParsedGlobals is
    // destroyed.
    struct Loaded {
        int32_t id;
        RValue value;
    };
    std::vector<Loaded> loaded;
    std::vector<uint8_t> flags;
    // Releases every loaded value whether or not it was applied, so an early return from a load
    // drops all parsed data.
    ~ParsedGlobals()
    {
        for (Loaded& l : loaded)
            ReleaseValue(&l.value);
    }
};

// 0 parsed, 1 the count differs from this game's, 2 truncated or malformed.
int ParseGlobals(VariableSaveBuffer* buffer, ParsedGlobals& p)
{
    int32_t count;
    if (!buffer->ReadS32(&count))
        return 2;
    // The member data after the count is not read when counts differ, so this result says nothing
    // about whether the rest of the section is well formed.
    if (count != g_VariGlobalCount)
        return 1;
    int32_t n;
    bool ok = buffer->ReadS32(&n) && n >= 0;
    for (int32_t i = 0; ok && i < n; ++i) {
        ParsedGlobals::Loaded l;
        SetUndefined(&l.value);
        // A value is kept only when both its id and its value read fully; the first failure stops
        // the loop.
        ok = buffer->ReadS32(&l.id) && l.id >= 0 && Value_Read(buffer, &l.value);
        if (ok)
            p.loaded.push_back(l);
    }
    int32_t flagCount = 0;
    // The flag count must be non-negative and no larger than VARIABLE_ID_MAX minus
    // VARIABLE_USER_BASE, so a corrupt count cannot force a huge loop.
    ok = ok && buffer->ReadS32(&flagCount) && flagCount >= 0 && flagCount <= VARIABLE_ID_MAX - VARIABLE_USER_BASE;
    for (int32_t i = 0; ok && i < flagCount; ++i) {
        int32_t f;
        ok = buffer->ReadS32(&f);
        p.flags.push_back(f != 0 ? 1 : 0);
    }
    return ok ? 0 : 2;
}

} // namespace

// A dry run: the section is parsed into a local ParsedGlobals and released again with nothing
// applied. True only for a full parse with a matching count.
bool Variable_CheckGlobals(VariableSaveBuffer* buffer)
{
    ParsedGlobals p;
    return ParseGlobals(buffer, p) == 0;
}

bool Variable_LoadGlobals(VariableSaveBuffer* buffer)
{
    ParsedGlobals p;
    // Parsing finishes before anything is written, so a malformed section leaves the current
    // globals untouched.
    const int result = ParseGlobals(buffer, p);
    if (result == 1) {
        RaiseRuntimeError("Save game format has changed");
        return false;
    }
    if (result != 0) {
        RaiseRuntimeError("Save game data is corrupt: the global section is truncated or malformed");
        return false;
    }
    for (ParsedGlobals::Loaded& l : p.loaded)
        Global_SetDirect(l.id, ARRAY_INDEX_WHOLE, &l.value);
    const int32_t flagCount = static_cast<int32_t>(p.flags.size());
    // The declared-global table is reset to the saved size before the saved flags are set. Entries
    // saved as 0 stay as the reset leaves them.
    Variable_ResetDeclaredGlobals(flagCount);
    for (int32_t i = 0; i < flagCount; ++i)
        if (p.flags[size_t(i)] != 0)
            g_pDeclaredGlobals[i] = 1;
    return true;
}

// ---- debugging ---------------------------------------------------------------------------------------

namespace {

// One value's text, an array only opened ("{ "): its items follow.
void PrintScalar(tagIConsole* console, const RValue* value)
{
    // Prints one value without a trailing separator. For an array it prints only the opening
    // brace; Value_Print writes the items and the closing brace.
    switch (ValueKind(*value)) {
    case VALUE_REAL:
        // A real with no fractional part prints as an integer, so 3.0 prints "3" and 2.5 prints
        // "2.500000". A whole real outside the int range does not print its true value.
        if (value->val == double(lrint(value->val)))
            console->Output("%d", int(value->val));
        else
            console->Output("%f", value->val);
        return;
    case VALUE_STRING:
        console->Output("\"%s\"", RefString_Text(value->pRefString));
        return;
    case VALUE_ARRAY: console->Output("{ "); return;
    case VALUE_PTR: console->Output("%p", value->ptr); return;
    case VALUE_UNDEFINED: console->Output("undefined"); return;
    case VALUE_OBJECT: console->Output("[[Object %p]]", static_cast<void*>(value->pObj)); return;
    case VALUE_INT32:
    case VALUE_REF: console->Output("%d", value->v32); return;
    case VALUE_INT64: console->Output("%ld", long(value->v64)); return;
    case VALUE_BOOL: console->Output(value->val == 0.0 ? "false" : "true"); return;
    case VALUE_ITERATOR: console->Output("iterator"); return;
    case VALUE_UNSET: console->Output("unset"); return;
    default: console->Output("UNKNOWN TYPE!!!"); return;
    }
}

} // namespace

// Each open entry holds an array and the index of its next item. The loop prints items until the
// count or the cap is reached, then closes the array and returns to the one that contains it.
void Value_Print(tagIConsole* console, const RValue* value)
{
    // Arrays nest to any depth: the open ones wait on an explicit stack, not
    // the host's. An array met again inside itself prints as "{ ... }"
    // rather than without end.
    constexpr int32_t kShownItems = 30;
    struct Open {
        RefDynamicArrayOfRValue* array;
        int32_t next;
    };
    std::vector<Open> open;
    std::unordered_set<const RefDynamicArrayOfRValue*> onPath;
    auto print = [&](const RValue* v) {
        if (ValueKind(*v) != VALUE_ARRAY) {
            PrintScalar(console, v);
        } else if (!onPath.insert(v->pArray).second) {
            console->Output("{ ... }");
        } else {
            PrintScalar(console, v);
            open.push_back(Open{v->pArray, 0});
        }
    };
    print(value);
    while (!open.empty()) {
        Open& top = open.back();
        const int32_t n = top.array != nullptr ? top.array->m_length : 0;
        // Example with a 40-item array: items 0..29 are printed with " ," between them, then " ...
        // " marks the cut and " }" closes it. A 3-item array closes as " }" with no ellipsis.
        if (top.next >= n || top.next >= kShownItems) {
            if (n > kShownItems)
                console->Output(" ... ");
            console->Output(" }");
            onPath.erase(top.array);
            open.pop_back();
            continue;
        }
        if (top.next > 0)
            console->Output(" ,");
        // next is advanced before the item is printed. print may push a new entry and reallocate
        // open, leaving top dangling, so top is not used again after this call.
        print(&top.array->m_items[top.next++]);
    }
}
