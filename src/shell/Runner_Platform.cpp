// The shell's side of the platform and interaction families: the input
// state, the window and the dialogs lent to the library (LibraryPlatform),
// installed by the "Interaction.." registration row before any family that
// uses them registers.
#include "shell/Runner_Platform.h"

#include "library/Function_Platform.h"
#include "shell/Gamepad.h"
#include "shell/IO_Main.h"
#include "shell/IO_Platform.h"
#include "shell/IO_Replay.h"
#include "shell/InputQuery.h"
#include "shell/Kiln.h"
#include "shell/Runner_Load.h"
#include "shell/Window_Dialog.h"
#include "shell/Window_X11M.h"

namespace {

// Forwards each LibraryPlatform query to the shell's input, gamepad, window, replay and dialog
// services. It adds only guards for absent state, such as no virtual keys, an unknown device or a
// disconnected pad.
class ShellPlatform final : public LibraryPlatform {
public:
    bool KeyDown(int key) override { return IO_KeyDown(key); }
    bool KeyPressed(int key) override { return IO_KeyPressed(key); }
    bool KeyReleased(int key) override { return IO_KeyReleased(key); }
    bool ButtonDown(int button, int device) override { return IO_ButtonDown(button, device); }
    bool ButtonPressed(int button, int device) override { return IO_ButtonPressed(button, device); }
    bool ButtonReleased(int button, int device) override { return IO_ButtonReleased(button, device); }
    bool WheelUp(int device) override { return IO_WheelUp(device); }
    bool WheelDown(int device) override { return IO_WheelDown(device); }
    void KeyClear(int key) override { IO_KeyClear(key); }
    void ButtonClear(int button, int device) override { IO_ButtonClear(button, device); }
    void ClearInput() override { IO_Clear(); }
    int GetKeyMap(int key) override { return IO_GetKeyMap(key); }
    void SetKeyMap(int key, int to) override { IO_SetKeyMap(key, to); }
    void ResetKeyMap() override { IO_ResetKeyMap(); }
    // Nothing on this platform reads double clicks; the switch is kept.
    void SetDoubleClick(bool on) override { doubleClick_ = on; }
    void InjectKeyDown(int key) override { Platform_InjectKeyDown(key); }
    void InjectChar(int key, int character) override { Platform_InjectChar(key, character); }
    void InjectKeyUp(int key) override { Platform_InjectKeyUp(key); }
    int VirtualKeyAdd(int x, int y, int w, int h, int key) override
    {
        // Without a virtual-key array the add is refused with -1 and IO_VirtualKeyAdd is not
        // called.
        return g_IOState.virtualKeys != nullptr ? IO_VirtualKeyAdd(x, y, w, h, key) : -1;
    }
    void VirtualKeyFree(int index) override { IO_VirtualKeyFree(index); }
    void VirtualKeyShow(int index, bool shown) override
    {
        // A missing array or an index outside 0..virtualKeyCount-1 makes this a silent no-op.
        if (g_IOState.virtualKeys == nullptr || index < 0 || index >= g_IOState.virtualKeyCount)
            return;
        int16_t& flags = g_IOState.virtualKeys[index].flags;
        // Only the bit with value 2 changes and the other flag bits are kept: flags 5 shown gives
        // 7, and 7 hidden gives 5.
        flags = int16_t(shown ? (flags | 2) : (flags & ~2));
    }
    bool RawMouse(int device, int* x, int* y) override
    {
        // For a device outside 0..kIODevices-1 this answers false and leaves *x and *y untouched.
        if (device < 0 || device >= kIODevices)
            return false;
        *x = g_IOState.rawMouseX[device];
        *y = g_IOState.rawMouseY[device];
        return true;
    }
    // Pad treats a disconnected pad as absent, so every gamepad query on it answers false or 0.0.
    bool GamepadConnected(int slot) override { return Pad(slot) != nullptr; }
    bool GamepadButtonDown(int slot, int code) override
    {
        const CGamepad* pad = Pad(slot);
        // The script's button code is translated by Gamepad_MapButton before the pad is asked.
        // Axes go through Gamepad_MapAxis instead.
        return pad != nullptr && pad->ButtonDown(Gamepad_MapButton(code));
    }
    bool GamepadButtonPressed(int slot, int code) override
    {
        const CGamepad* pad = Pad(slot);
        return pad != nullptr && pad->ButtonPressed(Gamepad_MapButton(code));
    }
    bool GamepadButtonReleased(int slot, int code) override
    {
        const CGamepad* pad = Pad(slot);
        return pad != nullptr && pad->ButtonReleased(Gamepad_MapButton(code));
    }
    float GamepadButtonValue(int slot, int code) override
    {
        const CGamepad* pad = Pad(slot);
        return pad != nullptr ? pad->ButtonValue(Gamepad_MapButton(code)) : 0.0f;
    }
    float GamepadAxisValue(int slot, int code) override
    {
        const CGamepad* pad = Pad(slot);
        return pad != nullptr ? pad->AxisValue(Gamepad_MapAxis(code)) : 0.0f;
    }
    const float* GuiMatrix() override
    {
        // With no GUI-matrix hook installed the library gets null rather than a matrix.
        return g_IOStepHooks.guiMatrix != nullptr ? g_IOStepHooks.guiMatrix() : nullptr;
    }
    unsigned long WindowHandle() override { return Window_Handle(); }
    bool Paused() override { return OS_Paused(); }
    void ProcessMessages() override { ::ProcessMessages(); }
    void SetReleaseMode(bool on) override { ReleaseMode_Set(on); }
    const char* ConfigName() override { return Runner_Header().configName.c_str(); }
    const char* DisplayName() override
    {
        // A header without a display name gives an empty text, never null.
        return Runner_Header().hasDisplayName ? Runner_Header().displayName.c_str() : "";
    }
    int ShowQuestion(const char* caption, const char* text) override
    {
        // With dialogs disabled the question answers 0, the same as NO.
        return XDialog_Enabled() ? ShowQuestionDialog(caption, text) : 0;
    }
    // Answers null when dialogs are disabled. Otherwise it answers the copy made by
    // ShowGetStringDialog, and the OK flag is dropped, so the result alone does not tell which
    // button closed the dialog.
    char* GetString(const char* caption, const char* prompt, const char* fallback) override
    {
        if (!XDialog_Enabled())
            return nullptr;
        bool ok = false;
        return ShowGetStringDialog(caption, prompt, fallback, &ok);
    }
    int32_t QueueGetString(const char* caption, const char* message, const char* fallback) override
    {
        // The asynchronous requests go to InputQuery, which answers an id. The dialog's later
        // answer is reported under that id.
        return InputQuery_QueueGetString(caption, message, fallback);
    }
    int32_t QuestionAsync(const char* caption, const char* message) override
    {
        return InputQuery_ShowQuestionAsync(caption, message);
    }
    int32_t MessageAsync(const char* caption, const char* message) override
    {
        return InputQuery_ShowMessageAsync(caption, message);
    }
    int32_t LoginAsync(const char* user, const char* password) override
    {
        return InputQuery_GetLoginAsync(user, password);
    }
    void RecordInputPlayback(int32_t flags) override { Replay_StartRecording(flags); }
    void SaveInputPlayback(const char* name) override { Replay_Save(name); }
    void InputPlayback(const char* name) override
    {
        // A failed load leaves playback off (said on the console by the loader).
        if (Replay_Load(name))
            Replay_StartPlayback();
    }

private:
    bool doubleClick_ = false;

    static const CGamepad* Pad(int slot)
    {
        const CGamepad* pad = Gamepad_At(slot);
        // Gamepad_At may answer a pad that is no longer connected. Only a connected pad is passed
        // on.
        return pad != nullptr && pad->connected ? pad : nullptr;
    }
};

// The single platform object whose address is lent to the library. It has static storage, so the
// pointer stays valid for the whole run.
ShellPlatform g_shellPlatform;

} // namespace

// Points the library's platform hook at the shell's object, then installs the platform's built-in
// variable rows.
void Runner_InstallPlatform()
{
    g_LibraryPlatformHooks.platform = &g_shellPlatform;
    Platform_InstallVariables();
}
