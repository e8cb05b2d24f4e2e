// The constant pushes (push of an immediate operand, push.i), popz, and the
// small helpers the handlers share. The variable form of push belongs to the
// variable unit (PushVariableRef), or a stand-in in g_VMHooks.pushVariable.
#include <cstring>

#include "foundation/MemoryManager.h"
#include "script/Code_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Exec_Items.h"

using namespace vmitem;

// The debugger's string table of an expression it has the interpreter
// evaluate (push.ds); it exists only during that evaluation.
const char* const* DebuggerStringTable = nullptr;
int32_t DebuggerStringCount = 0;

namespace {

// The strings push.s makes, one per string index, shared by every push of
// it: strings are immutable and counted, so a push takes one more reference
// instead of a copy, and finds its string by index alone (no look-up of the
// text, no compare). Each holds its own copy of the text, so it outlives the
// string chunk it came from. The table holds while the same text hook is
// installed; whoever changes the texts behind the hook (a new game's string
// chunk, a test's new table) lets the table go with VM_ReleaseSharedStrings.
struct SharedStrings {
    RefString** entries = nullptr;
    int32_t count = 0;
    const char* (*hook)(int32_t) = nullptr;
};
SharedStrings g_shared;
constexpr int32_t kMaxSharedStrings = 1 << 20;

// A new string of the hook's text for the index; "" for a missing one.
RefString* MakeConstantString(int32_t index)
{
    const char* text = g_VMHooks.stringText != nullptr ? g_VMHooks.stringText(index) : nullptr;
    return RefString_Create(text != nullptr ? text : "");
}

RefString* SharedStringSlow(int32_t index)
{
    if (g_shared.hook != g_VMHooks.stringText) {
        VM_ReleaseSharedStrings();
        g_shared.hook = g_VMHooks.stringText;
    }
    if (index < 0 || index >= kMaxSharedStrings)
        return MakeConstantString(index);
    if (index >= g_shared.count) {
        int32_t count = g_shared.count > 0 ? g_shared.count : 64;
        while (count <= index)
            count *= 2;
        auto* grown = static_cast<RefString**>(KILN_REALLOC(g_shared.entries, sizeof(RefString*) * size_t(count)));
        if (grown == nullptr)
            return MakeConstantString(index);
        memset(static_cast<void*>(grown + g_shared.count), 0, sizeof(RefString*) * size_t(count - g_shared.count));
        g_shared.entries = grown;
        g_shared.count = count;
    }
    RefString*& entry = g_shared.entries[index];
    if (entry == nullptr) {
        entry = MakeConstantString(index);
        if (entry == nullptr)
            return nullptr;
    }
    RefString_AddRef(entry);
    return entry;
}

inline RefString* SharedStringOf(int32_t index)
{
    if (static_cast<uint32_t>(index) < static_cast<uint32_t>(g_shared.count) &&
        g_shared.hook == g_VMHooks.stringText) {
        if (RefString* s = g_shared.entries[index]) {
            RefString_AddRef(s);
            return s;
        }
    }
    return SharedStringSlow(index);
}

} // namespace

void VM_ReleaseSharedStrings()
{
    for (int32_t i = 0; i < g_shared.count; ++i) {
        if (g_shared.entries[i] != nullptr)
            RefString_Release(g_shared.entries[i]);
    }
    KILN_FREE(g_shared.entries);
    g_shared = SharedStrings{};
}

RefString* VM_SharedString(int32_t index)
{
    return SharedStringOf(index);
}

RefString* VM_JoinShared(const RefString* left, int32_t index)
{
    if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(g_shared.count) ||
        g_shared.hook != g_VMHooks.stringText)
        return nullptr;
    const RefString* right = g_shared.entries[index];
    // A length the header cannot hold is the handler's error to raise.
    if (right == nullptr || RefString_Length(left) + RefString_Length(right) > size_t(0x3FFFFFFF))
        return nullptr;
    return RefString_Concat(left, right);
}

