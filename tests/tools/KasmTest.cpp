// kasm: every instruction form assembles and disassembles to the same text,
// the words are the ones the instruction format fixes, labels resolve both
// ways, the side tables are collected, and bad input gives errors with line
// numbers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Kasm.h"
#include "foundation/Support_Console.h"
#include "vm/VM_Instruction.h"

namespace {

std::vector<uint32_t> KasmWords(const KasmProgram& program)
{
    // Joins each four code bytes into a little-endian word; any bytes after the last whole word
    // are dropped.
    std::vector<uint32_t> words(program.code.size() / 4);
    for (size_t i = 0; i < words.size(); ++i)
        for (int b = 0; b < 4; ++b)
            words[i] |= static_cast<uint32_t>(program.code[i * 4 + b]) << (8 * b);
    return words;
}

// The reverse of KasmWords: each word becomes four bytes, low byte first.
std::vector<uint8_t> Bytes(const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}

// One "line N: message" line per error; EveryBadLineIsReportedInLineOrder compares this text
// whole.
std::string ErrorsText(const std::vector<KasmError>& errors)
{
    std::string text;
    for (const KasmError& e : errors)
        text += "line " + std::to_string(e.line) + ": " + e.message + "\n";
    return text;
}

KasmProgram AssembleOk(const std::string& text, const KasmHooks* hooks = nullptr)
{
    KasmProgram program;
    std::vector<KasmError> errors;
    // A failure is recorded without stopping the test, and the program is returned all the same.
    EXPECT_TRUE(Kasm_Assemble(text, program, errors, hooks)) << ErrorsText(errors) << text;
    return program;
}

std::string DisassembleOk(const KasmProgram& program, const KasmHooks* hooks = nullptr)
{
    std::string text, error;
    // Same non-fatal check as AssembleOk; on failure the returned text is whatever the
    // disassembler left.
    EXPECT_TRUE(Kasm_Disassemble(program, text, error, hooks)) << error;
    return text;
}

// A console that keeps each Output call's formatted text as one entry, so a test can count and
// read what ListInstruction printed.
struct ListingConsole final : tagIConsole {
    void Output(const char* format, ...) override __attribute__((format(printf, 2, 3)))
    {
        // vsnprintf cuts longer text at 8191 characters and always terminates the buffer.
        char text[8192];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        lines.push_back(text);
    }
    std::vector<std::string> lines;
};

// Every instruction form: the mnemonic with each type suffix the
// instruction takes, and one operand text. A row expands to every
// combination of its t1 and t2 lists.
struct FormRow {
    const char* mnemonic;
    // An empty list gives the bare mnemonic with no suffix.
    std::vector<const char*> t1;
    // An empty list gives one-suffix forms; otherwise every t1 is paired with every t2.
    std::vector<const char*> t2;
    // Appended after one space; an empty string gives a line with no operands and no trailing
    // space.
    const char* operands;
};

// Seven item types. In ExactInstructionWords their push opcodes, 0xC0000000 to 0xC0060000, show
// these as type codes 0 to 6, in this order.
const std::vector<const char*> kItems = {"d", "f", "i", "l", "b", "v", "s"};
// pop's second suffixes: the item types without f, plus ~ and u.
const std::vector<const char*> kStores = {"d", "i", "l", "b", "v", "s", "~", "u"};

std::vector<FormRow> FormRows()
{
    // Each push row is one operand syntax: instance keywords, raw instance numbers, the
    // stack+100000 form, the array and bit27 markers, escaped string text, and the l, g, b and i
    // variants.
    std::vector<FormRow> rows = {
        {"push", {"d"}, {}, "-0.125"},
        {"push", {"d"}, {}, "1e+300"},
        {"push", {"f"}, {}, "1.5"},
        {"push", {"i"}, {}, "-70000"},
        {"push", {"l"}, {}, "-9000000000"},
        {"push", {"b"}, {}, "true"},
        {"push", {"b"}, {}, "false"},
        {"push", {"v"}, {}, "self $x$"},
        {"push", {"v"}, {}, "other $x$[]"},
        {"push", {"v"}, {}, "stack $x$[] array"},
        {"push", {"v"}, {}, "stack+100000 $x$ bit27"},
        {"push", {"v"}, {}, "-9 $x$"},
        {"push", {"v"}, {}, "100003 $x$[] array bit27"},
        {"push", {"v"}, {}, "all $#123$"},
        {"push", {"s"}, {}, "\"text with \\\"quotes\\\" and \\n\""},
        {"push", {"ds"}, {}, "\"debugger text\""},
        {"push", {"e"}, {}, "-5"},
        {"pushv", {"v"}, {}, "-9"},
        {"push.l", {"v"}, {}, "local $i$"},
        {"push.g", {"v"}, {}, "global $g$"},
        {"push.b", {"v"}, {}, "builtin $room$"},
        {"push.i", {"i"}, {}, "-32768"},
        {"pop", {"v", "i"}, kStores, "self $x$"},
        {"pop", {"e"}, kItems, "4 -1"},
        {"popv", {"v", "i"}, kStores, "-10"},
        {"dup", kItems, {}, "3"},
        {"dup", kItems, {}, "swap 1 2"},
        {"set", kItems, kItems, "eq"},
        {"set", {"v"}, {"v"}, "lt"},
        {"set", {"v"}, {"v"}, "le"},
        {"set", {"v"}, {"v"}, "ne"},
        {"set", {"v"}, {"v"}, "ge"},
        {"set", {"v"}, {"v"}, "gt"},
        {"set", {"v"}, {"v"}, "jslt"},
        {"set", {"v"}, {"v"}, "jsgt"},
        {"set", {"v"}, {"v"}, "jsle"},
        {"set", {"v"}, {"v"}, "jsge"},
        {"set", {"v"}, {"v"}, "in"},
        {"set", {"v"}, {"v"}, "looseeq"},
        {"set", {"v"}, {"v"}, "loosene"},
        {"set", {"v"}, {"v"}, "stricteq"},
        {"set", {"v"}, {"v"}, "strictne"},
        {"set", {"v"}, {"v"}, "0"},
        {"add", {"v"}, {"v"}, "1"},
        {"add", {"v"}, {"v"}, "2"},
        {"and", {"v"}, {"v"}, "15"},
        {"call", {"i"}, {}, "show_debug_message 1"},
        {"call", {"i"}, {}, "100003 0"},
        {"call", {"v"}, {}, "2"},
        {"ret", {"d", "f", "i", "l", "b", "v", "s", "e"}, {}, ""},
        {"exit", {"d", "f", "i", "l", "b", "v", "s", "e"}, {}, ""},
        {"popz", kItems, {}, ""},
        {"b", {}, {}, "L0"},
        {"bt", {}, {}, "L0"},
        {"bf", {}, {}, "L0"},
        {"b", {}, {}, "-4194304"},
        {"pushenv", {}, {}, "L0"},
        {"pushenv", {}, {}, "L0 struct"},
        {"popenv", {}, {}, "L0"},
        {"popenv", {}, {}, "breakout"},
        {"break", {}, {}, "0"},
        {"break", {}, {}, "-10"},
        {"break", {}, {}, "4660"},
    };
    // Each of these 14 mnemonics takes two item suffixes and no operand, giving 14 * 7 * 7 = 686
    // lines; add also has rows above with a mode operand.
    for (const char* m : {"conv", "mul", "div", "rem", "mod", "add", "sub", "and", "or", "xor", "neg", "not", "shl",
                          "shr"})
        rows.push_back({m, kItems, kItems, ""});
    // These take neither a suffix nor an operand.
    for (const char* m : {"restorearef", "savearef", "setstatic", "isstaticok", "setowner", "pushac", "popaf",
                          "pushaf", "chkindex"})
        rows.push_back({m, {}, {}, ""});
    return rows;
}

std::vector<std::string> FormLines()
{
    // Expands each row into one line per suffix combination. For example, the pop row with t1 {v,
    // i} and kStores gives 2 * 8 = 16 lines, from "pop.v.d self $x$" to "pop.i.u self $x$".
    std::vector<std::string> lines;
    for (const FormRow& row : FormRows()) {
        std::vector<std::string> heads;
        if (row.t1.empty())
            heads.push_back(row.mnemonic);
        for (const char* t1 : row.t1) {
            if (row.t2.empty())
                heads.push_back(std::string(row.mnemonic) + "." + t1);
            for (const char* t2 : row.t2)
                heads.push_back(std::string(row.mnemonic) + "." + t1 + "." + t2);
        }
        for (const std::string& head : heads)
            lines.push_back(row.operands[0] ? head + " " + row.operands : head);
    }
    return lines;
}

TEST(KasmTest, EveryFormAssemblesAndDisassemblesToTheSameText)
{
    std::vector<std::string> lines = FormLines();
    // The loops alone give 686 lines, so the bound catches a table that stopped expanding.
    ASSERT_GT(lines.size(), 400u);
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // Branch forms go to a label on themselves.
        std::string text = (line.find("L0") != std::string::npos ? "L0:\n" : "") + ("    " + line + "\n");
        KasmProgram program = AssembleOk(text);
        // The disassembler must give back the exact input text, label line included.
        EXPECT_EQ(DisassembleOk(program), text);

        // The text's mnemonic and suffixes are the listing's.
        ListingConsole console;
        int next = ListInstruction(program.code.data(), static_cast<int>(program.code.size()), 0, &console);
        // The instruction must fill the whole code, so the next offset the listing returns is the
        // code size.
        EXPECT_EQ(next, static_cast<int>(program.code.size()));
        ASSERT_EQ(console.lines.size(), 1u);
        std::string head = line.substr(0, line.find(' '));
        // The listing prints the mnemonic and its suffixes starting at column 47 of its line.
        EXPECT_EQ(console.lines[0].substr(47, head.size()), head) << console.lines[0];
    }
}

