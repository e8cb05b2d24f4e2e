#include "vm/Code_Main_Entries.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/Hash.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "vm/VM_Stream.h"
#include "vm/VM_Verify.h"

CCode* g_pFirstCode = nullptr;
int32_t g_TotalCodeBlocks = 0;
VMCodeChunk g_CodeChunk;
VMCodeDebugInfo g_CodeDebugInfo;

// The tables of one code block: built by the first buffer over the block,
// shared by every buffer over the same address and size, freed with the last.
struct VMHandlerTables {
    VMHandler* handlers;
    VMStreamOp* stream;
    int32_t* index;
    const uint8_t* code;
    int32_t size;
    int32_t refCount;
    bool cached;  // the cache maps the code address to this record
    // The typed stacks of the code run from each start asked for so far
    // (made on an unwinding's first need, dropped with the tables).
    std::vector<std::pair<int32_t, std::unique_ptr<VMStackShapes>>>* shapes = nullptr;
};

namespace {

// The cache of handler tables by code address. Its hash is the low 32 bits of
// the address plus one; lookups compare the address itself, so two blocks
// whose addresses agree in their low bits never share tables.
struct HandlerCacheTraits {
    static uint32_t Hash(uint64_t address) { return (static_cast<uint32_t>(address) + 1u) & 0x7FFFFFFFu; }
    static bool Equal(uint64_t a, uint64_t b) { return a == b; }
};
using HandlerCache = Hash<uint64_t, VMHandlerTables*, HandlerCacheTraits>;

HandlerCache& Cache()
{
    static HandlerCache* cache = new HandlerCache(8);
    return *cache;
}

// Raised by an instruction whose word or operand runs past the end of its
// code: it is never read.
uint8_t* DoTruncatedInstruction(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    RaiseVMError(ctx, "Execution Error - instruction at %d runs past the end of the code (%d bytes)",
                 ctx->instrOffset, ctx->codeLength);
    return sp;
}

// The handler of one instruction: the opcode table's, or one of the fast
// paths for the common local pop, int-to-value conversion and direct calls.
VMHandler ChooseHandler(uint32_t w, const uint8_t* operand, bool hasOperand)
{
    const uint32_t op = VMI_Handler(w);
    switch (op) {
    case VMH_POP:
        if ((w & 0x00FFFFFFu) == 0x0055FFF9u && VMI_HasOperand(w) && g_VMSpecialHandlers.popLocalFast != nullptr)
            return g_VMSpecialHandlers.popLocalFast;
        break;
    case VMH_CONV:
        if (((w >> 16) & 0xFF) == 0x52 && VMI_Kind(w) == 0)
            return DoConvIntToValue;
        break;
    case VMH_CALL:
        if (VMI_Type1(w) == VMT_INT && hasOperand) {
            int32_t m;
            memcpy(&m, operand, 4);
            if (m < 100000) {
                if (g_VMSpecialHandlers.callBuiltinDirect != nullptr)
                    return g_VMSpecialHandlers.callBuiltinDirect;
            } else if (m < 500000 && m != 499999) {  // 500000 is extension function 0
                if (g_VMSpecialHandlers.callScriptDirect != nullptr)
                    return g_VMSpecialHandlers.callScriptDirect;
            }
        }
        break;
    default:
        break;
    }
    return g_VMOpcodeHandlers[op];
}

// The word the code holds at an instruction: under an armed breakpoint, the
// word the breakpoint saved, so that the tables describe the real
// instructions (and step over their operands).
uint32_t RealWord(const uint8_t* at)
{
    const uint32_t w = Bytes_LoadU32(at);
    if (w == VMI_BREAKPOINT_WORD) {
        if (const VMBreakpoint* record = FindBreakpoint(at))
            return record->savedWord;
    }
    return w;
}

VMHandlerTables* BuildTables(const uint8_t* code, int32_t size)
{
    // Count the instructions: a word plus, with the operand flag, the operand
    // of its first type.
    int32_t count = 0;
    for (int32_t off = 0; off < size; ++count) {
        const uint32_t w = off + 4 <= size ? RealWord(code + off) : 0;
        off += 4 + (VMI_HasOperand(w) ? g_VMOperandSize[VMI_Type1(w)] : 0);
    }
    const int32_t words = size / 4;
    auto* tables = new VMHandlerTables;
    tables->handlers = static_cast<VMHandler*>(KILN_ALLOC(sizeof(VMHandler) * (size_t(count) + 1), true));
    tables->stream = static_cast<VMStreamOp*>(KILN_ALLOC(sizeof(VMStreamOp) * (size_t(count) + 1), true));
    memset(static_cast<void*>(tables->stream), 0, sizeof(VMStreamOp) * (size_t(count) + 1));
    tables->index = static_cast<int32_t*>(KILN_ALLOC(sizeof(int32_t) * (size_t(words) + 1), true));
    for (int32_t i = 0; i < words; ++i)
        tables->index[i] = -1;
    int32_t n = 0;
    for (int32_t off = 0; off < size; ++n) {
        if (off + 4 > size) {
            tables->handlers[n] = DoTruncatedInstruction;
            // A trailing partial word is never an instruction (the run loops
            // stop at the last whole word): its record is the end.
            tables->stream[n].offset = off;
            break;
        }
        const uint32_t w = RealWord(code + off);
        const int32_t operandBytes = VMI_HasOperand(w) ? g_VMOperandSize[VMI_Type1(w)] : 0;
        tables->index[off / 4] = n;
        const bool whole = off + 4 + operandBytes <= size;
        // A call's operand is read to choose its handler only when it exists.
        tables->handlers[n] = whole ? ChooseHandler(w, code + off + 4, operandBytes >= 4) : DoTruncatedInstruction;
        tables->stream[n].word = w;
        tables->stream[n].offset = off;
        tables->stream[n].nextPc = off + 4 + operandBytes;
        off += 4 + operandBytes;
    }
    VM_TranslateStream(tables->stream, count, code, size & ~3, tables->handlers, tables->index);
    tables->code = code;
    tables->size = size;
    tables->refCount = 1;
    tables->cached = false;
    return tables;
}

void FreeTables(VMHandlerTables* tables)
{
    KILN_FREE(tables->handlers);
    KILN_FREE(tables->stream);
    KILN_FREE(tables->index);
    delete tables->shapes;
    delete tables;
}

// ---- the code-entry table ----------------------------------------------------------------

CCode** g_codeEntries = nullptr;
int32_t g_codeEntryCount = 0;
int32_t g_codeEntryCapacity = 0;

// Whether bytes bytes from a file offset lie inside the game data file.
bool InFile(uint64_t offset, uint64_t bytes)
{
    return g_CodeChunk.file != nullptr && bytes <= g_CodeChunk.fileSize && offset <= g_CodeChunk.fileSize - bytes;
}

} // namespace

