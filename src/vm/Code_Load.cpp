/*
 * Validates the CODE, VARI and FUNC chunks of the game data file and links them in place.
 * Code_Load checks each code entry, collects the byte ranges of all bytecode into g_codeRanges and
 * publishes the entry table in g_CodeChunk. VARI_Load and FUNC_Load then walk each name's
 * reference chain and overwrite the operands with resolved ids or function indices; every step is
 * first checked against the file and against g_codeRanges, so Code_Load has to run first. Every
 * failure goes through CodeLoad_Fail and the g_CodeLoadExit seam, and callers pass its false
 * straight up. CodeLoad_Reset clears the state these passes share.
 */
#include "vm/Code_Load.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/Support_Bytes.h"
#include "foundation/Support_Console.h"
#include "script/Code_Error.h"
#include "vm/Code_Function.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableAccess.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Instruction.h"
#include "vm/VM_Verify.h"

namespace {

void ExitProcess(int status)
{
    exit(status);
}

void Store32(uint8_t* p, uint32_t v)
{
    memcpy(p, &v, 4);
}

// A chain distance: the low `bits` bits of the operand, signed.
int32_t ChainDistance(uint32_t w, int bits)
{
    // Shifting left puts the field's sign bit at bit 31, and the signed right shift copies it back
    // down. For bits 28 and low bits 0x0FFFFFF8, the left shift by 4 gives 0xFFFFFF80 (-128), and
    // shifting right by 4 gives -8.
    return static_cast<int32_t>(w << (32 - bits)) >> (32 - bits);
}

// Names in messages: a missing name prints as empty.
const char* Shown(const char* name)
{
    return name != nullptr ? name : "";
}

// The bytecode of the code entries as sorted, merged [start, end) file
// ranges: a reference chain may patch nothing else.
std::vector<std::pair<uint64_t, uint64_t>> g_codeRanges;

bool InBytecode(uint64_t at, uint64_t bytes)
{
    // Pairing at with UINT64_MAX makes upper_bound skip every range that starts at or before at,
    // so stepping back lands on the last such range. Since the ranges are sorted and merged, no
    // other range can hold at. With [100,200) and [300,400), at 150 lands on [100,200), and 150 +
    // 8 <= 200 passes.
    auto it = std::upper_bound(g_codeRanges.begin(), g_codeRanges.end(), std::make_pair(at, UINT64_MAX));
    if (it == g_codeRanges.begin())
        return false;
    --it;
    return at >= it->first && at + bytes <= it->second;
}

void AddCodeRange(uint64_t start, uint64_t end)
{
    // An absent entry reports the empty range 0..0, which is dropped here.
    if (end > start)
        g_codeRanges.emplace_back(start, end);
}

void MergeCodeRanges()
{
    std::sort(g_codeRanges.begin(), g_codeRanges.end());
    size_t out = 0;
    for (size_t i = 0; i < g_codeRanges.size(); ++i) {
        // Ranges that touch are merged as well as ranges that overlap, so [0,10) and [10,20)
        // become [0,20). A reference that runs across the boundary of two back-to-back entries is
        // therefore accepted.
        if (out > 0 && g_codeRanges[i].first <= g_codeRanges[out - 1].second) {
            g_codeRanges[out - 1].second = std::max(g_codeRanges[out - 1].second, g_codeRanges[i].second);
        } else {
            g_codeRanges[out++] = g_codeRanges[i];
        }
    }
    g_codeRanges.resize(out);
}

// Filled by VARI_Load, read only through the VARI_ accessors, and zeroed by CodeLoad_Reset.
struct VariState {
    const uint8_t* chunk = nullptr;
    uint32_t words = 0;
    int32_t instanceCount = 0;
};
VariState g_vari;

// Whether the chunk lies inside the file; a fatal error naming the tag if not.
bool CheckChunk(const CodeLoadFile& file, const uint8_t* chunk, uint32_t size, const char* tag)
{
    // The chunk's offset is checked against the file size before it is subtracted, so the
    // remaining-bytes test cannot wrap.
    if (file.data == nullptr || chunk == nullptr || chunk < file.data ||
        static_cast<size_t>(chunk - file.data) > file.size ||
        size > file.size - static_cast<size_t>(chunk - file.data))
        return CodeLoad_Fail("The %s chunk does not lie inside the game data file", tag);
    return true;
}

// Every linked reference is an instruction and its operand, 8 bytes that no
// other reference shares, so a chain cannot be longer than the file allows;
// a larger count would only walk the same words again.
bool CheckChainCount(const CodeLoadFile& file, int32_t count, const char* what, const char* name)
{
    // In a 1,000-byte file, for example, at most 125 references are allowed.
    if (count < 0 || static_cast<uint64_t>(count) > file.size / 8)
        return CodeLoad_Fail("The reference count %d of %s %s does not fit the file (%zu bytes)", count, what,
                             Shown(name), file.size);
    return true;
}

// Writes the id into every operand of a variable's chain, keeping the top
// five bits, and follows the distance in the low `bits` bits.
bool PatchVariableChain(const CodeLoadFile& file, const char* name, int32_t count, uint32_t first, int32_t id,
                        int bits)
{
    if (!CheckChainCount(file, count, "variable", name))
        return false;
    // A signed 64-bit position lets a negative distance that walks below the file start show up as
    // at < 0 at the next step, instead of wrapping.
    int64_t at = first;
    for (int32_t k = 0; k < count; ++k) {
        if (at < 0 || static_cast<uint64_t>(at) > file.size || file.size - static_cast<uint64_t>(at) < 8)
            return CodeLoad_Fail("Reference %d of variable %s lies outside the file: offset %" PRId64
                                 ", file size %zu",
                                 k + 1, Shown(name), at, file.size);
        if (!InBytecode(uint64_t(at), 8))
            return CodeLoad_Fail("Reference %d of variable %s (file offset %" PRId64
                                 ") does not lie inside the bytecode of a code entry",
                                 k + 1, Shown(name), at);
        uint8_t* operand = file.data + at + 4;
        const uint32_t w = Bytes_LoadU32(operand);
        // The next step comes from w, the word as it was before this store, so overwriting the
        // operand does not lose the chain.
        Store32(operand, (w & 0xF8000000u) | (static_cast<uint32_t>(id) & VMREF_ID_MASK));
        at += ChainDistance(w, bits);
    }
    return true;
}

// Stores the function index in every chain word. The newer chain steps from
// word to word; the older one from instruction to instruction, the word 4
// bytes after each.
bool PatchFunctionChain(const CodeLoadFile& file, const char* name, int32_t count, uint32_t first, int32_t index,
                        bool older)
{
    if (!CheckChainCount(file, count, "function", name))
        return false;
    // In the older chain, at names the instruction and the patched word is 4 bytes after it, so 8
    // bytes must lie inside the file. In the newer chain, at names the word itself, so only 4
    // bytes are needed.
    const int64_t wordAt = older ? 4 : 0;
    int64_t at = first;
    for (int32_t k = 0; k < count; ++k) {
        const uint64_t bytes = static_cast<uint64_t>(wordAt + 4);
        if (at < 0 || static_cast<uint64_t>(at) > file.size || file.size - static_cast<uint64_t>(at) < bytes)
            return CodeLoad_Fail("Reference %d of function %s lies outside the file: offset %" PRId64
                                 ", file size %zu",
                                 k + 1, Shown(name), at, file.size);
        if (!InBytecode(uint64_t(at), bytes))
            return CodeLoad_Fail("Reference %d of function %s (file offset %" PRId64
                                 ") does not lie inside the bytecode of a code entry",
                                 k + 1, Shown(name), at);
        uint8_t* word = file.data + at + wordAt;
        // The distance is read before the index overwrites it, and it is added to the chain
        // position at, not to the word.
        const int32_t distance = Bytes_LoadI32(word);
        Store32(word, static_cast<uint32_t>(index));
        at += distance;
    }
    return true;
}

// A name that may be absent (0) but must otherwise be a text inside the file.
bool EntryName(const CodeLoadFile& file, uint32_t offset, const char* what, int32_t entry, const char** out)
{
    // An offset of 0 yields a null name and success; whether a null name is acceptable is left to
    // the caller.
    bool ok = true;
    *out = CodeLoad_FileText(file, offset, &ok);
    if (!ok)
        return CodeLoad_Fail("The name of %s %d (file offset %u) is not a text inside the file", what, entry, offset);
    return true;
}

bool FailUnknownVariable(const char* name)
{
    return CodeLoad_Fail("Unable to find variable %s", Shown(name));
}

// Checks one CODE entry record and the bytecode it names, which must lie
// inside the CODE chunk (chunkStart, chunkEnd: its payload's file offsets):
// the chains patch bytecode only, so no patch can reach the tables and texts
// of other chunks.
bool CheckCodeEntry(const CodeLoadFile& file, int32_t index, uint32_t record, uint64_t chunkStart, uint64_t chunkEnd,
                    uint64_t* codeStart, uint64_t* codeEnd)
{
    *codeStart = *codeEnd = 0;
    // An offset of 0 in the table is an absent entry. It is accepted and has no bytecode range.
    if (record == 0)
        return true;
    // In the newer record, the bytecode offset at +12 is relative to that field and the start
    // offset is at +16. In the older record, the bytecode follows the 8-byte record directly.
    const size_t recordBytes = file.newFormat ? 20 : 8;
    if (record > file.size || file.size - record < recordBytes)
        return CodeLoad_Fail("Code entry %d: its record at file offset %u lies outside the file (%zu bytes)", index,
                             record, file.size);
    const uint8_t* r = file.data + record;
    const char* name;
    if (!EntryName(file, Bytes_LoadU32(r), "code entry", index, &name))
        return false;
    const uint32_t length = Bytes_LoadU32(r + 4);
    int64_t code = int64_t(record) + 8;
    if (file.newFormat) {
        // For a record at 1,000 with a relative value of 8, the bytecode starts at 1,000 + 12 + 8
        // = 1,020, right after the 20-byte record.
        code = int64_t(record) + 12 + Bytes_LoadI32(r + 12);
        const uint32_t start = Bytes_LoadU32(r + 16);
        if (start > length)
            return CodeLoad_Fail("Code entry %d (%s): start offset %u lies past its %u bytes of bytecode", index,
                                 Shown(name), start, length);
    }
    // Lengths above INT32_MAX are refused because the verifier pass later casts the length to
    // int32_t.
    if (length > INT32_MAX || code < 0 || static_cast<uint64_t>(code) > file.size ||
        file.size - static_cast<uint64_t>(code) < length)
        return CodeLoad_Fail("Code entry %d (%s): %u bytes of bytecode at file offset %" PRId64
                             " do not lie inside the file (%zu bytes)",
                             index, Shown(name), length, code, file.size);
    if (static_cast<uint64_t>(code) < chunkStart || static_cast<uint64_t>(code) + length > chunkEnd)
        return CodeLoad_Fail("Code entry %d (%s): its bytecode at file offset %" PRId64
                             " does not lie inside the CODE chunk",
                             index, Shown(name), code);
    *codeStart = static_cast<uint64_t>(code);
    *codeEnd = static_cast<uint64_t>(code) + length;
    return true;
}

// The entry count and offset table of a CODE chunk.
bool CodeTable(const CodeLoadFile& file, const uint8_t* chunk, uint32_t size, uint32_t* count)
{
    if (size < 4)
        return CodeLoad_Fail("The CODE chunk of %u bytes has no entry count", size);
    *count = Bytes_LoadU32(chunk);
    // The offset table follows the 4-byte count, so a 40-byte chunk can name at most (40 - 4) / 4
    // = 9 entries.
    if (*count > (size - 4) / 4 || *count > INT32_MAX)
        return CodeLoad_Fail("The CODE chunk of %u bytes cannot hold the offsets of %u entries", size, *count);
    return true;
}

} // namespace

