#include "vm/VM_Verify.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/Support_Bytes.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"
#include "vm/VM_Instruction.h"

namespace {

// Abstract stack items: the item types of the instruction format plus the
// with-record a pushenv leaves (its size varies at run time; only popenv
// reads it).
enum Item : uint8_t { A_D = 0, A_F = 1, A_I = 2, A_L = 3, A_B = 4, A_V = 5, A_S = 6, A_W = 7 };

// A constant number an item is known to hold (pushed, then converted):
// what finds the catch and finally code of a try. For a .b item the value is
// the raw word, for the other types the number itself; a value (.v) holds a
// number, int32, int64 or bool of that value.
struct Slot {
    uint8_t item;
    bool known;
    double value;
};
using Stack = std::vector<Slot>;

// Deepest abstract stack one entry may reach, and the most bytes one
// instruction may push at once (the run loop keeps 1,024 bytes of headroom).
constexpr size_t kMaxItems = 8192;
constexpr int32_t kMaxPushBytes = 512;

int ItemBytes(uint8_t item)
{
    static const int bytes[8] = {8, 4, 4, 8, 4, 16, 8, 0};
    return bytes[item & 7];
}

struct Verifier {
    const uint8_t* code;
    int32_t size;
    std::vector<int32_t> startIndex;  // by word: instruction number, -1 inside one
    std::vector<int32_t> offsets;     // instruction number -> offset
    std::vector<bool> branchTarget;   // by instruction number
    std::vector<bool> seen;
    std::vector<Stack> states;
    std::vector<int32_t> work;
    int32_t tryHook = -1;
    VMVerifyResult* out;
    int32_t at = 0;
    // The fewest items the instruction being stepped has left on its stack:
    // the ones below are untouched by it (its handler never reads them).
    size_t low = 0;
    std::vector<int32_t> kept;        // by instruction number: low after its step

    bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        out->offset = at;
        va_list args;
        va_start(args, format);
        vsnprintf(out->message, sizeof out->message, format, args);
        va_end(args);
        return false;
    }

    bool IsStart(int32_t offset) const
    {
        return offset >= 0 && offset < size && (offset & 3) == 0 && startIndex[size_t(offset / 4)] >= 0;
    }
    // A jump may also go to the end of the code (the run ends there).
    bool IsTarget(int32_t offset) const { return offset == (size & ~3) || IsStart(offset); }

    uint32_t WordAt(int32_t offset) const { return Bytes_LoadU32(code + offset); }

    // ---- the instruction walk --------------------------------------------------------------

    bool Walk()
    {
        const int32_t words = size / 4;
        startIndex.assign(size_t(words) + 1, -1);
        for (int32_t off = 0; off < size;) {
            at = off;
            if (off + 4 > size)
                return Fail("instruction cut off by the end of the code");
            const uint32_t w = WordAt(off);
            const int32_t operand = VMI_HasOperand(w) ? g_VMOperandSize[VMI_Type1(w)] : 0;
            if (off + 4 + operand > size)
                return Fail("operand of %s cut off by the end of the code", OpcodeName(VMI_Opcode(w), w & 0xFFFF));
            startIndex[size_t(off / 4)] = int32_t(offsets.size());
            offsets.push_back(off);
            off += 4 + operand;
        }
        branchTarget.assign(offsets.size(), false);
        for (size_t n = 0; n < offsets.size(); ++n) {
            at = offsets[n];
            const uint32_t w = WordAt(at);
            if (!CheckForm(w))
                return false;
            const uint32_t h = VMI_Handler(w);
            if (h == VMH_B || h == VMH_BT || h == VMH_BF || h == VMH_PUSHENV || h == VMH_POPENV) {
                if (h == VMH_POPENV && ((w >> 16) & 0xFF) == 0xF0)
                    continue;  // the break-out form does not jump
                if (h == VMH_PUSHENV && (w & VMI_ENV_STRUCT_FLAG) != 0)
                    continue;  // nor does the struct form: its block runs once or raises
                const int32_t target = VMI_BranchTarget(at, w);
                if (!IsTarget(target))
                    return Fail("%s goes to %d, which is not an instruction of the code",
                                OpcodeName(VMI_Opcode(w), w & 0xFFFF), target);
                if (IsStart(target))
                    branchTarget[size_t(startIndex[size_t(target / 4)])] = true;
            }
        }
        return true;
    }

