// Playback's places in the layer system, the room loader, the asynchronous
// events and the room drawing.
#include "containers/Async_Events.h"
#include "graphics/Graphics_RoomSeam.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/Sequence_Track.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/Room_Seams.h"

namespace {

// The drawer of the element kinds other than sequences, when one was there.
void (*g_OtherElementDrawer)(CLayer*, CLayerElement*) = nullptr;

// Returns the new instance's slot index, or -1 when the manager gives none. The element's speed
// becomes the speed scale only when its sequence exists.
int32_t NewSequenceInstance(CLayerSequenceElement* e)
{
    CSequenceInstance* inst = g_SequenceManager.NewInstance();
    if (inst == nullptr)
        return -1;
    inst->sequenceIndex = e->sequenceIndex;
    inst->headPosition = e->headPosition;
    if (g_SequenceManager.GetSequence(e->sequenceIndex) != nullptr)
        inst->speedScale = e->speed;
    inst->elementId = e->id;
    return inst->slotIndex;
}

// Sequence elements are drawn here; every other kind goes to the drawer that was installed before
// this one, if any.
void DrawElement(CLayer* layer, CLayerElement* e)
{
    if (e->kind == LAYER_ELEMENT_SEQUENCE)
        Layer_DrawSequenceElement(layer, static_cast<CLayerSequenceElement*>(e));
    else if (g_OtherElementDrawer != nullptr)
        g_OtherElementDrawer(layer, e);
}

// A room whose data lists sequences directly: one "Sequence" layer at
// depth 0 holding an unrealised element per existing sequence.
void Room_AddSequenceLayer(CRoom* room, const int32_t* indices, int32_t count)
{
    if (room == nullptr || indices == nullptr || count < 1)
        return;
    CLayer* layer = Layer_Create(room, 0, "Sequence");
    // The new layer's id is recorded as the highest loaded id.
    Layer_SetMaxLoadedId(layer->id);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t index = indices[i];
        // Indices out of range, or naming no sequence, are skipped. Each element starts with
        // instance index -1, so it has no instance yet.
        if (index < 0 || index >= g_SequenceManager.Count() || index >= g_SequenceManager.Capacity() ||
            g_SequenceManager.GetSequence(index) == nullptr)
            continue;
        auto* e = static_cast<CLayerSequenceElement*>(Layer_NewElement(LAYER_ELEMENT_SEQUENCE));
        e->sequenceIndex = index;
        e->instanceIndex = -1;
        e->x = e->y = 0;
        Layer_AddNewElement(room, layer, e, false);
    }
}

} // namespace

void SequencePlayback_InstallHooks()
{
    LayerHooks.newSequenceInstance = NewSequenceInstance;
    LayerHooks.freeSequenceInstance = [](int32_t index) {
        g_SequenceManager.FreeInstance(g_SequenceManager.GetInstance(index));
    };
    LayerHooks.sequenceObjectEvent = [](int32_t index, int32_t event) {
        CallSequenceObjectEvent(g_SequenceManager.GetInstance(index), event, 0);
    };
    RoomSequenceHooks.load = Room_AddSequenceLayer;
    g_AsyncHooks.sequenceElements = [](int32_t type, int32_t subtype) {
        SequenceManager_CallEventOnElements(Room_Current(), type, subtype);
    };
    // The check keeps a second install from saving DrawElement as its own fallback, which would
    // make it call itself for non-sequence elements.
    if (g_RoomDrawHooks.drawElement != DrawElement) {
        g_OtherElementDrawer = g_RoomDrawHooks.drawElement;
        g_RoomDrawHooks.drawElement = DrawElement;
    }
}
