// The debug companion of a game: the file beside the game data file whose
// name ends in ".vxdebug" instead of the game's extension. It is the same
// container as the game file ("FORM", u32 size of the rest, then chunks
// {char tag[4], u32 payload size, payload}) and holds:
//   DBGI  u32 n, n x i32 debug-record number per code index, u32 m,
//         m x u32 companion offsets of debug records {u32 w, w words}: the
//         line table of the code entry
//   SCPT  u32 count, count x u32 companion offsets of a u32 that is the
//         companion offset of the code entry's source text
//   INST  u32 count, then the instance records the debugger's views read
// Other tags are skipped.
//
// Invariants:
// - the companion is kept as a private copy with a 0 byte after its last
//   byte, so a source text always ends inside the copy;
// - every offset read from it is checked against its size before it is
//   followed: a lookup that would leave the image answers null, and an image
//   whose chunks do not fit is refused whole;
// - the image lives from DebugInfo_Load until DebugInfo_Unload (or the next
//   load); the pointers the lookups return die with it.
//
// Main thread only. The loader reads the companion while it reads the game
// file; code entries take their line tables and sources through
// g_CodeDebugInfo while they are built.
#pragma once

#include <cstddef>
#include <cstdint>

// The companion's name for a game file path: everything from the last '.'
// replaced by ".vxdebug"; a new block (KILN_FREE), null for a path without a
// '.'.
char* DebugInfo_CompanionPath(const char* gamePath);

// Reads the companion of the game file when it exists and loads it. False
// when there is none or it was refused.
bool DebugInfo_ReadCompanion(const char* gamePath);

// Loads a companion image (the bytes are copied): checks its magic and that
// its size is its size field + 8, walks its chunks logging
// "Process Chunk: %s   %d\n" and keeps the DBGI, SCPT and INST tables, then
// installs the code-entry hooks. False, with a message on the console and
// nothing kept, for an image that is not a whole companion.
bool DebugInfo_Load(const uint8_t* data, size_t size);

// Frees the image and forgets its tables.
void DebugInfo_Unload();

// Fills g_CodeDebugInfo with the two lookups below.
void DebugInfo_InstallHooks();

// The line-table record {u32 word count, the words} of a code index, or null
// (no companion, index outside either table, offset 0, or a record that does
// not fit in the image).
const uint8_t* DebugInfo_GetLineTable(int32_t codeIndex);

// The source text of a code index, or null.
const char* DebugInfo_GetSourceText(int32_t codeIndex);

// The whole image (what the debugger sends to the editor), null without one.
const uint8_t* DebugInfo_Image();
size_t DebugInfo_ImageSize();

// The INST payload after its count, the count, and the bytes after the count.
const uint8_t* DebugInfo_InstanceRecords(uint32_t* count, size_t* bytes);
