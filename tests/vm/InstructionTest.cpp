// The instruction word: field accessors, type and opcode tables, the
// older-format remap, and the one-line listing with its column rules.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Support_Console.h"
#include "vm/VM_Instruction.h"

namespace {

// Records each Output call as one formatted string, so a test can compare whole listing lines.
struct RecordingConsole final : tagIConsole {
    void Output(const char* format, ...) override __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        va_list copy;
        va_copy(copy, args);
        // The length is measured on a copy because a va_list can be walked only once; the second
        // vsnprintf writes n characters plus the terminator, which fits in the string's size() + 1
        // buffer.
        int n = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string text(static_cast<size_t>(n), '\0');
        vsnprintf(text.data(), text.size() + 1, format, args);
        va_end(args);
        lines.push_back(text);
    }
    std::vector<std::string> lines;
};

// Bytes go out low byte first, so word 0x84020005 becomes 05 00 02 84, the order the listing's hex
// column shows them in.
std::vector<uint8_t> Bytes(const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}

// The address column of a listing line: the low 32 bits of where the
// instruction lies in memory.
std::string AddressColumn(const uint8_t* at)
{
    // The address differs from run to run, so expected lines are built from the buffer's actual
    // address instead of being written out.
    char text[16];
    snprintf(text, sizeof text, "[%08x] ", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at)));
    return text;
}

// Each fake names one or two ids and answers null for any other, so listings exercise both the
// named and the unnamed paths.
const char* BuiltinName(int32_t index) { return index == 5 ? "show_debug_message" : nullptr; }
const char* VariableName(int32_t id) { return id == 7 ? "room" : id == 3 ? "x" : nullptr; }
const char* StringText(int32_t index) { return index == 1 ? "hi there" : nullptr; }
const char* DebugString(int32_t index) { return index == 0 ? "dbg" : nullptr; }

// Saves the global listing hooks and puts them back after each test so the fakes do not leak into
// other suites.
class ListingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = g_VMListingHooks;
        g_VMListingHooks.builtinName = BuiltinName;
        g_VMListingHooks.variableName = VariableName;
        g_VMListingHooks.stringText = StringText;
        g_VMListingHooks.debugString = DebugString;
    }
    void TearDown() override { g_VMListingHooks = saved_; }

    VMListingHooks saved_;
};

TEST(InstructionTest, WordFields)
{
    // Traced from the expectation: the opcode 0x15 is in the top byte, the two types share the
    // next byte (type1 in its low nibble), and the kind shifted left by 8 fills the low half,
    // giving 0x15020300.
    uint32_t w = VMI_Make(VMOP_SET, VMT_INT, VMT_DOUBLE, VMCMP_EQ << 8);
    EXPECT_EQ(w, 0x15020300u);
    EXPECT_EQ(VMI_Opcode(w), 0x15u);
    // Opcodes 0xD9 and 0x99 both reach the call handler.
    EXPECT_EQ(VMI_Handler(0xD9020001u), static_cast<uint32_t>(VMH_CALL));
    EXPECT_EQ(VMI_Handler(0x99050001u), static_cast<uint32_t>(VMH_CALL));
    EXPECT_EQ(VMI_Type1(w), static_cast<uint32_t>(VMT_INT));
    EXPECT_EQ(VMI_Type2(w), static_cast<uint32_t>(VMT_DOUBLE));
    EXPECT_EQ(VMI_Kind(w), static_cast<uint32_t>(VMCMP_EQ));
    EXPECT_FALSE(VMI_HasOperand(w));
    EXPECT_TRUE(VMI_HasOperand(0xC0020000u));
    // The immediate is the low 16 bits read as signed: 0xFFFF is -1 and 0x7FFF is 32767.
    EXPECT_EQ(VMI_Immediate(0x8402FFFFu), -1);
    EXPECT_EQ(VMI_Immediate(0x84027FFFu), 32767);

    // Branch offsets: signed 23-bit word counts from the branch itself.
    EXPECT_EQ(VMI_BranchWords(0xB67FFFFFu), -1);
    // Bit 22 is the sign of the 23-bit field, so 0x3FFFFF is the largest forward offset and
    // 0x400000 the most negative.
    EXPECT_EQ(VMI_BranchWords(0xB63FFFFFu), VMI_BRANCH_MAX);
    EXPECT_EQ(VMI_BranchWords(0xB6400000u), VMI_BRANCH_MIN);
    EXPECT_EQ(VMI_BranchWords(0xBA800003u), 3);  // bit 23 (struct form) is not part of it
    // The target is counted in bytes: 8 + 4 × (-1) = 4.
    EXPECT_EQ(VMI_BranchTarget(8, 0xB67FFFFFu), 4);
    EXPECT_EQ(VMI_BranchTarget(8, 0xB6000000u), 8);  // offset 0 is the branch itself
    // -2 in 23 bits is 0x7FFFFE, placed under opcode 0xB6.
    EXPECT_EQ(VMI_MakeBranch(VMOP_B, -2), 0xB67FFFFEu);
    // The target flag lies in the opcode byte: 0xB6 and 0xBB carry it and 0x9C does not; the
    // "unknown with target" listing row prints a target for any word that carries it.
    EXPECT_TRUE(0xB6000000u & VMI_TARGET_FLAG);
    EXPECT_TRUE(0xBB000000u & VMI_TARGET_FLAG);
    EXPECT_FALSE(0x9C000000u & VMI_TARGET_FLAG);
}

