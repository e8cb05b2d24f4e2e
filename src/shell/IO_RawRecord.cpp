/*
 * Turns the step input state into a fixed-size little-endian record and back, and owns the single
 * raw file used to record or play such records. Writer and Reader move a raw pointer through the
 * record in the same field order, so encode and decode must change together. The static_assert
 * keeps the total equal to kRawRecordSize. IO_RawFile_Open installs the read, write and
 * active-query functions into g_IOStepHooks and opens at most one file, for playback or else for
 * recording. After that, IO_ReadRawRecord and IO_WriteRawRecord work directly on g_IOState.
 */
#include "shell/IO_RawRecord.h"

#include <cstdio>
#include <cstring>

#include "foundation/Support_Bytes.h"
#include "foundation/Support_Console.h"
#include "shell/IO_Main.h"

namespace {

// At most one of record or playback is set, and only when a file opened.
struct RawFileState {
    bool record = false;
    bool playback = false;
    std::FILE* file = nullptr;
};
RawFileState g_Raw;

class Writer {
public:
    // Writer has no bounds check; the caller must supply kRawRecordSize bytes.
    explicit Writer(uint8_t* out) : p_(out) {}
    void S32(int32_t v)
    {
        // Writes the low byte first: 0x01020304 goes out as 04 03 02 01.
        const uint32_t u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i)
            *p_++ = static_cast<uint8_t>(u >> (8 * i));
    }
    void S32s(const int32_t* v, int n)
    {
        for (int i = 0; i < n; ++i)
            S32(v[i]);
    }
    void Bytes(const uint8_t* v, size_t n)
    {
        std::memcpy(p_, v, n);
        p_ += n;
    }

private:
    uint8_t* p_;
};

class Reader {
public:
    explicit Reader(const uint8_t* in) : p_(in) {}
    int32_t S32()
    {
        const int32_t v = Bytes_LoadI32(p_);
        p_ += 4;
        return v;
    }
    void S32s(int32_t* v, int n)
    {
        for (int i = 0; i < n; ++i)
            v[i] = S32();
    }
    // Flags stay 0 or 1 whatever the file holds.
    void Flags(uint8_t* v, size_t n)
    {
        // Any nonzero byte reads as 1, so a damaged file cannot give flag values other than 0 or
        // 1.
        for (size_t i = 0; i < n; ++i)
            v[i] = *p_++ != 0 ? 1 : 0;
    }

private:
    const uint8_t* p_;
};

// Counts the fields in write order: the string as kIOStringMax + 1 ints, three key-flag arrays,
// two ints per device, three button-flag arrays, two wheel arrays, two zero words and the mouse
// position. A new field must update this sum and kRawRecordSize together.
static_assert(4 + 4 * (kIOStringMax + 1) + 4 + 4 + 3 * kIOKeys + 2 * 4 * kIODevices + 3 * kIODevices * kIOButtons +
                  2 * kIODevices + 8 + 8 ==
              kRawRecordSize);

} // namespace

void IO_EncodeRawRecord(const IOInputState& s, uint8_t out[kRawRecordSize])
{
    Writer w(out);
    w.S32(s.keyboard_lastchar);
    w.S32s(s.keyboard_string, kIOStringMax + 1);
    w.S32(s.keyboard_lastkey);
    w.S32(s.keyboard_key);
    w.Bytes(s.keyHeld, kIOKeys);
    w.Bytes(s.keyReleased, kIOKeys);
    w.Bytes(s.keyPressed, kIOKeys);
    w.S32s(s.mouse_lastbutton, kIODevices);
    w.S32s(s.mouse_button, kIODevices);
    // The assert counts each button array as kIODevices × kIOButtons bytes, so these arrays must
    // keep one byte per flag.
    w.Bytes(reinterpret_cast<const uint8_t*>(&s.buttonHeld), sizeof s.buttonHeld);
    w.Bytes(reinterpret_cast<const uint8_t*>(&s.buttonReleased), sizeof s.buttonReleased);
    w.Bytes(reinterpret_cast<const uint8_t*>(&s.buttonPressed), sizeof s.buttonPressed);
    w.Bytes(s.wheelUp, kIODevices);
    w.Bytes(s.wheelDown, kIODevices);
    // Two words are written as zero, and decode reads them and throws them away.
    w.S32(0);
    w.S32(0);
    w.S32(s.mouseX);
    w.S32(s.mouseY);
}

