// The layer family of built-ins (layers, their elements, tile maps, tile
// cells and legacy tiles), registered in the maker's registration step
// before the language intrinsics.
#pragma once

#include <cstdint>

#include "script/Code_Builtin.h"

void RegisterLayerBuiltins();
// The family's 183 rows in registration order; rows of members not built
// yet have no function and are not registered.
const BuiltinEntry* LayerBuiltins_Table(int32_t* count);
int32_t LayerBuiltins_RegisteredCount();

// Shared with the sequence elements' members: the argument-count check
// (raising "<name>() - wrong number of arguments"), the layer of an argument
// (a name or an id) in a room, and the removal of the element of argument 0
// (instance and particle-system elements are left to their owners).
bool LayerFamily_Count(int argc, int want, const char* name);
struct CLayer;
class CRoom;
CLayer* LayerFamily_LayerIn(CRoom* room, RValue* args, int index);
void LayerFamily_RemoveElement(RValue* args);

// The instance and sequence element members, in registration order.
#define KILN_LAYER_SEQUENCE_MEMBERS(X) \
    X(layer_instance_get_instance, 1) X(layer_sequence_create, 4) X(layer_sequence_destroy, 1) \
    X(layer_sequence_exists, 2) X(layer_sequence_x, 2) X(layer_sequence_y, 2) X(layer_sequence_angle, 2) \
    X(layer_sequence_xscale, 2) X(layer_sequence_yscale, 2) X(layer_sequence_headpos, 2) \
    X(layer_sequence_headdir, 2) X(layer_sequence_pause, 1) X(layer_sequence_play, 1) \
    X(layer_sequence_speedscale, 2) X(layer_sequence_get_x, 1) X(layer_sequence_get_y, 1) \
    X(layer_sequence_get_angle, 1) X(layer_sequence_get_xscale, 1) X(layer_sequence_get_yscale, 1) \
    X(layer_sequence_get_headpos, 1) X(layer_sequence_get_headdir, 1) X(layer_sequence_get_sequence, 1) \
    X(layer_sequence_get_instance, 1) X(layer_sequence_is_paused, 1) X(layer_sequence_is_finished, 1) \
    X(layer_sequence_get_speedscale, 1) X(layer_sequence_get_length, 1) X(sequence_instance_exists, 1)

#define KILN_DECLARE_LAYER_SEQUENCE(name, count) \
    void LayerSequence_##name(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
KILN_LAYER_SEQUENCE_MEMBERS(KILN_DECLARE_LAYER_SEQUENCE)
#undef KILN_DECLARE_LAYER_SEQUENCE
