// End to end: kiln-runner plays a builder game whose physics room (no
// gravity, 0.1 metres a pixel) holds two particle groups: red colour-mixing
// particles drawn with a 4 x 4 white sprite by physics_particle_draw with
// their flag, and one viscous particle drawn twice the size in green by
// physics_particle_draw_ext with its flag (each call leaves the other
// group's particles out). A GUI event saves the frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "shell/FrameTestSupport.h"
#include "shell/ProcessTestSupport.h"
#include "shell/XvfbSupport.h"

namespace {

namespace fs = std::filesystem;

using frame_test::Png;
using frame_test::ReadPng;

std::string PhysicsParticleDrawPush(double value)
{
    return " push.d " + std::to_string(value) + "\n conv.d.v\n";
}

// physics_particle_group_begin(flags, 0, x, y, 0, 0, 0, 0, colour, 1, 1, 0),
// a box of half size (hw, hh) and the end; arguments are pushed last first.
std::string Group(int flags, double x, double y, double hw, double hh, int colour)
{
    std::string code;
    const double args[12] = {double(flags), 0, x, y, 0, 0, 0, 0, double(colour), 1, 1, 0};
    for (int i = 11; i >= 0; --i)
        code += PhysicsParticleDrawPush(args[i]);
    code += " call.i physics_particle_group_begin 12\n popz.v\n";
    code += PhysicsParticleDrawPush(hh) + PhysicsParticleDrawPush(hw) + " call.i physics_particle_group_box 2\n popz.v\n";
    return code + " call.i physics_particle_group_end 0\n popz.v\n";
}

std::string PhysicsParticleDrawCall(const std::string& name, const std::vector<double>& args)
{
    std::string code;
    for (size_t i = args.size(); i-- > 0;)
        code += PhysicsParticleDrawPush(args[i]);
    return code + " call.i " + name + " " + std::to_string(args.size()) + "\n popz.v\n";
}

TEST(PhysicsParticleDrawEndToEnd, ParticlesAreDrawnWithASpriteAtTheirPlaces)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string game =
        "header\n version 17\n name \"partdraw\"\n window 128 96 0\n rooms 0\n display \"Particles\"\nend\n"
        "code maker_create\n" +
        Group(256, 64, 48, 20, 10, 0x0000FF) + Group(32, 64, 80, 1, 1, 0x00FF00) +
        "exit.i\nend\n"
        "code maker_draw\n" +
        PhysicsParticleDrawCall("physics_particle_draw", {256, 0, 0, 0}) +
        PhysicsParticleDrawCall("physics_particle_draw_ext", {32, 0, 0, 0, 2, 2, 0, 0x00FF00, 1}) +
        "exit.i\nend\n"
        "code maker_gui\n push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
        " call.i game_end 0\n popz.v\n exit.i\nend\n"
        "object maker\n event 0 0 maker_create\n event 8 0 maker_draw\n event 8 64 maker_gui\nend\n"
        "room drawn\n size 128 96\n colour 0x808080\n speed 60\n physics 1 0 0 0.1\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        "end\n"
        "page 64 64 png fill 0xFFFFFFFF\n"
        "entry 0 0 0 4 4 0 0 4 4 4 4\n"
        "sprite spr_dot\n size 4 4\n origin 2 2\n bbox 0 3 3 0\n frame 0\nend\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_partdraw", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    const Png png = ReadPng(run.dir + "/.config/partdraw/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    const uint32_t grey = 0x808080u, red = 0x0000FFu, green = 0x00FF00u;
    // The red group: a stride of 0.75 m (7.5 px) over 4 m x 2 m about
    // (64, 48) gives particles at x 49, 56.5, 64, 71.5, 79 and y 40.5, 48,
    // 55.5, each a 4 px square about its place.
    struct Probe {
        int x, y;
        uint32_t colour;
    };
    const Probe probes[] = {
        {64, 48, red},   {63, 47, red},   {49, 40, red},   {80, 56, red},   // particles
        {60, 48, grey},  {64, 44, grey},  {84, 48, grey},  {45, 40, grey},  // between and beyond them
        {64, 80, green}, {61, 77, green}, {67, 83, green},                  // the viscous one, 8 px wide
        {69, 80, grey},  {64, 75, grey},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(png.At(p.x, p.y) & 0xFFFFFFu, p.colour) << p.x << ", " << p.y << "\n" << run.log;

    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

} // namespace
