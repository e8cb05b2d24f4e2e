// Writing a built-in's result: the result may already hold a value (a counted
// string, an array), which is released before the new one goes in.
#pragma once

#include "script/Code_Value.h"

inline void SetResultReal(RValue& result, double d)
{
    ReleaseValue(&result);
    SetReal(&result, d);
}

inline void SetResultBool(RValue& result, bool b)
{
    ReleaseValue(&result);
    SetReal(&result, b ? 1.0 : 0.0);
    result.kind = VALUE_BOOL;
}

inline void SetResultUndefined(RValue& result)
{
    ReleaseValue(&result);
    SetUndefined(&result);
}

// A counted copy of v; writing a value over itself changes nothing.
inline void SetResultCopy(RValue& result, const RValue& v)
{
    if (&result == &v)
        return;
    ReleaseValue(&result);
    CopyValue(&result, &v);
}