CodeLoadExitFn g_CodeLoadExit = ExitProcess;

bool CodeLoad_Fail(const char* format, ...)
{
    char detail[1000];
    va_list args;
    va_start(args, format);
    // vsnprintf truncates the detail to 999 characters. With the 14-character prefix, the newline
    // and the terminator, the result is at most 1,015 bytes.
    vsnprintf(detail, sizeof(detail), format, args);
    va_end(args);
    char text[1024];  // the prefix and the detail always fit
    snprintf(text, sizeof(text), "Error on load\n%s\n", detail);
    // Before the code tables exist the raise reports and returns; once they
    // do it would throw, but a load error must end the process: it is
    // reported as before the tables existed (printed and remembered), and no
    // exception object is made that nothing would ever collect.
    if (g_ScriptErrorHooks.codeTablesReady != nullptr && g_ScriptErrorHooks.codeTablesReady())
        ReportError(text, true);
    else
        RaiseRuntimeError("%s", text);
    // If the seam returns, the false tells every caller to stop at once.
    g_CodeLoadExit(1);
    return false;
}

const char* CodeLoad_FileText(const CodeLoadFile& file, uint32_t offset, bool* ok)
{
    *ok = true;
    if (offset == 0)
        return nullptr;
    // memchr makes sure a terminator lies inside the file, so the returned pointer can be read as
    // a C string without leaving the buffer.
    if (file.data == nullptr || offset >= file.size ||
        memchr(file.data + offset, 0, file.size - offset) == nullptr) {
        *ok = false;
        return nullptr;
    }
    return reinterpret_cast<const char*>(file.data + offset);
}

