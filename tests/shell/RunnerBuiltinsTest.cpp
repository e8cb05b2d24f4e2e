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
#include "library/Function_File.h"
#include "library/Function_Layer.h"
#include "library/Function_Resource.h"
#include "net/Network_Main.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "script/Function_Array.h"
#include "script/Function_Value.h"
#include "script/JS_Object.h"
#include "shell/Run_Frame.h"
#include "shell/Kiln.h"
#include "shell/Runner_Builtins.h"
#include "vm/Extension_Builtins.h"
#include "vm/Code_Function.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Exec_Methods.h"
#include "vm/VM_Exec_Try.h"
#include "vm/Code_VariableAccess.h"
#include "vm/Script_Main.h"
#include "world/World.h"
#include "world/World_Step.h"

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
    // A game of the newer format that may call native functions: every
    // conditional name is there.
    g_WorldLayeredFormat = true;
    g_KilnSettings.steam = false;
    RegisterAllFunctions();
    g_WorldLayeredFormat = false;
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
    constexpr int32_t motion = 21 + 21;  // motion, then planning
    constexpr int32_t game = motion + 10 + 25 + 17 + 6;  // then collision, instance, room and game, geometry
    constexpr int32_t maths = 151;  // kind tests to weak references
    // The drawing family's built members: window and display, screen shots,
    // colour, primitives, texture and asset information, sprites, corner ids
    // and surfaces, vector-sprite anti-aliasing; then the text members the
    // text module registers.
    constexpr int32_t graphics = 58 + 4 + 24 + 44 + 13 + 11 + 31 + 3 + 22;
    constexpr int32_t skeletons = 49;  // the skeleton family, registered in the same step after the text members
    // The file family: all 64 names.
    const int32_t files = FileBuiltinCount();
    // The resource family: sprites and textures, the font members, scripts to
    // effects, then the asset tags; the colour setter twice.
    constexpr int32_t beforeFonts = 53;
    constexpr int32_t fonts = 16;
    constexpr int32_t tags = 210;
    ASSERT_EQ(ResourceBuiltinCount(), tags);
    // The interaction family (dialogs, the highscore rows, asking, with the
    // on-screen keyboard of the newer format), the gesture settings (newer
    // format), then the two other platforms' store names.
    constexpr int32_t highscores = 5;
    constexpr int32_t gestures = 22;
    constexpr int32_t interaction = 7 + highscores + 25 + 4 + 5 + gestures + 33 + 20;
    // The "3D.." family: camera and view built-ins, the twelve matrix and
    // flush names, then (newer format) the matrix stack, GPU state and lights.
    constexpr int32_t cameras = 47 + 12 + 6 + 74 + 8;
    constexpr int32_t particles = 61;  // part_ and effect_, three of them only in the newer format
    // events, external calls, window handles, debugging, alarms, variables,
    // collector, clipboard, dates, game speed, extensions
    constexpr int32_t misc = 5 + 3 + 2 + 4 + 4 + 2 + 16 + 6 + 3 + 43 + 2 + 6;  // the GIF names after debugging
    constexpr int32_t time = 21;  // time sources, call_later
    const int32_t containers = Containers_BuiltinCount();  // ds_*, then buffer_*
    constexpr int32_t audio = 96;  // the audio built-ins, after ds_*
    constexpr int32_t physics = 98;  // the physics built-ins, between the audio ones and buffer_*
    constexpr int32_t gamepad = 29;  // gamepad_*, right after the physics ones
    const int32_t network = NetworkBuiltinCount();  // network_*, after the vertex buffers
    constexpr int32_t vertexBuffers = 23;  // the vertex half of "Buffers.."
    constexpr int32_t shaders = 17 + 11;  // the shader built-ins, then the vertex formats
    // The platform family's own names and the other platforms' names.
    constexpr int32_t vexel = 83 + 52 + 409 + 3 + 8 + 14;  // with the three input-replay and the 14 video names
    // The layer family's rows, every one built.
    constexpr int32_t layers = 183;
    constexpr int32_t intrinsics = 27;
    constexpr int32_t rollback = 19;  // "Multiplayer..", after the intrinsics
    ASSERT_EQ(files, 64);
    ASSERT_EQ(g_BuiltinCount, game + maths + graphics + skeletons + files + tags + interaction + cameras + particles + misc + time +
                                  containers + audio + physics + gamepad + vertexBuffers + network + shaders + vexel + layers + intrinsics +
                                  rollback);

    constexpr int32_t m = game;  // maths
    const int32_t p = game + maths + graphics + skeletons + files + tags + interaction + cameras;  // particles
    const int32_t x = p + particles;  // misc
    struct Row {
        const char* name;
        int32_t index;
    } rows[] = {
        {"move_random", 0},
        {"move_and_collide", 11},
        {"path_end", 20},
        {"mp_linear_step", 21},
        {"mp_grid_create", 30},
        {"mp_grid_to_ds_grid", motion - 1},
        {"collision_point", motion},
        {"collision_circle_list", motion + 5},
        {"collision_line_list", motion + 9},
        {"instance_find", motion + 10},
        {"instance_position", motion + 13},
        {"instance_nearest", motion + 15},
        {"instance_create_depth", motion + 10 + 9},
        {"instance_copy", motion + 10 + 11},
        {"instance_activate_region", motion + 10 + 24},
        {"room_goto", motion + 10 + 25},
        {"game_end", motion + 10 + 25 + 6},
        {"scheduler_resolution_get", game - 7},
        {"point_in_rectangle", game - 6},
        {"rectangle_in_circle", game - 1},
        {"is_bool", m + 0},
        {"is_real", m + 1},
        {"instanceof", m + 21},
        {"array_length", m + 22},
        {"@@array_set_owner@@", m + 43},
        {"random", m + 44},
        {"randomise", m + 51},
        {"abs", m + 52},
        {"choose", m + 86},
        {"string", m + 91},
        {"ptr", m + 93},
        {"string_format", m + 94},
        {"string_foreach", m + 133},
        {"point_distance", m + 134},
        {"angle_difference", m + 147},
        {"weak_ref_create", m + 148},
        {"weak_ref_any_alive", m + 150},
        {"display_get_width", m + maths},
        {"screen_save", m + maths + 58},
        {"draw_set_color", m + maths + 62},
        {"draw_vertex_texture_colour", m + maths + 58 + 4 + 24 + 44 - 1},
        {"sprite_get_uvs", m + maths + 58 + 4 + 24 + 44},
        {"texture_get_uvs", m + maths + 58 + 4 + 24 + 44 + 13 - 1},
        {"draw_self", m + maths + 58 + 4 + 24 + 44 + 13},
        {"draw_sprite_tiled_ext", m + maths + 58 + 4 + 24 + 44 + 13 + 11 - 1},
        {"shader_enable_corner_id", m + maths + 58 + 4 + 24 + 44 + 13 + 11},
        {"surface_copy_part", m + maths + 58 + 4 + 24 + 44 + 13 + 11 + 31 - 1},
        {"draw_enable_swf_aa", m + maths + graphics - 22 - 3},
        {"draw_get_swf_aa_level", m + maths + graphics - 22 - 1},
        {"draw_get_font", m + maths + graphics - 22},
        {"draw_text_ext_transformed_colour", m + maths + graphics - 1},
        {"skeleton_animation_set", m + maths + graphics},
        {"skeleton_find_slot", m + maths + graphics + skeletons - 1},
        {"file_bin_open", m + maths + graphics + skeletons},
        {"ini_open_from_string", m + maths + graphics + skeletons + 41},
        {"json_parse", m + maths + graphics + skeletons + files - 3},
        {"load_csv", m + maths + graphics + skeletons + files - 1},
        {"sprite_exists", m + maths + graphics + skeletons + files},
        {"sprite_get_bbox_bottom", m + maths + graphics + skeletons + files + 11},
        {"sprite_collision_mask", m + maths + graphics + skeletons + files + 12},
        {"font_set_cache_size", m + maths + graphics + skeletons + files + 15},
        {"sprite_set_offset", m + maths + graphics + skeletons + files + 17},
        {"sprite_save", m + maths + graphics + skeletons + files + 30},
        {"sprite_nineslice_create", m + maths + graphics + skeletons + files + 40},
        {"texture_is_ready", m + maths + graphics + skeletons + files + 41},
        {"texture_debug_messages", m + maths + graphics + skeletons + files + beforeFonts - 1},
        {"font_exists", m + maths + graphics + skeletons + files + beforeFonts},
        {"font_delete", m + maths + graphics + skeletons + files + beforeFonts + fonts - 1},
        {"script_exists", m + maths + graphics + skeletons + files + beforeFonts + fonts},
        {"path_exists", m + maths + graphics + skeletons + files + beforeFonts + fonts + 4},
        {"timeline_exists", m + maths + graphics + skeletons + files + beforeFonts + fonts + 36},
        {"object_exists", m + maths + graphics + skeletons + files + beforeFonts + fonts + 46},
        {"room_exists", m + maths + graphics + skeletons + files + beforeFonts + fonts + 66},
        {"room_set_background_colour", m + maths + graphics + skeletons + files + beforeFonts + fonts + 72},
        {"room_set_background_color", m + maths + graphics + skeletons + files + beforeFonts + fonts + 73},
        {"room_set_camera", m + maths + graphics + skeletons + files + beforeFonts + fonts + 83},
        {"asset_get_index", m + maths + graphics + skeletons + files + beforeFonts + fonts + 84},
        {"asset_get_type", m + maths + graphics + skeletons + files + beforeFonts + fonts + 85},
        {"sequence_length", m + maths + graphics + skeletons + files + beforeFonts + fonts + 86},
        {"sequence_instance_override_object", m + maths + graphics + skeletons + files + tags - 8 - 14 - 1},
        {"fx_create", m + maths + graphics + skeletons + files + tags - 8 - 14},
        {"layer_fx_is_enabled", m + maths + graphics + skeletons + files + tags - 8 - 1},
        {"tag_get_asset_ids", m + maths + graphics + skeletons + files + tags - 8},
        {"asset_clear_tags", m + maths + graphics + skeletons + files + tags - 1},
        {"show_message", m + maths + graphics + skeletons + files + tags},
        {"highscore_clear", m + maths + graphics + skeletons + files + tags + 7},
        {"draw_highscore", m + maths + graphics + skeletons + files + tags + 7 + highscores - 1},
        {"gesture_drag_time", m + maths + graphics + skeletons + files + tags + interaction - 33 - 20 - gestures},
        {"gesture_get_tap_count", m + maths + graphics + skeletons + files + tags + interaction - 33 - 20 - 1},
        {"camera_create", m + maths + graphics + skeletons + files + tags + interaction},
        {"view_set_surface_id", p - cameras + 47 - 1},
        {"matrix_get", p - cameras + 47},
        {"draw_flush", p - cameras + 47 + 11},
        {"matrix_stack_push", p - cameras + 47 + 12},
        {"gpu_set_blendenable", p - cameras + 47 + 18},
        {"gpu_set_state", p - 8 - 1},
        {"draw_light_define_ambient", p - 8},
        {"draw_get_lighting", p - 1},
        {"part_type_create", p},
        {"part_type_color_mix", p + 15},
        {"part_type_colour_mix", p + 21},
        {"part_type_blend", p + 30},
        {"part_system_create", p + 31},
        {"part_system_drawit", p + 41},
        {"part_system_create_layer", p + 42},
        {"part_system_layer", p + 44},
        {"part_particles_create", p + 45},
        {"part_particles_create_color", p + 46},
        {"part_emitter_create", p + 50},
        {"part_emitter_stream", p + 57},
        {"effect_create_below", p + 58},
        {"effect_clear", x - 1},
        {"event_inherited", x},
        {"event_perform_object", x + 4},
        {"external_define", x + 5},
        {"external_free", x + 7},
        {"show_debug_message", x + 10},
        {"debug_get_callstack", x + 13},
        {"gif_open", x + 14},
        {"gif_save_buffer", x + 17},
        {"alarm_set", x + 18},
        {"alarm_get", x + 19},
        {"variable_global_exists", x + 20},
        {"gc_collect", x + 36},
        {"gc_get_target_frame_time", x + 41},
        {"date_current_datetime", x + 45},
        {"date_get_timezone", x + 87},
        {"game_set_speed", x + 88},
        {"game_get_speed", x + 89},
        {"extension_exists", x + 90},
        {"extension_get_options", x + 92},
        {"extension_get_option_value", x + misc - 1},
        {"time_source_create", x + misc},
        {"call_cancel", x + misc + time - 1},
        {"ds_set_precision", x + misc + time},
        {"audio_play_sound", IndexOf("physics_world_create") - audio},
        {"MCI_command", IndexOf("physics_world_create") - 1},
        {"physics_world_draw_debug", IndexOf("physics_world_create") + 4},
        {"physics_joint_distance_create", IndexOf("physics_world_create") + 41},
        {"physics_particle_create", IndexOf("physics_world_create") + 54},
        {"physics_particle_set_gravity_scale", IndexOf("physics_world_create") + 97},
        {"gamepad_is_supported", IndexOf("physics_world_create") + physics},
        {"gamepad_get_option", IndexOf("physics_world_create") + physics + gamepad - 1},
        {"vertex_create_buffer", x + misc + time + containers + audio + physics + gamepad},
        {"vertex_create_buffer_from_buffer_ext", x + misc + time + containers + audio + physics + gamepad + vertexBuffers - 1},
        {"network_create_socket", x + misc + time + containers + audio + physics + gamepad + vertexBuffers},
        {"network_set_config", x + misc + time + containers + audio + physics + gamepad + vertexBuffers + network - 1},
        {"shader_set", x + misc + time + containers + audio + physics + gamepad + vertexBuffers + network},
        {"texture_get_texel_height", x + misc + time + containers + audio + physics + gamepad + vertexBuffers + network + 16},
        {"vertex_format_begin", x + misc + time + containers + audio + physics + gamepad + vertexBuffers + network + 17},
        {"vertex_format_delete", x + misc + time + containers + audio + physics + gamepad + vertexBuffers + network + shaders - 1},
        {"iap_activate", x + misc + time + containers + audio + physics + gamepad + vertexBuffers + network + shaders},
        {"layer_get_id", x + misc + time + containers + audio + physics + gamepad + vertexBuffers + network + shaders + vexel},
        {"layer_tile_get_visible", x + misc + time + containers + audio + physics + gamepad + vertexBuffers + network + shaders + vexel + layers - 29},
        {"sequence_instance_exists", x + misc + time + containers + audio + physics + gamepad + vertexBuffers + network + shaders + vexel + layers - 1},
        {"@@NewKSLObject@@", x + misc + time + containers + audio + physics + gamepad + vertexBuffers + network + shaders + vexel + layers},
        {"@@try_hook@@", x + misc + time + containers + audio + physics + gamepad + vertexBuffers + network + shaders + vexel + layers + 4},
        {"$PRINT", x + misc + time + containers + audio + physics + gamepad + vertexBuffers + network + shaders + vexel + layers + 9},
        {"testFailed", x + misc + time + containers + audio + physics + gamepad + vertexBuffers + network + shaders + vexel + layers + 13},
        {"exception_unhandled_handler", x + misc + time + containers + audio + physics + gamepad + vertexBuffers + network + shaders + vexel + layers + 17},
        {"@@CopyStatic@@", x + misc + time + containers + audio + physics + gamepad + vertexBuffers + network + shaders + vexel + layers + intrinsics - 1},
        {"rollback_use_manual_start", g_BuiltinCount - rollback},
        {"rollback_create_game", g_BuiltinCount - rollback + 10},
        {"rollback_sync_on_frame", g_BuiltinCount - 1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(IndexOf(row.name), row.index) << row.name;
    // The layer family's rows: every built one registered in table order
    // with its count, the others absent.
    int32_t layerRows = 0;
    const BuiltinEntry* layerTable = LayerBuiltins_Table(&layerRows);
    ASSERT_EQ(layerRows, 183);
    ASSERT_EQ(LayerBuiltins_RegisteredCount(), layers);
    int32_t previous = -1;
    for (int32_t i = 0; i < layerRows; ++i) {
        int32_t at = -1;
        const bool found = FindFunctionIndex(layerTable[i].name, &at);
        EXPECT_EQ(found, layerTable[i].function != nullptr) << layerTable[i].name;
        if (!found)
            continue;
        ASSERT_GE(at, 0) << layerTable[i].name;
        if (previous >= 0) {
            EXPECT_EQ(at, previous + 1) << layerTable[i].name;
        }
        EXPECT_EQ(GetFunctionArgCount(at), layerTable[i].argc) << layerTable[i].name;
        previous = at;
    }
    EXPECT_EQ(GetFunctionArgCount(IndexOf("tilemap_set_width")), 2);
    EXPECT_EQ(Builtin_At(IndexOf("layer_background_change"))->function,
              Builtin_At(IndexOf("layer_background_sprite"))->function);
    // game_get_speed reads one argument and is registered with one; the
    // variadic names are registered as such.
    EXPECT_EQ(GetFunctionArgCount(IndexOf("game_get_speed")), 1);
    for (const char* name : {"game_end", "external_define", "external_call", "debug_event"})
        EXPECT_EQ(GetFunctionArgCount(IndexOf(name)), -1) << name;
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

// The external-call names only when the game may call native functions by
// name; the collector names only in the newer format. The rest keeps its
// order, closing up.
TEST_F(RunnerBuiltinsTest, ConditionalNamesFollowTheFormatAndTheExternalSwitch)
{
    struct Case {
        const char* name;
        bool layered, steam;
        bool external, collector;
    } cases[] = {
        {"newer format, external calls allowed", true, false, true, true},
        {"older format", false, false, true, false},
        {"external calls forbidden", true, true, false, true},
    };
    int32_t index = -1;
    for (const Case& c : cases) {
        g_WorldLayeredFormat = c.layered;
        g_KilnSettings.steam = c.steam;
        RegisterAllFunctions();
        EXPECT_EQ(FindFunctionIndex("external_define", &index), c.external) << c.name;
        EXPECT_EQ(FindFunctionIndex("external_free", &index), c.external) << c.name;
        EXPECT_EQ(FindFunctionIndex("gc_collect", &index), c.collector) << c.name;
        EXPECT_EQ(FindFunctionIndex("gc_get_target_frame_time", &index), c.collector) << c.name;
        EXPECT_EQ(IndexOf("show_debug_message"), IndexOf("event_perform_object") + (c.external ? 6 : 3)) << c.name;
        EXPECT_EQ(IndexOf("date_current_datetime"), IndexOf("variable_struct_remove") + (c.collector ? 10 : 4))
            << c.name;
        // The layer members of the particle family only in the newer format.
        EXPECT_EQ(FindFunctionIndex("part_system_create_layer", &index), c.layered) << c.name;
        EXPECT_EQ(IndexOf("part_particles_create"), IndexOf("part_system_drawit") + (c.layered ? 4 : 1)) << c.name;
        EXPECT_EQ(IndexOf("effect_clear") - IndexOf("part_type_create") + 1, c.layered ? 61 : 58) << c.name;
        // The matrix and flush names always, the stack, GPU state and lights
        // only in the newer format.
        EXPECT_EQ(IndexOf("draw_flush"), IndexOf("matrix_get") + 11) << c.name;
        EXPECT_EQ(FindFunctionIndex("gpu_set_blendmode", &index), c.layered) << c.name;
        EXPECT_EQ(FindFunctionIndex("draw_light_get", &index), c.layered) << c.name;
        EXPECT_EQ(FindFunctionIndex("sequence_create", &index), c.layered) << c.name;
        EXPECT_EQ(FindFunctionIndex("animcurve_channel_evaluate", &index), c.layered) << c.name;
        EXPECT_EQ(IndexOf("part_type_create") - IndexOf("matrix_get"), c.layered ? 100 : 12) << c.name;
    }
    g_WorldLayeredFormat = false;
    g_KilnSettings.steam = false;
}

TEST_F(RunnerBuiltinsTest, ARestartNumbersEverythingTheSame)
{
    RegisterAllFunctions();
    const std::vector<Entry> first = Registry();
    RegisterAllFunctions();
    EXPECT_EQ(Registry(), first);
    // No name is registered twice, but the one other platforms' name that
    // stands in two runs of stubs.
    for (size_t i = 0; i < first.size(); ++i) {
        if (std::get<0>(first[i]) != "psn_account_id_for_pad") {
            EXPECT_EQ(IndexOf(std::get<0>(first[i]).c_str()), static_cast<int32_t>(i)) << std::get<0>(first[i]);
        }
    }
}

// The start registers the validating vertex writers; the release mode swaps
// fourteen of them in place (same positions) and back.
TEST_F(RunnerBuiltinsTest, TheReleaseModeSwapsTheVertexWritersInPlace)
{
    RegisterAllFunctions();
    EXPECT_FALSE(g_ReleaseMode);
    const std::vector<Entry> validating = Registry();
    ReleaseMode_Set(true);
    const std::vector<Entry> release = Registry();
    ASSERT_EQ(release.size(), validating.size());
    int swapped = 0;
    for (size_t i = 0; i < release.size(); ++i) {
        EXPECT_EQ(std::get<0>(release[i]), std::get<0>(validating[i]));
        if (release[i] != validating[i]) {
            EXPECT_EQ(std::get<0>(release[i]).rfind("vertex_", 0), 0u) << std::get<0>(release[i]);
            ++swapped;
        }
    }
    EXPECT_EQ(swapped, 14);
    ReleaseMode_Set(false);
    EXPECT_EQ(Registry(), validating);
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
