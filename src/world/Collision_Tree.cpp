/*
 * Holds the collision R-tree and two intrusive instance lists: a dirty list of instances whose
 * boxes must be recomputed before a search, and a collision-event list. The tree is created lazily
 * and filled on demand; Command_PrepareCollisionTree marks an object and its descendants and
 * enters their live instances, or every object for target -3. Moving an instance queues it as
 * dirty, and CollisionTree_UpdateDirty recomputes each queued box, which re-enters its leaf
 * through CollisionTree_UpdateEntryCore. The geometry functions at the end defer to
 * CollisionShapeHooks when a hook is set and otherwise use the instance's stored box.
 */
#include "world/Collision_Tree.h"

#include <cmath>
#include <cstddef>
#include <memory>

#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"
#include "world/World_Seams.h"

// A null hook makes the matching geometry function below fall back to box-only code.
CollisionShapeHooksT CollisionShapeHooks;
// When true, managed instances stay out of the tree and queries that name them walk instead.
bool CollisionTreeExcludesManaged = false;

namespace {

constexpr int32_t kPageSize = 1024;
// Population skips any instance carrying one of these flags; IF_IN_TREE is included so an instance
// already in the tree is not entered twice.
constexpr uint32_t kBaseExclusion = IF_MARKED | IF_DEACTIVATED | IF_IN_TREE | IF_DEFERRED_DESTROY;
constexpr uint32_t kDead = IF_MARKED | IF_DEACTIVATED | IF_DEFERRED_DESTROY;  // 0x100003

// Null until the first Tree(), reset or rebuild; CollisionTree_Free sets it back to null.
std::unique_ptr<CollisionRTree> g_tree;
// CollisionTree_ExcludeManaged widens this with IF_MANAGED.
uint32_t g_exclusionMask = kBaseExclusion;

// The list heads are sentinel links: an empty list's first and last are the
// head itself.
InstanceListLink g_dirtyHead = {&g_dirtyHead, &g_dirtyHead, nullptr};
// On the sentinel heads, next and prev point to the head itself when the list is empty.
InstanceListLink g_eventHead = {&g_eventHead, &g_eventHead, nullptr};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const size_t kDirtyOffset = offsetof(CInstance, m_dirtyLink);
const size_t kEventOffset = offsetof(CInstance, m_collisionLink);
#pragma GCC diagnostic pop

// Subtracts the field offset from the link address, so the offset must match the field the link
// actually is.
CInstance* Owner(InstanceListLink* link, size_t offset)
{
    return reinterpret_cast<CInstance*>(reinterpret_cast<char*>(link) - offset);
}

// A link whose list is null is treated as off every list and left alone.
void Unlink(InstanceListLink* link)
{
    if (link->list == nullptr)
        return;
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->Reset();
}

// Unlinking first means a link already on a list is moved to the front, never entered twice.
void PushHead(InstanceListLink* head, InstanceListLink* link)
{
    Unlink(link);
    link->next = head->next;
    link->prev = head;
    head->next->prev = link;
    head->next = link;
    link->list = head;
}

// Resets each link without touching its instance, then closes the head on itself.
void EmptyList(InstanceListLink* head)
{
    InstanceListLink* link = head->next;
    while (link != head) {
        InstanceListLink* next = link->next;
        link->Reset();
        link = next;
    }
    head->next = head->prev = head;
}

CollisionRTree& Tree()
{
    if (!g_tree)
        g_tree = std::make_unique<CollisionRTree>(kPageSize);
    return *g_tree;
}

bool ManagedExcluded(const CInstance* instance)
{
    return CollisionTreeExcludesManaged && (instance->m_instFlags & IF_MANAGED) != 0;
}

// Removes the instance's leaf: under its recorded box first, then under the
// root's cover, which reaches every leaf.
void RemoveLeaf(CInstance* instance, const float* box)
{
    if (g_tree->Remove(CollisionTree_RectOf(box), instance))
        return;
    g_tree->Remove(CollisionRTree::Cover(g_tree->Root()), instance);
}

// Enters an instance found by a population pass.
void Populate(CInstance* instance)
{
    Tree();
    // The box is computed without a tree update, because UpdateEntryCore would insert a leaf and
    // the Insert below would add a second one.
    if (instance->m_instFlags & IF_BBOX_DIRTY)
        Collision_ComputeBoundingBox(instance, false);
    g_tree->Insert(CollisionTree_RectOf(instance->i_bbox), instance);
    instance->m_instFlags |= IF_IN_TREE;
}

// Children whose object already has collision events or an in-tree mark are not descended into, so
// their own descendants are left as they are.
void MarkObjectAndDescendants(CGameObject* object)
{
    object->m_flags |= OBJECT_FLAG_IN_TREE;
    for (auto& child : *object->m_pChildren)
        if ((child.value->m_flags & (OBJECT_FLAG_COLLISIONS | OBJECT_FLAG_IN_TREE)) == 0)
            MarkObjectAndDescendants(child.value);
}

}  // namespace

