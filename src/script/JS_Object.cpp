/*
 * Implements the object model over VXObjectBase: own-property lookup, put, define and delete,
 * accessor pairs, "Arguments" objects with an indexed store, function calls, and the script
 * intrinsics (new, typeof, instanceof, this, global and so on). Lookups go through get-own and
 * define hooks, which are found by walking an object's prototype chain, so an object without hooks
 * uses those of its nearest prototype. Values written into cells are counted copies made by
 * StoreCell. Chain lookups hand back uncounted bitwise copies, which callers copy before keeping
 * them. Shared state is the lazily made Object prototype and the interpreter's hook tables, each
 * checked for null before use.
 */
#include "script/JS_Object.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/MemoryManager.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "script/JS_Convert.h"
#include "script/Function_Value.h"
#include "foundation/Support_Console.h"

#include <json-c/json.h>

// Interpreter hooks used by this layer: pending-exception test, reference-error throw, script
// names and statics by index, member names and JSON conversion. Each one is tested for null before
// it is called.
JSObjectHooks g_JSObjectHooks;
// Made on the first JS_ObjectPrototype call and registered as a GC root at that time.
// JS_ReleaseGlobalRoots only forgets the pointer.
VXObjectBase* g_pObjectPrototype = nullptr;
// The prototype JS_MakeFunctionObject links into every function object it makes; while this is
// null, those functions get a null prototype.
VXObjectBase* g_pFunctionPrototype = nullptr;

