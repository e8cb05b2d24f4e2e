// Layers and layer elements of the layered format.
//
// A layer is a named, depth-sorted container of elements; an element is one
// drawable or living thing of one of eight kinds (background, instance,
// legacy tile batch, sprite, tile map, particle system, tile, sequence).
// Layers, each element kind and the blocks of legacy tile batches come from
// process-wide pools (free lists that refill by doubling and never shrink),
// so room changes allocate nothing once the pools are warm. Each room finds
// its layers and elements through three id maps (layer id, element id, and
// instance id of an instance element) and a one-entry element cache.
//
// Invariants:
// - a room's layer list is in ascending depth; equal depths keep insertion
//   order except where Layer_SetDepth moves a layer;
// - a layer's element list holds, from the head, the elements of active
//   instances, then the other elements, then the elements of deactivated
//   instances (the draw and update walks stop at the first deactivated one);
// - every element of a room's layer is in the room's element map under its
//   id, every instance element also in the instance map under its instance
//   id; the cache holds null or an element of the map;
// - an element's layer pointer names the layer whose list holds it;
// - flag 0x400 of an instance is set exactly when a realised instance element
//   of a layer of the current room holds it and its layer id names that
//   layer;
// - element ids come from one counter that is never reset; runtime copies of
//   a room's elements keep their definition's ids.
//
// Callers: the ROOM reader (Room_LoadLayers), room build, start and end, the
// instance commands, the saved forms, room drawing (which walks the lists
// directly) and the layer built-ins. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Hash.h"
#include "script/Code_Value.h"

class CInstance;
class CRoom;
class VariableSaveBuffer;
struct CLayer;

// ---- element records ---------------------------------------------------------------------------

enum LayerElementType : int32_t {
    LAYER_ELEMENT_BACKGROUND = 1,
    LAYER_ELEMENT_INSTANCE = 2,
    LAYER_ELEMENT_OLDTILEMAP = 3,
    LAYER_ELEMENT_SPRITE = 4,
    LAYER_ELEMENT_TILEMAP = 5,
    LAYER_ELEMENT_PARTICLES = 6,
    LAYER_ELEMENT_TILE = 7,
    LAYER_ELEMENT_SEQUENCE = 8,
};

struct CLayerElement {
    int32_t kind = 0;
    int32_t id = -1;
    bool realised = false;
    const char* name = nullptr;  // never owned: the file, or the layer's name
    CLayer* layer = nullptr;
    CLayerElement* next = nullptr;
    CLayerElement* prev = nullptr;
};

struct LayerBackground {
    bool visible = true;
    bool foreground = false;
    int32_t index = -1;
    bool htiled = false, vtiled = false;
    float xScale = 1, yScale = 1;
    bool stretch = false;
    uint32_t colour = 0xFFFFFF;
    float alpha = 1;
    float imageIndex = 0, imageSpeed = 0;
    int32_t speedType = 0;
};

struct CLayerBackgroundElement : CLayerElement {
    CLayerBackgroundElement() { kind = LAYER_ELEMENT_BACKGROUND; }
    LayerBackground* background = nullptr;  // owned
};

struct CLayerInstanceElement : CLayerElement {
    CLayerInstanceElement() { kind = LAYER_ELEMENT_INSTANCE; }
    int32_t instanceId = -1;
    CInstance* instance = nullptr;
};

struct LegacyTile {
    float x = 0, y = 0;
    int32_t background = 0, sourceX = 0, sourceY = 0, width = 0, height = 0;
    float depth = 0;
    int32_t id = 0;
    float xScale = 1, yScale = 1;
    uint32_t colour = 0;
    float alpha = 0;
    bool visible = false;
};

// 32 legacy tiles of a tile batch; a batch of n tiles uses ceil(n / 32).
struct TileBlock {
    LegacyTile tiles[32];
    int32_t used = 0;
    TileBlock* next = nullptr;
    TileBlock* prev = nullptr;
};

