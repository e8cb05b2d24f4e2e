/*
 * Builds the game's script table from the SCPT chunk and serves it to the rest of the runtime.
 * ReadScriptChunk fills two parallel file-static arrays: the scripts, and owned copies of their
 * names. Script_Prepare then gives each script a code entry, makes the function prototype and runs
 * the global initialisation scripts. Script_Free deletes both the table and the global code
 * entries. Lookups go by position, by function index (position plus FUNCTION_INDEX_SCRIPT_BASE),
 * by name, by code index and by shared bytecode, and Script_InstallHooks points the interpreter
 * and the JS runtime at the same arrays. ExecuteScript runs one script by index with the caller's
 * argument list swapped in for the run.
 */
#include "vm/Script_Main.h"

#include <cstdio>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "foundation/Support_Console.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "script/Function_Value.h"
#include "script/JS_Object.h"
#include "vm/Code_Function.h"
#include "vm/Code_Load.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_Main_Text.h"
#include "vm/VM_Exec.h"

// Every member may be null; each use below tests it before calling.
ScriptHooks g_ScriptHooks;

namespace {

// Position i holds script i, or null for an entry whose offset was 0.
CScript** s_scripts = nullptr;
char** s_names = nullptr;        // owned copies, parallel to s_scripts
int32_t s_count = 0;             // Script_Main_number
CCode** s_globalCodes = nullptr;
int32_t s_globalCount = 0;
// Cleared at the start of each ReadScriptChunk and filled only by Refuse.
char s_loadError[256] = "";

// The 0-terminated text at a file offset, or null when the offset is 0,
// outside the file, or the text does not end inside it.
const char* TextInFile(const uint8_t* file, uint64_t fileSize, uint32_t offset)
{
    CodeLoadFile image;
    image.data = const_cast<uint8_t*>(file);
    image.size = size_t(fileSize);
    bool inside = false;
    // The flag CodeLoad_FileText fills is not looked at: the null answer alone decides.
    return CodeLoad_FileText(image, offset, &inside);
}

void FreeTable()
{
    // Runs before any script or code entry is deleted, also when the table is already empty.
    VM_CodeChanged();
    // With s_count 0 the loop does nothing, so a table that was never filled frees cleanly.
    for (int32_t i = 0; i < s_count; ++i) {
        delete s_scripts[i];
        if (s_names[i] != nullptr)
            KILN_FREE(s_names[i]);
    }
    if (s_scripts != nullptr)
        KILN_FREE(s_scripts);
    if (s_names != nullptr)
        KILN_FREE(s_names);
    s_scripts = nullptr;
    s_names = nullptr;
    s_count = 0;
}

void FreeGlobalCodes()
{
    for (int32_t i = 0; i < s_globalCount; ++i)
        delete s_globalCodes[i];
    if (s_globalCodes != nullptr)
        KILN_FREE(s_globalCodes);
    s_globalCodes = nullptr;
    s_globalCount = 0;
}

bool Refuse(int32_t entry, const char* why)
{
    // A negative entry marks a fault of the chunk as a whole rather than of one entry.
    if (entry >= 0)
        snprintf(s_loadError, sizeof s_loadError, "SCPT entry %d: %s", entry, why);
    else
        snprintf(s_loadError, sizeof s_loadError, "SCPT chunk: %s", why);
    // The entries made before the fault are deleted, so a refused load always leaves an empty
    // table; returning false lets callers write return Refuse(...).
    FreeTable();
    return false;
}

int32_t ReduceIndex(int32_t index)
{
    // Indices below the base pass unchanged, so both forms are accepted: with a base of 100,000,
    // 100005 becomes 5 and 5 stays 5; a negative index stays negative and GetScript refuses it.
    return index >= FUNCTION_INDEX_SCRIPT_BASE ? index - FUNCTION_INDEX_SCRIPT_BASE : index;
}

// The function prototype: a "[[Method]]" struct without a prototype whose
// "toString" answers "function ...". Function objects made from here on take
// it as their prototype.
void MakeFunctionPrototype()
{
    // The early return makes and roots the prototype only once, however often Script_Prepare runs.
    if (g_pFunctionPrototype != nullptr)
        return;
    VXObjectBase* prototype = JS_NewMethodPrototype(g_VMHooks.structGetOwnProperty, Script_MethodToString);
    // Rooted before it is published, so a collection can never free it.
    GC_AddRoot(prototype);
    g_pFunctionPrototype = prototype;
}

void* ScriptAtHook(int32_t index)
{
    return GetScript(index);
}

CCode* ScriptCodeHook(void* script)
{
    return script != nullptr ? static_cast<CScript*>(script)->GetCode() : nullptr;
}

const char* ScriptNameOfIndexHook(int32_t index)
{
    CScript* script = GetScript(index);
    // GetScript has already checked the bounds and that the slot is filled, so s_names[index] is
    // safe to read here.
    return script != nullptr ? s_names[index] : nullptr;
}

const char* ScriptNameHook(void* script)
{
    return script != nullptr ? static_cast<CScript*>(script)->m_pName : nullptr;
}

// The running arguments of ExecuteScript: the list's values while the script
// runs; afterwards they are consumed (released, undefined) and the caller's
// running arguments come back, however the script was left.
class ScriptArgumentScope {
public:
    ScriptArgumentScope(RValue* values, int32_t count)
        : savedArgs_(g_VMArguments), savedCount_(g_VMArgumentCount), values_(values), count_(count)
    {
        g_VMArguments = values;
        g_VMArgumentCount = count;
    }
    ~ScriptArgumentScope()
    {
        // The destructor also runs when RunCodeEntry throws, so the values are released and the
        // caller's globals restored on every way out.
        for (int32_t i = 0; i < count_; ++i) {
            ReleaseValue(&values_[i]);
            SetUndefined(&values_[i]);
        }
        g_VMArguments = savedArgs_;
        g_VMArgumentCount = savedCount_;
    }
    ScriptArgumentScope(const ScriptArgumentScope&) = delete;
    ScriptArgumentScope& operator=(const ScriptArgumentScope&) = delete;

private:
    RValue* savedArgs_;
    int32_t savedCount_;
    RValue* values_;
    int32_t count_;
};

} // namespace

