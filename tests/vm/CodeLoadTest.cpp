// The code loaders on games made by the game builder, in both layouts: every
// variable and function reference of the code is linked in place, older code
// is renumbered, and damaged chunks are refused with a clear message and
// status 1 instead of a read or write outside the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "Kasm.h"
#include "script/ScriptTestSupport.h"
#include "support/CaptureStdout.h"
#include "vm/BuiltinVariableTable.h"
#include "vm/Code_Function.h"
#include "vm/Code_Load.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableAccess.h"
#include "vm/GameFileTestSupport.h"
#include "vm/VM_Exec.h"

namespace {

using script_test::ScriptTest;

using game_test::Build;
using game_test::Put;
using game_test::U32;


// Payload offset and size of each chunk, by tag.
std::map<std::string, std::pair<size_t, uint32_t>> Chunks(const std::vector<uint8_t>& f)
{
    std::map<std::string, std::pair<size_t, uint32_t>> out;
    // Skips the first 8 bytes of the file, then reads each chunk as a 4-byte tag, a 4-byte payload
    // size and the payload. The walk stops once fewer than 8 bytes remain, so a size that reaches
    // past the end just ends it.
    for (size_t at = 8; at + 8 <= f.size();) {
        const uint32_t size = U32(f, at + 4);
        // The tag is the four raw bytes. A repeated tag keeps only the last chunk's offset and
        // size.
        out[std::string(reinterpret_cast<const char*>(&f[at]), 4)] = {at + 8, size};
        at += 8 + size;
    }
    return out;
}

// The instruction offsets of a variable's chain, walked before loading.
std::vector<uint32_t> VariableSites(const std::vector<uint8_t>& f, const std::string& name)
{
    auto chunks = Chunks(f);
    // The layout comes from the second byte of the GEN8 payload: above 14 means the newer layout,
    // the same test LoadAll uses.
    const bool newer = f[chunks["GEN8"].first + 1] > 14;
    const auto [vari, size] = chunks["VARI"];
    // Newer entries are 20 bytes after a 12-byte chunk header; older ones are 12 bytes with no
    // header. In both, the reference count and the first instruction offset are the entry's last
    // two words.
    const size_t entryBytes = newer ? 20 : 12;
    for (size_t at = vari + (newer ? 12 : 0); at + entryBytes <= vari + size; at += entryBytes) {
        const uint32_t nameAt = U32(f, at);
        // A zero name offset marks an entry to skip; any other offset is read as a text at that
        // position in the file.
        if (nameAt == 0 || name != reinterpret_cast<const char*>(&f[nameAt]))
            continue;
        const int32_t count = static_cast<int32_t>(U32(f, at + entryBytes - 8));
        uint32_t site = U32(f, at + entryBytes - 4);
        std::vector<uint32_t> sites;
        const int bits = newer ? 28 : 29;
        for (int32_t k = 0; k < count; ++k) {
            sites.push_back(site);
            // Before linking, each operand word holds the signed distance to the next instruction
            // in its low 28 (newer) or 29 (older) bits, and the two shifts sign-extend it. For
            // example, newer low bits 0x0FFFFFF0 become 0xFFFFFF00 and then -16.
            site += static_cast<uint32_t>(static_cast<int32_t>(U32(f, site + 4) << (32 - bits)) >> (32 - bits));
        }
        return sites;
    }
    // Records a non-fatal failure and returns an empty list, so the callers' size checks also
    // report it.
    ADD_FAILURE() << "no VARI entry " << name;
    return {};
}

// The file offsets of a function's chain words (newer: the first reference
// is the word; older: the instruction before it).
std::vector<uint32_t> CallWords(const std::vector<uint8_t>& f, const std::string& name)
{
    auto chunks = Chunks(f);
    const bool newer = f[chunks["GEN8"].first + 1] > 14;
    const auto [func, size] = chunks["FUNC"];
    // Newer FUNC chunks start with an entry count; older ones have none, so the count is the size
    // over 12 and a ragged tail is ignored. Each 12-byte entry is a name offset, a reference count
    // and the first reference.
    const uint32_t count = newer ? U32(f, func) : size / 12;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = func + (newer ? 4 : 0) + 12 * size_t(i);
        if (name != reinterpret_cast<const char*>(&f[U32(f, at)]))
            continue;
        std::vector<uint32_t> words;
        // Older entries point at the instruction, whose chain word is the 4 bytes after it.
        uint32_t word = U32(f, at + 8) + (newer ? 0 : 4);
        for (int32_t k = 0; k < static_cast<int32_t>(U32(f, at + 4)); ++k) {
            words.push_back(word);
            // Before loading, each chain word holds the byte distance from itself to the next
            // word.
            word += U32(f, word);
        }
        return words;
    }
    ADD_FAILURE() << "no FUNC entry " << name;
    return {};
}

