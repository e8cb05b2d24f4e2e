/*
 * Reads the editor's compiled watch and condition expressions out of a request, patches their
 * bytecode in place and runs it through the interpreter. Debug_ReadExpression fills a
 * DebugExpression with the code, its string table and a flag that says whether every fix-up fit
 * inside the code. Debug_RunExpression verifies and executes the result, while an ExpressionRun
 * object swaps the interpreter globals for the length of the run. Debug_WriteWatches writes each
 * value into a reply, and Debug_EvaluateCondition reduces a value to a number. A scratch instance,
 * created when first needed and held as a GC root, stands in for self when no frame is current.
 */
#include "net/Debug_Watch.h"

#include "containers/Buffer_Main.h"
#include "net/Debug_Reply.h"
#include "net/Debug_Views.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "script/Code_Value.h"
#include "vm/Code_Function.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Verify.h"
#include "world/Instance_Class.h"

#include <cstring>

using debug_request::Reader;

namespace {

constexpr uint32_t kStringPushWord = 0xC0070000u;   // push.ds: its operand indexes the string table
// The low 27 bits take the variable id, so a word 0xA8000005 patched with id 9 becomes 0xA8000009.
constexpr uint32_t kIdKeepMask = 0xF8000000u;       // a variable word keeps its top five bits
const char* const kUnable = "Unable to evaluate";

CInstance* s_scratch = nullptr;

struct BudgetSpent {};

// True only when all four bytes from `at` lie inside the code: with 16 bytes of code, offset 12
// passes and offset 13 fails, and negative offsets fail too.
bool WordInside(const DebugExpression& e, int64_t at) { return at >= 0 && at + 4 <= int64_t(e.code.size()); }

// memcpy allows any alignment of `at`; callers check WordInside first.
void PutWord(DebugExpression& e, int64_t at, uint32_t word) { memcpy(e.code.data() + at, &word, 4); }

uint32_t GetWord(const DebugExpression& e, int64_t at)
{
    uint32_t word;
    memcpy(&word, e.code.data() + at, 4);
    return word;
}

// The instance is made a GC root so the collector keeps it while nothing else refers to it; it
// stays until Debug_FreeWatchInstance.
CInstance* ScratchInstance()
{
    if (s_scratch == nullptr) {
        s_scratch = new CInstance(0, 0, 0, 0, false);
        GC_AddRoot(s_scratch);
    }
    return s_scratch;
}

// What an expression run changes of the interpreter, restored on every way
// out: quiet errors, no step, no debugger loop (the stream runs it, so the
// budget bounds it), the expression's string table.
struct ExpressionRun {
    // Member initializers run before the constructor body, so each member holds the value in force
    // before the run, and the destructor writes those values back.
    bool probe = g_ErrorProbeMode;
    bool flag = g_ErrorFlag;
    VMStepRequest step = StepRequest;
    VMDebuggerInterface* debugger = DebuggerActive;
    bool fast = g_VMFastOps;
    int64_t budget = g_VMRunBudget;
    void (*spent)() = g_VMRunBudgetSpent;
    const char* const* strings = DebuggerStringTable;
    int32_t stringCount = DebuggerStringCount;
    VMRunContext* current = g_pCurrentVMContext;

