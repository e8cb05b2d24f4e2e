// CRoom: a room definition (read from the ROOM chunk, or made at run time)
// and the runtime room copied from it, which holds the live instances.
//
// Invariants:
// - the active list is in ascending order of each instance's list depth
//   (the depth it had when inserted; equal depths keep insertion order);
// - an instance is in at most one of the two lists; flag 0x80000 says it is
//   in the deactivated list;
// - every instance in a list is a collector root; one that leaves the room
//   for good is unregistered and left to the collector (the room never
//   deletes an instance);
// - instance and tile records of a room read from the file stay in the file
//   image; a room that owns its data holds its own copies.
//
// Callers: the room table (Room_Main), room start and end (Room_Start), the
// saved forms (Room_Save), the current-room seam of the world core. Main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "world/Room_Layers.h"
#include "world/World_Seams.h"

class CCode;
struct RoomPhysicsWorld;
class VariableSaveBuffer;

struct RoomBackgroundSlot {
    bool visible = false;
    bool foreground = false;
    int32_t index = -1;
    float x = 0, y = 0;
    bool tileX = true, tileY = true;
    float hSpeed = 0, vSpeed = 0;
    float xScale = 1, yScale = 1;
    uint32_t blend = 0xFFFFFF;
    float alpha = 1;
};

struct RoomViewSlot {
    bool visible = false;
    float viewX = 0, viewY = 0, viewWidth = 640, viewHeight = 480;
    int32_t portX = 0, portY = 0, portWidth = 640, portHeight = 480;
    float angle = 0;
    int32_t borderX = 32, borderY = 32;
    int32_t speedX = -1, speedY = -1;  // -1: unlimited
    int32_t followed = -1;
    int32_t surfaceId = -1;  // kept by clearing
    int32_t cameraId = -1;
};

struct RoomTile {
    float x = 0, y = 0;
    int32_t background = 0, sourceX = 0, sourceY = 0, width = 0, height = 0;
    float depth = 0;
    int32_t id = 0;
    float xScale = 1, yScale = 1;
    int32_t blend = 0xFFFFFF;
    float alpha = 1;
    bool visible = true;
};

// The 48-byte instance and tile records of the ROOM data (little-endian;
// possibly unaligned inside the file image, so read through these).
constexpr size_t ROOM_RECORD_SIZE = 48;
int32_t RoomRecord_I32(const uint8_t* record, size_t at);
float RoomRecord_F32(const uint8_t* record, size_t at);
void RoomRecord_PutI32(uint8_t* record, size_t at, int32_t v);

// A counted table of record pointers (a null pointer for offset 0).
struct RoomRecordTable {
    int32_t count = 0;
    uint8_t** records = nullptr;
};

class CRoom final : public WorldRoom {
public:
    CRoom();
    ~CRoom() override;
    CRoom(const CRoom&) = delete;
    CRoom& operator=(const CRoom&) = delete;

    // ---- WorldRoom ----
    CInstance* ActiveHead() override { return m_activeHead; }
    CInstance* ActiveTail() override { return m_activeTail; }
    CInstance* DeactivatedHead() override { return m_deactivatedHead; }
    bool IsPersistent() override { return m_persistent; }
    void ReinsertByDepth(CInstance* instance) override;
    CInstance* CreateInstanceAtDepth(float depth, int32_t objectIndex, float x, float y) override;
    WorldStepRoom StepValues() override;
    void SetSpeed(int32_t speed) override { m_speed = speed; }

    void Clear();
    void MakeOwnedData();
    int32_t AddInstanceRecord(int32_t objectIndex, float x, float y);
    void ClearTiles();
    void SortTilesByDepth();
    void ScrollBackgrounds();
    void AddSequenceElementId(int32_t id);
    void RemoveSequenceElementId(int32_t id);
    void AddEffectLayer(int32_t id);
    void RemoveEffectLayer(int32_t id);
    void ClearEffectLayers() { m_effectLayerIds.clear(); }

    static void CopyFrom(CRoom* destination, CRoom* source, bool clear, bool create);
    CInstance* CreateInstance(int32_t objectIndex, float x, float y);
    CInstance* CreateInstanceOnLayer(CLayer* layer, int32_t objectIndex, float x, float y);
    void AddInstance(CInstance* instance);
    CInstance* RemoveInstance(CInstance* instance, bool unregister);
    void DetachInstance(CInstance* instance);
    void UnlinkInstance(CInstance* instance);
    void ClearActiveList();
    void ClearDeactivatedList();
    void RemoveMarkedInstances(bool final);
    void ApplyActivationChanges();
    // One step of the layers' animation at the game speed in frames per
    // second: layers scroll by their speeds; backgrounds, sprites and tile
    // maps advance their frames (Room_LayerStep.cpp). Nothing outside the
    // layer model.
    void StepLayers(double fps);
    void CleanUpPersistentInstances();
    void DumpActiveList();

