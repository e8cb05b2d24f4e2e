/*
 * Binds the functions of extension packages to symbols in native libraries found in the game
 * bundle and runs the packages' init and final functions. Each successful bind becomes a record in
 * a growable table holding the path, handle, symbol, entry point, calling form and text flags. Two
 * per-id tables map a function id to its record index and kind. Extension_BindLibraries rebuilds
 * all of this from scratch: it resets, sizes the per-id tables from the highest id, binds each
 * library file's functions through Extension_BindFunction and then calls that file's initialise
 * entry. Calls by id go through Extension_CallFunction to ExternalCall_Dispatch, and
 * Extension_InstallHooks wires these entry points into the VM and platform hook tables.
 */
#include "vm/Extension_Libraries.h"

#include <cstdio>
#include <cstring>

#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Platform_ServicesM.h"
#include "foundation/Support_Console.h"
#include "foundation/Thread_Mutex.h"
#include "script/Code_Builtin.h"
#include "script/Code_Error.h"
#include "script/Code_Value.h"
#include "vm/Code_Function.h"
#include "vm/Extension_DataStructures.h"
#include "vm/Extension_Interface.h"
#include "vm/Extension_Packages.h"
#include "vm/Extension_Seams.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"

uint8_t HeaderInfoFlagBit17 = 0;

namespace {

// Size of the buffers a library path is built in.
constexpr size_t kPathSize = 1024;
// The record table grows by this many slots when full.
constexpr int32_t kRecordGrowth = 5;
// The per-id tables hold one entry per id up to the highest; a function id
// above this is left unbound rather than letting a game file size them.
constexpr int32_t kMaxFunctionId = (1 << 20) - 1;

// The 16 library-name patterns tried (with the stem for %s) after the plain
// name, in this order.
const char* const kLibraryPatterns[16] = {
    "%s.so",           "lib%s.so",          "%s_linux.so",          "lib%s_linux.so",
    "%s_arm.so",       "lib%s_arm.so",      "lib%s_linux_arm.so",   "%s_armeabi-v7a.so",
    "lib%s_armeabi-v7a.so", "lib%s_linux_armeabi-v7a.so", "%s_arm64.so", "lib%s_arm64.so",
    "lib%s_linux_arm64.so", "%s_arm64-v8a.so", "lib%s_arm64-v8a.so", "lib%s_linux_arm64-v8a.so",
};

// items has capacity slots, of which the first count hold records. A record is never removed on
// its own, so an index returned by AppendRecord stays valid until Extension_ResetBindings.
struct RecordTable {
    DLL_RFunction** items = nullptr;
    int32_t capacity = 0;
    int32_t count = 0;
};
RecordTable g_records;

// The per-id tables hold g_highestId + 1 entries, so any id in 0..g_highestId can index them
// directly.
int32_t g_highestId = 0;
int32_t* g_libraryIndex = nullptr;  // per id: record index, -1 unbound
int32_t* g_functionKind = nullptr;  // per id: 0 declared native function, -1 none

// The copy includes the terminator; text must not be null, since strlen is called on it.
char* CopyText(const char* text)
{
    const size_t n = strlen(text);
    char* copy = static_cast<char*>(KILN_ALLOC(n + 1, false));
    memcpy(copy, text, n + 1);
    return copy;
}

// Frees only the record and its two strings; the library handle is left open, and closing it is
// Extension_FreeLibrary's job.
void FreeRecord(DLL_RFunction* r)
{
    if (r == nullptr)
        return;
    KILN_FREE(r->path);
    KILN_FREE(r->symbol);
    KILN_FREE(r);
}

// Returns the index the record was stored at. Example: with count 5 and capacity 5, a new array of
// 10 slots is allocated, the 5 old pointers are copied over and the record goes to index 5.
int32_t AppendRecord(DLL_RFunction* r)
{
    if (g_records.count >= g_records.capacity) {
        const int32_t grown = g_records.count + kRecordGrowth;
        auto** items = static_cast<DLL_RFunction**>(KILN_ALLOC(sizeof(DLL_RFunction*) * size_t(grown), true));
        if (g_records.items != nullptr) {
            memcpy(items, g_records.items, sizeof(DLL_RFunction*) * size_t(g_records.capacity));
            KILN_FREE(g_records.items);
        }
        g_records.items = items;
        g_records.capacity = grown;
    }
    g_records.items[g_records.count] = r;
    return g_records.count++;
}

// The canonical bundle path of a game name, or false with a console line.
bool LibraryPath(const char* name, char* path)
{
    // Stays empty unless the bundle lookup or the save-area check below supplies a reason, so the
    // console line always has a string to print.
    const char* reason = "";
    if (ExtensionM_BundleLibraryPath(name, path, kPathSize, &reason))
        return true;
    // This only improves the message: a file that exists in the save area is still refused.
    if (name != nullptr && SaveArea_FileExists(name))
        reason = "native code is loaded only from the game bundle, not the save area";
    g_pConsole->Output("error trying to load %s - %s\n", name != nullptr ? name : "", reason);
    return false;
}

// Opens the library of a canonical path: reuses the handle of the last
// record of that path when it has one.
void* OpenPath(const char* path)
{
    // Scans from the newest record, and only the first record with a matching path decides. If
    // that record's handle was cleared by Extension_FreeLibrary, the loop stops and the library is
    // opened again, without looking at older records.
    for (int32_t i = g_records.count - 1; i >= 0; --i) {
        const DLL_RFunction* r = g_records.items[i];
        if (r != nullptr && strcmp(r->path, path) == 0) {
            if (r->handle != nullptr)
                return r->handle;
            break;
        }
    }
    const char* error = "";
    void* handle = ExtensionM_Open(path, &error);
    if (handle == nullptr)
        g_pConsole->Output("error trying to load %s - %s\n", path, error);
    return handle;
}

// Loads the library of a name, with the path it was opened by.
void* Load(const char* name, char* path)
{
    if (!LibraryPath(name, path))
        return nullptr;
    return OpenPath(path);
}

// The four runner callbacks a "RegisterCallbacks" symbol receives.
void CallbackPostAsyncEvent(int32_t map, int32_t subtype)
{
    // Passes -1 as the hook's third argument and does nothing while no shell hook is installed.
    if (g_ExtensionShellHooks.postAsyncEvent != nullptr)
        g_ExtensionShellHooks.postAsyncEvent(map, subtype, -1);
}

} // namespace