struct CLayerOldTilemapElement : CLayerElement {
    CLayerOldTilemapElement() { kind = LAYER_ELEMENT_OLDTILEMAP; }
    // A block of i32 count, count pointers, then the 48-byte tile records
    // they point at (owned).
    uint8_t* tiles = nullptr;
    int32_t tileCount = 0;
    TileBlock* blockHead = nullptr;
    TileBlock* blockTail = nullptr;
    int32_t blockCount = 0;
};

struct CLayerSpriteElement : CLayerElement {
    CLayerSpriteElement() { kind = LAYER_ELEMENT_SPRITE; }
    int32_t spriteIndex = -1;
    float sequencePosition = 0;
    float headDirection = 1;
    float imageIndex = 0;
    float imageSpeed = 1;
    int32_t speedType = 0;
    float xScale = 1, yScale = 1;
    float angle = 0;
    uint32_t colour = 0xFFFFFFFF;
    float alpha = 1;
    float x = 0, y = 0;
};

struct CLayerTilemapElement : CLayerElement {
    CLayerTilemapElement() { kind = LAYER_ELEMENT_TILEMAP; }
    int32_t tileSet = -1;
    float x = 0, y = 0;
    int32_t width = 0, height = 0;
    float frame = 0;
    uint32_t* cells = nullptr;  // width x height; owned unless cellsInFile
    bool cellsInFile = false;
    uint32_t mask = 0x7FFFFFFF;
};

struct CLayerParticleElement : CLayerElement {
    CLayerParticleElement() { kind = LAYER_ELEMENT_PARTICLES; }
    int32_t systemIndex = -1;
};

struct CLayerTileElement : CLayerElement {
    CLayerTileElement() { kind = LAYER_ELEMENT_TILE; }
    bool visible = false;
    int32_t background = -1;
    float x = 0, y = 0;
    int32_t width = 0, height = 0;
    float xScale = 1, yScale = 1;
    float angle = 0;
    uint32_t colour = 0xFFFFFFFF;
    float alpha = 1;
    int32_t sourceX = 0, sourceY = 0;
};

struct CLayerSequenceElement : CLayerElement {
    CLayerSequenceElement() { kind = LAYER_ELEMENT_SEQUENCE; }
    int32_t sequenceIndex = -1;
    int32_t instanceIndex = -1;
    float speed = 1;
    int32_t speedType = 0;
    float xScale = 1, yScale = 1;
    float angle = 0;
    uint32_t colour = 0xFFFFFFFF;
    float alpha = 1;
    float x = 0, y = 0;
    float headPosition = 0;
    int32_t reserved = 0;
    // Changes by script since the sequence's last update (position 0x4000,
    // angle 0x100, scale 0x8000); 0 when none.
    uint32_t refreshFlags = 0;
};

// ---- layers ------------------------------------------------------------------------------------

struct LayerEffectParam {
    char* name = nullptr;  // owned
    int32_t kind = 0;      // 1 float, 2 a 4-byte value, 3 a 1-byte value, 4 text
    int32_t count = 0;
    void* values = nullptr;  // owned; kind 4: count owned texts
};

struct LayerEffectInfo {
    char* type = nullptr;  // owned
    int32_t paramCount = 0;
    LayerEffectParam* params = nullptr;  // owned
    bool affectsThisLayerOnly = true;
};

struct CLayer {
    int32_t id = -1;
    int32_t depth = 0;
    float xOffset = 0, yOffset = 0;
    float hSpeed = 0, vSpeed = 0;
    bool visible = true;
    bool beingDestroyed = false;
    bool dynamic = false;
    const char* name = nullptr;
    bool nameOwned = false;  // false: null or a name inside the game data
    RValue beginScript{{-1.0}, 0, VALUE_REAL};
    RValue endScript{{-1.0}, 0, VALUE_REAL};
    bool effectEnabled = true;
    bool effectEnabledRequested = true;
    RValue effect{{0.0}, 0, VALUE_UNDEFINED};
    LayerEffectInfo* effectInfo = nullptr;
    int32_t shader = -1;
    CLayerElement* elementHead = nullptr;
    CLayerElement* elementTail = nullptr;
    int32_t elementCount = 0;
    CLayer* next = nullptr;
    CLayer* prev = nullptr;
    void* gcProxy = nullptr;  // Layer_GCProxy (Layer_Scripts.h) once an object is held

