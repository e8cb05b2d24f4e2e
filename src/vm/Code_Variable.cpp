#include "vm/Code_Variable.h"

#include <cstring>

#include "foundation/MemoryManager.h"
#include "script/Code_Object.h"

BuiltinVariableHooks g_BuiltinVariableHooks;

uint8_t* g_pDeclaredGlobals = nullptr;
int32_t g_DeclaredGlobalsSize = 0;

namespace {

const char* const kUnknownBuiltin = "<unknown built-in variable>";
const char* const kUnknownVariable = "<unknown variable>";

// Newer format: position n holds the name of id 100,000 + n; the map's keys
// are the same copies.
constexpr int32_t kNameArrayGrowth = 8;
constexpr int32_t kNameMapEntries = 128;

struct NameArray {
    char** names = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
};

NameArray g_userNames;
VarNameMap* g_pNameMap = nullptr;

// Older format: one array searched linearly.
NameArray g_oldNames;
bool g_oldFormat = false;
// Set while the tables a VARI chunk started exist.
bool g_tablesExist = false;

// One flag per user id up to VARIABLE_ID_MAX.
constexpr int32_t kMaxDeclaredGlobals = VARIABLE_ID_MAX - VARIABLE_USER_BASE + 1;

// Code-locals records in load order.
CodeLocals* g_pCodeLocals = nullptr;
int32_t g_codeLocalsCount = 0;
int32_t g_codeLocalsCapacity = 0;

char* CopyName(const char* name)
{
    const size_t n = std::strlen(name) + 1;
    char* copy = static_cast<char*>(KILN_ALLOC(n, false));
    std::memcpy(copy, name, n);
    return copy;
}

void NameArray_Free(NameArray& array)
{
    for (int32_t i = 0; i < array.count; ++i)
        KILN_FREE(array.names[i]);
    KILN_FREE(array.names);
    array = NameArray{};
}

void NameArray_Reserve(NameArray& array, int32_t capacity)
{
    if (capacity <= array.capacity)
        return;
    array.names = static_cast<char**>(KILN_REALLOC(array.names, sizeof(char*) * static_cast<size_t>(capacity)));
    std::memset(array.names + array.capacity, 0, sizeof(char*) * static_cast<size_t>(capacity - array.capacity));
    array.capacity = capacity;
}

// Stores a copy of the name at the first free position and answers the
// position. Names are never removed, so that is the position at the count.
int32_t NameArray_Add(NameArray& array, const char* name, int32_t growth)
{
    if (array.count == array.capacity)
        NameArray_Reserve(array, array.capacity + growth);
    const int32_t position = array.count++;
    array.names[position] = CopyName(name);
    return position;
}

void FreeCodeLocals()
{
    for (int32_t i = 0; i < g_codeLocalsCount; ++i)
        KILN_FREE(g_pCodeLocals[i].names);
    KILN_FREE(g_pCodeLocals);
    g_pCodeLocals = nullptr;
    g_codeLocalsCount = 0;
    g_codeLocalsCapacity = 0;
}

void FreeNameMap()
{
    delete g_pNameMap;
    g_pNameMap = nullptr;
}

// The newer tables exist from the first use even when no VARI chunk set them
// up (members may be named before a game is loaded).
VarNameMap& NameMap()
{
    if (g_pNameMap == nullptr)
        g_pNameMap = new VarNameMap(kNameMapEntries);
    return *g_pNameMap;
}

int32_t MapFind(const char* name)
{
    if (g_pNameMap == nullptr)
        return -1;
    const int32_t* id = g_pNameMap->Find(name);
    return id == nullptr ? -1 : *id;
}

// A new user id for a name the map does not hold.
int32_t AddUserName(const char* name, int32_t growth)
{
    VarNameMap& map = NameMap();
    const int32_t position = NameArray_Add(g_userNames, name, growth);
    const int32_t id = VARIABLE_USER_BASE + position;
    map.Insert(g_userNames.names[position], id);
    return id;
}

int32_t OldArrayFind(const char* name)
{
    for (int32_t i = 0; i < g_oldNames.count; ++i) {
        if (std::strcmp(g_oldNames.names[i], name) == 0)
            return VARIABLE_USER_BASE + i;
    }
    return -1;
}

// The member-id lookup that objects use by name. A member created by name
// under a built-in variable's name is stored under the built-in row (as
// Struct_GetOrAddMemberId gives it), so the lookup has to answer that row
// too, or such a member could be written but never found again.
int32_t FindMemberIdHook(const char* name)
{
    const int32_t id = MapFind(name);
    return id >= 0 ? id : Variable_FindBuiltin(name);
}

} // namespace

