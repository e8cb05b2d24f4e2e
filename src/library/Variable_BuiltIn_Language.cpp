// The language rows of the built-in variable table, ids 91-115: the running
// call's arguments and the language constants. They read the interpreter's
// own state (the argument area of the running call, g_VMArguments and
// g_VMArgumentCount), so they are complete without any other subsystem.
//
// The interpreter's argument form (-15) and built-in form (-6) rely on the
// order argument_relative, argument, argument0-argument15, argument_count
// right at the first global row: argument is the row after the first global
// row, argument0 the row after that.
//
// The argument area holds as many slots as the call passed or the called
// script declares, whichever is more (g_VMArgumentCount); no setter writes
// outside it: any other slot raises the illegal-access error.
#include <cmath>
#include <cstdint>
#include <utility>

#include "library/Variable_BuiltIn.h"
#include "library/Variable_BuiltIn_Language.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "library/Variable_BuiltIn_Values.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_Object.h"
#include "vm/Code_VariableAccess.h"
#include "vm/VM_Exec.h"

using namespace builtin_values;

namespace {

constexpr const char* kIllegalArgument = "illegal access of argument, argument is not provided to script";
constexpr int64_t kQuietNaN = 0x7FF8000000000000LL;
constexpr int64_t kPlusInfinity = 0x7FF0000000000000LL;

// The slot of argument n of the running call, or null outside its area.
RValue* ArgumentSlot(int32_t n)
{
    if (g_VMArguments == nullptr || n < 0 || n >= g_VMArgumentCount)
        return nullptr;
    return &g_VMArguments[n];
}

bool GetArgumentN(int32_t n, VXObjectBase* self, int32_t index, RValue* out)
{
    RValue* slot = ArgumentSlot(n);
    if (slot == nullptr) {
        PutUndefined(out);
        return true;
    }
    return ArrayGetElement(out, slot, self, index, false, false);
}

bool SetArgumentN(int32_t n, VXObjectBase* self, int32_t index, const RValue* value)
{
    RValue* slot = ArgumentSlot(n);
    if (slot == nullptr) {
        RaiseRuntimeError("%s", kIllegalArgument);
        return false;
    }
    ArraySetElement(slot, value, self, index);
    return true;
}

template <int32_t N>
bool GetArgumentRow(VXObjectBase* self, int32_t index, RValue* out)
{
    return GetArgumentN(N, self, index, out);
}

template <int32_t N>
bool SetArgumentRow(VXObjectBase* self, int32_t index, const RValue* value)
{
    return SetArgumentN(N, self, index, value);
}

template <int32_t... N>
void RegisterArgumentRows(std::integer_sequence<int32_t, N...>)
{
    static const char* const kNames[] = {"argument0",  "argument1",  "argument2",  "argument3",
                                         "argument4",  "argument5",  "argument6",  "argument7",
                                         "argument8",  "argument9",  "argument10", "argument11",
                                         "argument12", "argument13", "argument14", "argument15"};
    static_assert(sizeof...(N) == sizeof kNames / sizeof kNames[0]);
    (RegisterBuiltinVariable(kNames[N], GetArgumentRow<N>, SetArgumentRow<N>), ...);
}

} // namespace

bool GV_ArgumentRelative(VXObjectBase*, int32_t, RValue* out)
{
    PutFlag(out, g_ArgumentRelative != 0);
    return true;
}

bool GV_Argument(VXObjectBase*, int32_t index, RValue* out)
{
    // No index (0x80000000) is outside the area as well.
    const RValue* slot = ArgumentSlot(index);
    if (slot == nullptr) {
        RaiseRuntimeError("%s", kIllegalArgument);
        return false;
    }
    ReleaseValue(out);
    CopyValue(out, slot);
    return true;
}

bool SV_Argument(VXObjectBase* self, int32_t index, const RValue* value)
{
    return SetArgumentN(index, self, ARRAY_INDEX_WHOLE, value);
}

bool GV_ArgumentN(int32_t n, VXObjectBase* self, int32_t index, RValue* out)
{
    return GetArgumentN(n, self, index, out);
}

bool SV_ArgumentN(int32_t n, VXObjectBase* self, int32_t index, const RValue* value)
{
    return SetArgumentN(n, self, index, value);
}

bool GV_ArgumentCount(VXObjectBase*, int32_t, RValue* out)
{
    PutReal(out, g_VMArguments != nullptr ? double(g_VMArgumentCount) : 0.0);
    return true;
}

bool GV_DebugMode(VXObjectBase* self, int32_t index, RValue* out)
{
    // The header's no-debugger byte belongs to the loader; it answers
    // through the header seam.
    return BuiltinVariables_State(BuiltinRowOwner::Header).Get(BUILTIN_ID_DEBUG_MODE, self, index, out);
}

bool GV_PointerInvalid(VXObjectBase*, int32_t, RValue* out)
{
    PutPointer(out, -1);
    return true;
}

bool GV_PointerNull(VXObjectBase*, int32_t, RValue* out)
{
    PutPointer(out, 0);
    return true;
}

bool GV_Undefined(VXObjectBase*, int32_t, RValue* out)
{
    PutUndefined(out);
    return true;
}

bool GV_NaN(VXObjectBase*, int32_t, RValue* out)
{
    PutKind(out, VALUE_REAL, kQuietNaN);
    return true;
}

bool GV_Infinity(VXObjectBase*, int32_t, RValue* out)
{
    PutKind(out, VALUE_REAL, kPlusInfinity);
    return true;
}

void RegisterLanguageBuiltinVariables()
{
    RegisterBuiltinVariable("argument_relative", GV_ArgumentRelative, nullptr);
    RegisterBuiltinVariable("argument", GV_Argument, SV_Argument);
    RegisterArgumentRows(std::make_integer_sequence<int32_t, 16>{});
    RegisterBuiltinVariable("argument_count", GV_ArgumentCount, nullptr);
    RegisterBuiltinVariable("debug_mode", GV_DebugMode, nullptr);
    RegisterBuiltinVariable("pointer_invalid", GV_PointerInvalid, nullptr);
    RegisterBuiltinVariable("pointer_null", GV_PointerNull, nullptr);
    RegisterBuiltinVariable("undefined", GV_Undefined, nullptr);
    RegisterBuiltinVariable("NaN", GV_NaN, nullptr);
    RegisterBuiltinVariable("infinity", GV_Infinity, nullptr);
}
