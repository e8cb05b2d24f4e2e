// The library's built-ins as a game reaches them: a game written by the game
// builder goes through both loader passes (whose header pass runs the real
// start-up registration) and its scripts call maths, random, string and date
// built-ins by name, linked through the FUNC chunk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GameBuilder.h"
#include "library/Function_Math.h"
#include "shell/RunnerTestSupport.h"

namespace {

// Arguments are pushed last first; each script returns one built-in's result.
const char* const kLibraryBuiltinsGame =
    "code fmt\n"
    " push.d 2\n conv.d.v\n push.d 5\n conv.d.v\n push.d 3.14159\n conv.d.v\n call.i string_format 3\n ret.v\n"
    "end\n"
    "code placeholders\n"
    " push.s \"b\"\n conv.s.v\n push.s \"a\"\n conv.s.v\n push.s \"{1} {0}\"\n conv.s.v\n call.i string 3\n ret.v\n"
    "end\n"
    "code upper\n"
    " push.s \"abc\"\n conv.s.v\n call.i string_upper 1\n ret.v\n"
    "end\n"
    "code count\n"
    " push.s \"aaaa\"\n conv.s.v\n push.s \"aa\"\n conv.s.v\n call.i string_count 2\n ret.v\n"
    "end\n"
    "code turn\n"
    " push.d 350\n conv.d.v\n push.d 10\n conv.d.v\n call.i angle_difference 2\n ret.v\n"
    "end\n"
    "code epsilon\n"
    " push.d 0.25\n conv.d.v\n call.i math_set_epsilon 1\n popz.v\n"
    " call.i math_get_epsilon 0\n ret.v\n"
    "end\n"
    "code seed\n"
    " push.d -1\n conv.d.v\n call.i random_set_seed 1\n popz.v\n"
    " call.i random_get_seed 0\n ret.v\n"
    "end\n"
    "code day\n"
    " push.d 1\n conv.d.v\n call.i date_set_timezone 1\n popz.v\n"
    " push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n"
    " push.d 2\n conv.d.v\n push.d 1\n conv.d.v\n push.d 1970\n conv.d.v\n"
    " call.i date_create_datetime 6\n call.i date_get_day 1\n ret.v\n"
    "end\n"
    "script fmt fmt\n"
    "script placeholders placeholders\n"
    "script upper upper\n"
    "script count count\n"
    "script turn turn\n"
    "script epsilon epsilon\n"
    "script seed seed\n"
    "script day day\n";

// The fixture's TearDown undoes the state the "epsilon" and "day" scripts change, so that later
// tests in the process start from an epsilon of 0.00001 and local time again.
class LibraryBuiltinsEndToEndTest : public runner_test::RunnerPassTest {
protected:
    void TearDown() override
    {
        // Without this reset the epsilon of 0.25 that the "epsilon" script sets would stay in
        // effect for every later test.
        Math_SetEpsilon(0.00001);
        // The "day" script's date_set_timezone(1) leaves local time off, as the final check shows,
        // so it is switched back on here.
        Date_SetLocalTimeZone(true);
        RunnerPassTest::TearDown();
    }

    // Print hook handed to LoadPasses; it drops every message.
    static void Print(RValue&, CInstance*, CInstance*, int, RValue*) {}

    // Runs one script by name with no arguments, the global object as both self and other, and
    // returns its result as text.
    std::string Run(const char* name)
    {
        const int32_t index = FindScriptByName(name);
        // The check expects every script found here to have an index of at least 100000.
        EXPECT_GE(index, 100000) << name;
        RValue result;
        // The result starts out undefined, so a script that fails to set it still gives a defined
        // value for TextOf and ReleaseValue.
        SetUndefined(&result);
        ScriptArgList list{0, nullptr};
        EXPECT_TRUE(ExecuteScript(index, g_pGlobalObject, g_pGlobalObject, 0, &result, &list)) << name;
        const std::string text = TextOf(result);
        // The text is taken before the value is released, so nothing read from the result outlives
        // it.
        ReleaseValue(&result);
        return text;
    }
};

TEST_F(LibraryBuiltinsEndToEndTest, ScriptsCallLibraryBuiltinsAfterTheRealStartUp)
{
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(std::string("header\n version 17\nend\n") + kLibraryBuiltinsGame, file, errors))
        << (errors.empty() ? "" : errors[0].message);
    std::string log;
    ASSERT_TRUE(LoadPasses(file, "kiln_test_print", Print, &log)) << log;
    // The global scripts hook is set before Script_Prepare runs.
    g_ScriptHooks.globalScripts = Runner_GlobalScripts;
    ASSERT_TRUE(Script_Prepare());

    struct Row {
        const char* script;
        const char* expected;
    } rows[] = {
        {"fmt", "    3.14"}, {"placeholders", "b a"}, {"upper", "ABC"},        {"count", "3"},
        {"turn", "20"},      {"epsilon", "0.25"},     {"seed", "4294967295"}, {"day", "2"},
    };
    // Arguments are pushed last first, so "turn" is angle_difference(10, 350) and gives 20.
    // "count" looks for "aa" in "aaaa" and gives 3, so overlapping matches count. "seed" sets -1
    // and reads back 4294967295, that is 2^32 - 1.
    for (const Row& row : rows)
        EXPECT_EQ(Run(row.script), row.expected) << row.script;
    // These checks read the library's state directly, which shows the script calls changed the
    // same globals that TearDown resets.
    EXPECT_EQ(Math_GetEpsilon(), 0.25);
    EXPECT_FALSE(Date_IsLocalTimeZone());
}

} // namespace