    // List upkeep without the other bookkeeping.
    void InsertActiveByDepth(CInstance* instance);
    void AppendDeactivated(CInstance* instance);
    void Unlink(CInstance* instance);
    // Drops the room data and record tables shared with another room.
    void ForgetSharedData();
    // Whether the instance is in one of the room's lists.
    bool Holds(const CInstance* instance) const;

    // Saved forms (Room_Save). Serialise answers false, writing nothing, for
    // a room with a physics world. Deserialise parses the whole record
    // first; a bad record answers false and leaves the room as it was.
    bool Serialise(VariableSaveBuffer* buffer);
    bool Deserialise(VariableSaveBuffer* buffer, bool isCurrent);
    // Reads a room record as Deserialise does and changes nothing: true
    // when Deserialise would take it.
    static bool CheckSerialised(VariableSaveBuffer* buffer);

    // ---- the definition ----
    int32_t m_tileCache = -1;
    char* m_pCaption = nullptr;
    int32_t m_speed = 30, m_width = 640, m_height = 480;
    bool m_persistent = false;
    uint32_t m_colour = 0xC0C0C0;
    bool m_showColour = true;
    RoomBackgroundSlot* m_pBackgrounds[8] = {};
    bool m_viewsEnabled = false;
    bool m_clearBeforeViews = false;
    bool m_clearDisplayBuffer = false;
    RoomViewSlot* m_pViews[8] = {};
    char* m_pCreationCodeName = nullptr;
    CCode* m_pCreationCode = nullptr;  // shared by copies, never freed here
    bool m_physicsEnabled = false;
    int32_t m_gravityX = 0, m_gravityY = 0;
    float m_pixelsToMetres = 0.1f;

    // ---- the instance lists ----
    CInstance* m_activeHead = nullptr;
    CInstance* m_activeTail = nullptr;
    int32_t m_activeCount = 0;
    CInstance* m_deactivatedHead = nullptr;
    CInstance* m_deactivatedTail = nullptr;
    int32_t m_deactivatedCount = 0;
    // The creation-id list, with each instance's pre-create and creation
    // code (code entries of its record; null when none).
    struct CreationEntry {
        int32_t id;
        CCode* preCreateCode;
        CCode* creationCode;
    };
    std::vector<CreationEntry> m_creationIds;

    // ---- room data ----
    uint8_t* m_pRoomData = nullptr;   // the ROOM entry (or the owned record)
    const uint8_t* m_pBase = nullptr; // what the entry's offsets resolve against
    RoomPhysicsWorld* m_pPhysicsWorld = nullptr;
    std::vector<RoomTile> m_tiles;
    RoomRecordTable m_tileRecords;
    RoomRecordTable m_instanceRecords;
    bool m_hasInstanceRecords = false;  // the entry's instance list offset is non-zero
    bool m_hasTileRecords = false;
    char* m_pName = nullptr;
    bool m_ownsData = false;

    // ---- layers and elements ----
    CLayer* m_pLayers = nullptr;  // ascending depth
    CLayer* m_pLayersTail = nullptr;
    int32_t m_layerCount = 0;
    LayerIdMap<CLayer> m_layerMap{LAYER_MAP_CAPACITY};
    LayerIdMap<CLayerElement> m_elementMap{LAYER_MAP_CAPACITY};
    LayerIdMap<CLayerElement> m_instanceMap{LAYER_MAP_CAPACITY};  // instance id -> its element
    CLayerElement* m_pElementCache = nullptr;
    std::vector<int32_t> m_sequenceElementIds;
    std::vector<int32_t> m_effectLayerIds;

private:
    void EnterNewInstance(CInstance* instance, CLayer* layer);
    void FreeOwnedData();
};

// The current room as a CRoom (null when none, or when the current room is
// another kind of WorldRoom): the room Room_SetCurrent last set, while it is
// still the world's current room.
extern CRoom* g_RoomCurrent;
inline CRoom* Room_Current()
{
    return g_pCurrentRoom != nullptr && g_pCurrentRoom == g_RoomCurrent ? g_RoomCurrent : nullptr;
}
void Room_SetCurrent(CRoom* room);

// Layer_FindElement without a layer: the room's one-entry cache inline (the
// element argument of every layer built-in), the map out of line.
inline CLayerElement* Layer_FindElementCached(CRoom* room, int32_t id)
{
    CLayerElement* e = room->m_pElementCache;
    return e != nullptr && e->id == id ? e : Layer_FindElement(room, id, nullptr);
}

// The instances carried from the room that ended into the next one, with
// the name of the layer each was on (room end fills it, room start empties
// it). They stay collector roots while carried.
struct RoomCarriedInstance {
    CInstance* instance;
    std::string layerName;
};
extern std::vector<RoomCarriedInstance> RoomCarriedInstances;
// Pending counts of the instance commands: marked for deletion since the
// last removal pass, and waiting for a deferred destroy.
extern int32_t RoomPendingDeletions;
extern int32_t RoomPendingDeferredDestroys;
// The instance commands' destroy (destroy event, clean-up event, marked).
// Default: those three steps here.
extern void (*RoomDestroyInstance)(CInstance* instance);
