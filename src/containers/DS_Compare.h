// Value comparison of the data structures: one function decides equality and
// order of two script values for every search, sort and extreme-value
// operation of the containers, across value kinds (a real with an integer, a
// number with the text of a number), with numbers equal within a tolerance.
//
// The containers pass the global precision (ds_set_precision, 1e-08 at start)
// and never ask for strict conversions; the array built-ins reach the same
// function through g_ArrayHooks.compareValues with tolerances of their own.
//
// Results: -1 A orders before B, 0 equal, 1 after, -2 the pair cannot be
// compared (undefined against a number, struct or array element). Mark bits
// of the kind words take no part.
#pragma once

#include "script/Code_Value.h"

// The precision the containers compare numbers with (always >= 0).
extern double g_DsPrecision;

// Errors are raised only for an unset operand ("Cannot compare unset
// variables") and, when strict, for arrays against other kinds and for texts
// that are not numbers.
int CompareValues(const RValue* a, const RValue* b, bool strict, double tolerance);

// A total order over values for sorting: numbers by their exact value (NaN
// after every other number), then texts by their bytes (a missing text reads
// as ""), then every other kind by kind and payload. Where CompareValues
// orders two numbers or two texts apart, this order agrees with it; pairs it
// calls equal within the tolerance are ordered by their exact values. Returns
// -1, 0 or 1.
int DsTotalOrder(const RValue* a, const RValue* b);

// ds_set_precision(number): the precision becomes the number's magnitude.
void F_DsSetPrecision(RValue& result, class CInstance* self, class CInstance* other, int argc, RValue* args);
