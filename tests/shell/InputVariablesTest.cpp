// The input rows of the built-in variable table, installed by the runner's
// start-up routine over the input state: range checks on the mouse buttons
// and the key, the typed text's length limit and the last character.
#include <gtest/gtest.h>

#include <string>

#include "library/Variable_BuiltIn.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "script/ScriptTestSupport.h"
#include "shell/IO_Main.h"
#include "shell/Runner_Variables.h"
#include "vm/Code_VariableAccess.h"

namespace {

// The set-up installs the built-in variables only after the input state is initialised and a step
// is started. The tear-down removes them before ending the input state.
class InputVariablesTest : public script_test::ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        IO_Init();
        IO_StartStep();
        Runner_InitBuiltinVariables();
    }
    void TearDown() override
    {
        Runner_EndBuiltinVariables();
        IO_End();
        ScriptTest::TearDown();
    }
    static RValue Get(const char* name)
    {
        RValue out;
        SetUnset(&out);
        // The variable is read whole, with no instance. A failed read is recorded as a test
        // failure, and the value is still returned, left unset.
        EXPECT_TRUE(g_BuiltinVariableAccessHooks.get(FindBuiltinVariable(name), nullptr, ARRAY_INDEX_WHOLE, &out));
        return out;
    }
    static std::string Text(const char* name)
    {
        RValue v = Get(name);
        // The text is copied before the value is released. A value that is not a string reads back
        // as a placeholder that no test expects.
        const char* t = ValueStringText(v);
        std::string text = t != nullptr ? t : "<not a string>";
        ReleaseValue(&v);
        return text;
    }
    static void Set(const char* name, const RValue& value)
    {
        EXPECT_TRUE(g_BuiltinVariableAccessHooks.set(FindBuiltinVariable(name), nullptr, ARRAY_INDEX_WHOLE, &value));
    }
    static void Set(const char* name, double value)
    {
        RValue v;
        SetReal(&v, value);
        Set(name, v);
    }
};

TEST_F(InputVariablesTest, OutOfRangeWritesKeepTheOldValue)
{
    EXPECT_FALSE(BuiltinVariables_IsStandIn(BuiltinRowOwner::Input));
    struct Case {
        const char* name;
        double good;
        double bad[2];
    } cases[] = {{"mouse_button", 2, {0, 6}}, {"mouse_lastbutton", 5, {-1, 6}}, {"keyboard_key", 65, {300, -1}}};
    for (const Case& c : cases) {
        Set(c.name, c.good);
        EXPECT_EQ(Get(c.name).val, c.good) << c.name;
        for (double bad : c.bad) {
            Set(c.name, bad);
            EXPECT_EQ(Get(c.name).val, c.good) << c.name << " " << bad;
        }
    }
    // keyboard_lastkey accepts 300, which keyboard_key refused, so this row has no range check.
    Set("keyboard_lastkey", 300);
    EXPECT_EQ(Get("keyboard_lastkey").val, 300);
}

TEST_F(InputVariablesTest, TypedTextAndLastCharacter)
{
    RValue text;
    MakeStringValue(&text, std::string(2000, 'a').c_str());
    Set("keyboard_string", text);
    ReleaseValue(&text);
    // The 2000 typed characters are cut to the 1024-character limit.
    EXPECT_EQ(Text("keyboard_string"), std::string(1024, 'a'));
    Set("keyboard_string", 5);  // not a string: empties it
    EXPECT_EQ(Text("keyboard_string"), "");

    MakeStringValue(&text, "xyz");
    Set("keyboard_lastchar", text);
    ReleaseValue(&text);
    // Only the first character of "xyz" is kept.
    EXPECT_EQ(Text("keyboard_lastchar"), "x");
    Set("keyboard_lastchar", 7);  // not a string: nothing
    EXPECT_EQ(Text("keyboard_lastchar"), "x");
}

} // namespace
