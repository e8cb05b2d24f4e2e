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

// Installs VM_CallScriptMethod as g_ScriptObjectHooks.callMethod.
void VM_InstallMethodCallHook();
