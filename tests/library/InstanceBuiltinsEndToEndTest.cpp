// The instance built-ins in games made by the game builder, run by runscript
// through the real start-up: references as results, the searches' ties and
// filters, destruction with and without the destroy event, deactivation and
// reactivation of a parent's children, and the creation errors.
#include <initializer_list>
#include <string>

#include "RunScriptFixture.h"

namespace {

std::string InstanceBuiltinsNum(double d)
{
    return " push.d " + std::to_string(d) + "\n conv.d.v\n";
}

std::string InstanceBuiltinsStr(const std::string& s)
{
    return " push.s \"" + s + "\"\n conv.s.v\n";
}

std::string InstanceBuiltinsGlobal(const std::string& name)
{
    return " push.v global $" + name + "$\n";
}

// name(args...): the arguments are pushed last first; the value stays.
std::string InstanceBuiltinsCall(const std::string& name, std::initializer_list<std::string> args)
{
    std::string out;
    for (auto it = std::rbegin(args); it != std::rend(args); ++it)
        out += *it;
    return out + " call.i " + name + " " + std::to_string(args.size()) + "\n";
}

std::string InstanceBuiltinsShow(const std::string& value)
{
    return value + " call.i show_debug_message 1\n popz.v\n";
}

std::string InstanceBuiltinsSet(const std::string& name, const std::string& value)
{
    return value + " pop.v.v global $" + name + "$\n";
}

std::string Statement(const std::string& value)
{
    return value + " popz.v\n";
}

// Object 0 "thing" says its destroy and clean-up events; object 1 "child"
// inherits them.
std::string InstanceBuiltinsGame(const std::string& scripts)
{
    return "header\n version 17\nend\n"
           "code thing_destroy\n" + InstanceBuiltinsShow(InstanceBuiltinsStr("destroy")) + " exit.i\nend\n"
           "code thing_cleanup\n" + InstanceBuiltinsShow(InstanceBuiltinsStr("cleanup")) + " exit.i\nend\n" + scripts +
           "object thing\n event 1 0 thing_destroy\n event 12 0 thing_cleanup\nend\n"
           "object child\n parent 0\nend\n";
}

std::string InstanceBuiltinsScript(const std::string& name, const std::string& body)
{
    return "code " + name + "\n" + body + "end\nscript " + name + " " + name + "\n";
}

using InstanceBuiltinsEndToEnd = RunScriptFixture;

TEST_F(InstanceBuiltinsEndToEnd, SearchesCountsDestroysAndReactivates)
{
    const std::string body =
        // a and b at the same distance from the origin and from (0, 1000),
        // c (a child) further from the origin and nearer to (0, 1000).
        InstanceBuiltinsSet("a", InstanceBuiltinsCall("instance_create_depth", {InstanceBuiltinsNum(10), InstanceBuiltinsNum(0), InstanceBuiltinsNum(0), InstanceBuiltinsNum(0)})) +
        InstanceBuiltinsSet("b", InstanceBuiltinsCall("instance_create_depth", {InstanceBuiltinsNum(-10), InstanceBuiltinsNum(0), InstanceBuiltinsNum(0), InstanceBuiltinsNum(0)})) +
        InstanceBuiltinsSet("c", InstanceBuiltinsCall("instance_create_depth", {InstanceBuiltinsNum(0), InstanceBuiltinsNum(50), InstanceBuiltinsNum(0), InstanceBuiltinsNum(1)})) +
        InstanceBuiltinsShow(InstanceBuiltinsGlobal("a")) +
        InstanceBuiltinsShow(InstanceBuiltinsCall("instance_nearest", {InstanceBuiltinsNum(0), InstanceBuiltinsNum(0), InstanceBuiltinsNum(0)})) +
        InstanceBuiltinsShow(InstanceBuiltinsCall("instance_furthest", {InstanceBuiltinsNum(0), InstanceBuiltinsNum(1000), InstanceBuiltinsNum(0)})) +
        InstanceBuiltinsShow(InstanceBuiltinsCall("instance_furthest", {InstanceBuiltinsNum(0), InstanceBuiltinsNum(0), InstanceBuiltinsNum(1)})) +
        InstanceBuiltinsShow(InstanceBuiltinsCall("instance_nearest", {InstanceBuiltinsNum(0), InstanceBuiltinsNum(0), InstanceBuiltinsGlobal("a")})) +
        InstanceBuiltinsShow(InstanceBuiltinsCall("instance_number", {InstanceBuiltinsNum(0)})) +
        InstanceBuiltinsShow(InstanceBuiltinsCall("instance_find", {InstanceBuiltinsNum(0), InstanceBuiltinsNum(5)})) +
        // A deactivated first instance is skipped by the search.
        Statement(InstanceBuiltinsCall("instance_deactivate_object", {InstanceBuiltinsGlobal("a")})) +
        InstanceBuiltinsShow(InstanceBuiltinsCall("instance_find", {InstanceBuiltinsNum(0), InstanceBuiltinsNum(0)})) +
        InstanceBuiltinsShow(InstanceBuiltinsCall("instance_exists", {InstanceBuiltinsGlobal("a")})) +
        // Without the destroy event only the clean-up runs; then c with both.
        Statement(InstanceBuiltinsCall("instance_destroy", {InstanceBuiltinsGlobal("b"), " push.i.i 0\n conv.i.v\n"})) +
        Statement(InstanceBuiltinsCall("instance_destroy", {InstanceBuiltinsGlobal("c")})) +
        Statement(InstanceBuiltinsCall("instance_destroy", {InstanceBuiltinsGlobal("c")})) +
        InstanceBuiltinsShow(InstanceBuiltinsCall("instance_number", {InstanceBuiltinsNum(0)})) +
        // The parent's index reactivates its instances.
        Statement(InstanceBuiltinsCall("instance_activate_object", {InstanceBuiltinsNum(0)})) +
        InstanceBuiltinsShow(InstanceBuiltinsCall("instance_number", {InstanceBuiltinsNum(0)})) +
        InstanceBuiltinsShow(InstanceBuiltinsCall("instance_id_get", {InstanceBuiltinsNum(0)})) +
        InstanceBuiltinsShow(InstanceBuiltinsCall("instance_create_layer", {InstanceBuiltinsNum(0), InstanceBuiltinsNum(0), InstanceBuiltinsNum(5), InstanceBuiltinsNum(0)})) +
        InstanceBuiltinsCall("instance_exists", {InstanceBuiltinsGlobal("a")}) + " ret.v\n";
    Build(InstanceBuiltinsGame(InstanceBuiltinsScript("main", body)), "game.unx");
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
        {"layer_name", InstanceBuiltinsCall("instance_create_layer", {InstanceBuiltinsNum(0), InstanceBuiltinsNum(0), InstanceBuiltinsStr("bg"), InstanceBuiltinsNum(0)}),
         "instance_create_layer :: specified layer \"bg\" does not exist"},
        {"no_object", InstanceBuiltinsCall("instance_create_depth", {InstanceBuiltinsNum(0), InstanceBuiltinsNum(0), InstanceBuiltinsNum(0), InstanceBuiltinsNum(7)}),
         "Creating instance for non-existing object: 7"},
        {"not_struct", InstanceBuiltinsCall("instance_create_depth", {InstanceBuiltinsNum(0), InstanceBuiltinsNum(0), InstanceBuiltinsNum(0), InstanceBuiltinsNum(0), InstanceBuiltinsNum(5)}),
         "argument 5 needs to be a struct"},
        {"bad_list", InstanceBuiltinsCall("instance_place_list", {InstanceBuiltinsNum(0), InstanceBuiltinsNum(0), InstanceBuiltinsNum(-3), InstanceBuiltinsNum(99), InstanceBuiltinsNum(1)}),
         "Data structure with index does not exist."},
    };
    std::string scripts;
    for (const auto& c : cases)
        scripts += InstanceBuiltinsScript(c.name, c.body + " ret.v\n");
    Build(InstanceBuiltinsGame(scripts), "game.unx");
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
        InstanceBuiltinsShow(InstanceBuiltinsStr("create")) +
        " push.v global $made$\n push.d 0\n set.d.v eq\n bf done\n" +
        InstanceBuiltinsSet("made", InstanceBuiltinsNum(1)) + InstanceBuiltinsNum(7) + " pop.v.v self $v$\n" +
        InstanceBuiltinsSet("c", InstanceBuiltinsCall("instance_copy", {InstanceBuiltinsNum(0)})) +
        InstanceBuiltinsSet("d", InstanceBuiltinsCall("instance_copy", {InstanceBuiltinsNum(1)})) +
        "done:\n exit.i\n";
    const std::string scripts =
        "code init\n" + InstanceBuiltinsSet("made", InstanceBuiltinsNum(0)) + " exit.i\nend\nglobal init\n" +
        "code copier_create\n" + create + "end\n" +
        InstanceBuiltinsScript("main", Statement(InstanceBuiltinsCall("instance_create_depth", {InstanceBuiltinsNum(5), InstanceBuiltinsNum(6), InstanceBuiltinsNum(0), InstanceBuiltinsNum(2)})) +
                           InstanceBuiltinsShow(InstanceBuiltinsGlobal("c")) + InstanceBuiltinsShow(InstanceBuiltinsGlobal("d")) +
                           InstanceBuiltinsShow(InstanceBuiltinsCall("instance_number", {InstanceBuiltinsNum(2)})) +
                           InstanceBuiltinsShow(InstanceBuiltinsCall("variable_instance_get", {InstanceBuiltinsGlobal("c"), InstanceBuiltinsStr("v")})) +
                           InstanceBuiltinsShow(InstanceBuiltinsCall("variable_instance_get", {InstanceBuiltinsGlobal("d"), InstanceBuiltinsStr("x")})) +
                           InstanceBuiltinsCall("instance_number", {InstanceBuiltinsNum(2)}) + " ret.v\n") +
        InstanceBuiltinsScript("loose", InstanceBuiltinsCall("instance_copy", {InstanceBuiltinsNum(0)}) + " ret.v\n");
    Build(InstanceBuiltinsGame(scripts) + "object copier\n event 0 0 copier_create\nend\n", "game.unx");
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
