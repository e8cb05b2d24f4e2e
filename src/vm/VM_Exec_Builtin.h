// A native built-in call over the arguments on the interpreter stack, inline
// for the call instruction's handler and the translated stream's call
// record alike. The arguments are passed where they lie (their address);
// the result is made apart from them (a built-in may read them after writing
// it) and takes the last one's place, the others released.
#pragma once

#include <cstdint>

#include "script/Code_Array.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/Code_Value.h"
#include "vm/Code_Function.h"
#include "vm/VM_Exec.h"

// Everything a built-in call saves and sets, given back however the call
// ends (a runtime error leaves through it too): the native-argument roots a
// collection inside the call greys, the built-in's name, the array owner
// and the context stack's empty entry. A call that raises, or ends with a
// catch pending, has its arguments released here: the stack is then unwound
// without looking at them.
struct VMBuiltinFrame {
    VMBuiltinFrame(VMRunContext* ctx, uint8_t* sp, int32_t n, const char* name, bool pushOwner)
        : ctx_(ctx), args_(reinterpret_cast<RValue*>(sp)), n_(n), distance_(ctx->nativeArgsDistance),
          count_(ctx->nativeArgCount), savedName_(g_pCurrentBuiltinName), savedOwner_(g_CurrentArrayOwner),
          named_(name != nullptr), pushed_(named_ && pushOwner && GC_IsEnabled())
    {
        ctx->nativeArgsDistance = int32_t(ctx->stackBlock + ctx->blockSize - sp);
        ctx->nativeArgCount = n;
        if (named_)
            g_pCurrentBuiltinName = name;
        if (pushed_)
            PushContextStack(nullptr);
    }
    ~VMBuiltinFrame()
    {
        g_pCurrentVMContext = ctx_;
        if (named_) {
            g_pCurrentBuiltinName = savedName_;
            g_CurrentArrayOwner = savedOwner_;
        }
        if (pushed_)
            PopContextStack(1);
        if (__builtin_expect(!done_ || g_VMPendingCatch.pending, 0)) {
            for (int32_t i = 0; i < n_; ++i) {
                ReleaseValue(&args_[i]);
                SetUndefined(&args_[i]);
            }
        }
        ctx_->nativeArgsDistance = distance_;
        ctx_->nativeArgCount = count_;
    }
    VMBuiltinFrame(const VMBuiltinFrame&) = delete;
    VMBuiltinFrame& operator=(const VMBuiltinFrame&) = delete;

    VMRunContext* ctx_;
    RValue* args_;
    int32_t n_;
    int32_t distance_;
    int32_t count_;
    const char* savedName_;
    int64_t savedOwner_;
    bool named_;
    bool pushed_;
    bool done_ = false;
};

// Runs a native call (a built-in, a native method or an extension function)
// over the n arguments at sp: call(result, args). Returns the stack with the
// result in their place; a catch pending after the call leaves sp as it
// was. name: what errors name (null for an extension call, which leaves the
// name, the array owner and the context stack alone); pushOwner: the call
// pushes an empty context entry (the direct call form does, the generic
// call instruction does not).
template <typename Call>
inline __attribute__((always_inline)) uint8_t* VM_RunNative(VMRunContext* ctx, uint8_t* sp, int32_t n,
                                                            const char* name, bool pushOwner, Call&& call)
{
    RValue result;
    SetUndefined(&result);
    {
        VMBuiltinFrame frame(ctx, sp, n, name, pushOwner);
        call(result, frame.args_);
        frame.done_ = true;
    }
    if (__builtin_expect(g_VMPendingCatch.pending, 0)) {
        ReleaseValue(&result);
        return sp;
    }
    RValue* const args = reinterpret_cast<RValue*>(sp);
    for (int32_t i = 0; i < n; ++i)
        ReleaseValue(&args[i]);
    // The result goes in field by field: a built-in writes its result in
    // parts, and one 16-byte read of what was just written in parts waits
    // for the writes to land instead of taking them on the way. The kind is
    // read on its own (volatile), so the reads are not joined again.
    RValue* const out = &args[n - 1];
    out->v64 = result.v64;
    out->flags = result.flags;
    out->kind = *static_cast<volatile uint32_t*>(&result.kind);
    return reinterpret_cast<uint8_t*>(out);
}

// Calls the entry's function (not null). The profiler's node is the
// caller's to open.
inline __attribute__((always_inline)) uint8_t* VM_RunBuiltin(const BuiltinEntry* entry, int32_t n, uint8_t* sp,
                                                             VMRunContext* ctx, bool pushOwner)
{
    return VM_RunNative(ctx, sp, n, entry->name, pushOwner, [&](RValue& result, RValue* args) {
        entry->function(result, reinterpret_cast<CInstance*>(ctx->self), reinterpret_cast<CInstance*>(ctx->other),
                        n, args);
    });
}
