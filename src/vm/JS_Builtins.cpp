/*
 * Installs the try hooks of the exception dispatcher, then registers the script intrinsics and
 * test-harness helpers one after another. Registry positions follow this order, so inserting,
 * removing or reordering a line renumbers every later intrinsic.
 */
#include "vm/JS_Builtins.h"

#include "script/JS_Object.h"
#include "vm/Code_Function.h"
#include "vm/VM_Exec_Try.h"

void RegisterJSBuiltins()
{
    // The hooks are installed before any intrinsic is registered.
    VM_InstallTryHooks();
    RegisterBuiltin("@@NewKSLObject@@", F_JSNewKSLObject, 0);
    RegisterBuiltin("@@NewKSLArray@@", F_JSNewKSLArray, 0);
    RegisterBuiltin("@@This@@", F_JSThis, 0);
    RegisterBuiltin("@@Global@@", F_JSGlobal, 0);
    RegisterBuiltin("@@try_hook@@", F_TryHook, 2);
    RegisterBuiltin("@@try_unhook@@", F_TryUnhook, 0);
    RegisterBuiltin("@@throw@@", F_Throw, 1);
    RegisterBuiltin("@@finish_catch@@", F_FinishCatch, 0);
    RegisterBuiltin("@@finish_finally@@", F_FinishFinally, 0);
    RegisterBuiltin("$PRINT", F_JSPrint, 1);
    // F_JSFail is registered under four names, each with one argument, and every alias takes its
    // own registry position.
    RegisterBuiltin("$FAIL", F_JSFail, 1);
    RegisterBuiltin("$ERROR", F_JSFail, 1);
    RegisterBuiltin("ERROR", F_JSFail, 1);
    RegisterBuiltin("testFailed", F_JSFail, 1);
    RegisterBuiltin("@@typeof@@", F_JSTypeof, 1);
    RegisterBuiltin("@@new@@", F_JSNew, 1);
    RegisterBuiltin("@@delete@@", F_JSDelete, 1);
    RegisterBuiltin("exception_unhandled_handler", F_ExceptionUnhandledHandler, 1);
    RegisterBuiltin("@@instanceof@@", F_JSInstanceof, 2);
    RegisterBuiltin("@@Null@@", F_JSNull, 0);
    RegisterBuiltin("@@NullObject@@", F_JSNullObject, 0);
    RegisterBuiltin("@@Other@@", F_JSOther, 0);
    RegisterBuiltin("@@GetInstance@@", F_JSGetInstance, 1);
    RegisterBuiltin("@@GlobalScope@@", F_JSGlobalScope, 0);
    RegisterBuiltin("@@NewObject@@", F_JSNewObject, 0);
    RegisterBuiltin("@@NewProperty@@", F_JSNewProperty, 0);
    RegisterBuiltin("@@CopyStatic@@", F_JSCopyStatic, 1);
}
