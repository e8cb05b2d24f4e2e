#include "script/Code_GC.h"

#include <algorithm>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"
#include "script/Code_Array.h"
#include "script/Code_GCPrefetch.h"
#include "script/Code_GCThread.h"
#include "script/Code_ObjectSlots.h"

CGCGeneration g_GCGenerations[GC_NUM_GENERATIONS];
GCHooks g_GCHooks;
VXObjectBase* g_pGlobalObject = nullptr;

int32_t g_GCMarking = 0;
uint32_t g_GCMarkStamp = 1;
bool g_GCForce = true;
int32_t g_GCGreyLimit = GC_NUM_GENERATIONS;
int32_t g_GCMarkedCount = 0;
bool g_GCAutoCollect = true;

namespace {

// ---- settings -------------------------------------------------------------------

constexpr int32_t kTimeCheckInterval = 32;   // gray entries between clock reads (a power of two)
constexpr float kPacingFactor = 3.0f;
constexpr float kPacingSmoothing = 0.02f;
constexpr int32_t kEscalateMarkedFloor = 200;
constexpr int64_t kEscalateTimeFloor = 500;
constexpr double kEscalateSurvivorGrowth = 2.0;
constexpr double kEscalateFreedRatioCeiling = 4.0;
constexpr double kEscalateRatioOfRatiosCeiling = 0.5;
constexpr float kEscalateRatioGrowth = 1.1f;
constexpr double kEscalateTimeGrowth = 2.0;
constexpr float kInitialFreedRatio = 4096.0f;
constexpr int32_t kRememberedSetCapacity = 16;
constexpr int32_t kMaxExtraRoots = 16;
// Read-ahead distances of the gray list (Code_GCPrefetch.h): how many entries
// ahead of the cursor each link of an entry's chain is asked for.
constexpr int32_t kGrayAheadObject = 20;
constexpr int32_t kGrayAheadMap = 15;
constexpr int32_t kGrayAheadSlots = 10;
constexpr int32_t kGrayAheadCells = 6;
constexpr int32_t kGrayAheadReferenced = 2;
// Slots ahead of the compaction whose objects' collector fields are asked for.
constexpr int32_t kCompactAhead = 16;
// Slots of a large property map ahead of marking's walk whose member cells,
// and whose cells' objects, are asked for.
constexpr int32_t kMarkAheadCells = 16;
constexpr int32_t kMarkAheadObjects = 8;

// The value kinds GC_GreyValue greys.
inline bool IsGreyableKind(uint32_t kindWord)
{
    const uint32_t kind = kindWord & KIND_MASK;
    return kind == VALUE_ARRAY || kind == VALUE_OBJECT || kind == VALUE_ACCESSOR;
}

constexpr int64_t kInitialMarkBudget = 100;   // microseconds
int64_t g_markBudget = kInitialMarkBudget;
bool g_threadRequested = true;
// The thread setting in force; it takes the requested value at each
// synchronisation point, and only while the thread runs.
bool g_threadCurrent = false;

// ---- collector state --------------------------------------------------------------

int32_t g_collectedGeneration = 0;
int32_t g_collectionCounter = 0;
int32_t g_nextGeneration = 0;
int32_t g_lastCollectedGeneration = 0;
bool g_completed = false;
bool g_collectRequest = false;
int32_t g_newObjectGeneration = 0;
float g_pacingAverage = 0.0f;
int32_t g_lastLiveCount = -1;

// Visited bitmap: one bit per slot.
uint32_t* g_visited = nullptr;
int32_t g_visitedWords = 0;

// Generation of the object in each slot (GC_NoteSlotGeneration), so that the
// sweep and the dispose pass can pass over objects older than the collected
// generation without reading them: in a young generation's window most
// occupied slots hold older objects, and reading each one costs a cache miss.
// Slots beyond the array, and entries never written, read as unknown, and
// the object itself is asked then.
constexpr uint8_t kUnknownGeneration = 0xFF;
uint8_t* g_slotGeneration = nullptr;
int32_t g_slotGenerationSize = 0;

// Whether the slot may hold an object of the collected generation or a
// younger one (false only when the table knows it holds an older one).
inline bool MayBeCollected(int32_t slot, int32_t generation)
{
    if (slot >= g_slotGenerationSize)
        return true;
    const uint8_t known = g_slotGeneration[slot];
    return known == kUnknownGeneration || known <= generation;
}

inline bool VisitedBit(int32_t slot)
{
    const int32_t word = slot >> 5;
    return word < g_visitedWords && ((g_visited[word] >> (slot & 31)) & 1u) != 0;
}

// The sweep frees in slot order, a few candidates behind its scan, so that
// each object's chain can be fetched ahead (Code_GCPrefetch.h).
constexpr int32_t kSweepQueue = 16;   // a power of two
constexpr int32_t kSweepAheadMap = 8;
constexpr int32_t kSweepAheadSlots = 4;
constexpr int32_t kSweepAheadCells = 2;

// Gray list: {object, 0, force}; entries from the cursor on are still to do.
struct GrayEntry {
    VXObjectBase* object;
    uint8_t zero;
    uint8_t force;
};
static_assert(sizeof(GrayEntry) == 16, "gray entries are 16 bytes");
GrayEntry* g_gray = nullptr;
int32_t g_grayCount = 0;
int32_t g_grayCapacity = 0;
int32_t g_grayCursor = 0;

// Arrays swept without the thread; deleted once the whole sweep is done, so
// that releasing a dead object's members never reaches a deleted array.
VXObjectBase** g_sweptArrays = nullptr;
int32_t g_sweptArrayCount = 0;
int32_t g_sweptArrayCapacity = 0;

CObjectPointerSet*& RememberedSet(int32_t generation)
{
    CObjectPointerSet*& set = g_GCGenerations[generation].m_pRememberedSet;
    if (set == nullptr)
        set = new CObjectPointerSet(kRememberedSetCapacity);
    return set;
}

// Frees the records' storage at exit.
struct GenerationStorage {
    ~GenerationStorage()
    {
        for (CGCGeneration& record : g_GCGenerations) {
            delete record.m_pRememberedSet;
            record.m_pRememberedSet = nullptr;
            KILN_FREE(record.m_pRoots);
            record.m_pRoots = nullptr;
        }
        KILN_FREE(g_visited);
        g_visited = nullptr;
        KILN_FREE(g_slotGeneration);
        g_slotGeneration = nullptr;
        g_slotGenerationSize = 0;
        KILN_FREE(g_gray);
        g_gray = nullptr;
        KILN_FREE(g_sweptArrays);
        g_sweptArrays = nullptr;
    }
} g_generationStorage;

// Whether the running collection may sweep the object: in a slot of its
// window and not visited. An object made while the collection is open has
// its visited bit set (GC_NoteNewObject), so it counts as outside the window
// wherever its slot; a marked object is visited too, and the barrier tests
// its mark first.
inline bool InWindow(const VXObjectBase* object)
{
    return object->m_collectorSlot >= g_GCSweepWindowStart && object->m_collectorSlot < g_GCSweepWindowEnd &&
           !VisitedBit(object->m_collectorSlot);
}

inline bool IsMarked(const VXObjectBase* object)
{
    return object->m_markStamp >= g_GCMarkStamp;
}

void ClearGrayList()
{
    for (int32_t i = g_grayCursor; i < g_grayCount; ++i) {
        if (g_gray[i].object != nullptr)
            g_gray[i].object->m_flags &= ~OBJFLAG_GRAY;
    }
    g_grayCount = 0;
    g_grayCursor = 0;
}

void AbandonMarking()
{
    ClearGrayList();
    g_GCMarking = 0;
    g_GCSweepWindowStart = 0;
    g_GCSweepWindowEnd = 0;
    g_GCGreyLimit = GC_NUM_GENERATIONS;
}

// VXObjectBase::Mark for a struct whose members are all in its own block,
// with no slot array and no weak references: most of what a collection
// marks, done in the gray list's walk without a call.
inline void MarkSmallStruct(VXObjectBase* object, bool forced, uint32_t* visited, int32_t visitedBits)
{
    if ((!forced && object->m_generation > g_GCGreyLimit) || object->m_markStamp >= g_GCMarkStamp)
        return;
    object->m_markStamp = g_GCMarkStamp;
    ++g_GCMarkedCount;
    object->m_flags &= ~(OBJFLAG_DISPOSED | OBJFLAG_FREE_DISPOSED);
    const int32_t slot = object->m_collectorSlot;
    if (slot >= 0 && slot < visitedBits)
        visited[slot >> 5] |= 1u << (slot & 31);
    GC_GreyObject(object->m_prototype, false);
    object->m_pPropertyMap.SmallForEachCell([](const RValue* value) { GC_GreyValue(value); });
    GC_GreyObject(object->m_pPrevPoolOrScope, false);
}

// Marks from the gray list; returns false when the time budget ran out first.
bool ProcessGrayList(bool finish, int32_t minimumWork, int64_t deadline)
{
    const int32_t visitedBits = g_visitedWords * 32;
    int32_t done = 0;
    while (g_grayCursor < g_grayCount) {
        // Entries ahead of the cursor get their next link fetched (entries
        // appended meanwhile are read afresh each time round).
        const int32_t ahead = g_grayCount - g_grayCursor;
        if (ahead > kGrayAheadObject && g_gray[g_grayCursor + kGrayAheadObject].object != nullptr)
            gc_prefetch::MarkLine(g_gray[g_grayCursor + kGrayAheadObject].object);
        if (ahead > kGrayAheadMap && g_gray[g_grayCursor + kGrayAheadMap].object != nullptr) {
            gc_prefetch::Map(g_gray[g_grayCursor + kGrayAheadMap].object);
            gc_prefetch::VirtualLine(g_gray[g_grayCursor + kGrayAheadMap].object);
        }
        if (ahead > kGrayAheadSlots && g_gray[g_grayCursor + kGrayAheadSlots].object != nullptr)
            gc_prefetch::MapSlots(g_gray[g_grayCursor + kGrayAheadSlots].object);
        if (ahead > kGrayAheadCells && g_gray[g_grayCursor + kGrayAheadCells].object != nullptr)
            gc_prefetch::Cells(g_gray[g_grayCursor + kGrayAheadCells].object);
        if (ahead > kGrayAheadReferenced && g_gray[g_grayCursor + kGrayAheadReferenced].object != nullptr)
            gc_prefetch::Referenced(g_gray[g_grayCursor + kGrayAheadReferenced].object);
        const GrayEntry entry = g_gray[g_grayCursor++];
        if (entry.object != nullptr) {
            // Structs and arrays are plain objects of their classes (a
            // struct's pool hands it out again as a plain one), whose Mark
            // is the base one: called directly, without the indirect call.
            VXObjectBase* const object = entry.object;
            const int32_t kind = object->m_kind;
            if (kind == OBJECT_KIND_STRUCT && object->m_pPropertyMap.IsSmall() && object->m_slots == nullptr &&
                object->m_numWeakRefs == 0) {
                MarkSmallStruct(object, entry.force != 0, g_visited, visitedBits);
            } else {
                g_GCForce = entry.force != 0;
                if (kind == OBJECT_KIND_STRUCT || kind == OBJECT_KIND_ARRAY)
                    object->VXObjectBase::Mark(g_visited, visitedBits);
                else
                    object->Mark(g_visited, visitedBits);
                g_GCForce = false;
            }
            object->m_flags &= ~OBJFLAG_GRAY;
        }
        ++done;
        if (!finish && done >= minimumWork && (done & (kTimeCheckInterval - 1)) == 0 && Timing_Time() > deadline)
            return false;
    }
    return true;
}

void ResizeVisited(bool clearAll)
{
    const int32_t words = (g_ObjectSlots.m_capacity + 31) / 32;
    if (words > g_visitedWords) {
        g_visited = static_cast<uint32_t*>(KILN_REALLOC(g_visited, sizeof(uint32_t) * words));
        memset(g_visited + g_visitedWords, 0, sizeof(uint32_t) * (words - g_visitedWords));
        g_visitedWords = words;
    }
    if (clearAll && g_visitedWords > 0)
        memset(g_visited, 0, sizeof(uint32_t) * g_visitedWords);
}

void AddExplicitRoot(CGCGeneration* record, VXObjectBase* object)
{
    if (record->m_numRoots == record->m_rootCapacity) {
        record->m_rootCapacity = record->m_rootCapacity == 0 ? 4 : record->m_rootCapacity * 2;
        record->m_pRoots = static_cast<VXObjectBase**>(
            KILN_REALLOC(record->m_pRoots, sizeof(VXObjectBase*) * record->m_rootCapacity));
    }
    record->m_pRoots[record->m_numRoots++] = object;
}

// Calls the dispose methods of the unreachable objects of the window:
// "@@Dispose@@" on both paths, the "dispose" member of plain structs when the
// objects are freed here on the main thread. Returns how many were called.
int32_t CallDisposeMethods(int32_t generation)
{
    // A name that never got an id is a member of no object.
    auto named = [](const char* name) {
        return g_ScriptObjectHooks.findMemberId != nullptr && g_ScriptObjectHooks.findMemberId(name) >= 0;
    };
    const bool haveDispose = named("@@Dispose@@");
    const bool haveFreeDispose = !g_threadCurrent && g_ScriptObjectHooks.callMethod != nullptr && named("dispose");
    if (!haveDispose && !haveFreeDispose)
        return 0;
    int32_t called = 0;
    for (int32_t slot = g_GCSweepWindowStart; slot < g_GCSweepWindowEnd; ++slot) {
        // The table may grow while methods run: read it afresh each time.
        VXObjectBase* object = g_ObjectSlots.m_slots[slot];
        if (object == nullptr || !MayBeCollected(slot, generation) || VisitedBit(slot))
            continue;
        if (object->m_generation > generation || IsMarked(object))
            continue;
        if (haveDispose && (object->m_flags & OBJFLAG_DISPOSED) == 0) {
            RValue* cell = object->FindDisposeMethod();
            if (cell != nullptr && ValueKind(*cell) != VALUE_UNSET) {
                object->m_flags |= OBJFLAG_DISPOSED;
                RValue method;
                CopyValue(&method, cell);
                RValue result;
                SetUndefined(&result);
                if (g_ScriptObjectHooks.callMethod != nullptr && ValueKind(method) == VALUE_OBJECT &&
                    method.pObj != nullptr)
                    g_ScriptObjectHooks.callMethod(object, object, &result, method.pObj, 0, nullptr);
                ReleaseValue(&result);
                ReleaseValue(&method);
                ++called;
            }
        }
        object = g_ObjectSlots.m_slots[slot];
        if (haveFreeDispose && object != nullptr && !IsMarked(object) && object->m_kind == OBJECT_KIND_STRUCT &&
            object->m_slots == nullptr && (object->m_flags & OBJFLAG_FREE_DISPOSED) == 0) {
            RValue dispose;
            Object_GetNamed(object, &dispose, "dispose");
            if (ValueKind(dispose) == VALUE_OBJECT && dispose.pObj != nullptr &&
                dispose.pObj->m_kind == OBJECT_KIND_SCRIPTREF) {
                object->m_flags |= OBJFLAG_FREE_DISPOSED;
                RValue result;
                SetUndefined(&result);
                g_ScriptObjectHooks.callMethod(object, object, &result, dispose.pObj, 0, nullptr);
                ReleaseValue(&result);
                ++called;
            }
            ReleaseValue(&dispose);
        }
    }
    return called;
}

void DeferArrayDelete(VXObjectBase* array)
{
    if (g_sweptArrayCount == g_sweptArrayCapacity) {
        g_sweptArrayCapacity = g_sweptArrayCapacity == 0 ? 16 : g_sweptArrayCapacity * 2;
        g_sweptArrays = static_cast<VXObjectBase**>(
            KILN_REALLOC(g_sweptArrays, sizeof(VXObjectBase*) * g_sweptArrayCapacity));
    }
    g_sweptArrays[g_sweptArrayCount++] = array;
}

void SweepObject(VXObjectBase* object)
{
    if (g_threadCurrent && object->m_kind != OBJECT_KIND_INSTANCE) {
        object->ClearWeakRefs();
        Object_ReleaseCollectorSlot(object);
        GC_HandOver(object);
        return;
    }
    if (object->m_kind == OBJECT_KIND_ARRAY) {
        Object_ReleaseCollectorSlot(object);
        object->m_generation = 0;
        object->ClearWeakRefs();
        object->ReleaseProperties(false, nullptr);
        Array_ReleaseElementsForFree(object, nullptr);
        DeferArrayDelete(object);
        return;
    }
    // Instances are torn down here, on the main thread, also when the
    // collector thread is in use.
    Object_FreeUnreachable(object);
}

int32_t Sweep(int32_t generation)
{
    int32_t freed = 0;
    const int32_t start = g_GCSweepWindowStart;
    const int32_t end = std::min(g_GCSweepWindowEnd, g_ObjectSlots.m_capacity);
    const int32_t liveAtStart = g_ObjectSlots.m_liveCount;
    // Freed here, an object's members are released now: their chain is
    // fetched ahead. Handed to the thread, only the object itself is touched.
    const bool releasesMembers = !g_threadCurrent;
    struct Candidate {
        VXObjectBase* object;
        int32_t slot;
        // Noted when its map is fetched: the object has a general map, whose
        // slots and cells are fetched next (a small block has none).
        bool general;
    };
    Candidate queue[kSweepQueue];
    int32_t head = 0;
    int32_t queued = 0;
    int32_t seen = 0;

    auto freeOldest = [&] {
        const Candidate candidate = queue[head];
        head = (head + 1) & (kSweepQueue - 1);
        --queued;
        if (releasesMembers) {
            // An object freed meanwhile by an earlier one's teardown is no
            // longer in its slot, and its fields are not read.
            auto stillThere = [&](int32_t ahead) -> const VXObjectBase* {
                const Candidate& c = queue[(head + ahead) & (kSweepQueue - 1)];
                return g_ObjectSlots.m_slots[c.slot] == c.object ? c.object : nullptr;
            };
            if (queued > kSweepAheadMap) {
                if (const VXObjectBase* o = stillThere(kSweepAheadMap)) {
                    gc_prefetch::Map(o);
                    queue[(head + kSweepAheadMap) & (kSweepQueue - 1)].general =
                        o->m_pPropertyMap.General() != nullptr;
                }
            }
            if (queued > kSweepAheadSlots && queue[(head + kSweepAheadSlots) & (kSweepQueue - 1)].general)
                if (const VXObjectBase* o = stillThere(kSweepAheadSlots))
                    gc_prefetch::MapSlots(o);
            if (queued > kSweepAheadCells && queue[(head + kSweepAheadCells) & (kSweepQueue - 1)].general)
                if (const VXObjectBase* o = stillThere(kSweepAheadCells))
                    gc_prefetch::Cells(o);
        }
        const int32_t slot = candidate.slot;
        VXObjectBase* object = g_ObjectSlots.m_slots[slot];
        if (object != candidate.object) {
            // Freed by an earlier object's teardown after the scan counted
            // it: a scan that came this far only now would not have.
            if (object == nullptr)
                --seen;
            return;
        }
        if (object->m_generation > generation)
            return;
        if (object->m_collectorSlot != slot)
            g_pConsole->Output("Entry in wrong slot - entry = %d, actual = %d\n", object->m_collectorSlot, slot);
        if ((object->m_flags & OBJFLAG_REMEMBERED) != 0) {
            for (int32_t k = 0; k < generation; ++k)
                RememberedSet_Remove(RememberedSet(k), object);
        }
        // The recorded slot may be wrong: the table's entry is what holds it.
        if (object->m_collectorSlot != slot) {
            g_ObjectSlots.Free(slot);
            object->m_collectorSlot = -1;
        }
        SweepObject(object);
        ++freed;
    };

    for (int32_t word = start >> 5; word * 32 < end && seen < liveAtStart; ++word) {
        const uint32_t bits = word < g_visitedWords ? g_visited[word] : 0u;
        if (bits == 0xFFFFFFFFu)
            continue;
        const int32_t first = std::max(word * 32, start);
        const int32_t last = std::min(word * 32 + 32, end);
        for (int32_t slot = first; slot < last; ++slot) {
            VXObjectBase* object = g_ObjectSlots.m_slots[slot];
            if (object == nullptr)
                continue;
            ++seen;
            if ((bits >> (slot & 31)) & 1u)
                continue;
            if (!MayBeCollected(slot, generation))
                continue;
            gc_prefetch::Object(object);
            queue[(head + queued) & (kSweepQueue - 1)] = Candidate{object, slot, false};
            if (++queued == kSweepQueue)
                freeOldest();
        }
    }
    while (queued > 0)
        freeOldest();
    for (int32_t i = 0; i < g_sweptArrayCount; ++i)
        delete g_sweptArrays[i];
    g_sweptArrayCount = 0;
    return freed;
}

void PromoteRememberedSets(int32_t generation)
{
    for (int32_t k = generation - 2; k >= 0; --k) {
        CObjectPointerSet*& from = RememberedSet(k);
        CObjectPointerSet* to = RememberedSet(k + 1);
        for (auto& entry : *from) {
            entry.key->m_flags |= OBJFLAG_REMEMBERED;
            to->Insert(entry.key, entry.key);
        }
        const int32_t capacity = from->Capacity();
        delete from;
        from = new CObjectPointerSet(capacity);
    }
}

// Raises survivors of generations below g - 1 by one generation and packs
// the covered slots towards the bottom of their range.
void PromoteAndCompact(int32_t generation)
{
    int32_t lowest = INT_MAX;
    int32_t highest = -1;
    for (int32_t k = 0; k <= generation; ++k) {
        lowest = std::min(lowest, g_GCGenerations[k].m_lowestSlot);
        highest = std::max(highest, g_GCGenerations[k].m_highestSlot);
        g_GCGenerations[k].m_lowestSlot = INT_MAX;
        g_GCGenerations[k].m_highestSlot = -1;
    }
    highest = std::min(highest, g_ObjectSlots.m_capacity - 1);
    int32_t fill = lowest;
    for (int32_t slot = lowest; slot <= highest; ++slot) {
        if (slot + kCompactAhead <= highest && g_ObjectSlots.m_slots[slot + kCompactAhead] != nullptr)
            gc_prefetch::CollectorFields(g_ObjectSlots.m_slots[slot + kCompactAhead]);
        VXObjectBase* object = g_ObjectSlots.m_slots[slot];
        if (object == nullptr)
            continue;
        if (object->m_generation < generation - 1)
            ++object->m_generation;
        int32_t at = slot;
        if (fill < slot) {
            // Every slot from fill up to here is free.
            g_ObjectSlots.m_slots[fill] = object;
            g_ObjectSlots.m_slots[slot] = nullptr;
            object->m_collectorSlot = fill;
            at = fill;
        }
        fill = at + 1;
        GC_NoteSlotGeneration(at, object->m_generation);
        Generation_AddSlot(&g_GCGenerations[object->m_generation], at);
    }
    // The free stack's entries are stale now; the slots the packing emptied
    // take their place, lowest on top, so that the objects made next fill
    // them in order without each searching the table for a free slot.
    g_ObjectSlots.m_freeCount = 0;
    for (int32_t slot = highest; slot >= fill; --slot)
        g_ObjectSlots.m_freeIndices[g_ObjectSlots.m_freeCount++] = slot;
}

void UpdateStatistics(CGCGeneration* record, int32_t generation)
{
    if (record->m_lastCollection == -1) {
        record->m_refMarked = g_GCMarkedCount;
        record->m_refFreed = record->m_freed;
    } else if (record->m_lastCollection + 1 < g_collectionCounter) {
        for (int32_t k = generation + 1; k < GC_NUM_GENERATIONS; ++k) {
            if (g_GCGenerations[k].m_lastCollection > record->m_lastCollection) {
                record->m_refMarked = g_GCMarkedCount;
                record->m_refFreedRatio = g_GCMarkedCount != 0
                                              ? static_cast<float>(record->m_freed) / static_cast<float>(g_GCMarkedCount)
                                              : kInitialFreedRatio;
            }
        }
    }
    record->m_lastCollection = g_collectionCounter;
    record->m_marked = g_GCMarkedCount;
}

// One collection step; true when the collection completed.
bool CollectionStep(int32_t generation, bool finish)
{
    // The interpreter's kept locals structs are no live objects: none is
    // marked, swept, promoted or counted by a collection.
    Object_FreeIdleLocals();
    const int64_t stepStart = Timing_Time();
    const bool isNew = g_GCMarking == 0;
    ResizeVisited(isNew);

    CGCGeneration* record;
    if (isNew) {
        if (generation < 0 || generation >= GC_NUM_GENERATIONS)
            return false;
        ++g_GCMarkStamp;
        g_collectedGeneration = generation;
        record = &g_GCGenerations[generation];
        record->m_collectionTime = 0;
        int32_t lowest = INT_MAX;
        int32_t highest = -1;
        for (int32_t k = 0; k <= generation; ++k) {
            lowest = std::min(lowest, g_GCGenerations[k].m_lowestSlot);
            highest = std::max(highest, g_GCGenerations[k].m_highestSlot);
        }
        g_GCSweepWindowStart = lowest <= highest ? lowest : 0;
        g_GCSweepWindowEnd = lowest <= highest ? highest + 1 : 0;
        ClearGrayList();
        g_GCMarking = 1;
        g_GCMarkedCount = 0;
        g_GCGreyLimit = generation;
        for (auto& entry : *RememberedSet(generation))
            GC_GreyObject(entry.key, true);
    } else {
        record = &g_GCGenerations[g_collectedGeneration];
        generation = g_collectedGeneration;
    }
    const int64_t deadline = stepStart + g_markBudget;

    record->m_numRoots = 0;
    // The container of the engine's roots is a root itself when its own
    // generation is collected: it must not depend on the global object's
    // member that also holds it (a game's globals share that object).
    // Younger collections reach what it holds through the remembered sets.
    if (g_pRootContainer != nullptr && g_pRootContainer->m_generation <= generation)
        AddExplicitRoot(record, g_pRootContainer);
    if (g_GCHooks.extraRoots != nullptr) {
        VXObjectBase* roots[kMaxExtraRoots];
        const int n = std::min(g_GCHooks.extraRoots(roots, kMaxExtraRoots), kMaxExtraRoots);
        for (int i = 0; i < n; ++i) {
            if (roots[i] != nullptr)
                AddExplicitRoot(record, roots[i]);
        }
    }
    for (int32_t i = 0; i < record->m_numRoots; ++i)
        GC_GreyObject(record->m_pRoots[i], true);
    if (g_GCHooks.greyInterpreterRoots != nullptr)
        g_GCHooks.greyInterpreterRoots();

    const int32_t live = g_ObjectSlots.m_liveCount;
    if (g_lastLiveCount >= 0) {
        const int32_t growth = std::max(0, live - g_lastLiveCount);
        g_pacingAverage = growth * kPacingFactor * kPacingSmoothing + (1.0f - kPacingSmoothing) * g_pacingAverage;
    }
    const int32_t minimumWork = static_cast<int32_t>(g_pacingAverage);
    g_lastLiveCount = live;

    if (!ProcessGrayList(finish, minimumWork, deadline)) {
        record->m_collectionTime += Timing_Time() - stepStart;
        return false;
    }

    if (g_threadCurrent) {
        if (!finish && !GC_IsThreadIdle()) {
            record->m_collectionTime += Timing_Time() - stepStart;
            return false;
        }
        GC_WaitForThread();
        GC_ProcessDecrefList();
    }
    GC_SetThreadInUse(g_threadRequested);

    g_GCGreyLimit = GC_NUM_GENERATIONS;

    // Dispose methods run while every unreachable object is intact. Whatever
    // they store is greyed by the write barrier; marking resumes from there,
    // and only what stays unreachable is swept below.
    while (CallDisposeMethods(generation) > 0) {
        g_GCGreyLimit = generation;
        ResizeVisited(false);
        ProcessGrayList(true, 0, 0);
        g_GCGreyLimit = GC_NUM_GENERATIONS;
    }

    record->m_freed = 0;
    record->m_freed = Sweep(generation);

    if (g_threadCurrent)
        GC_SignalThread();

    PromoteRememberedSets(generation);
    if (generation >= 2)
        PromoteAndCompact(generation);

    UpdateStatistics(record, generation);
    record->m_collectionTime += Timing_Time() - stepStart;
    g_GCMarking = 0;
    g_GCSweepWindowStart = 0;
    g_GCSweepWindowEnd = 0;
    g_completed = true;
    return true;
}

void ChooseNextGeneration(int32_t collected)
{
    CGCGeneration& record = g_GCGenerations[collected];
    g_nextGeneration = 0;
    if (record.m_refMarked == 0) {
        // No baseline yet (the first collection of this generation marked
        // nothing): this collection becomes it. Left at 0, automatic
        // collection would never leave generation 0 again, and generation
        // 0's remembered set would keep everything ever stored into an
        // older object.
        record.m_refMarked = record.m_marked;
        record.m_refFreed = record.m_freed;
        return;
    }
    if (record.m_marked <= kEscalateMarkedFloor && record.m_collectionTime <= kEscalateTimeFloor)
        return;
    double growth = 0.0;
    if (record.m_refFreed < record.m_refMarked)
        growth = static_cast<double>(record.m_marked - record.m_freed) /
                 static_cast<double>(record.m_refMarked - record.m_refFreed);
    bool escalate = growth > kEscalateSurvivorGrowth;
    if (!escalate && collected <= 2 && record.m_marked >= 1) {
        const float f = record.m_refFreedRatio;
        if (f == 0.0f) {
            escalate = true;
        } else if (f > 0.0f) {
            const double r = static_cast<double>(record.m_freed) / static_cast<double>(record.m_marked);
            escalate = r < kEscalateFreedRatioCeiling && r / f < kEscalateRatioOfRatiosCeiling;
            record.m_refFreedRatio = f * kEscalateRatioGrowth;
        }
    }
    if (!escalate && (collected == 1 || collected == 2)) {
        const int64_t t = g_GCGenerations[collected - 1].m_collectionTime;
        if (t >= 1)
            escalate = static_cast<double>(record.m_collectionTime) / static_cast<double>(t) > kEscalateTimeGrowth;
    }
    if (!escalate)
        return;
    g_nextGeneration = collected + 1;
    if (g_nextGeneration > 3) {
        g_nextGeneration = 3;
        g_GCGenerations[3].m_refMarked = g_GCGenerations[3].m_marked;
    }
}

void WaitAndProcessThread()
{
    if (GC_ThreadRunning() || !GC_IsThreadIdle()) {
        GC_WaitForThread();
        GC_ProcessDecrefList();
    }
}

} // namespace

