// What the container built-in families share: the missing-container error,
// the argument-count guard and the result copies.
#pragma once

#include <cstddef>

#include "script/Code_Builtin.h"
#include "script/Code_BuiltinChecked.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Value.h"

class CInstance;

constexpr const char* kDsNoSuchStructure = "Data structure with index does not exist.";

// A copy of a stored value for a script: marks removed.
inline void DsResultUnmarked(RValue& result, const RValue& stored)
{
    ReleaseValue(&result);
    CopyValue(&result, &stored);
    result.kind &= KIND_MASK;
}

// A stored value for a script, or undefined when there is none.
inline void DsResultOrUndefined(RValue& result, const RValue* stored)
{
    if (stored != nullptr)
        DsResultUnmarked(result, *stored);
    else
        SetResultUndefined(result);
}

// The optional legacy flag of the text-form readers: an integer above 0.
inline bool DsLegacyFlag(int argc, RValue* args, int index)
{
    return argc > index && GetArgInt32(args, index) > 0;
}

// One family's rows, in registration order.
struct DsBuiltinRows {
    const BuiltinEntry* rows;
    int count;
};
template <size_t N>
constexpr DsBuiltinRows DsRows(const BuiltinEntry (&rows)[N])
{
    return DsBuiltinRows{rows, static_cast<int>(N)};
}
DsBuiltinRows DsStackBuiltinRows();
DsBuiltinRows DsQueueBuiltinRows();
DsBuiltinRows DsSecureBuiltinRows();
DsBuiltinRows DsPriorityBuiltinRows();
DsBuiltinRows DsGridBuiltinRows();
