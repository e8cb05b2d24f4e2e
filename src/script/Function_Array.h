// The array built-ins: length, element get and set (1-D and 2-D, with the
// pre- and post-increment forms the compiler uses), equality, create, copy,
// resize, push, pop, insert, delete, sort, and the owner switch of calls.
//
// They read and write through the element operations of Code_Array, so
// ownership, copy-on-write and native properties behave as for the
// interpreter's own accesses. Errors name the built-in in the system's own
// texts ("array_delete :: index is not within the array bounds"); index
// errors quote the out-of-range record.
//
// Argument 0 may be a reference to the array variable (a ptr value made by a
// chained write, VALUE_FLAG_ELEMENT_REF); the built-ins follow it.
//
// The built-in registry reads g_ArrayBuiltins at start-up, in table order.
// Main thread only.
#pragma once

#include <cstdint>

#include "script/Code_Builtin.h"
#include "script/Code_Value.h"

extern const BuiltinEntry g_ArrayBuiltins[];
extern const int32_t g_ArrayBuiltinCount;

void array_length(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_length_2d(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_height_2d(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_get(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_set(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_set_pre(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_set_post(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_get_2D(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_set_2D(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_set_2D_pre(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_set_2D_post(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_equals(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_create(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_copy(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_resize(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_push(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_pop(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_insert(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_delete(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void array_sort(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Registered as "@@array_set_owner@@".
void array_set_owner(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
