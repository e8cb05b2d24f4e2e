// The call instructions (built-ins, scripts, extension functions and method
// values), ret and exit.
//
// Built-in calls pass a pointer to their arguments on the interpreter stack
// and leave the result in their place; script calls do not nest native calls:
// the arguments become the callee's argument area in place and a frame is
// written below them (EnterScriptFrame), so the run loop just carries on in
// the callee.
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "script/JS_Object.h"
#include "vm/Code_Function.h"
#include "vm/Code_Main_Entries.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Exec_Builtin.h"
#include "vm/VM_Exec_Items.h"

using namespace vmitem;

VMCallHooks g_VMCallHooks;

namespace {

inline void* ScriptAt(int32_t index)
{
    return g_VMCallHooks.scriptAt != nullptr ? g_VMCallHooks.scriptAt(index) : nullptr;
}

// Releases n 16-byte values from at.
void ReleaseValues(uint8_t* at, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        RValue v = LoadValue(at + size_t(i) * 16);
        ReleaseValue(&v);
    }
}

// A call that cannot be made gives its n operand values back before its
// error is raised: a catch resets the stack past them without releasing
// anything. Undefined takes their places, so nothing is released twice.
void DropOperands(uint8_t* at, int32_t n)
{
    ReleaseValues(at, n);
    for (int32_t i = 0; i < n; ++i)
        StoreValue(at + size_t(i) * 16, MakeValue(VALUE_UNDEFINED, 0));
}

// The profiler node of a built-in call, closed however the call ends.
struct ProfilerNode {
    explicit ProfilerNode(int32_t id) : open(ProfilerEnabled && g_VMProfiler.begin != nullptr)
    {
        if (open)
            g_VMProfiler.begin(0, id);
    }
    ~ProfilerNode()
    {
        if (open && g_VMProfiler.end != nullptr)
            g_VMProfiler.end();
    }
    bool open;
};

// A built-in call under the profiler: its node around the call.
uint8_t* CallBuiltinProfiled(const BuiltinEntry* entry, int32_t index, int32_t n, uint8_t* sp, VMRunContext* ctx,
                             bool pushOwner)
{
    ProfilerNode node(index);
    return VM_RunBuiltin(entry, n, sp, ctx, pushOwner);
}

uint8_t* CallBuiltin(int32_t index, int32_t n, uint8_t* sp, VMRunContext* ctx, bool pushOwner)
{
    const BuiltinEntry* entry = Builtin_At(index);
    if (entry == nullptr || entry->function == nullptr) {
        RaiseVMError(ctx, "Execution Error - call to non-existent function index %d", index);
        return sp;
    }
    if (__builtin_expect(ProfilerEnabled, 0))
        return CallBuiltinProfiled(entry, index, n, sp, ctx, pushOwner);
    return VM_RunBuiltin(entry, n, sp, ctx, pushOwner);
}

uint8_t* CallExtension(int32_t id, int32_t n, uint8_t* sp, VMRunContext* ctx)
{
    return VM_RunNative(ctx, sp, n, nullptr, false, [&](RValue& result, RValue* args) {
        if (g_VMCallHooks.callExtension != nullptr)
            g_VMCallHooks.callExtension(ctx->self, ctx->other, id, n, args, &result);
    });
}

uint8_t* CallScriptIndex(int32_t m, int32_t n, uint8_t* sp, VMRunContext* ctx)
{
    int32_t scriptIndex = m - FUNCTION_INDEX_SCRIPT_BASE;
    if (m == 499999) {
        // The script index is the top value, not an argument.
        if (n < 1) {
            RaiseVMError(ctx, "call to non-existent script\n");
            return sp;
        }
        RValue top = LoadValue(sp);
        scriptIndex = GetArgInt32(&top, 0);
        ReleaseValue(&top);
        sp += 16;
        --n;
    }
    return CallScript(ScriptAt(scriptIndex), n, sp, ctx, nullptr);
}

