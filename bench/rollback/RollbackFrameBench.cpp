// Whole frames of the shared world's room (1000 managed movers) as the
// runner steps them, with and without a rollback session. A sync-test frame
// saves, loads and simulates the frame again, so its floor is the room's
// normal frame run twice ("ref:synctest_frame", goal 1.5); a single-player
// frame simulates once through the session ("ref:single_player_frame", the
// normal frame, goal 1.1). Each reference is named after its pair so that the
// ratio prints.
#include <benchmark/benchmark.h>

#include "RollbackBenchWorld.h"
#include "script/Code_GC.h"
#include "shell/Run_Frame.h"

namespace {

enum class Session { None, SyncTest, SinglePlayer };

bool RunScript(const char* name)
{
    const int32_t script = FindScriptIndex(name);
    if (script < 0)
        return false;
    RValue result;
    SetUndefined(&result);
    ScriptArgList args{0, nullptr};
    CInstance* self = rollback_bench::TheWorld().movers.front();
    const bool ran = ExecuteScript(script, self, self, 0, &result, &args);
    ReleaseValue(&result);
    return ran;
}

// Starts the session (ending one left over) on a collected heap, so that no
// case pays for the garbage of the one before, then lets it settle: the
// session starts the game within its first frames.
bool Begin(Session session)
{
    if (Rollback_HasSession())
        Rollback_ResetGameState();
    GC_CollectAll();
    if (session == Session::SyncTest && !RunScript("start_sync"))
        return false;
    if (session == Session::SinglePlayer && !RunScript("start_single"))
        return false;
    for (int k = 0; k < 10; ++k)
        DoAStep();
    return session == Session::None || Rollback_HasSession();
}

void Frames(benchmark::State& state, Session session, int steps)
{
    if (!rollback_bench::TheWorld().ok) {
        state.SkipWithError("the world did not start");
        return;
    }
    if (!Begin(session)) {
        state.SkipWithError("the session did not start");
        return;
    }
    for (auto _ : state)
        for (int k = 0; k < steps; ++k)
            DoAStep();
    if (Rollback_HasSession())
        Rollback_ResetGameState();
    state.SetItemsProcessed(state.iterations() * rollback_bench::kInstances);
}

} // namespace

BENCHMARK_CAPTURE(Frames, synctest, Session::SyncTest, 1)->Name("kiln:synctest_frame")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Frames, normal_x2, Session::None, 2)->Name("ref:synctest_frame")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Frames, single, Session::SinglePlayer, 1)
    ->Name("kiln:single_player_frame")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Frames, normal, Session::None, 1)->Name("ref:single_player_frame")->Unit(benchmark::kMicrosecond);