TEST(InstructionTest, TypeTables)
{
    struct Row {
        const char* suffix;
        int loaderOperand, runOperand, item;
    };
    // Three size tables are checked against each other: type 7 (".ds") has no operand for the
    // loader but 4 bytes for the run loop, which is why the listing steps over a word after
    // push.ds.
    const Row rows[16] = {
        {".d", 8, 8, 8}, {".f", 4, 4, 4}, {".i", 4, 4, 4}, {".l", 8, 8, 8}, {".b", 4, 4, 4}, {".v", 4, 4, 16},
        {".s", 4, 4, 8}, {".ds", 0, 4, 0}, {".~", 0, 0, 0}, {".u", 0, 0, 0}, {"", 0, 0, 0}, {"", 0, 0, 0},
        {"", 0, 0, 0},   {"", 0, 0, 0},   {"", 0, 0, 0},   {".e", 0, 0, 0},
    };
    for (uint32_t t = 0; t < 16; ++t) {
        SCOPED_TRACE(t);
        EXPECT_STREQ(TypeSuffix(t), rows[t].suffix);
        EXPECT_EQ(OperandSize(t), rows[t].loaderOperand);
        EXPECT_EQ(g_VMOperandSize[t], rows[t].runOperand);
        EXPECT_EQ(ItemSize(t), rows[t].item);
    }
    // Types outside the table answer an empty suffix and size 0.
    EXPECT_STREQ(TypeSuffix(16), "");
    EXPECT_EQ(OperandSize(99), 0);
}

TEST(InstructionTest, OpcodeNamesCoverTheTableAndNothingElse)
{
    struct Row {
        uint32_t op;
        const char* name;
    };
    const Row known[] = {
        {0x05, "popv"},   {0x07, "conv"},   {0x08, "mul"},    {0x09, "div"},    {0x0A, "rem"},
        {0x0B, "mod"},    {0x0C, "add"},    {0x0D, "sub"},    {0x0E, "and"},    {0x0F, "or"},
        {0x10, "xor"},    {0x11, "neg"},    {0x12, "not"},    {0x13, "shl"},    {0x14, "shr"},
        {0x15, "set"},    {0x45, "pop"},    {0x80, "pushv"},  {0x84, "push.i"}, {0x86, "dup"},
        {0x99, "call"},   {0xD9, "call"},   {0x9C, "ret"},    {0x9D, "exit"},   {0x9E, "popz"},
        {0xB6, "b"},      {0xB7, "bt"},     {0xB8, "bf"},     {0xBA, "pushenv"}, {0xBB, "popenv"},
        {0xC0, "push"},   {0xC1, "push.l"}, {0xC2, "push.g"}, {0xC3, "push.b"}, {0xFF, "break"},
    };
    // All 256 opcodes are checked, so any opcode outside the known table must read "unknown".
    for (uint32_t op = 0; op < 256; ++op) {
        const char* expected = "unknown";
        for (const Row& r : known)
            if (r.op == op)
                expected = r.name;
        EXPECT_STREQ(OpcodeName(op, 0), expected) << std::hex << op;
    }
    const char* const subOps[] = {"restorearef", "savearef", "setstatic", "isstaticok", "setowner",
                                  "pushac",      "popaf",    "pushaf",    "chkindex"};
    // With opcode 0xFF, the immediates 0xFFF7 to 0xFFFF name the nine sub-operations in order; any
    // other immediate reads "break".
    for (uint32_t i = 0; i < 9; ++i)
        EXPECT_STREQ(OpcodeName(0xFF, 0xFFF7 + i), subOps[i]);
    EXPECT_STREQ(OpcodeName(0xFF, 0xFFF6), "break");
    EXPECT_STREQ(OpcodeName(0xFF, 0x1234), "break");
    EXPECT_STREQ(OpcodeName(0xC0, 0xFFFF), "push");  // the immediate names only break's operations
}

