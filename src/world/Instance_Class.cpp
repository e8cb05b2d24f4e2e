/*
 * Implements the instance object: its construction, its teardown, binding to a game object,
 * deferred object changes and activation, copying, and lookup by id. The constructor gives each
 * instance the shared prototype and binds it to its object. The destructor unhooks it from
 * physics, skeleton, collision tree, object lists, id map, pending lists and collector tables.
 * ChangeObject updates fields at once but queues the instance in
 * PendingInstanceLists.objectChange, and CompleteObjectChange later moves its object-list
 * membership. Activate and Deactivate likewise flip a flag and queue the instance. Ids are looked
 * up in a 512-bucket hash whose chains are threaded through each instance's m_idLink.
 */
#include "world/Instance_Class.h"

#include <algorithm>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "script/Code_GC.h"
#include "foundation/Support_Number.h"
#include "script/Code_Main.h"
#include "vm/Code_Main_Entries.h"
#include "world/Object_Main.h"
#include "world/Motion_Seams.h"
#include "world/World_Seams.h"

int32_t InstanceId = 100000;
// Stamped into each new instance's m_creationPass by the constructor.
uint64_t EventPassCounter = 0;
int32_t NewRoomCode = -1;
PendingInstanceListsT PendingInstanceLists;
// Under the layer model object changes keep the depth; set by the loader.
bool g_WorldLayerModel = true;
// Live PathTimelineState records: PathTimeline adds one when it allocates, DropPathTimeline takes
// one away.
int32_t Instance_PathTimelineRecords = 0;

namespace {

// The shared "[[Instance]]" prototype, made with the first instance of a
// game (the root container it is registered in goes with the game).
VXObjectBase* g_instancePrototype = nullptr;
// The collector's global-objects epoch when the prototype was made; when they differ, the cached
// pointer belongs to an earlier game's root container and is replaced.
uint32_t g_prototypeEpoch = 0;

// Made lazily and rebuilt whenever g_GCGlobalObjectsEpoch has moved on, so all instances made
// within one epoch share one prototype.
VXObjectBase* InstancePrototype()
{
    if (g_instancePrototype == nullptr || g_prototypeEpoch != g_GCGlobalObjectsEpoch) {
        g_instancePrototype = CreateStaticsStruct();
        g_instancePrototype->m_class = "[[Instance]]";
        g_prototypeEpoch = g_GCGlobalObjectsEpoch;
    }
    return g_instancePrototype;
}

// ---- the id map ---------------------------------------------------------------------------

constexpr int32_t kIdBuckets = 512;
// Head and tail of one chain; InstanceIdMap_Add appends at the tail.
struct IdBucket {
    CInstance* first;
    CInstance* last;
};
IdBucket g_idMap[kIdBuckets];
// Instances currently in the map, kept by Add and Remove.
int32_t g_idCount = 0;

} // namespace

// ---- construction -------------------------------------------------------------------------

CInstance::CInstance(float x, float y, int32_t id, int32_t objectIndex, bool joinLists)
    : VXObjectBase(0, VALUE_UNSET), m_creationPass(EventPassCounter)
{
    m_kind = OBJECT_KIND_INSTANCE;
    // The collector slot is taken before the write barrier below records the reference from this
    // instance to the prototype.
    Object_TakeCollectorSlot(this);
    m_prototype = InstancePrototype();
    GC_WriteBarrier(this, m_prototype);
    // The links start empty before AssignObject, which marks the instance dirty in the collision
    // tree.
    m_collisionLink.Reset();
    m_dirtyLink.Reset();
    AssignObject(objectIndex, joinLists);
    i_id = id;
    // Start and previous positions begin equal to the spawn point.
    i_x = i_xstart = i_xprevious = x;
    i_y = i_ystart = i_yprevious = y;
}