    // The opcode byte and type pair of one instruction.
    bool CheckForm(uint32_t w)
    {
        const uint32_t op = VMI_Opcode(w);
        const uint32_t t1 = VMI_Type1(w);
        const uint32_t t2 = VMI_Type2(w);
        const bool operand = VMI_HasOperand(w);
        const char* name = OpcodeName(op, w & 0xFFFF);
        if (strcmp(name, "unknown") == 0)
            return Fail("unknown opcode 0x%02X", op);
        switch (VMI_Handler(w)) {
        case VMH_PUSHLOC:
        case VMH_PUSHGLB:
        case VMH_PUSHBLTN:
            if (!operand || g_VMOperandSize[t1] != 4)
                return Fail("%s without its variable operand", name);
            return true;
        case VMH_CALL:
            if (operand && t1 != VMT_INT)
                return Fail("call with a %s operand", TypeSuffix(t1));
            // Without an operand only the call of a value on the stack
            // means anything: the others would take their function index out
            // of the next instruction, or past the code's end.
            if (!operand && t1 != VMT_VAR)
                return Fail("%s%s without its function operand", name, TypeSuffix(t1));
            return true;
        case VMH_BREAK:
            if (t1 != VMT_IMM)
                return Fail("break of type %s", TypeSuffix(t1));
            switch (w & 0xFFFF) {
            case VMBRK_DEBUGGER:
            case VMBRK_ISNULLISH:
            case VMBRK_RESTOREAREF:
            case VMBRK_SAVEAREF:
            case VMBRK_SETSTATIC:
            case VMBRK_ISSTATICOK:
            case VMBRK_SETOWNER:
            case VMBRK_PUSHAC:
            case VMBRK_POPAF:
            case VMBRK_PUSHAF:
            case VMBRK_CHKINDEX:
                return true;
            default:
                return Fail("unknown break sub-operation 0x%04X", w & 0xFFFF);
            }
        case VMH_CONV:
        case VMH_SET:
        case VMH_MUL: case VMH_DIV: case VMH_REM: case VMH_MOD: case VMH_ADD: case VMH_SUB:
        case VMH_AND: case VMH_OR: case VMH_XOR: case VMH_SHL: case VMH_SHR:
        case VMH_NEG: case VMH_NOT:
            if (t1 > VMT_STRING || (VMI_Handler(w) != VMH_NEG && VMI_Handler(w) != VMH_NOT && t2 > VMT_STRING))
                return Fail("%s%s%s: not a pair of item types", name, TypeSuffix(t1), TypeSuffix(t2));
            return true;
        case VMH_POP:
            if (t1 == VMT_IMM) {
                if (t2 > VMT_STRING)
                    return Fail("pop reorder of a %s item", TypeSuffix(t2));
                return true;
            }
            if (t1 != VMT_VAR && t1 != VMT_INT)
                return Fail("pop of type %s", TypeSuffix(t1));
            if (t2 != VMT_DOUBLE && t2 != VMT_INT && t2 != VMT_LONG && t2 != VMT_BOOL && t2 != VMT_VAR &&
                t2 != VMT_STRING && t2 != VMT_DELETE)
                return Fail("pop of a %s item", TypeSuffix(t2));
            if (operand && g_VMOperandSize[t1] != 4)
                return Fail("pop without its variable operand");
            return true;
        case VMH_PUSH:
            if (operand && t1 == VMT_VAR && g_VMOperandSize[t1] != 4)
                return Fail("push without its variable operand");
            // Without an operand only the variable form (a reference taken
            // from the stack) means anything: the constant forms would read
            // their value out of the next instruction, or past the code's end.
            if (!operand && t1 != VMT_VAR)
                return Fail("%s%s without its operand", name, TypeSuffix(t1));
            return true;
        default:
            return true;
        }
    }

    // ---- the abstract run -----------------------------------------------------------------