// Does nothing; it is registered only so that the function names in the test programs resolve.
void TestBuiltin(RValue&, CInstance*, CInstance*, int, RValue*) {}

int& ExitStatus()
{
    // -1 means no refusal has reached the exit hook. A hook with no captures can reach the status
    // only through a static like this.
    static int status = -1;
    return status;
}

class CodeLoadTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        savedExit_ = g_CodeLoadExit;
        // Refusals record their status here instead of ending the test process; TearDown restores
        // the saved hook.
        g_CodeLoadExit = [](int status) { ExitStatus() = status; };
        ExitStatus() = -1;
        // Registers each test builtin only while no function of that name is found, so running
        // SetUp before every test does not add it twice.
        for (const char* name : {"kiln_test_load_f", "kiln_test_load_g"}) {
            int32_t index;
            if (!FindFunctionIndex(name, &index))
                RegisterBuiltin(name, TestBuiltin, -1);
        }
    }
    void TearDown() override
    {
        g_CodeLoadExit = savedExit_;
        // Drops the variable tables and the loader's state so the next test starts from empty
        // tables.
        Variable_FreeTables();
        CodeLoad_Reset();
        ScriptTest::TearDown();
    }

    // Runs the loaders over the file the way the two passes do (CODE, VARI;
    // then CODE, FUNC); stops at the first refusal. The console text goes to
    // output.
    bool LoadAll(std::vector<uint8_t>& f, std::string* output = nullptr, bool capture = true)
    {
        auto chunks = Chunks(f);
        // The newer flag comes from the same GEN8 version byte the helpers above read.
        CodeLoadFile file{f.data(), f.size(), f[chunks["GEN8"].first + 1] > 14};
        auto at = [&](const char* tag) { return f.data() + chunks[tag].first; };
        // Capturing is optional so the death test can let the console text reach the real output
        // stream.
        std::unique_ptr<CaptureStdout> captured = capture ? std::make_unique<CaptureStdout>() : nullptr;
        // The && chain stops at the first loader that refuses, so no later chunk is loaded after a
        // refusal.
        const bool ok = Code_Load(file, at("CODE"), chunks["CODE"].second) &&
                        VARI_Load(file, at("VARI"), chunks["VARI"].second) &&
                        Code_PrepareEntries(file, at("CODE"), chunks["CODE"].second) &&
                        FUNC_Load(file, at("FUNC"), chunks["FUNC"].second);
        // Finish ends the capture before the text is handed back, whether or not the loaders
        // succeeded.
        const std::string text = captured != nullptr ? captured->Finish() : "";
        if (output != nullptr)
            *output = text;
        return ok;
    }

    testvars::ScopedTable builtins_;
    // Holds the hook that was installed before SetUp, so TearDown and the death test can put it
    // back.
    CodeLoadExitFn savedExit_ = nullptr;
};

int32_t FunctionIndex(const char* name)
{
    int32_t index = -1;
    // A missing name records a failure and leaves -1.
    EXPECT_TRUE(FindFunctionIndex(name, &index)) << name;
    return index;
}

// --- linking ------------------------------------------------------------------

const char* const kProgram =
    "code main\n"
    "    push.v self $a$\n"
    "    push.v self $x$\n"
    "    pop.v.v other $b$\n"
    "    push.v stack $a$[] array\n"
    "    call.i kiln_test_load_f 0\n"
    "    push.v local $b$\n"
    "    set.i.i eq\n"
    "    call.i kiln_test_load_g 1\n"
    "    call.i kiln_test_load_f 2\n"
    "    exit.i\n"
    "end\n"
    "code second\n"
    "    push.v global $a$\n"
    "    call.i kiln_test_load_f 0\n"
    "    exit.i\n"
    "end\n";

