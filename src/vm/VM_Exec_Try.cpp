// The script-exception dispatcher and the try intrinsics.
#include "vm/VM_Exec_Try.h"

#include <cstdio>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/JS_Convert.h"
#include "script/JS_Error.h"
#include "script/JS_Object.h"
#include "vm/Code_Function.h"
#include "vm/Code_Main_Entries.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Exec_Items.h"
#include "vm/VM_Stream.h"
#include "vm/VM_Verify.h"

RValue g_JSPendingException = {};
uint8_t g_JSExceptionInFlight = 0;

namespace {

inline uint8_t* BlockEnd(const VMRunContext* ctx)
{
    return ctx->stackBlock + ctx->blockSize;
}

inline int32_t DistanceFromEnd(const VMRunContext* ctx, const void* at)
{
    return static_cast<int32_t>(BlockEnd(ctx) - static_cast<const uint8_t*>(at));
}

// The caller's frame of a frame, null when it is the activation's own.
VMCallFrame* CallerFrame(const VMRunContext* ctx, const VMCallFrame* frame)
{
    if (frame->prevFrameDistance < 0)
        return nullptr;
    auto* caller = reinterpret_cast<VMCallFrame*>(BlockEnd(ctx) - frame->prevFrameDistance);
    VMFrame_Check(caller);
    return caller;
}

// How many frames of the context lie above the nearest one with a try record
// that has a catch or a finally, or -1 when this context has none. Only the
// nearest frame holding records counts, and only its innermost record.
int32_t FramesAboveHandler(const VMRunContext* ctx)
{
    const VMCallFrame* frame = ctx->frame;
    if (frame == nullptr)
        return -1;
    VMFrame_Check(frame);
    int32_t above = 0;
    while (frame->tryRecords == nullptr && above < ctx->depth) {
        frame = CallerFrame(ctx, frame);
        if (frame == nullptr)
            return -1;
        ++above;
    }
    if (frame->tryRecords == nullptr)
        return -1;
    const TryRecord* record = frame->tryRecords;
    return record->catchOffset != -1 || record->finallyOffset != -1 ? above : -1;
}

// Returns only when the error is reported rather than thrown (probe mode,
// or before the code tables exist).
void ThrowUnhandled()
{
    const RValue& value = g_JSPendingException;
    VXObjectBase* object = ValueKind(value) == VALUE_OBJECT ? value.pObj : nullptr;
    if (object != nullptr && object->m_class != nullptr && strcmp(object->m_class, "VXKSLException") == 0) {
        VXKSLException exception;
        CopyValue(&exception.value, &value);
        throw exception;
    }
    RValue text;
    SetUnset(&text);
    JS_ToString(&text, value);
    const char* s = ValueStringText(text);
    const RValue* callstack = object != nullptr ? Object_FindMemberValue(object, "callstack") : nullptr;
    const char* stackText = callstack != nullptr ? ValueStringText(*callstack) : nullptr;
    // The texts go into the report before the temporaries are released.
    char* message = nullptr;
    {
        const char* shown = s != nullptr ? s : "";
        if (stackText != nullptr) {
            const size_t n = strlen(shown) + strlen(stackText) + 64;
            message = static_cast<char*>(::operator new(n));
            snprintf(message, n, "Unable to find a handler for exception %s\n%s\n", shown, stackText);
        } else {
            const size_t n = strlen(shown) + 64;
            message = static_cast<char*>(::operator new(n));
            snprintf(message, n, "Unable to find a handler for exception %s\n", shown);
        }
    }
    ReleaseValue(&text);
    struct Free {
        char* p;
        ~Free() { ::operator delete(p); }
    } owner{message};
    RaiseRuntimeErrorText(message);
}

} // namespace