TEST(InstructionTest, OlderFormatRemap)
{
    // The table is indexed by the older opcode's low 5 bits; entries 18 to 22 all map to 21
    // (0x15).
    const uint8_t expected[32] = {0,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                  20, 21, 21, 21, 21, 21, 21, 22, 23, 24, 25, 26, 27, 28, 29, 31};
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(g_VMOldOpcodeRemap[i], expected[i]) << i;

    struct Case {
        uint32_t older, newer;
    };
    // The low 5 bits go through the table and the top 3 bits stay, so 0xB7 (low bits 23) becomes
    // 22 with 0xA0 kept, giving 0xB6; older 0x11 to 0x16 also gain kind old - 0x10 in bits 8 to
    // 15.
    const Case cases[] = {
        {0x13220000u, 0x15220300u},  // comparison 0x13: set with kind 3
        {0x11000000u, 0x15000100u},  // 0x11 .. 0x16: kinds 1 .. 6
        {0x16550000u, 0x15550600u},
        {0xC0020005u, 0xC0020005u},  // 0 stays 0, top bits and low 24 bits kept
        {0x41550001u, 0x45550001u},  // older pop (1) -> 5 with the operand flag kept
        {0xB7001234u, 0xB6001234u},  // older 0x17 -> 0x16 (b)
        {0x0F000000u, 0x13000000u},
        {0xFFFF0000u, 0xFFFF0000u},  // 31 -> 31
    };
    for (const Case& c : cases)
        EXPECT_EQ(VMI_RemapOldWord(c.older), c.newer) << std::hex << c.older;
}

// One listing line per row: the words at offset 0 (or the row's offset), and
// the line after its address column, formatted by hand.
struct ListingRow {
    // next is the byte offset ListInstruction must return, the offset after the instruction and
    // its operand.
    const char* name;
    std::vector<uint32_t> words;
    int offset;
    const char* expected;
    int next;
};