// Moves the n arguments at sp down so that want of them end where the n did,
// the added ones undefined (the callee's argument area keeps its end, where
// ret leaves the result).
uint8_t* PadArguments(uint8_t* sp, int32_t n, int32_t want, VMRunContext* ctx)
{
    if (want <= n)
        return sp;
    const size_t extra = size_t(want - n) * 16;
    sp = VMStack_Reserve(sp, ctx, extra);
    if (ctx->ended)
        return sp;
    uint8_t* args = sp - extra;
    memmove(args, sp, size_t(n) * 16);
    for (int32_t i = n; i < want; ++i)
        StoreValue(args + size_t(i) * 16, MakeValue(VALUE_UNDEFINED, 0));
    return args;
}

inline bool IsNumberKind(uint32_t kind)
{
    return kind == VALUE_REAL || kind == VALUE_INT32 || kind == VALUE_INT64 || kind == VALUE_BOOL;
}

inline bool IsValidFunctionIndex(int32_t index)
{
    if (index >= 0 && index < g_BuiltinCount)
        return true;
    return index >= FUNCTION_INDEX_SCRIPT_BASE && index < FUNCTION_INDEX_EXTENSION_BASE &&
           ScriptAt(index - FUNCTION_INDEX_SCRIPT_BASE) != nullptr;
}

// A method value for a function index (the caller checked it), bound to no
// self: the call's self is then the self value of the call.
void MethodFromIndex(RValue* out, int32_t index, VMRunContext* ctx)
{
    if (g_ScriptObjectHooks.methodFromIndex != nullptr) {
        g_ScriptObjectHooks.methodFromIndex(out, index, ctx->self, ctx->other);
        return;
    }
    MakeMethodValue(out);
    auto* method = static_cast<CScriptRef*>(out->pObj);
    if (index < FUNCTION_INDEX_SCRIPT_BASE) {
        method->m_nativeFunction = reinterpret_cast<void*>(g_pBuiltins[index].function);
        method->m_name = g_pBuiltins[index].name;
    } else {
        method->m_script = ScriptAt(index - FUNCTION_INDEX_SCRIPT_BASE);
    }
}



