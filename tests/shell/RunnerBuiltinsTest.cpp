// Start-up registration: every family of built-ins that exists lands in the
// registry in its fixed order, the language intrinsics last and in their own
// order, a second registration (a restart) numbers everything the same, and
// the interpreter's hooks are in place afterwards.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "containers/Containers_Init.h"
#include "graphics/Function_Graphics.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "script/Function_Array.h"
#include "script/Function_Value.h"
#include "script/JS_Object.h"
#include "shell/Run_Frame.h"
#include "shell/Runner_Builtins.h"
#include "vm/Extension_Builtins.h"
#include "vm/Code_Function.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Exec_Methods.h"
#include "vm/VM_Exec_Try.h"
#include "vm/Code_VariableAccess.h"
#include "vm/Script_Main.h"
#include "world/World.h"

namespace {

using Entry = std::tuple<std::string, BuiltinFunction, int32_t>;

std::vector<Entry> Registry()
{
    std::vector<Entry> entries;
    for (int32_t i = 0; i < g_BuiltinCount; ++i)
        entries.emplace_back(g_pBuiltins[i].name, g_pBuiltins[i].function, g_pBuiltins[i].argc);
    return entries;
}

int32_t IndexOf(const char* name)
{
    int32_t index = -1;
    EXPECT_TRUE(FindFunctionIndex(name, &index)) << name;
    return index;
}

// The hook tables start-up writes, put back afterwards for the other tests
// of the process.
class RunnerBuiltinsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        FreeBuiltins();
        ValueBuiltins_ReleaseRoots();
        g_ScriptObjectHooks = scriptObject_;
        g_JSObjectHooks = jsObject_;
        g_VMHooks = vm_;
        g_VMCallHooks = vmCall_;
        g_ValueBuiltinHooks = valueBuiltin_;
        g_MethodHooks = method_;
        g_ArrayHooks = array_;
        g_FunctionLookupHooks = lookup_;
        g_ScriptErrorHooks = error_;
        g_GCHooks = gc_;
        g_VariableInstanceHooks = variableInstance_;
        g_ScriptHooks = script_;
    }

    ScriptObjectHooks scriptObject_ = g_ScriptObjectHooks;
    JSObjectHooks jsObject_ = g_JSObjectHooks;
    VMHooks vm_ = g_VMHooks;
    VMCallHooks vmCall_ = g_VMCallHooks;
    ValueBuiltinHooks valueBuiltin_ = g_ValueBuiltinHooks;
    MethodHooks method_ = g_MethodHooks;
    ArrayHooks array_ = g_ArrayHooks;
    FunctionLookupHooks lookup_ = g_FunctionLookupHooks;
    ScriptErrorHooks error_ = g_ScriptErrorHooks;
    GCHooks gc_ = g_GCHooks;
    VariableInstanceHooks variableInstance_ = g_VariableInstanceHooks;
    ScriptHooks script_ = g_ScriptHooks;
};