// ---- records --------------------------------------------------------------------------------

DLL_RFunction* ExternalCall_GetRecord(int32_t index)
{
    // Returns null for a negative index, such as the -1 a failed bind returns.
    return (index >= 0 && index < g_records.capacity) ? g_records.items[index] : nullptr;
}

int32_t ExternalCall_RecordCount()
{
    return g_records.count;
}

// The canonical path is built in a local buffer and then discarded; only the handle is returned.
void* Extension_LoadLibrary(const char* name)
{
    char path[kPathSize];
    return Load(name, path);
}

// Returns the record index, or -1 when the arguments are rejected, no library opens or the symbol
// is not found. argc must lie in 0..EXTERNAL_FLAG_COUNT-1, because one flag slot beyond the
// arguments is always cleared.
int32_t Extension_BindFunction(const char* fileName, const char* symbol, int32_t form, int32_t argc,
                               const int32_t* argIsText, bool resultIsText)
{
    if (fileName == nullptr || symbol == nullptr || argc < 0 || argc > EXTERNAL_FLAG_COUNT - 1)
        return -1;
    // With five or more arguments, any text argument rejects the whole bind, so only functions
    // with four or fewer arguments may take text.
    if (argc >= 5)
        for (int32_t i = 0; i < argc; ++i)
            if (argIsText != nullptr && argIsText[i] != 0)
                return -1;

    char path[kPathSize];
    void* handle = Load(fileName, path);
    // The fallback runs only when the name as given fails. A name without a dot has no stem, so it
    // fails here without trying any pattern.
    if (handle == nullptr) {
        const char* dot = strrchr(fileName, '.');
        if (dot == nullptr)
            return -1;
        char stem[kPathSize];
        // Copies the name up to its last dot: "foo.dll" becomes "foo", and "a.b.dll" becomes
        // "a.b".
        snprintf(stem, sizeof stem, "%.*s", static_cast<int>(dot - fileName), fileName);
        for (const char* pattern : kLibraryPatterns) {
            char candidate[kPathSize];
            snprintf(candidate, sizeof candidate, pattern, stem);
            handle = Load(candidate, path);
            if (handle != nullptr)
                break;
        }
        if (handle == nullptr)
            return -1;
    }

    // A second bind of the same path and symbol reuses the existing record rather than appending
    // one. That record keeps its original entry and form, and only its argument data below is
    // overwritten.
    int32_t index = -1;
    for (int32_t i = 0; i < g_records.count; ++i) {
        const DLL_RFunction* r = g_records.items[i];
        if (r != nullptr && strcmp(r->path, path) == 0 && strcmp(r->symbol, symbol) == 0) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        // The plain symbol is tried first. Only when it is missing is the built-in name formed
        // from the symbol's length and text, and the form then becomes EXTERNAL_FORM_BUILTIN
        // whatever the caller passed.
        void* entry = ExtensionM_Symbol(handle, symbol);
        if (entry == nullptr) {
            char mangled[kPathSize];
            snprintf(mangled, sizeof mangled, EXTERNAL_BUILTIN_NAME_FORMAT, strlen(symbol), symbol);
            entry = ExtensionM_Symbol(handle, mangled);
            form = EXTERNAL_FORM_BUILTIN;
        }
        if (entry == nullptr)
            return -1;
        auto* r = static_cast<DLL_RFunction*>(KILN_ALLOC(sizeof(DLL_RFunction), true));
        r->path = CopyText(path);
        r->handle = handle;
        r->symbol = CopyText(symbol);
        r->entry = entry;
        r->form = form;
        index = AppendRecord(r);
    }
    // Runs for both new and reused records, so the last bind decides argc and the flags.
    DLL_RFunction* r = g_records.items[index];
    r->argc = argc;
    // Flags at or beyond argc are zeroed, so they never carry stale values from an earlier bind.
    for (int32_t i = 0; i < EXTERNAL_FLAG_COUNT; ++i)
        r->argIsText[i] = (argIsText != nullptr && i < argc) ? argIsText[i] : 0;
    r->resultIsText = resultIsText ? 1 : 0;

    // A symbol named for it takes the four callbacks; only a plain function
    // declared with four arguments can take them safely.
    if (strstr(symbol, "RegisterCallbacks") != nullptr && argc == 4 && r->form != EXTERNAL_FORM_BUILTIN &&
        r->handle != nullptr) {
        using Register = void (*)(void*, void*, void*, void*);
        // The four function pointers go in as void*, in a fixed order: the event poster and then
        // the three map functions.
        reinterpret_cast<Register>(r->entry)(reinterpret_cast<void*>(CallbackPostAsyncEvent),
                                             reinterpret_cast<void*>(Extension_MapCreateFromPairs),
                                             reinterpret_cast<void*>(Extension_MapAddReal),
                                             reinterpret_cast<void*>(Extension_MapAddString));
    }
    return index;
}

