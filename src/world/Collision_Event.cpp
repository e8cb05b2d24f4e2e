/*
 * Finds the instance pairs that overlap in a step and have a collision event, then resolves each
 * one. HandleCollision walks the collision tree's event list and queries the tree around each
 * queued instance; Candidate and AddPair record the pairs it finds in a growable global array.
 * CollisionStepStamp marks the instances already walked this step, so each pair is recorded once.
 * After the walk, the event list is rebuilt from instances kept for animated precise masks and
 * from second members of rechecked pairs. ResolvePair raises both events and handles solid
 * instances, and ManagedPairs tests managed object pairs directly when the tree leaves them out.
 */
#include "world/Collision_Event.h"

#include <cstdlib>
#include <new>

#include "world/Collision_Tree.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"

// Each walked instance is stamped with this value, and it is raised once per HandleCollision, so
// stamps from earlier steps never match.
int32_t CollisionStepStamp = 0;

namespace {

// An instance with any of these flags is skipped both in the walk and in ManagedPairs.
constexpr uint32_t kDead = IF_MARKED | IF_DEACTIVATED | IF_DEFERRED_DESTROY;

struct Pair {
    CInstance* first;
    CInstance* second;
};
// The buffer is reused across steps: the count is reset on each HandleCollision, but the memory is
// kept until Collision_FreePairs.
Pair* g_pairs = nullptr;
int32_t g_pairCount = 0;
int32_t g_pairCapacity = 0;

void AddPair(CInstance* a, CInstance* b)
{
    // Capacity goes from 0 to 32 and then doubles to 64, 128 and so on. If realloc fails, the old
    // buffer and count stay as they were and bad_alloc is thrown.
    if (g_pairCount == g_pairCapacity) {
        int32_t capacity = g_pairCapacity < 32 ? 32 : g_pairCapacity * 2;
        void* grown = std::realloc(g_pairs, sizeof(Pair) * size_t(capacity));
        if (grown == nullptr)
            throw std::bad_alloc();
        g_pairs = static_cast<Pair*>(grown);
        g_pairCapacity = capacity;
    }
    g_pairs[g_pairCount++] = Pair{a, b};
}

bool HasEventWith(CInstance* a, CInstance* b)
{
    return a->m_pObject != nullptr && a->m_pObject->HasEvent(EVENT_COLLISION, b->i_objindex);
}

struct QueryContext {
    CInstance* self;
};

// This tree search callback always returns true. It skips the instance itself and any instance
// already walked this step, because that instance's own query already recorded the pair. A pair is
// kept only when either object has a collision event with the other's object.
bool Candidate(CInstance* found, void* context)
{
    CInstance* self = static_cast<QueryContext*>(context)->self;
    if (found == self || found->m_collisionStep == CollisionStepStamp)
        return true;
    if (!HasEventWith(self, found) && !HasEventWith(found, self))
        return true;
    AddPair(self, found);
    return true;
}

// Restores the previous position and, when a path is running, the previous path position.
void PutBack(CInstance* instance)
{
    Collision_SetPosition(instance, instance->i_xprevious, instance->i_yprevious);
    if (instance->m_pPathTimeline != nullptr && instance->m_pPathTimeline->pathIndex >= 0)
        instance->m_pPathTimeline->pathPosition = instance->m_pPathTimeline->pathPositionPrevious;
}

// Steps 3 to 6 of a pair that overlaps: put solid pairs back, raise both
// events, and when still solid re-apply the motion and put back again.
void ResolvePair(CInstance* p, CInstance* c)
{
    if ((p->m_instFlags | c->m_instFlags) & IF_SOLID) {
        PutBack(p);
        PutBack(c);
    }
    PerformInstanceEvent(p, c, EVENT_COLLISION, c->i_objindex);
    PerformInstanceEvent(c, p, EVENT_COLLISION, p->i_objindex);
    // The flags are read again here because the events may have changed solidity.
    if (((p->m_instFlags | c->m_instFlags) & IF_SOLID) == 0)
        return;
    Collision_UpdatePath(p);
    Collision_UpdatePath(c);
    Collision_SetPosition(p, p->i_x + p->i_hspeed, p->i_y + p->i_vspeed);
    Collision_SetPosition(c, c->i_x + c->i_hspeed, c->i_y + c->i_vspeed);
    // If the re-applied motion still overlaps, both instances go back to where they were at the
    // start of the step.
    if (Collision_Instance(p, c, false)) {
        PutBack(p);
        PutBack(c);
    }
}

void ManagedPairs()
{
    const int32_t objects = Object_Count();
    for (int32_t a = 0; a < objects; ++a) {
        CGameObject* oa = Object_Get(a);
        if (oa == nullptr)
            continue;
        // b starts at a, so each unordered object pair is tested once, including an object paired
        // with itself.
        for (int32_t b = a; b < objects; ++b) {
            CGameObject* ob = Object_Get(b);
            if (ob == nullptr || !Object_HasCollisionPair(a, b))
                continue;
            if (((oa->m_flags | ob->m_flags) & OBJECT_FLAG_MANAGED) == 0)
                continue;
            for (SLinkedListNode* f = oa->m_instances.head; f != nullptr; f = f->next) {
                for (SLinkedListNode* h = ob->m_instances.head; h != nullptr; h = h->next) {
                    if ((f->item->m_instFlags & kDead) || (h->item->m_instFlags & kDead))
                        continue;
                    if (Collision_Instance(f->item, h->item, true))
                        ResolvePair(f->item, h->item);
                }
            }
        }
    }
}

}  // namespace

