/*
 * Answers the collision queries by building a Query record on the stack for each call and then
 * either walking the target's instances directly or searching the collision tree, as
 * Command_PrepareCollisionTree decides (-1 means there is nothing to search, 2 means walk, and any
 * other value means use the tree). Both paths send every candidate through the same filters (dead
 * flags, target match, notme) into Take. Take either appends the hit to the caller's list or
 * records the first hit and stops. The place queries move self with TrialMove so its box sits at
 * the trial spot, and its position, box and dirty bit come back when the scope ends. Counting and
 * nearest/furthest walk the lists without the tree.
 */
#include "world/Collision_Query.h"

#include <cmath>
#include <cstring>

#include "foundation/Support_Console.h"
#include "script/Code_Error.h"
#include "world/Collision_Tree.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"
#include "world/World_Seams.h"

// Every tree line search in RunShapeQuery overwrites this; walked line queries leave it as it was.
CollisionLineSearch g_LastLineSearch = {0, 0, 0, 0};

namespace {

// An instance with any of these flags is skipped by every query here and is not counted by
// Command_InstanceNumber.
constexpr uint32_t kDead = IF_MARKED | IF_DEACTIVATED | IF_DEFERRED_DESTROY;

// Shape selects the test in ShapeHits; Instance ignores the coordinates and tests against self's
// box wherever self currently sits.
enum class Shape { Point, Rectangle, Ellipse, Line, Instance };

// One query's state, shared by its walk or tree callback only.
struct Query {
    Shape shape;
    int32_t target;
    CInstance* self;  // null when self is no instance
    bool precise;
    bool notme;
    // When non-null, every hit is appended and the search runs on; when null, the first hit is
    // stored in result and ends it.
    CollisionHitList* list;
    // Point and Instance queries repeat their single coordinate pair in x2, y2.
    float x1, y1, x2, y2;
    CInstance* result = nullptr;
    bool solidOnly = false;  // place_free
};

// A null object never matches; otherwise the match is the target object itself or any object that
// has it as an ancestor.
bool IsOrDescends(CGameObject* object, int32_t target)
{
    return object != nullptr && (object->m_index == target || Object_HasAncestor(object, target));
}

// The Instance case passes refresh false; Take calls Collision_Instance itself when the caller's
// refresh flag must reach it.
bool ShapeHits(Query& q, CInstance* c)
{
    switch (q.shape) {
    case Shape::Point:
        return Collision_Point(c, q.precise, q.x1, q.y1);
    case Shape::Rectangle:
        return Collision_Rectangle(c, q.precise, q.x1, q.y1, q.x2, q.y2);
    case Shape::Ellipse:
        return Collision_Ellipse(c, q.precise, q.x1, q.y1, q.x2, q.y2);
    case Shape::Line:
        return Collision_Line(c, q.precise, q.x1, q.y1, q.x2, q.y2);
    case Shape::Instance:
        return Collision_Instance(c, q.self, false);
    }
    return false;
}

// Applies the candidate; false stops the walk.
bool Take(Query& q, CInstance* c, bool refresh)
{
    // Only the Instance shape uses refresh; the other shape tests recompute a dirty box through
    // their own checks.
    bool hit = q.shape == Shape::Instance ? Collision_Instance(c, q.self, refresh) : ShapeHits(q, c);
    if (!hit)
        return true;
    if (q.list != nullptr) {
        q.list->Append(c);
        return true;
    }
    q.result = c;
    return false;
}

// -3 takes everyone, values from 100000 up are instance ids matched exactly, and smaller values
// are object indices matched with descendants. For example, target 5 takes an instance of object 7
// when 5 is an ancestor of 7.
bool TargetTakes(const Query& q, CInstance* c)
{
    if (q.target == -3)
        return true;
    if (q.target >= 100000)
        return c->i_id == q.target;
    return IsOrDescends(c->m_pObject, q.target);
}

// Tree leaves can belong to any object once population has entered them, so the dead flags, the
// instance check, the target and notme are all re-applied here; returning true keeps the search
// going.
bool TreeCallback(CInstance* c, void* context)
{
    Query& q = *static_cast<Query*>(context);
    if ((c->m_instFlags & kDead) != 0 || !IsInstance(c))
        return true;
    if (!TargetTakes(q, c))
        return true;
    if (q.notme && c == q.self)
        return true;
    return Take(q, c, false);
}

// The direct walk of a target.
void Walk(Query& q, bool refresh)
{
    if (g_pCurrentRoom == nullptr)
        return;
    // The list walked is already chosen by target, so only the dead flags and notme are checked
    // per candidate.
    auto candidate = [&](CInstance* c) {
        if ((c->m_instFlags & kDead) != 0 || (q.notme && c == q.self))
            return true;
        return Take(q, c, refresh);
    };
    if (q.target == -3) {
        for (CInstance* c = g_pCurrentRoom->ActiveHead(); c != nullptr;) {
            // The next link is read before the test so the walk never reads c's link after the
            // test has run.
            CInstance* next = c->m_pNextInRoom;
            if (!candidate(c))
                return;
            c = next;
        }
    } else if (q.target >= 0 && q.target < 100000) {
        // An unknown object index ends the walk with no hit.
        CGameObject* object = Object_Get(q.target);
        if (object == nullptr)
            return;
        for (SLinkedListNode* node = object->m_allInstances.head; node != nullptr;) {
            SLinkedListNode* next = node->next;
            if (!candidate(node->item))
                return;
            node = next;
        }
    } else if (q.target >= 100000) {
        // notme naming the very instance asked for leaves no candidate. Negative targets other
        // than -3 match no branch and walk nothing.
        if (q.notme && q.self != nullptr && q.target == q.self->i_id)
            return;
        if (CInstance* c = InstanceIdMap_Find(q.target))
            candidate(c);
    }
}

// Prints a console note for negative targets other than -3; the query still goes on.
void NoteStrangeTarget(int32_t target)
{
    if (target < 0 && target != -3)
        g_pConsole->Output("not sure if this should happen\n");
}

// With treeAllowed false, how stays 2 and the query always walks.
CInstance* RunShapeQuery(Query& q, bool treeAllowed)
{
    if (g_pCurrentRoom == nullptr)
        return nullptr;
    int32_t how = 2;
    if (treeAllowed)
        how = Command_PrepareCollisionTree(q.target, nullptr);
    // -1 comes back for an unknown object or one with no instances, so nothing can hit.
    if (how == -1)
        return nullptr;
    if (how == 2) {
        Walk(q, true);
        return q.list != nullptr ? nullptr : q.result;
    }
    // Moved instances must have their leaves re-entered before the search, or the tree would
    // answer with old boxes.
    CollisionTree_UpdateDirty();
    NoteStrangeTarget(q.target);
    CollisionRTree* tree = CollisionTree_Get();
    if (q.shape == Shape::Line) {
        float sx = q.x1, sy = q.y1, dx = q.x2 - q.x1, dy = q.y2 - q.y1;
        // The line is handed on from its left end. When x1 is not less than x2 the ends swap, so
        // (10,5)->(2,1) becomes start (2,1) with extent (8,4); equal x values also swap.
        if (!(q.x1 < q.x2)) {
            sx = q.x2;
            sy = q.y2;
            dx = q.x1 - q.x2;
            dy = q.y1 - q.y2;
        }
        g_LastLineSearch = {sx, sy, dx, dy};
        tree->SearchLine(sx, sy, dx, dy, TreeCallback, &q);
    } else {
        // RectOf orders the corners, so a reversed rectangle such as (10,10,0,0) searches min
        // (0,0) to max (10,10).
        float box[4] = {q.x1, q.y1, q.x2, q.y2};
        tree->Search(CollisionTree_RectOf(box), TreeCallback, &q);
    }
    // List forms return null; their hits are read from the list.
    return q.list != nullptr ? nullptr : q.result;
}

CInstance* AsInstance(VXObjectBase* self) { return IsInstance(self) ? static_cast<CInstance*>(self) : nullptr; }

// Self moved to a place for one query, and put back exactly as it was.
class TrialMove {
public:
    // Saves the box, the position and only the IF_BBOX_DIRTY bit, so other flag changes made
    // during the query are kept.
    explicit TrialMove(CInstance* self) : self_(self)
    {
        std::memcpy(box_, self->i_bbox, sizeof box_);
        x_ = self->i_x;
        y_ = self->i_y;
        flags_ = self->m_instFlags & IF_BBOX_DIRTY;
    }
    // Position is restored first, because Collision_SetPosition shifts the box; the saved box and
    // dirty bit are then copied over that shifted box, giving back the exact values.
    ~TrialMove()
    {
        Collision_SetPosition(self_, x_, y_);
        std::memcpy(self_->i_bbox, box_, sizeof box_);
        self_->m_instFlags = (self_->m_instFlags & ~IF_BBOX_DIRTY) | flags_;
    }

private:
    CInstance* self_;
    float box_[4];
    float x_, y_;
    uint32_t flags_;
};

// Raises the script error and returns true when self is not an instance.
bool NotInstanceError(VXObjectBase* self)
{
    if (IsInstance(self))
        return false;
    RaiseRuntimeErrorText("current self is not an instance");
    return true;
}

}  // namespace

