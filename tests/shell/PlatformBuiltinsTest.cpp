// The platform, device, interaction and other-platform built-ins after the
// real start-up registration (every family, in its order), called by name as
// the interpreter calls them, over the real input state, save area and
// bundle. Digests are checked against md5sum and sha1sum; url_open against a
// recording opener program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LoadSave.h"
#include "foundation/Platform_ServicesM.h"
#include "library/FileFamilyTestSupport.h"
#include "library/Function_Platform.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "graphics/Graphics_Window.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "shell/IO_Main.h"
#include "shell/IO_Platform.h"
#include "shell/Runner_Builtins.h"
#include "support/CaptureStdout.h"
#include "vm/Code_Function.h"
#include "world/World_Step.h"

namespace {

using namespace library_test;
using script_test::Number;

// Each test starts from a builtin table filled by the full start-up registration, with input
// initialised and one step already merged. TearDown sets back the GUI size and every seam a test
// may change, so one test's opener, machine-id files or OS command never reaches the next.
class PlatformBuiltinsTest : public FileFamilyTest {
protected:
    // Order matters: the base fixture first, then the table is emptied and the format flag set
    // before RegisterAllFunctions reads it. IO_Init comes before Step, because Step calls
    // IO_StartStep.
    void SetUp() override
    {
        FileFamilyTest::SetUp();
        FreeBuiltins();
        // The older format: no on-screen keyboard names.
        g_WorldLayeredFormat = false;
        // Registration runs with stdout captured and the capture thrown away, so whatever it
        // prints stays out of the test's output.
        CaptureStdout quiet;
        RegisterAllFunctions();
        quiet.Finish();
        IO_Init();
        // The first merge seeds the platform copy from the step copy.
        Step();
    }
    // Teardown runs in reverse of SetUp: input ends first and the base fixture's teardown runs
    // last. Each seam is passed nullptr, and g_GuiSize becomes a default-constructed GuiSizeState.
    void TearDown() override
    {
        IO_End();
        g_GuiSize = GuiSizeState{};
        Platform_SetUrlOpener(nullptr);
        Platform_SetMachineIdFiles(nullptr, nullptr);
        Platform_SetOSVersionCommand(nullptr);
        FileFamilyTest::TearDown();
    }

