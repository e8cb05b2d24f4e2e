// The interaction family: dialogs, file-name dialogs, keyboard and mouse
// state, key map, clearing input, and the other platforms' store and tile
// names (see Function_Platform.h).
#include "library/Function_Platform.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Platform_ServicesM.h"
#include "foundation/Support_Console.h"
#include "library/Function_Game.h"
#include "library/Run_Score.h"
#include "net/Debug_NetworkInterface.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Value.h"
#include "vm/Code_Function.h"
#include "world/World_Step.h"

// The hooks another part of the program fills in. While their platform pointer is null,
// Library_Platform answers with a default-built LibraryPlatform instead.
LibraryPlatformHooksT g_LibraryPlatformHooks;

// Every member of this family reaches the platform through here. A call made before any platform
// is hooked in goes to the shared default object rather than through a null pointer.
LibraryPlatform& Library_Platform()
{
    // A function-local static, built on first use. It is shared by every later call that finds no
    // platform hooked in.
    static LibraryPlatform none;
    return g_LibraryPlatformHooks.platform != nullptr ? *g_LibraryPlatformHooks.platform : none;
}

namespace {

// Key codes run 0..255. Every key test, key press and key-map member bounds its code by this
// count.
constexpr int kKeys = 256;

// The caption every dialog of this family takes: the game's display name,
// else the window's default title.
std::string g_caption = "Made with Kiln";

// The pointer stays valid only until g_caption is assigned again, which
// RegisterInteractionBuiltins does. Callers hand it straight to the platform within the same call
// and keep no copy.
const char* Caption() { return g_caption.c_str(); }

// Script flags are reals: true becomes 1.0 and false 0.0.
void SetFlag(RValue& result, bool on) { SetReal(&result, on ? 1.0 : 0.0); }

// keyboard_check and its two siblings: 1 any key, 0 no key, 2..255 the key.
bool KeyTest(int key, bool (LibraryPlatform::*test)(int))
{
    LibraryPlatform& p = Library_Platform();
    // For codes 0 and 1 the loop scans all 256 codes and stops at the first that passes the test.
    // Code 1 answers whether any key passed and code 0 answers the negation. Example: with only
    // key 65 down, KeyTest(1, KeyDown) is true and KeyTest(0, KeyDown) is false.
    if (key == 0 || key == 1) {
        bool any = false;
        for (int k = 0; k < kKeys && !any; ++k)
            any = (p.*test)(k);
        return key == 1 ? any : !any;
    }
    // Other codes are asked of the platform only for 2..255. A negative code, or one of 256 and
    // above, answers false without a platform call.
    return key >= 2 && key < kKeys && (p.*test)(key);
}

// The same scheme for the buttons of one device. Code -1 asks whether any of buttons 1..5 passes
// and 0 whether none does. Codes 1..5 test that button, and any other code answers false.
bool ButtonTest(int button, int device, bool (LibraryPlatform::*test)(int, int))
{
    LibraryPlatform& p = Library_Platform();
    if (button == 0 || button == -1) {
        bool any = false;
        for (int b = 1; b <= 5 && !any; ++b)
            any = (p.*test)(b, device);
        return button == -1 ? any : !any;
    }
    return button >= 1 && button <= 5 && (p.*test)(button, device);
}

// A debugger's own thread serves it while a modal dialog blocks.
struct ModalWrap {
    // The connection is read once here and kept. The destructor stops the thread only if this
    // constructor started it, even if the connection changes while the dialog is open.
    explicit ModalWrap(bool notice)
    {
        connected = Debug_IsConnected();
        // The notice is sent only when notice is set, the layered world format is on, and no
        // debuggerOff hook answers true. A missing hook counts as the debugger being on.
        if (connected && notice && g_WorldLayeredFormat && !(g_LibraryShellHooks.debuggerOff != nullptr &&
                                                             g_LibraryShellHooks.debuggerOff()))
            Debug_AddMessage(1, "Show modal dialog");
        if (connected)
            Debug_StartThread();
    }
    // Runs when the built-in returns. The wrap is declared before the dialog call and ClearInput,
    // so it ends after both.
    ~ModalWrap()
    {
        if (connected)
            Debug_StopThread();
    }
    // Copying is deleted: a copy would stop the debugger thread a second time.
    ModalWrap(const ModalWrap&) = delete;
    ModalWrap& operator=(const ModalWrap&) = delete;
    bool connected;
};

void F_ShowMessage(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // The text is copied into a std::string before the dialog, so the buffer passed to the
    // blocking call lives until the call returns.
    const std::string text = ValueToStdString(args[0]);
    ModalWrap wrap(true);
    ShowMessage(text.c_str());
    // Input is cleared once the dialog has closed, so key and button state left over from it is
    // dropped before the game reads input again.
    Library_Platform().ClearInput();
}

void F_ShowQuestion(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const std::string text = ValueToStdString(args[0]);
    ModalWrap wrap(true);
    // The platform's answer is reduced to a flag: nonzero gives 1.0 and zero gives 0.0.
    SetReal(&result, Library_Platform().ShowQuestion(Caption(), text.c_str()) != 0 ? 1.0 : 0.0);
    Library_Platform().ClearInput();
}

void F_ShowMessageAsync(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const std::string text = ValueToStdString(args[0]);
    // The async forms do not block, so they take no ModalWrap. The result is the platform's number
    // for the request.
    SetReal(&result, Library_Platform().MessageAsync(Caption(), text.c_str()));
    Library_Platform().ClearInput();
}

void F_ShowQuestionAsync(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const std::string text = ValueToStdString(args[0]);
    SetReal(&result, Library_Platform().QuestionAsync(Caption(), text.c_str()));
    Library_Platform().ClearInput();
}

void F_ShowError(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const std::string text = ValueToStdString(args[0]);
    // The text goes in as the argument of "%s", so percent signs in a script's message are printed
    // as they stand rather than read as a format.
    RaiseRuntimeError("%s", text.c_str());
    // Reached only while errors are probed and do not propagate.
    if (g_WorldLayeredFormat && !(g_LibraryShellHooks.debuggerOff != nullptr && g_LibraryShellHooks.debuggerOff()))
        Debug_AddMessage(1, "Show error");
}

void F_ShowInfo(RValue&, CInstance*, CInstance*, int, RValue*)
{
    // show_info is registered but only writes a console line, then clears input like the dialogs
    // do.
    g_pConsole->Output("show_info(str) not supported\n");
    Library_Platform().ClearInput();
}

void F_LoadInfo(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    g_pConsole->Output("load_info(str) not supported\n");
    // load_info writes a console line and always answers 0.
    SetReal(&result, 0.0);
}

// get_string and get_integer: the text typed, or the default with no dialog.
std::string AskString(RValue* args)
{
    // The prompt is read with GetArgString. The default goes through ValueToStdString, which takes
    // any value kind, so a numeric default such as 5 serves get_integer as well.
    const char* prompt = GetArgString(args, 0);
    const std::string fallback = ValueToStdString(args[1]);
    // The wrap is built with notice false: a connected debugger is still served, but no "Show
    // modal dialog" message is sent.
    ModalWrap wrap(false);
    char* typed = Library_Platform().GetString(Caption(), prompt, fallback.c_str());
    Library_Platform().ClearInput();
    // A null answer (no dialog on this platform, or none shown) returns the default unchanged, so
    // get_string then answers its own default.
    if (typed == nullptr)
        return fallback;
    std::string text = typed;
    // The platform's buffer is copied, then released with KILN_FREE. The caller only ever sees the
    // std::string.
    KILN_FREE(typed);
    return text;
}

void F_GetInteger(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // atof reads the leading number of the text. "12abc" gives 12, and text with no number, such
    // as "abc", gives 0.
    SetReal(&result, std::atof(AskString(args).c_str()));
}

void F_GetString(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetStringValue(&result, AskString(args).c_str());
}

void F_GetStringAsync(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const char* prompt = GetArgString(args, 0);
    const std::string fallback = ValueToStdString(args[1]);
    // The request is only queued. The result is the platform's number for it, and no dialog is
    // shown here.
    SetReal(&result, Library_Platform().QueueGetString(Caption(), prompt, fallback.c_str()));
}

void F_GetLoginAsync(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // No copy of the password is made here: the request's own is wiped
    // after delivery.
    SetReal(&result, Library_Platform().LoginAsync(GetArgString(args, 0), GetArgString(args, 1)));
}

// The file dialogs: the chosen path becomes readable (open) or writable
// (save) as an exact path. This platform has no file dialog.
void FileName(RValue& result, RValue* args, bool save)
{
    const char* filter = GetArgString(args, 0);
    // Both platform calls hand back a buffer that is freed below, or null when no name was chosen.
    char* path = save ? Platform_GetSaveFileName(filter) : Platform_GetOpenFileName(filter);
    if (path != nullptr) {
        // The chosen path goes onto the sandbox write list for a save and the read list for an
        // open. That is how later file calls are let through to that exact path.
        PathList_Add(save ? &SandboxWriteList : &SandboxReadList, path, false);
        SetStringValue(&result, path);
        KILN_FREE(path);
    } else {
        // A cancelled dialog, or a platform without one, gives the empty string and adds nothing
        // to either list.
        SetStringValue(&result, "");
    }
    Library_Platform().ClearInput();
}

void F_GetOpenFilename(RValue& result, CInstance*, CInstance*, int, RValue* args) { FileName(result, args, false); }
void F_GetSaveFilename(RValue& result, CInstance*, CInstance*, int, RValue* args) { FileName(result, args, true); }

// The member for names kept for other platforms. It reads no argument and leaves the result as the
// caller preset it.
void F_Nothing(RValue&, CInstance*, CInstance*, int, RValue*) {}

void F_KeyboardKeyPress(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // Codes outside 0..255 are refused before anything is injected.
    const int key = GetArgInt32(args, 0);
    // A code outside the keys would still type its low byte: it changes
    // nothing at all.
    if (key < 0 || key >= kKeys)
        return;
    // A key down is injected, then a char with the code's low byte. After the bound check the low
    // byte is the code itself, for example 65 gives char 65.
    Library_Platform().InjectKeyDown(key);
    Library_Platform().InjectChar(key, key & 0xFF);
}

void F_KeyboardKeyRelease(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // The release is not bounded here: the code goes to the platform exactly as given.
    Library_Platform().InjectKeyUp(GetArgInt32(args, 0));
}

void F_KeyboardSetMap(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const int key = GetArgInt32(args, 0), to = GetArgInt32(args, 1);
    // Codes outside 0..255 are ignored with no error. The target code is passed on unbounded.
    if (key >= 0 && key < kKeys)
        Library_Platform().SetKeyMap(key, to);
}

void F_KeyboardGetMap(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const int key = GetArgInt32(args, 0);
    // A code outside 0..255 comes back unchanged: keyboard_get_map(300) answers 300.
    SetReal(&result, key >= 0 && key < kKeys ? Library_Platform().GetKeyMap(key) : key);
}

// keyboard_unset_map takes no key: it resets the whole map at once.
void F_KeyboardUnsetMap(RValue&, CInstance*, CInstance*, int, RValue*) { Library_Platform().ResetKeyMap(); }

void F_KeyboardCheck(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetFlag(result, KeyTest(GetArgInt32(args, 0), &LibraryPlatform::KeyDown));
}

void F_KeyboardCheckPressed(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetFlag(result, KeyTest(GetArgInt32(args, 0), &LibraryPlatform::KeyPressed));
}

void F_KeyboardCheckReleased(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetFlag(result, KeyTest(GetArgInt32(args, 0), &LibraryPlatform::KeyReleased));
}

void F_MouseCheckButton(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // The script's mouse members all test device 0.
    SetFlag(result, Mouse_CheckButton(GetArgInt32(args, 0), 0));
}

void F_MouseCheckButtonPressed(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetFlag(result, Mouse_CheckButtonPressed(GetArgInt32(args, 0), 0));
}

void F_MouseCheckButtonReleased(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetFlag(result, Mouse_CheckButtonReleased(GetArgInt32(args, 0), 0));
}

void F_MouseWheelUp(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // The wheel tests read device 0 as well.
    SetFlag(result, Library_Platform().WheelUp(0));
}

void F_MouseWheelDown(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetFlag(result, Library_Platform().WheelDown(0));
}

void F_KeyboardClear(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const int key = GetArgInt32(args, 0);
    // Pending platform messages are taken in before the clear. Input that has arrived but was not
    // yet processed is cleared too, instead of showing up after the call.
    Library_Platform().ProcessMessages();
    if (key >= 0 && key < kKeys)
        Library_Platform().KeyClear(key);
}

void F_MouseClear(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const int button = GetArgInt32(args, 0);
    Library_Platform().ProcessMessages();
    // Button -1 and buttons 1..5 reach the platform. Code 0 and any other code are ignored.
    if (button == -1 || (button >= 1 && button <= 5))
        Library_Platform().ButtonClear(button, 0);
}

void F_IoClear(RValue&, CInstance*, CInstance*, int, RValue*)
{
    Library_Platform().ProcessMessages();
    // io_clear takes in pending messages, then clears every key and button.
    Library_Platform().ClearInput();
}

void F_DbClickEnable(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    // Registered with an argument count of 0, so the argument may be missing. Only when one is
    // given is it read, and a value above 0.5 turns double clicks on.
    if (argc > 0)
        Library_Platform().SetDoubleClick(ValueToReal(args[0]) > 0.5);
}

// keyboard_check_direct: the platform's own keyboard, the same rule.
void F_KeyboardCheckDirect(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Reads the same KeyDown test as keyboard_check, so both answer alike for every code.
    SetFlag(result, KeyTest(GetArgInt32(args, 0), &LibraryPlatform::KeyDown));
}

void F_Windows8(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetReal(&result, 0.0);
    // Each Windows 8 name answers 0 and writes a console line.
    g_pConsole->Output("Windows8 functionality not supported\n");
}

void F_Uwp(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetReal(&result, 0.0);
    // Each UWP name answers 0 and writes a console line.
    g_pConsole->Output("Windows UWP functionality not supported\n");
}

// Each row holds the script name, its function and its argument count. Rows are registered in
// table order.
const BuiltinEntry kDialogs[] = {
    {"show_message", F_ShowMessage, 1},
    {"show_question", F_ShowQuestion, 1},
    {"show_message_async", F_ShowMessageAsync, 1},
    {"show_question_async", F_ShowQuestionAsync, 1},
    {"show_error", F_ShowError, 2},
    {"show_info", F_ShowInfo, 0},
    {"load_info", F_LoadInfo, 1},
};

// This table also carries the key, mouse and file-name members. It is registered after the
// high-score names and before the clearing ones.
const BuiltinEntry kAsking[] = {
    {"get_integer", F_GetInteger, 2},
    {"get_integer_async", F_GetStringAsync, 2},
    {"get_string", F_GetString, 2},
    {"get_string_async", F_GetStringAsync, 2},
    {"get_login_async", F_GetLoginAsync, 2},
    {"get_open_filename", F_GetOpenFilename, 2},
    {"get_save_filename", F_GetSaveFilename, 2},
    {"get_open_filename_ext", F_GetOpenFilename, 4},
    {"get_save_filename_ext", F_GetSaveFilename, 4},
    {"keyboard_get_numlock", F_Nothing, 0},
    {"keyboard_set_numlock", F_Nothing, 1},
    {"keyboard_key_press", F_KeyboardKeyPress, 1},
    {"keyboard_key_release", F_KeyboardKeyRelease, 1},
    {"keyboard_set_map", F_KeyboardSetMap, 2},
    {"keyboard_get_map", F_KeyboardGetMap, 1},
    {"keyboard_unset_map", F_KeyboardUnsetMap, 0},
    {"keyboard_check", F_KeyboardCheck, 1},
    {"keyboard_check_pressed", F_KeyboardCheckPressed, 1},
    {"keyboard_check_released", F_KeyboardCheckReleased, 1},
    {"keyboard_check_direct", F_KeyboardCheckDirect, 1},
    {"mouse_check_button", F_MouseCheckButton, 1},
    {"mouse_check_button_pressed", F_MouseCheckButtonPressed, 1},
    {"mouse_check_button_released", F_MouseCheckButtonReleased, 1},
    {"mouse_wheel_up", F_MouseWheelUp, 0},
    {"mouse_wheel_down", F_MouseWheelDown, 0},
};

// The on-screen keyboard: nothing on this platform (newer format only).
const BuiltinEntry kVirtualKeyboard[] = {
    {"keyboard_virtual_show", F_Nothing, 4},
    {"keyboard_virtual_hide", F_Nothing, 0},
    {"keyboard_virtual_status", F_Nothing, 0},
    {"keyboard_virtual_height", F_Nothing, 0},
};

// The input-clearing members, registered last.
const BuiltinEntry kClearing[] = {
    {"keyboard_clear", F_KeyboardClear, 1},
    {"mouse_clear", F_MouseClear, 1},
    {"io_clear", F_IoClear, 0},
    // Registered with no argument; an argument given is read.
    {"device_mouse_dbclick_enable", F_DbClickEnable, 0},
    {"browser_input_capture", F_Nothing, 1},
};

// Every name here is registered to F_Windows8 by RegisterStoreStubs.
const char* const kWindows8Names[] = {
    "win8_livetile_tile_notification", "win8_livetile_tile_clear", "win8_livetile_badge_notification",
    "win8_livetile_badge_clear", "win8_livetile_queue_enable", "win8_appbar_enable", "win8_appbar_add_element",
    "win8_appbar_remove_element", "win8_share_image", "win8_share_screenshot", "win8_share_file", "win8_share_url",
    "win8_share_text", "win8_settingscharm_add_entry", "win8_settingscharm_add_html_entry",
    "win8_settingscharm_add_xaml_entry", "win8_settingscharm_set_xaml_property",
    "win8_settingscharm_get_xaml_property", "win8_settingscharm_remove_entry", "win8_search_enable",
    "win8_search_disable", "win8_search_add_suggestions", "win8_device_touchscreen_available",
    "win8_secondarytile_pin", "win8_secondarytile_delete", "win8_secondarytile_badge_notification",
    "win8_livetile_notification_begin", "win8_livetile_notification_secondary_begin",
    "win8_livetile_notification_expiry", "win8_livetile_notification_tag", "win8_livetile_notification_text_add",
    "win8_livetile_notification_image_add", "win8_livetile_notification_end",
};

// Every name here is registered to F_Uwp by RegisterStoreStubs.
const char* const kUwpNames[] = {
    "uwp_livetile_tile_clear", "uwp_livetile_badge_notification", "uwp_livetile_badge_clear",
    "uwp_livetile_queue_enable", "uwp_secondarytile_pin", "uwp_secondarytile_delete",
    "uwp_secondarytile_badge_notification", "uwp_secondarytile_tile_clear", "uwp_secondarytile_badge_clear",
    "uwp_livetile_notification_begin", "uwp_livetile_notification_secondary_begin",
    "uwp_livetile_notification_expiry", "uwp_livetile_notification_tag", "uwp_livetile_notification_text_add",
    "uwp_livetile_notification_image_add", "uwp_livetile_notification_end",
    "uwp_livetile_notification_template_add", "uwp_appbar_enable", "uwp_appbar_add_element",
    "uwp_appbar_remove_element",
};

} // namespace

