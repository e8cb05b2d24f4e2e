// The shape every built-in function shares, whichever family it belongs to:
// values and arrays here, the interpreter's registry and the library above.
#pragma once

#include <cstdint>

struct RValue;
class CInstance;

// Signature of a built-in: writes its result into result.
using BuiltinFunction = void (*)(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);

// One registry entry: name (a literal, never copied), function, and the number
// of arguments the function takes (-1: a variable count).
struct BuiltinEntry {
    const char* name;
    BuiltinFunction function;
    int32_t argc;
};