    bool Pop(Stack& s, uint8_t item, const char* what)
    {
        if (s.empty())
            return Fail("%s pops below the frame", what);
        if (s.back().item != item)
            return Fail("%s expects a %s item, the stack has a %s item", what, ItemName(item), ItemName(s.back().item));
        s.pop_back();
        Lower(s);
        return true;
    }
    void Lower(const Stack& s)
    {
        if (s.size() < low)
            low = s.size();
    }
    // A 4-byte integer item read as an int32 (an instance, an index, a bool).
    bool PopInt(Stack& s, const char* what)
    {
        if (s.empty())
            return Fail("%s pops below the frame", what);
        const uint8_t item = s.back().item;
        if (item != A_I && item != A_B)
            return Fail("%s expects an int32 item, the stack has a %s item", what, ItemName(item));
        s.pop_back();
        Lower(s);
        return true;
    }
    static const char* ItemName(uint8_t item)
    {
        static const char* names[8] = {".d", ".f", ".i", ".l", ".b", ".v", ".s", "with-record"};
        return names[item & 7];
    }
    static void Push(Stack& s, uint8_t item, bool known = false, double value = 0.0) { s.push_back({item, known, value}); }

    // Pops whole items covering exactly bytes bytes (none of them a
    // with-record); the popped items are returned top first.
    bool PopBytes(Stack& s, int32_t bytes, std::vector<Slot>* taken, const char* what)
    {
        while (bytes > 0) {
            if (s.empty())
                return Fail("%s reaches below the frame", what);
            const Slot slot = s.back();
            if (slot.item == A_W)
                return Fail("%s moves a with-record", what);
            bytes -= ItemBytes(slot.item);
            s.pop_back();
            Lower(s);
            if (taken != nullptr)
                taken->push_back(slot);
        }
        if (bytes < 0)
            return Fail("%s splits a stack item", what);
        return true;
    }

    // Pops what a variable reference takes: the index, the instance and the
    // -9 and -10 target values.
    bool PopReference(Stack& s, uint32_t w, uint32_t ref, bool read, bool hasOperand, const char* what)
    {
        int32_t instance = VMI_Immediate(w);
        bool immediate = true;
        if (hasOperand) {
            if ((ref & VMREF_NO_INDEX) == 0 || (read && (ref & VMREF_ARRAY) != 0))
                if (!PopInt(s, what))
                    return false;
            if ((ref & VMREF_IMM_INSTANCE) == 0) {
                immediate = false;
                if (!PopInt(s, what))
                    return false;
            }
            if ((ref & VMREF_INSTANCE_ID) != 0)
                immediate = false;
        }
        if (immediate && instance == VMINST_STACKTOP)
            return Pop(s, A_V, what);
        if (immediate && instance == VMINST_CONTAINER)
            return Pop(s, A_V, what) && Pop(s, A_V, what);
        return true;
    }

    static bool ExactInDouble(int64_t l) { return l >= -(int64_t(1) << 53) && l <= (int64_t(1) << 53); }

    // What conv makes of a known constant, as the handler converts it; false
    // when the result is not a number this run can know (a text, a value
    // out of an int32's or a double's exact range).
    static bool ConvertConstant(double x, uint32_t from, uint32_t mode, uint32_t to, double* out)
    {
        if (from > VMT_STRING || from == VMT_STRING || std::isnan(x))
            return false;
        // The number the source stands for (a .b item is its truth).
        const double n = from == VMT_BOOL ? (x != 0.0 ? 1.0 : 0.0) : x;
        if ((mode & 1) != 0) {
            *out = n != 0.0 ? 1.0 : 0.0;
            return true;
        }
        if ((mode & 2) != 0) {
            *out = n;
            return true;
        }
        const bool integral = from == VMT_INT || from == VMT_LONG || from == VMT_BOOL;
        switch (to) {
        case VMT_DOUBLE:
            // A float becomes a double through an int32, as the handler has it.
            *out = from == VMT_FLOAT ? std::trunc(n) : n;
            return from != VMT_FLOAT || (n > -2147483649.0 && n < 2147483648.0);
        case VMT_FLOAT: *out = double(float(n)); return true;
        case VMT_INT:
            *out = std::trunc(n);
            return *out >= -2147483648.0 && *out <= 2147483647.0;
        case VMT_LONG:
            *out = std::trunc(n);
            return std::fabs(*out) <= 9007199254740992.0;
        case VMT_BOOL: *out = integral ? (n > 0.0 ? 1.0 : 0.0) : (n > 0.5 ? 1.0 : 0.0); return true;
        case VMT_VAR: *out = n; return true;
        default: return false;
        }
    }

