// The sequence subsystem's start-up wiring: its built-in families, its chunk
// readers for the second loader pass, the game preparation step and what
// goes when a game is unloaded.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// The time-source family (with call_later) and the tag family.
void RegisterSequenceBuiltins();

// Before the chunks are read: empty timeline table.
void Sequence_LoadInit();
// TMLN and TAGS; image and imageSize are the whole file. A malformed chunk
// is a fatal load error (CodeLoad_Fail); false then.
bool Sequence_ReadTimelineChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize);
bool Sequence_ReadTagsChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize);
// Prepares the timelines; a failure stops start-up with "Failed to compile
// the actions in the time lines." (false).
bool Sequence_PrepareGame();
// Frees the timelines and the tag tables (they point into the game image)
// and deletes every time source, so the next game starts from source 3.
void Sequence_UnloadGame();
