// A fixture for tests that run a game data file through both loader passes as
// start-up does: a load error is recorded instead of ending the process, the
// collector thread stays off, and the game is unloaded afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "script/Code_GC.h"
#include "script/ScriptTestSupport.h"
#include "shell/Runner_Load.h"
#include "support/CaptureStdout.h"
#include "vm/Code_Function.h"
#include "vm/Code_Load.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"

namespace runner_test {

class RunnerPassTest : public script_test::ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        VM_Init();
        VM_InstallHooks();
        Variable_InstallMemberIdHooks();
        savedExit_ = g_CodeLoadExit;
        g_CodeLoadExit = [](int status) { ExitStatus() = status; };
        ExitStatus() = -1;
        g_RunnerStartCollectorThread = false;
    }
    void TearDown() override
    {
        Script_Free();
        Runner_UnloadGame();
        Variable_FreeTables();
        if (g_pGlobalObject != nullptr)
            GC_ReleaseGlobalRoots();
        GC_ResetGenerations();
        g_ScriptHooks = ScriptHooks{};
        g_CodeLoadExit = savedExit_;
        g_RunnerStartCollectorThread = true;
        g_VMHooks = VMHooks{};
        ScriptTest::TearDown();
    }

    // The status the last load error asked to exit with; -1 when none did.
    static int& ExitStatus()
    {
        static int status = -1;
        return status;
    }

    // Runs both passes (the second only when the first succeeds); the test's
    // built-in is registered between them, after the header pass has rebuilt
    // the registry. output receives the console text.
    static bool LoadPasses(std::vector<uint8_t>& f, const char* builtin, BuiltinFunction function, std::string* output)
    {
        CaptureStdout capture;
        bool ok = Game_LoadHeader(f.data(), f.size());
        if (ok) {
            RegisterBuiltin(builtin, function, 1);
            ok = Game_LoadChunks(f.data(), f.size());
        }
        *output = capture.Finish();
        return ok;
    }

private:
    CodeLoadExitFn savedExit_ = nullptr;
};

} // namespace runner_test
