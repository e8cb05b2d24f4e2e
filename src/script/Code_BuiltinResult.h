// Writing a built-in's result: the result may already hold a value (a counted
// string, an array), which is released before the new one goes in.
#pragma once

#include "script/Code_Array.h"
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

// The result becomes a new, empty array owned by the running code; the
// array is returned for filling.
inline RefDynamicArrayOfRValue* SetResultNewArray(RValue& result)
{
    RefDynamicArrayOfRValue* array = CreateArray();
    array->m_owner = g_CurrentArrayOwner;
    ReleaseValue(&result);
    result.pArray = array;
    result.flags = 0;
    result.kind = VALUE_ARRAY;
    return array;
}
