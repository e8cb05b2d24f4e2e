// Layers, elements, pools and the rooms' id maps (see Room_Layers.h).
#include "world/Room_Layers.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Number.h"
#include "script/Code_Main.h"
#include "vm/Code_VariableAccess.h"
#include "world/Command_Main.h"
#include "world/Instance_Class.h"
#include "world/Layer_Scripts.h"
#include "world/Room_Class.h"
#include "world/Room_Main.h"

// Free lists of reusable records, one per element kind plus layers and tile blocks. PoolTake hands
// records out and PoolPut resets them and takes them back, so a record's memory is deleted only by
// Layer_FreePools.
ElementPool<CLayer> LayerPool;
ElementPool<CLayerBackgroundElement> LayerBackgroundPool;
ElementPool<CLayerInstanceElement> LayerInstancePool;
ElementPool<CLayerOldTilemapElement> LayerOldTilemapPool;
ElementPool<CLayerSpriteElement> LayerSpritePool;
ElementPool<CLayerTilemapElement> LayerTilemapPool;
ElementPool<CLayerParticleElement> LayerParticlePool;
ElementPool<CLayerTileElement> LayerTilePool;
ElementPool<CLayerSequenceElement> LayerSequencePool;
ElementPool<TileBlock> LayerTileBlockPool;

// Source of element ids. Layer_AddNewElement and Layer_AddInstance post-increment it, so fresh ids
// are handed out in rising order.
int32_t LayerNextElementId = 0;
// New layer ids start above the larger of two values: this one, as set through
// Layer_SetMaxLoadedId, and LayerLastId, the last id made here or restored by Layer_ReadSaved.
int32_t LayerMaxLoadedId = 0;
int32_t LayerLastId = 0;
bool LayerForceDepth = false;
float LayerForcedDepth = 0;
// Layer_InitPools resets the mask to this value.
uint32_t Tilemap_GlobalMask = 0x7FFFFFFF;
// -1 makes Layer_GetTargetRoom return the current room; any other value is looked up as a room
// index.
int32_t Layer_TargetRoomIndex = -1;
LayerHooksT LayerHooks;

namespace {

// Set by Layer_InitPools and cleared by Layer_FreePools. PoolTake checks it, so the first take
// from any pool fills every pool.
bool s_poolsFilled = false;

// ---- pools ---------------------------------------------------------------------------------------

template <typename T>
void PoolPush(ElementPool<T>& pool, T* record)
{
    // Pushes at the head of the doubly linked free list. prev is cleared because the record may
    // still carry a predecessor from the list it was linked in.
    record->prev = nullptr;
    record->next = pool.head;
    if (pool.head != nullptr)
        pool.head->prev = record;
    pool.head = record;
    ++pool.freeCount;
}

// Allocates n fresh records onto the free list. made counts every record ever allocated for the
// pool, while freeCount counts only those waiting in it.
template <typename T>
void PoolFill(ElementPool<T>& pool, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        PoolPush(pool, new T());
        ++pool.made;
    }
}

template <typename T>
T* PoolTake(ElementPool<T>& pool)
{
    // Lazy start: a take before Layer_InitPools fills all pools first, so callers need no set-up
    // order.
    if (!s_poolsFilled)
        Layer_InitPools();
    // Growth doubles. With refill 32, an empty pool gets 32 records, and the next shortfall gets
    // 64.
    if (pool.head == nullptr) {
        PoolFill(pool, pool.refill);
        pool.refill *= 2;
    }
    T* record = pool.head;
    pool.head = static_cast<T*>(record->next);
    if (pool.head != nullptr)
        pool.head->prev = nullptr;
    // A handed-out record has no links, so callers can link it into a layer or block list straight
    // away.
    record->next = record->prev = nullptr;
    --pool.freeCount;
    return record;
}

// The record is reset to a default T, links included. Anything it owns (names, cells, backgrounds)
// must be freed before it is put back, as Layer_ReleaseElement and Layer_FreeContents do through
// FreeOwnedData.
template <typename T>
void PoolPut(ElementPool<T>& pool, T* record)
{
    *record = T();
    PoolPush(pool, record);
}

template <typename T>
void PoolStart(ElementPool<T>& pool, int32_t size)
{
    // refill starts at the initial size, and PoolTake doubles it each time the list runs dry.
    pool.refill = size;
    PoolFill(pool, size);
}

template <typename T>
void PoolFree(ElementPool<T>& pool)
{
    // Only records resting in the free list are deleted; records still held by layers are not
    // reached from here.
    while (pool.head != nullptr) {
        T* next = static_cast<T*>(pool.head->next);
        delete pool.head;
        pool.head = next;
    }
    // Resets head, counts and refill, so a later PoolStart begins from a blank pool.
    pool = ElementPool<T>();
}

char* Duplicate(const char* text)
{
    // A null source gives null, which Layer_SetName turns into an unowned name.
    if (text == nullptr)
        return nullptr;
    // The terminator is copied too, so "abc" takes 4 bytes.
    const size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(KILN_ALLOC(n, false));
    memcpy(copy, text, n);
    return copy;
}

bool SameName(const char* a, const char* b)
{
    // The comparison ignores case, and a null name on either side never matches, so unnamed layers
    // and elements are never found by name.
    return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

// ---- the layer list ------------------------------------------------------------------------------

void UnlinkLayer(CRoom* room, CLayer* layer)
{
    (layer->prev != nullptr ? layer->prev->next : room->m_pLayers) = layer->next;
    (layer->next != nullptr ? layer->next->prev : room->m_pLayersTail) = layer->prev;
    // Each neighbour's link is rewritten first, or the room's head or tail pointer when there is
    // no neighbour; only then are the layer's own links cleared.
    layer->next = layer->prev = nullptr;
    --room->m_layerCount;
}

// Links before `at`, or at the tail when `at` is null.
void LinkLayerBefore(CRoom* room, CLayer* layer, CLayer* at)
{
    // Example: with list A,B and at = B, the result is A,layer,B. With at null, the layer follows
    // the old tail B.
    layer->next = at;
    layer->prev = at != nullptr ? at->prev : room->m_pLayersTail;
    (layer->prev != nullptr ? layer->prev->next : room->m_pLayers) = layer;
    (at != nullptr ? at->prev : room->m_pLayersTail) = layer;
    ++room->m_layerCount;
}

// ---- element lists -------------------------------------------------------------------------------

void LinkAfter(CLayer* layer, CLayerElement* element, CLayerElement* after)
{
    // A null `after` puts the element at the head. The tail pointer moves only when nothing
    // follows the new element.
    element->prev = after;
    element->next = after != nullptr ? after->next : layer->elementHead;
    (element->next != nullptr ? element->next->prev : layer->elementTail) = element;
    (after != nullptr ? after->next : layer->elementHead) = element;
    // The owner pointer is set here, so every linked element knows its layer; Layer_UnlinkElement
    // depends on it.
    element->layer = layer;
    ++layer->elementCount;
}

CInstance* ElementInstance(const CLayerElement* e)
{
    // Gives null for every other kind, and for an instance element not yet realised, since only
    // realisation fills `instance`.
    return e->kind == LAYER_ELEMENT_INSTANCE ? static_cast<const CLayerInstanceElement*>(e)->instance : nullptr;
}

bool IsActiveInstanceElement(const CLayerElement* e)
{
    const CInstance* i = ElementInstance(e);
    // Active means the IF_DEACTIVATED flag is clear. That is a different flag from the one
    // IsDeactivatedInstanceElement tests.
    return i != nullptr && (i->m_instFlags & IF_DEACTIVATED) == 0;
}

bool IsDeactivatedInstanceElement(const CLayerElement* e)
{
    const CInstance* i = ElementInstance(e);
    return i != nullptr && (i->m_instFlags & IF_IN_DEACTIVATED_LIST) != 0;
}

void DropFromMaps(CRoom* room, CLayerElement* element)
{
    // Ids of -1 are never looked up. The map entry is removed only when it still points at this
    // element, so an entry that another element now holds under the same id is kept.
    if (element->id != -1) {
        CLayerElement** found = room->m_elementMap.Find(element->id);
        if (found != nullptr && *found == element)
            room->m_elementMap.Remove(element->id);
    }
    // Clears the one-element cache of Layer_FindElement so it cannot return a released record.
    if (room->m_pElementCache == element)
        room->m_pElementCache = nullptr;
}

void DropFromInstanceMap(CRoom* room, CLayerInstanceElement* e)
{
    // Same ownership check as DropFromMaps: only this element's own entry for the instance id is
    // removed.
    CLayerElement** found = room->m_instanceMap.Find(e->instanceId);
    if (found != nullptr && *found == e)
        room->m_instanceMap.Remove(e->instanceId);
}

void ClearInstanceLink(CInstance* instance)
{
    // Afterwards Layer_AssignInstance and Layer_AddInstance accept the instance again, and
    // m_layerId no longer names a layer.
    instance->m_instFlags &= ~IF_ON_LAYER;
    instance->m_layerId = -1;
}

// Frees what an element owns beyond its record (background data, tile
// list, cells).
void FreeOwnedData(CLayerElement* element)
{
    // Only background, legacy tile-list and tile-map elements own memory; other kinds go back to
    // the pool with nothing to free.
    switch (element->kind) {
    case LAYER_ELEMENT_BACKGROUND: {
        auto* b = static_cast<CLayerBackgroundElement*>(element);
        delete b->background;
        b->background = nullptr;
        break;
    }
    case LAYER_ELEMENT_OLDTILEMAP: {
        auto* t = static_cast<CLayerOldTilemapElement*>(element);
        KILN_FREE(t->tiles);
        t->tiles = nullptr;
        break;
    }
    case LAYER_ELEMENT_TILEMAP: {
        auto* t = static_cast<CLayerTilemapElement*>(element);
        // Cells flagged as lying in the loaded file are not freed here, but the pointer is cleared
        // either way.
        if (!t->cellsInFile)
            KILN_FREE(t->cells);
        t->cells = nullptr;
        break;
    }
    default: break;
    }
}

void FreeTileBlocks(CLayerOldTilemapElement* e)
{
    // Returns each block to its pool in list order, then clears the element's block bookkeeping.
    while (e->blockHead != nullptr) {
        TileBlock* next = e->blockHead->next;
        Layer_ReleaseTileBlock(e->blockHead);
        e->blockHead = next;
    }
    e->blockTail = nullptr;
    e->blockCount = 0;
}

TileBlock* AppendTileBlock(CLayerOldTilemapElement* e)
{
    // Appends at the tail so tiles stay in read order; the first block also becomes the head.
    TileBlock* block = Layer_NewTileBlock();
    block->prev = e->blockTail;
    (e->blockTail != nullptr ? e->blockTail->next : e->blockHead) = block;
    e->blockTail = block;
    ++e->blockCount;
    return block;
}

int32_t LoadI32(const uint8_t* p, size_t at)
{
    int32_t v;
    // memcpy reads the 4 bytes at any alignment, and the value is taken in the host's byte order.
    memcpy(&v, p + at, 4);
    return v;
}

float LoadF32(const uint8_t* p, size_t at)
{
    float v;
    memcpy(&v, p + at, 4);
    return v;
}

void DefaultDestroyInstances(int32_t id)
{
    // Used only when LayerHooks.destroyInstances is not set. An id that is not in the instance map
    // does nothing.
    CInstance* instance = InstanceIdMap_Find(id);
    if (instance != nullptr)
        Command_InstanceDestroy(instance);
}

} // namespace

