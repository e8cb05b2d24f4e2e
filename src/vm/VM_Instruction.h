// The bytecode instruction: word layout, type codes, operand and item sizes,
// the opcode table with its handler indices, the older-format opcode remap,
// and the one-line instruction listing.
//
// Code is a block of little-endian 32-bit words. An instruction is one word,
// followed by one operand when the operand flag is set; the operand's size is
// given by the first type (t1). Everything here is plain data and pure
// functions over words, so the interpreter's run loop, the code loaders, the
// debugger and the bytecode assembler (tools/kasm) all read instructions the
// same way.
//
//   bits 24-31  opcode byte; its low 5 bits select the handler
//   bit  30     operand flag (0x40 of the opcode byte)
//   bit  29     0x20 of the opcode byte: set on the branch and with-block
//               instructions, whose low 23 bits are a word offset
//   bits 20-23  t2: type of the second item, or a conversion's target type
//   bits 16-19  t1: type of the operand and of the top item
//   bits 0-15   immediate: signed 16-bit value, comparison kind or
//               conversion mode in bits 8-11, or a break sub-operation
//   bits 0-22   (b, bt, bf, pushenv, popenv) signed word offset from the
//               instruction's own address; bit 23 is then the struct form
//               flag of pushenv
//
// The listing names built-ins, variables and strings through hooks that the
// registry, the variable tables, the string chunk and the debugger install
// when they exist; without them it prints numbers and empty texts.
#pragma once

#include <cstdint>

struct tagIConsole;

// ---- the word ---------------------------------------------------------------

constexpr uint32_t VMI_OPERAND_FLAG = 0x40000000u;  // one operand follows the word
constexpr uint32_t VMI_TARGET_FLAG = 0x20000000u;   // low 23 bits are a branch offset
constexpr uint32_t VMI_BRANCH_MASK = 0x007FFFFFu;   // the signed 23-bit word offset
constexpr uint32_t VMI_ENV_STRUCT_FLAG = 0x00800000u;  // pushenv: the struct form
// popenv with t1 = 0 and t2 = 15 leaves its with-block at once (break out).
constexpr uint32_t VMI_POPENV_BREAKOUT = 0x00F00000u;
constexpr int32_t VMI_BRANCH_MIN = -(1 << 22);
constexpr int32_t VMI_BRANCH_MAX = (1 << 22) - 1;

inline uint32_t VMI_Opcode(uint32_t w) { return w >> 24; }
inline uint32_t VMI_Handler(uint32_t w) { return (w >> 24) & 0x1F; }
inline uint32_t VMI_Type1(uint32_t w) { return (w >> 16) & 0xF; }
inline uint32_t VMI_Type2(uint32_t w) { return (w >> 20) & 0xF; }
inline bool VMI_HasOperand(uint32_t w) { return (w & VMI_OPERAND_FLAG) != 0; }
// The immediate, sign-extended from 16 bits.
inline int32_t VMI_Immediate(uint32_t w) { return static_cast<int16_t>(w & 0xFFFF); }
// Comparison kind of set, conversion mode of the arithmetic members.
inline uint32_t VMI_Kind(uint32_t w) { return (w >> 8) & 0xF; }
// Branch offset in words, sign-extended from bit 22.
inline int32_t VMI_BranchWords(uint32_t w) { return static_cast<int32_t>(w << 9) >> 9; }
// Byte offset a branch at byte offset `at` goes to.
inline int32_t VMI_BranchTarget(int32_t at, uint32_t w)
{
    return static_cast<int32_t>(static_cast<uint32_t>(at) + 4u * static_cast<uint32_t>(VMI_BranchWords(w)));
}

constexpr uint32_t VMI_Make(uint32_t opcode, uint32_t t1, uint32_t t2, uint32_t immediate)
{
    return (opcode << 24) | ((t2 & 0xF) << 20) | ((t1 & 0xF) << 16) | (immediate & 0xFFFF);
}
constexpr uint32_t VMI_MakeBranch(uint32_t opcode, int32_t words)
{
    return (opcode << 24) | (static_cast<uint32_t>(words) & VMI_BRANCH_MASK);
}

// ---- type codes ---------------------------------------------------------------

enum VMType : uint32_t {
    VMT_DOUBLE = 0,   // ".d"  8-byte operand and item
    VMT_FLOAT = 1,    // ".f"  4
    VMT_INT = 2,      // ".i"  4
    VMT_LONG = 3,     // ".l"  8
    VMT_BOOL = 4,     // ".b"  4 (int32 0 or 1)
    VMT_VAR = 5,      // ".v"  operand: variable reference word; item: a whole RValue (16)
    VMT_STRING = 6,   // ".s"  operand: string index; item: RefString pointer (8)
    VMT_DSTRING = 7,  // ".ds" string of the debugger's table; 4-byte operand, no item
    VMT_DELETE = 8,   // ".~"  delete marker of pop
    VMT_UNDEF = 9,    // ".u"
    VMT_IMM = 15,     // ".e"  immediate form of push, pop, ret and break
};

