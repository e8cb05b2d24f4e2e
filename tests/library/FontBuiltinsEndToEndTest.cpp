// End to end: runscript runs the font members of the resource family on a
// builder game without fonts or sprites: the getters' answers for a missing
// font, the anti-alias switch, the cache-size request, and the errors of the
// add, replace and delete members given no such sprite or font.
#include <string>

#include "library/RunScriptFixture.h"

namespace {

// Pushes one number as a double and converts it to a variant; std::to_string writes six decimals,
// so 3 becomes " push.d 3.000000".
std::string FontBuiltinsNum(double v)
{
    return " push.d " + std::to_string(v) + "\n conv.d.v\n";
}

// Wraps the body in a version-17 game whose code main ends by returning 0 and which binds script
// main to that code, so the body's stack effects are the only thing each test varies.
std::string FontBuiltinsGame(const std::string& body)
{
    return "header\n version 17\nend\ncode main\n" + body + " push.d 0\n conv.d.v\n ret.v\nend\nscript main main\n";
}

// Prints whatever the pushed code leaves on the stack, then pops show_debug_message's own result
// so the stack stays balanced.
std::string FontBuiltinsPrint(const std::string& push)
{
    return push + " call.i show_debug_message 1\n popz.v\n";
}

// Each call's arguments are pushed last first, so font_set_cache_size gets font 3 and size 64, and
// font_add gets "none.ttf", 12, 0, 0, 32, 255. The eight printed lines are, in order: exists,
// name, size, first, the anti-alias flag before and after switching it off, the cache-size answer
// and font_add's -1.
TEST_F(RunScriptFixture, FontGettersAnswerForMissingFonts)
{
    Build(FontBuiltinsGame(FontBuiltinsPrint(FontBuiltinsNum(3) + " call.i font_exists 1\n") + FontBuiltinsPrint(FontBuiltinsNum(3) + " call.i font_get_name 1\n") +
               FontBuiltinsPrint(FontBuiltinsNum(3) + " call.i font_get_size 1\n") + FontBuiltinsPrint(FontBuiltinsNum(3) + " call.i font_get_first 1\n") +
               FontBuiltinsPrint(" call.i font_add_get_enable_aa 0\n") + FontBuiltinsNum(0) + " call.i font_add_enable_aa 1\n popz.v\n" +
               FontBuiltinsPrint(" call.i font_add_get_enable_aa 0\n") + FontBuiltinsPrint(FontBuiltinsNum(64) + FontBuiltinsNum(3) + " call.i font_set_cache_size 2\n") +
               FontBuiltinsPrint(FontBuiltinsNum(255) + FontBuiltinsNum(32) + FontBuiltinsNum(0) + FontBuiltinsNum(0) + FontBuiltinsNum(12) + " push.s \"none.ttf\"\n conv.s.v\n" +
                     " call.i font_add 6\n")),
          "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    EXPECT_NE(Stdout().find("0\n<undefined>\n0\n-1\n1\n0\n0\n-1\n"), std::string::npos) << Stdout();
    // The missing-file message may reach either stream, so both are searched together.
    EXPECT_NE((Stdout() + Stderr()).find("FreeType :: unable to find font file none.ttf\n"), std::string::npos);
}

TEST_F(RunScriptFixture, FontMembersRaiseTheirErrors)
{
    struct Case {
        std::string call;
        const char* error;
    } cases[] = {
        {FontBuiltinsNum(0) + FontBuiltinsNum(0) + FontBuiltinsNum(48) + FontBuiltinsNum(5) + " call.i font_add_sprite 4\n",
         "Trying to create font from non-existing sprite."},
        {FontBuiltinsNum(0) + FontBuiltinsNum(0) + " push.s \"ab\"\n conv.s.v\n" + FontBuiltinsNum(5) + " call.i font_add_sprite_ext 4\n",
         "Trying to create font from non-existing sprite."},
        {FontBuiltinsNum(0) + FontBuiltinsNum(0) + FontBuiltinsNum(48) + FontBuiltinsNum(5) + FontBuiltinsNum(0) + " call.i font_replace_sprite 5\n",
         "Trying to replace non-existing font."},
        {FontBuiltinsNum(2) + " call.i font_delete 1\n", "Trying to delete non-existing font."},
        {" call.i font_exists 0\n", "incorrect number of arguments to font_exists"},
    };
    // Each case is a game of its own; the exit status is not checked, only that the expected error
    // text appears in the combined output.
    for (const Case& c : cases) {
        Build(FontBuiltinsGame(c.call + " popz.v\n"), "game.unx");
        Run(Path("game.unx") + " main");
        EXPECT_NE((Stdout() + Stderr()).find(c.error), std::string::npos) << c.error << "\n" << Stdout() << Stderr();
    }
}

} // namespace