    static uint8_t Effective(uint32_t type, bool keepString)
    {
        switch (type) {
        case VMT_DOUBLE:
        case VMT_FLOAT: return A_D;
        case VMT_INT: return A_I;
        case VMT_LONG: return A_L;
        case VMT_BOOL: return A_B;
        case VMT_STRING: return keepString ? A_S : A_D;
        default: return A_V;
        }
    }
    static uint8_t NumberPair(uint8_t a, uint8_t b)
    {
        if (a == A_D || b == A_D)
            return A_D;
        return a == A_I && b == A_I ? A_I : A_L;
    }
    static bool Numeric(uint8_t e) { return e == A_D || e == A_I || e == A_L; }

    // The item a two-operand member leaves; 0xFF when the typed rules
    // always raise (the path ends there).
    static uint8_t BinaryResult(uint32_t w)
    {
        const uint32_t h = VMI_Handler(w);
        const uint32_t mode = VMI_Kind(w);
        const uint32_t t1 = VMI_Type1(w);
        const uint32_t t2 = VMI_Type2(w);
        switch (h) {
        case VMH_ADD:
            if (mode == 1 || mode == 2)
                return A_V;
            break;
        case VMH_SUB: case VMH_MUL: case VMH_DIV: case VMH_MOD:
            if (mode == 1)
                return A_V;
            break;
        case VMH_AND: case VMH_OR: case VMH_XOR: case VMH_SHL: case VMH_SHR:
            if (mode != 0)
                return A_V;
            break;
        default:
            break;
        }
        if (t1 == VMT_VAR || t2 == VMT_VAR)
            return A_V;
        const uint8_t a = Effective(t2, h == VMH_ADD);
        const uint8_t b = Effective(t1, h == VMH_ADD || h == VMH_MUL);
        switch (h) {
        case VMH_ADD:
            if (Numeric(a) && Numeric(b))
                return NumberPair(a, b);
            if (a == A_S && b == A_S)
                return A_S;
            if (b == A_S && Numeric(a))
                return a;
            return 0xFF;
        case VMH_MUL:
            if (Numeric(a) && Numeric(b))
                return NumberPair(a, b);
            if (b == A_S && (a == A_D || a == A_I))
                return A_S;
            return 0xFF;
        case VMH_SUB:
        case VMH_DIV:
        case VMH_MOD:
            return Numeric(a) && Numeric(b) ? NumberPair(a, b) : 0xFF;
        case VMH_REM:
            if (!Numeric(a) || !Numeric(b))
                return 0xFF;
            if (a == A_I && b == A_I)
                return A_I;
            if (a == A_D && b == A_L)
                return A_L;
            return a == A_D || b == A_D ? A_D : A_L;
        case VMH_AND:
        case VMH_OR:
        case VMH_XOR:
            if (a == A_B && b == A_B)
                return A_B;
            return Numeric(a) && Numeric(b) ? NumberPair(a, b) : 0xFF;
        default:  // shl, shr
            if (!Numeric(a) || !Numeric(b))
                return 0xFF;
            if (a == A_I && b == A_D)
                return A_D;
            return NumberPair(a, b);
        }
    }

    // Hands a state to an instruction: the first one arriving is kept; later
    // ones must agree on the item types (a constant the paths disagree on
    // is forgotten and the instruction looked at again).
    bool Reach(int32_t offset, const Stack& s)
    {
        if (offset == (size & ~3) && !IsStart(offset)) {
            // The end of the code: at the top level the run's result is the
            // top 16 bytes, which must then be one value.
            int32_t bytes = 0;
            for (const Slot& slot : s)
                bytes += ItemBytes(slot.item) + (slot.item == A_W ? 24 : 0);
            if (bytes >= 16 && s.back().item != A_V)
                return Fail("the code ends with a %s item where its result is read", ItemName(s.back().item));
            return true;
        }
        const size_t n = size_t(startIndex[size_t(offset / 4)]);
        if (!seen[n]) {
            seen[n] = true;
            states[n] = s;
            work.push_back(int32_t(n));
            return true;
        }
        Stack& have = states[n];
        if (have.size() != s.size())
            return Fail("paths joining at %d disagree on the stack (%zu and %zu items)", offset, have.size(),
                        s.size());
        bool changed = false;
        for (size_t i = 0; i < s.size(); ++i) {
            if (have[i].item != s[i].item)
                return Fail("paths joining at %d disagree on the stack (%s and %s at depth %zu)", offset,
                            ItemName(have[i].item), ItemName(s[i].item), s.size() - i);
            if (have[i].known && (!s[i].known || s[i].value != have[i].value)) {
                have[i].known = false;
                changed = true;
            }
        }
        if (changed)
            work.push_back(int32_t(n));
        return true;
    }

