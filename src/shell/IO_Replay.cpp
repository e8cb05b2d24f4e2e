// Input replays (see IO_Replay.h).
#include "shell/IO_Replay.h"

#include <cstring>

#include "containers/Async_Events.h"
#include "containers/Buffer_Main.h"
#include "containers/Buffer_Table.h"
#include "containers/DS_Builtins.h"
#include "containers/DS_Slots.h"
#include "foundation/LoadSave_Confined.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Random.h"
#include "script/Code_Value.h"
#include "shell/IO_Main.h"

namespace {

// Per device: 4 numbers, plus 5 buttons × 3 flags, plus 2 wheel flags, which makes 21. The
// keyboard: 2 numbers, plus 256 keys × 3 flags, plus 3 any-key flags, which makes 773.
constexpr int kMouseNumbers = 21;
constexpr int kKeyboardNumbers = 773;
constexpr int32_t kReplayAsyncSubtype = 75;

// recordBuffer and playBuffer are buffer handles, with -1 for none. frameCountAt is the byte
// offset of the frame-count placeholder that Save patches. playSize is the length of the
// decompressed data.
struct InputReplay {
    char* tag = nullptr;
    int32_t recordBuffer = -1;
    int32_t playBuffer = -1;
    int32_t frameCount = 0;
    int32_t frameCountAt = 0;
    int32_t playSize = 0;
    int32_t flags = 0;
    bool playing = false;
    bool recording = false;
};
InputReplay s_replay;

// Always passes two ints; a format uses only the ones it names.
void Say(const char* format, int32_t a = 0, int32_t b = 0) { g_pConsole->Output(format, a, b); }

// Bit 2 wins over bit 1, so flags 3 gives kIODevices devices.
int MouseDevices(int32_t flags) { return (flags & 2) != 0 ? kIODevices : (flags & 1) != 0 ? 1 : 0; }
int32_t FrameBytes(int32_t flags)
{
    // Example: flags 5 gives 4 × (21 + 773) = 3176 bytes per frame.
    return 4 * (MouseDevices(flags) * kMouseNumbers + ((flags & 4) != 0 ? kKeyboardNumbers : 0));
}

// Each number goes in as a real and is converted to the buffer type by Write.
void Put(IBuffer* b, int32_t type, double value)
{
    RValue v;
    SetReal(&v, value);
    b->Write(type, &v);
}

// One number, false at the end of the data.
bool Get(IBuffer* b, int32_t type, double* out)
{
    RValue v;
    SetReal(&v, 0);
    // A nonzero result from Read means nothing could be read.
    if (b->Read(type, &v) != 0)
        return false;
    *out = ValueToReal(v);
    return true;
}

// Walks a frame's numbers in their order, writing (record) or reading (play).
template <typename Number>
void ForEachFrameNumber(int32_t flags, Number number)
{
    // Frames carry no field tags, so record and play must walk exactly this order. The fixed
    // counts 5 and 256 are what kMouseNumbers and kKeyboardNumbers are built from.
    IOInputState& s = g_IOState;
    for (int d = 0; d < MouseDevices(flags); ++d) {
        number(s.rawMouseX[d]);
        number(s.rawMouseY[d]);
        number(s.mouse_lastbutton[d]);
        number(s.mouse_button[d]);
        for (int k = 0; k < 5; ++k) {
            number(s.buttonHeld[d][k]);
            number(s.buttonReleased[d][k]);
            number(s.buttonPressed[d][k]);
        }
        number(s.wheelUp[d]);
        number(s.wheelDown[d]);
    }
    if ((flags & 4) == 0)
        return;
    number(s.keyboard_lastkey);
    number(s.keyboard_key);
    for (int k = 0; k < 256; ++k) {
        number(s.keyHeld[k]);
        number(s.keyReleased[k]);
        number(s.keyPressed[k]);
    }
    number(s.anyKeyPressed);
    number(s.anyKeyReleased);
    number(s.anyKeyHeld);
}

void StopPlayback()
{
    // Only the flag is cleared; the play buffer stays loaded.
    s_replay.playing = false;
    const int32_t map = DsMapCreate(256);
    DsMapAddString(map, "type", "ReplayPlaybackStopped");
    PostAsyncEvent(map, kReplayAsyncSubtype);
}

}  // namespace

