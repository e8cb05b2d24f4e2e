// Instances: CInstance, one live object of the game world, a collected
// script object (object kind 1) whose built-in fields are plain members and
// whose user variables are the properties of its VXObjectBase part; the
// instance-id map; the last instance id; the three pending lists of the
// active-list update.
//
// Invariants:
// - an instance is in its object's lists (own list of its object, all-lists
//   of the object and every ancestor) from AssignObject or CompleteObjectChange
//   until it leaves them, in one object's lists at a time, its own node in
//   the own list; it records the nodes it holds and leaves in constant time;
// - between ChangeObject and CompleteObjectChange an instance stays in the
//   lists of the object it had before the first change (m_pPendingPrevious)
//   and sits in the pending object-change list;
// - each pending list holds an instance at most once; an instance that dies
//   leaves all three;
// - the id map holds an instance at most once; it records its node there.
//
// Main thread only; the collector marks instances on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "script/Code_Object.h"
#include "world/SLinkedList.h"

class CGameObject;
class VariableSaveBuffer;

// Instance flag bits.
constexpr uint32_t IF_MARKED = 0x1;                 // marked for deletion
constexpr uint32_t IF_DEACTIVATED = 0x2;
constexpr uint32_t IF_CREATED = 0x4;                // its create event has run
constexpr uint32_t IF_BBOX_DIRTY = 0x8;
constexpr uint32_t IF_VISIBLE = 0x10;
constexpr uint32_t IF_SOLID = 0x20;
constexpr uint32_t IF_PERSISTENT = 0x40;
constexpr uint32_t IF_DESTROYED = 0x80;             // destroy event has run
constexpr uint32_t IF_SKIP_CREATE = 0x100;
constexpr uint32_t IF_PRECISE = 0x200;
constexpr uint32_t IF_ON_LAYER = 0x400;
constexpr uint32_t IF_TIMELINE_RUNNING = 0x800;
constexpr uint32_t IF_TIMELINE_LOOP = 0x1000;
constexpr uint32_t IF_OUTSIDE_GIVEN = 0x2000;
constexpr uint32_t IF_PLAIN_TRANSFORM = 0x4000;
constexpr uint32_t IF_IN_TREE = 0x8000;
constexpr uint32_t IF_IN_SEQUENCE = 0x20000;
constexpr uint32_t IF_CHANGE_PENDING = 0x40000;
constexpr uint32_t IF_IN_DEACTIVATED_LIST = 0x80000;
constexpr uint32_t IF_DEFERRED_DESTROY = 0x100000;
constexpr uint32_t IF_MANAGED = 0x200000;
constexpr uint32_t IF_DEFERRED_RUNS_DESTROY = 0x400000;
constexpr uint32_t IF_DRAWN_BY_SEQUENCE = 0x1000000;
// The usual caller test: marked, deactivated or waiting for a deferred destroy.
constexpr uint32_t IF_EXCLUDED = IF_MARKED | IF_DEACTIVATED | IF_DEFERRED_DESTROY;

// Path and timeline fields, made by the first write of one of them.
struct PathTimelineState {
    int32_t pathIndex = -1;
    float pathPosition = 0;
    float pathPositionPrevious = 0;
    float pathSpeed = 0;
    float pathScale = 0;
    float pathOrientation = 0;
    int32_t pathEndAction = 0;  // 0 stop, 1 restart, 2 continue, 3 reverse
    float pathXStart = 0, pathYStart = 0;
    int32_t timelineIndex = -1;
    float timelinePrevious = 0;
    float timelinePosition = 0;
    float timelineSpeed = 1.0f;
};

// A membership node of the collision-event or dirty list: unlinked it points
// to itself and has no list.
struct InstanceListLink {
    InstanceListLink* next;
    InstanceListLink* prev;
    void* list;
    void Reset()
    {
        next = prev = this;
        list = nullptr;
    }
};

