// The generational garbage collector: incremental mark and sweep over five
// generations of collected objects (Code_Object.h).
//
// A collection of generation g covers g and every younger generation; older
// objects count as roots through the remembered sets. Marking runs in slices
// of a time budget per frame; sweeping, promotion and compaction run in one
// go in the step that finishes marking. Unreachable objects are freed on the
// main thread or handed to the collector thread (Code_GCThread.h).
//
// Invariants:
// - tri-colour: an object is black when its mark stamp equals the current
//   stamp, gray while it carries OBJFLAG_GRAY (it is on the gray list), white
//   otherwise. Between frames the mark phase is suspended, and the write
//   barrier keeps "no black (or out-of-window) owner points to a white
//   object of the window" by greying such targets;
// - an object of generation k that is stored into an object of generation
//   j > k is in the remembered set of k (OBJFLAG_REMEMBERED), and the owner is
//   in the sets of every generation strictly between; collecting k greys its
//   set with force, so old-to-young links keep young objects alive;
// - the sweep window is the union of the slot ranges of the collected
//   generations. A new object may take a free slot inside it while marking;
//   its visited bit is set then, and the write barrier counts a visited
//   object as outside the window, so a new object is never swept by the
//   running collection;
// - an object's dispose methods run while every unreachable object is still
//   intact; marking then resumes from whatever they stored, and only what is
//   still unreachable afterwards is freed. A resurrected object is never
//   freed or pooled;
// - nothing is freed while the collector thread may still be working on the
//   previous hand-over: the step waits for it first.
//
// Main thread only. The frame step calls GC_Collect(-1) once per frame; game
// end GC_Collect(4); shutdown GC_ReleaseGlobalRoots, GC_CollectAll,
// GC_ResetGenerations.
#pragma once

#include <climits>
#include <cstdint>

#include "script/Code_Object.h"

constexpr int32_t GC_NUM_GENERATIONS = 5;

struct CGCGeneration {
    CObjectPointerSet* m_pRememberedSet = nullptr;
    VXObjectBase** m_pRoots = nullptr;   // explicit roots of the current step
    int32_t m_numRoots = 0;
    int32_t m_rootCapacity = 0;
    int32_t m_generation = 0;
    int32_t m_lowestSlot = INT_MAX;      // empty range: INT_MAX, -1
    int32_t m_highestSlot = -1;
    int32_t m_lastCollection = -1;       // collection counter when last collected
    int32_t m_refMarked = 0;
    int32_t m_refFreed = 0;
    int32_t m_marked = 0;
    int32_t m_freed = 0;
    float m_refFreedRatio = 4096.0f;
    int64_t m_collectionTime = 0;        // microseconds, summed over the steps
};

extern CGCGeneration g_GCGenerations[GC_NUM_GENERATIONS];

// ---- the collection -----------------------------------------------------------

// One collection step; g < 0 for automatic.
void GC_Collect(int32_t generation);
// A complete collection of every generation, waiting for the collector thread.
void GC_CollectAll();
// Waits for the thread, empties every generation record, and puts the rest
// of the collector's state and switches (pacing, statistics, request,
// automatic collection, mark budget, thread request) back to a fresh game's:
// game end calls it, and the next game of the process starts as a new
// process would (the full collection before it has compacted the slots).
void GC_ResetGenerations();
// Drops the collector's own pointers to the global object and the root
// container (and, through the hook, the runtime's prototypes).
void GC_ReleaseGlobalRoots();
// Moved on by every GC_CreateGlobalObjects. An object a subsystem keeps for
// the whole game (a shared prototype) is remade when this moves: the next
// game's root container may well sit at the address of the last one's.
extern uint32_t g_GCGlobalObjectsEpoch;

// ---- marking --------------------------------------------------------------------

// State Mark reads and changes: the current stamp, the force flag, the
// greyable generation limit and the marked count.
extern uint32_t g_GCMarkStamp;
extern bool g_GCForce;
extern int32_t g_GCGreyLimit;
extern int32_t g_GCMarkedCount;
// Puts the object (of an array, struct or accessor value) on the gray list
// unless it is gray, marked this cycle or (without force) older than the
// greyable generation limit. Inline: marking calls it for every referenced
// object, most of which are gray or marked already (or null); the slow part
// appends the entry.
void GC_GreyObjectSlow(VXObjectBase* object, bool force);
inline void GC_GreyObject(VXObjectBase* object, bool force)
{
    if (object == nullptr || (object->m_flags & OBJFLAG_GRAY) != 0 || object->m_markStamp >= g_GCMarkStamp)
        return;
    if (!force && object->m_generation > g_GCGreyLimit)
        return;
    GC_GreyObjectSlow(object, force);
}
// Inline: marking calls it for every member, most of which hold no object.
inline void GC_GreyValue(const RValue* value)
{
    const uint32_t kind = ValueKind(*value);
    if (kind == VALUE_ARRAY || kind == VALUE_OBJECT || kind == VALUE_ACCESSOR)
        GC_GreyObject(value->pObj, false);
}
// Drops a gray entry of an object that is being freed outside the collector.
void GC_ForgetGray(VXObjectBase* object);