// The handle is closed once, however many records share the path, and cleared in each of them. The
// records stay, and a later OpenPath for that path opens the library again.
void Extension_FreeLibrary(const char* path)
{
    if (path == nullptr)
        return;
    bool closed = false;
    for (int32_t i = 0; i < g_records.count; ++i) {
        DLL_RFunction* r = g_records.items[i];
        if (r == nullptr || r->handle == nullptr || strcmp(r->path, path) != 0)
            continue;
        if (!closed)
            ExtensionM_Close(r->handle);
        closed = true;
        r->handle = nullptr;
    }
}

// ---- binding --------------------------------------------------------------------------------

namespace {

bool Skipped(const CExtensionPackage* p)
{
    // A package with the reserved tag is left out of binding entirely.
    return p == nullptr || (p->tag != nullptr && strcmp(p->tag, EXTENSION_RESERVED_TAG) == 0);
}

// A file is a library unless its extension begins with "ksl".
bool IsLibraryFile(const char* name)
{
    if (name == nullptr)
        return false;
    const char* dot = strrchr(name, '.');
    return dot == nullptr || strncmp(dot + 1, "ksl", 3) != 0;
}

// Binds the initialise symbol with form 0 and no arguments, and calls it only when it resolved as
// a plain function with an open handle. A built-in-form match is skipped. The table lives on this
// stack frame, so it exists only for the duration of the call.
void CallInitialiseEntry(const char* fileName)
{
    const int32_t index = Extension_BindFunction(fileName, EXTENSION_INIT_SYMBOL, 0, 0, nullptr, false);
    const DLL_RFunction* r = ExternalCall_GetRecord(index);
    if (index < 0 || r == nullptr || r->form == EXTERNAL_FORM_BUILTIN || r->handle == nullptr)
        return;
    VXRunnerInterface table;
    memset(&table, 0, sizeof table);
    Extension_FillInterface(&table);
    using Initialise = void (*)(const VXRunnerInterface*, unsigned long);
    reinterpret_cast<Initialise>(r->entry)(&table, EXTENSION_INTERFACE_SIZE);
}

} // namespace

