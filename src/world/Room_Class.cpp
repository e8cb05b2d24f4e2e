/*
 * Implements CRoom: a room's settings, its tables of instance and tile records (borrowed pointers
 * into the loaded data or owned copies), its depth-ordered active list and its deactivated list,
 * and CopyFrom, which fills a room from a template. Instances enter through EnterNewInstance or
 * CopyFrom, which register them as GC roots, in the lists, in the id map, on layers and in the
 * collision tree; RemoveInstance undoes those steps. Destruction is deferred: instances get
 * IF_MARKED and are counted in RoomPendingDeletions, and RemoveMarkedInstances later takes them
 * out. Only the room g_pCurrentRoom points at has its instances in the collision tree, and Clear
 * and the destructor respect that.
 */
#include "world/Room_Class.h"

#include <cstdio>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Number.h"
#include "script/Code_Error.h"
#include "script/Code_Object.h"
#include "vm/Code_Main_Entries.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Layers.h"
#include "world/Room_Seams.h"

// The destructor detaches these instances instead of clearing them, and CopyFrom skips instance
// records that carry their ids.
std::vector<RoomCarriedInstance> RoomCarriedInstances;
// Counts instances flagged IF_MARKED that are still linked; RemoveMarkedInstances drains it and
// always ends by setting it to zero.
int32_t RoomPendingDeletions = 0;
// Counts IF_DEFERRED_DESTROY flags still waiting for their frame; RemoveMarkedInstances decrements
// it for each one it handles.
int32_t RoomPendingDeferredDestroys = 0;

namespace {

// Above this many pending deletions one rebuild of the collision tree is
// cheaper than updating it per instance.
constexpr int32_t kRebuildThreshold = 251;
// The room-made data record: the entry fields up to 88, then the instance
// and tile table pointers at 88 and 96.
constexpr size_t kOwnedDataSize = 104;
// MakeOwnedData writes these two offsets into the record at bytes 48 and 52.
constexpr size_t kOwnedInstanceAt = 88;
constexpr size_t kOwnedTileAt = 96;

// Null stays null, so a caption or code name that is unset in the source stays unset in the copy.
char* Duplicate(const char* text)
{
    if (text == nullptr)
        return nullptr;
    const size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(KILN_ALLOC(n, false));
    memcpy(copy, text, n);
    return copy;
}

// Runs the destroy event and then cleanup, then only marks the instance; it stays linked until
// RemoveMarkedInstances removes it.
void DefaultDestroy(CInstance* instance)
{
    PerformInstanceEvent(instance, instance, EVENT_DESTROY, 0);
    PerformInstanceEvent(instance, instance, EVENT_CLEANUP, 0);
    instance->m_instFlags |= IF_MARKED;
    ++RoomPendingDeletions;
}

// With records true each record is freed too (owned data); with false only the pointer array goes,
// leaving the records where they live. The table is reset to empty, so a later call finds nothing
// to free.
void FreeTable(RoomRecordTable& table, bool records)
{
    if (records)
        for (int32_t i = 0; i < table.count; ++i)
            KILN_FREE(table.records[i]);
    KILN_FREE(table.records);
    table = RoomRecordTable{};
}

// A deep copy of a table: the pointers, each followed record copied.
RoomRecordTable CopyTable(const RoomRecordTable& source)
{
    RoomRecordTable copy;
    if (source.count <= 0)
        return copy;
    copy.count = source.count;
    // The pointer array is zero-filled, so null source slots stay null in the copy.
    copy.records = static_cast<uint8_t**>(KILN_ALLOC(sizeof(uint8_t*) * size_t(source.count), true));
    for (int32_t i = 0; i < source.count; ++i) {
        if (source.records[i] == nullptr)
            continue;
        copy.records[i] = static_cast<uint8_t*>(KILN_ALLOC(ROOM_RECORD_SIZE, false));
        memcpy(copy.records[i], source.records[i], ROOM_RECORD_SIZE);
    }
    return copy;
}

} // namespace

// A replaceable hook: RemoveMarkedInstances calls it for due deferred destroys that run the
// destroy event.
void (*RoomDestroyInstance)(CInstance* instance) = DefaultDestroy;

int32_t RoomRecord_I32(const uint8_t* record, size_t at)
{
    return static_cast<int32_t>(Bytes_LoadU32(record + at));
}

float RoomRecord_F32(const uint8_t* record, size_t at)
{
    // The four bytes are reinterpreted as a float bit pattern through memcpy, with no numeric
    // conversion.
    const uint32_t bits = Bytes_LoadU32(record + at);
    float v;
    memcpy(&v, &bits, 4);
    return v;
}

void RoomRecord_PutI32(uint8_t* record, size_t at, int32_t v)
{
    memcpy(record + at, &v, 4);
}

// ---- construction ---------------------------------------------------------------------------

