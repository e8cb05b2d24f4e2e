// ExecuteCode, the two run loops, script frames, the script-exception path
// of the loops and the debugger's breakpoints.
#include "vm/VM_Exec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_SourceLines.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableAccess.h"
#include "vm/VM_Exec_Builtin.h"
#include "vm/VM_Exec_Elements.h"
#include "vm/VM_Exec_Items.h"
#include "vm/VM_Exec_Plain.h"
#include "vm/VM_MemberCache.h"
#include "vm/VM_Stream.h"

using namespace vmitem;

VMRunContext* g_pCurrentVMContext = nullptr;
RValue* g_VMArguments = nullptr;
int32_t g_VMArgumentCount = 0;
VMPendingCatch g_VMPendingCatch{};
uint32_t g_VariLocalSlotCount = 0;

uint32_t g_VMCallSwitches = 0;
VMSwitchByte TraceEnabled = {0};
VMSwitchByte ProfilerEnabled = {0};
VMProfilerHooks g_VMProfiler;
VMHooks g_VMHooks;
bool g_VMFastOps = true;
uint32_t g_VMCodeEpoch = 0;
VMRunBudgetCount g_VMRunBudget = {0};
void (*g_VMRunBudgetSpent)() = nullptr;
VMSpecialHandlers g_VMSpecialHandlers;

void VM_UpdateCallSwitches()
{
    g_VMCallSwitches = (TraceEnabled.value != 0 ? VM_SWITCH_TRACE : 0) |
                       (ProfilerEnabled.value != 0 ? VM_SWITCH_PROFILER : 0) |
                       (g_VMRunBudget.value != 0 ? VM_SWITCH_BUDGET : 0);
}

VMDebuggerInterface* DebuggerActive = nullptr;
VMStepRequest StepRequest;
uint8_t BreakpointsSuspended = 0;
bool g_VMBreakpointConditions = false;
VMBreakpoint g_VMBreakpoints[VM_BREAKPOINT_COUNT];

VMHandler g_VMOpcodeHandlers[VMH_COUNT] = {
    PushVariable,             // 0x00 push, pushv
    PushLocal,                // 0x01 push.l
    PushGlobal,               // 0x02 push.g
    DoPushBuiltin,            // 0x03 push.b
    PushImmediate,            // 0x04 push.i
    PopVariable,              // 0x05 pop, popv
    DoDup,                    // 0x06 dup
    DoConv,                   // 0x07
    DoMul,                    // 0x08
    DoDiv,                    // 0x09
    DoRem,                    // 0x0A
    DoMod,                    // 0x0B
    DoAdd,                    // 0x0C
    DoSub,                    // 0x0D
    DoAnd,                    // 0x0E
    DoOr,                     // 0x0F
    DoXor,                    // 0x10
    DoNeg,                    // 0x11
    DoNot,                    // 0x12
    DoShl,                    // 0x13
    DoShr,                    // 0x14
    DoSet,                    // 0x15
    DoBranch,                 // 0x16 b
    DoBranchTrue,             // 0x17 bt
    DoBranchFalse,            // 0x18 bf
    DoCall,                   // 0x19 call, callv
    DoPushEnv,                // 0x1A pushenv
    DoPopEnv,                 // 0x1B popenv
    DoRet,                    // 0x1C ret
    DoExit,                   // 0x1D exit
    DoPopNull,                // 0x1E popz
    DoPopNullThenBreak,       // 0x1F break
};

namespace {

// The array behind an element reference and where the reference lies (its
// distance from the block end of its activation: the block may move).
struct HeldElementArray {
    const VMRunContext* ctx;
    int32_t distance;
    VXObjectBase* array;
};
std::vector<HeldElementArray> g_heldElementArrays;

// Every record starts free (address -1).
struct BreakpointTableInit {
    BreakpointTableInit()
    {
        for (VMBreakpoint& record : g_VMBreakpoints)
            record = VMBreakpoint{0, -1, 0, nullptr};
    }
} g_breakpointTableInit;

// More arguments than this cannot be laid out in a stack block (its size is
// a 32-bit number).
constexpr int32_t kMaxArguments = 0x07FFF000;

inline int64_t OwnerToken(VXObjectBase* self)
{
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(self));
}

inline uint8_t* BlockEnd(const VMRunContext* ctx)
{
    return ctx->stackBlock + ctx->blockSize;
}

// The stack is corrupt: there is no recovery. The line goes to the console
// and, as the process is about to die, to standard error.
[[noreturn]] void StackCorrupt(const char* what)
{
    g_pConsole->Output("Interpreter stack corrupt: %s\n", what);
    fprintf(stderr, "Interpreter stack corrupt: %s\n", what);
    abort();
}

// The frame a distance from the block end names; -1: none.
VMCallFrame* FrameAt(const VMRunContext* ctx, int32_t distance)
{
    if (distance < 0)
        return nullptr;
    if (distance < int32_t(sizeof(VMCallFrame)) || distance > ctx->blockSize)
        StackCorrupt("frame link outside the stack block");
    auto* frame = reinterpret_cast<VMCallFrame*>(BlockEnd(ctx) - distance);
    VMFrame_Check(frame);
    return frame;
}

// VM_InstructionIndex, inline for the call and return paths.
inline int32_t InstructionIndexOf(const VMRunContext* ctx, int32_t offset)
{
    if (offset < 0 || offset > ctx->codeLength || (offset & 3) != 0)
        return -1;
    const int32_t* const indexTable = VM_IndexTableOf(ctx);
    if (indexTable == nullptr)
        return offset == 0 ? 0 : -1;
    return indexTable[offset / 4];
}

// Makes buffer the running one (its tables prepared) and takes its code length.
void TakeBuffer(VMRunContext* ctx, VMBuffer* buffer)
{
    ctx->buffer = buffer;
    if (buffer == nullptr) {
        ctx->codeLength = 0;
        return;
    }
    if (buffer->m_pHandlers == nullptr)
        buffer->PrepareHandlers();
    // A trailing partial word is never an instruction: the loop never reads
    // past the code.
    ctx->codeLength = buffer->m_size & ~3;
}

// Points the context at a start offset of its code; raises when no
// instruction starts there.
[[gnu::noinline, gnu::cold]] void StartAtNoInstruction(VMRunContext* ctx, int32_t offset)
{
    ctx->pc = ctx->codeLength;
    ctx->nextHandler = 0;
    RaiseVMError(ctx, "Execution Error - code of %s has no instruction at offset %d",
                 VM_CodeNameOr(ctx->code, "<unknown>"), offset);
}

// Every activation starts here: the common case (the offset begins an
// instruction) inline, the error out of line.
inline void StartAt(VMRunContext* ctx, int32_t offset)
{
    const int32_t index = InstructionIndexOf(ctx, offset);
    if (__builtin_expect(index < 0, 0)) {
        StartAtNoInstruction(ctx, offset);
        return;
    }
    ctx->pc = offset;
    ctx->nextHandler = index;
}

void DeleteTryRecords(TryRecord* record)
{
    while (record != nullptr) {
        TryRecord* next = record->next;
        delete record;
        record = next;
    }
}

void ReleaseArguments(uint8_t* args, int32_t from, int32_t to)
{
    for (int32_t i = from; i < to; ++i) {
        uint8_t* at = args + size_t(i) * 16;
        RValue v = LoadValue(at);
        ReleaseValue(&v);
        StoreValue(at, MakeValue(VALUE_UNDEFINED, 0));
    }
}

// ---- the hooks of the error reports ---------------------------------------------------

void FillLine(VMCallSite* site, const VMBuffer* lineInfo, const char* source, int32_t offset)
{
    VMSourceLine where{};
    if (lineInfo != nullptr && g_VMHooks.sourceLine != nullptr &&
        g_VMHooks.sourceLine(lineInfo, source, offset, &where)) {
        site->hasLineInfo = true;
        // A line no "#line" marker named reports under its code entry's name.
        site->scriptName = where.scriptName != nullptr ? where.scriptName : site->codeName;
        site->line = where.line;
        site->sourceLine = where.sourceText != nullptr ? where.sourceText : "";
    }
}

int CallSitesHook(VMCallSite* sites, int max)
{
    int n = 0;
    for (VMRunContext* ctx = g_pCurrentVMContext; ctx != nullptr; ctx = ctx->older) {
        VMCallSite run;
        run.isRun = true;
        run.codeName = VM_CodeNameOr(ctx->code, "");
        FillLine(&run, VM_LineInfoOf(ctx->code), VM_LineSourceOf(ctx->code), ctx->instrOffset);
        if (n < max)
            sites[n] = run;
        ++n;
        VMCallFrame* frame = ctx->frame;
        VMFrameCaller callee = VMFrame_Running(ctx);
        for (int32_t d = 0; d < ctx->depth && frame != nullptr; ++d) {
            VMFrame_Check(frame);
            const VMFrameCaller caller = VMFrame_Caller(frame, callee);
            if (caller.code == nullptr)
                break;
            VMCallSite site;
            site.codeName = VM_CodeNameOr(caller.code, "");
            FillLine(&site, VM_LineInfoOf(caller.code), VM_LineSourceOf(caller.code), frame->savedPC);
            if (n < max)
                sites[n] = site;
            ++n;
            callee = caller;
            frame = FrameAt(ctx, frame->prevFrameDistance);
        }
    }
    return n;
}

int CallDepthTotalHook()
{
    int total = 0;
    for (VMRunContext* ctx = g_pCurrentVMContext; ctx != nullptr; ctx = ctx->older)
        total += ctx->depth + 1;
    return total;
}

void RunSelfOtherHook(VXObjectBase** self, VXObjectBase** other)
{
    if (VMRunContext* ctx = g_pCurrentVMContext) {
        *self = ctx->self;
        *other = ctx->other;
        return;
    }
    VXObjectBase* global = g_pGlobalObject;
    *self = global;
    *other = global;
}

// An error in probe mode ends the run: every script frame is left (their
// arguments, locals and try records released) and the loop stops.
void EndRunHook(VMRunContext* state)
{
    VMRunContext* ctx = state != nullptr ? state : g_pCurrentVMContext;
    if (ctx == nullptr)
        return;
    VM_UnwindAll(ctx);
    ctx->pc = ctx->codeLength;
    ctx->ended = true;
}

// ---- the run loops ----------------------------------------------------------------------

// Takes a pending catch aimed at this context: the exception value goes on
// the stack at the catch position. False when it is aimed at an outer
// activation (this one must stop).
bool TakePendingCatch(VMRunContext* ctx, uint8_t** sp)
{
    if (g_VMPendingCatch.target != ctx)
        return false;
    uint8_t* at = g_VMPendingCatch.stackPosition - 16;
    StoreValue(at, g_VMPendingCatch.value);
    *sp = at;
    g_VMPendingCatch.pending = false;
    g_VMArguments = g_VMPendingCatch.args;
    g_VMArgumentCount = g_VMPendingCatch.argCount;
    ctx->args = g_VMPendingCatch.args;
    ctx->argCount = g_VMPendingCatch.argCount;
    return true;
}

// Leaves the current script frame of code that ran off its end: the call
// returns the number 0.
inline uint8_t* ReturnZeroFromFrame(VMRunContext* ctx)
{
    uint8_t* sp = PopFrameAtEnd(ctx) - 16;
    StoreNumber(sp, 0.0);
    return sp;
}

// The ordinary loop: handlers from the buffer's per-instruction table. Sets
// stopped when a catch became pending for an outer activation.
uint8_t* Dispatch(VMRunContext* ctx, uint8_t* sp, bool* stopped)
{
    for (;;) {
        while (ctx->pc < ctx->codeLength) {
            if (sp - ctx->stackBlock < VM_STACK_HEADROOM) {
                ctx->instrSp = nullptr;  // no instruction is in progress
                sp = VMStack_Grow(sp, ctx);
                if (ctx->ended)
                    return sp;
            }
            const int32_t offset = ctx->pc;
            const VMBuffer* const buffer = ctx->buffer;
            const uint8_t* at = buffer->m_pCode + offset;
            const uint32_t w = Bytes_LoadU32(at);
            ctx->instrOffset = offset;
            ctx->instrSp = sp;
            ctx->pc = offset + 4 + (VMI_HasOperand(w) ? g_VMOperandSize[VMI_Type1(w)] : 0);
            sp = buffer->m_pHandlers[ctx->nextHandler++](w, sp, at + 4, ctx);
            if (__builtin_expect(g_VMPendingCatch.pending, 0) && !TakePendingCatch(ctx, &sp)) {
                *stopped = true;
                return sp;
            }
        }
        if (ctx->depth <= 0 || ctx->ended)
            return sp;
        sp = ReturnZeroFromFrame(ctx);
    }
}

// Kinds copied as 16 bytes with nothing to count or report.
inline bool IsPlainNumberKind(uint32_t kindWord)
{
    const uint32_t kind = kindWord & KIND_MASK;
    return kind == VALUE_REAL || kind == VALUE_INT32 || kind == VALUE_INT64 || kind == VALUE_BOOL;
}

// A value the typed rules read as a double (a number or a bool): its double.
inline bool ValueNumber(const RValue* cell, double* d)
{
    const uint32_t kind = cell->kind & KIND_MASK;
    if (kind != VALUE_REAL && kind != VALUE_BOOL)
        return false;
    *d = LoadF64(reinterpret_cast<const uint8_t*>(cell));
    return true;
}

// The two values on top as numbers (the left one below), combined by Op.
template <vmplain::PlainOp Op>
inline __attribute__((always_inline)) bool PlainPairOnTop(const uint8_t* sp, double* r)
{
    vmplain::PlainNumber right;
    vmplain::PlainNumber left;
    right.isInt = false;
    left.isInt = false;
    return ValueNumber(reinterpret_cast<const RValue*>(sp), &right.d) &&
           ValueNumber(reinterpret_cast<const RValue*>(sp + 16), &left.d) &&
           vmplain::PlainDouble<Op>(left, right, r);
}

// The cell a fused record's source names (a cached local, or an argument
// the plain argument read would push), or null.
inline const RValue* SourceCellAt(uint32_t srcKind, int32_t index, RValue* const* cells, const VMRunContext* ctx)
{
    if (srcKind == 0)
        return cells[index];
    // The arguments lie where the stack put them, 4-byte aligned at worst:
    // every reader of a source cell takes its kind word (4-byte aligned
    // there too) and copies its bytes, so no alignment is asked for.
    if (g_VMHooks.pushVariable != nullptr || index >= ctx->argCount)
        return nullptr;
    const RValue* const cell = &ctx->args[index];
    // Never null (the callers' null test then goes for an argument).
    if (cell == nullptr)
        __builtin_unreachable();
    return cell;
}
inline const RValue* SourceCell(const VMStreamOp* ip, RValue* const* cells, const VMRunContext* ctx)
{
    return SourceCellAt(ip->srcKind, ip->a, cells, ctx);
}

// The items an element record pops: the index, then (flag set) the instance,
// which must be the local scope. Their size, or -1 when the instance is
// another.
inline int32_t ElementItems(const uint8_t* sp, uint8_t flag, int32_t* index)
{
    memcpy(index, sp, 4);
    if (flag == 0)
        return 4;
    int32_t instance;
    memcpy(&instance, sp + 4, 4);
    return instance == VMINST_LOCAL ? 8 : -1;
}

// The difference the typed comparison takes between a number and an int32
// constant (vmplain::DoubleDifference): with the constant finite, the
// difference is NaN only when the number is, and then that NaN is what the
// rule gives too. So no test for NaN is needed before the comparison.
inline double ImmediateDifference(double d, int32_t b) { return d - double(b); }

// An int32 immediate as the right operand of the typed rules.
inline vmplain::PlainNumber ImmediateNumber(int32_t i)
{
    vmplain::PlainNumber n;
    n.i = i;
    n.d = double(i);
    n.isInt = true;
    return n;
}

// conv.v.i of a number or bool value whose double an int32 holds (so that
// truncation toward zero gives what Truncate32 gives): the int32. False for
// every other value, NaN and doubles out of the range included.
// The value is read by bytes: a stack item may be unaligned.
inline bool SmallIndexOf(const void* value, int32_t* out)
{
    const auto* bytes = static_cast<const uint8_t*>(value);
    uint32_t kind;
    memcpy(&kind, bytes + offsetof(RValue, kind), 4);
    kind &= KIND_MASK;
    if (kind != VALUE_REAL && kind != VALUE_BOOL)
        return false;
    const double d = LoadF64(bytes);
    if (!(d > -2147483649.0 && d < 2147483648.0))
        return false;
    *out = int32_t(d);
    return true;
}

// What the plain read of a variable leaves besides the value. They are
// nearly always so already: looked at first, they are written only when not
// (a read per flag instead of a store, on the paths that are short of store
// slots).
[[gnu::noinline, gnu::cold]] void ClearReadFlags()
{
    g_VariableNotFound = false;
    g_ArrayOutOfRange.flag = 0;
    g_pCurrentSlotOwner = nullptr;
}
inline void PlainReadDone()
{
    // (One or of the three as words: no compare of the pointer first.)
    if (__builtin_expect((reinterpret_cast<uintptr_t>(g_pCurrentSlotOwner) | uintptr_t(g_VariableNotFound) |
                          uintptr_t(g_ArrayOutOfRange.flag)) != 0,
                         0))
        ClearReadFlags();
}

// Takes one from the run budget for the record at index: the context names
// the record's instruction first, as the generic operation would.
[[gnu::noinline, gnu::cold]] void SpendRunBudget(VMRunContext* ctx, const VMStreamOp* record, int32_t index)
{
    ctx->instrOffset = record->offset;
    ctx->instrSp = nullptr;  // the stack may be past the record's start
    ctx->pc = record->nextPc;
    ctx->nextHandler = index + 1;
    if (--g_VMRunBudget == 0 && g_VMRunBudgetSpent != nullptr)
        g_VMRunBudgetSpent();
}

// The cells of a cache that does not hold: every slot empty.
RValue* const kNoCells[VM_LOCAL_CELL_COUNT] = {};

// The common call and return (defined with the frame code below), run
// inline by the stream: null when the case is not the common one. resume
// receives the record to go on at.
inline __attribute__((always_inline)) uint8_t* EnterPlain(CCode* code, int argc, uint8_t* sp, VMRunContext* ctx,
                                                          int32_t pc, const VMStreamOp** resume, bool shapeKnown,
                                                          const VMStreamOp** base, const uint8_t* limit,
                                                          int32_t knownEntry = -1,
                                                          const VMStreamOp* callRecord = nullptr,
                                                          bool mayShare = false);
