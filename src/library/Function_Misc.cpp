// The registration of the Function_Misc family. Its names enter the registry
// in groups of a fixed order; the groups whose built-ins do not exist yet
// (events, external calls, debug output, GIF writing, alarms, clipboard, game
// speed, extensions) take their places between these when they are built.
#include "library/Function_Math.h"

#include <cstring>

#include "script/Code_Error.h"
#include "script/Function_Value.h"
#include "vm/Code_Function.h"

namespace date_builtins {
extern const BuiltinEntry g_DateBuiltins[];
extern const int32_t g_DateBuiltinCount;
} // namespace date_builtins

void RegisterDebugMessageBuiltins();

namespace {

void RegisterValueBuiltin(const char* name)
{
    for (int32_t i = 0; i < g_ValueBuiltinCount; ++i) {
        if (std::strcmp(g_ValueBuiltins[i].name, name) == 0) {
            RegisterBuiltin(g_ValueBuiltins[i].name, g_ValueBuiltins[i].function, g_ValueBuiltins[i].argc);
            return;
        }
    }
    ConsolePrintf("RegisterMiscBuiltins: no built-in %s\n", name);
}

// Variables by name, then the collector's switches and figures.
const char* const kValueNames[] = {
    "variable_global_exists",   "variable_global_get",        "variable_global_set",
    "variable_instance_exists", "variable_instance_get",      "variable_instance_set",
    "variable_instance_get_names", "variable_instance_names_count", "variable_struct_exists",
    "variable_struct_get",      "variable_struct_set",        "variable_struct_set_pre",
    "variable_struct_set_post", "variable_struct_get_names",  "variable_struct_names_count",
    "variable_struct_remove",   "gc_collect",                 "gc_enable",
    "gc_is_enabled",            "gc_get_stats",               "gc_target_frame_time",
    "gc_get_target_frame_time",
};

} // namespace

void RegisterMiscBuiltins()
{
    // Debug output comes before the variable names (the events, external
    // calls and window names that precede it are not built yet).
    RegisterDebugMessageBuiltins();
    for (const char* name : kValueNames)
        RegisterValueBuiltin(name);
    for (int32_t i = 0; i < date_builtins::g_DateBuiltinCount; ++i) {
        const BuiltinEntry& e = date_builtins::g_DateBuiltins[i];
        RegisterBuiltin(e.name, e.function, e.argc);
    }
}