// The motion phase's rest note. The phase walks every active instance of
// the current room for friction, gravity, paths and speeds; a walk that
// finds every instance at rest (CInstance::AtRest: the walk would leave it
// as it is) notes the room quiet, and the walks after it are skipped while
// the note stands. Every write that can end an instance's rest takes the
// note back: the speed, gravity, path and skeleton writers, a position
// written as NaN, an instance entering an active list, a copy, a load and a
// rollback restore.
extern const void* g_InstanceQuietRoom;
inline void Instance_WakeMotion() { g_InstanceQuietRoom = nullptr; }

// Aligned to a cache line, so that the 64 bytes every walk of a step reads
// (after the 128-byte object header) are one line and not two.
class alignas(64) CInstance : public VXObjectBase {
public:
    // The base construction, the defaults, the object binding, then id and
    // positions. Not yet in the id map, a room, a layer or the tree.
    CInstance(float x, float y, int32_t id, int32_t objectIndex, bool joinLists);
    ~CInstance() override;

    bool Mark(uint32_t* visited, int32_t visitedBits) override;
    void Free(bool keepMap) override;
    void FreeProperties(bool keepMap, GCDecrefList* decref) override;
    void ClearWeakRefs() override;

    void AssignObject(int32_t index, bool joinLists);
    void ChangeObject(int32_t index);
    void CompleteObjectChange();
    void Detach();
    void Activate();
    void Deactivate();
    void SetDeactivated(bool deactivated);
    void CopyFrom(CInstance* source, bool joinLists);
    void SetSpriteIndex(int32_t index);
    // The path-and-timeline record, made on first use.
    PathTimelineState* PathTimeline();
    // Deletes the record (none made it a no-op).
    void DropPathTimeline();
    // The saved form of a game save (Room_Save): Save writes the record
    // (a dirty box is recomputed first); Load parses a whole record before
    // it changes anything and answers false, unchanged, for a bad one.
    void Save(VariableSaveBuffer* buffer);
    bool Load(VariableSaveBuffer* buffer, bool joinLists);

    // ---- geometry and collision tests (Instance_Geometry) ----------------
    // Recomputes i_bbox; with updateTree, replaces the tree entry too.
    void Compute_BoundingBox(bool updateTree);
    // Corners (x, y) × 4 of the rotated local box.
    void GetOrientedBox(float* corners);
    bool Collision_Point(bool precise, float x, float y);
    bool Collision_Rectangle(bool precise, float x1, float y1, float x2, float y2);
    bool Collision_Ellipse(bool precise, float x1, float y1, float x2, float y2);
    bool Collision_Line(bool precise, float x1, float y1, float x2, float y2);
    bool Collision_Instance(CInstance* other, bool refresh);

    // ---- motion and field setters (Instance_Motion) ----------------------
    // Sets flag 0x8 and tells the collision tree.
    void MarkDirty();
    void SetPosition(float x, float y);
    void SetDirection(float value);
    void SetSpeed(float value);
    void SetHspeed(float value);
    void SetVspeed(float value);
    void AddMotion(float direction, float speed);
    void SetImageXscale(float value);
    void SetImageYscale(float value);
    void SetImageAngle(float value);
    void SetMaskIndex(int32_t value);
    void SetImageIndex(float value);
    float GetImageIndex();
    int32_t GetImageNumber();
    int32_t GetAlarm(int32_t index) const;
    void SetAlarm(int32_t index, int32_t value);
    void SetPathPosition(float value);
    void SetPathPositionPrevious(float value);
    void StartPath(int32_t path, bool relative, int32_t endAction, float speed, float scale, float orientation);
    bool UpdatePath();
    void ApplyFrictionGravity();
    void ComputeDirectionSpeed();
    void ComputeHVSpeed();
    // Whether the motion phase would leave it as it is: no speed, gravity or
    // running path, no skeleton (a posed instance is refreshed on every
    // move), and a position that is a number (NaN never equals itself, so a
    // move writes it back and marks the box stale each step).
    bool AtRest() const
    {
        return i_hspeed == 0 && i_vspeed == 0 && i_speed == 0 && i_gravity == 0 && i_x == i_x && i_y == i_y &&
               (m_pPathTimeline == nullptr || m_pPathTimeline->pathIndex < 0) && m_pSkeleton == nullptr;
    }
    // Takes the rest note back unless it is at rest.
    void NoteMotion()
    {
        if (!AtRest())
            Instance_WakeMotion();
    }

