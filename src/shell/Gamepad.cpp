/*
 * Keeps the gamepad table, a vector of CGamepad pointers made on first use, and the per-pad state
 * that the built-ins read. A back end fills each pad every step through Resize and Update. Update
 * moves the current button, axis and hat values into the previous copies before it stores new
 * ones, so the pressed and released tests compare two consecutive steps. SetConnected posts a
 * discovered or lost event through g_GamepadPostEvent, and on loss it zeroes every value. Flag
 * bits in button and axis codes send a read to the other kind of control. A pad frees a mapping on
 * replacement only when that mapping is not a list node.
 */
#include "shell/Gamepad.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "containers/Async_Events.h"
#include "containers/DS_Builtins.h"
#include "containers/DS_Slots.h"
#include "foundation/Support_Console.h"
#include "shell/Gamepad_Mapping.h"

namespace {

// Made on first use and never destroyed: a process that ends without IO_End
// (runscript) leaves its pads reachable rather than leaked.
std::vector<CGamepad*>& Pads()
{
    static auto* pads = new std::vector<CGamepad*>;
    return *pads;
}

// The same bit means different things in the two code spaces: 0x1000 is axis-as-button for button
// codes and button-as-axis for axis codes. The index mask clears 0x1000, 0x2000 and 0x4000, so
// button code 0x3003 reads the negative half of axis 3.
constexpr int kAxisAsButton = 0x1000, kNegativeHalf = 0x2000, kAxisIndexMask = ~(0x1000 | 0x2000 | 0x4000);
constexpr int kButtonAsAxis = 0x1000, kNegateAxis = 0x8000;

void PostEvent(const char* type, int padIndex)
{
    // DsLock covers the whole scope, so the map is created, filled and posted under the lock.
    DsLock ds;
    const int32_t map = DsMapCreate(256);
    DsMapAddString(map, "event_type", type);
    DsMapAddReal(map, "pad_index", padIndex);
    PostAsyncEvent(map, kGamepadAsyncSubtype);
}

template <typename T>
void ResizeKeeping(std::vector<T>& v, int count)
{
    // Resizes only when the count differs. Existing elements are kept, new ones are zero-filled,
    // and a negative count gives an empty vector.
    if (static_cast<int>(v.size()) != count)
        v.resize(static_cast<size_t>(std::max(count, 0)), T{});
}

} // namespace

// A plain pointer so tests can replace the poster. Every caller checks it for null first.
void (*g_GamepadPostEvent)(const char* type, int padIndex) = PostEvent;

CGamepad::CGamepad(int buttons, int axes)
{
    // The pad starts with no hats, disconnected, with all values zero.
    Resize(buttons, axes, 0);
}

CGamepad::~CGamepad()
{
    // Frees the mapping only if the pad owns it. The guid text came from new[].
    DropMapping();
    delete[] guid;
}

void CGamepad::Resize(int buttons, int axes, int hats)
{
    // Negative counts become 0, so Resize(-3, 4, 2) gives 0 buttons, 4 axes and 2 hats.
    buttonCount = std::max(buttons, 0);
    axisCount = std::max(axes, 0);
    hatCount = std::max(hats, 0);
    ResizeKeeping(buttons_, buttonCount);
    ResizeKeeping(previousButtons_, buttonCount);
    ResizeKeeping(axes_, axisCount);
    ResizeKeeping(previousAxes_, axisCount);
    ResizeKeeping(hats_, hatCount);
    ResizeKeeping(previousHats_, hatCount);
}

void CGamepad::SetDescription(const char* text)
{
    // Returns early when the first 511 characters already match, so a repeated call with the same
    // name leaves the buffer untouched.
    if (text == nullptr || std::strncmp(description, text, sizeof description - 1) == 0)
        return;
    // 511 characters and the terminator.
    std::strncpy(description, text, sizeof description - 1);
    description[sizeof description - 1] = '\0';
}