CInstance::~CInstance()
{
    ActiveLists_RemoveInstance(this);
    if (m_pPhysicsBody != nullptr && InstanceHooks.destroyPhysicsBody != nullptr)
        InstanceHooks.destroyPhysicsBody(this);
    m_pPhysicsBody = nullptr;
    DropPathTimeline();
    CollisionTree_Remove(this);
    LeaveObjectLists();
    // Each extra list node was allocated on its own by TakeExtraListNode, so each is freed before
    // the array holding them.
    for (int32_t i = 0; i < m_extraNodeCount; ++i)
        KILN_FREE(m_pExtraNodes[i]);
    KILN_FREE(m_pExtraNodes);
    m_pExtraNodes = nullptr;
    m_pObject = nullptr;
    if (m_pSkeleton != nullptr && InstanceHooks.freeSkeleton != nullptr)
        InstanceHooks.freeSkeleton(m_pSkeleton);
    m_pSkeleton = nullptr;
    m_pSequenceInstance = nullptr;
    // A dead instance is never found by its id, nor reached by the
    // collector's tables.
    InstanceIdMap_Remove(this);
    GC_RemoveRoot(this);
    GC_ForgetGray(this);
    // Only an instance flagged as remembered is looked for in the remembered sets.
    if (m_flags & OBJFLAG_REMEMBERED)
        RememberedSet_RemoveEverywhere(this);
    Object_ReleaseCollectorSlot(this);
    CollisionTree_Remove(this);
}

// The sequence instance is greyed only when the base Mark reports that it marked this instance, so
// it is pushed once per marking rather than on every visit.
bool CInstance::Mark(uint32_t* visited, int32_t visitedBits)
{
    const bool marked = VXObjectBase::Mark(visited, visitedBits);
    if (marked && m_pSequenceInstance != nullptr)
        GC_GreyObject(m_pSequenceInstance, false);
    return marked;
}

// Unlike FreeProperties, this first drops the weak hooks (active lists, physics, tree, object
// lists, skeleton) and passes no decref list.
void CInstance::Free(bool keepMap)
{
    ClearWeakRefs();
    ReleaseProperties(keepMap, nullptr);
    delete this;
}

void CInstance::FreeProperties(bool keepMap, GCDecrefList* decref)
{
    ReleaseProperties(keepMap, decref);
    delete this;
}

void CInstance::ClearWeakRefs()
{
    ActiveLists_RemoveInstance(this);
    if (m_pPhysicsBody != nullptr && InstanceHooks.destroyPhysicsBody != nullptr)
        InstanceHooks.destroyPhysicsBody(this);
    m_pPhysicsBody = nullptr;
    CollisionTree_Remove(this);
    LeaveObjectLists();
    if (m_pSkeleton != nullptr && InstanceHooks.freeSkeleton != nullptr)
        InstanceHooks.freeSkeleton(m_pSkeleton);
    m_pSkeleton = nullptr;
    VXObjectBase::ClearWeakRefs();
}

// ---- object lists -------------------------------------------------------------------------

SLinkedListNode* CInstance::TakeExtraListNode()
{
    const int32_t n = m_listNodeCount++;
    // Worked case: with m_listNodeCount at kInlineListNodes + 1 before the call, extra is 0, the
    // first extra node.
    const int32_t extra = n - 1 - kInlineListNodes;
    // extra can only equal or trail m_extraNodeCount, since m_listNodeCount grows by one per call;
    // equal means no node has been made for this slot yet, less means a node kept from an earlier
    // LeaveObjectLists is reused.
    if (extra == m_extraNodeCount) {
        if (m_extraNodeCount == m_extraNodeCapacity) {
            // Capacity grows 4, 8, 16, ...
            m_extraNodeCapacity = m_extraNodeCapacity == 0 ? 4 : m_extraNodeCapacity * 2;
            m_pExtraNodes = static_cast<SLinkedListNode**>(
                KILN_REALLOC(m_pExtraNodes, sizeof(SLinkedListNode*) * size_t(m_extraNodeCapacity)));
        }
        m_pExtraNodes[m_extraNodeCount++] = static_cast<SLinkedListNode*>(KILN_ALLOC(sizeof(SLinkedListNode), true));
    }
    SLinkedListNode* node = m_pExtraNodes[extra];
    // A reused node may still name its old list, so it is marked as in no list.
    node->list = nullptr;
    return node;
}

void CInstance::LeaveObjectLists()
{
    for (int32_t i = 0; i < m_listNodeCount; ++i) {
        SLinkedListNode* node = ListNode(i);
        // A list emptied by its object (a loaded game) already let go.
        if (node->list != nullptr)
            node->list->Unlink(node);
    }
    // The count goes back to zero, but the extra nodes stay allocated for TakeExtraListNode to
    // reuse.
    m_listNodeCount = 0;
}