CRoom::CRoom()
{
    // The slots must exist before Clear, which resets background and view settings through these
    // pointers.
    for (auto& slot : m_pBackgrounds)
        slot = new RoomBackgroundSlot();
    for (auto& slot : m_pViews)
        slot = new RoomViewSlot();
    Clear();
}

CRoom::~CRoom()
{
    // The current room is swapped to this one so the cleanup events and removals below act on this
    // room; previous is read but never used.
    CRoom* previous = Room_Current();
    WorldRoom* previousRoom = g_pCurrentRoom;
    g_pCurrentRoom = this;
    if (g_WorldLayerModel) {
        // Under the layer model each instance that is not marked, deactivated or persistent gets
        // IF_DESTROYED and then its cleanup event; the deactivated pass skips only marked and
        // persistent ones.
        for (CInstance* i = m_activeHead; i != nullptr; i = i->m_pNextInRoom)
            if ((i->m_instFlags & (IF_MARKED | IF_DEACTIVATED | IF_PERSISTENT)) == 0) {
                i->m_instFlags |= IF_DESTROYED;
                PerformInstanceEvent(i, i, EVENT_CLEANUP, 0);
            }
        for (CInstance* i = m_deactivatedHead; i != nullptr; i = i->m_pNextInRoom)
            if ((i->m_instFlags & (IF_MARKED | IF_PERSISTENT)) == 0) {
                i->m_instFlags |= IF_DESTROYED;
                PerformInstanceEvent(i, i, EVENT_CLEANUP, 0);
            }
    }
    // Carried instances are taken out with DetachInstance, which keeps them as GC roots and keeps
    // their object, before Clear would unregister them.
    for (const RoomCarriedInstance& carried : RoomCarriedInstances)
        if (Holds(carried.instance))
            DetachInstance(carried.instance);
    // This runs before Clear because Clear frees only borrowed tables and leaves owned data alone.
    FreeOwnedData();
    KILN_FREE(m_pCaption);
    m_pCaption = nullptr;
    KILN_FREE(m_pCreationCodeName);
    m_pCreationCodeName = nullptr;
    // Clearing rebuilds the tree only for the current room, which this one
    // stops being now.
    g_pCurrentRoom = previousRoom == this ? nullptr : previousRoom;
    (void)previous;
    // g_pCurrentRoom no longer points here, so Clear empties the lists, tiles and layers without
    // touching the running room's tree.
    Clear();
    KILN_FREE(m_pName);
    m_pName = nullptr;
    // Slots are deleted last because Clear above still writes through them.
    for (auto& slot : m_pBackgrounds)
        delete slot;
    for (auto& slot : m_pViews)
        delete slot;
}

// m_ownsData is left as it was, so the room keeps its owned or borrowed mode with empty tables.
void CRoom::FreeOwnedData()
{
    if (m_ownsData) {
        FreeTable(m_instanceRecords, true);
        FreeTable(m_tileRecords, true);
        KILN_FREE(m_pRoomData);
    } else {
        // The file's records stay; the table of pointers is the room's.
        FreeTable(m_instanceRecords, false);
        FreeTable(m_tileRecords, false);
    }
    m_pRoomData = nullptr;
    m_pBase = nullptr;
    m_hasInstanceRecords = m_hasTileRecords = false;
}

void CRoom::Clear()
{
    KILN_FREE(m_pCaption);
    m_pCaption = nullptr;
    // Owned data survives Clear; only a borrowed table and its pointers into the loaded data are
    // dropped here.
    if (!m_ownsData) {
        FreeTable(m_instanceRecords, false);
        FreeTable(m_tileRecords, false);
        m_pRoomData = nullptr;
        m_pBase = nullptr;
        m_hasInstanceRecords = m_hasTileRecords = false;
    }
    m_width = 640;
    m_height = 480;
    m_speed = 30;
    m_persistent = false;
    m_colour = 0xC0C0C0;
    m_showColour = true;
    KILN_FREE(m_pCreationCodeName);
    m_pCreationCodeName = nullptr;
    m_pCreationCode = nullptr;
    m_physicsEnabled = false;
    m_gravityX = m_gravityY = 0;
    m_pixelsToMetres = 0.1f;
    delete m_pPhysicsWorld;
    m_pPhysicsWorld = nullptr;
    for (auto* slot : m_pBackgrounds)
        *slot = RoomBackgroundSlot{};
    for (auto* slot : m_pViews) {
        // Each view keeps its surface id across the reset.
        const int32_t surface = slot->surfaceId;
        *slot = RoomViewSlot{};
        slot->surfaceId = surface;
    }
    m_viewsEnabled = m_clearBeforeViews = m_clearDisplayBuffer = false;
    ClearActiveList();
    ClearDeactivatedList();
    m_creationIds.clear();
    m_creationIds.shrink_to_fit();
    ClearTiles();
    Layer_ClearRoomLayers(this);
    m_sequenceElementIds.clear();
    // Only the current room's instances are in the collision tree: clearing
    // another room must not throw the running room's tree away.
    if (g_pCurrentRoom == this) {
        Room_TreeDelete();
        Room_TreeRebuild();
        CollisionTreeAllInstances = false;
    }
}