void CGamepad::Update(const float* buttons, const float* axes, const int32_t* hats)
{
    // The previous copies are taken before anything is written. A null array therefore leaves
    // current equal to previous, so no edge is reported for that kind of control.
    previousButtons_ = buttons_;
    if (axisCount > 0)
        previousAxes_ = axes_;
    // Each non-null array must hold at least buttonCount, axisCount or hatCount entries.
    if (buttons != nullptr)
        std::copy(buttons, buttons + buttonCount, buttons_.begin());
    if (axes != nullptr && axisCount > 0)
        std::copy(axes, axes + axisCount, axes_.begin());
    previousHats_ = hats_;
    if (hats != nullptr && hatCount > 0)
        std::copy(hats, hats + hatCount, hats_.begin());
}

void CGamepad::SetConnected(bool state)
{
    // Posts only on a real change, so calling SetConnected(false) on a pad that is already
    // disconnected stays silent. The index is -1 for a pad that is not in the table.
    const bool changed = state != connected;
    connected = state;
    if (changed && g_GamepadPostEvent != nullptr)
        g_GamepadPostEvent(state ? "gamepad discovered" : "gamepad lost", Gamepad_IndexOf(this));
    // Clearing both the current and previous values means a reconnect starts from zeros, so no
    // press or release comes from stale state.
    if (!state) {
        for (auto* v : {&buttons_, &previousButtons_, &axes_, &previousAxes_})
            std::fill(v->begin(), v->end(), 0.0f);
        std::fill(hats_.begin(), hats_.end(), 0);
        std::fill(previousHats_.begin(), previousHats_.end(), 0);
    }
}

float CGamepad::CodeValue(int code, bool current) const
{
    // With deadZone 0.2, code 0x1001 reads 0.5 from axis 1 when it is at 0.5 and 0 when it is at
    // 0.1. Code 0x3001 reads 0.7 when the axis is at -0.7. Unlike AxisValue, the value is not
    // rescaled past the dead zone.
    if (code < 0 || !connected)
        return 0.0f;
    if ((code & kAxisAsButton) == 0) {
        if (code >= buttonCount)
            return 0.0f;
        return current ? buttons_[static_cast<size_t>(code)] : previousButtons_[static_cast<size_t>(code)];
    }
    const int index = code & kAxisIndexMask;
    if (index >= axisCount)
        return 0.0f;
    const float v = current ? axes_[static_cast<size_t>(index)] : previousAxes_[static_cast<size_t>(index)];
    if ((code & kNegativeHalf) != 0)
        return v < -deadZone ? std::fabs(v) : 0.0f;
    return v > deadZone ? v : 0.0f;
}

bool CGamepad::ButtonDown(int code) const
{
    // Down means the current value is at or above threshold, which is 0.5 by default.
    return connected && code >= 0 && CodeValue(code, true) >= threshold;
}

bool CGamepad::ButtonPressed(int code) const
{
    // True for exactly one Update: this step is at or above threshold and the last step was below
    // it.
    return connected && code >= 0 && CodeValue(code, true) >= threshold && CodeValue(code, false) < threshold;
}

bool CGamepad::ButtonReleased(int code) const
{
    // The reverse edge: this step is below threshold and the last step was at or above it.
    return connected && code >= 0 && CodeValue(code, true) < threshold && CodeValue(code, false) >= threshold;
}

float CGamepad::ButtonValue(int code) const
{
    return CodeValue(code, true);
}

float CGamepad::AxisValue(int code) const
{
    if (code < 0 || !connected)
        return 0.0f;
    // Button-as-axis returns the raw button value. It skips both the dead zone and negation.
    if ((code & kButtonAsAxis) != 0) {
        const int index = code & ~kButtonAsAxis;
        return index < buttonCount ? buttons_[static_cast<size_t>(index)] : 0.0f;
    }
    float sign = 1.0f;
    if ((code & kNegateAxis) != 0) {
        sign = -1.0f;
        code &= ~kNegateAxis;
    }
    if (code >= axisCount)
        return 0.0f;
    float v = axes_[static_cast<size_t>(code)];
    const float dz = deadZone;
    // Values inside the dead zone become 0, and the rest are mapped linearly from dz..1 onto 0..1
    // with the sign kept. For dz 0.2 and v -0.6, (0.6-0.2)/0.8 = 0.5, so the result is -0.5, or
    // 0.5 with 0x8000. A dead zone of 1 or more gives 0 or ±1.
    if (dz > 0.0f) {
        if (std::fabs(v) < dz)
            v = 0.0f;
        else if (dz >= 1.0f)
            v = v >= 0.0f ? 1.0f : -1.0f;
        else
            v = (v >= 0.0f ? 1.0f : -1.0f) * (std::fabs(v) - dz) / (1.0f - dz);
    }
    return sign * v;
}

