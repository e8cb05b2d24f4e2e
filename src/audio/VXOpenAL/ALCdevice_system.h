// The system's OpenAL library, opened at run time as a plain sink for the
// finished mix and as a microphone. It is never linked: the first
// output device loads it with dlopen and looks up the calls it needs; every
// call here does nothing (and answers 0 or false) while it is not loaded.
//
// This unit alone includes the system library's headers, whose macros share
// their names with the mixer's own constants; the rest of the mixer reaches
// the library only through the plain types below.
//
// The handles are process-wide: one loaded library, one system device and
// context for playback, one sink, one capture device.
#pragma once

#include <cstdint>

namespace sysal {

// Loads "libopenal.so", else "libopenal.so.1", and looks up the calls,
// printing what it finds. False (with its message) when neither loads.
bool Load();
bool Loaded();
// Closes the library (the device and context must be gone).
void Unload();

// Playback: the default device with a current context; true when all three
// steps worked. Close releases the context and the device.
bool OpenPlayback();
void ClosePlayback();
// The sink: four buffers and one source. The texts are the console lines of
// each failure; false after a failure.
bool MakeSink(const int16_t* silence, int32_t bytes);
// Frees the sink's source and buffers.
void FreeSink();
// The sink's buffers played through and waiting for a refill, or 0.
int32_t ProcessedBuffers();
// Unqueues one played buffer: its index among the four (0..3), or -1.
int32_t TakeBuffer();
// Refills buffer index i with the block and queues it; false on an error.
bool RefillBuffer(int32_t i, const void* block, int32_t bytes);
// Whether the sink's source is playing (false after it ran dry, or while
// the library is not loaded).
bool SinkPlaying();
// Starts the source again when it ran dry.
void KeepPlaying();
void StopSink();

// Capture of 16-bit mono samples from the named (null: default) device.
// Read by the capture thread while the main thread opens and closes it.
bool OpenCapture(const char* name, uint32_t frequency, int32_t bufferSamples);
void CloseCapture();
void StartCapture();
void StopCapture();
// Samples waiting in the library.
int32_t CaptureWaiting();
void CaptureRead(void* buffer, int32_t samples);
// The capture device names (each ends in a NUL, the list in two), or null.
const char* CaptureDeviceList();

} // namespace sysal
