// Deep data in a real run: games written by the game builder build chains
// of 100,000 nested arrays, structs, maps and lists, and the runscript tool
// runs them as a process. Every walk over the chain either finishes (destroy
// reaches the last container) or stops with a script error that the game's
// try catches; none may overflow the host stack.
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

constexpr int kDepth = 100000;

std::string DeepDataNumber(double d)
{
    std::ostringstream s;
    s << d;
    return " push.d " + s.str() + "\n conv.d.v\n";
}

// for (i = 0; i < count; i++) body; the body may use the label "top" no more.
std::string Repeat(int count, const std::string& body)
{
    return DeepDataNumber(0) + " pop.v.v local $i$\n"
           "top:\n" + body +
           " push.v local $i$\n" + DeepDataNumber(1) + " add.v.v\n pop.v.v local $i$\n"
           " push.v local $i$\n" + DeepDataNumber(count) + " set.v.v lt\n bt top\n";
}

// A script named name runs body (which ends with a return); guard_<name>
// calls it inside a try and answers the caught message, or "not caught: "
// and the result's text. The try prologue pushes the catch offset (108: the
// byte after the body) and no finally (-1).
std::string Guarded(const std::string& name, const std::string& body)
{
    const std::string guard = "guard_" + name;
    return "code " + name + " locals 4\n" + body + "end\n" + "script " + name + " " + name + "\n" +
           "code " + guard + " locals 2\n" +
           " push.d -1\n conv.d.v\n push.d 108\n conv.d.v\n call.i @@try_hook@@ 2\n popz.v\n"
           " call.i " + name + " 0\n pop.v.v local $r$\n"
           " call.i @@try_unhook@@ 0\n popz.v\n push.s \"not caught: \"\n conv.s.v\n"
           " push.v local $r$\n call.i string 1\n add.v.v\n ret.v\n"
           " call.i @@try_unhook@@ 0\n popz.v\n call.i @@finish_catch@@ 0\n popz.v\n pop.v.v local $e$\n"
           " push.s \"message\"\n conv.s.v\n push.v local $e$\n call.i variable_struct_get 2\n ret.v\n"
           "end\n"
           "script " + guard + " " + guard + "\n";
}

// a = [[...[0]...]] with count arrays.
std::string NestedArrays(int count)
{
    return DeepDataNumber(0) + " pop.v.v local $a$\n" +
           Repeat(count, " push.v local $a$\n" + DeepDataNumber(1) + " call.i array_create 2\n pop.v.v local $a$\n");
}

// a = { next : { next : ... 0 } } with count structs.
std::string NestedStructs(int count)
{
    return DeepDataNumber(0) + " pop.v.v local $a$\n" +
           Repeat(count, " push.v local $a$\n push.s \"next\"\n conv.s.v\n call.i @@NewObject@@ 2\n"
                         " pop.v.v local $a$\n");
}

// first = create; prev = first; count - 1 times: a = create, prev marked
// as holding a, prev = a. Leaves first and prev (the last) set.
std::string Chain(int count, const std::string& create, const std::string& link)
{
    return create + " pop.v.v local $first$\n push.v local $first$\n pop.v.v local $prev$\n" +
           Repeat(count - 1, create + " pop.v.v local $a$\n" + link + " push.v local $a$\n pop.v.v local $prev$\n");
}

// Maps of one bucket each: the walk is the same, and 100,000 maps of the
// default 256 buckets would take 400 MB.
const std::string kMapCreate = DeepDataNumber(1) + " call.i ds_map_create 1\n";
const std::string kListCreate = " call.i ds_list_create 0\n";

const std::string kReturnText = " call.i string 1\n ret.v\n";

