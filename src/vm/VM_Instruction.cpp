// Instruction tables and the one-line instruction listing.
#include "vm/VM_Instruction.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/Support_Console.h"

// Each table is indexed by an instruction's 4-bit type field. The listing takes the operand byte
// count from g_VMOperandSize, while OperandSize reads g_VMLoaderOperandSize.
const uint8_t g_VMOperandSize[16] = {8, 4, 4, 8, 4, 4, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t g_VMLoaderOperandSize[16] = {8, 4, 4, 8, 4, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t g_VMItemSize[16] = {8, 4, 4, 8, 4, 16, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Indexed by the low five bits of an old-format opcode byte, giving the current opcode number.
const uint8_t g_VMOldOpcodeRemap[32] = {
    0,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
    20, 21, 21, 21, 21, 21, 21, 22, 23, 24, 25, 26, 27, 28, 29, 31,
};

VMListingHooks g_VMListingHooks;

// A type of 16 or more has no table entry and is reported as having no operand bytes.
int OperandSize(uint32_t type) { return type < 16 ? g_VMLoaderOperandSize[type] : 0; }

// Indexed the same way as the size tables. An empty string means the listing prints nothing after
// the mnemonic for that type.
const char* TypeSuffix(uint32_t type)
{
    static const char* const suffixes[16] = {".d", ".f", ".i", ".l", ".b", ".v", ".s", ".ds",
                                             ".~", ".u", "",   "",   "",   "",   "",   ".e"};
    return type < 16 ? suffixes[type] : "";
}

// Swaps bits 24–28 of the word for the remapped opcode and keeps the top three bits of the old
// byte. Every remapped value fits in those five bits. When the result is VMH_SET, byte 1 is also
// rewritten from the old byte: an old byte of 0x13 that maps to set leaves 3 in bits 8–15.
uint32_t VMI_RemapOldWord(uint32_t w)
{
    uint32_t oldByte = w >> 24;
    uint32_t remapped = g_VMOldOpcodeRemap[oldByte & 0x1F];
    uint32_t out = (w & 0xE0FFFFFFu) | (remapped << 24);
    if (remapped == VMH_SET)
        out = (out & 0xFFFF00FFu) | (((oldByte - 16) & 0xFF) << 8);
    return out;
}

const char* OpcodeName(uint32_t opcode, uint32_t immediate)
{
    // Only the low byte of the opcode is matched. The 0xFF row is then split by the low 16 bits of
    // the word, and an unmatched value there prints "break".
    switch (opcode & 0xFF) {
    case 0x05: return "popv";
    case 0x07: return "conv";
    case 0x08: return "mul";
    case 0x09: return "div";
    case 0x0A: return "rem";
    case 0x0B: return "mod";
    case 0x0C: return "add";
    case 0x0D: return "sub";
    case 0x0E: return "and";
    case 0x0F: return "or";
    case 0x10: return "xor";
    case 0x11: return "neg";
    case 0x12: return "not";
    case 0x13: return "shl";
    case 0x14: return "shr";
    case 0x15: return "set";
    case 0x45: return "pop";
    case 0x80: return "pushv";
    case 0x84: return "push.i";
    case 0x86: return "dup";
    case 0x99:
    case 0xD9: return "call";
    case 0x9C: return "ret";
    case 0x9D: return "exit";
    case 0x9E: return "popz";
    case 0xB6: return "b";
    case 0xB7: return "bt";
    case 0xB8: return "bf";
    case 0xBA: return "pushenv";
    case 0xBB: return "popenv";
    case 0xC0: return "push";
    case 0xC1: return "push.l";
    case 0xC2: return "push.g";
    case 0xC3: return "push.b";
    case 0xFF:
        switch (immediate & 0xFFFF) {
        case VMBRK_RESTOREAREF: return "restorearef";
        case VMBRK_SAVEAREF: return "savearef";
        case VMBRK_SETSTATIC: return "setstatic";
        case VMBRK_ISSTATICOK: return "isstaticok";
        case VMBRK_SETOWNER: return "setowner";
        case VMBRK_PUSHAC: return "pushac";
        case VMBRK_POPAF: return "popaf";
        case VMBRK_PUSHAF: return "pushaf";
        case VMBRK_CHKINDEX: return "chkindex";
        default: return "break";
        }
    default: return "unknown";
    }
}

namespace {

// How many type suffixes the listing prints after a mnemonic.
int SuffixCount(uint32_t op)
{
    switch (op) {
    case VMOP_POPV: case VMOP_CONV: case VMOP_MUL: case VMOP_DIV: case VMOP_REM: case VMOP_MOD:
    case VMOP_ADD: case VMOP_SUB: case VMOP_AND: case VMOP_OR: case VMOP_XOR: case VMOP_NEG:
    case VMOP_NOT: case VMOP_SHL: case VMOP_SHR: case VMOP_SET: case VMOP_POP:
        return 2;
    case VMOP_PUSH: case VMOP_PUSHLOC: case VMOP_PUSHGLB: case VMOP_PUSHBLTN: case VMOP_PUSHI:
    case VMOP_PUSHV: case VMOP_DUP: case VMOP_CALL: case VMOP_CALLV: case VMOP_RET: case VMOP_EXIT:
    case VMOP_POPZ:
        return 1;
    case VMOP_B: case VMOP_BT: case VMOP_BF: case VMOP_PUSHENV: case VMOP_POPENV: case VMOP_BREAK:
        return 0;
    default:
        // Bytes outside the table: both types for the plain arithmetic row,
        // one for the 0x80 row, none for the rest.
        if ((op & 0xA0) == 0)
            return 2;
        return (op & 0xA0) == 0x80 ? 1 : 0;
    }
}

// The line of one instruction: every piece is formatted into a fixed
// scratch buffer (so a longer piece is cut at 4,095 bytes) and appended.
class ListingLine {
public:
    void Append(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char scratch[4096];
        va_list args;
        va_start(args, format);
        // vsnprintf returns the length the full text would have had. A negative result means a
        // formatting failure and appends nothing.
        int n = vsnprintf(scratch, sizeof scratch, format, args);
        va_end(args);
        if (n < 0)
            return;
        if (n >= static_cast<int>(sizeof scratch))
            n = sizeof scratch - 1;
        text_.append(scratch, static_cast<size_t>(n));
    }
    void Blanks(int n) { text_.append(static_cast<size_t>(n), ' '); }
    const char* Text() const { return text_.c_str(); }

private:
    std::string text_;
};

// Always assembles the word little-endian, whatever the host byte order.
uint32_t ReadWord(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Both a missing hook and a null result from the hook print as an empty string.
const char* OrEmpty(const char* (*hook)(int32_t), int32_t index)
{
    const char* text = hook ? hook(index) : nullptr;
    return text ? text : "";
}

void AppendOperand(ListingLine& line, uint32_t w, const uint8_t* operand)
{
    uint32_t op = VMI_Opcode(w);
    uint32_t type = VMI_Type1(w);
    // Only types with operand bytes are read (the immediate form has none).
    int32_t i32 = 0;
    // For types whose operand size is zero, i32 stays 0, so the bool and string cases then print
    // false or index 0.
    if (g_VMOperandSize[type] >= sizeof i32)
        memcpy(&i32, operand, sizeof i32);
    switch (type) {
    case VMT_DOUBLE: {
        double d;
        memcpy(&d, operand, sizeof d);
        line.Append("%f", d);
        break;
    }
    case VMT_FLOAT: {
        float f;
        memcpy(&f, operand, sizeof f);
        line.Append("%f", static_cast<double>(f));
        break;
    }
    case VMT_INT: {
        const char* name = nullptr;
        // Only call operands between 0 and 99999 are looked up as builtin names. Anything else, or
        // a lookup that returns null, prints the number.
        if (op == VMOP_CALL && i32 >= 0 && i32 <= 99999 && g_VMListingHooks.builtinName)
            name = g_VMListingHooks.builtinName(i32);
        if (name)
            line.Append("%s", name);
        else
            line.Append("%d", i32);
        break;
    }
    case VMT_LONG: {
        int64_t l;
        memcpy(&l, operand, sizeof l);
        line.Append("%" PRId64, l);
        break;
    }
    case VMT_BOOL: line.Append("%s", i32 == 1 ? "true" : "false"); break;
    case VMT_VAR: {
        uint32_t ref = static_cast<uint32_t>(i32);
        const char* name = nullptr;
        // A name is asked for only when the reference has VMREF_IMM_INSTANCE set, and only the
        // bits under VMREF_ID_MASK are passed. Otherwise the listing prints $unknown$.
        if ((ref & VMREF_IMM_INSTANCE) && g_VMListingHooks.variableName)
            name = g_VMListingHooks.variableName(static_cast<int32_t>(ref & VMREF_ID_MASK));
        line.Append("$%s$", name ? name : "unknown");
        break;
    }
    case VMT_STRING: line.Append("\"%s\"", OrEmpty(g_VMListingHooks.stringText, i32)); break;
    case VMT_DSTRING: line.Append("\"%s\"", OrEmpty(g_VMListingHooks.debugString, i32)); break;
    case VMT_IMM:
        // The immediate form carries its value in the word itself.
        line.Append("%d", VMI_Immediate(w));
        break;
    default: break;
    }
}

}  // namespace

int ListInstruction(const uint8_t* code, int size, int offset, tagIConsole* console)
{
    ListingLine line;
    const uint8_t* at = code + offset;
    // The printed address is the pointer cut to its low 32 bits.
    line.Append("[%08x] %08x : ", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at)),
                static_cast<uint32_t>(offset));
    int remaining = size - offset;
    if (remaining < 4) {
        // A partial word at the end: its bytes, nothing to decode.
        for (int i = 0; i < remaining; ++i)
            line.Append("%02x", at[i]);
        line.Append("\n");
        console->Output("%s", line.Text());
        // Returning size ends the ListCode loop after these trailing bytes.
        return size;
    }

    uint32_t w = ReadWord(at);
    uint32_t op = VMI_Opcode(w);
    uint32_t t1 = VMI_Type1(w);
    uint32_t t2 = VMI_Type2(w);
    // Operands are stepped over as the run loop steps over them, so that a
    // listing never reads an operand word as the next instruction.
    int operandBytes = (op & 0x40) ? g_VMOperandSize[t1] : 0;
    int bytes = 4 + operandBytes;
    // When the operand runs past the end, only the bytes present are printed, the operand is not
    // decoded, and size is returned.
    bool cut = bytes > remaining;
    if (cut)
        bytes = remaining;

    for (int i = 0; i < bytes; ++i)
        line.Append("%02x", at[i]);
    // The column count starts at 11 plus two per byte printed, and the mnemonic is padded to
    // column 36. Four bytes give 19, so 17 blanks are added. Eight bytes give 27 and 9 blanks.
    int column = 11 + 2 * bytes;
    if (column < 36) {
        line.Blanks(36 - column);
        column = 36;
    }

    const char* name = OpcodeName(op, w & 0xFFFF);
    line.Append("%s", name);
    column += static_cast<int>(strlen(name));
    int suffixes = SuffixCount(op);
    if (suffixes >= 1)
        line.Append("%s", TypeSuffix(t1));
    if (suffixes >= 2)
        line.Append("%s", TypeSuffix(t2));
    // Each suffix is counted as two characters whatever its length. For add with two suffixes, 36
    // + 3 + 4 = 43, so 3 blanks reach column 46. A count of 46 or more gets no padding.
    column += 2 * suffixes;
    if (column <= 45)
        line.Blanks(46 - column);

    // push.i shows its immediate, operand opcodes show their decoded operand, and other words show
    // a branch target as an absolute offset, but only when VMI_TARGET_FLAG is set.
    if (op == VMOP_PUSHI)
        line.Append("%d", VMI_Immediate(w));
    else if (op & 0x40) {
        if (!cut)
            AppendOperand(line, w, at + 4);
    } else if (w & VMI_TARGET_FLAG) {
        line.Append("0x%08x", static_cast<uint32_t>(VMI_BranchTarget(offset, w)));
    }
    line.Append("\n");
    console->Output("%s", line.Text());
    // The returned offset is the start of the next instruction, four bytes plus any operand.
    return cut ? size : offset + 4 + operandBytes;
}

void ListCode(const uint8_t* code, int size, tagIConsole* console)
{
    int offset = 0;
    // Each ListInstruction call either moves forward by at least four bytes or returns size, so
    // the loop always ends.
    while (offset < size)
        offset = ListInstruction(code, size, offset, console);
}
