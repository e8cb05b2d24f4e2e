// Streams: an Ogg file of the save area or the bundle played through the
// streamer pool (ids from 300000). The file name comes from a script, so it
// goes through the confined mapping of the file areas: a relative name with
// no ".." part, reached without following a link; the save area's file is
// taken before the bundle's of the same name.
//
// A destroyed stream stops its voices at once but keeps its record and slot
// until no streamer channel plays it; the streamer pool's tick then frees
// them (Audio_ReapStreams), and only then may a new stream take the slot.
//
// Main thread only.
#pragma once

#include <cstdint>

struct cAudio_Sound;

// The stream id, or -1 when no area holds the file (the console says so).
int32_t Audio_CreateStream(const char* name);
// 1, or -1 for an id outside the range (logged) or an empty or destroyed slot.
int32_t Audio_DestroyStream(int32_t id);
// The record of a live stream id, or null (destroyed streams resolve to
// nothing).
cAudio_Sound* Audio_GetStream(int32_t id);
// The slot holds a record, destroyed or not.
bool Audio_StreamSlotFilled(int32_t id);
// The pool tick's step: frees, last slot first, every destroyed stream for
// which `inUse` says no channel plays it.
void Audio_ReapStreams(bool (*inUse)(const cAudio_Sound* stream));
// Every stream of a game: at its end.
void Audio_FreeStreams();
