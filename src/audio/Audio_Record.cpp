/*
 * Keeps two tables: the capture device names copied from the mixer's list, and the recordings,
 * each holding an opened capture device and its own copy of the name. Starting a recording turns a
 * device number into a name, opens the device through the replaceable opener and starts capture.
 * Polling reads how many samples wait and, past a tenth of a second, moves them into a new script
 * buffer posted with event 73. Stopping closes and deletes the device. Device numbers come from
 * the last Audio_GetRecorderCount, so a recount may renumber them.
 */
#include "audio/Audio_Record.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "audio/Audio_Main.h"
#include "audio/VXOpenAL/ALCdevice.h"
#include "audio/VXOpenAL/Mixer.h"
#include "containers/Async_Events.h"
#include "containers/Buffer_Table.h"
#include "containers/DS_Slots.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"

using namespace vxal;

namespace {

constexpr int32_t kRecordingEvent = 73;
constexpr int32_t kCaptureRate = 16000;
// At the capture rate, a ring of this many samples holds two seconds of sound.
constexpr int32_t kCaptureBufferSamples = 32000;
constexpr int32_t kBufferS16 = 4;  // the script buffers' code of signed 16-bit samples

struct SRecordingInfo {
    int32_t sampleRate = 0;
    int32_t format = 0;
    char* deviceName = nullptr;
    uint8_t recording = 0;
    ALCdevice_struct* device = nullptr;
};

// Owned copies, freed by FreeDevices; a null entry is treated as a device that is no longer
// attached.
std::vector<char*> g_devices;
std::vector<SRecordingInfo*> g_recordings;

ALCdevice_struct* OpenSystemCapture(const char* name)
{
    return OpenCaptureDevice(name, kCaptureRate, AL_FORMAT_MONO16, kCaptureBufferSamples);
}
CaptureOpener g_opener = OpenSystemCapture;

void FreeDevices()
{
    for (char* name : g_devices)
        MemoryManager_Free(name);
    g_devices.clear();
}

void CloseRecording(size_t slot)
{
    SRecordingInfo* r = g_recordings[slot];
    // The device is stopped before it is closed; the name and the record are freed, and the slot
    // is left null for reuse.
    alcCaptureStop(r->device);
    alcCaptureCloseDevice(r->device);
    delete r->device;
    MemoryManager_Free(r->deviceName);
    delete r;
    g_recordings[slot] = nullptr;
}

// The device's name, or null for a number the list does not hold (with the
// line for a number past the list, or at its end or on an empty entry).
const char* DeviceName(int32_t d, const char* pastFormat, const char* missingFormat)
{
    const auto count = static_cast<int32_t>(g_devices.size());
    if (d < 0 || d > count) {
        g_pConsole->Output(pastFormat, d);
        return nullptr;
    }
    if (d == count || g_devices[size_t(d)] == nullptr) {
        g_pConsole->Output(missingFormat, d);
        return nullptr;
    }
    return g_devices[size_t(d)];
}

void PostSamples(size_t slot, SRecordingInfo* r, int32_t samples)
{
    // Two bytes per 16-bit mono sample: 1601 waiting samples become a buffer of 3202 bytes.
    const int32_t bytes = samples * 2;
    const int32_t buffer = CreateBuffer(bytes, BUFFER_FAST, 1);
    IBuffer* b = GetBuffer(buffer);
    // When no buffer can be made, nothing is captured, so the samples stay in the device ring and
    // count toward the next poll.
    if (b == nullptr)
        return;
    alcCaptureSamples(r->device, b->m_pData, samples);
    // The used size never exceeds the buffer's real size, even if the buffer made is smaller than
    // the bytes asked for.
    b->m_usedSize = std::min(bytes, b->m_size);
    static const char* const kKeys[3] = {"buffer_id", "channel_index", "data_len"};
    const double values[3] = {double(buffer), double(slot), double(bytes)};
    PostAsyncEventWithBuffer(DsMap_CreateFromPairs(3, kKeys, values, nullptr), buffer, kRecordingEvent);
}

} // namespace

int32_t Audio_GetRecorderCount()
{
    // The old names are freed before the list is rebuilt, so every count call renumbers the
    // devices from the mixer's current list.
    FreeDevices();
    const char* list = alcGetString(nullptr, ALC_CAPTURE_DEVICE_SPECIFIER);
    // The mixer's capture specifier is a run of strings each ended by a null byte, with an empty
    // string after the last, so the walk steps past each name's terminator until it meets that
    // empty string.
    for (const char* name = list; name != nullptr && name[0] != '\0'; name += strlen(name) + 1)
        g_devices.push_back(MemoryManager_StrDup(name));
    return static_cast<int32_t>(g_devices.size());
}

