// The layer family of built-ins (layers, their elements, tile maps, tile
// cells and legacy tiles), registered in the maker's registration step
// before the language intrinsics.
#pragma once

#include <cstdint>

#include "script/Code_Builtin.h"

void RegisterLayerBuiltins();
// The family's 183 rows in registration order; rows of members not built
// yet have no function and are not registered.
const BuiltinEntry* LayerBuiltins_Table(int32_t* count);
int32_t LayerBuiltins_RegisteredCount();
