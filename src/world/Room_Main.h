// The room table: the room definitions read from the ROOM chunk (one CRoom
// per index, a null slot for a hole) and the rooms added at run time, their
// names, the room order from the header chunk, the runtime rooms, and the
// lookups the rest of the system uses.
//
// Invariants:
// - definitions and names have the same length; a hole has no name;
// - names never point into the game data file (they are copies);
// - the room order holds whatever indices the header gave; lookups check
//   every index.
//
// Callers: the chunk pass (Room_Init, Room_ReadOrder, Room_Load), game
// preparation (Room_Prepare), the room built-ins, room start and end, the
// shutdown list (Room_End). Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CRoom;

// The definitions (null: a hole) and the runtime rooms, indexed alike. Only
// this module writes them; they are visible so that Room_Find and
// Room_GetRuntime, which every layer built-in's target room goes through,
// are inline.
extern std::vector<CRoom*> RoomDefinitions;
extern std::vector<CRoom*> RoomRuntimes;

// Empties the table, the order and the runtime rooms.
void Room_Init();
// Reads the room order, the last instance and tile ids (bytes 12 and 16) and
// the game speed of the layered format from the header payload; false with a
// load error when the order runs past it.
bool Room_ReadOrder(const uint8_t* payload, size_t size, uint8_t version, uint32_t majorVersion);
// Reads the ROOM payload. file/fileSize: the whole game data file (offsets are
// from its first byte; the instance records are patched in place). Every
// offset, count and text is checked against the file: a bad entry is a load
// error (CodeLoad_Fail) naming the room.
bool Room_Load(const uint8_t* chunk, size_t chunkSize, uint8_t* file, size_t fileSize, uint8_t version,
               bool layerModel);
bool Room_Prepare();
void Room_End();

int32_t Room_Count();
bool Room_Exists(int32_t index);
inline CRoom* Room_Find(int32_t index)
{
    return index >= 0 && size_t(index) < RoomDefinitions.size() ? RoomDefinitions[size_t(index)] : nullptr;
}
const char* Room_GetName(int32_t index);  // "<undefined>" for a hole or out of range
int32_t Room_FindByName(const char* name);
int32_t Room_FindByPointer(const CRoom* room);
int32_t Room_CountExisting();
int32_t Room_First();  // -1 when the order is empty
int32_t Room_Last();
// The neighbour in the order; -1 when the order has fewer than 2 entries or
// the room is not in it (or has no neighbour on that side).
int32_t Room_Previous(int32_t room);
int32_t Room_Next(int32_t room);
int32_t Room_OrderCount();

int32_t Room_Add();                    // room_add
int32_t Room_Duplicate(int32_t source);  // room_duplicate: -1 for a bad source
bool Room_Assign(int32_t target, int32_t source);  // room_assign

void Room_SetLastInstanceId(int32_t id);
void Room_SetLastTileId(int32_t id);
int32_t Room_GetLastInstanceId();
int32_t Room_GetLastTileId();
// The header's last tile id: the counter saved tiles leave alone.
extern int32_t RoomLastTileId;
// The game speed of the layered format (frames per second); 0 when the
// header has none.
extern float RoomGameSpeed;

// The runtime room of an index (entered earlier; kept while persistent), or
// null; storing replaces (and deletes) the one there.
inline CRoom* Room_GetRuntime(int32_t index)
{
    return index >= 0 && size_t(index) < RoomRuntimes.size() ? RoomRuntimes[size_t(index)] : nullptr;
}
void Room_SetRuntime(int32_t index, CRoom* room);
int32_t Room_RuntimeCount();
// Deletes every runtime room.
void Room_FreeRuntime();

// The entry reader (exposed for the tests of run-time rooms).
bool Room_LoadEntry(CRoom* room, uint8_t* entry, uint8_t* file, size_t fileSize, uint8_t version, bool layerModel,
                    int32_t index);
