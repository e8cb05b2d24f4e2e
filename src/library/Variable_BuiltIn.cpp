/*
 * Owns the built-in variable rows in a fixed array, plus a hash map from name to row id, and gives
 * the interpreter function pointers into them. InitBuiltinVariables clears any previous table and
 * runs the per-instance registration list, then the global one. Each RegisterBuiltinVariable call
 * appends one row and one map entry, and the hooks are installed only after both lists finish.
 * EndBuiltinVariables frees everything and empties both hook sets. Every lookup by id is checked
 * against the rows in use and answers null, -1 or false outside them.
 */
#include "library/Variable_BuiltIn.h"

#include <cstring>

#include "foundation/Hash.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableAccess.h"

// Array sizes on the interpreter's side are built from BUILTIN_VARIABLE_MAX_ROWS, so the build
// fails if the two limits drift apart.
static_assert(BUILTIN_VARIABLE_TABLE_SIZE == BUILTIN_VARIABLE_MAX_ROWS,
              "the interpreter and the table agree on the row limit");

// Reset to 0 together with the table; InstanceRowCount hands it to the interpreter as the number
// of per-instance rows.
int32_t FirstGlobalBuiltinId = 0;

namespace {

constexpr const char* kUnknownName = "<unknown built-in variable>";
// The name map starts with 128 buckets.
constexpr int32_t kNameMapBuckets = 128;

// Slots at and past g_count stay zero-filled until a registration claims them.
BuiltinVariableEntry g_rows[BUILTIN_VARIABLE_TABLE_SIZE];
int32_t g_count = 0;
// Name -> id. Keys point at the rows' own name copies; the map compares the
// whole text, not only the 31-bit hash.
Hash<const char*, int32_t>* g_names = nullptr;

// ---- the interpreter's hooks --------------------------------------------------------------

const char* RowName(int32_t id) { return id >= 0 && id < g_count ? g_rows[id].name : nullptr; }
int32_t RowCount() { return g_count; }
int32_t InstanceRowCount() { return FirstGlobalBuiltinId; }

// Ids outside the rows in use, and rows without a getter, answer false without touching out.
bool RowGet(int32_t id, VXObjectBase* self, int32_t index, RValue* out)
{
    if (id < 0 || id >= g_count || g_rows[id].getter == nullptr)
        return false;
    return g_rows[id].getter(self, index, out);
}

// can_set is 1 exactly when a setter was registered, so RowSet never calls a null setter.
bool RowHasSetter(int32_t id) { return id >= 0 && id < g_count && g_rows[id].can_set != 0; }

bool RowSet(int32_t id, VXObjectBase* self, int32_t index, const RValue* value)
{
    if (!RowHasSetter(id))
        return false;
    return g_rows[id].setter(self, index, value);
}

// The name hooks include FindBuiltinVariable, so the interpreter resolves names through the same
// map this file fills.
void InstallHooks()
{
    g_BuiltinVariableHooks = BuiltinVariableHooks{FindBuiltinVariable, RowName, RowCount, InstanceRowCount};
    g_BuiltinVariableAccessHooks = BuiltinVariableAccessHooks{RowGet, RowHasSetter, RowSet};
}

// Walks every slot rather than only the count; slots never used hold null names from the zero
// fill.
void FreeRows()
{
    for (int32_t i = 0; i < BUILTIN_VARIABLE_TABLE_SIZE; ++i)
        KILN_FREE(g_rows[i].name);
    memset(g_rows, 0, sizeof g_rows);
    g_count = 0;
    FirstGlobalBuiltinId = 0;
    delete g_names;
    g_names = nullptr;
}

} // namespace

void InitBuiltinVariables()
{
    // Freeing first lets a restart rebuild from id 0, so each row gets the same id as before.
    FreeRows();
    g_names = new Hash<const char*, int32_t>(kNameMapBuckets);
    RegisterInstanceBuiltinVariables();
    RegisterGlobalBuiltinVariables();
    // Installed last, so the interpreter's hooks point at a fully registered table.
    InstallHooks();
}

void EndBuiltinVariables()
{
    FreeRows();
    g_BuiltinVariableHooks = BuiltinVariableHooks{};
    g_BuiltinVariableAccessHooks = BuiltinVariableAccessHooks{};
}

void RegisterBuiltinVariable(const char* name, BuiltinVariableGetter getter, BuiltinVariableSetter setter)
{
    // A full table shows the message and changes nothing, so later ids are not shifted.
    if (g_count >= BUILTIN_VARIABLE_TABLE_SIZE) {
        ShowMessage("INTERNAL ERROR: Adding too many variables");
        return;
    }
    // Every row needs a name and a getter: the interpreter calls the getter
    // of any row it reaches without asking.
    if (name == nullptr || getter == nullptr)
        return;
    // Creates the map lazily when a registration arrives before InitBuiltinVariables has made one.
    if (g_names == nullptr)
        g_names = new Hash<const char*, int32_t>(kNameMapBuckets);
    BuiltinVariableEntry& row = g_rows[g_count];
    // Drops any name a previous use of this slot left behind before storing the new copy.
    KILN_FREE(row.name);
    row.name = DupString(name);
    row.getter = getter;
    row.setter = setter;
    row.can_set = setter != nullptr ? 1 : 0;
    // The key is the row's own copy, so the caller's name buffer need not outlive the call.
    g_names->Insert(row.name, g_count);
    ++g_count;
}

int32_t FindBuiltinVariable(const char* name)
{
    if (name == nullptr || g_names == nullptr)
        return -1;
    // The map compares whole names, so a different name with the same hash answers -1.
    const int32_t* id = g_names->Find(name);
    return id != nullptr ? *id : -1;
}

const char* BuiltinVariableName(int32_t id)
{
    // Null from RowName means the id is outside the rows in use.
    const char* name = RowName(id);
    return name != nullptr ? name : kUnknownName;
}

int32_t BuiltinVariableCount() { return g_count; }

const BuiltinVariableEntry* BuiltinVariableRow(int32_t id) { return id >= 0 && id < g_count ? &g_rows[id] : nullptr; }
