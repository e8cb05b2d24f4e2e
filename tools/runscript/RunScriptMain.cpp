// runscript: runs one script of a game data file from the command line.
//
//   runscript <game.unx> <script name> [args...]
//
// The file goes through the runner's two loader passes and the script
// preparation (the global initialisation scripts run first); the script is
// found by name as the script built-ins find it and run with the arguments,
// each a number when it reads whole as one, else a string. Standard output
// carries only what the script prints and the line "result: <value as text>";
// the runner's own diagnostics go to standard error. KILN_VM_FAST_OFF=1 in
// the environment runs every instruction through its handler (the
// translated stream off), as the interpreter suites do. Status 0 on success, 1
// for a file that cannot be read or loaded, an unknown script or a script
// error, 2 for bad usage.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "assets/Particle_Main.h"
#include "assets/Sprite_Main.h"
#include "audio/Audio_Main.h"
#include "foundation/MemoryManager.h"
#include "graphics/Graphics_TextureTable.h"
#include "library/Function_Math_Text.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/Code_Value.h"
#include "script/Function_Value.h"
#include "shell/Runner_DebugInfo.h"
#include "shell/Runner_Load.h"
#include "shell/Runner_Variables.h"
#include "vm/Code_Function.h"
#include "vm/Code_Load.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"
#include "world/Room_Main.h"
#include "world/World_Seams.h"

