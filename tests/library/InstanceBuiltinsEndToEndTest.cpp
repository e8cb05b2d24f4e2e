// The instance built-ins in games made by the game builder, run by runscript
// through the real start-up: references as results, the searches' ties and
// filters, destruction with and without the destroy event, deactivation and
// reactivation of a parent's children, and the creation errors.
#include <initializer_list>
#include <string>

#include "RunScriptFixture.h"

namespace {

std::string Num(double d)
{
    return " push.d " + std::to_string(d) + "\n conv.d.v\n";
}

std::string Str(const std::string& s)
{
    return " push.s \"" + s + "\"\n conv.s.v\n";
}

std::string Global(const std::string& name)
{
    return " push.v global $" + name + "$\n";
}

// name(args...): the arguments are pushed last first; the value stays.
std::string Call(const std::string& name, std::initializer_list<std::string> args)
{
    std::string out;
    for (auto it = std::rbegin(args); it != std::rend(args); ++it)
        out += *it;
    return out + " call.i " + name + " " + std::to_string(args.size()) + "\n";
}

std::string Show(const std::string& value)
{
    return value + " call.i show_debug_message 1\n popz.v\n";
}

std::string Set(const std::string& name, const std::string& value)
{
    return value + " pop.v.v global $" + name + "$\n";
}

std::string Statement(const std::string& value)
{
    return value + " popz.v\n";
}

// Object 0 "thing" says its destroy and clean-up events; object 1 "child"
// inherits them.
std::string Game(const std::string& scripts)
{
    return "header\n version 17\nend\n"
           "code thing_destroy\n" + Show(Str("destroy")) + " exit.i\nend\n"
           "code thing_cleanup\n" + Show(Str("cleanup")) + " exit.i\nend\n" + scripts +
           "object thing\n event 1 0 thing_destroy\n event 12 0 thing_cleanup\nend\n"
           "object child\n parent 0\nend\n";
}

std::string Script(const std::string& name, const std::string& body)
{
    return "code " + name + "\n" + body + "end\nscript " + name + " " + name + "\n";
}

using InstanceBuiltinsEndToEnd = RunScriptFixture;

TEST_F(InstanceBuiltinsEndToEnd, SearchesCountsDestroysAndReactivates)
{
    const std::string body =
        // a and b at the same distance from the origin and from (0, 1000),
        // c (a child) further from the origin and nearer to (0, 1000).
        Set("a", Call("instance_create_depth", {Num(10), Num(0), Num(0), Num(0)})) +
        Set("b", Call("instance_create_depth", {Num(-10), Num(0), Num(0), Num(0)})) +
        Set("c", Call("instance_create_depth", {Num(0), Num(50), Num(0), Num(1)})) +
        Show(Global("a")) +
        Show(Call("instance_nearest", {Num(0), Num(0), Num(0)})) +
        Show(Call("instance_furthest", {Num(0), Num(1000), Num(0)})) +
        Show(Call("instance_furthest", {Num(0), Num(0), Num(1)})) +
        Show(Call("instance_nearest", {Num(0), Num(0), Global("a")})) +
        Show(Call("instance_number", {Num(0)})) +
        Show(Call("instance_find", {Num(0), Num(5)})) +
        // A deactivated first instance is skipped by the search.
        Statement(Call("instance_deactivate_object", {Global("a")})) +
        Show(Call("instance_find", {Num(0), Num(0)})) +
        Show(Call("instance_exists", {Global("a")})) +
        // Without the destroy event only the clean-up runs; then c with both.
        Statement(Call("instance_destroy", {Global("b"), " push.i.i 0\n conv.i.v\n"})) +
        Statement(Call("instance_destroy", {Global("c")})) +
        Statement(Call("instance_destroy", {Global("c")})) +
        Show(Call("instance_number", {Num(0)})) +
        // The parent's index reactivates its instances.
        Statement(Call("instance_activate_object", {Num(0)})) +
        Show(Call("instance_number", {Num(0)})) +
        Show(Call("instance_id_get", {Num(0)})) +
        Show(Call("instance_create_layer", {Num(0), Num(0), Num(5), Num(0)})) +
        Call("instance_exists", {Global("a")}) + " ret.v\n";
    Build(Game(Script("main", body)), "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    EXPECT_EQ(Stdout(),
              "ref 100001\n"   // a reference, not a number
              "ref 100001\n"   // nearest: of a tie the first met
              "ref 100001\n"   // furthest: likewise
              "ref 100003\n"   // of the child object only
              "-4\n"           // an instance id as target finds nothing
              "3\n"
              "-4\n"           // no sixth instance
              "ref 100002\n"   // a deactivated: b is instance 0
              "0\n"
              "cleanup\n"      // instance_destroy(b, false)
              "destroy\ncleanup\n"  // c once, though destroyed twice
              "0\n"
              "1\n"
              "100001\n"       // instance_id_get answers a number
              "ref -4\n"       // no layer of that id
              "result: 1\n");
}

// Each error ends the script with its message.
TEST_F(InstanceBuiltinsEndToEnd, CreationAndListErrorsRaiseTheirMessages)
{
    const struct {
        const char* name;
        std::string body;
        const char* message;
    } cases[] = {
        {"layer_name", Call("instance_create_layer", {Num(0), Num(0), Str("bg"), Num(0)}),
         "instance_create_layer :: specified layer \"bg\" does not exist"},
        {"no_object", Call("instance_create_depth", {Num(0), Num(0), Num(0), Num(7)}),
         "Creating instance for non-existing object: 7"},
        {"not_struct", Call("instance_create_depth", {Num(0), Num(0), Num(0), Num(0), Num(5)}),
         "argument 5 needs to be a struct"},
        {"bad_list", Call("instance_place_list", {Num(0), Num(0), Num(-3), Num(99), Num(1)}),
         "Data structure with index does not exist."},
    };
    std::string scripts;
    for (const auto& c : cases)
        scripts += Script(c.name, c.body + " ret.v\n");
    Build(Game(scripts), "game.unx");
    for (const auto& c : cases) {
        Run(Path("game.unx") + " " + c.name);
        EXPECT_NE(Stderr().find(c.message), std::string::npos) << c.name << ": " << Stderr();
        EXPECT_EQ(Stdout().find("result:"), std::string::npos) << c.name << ": " << Stdout();
    }
}

// instance_copy from a create event (guarded so the copy's own create event
// makes no copy): a new id, the source's variables and place; without events
// the copy's create event does not run; from a script without an instance
// it raises.
TEST_F(InstanceBuiltinsEndToEnd, CopiesTakeANewIdAndTheSourcesVariables)
{
    const std::string create =
        Show(Str("create")) +
        " push.v global $made$\n push.d 0\n set.d.v eq\n bf done\n" +
        Set("made", Num(1)) + Num(7) + " pop.v.v self $v$\n" +
        Set("c", Call("instance_copy", {Num(0)})) +
        Set("d", Call("instance_copy", {Num(1)})) +
        "done:\n exit.i\n";
    const std::string scripts =
        "code init\n" + Set("made", Num(0)) + " exit.i\nend\nglobal init\n" +
        "code copier_create\n" + create + "end\n" +
        Script("main", Statement(Call("instance_create_depth", {Num(5), Num(6), Num(0), Num(2)})) +
                           Show(Global("c")) + Show(Global("d")) +
                           Show(Call("instance_number", {Num(2)})) +
                           Show(Call("variable_instance_get", {Global("c"), Str("v")})) +
                           Show(Call("variable_instance_get", {Global("d"), Str("x")})) +
                           Call("instance_number", {Num(2)}) + " ret.v\n") +
        Script("loose", Call("instance_copy", {Num(0)}) + " ret.v\n");
    Build(Game(scripts) + "object copier\n event 0 0 copier_create\nend\n", "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    EXPECT_EQ(Stdout(),
              "create\n"        // the source's own create event
              "create\n"        // the second copy's (with events); the first had none
              "ref 100002\n"
              "ref 100003\n"
              "3\n"
              "7\n"             // the copy's variable
              "5\n"             // and its place
              "result: 3\n");
    Run(Path("game.unx") + " loose");
    EXPECT_NE(Stderr().find("instance_copy : source is not an instance"), std::string::npos) << Stderr();
}

} // namespace
