/*
 * Implements the script built-ins for testing value kinds, making and reading method objects, weak
 * references, reading and writing variables by name on the global object, instances and structs,
 * and driving the collector, and lists them in g_ValueBuiltins for registration. Most work goes
 * through two hook tables: g_ValueBuiltinHooks for variables and instances, and g_MethodHooks for
 * scripts and native functions. Each small wrapper falls back to -1, 0, null or no action when its
 * hook is not set. The generic-object and method prototypes are made on first use and rooted with
 * the collector, and unbound methods made from a function index are cached and rooted.
 * ValueBuiltins_ReleaseRoots forgets all of these, and g_MethodPrototypeEpoch advances whenever
 * one of these shared objects is made, dropped or shrinks.
 */
#include "script/Code_BuiltinResult.h"
#include "script/Function_Value.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/JS_Object.h"

#include <map>

// Any entry of either hook table may be null; every caller in this file tests the entry before
// calling it.
ValueBuiltinHooks g_ValueBuiltinHooks;
MethodHooks g_MethodHooks;
// Advances when the method prototype is made, when ValueBuiltins_ReleaseRoots runs, and when
// variable_struct_remove deletes a member. A value read before any of these differs from the value
// after it.
uint32_t g_MethodPrototypeEpoch = 0;

namespace {

// Both prototypes are made on first use and stay until ValueBuiltins_ReleaseRoots sets them back
// to null.
VXObjectBase* g_pGenericPrototype = nullptr;
VXObjectBase* g_pMethodPrototype = nullptr;
// Unbound methods by function index (each a collector root).
std::map<int32_t, VXObjectBase*>& MethodCache()
{
    // A function-local static, so the map is built on first call whatever the order of static
    // initialisation.
    static std::map<int32_t, VXObjectBase*> cache;
    return cache;
}

// ---- results -------------------------------------------------------------------------

void SetResultObject(RValue& result, VXObjectBase* object)
{
    // The previous content of result is released before it is overwritten; the flags are cleared
    // for a plain object value.
    ReleaseValue(&result);
    result.pObj = object;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
}

// ---- kinds -----------------------------------------------------------------------------

bool IsPresentStruct(const RValue& v)
{
    // An object value with a null pointer is not counted as present.
    return ValueKind(v) == VALUE_OBJECT && v.pObj != nullptr;
}

// The callable test of the object runtime without its raise on kinds it does
// not know: only a method or function object is callable.
bool IsCallable(const RValue& v)
{
    // The presence test runs first, so m_kind is never read through a null pointer.
    return IsPresentStruct(v) && v.pObj->m_kind == OBJECT_KIND_SCRIPTREF;
}

bool IsWeakRef(const RValue& v)
{
    return IsPresentStruct(v) && v.pObj->m_kind == OBJECT_KIND_WEAKREF;
}

bool IsIntegralOrReal(uint32_t kind)
{
    // Bool and ref are not numeric here; is_numeric adds them on its own.
    return kind == VALUE_REAL || kind == VALUE_INT32 || kind == VALUE_INT64;
}

// GetArgReal with errors only noted, and the error flag as it was before.
double ProbeReal(RValue* args, int index)
{
    // Both globals are put back on normal return and also before an exception is rethrown, so a
    // failed conversion leaves the caller's probe mode and error flag as they were.
    const bool savedProbe = g_ErrorProbeMode;
    const bool savedFlag = g_ErrorFlag;
    g_ErrorProbeMode = true;
    double d = 0.0;
    try {
        d = GetArgReal(args, index);
    } catch (...) {
        g_ErrorProbeMode = savedProbe;
        g_ErrorFlag = savedFlag;
        throw;
    }
    g_ErrorProbeMode = savedProbe;
    g_ErrorFlag = savedFlag;
    return d;
}

// ---- names and ids ---------------------------------------------------------------------

int32_t BuiltinIndex(const char* name)
{
    return g_ValueBuiltinHooks.builtinVariableIndex != nullptr ? g_ValueBuiltinHooks.builtinVariableIndex(name) : -1;
}

int32_t InstanceVariableCount()
{
    return g_ValueBuiltinHooks.instanceVariableCount != nullptr ? g_ValueBuiltinHooks.instanceVariableCount() : 0;
}

int32_t FindMemberId(const char* name)
{
    return g_ValueBuiltinHooks.findMemberId != nullptr ? g_ValueBuiltinHooks.findMemberId(name) : -1;
}

int32_t GetOrAddMemberId(const char* name)
{
    return g_ValueBuiltinHooks.getOrAddMemberId != nullptr ? g_ValueBuiltinHooks.getOrAddMemberId(name) : -1;
}

// Built-in row first, else the member id; -1 when the name has neither.
int32_t VariableId(const char* name)
{
    // A name that is both a built-in row and a member resolves to the row, so the row shadows the
    // member.
    const int32_t row = BuiltinIndex(name);
    return row >= 0 ? row : FindMemberId(name);
}

bool GetVariable(VXObjectBase* object, int32_t id, RValue* out)
{
    // out is made unset before any early return, so a caller can always test its kind afterwards.
    SetUnset(out);
    if (object == nullptr || g_ValueBuiltinHooks.getVariable == nullptr)
        return false;
    return g_ValueBuiltinHooks.getVariable(object, id, out);
}

void SetVariable(VXObjectBase* object, int32_t id, const RValue* value)
{
    if (object != nullptr && g_ValueBuiltinHooks.setVariable != nullptr)
        g_ValueBuiltinHooks.setVariable(object, id, value);
}

uint32_t InstanceFlags(VXObjectBase* instance)
{
    return g_ValueBuiltinHooks.instanceFlags != nullptr ? g_ValueBuiltinHooks.instanceFlags(instance) : 0;
}

// A struct value names its object; any other value is an instance target
// whose with-iteration gives the first instance (null when none).
VXObjectBase* ResolveTarget(RValue* args, int index, CInstance* self, CInstance* other)
{
    if (ValueKind(args[index]) == VALUE_OBJECT)
        return args[index].pObj;
    // Non-object values go through the int32 conversion, which may raise for values that are not
    // numbers.
    const int32_t target = GetArgInt32(args, index);
    if (g_ValueBuiltinHooks.firstInstance == nullptr)
        return nullptr;
    return g_ValueBuiltinHooks.firstInstance(target, self, other);
}

// A value read through the variable layer counts only when it is set.
bool ReadsSet(VXObjectBase* object, int32_t id)
{
    RValue v;
    const bool ok = GetVariable(object, id, &v);
    // A failed hook read and an unset value both count as not set; the temporary is released on
    // either path.
    const bool set = ok && ValueKind(v) != VALUE_UNSET;
    ReleaseValue(&v);
    return set;
}

// Own cell, else the prototype's.
RValue* OwnOrPrototypeCell(VXObjectBase* object, int32_t id)
{
    // Only the object and its direct prototype are searched, not the prototype's own prototype.
    RValue* cell = object->FindSlot(id);
    if (cell == nullptr && object->m_prototype != nullptr)
        cell = object->m_prototype->FindSlot(id);
    return cell;
}

// Keeps the object on the context stack for the duration of a store.
struct ContextScope {
    // The destructor pops exactly the one entry pushed here, also during exception unwinding.
    // Copying is deleted so that a copy cannot pop a second time.
    explicit ContextScope(VXObjectBase* object) { PushContextStack(object); }
    ~ContextScope() { PopContextStack(1); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
};

// Names the object whose cell is being read for the duration of a read.
struct SlotOwnerScope {
    // The previous owner is saved and put back, so nested scopes restore the outer owner in turn.
    explicit SlotOwnerScope(VXObjectBase* object) : m_saved(g_pCurrentSlotOwner) { g_pCurrentSlotOwner = object; }
    ~SlotOwnerScope() { g_pCurrentSlotOwner = m_saved; }
    SlotOwnerScope(const SlotOwnerScope&) = delete;
    SlotOwnerScope& operator=(const SlotOwnerScope&) = delete;
    VXObjectBase* m_saved;
};

bool StartsWith(const char* text, const char* prefix)
{
    // An empty prefix matches any text.
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// ---- kind tests ------------------------------------------------------------------------

void KindTestResult(RValue& result, bool b)
{
    SetResultReal(result, b ? 1.0 : 0.0);
}

bool StructMethodCheck(const RValue& v, bool method)
{
    // Compares the raw kind field, not ValueKind.
    if (v.kind != VALUE_OBJECT)
        return false;
    // The struct test accepts any non-null object that is not an instance, so a method or function
    // object also passes it.
    return method ? IsCallable(v) : v.pObj != nullptr && v.pObj->m_kind != OBJECT_KIND_INSTANCE;
}

// ---- variable_instance_* ---------------------------------------------------------------

struct ExistsWalk {
    int32_t id;
    bool found;
};

void ExistsVisit(VXObjectBase* instance, void* data)
{
    auto* walk = static_cast<ExistsWalk*>(data);
    // Instances with any of these flag bits are skipped without being read.
    constexpr uint32_t kExcluded = 0x1 | 0x2 | 0x100000;
    // Once a match is found, later visits return at once; the walk itself goes on to its end.
    if (walk->found || instance == nullptr || (InstanceFlags(instance) & kExcluded) != 0)
        return;
    walk->found = ReadsSet(instance, walk->id);
}

// Shared body of variable_instance_set and its pre and post forms; with
// oldValue, the member's value before the write is read into it (it stays
// unset when nothing was written).
void SetByName(CInstance* self, CInstance* other, RValue* args, const char* emptyMessage,
               RValue* oldValue)
{
    // The name is checked before the target is resolved, so an empty or internal name raises
    // without touching any object.
    const char* name = GetArgString(args, 1);
    if (name == nullptr || name[0] == '\0') {
        RaiseRuntimeError("%s", emptyMessage);
        return;
    }
    // name[1] is read only when name[0] is '@'; for the one-character name "@" it is the
    // terminator, so the test fails.
    if (name[0] == '@' && name[1] == '@') {
        RaiseRuntimeError("illegal to use internal names (names that start with @@)");
        return;
    }
    VXObjectBase* object = ResolveTarget(args, 0, self, other);
    if (object == nullptr)
        return;
    // GetOrAddMemberId makes an id for a name not seen before, so a set can add a new member to a
    // struct.
    int32_t id = BuiltinIndex(name);
    if (id < 0)
        id = GetOrAddMemberId(name);
    if (id < 0)
        return;
    // A non-global object with an id above the instance variable count is written straight into
    // its own slot. Every other write goes through the setVariable hook.
    if (object != g_pGlobalObject && id > InstanceVariableCount()) {
        ContextScope context(object);
        // FindOrAllocSlot makes the cell when the object has none, so the write always has a place
        // to go.
        RValue* cell = object->FindOrAllocSlot(id);
        if (oldValue != nullptr) {
            ReleaseValue(oldValue);
            CopyValue(oldValue, cell);
        }
        // The whole value is stored through the array element store rather than by plain
        // assignment, with the object named as the owner of the cell.
        ArraySetElement(cell, &args[2], object, ARRAY_INDEX_WHOLE);
        return;
    }
    // On the hook path the old value is read first. Its ownership moves into oldValue by struct
    // copy, after the previous content of oldValue is released.
    if (oldValue != nullptr) {
        RValue old;
        GetVariable(object, id, &old);
        ReleaseValue(oldValue);
        *oldValue = old;
    }
    SetVariable(object, id, &args[2]);
}

} // namespace

// ---- generic objects ---------------------------------------------------------------------

VXObjectBase* GenericObject_Prototype()
{
    // Made once and then reused until ValueBuiltins_ReleaseRoots clears the pointer; the hook,
    // when set, fills in the new prototype before it is rooted.
    if (g_pGenericPrototype == nullptr) {
        VXObjectBase* prototype = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        prototype->m_class = "[[Object]]";
        if (g_ValueBuiltinHooks.initGenericPrototype != nullptr)
            g_ValueBuiltinHooks.initGenericPrototype(prototype);
        // Rooted so the collector keeps the prototype, which is otherwise held only by this static
        // pointer.
        GC_AddRoot(prototype);
        g_pGenericPrototype = prototype;
    }
    return g_pGenericPrototype;
}

void InitGenericObject(VXObjectBase* object)
{
    // Each generic object gets the native property handlers and is extensible, and all of them
    // share the one generic prototype.
    object->m_class = "Object";
    object->m_flags |= OBJFLAG_EXTENSIBLE;
    object->m_getOwnProperty = g_ScriptObjectHooks.nativeGetOwnProperty;
    object->m_deleteProperty = g_ScriptObjectHooks.nativeDeleteProperty;
    object->m_defineOwnProperty = g_ScriptObjectHooks.nativeDefineOwnProperty;
    VXObjectBase* prototype = GenericObject_Prototype();
    object->m_prototype = prototype;
    // The barrier follows the store of the prototype pointer into the object.
    GC_WriteBarrier(object, prototype);
}

void ValueBuiltins_ReleaseRoots()
{
    // The next calls to GenericObject_Prototype and Method_Prototype make fresh objects, and the
    // cache starts empty.
    g_pGenericPrototype = nullptr;
    g_pMethodPrototype = nullptr;
    ++g_MethodPrototypeEpoch;
    MethodCache().clear();
}

// ---- kind tests ------------------------------------------------------------------------------

void is_real(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Only the real kind counts; int32, int64 and bool give 0 here.
    KindTestResult(result, args[0].kind == VALUE_REAL);
}

void is_numeric(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const uint32_t kind = ValueKind(args[0]);
    // Any integral or real kind, bool and ref give 1; a numeric string gives 0.
    KindTestResult(result, IsIntegralOrReal(kind) || kind == VALUE_BOOL || kind == VALUE_REF);
}

void is_bool(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    KindTestResult(result, args[0].kind == VALUE_BOOL);
}

void is_array(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    KindTestResult(result, args[0].kind == VALUE_ARRAY);
}

void is_string(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    KindTestResult(result, args[0].kind == VALUE_STRING);
}

void is_ptr(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    KindTestResult(result, args[0].kind == VALUE_PTR);
}

void is_undefined(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    KindTestResult(result, args[0].kind == VALUE_UNDEFINED);
}

void is_int32(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    KindTestResult(result, args[0].kind == VALUE_INT32);
}

void is_int64(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    KindTestResult(result, args[0].kind == VALUE_INT64);
}

void is_vec3(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    KindTestResult(result, args[0].kind == VALUE_VEC3);
}

void is_vec4(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    KindTestResult(result, args[0].kind == VALUE_VEC4);
}

void is_matrix(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const uint32_t kind = ValueKind(args[0]);
    bool matrix = kind == VALUE_VEC44;
    if (kind == VALUE_ARRAY) {
        const RefDynamicArrayOfRValue* array = args[0].pArray;
        // An array counts only with exactly 16 items, each int32, int64 or real. For example, 16
        // reals give 1, while 15 items, or a bool among the 16, give 0.
        matrix = array != nullptr && array->m_length == 16 && array->m_items != nullptr;
        for (int32_t i = 0; matrix && i < 16; ++i)
            matrix = IsIntegralOrReal(ValueKind(array->m_items[i]));
    }
    KindTestResult(result, matrix);
}

void is_struct(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    KindTestResult(result, StructMethodCheck(args[0], false));
}

void is_method(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    KindTestResult(result, StructMethodCheck(args[0], true));
}

void is_nan(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const RValue& v = args[0];
    bool nan;
    // Undefined, any object and any array are NaN without any conversion being tried.
    if (v.kind == VALUE_UNDEFINED || v.kind == VALUE_OBJECT || v.kind == VALUE_ARRAY) {
        nan = true;
    } else if (ValueKind(v) == VALUE_STRING) {
        const char* text = v.pRefString != nullptr ? v.pRefString->text : nullptr;
        if (text == nullptr) {
            nan = true;
        } else {
            char* end = nullptr;
            // Only whether strtod consumed anything matters. "12abc" reads 12, so it is not NaN,
            // while "abc" leaves end at text, so it is NaN.
            std::strtod(text, &end);
            nan = end == text;
        }
    } else {
        // ProbeReal keeps a value that cannot convert from raising here; only a real NaN gives
        // true.
        nan = std::isnan(ProbeReal(args, 0));
    }
    SetResultBool(result, nan);
}

void is_infinity(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const double d = ProbeReal(args, 0);
    // Gives 1 for +infinity, -1 for -infinity and 0 for every finite value or NaN.
    SetResultReal(result, std::isinf(d) ? (d > 0 ? 1.0 : -1.0) : 0.0);
}

// ---- typeof, instanceof, methods ----------------------------------------------------------------

void typeof_value(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // An unset value raises; every other kind gets the constant name that KindName returns.
    if (ValueKind(args[0]) == VALUE_UNSET) {
        RaiseRuntimeError("typeof : argument is unset");
        return;
    }
    ReleaseValue(&result);
    MakeConstStringValue(&result, KindName(args[0]));
}

void instanceof_value(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // Undefined is set first, so every early exit, including non-struct arguments, returns
    // undefined.
    SetResultUndefined(result);
    if (argc != 1) {
        RaiseRuntimeError("too many arguments to instanceof");
        return;
    }
    if (!IsPresentStruct(args[0]))
        return;
    VXObjectBase* object = args[0].pObj;
    const char* name = nullptr;
    // Struct objects report their class name; the other known kinds report fixed words.
    switch (object->m_kind) {
    case OBJECT_KIND_STRUCT:
        name = object->m_class;
        if (name == nullptr) {
            name = object == g_pGlobalObject ? "global" : "<unknown>";
            break;
        }
        // Script classes carry a fixed prefix and its separator; a name that
        // is the bare prefix has nothing after it.
        if (std::strncmp(name, "ksl_Script", 10) == 0)
            name += std::strlen(name) > 11 ? 11 : std::strlen(name);
        // For example, "ksl_Script_Foo" becomes "Foo", and a bare "ksl_Script" becomes the empty
        // string. A class starting with "___struct___" reports "struct".
        if (std::strncmp(name, "___struct___", 12) == 0)
            name = "struct";
        break;
    case OBJECT_KIND_INSTANCE: name = "instance"; break;
    case OBJECT_KIND_ACCESSOR: name = "accessor"; break;
    case OBJECT_KIND_SCRIPTREF: name = "function"; break;
    case OBJECT_KIND_WEAKREF: name = "weakref"; break;
    // Any other object kind leaves the result undefined.
    default: return;
    }
    MakeStringValue(&result, name);
}

// ---- methods ------------------------------------------------------------------------------------

VXObjectBase* Method_Prototype()
{
    // Made once and rooted; the epoch advances each time a new prototype is made.
    if (g_pMethodPrototype == nullptr) {
        VXObjectBase* prototype =
            JS_NewMethodPrototype(g_ScriptObjectHooks.nativeGetOwnProperty, g_MethodHooks.methodToString);
        GC_AddRoot(prototype);
        g_pMethodPrototype = prototype;
        ++g_MethodPrototypeEpoch;
    }
    return g_pMethodPrototype;
}

VXObjectBase* Method_PrototypeIfMade()
{
    // Never creates the prototype; it returns null until Method_Prototype has run since the last
    // release.
    return g_pMethodPrototype;
}

namespace {

int32_t BuiltinCount()
{
    return g_MethodHooks.builtinCount != nullptr ? g_MethodHooks.builtinCount() : 0;
}

void* ScriptAt(int32_t index)
{
    return g_MethodHooks.scriptAt != nullptr ? g_MethodHooks.scriptAt(index) : nullptr;
}

// A new method object for the script: class "method", the script's statics,
// the shared method prototype, the script's name, the constructor flag of
// its code index, and the bound self when there is one.
void MakeScriptMethod(RValue& result, void* script, VXObjectBase* bound)
{
    // MakeMethodValue puts a new method object into result, which is then filled in through its
    // CScriptRef view.
    ReleaseValue(&result);
    MakeMethodValue(&result);
    auto* method = static_cast<CScriptRef*>(result.pObj);
    method->m_class = "method";
    method->m_script = script;
    method->m_statics = g_MethodHooks.scriptStatics != nullptr ? g_MethodHooks.scriptStatics(script) : nullptr;
    // Each pointer stored into the method is followed by a write barrier for that pointer.
    GC_WriteBarrier(method, method->m_statics);
    method->m_prototype = Method_Prototype();
    GC_WriteBarrier(method, method->m_prototype);
    method->m_name = g_MethodHooks.scriptName != nullptr ? g_MethodHooks.scriptName(script) : nullptr;
    // A negative code index sets the constructor flag; without the hook the flag is never set.
    if (g_MethodHooks.scriptCodeIndex != nullptr && g_MethodHooks.scriptCodeIndex(script) < 0)
        method->m_flags |= OBJFLAG_CONSTRUCTOR;
    if (bound != nullptr) {
        // The bound self is stored as a plain object value with flags 0.
        method->m_boundSelf.pObj = bound;
        method->m_boundSelf.flags = 0;
        method->m_boundSelf.kind = VALUE_OBJECT;
        GC_WriteBarrier(method, bound);
    }
}

} // namespace

void method_value(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    // Undefined is set first, so fewer than two arguments and every later early exit return
    // undefined.
    SetResultUndefined(result);
    if (argc < 2)
        return;
    // 1. The bound self.
    VXObjectBase* bound = nullptr;
    const RValue& target = args[0];
    if (ValueKind(target) == VALUE_OBJECT) {
        bound = target.pObj;
    } else if (ValueKind(target) != VALUE_UNDEFINED) {
        const int32_t id = GetArgInt32(args, 0);
        if (g_ValueBuiltinHooks.firstInstance != nullptr)
            bound = g_ValueBuiltinHooks.firstInstance(id, self, other);
        if (bound == nullptr && id != -16) {
            RaiseRuntimeError("Unable to find instance for id %d", id);
            return;
        }
    }

    // 2. A method or function object names its script.
    const RValue& function = args[1];
    if (ValueKind(function) == VALUE_OBJECT) {
        // An object that is not a method or function gives undefined.
        if (!IsCallable(function))
            return;
        auto* f = static_cast<CScriptRef*>(function.pObj);
        void* script = f->m_script;
        // A function object with no script is looked up by its native pointer. When no script is
        // found, the result stays undefined.
        if (script == nullptr && g_MethodHooks.findScriptByFunction != nullptr && f->m_nativeFunction != nullptr)
            script = g_MethodHooks.findScriptByFunction(f->m_nativeFunction);
        if (script != nullptr)
            MakeScriptMethod(result, script, bound);
        return;
    }

    // 3. A function index.
    const int32_t index = GetArgInt32(args, 1);
    // Only unbound methods come from the cache; a bound self always gets a new object.
    if (bound == nullptr) {
        auto cached = MethodCache().find(index);
        if (cached != MethodCache().end()) {
            SetResultObject(result, cached->second);
            return;
        }
    }
    // The low 24 bits are compared with the built-in count. For example, index 3 with 10 built-ins
    // gives a native function object for built-in 3.
    const int32_t low = index & 0xFFFFFF;
    if (low < BuiltinCount()) {
        BuiltinFunction native = nullptr;
        int32_t count = 0;
        if (g_MethodHooks.builtinAt == nullptr || !g_MethodHooks.builtinAt(low, &native, &count) ||
            native == nullptr)
            return;
        // A negative argument count from the hook is clamped to 0.
        CScriptRef* object = JS_MakeFunctionObject(native, count > 0 ? count : 0, false);
        SetResultObject(result, object);
        // The flags are set after SetResultObject has cleared them.
        result.flags = 1;
        return;
    }
    // An index with this bit set whose low part is not a built-in gives undefined.
    if ((index & 0x1000000) != 0)
        return;
    // Indices of 100000 and above lose 100000, so 100007 reads script 7. An index below 100000 and
    // not below the built-in count, such as 42 with 10 built-ins, reads script 42 directly.
    void* script = ScriptAt(index < 100000 ? index : index - 100000);
    if (script == nullptr)
        return;
    // 4. and 5.
    MakeScriptMethod(result, script, bound);
    // The cached method is rooted, since the static map is its only holder once result is
    // overwritten.
    if (bound == nullptr) {
        MethodCache()[index] = result.pObj;
        GC_AddRoot(result.pObj);
    }
}

int32_t Method_GetFunctionIndex(VXObjectBase* object)
{
    // -2 means the object is not a method or function object at all.
    if (object == nullptr || object->m_kind != OBJECT_KIND_SCRIPTREF)
        return -2;
    auto* f = static_cast<CScriptRef*>(object);
    if (f->m_script != nullptr) {
        const int32_t count = g_MethodHooks.scriptCount != nullptr ? g_MethodHooks.scriptCount() : 0;
        // Searches from the highest index down and returns the script index plus 100000, the
        // encoding method_value decodes. -1 means the script is in no slot.
        for (int32_t i = count - 1; i >= 0; --i) {
            if (ScriptAt(i) == f->m_script)
                return i + 100000;
        }
        return -1;
    }
    if (f->m_nativeFunction != nullptr) {
        // Native functions are matched by pointer against each built-in and return the plain
        // built-in index.
        for (int32_t i = BuiltinCount() - 1; i >= 0; --i) {
            BuiltinFunction native = nullptr;
            if (g_MethodHooks.builtinAt != nullptr && g_MethodHooks.builtinAt(i, &native, nullptr) &&
                reinterpret_cast<void*>(native) == f->m_nativeFunction)
                return i;
        }
        return -1;
    }
    // A function object with neither a script nor a native function also gives -2.
    return -2;
}

void method_get_index(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultUndefined(result);
    if (argc < 1 || !IsCallable(args[0]))
        return;
    const int32_t index = Method_GetFunctionIndex(args[0].pObj);
    // -2 leaves the result undefined, while -1 is returned as the real -1.
    if (index != -2)
        SetReal(&result, index);
}

void Method_FromIndex(RValue* out, int32_t index, VXObjectBase* self, VXObjectBase* other)
{
    // The target is undefined, so the method is unbound and may come from, or go into, the cache.
    RValue args[2];
    SetUndefined(&args[0]);
    SetReal(&args[1], index);
    SetUndefined(out);
    method_value(*out, reinterpret_cast<CInstance*>(self), reinterpret_cast<CInstance*>(other), 2, args);
}

bool Method_IsValidFunctionIndex(int32_t index)
{
    // Built-in indices below the count are valid. Script indices must lie in [100000, 500000) and
    // name an existing script; for example, 100002 is valid when script 2 exists.
    if (index >= 0 && index < BuiltinCount())
        return true;
    return index >= 100000 && index < 500000 && ScriptAt(index - 100000) != nullptr;
}

void method_get_self(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultUndefined(result);
    if (!IsCallable(args[0]))
        return;
    const RValue& bound = static_cast<CScriptRef*>(args[0].pObj)->m_boundSelf;
    if (!IsPresentStruct(bound))
        return;
    // An instance bound self is returned as its id number (-1 without the hook); a struct is
    // returned as a copy of the value.
    if (bound.pObj->m_kind == OBJECT_KIND_INSTANCE) {
        const int32_t id =
            g_ScriptObjectHooks.instanceId != nullptr ? g_ScriptObjectHooks.instanceId(bound.pObj) : -1;
        SetReal(&result, id);
        return;
    }
    SetResultCopy(result, bound);
}

// The string argument is read and discarded, and the result is left untouched.
void vxAsm(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    (void)GetArgString(args, 0);
}

// ---- weak references ------------------------------------------------------------------------------

void weak_ref_create(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (argc != 1) {
        RaiseRuntimeError("incorrect number of arguments to weak_ref_create");
        return;
    }
    if (!IsPresentStruct(args[0])) {
        RaiseRuntimeError("invalid argument passed to weak_ref_create");
        return;
    }
    VXObjectBase* target = args[0].pObj;
    // Aliveness is judged later only by whether m_target is non-null.
    auto* ref = new CWeakRef();
    ref->SetTarget(target);
    target->AddWeakRef(ref);
    SetResultObject(result, ref);
}

void weak_ref_alive(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (argc != 1) {
        RaiseRuntimeError("incorrect number of arguments to weak_ref_alive");
        return;
    }
    // A value that is not a weak reference leaves the result untouched, without raising.
    if (!IsWeakRef(args[0]))
        return;
    SetResultBool(result, static_cast<CWeakRef*>(args[0].pObj)->m_target != nullptr);
}

void weak_ref_any_alive(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (argc < 1 || argc > 3) {
        RaiseRuntimeError("incorrect number of arguments to weak_ref_any_alive");
        return;
    }
    if (ValueKind(args[0]) != VALUE_ARRAY) {
        RaiseRuntimeError("first argument to weak_ref_any_alive is not an array");
        return;
    }
    const RefDynamicArrayOfRValue* array = args[0].pArray;
    if (array == nullptr || array->m_items == nullptr) {
        RaiseRuntimeError("array passed to weak_ref_any_alive is invalid");
        return;
    }
    const int64_t length = array->m_length;
    const int64_t start = argc > 1 ? GetArgInt32(args, 1) : 0;
    const int64_t count = argc > 2 ? GetArgCount32(args, 2) : length;
    const int64_t first = start > 0 ? start : 0;
    if (first >= length)
        return;
    // A negative start shortens the range by as much.
    const int64_t m = count + (start < 0 ? start : 0);
    const int64_t n = first + m < length ? m : length - first;
    if (n < 1)
        return;
    bool anyAlive = false;
    bool allRefs = true;
    // Every element in the range is visited, so a dead weak reference after a live one still lets
    // a non-reference turn the answer undefined.
    for (int64_t i = first; i < first + n; ++i) {
        const RValue& element = array->m_items[i];
        if (!IsWeakRef(element))
            allRefs = false;
        else if (static_cast<CWeakRef*>(element.pObj)->m_target != nullptr)
            anyAlive = true;
    }
    // An element that is not a weak reference makes the answer undefined.
    if (allRefs)
        SetResultBool(result, anyAlive);
    else
        SetResultUndefined(result);
}

// ---- variables of the global object -----------------------------------------------------------------

void variable_global_exists(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // A name with neither a row nor a member id is reported as not existing without any read.
    const int32_t id = VariableId(GetArgString(args, 0));
    SetResultBool(result, id >= 0 && ReadsSet(g_pGlobalObject, id));
}

void variable_global_get(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const char* name = GetArgString(args, 0);
    // Built-in rows below the instance variable count are not read, so they give undefined.
    const int32_t row = BuiltinIndex(name);
    RValue v;
    SetUnset(&v);
    if (row < 0 || row >= InstanceVariableCount()) {
        const int32_t id = row >= 0 ? row : FindMemberId(name);
        if (id >= 0)
            GetVariable(g_pGlobalObject, id, &v);
    }
    // v is moved into result without a copy; an unset read gives undefined.
    ReleaseValue(&result);
    if (ValueKind(v) == VALUE_UNSET)
        SetUndefined(&result);
    else
        result = v;
}

void variable_global_set(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const char* name = GetArgString(args, 0);
    const int32_t row = BuiltinIndex(name);
    // Names of built-in rows below the instance variable count are ignored without an error.
    if (row >= 0 && row < InstanceVariableCount())
        return;
    // Other names get a member id made on demand, so the write can add a new global.
    const int32_t id = row >= 0 ? row : GetOrAddMemberId(name);
    if (id >= 0)
        SetVariable(g_pGlobalObject, id, &args[1]);
}

// ---- variables of instances and structs ----------------------------------------------------------------

void variable_instance_exists(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    const char* name = GetArgString(args, 1);
    if (ValueKind(args[0]) == VALUE_OBJECT) {
        VXObjectBase* object = args[0].pObj;
        const int32_t row = BuiltinIndex(name);
        const int32_t memberId = FindMemberId(name);
        const int32_t id = row >= 0 ? row : memberId;
        bool exists = false;
        if (object != nullptr && id >= 0) {
            if (object->m_kind == OBJECT_KIND_INSTANCE) {
                // Instances are tested through the variable hook. Structs are tested by a cell on
                // the object or its direct prototype, so an unset cell still counts.
                exists = ReadsSet(object, id);
            } else {
                exists = OwnOrPrototypeCell(object, id) != nullptr;
                // A name that is both a row and a member is tried a second time under its member
                // id.
                if (!exists && row >= 0 && memberId >= 0)
                    exists = OwnOrPrototypeCell(object, memberId) != nullptr;
            }
        }
        SetResultBool(result, exists);
        return;
    }
    const int32_t target = GetArgInt32(args, 0);
    // A numeric target walks every instance it names, and the answer is true when any instance
    // that is not excluded has the variable set.
    ExistsWalk walk{VariableId(name), false};
    if (walk.id >= 0 && g_ValueBuiltinHooks.forEachInstance != nullptr)
        g_ValueBuiltinHooks.forEachInstance(target, self, other, ExistsVisit, &walk);
    SetResultBool(result, walk.found);
}

void variable_instance_get(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    ReleaseValue(&result);
    SetUnset(&result);
    const char* name = GetArgString(args, 1);
    VXObjectBase* object = ResolveTarget(args, 0, self, other);
    const int32_t id = VariableId(name);
    if (object != nullptr && id >= 0) {
        // The global object, and ids up to the instance variable count, are read through the hook.
        // Other ids are read from the own or prototype cell.
        if (object == g_pGlobalObject || id <= InstanceVariableCount()) {
            GetVariable(object, id, &result);
        } else if (RValue* cell = OwnOrPrototypeCell(object, id)) {
            SlotOwnerScope scope(object);
            SetUndefined(&result);
            // The read runs with the object named as the owner of the cell being read.
            ArrayGetElement(&result, cell, object, ARRAY_INDEX_WHOLE, false, false);
        }
    }
    // An unset result, from a missing object, id or cell, becomes undefined.
    if (ValueKind(result) == VALUE_UNSET)
        SetUndefined(&result);
}

void variable_instance_set(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    // variable_instance_set and its pre form pass different empty-name texts.
    SetByName(self, other, args, "variable_struct_set: illegal to use empty names", nullptr);
}

void variable_struct_set_pre(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    SetByName(self, other, args, "illegal to use empty names", nullptr);
    // The result is a copy of the value passed in, not a value read back from the object.
    SetResultCopy(result, args[2]);
}

void variable_struct_set_post(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    RValue old;
    SetUnset(&old);
    try {
        SetByName(self, other, args, "variable_struct_set: illegal to use empty names", &old);
    } catch (...) {
        ReleaseValue(&old);
        throw;
    }
    ReleaseValue(&result);
    // Nothing written, or an old value that was unset, gives undefined.
    if (ValueKind(old) == VALUE_UNSET)
        SetUndefined(&result);
    else
        result = old;
}

void variable_struct_remove(RValue&, CInstance* self, CInstance* other, int, RValue* args)
{
    const char* name = GetArgString(args, 1);
    VXObjectBase* object = ResolveTarget(args, 0, self, other);
    // An object without a property map has nothing to remove.
    if (object == nullptr || object->m_pPropertyMap == nullptr)
        return;
    const int32_t id = VariableId(name);
    if (id < 0)
        return;
    const int32_t memberId = FindMemberId(name);
    int32_t key = id;
    // The row id is tried first; when the object has no slot under it, the member id is used
    // instead. For example, a name with row 5 and member id 40 removes slot 40 when slot 5 is
    // absent.
    if (object->FindSlot(key) == nullptr && memberId >= 0 && memberId != id)
        key = memberId;
    // When nothing was removed, the epoch stays as it was.
    if (!Object_RemoveMember(object, key))
        return;
    // The map shrank: its count no longer tells that nothing was added.
    ++g_MethodPrototypeEpoch;
}

void variable_instance_names_count(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    VXObjectBase* object = ResolveTarget(args, 0, self, other);
    // -1 when no object resolves; otherwise the count of entries in its property map.
    int32_t count = -1;
    if (object != nullptr)
        count = object->m_pPropertyMap.Count();
    SetResultReal(result, count);
}

void variable_instance_get_names(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    VXObjectBase* object = ResolveTarget(args, 0, self, other);
    RValue names;
    // The result is always an array, empty when there is no object, map or name hook.
    names.pArray = CreateArray();
    names.flags = 0;
    names.kind = VALUE_ARRAY;
    ReleaseValue(&result);
    result = names;
    if (object == nullptr || object->m_pPropertyMap == nullptr || g_ValueBuiltinHooks.variableName == nullptr)
        return;
    int32_t next = 0;
    // Names come in map order. Keys without a name, and names starting with "<u", are skipped;
    // next advances only for added names, so the array has no gaps.
    for (auto& slot : *object->m_pPropertyMap) {
        const char* name = g_ValueBuiltinHooks.variableName(slot.key);
        if (name == nullptr || StartsWith(name, "<u"))
            continue;
        RValue text;
        MakeStringValue(&text, name);
        ArraySetAt(&result, &text, nullptr, next++);
        ReleaseValue(&text);
    }
}

// ---- collector -----------------------------------------------------------------------------------

void gc_collect(RValue&, CInstance*, CInstance*, int, RValue*)
{
    GC_RequestCollect();
}

void gc_enable(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    GC_SetEnabled(GetArgBool(args, 0));
}

void gc_is_enabled(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultReal(result, GC_IsEnabled() ? 1.0 : 0.0);
}

void gc_get_stats(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    GCStats stats;
    GC_GetStats(&stats);
    // The object is put into result before its members are added, so the result holds it
    // throughout.
    VXObjectBase* object = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    InitGenericObject(object);
    SetResultObject(result, object);
    // Every member is added with these same attributes.
    constexpr int32_t kAttributes = 7;
    object->AddReal("objects_touched", static_cast<double>(stats.objectsTouched), kAttributes);
    object->AddReal("objects_collected", static_cast<double>(stats.objectsCollected), kAttributes);
    object->AddReal("traversal_time", static_cast<double>(stats.traversalTime), kAttributes);
    object->AddReal("collection_time", static_cast<double>(stats.collectionTime), kAttributes);
    object->AddReal("gc_frame", static_cast<double>(stats.frame), kAttributes);
    object->AddReal("generation_collected", stats.generationCollected, kAttributes);
    object->AddReal("num_generations", GC_NUM_GENERATIONS, kAttributes);
    RValue counts;
    // GC_NUM_GENERATIONS is passed as the count, followed by the counts of generations 0 to 4.
    CreateArrayFromReals(&counts, GC_NUM_GENERATIONS, static_cast<double>(stats.objectsInGeneration[0]),
                         static_cast<double>(stats.objectsInGeneration[1]),
                         static_cast<double>(stats.objectsInGeneration[2]),
                         static_cast<double>(stats.objectsInGeneration[3]),
                         static_cast<double>(stats.objectsInGeneration[4]));
    object->AddValue("num_objects_in_generation", &counts, kAttributes);
    // The temporary array is released once it has been added to the object.
    ReleaseValue(&counts);
}

void gc_target_frame_time(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    GC_SetTargetFrameTime(GetArgInt64(args, 0));
}

void gc_get_target_frame_time(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    ReleaseValue(&result);
    // The target time is returned as an int64 value, not a real.
    result.v64 = GC_GetTargetFrameTime();
    result.flags = 0;
    result.kind = VALUE_INT64;
}

// ---- registration ----------------------------------------------------------------------------------

const BuiltinEntry g_ValueBuiltins[] = {
    {"is_real", is_real, 1},
    {"is_numeric", is_numeric, 1},
    {"is_bool", is_bool, 1},
    {"is_array", is_array, 1},
    {"is_string", is_string, 1},
    {"is_ptr", is_ptr, 1},
    {"is_undefined", is_undefined, 1},
    {"is_int32", is_int32, 1},
    {"is_int64", is_int64, 1},
    {"is_vec3", is_vec3, 1},
    {"is_vec4", is_vec4, 1},
    {"is_matrix", is_matrix, 1},
    {"is_struct", is_struct, 1},
    {"is_method", is_method, 1},
    {"is_nan", is_nan, 1},
    {"is_infinity", is_infinity, 1},
    {"typeof", typeof_value, 1},
    {"instanceof", instanceof_value, 1},
    {"method", method_value, 2},
    {"method_get_index", method_get_index, 1},
    {"method_get_self", method_get_self, 1},
    {"vxAsm", vxAsm, 1},
    {"weak_ref_create", weak_ref_create, 1},
    {"weak_ref_alive", weak_ref_alive, 1},
    {"weak_ref_any_alive", weak_ref_any_alive, -1},
    {"variable_global_exists", variable_global_exists, 1},
    {"variable_global_get", variable_global_get, 1},
    {"variable_global_set", variable_global_set, 2},
    {"variable_instance_exists", variable_instance_exists, 2},
    {"variable_struct_exists", variable_instance_exists, 2},
    {"variable_struct_remove", variable_struct_remove, 2},
    {"variable_instance_get", variable_instance_get, 2},
    {"variable_struct_get", variable_instance_get, 2},
    {"variable_instance_set", variable_instance_set, 3},
    {"variable_struct_set", variable_instance_set, 3},
    {"variable_struct_set_pre", variable_struct_set_pre, 3},
    {"variable_struct_set_post", variable_struct_set_post, 3},
    {"variable_instance_names_count", variable_instance_names_count, 1},
    {"variable_struct_names_count", variable_instance_names_count, 1},
    {"variable_instance_get_names", variable_instance_get_names, 1},
    {"variable_struct_get_names", variable_instance_get_names, 1},
    {"gc_collect", gc_collect, 0},
    {"gc_enable", gc_enable, 1},
    {"gc_is_enabled", gc_is_enabled, 0},
    {"gc_get_stats", gc_get_stats, 0},
    {"gc_target_frame_time", gc_target_frame_time, 1},
    {"gc_get_target_frame_time", gc_get_target_frame_time, 1},
};
// Each row gives a name, a function and an argument count, with -1 for weak_ref_any_alive, which
// checks its own count. The struct names share the instance functions. The count is taken from the
// array size, so adding a row updates it.
const int32_t g_ValueBuiltinCount = static_cast<int32_t>(sizeof(g_ValueBuiltins) / sizeof(g_ValueBuiltins[0]));