TEST_F(CodeLoadTest, LinksEveryReferenceInBothLayouts)
{
    struct Case {
        const char* name;
        int version;
    };
    // Versions 9 and 14 take the older layout and 15 and 17 the newer one, covering both sides of
    // the switch above 14.
    for (const Case& c : {Case{"older, version 9", 9}, Case{"older, version 14", 14}, Case{"newer, version 15", 15},
                          Case{"newer, version 17", 17}}) {
        SCOPED_TRACE(c.name);
        // The older layout has no array flag on linked references.
        std::string program = kProgram;
        // Removes the six characters of " array" from the stack push.
        if (c.version <= 14)
            program.replace(program.find(" array"), 6, "");
        std::vector<uint8_t> f = Build("header\n version " + std::to_string(c.version) + "\n major 1\nend\n" + program);
        std::map<std::string, std::vector<uint32_t>> sites;
        std::map<uint32_t, uint32_t> before;  // operand words as built
        // Records every variable site's operand word before loading, so its top bits can be
        // compared afterwards.
        for (const char* name : {"a", "b", "x"})
            for (uint32_t site : sites[name] = VariableSites(f, name))
                before[site] = U32(f, site + 4);
        const std::vector<uint32_t> fCalls = CallWords(f, "kiln_test_load_f");
        const std::vector<uint32_t> gCalls = CallWords(f, "kiln_test_load_g");
        // Counting both code entries, a appears three times (self, stack and global), b twice
        // (other and local) and the f call three times.
        ASSERT_EQ(sites["a"].size(), 3u);
        ASSERT_EQ(sites["b"].size(), 2u);
        ASSERT_EQ(fCalls.size(), 3u);

        std::string output;
        ASSERT_TRUE(LoadAll(f, &output)) << output;
        // The loader announces itself on the console.
        EXPECT_NE(output.find("Code_Load()\n"), std::string::npos);
        EXPECT_EQ(g_CodeChunk.count, 2);
        EXPECT_EQ(g_CodeChunk.newFormat, c.version > 14);

        // Newer files are looked up in the variable table; older ones use the older global name
        // search.
        const int32_t idA = c.version > 14 ? Variable_FindId("a") : FindGlobalVarNameOld("a");
        const int32_t idB = c.version > 14 ? Variable_FindId("b") : FindGlobalVarNameOld("b");
        EXPECT_GE(idA, VARIABLE_USER_BASE);
        EXPECT_GE(idB, VARIABLE_USER_BASE);
        EXPECT_NE(idA, idB);
        const std::map<std::string, int32_t> ids = {{"a", idA}, {"b", idB}, {"x", 0}};  // x: built-in row 0
        for (const auto& [name, list] : sites)
            for (uint32_t site : list) {
                // After loading, the low bits must hold the variable's id, while the top five bits
                // of the operand word stay as built.
                const uint32_t w = U32(f, site + 4);
                EXPECT_EQ(w & VMREF_ID_MASK, uint32_t(ids.at(name))) << name << " at " << site;
                EXPECT_EQ(w & 0xF8000000u, before[site] & 0xF8000000u) << name << " at " << site;
            }
        // Each call's chain word is overwritten with the builtin's function index.
        for (uint32_t word : fCalls)
            EXPECT_EQ(U32(f, word), uint32_t(FunctionIndex("kiln_test_load_f")));
        for (uint32_t word : gCalls)
            EXPECT_EQ(U32(f, word), uint32_t(FunctionIndex("kiln_test_load_g")));

        // The code now reads as the current numbering: every instruction word
        // equals the assembler's.
        KasmProgram program2;
        std::vector<KasmError> errors;
        // Skips the 10 characters of the "code main" line and assembles main's body up to the
        // first "end" line.
        const size_t start = program.find("code main\n") + 10;
        ASSERT_TRUE(Kasm_Assemble(program.substr(start, program.find("end\n") - start), program2, errors));
        // Entry 0 is main; its loaded bytecode must have the same length as the assembled body.
        CCode entry(0, 0);
        ASSERT_NE(entry.m_pCode, nullptr);
        ASSERT_EQ(size_t(entry.m_pCode->m_size), program2.code.size());
        for (size_t pc = 0; pc < program2.code.size();) {
            const uint32_t want = U32(program2.code, pc);
            uint32_t got;
            memcpy(&got, entry.m_pCode->m_pCode + pc, 4);
            EXPECT_EQ(got, want) << "instruction at " << pc;
            // Steps over the 4-byte instruction and its operand, if it has one, so each comparison
            // lands on an instruction word.
            pc += 4 + (VMI_HasOperand(want) ? OperandSize(VMI_Type1(want)) : 0);
        }
    }
}

