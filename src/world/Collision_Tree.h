// The collision tree: one R-tree over instance bounding boxes, the dirty list
// (instances whose box moved and whose entry must be renewed) and the
// collision-event list (instances the next collision event pass examines).
//
// Invariants:
// - an instance holds IF_IN_TREE exactly while the tree holds a leaf for it
//   (a removal that finds no leaf still clears it);
// - the two lists are intrusive through CInstance::m_dirtyLink and
//   m_collisionLink; an unlinked link points to itself and owns no list;
// - instances enter the tree lazily: an object's instances the first time a
//   query names the object (object flag 0x20), every instance once a query
//   names all instances (CollisionTreeAllInstances);
// - object flag 0x20 and the all-objects switch only grow during a room.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "world/RTree.h"

class CInstance;
class CGameObject;

using CollisionRTree = RTree<CInstance*, float, float, 6, 2>;

// The tree, or null before the first use.
CollisionRTree* CollisionTree_Get();
// The rectangle of an instance's box, normalised.
CollisionRTree::Rect CollisionTree_RectOf(const float* box);

void CollisionTree_Reset();
// Frees the tree and empties the lists (game end); the next use makes it anew.
void CollisionTree_Free();
void CollisionTree_Rebuild(bool clearObjectMarks);
// Instances keep their IF_IN_TREE bit honest with the tree; these three are
// reached through World_Seams' CollisionTree_MarkDirty / _Remove / _UpdateEntry.
void CollisionTree_MarkDirtyCore(CInstance* instance);
void CollisionTree_RemoveCore(CInstance* instance);
void CollisionTree_UpdateEntryCore(CInstance* instance, const float* previousBox);
void CollisionTree_Insert(CInstance* instance);
void CollisionTree_UpdateDirty();
void CollisionTree_ExcludeManaged();
void CollisionTree_IncludeManaged();
// The exclusion mask of the population passes.
uint32_t CollisionTree_ExclusionMask();

// 1 search the tree, 2 test the candidates directly, -1 nothing to test.
int32_t Command_PrepareCollisionTree(int32_t target, CGameObject** outObject);

// The intrusive lists: head-first walks and the moves the passes use.
CInstance* CollisionTree_DirtyFirst();
CInstance* CollisionTree_EventFirst();
CInstance* CollisionTree_NextDirty(CInstance* instance);   // null at the end
CInstance* CollisionTree_NextEvent(CInstance* instance);   // null at the end
bool CollisionTree_OnDirtyList(const CInstance* instance);
bool CollisionTree_OnEventList(const CInstance* instance);
void CollisionTree_PushEvent(CInstance* instance);    // to the head, unlinking first
void CollisionTree_UnlinkEvent(CInstance* instance);
void CollisionTree_ClearEventList();

// ---- the seam of the instance geometry ---------------------------------------------------

// What the tree and the collision passes need of an instance's shape. The
// in-tree stand-in keeps the box as it is set (clearing the stale bit) and
// tests the boxes alone; the geometry part fills it at start-up.
struct CollisionShapeHooksT {
    // CInstance::Compute_BoundingBox (update tree).
    void (*computeBoundingBox)(CInstance* instance, bool updateTree) = nullptr;
    // CInstance::Collision_Instance (other, refresh boxes).
    bool (*collisionInstance)(CInstance* self, CInstance* other, bool refresh) = nullptr;
    // The shape tests: point, rectangle, ellipse, line.
    bool (*collisionPoint)(CInstance* self, bool precise, float x, float y) = nullptr;
    bool (*collisionRectangle)(CInstance* self, bool precise, float x1, float y1, float x2, float y2) = nullptr;
    bool (*collisionEllipse)(CInstance* self, bool precise, float x1, float y1, float x2, float y2) = nullptr;
    bool (*collisionLine)(CInstance* self, bool precise, float x1, float y1, float x2, float y2) = nullptr;
    // CInstance::SetPosition and UpdatePath.
    void (*setPosition)(CInstance* self, float x, float y) = nullptr;
    void (*updatePath)(CInstance* self) = nullptr;
    // Whether the instance has a mask sprite that exists; its frame count.
    int32_t (*maskFrames)(CInstance* self) = nullptr;  // -1: no such sprite
};
extern CollisionShapeHooksT CollisionShapeHooks;

void Collision_ComputeBoundingBox(CInstance* instance, bool updateTree);
bool Collision_Instance(CInstance* self, CInstance* other, bool refresh);
bool Collision_Point(CInstance* self, bool precise, float x, float y);
bool Collision_Rectangle(CInstance* self, bool precise, float x1, float y1, float x2, float y2);
bool Collision_Ellipse(CInstance* self, bool precise, float x1, float y1, float x2, float y2);
bool Collision_Line(CInstance* self, bool precise, float x1, float y1, float x2, float y2);
void Collision_SetPosition(CInstance* self, float x, float y);
void Collision_UpdatePath(CInstance* self);
int32_t Collision_MaskFrames(CInstance* self);

// Process-wide: rollback keeps managed instances out of the tree (set by the
// rollback switches).
extern bool CollisionTreeExcludesManaged;