// ---- marking --------------------------------------------------------------------

// Here rather than beside the other object operations: the gray list's walk
// calls it directly (and inline) for structs and arrays, whose Mark is this one.
bool VXObjectBase::Mark(uint32_t* visited, int32_t visitedBits)
{
    const bool forced = g_GCForce;
    g_GCForce = false;
    if (!forced && m_generation > g_GCGreyLimit)
        return false;
    if (m_markStamp >= g_GCMarkStamp)
        return false;
    m_markStamp = g_GCMarkStamp;
    ++g_GCMarkedCount;
    m_flags &= ~(OBJFLAG_DISPOSED | OBJFLAG_FREE_DISPOSED);
    if (m_collectorSlot >= 0 && m_collectorSlot < visitedBits)
        visited[m_collectorSlot >> 5] |= 1u << (m_collectorSlot & 31);

    GC_GreyObject(m_prototype, false);
    if (m_pPropertyMap.IsSmall()) {
        m_pPropertyMap.SmallForEachCell([](const RValue* value) { GC_GreyValue(value); });
    } else if (const CPropertyMap* map = m_pPropertyMap.General()) {
        const int32_t capacity = map->Capacity();
        if (capacity <= kMarkAheadCells) {
            map->ForEachValue([](const RValue* value) { GC_GreyValue(value); });
        } else {
            // A large map (a game's global object, a struct used as a table):
            // its members' cells and the objects they hold are scattered, and
            // greying each one reads it. They are asked for ahead, the cell
            // further ahead than the object it holds.
            for (int32_t i = 0; i < capacity; ++i) {
                if (i + kMarkAheadCells < capacity) {
                    const CPropertyMap::Slot& ahead = map->SlotAt(i + kMarkAheadCells);
                    if (ahead.hash != 0)
                        __builtin_prefetch(ahead.value);
                }
                if (i + kMarkAheadObjects < capacity) {
                    const CPropertyMap::Slot& ahead = map->SlotAt(i + kMarkAheadObjects);
                    if (ahead.hash != 0 && IsGreyableKind(ahead.value->kind) && ahead.value->pObj != nullptr)
                        gc_prefetch::MarkFields(ahead.value->pObj);
                }
                const CPropertyMap::Slot& slot = map->SlotAt(i);
                if (slot.hash != 0)
                    GC_GreyValue(slot.value);
            }
        }
    }
    if (m_slots != nullptr) {
        for (uint32_t i = 0; i < m_slotCount; ++i)
            GC_GreyValue(&m_slots[i]);
    }
    for (uint32_t i = 0; i < m_numWeakRefs; ++i)
        GC_GreyObject(m_pWeakRefs[i], false);
    // A live locals struct keeps the scope it links to: the interpreter walks
    // that link for as long as the locals exist.
    GC_GreyObject(m_pPrevPoolOrScope, false);
    if (m_kind == OBJECT_KIND_ARRAY) {
        auto* array = static_cast<RefDynamicArrayOfRValue*>(this);
        for (int32_t i = 0; i < array->m_length; ++i)
            GC_GreyValue(&array->m_items[i]);
    }
    return true;
}

