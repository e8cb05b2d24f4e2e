// The built-in function registry and the function index spaces.
//
// Every native function that scripts may call is registered here once, at
// start-up, by its family's registration function; a built-in's number is
// its position in the registry. One signed 32-bit function index names
// anything callable:
//
//   0 .. 99,999          a built-in: its registry position
//   100,000 .. 499,999   a script: script index + 100,000
//   500,000 and above    an extension function: function id + 500,000
//
// Invariants:
// - an entry's position never changes once registered; start-up runs the
//   registration functions in a fixed order, so positions are the same in
//   every run of a build;
// - the registry never holds more than 100,000 entries, so that every
//   position stays in the built-in space;
// - entry names are not copied: they must outlive the registry (they are
//   string literals);
// - written only during start-up, on the main thread; read-only while the
//   game runs, freed by FreeBuiltins at shutdown.
//
// Call instructions carry resolved indices, so names are looked up only at
// load time (the FUNC chunk loader) and by the rare name-based built-ins.
// Scripts and extension packages are reached through g_FunctionLookupHooks,
// which the script table and the extension loader install.
#pragma once

#include <cstdint>

#include "script/Code_Builtin.h"

constexpr int32_t FUNCTION_INDEX_SCRIPT_BASE = 100000;
constexpr int32_t FUNCTION_INDEX_EXTENSION_BASE = 500000;
// The registry grows by this many entries whenever it is full.
constexpr int32_t BUILTIN_GROWTH = 500;
// The argument count answered for an index that names nothing callable.
constexpr int32_t FUNCTION_ARGC_NONE = -100;

// The table itself, for the call path; use Builtin_At for a checked read.
extern BuiltinEntry* g_pBuiltins;
extern int32_t g_BuiltinCount;
extern int32_t g_BuiltinCapacity;

// Entry at a registry position, or null outside 0..count-1.
inline const BuiltinEntry* Builtin_At(int32_t index)
{
    return (index >= 0 && index < g_BuiltinCount) ? &g_pBuiltins[index] : nullptr;
}

// Appends an entry and returns its position. A null name or function, or a
// full built-in space, is refused with -1 and a console line.
int32_t RegisterBuiltin(const char* name, BuiltinFunction function, int32_t argc);

// Gives the first entry of that name the new function; nothing happens when
// no entry has the name (or the name or function is null).
void ReplaceBuiltin(const char* name, BuiltinFunction function);

// Fills the outputs (each may be null) from the entry at index and answers
// true, when 0 <= index < count; otherwise leaves them untouched and answers
// false.
bool GetBuiltinEntry(int32_t index, const char** name, BuiltinFunction* function, int32_t* argc);

// Argument count for a function index: an extension's own count (-100 when
// there is no such function), -1 for any script index, the entry's argc for a
// registered built-in, -100 otherwise.
int32_t GetFunctionArgCount(int32_t index);

// Function index of a name, in the order scripts (the last one of that
// name), extension functions, then the registry from position 0. out (may be
// null) is set to the index, or -1 when nothing has the name; a null or
// empty name answers false.
bool FindFunctionIndex(const char* name, int32_t* out);

// Frees the table; count and capacity become 0.
void FreeBuiltins();

// Scripts and extension functions live outside the registry; their tables
// answer these lookups. Each hook may be null: nothing is found then.
struct FunctionLookupHooks {
    // Index of the last script whose name equals name, or -1.
    int32_t (*findScriptIndex)(const char* name) = nullptr;
    // Id of the first extension function of that name, or -1.
    int32_t (*findExtensionFunctionId)(const char* name) = nullptr;
    // Argument count of the extension function with that id, or -100.
    int32_t (*extensionArgCount)(int32_t id) = nullptr;
};
extern FunctionLookupHooks g_FunctionLookupHooks;
