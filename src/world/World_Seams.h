// The world's seams: what the instances, the dispatcher and the iterator need
// of parts of the game world and of higher subsystems that are built later.
// Each is an interface or a hook table with a small in-tree implementation
// that the later part replaces at its start-up:
// - the current room with its active and deactivated lists (WorldRoom);
// - the collision tree's MarkDirty, Remove and UpdateEntry: the real tree
//   (Collision_Tree) unless a hook is set;
// - sprites (SetSpriteIndex), the physics body of an object change, the
//   timelines of PerformTimelineMoment.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "world/World_Step.h"

class CInstance;
class CGameObject;
class CEvent;

// ---- the current room -----------------------------------------------------------------------

// A room's instance lists as the world core reads them: the active list in
// ascending depth order and the deactivated list, linked through the
// instances' room-list links (m_pNextInRoom / m_pPrevInRoom).
class WorldRoom {
public:
    virtual ~WorldRoom() = default;
    virtual CInstance* ActiveHead() = 0;
    virtual CInstance* ActiveTail() = 0;
    virtual CInstance* DeactivatedHead() = 0;
    virtual bool IsPersistent() = 0;
    // Unlinks the instance from the active list and inserts it again by
    // depth (after the last instance whose list depth is at most its depth,
    // from the tail; at the head when none), setting its list depth.
    virtual void ReinsertByDepth(CInstance* instance) = 0;
    // A new instance of the object at (x, y) with the given depth, entered
    // into the room and the id map (no event runs).
    virtual CInstance* CreateInstanceAtDepth(float depth, int32_t objectIndex, float x, float y) = 0;
    // The room's size, speed and views as the step handlers and the frame
    // tick read them, and the speed the tick writes back (a speed below 1
    // is forced to 1 in the room).
    virtual WorldStepRoom StepValues() = 0;
    virtual void SetSpeed(int32_t speed) = 0;
};
// The current room; null when there is none.
extern WorldRoom* g_pCurrentRoom;
// Counts the link changes of every room's instance lists (every insertion,
// append, unlink and clearing moves it on): a copy of a list taken under one
// value is the list while the value stands.
extern uint64_t g_RoomListEpoch;

// The in-tree room (the world's own tests): two lists, the persistent switch
// and the step values.
// The link operations of a room's instance lists (the real room and the
// in-tree one share them): insertion after the last instance whose list
// depth is at most the instance's own (which the call sets from its depth),
// and appending at the tail.
void RoomList_InsertByDepth(CInstance*& head, CInstance*& tail, CInstance* instance);
void RoomList_Append(CInstance*& head, CInstance*& tail, CInstance* instance);

class WorldRoomLists final : public WorldRoom {
public:
    CInstance* ActiveHead() override { return m_activeHead; }
    CInstance* ActiveTail() override { return m_activeTail; }
    CInstance* DeactivatedHead() override { return m_deactivatedHead; }
    bool IsPersistent() override { return m_persistent; }
    void ReinsertByDepth(CInstance* instance) override;
    CInstance* CreateInstanceAtDepth(float depth, int32_t objectIndex, float x, float y) override;
    WorldStepRoom StepValues() override { return m_stepValues; }
    void SetSpeed(int32_t speed) override { m_stepValues.speed = speed; }

    // Inserts by depth into the active list.
    void AddActive(CInstance* instance);
    // Appends to the deactivated list (sets flag 0x80000).
    void AddDeactivated(CInstance* instance);
    // Takes the instance out of whichever list holds it.
    void Remove(CInstance* instance);

    CInstance* m_activeHead = nullptr;
    CInstance* m_activeTail = nullptr;
    CInstance* m_deactivatedHead = nullptr;
    CInstance* m_deactivatedTail = nullptr;
    bool m_persistent = false;
    WorldStepRoom m_stepValues;
};

// ---- the collision tree -----------------------------------------------------------------------

struct CollisionTreeHooksT {
    void (*markDirty)(CInstance* instance) = nullptr;
    void (*remove)(CInstance* instance) = nullptr;
    void (*updateEntry)(CInstance* instance, const float* oldBox) = nullptr;
};
extern CollisionTreeHooksT CollisionTreeHooks;
// While set, instances of non-solid objects without collision events stay
// in the tree.
extern bool CollisionTreeAllInstances;

void CollisionTree_MarkDirty(CInstance* instance);
void CollisionTree_Remove(CInstance* instance);
void CollisionTree_UpdateEntry(CInstance* instance, const float* oldBox);


// ---- sprites, physics and timelines -------------------------------------------------------

struct InstanceHooksT {
    // CInstance::SetSpriteIndex beyond storing the index. Default: nothing.
    void (*spriteChanged)(CInstance* instance) = nullptr;
    // The physics body: destroyed in the current room's world, made for an
    // object that uses physics. Defaults: no body exists.
    void (*destroyPhysicsBody)(CInstance* instance) = nullptr;
    void (*createPhysicsBody)(CInstance* instance, CGameObject* object) = nullptr;
    // Skeleton copy and free. Defaults: no skeleton exists.
    void* (*copySkeleton)(void* skeleton) = nullptr;
    void (*freeSkeleton)(void* skeleton) = nullptr;
    // Shapes of an instance with skeleton state (m_pSkeleton set): its box
    // from the bounding polygons (false: it has none, so it never collides),
    // and whether the polygons meet a point, a line, a rectangle or another
    // instance's polygons (or mask, when that one has no skeleton). Defaults:
    // the sprite's box rules.
    bool (*skeletonBox)(CInstance* instance, float* box) = nullptr;
    bool (*skeletonPoint)(CInstance* instance, float x, float y) = nullptr;
    bool (*skeletonLine)(CInstance* instance, float x1, float y1, float x2, float y2) = nullptr;
    bool (*skeletonRectangle)(CInstance* instance, float x1, float y1, float x2, float y2) = nullptr;
    bool (*skeletonInstance)(CInstance* instance, CInstance* other) = nullptr;
    // The ellipse inside {x1, y1, x2, y2} (ordered, rounded) against the
    // polygons. Default: the sprite's rules.
    bool (*skeletonEllipse)(CInstance* instance, float x1, float y1, float x2, float y2) = nullptr;
};
extern InstanceHooksT InstanceHooks;

struct TimelineHooksT {
    // Whether the timeline exists; the moment's event reference (lowest bit
    // set: a script, index = reference >> 1; else a CEvent*) and step time.
    // Default: no timeline exists.
    bool (*getMoment)(int32_t timeline, int32_t moment, uintptr_t* reference, int32_t* time) = nullptr;
};
extern TimelineHooksT TimelineHooks;