    // Checked script values (Layer_Scripts.h): an invalid reference raises
    // "layer_script_begin :: invalid script reference" (or ..._end) and keeps
    // the old value.
    void SetBeginScript(const RValue& value);
    void SetEndScript(const RValue& value);
    void SetEffect(const RValue& value);
};

// ---- pools -------------------------------------------------------------------------------------

// One free list of records of one type, linked through their own links.
template <typename T>
struct ElementPool {
    T* head = nullptr;
    int32_t freeCount = 0;
    int32_t refill = 0;
    int64_t made = 0;  // records ever allocated (warm pools make none)
};

extern ElementPool<CLayer> LayerPool;
extern ElementPool<CLayerBackgroundElement> LayerBackgroundPool;
extern ElementPool<CLayerInstanceElement> LayerInstancePool;
extern ElementPool<CLayerOldTilemapElement> LayerOldTilemapPool;
extern ElementPool<CLayerSpriteElement> LayerSpritePool;
extern ElementPool<CLayerTilemapElement> LayerTilemapPool;
extern ElementPool<CLayerParticleElement> LayerParticlePool;
extern ElementPool<CLayerTileElement> LayerTilePool;
extern ElementPool<CLayerSequenceElement> LayerSequencePool;
extern ElementPool<TileBlock> LayerTileBlockPool;

// Fills every pool once per process and resets the tile-map mask.
void Layer_InitPools();
// Frees every record the pools hold and clears the once-flag.
void Layer_FreePools();
CLayer* Layer_NewLayer();
// A record of the kind from its pool (null for an unknown kind).
CLayerElement* Layer_NewElement(int32_t kind);
CLayerInstanceElement* Layer_NewInstanceElement();
TileBlock* Layer_NewTileBlock();
// Resets a record to its pool state and pushes it on its pool.
void Layer_ReleaseToPool(CLayerElement* element);
void Layer_ReleaseLayerToPool(CLayer* layer);
void Layer_ReleaseTileBlock(TileBlock* block);

// ---- id maps -----------------------------------------------------------------------------------

// The rooms' id hash: (key x 0x9E3779B1 + 1), bit 31 cleared; the map
// compares keys, so keys that share a hash (or differ in bit 31 only) are
// told apart.
struct LayerIdHashTraits {
    static uint32_t Hash(int32_t k) { return static_cast<uint32_t>(k) * 0x9E3779B1u + 1u; }
    static bool Equal(int32_t a, int32_t b) { return a == b; }
};
template <typename V>
using LayerIdMap = Hash<int32_t, V*, LayerIdHashTraits>;
constexpr int32_t LAYER_MAP_CAPACITY = 128;

// ---- process-wide state ------------------------------------------------------------------------

// The next element id (never reset).
extern int32_t LayerNextElementId;
// The highest layer id read from the game data, and the last one handed out.
extern int32_t LayerMaxLoadedId;
extern int32_t LayerLastId;
// The forced drawing depth (layer_force_draw_depth): drawing uses the depth
// instead of each layer's while the flag is set.
extern bool LayerForceDepth;
extern float LayerForcedDepth;
// The process-wide tile-map mask (ANDed with every cell drawn).
extern uint32_t Tilemap_GlobalMask;
// The target room of the layer built-ins (-1: the current room).
extern int32_t Layer_TargetRoomIndex;

