// Keyboard and mouse state: the two copies every reader of input goes through.
//
// The platform copy (g_PlatformInput) is written by the window's event
// handlers (IO_Platform) whenever the X server delivers an event, at any
// moment between steps. The step copy (g_IOState) changes only at the start
// of a step, when IO_StartStep merges the platform copy into it, and when a
// script assigns a built-in variable or clears state. So every reader sees
// the same values for a whole step, and a key that went down and up between
// two steps still shows as released in the next one.
//
// Invariants:
// - all flags are bytes holding 0 or 1; key codes are 0..255, buttons 1..5
//   (stored at index 0..4), devices 0..9 (only device 0 is live: devices 1..9
//   change only through playback);
// - keyboard_string holds at most 1024 code points and is always terminated
//   by a 0 entry; one length counter serves both copies;
// - queries and setters never fail: codes, buttons and devices out of range
//   read as false and writes to them are ignored;
// - the virtual-key slot array holds exactly kIOVirtualKeySlots slots.
//
// Callers: start-up (IO_Init), the step (IO_StartStep), the keyboard and mouse
// phases (IO_Events), the built-ins, the game save. Main thread only: the X
// handlers, the merge and every reader run there, so the copies take no lock.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kIOKeys = 256;
constexpr int kIODevices = 10;
constexpr int kIOButtons = 5;
constexpr int kIOStringMax = 1024;       // code points in keyboard_string
constexpr int kIOVirtualKeySlots = 128;
constexpr int kIOTouchPoints = 128;
constexpr int32_t kIOSaveMagic = 852;    // first value of the game-save block

// Runner button numbers (1-based); index = button - 1.
enum : int { kMouseLeft = 1, kMouseRight = 2, kMouseMiddle = 3, kMouseSide1 = 4, kMouseSide2 = 5 };

// One on-screen key. A handle given to scripts is index + 1.
struct VirtualKey {
    int16_t flags;        // bit 0 in use, bit 1 shown; 0 = free
    int16_t index;        // the slot's own index, set once when the slots are made
    int32_t left, top;    // rectangle in GUI coordinates
    int32_t right, bottom;
    int32_t width, height;
    int32_t reserved[2];
    int32_t keyCode;      // key it drives; 0 = drive a mouse button instead
    int32_t mouseButton;  // button 1..5 of device 0 when keyCode is 0
};

// A touch waiting to be evaluated has a negative state. Nothing on the X11
// platform posts touches, so the queue stays empty here.
struct TouchPoint {
    int32_t state, x, y;
};

// The step copy. Its first sixteen rows, in this order, are also the raw
// input record of the recorder; do not reorder them.
struct IOInputState {
    int32_t keyboard_lastchar;
    int32_t keyboard_string[kIOStringMax + 1];
    int32_t keyboard_lastkey;
    int32_t keyboard_key;
    uint8_t keyHeld[kIOKeys];
    uint8_t keyReleased[kIOKeys];
    uint8_t keyPressed[kIOKeys];
    int32_t mouse_lastbutton[kIODevices];
    int32_t mouse_button[kIODevices];
    uint8_t buttonHeld[kIODevices][kIOButtons];
    uint8_t buttonReleased[kIODevices][kIOButtons];
    uint8_t buttonPressed[kIODevices][kIOButtons];
    uint8_t wheelUp[kIODevices];
    uint8_t wheelDown[kIODevices];
    int32_t reserved[2];
    int32_t mouseX, mouseY;  // device 0, window pixels
    // -- end of the raw record --
    uint8_t anyKeyPressed, anyKeyReleased, anyKeyHeld;  // seeds of the any-key events (replay only)
    int32_t rawMouseX[kIODevices];
    int32_t rawMouseY[kIODevices];
    int32_t stringLength;    // shared by both copies
    int32_t keyMap[kIOKeys];
    VirtualKey* virtualKeys; // kIOVirtualKeySlots slots, made by IO_Init
    int32_t virtualKeyCount;
    TouchPoint touchPoints[kIOTouchPoints];
    int32_t previousTouchMask;
};

// The platform copy (device 0 only).
struct PlatformInputState {
    int32_t keyboard_lastchar;
    int32_t keyboard_string[kIOStringMax + 1];
    int32_t previousKey;     // the key that was current before the latest press
    int32_t keyboard_lastkey;
    int32_t keyboard_key;
    uint8_t keyHeld[kIOKeys];
    uint8_t keyReleased[kIOKeys];
    uint8_t keyPressed[kIOKeys];
    int32_t mouse_lastbutton;
    int32_t mouse_button;
    uint8_t buttonHeld[kIOButtons];
    uint8_t buttonReleased[kIOButtons];
    uint8_t buttonPressed[kIOButtons];
    uint8_t wheelUp, wheelDown;
    int32_t pointerX, pointerY;  // window pixels, written by the event loop
    bool seeded;                 // false until the first merge
};

extern IOInputState g_IOState;
extern PlatformInputState g_PlatformInput;

// ---- life cycle ----------------------------------------------------------------------------

void IO_Init();
void IO_Clear();
void IO_End();
void IO_StartStep();
// Reads "CLICK_ON_TAP" of section "IPAD_OPTIONS" (default 0) of the game's
// "options.ini" into g_IOClickOnTap, which nothing else reads.
struct IniFile;
void IO_ReadOptions(IniFile* ini);
extern int g_IOClickOnTap;

