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
// - every count, offset and size a reader here takes from the file (the
//   header's fields by version, the room order, GLOB, KLEN, FEAT, TPAG) is
//   checked against its payload and the file: a bad one is a fatal load error
//   with a message naming it;
// - a chunk of size 0 is stepped over by both passes;
// - each tag has one row in the chunk table (Runner_ChunkTable): its reader
//   in the header pass and in the chunk pass; a module not built yet has
//   Keep as its reader, which leaves the payload for it (Runner_KeptChunk);
// - the pointers the passes keep (header, strings, GLOB, KLEN and FEAT lists,
//   kept chunks) point into the image and are dropped by Runner_UnloadGame.
//
// Callers: start-up runs Game_LoadHeader before the window exists and
// Game_LoadChunks after graphics start; shutdown runs Runner_UnloadGame.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// The header chunk ("GEN8"; the header pass also takes "GEN7" and "GENL").
// Which fields the file holds depends on its format version byte; a field
// the version leaves out keeps the default shown.
struct WadHeader {
    const uint8_t* payload = nullptr;  // null before a header chunk is read
    uint32_t size = 0;
    uint8_t debugOff = 0;     // byte 0: nonzero means no debugging support
    uint8_t version = 0;      // byte 1: above 14, the newer code layouts
    std::string configName = "Default";  // word 8 (a text offset)
    uint32_t lastInstanceId = 0;  // word 12
    uint32_t lastTileId = 0;      // word 16
    uint32_t gameId = 0;      // word 20
    uint32_t stored[4] = {};  // words 24-36, kept for saved games
    std::string projectName;  // word 40: game_project_name and the save area
    uint32_t majorVersion = 0;  // word 44: above 1, the layered format
    bool layered = false;
    uint32_t windowWidth = 800, windowHeight = 480, windowFlags = 2;  // v >= 8
    std::string displayName;  // word 100 (v >= 10)
    bool hasDisplayName = false;
    uint64_t optionWord = ~uint64_t(0);  // the feature word at 112 (v >= 12; all bits set before)
    uint32_t debuggerPort = 6502;        // word 124 (v >= 14)
    uint32_t roomCountOffset = 44;       // where the room order starts in the payload
    uint32_t roomCount = 0;
    const uint8_t* roomList = nullptr;   // roomCount little-endian u32 room indices
    bool hasGameSpeed = false;           // v >= 14 and layered
    float gameSpeed = 0;
};
// The payload offset of the room count for a format version.
uint32_t WadHeader_RoomCountOffset(uint8_t version);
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
// FUNC to FUNC_Load, SCPT to ReadScriptChunk, GLOB kept). A size field that
// does not match the size is a fatal load error (no chunk is read). False
// only after a fatal load error whose exit returned.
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

// The KLEN chunk: code indices run once at game end (the game-end module
// reads them).
int32_t Runner_GameEndScripts(const uint8_t** list);

// The FEAT chunk: feature names (null entries for offset 0), and the lookup
// by exact name.
int32_t Runner_FeatureCount();
const char* Runner_Feature(int32_t index);
bool Runner_FeatureFind(const char* name);

// The TPAG chunk's payload (the texture-page entries are read in place) and
// its size; null when the file has none.
const uint8_t* Runner_TexturePages(uint32_t* size);

// ---- chunks of modules not built yet ---------------------------------------------------------

// A chunk the chunk pass hands to a module that does not exist yet keeps its
// payload here, so that module finds it by tag when it comes: the first
// chunk of a tag wins. Null (size 0) when the file had no such chunk.
const uint8_t* Runner_KeptChunk(uint32_t tag, uint32_t* size);
// Tags kept by the last chunk pass, in file order.
int32_t Runner_KeptChunkCount();
uint32_t Runner_KeptChunkTag(int32_t index);

// ---- the chunk table -------------------------------------------------------------------------

// One row per tag: its reader in the header pass and in the chunk pass. A
// null reader: the pass ignores the tag (the chunk pass logs it as unknown).
struct RunnerChunkRow {
    uint32_t tag;
    bool (*header)(const WadChunk& chunk);
    bool (*chunks)(const WadChunk& chunk);
};
const RunnerChunkRow* Runner_ChunkTable(int32_t* count);

// ---- the save area's name -----------------------------------------------------------------------

// Whether a project name may name the save-area directory: not empty, not
// beginning with a dot, not only dots and blanks, no '/', no '\\', no "..",
// no control character. Any other name gives the game no save area.
bool Runner_ProjectNameIsSafe(const char* name);

// ---- "options.ini" ----------------------------------------------------------------------------

// The keys of "options.ini" the loader applies.
struct RunnerOptions {
    std::string displayName;       // "Linux" DisplayName: the window title when set
    bool hasDisplayName = false;
    std::string preGraphicsFile;   // PreGraphicsInitFile ('|'-separated libraries)
    std::string preGraphicsArg;    // PreGraphicsInitArg ("" when absent)
    bool orient[4] = {true, true, true, true};  // OrientLandscape, ...Flipped, Portrait, ...Flipped
    int32_t debug = 0;             // "Linux" Debug
    int32_t trace = 0;             // "Linux" Trace
    int32_t newDebugger = 0;       // "Linux" NewDebugger (and debugIP with a port)
    std::string debugHost;         // debugIP before the colon (all of it without one)
    int32_t debugPort = 0;
    uint32_t debugToken = 0;       // "Linux" debugToken: 8 hex digits, not 0 (else none)
    bool clickOnTap = false;       // IPAD_OPTIONS CLICK_ON_TAP
};
// "True" true, "False" false, else whether its integer value is nonzero.
bool RunnerOptions_Bool(const char* value, bool fallback);
struct IniFile;
// Reads the keys from a parsed file into options (fields keep their values
// for keys that are absent).
void RunnerOptions_Read(IniFile& ini, RunnerOptions* options);
// Reads "options.ini" beside the game file from the bundle only: the save
// area's copy is writable by scripts and never read. False when the bundle
// has none. Applies the debug, trace and pre-graphics keys.
bool RunnerOptions_Load(const char* iniPath, RunnerOptions* options);
// What loading the options did last (the window title and debugger read it).
const RunnerOptions& Runner_Options();

// The pre-graphics libraries go to the native loader of the interpreter,
// which opens them from the bundle by absolute path; until it exists this
// hook is null and the candidates are only logged.
extern void (*g_RunnerPreGraphicsInit)(const char* candidates, const char* argument);
