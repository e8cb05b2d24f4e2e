// End to end through runscript: the particle built-ins on the real engine
// (a count after part_particles_create, missing handles answered and named
// on the console, a particle type that steps itself raising its script
// error), and the layer members unknown to a game of the older format.
#include "library/RunScriptFixture.h"

namespace {

// Pushes the arguments (last first) and calls a built-in, keeping its result
// on the stack.
std::string Call(const std::string& name, const std::vector<std::string>& args)
{
    std::string out;
    for (auto it = args.rbegin(); it != args.rend(); ++it)
        out += it->rfind("global ", 0) == 0 ? " push.v " + *it + "\n" : " push.d " + *it + "\n conv.d.v\n";
    return out + " call.i " + name + " " + std::to_string(args.size()) + "\n";
}

std::string Print(const std::string& name, const std::vector<std::string>& args)
{
    return Call(name, args) + " call.i show_debug_message 1\n popz.v\n";
}

TEST_F(RunScriptFixture, ParticleBuiltinsOnTheRealEngine)
{
    const std::string game =
        "header\n version 17\nend\n"
        "code main\n" +
        Call("part_system_create", {}) + " pop.v.v global $ps$\n" + Call("part_type_create", {}) +
        " pop.v.v global $t$\n" + Call("part_particles_create", {"global $ps$", "10", "20", "global $t$", "5"}) +
        " popz.v\n" + Print("part_particles_count", {"global $ps$"}) +
        // Missing handles: nothing made, the count of no system is 0.
        Call("part_particles_create", {"7", "10", "20", "global $t$", "1"}) + " popz.v\n" +
        Call("part_particles_create", {"global $ps$", "10", "20", "9", "1"}) + " popz.v\n" +
        Print("part_particles_count", {"7"}) + Print("part_emitter_create", {"7"}) +
        Call("part_emitter_stream", {"global $ps$", "3", "global $t$", "1"}) + " popz.v\n" +
        Print("part_type_exists", {"global $t$"}) + Print("part_system_exists", {"-1"}) +
        // Fewer arguments than the member reads: nothing happens.
        Call("part_particles_create", {"global $ps$", "10"}) + " popz.v\n" +
        Print("part_particles_count", {"global $ps$"}) +
        // The effects of unknown kinds make nothing.
        Call("effect_create_above", {"12", "0", "0", "1", "255"}) + " popz.v\n" +
        Print("part_system_exists", {"1"}) +
        // A type that steps itself.
        Call("part_type_step", {"global $t$", "1", "global $t$"}) + " popz.v\n" +
        Call("part_system_update", {"global $ps$"}) + " popz.v\n" +
        " push.d 0\n conv.d.v\n ret.v\nend\n"
        "script main main\n";
    Build(game, "game.unx");
    EXPECT_EQ(Run(Path("game.unx") + " main"), 1);
    const std::string out = Stdout(), err = Stderr();
    EXPECT_NE(out.find("5\n0\n-1\n1\n0\n5\n0\n"), std::string::npos) << out;
    EXPECT_NE(err.find("part_particles_create :: particle system does not exist!\n"), std::string::npos) << err;
    EXPECT_NE(err.find("part_particles_create :: particle type does not exist!\n"), std::string::npos) << err;
    EXPECT_NE(err.find("part_emitter_stream :: specified emitter does not exist\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Error: a particle cannot spawn another of the same type"), std::string::npos) << err;
}

TEST_F(RunScriptFixture, TheLayerMembersAreUnknownInTheOlderFormat)
{
    const std::string body = "code main\n" + Call("part_system_create_layer", {"0"}) + " ret.v\nend\nscript main main\n";
    Build("header\n version 17\n major 1\nend\n" + body, "old.unx");
    EXPECT_NE(Run(Path("old.unx") + " main"), 0);
    EXPECT_NE(Stderr().find("Unable to find function part_system_create_layer"), std::string::npos) << Stderr();
    // In the newer format it is known; without a room no layer is found.
    Build("header\n version 17\n major 2\nend\n" + body, "new.unx");
    EXPECT_EQ(Run(Path("new.unx") + " main"), 0) << Stderr();
    EXPECT_NE(Stdout().find("result: -1"), std::string::npos) << Stdout();
}

} // namespace
