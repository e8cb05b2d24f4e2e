// Gamepads: one CGamepad per slot of the gamepad table, refreshed once per
// step by the evdev back end (Gamepad_Evdev) and read by the gamepad_*
// built-ins.
//
// Invariants:
// - slot i of the table belongs to event device i; slots live from
//   Gamepad_InitEvdev to Gamepad_Shutdown (IO_End), an empty slot is null;
// - a disconnected pad reads 0 counts and all its values are cleared;
// - a pad's mapping is either a node of the mapping list (never freed here)
//   or the pad's own (list flag clear, freed when replaced); the pointer is
//   cleared before its own mapping is freed;
// - connection changes post one asynchronous event (subtype 75) each:
//   "gamepad discovered" or "gamepad lost" with "pad_index".
//
// Button codes: below 0x1000 a button index; 0x1000 reads axis (code without
// 0x1000/0x2000/0x4000) as a button, its negative half with 0x2000. Axis
// codes: an axis index; 0x8000 negates; 0x1000 reads button (code without
// 0x1000) as an axis.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

struct GamepadMapping;

constexpr int kGamepadSlots = 32;
constexpr int32_t kGamepadAsyncSubtype = 75;

class CGamepad {
public:
    CGamepad(int buttons, int axes);
    ~CGamepad();
    CGamepad(const CGamepad&) = delete;
    CGamepad& operator=(const CGamepad&) = delete;

    void Resize(int buttons, int axes, int hats);
    void SetDescription(const char* text);
    void Update(const float* buttons, const float* axes, const int32_t* hats);
    void SetConnected(bool state);

    bool ButtonDown(int code) const;
    bool ButtonPressed(int code) const;
    bool ButtonReleased(int code) const;
    float ButtonValue(int code) const;
    float AxisValue(int code) const;
    int32_t HatValue(int index) const;
    int ButtonCount() const { return connected ? buttonCount : 0; }
    int AxisCount() const { return connected ? axisCount : 0; }
    int HatCount() const { return connected ? hatCount : 0; }
    void SetVibration(float left, float right);

    void SetMappingFromGuid(const uint8_t guid[16]);
    void SetMappingFromString(const char* text);
    void RemoveMapping();
    const GamepadMapping* Mapping() const { return mapping; }
    const char* Guid() const { return guid; }

    bool connected = false;
    int buttonCount = 0, axisCount = 0, hatCount = 0;
    float threshold = 0.5f;
    float deadZone = 0.0f;
    float vibrationLeft = 0.0f, vibrationRight = 0.0f;
    char description[512] = {};

private:
    // Current (true) or previous value of a button code, through the axes
    // for the axis-as-button forms.
    float CodeValue(int code, bool current) const;
    void DropMapping();

    std::vector<float> buttons_, previousButtons_, axes_, previousAxes_;
    std::vector<int32_t> hats_, previousHats_;
    GamepadMapping* mapping = nullptr;
    char* guid = nullptr;
};

// ---- the table -------------------------------------------------------------------------------

void SetGamepadCount(int count);
int Gamepad_Count();
CGamepad* Gamepad_At(int index);  // null out of range or empty
void Gamepad_SetAt(int index, CGamepad* pad);
int Gamepad_IndexOf(const CGamepad* pad);  // -1 when not in the table
// Posts "gamepad discovered" for every connected pad (after a game restart).
void Gamepad_AnnounceConnected();
// The event poster; tests record through it (default: a ds_map posted with
// subtype 75).
extern void (*g_GamepadPostEvent)(const char* type, int padIndex);

// Script constants 0x8001..0x8010 to buttons 0..15, 0x8011..0x8014 to axes
// 0..3; every other value passes unchanged.
int Gamepad_MapButton(int code);
int Gamepad_MapAxis(int code);

// ---- the evdev back end ----------------------------------------------------------------------

class GamepadDeviceLayer;
// The layer devices are read through (null: the Linux event devices) and
// the directory of "event%d" (default "/dev/input").
void Gamepad_SetDeviceLayer(GamepadDeviceLayer* layer);
void Gamepad_SetDeviceRoot(const char* root);
void Gamepad_InitEvdev();
void Gamepad_Update();  // once per step (IO_StartStep)
void Gamepad_Shutdown();
bool Gamepad_IsSupported();
