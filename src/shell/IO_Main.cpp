/*
 * Keeps two copies of keyboard and mouse state and decides when one flows into the other. The
 * platform copy collects events between steps; IO_StartStep clears the step copy's one-step edges,
 * then either lets raw playback overwrite it or merges the platform copy in, polls the gamepad,
 * turns pending touches into virtual-key input and runs the replay hook, and finally lets the raw
 * recorder see the result. Queries and setters work on the step copy and quietly ignore codes,
 * buttons and devices out of range. The virtual-key slots are made by IO_Init, freed by IO_End,
 * and saved or restored as one block through an IOStateBuffer, of which IOMemoryBuffer is a
 * growable in-memory form.
 */
#include "shell/IO_Main.h"

#include <cstring>

#include "foundation/IniFile.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Text.h"
#include "shell/Gamepad.h"
#include "shell/IO_RawRecord.h"

IOInputState g_IOState;
PlatformInputState g_PlatformInput;
IOStepHooks g_IOStepHooks;
IOVirtualKeyDrawHooks g_IOVirtualKeyDrawHooks;
int g_IOClickOnTap = 0;

namespace {

// Keys and devices are 0-based while buttons are 1-based (1..kIOButtons), so every button check is
// followed by button - 1 before indexing.
bool KeyInRange(int key) { return key >= 0 && key < kIOKeys; }
bool ButtonInRange(int button) { return button >= 1 && button <= kIOButtons; }
bool DeviceInRange(int device) { return device >= 0 && device < kIODevices; }

// Both copies are cleared: clearing only the step copy would let the next merge copy held keys and
// the string straight back from the platform copy.
void ClearKeyboard()
{
    IOInputState& s = g_IOState;
    PlatformInputState& p = g_PlatformInput;
    s.stringLength = 0;
    s.keyboard_string[0] = 0;
    std::memcpy(p.keyboard_string, s.keyboard_string, sizeof s.keyboard_string);
    s.keyboard_lastkey = s.keyboard_key = s.keyboard_lastchar = 0;
    p.keyboard_lastkey = p.keyboard_key = p.keyboard_lastchar = 0;
    p.previousKey = 0;
    s.anyKeyPressed = s.anyKeyReleased = s.anyKeyHeld = 0;
    std::memset(s.keyHeld, 0, sizeof s.keyHeld);
    std::memset(s.keyReleased, 0, sizeof s.keyReleased);
    std::memset(s.keyPressed, 0, sizeof s.keyPressed);
    std::memset(p.keyHeld, 0, sizeof p.keyHeld);
    std::memset(p.keyReleased, 0, sizeof p.keyReleased);
    std::memset(p.keyPressed, 0, sizeof p.keyPressed);
}

// Only device 0 and its platform mirror are cleared; devices 1..9 and the pointer position keep
// their values.
void ClearMouseDevice0()
{
    IOInputState& s = g_IOState;
    PlatformInputState& p = g_PlatformInput;
    s.mouse_lastbutton[0] = s.mouse_button[0] = 0;
    std::memset(s.buttonHeld[0], 0, kIOButtons);
    std::memset(s.buttonReleased[0], 0, kIOButtons);
    std::memset(s.buttonPressed[0], 0, kIOButtons);
    s.wheelUp[0] = s.wheelDown[0] = 0;
    p.mouse_lastbutton = p.mouse_button = 0;
    std::memset(p.buttonHeld, 0, kIOButtons);
    std::memset(p.buttonReleased, 0, kIOButtons);
    std::memset(p.buttonPressed, 0, kIOButtons);
    p.wheelUp = p.wheelDown = 0;
}

// A remapped modifier code read through the platform arrays; codes the remap
// table sends out of range read as up.
uint8_t PlatformFlag(const uint8_t* flags, int code) { return KeyInRange(code) ? flags[code] : 0; }

// Each row is a generic code followed by a left and a right code. The generic entry is rebuilt on
// every merge as the OR of both sides, each read after remapping through IO_GetKeyMap, so anything
// posted on the generic code itself is replaced. If the left code is remapped to 300, PlatformFlag
// reads it as up and only the right side counts.
void DeriveGenericModifiers()
{
    static const int kPairs[3][3] = {{16, 160, 161}, {17, 162, 163}, {18, 164, 165}};
    PlatformInputState& p = g_PlatformInput;
    for (const auto& pair : kPairs) {
        const int left = IO_GetKeyMap(pair[1]);
        const int right = IO_GetKeyMap(pair[2]);
        p.keyPressed[pair[0]] = PlatformFlag(p.keyPressed, left) | PlatformFlag(p.keyPressed, right);
        p.keyReleased[pair[0]] = PlatformFlag(p.keyReleased, left) | PlatformFlag(p.keyReleased, right);
        p.keyHeld[pair[0]] = PlatformFlag(p.keyHeld, left) | PlatformFlag(p.keyHeld, right);
    }
}

}  // namespace