void DispatchScriptException()
{
    // Find the handler first: a throw nobody takes must leave every frame
    // as it is (the activations tear themselves down on the way out).
    VMRunContext* target = nullptr;
    int32_t above = -1;
    for (VMRunContext* ctx = g_pCurrentVMContext; ctx != nullptr; ctx = ctx->older) {
        above = FramesAboveHandler(ctx);
        if (above >= 0) {
            target = ctx;
            break;
        }
    }
    if (target == nullptr) {
        g_VMPendingCatch.pending = false;
        g_VMPendingCatch.target = nullptr;
        ThrowUnhandled();
        return;
    }

    // Contexts inside the target stop when their loops see the pending
    // catch; the target leaves the frames above the handler's.
    // Each frame left gives back what its operand stack holds; the
    // handler's frame, what lies above the catch's stack.
    VMUnwindPoint point = VM_UnwindStart(target);
    for (int32_t i = 0; i < above; ++i)
        point = VM_UnwindLeaveFrame(target, point);
    VMFrame_Check(target->frame);
    const TryRecord* record = target->frame->tryRecords;
    const int32_t offset = record->catchOffset != -1 ? record->catchOffset : record->finallyOffset;
    const int32_t index = VM_InstructionIndex(target, offset);
    if (index < 0 || offset >= target->codeLength) {
        // No instruction there: the code entry is damaged; its run ends.
        target->pc = target->codeLength;
        target->nextHandler = 0;
    } else {
        target->pc = offset;
        target->nextHandler = index;
    }
    uint8_t* const end = BlockEnd(target);
    uint8_t* position = end - record->stackPosition;
    uint8_t* args = end - record->argPosition;
    // The catch position must leave room for the thrown value inside the
    // handler's frame, and the arguments must lie in the block: otherwise
    // the record is damaged and the run ends at its frame.
    auto* frameAt = reinterpret_cast<uint8_t*>(target->frame);
    if (record->stackPosition < 0 || record->argPosition < 0 || record->stackPosition > target->blockSize ||
        record->argPosition > target->blockSize || position < target->stackBlock + 16 || position > frameAt ||
        args < target->stackBlock) {
        target->pc = target->codeLength;
        target->nextHandler = 0;
        position = frameAt;
        args = reinterpret_cast<uint8_t*>(target->args);
    }
    VM_UnwindRelease(target, point, position);
    target->instrSp = nullptr;
    g_VMPendingCatch.pending = true;
    g_VMPendingCatch.target = target;
    g_VMPendingCatch.stackPosition = position;
    CopyValue(&g_VMPendingCatch.value, &g_JSPendingException);
    g_VMPendingCatch.args = reinterpret_cast<RValue*>(args);
    g_VMPendingCatch.argCount = args == reinterpret_cast<uint8_t*>(target->args) ? target->argCount : record->argCount;
}

void JS_ThrowValue(const RValue* value)
{
    RValue copy;
    CopyValue(&copy, value);
    RValue old = g_JSPendingException;
    g_JSPendingException = copy;
    ReleaseValue(&old);
    g_JSExceptionInFlight = 1;
    DispatchScriptException();
}

void JS_ThrowReferenceError(const char* message)
{
    RValue text;
    MakeStringValue(&text, message != nullptr ? message : "");
    RValue error;
    SetUndefined(&error);
    // The temporaries go however the throw ends (a caught throw returns; an
    // uncaught one leaves as a native exception).
    struct Release {
        RValue* a;
        RValue* b;
        ~Release()
        {
            ReleaseValue(a);
            ReleaseValue(b);
        }
    } release{&text, &error};
    JS_CreateError("ReferenceError", nullptr, &error, 1, &text);
    JS_ThrowValue(&error);
}

void JS_RaiseError(const char* message)
{
    RaiseRuntimeErrorText(message != nullptr ? message : "");
}

// ---- unwinding -------------------------------------------------------------------------------

namespace {

// Bytes of the item of the type at at (a with-record says its own size in
// its top word); -1 when it would not fit above end.
int32_t ItemBytesAt(uint8_t type, const uint8_t* at, const uint8_t* end)
{
    if (type != VM_ITEM_WITH_RECORD)
        return ItemSize(type);
    if (end - at < 8)
        return -1;
    const int64_t top = vmitem::LoadI64(at);
    return top == -1 ? 40 : (top == 0 ? 24 : 32);
}

void ReleaseItem(uint8_t type, uint8_t* at)
{
    switch (type) {
    case VMT_VAR: {
        RValue v = vmitem::LoadValue(at);
        ReleaseValue(&v);
        vmitem::StoreValue(at, vmitem::MakeValue(VALUE_UNDEFINED, 0));
        break;
    }
    case VMT_STRING:
        RefString_Release(vmitem::LoadString(at));
        vmitem::StoreString(at, nullptr);
        break;
    case VM_ITEM_WITH_RECORD:
        // A record over several instances owns its list (popenv frees it
        // when the block ends normally).
        if (vmitem::LoadI64(at) == -1) {
            void* list;
            memcpy(&list, at + 16, sizeof list);
            KILN_FREE(list);
            vmitem::StoreI64(at, 0);
            memset(at + 8, 0, 8);
        }
        break;
    default:
        break;
    }
}

} // namespace

