// The listing's names from the registry, the variable tables and the strings.
#include "vm/VM_Listing.h"

#include "vm/Code_Function.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Instruction.h"

namespace {

const char* BuiltinName(int32_t index)
{
    const char* name = nullptr;
    if (!GetBuiltinEntry(index, &name, nullptr, nullptr))
        return nullptr;
    return name;
}

const char* VariableName(int32_t id) { return Variable_GetName(id); }

// Read when listed, so a string chunk loaded after start-up is seen.
const char* StringText(int32_t index)
{
    return g_VMHooks.stringText != nullptr ? g_VMHooks.stringText(index) : nullptr;
}

}  // namespace

void VM_InstallListingHooks()
{
    g_VMListingHooks.builtinName = BuiltinName;
    g_VMListingHooks.variableName = VariableName;
    g_VMListingHooks.stringText = StringText;
}