// ---- VMBuffer -------------------------------------------------------------------------------

VMBuffer::VMBuffer(const uint8_t* code, int32_t size, bool ownsCode)
    : m_size(size < 0 ? 0 : size),
      m_locals(0),
      m_argField(0),
      m_pCode(const_cast<uint8_t*>(code)),
      m_pHandlers(nullptr),
      m_pStream(nullptr),
      m_pIndex(nullptr),
      m_pTables(nullptr),
      m_ownsCode(ownsCode)
{
}

VMBuffer::~VMBuffer()
{
    VMBuffer_FreeHandlerCache(this);
    if (m_ownsCode)
        KILN_FREE(m_pCode);
    m_pCode = nullptr;
}

void VMBuffer::PrepareHandlers()
{
    if (m_pHandlers != nullptr)
        return;
    HandlerCache& cache = Cache();
    const uint64_t key = reinterpret_cast<uintptr_t>(m_pCode);
    VMHandlerTables** found = cache.Find(key);
    VMHandlerTables* tables;
    if (found != nullptr && (*found)->size == m_size) {
        // Entries over one code block (functions defined inside a script)
        // share the tables; nothing is allocated.
        tables = *found;
        ++tables->refCount;
    } else {
        tables = BuildTables(m_pCode, m_size);
        // The first buffer over an address is the one the cache names; a
        // buffer over the same address with another size keeps its own.
        if (found == nullptr) {
            cache.Insert(key, tables);
            tables->cached = true;
        }
    }
    m_pTables = tables;
    m_pHandlers = tables->handlers;
    m_pStream = tables->stream;
    m_pIndex = tables->index;
}

