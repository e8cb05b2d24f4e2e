// The game data file: its container, the header chunk, and the two loader
// passes that hand each chunk to the module that reads it.
//
// The file is one block holding the whole game, alive for the whole run:
// "FORM" (or the byte-reversed "MROF"), a u32 size of the rest (file size -
// 8), then chunk records {char tag[4], u32 payload size, payload} back to
// back. Chunk fields name texts and records by their offset from the file's
// first byte (0: none), and the interpreter runs code in place, so nothing is
// copied out of the image.
//
// Invariants:
// - every record is checked against the image before its payload is read: a
//   record cut off by the end of the file is a fatal load error (CodeLoad_Fail,
//   status 1), never a read past the image;
// - a chunk of size 0 is stepped over by both passes;
// - the pointers the passes keep (header, strings, GLOB list) point into the
//   image and are dropped by Runner_UnloadGame.
//
// Callers: start-up runs Game_LoadHeader before the window exists and
// Game_LoadChunks after graphics start; shutdown runs Runner_UnloadGame.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// The chunk tag as the file holds it, compared as a little-endian u32.
constexpr uint32_t WadTag(const char (&tag)[5])
{
    return uint32_t(uint8_t(tag[0])) | uint32_t(uint8_t(tag[1])) << 8 | uint32_t(uint8_t(tag[2])) << 16 |
           uint32_t(uint8_t(tag[3])) << 24;
}

// One chunk record of the image.
struct WadChunk {
    uint32_t tag = 0;
    uint32_t size = 0;          // payload bytes
    uint8_t* payload = nullptr;
    size_t offset = 0;          // file offset of the record (its tag)
};

// The image of a game data file and a walk over its chunk records.
struct WadFile {
    uint8_t* image = nullptr;
    size_t size = 0;

    // Whether the first four bytes are "FORM" in either byte order.
    bool HasMagic() const;
    // The size field: the file size - 8 as the file states it.
    uint32_t SizeField() const;
    // The next record from *offset (8 for the first): true with the chunk
    // and *offset moved past its payload; false at the end of the image, or
    // with *cutOff set when the record runs past the end.
    bool NextChunk(size_t* offset, WadChunk* chunk, bool* cutOff) const;
};

// The fields of the header chunk ("GEN8"; the header pass also takes "GEN7"
// and "GENL") that the loaded code depends on.
struct WadHeader {
    const uint8_t* payload = nullptr;  // null before a header chunk is read
    uint32_t size = 0;
    uint8_t debugOff = 0;     // byte 0: nonzero means no debugging support
    uint8_t version = 0;      // byte 1: above 14, the newer code layouts
    uint32_t gameId = 0;      // word at 20
    uint32_t majorVersion = 0;  // word at 44: above 1, the layered format
    uint64_t optionWord = ~uint64_t(0);  // words 28-29 (all bits set before version 12)
};
// The header read by the last header pass.
const WadHeader& Runner_Header();

// The header pass: checks the container, reads the header chunk, registers
// every built-in (right after the header, before VARI is linked), records
// the CODE chunk, the string table and the VARI chunk. A size field that
// does not match raises "Error attempting to load wad file with unexpected
// size %d szFORM %d\n" and answers false; a malformed file is a fatal load
// error. True on success.
bool Game_LoadHeader(uint8_t* image, size_t size);

// The chunk pass: empties the script table, makes the global object, then
// hands each chunk in file order to its reader (CODE to Code_PrepareEntries,
// FUNC to FUNC_Load, SCPT to ReadScriptChunk, GLOB kept). When the size
// field does not match the size, no chunk is read and the pass still answers
// true. False only after a fatal load error whose exit returned.
bool Game_LoadChunks(uint8_t* image, size_t size);

// Hands the image over to the loader: a memory-manager block that
// Runner_UnloadGame frees.
void Runner_SetGameImage(uint8_t* image, size_t size);
// Drops every pointer into the image (header, strings, code table, GLOB
// list, VARI chunk) and frees the image when the loader owns it.
void Runner_UnloadGame();

// Whether the chunk pass starts the collector's thread after making the
// global object (on by default; tests and the fuzzer run without it).
extern bool g_RunnerStartCollectorThread;

// ---- lookups ------------------------------------------------------------------------------

// The string table (STRG): entry count, and the text of an entry (null
// outside the table). The interpreter's string push reads it.
int32_t Runner_StringCount();
const char* Runner_StringText(int32_t index);

// The GLOB chunk: count of global initialisation scripts, and list pointed
// at their little-endian i32 code indices inside the image (null when none).
int32_t Runner_GlobalScripts(const uint8_t** list);