namespace {

// A CInstance is a VXObjectBase (its first and only base); the instance type
// itself lives above this layer.
VXObjectBase* AsObject(CInstance* instance)
{
    return reinterpret_cast<VXObjectBase*>(instance);
}

// Keeps an object on the context stack for a scope, also when an error is
// thrown through it.
struct ContextScope {
    explicit ContextScope(VXObjectBase* object) { PushContextStack(object); }
    ~ContextScope() { PopContextStack(1); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
};

// A value released when the scope ends.
struct HeldValue {
    RValue v;
    // Starting as undefined gives the destructor a defined value to release, even when nothing was
    // ever stored.
    HeldValue() { SetUndefined(&v); }
    ~HeldValue() { ReleaseValue(&v); }
    HeldValue(const HeldValue&) = delete;
    HeldValue& operator=(const HeldValue&) = delete;
};

// Returns -1 when there is no name or no hook, and OwnCell and OwnCellForWrite read -1 as "no
// cell". Unlike FindMemberId, this call registers a name it has never seen.
int32_t GetOrAddMemberId(const char* name)
{
    if (name == nullptr || g_ScriptObjectHooks.getOrAddMemberId == nullptr)
        return -1;
    return g_ScriptObjectHooks.getOrAddMemberId(name);
}

int32_t FindMemberId(const char* name)
{
    if (name == nullptr || g_ScriptObjectHooks.findMemberId == nullptr)
        return -1;
    return g_ScriptObjectHooks.findMemberId(name);
}

// The object's own cell for the id (slot array or map), or null.
RValue* OwnCell(VXObjectBase* object, int32_t id)
{
    if (id < 0)
        return nullptr;
    // Objects with a slot array are indexed directly by id, so the array cannot grow: with
    // m_slotCount 4, id 5 has no cell. Objects without a slot array go through their member map.
    if (object->m_slots != nullptr)
        return static_cast<uint32_t>(id) < object->m_slotCount ? &object->m_slots[id] : nullptr;
    return object->FindSlot(id);
}

// The object's own cell for the id, made on a miss (null when the slot array
// has no room for it).
RValue* OwnCellForWrite(VXObjectBase* object, int32_t id)
{
    if (id < 0)
        return nullptr;
    if (object->m_slots != nullptr)
        return static_cast<uint32_t>(id) < object->m_slotCount ? &object->m_slots[id] : nullptr;
    return object->FindOrAllocSlot(id);
}

// Stores a counted copy of value into the cell of owner, then the attributes.
void StoreCell(VXObjectBase* owner, RValue* cell, const RValue* value, int32_t attributes)
{
    // The owner stays on the context stack for the whole store, including the copy and the
    // release.
    ContextScope context(owner);
    if (cell != value) {
        // The copy is counted before the old value goes, which may hold the
        // same reference.
        RValue copy;
        CopyValue(&copy, value);
        ReleaseValue(cell);
        *cell = copy;
    }
    // The given attributes replace whatever flags the copied value carried.
    cell->flags = attributes;
    // Only these two kinds carry an object pointer, so only they need the owner-to-object
    // reference recorded.
    if (ValueKind(*cell) == VALUE_OBJECT || ValueKind(*cell) == VALUE_ACCESSOR)
        GC_WriteBarrier(owner, cell->pObj);
}

bool IsSet(const RValue& v)
{
    return ValueKind(v) != VALUE_UNSET;
}

bool IsAbsent(const RValue& v)
{
    // Unlike IsSet, this also counts an own property holding undefined as absent.
    // JS_DefineOwnProperty and JS_CanPut therefore treat such a property as missing.
    return ValueKind(v) == VALUE_UNSET || ValueKind(v) == VALUE_UNDEFINED;
}

bool IsFunctionObject(const VXObjectBase* object)
{
    return object != nullptr && object->m_kind == OBJECT_KIND_SCRIPTREF;
}

bool IsData(const RValue& v)
{
    return IsSet(v) && !JS_IsAccessorValue(v);
}

// Payloads of number, int32, int64 and ref as doubles.
bool NumericPayload(const RValue& v, double* out)
{
    // Bool is not in this list. A pair of bools falls through to the switch in SameDefinedValue
    // and compares unequal there.
    switch (ValueKind(v)) {
    case VALUE_REAL: *out = v.val; return true;
    case VALUE_INT32:
    case VALUE_REF: *out = v.v32; return true;
    case VALUE_INT64: *out = static_cast<double>(v.v64); return true;
    default: return false;
    }
}

// Value equality of defineOwnProperty for values of one kind: numbers equal
// and not NaN, equal texts, the same object, undefined and null always;
// every other kind never.
bool SameDefinedValue(const RValue& a, const RValue& b)
{
    // Kinds must match first, so int32 5 and real 5.0 are never the same value here.
    if (ValueKind(a) != ValueKind(b))
        return false;
    double x = 0;
    double y = 0;
    if (NumericPayload(a, &x) && NumericPayload(b, &y))
        return x == y;  // false for NaN
    switch (ValueKind(a)) {
    case VALUE_STRING: return std::strcmp(ValueStringText(a), ValueStringText(b)) == 0;
    case VALUE_OBJECT: return a.pObj == b.pObj;
    case VALUE_UNDEFINED:
    case VALUE_NULL: return true;
    default: return false;
    }
}

// The nearest hook wins, and callers invoke it with the original object rather than the prototype
// that owns it.
GetOwnPropertyHook FirstGetOwnHook(VXObjectBase* object)
{
    for (VXObjectBase* o = object; o != nullptr; o = o->m_prototype) {
        if (o->m_getOwnProperty != nullptr)
            return o->m_getOwnProperty;
    }
    return nullptr;
}

DefineOwnPropertyHook FirstDefineOwnHook(VXObjectBase* object)
{
    for (VXObjectBase* o = object; o != nullptr; o = o->m_prototype) {
        if (o->m_defineOwnProperty != nullptr)
            return o->m_defineOwnProperty;
    }
    return nullptr;
}

// First set value through the hooks along the chain, uncounted.
void FindAlongChain(VXObjectBase* object, RValue* out, const char* name)
{
    // Starts unset, so a null object or a miss at every level reports absence.
    SetUnset(out);
    for (VXObjectBase* o = object; o != nullptr; o = o->m_prototype) {
        // Each level's lookup itself picks the nearest get-own hook from that level upward.
        JS_GetOwnProperty(o, out, name);
        if (IsSet(*out))
            return;
    }
}

int PendingStatus()
{
    // Native calls give no status of their own; only a pending exception turns the result into
    // JS_EXCEPTION.
    return g_JSObjectHooks.exceptionPending != nullptr && g_JSObjectHooks.exceptionPending() ? JS_EXCEPTION
                                                                                              : JS_DONE;
}

// Script code (and function objects this layer cannot run itself) through the
// interpreter's call hook; missing arguments up to the function's "length"
// are passed as undefined.
int CallThroughInterpreter(VXObjectBase* self, VXObjectBase* other, RValue* result, VXObjectBase* function,
                           int argc, RValue* args)
{
    if (g_ScriptObjectHooks.callMethod == nullptr)
        return JS_FAILED;
    // The declared parameter count is the "length" found along the chain. The counted copy is
    // released right after it is read.
    int32_t declared = 0;
    RValue length;
    JS_GetOwnNamed(function, &length, "length");
    if (IsSet(length))
        declared = static_cast<int32_t>(ValueToReal(length));
    ReleaseValue(&length);
    // No padding happens when there are enough arguments, when length is zero or negative, or when
    // length is over 0xFFFF, which bounds the allocation. Example: length 3 and argc 1 pass the
    // array [args[0], undefined, undefined] with argc 3.
    if (argc >= declared || declared <= 0 || declared > 0xFFFF)
        return g_ScriptObjectHooks.callMethod(self, other, result, function, argc, args);
    RValue* padded = static_cast<RValue*>(KILN_ALLOC(sizeof(RValue) * static_cast<size_t>(declared), false));
    for (int i = 0; i < declared; ++i) {
        if (i < argc)
            padded[i] = args[i];  // bitwise: the caller still holds these
        else
            SetUndefined(&padded[i]);
    }
    int status = JS_FAILED;
    // If the call hook throws, the padded buffer is freed before the exception goes on.
    try {
        status = g_ScriptObjectHooks.callMethod(self, other, result, function, declared, padded);
    } catch (...) {
        KILN_FREE(padded);
        throw;
    }
    KILN_FREE(padded);
    return status;
}

// JS_CallMethod without the bound self: self is the given object.
int CallFunction(VXObjectBase* self, VXObjectBase* other, RValue* result, CScriptRef* function, int argc,
                 RValue* args)
{
    // Dispatch order: script code first, then a native builtin, then a native call hook; anything
    // else is still handed to the interpreter.
    if (function->m_script != nullptr)
        return CallThroughInterpreter(self, other, result, function, argc, args);
    if (function->m_nativeFunction != nullptr) {
        ContextScope context(self);
        reinterpret_cast<BuiltinFunction>(function->m_nativeFunction)(
            *result, reinterpret_cast<CInstance*>(self), reinterpret_cast<CInstance*>(other), argc, args);
        return PendingStatus();
    }
    if (function->m_nativeCallHook != nullptr) {
        ContextScope context(self);
        // The call hook takes an array of pointers into args. At least one entry is allocated, so
        // argc 0 never asks for zero bytes.
        RValue** pointers =
            static_cast<RValue**>(KILN_ALLOC(sizeof(RValue*) * static_cast<size_t>(argc > 0 ? argc : 1), false));
        for (int i = 0; i < argc; ++i)
            pointers[i] = &args[i];
        try {
            reinterpret_cast<NativePropertyFunction>(function->m_nativeCallHook)(self, other, result, argc, pointers);
        } catch (...) {
            KILN_FREE(pointers);
            throw;
        }
        KILN_FREE(pointers);
        return PendingStatus();
    }
    return CallThroughInterpreter(self, other, result, function, argc, args);
}

void ThrowReferenceError(const char* message)
{
    // Without the hook, the message becomes a plain runtime error.
    if (g_JSObjectHooks.throwReferenceError != nullptr)
        g_JSObjectHooks.throwReferenceError(message);
    else
        RaiseRuntimeError("%s", message);
}

// Overwrites without releasing the old content, so it is used only on fresh or already released
// cells. The flags become 0.
void SetStructValue(RValue* v, VXObjectBase* object)
{
    v->pObj = object;
    v->flags = 0;
    v->kind = VALUE_OBJECT;
}

// The function object of an accessor member (0 getter, 1 setter), or null.
CScriptRef* AccessorFunction(const RValue& accessor, int32_t member)
{
    // JS_MakeAccessorValue stores its members as VALUE_ACCESSOR, but VALUE_OBJECT members are
    // accepted as well. A member left undefined (no getter or no setter) gives null.
    if (!JS_IsAccessorValue(accessor))
        return nullptr;
    const RValue* cell = accessor.pObj->FindSlot(member);
    if (cell == nullptr || (ValueKind(*cell) != VALUE_ACCESSOR && ValueKind(*cell) != VALUE_OBJECT))
        return nullptr;
    return IsFunctionObject(cell->pObj) ? static_cast<CScriptRef*>(cell->pObj) : nullptr;
}

// The constructor value of "@@NewKSLObject@@" given by function index: a
// script index names the global member called after the script; a missing
// member is filled with a new method for that script.
void ConstructorFromIndex(RValue* out, int32_t index)
{
    // Indices below 100000 are not script indices, and the result stays undefined. Otherwise index
    // minus 100000 is the script number: 100003 asks for script 3.
    SetUndefined(out);
    if (index < 100000 || g_JSObjectHooks.scriptNameOfIndex == nullptr)
        return;
    const char* scriptName = g_JSObjectHooks.scriptNameOfIndex(index - 100000);
    // The code-entry prefix is 11 characters; a shorter name names nothing.
    if (scriptName == nullptr || std::strlen(scriptName) <= 11 || g_pGlobalObject == nullptr)
        return;
    const char* name = scriptName + 11;
    // A set global member is copied out with a count. On a miss, methodFromIndex builds the method
    // and it is stored on the global object under the name, so the next call finds it.
    const RValue* cell = OwnCell(g_pGlobalObject, FindMemberId(name));
    if (cell != nullptr && IsSet(*cell)) {
        CopyValue(out, cell);
        return;
    }
    if (g_ScriptObjectHooks.methodFromIndex == nullptr)
        return;
    g_ScriptObjectHooks.methodFromIndex(out, index, nullptr, nullptr);
    g_pGlobalObject->AddValue(name, out, 0);
}

// A name of digits only, as an index of an "Arguments" object's store;
// false for any other name. Indices past the int32 range come back as -1
// (outside every store).
bool DigitIndex(const char* name, int64_t* index)
{
    if (name == nullptr || *name == '\0')
        return false;
    int64_t value = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        // Once the value passes INT32_MAX, accumulation stops, so the int64 cannot overflow, but
        // the remaining characters are still checked. Example: "99999999999" gives -1, while "12a"
        // is not an index at all.
        if (value <= INT32_MAX)
            value = value * 10 + (*p - '0');
    }
    *index = value <= INT32_MAX ? value : -1;
    return true;
}

// Member 1 of an "Arguments" object: the argument store.
constexpr int32_t ARGUMENTS_STORE_MEMBER = 1;

VXObjectBase* ArgumentStore(VXObjectBase* arguments)
{
    const RValue* cell = arguments->FindSlot(ARGUMENTS_STORE_MEMBER);
    return cell != nullptr && ValueKind(*cell) == VALUE_OBJECT ? cell->pObj : nullptr;
}

} // namespace

