// JS-style conversions and comparisons: the ECMAScript abstract operations
// (ToBoolean, ToNumber, ToInt32, ToUint32, ToPrimitive, [[DefaultValue]],
// ToString, strict and loose equality, the relational comparison) over the
// script value kinds.
//
// Operations that may run script code (a valueOf or toString method) return
// a status: JS_DONE, JS_FAILED (the conversion failed), or JS_EXCEPTION (a
// script exception is pending: the caller returns at once).
//
// Kind families:
// - primitives: number, string, undefined, int32, int64, null, bool, ref;
//   struct (kind 6) is the only object kind; the rest are neither;
// - the numeric family (number, int32, int64, bool, ref) is one type for
//   strict equality; loose equality reads int32, int64 and ref as numbers.
// A struct value whose object pointer is null behaves as null.
//
// Number text uses the shortest exact digits of the double-conversion
// library; text to number reads decimal text with the same library.
#pragma once

#include <cstdint>

#include "script/Code_Value.h"

enum JSStatus : int {
    JS_DONE = 0,
    JS_FAILED = 1,
    JS_EXCEPTION = 2,
};

// Kinds whose bit is set here are primitives (0xB4A3) / numeric (0xA481).
constexpr uint32_t JS_PRIMITIVE_KINDS = 0xB4A3;
constexpr uint32_t JS_NUMERIC_KINDS = 0xA481;

bool JS_ToBoolean(const RValue& v);
bool JS_IsCallable(const RValue& v);
int JS_ToNumber(RValue* out, const RValue& v, bool keepInt64);
int JS_ToInt32(RValue* out, const RValue& v);
int JS_ToUint32(RValue* out, const RValue& v);
bool JS_IsNonFinite(double d);
int F_JS_ToPrimitive(RValue* out, const RValue& v, int hint);
int JS_Object_DefaultValue(VXObjectBase* object, RValue* out, int hint);
int JS_ToString(RValue* out, const RValue& v);
// Writes the number's text at buffer; returns the end of the text (at its
// NUL), or null when size is too small. digits < 1: shortest round-trip
// digits; otherwise that many significant digits.
char* JS_NumberToText(char* buffer, double value, int digits, int size);
bool JS_StrictEquals(const RValue& a, const RValue& b);
int JS_LooseEquals(RValue* out, const RValue& a, const RValue& b);
int JS_Compare(RValue* out, const RValue& x, const RValue& y, bool leftFirst);

// White space of number text: 9-13, 32, 0xA0, 0x2028, and from 0xA1 up the
// categories Mc, Zs, Zl, Zp, Cc, Cf, Cs and Co.
bool JS_IsNumberWhitespace(uint32_t codepoint);