void Extension_BindLibraries()
{
    // The reset frees every earlier record first, so record indices start again from 0 and any
    // index kept from an earlier binding no longer refers to the same record.
    Extension_ResetBindings();
    g_highestId = 0;
    // First pass: finds the highest id over all files of the packages that are not skipped,
    // non-library files included. Ids above the limit are reported and do not count towards the
    // table size.
    for (int32_t i = 0; i < g_ExtensionCount; ++i) {
        const CExtensionPackage* p = g_ppExtensions[i];
        if (Skipped(p))
            continue;
        for (int32_t f = 0; f < p->fileCount; ++f)
            for (int32_t k = 0; k < p->files[f]->functionCount; ++k) {
                const CExtensionFunction* fn = p->files[f]->functions[k];
                if (fn->id > kMaxFunctionId)
                    g_pConsole->Output("Extension function %s has id %d, above the highest id %d: not bound\n",
                                       fn->name != nullptr ? fn->name : "", fn->id, kMaxFunctionId);
                else if (fn->id > g_highestId)
                    g_highestId = fn->id;
            }
    }
    // With a highest id of 7 there are 8 entries. With no functions at all, g_highestId stays 0
    // and a single entry is allocated.
    const size_t entries = size_t(g_highestId) + 1;
    g_libraryIndex = static_cast<int32_t*>(KILN_ALLOC(sizeof(int32_t) * entries, false));
    g_functionKind = static_cast<int32_t*>(KILN_ALLOC(sizeof(int32_t) * entries, false));
    // Every id starts unbound, with record -1 and kind -1, so an id no function claims makes
    // Extension_CallFunction return false.
    for (size_t i = 0; i < entries; ++i)
        g_libraryIndex[i] = g_functionKind[i] = -1;

    for (int32_t i = 0; i < g_ExtensionCount; ++i) {
        CExtensionPackage* p = g_ppExtensions[i];
        if (Skipped(p))
            continue;
        for (int32_t f = 0; f < p->fileCount; ++f) {
            const CExtensionFile* file = p->files[f];
            if (!IsLibraryFile(file->name))
                continue;
            for (int32_t k = 0; k < file->functionCount; ++k) {
                CExtensionFunction* fn = file->functions[k];
                fn->package = p;
                // Only the first EXTERNAL_FLAG_COUNT - 1 argument types are examined; the last
                // flag stays 0.
                int32_t flags[EXTERNAL_FLAG_COUNT] = {};
                for (int32_t a = 0; a < EXTERNAL_FLAG_COUNT - 1; ++a)
                    flags[a] = fn->ArgType(a) == EXTENSION_TYPE_TEXT ? 1 : 0;
                // A function without an external name, or one whose bind fails, still gets kind 0,
                // with -1 as its record index.
                const int32_t record =
                    fn->externalName != nullptr
                        ? Extension_BindFunction(file->name, fn->externalName,
                                                 fn->kind == EXTENSION_KIND_FORM0 ? 0 : 1, fn->argc, flags,
                                                 fn->returnType == EXTENSION_TYPE_TEXT)
                        : -1;
                // Ids that are negative or above the limit get no table entry, so they stay
                // unbound.
                if (fn->id >= 0 && fn->id <= g_highestId) {
                    g_libraryIndex[fn->id] = record;
                    g_functionKind[fn->id] = 0;
                }
            }
            // Called after all of this file's functions are bound, once for each library file.
            CallInitialiseEntry(file->name);
        }
    }
}

// Frees the per-id tables and every record, without closing any library handle, and leaves an
// empty table, so the next AppendRecord starts at index 0.
void Extension_ResetBindings()
{
    if (g_libraryIndex != nullptr)
        KILN_FREE(g_libraryIndex);
    if (g_functionKind != nullptr)
        KILN_FREE(g_functionKind);
    g_libraryIndex = g_functionKind = nullptr;
    g_highestId = 0;
    for (int32_t i = 0; i < g_records.count; ++i)
        FreeRecord(g_records.items[i]);
    if (g_records.items != nullptr)
        KILN_FREE(g_records.items);
    g_records = RecordTable{};
}

int32_t Extension_HighestId()
{
    return g_highestId;
}

// -1 before any binding, outside 0..g_highestId, or for an id whose bind failed.
int32_t Extension_LibraryFunctionIndex(int32_t id)
{
    return (g_libraryIndex != nullptr && id >= 0 && id <= g_highestId) ? g_libraryIndex[id] : -1;
}