void IO_DecodeRawRecord(const uint8_t in[kRawRecordSize], IOInputState* s)
{
    Reader r(in);
    s->keyboard_lastchar = r.S32();
    r.S32s(s->keyboard_string, kIOStringMax + 1);
    s->keyboard_string[kIOStringMax] = 0;  // the string stays terminated
    s->keyboard_lastkey = r.S32();
    s->keyboard_key = r.S32();
    r.Flags(s->keyHeld, kIOKeys);
    r.Flags(s->keyReleased, kIOKeys);
    r.Flags(s->keyPressed, kIOKeys);
    r.S32s(s->mouse_lastbutton, kIODevices);
    r.S32s(s->mouse_button, kIODevices);
    r.Flags(reinterpret_cast<uint8_t*>(&s->buttonHeld), sizeof s->buttonHeld);
    r.Flags(reinterpret_cast<uint8_t*>(&s->buttonReleased), sizeof s->buttonReleased);
    r.Flags(reinterpret_cast<uint8_t*>(&s->buttonPressed), sizeof s->buttonPressed);
    r.Flags(s->wheelUp, kIODevices);
    r.Flags(s->wheelDown, kIODevices);
    // Skips the two zero words so the mouse position is read from its place.
    r.S32();
    r.S32();
    s->mouseX = r.S32();
    s->mouseY = r.S32();
}

void IO_RawFile_Close()
{
    if (g_Raw.file != nullptr)
        std::fclose(g_Raw.file);
    // Resetting the state turns both modes off.
    g_Raw = RawFileState{};
}

void IO_RawFile_Open(bool record, bool playback, const std::string& name)
{
    // The hooks are installed even when the name is empty or the open fails; the step code then
    // sees both modes inactive.
    IO_RawFile_Close();
    g_IOStepHooks.rawPlaybackActive = IO_RawPlaybackActive;
    g_IOStepHooks.rawPlaybackRead = IO_ReadRawRecord;
    g_IOStepHooks.rawRecordingActive = IO_RawRecordingActive;
    g_IOStepHooks.rawRecordWrite = IO_WriteRawRecord;
    if (name.empty())
        return;
    // Playback is checked first, so when both are asked for, only playback runs.
    if (playback) {
        g_Raw.file = std::fopen(name.c_str(), "rbe");
        if (g_Raw.file == nullptr) {
            g_pConsole->Output("Unable to open input playback file %s, playing live input\n", name.c_str());
            return;
        }
        g_Raw.playback = true;
    } else if (record) {
        g_Raw.file = std::fopen(name.c_str(), "w+be");
        if (g_Raw.file == nullptr) {
            g_pConsole->Output("Unable to open input record file %s\n", name.c_str());
            return;
        }
        g_Raw.record = true;
    }
    std::setvbuf(g_Raw.file, nullptr, _IONBF, 0);
}

bool IO_RawPlaybackActive()
{
    return g_Raw.playback;
}

bool IO_RawRecordingActive()
{
    return g_Raw.record;
}

void IO_ReadRawRecord()
{
    if (g_Raw.file == nullptr)
        return;
    uint8_t record[kRawRecordSize];
    // A short record at the end of the file is no record: the last whole one stays.
    if (std::fread(record, 1, sizeof record, g_Raw.file) != sizeof record)
        return;
    // Overwrites the step copy in place.
    IO_DecodeRawRecord(record, &g_IOState);
}

void IO_WriteRawRecord()
{
    if (g_Raw.file == nullptr)
        return;
    uint8_t record[kRawRecordSize];
    IO_EncodeRawRecord(g_IOState, record);
    std::fwrite(record, 1, sizeof record, g_Raw.file);
    // Flushes after each record so the file holds every finished step.
    std::fflush(g_Raw.file);
}