// ---- life cycle ----------------------------------------------------------------------------

void IO_Init()
{
    // No touch is pending after start-up, and the virtual-key mask starts with nothing touched, so
    // the first touch shows as pressed.
    std::memset(g_IOState.touchPoints, 0, sizeof g_IOState.touchPoints);
    g_IOState.previousTouchMask = 0;
    IO_Clear();
    IO_ResetKeyMap();
    // The slot array is allocated only once; a second IO_Init reuses it and just resets it below.
    if (g_IOState.virtualKeys == nullptr)
        g_IOState.virtualKeys =
            static_cast<VirtualKey*>(KILN_ALLOC(sizeof(VirtualKey) * kIOVirtualKeySlots, true));
    // Every slot becomes free and gets its own index, which is what keeps script handles equal to
    // slot + 1.
    std::memset(g_IOState.virtualKeys, 0, sizeof(VirtualKey) * kIOVirtualKeySlots);
    for (int i = 0; i < kIOVirtualKeySlots; ++i)
        g_IOState.virtualKeys[i].index = int16_t(i);
    g_IOState.virtualKeyCount = kIOVirtualKeySlots;
}

void IO_Clear()
{
    ClearKeyboard();
    ClearMouseDevice0();
}

// After this the slot pointer is null and the count 0, so IO_UpdateVirtualKeys returns early, the
// slot loops run zero times and IO_LoadState fails until IO_Init runs again.
void IO_End()
{
    Gamepad_Shutdown();
    IO_RawFile_Close();
    if (g_IOState.virtualKeys != nullptr)
        KILN_FREE(g_IOState.virtualKeys);
    g_IOState.virtualKeys = nullptr;
    g_IOState.virtualKeyCount = 0;
}

void IO_ReadOptions(IniFile* ini)
{
    // Without an ini file the option falls back to 0.
    g_IOClickOnTap = ini != nullptr ? ini->ReadInt("IPAD_OPTIONS", "CLICK_ON_TAP", 0) : 0;
}

// Edges are cleared for all devices before any source writes, so a pressed or released flag lasts
// exactly one step. IO_UpdateVirtualKeys must come after Platform_UpdateInput, because the merge
// copies keyHeld wholesale and would wipe the held flags the virtual keys OR in. Recording runs
// last, after playback or the merge, so it stores the step's final state.
void IO_StartStep()
{
    IOInputState& s = g_IOState;
    std::memset(s.keyReleased, 0, sizeof s.keyReleased);
    std::memset(s.keyPressed, 0, sizeof s.keyPressed);
    std::memset(s.buttonReleased, 0, sizeof s.buttonReleased);
    std::memset(s.buttonPressed, 0, sizeof s.buttonPressed);
    std::memset(s.wheelUp, 0, sizeof s.wheelUp);
    std::memset(s.wheelDown, 0, sizeof s.wheelDown);

    const IOStepHooks& h = g_IOStepHooks;
    if (h.rawPlaybackActive != nullptr && h.rawPlaybackActive()) {
        if (h.rawPlaybackRead != nullptr)
            h.rawPlaybackRead();
    } else {
        Platform_UpdateInput();
        if (h.gamepadUpdate != nullptr)
            h.gamepadUpdate();
        IO_UpdateVirtualKeys();
        if (h.replayStep != nullptr)
            h.replayStep();
    }
    if (h.rawRecordingActive != nullptr && h.rawRecordingActive() && h.rawRecordWrite != nullptr)
        h.rawRecordWrite();
}

