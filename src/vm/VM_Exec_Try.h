// Throw and try: the script-exception dispatcher and the intrinsics the
// compiler turns try, catch, finally and throw into.
//
// A thrown value becomes the pending exception; the dispatcher looks along
// the active run contexts (innermost first) for the nearest frame holding a
// try record with a catch or a finally, unwinds that context's frames down
// to it and leaves a pending catch that the target's run loop takes after
// the current instruction (inner activations stop first). A value no record
// takes leaves as the native VXKSLException when it is the exception struct,
// else as the runtime error "Unable to find a handler for exception %s\n".
//
// Invariants (main thread only):
// - nothing is unwound before a handler is known to exist: a throw nobody
//   catches leaves every frame in place for the activations' own teardown;
// - try records keep their stack and argument positions as distances from
//   the stack block's end, which growth preserves (the block grows by copying
//   its contents to the top of a larger one);
// - the pending exception holds one counted reference, given up when the
//   next throw replaces it;
// - each frame the dispatcher leaves gives back what its operand stack
//   holds, and the handler's frame what lies above the catch's stack
//   (VM_UnwindRelease, VM_Exec.h): each item once, and never the operands of
//   the instruction in progress, which its handler has given back or passed
//   on before the throw.
#pragma once

#include <cstdint>

#include "script/Code_Builtin.h"
#include "script/Code_Value.h"

// The value being thrown, and whether it is still in flight (set by every
// throw, cleared by "@@finish_catch@@").
extern RValue g_JSPendingException;
extern uint8_t g_JSExceptionInFlight;

// Throws a counted copy of the value. Returns when a try record takes it
// (the pending catch is then set); raises or throws natively otherwise.
void JS_ThrowValue(const RValue* value);
void DispatchScriptException();
// Throws a new "ReferenceError" error object with the message; returns when
// a try record takes it. The interpreter's and the object runtime's
// reference-error hooks.
void JS_ThrowReferenceError(const char* message);
// A runtime error with the text as it is, for interpreter handlers.
void JS_RaiseError(const char* message);

// Registers "@@try_hook@@", "@@try_unhook@@", "@@throw@@",
// "@@finish_catch@@", "@@finish_finally@@" and "exception_unhandled_handler"
// (once per registry) and installs the throw and reference-error hooks.
void RegisterTryBuiltins();
// Puts those hooks back (after a reset of the hook table).
void VM_InstallTryHooks();

// The built-ins themselves (the registry calls them with the interpreter
// stack's argument pointer).
void F_TryHook(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_TryUnhook(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_Throw(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FinishCatch(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_FinishFinally(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ExceptionUnhandledHandler(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
