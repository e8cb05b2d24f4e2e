// The cores of the instance, motion and room commands: create, change and
// destroy instances, move an instance by simple rules, and request room
// changes or the end or restart of the game. Room changes are only
// requested here (NewRoomCode); the frame tick applies them.
//
// Invariants:
// - an instance's destroy and clean-up events run once (flag 0x80);
// - NewRoomCode -100 (end) and -400 (quit) block further room changes;
// - the game-end functions run at most once per process.
//
// The script wrappers (argument conversion, result values) live with the
// built-ins. Rooms, layers and the room order come through CommandRoomHooks
// until the room part wires them.
//
// Main thread only.
#pragma once

#include <cstdint>

class CInstance;
class VXObjectBase;

// ---- the room seam -------------------------------------------------------------------------

struct CommandRoomHooksT {
    // A new instance in the current room (id map, room lists; no event).
    // Default: the stand-in room lists of World_Seams.
    CInstance* (*createAtDepth)(float depth, int32_t object, float x, float y) = nullptr;
    // On the layer of that id; *layerFound false when none. Default: no layers.
    CInstance* (*createOnLayer)(int32_t layerId, int32_t object, float x, float y, bool* layerFound) = nullptr;
    CInstance* (*createOnLayerName)(const char* name, int32_t object, float x, float y, bool* layerFound) = nullptr;
    // The room order. Defaults: no rooms.
    bool (*roomExists)(int32_t index) = nullptr;
    int32_t (*roomFirst)() = nullptr;
    int32_t (*roomLast)() = nullptr;
    int32_t (*roomPrevious)(int32_t index) = nullptr;
    int32_t (*roomNext)(int32_t index) = nullptr;
    int32_t (*currentRoomIndex)() = nullptr;
    // Runs one game-end function (a code id of the game's end list). Default:
    // a code entry run with the global object as self and other.
    void (*runGameEndCode)(int32_t codeId) = nullptr;
    // Whether the debugger is restarting the game. Default: no.
    bool (*debuggerRestarting)() = nullptr;
};
extern CommandRoomHooksT CommandRoomHooks;

// The built-in variable transition_kind.
extern int32_t g_TransitionKind;
// Instances marked for deletion since the last removal pass, and the two
// list-cleaning flags (active, deactivated).
extern int32_t g_PendingDeletions;
extern bool g_CleanActiveList;
extern bool g_CleanDeactivatedList;

// ---- instances ------------------------------------------------------------------------------

// The variables struct (or null) is copied into the new instance; methods
// bound to the struct are bound to the instance.
CInstance* Command_InstanceCreate(int32_t object, float x, float y);
CInstance* Command_InstanceCreateDepth(int32_t object, float depth, VXObjectBase* owner, VXObjectBase* variables,
                                       float x, float y);
CInstance* Command_InstanceCreateLayer(int32_t object, int32_t layerId, VXObjectBase* owner,
                                       VXObjectBase* variables, float x, float y);
CInstance* Command_InstanceCreateLayerName(int32_t object, const char* layer, VXObjectBase* owner,
                                           VXObjectBase* variables, float x, float y);
void Command_InstanceDestroy(VXObjectBase* instance);
// Destroys the instance now without its destroy event: a deferred destroy
// waiting for it is dropped, its clean-up event runs and it is marked for
// deletion. Nothing for an instance already marked.
void Command_InstanceDestroyImmediate(CInstance* instance);
void Command_InstanceChange(VXObjectBase* instance, int32_t object, bool performEvents);
void Command_PositionDestroy(float x, float y);
void Command_PositionChange(int32_t object, bool performEvents, float x, float y);
// A copy of the instance in the current room (on its layer when it has one),
// with a new id and everything else copied; with performEvents its
// pre-create and create events run. Null without a current room.
CInstance* Command_InstanceCopy(CInstance* source, bool performEvents);

// ---- motion ----------------------------------------------------------------------------------

void Command_MoveSnap(VXObjectBase* self, float hsnap, float vsnap);
void Command_MoveTowardsPoint(VXObjectBase* self, float x, float y, float speed);
void Command_MoveContact(VXObjectBase* self, bool all, float direction, float maxDistance);
void Command_MoveOutside(VXObjectBase* self, bool all, float direction, float maxDistance);
void Command_MoveBounce(VXObjectBase* self, bool advanced, bool all);

// ---- rooms and the game ------------------------------------------------------------------------

void Command_RoomGoto(int32_t index);
void Command_RoomGotoPrevious();
void Command_RoomGotoNext();
void Command_RoomRestart();
// The game-end functions (code ids of the game's end list); set by the loader.
void Command_SetGameEndList(const int32_t* codeIds, int32_t count);
// The same from the chunk's little-endian 32-bit ids.
void Command_SetGameEndListBytes(const uint8_t* littleEndianIds, int32_t count);
void Command_GameEnd();
void Command_GameRestart();