inline __attribute__((always_inline)) bool PopPlain(VMRunContext* ctx, uint8_t** end, const VMStreamOp** resume,
                                                    const VMStreamOp** base, RValue* const** cells = nullptr);

// The ordinary loop over the translated stream (VM_Stream.h), with threaded
// dispatch: every operation jumps to the next one itself, so the branch
// predictor sees where each kind of operation tends to go. The record
// pointer, the stack limit and the local cells stay in registers between
// inline operations; the generic operation brings the context's pc,
// instruction offset and next-handler index up to date, calls the handler,
// and takes everything back from the context afterwards (a handler may
// switch code, move the stack block, change the locals or jump). No stack
// address is kept across a handler call, and the inline operations never
// call anything that raises.
uint8_t* DispatchStream(VMRunContext* ctx, uint8_t* sp, bool* stopped)
{
    static const void* const kOps[VMS_COUNT] = {
        &&op_generic,     &&op_end,         &&op_push4,        &&op_push4,       &&op_push8,
        &&op_push_local,  &&op_push_arg,    &&op_pop_local,    &&op_conv_iv,     &&op_conv_vi,
        &&op_conv_dv,     &&op_popz,        &&op_b,
        &&op_bt,          &&op_bf,
        &&op_add_ii,      &&op_add_iv,      &&op_add_vi,       &&op_add_vv,      &&op_add_any,
        &&op_sub_ii,      &&op_sub_iv,      &&op_sub_vi,       &&op_sub_vv,      &&op_sub_any,
        &&op_mul_ii,      &&op_mul_iv,      &&op_mul_vi,       &&op_mul_vv,      &&op_mul_any,
        &&op_mod_ii,      &&op_mod_iv,      &&op_mod_vi,       &&op_mod_vv,      &&op_mod_any,
        &&op_set_ii,      &&op_set_iv,      &&op_set_vi,       &&op_set_vv,      &&op_set_any,
        &&op_push_var,    &&op_pop_member,  &&op_call_script,  &&op_ret_v,       &&op_push_str,     &&op_dup_v,       &&op_call_value,   &&op_exit,
        &&op_push_elem,   &&op_pop_elem,
        &&op_push_member, &&op_pop_self_member, &&op_f_dup_member_call,
        &&op_f_local_imm_set_br_lt, &&op_f_local_imm_set_br_le, &&op_f_local_imm_set_br_eq,
        &&op_f_local_imm_set_br_ne, &&op_f_local_imm_set_br_ge, &&op_f_local_imm_set_br_gt,
        &&op_f_arg_imm_set_br_lt, &&op_f_arg_imm_set_br_le, &&op_f_arg_imm_set_br_eq,
        &&op_f_arg_imm_set_br_ne, &&op_f_arg_imm_set_br_ge, &&op_f_arg_imm_set_br_gt,
        &&op_f_src_imm_arith_add, &&op_f_src_imm_arith_sub, &&op_f_src_imm_arith_mul, &&op_f_src_imm_arith_mod,
        &&op_f_src_imm_arith_pop_add, &&op_f_src_imm_arith_pop_sub, &&op_f_src_imm_arith_pop_mul,
        &&op_f_src_imm_arith_pop_mod,
        &&op_f_imm_arith_add, &&op_f_imm_arith_sub, &&op_f_imm_arith_mul, &&op_f_imm_arith_mod,
        &&op_f_vv_arith_pop_add, &&op_f_vv_arith_pop_sub, &&op_f_vv_arith_pop_mul, &&op_f_vv_arith_pop_mod,
        &&op_f_elem_push, &&op_f_elem_pop, &&op_f_local_elem_pop,
        &&op_f_elem_arith_pop_add, &&op_f_elem_arith_pop_sub, &&op_f_elem_arith_pop_mul, &&op_f_elem_arith_pop_mod,
        &&op_f_member_src_arith_pop_add, &&op_f_member_src_arith_pop_sub, &&op_f_member_src_arith_pop_mul,
        &&op_f_member_src_arith_pop_mod,
        &&op_f_local_str_append, &&op_f_b_set_br,
        &&op_f_local_src_imm_arith_add, &&op_f_local_src_imm_arith_sub, &&op_f_local_src_imm_arith_mul,
        &&op_f_local_src_imm_arith_mod,
        &&op_f_imm_arith_vv_pop_add, &&op_f_imm_arith_vv_pop_sub, &&op_f_imm_arith_vv_pop_mul,
        &&op_f_imm_arith_vv_pop_mod,
        &&op_f_member_dup_member_call,
        &&op_f_local_imm_arith_call_add, &&op_f_local_imm_arith_call_sub, &&op_f_local_imm_arith_call_mul,
        &&op_f_local_imm_arith_call_mod,
        &&op_f_arg_imm_arith_call_add, &&op_f_arg_imm_arith_call_sub, &&op_f_arg_imm_arith_call_mul,
        &&op_f_arg_imm_arith_call_mod,
        &&op_f_local_ret, &&op_f_arg_ret,
        &&op_f_vv_arith_ret_add, &&op_f_vv_arith_ret_sub, &&op_f_vv_arith_ret_mul, &&op_f_vv_arith_ret_mod,
        &&op_call_builtin,
        &&op_f_member_member_arith_pop_add, &&op_f_member_member_arith_pop_sub,
        &&op_f_member_member_arith_pop_mul, &&op_f_member_member_arith_pop_mod,
        &&op_f_member_imm_arith_pop_add, &&op_f_member_imm_arith_pop_sub, &&op_f_member_imm_arith_pop_mul,
        &&op_f_member_imm_arith_pop_mod,
        &&op_f_local_add_b_set_br_lt, &&op_f_local_add_b_set_br_le, &&op_f_local_add_b_set_br_eq,
        &&op_f_local_add_b_set_br_ne, &&op_f_local_add_b_set_br_ge, &&op_f_local_add_b_set_br_gt,
    };
    static_assert(sizeof kOps / sizeof kOps[0] == VMS_COUNT, "one label per stream operation");
    const VMStreamOp* base;
    const VMStreamOp* ip;
    const uint8_t* limit;
    RValue* const* cells;
    uint8_t* out;
    // The method call that method_entry makes.
    VMPlainMethod method;
    uint8_t* methodArgs;

// Takes the locals' cell cache back from the context.
#define VMS_REFRESH_CELLS()                                                                       \
    do {                                                                                          \
        RValue* const* held = VM_HeldCells(ctx);                                                  \
        cells = held != nullptr ? held : kNoCells;                                                \
    } while (0)
// Takes the code, the stack block and the locals back from the context.
#define VMS_REFRESH()                                                                             \
    base = ctx->buffer->m_pStream;                                                                \
    limit = ctx->stackBlock + VM_STACK_HEADROOM;                                                  \
    VMS_REFRESH_CELLS()
#define VMS_GO() goto* kOps[ip->op]
// The run budget (off unless a caller bounds the run): a load and a test.
#define VMS_SPEND()                                                                               \
    do {                                                                                          \
        if (__builtin_expect(g_VMRunBudget != 0, 0))                                              \
            SpendRunBudget(ctx, ip, int32_t(ip - base));                                          \
    } while (0)
// A taken branch; a backward one takes from the run budget.
#define VMS_JUMP()                                                                                \
    do {                                                                                          \
        if (__builtin_expect(g_VMRunBudget != 0, 0) && ip->targetIndex <= int32_t(ip - base))     \
            SpendRunBudget(ctx, ip, int32_t(ip - base));                                          \
        ip = base + ip->targetIndex;                                                              \
        VMS_GO();                                                                                 \
    } while (0)
#define VMS_NEXT(n)                                                                               \
    do {                                                                                          \
        ip += (n);                                                                                \
        VMS_GO();                                                                                 \
    } while (0)
// After a handler: on at the instruction the context names.
#define VMS_RESUME()                                                                              \
    do {                                                                                          \
        if (__builtin_expect(ctx->pc >= ctx->codeLength, 0))                                      \
            goto at_end;                                                                          \
        VMS_REFRESH();                                                                            \
        ip = base + ctx->nextHandler;                                                             \
        VMS_GO();                                                                                 \
    } while (0)
// A failed guard of a fused record: its first instruction alone.
#define VMS_SOLO() goto* kOps[ip->solo]

    VMS_RESUME();

op_generic: {
    VMS_SPEND();
    if (sp - ctx->stackBlock < VM_STACK_HEADROOM) {
        ctx->instrSp = nullptr;  // no instruction is in progress
        sp = VMStack_Grow(sp, ctx);
        if (ctx->ended)
            return sp;
    }
    const int32_t index = int32_t(ip - base);
    ctx->instrOffset = ip->offset;
    ctx->instrSp = sp;
    ctx->pc = ip->nextPc;
    ctx->nextHandler = index + 1;
    {
        const VMBuffer* const buffer = ctx->buffer;
        sp = buffer->m_pHandlers[index](ip->word, sp, buffer->m_pCode + ip->offset + 4, ctx);
    }
    if (__builtin_expect(g_VMPendingCatch.pending, 0) && !TakePendingCatch(ctx, &sp)) {
        *stopped = true;
        return sp;
    }
    VMS_RESUME();
}

op_call_script: {
    // A script call whose code entry the stream resolved: what the call
    // handler does once it has found the entry. The record is trusted only
    // under the epoch it was resolved in (no entry freed since); otherwise
    // it is resolved again and this call goes through the handler.
    if (__builtin_expect(uint32_t(ip->targetIndex) != g_VMCodeEpoch, 0)) {
        VM_ResolveStreamCall(const_cast<VMStreamOp*>(ip), ctx->buffer->m_pCode);
        goto op_generic;
    }
    CCode* const callee = VM_StreamCallee(ip);
    // The rare switches in one test: a run budget takes one, and with
    // tracing or the profiler on every call goes through the routine, which
    // writes the trace line or opens the profiler's node.
    if (__builtin_expect(g_VMCallSwitches != 0, 0)) {
        VMS_SPEND();
        if ((g_VMCallSwitches & (VM_SWITCH_TRACE | VM_SWITCH_PROFILER)) != 0)
            goto call_script_routine;
    }
    if (const int32_t entry = ip->entry; __builtin_expect(entry >= 0, 1)) {
        // The common call, inline (its headroom checked there): the callee
        // runs with no locals struct (so an empty cell cache) on the same
        // stack block. Nothing reads the instruction offset before the next
        // handler call sets it. The record knows the callee's first record.
        const VMStreamOp* resume;
        if (uint8_t* frame =
                EnterPlain(callee, ip->a, sp, ctx, ip->nextPc, &resume, true, &base, limit, entry, ip, true)) {
            sp = frame;
            ip = resume;
            cells = kNoCells;
            VMS_GO();
        }
    } else if (ip->flag != 0) {
        // The same, the callee's start checked and its record looked up;
        // the record keeps it for the next calls.
        const VMStreamOp* resume;
        if (uint8_t* frame = EnterPlain(callee, ip->a, sp, ctx, ip->nextPc, &resume, true, &base, limit, -1, ip)) {
            const_cast<VMStreamOp*>(ip)->entry = int32_t(resume - base);
            sp = frame;
            ip = resume;
            cells = kNoCells;
            VMS_GO();
        }
    }
call_script_routine:
    if (__builtin_expect(sp < limit, 0))
        goto op_generic;
    ctx->instrOffset = ip->offset;
    ctx->instrSp = sp;
    ctx->pc = ip->nextPc;
    ctx->nextHandler = int32_t(ip - base) + 1;
    sp = VM_CallScriptCode(callee, ip->a, sp, ctx, nullptr);
    if (__builtin_expect(g_VMPendingCatch.pending, 0) && !TakePendingCatch(ctx, &sp)) {
        *stopped = true;
        return sp;
    }
    VMS_RESUME();
}

op_call_builtin: {
    // A built-in call: what op_generic does for it, the built-in's index
    // and argument count decoded once, the call made here (the handler's
    // way when the index names nothing or the profiler is on).
    if (__builtin_expect(sp < limit, 0))
        goto op_generic;
    VMS_SPEND();
    ctx->instrOffset = ip->offset;
    ctx->instrSp = sp;
    ctx->pc = ip->nextPc;
    ctx->nextHandler = int32_t(ip - base) + 1;
    {
        const BuiltinEntry* const entry = Builtin_At(ip->b);
        if (__builtin_expect(entry != nullptr && entry->function != nullptr && !ProfilerEnabled, 1))
            sp = VM_RunBuiltin(entry, ip->a, sp, ctx, true);
        else
            sp = VM_CallBuiltinIndex(ip->b, ip->a, sp, ctx);
    }
    if (__builtin_expect(g_VMPendingCatch.pending, 0) && !TakePendingCatch(ctx, &sp)) {
        *stopped = true;
        return sp;
    }
    VMS_RESUME();
}

op_call_value: {
    // A value call of a plain script method: what the call handler does
    // for one, without the handler's look at the other kinds of target.
    // Any other target goes through the handler.
    if (__builtin_expect(sp < limit, 0) || !VM_PlainMethodCall(sp, &method))
        goto op_generic;
    VMS_SPEND();
    {
        RValue f;
        RValue s;
        memcpy(&f, sp, 16);
        memcpy(&s, sp + 16, 16);
        ReleaseValue(&f);
        ReleaseValue(&s);
    }
    methodArgs = sp + 32;
    goto method_entry;
}

op_f_dup_member_call: {
    // dup.v 0; push.v -9 m; call.v n: the struct on top is the call's self
    // value, its member m (a plain script method) the function. What the
    // three records do, without pushing the two values the call takes off
    // again (a struct and a method hold nothing to release): the dup's copy
    // reports to the write barrier, the read leaves the plain read's flags,
    // and the call enters the method with the arguments under the struct.
    // The run budget and the variable-push hook of the tests take the
    // records one by one.
    const VMStreamOp* const call = ip + 2;
    const uint8_t* const itemsEnd =
        ctx->frame != nullptr ? reinterpret_cast<const uint8_t*>(ctx->frame) : ctx->stackBlock + ctx->blockSize;
    if (__builtin_expect(g_VMRunBudget != 0 || g_VMHooks.pushVariable != nullptr || itemsEnd - sp < 16 ||
                             sp < limit + 16,
                         0))
        VMS_SOLO();
    RValue self;
    memcpy(static_cast<void*>(&self), sp, 16);
    VXObjectBase* const object = self.pObj;
    if (ValueKind(self) != VALUE_OBJECT || object == nullptr ||
        (object->m_kind == OBJECT_KIND_INSTANCE && ip->a <= 9999))
        VMS_SOLO();
    const RValue* const cell = VM_CachedMemberCellAt(uint32_t(ip[1].c), object, ip->a);
    if (cell == nullptr || !GC_IsEnabled() || !VM_PlainMethodFor(*cell, object, &method))
        VMS_SOLO();
    GC_WriteBarrier(TopContextStack(), object);
    PlainReadDone();
    ip = call;
    methodArgs = sp + 16;
    goto method_entry;
}

op_f_member_dup_member_call: {
    // push.v self.obj (or other's); dup.v 0; push.v -9 m; call.v n: the
    // struct in member obj is the call's self value, its member m (a plain
    // script method) the function. What the four records do (as
    // op_push_member, then op_f_dup_member_call) without pushing the struct
    // the call takes off again: the arguments stay where they are.
    if (__builtin_expect(g_VMRunBudget != 0 || g_VMHooks.pushVariable != nullptr || sp < limit, 0))
        VMS_SOLO();
    VXObjectBase* const holder = ip->flag == 0 ? ctx->self : ctx->other;
    if (holder == nullptr || !GC_IsEnabled())
        VMS_SOLO();
    // Both cells through the site's pair (VM_MemberCache.h), else both
    // member reads.
    VXObjectBase* object;
    const RValue* cell = VM_CachedMemberPair(uint32_t(ip->c), holder, ip->a, ip[2].a, &object);
    if (__builtin_expect(cell == nullptr, 0)) {
        cell = VM_FillMemberPair(uint32_t(ip->c), holder, ip->a, uint32_t(ip[2].c), ip[2].a, &object);
        if (cell == nullptr)
            VMS_SOLO();
    }
    if (!VM_PlainMethodFor(*cell, object, &method))
        VMS_SOLO();
    GC_WriteBarrier(TopContextStack(), object);
    PlainReadDone();
    ip += 3;
    methodArgs = sp;
    goto method_entry;
}

method_entry: {
    // The entry of a plain method (method) with its arguments at methodArgs,
    // for the call record ip, its function and self values gone: what
    // VM_CallMethodCode does. A method whose code takes no locals struct
    // and is no constructor enters inline (as op_call_script) and switches
    // self (the callee's frame saved the caller's). The inline entry reads
    // none of the instruction's context and never raises: only the entries
    // through the routines set it.
    CCode* const code = method.code;
    const int32_t argc = int32_t(ip->word & 0xFFFF);
    // The call record keeps the code entry it last entered
    // (VM_KeepStreamMethodSite): while that is this call's code under the
    // same epoch, the shape is known but for the method's enclosing scope
    // (flag 0), and so is the callee's first record. Otherwise the plain
    // call's shape in full (argc is never negative): the entry need not test
    // it again.
    int32_t knownEntry = -1;
    bool plain = false;
    if (__builtin_expect((g_VMCallSwitches & (VM_SWITCH_TRACE | VM_SWITCH_PROFILER)) == 0, 1)) {
        if (VM_StreamCallee(ip) == code && uint32_t(ip->targetIndex) == g_VMCodeEpoch) {
            plain = ip->flag != 0 || !VM_IsStructValue(method.method->m_enclosing);
            knownEntry = ip->entry;
        } else {
            plain = (code->m_flags & CODE_FLAG_CONSTRUCTOR) == 0 && argc >= code->m_argCount &&
                    VM_MethodTakesNoLocals(method.method, code);
        }
    }
    if (__builtin_expect(plain, 1)) {
        const VMStreamOp* resume;
        const VMStreamOp* calleeBase = base;  // (the running stream: a callee in its buffer goes on in it)
        if (uint8_t* frame = EnterPlain(code, argc, methodArgs, ctx, ip->nextPc, &resume, true, &calleeBase,
                                        limit, knownEntry, ip)) {
            if (knownEntry < 0)
                VM_KeepStreamMethodSite(const_cast<VMStreamOp*>(ip), code, int32_t(resume - calleeBase));
            sp = frame;
            if (method.callSelf != ctx->self) {
                ctx->self = method.callSelf;
                g_CurrentArrayOwner = static_cast<int64_t>(reinterpret_cast<intptr_t>(method.callSelf));
            }
            base = calleeBase;
            ip = resume;
            cells = kNoCells;
            VMS_GO();
        }
    }
    // The call in progress started with its function and self values above
    // the arguments (gone, or never pushed by the fused record; the
    // unwinding only steps over a call's own operands): an error of the
    // entry (the stack cannot grow) unwinds from there.
    ctx->instrOffset = ip->offset;
    ctx->instrSp = methodArgs - 32;
    ctx->pc = ip->nextPc;
    ctx->nextHandler = int32_t(ip - base) + 1;
    sp = VM_CallMethodCode(method.method, method.callSelf, code, argc, methodArgs, ctx, false);
    if (__builtin_expect(g_VMPendingCatch.pending, 0) && !TakePendingCatch(ctx, &sp)) {
        *stopped = true;
        return sp;
    }
    VMS_RESUME();
}

op_ret_v:
    // The value returned from a script frame (at depth 0 it stays as the
    // activation's result: the handler's case).
    if (__builtin_expect(ctx->depth <= 0, 0))
        goto op_generic;
    {
        // The common return, inline (as VM_ReturnValue moves the value,
        // read once the return is taken: the return writes no stack item,
        // and the value needs no registers across it); the caller's cell
        // cache is taken back from the context (the stack block stays: so
        // does limit).
        const VMStreamOp* resume;
        uint8_t* end;
        if (PopPlain(ctx, &end, &resume, &base, &cells)) {
            uint64_t low;
            uint64_t high;
            memcpy(&low, sp, 8);
            memcpy(&high, sp + 8, 8);
            __asm__("" : "+r"(low), "+r"(high));
            memcpy(end - 16, &low, 8);
            memcpy(end - 8, &high, 8);
            sp = end - 16;
            VMS_REFRESH_CELLS();
            ip = resume;
            VMS_GO();
        }
    }
    ctx->instrOffset = ip->offset;
    ctx->instrSp = sp;
    ctx->pc = ip->nextPc;
    ctx->nextHandler = int32_t(ip - base) + 1;
    sp = VM_ReturnValue(sp, ctx);
    if (__builtin_expect(g_VMPendingCatch.pending, 0) && !TakePendingCatch(ctx, &sp)) {
        *stopped = true;
        return sp;
    }
    VMS_RESUME();

// push src; ret.v: a plain number local (src 0) or argument (1) returned
// (what op_push_local or op_push_arg, then op_ret_v do), stored straight
// where the common return leaves it; any other return pushes it and goes
// on at the ret.v record. (At depth 0 the stream's return is never taken:
// only a frame of a stream call record, above the activation's own, has
// the current epoch; so the value is pushed and ret.v ends the run.)
#define VMS_SRC_RET(label, src)                                                                   \
    label : {                                                                                     \
        const RValue* const cell = SourceCellAt(src, ip->a, cells, ctx);                          \
        if (__builtin_expect(cell == nullptr || !IsPlainNumberKind(cell->kind) || sp < limit, 0))  \
            VMS_SOLO();                                                                           \
        if (src != 0)                                                                             \
            PlainReadDone();                                                                      \
        uint64_t low;                                                                             \
        uint64_t high;                                                                            \
        memcpy(&low, cell, 8);                                                                    \
        memcpy(&high, reinterpret_cast<const uint8_t*>(cell) + 8, 8);                             \
        __asm__("" : "+r"(low), "+r"(high));                                                      \
        const VMStreamOp* resume;                                                                 \
        uint8_t* end;                                                                             \
        if (PopPlain(ctx, &end, &resume, &base, &cells)) {                                        \
            memcpy(end - 16, &low, 8);                                                            \
            memcpy(end - 8, &high, 8);                                                            \
            sp = end - 16;                                                                        \
            ip = resume;                                                                          \
            VMS_GO();                                                                             \
        }                                                                                         \
        sp -= 16;                                                                                 \
        memcpy(sp, &low, 8);                                                                      \
        memcpy(sp + 8, &high, 8);                                                                 \
        VMS_NEXT(1);                                                                              \
    }
    VMS_SRC_RET(op_f_local_ret, 0)
    VMS_SRC_RET(op_f_arg_ret, 1)
#undef VMS_SRC_RET

op_exit:
    // The end of a script frame, undefined its value. At depth 0 the run
    // ends: what the handler does there (an event's code ends so), done here
    // with what the generic record sets around a handler.
    if (ctx->depth <= 0) {
        // (A stack at its headroom grows first, as before any handler.)
        if (__builtin_expect(sp < limit, 0))
            goto op_generic;
        VMS_SPEND();
        ctx->instrOffset = ip->offset;
        ctx->instrSp = sp;
        ctx->nextHandler = int32_t(ip - base) + 1;
        ctx->pc = ctx->codeLength;
        ctx->exited = true;
        if (__builtin_expect(g_VMPendingCatch.pending, 0) && !TakePendingCatch(ctx, &sp)) {
            *stopped = true;
            return sp;
        }
        // (VMS_RESUME would find the end and at depth 0 return.)
        if (__builtin_expect(ctx->depth <= 0 && ctx->pc >= ctx->codeLength, 1))
            return sp;
        VMS_RESUME();
    }
    {
        // The common return inline (as op_ret_v), undefined its value; the
        // caller's cell cache is taken back from the context. It never
        // raises: only the routine's return below names the instruction.
        const VMStreamOp* resume;
        uint8_t* end;
        if (PopPlain(ctx, &end, &resume, &base, &cells)) {
            if (resume->op == VMS_POPZ && resume->a == 16) {
                // A call whose value the caller drops at once (the popz of
                // a value that holds nothing): the value is never stored.
                sp = end;
                ip = resume + 1;
                VMS_GO();
            }
            sp = end - 16;
            StoreValue(sp, MakeValue(VALUE_UNDEFINED, 0));
            ip = resume;
            VMS_GO();
        }
    }
    ctx->instrOffset = ip->offset;
    ctx->instrSp = sp;
    ctx->pc = ip->nextPc;
    ctx->nextHandler = int32_t(ip - base) + 1;
    sp = PopFrameAtEnd(ctx) - 16;
    StoreValue(sp, MakeValue(VALUE_UNDEFINED, 0));
    if (__builtin_expect(g_VMPendingCatch.pending, 0) && !TakePendingCatch(ctx, &sp)) {
        *stopped = true;
        return sp;
    }
    VMS_RESUME();

op_end:
    // Ran off the last instruction (or branched to the end).
    ctx->pc = ctx->codeLength;
at_end:
    if (ctx->depth <= 0 || ctx->ended)
        return sp;
    sp = ReturnZeroFromFrame(ctx);
    VMS_RESUME();

op_push4:
    if (__builtin_expect(sp < limit, 0))
        goto op_generic;
    sp -= 4;
    memcpy(sp, &ip->a, 4);
    VMS_NEXT(1);

op_push8:
    if (__builtin_expect(sp < limit, 0))
        goto op_generic;
    sp -= 8;
    memcpy(sp, &ip->a, 4);
    memcpy(sp + 4, &ip->b, 4);
    VMS_NEXT(1);

op_push_str: {
    // The shared string of the index, one more reference taken; none (no
    // memory) leaves it to the handler.
    if (__builtin_expect(sp < limit, 0))
        goto op_generic;
    RefString* const s = VM_SharedString(ip->a);
    if (__builtin_expect(s == nullptr, 0))
        goto op_generic;
    sp -= 8;
    StoreString(sp, s);
    VMS_NEXT(1);
}

op_dup_v: {
    // One value within the running function's own items, room for its copy
    // in the headroom: the copy counts its reference as the handler's does.
    const uint8_t* const itemsEnd =
        ctx->frame != nullptr ? reinterpret_cast<const uint8_t*>(ctx->frame) : ctx->stackBlock + ctx->blockSize;
    if (__builtin_expect(itemsEnd - sp < 16 || sp < limit, 0))
        goto op_generic;
    RValue top;
    memcpy(&top, sp, 16);
    RValue copy;
    CopyValue(&copy, &top);
    sp -= 16;
    memcpy(sp, &copy, 16);
    VMS_NEXT(1);
}

op_push_local: {
    // A whole local holding a plain number, its cell in the context's cache.
    const RValue* cell = cells[ip->a];
    if (cell == nullptr || !IsPlainNumberKind(cell->kind) || sp < limit)
        goto op_generic;
    sp -= 16;
    memcpy(sp, cell, 16);
    VMS_NEXT(1);
}

op_push_arg: {
    // A whole argument holding a plain number (the pushVariable hook of the
    // tests takes every variable push).
    if (g_VMHooks.pushVariable != nullptr || ip->a >= ctx->argCount ||
        (reinterpret_cast<uintptr_t>(ctx->args) & 7) != 0 || sp < limit)
        goto op_generic;
    const RValue* cell = &ctx->args[ip->a];
    if (!IsPlainNumberKind(cell->kind))
        goto op_generic;
    PlainReadDone();
    sp -= 16;
    memcpy(sp, cell, 16);
    VMS_NEXT(1);
}

op_pop_local: {
    // A plain number over a plain number in a whole local whose cell is
    // cached (the handler's own fast case, without a string to release).
    RValue* cell = cells[ip->a];
    uint32_t kind;
    int32_t flags;
    memcpy(&kind, sp + offsetof(RValue, kind), 4);
    memcpy(&flags, sp + offsetof(RValue, flags), 4);
    if (cell == nullptr || !IsPlainNumberKind(cell->kind) || !IsPlainNumberKind(kind) || (flags & ip->b) != 0)
        goto op_generic;
    memcpy(static_cast<void*>(cell), sp, 16);
    sp += 16;
    VMS_NEXT(1);
}

op_conv_iv: {
    if (__builtin_expect(sp < limit, 0))
        goto op_generic;
    int32_t i;
    memcpy(&i, sp, 4);
    sp -= 12;
    StoreNumber(sp, double(i));
    VMS_NEXT(1);
}

op_conv_vi: {
    // A number (or bool) value to an int32 item (an array index), truncated
    // as the handler does; a double no int32 holds (or NaN) goes to it.
    int32_t i;
    if (!SmallIndexOf(sp, &i))
        goto op_generic;
    StoreI32(sp + 12, i);
    sp += 12;
    VMS_NEXT(1);
}

op_conv_dv:
    if (__builtin_expect(sp < limit, 0))
        goto op_generic;
    StoreValue(sp - 8, NumberValue(LoadF64(sp)));
    sp -= 8;
    VMS_NEXT(1);

op_popz:
    // A value that holds nothing to release (a number, undefined, a struct:
    // its release does nothing) and is set; an item of a numeric type.
    if (ip->a == 16) {
        uint32_t kind;
        memcpy(&kind, sp + offsetof(RValue, kind), 4);
        if (((RELEASE_KIND_MASK >> (kind & 31)) & 1) != 0 || (kind & KIND_MASK) == VALUE_UNSET)
            goto op_generic;
    }
    sp += ip->a;
    VMS_NEXT(1);

op_b:
    VMS_JUMP();
op_bt: {
    int32_t condition;
    memcpy(&condition, sp, 4);
    sp += 4;
    if (condition != 0)
        VMS_JUMP();
    VMS_NEXT(1);
}
op_bf: {
    int32_t condition;
    memcpy(&condition, sp, 4);
    sp += 4;
    if (condition == 0)
        VMS_JUMP();
    VMS_NEXT(1);
}

#define VMS_ARITH(label, op, t1, t2)                                                              \
    label:                                                                                        \
    out = vmplain::PlainBinary<vmplain::op>(t1, t2, sp);                                          \
    if (out == nullptr)                                                                           \
        goto op_generic;                                                                          \
    sp = out;                                                                                     \
    VMS_NEXT(1);
// add: plain numbers, else two strings (as the handler tries them, in
// that order), else the handler.
#define VMS_ADD(label, t1, t2)                                                                    \
    label:                                                                                        \
    out = vmplain::PlainBinary<vmplain::P_ADD>(t1, t2, sp);                                       \
    if (out == nullptr) {                                                                         \
        out = VM_AddStrings(ip->word, sp);                                                        \
        if (out == nullptr)                                                                       \
            goto op_generic;                                                                      \
    }                                                                                             \
    sp = out;                                                                                     \
    VMS_NEXT(1);
    VMS_ARITH(op_add_ii, P_ADD, VMT_INT, VMT_INT)
    VMS_ADD(op_add_iv, VMT_INT, VMT_VAR)
    VMS_ADD(op_add_vi, VMT_VAR, VMT_INT)
    VMS_ADD(op_add_vv, VMT_VAR, VMT_VAR)
    VMS_ADD(op_add_any, VMI_Type1(ip->word), VMI_Type2(ip->word))
#undef VMS_ADD
#define VMS_ARITH_ROW(name, op)                                                                   \
    VMS_ARITH(op_##name##_ii, op, VMT_INT, VMT_INT)                                               \
    VMS_ARITH(op_##name##_iv, op, VMT_INT, VMT_VAR)                                               \
    VMS_ARITH(op_##name##_vi, op, VMT_VAR, VMT_INT)                                               \
    VMS_ARITH(op_##name##_vv, op, VMT_VAR, VMT_VAR)                                               \
    VMS_ARITH(op_##name##_any, op, VMI_Type1(ip->word), VMI_Type2(ip->word))
    VMS_ARITH_ROW(sub, P_SUB)
    VMS_ARITH_ROW(mul, P_MUL)
    VMS_ARITH_ROW(mod, P_MOD)
#undef VMS_ARITH_ROW
#undef VMS_ARITH

// The epsilon is read at each comparison (math_set_epsilon may change it).
#define VMS_SET(label, t1, t2)                                                                    \
    label:                                                                                        \
    out = vmplain::PlainSet(ip->cmp, t1, t2, sp, g_MathEpsilon);                                  \
    if (out == nullptr)                                                                           \
        goto op_generic;                                                                          \
    sp = out;                                                                                     \
    VMS_NEXT(1);
    VMS_SET(op_set_ii, VMT_INT, VMT_INT)
    VMS_SET(op_set_iv, VMT_INT, VMT_VAR)
    VMS_SET(op_set_vi, VMT_VAR, VMT_INT)
    VMS_SET(op_set_vv, VMT_VAR, VMT_VAR)
    VMS_SET(op_set_any, VMI_Type1(ip->word), VMI_Type2(ip->word))
#undef VMS_SET

op_push_var:
    // The variable unit's plain read (the pushVariable hook of the tests
    // takes every variable push).
    if (g_VMHooks.pushVariable != nullptr || sp < limit)
        goto op_generic;
    out = VM_PlainPushVariable(ip->word, sp, ctx->buffer->m_pCode + ip->offset + 4, ctx);
    if (out == nullptr)
        goto op_generic;
    sp = out;
    VMS_NEXT(1);
op_push_elem: {
    // An element of a local's array holding a plain value or string: what
    // the variable unit's plain read does for it (VM_PlainPushVariable);
    // every other case takes that read.
    if (g_VMHooks.pushVariable != nullptr || sp < limit)
        goto op_push_var;
    int32_t index;
    const int32_t popped = ElementItems(sp, ip->flag, &index);
    if (popped < 0)
        goto op_push_var;
    const RValue* const cell = cells[ip->a];
    const RValue* const element = cell != nullptr ? vmelem::PlainElement(cell, index) : nullptr;
    if (element == nullptr)
        goto op_push_var;
    PlainReadDone();
    sp = vmelem::PushPlainOrString(sp + popped, element);
    VMS_NEXT(1);
}
op_pop_elem: {
    // A plain value or string stored in place in an element of a local's
    // array (VM_PlainPopMember's element store); every other case takes
    // that store.
    int32_t index;
    const int32_t popped = ElementItems(sp, ip->flag, &index);
    if (popped < 0)
        goto op_pop_member;
    RValue* const cell = cells[ip->a];
    if (cell == nullptr || !vmelem::PlainElementStore(cell, index, sp + popped))
        goto op_pop_member;
    sp += popped + 16;
    VMS_NEXT(1);
}
op_f_elem_push: {
    // push.i -7; push.l.v local; conv.v.i; push.v stack $array$[]: the
    // element at the local's index pushed, as the four would leave it.
    const RValue* const at = cells[ip->b];
    const RValue* const cell = cells[ip->c];
    int32_t index;
    if (g_VMHooks.pushVariable != nullptr || at == nullptr || cell == nullptr || sp < limit ||
        !SmallIndexOf(at, &index))
        VMS_SOLO();
    const RValue* const element = vmelem::PlainElement(cell, index);
    if (element == nullptr)
        VMS_SOLO();
    PlainReadDone();
    sp = vmelem::PushPlainOrString(sp, element);
    VMS_NEXT(4);
}
op_f_elem_pop: {
    // push.i -7; push.l.v local; conv.v.i; pop.v.v stack $array$[]: the
    // value on top stored at the local's index.
    const RValue* const at = cells[ip->b];
    RValue* const cell = cells[ip->c];
    int32_t index;
    if (at == nullptr || cell == nullptr || !SmallIndexOf(at, &index) || !vmelem::PlainElementStore(cell, index, sp))
        VMS_SOLO();
    sp += 16;
    VMS_NEXT(4);
}
op_f_local_elem_pop: {
    // push.l.v local; then the four of op_f_elem_pop: the local's plain
    // number stored at the other local's index without passing the stack.
    const RValue* const value = cells[ip->a];
    const RValue* const at = cells[ip->b];
    RValue* const cell = cells[ip->c];
    int32_t index;
    if (value == nullptr || at == nullptr || cell == nullptr || !IsPlainNumberKind(value->kind) ||
        !SmallIndexOf(at, &index) || !vmelem::PlainElementStore(cell, index, reinterpret_cast<const uint8_t*>(value)))
        VMS_SOLO();
    VMS_NEXT(5);
}
// The four of op_f_elem_push, then op.v.v of the value on top (left) and
// the element (right), then pop.v.v of the result to a local (slot flag).
#define VMS_ELEM_ARITH_POP(name, op)                                                              \
    op_f_elem_arith_pop_##name : {                                                                \
        const RValue* const at = cells[ip->b];                                                    \
        const RValue* const cell = cells[ip->c];                                                  \
        RValue* const to = cells[ip->flag];                                                       \
        vmplain::PlainNumber left;                                                                \
        vmplain::PlainNumber right;                                                               \
        left.isInt = false;                                                                       \
        right.isInt = false;                                                                      \
        int32_t index;                                                                            \
        const RValue* element;                                                                    \
        double r;                                                                                 \
        if (g_VMHooks.pushVariable != nullptr || at == nullptr || cell == nullptr ||              \
            to == nullptr || sp < limit || !IsPlainNumberKind(to->kind) ||                        \
            !SmallIndexOf(at, &index) ||                                                          \
            (element = vmelem::PlainElement(cell, index)) == nullptr ||                           \
            !ValueNumber(element, &right.d) ||                                                    \
            !ValueNumber(reinterpret_cast<const RValue*>(sp), &left.d) ||                         \
            !vmplain::PlainDouble<vmplain::op>(left, right, &r))                                  \
            VMS_SOLO();                                                                           \
        PlainReadDone();                                                                          \
        StoreNumber(reinterpret_cast<uint8_t*>(to), r);                                           \
        sp += 16;                                                                                 \
        VMS_NEXT(6);                                                                              \
    }
    VMS_ELEM_ARITH_POP(add, P_ADD)
    VMS_ELEM_ARITH_POP(sub, P_SUB)
    VMS_ELEM_ARITH_POP(mul, P_MUL)
    VMS_ELEM_ARITH_POP(mod, P_MOD)
#undef VMS_ELEM_ARITH_POP
op_push_member: {
    // A whole member of self, other or the struct on top (which the read
    // pops), its cell through the member cache, holding a set plain value,
    // a string, or (collector on) a struct or method that is no property:
    // what VM_PlainPushVariable pushes; anything else goes through the
    // handler.
    if (g_VMHooks.pushVariable != nullptr || sp < limit)
        goto op_generic;
    VXObjectBase* object;
    uint8_t* to = sp - 16;
    if (ip->flag == 2) {
        uint32_t kind;
        memcpy(&kind, sp + offsetof(RValue, kind), 4);
        if ((kind & KIND_MASK) != VALUE_OBJECT)
            goto op_generic;
        memcpy(&object, sp, sizeof object);
        to = sp;
    } else {
        object = ip->flag == 0 ? ctx->self : ctx->other;
    }
    if (object == nullptr || (object->m_kind == OBJECT_KIND_INSTANCE && ip->a <= 9999))
        goto op_generic;
    const RValue* const cell = VM_CachedMemberCellAt(uint32_t(ip->c), object, ip->a);
    if (cell == nullptr)
        goto op_generic;
    const uint32_t kind = cell->kind & KIND_MASK;
    if (!vmelem::IsPlainOrStringKind(cell->kind) || kind == VALUE_UNSET) {
        if (kind != VALUE_OBJECT || !GC_IsEnabled() ||
            (cell->pObj != nullptr && cell->pObj->m_kind == OBJECT_KIND_PROPERTY))
            goto op_generic;
    }
    PlainReadDone();
    memcpy(to, cell, 16);
    if (kind == VALUE_STRING && cell->pRefString != nullptr)
        RefString_AddRef(cell->pRefString);
    sp = to;
    VMS_NEXT(1);
}
op_pop_self_member: {
    // A plain value or string over the plain value or string of a whole own
    // member of a struct self or other (VM_PlainPopMember's common case);
    // an instance or no object: the plain path's other cases.
    VXObjectBase* const object = ip->flag == 0 ? ctx->self : ctx->other;
    if (object == nullptr || object->m_kind == OBJECT_KIND_INSTANCE)
        goto op_pop_member;
    RValue* const cell = VM_CachedMemberCellAt(uint32_t(ip->c), object, ip->a);
    uint32_t kind;
    memcpy(&kind, sp + offsetof(RValue, kind), 4);
    if (cell == nullptr || !vmelem::IsPlainOrStringKind(cell->kind) || !vmelem::IsPlainOrStringKind(kind))
        goto op_generic;
    g_ArrayOutOfRange.flag = 0;
    ReleaseValue(cell);
    // Copied in two halves: the value on top was most often just stored
    // so (a number and its kind word), and one 16-byte load of it would
    // wait for both stores to retire instead of taking them forwarded.
    uint64_t low;
    uint64_t high;
    memcpy(&low, sp, 8);
    memcpy(&high, sp + 8, 8);
    memcpy(reinterpret_cast<uint8_t*>(cell), &low, 8);
    memcpy(reinterpret_cast<uint8_t*>(cell) + 8, &high, 8);
    sp += 16;
    VMS_NEXT(1);
}
op_pop_member:
    out = VM_PlainPopMember(ip->word, sp, ctx->buffer->m_pCode + ip->offset + 4, ctx);
    if (out == nullptr)
        goto op_generic;
    sp = out;
    VMS_NEXT(1);

#define VMS_SET_BR(label, kind, src)                                                              \
    label : {                                                                                     \
        /* push src; push imm; set.i.v; bt/bf: the value against the int32 */                     \
        /* immediate, as the typed comparison does it (one label per kind and */                  \
        /* source kind) */                                                                        \
        const RValue* cell = SourceCellAt(src, ip->a, cells, ctx);                                \
        double d;                                                                                 \
        if (cell == nullptr || !ValueNumber(cell, &d))                                            \
            VMS_SOLO();                                                                           \
        if (src != 0)                                                                             \
            PlainReadDone();                                                                      \
        const double e = g_MathEpsilon;                                                           \
        const bool holds = vmplain::Holds(kind, ImmediateDifference(d, ip->b), e);                \
        /* (the flag is 0 or 1: bf or bt) */                                                      \
        if (uint8_t(holds) == ip->flag)                                                           \
            VMS_JUMP();                                                                           \
        VMS_NEXT(4);                                                                              \
    }
    VMS_SET_BR(op_f_local_imm_set_br_lt, VMCMP_LT, 0)
    VMS_SET_BR(op_f_local_imm_set_br_le, VMCMP_LE, 0)
    VMS_SET_BR(op_f_local_imm_set_br_eq, VMCMP_EQ, 0)
    VMS_SET_BR(op_f_local_imm_set_br_ne, VMCMP_NE, 0)
    VMS_SET_BR(op_f_local_imm_set_br_ge, VMCMP_GE, 0)
    VMS_SET_BR(op_f_local_imm_set_br_gt, VMCMP_GT, 0)
    VMS_SET_BR(op_f_arg_imm_set_br_lt, VMCMP_LT, 1)
    VMS_SET_BR(op_f_arg_imm_set_br_le, VMCMP_LE, 1)
    VMS_SET_BR(op_f_arg_imm_set_br_eq, VMCMP_EQ, 1)
    VMS_SET_BR(op_f_arg_imm_set_br_ne, VMCMP_NE, 1)
    VMS_SET_BR(op_f_arg_imm_set_br_ge, VMCMP_GE, 1)
    VMS_SET_BR(op_f_arg_imm_set_br_gt, VMCMP_GT, 1)
#undef VMS_SET_BR

op_f_b_set_br: {
    // b back to a fused compare-and-branch, whose test runs here: on to its
    // branch target or past its run as the test decides. A run budget (the
    // fuzz target's) is taken from as the two records would: by the branch
    // and by the test's jump, each when it goes backward.
    const RValue* cell = SourceCell(ip, cells, ctx);
    double d;
    if (cell == nullptr || !ValueNumber(cell, &d))
        VMS_SOLO();
    if (__builtin_expect(g_VMRunBudget != 0, 0) && ip->targetIndex <= int32_t(ip - base))
        SpendRunBudget(ctx, ip, int32_t(ip - base));
    if (ip->srcKind != 0)
        PlainReadDone();
    const double e = g_MathEpsilon;
    const bool jumps = uint8_t(vmplain::Holds(ip->cmp, ImmediateDifference(d, ip->b), e)) == ip->flag;
    if (__builtin_expect(g_VMRunBudget != 0, 0) && jumps && ip->c <= ip->targetIndex)
        SpendRunBudget(ctx, base + ip->targetIndex, ip->targetIndex);
    ip = base + (jumps ? ip->c : ip->targetIndex + 4);
    VMS_GO();
}

// push.l.v local; push imm; add.i.v; pop.v.v local, then the loop's closing
// branch record (ip + 4: b back to its fused test, the test run there) at
// once, one label per comparison kind of the test. Under a run budget, or
// when the test's local holds no number, the branch record runs itself.
#define VMS_STEP_B_SET_BR(label, comparison)                                                      \
    label : {                                                                                     \
        const RValue* const cell = cells[ip->a];                                                  \
        RValue* const to = cells[ip->c];                                                          \
        vmplain::PlainNumber left;                                                                \
        left.isInt = false;                                                                       \
        double r;                                                                                 \
        if (cell == nullptr || to == nullptr || !IsPlainNumberKind(to->kind) ||                   \
            !ValueNumber(cell, &left.d) ||                                                        \
            !vmplain::PlainDouble<vmplain::P_ADD>(left, ImmediateNumber(ip->b), &r))              \
            VMS_SOLO();                                                                           \
        StoreNumber(reinterpret_cast<uint8_t*>(to), r);                                           \
        ip += 4;                                                                                  \
        const RValue* const tested = cells[ip->a];                                                \
        double d;                                                                                 \
        if (__builtin_expect(g_VMRunBudget != 0, 0) || tested == nullptr ||                      \
            !ValueNumber(tested, &d))                                                             \
            VMS_GO();                                                                             \
        const double e = g_MathEpsilon;                                                           \
        const double difference = ImmediateDifference(d, ip->b);                                  \
        const bool jumps = uint8_t(vmplain::Holds(comparison, difference, e)) == ip->flag;        \
        ip = base + (jumps ? ip->c : ip->targetIndex + 4);                                        \
        VMS_GO();                                                                                 \
    }
    VMS_STEP_B_SET_BR(op_f_local_add_b_set_br_lt, VMCMP_LT)
    VMS_STEP_B_SET_BR(op_f_local_add_b_set_br_le, VMCMP_LE)
    VMS_STEP_B_SET_BR(op_f_local_add_b_set_br_eq, VMCMP_EQ)
    VMS_STEP_B_SET_BR(op_f_local_add_b_set_br_ne, VMCMP_NE)
    VMS_STEP_B_SET_BR(op_f_local_add_b_set_br_ge, VMCMP_GE)
    VMS_STEP_B_SET_BR(op_f_local_add_b_set_br_gt, VMCMP_GT)
#undef VMS_STEP_B_SET_BR

op_f_local_str_append: {
    // push.l.v local; push.s; add.s.v; pop.v.v local: a string local joined
    // with the shared constant straight into the target local, which held a
    // number or a string. What the four leave, without the two references
    // the pushes take and the add drops again. The old string of the target
    // goes after the join (it may be the source).
    const RValue* from = cells[ip->a];
    RValue* to = cells[ip->c];
    if (from == nullptr || to == nullptr || sp < limit || (from->kind & KIND_MASK) != VALUE_STRING ||
        !(IsPlainNumberKind(to->kind) || (to->kind & KIND_MASK) == VALUE_STRING))
        VMS_SOLO();
    RefString* const joined = VM_JoinShared(from->pRefString, ip->b);
    if (__builtin_expect(joined == nullptr, 0))
        VMS_SOLO();
    ReleaseValue(to);
    RValue v = MakeValue(VALUE_STRING, 0);
    v.pRefString = joined;
    memcpy(static_cast<void*>(to), &v, 16);
    VMS_NEXT(4);
}

// The end of a fused member run: the member of the first record (a
// number) op right (the right member's cell, struct and id, or none for a
// source or an immediate) into the member of the fourth record, as the
// member store does it (the stack is left as it was).
#define VMS_MEMBER_ARITH_POP(op, right, rightCell, rightObject, rightId)                          \
    do {                                                                                          \
        const VMStreamOp* const pop = ip + 3;                                                     \
        VXObjectBase* const from = ip->flag == 0 ? ctx->self : ctx->other;                        \
        VXObjectBase* const into = pop->flag == 0 ? ctx->self : ctx->other;                       \
        if (g_VMHooks.pushVariable != nullptr || sp < limit + 16 || from == nullptr ||            \
            from->m_kind == OBJECT_KIND_INSTANCE || into == nullptr ||                            \
            into->m_kind == OBJECT_KIND_INSTANCE)                                                 \
            VMS_SOLO();                                                                           \
        const RValue* const cell = VM_CachedMemberCellAt(uint32_t(ip->c), from, ip->a);           \
        vmplain::PlainNumber left;                                                                \
        left.isInt = false;                                                                       \
        double r;                                                                                 \
        if (cell == nullptr || !ValueNumber(cell, &left.d) ||                                     \
            !vmplain::PlainDouble<vmplain::op>(left, right, &r))                                  \
            VMS_SOLO();                                                                           \
        RValue* to;                                                                               \
        if (into == from && pop->a == ip->a) {                                                    \
            /* into a cell just read, a number or bool (nothing to release) */                    \
            to = const_cast<RValue*>(cell);                                                       \
        } else if (into == (rightObject) && pop->a == (rightId)) {                                \
            to = const_cast<RValue*>(rightCell);                                                  \
        } else {                                                                                  \
            to = VM_CachedMemberCellAt(uint32_t(pop->c), into, pop->a);                           \
            if (to == nullptr || !vmelem::IsPlainOrStringKind(to->kind))                          \
                VMS_SOLO();                                                                       \
            ReleaseValue(to);                                                                     \
        }                                                                                         \
        PlainReadDone();                                                                          \
        StoreNumber(reinterpret_cast<uint8_t*>(to), r);                                           \
        VMS_NEXT(4);                                                                              \
    } while (0)
// The fused arithmetic runs, one label per operation.
#define VMS_FUSED_ARITH(name, op)                                                                 \
    op_f_src_imm_arith_##name : {                                                                 \
        /* push src; push imm; op.i.v */                                                          \
        const RValue* cell = SourceCell(ip, cells, ctx);                                          \
        vmplain::PlainNumber left;                                                                \
        left.isInt = false;                                                                       \
        double r;                                                                                 \
        if (cell == nullptr || !ValueNumber(cell, &left.d) || sp < limit ||                       \
            !vmplain::PlainDouble<vmplain::op>(left, ImmediateNumber(ip->b), &r))                 \
            VMS_SOLO();                                                                           \
        if (ip->srcKind != 0)                                                                     \
            PlainReadDone();                                                                      \
        sp -= 16;                                                                                 \
        StoreNumber(sp, r);                                                                       \
        VMS_NEXT(3);                                                                              \
    }                                                                                             \
    op_f_src_imm_arith_pop_##name : {                                                             \
        /* push src; push imm; op.i.v; pop.v.v to a local */                                      \
        const RValue* cell = SourceCell(ip, cells, ctx);                                          \
        RValue* to = cells[ip->c];                                                                \
        vmplain::PlainNumber left;                                                                \
        left.isInt = false;                                                                       \
        double r;                                                                                 \
        if (cell == nullptr || to == nullptr || !IsPlainNumberKind(to->kind) ||                   \
            !ValueNumber(cell, &left.d) ||                                                        \
            !vmplain::PlainDouble<vmplain::op>(left, ImmediateNumber(ip->b), &r))                 \
            VMS_SOLO();                                                                           \
        if (ip->srcKind != 0)                                                                     \
            PlainReadDone();                                                                      \
        StoreNumber(reinterpret_cast<uint8_t*>(to), r);                                           \
        VMS_NEXT(4);                                                                              \
    }                                                                                             \
    op_f_imm_arith_##name : {                                                                     \
        /* push imm; op.i.v with the value on top as the left operand */                          \
        vmplain::PlainNumber left;                                                                \
        left.isInt = false;                                                                       \
        double r;                                                                                 \
        if (!ValueNumber(reinterpret_cast<const RValue*>(sp), &left.d) ||                         \
            !vmplain::PlainDouble<vmplain::op>(left, ImmediateNumber(ip->b), &r))                 \
            VMS_SOLO();                                                                           \
        StoreNumber(sp, r);                                                                       \
        VMS_NEXT(2);                                                                              \
    }                                                                                             \
    op_f_vv_arith_pop_##name : {                                                                  \
        /* op.v.v; pop.v.v to a local */                                                          \
        RValue* to = cells[ip->c];                                                                \
        double r;                                                                                 \
        if (to == nullptr || !IsPlainNumberKind(to->kind) ||                                      \
            !PlainPairOnTop<vmplain::op>(sp, &r))                                                 \
            VMS_SOLO();                                                                           \
        StoreNumber(reinterpret_cast<uint8_t*>(to), r);                                           \
        sp += 32;                                                                                 \
        VMS_NEXT(2);                                                                              \
    }                                                                                             \
    op_f_member_src_arith_pop_##name : {                                                          \
        /* push.v member; push src; op.v.v; pop.v.v member: a number member of a */               \
        /* struct self or other and a number source */                                            \
        const RValue* const source = SourceCellAt(ip->srcKind, ip->b, cells, ctx);                \
        vmplain::PlainNumber right;                                                               \
        right.isInt = false;                                                                      \
        if (source == nullptr || !ValueNumber(source, &right.d))                                  \
            VMS_SOLO();                                                                           \
        VMS_MEMBER_ARITH_POP(op, right, static_cast<const RValue*>(nullptr),                      \
                             static_cast<const VXObjectBase*>(nullptr), -1);                      \
    }                                                                                             \
    op_f_member_member_arith_pop_##name : {                                                       \
        /* push.v member; push.v member; op.v.v; pop.v.v member: two number */                    \
        /* members of structs self or other, the result stored as the member */                   \
        /* store does it (the stack is left as it was) */                                         \
        const VMStreamOp* const second = ip + 1;                                                  \
        VXObjectBase* const with = second->flag == 0 ? ctx->self : ctx->other;                    \
        if (with == nullptr || with->m_kind == OBJECT_KIND_INSTANCE)                              \
            VMS_SOLO();                                                                           \
        const RValue* const rightCell = VM_CachedMemberCellAt(uint32_t(second->c), with, second->a); \
        vmplain::PlainNumber right;                                                               \
        right.isInt = false;                                                                      \
        if (rightCell == nullptr || !ValueNumber(rightCell, &right.d))                            \
            VMS_SOLO();                                                                           \
        VMS_MEMBER_ARITH_POP(op, right, rightCell, with, second->a);                              \
    }                                                                                             \
    op_f_member_imm_arith_pop_##name : {                                                          \
        /* push.v member; push imm; op.i.v; pop.v.v member */                                     \
        VMS_MEMBER_ARITH_POP(op, ImmediateNumber(ip->b), static_cast<const RValue*>(nullptr),    \
                             static_cast<const VXObjectBase*>(nullptr), -1);                      \
    }                                                                                             \
    op_f_local_src_imm_arith_##name : {                                                           \
        /* push.l.v local; push src; push imm; op.i.v: the local's plain */                       \
        /* number pushed, and over it src op imm */                                               \
        const RValue* pushed = cells[ip->a];                                                      \
        const RValue* cell = SourceCellAt(ip->srcKind, ip->c, cells, ctx);                        \
        vmplain::PlainNumber left;                                                                \
        left.isInt = false;                                                                       \
        double r;                                                                                 \
        if (pushed == nullptr || !IsPlainNumberKind(pushed->kind) || cell == nullptr ||           \
            sp - 16 < limit || !ValueNumber(cell, &left.d) ||                                     \
            !vmplain::PlainDouble<vmplain::op>(left, ImmediateNumber(ip->b), &r))                 \
            VMS_SOLO();                                                                           \
        if (ip->srcKind != 0)                                                                     \
            PlainReadDone();                                                                      \
        memcpy(sp - 16, pushed, 16);                                                              \
        sp -= 32;                                                                                 \
        StoreNumber(sp, r);                                                                       \
        VMS_NEXT(4);                                                                              \
    }                                                                                             \
    op_f_imm_arith_vv_pop_##name : {                                                              \
        /* push imm; op.i.v; op.v.v; pop.v.v to a local: the value on top */                      \
        /* with the immediate, that with the value below it, into the local */                    \
        vmplain::PlainNumber top;                                                                 \
        vmplain::PlainNumber below;                                                               \
        vmplain::PlainNumber joined;                                                              \
        top.isInt = false;                                                                        \
        below.isInt = false;                                                                      \
        joined.isInt = false;                                                                     \
        RValue* to = cells[ip->c];                                                                \
        double r;                                                                                 \
        if (to == nullptr || !IsPlainNumberKind(to->kind) ||                                      \
            !ValueNumber(reinterpret_cast<const RValue*>(sp), &top.d) ||                          \
            !ValueNumber(reinterpret_cast<const RValue*>(sp + 16), &below.d) ||                   \
            !vmplain::PlainDouble<vmplain::op>(top, ImmediateNumber(ip->b), &joined.d) ||         \
            !vmplain::PlainDoubleOf(ip->flag, below, joined, &r))                                 \
            VMS_SOLO();                                                                           \
        StoreNumber(reinterpret_cast<uint8_t*>(to), r);                                           \
        sp += 32;                                                                                 \
        VMS_NEXT(4);                                                                              \
    }                                                                                             \
    op_f_vv_arith_ret_##name : {                                                                  \
        /* op.v.v; ret.v: two plain numbers, the result stored straight */                        \
        /* where the common return leaves it (else pushed, and on at ret.v) */                    \
        double r;                                                                                 \
        if (!PlainPairOnTop<vmplain::op>(sp, &r))                                                 \
            VMS_SOLO();                                                                           \
        const VMStreamOp* resume;                                                                 \
        uint8_t* end;                                                                             \
        if (PopPlain(ctx, &end, &resume, &base, &cells)) {                                        \
            sp = end - 16;                                                                        \
            StoreNumber(sp, r);                                                                   \
            ip = resume;                                                                          \
            VMS_GO();                                                                             \
        }                                                                                         \
        sp += 16;                                                                                 \
        StoreNumber(sp, r);                                                                       \
        VMS_NEXT(1);                                                                              \
    }
    VMS_FUSED_ARITH(add, P_ADD)
    VMS_FUSED_ARITH(sub, P_SUB)
    VMS_FUSED_ARITH(mul, P_MUL)
    VMS_FUSED_ARITH(mod, P_MOD)