// Any tables are dropped, then a fresh zeroed 104-byte record is made with speed 30 at byte 16 and
// the table offsets at 48 and 52; m_pBase points at it, and both tables start empty.
void CRoom::MakeOwnedData()
{
    if (m_ownsData)
        FreeOwnedData();
    else {
        FreeTable(m_instanceRecords, false);
        FreeTable(m_tileRecords, false);
    }
    m_ownsData = true;
    m_pRoomData = static_cast<uint8_t*>(KILN_ALLOC(kOwnedDataSize, true));
    RoomRecord_PutI32(m_pRoomData, 16, 30);
    RoomRecord_PutI32(m_pRoomData, 48, static_cast<int32_t>(kOwnedInstanceAt));
    RoomRecord_PutI32(m_pRoomData, 52, static_cast<int32_t>(kOwnedTileAt));
    m_pBase = m_pRoomData;
    m_hasInstanceRecords = m_hasTileRecords = true;
}

// Each call copies the pointer array into a new one that is one slot larger, so n additions copy
// O(n²) pointers. The record gets saturated integer x and y, the object, a new global id, scales
// and image speed of 1.0, and colour -1.
int32_t CRoom::AddInstanceRecord(int32_t objectIndex, float x, float y)
{
    if (!m_ownsData)
        MakeOwnedData();
    const int32_t n = m_instanceRecords.count;
    auto** table = static_cast<uint8_t**>(KILN_ALLOC(sizeof(uint8_t*) * size_t(n + 1), true));
    for (int32_t i = 0; i < n; ++i)
        table[i] = m_instanceRecords.records[i];
    KILN_FREE(m_instanceRecords.records);
    uint8_t* record = static_cast<uint8_t*>(KILN_ALLOC(ROOM_RECORD_SIZE, true));
    // The id comes from the global InstanceId counter, the same one new instances draw from.
    const int32_t id = ++InstanceId;
    RoomRecord_PutI32(record, 0, SaturateToInt32(x));
    RoomRecord_PutI32(record, 4, SaturateToInt32(y));
    RoomRecord_PutI32(record, 8, objectIndex);
    RoomRecord_PutI32(record, 12, id);
    const float one = 1.0f;
    memcpy(record + 20, &one, 4);
    memcpy(record + 24, &one, 4);
    memcpy(record + 28, &one, 4);
    RoomRecord_PutI32(record, 36, -1);  // colour 0xFFFFFFFF
    table[n] = record;
    m_instanceRecords.records = table;
    m_instanceRecords.count = n + 1;
    m_hasInstanceRecords = true;
    return id;
}

void CRoom::ClearTiles()
{
    m_tiles.clear();
    m_tiles.shrink_to_fit();
    m_tileCache = -1;
}

// This is an insertion sort into descending depth, so the deepest tiles come first. The strict
// comparison keeps tiles of equal depth in their existing order.
void CRoom::SortTilesByDepth()
{
    for (size_t i = 1; i < m_tiles.size(); ++i)
        for (size_t j = i; j > 0 && m_tiles[j].depth > m_tiles[j - 1].depth; --j)
            std::swap(m_tiles[j], m_tiles[j - 1]);
}

void CRoom::ScrollBackgrounds()
{
    for (auto* slot : m_pBackgrounds) {
        slot->x += slot->hSpeed;
        slot->y += slot->vSpeed;
    }
}

namespace {

// Only the first match is removed, and the last element fills its place, so order is not kept.
void RemoveSwapLast(std::vector<int32_t>& ids, int32_t id)
{
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == id) {
            ids[i] = ids.back();
            ids.pop_back();
            return;
        }
}

} // namespace

void CRoom::AddSequenceElementId(int32_t id)
{
    m_sequenceElementIds.push_back(id);
}

void CRoom::RemoveSequenceElementId(int32_t id)
{
    RemoveSwapLast(m_sequenceElementIds, id);
}

// Unlike sequence element ids, effect layer ids are kept free of duplicates.
void CRoom::AddEffectLayer(int32_t id)
{
    for (int32_t have : m_effectLayerIds)
        if (have == id)
            return;
    m_effectLayerIds.push_back(id);
}

void CRoom::RemoveEffectLayer(int32_t id)
{
    RemoveSwapLast(m_effectLayerIds, id);
}

// ---- the lists ------------------------------------------------------------------------------

void CRoom::InsertActiveByDepth(CInstance* instance)
{
    RoomList_InsertByDepth(m_activeHead, m_activeTail, instance);
    ++m_activeCount;
}