// ---- lifecycle ---------------------------------------------------------------------

void Script_Init()
{
    g_pConsole->Output("Script_Init called with Script_Main_number %d\n", s_count);
    // Emptying first means a second load never sees scripts from an earlier one.
    FreeTable();
    Script_InstallHooks();
}

const char* Script_LoadError()
{
    return s_loadError;
}

bool ReadScriptChunk(const uint8_t* chunk, uint32_t chunkSize, const uint8_t* file, uint64_t fileSize)
{
    s_loadError[0] = '\0';
    FreeTable();
    // Offset against fileSize is tested first, so fileSize minus offset cannot wrap in the size
    // test that follows.
    if (chunk == nullptr || file == nullptr || chunk < file || uint64_t(chunk - file) > fileSize ||
        chunkSize > fileSize - uint64_t(chunk - file))
        return Refuse(-1, "the chunk does not lie inside the file");
    if (chunkSize < 4)
        return Refuse(-1, "too short for its count");
    const uint32_t n = Bytes_LoadU32(chunk);
    // In 64 bits, 4 + n*4 cannot overflow for any u32 n; a 12-byte chunk, for example, allows at
    // most n = 2.
    if (4 + uint64_t(n) * 4 > chunkSize)
        return Refuse(-1, "the offset table runs past the end of the chunk");
    // More entries than this would give function indices in the extension range.
    if (n > uint32_t(FUNCTION_INDEX_EXTENSION_BASE - FUNCTION_INDEX_SCRIPT_BASE))
        return Refuse(-1, "more scripts than script indices");

    // Whether a CODE chunk was read decides what the second word of each entry means.
    const bool haveCode = g_CodeChunk.file != nullptr;
    // The count is set before the slots are filled, so a Refuse in mid-loop frees exactly the
    // entries already made.
    s_count = int32_t(n);
    if (n > 0) {
        s_scripts = static_cast<CScript**>(KILN_ALLOC(sizeof(CScript*) * n, true));
        s_names = static_cast<char**>(KILN_ALLOC(sizeof(char*) * n, true));
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t offset = Bytes_LoadU32(chunk + 4 + 4 * size_t(i));
        // An offset of 0 leaves the slot empty, and every lookup skips empty slots.
        if (offset == 0)
            continue;
        // Eight bytes are needed for the two words: the name offset and the code index or text
        // offset.
        if (uint64_t(offset) + 8 > fileSize)
            return Refuse(int32_t(i), "entry offset lies outside the file");
        const uint8_t* entry = file + offset;
        const char* name = TextInFile(file, fileSize, Bytes_LoadU32(entry));
        if (name == nullptr)
            return Refuse(int32_t(i), "the name is not a text inside the file");
        const uint32_t second = Bytes_LoadU32(entry + 4);
        auto* script = new CScript(name, int32_t(second));
        s_scripts[i] = script;
        // The table owns this copy; name-based lookups compare against it.
        s_names[i] = DupString(name);
        if (!haveCode) {
            // A file without bytecode names the script's text instead.
            const char* text = TextInFile(file, fileSize, second);
            if (text == nullptr)
                return Refuse(int32_t(i), "the script text is not a text inside the file");
            script->m_pSourceText = DupString(text);
        }
    }
    return true;
}

