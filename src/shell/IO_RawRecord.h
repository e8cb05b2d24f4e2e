// The raw input file of "-record" and "-playback": the step copy's first
// sixteen rows (IOInputState, up to the pointer) as one 5146-byte record per
// step, little-endian, written and read field by field.
//
// Playback replaces the live merge (and the gamepad poll, the virtual keys
// and the replay) for every step while it is on; at the end of the file the
// last record stays in force. Recording writes the record at the end of each
// step's input start. Playback wins when both are asked for, and nothing is
// written then. A playback file that cannot be opened switches playback off
// with a console line, so live input goes on.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct IOInputState;

constexpr size_t kRawRecordSize = 5146;

// Field by field, in the order of IOInputState's first rows.
void IO_EncodeRawRecord(const IOInputState& state, uint8_t out[kRawRecordSize]);
void IO_DecodeRawRecord(const uint8_t in[kRawRecordSize], IOInputState* state);

// Opens the file (closing one already open) and fills the step hooks.
void IO_RawFile_Open(bool record, bool playback, const std::string& name);
void IO_RawFile_Close();
bool IO_RawPlaybackActive();
bool IO_RawRecordingActive();
void IO_ReadRawRecord();
void IO_WriteRawRecord();
