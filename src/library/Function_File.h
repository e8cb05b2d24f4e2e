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

// Game end ("file slots of the file built-ins"): the text and binary files
// still open are closed (those opened for writing are saved), the file
// search ends and an INI still open is written and closed.
void File_EndGame();

// The asynchronous event subtype of HTTP results.
constexpr int32_t kHttpEventSubtype = 62;

// ---- text and binary files (Function_FileIO.cpp) ---------------------------------------
//
// Two tables of handles 1..31. Every name goes through the confined access
// (foundation/LoadSave_Confined.h).

// Closes every open text and binary file; those opened for writing are
// saved.
void CloseFilesAtGameEnd();

void F_FileBinOpen(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileBinRewrite(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileBinClose(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileBinPosition(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileBinSize(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileBinSeek(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileBinReadByte(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileBinWriteByte(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileTextOpenFromString(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileTextOpenRead(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileTextOpenWrite(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileTextOpenAppend(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileTextClose(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileTextReadString(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileTextReadReal(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileTextReadln(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileTextEof(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileTextEoln(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileTextWriteString(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileTextWriteReal(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileTextWriteln(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);

// ---- file system, file names, parameters, environment (Function_FileSystem.cpp) ----------

// The command-line parameters (for rollback's options): the count, and a
// new copy (KILN_FREE) of one, or null outside 0..count-1.
int32_t GetParameterCount();
char* GetParameterString(int32_t index);
// Ends the file search.
void FileSystem_EndGame();

void F_FileExists(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileDelete(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileRename(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileCopy(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DirectoryExists(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DirectoryCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DirectoryDestroy(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileFindFirst(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileFindNext(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileFindClose(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FileAttributes(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FilenameName(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FilenamePath(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FilenameDir(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FilenameDrive(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FilenameExt(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FilenameChangeExt(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ParameterCount(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ParameterString(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_EnvironmentGetVariable(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);

// ---- zip and CSV (Function_Zip.cpp) --------------------------------------------------------

// Bounds of one extraction: entries, bytes of one entry, bytes of the whole
// archive. Reading stops at a bound; nothing past it is written.
struct UnzipLimits {
    int64_t entries = 65536;
    int64_t entryBytes = int64_t{256} << 20;
    int64_t totalBytes = int64_t{1} << 30;
};
void Unzip_SetLimits(const UnzipLimits& limits);
UnzipLimits Unzip_Limits();
// Extracts the archive's bytes under the destination directory of the save
// area; the entry count (refused and failed entries included), 0 when the
// bytes are no archive or hold too many entries.
int64_t Unzip_FromBytes(const uint8_t* bytes, int64_t size, const char* archiveName, const char* destination);

void F_ZipUnzip(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_LoadCsv(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);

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