TEST_F(CodeLoadTest, NewerChainDistancesKeepTopBitsAndWalkBackwards)
{
    std::vector<uint8_t> f = Build(
        "code main\n"
        "    push.v self $a$\n"
        "    push.v self $b$\n"
        "    push.v self $a$\n"
        "    exit.i\n"
        "end\n");
    std::vector<uint32_t> a = VariableSites(f, "a");
    ASSERT_EQ(a.size(), 2u);
    // Each push.v takes 8 bytes, so the second a is 16 bytes after the first, past the b push.
    ASSERT_EQ(a[1] - a[0], 16u);
    EXPECT_EQ(U32(f, a[0] + 4) & 0x0FFFFFFFu, 16u);  // 16 bytes on from the instruction

    // Reverse the chain: it starts at the later instruction and goes back 16
    // bytes, bit 27 being the distance's sign.
    auto chunks = Chunks(f);
    // The first entry after the 12-byte VARI header is a. Its first-reference word, 16 bytes into
    // the entry, is pointed at the later instruction.
    const size_t entry = chunks["VARI"].first + 12;
    ASSERT_STREQ(reinterpret_cast<const char*>(&f[U32(f, entry)]), "a");
    Put(f, entry + 16, a[1]);
    const uint32_t top0 = U32(f, a[0] + 4) & 0xF0000000u;
    const uint32_t top1 = U32(f, a[1] + 4) & 0xF0000000u;
    // -16 in 28 bits is 0x0FFFFFF0, which has bit 27 set.
    Put(f, a[1] + 4, top1 | (uint32_t(-16) & 0x0FFFFFFFu));
    // a[0] is now the chain's last instruction, so its distance is cleared; it is never followed.
    Put(f, a[0] + 4, top0);

    ASSERT_TRUE(LoadAll(f));
    const uint32_t id = uint32_t(Variable_FindId("a"));
    EXPECT_EQ(U32(f, a[0] + 4), top0 | id);
    // The patch keeps the top five bits, so bit 27 of the distance stays.
    EXPECT_EQ(U32(f, a[1] + 4), top1 | VMREF_BIT27 | id);
}

TEST_F(CodeLoadTest, UnusedFunctionStillResolvesAndUnknownOneIsFatal)
{
    std::vector<uint8_t> ok = Build("function kiln_test_load_g\ncode main\n exit.i\nend\n");
    auto chunks = Chunks(ok);
    // With no call, the entry's first reference is 0. Loading must still find the function and
    // must never call the exit hook.
    ASSERT_EQ(U32(ok, chunks["FUNC"].first + 8), 0u);  // R = 0
    EXPECT_TRUE(LoadAll(ok));
    EXPECT_EQ(ExitStatus(), -1);

    for (const char* version : {"15", "9"}) {
        SCOPED_TRACE(version);
        std::vector<uint8_t> f =
            Build(std::string("header\n version ") + version + "\n major 1\nend\nfunction kiln_no_such_function\n"
                  "code main\n exit.i\nend\n");
        std::string output;
        EXPECT_FALSE(LoadAll(f, &output));
        EXPECT_EQ(ExitStatus(), 1);
        EXPECT_NE(output.find("Error on load\nUnable to find function kiln_no_such_function\n"), std::string::npos)
            << output;
        // Clears the recorded error and the status so the next layout starts fresh.
        ResetErrorState();
        ExitStatus() = -1;
    }
}

TEST_F(CodeLoadTest, UnknownFunctionEndsTheProcessWithStatus1)
{
    // The threadsafe style runs the death test in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<uint8_t> f = Build("function kiln_no_such_function\ncode main\n exit.i\nend\n");
    g_CodeLoadExit = savedExit_;  // the real exit
    // The child sends its console text to standard error, where EXPECT_EXIT matches the message.
    // If LoadAll returns instead of exiting, _exit(0) ends the child with status 0 and the test
    // fails.
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the console writes to standard output
            LoadAll(f, nullptr, false);
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "Error on load\nUnable to find function kiln_no_such_function\n");
}