// ---- binding to an object ---------------------------------------------------------------------

namespace {

// Solid: flags 0x20 and 0x8 and the dirty lists. Not solid: out of the tree
// unless the tree keeps every instance or the object needs its instances
// there.
void ApplySolid(CInstance* instance, CGameObject* object)
{
    if (object->m_flags & OBJECT_FLAG_SOLID) {
        instance->m_instFlags |= IF_SOLID | IF_BBOX_DIRTY;
        CollisionTree_MarkDirty(instance);
    } else {
        instance->m_instFlags &= ~IF_SOLID;
        if (!CollisionTreeAllInstances && (object->m_flags & (OBJECT_FLAG_COLLISIONS | OBJECT_FLAG_IN_TREE)) == 0)
            CollisionTree_Remove(instance);
    }
}

void CopyObjectFlags(CInstance* instance, CGameObject* object)
{
    // Each bit is set or cleared, so rebinding overwrites the previous object's visibility and
    // persistence.
    auto set = [instance](bool on, uint32_t bit) {
        if (on)
            instance->m_instFlags |= bit;
        else
            instance->m_instFlags &= ~bit;
    };
    set(object->m_flags & OBJECT_FLAG_VISIBLE, IF_VISIBLE);
    set(object->m_flags & OBJECT_FLAG_PERSISTENT, IF_PERSISTENT);
}

} // namespace

void CInstance::AssignObject(int32_t index, bool joinLists)
{
    // The index is stored before the old object lets go. An index of -1 is kept as 0, but the
    // lookup below still uses -1.
    i_objindex = index;
    if (m_pObject != nullptr) {
        m_pObject->RemoveInstance(this);
        m_pObject = nullptr;
    }
    if (index == -1)
        i_objindex = 0;
    CGameObject* object = Object_Get(index);
    // With no object found, the instance is left unbound: the old object has already removed it
    // and m_pObject is null.
    if (object == nullptr)
        return;
    m_pObject = object;
    // Depth, mask, solidity, flags and sprite are copied from the object whether or not the
    // instance joins its lists.
    if (joinLists)
        object->AddInstance(this);
    i_maskindex = object->m_maskIndex;
    i_depth = static_cast<float>(object->m_depth);
    ApplySolid(this, object);
    CopyObjectFlags(this, object);
    SetSpriteIndex(object->m_spriteIndex);
    if (object->m_flags & OBJECT_FLAG_MANAGED)
        m_instFlags |= IF_MANAGED;
    else
        m_instFlags &= ~IF_MANAGED;
    m_instFlags |= IF_BBOX_DIRTY;
    CollisionTree_MarkDirty(this);
}

void CInstance::ChangeObject(int32_t index)
{
    // List moves are deferred; the instance still holds the nodes of its old object until
    // CompleteObjectChange.
    PendingInstanceLists.objectChange.Add(this);
    i_objindex = index;
    m_instFlags |= IF_CHANGE_PENDING;
    // Only the first of several changes before completion is remembered, so the previous object is
    // the one whose lists the instance is really in.
    if (m_pPendingPrevious == nullptr)
        m_pPendingPrevious = m_pObject;
    CGameObject* object = Object_Get(index);
    m_pObject = object;
    // With no object, the instance stays queued and flagged but unbound.
    if (object == nullptr)
        return;
    i_maskindex = object->m_maskIndex;
    // Under the layer model the depth is kept and no depth change is queued.
    if (!g_WorldLayerModel)
        i_depth = static_cast<float>(object->m_depth);
    ApplySolid(this, object);
    CopyObjectFlags(this, object);
    SetSpriteIndex(object->m_spriteIndex);
    if (!g_WorldLayerModel)
        PendingInstanceLists.depthChange.Add(this);
    if (m_pPhysicsBody != nullptr && InstanceHooks.destroyPhysicsBody != nullptr)
        InstanceHooks.destroyPhysicsBody(this);
    // The pointer is cleared even when no destroy hook is installed, and a new body is made only
    // if the new object uses physics.
    if (m_pPhysicsBody != nullptr)
        m_pPhysicsBody = nullptr;
    if (object->m_usesPhysics && InstanceHooks.createPhysicsBody != nullptr)
        InstanceHooks.createPhysicsBody(this, object);
    m_instFlags |= IF_BBOX_DIRTY;
    CollisionTree_MarkDirty(this);
}

