// Blocks in the shapes a compiler emits, in a game made by the game builder
// and run by runscript as a process, in both interpreter loops (the
// translated stream and every instruction through its handler): try, catch
// and finally with their offsets pushed as constants of every number form,
// nested tries, a try offset worked out at run time, and with-blocks over
// self, other, all, an object, an instance id, a struct and noone, each also
// left by break. Each must pass the verifier at load and give its result.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"

namespace {

namespace fs = std::filesystem;

std::string Entry(const std::string& name, const std::string& body, const std::string& head = "")
{
    return "code " + name + head + "\n" + body + "end\nscript " + name + " " + name + "\n";
}

// try { throw 7 } catch (e) { return e + 1 }, its finally offset (-1) and
// catch offset pushed as given; "no throw" when the catch is skipped.
std::string TryCatch(const std::string& name, const std::string& finallyPush, const std::string& catchPush)
{
    return Entry(name,
                 finallyPush + "\n" + catchPush +
                     "\n call.i @@try_hook@@ 2\n popz.v\n"
                     " push.d 7\n conv.d.v\n call.i @@throw@@ 1\n popz.v\n"
                     " call.i @@try_unhook@@ 0\n popz.v\n b done\n"
                     "catch:\n call.i @@try_unhook@@ 0\n popz.v\n call.i @@finish_catch@@ 0\n popz.v\n"
                     " pop.v.v local $e$\n push.v local $e$\n push.d 1\n conv.d.v\n add.v.v\n ret.v\n"
                     "done:\n push.s \"no throw\"\n conv.s.v\n ret.v\n",
                 " locals 1");
}

// t = t * 10 + self.hp, the body of the with-blocks over instances.
const char* const kAccumulate =
    " push.v global $t$\n push.d 10\n conv.d.v\n mul.v.v\n push.v self $hp$\n add.v.v\n pop.v.v global $t$\n";
// After the block: t + self.mark (1000 on the global self, which must be
// self again).
const char* const kAnswer = " push.v global $t$\n push.v self $mark$\n add.v.v\n ret.v\n";

// A with-block over the instance pushed by `instance`, in three shapes: its
// end at its popenv, its end after the popenv, and left by break after the
// first pass; `close` ends blocks that `instance` opened around it.
std::string With(const std::string& name, const std::string& instance, const std::string& body,
                 const std::string& close = "")
{
    const std::string setup = " push.d 0\n conv.d.v\n pop.v.v global $t$\n" + instance;
    return Entry(name, setup + " pushenv e\nt:\n" + body + "e:\n popenv t\n" + close + kAnswer) +
           Entry(name + "_after", setup + " pushenv done\nt:\n" + body + " popenv t\ndone:\n" + close + kAnswer) +
           Entry(name + "_break", setup + " pushenv e\nt:\n" + body + " popenv breakout\n b out\ne:\n popenv t\nout:\n" +
                                      close + kAnswer);
}

// Each case: a script (and its argument) and the result it answers.
struct Shape {
    const char* call;
    const char* result;
};
const Shape kShapes[] = {
    {"try_d", "8"},
    {"try_f", "8"},
    {"try_i", "8"},
    {"try_l", "8"},
    {"try_short", "8"},
    {"try_e", "8"},
    {"try_chain", "8"},
    {"try_tonumber", "8"},
    {"try_runtime 1", "8"},
    {"try_runtime 0", "41"},
    {"try_nested", "11"},
    {"try_finally", "105"},
    {"try_callee", "9"},
    // self and other: 1000 from the global self as other, + 1000 after.
    {"with_self", "2000"},
    {"with_self_after", "2000"},
    {"with_self_break", "2000"},
    // with (a) with (other): other is a (hp 1), self the global one.
    {"with_other", "2001"},
    {"with_other_after", "2001"},
    {"with_other_break", "2001"},
    // Three instances run from the last to the first; break after one.
    {"with_all", "1321"},
    {"with_all_after", "1321"},
    {"with_all_break", "1003"},
    {"with_object", "1321"},
    {"with_object_after", "1321"},
    {"with_object_break", "1003"},
    {"with_id", "1002"},
    {"with_id_after", "1002"},
    {"with_id_break", "1002"},
    {"with_id_value", "1002"},
    {"with_id_value_after", "1002"},
    {"with_id_value_break", "1002"},
    // No instance: the block is skipped whichever end it has.
    {"with_empty_object", "1000"},
    {"with_empty_object_after", "1000"},
    {"with_empty_object_break", "1000"},
    {"with_noone", "1000"},
    {"with_noone_after", "1000"},
    {"with_noone_break", "1000"},
    {"with_noone_value", "1000"},
    {"with_noone_value_after", "1000"},
    {"with_noone_value_break", "1000"},
    // The struct's k (7) + other's mark (1000) + self's mark (1000).
    {"with_struct_value", "2007"},
    {"with_struct_form", "2007"},
    {"with_struct_form_break", "2007"},
};

// Runs every case in turn (the instances made once), showing each result.
std::string Driver()
{
    std::string body = " call.i setup 0\n popz.v\n";
    for (const Shape& c : kShapes) {
        std::string call = c.call;
        const size_t space = call.find(' ');
        if (space != std::string::npos) {
            body += " push.d " + call.substr(space + 1) + "\n conv.d.v\n";
            call = call.substr(0, space) + " 1";
        } else {
            call += " 0";
        }
        body += " call.i " + call + "\n call.i show_debug_message 1\n popz.v\n";
    }
    return Entry("all_shapes", body + " push.d 0\n conv.d.v\n ret.v\n");
}

std::string Game()
{
    std::string text = "header\n version 17\nend\n";
    text += "code init\n push.d 0\n conv.d.v\n pop.v.v global $n$\n push.d 0\n conv.d.v\n pop.v.v global $t$\n"
            " push.d 1000\n conv.d.v\n pop.v.v global $mark$\nend\nglobal init\n";
    // Each thing's hp counts its creation: a, b, c get 1, 2, 3.
    text += "code thing_create\n push.v global $n$\n push.d 1\n conv.d.v\n add.v.v\n pop.v.v global $n$\n"
            " push.v global $n$\n pop.v.v self $hp$\n exit.i\nend\n";
    std::string setup;
    for (const char* name : {"a", "b", "c"})
        setup += " push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n"
                 " call.i instance_create_depth 4\n pop.v.v global $" + std::string(name) + "$\n";
    text += Entry("first", " exit.i\n") + Entry("setup", setup);

    // The catch offset in each constant form, the finally's -1 in another.
    text += TryCatch("try_d", " push.i.i -1\n conv.i.v", " push.d catch\n conv.d.v");
    text += TryCatch("try_f", " push.d -1\n conv.d.v", " push.f catch\n conv.f.v");
    text += TryCatch("try_i", " push.l -1\n conv.l.v", " push.i catch\n conv.i.v");
    text += TryCatch("try_l", " push.f -1\n conv.f.v", " push.l catch\n conv.l.v");
    text += TryCatch("try_short", " push.e -1\n conv.i.v", " push.i.i catch\n conv.i.v");
    text += TryCatch("try_e", " push.i -1\n conv.i.v", " push.e catch\n conv.i.v");
    text += TryCatch("try_chain", " push.i.i -1\n conv.i.l\n conv.l.v", " push.i catch\n conv.i.l\n conv.l.d\n conv.d.v");
    text += TryCatch("try_tonumber", " push.i.i -1\n conv.i.v 2", " push.l catch\n conv.l.v 2");
    // The catch offset kept in a local: the hook checks it when it runs
    // (the catch code is also reached by the path without a throw).
    text += Entry("try_runtime",
                  " push.i.i -1\n conv.i.v\n push.i catch\n conv.i.v\n pop.v.v local $o$\n push.v local $o$\n"
                  " call.i @@try_hook@@ 2\n popz.v\n push.v -13 $#0$\n conv.v.b\n bf quiet\n"
                  " push.d 7\n conv.d.v\n call.i @@throw@@ 1\n popz.v\n"
                  "quiet:\n push.d 40\n conv.d.v\n"
                  "catch:\n pop.v.v local $e$\n call.i @@try_unhook@@ 0\n popz.v\n call.i @@finish_catch@@ 0\n"
                  " popz.v\n push.v local $e$\n push.d 1\n conv.d.v\n add.v.v\n ret.v\n",
                  " locals 2 args 1");
    // Offsets worked out at run time that lead nowhere sound.
    const std::string runtimeHook = " push.i.i -1\n conv.i.v\n push.v -13 $#0$\n pop.v.v local $o$\n"
                                    " push.v local $o$\n call.i @@try_hook@@ 2\n popz.v\n"
                                    " call.i @@try_unhook@@ 0\n popz.v\n push.d 1\n conv.d.v\n ret.v\n";
    text += Entry("try_runtime_bad", runtimeHook, " locals 1 args 1");
    // Nested: the inner catch throws e * 2 on to the outer one (e + 1).
    text += Entry("try_nested",
                  " push.i.i -1\n conv.i.v\n push.i outer\n conv.i.v\n call.i @@try_hook@@ 2\n popz.v\n"
                  " push.i.i -1\n conv.i.v\n push.d inner\n conv.d.v\n call.i @@try_hook@@ 2\n popz.v\n"
                  " push.d 5\n conv.d.v\n call.i @@throw@@ 1\n popz.v\n"
                  " call.i @@try_unhook@@ 0\n popz.v\n b innerdone\n"
                  "inner:\n call.i @@try_unhook@@ 0\n popz.v\n call.i @@finish_catch@@ 0\n popz.v\n"
                  " push.d 2\n conv.d.v\n mul.v.v\n call.i @@throw@@ 1\n popz.v\n"
                  "innerdone:\n call.i @@try_unhook@@ 0\n popz.v\n push.s \"no throw\"\n conv.s.v\n ret.v\n"
                  "outer:\n call.i @@try_unhook@@ 0\n popz.v\n call.i @@finish_catch@@ 0\n popz.v\n"
                  " push.d 1\n conv.d.v\n add.v.v\n ret.v\n");
    // try { try { throw 5 } finally { fin = 100 } } catch (e) { return e + fin }:
    // the finally code is entered with the thrown value (or a stand-in on
    // the path without a throw) and throws on to the enclosing try.
    text += Entry("try_finally",
                  " push.i.i -1\n conv.i.v\n push.i.i outer\n conv.i.v\n call.i @@try_hook@@ 2\n popz.v\n"
                  " push.l fin\n conv.l.v\n push.i.i -1\n conv.i.v\n call.i @@try_hook@@ 2\n popz.v\n"
                  " push.d 5\n conv.d.v\n call.i @@throw@@ 1\n popz.v\n push.i.i 0\n conv.i.v\n"
                  "fin:\n call.i @@try_unhook@@ 0\n popz.v\n"
                  " push.d 100\n conv.d.v\n pop.v.v global $fin$\n"
                  " call.i @@finish_finally@@ 0\n popz.v\n popz.v\n"
                  " call.i @@try_unhook@@ 0\n popz.v\n push.s \"no throw\"\n conv.s.v\n ret.v\n"
                  "outer:\n call.i @@try_unhook@@ 0\n popz.v\n call.i @@finish_catch@@ 0\n popz.v\n"
                  " push.v global $fin$\n add.v.v\n ret.v\n");
    // A throw in a called script, caught by the caller.
    text += Entry("thrower", " push.d 9\n conv.d.v\n call.i @@throw@@ 1\n popz.v\n push.d 0\n conv.d.v\n ret.v\n");
    text += Entry("try_callee",
                  " push.i.i -1\n conv.i.v\n push.i catch\n conv.i.v\n call.i @@try_hook@@ 2\n popz.v\n"
                  " call.i thrower 0\n popz.v\n call.i @@try_unhook@@ 0\n popz.v\n push.d 0\n conv.d.v\n ret.v\n"
                  "catch:\n call.i @@try_unhook@@ 0\n popz.v\n call.i @@finish_catch@@ 0\n popz.v\n ret.v\n");

    // with-blocks. self: other becomes self; other: self and other swap.
    text += With("with_self", " push.i.i -1\n", " push.v other $mark$\n pop.v.v global $t$\n");
    text += With("with_other", " push.v global $a$\n push.i.i -9\n pushenv oe\not:\n push.i.i -2\n",
                 " push.v other $hp$\n push.v self $mark$\n add.v.v\n pop.v.v global $t$\n", "oe:\n popenv ot\n");
    text += With("with_all", " push.i.i -3\n", kAccumulate);
    text += With("with_object", " push.i.i 0\n", kAccumulate);
    text += With("with_empty_object", " push.i.i 1\n", kAccumulate);
    text += With("with_id", " push.v global $b$\n conv.v.i\n", kAccumulate);
    text += With("with_id_value", " push.v global $b$\n push.i.i -9\n", kAccumulate);
    text += With("with_noone", " push.i.i -4\n", kAccumulate);
    text += With("with_noone_value", " push.d -4\n conv.d.v\n push.i.i -9\n", kAccumulate);
    // A struct: by value (-9) and in the struct form, whose jump is never
    // taken (the block runs once). The struct keeps what the block wrote.
    const std::string structBody = " push.d 7\n conv.d.v\n pop.v.v self $k$\n push.v other $mark$\n"
                                   " pop.v.v global $t$\n";
    const std::string structAnswer = " push.s \"k\"\n conv.s.v\n push.v local $p$\n call.i variable_struct_get 2\n"
                                     " push.v global $t$\n add.v.v\n push.v self $mark$\n add.v.v\n ret.v\n";
    // The struct: a method value (of the first script, bound to the global
    // struct).
    const std::string newStruct = " push.i 100000\n conv.i.v\n call.i @@Global@@ 0\n call.i method 2\n"
                                  " pop.v.v local $p$\n push.v local $p$\n";
    text += Entry("with_struct_value",
                  newStruct + " push.i.i -9\n pushenv e\nt:\n" + structBody + "e:\n popenv t\n" + structAnswer,
                  " locals 1");
    text += Entry("with_struct_form",
                  newStruct + " pushenv done struct\nt:\n" + structBody + " popenv t\ndone:\n" + structAnswer,
                  " locals 1");
    text += Entry("with_struct_form_break",
                  newStruct + " pushenv done struct\nt:\n" + structBody + " popenv breakout\n b out\n popenv t\n"
                              "done:\nout:\n" + structAnswer,
                  " locals 1");
    text += Driver();
    text += "object thing\n event 0 0 thing_create\nend\nobject empty\nend\n";
    return text;
}

std::string ReadShapesFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CompilerShapesEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("kiln_shapes_e2e_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build(Game(), file, errors)) << errors[0].line << ": " << errors[0].message;
        game_ = (dir_ / "game.unx").string();
        std::ofstream(game_, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs one script; the status, standard output and standard error.
    int Run(const std::string& arguments, bool fastOff)
    {
        const std::string command = std::string(fastOff ? "KILN_VM_FAST_OFF=1 " : "") + RUNSCRIPT_PATH + " " + game_ +
                                    " " + arguments + " >" + (dir_ / "out").string() + " 2>" +
                                    (dir_ / "err").string();
        const int status = std::system(command.c_str());
        out_ = ReadShapesFile((dir_ / "out").string());
        err_ = ReadShapesFile((dir_ / "err").string());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
    std::string game_, out_, err_;
};

TEST_F(CompilerShapesEndToEnd, EveryShapeLoadsAndGivesItsResultInBothLoops)
{
    std::string expected;
    for (const Shape& c : kShapes)
        expected += std::string(c.result) + "\n";
    for (bool fastOff : {false, true}) {
        EXPECT_EQ(Run("all_shapes", fastOff), 0) << "fast off " << fastOff << "\n" << err_;
        // Line by line, so that a difference names its case.
        std::istringstream lines(out_);
        std::string line;
        for (const Shape& c : kShapes) {
            std::getline(lines, line);
            EXPECT_EQ(line, c.result) << c.call << " fast off " << fastOff;
        }
        EXPECT_EQ(out_, expected + "result: 0\n") << "fast off " << fastOff << "\n" << err_;
    }
}

// A try offset worked out at run time is held by the hook to an instruction
// that starts with the try's stack plus the thrown value.
TEST_F(CompilerShapesEndToEnd, ATryOffsetWorkedOutAtRunTimeIsCheckedByTheHook)
{
    struct Case {
        const char* arguments;
        const char* message;
    } cases[] = {
        {"try_runtime_bad 2", "@@try_hook@@: the catch offset 2 is not an instruction of the running code"},
        {"try_runtime_bad 100000", "@@try_hook@@: the catch offset 100000 is not an instruction of the running code"},
        {"try_runtime_bad 0", "@@try_hook@@: the catch offset 0 does not start with the stack of the try"},
    };
    for (bool fastOff : {false, true}) {
        for (const Case& c : cases) {
            EXPECT_EQ(Run(c.arguments, fastOff), 1) << c.arguments << "\n" << err_;
            EXPECT_NE(err_.find(c.message), std::string::npos) << c.arguments << "\n" << err_;
            EXPECT_EQ(out_.find("result:"), std::string::npos) << c.arguments;
        }
    }
    // -1 for both: a try with no handler, run through.
    EXPECT_EQ(Run("try_runtime_bad -1", false), 0) << err_;
    EXPECT_EQ(out_, "result: 1\n");
}

} // namespace
