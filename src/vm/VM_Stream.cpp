// Translation of a code block into its instruction stream (VM_Stream.h).
// An operation is chosen only where the instruction's handler is the one the
// operation stands for, so a handler row that a unit replaced (a hook, a
// special handler) keeps the instruction on the generic operation.
#include "vm/VM_Stream.h"

#include <cstring>

#include "foundation/Support_Bytes.h"
#include "vm/Code_Main_Entries.h"
#include "vm/VM_Exec_Plain.h"

namespace {

// The variable operand of a whole variable of an immediate instance (no
// index popped, no instance id, not an array access).
constexpr uint32_t kPlainRefMask = VMREF_NO_INDEX | VMREF_IMM_INSTANCE | VMREF_ARRAY | VMREF_INSTANCE_ID;
constexpr uint32_t kPlainRef = VMREF_NO_INDEX | VMREF_IMM_INSTANCE;

// The local-cell slot of a variable operand, or -1 past the cached slots.
int32_t LocalSlot(uint32_t ref)
{
    const uint32_t slot = (ref & VMREF_ID_MASK) - uint32_t(VM_FIRST_LOCAL_ID);
    return slot < VM_LOCAL_CELL_COUNT ? int32_t(slot) : -1;
}

// The operation of a typed binary member by operand types.
uint16_t ByTypes(uint16_t first, uint32_t t1, uint32_t t2)
{
    if (t1 == VMT_INT && t2 == VMT_INT)
        return first;
    if (t1 == VMT_INT && t2 == VMT_VAR)
        return uint16_t(first + 1);
    if (t1 == VMT_VAR && t2 == VMT_INT)
        return uint16_t(first + 2);
    if (t1 == VMT_VAR && t2 == VMT_VAR)
        return uint16_t(first + 3);
    return uint16_t(first + 4);
}

// The operation of one instruction alone.
void TranslateOne(VMStreamOp* r, int32_t count, const uint8_t* code, int32_t codeLength, VMHandler handler,
                  const int32_t* index)
{
    const uint32_t w = r->word;
    const bool hasOperand = VMI_HasOperand(w) && r->nextPc - r->offset >= 8;
    const uint32_t operand = hasOperand ? Bytes_LoadU32(code + r->offset + 4) : 0;
    const uint32_t t1 = VMI_Type1(w);
    const uint32_t t2 = VMI_Type2(w);
    const uint32_t mode = VMI_Kind(w);
    r->op = VMS_GENERIC;

    if (handler == CallScriptDirect && hasOperand && VMI_Type1(w) == VMT_INT) {
        // The callee is looked up now; an entry freed later (a new epoch)
        // makes the record look it up again before the call.
        r->op = VMS_CALL_SCRIPT;
        r->a = int32_t(w & 0xFFFF);
        VM_ResolveStreamCall(r, code);
    } else if (handler == DoRet && ((w >> 16) & 0xFF) == 0x05) {
        r->op = VMS_RET_V;
    } else if (handler == DoDup && !VMI_HasOperand(w) && ((w >> 16) & 0xFF) == VMT_VAR && (w & 0xFFFF) == 0) {
        r->op = VMS_DUP_V;
    } else if (handler == DoCall && VMI_Type1(w) == VMT_VAR) {
        r->op = VMS_CALL_VALUE;
    } else if (handler == DoExit) {
        r->op = VMS_EXIT;
    } else if (handler == PushImmediate) {
        r->op = VMS_PUSHI32;
        r->a = VMI_Immediate(w);
    } else if (handler == PushVariable) {
        if (t1 == VMT_IMM) {
            r->op = VMS_PUSHI32;
            r->a = VMI_Immediate(w);
        } else if (!hasOperand) {
            // nothing: the handler reads what there is
        } else if (t1 == VMT_STRING) {
            r->op = VMS_PUSH_STR;
            r->a = int32_t(operand);
        } else if (t1 == VMT_INT || t1 == VMT_FLOAT || t1 == VMT_BOOL) {
            r->op = t1 == VMT_INT ? VMS_PUSHI32 : VMS_PUSH4;
            memcpy(&r->a, code + r->offset + 4, 4);
        } else if ((t1 == VMT_DOUBLE || t1 == VMT_LONG) && r->nextPc - r->offset >= 12) {
            r->op = VMS_PUSH8;
            memcpy(&r->a, code + r->offset + 4, 4);
            memcpy(&r->b, code + r->offset + 8, 4);
        } else if (t1 == VMT_VAR) {
            const int32_t id = int32_t(operand & VMREF_ID_MASK);
            if (VMI_Immediate(w) == VMINST_ARG_SCOPE && (operand & kPlainRefMask) == kPlainRef &&
                ((id >> 8) & 0xFF) == 0) {
                r->op = VMS_PUSH_ARG;
                r->a = id & 0xFF;
            } else {
                r->op = VMS_PUSH_VAR;
            }
        }
    } else if (handler == PushLocal && hasOperand) {
        r->a = LocalSlot(operand);
        if (r->a >= 0)
            r->op = VMS_PUSH_LOCAL;
    } else if (handler == PopLocalFast && hasOperand &&
               (operand & VMREF_NO_INDEX) != 0) {
        r->a = LocalSlot(operand);
        r->c = (operand & VMREF_IMM_INSTANCE) == 0 ? 4 : 0;
        if (r->a >= 0)
            r->op = VMS_POP_LOCAL;
    } else if (handler == PopVariable && hasOperand && t1 == VMT_VAR && t2 == VMT_VAR) {
        r->op = VMS_POP_MEMBER;
    } else if (handler == DoPopNull && t1 <= VMT_VAR) {
        r->op = VMS_POPZ;
        r->a = ItemSize(t1);
    } else if (handler == DoConvIntToValue) {
        r->op = VMS_CONV_IV;
    } else if (handler == DoConv && mode == 0 && t1 == VMT_VAR && t2 == VMT_INT) {
        r->op = VMS_CONV_VI;
    } else if (handler == DoConv && mode == 0 && t1 == VMT_DOUBLE && t2 == VMT_VAR) {
        r->op = VMS_CONV_DV;
    } else if ((handler == DoBranch || handler == DoBranchTrue || handler == DoBranchFalse) && !VMI_HasOperand(w)) {
        // Resolved here: a target outside the code or inside an operand
        // stays with the handler, which reports it.
        const int32_t target = VMI_BranchTarget(r->offset, w);
        int32_t to = -1;
        if (target == codeLength)
            to = count;
        else if (target >= 0 && target < codeLength && (target & 3) == 0)
            to = index[target / 4];
        if (to >= 0) {
            r->targetIndex = to;
            r->op = handler == DoBranch ? VMS_B : handler == DoBranchTrue ? VMS_BT : VMS_BF;
        }
    } else if (VMI_HasOperand(w)) {
        // nothing: the typed members below take no operand
    } else if (handler == DoAdd && mode != 1 && mode != 2) {
        r->op = ByTypes(VMS_ADD_II, t1, t2);
    } else if (handler == DoSub && mode != 1) {
        r->op = ByTypes(VMS_SUB_II, t1, t2);
    } else if (handler == DoMul && mode != 1) {
        r->op = ByTypes(VMS_MUL_II, t1, t2);
    } else if (handler == DoMod && mode != 1) {
        r->op = ByTypes(VMS_MOD_II, t1, t2);
    } else if (handler == DoSet && mode >= VMCMP_LT && mode <= VMCMP_GT) {
        r->op = ByTypes(VMS_SET_II, t1, t2);
        r->cmp = uint8_t(mode);
    }
    r->solo = r->op;
    r->len = 1;
}

bool IsSource(const VMStreamOp& r) { return r.op == VMS_PUSH_LOCAL || r.op == VMS_PUSH_ARG; }
bool IsImmediate(const VMStreamOp& r) { return r.op == VMS_PUSHI32; }

// The PlainOp of an int32-over-value member, or -1.
int ArithIV(const VMStreamOp& r)
{
    switch (r.op) {
    case VMS_ADD_IV: return vmplain::P_ADD;
    case VMS_SUB_IV: return vmplain::P_SUB;
    case VMS_MUL_IV: return vmplain::P_MUL;
    case VMS_MOD_IV: return vmplain::P_MOD;
    default: return -1;
    }
}

int ArithVV(const VMStreamOp& r)
{
    switch (r.op) {
    case VMS_ADD_VV: return vmplain::P_ADD;
    case VMS_SUB_VV: return vmplain::P_SUB;
    case VMS_MUL_VV: return vmplain::P_MUL;
    case VMS_MOD_VV: return vmplain::P_MOD;
    default: return -1;
    }
}

bool IsPopLocal(const VMStreamOp& r) { return r.op == VMS_POP_LOCAL && r.c == 0; }

// Fuses the run starting at record i when it is one of the hot shapes. The
// records after the first keep their operations.
void Fuse(VMStreamOp* s, int32_t i, int32_t count)
{
    VMStreamOp& r = s[i];
    const auto at = [&](int32_t k) -> const VMStreamOp* { return i + k < count ? &s[i + k] : nullptr; };
    const VMStreamOp* r1 = at(1);
    const VMStreamOp* r2 = at(2);
    const VMStreamOp* r3 = at(3);
    if (IsSource(r) && r1 != nullptr && IsImmediate(*r1) && r2 != nullptr) {
        r.srcKind = r.op == VMS_PUSH_ARG ? 1 : 0;
        r.b = r1->a;
        if (r2->op == VMS_SET_IV && r3 != nullptr && (r3->op == VMS_BT || r3->op == VMS_BF)) {
            r.op = VMS_F_SRC_IMM_SET_BR;
            r.cmp = r2->cmp;
            r.flag = r3->op == VMS_BT ? 1 : 0;
            r.targetIndex = r3->targetIndex;
            r.len = 4;
            return;
        }
        const int op = ArithIV(*r2);
        if (op >= 0) {
            r.cmp = uint8_t(op);
            if (r3 != nullptr && IsPopLocal(*r3)) {
                r.op = uint16_t(VMS_F_SRC_IMM_ARITH_POP + op);
                r.c = r3->a;
                r.len = 4;
            } else {
                r.op = uint16_t(VMS_F_SRC_IMM_ARITH + op);
                r.len = 3;
            }
            return;
        }
    }
    if (IsImmediate(r) && r1 != nullptr && ArithIV(*r1) >= 0) {
        r.op = uint16_t(VMS_F_IMM_ARITH + ArithIV(*r1));
        r.cmp = uint8_t(ArithIV(*r1));
        r.b = r.a;
        r.len = 2;
        return;
    }
    if (ArithVV(r) >= 0 && r1 != nullptr && IsPopLocal(*r1)) {
        r.cmp = uint8_t(ArithVV(r));
        r.op = uint16_t(VMS_F_VV_ARITH_POP + ArithVV(r));
        r.c = r1->a;
        r.len = 2;
    }
}

} // namespace

