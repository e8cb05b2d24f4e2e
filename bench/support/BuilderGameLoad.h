// Benchmarks that run built-ins from bytecode: a game written by the game
// builder, loaded by the runner's own header and chunk passes as runscript
// does, its scripts prepared and ready to run. Header only: the programs
// that include it link the shell and the game builder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "foundation/MemoryManager.h"
#include "script/Code_GC.h"
#include "script/Code_Value.h"
#include "shell/Runner_Load.h"
#include "shell/Runner_Variables.h"
#include "vm/Code_Load.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"

// Builds the text into `file` and loads it; false (with a line on stderr)
// when the builder or a loader pass refuses it.
inline bool Bench_LoadBuilderGame(const std::string& text, std::vector<uint8_t>& file)
{
    std::vector<GameBuilderError> errors;
    if (!GameBuilder_Build(text, file, errors)) {
        std::fprintf(stderr, "game builder: line %d: %s\n", errors.empty() ? 0 : errors[0].line,
                     errors.empty() ? "?" : errors[0].message.c_str());
        return false;
    }
    Runner_InitBuiltinVariables();
    static bool failed = false;
    g_CodeLoadExit = [](int) { failed = true; };
    g_RunnerStartCollectorThread = false;
    auto* image = static_cast<uint8_t*>(KILN_ALLOC(file.size(), false));
    std::memcpy(image, file.data(), file.size());
    Runner_SetGameImage(image, file.size());
    if (!Game_LoadHeader(image, file.size()) || failed || !Game_LoadChunks(image, file.size()) || failed)
        return false;
    if (g_VMHooks.stringText == nullptr)
        g_VMHooks.stringText = Runner_StringText;
    g_ScriptHooks.globalScripts = Runner_GlobalScripts;
    return true;
}

// Runs script `script` with the global object as self and other; its result
// as a real, -1 when it did not run.
inline double Bench_RunScript(int32_t script)
{
    RValue result;
    SetUndefined(&result);
    ScriptArgList args{0, nullptr};
    const bool ran = ExecuteScript(script, g_pGlobalObject, g_pGlobalObject, 0, &result, &args);
    const double value = ran ? ValueToReal(result) : -1;
    ReleaseValue(&result);
    return value;
}