// ---- pools -------------------------------------------------------------------------------------

void Layer_InitPools()
{
    // The flag makes repeat calls do nothing until Layer_FreePools clears it.
    if (s_poolsFilled)
        return;
    s_poolsFilled = true;
    // Initial size for each kind. Each size is also the first refill, and it doubles on every
    // later shortfall.
    PoolStart(LayerPool, 32);
    PoolStart(LayerBackgroundPool, 32);
    PoolStart(LayerInstancePool, 256);
    PoolStart(LayerOldTilemapPool, 32);
    PoolStart(LayerSpritePool, 64);
    PoolStart(LayerTilemapPool, 32);
    PoolStart(LayerParticlePool, 32);
    PoolStart(LayerTilePool, 1024);
    PoolStart(LayerSequencePool, 32);
    PoolStart(LayerTileBlockPool, 32);
    Tilemap_GlobalMask = 0x7FFFFFFF;
    Layer_DeleteScriptHost();
}

void Layer_FreePools()
{
    // Only free records are deleted. Layers and elements still linked in rooms must first be
    // returned to the pools, for example by Layer_ClearRoomLayers.
    PoolFree(LayerPool);
    PoolFree(LayerBackgroundPool);
    PoolFree(LayerInstancePool);
    PoolFree(LayerOldTilemapPool);
    PoolFree(LayerSpritePool);
    PoolFree(LayerTilemapPool);
    PoolFree(LayerParticlePool);
    PoolFree(LayerTilePool);
    PoolFree(LayerSequencePool);
    PoolFree(LayerTileBlockPool);
    s_poolsFilled = false;
    Layer_DeleteScriptHost();
}

CLayer* Layer_NewLayer()
{
    return PoolTake(LayerPool);
}

CLayerInstanceElement* Layer_NewInstanceElement()
{
    return PoolTake(LayerInstancePool);
}

TileBlock* Layer_NewTileBlock()
{
    return PoolTake(LayerTileBlockPool);
}

// An unknown kind gives null; every caller in this file passes one of the kinds listed.
CLayerElement* Layer_NewElement(int32_t kind)
{
    switch (kind) {
    case LAYER_ELEMENT_BACKGROUND: return PoolTake(LayerBackgroundPool);
    case LAYER_ELEMENT_INSTANCE: return PoolTake(LayerInstancePool);
    case LAYER_ELEMENT_OLDTILEMAP: return PoolTake(LayerOldTilemapPool);
    case LAYER_ELEMENT_SPRITE: return PoolTake(LayerSpritePool);
    case LAYER_ELEMENT_TILEMAP: return PoolTake(LayerTilemapPool);
    case LAYER_ELEMENT_PARTICLES: return PoolTake(LayerParticlePool);
    case LAYER_ELEMENT_TILE: return PoolTake(LayerTilePool);
    case LAYER_ELEMENT_SEQUENCE: return PoolTake(LayerSequencePool);
    default: return nullptr;
    }
}

// Call only after the element is unlinked and its owned data freed, since PoolPut resets the whole
// record. An element of unknown kind is left as it is.
void Layer_ReleaseToPool(CLayerElement* e)
{
    switch (e->kind) {
    case LAYER_ELEMENT_BACKGROUND: PoolPut(LayerBackgroundPool, static_cast<CLayerBackgroundElement*>(e)); break;
    case LAYER_ELEMENT_INSTANCE: PoolPut(LayerInstancePool, static_cast<CLayerInstanceElement*>(e)); break;
    case LAYER_ELEMENT_OLDTILEMAP: PoolPut(LayerOldTilemapPool, static_cast<CLayerOldTilemapElement*>(e)); break;
    case LAYER_ELEMENT_SPRITE: PoolPut(LayerSpritePool, static_cast<CLayerSpriteElement*>(e)); break;
    case LAYER_ELEMENT_TILEMAP: PoolPut(LayerTilemapPool, static_cast<CLayerTilemapElement*>(e)); break;
    case LAYER_ELEMENT_PARTICLES: PoolPut(LayerParticlePool, static_cast<CLayerParticleElement*>(e)); break;
    case LAYER_ELEMENT_TILE: PoolPut(LayerTilePool, static_cast<CLayerTileElement*>(e)); break;
    case LAYER_ELEMENT_SEQUENCE: PoolPut(LayerSequencePool, static_cast<CLayerSequenceElement*>(e)); break;
    default: break;
    }
}

void Layer_ReleaseLayerToPool(CLayer* layer)
{
    PoolPut(LayerPool, layer);
}

void Layer_ReleaseTileBlock(TileBlock* block)
{
    PoolPut(LayerTileBlockPool, block);
}

// ---- layers ------------------------------------------------------------------------------------

namespace {

CLayer* NewLayerInRoom(CRoom* room, int32_t depth, bool dynamic)
{
    CLayer* layer = Layer_NewLayer();
    // Ids continue above both the last id made and the highest loaded id. For example, LayerLastId
    // 5 with LayerMaxLoadedId 12 gives 13, and LayerLastId becomes 13.
    layer->id = (LayerLastId > LayerMaxLoadedId ? LayerLastId : LayerMaxLoadedId) + 1;
    LayerLastId = layer->id;
    layer->depth = depth;
    layer->dynamic = dynamic;
    if (room != nullptr)
        Layer_Insert(room, layer);
    return layer;
}

} // namespace

CLayer* Layer_Create(CRoom* room, int32_t depth, const char* name)
{
    // The layer is made outside any room so its name is set before Layer_Insert adds it to the
    // room's list and map.
    CLayer* layer = NewLayerInRoom(nullptr, depth, false);
    Layer_SetName(layer, name);
    if (room != nullptr)
        Layer_Insert(room, layer);
    return layer;
}

CLayer* Layer_CreateDynamic(CRoom* room, int32_t depth)
{
    // Dynamic layers are the ones Layer_SetDepth may merge, and RemoveInstanceElement destroys
    // them when their last element goes.
    return NewLayerInRoom(room, depth, true);
}

void Layer_Insert(CRoom* room, CLayer* layer)
{
    if (room == nullptr || layer == nullptr)
        return;
    // Keeps the list sorted by rising depth. A layer goes after every layer of equal depth, so
    // with depths 0,10,10,20 a new 10 lands just before the 20.
    CLayer* at = room->m_pLayers;
    while (at != nullptr && at->depth <= layer->depth)
        at = at->next;
    LinkLayerBefore(room, layer, at);
    // Layer_FindById reads this id map, so a layer linked without this entry cannot be found by
    // id.
    room->m_layerMap.Insert(layer->id, layer);
}

CLayer* Layer_FindById(CRoom* room, int32_t id)
{
    if (room == nullptr)
        return nullptr;
    CLayer** found = room->m_layerMap.Find(id);
    return found != nullptr ? *found : nullptr;
}

CLayer* Layer_FindByName(CRoom* room, const char* name)
{
    if (room == nullptr || name == nullptr)
        return nullptr;
    // A linear walk in depth order; when names repeat, the first match wins, ignoring case.
    for (CLayer* l = room->m_pLayers; l != nullptr; l = l->next)
        if (SameName(l->name, name))
            return l;
    return nullptr;
}

CLayer* Layer_FindAtDepth(CRoom* room, int32_t depth, bool dynamicOnly)
{
    if (room == nullptr)
        return nullptr;
    // The list is sorted by depth, so the walk stops at the first deeper layer. With dynamicOnly,
    // a static layer at that depth is passed over.
    for (CLayer* l = room->m_pLayers; l != nullptr && l->depth <= depth; l = l->next)
        if (l->depth == depth && (!dynamicOnly || l->dynamic))
            return l;
    return nullptr;
}

CLayer* Layer_GetByIndex(CRoom* room, int32_t index)
{
    if (room == nullptr || index < 0)
        return nullptr;
    CLayer* l = room->m_pLayers;
    // Walks index steps from the head; an index past the end gives null.
    for (int32_t i = 0; l != nullptr && i < index; ++i)
        l = l->next;
    return l;
}

int32_t Layer_Count(const CRoom* room)
{
    return room != nullptr ? room->m_layerCount : 0;
}

int32_t Layer_GetDepthById(CRoom* room, int32_t id)
{
    const CLayer* layer = Layer_FindById(room, id);
    // An unknown id gives -1.
    return layer != nullptr ? layer->depth : -1;
}

void Layer_SetName(CLayer* layer, const char* name)
{
    if (layer == nullptr)
        return;
    // The old name is freed only when this layer made its own copy; a shared name, as
    // Layer_CopyRoomLayers may set, is left alone.
    if (layer->nameOwned)
        KILN_FREE(const_cast<char*>(layer->name));
    layer->name = Duplicate(name);
    // A null name leaves nameOwned false, so Layer_FreeContents frees nothing.
    layer->nameOwned = layer->name != nullptr;
}