#undef VMS_FUSED_ARITH
#undef VMS_MEMBER_ARITH_POP
// push src; push imm; op.i.v; call.i: the result pushed on top (the
// callee's argument 0) and the call record run at once.
#define VMS_ARITH_CALL(label, op, src)                                                            \
    label : {                                                                                     \
        const RValue* cell = SourceCellAt(src, ip->a, cells, ctx);                                \
        vmplain::PlainNumber left;                                                                \
        left.isInt = false;                                                                       \
        double r;                                                                                 \
        if (cell == nullptr || !ValueNumber(cell, &left.d) || sp < limit ||                       \
            !vmplain::PlainDouble<vmplain::op>(left, ImmediateNumber(ip->b), &r))                 \
            VMS_SOLO();                                                                           \
        if (src != 0)                                                                             \
            PlainReadDone();                                                                      \
        sp -= 16;                                                                                 \
        StoreNumber(sp, r);                                                                       \
        ip += 3;                                                                                  \
        goto op_call_script;                                                                      \
    }
    VMS_ARITH_CALL(op_f_local_imm_arith_call_add, P_ADD, 0)
    VMS_ARITH_CALL(op_f_local_imm_arith_call_sub, P_SUB, 0)
    VMS_ARITH_CALL(op_f_local_imm_arith_call_mul, P_MUL, 0)
    VMS_ARITH_CALL(op_f_local_imm_arith_call_mod, P_MOD, 0)
    VMS_ARITH_CALL(op_f_arg_imm_arith_call_add, P_ADD, 1)
    VMS_ARITH_CALL(op_f_arg_imm_arith_call_sub, P_SUB, 1)
    VMS_ARITH_CALL(op_f_arg_imm_arith_call_mul, P_MUL, 1)
    VMS_ARITH_CALL(op_f_arg_imm_arith_call_mod, P_MOD, 1)