    explicit ExpressionRun(const std::vector<const char*>& table)
    {
        g_ErrorProbeMode = true;
        g_ErrorFlag = false;
        // Mode -1 and no pause request keep a step request from stopping inside the expression.
        StepRequest.mode = -1;
        StepRequest.pauseRequested = 0;
        DebuggerActive = nullptr;
        g_VMFastOps = true;
        g_VMRunBudget = DEBUG_EXPRESSION_BUDGET;
        // The throw unwinds out of ExecuteCode to the catch in Debug_RunExpression; a lambda
        // without captures converts to the function pointer.
        g_VMRunBudgetSpent = [] { throw BudgetSpent{}; };
        // The pointers stay valid only while the vector and its strings live, which is longer than
        // this object in Debug_RunExpression.
        DebuggerStringTable = table.data();
        DebuggerStringCount = int32_t(table.size());
    }
    ~ExpressionRun()
    {
        g_ErrorProbeMode = probe;
        g_ErrorFlag = flag;
        StepRequest = step;
        DebuggerActive = debugger;
        g_VMFastOps = fast;
        g_VMRunBudget = budget;
        g_VMRunBudgetSpent = spent;
        DebuggerStringTable = strings;
        DebuggerStringCount = stringCount;
        // The constructor does not change this one, but the run may, so it is restored as well.
        g_pCurrentVMContext = current;
    }
};

// Bools are read from the real field; strings, undefined and any other kind give 0, so such a
// condition counts as false.
double NumberOf(const RValue& v)
{
    switch (v.kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return v.val;
    case VALUE_INT32:
        return double(v.v32);
    case VALUE_INT64:
        return double(v.v64);
    default:
        return 0;
    }
}

} // namespace

// Sections come in a fixed order: name, code, variable fix-ups, function fix-ups, strings,
// string-push fix-ups. Each offset sent points at an instruction and its operand follows, so
// offset 8 patches bytes 12 to 15. A fix-up outside the code does not fail the read; it clears
// fixupsInside, and Debug_RunExpression then refuses the expression.
bool Debug_ReadExpression(Reader& in, DebugExpression* out)
{
    DebugExpression& e = *out;
    // Resetting first means a reused DebugExpression keeps no strings or code from an earlier
    // read.
    e = DebugExpression{};
    in.String();   // the name
    const uint32_t size = in.U32();
    const uint8_t* code = in.Bytes(size);
    if (code == nullptr)
        return false;
    e.code.assign(code, code + size);
    for (uint32_t n = in.U32(), i = 0; i < n && !in.failed; ++i) {
        const std::string name = in.String();
        for (uint32_t refs = in.U32(), r = 0; r < refs && !in.failed; ++r) {
            const int32_t scope = int32_t(in.U32());
            const int64_t at = int64_t(in.U32()) + 4;
            if (in.failed)
                break;
            if (!WordInside(e, at)) {
                e.fixupsInside = false;
                continue;
            }
            const int32_t id = Variable_FindIdForScope(name.c_str(), scope);
            PutWord(e, at, (GetWord(e, at) & kIdKeepMask) | (uint32_t(id) & ~kIdKeepMask));
        }
    }
    for (uint32_t n = in.U32(), i = 0; i < n && !in.failed; ++i) {
        const std::string name = in.String();
        int32_t index = -1;
        // The index stays -1 unless FindFunctionIndex writes one.
        FindFunctionIndex(name.c_str(), &index);
        for (uint32_t refs = in.U32(), r = 0; r < refs && !in.failed; ++r) {
            // Watches and conditions alike: the index is the call's operand.
            const int64_t at = int64_t(in.U32()) + 4;
            if (in.failed)
                break;
            if (WordInside(e, at))
                PutWord(e, at, uint32_t(index));
            else
                e.fixupsInside = false;
        }
    }
    for (uint32_t n = in.U32(), i = 0; i < n && !in.failed; ++i)
        e.strings.push_back(in.String());
    for (uint32_t n = in.U32(), i = 0; i < n && !in.failed; ++i) {
        const int64_t operand = in.U32();
        if (in.failed)
            break;
        // Both the operand and the instruction word before it must fit: operand 20 rewrites bytes
        // 16 to 19.
        if (WordInside(e, operand - 4) && WordInside(e, operand))
            PutWord(e, operand - 4, kStringPushWord);
        else
            e.fixupsInside = false;
    }
    // True even when fixupsInside was cleared.
    return !in.failed;
}