// The world's hooks of the layer system; each may be null.
struct LayerHooksT {
    // Destroys every instance an id designates, running its destroy event.
    // Default: the instance commands' destroy of the instance of that id.
    void (*destroyInstances)(int32_t id) = nullptr;
    // A new sequence instance for a sequence element (its index, or -1 when
    // none can be made), its free and its object events. Default: none.
    int32_t (*newSequenceInstance)(CLayerSequenceElement* element) = nullptr;
    void (*freeSequenceInstance)(int32_t index) = nullptr;
    void (*sequenceObjectEvent)(int32_t index, int32_t event) = nullptr;
    // GR_ClampDepth of the graphics core. Default: the depth as given.
    float (*clampDepth)(float depth) = nullptr;
    // A sprite as the layer step sees it: false when it does not exist, else
    // its frame count for wrapping (1 for a skeleton sprite), its playback
    // speed and speed type (1: frames per game frame). Default: no sprites.
    bool (*spritePlayback)(int32_t sprite, int32_t* frames, float* speed, int32_t* type) = nullptr;
    // A sprite element whose sprite carries its own sequence: steps its head
    // and image index by that sequence and answers true; false (nothing
    // done) for any other. Default: no sprite carries one.
    bool (*sequenceSpriteStep)(CLayerSpriteElement* element, float fps) = nullptr;
    // A tile set's animation: microseconds per frame and frames per tile;
    // false when the set does not exist. Default: no tile sets.
    bool (*tileSetAnimation)(int32_t set, int64_t* frameTime, int32_t* framesPerTile) = nullptr;
    // Whether an effect value is an effect instance (its layer joins the
    // room's list of layers with effect instances). Default: never.
    bool (*isEffectInstance)(const RValue* value) = nullptr;
};
extern LayerHooksT LayerHooks;

// ---- layers ------------------------------------------------------------------------------------

CLayer* Layer_Create(CRoom* room, int32_t depth, const char* name);
CLayer* Layer_CreateDynamic(CRoom* room, int32_t depth);
// Inserts a layer before the first deeper layer and enters it in the map.
void Layer_Insert(CRoom* room, CLayer* layer);
CLayer* Layer_FindById(CRoom* room, int32_t id);
CLayer* Layer_FindByName(CRoom* room, const char* name);
CLayer* Layer_FindAtDepth(CRoom* room, int32_t depth, bool dynamicOnly);
CLayer* Layer_GetByIndex(CRoom* room, int32_t index);
int32_t Layer_Count(const CRoom* room);
int32_t Layer_GetDepthById(CRoom* room, int32_t id);
void Layer_SetName(CLayer* layer, const char* name);
void Layer_SetDepth(CRoom* room, CLayer* layer, int32_t depth, bool merge);
void Layer_SetDepthById(CRoom* room, int32_t id, int32_t depth, bool merge);
void Layer_Destroy(CRoom* room, int32_t id);
CRoom* Layer_GetTargetRoom();
void Layer_SetMaxLoadedId(int32_t id);
void Layer_SetForcedDepth(float depth);
// Frees a layer's name (unless in the game data), effect info and values,
// and any elements still on it; the layer is left empty.
void Layer_FreeContents(CLayer* layer);

// ---- elements ----------------------------------------------------------------------------------

void Layer_LinkElement(CRoom* room, CLayer* layer, CLayerElement* element, bool atTail);
int32_t Layer_AddNewElement(CRoom* room, CLayer* layer, CLayerElement* element, bool realise);
int32_t Layer_AddElementAtDepth(CRoom* room, int32_t depth, CLayerElement* element, bool realise,
                                bool dynamicOnly);
CLayerElement* Layer_FindElement(CRoom* room, int32_t id, CLayer** layer);
void Layer_RemoveElement(CRoom* room, int32_t id, bool destroyEmptyDynamic, bool destroyInstance);
void Layer_ReleaseElement(CRoom* room, CLayer* layer, CLayerElement* element, bool destroyInstance);
void Layer_MoveElement(CRoom* room, CLayerElement* element, CLayer* target);
CLayerElement* Layer_FindElementByName(CRoom* room, const char* name, CLayer** layer);
CLayerElement* Layer_FindElementByNameInLayer(CLayer* layer, const char* name);
CLayerElement* Layer_FindElementInLayer(CLayer* layer, int32_t id);
void Layer_RealiseElement(CRoom* room, CLayer* layer, CLayerElement* element);
void Layer_UnrealiseElement(CRoom* room, CLayerElement* element);
// Unlinks an element from its layer's list and counts it out (maps kept).
void Layer_UnlinkElement(CLayerElement* element);