#undef VMS_ARITH_CALL

#undef VMS_REFRESH
#undef VMS_GO
#undef VMS_NEXT
#undef VMS_RESUME
#undef VMS_SOLO
#undef VMS_SPEND
#undef VMS_JUMP
}

// Whether a single step stops before the instruction at offset.
bool StepStops(VMRunContext* ctx, int32_t offset)
{
    if (StepRequest.pauseRequested)
        return true;
    const VMBuffer* const lineInfo = VM_LineInfoOf(ctx->code);
    if (StepRequest.mode == -1 || lineInfo == nullptr)
        return false;
    VMSourceLine where{};
    if (g_VMHooks.sourceLine == nullptr ||
        !g_VMHooks.sourceLine(lineInfo, VM_LineSourceOf(ctx->code), offset, &where))
        return false;
    if (ctx->code == StepRequest.code && where.line == StepRequest.line)
        return false;
    if (StepRequest.mode != 0) {
        if (StepRequest.mode == 2 && ctx->code == StepRequest.code)
            return false;
        if (CallDepthTotalHook() > StepRequest.depth)
            return false;
    }
    return true;
}

// The debugger's loop: handlers from the opcode table (breakpoint words are
// run as breaks), the current context set before each instruction, and
// single steps.
uint8_t* DispatchDebug(VMRunContext* ctx, uint8_t* sp, bool* stopped)
{
    for (;;) {
        while (ctx->pc < ctx->codeLength) {
            g_pCurrentVMContext = ctx;
            if (sp - ctx->stackBlock < VM_STACK_HEADROOM) {
                ctx->instrSp = nullptr;  // no instruction is in progress
                sp = VMStack_Grow(sp, ctx);
                if (ctx->ended)
                    return sp;
            }
            const int32_t offset = ctx->pc;
            const uint8_t* at = ctx->buffer->m_pCode + offset;
            uint32_t w = Bytes_LoadU32(at);
            ctx->instrOffset = offset;
            ctx->instrSp = sp;
            if (DebuggerActive != nullptr && (StepRequest.mode != -1 || StepRequest.pauseRequested) &&
                StepStops(ctx, offset)) {
                // Stop here: a break runs in place of the instruction, pauses
                // and then runs the instruction itself.
                StepRequest.pauseRequested = 0;
                StepRequest.mode = -1;
                w = VMI_STEP_WORD;
                ctx->pc = offset + 4;
            } else {
                ctx->pc = offset + 4 + (VMI_HasOperand(w) ? g_VMOperandSize[VMI_Type1(w)] : 0);
                if (ctx->pc > ctx->codeLength) {
                    RaiseVMError(ctx, "Execution Error - instruction at %d runs past the end of the code (%d bytes)",
                                 offset, ctx->codeLength);
                    continue;
                }
            }
            ++ctx->nextHandler;
            sp = g_VMOpcodeHandlers[VMI_Handler(w)](w, sp, at + 4, ctx);
            if (g_VMPendingCatch.pending && !TakePendingCatch(ctx, &sp)) {
                *stopped = true;
                return sp;
            }
        }
        if (ctx->depth <= 0 || ctx->ended)
            return sp;
        sp = ReturnZeroFromFrame(ctx);
    }
}