    // An unknown name is flagged by the EXPECT and gives -1.
    static int32_t Index(const char* name)
    {
        int32_t index = -1;
        EXPECT_TRUE(FindFunctionIndex(name, &index)) << name;
        return index;
    }
    static std::string NameAt(int32_t index)
    {
        const BuiltinEntry* e = Builtin_At(index);
        return e != nullptr ? e->name : "<none>";
    }
    // What a call prints.
    static std::string Printed(const char* name, std::vector<RValue> args)
    {
        CaptureStdout capture;
        // The result goes into an Owned only so that it is released; what the test wants is the
        // text the call wrote while stdout was captured.
        Owned r = Call(name, std::move(args));
        return capture.Finish();
    }
    // Runs a shell command and keeps its output up to the first space. For md5sum, "900150...
    // /path" becomes "900150...", the bare digest. If popen fails, the output stays empty and
    // substr gives "".
    static std::string Command(const std::string& command)
    {
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[256];
        while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        if (pipe != nullptr)
            pclose(pipe);
        return out.substr(0, out.find(' '));
    }
    // Reads a built-in variable by its raw id from the platform's rows and turns it into a number.
    // A failed Get is flagged by the EXPECT, and the Owned's initial value is converted instead.
    static double Variable(int32_t id)
    {
        Owned v;
        EXPECT_TRUE(BuiltinVariables_State(BuiltinRowOwner::Platform).Get(id, nullptr, int32_t(0x80000000), &v.v));
        return ValueToReal(v.v);
    }
    // One step's merge of the platform input into the step copy.
    static void Step() { IO_StartStep(); }
};

TEST_F(PlatformBuiltinsTest, DigestsAndBase64)
{
    struct Case {
        const char* name;
        const char* text;
        const char* digest;
    } cases[] = {
        {"md5_string_utf8", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"sha1_string_utf8", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // The bytes 61 00 62 00 63 00 (hashlib of b"a\0b\0c\0").
        {"md5_string_unicode", "abc", "ce1473cf80c6b3fda8e3dfc006adc315"},
        {"sha1_string_unicode", "abc", "9f04f41a848514162050e3d68c1a7abb441dc2b5"},
        // Two-byte and four-byte UTF-8: e9 00, then the low 16 bits of
        // U+1F600 and the bits above them (hashlib of 'é' + 00 f6 01 00).
        {"md5_string_unicode", "\xC3\xA9\xF0\x9F\x98\x80", "c24e3831d1c04a6fb9bbb5af7f877167"},
    };
    // Every digest function takes one text argument and returns the lowercase hex digest as a
    // string.
    for (const Case& c : cases)
        EXPECT_EQ(Str(c.name, {Text(c.text)}), c.digest) << c.name << " " << c.text;

    // Encoding then decoding must give back the bytes, for empty text, one byte, plain ASCII and
    // multi-byte UTF-8 alike.
    for (const char* text : {"", "a", "hello world!", "\xC3\xA9t\xC3\xA9"})
        EXPECT_EQ(Str("base64_decode", {Text(Str("base64_encode", {Text(text)}).c_str())}), text) << text;
    // Three input bytes fill exactly four base64 characters, so no padding appears.
    EXPECT_EQ(Str("base64_encode", {Text("abc")}), "YWJj");
    // "a", a zero byte, "b": decoding stops at the zero byte.
    EXPECT_EQ(Str("base64_decode", {Text("YQBi")}), "a");
}

// md5_file and sha1_file find a name in the save area or the bundle. The expected digests come
// from the system tools run on the same paths, and a name found in neither place gives "".
TEST_F(PlatformBuiltinsTest, FileDigestsReadTheSaveAreaThenTheBundle)
{
    // ofstream does not create directories, so the save area has to exist before the file is
    // written.
    std::filesystem::create_directories(SavePath(""));
    std::ofstream(SavePath("saved.txt"), std::ios::binary) << std::string(5000, 's') << "end";
    std::ofstream(base_ + "/run/assets/bundled.txt", std::ios::binary) << "bundled bytes";
    // These checks confirm that both lookups see their files, so a later mismatch points at the
    // digest and not at the setup.
    ASSERT_TRUE(SaveArea_FileExists("saved.txt"));
    ASSERT_TRUE(Bundle_FileExists("bundled.txt"));
    EXPECT_EQ(Str("md5_file", {Text("saved.txt")}), Command("md5sum '" + SavePath("saved.txt") + "'"));
    EXPECT_EQ(Str("sha1_file", {Text("saved.txt")}), Command("sha1sum '" + SavePath("saved.txt") + "'"));
    EXPECT_EQ(Str("md5_file", {Text("bundled.txt")}), Command("md5sum '" + base_ + "/run/assets/bundled.txt'"));
    EXPECT_EQ(Str("sha1_file", {Text("bundled.txt")}), Command("sha1sum '" + base_ + "/run/assets/bundled.txt'"));
    EXPECT_EQ(Str("md5_file", {Text("missing.txt")}), "");
    EXPECT_EQ(Str("sha1_file", {Text("missing.txt")}), "");
}

TEST_F(PlatformBuiltinsTest, UrlOpenHandsOnlyWebAddressesToTheOpener)
{
    const std::string record = base_ + "/opened.txt";
    const std::string opener = base_ + "/opener.sh";
    // The script appends each argument in brackets on its own line. One URL passed as one argument
    // therefore gives exactly "[url]\n", and a URL split into several arguments would show as
    // several lines.
    std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> '" << record << "'; done\n";
    // owner_all makes the script executable, so it can be run as the opener.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    Platform_SetUrlOpener(opener.c_str());
    std::filesystem::create_directories(SavePath(""));
    std::ofstream(SavePath("launcher.desktop")) << "[Desktop Entry]\n";

    const std::string unsupported = "Requested URI protocol is not supported.";
    const std::string missing = "Protocol missing from URL. Should start with http, https, mailto etc or reference "
                                "a saved or included file.";
    struct Case {
        const char* url;
        std::string error;
    } cases[] = {
        {"javascript:x", unsupported}, {"FILE:/x", unsupported}, {"File:/etc/passwd", unsupported},
        {"nosuchname", missing},       {"-x", missing},          {"foo:bar", "<no error>"},
        {"launcher.desktop", "<no error>"},
    };
    // Raised returns the error text, or "<no error>". Schemes are refused whatever their case
    // ("FILE:", "File:"). A leading "-" is treated as a missing protocol, and an unknown scheme
    // such as "foo:bar" raises nothing.
    for (const Case& c : cases)
        EXPECT_EQ(Raised("url_open", {Text(c.url)}), c.error) << c.url;
    EXPECT_NE(Printed("url_open", {Text("launcher.desktop")}).find("files are not opened"), std::string::npos);
    EXPECT_EQ(Raised("url_open", {Number(3)}), "Illegal argument type");
    EXPECT_EQ(Raised("url_open_ext", {Text("https://a.example/")}), "Illegal argument count");

    // A web address is accepted, returns 0 and is handed to the opener.
    EXPECT_EQ(Real("url_open", {Text("https://example.com/a?b=1")}), 0.0);
    // The opener runs detached: wait for its line.
    std::string opened;
    // Polls up to 200 times at 10 ms, about two seconds, until the record file has content.
    for (int i = 0; i < 200 && opened.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        opened = FileBytes(record);
    }
    // The extra 50 ms wait means a second line written late would still show in the exact
    // comparison below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(FileBytes(record), "[https://example.com/a?b=1]\n");
}

TEST_F(PlatformBuiltinsTest, VirtualKeysAndDeviceQueries)
{
    // Handles count from 1; the loop below fills 2 through 128, so the 129th add returns -1.
    EXPECT_EQ(Real("virtual_key_add", {Number(0), Number(0), Number(10), Number(10), Number(65)}), 1.0);
    for (int i = 2; i <= 128; ++i)
        ASSERT_EQ(Real("virtual_key_add", {Number(0), Number(0), Number(1), Number(1), Number(65)}), i);
    EXPECT_EQ(Real("virtual_key_add", {Number(0), Number(0), Number(1), Number(1), Number(65)}), -1.0);
    // Both 0 and 129 lie outside the handle range, and all three handle functions raise the same
    // error for them.
    for (double handle : {0.0, 129.0})
        for (const char* name : {"virtual_key_delete", "virtual_key_show", "virtual_key_hide"})
            EXPECT_EQ(Raised(name, {Number(handle)}), "Illegal virtual key handle") << name << " " << handle;
    // Deleting handle 1 frees it, so the next add, made through the Vexel_ alias, gets handle 1
    // again.
    Owned deleted = Call("virtual_key_delete", {Number(1)});
    EXPECT_EQ(Real("Vexel_AddVirtualKey", {Number(0), Number(0), Number(1), Number(1), Number(66)}), 1.0);

    // udid: the keyed hash of the machine id, the same on every call.
    const std::string id = base_ + "/machine-id";
    std::ofstream(id) << "0123456789abcdef0123456789abcdef\n";
    // Both machine-id paths point at the one test file.
    Platform_SetMachineIdFiles(id.c_str(), id.c_str());
    std::string udid[2];
    // Each os_get_info call builds a fresh map; the udid is read from it and the map destroyed,
    // twice, to compare the two results.
    for (std::string& u : udid) {
        const int32_t map = int32_t(Real("os_get_info", {}));
        u = Str("ds_map_find_value", {Number(map), Text("udid")});
        EXPECT_EQ(Real("ds_map_find_value", {Number(map), Text("is64bit")}), 1.0);
        Owned destroyed = Call("ds_map_destroy", {Number(map)});
    }
    EXPECT_EQ(udid[0], udid[1]);
    EXPECT_EQ(udid[0].size(), 64u);
    // The raw id must not show through in the 64-character result.
    EXPECT_EQ(udid[0].find("0123456789abcdef"), std::string::npos);

    // The command prints "Release:" followed by a tab and 12, and variable 211 reads back that 12.
    Platform_SetOSVersionCommand("printf 'Release:\\t12\\n'");
    EXPECT_EQ(Variable(211), 12.0);
    EXPECT_EQ(Variable(209), 6.0);
    EXPECT_EQ(Variable(210), -1.0);
    EXPECT_EQ(Variable(212), -1.0);
    // Vexel_GetPlatform agrees with the value variable 209 reads.
    EXPECT_EQ(Real("Vexel_GetPlatform", {}), 6.0);

    // In probe mode, the unsupported argument 3 sets g_ErrorFlag and the call returns boolean
    // false instead of raising. Out of probe mode, the same call raises the message, trailing
    // newline included.
    g_ErrorProbeMode = true;
    g_ErrorFlag = false;
    Owned network = Call("os_is_network_connected", {Number(3)});
    g_ErrorProbeMode = false;
    EXPECT_TRUE(g_ErrorFlag);
    EXPECT_EQ(ValueKind(network.v), uint32_t(VALUE_BOOL));
    EXPECT_EQ(ValueToReal(network.v), 0.0);
    EXPECT_EQ(Raised("os_is_network_connected", {Number(3)}),
              "os_is_network_connected called with unsupported attempt_connection parameter (3)\n");
    EXPECT_EQ(Real("os_is_network_connected", {}), 1.0);

    // -1 for both scales turns maximising on with scales of 1. The three-argument call below sets
    // scaleX to 2 and offsetX to 4.
    Owned maximise = Call("display_set_gui_maximise", {Number(-1), Number(-1)});
    EXPECT_TRUE(g_GuiSize.maximise);
    EXPECT_EQ(g_GuiSize.scaleX, 1.0f);
    EXPECT_EQ(g_GuiSize.scaleY, 1.0f);
    Owned scaled = Call("display_set_gui_maximise", {Number(2), Number(3), Number(4)});
    EXPECT_EQ(g_GuiSize.scaleX, 2.0f);
    EXPECT_EQ(g_GuiSize.offsetX, 4.0f);

    // Device 11's raw x reads 0, while device 10's GUI x is undefined and its plain x reads 0.
    EXPECT_EQ(Real("device_mouse_raw_x", {Number(11)}), 0.0);
    Owned gui = Call("device_mouse_x_to_gui", {Number(10)});
    EXPECT_EQ(ValueKind(gui.v), uint32_t(VALUE_UNDEFINED));
    EXPECT_EQ(Real("device_mouse_x", {Number(10)}), 0.0);

    // application_get_position returns the app-surface rectangle as an array in the order left,
    // top, right, bottom.
    int l = 0, t = 0, r = 0, b = 0;
    GR_Window_GetAppSurfaceRect(&l, &t, &r, &b);
    Owned position = Call("application_get_position", {});
    EXPECT_EQ(Texts(position.v), (std::vector<std::string>{std::to_string(l), std::to_string(t),
                                                           std::to_string(r), std::to_string(b)}));
}

TEST_F(PlatformBuiltinsTest, KeyboardAndMouseState)
{
    // Before any key is down, key 0 reads held. After the press, the table shows key 0 as not held
    // and key 1 as held along with the real key.
    EXPECT_EQ(Real("keyboard_check", {Number(0)}), 1.0);
    EXPECT_EQ(Real("keyboard_check_direct", {Number(0)}), 1.0);
    // A press reaches the checks only after Step merges the platform input into the step copy.
    Owned pressed = Call("keyboard_key_press", {Number(65)});
    Step();
    struct Case {
        const char* name;
        double key, expected;
    } held[] = {
        {"keyboard_check", 65, 1},         {"keyboard_check_pressed", 65, 1}, {"keyboard_check_pressed", 1, 1},
        {"keyboard_check", 1, 1},          {"keyboard_check", 0, 0},          {"keyboard_check", 256, 0},
        {"keyboard_check_direct", 65, 1},  {"keyboard_check_direct", 256, 0}, {"keyboard_check_released", 65, 0},
    };
    for (const Case& c : held)
        EXPECT_EQ(Real(c.name, {Number(c.key)}), c.expected) << c.name << "(" << c.key << ")";
    EXPECT_STREQ(IO_GetKeyboardString(), "A");

    // Backspace removes the "A" from the keyboard string. Key 300 is out of range and changes
    // nothing.
    Owned backspace = Call("keyboard_key_press", {Number(8)});
    Owned ignored = Call("keyboard_key_press", {Number(300)});
    Step();
    EXPECT_STREQ(IO_GetKeyboardString(), "");
    EXPECT_EQ(Real("keyboard_check", {Number(8)}), 1.0);
    // Releasing and stepping makes 65 read released and no longer held.
    Owned released = Call("keyboard_key_release", {Number(65)});
    Step();
    EXPECT_EQ(Real("keyboard_check_released", {Number(65)}), 1.0);
    EXPECT_EQ(Real("keyboard_check", {Number(65)}), 0.0);

    // keyboard_unset_map sets every key back to itself. An out-of-range key such as 300 also maps
    // to itself.
    Owned map = Call("keyboard_set_map", {Number(65), Number(66)});
    EXPECT_EQ(Real("keyboard_get_map", {Number(65)}), 66.0);
    Owned unmap = Call("keyboard_unset_map", {});
    EXPECT_EQ(Real("keyboard_get_map", {Number(65)}), 65.0);
    EXPECT_EQ(Real("keyboard_get_map", {Number(300)}), 300.0);

    // With the middle button down, button 3 and -1 read held, while 0 and the out-of-range 6 do
    // not. Device 0 sees the button and device 1 does not.
    Platform_OnMouseDown(kMouseMiddle);
    Step();
    struct Button {
        const char* name;
        std::vector<double> args;
        double expected;
    } buttons[] = {
        {"mouse_check_button", {0}, 0},           {"mouse_check_button", {-1}, 1},
        {"mouse_check_button", {6}, 0},           {"mouse_check_button", {3}, 1},
        {"mouse_check_button_pressed", {3}, 1},   {"device_mouse_check_button", {0, 3}, 1},
        {"device_mouse_check_button", {1, 3}, 0}, {"Vexel_MouseCheckButton", {0, -1}, 1},
    };
    for (const Button& c : buttons) {
        std::vector<RValue> args;
        for (double a : c.args)
            args.push_back(Number(a));
        EXPECT_EQ(Real(c.name, std::move(args)), c.expected) << c.name << "(" << c.args[0] << ")";
    }
    Platform_OnMouseDown(kMouseLeft);
    Step();
    // After mouse_clear(-1), no button 1 to 5 on device 0 is held or pressed, so button 0 reads 1
    // even though the left and middle buttons were down.
    Owned cleared = Call("mouse_clear", {Number(-1)});
    for (int b = 1; b <= 5; ++b)
        EXPECT_FALSE(IO_ButtonDown(b, 0) || IO_ButtonPressed(b, 0)) << b;
    EXPECT_EQ(Real("mouse_check_button", {Number(0)}), 1.0);
}

TEST_F(PlatformBuiltinsTest, WindowClipboardFileDialogsAndErrors)
{
    Owned clip = Call("clipboard_get_text", {});
    EXPECT_EQ(ValueKind(clip.v), uint32_t(VALUE_UNDEFINED));
    CaptureStdout capture;
    // window_handle prints "Window is 0" and still returns a pointer-kind value.
    Owned handle = Call("window_handle", {});
    EXPECT_EQ(capture.Finish(), "Window is 0\n");
    EXPECT_EQ(ValueKind(handle.v), uint32_t(VALUE_PTR));
    EXPECT_EQ(Str("get_open_filename", {Text("*.txt"), Text("a.txt")}), "");
    EXPECT_EQ(Str("get_save_filename_ext", {Text("*.txt"), Text("a.txt"), Text("."), Text("t")}), "");
    // The empty dialog answers leave no file on the sandbox read list.
    EXPECT_EQ(SandboxReadList.head, nullptr);
    // show_error raises the game's text as it stands, whether the second argument is 1 or 0.
    EXPECT_EQ(Raised("show_error", {Text("the game's own words"), Number(1)}), "the game's own words");
    EXPECT_EQ(Raised("show_error", {Text("ignorable"), Number(0)}), "ignorable");
    EXPECT_EQ(Printed("show_info", {}), "show_info(str) not supported\n");
    // Without a window the modal dialogs answer their defaults.
    EXPECT_EQ(Str("get_string", {Text("Name?"), Text("Kim")}), "Kim");
    // get_integer keeps the leading digits of "12abc", which gives 12.
    EXPECT_EQ(Real("get_integer", {Text("How many?"), Text("12abc")}), 12.0);
    EXPECT_EQ(Real("show_question", {Text("Sure?")}), 0.0);
}

// Every other platform's name answers its stub's value; the retired purchase
// names print their notice once per call; the store names print theirs.
TEST_F(PlatformBuiltinsTest, OtherPlatformNamesAnswerTheirStubs)
{
    // Every stub name is called with (1, "x") whatever its registered argument count, and that
    // count must match the table's argc. The total 469 is checked against the sum of the three
    // families.
    int32_t registrations = 0;
    for (const PlatformNameRunTable& run : g_PlatformNameRuns) {
        for (int32_t i = 0; i < run.count; ++i) {
            const PlatformStubName& n = run.names[i];
            ++registrations;
            CaptureStdout capture;
            Owned r = Call(n.name, {Number(1), Text("x")});
            const std::string printed = capture.Finish();
            switch (n.stub) {
            case StubZero: EXPECT_EQ(ValueToReal(r.v), 0.0) << n.name; break;
            case StubMinusOne: EXPECT_EQ(ValueToReal(r.v), -1.0) << n.name; break;
            case StubDeprecated:
                EXPECT_EQ(ValueKind(r.v), uint32_t(VALUE_UNDEFINED)) << n.name;
                EXPECT_EQ(printed, "IAP routine has been deprecated. Please see Helpdesk for more details.  \n");
                break;
            }
            EXPECT_EQ(Builtin_At(Index(n.name))->argc, n.argc) << n.name;
        }
    }
    EXPECT_EQ(registrations, 52 + 409 + 8);
    // These names sit outside the stub runs but answer in the same way; win8_share_url both prints
    // its notice and returns 0.
    EXPECT_EQ(Real("psn_init_np_libs", {}), -1.0);
    EXPECT_EQ(Real("achievement_login", {Text("x")}), 0.0);
    EXPECT_EQ(Printed("win8_share_url", {Text("x")}), "Windows8 functionality not supported\n");
    EXPECT_EQ(Real("win8_share_url", {Text("x")}), 0.0);
    EXPECT_EQ(Printed("uwp_appbar_enable", {}), "Windows UWP functionality not supported\n");
}

// The registration order: the interaction family's names in their order, the
// platform family's runs each in one piece and in their places.
TEST_F(PlatformBuiltinsTest, RegistrationOrder)
{
    const char* const interaction[] = {
        "show_message", "show_question", "show_message_async", "show_question_async", "show_error", "show_info",
        "load_info", "highscore_clear", "highscore_add", "highscore_value", "highscore_name", "draw_highscore", "get_integer", "get_integer_async", "get_string", "get_string_async", "get_login_async",
        "get_open_filename", "get_save_filename", "get_open_filename_ext", "get_save_filename_ext",
        "keyboard_get_numlock", "keyboard_set_numlock", "keyboard_key_press", "keyboard_key_release",
        "keyboard_set_map", "keyboard_get_map", "keyboard_unset_map", "keyboard_check", "keyboard_check_pressed",
        "keyboard_check_released", "keyboard_check_direct", "mouse_check_button", "mouse_check_button_pressed",
        "mouse_check_button_released", "mouse_wheel_up", "mouse_wheel_down", "keyboard_clear", "mouse_clear",
        "io_clear", "device_mouse_dbclick_enable", "browser_input_capture", "win8_livetile_tile_notification",
    };
    // The interaction names must take consecutive indices, starting at the first name's index.
    const int32_t first = Index(interaction[0]);
    for (int32_t i = 0; i < int32_t(std::size(interaction)); ++i)
        EXPECT_EQ(NameAt(first + i), interaction[i]);
    EXPECT_EQ(NameAt(Index("win8_livetile_notification_end") + 1), "uwp_livetile_tile_clear");

    // Each run in one piece; psn_account_id_for_pad stands in two runs.
    std::vector<int32_t> starts;
    for (const PlatformNameRunTable& run : g_PlatformNameRuns) {
        const int32_t start = Index(run.names[0].name);
        starts.push_back(start);
        for (int32_t i = 0; i < run.count; ++i)
            EXPECT_EQ(NameAt(start + i), run.names[i].name);
    }
    // Counts every index whose name is psn_account_id_for_pad. The runs register it twice, so the
    // count must be exactly 2.
    int32_t twice = 0;
    for (int32_t i = 0; i < g_BuiltinCount; ++i)
        twice += NameAt(i) == "psn_account_id_for_pad";
    EXPECT_EQ(twice, 2);
    // The family's own names between the runs: what follows each run's end.
    const auto after = [&](PlatformNameRun run) {
        // starts is indexed by the run enum, in the same order as g_PlatformNameRuns, so both
        // index with run.
        return NameAt(starts[run] + g_PlatformNameRuns[run].count);
    };
    EXPECT_EQ(after(RunIap), "virtual_key_add");
    EXPECT_EQ(NameAt(starts[RunZero1] - 1), "Vexel_HideVirtualKey");
    EXPECT_EQ(after(RunZero1), "cloud_file_save");
    EXPECT_EQ(after(RunZero2), "shop_leave_rating");
    EXPECT_EQ(NameAt(starts[RunZero2] - 1), "url_get_domain");
    EXPECT_EQ(NameAt(starts[RunZero3] - 1), "display_set_gui_maximize");
    EXPECT_EQ(after(RunZero3), "Vexel_MouseCheckButton");
    EXPECT_EQ(NameAt(starts[RunZero4] - 1), "analytics_event_ext");
    EXPECT_EQ(after(RunZero4), "ksl_release_mode");
    EXPECT_EQ(NameAt(starts[RunZero5] - 1), "application_get_position");
    EXPECT_EQ(after(RunZero5), "extension_stubfunc_string");
    // RunMinus1 is followed directly by RunZero6, with no name of the family's own between them.
    EXPECT_EQ(after(RunMinus1), NameAt(starts[RunZero6]));
    EXPECT_EQ(after(RunZero6), "dpl_record_input_playback");
    EXPECT_EQ(NameAt(starts[RunMinus2] - 1), "dpl_input_playback");
    EXPECT_EQ(after(RunMinus2), "video_open");
    EXPECT_EQ(NameAt(Index("video_get_volume") + 1), NameAt(starts[RunMinus3]));
    EXPECT_EQ(NameAt(Index("Vexel_IsKeypadOpen") + 1), "device_mouse_check_button");
    EXPECT_EQ(NameAt(Index("device_mouse_y") + 1), "device_mouse_raw_x");
    // The window-handle names open the debugging group of "Misc..".
    EXPECT_EQ(NameAt(Index("window_handle") + 2), "show_debug_message");
    // clipboard_set_text is directly followed by date_current_datetime.
    EXPECT_EQ(NameAt(Index("clipboard_set_text") + 1), "date_current_datetime");
}

} // namespace
