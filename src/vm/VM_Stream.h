// The translated instruction stream: beside a code block's bytecode, one
// record per instruction (same index as the handler table), made when the
// block's tables are made (its first run) and dropped with them (a code
// buffer that grows drops its tables). The bytecode stays what is kept,
// listed and run by the debugger's loop; the ordinary run loop
// (DispatchStream in VM_Exec.cpp) runs the records with threaded dispatch.
//
// A record names an inline operation with the operands decoded and branch
// targets resolved to record indices. Each inline operation has a guard
// (plain numbers, a cached local cell, an argument in range); when the guard
// fails it runs its instruction through the generic operation, which brings
// the context's pc, instruction offset and next-handler index up to date and
// calls the instruction's handler as the plain loop does. So an inline
// operation never raises and leaves exactly what the handler would.
//
// A fused record stands for a short run of instructions (a local compared
// with an immediate and a branch; a local plus an immediate stored to a
// local...). Only the run's first record is fused: the records of the later
// instructions keep their own operations, so a branch or a catch that lands
// inside the run still finds them, and a fused record whose guard fails runs
// its first instruction alone (solo) and goes on from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vm/Code_Main_Entries.h"
#include "vm/VM_Exec.h"

enum VMStreamOpcode : uint16_t {
    VMS_GENERIC = 0,     // the handler, through the generic operation
    VMS_END,             // past the last instruction: the code's end
    VMS_PUSH4,           // a 4-byte constant item (a); int32 pushes take VMS_PUSHI32
    VMS_PUSHI32,         // an int32 constant item (a)
    VMS_PUSH8,           // an 8-byte constant item (a, b)
    VMS_PUSH_LOCAL,      // push.l.v of a whole local, slot a of the cell cache
    VMS_PUSH_ARG,        // push.v of whole argument a (argument scope)
    VMS_POP_LOCAL,       // pop.v.v to a whole local the immediate names, slot a; b: item flags for the handler
    VMS_CONV_IV,         // conv.i.v
    VMS_CONV_VI,         // conv.v.i of a number or bool value
    VMS_CONV_DV,         // conv.d.v
    VMS_POPZ,            // popz of a plain item (a: its bytes) or of a plain-number value (a = 16)
    VMS_B,               // b to record targetIndex
    VMS_BT,
    VMS_BF,
    // typed add, sub, mul, mod on plain numbers, by operand types (right
    // first: II = int32 over int32, IV = int32 item over a value ...); ANY:
    // the types read at run time
    VMS_ADD_II, VMS_ADD_IV, VMS_ADD_VI, VMS_ADD_VV, VMS_ADD_ANY,
    VMS_SUB_II, VMS_SUB_IV, VMS_SUB_VI, VMS_SUB_VV, VMS_SUB_ANY,
    VMS_MUL_II, VMS_MUL_IV, VMS_MUL_VI, VMS_MUL_VV, VMS_MUL_ANY,
    VMS_MOD_II, VMS_MOD_IV, VMS_MOD_VI, VMS_MOD_VV, VMS_MOD_ANY,
    // set of kind cmp (1-6) on plain numbers
    VMS_SET_II, VMS_SET_IV, VMS_SET_VI, VMS_SET_VV, VMS_SET_ANY,
    VMS_PUSH_VAR,        // push.v of a whole variable (the variable unit's plain path)
    VMS_POP_MEMBER,      // pop.v.v to a whole member of self or other (same)
    VMS_CALL_SCRIPT,     // call.i of a script (a: argc), its code entry resolved (VM_StreamCallee)
    VMS_RET_V,           // ret.v (a script frame's return when the depth is above 0)
    VMS_PUSH_STR,        // push.s of string index a, the shared constant string
    VMS_DUP_V,           // dup.v 0: the value on top once more
    VMS_CALL_VALUE,      // call.v of a plain script method (VM_PlainMethodCall)
    VMS_EXIT,            // exit (a script frame's end when the depth is above 0)
    // one element of a local's array (the local-cell slot a), the index
    // popped first, then (flag 1) the instance -7 popped, or (flag 0) -7 in
    // the word; a failed guard takes VMS_PUSH_VAR / VMS_POP_MEMBER
    VMS_PUSH_ELEM,       // push.v
    VMS_POP_ELEM,        // pop.v.v
    // push.v of whole member a of self (flag 0), other (1) or the struct on
    // top (2), through member cache entry c (VM_MemberCache.h)
    VMS_PUSH_MEMBER,
    VMS_POP_SELF_MEMBER, // pop.v.v to whole member a of self (flag 0) or other (1), cache entry c
    // dup.v 0; push.v -9 of whole member a; call.v: a method of the struct
    // on top called with it as self (a, the member, from the second record)
    VMS_F_DUP_MEMBER_CALL,
    // fused runs; src: a local (srcKind 0, slot a) or an argument (srcKind 1,
    // argument a); imm: the int32 constant b
    // push src; push imm; set.i.v cmp; bt/bf (flag 1: bt): twelve, one per
    // comparison kind and source kind (VMS_F_SRC_IMM_SET_BR + 6 * srcKind +
    // cmp - 1)
    VMS_F_SRC_IMM_SET_BR,
    // four each, one per PlainOp (add, sub, mul, mod) in that order:
    VMS_F_SRC_IMM_ARITH = VMS_F_SRC_IMM_SET_BR + 12,   // push src; push imm; op.i.v
    VMS_F_SRC_IMM_ARITH_POP = VMS_F_SRC_IMM_ARITH + 4, // the same, then pop.v.v to local slot c
    VMS_F_IMM_ARITH = VMS_F_SRC_IMM_ARITH_POP + 4,     // push imm; op.i.v on the value on top
    VMS_F_VV_ARITH_POP = VMS_F_IMM_ARITH + 4,          // op.v.v; pop.v.v to local slot c
    // push.i -7; push.l.v of local slot b; conv.v.i; then push.v or pop.v.v
    // of an element of local slot c with the instance popped
    VMS_F_ELEM_PUSH = VMS_F_VV_ARITH_POP + 4,
    VMS_F_ELEM_POP,
    // push.l.v of local slot a, then the four of VMS_F_ELEM_POP: a[i] = x
    VMS_F_LOCAL_ELEM_POP,
    // the four of VMS_F_ELEM_PUSH, then op.v.v and pop.v.v to local slot
    // flag: x = (value on top) op a[i]; four, one per PlainOp
    VMS_F_ELEM_ARITH_POP,
    // push.v of a whole member of self or other (as VMS_PUSH_MEMBER: a, c,
    // flag); push src (src: srcKind, index b); op.v.v; pop.v.v to a whole
    // member of self or other (the fourth record's own operands)
    VMS_F_MEMBER_SRC_ARITH_POP = VMS_F_ELEM_ARITH_POP + 4,
    // push.l.v of a string local (slot a); push.s of string index b; add.s.v;
    // pop.v.v to local slot c
    VMS_F_LOCAL_STR_APPEND = VMS_F_MEMBER_SRC_ARITH_POP + 4,
    // b to a fused compare-and-branch record (targetIndex), run here: src a,
    // imm b, cmp, flag and srcKind copied from it, c its branch target
    VMS_F_B_SET_BR,
    // four each, one per PlainOp of the op.i.v (also in cmp):
    // push.l.v of local slot a; push src (srcKind, index c); push imm b; op.i.v
    VMS_F_LOCAL_SRC_IMM_ARITH,
    // push imm b; op.i.v; op.v.v (flag: its PlainOp); pop.v.v to local slot c
    VMS_F_IMM_ARITH_VV_POP = VMS_F_LOCAL_SRC_IMM_ARITH + 4,
    // push.v of whole member a of self (flag 0) or other (1), cache entry
    // c, then the three of VMS_F_DUP_MEMBER_CALL: a method of that struct
    // called with it as self, the struct never pushed
    VMS_F_MEMBER_DUP_MEMBER_CALL = VMS_F_IMM_ARITH_VV_POP + 4,
    // eight, one per PlainOp and source kind (+ 4 * srcKind + op): push
    // src; push imm; op.i.v (as VMS_F_SRC_IMM_ARITH), then the call.i of the
    // fourth record (its own operands) run at once: the result, on top, is
    // the callee's argument 0
    VMS_F_SRC_IMM_ARITH_CALL,
    // two, one per source kind (+ srcKind): push src (index a); ret.v: the
    // source's value returned
    VMS_F_SRC_RET = VMS_F_SRC_IMM_ARITH_CALL + 8,
    // four, one per PlainOp: op.v.v; ret.v: the result returned
    VMS_F_VV_ARITH_RET = VMS_F_SRC_RET + 2,
    // call.i of a built-in (a: argc, b: its index), run without the handler
    // table's call (VM_CallBuiltinIndex)
    VMS_CALL_BUILTIN = VMS_F_VV_ARITH_RET + 4,
    // four each, one per PlainOp: push.v of a whole member of self or
    // other (a, c, flag, as VMS_PUSH_MEMBER); then push.v of another (the
    // second record's own operands) or push of the int32 constant b, op.v.v
    // or op.i.v, and pop.v.v to a whole member of self or other (the fourth
    // record's own operands): self.x = self.x op self.y, self.y = self.y op 1
    VMS_F_MEMBER_MEMBER_ARITH_POP,
    VMS_F_MEMBER_IMM_ARITH_POP = VMS_F_MEMBER_MEMBER_ARITH_POP + 4,
    // push.l.v local; push imm; add.i.v; pop.v.v local (as
    // VMS_F_SRC_IMM_ARITH_POP's add of a local), then the loop's closing
    // VMS_F_B_SET_BR of the fifth record (its own operands) at once: six,
    // one per comparison kind of that test (+ its cmp - 1)
    VMS_F_LOCAL_ADD_B_SET_BR = VMS_F_MEMBER_IMM_ARITH_POP + 4,
    VMS_COUNT = VMS_F_LOCAL_ADD_B_SET_BR + 6
};

