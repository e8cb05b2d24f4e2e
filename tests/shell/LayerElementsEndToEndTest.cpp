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

constexpr uint32_t kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000, kWhite = 0xFFFFFF;  // R | G << 8 | B << 16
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
            const uint32_t c = !bottom ? (right ? kGreen : kRed) : (right ? kWhite : kBlue);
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

// Pillow's drawing of the 4 x 4 map of the cells over the background fill,
// from the same tile set: the reference the frame must match exactly.
frame_test::Png PillowReference(const std::string& dir, const std::vector<uint32_t>& cells)
{
    const std::vector<uint8_t> rgba = TileSetRgba();
    std::ofstream(dir + "/tileset.rgba", std::ios::binary)
        .write(reinterpret_cast<const char*>(rgba.data()), std::streamsize(rgba.size()));
    std::string command = "/usr/bin/python3 '" + process_test::SourcePath("tests/shell/tilemap_reference.py") + "' '" +
                          dir + "/tileset.rgba' 16 8 8 8 0x808080 4 '" + dir + "/reference.png'";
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
    const frame_test::Png reference = PillowReference(run.dir, values);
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