    // A try offset handed to "@@try_hook@@": -1 for none, else the start of
    // the catch or finally code, which starts with the stack of the try plus
    // the thrown value. An offset this run cannot know is checked by the hook
    // when it runs (against the stack shapes this run leaves).
    bool TryOffset(const Slot& slot, const Stack& below)
    {
        if (!slot.known)
            return true;
        // Read as the hook reads it: an int32 argument.
        const int32_t offset = int32_t(uint32_t(uint64_t(TruncateToInt64(slot.value))));
        if (offset == -1)
            return true;
        if (!IsStart(offset))
            return Fail("try handler at %d is not an instruction of the code", offset);
        Stack handler = below;
        Push(handler, A_V);
        return Reach(offset, handler);
    }

    bool Run(int32_t start)
    {
        seen.assign(offsets.size(), false);
        states.assign(offsets.size(), Stack{});
        kept.assign(offsets.size(), 0);
        FindFunctionIndex("@@try_hook@@", &tryHook);
        at = start;
        if (!Reach(start, Stack{}))
            return false;
        while (!work.empty()) {
            const int32_t n = work.back();
            work.pop_back();
            Stack s = states[size_t(n)];
            at = offsets[size_t(n)];
            low = s.size();
            if (!Step(s, n))
                return false;
            kept[size_t(n)] = int32_t(low);
        }
        return true;
    }

