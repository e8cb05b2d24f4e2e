// Variable access by id: turns a (target, variable id, array index) request
// of the push and pop instructions, the variable built-ins and the debugger
// into a property cell of a collected object, reads and writes globals
// through the global scope chain, saves and loads the global section of a
// saved game and prints values for dumps.
//
// Targets (instance numbers): 0 .. 99,999 an object index (its instances and
// those of its descendants), 100,000 and up one instance id, -1 self,
// -2 other, -3 all, -4 noone, -5 global.
//
// Invariants (main thread only):
// - g_pCurrentSlotOwner names the object whose cell is being read only for
//   the duration of one element read, null otherwise;
// - every write pushes the written object on the context stack for exactly
//   the duration of the store, however the store ends, so the write barrier
//   names the right owner;
// - a ptr value is never taken for an object: only struct values (kind 6)
//   name objects directly;
// - the global scope chain starts at g_pGlobalObject and follows each
//   scope's enclosing-scope link; scopes with a slot count of 0 are skipped.
//
// Instances, their object definitions and the with-iterator live in the
// world layer, built-in variables in the library: both are reached through
// the hook tables below, which those layers install at start-up. Without
// them no instance is ever found and built-in variables read unset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "script/Code_Value.h"

class VXObjectBase;
struct tagIConsole;

// ---- seams of the world layer ---------------------------------------------------------

// Instance flag bits that exclude an instance from target resolution.
constexpr uint32_t INSTANCE_FLAG_MARKED = 0x1;            // marked for deletion
constexpr uint32_t INSTANCE_FLAG_DEACTIVATED = 0x2;
constexpr uint32_t INSTANCE_FLAG_MANAGED = 0x200000;      // a managed (rollback) instance
constexpr uint32_t INSTANCE_FLAG_DEFERRED_DESTROY = 0x100000;

struct VariableInstanceHooks {
    // The instance with that id unless missing or flagged 0x1 / 0x100000.
    VXObjectBase* (*findById)(int32_t id) = nullptr;
    // The first non-excluded instance of an object index: its instance list,
    // then the pending object-change and activation-changed lists.
    VXObjectBase* (*firstOfObject)(int32_t objectIndex) = nullptr;
    // The first non-excluded instance of the current room's active list.
    VXObjectBase* (*firstActive)() = nullptr;
    // Calls fn on every non-excluded instance a target (-3, or an object
    // index) names, in list order. Returns how many instances matched
    // (excluded ones of the pending lists included), or -1 when the object
    // index names no object.
    int32_t (*forEach)(int32_t target, void (*fn)(VXObjectBase* instance, void* data), void* data) = nullptr;
    // Name of an object index; null when none.
    const char* (*objectName)(int32_t objectIndex) = nullptr;
    // Object name of an instance; null when none.
    const char* (*instanceObjectName)(VXObjectBase* instance) = nullptr;
    // The managed-instance write guard of rollback play: true when the
    // write must be dropped (the guard has raised its error).
    bool (*managedWriteGuard)(VXObjectBase* object, int32_t id, const RValue* value) = nullptr;
};
extern VariableInstanceHooks g_VariableInstanceHooks;

// The getters and setters of the built-in variable table (rows of
// Code_Variable.h's built-in variable ids).
struct BuiltinVariableAccessHooks {
    // Fills out for the row; false when the read failed.
    bool (*get)(int32_t row, VXObjectBase* self, int32_t index, RValue* out) = nullptr;
    // Whether the row has a setter, and the store through it.
    bool (*hasSetter)(int32_t row) = nullptr;
    bool (*set)(int32_t row, VXObjectBase* self, int32_t index, const RValue* value) = nullptr;
};
extern BuiltinVariableAccessHooks g_BuiltinVariableAccessHooks;

// ---- state ---------------------------------------------------------------------------------

// Set when a target resolved to no instance.
extern bool g_VariableNotFound KILN_LINKED_IN;
// The last set-error code and text of the built-in setters (pop's report).
extern int32_t g_VariableSetErrorCode;
extern const char* g_VariableSetErrorText;  // "No error" at start
// The VARI chunk's global count (its loader sets it); the saved-game global
// section is checked against it.
extern int32_t g_VariGlobalCount;
// The relative flag of the action being run (the built-in variable
// argument_relative): 0 while an event's code runs; event dispatch saves,
// clears and restores it around each event.
extern uint8_t g_ArgumentRelative;

// ---- one object ----------------------------------------------------------------------------

