// Calling the container built-ins from a benchmark: the registered
// function by name, and one call with its result released.
#pragma once

#include <cstdio>
#include <initializer_list>

#include "containers/Containers_Init.h"
#include "script/Code_Value.h"
#include "vm/Code_Function.h"

namespace containers_bench {

inline BuiltinFunction Fn(const char* name)
{
    static bool registered = false;
    if (!registered) {
        Containers_RegisterBuiltins();
        registered = true;
    }
    int32_t index = -1;
    FindFunctionIndex(name, &index);
    BuiltinFunction fn = nullptr;
    GetBuiltinEntry(index, nullptr, &fn, nullptr);
    if (fn == nullptr)
        std::fprintf(stderr, "no built-in %s\n", name);
    return fn;
}

inline RValue Num(double d)
{
    RValue v;
    SetReal(&v, d);
    return v;
}

// One call of a built-in; the result is released and its number returned.
struct Builtin {
    BuiltinFunction fn;
    explicit Builtin(const char* name) : fn(Fn(name)) {}
    double operator()(std::initializer_list<RValue> args) const
    {
        RValue a[8];
        int n = 0;
        for (const RValue& v : args)
            a[n++] = v;
        RValue result;
        SetUndefined(&result);
        fn(result, nullptr, nullptr, n, a);
        const double d = ValueKind(result) == VALUE_REAL ? result.val : 0.0;
        ReleaseValue(&result);
        return d;
    }
};

} // namespace containers_bench