TEST(KasmTest, WholeProgramRoundTrip)
{
    // Forward and backward labels, a label at the end, strings shared by two
    // instructions.
    const std::string text =
        "L0:\n"
        "    push.v self $count$\n"
        "    push.i.i 10\n"
        "    set.v.i lt\n"
        "    bf L52\n"
        "    push.s \"step\"\n"
        "    call.i show_debug_message 1\n"
        "    popz.v\n"
        "    push.s \"step\"\n"
        "    b L0\n"
        "L52:\n"
        "    exit.i\n"
        "L56:\n"
        "    pushenv L68\n"
        "    popenv L56\n"
        "    b L56\n"
        "L68:\n";
    // Labels are byte offsets. push.v, push.s and call.i take 8 bytes each, and the other
    // instructions take 4, so exit.i falls at 52 and the end at 68; this is why the disassembler's
    // generated names match these.
    KasmProgram program = AssembleOk(text);
    EXPECT_EQ(DisassembleOk(program), text);
    // Both pushes of "step" share a single string table entry.
    EXPECT_EQ(program.strings, std::vector<std::string>{"step"});
}

struct WordRow {
    const char* line;
    std::vector<uint32_t> words;
};

// Type codes as the rows show them: d 0, f 1, i 2, l 3, b 4, v 5, s 6, ds 7, e 15. For example,
// conv.i.v is 0x07520000: opcode 0x07, t1 2 in bits 16-19, and t2 5 in bits 20-23.
TEST(KasmTest, ExactInstructionWords)
{
    // Checked by hand against the word layout: opcode byte, t2 in bits
    // 20-23, t1 in 16-19, immediate in 0-15; operands follow little-endian.
    const WordRow rows[] = {
        {"push.i.i 5", {0x84020005u}},
        {"push.i.i -1", {0x8402FFFFu}},
        {"push.d 2.5", {0xC0000000u, 0x00000000u, 0x40040000u}},
        {"push.f 1.5", {0xC0010000u, 0x3FC00000u}},
        {"push.i -2", {0xC0020000u, 0xFFFFFFFEu}},
        {"push.i 0xFFFFFFFF", {0xC0020000u, 0xFFFFFFFFu}},
        {"push.l 0x100000002", {0xC0030000u, 0x00000002u, 0x00000001u}},
        {"push.l -1", {0xC0030000u, 0xFFFFFFFFu, 0xFFFFFFFFu}},
        {"push.b true", {0xC0040000u, 1u}},
        {"push.s \"a\"", {0xC0060000u, 0u}},
        {"push.ds \"a\"", {0xC0070000u, 0u}},
        {"push.e -5", {0xC00FFFFBu}},
        // Variable operands: instance in the immediate, reference word with
        // bit 31 no index, 30 +100000, 29 immediate instance, 28 array.
        {"push.v self $#7$", {0xC005FFFFu, 0xA0000007u}},
        {"push.v stack $#7$[]", {0xC0050000u, 0x00000007u}},
        {"push.v stack+100000 $#7$", {0xC0050000u, 0xC0000007u}},
        {"push.v 100003 $#7$[] array", {0xC0050003u, 0x70000007u}},
        {"push.v 67232 $#7$", {0xC0058000u, 0xE0000007u}},
        {"push.v -9 $#0$ bit27", {0xC005FFF7u, 0xA8000000u}},
        {"push.v global $#134217727$", {0xC005FFFBu, 0xA7FFFFFFu}},
        {"push.l.v local $#3$", {0xC105FFF9u, 0xA0000003u}},
        {"push.g.v global $#3$", {0xC205FFFBu, 0xA0000003u}},
        {"push.b.v builtin $#3$", {0xC305FFFAu, 0xA0000003u}},
        {"pushv.v -9", {0x8005FFF7u}},
        {"pop.v.v local $#5$", {0x4555FFF9u, 0xA0000005u}},  // the local-pop fast path's 0x55FFF9
        {"pop.i.d self $#5$", {0x4502FFFFu, 0xA0000005u}},
        {"pop.v.~ -12 $#5$", {0x4585FFF4u, 0xA0000005u}},
        {"pop.e.v 4 0", {0x455F0004u}},
        {"pop.e.i -1 2", {0x452F02FFu}},
        {"popv.v.v -10", {0x0555FFF6u}},
        {"dup.i 0", {0x86020000u}},
        {"dup.v swap 1 2", {0x86059001u}},
        {"dup.i swap 2047 15", {0x8602FFFFu}},
        {"conv.i.v", {0x07520000u}},  // the int-to-value fast path's 0x52
        {"add.v.v 2", {0x0C550200u}},
        {"rem.i.i", {0x0A220000u}},
        {"set.i.d eq", {0x15020300u}},
        {"set.s.s strictne", {0x15660F00u}},
        {"b 0", {0xB6000000u}},
        {"b -1", {0xB67FFFFFu}},
        {"bt 4194303", {0xB73FFFFFu}},
        {"bf -4194304", {0xB8400000u}},
        {"pushenv 2 struct", {0xBA800002u}},
        {"popenv -3", {0xBB7FFFFDu}},
        {"popenv breakout", {0xBBF00000u}},
        {"call.i 100003 2", {0xD9020002u, 100003u}},
        {"call.v 3", {0x99050003u}},
        {"ret.v", {0x9C050000u}},
        {"ret.e", {0x9C0F0000u}},
        {"exit.i", {0x9D020000u}},
        {"popz.v", {0x9E050000u}},
        {"break 0", {VMI_STEP_WORD}},
        {"break 0x1234", {0xFF0F1234u}},
        {"break -10", {0xFF0FFFF6u}},
        {"chkindex", {0xFF0FFFFFu}},
        {"chkindex -1", {0xFF0FFFFFu}},
        {"pushaf 0xFFFE", {0xFF0FFFFEu}},
        {"restorearef", {0xFF0FFFF7u}},
        {".word 0xFFFF0000 7", {VMI_BREAKPOINT_WORD, 7u}},
    };
    for (const WordRow& row : rows) {
        SCOPED_TRACE(row.line);
        KasmProgram program = AssembleOk(row.line);
        // The row's words, written low byte first, must equal the code exactly. In the branch rows
        // the low 23 bits are a signed word offset, so b -1 is 0x7FFFFF and bf -4194304 is
        // 0x400000.
        EXPECT_EQ(program.code, Bytes(row.words));
    }
}

