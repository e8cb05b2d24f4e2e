// with-blocks: pushenv runs the block once for each instance (or struct) it
// names, with that instance as self; popenv moves to the next one or ends
// the block.
//
// The with-record pushenv leaves on the stack (8-byte words, from the top):
//   several remaining:  -1, cursor, list start, saved other, saved self
//   one remaining:      the waiting instance, 0, saved other, saved self
//   none remaining:     0, saved other, saved self
// Only a set of three or more instances allocates (the list), and popenv
// frees it when the record ends, the break-out form included.
#include <cstring>

#include "foundation/MemoryManager.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Main_Entries.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Verify.h"
#include "vm/VM_Exec_Items.h"
#include "vm/VM_Stream.h"

using namespace vmitem;

namespace {

constexpr int32_t kWithOnStack = -9;

inline void StorePtr(uint8_t* p, const void* v) { memcpy(p, &v, sizeof v); }
template <typename T>
inline T* LoadPtr(const uint8_t* p)
{
    T* v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline uint8_t* JumpTo(uint32_t w, uint8_t* sp, VMRunContext* ctx)
{
    const int32_t target = VMI_BranchTarget(ctx->instrOffset, w);
    const int32_t index = VM_InstructionIndex(ctx, target);
    if (index < 0) {
        RaiseVMError(ctx, "Execution Error - branch at %d to %d is not an instruction of the code", ctx->instrOffset,
                     target);
        return sp;
    }
    ctx->pc = target;
    ctx->nextHandler = index;
    return sp;
}

// Pushes the record of a block with nothing waiting.
inline uint8_t* PushEndRecord(uint8_t* sp, VXObjectBase* self, VXObjectBase* other)
{
    sp -= 24;
    StorePtr(sp, nullptr);
    StorePtr(sp + 8, other);
    StorePtr(sp + 16, self);
    return sp;
}

// No instance: the run goes on past the block. A compiler may end the
// block at its popenv (the jump lands there, and popenv ends the record) or
// just after it; in the second shape nothing would end a record (or an
// enclosing block's popenv would end it in place of its own), so none is
// left and self and other are as they were.
uint8_t* SkipBlock(uint32_t w, uint8_t* sp, VMRunContext* ctx, VXObjectBase* self, VXObjectBase* other)
{
    const int32_t target = VMI_BranchTarget(ctx->instrOffset, w);
    const int32_t index = VM_InstructionIndex(ctx, target);
    const VMStreamOp* const stream = VM_StreamOf(ctx);
    if (index >= 0 && target < ctx->codeLength && stream != nullptr &&
        VM_SkipLeavesRecord(ctx->instrOffset, target, stream[index].word))
        sp = PushEndRecord(sp, self, other);
    return JumpTo(w, sp, ctx);
}

// The struct form: the block runs once for the struct on top.
uint8_t* PushEnvStruct(uint8_t* sp, VMRunContext* ctx)
{
    RValue v = LoadValue(sp);
    sp += 16;
    if (ValueKind(v) != VALUE_OBJECT || v.pObj == nullptr) {
        ReleaseValue(&v);
        RaiseVMError(ctx, "FOo");
        return sp;
    }
    sp = PushEndRecord(sp, ctx->self, ctx->other);
    ctx->other = ctx->self;
    ctx->self = v.pObj;
    return sp;
}

// Ends the record at sp: frees a list, restores other and self.
uint8_t* EndRecord(uint8_t* sp, VMRunContext* ctx)
{
    const int64_t top = LoadI64(sp);
    size_t size = 24;
    if (top == -1) {
        KILN_FREE(LoadPtr<void>(sp + 16));
        size = 40;
    } else if (top != 0) {
        size = 32;
    }
    ctx->other = LoadPtr<VXObjectBase>(sp + size - 16);
    ctx->self = LoadPtr<VXObjectBase>(sp + size - 8);
    return sp + size;
}

} // namespace

uint8_t* DoPushEnv(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    if ((word & VMI_ENV_STRUCT_FLAG) != 0)
        return PushEnvStruct(sp, ctx);
    int32_t target = Bytes_LoadI32(sp);
    sp += 4;
    VXObjectBase* const self = ctx->self;
    VXObjectBase* const other = ctx->other;
    if (target == kWithOnStack) {
        // The value form only right after push.e -9, as the verifier checked
        // it: an instance that merely holds -9 takes nothing more off the
        // stack.
        const int32_t before = ctx->instrOffset - 4;
        if (!VM_PrecededByStackInstance(VM_CodeBytesOf(ctx), ctx->instrOffset,
                                        before >= 0 && VM_InstructionIndex(ctx, before) >= 0)) {
            RaiseRuntimeError("invalid with reference");
            return sp;
        }
        RValue v = LoadValue(sp);
        sp += 16;
        switch (ValueKind(v)) {
        case VALUE_REAL:
        case VALUE_STRING:
        case VALUE_INT32:
        case VALUE_INT64:
        case VALUE_BOOL:
        case VALUE_REF:
            target = GetArgInt32(&v, 0);
            ReleaseValue(&v);
            break;
        case VALUE_UNDEFINED:
            return SkipBlock(word, sp, ctx, self, other);
        case VALUE_OBJECT:
            if (v.pObj != nullptr) {
                sp = PushEndRecord(sp, self, other);
                ctx->other = self;
                ctx->self = v.pObj;
                return sp;
            }
            [[fallthrough]];
        default:
            ReleaseValue(&v);
            RaiseRuntimeError("invalid with reference");
            return sp;
        }
    }

    switch (target) {
    case -1:
    case -6:
        sp = PushEndRecord(sp, self, other);
        ctx->other = self;
        return sp;
    case -2:
        sp = PushEndRecord(sp, self, other);
        ctx->self = other;
        ctx->other = self;
        return sp;
    case -7:
        RaiseVMError(ctx, "Cannot use local in with statement");
        return sp;
    case -5:
        RaiseVMError(ctx, "Cannot use global in with statement");
        return sp;
    default:
        break;
    }

    // -3 (all), an object index or an instance id: the instances the game
    // world names; any other negative value names none.
    VXObjectBase* few[2] = {nullptr, nullptr};
    int32_t count = 0;
    if ((target >= 0 || target == -3) && g_VMCallHooks.withInstances != nullptr)
        count = g_VMCallHooks.withInstances(target, few, 2);
    if (count <= 0)
        return SkipBlock(word, sp, ctx, self, other);
    if (count <= 2) {
        if (count == 1) {
            sp = PushEndRecord(sp, self, other);
        } else {
            sp -= 32;
            StorePtr(sp, few[1]);
            StorePtr(sp + 8, nullptr);
            StorePtr(sp + 16, other);
            StorePtr(sp + 24, self);
        }
        ctx->other = self;
        ctx->self = few[0];
        return sp;
    }
    auto** list = static_cast<VXObjectBase**>(KILN_ALLOC(sizeof(VXObjectBase*) * size_t(count), false));
    // The set may change size between the two asks: take what the second says.
    const int32_t got = g_VMCallHooks.withInstances(target, list, count);
    count = got < count ? got : count;
    if (count <= 0) {
        KILN_FREE(list);
        return SkipBlock(word, sp, ctx, self, other);
    }
    sp -= 40;
    StoreI64(sp, -1);
    StorePtr(sp + 8, list + (count - 1));
    StorePtr(sp + 16, list);
    StorePtr(sp + 24, other);
    StorePtr(sp + 32, self);
    ctx->other = self;
    ctx->self = list[count - 1];
    return sp;
}

uint8_t* DoPopEnv(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    if (((word >> 16) & 0xFF) == 0xF0)
        return EndRecord(sp, ctx);  // break out of the block
    const int64_t top = LoadI64(sp);
    if (top == -1) {
        auto** cursor = LoadPtr<VXObjectBase*>(sp + 8);
        auto** start = LoadPtr<VXObjectBase*>(sp + 16);
        while (cursor != start) {
            --cursor;
            if (*cursor != nullptr) {
                StorePtr(sp + 8, cursor);
                ctx->self = *cursor;
                return JumpTo(word, sp, ctx);
            }
        }
        return EndRecord(sp, ctx);
    }
    if (top != 0) {
        // The waiting instance runs; the record then holds nothing more.
        ctx->self = LoadPtr<VXObjectBase>(sp);
        sp += 8;
        return JumpTo(word, sp, ctx);
    }
    return EndRecord(sp, ctx);
}