void JS_ReleaseGlobalRoots()
{
    // Forgets both shared prototypes, so the next JS_ObjectPrototype call builds a fresh one.
    g_pObjectPrototype = nullptr;
    g_pFunctionPrototype = nullptr;
}

// ---- object creation ----------------------------------------------------------

void JS_InstallDefaultHooks(VXObjectBase* object)
{
    // Only the three hooks are set; the prototype link and the flags are left as they are.
    object->m_getOwnProperty = JS_DefaultGetOwnProperty;
    object->m_deleteProperty = JS_DeleteProperty;
    object->m_defineOwnProperty = JS_DefineOwnProperty;
}

VXObjectBase* CreateObjectPrototype()
{
    // The shared Object prototype: class "Object", extensible, the default hooks, and a "toString"
    // that lists the members.
    VXObjectBase* prototype = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    prototype->m_class = "Object";
    prototype->m_flags |= OBJFLAG_EXTENSIBLE;
    JS_InstallDefaultHooks(prototype);
    JS_AddToString(prototype, JS_StructToString);
    return prototype;
}

void JS_AddToString(VXObjectBase* prototype, BuiltinFunction native)
{
    // The toString function has length 0 and is not a constructor. It is stored configurable and
    // writable, and the barrier records the reference from the prototype to the function.
    CScriptRef* toString = JS_MakeFunctionObject(native, 0, false);
    RValue value;
    SetStructValue(&value, toString);
    prototype->AddValue("toString", &value, JS_ATTR_CONFIGURABLE | JS_ATTR_WRITABLE);
    GC_WriteBarrier(prototype, toString);
}

VXObjectBase* JS_NewMethodPrototype(GetOwnPropertyHook getOwnProperty, BuiltinFunction toString)
{
    // A method prototype gets no prototype of its own and only a get-own hook. Its define and
    // delete hooks are left unset.
    VXObjectBase* prototype = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    prototype->m_prototype = nullptr;
    prototype->m_class = "[[Method]]";
    prototype->m_flags |= OBJFLAG_EXTENSIBLE;
    prototype->m_getOwnProperty = getOwnProperty != nullptr ? getOwnProperty : JS_DefaultGetOwnProperty;
    if (toString != nullptr)
        JS_AddToString(prototype, toString);
    return prototype;
}

VXObjectBase* JS_ObjectPrototype()
{
    // Created lazily and rooted once, so the collector keeps it for as long as the pointer is
    // held.
    if (g_pObjectPrototype == nullptr) {
        g_pObjectPrototype = CreateObjectPrototype();
        GC_AddRoot(g_pObjectPrototype);
    }
    return g_pObjectPrototype;
}

void JS_NewObject(RValue* out)
{
    // Makes sure the shared prototype exists before the new struct is linked to it.
    JS_ObjectPrototype();
    MakeStructValue(out);
    VXObjectBase* object = out->pObj;
    object->m_prototype = g_pObjectPrototype;
    GC_WriteBarrier(object, g_pObjectPrototype);
    object->m_class = "Object";
    object->m_flags |= OBJFLAG_EXTENSIBLE;
    JS_InstallDefaultHooks(object);
}

void JS_ConstructObject(RValue* result, VXObjectBase*, VXObjectBase*, int, RValue*)
{
    // Ignores the function and the arguments: it releases whatever result held and puts a plain
    // new object there.
    ReleaseValue(result);
    JS_NewObject(result);
}

CScriptRef* JS_MakeFunctionObject(BuiltinFunction native, int32_t length, bool constructor)
{
    auto* function = new CScriptRef();
    function->m_prototype = g_pFunctionPrototype;
    GC_WriteBarrier(function, g_pFunctionPrototype);
    function->m_class = "Function";
    function->m_flags |= OBJFLAG_EXTENSIBLE;
    JS_InstallDefaultHooks(function);
    function->m_nativeFunction = reinterpret_cast<void*>(native);
    // Every function gets the default instanceof test. Only constructors get the construct hook
    // and OBJFLAG_CONSTRUCTOR.
    function->m_hasInstanceHook = reinterpret_cast<void*>(&JS_HasInstance);
    if (constructor) {
        function->m_constructHook = reinterpret_cast<void*>(&JS_ConstructObject);
        function->m_flags |= OBJFLAG_CONSTRUCTOR;
    }
    // "length" is a number member with attributes 0.
    function->AddReal("length", length, 0);
    return function;
}

bool JS_IsAccessorValue(const RValue& v)
{
    // An accessor is a struct value whose object has kind OBJECT_KIND_ACCESSOR.
    return ValueKind(v) == VALUE_OBJECT && v.pObj != nullptr && v.pObj->m_kind == OBJECT_KIND_ACCESSOR;
}

void JS_MakeAccessorValue(RValue* out, VXObjectBase* getter, VXObjectBase* setter)
{
    // Two members: 0 is the getter and 1 is the setter. A missing one is left undefined, so
    // AccessorFunction returns null for it.
    VXObjectBase* accessor = AllocObject(2, VALUE_UNSET, OBJECT_KIND_ACCESSOR);
    VXObjectBase* functions[2] = {getter, setter};
    for (int32_t member = 0; member < 2; ++member) {
        RValue* cell = accessor->FindOrAllocSlot(member);
        if (functions[member] == nullptr) {
            SetUndefined(cell);
            continue;
        }
        cell->pObj = functions[member];
        cell->flags = 0;
        cell->kind = VALUE_ACCESSOR;
        GC_WriteBarrier(accessor, functions[member]);
    }
    SetStructValue(out, accessor);
}

// ---- "Arguments" objects -------------------------------------------------------------

bool JS_IsArgumentsObject(const VXObjectBase* object)
{
    // Identified only by the class text "Arguments".
    return object != nullptr && object->m_class != nullptr && std::strcmp(object->m_class, "Arguments") == 0;
}

