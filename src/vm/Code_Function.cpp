/*
 * Keeps the table of built-in functions and resolves names and indices across three index spaces:
 * built-ins from 0, scripts from FUNCTION_INDEX_SCRIPT_BASE and extensions from
 * FUNCTION_INDEX_EXTENSION_BASE. RegisterBuiltin appends to a growable array, and the other calls
 * read or patch it by position or name. Scripts and extensions are reached only through
 * g_FunctionLookupHooks, whose hooks may be null. FreeBuiltins returns the table to empty, so
 * registration can start again afterwards.
 */
#include "vm/Code_Function.h"

#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"

BuiltinEntry* g_pBuiltins = nullptr;
int32_t g_BuiltinCount = 0;
int32_t g_BuiltinCapacity = 0;

FunctionLookupHooks g_FunctionLookupHooks;

int32_t RegisterBuiltin(const char* name, BuiltinFunction function, int32_t argc)
{
    if (name == nullptr || function == nullptr) {
        g_pConsole->Output("RegisterBuiltin: refused an entry without a %s\n", name == nullptr ? "name" : "function");
        return -1;
    }
    // A position from 100,000 up would read as a script index.
    if (g_BuiltinCount >= FUNCTION_INDEX_SCRIPT_BASE) {
        g_pConsole->Output("RegisterBuiltin: no room for %s, the built-in space is full\n", name);
        return -1;
    }
    // The array grows by BUILTIN_GROWTH entries only when it is full, so the capacity is always a
    // multiple of BUILTIN_GROWTH.
    if (g_BuiltinCount == g_BuiltinCapacity) {
        const int32_t capacity = g_BuiltinCapacity + BUILTIN_GROWTH;
        g_pBuiltins = static_cast<BuiltinEntry*>(
            KILN_REALLOC(g_pBuiltins, sizeof(BuiltinEntry) * static_cast<size_t>(capacity)));
        g_BuiltinCapacity = capacity;
    }
    // The returned position is the built-in's index, so the first registration answers 0.
    const int32_t position = g_BuiltinCount++;
    g_pBuiltins[position] = BuiltinEntry{name, function, argc};
    return position;
}

void ReplaceBuiltin(const char* name, BuiltinFunction function)
{
    if (name == nullptr || function == nullptr)
        return;
    // Duplicate names are allowed, and only the first entry with the name is patched; an unknown
    // name changes nothing.
    for (int32_t i = 0; i < g_BuiltinCount; ++i) {
        if (std::strcmp(g_pBuiltins[i].name, name) == 0) {
            g_pBuiltins[i].function = function;
            return;
        }
    }
}

bool GetBuiltinEntry(int32_t index, const char** name, BuiltinFunction* function, int32_t* argc)
{
    const BuiltinEntry* entry = Builtin_At(index);
    if (entry == nullptr)
        return false;
    if (name != nullptr)
        *name = entry->name;
    if (function != nullptr)
        *function = entry->function;
    if (argc != nullptr)
        *argc = entry->argc;
    return true;
}

int32_t GetFunctionArgCount(int32_t index)
{
    // The extension space lies above the script space, so it must be tested first. The hook
    // receives the id relative to the base.
    if (index >= FUNCTION_INDEX_EXTENSION_BASE) {
        if (g_FunctionLookupHooks.extensionArgCount == nullptr)
            return FUNCTION_ARGC_NONE;
        return g_FunctionLookupHooks.extensionArgCount(index - FUNCTION_INDEX_EXTENSION_BASE);
    }
    if (index >= FUNCTION_INDEX_SCRIPT_BASE)
        return -1;
    const BuiltinEntry* entry = Builtin_At(index);
    return entry == nullptr ? FUNCTION_ARGC_NONE : entry->argc;
}

bool FindFunctionIndex(const char* name, int32_t* out)
{
    int32_t found = -1;
    if (name != nullptr && name[0] != '\0') {
        // A script index or extension id that would leave its own space (or
        // overflow) names nothing callable, so it counts as not found.
        if (g_FunctionLookupHooks.findScriptIndex != nullptr) {
            int32_t script = g_FunctionLookupHooks.findScriptIndex(name);
            // A script index 5 becomes FUNCTION_INDEX_SCRIPT_BASE + 5. Scripts take precedence,
            // then extensions, then built-ins, so a script shadows a built-in of the same name.
            if (script >= 0 && script < FUNCTION_INDEX_EXTENSION_BASE - FUNCTION_INDEX_SCRIPT_BASE)
                found = script + FUNCTION_INDEX_SCRIPT_BASE;
        }
        if (found < 0 && g_FunctionLookupHooks.findExtensionFunctionId != nullptr) {
            int32_t id = g_FunctionLookupHooks.findExtensionFunctionId(name);
            if (id >= 0 && id <= INT32_MAX - FUNCTION_INDEX_EXTENSION_BASE)
                found = id + FUNCTION_INDEX_EXTENSION_BASE;
        }
        for (int32_t i = 0; found < 0 && i < g_BuiltinCount; ++i) {
            if (std::strcmp(g_pBuiltins[i].name, name) == 0)
                found = i;
        }
    }
    // On a miss, including a null or empty name, *out receives -1.
    if (out != nullptr)
        *out = found;
    return found >= 0;
}

void FreeBuiltins()
{
    KILN_FREE(g_pBuiltins);
    g_pBuiltins = nullptr;
    g_BuiltinCount = 0;
    g_BuiltinCapacity = 0;
}