int32_t Extension_FunctionKind(int32_t id)
{
    return (g_functionKind != nullptr && id >= 0 && id <= g_highestId) ? g_functionKind[id] : -1;
}

// Returns false only when the id is not of kind 0. Otherwise it dispatches, possibly with record
// -1, and returns true whatever the dispatch does.
bool Extension_CallFunction(VXObjectBase* self, VXObjectBase* other, int32_t id, int argc, RValue* args,
                            RValue* result)
{
    if (Extension_FunctionKind(id) != 0)
        return false;
    ExternalCall_Dispatch(self, other, Extension_LibraryFunctionIndex(id), argc, args, result);
    return true;
}

// ---- init and final functions ---------------------------------------------------------------

namespace {

// Runs one init or final name with self and other the given instance. False
// after raising the error that stops the game start or end.
bool RunFileFunction(CExtensionPackage* p, const char* name, VXObjectBase* instance, RValue* result, bool final)
{
    // A script or function called here always receives 16 arguments, each set to 0.0.
    RValue args[16];
    for (RValue& a : args)
        SetReal(&a, 0.0);
    char scriptName[1024];
    snprintf(scriptName, sizeof scriptName, "%s%s", SCRIPT_NAME_PREFIX, name);
    const int32_t script = FindScriptIndex(scriptName);
    // A script with the prefixed name takes precedence over a package function of the same name.
    if (script >= 0) {
        ScriptArgList list{16, args};
        if (!ExecuteScript(script, instance, instance, 0, result, &list)) {
            RaiseRuntimeError("%s", g_pLastError != nullptr ? RefString_Text(g_pLastError) : "");
            return false;
        }
        return true;
    }
    const CExtensionFunction* fn = p->FunctionByName(name);
    if (fn == nullptr) {
        if (final)
            RaiseRuntimeError("Could not locate finalization function %s", name);
        else
            RaiseRuntimeError("Could not locate initialization function %s", name);
        return false;
    }
    // A function that is found but not bound as kind 0 is skipped, and the call still counts as a
    // success.
    if (fn->id >= 0 && fn->id <= g_highestId && Extension_FunctionKind(fn->id) == 0)
        ExternalCall_Dispatch(instance, instance, Extension_LibraryFunctionIndex(fn->id), 0, args, result);
    return true;
}

} // namespace

// Runs each non-empty init name, file by file and package by package, and stops at the first
// failure. Packages with the reserved tag are included here. The hidden instance is null when no
// hook is installed, and it is not destroyed here.
bool Extension_RunInitFunctions()
{
    for (int32_t i = 0; i < g_ExtensionCount; ++i) {
        CExtensionPackage* p = g_ppExtensions[i];
        if (p == nullptr)
            continue;
        for (int32_t f = 0; f < p->fileCount; ++f) {
            const CExtensionFile* file = p->files[f];
            if (file->init == nullptr || file->init[0] == '\0')
                continue;
            VXObjectBase* instance = g_ExtensionWorldHooks.createHiddenInstance != nullptr
                                         ? g_ExtensionWorldHooks.createHiddenInstance()
                                         : nullptr;
            RValue result;
            SetReal(&result, 0.0);
            const bool ok = RunFileFunction(p, file->init, instance, &result, false);
            ReleaseValue(&result);
            if (!ok)
                return false;
        }
    }
    return true;
}

// Any file with a non-null final name gets a temporary instance, even when the name is empty and
// nothing runs. The instance is destroyed before a failure is returned.
bool Extension_RunFinalFunctions()
{
    for (int32_t i = 0; i < g_ExtensionCount; ++i) {
        CExtensionPackage* p = g_ppExtensions[i];
        if (p == nullptr)
            continue;
        for (int32_t f = 0; f < p->fileCount; ++f) {
            const CExtensionFile* file = p->files[f];
            if (file->final == nullptr)
                continue;
            VXObjectBase* instance = g_ExtensionWorldHooks.createTemporaryInstance != nullptr
                                         ? g_ExtensionWorldHooks.createTemporaryInstance(0)
                                         : nullptr;
            bool ok = true;
            if (file->final[0] != '\0') {
                RValue result;
                SetUndefined(&result);
                ok = RunFileFunction(p, file->final, instance, &result, true);
                ReleaseValue(&result);
                SetUndefined(&result);
            }
            if (g_ExtensionWorldHooks.destroyInstance != nullptr)
                g_ExtensionWorldHooks.destroyInstance(instance);
            if (!ok)
                return false;
        }
    }
    return true;
}

