// JS-style object runtime: property attributes, the prototype walk through
// the object hooks, accessor and function objects, calling function objects
// from native code, the shared "Object" prototype with its default to-string,
// and the language intrinsics behind `new`, `typeof`, `instanceof` and the
// object literal.
//
// Property attributes live in the flag word of a member's value cell:
//   bit 0 (1) enumerable, bit 1 (2) configurable, bit 2 (4) writable.
// A member whose value is a struct holding an accessor object (object kind
// 2) is an accessor property: the accessor's member 0 is the getter, member 1
// the setter, each a value of kind 11 (VALUE_ACCESSOR) pointing to a function
// object, or unset/undefined when absent.
//
// "Own property through the hooks": the get-own hook of the first object,
// from the object itself along its prototype links, that has one, called with
// the object the lookup started from.
//
// Values handed out by JS_GetOwnNamed and JS_Get are counted copies: the
// caller releases them.
//
// Every call into a function object (constructor, accessor, method) returns a
// status: 0 done, 2 a script exception is pending (the caller returns at
// once). Script code runs through g_ScriptObjectHooks.callMethod, which the
// interpreter fills; native functions are called here.
//
// Main thread only.
#pragma once

#include <cstdint>

struct json_object;

#include "script/Code_Builtin.h"
#include "script/Code_Object.h"

constexpr int32_t JS_ATTR_ENUMERABLE = 0x1;
constexpr int32_t JS_ATTR_CONFIGURABLE = 0x2;
constexpr int32_t JS_ATTR_WRITABLE = 0x4;
constexpr int32_t JS_ATTR_ALL = 0x7;

// Has-instance hook of a function object: 0 false, 1 true, 2 the function
// has no prototype object to look for.
using JSHasInstanceHook = int (*)(VXObjectBase* function, const RValue* value);
// Construct hook of a function object.
using JSConstructHook = void (*)(RValue* result, VXObjectBase* function, VXObjectBase* other, int argc,
                                 RValue* args);

// Hooks into the layers above. Every field may be null.
struct JSObjectHooks {
    // Throws the message as a script ReferenceError. Default: a runtime error.
    void (*throwReferenceError)(const char* message) = nullptr;
    // Name of a script by script index (constructors given by function
    // index), and of the script a function object runs. Defaults: none.
    const char* (*scriptNameOfIndex)(int32_t scriptIndex) = nullptr;
    const char* (*scriptName)(void* script) = nullptr;
    // Whether a caught exception is pending for an outer activation after a
    // native call. Default: never.
    bool (*exceptionPending)() = nullptr;
    // Name of a member id (the to-string text lists members by name).
    // Default: none, such members are skipped.
    const char* (*memberName)(int32_t id) = nullptr;
    // The statics struct of a script's code entry ("@@CopyStatic@@"), null
    // when the script, its code entry or the struct does not exist. Default:
    // none.
    VXObjectBase* (*scriptStatics)(int32_t scriptIndex) = nullptr;
    // JSON value converter of StructToJson (the JSON built-ins fill it).
    // Default: members become JSON null.
    struct json_object* (*valueToJson)(const RValue* value) = nullptr;
};
extern JSObjectHooks g_JSObjectHooks;

// The shared "Object" prototype (made on first use) and the prototype of
// function objects (set by the script preparation; may be null).
extern VXObjectBase* g_pObjectPrototype;
extern VXObjectBase* g_pFunctionPrototype;
// Clears both pointers (the collector's release of global roots).
void JS_ReleaseGlobalRoots();
// The "Object" prototype, made (and made a root) on first use.
VXObjectBase* JS_ObjectPrototype();
// Points the script layer's object hooks at this runtime: the native
// get-own, delete and define-own hooks of engine classes, the JS-style member
// read, the "Object" prototype of native property objects and the
// "toString" of the generic object prototype, and the release of this
// runtime's shared objects with the collector's global roots. Start-up calls
// it.
void JS_InstallObjectRuntimeHooks();

// ---- object creation --------------------------------------------------------

VXObjectBase* CreateObjectPrototype();
void JS_NewObject(RValue* out);
// The construct hook of function objects made as constructors.
void JS_ConstructObject(RValue* result, VXObjectBase* function, VXObjectBase* other, int argc, RValue* args);
CScriptRef* JS_MakeFunctionObject(BuiltinFunction native, int32_t length, bool constructor);
// Gives a prototype its "toString" member (configurable, writable): a
// function object that calls native.
void JS_AddToString(VXObjectBase* prototype, BuiltinFunction native);
// The prototype of function and method values: an extensible "[[Method]]"
// struct without a prototype, read through getOwnProperty, whose "toString"
// calls toString (none when null). Not yet a collector root.
VXObjectBase* JS_NewMethodPrototype(GetOwnPropertyHook getOwnProperty, BuiltinFunction toString);
// A struct value of a new accessor object; either function may be null.
void JS_MakeAccessorValue(RValue* out, VXObjectBase* getter, VXObjectBase* setter);
bool JS_IsAccessorValue(const RValue& v);

