// The test extension library: what a game's native extension does with the
// runner. It keeps the interface table its initialise entry receives, records
// what the runner hands it, and calls the table's slots back on request so
// that tests see each effect from a script.
//
// Its "ext_state_*" functions are for the tests, which open the same library
// by the same path and so see the same state.
#include <cstdint>
#include <cstring>

#include "vm/Extension_Interface.h"

class CInstance;

namespace {

VXRunnerInterface g_table;
int g_initialiseCalls = 0;
unsigned long g_initialiseSize = 0;
const VXRunnerInterface* g_tableAddress = nullptr;
int g_registerCalls = 0;
void* g_callbacks[4] = {};
// What the built-in-signature function received last.
const void* g_builtinSelf = nullptr;
const void* g_builtinOther = nullptr;
int g_builtinArgc = -1;
unsigned char g_builtinArg0[16] = {};
int g_plainEntryCalls = 0;
int g_counted = 0;
char g_plainEntryText[256] = {};

// The slots of the kept table, named by number where a test asks for one.
void** Slots()
{
    return reinterpret_cast<void**>(&g_table);
}

} // namespace

void VXExtensionInitialise(const VXRunnerInterface* table, unsigned long size)
{
    ++g_initialiseCalls;
    g_initialiseSize = size;
    g_tableAddress = table;
    memcpy(&g_table, table, sizeof g_table);
}

// Bound under its mangled name only: the built-in signature.
void ext_builtin(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    g_builtinSelf = self;
    g_builtinOther = other;
    g_builtinArgc = argc;
    if (argc > 0)
        memcpy(g_builtinArg0, args, 16);
    g_table.SetStringValue(&result, "builtin form");
}

// Calls the slots back; args[0] picks what to do.
void ext_slots(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    const VXRunnerInterface& t = g_table;
    const int what = t.GetArgInt32(args, 0);
    RValue* r = &result;
    switch (what) {
    case 0: {  // console, both forms
        t.ConsoleOutput("slot0 %s %d\n", "short", 1);
        char long_text[3001];
        memset(long_text, 'x', 3000);
        long_text[3000] = 0;
        t.ConsolePrint("slot1 %s end\n", long_text);
        t.ReleaseValue(r);
        break;
    }
    case 1: {  // memory manager blocks and a copied text
        char* p = static_cast<char*>(t.Alloc(16));
        strcpy(p, "grown");
        p = static_cast<char*>(t.Realloc(p, 4096));
        char* copy = t.DupString(p);
        t.SetStringValue(r, copy);
        t.Free(copy);
        t.Free(p);
        break;
    }
    case 2: {  // argument getters: real + int32 + length of a text
        const double sum = t.GetArgReal(args, 1) + t.GetArgInt32(args, 2) + double(strlen(t.GetArgString(args, 3)));
        const double numbers[1] = {sum};
        t.MakeRealArray(r, 1, numbers);
        break;
    }
    case 3: {  // a real array
        const double numbers[3] = {1.5, 2.5, 3.5};
        t.MakeRealArray(r, 3, numbers);
        break;
    }
    case 4: {  // script index by name
        const double numbers[1] = {double(t.FindScriptByName(t.GetArgString(args, 1)))};
        t.MakeRealArray(r, 1, numbers);
        break;
    }
    case 5: {  // a struct built member by member, then read back
        t.MakeStruct(r);
        t.StructAddReal(r, "x", 4.0);
        t.StructAddString(r, "name", "ext");
        t.StructAddBool(r, "ok", true);
        t.StructAddInt64(r, "big", int64_t(1) << 40);
        const char* names[8] = {};
        int32_t count = 8;
        const int32_t members = t.StructMemberNames(r, names, &count);
        RValue* x = t.StructGetMember(r, "x");
        t.StructAddReal(r, "members", double(members) * 10 + count);
        t.StructAddReal(r, "x_read", x != nullptr ? t.ValueToReal(x) : -1.0);
        t.StructAddReal(r, "missing", t.StructGetMember(r, "nope") == nullptr ? 1.0 : 0.0);
        break;
    }
    case 6: {  // base64 with the destination capacity given by args[1]
        char out[64];
        const size_t capacity = size_t(t.GetArgInt32(args, 1));
        if (t.Base64Encode("hello", 5, out, capacity > sizeof out ? sizeof out : capacity))
            t.SetStringValue(r, out);
        else
            t.SetStringValue(r, "refused");
        break;
    }
    case 7: {  // function index of a name
        int32_t index = -1;
        const bool found = t.FindFunctionIndex(t.GetArgString(args, 1), &index);
        const double numbers[2] = {found ? 1.0 : 0.0, double(index)};
        t.MakeRealArray(r, 2, numbers);
        break;
    }
    case 8: {  // kind of args[1] (values are 16 bytes; the library sees no layout)
        RValue* second = reinterpret_cast<RValue*>(reinterpret_cast<char*>(args) + 16);
        const double numbers[1] = {double(t.ValueKind(second))};
        t.MakeRealArray(r, 1, numbers);
        break;
    }
    case 9:  // appending a map to a list that does not exist
        t.ListAddMap(t.GetArgInt32(args, 1), 0);
        t.SetStringValue(r, "not reached");
        break;
    case 10: {  // a map from pairs, posted as an async event
        const int32_t map = t.MapCreateFromPairs(2, "a", 1.5, static_cast<const char*>(nullptr), "b", 0.0, "text");
        t.PostAsyncEvent(map, 70);
        const double numbers[2] = {double(map), double(*t.nextRequestId)};
        t.MakeRealArray(r, 2, numbers);
        break;
    }
    case 11:  // option values through the slots
        t.OptionValue(r, t.GetArgString(args, 1), t.GetArgString(args, 2));
        break;
    case 12:
        t.SetStringValue(r, t.OptionValueText(t.GetArgString(args, 1), t.GetArgString(args, 2)));
        break;
    case 13: {
        const double numbers[1] = {t.OptionValueReal(t.GetArgString(args, 1), t.GetArgString(args, 2))};
        t.MakeRealArray(r, 1, numbers);
        break;
    }
    case 14:
        t.SetStringValue(r, t.VersionText(t.GetArgString(args, 1)));
        break;
    case 15: {  // bundle path with a capacity
        char out[4096];
        const int capacity = t.GetArgInt32(args, 1);
        if (t.MapBundlePath(out, capacity, "file.txt"))
            t.SetStringValue(r, out);
        else
            t.SetStringValue(r, "false");
        break;
    }
    case 16: {  // a list with a 64-bit integer
        const int32_t list = t.ListCreate();
        t.ListAddInt64(list, (int64_t(1) << 40) + 3);
        const double numbers[1] = {double(list)};
        t.MakeRealArray(r, 1, numbers);
        break;
    }
    case 17:  // a runtime error with a formatted text
        t.RaiseRuntimeError("ext error %d", 42);
        break;
    case 18: {  // a sprite from a URL: the runner's request record and callbacks, args[2] frames
        int32_t index = -1;
        void* request = t.MakeSpriteRequest(&index, 0, 0, t.GetArgInt32(args, 2), 0);
        t.HttpGet(t.GetArgString(args, 1), 0, t.SpriteRequestCompletion, t.SpriteRequestCleanup, request);
        const double numbers[1] = {double(index)};
        t.MakeRealArray(r, 1, numbers);
        break;
    }
    default:
        t.ReleaseValue(r);
        break;
    }
    (void)argc;
}

