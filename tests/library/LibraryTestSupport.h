// Shared fixture of the library tests: the maths and misc families registered
// into a fresh registry, built-ins called by name (as the interpreter calls
// them, with the current built-in's name set for error texts), and Python 3 as
// the outside reference, run with chosen environment variables.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "library/Function_Math.h"
#include "script/ScriptTestSupport.h"
#include "support/Subprocess.h"
#include "vm/Code_Function.h"
#include "vm/VM_Exec.h"

namespace library_test {

using script_test::Number;

// A value the test owns: released when it goes.
struct Owned {
    RValue v;
    Owned() { SetUndefined(&v); }
    ~Owned() { ReleaseValue(&v); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& o) noexcept : v(o.v) { SetUndefined(&o.v); }
};

inline RValue Text(const char* text)
{
    RValue v;
    MakeStringValue(&v, text);
    return v;
}

class LibraryTest : public script_test::ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        savedEpsilon_ = Math_GetEpsilon();
        FreeBuiltins();
        RegisterMathBuiltins();
        RegisterMiscBuiltins();
    }
    void TearDown() override
    {
        FreeBuiltins();
        g_MathEpsilon = savedEpsilon_;
        g_RandomSeedLocked = false;
        g_LibraryClock = LibraryClock{};
        Date_SetLocalTimeZone(true);
        ScriptTest::TearDown();
    }

    // Calls the registered built-in with the arguments, which the call
    // consumes (strings among them are released afterwards).
    static Owned Call(const char* name, std::vector<RValue> args)
    {
        int32_t index = -1;
        EXPECT_TRUE(FindFunctionIndex(name, &index)) << name;
        Owned result;
        const BuiltinEntry* entry = Builtin_At(index);
        if (entry == nullptr)
            return result;
        struct Release {
            std::vector<RValue>& a;
            ~Release()
            {
                for (RValue& v : a)
                    ReleaseValue(&v);
            }
        } release{args};
        const char* saved = g_pCurrentBuiltinName;
        g_pCurrentBuiltinName = name;
        try {
            entry->function(result.v, nullptr, nullptr, static_cast<int>(args.size()), args.data());
        } catch (...) {
            g_pCurrentBuiltinName = saved;
            throw;
        }
        g_pCurrentBuiltinName = saved;
        return result;
    }

    static double Real(const char* name, std::vector<RValue> args)
    {
        Owned r = Call(name, std::move(args));
        EXPECT_TRUE(ValueKind(r.v) == VALUE_REAL || ValueKind(r.v) == VALUE_BOOL) << name << " kind " << ValueKind(r.v);
        return ValueToReal(r.v);
    }

    static std::string Str(const char* name, std::vector<RValue> args)
    {
        Owned r = Call(name, std::move(args));
        EXPECT_EQ(ValueKind(r.v), VALUE_STRING) << name;
        const char* t = ValueStringText(r.v);
        return t != nullptr ? t : "";
    }

    // The message of the error the call raises, "<no error>" when none.
    static std::string Raised(const char* name, std::vector<RValue> args)
    {
        return ErrorOf([&] { Call(name, std::move(args)); });
    }

    // The elements' texts of an array result, or "<not an array>".
    static std::vector<std::string> Texts(const RValue& v)
    {
        if (ValueKind(v) != VALUE_ARRAY || v.pArray == nullptr)
            return {"<not an array>"};
        std::vector<std::string> out;
        for (int32_t i = 0; i < v.pArray->m_length; ++i)
            out.push_back(TextOf(v.pArray->m_items[i]));
        return out;
    }

private:
    double savedEpsilon_ = 0.00001;
};

// Runs a Python 3 script with environment assignments in front ("TZ=UTC").
inline SubprocessResult RunPython(const std::string& script, const std::string& input, const std::string& env = {})
{
    std::string path = ::testing::TempDir() + "kiln_libref_XXXXXX.py";
    const int fd = mkstemps(path.data(), 3);
    if (fd < 0)
        return SubprocessResult{false, {}, "mkstemps failed under " + ::testing::TempDir()};
    close(fd);
    std::ofstream(path) << script;
    SubprocessResult result = RunSubprocess(env + (env.empty() ? "" : " ") + "python3 '" + path + "'", input);
    std::remove(path.c_str());
    return result;
}

// Sets an environment variable for the scope of the object and puts the old
// value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

} // namespace library_test