// ---- generations and remembered sets --------------------------------------------

int32_t GC_NewObjectGeneration();
void GC_SetNewObjectGeneration(int32_t generation);
void Generation_AddSlot(CGCGeneration* record, int32_t slot);
// Records the generation of the object now in the slot. The collector keeps
// a byte per slot beside the slot table so that its sweep passes over older
// objects without reading them: AllocObjectSlot notes every new object, the
// collector its own promotions and moves. A slot never noted reads as
// unknown, and the object itself is asked then.
void GC_NoteSlotGeneration(int32_t slot, int32_t generation);
// AllocObjectSlot tells the collector of every new object's slot: one inside
// the sweep window of a collection in progress is kept by that collection
// (its visited bit is set; marking may still reach it and its members).
void GC_NoteNewObject(int32_t slot);
// What AllocObjectSlot tells the collector of a new object's slot, in one
// call: GC_NoteSlotGeneration with the new-object generation, that
// generation's range widened to the slot (Generation_AddSlot), then
// GC_NoteNewObject. Returns the generation.
int32_t GC_NoteNewSlot(int32_t slot);
void RememberedSet_Insert(CObjectPointerSet* set, VXObjectBase* object);
void RememberedSet_Remove(CObjectPointerSet* set, VXObjectBase* object);
void RememberedSet_Grow(CObjectPointerSet** set);
void RememberedSet_Shrink(CObjectPointerSet** set);
// Removes the object from the remembered sets of generations 0 to its own.
void RememberedSet_RemoveEverywhere(VXObjectBase* object);

// ---- the global object ----------------------------------------------------------

// The game's global object (the loader makes it in generation 4 and puts it in
// generation 4's remembered set); null when there is none.
extern VXObjectBase* g_pGlobalObject;
// What the loader does for the collector before the chunks: numbers the
// generation records, makes new objects in generation 4, creates the global
// object (with room for globalSlots members) and the root container, stores
// the container in the global member "ObjectContainer" and remembers the
// global object in generation 4. GC_EndLoading sets the new-object generation
// back to 0.
VXObjectBase* GC_CreateGlobalObjects(uint32_t globalSlots);
void GC_EndLoading();

// ---- switches and statistics ----------------------------------------------------

// gc_collect: the next step completes a collection of generation 3.
void GC_RequestCollect();
void GC_SetEnabled(bool on);
// Automatic collection on (GC_SetEnabled); read inline by the interpreter's
// member paths.
extern bool g_GCAutoCollect;
inline bool GC_IsEnabled() { return g_GCAutoCollect; }
// gc_target_frame_time: the mark time budget per step (below 0 becomes 0).
void GC_SetTargetFrameTime(int64_t microseconds);
int64_t GC_GetTargetFrameTime();
// debug_event "MultithreadGCOn"/"MultithreadGCOff": takes effect at the next
// synchronisation point.
void GC_SetThreadRequested(bool on);
// The thread setting in force. It changes only at synchronisation points
// (thread idle): GC_SetThreadInUse takes the given value when the thread
// runs, else off.
bool GC_ThreadInUse();
void GC_SetThreadInUse(bool on);
bool GC_IsMarking();
int32_t GC_CollectedGeneration();
int32_t GC_NextGeneration();
void GC_GetSweepWindow(int32_t* start, int32_t* end);

struct GCStats {
    int64_t objectsTouched;      // marked count of the last collected generation
    int64_t objectsCollected;    // its freed count
    int64_t traversalTime;       // its collection time
    int64_t collectionTime;      // the collector thread's last pass
    int64_t frame;               // collections completed
    int32_t generationCollected;
    int32_t numGenerations;      // 5
    int32_t objectsInGeneration[GC_NUM_GENERATIONS];
};
void GC_GetStats(GCStats* out);

// Hooks into the layers above.
struct GCHooks {
    // The shell's "-headless" byte: GC_CollectAll does nothing. Default: off.
    bool (*headless)() = nullptr;
    // Engine-owned instances that run scripts outside the room's lists (the
    // room-drawing, camera and debugger instances), while a room is current:
    // fills at most max and returns how many. Default: none.
    int (*extraRoots)(VXObjectBase** out, int max) = nullptr;
    // Clears the runtime's pointers to its prototypes and cached member ids
    // at shutdown. Default: nothing.
    void (*releaseGlobalRoots)() = nullptr;
    // Greys (GC_GreyObject with force) what running script code holds outside
    // any object: locals, arguments, the arrays behind element references
    // and the arguments of built-ins in progress. Runs at every collection
    // step; it finds nothing between frames. Default: nothing.
    void (*greyInterpreterRoots)() = nullptr;
};
extern GCHooks g_GCHooks;