// Whether some active frame has a try record with a catch or a finally: the
// nearest frame with a try record of each context, innermost first.
bool TryHandlerExists()
{
    for (VMRunContext* ctx = g_pCurrentVMContext; ctx != nullptr; ctx = ctx->older) {
        VMCallFrame* frame = ctx->frame;
        if (frame == nullptr)
            continue;
        VMFrame_Check(frame);
        for (int32_t steps = 0; frame->tryRecords == nullptr && steps < ctx->depth; ++steps) {
            frame = FrameAt(ctx, frame->prevFrameDistance);
            if (frame == nullptr)
                break;
        }
        if (frame == nullptr || frame->tryRecords == nullptr)
            continue;
        const TryRecord* record = frame->tryRecords;
        if (record->catchOffset != -1 || record->finallyOffset != -1)
            return true;
    }
    return false;
}

using DispatchFn = uint8_t* (*)(VMRunContext*, uint8_t*, bool*);

// Inline in the activations' entries: an event's run is short enough for the
// call's own cost to count.
inline __attribute__((always_inline)) void RunLoopWith(VMRunContext* ctx, RValue* result, DispatchFn dispatch)
{
    uint8_t* sp = reinterpret_cast<uint8_t*>(ctx->frame);
    const int32_t savedArgCount = g_VMArgumentCount;
    bool stopped = false;
    for (;;) {
        try {
            sp = dispatch(ctx, sp, &stopped);
            break;
        } catch (const VXKSLException& exception) {
            // A runtime error: hand it to the nearest try record; without one
            // it leaves for the native caller of ExecuteCode.
            if (g_VMHooks.throwValue == nullptr || !TryHandlerExists())
                throw;
            g_VMHooks.throwValue(&exception.value);
            if (!g_VMPendingCatch.pending || !TakePendingCatch(ctx, &sp)) {
                // The catch is in an outer activation (or nothing was left to
                // resume): this one ends here.
                stopped = true;
                break;
            }
        }
    }
    g_VMArgumentCount = savedArgCount;
    ctx->stopped = stopped;
    // The value a top-level ret left is the result. An ended run, or one
    // stopped for an outer catch, has nothing on its stack to give.
    uint8_t* frame = reinterpret_cast<uint8_t*>(ctx->frame);
    if (result != nullptr && !ctx->exited && !ctx->ended && !stopped && frame != nullptr && frame - sp >= 16)
        memcpy(result, sp, sizeof(RValue));
}

// Tears an activation down: leaves the frames still on its stack, unlinks
// its context, gives the arguments back to the caller, restores the caller's
// argument globals, returns the stack block and frees owned locals. Runs on
// the normal way out and when a native exception leaves, so that no context
// stays linked to a dead native frame and nothing is lost.
void FinishActivation(VMRunContext* ctx, RValue* args, int32_t argc, int32_t n, RValue* savedArgs,
                      int32_t savedArgCount, bool abandoned)
{
    // A run an error, a native exception or an outer catch ended gives back
    // what its operand stacks still hold.
    if (abandoned || ctx->stopped || ctx->ended)
        VM_UnwindAll(ctx);
    while (ctx->depth > 0)
        PopFrameAtEnd(ctx);
    if (!g_heldElementArrays.empty())
        VM_DropElementArrays(ctx);
    // The activation's own frame owns its try records too.
    if (ctx->frame != nullptr) {
        TryRecord* record = ctx->frame->tryRecords;
        ctx->frame->tryRecords = nullptr;
        DeleteTryRecords(record);
    }
    g_pCurrentVMContext = ctx->older;
    if (ctx->older != nullptr)
        ctx->older->newer = nullptr;
    // The arguments keep their distance from the block end whatever the
    // block's moves. The caller owns the given ones again (bitwise: no count
    // changes); the ones added for the declared count are released.
    uint8_t* stackArgs = BlockEnd(ctx) - 16 - size_t(n) * 16;
    if (argc > 0)
        memcpy(static_cast<void*>(args), stackArgs, size_t(argc) * 16);
    ReleaseArguments(stackArgs, argc, n);
    g_VMArguments = savedArgs;
    g_VMArgumentCount = savedArgCount;
    // (Only VMStack_Take gives a block of one step: a larger one was made
    // for many arguments or by growth.)
    if (ctx->blockSize == VM_STACK_STEP)
        VMStack_GiveTaken(ctx->stackBlock);
    else
        VMStack_Give(ctx->stackBlock);
    ctx->stackBlock = nullptr;
    ctx->blockEnd = nullptr;
    if (!ctx->localsNotOwned && ctx->locals != nullptr)
        VM_FreeLocals(ctx->locals);
    ctx->locals = nullptr;
}

} // namespace

// ---- start-up ---------------------------------------------------------------------------------

void VM_InstallHooks()
{
    g_ScriptErrorHooks.callSites = CallSitesHook;
    SourceLines_InstallHook();
    g_ScriptErrorHooks.callDepthTotal = CallDepthTotalHook;
    g_ScriptErrorHooks.runSelfOther = RunSelfOtherHook;
    g_ScriptErrorHooks.endRun = EndRunHook;
    // Once the game's variable tables exist, errors become script exceptions
    // a try can catch; before that (loading) they are reported.
    g_ScriptErrorHooks.codeTablesReady = Variable_TablesExist;
    g_ArrayHooks.comparisonEpsilon = Math_GetEpsilon;
    g_GCHooks.greyInterpreterRoots = VM_GreyInterpreterRoots;
}

namespace {
bool g_vmStarted = false;
// Activations of ExecuteCode (and of VMActivationRun) in progress.
int32_t g_activations = 0;
} // namespace

void VM_Init()
{
    if (g_vmStarted)
        return;
    g_vmStarted = true;
    VMStack_InitPool();
    VM_InstallHooks();
}

// ---- ExecuteCode ------------------------------------------------------------------------------

namespace {

// The activation's own frame: no caller, every other field zero.
inline void InitOutermostFrame(VMCallFrame* frame, int32_t savedArgCount)
{
    static_assert(sizeof(VMCallFrame) == 112, "every field of the frame is written below");
    frame->marker = FrameMarker;
    frame->savedPC = 0;
    frame->savedArgCount = savedArgCount;
    frame->prevFrameDistance = -1;
    frame->savedLocalsNotOwned = 0;
    frame->spareWord = 0;
    frame->spareWord2 = 0;
    frame->self = nullptr;
    frame->other = nullptr;
    frame->code = nullptr;
    frame->buffer = nullptr;
    frame->callRecord = nullptr;
    frame->callEpoch = g_VMCodeEpoch - 1;
    frame->unused = nullptr;
    frame->unused2 = nullptr;
    frame->tryRecords = nullptr;
    frame->locals = nullptr;
    frame->savedPrototype = nullptr;
}

// Every field of a context zero but the cells of the locals' cell cache (a
// bank is read only once its owner is the running locals struct, and the
// owners start null, so a bank's first use empties it) and the stack block's
// (stackBlock, blockSize, blockEnd), which OpenContext writes, and a kept
// activation when it takes its block.
inline void ClearRunFields(VMRunContext* ctx)
{
    static_assert(offsetof(VMRunContext, cellBanks) + sizeof ctx->cellBanks == sizeof(VMRunContext),
                  "the cell cache ends the context");
    static_assert(offsetof(VMRunContext, cellBank) == 148, "every other field of the context is written below");
    ctx->newer = nullptr;
    ctx->older = nullptr;
    ctx->localsNotOwned = 0;
    ctx->locals = nullptr;
    ctx->self = nullptr;
    ctx->other = nullptr;
    ctx->code = nullptr;
    ctx->args = nullptr;
    ctx->argCount = 0;
    ctx->frame = nullptr;
    ctx->buffer = nullptr;
    ctx->pc = 0;
    ctx->nextHandler = 0;
    ctx->depth = 0;
    ctx->codeLength = 0;
    ctx->instrOffset = 0;
    ctx->ended = false;
    ctx->exited = false;
    ctx->nativeArgsDistance = 0;
    ctx->nativeArgCount = 0;
    ctx->instrSp = nullptr;
    ctx->stopped = false;
    ctx->cellBank = 0;
    for (VMLocalCells& bank : ctx->cellBanks) {
        bank.owner = nullptr;
        bank.epoch = 0;
    }
}

// The caller's argument globals, put back when an activation finishes.
struct SavedArguments {
    RValue* args;
    int32_t count;
};

// Points the argument globals at an activation's n arguments (the caller's
// saved) and writes its outermost frame just below them. The frame and the
// context are written field by field: a memset of their size becomes a
// string store whose start-up costs more than an event's whole trivial run.
inline VMCallFrame* EnterArguments(uint8_t* stackArgs, int32_t n, VXObjectBase* self, SavedArguments* saved)
{
    saved->args = g_VMArguments;
    saved->count = g_VMArgumentCount;
    g_VMArguments = reinterpret_cast<RValue*>(stackArgs);
    g_VMArgumentCount = n;
    g_CurrentArrayOwner = OwnerToken(self);
    auto* frame = reinterpret_cast<VMCallFrame*>(stackArgs - sizeof(VMCallFrame));
    InitOutermostFrame(frame, saved->count);
    return frame;
}

// An activation's context over its stack block and outermost frame, linked
// as the current one.
inline void OpenRunContext(VMRunContext* ctx, VXObjectBase* self, VXObjectBase* other, CCode* code,
                           VMCallFrame* frame, int32_t argCount, int32_t localsNotOwned);
inline void OpenContext(VMRunContext* ctx, uint8_t* block, int32_t blockSize, VXObjectBase* self,
                        VXObjectBase* other, CCode* code, VMCallFrame* frame, int32_t argCount,
                        int32_t localsNotOwned)
{
    ctx->stackBlock = block;
    ctx->blockSize = blockSize;
    ctx->blockEnd = block + blockSize;
    OpenRunContext(ctx, self, other, code, frame, argCount, localsNotOwned);
}

// OpenContext over the stack block the context already names.
inline void OpenRunContext(VMRunContext* ctx, VXObjectBase* self, VXObjectBase* other, CCode* code,
                           VMCallFrame* frame, int32_t argCount, int32_t localsNotOwned)
{
    ClearRunFields(ctx);
    ctx->self = self;
    ctx->other = other;
    ctx->code = code;
    ctx->args = g_VMArguments;
    ctx->argCount = argCount;
    ctx->frame = frame;
    ctx->localsNotOwned = localsNotOwned;
    ctx->older = g_pCurrentVMContext;
    if (ctx->older != nullptr)
        ctx->older->newer = ctx;
    g_pCurrentVMContext = ctx;
}

} // namespace