void JS_CreateArguments(RValue* out, VXObjectBase* function, int argc, const RValue* args, bool suppressCallee)
{
    // A negative argc or a null args is treated as no arguments.
    if (argc < 0 || args == nullptr)
        argc = 0;
    JS_NewObject(out);
    VXObjectBase* arguments = out->pObj;
    arguments->m_class = "Arguments";
    // Digit names are served from the store by this hook; every other name falls back to the
    // default lookup.
    arguments->m_getOwnProperty = JS_ArgumentsGetOwnProperty;
    ContextScope context(arguments);
    arguments->AddReal("length", argc, JS_ATTR_CONFIGURABLE | JS_ATTR_WRITABLE);

    // The store gets max(argc, declared length) slots. Example: argc 1 and length 3 give 3 slots,
    // of which only slot 0 is filled. A length over 0xFFFF is ignored.
    int64_t slots = argc;
    if (function != nullptr) {
        HeldValue length;
        JS_GetOwnNamed(function, &length.v, "length");
        if (IsSet(length.v)) {
            const double declared = ValueToReal(length.v);
            // A declared length no function can have is not allocated for.
            if (declared > slots && declared <= 0xFFFF)
                slots = static_cast<int64_t>(declared);
        }
    }
    VXObjectBase* store = AllocObject(static_cast<uint32_t>(slots), VALUE_UNDEFINED, OBJECT_KIND_STRUCT);
    RValue* storeCell = arguments->FindOrAllocSlot(ARGUMENTS_STORE_MEMBER);
    SetStructValue(storeCell, store);
    GC_WriteBarrier(arguments, store);
    for (int i = 0; i < argc; ++i)
        StoreCell(store, store->FindOrAllocSlot(i), &args[i], JS_ATTR_ALL);

    // "callee" is added through the define hook, configurable and writable, and is skipped when
    // suppressCallee is set.
    if (!suppressCallee && function != nullptr) {
        RValue callee;
        SetStructValue(&callee, function);
        callee.flags = JS_ATTR_CONFIGURABLE | JS_ATTR_WRITABLE;
        if (DefineOwnPropertyHook define = FirstDefineOwnHook(arguments))
            define(arguments, "callee", &callee, false);
    }
}

void JS_ArgumentsGetOwnProperty(VXObjectBase* object, RValue* out, const char* name)
{
    int64_t index = 0;
    // A digit index inside the store reads that cell as an uncounted bitwise copy, and a cell that
    // is missing reads as undefined. Example: with 3 slots, "2" comes from the store, while "3"
    // and "x" use the default lookup.
    if (DigitIndex(name, &index)) {
        VXObjectBase* store = ArgumentStore(object);
        if (store != nullptr && index >= 0 && index < static_cast<int64_t>(store->m_slotCount)) {
            if (const RValue* cell = store->FindSlot(static_cast<int32_t>(index)))
                *out = *cell;
            else
                SetUndefined(out);
            return;
        }
    }
    JS_DefaultGetOwnProperty(object, out, name);
}

void JS_ArgumentsPut(VXObjectBase* object, const RValue* value, const char* name)
{
    int64_t index = 0;
    // A digit name always writes the store, even past its size (FindOrAllocSlot makes the cell),
    // and keeps the value's own flags. An index of -1, from a name too large, is dropped.
    if (DigitIndex(name, &index)) {
        VXObjectBase* store = ArgumentStore(object);
        if (store == nullptr || index < 0)
            return;
        StoreCell(store, store->FindOrAllocSlot(static_cast<int32_t>(index)), value, value->flags);
        return;
    }
    // Other names go through the define hook, which is told not to throw.
    RValue descriptor = *value;
    if (DefineOwnPropertyHook define = FirstDefineOwnHook(object))
        define(object, name, &descriptor, false);
}

// ---- hooks and property operations ----------------------------------------------

void JS_DefaultGetOwnProperty(VXObjectBase* object, RValue* out, const char* name)
{
    // An object without a member map has no own properties here. The id lookup registers the name
    // as a side effect.
    SetUnset(out);
    if (object->m_pPropertyMap == nullptr)
        return;
    if (const RValue* cell = object->FindSlot(GetOrAddMemberId(name)))
        *out = *cell;
}

void JS_GetOwnProperty(VXObjectBase* object, RValue* out, const char* name)
{
    SetUnset(out);
    if (object == nullptr)
        return;
    // The hook is found from the object upward but is called on the object itself.
    if (GetOwnPropertyHook hook = FirstGetOwnHook(object))
        hook(object, out, name);
}

void JS_GetOwnNamed(VXObjectBase* object, RValue* out, const char* name)
{
    // found is an uncounted copy; the value put in out is counted.
    RValue found;
    FindAlongChain(object, &found, name);
    CopyValue(out, &found);
}

int JS_Get(VXObjectBase* object, RValue* out, const char* name)
{
    RValue found;
    FindAlongChain(object, &found, name);
    // A data property is copied out with a count. For an accessor, out is set to undefined first
    // and the getter runs with the object as self; its status is returned.
    if (!JS_IsAccessorValue(found)) {
        CopyValue(out, &found);
        return JS_DONE;
    }
    SetUndefined(out);
    return JS_CallAccessorGetter(object, out, found);
}

bool JS_CanPut(VXObjectBase* object, const char* name)
{
    // Decides whether a write may go ahead: an own accessor needs a setter, and an own data
    // property needs the writable flag. An inherited data property needs the writable flag; an
    // inherited accessor, an inherited undefined, or no property at all gives the object's
    // extensible flag.
    const bool extensible = (object->m_flags & OBJFLAG_EXTENSIBLE) != 0;
    RValue own;
    JS_GetOwnProperty(object, &own, name);
    if (JS_IsAccessorValue(own))
        return AccessorFunction(own, 1) != nullptr;
    if (!IsAbsent(own))
        return (own.flags & JS_ATTR_WRITABLE) != 0;
    for (VXObjectBase* o = object->m_prototype; o != nullptr; o = o->m_prototype) {
        RValue inherited;
        JS_GetOwnProperty(o, &inherited, name);
        if (!IsSet(inherited))
            continue;
        if (ValueKind(inherited) == VALUE_UNDEFINED || JS_IsAccessorValue(inherited))
            return extensible;
        return (inherited.flags & JS_ATTR_WRITABLE) != 0;
    }
    return extensible;
}