void VMBuffer_FreeHandlerCache(VMBuffer* buffer)
{
    if (buffer == nullptr)
        return;
    // A stream call record keeps the index of its callee's first record
    // under the code epoch: tables that go (freed, or the code grown) take
    // every such index with them.
    if (buffer->m_pTables != nullptr)
        VM_CodeChanged();
    if (VMHandlerTables* tables = buffer->m_pTables) {
        if (--tables->refCount == 0) {
            if (tables->cached)
                Cache().Remove(reinterpret_cast<uintptr_t>(tables->code));
            FreeTables(tables);
        }
    }
    buffer->m_pTables = nullptr;
    buffer->m_pHandlers = nullptr;
    buffer->m_pStream = nullptr;
    buffer->m_pIndex = nullptr;
}

const VMStackShapes* VMBuffer_StackShapes(VMBuffer* buffer, int32_t start)
{
    if (buffer == nullptr || buffer->m_pCode == nullptr)
        return nullptr;
    buffer->PrepareHandlers();
    VMHandlerTables* tables = buffer->m_pTables;
    if (tables == nullptr)
        return nullptr;
    if (tables->shapes == nullptr)
        tables->shapes = new std::vector<std::pair<int32_t, std::unique_ptr<VMStackShapes>>>();
    for (const auto& [at, shapes] : *tables->shapes)
        if (at == start)
            return shapes.get();
    // The run reads the words the code holds without the debugger's
    // breakpoints, as the tables do.
    const int32_t size = buffer->m_size;
    std::vector<uint8_t> code(buffer->m_pCode, buffer->m_pCode + size);
    for (int32_t off = 0; off + 4 <= size; off += 4) {
        const uint32_t w = RealWord(buffer->m_pCode + off);
        memcpy(code.data() + off, &w, 4);
    }
    auto shapes = std::make_unique<VMStackShapes>();
    if (!VM_StackShapes(code.data(), size, start, shapes.get()))
        shapes->at.clear();
    tables->shapes->emplace_back(start, std::move(shapes));
    return tables->shapes->back().second.get();
}

int32_t VMBuffer_HandlerCacheCount()
{
    return Cache().Count();
}

// ---- VMWriteBuffer ---------------------------------------------------------------------------

VMWriteBuffer::VMWriteBuffer(int32_t capacity)
    : VMBuffer(static_cast<uint8_t*>(KILN_ALLOC(size_t(capacity > 4 ? capacity : 4), true)), 0, true),
      m_capacity(capacity > 4 ? capacity : 4),
      m_writePosition(0)
{
}

void VMWriteBuffer::Write(const uint32_t* words, int32_t count)
{
    if (count <= 0)
        return;
    const int64_t bytes = int64_t(count) * 4;
    int64_t capacity = m_capacity;
    while (capacity - m_writePosition < bytes)
        capacity *= 2;
    if (capacity != m_capacity) {
        if (capacity > INT32_MAX)
            return;
        auto* grown = static_cast<uint8_t*>(KILN_ALLOC(size_t(capacity), true));
        memcpy(grown, m_pCode, size_t(m_writePosition));
        KILN_FREE(m_pCode);
        m_pCode = grown;
        m_capacity = static_cast<int32_t>(capacity);
    }
    memcpy(m_pCode + m_writePosition, words, size_t(bytes));
    m_writePosition += static_cast<int32_t>(bytes);
    m_size = m_writePosition;
    // Tables made for the shorter code (or the old block) describe it no
    // longer: the next run prepares them again.
    if (m_pTables != nullptr)
        VMBuffer_FreeHandlerCache(this);
}