bool Script_Prepare()
{
    MakeFunctionPrototype();
    // The method prototype too, now that the root container holds it: the
    // method objects made from here on take it at birth.
    Method_Prototype();

    for (int32_t i = 0; i < s_count; ++i) {
        CScript* script = s_scripts[i];
        if (script == nullptr)
            continue;
        // Tested per script, so an empty table passes on to the global scripts, while the first
        // filled slot raises the error.
        if (g_CodeChunk.file == nullptr) {
            // Scripts arrive compiled; without bytecode there is nothing to run.
            const char* name = s_names[i] != nullptr ? s_names[i] : "";
            const char* error = RefString_Text(g_pLastError);
            // The fixed text, both strings and the terminator need 31 + name + error bytes, which
            // this size always exceeds.
            const size_t size = 2 * (strlen(name) + strlen(error)) + 68;
            char* text = static_cast<char*>(KILN_ALLOC(size, false));
            snprintf(text, size, "COMPILATION ERROR in Script: %s\n%s", name, error);
            // The text is freed whether the error returns or leaves.
            struct Holder {
                char* p;
                ~Holder() { KILN_FREE(p); }
            } holder{text};
            RaiseRuntimeErrorText(text);
            return false;
        }
        // Any earlier code entry is deleted first, so preparing twice does not leak; the index
        // keeps bit 31, the constructor mark.
        delete script->m_pCode;
        script->m_pCode = new CCode(script->m_codeIndex, 0);
    }

    // Both hooks must be set; the loop polls the network until a debugger connects.
    if (g_ScriptHooks.debuggerWaiting != nullptr && g_ScriptHooks.debuggerPoll != nullptr &&
        g_ScriptHooks.debuggerWaiting()) {
        g_pConsole->Output("Waiting for debugger to connect...\n");
        while (g_ScriptHooks.debuggerWaiting())
            g_ScriptHooks.debuggerPoll();
    }

    // Global code entries from an earlier preparation are deleted before new ones are made.
    FreeGlobalCodes();
    const uint8_t* list = nullptr;
    const int32_t count = g_ScriptHooks.globalScripts != nullptr ? g_ScriptHooks.globalScripts(&list) : 0;
    if (count > 0 && list != nullptr) {
        // The count is stored before any script runs, so FreeGlobalCodes reaches every entry made
        // even if a global script throws.
        s_globalCodes = static_cast<CCode**>(KILN_ALLOC(sizeof(CCode*) * size_t(count), true));
        s_globalCount = count;
        for (int32_t i = 0; i < count; ++i) {
            // Checked before each script, so a script that ends the game prevents the remaining
            // ones from running.
            if (g_ScriptHooks.newRoomCode != nullptr && g_ScriptHooks.newRoomCode() == SCRIPT_ROOM_CHANGE_END_GAME)
                break;
            // Entry i is the little-endian word at byte 4*i of the list the hook returned.
            s_globalCodes[i] = new CCode(int32_t(Bytes_LoadU32(list + 4 * size_t(i))), 0);
            RValue result;
            SetUndefined(&result);
            // Both self and other are the global object; the result is never used and is released
            // at once.
            ExecuteCodeEntry(g_pGlobalObject, g_pGlobalObject, s_globalCodes[i], &result);
            ReleaseValue(&result);
        }
    }
    return true;
}