CollisionRTree* CollisionTree_Get() { return g_tree.get(); }

// Orders the corners: {10,4,2,8} gives min (2,4) and max (10,8).
CollisionRTree::Rect CollisionTree_RectOf(const float* box)
{
    CollisionRTree::Rect r;
    r.min[0] = std::fmin(box[0], box[2]);
    r.max[0] = std::fmax(box[0], box[2]);
    r.min[1] = std::fmin(box[1], box[3]);
    r.max[1] = std::fmax(box[1], box[3]);
    return r;
}

uint32_t CollisionTree_ExclusionMask() { return g_exclusionMask; }

// Reset leaves an empty tree, while Free drops it so the next Tree() makes a new one; both empty
// the two lists.
void CollisionTree_Reset()
{
    g_tree = std::make_unique<CollisionRTree>(kPageSize);
    EmptyList(&g_dirtyHead);
    EmptyList(&g_eventHead);
}

void CollisionTree_Free()
{
    g_tree.reset();
    EmptyList(&g_dirtyHead);
    EmptyList(&g_eventHead);
}

// Starts a fresh tree. Each active instance loses IF_IN_TREE, gets a dirty box and is queued, and
// it is re-entered at once when unexcluded and its object has OBJECT_FLAG_DEFAULT_10. Deactivated
// instances only lose IF_IN_TREE.
void CollisionTree_Rebuild(bool clearObjectMarks)
{
    g_tree = std::make_unique<CollisionRTree>(kPageSize);
    if (g_pCurrentRoom == nullptr)
        return;
    if (clearObjectMarks)
        for (int32_t i = 0, n = Object_Count(); i < n; ++i)
            if (CGameObject* object = Object_Get(i))
                object->m_flags &= ~OBJECT_FLAG_IN_TREE;
    for (CInstance* instance = g_pCurrentRoom->ActiveHead(); instance != nullptr; instance = instance->m_pNextInRoom) {
        instance->m_instFlags = (instance->m_instFlags & ~IF_IN_TREE) | IF_BBOX_DIRTY;
        CollisionTree_MarkDirtyCore(instance);
        if ((instance->m_instFlags & g_exclusionMask) == 0 && instance->m_pObject != nullptr &&
            (instance->m_pObject->m_flags & OBJECT_FLAG_DEFAULT_10) != 0)
            Collision_ComputeBoundingBox(instance, true);
    }
    for (CInstance* instance = g_pCurrentRoom->DeactivatedHead(); instance != nullptr;
         instance = instance->m_pNextInRoom)
        instance->m_instFlags &= ~IF_IN_TREE;
}

void CollisionTree_MarkDirtyCore(CInstance* instance)
{
    CGameObject* object = instance->m_pObject;
    if (object == nullptr)
        return;
    // An instance is queued as dirty when its object has collision events or is marked in the
    // tree, or when the instance is solid; only objects with collision events put it on the event
    // list.
    if ((object->m_flags & (OBJECT_FLAG_COLLISIONS | OBJECT_FLAG_IN_TREE)) != 0 ||
        (instance->m_instFlags & IF_SOLID) != 0)
        PushHead(&g_dirtyHead, &instance->m_dirtyLink);
    if (object->m_flags & OBJECT_FLAG_COLLISIONS)
        PushHead(&g_eventHead, &instance->m_collisionLink);
}

