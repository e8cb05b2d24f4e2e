// The JSON and INI built-ins in a real run: a game written by the game
// builder, run by the runscript tool as a process through the real start-up
// (the "File.." registration), turns a struct into JSON text and back and
// keeps settings in an INI file of its save area.
#include <string>

#include "RunScriptFixture.h"

namespace {

std::string Text(const std::string& text)
{
    return " push.s \"" + text + "\"\n conv.s.v\n";
}

std::string Print(const std::string& value)
{
    return value + " call.i show_debug_message 1\n popz.v\n";
}

class FileFamilyEndToEnd : public RunScriptFixture {};

TEST_F(FileFamilyEndToEnd, AStructGoesThroughJsonTextAndBack)
{
    // s = { inner: { x: 1.5 } }; t = json_stringify(s);
    // u = json_stringify(json_parse(t)); print t; return t == u
    const std::string game =
        "header\n version 17\nend\n"
        "code main locals 3\n"
        " push.d 1.5\n conv.d.v\n" + Text("x") + " call.i @@NewObject@@ 2\n" +
        Text("inner") + " call.i @@NewObject@@ 2\n pop.v.v local $s$\n"
        " push.v local $s$\n call.i json_stringify 1\n pop.v.v local $t$\n" +
        Print(" push.v local $t$\n") +
        " push.v local $t$\n call.i json_parse 1\n call.i json_stringify 1\n pop.v.v local $u$\n" +
        Print(" push.v local $u$\n") +
        " push.v local $t$\n push.v local $u$\n set.v.v eq\n conv.b.v\n ret.v\n"
        "end\nscript main main\n";
    Build(game, "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stdout() << Stderr();
    EXPECT_EQ(Stdout(),
              "{ \"inner\": { \"x\": 1.5 } }\n{ \"inner\": { \"x\": 1.5 } }\nresult: 1\n")
        << Stderr();
}

} // namespace