TEST_F(CodeLoadTest, OlderComparisonOpcodeBecomesSetWithItsKind)
{
    std::vector<uint8_t> f = Build("header\n version 13\n major 1\nend\ncode main\n set.i.i eq\n exit.i\nend\n");
    // The CODE payload's second word is the offset of entry 0's record. In this older layout the
    // bytecode starts 8 bytes into the record, after the name and the length.
    const size_t code = U32(f, Chunks(f)["CODE"].first + 4) + 8;
    EXPECT_EQ(f[code + 3], 0x13);  // the older opcode of "equal"
    ASSERT_TRUE(LoadAll(f));
    // Byte 3 of the little-endian instruction word is the opcode; after loading it holds the
    // current set opcode.
    EXPECT_EQ(f[code + 3], 0x15);
    EXPECT_EQ(f[code + 1], 3);  // comparison kind in bits 8-15
}

// A game data file in a buffer of exactly its size, holding only the chunks
// given, so that a read past any of them is a read past the buffer.
struct RawFile {
    std::vector<uint8_t> bytes;
    size_t Chunk(const std::vector<uint8_t>& payload)
    {
        // Returns the offset at which the payload starts, so other fields can point at it.
        const size_t at = bytes.size();
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return at;
    }
};

TEST_F(CodeLoadTest, SmallAndRaggedVariableChunks)
{
    // A newer VARI chunk of 20 bytes starts empty tables and links nothing.
    {
        // Three header words of 5, then 8 filler bytes: less than one 20-byte entry follows the
        // 12-byte header.
        std::vector<uint8_t> payload(20, 0xAB);
        Put(payload, 0, 5);
        Put(payload, 4, 5);
        Put(payload, 8, 5);
        CodeLoadFile file{payload.data(), payload.size(), true};
        ASSERT_TRUE(VARI_Load(file, payload.data(), 20));
        EXPECT_EQ(Variable_UserNameCount(), 0);
        EXPECT_FALSE(Variable_IsOldFormat());
        EXPECT_EQ(g_VariGlobalCount, 0);
        EXPECT_EQ(VARI_ChunkWords(), 5u);
        // The filler after the header is left unwritten.
        EXPECT_EQ(payload[12], 0xAB);
    }
    // An older chunk whose size is not a multiple of 12: the whole entries are
    // linked and the 7 bytes after them are not read as an entry.
    {
        // Eight zero bytes stand before the name, so the name's offset is 8, not 0.
        std::vector<uint8_t> f(8, 0);
        const uint32_t name = static_cast<uint32_t>(f.size());
        for (char c : std::string("v\0\0\0", 4))
            f.push_back(uint8_t(c));
        // CODE: one entry {name, length 8, push.v self $v$}.
        const size_t code = f.size();
        // Room for the count, one record offset and a 16-byte record holding the name, the length
        // 8 and one 8-byte instruction with its operand.
        f.resize(code + 8 + 16, 0);
        Put(f, code, 1);
        Put(f, code + 4, uint32_t(code + 8));
        Put(f, code + 8, name);
        Put(f, code + 12, 8);
        const uint32_t site = static_cast<uint32_t>(code + 16);
        Put(f, site, 0xC0050000u);
        // Sets the top three bits and leaves a zero distance in the low 29 bits, since the chain
        // has one reference.
        Put(f, site + 4, 0xA0000000u);
        const size_t vari = f.size();
        // One 12-byte entry followed by 7 bytes of 0xEE, which gives the chunk size of 19.
        f.resize(vari + 12 + 7, 0xEE);
        Put(f, vari, name);
        Put(f, vari + 4, 1);
        Put(f, vari + 8, site);
        CodeLoadFile file{f.data(), f.size(), false};
        // 24 bytes: the count, the offset and the 16-byte record.
        ASSERT_TRUE(Code_Load(file, f.data() + code, 24));
        ASSERT_TRUE(VARI_Load(file, f.data() + vari, 19));
        EXPECT_TRUE(Variable_IsOldFormat());
        EXPECT_EQ(U32(f, site + 4), 0xA0000000u | uint32_t(FindGlobalVarNameOld("v")));
    }
}

// --- damaged chunks --------------------------------------------------------------------

struct Damage {
    const char* name;
    int version;
    // Changes the built file; chunks by tag.
    void (*apply)(std::vector<uint8_t>& f, std::map<std::string, std::pair<size_t, uint32_t>>& c);
    const char* message;  // part of the refusal's text
};