TEST_F(ListingTest, LinesMatchHandFormatting)
{
    const ListingRow rows[] = {
        // 4 bytes: column 19 -> 17 blanks; 36 + "push.i" + 1 suffix = 44 -> 2 blanks.
        {"pushi", {0x84020005u}, 0, "00000000 : 05000284                 push.i.i  5\n", 4},
        {"pushi minus one", {0x8402FFFFu}, 0, "00000000 : ffff0284                 push.i.i  -1\n", 4},
        // 12 bytes: column 35 -> 1 blank; 36 + 4 + 2 = 42 -> 4 blanks.
        {"push double", {0xC0000000u, 0x00000000u, 0x40040000u}, 0,
         "00000000 : 000000c00000000000000440 push.d    2.500000\n", 12},
        {"push float", {0xC0010000u, 0x3FC00000u}, 0, "00000000 : 000001c00000c03f         push.f    1.500000\n", 8},
        {"push int", {0xC0020000u, 0xFFFFFFFEu}, 0, "00000000 : 000002c0feffffff         push.i    -2\n", 8},
        {"push long", {0xC0030000u, 0x00000002u, 0x00000001u}, 0,
         "00000000 : 000003c00200000001000000 push.l    4294967298\n", 12},
        {"push bool true", {0xC0040000u, 1u}, 0, "00000000 : 000004c001000000         push.b    true\n", 8},
        {"push bool two", {0xC0040000u, 2u}, 0, "00000000 : 000004c002000000         push.b    false\n", 8},
        {"push variable", {0xC005FFFFu, 0xA0000003u}, 0, "00000000 : ffff05c0030000a0         push.v    $x$\n", 8},
        // Bit 29 of the operand clear (instance from the stack): no name.
        {"push variable stack", {0xC0050000u, 0x80000003u}, 0,
         "00000000 : 000005c003000080         push.v    $unknown$\n", 8},
        {"push variable no name", {0xC005FFFFu, 0xA0000009u}, 0,
         "00000000 : ffff05c0090000a0         push.v    $unknown$\n", 8},
        {"push builtin var", {0xC305FFFAu, 0xA0000007u}, 0,
         "00000000 : faff05c3070000a0         push.b.v  $room$\n", 8},
        {"push string", {0xC0060000u, 1u}, 0, "00000000 : 000006c001000000         push.s    \"hi there\"\n", 8},
        {"push string missing", {0xC0060000u, 9u}, 0, "00000000 : 000006c009000000         push.s    \"\"\n", 8},
        // The debugger's strings: the operand is stepped over as the run loop does.
        {"push debug string", {0xC0070000u, 0u}, 0, "00000000 : 000007c000000000         push.ds    \"dbg\"\n", 8},
        {"push immediate", {0xC00FFFFBu}, 0, "00000000 : fbff0fc0                 push.e    -5\n", 4},
        {"pop", {0x4555FFF9u, 0xA0000003u}, 0, "00000000 : f9ff5545030000a0         pop.v.v   $x$\n", 8},
        {"popv", {0x0555FFF6u}, 0, "00000000 : f6ff5505                 popv.v.v  \n", 4},
        {"conv", {0x07520000u}, 0, "00000000 : 00005207                 conv.i.v  \n", 4},
        {"set", {0x15020300u}, 0, "00000000 : 00030215                 set.i.d   \n", 4},
        // Types 10 to 14 print no suffix but count in the column.
        {"add no suffix", {0x0CAA0000u}, 0, "00000000 : 0000aa0c                 add   \n", 4},
        {"call builtin", {0xD9020001u, 5u}, 0,
         "00000000 : 010002d905000000         call.i    show_debug_message\n", 8},
        {"call script", {0xD9020002u, 100003u}, 0, "00000000 : 020002d9a3860100         call.i    100003\n", 8},
        {"call unnamed builtin", {0xD9020000u, 6u}, 0, "00000000 : 000002d906000000         call.i    6\n", 8},
        {"callv", {0x99050002u}, 0, "00000000 : 02000599                 call.v    \n", 4},
        {"ret", {0x9C050000u}, 0, "00000000 : 0000059c                 ret.v     \n", 4},
        {"dup", {0x86059001u}, 0, "00000000 : 01900586                 dup.v     \n", 4},
        // 36 + 1 = 37 -> 9 blanks; the target is offset + 4 x (low 23 bits).
        {"branch back", {0x00000000u, 0x00000000u, 0xB67FFFFFu}, 8,
         "00000008 : ffff7fb6                 b         0x00000004\n", 12},
        {"branch forward", {0xB7000003u}, 0, "00000000 : 030000b7                 bt        0x0000000c\n", 4},
        {"pushenv struct", {0xBA800002u}, 0, "00000000 : 020080ba                 pushenv   0x00000008\n", 4},
        // The break-out form's offset bits read as a far target.
        {"popenv breakout", {0xBBF00000u}, 0, "00000000 : 0000f0bb                 popenv    0xffc00000\n", 4},
        // Mnemonics longer than 9 leave no blanks before the operand.
        {"chkindex", {0xFF0FFFFFu}, 0, "00000000 : ffff0fff                 chkindex  -1\n", 4},
        {"isstaticok", {0xFF0FFFFAu}, 0, "00000000 : faff0fff                 isstaticok-6\n", 4},
        {"restorearef", {0xFF0FFFF7u}, 0, "00000000 : f7ff0fff                 restorearef-9\n", 4},
        {"breakpoint", {0xFFFF0000u}, 0, "00000000 : 0000ffff                 break     0\n", 4},
        {"unknown two suffixes", {0x01020000u}, 0, "00000000 : 00000201                 unknown.i.d\n", 4},
        {"unknown one suffix", {0x81050000u}, 0, "00000000 : 00000581                 unknown.v \n", 4},
        {"unknown with target", {0x20000002u}, 0, "00000000 : 02000020                 unknown   0x00000008\n", 4},
    };
    // Each row is listed on its own, and the expected text follows the address column for that
    // row's offset within the buffer.
    for (const ListingRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> code = Bytes(row.words);
        RecordingConsole console;
        // For "branch back" the listing starts at byte 8, so a single word yields next = 12.
        int next = ListInstruction(code.data(), static_cast<int>(code.size()), row.offset, &console);
        EXPECT_EQ(next, row.next);
        ASSERT_EQ(console.lines.size(), 1u);
        EXPECT_EQ(console.lines[0], AddressColumn(code.data() + row.offset) + row.expected);
    }
}