void ExecuteCode(CCode* code, VXObjectBase* self, VXObjectBase* other, RValue* result, VXObjectBase* locals,
                 int argc, RValue* args)
{
    if (__builtin_expect(!g_vmStarted, 0))
        VM_Init();
    if (TraceEnabled)
        g_pConsole->Output("script = %s\n", code != nullptr && code->m_pName != nullptr ? code->m_pName : "");
    if (code == nullptr)
        return;
    if (argc < 0 || args == nullptr)
        argc = 0;
    const int32_t n = argc > code->m_argCount ? argc : code->m_argCount;
    if (n > kMaxArguments) {
        RaiseRuntimeError("Execution Error - too many arguments (%d) for %s", n,
                          code->m_pName != nullptr ? code->m_pName : "<unknown>");
        return;
    }
    // Every nested activation takes host stack: past the cap a script error,
    // never a crash.
    int32_t& activations = g_activations;
    if (activations >= VM_MAX_ACTIVATIONS) {
        RaiseRuntimeError("stack overflow in %s", code->m_pName != nullptr ? code->m_pName : "<unknown>");
        return;
    }
    struct ActivationCount {
        int32_t& count;
        explicit ActivationCount(int32_t& c) : count(c) { ++count; }
        ~ActivationCount() { --count; }
    } counted(activations);

    // The arguments end 16 bytes below the block end. A call with more of
    // them than a fresh block holds gets a block big enough for them, the
    // frame and the headroom.
    const size_t argBytes = size_t(n) * 16;
    const size_t needed = argBytes + 16 + sizeof(VMCallFrame) + VM_STACK_HEADROOM;
    int32_t blockSize = VM_STACK_STEP;
    uint8_t* block;
    if (needed <= size_t(VM_STACK_STEP)) {
        block = VMStack_Take();
    } else {
        blockSize = static_cast<int32_t>((needed + VM_STACK_STEP - 1) / VM_STACK_STEP * VM_STACK_STEP);
        block = static_cast<uint8_t*>(KILN_ALLOC(size_t(blockSize), false));
    }
    if (block == nullptr)
        return;  // the memory manager has reported the exhaustion
    uint8_t* stackArgs = block + blockSize - 16 - argBytes;
    if (argc > 0)
        memcpy(stackArgs, static_cast<const void*>(args), size_t(argc) * 16);
    for (int32_t i = argc; i < n; ++i)
        StoreValue(stackArgs + size_t(i) * 16, MakeValue(VALUE_UNDEFINED, 0));

    SavedArguments saved;
    VMCallFrame* const frame = EnterArguments(stackArgs, n, self, &saved);
    RValue* const savedArgs = saved.args;
    const int32_t savedArgCount = saved.count;
    VMRunContext ctx;
    OpenContext(&ctx, block, blockSize, self, other, code, frame, n, 1);

    try {
        TakeBuffer(&ctx, code->m_pCode);
        if (locals != nullptr) {
            ctx.locals = locals;
        } else if (DebuggerActive != nullptr) {
            // (The debugger's views and watches read the struct itself.)
            ctx.locals = VM_NewLocals(g_VariLocalSlotCount);
            ctx.localsNotOwned = 0;
        } else {
            ctx.localsNotOwned = VM_LOCALS_PENDING;
        }
        StartAt(&ctx, code->m_startOffset);
        if (DebuggerActive != nullptr)
            RunLoopDebug(&ctx, result);
        else
            RunLoopWith(&ctx, result, g_VMFastOps ? DispatchStream : Dispatch);
    } catch (...) {
        FinishActivation(&ctx, args, argc, n, savedArgs, savedArgCount, true);
        throw;
    }
    FinishActivation(&ctx, args, argc, n, savedArgs, savedArgCount, false);
}

VMActivationRun::~VMActivationRun()
{
    if (m_block != nullptr)
        VMStack_GiveTaken(m_block);
}

void VMActivationRun::Run(VXObjectBase* self, VXObjectBase* other, CCode* code, RValue* result)
{
    // The kept form: no debugger, trace or profiler node around the run, no
    // arguments (none given, none declared), and room for one more
    // activation. Anything else is the ordinary entry.
    const bool kept = g_vmStarted && !m_busy && !TraceEnabled && DebuggerActive == nullptr &&
                      !(ProfilerEnabled != 0 && g_VMProfiler.begin != nullptr) &&
                      (g_VMArgumentCount <= 0 || g_VMArguments == nullptr) && g_activations < VM_MAX_ACTIVATIONS &&
                      code != nullptr && code->m_argCount <= 0;
    if (!kept) {
        RunCodeEntry(self, other, code, result);
        return;
    }
    g_ErrorFlag = false;
    if (code->m_pCode == nullptr || code->m_pCode->m_size <= 0)
        return;
    VMRunContext& ctx = m_ctx;
    if (__builtin_expect(m_block == nullptr, 0)) {
        uint8_t* const taken = VMStack_Take();
        if (taken == nullptr) {
            RunCodeEntry(self, other, code, result);
            return;
        }
        m_block = taken;
        // What stays from run to run while the block is kept: the context's
        // block fields, and the outermost frame but for the two fields
        // written below. No run that leaves the kept way writes the frame
        // (a script call writes a frame of its own below it; the try
        // records, the one field a run at depth 0 writes, are checked empty
        // on that way out).
        ctx.stackBlock = taken;
        ctx.blockSize = VM_STACK_STEP;
        ctx.blockEnd = taken + VM_STACK_STEP;
        InitOutermostFrame(reinterpret_cast<VMCallFrame*>(taken + VM_STACK_STEP - 16 - sizeof(VMCallFrame)), 0);
    }
    m_busy = true;
    ++g_activations;
    uint8_t* const block = m_block;
    uint8_t* const stackArgs = block + VM_STACK_STEP - 16;
    auto* const frame = reinterpret_cast<VMCallFrame*>(stackArgs - sizeof(VMCallFrame));
    // EnterArguments for no arguments, the frame written but for the caller's
    // argument count and the epoch.
    RValue* const savedArgs = g_VMArguments;
    const int32_t savedArgCount = g_VMArgumentCount;
    g_VMArguments = reinterpret_cast<RValue*>(stackArgs);
    g_VMArgumentCount = 0;
    g_CurrentArrayOwner = OwnerToken(self);
    frame->savedArgCount = savedArgCount;
    frame->callEpoch = g_VMCodeEpoch - 1;
    OpenRunContext(&ctx, self, other, code, frame, 0, VM_LOCALS_PENDING);

    try {
        TakeBuffer(&ctx, code->m_pCode);
        StartAt(&ctx, code->m_startOffset);
        RunLoopWith(&ctx, result, g_VMFastOps ? DispatchStream : Dispatch);
    } catch (...) {
        FinishActivation(&ctx, nullptr, 0, 0, savedArgs, savedArgCount, true);
        m_block = nullptr;  // given back (or freed by a growth)
        --g_activations;
        m_busy = false;
        throw;
    }
    if (__builtin_expect(ctx.stopped || ctx.ended || ctx.depth > 0 || ctx.frame != frame ||
                             frame->tryRecords != nullptr || ctx.stackBlock != block ||
                             ctx.blockSize != VM_STACK_STEP || !g_heldElementArrays.empty(),
                         0)) {
        FinishActivation(&ctx, nullptr, 0, 0, savedArgs, savedArgCount, false);
        m_block = nullptr;
    } else {
        // FinishActivation's common case, the block kept.
        g_pCurrentVMContext = ctx.older;
        if (ctx.older != nullptr)
            ctx.older->newer = nullptr;
        g_VMArguments = savedArgs;
        g_VMArgumentCount = savedArgCount;
        if (!ctx.localsNotOwned && ctx.locals != nullptr)
            VM_FreeLocals(ctx.locals);
        ctx.locals = nullptr;
    }
    --g_activations;
    m_busy = false;
}

void RunLoop(VMRunContext* ctx, RValue* result)
{
    RunLoopWith(ctx, result, g_VMFastOps ? DispatchStream : Dispatch);
}

void RunLoopDebug(VMRunContext* ctx, RValue* result)
{
    RunLoopWith(ctx, result, DispatchDebug);
}

// ---- frames ------------------------------------------------------------------------------------

void VMFrame_Check(const VMCallFrame* frame)
{
    if (frame == nullptr || !VMFrame_IsMarker(Bytes_LoadU32(reinterpret_cast<const uint8_t*>(frame))))
        StackCorrupt("call frame without its marker");
}

void VM_MakePendingLocals(VMRunContext* ctx)
{
    ctx->locals = VM_NewLocals(g_VariLocalSlotCount);
    ctx->localsNotOwned = 0;
}

VXObjectBase* VM_NewLocals(uint32_t slotCount)
{
    // With the debugger attached no struct is kept (its views list what the
    // collector holds).
    if (DebuggerActive == nullptr) {
        if (VXObjectBase* kept = Object_TakeIdleLocals(slotCount))
            return kept;
    }
    return CreateLocalsStruct(slotCount);
}

void VM_FreeLocals(VXObjectBase* locals)
{
    if (locals == nullptr)
        return;
    if (DebuggerActive == nullptr && Object_KeepIdleLocals(locals))
        return;
    // GC_FreeObject takes the struct out of the remembered sets when it is
    // flagged as being in one.
    GC_FreeObject(locals, true);
}

namespace {

// Takes the buffer a frame switches to, whose tables are prepared (the
// common case of TakeBuffer, inline on the call and return paths).
inline void TakePreparedBuffer(VMRunContext* ctx, VMBuffer* buffer)
{
    if (__builtin_expect(buffer == nullptr || buffer->m_pHandlers == nullptr, 0)) {
        TakeBuffer(ctx, buffer);
        return;
    }
    ctx->buffer = buffer;
    ctx->codeLength = buffer->m_size & ~3;
}

// The arguments the callee declares beyond those given, made undefined below
// them, and room for the frame: the slow side of EnterScriptFrame. Returns
// the new argument area (null when the stack could not grow).
[[gnu::noinline]] uint8_t* MakeRoomForFrame(uint8_t* sp, int32_t argc, int32_t n, VMRunContext* ctx)
{
    const size_t missing = size_t(n - argc) * 16;
    // However many the callee declares, nothing is written below the block.
    sp = VMStack_Reserve(sp, ctx, missing + sizeof(VMCallFrame));
    if (ctx->ended)
        return nullptr;
    uint8_t* args = sp;
    if (missing > 0) {
        args = sp - missing;
        memmove(args, sp, size_t(argc) * 16);
        for (int32_t i = argc; i < n; ++i)
            StoreValue(args + size_t(i) * 16, MakeValue(VALUE_UNDEFINED, 0));
    }
    return args;
}

// The locals of a callee that needs a struct of its own or was given one.
[[gnu::noinline]] void TakeCalleeLocals(VMRunContext* ctx, const CCode* code, VXObjectBase* locals)
{
    if ((code->m_flags & CODE_FLAG_NO_LOCALS) != 0) {
        ctx->locals = nullptr;
        ctx->localsNotOwned = 1;
    } else if (locals != nullptr) {
        ctx->locals = locals;
        ctx->localsNotOwned = 1;
    } else {
        ctx->locals = VM_NewLocals(uint32_t(code->m_localsCount));
        ctx->localsNotOwned = 0;
    }
}

// Values that hold a reference (string, array, pointer): the others are
// left as they are when an argument area goes.
inline bool HoldsReference(uint32_t kindWord)
{
    return (kindWord & KIND_MASK) - 1u < 3u;
}

} // namespace