// The value form: function value on top, self value under it, then the n
// arguments.
uint8_t* CallValue(uint32_t word, uint8_t* sp, VMRunContext* ctx)
{
    int32_t n = int32_t(word & 0xFFFF);
    RValue f = LoadValue(sp);
    const RValue s = LoadValue(sp + 16);
    const uint32_t fKind = ValueKind(f);
    bool madeMethod = false;
    if (IsNumberKind(fKind)) {
        const int32_t index = GetArgInt32(&f, 0);
        if (!IsValidFunctionIndex(index)) {
            DropOperands(sp, n + 2);
            RaiseRuntimeError("attempting to call invalid function with script index %d", index);
            return sp;
        }
        MethodFromIndex(&f, index, ctx);
        madeMethod = true;
    } else if (fKind == VALUE_OBJECT && f.pObj != nullptr) {
        if (f.pObj->m_kind != OBJECT_KIND_SCRIPTREF) {
            DropOperands(sp, n + 2);
            RaiseRuntimeError("Invalid callv target #2");
            return sp;
        }
    } else if (fKind == VALUE_UNSET) {
        DropOperands(sp, n + 2);
        if (g_VMHooks.throwReferenceError != nullptr)
            g_VMHooks.throwReferenceError("Invalid callv target");
        else
            RaiseRuntimeError("Invalid callv target");
        return sp;
    } else {
        if (!g_VMBadRefsIgnore) {
            DropOperands(sp, n + 2);
            RaiseRuntimeError("Invalid callv target #2");
            return sp;
        }
        // Tolerated: nothing is called, the call gives undefined.
        ReleaseValues(sp, n + 2);
        sp += size_t(n + 2) * 16 - 16;
        StoreValue(sp, MakeValue(VALUE_UNDEFINED, 0));
        return sp;
    }
    auto* method = static_cast<CScriptRef*>(f.pObj);

    // The self of the call.
    VXObjectBase* callSelf = nullptr;
    if (VM_IsStructValue(method->m_boundSelf)) {
        callSelf = method->m_boundSelf.pObj;
    } else if ((ValueKind(s) == VALUE_OBJECT || ValueKind(s) == VALUE_PTR) && s.pObj != nullptr) {
        callSelf = s.pObj;
    } else {
        RValue copy = s;
        const int32_t index = GetArgInt32(&copy, 0);
        callSelf = g_VMCallHooks.objectFromIndex != nullptr ? g_VMCallHooks.objectFromIndex(index) : nullptr;
        if (callSelf == nullptr) {
            if (method->m_script == nullptr) {
                DropOperands(sp, n + 2);
                RaiseRuntimeError("Unable to get object for index %d\n", index);
                return sp;
            }
            callSelf = ctx->self;
        }
    }

    // The function and self values go; the arguments stay where they are.
    if (!madeMethod)
        ReleaseValue(&f);
    RValue sCopy = s;
    ReleaseValue(&sCopy);
    uint8_t* args = sp + 32;

    // Without members neither bound arguments nor a declared length are
    // looked up (the common method value).
    const bool anyMembers = VM_MethodHoldsMembers(method);

    // Bound arguments come first: they take the slots of the function and
    // self values, and more below them when there are more than two.
    const RValue* bound = anyMembers ? Object_FindMemberValue(method, "[[BoundArgs]]") : nullptr;
    if (bound != nullptr && VM_IsStructValue(*bound)) {
        RValue* list = Object_FindMemberValue(bound->pObj, "1");
        if (list != nullptr && ValueKind(*list) == VALUE_ARRAY && list->pArray != nullptr &&
            list->pArray->m_length > 0) {
            const int32_t k = list->pArray->m_length;
            if (k > 2) {
                const ptrdiff_t fromEnd = (ctx->stackBlock + ctx->blockSize) - args;
                sp = VMStack_Reserve(sp, ctx, size_t(k - 2) * 16);
                if (ctx->ended)
                    return sp;
                args = ctx->stackBlock + ctx->blockSize - fromEnd;
            }
            args -= size_t(k) * 16;
            for (int32_t i = 0; i < k; ++i) {
                RValue copy;
                CopyValue(&copy, &list->pArray->m_items[i]);
                StoreValue(args + size_t(i) * 16, copy);
            }
            n += k;
        }
    }

    if (method->m_script == nullptr) {
        if (method->m_nativeFunction == nullptr) {
            StoreValue(sp, MakeValue(VALUE_UNDEFINED, 0));
            StoreValue(sp + 16, MakeValue(VALUE_UNDEFINED, 0));
            DropOperands(args, n);
            RaiseRuntimeError("Invalid callv target #1");
            return sp;
        }
        const char* name = method->m_name != nullptr ? method->m_name : g_pCurrentBuiltinName;
        return VM_RunNative(ctx, args, n, name, true, [&](RValue& result, RValue* argv) {
            reinterpret_cast<BuiltinFunction>(method->m_nativeFunction)(
                result, reinterpret_cast<CInstance*>(callSelf), reinterpret_cast<CInstance*>(ctx->other), n, argv);
        });
    }

    void* script = method->m_script;
    CCode* code = g_VMCallHooks.scriptCode != nullptr ? g_VMCallHooks.scriptCode(script) : nullptr;
    return VM_CallMethodCode(method, callSelf, code, n, args, ctx, anyMembers);
}

} // namespace

VMMethodPrototypeSeen g_VMMethodPrototypeSeen = {};

bool VM_MethodPrototypeMayHoldCallMembers(const VXObjectBase* prototype)
{
    if (prototype->m_slots != nullptr)
        return true;
    const CPropertyMap* map = prototype->m_pPropertyMap;
    if (map == nullptr)
        return false;
    for (const char* name : {"[[BoundArgs]]", "length"}) {
        // The id as the member reads find it (none: no object holds the name).
        const int32_t id = g_ScriptObjectHooks.findMemberId != nullptr ? g_ScriptObjectHooks.findMemberId(name) : -1;
        if (id >= 0 && map->Find(id) != nullptr)
            return true;
    }
    if (prototype == Method_PrototypeIfMade())
        g_VMMethodPrototypeSeen = {prototype, map, map->Count(), g_MethodPrototypeEpoch};
    return false;
}

