// Input replays: dpl_record_input_playback records the step copy of chosen
// devices (flags: 1 mouse device 0, 2 all ten mouse devices, 4 the
// keyboard) and the random generator's state into a grow buffer;
// dpl_save_input_playback writes it zlib-compressed to the save area;
// dpl_input_playback loads such a file, restores the generator and plays
// its frames over the step copy, posting async event 75 with "type" =
// "ReplayPlaybackStopped" at the end. Failures are console lines.
//
// Data (little-endian, 4-byte integers): 20817, seed, state index, the 16
// state words, 0, frame count, flags, tag text with its NUL; then per step
// 21 numbers per recorded mouse device and 773 for the keyboard.
//
// Main thread only.
#pragma once

#include <cstdint>

constexpr int32_t kReplayVersion = 20817;

void Replay_StartRecording(int32_t flags);
void Replay_RecordFrame();
void Replay_Save(const char* name);
// False (with a console line) when the file is missing, damaged or of
// another version; nothing of its header is applied then.
bool Replay_Load(const char* name);
// The same from a file's bytes (a memory-manager block of 1..INT32_MAX bytes,
// taken over); the name is for the console lines.
bool Replay_LoadBytes(uint8_t* bytes, int64_t size, const char* name);
bool Replay_Playing();
void Replay_StartPlayback();
void Replay_PlayFrame();
// The step's replay work: record when recording, else play when playing.
void Replay_Step();
// Frees the buffers and returns to idle (a new game).
void Replay_Reset();
// Fills the step hook and the library's input-playback hooks.
void Replay_Install();
