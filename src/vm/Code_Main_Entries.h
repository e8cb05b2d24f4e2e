// Code entries and code buffers: CCode (one compiled piece of script), the
// VMBuffer that wraps its bytecode with the per-buffer handler tables, the
// table of code entries that room creation codes register in, the runner of a
// code entry, and the pool the interpreter's stacks come from.
//
// Invariants:
// - every CCode is on the list of live entries (newest first) from its
//   constructor to its destructor, unless it is marked unlisted;
//   g_TotalCodeBlocks counts the list;
// - a buffer's handler and index tables are built once, on its first run,
//   and shared by every buffer over the same code address and size; the
//   shared tables count their buffers and are freed with the last one, and
//   the cache of tables compares the code address itself;
// - code normally lies inside the loaded game data file and is never copied
//   or freed; a buffer frees only code it was told it owns;
// - a stack block comes from the stack pool (or, grown or in the sanitizer
//   build, from the memory manager) and goes back where it came from.
//
// Main thread only; the stack pool's "BucketMutex" is the one lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vm/VM_Exec.h"

struct VMHandlerTables;

class VMBuffer {
public:
    // A buffer over size bytes of code; ownsCode: the destructor frees the
    // code (memory manager block).
    VMBuffer(const uint8_t* code, int32_t size, bool ownsCode = false);
    virtual ~VMBuffer();
    VMBuffer(const VMBuffer&) = delete;
    VMBuffer& operator=(const VMBuffer&) = delete;

    // Builds (or shares) the handler and index tables; nothing when the
    // buffer has them.
    void PrepareHandlers();

    int32_t m_size;              // bytes of bytecode
    uint32_t m_locals;           // the entry's locals count
    int32_t m_argField;          // argument count and flag bits of the entry
    uint8_t* m_pCode;            // first instruction word
    VMHandler* m_pHandlers;      // one handler per instruction, then null
    VMStreamOp* m_pStream;       // the translated stream: one record per instruction, then the end
    int32_t* m_pIndex;           // one entry per code word: instruction index or -1
    VMHandlerTables* m_pTables;  // the shared record behind the tables
    bool m_ownsCode;
};

// The running buffer's code words, translated stream and index table (word
// offset -> instruction index, -1 inside operands), read from the buffer;
// null when the context has none. The run loops read them only while the
// program counter is inside the code, so with a buffer.
inline const uint8_t* VM_CodeBytesOf(const VMRunContext* ctx)
{
    return ctx->buffer != nullptr ? ctx->buffer->m_pCode : nullptr;
}
inline const VMStreamOp* VM_StreamOf(const VMRunContext* ctx)
{
    return ctx->buffer != nullptr ? ctx->buffer->m_pStream : nullptr;
}
inline const int32_t* VM_IndexTableOf(const VMRunContext* ctx)
{
    return ctx->buffer != nullptr ? ctx->buffer->m_pIndex : nullptr;
}

// A buffer that owns a growing code block (the debugger's compiled
// expressions).
class VMWriteBuffer : public VMBuffer {
public:
    explicit VMWriteBuffer(int32_t capacity);
    ~VMWriteBuffer() override = default;

    void Write(const uint32_t* words, int32_t count);
    void WriteInt(int32_t value);
    void WriteFloat(float value);
    void WriteBool(bool value);
    void WriteDouble(double value);
    void WriteInt64(int64_t value);

    int32_t m_capacity;
    int32_t m_writePosition;  // bytes written
};

// Frees the buffer's share of its handler and index tables (the tables go
// when their last buffer goes) and nulls both pointers.
void VMBuffer_FreeHandlerCache(VMBuffer* buffer);
// The typed stacks of the buffer's code run from start (VM_Verify.h), made
// once and kept with its tables; empty (no states) when the code does not
// verify. Null without code.
struct VMStackShapes;
const VMStackShapes* VMBuffer_StackShapes(VMBuffer* buffer, int32_t start);
// Number of code addresses the handler cache holds (tests and diagnostics).
int32_t VMBuffer_HandlerCacheCount();

