// The JSON and INI built-ins in a real run: a game written by the game
// builder, run by the runscript tool as a process through the real start-up
// (the "File.." registration), turns a struct into JSON text and back and
// keeps settings in an INI file of its save area.
#include <string>

#include "RunScriptFixture.h"

namespace {

std::string FileFamilyText(const std::string& text)
{
    return " push.s \"" + text + "\"\n conv.s.v\n";
}

std::string FileFamilyPrint(const std::string& value)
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
        " push.d 1.5\n conv.d.v\n" + FileFamilyText("x") + " call.i @@NewObject@@ 2\n" +
        FileFamilyText("inner") + " call.i @@NewObject@@ 2\n pop.v.v local $s$\n"
        " push.v local $s$\n call.i json_stringify 1\n pop.v.v local $t$\n" +
        FileFamilyPrint(" push.v local $t$\n") +
        " push.v local $t$\n call.i json_parse 1\n call.i json_stringify 1\n pop.v.v local $u$\n" +
        FileFamilyPrint(" push.v local $u$\n") +
        " push.v local $t$\n push.v local $u$\n set.v.v eq\n conv.b.v\n ret.v\n"
        "end\nscript main main\n";
    Build(game, "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stdout() << Stderr();
    EXPECT_EQ(Stdout(),
              "{ \"inner\": { \"x\": 1.5 } }\n{ \"inner\": { \"x\": 1.5 } }\nresult: 1\n")
        << Stderr();
}

} // namespace

namespace {

// runscript run from a directory of its own: the bundle is "assets/" there
// and the save area lies under its "home".
class ZipCsvEndToEnd : public RunScriptFixture {
protected:
    int RunIn(const std::string& arguments)
    {
        const std::string command = "cd '" + dir_.string() + "' && HOME='" + Path("home") + "' " +
                                    std::string(RUNSCRIPT_PATH) + " " + arguments + " >" + Path("stdout") + " 2>" +
                                    Path("stderr");
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(ZipCsvEndToEnd, AnArchiveFromTheBundleUnpacksAndItsCsvLoadsIntoAGrid)
{
    // show(zip_unzip("pack.zip", "unpacked")); g = load_csv("unpacked/sub/data.csv");
    // show(ds_grid_width(g)); show(ds_grid_height(g)); return ds_grid_get(g, 1, 1)
    const std::string game =
        "header\n version 17\n name \"zipgame\"\nend\n"
        "code main locals 1\n" + FileFamilyText("unpacked") + FileFamilyText("pack.zip") + " call.i zip_unzip 2\n" +
        FileFamilyPrint("") + FileFamilyText("unpacked/sub/data.csv") + " call.i load_csv 1\n pop.v.v local $g$\n" +
        FileFamilyPrint(" push.v local $g$\n call.i ds_grid_width 1\n") +
        FileFamilyPrint(" push.v local $g$\n call.i ds_grid_height 1\n") +
        " push.i 1\n conv.i.v\n push.i 1\n conv.i.v\n push.v local $g$\n call.i ds_grid_get 3\n ret.v\n"
        "end\nscript main main\n";
    Build(game, "game.unx");
    std::filesystem::create_directories(dir_ / "assets");
    const std::string py = "python3 -c \"import zipfile; z = zipfile.ZipFile('" + Path("assets/pack.zip") +
                           "', 'w'); z.writestr('sub/', ''); z.writestr('sub/data.csv', "
                           "'name,score\\r\\n\\\"Al, Jr\\\",5\\r\\n'); z.close()\"";
    ASSERT_EQ(std::system(py.c_str()), 0);
    ASSERT_EQ(RunIn(Path("game.unx") + " main"), 0) << Stdout() << Stderr();
    EXPECT_EQ(Stdout(), "2\n2\n2\nresult: 5\n") << Stderr();
    EXPECT_EQ(Read(Path("home/.config/zipgame/unpacked/sub/data.csv")), "name,score\r\n\"Al, Jr\",5\r\n");
}

} // namespace