// Reads element index (ARRAY_INDEX_WHOLE: the whole value) of variable id of
// the object into out (which starts unset): a built-in per-instance id
// through its getter; else the own cell, the prototype's, or the running
// code entry's statics. createArray makes a missing own cell a new array and
// asks the element read to create and grow. False when there is no cell or
// the element does not exist.
bool Variable_GetValue(VXObjectBase* object, int32_t id, int32_t index, RValue* out, bool createArray = false,
                       bool grow = false);
// Stores a copy of value at element index of variable id of the object.
bool Variable_SetValue(VXObjectBase* object, int32_t id, int32_t index, const RValue* value);

// ---- through a target ------------------------------------------------------------------------

bool Variable_GetValueOfTarget(int32_t target, int32_t id, int32_t index, RValue* out, bool createArray = false,
                               bool grow = false);
bool Variable_GetValueByTarget(int32_t target, int32_t id, int32_t index, RValue* out, bool createArray = false,
                               bool grow = false);
bool Variable_SetValueByTarget(int32_t target, int32_t id, int32_t index, const RValue* value);
// Name of what a target names, for messages.
const char* Variable_TargetName(VXObjectBase* self, VXObjectBase* other, int32_t target, int32_t id);
// Name of an object index for messages; "(null)" when none.
const char* Variable_ObjectName(int32_t objectIndex);

// ---- globals ----------------------------------------------------------------------------------

bool Global_Get(int32_t id, int32_t index, RValue* out);
bool Global_GetDirect(int32_t id, int32_t index, RValue* out, bool createArray = false, bool grow = false);
void Global_Set(int32_t id, int32_t index, const RValue* value);
void Global_SetDirect(int32_t id, int32_t index, const RValue* value);
bool Global_Delete(int32_t id, int32_t index);

// ---- saved games ------------------------------------------------------------------------------

// The saved-game buffer as the global section sees it. Reads answer false
// when the data ends.
class VariableSaveBuffer {
public:
    virtual ~VariableSaveBuffer() = default;
    virtual void WriteS32(int32_t v) = 0;
    virtual void WriteU32(uint32_t v) = 0;
    virtual void WriteU64(uint64_t v) = 0;
    virtual void WriteF64(double v) = 0;
    virtual void WriteString(const char* text) = 0;
    virtual bool ReadS32(int32_t* v) = 0;
    virtual bool ReadU64(uint64_t* v) = 0;
    virtual bool ReadF64(double* v) = 0;
    // A new string value (count 1) in out.
    virtual bool ReadString(RValue* out) = 0;
    // The room and instance records use u32 and f32 as well.
    // The defaults carry them in the forms above (u32 and f32 as their bit
    // patterns in an s32); a buffer with typed values of its own overrides
    // them.
    virtual bool ReadU32(uint32_t* v)
    {
        int32_t s;
        if (!ReadS32(&s))
            return false;
        *v = static_cast<uint32_t>(s);
        return true;
    }
    virtual void WriteF32(float v);
    virtual bool ReadF32(float* v);
    // The bytes a reader has left (readers of untrusted saves check counts
    // against it before allocating); SIZE_MAX when the buffer cannot tell.
    virtual size_t BytesLeft() const { return SIZE_MAX; }
};

// Value format, recursive: u32 kind, then by kind: number and bool f64;
// string a buffer string; array s32 count and the items; ptr, int64 and ref
// u64; int32 s32; a struct (object kind 0) s32 member count and (s32 id,
// value) pairs. Other objects (methods, engine objects) and a struct already
// being written on the same path are written as undefined; the remaining
// kinds as the kind alone. A value under more than 256 arrays and structs
// raises the nesting error (Code_Main.h): the reader refuses such data.
void Value_Write(VariableSaveBuffer* buffer, const RValue* value);
// Reads one value into out (a new array, string or struct where written; a
// pointer value loads as undefined);
// false, with out undefined, when the data ends or is malformed.
bool Value_Read(VariableSaveBuffer* buffer, RValue* out);

// Global section: s32 VARI global count G; s32 N; N x (s32 id, value) for
// every set member of the global object that holds a plain value, array or
// struct (user globals from 100,000 included); s32 F; F x s32 declared-global
// flags.
void Variable_SaveGlobals(VariableSaveBuffer* buffer);
// Checks G against the VARI count ("Save game format has changed") and reads
// the whole section before anything changes: a bad section leaves the
// globals untouched and answers false.
bool Variable_LoadGlobals(VariableSaveBuffer* buffer);
// Reads the section as Variable_LoadGlobals does and changes nothing: true
// when it would load (a saved game is checked whole before any of it is
// applied).
bool Variable_CheckGlobals(VariableSaveBuffer* buffer);

// ---- debugging ----------------------------------------------------------------------------------

// Prints one value; arrays show their first 30 items, nested to any depth.
void Value_Print(tagIConsole* console, const RValue* value);