    // ---- the physics body (Instance_Physics) -----------------------------
    void CreatePhysicsBody(void* room);
    void RecreatePhysicsBody(void* room);

    // ---- what every walk of a step reads, first and together -------------
    // The per-step walks (previous positions and animation, motion, the
    // event lists' gating) visit every active instance, so the fields they
    // read share the 64 bytes after the object header: a step then reads
    // one cache line an instance, and 10,000 instances stay within the
    // second-level cache from one step to the next. Both room links: the
    // previous-position and animation walk follows the list from both ends
    // when it has no array of the list to go by. The line ends with the
    // link of the own object's list (m_ownNode.next), so that an event walk
    // goes from instance to instance without a second line; the rest of
    // that node starts the next line.
    CInstance* m_pNextInRoom = nullptr;
    CInstance* m_pPrevInRoom = nullptr;
    uint64_t m_creationPass;
    uint32_t m_instFlags = IF_DRAWN_BY_SEQUENCE;
    int32_t i_objindex = 0;
    float i_x = 0, i_y = 0;
    float i_xprevious = 0, i_yprevious = 0;
    float i_imageindex = 0;
    float i_imagespeed = 1;

    // ---- object-list membership (Object_Class) --------------------------
    // The nodes that link this instance into object lists: the own list's
    // first (always m_ownNode, so the own list's walk finds the instance
    // from the node's place), then the all-lists of the object and its
    // ancestors. The first ones are carried inline (no allocation per
    // join); a deeper ancestry takes nodes of its own from the memory
    // manager.
    SLinkedListNode m_ownNode;
    // Read by the motion walk and by the previous-position walk only while
    // some instance has the record (Instance_PathTimelineRecords).
    PathTimelineState* m_pPathTimeline = nullptr;
    static constexpr int32_t kInlineListNodes = 5;
    SLinkedListNode m_listNodes[kInlineListNodes];
    int32_t m_listNodeCount = 0;
    SLinkedListNode** m_pExtraNodes = nullptr;
    int32_t m_extraNodeCount = 0;
    int32_t m_extraNodeCapacity = 0;
    // The next free node (not linked yet): the own node first.
    SLinkedListNode* TakeListNode()
    {
        if (m_listNodeCount == 0) {
            ++m_listNodeCount;
            m_ownNode.list = nullptr;
            return &m_ownNode;
        }
        if (m_listNodeCount <= kInlineListNodes) {
            SLinkedListNode* node = &m_listNodes[m_listNodeCount++ - 1];
            node->list = nullptr;
            return node;
        }
        return TakeExtraListNode();
    }
    SLinkedListNode* TakeExtraListNode();
    // The node of index n of those taken (0 the own node).
    SLinkedListNode* ListNode(int32_t n)
    {
        if (n == 0)
            return &m_ownNode;
        return n <= kInlineListNodes ? &m_listNodes[n - 1] : m_pExtraNodes[n - 1 - kInlineListNodes];
    }
    // The instance whose own node this is (every node of an object's own
    // list is one).
    static CInstance* FromOwnNode(SLinkedListNode* node);
    // Unlinks every node it carries from its list.
    void LeaveObjectLists();
    bool InObjectLists() const { return m_listNodeCount > 0; }

    // The id-map node, carried inline beside the list nodes; linked while
    // m_inIdMap.
    struct IdLink {
        CInstance* prev;
        CInstance* next;
    } m_idLink = {nullptr, nullptr};
    int32_t m_idMapKey = 0;  // the id it was entered under
    bool m_inIdMap = false;