void GC_GreyObjectSlow(VXObjectBase* object, bool force)
{
    if (g_grayCount == g_grayCapacity) {
        g_grayCapacity = g_grayCapacity == 0 ? 1 : g_grayCapacity * 2;
        g_gray = static_cast<GrayEntry*>(KILN_REALLOC(g_gray, sizeof(GrayEntry) * static_cast<size_t>(g_grayCapacity)));
    }
    g_gray[g_grayCount++] = GrayEntry{object, 0, static_cast<uint8_t>(force ? 1 : 0)};
    object->m_flags |= OBJFLAG_GRAY;
}

void GC_ForgetGray(VXObjectBase* object)
{
    if ((object->m_flags & OBJFLAG_GRAY) == 0)
        return;
    for (int32_t i = g_grayCursor; i < g_grayCount; ++i) {
        if (g_gray[i].object == object)
            g_gray[i].object = nullptr;
    }
    object->m_flags &= ~OBJFLAG_GRAY;
}

void GC_WriteBarrierSlow(VXObjectBase* owner, VXObjectBase* target)
{
    bool greyed = false;
    const bool targetCollectable = g_GCMarking != 0 && InWindow(target) && !IsMarked(target) &&
                                   target->m_generation <= g_collectedGeneration;
    if (targetCollectable && (IsMarked(owner) || !InWindow(owner))) {
        GC_GreyObject(target, false);
        greyed = true;
    }
    if (owner->m_generation > target->m_generation) {
        target->m_flags |= OBJFLAG_REMEMBERED;
        RememberedSet_Insert(RememberedSet(target->m_generation), target);
        if (targetCollectable && !greyed)
            GC_GreyObject(target, false);
        for (int32_t k = target->m_generation + 1; k < owner->m_generation; ++k) {
            owner->m_flags |= OBJFLAG_REMEMBERED;
            RememberedSet_Insert(RememberedSet(k), owner);
        }
    }
}