// ---- first pass -------------------------------------------------------------------------------

bool Code_Load(const CodeLoadFile& file, const uint8_t* chunk, uint32_t size)
{
    g_pConsole->Output("Code_Load()\n");
    if (!CheckChunk(file, chunk, size, "CODE"))
        return false;
    uint32_t count = 0;
    if (!CodeTable(file, chunk, size, &count))
        return false;
    // Ranges from an earlier load must not let this load's chains patch stale areas.
    g_codeRanges.clear();
    const uint64_t chunkStart = static_cast<uint64_t>(chunk - file.data);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t start, end;
        if (!CheckCodeEntry(file, static_cast<int32_t>(i), Bytes_LoadU32(chunk + 4 + 4 * size_t(i)), chunkStart,
                            chunkStart + size, &start, &end)) {
            // After a failure the range list is empty, so any later chain patch fails its bytecode
            // check.
            g_codeRanges.clear();
            return false;
        }
        AddCodeRange(start, end);
    }
    // InBytecode's binary search needs the sorted, merged list, so this must finish before VARI or
    // FUNC patches anything.
    MergeCodeRanges();
    // g_CodeChunk is published only after every entry has passed, so CCode never sees a
    // half-checked table.
    g_CodeChunk.file = file.data;
    g_CodeChunk.fileSize = file.size;
    g_CodeChunk.offsets = chunk + 4;
    g_CodeChunk.count = static_cast<int32_t>(count);
    g_CodeChunk.newFormat = file.newFormat;
    return true;
}

