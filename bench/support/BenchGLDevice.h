// The drawing benchmarks' GL: a 256 x 256 context with the graphics device
// started on it.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "graphics/Graphics_DeviceM.h"
#include "support/GLTestContext.h"

// False, with the reason in why, when either step fails.
inline bool BenchGL_Start(GLTestContext& context, std::string* why)
{
    if (!context.Open(256, 256, why))
        return false;
    if (!Graphics_InitDevice(&GLTestContext::GetProc, 256, 256, 0)) {
        *why = "device start-up failed";
        return false;
    }
    return true;
}

// Whether a case's scene was made; the case is skipped with the reason when
// it was not.
template <typename Scene>
bool BenchGL_Ready(benchmark::State& state, const Scene& scene)
{
    if (!scene.ready)
        state.SkipWithError(scene.why.c_str());
    return scene.ready;
}
