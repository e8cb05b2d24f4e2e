// Recording: the capture devices the mixer reports, one capture per
// recording at 16000 Hz, 16-bit signed mono, and once per frame the samples
// captured so far handed to the scripts as a fast script buffer inside
// asynchronous event 73 ({"buffer_id", "channel_index", "data_len"}).
//
// The device list is filled only by Audio_GetRecorderCount; its index is the
// script's device number. A recording's number is its slot in the recording
// table (empty slots are reused first). Every failure is a console line and
// a -1 result, never a script error.
//
// Main thread; the capture device fills its ring on its own thread and the
// mixer's capture calls lock it.
#pragma once

#include <cstdint>

namespace vxal {
struct ALCdevice_struct;
}

int32_t Audio_GetRecorderCount();
// A new map {"name", "index", "data_format": 4, "sample_rate": 16000,
// "channels": 0}, or -1.
int32_t Audio_GetRecorderInfo(int32_t device);
int32_t Audio_StartRecording(int32_t device);
int32_t Audio_StopRecording(int32_t recording);
// The tick's step: every running recording with more than a tenth of a
// second waiting posts it.
void Audio_PollRecordings();
// Stops every recording (the engine's shut-down) and forgets the devices.
void Audio_FreeRecordings();

// Seam for the tests: how a capture device is opened by name (null: the
// mixer's system capture device).
using CaptureOpener = vxal::ALCdevice_struct* (*)(const char* name);
void Audio_SetCaptureOpener(CaptureOpener opener);
