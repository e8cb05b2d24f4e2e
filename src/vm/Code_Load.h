// The code loaders: link the compiled game in place, inside the loaded game
// data file.
//
// CODE lists the code entries, VARI every variable with the chain of
// instructions that refer to it, FUNC every called function with its chain
// and the names of each code entry's locals. The loaders overwrite every
// variable reference with the id this run gives the name (Code_Variable.h),
// every function reference with its function index (Code_Function.h), and
// rewrite bytecode of the older format to the current opcode numbering. After
// that the interpreter runs the code straight from the file's memory.
//
// Invariants:
// - the file is never trusted: every offset, count, size, chain step and
//   patch is checked against the chunk and the file before it is used, so a
//   load never reads or writes outside the file's buffer;
// - a code entry's bytecode lies inside the CODE chunk, and a reference chain
//   patches only bytecode of the entries CODE lists (Code_Load runs before
//   VARI and FUNC), never the tables and texts of the other chunks;
// - a name that cannot be resolved, and a malformed chunk, are fatal: the
//   text (first line "Error on load") is raised as a runtime error and the
//   process ends with status 1 through g_CodeLoadExit. When that seam returns
//   (tests, the fuzzer), the loader stops at once and answers false; what it
//   patched before stays patched;
// - patching is done once per load and never undone.
//
// Callers: the two loader passes of the shell (Runner_Load.h), in file order:
// Code_Load and VARI_Load in the header pass, Code_PrepareEntries and
// FUNC_Load in the chunk pass. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// The loaded game data file and its format generation (the header's version
// byte above 14: the newer CODE, VARI and FUNC layouts).
struct CodeLoadFile {
    uint8_t* data = nullptr;
    size_t size = 0;
    bool newFormat = false;
};

// Format version bytes above this one use the newer layouts.
constexpr uint8_t CODE_NEWER_FORMAT_VERSION = 14;

// Ends the process after a fatal load error. Default: exit(status).
using CodeLoadExitFn = void (*)(int status);
extern CodeLoadExitFn g_CodeLoadExit;

// Formats a fatal load error ("Error on load\n" and the text, at most 1,023
// characters), raises it as a runtime error and calls g_CodeLoadExit (1).
// Answers false when the seam returns. The shell's passes use it for the
// container's faults too.
bool CodeLoad_Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text at a file offset: null for offset 0 (none). ok becomes false when
// the offset lies outside the file or the text does not end inside it.
const char* CodeLoad_FileText(const CodeLoadFile& file, uint32_t offset, bool* ok);

// ---- first pass -----------------------------------------------------------------------------

// CODE: logs "Code_Load()\n", checks every entry record (and its bytecode)
// against the file, and records the file, the entry count and the offset
// table in g_CodeChunk, which makes code entries buildable.
bool Code_Load(const CodeLoadFile& file, const uint8_t* chunk, uint32_t size);

// VARI: newer format: records the header counts (g_VariGlobalCount,
// g_VariLocalSlotCount, VARI_InstanceCount), starts the variable tables and
// links every entry's chain; older format: clears the counts, starts the older
// tables and links with the older rules. A newer chunk of 31 bytes or less
// only starts empty tables.
bool VARI_Load(const CodeLoadFile& file, uint8_t* chunk, uint32_t size);

// The VARI header's instance-variable count (0 in the file is taken as 2; 0
// for the older format). The global object is sized from it and the global
// count.
int32_t VARI_InstanceCount();
// The VARI payload and its length in 32-bit words (null and 0 before a load).
const uint8_t* VARI_Chunk();
uint32_t VARI_ChunkWords();

// The older chain rules: the operand's low 29 bits are the signed distance to
// the next instruction. Links the 12-byte entries {name, count, first
// reference} of the chunk (a trailing part of fewer than 12 bytes is not an
// entry).
bool Variable_PatchReferences(const CodeLoadFile& file, uint8_t* chunk, uint32_t size);

// ---- second pass ----------------------------------------------------------------------------

// CODE again: in the older format every instruction of every entry is
// rewritten to the current numbering; the newer format is left as it is.
bool Code_PrepareEntries(const CodeLoadFile& file, uint8_t* chunk, uint32_t size);

// FUNC: resolves every function entry and stores its function index along
// its chain, then (newer format) reads the code-locals section into the
// code-locals table.
bool FUNC_Load(const CodeLoadFile& file, uint8_t* chunk, uint32_t size);

// The older FUNC layout: 12-byte entries filling the chunk, chains from
// instruction to instruction with the word 4 bytes after each.
bool Function_PatchReferencesOld(const CodeLoadFile& file, uint8_t* chunk, uint32_t size);

// After the loader passes: runs the bytecode verifier (VM_Verify.h) over
// every code entry of the CODE chunk from its start offset; the first entry
// that fails is a load error naming the entry and the offset.
bool Code_VerifyEntries();

// Forgets what the loaders recorded (g_CodeChunk, the VARI counts and
// payload); the tables of variables and functions are left to their owners.
void CodeLoad_Reset();
