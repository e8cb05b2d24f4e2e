// Native extension libraries: loading, binding declared functions to their
// symbols, the external-call records and their dispatch, and the init and
// final functions of extension files.
//
// Native code is loaded only from the game's read-only bundle: a library name
// is mapped into the bundle, resolved to its canonical absolute path, and
// opened by that path only when the path lies under the bundle root's own
// canonical path. A name with "..", an absolute name, a name that resolves
// (through links) outside the bundle, and a file that only the writable save
// area holds are refused with a console line; no name ever reaches the
// dynamic loader's search path.
//
// Invariants:
// - one DLL_RFunction record per (path, symbol) pair; record indexes are
//   never reused or renumbered, and records live until Extension_Reset;
// - the per-id tables cover ids 0..highest id of the packages the binder did
//   not skip; an id outside that range is no extension function;
// - a call through a record whose library was freed does nothing and gives
//   real 0.
//
// Callers: the header pass of the loader (Extension_BindLibraries right after
// EXTN_Load), the interpreter's call instruction (Extension_CallFunction
// through g_VMCallHooks), the shell's game start and end (init and final
// functions), start-up's "options.ini" reading (Extension_InitFromFileList).
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct RValue;
class VXObjectBase;

// Argument flags of a record (16 arguments and one always 0).
constexpr int32_t EXTERNAL_FLAG_COUNT = 17;
// Record forms: 0 and 1 plain native functions, 2 the built-in signature.
constexpr int32_t EXTERNAL_FORM_BUILTIN = 2;
// The mangled name of a built-in-signature function: its length and name.
constexpr const char* EXTERNAL_BUILTIN_NAME_FORMAT = "_Z%zu%sR6RValueP9CInstanceS2_iPS_";

struct DLL_RFunction {
    char* path;       // canonical path the library was opened by
    void* handle;     // null once the library was freed
    char* symbol;     // as declared
    void* entry;
    int32_t form;
    int32_t argc;
    int32_t argIsText[EXTERNAL_FLAG_COUNT];
    int32_t resultIsText;
};

// The record at an index, null at or above the capacity (or an empty slot).
DLL_RFunction* ExternalCall_GetRecord(int32_t index);
int32_t ExternalCall_RecordCount();
// Calls record index with argc script values; result is always written
// (real 0 when no call is made).
void ExternalCall_Dispatch(VXObjectBase* self, VXObjectBase* other, int32_t index, int argc, RValue* args,
                           RValue* result);

// Opens a library of the bundle by its game name; null (with a console line)
// when it cannot be.
void* Extension_LoadLibrary(const char* name);
// Binds symbol of the library file name: the record index, or -1.
int32_t Extension_BindFunction(const char* fileName, const char* symbol, int32_t form, int32_t argc,
                               const int32_t* argIsText, bool resultIsText);
// Closes the library opened by path (once) and clears the handle of all its
// records.
void Extension_FreeLibrary(const char* path);

// Binds the packages' libraries (once, right after EXTN_Load).
void Extension_BindLibraries();
// Forgets the per-id tables and records (the libraries stay open).
void Extension_ResetBindings();
int32_t Extension_HighestId();
// Library function index and function kind of an id (-1 outside the tables).
int32_t Extension_LibraryFunctionIndex(int32_t id);
int32_t Extension_FunctionKind(int32_t id);

// The call of extension function id; true when a call was made.
bool Extension_CallFunction(VXObjectBase* self, VXObjectBase* other, int32_t id, int argc, RValue* args,
                            RValue* result);

// Init and final functions of every file; false stops the game start or end.
bool Extension_RunInitFunctions();
bool Extension_RunFinalFunctions();

// Calls entry (by its plain name, else its built-in-signature name) of the
// library file with one text; 0 after the call, -1 when the library or entry
// is missing.
int32_t Extension_CallEntryByName(const char* fileName, const char* entry, const char* argument);
// Calls entry of the first file of a '|'-separated list the bundle holds.
void Extension_InitFromFileList(const char* files, const char* entry, const char* argument);

// Set while the header chunk is read when its information-flag word has bit
// 0x20000; interface slot 97 answers it.
extern uint8_t HeaderInfoFlagBit17;

// The interpreter's and the registry's hooks into the extension tables, the
// platform services' extension hooks, and the seams' stand-ins. Called at
// start-up with the interpreter's other hooks.
void Extension_InstallHooks();

// Low-level loader (Extension_LibrariesM.cpp): the canonical path of a bundle
// file of that game name, written to path (capacity bytes); false with a
// reason when the name is refused or the file is not in the bundle.
bool ExtensionM_BundleLibraryPath(const char* name, char* path, size_t capacity, const char** reason);
void* ExtensionM_Open(const char* path, const char** error);
void* ExtensionM_Symbol(void* handle, const char* symbol);
void ExtensionM_Close(void* handle);
