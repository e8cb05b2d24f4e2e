// End to end: a layered game whose room holds a background layer (its sprite
// missing: the target is filled with its colour), a 4 x 4 tile map of every
// mirror, flip and quarter-turn combination (and the same flags on empty
// cells) and an assets layer, played by kiln-runner on a private X server.
// The first step saves the game and loads it back; the next frame, drawn
// from the restored layers, is saved and compared pixel for pixel with the
// same map drawn by Pillow from the tile set (mirror and flip by transpose,
// then a quarter turn clockwise).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "GameBuilder_Format.h"
#include "shell/FrameTestSupport.h"
#include "shell/ProcessTestSupport.h"
#include "shell/XvfbSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kLayerElementsRed = 0x0000FF, kLayerElementsGreen = 0x00FF00, kLayerElementsBlue = 0xFF0000, kWhite = 0xFFFFFF;  // R | G << 8 | B << 16
constexpr uint32_t kGrey = 0x808080;

// The tile set's image: 16 x 8, image 0 black, image 1 in quadrants red,
// green (top), blue, white (bottom), as RGBA bytes.
std::vector<uint8_t> TileSetRgba()
{
    std::vector<uint8_t> rgba(16 * 8 * 4, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            uint8_t* p = &rgba[size_t(y * 16 + x) * 4];
            p[3] = 255;
            if (x < 8)
                continue;
            const bool right = x >= 12, bottom = y >= 4;
            const uint32_t c = !bottom ? (right ? kLayerElementsGreen : kLayerElementsRed) : (right ? kWhite : kLayerElementsBlue);
            p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16);
        }
    return rgba;
}

// The tile set's page, as QOI.
std::string TileSetPage()
{
    const std::vector<uint8_t> qoi = GameTextures_EncodeQoi(16, 8, TileSetRgba());
    return "page 16 8 data \"" + GameBase64_Encode(std::string(qoi.begin(), qoi.end())) + "\"\n";
}

// Pillow's drawing of a map of the cells, `columns` wide, over a grey fill,
// from the same tile set: the reference the frame must match exactly.
frame_test::Png PillowReference(const std::string& dir, const std::vector<uint32_t>& cells, int columns)
{
    const std::vector<uint8_t> rgba = TileSetRgba();
    std::ofstream(dir + "/tileset.rgba", std::ios::binary)
        .write(reinterpret_cast<const char*>(rgba.data()), std::streamsize(rgba.size()));
    std::string command = "/usr/bin/python3 '" + process_test::SourcePath("tests/shell/tilemap_reference.py") + "' '" +
                          dir + "/tileset.rgba' 16 8 8 8 0x808080 " + std::to_string(columns) + " '" + dir +
                          "/reference.png'";
    for (uint32_t c : cells)
        command += " " + std::to_string(c);
    if (std::system(command.c_str()) != 0)
        return {};
    return frame_test::ReadPng(dir + "/reference.png");
}

