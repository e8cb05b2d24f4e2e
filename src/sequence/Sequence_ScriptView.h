// The script view of sequences, tracks, keyframes, keyframe stores,
// sequence instances and evaluation nodes: the property rows of each class
// (read and written through the native-property mechanism of
// Sequence_Property.h) and the track operations they use.
//
// Invariants the setters keep:
// - a store's keys stay ordered by frame: an assigned keyframe array is
//   sorted (stable) and refused whole when two keys share a frame;
// - a track is in at most one list: assigning it to a `tracks` member first
//   takes it out of the list it was in, and a track never contains itself.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "sequence/Sequence_Property.h"

class IKeyframeStore;

const PropertyTableRow* SequenceView_SequenceRows(int32_t* count);
// The rows of a track class (SEQCLASS_TRACK, _CLIPMASKTRACK, _REALTRACK,
// _COLOURTRACK).
const PropertyTableRow* SequenceView_TrackRows(SequenceClassId id, int32_t* count);
const PropertyTableRow* SequenceView_KeyframeRows(int32_t* count);
const PropertyTableRow* SequenceView_InstanceRows(int32_t* count);
const PropertyTableRow* SequenceView_NodeRows(int32_t* count);

// The setter of a store's own "keyframes" member.
void SequenceView_SetStoreKeyframes(VXObjectBase* self, VXObjectBase* bound, RValue* result, int argc,
                                    RValue** args);
// The shared body of every keyframes setter (args as a setter gets them).
void KeyframeArray_Assign(IKeyframeStore* store, int argc, RValue** args);