// Operand bytes by t1 as the run loop (and the handler-table walk) steps
// over them: 8, 4, 4, 8, 4, 4, 4, 4, then 0.
extern const uint8_t g_VMOperandSize[16];
// The code loader's table: the same but type 7 takes no bytes (the older
// format has no second string table).
extern const uint8_t g_VMLoaderOperandSize[16];
// Stack item bytes by type: 8, 4, 4, 8, 4, 16, 8, then 0.
extern const uint8_t g_VMItemSize[16];

// Operand bytes of a type from the loader's table (0 outside 0-15).
int OperandSize(uint32_t type);
// Stack item bytes of a type (0 for codes above 6).
inline int ItemSize(uint32_t type) { return g_VMItemSize[type & 0xF]; }
// ".d", ".f", ".i", ".l", ".b", ".v", ".s", ".ds", ".~", ".u", "" for 10-14,
// ".e"; "" outside 0-15.
const char* TypeSuffix(uint32_t type);

// ---- opcodes --------------------------------------------------------------------

// The full opcode bytes the compiler emits and listings print.
enum VMOpcode : uint32_t {
    VMOP_PUSH = 0xC0,      // push a constant (by t1) or a variable
    VMOP_PUSHV = 0x80,     // push through a reference taken from the stack
    VMOP_PUSHLOC = 0xC1,   // push.l: a local
    VMOP_PUSHGLB = 0xC2,   // push.g: a global
    VMOP_PUSHBLTN = 0xC3,  // push.b: a built-in variable
    VMOP_PUSHI = 0x84,     // push.i: the sign-extended immediate as an int32
    VMOP_POP = 0x45,
    VMOP_POPV = 0x05,
    VMOP_DUP = 0x86,
    VMOP_CONV = 0x07,
    VMOP_MUL = 0x08,
    VMOP_DIV = 0x09,
    VMOP_REM = 0x0A,
    VMOP_MOD = 0x0B,
    VMOP_ADD = 0x0C,
    VMOP_SUB = 0x0D,
    VMOP_AND = 0x0E,
    VMOP_OR = 0x0F,
    VMOP_XOR = 0x10,
    VMOP_NEG = 0x11,
    VMOP_NOT = 0x12,
    VMOP_SHL = 0x13,
    VMOP_SHR = 0x14,
    VMOP_SET = 0x15,
    VMOP_B = 0xB6,
    VMOP_BT = 0xB7,
    VMOP_BF = 0xB8,
    VMOP_CALL = 0xD9,      // int32 function index operand
    VMOP_CALLV = 0x99,     // call the value on the stack
    VMOP_PUSHENV = 0xBA,
    VMOP_POPENV = 0xBB,
    VMOP_RET = 0x9C,
    VMOP_EXIT = 0x9D,
    VMOP_POPZ = 0x9E,
    VMOP_BREAK = 0xFF,
};

// Handler index: the low 5 bits of the opcode byte. Every byte that shares
// them reaches the same handler.
enum VMHandlerIndex : uint32_t {
    VMH_PUSH = 0x00,
    VMH_PUSHLOC = 0x01,
    VMH_PUSHGLB = 0x02,
    VMH_PUSHBLTN = 0x03,
    VMH_PUSHI = 0x04,
    VMH_POP = 0x05,
    VMH_DUP = 0x06,
    VMH_CONV = 0x07,
    VMH_MUL = 0x08,
    VMH_DIV = 0x09,
    VMH_REM = 0x0A,
    VMH_MOD = 0x0B,
    VMH_ADD = 0x0C,
    VMH_SUB = 0x0D,
    VMH_AND = 0x0E,
    VMH_OR = 0x0F,
    VMH_XOR = 0x10,
    VMH_NEG = 0x11,
    VMH_NOT = 0x12,
    VMH_SHL = 0x13,
    VMH_SHR = 0x14,
    VMH_SET = 0x15,
    VMH_B = 0x16,
    VMH_BT = 0x17,
    VMH_BF = 0x18,
    VMH_CALL = 0x19,
    VMH_PUSHENV = 0x1A,
    VMH_POPENV = 0x1B,
    VMH_RET = 0x1C,
    VMH_EXIT = 0x1D,
    VMH_POPZ = 0x1E,
    VMH_BREAK = 0x1F,  // popz first, then the break sub-operation
    VMH_COUNT = 32,
};

