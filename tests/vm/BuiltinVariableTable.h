// A small built-in variable table behind g_BuiltinVariableHooks, standing in
// for the built-in library's: per-instance rows first, then the global rows
// in the order the interpreter relies on (argument_relative, argument,
// argument0 ...).
#pragma once

#include <cstring>

#include "vm/Code_Variable.h"

namespace testvars {

inline constexpr const char* kRows[] = {
    "x", "y", "direction", "image_index",                             // per-instance
    "argument_relative", "argument", "argument0", "argument1", "room",  // global
};
inline constexpr int32_t kRowCount = static_cast<int32_t>(sizeof kRows / sizeof kRows[0]);
inline constexpr int32_t kInstanceCount = 4;

inline int32_t Find(const char* name)
{
    for (int32_t i = 0; i < kRowCount; ++i)
        if (std::strcmp(kRows[i], name) == 0)
            return i;
    return -1;
}
inline const char* Name(int32_t row) { return row >= 0 && row < kRowCount ? kRows[row] : nullptr; }
inline int32_t RowCount() { return kRowCount; }
inline int32_t InstanceCount() { return kInstanceCount; }

// Installs the table for the lifetime of the object, then puts the previous
// hooks back.
class ScopedTable {
public:
    ScopedTable() : saved_(g_BuiltinVariableHooks)
    {
        g_BuiltinVariableHooks = BuiltinVariableHooks{Find, Name, RowCount, InstanceCount};
    }
    ~ScopedTable() { g_BuiltinVariableHooks = saved_; }
    ScopedTable(const ScopedTable&) = delete;
    ScopedTable& operator=(const ScopedTable&) = delete;

private:
    BuiltinVariableHooks saved_;
};

} // namespace testvars