    // ---- the other fields, in record order ---------------------------------
    CGameObject* m_pObject = nullptr;
    void* m_pPhysicsBody = nullptr;
    void* m_pSkeleton = nullptr;
    VXObjectBase* m_pSequenceInstance = nullptr;
    int32_t i_id = 0;
    int32_t i_spriteindex = 0;
    float m_sequenceFrame = 0;
    float m_unnamedFloat = 0;
    float m_playbackScale = 1.0f;
    float i_imagescalex = 1, i_imagescaley = 1;
    float i_imageangle = 0;
    float i_imagealpha = 1;
    uint32_t i_imageblend = 0xFFFFFF;
    float i_xstart = 0, i_ystart = 0;
    // Beside the other motion fields the motion walk's rest test reads.
    float i_hspeed = 0, i_vspeed = 0;
    float i_direction = 0, i_speed = 0;
    float i_friction = 0;
    float i_gravitydir = 270;
    float i_gravity = 0;
    float i_bbox[4] = {0, 0, 0, 0};
    int32_t i_timer[12] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int64_t m_deferredDestroyFrame = -1;
    CGameObject* m_pPendingPrevious = nullptr;
    int32_t m_layerId = -1;
    int32_t i_maskindex = 0;
    InstanceListLink m_collisionLink;
    InstanceListLink m_dirtyLink;
    float i_depth = 0;
    float m_listDepth = 0;
    float m_skeletonFrameCount = -1;
    int32_t m_collisionStep = -1;

};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The walk line: the 64 bytes after the object header, the own node's link
// last in it.
static_assert(offsetof(CInstance, m_pNextInRoom) % 64 == 0, "the walk fields start a cache line");
static_assert(offsetof(CInstance, m_ownNode) + sizeof(SLinkedListNode*) - offsetof(CInstance, m_pNextInRoom) == 64,
              "the own node's link ends the walk line");
static_assert(offsetof(SLinkedListNode, next) == 0, "the link comes first in a node");
inline CInstance* CInstance::FromOwnNode(SLinkedListNode* node)
{
    return reinterpret_cast<CInstance*>(reinterpret_cast<char*>(node) - offsetof(CInstance, m_ownNode));
}
#pragma GCC diagnostic pop

// Records made by PathTimeline() and not deleted yet (of any instance): while
// none exists the previous-position walk need not read the record's pointer,
// which lies past the walk line. A record is made only by PathTimeline() and
// deleted by DropPathTimeline() or the destructor.
extern int32_t Instance_PathTimelineRecords;

inline bool IsInstance(const VXObjectBase* object)
{
    return object != nullptr && object->m_kind == OBJECT_KIND_INSTANCE;
}

// ---- the instance-id map ------------------------------------------------------------------

// 512 buckets (id & 511), each a chain of instances linked through their
// m_idLink, new ones at the tail.
// Enters the instance under its id (a bucket's tail); an instance already in
// the map is not entered again.
void InstanceIdMap_Add(CInstance* instance);
// Takes the instance out (constant time).
void InstanceIdMap_Remove(CInstance* instance);
CInstance* InstanceIdMap_Find(int32_t id);
int32_t InstanceIdMap_Count();
// Calls fn for every instance in the map (bucket order).
void InstanceIdMap_ForEach(void (*fn)(CInstance* instance, void* data), void* data);

// The last instance id handed out: a new instance gets InstanceId + 1.
extern int32_t InstanceId;

// Deletes every instance in the map and empties it (game end).
void Instance_FreeAll();

// ---- the pending lists of the active-list update ------------------------------------------

struct InstancePendingList {
    CInstance** items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    // Appends when absent; full arrays double.
    void Add(CInstance* instance);
    bool Remove(CInstance* instance);
    bool Contains(const CInstance* instance) const;
    void Clear() { count = 0; }
    void Free();
};

struct PendingInstanceListsT {
    InstancePendingList objectChange;
    InstancePendingList depthChange;
    InstancePendingList activation;
    // Raised by activation changes.
    bool activeListsChanged = false;
    bool activeListsChanged2 = false;
};
extern PendingInstanceListsT PendingInstanceLists;

// Removes an instance from all three lists.
void ActiveLists_RemoveInstance(CInstance* instance);

// ---- counters of the step handlers ----------------------------------------------------------

// Each pass of a step handler increments it; a new instance stores it.
extern uint64_t EventPassCounter;

// The header's layer model (layer-model word above 1): object changes keep
// the depth. Set by the loader before OBJT is read; on by default.
extern bool g_WorldLayerModel;

// The pending room change: -1 none, a room index, -100 end the game, -200
// restart, -300 load a saved game, -400 quit.
extern int32_t NewRoomCode;
