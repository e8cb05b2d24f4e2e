// A game written by the game builder goes through both loader passes and the
// script preparation, then its scripts run by name: a global script sets a
// global first, scripts call scripts (recursion deep enough to grow the
// interpreter's stack) and get numbers and texts as arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "script/Code_GC.h"
#include "script/ScriptTestSupport.h"
#include "shell/Runner_Load.h"
#include "shell/RunnerTestSupport.h"
#include "support/CaptureStdout.h"
#include "vm/Code_Function.h"
#include "vm/Code_Load.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"

namespace {

using script_test::ScriptTest;

// init (global) sets global.base and reports; fact recurses through its own
// script index; main prints fact(a) (calling fact by name, linked through
// FUNC) and answers base + b; diff3 answers a - b - c (argument order, called
// by its full name); greet joins two texts.
const char* const kGameScriptsGame =
    "code init\n"
    " push.i 100\n pop.v.i global $base$\n"
    " push.s \"init ran\"\n conv.s.v\n call.i kiln_test_print 1\n popz.v\n"
    "end\n"
    "code fact args 1\n"
    " push.v -13 $#0$\n push.d 1\n conv.d.v\n set.v.v le\n bf rec\n push.d 1\n conv.d.v\n ret.v\n"
    "rec:\n"
    " push.v -13 $#0$\n push.v -13 $#0$\n push.d 1\n conv.d.v\n sub.v.v\n call.i 100000 1\n mul.v.v\n ret.v\n"
    "end\n"
    "code main args 2\n"
    " push.v -13 $#0$\n call.i fact 1\n call.i kiln_test_print 1\n popz.v\n"
    " push.v global $base$\n push.v -13 $#1$\n add.v.v\n ret.v\n"
    "end\n"
    "code diff3 args 3\n"
    " push.v -13 $#0$\n push.v -13 $#1$\n sub.v.v\n push.v -13 $#2$\n sub.v.v\n ret.v\n"
    "end\n"
    "code calls\n"  // diff3(10, 4, 1) through a script call
    " push.d 1\n conv.d.v\n push.d 4\n conv.d.v\n push.d 10\n conv.d.v\n call.i ksl_Script_diff3 3\n ret.v\n"
    "end\n"
    "code greet args 1\n"
    " push.s \"hello \"\n conv.s.v\n push.v -13 $#0$\n add.v.v\n ret.v\n"
    "end\n"
    "script fact fact\n"
    "script main main\n"
    "script ksl_Script_diff3 diff3\n"
    "script calls calls\n"
    "script ksl_Script_greet greet\n"
    "global init\n";

std::vector<std::string>& GameScriptsPrinted()
{
    static std::vector<std::string> lines;
    return lines;
}

class GameScriptsEndToEndTest : public runner_test::RunnerPassTest {
protected:
    void SetUp() override
    {
        RunnerPassTest::SetUp();
        GameScriptsPrinted().clear();
    }

    static void Print(RValue&, CInstance*, CInstance*, int argc, RValue* args)
    {
        GameScriptsPrinted().push_back(argc > 0 ? TextOf(args[0]) : "");
    }

    // Both passes and the preparation, as start-up runs them.
    void Load(const std::string& version)
    {
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build("header\n version " + version + "\nend\n" + kGameScriptsGame, file_, errors))
            << (errors.empty() ? "" : errors[0].message);
        std::string log;
        bool ok = LoadPasses(file_, "kiln_test_print", Print, &log);
        g_ScriptHooks.globalScripts = Runner_GlobalScripts;
        ok = ok && Script_Prepare();
        ASSERT_TRUE(ok) << log;
    }

    // Runs the script of that name with the arguments; the result's text.
    std::string Call(const char* name, std::vector<RValue> args)
    {
        const int32_t index = FindScriptByName(name);
        EXPECT_GE(index, 100000) << name;
        ScriptArgList list{int32_t(args.size()), args.data()};
        RValue result;
        SetUndefined(&result);
        EXPECT_TRUE(ExecuteScript(index, g_pGlobalObject, g_pGlobalObject, int(args.size()), &result, &list));
        for (const RValue& a : args)
            EXPECT_EQ(ValueKind(a), VALUE_UNDEFINED) << name << ": the arguments are consumed";
        const std::string text = TextOf(result);
        ReleaseValue(&result);
        return text;
    }

    std::vector<uint8_t> file_;
};

TEST_F(GameScriptsEndToEndTest, ScriptsRunAfterLoadingAndPreparation)
{
    using script_test::Number;
    for (const char* version : {"17", "15"}) {
        SCOPED_TRACE(version);
        Load(version);
        // The global script ran once, before any script.
        EXPECT_EQ(GameScriptsPrinted(), std::vector<std::string>{"init ran"});
        EXPECT_EQ(Script_Count(), 5);
        EXPECT_STREQ(GetScriptName(100004), "greet");

        GameScriptsPrinted().clear();
        EXPECT_EQ(Call("main", {Number(5), Number(7)}), "107");
        EXPECT_EQ(GameScriptsPrinted(), std::vector<std::string>{"120"});
        EXPECT_EQ(Call("diff3", {Number(10), Number(4), Number(1)}), "5");
        EXPECT_EQ(Call("calls", {}), "5");
        RValue world;
        MakeStringValue(&world, "world");
        EXPECT_EQ(Call("greet", {world}), "hello world");

        // Deep recursion grows the interpreter's stack; the result is the
        // product in the same order of multiplication.
        double expected = 1;
        for (int i = 2; i <= 150; ++i)
            expected = i * expected;
        const int32_t fact = FindScriptByName("fact");
        RValue args[1] = {Number(150)};
        ScriptArgList list{1, args};
        RValue result;
        SetUndefined(&result);
        ASSERT_TRUE(ExecuteScript(fact, g_pGlobalObject, g_pGlobalObject, 1, &result, &list));
        EXPECT_EQ(ValueKind(result), VALUE_REAL);
        EXPECT_EQ(result.val, expected);
        EXPECT_EQ(g_pCurrentVMContext, nullptr);

        Script_Free();
        Runner_UnloadGame();
        Variable_FreeTables();
        GC_ReleaseGlobalRoots();
        GC_ResetGenerations();
        GameScriptsPrinted().clear();
    }
}

} // namespace
