#include "vm/VM_Exec_Methods.h"

#include "foundation/MemoryManager.h"
#include "script/Code_Value.h"
#include "script/Function_Value.h"
#include "script/JS_Object.h"
#include "vm/Code_Function.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "vm/Code_Main_Entries.h"
#include "vm/VM_Exec.h"

namespace {

VXObjectBase* g_pCurrentArguments = nullptr;

// Makes the call's "Arguments" object current for the run and a root while
// it is, putting the enclosing call's back on every way out.
struct ArgumentsScope {
    VXObjectBase* saved = g_pCurrentArguments;
    VXObjectBase* made = nullptr;
    ArgumentsScope(bool wanted, VXObjectBase* function, int n, RValue* values)
    {
        g_pCurrentArguments = nullptr;
        if (!wanted)
            return;
        RValue v;
        JS_CreateArguments(&v, function, n, values, false);
        made = v.pObj;
        GC_AddRoot(made);
        g_pCurrentArguments = made;
    }
    ~ArgumentsScope()
    {
        if (made != nullptr)
            GC_RemoveRoot(made);
        g_pCurrentArguments = saved;
    }
    ArgumentsScope(const ArgumentsScope&) = delete;
    ArgumentsScope& operator=(const ArgumentsScope&) = delete;
};

bool IsStruct(const RValue& v) { return ValueKind(v) == VALUE_OBJECT && v.pObj != nullptr; }

// Arguments a callee declares beyond those given arrive as undefined; the
// member id of "length" is looked up once.
int32_t DeclaredLength(VXObjectBase* function)
{
    static int32_t lengthId = -1;
    if (lengthId < 0 && g_ScriptObjectHooks.findMemberId != nullptr)
        lengthId = g_ScriptObjectHooks.findMemberId("length");
    RValue* cell = lengthId >= 0 ? function->FindSlot(lengthId) : Object_FindMemberValue(function, "length");
    if (cell == nullptr || ValueKind(*cell) == VALUE_UNSET)
        return 0;
    const double d = ValueToReal(*cell);
    // Out-of-range counts are ignored rather than allocated for.
    return d > 0 && d <= 0xFFFF ? static_cast<int32_t>(d) : 0;
}

// The run hands the arguments back in the padded array, possibly rewritten:
// the caller's own slots take them back (bitwise), the padding is released.
void GiveBack(RValue* args, int argc, RValue* values, int n)
{
    for (int i = 0; i < argc; ++i)
        args[i] = values[i];
    for (int i = argc; i < n; ++i)
        ReleaseValue(&values[i]);
    KILN_FREE(values);
}

} // namespace

int VM_CallScriptMethod(VXObjectBase* self, VXObjectBase* other, RValue* result, VXObjectBase* function, int argc,
                        RValue* args)
{
    if (function == nullptr || function->m_kind != OBJECT_KIND_SCRIPTREF)
        return 1;
    auto* f = static_cast<CScriptRef*>(function);
    if (f->m_script == nullptr)
        return JS_CallMethod(self, other, result, function, argc, args);  // native: never comes back here
    if (IsStruct(f->m_boundSelf))
        self = f->m_boundSelf.pObj;
    CCode* code = g_VMCallHooks.scriptCode != nullptr ? g_VMCallHooks.scriptCode(f->m_script) : nullptr;
    if (code == nullptr) {
        ReleaseValue(result);
        SetUndefined(result);
        return 0;
    }
    if (argc < 0 || args == nullptr)
        argc = 0;

    VXObjectBase* locals = VM_NewLocals(g_VariLocalSlotCount);
    if (IsStruct(f->m_enclosing))
        locals->m_pPrevPoolOrScope = f->m_enclosing.pObj;

    const int32_t declared = DeclaredLength(function);
    const int n = declared > argc ? declared : argc;
    RValue* values = args;
    if (n > argc) {
        values = static_cast<RValue*>(KILN_ALLOC(sizeof(RValue) * size_t(n), false));
        for (int i = 0; i < n; ++i) {
            if (i < argc)
                values[i] = args[i];  // bitwise: the caller keeps its references
            else
                SetUndefined(&values[i]);
        }
    }
    // Code that keeps its locals (bit 1) or made an arguments object (bit 0)
    // leaves them to the collector; otherwise they go at once.
    const bool keepLocals = (code->m_flags & 0x3) != 0;
    try {
        ArgumentsScope arguments((code->m_flags & 0x1) != 0, function, n, values);
        ExecuteCode(code, self, other, result, locals, n, values);
    } catch (...) {
        if (values != args)
            GiveBack(args, argc, values, n);
        if (!keepLocals)
            VM_FreeLocals(locals);
        throw;
    }
    if (values != args)
        GiveBack(args, argc, values, n);
    if (!keepLocals)
        VM_FreeLocals(locals);
    return g_VMPendingCatch.pending ? 2 : 0;
}

VXObjectBase* VM_CurrentArgumentsObject()
{
    return g_pCurrentArguments;
}

void VM_InstallMethodCallHook()
{
    g_ScriptObjectHooks.callMethod = VM_CallScriptMethod;
}

namespace {

CCode* CodeOfScript(void* script)
{
    return script != nullptr ? static_cast<CScript*>(script)->GetCode() : nullptr;
}

bool BuiltinAt(int32_t index, BuiltinFunction* function, int32_t* argc)
{
    return GetBuiltinEntry(index, nullptr, function, argc);
}

} // namespace

void VM_InstallMethodHooks()
{
    g_MethodHooks.scriptCount = Script_Count;
    g_MethodHooks.scriptAt = [](int32_t index) -> void* { return GetScript(index); };
    g_MethodHooks.scriptName = [](void* script) -> const char* { return static_cast<CScript*>(script)->m_pName; };
    g_MethodHooks.scriptCodeIndex = [](void* script) { return static_cast<CScript*>(script)->m_codeIndex; };
    g_MethodHooks.findScriptByFunction = [](void* function) -> void* { return FindScriptByFunction(function); };
    g_MethodHooks.scriptStatics = [](void* script) -> VXObjectBase* {
        CCode* code = CodeOfScript(script);
        return code != nullptr ? code->GetStatics() : nullptr;
    };
    g_MethodHooks.builtinCount = [] { return g_BuiltinCount; };
    g_MethodHooks.builtinAt = BuiltinAt;
    g_MethodHooks.methodToString = Script_MethodToString;

    // Every method object the interpreter makes (method values of scripts,
    // bound copies, the fallbacks of MakeMethodValue) carries the one
    // "[[Method]]" prototype the method built-in gives, from the game's
    // preparation on; native function objects keep the function prototype
    // JS_MakeFunctionObject gives them.
    g_ScriptObjectHooks.methodPrototype = Method_PrototypeIfMade;
    g_ScriptObjectHooks.methodFromIndex = Method_FromIndex;
    g_ScriptObjectHooks.isValidFunctionIndex = Method_IsValidFunctionIndex;

    // "@@CopyStatic@@" copies only statics that exist: it does not make them.
    g_JSObjectHooks.scriptStatics = [](int32_t index) -> VXObjectBase* {
        CCode* code = CodeOfScript(GetScript(index));
        return code != nullptr ? code->m_pStatics : nullptr;
    };
    g_JSObjectHooks.exceptionPending = [] { return g_VMPendingCatch.pending; };
    g_JSObjectHooks.memberName = Variable_GetName;

    g_VMHooks.objectPrototype = JS_ObjectPrototype;
    g_VMHooks.structGetOwnProperty = JS_DefaultGetOwnProperty;
}
