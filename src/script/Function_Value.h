// The value built-ins: kind tests (is_*, typeof, instanceof), the bound self
// of method values, weak references, variables of the global object,
// instances and structs by name, and the collector switches and statistics.
//
// Kind tests never raise: the numeric reads of is_nan and is_infinity run in
// probe mode and leave the error flag as they found it. "Whole" kind tests
// compare the entire kind word, so a value carrying a list or map mark never
// passes them.
//
// Variables by name need the interpreter's variable-id tables and its
// variable access, and instance targets need the game world's with-iteration;
// both sit above this layer and are reached through g_ValueBuiltinHooks,
// which the interpreter installs at start-up (and the world extends). Without
// the hooks no name has an id and no instance is found.
//
// The generic object prototype ("[[Object]]", shared by the structs that
// InitGenericObject prepares, such as the gc_get_stats result) is made on
// first use and registered as a collector root; its "toString" comes from the
// object runtime through a hook.
//
// Method values made from a function index without a bound self are cached
// per index (the same object every time) and are collector roots until
// ValueBuiltins_ReleaseRoots.
//
// The built-in registry reads g_ValueBuiltins at start-up, in table order.
// Main thread only.
#pragma once

#include <cstdint>

#include "script/Code_Builtin.h"
#include "script/Code_Value.h"

class VXObjectBase;

struct ValueBuiltinHooks {
    // Built-in variable row of a name, or -1 (also when no table exists).
    int32_t (*builtinVariableIndex)(const char* name) = nullptr;
    // Rows below this are per-instance built-in variables. Default 0.
    int32_t (*instanceVariableCount)() = nullptr;
    // Member ids of names: lookup only, and lookup-or-add. Default: -1.
    int32_t (*findMemberId)(const char* name) = nullptr;
    int32_t (*getOrAddMemberId)(const char* name) = nullptr;
    // The variable layer: whole-value read and write of variable id of an
    // object (built-in per-instance ids through their getters and setters).
    // Defaults: reads fail, writes do nothing.
    bool (*getVariable)(VXObjectBase* object, int32_t id, RValue* out) = nullptr;
    bool (*setVariable)(VXObjectBase* object, int32_t id, const RValue* value) = nullptr;
    // Name of a variable id; unknown ids give a text beginning "<u".
    // Default: no names.
    const char* (*variableName)(int32_t id) = nullptr;
    // The with-iteration over an instance target (an id, an object index,
    // self -1, other -2, all -3, ...): the first instance it visits, and a
    // walk over all of them. Defaults: no instances.
    VXObjectBase* (*firstInstance)(int32_t target, CInstance* self, CInstance* other) = nullptr;
    void (*forEachInstance)(int32_t target, CInstance* self, CInstance* other,
                            void (*fn)(VXObjectBase* instance, void* data), void* data) = nullptr;
    // Instance flag word (0x1 marked for deletion, 0x2 deactivated, 0x100000
    // awaiting deferred destruction). Default: 0.
    uint32_t (*instanceFlags)(VXObjectBase* instance) = nullptr;
    // Gives the generic object prototype its native "toString" member.
    // Default: the prototype stays without one.
    void (*initGenericPrototype)(VXObjectBase* prototype) = nullptr;
};
extern ValueBuiltinHooks g_ValueBuiltinHooks;

// The script table and the built-in registry as method values need them;
// both live in the interpreter layer, which fills these hooks at start-up.
// Scripts and code entries are opaque here. Every field may be null: no
// script exists, no built-in is registered.
struct MethodHooks {
    // Number of script positions, and the script at one (null when empty).
    int32_t (*scriptCount)() = nullptr;
    void* (*scriptAt)(int32_t index) = nullptr;
    // Name of a script and its code-index word (bit 31: a constructor).
    const char* (*scriptName)(void* script) = nullptr;
    int32_t (*scriptCodeIndex)(void* script) = nullptr;
    // The script whose native record holds the function, or null.
    void* (*findScriptByFunction)(void* function) = nullptr;
    // The statics struct of a script: its code entry's, made on first use;
    // null for a script without a code entry.
    VXObjectBase* (*scriptStatics)(void* script) = nullptr;
    // Registry size and entry; false outside 0..count-1.
    int32_t (*builtinCount)() = nullptr;
    bool (*builtinAt)(int32_t index, BuiltinFunction* function, int32_t* argc) = nullptr;
    // The native "toString" of the shared method prototype. Default: the
    // prototype has none.
    BuiltinFunction methodToString = nullptr;
};
extern MethodHooks g_MethodHooks;

// The method value for a function index, as `method` (undefined, index) run
// with that self and other; the interpreter's calls of numbers use it.
void Method_FromIndex(RValue* out, int32_t index, VXObjectBase* self, VXObjectBase* other);
// A built-in position or an existing script's function index.
bool Method_IsValidFunctionIndex(int32_t index);
// The function index of a method or function object: the highest script
// position running its script + 100,000, the highest registry position of
// its native function, -1 when none matches; -2 when the object is neither.
int32_t Method_GetFunctionIndex(VXObjectBase* method);
// The shared "[[Method]]" prototype of the method objects `method` makes
// (made on first use, a collector root).
VXObjectBase* Method_Prototype();
// The same prototype when it has been made, else null (never makes it: the
// prototype's own "toString" function is a method object).
VXObjectBase* Method_PrototypeIfMade();
// Moves whenever the shared method prototype is made or let go, and
// whenever a member leaves any struct's member map: while it stays, the
// prototype is the same live object and its member map only grew.
extern uint32_t g_MethodPrototypeEpoch;

// Class name "Object", extensible, the object runtime's three native
// property hooks and the shared generic prototype (with a write barrier).
void InitGenericObject(VXObjectBase* object);
// The shared "[[Object]]" prototype, made on first use.
VXObjectBase* GenericObject_Prototype();
// Forgets the cached prototypes and the method cache (after shutdown freed
// them, or before another game's scripts are loaded).
void ValueBuiltins_ReleaseRoots();

extern const BuiltinEntry g_ValueBuiltins[];
extern const int32_t g_ValueBuiltinCount;

void is_real(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void is_numeric(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void is_bool(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void is_array(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void is_string(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void is_ptr(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void is_undefined(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void is_int32(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void is_int64(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void is_vec3(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void is_vec4(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void is_matrix(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void is_struct(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void is_method(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void is_nan(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void is_infinity(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void typeof_value(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void instanceof_value(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void method_value(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);       // "method"
void method_get_index(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void method_get_self(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void vxAsm(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void weak_ref_create(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void weak_ref_alive(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void weak_ref_any_alive(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void variable_global_exists(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void variable_global_get(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void variable_global_set(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void variable_instance_exists(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void variable_instance_get(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void variable_instance_set(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void variable_struct_set_pre(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void variable_struct_set_post(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void variable_struct_remove(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void variable_instance_names_count(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void variable_instance_get_names(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void gc_collect(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void gc_enable(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void gc_is_enabled(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void gc_get_stats(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void gc_target_frame_time(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void gc_get_target_frame_time(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