    // One instruction on a copy of its state; hands the result to the
    // instructions that follow.
    bool Step(Stack s, int32_t n)
    {
        const uint32_t w = WordAt(at);
        const uint32_t t1 = VMI_Type1(w);
        const uint32_t t2 = VMI_Type2(w);
        const bool hasOperand = VMI_HasOperand(w);
        const uint8_t* operand = code + at + 4;
        const int32_t next = at + 4 + (hasOperand ? g_VMOperandSize[t1] : 0);
        const char* name = OpcodeName(VMI_Opcode(w), w & 0xFFFF);
        switch (VMI_Handler(w)) {
        case VMH_PUSH:
            if (hasOperand && t1 != VMT_VAR) {
                switch (t1) {
                case VMT_DOUBLE: {
                    double d;
                    memcpy(&d, operand, 8);
                    Push(s, A_D, true, d);
                    break;
                }
                case VMT_FLOAT: {
                    float f;
                    memcpy(&f, operand, 4);
                    Push(s, A_F, true, double(f));
                    break;
                }
                case VMT_INT: Push(s, A_I, true, double(Bytes_LoadI32(operand))); break;
                case VMT_LONG: {
                    int64_t l;
                    memcpy(&l, operand, 8);
                    Push(s, A_L, ExactInDouble(l), double(l));
                    break;
                }
                case VMT_BOOL: Push(s, A_B, true, double(Bytes_LoadI32(operand))); break;
                case VMT_STRING:
                case VMT_DSTRING: Push(s, A_S); break;
                case VMT_IMM: Push(s, A_I, true, double(VMI_Immediate(w))); break;
                default: break;  // other types push nothing
                }
                break;
            }
            if (!PopReference(s, w, hasOperand ? Bytes_LoadU32(operand) : 0, true, hasOperand, name))
                return false;
            Push(s, A_V);
            break;
        case VMH_PUSHLOC:
        case VMH_PUSHGLB:
        case VMH_PUSHBLTN:
            Push(s, A_V);
            break;
        case VMH_PUSHI:
            Push(s, A_I, true, double(VMI_Immediate(w)));
            break;
        case VMH_POP:
            if (!PopStep(s, w, hasOperand, operand, name))
                return false;
            break;
        case VMH_DUP:
            if (!DupStep(s, w, name))
                return false;
            break;
        case VMH_CONV: {
            const uint32_t mode = VMI_Kind(w);
            if (s.empty())
                return Fail("%s pops below the frame", name);
            const Slot top = s.back();
            if (!Pop(s, uint8_t(t1), name))
                return false;
            double value = 0.0;
            const bool known = top.known && ConvertConstant(top.value, t1, mode, t2, &value);
            Push(s, (mode & 1) != 0 ? uint8_t(A_B) : (mode & 2) != 0 ? uint8_t(A_V) : uint8_t(t2), known, value);
            break;
        }
        case VMH_MUL: case VMH_DIV: case VMH_REM: case VMH_MOD: case VMH_ADD: case VMH_SUB:
        case VMH_AND: case VMH_OR: case VMH_XOR: case VMH_SHL: case VMH_SHR: {
            if (!Pop(s, uint8_t(t1), name) || !Pop(s, uint8_t(t2), name))
                return false;
            const uint8_t result = BinaryResult(w);
            if (result == 0xFF)
                return true;  // always an execution error: the path ends
            Push(s, result);
            break;
        }
        case VMH_NEG:
        case VMH_NOT: {
            if (!Pop(s, uint8_t(t1), name))
                return false;
            Push(s, uint8_t(VM_UnaryResultType(w)));
            break;
        }
        case VMH_SET:
            if ((t1 != VMT_UNDEF && !Pop(s, uint8_t(t1), name)) || (t2 != VMT_UNDEF && !Pop(s, uint8_t(t2), name)))
                return false;
            Push(s, A_B);
            break;
        case VMH_B:
            return Reach(VMI_BranchTarget(at, w), s);
        case VMH_BT:
        case VMH_BF:
            if (!PopInt(s, name))
                return false;
            if (!Reach(VMI_BranchTarget(at, w), s))
                return false;
            break;
        case VMH_CALL: {
            const int32_t argc = int32_t(w & 0xFFFF);
            if (!hasOperand) {
                // callv: the function value on top, then self, then the arguments
                if (!Pop(s, A_V, "callv") || !Pop(s, A_V, "callv"))
                    return false;
            }
            if (size_t(argc) > s.size())
                return Fail("call with %d arguments pops below the frame", argc);
            const int32_t index = hasOperand ? Bytes_LoadI32(operand) : -1;
            if (hasOperand && index == tryHook && tryHook >= 0 && argc == 2 && s.size() >= 2 &&
                s.back().item == A_V && s[s.size() - 2].item == A_V) {
                const Slot catchOffset = s.back();
                const Slot finallyOffset = s[s.size() - 2];
                Stack below(s.begin(), s.end() - 2);
                if (!TryOffset(catchOffset, below) || !TryOffset(finallyOffset, below))
                    return false;
            }
            for (int32_t i = 0; i < argc; ++i)
                if (!Pop(s, A_V, "call argument"))
                    return false;
            Push(s, A_V);
            break;
        }
        case VMH_PUSHENV:
            if ((w & VMI_ENV_STRUCT_FLAG) != 0) {
                if (!Pop(s, A_V, name))
                    return false;
            } else {
                if (!PopInt(s, name))
                    return false;
                if (VM_PrecededByStackInstance(code, at, at >= 4 && IsStart(at - 4))) {
                    if (branchTarget[size_t(n)])
                        return Fail("with-block on a stack value is also a branch target");
                    if (!Pop(s, A_V, name))
                        return false;
                }
                // No instance: the jump past the block leaves a record only
                // for the block's own popenv to end.
                const int32_t target = VMI_BranchTarget(at, w);
                Stack skipped = s;
                if (IsStart(target) && VM_SkipLeavesRecord(at, target, WordAt(target)))
                    Push(skipped, A_W);
                if (!Reach(target, skipped))
                    return false;
            }
            Push(s, A_W);
            break;
        case VMH_POPENV:
            if (s.empty() || s.back().item != A_W)
                return Fail("popenv without a with-record on the stack");
            if (((w >> 16) & 0xFF) != 0xF0 && !Reach(VMI_BranchTarget(at, w), s))
                return false;
            s.pop_back();
            Lower(s);  // the handler ends the record (or moves it on)
            break;
        case VMH_RET:
            switch ((w >> 16) & 0xFF) {
            case 0x00: case 0x03: case 0x06:
                if (s.empty() || ItemBytes(s.back().item) != 8)
                    return Fail("ret of an 8-byte item without one on the stack");
                break;
            case 0x01: case 0x02: case 0x04:
                if (s.empty() || ItemBytes(s.back().item) != 4 || s.back().item == A_W)
                    return Fail("ret of a 4-byte item without one on the stack");
                break;
            case 0x05:
                if (!Pop(s, A_V, name))
                    return false;
                break;
            default:
                break;
            }
            return true;
        case VMH_EXIT:
            return true;
        case VMH_POPZ:
            if (t1 <= VMT_STRING && !Pop(s, uint8_t(t1), name))
                return false;
            break;
        case VMH_BREAK:
            if (!BreakStep(s, w))
                return false;
            break;
        default:
            return Fail("unknown instruction");
        }
        if (s.size() > kMaxItems)
            return Fail("the stack grows past %zu items", kMaxItems);
        return Reach(next, s);
    }

