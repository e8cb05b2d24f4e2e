// The device layer under the gamepad back end: the few event-device services
// it needs, so the back end never includes a platform header and tests put a
// scripted source behind it. Gamepad_DeviceM.cpp is the Linux side (evdev
// ioctls on "event%d" files of the device root).
//
// Codes and types follow the kernel's event interface; the constants below
// are checked against it in the Linux unit.
#pragma once

#include <cstdint>

constexpr int kEvSyn = 0x00, kEvKey = 0x01, kEvRel = 0x02, kEvAbs = 0x03;
constexpr int kEvCount = 0x20;
constexpr int kKeyCount = 0x300;  // KEY_CNT
constexpr int kAbsCount = 0x40;   // ABS_CNT
constexpr int kRelCount = 0x10;   // REL_CNT
constexpr int kAbsX = 0x00, kAbsY = 0x01, kAbsHat0X = 0x10, kAbsHat3Y = 0x17;
constexpr int kSynDropped = 3;

struct GamepadAbsInfo {
    int32_t value, minimum, maximum, fuzz, flat, resolution;
};

struct GamepadDeviceId {
    uint16_t bustype, vendor, product, version;
};

struct GamepadInputEvent {
    uint16_t type, code;
    int32_t value;
};

class GamepadDeviceLayer {
public:
    virtual ~GamepadDeviceLayer() = default;
    // Read-only, non-blocking and close-on-exec, never grabbed; -1 on failure.
    virtual int Open(const char* path) = 0;
    virtual void Close(int fd) = 0;
    // The capability bits of an event type (type 0: the event types
    // themselves) into bits[0..size); the bytes written, or -1.
    virtual int Bits(int fd, int type, uint8_t* bits, int size) = 0;
    virtual bool Name(int fd, char* name, int size) = 0;  // NUL-terminated
    virtual bool Id(int fd, GamepadDeviceId* id) = 0;
    virtual bool AbsInfo(int fd, int code, GamepadAbsInfo* info) = 0;
    // Up to max pending events; 0 when none is waiting (or on an error).
    virtual int Read(int fd, GamepadInputEvent* events, int max) = 0;
    virtual bool PathExists(const char* path) = 0;
};

// The Linux event devices.
GamepadDeviceLayer* Gamepad_LinuxDevices();

inline bool Gamepad_TestBit(const uint8_t* bits, int size, int code)
{
    return code >= 0 && code / 8 < size && (bits[code / 8] >> (code % 8) & 1) != 0;
}