namespace {

// Moves every element of `from` into the dynamic layer `to`, keeping the
// three runs (active instances, others, deactivated instances) in place,
// then returns `from` to the pool.
void MergeLayer(CRoom* room, CLayer* from, CLayer* to)
{
    // Owner pointers and the instances' layer ids are moved first, while the whole list of `from`
    // can still be walked from its head.
    for (CLayerElement* e = from->elementHead; e != nullptr; e = e->next) {
        e->layer = to;
        if (CInstance* i = ElementInstance(e))
            i->m_layerId = to->id;
    }
    // The runs of `from`.
    CLayerElement* activeEnd = nullptr;  // last of the first run
    // First run: the leading active instance elements, ending at activeEnd, which is null when the
    // list does not start with one.
    for (CLayerElement* e = from->elementHead; e != nullptr && IsActiveInstanceElement(e) &&
                                            !IsDeactivatedInstanceElement(e);
         e = e->next)
        activeEnd = e;
    CLayerElement* deactStart = nullptr;  // first of the last run
    // Last run: from the first deactivated instance element after the first run, through to the
    // tail.
    for (CLayerElement* e = activeEnd != nullptr ? activeEnd->next : from->elementHead; e != nullptr; e = e->next)
        if (IsDeactivatedInstanceElement(e)) {
            deactStart = e;
            break;
        }
    CLayerElement* runs[3][2] = {{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}};
    if (activeEnd != nullptr) {
        runs[0][0] = from->elementHead;
        runs[0][1] = activeEnd;
    }
    // Middle run: whatever lies between the first and last runs, which may be nothing when they
    // meet.
    CLayerElement* middleStart = activeEnd != nullptr ? activeEnd->next : from->elementHead;
    if (middleStart != nullptr && middleStart != deactStart) {
        runs[1][0] = middleStart;
        runs[1][1] = deactStart != nullptr ? deactStart->prev : from->elementTail;
    }
    if (deactStart != nullptr) {
        runs[2][0] = deactStart;
        runs[2][1] = from->elementTail;
    }
    // Where each run goes in `to`: after the element given (null: the head).
    CLayerElement* toActiveEnd = nullptr;
    // Finds the same two boundaries in `to` before any splice, so each run of `from` lands beside
    // its counterpart.
    for (CLayerElement* e = to->elementHead; e != nullptr && IsActiveInstanceElement(e) &&
                                          !IsDeactivatedInstanceElement(e);
         e = e->next)
        toActiveEnd = e;
    CLayerElement* toDeactStart = nullptr;
    for (CLayerElement* e = toActiveEnd != nullptr ? toActiveEnd->next : to->elementHead; e != nullptr; e = e->next)
        if (IsDeactivatedInstanceElement(e)) {
            toDeactStart = e;
            break;
        }
    // Inserts the chain first..last after `after` (null means at the head), fixing the neighbours'
    // links and the head and tail of `to`. The chain's inner links are kept.
    auto splice = [&](CLayerElement* first, CLayerElement* last, CLayerElement* after) {
        if (first == nullptr)
            return;
        first->prev = after;
        CLayerElement* following = after != nullptr ? after->next : to->elementHead;
        last->next = following;
        (following != nullptr ? following->prev : to->elementTail) = last;
        (after != nullptr ? after->next : to->elementHead) = first;
    };
    // The active run goes to the head. The middle run goes after the active instances of `to`, or
    // after the run just spliced when `to` had none. The deactivated run goes before those of
    // `to`, or at its tail. Example: from [a1 o1 d1] into [a2 o2 d2] gives [a1 a2 o1 o2 d1 d2].
    splice(runs[0][0], runs[0][1], nullptr);
    splice(runs[1][0], runs[1][1], toActiveEnd != nullptr ? toActiveEnd : runs[0][1]);
    splice(runs[2][0], runs[2][1], toDeactStart != nullptr ? toDeactStart->prev : to->elementTail);
    to->elementCount += from->elementCount;
    // Emptied before Layer_FreeContents, so the moved elements are not freed with the old layer.
    from->elementHead = from->elementTail = nullptr;
    from->elementCount = 0;
    // The old layer leaves the list and the id map. The room's element and instance maps point at
    // the element records, which were not moved, so their entries stay valid.
    UnlinkLayer(room, from);
    room->m_layerMap.Remove(from->id);
    Layer_FreeContents(from);
    Layer_ReleaseLayerToPool(from);
}

} // namespace

void Layer_SetDepth(CRoom* room, CLayer* layer, int32_t depth, bool merge)
{
    if (room == nullptr || layer == nullptr || layer->depth == depth)
        return;
    // The depth is written first so the comparisons with neighbours below use the new value.
    const int32_t old = layer->depth;
    layer->depth = depth;
    // Only a dynamic layer merges, and only into another dynamic layer at exactly the new depth.
    const bool mayMerge = merge && layer->dynamic;
    // Deeper: walk towards the tail to the first layer deeper than the new depth. Example: with
    // depths 0,10,20 and the 0 moved to 15, the walk stops at 20 and relinks the layer before it,
    // giving 10,15,20.
    if (depth > old) {
        for (CLayer* l = layer->next; l != nullptr; l = l->next) {
            if (l->depth > depth) {
                // When the first deeper layer is already next, the order is still right and
                // nothing is relinked.
                if (l != layer->next) {
                    UnlinkLayer(room, layer);
                    LinkLayerBefore(room, layer, l);
                }
                return;
            }
            if (mayMerge && l->dynamic && l->depth == depth) {
                MergeLayer(room, layer, l);
                return;
            }
        }
        // No deeper layer exists, so the layer moves to the tail unless it is there already. A
        // layer moving deeper ends up after layers of equal depth.
        if (layer->next != nullptr) {
            UnlinkLayer(room, layer);
            LinkLayerBefore(room, layer, nullptr);
        }
        return;
    }
    // Shallower: the mirror walk towards the head relinks the layer after the first layer
    // shallower than the new depth, so it ends up before layers of equal depth.
    for (CLayer* l = layer->prev; l != nullptr; l = l->prev) {
        if (l->depth < depth) {
            if (l != layer->prev) {
                UnlinkLayer(room, layer);
                LinkLayerBefore(room, layer, l->next);
            }
            return;
        }
        if (mayMerge && l->dynamic && l->depth == depth) {
            MergeLayer(room, layer, l);
            return;
        }
    }
    // No shallower layer exists, so the layer becomes the head.
    if (layer->prev != nullptr) {
        UnlinkLayer(room, layer);
        LinkLayerBefore(room, layer, room->m_pLayers);
    }
}

void Layer_SetDepthById(CRoom* room, int32_t id, int32_t depth, bool merge)
{
    Layer_SetDepth(room, Layer_FindById(room, id), depth, merge);
}

void Layer_Destroy(CRoom* room, int32_t id)
{
    CLayer* layer = Layer_FindById(room, id);
    // beingDestroyed makes a nested call for the same layer return at once, for instance one from
    // RemoveInstanceElement once the layer has emptied.
    if (layer == nullptr || layer->beingDestroyed)
        return;
    layer->beingDestroyed = true;
    // Elements are released one at a time from the head with destroyInstance true, so each
    // instance element also destroys its instance.
    while (layer->elementHead != nullptr)
        Layer_ReleaseElement(room, layer, layer->elementHead, true);
    UnlinkLayer(room, layer);
    room->m_layerMap.Remove(layer->id);
    Layer_FreeContents(layer);
    Layer_ReleaseLayerToPool(layer);
}

CRoom* Layer_GetTargetRoom()
{
    // -1 selects the current room. A persistent runtime copy wins over the definition, and an
    // index with neither falls back to the current room.
    if (Layer_TargetRoomIndex == -1)
        return Room_Current();
    CRoom* runtime = Room_GetRuntime(Layer_TargetRoomIndex);
    if (runtime != nullptr && runtime->m_persistent)
        return runtime;
    CRoom* definition = Room_Find(Layer_TargetRoomIndex);
    return definition != nullptr ? definition : Room_Current();
}

void Layer_SetMaxLoadedId(int32_t id)
{
    LayerMaxLoadedId = id;
}

void Layer_SetForcedDepth(float depth)
{
    // When the clamp hook is set, the stored depth is the clamped value.
    LayerForcedDepth = LayerHooks.clampDepth != nullptr ? LayerHooks.clampDepth(depth) : depth;
}

void EffectInfo_Free(LayerEffectInfo* info)
{
    if (info == nullptr)
        return;
    KILN_FREE(info->type);
    // Each parameter owns its name and its values array. Parameters of kind 4 hold an array of
    // owned strings, and each string is freed before the array.
    for (int32_t p = 0; p < info->paramCount; ++p) {
        LayerEffectParam& param = info->params[p];
        KILN_FREE(param.name);
        if (param.kind == 4)
            for (int32_t v = 0; v < param.count; ++v)
                KILN_FREE(static_cast<char**>(param.values)[v]);
        KILN_FREE(param.values);
    }
    KILN_FREE(info->params);
    delete info;
}

void EffectInfo_Copy(LayerEffectInfo* target, const LayerEffectInfo* source)
{
    // A deep copy: the target gets its own type string, parameter array, names and values, and
    // shares none of the source's memory, so EffectInfo_Free can run on each side separately.
    target->type = Duplicate(source->type);
    target->paramCount = source->paramCount;
    target->affectsThisLayerOnly = source->affectsThisLayerOnly;
    target->params = source->paramCount > 0 ? static_cast<LayerEffectParam*>(KILN_ALLOC(
                                                  sizeof(LayerEffectParam) * size_t(source->paramCount), true))
                                            : nullptr;
    for (int32_t p = 0; p < source->paramCount; ++p) {
        const LayerEffectParam& s = source->params[p];
        LayerEffectParam& t = target->params[p];
        t.name = Duplicate(s.name);
        t.kind = s.kind;
        t.count = s.count;
        // Bytes per value: 1 for kind 3, a pointer for kind 4, and 4 for every other kind. Two
        // values of kind 3 take 2 bytes; two of a 4-byte kind take 8.
        const size_t width = s.kind == 3 ? 1 : s.kind == 4 ? sizeof(char*) : 4;
        t.values = s.count > 0 ? KILN_ALLOC(width * size_t(s.count), true) : nullptr;
        // Kind 4 values are strings, duplicated one at a time; other kinds are plain bytes copied
        // in one go.
        if (s.kind == 4) {
            for (int32_t v = 0; v < s.count; ++v)
                static_cast<char**>(t.values)[v] = Duplicate(static_cast<char**>(s.values)[v]);
        } else if (s.count > 0) {
            memcpy(t.values, s.values, width * size_t(s.count));
        }
    }
}

