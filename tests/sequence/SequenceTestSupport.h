// Fixture of the sequence tests: a game made by the game builder goes through
// the real loader passes (whose header pass runs the start-up registration),
// built-ins are called by name as scripts call them, console lines are
// captured, and a test built-in serves as the time sources' callback.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "script/Code_Main.h"
#include "sequence/TimeSource.h"
#include "shell/RunnerTestSupport.h"
#include "support/CaptureStdout.h"
#include "world/Instance_Class.h"

namespace sequence_test {

// A value the test owns.
struct Value {
    RValue v;
    Value() { SetUndefined(&v); }
    explicit Value(double d) { SetReal(&v, d); }
    explicit Value(int i) { SetReal(&v, i); }
    explicit Value(const char* text) { MakeStringValue(&v, text); }
    Value(const Value& o) { CopyValue(&v, &o.v); }
    Value& operator=(const Value& o)
    {
        if (this != &o) {
            ReleaseValue(&v);
            CopyValue(&v, &o.v);
        }
        return *this;
    }
    ~Value() { ReleaseValue(&v); }
};

// An array value of numbers and texts.
inline Value ArrayOf(std::initializer_list<Value> items)
{
    Value a;
    RefDynamicArrayOfRValue* array = CreateArray();
    a.v.pArray = array;
    a.v.flags = 0;
    a.v.kind = VALUE_ARRAY;
    if (items.size() > 0 && Array_SetLength(array, int64_t(items.size()))) {
        size_t i = 0;
        for (const Value& item : items)
            CopyValue(&array->m_items[i++], &item.v);
    }
    return a;
}

class SequenceTest : public runner_test::RunnerPassTest {
protected:
    void SetUp() override
    {
        RunnerPassTest::SetUp();
        // A load error of an earlier test asked the game to quit.
        NewRoomCode = -1;
        Calls() = 0;
        Action() = nullptr;
        LastArgs().clear();
    }
    void TearDown() override
    {
        Action() = nullptr;
        TimeSource_SetClock(nullptr);
        RunnerPassTest::TearDown();
    }

    static int& Calls()
    {
        static int calls = 0;
        return calls;
    }
    // Run inside the callback (may destroy or create sources).
    static std::function<void()>& Action()
    {
        static std::function<void()> action;
        return action;
    }
    static std::vector<std::string>& LastArgs()
    {
        static std::vector<std::string> args;
        return args;
    }
    static void Callback(RValue&, CInstance*, CInstance*, int argc, RValue* args)
    {
        ++Calls();
        LastArgs().clear();
        for (int i = 0; i < argc; ++i)
            LastArgs().push_back(TextOf(args[i]));
        if (Action())
            Action()();
    }

    // Builds and loads the game (the header of a layered game is added);
    // the callback built-in is registered between the passes.
    bool Load(const std::string& body, std::string* log = nullptr)
    {
        std::vector<GameBuilderError> errors;
        file_.clear();
        if (!GameBuilder_Build("header\n version 17\n major 2\nend\n" + body, file_, errors)) {
            ADD_FAILURE() << "line " << errors[0].line << ": " << errors[0].message;
            return false;
        }
        std::string output;
        const bool ok = LoadPasses(file_, "kiln_test_callback", Callback, &output);
        if (log != nullptr)
            *log = output;
        return ok;
    }

    // Unloads the game loaded last, so that another may be loaded in the
    // same test (the game goes before its bytes do).
    void UnloadForNextLoad()
    {
        Script_Free();
        Runner_UnloadGame();
        Variable_FreeTables();
        if (g_pGlobalObject != nullptr)
            GC_ReleaseGlobalRoots();
        ResetErrorState();
    }

    // The callback as a number naming the test built-in.
    static Value CallbackValue()
    {
        int32_t index = -1;
        EXPECT_TRUE(FindFunctionIndex("kiln_test_callback", &index));
        return Value(double(index));
    }

    // Calls a registered built-in by name; console output goes to *console.
    static Value Call(const char* name, std::initializer_list<Value> args, std::string* console = nullptr)
    {
        int32_t index = -1;
        EXPECT_TRUE(FindFunctionIndex(name, &index)) << name;
        const char* n = nullptr;
        BuiltinFunction f = nullptr;
        int32_t argc = 0;
        EXPECT_TRUE(GetBuiltinEntry(index, &n, &f, &argc)) << name;
        std::vector<RValue> a;
        for (const Value& v : args) {
            RValue c;
            CopyValue(&c, &v.v);
            a.push_back(c);
        }
        if (a.empty())
            a.push_back(RValue{});
        Value result;
        g_pCurrentBuiltinName = name;
        CaptureStdout capture;
        try {
            f(result.v, nullptr, nullptr, int(args.size()), a.data());
        } catch (...) {
            const std::string out = capture.Finish();
            if (console != nullptr)
                *console = out;
            for (size_t i = 0; i < args.size(); ++i)
                ReleaseValue(&a[i]);
            throw;
        }
        const std::string out = capture.Finish();
        if (console != nullptr)
            *console = out;
        for (size_t i = 0; i < args.size(); ++i)
            ReleaseValue(&a[i]);
        return result;
    }

    static double Num(const Value& v) { return ValueToReal(v.v); }
    static bool IsUndefined(const Value& v) { return ValueKind(v.v) == VALUE_UNDEFINED; }
    static std::string Text(const Value& v) { return TextOf(v.v); }

    // One frame tick and step of the given lengths in microseconds (the
    // clock is this fixture's, advanced by the frame length).
    static int64_t& Now()
    {
        static int64_t now = 0;
        return now;
    }
    static int64_t Clock() { return Now(); }
    void UseClock()
    {
        Now() = 1000000;
        TimeSource_SetClock(Clock);
        TimeSource_FrameTick();  // the first tick measures from here
    }
    static void Frame(int64_t frame, int64_t deltaTime)
    {
        Now() += frame;
        TimeSource_FrameTick();
        TimeSource_StepPhase(deltaTime);
    }

    std::vector<uint8_t> file_;
};

} // namespace sequence_test