CInstance* Command_CollisionPoint(VXObjectBase* self, int32_t target, bool precise, bool notme,
                                  CollisionHitList* list, float x, float y)
{
    Query q{Shape::Point, target, AsInstance(self), precise, notme, list, x, y, x, y};
    // Point queries never use the tree.
    return RunShapeQuery(q, false);
}

CInstance* Command_CollisionRectangle(VXObjectBase* self, int32_t target, bool precise, bool notme,
                                      CollisionHitList* list, float x1, float y1, float x2, float y2)
{
    Query q{Shape::Rectangle, target, AsInstance(self), precise, notme, list, x1, y1, x2, y2};
    // Only self could match: nothing to search.
    if (notme && q.self != nullptr && target == q.self->i_id)
        return nullptr;
    // Rectangle queries may use the tree.
    return RunShapeQuery(q, true);
}

CInstance* Command_CollisionEllipse(VXObjectBase* self, int32_t target, bool precise, bool notme,
                                    CollisionHitList* list, float x1, float y1, float x2, float y2)
{
    Query q{Shape::Ellipse, target, AsInstance(self), precise, notme, list, x1, y1, x2, y2};
    // Ellipse queries always walk.
    return RunShapeQuery(q, false);
}

CInstance* Command_CollisionLine(VXObjectBase* self, int32_t target, bool precise, bool notme,
                                 CollisionHitList* list, float x1, float y1, float x2, float y2)
{
    Query q{Shape::Line, target, AsInstance(self), precise, notme, list, x1, y1, x2, y2};
    if (notme && q.self != nullptr && target == q.self->i_id)
        return nullptr;
    return RunShapeQuery(q, true);
}

