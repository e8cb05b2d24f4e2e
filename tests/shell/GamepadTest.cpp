// Gamepads: the pad's queries, the mapping database's parser, writer and
// lookup, the evdev back end over a scripted device source, and the
// gamepad_* built-ins over a pad the source plugs in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/LoadSave.h"
#include "library/Function_Platform.h"
#include "rollback/Rollback_Game.h"
#include "script/Code_Object.h"
#include "script/GCTestSupport.h"
#include "support/FakeGamepadDevices.h"
#include "support/CaptureStdout.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Value.h"
#include "shell/Function_Gamepad.h"
#include "shell/Gamepad.h"
#include "shell/Gamepad_Mapping.h"
#include "shell/Runner_Platform.h"
#include "vm/Code_Function.h"

namespace {

using Event = std::pair<std::string, int>;
// Records every posted gamepad event as its type text and pad index, in order. SetUp clears it for
// each test.
std::vector<Event> g_Events;

// Takes the place of g_GamepadPostEvent during a test, so events are recorded instead of being
// posted.
void RecordEvent(const char* type, int pad)
{
    g_Events.emplace_back(type, pad);
}

class GamepadTest : public ::testing::Test {
protected:
    // Saves the real event hook and routes device access through the fake source rooted at
    // "/fake", so pads are added as paths like "/fake/event5".
    void SetUp() override
    {
        g_Events.clear();
        saved_ = g_GamepadPostEvent;
        g_GamepadPostEvent = RecordEvent;
        Gamepad_SetDeviceLayer(&fake_);
        Gamepad_SetDeviceRoot("/fake");
    }
    // Shuts the pads down and frees the mapping list, then restores the hook. A null device layer
    // and root bring back the real kernel layer, which the uinput test relies on.
    void TearDown() override
    {
        Gamepad_Shutdown();
        GamepadMapping_FreeAll();
        Gamepad_SetDeviceLayer(nullptr);
        Gamepad_SetDeviceRoot(nullptr);
        g_GamepadPostEvent = saved_;
    }
    // Starts the back end over the fake source (output swallowed).
    void Start()
    {
        // Initialisation prints status lines, and the capture keeps them out of the test log until
        // Finish ends it.
        CaptureStdout quiet;
        Gamepad_InitEvdev();
        quiet.Finish();
    }
    // One Gamepad_Update is one step. Tests count steps: a new device is found within 33 of them.
    void Steps(int n)
    {
        CaptureStdout quiet;
        for (int i = 0; i < n; ++i)
            Gamepad_Update();
        quiet.Finish();
    }
    // Holds the scripted devices by path, each with its own present flag, ids and queue of pending
    // events.
    FakeGamepadDevices fake_;
    void (*saved_)(const char*, int) = nullptr;
};

// ---- the pad -----------------------------------------------------------------------------------

TEST_F(GamepadTest, PadQueriesFollowThresholdDeadZoneAndCodeBits)
{
    // Sizes the pad to match the 4 button values and 3 axis values passed to Update below.
    SetGamepadCount(1);
    auto* pad = new CGamepad(4, 3);
    Gamepad_SetAt(0, pad);
    pad->SetConnected(true);
    // Button 0 sits exactly at the threshold and counts as held, while button 1 is just under it
    // and does not.
    const float buttons[4] = {0.5f, 0.49f, 1.0f, 0.0f};
    const float axes[3] = {0.3f, -0.1f, 0.7f};
    pad->Update(buttons, axes, nullptr);

    EXPECT_TRUE(pad->ButtonDown(0)) << "exactly the threshold is held";
    EXPECT_TRUE(pad->ButtonPressed(0));
    EXPECT_FALSE(pad->ButtonDown(1));
    EXPECT_FALSE(pad->ButtonDown(9)) << "beyond the count";
    EXPECT_FALSE(pad->ButtonDown(-1));

    // Each case reads one axis code at one dead zone. For example, 0.3 with dead zone 0.2 is
    // rescaled to (0.3 - 0.2) / (1 - 0.2) = 0.125. Per the cases, flag 0x8000 negates the reading
    // and 0x1000 reads a button as an axis.
    struct AxisCase {
        const char* name;
        float deadZone;
        int code;
        float expected;
    } cases[] = {
        {"no dead zone", 0.0f, 0, 0.3f},
        {"0.3 through 0.2", 0.2f, 0, 0.125f},
        {"-0.1 inside 0.2", 0.2f, 1, 0.0f},
        {"dead zone 1: below 1 reads 0", 1.0f, 0, 0.0f},
        {"negated", 0.0f, 0x8000 | 0, -0.3f},
        {"button 2 as an axis", 0.0f, 0x1000 | 2, 1.0f},
        {"beyond the count", 0.0f, 3, 0.0f},
        {"negative code", 0.0f, -5, 0.0f},
    };
    // The dead zone is a plain field read at query time, so setting it before each read is enough.
    for (const AxisCase& c : cases) {
        pad->deadZone = c.deadZone;
        EXPECT_NEAR(pad->AxisValue(c.code), c.expected, 1e-6) << c.name;
    }
    // At dead zone 1, only full deflection survives, and it still reads exactly 1 and -1.
    const float full[3] = {1.0f, -1.0f, 0.7f};
    pad->Update(buttons, full, nullptr);
    pad->deadZone = 1.0f;
    EXPECT_EQ(pad->AxisValue(0), 1.0f);
    EXPECT_EQ(pad->AxisValue(1), -1.0f);

    pad->deadZone = 0.0f;
    // The 0x1000 flag on a button query reads axis 2 instead. Its 0.7 passes the 0.5 threshold.
    EXPECT_TRUE(pad->ButtonDown(0x1000 | 2)) << "axis 2 at 0.7 as a button";
    EXPECT_NEAR(pad->ButtonValue(0x1000 | 2), 0.7f, 1e-6);
    // The 0x3000 flag takes only the axis's negative half, as a positive value. So axis 2 at +0.7
    // gives 0, and axis 1 at -1 gives 1.
    EXPECT_EQ(pad->ButtonValue(0x3000 | 2), 0.0f) << "its negative half";
    EXPECT_NEAR(pad->ButtonValue(0x3000 | 1), 1.0f, 1e-6) << "axis 1 at -1, negative half";

    // Vibration values are clamped into 0 to 1.
    pad->SetVibration(2.0f, -1.0f);
    EXPECT_EQ(pad->vibrationLeft, 1.0f);
    EXPECT_EQ(pad->vibrationRight, 0.0f);

    // Set twice, one event; disconnected, no counts and nothing held.
    pad->SetConnected(true);
    // A second false posts no second lost event, just as the earlier repeated true posted one
    // discovered event.
    pad->SetConnected(false);
    pad->SetConnected(false);
    EXPECT_EQ(g_Events, (std::vector<Event>{{"gamepad discovered", 0}, {"gamepad lost", 0}}));
    EXPECT_EQ(pad->ButtonCount() + pad->AxisCount() + pad->HatCount(), 0);
    // A threshold of 0 would make any button count as held, yet a disconnected pad reports
    // nothing.
    pad->threshold = 0.0f;
    EXPECT_FALSE(pad->ButtonDown(3));
    EXPECT_EQ(pad->AxisValue(0), 0.0f);

    // A restart announces the connected pads again.
    pad->SetConnected(true);
    g_Events.clear();
    // Posts discovered again for each connected pad without changing any pad's state.
    Gamepad_AnnounceConnected();
    EXPECT_EQ(g_Events, (std::vector<Event>{{"gamepad discovered", 0}}));

    // Builds a 699-character name. The stored description keeps 511 characters and its terminator.
    char longName[700];
    std::memset(longName, 'n', sizeof longName - 1);
    longName[sizeof longName - 1] = '\0';
    pad->SetDescription(longName);
    EXPECT_EQ(std::strlen(pad->description), 511u);

    // Button constants map onto indices: 0x8001 maps to 0 and 0x8009 maps to 8. Codes outside the
    // button constants, such as the axis constant 0x8011, come back unchanged; the same holds for
    // MapAxis with 0x8000.
    EXPECT_EQ(Gamepad_MapButton(0x8001), 0);
    EXPECT_EQ(Gamepad_MapButton(0x8009), 8);
    EXPECT_EQ(Gamepad_MapButton(0x8011), 0x8011) << "an axis constant passes";
    EXPECT_EQ(Gamepad_MapAxis(0x8014), 3);
    EXPECT_EQ(Gamepad_MapAxis(0x8000), 0x8000);
}

// ---- the mapping database ----------------------------------------------------------------------

struct ParsedLine {
    // The mapping is owned by the caller and freed with GamepadMapping_Free. A null mapping means
    // the line was rejected.
    std::string output;
    GamepadMapping* mapping;
};

// The explicit length is passed, so the line needs no terminator. Anything the parser prints is
// returned with the mapping.
ParsedLine Parse(const std::string& line)
{
    CaptureStdout capture;
    GamepadMapping* m = GamepadMapping_ParseLine(line.data(), line.size());
    return {capture.Finish(), m};
}

// Per the cases, a leading "-" sets flag 2, a leading "+" sets flag 1 and a trailing "~" adds 4. A
// hat value without ".mask" gives mask 0. Digits beyond range clamp to 999999999. Parsing stops at
// the first field without a colon, and a later key replaces an earlier one whatever its case.
TEST_F(GamepadTest, MappingLinesBindTheirSlots)
{
    struct Case {
        const char* name;
        std::string line;
        int slot;
        GamepadBinding expected;
        const char* output;
    } cases[] = {
        {"button", "0300,Pad,a:b1", 0, {kBindButton, 1, -1, 0}, ""},
        {"stops at a field without colon", "0300,Pad,a:b1,oops,b:b0,", 1, {kBindNone, -1, -1, 0}, ""},
        {"other letter", "0300,Pad,a:q1,", 0, {kBindNone, -1, -1, 0}, "Unable to parse gamepad mapping value - q1"},
        {"negative half", "0300,Pad,leftx:-a0,", kBindSlotLeftX, {kBindAxis, 0, -1, 2}, ""},
        {"positive half, inverted", "0300,Pad,leftx:+a3~,", kBindSlotLeftX, {kBindAxis, 3, -1, 1 | 4}, ""},
        {"two-digit axis keeps its mark", "0300,Pad,leftx:a10~,", kBindSlotLeftX, {kBindAxis, 10, -1, 4}, ""},
        {"hat", "0300,Pad,dpup:h0.1,", 12, {kBindHat, 0, 1, 0}, ""},
        {"two-digit hat", "0300,Pad,dpup:h10.12,", 12, {kBindHat, 10, 12, 0}, ""},
        {"hat without a mask", "0300,Pad,dpup:h0,", 12, {kBindHat, 0, 0, 0}, ""},
        {"bare letter", "0300,Pad,lefttrigger:a,", 6, {kBindAxis, 0, -1, 0}, ""},
        {"signed key is no key", "0300,Pad,-leftx:a0,", kBindSlotLeftX, {kBindNone, -1, -1, 0}, ""},
        {"empty value", "0300,Pad,guide:,", 8, {kBindNone, -1, -1, 0}, ""},
        {"later value wins, any case", "0300,Pad,A:b1,a:b7,", 0, {kBindButton, 7, -1, 0}, ""},
        {"an axis after a hat keeps no hat mask", "0300,Pad,dpup:h0.1,dpup:-a1,", 12, {kBindAxis, 1, -1, 2}, ""},
        {"a button after a hat keeps no hat mask", "0300,Pad,dpup:h0.4,dpup:b3,", 12, {kBindButton, 3, -1, 0}, ""},
        {"back", "0300,Pad,back:b6,", kBindSlotBack, {kBindButton, 6, -1, 0}, ""},
        {"huge number", "0300,Pad,a:b99999999999999999999,", 0, {kBindButton, 999999999, -1, 0}, ""},
    };
    // Lines without a platform field get platform 6. A line parsed on its own is not a list node,
    // so its listFlag stays false.
    for (const Case& c : cases) {
        ParsedLine p = Parse(c.line);
        ASSERT_NE(p.mapping, nullptr) << c.name;
        const GamepadBinding& b = p.mapping->bindings[c.slot];
        EXPECT_EQ(b.kind, c.expected.kind) << c.name;
        EXPECT_EQ(b.index, c.expected.index) << c.name;
        EXPECT_EQ(b.hatMask, c.expected.hatMask) << c.name;
        EXPECT_EQ(b.flags, c.expected.flags) << c.name;
        EXPECT_EQ(p.output, c.output) << c.name;
        EXPECT_EQ(p.mapping->platform, 6) << c.name;
        EXPECT_FALSE(p.mapping->listFlag);
        GamepadMapping_Free(p.mapping);
    }
    // The platform field is read wherever it appears: Windows gives 0 here, and "Mac OS X" gives 1
    // below.
    ParsedLine windows = Parse("0300,Pad,a:b1,platform:Windows,");
    EXPECT_EQ(windows.mapping->platform, 0);
    GamepadMapping_Free(windows.mapping);
    // Empty text, text without a comma and text with only a GUID and a name are all rejected.
    for (const char* bad : {"", "abc", "0300,Pad"})
        EXPECT_EQ(GamepadMapping_ParseLine(bad), nullptr) << bad;
    // A line of kGamepadLineMax plus nine characters is over the limit and is rejected.
    const std::string longLine = "0300,Pad," + std::string(kGamepadLineMax, 'x');
    EXPECT_EQ(GamepadMapping_ParseLine(longLine.data(), longLine.size()), nullptr);
}

TEST_F(GamepadTest, MappingTextsListNewestFirstAndWriteBack)
{
    // Comment lines and blank lines are skipped without a message. "abc" and the line with control
    // bytes each print an error. The Windows line is still added to the list.
    const std::string text = "# comment\r\n#abc\r\n0300,First,a:b1,\r\n\r\nabc\n"
                             "0300,Windows,a:b2,platform:Windows,\n0300,Second,b:b3,\n"
                             "bad\x01line\xff,\n";
    CaptureStdout capture;
    // The count is of added mappings: First, Windows and Second make 3.
    EXPECT_EQ(GamepadMapping_ParseText(text.data(), text.size()), 3);
    // In the echo, byte 0x01 is written as the text \x01 while byte 0xff passes through raw.
    EXPECT_EQ(capture.Finish(),
              "Unable to parse mapping string - abc\nUnable to parse mapping string - bad\\x01line\xff,\n");
    // The list is walked from its head, and every node in it carries listFlag.
    std::vector<std::string> names;
    for (const GamepadMapping* m = GamepadMapping_Head(); m != nullptr; m = m->next) {
        names.push_back(m->name);
        EXPECT_TRUE(m->listFlag);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Second", "Windows", "First"}));

    // The same GUID twice: the later line is found; another platform's never.
    const std::string twice = "03000000341200007856000011010000,Old,a:b0,\n"
                              "03000000341200007856000011010000,New,a:b1,\n"
                              "03000000341200007856000011010000,Win,a:b0,platform:Windows\n"
                              "03000000aaaa0000bbbb000011010000,Win only,a:b0,platform:Windows\n";
    // Gamepad_FindMapping takes the 16 raw bytes that the 32 hex digits spell, two digits per
    // byte. It returns the newer of two lines with one GUID, and it skips lines marked for another
    // platform.
    GamepadMapping_ParseText(twice.data(), twice.size());
    const uint8_t known[16] = {3, 0, 0, 0, 0x34, 0x12, 0, 0, 0x78, 0x56, 0, 0, 0x11, 0x01, 0, 0};
    const uint8_t windows[16] = {3, 0, 0, 0, 0xaa, 0xaa, 0, 0, 0xbb, 0xbb, 0, 0, 0x11, 0x01, 0, 0};
    ASSERT_NE(Gamepad_FindMapping(known), nullptr);
    EXPECT_STREQ(Gamepad_FindMapping(known)->name, "New");
    EXPECT_EQ(Gamepad_FindMapping(windows), nullptr);

    // The writer puts the platform right after the name, then writes the bindings in its own
    // order. The "-" and "~" marks on leftx are not written.
    ParsedLine p = Parse("ABCD,Pad,leftx:-a0~,dpup:h0.1,platform:Mac OS X,b:b2,");
    const std::string written = GamepadMapping_ToString(p.mapping);
    EXPECT_EQ(written, "ABCD,Pad,platform:Mac OS X,b:b2,dpup:h0.1,leftx:a0,");
    GamepadMapping* again = GamepadMapping_ParseLine(written.c_str());
    // Only the dpup binding in slot 12 is compared, since leftx loses its marks in the written
    // form.
    EXPECT_EQ(std::memcmp(again->bindings + 12, p.mapping->bindings + 12, sizeof(GamepadBinding)), 0);
    EXPECT_EQ(again->platform, 1);
    GamepadMapping_Free(again);
    GamepadMapping_Free(p.mapping);
}

// Files come from the bundle (or the save area); one beyond 4 MiB adds
// nothing, and a bad line is echoed with at most 128 bytes.
TEST_F(GamepadTest, MappingFilesAreCapped)
{
    // mkdtemp replaces the trailing X characters in place, which gives a fresh directory for this
    // run.
    std::string dir = ::testing::TempDir() + "kiln_gamepad_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    // The trailing slash lets mapping files be named relative to the bundle root.
    Bundle_SetRoot((dir + "/").c_str());
    const std::string line = "03000000341200007856000011010000,Pad,a:b0,\n";
    // The small file holds the same good line twice and a 300-byte bad line. Both good lines
    // count, and the bad one is echoed cut to 128 bytes.
    std::ofstream(dir + "/small.txt") << line << line << std::string(300, 'z') << "\n";
    {
        // Lines are written until the running size exceeds kGamepadFileMax, so the file ends just
        // past the cap.
        std::ofstream big(dir + "/big.txt");
        for (int64_t written = 0; written <= kGamepadFileMax; written += static_cast<int64_t>(line.size()))
            big << line;
    }
    CaptureStdout capture;
    EXPECT_EQ(GamepadMapping_LoadFile("small.txt"), 2);
    // Both the oversized file and the missing file add 0 and print nothing; only the small file's
    // bad line appears in the output.
    EXPECT_EQ(GamepadMapping_LoadFile("big.txt"), 0);
    EXPECT_EQ(GamepadMapping_LoadFile("missing.txt"), 0);
    EXPECT_EQ(capture.Finish(), "Unable to parse mapping string - " + std::string(128, 'z') + "\n");
    Bundle_SetRoot(nullptr);
    // The error_code overload keeps a failed clean-up from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// ---- the back end over scripted devices --------------------------------------------------------

constexpr int kBtnA = 0x130, kBtnB = 0x131, kBtnX = 0x133;

TEST_F(GamepadTest, PlugInReadAndUnplug)
{
    // The back end always offers 32 slots, connected or not.
    Start();
    EXPECT_EQ(Gamepad_Count(), 32);
    // The device number in the path picks slot 5. The last argument is the axis flat, 0 here.
    fake_.AddPad("/fake/event5", {kBtnA, kBtnB}, 0);
    // Found within one turn of the rotation, announced the step after.
    int steps = 0;
    // The cap of 40 keeps a missed discovery from looping for ever. The check below requires 33
    // steps at most.
    while (g_Events.empty() && steps < 40) {
        Steps(1);
        ++steps;
    }
    EXPECT_LE(steps, 33);
    ASSERT_EQ(g_Events, (std::vector<Event>{{"gamepad discovered", 5}}));
    CGamepad* pad = Gamepad_At(5);
    EXPECT_STREQ(pad->Guid(), "03000000341200007856000011010000");
    EXPECT_STREQ(pad->description, "Fake Pad");
    EXPECT_EQ(pad->ButtonCount(), 2);
    EXPECT_EQ(pad->AxisCount(), 2);
    EXPECT_EQ(pad->HatCount(), 1);
    // An unmapped axis maps the device range onto 0 to 1: rest reads 0.5, -32768 reads 0 and 32767
    // reads about 1.
    EXPECT_FLOAT_EQ(pad->AxisValue(0), 0.5f) << "an unmapped stick rests at 0.5";

    fake_.Push("/fake/event5", kEvKey, kBtnB, 1);
    fake_.Push("/fake/event5", kEvAbs, kAbsX, -32768);
    fake_.Push("/fake/event5", kEvAbs, kAbsY, 32767);
    fake_.Push("/fake/event5", kEvAbs, kAbsHat0X, -1);
    // kAbsHat0X + 1 is the hat's second axis. -1 on both axes reads 9, as the check below expects.
    fake_.Push("/fake/event5", kEvAbs, kAbsHat0X + 1, -1);
    // Codes beyond the key and axis tables are dropped without disturbing the other events in the
    // batch.
    fake_.Push("/fake/event5", kEvKey, kKeyCount + 5, 1);  // beyond the map: ignored
    fake_.Push("/fake/event5", kEvAbs, kAbsCount + 1, 5);
    Steps(1);
    EXPECT_TRUE(pad->ButtonDown(1));
    EXPECT_TRUE(pad->ButtonPressed(1));
    EXPECT_FALSE(pad->ButtonDown(0));
    EXPECT_FLOAT_EQ(pad->AxisValue(0), 0.0f) << "the extreme kept with flat 0";
    EXPECT_NEAR(pad->AxisValue(1), 1.0f, 1e-4);
    EXPECT_EQ(pad->HatValue(0), 9) << "up-left";
    fake_.Push("/fake/event5", kEvAbs, kAbsHat0X, 0);
    fake_.Push("/fake/event5", kEvAbs, kAbsHat0X + 1, 0);
    Steps(1);
    EXPECT_EQ(pad->HatValue(0), 0);

    // SYN_DROPPED: the axes are read again from the device.
    fake_.devices["/fake/event5"].axes[kAbsX].value = 32767;
    fake_.Push("/fake/event5", kEvSyn, kSynDropped, 0);
    Steps(1);
    EXPECT_NEAR(pad->AxisValue(0), 1.0f, 1e-4);

    // A device that disappears is reported lost on the next step. Its pad is emptied and its
    // handle closed, leaving no open device.
    fake_.devices["/fake/event5"].present = false;
    g_Events.clear();
    Steps(1);
    EXPECT_EQ(g_Events, (std::vector<Event>{{"gamepad lost", 5}}));
    EXPECT_EQ(pad->ButtonCount(), 0);
    EXPECT_EQ(pad->AxisValue(0), 0.0f);
    EXPECT_EQ(fake_.OpenCount(), 0);

    // Back again: probed afresh.
    fake_.devices["/fake/event5"].present = true;
    // 33 steps cover one full turn of the probe rotation, so the returning device is found again.
    Steps(33);
    EXPECT_TRUE(pad->connected);
}

TEST_F(GamepadTest, GuidsCorrectionsAndNonJoysticks)
{
    // With vendor 0, the GUID is built from the bus type and the start of the name, as the check
    // below shows.
    FakeGamepadDevice& byName = fake_.AddPad("/fake/event0", {kBtnA});
    byName.id = {5, 0, 0x22, 1};
    byName.name = "A Very Long Device Name";
    // Flat 4000 makes readings inside that band read as rest.
    fake_.AddPad("/fake/event1", {kBtnA}, 4000);
    // A device with only key events in the low key codes is not taken as a pad.
    FakeGamepadDevice& keyboard = fake_.devices["/fake/event2"];
    keyboard.types = {kEvKey};
    keyboard.keys = {30, 31, 32};
    // This id is rejected like the keyboard, so its slot never connects.
    FakeGamepadDevice& tablet = fake_.AddPad("/fake/event3", {kBtnA});
    tablet.id = {3, 0x056a, 0x00d1, 1};
    FakeGamepadDevice& many = fake_.AddPad("/fake/event4", {});
    for (int code = 0; code < 600; ++code)
        many.keys.insert(code);
    // Failing capability queries print the "-1" message below.
    fake_.AddPad("/fake/event6", {kBtnA}).failBits = true;

    CaptureStdout capture;
    Gamepad_InitEvdev();
    const std::string out = capture.Finish();
    EXPECT_NE(out.find("GAMEPAD: Initialising Linux support\n"), std::string::npos);
    EXPECT_NE(out.find("Something not big enough 2\n"), std::string::npos);
    EXPECT_NE(out.find("Something not big enough 1 : nEVBIT=-1, nKEYBIT=-1, nABSBIT=-1\n"), std::string::npos);
    // The default fake pad's GUID has no mapping here, so the missing mapping is reported.
    EXPECT_NE(out.find("Unable to find mapping for device \"Fake Pad\"\n"), std::string::npos);
    Steps(1);

    // Vendor 0: bus type and the first 12 bytes of the name.
    EXPECT_STREQ(Gamepad_At(0)->Guid(), "05000000412056657279204c6f6e6720");
    // Keyboard, tablet and failed queries are closed, never pads, and not
    // reopened while their path stays.
    for (int slot : {2, 3, 6})
        EXPECT_FALSE(Gamepad_At(slot)->connected) << slot;
    // Only the pads in slots 0, 1 and 4 stay open.
    EXPECT_EQ(fake_.OpenCount(), 3);
    // Two more full turns show that rejected paths are never opened again.
    Steps(64);
    EXPECT_EQ(fake_.devices["/fake/event2"].opened, 1);

    // Flat 4000 zeroes the band around the centre; outside it the axis runs.
    CGamepad* flat = Gamepad_At(1);
    // 3000 lies inside the flat band, so the axis still reads rest.
    fake_.Push("/fake/event1", kEvAbs, kAbsX, 3000);
    Steps(1);
    EXPECT_FLOAT_EQ(flat->AxisValue(0), 0.5f);
    fake_.Push("/fake/event1", kEvAbs, kAbsX, -32768);
    Steps(1);
    EXPECT_FLOAT_EQ(flat->AxisValue(0), 0.0f);

    // 600 buttons are counted in full.
    EXPECT_EQ(Gamepad_At(4)->ButtonCount(), 600);
    fake_.Push("/fake/event4", kEvKey, 599, 1);
    Steps(1);
    // Joystick codes come first: code 599 is button 599 - 0x120.
    EXPECT_TRUE(Gamepad_At(4)->ButtonDown(599 - 0x120));
}

TEST_F(GamepadTest, MappedPadsTakeTheStandardLayout)
{
    // b0 is "a", the hat feeds the d-pad, and an out-of-range button is unbound.
    const std::string line = "03000000341200007856000011010000,Mapped Pad,a:b0,b:b9,dpup:h0.1,dpleft:h0.8,"
                             "leftx:a0,lefty:a1,back:b2,guide:h7.1,";
    // The mapping must be in the list before the pad is probed, because a mapping is looked up
    // when the pad is found.
    CaptureStdout quiet;
    GamepadMapping_ParseText(line.data(), line.size());
    quiet.Finish();
    // The three keys become raw buttons b0, b1 and b2.
    fake_.AddPad("/fake/event0", {kBtnA, kBtnB, kBtnX});
    Start();
    Steps(1);
    CGamepad* pad = Gamepad_At(0);
    ASSERT_TRUE(pad->connected);
    ASSERT_NE(pad->Mapping(), nullptr);
    EXPECT_STREQ(pad->description, "Mapped Pad");
    // The mapped layout gives 17 standard buttons, plus each raw button that no binding takes.
    EXPECT_EQ(pad->ButtonCount(), 17 + 1) << "b0 and b2 consumed, b1 not (b9 is no raw button)";
    EXPECT_EQ(pad->AxisCount(), 4);
    // Mapped axes read -1 to 1, so a mapped stick rests at 0.
    EXPECT_FLOAT_EQ(pad->AxisValue(0), 0.0f) << "a mapped stick rests at 0";

    fake_.Push("/fake/event0", kEvKey, kBtnA, 1);
    fake_.Push("/fake/event0", kEvKey, kBtnB, 1);
    fake_.Push("/fake/event0", kEvKey, kBtnX, 1);
    fake_.Push("/fake/event0", kEvAbs, kAbsX, -32768);
    // Hat Y at -1 drives dpup (h0.1). dpleft (h0.8) stays up because hat X is unchanged.
    fake_.Push("/fake/event0", kEvAbs, kAbsHat0X + 1, -1);
    Steps(1);
    EXPECT_TRUE(pad->ButtonDown(Gamepad_MapButton(32769))) << "a";
    EXPECT_TRUE(pad->ButtonDown(16)) << "back";
    EXPECT_TRUE(pad->ButtonDown(Gamepad_MapButton(32781))) << "dpup";
    EXPECT_FALSE(pad->ButtonDown(Gamepad_MapButton(32783))) << "dpleft";
    EXPECT_FALSE(pad->ButtonDown(Gamepad_MapButton(32777))) << "guide on a hat the pad lacks";
    EXPECT_TRUE(pad->ButtonDown(17)) << "the first extra button is raw b1";
    EXPECT_FALSE(pad->ButtonDown(18));
    // leftx at -32768 reads -1. The 0x8000 code reads axis 0 negated, which gives 1.
    EXPECT_FLOAT_EQ(pad->AxisValue(Gamepad_MapAxis(32785)), -1.0f);
    EXPECT_FLOAT_EQ(pad->AxisValue(0x8000), 1.0f);

    // A test mapping replaces the list's node without freeing it; removing it
    // frees only the pad's own node (ASan sees any slip).
    const GamepadMapping* listed = pad->Mapping();
    // The pad gets its own node, marked as not in the list. Its a binding now reads raw b1, which
    // is held.
    pad->SetMappingFromString("x,Test,a:b1,");
    EXPECT_FALSE(pad->Mapping()->listFlag);
    Steps(1);
    EXPECT_TRUE(pad->ButtonDown(0)) << "a now reads raw b1";
    // A string that does not parse leaves the pad with no mapping.
    pad->SetMappingFromString("nothing");
    EXPECT_EQ(pad->Mapping(), nullptr);
    pad->RemoveMapping();
    Steps(1);
    EXPECT_EQ(pad->ButtonCount(), 3) << "raw values without a mapping";
    EXPECT_STREQ(GamepadMapping_Head()->name, listed->name);
}

// ---- the built-ins -----------------------------------------------------------------------------

struct GamepadCall {
    // The destructor releases whatever a built-in stored in the result.
    RValue result {};
    GamepadCall() { SetUndefined(&result); }
    ~GamepadCall() { ReleaseValue(&result); }
};

RValue GamepadReal(double d)
{
    RValue v;
    SetReal(&v, d);
    return v;
}

// Built-ins are called with null self and other. Only the val field is returned, so this is meant
// for real results.
double CallReal(const char* name, std::vector<RValue> args)
{
    int32_t index = -1;
    EXPECT_TRUE(FindFunctionIndex(name, &index)) << name;
    GamepadCall c;
    Builtin_At(index)->function(c.result, nullptr, nullptr, static_cast<int>(args.size()), args.data());
    return c.result.val;
}

// Anything that is not a string comes back as a marker text, so a wrong kind fails the comparison
// instead of crashing.
std::string CallText(const char* name, std::vector<RValue> args)
{
    int32_t index = -1;
    EXPECT_TRUE(FindFunctionIndex(name, &index)) << name;
    GamepadCall c;
    Builtin_At(index)->function(c.result, nullptr, nullptr, static_cast<int>(args.size()), args.data());
    return ValueKind(c.result) == VALUE_STRING ? ValueStringText(c.result) : "<not a string>";
}

TEST_F(GamepadTest, BuiltinsReadThePads)
{
    const std::string line = "03000000341200007856000011010000,Env Pad,a:b0,guide:b1,back:b2,leftx:a0,";
    // The variable is set before registration, and registration reads it into the mapping list.
    setenv("SDL_GAMECONTROLLERCONFIG", line.c_str(), 1);
    // Freeing first leaves only the gamepad built-ins registered, so the count and the order can
    // be compared.
    FreeBuiltins();
    {
        CaptureStdout quiet;
        RegisterGamepadBuiltins();
        quiet.Finish();
    }
    unsetenv("SDL_GAMECONTROLLERCONFIG");
    const char* order[] = {"gamepad_is_supported", "gamepad_get_device_count", "gamepad_is_connected",
                           "gamepad_get_description", "gamepad_get_button_threshold",
                           "gamepad_set_button_threshold", "gamepad_get_axis_deadzone", "gamepad_set_axis_deadzone",
                           "gamepad_button_count", "gamepad_button_check", "gamepad_button_check_pressed",
                           "gamepad_button_check_released", "gamepad_button_value", "gamepad_axis_count",
                           "gamepad_axis_value", "gamepad_hat_value", "gamepad_hat_count", "gamepad_remove_mapping",
                           "gamepad_test_mapping", "gamepad_get_mapping", "gamepad_get_guid", "gamepad_set_vibration",
                           "gamepad_add_hardware_mapping_from_string", "gamepad_add_hardware_mapping_from_file",
                           "gamepad_get_hardware_mappings", "gamepad_set_color", "gamepad_set_colour",
                           "gamepad_set_option", "gamepad_get_option"};
    // The built-ins must be registered in exactly the listed order.
    ASSERT_EQ(g_BuiltinCount, GamepadBuiltinCount());
    for (int i = 0; i < GamepadBuiltinCount(); ++i)
        EXPECT_STREQ(g_pBuiltins[i].name, order[i]) << i;

    EXPECT_EQ(CallReal("gamepad_get_device_count", {}), 32);
    EXPECT_EQ(CallReal("gamepad_is_connected", {GamepadReal(0)}), 0);
    EXPECT_EQ(CallText("gamepad_get_guid", {GamepadReal(99)}), "device index out of range");
    EXPECT_EQ(CallText("gamepad_get_guid", {GamepadReal(0)}), "none");
    EXPECT_EQ(CallText("gamepad_get_mapping", {GamepadReal(0)}), "no mapping");
    // The variable's line first, then the built-in text.
    const std::string all = CallText("gamepad_get_hardware_mappings", {});
    // The written line inserts platform:linux after the name, and its bindings follow the writer's
    // order, not the order in the variable.
    EXPECT_EQ(all.substr(0, all.find('\n')),
              "03000000341200007856000011010000,Env Pad,platform:linux,a:b0,guide:b1,leftx:a0,back:b2,");
    // More than 100 lines shows that the built-in mapping text follows the variable's line.
    EXPECT_GT(std::count(all.begin(), all.end(), '\n'), 100);

    // Index 40: silence and nothing stored (the range error is checked end to end).
    EXPECT_EQ(CallReal("gamepad_set_button_threshold", {GamepadReal(40), GamepadReal(1.5)}), 0);
    EXPECT_EQ(CallReal("gamepad_set_axis_deadzone", {GamepadReal(0), GamepadReal(0.25)}), 0);
    EXPECT_EQ(CallReal("gamepad_get_axis_deadzone", {GamepadReal(0)}), 0.25);
    EXPECT_EQ(CallReal("gamepad_set_axis_deadzone", {GamepadReal(0), GamepadReal(0)}), 0);
    {
        CaptureStdout capture;
        // A number where the option name belongs is printed as an empty name.
        CallReal("gamepad_set_option", {GamepadReal(0), GamepadReal(3)});
        CallReal("gamepad_get_option", {GamepadReal(2), GamepadReal(3)});
        EXPECT_EQ(capture.Finish(),
                  "Failed to set option '' for gamepad 0.\nCould not get option '' for gamepad 2.\n");
    }

    // The fake pad's default GUID matches the variable's line, so the pad takes the "Env Pad"
    // mapping.
    fake_.AddPad("/fake/event0", {kBtnA, kBtnB, kBtnX});
    Steps(33);
    ASSERT_EQ(CallReal("gamepad_is_connected", {GamepadReal(0)}), 1);
    fake_.Push("/fake/event0", kEvKey, kBtnA, 1);
    fake_.Push("/fake/event0", kEvKey, kBtnB, 1);
    fake_.Push("/fake/event0", kEvKey, kBtnX, 1);
    fake_.Push("/fake/event0", kEvAbs, kAbsX, 32767);
    Steps(1);
    // The a, guide and back constants read raw b0, b1 and b2, which are all held.
    for (double button : {32769.0, 32777.0, 16.0})
        EXPECT_EQ(CallReal("gamepad_button_check", {GamepadReal(0), GamepadReal(button)}), 1) << button;
    // Code 32768 reads leftx negated, so full right reads about -1.
    EXPECT_NEAR(CallReal("gamepad_axis_value", {GamepadReal(0), GamepadReal(32768)}), -1.0, 1e-4);
    // The mapping binds no hat 7, so it reads 0.
    EXPECT_EQ(CallReal("gamepad_hat_value", {GamepadReal(0), GamepadReal(7)}), 0);
    EXPECT_EQ(CallText("gamepad_get_guid", {GamepadReal(0)}), "03000000341200007856000011010000");
    EXPECT_EQ(CallText("gamepad_get_description", {GamepadReal(0)}), "Env Pad");
    FreeBuiltins();
}

// ---- pads in a rollback input definition -----------------------------------------------------

// Gamepad 0 packs into the rollback input: a button as one bit, a stick as
// nine bits from 0 (left) to 500 (right) with 250 at rest.
class RollbackPadInputTest : public script_test::GCTest {
protected:
    // This fixture has its own fake source and registers only the rollback built-ins, with the
    // platform hooks installed for them.
    void SetUp() override
    {
        GCTest::SetUp();
        Gamepad_SetDeviceLayer(&fake_);
        Gamepad_SetDeviceRoot("/fake");
        Runner_InstallPlatform();
        FreeBuiltins();
        RegisterRollbackBuiltins();
    }
    // Teardown undoes SetUp in reverse, ending with the GC fixture.
    void TearDown() override
    {
        Rollback_FreeInputDefinitions();
        FreeBuiltins();
        g_LibraryPlatformHooks.platform = nullptr;
        Gamepad_Shutdown();
        Gamepad_SetDeviceLayer(nullptr);
        Gamepad_SetDeviceRoot(nullptr);
        GCTest::TearDown();
    }
    // Defines the input from a struct whose fields "a" and "lx" carry the gamepad a-button
    // constant and the leftx constant.
    void Define()
    {
        RValue definition;
        MakeStructValue(&definition);
        definition.pObj->AddReal("a", 0x8001, 7);
        definition.pObj->AddReal("lx", 0x8011, 7);
        int32_t index = -1;
        ASSERT_TRUE(FindFunctionIndex("rollback_define_input", &index));
        RValue result;
        SetUndefined(&result);
        CaptureStdout quiet;
        Builtin_At(index)->function(result, nullptr, nullptr, 1, &definition);
        quiet.Finish();
        ReleaseValue(&definition);
    }
    void Steps(int n)
    {
        CaptureStdout quiet;
        for (int i = 0; i < n; ++i)
            Gamepad_Update();
        quiet.Finish();
    }
    FakeGamepadDevices fake_;
};

TEST_F(RollbackPadInputTest, ButtonsAndSticksOfTheFirstPadArePacked)
{
    Define();
    // One button bit plus nine stick bits make 10 bits, which fit in 2 bytes.
    ASSERT_EQ(Rollback_InputSize(), 2);
    // No pad: the button up, the stick at rest (250 in bits 1-9).
    EXPECT_EQ(Rollback_CollectLocalInput(), (std::vector<uint8_t>{0x7C, 0x01}));

    {
        CaptureStdout quiet;
        Gamepad_InitEvdev();
        quiet.Finish();
    }
    fake_.AddPad("/fake/event0", {kBtnA, kBtnB, kBtnX});
    // 33 steps give the probe rotation one full turn to find the pad.
    Steps(33);
    ASSERT_TRUE(Gamepad_At(0) != nullptr && Gamepad_At(0)->connected);
    fake_.Push("/fake/event0", kEvKey, kBtnA, 1);
    fake_.Push("/fake/event0", kEvKey, kBtnB, 1);
    fake_.Push("/fake/event0", kEvKey, kBtnX, 1);
    fake_.Push("/fake/event0", kEvAbs, kAbsX, 32767);
    Steps(1);
    // The button down, the stick fully right, which reads just under 1 and
    // truncates to 499 = 0b111110011.
    EXPECT_EQ(Rollback_CollectLocalInput(), (std::vector<uint8_t>{0x3F, 0x03}));
}

// ---- a virtual pad through the kernel ----------------------------------------------------------

TEST_F(GamepadTest, VirtualPadThroughTheKernel)
{
    // Creating a kernel device needs write access to uinput. Without it the test is skipped
    // instead of failed.
    const int ui = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (ui < 0)
        GTEST_SKIP() << "/dev/uinput cannot be opened for writing here (" << std::strerror(errno)
                     << "): the real device layer is checked only where it can be";
    // A null layer selects the real device layer, which reads the kernel nodes under /dev/input.
    Gamepad_SetDeviceLayer(nullptr);
    Gamepad_SetDeviceRoot("/dev/input");
    ioctl(ui, UI_SET_EVBIT, EV_KEY);
    ioctl(ui, UI_SET_EVBIT, EV_ABS);
    ioctl(ui, UI_SET_KEYBIT, BTN_SOUTH);
    ioctl(ui, UI_SET_KEYBIT, BTN_EAST);
    // The hats range from -1 to 1 and the sticks over the full signed 16-bit range.
    for (int code : {ABS_X, ABS_Y, ABS_HAT0X, ABS_HAT0Y}) {
        ioctl(ui, UI_SET_ABSBIT, code);
        uinput_abs_setup abs {};
        abs.code = static_cast<uint16_t>(code);
        abs.absinfo.minimum = code >= ABS_HAT0X ? -1 : -32768;
        abs.absinfo.maximum = code >= ABS_HAT0X ? 1 : 32767;
        ioctl(ui, UI_ABS_SETUP, &abs);
    }
    uinput_setup setup {};
    // The bus, vendor, product and version ids make up the GUID checked below, the same one the
    // fake pads give.
    setup.id = {BUS_USB, 0x1234, 0x5678, 0x0111};
    std::strcpy(setup.name, "Kiln Virtual Pad");
    ASSERT_EQ(ioctl(ui, UI_DEV_SETUP, &setup), 0);
    ASSERT_EQ(ioctl(ui, UI_DEV_CREATE), 0);
    // The pauses give the kernel time to make the node and deliver events before the back end
    // looks.
    usleep(200000);
    Start();
    Steps(33);
    // The slot depends on the event number the kernel assigns, so the pad is found by its
    // description.
    int slot = -1;
    for (int i = 0; i < Gamepad_Count(); ++i)
        if (Gamepad_At(i)->connected && std::strcmp(Gamepad_At(i)->description, "Kiln Virtual Pad") == 0)
            slot = i;
    ASSERT_GE(slot, 0);
    EXPECT_STREQ(Gamepad_At(slot)->Guid(), "03000000341200007856000011010000");
    auto emit = [&](int type, int code, int value) {
        input_event ev {};
        ev.type = static_cast<uint16_t>(type);
        ev.code = static_cast<uint16_t>(code);
        ev.value = value;
        ASSERT_EQ(write(ui, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    };
    // BTN_EAST is the second registered key, so it reads as button 1. SYN_REPORT ends the batch.
    emit(EV_KEY, BTN_EAST, 1);
    emit(EV_ABS, ABS_HAT0X, -1);
    emit(EV_ABS, ABS_HAT0Y, -1);
    emit(EV_SYN, SYN_REPORT, 0);
    usleep(50000);
    Steps(1);
    EXPECT_TRUE(Gamepad_At(slot)->ButtonDown(1));
    EXPECT_EQ(Gamepad_At(slot)->HatValue(0), 9);
    // Once the device is destroyed, the next step must report the pad lost in its slot.
    ioctl(ui, UI_DEV_DESTROY);
    close(ui);
    usleep(200000);
    g_Events.clear();
    Steps(1);
    EXPECT_EQ(g_Events, (std::vector<Event>{{"gamepad lost", slot}}));
}

} // namespace