VMUnwindPoint VM_UnwindStart(const VMRunContext* ctx)
{
    return VMUnwindPoint{ctx->instrSp, ctx->instrOffset, true};
}

void VM_UnwindRelease(VMRunContext* ctx, const VMUnwindPoint& point, const uint8_t* limit)
{
    auto* const frame = reinterpret_cast<uint8_t*>(ctx->frame);
    uint8_t* const low = point.low;
    if (low == nullptr || frame == nullptr || limit == nullptr || low < ctx->stackBlock || low > frame ||
        point.offset < 0 || (point.offset & 3) != 0 || ctx->code == nullptr || ctx->buffer == nullptr ||
        ctx->code->m_pCode != ctx->buffer)
        return;
    const VMStackShapes* shapes = VMBuffer_StackShapes(ctx->buffer, ctx->code->m_startOffset);
    if (shapes == nullptr || size_t(point.offset / 4) >= shapes->at.size())
        return;
    const VMStackShape shape = shapes->at[size_t(point.offset / 4)];
    if (shape.first < 0)
        return;
    const uint8_t* const types = shapes->items.data() + shape.first;
    // Past a call's operands the walk starts below them; at the
    // instruction's start it walks over them without releasing them.
    const int32_t top = point.atEntry ? shape.count : shape.kept;
    // First the whole walk: every item inside the frame, the last one ending
    // at the frame, the limit on an item boundary. Otherwise the stack is
    // not the one the code describes and nothing is touched.
    bool limitMet = limit == frame;
    uint8_t* at = low;
    for (int32_t i = top - 1; i >= 0; --i) {
        if (at == limit)
            limitMet = true;
        const int32_t bytes = ItemBytesAt(types[i], at, frame);
        if (bytes < 0 || frame - at < bytes)
            return;
        at += bytes;
    }
    if (at != frame || !limitMet)
        return;
    at = low;
    for (int32_t i = top - 1; i >= 0 && at < limit; --i) {
        const int32_t bytes = ItemBytesAt(types[i], at, frame);
        if (i < shape.kept)
            ReleaseItem(types[i], at);
        at += bytes;
    }
}

VMUnwindPoint VM_UnwindLeaveFrame(VMRunContext* ctx, const VMUnwindPoint& point)
{
    VM_UnwindRelease(ctx, point, reinterpret_cast<uint8_t*>(ctx->frame));
    uint8_t* const end = PopFrameAtEnd(ctx);
    // The caller is in the call that entered the frame: the instruction
    // that ends at its resume point.
    int32_t offset = -1;
    const int32_t index = ctx->nextHandler - 1;
    const VMStreamOp* const stream = VM_StreamOf(ctx);
    if (stream != nullptr && index >= 0) {
        const VMStreamOp& call = stream[index];
        if (call.nextPc == ctx->pc && VMI_Handler(call.word) == VMH_CALL)
            offset = call.offset;
    }
    return VMUnwindPoint{end, offset, false};
}

void VM_UnwindAll(VMRunContext* ctx)
{
    VMUnwindPoint point = VM_UnwindStart(ctx);
    while (ctx->depth > 0)
        point = VM_UnwindLeaveFrame(ctx, point);
    VM_UnwindRelease(ctx, point, reinterpret_cast<uint8_t*>(ctx->frame));
    ctx->instrSp = nullptr;
}

// ---- the intrinsics -------------------------------------------------------------------------