// On the first call the platform copy is seeded from the step copy, so values set before any event
// arrived are not overwritten with zeros by this first merge.
void Platform_UpdateInput()
{
    IOInputState& s = g_IOState;
    PlatformInputState& p = g_PlatformInput;
    if (!p.seeded) {
        p.keyboard_lastchar = s.keyboard_lastchar;
        std::memcpy(p.keyboard_string, s.keyboard_string, sizeof s.keyboard_string);
        p.keyboard_lastkey = s.keyboard_lastkey;
        p.keyboard_key = s.keyboard_key;
        std::memcpy(p.keyHeld, s.keyHeld, kIOKeys);
        std::memcpy(p.keyReleased, s.keyReleased, kIOKeys);
        std::memcpy(p.keyPressed, s.keyPressed, kIOKeys);
        p.mouse_lastbutton = s.mouse_lastbutton[0];
        p.mouse_button = s.mouse_button[0];
        std::memcpy(p.buttonHeld, s.buttonHeld[0], kIOButtons);
        std::memcpy(p.buttonReleased, s.buttonReleased[0], kIOButtons);
        std::memcpy(p.buttonPressed, s.buttonPressed[0], kIOButtons);
        p.wheelUp = s.wheelUp[0];
        p.wheelDown = s.wheelDown[0];
        p.seeded = true;
    }

    s.rawMouseX[0] = s.mouseX = p.pointerX;
    s.rawMouseY[0] = s.mouseY = p.pointerY;

    // Must run before keyHeld is copied below, so the step copy sees the rebuilt generic entries.
    DeriveGenericModifiers();

    s.keyboard_lastchar = p.keyboard_lastchar;
    std::memcpy(s.keyboard_string, p.keyboard_string, sizeof s.keyboard_string);
    s.keyboard_lastkey = p.keyboard_lastkey;
    s.keyboard_key = p.keyboard_key;
    std::memcpy(s.keyHeld, p.keyHeld, kIOKeys);
    // Edges are ORed rather than copied, keeping any edge already set in the step copy this step.
    for (int k = 0; k < kIOKeys; ++k) {
        s.keyPressed[k] |= p.keyPressed[k];
        s.keyReleased[k] |= p.keyReleased[k];
    }

    s.mouse_lastbutton[0] = p.mouse_lastbutton;
    s.mouse_button[0] = p.mouse_button;
    std::memcpy(s.buttonHeld[0], p.buttonHeld, kIOButtons);
    s.wheelUp[0] = p.wheelUp;
    s.wheelDown[0] = p.wheelDown;
    for (int b = 0; b < kIOButtons; ++b) {
        s.buttonPressed[0][b] |= p.buttonPressed[b];
        s.buttonReleased[0][b] |= p.buttonReleased[b];
    }

    // Platform edges are cleared once merged, so an event's pressed or released flag reaches
    // exactly one step; held flags stay until the platform copy changes them.
    std::memset(p.keyPressed, 0, kIOKeys);
    std::memset(p.keyReleased, 0, kIOKeys);
    std::memset(p.buttonPressed, 0, kIOButtons);
    std::memset(p.buttonReleased, 0, kIOButtons);
    p.wheelUp = p.wheelDown = 0;
}