CInstance* Command_InstancePosition(int32_t target, CollisionHitList* list, float x, float y)
{
    // No self, notme off, and precise tests always.
    Query q{Shape::Point, target, nullptr, true, false, list, x, y, x, y};
    return RunShapeQuery(q, false);
}

bool Command_PositionMeeting(int32_t target, float x, float y)
{
    return Command_InstancePosition(target, nullptr, x, y) != nullptr;
}

// Tests self's own box moved to (x, y) against the target's instances; notme keeps self from
// matching itself.
CInstance* Command_InstancePlace(VXObjectBase* selfObject, int32_t target, CollisionHitList* list, float x, float y)
{
    if (NotInstanceError(selfObject) || g_pCurrentRoom == nullptr)
        return nullptr;
    CInstance* self = static_cast<CInstance*>(selfObject);
    Query q{Shape::Instance, target, self, false, true, list, x, y, x, y};
    int32_t how = Command_PrepareCollisionTree(target, nullptr);
    if (how == -1)
        return nullptr;
    // The return value is computed before TrialMove's destructor runs, so the result reflects the
    // trial place and self ends up back in place.
    if (how == 2) {
        TrialMove trial(self);
        Collision_SetPosition(self, x, y);
        Walk(q, true);
        return list != nullptr ? nullptr : q.result;
    }
    CollisionTree_UpdateDirty();
    // The current box is first entered into the tree at self's real place, so the leaf agrees with
    // the box TrialMove will restore.
    if (self->m_instFlags & IF_BBOX_DIRTY)
        Collision_ComputeBoundingBox(self, true);
    {
        TrialMove trial(self);
        Collision_SetPosition(self, x, y);
        // updateTree false keeps the trial box out of the tree; only self's own i_bbox moves.
        if (self->m_instFlags & IF_BBOX_DIRTY)
            Collision_ComputeBoundingBox(self, false);
        CollisionTree_Get()->Search(CollisionTree_RectOf(self->i_bbox), TreeCallback, &q);
    }
    return list != nullptr ? nullptr : q.result;
}

bool Command_PlaceMeeting(VXObjectBase* self, int32_t target, float x, float y)
{
    if (NotInstanceError(self))
        return false;
    return Command_InstancePlace(self, target, nullptr, x, y) != nullptr;
}

bool Command_PlaceEmpty(VXObjectBase* self, int32_t target, float x, float y)
{
    // A non-instance self reports the place as empty after raising the error.
    if (NotInstanceError(self))
        return true;
    return Command_InstancePlace(self, target, nullptr, x, y) == nullptr;
}

namespace {
// Only live, solid instances other than self (compared by id) whose box overlaps self's trial box
// stop the search.
bool SolidCallback(CInstance* c, void* context)
{
    Query& q = *static_cast<Query*>(context);
    if ((c->m_instFlags & kDead) != 0 || !IsInstance(c) || (c->m_instFlags & IF_SOLID) == 0 || c->i_id == q.self->i_id)
        return true;
    if (!Collision_Instance(c, q.self, false))
        return true;
    q.result = c;
    return false;
}
}  // namespace

