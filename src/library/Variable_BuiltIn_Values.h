// How the built-in variable rows write their out value: the whole value,
// kind and payload, after releasing whatever reference the out value still
// held (a getter may be handed a slot that holds a string, array or struct).
#pragma once

#include <cstdint>

#include "script/Code_Value.h"

namespace builtin_values {

inline void PutKind(RValue* out, uint32_t kind, int64_t payload)
{
    ReleaseValue(out);
    out->v64 = payload;
    out->flags = 0;
    out->kind = kind;
}

inline void PutReal(RValue* out, double value)
{
    ReleaseValue(out);
    SetReal(out, value);
}
inline void PutFlag(RValue* out, bool value) { PutReal(out, value ? 1.0 : 0.0); }
inline void PutUndefined(RValue* out) { PutKind(out, VALUE_UNDEFINED, 0); }
inline void PutInt64(RValue* out, int64_t value) { PutKind(out, VALUE_INT64, value); }
inline void PutPointer(RValue* out, int64_t payload) { PutKind(out, VALUE_PTR, payload); }
inline void PutBool(RValue* out, bool value)
{
    ReleaseValue(out);
    out->val = value ? 1.0 : 0.0;
    out->flags = 0;
    out->kind = VALUE_BOOL;
}
// A string over a text that outlives every value (never freed).
inline void PutConstString(RValue* out, const char* text)
{
    ReleaseValue(out);
    MakeConstStringValue(out, text);
}

} // namespace builtin_values