// A touch with a negative state is pending. Each one is mapped into GUI space by the matrix (x' =
// x*m[0] + y*m[4] + m[12]), tested against every in-use key rectangle with the right and bottom
// edges excluded, then marked 0 so it is used once. Comparing the new mask with last step's gives
// the edges: if key 3 is touched now but was not last step, it is pressed; touched both times,
// held; touched last time only, released.
void IO_UpdateVirtualKeys()
{
    IOInputState& s = g_IOState;
    if (s.virtualKeys == nullptr)
        return;
    static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float* m = g_IOStepHooks.guiMatrix != nullptr ? g_IOStepHooks.guiMatrix() : nullptr;
    if (m == nullptr)
        m = kIdentity;

    uint32_t mask = 0;
    for (TouchPoint& point : s.touchPoints) {
        if (point.state >= 0)
            continue;
        for (int i = 0; i < s.virtualKeyCount; ++i) {
            const VirtualKey& key = s.virtualKeys[i];
            if ((key.flags & 1) == 0 || i >= 32)  // only the first 32 slots have a bit
                continue;
            const int x = int(float(point.x) * m[0] + float(point.y) * m[4] + m[12]);
            const int y = int(float(point.x) * m[1] + float(point.y) * m[5] + m[13]);
            if (key.left <= x && x < key.right && key.top <= y && y < key.bottom)
                mask |= 1u << i;
        }
        point.state = 0;
    }

    const uint32_t previous = uint32_t(s.previousTouchMask);
    // The 32-bit mask restricts touch input to slots 0..31; later slots never produce input.
    for (int i = 0; i < s.virtualKeyCount && i < 32; ++i) {
        const VirtualKey& key = s.virtualKeys[i];
        if ((key.flags & 1) == 0)
            continue;
        const uint32_t bit = 1u << i;
        const bool touched = (mask & bit) != 0;
        const bool changed = ((mask ^ previous) & bit) != 0;
        const uint8_t pressed = touched && changed, held = touched && !changed, released = !touched && changed;
        // A key with a keyCode outside 0..255 produces nothing, and so does a key with keyCode 0
        // whose mouseButton is outside 1..5.
        if (key.keyCode != 0) {
            if (!KeyInRange(key.keyCode))
                continue;
            s.keyPressed[key.keyCode] |= pressed;
            s.keyHeld[key.keyCode] |= held;
            s.keyReleased[key.keyCode] |= released;
        } else if (ButtonInRange(key.mouseButton)) {
            const int b = key.mouseButton - 1;
            s.buttonPressed[0][b] |= pressed;
            s.buttonHeld[0][b] |= held;
            s.buttonReleased[0][b] |= released;
        }
    }
    // Kept for the next step's comparison; a step with no pending touch gives mask 0, which
    // releases every key touched last step.
    s.previousTouchMask = int32_t(mask);
}

// ---- queries -------------------------------------------------------------------------------

bool IO_KeyDown(int key) { return KeyInRange(key) && g_IOState.keyHeld[key] != 0; }
bool IO_KeyPressed(int key) { return KeyInRange(key) && g_IOState.keyPressed[key] != 0; }
bool IO_KeyReleased(int key) { return KeyInRange(key) && g_IOState.keyReleased[key] != 0; }

bool IO_ButtonDown(int button, int device)
{
    return ButtonInRange(button) && DeviceInRange(device) && g_IOState.buttonHeld[device][button - 1] != 0;
}
bool IO_ButtonPressed(int button, int device)
{
    return ButtonInRange(button) && DeviceInRange(device) && g_IOState.buttonPressed[device][button - 1] != 0;
}
bool IO_ButtonReleased(int button, int device)
{
    return ButtonInRange(button) && DeviceInRange(device) && g_IOState.buttonReleased[device][button - 1] != 0;
}
bool IO_WheelUp(int device) { return DeviceInRange(device) && g_IOState.wheelUp[device] != 0; }
bool IO_WheelDown(int device) { return DeviceInRange(device) && g_IOState.wheelDown[device] != 0; }
int IO_GetButton(int device) { return DeviceInRange(device) ? g_IOState.mouse_button[device] : 0; }
int IO_GetLastButton(int device) { return DeviceInRange(device) ? g_IOState.mouse_lastbutton[device] : 0; }
int IO_GetKey() { return g_IOState.keyboard_key; }
int IO_GetLastKey() { return g_IOState.keyboard_lastkey; }
int IO_GetLastChar() { return g_IOState.keyboard_lastchar; }

