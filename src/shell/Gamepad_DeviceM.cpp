// The Linux event devices behind the gamepad device layer.
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "shell/Gamepad_Device.h"

// The back end uses the header's copies of these constants. These checks stop the build if a copy
// ever differs from linux/input.h.
static_assert(kEvKey == EV_KEY && kEvAbs == EV_ABS && kEvRel == EV_REL && kEvCount == EV_CNT);
static_assert(kKeyCount == KEY_CNT && kAbsCount == ABS_CNT && kRelCount == REL_CNT);
static_assert(kAbsHat0X == ABS_HAT0X && kAbsHat3Y == ABS_HAT3Y && kSynDropped == SYN_DROPPED);

namespace {

class LinuxDevices final : public GamepadDeviceLayer {
public:
    int Open(const char* path) override { return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
    void Close(int fd) override { close(fd); }
    int Bits(int fd, int type, uint8_t* bits, int size) override
    {
        // EVIOCGBIT gives the number of bytes written, or -1.
        return ioctl(fd, EVIOCGBIT(type, size), bits);
    }
    bool Name(int fd, char* name, int size) override
    {
        // Asks for at most size-1 bytes, so the terminator always fits after the n bytes copied.
        const int n = ioctl(fd, EVIOCGNAME(size - 1), name);
        if (n < 0)
            return false;
        name[n < size ? n : size - 1] = '\0';
        return true;
    }
    bool Id(int fd, GamepadDeviceId* id) override
    {
        input_id raw {};
        if (ioctl(fd, EVIOCGID, &raw) < 0)
            return false;
        *id = {raw.bustype, raw.vendor, raw.product, raw.version};
        return true;
    }
    bool AbsInfo(int fd, int code, GamepadAbsInfo* info) override
    {
        input_absinfo raw {};
        if (ioctl(fd, EVIOCGABS(code), &raw) < 0)
            return false;
        *info = {raw.value, raw.minimum, raw.maximum, raw.fuzz, raw.flat, raw.resolution};
        return true;
    }
    int Read(int fd, GamepadInputEvent* events, int max) override
    {
        input_event raw[32];
        // Capped to the local buffer; events past 32 stay queued for the next call.
        if (max > 32)
            max = 32;
        const ssize_t got = read(fd, raw, sizeof(input_event) * static_cast<size_t>(max));
        // A -1, including EAGAIN on the non-blocking descriptor when nothing is queued, and a 0
        // both report no events.
        if (got <= 0)
            return 0;
        // Counts whole events only, by dividing the byte count by the event size.
        const int count = static_cast<int>(static_cast<size_t>(got) / sizeof(input_event));
        for (int i = 0; i < count; ++i)
            events[i] = {raw[i].type, raw[i].code, raw[i].value};
        return count;
    }
    bool PathExists(const char* path) override { return access(path, F_OK) == 0; }
};

} // namespace

GamepadDeviceLayer* Gamepad_LinuxDevices()
{
    // One function-local instance, shared by every caller.
    static LinuxDevices devices;
    return &devices;
}