void Layer_FreeContents(CLayer* layer)
{
    if (layer == nullptr)
        return;
    // Name, effect data, proxy, script values and elements are released here; the layer record
    // itself goes back to the pool only through the caller.
    if (layer->nameOwned)
        KILN_FREE(const_cast<char*>(layer->name));
    layer->name = nullptr;
    layer->nameOwned = false;
    EffectInfo_Free(layer->effectInfo);
    layer->effectInfo = nullptr;
    // The collector owns the proxy; detached first, so no marking reads the
    // values being released.
    Layer_DetachProxy(layer);
    ReleaseValue(&layer->beginScript);
    ReleaseValue(&layer->endScript);
    ReleaseValue(&layer->effect);
    // Elements of a layer in no room (a parsed saved layer) have no maps.
    while (layer->elementHead != nullptr) {
        CLayerElement* e = layer->elementHead;
        Layer_UnlinkElement(e);
        FreeOwnedData(e);
        Layer_ReleaseToPool(e);
    }
}

// ---- elements ----------------------------------------------------------------------------------

void Layer_UnlinkElement(CLayerElement* e)
{
    // An element with no layer is taken as already unlinked.
    CLayer* layer = e->layer;
    if (layer == nullptr)
        return;
    (e->prev != nullptr ? e->prev->next : layer->elementHead) = e->next;
    (e->next != nullptr ? e->next->prev : layer->elementTail) = e->prev;
    e->next = e->prev = nullptr;
    --layer->elementCount;
}

// Order within a layer: active instance elements, then other elements, then deactivated instances.
// atTail appends; otherwise an instance element goes to the head, and any other element goes after
// the leading run of active instances.
void Layer_LinkElement(CRoom* room, CLayer* layer, CLayerElement* element, bool atTail)
{
    if (room == nullptr || layer == nullptr || element == nullptr)
        return;
    if (atTail) {
        LinkAfter(layer, element, layer->elementTail);
    } else if (element->kind == LAYER_ELEMENT_INSTANCE) {
        LinkAfter(layer, element, nullptr);
    } else {
        CLayerElement* after = nullptr;
        CLayerElement* e = layer->elementHead;
        while (e != nullptr && IsActiveInstanceElement(e)) {
            after = e;
            e = e->next;
        }
        LinkAfter(layer, element, after);
    }
    // Both maps are filled here. Every element linked through this call can be found by element
    // id, and instance elements also by instance id.
    room->m_elementMap.Insert(element->id, element);
    if (element->kind == LAYER_ELEMENT_INSTANCE)
        room->m_instanceMap.Insert(static_cast<CLayerInstanceElement*>(element)->instanceId, element);
}

int32_t Layer_AddNewElement(CRoom* room, CLayer* layer, CLayerElement* element, bool realise)
{
    if (room == nullptr || layer == nullptr || element == nullptr)
        return -1;
    // Any id the element already had is replaced with a fresh one.
    element->id = LayerNextElementId++;
    Layer_LinkElement(room, layer, element, false);
    // Realising at once is optional; Layer_RealiseRoomElements picks up elements left unrealised.
    if (realise && !element->realised)
        Layer_RealiseElement(room, layer, element);
    return element->id;
}

int32_t Layer_AddElementAtDepth(CRoom* room, int32_t depth, CLayerElement* element, bool realise, bool dynamicOnly)
{
    if (room == nullptr || element == nullptr)
        return -1;
    // With dynamicOnly, a missing layer is made at that depth. Without it, a missing layer makes
    // the call fail with -1.
    CLayer* layer = Layer_FindAtDepth(room, depth, dynamicOnly);
    if (layer == nullptr && dynamicOnly)
        layer = Layer_CreateDynamic(room, depth);
    if (layer == nullptr)
        return -1;
    return Layer_AddNewElement(room, layer, element, realise);
}

CLayerElement* Layer_FindElement(CRoom* room, int32_t id, CLayer** layer)
{
    if (room == nullptr)
        return nullptr;
    // A one-element cache sits in front of the id map, so repeated lookups of the same id skip the
    // map. A miss leaves the cache as it was.
    CLayerElement* e = room->m_pElementCache;
    if (e == nullptr || e->id != id) {
        CLayerElement** found = room->m_elementMap.Find(id);
        e = found != nullptr ? *found : nullptr;
        if (e != nullptr)
            room->m_pElementCache = e;
    }
    if (e != nullptr && layer != nullptr)
        *layer = e->layer;
    return e;
}

void Layer_RemoveElement(CRoom* room, int32_t id, bool destroyEmptyDynamic, bool destroyInstance)
{
    CLayer* layer = nullptr;
    CLayerElement* e = Layer_FindElement(room, id, &layer);
    if (e == nullptr || layer == nullptr)
        return;
    // Only the layer's id is kept; the layer is looked up again afterwards rather than used
    // through the pointer.
    const int32_t layerId = layer->id;
    Layer_ReleaseElement(room, layer, e, destroyInstance);
    // The destroy event may have changed the room's layers.
    CLayer* still = Layer_FindById(room, layerId);
    if (destroyEmptyDynamic && still != nullptr && still->dynamic && still->elementCount == 0)
        Layer_Destroy(room, layerId);
}

void Layer_ReleaseElement(CRoom* room, CLayer* layer, CLayerElement* element, bool destroyInstance)
{
    if (room == nullptr || layer == nullptr || element == nullptr)
        return;
    // Map entries are dropped before unrealising and freeing, so no lookup can reach a
    // half-released element.
    DropFromMaps(room, element);
    Layer_UnrealiseElement(room, element);
    int32_t destroyId = -1;
    bool destroy = false;
    if (element->kind == LAYER_ELEMENT_INSTANCE) {
        auto* i = static_cast<CLayerInstanceElement*>(element);
        DropFromInstanceMap(room, i);
        // An instance id of -14 never triggers a destroy. The id is copied out here because the
        // pool resets the record further down.
        destroy = destroyInstance && i->instanceId != -14;
        destroyId = i->instanceId;
    }
    // Owned data is freed while the record still has its kind and pointers, which the pool reset
    // would wipe.
    FreeOwnedData(element);
    Layer_UnlinkElement(element);
    Layer_ReleaseToPool(element);
    // The destroy event runs once the lists are whole again.
    if (destroy) {
        if (LayerHooks.destroyInstances != nullptr)
            LayerHooks.destroyInstances(destroyId);
        else
            DefaultDestroyInstances(destroyId);
    }
}

void Layer_MoveElement(CRoom* room, CLayerElement* element, CLayer* target)
{
    if (room == nullptr || element == nullptr || target == nullptr || element->layer == target)
        return;
    // The element is unlinked from its old layer but not from the maps; Layer_LinkElement then
    // re-inserts both map entries under the same ids.
    Layer_UnlinkElement(element);
    CInstance* instance = ElementInstance(element);
    // The instance is pointed at the new layer. Layer_UpdateInstanceOrder then fixes its place
    // there: active at the head, deactivated at the tail.
    if (instance != nullptr) {
        instance->m_layerId = target->id;
        instance->m_instFlags |= IF_ON_LAYER;
    }
    Layer_LinkElement(room, target, element, false);
    if (instance != nullptr)
        Layer_UpdateInstanceOrder(room, instance);
}

CLayerElement* Layer_FindElementByNameInLayer(CLayer* layer, const char* name)
{
    if (layer == nullptr || name == nullptr)
        return nullptr;
    // Returns the first match in list order; null names never match.
    for (CLayerElement* e = layer->elementHead; e != nullptr; e = e->next)
        if (SameName(e->name, name))
            return e;
    return nullptr;
}

CLayerElement* Layer_FindElementByName(CRoom* room, const char* name, CLayer** layer)
{
    if (room == nullptr)
        return nullptr;
    // Layers are searched in depth order, so a name used on several layers resolves to the layer
    // with the lowest depth.
    for (CLayer* l = room->m_pLayers; l != nullptr; l = l->next)
        if (CLayerElement* e = Layer_FindElementByNameInLayer(l, name)) {
            if (layer != nullptr)
                *layer = l;
            return e;
        }
    return nullptr;
}

CLayerElement* Layer_FindElementInLayer(CLayer* layer, int32_t id)
{
    if (layer == nullptr)
        return nullptr;
    // A linear search that uses neither the room's element map nor its cache, so it also works for
    // a layer that is in no room.
    for (CLayerElement* e = layer->elementHead; e != nullptr; e = e->next)
        if (e->id == id)
            return e;
    return nullptr;
}

