// The cores of the collision queries: which instances of a target (all
// instances -3, an object with its descendants, or one instance id) overlap
// a point, rectangle, ellipse, line or the calling instance at a place. The
// rectangle, line and place queries search the collision tree when
// Command_PrepareCollisionTree says so; the rest walk the instances.
//
// Each query keeps its state (target, self, result, list) in its own record
// on the stack, so a query started from inside another (through an event
// its shape test reaches) leaves the outer one intact.
//
// The script wrappers (argument reading, list copies, distance ordering)
// live with the built-ins; the list forms append to a CollisionHitList the
// wrapper supplies.
//
// Main thread only.
#pragma once

#include <cstdint>

class CInstance;
class VXObjectBase;

// Where the list forms append their hits (the wrapper copies them into the
// script's ds_list).
class CollisionHitList {
public:
    virtual ~CollisionHitList() = default;
    virtual void Append(CInstance* hit) = 0;
};

CInstance* Command_CollisionPoint(VXObjectBase* self, int32_t target, bool precise, bool notme,
                                  CollisionHitList* list, float x, float y);
CInstance* Command_CollisionRectangle(VXObjectBase* self, int32_t target, bool precise, bool notme,
                                      CollisionHitList* list, float x1, float y1, float x2, float y2);
CInstance* Command_CollisionEllipse(VXObjectBase* self, int32_t target, bool precise, bool notme,
                                    CollisionHitList* list, float x1, float y1, float x2, float y2);
CInstance* Command_CollisionLine(VXObjectBase* self, int32_t target, bool precise, bool notme,
                                 CollisionHitList* list, float x1, float y1, float x2, float y2);
CInstance* Command_InstancePosition(int32_t target, CollisionHitList* list, float x, float y);
bool Command_PositionMeeting(int32_t target, float x, float y);
CInstance* Command_InstancePlace(VXObjectBase* self, int32_t target, CollisionHitList* list, float x, float y);
bool Command_PlaceMeeting(VXObjectBase* self, int32_t target, float x, float y);
bool Command_PlaceEmpty(VXObjectBase* self, int32_t target, float x, float y);
bool Command_PlaceFree(VXObjectBase* self, float x, float y);
int32_t Command_InstanceNumber(int32_t target);
CInstance* Command_InstanceNearest(int32_t target, float x, float y);
CInstance* Command_InstanceFurthest(int32_t target, float x, float y);

// The last tree search's line, as the line query handed it on (start and
// extent); for tests of the left-end rule.
struct CollisionLineSearch {
    float x1, y1, dx, dy;
};
extern CollisionLineSearch g_LastLineSearch;