// ---- generations and remembered sets --------------------------------------------

int32_t GC_NewObjectGeneration()
{
    return g_newObjectGeneration;
}

void GC_SetNewObjectGeneration(int32_t generation)
{
    g_newObjectGeneration = std::clamp(generation, 0, GC_NUM_GENERATIONS - 1);
}

void GC_NoteNewObject(int32_t slot)
{
    if (g_GCMarking == 0 || slot < g_GCSweepWindowStart || slot >= g_GCSweepWindowEnd)
        return;
    // The sweep and the dispose pass pass over visited slots. The bitmap
    // covers the window, which lies within the table it was sized for.
    if ((slot >> 5) >= g_visitedWords)
        ResizeVisited(false);
    g_visited[slot >> 5] |= 1u << (slot & 31);
}

int32_t GC_NoteNewSlot(int32_t slot)
{
    const int32_t generation = g_newObjectGeneration;
    // The new-object generation is always a valid record and byte.
    if (__builtin_expect(slot >= 0 && slot < g_slotGenerationSize, 1))
        g_slotGeneration[slot] = static_cast<uint8_t>(generation);
    else
        GC_NoteSlotGeneration(slot, generation);
    CGCGeneration& record = g_GCGenerations[generation];
    if (slot < record.m_lowestSlot)
        record.m_lowestSlot = slot;
    if (slot > record.m_highestSlot)
        record.m_highestSlot = slot;
    // GC_NoteNewObject's work.
    if (g_GCMarking != 0 && slot >= g_GCSweepWindowStart && slot < g_GCSweepWindowEnd) {
        if ((slot >> 5) >= g_visitedWords)
            ResizeVisited(false);
        g_visited[slot >> 5] |= 1u << (slot & 31);
    }
    return generation;
}