// ---- entries by name ------------------------------------------------------------------------

int32_t Extension_CallEntryByName(const char* fileName, const char* entry, const char* argument)
{
    void* handle = Extension_LoadLibrary(fileName);
    if (handle == nullptr || entry == nullptr)
        return -1;
    const char* text = argument != nullptr ? argument : "";
    if (void* plain = ExtensionM_Symbol(handle, entry)) {
        reinterpret_cast<void (*)(const char*)>(plain)(text);
        return 0;
    }
    char mangled[kPathSize];
    snprintf(mangled, sizeof mangled, EXTERNAL_BUILTIN_NAME_FORMAT, strlen(entry), entry);
    void* builtin = ExtensionM_Symbol(handle, mangled);
    if (builtin == nullptr)
        return -1;
    // The entry expects the built-in signature: the text goes as its one
    // string argument.
    RValue result;
    SetUndefined(&result);
    RValue arg;
    MakeStringValue(&arg, text);
    // Called as a built-in with no self or other and a single string argument; the result is
    // discarded.
    reinterpret_cast<BuiltinFunction>(builtin)(result, nullptr, nullptr, 1, &arg);
    ReleaseValue(&arg);
    ReleaseValue(&result);
    return 0;
}

// files is a '|'-separated list tried in order. For "a.so|b.so", b.so is tried only if a.so is not
// in the bundle. The first name found is called and ends the search, whatever the call returns.
// Empty pieces and pieces of kPathSize or more characters are skipped.
void Extension_InitFromFileList(const char* files, const char* entry, const char* argument)
{
    const char* list = files != nullptr ? files : "";
    const char* piece = list;
    while (*piece != '\0') {
        const char* end = strchr(piece, '|');
        const size_t n = end != nullptr ? size_t(end - piece) : strlen(piece);
        if (n > 0 && n < kPathSize) {
            char name[kPathSize];
            memcpy(name, piece, n);
            name[n] = '\0';
            // Only the bundle counts: a library the save area holds is never
            // a candidate.
            if (Bundle_FileExists(name)) {
                Extension_CallEntryByName(name, entry, argument);
                return;
            }
        }
        // Steps past the piece and then its separator; at the final piece this leaves piece on the
        // terminator, which ends the loop.
        piece += n;
        if (*piece == '|')
            ++piece;
    }
    // Reached only when no piece names a bundle file; the message lists the whole list as given.
    g_pConsole->Output("Failed to initialized extension, tried files: %s.\n", list);
}

// ---- start-up -------------------------------------------------------------------------------

namespace {

// The VM hook has no result, so whether the function was bound is dropped here.
void CallExtensionHook(VXObjectBase* self, VXObjectBase* other, int32_t id, int argc, RValue* args, RValue* result)
{
    Extension_CallFunction(self, other, id, argc, args, result);
}

// Adapts the untyped platform hook to Extension_CallFunction, casting each pointer back to the
// type it is assumed to hold.
bool PlatformCallFunction(void* self, void* other, int id, int argc, void* args, void* result)
{
    return Extension_CallFunction(static_cast<VXObjectBase*>(self), static_cast<VXObjectBase*>(other), id, argc,
                                  static_cast<RValue*>(args), static_cast<RValue*>(result));
}

// Takes the container mutex that the container hooks provide, each time the lock is called.
void PlatformDsMutexLock()
{
    Mutex_Lock(g_ExtensionContainerHooks.dsMutex());
}
void PlatformDsMutexUnlock()
{
    Mutex_Unlock(g_ExtensionContainerHooks.dsMutex());
}

} // namespace

void Extension_InstallHooks()
{
    // The seams are installed before the hook tables below are filled.
    Extension_InstallSeams();
    g_FunctionLookupHooks.findExtensionFunctionId = Extension_FindFunctionId;
    g_FunctionLookupHooks.extensionArgCount = Extension_GetArgCount;
    g_VMCallHooks.callExtension = CallExtensionHook;
    g_PlatformHooks.initFromFileList = Extension_InitFromFileList;
    g_PlatformHooks.callFunction = PlatformCallFunction;
    // The pair is installed together, and only when no lock hook exists yet, so a pair installed
    // earlier is kept.
    if (g_PlatformHooks.dsMutexLock == nullptr) {
        g_PlatformHooks.dsMutexLock = PlatformDsMutexLock;
        g_PlatformHooks.dsMutexUnlock = PlatformDsMutexUnlock;
    }
}