    bool PopStep(Stack& s, uint32_t w, bool hasOperand, const uint8_t* operand, const char* name)
    {
        const uint32_t t1 = VMI_Type1(w);
        const uint32_t t2 = VMI_Type2(w);
        if (t1 == VMT_IMM) {
            // Reorder: the top item (t2) goes n bytes down, then m bytes go.
            const int32_t n = 4 * int32_t(int8_t(w & 0xFF));
            const int32_t m = 4 * int32_t(int8_t((w >> 8) & 0xFF));
            if (n < 0 || m < 0)
                return Fail("pop reorder by a negative distance");
            if (!Pop(s, uint8_t(t2), name))
                return false;
            const Slot moved = Slot{uint8_t(t2), false, 0.0};
            std::vector<Slot> over;
            if (!PopBytes(s, n, &over, name))
                return false;
            s.push_back(moved);
            for (size_t i = over.size(); i-- > 0;)
                s.push_back(over[i]);
            return PopBytes(s, m, nullptr, name);
        }
        const uint32_t ref = hasOperand ? Bytes_LoadU32(operand) : 0;
        if (t2 == VMT_DELETE) {
            if (!PopReference(s, w, ref, false, hasOperand, name))
                return false;
            Push(s, A_V);
            return true;
        }
        if (t1 == VMT_INT && !Pop(s, uint8_t(t2), name))
            return false;
        if (!PopReference(s, w, ref, false, hasOperand, name))
            return false;
        return t1 != VMT_VAR || Pop(s, uint8_t(t2), name);
    }

    bool DupStep(Stack& s, uint32_t w, const char* name)
    {
        const uint32_t t = (w >> 16) & 0xFF;
        if (t > VMT_STRING)
            return true;  // does nothing
        if ((w & 0x8000) == 0) {
            const int32_t count = int32_t(w & 0x7FFF) + 1;
            const int32_t bytes = count * ItemSize(t);
            if (bytes > kMaxPushBytes)
                return Fail("dup of %d bytes at once", bytes);
            std::vector<Slot> region;
            if (!PopBytes(s, bytes, &region, name))
                return false;
            for (const Slot& slot : region) {
                // Values and strings are copied with their references: each
                // must be a whole item of the declared type; raw copies must
                // hold neither.
                if (t == VMT_VAR || t == VMT_STRING) {
                    if (slot.item != t)
                        return Fail("dup%s over a %s item", TypeSuffix(t), ItemName(slot.item));
                } else if (slot.item == A_V || slot.item == A_S) {
                    return Fail("dup%s copies a %s item bit by bit", TypeSuffix(t), ItemName(slot.item));
                }
            }
            for (int copies = 0; copies < 2; ++copies)
                for (size_t i = region.size(); i-- > 0;)
                    s.push_back(region[i]);
            return true;
        }
        if (t != VMT_INT && t != VMT_VAR)
            return Fail("dup swap of type %s", TypeSuffix(t));
        const int32_t unit = t == VMT_INT ? 4 : 16;
        const int32_t a = int32_t(w & 0x7FF) * unit;
        const int32_t b = int32_t((w >> 11) & 0xF) * unit;
        std::vector<Slot> top, next;
        if (!PopBytes(s, a, &top, name) || !PopBytes(s, b, &next, name))
            return false;
        for (size_t i = top.size(); i-- > 0;)
            s.push_back(top[i]);
        for (size_t i = next.size(); i-- > 0;)
            s.push_back(next[i]);
        return true;
    }