void CollisionTree_UpdateEntryCore(CInstance* instance, const float* previousBox)
{
    const uint32_t flags = instance->m_instFlags;
    CGameObject* object = instance->m_pObject;
    // A dead instance is skipped only when it is not already in the tree.
    if ((flags & IF_IN_TREE) == 0 && (flags & kDead) != 0)
        return;
    if (object == nullptr || (object->m_flags & OBJECT_FLAG_DEFAULT_10) == 0)
        return;
    // Outside all-instances mode, only solid instances and instances of objects with collision
    // events or an in-tree mark are entered.
    if ((flags & IF_SOLID) == 0 && (object->m_flags & (OBJECT_FLAG_COLLISIONS | OBJECT_FLAG_IN_TREE)) == 0 &&
        !CollisionTreeAllInstances)
        return;
    if (ManagedExcluded(instance))
        return;
    Tree();
    // The old leaf is removed under its previous box before insertion, keeping one leaf per
    // instance.
    if (flags & IF_IN_TREE)
        RemoveLeaf(instance, previousBox);
    g_tree->Insert(CollisionTree_RectOf(instance->i_bbox), instance);
    instance->m_instFlags |= IF_IN_TREE;
}

// Computing with a tree update enters the instance under UpdateEntryCore's rules.
void CollisionTree_Insert(CInstance* instance)
{
    Tree();
    Collision_ComputeBoundingBox(instance, true);
    if (instance->m_pObject != nullptr && (instance->m_pObject->m_flags & OBJECT_FLAG_COLLISIONS))
        PushHead(&g_eventHead, &instance->m_collisionLink);
}

void CollisionTree_RemoveCore(CInstance* instance)
{
    // The flag and both links are cleared even when no tree exists.
    if (g_tree && (instance->m_instFlags & IF_IN_TREE))
        RemoveLeaf(instance, instance->i_bbox);
    instance->m_instFlags &= ~IF_IN_TREE;
    Unlink(&instance->m_dirtyLink);
    Unlink(&instance->m_collisionLink);
}

void CollisionTree_UpdateDirty()
{
    InstanceListLink* link = g_dirtyHead.next;
    while (link != &g_dirtyHead) {
        // next is read before Unlink resets the link.
        InstanceListLink* next = link->next;
        CInstance* instance = Owner(link, kDirtyOffset);
        // Skeleton bounds come through the geometry hook, which reads them
        // when the instance has skeleton state.
        Collision_ComputeBoundingBox(instance, true);
        Unlink(link);
        link = next;
    }
}

void CollisionTree_ExcludeManaged()
{
    CollisionTreeExcludesManaged = true;
    g_exclusionMask = kBaseExclusion | IF_MANAGED;
    // Membership of managed instances changes, so the tree is rebuilt with object marks cleared.
    CollisionTree_Rebuild(true);
}

void CollisionTree_IncludeManaged()
{
    CollisionTreeExcludesManaged = false;
    g_exclusionMask = kBaseExclusion;
    CollisionTree_Rebuild(true);
}

// Returns -1 when there is nothing to search (an unknown object or one with no instances), 2 to
// walk, and 1 to search the tree; instance ids above 99999 always walk.
int32_t Command_PrepareCollisionTree(int32_t target, CGameObject** outObject)
{
    CGameObject* object = target >= 0 && target <= 99999 ? Object_Get(target) : nullptr;
    if (CollisionTreeExcludesManaged &&
        (target > 99999 || (object != nullptr && (object->m_flags & OBJECT_FLAG_MANAGED) != 0)))
        return 2;
    if (target > 99999)
        return 2;
    if (target != -3) {
        if (object == nullptr) {
            if (outObject != nullptr)
                *outObject = nullptr;
            return -1;
        }
        if (outObject != nullptr)
            *outObject = object;
        const int32_t count = object->m_allInstances.count;
        if (count == 0)
            return -1;
        // An object with fewer instances than the root's level is walked; for example, 2 instances
        // under a root of level 3 gives 2.
        if (g_tree && count < g_tree->Root()->level)
            return 2;
        if ((object->m_flags & (OBJECT_FLAG_COLLISIONS | OBJECT_FLAG_IN_TREE)) != 0 || CollisionTreeAllInstances)
            return 1;
        // On the first tree query for an object, the object and its descendants are marked and the
        // object's live instances are entered.
        MarkObjectAndDescendants(object);
        for (SLinkedListNode* node = object->m_allInstances.head; node != nullptr; node = node->next)
            if ((node->item->m_instFlags & g_exclusionMask) == 0)
                Populate(node->item);
        return 1;
    }
    if (CollisionTreeAllInstances)
        return 1;
    // Target -3 switches to all-instances mode once and enters the unexcluded instances of every
    // unmarked object that have a mask or sprite.
    CollisionTreeAllInstances = true;
    for (int32_t i = 0, n = Object_Count(); i < n; ++i) {
        CGameObject* each = Object_Get(i);
        if (each == nullptr || (each->m_flags & (OBJECT_FLAG_COLLISIONS | OBJECT_FLAG_IN_TREE)) != 0)
            continue;
        each->m_flags |= OBJECT_FLAG_IN_TREE;
        for (SLinkedListNode* node = each->m_instances.head; node != nullptr; node = node->next) {
            CInstance* instance = node->item;
            if ((instance->m_instFlags & g_exclusionMask) == 0 && Collision_MaskFrames(instance) >= 0)
                Populate(instance);
        }
    }
    return 1;
}

