// The file family of built-ins: files, file names, parameters, the current
// INI file, HTTP requests and the JSON forms, registered together by
// RegisterFileBuiltins in one fixed order of 64 names.
//
// - INI (Function_Ini.cpp): one current IniFile or none, owned here. Changes
//   stay in memory until ini_close, the next open, the SYSTEM_COMMAND flush
//   key, or the end of the game (File_EndGame writes it).
// - HTTP (Function_Http.cpp): requests over the foundation's transport; each
//   completes as an asynchronous event of subtype 62 whose map the three
//   completion steps build. Only http:// and https:// URLs start a request.
// - JSON (Function_Json.cpp): the built-ins over the containers' JSON core.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "script/Code_Builtin.h"

// "File..": the family in its order; names whose built-ins are not made
// yet take no position. Also gives the object runtime its JSON converter.
void RegisterFileBuiltins();
// How many names RegisterFileBuiltins registers now.
int FileBuiltinCount();

// Game end ("file slots of the file built-ins"): an INI still open is
// written and closed.
void File_EndGame();

// The asynchronous event subtype of HTTP results.
constexpr int32_t kHttpEventSubtype = 62;

// ---- INI -------------------------------------------------------------------------------

void F_IniOpenFromString(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_IniOpen(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_IniClose(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_IniReadString(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_IniReadReal(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_IniWriteString(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_IniWriteReal(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_IniKeyExists(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_IniSectionExists(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_IniKeyDelete(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_IniSectionDelete(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Writes and closes the current INI, if any.
void Ini_CloseCurrent();

// ---- HTTP ------------------------------------------------------------------------------

void F_HttpPostString(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_HttpGet(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_HttpGetFile(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_HttpRequest(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_HttpGetRequestCrossOrigin(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_HttpSetRequestCrossOrigin(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);

// ---- JSON ------------------------------------------------------------------------------

void F_JsonEncode(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_JsonDecode(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_JsonStringify(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_JsonParse(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// json_decode's reading of a text: the handle of a new map, or -1.
int32_t Json_DecodeText(const char* text);