void CRoom::AppendDeactivated(CInstance* instance)
{
    RoomList_Append(m_deactivatedHead, m_deactivatedTail, instance);
    ++m_deactivatedCount;
}

void CRoom::Unlink(CInstance* instance)
{
    // The list is chosen by the IF_IN_DEACTIVATED_LIST flag, so the flag must match the list the
    // instance is really in.
    const bool deactivated = (instance->m_instFlags & IF_IN_DEACTIVATED_LIST) != 0;
    CInstance*& head = deactivated ? m_deactivatedHead : m_activeHead;
    CInstance*& tail = deactivated ? m_deactivatedTail : m_activeTail;
    int32_t& count = deactivated ? m_deactivatedCount : m_activeCount;
    // A lone member has both links null, so the head check is what detects it; an instance that is
    // not linked leaves the count and the epoch untouched.
    const bool linked = instance->m_pPrevInRoom != nullptr || instance->m_pNextInRoom != nullptr || head == instance;
    if (!linked)
        return;
    ++g_RoomListEpoch;
    if (instance->m_pPrevInRoom != nullptr)
        instance->m_pPrevInRoom->m_pNextInRoom = instance->m_pNextInRoom;
    else
        head = instance->m_pNextInRoom;
    if (instance->m_pNextInRoom != nullptr)
        instance->m_pNextInRoom->m_pPrevInRoom = instance->m_pPrevInRoom;
    else
        tail = instance->m_pPrevInRoom;
    instance->m_pNextInRoom = instance->m_pPrevInRoom = nullptr;
    --count;
}

// Only borrowed tables are forgotten; owned data is left in place.
void CRoom::ForgetSharedData()
{
    if (m_ownsData)
        return;
    FreeTable(m_instanceRecords, false);
    FreeTable(m_tileRecords, false);
    m_pRoomData = nullptr;
    m_pBase = nullptr;
    m_hasInstanceRecords = m_hasTileRecords = false;
}

// Scans both lists linearly, so the cost grows with the room's instance count.
bool CRoom::Holds(const CInstance* instance) const
{
    for (const CInstance* i = m_activeHead; i != nullptr; i = i->m_pNextInRoom)
        if (i == instance)
            return true;
    for (const CInstance* i = m_deactivatedHead; i != nullptr; i = i->m_pNextInRoom)
        if (i == instance)
            return true;
    return false;
}

void CRoom::ReinsertByDepth(CInstance* instance)
{
    // A deactivated instance keeps its place, and only an active one is moved to match its new
    // depth.
    if (instance->m_instFlags & IF_IN_DEACTIVATED_LIST)
        return;
    Unlink(instance);
    InsertActiveByDepth(instance);
}

WorldStepRoom CRoom::StepValues()
{
    WorldStepRoom values;
    values.width = m_width;
    values.height = m_height;
    values.speed = m_speed;
    values.viewsEnabled = m_viewsEnabled;
    // All eight view slots are copied into the step values.
    for (int k = 0; k < 8; ++k) {
        const RoomViewSlot& v = *m_pViews[k];
        values.views[k] = {v.visible, v.viewX, v.viewY, v.viewWidth, v.viewHeight, v.angle, v.cameraId};
    }
    return values;
}

// ---- entering instances ------------------------------------------------------------------------

void CRoom::EnterNewInstance(CInstance* instance, CLayer* layer)
{
    // The instance becomes a GC root and is entered in the active list and the id map before it
    // goes to a layer and the tree.
    GC_AddRoot(instance);
    InsertActiveByDepth(instance);
    InstanceIdMap_Add(instance);
    if (layer != nullptr)
        Layer_AddInstance(this, layer, instance);
    else
        Layer_AssignInstance(this, instance);
    CGameObject* object = instance->m_pObject;
    // An object whose ancestor has collisions or IN_TREE gets IN_TREE itself. The guard stops the
    // parent walk after 10000 steps, so a cyclic chain ends.
    if (object != nullptr && (object->m_flags & (OBJECT_FLAG_COLLISIONS | OBJECT_FLAG_IN_TREE)) == 0) {
        int32_t guard = 0;
        for (CGameObject* a = object->m_pParent; a != nullptr && guard < 10000; a = a->m_pParent, ++guard)
            if (a->m_flags & (OBJECT_FLAG_COLLISIONS | OBJECT_FLAG_IN_TREE)) {
                object->m_flags |= OBJECT_FLAG_IN_TREE;
                break;
            }
    }
    Room_TreeInsert(instance);
}