void Script_Free()
{
    g_pConsole->Output("Script_Free called with %d and global %d\n", s_count, s_globalCount);
    FreeTable();
    FreeGlobalCodes();
}

void Script_InstallHooks()
{
    g_FunctionLookupHooks.findScriptIndex = FindScriptIndex;
    g_VMCallHooks.scriptAt = ScriptAtHook;
    g_VMCallHooks.scriptCode = ScriptCodeHook;
    g_JSObjectHooks.scriptNameOfIndex = ScriptNameOfIndexHook;
    g_JSObjectHooks.scriptName = ScriptNameHook;
}

// ---- lookups ---------------------------------------------------------------------------

int32_t Script_Count()
{
    return s_count;
}

int32_t Script_GlobalCount()
{
    return s_globalCount;
}

CCode* Script_GlobalCode(int32_t i)
{
    return i >= 0 && i < s_globalCount ? s_globalCodes[i] : nullptr;
}

CScript* GetScript(int32_t index)
{
    return index >= 0 && index < s_count ? s_scripts[index] : nullptr;
}

bool ScriptExists(int32_t index)
{
    return GetScript(ReduceIndex(index)) != nullptr;
}

const char* GetScriptNameRaw(int32_t index)
{
    if (GetScript(index) == nullptr)
        return "<undefined>";
    return s_names[index];
}

const char* GetScriptName(int32_t index)
{
    const char* name = GetScriptNameRaw(ReduceIndex(index));
    // A leading "ksl_Script_" is dropped, so "ksl_Script_foo" is reported as "foo".
    if (strncmp(name, SCRIPT_NAME_PREFIX, SCRIPT_NAME_PREFIX_LENGTH) == 0)
        name += SCRIPT_NAME_PREFIX_LENGTH;
    return name;
}

int32_t FindScriptIndex(const char* name)
{
    if (name == nullptr)
        return -1;
    // The scan runs from the end, so when names are duplicated the highest position wins.
    for (int32_t i = s_count - 1; i >= 0; --i)
        if (s_scripts[i] != nullptr && s_names[i] != nullptr && strcmp(s_names[i], name) == 0)
            return i;
    return -1;
}

int32_t FindScriptByName(const char* name)
{
    if (name == nullptr)
        return -1;
    char prefixed[1024];
    // For "foo" both "ksl_Script_foo" and "foo" match, and the answer is the function index, not
    // the position.
    snprintf(prefixed, sizeof prefixed, "%s%s", SCRIPT_NAME_PREFIX, name);
    for (int32_t i = s_count - 1; i >= 0; --i) {
        if (s_scripts[i] == nullptr || s_names[i] == nullptr)
            continue;
        if (strcmp(s_names[i], prefixed) == 0 || strcmp(s_names[i], name) == 0)
            return i + FUNCTION_INDEX_SCRIPT_BASE;
    }
    return -1;
}

CScript* FindScriptByCodeIndex(int32_t codeIndex)
{
    for (int32_t i = 0; i < s_count; ++i) {
        CScript* script = s_scripts[i];
        // Before Script_Prepare no script has a code entry, so nothing is found.
        if (script != nullptr && script->m_pCode != nullptr && script->m_pCode->m_index == codeIndex)
            return script;
    }
    return nullptr;
}

