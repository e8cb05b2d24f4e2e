// The rooms' minimal layer list: what instantiation, the saved forms and the
// room copy need of layers until the layer system replaces it. A layer has
// an id, a name, a depth, offsets, speeds and its switches; it holds no
// elements, and an instance on a layer only records the layer's id
// (m_layerId) and flag 0x400.
//
// Invariant: a room's layers are in ascending depth order; layer ids are
// unique across the process (the next id only grows).
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CInstance;
class CRoom;
class VariableSaveBuffer;

struct CLayer {
    int32_t id = 0;
    char* name = nullptr;  // owned
    int32_t depth = 0;
    float xOffset = 0, yOffset = 0, hSpeed = 0, vSpeed = 0;
    bool visible = true;
    bool dynamic = false;
    CLayer* next = nullptr;
};

// A new layer in the room's list by depth (after the ones of equal depth).
CLayer* Layer_Add(CRoom* room, int32_t depth, const char* name, bool dynamic);
CLayer* Layer_FindById(CRoom* room, int32_t id);
CLayer* Layer_FindByName(CRoom* room, const char* name);
// Frees every layer of the room.
void Layer_ClearAll(CRoom* room);
// Copies the source's layers (same ids) into the destination.
void Layer_CopyAll(CRoom* destination, const CRoom* source);
int32_t Layer_Count(const CRoom* room);

// Its layer id's layer, else the first dynamic layer at its depth, else a
// new dynamic layer there. Nothing for an instance already on a layer, and
// nothing at all in the older format (its rooms have no layers).
void Layer_AssignInstance(CRoom* room, CInstance* instance);
// Room start: every instance of the room without a layer gets one as above
// (the instances its definition placed, and those of a stored room).
void Layer_AssignRoomInstances(CRoom* room);
void Layer_AddInstance(CLayer* layer, CInstance* instance);
void Layer_RemoveInstance(CRoom* room, CInstance* instance);

// The layer record of a saved game (its element lists are written empty).
void Layer_Serialise(const CLayer* layer, VariableSaveBuffer* buffer);
// Parses one layer record (elements are read to keep the stream in step and
// then dropped); null when the record is bad. The layer is not in any room.
CLayer* Layer_Parse(VariableSaveBuffer* buffer);
void Layer_Free(CLayer* layer);
// Appends a parsed layer to the room by depth.
void Layer_Insert(CRoom* room, CLayer* layer);

// A buffer string as text (false when the data ends or holds no string).
bool Room_ReadText(VariableSaveBuffer* buffer, std::string* out);

// The id the next layer gets.
extern int32_t LayerNextId;