// ---- the lists ------------------------------------------------------------------------

CInstance* CollisionTree_DirtyFirst()
{
    // Returns null when the list is empty.
    return g_dirtyHead.next == &g_dirtyHead ? nullptr : Owner(g_dirtyHead.next, kDirtyOffset);
}
CInstance* CollisionTree_EventFirst()
{
    return g_eventHead.next == &g_eventHead ? nullptr : Owner(g_eventHead.next, kEventOffset);
}
CInstance* CollisionTree_NextDirty(CInstance* instance)
{
    InstanceListLink* next = instance->m_dirtyLink.next;
    // Returns null at the end of the list or when the instance is not on it.
    return next == &g_dirtyHead || instance->m_dirtyLink.list == nullptr ? nullptr : Owner(next, kDirtyOffset);
}
CInstance* CollisionTree_NextEvent(CInstance* instance)
{
    InstanceListLink* next = instance->m_collisionLink.next;
    return next == &g_eventHead || instance->m_collisionLink.list == nullptr ? nullptr : Owner(next, kEventOffset);
}
bool CollisionTree_OnDirtyList(const CInstance* instance) { return instance->m_dirtyLink.list == &g_dirtyHead; }
bool CollisionTree_OnEventList(const CInstance* instance) { return instance->m_collisionLink.list == &g_eventHead; }
void CollisionTree_PushEvent(CInstance* instance) { PushHead(&g_eventHead, &instance->m_collisionLink); }
void CollisionTree_UnlinkEvent(CInstance* instance) { Unlink(&instance->m_collisionLink); }
void CollisionTree_ClearEventList() { EmptyList(&g_eventHead); }

// ---- the geometry seam ---------------------------------------------------------------------

void Collision_ComputeBoundingBox(CInstance* instance, bool updateTree)
{
    if (CollisionShapeHooks.computeBoundingBox != nullptr) {
        CollisionShapeHooks.computeBoundingBox(instance, updateTree);
        return;
    }
    // The old box is copied first so UpdateEntryCore can find the leaf under it.
    float old[4] = {instance->i_bbox[0], instance->i_bbox[1], instance->i_bbox[2], instance->i_bbox[3]};
    instance->m_instFlags &= ~IF_BBOX_DIRTY;
    if (updateTree)
        CollisionTree_UpdateEntryCore(instance, old);
}

// Fallback edges are strict, so touching boxes miss: with a=[0,0,10,10] and b=[10,0,20,10], the
// test 10<10 fails.
bool Collision_Instance(CInstance* self, CInstance* other, bool refresh)
{
    if (CollisionShapeHooks.collisionInstance != nullptr)
        return CollisionShapeHooks.collisionInstance(self, other, refresh);
    if (self == other || ((self->m_instFlags | other->m_instFlags) & (IF_MARKED | IF_DEFERRED_DESTROY)) != 0)
        return false;
    if (refresh) {
        if (other->m_instFlags & IF_BBOX_DIRTY)
            Collision_ComputeBoundingBox(other, true);
        if (self->m_instFlags & IF_BBOX_DIRTY)
            Collision_ComputeBoundingBox(self, true);
    }
    const float* a = self->i_bbox;
    const float* b = other->i_bbox;
    return b[0] < a[2] && a[0] < b[2] && b[1] < a[3] && a[1] < b[3];
}

