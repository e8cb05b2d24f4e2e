// The rules every native property of the sequence family shares: the row
// tables behind each class's prototype, the whole-value index, the result
// kinds, and the scalar, array and enumeration rules with their messages.
// Each property function is a NativePropertyFunction (Code_Object.h): a
// getter receives the index as its one argument; a setter receives the new
// value and, after it, the index.
//
// Messages: an index on a scalar raises "trying to index a property which
// is not an array"; an element read outside a collection raises "trying to
// access index %d from an array with %d elements" (the curve, channel and
// event-string arrays word it "Trying to access entry %d in an array with
// %d elements"); an out-of-range enumeration is a console line, never an
// error; a row without setter fails in the property object itself ("Unable
// to set property").
//
// Main thread only.
#pragma once

#include <cstdint>

#include "script/Code_Object.h"
#include "sequence/Sequence_Object.h"

using PropertyTableRow = BuiltinPropertyRow;

// Gives an object of the family its class name and its class's prototype,
// built from the rows on first use.
void SequenceProperty_InitClass(VXObjectBase* object, SequenceClassId id, const char* className,
                                const char* prototypeName, const PropertyTableRow* rows, int32_t rowCount);

// The element index a getter was given (argument 0) or a setter (argument
// 1); ARRAY_INDEX_WHOLE for the whole member.
int32_t SequenceProperty_GetterIndex(int argc, RValue** args);
int32_t SequenceProperty_SetterIndex(int argc, RValue** args);

// Scalar rows: false (after raising the error) when an element index was
// given. A setter's value is args[0].
bool SequenceProperty_ScalarGet(int argc, RValue** args);
bool SequenceProperty_ScalarSet(int argc, RValue** args);

// Results: numbers and booleans as reals, objects as struct references,
// texts as strings (null: an empty string), int32 where a row says so.
void SequenceProperty_ResultReal(RValue* result, double value);
void SequenceProperty_ResultBool(RValue* result, bool value);
void SequenceProperty_ResultInt32(RValue* result, int32_t value);
void SequenceProperty_ResultObject(RValue* result, VXObjectBase* object);
void SequenceProperty_ResultString(RValue* result, const char* text);

// Setter conversions: a real as it stands, else ValueToReal; ValueToInt32;
// ValueToBool.
double SequenceProperty_Real(const RValue& value);
int32_t SequenceProperty_Int(const RValue& value);
bool SequenceProperty_Bool(const RValue& value);

// Array getters. The whole member: a new array of count elements, each
// written by element(i); one element: element(index) alone, or the range
// error (entryWording: the "Trying to access entry" form).
using SequenceElementFn = void (*)(void* context, int32_t i, RValue* out);
void SequenceProperty_ArrayGet(RValue* result, int32_t index, int32_t count, SequenceElementFn element,
                               void* context, bool entryWording = false);

// Array setters: answers the array to assign, or null when nothing is to
// change. An element index raises elementWriteError; a value that is not an
// array (or has no array object) is ignored silently; invalidArray (when
// given) is raised for a positive length without element storage; then every
// element is examined by check before anything changes, and the first that
// fails raises entryError (formatted with its position when it has a %d).
using SequenceEntryCheck = bool (*)(void* context, const RValue& element);
RefDynamicArrayOfRValue* SequenceProperty_ArrayAssign(int argc, RValue** args, const char* elementWriteError,
                                                      const char* invalidArray, SequenceEntryCheck check,
                                                      void* context, const char* entryError);

// Enumeration setters: true with *out set when the value converts into
// [min, max] (unsigned comparison from min, so negatives fail); otherwise the
// console line (format takes the value as %f) and false.
bool SequenceProperty_Enum(const RValue& value, int32_t min, int32_t max, const char* consoleFormat, int32_t* out);

// An object reference stored into an engine object by a setter.
void SequenceProperty_Store(VXObjectBase* owner, VXObjectBase** field, VXObjectBase* target);
