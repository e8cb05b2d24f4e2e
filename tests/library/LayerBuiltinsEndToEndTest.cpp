// End to end: runscript runs the layer family on a builder game with one
// layered room (a background layer, a 4 x 3 tile map over a 20-tile set, an
// assets layer and a layer of id 25). The tool starts no room, so the
// scripts address the room's definition through layer_set_target_room.
#include <string>
#include <vector>

#include "library/RunScriptFixture.h"
#include "support/BytecodeText.h"

namespace {

using bytecode_text::Show;
using bytecode_text::Token;

// Each argument token is placed as written, so "\"BACK\"" is a string literal, "7" a number and
// "$l" the global l.
std::string LayerBuiltinsCall(const char* name, std::vector<std::string> tokens)
{
    return bytecode_text::CallTokens(name, std::move(tokens));
}

// Stores the call's result in the named global, which later calls read back as "$name".
std::string Keep(const std::string& call, const char* global)
{
    return bytecode_text::Set(global, call);
}

// Runs the call and throws its result away.
std::string LayerBuiltinsDo(const std::string& call)
{
    return bytecode_text::Drop(call);
}

// Lists ids 0 to tiles-1 in 16 x 16 tiles; TileSet("ts20", 20) lists 0 to 19. The tile count is
// what tilemap_set checks, so 20 is refused and 19 accepted.
std::string TileSet(const char* name, int tiles)
{
    std::string ids;
    for (int i = 0; i < tiles; ++i)
        ids += " " + std::to_string(i);
    return std::string("background ") + name + "\n entry -1\n version 2\n tiles 16 16 0 0 4 1 " +
           std::to_string(tiles) + " 0\n ids" + ids + "\nend\n";
}

// Room r has layers Back, Map, Assets and Last with ids 2, 3, 4, 25 and depths 100, 50, 10, 0.
// ts20 and ts33 are tile sets 0 and 1. main targets room 0 first, runs body, then returns 0.
std::string LayerBuiltinsGame(const std::string& body)
{
    return "header\n version 17\n major 2\n rooms 0\nend\n"
           "room r\n size 64 64\n speed 60\n flags 0x00020000\n"
           " layer Back 2 background 100 0 0 0 0 1 1\n layer_background 1 0 -1 0 0 0 0xFF808080 0 0 0\n"
           " layer Map 3 tilemap 50 20 0 0 0 1 1\n layer_tilemap 0 4 3 0 0 0 0 0 0 0 0 0 0 0 0\n"
           " layer Assets 4 assets 10 0 0 0 0 1 1\n"
           " layer Last 25 assets 0 0 0 0 0 1 1\nend\n" +
           TileSet("ts20", 20) + TileSet("ts33", 33) + "code main\n" + LayerBuiltinsCall("layer_set_target_room", {"0"}) +
           " popz.v\n" + body + " push.d 0\n conv.d.v\n ret.v\nend\nscript main main\n";
}

// The expected layer_create id 26 is one past the room's highest layer id 25. A missing layer 999
// answers 0 for visibility and x. layer_background_index truncates 2.7 to 2, while a sprite index
// keeps 5.5.
TEST_F(RunScriptFixture, LayerFamilyAnswersOnARoomDefinition)
{
    // Map x 100 plus the layer's offset 20 puts column 0 at pixel 120 with 16-pixel cells, so
    // 119.9 gives -1, 120 gives 0 and 151.9 gives 1. The 10-wide map g ends at 160: 159.99 sets
    // column 9 and 160 is refused. Width 0 is kept as 1 column, and regrowing leaves the new
    // column empty.
    const std::string body =
        // Layers: lookup ignoring case, a made name, missing layers.
        Show(LayerBuiltinsCall("layer_get_id", {"\"BACK\""})) + Keep(LayerBuiltinsCall("layer_create", {"100"}), "l") + Show(Token("$l")) +
        Show(LayerBuiltinsCall("layer_get_name", {"$l"})) + Show(LayerBuiltinsCall("layer_get_visible", {"999"})) +
        Show(LayerBuiltinsCall("layer_get_x", {"999"})) +
        // Backgrounds and sprites.
        Keep(LayerBuiltinsCall("layer_background_create", {"\"Back\"", "7"}), "b") +
        Show(LayerBuiltinsCall("layer_background_get_blend", {"$b"})) + LayerBuiltinsDo(LayerBuiltinsCall("layer_background_index", {"$b", "2.7"})) +
        Show(LayerBuiltinsCall("layer_background_get_index", {"$b"})) +
        Keep(LayerBuiltinsCall("layer_sprite_create", {"\"Assets\"", "1", "2", "0"}), "s") +
        Show(LayerBuiltinsCall("layer_sprite_index", {"$s", "5.5"})) + Show(LayerBuiltinsCall("layer_sprite_get_index", {"$s"})) +
        Show(LayerBuiltinsCall("layer_sprite_get_blend", {"$s"})) +
        // Tile maps: the tile count check, masks, reads off the map.
        Keep(LayerBuiltinsCall("layer_tilemap_get_id", {"\"Map\""}), "t") + Show(LayerBuiltinsCall("layer_get_element_type", {"$t"})) +
        Show(LayerBuiltinsCall("tilemap_set", {"$t", "20", "0", "0"})) + Show(LayerBuiltinsCall("tilemap_set", {"$t", "19", "0", "0"})) +
        Show(LayerBuiltinsCall("tilemap_get", {"$t", "0", "0"})) + Show(LayerBuiltinsCall("tilemap_get", {"$t", "4", "0"})) +
        Show(LayerBuiltinsCall("tilemap_get", {"$t", "-1", "0"})) + LayerBuiltinsDo(LayerBuiltinsCall("tilemap_tileset", {"$t", "1"})) +
        LayerBuiltinsDo(LayerBuiltinsCall("tilemap_set_global_mask", {"2147483632"})) + Show(LayerBuiltinsCall("tilemap_set", {"$t", "35", "1", "0"})) +
        Show(LayerBuiltinsCall("tilemap_get", {"$t", "1", "0"})) + LayerBuiltinsDo(LayerBuiltinsCall("tilemap_set_global_mask", {"2147483647"})) +
        // Resizing keeps the first column and empties the new ones.
        LayerBuiltinsDo(LayerBuiltinsCall("tilemap_set_width", {"$t", "0"})) + Show(LayerBuiltinsCall("tilemap_get_width", {"$t"})) +
        Show(LayerBuiltinsCall("tilemap_get", {"$t", "0", "0"})) + LayerBuiltinsDo(LayerBuiltinsCall("tilemap_set_width", {"$t", "4"})) +
        Show(LayerBuiltinsCall("tilemap_get", {"$t", "1", "0"})) +
        // Cells at pixels: the map at 100 on a layer at offset 20.
        LayerBuiltinsDo(LayerBuiltinsCall("tilemap_x", {"$t", "100"})) + Show(LayerBuiltinsCall("tilemap_get_cell_x_at_pixel", {"$t", "119.9", "0"})) +
        Show(LayerBuiltinsCall("tilemap_get_cell_x_at_pixel", {"$t", "120", "0"})) +
        Show(LayerBuiltinsCall("tilemap_get_cell_x_at_pixel", {"$t", "151.9", "0"})) +
        Keep(LayerBuiltinsCall("layer_tilemap_create", {"$l", "0", "0", "0", "10", "10"}), "g") +
        Show(LayerBuiltinsCall("tilemap_set_at_pixel", {"$g", "3", "159.99", "0"})) + Show(LayerBuiltinsCall("tilemap_get", {"$g", "9", "0"})) +
        Show(LayerBuiltinsCall("tilemap_set_at_pixel", {"$g", "3", "160", "0"})) +
        Show(LayerBuiltinsCall("layer_tilemap_create", {"$l", "0", "0", "0", "65536", "65536"})) +
        // Tile cells.
        Show(LayerBuiltinsCall("tile_set_rotate", {"5", "1"})) + Show(LayerBuiltinsCall("tile_set_empty", {"268435463"})) +
        Show(LayerBuiltinsCall("tile_set_index", {"805306377", "3"})) + Show(LayerBuiltinsCall("tile_set_index", {"-2147483648", "1"})) +
        Show(LayerBuiltinsCall("tile_get_index", {"-2147483647"})) +
        // Legacy tiles.
        Show(LayerBuiltinsCall("layer_tile_get_xscale", {"99999"})) + Show(LayerBuiltinsCall("layer_tile_get_x", {"99999"})) +
        Show(LayerBuiltinsCall("layer_tile_get_sprite", {"99999"})) + Show(LayerBuiltinsCall("layer_tile_get_region", {"99999"})) +
        Keep(LayerBuiltinsCall("layer_tile_create", {"\"Assets\"", "1", "2", "0", "0", "0", "8", "8"}), "p") +
        Show(LayerBuiltinsCall("layer_tile_get_blend", {"$p"})) + Show(LayerBuiltinsCall("layer_tile_exists", {"$s"})) +
        Show(LayerBuiltinsCall("layer_tile_exists", {"\"Assets\"", "$s"})) +
        Show(LayerBuiltinsCall("layer_tile_create", {"\"none\"", "1", "2", "0", "0", "0", "8", "8"})) +
        // Depths: 100 -> 50 goes before the map's layer; the forced depth is clamped.
        LayerBuiltinsDo(LayerBuiltinsCall("layer_depth", {"\"Back\"", "50"})) + Show(LayerBuiltinsCall("layer_get_id_at_depth", {"50"})) +
        LayerBuiltinsDo(LayerBuiltinsCall("layer_force_draw_depth", {"1", "20000"})) + Show(LayerBuiltinsCall("layer_get_forced_depth", {}));
    // Back moved to depth 50 shares it with Map and is listed first, [ 2,3 ]. The forced depth
    // 20000 is answered as 16000.
    Build(LayerBuiltinsGame(body), "game.unx");
    // The run must end with status 0; both streams are printed if it does not.
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr() << Stdout();
    // Truth values print as 1 and 0; console lines go to the error stream.
    const std::string expected =
        "2\n26\n_layer_1a\n0\n0\n"
        "4294967295\n2\n0\n5.50\n4294967295\n"
        "5\n0\n1\n19\n-1\n-1\n1\n35\n"
        "1\n19\n0\n"
        "-1\n0\n1\n"
        "1\n3\n0\n-1\n"
        "1073741829\n268435456\n805306371\n-2147483647\n1\n"
        "1\n0\n-1\n-1\n4294967295\n1\n0\n-1\n"
        "[ 2,3 ]\n16000\n";
    // Only the prefix is compared, so whatever runscript prints after the last shown value is not
    // checked.
    EXPECT_EQ(Stdout().substr(0, expected.size()), expected) << Stdout();
    // The not-found, tile-count and too-large warnings must appear in this order, one after
    // another, on the error stream.
    const std::string lines = "layer_get_visible() - could not find specified layer in current room\n"
                              "tilemap_set() - tile index outside tile set size\n"
                              "layer_tilemap_create() - tilemap too large\n"
                              "layer_tile_create() - could not find specified layer in current room\n";
    EXPECT_NE(Stderr().find(lines), std::string::npos) << Stderr();
}

// Each case builds and runs its own game holding just the one call. Some expected messages name a
// different function from the one called, and they are matched as given.
TEST_F(RunScriptFixture, LayerFamilyRaisesItsErrors)
{
    struct Case {
        std::string call;
        const char* error;
    } cases[] = {
        {LayerBuiltinsCall("layer_create", {}), "layer_create() - must have at least 1 argument"},
        {LayerBuiltinsCall("layer_get_id_at_depth", {"1", "2"}), "layer_get_id_at_depth() - takes a single argument"},
        {LayerBuiltinsCall("layer_background_change", {"1"}), "layer_background_sprite() - wrong number of arguments"},
        {LayerBuiltinsCall("layer_tile_x", {"1", "2", "3"}), "\"layer_tile_x\"() - wrong number of arguments"},
        {LayerBuiltinsCall("tile_get_index", {"1", "2"}), "tilemap_tile_get_index() - wrong number of arguments"},
        {LayerBuiltinsCall("tilemap_set_width", {"1"}), "tilemap_set_width() - wrong number of arguments"},
        {LayerBuiltinsCall("layer_script_begin", {"\"Back\"", "\"x\""}), "layer_script_begin :: invalid script reference"},
        {LayerBuiltinsCall("layer_background_create", {"\"none\"", "1"}),
         "layer_background_create() - could not find specified layer in current room"},
    };
    for (const Case& c : cases) {
        // Each case rebuilds game.unx over the previous case's file.
        Build(LayerBuiltinsGame(c.call + " popz.v\n"), "game.unx");
        Run(Path("game.unx") + " main");
        // Only the message is checked, on either stream; the exit status is not.
        EXPECT_NE((Stdout() + Stderr()).find(c.error), std::string::npos) << c.error << "\n" << Stdout() << Stderr();
    }
}

} // namespace