// Exposed to other files. The device is passed through, while the script members of this file
// always pass device 0.
bool Mouse_CheckButton(int button, int device) { return ButtonTest(button, device, &LibraryPlatform::ButtonDown); }

bool Mouse_CheckButtonPressed(int button, int device)
{
    return ButtonTest(button, device, &LibraryPlatform::ButtonPressed);
}

bool Mouse_CheckButtonReleased(int button, int device)
{
    return ButtonTest(button, device, &LibraryPlatform::ButtonReleased);
}

void RegisterInteractionBuiltins()
{
    // The caption is fixed before any row is registered. A null or empty display name gives the
    // default title.
    const char* name = Library_Platform().DisplayName();
    g_caption = name != nullptr && name[0] != 0 ? name : "Made with Kiln";
    RegisterEntries(kDialogs);
    RegisterHighscoreBuiltins();
    RegisterEntries(kAsking);
    // The virtual keyboard names exist only under the layered world format.
    if (g_WorldLayeredFormat)
        RegisterEntries(kVirtualKeyboard);
    RegisterEntries(kClearing);
}

void RegisterStoreStubs()
{
    // Each stub is registered with -1 as its argument count.
    for (const char* name : kWindows8Names)
        RegisterBuiltin(name, F_Windows8, -1);
    for (const char* name : kUwpNames)
        RegisterBuiltin(name, F_Uwp, -1);
}