const char* IO_GetKeyboardString()
{
    // Up to 4 UTF-8 bytes per code point plus the terminator, so the longest string always fits.
    static char text[kIOStringMax * 4 + 1];
    char* out = text;
    for (int i = 0; i < kIOStringMax && g_IOState.keyboard_string[i] != 0; ++i) {
        const int32_t cp = g_IOState.keyboard_string[i];
        // Code points beyond Unicode (a sign-extended injected byte) are not
        // text: they are stored but not encoded.
        if (cp < 0 || cp > 0x10FFFF)
            continue;
        out += Utf8Encode(out, uint32_t(cp));
    }
    *out = 0;
    return text;
}

// ---- setters -------------------------------------------------------------------------------

void IO_SetKeyboardString(const char* text)
{
    int n = 0;
    if (text != nullptr) {
        const char* cursor = text;
        while (*cursor != 0 && n < kIOStringMax)
            g_IOState.keyboard_string[n++] = int32_t(Utf8DecodeAdvance(&cursor));
    }
    g_IOState.keyboard_string[n] = 0;
    g_IOState.stringLength = n;
    // Copied to the platform copy too, or the next merge would restore the old string.
    std::memcpy(g_PlatformInput.keyboard_string, g_IOState.keyboard_string, sizeof g_IOState.keyboard_string);
}

void IO_SetLastChar(int codePoint) { g_IOState.keyboard_lastchar = g_PlatformInput.keyboard_lastchar = codePoint; }

void IO_SetLastKey(int key)
{
    // Clearing the platform keyboard_key makes the next merge set the step copy's keyboard_key to
    // 0.
    g_IOState.keyboard_lastkey = g_PlatformInput.keyboard_lastkey = key;
    g_PlatformInput.keyboard_key = 0;
}

void IO_SetKey(int key)
{
    // Written to the step copy only, so it lasts until the next merge copies keyboard_key from the
    // platform copy.
    if (KeyInRange(key))
        g_IOState.keyboard_key = key;
}

// For device 0 the next merge overwrites this from the platform copy; devices 1..9 keep the value.
void IO_SetButton(int value, int device)
{
    if (ButtonInRange(value) && DeviceInRange(device))
        g_IOState.mouse_button[device] = value;
}

void IO_SetLastButton(int value, int device)
{
    if (ButtonInRange(value) && DeviceInRange(device))
        g_IOState.mouse_lastbutton[device] = value;
}

// Cleared in both copies, so the key stays up until the platform posts a new event for it.
void IO_KeyClear(int key)
{
    if (!KeyInRange(key))
        return;
    g_IOState.keyHeld[key] = g_IOState.keyPressed[key] = g_IOState.keyReleased[key] = 0;
    g_PlatformInput.keyHeld[key] = g_PlatformInput.keyPressed[key] = g_PlatformInput.keyReleased[key] = 0;
}

// Button -1 clears all five buttons of the device; only device 0 has a platform mirror to clear.
void IO_ButtonClear(int button, int device)
{
    if (!DeviceInRange(device))
        return;
    if (button == -1) {
        for (int b = 1; b <= kIOButtons; ++b)
            IO_ButtonClear(b, device);
        return;
    }
    if (!ButtonInRange(button))
        return;
    const int b = button - 1;
    g_IOState.buttonHeld[device][b] = g_IOState.buttonPressed[device][b] = g_IOState.buttonReleased[device][b] = 0;
    if (device == 0)
        g_PlatformInput.buttonHeld[b] = g_PlatformInput.buttonPressed[b] = g_PlatformInput.buttonReleased[b] = 0;
}

// Codes outside 0..255 map to themselves.
int IO_GetKeyMap(int code) { return KeyInRange(code) ? g_IOState.keyMap[code] : code; }

