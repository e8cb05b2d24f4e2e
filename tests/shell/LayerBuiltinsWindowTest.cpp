// End to end: kiln-runner plays a layered builder game on a private X server
// whose create event builds its scene with the layer family: a red
// background on a new layer, a tile map filled by tilemap_set, a blue sprite
// element above it and a legacy tile drawn scaled and blended; then the
// sprite's layer is moved under the map with layer_depth. The saved frame
// shows them in depth order and the event prints each element's kind.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "GameBuilder_Format.h"
#include "shell/FrameTestSupport.h"
#include "shell/ProcessTestSupport.h"
#include "shell/XvfbSupport.h"
#include "support/BytecodeText.h"

namespace {

using bytecode_text::Show;
using bytecode_text::Token;

// Returns the bytecode text that bytecode_text::CallTokens builds for calling the builtin name
// with tokens as its arguments; the two helpers below wrap it either to keep the result or to
// throw it away.
std::string LayerBuiltinsWindowCall(const char* name, std::vector<std::string> tokens)
{
    return bytecode_text::CallTokens(name, std::move(tokens));
}

// Stores the call's result in the global named by global, so later calls in the same script can
// pass it back as "$" plus that name, as "$low" and "$map" do below.
std::string LayerBuiltinsWindowKeep(const char* name, std::vector<std::string> tokens, const char* global)
{
    return bytecode_text::Set(global, LayerBuiltinsWindowCall(name, std::move(tokens)));
}

// Drops the call's result, for builtins called only for their effect, so nothing is left behind by
// the call.
std::string LayerBuiltinsWindowDo(const char* name, std::vector<std::string> tokens)
{
    return bytecode_text::Drop(LayerBuiltinsWindowCall(name, std::move(tokens)));
}

// Colours are R | G << 8 | B << 16, matching how Page writes the low byte to the red channel:
// 0x0000FF is red, and kYellow, 0x00FFFF, is full red plus full green.
constexpr uint32_t kLayerBuiltinsWindowRed = 0x0000FF, kLayerBuiltinsWindowGreen = 0x00FF00, kLayerBuiltinsWindowBlue = 0xFF0000, kYellow = 0x00FFFF;

// A 32 x 8 page of four 8 x 8 images: black, green, blue, white.
std::string Page()
{
    // Each 8-pixel column band takes one colour, indexed by x / 8, so tile n of the 8 x 8 tile set
    // is colours[n].
    const uint32_t colours[4] = {0x000000, kLayerBuiltinsWindowGreen, kLayerBuiltinsWindowBlue, 0xFFFFFF};
    // 32 x 8 pixels at 4 bytes each gives 1024 bytes, all zero until the loop fills them.
    std::vector<uint8_t> rgba(32 * 8 * 4, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 32; ++x) {
            // Row-major offset: for x 10, y 2 it is (2 * 32 + 10) * 4 = 296, which lies in band 1,
            // green.
            uint8_t* p = &rgba[size_t(y * 32 + x) * 4];
            const uint32_t c = colours[x / 8];
            // Alpha is always 255, so every image on the page is opaque.
            p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16), p[3] = 255;
        }
    // The page is QOI-encoded and then base64-encoded into a quoted "page" line for the builder.
    const std::vector<uint8_t> qoi = GameTextures_EncodeQoi(32, 8, rgba);
    return "page 32 8 data \"" + GameBase64_Encode(std::string(qoi.begin(), qoi.end())) + "\"\n";
}

