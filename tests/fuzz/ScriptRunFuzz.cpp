// Fuzz target of the interpreter: the bytecode of a builder-made game's
// "main" script is replaced by the input (the file stays one the loaders
// accept: only instruction bytes change), the game goes through the real
// start-up (the built-in registry, both loader passes with the bytecode
// verifier, the script preparation) and main runs. Damaged code must be
// refused at load or end with a script error, never read, write or free
// memory the bytecode chooses.
//
// Input: byte 0 picks the game (its low seven bits) and the run loop (its
// top bit: set, the debugger's loop; clear, the ordinary loop over the
// translated stream), the rest overwrite main's bytes from its start (at
// most as many as main has). Every run is bounded: in the debugger's loop
// the step hook counts instructions, in the stream the run budget counts
// calls, backward branches and handlers; either stops the run after its
// budget.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ScriptRunGames.h"
#include "foundation/MemoryManager.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "shell/Runner_Load.h"
#include "vm/Code_Function.h"
#include "vm/Code_Load.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"

namespace {

struct Game {
    std::vector<uint8_t> file;
    size_t start = 0;
    size_t length = 0;
};
std::vector<Game> g_games;

struct LoadExit {};
struct ScriptExit {};
struct OutOfSteps {};

constexpr int kStepBudget = 20000;
int g_steps = 0;

// Every instruction stops in the debugger's pause: counted, and the run is
// stopped past the budget. The stream's budget ends the run the same way.
void CountStep()
{
    if (++g_steps > kStepBudget)
        throw OutOfSteps{};
    StepRequest.pauseRequested = 1;
}
VMDebuggerInterface g_counter{CountStep, nullptr};
void BudgetSpent()
{
    throw OutOfSteps{};
}

// Whichever bound the run had is lifted on every way out.
struct RunBound {
    explicit RunBound(bool debuggerLoop)
    {
        if (debuggerLoop) {
            DebuggerActive = &g_counter;
            StepRequest.pauseRequested = 1;
        } else {
            g_VMRunBudget = kStepBudget;
        }
    }
    ~RunBound()
    {
        DebuggerActive = nullptr;
        StepRequest.pauseRequested = 0;
        g_VMRunBudget = 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    g_CodeLoadExit = [](int) { throw LoadExit{}; };
    g_VMRunBudgetSpent = BudgetSpent;
    g_ScriptErrorHooks.exitProcess = [](int) { throw ScriptExit{}; };
    g_RunnerStartCollectorThread = false;
    if (getenv("KILN_FUZZ_VERBOSE") == nullptr) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    for (const std::string& text : script_fuzz::GameTexts()) {
        Game game;
        if (!script_fuzz::BuildGame(text, game.file, &game.start, &game.length))
            abort();  // the fixtures themselves are wrong
        g_games.push_back(std::move(game));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const Game& game = g_games[(data[0] & 0x7F) % g_games.size()];
    const bool debuggerLoop = (data[0] & 0x80) != 0;
    // The loaders patch the image in place: a block of exactly its size.
    const size_t fileSize = game.file.size();
    auto* image = static_cast<uint8_t*>(malloc(fileSize));
    memcpy(image, game.file.data(), fileSize);
    const size_t n = size - 1 < game.length ? size - 1 : game.length;
    memcpy(image + game.start, data + 1, n);

    g_GameEnding = false;
    g_ErrorOccurred = false;
    g_ErrorFlag = false;
    g_steps = 0;
    try {
        if (Game_LoadHeader(image, fileSize) && Game_LoadChunks(image, fileSize) && Script_Prepare()) {
            const int32_t script = FindScriptByName("main");
            if (script >= 0) {
                RValue result;
                SetUndefined(&result);
                {
                    RunBound bound(debuggerLoop);
                    ExecuteScript(script, g_pGlobalObject, g_pGlobalObject, 0, &result, nullptr);
                }
                ReleaseValue(&result);
            }
        }
    } catch (VXKSLException& e) {
        ReleaseValue(&e.value);
    } catch (const LoadExit&) {
    } catch (const ScriptExit&) {
    } catch (const OutOfSteps&) {
    }

    Script_Free();
    Runner_UnloadGame();
    Variable_FreeTables();
    if (g_pGlobalObject != nullptr) {
        GC_ReleaseGlobalRoots();
        GC_CollectAll();
    }
    free(image);
    return 0;
}