void Replay_StartRecording(int32_t flags)
{
    // Refuses while playing, while recording, or while an unsaved record buffer is still held.
    if (s_replay.playing)
        return Say("Input already playing back, can't record\n");
    if (s_replay.recording)
        return Say("Input already recording, can't record\n");
    if (s_replay.recordBuffer >= 0)
        return Say("Record buffer already set, can't record\n");
    s_replay.recordBuffer = CreateBuffer(1024, BUFFER_GROW, 1);
    IBuffer* b = GetBuffer(s_replay.recordBuffer);
    s_replay.recording = true;
    s_replay.flags = flags;
    RandomState random;
    Random_SaveState(&random);
    // Header order: version, seed, index, the state words, a zero, the frame-count placeholder,
    // flags, then the tag.
    Put(b, BUFFER_S32, kReplayVersion);
    Put(b, BUFFER_U32, uint32_t(random.seed));
    Put(b, BUFFER_U32, uint32_t(random.index));
    for (uint32_t word : random.state)
        Put(b, BUFFER_U32, word);
    Put(b, BUFFER_S32, 0);
    // The offset is taken before the placeholder is written, so Save can Poke the final count
    // there.
    s_replay.frameCountAt = b->m_position;
    Put(b, BUFFER_S32, 0);
    Put(b, BUFFER_S32, flags);
    // Without a tag, a fixed one-character string is written, so loading always finds text.
    b->WriteString(s_replay.tag != nullptr ? s_replay.tag : "\x04");
    s_replay.frameCount = 0;
}

void Replay_RecordFrame()
{
    if (!s_replay.recording)
        return Say("Not recording, can't record frame\n");
    IBuffer* b = GetBuffer(s_replay.recordBuffer);
    if (b == nullptr)
        return Say("Unable to find RecordBuffer, can't record frame\n");
    ++s_replay.frameCount;
    // The generic lambda widens each field to double and stores it as S32.
    ForEachFrameNumber(s_replay.flags, [b](auto& field) { Put(b, BUFFER_S32, double(field)); });
}

void Replay_Save(const char* name)
{
    // Recording stops even when the save then fails.
    s_replay.recording = false;
    IBuffer* b = s_replay.recordBuffer >= 0 ? GetBuffer(s_replay.recordBuffer) : nullptr;
    if (b == nullptr)
        return Say("Unable to find RecordBuffer, can't save recording\n");
    RValue count;
    SetReal(&count, s_replay.frameCount);
    b->Poke(s_replay.frameCountAt, BUFFER_S32, &count);
    int32_t length = 0;
    uint8_t* packed = b->Compress(0, b->m_usedSize, &length);
    if (packed == nullptr)
        return Say("Unable to Compress buffer\n");
    // packed is freed below whether or not the write succeeds.
    if (!Confined_WriteFile(name, packed, length))
        Say("Unable to write input playback file\n");
    KILN_FREE(packed);
    FreeBuffer(s_replay.recordBuffer);
    s_replay.recordBuffer = -1;
}

bool Replay_Load(const char* name)
{
    int64_t size = 0;
    uint8_t* bytes = Confined_ReadGameFile(name, &size);
    // IBuffer sizes are int32, so larger files are refused.
    if (bytes == nullptr || size <= 0 || size > INT32_MAX) {
        KILN_FREE(bytes);
        g_pConsole->Output("Unable to load file unable to playback input %s\n", name);
        return false;
    }
    return Replay_LoadBytes(bytes, size, name);
}

