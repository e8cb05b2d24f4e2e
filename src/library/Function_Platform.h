// The platform, device and interaction families of built-ins:
// - Function_Interaction.cpp: message, question, text, number and login
//   dialogs (modal and asynchronous), file-name dialogs, the keyboard state
//   and key map, mouse buttons and wheel, clearing input, and the store and
//   tile names of other platforms ("Interaction..");
// - Function_Platform.cpp: what a script can ask of the device and the
//   system (platform, language, display density, GUI size, pause state,
//   network), virtual keys, raw and GUI-space mouse positions, opening web
//   addresses, Base64, MD5 and SHA-1, the runner's switches ("Vexel.."), the
//   window-handle and clipboard names ("Misc.."), and the built-in variables
//   os_type .. browser_height;
// - Function_Platform_Names.cpp: the names of other platforms' services and
//   the retired purchase names, bound to stubs answering fixed values.
//
// Invariants:
// - nothing a game calls runs a command: url_open hands only web and mail
//   addresses (never files) to the fixed opener, without a shell;
// - the device identifier given to scripts is the keyed hash, never the
//   machine id itself;
// - on this platform many answers are fixed values; the stubs keep no state.
//
// The library cannot see the shell: the input state, the window and the
// dialogs are reached through the LibraryPlatform object the shell installs
// at start-up (before the families register). Without it every service
// answers as with no window and no input. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "script/Code_Builtin.h"
#include "vm/Code_Function.h"

// What the shell lends these families. The defaults are the answers with no
// window, no input and no dialogs.
class LibraryPlatform {
public:
    virtual ~LibraryPlatform() = default;
    // The step copy of the input state.
    virtual bool KeyDown(int) { return false; }
    virtual bool KeyPressed(int) { return false; }
    virtual bool KeyReleased(int) { return false; }
    virtual bool ButtonDown(int, int) { return false; }      // button 1..5, device 0..9
    virtual bool ButtonPressed(int, int) { return false; }
    virtual bool ButtonReleased(int, int) { return false; }
    virtual bool WheelUp(int) { return false; }
    virtual bool WheelDown(int) { return false; }
    virtual void KeyClear(int) {}
    virtual void ButtonClear(int, int) {}                    // button -1: all five
    virtual void ClearInput() {}
    virtual int GetKeyMap(int key) { return key; }
    virtual void SetKeyMap(int, int) {}
    virtual void ResetKeyMap() {}
    virtual void SetDoubleClick(bool) {}
    // Input made by a script, as the window's events make it.
    virtual void InjectKeyDown(int) {}
    virtual void InjectChar(int, int) {}
    virtual void InjectKeyUp(int) {}
    // Virtual keys: the handle (index + 1) or -1; index is handle - 1.
    virtual int VirtualKeyAdd(int, int, int, int, int) { return -1; }
    virtual void VirtualKeyFree(int) {}
    virtual void VirtualKeyShow(int, bool) {}
    // A device's pointer in window pixels (devices 0..10); false: none.
    virtual bool RawMouse(int, int*, int*) { return false; }
    // A gamepad slot's buttons and axes by script code (0x8001.. buttons,
    // 0x8011.. axes); false and 0 for a slot without a connected pad.
    virtual bool GamepadConnected(int) { return false; }
    virtual bool GamepadButtonDown(int, int) { return false; }
    virtual bool GamepadButtonPressed(int, int) { return false; }
    virtual bool GamepadButtonReleased(int, int) { return false; }
    virtual float GamepadButtonValue(int, int) { return 0.0f; }
    virtual float GamepadAxisValue(int, int) { return 0.0f; }
    // The 4 x 4 matrix from window pixels to GUI space (row vectors).
    virtual const float* GuiMatrix() { return nullptr; }
    // The window.
    virtual unsigned long WindowHandle() { return 0; }
    virtual bool Paused() { return false; }
    virtual void ProcessMessages() {}
    // ksl_release_mode: the unchecked vertex writers while on.
    virtual void SetReleaseMode(bool) {}
    // The header's configuration name and display name.
    virtual const char* ConfigName() { return "Default"; }
    virtual const char* DisplayName() { return ""; }
    // Modal dialogs: the answer with no dialog is the default.
    virtual int ShowQuestion(const char*, const char*) { return 0; }
    // A new copy (KILN_ALLOC) of the text typed; null: the default stands.
    virtual char* GetString(const char*, const char*, const char*) { return nullptr; }
    // Asynchronous dialogs: the request id, -1 when none can be queued.
    virtual int32_t QueueGetString(const char*, const char*, const char*) { return -1; }
    virtual int32_t QuestionAsync(const char*, const char*) { return -1; }
    virtual int32_t MessageAsync(const char*, const char*) { return -1; }
    virtual int32_t LoginAsync(const char*, const char*) { return -1; }
    // The input replays (dpl_record_input_playback, dpl_save_input_playback,
    // dpl_input_playback).
    virtual void RecordInputPlayback(int32_t) {}
    virtual void SaveInputPlayback(const char*) {}
    virtual void InputPlayback(const char*) {}
};