void Layer_RealiseElement(CRoom* room, CLayer* layer, CLayerElement* element)
{
    // Realising twice does nothing. Each kind's set-up below runs once, until
    // Layer_UnrealiseElement clears the flag.
    if (room == nullptr || layer == nullptr || element == nullptr || element->realised)
        return;
    switch (element->kind) {
    case LAYER_ELEMENT_INSTANCE: {
        auto* e = static_cast<CLayerInstanceElement*>(element);
        CInstance* instance = e->instanceId >= 0 ? InstanceIdMap_Find(e->instanceId) : nullptr;
        // Returning here leaves realised false.
        if (instance == nullptr)
            return;  // tried again at the next realisation
        // Only one element may hold an instance. An older element on the layer named by the
        // instance's m_layerId is unlinked, dropped from both maps and pooled. When that layer id
        // is not found, nothing is searched.
        if ((instance->m_instFlags & IF_ON_LAYER) != 0) {
            // Another element of this room holds it: that one goes.
            CLayer* on = Layer_FindById(room, instance->m_layerId);
            for (CLayerElement* o = on != nullptr ? on->elementHead : nullptr; o != nullptr; o = o->next) {
                if (o != element && ElementInstance(o) == instance) {
                    Layer_UnlinkElement(o);
                    DropFromMaps(room, o);
                    DropFromInstanceMap(room, static_cast<CLayerInstanceElement*>(o));
                    Layer_ReleaseToPool(o);
                    // The instance map's entry is this element's again.
                    room->m_instanceMap.Insert(e->instanceId, e);
                    break;
                }
            }
        }
        e->instance = instance;
        instance->m_layerId = layer->id;
        instance->m_instFlags |= IF_ON_LAYER;
        // An instance on a layer stands at the layer's depth.
        instance->i_depth = float(layer->depth);
        break;
    }
    case LAYER_ELEMENT_OLDTILEMAP: {
        auto* e = static_cast<CLayerOldTilemapElement*>(element);
        // Layout of tiles: a 4-byte count, then one pointer per tile to a record of 4-byte fields
        // read at offsets 0 to 44.
        e->tileCount = e->tiles != nullptr ? LoadI32(e->tiles, 0) : 0;
        for (int32_t i = 0; i < e->tileCount; ++i) {
            // Tiles are packed 32 to a block. Tiles 0 and 32 each start a new block; tile 33 goes
            // to slot 1 of the tail block, after which used is 2.
            TileBlock* block = (i % 32) == 0 ? AppendTileBlock(e) : e->blockTail;
            uint8_t* record;
            memcpy(&record, e->tiles + 4 + sizeof(uint8_t*) * size_t(i), sizeof record);
            LegacyTile& t = block->tiles[i % 32];
            t.x = float(LoadI32(record, 0));
            t.y = float(LoadI32(record, 4));
            t.background = LoadI32(record, 8);
            t.sourceX = LoadI32(record, 12);
            t.sourceY = LoadI32(record, 16);
            t.width = LoadI32(record, 20);
            t.height = LoadI32(record, 24);
            t.depth = float(LoadI32(record, 28));
            t.id = LoadI32(record, 32);
            t.xScale = LoadF32(record, 36);
            t.yScale = LoadF32(record, 40);
            // The top byte is alpha and the low 24 bits are colour. For example, 0x80FFFFFF gives
            // colour 0xFFFFFF and alpha 128/255, about 0.5.
            const uint32_t colour = uint32_t(LoadI32(record, 44));
            t.colour = colour & 0xFFFFFF;
            t.alpha = float(colour >> 24) / 255.0f;
            t.visible = true;
            block->used = i % 32 + 1;
        }
        break;
    }
    case LAYER_ELEMENT_SEQUENCE: {
        auto* e = static_cast<CLayerSequenceElement*>(element);
        // With no hook set the index is -1, so the failure is reported and the element stays
        // unrealised.
        const int32_t index = LayerHooks.newSequenceInstance != nullptr ? LayerHooks.newSequenceInstance(e) : -1;
        if (index < 0) {
            g_pConsole->Output("Couldn't create new sequence instance for layer element\n");
            return;
        }
        e->instanceIndex = index;
        // The room records the element id; Layer_UnrealiseElement removes it again.
        room->AddSequenceElementId(e->id);
        if (LayerHooks.sequenceObjectEvent != nullptr)
            LayerHooks.sequenceObjectEvent(index, 0);
        break;
    }
    default: break;
    }
    element->realised = true;
}

void Layer_UnrealiseElement(CRoom* room, CLayerElement* element)
{
    // Only realised elements are undone, and the flag is cleared at the end for every kind.
    if (room == nullptr || element == nullptr || !element->realised)
        return;
    switch (element->kind) {
    case LAYER_ELEMENT_SEQUENCE: {
        auto* e = static_cast<CLayerSequenceElement*>(element);
        // Undoes Layer_RealiseElement: the room's record of the id, then event 12 and the freeing
        // of the sequence instance through the hooks.
        room->RemoveSequenceElementId(e->id);
        if (LayerHooks.sequenceObjectEvent != nullptr)
            LayerHooks.sequenceObjectEvent(e->instanceIndex, 12);
        if (LayerHooks.freeSequenceInstance != nullptr)
            LayerHooks.freeSequenceInstance(e->instanceIndex);
        break;
    }
    // Only the tile blocks are freed. The raw tiles buffer stays, so the element can be realised
    // again.
    case LAYER_ELEMENT_OLDTILEMAP: FreeTileBlocks(static_cast<CLayerOldTilemapElement*>(element)); break;
    case LAYER_ELEMENT_INSTANCE: {
        auto* e = static_cast<CLayerInstanceElement*>(element);
        CInstance* instance = e->instanceId >= 0 ? InstanceIdMap_Find(e->instanceId) : nullptr;
        if (instance == nullptr)
            instance = e->instance;  // a stored room's instance is out of the id map
        // The link is cleared only when the instance found is the one this element holds, so an
        // instance now held by another element keeps its flags.
        if (instance != nullptr && instance == e->instance)
            ClearInstanceLink(instance);
        e->instance = nullptr;
        break;
    }
    default: break;
    }
    element->realised = false;
}

// ---- instances on layers -----------------------------------------------------------------------

void Layer_AddInstance(CRoom* room, CLayer* layer, CInstance* instance)
{
    // An instance already flagged as on a layer is left alone; Layer_OnInstanceDepthChange clears
    // that flag before calling back in.
    if (room == nullptr || layer == nullptr || instance == nullptr || (instance->m_instFlags & IF_ON_LAYER) != 0)
        return;
    CLayerElement** found = room->m_instanceMap.Find(instance->i_id);
    CLayerInstanceElement* e = found != nullptr ? static_cast<CLayerInstanceElement*>(*found) : nullptr;
    // An element that already holds an instance means a second add. An element with no instance
    // attached, such as one made by Layer_CopyRoomLayers, is reused instead.
    if (e != nullptr && e->instance != nullptr) {
        g_pConsole->Output("Attempting to add instance %d multiple times to a layer\n", instance->i_id);
        return;
    }
    const bool fresh = e == nullptr;
    if (fresh) {
        e = Layer_NewInstanceElement();
        e->id = LayerNextElementId++;
        e->instanceId = instance->i_id;
    }
    // A reused element keeps its own layer, so the instance takes that layer's id and depth rather
    // than those of `layer`.
    CLayer* on = fresh ? layer : e->layer;
    e->instance = instance;
    instance->m_layerId = on != nullptr ? on->id : layer->id;
    instance->m_instFlags |= IF_ON_LAYER;
    instance->i_depth = float(on != nullptr ? on->depth : layer->depth);
    // Marked realised directly, since the instance is attached here rather than looked up by
    // Layer_RealiseElement.
    e->realised = true;
    // A fresh element for an instance in the deactivated list goes to the tail, and any other
    // fresh element goes to the head. A reused element whose instance is deactivated is moved to
    // the tail.
    if (fresh)
        Layer_LinkElement(room, layer, e, (instance->m_instFlags & IF_IN_DEACTIVATED_LIST) != 0);
    else if (instance->m_instFlags & IF_DEACTIVATED)
        Layer_UpdateInstanceOrder(room, instance);
}

namespace {

// Takes the element of an instance id off the layer; false (nothing changed)
// when no element of the layer holds it.
bool RemoveInstanceElement(CRoom* room, CLayer* layer, int32_t instanceId, CInstance* instance)
{
    CLayerElement** found = room->m_instanceMap.Find(instanceId);
    // An entry whose element has no layer counts as not found.
    if (found == nullptr || (*found)->layer == nullptr)
        return false;
    CLayerElement* e = *found;
    // The instance map names an element on another layer, so the mismatch is reported and nothing
    // is removed.
    if (e->layer != layer) {
        g_pConsole->Output("Layer system integrity compromised, instance %d not on layer %d\n", instanceId,
                           layer->id);
        return false;
    }
    DropFromMaps(room, e);
    room->m_instanceMap.Remove(instanceId);
    Layer_UnlinkElement(e);
    Layer_ReleaseToPool(e);
    if (instance != nullptr)
        ClearInstanceLink(instance);
    // A dynamic layer lives only while it holds something; removing its last element destroys it.
    if (layer->dynamic && layer->elementCount == 0)
        Layer_Destroy(room, layer->id);
    return true;
}

} // namespace

void Layer_RemoveInstanceFromLayer(CRoom* room, CLayer* layer, CInstance* instance)
{
    if (room == nullptr || layer == nullptr || instance == nullptr || (instance->m_instFlags & IF_ON_LAYER) == 0)
        return;
    // Uses the instance's own id. RemoveInstanceElement clears the instance's flag and layer id
    // only when it finds the element.
    RemoveInstanceElement(room, layer, instance->i_id, instance);
}

void Layer_RemoveInstanceIdFromLayer(CRoom* room, CLayer* layer, int32_t instanceId)
{
    if (room == nullptr || layer == nullptr || instanceId == -1)
        return;
    // Used when only the id is known; no instance flags are touched.
    RemoveInstanceElement(room, layer, instanceId, nullptr);
}

void Layer_MoveDeactivatedToTail(CLayer* layer)
{
    if (layer == nullptr)
        return;
    // Walks from the tail towards the head. prev is read before each move, so elements already
    // moved to the tail are not visited again, and the walk ends after at most elementCount steps.
    int32_t left = layer->elementCount;
    for (CLayerElement* e = layer->elementTail; e != nullptr && left > 0; --left) {
        CLayerElement* prev = e->prev;
        CInstance* i = ElementInstance(e);
        // The tail element is already in place, so it is not relinked.
        if (i != nullptr && (i->m_instFlags & IF_DEACTIVATED) != 0 && e != layer->elementTail) {
            Layer_UnlinkElement(e);
            LinkAfter(layer, e, layer->elementTail);
        }
        e = prev;
    }
}

void Layer_RemoveInstance(CRoom* room, CInstance* instance)
{
    if (instance == nullptr || (instance->m_instFlags & IF_ON_LAYER) == 0)
        return;
    // If the recorded layer is gone, only the instance's own link is cleared.
    CLayer* layer = Layer_FindById(room, instance->m_layerId);
    if (layer != nullptr)
        Layer_RemoveInstanceFromLayer(room, layer, instance);
    else
        ClearInstanceLink(instance);
}

void Layer_AssignInstance(CRoom* room, CInstance* instance)
{
    // Rooms of the older format have no layers: a layer made here would turn
    // the room's drawing into the layer walk.
    if (room == nullptr || instance == nullptr || !g_WorldLayerModel || (instance->m_instFlags & IF_ON_LAYER) != 0)
        return;
    // If the instance already carries a layer id and the room has that layer, the instance goes on
    // that layer.
    if (instance->m_layerId != -1)
        if (CLayer* layer = Layer_FindById(room, instance->m_layerId)) {
            Layer_AddInstance(room, layer, instance);
            return;
        }
    // Otherwise the instance joins the dynamic layer at its depth, saturated to int32 range, and
    // one is made when none exists. Static layers at that depth are never used.
    const int32_t depth = SaturateToInt32(instance->i_depth);
    CLayer* layer = Layer_FindAtDepth(room, depth, true);
    if (layer == nullptr)
        layer = Layer_CreateDynamic(room, depth);
    Layer_AddInstance(room, layer, instance);
}

