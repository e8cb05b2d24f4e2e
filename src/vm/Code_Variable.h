// Variable names and variable ids.
//
// Compiled code never names a variable by text at run time: the VARI loader
// patches a numeric id into every reference, and collected objects keep
// their members under such ids. One signed 32-bit space:
//
//   0 .. 9,999        a built-in variable: its row in the built-in variable
//                     table (per-instance rows first, global rows after)
//   100,000 and up    a user variable: global variables, instance variables,
//                     locals and struct members share this one space;
//                     id - 100,000 is the name's position in the user names
//   negative          not an id; -1 answers every lookup that finds nothing
//
// Invariants (main thread only):
// - ids are handed out in order of first appearance and are never reused or
//   removed while the process runs; a name once given an id keeps it;
// - the user-name array and the name map share one owned copy of each name;
//   since names are never removed, every position below the count holds a
//   name, and a new name always takes the position at the count;
// - the declared-global flags hold one byte per user id (id - 100,000); a
//   flag beyond the array's end reads as 0.
//
// Two layouts of the tables exist: the newer data format (bytecode version
// above 14) uses the name array and map; the older one a single array of
// names searched linearly. Variable_InitTables and Variable_InitTablesOld
// select which one Variable_GetName reads.
//
// The built-in variable table belongs to the built-in library, which
// registers its rows at start-up; these tables read only its names and its
// per-instance/global split, through g_BuiltinVariableHooks.
#pragma once

#include <cstdint>

#include "foundation/Hash.h"

class VXObjectBase;

constexpr int32_t VARIABLE_USER_BASE = 100000;
// Ids travel in the low 27 bits of a variable operand, so none is larger.
constexpr int32_t VARIABLE_ID_MAX = 0x07FFFFFF;
// The built-in variable table holds at most this many rows.
constexpr int32_t BUILTIN_VARIABLE_MAX_ROWS = 500;

// ---- built-in variable names -----------------------------------------------------

// What the variable tables need of the built-in variable table. Each hook
// may be null: no built-in variables exist then.
struct BuiltinVariableHooks {
    // Row of the built-in variable of that name, or -1.
    int32_t (*find)(const char* name) = nullptr;
    // Name of a row, or null outside the table.
    const char* (*name)(int32_t row) = nullptr;
    // Rows registered so far.
    int32_t (*rowCount)() = nullptr;
    // Rows below this are per-instance variables; the global ones follow.
    int32_t (*instanceCount)() = nullptr;
};
extern BuiltinVariableHooks g_BuiltinVariableHooks;

// Row of a built-in variable name, or -1 (also for a null name).
int32_t Variable_FindBuiltin(const char* name);
// Name of a built-in row; "<unknown built-in variable>" outside the table.
const char* Variable_BuiltinName(int32_t row);
int32_t Variable_BuiltinCount();
int32_t Variable_BuiltinInstanceCount();

// ---- user names, newer format ------------------------------------------------------

// Name map: name -> id, keys shared with the user-name array.
using VarNameMap = Hash<const char*, int32_t>;

// Frees the tables of either format and starts the newer ones: a user-name
// array of the given capacity (count 0) and an empty name map of 128
// entries. The global and local counts are the VARI header's, recorded by
// the loader.
void Variable_InitTables(int32_t globalCount, int32_t nameCapacity, int32_t localCount);
// Frees the tables of either format and starts the older one (empty).
void Variable_InitTablesOld();
// Frees every table and name copy (shutdown).
void Variable_FreeTables();
bool Variable_IsOldFormat();
// Whether a VARI chunk has started the tables (and no shutdown freed them):
// from then on script errors are thrown as script exceptions.
bool Variable_TablesExist();

