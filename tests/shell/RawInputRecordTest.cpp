// The raw input file of "-record" and "-playback": the record's layout field
// by field, the reader's hold on bad bytes, headless runs of a builder game
// that record every step, play a made file back into the game's key checks
// and prefer playback when both switches are given, and a windowed run whose
// record holds a key sent through XTest.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Support_Bytes.h"
#include "shell/IO_Main.h"
#include "shell/IO_RawRecord.h"
#include "shell/ProcessTestSupport.h"
#include "shell/WindowedProcessSupport.h"

namespace {

using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;

TEST(RawInputRecord, FieldsSitAtTheirOffsetsAndReadBack)
{
    // The whole state is zeroed first, so every field this test leaves alone encodes as zero; the
    // "reserved" word at 5130 relies on that.
    auto state = std::make_unique<IOInputState>();
    std::memset(state.get(), 0, sizeof(IOInputState));
    // A character above 255 shows the field is stored as a full 32-bit word, not a byte.
    state->keyboard_lastchar = 0x20AC;
    state->keyboard_string[0] = 'h';
    state->keyboard_lastkey = 65;
    state->keyboard_key = 66;
    state->keyHeld[65] = 1;
    state->keyReleased[66] = 1;
    state->keyPressed[67] = 1;
    state->mouse_lastbutton[9] = 3;
    state->mouse_button[1] = 2;
    state->buttonHeld[2][4] = 1;
    state->buttonReleased[9][0] = 1;
    state->buttonPressed[0][1] = 1;
    state->wheelUp[3] = 1;
    state->wheelDown[9] = 1;
    // A negative x and a y above 65535 show both coordinates keep their sign and all 32 bits.
    state->mouseX = -7;
    state->mouseY = 300000;
    uint8_t record[kRawRecordSize];
    IO_EncodeRawRecord(*state, record);
    // Each expected field gives its byte offset in the record and whether it is a 32-bit word or a
    // one-byte flag. The two-dimensional button arrays are ten rows of five bytes, so [2][4] sits
    // at 4960 + 2*5 + 4; the ten button words sit four bytes apart, so lastbutton[9] is at 4880 +
    // 36.
    struct Field {
        const char* name;
        size_t offset;
        int32_t value;
        bool word;
    } fields[] = {
        {"lastchar", 0, 0x20AC, true},        {"string", 4, 'h', true},
        {"lastkey", 4104, 65, true},          {"key", 4108, 66, true},
        {"held 65", 4112 + 65, 1, false},     {"released 66", 4368 + 66, 1, false},
        {"pressed 67", 4624 + 67, 1, false},  {"lastbutton 9", 4880 + 36, 3, true},
        {"button 1", 4920 + 4, 2, true},      {"held 2/5", 4960 + 14, 1, false},
        {"released 9/1", 5010 + 45, 1, false}, {"pressed 0/2", 5060 + 1, 1, false},
        {"wheel up 3", 5110 + 3, 1, false},   {"wheel down 9", 5120 + 9, 1, false},
        {"reserved", 5130, 0, true},          {"x", 5138, -7, true},
        {"y", 5142, 300000, true},
    };
    // Words are read with Bytes_LoadI32 at their offset and flags as single bytes, so a field
    // written at the wrong width or offset fails under its own name.
    for (const Field& f : fields)
        EXPECT_EQ(f.word ? Bytes_LoadI32(record + f.offset) : record[f.offset], f.value) << f.name;

    // Any bytes read back as flags 0 or 1 and a terminated string.
    std::memset(record + 4, 0x41, 4100);
    // 768 bytes cover the held, released and pressed key tables (3 x 256) from 4112. The line
    // before fills the whole string area with 'A' and leaves no terminator.
    std::memset(record + 4112, 0xFF, 768);
    auto back = std::make_unique<IOInputState>();
    std::memset(back.get(), 0, sizeof(IOInputState));
    // The decoder must turn each nonzero flag byte into 1 and write a terminator at kIOStringMax,
    // whatever the record holds.
    IO_DecodeRawRecord(record, back.get());
    EXPECT_EQ(back->keyboard_string[kIOStringMax], 0);
    EXPECT_EQ(back->keyHeld[200], 1);
    EXPECT_EQ(back->keyPressed[255], 1);
    // y at 5142 lies past both overwritten ranges, so it still decodes unchanged; so does wheelUp
    // at 5113.
    EXPECT_EQ(back->mouseY, 300000);
    EXPECT_EQ(back->wheelUp[3], 1);
}

class RawInputProcess : public process_test::RunnerProcess {
protected:
    // A game that prints keyboard_check(65) each step and ends after five.
    void KeyGame()
    {
        // The step adds one to n, prints keyboard_check(65), then ends the game when n reaches 5.
        // A run therefore prints exactly five values, one per step.
        const std::string step = " push.v self $n$\n push.d 1\n add.d.v\n pop.v.v self $n$\n"
                                 " push.d 65\n conv.d.v\n call.i keyboard_check 1\n call.i show_debug_message 1\n"
                                 " popz.v\n push.v self $n$\n push.d 5\n set.d.v eq\n bf going\n"
                                 " call.i game_end 0\n popz.v\ngoing:\n";
        // Room speed 1000 keeps the five steps short.
        Game("games/keys.unx", "header\n version 17\n debug_off 1\n last_instance 200000\n major 1\n rooms 0\nend\n"
                               "code keys_create\n push.d 0\n conv.d.v\n pop.v.v self $n$\n exit.i\nend\n"
                               "code keys_step\n" + step + " exit.i\nend\n"
                               "object keys\n event 0 0 keys_create\n event 3 0 keys_step\nend\n"
                               "room only\n speed 1000\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    }
    // An unopenable file reads as an empty vector, which the callers check for.
    std::vector<uint8_t> Bytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(RawInputProcess, RecordWritesEveryStepAndPlaybackDrivesTheKeyChecks)
{
    KeyGame();
    // Paths are relative to the "elsewhere" directory, so ../rec.raw lands directly in dir_.
    const RunResult recorded = Run("-noaudio -headless -record ../rec.raw -game ../games/keys.unx");
    EXPECT_EQ(recorded.status, 0) << recorded.out;
    const std::vector<uint8_t> raw = Bytes(dir_ + "/rec.raw");
    ASSERT_FALSE(raw.empty()) << recorded.out;
    // The file holds only whole records, at least one for each of the five steps.
    EXPECT_EQ(raw.size() % kRawRecordSize, 0u);
    EXPECT_GE(raw.size() / kRawRecordSize, 5u);

    // Key 65 held in steps 2 and 4; the file ends early, so the last record
    // stays in force for step 5; a torn tail is no record.
    std::vector<uint8_t> play(kRawRecordSize * 4 + 100, 0);
    // Records 1 and 3 (zero-based) are steps 2 and 4. The 100 extra bytes after record 3 are a
    // partial record that must be ignored.
    play[kRawRecordSize * 1 + 4112 + 65] = 1;
    play[kRawRecordSize * 3 + 4112 + 65] = 1;
    std::ofstream(dir_ + "/play.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(play.data()), static_cast<std::streamsize>(play.size()));
    const RunResult played = Run("-noaudio -headless -playback ../play.raw -game ../games/keys.unx");
    EXPECT_EQ(played.status, 0) << played.out;
    // Steps 1 to 4 print 0, 1, 0, 1. Step 5 finds no fifth whole record and reuses record 3, so it
    // prints 1 again.
    ExpectInOrder(played.out, {"\n0\n1\n0\n1\n1\n"});
    ExpectNoSanitizerReport(played.out);

    // Both switches: the name given last serves both, playback wins, nothing written.
    const RunResult both = Run("-noaudio -headless -record ../never.raw -playback ../play.raw -game ../games/keys.unx");
    ExpectInOrder(both.out, {"\n0\n1\n0\n1\n1\n"});
    // Playback taking over means the record file is never created.
    EXPECT_FALSE(std::ifstream(dir_ + "/never.raw").good());
    // The playback file keeps its size, so it was not opened for writing either.
    EXPECT_EQ(Bytes(dir_ + "/play.raw").size(), play.size());

    // An unopenable playback file leaves live input on.
    const RunResult missing = Run("-noaudio -headless -playback ../missing.raw -game ../games/keys.unx");
    // Live headless input has no key down, so every step prints 0.
    EXPECT_EQ(missing.status, 0) << missing.out;
    ExpectInOrder(missing.out, {"Unable to open input playback file ../missing.raw, playing live input\n",
                                "\n0\n0\n0\n0\n0\n"});
}

class RawInputWindowed : public process_test::WindowedRunnerProcess {};

TEST_F(RawInputWindowed, AKeySentToTheWindowLandsInTheRecord)
{
    // Each step checks key 65; once it is down, the step prints "A held" and ends the game in that
    // same step.
    const std::string step = " push.d 65\n conv.d.v\n call.i keyboard_check 1\n conv.v.b\n bf waiting\n"
                             " push.s \"A held\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n"
                             " call.i game_end 0\n popz.v\nwaiting:\n";
    Game("games/key.unx", "header\n version 17\n debug_off 1\n last_instance 200000\n major 1\n rooms 0\nend\n"
                          "code key_create\n push.s \"ready\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n"
                          " exit.i\nend\n"
                          "code key_step\n" + step + " exit.i\nend\n"
                          "object key\n event 0 0 key_create\n event 3 0 key_step\nend\n"
                          "room only\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    StartRunner({"-noerrors", "-noaudio", "-record", "../rec.raw", "-game", "../games/key.unx"});
    // "ready" comes from the create event, so the game is running before any key is sent.
    ASSERT_TRUE(WaitForOutput("ready\n")) << Output();
    const Window window = WaitForViewableWindow();
    ASSERT_NE(window, 0u) << Output();
    // Focus makes the faked key event go to the runner's window.
    XSetInputFocus(x_, window, RevertToParent, CurrentTime);
    const KeyCode code = XKeysymToKeycode(x_, XK_a);
    XTestFakeKeyEvent(x_, code, True, CurrentTime);
    XSync(x_, False);
    ASSERT_TRUE(WaitForOutput("A held\n")) << Output();
    // The key is released only after "A held", so it is still down in the step that ended the
    // game.
    XTestFakeKeyEvent(x_, code, False, CurrentTime);
    XSync(x_, False);
    EXPECT_EQ(WaitForExit(), 0) << Output();

    std::ifstream in(dir_ + "/rec.raw", std::ios::binary);
    const std::vector<uint8_t> raw{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(raw.size() % kRawRecordSize, 0u);
    int held = 0;
    // The flag bytes for key 65 are added up across all the records.
    for (size_t at = 0; at < raw.size(); at += kRawRecordSize)
        held += raw[at + 4112 + 65];
    EXPECT_GE(held, 1) << raw.size() / kRawRecordSize << " records";
    // The last record belongs to the step that printed "A held" and ended the game, so its flag
    // must be set.
    EXPECT_EQ(raw[raw.size() - kRawRecordSize + 4112 + 65], 1) << "held in the last step";
}

} // namespace