void HandleCollision()
{
    g_pairCount = 0;
    // The keep list: instances whose animated precise masks keep them
    // queued although they stand still.
    CInstance* keepHead = nullptr;
    // With no tree, no pairs are found, but the stamp, the clear and the keep list steps below
    // still run.
    if (CollisionRTree* tree = CollisionTree_Get()) {
        CollisionTree_UpdateDirty();
        CInstance* q = CollisionTree_EventFirst();
        while (q != nullptr) {
            CInstance* next = CollisionTree_NextEvent(q);
            if (q->m_instFlags & kDead) {
                CollisionTree_UnlinkEvent(q);
                q = next;
                continue;
            }
            // A skeleton's pose follows its frame even where it stands
            // still: its box is taken afresh each step.
            if (q->m_pSkeleton != nullptr)
                q->Compute_BoundingBox(true);
            QueryContext context{q};
            tree->Search(CollisionTree_RectOf(q->i_bbox), Candidate, &context);
            // The instance is unlinked after its query whether or not it collided; only the keep
            // list and the pair loop queue instances again.
            CollisionTree_UnlinkEvent(q);
            if ((q->m_instFlags & IF_PRECISE) && Collision_MaskFrames(q) >= 2) {
                // Held in the link's list field alone: a private chain
                // through the (unlinked) next pointers.
                q->m_collisionLink.next = reinterpret_cast<InstanceListLink*>(keepHead);
                keepHead = q;
            }
            q->m_collisionStep = CollisionStepStamp;
            q = next;
        }
    }
    // The stamp is raised after the walk, so the next step starts with no instance stamped as
    // already walked.
    ++CollisionStepStamp;
    CollisionTree_ClearEventList();
    while (keepHead != nullptr) {
        CInstance* nextKeep = reinterpret_cast<CInstance*>(keepHead->m_collisionLink.next);
        // Reset clears the borrowed next pointer before the instance rejoins the event list.
        keepHead->m_collisionLink.Reset();
        CollisionTree_PushEvent(keepHead);
        keepHead = nextKeep;
    }

    // Pairs are added only during the walk, so the count is fixed here. Each pair is tested again
    // because earlier resolutions may have moved its instances.
    const int32_t count = g_pairCount;
    for (int32_t i = 0; i < count; ++i) {
        CInstance* p = g_pairs[i].first;
        CInstance* c = g_pairs[i].second;
        if (!Collision_Instance(p, c, false) || ((p->m_instFlags | c->m_instFlags) & IF_DEACTIVATED))
            continue;
        // The second member stays queued for the next step's walk when its object has the
        // collisions flag.
        if (c->m_pObject != nullptr && (c->m_pObject->m_flags & OBJECT_FLAG_COLLISIONS))
            CollisionTree_PushEvent(c);
        ResolvePair(p, c);
    }
    if (CollisionTreeExcludesManaged)
        ManagedPairs();
}

// This counts every candidate from the last walk, including pairs later skipped.
int32_t Collision_LastPairCount() { return g_pairCount; }

// After this, the next AddPair allocates a fresh buffer of 32.
void Collision_FreePairs()
{
    std::free(g_pairs);
    g_pairs = nullptr;
    g_pairCount = g_pairCapacity = 0;
}