// Comparison kinds of set (bits 8-11). 1-6 use the typed rules, 7-15 the
// script-object rules.
enum VMCompareKind : uint32_t {
    VMCMP_LT = 1,
    VMCMP_LE = 2,
    VMCMP_EQ = 3,
    VMCMP_NE = 4,
    VMCMP_GE = 5,
    VMCMP_GT = 6,
    VMCMP_JS_LT = 7,
    VMCMP_JS_GT = 8,
    VMCMP_JS_LE = 9,
    VMCMP_JS_GE = 10,
    VMCMP_IN = 11,
    VMCMP_LOOSE_EQ = 12,
    VMCMP_LOOSE_NE = 13,
    VMCMP_STRICT_EQ = 14,
    VMCMP_STRICT_NE = 15,
};

// Break sub-operations: the immediate of break (t1 = 15).
enum VMBreakOp : uint32_t {
    VMBRK_DEBUGGER = 0x0000,     // breakpoint or single step
    VMBRK_ISNULLISH = 0xFFF6,    // no listing name
    VMBRK_RESTOREAREF = 0xFFF7,
    VMBRK_SAVEAREF = 0xFFF8,
    VMBRK_SETSTATIC = 0xFFF9,
    VMBRK_ISSTATICOK = 0xFFFA,
    VMBRK_SETOWNER = 0xFFFB,
    VMBRK_PUSHAC = 0xFFFC,
    VMBRK_POPAF = 0xFFFD,
    VMBRK_PUSHAF = 0xFFFE,
    VMBRK_CHKINDEX = 0xFFFF,
};
// The word the debugger writes over an instruction with a breakpoint, and the
// one the debug run loop runs in place of an instruction when a step stops.
constexpr uint32_t VMI_BREAKPOINT_WORD = 0xFFFF0000u;
constexpr uint32_t VMI_STEP_WORD = 0xFF0F0000u;

// ---- variable operands ----------------------------------------------------------

// The variable reference word: the operand of push/pop of a variable. The
// loader patches the id into the low 27 bits and keeps the top five.
constexpr uint32_t VMREF_ID_MASK = 0x07FFFFFFu;
constexpr uint32_t VMREF_BIT27 = 0x08000000u;        // read by no handler
constexpr uint32_t VMREF_ARRAY = 0x10000000u;        // read may create the array / store clears flag 0x2
constexpr uint32_t VMREF_IMM_INSTANCE = 0x20000000u; // instance is the word's immediate, else popped
constexpr uint32_t VMREF_INSTANCE_ID = 0x40000000u;  // 100000 is added to the instance
constexpr uint32_t VMREF_NO_INDEX = 0x80000000u;     // clear: an index is popped first

// Instance selectors of a variable operand (below 0; 0 and above name an
// object index or instance id).
enum VMInstance : int32_t {
    VMINST_SELF = -1,
    VMINST_OTHER = -2,
    VMINST_ALL = -3,
    VMINST_NOONE = -4,
    VMINST_GLOBAL = -5,
    VMINST_BUILTIN = -6,
    VMINST_LOCAL = -7,
    VMINST_LOCAL_OR_SELF = -8,
    VMINST_STACKTOP = -9,
    VMINST_CONTAINER = -10,
    VMINST_GLOBAL_SCOPE = -11,
    VMINST_ENCLOSING = -12,
    VMINST_ARG_SCOPE = -13,
    VMINST_UNSET = -14,
    VMINST_ARGUMENTS = -15,
    VMINST_STATICS = -16,
};

// ---- older format -----------------------------------------------------------------

// New handler index for each older-format handler index (low 5 bits).
extern const uint8_t g_VMOldOpcodeRemap[32];
// One older-format word in the current numbering: the top three bits of the
// opcode byte and the low 24 bits stay; the older comparison opcodes 0x11 to
// 0x16 become set with comparison kinds 1 to 6 in bits 8-15.
uint32_t VMI_RemapOldWord(uint32_t w);

// ---- listing ------------------------------------------------------------------------

// Mnemonic of an opcode byte; break names its sub-operations 0xFFF7-0xFFFF
// from the immediate. "unknown" for bytes not in the table.
const char* OpcodeName(uint32_t opcode, uint32_t immediate);

// Names the listing prints for operands. Each hook may be null or answer
// null; the listing then prints the number (call), "$unknown$" (variable)
// or an empty quoted text (strings).
struct VMListingHooks {
    const char* (*builtinName)(int32_t index) = nullptr;  // registered built-in name
    const char* (*variableName)(int32_t id) = nullptr;    // Variable_GetName
    const char* (*stringText)(int32_t index) = nullptr;   // entry of the STRG chunk
    const char* (*debugString)(int32_t index) = nullptr;  // table sent with debugger code
};
extern VMListingHooks g_VMListingHooks;

// Formats the instruction at `offset` of the code (size bytes) as one line,
// hands it to the console and returns the offset of the next instruction.
// An instruction cut off by the end of the code lists the bytes there are
// and returns size.
int ListInstruction(const uint8_t* code, int size, int offset, tagIConsole* console);
// Lists every instruction from offset 0 while the offset is below size.
void ListCode(const uint8_t* code, int size, tagIConsole* console);