int JS_Put(VXObjectBase* object, const RValue* value, const char* name, bool mayThrow)
{
    // A refused write raises "NoMessage" only when mayThrow is set; otherwise it is silently
    // dropped with JS_DONE.
    if (!JS_CanPut(object, name)) {
        if (mayThrow)
            RaiseRuntimeError("NoMessage");
        return JS_DONE;
    }
    RValue own;
    JS_GetOwnProperty(object, &own, name);
    DefineOwnPropertyHook define = FirstDefineOwnHook(object);
    // An own data property keeps its attributes and only its value changes. "Arguments" objects go
    // through JS_ArgumentsPut, so index names reach the store.
    if (IsData(own)) {
        RValue descriptor = *value;  // bitwise: the define hook copies it
        descriptor.flags = own.flags;
        if (JS_IsArgumentsObject(object))
            JS_ArgumentsPut(object, &descriptor, name);
        else if (define != nullptr)
            define(object, name, &descriptor, mayThrow);
        return JS_DONE;
    }
    RValue inherited;
    FindAlongChain(object, &inherited, name);
    // An inherited accessor runs its setter with the object as self, and no own property is made.
    if (JS_IsAccessorValue(inherited))
        return JS_CallAccessorSetter(object, value, inherited);
    RValue descriptor = *value;
    // A new own property is created with every attribute set.
    descriptor.flags = JS_ATTR_ALL;
    if (define != nullptr)
        define(object, name, &descriptor, mayThrow);
    return JS_DONE;
}

int JS_DefineOwnProperty(VXObjectBase* object, const char* name, RValue* descriptor, bool mayThrow)
{
    // Results are 1 when accepted, 0 when refused quietly, and 2 when refused with mayThrow set.
    // The code is returned, not thrown.
    const int reject = mayThrow ? 2 : 0;
    RValue current;
    JS_GetOwnProperty(object, &current, name);
    const int32_t id = GetOrAddMemberId(name);

    // An absent property, whether unset or undefined, is created only on an extensible object,
    // using the descriptor's own flags.
    if (IsAbsent(current)) {
        if ((object->m_flags & OBJFLAG_EXTENSIBLE) == 0)
            return reject;
        RValue* cell = OwnCellForWrite(object, id);
        if (cell == nullptr)
            return reject;
        StoreCell(object, cell, descriptor, descriptor->flags);
        return 1;
    }
    // An unset descriptor leaves the property alone and still reports success.
    if (!IsSet(*descriptor))
        return 1;
    const int32_t cur = current.flags;
    int32_t attributes = descriptor->flags;
    // When the attributes and the value are both unchanged, there is nothing to write.
    if (attributes == cur && SameDefinedValue(*descriptor, current))
        return 1;
    // A non-configurable property cannot become configurable, and cannot become enumerable when it
    // was not.
    if ((cur & JS_ATTR_CONFIGURABLE) == 0 &&
        ((attributes & JS_ATTR_CONFIGURABLE) != 0 ||
         ((attributes & JS_ATTR_ENUMERABLE) != 0 && (cur & JS_ATTR_ENUMERABLE) == 0)))
        return reject;

    const bool currentData = IsData(current);
    const bool newData = IsData(*descriptor);
    if (currentData != newData) {
        if ((cur & JS_ATTR_CONFIGURABLE) == 0)
            return reject;
        // Switching between data and accessor keeps bits 0 and 1 only where both the old and the
        // new attributes have them: new 3 with old 1 gives low bits 1.
        attributes = (attributes & ~3) | (attributes & cur & 3);
    } else if (!currentData) {
        RaiseRuntimeError("these are both accessors i guess??");
        return reject;
    } else if ((cur & (JS_ATTR_CONFIGURABLE | JS_ATTR_WRITABLE)) == 0) {
        // A data property that is neither configurable nor writable may not become writable or
        // change its value.
        if ((attributes & JS_ATTR_WRITABLE) != 0 || !SameDefinedValue(*descriptor, current))
            return reject;
    }

    // A name that still has no member id is added through AddValue; otherwise the cell for the id
    // is written.
    if (FindMemberId(name) < 0) {
        object->AddValue(name, descriptor, attributes);
        return 1;
    }
    RValue* cell = OwnCellForWrite(object, id);
    if (cell == nullptr)
        return reject;
    StoreCell(object, cell, descriptor, attributes);
    return 1;
}

void JS_DeleteProperty(VXObjectBase* object, RValue* out, const char* name, bool strict)
{
    bool deleted = true;
    int64_t index = 0;
    // On "Arguments" objects, a digit name deletes from the store only: an index out of range
    // reports false. An element in range is released and reset to undefined, so the store keeps
    // its size.
    if (JS_IsArgumentsObject(object) && DigitIndex(name, &index)) {
        VXObjectBase* store = ArgumentStore(object);
        deleted = store != nullptr && index >= 0 && index < static_cast<int64_t>(store->m_slotCount);
        if (deleted) {
            // The element's old value is released: the store held a counted
            // copy, which would otherwise never be given back.
            if (RValue* cell = store->FindSlot(static_cast<int32_t>(index))) {
                ReleaseValue(cell);
                SetUndefined(cell);
            }
        }
        ReleaseValue(out);
        SetReal(out, deleted ? 1.0 : 0.0);
        out->kind = VALUE_BOOL;
        return;
    }
    // Only the object's own cell is touched; prototypes are never changed. A property that does
    // not exist deletes as true.
    RValue* cell = OwnCell(object, FindMemberId(name));
    if (cell != nullptr && IsSet(*cell)) {
        // A non-configurable property stays in place: strict code gets a runtime error, and
        // otherwise the result is false.
        if ((cell->flags & JS_ATTR_CONFIGURABLE) == 0) {
            if (strict)
                RaiseRuntimeError("Trying to delete a non-configurable variable in a strict mode script.");
            deleted = false;
        } else {
            ReleaseValue(cell);
            // Marking the cell unset makes later lookups treat the property as gone.
            SetUnset(cell);
        }
    }
    ReleaseValue(out);
    // The result is a bool value carrying 1.0 or 0.0.
    SetReal(out, deleted ? 1.0 : 0.0);
    out->kind = VALUE_BOOL;
}

bool JS_GetElement(const RValue& target, const RValue& key, RValue* out)
{
    // Only struct targets whose key text names a known member are read. The member is read through
    // FindMember, not through the get-own hooks, and the value is assigned into out.
    if (ValueKind(target) != VALUE_OBJECT || target.pObj == nullptr)
        return false;
    const char* name = ValueStringText(key);
    if (name == nullptr || FindMemberId(name) < 0)
        return false;
    RValue* cell = target.pObj->FindMember(name);
    if (cell == nullptr)
        return false;
    AssignValue(out, cell);
    return true;
}

// ---- calls ------------------------------------------------------------------------

int JS_CallMethod(VXObjectBase* self, VXObjectBase* other, RValue* result, VXObjectBase* function, int argc,
                  RValue* args)
{
    // A value that is not a function object is refused with JS_FAILED and nothing is called.
    if (!IsFunctionObject(function))
        return JS_FAILED;
    auto* f = static_cast<CScriptRef*>(function);
    // A non-null struct bound self overrides the self given by the caller.
    if (ValueKind(f->m_boundSelf) == VALUE_OBJECT && f->m_boundSelf.pObj != nullptr)
        self = f->m_boundSelf.pObj;
    return CallFunction(self, other, result, f, argc, args);
}

int JS_CallValue(VXObjectBase* self, VXObjectBase* other, RValue* result, const RValue& value, int argc,
                 RValue* args)
{
    if (ValueKind(value) != VALUE_OBJECT || !IsFunctionObject(value.pObj))
        return JS_FAILED;
    return JS_CallMethod(self, other, result, value.pObj, argc, args);
}