void GC_NoteSlotGeneration(int32_t slot, int32_t generation)
{
    if (slot < 0)
        return;
    if (slot >= g_slotGenerationSize) {
        const int32_t size = std::max(g_ObjectSlots.m_capacity, slot + 1);
        g_slotGeneration = static_cast<uint8_t*>(KILN_REALLOC(g_slotGeneration, static_cast<size_t>(size)));
        memset(g_slotGeneration + g_slotGenerationSize, kUnknownGeneration,
               static_cast<size_t>(size - g_slotGenerationSize));
        g_slotGenerationSize = size;
    }
    g_slotGeneration[slot] =
        generation >= 0 && generation < kUnknownGeneration ? static_cast<uint8_t>(generation) : kUnknownGeneration;
}

void Generation_AddSlot(CGCGeneration* record, int32_t slot)
{
    record->m_lowestSlot = std::min(record->m_lowestSlot, slot);
    record->m_highestSlot = std::max(record->m_highestSlot, slot);
}

void RememberedSet_Insert(CObjectPointerSet* set, VXObjectBase* object)
{
    // Barriers mostly find their object remembered already (an owner that
    // takes young values frame after frame): a lookup then does, and the
    // set is not grown for an insertion that adds nothing.
    if (set->FindIndex(object) < 0)
        set->Insert(object, object);
}

