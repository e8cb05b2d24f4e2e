// Calling registered built-ins by name from graphics tests, as the
// interpreter does (the current name set around the call), and reading the
// messages they raise.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "script/ScriptTestSupport.h"
#include "vm/Code_Function.h"

// Calls a registered member with the caller's arguments; its result.
inline RValue CallBuiltin(const char* name, std::vector<RValue> args)
{
    RValue result;
    SetUndefined(&result);
    int32_t index = -1;
    EXPECT_TRUE(FindFunctionIndex(name, &index)) << name;
    const BuiltinEntry* entry = Builtin_At(index);
    if (entry == nullptr)
        return result;
    const char* saved = g_pCurrentBuiltinName;
    g_pCurrentBuiltinName = name;
    try {
        entry->function(result, nullptr, nullptr, int(args.size()), args.data());
    } catch (...) {
        g_pCurrentBuiltinName = saved;
        throw;
    }
    g_pCurrentBuiltinName = saved;
    return result;
}

// The script-test fixture's error state for fixtures that are not script
// tests (a GL fixture): SetUp and TearDown reset it, RaisedBy runs a call and
// gives the message it raised, or "<no error>".
struct ScriptErrors : script_test::ScriptTest {
    using ScriptTest::SetUp;
    using ScriptTest::TearDown;
    void TestBody() override {}
    static std::string RaisedBy(const char* name, std::vector<RValue> args)
    {
        return ErrorOf([&] { CallBuiltin(name, std::move(args)); });
    }
};