struct LibraryPlatformHooksT {
    LibraryPlatform* platform = nullptr;  // null: the defaults above
};
extern LibraryPlatformHooksT g_LibraryPlatformHooks;
LibraryPlatform& Library_Platform();

// ---- registration --------------------------------------------------------------------------

// Enters a table's names in its order.
template <size_t N>
void RegisterEntries(const BuiltinEntry (&table)[N])
{
    for (const BuiltinEntry& e : table)
        RegisterBuiltin(e.name, e.function, e.argc);
}

// The mouse-button tests of the interaction family on a device: buttons 1..5
// test that button, -1 any of them, 0 none of them, any other code is false.
bool Mouse_CheckButton(int button, int device);
bool Mouse_CheckButtonPressed(int button, int device);
bool Mouse_CheckButtonReleased(int button, int device);

// "Interaction..": the interaction family, then the store stubs.
void RegisterInteractionBuiltins();
void RegisterStoreStubs();
// "Vexel..": the retired purchase names, then the platform family with the
// other platforms' names in their runs.
void RegisterIapStubs();
void RegisterVexelFunctions();
// "Misc..": the window-handle names (window_handle, window_device) and the
// clipboard names, each group in its place of that family.
void RegisterWindowHandleBuiltins();
void RegisterClipboardBuiltins();
// The built-in variables 209..214 (os_type, os_device, os_version,
// os_browser, browser_width, browser_height).
void Platform_InstallVariables();

// ---- the other platforms' names ------------------------------------------------------------

// One name: argc as registered (-1: any), and what its stub answers.
enum PlatformStub : uint8_t { StubZero, StubMinusOne, StubDeprecated };
struct PlatformStubName {
    const char* name;
    int8_t argc;
    PlatformStub stub;
};
// The runs of names, in registration order; the runs' places among the
// platform family's names follow the run numbers.
enum PlatformNameRun : int32_t {
    RunZero1, RunZero2, RunZero3, RunZero4, RunZero5, RunMinus1, RunZero6, RunMinus2, RunMinus3, RunIap,
    PlatformNameRunCount
};
struct PlatformNameRunTable {
    const PlatformStubName* names;
    int32_t count;
};
extern const PlatformNameRunTable g_PlatformNameRuns[PlatformNameRunCount];
void RegisterPlatformNameRun(PlatformNameRun run);
BuiltinFunction PlatformStub_Function(PlatformStub stub);

// ---- services other subsystems use ---------------------------------------------------------

int Platform_GetOSType();  // 6
int Device_GetRawMouseX(int device);
int Device_GetRawMouseY(int device);
void Display_WindowToGui(float x, float y, float* guiX, float* guiY);
// GUI size state (display_set_gui_size / _maximise).
struct GuiSizeState {
    int32_t width = -1, height = -1;
    bool maximise = false;
    float offsetX = 2147483648.0f, offsetY = 2147483648.0f;  // 2147483648: unset
    float scaleX = 1.0f, scaleY = 1.0f;
};
extern GuiSizeState g_GuiSize;