void RememberedSet_Remove(CObjectPointerSet* set, VXObjectBase* object)
{
    set->Remove(object);
}

void RememberedSet_Grow(CObjectPointerSet** set)
{
    auto* bigger = new CObjectPointerSet((*set)->Capacity() * 2);
    for (auto& entry : **set)
        bigger->Insert(entry.key, entry.value);
    delete *set;
    *set = bigger;
}

void RememberedSet_Shrink(CObjectPointerSet** set)
{
    int32_t capacity = kRememberedSetCapacity;
    const int32_t wanted = static_cast<int32_t>((*set)->Count() * 1.6666666);
    while (capacity < wanted)
        capacity <<= 1;
    auto* smaller = new CObjectPointerSet(capacity);
    for (auto& entry : **set)
        smaller->Insert(entry.key, entry.value);
    delete *set;
    *set = smaller;
}

void RememberedSet_RemoveEverywhere(VXObjectBase* object)
{
    if (object == nullptr)
        return;
    const int32_t own = std::clamp(object->m_generation, 0, GC_NUM_GENERATIONS - 1);
    for (int32_t k = 0; k <= own; ++k) {
        if (g_GCGenerations[k].m_pRememberedSet != nullptr)
            RememberedSet_Remove(g_GCGenerations[k].m_pRememberedSet, object);
    }
    object->m_flags &= ~OBJFLAG_REMEMBERED;
}