void CInstance::CompleteObjectChange()
{
    // The nodes held are those of the object before the first change.
    LeaveObjectLists();
    m_pPendingPrevious = nullptr;
    m_instFlags &= ~IF_CHANGE_PENDING;
    if (m_pObject != nullptr)
        m_pObject->AddInstance(this);
    // The current room re-sorts the instance by depth unless it is deactivated.
    if (g_pCurrentRoom != nullptr && (m_instFlags & IF_DEACTIVATED) == 0)
        g_pCurrentRoom->ReinsertByDepth(this);
}

void CInstance::Detach()
{
    ActiveLists_RemoveInstance(this);
    CollisionTree_Remove(this);
    LeaveObjectLists();
    m_pObject = nullptr;
}

// ---- activation ---------------------------------------------------------------------------

void CInstance::Activate()
{
    // Only when the deactivated list is wrong for the new state is the instance queued to move;
    // the change flags are raised only if IF_DEACTIVATED actually flipped. Activating an already
    // active instance that is not in the deactivated list does nothing.
    if (m_instFlags & IF_IN_DEACTIVATED_LIST)
        PendingInstanceLists.activation.Add(this);
    const uint32_t before = m_instFlags;
    if (before & IF_DEACTIVATED)
        CollisionTree_MarkDirty(this);
    m_instFlags &= ~IF_DEACTIVATED;
    if (m_instFlags != before)
        PendingInstanceLists.activeListsChanged = PendingInstanceLists.activeListsChanged2 = true;
}

void CInstance::Deactivate()
{
    if ((m_instFlags & IF_IN_DEACTIVATED_LIST) == 0)
        PendingInstanceLists.activation.Add(this);
    const uint32_t before = m_instFlags;
    m_instFlags |= IF_DEACTIVATED;
    if (m_instFlags != before)
        PendingInstanceLists.activeListsChanged = PendingInstanceLists.activeListsChanged2 = true;
}

// Flips the flag at once without queuing a list move; the collision tree is marked dirty only on
// reactivation.
void CInstance::SetDeactivated(bool deactivated)
{
    const uint32_t before = m_instFlags;
    if (!deactivated && (before & IF_DEACTIVATED))
        CollisionTree_MarkDirty(this);
    if (deactivated)
        m_instFlags |= IF_DEACTIVATED;
    else
        m_instFlags &= ~IF_DEACTIVATED;
    if (m_instFlags != before)
        PendingInstanceLists.activeListsChanged = PendingInstanceLists.activeListsChanged2 = true;
}

// ---- copies ---------------------------------------------------------------------------------

