// Error objects: the structs the interpreter throws for missing variables
// and constructors (class "ReferenceError"). Each is an extensible struct of
// class "Error" with "message", "name" and "callstack" members and, in slot
// 0, a prototype-like struct whose "constructor" leads back to the error.
#pragma once

#include <cstdint>

#include "script/Code_Value.h"

// out = a new error object of the class. The class prototype becomes its
// prototype (null for every class the system makes); the message is
// argument 0 read as text when argc is at least 1, else the empty text.
void JS_CreateError(const char* className, VXObjectBase* classPrototype, RValue* out, int argc, RValue* args);