void IO_SetKeyMap(int code, int value)
{
    if (KeyInRange(code))
        g_IOState.keyMap[code] = value;
}

void IO_ResetKeyMap()
{
    for (int k = 0; k < kIOKeys; ++k)
        g_IOState.keyMap[k] = k;
}

// ---- virtual keys --------------------------------------------------------------------------

VirtualKey* IO_VirtualKeyAlloc()
{
    for (int i = 0; i < g_IOState.virtualKeyCount; ++i)
        if (g_IOState.virtualKeys[i].flags == 0)
            return &g_IOState.virtualKeys[i];
    return nullptr;
}

// Takes the slot index, not the script handle (which is index + 1).
void IO_VirtualKeyFree(int index)
{
    if (index >= 0 && index < g_IOState.virtualKeyCount)
        g_IOState.virtualKeys[index].flags = 0;
}

void IO_VirtualKeysReset()
{
    for (int i = 0; i < g_IOState.virtualKeyCount; ++i)
        g_IOState.virtualKeys[i].flags = 0;
}

// The new key is in use but not shown (flags 1) and drives keyCode; with keyCode 0 it drives
// nothing, since mouseButton is 0.
int IO_VirtualKeyAdd(int x, int y, int width, int height, int keyCode)
{
    VirtualKey* key = IO_VirtualKeyAlloc();
    if (key == nullptr)
        return -1;
    key->left = x;
    key->top = y;
    key->right = x + width;
    key->bottom = y + height;
    key->width = width;
    key->height = height;
    key->reserved[0] = key->reserved[1] = 0;
    key->keyCode = keyCode;
    key->mouseButton = 0;
    key->flags = 1;
    return key->index + 1;
}

// Keys with the shown bit are mapped from GUI space to the window: x = left / guiW * (winW -
// 2*offX) + offX. With guiW 640, winW 1280 and offX 40, left 100 gives 100 / 640 * 1200 + 40 =
// 227.5. Each key is emitted as two triangles, (x1,y1)(x2,y1)(x2,y2) and (x2,y2)(x1,y2)(x1,y1).
void IO_DrawVirtualKeys()
{
    const IOVirtualKeyDrawHooks& h = g_IOVirtualKeyDrawHooks;
    int shown = 0;
    for (int i = 0; i < g_IOState.virtualKeyCount; ++i)
        if ((g_IOState.virtualKeys[i].flags & 2) != 0)
            ++shown;
    if (shown == 0 || h.sizes == nullptr || h.emit == nullptr)
        return;
    int guiW = -1, guiH = -1, winW = 0, winH = 0, offX = 0, offY = 0;
    h.sizes(&guiW, &guiH, &winW, &winH, &offX, &offY);
    if (guiW == -1 || guiH == -1) {
        guiW = winW;
        guiH = winH;
    }
    if (guiW == 0 || guiH == 0)
        return;  // no size to scale by yet
    if (h.begin2D != nullptr && !h.begin2D())
        return;
    for (int i = 0; i < g_IOState.virtualKeyCount; ++i) {
        const VirtualKey& key = g_IOState.virtualKeys[i];
        if ((key.flags & 2) == 0)
            continue;
        const float spanW = float(winW - 2 * offX), spanH = float(winH - 2 * offY);
        const float x1 = float(key.left) / float(guiW) * spanW + float(offX);
        const float y1 = float(key.top) / float(guiH) * spanH + float(offY);
        const float x2 = float(key.right) / float(guiW) * spanW + float(offX);
        const float y2 = float(key.bottom) / float(guiH) * spanH + float(offY);
        const float xy[12] = {x1, y1, x2, y1, x2, y2, x2, y2, x1, y2, x1, y1};
        h.emit(xy, 6);
    }
    if (h.end2D != nullptr)
        h.end2D();
}

// ---- game save block -----------------------------------------------------------------------