bool Command_PlaceFree(VXObjectBase* selfObject, float x, float y)
{
    if (NotInstanceError(selfObject) || g_pCurrentRoom == nullptr)
        return true;
    CInstance* self = static_cast<CInstance*>(selfObject);
    Query q{Shape::Instance, -3, self, false, true, nullptr, x, y, x, y};
    TrialMove trial(self);
    // With managed instances kept out of the tree, every active instance is walked instead, with
    // refresh on so dirty boxes are recomputed first.
    if (CollisionTreeExcludesManaged) {
        Collision_SetPosition(self, x, y);
        for (CInstance* c = g_pCurrentRoom->ActiveHead(); c != nullptr; c = c->m_pNextInRoom)
            if (c != self && (c->m_instFlags & IF_SOLID) && !(c->m_instFlags & kDead) &&
                Collision_Instance(c, self, true))
                return false;
        return true;
    }
    CollisionTree_UpdateDirty();
    // With no tree created yet, the place is reported free.
    if (CollisionTree_Get() == nullptr)
        return true;
    Collision_SetPosition(self, x, y);
    if (self->m_instFlags & IF_BBOX_DIRTY)
        Collision_ComputeBoundingBox(self, true);
    CollisionTree_Get()->Search(CollisionTree_RectOf(self->i_bbox), SolidCallback, &q);
    return q.result == nullptr;
}

// Counts live instances of the target. Object counts skip instances with IF_CHANGE_PENDING and
// instead count the pending object-change list by each instance's new object index; pending
// activations count only while they carry IF_IN_DEACTIVATED_LIST.
int32_t Command_InstanceNumber(int32_t target)
{
    if (g_pCurrentRoom == nullptr)
        return 0;
    if (target == -3) {
        int32_t n = 0;
        for (CInstance* c = g_pCurrentRoom->ActiveHead(); c != nullptr; c = c->m_pNextInRoom)
            n += (c->m_instFlags & kDead) == 0;
        return n;
    }
    if (target >= 100000) {
        CInstance* c = InstanceIdMap_Find(target);
        // An instance id counts as 1 when found and live, else 0.
        return c != nullptr && (c->m_instFlags & kDead) == 0 ? 1 : 0;
    }
    CGameObject* object = Object_Get(target);
    if (object == nullptr)
        return 0;
    int32_t n = 0;
    for (SLinkedListNode* node = object->m_allInstances.head; node != nullptr; node = node->next)
        n += (node->item->m_instFlags & (kDead | IF_CHANGE_PENDING)) == 0;
    const InstancePendingList& changing = PendingInstanceLists.objectChange;
    for (int32_t i = 0; i < changing.count; ++i) {
        CInstance* c = changing.items[i];
        if ((c->m_instFlags & kDead) == 0 && IsOrDescends(Object_Get(c->i_objindex), target))
            ++n;
    }
    const InstancePendingList& activating = PendingInstanceLists.activation;
    for (int32_t i = 0; i < activating.count; ++i) {
        CInstance* c = activating.items[i];
        if ((c->m_instFlags & kDead) == 0 && (c->m_instFlags & IF_IN_DEACTIVATED_LIST) &&
            IsOrDescends(c->m_pObject, target))
            ++n;
    }
    return n;
}

namespace {
// Compares squared distance from (x, y) to each instance's position. Nearest starts at the largest
// float and furthest at -1, so the first live instance always wins the first comparison. Strict
// comparison keeps the earlier instance on ties, and instance-id targets yield null.
CInstance* Extreme(int32_t target, float x, float y, bool nearest)
{
    if (g_pCurrentRoom == nullptr || target >= 100000)
        return nullptr;
    CInstance* best = nullptr;
    float bestDistance = nearest ? 3.4028235e38f : -1.0f;
    auto consider = [&](CInstance* c) {
        if (c->m_instFlags & kDead)
            return;
        float dx = c->i_x - x, dy = c->i_y - y;
        float d = dx * dx + dy * dy;
        if (nearest ? d < bestDistance : d > bestDistance) {
            bestDistance = d;
            best = c;
        }
    };
    if (target == -3) {
        for (CInstance* c = g_pCurrentRoom->ActiveHead(); c != nullptr; c = c->m_pNextInRoom)
            consider(c);
    } else if (CGameObject* object = Object_Get(target)) {
        for (SLinkedListNode* node = object->m_allInstances.head; node != nullptr; node = node->next)
            consider(node->item);
    }
    return best;
}
}  // namespace

CInstance* Command_InstanceNearest(int32_t target, float x, float y) { return Extreme(target, x, y, true); }
CInstance* Command_InstanceFurthest(int32_t target, float x, float y) { return Extreme(target, x, y, false); }
