// Translation of a code block into its instruction stream (VM_Stream.h).
// An operation is chosen only where the instruction's handler is the one the
// operation stands for, so a handler row that a unit replaced (a hook, a
// special handler) keeps the instruction on the generic operation.
#include "vm/VM_Stream.h"

#include <cstring>

#include "foundation/Support_Bytes.h"
#include "vm/Code_Main_Entries.h"
#include "vm/VM_Exec_Plain.h"
#include "vm/VM_MemberCache.h"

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

// The local-cell slot of an element of a local's array: the index popped,
// the instance -7 in the word or (*popsInstance) popped from the stack; no
// array flag and no instance id. -1 for any other reference.
int32_t LocalElementSlot(uint32_t w, uint32_t ref, uint8_t* popsInstance)
{
    if ((ref & (VMREF_NO_INDEX | VMREF_ARRAY | VMREF_INSTANCE_ID)) != 0)
        return -1;
    const bool immediate = (ref & VMREF_IMM_INSTANCE) != 0;
    if (immediate && VMI_Immediate(w) != VMINST_LOCAL)
        return -1;
    *popsInstance = immediate ? 0 : 1;
    return LocalSlot(ref);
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
    } else if (handler == CallBuiltinDirect && hasOperand && VMI_Type1(w) == VMT_INT) {
        r->op = VMS_CALL_BUILTIN;
        r->a = int32_t(w & 0xFFFF);
        r->b = int32_t(operand);
    } else if (handler == DoRet && ((w >> 16) & 0xFF) == 0x05) {
        r->op = VMS_RET_V;
    } else if (handler == DoDup && !VMI_HasOperand(w) && ((w >> 16) & 0xFF) == VMT_VAR && (w & 0xFFFF) == 0) {
        r->op = VMS_DUP_V;
    } else if (handler == DoCall && VMI_Type1(w) == VMT_VAR) {
        r->op = VMS_CALL_VALUE;
        // No code entry kept yet (VM_KeepStreamMethodSite).
        CCode* none = nullptr;
        memcpy(reinterpret_cast<char*>(r) + offsetof(VMStreamOp, b), &none, sizeof none);
        r->targetIndex = int32_t(g_VMCodeEpoch - 1);
        r->entry = -1;
        r->flag = 0;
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
            uint8_t pops = 0;
            const int32_t element = LocalElementSlot(w, operand, &pops);
            const int32_t instance = VMI_Immediate(w);
            if (instance == VMINST_ARG_SCOPE && (operand & kPlainRefMask) == kPlainRef &&
                ((id >> 8) & 0xFF) == 0) {
                r->op = VMS_PUSH_ARG;
                r->a = id & 0xFF;
            } else if (element >= 0) {
                r->op = VMS_PUSH_ELEM;
                r->a = element;
                r->flag = pops;
            } else if ((instance == -1 || instance == -2 || instance == -9) &&
                       (operand & kPlainRefMask) == kPlainRef) {
                r->op = VMS_PUSH_MEMBER;
                r->a = id;
                r->c = int32_t(VM_MemberCacheSlot(code + r->offset + 4));
                r->flag = uint8_t(instance == -1 ? 0 : instance == -2 ? 1 : 2);
            } else {
                r->op = VMS_PUSH_VAR;
            }
        }
    } else if (handler == PushLocal && hasOperand) {
        r->a = LocalSlot(operand);
        if (r->a >= 0)
            r->op = VMS_PUSH_LOCAL;
    } else if (handler == PopLocalFast && hasOperand && (operand & VMREF_NO_INDEX) != 0 &&
               (operand & (VMREF_IMM_INSTANCE | VMREF_INSTANCE_ID)) == VMREF_IMM_INSTANCE) {
        // Only the local the immediate names (an instance from the stack is
        // the handler's); a store through an array reference leaves an item
        // carrying flag 0x2 to the handler, which clears it.
        r->a = LocalSlot(operand);
        r->b = (operand & VMREF_ARRAY) != 0 ? 0x2 : 0;
        r->c = 0;
        if (r->a >= 0)
            r->op = VMS_POP_LOCAL;
    } else if (handler == PopVariable && hasOperand && t1 == VMT_VAR && t2 == VMT_VAR) {
        uint8_t pops = 0;
        const int32_t element = LocalElementSlot(w, operand, &pops);
        const int32_t instance = VMI_Immediate(w);
        if (element >= 0) {
            r->op = VMS_POP_ELEM;
            r->a = element;
            r->flag = pops;
        } else if ((instance == -1 || instance == -2) && (operand & kPlainRefMask) == kPlainRef) {
            r->op = VMS_POP_SELF_MEMBER;
            r->a = int32_t(operand & VMREF_ID_MASK);
            r->c = int32_t(VM_MemberCacheSlot(code + r->offset + 4));
            r->flag = uint8_t(instance == -1 ? 0 : 1);
        } else {
            r->op = VMS_POP_MEMBER;
        }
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

// Whether records i to i + 3 are push.i -7; push.l.v of a local; conv.v.i;
// and the element operation op of a local's array with the instance popped.
bool IsLocalElement(const VMStreamOp* s, int32_t i, int32_t count, uint16_t op)
{
    return i + 3 < count && IsImmediate(s[i]) && s[i].a == VMINST_LOCAL && s[i + 1].op == VMS_PUSH_LOCAL &&
           s[i + 2].op == VMS_CONV_VI && s[i + 3].op == op && s[i + 3].flag == 1;
}

// Fuses the run starting at record i when it is one of the hot shapes. The
// records after the first keep their operations.
void Fuse(VMStreamOp* s, int32_t i, int32_t count)
{
    VMStreamOp& r = s[i];
    const auto at = [&](int32_t k) -> const VMStreamOp* { return i + k < count ? &s[i + k] : nullptr; };
    const VMStreamOp* r1 = at(1);
    const VMStreamOp* r2 = at(2);
    const VMStreamOp* r3 = at(3);
    // An element of a local's array by a local index, the instance -7
    // pushed as the compiler does for a local array: a[i] = x, ... op a[i]
    // stored to a local, and the plain read and write.
    if (r.op == VMS_PUSH_LOCAL && IsLocalElement(s, i + 1, count, VMS_POP_ELEM)) {
        r.op = VMS_F_LOCAL_ELEM_POP;
        r.b = s[i + 2].a;
        r.c = s[i + 4].a;
        r.len = 5;
        return;
    }
    if (IsLocalElement(s, i, count, VMS_PUSH_ELEM)) {
        const VMStreamOp* r4 = at(4);
        const VMStreamOp* r5 = at(5);
        r.b = r1->a;
        r.c = r3->a;
        if (r4 != nullptr && ArithVV(*r4) >= 0 && r5 != nullptr && IsPopLocal(*r5)) {
            r.cmp = uint8_t(ArithVV(*r4));
            r.op = uint16_t(VMS_F_ELEM_ARITH_POP + ArithVV(*r4));
            r.flag = uint8_t(r5->a);
            r.len = 6;
        } else {
            r.op = VMS_F_ELEM_PUSH;
            r.len = 4;
        }
        return;
    }
    if (IsLocalElement(s, i, count, VMS_POP_ELEM)) {
        r.op = VMS_F_ELEM_POP;
        r.b = r1->a;
        r.c = r3->a;
        r.len = 4;
        return;
    }
    if (IsSource(r) && r1 != nullptr && r1->op == VMS_RET_V) {
        r.srcKind = r.op == VMS_PUSH_ARG ? 1 : 0;
        r.op = uint16_t(VMS_F_SRC_RET + r.srcKind);
        r.len = 2;
        return;
    }
    if (IsSource(r) && r1 != nullptr && IsImmediate(*r1) && r2 != nullptr) {
        r.srcKind = r.op == VMS_PUSH_ARG ? 1 : 0;
        r.b = r1->a;
        if (r2->op == VMS_SET_IV && r3 != nullptr && (r3->op == VMS_BT || r3->op == VMS_BF)) {
            r.op = uint16_t(VMS_F_SRC_IMM_SET_BR + 6 * r.srcKind + r2->cmp - 1);
            r.cmp = r2->cmp;
            r.flag = r3->op == VMS_BT ? 1 : 0;
            r.targetIndex = r3->targetIndex;
            r.len = 4;
            return;
        }
        const int op = ArithIV(*r2);
        if (op >= 0) {
            r.cmp = uint8_t(op);
            if (r3 != nullptr && r3->op == VMS_CALL_SCRIPT) {
                // f(src - 1): whether the call enters inline is the call
                // record's to say at run time (its callee may be resolved
                // again)
                r.op = uint16_t(VMS_F_SRC_IMM_ARITH_CALL + 4 * r.srcKind + op);
                r.len = 4;
            } else if (r3 != nullptr && IsPopLocal(*r3)) {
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
    if (r.op == VMS_PUSH_MEMBER && r.flag != 2 && r1 != nullptr && r1->op == VMS_DUP_V && r2 != nullptr &&
        r2->op == VMS_PUSH_MEMBER && r2->flag == 2 && r3 != nullptr && r3->op == VMS_CALL_VALUE) {
        // self.obj.m(...): the records after the first keep theirs (the
        // second fuses as VMS_F_DUP_MEMBER_CALL).
        r.op = VMS_F_MEMBER_DUP_MEMBER_CALL;
        r.len = 4;
        return;
    }
    if (r.op == VMS_DUP_V && r1 != nullptr && r1->op == VMS_PUSH_MEMBER && r1->flag == 2 && r2 != nullptr &&
        r2->op == VMS_CALL_VALUE) {
        r.op = VMS_F_DUP_MEMBER_CALL;
        r.a = r1->a;
        r.len = 3;
        return;
    }
    if (r.op == VMS_PUSH_MEMBER && r.flag != 2 && r1 != nullptr && IsSource(*r1) && r2 != nullptr &&
        ArithVV(*r2) >= 0 && r3 != nullptr && r3->op == VMS_POP_SELF_MEMBER) {
        r.cmp = uint8_t(ArithVV(*r2));
        r.op = uint16_t(VMS_F_MEMBER_SRC_ARITH_POP + ArithVV(*r2));
        r.srcKind = r1->op == VMS_PUSH_ARG ? 1 : 0;
        r.b = r1->a;
        r.len = 4;
        return;
    }
    if (r.op == VMS_PUSH_MEMBER && r.flag != 2 && r1 != nullptr && r1->op == VMS_PUSH_MEMBER && r1->flag != 2 &&
        r2 != nullptr && ArithVV(*r2) >= 0 && r3 != nullptr && r3->op == VMS_POP_SELF_MEMBER) {
        r.cmp = uint8_t(ArithVV(*r2));
        r.op = uint16_t(VMS_F_MEMBER_MEMBER_ARITH_POP + ArithVV(*r2));
        r.len = 4;
        return;
    }
    if (r.op == VMS_PUSH_MEMBER && r.flag != 2 && r1 != nullptr && IsImmediate(*r1) && r2 != nullptr &&
        ArithIV(*r2) >= 0 && r3 != nullptr && r3->op == VMS_POP_SELF_MEMBER) {
        r.cmp = uint8_t(ArithIV(*r2));
        r.op = uint16_t(VMS_F_MEMBER_IMM_ARITH_POP + ArithIV(*r2));
        r.b = r1->a;
        r.len = 4;
        return;
    }
    if (r.op == VMS_PUSH_LOCAL && r1 != nullptr && r1->op == VMS_PUSH_STR && r2 != nullptr &&
        r2->op == VMS_ADD_ANY && VMI_Type1(r2->word) == VMT_STRING && VMI_Type2(r2->word) == VMT_VAR &&
        r3 != nullptr && IsPopLocal(*r3)) {
        // s = s + "constant" (or into another local)
        r.op = VMS_F_LOCAL_STR_APPEND;
        r.b = r1->a;
        r.c = r3->a;
        r.len = 4;
        return;
    }
    if (r.op == VMS_PUSH_LOCAL && r1 != nullptr && IsSource(*r1) && r2 != nullptr && IsImmediate(*r2) &&
        r3 != nullptr && ArithIV(*r3) >= 0) {
        // a + src * 3: the local pushed as it is, the source and immediate
        // joined
        r.op = uint16_t(VMS_F_LOCAL_SRC_IMM_ARITH + ArithIV(*r3));
        r.srcKind = r1->op == VMS_PUSH_ARG ? 1 : 0;
        r.c = r1->a;
        r.b = r2->a;
        r.cmp = uint8_t(ArithIV(*r3));
        r.len = 4;
        return;
    }
    if (IsImmediate(r) && r1 != nullptr && ArithIV(*r1) >= 0 && r2 != nullptr && ArithVV(*r2) >= 0 &&
        r3 != nullptr && IsPopLocal(*r3)) {
        // s = s + top % 7
        r.op = uint16_t(VMS_F_IMM_ARITH_VV_POP + ArithIV(*r1));
        r.b = r.a;
        r.cmp = uint8_t(ArithIV(*r1));
        r.flag = uint8_t(ArithVV(*r2));
        r.c = r3->a;
        r.len = 4;
        return;
    }
    if (IsImmediate(r) && r1 != nullptr && ArithIV(*r1) >= 0) {
        r.op = uint16_t(VMS_F_IMM_ARITH + ArithIV(*r1));
        r.cmp = uint8_t(ArithIV(*r1));
        r.b = r.a;
        r.len = 2;
        return;
    }
    if (ArithVV(r) >= 0 && r1 != nullptr && r1->op == VMS_RET_V) {
        r.cmp = uint8_t(ArithVV(r));
        r.op = uint16_t(VMS_F_VV_ARITH_RET + ArithVV(r));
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
    r->flag = callee != nullptr && VM_IsPlainCallShape(callee, r->a) ? 1 : 0;
    // The callee's first record is found again by the next common call.
    r->entry = -1;
}

void VM_TranslateStream(VMStreamOp* stream, int32_t count, const uint8_t* code, int32_t codeLength,
                        const VMHandler* handlers, const int32_t* index)
{
    // Whether any instruction of the block may change self or other (a
    // with-block's pushenv or popenv): see VMS_CALL_SCRIPT's srcKind.
    bool changesSelf = false;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t handler = VMI_Handler(stream[i].word);
        if (stream[i].offset < codeLength && (handler == VMH_PUSHENV || handler == VMH_POPENV))
            changesSelf = true;
    }
    for (int32_t i = 0; i < count; ++i) {
        VMStreamOp& r = stream[i];
        if (r.offset >= codeLength) {
            r.op = r.solo = VMS_END;
            r.len = 1;
            continue;
        }
        TranslateOne(&r, count, code, codeLength, handlers[i], index);
        if (r.op == VMS_CALL_SCRIPT)
            r.srcKind = changesSelf ? 0 : 1;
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
    // A loop's closing branch back to its fused test runs the test itself,
    // one dispatch fewer per turn; the branch alone stays its solo.
    for (int32_t i = 0; i < count; ++i) {
        VMStreamOp& r = stream[i];
        if (r.op != VMS_B || r.targetIndex >= count)
            continue;
        const VMStreamOp& test = stream[r.targetIndex];
        if (test.op < VMS_F_SRC_IMM_SET_BR || test.op >= VMS_F_SRC_IMM_SET_BR + 12)
            continue;
        r.op = VMS_F_B_SET_BR;
        r.srcKind = test.srcKind;
        r.a = test.a;
        r.b = test.b;
        r.cmp = test.cmp;
        r.flag = test.flag;
        r.c = test.targetIndex;
    }
    // A loop's step of a local (i = i + k) just before its closing branch
    // runs that branch itself; the branch keeps its own record.
    for (int32_t i = 0; i + 4 < count; ++i) {
        VMStreamOp& r = stream[i];
        const VMStreamOp& branch = stream[i + 4];
        if (r.op == VMS_F_SRC_IMM_ARITH_POP + int(vmplain::P_ADD) && r.srcKind == 0 && branch.op == VMS_F_B_SET_BR &&
            branch.srcKind == 0 && branch.cmp >= VMCMP_LT && branch.cmp <= VMCMP_GT)
            r.op = uint16_t(VMS_F_LOCAL_ADD_B_SET_BR + branch.cmp - 1);
    }
}