// ---- instances on layers -----------------------------------------------------------------------

void Layer_AddInstance(CRoom* room, CLayer* layer, CInstance* instance);
void Layer_RemoveInstance(CRoom* room, CInstance* instance);
void Layer_RemoveInstanceFromLayer(CRoom* room, CLayer* layer, CInstance* instance);
// Its layer id's layer, else the first dynamic layer at its truncated depth,
// else a new dynamic layer there. Nothing for an instance already on a
// layer, and nothing in the older format (its rooms have no layers).
void Layer_AssignInstance(CRoom* room, CInstance* instance);
// Takes the element of an instance id off a layer without touching any
// instance (the id's element may be unrealised); nothing for id -1.
void Layer_RemoveInstanceIdFromLayer(CRoom* room, CLayer* layer, int32_t instanceId);
// From the tail toward the head, moves each element of a deactivated
// instance to the tail.
void Layer_MoveDeactivatedToTail(CLayer* layer);
void Layer_OnInstanceDepthChange(CRoom* room, CInstance* instance);
void Layer_UpdateInstanceOrder(CRoom* room, CInstance* instance);
int32_t Layer_GetInstanceLayerId(CRoom* room, int32_t instanceId);

// ---- whole rooms -------------------------------------------------------------------------------

// Releases every element (instances are not destroyed) and every layer.
void Layer_ClearRoomLayers(CRoom* room);
// The runtime room takes the definition's layers and elements, ids kept,
// each copy unrealised, in the definition's element order reversed.
void Layer_CopyRoomLayers(CRoom* runtime, CRoom* definition);
// Room start: realises every element, gives every instance still without a
// layer one, and moves deactivated instances' elements to their layers'
// tails.
void Layer_RealiseRoomElements(CRoom* room);
void Layer_UnrealiseRoomElements(CRoom* room);
void EffectInfo_Copy(LayerEffectInfo* target, const LayerEffectInfo* source);
void EffectInfo_Free(LayerEffectInfo* info);

// Reads the ROOM entry's layer list into the definition. Every offset,
// count and text is checked against the file before anything changes; false
// with *error set (naming the layer record) when the list is bad.
bool Room_LoadLayers(CRoom* room, const uint8_t* file, size_t fileSize, uint32_t listOffset, std::string* error);
// The checks of Room_LoadLayers alone.
bool Room_CheckLayers(const uint8_t* file, size_t fileSize, uint32_t listOffset, std::string* error);

// ---- saved form --------------------------------------------------------------------------------

// The layer record of a saved game with its background, tile-map, sprite and
// tile elements (instances, legacy tile batches, particle systems and
// sequences are not stored).
void Layer_Serialise(const CLayer* layer, VariableSaveBuffer* buffer);
// Parses one layer record with its elements into a layer that is in no room
// (its elements linked but in no map); null when the record is bad. Every
// count and tile-map size is checked against limits and the bytes left
// before anything is allocated.
CLayer* Layer_Parse(VariableSaveBuffer* buffer);
// Puts a parsed layer into a room: inserted by depth, entered in the map,
// its elements given fresh ids (tiles resolve by them) and entered too,
// realised when the room is the current room; the script host is made when
// a script asks for it, and later layers never take its id.
void Layer_ReadSaved(CRoom* room, CLayer* layer, bool realise);
// Returns a layer that is in no room to the pool.
void Layer_Free(CLayer* layer);

// A saved flag: 1 or 0.
void Room_WriteFlag(VariableSaveBuffer* buffer, bool flag);
// A buffer string as text (false when the data ends or holds no string).
bool Room_ReadText(VariableSaveBuffer* buffer, std::string* out);