TEST(LayerBuiltinsWindow, ACreateEventBuildsLayersDrawnInDepthOrder)
{
    // Without a virtual display the window cannot open, so the test fails here rather than
    // reporting confusing frame results.
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    // Layers are created at depths 100, 50 and 10. Two tilemap_set calls put tile 1 (green) into
    // cells (0, 0) and (1, 0). The sprite goes at (4, 4) and the legacy tile at (32, 32). Moving
    // "spr" to depth 60 puts it between the map (50) and the background (100), which the probes at
    // (6, 6) and (6, 10) check.
    std::string create =
        LayerBuiltinsWindowKeep("layer_create", {"100", "\"low\""}, "low") + LayerBuiltinsWindowKeep("layer_background_create", {"$low", "-1"}, "b") +
        LayerBuiltinsWindowDo("layer_background_blend", {"$b", std::to_string(kLayerBuiltinsWindowRed)}) + LayerBuiltinsWindowKeep("layer_create", {"50", "\"map\""}, "map") +
        LayerBuiltinsWindowKeep("layer_tilemap_create", {"$map", "0", "0", "0", "4", "4"}, "t") +
        LayerBuiltinsWindowDo("tilemap_set", {"$t", "1", "0", "0"}) + LayerBuiltinsWindowDo("tilemap_set", {"$t", "1", "1", "0"}) +
        LayerBuiltinsWindowKeep("layer_create", {"10", "\"spr\""}, "spr") + LayerBuiltinsWindowKeep("layer_sprite_create", {"$spr", "4", "4", "0"}, "s") +
        LayerBuiltinsWindowKeep("layer_tile_create", {"$map", "32", "32", "1", "0", "0", "8", "8"}, "p") +
        LayerBuiltinsWindowDo("layer_tile_xscale", {"$p", "2"}) + LayerBuiltinsWindowDo("layer_tile_blend", {"$p", std::to_string(kYellow)}) +
        LayerBuiltinsWindowDo("layer_depth", {"$spr", "60"});
    // The four element types are printed in the order b, t, s, p, which is the order the
    // "1\n5\n4\n7\n" check on the log depends on.
    for (const char* element : {"$b", "$t", "$s", "$p"})
        create += Show(LayerBuiltinsWindowCall("layer_get_element_type", {element}));
    // The step event counts steps in a global. The GUI event saves frame.png and ends the game
    // only once that count reaches 2, so the frame is taken after the create event's layers have
    // been drawn. Entries 1 and 2 cut the blue and white bands from the page for the two sprites,
    // and entry 0, the whole page, feeds the tile set.
    const std::string game =
        "header\n version 17\n major 2\n last_instance 100010\n name \"layerfn\"\n window 64 64 0\n rooms 0\n"
        " display \"Layers\"\nend\n"
        "code init\n push.d 0\n conv.d.v\n pop.v.v global $steps$\n exit.i\nend\nglobal init\n"
        "code create\n" + create + " exit.i\nend\n"
        "code step\n push.v global $steps$\n push.d 1\n add.d.v\n pop.v.v global $steps$\n exit.i\nend\n"
        "code gui\n push.v global $steps$\n push.d 2\n set.d.v eq\n bf wait\n"
        " push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n call.i game_end 0\n popz.v\n"
        "wait:\n exit.i\nend\n"
        "object keeper\n event 0 0 create\n event 3 0 step\n event 8 64 gui\nend\n"
        "room scene\n size 64 64\n colour 0x000000\n speed 60\n flags 0x00020000\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " layer Inst 1 instances 0 0 0 0 0 1 1\n layer_instances 100001\nend\n" +
        Page() +
        "entry 0 0 0 32 8 0 0 32 8 32 8\nentry 0 16 0 8 8 0 0 8 8 8 8\nentry 0 24 0 8 8 0 0 8 8 8 8\n"
        "sprite blue\n size 8 8\n bbox 0 7 7 0\n frame 1\nend\n"
        "sprite white\n size 8 8\n bbox 0 7 7 0\n frame 2\nend\n"
        "background ts\n entry 0\n version 2\n tiles 8 8 0 0 4 1 4 0\n ids 0 1 2 3\nend\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    // On failure, only the first build error is reported, with its source line.
    ASSERT_TRUE(GameBuilder_Build(game, file, errors))
        << (errors.empty() ? "" : "line " + std::to_string(errors[0].line) + ": " + errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_layerfn", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    process_test::ExpectNoSanitizerReport(run.log);
    // One line per element type, printed by the create event in the order the loop above chose.
    EXPECT_NE(run.log.find("1\n5\n4\n7\n"), std::string::npos) << run.log;
    // The saved file lands under the run's own home directory, in a folder named after the game's
    // name, "layerfn".
    const frame_test::Png png = frame_test::ReadPng(run.dir + "/.config/layerfn/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    struct Probe {
        int x, y;
        uint32_t colour;
        const char* what;
    } probes[] = {
        {6, 6, kLayerBuiltinsWindowGreen, "the map over the sprite moved under it"},
        {10, 2, kLayerBuiltinsWindowGreen, "the second cell set"},
        {6, 10, kLayerBuiltinsWindowBlue, "the sprite below the map's empty cells"},
        {20, 20, kLayerBuiltinsWindowRed, "the background under everything"},
        {40, 35, kYellow, "the legacy tile, blended"},
        {46, 35, kYellow, "the legacy tile, scaled twice as wide"},
        {50, 35, kLayerBuiltinsWindowRed, "beyond the legacy tile"},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(png.At(p.x, p.y) & 0xFFFFFF, p.colour) << p.what;
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing after the checks have already
    // run.
    std::filesystem::remove_all(run.dir, ignored);
}

// The instance members in the running room: a destroyed instance leaves the
// element list at once, an object index finds instances of its children, the
// target -7 is the current room, a layer made deeper goes after its equals, a
// destroy event destroying its own layer again does nothing, and an object
// index given to layer_add_instance is an error.
TEST(LayerBuiltinsWindow, InstanceMembersWorkInTheRunningRoom)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    // With 100002 destroyed, "Kids" lists 2 elements. Object 1 (parent) is found through its child
    // instances, and "Inst" holds none of them, giving 0. The lowercase "kids" found through
    // target -7 gives 3. After "Inst" moves to depth 10, the depth query lists Kids then Inst,
    // giving [ 3,2 ]. Destroying "Doomed" runs doomed's destroy event, which destroys it again and
    // prints "destroyed" before layer_exists gives 0.
    const std::string first =
        LayerBuiltinsWindowDo("instance_destroy", {"100002"}) +
        Show(LayerBuiltinsWindowCall("layer_get_all_elements", {"\"Kids\""}) + " call.i array_length 1\n") +
        Show(LayerBuiltinsWindowCall("layer_has_instance", {"\"Kids\"", "1"})) + Show(LayerBuiltinsWindowCall("layer_has_instance", {"\"Kids\"", "2"})) +
        Show(LayerBuiltinsWindowCall("layer_has_instance", {"\"Inst\"", "1"})) + LayerBuiltinsWindowDo("layer_set_target_room", {"-7"}) +
        Show(LayerBuiltinsWindowCall("layer_get_id", {"\"kids\""})) + LayerBuiltinsWindowDo("layer_reset_target_room", {}) +
        LayerBuiltinsWindowDo("layer_depth", {"\"Inst\"", "10"}) + Show(LayerBuiltinsWindowCall("layer_get_id_at_depth", {"10"})) +
        LayerBuiltinsWindowDo("layer_destroy", {"\"Doomed\""}) + Show(LayerBuiltinsWindowCall("layer_exists", {"\"Doomed\""})) +
        LayerBuiltinsWindowDo("draw_tile", {"0", "0", "0", "0", "0"}) + LayerBuiltinsWindowDo("draw_tile", {"0", "4", "0", "0", "0"}) +
        Show(LayerBuiltinsWindowCall("layer_get_element_type", {"123456"})) + LayerBuiltinsWindowDo("layer_add_instance", {"\"Inst\"", "1"});
    // The step event runs the first script only when the step count is 1, but it falls through to
    // game_end either way, so the game ends on its first step. Objects are numbered keeper 0,
    // parent 1, child 2, doomed 3, which is why the instances on "Kids" use 2 and the one on
    // "Doomed" uses 3.
    const std::string game =
        "header\n version 17\n major 2\n last_instance 100010\n name \"layerinst\"\n window 32 32 0\n rooms 0\n"
        " display \"Layers\"\nend\n"
        "code init\n push.d 0\n conv.d.v\n pop.v.v global $steps$\n exit.i\nend\nglobal init\n"
        "code step\n push.v global $steps$\n push.d 1\n add.d.v\n pop.v.v global $steps$\n"
        " push.v global $steps$\n push.d 1\n set.d.v eq\n bf later\n" +
        first + "later:\n call.i game_end 0\n popz.v\n exit.i\nend\n"
        "code gone\n" + LayerBuiltinsWindowDo("layer_destroy", {"\"Doomed\""}) + Show(Token("\"destroyed\"")) + " exit.i\nend\n"
        "object keeper\n event 3 0 step\nend\n"
        "object parent\nend\nobject child\n parent 1\nend\n"
        "object doomed\n event 1 0 gone\nend\n"
        "room scene\n size 32 32\n colour 0x000000\n speed 60\n flags 0x00020000\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 2 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 2 100003 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 2 100004 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 3 100005 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " layer Inst 2 instances 0 0 0 0 0 1 1\n layer_instances 100001\n"
        " layer Kids 3 instances 10 0 0 0 0 1 1\n layer_instances 100002 100003 100004\n"
        " layer Doomed 4 instances 20 0 0 0 0 1 1\n layer_instances 100005\nend\n"
        "background ts\n entry -1\n version 2\n tiles 8 8 0 0 4 1 4 0\n ids 0 1 2 3\nend\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors))
        << (errors.empty() ? "" : "line " + std::to_string(errors[0].line) + ": " + errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_layerinst", &run));
    process_test::ExpectNoSanitizerReport(run.log);
    // This is the order of the Show calls in the first script, with "destroyed" printed by the
    // destroy event inside layer_destroy.
    EXPECT_NE(run.log.find("2\n1\n1\n0\n3\n[ 3,2 ]\ndestroyed\n0\n"), std::string::npos) << run.log;
    // The tile set declares 4 tiles, so tile index 4 is one past the end, while index 0 draws
    // without this message.
    EXPECT_NE(run.log.find("draw_tile() - tile index outside tile set count\n"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("layer_get_element_type() - can't find specified element\n-1\n"), std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("layer_add_instance() - could not find specified instance"), std::string::npos) << run.log;
    std::error_code ignored;
    std::filesystem::remove_all(run.dir, ignored);
}

} // namespace

namespace {

// The running room's own index, the room not being persistent, addresses its
// definition: a layer made there is not in the running room and is there
// when the room next starts. A dynamic layer between two named layers of one
// depth is never listed by layer_get_id_at_depth.
TEST(LayerBuiltinsWindow, TheRunningRoomsDefinitionTakesLayersForItsNextStart)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    // The instance created at depth 10 gets a layer that the id list must leave out, so that list
    // holds only A (id 3) and C. Targeting room 0, the running room, creates "Later" in its
    // definition: layer_exists sees it while targeted but not after the reset. room_restart then
    // starts the room again.
    const std::string first =
        LayerBuiltinsWindowDo("instance_create_depth", {"0", "0", "10", "1"}) + LayerBuiltinsWindowKeep("layer_create", {"10", "\"C\""}, "c") +
        Show(LayerBuiltinsWindowCall("layer_get_id_at_depth", {"10"})) + Show(Token("$c")) +
        LayerBuiltinsWindowDo("layer_set_target_room", {"0"}) + LayerBuiltinsWindowDo("layer_create", {"5", "\"Later\""}) +
        Show(LayerBuiltinsWindowCall("layer_exists", {"\"Later\""})) + LayerBuiltinsWindowDo("layer_reset_target_room", {}) +
        Show(LayerBuiltinsWindowCall("layer_exists", {"\"Later\""})) + LayerBuiltinsWindowDo("room_restart", {});
    // The step count is a global, so after room_restart the step event sees 2, not 1, and takes
    // the later branch, which prints whether "Later" now exists before ending the game.
    const std::string game =
        "header\n version 17\n major 2\n last_instance 100010\n name \"layerdef\"\n window 32 32 0\n rooms 0\n"
        " display \"Layers\"\nend\n"
        "code init\n push.d 0\n conv.d.v\n pop.v.v global $steps$\n exit.i\nend\nglobal init\n"
        "code step\n push.v global $steps$\n push.d 1\n add.d.v\n pop.v.v global $steps$\n"
        " push.v global $steps$\n push.d 1\n set.d.v eq\n bf later\n" +
        first + " exit.i\nlater:\n" + Show(LayerBuiltinsWindowCall("layer_exists", {"\"Later\""})) +
        " call.i game_end 0\n popz.v\n exit.i\nend\n"
        "object keeper\n event 3 0 step\nend\nobject plain\nend\n"
        "room scene\n size 32 32\n colour 0x000000\n speed 60\n flags 0x00020000\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " layer Inst 2 instances 0 0 0 0 0 1 1\n layer_instances 100001\n"
        " layer A 3 assets 10 0 0 0 0 1 1\nend\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors))
        << (errors.empty() ? "" : "line " + std::to_string(errors[0].line) + ": " + errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_layerdef", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    process_test::ExpectNoSanitizerReport(run.log);
    // Two ids (A's 3 and C's), the definition's new layer, absent from the
    // running room, present after the restart.
    std::smatch m;
    // The first group captures C's id from the depth list and the second captures the id printed
    // from $c. The tail "1\n0\n1\n" is "Later" while targeted, in the running room, and after the
    // restart.
    ASSERT_TRUE(std::regex_search(run.log, m, std::regex(R"(\[ 3,(\d+) \]\n(\d+)\n1\n0\n1\n)"))) << run.log;
    // Both captures must be the same id, showing that the second entry of the depth list is C and
    // not the instance's layer.
    EXPECT_EQ(m[1].str(), m[2].str()) << run.log;
    std::error_code ignored;
    std::filesystem::remove_all(run.dir, ignored);
}

} // namespace