int32_t CGamepad::HatValue(int index) const
{
    return connected && index >= 0 && index < hatCount ? hats_[static_cast<size_t>(index)] : 0;
}

void CGamepad::SetVibration(float left, float right)
{
    // Only stores the clamped strengths.
    vibrationLeft = std::clamp(left, 0.0f, 1.0f);
    vibrationRight = std::clamp(right, 0.0f, 1.0f);
}

void CGamepad::DropMapping()
{
    // The pointer is cleared before the free, so the pad never holds a freed node. Nodes with
    // listFlag set belong to the mapping list and are left alone.
    GamepadMapping* old = mapping;
    mapping = nullptr;
    if (old != nullptr && !old->listFlag)
        GamepadMapping_Free(old);
}

void CGamepad::SetMappingFromGuid(const uint8_t bytes[16])
{
    DropMapping();
    delete[] guid;
    // 33 bytes, the same buffer size the back end gives Gamepad_GuidText.
    guid = new char[33];
    Gamepad_GuidText(bytes, guid);
    // The lookup can return null. The pad then has no mapping and the back end reads it raw.
    mapping = Gamepad_FindMapping(bytes);
}

void CGamepad::SetMappingFromString(const char* text)
{
    DropMapping();
    // A parsed line is the pad's own, so the next DropMapping frees it.
    mapping = GamepadMapping_ParseLine(text);
}

void CGamepad::RemoveMapping()
{
    DropMapping();
}

// ---- the table -------------------------------------------------------------------------------

void SetGamepadCount(int count)
{
    // Growing adds null slots. Shrinking drops the trailing pointers without deleting them, so
    // callers delete those pads first, as Gamepad_Shutdown does.
    g_pConsole->Output("Attempting to set gamepadcount to %d\n", count);
    if (count < 0 || count == static_cast<int>(Pads().size()))
        return;
    Pads().resize(static_cast<size_t>(count), nullptr);
}

int Gamepad_Count()
{
    return static_cast<int>(Pads().size());
}

CGamepad* Gamepad_At(int index)
{
    return index >= 0 && index < Gamepad_Count() ? Pads()[static_cast<size_t>(index)] : nullptr;
}

void Gamepad_SetAt(int index, CGamepad* pad)
{
    // Writes out of range are ignored.
    if (index >= 0 && index < Gamepad_Count())
        Pads()[static_cast<size_t>(index)] = pad;
}

int Gamepad_IndexOf(const CGamepad* pad)
{
    // Linear scan that returns the first matching slot.
    for (size_t i = 0; i < Pads().size(); ++i)
        if (Pads()[i] == pad)
            return static_cast<int>(i);
    return -1;
}

void Gamepad_AnnounceConnected()
{
    // Skips empty slots and disconnected pads, and posts nothing when the poster is null.
    for (size_t i = 0; i < Pads().size(); ++i)
        if (Pads()[i] != nullptr && Pads()[i]->connected && g_GamepadPostEvent != nullptr)
            g_GamepadPostEvent("gamepad discovered", static_cast<int>(i));
}

int Gamepad_MapButton(int code)
{
    // 0x8005 becomes button 4, and in Gamepad_MapAxis 0x8012 becomes axis 1.
    return code >= 0x8001 && code <= 0x8010 ? code - 0x8001 : code;
}

int Gamepad_MapAxis(int code)
{
    return code >= 0x8011 && code <= 0x8014 ? code - 0x8011 : code;
}