namespace {
bool BoxOk(CInstance* self)
{
    if (self->m_instFlags & (IF_MARKED | IF_DEFERRED_DESTROY))
        return false;
    if (self->m_instFlags & IF_BBOX_DIRTY)
        Collision_ComputeBoundingBox(self, true);
    return true;
}
}  // namespace

// Half-open on the box: with a box spanning 0..10 on x, x=10 misses and x=0 hits.
bool Collision_Point(CInstance* self, bool precise, float x, float y)
{
    if (CollisionShapeHooks.collisionPoint != nullptr)
        return CollisionShapeHooks.collisionPoint(self, precise, x, y);
    const float* b = self->i_bbox;
    return BoxOk(self) && !(x >= b[2] || x < b[0] || y >= b[3] || y < b[1]);
}

// The rectangle's max edge is inclusive against the box's min edge: maxx 5 hits a box starting at
// 5, while minx equal to b[2] misses.
bool Collision_Rectangle(CInstance* self, bool precise, float x1, float y1, float x2, float y2)
{
    if (CollisionShapeHooks.collisionRectangle != nullptr)
        return CollisionShapeHooks.collisionRectangle(self, precise, x1, y1, x2, y2);
    const float* b = self->i_bbox;
    float minx = std::fmin(x1, x2), maxx = std::fmax(x1, x2), miny = std::fmin(y1, y2), maxy = std::fmax(y1, y2);
    return BoxOk(self) && !(minx >= b[2] || b[0] > maxx || miny >= b[3] || b[1] > maxy);
}

bool Collision_Ellipse(CInstance* self, bool precise, float x1, float y1, float x2, float y2)
{
    if (CollisionShapeHooks.collisionEllipse != nullptr)
        return CollisionShapeHooks.collisionEllipse(self, precise, x1, y1, x2, y2);
    // The fallback tests the ellipse's bounding rectangle.
    return Collision_Rectangle(self, precise, x1, y1, x2, y2);
}

bool Collision_Line(CInstance* self, bool precise, float x1, float y1, float x2, float y2)
{
    if (CollisionShapeHooks.collisionLine != nullptr)
        return CollisionShapeHooks.collisionLine(self, precise, x1, y1, x2, y2);
    if (!BoxOk(self))
        return false;
    // The ends are swapped so the line runs from its left end.
    if (x1 > x2) {
        std::swap(x1, x2);
        std::swap(y1, y2);
    }
    CollisionRTree::Rect r = CollisionTree_RectOf(self->i_bbox);
    r.max[0] -= 1;  // the stand-in box is exact; the line test adds the last pixel
    r.max[1] -= 1;
    return CollisionRTree::LineHits(r, x1, y1, x2, y2);
}

void Collision_SetPosition(CInstance* self, float x, float y)
{
    if (CollisionShapeHooks.setPosition != nullptr) {
        CollisionShapeHooks.setPosition(self, x, y);
        return;
    }
    // An unchanged position leaves the box and flags alone.
    if (self->i_x == x && self->i_y == y)
        return;
    const float dx = x - self->i_x, dy = y - self->i_y;
    self->i_x = x;
    self->i_y = y;
    // The stand-in box travels with the instance.
    self->i_bbox[0] += dx;
    self->i_bbox[2] += dx;
    self->i_bbox[1] += dy;
    self->i_bbox[3] += dy;
    self->m_instFlags |= IF_BBOX_DIRTY;
    CollisionTree_MarkDirty(self);
    // x != x holds only for NaN, which wakes motion.
    if (x != x || y != y)
        Instance_WakeMotion();
}

void Collision_UpdatePath(CInstance* self)
{
    if (CollisionShapeHooks.updatePath != nullptr)
        CollisionShapeHooks.updatePath(self);
}

int32_t Collision_MaskFrames(CInstance* self)
{
    if (CollisionShapeHooks.maskFrames != nullptr)
        return CollisionShapeHooks.maskFrames(self);
    // Gives 1 when the mask index, or the sprite index when the mask is negative, is non-negative,
    // and -1 otherwise; mask -1 with sprite 3 gives 1.
    return (self->i_maskindex >= 0 ? self->i_maskindex : self->i_spriteindex) >= 0 ? 1 : -1;
}