extern "C" {

void ext_RegisterCallbacks(void* a, void* b, void* c, void* d)
{
    ++g_registerCalls;
    g_callbacks[0] = a;
    g_callbacks[1] = b;
    g_callbacks[2] = c;
    g_callbacks[3] = d;
}

// An entry called by name with one text.
void PreGraphicsInitialisation(const char* text)
{
    ++g_plainEntryCalls;
    strncpy(g_plainEntryText, text != nullptr ? text : "(null)", sizeof g_plainEntryText - 1);
}

double ext_real(double a)
{
    return a * 2;
}

// Counts its calls, so tests see whether a call was made.
double ext_counted(double a, double b)
{
    ++g_counted;
    return a + b;
}

const char* ext_null_text(void)
{
    return nullptr;
}

// ---- state for the tests ----

int ext_state_initialise_calls() { return g_initialiseCalls; }
unsigned long ext_state_initialise_size() { return g_initialiseSize; }
const void* ext_state_table_address() { return g_tableAddress; }
void* ext_state_slot(int i) { return i >= 0 && i < 100 ? Slots()[i] : nullptr; }
int ext_state_register_calls() { return g_registerCalls; }
void* ext_state_callback(int i) { return i >= 0 && i < 4 ? g_callbacks[i] : nullptr; }
const void* ext_state_builtin_self() { return g_builtinSelf; }
const void* ext_state_builtin_other() { return g_builtinOther; }
int ext_state_builtin_argc() { return g_builtinArgc; }
const unsigned char* ext_state_builtin_arg0() { return g_builtinArg0; }
int ext_state_counted() { return g_counted; }
int ext_state_plain_entry_calls() { return g_plainEntryCalls; }
const char* ext_state_plain_entry_text() { return g_plainEntryText; }
void ext_state_reset()
{
    g_initialiseCalls = 0;
    g_registerCalls = 0;
    g_builtinArgc = -1;
    g_plainEntryCalls = 0;
    g_plainEntryText[0] = 0;
    g_counted = 0;
}

}
