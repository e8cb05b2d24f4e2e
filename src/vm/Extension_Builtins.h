// The extension built-ins: which packages a game carries, their versions and
// their options (kept in base64 in the EXTN chunk, decoded on every read).
// Registered at start-up from g_ExtensionBuiltins; the interface table's
// option slots use the same operations.
#pragma once

#include <cstdint>

#include "script/Code_Builtin.h"

struct RValue;

extern const BuiltinEntry g_ExtensionBuiltins[];
extern const int32_t g_ExtensionBuiltinCount;

// Package operations by package index (Extension_FindPackage); an index
// outside the table leaves the result undefined.
void Extension_GetVersion(int32_t index, RValue* result);
void Extension_GetOptionCount(int32_t index, RValue* result);
void Extension_GetOptionValue(int32_t index, const char* option, RValue* result);
void Extension_GetOptions(int32_t index, RValue* result);
void Extension_GetOptionNames(int32_t index, RValue* result);