int InvokeMethodObject(VXObjectBase* object, RValue* result, const RValue& value, int argc, RValue* args)
{
    // The object is passed as both self and other.
    return JS_CallValue(object, object, result, value, argc, args);
}

namespace {

// The native accessor of a function that has neither script nor native
// function, or null.
JSCppBuiltinAccessor CppBuiltinAccessor(CScriptRef* function)
{
    // Only functions with neither script code nor a native builtin can carry a native accessor,
    // stored as a pointer member named "[[Call_Cpp_Builtin]]".
    if (function->m_script != nullptr || function->m_nativeFunction != nullptr)
        return nullptr;
    const RValue* cell = function->FindMember("[[Call_Cpp_Builtin]]");
    if (cell == nullptr || ValueKind(*cell) != VALUE_PTR || cell->ptr == nullptr)
        return nullptr;
    return reinterpret_cast<JSCppBuiltinAccessor>(cell->ptr);
}

} // namespace

int JS_CallAccessorGetter(VXObjectBase* self, RValue* result, const RValue& accessor)
{
    // A value that is not an accessor leaves result untouched.
    if (!JS_IsAccessorValue(accessor))
        return JS_DONE;
    CScriptRef* getter = AccessorFunction(accessor, 0);
    // An accessor with no getter reads as undefined.
    if (getter == nullptr) {
        ReleaseValue(result);
        SetUndefined(result);
        return JS_DONE;
    }
    if (JSCppBuiltinAccessor native = CppBuiltinAccessor(getter)) {
        native(self, 0, result);
        return PendingStatus();
    }
    return CallFunction(self, self, result, getter, 0, nullptr);
}

int JS_CallAccessorSetter(VXObjectBase* self, const RValue* value, const RValue& accessor)
{
    CScriptRef* setter = AccessorFunction(accessor, 1);
    if (setter == nullptr)
        return JS_DONE;
    if (JSCppBuiltinAccessor native = CppBuiltinAccessor(setter)) {
        // The setter gets a counted copy of the value, which is released at scope end, and the
        // setter's own result is discarded.
        HeldValue argument;
        CopyValue(&argument.v, value);
        native(self, 0, &argument.v);
        return PendingStatus();
    }
    HeldValue argument;
    CopyValue(&argument.v, value);
    HeldValue dropped;
    return CallFunction(self, self, &dropped.v, setter, 1, &argument.v);
}

int JS_HasInstance(VXObjectBase* function, const RValue* value)
{
    // Results are 0 for "not an instance", 1 for "instance", and 2 when no prototype can be found,
    // which F_JSInstanceof reports as an error. A value that is not a struct is never an instance.
    if (ValueKind(*value) != VALUE_OBJECT)
        return 0;
    // The prototype that construction links into new objects is the
    // function's statics struct; member 0 is the fallback for functions that
    // carry their prototype object there.
    VXObjectBase* prototype = nullptr;
    if (IsFunctionObject(function))
        prototype = static_cast<CScriptRef*>(function)->m_statics;
    if (prototype == nullptr) {
        const RValue* member = function->FindSlot(0);
        if (member == nullptr || ValueKind(*member) != VALUE_OBJECT || member->pObj == nullptr)
            return 2;
        prototype = member->pObj;
    }
    if (value->pObj == nullptr)
        return 0;
    // The walk starts at the value's prototype, not at the value itself. A struct holding a null
    // pointer is never an instance.
    for (VXObjectBase* p = value->pObj->m_prototype; p != nullptr; p = p->m_prototype) {
        if (p == prototype)
            return 1;
    }
    return 0;
}

// ---- to-string ---------------------------------------------------------------------

namespace {

// The text form as ValueToString writes it (strings quoted where nesting
// asks for it), up to a NUL.
std::string ValueText(const RValue& v)
{
    // The text is cut at its first NUL, and the reported length is not used.
    size_t length = 0;
    char* base = NewValueText(v, &length);
    std::string text(base);
    KILN_FREE(base);
    return text;
}

} // namespace

void JS_StructToString(RValue& result, CInstance* self, CInstance*, int, RValue*)
{
    VXObjectBase* object = AsObject(self);
    // Builds text such as { a : 1, b : "x" }. Unset cells and members with no name are skipped.
    std::string text = "{ ";
    bool first = true;
    if (object != nullptr && object->m_pPropertyMap != nullptr) {
        for (auto& entry : *object->m_pPropertyMap) {
            RValue* cell = entry.value;
            if (!IsSet(*cell))
                continue;
            const char* name =
                g_JSObjectHooks.memberName != nullptr ? g_JSObjectHooks.memberName(entry.key) : nullptr;
            if (name == nullptr)
                continue;
            if (!first)
                text += ", ";
            first = false;
            text += name;
            text += " : ";
            if (ValueKind(*cell) == VALUE_UNDEFINED) {
                text += "undefined";
            } else if (ValueKind(*cell) == VALUE_OBJECT && cell->pObj != nullptr && VisitedSet_Find(cell->pObj)) {
                text += "\"Warning: recursive struct found\"";
            } else if (IsPropertyValue(*cell)) {
                // Property values are read whole through ArrayGetElement, and the read value is
                // released at scope end.
                HeldValue read;
                ArrayGetElement(&read.v, cell, object, ARRAY_INDEX_WHOLE, false, false);
                text += ValueText(read.v);
            } else {
                text += ValueText(*cell);
            }
        }
    }
    text += " }";
    ReleaseValue(&result);
    MakeStringValue(&result, text.c_str());
}

// ---- intrinsics ----------------------------------------------------------------------

void F_JSNewKSLObject(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)self;
    ReleaseValue(&result);
    JS_NewObject(&result);
    VXObjectBase* object = result.pObj;

    HeldValue byIndex;
    const RValue* constructor = nullptr;
    // Argument 0 names the constructor. A struct is used directly; a missing or unset argument
    // throws a ReferenceError; any other kind is read as a function index.
    if (argc >= 1 && ValueKind(args[0]) == VALUE_OBJECT) {
        constructor = &args[0];
    } else if (argc < 1 || ValueKind(args[0]) == VALUE_UNSET) {
        ThrowReferenceError("Trying to find a constructor which does not exist");
        return;
    } else {
        ConstructorFromIndex(&byIndex.v, GetArgInt32(args, 0));
        constructor = &byIndex.v;
    }
    if (ValueKind(*constructor) != VALUE_OBJECT || !IsFunctionObject(constructor->pObj)) {
        RaiseRuntimeError("Trying to construct something that isn't a function");
        return;
    }
    auto* function = static_cast<CScriptRef*>(constructor->pObj);
    // The new object's prototype is the function's statics struct, which JS_HasInstance later
    // looks for in the chain.
    object->m_prototype = function->m_statics;
    GC_WriteBarrier(object, function->m_statics);
    ContextScope context(object);
    // The class becomes the script's name when one is known, and stays "Object" otherwise.
    if (function->m_script != nullptr && g_JSObjectHooks.scriptName != nullptr) {
        if (const char* name = g_JSObjectHooks.scriptName(function->m_script))
            object->m_class = name;
    }
    if ((function->m_flags & OBJFLAG_CONSTRUCTOR) == 0) {
        RaiseRuntimeError("target function for 'new' must be a constructor");
        return;
    }
    // The new object is self for this one call only: binding it into the
    // function would leave every later call of the function running on the
    // last object it built.
    HeldValue dropped;
    // The constructor gets the arguments after the first. Its return value is discarded, so result
    // stays the new object.
    CallFunction(object, AsObject(other), &dropped.v, function, argc - 1, args + 1);
}