void VM_ResolveStreamCall(VMStreamOp* r, const uint8_t* code)
{
    CCode* callee = VM_ResolveScriptCall(Bytes_LoadI32(code + r->offset + 4));
    memcpy(reinterpret_cast<char*>(r) + offsetof(VMStreamOp, b), &callee, sizeof callee);
    // No callee: an epoch that is never current, so that each run looks
    // again (and the handler reports what is missing).
    r->targetIndex = int32_t(callee != nullptr ? g_VMCodeEpoch : g_VMCodeEpoch - 1);
    // What the entry's header fixes (read once at load, and the entry
    // cannot change under the same epoch): every declared argument given,
    // no locals struct to make, no constructor.
    r->flag = callee != nullptr && r->a >= callee->m_argCount && (callee->m_flags & CODE_FLAG_CONSTRUCTOR) == 0 &&
                      ((callee->m_flags & CODE_FLAG_NO_LOCALS) != 0 || callee->m_localsCount <= 0)
                  ? 1
                  : 0;
}

void VM_TranslateStream(VMStreamOp* stream, int32_t count, const uint8_t* code, int32_t codeLength,
                        const VMHandler* handlers, const int32_t* index)
{
    for (int32_t i = 0; i < count; ++i) {
        VMStreamOp& r = stream[i];
        if (r.offset >= codeLength) {
            r.op = r.solo = VMS_END;
            r.len = 1;
            continue;
        }
        TranslateOne(&r, count, code, codeLength, handlers[i], index);
    }
    VMStreamOp& end = stream[count];
    end = VMStreamOp{};
    end.op = end.solo = VMS_END;
    end.offset = codeLength;
    end.nextPc = codeLength;
    end.len = 1;
    // The fused records are chosen from the single operations; a run never
    // reaches past the last instruction.
    for (int32_t i = 0; i < count; ++i) {
        if (stream[i].op != VMS_END)
            Fuse(stream, i, count);
    }
}