class CCode {
public:
    // Builds the entry of CODE-chunk index codeIndex (bit 31: a constructor)
    // and links it at the head of the live list.
    CCode(int32_t codeIndex, int32_t kind);
    virtual ~CCode();
    CCode(const CCode&) = delete;
    CCode& operator=(const CCode&) = delete;

    const char* GetSourceText() const { return m_pSource; }
    // The struct of the entry's static variables, made on first use.
    VXObjectBase* GetStatics();

    CCode* m_pNext = nullptr;        // list of live entries, newest first
    int32_t m_kind = 1;              // the creator's kind + 1 (1: bytecode)
    uint8_t m_watch = 1;
    const char* m_pSource = nullptr; // source text from the debug companion file
    VMBuffer* m_pCode = nullptr;     // null when the index is outside the CODE chunk
    VMBuffer* m_pLineInfo = nullptr; // line table, or null
    const char* m_pSourceCopy = nullptr;  // read with the line information
    const char* m_pName = nullptr;   // "ksl_Object_...", "ksl_Script_...", ...
    int32_t m_index = 0;             // CODE-chunk index, bit 31 cleared
    uint8_t m_unlisted = 0;          // set: the destructor leaves the live list alone
    int32_t m_startOffset = 0;       // where execution begins in the code
    int32_t m_localsCount = 0;
    int32_t m_argCount = 0;          // 13 bits
    // Bit 31: a constructor (its statics become the new self's prototype);
    // bits 0-2: the top three bits of the argument field (bit 2: no locals
    // struct of its own).
    uint32_t m_flags = 0;
    VXObjectBase* m_pStatics = nullptr;
};

// The name and line information of a running entry (null code: none). The
// context and the frames keep only the entry: a call copies no more.
inline const char* VM_CodeNameOf(const CCode* code) { return code != nullptr ? code->m_pName : nullptr; }
// The entry's name, or none when it has no name.
inline const char* VM_CodeNameOr(const CCode* code, const char* none)
{
    const char* const name = VM_CodeNameOf(code);
    return name != nullptr ? name : none;
}
inline const VMBuffer* VM_LineInfoOf(const CCode* code) { return code != nullptr ? code->m_pLineInfo : nullptr; }
inline const char* VM_LineSourceOf(const CCode* code) { return code != nullptr ? code->m_pSourceCopy : nullptr; }

constexpr uint32_t CODE_FLAG_NO_LOCALS = 0x4;
constexpr uint32_t CODE_FLAG_CONSTRUCTOR = 0x80000000u;

// The shape of the common script call: argc gives every declared argument,
// and the code needs no locals struct and is no constructor (fixed by the
// entry's header, read once at load).
inline bool VM_IsPlainCallShape(const CCode* code, int32_t argc)
{
    return argc >= 0 && argc >= code->m_argCount && (code->m_flags & CODE_FLAG_CONSTRUCTOR) == 0 &&
           ((code->m_flags & CODE_FLAG_NO_LOCALS) != 0 || code->m_localsCount <= 0);
}

// Whether a call of the method's code makes no locals struct: code marked
// so, or a struct of no slots that would link to no scope and go with the
// call (it would take nothing; EnterScriptFrame makes none for such code
// either).
inline bool VM_MethodTakesNoLocals(const CScriptRef* method, const CCode* code)
{
    return (code->m_flags & CODE_FLAG_NO_LOCALS) != 0 ||
           (code->m_localsCount <= 0 && (code->m_flags & 0x2) == 0 && !VM_IsStructValue(method->m_enclosing));
}

extern CCode* g_pFirstCode;
extern int32_t g_TotalCodeBlocks;

