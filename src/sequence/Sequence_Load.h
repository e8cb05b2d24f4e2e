// The SEQN chunk: every sequence of the game with its playback settings,
// event keyframes, event functions and its tree of tracks with their tags
// and keyframes. Every offset, count and text is checked where it enters:
// an offset must lie in the file, a text must end inside it, a count must
// fit the bytes left before anything is sized by it, and tracks nest at most
// kSequenceTrackDepthMax deep. A failure refuses the chunk with a message
// naming the sequence (and the track) it was reading.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

class CAnimCurve;
class CSequence;

constexpr int32_t kSequenceTrackDepthMax = 256;

// Creates one registry sequence per record (its index the record's
// position, marked as loaded from the file). image and imageSize are the
// whole file. False with *error set (a static text) when malformed.
bool ReadSequenceChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize,
                       const char** error);

// Fills one sequence from the record at `record` (a position in the file);
// does nothing for a null sequence or record. Also the reader of the
// sequence records embedded in sprite entries.
bool ReadSequence(CSequence* sequence, const uint8_t* record, const uint8_t* image, size_t imageSize,
                  const char** error);

// The ACRV chunk: one registry curve per record, in table order, marked as
// loaded from the file; counts of channels and points must fit the bytes
// left. Read before SEQN (whose keys name these curves by slot). False with
// *error set when malformed.
bool ReadAnimCurveChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize,
                        const char** error);

// One embedded curve (a header word, a channel count, the channel records)
// at *cursor, which moves past its last point: registered (a registry slot)
// or not (index -1). Null with *error set when malformed (nothing is left
// behind then).
CAnimCurve* ReadEmbeddedAnimCurve(const uint8_t* image, size_t imageSize, size_t* cursor, bool registered,
                                  const char** error);

// Turns the stored function names into method values (self undefined): each
// event entry of a sequence becomes its member "event_create" ...
// "event_async_system" by slot; the first channel of each moment keyframe
// gets an "event" member and forgets its function name (found or not).
// Run once all code is loaded; true.
bool BindSequenceEventScripts();
