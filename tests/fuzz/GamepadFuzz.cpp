// Fuzz target of the outside bytes the gamepad layer and the raw input file
// read. The first byte picks the path (its value modulo 3):
// - 0: the bytes are controller mapping text (the environment, the save
//   area and scripts hand such text in). Every line the parser accepts is
//   written back and parsed again, and the bindings and the platform must
//   survive the trip;
// - 2: the bytes are records of a "-playback" file, read over the step
//   copy: the flags must come out 0 or 1 and the keyboard string terminated;
// - 3: the bytes are a saved input replay (zlib data), loaded and played
//   frame by frame until its end; frames are read only within the data;
// - 1: the bytes script event devices behind the device layer: a device
//   with random capabilities (keys, axes with their ranges, hats, a bus and
//   ids) and a mapping line, then events and unplugging, stepped through the
//   back end. Nothing may read or write outside the slots' maps and values.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "shell/Gamepad.h"
#include "shell/Gamepad_Mapping.h"
#include "shell/IO_Main.h"
#include "shell/IO_RawRecord.h"
#include "shell/IO_Replay.h"
#include "support/FakeGamepadDevices.h"

namespace {

void Quiet(const char*, int) {}

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool More() const { return p_ < end_; }
    uint8_t U8() { return p_ < end_ ? *p_++ : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
    int32_t S32() { return static_cast<int32_t>(U16() | static_cast<uint32_t>(U16()) << 16); }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

void MappingText(const uint8_t* data, size_t size)
{
    GamepadMapping_ParseText(reinterpret_cast<const char*>(data), size);
    for (const GamepadMapping* m = GamepadMapping_Head(); m != nullptr; m = m->next) {
        const std::string text = GamepadMapping_ToString(m);
        if (text.size() > kGamepadLineMax || std::strlen(m->guid) + std::strlen(m->name) + 2 > kGamepadLineMax)
            continue;
        GamepadMapping* again = GamepadMapping_ParseLine(text.c_str());
        if (again == nullptr || again->platform != (m->platform == 1 || m->platform == 4 || m->platform == 6
                                                        ? m->platform : 0))
            abort();
        for (int i = 0; i < kGamepadBindingCount; ++i) {
            const GamepadBinding& a = m->bindings[i];
            const GamepadBinding& b = again->bindings[i];
            if (a.kind != b.kind || (a.kind != kBindNone && (a.index != b.index || a.hatMask != b.hatMask)))
                abort();
        }
        GamepadMapping_Free(again);
    }
    GamepadMapping_FreeAll();
}

void DeviceStream(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    FakeGamepadDevices fake;
    FakeGamepadDevice& d = fake.devices["/fuzz/event0"];
    d.types = {kEvKey, kEvAbs};
    for (int n = in.U8(); n > 0; --n)
        d.keys.insert(in.U16() % (kKeyCount + 16));
    for (int n = in.U8() % 24; n > 0; --n) {
        GamepadAbsInfo info {in.S32(), in.S32(), in.S32(), 0, in.S32(), 0};
        d.axes[in.U8() % (kAbsCount + 4)] = info;
    }
    d.axes[kAbsX];
    d.axes[kAbsY];
    d.id = {in.U16(), in.U16(), in.U16(), in.U16()};
    std::string line = "03000000341200007856000011010000,Fuzz,";
    for (int n = in.U8() % 32; n > 0; --n)
        line += static_cast<char>(in.U8());
    if ((in.U8() & 1) != 0) {
        d.id = {3, 0x1234, 0x5678, 0x0111};
        GamepadMapping_ParseText(line.data(), line.size());
    }
    Gamepad_SetDeviceLayer(&fake);
    Gamepad_SetDeviceRoot("/fuzz");
    Gamepad_InitEvdev();
    while (in.More()) {
        const uint8_t op = in.U8();
        if (op == 0xff) {
            d.present = !d.present;
        } else {
            for (int n = op % 40; n > 0; --n)
                d.events.push_back({static_cast<uint16_t>(in.U8() % 4), in.U16(), in.S32()});
        }
        Gamepad_Update();
        CGamepad* pad = Gamepad_At(0);
        for (int code : {0, 1, 16, 17, 0x1000, 0x3001, 0x8000})
            (void)(pad->ButtonDown(code) + pad->AxisValue(code) + pad->HatValue(code & 7));
    }
    Gamepad_Shutdown();
    GamepadMapping_FreeAll();
    Gamepad_SetDeviceLayer(nullptr);
}

void RawRecords(const uint8_t* data, size_t size)
{
    for (size_t at = 0; at < size; at += kRawRecordSize) {
        uint8_t record[kRawRecordSize] = {};
        std::memcpy(record, data + at, size - at < kRawRecordSize ? size - at : kRawRecordSize);
        IO_DecodeRawRecord(record, &g_IOState);
        if (g_IOState.keyboard_string[kIOStringMax] != 0)
            abort();
        for (int k = 0; k < kIOKeys; ++k)
            if (g_IOState.keyHeld[k] > 1 || g_IOState.keyPressed[k] > 1 || g_IOState.keyReleased[k] > 1)
                abort();
        for (int d = 0; d < kIODevices; ++d)
            for (int b = 0; b < kIOButtons; ++b)
                if (g_IOState.buttonHeld[d][b] > 1)
                    abort();
    }
}

void ReplayFile(const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    auto* bytes = static_cast<uint8_t*>(KILN_ALLOC(size, false));
    std::memcpy(bytes, data, size);
    if (Replay_LoadBytes(bytes, int64_t(size), "fuzz")) {
        Replay_StartPlayback();
        for (int step = 0; step < 100000 && Replay_Playing(); ++step)
            Replay_PlayFrame();
    }
    Replay_Reset();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    g_GamepadPostEvent = Quiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    switch (data[0] % 4) {
    case 0: MappingText(data + 1, size - 1); break;
    case 1: DeviceStream(data + 1, size - 1); break;
    case 2: RawRecords(data + 1, size - 1); break;
    default: ReplayFile(data + 1, size - 1); break;
    }
    return 0;
}