// Hooks of the per-step start that later input sources fill (gamepad poll,
// raw record playback and recording, replay). Empty until they are set.
struct IOStepHooks {
    void (*gamepadUpdate)() = nullptr;
    // Raw playback active: reads one record over the step copy instead of the merge.
    bool (*rawPlaybackActive)() = nullptr;
    void (*rawPlaybackRead)() = nullptr;
    // Replay: record this step's frame, or load it when playing.
    void (*replayStep)() = nullptr;
    bool (*rawRecordingActive)() = nullptr;
    void (*rawRecordWrite)() = nullptr;
    // The 2D GUI matrix of the room drawing (16 floats); null gives identity.
    const float* (*guiMatrix)() = nullptr;
};
extern IOStepHooks g_IOStepHooks;

// The merge of the platform copy into the step copy (part of IO_StartStep).
void Platform_UpdateInput();
void IO_UpdateVirtualKeys();

// ---- queries (step copy) -------------------------------------------------------------------

bool IO_KeyDown(int key);
bool IO_KeyPressed(int key);
bool IO_KeyReleased(int key);
bool IO_ButtonDown(int button, int device);
bool IO_ButtonPressed(int button, int device);
bool IO_ButtonReleased(int button, int device);
bool IO_WheelUp(int device);
bool IO_WheelDown(int device);
int IO_GetButton(int device);
int IO_GetLastButton(int device);
int IO_GetKey();
int IO_GetLastKey();
int IO_GetLastChar();
// The string as UTF-8 in a buffer owned here, valid until the next call.
const char* IO_GetKeyboardString();

// ---- setters -------------------------------------------------------------------------------

void IO_SetKeyboardString(const char* text);
void IO_SetLastChar(int codePoint);
void IO_SetLastKey(int key);
void IO_SetKey(int key);
void IO_SetButton(int value, int device);
void IO_SetLastButton(int value, int device);
void IO_KeyClear(int key);
void IO_ButtonClear(int button, int device);  // button -1: all five
int IO_GetKeyMap(int code);
void IO_SetKeyMap(int code, int value);
void IO_ResetKeyMap();

// ---- virtual keys --------------------------------------------------------------------------

VirtualKey* IO_VirtualKeyAlloc();
void IO_VirtualKeyFree(int index);
void IO_VirtualKeysReset();
// What virtual_key_add does: fills the first free slot and answers its
// handle (index + 1), or -1 when every slot is in use.
int IO_VirtualKeyAdd(int x, int y, int width, int height, int keyCode);

// Drawing of the shown virtual keys: opened and closed through the overlay's
// 2D bracket and emitted as an untextured triangle list (6 vertices a key)
// through the hooks below. Until the overlay and the vertex batch exist the
// hooks are empty and nothing is drawn.
struct IOVirtualKeyDrawHooks {
    bool (*begin2D)() = nullptr;        // false: cannot draw now
    // Emits count vertices (x, y pairs) of a triangle list: colour 0xFFFFFFFF,
    // depth 0.5, texture coordinates 0.
    void (*emit)(const float* xy, int count) = nullptr;
    void (*end2D)() = nullptr;
    // GUI size (-1 when not set), window size, application-surface offset.
    void (*sizes)(int* guiW, int* guiH, int* windowW, int* windowH, int* offsetX, int* offsetY) = nullptr;
};
extern IOVirtualKeyDrawHooks g_IOVirtualKeyDrawHooks;
void IO_DrawVirtualKeys();

// ---- game save block -----------------------------------------------------------------------

// The typed reads and writes the save block needs of the script buffer. The
// buffer family does not exist yet: IOMemoryBuffer is the in-tree form.
struct IOStateBuffer {
    virtual ~IOStateBuffer() = default;
    virtual void WriteS32(int32_t v) = 0;
    virtual void WriteS16(int16_t v) = 0;
    virtual bool ReadS32(int32_t* v) = 0;  // false at the end of the data
    virtual bool ReadS16(int16_t* v) = 0;
    virtual size_t BytesLeft() const = 0;
};

// s32 852, s32 slot count, then per slot s16 flags, s16 index and ten s32.
void IO_SaveState(IOStateBuffer* buffer);
// False when the first value is not 852 (only it read), when the slot count
// is negative, above the slot array or beyond the bytes left; in every false
// case the virtual keys are left as they were.
bool IO_LoadState(IOStateBuffer* buffer);

// The in-tree save buffer: a growable little-endian byte block written from
// its end and read from a cursor. Replaced by the script buffer family.
class IOMemoryBuffer final : public IOStateBuffer {
public:
    IOMemoryBuffer() = default;
    IOMemoryBuffer(const uint8_t* data, size_t size);
    ~IOMemoryBuffer() override;
    IOMemoryBuffer(const IOMemoryBuffer&) = delete;
    IOMemoryBuffer& operator=(const IOMemoryBuffer&) = delete;

    void WriteS32(int32_t v) override;
    void WriteS16(int16_t v) override;
    bool ReadS32(int32_t* v) override;
    bool ReadS16(int16_t* v) override;
    size_t BytesLeft() const override { return size_ - position_; }

    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    void Append(const void* bytes, size_t n);
    bool Take(void* bytes, size_t n);
    uint8_t* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0, position_ = 0;
};