TEST_F(ListingTest, NoHooksPrintNumbersAndEmptyTexts)
{
    // With every hook null, the call prints its raw index 5, the variable prints $unknown$, and
    // the string prints as empty quotes.
    g_VMListingHooks = VMListingHooks();
    std::vector<uint8_t> code = Bytes({0xD9020001u, 5u, 0xC005FFFFu, 0xA0000003u, 0xC0060000u, 1u});
    RecordingConsole console;
    // ListCode walks the buffer instruction by instruction, so the three lines start at offsets 0,
    // 8 and 16.
    ListCode(code.data(), static_cast<int>(code.size()), &console);
    ASSERT_EQ(console.lines.size(), 3u);
    EXPECT_EQ(console.lines[0], AddressColumn(code.data()) + "00000000 : 010002d905000000         call.i    5\n");
    EXPECT_EQ(console.lines[1], AddressColumn(code.data() + 8) + "00000008 : ffff05c0030000a0         push.v    $unknown$\n");
    EXPECT_EQ(console.lines[2], AddressColumn(code.data() + 16) + "00000010 : 000006c001000000         push.s    \"\"\n");
}

TEST_F(ListingTest, ListCodeStepsOverOperandsAndStopsAtCutInstructions)
{
    // push.ds carries a 4-byte operand the run loop steps over, so the word
    // after it is listed as the next instruction.
    std::vector<uint8_t> code = Bytes({0xC0070000u, 0u, 0x9C050000u, 0xC0000000u, 0x00000000u});
    // The buffer ends at 22 bytes: push.d at offset 12 needs 4 + 8 bytes, but only 10 remain.
    code.push_back(0x04);
    code.push_back(0x40);  // a double operand cut after 6 of its 8 bytes
    RecordingConsole console;
    ListCode(code.data(), static_cast<int>(code.size()), &console);
    ASSERT_EQ(console.lines.size(), 3u);
    EXPECT_NE(console.lines[0].find("push.ds    \"dbg\""), std::string::npos) << console.lines[0];
    EXPECT_NE(console.lines[1].find("00000008 : 0000059c"), std::string::npos) << console.lines[1];
    // The cut instruction lists the bytes there are and no operand.
    EXPECT_EQ(console.lines[2], AddressColumn(code.data() + 12) + "0000000c : 000000c0000000000440     push.d    \n");

    // A partial word at the end is listed as its bytes.
    std::vector<uint8_t> tail = Bytes({0x9C050000u});
    // After ret at offset 0, one byte remains at offset 4; it is not a whole word, so it is
    // printed as its byte alone.
    tail.push_back(0xAB);
    console.lines.clear();
    ListCode(tail.data(), static_cast<int>(tail.size()), &console);
    ASSERT_EQ(console.lines.size(), 2u);
    EXPECT_EQ(console.lines[1], AddressColumn(tail.data() + 4) + "00000004 : ab\n");
}

TEST_F(ListingTest, LongPiecesAreCutAtTheScratchBuffer)
{
    // Each piece is formatted into 4,096 bytes: a longer string is cut there.
    static std::string longText(5000, 'a');
    // A captureless lambda can serve as the hook only because longText is static, which also keeps
    // its text alive while the listing reads it.
    g_VMListingHooks.stringText = [](int32_t) { return longText.c_str(); };
    std::vector<uint8_t> code = Bytes({0xC0060000u, 0u});
    RecordingConsole console;
    ListInstruction(code.data(), static_cast<int>(code.size()), 0, &console);
    ASSERT_EQ(console.lines.size(), 1u);
    std::string prefix = AddressColumn(code.data()) + "00000000 : 000006c000000000         push.s    ";
    // The opening quote plus 4094 'a' make 4095 characters, and with the terminator they fill the
    // 4096-byte buffer, so the closing quote is lost.
    EXPECT_EQ(console.lines[0], prefix + "\"" + std::string(4094, 'a') + "\n");
}

}  // namespace