void Layer_OnInstanceDepthChange(CRoom* room, CInstance* instance)
{
    if (room == nullptr || instance == nullptr || (instance->m_instFlags & IF_ON_LAYER) == 0)
        return;
    CLayer* layer = Layer_FindById(room, instance->m_layerId);
    if (layer == nullptr)
        return;
    const int32_t depth = SaturateToInt32(instance->i_depth);
    // Depths are compared after saturation to an integer, so a change that saturates to the
    // layer's own depth keeps the layer.
    if (depth == layer->depth)
        return;
    // If the change is under 20 and the instance is the sole element of a dynamic layer, the whole
    // layer moves instead, possibly merging into a dynamic layer already at the new depth.
    // Example: a layer at 0 with i_depth 10 moves to 10, while i_depth 30 leaves the layer and
    // reassigns the instance.
    if (std::fabs(instance->i_depth - float(layer->depth)) < 20.0f && layer->dynamic && layer->elementCount == 1) {
        // When the sole element holds some other instance, nothing changes.
        if (ElementInstance(layer->elementHead) == instance)
            Layer_SetDepth(room, layer, depth, true);
        return;
    }
    Layer_RemoveInstanceFromLayer(room, layer, instance);
    // Cleared even when the removal found no element. Otherwise Layer_AssignInstance would reject
    // the instance as already on a layer, or reuse its old layer id.
    ClearInstanceLink(instance);
    // Layer_AddInstance sets i_depth to the layer's integer depth, so the instance's own depth,
    // such as 10.5, is put back afterwards.
    const float keep = instance->i_depth;
    Layer_AssignInstance(room, instance);
    instance->i_depth = keep;
}

void Layer_UpdateInstanceOrder(CRoom* room, CInstance* instance)
{
    if (room == nullptr || instance == nullptr || !g_WorldLayerModel || (instance->m_instFlags & IF_ON_LAYER) == 0)
        return;
    CLayerElement** found = room->m_instanceMap.Find(instance->i_id);
    if (found == nullptr || (*found)->layer == nullptr)
        return;
    CLayerElement* e = *found;
    CLayer* layer = e->layer;
    Layer_UnlinkElement(e);
    // Active instances go to the head and deactivated ones to the tail, matching the order
    // Layer_LinkElement keeps.
    LinkAfter(layer, e, (instance->m_instFlags & IF_DEACTIVATED) != 0 ? layer->elementTail : nullptr);
}

int32_t Layer_GetInstanceLayerId(CRoom* room, int32_t instanceId)
{
    if (room == nullptr)
        return -1;
    CLayerElement** found = room->m_instanceMap.Find(instanceId);
    // Gives -1 when the instance has no element in this room, or its element has no layer.
    return found != nullptr && (*found)->layer != nullptr ? (*found)->layer->id : -1;
}

// ---- whole rooms -------------------------------------------------------------------------------

void Layer_ClearRoomLayers(CRoom* room)
{
    if (room == nullptr)
        return;
    while (CLayer* layer = room->m_pLayers) {
        // destroyInstance is false, so clearing a room's layers never destroys its instances.
        while (layer->elementHead != nullptr)
            Layer_ReleaseElement(room, layer, layer->elementHead, false);
        UnlinkLayer(room, layer);
        Layer_FreeContents(layer);
        Layer_ReleaseLayerToPool(layer);
    }
    // The maps are cleared as a whole afterwards, which also drops any entries left after the
    // element-by-element removal.
    room->m_layerMap.Clear();
    room->m_elementMap.Clear();
    room->m_instanceMap.Clear();
    room->m_pElementCache = nullptr;
}

namespace {

// A new element of the source's kind with every field after the header.
template <typename T>
T* CopyFields(const CLayerElement* s)
{
    // Starts from a pooled record of the same kind, so the header fields (links, kind and the rest
    // of CLayerElement) are the pool's fresh ones.
    auto* d = static_cast<T*>(Layer_NewElement(s->kind));
    const CLayerElement header = *d;
    *d = *static_cast<const T*>(s);
    // Puts that header back over the copied one, so only the fields of T beyond CLayerElement come
    // from the source.
    static_cast<CLayerElement&>(*d) = header;
    return d;
}

CLayerElement* CopyElement(const CLayerElement* s)
{
    CLayerElement* copy = nullptr;
    switch (s->kind) {
    case LAYER_ELEMENT_BACKGROUND: {
        auto* src = static_cast<const CLayerBackgroundElement*>(s);
        // A background element without data is not copied, and Layer_CopyRoomLayers skips null
        // copies.
        if (src->background == nullptr)
            return nullptr;
        auto* d = static_cast<CLayerBackgroundElement*>(Layer_NewElement(s->kind));
        // LayerBackground is copied by value into a new object that the copy owns and that
        // FreeOwnedData deletes.
        d->background = new LayerBackground(*src->background);
        copy = d;
        break;
    }
    case LAYER_ELEMENT_INSTANCE: {
        auto* d = Layer_NewInstanceElement();
        d->instanceId = static_cast<const CLayerInstanceElement*>(s)->instanceId;
        copy = d;
        break;
    }
    case LAYER_ELEMENT_OLDTILEMAP: {
        auto* src = static_cast<const CLayerOldTilemapElement*>(s);
        if (src->tiles == nullptr && src->blockHead == nullptr)
            return nullptr;
        auto* d = static_cast<CLayerOldTilemapElement*>(Layer_NewElement(s->kind));
        // The copy gets one block: the 4-byte count, the pointer table, then the records side by
        // side, with each pointer rewritten to its record inside the block. Example with 8-byte
        // pointers and 2 tiles: head is 4+16 = 20 bytes, and the records start at 20 and at
        // 20+ROOM_RECORD_SIZE.
        if (src->tiles != nullptr) {
            const int32_t n = LoadI32(src->tiles, 0);
            const size_t head = 4 + sizeof(uint8_t*) * size_t(n);
            d->tiles = static_cast<uint8_t*>(KILN_ALLOC(head + ROOM_RECORD_SIZE * size_t(n), true));
            memcpy(d->tiles, src->tiles, 4);
            for (int32_t i = 0; i < n; ++i) {
                const uint8_t* from;
                memcpy(&from, src->tiles + 4 + sizeof(uint8_t*) * size_t(i), sizeof from);
                uint8_t* to = d->tiles + head + ROOM_RECORD_SIZE * size_t(i);
                memcpy(to, from, ROOM_RECORD_SIZE);
                memcpy(d->tiles + 4 + sizeof(uint8_t*) * size_t(i), &to, sizeof to);
            }
            d->tileCount = src->tileCount;
        }
        for (const TileBlock* b = src->blockHead; b != nullptr; b = b->next) {
            TileBlock* block = AppendTileBlock(d);
            memcpy(block->tiles, b->tiles, sizeof block->tiles);
            block->used = b->used;
        }
        // When blocks were copied the copy counts as realised; otherwise Layer_RealiseElement
        // builds the blocks from the tiles buffer.
        d->realised = src->blockHead != nullptr;
        copy = d;
        break;
    }
    case LAYER_ELEMENT_SPRITE: {
        auto* d = static_cast<CLayerSpriteElement*>(Layer_NewElement(s->kind));
        const auto* src = static_cast<const CLayerSpriteElement*>(s);
        d->spriteIndex = src->spriteIndex;
        d->imageIndex = src->imageIndex;
        d->sequencePosition = src->imageIndex;
        d->imageSpeed = src->imageSpeed;
        d->speedType = src->speedType;
        d->xScale = src->xScale;
        d->yScale = src->yScale;
        d->angle = src->angle;
        d->colour = src->colour;
        d->alpha = src->alpha;
        d->x = src->x;
        d->y = src->y;
        copy = d;
        break;
    }
    case LAYER_ELEMENT_TILEMAP: {
        auto* d = static_cast<CLayerTilemapElement*>(Layer_NewElement(s->kind));
        const auto* src = static_cast<const CLayerTilemapElement*>(s);
        d->tileSet = src->tileSet;
        d->x = src->x;
        d->y = src->y;
        d->width = src->width;
        d->height = src->height;
        d->frame = src->frame;
        // Negative sizes count as 0, and cells are copied only for a positive area. For example,
        // 4×3 copies 12 cells, 48 bytes.
        const size_t cells = size_t(src->width > 0 ? src->width : 0) * size_t(src->height > 0 ? src->height : 0);
        if (src->cells != nullptr && cells > 0) {
            d->cells = static_cast<uint32_t*>(KILN_ALLOC(cells * 4, false));
            memcpy(d->cells, src->cells, cells * 4);
        }
        copy = d;
        break;
    }
    case LAYER_ELEMENT_PARTICLES: {
        auto* d = static_cast<CLayerParticleElement*>(Layer_NewElement(s->kind));
        d->systemIndex = static_cast<const CLayerParticleElement*>(s)->systemIndex;
        copy = d;
        break;
    }
    case LAYER_ELEMENT_TILE: copy = CopyFields<CLayerTileElement>(s); break;
    case LAYER_ELEMENT_SEQUENCE: {
        auto* d = CopyFields<CLayerSequenceElement>(s);
        d->reserved = 0;
        copy = d;
        break;
    }
    default: return nullptr;
    }
    // Ids are kept, so the copy answers to the definition's element ids. Names are shared
    // pointers, not duplicates.
    copy->id = s->id;
    copy->name = s->name;
    return copy;
}

} // namespace

