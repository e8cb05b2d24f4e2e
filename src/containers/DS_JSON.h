// The JSON form of script values and of maps and lists: the one encoder and
// the one decoder behind json_stringify, json_parse, json_encode and
// json_decode, the struct conversion of the object runtime and the secure
// save of maps.
//
// Text is parsed by json-c. Text is printed straight from the values in
// json-c's layout (the tree form, for the object runtime, prints the same
// through json-c). Printing is "spaced" ("{ "a": 1.0 }",
// "{ }", "[ ]"); numbers other than 32-bit integers print with "%.32g" and
// ".0" when that has no point; infinities and NaN become the strings
// "infinity", "-infinity" and "nan"; an int64 that a double cannot carry
// becomes the string "@i64@<hex>$i64$", which the decoder turns back.
//
// Invariants:
// - parsing never reads past kJsonMaxText bytes nor nests deeper than
//   kJsonMaxNesting arrays and objects: deeper or longer text is an error;
// - encoding stops at the same depth: deeper values become null (one console
//   line per conversion); a map, list, array or struct met again inside
//   itself is written as null, so cycles end;
// - integers of 19 or more digits are read as doubles (json-c would clamp
//   them to 64 bits): the text is copied once with ".0" behind each such
//   token, outside strings and comments;
// - maps and lists are read and built under DsMutex.
//
// Main thread (the encoder's cycle guard is one per thread of conversion).
#pragma once

#include <cstddef>
#include <cstdint>

#include "script/Code_Value.h"

struct json_object;

// The deepest nesting of arrays and objects that is read or written.
constexpr int32_t kJsonMaxNesting = 512;
// The longest text that is parsed (64 MiB).
constexpr size_t kJsonMaxText = size_t(64) << 20;

// A new json-c value for the script value (null for JSON null). Marked
// values (bit 31 a map handle, bit 30 a list handle) become the container's
// object or array. The caller owns the result (json_object_put).
json_object* JSON_EncodeValue(const RValue* value);

// The spaced JSON text of the value as a new string value in out (whose old
// content is released).
void JSON_ValueToText(const RValue* value, RValue* out);

// For a usable map: frees *text (KILN_FREE, may be null) and stores a new
// KILN_ALLOC copy of the map's JSON text; otherwise leaves it.
void JSON_EncodeDsMap(int32_t map, char** text);

// Parses the text: true with *out the tree (null for JSON null; owned by the
// caller), false when the text is not JSON, too long or too deep. Text after
// the first value is not looked at, unless whole asks that only blanks follow.
bool JSON_Parse(const char* text, size_t length, json_object** out, bool whole = false);

// The script value of a parsed tree: objects become structs of class
// "___struct___", arrays arrays, booleans 1 and 0, null a null pointer, the
// "@i64@" strings int64. out is overwritten (not released).
void JSON_ToValue(json_object* json, RValue* out);

// Undefined in out, then: true for a null text; false when the text is not
// JSON; else the converted value and true.
bool JSON_ParseToValue(RValue* out, const char* text);

// Adds the members of a parsed top-level object to a map: with a negative
// handle a new map, whose handle is the result; with the handle of an
// existing map its members are added (existing keys kept) and the result
// is -1. A top level that is not an object gives -1 and changes nothing.
int32_t JSON_ObjectToDsMap(json_object* json, int32_t map);

// JSON_ObjectToDsMap of the parsed text; -1 when the text is not JSON.
int32_t JSON_DecodeToDsMap(const char* text, int32_t map);