bool Debug_RunExpression(const DebugExpression& e, RValue* result)
{
    // The result starts unset, so releasing it on the failure path is valid.
    result->v64 = 0;
    result->flags = 0;
    result->kind = VALUE_UNSET;
    // Sizes past INT32_MAX are refused because the verifier and VMBuffer take int32 lengths.
    bool failed = !e.fixupsInside || e.code.empty() || e.code.size() > size_t(INT32_MAX);
    VMVerifyResult verdict;
    if (!failed && !VM_VerifyCode(e.code.data(), int32_t(e.code.size()), 0, &verdict))
        failed = true;
    if (!failed) {
        std::vector<const char*> table;
        for (const std::string& s : e.strings)
            table.push_back(s.c_str());
        // The entry is made for the run only: an index past the code chunk
        // gives it no code of the game's, and it takes the expression's.
        CCode* entry = new CCode(0x7FFFFFFF, 0);
        entry->m_pCode = new VMBuffer(e.code.data(), int32_t(e.code.size()));
        entry->m_pName = "watch";
        const VMRunContext* ctx = g_pCurrentVMContext;
        VXObjectBase* self = ctx != nullptr && ctx->self != nullptr ? ctx->self : ScratchInstance();
        VXObjectBase* other = ctx != nullptr && ctx->other != nullptr ? ctx->other : self;
        VXObjectBase* locals = ctx != nullptr ? ctx->locals : nullptr;
        {
            ExpressionRun run(table);
            try {
                ExecuteCode(entry, self, other, result, locals, 0, nullptr);
            } catch (...) {
                failed = true;   // the budget spent, or an exception no try took
            }
            // The error flag is read here, before the destructor restores the caller's flag.
            failed = failed || g_ErrorFlag;
        }
        delete entry;
    }
    if (failed) {
        ReleaseValue(result);
        SetUndefined(result);
        SetStringValue(result, kUnable);
    }
    return !failed;
}

void Debug_WriteWatches(IBuffer* reply, Reader& in)
{
    const uint32_t n = in.U32();
    if (in.failed)
        return;
    debug_reply::PutU32(reply, n);
    for (uint32_t i = 0; i < n && !in.failed; ++i) {
        const uint32_t id = in.U32();
        DebugExpression e;
        if (!Debug_ReadExpression(in, &e))
            break;
        RValue value;
        // The return value is not needed, because a failure already carries "Unable to evaluate"
        // as its value.
        Debug_RunExpression(e, &value);
        debug_reply::PutU32(reply, id);
        Debug_WriteValue(reply, value);
        ReleaseValue(&value);
    }
}

// The condition buffer holds one serialized expression in the same layout as a watch request.
double Debug_EvaluateCondition(VMBuffer* condition)
{
    if (condition == nullptr || condition->m_pCode == nullptr || condition->m_size <= 0) {
        g_ErrorFlag = true;
        return 0;
    }
    Reader in{condition->m_pCode, condition->m_size};
    DebugExpression e;
    RValue value;
    value.v64 = 0;
    value.flags = 0;
    value.kind = VALUE_UNSET;
    bool ok = false;
    // Code the condition calls runs without breakpoints of its own.
    Debug_RestoreBreakpoints();
    if (Debug_ReadExpression(in, &e))
        ok = Debug_RunExpression(e, &value);
    // Breakpoints are re-armed only when they are not suspended.
    if (!BreakpointsSuspended)
        Debug_SetBreakpoints();
    const double number = ok ? NumberOf(value) : 0;
    ReleaseValue(&value);
    if (!ok)
        g_ErrorFlag = true;
    return number;
}

void Debug_FreeWatchInstance()
{
    if (s_scratch == nullptr)
        return;
    GC_RemoveRoot(s_scratch);
    // While the collector is enabled, the object is only unrooted and left to the collector rather
    // than deleted here.
    if (!GC_IsEnabled())
        delete s_scratch;
    s_scratch = nullptr;
}
