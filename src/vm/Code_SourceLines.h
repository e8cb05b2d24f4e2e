// Source lines of bytecode: from a code position to the line of script
// source it was compiled from, for error reports, call stacks and the
// debugger's stepping.
//
// A code entry run with its debug companion carries a line table: 8-byte
// records {i32 bytecode offset, i32 source position} in ascending offset
// order, the position counting UTF-8 code points from the start of the
// entry's source text. The source text may be several files joined, each
// announced by a "#line <file> <number>" line.
//
// Invariants:
// - a line map depends only on the characters of its text, so the cache is
//   keyed by the text's content (a private copy of it), never by where the
//   text lies: two different texts never share a map, and a text freed and
//   another placed at the same address can never meet the old map;
// - line maps, their file names and the line texts handed to the
//   interpreter's reports live until the process ends (callers keep pointers
//   to them in call-stack records);
// - GetSourceLineText answers in one static buffer that the next call
//   overwrites.
//
// Main thread only (the debugger's requests are served from the main tick).
#pragma once

#include <cstddef>
#include <cstdint>

class VMBuffer;

// Size of one line-table record: i32 bytecode offset, i32 source position.
constexpr int32_t SOURCE_LINE_RECORD_SIZE = 8;
// GetSourceLineText copies at most this many bytes, plus the closing 0.
constexpr int32_t SOURCE_LINE_TEXT_SIZE = 256;

// A record of a line table, read in place (the table may be unaligned).
int32_t LineRecord_Offset(const uint8_t* record);
int32_t LineRecord_Position(const uint8_t* record);

// The last record whose offset is at most `offset`; null for no table, a
// table shorter than one record, or a first record beyond the offset. A
// trailing part record is never read.
const uint8_t* LineTable_Find(const uint8_t* table, int32_t sizeBytes, int32_t offset);
const uint8_t* LineTable_Find(const VMBuffer* table, int32_t offset);

// Line number of the record's position in the source text, -1 for a null
// record or text or a position outside the text. When fileName is given it
// receives a copy of the file name a "#line" marker gave that line (free it
// with KILN_FREE), or null.
int32_t GetSourceLine(const uint8_t* record, const char* source, char** fileName);

// The line of the source text holding the record's position, at most 255
// bytes, without its newline; "" for an empty line; "<unknown source line>"
// for a null record or text. The answer lives in a static buffer.
const char* GetSourceLineText(const uint8_t* record, const char* source);

// Everything the reports need at once, with texts that stay valid for the
// rest of the run: the file name of the line (null when no marker named one)
// and the line's text. False when there is no record for the offset or the
// text has no line for it.
struct SourceLineInfo {
    int32_t line;
    const char* fileName;
    const char* text;
};
bool SourceLines_Lookup(const VMBuffer* table, const char* source, int32_t offset, SourceLineInfo* out);

// Fills the interpreter's source-line hook with SourceLines_Lookup.
void SourceLines_InstallHook();

// Number of distinct texts with a line map (tests and diagnostics).
int32_t SourceLines_CacheCount();