void VMWriteBuffer::WriteInt(int32_t value)
{
    uint32_t w;
    memcpy(&w, &value, 4);
    Write(&w, 1);
}

void VMWriteBuffer::WriteFloat(float value)
{
    uint32_t w;
    memcpy(&w, &value, 4);
    Write(&w, 1);
}

void VMWriteBuffer::WriteBool(bool value)
{
    const uint32_t w = value ? 1u : 0u;
    Write(&w, 1);
}

void VMWriteBuffer::WriteDouble(double value)
{
    uint32_t w[2];
    memcpy(w, &value, 8);
    Write(w, 2);
}

void VMWriteBuffer::WriteInt64(int64_t value)
{
    uint32_t w[2];
    memcpy(w, &value, 8);
    Write(w, 2);
}

// ---- CCode ------------------------------------------------------------------------------------

CCode::CCode(int32_t codeIndex, int32_t kind)
{
    const int32_t index = codeIndex & 0x7FFFFFFF;
    m_index = index;
    m_kind = kind + 1;
    if (index < g_CodeChunk.count && g_CodeChunk.file != nullptr) {
        const uint8_t* file = g_CodeChunk.file;
        const uint32_t recordOffset = Bytes_LoadU32(g_CodeChunk.offsets + size_t(index) * 4);
        const size_t recordBytes = g_CodeChunk.newFormat ? 20 : 8;
        // The loader checks the chunk; an entry that still points outside the
        // file gets no code rather than a read outside it. Positions are
        // worked out as offsets first, so no pointer leaves the file.
        if (recordOffset != 0 && InFile(recordOffset, recordBytes)) {
            const uint8_t* record = file + recordOffset;
            const uint32_t nameOffset = Bytes_LoadU32(record);
            if (nameOffset != 0 && nameOffset < g_CodeChunk.fileSize)
                m_pName = reinterpret_cast<const char*>(file + nameOffset);
            const uint32_t length = Bytes_LoadU32(record + 4);
            if (g_CodeChunk.newFormat) {
                int32_t relative;
                memcpy(&relative, record + 12, 4);
                const int64_t codeOffset = int64_t(recordOffset) + 12 + relative;
                const uint32_t localsArgs = Bytes_LoadU32(record + 8);
                const uint32_t argField = localsArgs >> 16;
                m_localsCount = static_cast<int32_t>(localsArgs & 0xFFFF);
                m_argCount = static_cast<int32_t>(argField & 0x1FFF);
                m_flags = (argField >> 13) & 0x7;
                m_startOffset = static_cast<int32_t>(Bytes_LoadU32(record + 16));
                if (codeOffset >= 0 && InFile(uint64_t(codeOffset), length) && length <= INT32_MAX) {
                    m_pCode = new VMBuffer(file + codeOffset, static_cast<int32_t>(length));
                    m_pCode->m_locals = localsArgs & 0xFFFF;
                    m_pCode->m_argField = static_cast<int32_t>(argField);
                }
            } else if (InFile(uint64_t(recordOffset) + 8, length) && length <= INT32_MAX) {
                m_pCode = new VMBuffer(record + 8, static_cast<int32_t>(length));
            }
        }
        if (g_CodeDebugInfo.sourceText != nullptr)
            m_pSource = g_CodeDebugInfo.sourceText(index);
        if (g_CodeDebugInfo.lineTable != nullptr) {
            if (const uint8_t* table = g_CodeDebugInfo.lineTable(index)) {
                const uint32_t words = Bytes_LoadU32(table);
                if (words <= INT32_MAX / 4)
                    m_pLineInfo = new VMBuffer(table + 4, static_cast<int32_t>(words * 4));
            }
        }
        m_pSourceCopy = m_pSource;
    } else {
        m_pSource = "";
        m_pSourceCopy = m_pSource;
    }
    m_flags |= static_cast<uint32_t>(codeIndex) & CODE_FLAG_CONSTRUCTOR;
    m_pNext = g_pFirstCode;
    g_pFirstCode = this;
    ++g_TotalCodeBlocks;
}