namespace {

// The managed-object guard of the rollback integration; raises (and does not
// return) when it forbids the object.
bool RefusedByManagedGuard(int32_t objectIndex)
{
    CGameObject* object = Object_Get(objectIndex);
    // The guard refuses only when the object is managed and guardCount is positive.
    if (object == nullptr || (object->m_flags & OBJECT_FLAG_MANAGED) == 0 || RoomRollback.guardCount <= 0)
        return false;
    RaiseRuntimeError(
        "Unable to create managed object during draw or destroy event and before the rollback start event. %s",
        RoomRollback.guardReason != nullptr ? RoomRollback.guardReason : "");
    return true;
}

void MakePhysicsBody(CInstance* instance)
{
    if (instance->m_pObject != nullptr && instance->m_pObject->m_usesPhysics &&
        InstanceHooks.createPhysicsBody != nullptr)
        InstanceHooks.createPhysicsBody(instance, instance->m_pObject);
}

} // namespace

// Unlike the depth and layer variants, this does not consult the managed guard.
CInstance* CRoom::CreateInstance(int32_t objectIndex, float x, float y)
{
    auto* instance = new CInstance(x, y, ++InstanceId, objectIndex, true);
    MakePhysicsBody(instance);
    EnterNewInstance(instance, nullptr);
    return instance;
}

CInstance* CRoom::CreateInstanceAtDepth(float depth, int32_t objectIndex, float x, float y)
{
    // Checked before the instance exists, so a refused one leaves nothing.
    if (RefusedByManagedGuard(objectIndex))
        return nullptr;
    auto* instance = new CInstance(x, y, ++InstanceId, objectIndex, true);
    instance->i_depth = depth;
    MakePhysicsBody(instance);
    EnterNewInstance(instance, nullptr);
    return instance;
}

CInstance* CRoom::CreateInstanceOnLayer(CLayer* layer, int32_t objectIndex, float x, float y)
{
    if (layer == nullptr)
        return nullptr;
    if (RefusedByManagedGuard(objectIndex))
        return nullptr;
    auto* instance = new CInstance(x, y, ++InstanceId, objectIndex, true);
    instance->i_depth = static_cast<float>(layer->depth);
    MakePhysicsBody(instance);
    EnterNewInstance(instance, layer);
    return instance;
}

void CRoom::AddInstance(CInstance* instance)
{
    EnterNewInstance(instance, nullptr);
}

// ---- leaving ---------------------------------------------------------------------------------

CInstance* CRoom::RemoveInstance(CInstance* instance, bool unregister)
{
    // Undoes the registrations of EnterNewInstance. It returns the list predecessor captured
    // before unlinking, and clears the deactivated flag so later list code treats the instance as
    // active.
    Layer_RemoveInstance(this, instance);
    InstanceIdMap_Remove(instance);
    ActiveLists_RemoveInstance(instance);
    CollisionTree_Remove(instance);
    instance->LeaveObjectLists();
    if (unregister)
        GC_RemoveRoot(instance);
    CInstance* previous = instance->m_pPrevInRoom;
    Unlink(instance);
    instance->m_instFlags &= ~IF_IN_DEACTIVATED_LIST;
    return previous;
}

void CRoom::DetachInstance(CInstance* instance)
{
    // The object pointer is saved and put back, and with unregister false the instance stays a GC
    // root.
    CGameObject* object = instance->m_pObject;
    RemoveInstance(instance, false);
    instance->m_pObject = object;
}

void CRoom::UnlinkInstance(CInstance* instance)
{
    GC_RemoveRoot(instance);
    Unlink(instance);
    instance->m_instFlags &= ~IF_IN_DEACTIVATED_LIST;
}

// Each pass relies on RemoveInstance taking the head off. If the flags named the other list, so
// that Unlink did nothing, the head is advanced by hand so the loop still ends.
void CRoom::ClearActiveList()
{
    while (m_activeHead != nullptr) {
        CInstance* instance = m_activeHead;
        RemoveInstance(instance, true);
        if (m_activeHead == instance) {  // not linked as its flags said
            ++g_RoomListEpoch;
            m_activeHead = instance->m_pNextInRoom;
            --m_activeCount;
        }
    }
    m_activeTail = nullptr;
    m_activeCount = 0;
    ++g_RoomListEpoch;
}

void CRoom::ClearDeactivatedList()
{
    while (m_deactivatedHead != nullptr) {
        CInstance* instance = m_deactivatedHead;
        // The flag makes Unlink inside RemoveInstance work on this list.
        instance->m_instFlags |= IF_IN_DEACTIVATED_LIST;
        RemoveInstance(instance, true);
    }
    m_deactivatedTail = nullptr;
    m_deactivatedCount = 0;
    ++g_RoomListEpoch;
}