CScript* FindScriptByFunction(void* function)
{
    for (int32_t i = 0; i < s_count; ++i) {
        CScript* script = s_scripts[i];
        // Bytecode scripts carry no native record, so only natively implemented scripts can match.
        if (script != nullptr && script->m_pNative != nullptr && script->m_pNative->function == function)
            return script;
    }
    return nullptr;
}

CScript* FindScriptOwner(const char* name)
{
    const int32_t named = FindScriptIndex(name);
    if (named < 0)
        return nullptr;
    const CCode* code = s_scripts[named]->m_pCode;
    if (code == nullptr || code->m_pCode == nullptr)
        return nullptr;
    const uint8_t* bytecode = code->m_pCode->m_pCode;
    // A function defined inside a script shares that script's bytecode but starts at a nonzero
    // offset; the script itself starts at 0, which identifies the owner.
    for (int32_t i = s_count - 1; i >= 0; --i) {
        const CScript* script = s_scripts[i];
        const CCode* candidate = script != nullptr ? script->m_pCode : nullptr;
        if (candidate != nullptr && candidate->m_pCode != nullptr && candidate->m_pCode->m_pCode == bytecode &&
            candidate->m_startOffset == 0)
            return s_scripts[i];
    }
    return nullptr;
}

// ---- running ---------------------------------------------------------------------------

bool ExecuteScript(int32_t index, VXObjectBase* self, VXObjectBase* other, int argc, RValue* result,
                   ScriptArgList* args)
{
    CScript* script = GetScript(ReduceIndex(index));
    if (script == nullptr)
        return false;
    CCode* code = script->GetCode();
    // A script without code counts as run: true, and its arguments are left untouched.
    if (code == nullptr || code->m_pCode == nullptr || code->m_pCode->m_size == 0)
        return true;
    // Only values the list really holds are handed over (and consumed).
    RValue* values = args != nullptr ? args->values : nullptr;
    // A negative argc becomes 0 and a list without values hands over nothing, so the scope never
    // consumes more values than the list holds.
    int32_t count = values != nullptr ? argc : 0;
    if (count < 0)
        count = 0;
    if (args != nullptr && count > args->count)
        count = args->count > 0 ? args->count : 0;
    ScriptArgumentScope scope(values, count);
    RunCodeEntry(self, other, code, result);
    return true;
}

void Script_MethodToString(RValue& result, CInstance* self, CInstance*, int, RValue*)
{
    const auto* object = reinterpret_cast<const VXObjectBase*>(self);
    const char* name = nullptr;
    // Only a script reference object has a name; any other self gives plain "function".
    if (object != nullptr && object->m_kind == OBJECT_KIND_SCRIPTREF)
        name = static_cast<const CScriptRef*>(object)->m_name;
    StringBuilder text;
    text.Append("function");
    // An empty name also yields plain "function".
    if (name != nullptr && name[0] != '\0') {
        text.Append(" ");
        text.Append(name);
    }
    SetStringValue(&result, text.Text());
}

bool Script_FindAsset(RValue* result, const char* name)
{
    // Set before the lookup, so every failure leaves -1 in result.
    SetReal(result, -1.0);
    const int32_t index =
        g_ScriptHooks.findAssetByName != nullptr && name != nullptr ? g_ScriptHooks.findAssetByName(name) : -1;
    if (index < 0)
        return false;
    SetReal(result, double(index));
    return true;
}

bool Script_IsMethod(const RValue& v)
{
    return ValueKind(v) == VALUE_OBJECT && v.pObj != nullptr && v.pObj->m_kind == OBJECT_KIND_SCRIPTREF;
}

bool CheckScriptRef(const RValue& value, const char* name)
{
    const uint32_t k = ValueKind(value);
    // Numbers and bools pass as script indices; only a method value is checked for its kind.
    if (k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL || Script_IsMethod(value))
        return true;
    RaiseRuntimeError("%s :: invalid script reference", name);
    return false;
}