// Fields used below. The CODE payload is the entry count followed by record offsets. A newer
// record keeps its bytecode length at +4, a bytecode offset relative to its own field at +12 and
// the start offset at +16. A newer VARI entry, after the 12-byte header, has its count at +12 and
// its first reference at +16. Newer FUNC entries follow a count word, and the word after them
// counts the code-locals records.
const Damage kDamages[] = {
    {"CODE count beyond its table", 15, [](auto& f, auto& c) { Put(f, c["CODE"].first, 1000); },
     "cannot hold the offsets of 1000 entries"},
    {"CODE chunk without a count", 15, [](auto& f, auto& c) { Put(f, c["CODE"].first - 4, 2); }, "has no entry count"},
    {"code record outside the file", 15, [](auto& f, auto& c) { Put(f, c["CODE"].first + 4, 0xFFFFFFF0u); },
     "its record at file offset"},
    {"code name outside the file", 15, [](auto& f, auto& c) { Put(f, U32(f, c["CODE"].first + 4), 0x7FFFFFFFu); },
     "The name of code entry 0"},
    {"bytecode past the end", 15,
     [](auto& f, auto& c) { Put(f, U32(f, c["CODE"].first + 4) + 4, uint32_t(f.size())); }, "bytes of bytecode"},
    {"bytecode before the start", 15,
     [](auto& f, auto& c) { Put(f, U32(f, c["CODE"].first + 4) + 12, 0x80000000u); }, "bytes of bytecode"},
    {"start offset past the bytecode", 15,
     [](auto& f, auto& c) { Put(f, U32(f, c["CODE"].first + 4) + 16, 1000); }, "start offset 1000"},
    {"older bytecode past the end", 9,
     [](auto& f, auto& c) { Put(f, U32(f, c["CODE"].first + 4) + 4, 0xFFFFFFFFu); }, "bytes of bytecode"},
    {"VARI counts out of range", 15, [](auto& f, auto& c) { Put(f, c["VARI"].first, 0x80000000u); },
     "VARI header counts"},
    {"variable name outside the file", 15, [](auto& f, auto& c) { Put(f, c["VARI"].first + 12, 0xFFFFFF00u); },
     "The name of variable 0"},
    {"variable name without its end", 15,
     [](auto& f, auto& c) {
         // The last byte of the file becomes a letter and the name points at it, so the text has
         // no end inside the file.
         f.back() = 'z';
         Put(f, c["VARI"].first + 12, uint32_t(f.size() - 1));
     },
     "is not a text inside the file"},
    {"first reference outside the file", 15, [](auto& f, auto& c) { Put(f, c["VARI"].first + 12 + 16, 0xFFFFFFF9u); },
     "Reference 1 of variable a lies outside the file"},
    {"chain step leaves the file", 15,
     [](auto& f, auto& c) {
         const uint32_t site = U32(f, c["VARI"].first + 12 + 16);
         // Keeps the top four bits and writes a 28-bit distance of 0x07FFFFF0 with bit 27 clear: a
         // large forward step past the file's end.
         Put(f, site + 4, (U32(f, site + 4) & 0xF0000000u) | 0x07FFFFF0u);
     },
     "Reference 2 of variable a lies outside the file"},
    {"chain step before the file", 15,
     [](auto& f, auto& c) {
         const uint32_t site = U32(f, c["VARI"].first + 12 + 16);
         // A distance with only bit 27 set is the most negative 28-bit value, a step back far
         // before the file's start.
         Put(f, site + 4, (U32(f, site + 4) & 0xF0000000u) | 0x08000000u);
     },
     "Reference 2 of variable a lies outside the file"},
    {"bytecode outside the CODE chunk", 15,
     [](auto& f, auto& c) {
         const uint32_t record = U32(f, c["CODE"].first + 4);
         // The bytecode offset is relative to its own field, so this aims it at the GEN8 payload:
         // inside the file but outside CODE.
         Put(f, record + 12, uint32_t(c["GEN8"].first) - (record + 12));
     },
     "its bytecode at file offset"},
    {"reference outside the bytecode", 15,
     [](auto& f, auto& c) { Put(f, c["VARI"].first + 12 + 16, uint32_t(c["STRG"].first)); },
     "Reference 1 of variable a (file offset"},
    {"function reference outside the bytecode", 9,
     [](auto& f, auto& c) { Put(f, c["FUNC"].first + 8, uint32_t(c["CODE"].first)); },
     "Reference 1 of function kiln_test_load_f (file offset"},
    {"negative reference count", 15, [](auto& f, auto& c) { Put(f, c["VARI"].first + 12 + 12, 0xFFFFFFFFu); },
     "The reference count -1 of variable a"},
    {"reference count beyond the file", 15, [](auto& f, auto& c) { Put(f, c["VARI"].first + 12 + 12, 0x7FFFFFFFu); },
     "does not fit the file"},
    {"older chain step leaves the file", 9,
     [](auto& f, auto& c) {
         // Older VARI has no header, so entry 0's first reference is its third word.
         const uint32_t site = U32(f, c["VARI"].first + 8);
         // Keeps the top three bits and writes a forward 29-bit distance, with bit 28 clear, that
         // reaches past the file.
         Put(f, site + 4, (U32(f, site + 4) & 0xE0000000u) | 0x0FFFFFF0u);
     },
     "Reference 2 of variable a lies outside the file"},
    {"FUNC count beyond the chunk", 15, [](auto& f, auto& c) { Put(f, c["FUNC"].first, 0x10000000u); },
     "cannot hold 268435456 function entries"},
    {"function reference outside the file", 15, [](auto& f, auto& c) { Put(f, c["FUNC"].first + 4 + 8, 0xFFFFFFFEu); },
     "Reference 1 of function kiln_test_load_f lies outside the file"},
    {"function chain leaves the file", 15,
     [](auto& f, auto& c) { Put(f, U32(f, c["FUNC"].first + 4 + 8), 0x40000000u); },
     "Reference 2 of function kiln_test_load_f"},
    {"older function chain leaves the file", 9,
     [](auto& f, auto& c) { Put(f, U32(f, c["FUNC"].first + 8) + 4, 0x80000000u); },
     "Reference 2 of function kiln_test_load_f"},
    {"function name outside the file", 9, [](auto& f, auto& c) { Put(f, c["FUNC"].first, 0xFFFFFFFFu); },
     "The name of function 0"},
    {"too many code-locals records", 15,
     [](auto& f, auto& c) { Put(f, c["FUNC"].first + 4 + 12 * U32(f, c["FUNC"].first), 50); },
     "Code-locals record 2 of the FUNC chunk is cut off"},
    {"negative locals count", 15,
     [](auto& f, auto& c) { Put(f, c["FUNC"].first + 4 + 12 * U32(f, c["FUNC"].first) + 4, 0xFFFFFFFFu); },
     "-1 locals do not fit"},
    {"locals count beyond the chunk", 15,
     [](auto& f, auto& c) { Put(f, c["FUNC"].first + 4 + 12 * U32(f, c["FUNC"].first) + 4, 0x01000000u); },
     "16777216 locals do not fit"},
    {"local name outside the file", 15,
     [](auto& f, auto& c) { Put(f, c["FUNC"].first + 4 + 12 * U32(f, c["FUNC"].first) + 4 + 8 + 4, 0xFFFFFFFFu); },
     "The name of local 0"},
};