void CRoom::RemoveMarkedInstances(bool final)
{
    // With final true every deferral up to the current frame is due (frame < current + 1);
    // otherwise only those before thresholdFrame are due.
    const int64_t threshold = final ? RoomRollback.currentFrame + 1 : RoomRollback.thresholdFrame;
    if (RoomPendingDeferredDestroys > 0) {
        for (CInstance* i = m_activeHead; i != nullptr;) {
            CInstance* next = i->m_pNextInRoom;
            // With IF_DEFERRED_RUNS_DESTROY set, the destroy hook marks the instance; otherwise
            // only cleanup runs and the instance is marked here.
            if ((i->m_instFlags & IF_DEFERRED_DESTROY) && i->m_deferredDestroyFrame < threshold) {
                i->m_instFlags &= ~IF_DEFERRED_DESTROY;
                if (i->m_instFlags & IF_DEFERRED_RUNS_DESTROY) {
                    RoomDestroyInstance(i);
                } else {
                    PerformInstanceEvent(i, i, EVENT_CLEANUP, 0);
                    i->m_instFlags |= IF_MARKED;
                    ++RoomPendingDeletions;
                }
                --RoomPendingDeferredDestroys;
            }
            i = next;
        }
    }
    // The snapshot is taken after the deferred pass, so its marks count. At 251 or more, the tree
    // is deleted before the loops and rebuilt once after them.
    const int32_t n = RoomPendingDeletions;
    if (n >= kRebuildThreshold)
        Room_TreeDelete();
    if (n >= 1) {
        for (CInstance* i = m_activeHead; i != nullptr;) {
            CInstance* next = i->m_pNextInRoom;
            if (i->m_instFlags & IF_MARKED) {
                PendingInstanceLists.activation.Remove(i);
                RemoveInstance(i, true);
                --RoomPendingDeletions;
            }
            i = next;
        }
        // The deactivated list is scanned only while marked instances remain after the active
        // pass.
        if (RoomPendingDeletions >= 1)
            for (CInstance* i = m_deactivatedHead; i != nullptr;) {
                CInstance* next = i->m_pNextInRoom;
                if (i->m_instFlags & IF_MARKED) {
                    PendingInstanceLists.activation.Remove(i);
                    RemoveInstance(i, true);
                    --RoomPendingDeletions;
                }
                i = next;
            }
    }
    if (n >= kRebuildThreshold)
        Room_TreeRebuild();
    RoomPendingDeletions = 0;
}

void CRoom::ApplyActivationChanges()
{
    // Reactivation runs first, and the instances moved to the active list have IF_DEACTIVATED
    // clear, so the second pass does not move them back.
    for (CInstance* i = m_deactivatedHead; i != nullptr;) {
        CInstance* next = i->m_pNextInRoom;
        if ((i->m_instFlags & IF_DEACTIVATED) == 0) {
            Unlink(i);
            i->m_instFlags &= ~IF_IN_DEACTIVATED_LIST;
            InsertActiveByDepth(i);
            if (i->m_pObject != nullptr && !i->InObjectLists())
                i->m_pObject->AddInstance(i);
            Layer_UpdateInstanceOrder(this, i);
        }
        i = next;
    }
    for (CInstance* i = m_activeHead; i != nullptr;) {
        CInstance* next = i->m_pNextInRoom;
        if (i->m_instFlags & IF_DEACTIVATED) {
            Unlink(i);
            // Deactivated instances are appended at the tail, not by depth; reactivation inserts
            // them by depth again.
            AppendDeactivated(i);
            i->LeaveObjectLists();
            i->m_instFlags |= IF_IN_DEACTIVATED_LIST;
            Layer_UpdateInstanceOrder(this, i);
        }
        i = next;
    }
}

void CRoom::CleanUpPersistentInstances()
{
    // Only runs cleanup events; persistent instances stay in the list.
    for (CInstance* i = m_activeHead; i != nullptr;) {
        CInstance* next = i->m_pNextInRoom;
        if (i->m_instFlags & IF_PERSISTENT)
            PerformInstanceEvent(i, i, EVENT_CLEANUP, 0);
        i = next;
    }
}

void CRoom::DumpActiveList()
{
    g_pConsole->Output("Dump active list\n");
    int32_t lines = 0;
    // Output stops after 1000 instances.
    for (CInstance* i = m_activeHead; i != nullptr && lines < 1000; i = i->m_pNextInRoom, ++lines)
        g_pConsole->Output("0x%p\t%f\t%s\n", static_cast<void*>(i), static_cast<double>(i->i_depth),
                           i->m_pObject != nullptr && i->m_pObject->m_pName != nullptr ? i->m_pObject->m_pName
                                                                                      : "<undefined>");
}

// ---- copying -----------------------------------------------------------------------------------