std::string DeepDataGame()
{
    // ds_map_add_map(prev, "next", a)
    const std::string mapLink =
        " push.v local $a$\n push.s \"next\"\n conv.s.v\n push.v local $prev$\n call.i ds_map_add_map 3\n popz.v\n";
    // ds_list_add(prev, a); ds_list_mark_as_list(prev, 0)
    const std::string listLink = " push.v local $a$\n push.v local $prev$\n call.i ds_list_add 2\n popz.v\n" +
                                 DeepDataNumber(0) + " push.v local $prev$\n call.i ds_list_mark_as_list 2\n popz.v\n";
    // The last container's existence after the first is destroyed, then a
    // fresh container's handle (0 again when every slot is free).
    auto destroyAndProbe = [](const std::string& destroy, const std::string& create, int kind) {
        return " push.v local $first$\n call.i " + destroy + " 1\n popz.v\n" + DeepDataNumber(kind) +
               " push.v local $prev$\n call.i ds_exists 2\n call.i string 1\n push.s \" \"\n conv.s.v\n add.v.v\n" +
               create + " call.i string 1\n add.v.v\n ret.v\n";
    };
    return "header\n version 17\nend\n" +
           Guarded("array_text", NestedArrays(kDepth) + " push.v local $a$\n" + kReturnText) +
           Guarded("struct_text", NestedStructs(kDepth) + " push.v local $a$\n" + kReturnText) +
           Guarded("array_text_shallow", NestedArrays(3) + " push.v local $a$\n" + kReturnText) +
           Guarded("struct_text_shallow", NestedStructs(2) + " push.v local $a$\n" + kReturnText) +
           Guarded("array_debug_message",
                   NestedArrays(kDepth) + " push.v local $a$\n call.i show_debug_message 1\n ret.v\n") +
           Guarded("map_destroy", Chain(kDepth, kMapCreate, mapLink) +
                                      destroyAndProbe("ds_map_destroy", kMapCreate, 1)) +
           Guarded("list_destroy", Chain(kDepth, kListCreate, listLink) +
                                       destroyAndProbe("ds_list_destroy", kListCreate, 2)) +
           // A clear destroys what the list holds, and keeps the list.
           Guarded("list_clear", Chain(kDepth, kListCreate, listLink) + " push.v local $first$\n"
                                     " call.i ds_list_clear 1\n popz.v\n" + DeepDataNumber(2) +
                                     " push.v local $prev$\n call.i ds_exists 2\n call.i string 1\n" +
                                     DeepDataNumber(2) + " push.v local $first$\n call.i ds_exists 2\n call.i string 1\n"
                                     " add.v.v\n ret.v\n") +
           Guarded("array_save", NestedArrays(kDepth) + " push.v local $a$\n pop.v.v global $deep$\n" + DeepDataNumber(1) +
                                     DeepDataNumber(1) + DeepDataNumber(1024) + " call.i buffer_create 3\n"
                                     " call.i game_save_buffer 1\n" + kReturnText) +
           Guarded("array_save_shallow", NestedArrays(200) + " push.v local $a$\n pop.v.v global $deep$\n" +
                                             DeepDataNumber(1) + DeepDataNumber(1) + DeepDataNumber(1024) + " call.i buffer_create 3\n"
                                             " call.i game_save_buffer 1\n" + kReturnText);
}

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DeepDataEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new std::string(::testing::TempDir() + "kiln_deep_data_XXXXXX");
        ASSERT_NE(mkdtemp(dir_->data()), nullptr);
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build(DeepDataGame(), file, errors)) << errors[0].line << ": " << errors[0].message;
        std::ofstream(*dir_ + "/game.unx", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(*dir_, ignored);
        delete dir_;
    }

    // Runs guard_<name>; the process must end normally. Returns its output.
    static std::string Run(const std::string& name)
    {
        const std::string out = *dir_ + "/out.txt", err = *dir_ + "/err.txt";
        const int status = std::system((std::string(RUNSCRIPT_PATH) + " " + *dir_ + "/game.unx guard_" + name +
                                        " >" + out + " 2>" + err)
                                           .c_str());
        EXPECT_TRUE(WIFEXITED(status)) << name << ": " << Read(err);
        EXPECT_EQ(WEXITSTATUS(status), 0) << name << ": " << Read(err);
        return Read(out);
    }

    static std::string* dir_;
};

std::string* DeepDataEndToEnd::dir_ = nullptr;

const char* const kTooDeepForText =
    "result: Unable to convert to text: arrays or structs nested more than 1000 levels deep";
const char* const kTooDeepToSave = "result: Unable to save: arrays or structs nested more than 256 levels deep";

struct DeepCase {
    const char* name;
    const char* expected;  // the result line
};

TEST_F(DeepDataEndToEnd, EveryWalkFinishesOrRaisesACatchableError)
{
    const DeepCase cases[] = {
        {"array_text", kTooDeepForText},
        {"struct_text", kTooDeepForText},
        {"array_debug_message", kTooDeepForText},
        // Shallow data keeps its text.
        {"array_text_shallow", "result: not caught: [ [ [ 0 ] ] ]"},
        {"struct_text_shallow", "result: not caught: { next : { next : 0 } }"},
        // Destroy reaches the last of the chain and frees every slot: the
        // last no longer exists and a new container takes handle 0.
        {"map_destroy", "result: not caught: 0 0"},
        {"list_destroy", "result: not caught: 0 0"},
        {"list_clear", "result: not caught: 01"},
        {"array_save", kTooDeepToSave},
        {"array_save_shallow", "result: not caught: undefined"},
    };
    for (const DeepCase& c : cases) {
        const std::string out = Run(c.name);
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.name << ":\n" << out.substr(0, 2000);
    }
}

}  // namespace