TEST_F(RunnerBuiltinsTest, EveryFamilyResolvesInItsFixedOrder)
{
    RegisterAllFunctions();
    // Every value and array built-in is registered exactly once, by the maths
    // family (kind tests, methods, arrays, weak references) or the misc
    // family (variables by name, the collector).
    for (const BuiltinEntry* table : {g_ValueBuiltins, g_ArrayBuiltins}) {
        const int32_t count = table == g_ValueBuiltins ? g_ValueBuiltinCount : g_ArrayBuiltinCount;
        for (int32_t i = 0; i < count; ++i) {
            const BuiltinEntry* entry = Builtin_At(IndexOf(table[i].name));
            ASSERT_NE(entry, nullptr) << table[i].name;
            EXPECT_EQ(entry->function, table[i].function) << table[i].name;
            EXPECT_EQ(entry->argc, table[i].argc) << table[i].name;
        }
    }
    constexpr int32_t maths = 151;  // kind tests to weak references
    // The drawing family's built members: window and display, screen shots,
    // colour, primitives, vector-sprite anti-aliasing.
    constexpr int32_t graphics = 58 + 4 + 24 + 44 + 3;
    constexpr int32_t tags = 8;  // the asset tags of the resource family
    constexpr int32_t cameras = 47;  // the "3D.." family's camera and view built-ins
    constexpr int32_t misc = 1 + 22 + 43;  // debug output, variables and collector, dates
    constexpr int32_t time = 21;  // time sources, call_later
    const int32_t containers = Containers_BuiltinCount();  // ds_*, then buffer_*
    const int32_t extensions = g_ExtensionBuiltinCount;
    constexpr int32_t intrinsics = 27;
    // The world's stand-ins come after the intrinsics.
    ASSERT_EQ(g_BuiltinCount, maths + graphics + tags + cameras + misc + time + containers + extensions + intrinsics +
                                  World_StandInBuiltinCount() + Run_StandInBuiltinCount());

    struct Row {
        const char* name;
        int32_t index;
    } rows[] = {
        {"is_bool", 0},
        {"is_real", 1},
        {"instanceof", 21},
        {"array_length", 22},
        {"@@array_set_owner@@", 43},
        {"random", 44},
        {"randomise", 51},
        {"abs", 52},
        {"choose", 86},
        {"string", 91},
        {"ptr", 93},
        {"string_format", 94},
        {"string_foreach", 133},
        {"point_distance", 134},
        {"angle_difference", 147},
        {"weak_ref_create", 148},
        {"weak_ref_any_alive", 150},
        {"display_get_width", maths},
        {"screen_save", maths + 58},
        {"draw_set_color", maths + 62},
        {"draw_vertex_texture_colour", maths + 58 + 4 + 24 + 44 - 1},
        {"draw_enable_swf_aa", maths + graphics - 3},
        {"draw_get_swf_aa_level", maths + graphics - 1},
        {"tag_get_asset_ids", maths + graphics},
        {"asset_clear_tags", maths + graphics + tags - 1},
        {"camera_create", maths + graphics + tags},
        {"view_set_surface_id", maths + graphics + tags + cameras - 1},
        {"show_debug_message", maths + graphics + tags + cameras},
        {"variable_global_exists", maths + graphics + tags + cameras + 1},
        {"gc_get_target_frame_time", maths + graphics + tags + cameras + 22},
        {"date_current_datetime", maths + graphics + tags + cameras + 23},
        {"date_get_timezone", maths + graphics + tags + cameras + misc - 1},
        {"time_source_create", maths + graphics + tags + cameras + misc},
        {"call_cancel", maths + graphics + tags + cameras + misc + time - 1},
        {"ds_set_precision", maths + graphics + tags + cameras + misc + time},
        {"extension_exists", maths + graphics + tags + cameras + misc + time + containers},
        {"extension_get_option_names", maths + graphics + tags + cameras + misc + time + containers + extensions - 1},
        {"@@NewKSLObject@@", maths + graphics + tags + cameras + misc + time + containers + extensions},
        {"@@try_hook@@", maths + graphics + tags + cameras + misc + time + containers + extensions + 4},
        {"$PRINT", maths + graphics + tags + cameras + misc + time + containers + extensions + 9},
        {"testFailed", maths + graphics + tags + cameras + misc + time + containers + extensions + 13},
        {"exception_unhandled_handler", maths + graphics + tags + cameras + misc + time + containers + extensions + 17},
        {"@@CopyStatic@@", maths + graphics + tags + cameras + misc + time + containers + extensions + intrinsics - 1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(IndexOf(row.name), row.index) << row.name;
    // The four failure names share one function; every other name is its own.
    const BuiltinEntry* fail = Builtin_At(IndexOf("$FAIL"));
    ASSERT_NE(fail, nullptr);
    for (const char* name : {"$ERROR", "ERROR", "testFailed"})
        EXPECT_EQ(Builtin_At(IndexOf(name))->function, fail->function) << name;
    // The drawing family's step installs the frame tick's services for it
    // (the window installs its own when it opens).
    EXPECT_NE(g_GraphicsShellHooks.requestGraphicsReset, nullptr);
    EXPECT_NE(g_GraphicsShellHooks.setDrawEnabled, nullptr);
    EXPECT_EQ(GetFunctionArgCount(IndexOf("@@instanceof@@")), 2);
    EXPECT_EQ(GetFunctionArgCount(IndexOf("@@NewKSLArray@@")), 0);
}

TEST_F(RunnerBuiltinsTest, ARestartNumbersEverythingTheSame)
{
    RegisterAllFunctions();
    const std::vector<Entry> first = Registry();
    RegisterAllFunctions();
    EXPECT_EQ(Registry(), first);
    // No name is registered twice.
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(IndexOf(std::get<0>(first[i]).c_str()), static_cast<int32_t>(i)) << std::get<0>(first[i]);
}

TEST_F(RunnerBuiltinsTest, TheInterpretersHooksAreInstalled)
{
    RegisterAllFunctions();
    EXPECT_EQ(g_ScriptObjectHooks.callMethod, &VM_CallScriptMethod);
    EXPECT_EQ(g_ScriptObjectHooks.methodFromIndex, &Method_FromIndex);
    EXPECT_EQ(g_ScriptObjectHooks.isValidFunctionIndex, &Method_IsValidFunctionIndex);
    EXPECT_NE(g_ScriptObjectHooks.getOrAddMemberId, nullptr);
    EXPECT_NE(g_ScriptObjectHooks.jsGet, nullptr);
    EXPECT_EQ(g_JSObjectHooks.throwReferenceError, &JS_ThrowReferenceError);
    EXPECT_NE(g_JSObjectHooks.exceptionPending, nullptr);
    EXPECT_NE(g_JSObjectHooks.scriptName, nullptr);
    EXPECT_NE(g_VMHooks.throwValue, nullptr);
    EXPECT_NE(g_VMCallHooks.scriptAt, nullptr);
    EXPECT_NE(g_ValueBuiltinHooks.getVariable, nullptr);
    EXPECT_NE(g_MethodHooks.scriptAt, nullptr);
    EXPECT_NE(g_FunctionLookupHooks.findScriptIndex, nullptr);
    EXPECT_NE(g_GCHooks.releaseGlobalRoots, nullptr);
    // The built-in count the method built-ins see is the registry's.
    EXPECT_TRUE(Method_IsValidFunctionIndex(g_BuiltinCount - 1));
    EXPECT_FALSE(Method_IsValidFunctionIndex(g_BuiltinCount));
}

} // namespace