void CRoom::CopyFrom(CRoom* d, CRoom* s, bool clear, bool create)
{
    // With clear false the destination's settings and lists are overwritten or appended to as they
    // are; a null source ends the call after the optional clear.
    if (clear)
        d->Clear();
    if (s == nullptr)
        return;
    KILN_FREE(d->m_pCaption);
    d->m_pCaption = Duplicate(s->m_pCaption);
    d->m_width = s->m_width;
    d->m_height = s->m_height;
    d->m_speed = s->m_speed;
    d->m_persistent = s->m_persistent;
    d->m_colour = s->m_colour;
    d->m_showColour = s->m_showColour;
    KILN_FREE(d->m_pCreationCodeName);
    d->m_pCreationCodeName = Duplicate(s->m_pCreationCodeName);
    d->m_pCreationCode = s->m_pCreationCode;
    d->m_physicsEnabled = s->m_physicsEnabled;
    d->m_gravityX = s->m_gravityX;
    d->m_gravityY = s->m_gravityY;
    d->m_pixelsToMetres = s->m_pixelsToMetres;
    for (int k = 0; k < 8; ++k)
        *d->m_pBackgrounds[k] = *s->m_pBackgrounds[k];
    d->m_viewsEnabled = s->m_viewsEnabled;
    d->m_clearBeforeViews = s->m_clearBeforeViews;
    d->m_clearDisplayBuffer = s->m_clearDisplayBuffer;
    for (int k = 0; k < 8; ++k) {
        const int32_t surface = d->m_pViews[k]->surfaceId;
        *d->m_pViews[k] = *s->m_pViews[k];
        d->m_pViews[k]->surfaceId = surface;
        // Under the layer model each view gets its own clone of the source camera, and -1 stays
        // -1.
        if (g_WorldLayerModel)
            d->m_pViews[k]->cameraId = s->m_pViews[k]->cameraId >= 0 ? RoomCamera_Clone(s->m_pViews[k]->cameraId) : -1;
    }
    delete d->m_pPhysicsWorld;
    d->m_pPhysicsWorld = s->m_pPhysicsWorld != nullptr ? s->m_pPhysicsWorld->Clone() : nullptr;
    Layer_CopyRoomLayers(d, s);

    int32_t tileCount = 0;
    if (d->m_ownsData) {
        // The speed is read before MakeOwnedData resets the destination record to the default 30.
        const int32_t speed = s->m_pRoomData != nullptr ? RoomRecord_I32(s->m_pRoomData, 16) : 30;
        FreeTable(d->m_instanceRecords, true);
        FreeTable(d->m_tileRecords, true);
        d->MakeOwnedData();
        RoomRecord_PutI32(d->m_pRoomData, 16, speed);
        // The deep copies replace the empty tables that MakeOwnedData left.
        d->m_instanceRecords = CopyTable(s->m_instanceRecords);
        d->m_tileRecords = CopyTable(s->m_tileRecords);
    } else {
        FreeTable(d->m_instanceRecords, false);
        FreeTable(d->m_tileRecords, false);
        d->m_pRoomData = s->m_pRoomData;
        d->m_pBase = s->m_pBase;
        d->m_hasInstanceRecords = s->m_hasInstanceRecords;
        d->m_hasTileRecords = s->m_hasTileRecords;
        // The pointers are shared; the table holding them is the room's own.
        RoomRecordTable shared;
        if (s->m_instanceRecords.count > 0) {
            shared.count = s->m_instanceRecords.count;
            shared.records = static_cast<uint8_t**>(KILN_ALLOC(sizeof(uint8_t*) * size_t(shared.count), false));
            memcpy(shared.records, s->m_instanceRecords.records, sizeof(uint8_t*) * size_t(shared.count));
        }
        d->m_instanceRecords = shared;
        RoomRecordTable tiles;
        if (s->m_tileRecords.count > 0) {
            tiles.count = s->m_tileRecords.count;
            tiles.records = static_cast<uint8_t**>(KILN_ALLOC(sizeof(uint8_t*) * size_t(tiles.count), false));
            memcpy(tiles.records, s->m_tileRecords.records, sizeof(uint8_t*) * size_t(tiles.count));
        }
        d->m_tileRecords = tiles;
    }

    // Instances and tiles are built from the source records only when create is set and the source
    // has room data.
    if (create && s->m_pRoomData != nullptr) {
        if (s->m_hasTileRecords)
            tileCount = s->m_tileRecords.count;
        if (s->m_hasInstanceRecords && s->m_instanceRecords.count > 0) {
            d->m_creationIds.clear();
            d->m_creationIds.reserve(size_t(s->m_instanceRecords.count));
            for (int32_t k = 0; k < s->m_instanceRecords.count; ++k) {
                const uint8_t* r = s->m_instanceRecords.records[k];
                if (r == nullptr)
                    continue;
                const int32_t object = RoomRecord_I32(r, 8);
                const int32_t id = RoomRecord_I32(r, 12);
                // Records with a negative object index make no instance.
                if (object < 0)
                    continue;
                // A carried instance already has this id, so skipping the record avoids two
                // instances with the same id.
                bool carried = false;
                for (const RoomCarriedInstance& c : RoomCarriedInstances)
                    carried = carried || c.instance->i_id == id;
                if (carried)
                    continue;
                auto* instance = new CInstance(static_cast<float>(RoomRecord_I32(r, 0)),
                                               static_cast<float>(RoomRecord_I32(r, 4)), id, object, true);
                instance->i_imagescalex = RoomRecord_F32(r, 20);
                instance->i_imagescaley = RoomRecord_F32(r, 24);
                instance->i_imagespeed = RoomRecord_F32(r, 28);
                instance->i_imageindex = static_cast<float>(RoomRecord_I32(r, 32));
                // The low 24 bits are the blend and the top byte the alpha: 0x80FF0000 gives blend
                // 0xFF0000 and alpha 128/255, about 0.5; -1 gives white and alpha 1.
                const uint32_t colour = static_cast<uint32_t>(RoomRecord_I32(r, 36));
                instance->i_imageblend = colour & 0xFFFFFF;
                instance->i_imagealpha = static_cast<float>(colour >> 24) / 255.0f;
                instance->i_imageangle = RoomRecord_F32(r, 40);
                // IF_PLAIN_TRANSFORM is set only for unit scale and a zero angle, and is cleared
                // otherwise.
                const bool plain = instance->i_imagescalex == 1 && instance->i_imagescaley == 1 &&
                                   instance->i_imageangle == 0;
                if (plain)
                    instance->m_instFlags |= IF_PLAIN_TRANSFORM;
                else
                    instance->m_instFlags &= ~IF_PLAIN_TRANSFORM;
                MakePhysicsBody(instance);
                GC_AddRoot(instance);
                // Unlike EnterNewInstance, this path assigns no layer to the instance.
                d->InsertActiveByDepth(instance);
                InstanceIdMap_Add(instance);
                Room_TreeInsert(instance);
                // The record's code fields hold code-entry indices since load.
                d->m_creationIds.push_back(
                    {id, GetCodeEntry(RoomRecord_I32(r, 44)), GetCodeEntry(RoomRecord_I32(r, 16))});
            }
        }
        // tileCount stays 0 unless create is set and the source has tile records.
        if (tileCount > 0) {
            d->m_tiles.clear();
            d->m_tiles.reserve(size_t(tileCount));
            for (int32_t k = 0; k < tileCount; ++k) {
                const uint8_t* r = s->m_tileRecords.records[k];
                if (r == nullptr)
                    continue;
                RoomTile t;
                t.x = static_cast<float>(RoomRecord_I32(r, 0));
                t.y = static_cast<float>(RoomRecord_I32(r, 4));
                t.background = RoomRecord_I32(r, 8);
                t.sourceX = RoomRecord_I32(r, 12);
                t.sourceY = RoomRecord_I32(r, 16);
                t.width = RoomRecord_I32(r, 20);
                t.height = RoomRecord_I32(r, 24);
                t.depth = static_cast<float>(RoomRecord_I32(r, 28));
                t.id = RoomRecord_I32(r, 32);
                t.xScale = RoomRecord_F32(r, 36);
                t.yScale = RoomRecord_F32(r, 40);
                const uint32_t colour = static_cast<uint32_t>(RoomRecord_I32(r, 44));
                t.blend = static_cast<int32_t>(colour & 0xFFFFFF);
                t.alpha = static_cast<float>(colour >> 24) / 255.0f;
                t.visible = true;
                d->m_tiles.push_back(t);
            }
        }
    }
    // Without create, a borrowed-data destination takes a copy of the source's tile vector, while
    // an owned one keeps its own tiles.
    if (!create && !d->m_ownsData)
        d->m_tiles = s->m_tiles;

    // The source's live instances are cloned as GC roots in the lists and the id map, but unlike
    // record-made instances they are not inserted into the collision tree here.
    for (CInstance* i = s->m_activeHead; i != nullptr; i = i->m_pNextInRoom) {
        auto* copy = new CInstance(0, 0, 0, -1, false);
        copy->CopyFrom(i, true);
        GC_AddRoot(copy);
        d->InsertActiveByDepth(copy);
        InstanceIdMap_Add(copy);
    }
    for (CInstance* i = s->m_deactivatedHead; i != nullptr; i = i->m_pNextInRoom) {
        auto* copy = new CInstance(0, 0, 0, -1, false);
        copy->CopyFrom(i, false);
        GC_AddRoot(copy);
        d->AppendDeactivated(copy);
        copy->m_instFlags |= IF_IN_DEACTIVATED_LIST;
        InstanceIdMap_Add(copy);
    }
}

// ---- the current room ------------------------------------------------------------------------

CRoom* g_RoomCurrent = nullptr;

void Room_SetCurrent(CRoom* room)
{
    // Both globals point to the same room; Clear and the destructor compare against
    // g_pCurrentRoom.
    g_RoomCurrent = room;
    g_pCurrentRoom = room;
}