namespace {

bool CalledByTryInstruction(const VMRunContext* ctx)
{
    const int32_t offset = ctx->instrOffset;
    const uint8_t* const code = VM_CodeBytesOf(ctx);
    if (code == nullptr || offset < 0 || offset > ctx->codeLength - 8)
        return false;
    const uint8_t* at = code + offset;
    const uint32_t w = Bytes_LoadU32(at);
    if (VMI_Handler(w) != VMH_CALL || !VMI_HasOperand(w) || VMI_Type1(w) != VMT_INT || (w & 0xFFFF) != 2)
        return false;
    const BuiltinEntry* entry = Builtin_At(Bytes_LoadI32(at + 4));
    return entry != nullptr && entry->function == F_TryHook;
}

// Whether a catch or finally offset of the running try call may be taken:
// -1 (none), or an instruction the verifier reached with the stack of the
// try (what lies below the hook's two arguments) plus the thrown value. The
// verifier follows offsets it can work out at load; one it cannot (worked
// out at run time) is only known here.
bool TryTargetFits(VMRunContext* ctx, int32_t offset, const char** why)
{
    if (offset == -1)
        return true;
    *why = "is not an instruction of the running code";
    if (offset >= ctx->codeLength || VM_InstructionIndex(ctx, offset) < 0 || ctx->code == nullptr ||
        ctx->code->m_pCode != ctx->buffer)
        return false;
    *why = "does not start with the stack of the try";
    const VMStackShapes* shapes = VMBuffer_StackShapes(ctx->buffer, ctx->code->m_startOffset);
    if (shapes == nullptr)
        return false;
    // Code that never passed the verifier (none of a game's: the loader
    // refuses it) has no stack shapes and no promise of them to keep.
    if (shapes->at.empty())
        return true;
    if (size_t(ctx->instrOffset / 4) >= shapes->at.size() || size_t(offset / 4) >= shapes->at.size())
        return false;
    const VMStackShape call = shapes->at[size_t(ctx->instrOffset / 4)];
    const VMStackShape handler = shapes->at[size_t(offset / 4)];
    if (call.first < 0 || handler.first < 0 || call.count < 2 || handler.count != call.count - 1)
        return false;
    const uint8_t* const a = shapes->items.data() + call.first;
    const uint8_t* const b = shapes->items.data() + handler.first;
    return memcmp(a, b, size_t(handler.count - 1)) == 0 && b[handler.count - 1] == VMT_VAR;
}

} // namespace

void F_TryHook(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    (void)result;
    VMRunContext* ctx = g_pCurrentVMContext;
    if (ctx == nullptr || ctx->frame == nullptr)
        return;
    VMFrame_Check(ctx->frame);
    // Only the running instruction's own "call.i @@try_hook@@ 2" can make a
    // try: its offsets are checked below against the stack the verifier
    // found at that call. Reached any other way (a method
    // value of the hook through callv, a built-in that calls functions) the
    // offsets and the stack height were never checked against the code, and
    // a catch landing there could read the thrown value as an item of
    // another type.
    if (!CalledByTryInstruction(ctx)) {
        RaiseRuntimeError("@@try_hook@@ can only be called by the code of a try block");
        return;
    }
    // Only a call from the running code's own stack can be a try: its
    // position is where the catch puts the thrown value.
    auto* at = reinterpret_cast<uint8_t*>(args);
    if (argc < 2 || at < ctx->stackBlock || at + 32 > reinterpret_cast<uint8_t*>(ctx->frame))
        return;
    const int32_t catchOffset = argc > 0 ? GetArgInt32(args, 0) : -1;
    const int32_t finallyOffset = argc > 1 ? GetArgInt32(args, 1) : -1;
    const char* why = "";
    if (!TryTargetFits(ctx, catchOffset, &why)) {
        RaiseRuntimeError("@@try_hook@@: the catch offset %d %s", catchOffset, why);
        return;
    }
    if (!TryTargetFits(ctx, finallyOffset, &why)) {
        RaiseRuntimeError("@@try_hook@@: the finally offset %d %s", finallyOffset, why);
        return;
    }
    // Positions from the block end: the stack may grow (and move) before a
    // throw comes.
    auto* record = new TryRecord{ctx->frame->tryRecords,
                                 ctx->self,
                                 ctx->other,
                                 DistanceFromEnd(ctx, reinterpret_cast<uint8_t*>(args) + 32),
                                 catchOffset,
                                 finallyOffset,
                                 ctx->argCount,
                                 DistanceFromEnd(ctx, ctx->args)};
    ctx->frame->tryRecords = record;
    // A frame that has held a try record returns through the routine, which
    // deletes what it still holds: the stream's return looks at the epoch
    // alone.
    ctx->frame->callEpoch = g_VMCodeEpoch - 1;
}

void F_TryUnhook(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    (void)result;
    VMRunContext* ctx = g_pCurrentVMContext;
    if (ctx == nullptr || ctx->frame == nullptr)
        return;
    VMFrame_Check(ctx->frame);
    TryRecord* record = ctx->frame->tryRecords;
    if (record == nullptr)
        return;
    ctx->self = record->self;
    ctx->other = record->other;
    ctx->frame->tryRecords = record->next;
    delete record;
}

