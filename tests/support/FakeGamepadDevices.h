// A scripted source of event devices behind the gamepad device layer: each
// device has capabilities, a name and id, axis information and a queue of
// pending events, and can appear and vanish while the back end runs. Used by
// the gamepad tests and the device-stream fuzz target.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "shell/Gamepad_Device.h"

// One scripted device, read by the layer's calls while one of its descriptors is open; tests edit
// its fields directly through devices.
struct FakeGamepadDevice {
    bool present = true;
    std::set<int> types = {kEvKey, kEvAbs};
    std::set<int> keys;
    std::map<int, GamepadAbsInfo> axes;  // absolute codes and their information
    std::string name = "Fake Pad";
    GamepadDeviceId id {3, 0x1234, 0x5678, 0x0111};
    std::deque<GamepadInputEvent> events;
    // Makes Bits fail for this device while Name, Id, AbsInfo and Read still answer.
    bool failBits = false;
    int opened = 0;  // successful opens
};

// Hands out descriptors counting up from 100 and maps each to a device path; Bits, Name, Id,
// AbsInfo and Read resolve the descriptor through that map, so they fail or read nothing once it
// is closed.
class FakeGamepadDevices final : public GamepadDeviceLayer {
public:
    // A stick with X and Y (−32768..32767), a hat and the given buttons.
    FakeGamepadDevice& AddPad(const std::string& path, std::vector<int> keys, int flat = 0)
    {
        // Creates the device if the path is new, otherwise adds keys to it; the four axis entries
        // are overwritten on each call.
        FakeGamepadDevice& d = devices[path];
        d.keys.insert(keys.begin(), keys.end());
        d.axes[kAbsX] = {0, -32768, 32767, 0, flat, 0};
        d.axes[kAbsY] = {0, -32768, 32767, 0, flat, 0};
        d.axes[kAbsHat0X] = {0, -1, 1, 0, 0, 0};
        // The code after kAbsHat0X gets the same -1..1 range as the hat's second axis.
        d.axes[kAbsHat0X + 1] = {0, -1, 1, 0, 0, 0};
        return d;
    }
    void Push(const std::string& path, int type, int code, int value)
    {
        // An unknown path creates a present device with no keys or axes; queued events come back
        // from Read in push order.
        devices[path].events.push_back({static_cast<uint16_t>(type), static_cast<uint16_t>(code), value});
    }

    int Open(const char* path) override
    {
        auto it = devices.find(path);
        // A device marked not present refuses new opens, but descriptors already open on it keep
        // working.
        if (it == devices.end() || !it->second.present)
            return -1;
        ++it->second.opened;
        // Descriptors are never reused; closing one does not give its number back.
        const int fd = next_++;
        open_[fd] = path;
        return fd;
    }
    void Close(int fd) override { open_.erase(fd); }
    // Type 0 sets the bits of the device's event types. For example, code 304 sets byte 38, bit 0.
    // Codes past size bytes are dropped, and any other type leaves the array all zero.
    int Bits(int fd, int type, uint8_t* bits, int size) override
    {
        FakeGamepadDevice* d = Find(fd);
        if (d == nullptr || d->failBits)
            return -1;
        std::memset(bits, 0, static_cast<size_t>(size));
        auto set = [&](int code) {
            if (code >= 0 && code / 8 < size)
                bits[code / 8] |= static_cast<uint8_t>(1 << (code % 8));
        };
        if (type == 0)
            for (int t : d->types)
                set(t);
        else if (type == kEvKey)
            for (int k : d->keys)
                set(k);
        else if (type == kEvAbs)
            for (const auto& a : d->axes)
                set(a.first);
        return size;
    }
    bool Name(int fd, char* name, int size) override
    {
        FakeGamepadDevice* d = Find(fd);
        if (d == nullptr)
            return false;
        // Copies at most size - 1 bytes and always writes the terminator, so a long name is cut;
        // size must be at least 1.
        std::strncpy(name, d->name.c_str(), static_cast<size_t>(size - 1));
        name[size - 1] = '\0';
        return true;
    }
    bool Id(int fd, GamepadDeviceId* id) override
    {
        FakeGamepadDevice* d = Find(fd);
        if (d == nullptr)
            return false;
        *id = d->id;
        return true;
    }
    bool AbsInfo(int fd, int code, GamepadAbsInfo* info) override
    {
        FakeGamepadDevice* d = Find(fd);
        if (d == nullptr || d->axes.count(code) == 0)
            return false;
        *info = d->axes[code];
        return true;
    }
    int Read(int fd, GamepadInputEvent* events, int max) override
    {
        FakeGamepadDevice* d = Find(fd);
        int n = 0;
        // An unknown descriptor returns 0, not an error; at most max events leave the front of the
        // queue.
        while (d != nullptr && n < max && !d->events.empty()) {
            events[n++] = d->events.front();
            d->events.pop_front();
        }
        return n;
    }
    bool PathExists(const char* path) override
    {
        auto it = devices.find(path);
        return it != devices.end() && it->second.present;
    }

    int OpenCount() const { return static_cast<int>(open_.size()); }

    std::map<std::string, FakeGamepadDevice> devices;

private:
    FakeGamepadDevice* Find(int fd)
    {
        auto it = open_.find(fd);
        // devices[] inserts a fresh default device if the path was erased from devices while still
        // open.
        return it == open_.end() ? nullptr : &devices[it->second];
    }
    std::map<int, std::string> open_;
    int next_ = 100;
};