namespace {

// The marker test of VMFrame_Check, inline.
inline void CheckMarker(const VMCallFrame* frame)
{
    if (__builtin_expect(frame == nullptr || !VMFrame_IsMarker(frame->marker), 0))
        StackCorrupt("call frame without its marker");
}

// FrameAt, inline for the return path.
inline VMCallFrame* CallerFrameAt(const VMRunContext* ctx, int32_t distance)
{
    if (distance < 0)
        return nullptr;
    if (__builtin_expect(distance < int32_t(sizeof(VMCallFrame)) || distance > ctx->blockSize, 0))
        StackCorrupt("frame link outside the stack block");
    auto* frame = reinterpret_cast<VMCallFrame*>(BlockEnd(ctx) - distance);
    CheckMarker(frame);
    return frame;
}

// The pointer half of the caller's save and the switch to the callee, shared
// by both call entries (self as the caller had it).
inline __attribute__((always_inline)) void SaveCallerPointers(VMCallFrame* frame, VMRunContext* ctx, CCode* code,
                                                              VXObjectBase* self, VMBuffer* callerBuffer)
{
    frame->self = self;
    frame->other = ctx->other;
    frame->code = ctx->code;
    frame->buffer = callerBuffer;
    frame->tryRecords = nullptr;
    frame->locals = ctx->locals;

    ctx->code = code;
    ctx->frame = frame;
}

// Both call entries save the caller in the new frame the same way (every
// field written in place: the frame is packed, and a copy built on the
// native stack and moved as a block stalls on its narrow stores), then make
// the callee current.
inline __attribute__((always_inline)) void SaveCallerInFrame(VMCallFrame* frame, VMRunContext* ctx, CCode* code)
{
    uint8_t* const end = BlockEnd(ctx);
    frame->marker = FrameMarker;
    frame->callEpoch = g_VMCodeEpoch - 1;  // (no call record: the return looks up its place)
    frame->savedPC = ctx->pc;
    frame->savedArgCount = ctx->argCount;
    frame->prevFrameDistance = ctx->frame != nullptr ? int32_t(end - reinterpret_cast<uint8_t*>(ctx->frame)) : -1;
    frame->savedLocalsNotOwned = ctx->localsNotOwned;
    SaveCallerPointers(frame, ctx, code, ctx->self, ctx->buffer);
}

// A frame marked FrameMarkerSame, about to be left by the general return,
// made whole: its caller's self, other, code and buffer are the running
// callee's (which cannot have changed them) and its caller had no locals
// struct. The return then reads it as any other frame.
[[gnu::noinline, gnu::cold]] void FillSameCodeFrame(const VMRunContext* ctx, VMCallFrame* frame)
{
    frame->marker = FrameMarker;
    frame->self = ctx->self;
    frame->other = ctx->other;
    frame->code = ctx->code;
    frame->buffer = ctx->buffer;
    frame->locals = nullptr;
}

// The general return gives the caller back what its frame saved of it.
inline __attribute__((always_inline)) void RestoreCallerFromFrame(VMRunContext* ctx, const VMCallFrame* frame,
                                                                  VXObjectBase* self)
{
    ctx->self = self;
    ctx->other = frame->other;
    ctx->code = frame->code;
}

inline __attribute__((always_inline)) uint8_t* EnterFrame(CCode* code, int argc, uint8_t* sp, VMRunContext* ctx,
                                                          VXObjectBase* locals)
{
    if (argc < 0)
        argc = 0;
    const int32_t n = argc > code->m_argCount ? argc : code->m_argCount;
    uint8_t* args = sp;
    // Headroom checked here: the frame and VM_STACK_HEADROOM fit below the
    // arguments in the common case (every argument given, no growth).
    if (__builtin_expect(n != argc || sp - ctx->stackBlock < ptrdiff_t(sizeof(VMCallFrame) + VM_STACK_HEADROOM), 0)) {
        args = MakeRoomForFrame(sp, argc, n, ctx);
        if (args == nullptr)
            return sp;
    }

    // The prototype link is saved only for a constructor, the one callee
    // whose return puts it back.
    auto* frame = reinterpret_cast<VMCallFrame*>(args - sizeof(VMCallFrame));
    VXObjectBase* const self = ctx->self;
    SaveCallerInFrame(frame, ctx, code);
    ctx->args = reinterpret_cast<RValue*>(args);
    ctx->argCount = n;
    g_VMArguments = ctx->args;
    g_VMArgumentCount = n;
    g_CurrentArrayOwner = OwnerToken(self);
    const uint32_t flags = code->m_flags;
    if (__builtin_expect((flags & CODE_FLAG_CONSTRUCTOR) != 0, 0)) {
        frame->savedPrototype = self != nullptr ? self->m_prototype : nullptr;
        if (self != nullptr)
            self->m_prototype = code->GetStatics();
    }
    if (locals == nullptr && ((flags & CODE_FLAG_NO_LOCALS) != 0 || code->m_localsCount <= 0)) {
        // A struct of no slots would take nothing: local reads and writes
        // need slots, and a fresh one links to no enclosing scope. None is
        // made (each recursive call would otherwise make and free one).
        ctx->locals = nullptr;
        ctx->localsNotOwned = 1;
    } else {
        TakeCalleeLocals(ctx, code, locals);
    }
    ++ctx->depth;
    if (__builtin_expect(ProfilerEnabled, 0) && g_VMProfiler.begin != nullptr)
        g_VMProfiler.begin(1, code->m_index);
    TakePreparedBuffer(ctx, code->m_pCode);
    const int32_t index = InstructionIndexOf(ctx, code->m_startOffset);
    if (__builtin_expect(index >= 0, 1)) {
        ctx->pc = code->m_startOffset;
        ctx->nextHandler = index;
    } else {
        StartAt(ctx, code->m_startOffset);
    }
    return reinterpret_cast<uint8_t*>(frame);
}

inline __attribute__((always_inline)) uint8_t* PopFrame(VMRunContext* ctx)
{
    VMCallFrame* frame = ctx->frame;
    if (__builtin_expect(frame != nullptr && frame->marker == FrameMarkerSame, 0))
        FillSameCodeFrame(ctx, frame);
    CheckMarker(frame);
    --ctx->depth;
    VMBuffer* const callerBuffer = frame->buffer;
    if (callerBuffer == nullptr)
        return reinterpret_cast<uint8_t*>(frame) + sizeof(VMCallFrame);
    // Only a script frame opened a profiler node.
    if (__builtin_expect(ProfilerEnabled, 0) && g_VMProfiler.end != nullptr)
        g_VMProfiler.end();

    // What the caller gets back is read out of the frame first: nothing
    // below (freeing the locals, releasing the arguments) reads the frame.
    CCode* callee = ctx->code;
    if (__builtin_expect(callee != nullptr && (callee->m_flags & CODE_FLAG_CONSTRUCTOR) != 0, 0) &&
        ctx->self != nullptr)
        ctx->self->m_prototype = frame->savedPrototype;
    uint8_t* const calleeArgs = reinterpret_cast<uint8_t*>(ctx->args);
    const int32_t calleeArgCount = ctx->argCount;
    const int32_t savedPC = frame->savedPC;
    const int32_t prevDistance = frame->prevFrameDistance;
    const int32_t argsDistance = VMFrame_CallerArgsDistance(frame);
    const int32_t savedArgCount = frame->savedArgCount;
    const int32_t savedLocalsNotOwned = frame->savedLocalsNotOwned;
    VXObjectBase* const savedLocals = frame->locals;
    TryRecord* const tries = frame->tryRecords;
    VXObjectBase* const self = frame->self;

    RestoreCallerFromFrame(ctx, frame, self);
    ctx->frame = CallerFrameAt(ctx, prevDistance);
    if (!ctx->localsNotOwned && ctx->locals != nullptr)
        VM_FreeLocals(ctx->locals);
    ctx->localsNotOwned = savedLocalsNotOwned;
    ctx->locals = savedLocals;
    TakePreparedBuffer(ctx, callerBuffer);
    // The saved program counter is used only as a checked offset: one that
    // names no instruction of the caller's code ends that code instead.
    const int32_t index = InstructionIndexOf(ctx, savedPC);
    ctx->pc = index >= 0 ? savedPC : ctx->codeLength;
    ctx->nextHandler = index >= 0 ? index : 0;

    // The frame owns its try records: every one goes with it.
    if (__builtin_expect(tries != nullptr, 0))
        DeleteTryRecords(tries);
    // Plain numbers hold nothing: only arguments with a reference are
    // released (and left undefined, so nothing releases them twice).
    for (int32_t i = 0; i < calleeArgCount; ++i) {
        uint8_t* at = calleeArgs + size_t(i) * 16;
        uint32_t kind;
        memcpy(&kind, at + 12, 4);
        if (__builtin_expect(HoldsReference(kind), 0)) {
            RValue v = LoadValue(at);
            ReleaseValue(&v);
            StoreValue(at, MakeValue(VALUE_UNDEFINED, 0));
        }
    }
    ctx->args = reinterpret_cast<RValue*>(BlockEnd(ctx) - argsDistance);
    ctx->argCount = savedArgCount;
    g_VMArguments = ctx->args;
    g_VMArgumentCount = savedArgCount;
    g_CurrentArrayOwner = OwnerToken(self);
    return calleeArgs + size_t(calleeArgCount) * 16;
}

// The common call and return, each with no call inside: every condition is
// tested before anything is written, and any other case (stack growth,
// padding, a locals struct, a constructor, the profiler, try records,
// arguments holding references, a corrupt frame) takes the general path.
// Without a call the compiler keeps everything in scratch registers. What
// the checks read and is needed again is read once before the first store
// (the frame, the context and the interpreter's globals are written through
// pointers the compiler must assume may overlap, so a read after a store
// is made again from memory); a field only copied is read where it is
// stored. The stream runs both inline and passes resume, which then
// receives the record to go on at (the buffer must have a stream), base,
// which receives the first record of that stream, and (the return) cells,
// which receives the caller's cell cache.

// Between stores of neighbouring 32-bit fields: the compiler would
// otherwise gather them in vector registers first (more instructions than
// the stores).
#define KILN_STORES_APART() __asm__ volatile("" ::: "memory")

// Two neighbouring 32-bit fields written (or copied) as one 8-byte word:
// one store where there were two. The plain call and return always move the
// argument count and locals flag so, in the context and the frame alike, so
// the next load of the pair finds one store to take it from.
inline __attribute__((always_inline)) void StoreWordPair(void* at, uint32_t first, uint32_t second)
{
    const uint32_t words[2] = {first, second};
    uint64_t pair;
    memcpy(&pair, words, 8);
    memcpy(at, &pair, 8);
}
inline __attribute__((always_inline)) void CopyWordPair(void* to, const void* from)
{
    uint64_t pair;
    memcpy(&pair, from, 8);
    memcpy(to, &pair, 8);
}
// The argument count and locals flag pair of the context and of a frame.
inline uint8_t* ContextCountPair(VMRunContext* ctx)
{
    return reinterpret_cast<uint8_t*>(ctx) + offsetof(VMRunContext, argCount);
}
inline uint8_t* FrameCountPair(const VMCallFrame* frame)
{
    return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(frame)) + offsetof(VMCallFrame, savedArgCount);
}
// A frame's link to its caller's frame with its call epoch.
inline uint8_t* FrameLinkPair(const VMCallFrame* frame)
{
    return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(frame)) + offsetof(VMCallFrame, prevFrameDistance);
}

// The depth, the code length and (for a caller other than the stream) the
// program counter and next handler index of a plain call's entry or return.
// The stream keeps its place in its record pointer: every way from it to
// something that reads the context's program counter or next handler index
// (a handler call, the routines' entries and returns, the run's end) sets
// them first, as the instruction offset.
inline __attribute__((always_inline)) void MovePlace(VMRunContext* ctx, int32_t depthStep, int32_t length,
                                                     int32_t pc, int32_t index, bool storePlace,
                                                     bool storeLength = true)
{
    ctx->depth = ctx->depth + depthStep;
    if (storeLength) {
        KILN_STORES_APART();
        ctx->codeLength = length;
    }
    if (storePlace) {
        KILN_STORES_APART();
        ctx->pc = pc;
        KILN_STORES_APART();
        ctx->nextHandler = index;
    }
}

// The profiler's node of a script entry, opened and closed out of line so
// that the plain paths below keep their registers while it is off; with it
// on they take the same node as the general entry and return.
[[gnu::noinline, gnu::cold]] void ProfileEnterCode(const CCode* code)
{
    if (g_VMProfiler.begin != nullptr)
        g_VMProfiler.begin(1, code->m_index);
}

[[gnu::noinline, gnu::cold]] void ProfileLeaveCode()
{
    if (g_VMProfiler.end != nullptr)
        g_VMProfiler.end();
}

// The stream's call of the running code from itself (a recursion) by a
// record whose code block changes neither self nor other, its caller
// holding no locals struct: the frame (FrameMarkerSame) leaves out the
// caller's self, other, code, buffer and locals, which are the callee's
// own (the callee cannot change them, and takes no locals struct), and the
// context keeps them. The same stream goes on at the callee's first record
// (index).
inline __attribute__((always_inline)) uint8_t* EnterSameCode(int argc, uint8_t* sp, VMRunContext* ctx, int32_t pc,
                                                             const VMStreamOp** resume, const VMStreamOp* stream,
                                                             int32_t index, const VMStreamOp* callRecord)
{
    ctx->depth = ctx->depth + 1;
    uint8_t* const end = ctx->blockEnd;
    // (The caller, running code, has a frame: see the invariants.)
    const VMCallFrame* const callerFrame = ctx->frame;
    auto* frame = reinterpret_cast<VMCallFrame*>(sp - sizeof(VMCallFrame));
    StoreWordPair(frame, FrameMarkerSame, pc);
    KILN_STORES_APART();
    CopyWordPair(FrameCountPair(frame), ContextCountPair(ctx));
    KILN_STORES_APART();
    StoreWordPair(FrameLinkPair(frame), uint32_t(end - reinterpret_cast<const uint8_t*>(callerFrame)), g_VMCodeEpoch);
    KILN_STORES_APART();
    frame->callRecord = callRecord;
    frame->tryRecords = nullptr;
    ctx->frame = frame;
    ctx->args = reinterpret_cast<RValue*>(sp);
    StoreWordPair(ContextCountPair(ctx), uint32_t(argc), 1);  // and localsNotOwned: none taken
    g_VMArguments = reinterpret_cast<RValue*>(sp);
    g_VMArgumentCount = argc;
    g_CurrentArrayOwner = OwnerToken(ctx->self);
    *resume = stream + index;
    return reinterpret_cast<uint8_t*>(frame);
}

// The plain call: every declared argument given, headroom below them, code
// of no locals and no constructor, its buffer prepared. Null: not taken.
// pc: the caller's program counter past the call. shapeKnown: the caller
// has already seen that the arguments, the locals and the constructor flag
// are those of the plain call (a stream record). limit: the stack block's
// start plus the headroom (the stream keeps it in a register). mayShare: a
// script call record (self stays), whose recursion may take EnterSameCode.
inline __attribute__((always_inline)) uint8_t* EnterPlain(CCode* code, int argc, uint8_t* sp, VMRunContext* ctx,
                                                          int32_t pc, const VMStreamOp** resume, bool shapeKnown,
                                                          const VMStreamOp** base, const uint8_t* limit,
                                                          int32_t knownEntry, const VMStreamOp* callRecord,
                                                          bool mayShare)
{
    const VMBuffer* const buffer = code->m_pCode;
    VMBuffer* const callerBuffer = ctx->buffer;
    if (!shapeKnown && __builtin_expect(!VM_IsPlainCallShape(code, argc), 0))
        return nullptr;
    VMHandler* handlers;
    const VMStreamOp* stream;
    int32_t length;
    int32_t start;
    int32_t index;
    if (knownEntry >= 0) {
        // A stream call record's checked entry (VM_StreamCallee): the
        // buffer, its stream and the start's record are those it found
        // under the epoch its caller has just tested.
        if (__builtin_expect(sp < limit + sizeof(VMCallFrame), 0))
            return nullptr;
        handlers = nullptr;
        // A call within the running buffer (a recursion) goes on in the
        // stream it runs: the callee's first record then waits on no load
        // of the entry's buffer (a branch, which the predictor takes ahead).
        // The running buffer's code length is already the context's (its
        // tables, so its size, hold under the epoch): neither is written.
        if (__builtin_expect(buffer == callerBuffer, 1)) {
            stream = *base;
            __asm__("" : "+r"(stream));
            if (mayShare && callRecord->srcKind != 0 && code == ctx->code && ctx->locals == nullptr)
                return EnterSameCode(argc, sp, ctx, pc, resume, stream, knownEntry, callRecord);
        } else {
            stream = buffer->m_pStream;
            ctx->buffer = const_cast<VMBuffer*>(buffer);
            ctx->codeLength = buffer->m_size & ~3;
        }
        length = 0;  // (not stored: see MovePlace's storeLength)
        start = 0;
        index = knownEntry;
    } else {
        if (__builtin_expect(buffer == nullptr || sp - limit < ptrdiff_t(sizeof(VMCallFrame)), 0))
            return nullptr;
        handlers = buffer->m_pHandlers;
        stream = buffer->m_pStream;
        const int32_t* const indexTable = buffer->m_pIndex;
        length = buffer->m_size & ~3;
        start = code->m_startOffset;
        // One unsigned test takes a negative start with those past the code (a
        // buffer's size is never negative). A buffer's stream and handler table
        // are made and dropped together: the stream's entry tests the one it
        // runs.
        if (__builtin_expect((resume != nullptr ? stream == nullptr : handlers == nullptr) ||
                                 uint32_t(start) > uint32_t(length) || (start & 3) != 0,
                             0))
            return nullptr;
        // Prepared tables always hold the index table (made and dropped with
        // the handlers and the stream).
        index = indexTable[uint32_t(start) >> 2];
        if (__builtin_expect(index < 0, 0))
            return nullptr;
    }

    // The caller, as SaveCallerInFrame saves it: each field goes from the
    // context to the frame as it is read, and the callee's from its entry
    // and buffer to the context. A value read once needs no register past
    // its store; read all before the first store, they outnumber the
    // registers and go through the native stack (a store and a load more
    // each). First what the frame does not save (the caller's place is pc),
    // so that those values need no register past the copies.
    MovePlace(ctx, +1, length, start, index, resume == nullptr, knownEntry < 0);
    uint8_t* const end = ctx->blockEnd;
    const VMCallFrame* const callerFrame = ctx->frame;
    VXObjectBase* const self = ctx->self;
    auto* frame = reinterpret_cast<VMCallFrame*>(sp - sizeof(VMCallFrame));
    StoreWordPair(frame, FrameMarker, pc);
    KILN_STORES_APART();
    // The caller's argument count and locals flag, as one word (the
    // caller's arguments lie above its frame).
    CopyWordPair(FrameCountPair(frame), ContextCountPair(ctx));
    KILN_STORES_APART();
    // The link with the epoch, as one word: the stream's return goes on
    // after the call record while no table has gone (the epoch unchanged);
    // without one, an epoch never current.
    StoreWordPair(FrameLinkPair(frame),
                  callerFrame != nullptr ? uint32_t(end - reinterpret_cast<const uint8_t*>(callerFrame)) : ~0u,
                  callRecord != nullptr ? g_VMCodeEpoch : g_VMCodeEpoch - 1);
    KILN_STORES_APART();
    frame->callRecord = callRecord;
    KILN_STORES_APART();
    SaveCallerPointers(frame, ctx, code, self, callerBuffer);
    ctx->args = reinterpret_cast<RValue*>(sp);
    StoreWordPair(ContextCountPair(ctx), uint32_t(argc), 1);  // and localsNotOwned: none taken
    ctx->locals = nullptr;
    if (knownEntry < 0)
        ctx->buffer = const_cast<VMBuffer*>(buffer);
    g_VMArguments = reinterpret_cast<RValue*>(sp);
    g_VMArgumentCount = argc;
    g_CurrentArrayOwner = OwnerToken(self);
    if (resume != nullptr) {
        *resume = stream + index;
        *base = stream;
    }
    // The profiler's node of the callee, as the general entry opens it (the
    // stream enters here only while the profiler is off: the node's call
    // would otherwise draw the stream's tail out of line).
    if (resume == nullptr && __builtin_expect(ProfilerEnabled, 0))
        ProfileEnterCode(code);
    return reinterpret_cast<uint8_t*>(frame);
}

// Where the running function's arguments end, when none of them holds a
// reference (the plain returns give back no argument); null otherwise.
inline __attribute__((always_inline)) uint8_t* PlainArgumentsEnd(const VMRunContext* ctx)
{
    uint8_t* const args = reinterpret_cast<uint8_t*>(ctx->args);
    const int32_t count = ctx->argCount;
    if (count == 1) {
        // (The common count, without the loop's own tests.)
        uint32_t kind;
        memcpy(&kind, args + 12, 4);
        return __builtin_expect(HoldsReference(kind), 0) ? nullptr : args + 16;
    }
    if (__builtin_expect(count < 0, 0))
        return nullptr;  // (never: every entry gives a count of at least 0)
    uint8_t* const end = args + size_t(uint32_t(count)) * 16;
    for (const uint8_t* at = args; at != end; at += 16) {
        uint32_t kind;
        memcpy(&kind, at + 12, 4);
        if (__builtin_expect(HoldsReference(kind), 0))
            return nullptr;
    }
    return end;
}

// The return from a frame EnterSameCode made, by the stream: taken while
// the frame's epoch is the current one (the call record still names the
// caller's next record in the running stream, and no try record was put on
// the frame), over a marked caller frame, with arguments that hold no
// reference. The caller's self, other, code, buffer (so its stream and
// code length) and locals are the callee's: only the frame link, the
// arguments and the place move back.
inline __attribute__((always_inline)) bool PopSameCode(VMRunContext* ctx, const VMCallFrame* frame, uint8_t** end,
                                                       const VMStreamOp** resume, RValue* const** cells)
{
    uint32_t link[2];
    {
        uint64_t pair;
        memcpy(&pair, FrameLinkPair(frame), 8);
        memcpy(link, &pair, 8);
    }
    if (__builtin_expect(link[1] != g_VMCodeEpoch, 0))
        return false;
    uint8_t* const argsEnd = PlainArgumentsEnd(ctx);
    if (__builtin_expect(argsEnd == nullptr, 0))
        return false;
    // (Always: the caller ran the same code, so had a frame of its own.)
    const int32_t prevDistance = int32_t(link[0]);
    if (__builtin_expect(uint32_t(prevDistance) - uint32_t(sizeof(VMCallFrame)) >
                             uint32_t(ctx->blockSize) - uint32_t(sizeof(VMCallFrame)),
                         0))
        return false;
    auto* const prev = reinterpret_cast<VMCallFrame*>(ctx->blockEnd - prevDistance);
    if (__builtin_expect(!VMFrame_IsMarker(prev->marker), 0))
        return false;
    // (As the plain return: the routine closes the profiler's node.)
    if (__builtin_expect(ProfilerEnabled, 0))
        return false;
    const VMStreamOp* const next = frame->callRecord + 1;
    const int32_t savedArgCount = frame->savedArgCount;
    auto* const callerArgs = reinterpret_cast<RValue*>(reinterpret_cast<uint8_t*>(prev) + sizeof(VMCallFrame));
    ctx->depth = ctx->depth - 1;
    ctx->frame = prev;
    CopyWordPair(ContextCountPair(ctx), FrameCountPair(frame));
    ctx->args = callerArgs;
    g_VMArguments = callerArgs;
    g_VMArgumentCount = savedArgCount;
    g_CurrentArrayOwner = OwnerToken(ctx->self);
    *resume = next;
    *end = argsEnd;
    *cells = kNoCells;  // (no locals struct: the caller had none)
    return true;
}