bool Replay_LoadBytes(uint8_t* bytes, int64_t size, const char* name)
{
    IBuffer packed(bytes, int32_t(size), BUFFER_FIXED, 1, true);
    // Sets the used size so Decompress sees all the packed bytes.
    packed.m_usedSize = int32_t(size);
    int32_t length = 0;
    uint8_t* data = packed.Decompress(&length);  // stops at the buffer size cap
    if (data == nullptr || length <= 0) {
        KILN_FREE(data);
        g_pConsole->Output("Unable to decompress input playback %s\n", name);
        return false;
    }
    const int32_t handle = CreateBufferFromData(data, length, true, BUFFER_FIXED, 1);
    IBuffer* b = GetBuffer(handle);
    b->m_usedSize = length;
    double v = 0;
    // A failed read leaves v at 0, so the message then shows 0 as the file's version.
    if (!Get(b, BUFFER_S32, &v) || v != kReplayVersion) {
        Say("Version mismatch in input playback %d to %d \n", int32_t(v), kReplayVersion);
        FreeBuffer(handle);
        return false;
    }
    RandomState random{};
    double seed = 0, index = 0, reserved = 0, frames = 0, flags = 0;
    bool whole = Get(b, BUFFER_U32, &seed) && Get(b, BUFFER_U32, &index);
    for (uint32_t& word : random.state)
        whole = whole && Get(b, BUFFER_U32, &v) && ((word = uint32_t(v)), true);
    whole = whole && Get(b, BUFFER_S32, &reserved) && Get(b, BUFFER_S32, &frames) && Get(b, BUFFER_S32, &flags);
    char* tag = whole ? b->ReadString() : nullptr;
    if (tag == nullptr) {
        g_pConsole->Output("Input playback %s is damaged\n", name);
        FreeBuffer(handle);
        return false;
    }
    // Nothing is applied until the whole header and tag have been read. The index is masked to
    // 0..15 so it stays within the 16 state words.
    random.seed = int32_t(uint32_t(seed));
    random.index = int32_t(uint32_t(index)) & 15;
    Random_RestoreState(&random);
    // Replaces any earlier play buffer. The new buffer's position now sits after the tag, where
    // the frames begin.
    if (s_replay.playBuffer >= 0)
        FreeBuffer(s_replay.playBuffer);
    s_replay.playBuffer = handle;
    s_replay.playSize = length;
    s_replay.frameCount = int32_t(frames);
    s_replay.flags = int32_t(flags);
    Code_Free(s_replay.tag);
    s_replay.tag = tag;
    Say("Found input playback of %d frames \n", s_replay.frameCount);
    return true;
}

void Replay_StartPlayback()
{
    if (s_replay.playing)
        return Say("Input already playing back\n");
    if (s_replay.recording)
        return Say("Input already recording, can't playback\n");
    // Only sets the flag; each Replay_Step then reads one frame from the play buffer's current
    // position.
    s_replay.playing = true;
}

void Replay_PlayFrame()
{
    if (s_replay.recording)
        return Say("Recording, can't playback frame\n");
    IBuffer* b = s_replay.playBuffer >= 0 ? GetBuffer(s_replay.playBuffer) : nullptr;
    if (b == nullptr)
        return Say("Unable to find PlayBuffer, can't playback frame\n");
    // A frame is read only when it lies whole within the data.
    if (b->m_position >= s_replay.playSize - 16 ||
        int64_t(b->m_position) + FrameBytes(s_replay.flags) > s_replay.playSize) {
        Say("Ending playback as we have reached the end of the buffer %d\n", s_replay.playSize);
        StopPlayback();
        return;
    }
    ForEachFrameNumber(s_replay.flags, [b](auto& field) {
        double v = 0;
        Get(b, BUFFER_S32, &v);
        using Field = std::remove_reference_t<decltype(field)>;
        // One-byte fields become 1 only above 0.5; wider fields take the value cast to their type.
        if constexpr (sizeof(Field) == 1)
            field = v > 0.5 ? 1 : 0;
        else
            field = Field(v);
    });
}

bool Replay_Playing() { return s_replay.playing; }

void Replay_Step()
{
    // Recording is tried first; Replay_StartRecording and Replay_StartPlayback each refuse while
    // the other mode is on.
    if (s_replay.recording)
        Replay_RecordFrame();
    else if (s_replay.playing)
        Replay_PlayFrame();
}

void Replay_Reset()
{
    for (int32_t* handle : {&s_replay.recordBuffer, &s_replay.playBuffer})
        if (*handle >= 0 && GetBuffer(*handle) != nullptr)
            FreeBuffer(*handle);
    Code_Free(s_replay.tag);
    s_replay = InputReplay{};
}

void Replay_Install() { g_IOStepHooks.replayStep = Replay_Step; }