void CInstance::CopyFrom(CInstance* source, bool joinLists)
{
    LeaveObjectLists();
    m_skeletonFrameCount = -1;
    // The id is copied too, so both instances carry the same i_id; the id map still files this one
    // under its own m_idMapKey.
    i_id = source->i_id;
    i_spriteindex = source->i_spriteindex;
    m_sequenceFrame = source->m_sequenceFrame;
    m_unnamedFloat = source->m_unnamedFloat;
    m_playbackScale = source->m_playbackScale;
    i_imageindex = source->i_imageindex;
    i_imagespeed = source->i_imagespeed;
    i_imagescalex = source->i_imagescalex;
    i_imagescaley = source->i_imagescaley;
    i_imageangle = source->i_imageangle;
    i_imagealpha = source->i_imagealpha;
    i_imageblend = source->i_imageblend;
    i_maskindex = source->i_maskindex;
    i_depth = source->i_depth;
    i_x = source->i_x;
    i_y = source->i_y;
    i_xstart = source->i_xstart;
    i_ystart = source->i_ystart;
    i_xprevious = source->i_xprevious;
    i_yprevious = source->i_yprevious;
    i_direction = source->i_direction;
    i_speed = source->i_speed;
    i_friction = source->i_friction;
    i_gravitydir = source->i_gravitydir;
    i_gravity = source->i_gravity;
    i_hspeed = source->i_hspeed;
    i_vspeed = source->i_vspeed;
    if (source->m_instFlags & IF_BBOX_DIRTY) {
        m_instFlags |= IF_BBOX_DIRTY;
        CollisionTree_MarkDirty(this);
    } else {
        m_instFlags &= ~IF_BBOX_DIRTY;
    }
    memcpy(i_bbox, source->i_bbox, sizeof i_bbox);
    i_objindex = source->i_objindex;
    m_pObject = source->m_pObject;
    if (joinLists && m_pObject != nullptr)
        m_pObject->AddInstance(this);
    memcpy(i_timer, source->i_timer, sizeof i_timer);
    // Properties are replaced only when the source has some; with an empty source this instance
    // keeps its own.
    if (source->m_pPropertyMap != nullptr && source->m_pPropertyMap->Count() > 0) {
        ReleaseProperties(false, nullptr);
        m_pPropertyMap = new CPropertyMap(8);
        PushContextStack(this);
        for (auto& entry : *source->m_pPropertyMap) {
            RValue* cell = ValueCell_Alloc();
            CopyValue(cell, entry.value);
            // Each value gets its own cell with the source cell's flags, and object or accessor
            // values are recorded through the write barrier.
            cell->flags = entry.value->flags;
            m_pPropertyMap->Insert(entry.key, cell);
            const uint32_t kind = ValueKind(*cell);
            if ((kind == VALUE_OBJECT || kind == VALUE_ACCESSOR) && cell->pObj != nullptr)
                GC_WriteBarrier(this, cell->pObj);
        }
        PopContextStack(1);
    }
    // The whole flag word is overwritten with the source's, including IF_BBOX_DIRTY set above.
    m_instFlags = source->m_instFlags;
    if (source->m_pPathTimeline != nullptr) {
        PathTimelineState* state = PathTimeline();
        *state = *source->m_pPathTimeline;
        // The copied path position is clamped into 0..1.
        state->pathPosition = std::clamp(state->pathPosition, 0.0f, 1.0f);
    }
    m_deferredDestroyFrame = source->m_deferredDestroyFrame;
    m_layerId = source->m_layerId;
    // A skeleton is copied only when the source has one and the copy hook is installed; otherwise
    // this instance keeps its own.
    if (source->m_pSkeleton != nullptr && InstanceHooks.copySkeleton != nullptr) {
        if (m_pSkeleton != nullptr && InstanceHooks.freeSkeleton != nullptr)
            InstanceHooks.freeSkeleton(m_pSkeleton);
        m_pSkeleton = InstanceHooks.copySkeleton(source->m_pSkeleton);
    }
    NoteMotion();
}

void CInstance::SetSpriteIndex(int32_t index)
{
    // Setting the same sprite does nothing, so the image index and dirty state are left alone.
    if (index == i_spriteindex)
        return;
    m_skeletonFrameCount = -1;
    i_spriteindex = index;
    const WorldSprite* sprite = WorldSprites_Find(index);
    const int32_t frames = sprite != nullptr ? sprite->frameCount : 0;
    if (InstanceHooks.spriteChanged != nullptr)
        InstanceHooks.spriteChanged(this);
    // An image index past the last frame goes back to 0: for a 4-frame sprite an index of 6.0
    // gives 6 >= 4 and resets. An unknown sprite counts 0 frames, so any index of 0 or more
    // resets.
    if (SaturateToInt32(i_imageindex) >= frames)
        SetImageIndex(0);
    MarkDirty();
}

PathTimelineState* CInstance::PathTimeline()
{
    // Allocated on first use and counted in Instance_PathTimelineRecords.
    if (m_pPathTimeline == nullptr) {
        m_pPathTimeline = new PathTimelineState();
        ++Instance_PathTimelineRecords;
    }
    return m_pPathTimeline;
}

void CInstance::DropPathTimeline()
{
    if (m_pPathTimeline == nullptr)
        return;
    delete m_pPathTimeline;
    m_pPathTimeline = nullptr;
    --Instance_PathTimelineRecords;
}

// ---- the id map ---------------------------------------------------------------------------

