// Input replays in headless runs of builder games: a recording of the mouse
// and the keyboard is saved compressed into the save area (a second save
// finds no buffer), its bytes inflate to the header and whole frames, and a
// second game plays it back, repeating the recorded random sequence and
// ending with the stop event. Missing, damaged and foreign files are refused
// with a console line and leave playback off.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "containers/Buffer_Main.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "shell/IO_Replay.h"
#include "shell/ProcessTestSupport.h"

namespace {

using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;

const std::string kCall = " call.i show_debug_message 1\n popz.v\n";
const std::string kRandom = " push.d 1000\n conv.d.v\n call.i irandom 1\n" + kCall;

std::string ReplayStr(const std::string& text) { return " push.s \"" + text + "\"\n conv.s.v\n"; }

class ReplayProcess : public process_test::RunnerProcess {
protected:
    // A game named Replay: create, step and async-75 code.
    void ReplayGame(const std::string& path, const std::string& create, const std::string& step,
                    const std::string& async)
    {
        Game(path, "header\n version 17\n name Replay\n debug_off 1\n last_instance 200000\n major 1\n rooms 0\nend\n"
                   "code r_create\n" + create + " push.d 0\n conv.d.v\n pop.v.v self $n$\n exit.i\nend\n"
                   "code r_step\n push.v self $n$\n push.d 1\n add.d.v\n pop.v.v self $n$\n" + step +
                   " exit.i\nend\n"
                   "code r_async\n" + async + " exit.i\nend\n"
                   "object r\n event 0 0 r_create\n event 3 0 r_step\n event 7 75 r_async\nend\n"
                   "room only\n speed 1000\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    }
    std::string SaveArea() const { return dir_ + "/home/.config/Replay/"; }
    std::vector<uint8_t> Bytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // A playing game that ends on the stop event (or after 40 steps); other
    // async 75 events (the start-up's audio status) pass by.
    void PlayGame(const std::string& name)
    {
        const std::string end = " call.i game_end 0\n popz.v\n";
        const std::string stopped = ReplayStr("ReplayPlaybackStopped");
        ReplayGame("games/play.unx", ReplayStr(name) + " call.i dpl_input_playback 1\n popz.v\n",
                   kRandom + " push.v self $n$\n push.d 40\n set.d.v eq\n bf going\n" + end + "going:\n",
                   ReplayStr("type") + " push.v builtin $async_load$\n call.i ds_map_find_value 2\n" + stopped +
                       " set.v.v eq\n bf other\n" + stopped + kCall + end + "other:\n");
    }
};

TEST_F(ReplayProcess, ARecordingSavesInflatesAndPlaysBack)
{
    const std::string save = ReplayStr("rep.bin") + " call.i dpl_save_input_playback 1\n popz.v\n";
    ReplayGame("games/rec.unx",
               " push.d 7\n conv.d.v\n call.i random_set_seed 1\n popz.v\n"
               " push.d 5\n conv.d.v\n call.i dpl_record_input_playback 1\n popz.v\n",
               kRandom + " push.v self $n$\n push.d 4\n set.d.v eq\n bf going\n" + save + save +
                   " call.i game_end 0\n popz.v\ngoing:\n",
               "");
    const RunResult recorded = Run("-noaudio -headless -game ../games/rec.unx");
    EXPECT_EQ(recorded.status, 0) << recorded.out;
    ExpectInOrder(recorded.out, {"Unable to find RecordBuffer, can't save recording\n"});
    ExpectNoSanitizerReport(recorded.out);

    std::vector<uint8_t> packed = Bytes(SaveArea() + "rep.bin");
    ASSERT_FALSE(packed.empty()) << recorded.out;
    auto* block = static_cast<uint8_t*>(KILN_ALLOC(packed.size(), false));
    std::copy(packed.begin(), packed.end(), block);
    IBuffer buffer(block, int32_t(packed.size()), BUFFER_FIXED, 1, true);
    buffer.m_usedSize = int32_t(packed.size());
    int32_t length = 0;
    uint8_t* data = buffer.Decompress(&length);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Bytes_LoadI32(data), kReplayVersion);
    const int32_t frames = Bytes_LoadI32(data + 4 * 20);
    EXPECT_EQ(Bytes_LoadI32(data + 4 * 21), 5);  // flags
    EXPECT_EQ(data[4 * 22], 4);                  // no tag yet: the one-character text 0x04
    EXPECT_GE(frames, 3);
    EXPECT_EQ(length, 4 * 22 + 2 + frames * 4 * (21 + 773));
    KILN_FREE(data);

    // The recorded draws come again, then the end of the data and the event.
    // The draws: the four lines after the main loop's banner.
    std::vector<std::string> draws;
    size_t at = recorded.out.find("Entering main loop.\n");
    ASSERT_NE(at, std::string::npos);
    at = recorded.out.find('\n', recorded.out.find('\n', at) + 1) + 1;
    for (int i = 0; i < 4; ++i) {
        const size_t end = recorded.out.find('\n', at) + 1;
        draws.push_back(recorded.out.substr(at, end - at));
        at = end;
    }
    PlayGame("rep.bin");
    const RunResult played = Run("-noaudio -headless -game ../games/play.unx");
    EXPECT_EQ(played.status, 0) << played.out;
    ExpectInOrder(played.out, {"Found input playback of " + std::to_string(frames) + " frames \n", draws[0],
                               draws[1], draws[2], draws[3],
                               "Ending playback as we have reached the end of the buffer " +
                                   std::to_string(length) + "\n",
                               "ReplayPlaybackStopped\n"});
    ExpectNoSanitizerReport(played.out);
}

TEST_F(ReplayProcess, BadFilesAreRefusedAndLeavePlaybackOff)
{
    struct Case {
        const char* name;
        std::string bytes;  // empty: no file
        const char* message;
    } cases[] = {
        {"missing.bin", "", "Unable to load file unable to playback input missing.bin\n"},
        {"junk.bin", std::string("not zlib at all"), "Unable to decompress input playback junk.bin\n"},
        // zlib of the four bytes 01 00 00 00: another version.
        {"old.bin", std::string("\x78\x9c\x63\x64\x60\x60\x00\x00\x00\x08\x00\x02", 12),
         "Version mismatch in input playback 1 to 20817 \n"},
        // zlib of the version alone: a header cut short.
        {"short.bin", std::string("\x78\x9c\x0b\x0c\x64\x60\x00\x00\x02\x3b\x00\xa3", 12), "Input playback short.bin is damaged\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.bytes.empty()) {
            std::filesystem::create_directories(SaveArea());
            std::ofstream(SaveArea() + c.name, std::ios::binary) << c.bytes;
        }
        PlayGame(c.name);
        const RunResult r = Run("-noaudio -headless -game ../games/play.unx");
        EXPECT_EQ(r.status, 0) << r.out;
        ExpectInOrder(r.out, {c.message});
        EXPECT_EQ(r.out.find("can't playback frame"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("ReplayPlaybackStopped"), std::string::npos) << r.out;
        ExpectNoSanitizerReport(r.out);
    }
}

} // namespace
