// End to end: kiln-runner under Xvfb plays builder games that use the
// particle built-ins. A layered game's create event makes a system on the
// layer "Effects" (named in other letter case), a square shape type and an
// emitter streaming it at one point: the saved frame shows red particles
// there, the layer members answer as they should and the resource counts
// list the system and the type. An older-format game's effects draw by
// depth: above the instances over them, below them hidden.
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

// Pushes the arguments (last first: numbers, "$g" for global g, or quoted
// strings) and calls a built-in, leaving its result on the stack.
std::string ParticleCall(const std::string& name, const std::vector<std::string>& args)
{
    std::string out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
        if ((*it)[0] == '$')
            out += " push.v global $" + it->substr(1) + "$\n";
        else if ((*it)[0] == '"')
            out += " push.s " + *it + "\n conv.s.v\n";
        else
            out += " push.d " + *it + "\n conv.d.v\n";
    }
    return out + " call.i " + name + " " + std::to_string(args.size()) + "\n";
}

std::string ParticleDo(const std::string& name, const std::vector<std::string>& args)
{
    return ParticleCall(name, args) + " popz.v\n";
}

std::string ParticleKeep(const std::string& global, const std::string& name, const std::vector<std::string>& args)
{
    return ParticleCall(name, args) + " pop.v.v global $" + global + "$\n";
}

std::string ParticlePrint(const std::string& name, const std::vector<std::string>& args)
{
    return ParticleCall(name, args) + " call.i show_debug_message 1\n popz.v\n";
}

const std::string kSaveAndEnd = ParticleDo("screen_save", {"\"frame.png\""}) + ParticleDo("game_end", {});

frame_test::Png PlayAndRead(const std::string& game, const std::string& name, frame_test::GameRun* run)
{
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    EXPECT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    EXPECT_TRUE(frame_test::PlayGame(file, "kiln_" + name, run));
    EXPECT_TRUE(run->exitedZero) << run->log;
    return frame_test::ReadPng(run->dir + "/.config/" + name + "/frame.png");
}

TEST(ParticleEndToEnd, AStreamOnANamedLayerDrawsItsParticles)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string create =
        "code maker_create\n" + ParticleKeep("ps", "part_system_create_layer", {"\"effects\""}) +
        ParticlePrint("part_system_create_layer", {"9999"}) + ParticlePrint("part_system_layer", {"$ps", "\"Effects\""}) +
        ParticlePrint("part_system_exists", {"$ps"}) + ParticleKeep("t", "part_type_create", {}) +
        ParticleDo("part_type_shape", {"$t", "2"}) + ParticleDo("part_type_size", {"$t", "0.25", "0.25", "0", "0"}) +
        ParticleDo("part_type_colour1", {"$t", "255"}) + ParticleKeep("em", "part_emitter_create", {"$ps"}) +
        ParticleDo("part_emitter_region", {"$ps", "$em", "40", "40", "30", "30", "0", "0"}) +
        ParticleDo("part_emitter_stream", {"$ps", "$em", "$t", "1"}) + ParticleDo("debug_event", {"\"ResourceCounts\""}) +
        " exit.i\nend\n";
    // The frame of the second step is saved: the first step's stream made
    // one particle, the second another at the same point.
    const std::string gui = "code maker_gui\n" + ParticlePrint("part_particles_count", {"$ps"}) +
                            " push.v global $ps$\n call.i part_particles_count 1\n push.d 2\n conv.d.v\n"
                            " set.v.v ge\n bf later\n" +
                            kSaveAndEnd + "later:\n exit.i\nend\n";
    const std::string game =
        "header\n version 17\n major 2\n last_instance 100010\n name \"particles\"\n window 96 64 0\n rooms 0\n"
        " display \"Particles\"\nend\n" +
        create + gui +
        "object maker\n event 0 0 maker_create\n event 8 64 maker_gui\nend\n"
        "room drawn\n size 96 64\n colour 0x808080\n speed 60\n flags 0x00020000\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " layer Effects 7 assets -50 0 0 0 0 1 1\n"
        " layer Instances 1 instances 0 0 0 0 0 1 1\n layer_instances 100001\n"
        "end\n";
    frame_test::GameRun run;
    const frame_test::Png png = PlayAndRead(game, "particles", &run);
    ASSERT_TRUE(png.ok) << run.log;
    // A 16 x 16 square centred on (40, 30): x 32..47, y 22..37.
    EXPECT_EQ(png.At(40, 30), 0x0000FFu) << run.log;
    EXPECT_EQ(png.At(34, 24), 0x0000FFu);
    EXPECT_EQ(png.At(40, 44), 0x808080u);
    EXPECT_EQ(png.At(60, 30), 0x808080u);
    // -1 for a missing layer, -1 from part_system_layer, the system exists.
    EXPECT_NE(run.log.find("-1\n-1\n1\n"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("Particle Systems: 1"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("Particle Types: 1"), std::string::npos) << run.log;
    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

TEST(ParticleEndToEnd, OlderFormatEffectsInterleaveWithInstancesByDepth)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string game =
        "header\n version 17\n major 1\n name \"effects\"\n window 96 64 0\n rooms 0\n display \"Effects\"\nend\n"
        "code cover_create\n" + ParticleDo("effect_create_above", {"6", "64", "32", "2", "255"}) +
        ParticleDo("effect_create_below", {"6", "24", "32", "2", "255"}) + " exit.i\nend\n"
        "code cover_draw\n" + ParticleDo("draw_set_colour", {"16711680"}) +
        ParticleDo("draw_rectangle", {"0", "0", "95", "63", "0"}) + " exit.i\nend\n"
        "code cover_gui\n" + kSaveAndEnd + " exit.i\nend\n"
        "object cover\n event 0 0 cover_create\n event 8 0 cover_draw\n event 8 64 cover_gui\nend\n"
        "room drawn\n size 96 64\n colour 0x808080\n speed 60\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        "end\n";
    frame_test::GameRun run;
    const frame_test::Png png = PlayAndRead(game, "effects", &run);
    ASSERT_TRUE(png.ok) << run.log;
    const uint32_t above = png.At(64, 32), below = png.At(24, 32), plain = png.At(90, 5);
    EXPECT_EQ(plain, 0xFF0000u) << "the instance's blue";
    EXPECT_EQ(below, 0xFF0000u) << "the effect below the instances is hidden";
    EXPECT_NE(above, plain) << "the effect above the instances shows";
    EXPECT_GT(above & 0xFF, 0x80u) << std::hex << above;
    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

} // namespace