void InstanceIdMap_Add(CInstance* instance)
{
    // Adding twice is ignored through m_inIdMap. Duplicate ids can share a bucket, and Find
    // returns the earliest added.
    if (instance == nullptr || instance->m_inIdMap)
        return;
    const int32_t id = instance->i_id;
    // Bucket is the low 9 bits: id 100001 gives 100001 & 511 = 161.
    IdBucket& bucket = g_idMap[id & (kIdBuckets - 1)];
    instance->m_idLink.prev = bucket.last;
    instance->m_idLink.next = nullptr;
    if (bucket.last != nullptr)
        bucket.last->m_idLink.next = instance;
    else
        bucket.first = instance;
    bucket.last = instance;
    // The key kept here, not the current i_id, is what Remove and Find use, so an id changed later
    // (as by CopyFrom) still unlinks from the right bucket.
    instance->m_idMapKey = id;
    instance->m_inIdMap = true;
    ++g_idCount;
}

void InstanceIdMap_Remove(CInstance* instance)
{
    if (instance == nullptr || !instance->m_inIdMap)
        return;
    IdBucket& bucket = g_idMap[instance->m_idMapKey & (kIdBuckets - 1)];
    CInstance::IdLink& link = instance->m_idLink;
    if (link.prev != nullptr)
        link.prev->m_idLink.next = link.next;
    else
        bucket.first = link.next;
    if (link.next != nullptr)
        link.next->m_idLink.prev = link.prev;
    else
        bucket.last = link.prev;
    link.prev = link.next = nullptr;
    instance->m_inIdMap = false;
    --g_idCount;
}

CInstance* InstanceIdMap_Find(int32_t id)
{
    for (CInstance* i = g_idMap[id & (kIdBuckets - 1)].first; i != nullptr; i = i->m_idLink.next)
        if (i->m_idMapKey == id)
            return i;
    return nullptr;
}

int32_t InstanceIdMap_Count()
{
    return g_idCount;
}

void InstanceIdMap_ForEach(void (*fn)(CInstance* instance, void* data), void* data)
{
    for (auto& bucket : g_idMap) {
        CInstance* i = bucket.first;
        while (i != nullptr) {
            // The next link is read before fn runs, so fn may remove or delete the instance it is
            // given.
            CInstance* next = i->m_idLink.next;
            fn(i, data);
            i = next;
        }
    }
}

void Instance_FreeAll()
{
    // The rooms the instances were in may be made again at the same address.
    Instance_WakeMotion();
    for (auto& bucket : g_idMap) {
        while (bucket.first != nullptr) {
            CInstance* instance = bucket.first;
            InstanceIdMap_Remove(instance);
            instance->ReleaseProperties(false, nullptr);
            // The destructor's own InstanceIdMap_Remove finds m_inIdMap already false and does
            // nothing.
            delete instance;
        }
    }
    g_idCount = 0;
}

// ---- pending lists --------------------------------------------------------------------------

bool InstancePendingList::Contains(const CInstance* instance) const
{
    for (int32_t i = 0; i < count; ++i)
        if (items[i] == instance)
            return true;
    return false;
}

void InstancePendingList::Add(CInstance* instance)
{
    // Each instance is held once; the check is a linear scan.
    if (Contains(instance))
        return;
    if (count == capacity) {
        // Capacity grows 16, 32, 64, ...
        capacity = capacity == 0 ? 16 : capacity * 2;
        items = static_cast<CInstance**>(KILN_REALLOC(items, sizeof(CInstance*) * size_t(capacity)));
    }
    items[count++] = instance;
}

bool InstancePendingList::Remove(CInstance* instance)
{
    for (int32_t i = 0; i < count; ++i) {
        if (items[i] == instance) {
            // Later entries shift down, keeping the queue in order.
            memmove(items + i, items + i + 1, sizeof(CInstance*) * size_t(count - i - 1));
            --count;
            return true;
        }
    }
    return false;
}

void InstancePendingList::Free()
{
    KILN_FREE(items);
    items = nullptr;
    count = capacity = 0;
}

// Used by the destructor, ClearWeakRefs and Detach so no queue is left holding the instance.
void ActiveLists_RemoveInstance(CInstance* instance)
{
    PendingInstanceLists.objectChange.Remove(instance);
    PendingInstanceLists.depthChange.Remove(instance);
    PendingInstanceLists.activation.Remove(instance);
}