namespace {

// Where the script's output and the result go: the real standard output.
FILE* g_out = stdout;
// Set when the loader met a fatal error (its exit returns here instead).
bool g_loadFailed = false;
// The tool starts no room: the scripts it runs put the instances they make
// into these bare lists (no layers, no drawing), so the instance commands
// and the room-free rows (room_width reads -1) both work.
WorldRoomLists g_scriptRoom;

// The text form of a value, as the runner writes values (a conversion
// error leaves nothing behind).
std::string TextOf(const RValue& v)
{
    return library_text::ValueText(v);
}

// The tool's own show_debug_message (in place of the registry's): its first
// argument as text, one line, on the tool's output.
void ShowDebugMessage(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    fprintf(g_out, "%s\n", argc > 0 ? TextOf(args[0]).c_str() : "");
    fflush(g_out);
}

bool ReadFile(const char* path, std::vector<uint8_t>& data)
{
    FILE* f = fopen(path, "rb");
    if (f == nullptr)
        return false;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    const bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

// A number when the whole text reads as one.
void ArgumentValue(RValue* v, const char* text)
{
    char* end = nullptr;
    errno = 0;
    const double d = strtod(text, &end);
    if (text[0] != '\0' && end != nullptr && *end == '\0' && errno == 0)
        SetReal(v, d);
    else
        MakeStringValue(v, text);
}

// The message of a script error that left as a native exception.
std::string ErrorText(const VXKSLException& e)
{
    if (ValueKind(e.value) == VALUE_OBJECT && e.value.pObj != nullptr) {
        if (const RValue* m = Object_FindMemberValue(e.value.pObj, "message"))
            if (const char* text = ValueStringText(*m))
                return text;
    }
    return RefString_Text(g_pLastError);
}

struct LoadFailure {};
// The runner would end the process here with this status.
struct ScriptExit {
    int status;
};

// The last error the runner reported (without the report's heading), on
// lines of its own.
std::string Detail()
{
    std::string text = RefString_Text(g_pLastError);
    const size_t body = text.find("\n\n\n");
    if (body != std::string::npos)
        text = text.substr(body + 3);
    // An uncaught exception's report repeats the call stack below a rule.
    const size_t rule = text.find("\n#####");
    if (rule != std::string::npos)
        text.resize(rule + 1);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text.empty() ? text : "\n" + text;
}

int Fail(const char* format, const char* a, const char* b = "")
{
    fprintf(stderr, "runscript: ");
    fprintf(stderr, format, a, b);
    fprintf(stderr, "\n");
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: runscript <game.unx> <script name> [args...]\n");
        return 2;
    }
    MemoryManager_Init();
    if (getenv("KILN_VM_FAST_OFF") != nullptr)
        g_VMFastOps = false;
    // The runner's console writes to standard output; the tool keeps that for
    // the script and sends the console to standard error.
    fflush(stdout);
    const int out = dup(STDOUT_FILENO);
    if (out >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0)
        g_out = fdopen(out, "w");
    if (g_out == nullptr)
        g_out = stderr;

    const char* path = argv[1];
    const char* name = argv[2];
    std::vector<uint8_t> data;
    if (!ReadFile(path, data))
        return Fail("cannot read %s: %s", path, strerror(errno));
    if (data.empty())
        return Fail("%s is not a game data file: it is empty", path);

    // The built-in variables exist before any game file is read: the
    // loader resolves the game's variable names against them.
    Runner_InitBuiltinVariables();
    g_CodeLoadExit = [](int) { g_loadFailed = true; };
    g_RunnerStartCollectorThread = false;
    auto* image = static_cast<uint8_t*>(KILN_ALLOC(data.size(), false));
    memcpy(image, data.data(), data.size());
    Runner_SetGameImage(image, data.size());

    // The debug companion beside the game gives errors their source lines.
    DebugInfo_ReadCompanion(path);

    int status = 0;
    const char* phase = "not a valid game data file";
    try {
        bool ok = Game_LoadHeader(image, data.size()) && !g_loadFailed;
        if (ok) {
            // The script's messages go to the tool's output, not to the
            // runner's console (which is standard error here).
            int32_t index = -1;
            if (FindFunctionIndex("show_debug_message", &index))
                ReplaceBuiltin("show_debug_message", ShowDebugMessage);
            else
                RegisterBuiltin("show_debug_message", ShowDebugMessage, -1);
            ok = Game_LoadChunks(image, data.size()) && !g_loadFailed;
        }
        if (!ok)
            throw LoadFailure{};
        if (g_VMHooks.stringText == nullptr)
            g_VMHooks.stringText = Runner_StringText;
        g_ScriptHooks.globalScripts = Runner_GlobalScripts;
        // A script error that would end the runner ends this run instead.
        g_ScriptErrorHooks.exitProcess = [](int exitStatus) { throw ScriptExit{exitStatus}; };
        phase = "its scripts cannot be prepared";
        g_pCurrentRoom = &g_scriptRoom;
        if (!Script_Prepare())
            throw LoadFailure{};

        phase = "script error";
        const int32_t script = FindScriptByName(name);
        if (script < 0) {
            status = Fail("%s has no script named '%s'", path, name);
        } else {
            const int n = argc - 3;
            std::vector<RValue> values(size_t(n > 0 ? n : 1));
            for (int i = 0; i < n; ++i)
                ArgumentValue(&values[size_t(i)], argv[3 + i]);
            ScriptArgList list{n, values.data()};
            RValue result;
            SetUndefined(&result);
            try {
                ExecuteScript(script, g_pGlobalObject, g_pGlobalObject, n, &result, &list);
            } catch (VXKSLException& e) {
                // No script try took it: the runner's last resort reports it
                // (or calls the game's unhandled-exception handler) and ends.
                RValue value = e.value;
                e.value = RValue{};
                SetUndefined(&e.value);
                struct Release {
                    RValue* v;
                    ~Release() { ReleaseValue(v); }
                } release{&value};
                ReportUnhandledException(value);
            }
            fprintf(g_out, "result: %s\n", TextOf(result).c_str());
            ReleaseValue(&result);
        }
    } catch (const LoadFailure&) {
        status = Fail("%s: %s", path, (std::string(phase) + Detail()).c_str());
    } catch (const ScriptExit& e) {
        Fail("%s: %s", path, (std::string(phase) + Detail()).c_str());
        // The status the runner would end with: 1 for a script error, the
        // game's unhandled-exception handler's answer when it has one.
        status = e.status >= 0 && e.status <= 255 ? e.status : 1;
    } catch (const VXKSLException& e) {
        status = Fail("%s: %s", path, (std::string(phase) + ": " + ErrorText(e)).c_str());
    }
    fflush(g_out);
    Script_Free();
    // The sprites and the texture table go as the runner's shutdown list
    // lets them go.
    Sprite_End();
    ParticleModule_End();
    GR_Texture_Shutdown();
    // The sound records point into the game image.
    Audio_Quit();
    // The room definitions (and the layers scripts added to them).
    Room_End();
    Runner_UnloadGame();
    g_pCurrentRoom = nullptr;
    // As the runner's shutdown does: the collector's roots go and a full
    // collection frees every object the run made (an uncaught exception's
    // struct among them).
    if (g_pGlobalObject != nullptr)
        GC_ReleaseGlobalRoots();
    ValueBuiltins_ReleaseRoots();
    GC_CollectAll();
    GC_ResetGenerations();
    Runner_EndBuiltinVariables();
    return status;
}
