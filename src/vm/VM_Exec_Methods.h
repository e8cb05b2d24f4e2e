// Runs script methods called from native code: fills the script layer's
// method-call hook so that a function object with a script runs its code in
// a nested ExecuteCode, with a fresh "Locals" struct whose enclosing scope is
// the scope the function captured.
//
// Main thread only.
#pragma once

#include "script/Code_Object.h"

// The method-call hook: a function object with a script runs here; anything
// else goes to the object runtime's own call (JS_CallMethod). Returns 0, 1
// when nothing could be called, or 2 when a caught exception is pending for
// an outer activation.
int VM_CallScriptMethod(VXObjectBase* self, VXObjectBase* other, RValue* result, VXObjectBase* function, int argc,
                        RValue* args);

// The "Arguments" object of the innermost script method run from native code
// (through the method-call hook), or null when its code entry does not ask
// for one (flag bit 0). It is made for the padded
// arguments before the code runs, stays a collector root while the call
// runs, and is left to the collector afterwards (the code may have kept it).
VXObjectBase* VM_CurrentArgumentsObject();

// Installs VM_CallScriptMethod as g_ScriptObjectHooks.callMethod.
void VM_InstallMethodCallHook();

// Points the method values of the value built-ins and the object runtime at
// the script table, the built-in registry and the interpreter's state:
// g_MethodHooks, the method-from-index and valid-index hooks, the statics of
// "@@CopyStatic@@", the pending-catch test after native calls, member names,
// and the "Object" prototype of statics structs. Start-up calls it after
// Script_InstallHooks.
void VM_InstallMethodHooks();