bool VARI_Load(const CodeLoadFile& file, uint8_t* chunk, uint32_t size)
{
    if (!CheckChunk(file, chunk, size, "VARI"))
        return false;
    g_vari.chunk = chunk;
    g_vari.words = size / 4;
    // The counts are cleared before the format branch, which is why the older format leaves them
    // at 0.
    g_VariGlobalCount = 0;
    g_vari.instanceCount = 0;
    g_VariLocalSlotCount = 0;
    if (!file.newFormat) {
        Variable_InitTablesOld();
        return Variable_PatchReferences(file, chunk, size);
    }
    // The 12-byte header plus one 20-byte entry needs 32 bytes, so a chunk of 31 bytes or fewer
    // holds no entry.
    if (size <= 31) {
        Variable_InitTables(0, 0, 0);
        return true;
    }
    const uint32_t globals = Bytes_LoadU32(chunk);
    uint32_t instances = Bytes_LoadU32(chunk + 4);
    const uint32_t locals = Bytes_LoadU32(chunk + 8);
    if (globals > INT32_MAX || instances > INT32_MAX || locals > INT32_MAX)
        return CodeLoad_Fail("The VARI header counts (%u globals, %u instance variables, %u locals) are out of range",
                             globals, instances, locals);
    if (instances == 0)
        instances = 2;
    g_VariGlobalCount = static_cast<int32_t>(globals);
    g_vari.instanceCount = static_cast<int32_t>(instances);
    g_VariLocalSlotCount = locals;
    // The capacity (size + 7) / 20 is at least the number of 20-byte entries after the header. For
    // 52 bytes it gives 59 / 20 = 2, which matches (52 - 12) / 20 = 2.
    Variable_InitTables(static_cast<int32_t>(globals), static_cast<int32_t>((uint64_t(size) + 7) / 20),
                        static_cast<int32_t>(locals));

    int32_t entry = 0;
    // at only advances while at least 20 bytes remain, so size - at never wraps.
    for (uint32_t at = 12; size - at >= 20; at += 20, ++entry) {
        const uint8_t* e = chunk + at;
        const uint32_t nameOffset = Bytes_LoadU32(e);
        // A zero name offset ends the entry list before the end of the chunk.
        if (nameOffset == 0)
            break;
        const char* name;
        if (!EntryName(file, nameOffset, "variable", entry, &name))
            return false;
        const int32_t id = Variable_FindOrAdd(name);
        if (id < 0)
            return FailUnknownVariable(name);
        // Only the name, the count at +12 and the first reference at +16 are read. Newer chains
        // keep their distance in 28 bits.
        if (!PatchVariableChain(file, name, Bytes_LoadI32(e + 12), Bytes_LoadU32(e + 16), id, 28))
            return false;
    }
    return true;
}

