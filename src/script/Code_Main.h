// Argument getters, value conversions and the text form of values.
//
// Built-ins read their arguments through the GetArg* getters, which fix how
// far kinds convert into one another and raise the standard argument errors
// naming the current built-in and the 1-based argument number. The older
// ValueTo* family converts plain values with short messages. ValueToString
// writes the text form of any value (numbers through the double-conversion
// library, arrays and structs with recursion detection and a nesting limit).
//
// Invariants (main thread only):
// - texts that getters hand out live in the scratch arena until the next
//   Scratch_Reset, which the frame tick calls first in every frame; the
//   arena's base buffer keeps its largest size so that steady frames do not
//   allocate; every block is 16-byte aligned so it may hold a value;
// - the visited set holds exactly the arrays and structs being converted on
//   the current path; the conversion depth counts nested ValueToString calls
//   and the set is emptied when the outermost one starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "script/Code_Value.h"

class RefDynamicArrayOfRValue;

// Name of the built-in being called (set by the interpreter around each
// built-in call); argument errors name it.
extern const char* g_pCurrentBuiltinName;

// ---- argument getters (index 0-based) ------------------------------------------

bool GetArgBool(RValue* args, int index);
// The numeric getters answer a real argument inline (the common case of
// every drawing and vertex built-in); other kinds take the full conversion.
int32_t GetArgInt32Slow(RValue* args, int index);
double GetArgRealSlow(RValue* args, int index);
float GetArgFloatSlow(RValue* args, int index);
inline int32_t GetArgInt32(RValue* args, int index)
{
    const RValue& v = args[index];
    if (__builtin_expect((v.kind & KIND_MASK) == VALUE_REAL, 1)) {
        // Truncated toward zero; beyond the 64-bit range INT64_MIN, whose
        // low 32 bits are 0.
        const double d = v.val;
        const int64_t whole = d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? static_cast<int64_t>(d)
                                                                                         : INT64_MIN;
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(whole)));
    }
    return GetArgInt32Slow(args, index);
}
// A size, count or range argument as the script gave it: truncated toward
// zero and never wrapped to 32 bits. GetArgCount saturates at the 64-bit
// range (NaN reads as 0) so a built-in can refuse the value it was given;
// GetArgCount32 saturates at the 32-bit range, for counts that are clamped
// to what exists anyway (a count past the end reads as the largest count).
int64_t GetArgCount(RValue* args, int index);
int32_t GetArgCount32(RValue* args, int index);
uint32_t GetArgUInt32(RValue* args, int index);
int64_t GetArgInt64(RValue* args, int index);
inline double GetArgReal(RValue* args, int index)
{
    const RValue& v = args[index];
    if (__builtin_expect((v.kind & KIND_MASK) == VALUE_REAL, 1))
        return v.val;
    return GetArgRealSlow(args, index);
}
inline float GetArgFloat(RValue* args, int index)
{
    const RValue& v = args[index];
    if (__builtin_expect((v.kind & KIND_MASK) == VALUE_REAL, 1))
        return static_cast<float>(v.val);
    return GetArgFloatSlow(args, index);
}
const char* GetArgString(RValue* args, int index);
void* GetArgPtr(RValue* args, int index);
int64_t GetArgPtrOrNumber(RValue* args, int index);
VXObjectBase* GetArgStruct(RValue* args, int index);
RefDynamicArrayOfRValue* GetArgArray(RValue* args, int index, bool writable);
RValue* GetArgCallable(RValue* args, int index, VXObjectBase* self, VXObjectBase* other);
void RequireInstanceContext(VXObjectBase* self);

// ---- older conversions ---------------------------------------------------------

int32_t ValueToInt32(const RValue& v);
// double ValueToReal(const RValue& v) is declared in Code_Value.h.
int64_t ValueToInt64(const RValue& v);
void* ValueToPtr(const RValue& v);
bool ValueToBool(const RValue& v);
uint32_t ValueToHash(const RValue& v);

// Truncation toward zero; a double outside the 64-bit range, and NaN, give
// INT64_MIN (whose low 32 bits are 0).
int64_t TruncateToInt64(double d);

// ---- nesting limit -------------------------------------------------------------

// How deep a walk that recurses over nested arrays and structs (the text
// form, with the toString methods it calls) may go. Past it the walk stops
// with a script error the script can catch, never a host-stack overflow:
// deep enough for any data a game means to print, shallow enough that the
// sanitizer build's larger frames stay well inside the main thread's stack
// (a struct whose native toString converts the next takes about 1.8 KB a
// level there: under 2 MB at the limit, beside the interpreter's capped
// nested activations).
constexpr int32_t VALUE_MAX_NESTING = 1000;

// Raises "Unable to <action>: arrays or structs nested more than <limit>
// levels deep".
void RaiseNestingError(const char* action, int32_t limit);

// ---- text ----------------------------------------------------------------------

// Appends the text form of the value to the caller's growing buffer
// (cursor, base, capacity); the buffer stays NUL-terminated. Values nested
// deeper than VALUE_MAX_NESTING raise the nesting error.
void ValueToString(char** cursor, char** base, int32_t* capacity, const RValue& v);
// The text form of the value in a new block (KILN_FREE) and its length.
char* NewValueText(const RValue& v, size_t* length);
// The text form of the value as a whole (a string value's own text as it is).
std::string ValueToStdString(const RValue& v);
// A new string value in count (read as int32): the text of the second value
// ("" unless a string) repeated that many times.
void RepeatString(RValue* count, const RValue* text);

// Number texts: number-to-text goes through the double-conversion library.
// Writes "%.2f" of the value (ties rounded away from zero); returns the
// length written or -1 when size is too small.
int NumberToFixed2(double value, char* buffer, int size);

// String parsers: the leading part of the text is read; failed is set when
// nothing was read.
double StrToReal(const char* text, bool* failed);
int32_t StrToInt32(const char* text, bool* failed);
int64_t StrToInt64(const char* text, bool* failed);
bool StrToBool(const char* text, bool* failed);
double StrToRealChecked(const char* text, bool report, bool* failed);
bool StrToBoolChecked(const char* text, bool report, bool* failed);
int64_t StrToInt64Checked(const char* text, bool report, bool* failed);

// ---- scratch arena -------------------------------------------------------------

void* Scratch_Alloc(size_t bytes);
void Scratch_Reset();
size_t Scratch_Capacity();

// ---- visited set ---------------------------------------------------------------

int32_t VisitedSet_Insert(const void* object);
bool VisitedSet_Find(const void* object);
void VisitedSet_RemoveAt(int32_t index, const void* object);
int32_t VisitedSet_Count();
void VisitedSet_Clear();

// ---- allocation ----------------------------------------------------------------

void* Code_Alloc(size_t bytes);
void* Code_ReAlloc(void* block, size_t bytes);