// ---- the collection -----------------------------------------------------------

void GC_Collect(int32_t generation)
{
    g_completed = false;
    if (!g_GCAutoCollect && !g_collectRequest)
        return;

    bool finish;
    if (generation < 0 && !g_collectRequest) {
        generation = g_GCMarking != 0 ? g_collectedGeneration : g_nextGeneration;
        finish = false;
    } else {
        if (g_GCMarking != 0)
            AbandonMarking();
        finish = true;
        if (generation < 0)
            generation = g_nextGeneration;
    }
    if (generation >= GC_NUM_GENERATIONS)
        return;

    if (g_GCMarking == 0) {
        g_collectRequest = false;
        g_nextGeneration = generation;
        for (int32_t k = 0; k < generation; ++k) {
            CObjectPointerSet*& set = RememberedSet(k);
            if (set->Capacity() > kRememberedSetCapacity && set->Count() * 16 < set->Capacity())
                RememberedSet_Shrink(&set);
        }
    }

    if (!CollectionStep(generation, finish))
        return;

    g_lastCollectedGeneration = generation;
    ChooseNextGeneration(generation);
    ++g_collectionCounter;
}

void GC_CollectAll()
{
    if (g_GCHooks.headless != nullptr && g_GCHooks.headless())
        return;
    const bool saved = g_GCAutoCollect;
    g_GCAutoCollect = true;
    GC_Collect(GC_NUM_GENERATIONS - 1);
    if (g_threadCurrent) {
        GC_WaitForThread();
        GC_ProcessDecrefList();
    }
    g_GCAutoCollect = saved;
}