// "Arguments" object of a call: class "Arguments", the "Object" prototype,
// member "length" (count, attributes 6), member 1 the argument store (slot
// count max(count, the function's "length"); members 0..count-1 counted
// copies of the arguments with attributes 7) and, unless suppressed,
// "callee" (the function, attributes 6). Digit names address the store.
void JS_CreateArguments(RValue* out, VXObjectBase* function, int argc, const RValue* args, bool suppressCallee);
bool JS_IsArgumentsObject(const VXObjectBase* object);
// The get-own hook of "Arguments" objects, and their data-property write.
void JS_ArgumentsGetOwnProperty(VXObjectBase* object, RValue* out, const char* name);
void JS_ArgumentsPut(VXObjectBase* object, const RValue* value, const char* name);

// ---- default object hooks -----------------------------------------------------

void JS_DefaultGetOwnProperty(VXObjectBase* object, RValue* out, const char* name);
void JS_InstallDefaultHooks(VXObjectBase* object);

// ---- property operations ------------------------------------------------------

// Own property through the hooks, a bitwise (uncounted) copy; unset when none.
void JS_GetOwnProperty(VXObjectBase* object, RValue* out, const char* name);
void JS_GetOwnNamed(VXObjectBase* object, RValue* out, const char* name);
// As JS_GetOwnNamed, an accessor read through its getter; returns the status.
int JS_Get(VXObjectBase* object, RValue* out, const char* name);
bool JS_CanPut(VXObjectBase* object, const char* name);
// Returns the status of a setter call.
int JS_Put(VXObjectBase* object, const RValue* value, const char* name, bool mayThrow);
// 1 accepted, else 0 (2 with the throw flag). The 2 only tells a caller that
// asked for strictness that the definition was refused: no script exception
// is raised or left pending, unlike the call status 2 of the calls below.
int JS_DefineOwnProperty(VXObjectBase* object, const char* name, RValue* descriptor, bool mayThrow);
void JS_DeleteProperty(VXObjectBase* object, RValue* out, const char* name, bool strict);
bool JS_GetElement(const RValue& target, const RValue& key, RValue* out);

// ---- calls --------------------------------------------------------------------

int JS_CallMethod(VXObjectBase* self, VXObjectBase* other, RValue* result, VXObjectBase* function, int argc,
                  RValue* args);
int JS_CallValue(VXObjectBase* self, VXObjectBase* other, RValue* result, const RValue& value, int argc,
                 RValue* args);
int InvokeMethodObject(VXObjectBase* object, RValue* result, const RValue& value, int argc, RValue* args);
int JS_CallAccessorGetter(VXObjectBase* self, RValue* result, const RValue& accessor);
int JS_CallAccessorSetter(VXObjectBase* self, const RValue* value, const RValue& accessor);

// The first instance of the with-iteration over id (through the value
// built-ins' instance hook), or null.
VXObjectBase* JS_FindInstance(VXObjectBase* self, VXObjectBase* other, int32_t id);

// A function without script or native function may carry a native accessor
// in its member "[[Call_Cpp_Builtin]]" (a pointer value): the getter form is
// called with (self, 0, result), the setter form with (self, 0, value).
using JSCppBuiltinAccessor = void (*)(VXObjectBase* self, int zero, RValue* value);

// Calls visit(context, name, value) for each member a JSON form of the
// struct shows, in map order: set members that are not methods and have a
// name. The struct must not change during the walk.
using JSJsonMemberVisit = void (*)(void* context, const char* name, const RValue* value);
void JS_ForEachJsonMember(VXObjectBase* object, JSJsonMemberVisit visit, void* context);

// A new JSON object with one entry per set member of the struct's map (map
// order), method values left out, named by the member names and converted by
// the JSON value converter hook. The caller owns the result (json_object_put).
struct json_object* StructToJson(VXObjectBase* object);

// The default has-instance hook.
int JS_HasInstance(VXObjectBase* function, const RValue* value);
// The default to-string of structs (native function of "Object" toString).
void JS_StructToString(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);

// ---- intrinsics -----------------------------------------------------------------

void F_JSNewKSLObject(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);  // "@@NewKSLObject@@"
void F_JSThis(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);          // "@@This@@"
void F_JSGlobal(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);        // "@@Global@@"
void F_JSTypeof(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);        // "@@typeof@@"
void F_JSNew(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);           // "@@new@@"
void F_JSDelete(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);        // "@@delete@@"
void F_JSInstanceof(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);    // "@@instanceof@@"
void F_JSNull(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);          // "@@Null@@"
void F_JSNullObject(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);    // "@@NullObject@@"
void F_JSOther(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);         // "@@Other@@"
void F_JSNewObject(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);     // "@@NewObject@@"
void F_JSNewProperty(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);   // "@@NewProperty@@"
void F_JSNewKSLArray(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);   // "@@NewKSLArray@@"
void F_JSGetInstance(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);   // "@@GetInstance@@"
void F_JSGlobalScope(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);   // "@@GlobalScope@@"
void F_JSCopyStatic(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);    // "@@CopyStatic@@"
void F_JSPrint(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);         // "$PRINT"
// "$FAIL", "$ERROR", "ERROR" and "testFailed": argument 0 as a runtime error.
void F_JSFail(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
