#include "shell/Runner_Builtins.h"

#include "library/Function_Math.h"
#include "script/Code_Builtin.h"
#include "sequence/Sequence.h"
#include "script/Function_Array.h"
#include "script/Function_Value.h"
#include "script/JS_Object.h"
#include "vm/Code_Function.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableByName.h"
#include "vm/JS_Builtins.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Exec_Methods.h"
#include "vm/VM_Listing.h"

namespace {

// The interpreter's and the object runtime's hooks into the layers below
// them. Installing is idempotent; the order matters only where a later
// installer reads what an earlier one set (the method hooks read the script
// table's hooks).
void InstallInterpreterHooks()
{
    VM_Init();
    VM_InstallHooks();
    Variable_InstallMemberIdHooks();
    Variable_InstallValueBuiltinHooks();
    Script_InstallHooks();
    JS_InstallObjectRuntimeHooks();
    VM_InstallMethodCallHook();
    VM_InstallMethodHooks();
    VM_InstallListingHooks();
}

} // namespace

void RegisterAllFunctions()
{
    // A restart registers everything again from position 0, so that every
    // game of a run sees the same numbering.
    FreeBuiltins();
    InstallInterpreterHooks();

    RegisterMathBuiltins();
    RegisterMiscBuiltins();
    RegisterSequenceBuiltins();
    // The intrinsics close the registration (they take the last positions
    // of their step); they also install the exception hooks.
    RegisterJSBuiltins();
}