bool Variable_PatchReferences(const CodeLoadFile& file, uint8_t* chunk, uint32_t size)
{
    if (!CheckChunk(file, chunk, size, "VARI"))
        return false;
    int32_t entry = 0;
    // The older entries have no header and fill the chunk from byte 0, with chain distances in 29
    // bits.
    for (uint32_t at = 0; size - at >= 12; at += 12, ++entry) {
        const uint8_t* e = chunk + at;
        const char* name;
        if (!EntryName(file, Bytes_LoadU32(e), "variable", entry, &name))
            return false;
        const int32_t id = Variable_FindOrAddOld(name);
        if (id < 0)
            return FailUnknownVariable(name);
        if (!PatchVariableChain(file, name, Bytes_LoadI32(e + 4), Bytes_LoadU32(e + 8), id, 29))
            return false;
    }
    return true;
}

int32_t VARI_InstanceCount()
{
    return g_vari.instanceCount;
}

const uint8_t* VARI_Chunk()
{
    return g_vari.chunk;
}

uint32_t VARI_ChunkWords()
{
    return g_vari.words;
}

// ---- second pass ------------------------------------------------------------------------------

bool Code_PrepareEntries(const CodeLoadFile& file, uint8_t* chunk, uint32_t size)
{
    // Bytecode in the newer format already uses the current numbering.
    if (file.newFormat)
        return true;
    if (!CheckChunk(file, chunk, size, "CODE"))
        return false;
    uint32_t count = 0;
    if (!CodeTable(file, chunk, size, &count))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t record = Bytes_LoadU32(chunk + 4 + 4 * size_t(i));
        const uint64_t chunkStart = static_cast<uint64_t>(chunk - file.data);
        uint64_t start, end;
        if (!CheckCodeEntry(file, static_cast<int32_t>(i), record, chunkStart, chunkStart + size, &start, &end))
            return false;
        if (record == 0)
            continue;
        // CheckCodeEntry has just confirmed that the record and its length bytes of bytecode lie
        // inside the CODE chunk.
        uint8_t* code = file.data + record + 8;
        const uint32_t length = Bytes_LoadU32(file.data + record + 4);
        // Only whole words are instructions; an operand is skipped by the
        // loader's own size table.
        for (uint64_t pc = 0; pc + 4 <= length;) {
            const uint32_t w = Bytes_LoadU32(code + pc);
            Store32(code + pc, VMI_RemapOldWord(w));
            pc += 4;
            // The operand flag and type are taken from the unmapped word w, so the operand is
            // skipped by the older word's layout.
            if (VMI_HasOperand(w))
                pc += static_cast<uint64_t>(OperandSize(VMI_Type1(w)));
        }
    }
    return true;
}

