// The language rows of the built-in variable table (ids 91-115): the running
// call's arguments and the language constants.
#pragma once

#include <cstdint>

#include "script/Code_Value.h"

class VXObjectBase;

// Registers argument_relative, argument, argument0-argument15,
// argument_count, debug_mode, pointer_invalid, pointer_null, undefined, NaN
// and infinity, in that order (the first global rows).
void RegisterLanguageBuiltinVariables();

bool GV_ArgumentRelative(VXObjectBase* self, int32_t index, RValue* out);
// argument[i]: argument i of the running call; i outside the call's
// arguments (no index included) raises "illegal access of argument, argument
// is not provided to script".
bool GV_Argument(VXObjectBase* self, int32_t index, RValue* out);
bool SV_Argument(VXObjectBase* self, int32_t index, const RValue* value);
// argumentN (n 0-15): element index of argument n (no index: the whole
// value), undefined when the call has no argument n. The setter writes only
// inside the call's argument area and raises the illegal-access error
// elsewhere.
bool GV_ArgumentN(int32_t n, VXObjectBase* self, int32_t index, RValue* out);
bool SV_ArgumentN(int32_t n, VXObjectBase* self, int32_t index, const RValue* value);
bool GV_ArgumentCount(VXObjectBase* self, int32_t index, RValue* out);
bool GV_DebugMode(VXObjectBase* self, int32_t index, RValue* out);
bool GV_PointerInvalid(VXObjectBase* self, int32_t index, RValue* out);
bool GV_PointerNull(VXObjectBase* self, int32_t index, RValue* out);
bool GV_Undefined(VXObjectBase* self, int32_t index, RValue* out);
bool GV_NaN(VXObjectBase* self, int32_t index, RValue* out);
bool GV_Infinity(VXObjectBase* self, int32_t index, RValue* out);
