// What rooms need of parts built later, each behind a small interface with an
// in-tree implementation the later part replaces at its start-up:
// - cameras (RoomCamera_*): a table of view cameras, or the graphics
//   camera manager's cameras once RoomCameraHooks are installed;
// - physics worlds (RoomPhysicsWorld): the base of a room's world; the
//   physics subsystem makes its own through RoomPhysicsHooks;
// - backgrounds (RoomBackgroundHooks): the size of a background resource;
// - sequences (RoomSequenceHooks): a room's sequence list;
// - the rollback integration (RoomRollback): the create guard and the frames
//   deferred destroys wait for;
// - the collision tree's insert, delete and rebuild (RoomCollisionHooks);
// - instance geometry (RoomGeometryHooks): the bounding box;
// - the shell's steps of a room transition (RoomShellHooks).
// Layers have their own minimal list in Room_Layers.h.
//
// Main thread only.
#pragma once

#include <cstdint>

class CInstance;
class CRoom;

// ---- cameras ------------------------------------------------------------------------------------

struct RoomCamera {
    float viewX, viewY, viewWidth, viewHeight;
    float lookX, lookY;  // the centre the view matrix looks at
    float angle;
    int32_t borderX, borderY, speedX, speedY, target;
};
// A camera from a view rectangle: looks at the rectangle's centre. Returns
// its id.
int32_t RoomCamera_Create(float x, float y, float width, float height, int32_t speedX, int32_t speedY,
                          int32_t borderX, int32_t borderY, int32_t target);
// A copy of a camera; -1 when the id names none.
int32_t RoomCamera_Clone(int32_t id);
RoomCamera* RoomCamera_Get(int32_t id);
void RoomCamera_Destroy(int32_t id);
// The id of the last camera made (-1 when none), and where new cameras of
// the game start.
int32_t RoomCamera_LastId();
void RoomCamera_SetStartIndex(int32_t index);
int32_t RoomCamera_StartIndex();
void RoomCamera_FreeAll();

// The camera manager of the graphics layer, installed by the shell before the
// rooms are read: view cameras are then made, copied and freed there, where
// drawing finds them by id, and the table above stays empty.
struct RoomCameraHooksT {
    int32_t (*create)(float x, float y, float width, float height, int32_t speedX, int32_t speedY, int32_t borderX,
                      int32_t borderY, int32_t target) = nullptr;
    int32_t (*clone)(int32_t id) = nullptr;
    void (*destroy)(int32_t id) = nullptr;
    void (*setStartIndex)(int32_t index) = nullptr;
    void (*freeAll)() = nullptr;
};
extern RoomCameraHooksT RoomCameraHooks;

// ---- physics worlds -----------------------------------------------------------------------------

// A room's physics world as rooms see it: its settings. The room owns it
// (deleted through the virtual destructor) and copies it with Clone.
struct RoomPhysicsWorld {
    RoomPhysicsWorld(int32_t speed, float scale, float gx, float gy)
        : updateSpeed(speed), pixelsToMetres(scale), gravityX(gx), gravityY(gy)
    {
    }
    virtual ~RoomPhysicsWorld() = default;
    virtual RoomPhysicsWorld* Clone() const { return new RoomPhysicsWorld(*this); }
    int32_t updateSpeed;
    float pixelsToMetres;
    float gravityX, gravityY;

protected:
    RoomPhysicsWorld(const RoomPhysicsWorld&) = default;
    RoomPhysicsWorld& operator=(const RoomPhysicsWorld&) = default;
};

struct RoomPhysicsHooksT {
    // Makes the world of a room read from the game data. Default: the
    // settings record alone.
    RoomPhysicsWorld* (*make)(int32_t updateSpeed, float scale, float gravityX, float gravityY) = nullptr;
};
extern RoomPhysicsHooksT RoomPhysicsHooks;

// ---- backgrounds and sequences -----------------------------------------------------------------

struct RoomBackgroundHooksT {
    // The size of background index; false when it does not exist.
    // Default: no background exists.
    bool (*size)(int32_t index, int32_t* width, int32_t* height) = nullptr;
};
extern RoomBackgroundHooksT RoomBackgroundHooks;

struct RoomSequenceHooksT {
    // The room's sequence list (count i32 indices). Default: nothing is made.
    void (*load)(CRoom* room, const int32_t* indices, int32_t count) = nullptr;
};
extern RoomSequenceHooksT RoomSequenceHooks;

// ---- the rollback integration --------------------------------------------------------------------

struct RoomRollbackT {
    // Above 0: creating, destroying and writing managed instances is
    // forbidden, for this reason.
    int32_t guardCount = 0;
    const char* guardReason = "No error";
    // The session's confirmed frame (Run_SetConfirmedFrame) and the current
    // frame (Run_GetRollbackFrame); 0 without a rollback session.
    int64_t thresholdFrame = 0;
    int64_t currentFrame = 0;
    // A session runs: destroying a managed instance is deferred until its
    // frame is confirmed (a rollback may bring it back).
    bool active = false;
    // Writes to managed instances are checked (the managed-object guard).
    bool writeGuard = false;
};
extern RoomRollbackT RoomRollback;

// ---- the collision tree --------------------------------------------------------------------------

struct RoomCollisionHooksT {
    void (*insert)(CInstance* instance) = nullptr;
    // Deletes the tree (a rebuild follows).
    void (*destroy)() = nullptr;
    // Builds the tree from the current room's active instances.
    void (*rebuild)() = nullptr;
};
extern RoomCollisionHooksT RoomCollisionHooks;
// The in-tree stand-in counts what it is asked.
struct RoomCollisionRecord {
    int32_t inserts = 0, destroys = 0, rebuilds = 0;
};
extern RoomCollisionRecord RoomCollisionRecorder;
// The room's calls into the collision tree: the hooks when set (tests
// record through them), else the real tree. Each call is counted.
void Room_TreeInsert(CInstance* instance);
void Room_TreeDelete();
void Room_TreeRebuild();

// ---- instance geometry ---------------------------------------------------------------------------

struct RoomGeometryHooksT {
    // CInstance::Compute_BoundingBox (true). Default: the box is the
    // instance's position and the dirty bit (0x8) is cleared.
    void (*computeBoundingBox)(CInstance* instance) = nullptr;
};
extern RoomGeometryHooksT RoomGeometryHooks;
void Room_ComputeBoundingBox(CInstance* instance);

// ---- the shell's steps of a room transition ------------------------------------------------------

struct RoomShellHooksT {
    // The active-list update of the main loop. Default: object changes are
    // completed and CRoom::ApplyActivationChanges runs on the current room.
    void (*updateActiveLists)() = nullptr;
    // The layers' effects receive "room_start". Default: nothing.
    void (*layerEffectsRoomStart)() = nullptr;
    // ... and "room_end" as the room ends. Default: nothing.
    void (*layerEffectsRoomEnd)() = nullptr;
    // Particles: the ready-made effects are emptied as a room is entered,
    // systems get their layer elements once the room's elements are
    // realised, and lose them (or go) at room end. Default: nothing.
    void (*particleEffectsClear)() = nullptr;
    void (*particlesRoomStart)() = nullptr;
    void (*particlesRoomEnd)() = nullptr;
};
extern RoomShellHooksT RoomShellHooks;
void Room_UpdateActiveLists();
