// The GPU-state, matrix and light built-ins ("3D.." registration step): the
// render and sampler states of the render-state manager one by one, on its
// stack and as script maps; the device's view, projection and world
// matrices, matrix building and arithmetic on 16-element script arrays, a
// script matrix stack of 50 pushes over level 0; eight script lights over
// the built-in programs' lights; batch and texture flushes.
//
// The twelve matrix and flush names exist in every game; the matrix-stack,
// GPU-state and light names only in the layered format, whose registration
// also turns the draw colour white at full alpha and sets level 0 of the
// matrix stack to the identity. The stack and the light records live for
// the whole run. Main thread only; the state maps are made and walked under
// "DsMutex".
#pragma once

#include <cstdint>

#include "script/Code_Builtin.h"

void RegisterGpuBuiltins(bool layered);
// The names RegisterGpuBuiltins registers after the twelve (layered) or the
// twelve themselves, in registration order.
const BuiltinEntry* GpuBuiltins_Table(bool layered, int32_t* count);