void F_JSThis(RValue& result, CInstance* self, CInstance*, int, RValue*)
{
    ReleaseValue(&result);
    // The result is always a struct value, even when self is null.
    SetStructValue(&result, AsObject(self));
}

void F_JSGlobal(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    ReleaseValue(&result);
    SetStructValue(&result, g_pGlobalObject);
}

void F_JSOther(RValue& result, CInstance*, CInstance* other, int, RValue*)
{
    ReleaseValue(&result);
    SetStructValue(&result, AsObject(other));
}

void F_JSNull(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    ReleaseValue(&result);
    // A null value has a zeroed payload.
    result.v64 = 0;
    result.flags = 0;
    result.kind = VALUE_NULL;
}

void F_JSNullObject(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    ReleaseValue(&result);
    // A struct holding a null pointer.
    SetStructValue(&result, nullptr);
}

void F_JSTypeof(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    const char* name = "undefined";
    if (argc >= 1) {
        const RValue& v = args[0];
        // No argument gives "undefined". Null gives "object", bool gives "boolean", and any kind
        // not listed gives "[[unknown]]".
        switch (ValueKind(v)) {
        case VALUE_REAL:
        case VALUE_INT32:
        case VALUE_INT64:
        case VALUE_REF: name = "number"; break;
        case VALUE_STRING: name = "string"; break;
        case VALUE_UNDEFINED:
        case VALUE_UNSET: name = "undefined"; break;
        case VALUE_OBJECT: name = IsFunctionObject(v.pObj) ? "function" : "object"; break;
        case VALUE_NULL: name = "object"; break;
        case VALUE_BOOL: name = "boolean"; break;
        default: name = "[[unknown]]"; break;
        }
    }
    ReleaseValue(&result);
    MakeStringValue(&result, name);
}

void F_JSNew(RValue& result, CInstance*, CInstance* other, int argc, RValue* args)
{
    // Unlike F_JSNewKSLObject, this route runs the function's construct hook, with the function on
    // the context stack, and passes the arguments after the first.
    if (argc >= 1 && ValueKind(args[0]) == VALUE_OBJECT) {
        VXObjectBase* object = args[0].pObj;
        if (!IsFunctionObject(object)) {
            RaiseRuntimeError("Trying to construct something that isn't a function");
            return;
        }
        auto* function = static_cast<CScriptRef*>(object);
        if (function->m_constructHook == nullptr) {
            RaiseRuntimeError("Trying to construct something that does not have a constructor");
            return;
        }
        ContextScope context(function);
        reinterpret_cast<JSConstructHook>(function->m_constructHook)(&result, function, AsObject(other), argc - 1,
                                                                     args + 1);
        return;
    }
    // An unset argument throws a ReferenceError. Any other kind that is not a struct, and no
    // argument at all, raise a runtime error.
    if (argc >= 1 && ValueKind(args[0]) == VALUE_UNSET) {
        ThrowReferenceError("Trying to find a constructor which does not exist");
        return;
    }
    RaiseRuntimeError("Trying to construct something which isn't an object");
}

void F_JSDelete(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // Argument 0 is released in place and made undefined; the result is always undefined.
    if (argc >= 1) {
        ReleaseValue(&args[0]);
        SetUndefined(&args[0]);
    }
    ReleaseValue(&result);
    SetUndefined(&result);
}

void F_JSInstanceof(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    RValue unset;
    SetUnset(&unset);
    const RValue& constructor = argc >= 1 ? args[0] : unset;
    const RValue& value = argc >= 2 ? args[1] : unset;
    // The left-hand value is checked before the constructor, so its error wins when both are
    // missing.
    if (!IsSet(value)) {
        ThrowReferenceError("lhs of instanceof does not exist");
        return;
    }
    if (!IsSet(constructor)) {
        ThrowReferenceError("rhs of instanceof does not exist");
        return;
    }
    ReleaseValue(&result);
    // The result is set to false before the remaining checks, so a null struct constructor answers
    // false.
    SetReal(&result, 0.0);
    result.kind = VALUE_BOOL;
    if (ValueKind(constructor) != VALUE_OBJECT) {
        RaiseRuntimeError("Trying to look for instances of something which isn't an object");
        return;
    }
    VXObjectBase* object = constructor.pObj;
    if (object == nullptr)
        return;
    if (!IsFunctionObject(object)) {
        RaiseRuntimeError("Trying to find instances of something which isn't a function (2)");
        return;
    }
    auto* function = static_cast<CScriptRef*>(object);
    JSHasInstanceHook hook = reinterpret_cast<JSHasInstanceHook>(function->m_hasInstanceHook);
    // A function that links a prototype into the objects it constructs
    // answers through the default test even without a hook of its own.
    if (hook == nullptr && function->m_statics != nullptr)
        hook = JS_HasInstance;
    if (hook == nullptr) {
        RaiseRuntimeError("Trying to find instances of something which isn't a function (1)");
        return;
    }
    const int answer = hook(function, &value);
    // An answer of 2 means no prototype could be found.
    if (answer == 2) {
        RaiseRuntimeError("Left-hand side of instanceof is not an object");
        return;
    }
    result.val = answer == 1 ? 1.0 : 0.0;
}

void F_JSNewObject(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    ReleaseValue(&result);
    JS_NewObject(&result);
    VXObjectBase* object = result.pObj;
    ContextScope context(object);
    // Arguments come in name and value pairs, each member taking every attribute. An odd last
    // argument is ignored: argc 5 gives 2 members and leaves args[4] unused.
    for (int i = 0; i + 1 < argc; i += 2) {
        const char* name = GetArgString(args, i);
        RValue* cell = OwnCellForWrite(object, GetOrAddMemberId(name));
        if (cell != nullptr)
            StoreCell(object, cell, &args[i + 1], JS_ATTR_ALL);
    }
}

void F_JSNewProperty(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // A missing argument, or one that is not a struct, gives a null function. Argument 0 becomes
    // the setter and argument 1 the getter.
    auto functionOf = [&](int index) -> VXObjectBase* {
        if (index >= argc || ValueKind(args[index]) != VALUE_OBJECT)
            return nullptr;
        return args[index].pObj;
    };
    ReleaseValue(&result);
    JS_MakeAccessorValue(&result, functionOf(1), functionOf(0));
}