TEST_F(CodeLoadTest, DamagedChunksAreRefusedWithAClearMessage)
{
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.name);
        std::string text = "header\n version " + std::to_string(d.version) + "\n major 1\nend\n";
        // Newer files get one local so that FUNC carries a code-locals record for the last four
        // rows to damage.
        text += d.version > 14 ? "code main locals 1\n .local 0 i\n" : "code main\n";
        text +=
            " push.v self $a$\n push.v self $a$\n call.i kiln_test_load_f 0\n call.i kiln_test_load_f 0\n exit.i\n"
            "end\ncode other\n exit.i\nend\n";
        std::vector<uint8_t> f = Build(text);
        auto chunks = Chunks(f);
        d.apply(f, chunks);
        // Exactly the file's bytes: a read past them is a read past the buffer.
        std::vector<uint8_t> exact(f);
        exact.shrink_to_fit();
        std::string output;
        // Every row must be refused with status 1, with both the common heading and its own
        // message on the console.
        EXPECT_FALSE(LoadAll(exact, &output));
        EXPECT_EQ(ExitStatus(), 1);
        EXPECT_NE(output.find("Error on load\n"), std::string::npos) << output;
        EXPECT_NE(output.find(d.message), std::string::npos) << output;
        ResetErrorState();
        ExitStatus() = -1;
        // TearDown runs only once per test, so the tables and the loader state are cleared here
        // before the next row.
        Variable_FreeTables();
        CodeLoad_Reset();
    }
}

} // namespace
