// Shared fixture of the container tests: the collector set up as a game has
// it (a root container, so proxies are real roots), the ds_* and buffer_*
// built-ins registered as start-up registers them, and every container and
// buffer destroyed before the objects are freed.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "containers/Buffer_Table.h"
#include "containers/Containers_Init.h"
#include "containers/DS_Compare.h"
#include "containers/DS_List.h"
#include "containers/DS_Map.h"
#include "containers/DS_Slots.h"
#include "script/GCTestSupport.h"
#include "vm/Code_Function.h"

namespace containers_test {

using script_test::Int32;
using script_test::Number;
using script_test::Str;
using script_test::Undefined;

inline RValue Text(const char* text)
{
    RValue v;
    MakeStringValue(&v, text);
    return v;
}

class ContainersTest : public script_test::GCTest {
protected:
    void SetUp() override
    {
        GCTest::SetUp();
        FreeBuiltins();
        Containers_RegisterBuiltins();
        g_DsPrecision = 1e-08;
    }

    void TearDown() override
    {
        Containers_EndGame();
        FreeBuiltins();
        GCTest::TearDown();
    }

    // Calls the registered built-in; the arguments are released afterwards
    // (so Text() values may be passed). Script errors are thrown and caught:
    // error() receives the message, "" when none was raised.
    RValue Call(const char* name, std::vector<RValue> args, std::string* error = nullptr)
    {
        int32_t index = -1;
        EXPECT_TRUE(FindFunctionIndex(name, &index)) << name;
        BuiltinFunction fn = nullptr;
        GetBuiltinEntry(index, nullptr, &fn, nullptr);
        RValue result;
        SetUndefined(&result);
        const std::string message = ErrorOf([&] {
            fn(result, nullptr, nullptr, static_cast<int>(args.size()), args.data());
        });
        for (RValue& a : args)
            ReleaseValue(&a);
        if (error != nullptr)
            *error = message == "<no error>" ? "" : message;
        else
            EXPECT_EQ(message, "<no error>") << name;
        return result;
    }

    double Real(const char* name, std::vector<RValue> args)
    {
        RValue r = Call(name, std::move(args));
        const double d = ValueToReal(r);
        ReleaseValue(&r);
        return d;
    }

    std::string Error(const char* name, std::vector<RValue> args)
    {
        std::string error;
        RValue r = Call(name, std::move(args), &error);
        ReleaseValue(&r);
        return error;
    }

    std::string Show(const RValue& v) { return TextOf(v); }
};

} // namespace containers_test