void F_JSNewKSLArray(RValue& result, CInstance* self, CInstance*, int argc, RValue* args)
{
    RefDynamicArrayOfRValue* array = CreateArray();
    ReleaseValue(&result);
    result.pArray = array;
    result.flags = 0;
    result.kind = VALUE_ARRAY;
    // Elements of a literal belong to no owner: the array is new, nothing
    // shares it yet.
    struct OwnerScope {
        // The previous owner is restored at scope end, also when an exception leaves the scope.
        int64_t saved = g_CurrentArrayOwner;
        OwnerScope() { g_CurrentArrayOwner = 0; }
        ~OwnerScope() { g_CurrentArrayOwner = saved; }
    } owner;
    ContextScope context(AsObject(self));
    // The last element first: the array grows once to its full length.
    for (int i = argc - 1; i >= 0; --i)
        ArraySetAt(&result, &args[i], AsObject(self), i);
}

VXObjectBase* JS_FindInstance(VXObjectBase* self, VXObjectBase* other, int32_t id)
{
    // Without the hook, no instance is found and the result is null.
    if (g_ValueBuiltinHooks.firstInstance == nullptr)
        return nullptr;
    return g_ValueBuiltinHooks.firstInstance(id, reinterpret_cast<CInstance*>(self),
                                             reinterpret_cast<CInstance*>(other));
}

void F_JSGetInstance(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    // No argument means id 0, and the result may be a struct holding a null pointer.
    const int32_t id = argc >= 1 ? GetArgInt32(args, 0) : 0;
    VXObjectBase* instance = JS_FindInstance(AsObject(self), AsObject(other), id);
    ReleaseValue(&result);
    SetStructValue(&result, instance);
}

void F_JSGlobalScope(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // The loader keeps one global object, which heads the global scope
    // chain; the scope pointer and the object are the same.
    ReleaseValue(&result);
    SetStructValue(&result, g_pGlobalObject);
}

void F_JSCopyStatic(RValue&, CInstance* self, CInstance*, int argc, RValue* args)
{
    // Member 99999 on the prototype is read as a marker that it already holds the statics. An
    // index of 100000 or more is shifted down: 100002 becomes 2.
    constexpr int32_t STATICS_READY_MEMBER = 99999;
    if (argc < 1 || g_JSObjectHooks.scriptStatics == nullptr)
        return;
    int32_t index = GetArgInt32(args, 0);
    if (index >= 100000)
        index -= 100000;
    VXObjectBase* statics = g_JSObjectHooks.scriptStatics(index);
    VXObjectBase* object = AsObject(self);
    VXObjectBase* prototype = object != nullptr ? object->m_prototype : nullptr;
    // Nothing is copied when there are no statics, no prototype, or no statics member map. It is
    // also skipped when the prototype is the statics struct itself or already carries the marker.
    if (statics == nullptr || prototype == nullptr || prototype == statics ||
        prototype->FindSlot(STATICS_READY_MEMBER) != nullptr || statics->m_pPropertyMap == nullptr)
        return;
    ContextScope context(prototype);
    for (auto& entry : *statics->m_pPropertyMap) {
        // Every statics member except the marker is copied as a counted value with its own flags.
        if (entry.key == STATICS_READY_MEMBER)
            continue;
        RValue* cell = prototype->FindOrAllocSlot(entry.key);
        if (cell != nullptr)
            StoreCell(prototype, cell, entry.value, entry.value->flags);
    }
}

void F_JSPrint(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    const char* text = argc >= 1 ? GetArgString(args, 0) : nullptr;
    // Passing the text through "%s" keeps any % in it from being read as a format.
    g_pConsole->Output("%s", text != nullptr ? text : "");
}

void F_JSFail(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    const char* text = argc >= 1 ? GetArgString(args, 0) : nullptr;
    // The text is passed through "%s" as the error's format, so a % in it is not read as a
    // directive.
    RaiseRuntimeError("%s", text != nullptr ? text : "");
}

void JS_ForEachJsonMember(VXObjectBase* object, JSJsonMemberVisit visit, void* context)
{
    if (object == nullptr || object->m_pPropertyMap == nullptr)
        return;
    // Unset cells, members holding function objects, and members with no name are skipped.
    for (auto& entry : *object->m_pPropertyMap) {
        const RValue* cell = entry.value;
        if (!IsSet(*cell))
            continue;
        if (ValueKind(*cell) == VALUE_OBJECT && IsFunctionObject(cell->pObj))
            continue;
        const char* name =
            g_JSObjectHooks.memberName != nullptr ? g_JSObjectHooks.memberName(entry.key) : nullptr;
        if (name != nullptr)
            visit(context, name, cell);
    }
}

json_object* StructToJson(VXObjectBase* object)
{
    json_object* json = json_object_new_object();
    JS_ForEachJsonMember(
        object,
        [](void* context, const char* name, const RValue* cell) {
            // Without the conversion hook, each member is added with a null json value.
            json_object* value =
                g_JSObjectHooks.valueToJson != nullptr ? g_JSObjectHooks.valueToJson(cell) : nullptr;
            json_object_object_add(static_cast<json_object*>(context), name, value);
        },
        json);
    return json;
}

// ---- installation ----------------------------------------------------------------------

namespace {

bool JSGetHook(VXObjectBase* object, RValue* out, const char* name)
{
    // Returns false and leaves out untouched when the name is found nowhere along the chain.
    // Otherwise out is released and filled through JS_Get, which runs the getter of an accessor;
    // JS_Get's status is not passed on.
    RValue found;
    FindAlongChain(object, &found, name);
    if (!IsSet(found))
        return false;
    ReleaseValue(out);
    JS_Get(object, out, name);
    return true;
}

void GenericPrototypeToString(VXObjectBase* prototype)
{
    JS_AddToString(prototype, JS_StructToString);
}

} // namespace

void JS_InstallObjectRuntimeHooks()
{
    // Routes the interpreter's property access and native hooks, the array layer's Object
    // prototype, and generic prototype setup into this file.
    g_ScriptObjectHooks.jsGet = JSGetHook;
    g_ScriptObjectHooks.nativeGetOwnProperty = JS_DefaultGetOwnProperty;
    g_ScriptObjectHooks.nativeDeleteProperty = JS_DeleteProperty;
    g_ScriptObjectHooks.nativeDefineOwnProperty = JS_DefineOwnProperty;
    g_ArrayHooks.objectPrototype = JS_ObjectPrototype;
    g_ValueBuiltinHooks.initGenericPrototype = GenericPrototypeToString;
    // An exception's own prototype: the default "toString" and the native
    // get-own-property hook.
    g_ScriptObjectHooks.initExceptionPrototype = [](VXObjectBase* prototype) {
        prototype->m_getOwnProperty = JS_DefaultGetOwnProperty;
        JS_AddToString(prototype, JS_StructToString);
    };
    // Shutdown forgets the shared prototypes and cached methods with the
    // other global roots.
    g_GCHooks.releaseGlobalRoots = [] {
        JS_ReleaseGlobalRoots();
        ValueBuiltins_ReleaseRoots();
    };
}