bool FUNC_Load(const CodeLoadFile& file, uint8_t* chunk, uint32_t size)
{
    if (!file.newFormat)
        return Function_PatchReferencesOld(file, chunk, size);
    if (!CheckChunk(file, chunk, size, "FUNC"))
        return false;
    if (size < 4)
        return CodeLoad_Fail("The FUNC chunk of %u bytes has no function count", size);
    const uint32_t count = Bytes_LoadU32(chunk);
    // Each function entry is 12 bytes (name, count, first reference) after the 4-byte count.
    if (count > (size - 4) / 12)
        return CodeLoad_Fail("The FUNC chunk of %u bytes cannot hold %u function entries", size, count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = chunk + 4 + 12 * size_t(i);
        const char* name;
        if (!EntryName(file, Bytes_LoadU32(e), "function", static_cast<int32_t>(i), &name))
            return false;
        int32_t index = -1;
        // Any failure to resolve the name, a null name included, is fatal here.
        if (!FindFunctionIndex(name, &index))
            return CodeLoad_Fail("Unable to find function %s", Shown(name));
        if (!PatchFunctionChain(file, name, Bytes_LoadI32(e + 4), Bytes_LoadU32(e + 8), index, false))
            return false;
    }

    // The code-locals section; a chunk that ends after the entries has none.
    uint64_t at = 4 + uint64_t(count) * 12;
    if (at == size)
        return true;
    if (size - at < 4)
        return CodeLoad_Fail("The FUNC chunk's code-locals section is cut off at byte %" PRIu64 " of %u", at, size);
    const uint32_t records = Bytes_LoadU32(chunk + at);
    at += 4;
    std::vector<CodeLocalName> names;
    // Each record is an int32 local count, a code-entry name offset, then that many 8-byte pairs
    // of slot and name offset.
    for (uint32_t r = 0; r < records; ++r) {
        if (size - at < 8)
            return CodeLoad_Fail("Code-locals record %u of the FUNC chunk is cut off at byte %" PRIu64 " of %u", r,
                                 at, size);
        const int32_t n = Bytes_LoadI32(chunk + at);
        const char* codeName;
        if (!EntryName(file, Bytes_LoadU32(chunk + at + 4), "code-locals record", static_cast<int32_t>(r), &codeName))
            return false;
        at += 8;
        // n is checked against the bytes left after the 8-byte record header, so all n pairs lie
        // inside the chunk.
        if (n < 0 || uint64_t(n) > (size - at) / 8)
            return CodeLoad_Fail("Code-locals record %u (%s): %d locals do not fit in the FUNC chunk", r,
                                 Shown(codeName), n);
        // One vector is reused for every record and resized to that record's count.
        names.resize(size_t(n));
        for (int32_t k = 0; k < n; ++k, at += 8) {
            names[size_t(k)].slot = Bytes_LoadU32(chunk + at);
            if (!EntryName(file, Bytes_LoadU32(chunk + at + 4), "local", k, &names[size_t(k)].name))
                return false;
        }
        Variable_AddCodeLocals(codeName, n, names.data());
    }
    return true;
}

