// The built-in variable table after the real start-up routine: every row at
// its fixed id, read-only exactly where no setter exists, the name map that
// compares whole names, the row limit, the interpreter's hooks, and a
// rebuild (restart) that gives the same ids.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/Hash.h"
#include "library/Variable_BuiltIn.h"
#include "support/CaptureStdout.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableAccess.h"

namespace {

// Every name in id order: compiled games hold these ids, so none may move.
const char* const kNames[] = {
    "x", "y", "xprevious", "yprevious", "xstart", "ystart", "hspeed", "vspeed", "direction", "speed",
    "friction", "gravity", "gravity_direction", "in_collision_tree", "object_index", "id", "alarm", "solid",
    "visible", "managed", "persistent", "depth", "bbox_left", "bbox_right", "bbox_top", "bbox_bottom",
    "sprite_index", "image_index", "image_single", "image_number", "sprite_width", "sprite_height",
    "sprite_xoffset", "sprite_yoffset", "image_xscale", "image_yscale", "image_angle", "image_alpha",
    "image_blend", "image_speed", "mask_index", "path_index", "path_position", "path_positionprevious",
    "path_speed", "path_scale", "path_orientation", "path_endaction", "timeline_index", "timeline_position",
    "timeline_speed", "timeline_running", "timeline_loop", "async_load", "event_data", "iap_data",
    "phy_rotation", "phy_position_x", "phy_position_y", "phy_angular_velocity", "phy_linear_velocity_x",
    "phy_linear_velocity_y", "phy_speed_x", "phy_speed_y", "phy_angular_damping", "phy_linear_damping",
    "phy_bullet", "phy_fixed_rotation", "phy_active", "phy_mass", "phy_inertia", "phy_com_x", "phy_com_y",
    "phy_speed", "phy_dynamic", "phy_kinematic", "phy_sleeping", "phy_position_xprevious",
    "phy_position_yprevious", "phy_collision_points", "phy_collision_x", "phy_collision_y",
    "phy_col_normal_x", "phy_col_normal_y", "display_aa", "delta_time", "webgl_enabled", "layer",
    "in_sequence", "sequence_instance", "drawn_by_sequence", "argument_relative", "argument", "argument0",
    "argument1", "argument2", "argument3", "argument4", "argument5", "argument6", "argument7", "argument8",
    "argument9", "argument10", "argument11", "argument12", "argument13", "argument14", "argument15",
    "argument_count", "debug_mode", "pointer_invalid", "pointer_null", "undefined", "NaN", "infinity", "room",
    "room_first", "room_last", "transition_kind", "transition_steps", "score", "lives", "health", "game_id",
    "game_display_name", "game_project_name", "game_save_id", "working_directory", "temp_directory",
    "program_directory", "instance_count", "instance_id", "room_width", "room_height", "room_caption",
    "room_speed", "room_persistent", "background_color", "background_showcolor", "background_colour",
    "background_showcolour", "background_visible", "background_foreground", "background_index",
    "background_x", "background_y", "background_width", "background_height", "background_htiled",
    "background_vtiled", "background_xscale", "background_yscale", "background_hspeed", "background_vspeed",
    "background_blend", "background_alpha", "view_enabled", "view_current", "view_visible", "view_xview",
    "view_yview", "view_wview", "view_hview", "view_xport", "view_yport", "view_wport", "view_hport",
    "view_angle", "view_hborder", "view_vborder", "view_hspeed", "view_vspeed", "view_object",
    "view_surface_id", "view_camera", "mouse_x", "mouse_y", "mouse_button", "mouse_lastbutton",
    "keyboard_key", "keyboard_lastkey", "keyboard_lastchar", "keyboard_string", "cursor_sprite", "show_score",
    "show_lives", "show_health", "caption_score", "caption_lives", "caption_health", "fps", "fps_real",
    "current_time", "current_year", "current_month", "current_day", "current_weekday", "current_hour",
    "current_minute", "current_second", "event_type", "event_number", "event_object", "event_action",
    "error_occurred", "error_last", "application_surface", "font_texture_page_size", "os_type", "os_device",
    "os_version", "os_browser", "browser_width", "browser_height", "rollback_current_frame",
    "rollback_confirmed_frame", "rollback_event_id", "rollback_event_param", "rollback_game_running",
    "rollback_api_server",
};
// The count comes from the array itself, so the static_assert in EveryRowAtItsFixedId ties the
// length of kNames to BUILTIN_VARIABLE_ROWS. Adding or dropping a name without changing the table
// stops the build instead of shifting ids.
constexpr int32_t kNameCount = int32_t(sizeof kNames / sizeof kNames[0]);

// The rows without a setter.
const int32_t kReadOnly[] = {13,  14,  15,  19,  22,  23,  24,  25,  29,  30,  31,  32,  33,  41,  53,
                             54,  55,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  81,
                             82,  83,  84,  85,  86,  88,  89,  91,  109, 110, 111, 112, 113, 114, 115,
                             117, 118, 124, 125, 126, 127, 128, 129, 130, 131, 132, 147, 148, 158, 176,
                             177, 191, 192, 193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204,
                             207, 209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 220};

// The lookup scans kReadOnly in a straight line and returns true only for an id that appears in
// it. The list is a few dozen ids, so a scan per row is enough.
bool IsReadOnly(int32_t id)
{
    for (int32_t r : kReadOnly)
        if (r == id)
            return true;
    return false;
}

// Each test builds a fresh table in SetUp and ends it in TearDown. Rows registered by one test,
// such as the extra_ rows or left_over, never reach the next test.
class BuiltinVariableTableTest : public ::testing::Test {
protected:
    void SetUp() override { InitBuiltinVariables(); }
    void TearDown() override { EndBuiltinVariables(); }
};

TEST_F(BuiltinVariableTableTest, EveryRowAtItsFixedId)
{
    static_assert(kNameCount == BUILTIN_VARIABLE_ROWS);
    // 221 rows come from the real start-up routine, which is kNameCount. The row limit tested
    // later is 500.
    ASSERT_EQ(BuiltinVariableCount(), 221);
    // Rows 0 to 90 belong to instances, and from id 91 (argument_relative) on they are global.
    // This matches Variable_BuiltinInstanceCount() returning 91 below.
    EXPECT_EQ(FirstGlobalBuiltinId, 91);
    for (int32_t id = 0; id < kNameCount; ++id) {
        EXPECT_EQ(FindBuiltinVariable(kNames[id]), id) << kNames[id];
        EXPECT_STREQ(BuiltinVariableName(id), kNames[id]);
        const BuiltinVariableEntry* row = BuiltinVariableRow(id);
        ASSERT_NE(row, nullptr);
        EXPECT_NE(row->getter, nullptr) << kNames[id];
        // can_set is checked against two things at once: the read-only list, and whether a setter
        // pointer exists. A row with can_set set but no setter fails the second check.
        EXPECT_EQ(row->can_set != 0, !IsReadOnly(id)) << kNames[id];
        EXPECT_EQ(row->can_set != 0, row->setter != nullptr) << kNames[id];
    }
    // background_colour and background_showcolour are the same rows under a
    // second spelling.
    EXPECT_EQ(BuiltinVariableRow(140)->getter, BuiltinVariableRow(138)->getter);
    EXPECT_EQ(BuiltinVariableRow(141)->setter, BuiltinVariableRow(139)->setter);
}

// Lookups must match the whole name exactly: a different case, an extra trailing character or an
// empty name gives -1.
TEST_F(BuiltinVariableTableTest, LookupsAndUnknownNames)
{
    struct Case {
        const char* name;
        int32_t id;
    } cases[] = {
        {"x", 0},
        {"argument_relative", 91},
        {"font_texture_page_size", 208},
        {"os_type", 209},
        {"rollback_api_server", 220},
        {"X", -1},  // names are case-sensitive
        {"score_", -1},
        {"", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindBuiltinVariable(c.name), c.id) << c.name;
    // A null name is answered with -1, the same as an unknown name.
    EXPECT_EQ(FindBuiltinVariable(nullptr), -1);
    // Negative ids, ids past the last row, and the most negative int32 all get the placeholder
    // name and a null row.
    for (int32_t id : {-1, 221, 500, int32_t(0x80000000)}) {
        EXPECT_STREQ(BuiltinVariableName(id), "<unknown built-in variable>") << id;
        EXPECT_EQ(BuiltinVariableRow(id), nullptr);
    }
}

// The name map must compare whole strings after a hash match. If it did not, each impostor below
// would resolve to the row it collides with.
TEST_F(BuiltinVariableTableTest, ANameThatOnlySharesARowsHashIsNotThatRow)
{
    // Names found by search whose 31-bit hash equals that of a row's name.
    struct Case {
        const char* impostor;
        const char* row;
    } cases[] = {{"v1f4c58", "application_surface"}, {"v1bab1cc", "application_surface"}, {"v225e7c6", "debug_mode"}};
    for (const Case& c : cases) {
        using Map = Hash<const char*, int32_t>;
        // The hash equality is asserted first. If the hash function ever changes, these names stop
        // colliding, the test would prove nothing, and it stops here instead.
        ASSERT_EQ(Map::HashOf(c.impostor), Map::HashOf(c.row)) << c.impostor;
        EXPECT_EQ(FindBuiltinVariable(c.impostor), -1) << c.impostor;
        EXPECT_GE(FindBuiltinVariable(c.row), 0);
        // The loader gives it an ordinary name, not the row's id.
        EXPECT_EQ(Variable_FindBuiltin(c.impostor), -1);
    }
}

// NoGet and NoSet are stubs that do nothing and report success. They exist only to fill rows
// registered by the tests.
bool NoGet(VXObjectBase*, int32_t, RValue*) { return true; }
bool NoSet(VXObjectBase*, int32_t, const RValue*) { return true; }

TEST_F(BuiltinVariableTableTest, TheFiveHundredAndFirstRowIsRefused)
{
    // The strings live in this array for the whole test, so the c_str() pointers handed to
    // RegisterBuiltinVariable stay valid. 500 - 221 = 279 extra rows use indices 0 to 278, which
    // fits in 280 slots.
    std::string names[280];
    // The loop runs until the table holds exactly 500 rows, so its last registration, extra_278,
    // lands at id 499.
    for (int32_t i = 0; BuiltinVariableCount() < 500; ++i) {
        names[i] = "extra_" + std::to_string(i);
        // Even i gets a setter and odd i gets none. So i = 0 becomes row 221 with can_set 1, and i
        // = 1 becomes row 222 with can_set 0.
        RegisterBuiltinVariable(names[i].c_str(), NoGet, i % 2 == 0 ? NoSet : nullptr);
    }
    EXPECT_EQ(FindBuiltinVariable("extra_278"), 499);
    // can_set follows the setter, whatever the caller meant.
    EXPECT_EQ(BuiltinVariableRow(221)->can_set, 1);
    EXPECT_EQ(BuiltinVariableRow(222)->can_set, 0);

    // The refusal is reported as text on stdout, not as a test failure or exception, so the output
    // is captured and searched.
    CaptureStdout capture;
    RegisterBuiltinVariable("one_too_many", NoGet, NoSet);
    const std::string output = capture.Finish();
    EXPECT_NE(output.find("INTERNAL ERROR: Adding too many variables"), std::string::npos) << output;
    // After the refusal the count stays at 500, the name is not in the map, and row 499 still
    // holds the last accepted name.
    EXPECT_EQ(BuiltinVariableCount(), 500);
    EXPECT_EQ(FindBuiltinVariable("one_too_many"), -1);
    EXPECT_STREQ(BuiltinVariableName(499), "extra_278");
}

TEST_F(BuiltinVariableTableTest, TheInterpreterSeesTheTableThroughItsHooks)
{
    EXPECT_EQ(Variable_BuiltinCount(), 221);
    // Matches FirstGlobalBuiltinId: the interpreter treats ids below 91 as instance rows.
    EXPECT_EQ(Variable_BuiltinInstanceCount(), 91);
    // argument0 is id 93, after argument_relative (91) and argument (92).
    EXPECT_EQ(Variable_FindBuiltin("argument0"), 93);
    EXPECT_STREQ(Variable_BuiltinName(109), "argument_count");
    EXPECT_STREQ(Variable_GetName(14), "object_index");
    ASSERT_NE(g_BuiltinVariableAccessHooks.hasSetter, nullptr);
    EXPECT_TRUE(g_BuiltinVariableAccessHooks.hasSetter(0));
    // object_index (14) has no setter, and 221 is past the table, so both report false.
    EXPECT_FALSE(g_BuiltinVariableAccessHooks.hasSetter(14));
    EXPECT_FALSE(g_BuiltinVariableAccessHooks.hasSetter(221));
    RValue out;
    SetUnset(&out);
    // get refuses ids outside 0 to 220 by returning false. The in-range id 113 (undefined)
    // succeeds and yields an undefined value.
    EXPECT_FALSE(g_BuiltinVariableAccessHooks.get(-1, nullptr, 0, &out));
    EXPECT_FALSE(g_BuiltinVariableAccessHooks.get(221, nullptr, 0, &out));
    EXPECT_TRUE(g_BuiltinVariableAccessHooks.get(113, nullptr, 0, &out));
    EXPECT_EQ(ValueKind(out), VALUE_UNDEFINED);

    // Shutdown empties the table and takes the hooks away.
    EndBuiltinVariables();
    // TearDown calls EndBuiltinVariables a second time after this explicit call, so ending an
    // already empty table must be harmless.
    EXPECT_EQ(BuiltinVariableCount(), 0);
    EXPECT_EQ(Variable_BuiltinCount(), 0);
    EXPECT_EQ(Variable_FindBuiltin("x"), -1);
    EXPECT_EQ(FindBuiltinVariable("x"), -1);
}

TEST_F(BuiltinVariableTableTest, ARestartBuildsTheSameTableAgain)
{
    // left_over becomes row 221 on top of the 221 rows built in SetUp.
    RegisterBuiltinVariable("left_over", NoGet, nullptr);
    // InitBuiltinVariables runs again without EndBuiltinVariables in between, so it must reset the
    // table itself. The checks below show the extra row is gone and every name is back at its
    // fixed id.
    InitBuiltinVariables();
    EXPECT_EQ(BuiltinVariableCount(), 221);
    EXPECT_EQ(FindBuiltinVariable("left_over"), -1);
    EXPECT_EQ(BuiltinVariableRow(221), nullptr);
    for (int32_t id = 0; id < kNameCount; ++id)
        ASSERT_EQ(FindBuiltinVariable(kNames[id]), id) << kNames[id];
}

} // namespace