// The VARI loader's resolution: the name map, else the built-in row, else a
// new user id (the next position). -1 only for a null name.
int32_t Variable_FindOrAdd(const char* name);
// The name map only; -1 when absent.
int32_t Variable_FindId(const char* name);
// The member lookup of collected objects: the same as Variable_FindId.
int32_t Struct_FindMemberId(VXObjectBase* object, const char* name);
// A member or instance variable created by name at run time: the name map,
// else the built-in row, else a new user id. -1 only for a null name.
int32_t Struct_GetOrAddMemberId(const char* name);
// For the debugger: the built-in row first; then, for scopes 0, 1, 2 and 4,
// the name map; -1 otherwise.
int32_t Variable_FindIdForScope(const char* name, int32_t scope);

// Name of an id: a built-in row's name below 100,000; a user id's name from
// the tables of the format in force; "<unknown variable>" when none.
const char* Variable_GetName(int32_t id);

// Counts for tests and dumps.
int32_t Variable_UserNameCount();
int32_t Variable_UserNameCapacity();
const VarNameMap* Variable_NameMap();

// ---- user names, older format --------------------------------------------------------

// The built-in row first; then the old array (the equal name's position);
// otherwise the name is appended. Ids are 100,000 + position; -1 only for a
// null name.
int32_t Variable_FindOrAddOld(const char* name);
// The old array only: 100,000 + position, or -1.
int32_t FindGlobalVarNameOld(const char* name);
// Variable_FindOrAddOld without the built-in step.
int32_t Variable_FindOrAddGlobalOld(const char* name);
// Name of a user id in the old array, or "<unknown variable>".
const char* Variable_GetNameOld(int32_t id);

// ---- locals of code entries ------------------------------------------------------------

// The names of one code entry's locals in slot order, as the FUNC chunk lists
// them. Kept for the whole run; the names point into the loaded game data.
struct CodeLocals {
    const char* codeName;
    int32_t count;
    const char** names;  // count entries; a slot the chunk did not name is null
};
struct CodeLocalName {
    uint32_t slot;
    const char* name;
};
// Adds one code entry's record; pairs whose slot is outside 0..count-1 are
// skipped. A negative count, or a null name list with a positive count, adds
// nothing and answers false.
bool Variable_AddCodeLocals(const char* codeName, int32_t count, const CodeLocalName* locals);
int32_t Variable_CodeLocalsCount();
const CodeLocals* Variable_GetCodeLocals(int32_t index);  // null outside the table

// ---- declared globals ---------------------------------------------------------------------

// Initial size of the flag array, and the step by which it grows.
constexpr int32_t DECLARED_GLOBALS_INITIAL = 10000;
constexpr int32_t DECLARED_GLOBALS_GROWTH = 1000;

extern uint8_t* g_pDeclaredGlobals;
extern int32_t g_DeclaredGlobalsSize;

// Whether a user id was declared global: false below 100,000 and beyond the
// flag array. Tested by the push and pop instructions.
inline bool Variable_IsGlobalDeclared(int32_t id)
{
    if (id < VARIABLE_USER_BASE)
        return false;
    const int32_t index = id - VARIABLE_USER_BASE;
    return index < g_DeclaredGlobalsSize && g_pDeclaredGlobals[index] != 0;
}
// Sets the flag of a user id, growing the array in steps of 1,000 zero bytes
// until it holds the id. Ids below 100,000 or above VARIABLE_ID_MAX are
// ignored.
void Variable_MarkGlobalDeclared(int32_t id);
// Allocates the 10,000 zero flags (module init), dropping any old array.
void Variable_InitDeclaredGlobals();
// Replaces the array by size zero flags; 0 or less frees it (saved-game
// load). A size beyond the user-id space is refused: false, array unchanged.
bool Variable_ResetDeclaredGlobals(int32_t size);
void Variable_FreeDeclaredGlobals();

// ---- hooks for collected objects ---------------------------------------------------------

// Fills the member-id hooks of the script layer (g_ScriptObjectHooks) from
// these tables, so that objects store members by name under the ids the
// compiled code uses.
void Variable_InstallMemberIdHooks();