// The CODE chunk as its loader recorded it: null file when none was read.
struct VMCodeChunk {
    const uint8_t* file = nullptr;   // first byte of the game data file
    size_t fileSize = 0;
    const uint8_t* offsets = nullptr;  // count u32 file offsets of the entries
    int32_t count = 0;
    bool newFormat = false;          // bytecode version above 14
};
extern VMCodeChunk g_CodeChunk;

// What the debug companion file supplies per code index; each may be null or
// answer null.
struct VMCodeDebugInfo {
    const char* (*sourceText)(int32_t codeIndex) = nullptr;
    // The line table: a u32 count of words, then the words.
    const uint8_t* (*lineTable)(int32_t codeIndex) = nullptr;
};
extern VMCodeDebugInfo g_CodeDebugInfo;

// ---- the code-entry table ----------------------------------------------------------------

// Appends a new entry for the code index (or a null slot for -1, or when no
// CODE chunk was read) and returns its index; 0 without adding when the
// table cannot grow.
int32_t AddCodeEntry(int32_t codeIndex, int32_t kind);
CCode* GetCodeEntry(int32_t index);
int32_t CodeEntryCount();
// Deletes every entry of the table and empties it (game end).
void CodeEntries_Clear();

// ---- running ---------------------------------------------------------------------------------

// Runs a code entry for an event, a room, a global script or an instance
// command; clears the error flag first. Always true.
bool RunCodeEntry(VXObjectBase* self, VXObjectBase* other, CCode* code, RValue* result);
bool ExecuteCodeEntry(VXObjectBase* self, VXObjectBase* other, CCode* code, RValue* result);

// A statics struct: prototype the shared "Object" prototype, class
// "[[Method]]", object flag bit 0, the struct own-property hook, a root.
VXObjectBase* CreateStaticsStruct();

// ---- interpreter stacks -----------------------------------------------------------------------

constexpr int32_t VM_STACK_STEP = 16384;    // a fresh stack, and each growth
constexpr int32_t VM_STACK_HEADROOM = 1024; // growth happens below this
// The largest stack block of one activation: past it a script error "stack
// overflow in <code name>" ends unbounded recursion. At about 150 bytes a
// call, 64 MiB is well over 400,000 nested script calls. The build chooses
// the size (KILN_VM_STACK_MAX_MB; 8 MiB in the sanitizer build).
#ifndef KILN_VM_STACK_MAX_MB
#define KILN_VM_STACK_MAX_MB 64
#endif
static_assert(KILN_VM_STACK_MAX_MB >= 1 && KILN_VM_STACK_MAX_MB <= 1024, "a stack cap of 1 MiB to 1 GiB");
constexpr int32_t VM_STACK_MAX = KILN_VM_STACK_MAX_MB * 1024 * 1024;
// Nested interpreter activations (built-ins that call back into scripts,
// such as a sort comparator that sorts again) before the same error: each
// takes host stack.
constexpr int32_t VM_MAX_ACTIVATIONS = 200;

// Creates the pool (and its "BucketMutex") once.
void VMStack_InitPool();
// A 16384-byte block (not cleared); returns it / frees a block of any origin.
uint8_t* VMStack_Take();
void VMStack_Give(uint8_t* block);
// Gives back a block VMStack_Take handed out. With the pools on it is kept
// for the next VMStack_Take (the block before it goes back to the pool):
// an event's code takes and gives a block on every run, and the pool's lock
// and ownership walk cost more than a trivial run.
void VMStack_GiveTaken(uint8_t* block);
// Elements the pool has handed out and not had back (the kept block counts
// as given back).
int32_t VMStack_PoolUsedCount();

// Grows the stack by 16384 bytes when fewer than 1024 remain below sp; the
// contents keep their distance from the block end, and the frame and
// argument pointers move with them. Returns the moved sp.
uint8_t* VMStack_Grow(uint8_t* sp, VMRunContext* ctx);
// Grows the stack (in 16384-byte steps) until bytes + 1024 fit below sp.
uint8_t* VMStack_Reserve(uint8_t* sp, VMRunContext* ctx, size_t bytes);