TEST(KasmTest, LabelsForwardAndBackward)
{
    const std::string text =
        "top:                ; offset 0\n"
        "    push.i.i 1\n"
        "    bt done         ; 4 -> 16: +3 words\n"
        "again: b top        ; 8 -> 0: -2 words\n"
        "    push.i.i 2\n"
        "done:\n"
        "    exit.i          ; 16\n"
        "end:\n";
    KasmProgram program = AssembleOk(text);
    // bt at 4 jumps +3 words to byte 16, and b at 8 jumps -2 words back to 0; both offsets count
    // from the branch's own position.
    EXPECT_EQ(KasmWords(program),
              (std::vector<uint32_t>{0x84020001u, 0xB7000003u, 0xB67FFFFEu, 0x84020002u, 0x9D020000u}));
    using Label = std::pair<std::string, int32_t>;
    // Every label is recorded with its byte offset, including end at 20, which equals the code
    // size.
    EXPECT_EQ(program.labels, (std::vector<Label>{{"top", 0}, {"again", 8}, {"done", 16}, {"end", 20}}));
    // The program's labels keep their names, used or not.
    EXPECT_EQ(DisassembleOk(program),
              "top:\n"
              "    push.i.i 1\n"
              "    bt done\n"
              "again:\n"
              "    b top\n"
              "    push.i.i 2\n"
              "done:\n"
              "    exit.i\n"
              "end:\n");
    // Bare code words: branch targets get offset names.
    KasmProgram bare;
    bare.code = program.code;
    // Without the program's labels, only branch targets get names, L plus their byte offset, so
    // nothing is printed for offsets 8 and 20.
    EXPECT_EQ(DisassembleOk(bare),
              "L0:\n"
              "    push.i.i 1\n"
              "    bt L16\n"
              "    b L0\n"
              "    push.i.i 2\n"
              "L16:\n"
              "    exit.i\n");
    // A generated name never takes a name the program uses elsewhere.
    KasmProgram clash = AssembleOk("L12: b L12\n    exit.i\n    exit.i\n    b 0\n");
    // b 0 at byte 12 targets itself. The program already uses L12 for offset 0, so the generated
    // name gains an underscore instead of reusing it.
    EXPECT_EQ(DisassembleOk(clash), "L12:\n    b L12\n    exit.i\n    exit.i\nL12_:\n    b L12_\n");

    // A label in place of a pushed number is its byte offset, in the
    // push's own type (nan and inf stay numbers).
    const char* const labelled =
        "    push.d h\n    push.f h\n    push.i h\n    push.l h\n    push.e h\n    push.i.i h\n    push.d nan\nh:\n";
    // h is byte 60: push.d and push.l take 12 bytes each, push.f and push.i 8, push.e and push.i.i
    // 4, and the final push.d another 12.
    KasmProgram constants = AssembleOk(labelled);
    KasmProgram expected = AssembleOk("    push.d 60\n    push.f 60\n    push.i 60\n    push.l 60\n    push.e 60\n"
                                      "    push.i.i 60\n    push.d nan\n");
    // Both texts must assemble to the same bytes, so the label becomes 60 in each push's own type.
    EXPECT_EQ(constants.code, expected.code);
    // A label past what a 16-bit immediate holds is an error.
    std::string farText = "    push.i.i far\n.word";
    // The 8192 zero words take 32768 bytes after the 4-byte push.i.i, so far lands at 32772, past
    // the 32767 limit.
    for (int i = 0; i < 8192; ++i)
        farText += " 0";
    std::vector<KasmError> errors;
    KasmProgram far;
    // The out-of-range label is the only error reported.
    EXPECT_FALSE(Kasm_Assemble(farText + "\nfar:\n", far, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "operand out of range: label offset 32772 for a 16-bit immediate");

    // A target that is no instruction start stays a word offset.
    KasmProgram inside = AssembleOk("    push.i 5\n    b -1\n");
    // b -1 at byte 8 targets byte 4, which is push.i's operand word, so it keeps its numeric form
    // and no label is made.
    EXPECT_EQ(DisassembleOk(inside), "    push.i 5\n    b -1\n");
}

TEST(KasmTest, SideTablesForTheBuilder)
{
    KasmProgram program;
    program.strings = {"shared", "other"};  // a string chunk shared with earlier entries
    std::vector<KasmError> errors;
    const std::string text =
        "    push.s \"other\"\n"          // 0
        "    push.s \"new\"\n"            // 8
        "    push.ds \"expr\"\n"          // 16
        "    push.v self $x$\n"           // 24
        "    pop.v.v self $y$\n"          // 32
        "    push.v self $x$[]\n"         // 40
        "    push.v self $#9$\n"          // 48: a raw id, no reference
        "    call.i show_debug_message 1\n"  // 56
        "    call.i ksl_Script_f 0\n"     // 64
        "    call.i show_debug_message 1\n"  // 72
        "    call.i 100003 0\n";          // 80: a raw index, no reference
    ASSERT_TRUE(Kasm_Assemble(text, program, errors)) << ErrorsText(errors);
    // Strings already in the table keep their indices, and only new text is appended; debug
    // strings go to a table of their own.
    EXPECT_EQ(program.strings, (std::vector<std::string>{"shared", "other", "new"}));
    EXPECT_EQ(program.debugStrings, std::vector<std::string>{"expr"});
    ASSERT_EQ(program.variables.size(), 2u);
    EXPECT_EQ(program.variables[0].name, "x");
    // Variables are recorded by name in first-use order, each with the byte offsets of the
    // instructions that use it; the raw id $#9$ adds no entry.
    EXPECT_EQ(program.variables[0].offsets, (std::vector<int32_t>{24, 40}));
    EXPECT_EQ(program.variables[1].name, "y");
    EXPECT_EQ(program.variables[1].offsets, std::vector<int32_t>{32});
    ASSERT_EQ(program.functions.size(), 2u);
    EXPECT_EQ(program.functions[0].name, "show_debug_message");
    // Functions are collected the same way; the raw index 100003 adds no entry.
    EXPECT_EQ(program.functions[0].offsets, (std::vector<int32_t>{56, 72}));
    EXPECT_EQ(program.functions[1].name, "ksl_Script_f");
    EXPECT_EQ(program.functions[1].offsets, std::vector<int32_t>{64});
    // Until a loader links them, operands hold the table indices.
    std::vector<uint32_t> words = KasmWords(program);
    // Word k is at byte 4 * k. The push.s at 0 keeps its operand in word 1, pop.v.v at 32 in word
    // 9, push.v $#9$ at 48 in word 13, and the call at 64 in word 17.
    EXPECT_EQ(words[1], 1u);   // "other" keeps its index
    EXPECT_EQ(words[3], 2u);
    EXPECT_EQ(words[9], 0xA0000001u);  // y
    EXPECT_EQ(words[13], 0xA0000009u);
    EXPECT_EQ(words[17], 1u);  // ksl_Script_f
    // With the tables filled in, disassembly gives back the names and the exact text.
    EXPECT_EQ(DisassembleOk(program), text);

    // Assembling again remakes the references but keeps the strings.
    ASSERT_TRUE(Kasm_Assemble("    push.s \"new\"\n", program, errors));
    // "new" is already in the table, so the count stays at 3, while the variable and function
    // references start over for the new text.
    EXPECT_EQ(program.strings.size(), 3u);
    EXPECT_TRUE(program.variables.empty());
    EXPECT_TRUE(program.functions.empty());
}

// The hooks know one variable, room as 17, and one function, show_debug_message as 5; -1 and
// nullptr mean unknown.
int32_t TestVariableId(const char* name) { return std::string(name) == "room" ? 17 : -1; }
int32_t TestFunctionIndex(const char* name) { return std::string(name) == "show_debug_message" ? 5 : -1; }
const char* TestVariableName(int32_t id) { return id == 17 ? "room" : nullptr; }
const char* TestFunctionName(int32_t index) { return index == 5 ? "show_debug_message" : nullptr; }

TEST(KasmTest, HooksGiveIdsAndNames)
{
    KasmHooks hooks;
    hooks.variableId = TestVariableId;
    hooks.functionIndex = TestFunctionIndex;
    hooks.variableName = TestVariableName;
    hooks.functionName = TestFunctionName;
    const std::string text =
        "    push.b.v builtin $room$\n"
        "    push.v self $x$\n"
        "    call.i show_debug_message 1\n";
    KasmProgram program = AssembleOk(text, &hooks);
    std::vector<uint32_t> words = KasmWords(program);
    // The reference word keeps its high bits 0xA0000000, with the hook's 17 (0x11) in the low
    // bits.
    EXPECT_EQ(words[1], 0xA0000011u);  // the hook's id
    // x is recorded after room, so its table index is 1.
    EXPECT_EQ(words[3], 0xA0000001u);  // no id from the hook: the table index
    EXPECT_EQ(words[5], 5u);
    ASSERT_EQ(program.variables.size(), 2u);  // references are recorded all the same
    EXPECT_EQ(program.functions.size(), 1u);
    // The program's tables plus the hooks give back the original text exactly.
    EXPECT_EQ(DisassembleOk(program, &hooks), text);

    // Bare code words: the hooks name what they know, the rest stays numeric.
    KasmProgram bare;
    bare.code = program.code;
    // A bare program has no tables, and the hooks don't know id 1, so it stays $#1$.
    EXPECT_EQ(DisassembleOk(bare, &hooks),
              "    push.b.v builtin $room$\n"
              "    push.v self $#1$\n"
              "    call.i show_debug_message 1\n");
    // Without hooks every id and index stays numeric, including function index 5 in the call.
    EXPECT_EQ(DisassembleOk(bare),
              "    push.b.v builtin $#17$\n"
              "    push.v self $#1$\n"
              "    call.i 5 1\n");
}

TEST(KasmTest, WordsWithoutATextFormStayRawWords)
{
    struct Row {
        const char* name;
        std::vector<uint32_t> words;
        const char* text;
    };
    // Each row is a word sequence with no text form. The disassembler writes it as .word in
    // 8-digit lowercase hex, and assembling that text must give the same bytes back.
    const Row rows[] = {
        {"unknown opcode", {0x01000000u}, "    .word 0x01000000\n"},
        {"t2 on a one-suffix form", {0x9C150000u}, "    .word 0x9c150000\n"},
        {"stray immediate on add", {0x0C220001u}, "    .word 0x0c220001\n"},
        {"bool operand 2", {0xC0040000u, 2u}, "    .word 0xc0040000 0x00000002\n"},
        {"string past the table", {0xC0060000u, 0u}, "    .word 0xc0060000 0x00000000\n"},
        {"immediate with a popped instance", {0xC0050001u, 0x00000003u}, "    .word 0xc0050001 0x00000003\n"},
        {"branch with bit 23", {0xB6800000u}, "    .word 0xb6800000\n"},
        {"pop with a bad type", {0x4515FFFFu, 0xA0000000u}, "    .word 0x4515ffff 0xa0000000\n"},
        {"operand cut by the end", {0xC0000000u, 0x00000000u}, "    .word 0xc0000000 0x00000000\n"},
        {"breakpoint word", {VMI_BREAKPOINT_WORD}, "    .word 0xffff0000\n"},
        {"nan payload", {0xC0000000u, 0x00000001u, 0x7FF00000u}, "    .word 0xc0000000 0x00000001 0x7ff00000\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KasmProgram program;
        program.code = Bytes(row.words);
        std::string text = DisassembleOk(program);
        EXPECT_EQ(text, row.text);
        EXPECT_EQ(AssembleOk(text).code, program.code);
    }

    KasmProgram odd;
    // Three bytes are not a whole word, so disassembly is refused with that message.
    odd.code = {1, 2, 3};
    std::string text, error;
    EXPECT_FALSE(Kasm_Disassemble(odd, text, error));
    EXPECT_EQ(error, "code size 3 is not a whole number of words");
}

TEST(KasmTest, AnyWordsSurviveDisassemblyAndAssembly)
{
    // Random words biased to real opcodes and types: whatever the
    // disassembler writes assembles to the same bytes.
    std::mt19937 random(7);
    // Opcodes from ExactInstructionWords, plus 0x3A.
    const uint8_t opcodes[] = {0xC0, 0x80, 0xC1, 0xC2, 0xC3, 0x84, 0x45, 0x05, 0x86, 0x07, 0x0C, 0x15,
                               0xB6, 0xB7, 0xB8, 0xD9, 0x99, 0xBA, 0xBB, 0x9C, 0x9D, 0x9E, 0xFF, 0x3A};
    // The fixed seed 7 gives the same 300 rounds on every run.
    for (int round = 0; round < 300; ++round) {
        KasmProgram program;
        // Filled tables, so string, debug string and variable operands can name entries in them.
        program.strings = {"a", "b\n\"c\""};
        program.debugStrings = {"d"};
        program.variables = {{"v0", {}}, {"v1", {}}};
        std::vector<uint32_t> words;
        // Each program has 1 to 24 words.
        int count = 1 + static_cast<int>(random() % 24);
        for (int i = 0; i < count; ++i) {
            uint32_t w = random();
            switch (random() % 4) {
            case 0: break;  // anything
            // Case 1 keeps the random low 24 bits under a known opcode.
            case 1: w = (w & 0x00FFFFFFu) | (static_cast<uint32_t>(opcodes[random() % sizeof opcodes]) << 24); break;
            // Case 2 clears bits 8-11 and 16-31, then sets a known opcode and t1 and t2 each in 0
            // to 6, leaving bits 0-7 and 12-15 random.
            case 2: w = (w & 0x0000F0FFu) | (static_cast<uint32_t>(opcodes[random() % sizeof opcodes]) << 24) |
                        ((random() % 7) << 16) | ((random() % 7) << 20);
                break;
            // 0, 1 or 2, which look like small operands or valid table indices.
            default: w = random() % 3; break;  // small operands
            }
            words.push_back(w);
        }
        program.code = Bytes(words);
        std::string text = DisassembleOk(program);
        // The copy keeps the tables, so names in the text resolve to the same indices.
        KasmProgram again = program;
        std::vector<KasmError> errors;
        ASSERT_TRUE(Kasm_Assemble(text, again, errors)) << ErrorsText(errors) << text;
        // Whatever form the disassembler chose, instruction text or .word, the bytes must come
        // back unchanged.
        EXPECT_EQ(again.code, program.code) << text;
    }
}

struct ErrorRow {
    const char* text;
    int line;
    const char* message;
};

TEST(KasmTest, BadInputGivesErrorsWithLineNumbers)
{
    const ErrorRow rows[] = {
        {"push.i.i 1\nfoo.i 2\n", 2, "unknown mnemonic 'foo'"},
        {"add.x.i", 1, "unknown type suffix '.x'"},
        {"add..i", 1, "empty type suffix in 'add..i'"},
        {"add.i", 1, "'add' takes 2 type suffixes"},
        {"push.i.i.i 1", 1, "'push.i' takes 1 type suffix"},
        {"b.i L", 1, "'b' takes no type suffix"},
        {"push.~ 1", 1, "type suffixes '.~' not allowed with 'push'"},
        {"pop.v.f self $x$", 1, "type suffixes '.v.f' not allowed with 'pop'"},
        {"pop.e.~ 1 1", 1, "type suffixes '.e.~' not allowed with 'pop'"},
        {"call.d f 1", 1, "type suffixes '.d' not allowed with 'call'"},
        {"\n\n    b nowhere\n", 3, "undefined label 'nowhere'"},
        {"push.i.i 40000", 1, "operand out of range: immediate 40000 (-32768 to 32767)"},
        {"push.i 4294967296", 1, "operand out of range: int32 4294967296 (-2147483648 to 4294967295)"},
        {"push.l 0x10000000000000000", 1, "operand out of range: int64 0x10000000000000000"},
        {"push.d 1e999", 1, "operand out of range: 1e999"},
        {"push.v 40000 $x$", 1, "operand out of range: instance 40000"},
        {"push.v self $#134217728$", 1, "operand out of range: variable id 134217728"},
        {"call.i f 65536", 1, "operand out of range: argument count 65536 (0 to 65535)"},
        {"dup.i swap 2048 0", 1, "operand out of range: swap count 2048 (0 to 2047)"},
        {"dup.i 32768", 1, "operand out of range: count 32768 (0 to 32767)"},
        {"pop.e.v 128 0", 1, "operand out of range: reorder count 128 (-128 to 127)"},
        {"set.i.i 16", 1, "operand out of range: comparison 16 (0 to 15)"},
        {"add.i.i 16", 1, "operand out of range: mode 16 (0 to 15)"},
        {"b 4194304", 1, "operand out of range: branch offset 4194304 (-4194304 to 4194303)"},
        {"break 65536", 1, "operand out of range: break sub-operation 65536"},
        {"chkindex 5", 1, "operand 5 does not match 'chkindex'"},
        {"push.s \"abc", 1, "unterminated quoted text"},
        {"push.s \"\\q\"", 1, "unknown escape \\q in a quoted text"},
        {"push.s \"\\x4\"", 1, "bad \\x escape in a quoted text (two hex digits expected)"},
        {"push.s abc", 1, "expected a quoted text, not 'abc'"},
        {"push.v self x", 1, "expected a variable $name$, not 'x'"},
        {"push.v self $$", 1, "expected a variable $name$, not '$$'"},
        {"push.v self $x$[", 1, "unexpected '[' after '$x$'"},
        {"push.v nobody $x$", 1, "bad instance 'nobody'"},
        {"push.v self $x$ array array", 1, "unexpected operand 'array'"},
        {"push.d 1.5x", 1, "bad number '1.5x'"},
        {"push.d abc", 1, "undefined label 'abc'"},
        {"push.b yes", 1, "expected true or false, not 'yes'"},
        {"push.i.i", 1, "missing operand: immediate"},
        {"push.v self", 1, "missing operand: $name$"},
        {"ret.v 5", 1, "unexpected operand '5'"},
        {"b 1x", 1, "bad branch offset '1x'"},
        {"b a-b", 1, "bad branch target 'a-b'"},
        {"set.i.i equal", 1, "bad comparison 'equal'"},
        {"pushenv L0 with\nL0:", 1, "unexpected operand 'with'"},
        {"\"push.i.i\" 1", 1, "expected a mnemonic"},
        {"L1:\nL1:\n", 2, "label 'L1' defined twice"},
        {"1x: exit.i", 1, "bad label name '1x'"},
        {".word", 1, "missing operand: word"},
        {".word 0x100000000", 1, "bad word '0x100000000' (a 32-bit number)"},
    };
    for (const ErrorRow& row : rows) {
        SCOPED_TRACE(row.text);
        KasmProgram program;
        std::vector<KasmError> errors;
        EXPECT_FALSE(Kasm_Assemble(row.text, program, errors));
        // Each row gives exactly one error, on the row's line. Only the start of the message is
        // compared, so a message may add detail after it.
        ASSERT_EQ(errors.size(), 1u) << ErrorsText(errors);
        EXPECT_EQ(errors[0].line, row.line);
        EXPECT_EQ(errors[0].message.substr(0, strlen(row.message)), row.message);
    }
}

TEST(KasmTest, EveryBadLineIsReportedInLineOrder)
{
    const std::string text =
        "    b later\n"
        "    push.i.i 99999\n"
        "    push.i.i 1\n"
        "    frob\n"
        "    bt missing\n";
    KasmProgram program;
    std::vector<KasmError> errors;
    EXPECT_FALSE(Kasm_Assemble(text, program, errors));
    EXPECT_EQ(ErrorsText(errors),
              "line 1: undefined label 'later'\n"
              "line 2: operand out of range: immediate 99999 (-32768 to 32767)\n"
              "line 4: unknown mnemonic 'frob'\n"
              "line 5: undefined label 'missing'\n");
}

TEST(KasmTest, GarbageTextNeverCrashes)
{
    std::mt19937 random(11);
    const char alphabet[] = "push.ivdsbel$#[]\"\\x: ;0123456789-+abort\n\t";
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        // Lengths run from 0 to 59; sizeof alphabet - 1 leaves out the terminating NUL.
        int length = static_cast<int>(random() % 60);
        for (int i = 0; i < length; ++i)
            text += alphabet[random() % (sizeof alphabet - 1)];
        // Every third round replaces the first character with an arbitrary byte, which can fall
        // outside the alphabet.
        if (round % 3 == 0 && !text.empty())
            text[0] = static_cast<char>(random());
        KasmProgram program;
        std::vector<KasmError> errors;
        // Assembly may succeed; a failure must come with at least one error, and each error must
        // have a message.
        if (!Kasm_Assemble(text, program, errors)) {
            ASSERT_FALSE(errors.empty());
            for (const KasmError& e : errors)
                EXPECT_FALSE(e.message.empty());
        }
    }
}

}  // namespace
