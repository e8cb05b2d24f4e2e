// A built-in wrapped so that scripts passing fewer arguments than it reads
// are refused with an error before any argument is touched.
#pragma once

#include "script/Code_Builtin.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"

template <BuiltinFunction F, int N>
void Checked(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    if (argc < N) {
        RaiseRuntimeError("incorrect number of arguments to %s",
                          g_pCurrentBuiltinName != nullptr ? g_pCurrentBuiltinName : "a built-in");
        return;
    }
    F(result, self, other, argc, args);
}