void F_Throw(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    (void)result;
    RValue undefined;
    SetUndefined(&undefined);
    JS_ThrowValue(argc > 0 ? &args[0] : &undefined);
    // Caught: the call leaves its argument on the unwound stack, so the
    // reference it holds goes now.
    if (argc > 0 && g_VMPendingCatch.pending) {
        ReleaseValue(&args[0]);
        SetUndefined(&args[0]);
    }
}

void F_FinishCatch(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    (void)result;
    g_JSExceptionInFlight = 0;
    g_VMPendingCatch.target = nullptr;
}

void F_FinishFinally(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    if (!g_JSExceptionInFlight)
        return;
    DispatchScriptException();
    CopyValue(&result, &g_JSPendingException);
}

void F_ExceptionUnhandledHandler(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    RValue handler;
    SetUndefined(&handler);
    if (argc > 0)
        handler = args[0];
    RValue made;
    SetUndefined(&made);
    switch (ValueKind(handler)) {
    case VALUE_REAL:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_BOOL: {
        const int32_t index = GetArgInt32(&handler, 0);
        const bool builtin = index >= 0 && index < g_BuiltinCount;
        const bool script = index >= FUNCTION_INDEX_SCRIPT_BASE && g_VMCallHooks.scriptAt != nullptr &&
                            g_VMCallHooks.scriptAt(index - FUNCTION_INDEX_SCRIPT_BASE) != nullptr;
        if (!builtin && !script) {
            RaiseRuntimeError("attempting to call invalid function with script index %d", index);
            return;
        }
        if (g_ScriptObjectHooks.methodFromIndex != nullptr)
            g_ScriptObjectHooks.methodFromIndex(&made, index, nullptr, nullptr);
        handler = made;
        break;
    }
    case VALUE_UNDEFINED:
        break;
    case VALUE_OBJECT:
        if (!JS_IsCallable(handler)) {
            RaiseRuntimeError("argument needs to be callable");
            return;
        }
        break;
    case VALUE_STRING:
    case VALUE_NULL:
    case VALUE_REF:
    case VALUE_UNSET:
        RaiseRuntimeError("argument needs to be callable");
        return;
    default:
        RaiseRuntimeError("unhandled type for JS_IsCallable %d", static_cast<int>(ValueKind(handler)));
        return;
    }
    (void)self;
    (void)other;
    if (ValueKind(g_ExceptionUnhandledHandler) == VALUE_OBJECT && g_ExceptionUnhandledHandler.pObj != nullptr)
        GC_RemoveRoot(g_ExceptionUnhandledHandler.pObj);
    if (ValueKind(handler) == VALUE_OBJECT && handler.pObj != nullptr)
        GC_AddRoot(handler.pObj);
    // The previous handler's reference passes to the result.
    result = g_ExceptionUnhandledHandler;
    CopyValue(&g_ExceptionUnhandledHandler, &handler);
    ReleaseValue(&made);
}

// ---- registration ------------------------------------------------------------------------------

namespace {

void ThrowValueHook(const RValue* value)
{
    JS_ThrowValue(value);
}

} // namespace

void VM_InstallTryHooks()
{
    g_VMHooks.throwValue = ThrowValueHook;
    g_VMHooks.throwReferenceError = JS_ThrowReferenceError;
    g_JSObjectHooks.throwReferenceError = JS_ThrowReferenceError;
}

void RegisterTryBuiltins()
{
    VM_InstallTryHooks();
    const char* name = nullptr;
    BuiltinFunction function = nullptr;
    int32_t index = -1;
    if (FindFunctionIndex("@@try_hook@@", &index) && GetBuiltinEntry(index, &name, &function, nullptr) &&
        function == F_TryHook)
        return;
    RegisterBuiltin("@@try_hook@@", F_TryHook, 2);
    RegisterBuiltin("@@try_unhook@@", F_TryUnhook, 0);
    RegisterBuiltin("@@throw@@", F_Throw, 1);
    RegisterBuiltin("@@finish_catch@@", F_FinishCatch, 0);
    RegisterBuiltin("@@finish_finally@@", F_FinishFinally, 0);
    RegisterBuiltin("exception_unhandled_handler", F_ExceptionUnhandledHandler, 1);
}