int32_t Audio_GetRecorderInfo(int32_t d)
{
    const char* name = DeviceName(d, "audio_get_recorder_info: device %d not available\n",
                                  "audio_get_recorder_info: device %d no longer attached\n");
    if (name == nullptr)
        return -1;
    static const char* const kKeys[5] = {"name", "index", "data_format", "sample_rate", "channels"};
    const char* const texts[5] = {name, nullptr, nullptr, nullptr, nullptr};
    // "channels" 0 is the script's mono code; the format and rate are the fixed capture settings,
    // not values read from the device.
    const double values[5] = {0.0, double(d), double(kBufferS16), double(kCaptureRate), 0.0};
    return DsMap_CreateFromPairs(5, kKeys, values, texts);
}

int32_t Audio_StartRecording(int32_t d)
{
    const char* name = DeviceName(d, "audio_start_recording: device %d out of range\n",
                                  "audio_start_recording: device %d not available\n");
    if (name == nullptr)
        return -1;
    size_t slot = g_recordings.size();
    // Looks for a recording already open on the same device name; when several share it, the last
    // match wins.
    for (size_t i = 0; i < g_recordings.size(); ++i)
        if (g_recordings[i] != nullptr && strcmp(g_recordings[i]->deviceName, name) == 0)
            slot = i;
    SRecordingInfo* r = slot < g_recordings.size() ? g_recordings[slot] : nullptr;
    if (r != nullptr && r->recording) {
        g_pConsole->Output("audio_start_recording: device %d already recording\n", d);
        return -1;
    }
    if (r == nullptr) {
        // A new recording takes the first empty slot, or a new one at the end.
        slot = 0;
        while (slot < g_recordings.size() && g_recordings[slot] != nullptr)
            ++slot;
        // Clears the mixer's pending error state first, so the check after the open concerns only
        // the open.
        alGetError();
        ALCdevice_struct* device = g_opener(name);
        Audio_MixerFailed("alcCaptureOpenDevice");
        if (device == nullptr) {
            g_pConsole->Output("audio_start_recording : Unable to open recording device '%s'\n", name);
            return -1;
        }
        r = new SRecordingInfo();
        r->device = device;
        r->sampleRate = kCaptureRate;
        r->format = AL_FORMAT_MONO16;
        r->deviceName = MemoryManager_StrDup(name);
        if (slot == g_recordings.size())
            g_recordings.push_back(r);
        else
            g_recordings[slot] = r;
    }
    alcCaptureStart(r->device);
    Audio_MixerFailed("alcCaptureStart");
    r->recording = 1;
    // The slot number is the script's recording number, later passed to Audio_StopRecording.
    return static_cast<int32_t>(slot);
}

int32_t Audio_StopRecording(int32_t recording)
{
    if (recording < 0 || size_t(recording) >= g_recordings.size() || g_recordings[size_t(recording)] == nullptr ||
        !g_recordings[size_t(recording)]->recording) {
        g_pConsole->Output("audio_stop_recording : recorder %d is not currently recording\n", recording);
        return -1;
    }
    // Stopping closes the device entirely; a later start on the same device opens it afresh,
    // possibly in another slot.
    CloseRecording(size_t(recording));
    return 0;
}

void Audio_PollRecordings()
{
    for (size_t slot = 0; slot < g_recordings.size(); ++slot) {
        SRecordingInfo* r = g_recordings[slot];
        if (r == nullptr || !r->recording)
            continue;
        int32_t n = -1;
        alcGetIntegerv(r->device, ALC_CAPTURE_SAMPLES, 1, &n);
        // Posts only once more than a tenth of a second is waiting: at 16000 Hz that means 1601
        // samples or more.
        if (float(n) / float(r->sampleRate) > 0.1f)
            PostSamples(slot, r, n);
    }
}

void Audio_FreeRecordings()
{
    for (size_t slot = 0; slot < g_recordings.size(); ++slot)
        if (g_recordings[slot] != nullptr)
            CloseRecording(slot);
    g_recordings.clear();
    // Recordings are closed before the device names are freed, and the table is emptied so
    // numbering starts from zero again.
    FreeDevices();
}

void Audio_SetCaptureOpener(CaptureOpener opener)
{
    // A null opener restores the system capture opener, so the function pointer is never left
    // null.
    g_opener = opener != nullptr ? opener : OpenSystemCapture;
}
