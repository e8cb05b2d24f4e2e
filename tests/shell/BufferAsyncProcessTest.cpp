// Asynchronous buffer saves and loads in a real run: kiln-runner, headless,
// plays a builder-made game that saves a buffer alone and in a group and
// loads a missing file; its asynchronous event (other, 72) prints what
// async_load holds, and the files land in the save area.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/ProcessTestSupport.h"
#include "support/BytecodeText.h"

namespace {

using namespace bytecode_text;
using process_test::ExpectInOrder;
using process_test::RunResult;
namespace fs = std::filesystem;

class BufferAsyncProcess : public process_test::RunnerProcess {
protected:
    std::string SaveFile(const std::string& name)
    {
        for (const auto& entry : fs::recursive_directory_iterator(dir_ + "/home"))
            if (entry.path().string().size() >= name.size() &&
                entry.path().string().compare(entry.path().string().size() - name.size(), name.size(), name) == 0) {
                std::stringstream s;
                s << std::ifstream(entry.path(), std::ios::binary).rdbuf();
                return s.str();
            }
        return "<missing>";
    }
};

TEST_F(BufferAsyncProcess, SavesAndLoadsCompleteAsEventsOfSubtype72)
{
    std::string init = "code init\n";
    init += Set("b", Call("buffer_create", {N(16), N(1), N(1)}));
    init += Drop(Call("buffer_fill", {G("b"), N(0), N(1), N(65), N(16)}));
    init += Print("single ", Call("buffer_save_async", {G("b"), S("slot1.sav"), N(0), N(16)}));
    // Written after the request: the file keeps what was there before.
    init += Drop(Call("buffer_fill", {G("b"), N(0), N(1), N(66), N(16)}));
    init += Drop(Call("buffer_async_group_begin", {S("profile")}));
    init += Print("grouped ", Call("buffer_save_async", {G("b"), S("a.sav"), N(0), N(4)}));
    init += Print("grouped ", Call("buffer_save_async", {G("b"), S("b.sav"), N(4), N(8)}));
    init += Print("group ", Call("buffer_async_group_end", {}));
    init += Set("l", Call("buffer_create", {N(4), N(1), N(1)}));
    init += Print("load ", Call("buffer_load_async", {G("l"), S("missing.sav"), N(0), N(-1)}));
    init += " push.d 0\n conv.d.v\n pop.v.v global $events$\n exit.i\nend\n";

    const std::string find = " push.v builtin $async_load$\n call.i ds_map_find_value 2\n";
    std::string event = "code ev\n";
    event += Print("event id ", S("id") + find);
    event += Print("status ", S("status") + find);
    event += Print("error ", S("error") + find);
    event += " push.v global $events$\n push.d 1\n conv.d.v\n add.v.v\n pop.v.v global $events$\n";
    event += " push.v global $events$\n push.d 3\n conv.d.v\n set.v.v lt\n bt more\n"
             " call.i game_end 0\n popz.v\nmore:\n exit.i\nend\n";
    Game("games/async.unx", "header\n version 17\n name Async\n rooms 0\nend\n" + init + event +
                                "script init init\nglobal init\n"
                                "object listener\n event 7 72 ev\nend\n"
                                "room r\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    const RunResult r = Run("-headless -game ../games/async.unx");
    ASSERT_EQ(r.status, 0) << r.out;
    // Ids come from the request list; the group's saves answer -1 each.
    auto printed = [&](const std::string& label) {
        const size_t at = r.out.find(label);
        return at == std::string::npos ? std::string("?")
                                       : r.out.substr(at + label.size(), r.out.find('\n', at) - at - label.size());
    };
    const std::string single = printed("single "), group = printed("group "), load = printed("load ");
    // The list delivers the newest request first; the missing file's load
    // has status 0.
    ExpectInOrder(r.out, {"grouped -1\n", "grouped -1\n", "event id " + load + "\nstatus 0\nerror 0\n",
                          "event id " + group + "\nstatus 1\nerror 0\n",
                          "event id " + single + "\nstatus 1\nerror 0\n"});
    EXPECT_EQ(SaveFile("default/slot1.sav"), std::string(16, 'A'));
    EXPECT_EQ(SaveFile("profile/a.sav"), "BBBB");
    EXPECT_EQ(SaveFile("profile/b.sav"), "BBBBBBBB");
}

} // namespace