struct VMStreamOp {
    uint16_t op;          // VMStreamOpcode
    uint16_t solo;        // the operation of this record's instruction alone
    uint8_t len;          // instructions the operation covers (1 unless fused)
    uint8_t srcKind;
    uint8_t cmp;          // comparison kind, or the PlainOp of a fused run
    uint8_t flag;
    uint32_t word;        // the instruction word (the real one under a breakpoint)
    int32_t offset;       // its byte offset
    int32_t nextPc;       // the offset past it and its operand
    int32_t a;
    int32_t b;
    int32_t c;
    int32_t targetIndex;  // a branch's target record
    int32_t entry;        // a call record's callee entry record, or -1 (VM_StreamCallee)
};

// The code entry a VMS_CALL_SCRIPT record enters (kept in b and c) and the
// code epoch it was resolved under (targetIndex): a record whose epoch is
// not the current one is resolved again before it is trusted. Its flag is 1
// when the call gives every declared argument and the entry needs no
// locals struct and is no constructor (the shape of the common call). Its
// entry is -1 until the common call has checked the callee's start once
// and found its record in the callee's stream; then it is that record's
// index, trusted under the same epoch (a buffer whose tables are dropped,
// grown or freed moves the epoch on: VMBuffer_FreeHandlerCache). Its
// srcKind is 1 when no instruction of its code block can change self or
// other (no pushenv or popenv): a call from it of the running code itself,
// whose caller holds no locals struct, leaves the caller's pointers out of
// the frame (FrameMarkerSame), since the callee returns with the same ones.
inline CCode* VM_StreamCallee(const VMStreamOp* r)
{
    static_assert(offsetof(VMStreamOp, c) == offsetof(VMStreamOp, b) + 4, "b and c hold the callee");
    CCode* code;
    memcpy(&code, reinterpret_cast<const char*>(r) + offsetof(VMStreamOp, b), sizeof code);
    return code;
}
// A value call's record (VMS_CALL_VALUE) keeps the code entry of the plain
// method it last entered the same way (b and c), the epoch it entered it
// under (targetIndex), the callee's first record (entry) and flag 1 when
// the entry is marked to take no locals struct (flag 0: the method's
// enclosing scope is looked at on each call). It is kept only once the
// call's full shape test passed: no constructor, every declared argument
// given, no locals struct. Another code entry, or another epoch, takes the
// full test again.
inline void VM_KeepStreamMethodSite(VMStreamOp* r, CCode* code, int32_t entry)
{
    memcpy(reinterpret_cast<char*>(r) + offsetof(VMStreamOp, b), &code, sizeof code);
    r->targetIndex = int32_t(g_VMCodeEpoch);
    r->entry = entry;
    r->flag = (code->m_flags & CODE_FLAG_NO_LOCALS) != 0 ? 1 : 0;
}
// Resolves a call record's callee again (the callee's index is its
// instruction's operand) under the current epoch. Never raises.
void VM_ResolveStreamCall(VMStreamOp* r, const uint8_t* code);

// Fills the operations of count records whose word, offset and nextPc are
// set (record count, past the last, included: it becomes the end). code
// holds codeLength bytes of whole words; handlers and index are the block's
// handler table and word-offset index.
void VM_TranslateStream(VMStreamOp* stream, int32_t count, const uint8_t* code, int32_t codeLength,
                        const VMHandler* handlers, const int32_t* index);