uint8_t* VM_CallMethodCode(CScriptRef* method, VXObjectBase* callSelf, CCode* code, int32_t n, uint8_t* args,
                           VMRunContext* ctx, bool anyMembers)
{
    VXObjectBase* locals = nullptr;
    if (code != nullptr && !VM_MethodTakesNoLocals(method, code)) {
        locals = VM_NewLocals(uint32_t(code->m_localsCount));
        if (VM_IsStructValue(method->m_enclosing))
            locals->m_pPrevPoolOrScope = method->m_enclosing.pObj;
    }
    if (RValue* length = anyMembers ? Object_FindMemberValue(method, "length") : nullptr) {
        RValue copy = *length;
        const int32_t declared = GetArgInt32(&copy, 0);
        if (declared > n && declared <= 0xFFFF) {
            args = PadArguments(args, n, declared, ctx);
            n = declared;
        }
    }
    const int32_t depth = ctx->depth;
    uint8_t* out = VM_CallScriptCode(code, n, args, ctx, locals);
    if (ctx->depth == depth) {
        // Nothing was entered: the locals made for it go.
        if (locals != nullptr)
            VM_FreeLocals(locals);
        return out;
    }
    if (locals != nullptr && (code->m_flags & 0x2) == 0)
        ctx->localsNotOwned = 0;
    if (callSelf != ctx->self) {
        // The callee's statics belong on the call's self: the caller's self
        // gets its link back, and the return restores the callee's self.
        if ((code->m_flags & CODE_FLAG_CONSTRUCTOR) != 0) {
            if (ctx->self != nullptr)
                ctx->self->m_prototype = ctx->frame->savedPrototype;
            ctx->frame->savedPrototype = callSelf != nullptr ? callSelf->m_prototype : nullptr;
            if (callSelf != nullptr)
                callSelf->m_prototype = code->GetStatics();
        }
        ctx->self = callSelf;
        g_CurrentArrayOwner = static_cast<int64_t>(reinterpret_cast<intptr_t>(callSelf));
    }
    return out;
}

uint8_t* CallScript(void* script, int argc, uint8_t* sp, VMRunContext* ctx, VXObjectBase* locals)
{
    if (script == nullptr) {
        RaiseVMError(ctx, "call to non-existent script\n");
        return sp;
    }
    CCode* code = g_VMCallHooks.scriptCode != nullptr ? g_VMCallHooks.scriptCode(script) : nullptr;
    return VM_CallScriptCode(code, argc, sp, ctx, locals);
}

uint8_t* DoCall(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    if (VMI_Type1(word) == VMT_VAR)
        return CallValue(word, sp, ctx);
    const int32_t m = Bytes_LoadI32(operand);
    const int32_t n = int32_t(word & 0xFFFF);
    if (m < FUNCTION_INDEX_SCRIPT_BASE)
        return CallBuiltin(m, n, sp, ctx, false);
    // 500000 itself is extension function 0; the script range ends at 499999.
    if (m >= FUNCTION_INDEX_EXTENSION_BASE)
        return CallExtension(m - FUNCTION_INDEX_EXTENSION_BASE, n, sp, ctx);
    return CallScriptIndex(m, n, sp, ctx);
}

uint8_t* CallBuiltinDirect(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    return CallBuiltin(Bytes_LoadI32(operand), int32_t(word & 0xFFFF), sp, ctx, true);
}

uint8_t* VM_CallBuiltinIndex(int32_t index, int32_t argc, uint8_t* sp, VMRunContext* ctx)
{
    return CallBuiltin(index, argc, sp, ctx, true);
}

uint8_t* CallScriptDirect(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    const int32_t m = Bytes_LoadI32(operand);
    void* script = ScriptAt(m - FUNCTION_INDEX_SCRIPT_BASE);
    if (__builtin_expect(script == nullptr, 0)) {
        RaiseVMError(ctx, "call to non-existent script\n");
        return sp;
    }
    CCode* code = g_VMCallHooks.scriptCode != nullptr ? g_VMCallHooks.scriptCode(script) : nullptr;
    return VM_CallScriptCode(code, int32_t(word & 0xFFFF), sp, ctx, nullptr);
}

CCode* VM_ResolveScriptCall(int32_t m)
{
    if (m < FUNCTION_INDEX_SCRIPT_BASE || m >= FUNCTION_INDEX_EXTENSION_BASE - 1)
        return nullptr;
    void* script = ScriptAt(m - FUNCTION_INDEX_SCRIPT_BASE);
    if (script == nullptr || g_VMCallHooks.scriptCode == nullptr)
        return nullptr;
    CCode* code = g_VMCallHooks.scriptCode(script);
    return code != nullptr && code->m_pCode != nullptr ? code : nullptr;
}