void Layer_CopyRoomLayers(CRoom* runtime, CRoom* definition)
{
    if (runtime == nullptr || definition == nullptr)
        return;
    // The runtime room's layers and effect layers are emptied first, without destroying instances.
    Layer_ClearRoomLayers(runtime);
    runtime->ClearEffectLayers();
    // Definition layers are already in depth order, so appending each one at the tail keeps the
    // runtime list sorted without Layer_Insert.
    for (const CLayer* s = definition->m_pLayers; s != nullptr; s = s->next) {
        CLayer* d = Layer_NewLayer();
        // Layer ids are kept, so ids taken from the definition stay valid in the runtime room.
        d->id = s->id;
        d->depth = s->depth;
        d->xOffset = s->xOffset;
        d->yOffset = s->yOffset;
        d->hSpeed = s->hSpeed;
        d->vSpeed = s->vSpeed;
        d->visible = s->visible;
        d->SetBeginScript(s->beginScript);
        d->SetEndScript(s->endScript);
        d->effectEnabled = s->effectEnabled;
        d->effectEnabledRequested = s->effectEnabledRequested;
        d->SetEffect(s->effect);
        d->shader = s->shader;
        // The layer is registered with the room when the hook reports its copied effect as an
        // effect instance.
        if (LayerHooks.isEffectInstance != nullptr && LayerHooks.isEffectInstance(&d->effect))
            runtime->AddEffectLayer(d->id);
        if (s->effectInfo != nullptr) {
            d->effectInfo = new LayerEffectInfo();
            EffectInfo_Copy(d->effectInfo, s->effectInfo);
        }
        Layer_MakeScriptHostFor(d);
        // An owned name is duplicated so each room frees its own copy; an unowned name is shared.
        if (s->nameOwned)
            Layer_SetName(d, s->name);
        else
            d->name = s->name;
        for (const CLayerElement* e = s->elementHead; e != nullptr; e = e->next) {
            CLayerElement* copy = CopyElement(e);
            if (copy == nullptr)
                continue;
            // Names of the layer's own kinds follow the copy's name.
            if (e->name != nullptr && e->name == s->name)
                copy->name = d->name;
            // Each non-null copy is linked with the usual element order and entered into the
            // runtime room's maps.
            Layer_LinkElement(runtime, d, copy, false);
        }
        LinkLayerBefore(runtime, d, nullptr);
        runtime->m_layerMap.Insert(d->id, d);
    }
}

void Layer_RealiseRoomElements(CRoom* room)
{
    if (room == nullptr || !g_WorldLayerModel)
        return;
    for (CLayer* l = room->m_pLayers; l != nullptr; l = l->next)
        for (CLayerElement* e = l->elementHead; e != nullptr;) {
            // next is read first because realising an instance element can release another element
            // of the same layer that holds the same instance.
            CLayerElement* next = e->next;
            if (!e->realised)
                Layer_RealiseElement(room, l, e);
            e = next;
        }
    // The room's instances in list order, so instances without a layer join
    // their dynamic layers in the same order at every run.
    for (CInstance* i = room->m_activeHead; i != nullptr; i = i->m_pNextInRoom)
        Layer_AssignInstance(room, i);
    // Deactivated instances are assigned after the active ones; then every layer moves its
    // deactivated instance elements to the tail.
    for (CInstance* i = room->m_deactivatedHead; i != nullptr; i = i->m_pNextInRoom)
        Layer_AssignInstance(room, i);
    for (CLayer* l = room->m_pLayers; l != nullptr; l = l->next)
        Layer_MoveDeactivatedToTail(l);
}

void Layer_UnrealiseRoomElements(CRoom* room)
{
    if (room == nullptr)
        return;
    // Elements stay linked and in the maps; only their realised state is undone.
    for (CLayer* l = room->m_pLayers; l != nullptr; l = l->next)
        for (CLayerElement* e = l->elementHead; e != nullptr; e = e->next)
            Layer_UnrealiseElement(room, e);
    Layer_DeleteScriptHost();
}

// ---- saved form ----------------------------------------------------------------------------------

bool Room_ReadText(VariableSaveBuffer* b, std::string* out)
{
    RValue text;
    SetUndefined(&text);
    // Returns false when the read fails or the value is not a string. After a successful read, the
    // value is released in both cases.
    if (!b->ReadString(&text))
        return false;
    const char* t = ValueKind(text) == VALUE_STRING ? RefString_Text(text.pRefString) : nullptr;
    if (t != nullptr)
        out->assign(t);
    ReleaseValue(&text);
    return t != nullptr;
}

namespace {

// The most elements of one kind and cells of one tile map a saved layer may
// hold; reads stop at the buffer's end long before either.
constexpr int32_t kMaxSavedElements = 1 << 20;
constexpr int64_t kMaxSavedCells = int64_t(1) << 26;

int32_t SavedScript(const RValue& v)
{
    // Object, undefined and unset values are saved as -1, and Layer_Parse reads the number back as
    // a real.
    if (ValueKind(v) == VALUE_OBJECT || ValueKind(v) == VALUE_UNDEFINED || ValueKind(v) == VALUE_UNSET)
        return -1;
    return ValueToInt32(v);
}

template <typename T>
int32_t CountKind(const CLayer* layer, int32_t kind, bool (*stored)(const T*))
{
    // Uses the same predicate as WriteKind, so the count written matches the records that follow.
    int32_t n = 0;
    for (const CLayerElement* e = layer->elementHead; e != nullptr; e = e->next)
        if (e->kind == kind && stored(static_cast<const T*>(e)))
            ++n;
    return n;
}

bool BackgroundStored(const CLayerBackgroundElement* e)
{
    // Elements without background data are neither counted nor written.
    return e->background != nullptr;
}

template <typename T>
bool AlwaysStored(const T*)
{
    return true;
}

void WriteBackground(VariableSaveBuffer* b, const LayerBackground& g)
{
    // Thirteen 4-byte values, with flags as 0 or 1. ReadBackground reads them in this order, and
    // Layer_Parse budgets 52 bytes per record.
    Room_WriteFlag(b, g.visible);
    Room_WriteFlag(b, g.foreground);
    b->WriteS32(g.index);
    Room_WriteFlag(b, g.htiled);
    Room_WriteFlag(b, g.vtiled);
    b->WriteF32(g.xScale);
    b->WriteF32(g.yScale);
    Room_WriteFlag(b, g.stretch);
    // Only the low 24 bits of colour are saved.
    b->WriteS32(int32_t(g.colour & 0xFFFFFF));
    b->WriteF32(g.alpha);
    b->WriteF32(g.imageIndex);
    b->WriteF32(g.imageSpeed);
    b->WriteS32(g.speedType);
}

void WriteTilemap(VariableSaveBuffer* b, const CLayerTilemapElement& t)
{
    b->WriteS32(t.tileSet);
    // A null name is written as an empty string, which InternName reads back as null.
    b->WriteString(t.name != nullptr ? t.name : "");
    b->WriteF32(t.x);
    b->WriteF32(t.y);
    // Width and height are written as 0 when there are no cells, so the reader expects none.
    const bool cells = t.cells != nullptr && t.width > 0 && t.height > 0;
    b->WriteS32(cells ? t.width : 0);
    b->WriteS32(cells ? t.height : 0);
    b->WriteF32(t.frame);
    // Cells are counted in 64 bits so width × height cannot overflow int32.
    if (cells)
        for (int64_t c = 0; c < int64_t(t.width) * int64_t(t.height); ++c)
            b->WriteU32(t.cells[c]);
    b->WriteU32(t.mask);
}

void WriteSprite(VariableSaveBuffer* b, const CLayerSpriteElement& s)
{
    // Ten 4-byte values, the 40 bytes per record that Layer_Parse budgets.
    b->WriteS32(s.spriteIndex);
    b->WriteF32(s.imageSpeed);
    b->WriteS32(s.speedType);
    b->WriteF32(s.xScale);
    b->WriteF32(s.yScale);
    b->WriteF32(s.angle);
    b->WriteS32(int32_t(s.colour));
    b->WriteF32(s.alpha);
    b->WriteF32(s.x);
    b->WriteF32(s.y);
}

void WriteTile(VariableSaveBuffer* b, const CLayerTileElement& t)
{
    // Thirteen 4-byte values, 52 bytes per record.
    Room_WriteFlag(b, t.visible);
    b->WriteS32(t.background);
    b->WriteF32(t.x);
    b->WriteF32(t.y);
    b->WriteS32(t.width);
    b->WriteS32(t.height);
    b->WriteF32(t.xScale);
    b->WriteF32(t.yScale);
    b->WriteF32(t.angle);
    b->WriteU32(t.colour);
    b->WriteF32(t.alpha);
    b->WriteS32(t.sourceX);
    b->WriteS32(t.sourceY);
}

template <typename T>
void WriteKind(const CLayer* layer, VariableSaveBuffer* b, int32_t kind, bool (*stored)(const T*),
               void (*write)(VariableSaveBuffer*, const T&))
{
    // Writes the count first, then each stored element in list order; ReadKind reads the count and
    // then that many records.
    b->WriteS32(CountKind<T>(layer, kind, stored));
    for (const CLayerElement* e = layer->elementHead; e != nullptr; e = e->next)
        if (e->kind == kind && stored(static_cast<const T*>(e)))
            write(b, *static_cast<const T*>(e));
}

void WriteBackgroundElement(VariableSaveBuffer* b, const CLayerBackgroundElement& e)
{
    WriteBackground(b, *e.background);
}

} // namespace

void Room_WriteFlag(VariableSaveBuffer* b, bool flag)
{
    // Flags are written as full 4-byte numbers, and ReadFlag reads any positive number as true.
    b->WriteS32(flag ? 1 : 0);
}

void Layer_Serialise(const CLayer* layer, VariableSaveBuffer* b)
{
    // Field order must match Layer_Parse exactly: id, name, depth, offsets, speeds, two flags,
    // three script values, shader, then the element kinds.
    b->WriteS32(layer->id);
    b->WriteString(layer->name != nullptr ? layer->name : "");
    b->WriteS32(layer->depth);
    b->WriteF32(layer->xOffset);
    b->WriteF32(layer->yOffset);
    b->WriteF32(layer->hSpeed);
    b->WriteF32(layer->vSpeed);
    Room_WriteFlag(b, layer->visible);
    Room_WriteFlag(b, layer->dynamic);
    b->WriteS32(SavedScript(layer->beginScript));
    b->WriteS32(SavedScript(layer->endScript));
    b->WriteS32(SavedScript(layer->effect));
    b->WriteS32(layer->shader);
    // The element kinds follow in the order Layer_Parse reads them: backgrounds, tile maps,
    // sprites, tiles.
    WriteKind<CLayerBackgroundElement>(layer, b, LAYER_ELEMENT_BACKGROUND, BackgroundStored, WriteBackgroundElement);
    WriteKind<CLayerTilemapElement>(layer, b, LAYER_ELEMENT_TILEMAP, AlwaysStored, WriteTilemap);
    WriteKind<CLayerSpriteElement>(layer, b, LAYER_ELEMENT_SPRITE, AlwaysStored, WriteSprite);
    WriteKind<CLayerTileElement>(layer, b, LAYER_ELEMENT_TILE, AlwaysStored, WriteTile);
}

