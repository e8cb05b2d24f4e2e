// The built-in variable table: the names a script sees that are not ordinary
// variables but views onto engine state (an instance's `x`, the global
// `room`, `argument0`, `undefined` ...). One row per name with a getter and,
// where the name can be written, a setter; a row's index is its built-in
// variable id.
//
// Invariants (main thread only):
// - rows are dense from 0 and follow the registration order: the per-instance
//   rows first (ids below FirstGlobalBuiltinId), then the global rows, then
//   the platform rows and the rollback rows; the order is fixed, so an id
//   never moves between builds or runs (compiled code and saved state hold
//   ids, never names);
// - the table holds at most 500 rows; a further registration is refused with
//   "INTERNAL ERROR: Adding too many variables" and changes nothing;
// - can_set is true exactly when the row has a setter;
// - every row owns a heap copy of its name; the name map's keys point at
//   those copies and compare the whole text, so a name that merely shares a
//   row's hash is not that row;
// - the table is filled by InitBuiltinVariables during start-up and does not
//   change while a game runs.
//
// The interpreter reaches the rows through g_BuiltinVariableHooks (names,
// Code_Variable.h) and g_BuiltinVariableAccessHooks (getters and setters,
// Code_VariableAccess.h), which InitBuiltinVariables installs. Rows over
// state that is not built yet reach it through the seams of
// Variable_BuiltIn_Seams.h.
#pragma once

#include <cstdint>

#include "script/Code_Value.h"

class VXObjectBase;

// Getter: fills the whole out value (kind and payload); always present.
using BuiltinVariableGetter = bool (*)(VXObjectBase* self, int32_t index, RValue* out);
// Setter: stores the value; false after it raised its own error.
using BuiltinVariableSetter = bool (*)(VXObjectBase* self, int32_t index, const RValue* value);

struct BuiltinVariableEntry {
    char* name;  // owned copy
    BuiltinVariableGetter getter;
    BuiltinVariableSetter setter;  // null: read-only
    uint8_t can_set;
};

// Rows in the table at most.
constexpr int32_t BUILTIN_VARIABLE_TABLE_SIZE = 500;

// Rows below this id are per-instance variables; from it up to 9,999 global.
extern int32_t FirstGlobalBuiltinId;

// Builds the table: a new name map, a zero-filled table, then the per-instance
// and the global registrations (which end with the platform and rollback
// rows); installs the interpreter's hooks. A second call (a restart) frees the
// previous table first.
void InitBuiltinVariables();
// Frees every row's name, zero-fills the table, sets the count to 0 and drops
// the name map; the interpreter's hooks are removed.
void EndBuiltinVariables();

// Appends a row (see the invariants).
void RegisterBuiltinVariable(const char* name, BuiltinVariableGetter getter, BuiltinVariableSetter setter);
// Id of the row of that name, or -1 (also for null).
int32_t FindBuiltinVariable(const char* name);
// Name of a row; "<unknown built-in variable>" for a negative id or one not
// below the count.
const char* BuiltinVariableName(int32_t id);
// Rows in use.
int32_t BuiltinVariableCount();
// The row of an id, or null outside the table.
const BuiltinVariableEntry* BuiltinVariableRow(int32_t id);

// The registration lists, in the order InitBuiltinVariables runs them.
void RegisterInstanceBuiltinVariables();  // ids 0-90
void RegisterGlobalBuiltinVariables();    // ids 91-208, then the two below
void RegisterOsBuiltinVariables();        // ids 209-214
void RegisterRollbackVariables();         // ids 215-220

// Fixed ids the interpreter and the world rely on.
constexpr int32_t BUILTIN_ID_X = 0;
constexpr int32_t BUILTIN_ID_DRAWN_BY_SEQUENCE = 90;
constexpr int32_t BUILTIN_ID_ARGUMENT_RELATIVE = 91;
constexpr int32_t BUILTIN_ID_ARGUMENT = 92;
constexpr int32_t BUILTIN_ID_ARGUMENT0 = 93;
constexpr int32_t BUILTIN_ID_ARGUMENT_COUNT = 109;
constexpr int32_t BUILTIN_ID_DEBUG_MODE = 110;
constexpr int32_t BUILTIN_ID_INFINITY = 115;
constexpr int32_t BUILTIN_ID_GAME_ID = 124;
constexpr int32_t BUILTIN_ID_FONT_TEXTURE_PAGE_SIZE = 208;
constexpr int32_t BUILTIN_ID_OS_TYPE = 209;
constexpr int32_t BUILTIN_ID_ROLLBACK_CURRENT_FRAME = 215;
constexpr int32_t BUILTIN_VARIABLE_ROWS = 221;  // after start-up
