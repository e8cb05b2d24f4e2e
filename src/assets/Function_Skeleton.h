// The skeleton built-ins (49 names): the calling instance's skeleton state,
// a skeleton sprite's name lists and the draw_skeleton family. Registered in
// the drawing step of start-up, right after the drawing family, which keeps
// their places in its table.
#pragma once

#include <cstdint>

#include "script/Code_Builtin.h"

struct SkeletonBuiltinRow {
    const char* name;
    BuiltinFunction function;
    int32_t argc;
};

void RegisterSkeletonBuiltins();
const SkeletonBuiltinRow* SkeletonBuiltins_Table(int32_t* count);