CCode::~CCode()
{
    VM_CodeChanged();
    if (!m_unlisted) {
        for (CCode** link = &g_pFirstCode; *link != nullptr; link = &(*link)->m_pNext) {
            if (*link == this) {
                *link = m_pNext;
                --g_TotalCodeBlocks;
                break;
            }
        }
    }
    delete m_pCode;
    m_pCode = nullptr;
    delete m_pLineInfo;
    m_pLineInfo = nullptr;
}

VXObjectBase* CCode::GetStatics()
{
    if (m_pStatics == nullptr)
        m_pStatics = CreateStaticsStruct();
    return m_pStatics;
}

VXObjectBase* CreateStaticsStruct()
{
    VXObjectBase* statics = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    statics->m_prototype = g_VMHooks.objectPrototype != nullptr ? g_VMHooks.objectPrototype() : nullptr;
    statics->m_class = "[[Method]]";
    statics->m_flags |= 0x1;
    statics->m_getOwnProperty = g_VMHooks.structGetOwnProperty;
    GC_AddRoot(statics);
    return statics;
}

// ---- the code-entry table --------------------------------------------------------------------

int32_t AddCodeEntry(int32_t codeIndex, int32_t kind)
{
    if (g_codeEntryCount == g_codeEntryCapacity) {
        const int64_t capacity =
            g_codeEntryCapacity == 0 ? g_CodeChunk.count : (int64_t(g_codeEntryCapacity) * 3 + 1) / 2;
        if (capacity <= g_codeEntryCapacity || capacity > INT32_MAX / int64_t(sizeof(CCode*)))
            return 0;
        auto* grown = static_cast<CCode**>(KILN_REALLOC(g_codeEntries, sizeof(CCode*) * size_t(capacity)));
        if (grown == nullptr)
            return 0;
        g_codeEntries = grown;
        g_codeEntryCapacity = static_cast<int32_t>(capacity);
    }
    CCode* entry = nullptr;
    if (codeIndex != -1 && g_CodeChunk.file != nullptr)
        entry = new CCode(codeIndex, kind);
    g_codeEntries[g_codeEntryCount] = entry;
    return g_codeEntryCount++;
}

CCode* GetCodeEntry(int32_t index)
{
    if (index < 0 || index >= g_codeEntryCount)
        return nullptr;
    return g_codeEntries[index];
}

int32_t CodeEntryCount()
{
    return g_codeEntryCount;
}

void CodeEntries_Clear()
{
    for (int32_t i = 0; i < g_codeEntryCount; ++i)
        delete g_codeEntries[i];
    KILN_FREE(g_codeEntries);
    g_codeEntries = nullptr;
    g_codeEntryCount = 0;
    g_codeEntryCapacity = 0;
}

// ---- running ------------------------------------------------------------------------------------

bool RunCodeEntry(VXObjectBase* self, VXObjectBase* other, CCode* code, RValue* result)
{
    g_ErrorFlag = false;
    if (code == nullptr || code->m_pCode == nullptr || code->m_pCode->m_size <= 0)
        return true;
    const bool profiled = ProfilerEnabled != 0 && g_VMProfiler.begin != nullptr;
    if (profiled)
        g_VMProfiler.begin(1, code->m_index);
    try {
        ExecuteCode(code, self, other, result, nullptr, g_VMArgumentCount, g_VMArguments);
    } catch (...) {
        // The node is closed on every way out, so the profiler's tree stays
        // balanced when an exception leaves the code.
        if (profiled && g_VMProfiler.end != nullptr)
            g_VMProfiler.end();
        throw;
    }
    if (profiled && g_VMProfiler.end != nullptr)
        g_VMProfiler.end();
    return true;
}

bool ExecuteCodeEntry(VXObjectBase* self, VXObjectBase* other, CCode* code, RValue* result)
{
    return RunCodeEntry(self, other, code, result);
}