// The plain return: a marked script frame without try records over a
// marked caller frame, a callee that owns no locals and is no constructor
// (known without a look for a frame of the stream's call record), arguments that
// hold no reference, a saved program counter that names an instruction of
// the caller's prepared buffer. False: not taken; true: end receives where
// the callee's arguments ended.
inline __attribute__((always_inline)) bool PopPlain(VMRunContext* ctx, uint8_t** end, const VMStreamOp** resume,
                                                    const VMStreamOp** base, RValue* const** cells)
{
    const VMCallFrame* const frame = ctx->frame;
    if (__builtin_expect(frame == nullptr, 0))
        return false;
    const uint32_t marker = frame->marker;
    // A frame that left its caller's pointers out returns by the stream's
    // own return of such frames, or else through the routine.
    if (resume != nullptr && marker == FrameMarkerSame)
        return PopSameCode(ctx, frame, end, resume, cells);
    if (__builtin_expect(marker != FrameMarker, 0))
        return false;
    const VMBuffer* const callerBuffer = frame->buffer;
    // The link to the caller's frame with the epoch, as one word.
    uint32_t link[2];
    {
        uint64_t pair;
        memcpy(&pair, FrameLinkPair(frame), 8);
        memcpy(link, &pair, 8);
    }
    if (resume != nullptr) {
        // The stream's return takes only a frame of its own call record
        // made under the current epoch (the record names where to go on):
        // that entry was the plain one (no locals struct, no constructor)
        // from a running buffer, and a try record put on the frame takes
        // its epoch away (F_TryHook); any other frame returns through the
        // routine.
        if (__builtin_expect(link[1] != g_VMCodeEpoch, 0))
            return false;
    } else {
        const CCode* const callee = ctx->code;
        if (__builtin_expect(callerBuffer == nullptr || frame->tryRecords != nullptr ||
                                 (!ctx->localsNotOwned && ctx->locals != nullptr) ||
                                 (callee != nullptr && (callee->m_flags & CODE_FLAG_CONSTRUCTOR) != 0),
                             0))
            return false;
        // (The caller's buffer may have dropped its tables since the call.)
        if (__builtin_expect(callerBuffer->m_pHandlers == nullptr, 0))
            return false;
    }
    const VMStreamOp* const stream = callerBuffer->m_pStream;
    // The arguments first: the loop then keeps fewer values live.
    uint8_t* const argsEnd = PlainArgumentsEnd(ctx);
    if (__builtin_expect(argsEnd == nullptr, 0))
        return false;
    uint8_t* const blockEnd = ctx->blockEnd;
    // A caller frame inside the block (one unsigned test: a block is never
    // smaller than a frame) with its marker, or none (a negative link).
    const int32_t prevDistance = int32_t(link[0]);
    VMCallFrame* prev = nullptr;
    if (__builtin_expect(uint32_t(prevDistance) - uint32_t(sizeof(VMCallFrame)) <=
                             uint32_t(ctx->blockSize) - uint32_t(sizeof(VMCallFrame)),
                         1)) {
        prev = reinterpret_cast<VMCallFrame*>(blockEnd - prevDistance);
        if (__builtin_expect(!VMFrame_IsMarker(prev->marker), 0))
            return false;
    } else {
        // (Never: a running context always has a frame, below its
        // arguments; the routine takes a frame that names none.)
        return false;
    }
    const int32_t length = callerBuffer->m_size & ~3;
    int32_t savedPC = 0;
    int32_t index = 0;
    const VMStreamOp* next;
    if (resume != nullptr) {
        // The stream's call record, taken while no table has gone since (so
        // the caller's stream is the one it was in), names where to go on
        // (a frame without one, or from before a change of code, returned
        // false above: the routine looks up the saved program counter).
        next = frame->callRecord + 1;
    } else {
        savedPC = frame->savedPC;
        if (__builtin_expect(uint32_t(savedPC) > uint32_t(length) || (savedPC & 3) != 0, 0))
            return false;
        const int32_t* const indexTable = callerBuffer->m_pIndex;
        index = indexTable[uint32_t(savedPC) >> 2];  // (as EnterPlain)
        if (__builtin_expect(index < 0, 0))
            return false;
        next = stream + index;
    }

    // The node the entry opened closes first, as the general return does
    // (the stream's returns take the routine then, as its calls do).
    if (__builtin_expect(ProfilerEnabled, 0)) {
        if (resume != nullptr)
            return false;
        ProfileLeaveCode();
    }

    // What the caller gets back, each field from the frame to the context
    // as it is read (as EnterPlain saves it).
    // (What the frame does not hold first, as EnterPlain.)
    MovePlace(ctx, -1, length, savedPC, index, resume == nullptr);
    VXObjectBase* const self = frame->self;
    const int32_t savedArgCount = frame->savedArgCount;
    auto* const callerArgs = reinterpret_cast<RValue*>(reinterpret_cast<uint8_t*>(prev) + sizeof(VMCallFrame));
    ctx->self = self;
    ctx->other = frame->other;
    ctx->code = frame->code;
    ctx->frame = prev;
    // The argument count with the locals flag, as one word.
    CopyWordPair(ContextCountPair(ctx), FrameCountPair(frame));
    ctx->locals = frame->locals;
    ctx->buffer = const_cast<VMBuffer*>(callerBuffer);
    ctx->args = callerArgs;
    g_VMArguments = callerArgs;
    g_VMArgumentCount = savedArgCount;
    g_CurrentArrayOwner = OwnerToken(self);
    if (resume != nullptr) {
        *resume = next;
        *base = stream;
        RValue* const* const held = VM_HeldCells(ctx);
        *cells = held != nullptr ? held : kNoCells;
    }
    *end = argsEnd;
    return true;
}

} // namespace

uint8_t* EnterScriptFrame(CCode* code, int argc, uint8_t* sp, VMRunContext* ctx, VXObjectBase* locals)
{
    return EnterFrame(code, argc, sp, ctx, locals);
}

namespace {

// The general sides of the call and return entries, apart so that the
// plain paths need no saved registers.
[[gnu::noinline]] uint8_t* CallScriptCodeGeneral(CCode* code, int argc, uint8_t* sp, VMRunContext* ctx,
                                                 VXObjectBase* locals)
{
    if (code == nullptr || code->m_pCode == nullptr) {
        // Nothing to run: the call gives undefined in place of its arguments
        // (which are released rather than left on the stack).
        for (int32_t i = 0; i < argc; ++i) {
            RValue v = LoadValue(sp + size_t(i) * 16);
            ReleaseValue(&v);
        }
        sp += size_t(argc > 0 ? argc : 0) * 16;
        sp -= 16;
        StoreValue(sp, MakeValue(VALUE_UNDEFINED, 0));
        return sp;
    }
    if (TraceEnabled)
        g_pConsole->Output("script call = %s\n", code->m_pName != nullptr ? code->m_pName : "");
    return EnterFrame(code, argc, sp, ctx, locals);
}

[[gnu::noinline]] uint8_t* PopFrameGeneral(VMRunContext* ctx)
{
    return PopFrame(ctx);
}

} // namespace

uint8_t* PopFrameAtEnd(VMRunContext* ctx)
{
    uint8_t* end;
    if (PopPlain(ctx, &end, nullptr, nullptr))
        return end;
    return PopFrameGeneral(ctx);
}

uint8_t* VM_CallScriptCode(CCode* code, int argc, uint8_t* sp, VMRunContext* ctx, VXObjectBase* locals)
{
    if (__builtin_expect(code != nullptr && locals == nullptr && !TraceEnabled, 1)) {
        if (uint8_t* frame = EnterPlain(code, argc, sp, ctx, ctx->pc, nullptr, false, nullptr,
                                        ctx->stackBlock + VM_STACK_HEADROOM))
            return frame;
    }
    return CallScriptCodeGeneral(code, argc, sp, ctx, locals);
}

uint8_t* VM_ReturnValue(uint8_t* sp, VMRunContext* ctx)
{
    // The value moves (bitwise) from the callee's stack to where the call's
    // arguments ended, as two 8-byte halves: the operation that left it has
    // just stored it in halves, and one 16-byte load of them waits for the
    // stores to drain instead of taking their data.
    uint64_t low;
    uint64_t high;
    memcpy(&low, sp, 8);
    memcpy(&high, sp + 8, 8);
    // Kept as two loads (the compiler would merge them back into one).
    __asm__("" : "+r"(low), "+r"(high));
    uint8_t* end;
    if (__builtin_expect(!PopPlain(ctx, &end, nullptr, nullptr), 0))
        end = PopFrameGeneral(ctx);
    memcpy(end - 16, &low, 8);
    memcpy(end - 8, &high, 8);
    return end - 16;
}

// ---- roots for the collector ------------------------------------------------------------------------

namespace {


bool IsActive(const VMRunContext* ctx)
{
    for (const VMRunContext* c = g_pCurrentVMContext; c != nullptr; c = c->older) {
        if (c == ctx)
            return true;
    }
    return false;
}

void GreyValues(const uint8_t* at, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        const RValue v = LoadValue(at + size_t(i) * 16);
        const uint32_t kind = ValueKind(v);
        if (kind == VALUE_ARRAY || kind == VALUE_OBJECT || kind == VALUE_ACCESSOR)
            GC_GreyObject(v.pObj, true);
    }
}

// An argument area named by its distance from the block end, when it lies in
// the block.
void GreyArgumentArea(const VMRunContext* ctx, int32_t distance, int32_t count)
{
    if (count <= 0 || distance <= 0 || distance > ctx->blockSize || int64_t(count) * 16 > distance)
        return;
    GreyValues(BlockEnd(ctx) - distance, count);
}

} // namespace

void VM_HoldElementArray(VMRunContext* ctx, const uint8_t* slot, VXObjectBase* array)
{
    g_heldElementArrays.push_back(HeldElementArray{ctx, int32_t(BlockEnd(ctx) - slot), array});
}

void VM_ReleaseElementArray(VMRunContext* ctx, const uint8_t* slot)
{
    const int32_t distance = int32_t(BlockEnd(ctx) - slot);
    for (size_t i = g_heldElementArrays.size(); i-- > 0;) {
        if (g_heldElementArrays[i].ctx == ctx && g_heldElementArrays[i].distance == distance) {
            g_heldElementArrays.erase(g_heldElementArrays.begin() + ptrdiff_t(i));
            return;
        }
    }
}

void VM_DropElementArrays(const VMRunContext* ctx)
{
    if (g_heldElementArrays.empty())
        return;
    std::erase_if(g_heldElementArrays, [ctx](const HeldElementArray& h) { return h.ctx == ctx; });
}

void VM_GreyInterpreterRoots()
{
    // A record whose reference is gone (a catch or an ended run unwound the
    // stack past it) is forgotten rather than kept alive.
    std::erase_if(g_heldElementArrays, [](const HeldElementArray& h) {
        if (!IsActive(h.ctx) || h.distance < 16 || h.distance > h.ctx->blockSize)
            return true;
        const RValue ref = LoadValue(BlockEnd(h.ctx) - h.distance);
        return !(ValueKind(ref) == VALUE_PTR && (ref.flags & VALUE_FLAG_ELEMENT_REF) != 0 && ref.ptr == h.array);
    });
    for (const HeldElementArray& h : g_heldElementArrays)
        GC_GreyObject(h.array, true);

    for (VMRunContext* ctx = g_pCurrentVMContext; ctx != nullptr; ctx = ctx->older) {
        GC_GreyObject(ctx->locals, true);
        GC_GreyObject(ctx->self, true);
        GC_GreyObject(ctx->other, true);
        if (ctx->stackBlock == nullptr)
            continue;
        GreyArgumentArea(ctx, int32_t(BlockEnd(ctx) - reinterpret_cast<uint8_t*>(ctx->args)), ctx->argCount);
        GreyArgumentArea(ctx, ctx->nativeArgsDistance, ctx->nativeArgCount);
        // Each script frame saved its caller's locals, self, other and
        // argument area.
        VMCallFrame* frame = ctx->frame;
        VMFrameCaller callee = VMFrame_Running(ctx);
        for (int32_t d = 0; d < ctx->depth && frame != nullptr; ++d) {
            VMFrame_Check(frame);
            const VMFrameCaller caller = VMFrame_Caller(frame, callee);
            if (caller.buffer == nullptr)
                break;
            GC_GreyObject(caller.locals, true);
            GC_GreyObject(caller.self, true);
            GC_GreyObject(caller.other, true);
            GreyArgumentArea(ctx, VMFrame_CallerArgsDistance(frame), frame->savedArgCount);
            callee = caller;
            frame = FrameAt(ctx, frame->prevFrameDistance);
        }
    }
}

// ---- items and offsets ---------------------------------------------------------------------------

const uint8_t* ItemToValue(RValue* out, uint32_t type, const uint8_t* item)
{
    switch (type & 0xF) {
    case VMT_DOUBLE:
        *out = NumberValue(LoadF64(item));
        return item + 8;
    case VMT_FLOAT:
        *out = NumberValue(double(LoadF32(item)));
        return item + 4;
    case VMT_INT:
        *out = NumberValue(double(Bytes_LoadI32(item)));
        return item + 4;
    case VMT_LONG:
        *out = NumberValue(double(LoadI64(item)));
        return item + 8;
    case VMT_BOOL:
        *out = NumberValue(Bytes_LoadI32(item) != 0 ? 1.0 : 0.0);
        out->kind = VALUE_BOOL;
        return item + 4;
    case VMT_VAR:
        *out = LoadValue(item);
        return item + 16;
    case VMT_STRING:
        out->pRefString = LoadString(item);
        out->flags = 0;
        out->kind = VALUE_STRING;
        return item + 8;
    default:
        SetUndefined(out);
        return item;
    }
}

int32_t VM_InstructionIndex(const VMRunContext* ctx, int32_t offset)
{
    return InstructionIndexOf(ctx, offset);
}

uint8_t* VM_UnhandledInstruction(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    RaiseVMError(ctx, "Execution Error - unhandled instruction %s (%08x) at %d",
                 OpcodeName(VMI_Opcode(word), word & 0xFFFF), word, ctx->instrOffset);
    return sp;
}

// ---- breakpoints ---------------------------------------------------------------------------------

void Debug_SetBreakpoints()
{
    if (BreakpointsSuspended)
        return;
    for (VMBreakpoint& record : g_VMBreakpoints) {
        if (record.address != -1) {
            const uint32_t w = VMI_BREAKPOINT_WORD;
            memcpy(reinterpret_cast<void*>(record.address), &w, 4);
        }
    }
}

void Debug_RestoreBreakpoints()
{
    for (VMBreakpoint& record : g_VMBreakpoints) {
        if (record.address != -1)
            memcpy(reinterpret_cast<void*>(record.address), &record.savedWord, 4);
    }
}

VMBreakpoint* FindBreakpoint(const uint8_t* address)
{
    for (VMBreakpoint& record : g_VMBreakpoints) {
        if (record.address != -1 && record.address == reinterpret_cast<intptr_t>(address))
            return &record;
    }
    return nullptr;
}

namespace {

// Arms the breakpoints again however the instruction under a break ends.
struct RearmBreakpoints {
    ~RearmBreakpoints()
    {
        if (!BreakpointsSuspended)
            Debug_SetBreakpoints();
    }
};

// A breakpoint or a single step: evaluate the breakpoint's condition, pause
// in the debugger, then run the real instruction at this place.
uint8_t* DebuggerBreak(uint8_t* sp, VMRunContext* ctx)
{
    const uint8_t* at = ctx->buffer->m_pCode + ctx->instrOffset;
    bool pause = true;
    if (g_VMBreakpointConditions) {
        VMBreakpoint* record = FindBreakpoint(at);
        if (record != nullptr && record->conditionCode != nullptr && DebuggerActive != nullptr &&
            DebuggerActive->evaluateCondition != nullptr) {
            // The condition's code belongs to the record: the temporary
            // buffer does not free it.
            VMBuffer condition(record->conditionCode, record->conditionLength, false);
            g_ErrorFlag = false;
            const double value = DebuggerActive->evaluateCondition(&condition);
            if (g_ErrorFlag) {
                g_ErrorFlag = false;
                pause = true;
            } else {
                pause = value > 0.5;
            }
        }
    }
    if (pause && g_VMProfiler.setPaused != nullptr)
        g_VMProfiler.setPaused(true);
    ctx->pc = ctx->instrOffset;
    Debug_RestoreBreakpoints();
    RearmBreakpoints rearm;
    if (pause && DebuggerActive != nullptr && DebuggerActive->waitWhilePaused != nullptr)
        DebuggerActive->waitWhilePaused();

    const uint8_t* real = ctx->buffer->m_pCode + ctx->pc;
    const uint32_t w = Bytes_LoadU32(real);
    if (VMI_Handler(w) == VMH_BREAK && (w & 0xFFFF) == VMBRK_DEBUGGER) {
        // A break compiled into the code: it was the stop; there is no other
        // instruction to run here.
        ctx->pc += 4;
        return sp;
    }
    const int32_t next = ctx->pc + 4 + (VMI_HasOperand(w) ? g_VMOperandSize[VMI_Type1(w)] : 0);
    if (next > ctx->codeLength) {
        RaiseVMError(ctx, "Execution Error - instruction at %d runs past the end of the code (%d bytes)", ctx->pc,
                     ctx->codeLength);
        return sp;
    }
    ctx->pc = next;
    return g_VMOpcodeHandlers[VMI_Handler(w)](w, sp, real + 4, ctx);
}

} // namespace

uint8_t* DoBreak(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    const uint32_t sub = word & 0xFFFF;
    if (sub == VMBRK_DEBUGGER)
        return DebuggerBreak(sp, ctx);
    if (sub >= VMBRK_ISNULLISH)
        return g_VMHooks.breakOperation != nullptr ? g_VMHooks.breakOperation(word, sp, operand, ctx)
                                                   : VM_BreakOperation(word, sp, operand, ctx);
    RaiseVMError(ctx, "Unhandled break instruction %08x", sub);
    return sp;
}

uint8_t* DoPopNullThenBreak(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    sp = DoPopNull(word, sp, operand, ctx);
    return DoBreak(word, sp, operand, ctx);
}
