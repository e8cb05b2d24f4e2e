#include "vm/VM_Exec_Methods.h"

#include "foundation/MemoryManager.h"
#include "script/Code_Value.h"
#include "script/JS_Object.h"
#include "vm/Code_Main_Entries.h"
#include "vm/VM_Exec.h"

namespace {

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

    VXObjectBase* locals = CreateLocalsStruct(g_VariLocalSlotCount);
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

void VM_InstallMethodCallHook()
{
    g_ScriptObjectHooks.callMethod = VM_CallScriptMethod;
}