bool Function_PatchReferencesOld(const CodeLoadFile& file, uint8_t* chunk, uint32_t size)
{
    if (!CheckChunk(file, chunk, size, "FUNC"))
        return false;
    int32_t entry = 0;
    for (uint32_t at = 0; size - at >= 12; at += 12, ++entry) {
        const uint8_t* e = chunk + at;
        const char* name;
        if (!EntryName(file, Bytes_LoadU32(e), "function", entry, &name))
            return false;
        int32_t index = -1;
        if (!FindFunctionIndex(name, &index))
            return CodeLoad_Fail("Unable to find function %s", Shown(name));
        if (!PatchFunctionChain(file, name, Bytes_LoadI32(e + 4), Bytes_LoadU32(e + 8), index, true))
            return false;
    }
    return true;
}

void CodeLoad_Reset()
{
    g_CodeChunk = VMCodeChunk{};
    g_codeRanges.clear();
    // shrink_to_fit gives back the range list's storage, not just its contents.
    g_codeRanges.shrink_to_fit();
    g_vari = VariState{};
    g_VariGlobalCount = 0;
    g_VariLocalSlotCount = 0;
}

bool Code_VerifyEntries()
{
    const VMCodeChunk& chunk = g_CodeChunk;
    // Before Code_Load has published a chunk there is nothing to verify.
    if (chunk.file == nullptr || chunk.offsets == nullptr)
        return true;
    const size_t recordBytes = chunk.newFormat ? 20 : 8;
    for (int32_t i = 0; i < chunk.count; ++i) {
        const uint32_t record = Bytes_LoadU32(chunk.offsets + size_t(i) * 4);
        // Code_Load checked every record and its bytecode against the file.
        if (record == 0 || record > chunk.fileSize || chunk.fileSize - record < recordBytes)
            continue;
        const uint8_t* r = chunk.file + record;
        const uint32_t length = Bytes_LoadU32(r + 4);
        int64_t code = int64_t(record) + 8;
        int32_t start = 0;
        if (chunk.newFormat) {
            // The record is decoded exactly as in CheckCodeEntry. Here the start offset is read as
            // signed, while CheckCodeEntry only checks it against the length.
            code = int64_t(record) + 12 + Bytes_LoadI32(r + 12);
            start = Bytes_LoadI32(r + 16);
        }
        if (code < 0 || uint64_t(code) > chunk.fileSize || chunk.fileSize - uint64_t(code) < length ||
            length > INT32_MAX)
            continue;
        VMVerifyResult fault;
        // Verification stops at the first entry that fails, so later entries go unchecked.
        if (!VM_VerifyCode(chunk.file + code, int32_t(length), start, &fault)) {
            const uint32_t nameOffset = Bytes_LoadU32(r);
            // The name is decoded by the same rules as CodeLoad_FileText, with an empty name when
            // it does not end inside the file.
            const char* name = nameOffset != 0 && nameOffset < chunk.fileSize &&
                                       memchr(chunk.file + nameOffset, 0, chunk.fileSize - nameOffset) != nullptr
                                   ? reinterpret_cast<const char*>(chunk.file + nameOffset)
                                   : "";
            return CodeLoad_Fail("Code entry %d (%s): %s at offset %d", i, Shown(name), fault.message,
                                 fault.offset);
        }
    }
    return true;
}