// ---- built-in variable names -----------------------------------------------------------

int32_t Variable_FindBuiltin(const char* name)
{
    if (name == nullptr || g_BuiltinVariableHooks.find == nullptr)
        return -1;
    const int32_t row = g_BuiltinVariableHooks.find(name);
    return row >= 0 ? row : -1;
}

const char* Variable_BuiltinName(int32_t row)
{
    if (row < 0 || g_BuiltinVariableHooks.name == nullptr)
        return kUnknownBuiltin;
    const char* name = g_BuiltinVariableHooks.name(row);
    return name != nullptr ? name : kUnknownBuiltin;
}

int32_t Variable_BuiltinCount()
{
    return g_BuiltinVariableHooks.rowCount != nullptr ? g_BuiltinVariableHooks.rowCount() : 0;
}

int32_t Variable_BuiltinInstanceCount()
{
    return g_BuiltinVariableHooks.instanceCount != nullptr ? g_BuiltinVariableHooks.instanceCount() : 0;
}

// ---- tables -----------------------------------------------------------------------------

void Variable_InitTables(int32_t globalCount, int32_t nameCapacity, int32_t localCount)
{
    Variable_FreeTables();
    NameArray_Reserve(g_userNames, nameCapacity > 0 ? nameCapacity : 0);
    g_pNameMap = new VarNameMap(kNameMapEntries);
    g_oldFormat = false;
    g_tablesExist = true;
}

void Variable_InitTablesOld()
{
    Variable_FreeTables();
    g_oldFormat = true;
    g_tablesExist = true;
}

void Variable_FreeTables()
{
    // The map's keys are the array's copies: drop the map first.
    FreeNameMap();
    NameArray_Free(g_userNames);
    NameArray_Free(g_oldNames);
    FreeCodeLocals();
    g_oldFormat = false;
    g_tablesExist = false;
}

bool Variable_IsOldFormat() { return g_oldFormat; }

bool Variable_TablesExist() { return g_tablesExist; }

int32_t Variable_FindOrAdd(const char* name)
{
    if (name == nullptr)
        return -1;
    int32_t id = MapFind(name);
    if (id >= 0)
        return id;
    id = Variable_FindBuiltin(name);
    if (id >= 0)
        return id;
    return AddUserName(name, kNameArrayGrowth);
}

int32_t Variable_FindId(const char* name)
{
    return name == nullptr ? -1 : MapFind(name);
}

int32_t Struct_FindMemberId(VXObjectBase* object, const char* name)
{
    return Variable_FindId(name);
}

int32_t Struct_GetOrAddMemberId(const char* name)
{
    // The same steps as the loader's resolution: both hand out the next
    // position, since a position is never freed.
    return Variable_FindOrAdd(name);
}

int32_t Variable_FindIdForScope(const char* name, int32_t scope)
{
    if (name == nullptr)
        return -1;
    const int32_t row = Variable_FindBuiltin(name);
    if (row >= 0)
        return row;
    switch (scope) {
    case 0:
    case 1:
    case 2:
    case 4: return MapFind(name);
    default: return -1;
    }
}

const char* Variable_GetName(int32_t id)
{
    if (id < VARIABLE_USER_BASE)
        return Variable_BuiltinName(id);
    if (g_oldFormat)
        return Variable_GetNameOld(id);
    const int32_t position = id - VARIABLE_USER_BASE;
    if (position < g_userNames.count)
        return g_userNames.names[position];
    if (g_pNameMap != nullptr) {
        for (const auto& slot : *g_pNameMap) {
            if (slot.value == id)
                return slot.key;
        }
    }
    return kUnknownVariable;
}

int32_t Variable_UserNameCount() { return g_userNames.count; }
int32_t Variable_UserNameCapacity() { return g_userNames.capacity; }
const VarNameMap* Variable_NameMap() { return g_pNameMap; }

// ---- older format -------------------------------------------------------------------------

int32_t Variable_FindOrAddOld(const char* name)
{
    if (name == nullptr)
        return -1;
    const int32_t row = Variable_FindBuiltin(name);
    if (row >= 0)
        return row;
    return Variable_FindOrAddGlobalOld(name);
}