namespace {

// The string an add operand holds: a string item, or a value of kind string;
// false for anything else.
inline bool StringItem(uint32_t type, const uint8_t* at, RefString** out)
{
    if (type == VMT_STRING) {
        *out = LoadString(at);
        return true;
    }
    if (type == VMT_VAR) {
        uint32_t kind;
        memcpy(&kind, at + 12, 4);
        if ((kind & KIND_MASK) != VALUE_STRING)
            return false;
        memcpy(out, at, sizeof(RefString*));
        return true;
    }
    return false;
}

} // namespace

uint8_t* VM_AddStrings(uint32_t w, uint8_t* sp)
{
    const uint32_t t1 = VMI_Type1(w);
    const uint32_t t2 = VMI_Type2(w);
    RefString* right = nullptr;
    RefString* left = nullptr;
    if (!StringItem(t1, sp, &right))
        return nullptr;
    uint8_t* const leftAt = sp + ItemSize(t1);
    if (!StringItem(t2, leftAt, &left))
        return nullptr;
    RefString* joined = RefString_Concat(left, right);
    if (joined == nullptr)
        return nullptr;  // the handler's path reports it
    RefString_Release(right);
    RefString_Release(left);
    uint8_t* const end = leftAt + ItemSize(t2);
    if (t1 == VMT_VAR || t2 == VMT_VAR) {
        RValue v = MakeValue(VALUE_STRING, 0);
        v.pRefString = joined;
        StoreValue(end - 16, v);
        return end - 16;
    }
    StoreString(end - 8, joined);
    return end - 8;
}

namespace vmitem {

void ThrowReferenceError(const char* message)
{
    if (g_VMHooks.throwReferenceError != nullptr)
        g_VMHooks.throwReferenceError(message);
    else
        RaiseRuntimeError("%s", message);
}

void RaiseJSError(const char* message)
{
    RaiseRuntimeError("%s", message);
}

} // namespace vmitem

uint8_t* PushVariable(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    switch (VMI_Type1(word)) {
    case VMT_DOUBLE:
    case VMT_LONG:
        sp -= 8;
        memcpy(sp, operand, 8);
        return sp;
    case VMT_FLOAT:
    case VMT_INT:
    case VMT_BOOL:
        sp -= 4;
        memcpy(sp, operand, 4);
        return sp;
    case VMT_STRING: {
        sp -= 8;
        StoreString(sp, SharedStringOf(Bytes_LoadI32(operand)));
        return sp;
    }
    case VMT_DSTRING: {
        const int32_t index = Bytes_LoadI32(operand);
        const char* text = DebuggerStringTable != nullptr && index >= 0 && index < DebuggerStringCount
                               ? DebuggerStringTable[index]
                               : nullptr;
        sp -= 8;
        StoreString(sp, text != nullptr ? RefString_Create(text) : nullptr);
        return sp;
    }
    case VMT_IMM:
        sp -= 4;
        StoreI32(sp, VMI_Immediate(word));
        return sp;
    case VMT_VAR:
        if (g_VMHooks.pushVariable != nullptr)
            return g_VMHooks.pushVariable(word, sp, operand, ctx);
        return PushVariableRef(word, sp, operand, ctx);
    default:
        return sp;
    }
}

uint8_t* PushImmediate(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    sp -= 4;
    StoreI32(sp, VMI_Immediate(word));
    return sp;
}

uint8_t* DoPopNull(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    switch (VMI_Type1(word)) {
    case VMT_DOUBLE:
    case VMT_LONG:
        return sp + 8;
    case VMT_FLOAT:
    case VMT_INT:
    case VMT_BOOL:
        return sp + 4;
    case VMT_VAR: {
        RValue v = LoadValue(sp);
        if (ValueKind(v) == VALUE_UNSET) {
            ThrowReferenceError("DoPopNull : Could not find variable");
            return sp + 16;
        }
        ReleaseValue(&v);
        return sp + 16;
    }
    case VMT_STRING:
        RefString_Release(LoadString(sp));
        return sp + 8;
    default:
        return sp;
    }
}
