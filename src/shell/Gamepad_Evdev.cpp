// The evdev back end of the gamepad table: event device i feeds slot i.
//
// Only joysticks become pads: a device must have key and absolute events with
// both the X and Y axes, and not be on the reject list (tablets and the like
// that look like joysticks). Anything else, keyboards included, is closed at
// once and left alone until its path goes away, so the runner never reads
// keys typed for other programs. Devices are opened read-only, non-blocking
// and close-on-exec, and never grabbed.
//
// Closed slots are tried in rotation, one per step, so a device plugged in
// while the game runs is found within 32 steps; a slot whose path vanished
// is closed and its pad disconnected.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Support_Console.h"
#include "shell/Gamepad.h"
#include "shell/Gamepad_Device.h"
#include "shell/Gamepad_Mapping.h"

namespace {

// Four hats, each an X/Y pair of codes from ABS_HAT0X to ABS_HAT3Y.
constexpr int kHats = 4;
constexpr int kStandardButtons = 17, kStandardAxes = 4;
constexpr int kFirstJoystickButton = 0x120;  // BTN_JOYSTICK: joystick buttons are numbered first
constexpr int kReadRounds = 64;              // at most 64 × 32 events drained per slot and step

// Coefficients precomputed per absolute code for Correct. used is false when the range is empty,
// meaning minimum equals maximum.
struct Correction {
    bool used;
    int32_t coef0, coef1, coef2;
};

// Back-end state for one event device. Its index is both the table slot and the number in
// "event%d".
struct EvdevSlot {
    int fd = -1;
    bool rejected = false;  // not a joystick: left closed until its path goes away
    // False after each probe, so the first ReadEvents seeds the axes from the device's current
    // values before it drains events.
    bool axesRead = false;
    std::string path, name;
    uint8_t guid[16] = {};
    int buttonCount = 0, axisCount = 0, hatCount = 0;
    // The X (0) and Y (1) component of each hat, stored as 0 negative, 1 centred or 2 positive.
    // SetUpLayout sets both to 1.
    int hatComponent[kHats][2] = {};
    // Filled with -1 and then assigned by SetUpLayout. Only codes the device reports get an index.
    int buttonMap[kKeyCount];  // button index per key code, -1 none
    int axisMap[kAbsCount];    // axis index per absolute code, -1 none
    Correction correction[kAbsCount] = {};
    // One entry per button index: the last key value, clamped to 0..2.
    std::vector<uint8_t> buttonState;
    // Corrected axis values, kept in the int16 range by Correct.
    std::vector<int16_t> axisValue;
    int32_t hatValue[kHats] = {};
};

struct RejectedDevice {
    uint16_t vendor, product;
};

// Devices with joystick-like capabilities that are not game controllers.
const RejectedDevice kRejected[] = {
    {0x045e, 0x009d}, {0x045e, 0x00b0}, {0x045e, 0x00b4}, {0x045e, 0x0730}, {0x045e, 0x0745}, {0x045e, 0x0748},
    {0x045e, 0x0750}, {0x045e, 0x0768}, {0x045e, 0x0773}, {0x045e, 0x07a5}, {0x045e, 0x07b2}, {0x045e, 0x0800},
    {0x056a, 0x0010}, {0x056a, 0x0011}, {0x056a, 0x0012}, {0x056a, 0x0013}, {0x056a, 0x0014}, {0x056a, 0x0015},
    {0x056a, 0x0016}, {0x056a, 0x0017}, {0x056a, 0x0018}, {0x056a, 0x0019}, {0x056a, 0x00d1}, {0x09da, 0x054f},
    {0x09da, 0x3043}, {0x09da, 0x31b5}, {0x09da, 0x3997}, {0x09da, 0x3f8b}, {0x09da, 0x51f4}, {0x09da, 0x5589},
    {0x09da, 0x7b22}, {0x09da, 0x7f2d}, {0x09da, 0x8090}, {0x09da, 0x9066}, {0x09da, 0x9090}, {0x09da, 0x90c0},
    {0x09da, 0xf012}, {0x09da, 0xf32a}, {0x09da, 0xf613}, {0x09da, 0xf624}, {0x1d57, 0xad03}, {0x1e7d, 0x2e4a},
    {0x20a0, 0x422d}, {0x2516, 0x001f}, {0x2516, 0x0028},
};

// Indexed by y component × 3 + x component (0 negative, 1 centred, 2 positive).
constexpr int32_t kHatTable[9] = {9, 1, 3, 8, 0, 2, 12, 4, 6};

// One entry per table slot. The pads themselves live in the gamepad table.
EvdevSlot g_Slots[kGamepadSlots];
// Null selects the Linux devices, and tests install their own layer here.
GamepadDeviceLayer* g_Layer = nullptr;
std::string g_Root = "/dev/input";
// Counts Update calls. Its value modulo 32 picks the single closed slot retried in that step.
uint32_t g_PollCounter = 0;

GamepadDeviceLayer* Layer()
{
    return g_Layer != nullptr ? g_Layer : Gamepad_LinuxDevices();
}

bool Rejected(uint16_t vendor, uint16_t product)
{
    for (const RejectedDevice& r : kRejected)
        if (r.vendor == vendor && r.product == product)
            return true;
    return false;
}

// Works on twice the value so the centre can be tested against the coefficients without halving.
// Inside the flat band the result is 0, and outside it the result is scaled by coef2 with 13 bits
// dropped. With minimum 0, maximum 255 and flat 0, coef0 = coef1 = 255 and coef2 = 2^28/255 =
// 1052688. Then v 255 gives 32767, v 128 gives 128 and v 0 gives -32768. An axis with used false
// passes through unchanged.
int32_t Correct(const Correction& c, int32_t v)
{
    int64_t result = v;
    if (c.used) {
        const int64_t w = 2 * static_cast<int64_t>(v);
        if (w <= c.coef0)
            result = ((w - c.coef0) * c.coef2) >> 13;
        else if (w < c.coef1)
            result = 0;
        else
            result = ((w - c.coef1) * c.coef2) >> 13;
    }
    // Clamped because the result is stored in int16_t.
    return static_cast<int32_t>(std::clamp<int64_t>(result, -32768, 32767));
}

void BuildGuid(EvdevSlot& s, const GamepadDeviceId& id)
{
    // The bus type goes little-endian into bytes 0-1. If vendor and product are both nonzero,
    // vendor, product and version go to bytes 4, 8 and 12; otherwise bytes 4-15 take up to 12
    // bytes of the name. Every other byte stays zero.
    std::memset(s.guid, 0, sizeof s.guid);
    auto word = [&](int at, uint16_t v) {
        s.guid[at] = static_cast<uint8_t>(v & 0xff);
        s.guid[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    word(0, id.bustype);
    if (id.vendor != 0 && id.product != 0) {
        word(4, id.vendor);
        word(8, id.product);
        word(12, id.version);
    } else {
        std::strncpy(reinterpret_cast<char*>(s.guid + 4), s.name.c_str(), 12);
    }
}

// Classifies the opened device; false (nothing set up) for a non-joystick.
bool IsJoystick(EvdevSlot& s, GamepadDeviceLayer* layer)
{
    // Buffers are sized to the bit counts in the header. Bits returns -1 when a query fails.
    uint8_t ev[kEvCount / 8] = {}, key[kKeyCount / 8] = {}, abs[kAbsCount / 8] = {};
    const int nEv = layer->Bits(s.fd, 0, ev, sizeof ev);
    const int nKey = layer->Bits(s.fd, kEvKey, key, sizeof key);
    const int nAbs = layer->Bits(s.fd, kEvAbs, abs, sizeof abs);
    if (nEv < 0 || nKey < 0 || nAbs < 0) {
        g_pConsole->Output("Something not big enough 1 : nEVBIT=%d, nKEYBIT=%d, nABSBIT=%d\n", nEv, nKey, nAbs);
        return false;
    }
    // A joystick needs key and absolute events and both the X and Y axes; this test keeps
    // keyboards and mice out.
    if (!Gamepad_TestBit(ev, sizeof ev, kEvKey) || !Gamepad_TestBit(ev, sizeof ev, kEvAbs) ||
        !Gamepad_TestBit(abs, sizeof abs, kAbsX) || !Gamepad_TestBit(abs, sizeof abs, kAbsY)) {
        g_pConsole->Output("Something not big enough 2\n");
        return false;
    }
    char name[128] = {};
    if (!layer->Name(s.fd, name, sizeof name)) {
        g_pConsole->Output("Nae name\n");
        return false;
    }
    name[sizeof name - 1] = '\0';
    GamepadDeviceId id {};
    if (!layer->Id(s.fd, &id)) {
        g_pConsole->Output("no EBIOCGID\n");
        return false;
    }
    // Rejected devices return false with no message. The caller then marks the slot rejected.
    if (Rejected(id.vendor, id.product))
        return false;
    std::printf("Joystick: %s, bustype = %d, vendor = 0x%.4x, product = 0x%.4x, version = %d\n", name, id.bustype,
                id.vendor, id.product, id.version);
    // The name must be stored before BuildGuid, which copies it into the GUID when vendor or
    // product is zero.
    s.name = name;
    BuildGuid(s, id);
    char text[33];
    Gamepad_GuidText(s.guid, text);
    g_pConsole->Output("looks like a joystick with guid : %s\n", text);
    return true;
}

void PrintValues(const GamepadAbsInfo& info)
{
    std::printf("Values = { %d, %d, %d, %d, %d }\n", info.value, info.minimum, info.maximum, info.fuzz, info.flat);
}

void SetUpLayout(EvdevSlot& s, GamepadDeviceLayer* layer)
{
    // Everything is reset first, so a failed bit query leaves a pad with no controls rather than
    // an old layout.
    std::fill(std::begin(s.buttonMap), std::end(s.buttonMap), -1);
    std::fill(std::begin(s.axisMap), std::end(s.axisMap), -1);
    std::fill(std::begin(s.correction), std::end(s.correction), Correction{});
    s.buttonCount = s.axisCount = s.hatCount = 0;
    uint8_t key[kKeyCount / 8] = {}, abs[kAbsCount / 8] = {}, rel[kRelCount / 8] = {};
    if (layer->Bits(s.fd, kEvKey, key, sizeof key) >= 0 && layer->Bits(s.fd, kEvAbs, abs, sizeof abs) >= 0 &&
        layer->Bits(s.fd, kEvRel, rel, sizeof rel) >= 0) {
        auto addButton = [&](int code) {
            if (!Gamepad_TestBit(key, sizeof key, code))
                return;
            std::printf("Joystick has button: 0x%x\n", code);
            s.buttonMap[code] = s.buttonCount++;
        };
        // Joystick-range codes get the lowest indices, then the codes below them. For a device
        // with keys 0x10, 0x120 and 0x130, the result is 0x120→0, 0x130→1 and 0x10→2.
        for (int code = kFirstJoystickButton; code < kKeyCount; ++code)
            addButton(code);
        for (int code = 0; code < kFirstJoystickButton; ++code)
            addButton(code);
        for (int code = 0; code < kAbsCount; ++code) {
            GamepadAbsInfo info {};
            // Hat codes are skipped here because they become hats below. Codes the device lacks,
            // or whose info cannot be read, get no axis.
            if ((code >= kAbsHat0X && code <= kAbsHat3Y) || !Gamepad_TestBit(abs, sizeof abs, code) ||
                !layer->AbsInfo(s.fd, code, &info))
                continue;
            std::printf("Joystick has absolute axis: 0x%.2x\n", code);
            PrintValues(info);
            s.axisMap[code] = s.axisCount++;
            Correction& c = s.correction[code];
            c.used = info.minimum != info.maximum;
            const int64_t flat2 = 2 * static_cast<int64_t>(info.flat);
            const int64_t sum = static_cast<int64_t>(info.minimum) + info.maximum;
            // Clamped because the sum plus or minus twice the flat can leave the int32 range.
            c.coef0 = static_cast<int32_t>(std::clamp<int64_t>(sum - flat2, INT32_MIN, INT32_MAX));
            c.coef1 = static_cast<int32_t>(std::clamp<int64_t>(sum + flat2, INT32_MIN, INT32_MAX));
            const int64_t divisor = static_cast<int64_t>(info.maximum) - info.minimum - 2 * flat2;
            // coef2 = 2^28/(maximum - minimum - 4·flat). A zero divisor gives coef2 0, so every
            // value outside the flat band corrects to 0.
            c.coef2 = divisor != 0 ? static_cast<int32_t>((int64_t{1} << 28) / divisor) : 0;
        }
        // A hat counts when either of its codes is present and the X code's info can be read.
        for (int h = 0; h < kHats; ++h) {
            GamepadAbsInfo info {};
            const int code = kAbsHat0X + 2 * h;
            if ((Gamepad_TestBit(abs, sizeof abs, code) || Gamepad_TestBit(abs, sizeof abs, code + 1)) &&
                layer->AbsInfo(s.fd, code, &info)) {
                std::printf("Joystick has hat %d\n", h);
                PrintValues(info);
                ++s.hatCount;
            }
        }
    }
    // Components start centred, and every hat value starts at 0.
    for (auto& hc : s.hatComponent)
        hc[0] = hc[1] = 1;
    s.buttonState.assign(static_cast<size_t>(s.buttonCount), 0);
    s.axisValue.assign(static_cast<size_t>(s.axisCount), 0);
    std::fill(std::begin(s.hatValue), std::end(s.hatValue), 0);
    // Forces RereadAxes on the next ReadEvents.
    s.axesRead = false;
}

void CloseSlot(EvdevSlot& s)
{
    // Closes only a valid descriptor. An fd of -1 marks the slot closed.
    if (s.fd >= 0)
        Layer()->Close(s.fd);
    s.fd = -1;
}

// Opens "<root>/event<i>". If the open fails, fd stays -1 and the slot is not marked rejected, so
// the rotation tries it again. A non-joystick is closed and marked rejected. A joystick gets its
// layout and a description taken from the mapping name or the device name, and stays disconnected
// until Gamepad_Update sees its path.
void OpenAndProbe(int i, CGamepad* pad)
{
    EvdevSlot& s = g_Slots[i];
    char path[4096];
    std::snprintf(path, sizeof path, "%s/event%d", g_Root.c_str(), i);
    s.path = path;
    GamepadDeviceLayer* layer = Layer();
    s.fd = layer->Open(path);
    if (s.fd < 0)
        return;
    g_pConsole->Output("GAMEPAD: Enumerating %d\n", s.fd);
    if (!IsJoystick(s, layer)) {
        g_pConsole->Output("!!!!!Hmmmm we don't think this is a joystick!!!!!\n");
        CloseSlot(s);
        s.rejected = true;
        return;
    }
    if (Gamepad_FindMapping(s.guid) == nullptr)
        g_pConsole->Output("Unable to find mapping for device \"%s\"\n", s.name.c_str());
    SetUpLayout(s, layer);
    // The pad keeps its current hat count here. Each Update resizes it again to the slot's counts.
    pad->Resize(s.buttonCount, s.axisCount, pad->hatCount);
    const GamepadMapping* mapping = Gamepad_FindMapping(s.guid);
    pad->SetDescription(mapping != nullptr ? mapping->name : s.name.c_str());
    // Posts "gamepad lost" only if the pad was still connected.
    pad->SetConnected(false);
}

// Seeds the axes from the device's current absolute values, both on first read and after
// SYN_DROPPED. Hat codes and axes with an empty range are skipped.
void RereadAxes(EvdevSlot& s)
{
    GamepadDeviceLayer* layer = Layer();
    for (int code = 0; code < kAbsCount; ++code) {
        GamepadAbsInfo info {};
        if ((code >= kAbsHat0X && code <= kAbsHat3Y) || !s.correction[code].used || !layer->AbsInfo(s.fd, code, &info))
            continue;
        const int32_t value = Correct(s.correction[code], info.value);
        const int index = s.axisMap[code];
        std::printf("Joystick : Re-read Axis %d (%d) val= %d\n", index, code, value);
        if (index >= 0 && index < s.axisCount)
            s.axisValue[static_cast<size_t>(index)] = static_cast<int16_t>(value);
    }
}

void ReadEvents(EvdevSlot& s)
{
    if (!s.axesRead) {
        RereadAxes(s);
        s.axesRead = true;
    }
    GamepadDeviceLayer* layer = Layer();
    GamepadInputEvent events[32];
    for (int round = 0; round < kReadRounds; ++round) {
        // The min guards against a layer that reports more than the buffer holds.
        const int count = std::min(layer->Read(s.fd, events, 32), 32);
        if (count <= 0)
            break;
        for (int e = 0; e < count; ++e) {
            const GamepadInputEvent& ev = events[e];
            // Events were lost, so the axes are re-read from the device. Buttons and hats keep
            // their last values.
            if (ev.type == kEvSyn && ev.code == kSynDropped) {
                std::printf("Event SYN_DROPPED detected\n");
                RereadAxes(s);
            } else if (ev.type == kEvKey && ev.code < kKeyCount) {
                const int index = s.buttonMap[ev.code];
                if (index >= 0 && index < s.buttonCount)
                    s.buttonState[static_cast<size_t>(index)] = static_cast<uint8_t>(std::clamp(ev.value, 0, 2));
            } else if (ev.type == kEvAbs && ev.code >= kAbsHat0X && ev.code <= kAbsHat3Y) {
                // Code 0x13 is hat 1, axis 1 (Y).
                const int hat = (ev.code - kAbsHat0X) / 2;
                const int axis = (ev.code - kAbsHat0X) % 2;
                const int state = ev.value < 0 ? 0 : ev.value == 0 ? 1 : 2;
                // Recomputed only on a change. Only hats below hatCount get a value.
                if (state != s.hatComponent[hat][axis]) {
                    s.hatComponent[hat][axis] = state;
                    if (hat < s.hatCount)
                        s.hatValue[hat] = kHatTable[s.hatComponent[hat][1] * 3 + s.hatComponent[hat][0]];
                }
            } else if (ev.type == kEvAbs && ev.code < kAbsCount) {
                const int index = s.axisMap[ev.code];
                if (index >= 0 && index < s.axisCount)
                    s.axisValue[static_cast<size_t>(index)] =
                        static_cast<int16_t>(Correct(s.correction[ev.code], ev.value));
            }
        }
    }
}

float HatBit(const EvdevSlot& s, const GamepadBinding& b)
{
    // 1 when the hat's current value shares any bit with the binding's mask.
    return b.index >= 0 && b.index < s.hatCount && (s.hatValue[b.index] & b.hatMask) != 0 ? 1.0f : 0.0f;
}

void ApplyMapping(CGamepad* pad, const GamepadMapping* m, const EvdevSlot& s)
{
    // Marks raw controls already consumed by a binding, so the leftover pass below does not add
    // them twice.
    std::vector<bool> buttonUsed(static_cast<size_t>(s.buttonCount)), axisUsed(static_cast<size_t>(s.axisCount));
    auto validButton = [&](const GamepadBinding& b) { return b.index >= 0 && b.index < s.buttonCount; };
    auto validAxis = [&](const GamepadBinding& b) { return b.index >= 0 && b.index < s.axisCount; };
    std::vector<float> buttons, axes;
    for (int slot = 0; slot < kGamepadBindingCount; ++slot) {
        // Binding slots outside the axis range become the pad's buttons, in slot order.
        if (slot >= kBindSlotLeftX && slot < kBindSlotBack)
            continue;
        const GamepadBinding& b = m->bindings[slot];
        float v = 0.0f;
        if (b.kind == kBindHat) {
            v = HatBit(s, b);
        } else if (b.kind == kBindButton && validButton(b)) {
            v = s.buttonState[static_cast<size_t>(b.index)] != 0 ? 1.0f : 0.0f;
            buttonUsed[static_cast<size_t>(b.index)] = true;
        } else if (b.kind == kBindAxis && validAxis(b)) {
            // An axis bound as a button maps -1..1 onto 0..1, so 16384 gives 0.75. Such an axis is
            // not marked used, so it also appears among the leftover axes.
            v = (s.axisValue[static_cast<size_t>(b.index)] / 32768.0f + 1.0f) / 2.0f;
        }
        buttons.push_back(v);
    }
    for (int slot = kBindSlotLeftX; slot < kBindSlotBack; ++slot) {
        const GamepadBinding& b = m->bindings[slot];
        float v = 0.0f;
        if (b.kind == kBindAxis && validAxis(b)) {
            v = s.axisValue[static_cast<size_t>(b.index)] / 32768.0f;
            axisUsed[static_cast<size_t>(b.index)] = true;
        } else if (b.kind == kBindButton && validButton(b)) {
            // A button bound to an axis gives its raw state, 0 to 2.
            v = s.buttonState[static_cast<size_t>(b.index)];
        } else if (b.kind == kBindHat) {
            v = HatBit(s, b);
        }
        axes.push_back(v);
    }
    // Unbound buttons and axes are appended in index order after the mapped ones.
    for (int i = 0; i < s.buttonCount; ++i)
        if (!buttonUsed[static_cast<size_t>(i)])
            buttons.push_back(s.buttonState[static_cast<size_t>(i)]);
    for (int i = 0; i < s.axisCount; ++i)
        if (!axisUsed[static_cast<size_t>(i)])
            axes.push_back(s.axisValue[static_cast<size_t>(i)] / 32768.0f);
    // Resized every step to the counts just assembled, and then refreshed.
    pad->Resize(static_cast<int>(buttons.size()), static_cast<int>(axes.size()), s.hatCount);
    pad->Update(buttons.data(), axes.data(), s.hatValue);
}

void ApplyRaw(CGamepad* pad, const EvdevSlot& s)
{
    std::vector<float> buttons, axes;
    for (uint8_t state : s.buttonState)
        buttons.push_back(state != 0 ? 1.0f : 0.0f);
    // Raw axes map -32768..32767 onto 0..1, so 0 gives 0.5.
    for (int16_t v : s.axisValue)
        axes.push_back((v / 32768.0f + 1.0f) / 2.0f);
    pad->Resize(s.buttonCount, s.axisCount, s.hatCount);
    pad->Update(buttons.data(), axes.data(), s.hatValue);
}

} // namespace

void Gamepad_SetDeviceLayer(GamepadDeviceLayer* layer)
{
    // Takes effect on the next call. Null goes back to the Linux devices.
    g_Layer = layer;
}

void Gamepad_SetDeviceRoot(const char* root)
{
    // Null restores the default root.
    g_Root = root != nullptr ? root : "/dev/input";
}

bool Gamepad_IsSupported()
{
    return true;
}

void Gamepad_InitEvdev()
{
    // Shuts down first, so a second init frees the old pads and closes their descriptors.
    Gamepad_Shutdown();
    g_pConsole->Output("GAMEPAD: Initialising Linux support\n");
    SetGamepadCount(kGamepadSlots);
    g_PollCounter = 0;
    for (int i = 0; i < kGamepadSlots; ++i) {
        g_Slots[i] = EvdevSlot{};
        // Each slot gets a 16-button, 4-axis pad even when no device is present, so Gamepad_At
        // never returns null between init and shutdown.
        auto* pad = new CGamepad(16, 4);
        Gamepad_SetAt(i, pad);
        OpenAndProbe(i, pad);
    }
}

void Gamepad_Update()
{
    // The counter runs before the loop, so on the first step after init it is 1 and slot 1 is the
    // one retried.
    ++g_PollCounter;
    GamepadDeviceLayer* layer = Layer();
    for (int i = 0; i < kGamepadSlots; ++i) {
        CGamepad* pad = Gamepad_At(i);
        if (pad == nullptr)
            continue;
        EvdevSlot& s = g_Slots[i];
        if (s.fd < 0) {
            // Only one closed slot is retried per step. At counter 33, only slot 1 is tried.
            if (g_PollCounter % kGamepadSlots != static_cast<uint32_t>(i))
                continue;
            if (s.rejected) {
                // A rejected device stays closed while its path exists. Once the path goes away,
                // the slot is probed again.
                if (layer->PathExists(s.path.c_str()))
                    continue;
                s.rejected = false;
            }
            OpenAndProbe(i, pad);
            continue;
        }
        // The device is gone, so the slot is closed and the pad disconnected, which posts "gamepad
        // lost".
        if (!layer->PathExists(s.path.c_str())) {
            CloseSlot(s);
            pad->SetConnected(false);
            continue;
        }
        // First step after a probe: the mapping is looked up by GUID, then the pad connects and
        // "gamepad discovered" is posted.
        if (!pad->connected) {
            pad->SetMappingFromGuid(s.guid);
            if (pad->Mapping() != nullptr)
                pad->SetDescription(pad->Mapping()->name);
            pad->SetConnected(true);
        }
        // Events are drained before the pad is refreshed, so the pad's values match this step's
        // device state.
        ReadEvents(s);
        if (pad->Mapping() != nullptr)
            ApplyMapping(pad, pad->Mapping(), s);
        else
            ApplyRaw(pad, s);
    }
}

void Gamepad_Shutdown()
{
    // Pads are deleted without SetConnected, so shutdown posts no lost events. Each destructor
    // frees only a mapping the pad owns.
    for (int i = 0; i < Gamepad_Count(); ++i) {
        delete Gamepad_At(i);
        Gamepad_SetAt(i, nullptr);
    }
    for (EvdevSlot& s : g_Slots) {
        CloseSlot(s);
        s.rejected = false;
    }
    // Skipped when the table is already empty. That avoids the console message when
    // SetGamepadCount would change nothing.
    if (Gamepad_Count() != 0)
        SetGamepadCount(0);
}