void GC_ResetGenerations()
{
    WaitAndProcessThread();
    if (g_GCMarking != 0)
        AbandonMarking();
    g_nextGeneration = 0;
    g_collectionCounter = 0;
    // The next game starts where a fresh one does: without the pacing this
    // game's growth set, a request or statistics it left, or the switches its
    // scripts turned (a chained game would otherwise collect on this game's
    // figures and settings).
    g_lastCollectedGeneration = 0;
    g_completed = false;
    g_collectRequest = false;
    g_newObjectGeneration = 0;
    g_pacingAverage = 0.0f;
    g_lastLiveCount = -1;
    g_GCAutoCollect = true;
    g_markBudget = kInitialMarkBudget;
    g_threadRequested = true;
    for (int32_t k = 0; k < GC_NUM_GENERATIONS; ++k) {
        CGCGeneration& record = g_GCGenerations[k];
        if (record.m_pRememberedSet != nullptr) {
            for (auto& entry : *record.m_pRememberedSet)
                entry.key->m_flags &= ~OBJFLAG_REMEMBERED;
            const int32_t capacity = record.m_pRememberedSet->Capacity();
            delete record.m_pRememberedSet;
            record.m_pRememberedSet = new CObjectPointerSet(capacity);
        }
        record.m_numRoots = 0;
        record.m_generation = k;
        record.m_lowestSlot = INT_MAX;
        record.m_highestSlot = -1;
        record.m_lastCollection = -1;
        record.m_refMarked = record.m_refFreed = 0;
        record.m_marked = record.m_freed = 0;
        record.m_refFreedRatio = kInitialFreedRatio;
        record.m_collectionTime = 0;
    }
}

void GC_ReleaseGlobalRoots()
{
    WaitAndProcessThread();
    RememberedSet_RemoveEverywhere(g_pGlobalObject);
    g_pGlobalObject = nullptr;
    g_pRootContainer = nullptr;
    if (g_GCHooks.releaseGlobalRoots != nullptr)
        g_GCHooks.releaseGlobalRoots();
}

uint32_t g_GCGlobalObjectsEpoch = 0;

VXObjectBase* GC_CreateGlobalObjects(uint32_t globalSlots)
{
    ++g_GCGlobalObjectsEpoch;
    for (int32_t k = 0; k < GC_NUM_GENERATIONS; ++k)
        g_GCGenerations[k].m_generation = k;
    GC_SetNewObjectGeneration(GC_NUM_GENERATIONS - 1);
    VXObjectBase* global = AllocObject(globalSlots, VALUE_UNSET, OBJECT_KIND_STRUCT);
    g_pGlobalObject = global;
    g_pRootContainer = new GCObjectContainer();
    global->AddObject("ObjectContainer", g_pRootContainer, 0);
    global->m_flags |= OBJFLAG_REMEMBERED;
    RememberedSet_Insert(RememberedSet(GC_NUM_GENERATIONS - 1), global);
    return global;
}

void GC_EndLoading()
{
    GC_SetNewObjectGeneration(0);
}

// ---- switches and statistics ----------------------------------------------------

void GC_RequestCollect()
{
    g_collectRequest = true;
    g_nextGeneration = 3;
}

void GC_SetEnabled(bool on)
{
    g_GCAutoCollect = on;
}

void GC_SetTargetFrameTime(int64_t microseconds)
{
    g_markBudget = microseconds < 0 ? 0 : microseconds;
}

int64_t GC_GetTargetFrameTime()
{
    return g_markBudget;
}

void GC_SetThreadRequested(bool on)
{
    g_threadRequested = on;
}

bool GC_ThreadInUse()
{
    return g_threadCurrent;
}

void GC_SetThreadInUse(bool on)
{
    const bool now = on && GC_ThreadRunning();
    if (g_threadCurrent && !now) {
        // The thread's last arrays are deleted here: no request follows.
        GC_FlushArrayQueue();
    }
    g_threadCurrent = now;
}

bool GC_IsMarking()
{
    return g_GCMarking != 0;
}

int32_t GC_CollectedGeneration()
{
    return g_collectedGeneration;
}

int32_t GC_NextGeneration()
{
    return g_nextGeneration;
}

void GC_GetSweepWindow(int32_t* start, int32_t* end)
{
    *start = g_GCSweepWindowStart;
    *end = g_GCSweepWindowEnd;
}

void GC_GetStats(GCStats* out)
{
    *out = GCStats{};
    if (g_completed && g_lastCollectedGeneration >= 0 && g_lastCollectedGeneration < GC_NUM_GENERATIONS) {
        const CGCGeneration& record = g_GCGenerations[g_lastCollectedGeneration];
        out->objectsTouched = record.m_marked;
        out->objectsCollected = record.m_freed;
        out->traversalTime = record.m_collectionTime;
    }
    out->collectionTime = GC_LastPassDuration();
    out->frame = g_collectionCounter;
    out->generationCollected = g_lastCollectedGeneration;
    out->numGenerations = GC_NUM_GENERATIONS;
    int32_t seen = 0;
    for (int32_t slot = 0; slot < g_ObjectSlots.m_capacity && seen < g_ObjectSlots.m_liveCount; ++slot) {
        VXObjectBase* object = g_ObjectSlots.m_slots[slot];
        if (object == nullptr)
            continue;
        ++seen;
        // (An interpreter's locals struct kept between calls is no live object.)
        if ((object->m_flags & OBJFLAG_IDLE_LOCALS) != 0)
            continue;
        if (object->m_generation >= 0 && object->m_generation < GC_NUM_GENERATIONS)
            ++out->objectsInGeneration[object->m_generation];
    }
}