TEST(LayerElementsEndToEnd, ARestoredTileMapDrawsEveryFlagCombination)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    // Tile 1 under every flag combination, then the same flags on empty cells.
    std::vector<uint32_t> values;
    std::string cells;
    for (uint32_t i = 0; i < 16; ++i) {
        values.push_back((i < 8 ? 1u : 0u) | ((i % 8) << 28));
        cells += " " + std::to_string(values.back());
    }
    const std::string save = " push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n";
    const std::string game =
        "header\n version 17\n major 2\n last_instance 100010\n name \"tiled\"\n window 64 64 0\n rooms 0\n"
        " display \"Tiles\"\nend\n"
        "code init\n push.d 0\n conv.d.v\n pop.v.v global $steps$\n exit.i\nend\nglobal init\n"
        "code step\n push.v global $steps$\n push.d 1\n add.d.v\n pop.v.v global $steps$\n"
        " push.v global $steps$\n push.d 1\n set.d.v eq\n bf later\n"
        " push.s \"s.sav\"\n conv.s.v\n call.i game_save 1\n popz.v\n"
        " push.s \"s.sav\"\n conv.s.v\n call.i game_load 1\n popz.v\n exit.i\n"
        "later:\n push.s \"t.sav\"\n conv.s.v\n call.i game_save 1\n popz.v\n exit.i\nend\n"
        "code gui\n push.v global $steps$\n push.d 2\n set.d.v eq\n bf wait\n" +
        save + " call.i game_end 0\n popz.v\nwait:\n exit.i\nend\n"
        "object keeper\n event 3 0 step\n event 8 64 gui\nend\n"
        "room tiled\n size 64 64\n colour 0x000000\n speed 60\n flags 0x00020000\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " layer Inst 1 instances 0 0 0 0 0 1 1\n layer_instances 100001\n"
        " layer Back 2 background 100 0 0 0 0 1 1\n layer_background 1 0 -1 0 0 0 0xFF808080 0 0 0\n"
        " layer Map 3 tilemap 50 0 0 0 0 1 1\n layer_tilemap 0 4 4" + cells + "\n"
        " layer Assets 4 assets 10 0 0 0 0 1 1\n layer_sprite spr -1 40 40 1 1 0xFFFFFFFF 1 0 0 0\n"
        " layer_tile 0 0 -1 0 0 8 8 100 7 1 1 0xFFFFFFFF\n"
        "end\n" +
        TileSetPage() +
        "entry 0 0 0 16 8 0 0 16 8 16 8\n"
        "background ts\n entry 0\n version 2\n tiles 8 8 0 0 2 1 2 0\n ids 0 1\nend\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors))
        << (errors.empty() ? "" : "line " + std::to_string(errors[0].line) + ": " + errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_tiled", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    process_test::ExpectNoSanitizerReport(run.log);
    const frame_test::Png png = frame_test::ReadPng(run.dir + "/.config/tiled/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    ASSERT_EQ(png.width, 64);
    const frame_test::Png reference = PillowReference(run.dir, values, 4);
    ASSERT_TRUE(reference.ok) << "Pillow (python3-pil) could not draw the reference";
    ASSERT_EQ(reference.width, 32);
    int differing = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            if ((png.At(x, y) & 0xFFFFFF) != (reference.At(x, y) & 0xFFFFFF) && differing++ < 4)
                ADD_FAILURE() << "pixel " << x << "," << y << " of cell " << (y / 8) * 4 + x / 8 << ": " << std::hex
                              << (png.At(x, y) & 0xFFFFFF) << " against " << (reference.At(x, y) & 0xFFFFFF);
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(png.At(50, 50) & 0xFFFFFF, kGrey) << "the background's fill beside the map";
    // The save made after the load holds the same layers again.
    const std::string saves = run.dir + "/.config/tiled/";
    ASSERT_TRUE(fs::exists(saves + "s.sav")) << run.log;
    ASSERT_TRUE(fs::exists(saves + "t.sav")) << run.log;
    EXPECT_EQ(fs::file_size(saves + "s.sav"), fs::file_size(saves + "t.sav"));
    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

} // namespace

namespace {

// The other element kinds by pixels, in a 96 x 64 room, deepest first: a
// background layer stretching the quadrant image over the room, a background
// layer tiling it along x at y offset 40, a one-cell tile map (mirrored) on a
// layer scrolling 2 pixels per step at y offset 16, and a legacy tile drawing
// the image's bottom-left quarter at twice its size; an instance's draw
// event draws the map again with draw_tilemap at (40, 50), where neither the
// map's position nor its layer's offset applies. The frame of the third step
// is saved.
TEST(LayerElementsEndToEnd, BackgroundsScrollingMapsLegacyTilesAndDrawTilemapDrawTheirRegions)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const uint32_t mirrored = 1u | 1u << 28;
    const std::string draw = " push.d 50\n conv.d.v\n push.d 40\n conv.d.v\n push.s \"Scroll\"\n conv.s.v\n"
                             " call.i layer_tilemap_get_id 1\n call.i draw_tilemap 3\n popz.v\n";
    const std::string game =
        "header\n version 17\n major 2\n last_instance 100010\n name \"elements\"\n window 96 64 0\n rooms 0\n"
        " display \"Elements\"\nend\n"
        "code init\n push.d 0\n conv.d.v\n pop.v.v global $steps$\n exit.i\nend\nglobal init\n"
        "code step\n push.v global $steps$\n push.d 1\n add.d.v\n pop.v.v global $steps$\n exit.i\nend\n"
        "code draw\n" + draw + " exit.i\nend\n"
        "code gui\n push.v global $steps$\n push.d 3\n set.d.v eq\n bf wait\n"
        " push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n call.i game_end 0\n popz.v\n"
        "wait:\n exit.i\nend\n"
        "object keeper\n event 3 0 step\n event 8 0 draw\n event 8 64 gui\nend\n"
        "room elements\n size 96 64\n colour 0x000000\n speed 60\n flags 0x00020000\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " layer Inst 1 instances 0 0 0 0 0 1 1\n layer_instances 100001\n"
        " layer Stretch 2 background 300 0 0 0 0 1 1\n layer_background 1 0 0 0 0 1 0xFFFFFFFF 0 0 0\n"
        " layer Tiled 3 background 200 0 40 0 0 1 1\n layer_background 1 0 0 1 0 0 0xFFFFFFFF 0 0 0\n"
        " layer Scroll 4 tilemap 100 0 16 2 0 1 1\n layer_tilemap 0 1 1 " + std::to_string(mirrored) + "\n"
        " layer Assets 5 assets 50 0 0 0 0 1 1\n layer_tile 64 0 0 0 4 4 4 50 7 2 2 0xFFFFFFFF\n"
        "end\n" +
        TileSetPage() +
        "entry 0 0 0 16 8 0 0 16 8 16 8\nentry 0 8 0 8 8 0 0 8 8 8 8\n"
        "sprite quad\n size 8 8\n bbox 0 7 7 0\n frame 1\nend\n"
        "background ts\n entry 0\n version 2\n tiles 8 8 0 0 2 1 2 0\n ids 0 1\nend\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors))
        << (errors.empty() ? "" : "line " + std::to_string(errors[0].line) + ": " + errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_elements", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    process_test::ExpectNoSanitizerReport(run.log);
    const frame_test::Png png = frame_test::ReadPng(run.dir + "/.config/elements/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    ASSERT_EQ(png.width, 96);
    struct Probe {
        int x, y;
        uint32_t colour;
        const char* what;
    } const probes[] = {
        {2, 2, kLayerElementsRed, "the stretched image's top-left quarter"},
        {90, 2, kLayerElementsGreen, "its top-right quarter"},
        {2, 60, kLayerElementsBlue, "its bottom-left quarter"},
        {90, 60, kWhite, "its bottom-right quarter"},
        {2, 42, kLayerElementsRed, "the tiled row's first tile"},
        {6, 42, kLayerElementsGreen, "the tiled row's first tile, right half"},
        {90, 42, kLayerElementsRed, "the tiled row's last tile"},
        {94, 46, kWhite, "the tiled row's last tile, bottom right"},
        {2, 36, kLayerElementsBlue, "above the tiled row: the stretched image"},
        {6 + 1, 18, kLayerElementsGreen, "the mirrored map cell, moved 2 pixels in each of 3 steps"},
        {6 + 5, 18, kLayerElementsRed, "the mirrored map cell's right half"},
        {6 - 1, 18, kLayerElementsRed, "left of the moved cell: the stretched image"},
        {65, 1, kLayerElementsBlue, "the legacy tile's region"},
        {70, 6, kLayerElementsBlue, "the legacy tile, twice the region's size"},
        {73, 1, kLayerElementsGreen, "beyond the legacy tile: the stretched image"},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(png.At(p.x, p.y) & 0xFFFFFF, p.colour) << p.what << " at " << p.x << "," << p.y;
    // draw_tilemap's cell against Pillow's.
    const frame_test::Png reference = PillowReference(run.dir, {mirrored}, 1);
    ASSERT_TRUE(reference.ok) << "Pillow (python3-pil) could not draw the reference";
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(png.At(40 + x, 50 + y) & 0xFFFFFF, reference.At(x, y) & 0xFFFFFF) << "draw_tilemap " << x << "," << y;
    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

} // namespace
