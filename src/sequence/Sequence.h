// The sequence subsystem's start-up wiring: its built-in families, its chunk
// readers for the second loader pass, the game preparation step and what
// goes when a game is unloaded.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// The "Time.." family (time sources, call_later); also gives the game
// world's timeline stepper the timeline table.
void RegisterTimeBuiltins();
// The asset-tag members of the "Resource.." family.
void RegisterResourceTagBuiltins();

// Before the chunks are read: empty timeline table, empty sequence and
// curve registries, track ids from 0.
void Sequence_LoadInit();
// TMLN and TAGS; image and imageSize are the whole file. A malformed chunk
// is a fatal load error (CodeLoad_Fail); false then.
bool Sequence_ReadTimelineChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize);
bool Sequence_ReadTagsChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize);
// SEQN, the same way.
bool Sequence_ReadSequenceChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize);
// ACRV, the same way; the loader reads it before SEQN, whose keys name its
// curves by registry slot.
bool Sequence_ReadAnimCurveChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize);
// The module's end: the sequence and curve registries and the track-id map
// emptied (also done before each game's chunks and when a game is unloaded).
void Sequence_Shutdown();
// Frees the timelines and the tag tables (they point into the game image)
// and deletes every time source, so the next game starts from source 3;
// the registries are emptied.
void Sequence_UnloadGame();