namespace {

bool ReadFlag(VariableSaveBuffer* b, bool* flag)
{
    int32_t v = 0;
    if (!b->ReadS32(&v))
        return false;
    *flag = v > 0;
    return true;
}

// A count of records of at least recordBytes each (every number is 4 bytes,
// a string at least 1), checked against the bytes left.
bool ReadCount(VariableSaveBuffer* b, int32_t* n, size_t recordBytes)
{
    // Fails on a negative count, a count above kMaxSavedElements, or one whose smallest records
    // would need more bytes than remain. For example, 1000 tiles at 52 bytes need 52000.
    return b->ReadS32(n) && *n >= 0 && *n <= kMaxSavedElements && size_t(*n) * recordBytes <= b->BytesLeft();
}

// Restored element names live for the process (elements never own names).
const char* InternName(const std::string& name)
{
    // std::set nodes never move, so each c_str stays valid while the process runs, and equal names
    // share one string.
    static std::set<std::string> names;
    if (name.empty())
        return nullptr;
    return names.insert(name).first->c_str();
}

bool ReadBackground(VariableSaveBuffer* b, LayerBackground* g)
{
    int32_t colour = 0;
    // Reading stops at the first failure, and fields read before it keep their values.
    const bool ok = ReadFlag(b, &g->visible) && ReadFlag(b, &g->foreground) && b->ReadS32(&g->index) &&
                    ReadFlag(b, &g->htiled) && ReadFlag(b, &g->vtiled) && b->ReadF32(&g->xScale) &&
                    b->ReadF32(&g->yScale) && ReadFlag(b, &g->stretch) && b->ReadS32(&colour) &&
                    b->ReadF32(&g->alpha) && b->ReadF32(&g->imageIndex) && b->ReadF32(&g->imageSpeed) &&
                    b->ReadS32(&g->speedType);
    // The colour is masked even when reading failed; the element is then discarded with its layer
    // by Layer_Parse.
    g->colour = uint32_t(colour) & 0xFFFFFF;
    return ok;
}

bool ReadTilemap(VariableSaveBuffer* b, CLayerTilemapElement* t)
{
    std::string name;
    if (!(b->ReadS32(&t->tileSet) && Room_ReadText(b, &name) && b->ReadF32(&t->x) && b->ReadF32(&t->y) &&
          b->ReadS32(&t->width) && b->ReadS32(&t->height) && b->ReadF32(&t->frame)))
        return false;
    // Negative sizes, or more than kMaxSavedCells cells, fail at once.
    if (t->width < 0 || t->height < 0 || int64_t(t->width) * int64_t(t->height) > kMaxSavedCells)
        return false;
    const int64_t n = int64_t(t->width) * int64_t(t->height);
    // The cells plus the mask word must fit in the bytes that remain. For example, 10×10 needs
    // (100+1)×4 = 404 bytes.
    if (size_t(n + 1) * 4 > b->BytesLeft())
        return false;
    // Grown as the cells are read, so a count the bytes do not back
    // allocates nothing large.
    std::vector<uint32_t> cells;
    for (int64_t c = 0; c < n; ++c) {
        uint32_t v = 0;
        if (!b->ReadU32(&v))
            return false;
        cells.push_back(v);
    }
    if (!b->ReadU32(&t->mask))
        return false;
    // An empty map leaves cells null.
    if (n > 0) {
        t->cells = static_cast<uint32_t*>(KILN_ALLOC(size_t(n) * 4, false));
        memcpy(t->cells, cells.data(), size_t(n) * 4);
    }
    // The name is set only on success, so a failed read leaves it null.
    t->name = InternName(name);
    return true;
}

bool ReadSprite(VariableSaveBuffer* b, CLayerSpriteElement* s)
{
    int32_t colour = 0;
    const bool ok = b->ReadS32(&s->spriteIndex) && b->ReadF32(&s->imageSpeed) && b->ReadS32(&s->speedType) &&
                    b->ReadF32(&s->xScale) && b->ReadF32(&s->yScale) && b->ReadF32(&s->angle) &&
                    b->ReadS32(&colour) && b->ReadF32(&s->alpha) && b->ReadF32(&s->x) && b->ReadF32(&s->y);
    // The colour, saved as a signed number, is kept bit for bit.
    s->colour = uint32_t(colour);
    return ok;
}

bool ReadTile(VariableSaveBuffer* b, CLayerTileElement* t)
{
    return ReadFlag(b, &t->visible) && b->ReadS32(&t->background) && b->ReadF32(&t->x) && b->ReadF32(&t->y) &&
           b->ReadS32(&t->width) && b->ReadS32(&t->height) && b->ReadF32(&t->xScale) && b->ReadF32(&t->yScale) &&
           b->ReadF32(&t->angle) && b->ReadU32(&t->colour) && b->ReadF32(&t->alpha) && b->ReadS32(&t->sourceX) &&
           b->ReadS32(&t->sourceY);
}

// Reads a count and that many elements of one kind onto the layer's tail
// (in no room: no ids, no maps).
template <typename T>
bool ReadKind(VariableSaveBuffer* b, CLayer* layer, int32_t kind, size_t recordBytes,
              bool (*read)(VariableSaveBuffer*, T*))
{
    int32_t n = 0;
    if (!ReadCount(b, &n, recordBytes))
        return false;
    for (int32_t i = 0; i < n; ++i) {
        // For every call in Layer_Parse, kind matches T.
        auto* e = static_cast<T*>(Layer_NewElement(kind));
        // Linked first, so a failed read frees it with the layer.
        LinkAfter(layer, e, layer->elementTail);
        // A failed read leaves the partly read element on the layer, and Layer_Free releases it
        // together with its owned data.
        if (!read(b, e))
            return false;
    }
    return true;
}

bool ReadBackgroundElement(VariableSaveBuffer* b, CLayerBackgroundElement* e)
{
    // The data is allocated before reading, so FreeOwnedData deletes it even when the read fails.
    e->background = new LayerBackground();
    return ReadBackground(b, e->background);
}

} // namespace

CLayer* Layer_Parse(VariableSaveBuffer* b)
{
    // The layer stays in no room until Layer_ReadSaved, so elements read here get no ids and enter
    // no maps.
    CLayer* layer = Layer_NewLayer();
    std::string name;
    bool visible = true, dynamic = false;
    int32_t begin = -1, end = -1, effect = -1;
    bool ok = b->ReadS32(&layer->id) && Room_ReadText(b, &name) && b->ReadS32(&layer->depth) &&
              b->ReadF32(&layer->xOffset) && b->ReadF32(&layer->yOffset) && b->ReadF32(&layer->hSpeed) &&
              b->ReadF32(&layer->vSpeed) && ReadFlag(b, &visible) && ReadFlag(b, &dynamic) && b->ReadS32(&begin) &&
              b->ReadS32(&end) && b->ReadS32(&effect) && b->ReadS32(&layer->shader);
    // Negative ids are rejected.
    ok = ok && layer->id >= 0;
    // Minimum bytes per record: 52 for backgrounds and tiles (13 numbers), 29 for tile maps (7
    // numbers plus a string of at least 1 byte), and 40 for sprites (10 numbers).
    ok = ok && ReadKind<CLayerBackgroundElement>(b, layer, LAYER_ELEMENT_BACKGROUND, 52, ReadBackgroundElement);
    ok = ok && ReadKind<CLayerTilemapElement>(b, layer, LAYER_ELEMENT_TILEMAP, 29, ReadTilemap);
    ok = ok && ReadKind<CLayerSpriteElement>(b, layer, LAYER_ELEMENT_SPRITE, 40, ReadSprite);
    ok = ok && ReadKind<CLayerTileElement>(b, layer, LAYER_ELEMENT_TILE, 52, ReadTile);
    if (!ok) {
        // On failure, every element already read is freed with the layer and null is returned.
        Layer_Free(layer);
        return nullptr;
    }
    // Name, flags and script values are applied only after a full read.
    Layer_SetName(layer, name.c_str());
    layer->visible = visible;
    layer->dynamic = dynamic;
    RValue v;
    // Script values come back as reals, -1 included.
    SetReal(&v, begin);
    layer->SetBeginScript(v);
    SetReal(&v, end);
    layer->SetEndScript(v);
    // The effect is rebuilt as an int32 value, with the whole payload zeroed first.
    v.v64 = 0;
    v.v32 = effect;
    v.flags = 0;
    v.kind = VALUE_INT32;
    layer->SetEffect(v);
    return layer;
}

void Layer_ReadSaved(CRoom* room, CLayer* layer, bool realise)
{
    if (room == nullptr || layer == nullptr)
        return;
    Layer_MakeScriptHostFor(layer);
    // The layer is placed by depth and entered in the layer map under its saved id.
    Layer_Insert(room, layer);
    // Layers made later never take a restored id.
    if (layer->id > LayerLastId)
        LayerLastId = layer->id;
    // The parsed elements, in read order, each added as a new element.
    CLayerElement* e = layer->elementHead;
    // The parsed list is detached and each element re-added, so restored elements get fresh
    // element ids, enter the room's maps and take their places by the usual ordering rules.
    layer->elementHead = layer->elementTail = nullptr;
    layer->elementCount = 0;
    while (e != nullptr) {
        CLayerElement* next = e->next;
        e->next = e->prev = nullptr;
        e->layer = nullptr;
        // realise chooses between realising each element now and leaving it to
        // Layer_RealiseRoomElements.
        Layer_AddNewElement(room, layer, e, realise);
        e = next;
    }
}

void Layer_Free(CLayer* layer)
{
    if (layer == nullptr)
        return;
    // Meant for a layer in no room, such as one parsed but not yet read into a room: nothing is
    // unlinked from a room's list or maps.
    Layer_FreeContents(layer);
    Layer_ReleaseLayerToPool(layer);
}
