// The registration of the Function_Misc family. Its names enter the registry
// in groups of a fixed order; the GIF names only with the newer format.
#include "library/Function_Math.h"
#include "library/Function_Game.h"
#include "library/Function_Platform.h"

#include <cstring>

#include "script/Code_Error.h"
#include "script/Function_Value.h"
#include "vm/Code_Function.h"
#include "vm/Extension_Builtins.h"
#include "world/World_Step.h"

namespace date_builtins {
extern const BuiltinEntry g_DateBuiltins[];
extern const int32_t g_DateBuiltinCount;
} // namespace date_builtins

namespace {

// Enters the named built-in of a lower layer's table.
void RegisterFrom(const BuiltinEntry* table, int32_t count, const char* name)
{
    for (int32_t i = 0; i < count; ++i) {
        if (std::strcmp(table[i].name, name) == 0) {
            RegisterBuiltin(table[i].name, table[i].function, table[i].argc);
            return;
        }
    }
    ConsolePrintf("RegisterMiscBuiltins: no built-in %s\n", name);
}

void RegisterValueBuiltin(const char* name)
{
    RegisterFrom(g_ValueBuiltins, g_ValueBuiltinCount, name);
}

// Variables by name.
const char* const kVariableNames[] = {
    "variable_global_exists",   "variable_global_get",        "variable_global_set",
    "variable_instance_exists", "variable_instance_get",      "variable_instance_set",
    "variable_instance_get_names", "variable_instance_names_count", "variable_struct_exists",
    "variable_struct_get",      "variable_struct_set",        "variable_struct_set_pre",
    "variable_struct_set_post", "variable_struct_get_names",  "variable_struct_names_count",
    "variable_struct_remove",
};

// The collector's switches and figures: only games of the newer format have
// them.
const char* const kCollectorNames[] = {
    "gc_collect", "gc_enable", "gc_is_enabled", "gc_get_stats", "gc_target_frame_time", "gc_get_target_frame_time",
};

// The extension layer's built-ins, in this family's order.
const char* const kExtensionNames[] = {
    "extension_exists",           "extension_get_version",      "extension_get_options",
    "extension_get_option_count", "extension_get_option_names", "extension_get_option_value",
};

} // namespace

void RegisterMiscBuiltins()
{
    RegisterMiscEventBuiltins();
    // Only when the game may call native functions by name.
    RegisterMiscExternalBuiltins();
    RegisterWindowHandleBuiltins();
    RegisterMiscDebugBuiltins();
    if (g_WorldLayeredFormat)
        RegisterGifBuiltins();
    RegisterMiscAlarmBuiltins();
    for (const char* name : kVariableNames)
        RegisterValueBuiltin(name);
    if (g_WorldLayeredFormat)
        for (const char* name : kCollectorNames)
            RegisterValueBuiltin(name);
    RegisterClipboardBuiltins();
    for (int32_t i = 0; i < date_builtins::g_DateBuiltinCount; ++i) {
        const BuiltinEntry& e = date_builtins::g_DateBuiltins[i];
        RegisterBuiltin(e.name, e.function, e.argc);
    }
    RegisterMiscSpeedBuiltins();
    for (const char* name : kExtensionNames)
        RegisterFrom(g_ExtensionBuiltins, g_ExtensionBuiltinCount, name);
    ResourceCounts_RegisterBuilt();
}