bool IsCallableValue(const RValue* value)
{
    if (value == nullptr)
        return false;
    const uint32_t kind = ValueKind(*value);
    if (kind == VALUE_OBJECT)
        return value->pObj != nullptr && value->pObj->m_kind == OBJECT_KIND_SCRIPTREF;
    if (!IsNumberKind(kind))
        return false;
    RValue copy = *value;
    return IsValidFunctionIndex(GetArgInt32(&copy, 0));
}

uint8_t* DoRet(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    if (((word >> 16) & 0xFF) == 0x05) {
        if (__builtin_expect(ctx->depth > 0, 1))
            return VM_ReturnValue(sp, ctx);
        // The value stays on the stack as the activation's result.
        ctx->pc = ctx->codeLength;
        return sp;
    }
    size_t size;
    switch ((word >> 16) & 0xFF) {
    case 0x00: case 0x03: case 0x06: size = 8; break;
    case 0x01: case 0x02: case 0x04: size = 4; break;
    case 0x05: size = 16; break;
    case 0x0F:
        sp -= 16;
        StoreValue(sp, MakeValue(VALUE_UNDEFINED, 0));
        size = 16;
        break;
    default: size = 0; break;
    }
    uint8_t value[16] = {};
    memcpy(value, sp, size);
    if (ctx->depth <= 0) {
        // A typed item at the top level: made a 16-byte value (a number
        // holding its bytes, as for a nested return) in place of the item.
        sp = sp + static_cast<ptrdiff_t>(size) - 16;
        memcpy(sp, value, 16);
        ctx->pc = ctx->codeLength;
        return sp;
    }
    uint8_t* end = PopFrameAtEnd(ctx);
    sp = end - 16;
    memcpy(sp, value, 16);
    return sp;
}

uint8_t* DoExit(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    if (ctx->depth <= 0) {
        ctx->pc = ctx->codeLength;
        ctx->exited = true;
        return sp;
    }
    sp = PopFrameAtEnd(ctx) - 16;
    StoreValue(sp, MakeValue(VALUE_UNDEFINED, 0));
    return sp;
}

RValue* CallMethodValue(VXObjectBase* self, VXObjectBase* other, RValue* result, int argc, const RValue* method,
                        RValue** args)
{
    RValue function = *method;
    if (IsNumberKind(ValueKind(function))) {
        RValue copy = function;
        const int32_t index = GetArgInt32(&copy, 0);
        if (!IsValidFunctionIndex(index)) {
            RaiseRuntimeError("attempting to call invalid function with script index %d", index);
            return result;
        }
        VMRunContext here{};
        here.self = self;
        here.other = other;
        MethodFromIndex(&function, index, &here);
    }
    if (ValueKind(function) != VALUE_OBJECT || function.pObj == nullptr ||
        function.pObj->m_kind != OBJECT_KIND_SCRIPTREF) {
        RaiseRuntimeError("argument is not a method, unable to call");
        return result;
    }
    if (argc < 0 || args == nullptr)
        argc = 0;
    SetUndefined(result);
    auto* ref = static_cast<CScriptRef*>(function.pObj);
    if (ref->m_nativeCallHook != nullptr) {
        VXObjectBase* callSelf = VM_IsStructValue(ref->m_boundSelf) ? ref->m_boundSelf.pObj : self;
        reinterpret_cast<NativePropertyFunction>(ref->m_nativeCallHook)(callSelf, other, result, argc, args);
        return result;
    }
    auto* copies = static_cast<RValue*>(KILN_ALLOC(sizeof(RValue) * size_t(argc > 0 ? argc : 1), false));
    for (int i = 0; i < argc; ++i)
        CopyValue(&copies[i], args[i]);
    try {
        JS_CallMethod(self, other, result, function.pObj, argc, copies);
    } catch (...) {
        for (int i = 0; i < argc; ++i)
            ReleaseValue(&copies[i]);
        KILN_FREE(copies);
        throw;
    }
    for (int i = 0; i < argc; ++i)
        ReleaseValue(&copies[i]);
    KILN_FREE(copies);
    return result;
}