void IO_SaveState(IOStateBuffer* buffer)
{
    buffer->WriteS32(kIOSaveMagic);
    buffer->WriteS32(g_IOState.virtualKeyCount);
    for (int i = 0; i < g_IOState.virtualKeyCount; ++i) {
        const VirtualKey& k = g_IOState.virtualKeys[i];
        buffer->WriteS16(k.flags);
        buffer->WriteS16(k.index);
        const int32_t words[10] = {k.left, k.top, k.right, k.bottom, k.width,
                                   k.height, k.reserved[0], k.reserved[1], k.keyCode, k.mouseButton};
        for (int32_t w : words)
            buffer->WriteS32(w);
    }
}

// Slots are read into a local array first, so a failure at any point leaves the live slots
// untouched. A count of 128 needs 128 * 44 = 5632 bytes left after the count.
bool IO_LoadState(IOStateBuffer* buffer)
{
    int32_t magic = 0, count = 0;
    if (!buffer->ReadS32(&magic) || magic != kIOSaveMagic)
        return false;
    // A slot is two s16 and ten s32. The count comes from a file: it must fit
    // the slot array and the bytes that are left, or nothing is applied.
    constexpr size_t kSlotBytes = 2 * 2 + 10 * 4;
    if (!buffer->ReadS32(&count) || count < 0 || count > kIOVirtualKeySlots ||
        size_t(count) * kSlotBytes > buffer->BytesLeft() || g_IOState.virtualKeys == nullptr)
        return false;
    // Zero-initialised, so the slots past count load as free.
    VirtualKey loaded[kIOVirtualKeySlots] = {};
    for (int i = 0; i < count; ++i) {
        VirtualKey& k = loaded[i];
        int32_t words[10];
        bool ok = buffer->ReadS16(&k.flags) && buffer->ReadS16(&k.index);
        for (int32_t& w : words)
            ok = ok && buffer->ReadS32(&w);
        if (!ok)
            return false;
        k.left = words[0], k.top = words[1], k.right = words[2], k.bottom = words[3], k.width = words[4];
        k.height = words[5], k.reserved[0] = words[6], k.reserved[1] = words[7], k.keyCode = words[8];
        k.mouseButton = words[9];
    }
    // A shorter block leaves the slots after it free. Each slot keeps its own
    // index whatever the block says, so handles stay slot + 1.
    for (int i = 0; i < kIOVirtualKeySlots; ++i) {
        g_IOState.virtualKeys[i] = loaded[i];
        g_IOState.virtualKeys[i].index = int16_t(i);
    }
    return true;
}

// ---- in-tree save buffer -------------------------------------------------------------------

IOMemoryBuffer::IOMemoryBuffer(const uint8_t* data, size_t size)
{
    Append(data, size);
}

IOMemoryBuffer::~IOMemoryBuffer()
{
    if (data_ != nullptr)
        KILN_FREE(data_);
}

void IOMemoryBuffer::Append(const void* bytes, size_t n)
{
    // Capacity grows to twice the needed size plus 64: a first 4-byte write into an empty buffer
    // gives capacity 72.
    if (size_ + n > capacity_) {
        capacity_ = (size_ + n) * 2 + 64;
        data_ = static_cast<uint8_t*>(KILN_REALLOC(data_, capacity_));
    }
    if (n != 0)
        std::memcpy(data_ + size_, bytes, n);
    size_ += n;
}

// All or nothing: a short read returns false and leaves the cursor where it was. position_ never
// passes size_, so the subtraction cannot wrap.
bool IOMemoryBuffer::Take(void* bytes, size_t n)
{
    if (n > size_ - position_)
        return false;
    std::memcpy(bytes, data_ + position_, n);
    position_ += n;
    return true;
}

// The host is little-endian (x86-64), the byte order of the save file.
void IOMemoryBuffer::WriteS32(int32_t v) { Append(&v, 4); }
void IOMemoryBuffer::WriteS16(int16_t v) { Append(&v, 2); }
bool IOMemoryBuffer::ReadS32(int32_t* v) { return Take(v, 4); }
bool IOMemoryBuffer::ReadS16(int16_t* v) { return Take(v, 2); }