    bool BreakStep(Stack& s, uint32_t w)
    {
        switch (w & 0xFFFF) {
        case VMBRK_CHKINDEX:
            if (s.empty() || (s.back().item != A_I && s.back().item != A_B))
                return Fail("chkindex without an int32 index on the stack");
            return true;
        case VMBRK_PUSHAF:
            if (!PopInt(s, "pushaf") || !Pop(s, A_V, "pushaf"))
                return false;
            Push(s, A_V);
            return true;
        case VMBRK_POPAF:
            return PopInt(s, "popaf") && Pop(s, A_V, "popaf") && Pop(s, A_V, "popaf");
        case VMBRK_PUSHAC:
            if (!PopInt(s, "pushac") || !Pop(s, A_V, "pushac"))
                return false;
            Push(s, A_V);
            return true;
        case VMBRK_SETOWNER:
            return PopInt(s, "setowner");
        case VMBRK_ISSTATICOK:
            Push(s, A_B);
            return true;
        case VMBRK_ISNULLISH:
            if (s.empty() || s.back().item != A_V)
                return Fail("isnullish without a value on the stack");
            Push(s, A_B);
            return true;
        default:
            return true;
        }
    }
};

} // namespace

int32_t VM_BinaryResultType(uint32_t word)
{
    const uint8_t item = Verifier::BinaryResult(word);
    return item == 0xFF ? -1 : int32_t(item);
}

int32_t VM_UnaryResultType(uint32_t word)
{
    const uint32_t mode = VMI_Kind(word);
    const uint32_t t1 = VMI_Type1(word);
    if (mode == 1 && VMI_Handler(word) == VMH_NOT)
        return VMT_BOOL;
    if (mode == 1 || mode == 2 || t1 == VMT_STRING || t1 == VMT_VAR)
        return VMT_VAR;
    return int32_t(t1);
}

bool VM_SkipLeavesRecord(int32_t pushenvAt, int32_t target, uint32_t targetWord)
{
    return VMI_Handler(targetWord) == VMH_POPENV && ((targetWord >> 16) & 0xFF) != 0xF0 &&
           VMI_BranchTarget(target, targetWord) == pushenvAt + 4;
}

bool VM_PrecededByStackInstance(const uint8_t* code, int32_t offset, bool instructionStartsBefore)
{
    if (!instructionStartsBefore || offset < 4)
        return false;
    // push.e -9 or push.i -9: one word, no operand bytes.
    const uint32_t w = Bytes_LoadU32(code + offset - 4);
    const bool pushE = VMI_Handler(w) == VMH_PUSH && VMI_HasOperand(w) && VMI_Type1(w) == VMT_IMM;
    const bool pushI = VMI_Handler(w) == VMH_PUSHI && (!VMI_HasOperand(w) || g_VMOperandSize[VMI_Type1(w)] == 0);
    return (pushE || pushI) && VMI_Immediate(w) == VMINST_STACKTOP;
}

namespace {

bool VerifyCode(const uint8_t* code, int32_t size, int32_t start, VMVerifyResult* out, Verifier& v)
{
    VMVerifyResult scratch;
    if (out == nullptr)
        out = &scratch;
    v.code = code;
    v.size = size < 0 ? 0 : size;
    v.out = out;
    if (size <= 0)
        return true;
    if (code == nullptr) {
        v.Fail("no code");
        return false;
    }
    if (!v.Walk())
        return false;
    v.at = start;
    if (start == (size & ~3))
        return true;  // starts at its end: runs nothing
    if (!v.IsStart(start))
        return v.Fail("start offset %d is not an instruction of the code", start);
    return v.Run(start);
}

} // namespace

bool VM_VerifyCode(const uint8_t* code, int32_t size, int32_t start, VMVerifyResult* out)
{
    Verifier v;
    return VerifyCode(code, size, start, out, v);
}

bool VM_StackShapes(const uint8_t* code, int32_t size, int32_t start, VMStackShapes* out)
{
    out->at.clear();
    out->items.clear();
    Verifier v;
    if (!VerifyCode(code, size, start, nullptr, v) || v.seen.size() != v.offsets.size())
        return false;
    const int32_t words = (size < 0 ? 0 : size) / 4;
    out->at.assign(size_t(words) + 1, VMStackShape{-1, 0, 0});
    for (size_t n = 0; n < v.offsets.size(); ++n) {
        if (!v.seen[n])
            continue;
        const Stack& s = v.states[n];
        VMStackShape& shape = out->at[size_t(v.offsets[n] / 4)];
        shape.first = int32_t(out->items.size());
        shape.count = int32_t(s.size());
        shape.kept = v.kept[n] < shape.count ? v.kept[n] : shape.count;
        for (const Slot& slot : s)
            out->items.push_back(slot.item);
    }
    return true;
}
