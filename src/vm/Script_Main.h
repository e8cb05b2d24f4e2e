// The script table: every script of the game (SCPT chunk), looked up by
// index, by name and by code entry, run by index for the built-ins that call
// one, prepared once per game (code entries, the function prototype, the
// global initialisation scripts).
//
// Invariants (main thread only):
// - script index i is position i of the table; its function index is
//   i + 100,000 (Code_Function.h); a position may be empty (null script and
//   null name);
// - every script owns its code entry; the table owns its scripts and a copy
//   of each script's name; lookups by name compare those copies;
// - the table is filled by ReadScriptChunk during the second loader pass
//   (Script_Init empties it first), prepared by Script_Prepare, and unchanged
//   from then until Script_Free;
// - the global scripts' code entries belong to the table as well and are
//   deleted by Script_Free.
//
// Callers: the loader passes (Script_Init, ReadScriptChunk), game preparation
// (Script_Prepare), the interpreter's script calls and the registry's name
// lookups (through the hooks Script_InstallHooks fills), the script built-ins
// (ExecuteScript, the name lookups) and shutdown (Script_Free).
#pragma once

#include <cstdint>

#include "script/Code_Builtin.h"
#include "script/Code_Value.h"
#include "vm/Script_Class.h"

class VXObjectBase;

// Names of functions defined inside scripts carry this prefix in the table.
constexpr const char* SCRIPT_NAME_PREFIX = "ksl_Script_";
constexpr int32_t SCRIPT_NAME_PREFIX_LENGTH = 11;
// The pending room change that means the game is ending.
constexpr int32_t SCRIPT_ROOM_CHANGE_END_GAME = -100;

// An argument list handed to ExecuteScript: count values.
struct ScriptArgList {
    int32_t count;
    RValue* values;
};

// What the script table needs of the layers above it. Every hook may be null;
// the default is noted beside each.
struct ScriptHooks {
    // The GLOB chunk's list of global initialisation scripts: returns the
    // count and points list at count little-endian i32 code indices (the
    // loader keeps them in the file image). Default: none.
    int32_t (*globalScripts)(const uint8_t** list) = nullptr;
    // The pending room change (NewRoomCode): -100 stops the global scripts.
    // Default: -1 (none).
    int32_t (*newRoomCode)() = nullptr;
    // The debugger is enabled and no debugger has connected yet; and its
    // network poll (Debug_NetworkPoll). Default: no waiting.
    bool (*debuggerWaiting)() = nullptr;
    void (*debuggerPoll)() = nullptr;
    // FindAssetByName: asset index of a name, or -1. Default: none found.
    int32_t (*findAssetByName)(const char* name) = nullptr;
};
extern ScriptHooks g_ScriptHooks;

// ---- lifecycle ---------------------------------------------------------------

// Logs "Script_Init called with Script_Main_number %d\n" and empties the table
// (every script and name copy deleted, both arrays freed). Also installs the
// lookup hooks, so the FUNC linker of the same pass finds scripts.
void Script_Init();

// Reads the SCPT payload: u32 N, then N u32 file offsets of entries {u32 name
// offset, u32 code index} (0: an empty slot). file/fileSize: the whole game
// data file the offsets point into. An offset, name or text that does not lie
// inside the file (a name must end inside it) is refused: the table is left
// empty, Script_LoadError() tells why and the answer is false (the loader
// pass makes that a fatal load error). Without a CODE chunk the entry's second word is the file offset of
// the script's text, which is copied.
bool ReadScriptChunk(const uint8_t* chunk, uint32_t chunkSize, const uint8_t* file, uint64_t fileSize);
// Why the last ReadScriptChunk refused its chunk ("" when it did not).
const char* Script_LoadError();

// Makes the function prototype (once), gives every script its code entry and
// runs the global scripts in GLOB order with the global object as self and
// other, stopping once the pending room change is -100. Without a CODE chunk
// the first script raises "COMPILATION ERROR in Script: ..." and the answer is
// false.
bool Script_Prepare();

// Logs "Script_Free called with %d and global %d\n", deletes every script
// (with its code entry), the name copies, both arrays and the global scripts'
// code entries; both counts become 0.
void Script_Free();

// Points the registry's and the interpreter's script lookups and the JS
// runtime's script names at this table.
void Script_InstallHooks();

// ---- lookups -----------------------------------------------------------------

// Number of positions (Script_Main_number).
int32_t Script_Count();
// Number of global scripts prepared.
int32_t Script_GlobalCount();
// The code entry of global script i (GLOB order), or null.
CCode* Script_GlobalCode(int32_t i);

// Script at a position, or null (negative, past the end, or empty).
CScript* GetScript(int32_t index);
// Indices from 100,000 are reduced by 100,000 first.
bool ScriptExists(int32_t index);
// The stored name, or "<undefined>" for a missing script.
const char* GetScriptNameRaw(int32_t index);
// As GetScriptNameRaw, indices from 100,000 reduced, a leading "ksl_Script_"
// removed.
const char* GetScriptName(int32_t index);
// Highest position whose stored name equals name, or -1.
int32_t FindScriptIndex(const char* name);
// Function index (position + 100,000) of the highest position whose stored
// name is "ksl_Script_" + name or name itself; -1 when none.
int32_t FindScriptByName(const char* name);
// First script whose code entry has that CODE index, or null.
CScript* FindScriptByCodeIndex(int32_t codeIndex);
// First script whose native record holds the function, or null.
CScript* FindScriptByFunction(void* function);
// The script containing the function named name: for the last script of that
// name, the last script whose code entry starts at offset 0 of the same
// bytecode; null when there is none.
CScript* FindScriptOwner(const char* name);

// ---- running -----------------------------------------------------------------

// Runs script index (or index + 100,000) with self and other. The argument
// list's values become the running arguments and are consumed: afterwards the
// first argc of them (no more than the list holds) are released and
// undefined. False, without running or raising anything, for an index that
// names no script; true otherwise (also when the script has no code).
bool ExecuteScript(int32_t index, VXObjectBase* self, VXObjectBase* other, int argc, RValue* result,
                   ScriptArgList* args);

// The native "toString" of method values: "function", or "function " and the
// method's name when self is a method object with a name.
// A method (a script reference object).
bool Script_IsMethod(const RValue& value);
// Checks a script reference of a camera or layer script: a number, int32,
// int64, bool or method passes; anything else raises
// "<name> :: invalid script reference" and returns false.
bool CheckScriptRef(const RValue& value, const char* name);

void Script_MethodToString(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);

// The asset lookup of asset_get_index: result = -1, or the index the asset
// lookup finds for the text (then true).
bool Script_FindAsset(RValue* result, const char* name);