int32_t FindGlobalVarNameOld(const char* name)
{
    return name == nullptr ? -1 : OldArrayFind(name);
}

int32_t Variable_FindOrAddGlobalOld(const char* name)
{
    if (name == nullptr)
        return -1;
    const int32_t id = OldArrayFind(name);
    if (id >= 0)
        return id;
    return VARIABLE_USER_BASE + NameArray_Add(g_oldNames, name, 1);
}

const char* Variable_GetNameOld(int32_t id)
{
    if (id < VARIABLE_USER_BASE || id - VARIABLE_USER_BASE >= g_oldNames.count)
        return kUnknownVariable;
    return g_oldNames.names[id - VARIABLE_USER_BASE];
}

// ---- locals of code entries -------------------------------------------------------------

bool Variable_AddCodeLocals(const char* codeName, int32_t count, const CodeLocalName* locals)
{
    if (count < 0 || (count > 0 && locals == nullptr))
        return false;
    if (g_codeLocalsCount == g_codeLocalsCapacity) {
        const int32_t capacity = g_codeLocalsCapacity == 0 ? 16 : g_codeLocalsCapacity * 2;
        g_pCodeLocals = static_cast<CodeLocals*>(
            KILN_REALLOC(g_pCodeLocals, sizeof(CodeLocals) * static_cast<size_t>(capacity)));
        g_codeLocalsCapacity = capacity;
    }
    CodeLocals& record = g_pCodeLocals[g_codeLocalsCount++];
    record.codeName = codeName;
    record.count = count;
    record.names = nullptr;
    if (count > 0) {
        record.names = static_cast<const char**>(KILN_ALLOC(sizeof(const char*) * static_cast<size_t>(count), true));
        for (int32_t i = 0; i < count; ++i) {
            if (locals[i].slot < static_cast<uint32_t>(count))
                record.names[locals[i].slot] = locals[i].name;
        }
    }
    return true;
}

int32_t Variable_CodeLocalsCount() { return g_codeLocalsCount; }

const CodeLocals* Variable_GetCodeLocals(int32_t index)
{
    return (index >= 0 && index < g_codeLocalsCount) ? &g_pCodeLocals[index] : nullptr;
}

// ---- declared globals ---------------------------------------------------------------------

void Variable_MarkGlobalDeclared(int32_t id)
{
    if (id < VARIABLE_USER_BASE || id > VARIABLE_ID_MAX)
        return;
    const int32_t index = id - VARIABLE_USER_BASE;
    if (index >= g_DeclaredGlobalsSize) {
        // Grow in whole steps until the id fits: one step alone would leave
        // an id more than a step past the end outside the array.
        const int32_t steps = (index - g_DeclaredGlobalsSize) / DECLARED_GLOBALS_GROWTH + 1;
        const int32_t size = g_DeclaredGlobalsSize + steps * DECLARED_GLOBALS_GROWTH;
        g_pDeclaredGlobals = static_cast<uint8_t*>(KILN_REALLOC(g_pDeclaredGlobals, static_cast<size_t>(size)));
        std::memset(g_pDeclaredGlobals + g_DeclaredGlobalsSize, 0, static_cast<size_t>(size - g_DeclaredGlobalsSize));
        g_DeclaredGlobalsSize = size;
    }
    g_pDeclaredGlobals[index] = 1;
}

void Variable_InitDeclaredGlobals()
{
    Variable_ResetDeclaredGlobals(DECLARED_GLOBALS_INITIAL);
}

bool Variable_ResetDeclaredGlobals(int32_t size)
{
    if (size > kMaxDeclaredGlobals)
        return false;
    Variable_FreeDeclaredGlobals();
    if (size > 0) {
        g_pDeclaredGlobals = static_cast<uint8_t*>(KILN_ALLOC(static_cast<size_t>(size), true));
        g_DeclaredGlobalsSize = size;
    }
    return true;
}

void Variable_FreeDeclaredGlobals()
{
    KILN_FREE(g_pDeclaredGlobals);
    g_pDeclaredGlobals = nullptr;
    g_DeclaredGlobalsSize = 0;
}

// ---- hooks for collected objects ---------------------------------------------------------

void Variable_InstallMemberIdHooks()
{
    g_ScriptObjectHooks.findMemberId = FindMemberIdHook;
    g_ScriptObjectHooks.getOrAddMemberId = Struct_GetOrAddMemberId;
}
