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
// instead of a copy. An entry holds while the string chunk gives the same
// text at the same address; otherwise it is made again.
struct SharedString {
    const char* source;
    RefString* string;
};
SharedString* g_sharedStrings = nullptr;
int32_t g_sharedStringCount = 0;
constexpr int32_t kMaxSharedStrings = 1 << 20;

RefString* SharedStringOf(int32_t index, const char* text)
{
    if (text == nullptr)
        text = "";
    if (index < 0 || index >= kMaxSharedStrings)
        return RefString_Create(text);
    if (index >= g_sharedStringCount) {
        int32_t count = g_sharedStringCount > 0 ? g_sharedStringCount : 64;
        while (count <= index)
            count *= 2;
        auto* grown = static_cast<SharedString*>(KILN_REALLOC(g_sharedStrings, sizeof(SharedString) * size_t(count)));
        if (grown == nullptr)
            return RefString_Create(text);
        memset(static_cast<void*>(grown + g_sharedStringCount), 0,
               sizeof(SharedString) * size_t(count - g_sharedStringCount));
        g_sharedStrings = grown;
        g_sharedStringCount = count;
    }
    SharedString& entry = g_sharedStrings[index];
    if (entry.string == nullptr || entry.source != text || strcmp(RefString_Text(entry.string), text) != 0) {
        if (entry.string != nullptr)
            RefString_Release(entry.string);
        entry.source = text;
        entry.string = RefString_Create(text);
    }
    RefString_AddRef(entry.string);
    return entry.string;
}

} // namespace

void VM_ReleaseSharedStrings()
{
    for (int32_t i = 0; i < g_sharedStringCount; ++i) {
        if (g_sharedStrings[i].string != nullptr)
            RefString_Release(g_sharedStrings[i].string);
    }
    KILN_FREE(g_sharedStrings);
    g_sharedStrings = nullptr;
    g_sharedStringCount = 0;
}

namespace vmitem {

RefString* NewOwnedString(char* text, size_t length)
{
    auto* header = static_cast<RefString*>(KILN_ALLOC(sizeof(RefString), true));
    header->text = text;
    header->refCount = 1;
    header->length = static_cast<int32_t>(length > 0x7FFFFFFF ? 0x7FFFFFFF : length);
    return header;
}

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
        const int32_t index = Bytes_LoadI32(operand);
        const char* text = g_VMHooks.stringText != nullptr ? g_VMHooks.stringText(index) : nullptr;
        sp -= 8;
        StoreString(sp, SharedStringOf(index, text));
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
