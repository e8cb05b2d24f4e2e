// The instruction forms of the kasm text and the encoder of one instruction
// line, shared by the assembler and the disassembler (which re-encodes every
// line it writes to make sure the text gives back the same words).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kasm {

enum OperandKind : uint8_t {
    OPK_NONE,         // ret, exit, popz
    OPK_PUSH,         // push: a constant by t1, or a variable
    OPK_VARIABLE,     // push.l, push.g, push.b
    OPK_IMM16,        // push.i
    OPK_INSTANCE,     // pushv, popv: the instance immediate
    OPK_POP,          // pop: a variable, or the reorder bytes for .e
    OPK_DUP,          // n | swap a b
    OPK_MODE,         // arithmetic and conv: optional mode
    OPK_COMPARE,      // set: comparison kind
    OPK_BRANCH,       // b, bt, bf
    OPK_PUSHENV,      // target [struct]
    OPK_POPENV,       // target | breakout
    OPK_CALL,         // function argc
    OPK_CALLV,        // argc
    OPK_BREAK,        // sub-operation number
    OPK_BREAK_NAMED,  // a named sub-operation
};

struct Form {
    const char* mnemonic;
    uint8_t opcode;
    uint8_t suffixes;  // type suffixes after the mnemonic: 0, 1 or 2
    uint16_t t1Mask;   // bit n: type n allowed as t1
    uint16_t t2Mask;
    OperandKind operand;
    uint16_t immediate;  // the sub-operation of a named break
};

const std::vector<Form>& Forms();

// Suffix name (without the dot) of a type code, and back; -1 for none.
const char* SuffixName(uint32_t type);
int SuffixType(const std::string& name);

struct Token {
    std::string text;   // as written (a quoted token without its quotes, unescaped)
    bool quoted = false;
};
// Splits a line into tokens, dropping a ";" comment. False on a bad string.
bool Tokenize(const std::string& line, std::vector<Token>& tokens, std::string& error);

// Names the encoder asks for while encoding a line.
class EncodeContext {
public:
    virtual ~EncodeContext() = default;
    // Index of a text in the string table (debug: the debugger's table); -1
    // when it cannot be given.
    virtual int32_t StringIndex(const std::string& text, bool debug) = 0;
    // Value to write for a variable or function name; -1 when none.
    virtual int32_t VariableValue(const std::string& name) = 0;
    virtual int32_t FunctionValue(const std::string& name) = 0;
};

struct Encoded {
    std::vector<uint32_t> words;
    std::string label;      // branch target label still to resolve
    // Where the label goes: -1 a branch target; else a pushed constant of
    // this type (its byte offset as the number, for a try's catch code).
    int labelConstant = -1;
    int refKind = 0;        // 1: variable reference, 2: function reference
    std::string refName;
};

// Encodes one instruction from its tokens. A label target is left for the
// caller (ApplyTarget).
bool EncodeInstruction(const std::vector<Token>& tokens, EncodeContext& context, Encoded& out,
                       std::string& error);
// Writes the branch offset from the instruction at `at` to `target` (byte
// offsets) into the word, with the range checks of a numeric offset.
bool ApplyTarget(uint32_t& word, int32_t at, int32_t target, std::string& error);
// Resolves an instruction's label: the branch offset from `at`, or the
// label's byte offset as the constant it pushes.
bool ApplyLabel(Encoded& encoded, int32_t at, int32_t target, std::string& error);

// Numbers as the text writes them.
bool ParseInteger(const std::string& text, int64_t min, uint64_t maxPositive, int64_t& value);
std::string FormatDouble(double d);
std::string FormatFloat(float f);
std::string QuoteString(const std::string& text);
bool IsLabelName(const std::string& text);

}  // namespace kasm
