// Room drawing (see Graphics_RoomDraw.h).
#include "graphics/Graphics_RoomDraw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/Support_Matrix.h"
#include "graphics/Graphics_Camera.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/Graphics_Window.h"
#include "graphics/TexturesM.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "script/JS_Object.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/Layer_Scripts.h"
#include "world/Room_Layers.h"
#include "world/World_Seams.h"

int g_CurrentView = 0;
bool g_RoomDrawingGUI = false;
bool g_RoomDrawNoCulling = false;
int64_t g_RoomDrawFrame = 0;
PlatformTexture* g_ViewSurfaceTexture = nullptr;
int g_AppSurfaceRect[4] = {0, 0, 0, 0};

namespace {

constexpr int EV_DRAW = 8;
constexpr int EV_DRAW_NORMAL = 0;
constexpr int EV_DRAW_GUI = 64;
constexpr int EV_DRAW_BEGIN = 72;
constexpr int EV_DRAW_END = 73;
constexpr int EV_GUI_BEGIN = 74;
constexpr int EV_GUI_END = 75;
constexpr int EV_PRE_DRAW = 76;
constexpr int EV_POST_DRAW = 77;

// Flags that decide whether an instance draws: visible, and none of marked,
// deactivated or deferred.
constexpr uint32_t kDrawFlagMask = IF_VISIBLE | IF_EXCLUDED;

struct CacheSlot {
    CCamera camera;
    int64_t frame = -1;
};
CacheSlot s_cache[16];

// Set once a layer script given as a script index has run: the
// single-object shortcut of the draw events ends then.
bool s_layerScriptRan = false;

void ActiveListUpdate()
{
    if (g_RoomDrawHooks.activeListUpdate != nullptr)
        g_RoomDrawHooks.activeListUpdate();
}

void ClearWindow()
{
    GR_Clear(0xFF000000u | GR_Window_GetColour());
}

bool Drawable(CInstance* inst)
{
    return (inst->m_instFlags & kDrawFlagMask) == IF_VISIBLE;
}

bool HasEvent(CInstance* inst, int type, int subtype)
{
    return inst->m_pObject != nullptr && inst->m_pObject->HasEvent(type, subtype);
}

CInstance* ActiveTail()
{
    if (g_pCurrentRoom == nullptr)
        return nullptr;
    CInstance* i = g_pCurrentRoom->ActiveHead();
    while (i != nullptr && i->m_pNextInRoom != nullptr)
        i = i->m_pNextInRoom;
    return i;
}

CCamera* DefaultOrTempCamera()
{
    CCamera* c = g_CM.GetCamera(DefaultCameraId);
    return c != nullptr ? c : g_CM.GetTempCamera();
}

GraphicsRoom* Room()
{
    return g_pGraphicsRoom;
}

CRoom* LayerRoom()
{
    return Room() != nullptr ? Room()->layerRoom : nullptr;
}

// Rooms of the older format draw without layers, whatever their entries
// held.
bool HasLayers()
{
    return g_WorldLayerModel && LayerRoom() != nullptr && LayerRoom()->m_pLayers != nullptr;
}

float LayerDepth(const CLayer& layer)
{
    return LayerForceDepth ? LayerForcedDepth : float(layer.depth);
}

}  // namespace

int g_LayerEffectEventType = -1;
int g_LayerEffectEventSubtype = -1;

namespace {

void* EffectHost(const CLayer& layer)
{
    return ValueKind(layer.effect) == VALUE_OBJECT ? layer.effect.pObj : nullptr;
}

void LayerBeginHooks(const CLayer& layer, int type, int subtype)
{
    void* host = EffectHost(layer);
    g_LayerEffectEventType = type;
    g_LayerEffectEventSubtype = subtype;
    if (layer.effectEnabled && host != nullptr && g_RoomDrawHooks.effectMethod != nullptr)
        g_RoomDrawHooks.effectMethod(host, "layer_begin", layer.id);
    if (layer.shader != -1 && g_RoomDrawHooks.shaderSet != nullptr)
        g_RoomDrawHooks.shaderSet(layer.shader);
    Layer_RunScript(layer.id, layer.beginScript, type, subtype);
}

void LayerEndHooks(const CLayer& layer, int type, int subtype)
{
    Layer_RunScript(layer.id, layer.endScript, type, subtype);
    if (layer.shader != -1 && g_RoomDrawHooks.shaderReset != nullptr)
        g_RoomDrawHooks.shaderReset();
    void* host = EffectHost(layer);
    g_LayerEffectEventType = type;
    g_LayerEffectEventSubtype = subtype;
    if (layer.effectEnabled && host != nullptr && g_RoomDrawHooks.effectMethod != nullptr)
        g_RoomDrawHooks.effectMethod(host, "layer_end", layer.id);
}

// The walks below run game code (draw events, layer scripts) that may create,
// destroy or re-depth layers and elements; records go back to their pools
// and may be reused at once. So each step remembers the id of the record it
// stands on and, after the code ran, goes on from it only when the record
// still carries that id (and, for an element, the same layer).

// The layer to visit after `layer` (toward smaller depths): its predecessor,
// or, when the layer went away while it was visited, the deepest layer
// nearer than the depth it had.
CLayer* NextNearer(CRoom* room, CLayer* layer, int32_t id, int32_t depth)
{
    if (layer->id == id)
        return layer->prev;
    CLayer* l = room->m_pLayersTail;
    while (l != nullptr && l->depth >= depth)
        l = l->prev;
    return l;
}

// Whether the walk may go on from an element after code ran.
bool StillThere(const CLayerElement* e, int32_t id, const CLayer* layer)
{
    return e->id == id && e->layer == layer;
}

CInstance* InstanceOf(const CLayerElement* e)
{
    return e->kind == LAYER_ELEMENT_INSTANCE ? static_cast<const CLayerInstanceElement*>(e)->instance : nullptr;
}

void DrawInstance(CInstance* inst)
{
    if (HasEvent(inst, EV_DRAW, EV_DRAW_NORMAL))
        PerformInstanceEvent(inst, inst, EV_DRAW, EV_DRAW_NORMAL);
    else if (g_RoomDrawHooks.drawInstanceSprite != nullptr)
        g_RoomDrawHooks.drawInstanceSprite(inst);
}

// The element walk of one layer for a draw event: instance elements from the
// head; anything else, or a deactivated instance, ends it.
void LayerEventWalk(CLayer* layer, int type, int subtype, bool* clear, bool* cleared)
{
    for (CLayerElement* e = layer->elementHead; e != nullptr;) {
        CInstance* inst = InstanceOf(e);
        if (inst == nullptr || (inst->m_instFlags & IF_DEACTIVATED) != 0)
            break;
        const int32_t id = e->id;
        if (Drawable(inst) && HasEvent(inst, type, subtype)) {
            if (*clear) {
                ClearWindow();
                *clear = false;
                *cleared = true;
            }
            PerformInstanceEvent(inst, inst, type, subtype);
            if (!StillThere(e, id, layer))
                break;
        }
        e = e->next;
    }
}

// The single-object shortcut: true when it decided the whole event.
bool DrawEventShortcut(int type, int subtype, bool* clear, bool* cleared)
{
    ObjectEventList* list = Object_EventList(type, subtype);
    if (list == nullptr || list->count == 0)
        return true;
    auto firstLive = [](CGameObject* o) -> CInstance* {
        if (o == nullptr || o->m_instances.head == nullptr)
            return nullptr;
        CInstance* i = o->m_instances.head->item;
        return i != nullptr && (i->m_instFlags & (IF_MARKED | IF_DEFERRED_DESTROY)) == 0 ? i : nullptr;
    };
    if (list->count > 1) {
        for (int k = 0; k < list->count; k++)
            if (firstLive(Object_Get(list->items[k])) != nullptr)
                return false;
        return true;
    }
    CGameObject* object = Object_Get(list->items[0]);
    CInstance* inst = firstLive(object);
    if (inst == nullptr)
        return true;
    if (object->m_instances.count > 1)
        return false;
    CLayer* layer = (inst->m_instFlags & IF_ON_LAYER) != 0 ? Layer_FindById(LayerRoom(), inst->m_layerId) : nullptr;
    if (layer == nullptr || !layer->visible)
        return true;
    const int32_t id = layer->id;
    LayerBeginHooks(*layer, type, subtype);
    GR_SetDepth(LayerDepth(*layer));
    if (Drawable(inst) && HasEvent(inst, type, subtype)) {
        if (*clear) {
            ClearWindow();
            *clear = false;
            *cleared = true;
        }
        PerformInstanceEvent(inst, inst, type, subtype);
    }
    if (layer->id == id)
        LayerEndHooks(*layer, type, subtype);
    return true;
}

bool TileMeetsRect(const GraphicsTile& t, const CullRect& r)
{
    float x0 = t.x, y0 = t.y, x1 = t.x + float(t.width) * t.xScale, y1 = t.y + float(t.height) * t.yScale;
    if (x1 < x0)
        std::swap(x0, x1);
    if (y1 < y0)
        std::swap(y0, y1);
    return x1 >= r.xmin && x0 <= r.xmax && y1 >= r.ymin && y0 <= r.ymax;
}

void DrawBackgrounds(const CullRect& rect, bool foregrounds)
{
    if (g_RoomDrawHooks.drawBackground == nullptr)
        return;
    for (const GraphicsBackgroundSlot& slot : Room()->backgrounds)
        if (slot.visible && slot.foreground == foregrounds)
            g_RoomDrawHooks.drawBackground(slot, rect);
}

// Rooms without layers: background slots, then three streams merged by
// depth, each from its greatest depth down (instances from the active list's
// tail, runtime tiles in their sorted order, particle systems), then the
// foreground slots. Particles go before an instance only when strictly
// deeper and before a tile when at least as deep; a tile goes before an
// instance only when strictly deeper.
void LegacyDraw(const CullRect& rect)
{
    GR_SetDepth(12000);
    DrawBackgrounds(rect, false);
    const std::vector<GraphicsTile>& tiles = Room()->tiles;
    size_t tile = 0;
    auto nextTile = [&] {
        while (tile < tiles.size() && !tiles[tile].visible)
            tile++;
    };
    CInstance* inst = ActiveTail();
    auto nextInstance = [&] {
        while (inst != nullptr && !Drawable(inst))
            inst = inst->m_pPrevInRoom;
    };
    float particle = 0;
    bool hasParticle = g_RoomDrawHooks.particleDepthBelow != nullptr &&
                       g_RoomDrawHooks.particleDepthBelow(INFINITY, &particle);
    nextTile();
    nextInstance();
    for (;;) {
        const bool hasTile = tile < tiles.size(), hasInst = inst != nullptr;
        if (hasParticle && (!hasInst || particle > inst->i_depth) && (!hasTile || particle >= tiles[tile].depth)) {
            GR_SetDepth(std::min(particle, 11000.0f));
            if (g_RoomDrawHooks.particleDrawAtDepth != nullptr)
                g_RoomDrawHooks.particleDrawAtDepth(particle);
            hasParticle = g_RoomDrawHooks.particleDepthBelow(particle, &particle);
        } else if (hasTile && (!hasInst || tiles[tile].depth > inst->i_depth)) {
            const GraphicsTile& t = tiles[tile++];
            GR_SetDepth(std::min(t.depth, 11000.0f));
            if (g_RoomDrawHooks.drawTile != nullptr && TileMeetsRect(t, rect))
                g_RoomDrawHooks.drawTile(t);
            nextTile();
        } else if (hasInst) {
            CInstance* drawn = inst;
            inst = inst->m_pPrevInRoom;
            GR_SetDepth(std::min(drawn->i_depth, 11000.0f));
            DrawInstance(drawn);
            nextInstance();
        } else {
            break;
        }
    }
    GR_SetDepth(-12000);
    DrawBackgrounds(rect, true);
    GR_SetDepth(-13000);
    GR_Batch_Flush();
}

void SortLegacyTiles(GraphicsRoom* room)
{
    if (g_RoomDrawHooks.sortTiles != nullptr) {
        g_RoomDrawHooks.sortTiles();
        return;
    }
    std::stable_sort(room->tiles.begin(), room->tiles.end(),
                     [](const GraphicsTile& a, const GraphicsTile& b) { return a.depth > b.depth; });
}

void SetViewport(int x, int y, int w, int h)
{
    GR_Core_SetViewport(x, y, w, h);
}

// Draws one visible view: into its surface when it names one that exists,
// else into its port of the application surface (or the window).
void DrawView(int slot, GraphicsRoomView& v)
{
    g_CurrentView = slot;
    const float savedScaleX = g_PortScaleX, savedScaleY = g_PortScaleY;
    CCamera* camera = nullptr;
    bool intoSurface = false;
    if (v.surfaceId != -1 && GR_Surface_Exists(v.surfaceId)) {
        GR_Batch_Flush();
        if (g_WorldLayerModel)
            g_CM.SetActiveCamera(v.cameraId);
        intoSurface = GR_Surface_SetTarget(0, v.surfaceId);
    }
    if (intoSurface) {
        g_ViewSurfaceTexture = GR_Texture_GetPlatformTexture(GR_Surface_GetTexture(v.surfaceId));
        SetViewport(0, 0, GR_Surface_GetWidth(v.surfaceId), GR_Surface_GetHeight(v.surfaceId));
    } else {
        SetViewport(int(float(v.portX) * g_PortScaleX), int(float(v.portY) * g_PortScaleY),
                    int(float(v.portWidth) * g_PortScaleX), int(float(v.portHeight) * g_PortScaleY));
    }
    if (g_WorldLayerModel) {
        camera = g_CM.SetActiveCamera(v.cameraId);
        if (camera != nullptr) {
            camera->RunBeginScript();
            camera->ApplyMatrices();
        }
    } else {
        GR_Core_SetView(v.viewX, v.viewY, v.viewWidth, v.viewHeight, v.angle);
    }
    DrawTheRoom(ViewCullRect);
    if (g_WorldLayerModel) {
        camera = g_CM.SetActiveCamera(v.cameraId);
        if (camera != nullptr)
            camera->RunEndScript();
        g_CM.SetActiveCamera(-1);
    }
    if (intoSurface) {
        GR_Surface_ResetTarget();
        g_ViewSurfaceTexture = nullptr;
    }
    g_PortScaleX = savedScaleX;
    g_PortScaleY = savedScaleY;
}

int SurfaceStackDepth()
{
    return g_RoomDrawHooks.surfaceStackDepth != nullptr ? g_RoomDrawHooks.surfaceStackDepth() : 0;
}

}  // namespace

bool Room_LayerScriptInstanceExists()
{
    return s_layerScriptRan;
}

bool Room_CreateDefaultCamera()
{
    DefaultCameraId = g_CM.CreateCamera()->id;
    return true;
}

void Camera_SetupRoomView(CCamera* camera, float x, float y, float w, float h, float angle)
{
    if (camera == nullptr)
        return;
    if (camera->Is2D()) {
        constexpr float eps = 0.00001f;
        for (CacheSlot& s : s_cache) {
            const CCamera& c = s.camera;
            if (s.frame >= 0 && std::fabs(c.viewX - x) <= eps && std::fabs(c.viewY - y) <= eps &&
                std::fabs(c.viewWidth - w) <= eps && std::fabs(c.viewHeight - h) <= eps &&
                std::fabs(c.angle - angle) <= eps) {
                s.frame = g_RoomDrawFrame;
                camera->CopyFrom(c);
                camera->viewChanged = false;
                camera->ApplyMatrices();
                return;
            }
        }
        camera->viewX = x;
        camera->viewY = y;
        camera->viewWidth = w;
        camera->viewHeight = h;
        camera->angle = angle;
        camera->RebuildOrtho(x + w / 2, y + h / 2);
        camera->ApplyMatrices();
        CacheSlot* slot = &s_cache[0];
        for (CacheSlot& s : s_cache) {
            if (s.frame < 0) {
                slot = &s;
                break;
            }
            if (s.frame < slot->frame)
                slot = &s;
        }
        slot->camera.CopyFrom(*camera);
        slot->frame = g_RoomDrawFrame;
        return;
    }
    camera->viewX = x;
    camera->viewY = y;
    camera->viewWidth = w;
    camera->viewHeight = h;
    camera->angle = angle;
    camera->RebuildPerspective(x + w / 2, y + h / 2);
    camera->ApplyMatrices();
    GR_SetCullRect(x, y, w, h, angle);
}

CCamera* GR_SetViewToCamera(float x, float y, float w, float h, float angle)
{
    CCamera* previous = g_CM.GetActiveCamera();
    CCamera* c = DefaultOrTempCamera();
    Camera_SetupRoomView(c, x, y, w, h, angle);
    g_CM.SetActiveCamera(c->id);
    return previous;
}

namespace {

void FollowViews(GraphicsRoom* room)
{
    for (int i = 0; i < 8; i++) {
        GraphicsRoomView& v = room->views[i];
        if (!v.visible)
            continue;
        if (g_WorldLayerModel) {
            g_CurrentView = i;
            if (CCamera* c = g_CM.GetCamera(v.cameraId))
                c->Update();
        } else {
            View_FollowTarget(v.object, v.viewWidth, v.viewHeight, float(v.borderX), float(v.borderY),
                              float(v.speedX), float(v.speedY), &v.viewX, &v.viewY);
        }
    }
}

}  // namespace

void Room_FollowViews()
{
    GraphicsRoom* room = Room();
    if (room == nullptr || !room->viewsEnabled)
        return;
    // A camera's update script sees its view as the current one; the steps
    // after the scroll phase see the view index they had.
    const int current = g_CurrentView;
    FollowViews(room);
    g_CurrentView = current;
}

void Room_UpdateViews()
{
    GraphicsRoom* room = Room();
    if (room == nullptr || !room->viewsEnabled) {
        for (int i = 0; i < 8; i++)
            GR_View_ClearPortMapping(i);
        return;
    }
    FollowViews(room);
    float left = 999999, top = 999999, right = -999999, bottom = -999999;
    for (int i = 0; i < 8; i++) {
        GR_View_ClearPortMapping(i);
        GraphicsRoomView& v = room->views[i];
        if (!v.visible)
            continue;
        float vx = v.viewX, vy = v.viewY, vw = v.viewWidth, vh = v.viewHeight, va = v.angle;
        if (g_WorldLayerModel) {
            if (CCamera* c = g_CM.GetCamera(v.cameraId)) {
                vx = c->viewX, vy = c->viewY, vw = c->viewWidth, vh = c->viewHeight, va = c->angle;
            }
        }
        GR_View_SetPortMapping(i, v.surfaceId, v.cameraId, float(v.portX), float(v.portY), float(v.portWidth),
                               float(v.portHeight), vx, vy, vw, vh, va);
        left = std::min(left, float(v.portX));
        top = std::min(top, float(v.portY));
        right = std::max(right, float(v.portX + v.portWidth));
        bottom = std::max(bottom, float(v.portY + v.portHeight));
    }
    // No visible port, or ports of zero extent: the scale stays 1.
    int aw, ah;
    GR_AppSurface_Size(&aw, &ah);
    g_PortScaleX = right > left ? float(aw) / (right - left) : 1.0f;
    g_PortScaleY = bottom > top ? float(ah) / (bottom - top) : 1.0f;
}

void DrawTheRoom(const CullRect& rect)
{
    const VMProfilerSection section(PROF_DRAW_THE_ROOM);
    ViewCullRect = rect;
    GR_Core_MarkMatricesDirty();
    GraphicsRoom* room = Room();
    if (room != nullptr) {
        if (room->showColour)
            GR_Device_Clear(0xFF000000u | (room->colour & 0xFFFFFFu), 0, 3, 1.0f);
        else if (room->clearDisplayBuffer)
            GR_Device_Clear(0, 0, 2, 1.0f);
    }
    Room_PerformDrawEvent(rect, EV_DRAW, EV_DRAW_BEGIN);
    ActiveListUpdate();
    if (HasLayers()) {
        Room_DrawLayers(rect);
        ActiveListUpdate();
    } else {
        LegacyDraw(rect);
    }
    Room_PerformDrawEvent(rect, EV_DRAW, EV_DRAW_END);
    ActiveListUpdate();
}

void Room_DrawInstance(CInstance* inst)
{
    DrawInstance(inst);
}

void Room_DrawLayers(const CullRect& rect)
{
    (void)rect;
    CRoom* room = LayerRoom();
    if (room == nullptr)
        return;
    void (*const drawElement)(CLayer*, CLayerElement*) = g_RoomDrawHooks.drawElement;
    for (CLayer* layer = room->m_pLayersTail; layer != nullptr;) {
        const int32_t id = layer->id, depth = layer->depth;
        if (layer->visible) {
            GR_SetDepth(LayerDepth(*layer));
            LayerBeginHooks(*layer, EV_DRAW, 0);
            // A layer released by its begin script has no elements left.
            for (CLayerElement* e = layer->id == id ? layer->elementHead : nullptr; e != nullptr;) {
                const int32_t elementId = e->id;
                if (e->kind == LAYER_ELEMENT_INSTANCE) {
                    CInstance* inst = InstanceOf(e);
                    if (inst != nullptr) {
                        // Deactivated instances' elements sit at the tail:
                        // the first one ends this layer's walk.
                        if ((inst->m_instFlags & IF_DEACTIVATED) != 0)
                            break;
                        // A sequence draws the instances it drives itself.
                        const uint32_t bySequence = IF_IN_SEQUENCE | IF_DRAWN_BY_SEQUENCE;
                        if (Drawable(inst) && (inst->m_instFlags & bySequence) != bySequence)
                            DrawInstance(inst);
                    }
                } else if (e->kind == LAYER_ELEMENT_PARTICLES && g_RoomDrawHooks.drawParticleSystem != nullptr) {
                    g_RoomDrawHooks.drawParticleSystem(static_cast<CLayerParticleElement*>(e)->systemIndex);
                } else if (drawElement != nullptr) {
                    drawElement(layer, e);
                }
                // Released or moved while it was drawn (a released layer's
                // elements are released with it): the layer's walk ends.
                if (!StillThere(e, elementId, layer))
                    break;
                e = e->next;
            }
            if (layer->id == id)
                LayerEndHooks(*layer, EV_DRAW, 0);
        }
        layer = NextNearer(room, layer, id, depth);
    }
    GR_Batch_Flush();
}

bool Room_PerformDrawEventWithClear(const CullRect& rect, int type, int subtype, bool clear)
{
    ViewCullRect = rect;
    GR_Core_MarkMatricesDirty();
    bool cleared = false;
    if (!HasLayers()) {
        for (CInstance* inst = ActiveTail(); inst != nullptr; inst = inst->m_pPrevInRoom) {
            if (!Drawable(inst) || !HasEvent(inst, type, subtype))
                continue;
            if (clear) {
                ClearWindow();
                clear = false;
                cleared = true;
            }
            PerformInstanceEvent(inst, inst, type, subtype);
        }
        return cleared;
    }
    if (!s_layerScriptRan && DrawEventShortcut(type, subtype, &clear, &cleared))
        return cleared;
    CRoom* room = LayerRoom();
    for (CLayer* layer = room->m_pLayersTail; layer != nullptr;) {
        const int32_t id = layer->id, depth = layer->depth;
        if (layer->visible) {
            LayerBeginHooks(*layer, type, subtype);
            GR_SetDepth(LayerDepth(*layer));
            if (layer->id == id)
                LayerEventWalk(layer, type, subtype, &clear, &cleared);
            if (layer->id == id)
                LayerEndHooks(*layer, type, subtype);
        }
        layer = NextNearer(room, layer, id, depth);
    }
    return cleared;
}

void Room_PerformDrawEvent(const CullRect& rect, int type, int subtype)
{
    Room_PerformDrawEventWithClear(rect, type, subtype, false);
}

void Layer_RunScript(int layerId, const RValue& value, int type, int subtype)
{
    (void)type, (void)subtype;
    RValue result;
    SetUndefined(&result);
    if (ValueKind(value) == VALUE_OBJECT && value.pObj != nullptr && value.pObj->m_kind == OBJECT_KIND_SCRIPTREF) {
        InvokeMethodObject(g_CM.ScratchInstance(), &result, value, 0, nullptr);
        ReleaseValue(&result);
        return;
    }
    const int32_t index = ValueToInt32(value);
    if (index == -1)
        return;
    s_layerScriptRan = true;
    CInstance* inst = Layer_ScriptHost();
    inst->m_instFlags |= IF_ON_LAYER;
    inst->m_layerId = layerId;
    ExecuteScript(index, inst, inst, 0, &result, nullptr);
    inst->m_instFlags &= ~IF_ON_LAYER;
    inst->m_layerId = -1;
    ReleaseValue(&result);
}

void Room_DrawApplicationSurface(int surface, int x, int y, int w, int h, bool keepAspect, bool setStates)
{
    GR_Batch_Flush();
    const int tex = GR_Surface_GetTexture(surface);
    if (tex < 0 || GR_Texture_GetPlatformTexture(tex) == nullptr)
        return;
    if (setStates) {
        // The surface replaces what lies under it: no depth test, blending or
        // alpha test; filtered as the game's texture-interpolation option says.
        RenderStateManager& rs = g_RenderStateManager;
        rs.PushStates();
        rs.SetRenderState(RS_ZEnable, 0);
        rs.SetRenderState(RS_AlphaBlendEnable, 0);
        rs.SetRenderState(RS_AlphaTestEnable, 0);
        const uint32_t filter = GR_Device_StartFlags().textureInterpolation ? 1u : 0u;
        rs.SetSamplerState(0, SS_MagFilter, filter);
        rs.SetSamplerState(0, SS_MinFilter, filter);
    }
    // Where it lands follows the rule the pointer mapping uses.
    int l, t, r, b;
    GR_Window_FitRect(GR_Surface_GetWidth(surface), GR_Surface_GetHeight(surface), x, y, w, h, keepAspect, &l, &t,
                      &r, &b);
    GR_Surface_DrawStretched(surface, 0xFFFFFF, float(l), float(t), float(r - l), float(b - t), 1.0f);
    GR_Batch_Flush();
    if (setStates) {
        g_AppSurfaceRect[0] = l, g_AppSurfaceRect[1] = t, g_AppSurfaceRect[2] = r, g_AppSurfaceRect[3] = b;
        g_RenderStateManager.PopStates(true);
    }
}

void GUI_Setup()
{
    const int W = Window_GetWidth(), H = Window_GetHeight();
    GR_Core_SetViewport(0, 0, W, H);
    float projection[16], view[16], world[16];
    Matrix_Ortho(projection, float(W), -(float(TargetYFlip) * float(H)), 1.0f, 32000.0f);
    for (int i = 0; i < 16; i++)
        view[i] = world[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    int aw, ah, l, t, r, b;
    GR_AppSurface_Size(&aw, &ah);
    GR_Window_GetAppSurfaceRect(&l, &t, &r, &b);
    const float sx = aw > 0 ? float(r - l) / float(aw) : 1.0f;
    const float sy = ah > 0 ? float(b - t) / float(ah) : 1.0f;
    const float ox = -float(r - l) / 2.0f, oy = -float(b - t) / 2.0f;
    world[0] = sx;
    world[5] = sy;
    world[12] = ox;
    world[13] = oy;
    world[14] = 16000.0f;
    GR_Core_SetMatrices(world, view, projection);
    GR_Core_MarkMatricesDirty();
    ViewCullRect = {std::floor((-float(W) / 2 - ox) / sx), std::floor((-float(H) / 2 - oy) / sy),
                    std::ceil((float(W) / 2 - ox) / sx), std::ceil((float(H) / 2 - oy) / sy)};
}

namespace {

// The cursor sprite at the pointer, in window pixels over everything, with
// sprite culling off while it draws.
void DrawCursor(int W, int H)
{
    if (g_RoomDrawHooks.cursorSprite == nullptr || g_RoomDrawHooks.drawCursor == nullptr)
        return;
    const int32_t sprite = g_RoomDrawHooks.cursorSprite();
    if (sprite < 0)
        return;
    float saved[16], world[16];
    GR_Core_GetMatrix(MATRIX_WORLD, saved);
    for (int i = 0; i < 16; i++)
        world[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    world[12] = -float(W) / 2;
    world[13] = -float(H) / 2;
    world[14] = 16000.0f;
    GR_Core_SetMatrix(MATRIX_WORLD, world);
    GR_Core_MarkMatricesDirty();
    const bool savedNoCulling = g_RoomDrawNoCulling;
    g_RoomDrawNoCulling = true;
    g_RoomDrawHooks.drawCursor(sprite, float(GR_Window_MouseX()), float(GR_Window_MouseY()));
    g_RoomDrawNoCulling = savedNoCulling;
    GR_Core_SetMatrix(MATRIX_WORLD, saved);
    GR_Core_MarkMatricesDirty();
}

// Step 2 of the frame: keeps the application surface (made, resized or freed)
// and answers whether the room draws into it this frame. Without a ready
// device (no window) the room draws straight into the window.
bool KeepApplicationSurface()
{
    AppSurfaceState& a = g_AppSurface;
    if (!a.inUse || !GR_Device_IsReady()) {
        if (!a.inUse) {
            a.width = Window_GetWidth();
            a.height = Window_GetHeight();
        }
        if (GR_Surface_Exists(AppSurfaceId))
            GR_Surface_Free(AppSurfaceId, true);
        AppSurfaceId = kNoAppSurface;
        a.inUseLastFrame = false;
        return false;
    }
    if (!a.inUseLastFrame && a.wantedWidth > 0 && a.wantedHeight > 0) {
        a.width = a.wantedWidth;
        a.height = a.wantedHeight;
    }
    const bool exists = GR_Surface_Exists(AppSurfaceId);
    if (!exists && a.resizePending) {
        // Made at the size asked for rather than made and then remade.
        a.width = a.resizeWidth;
        a.height = a.resizeHeight;
        a.resizePending = false;
    }
    if (a.width <= 0 || a.height <= 0) {
        // No size from the game's header: the window's.
        a.width = std::max(1, Window_GetWidth());
        a.height = std::max(1, Window_GetHeight());
    }
    if (!exists) {
        const int w = a.width, h = a.height;
        if (GR_Surface_CreateApplication(w, h) < 0) {
            // Drawn straight into the window this frame; the next one tries
            // again at the same size (not at the 1 x 1 a failed creation
            // leaves).
            a.width = w;
            a.height = h;
            a.inUseLastFrame = false;
            return false;
        }
        GR_Window_SetDrawSize(w, h);
    }
    if (a.resizePending) {
        a.resizePending = false;
        if (a.resizeWidth != a.width || a.resizeHeight != a.height) {
            const int w = a.resizeWidth, h = a.resizeHeight;
            if (GR_Surface_Resize(AppSurfaceId, w, h)) {
                a.width = w;
                a.height = h;
                GR_Window_SetDrawSize(w, h);
            } else if (!GR_Surface_Exists(AppSurfaceId)) {
                a.inUseLastFrame = false;
                return false;
            }
        }
    }
    a.inUseLastFrame = true;
    return true;
}

}  // namespace

void DrawRoom()
{
    g_RoomDrawFrame++;
    GraphicsRoom* room = Room();
    if (room == nullptr)
        return;
    const int W = Window_GetWidth(), H = Window_GetHeight();
    const bool intoSurface = KeepApplicationSurface();

    SetViewport(0, 0, W, H);
    if (g_WorldLayerModel) {
        GR_SetViewToCamera(0, 0, float(W), float(H), 0);
    } else {
        GR_Core_SetView(0, 0, float(W), float(H), 0);
    }
    g_PortScaleX = g_PortScaleY = 1.0f;

    const CullRect whole = ViewCullRect;
    const bool cleared = Room_PerformDrawEventWithClear(whole, EV_DRAW, EV_PRE_DRAW, room->clearDisplayBuffer);
    // The window clear the pre-draw walk did not do: now, or (drawing into
    // the application surface) once the surface is done.
    const bool clearLater = !cleared && room->clearDisplayBuffer && intoSurface;
    if (!cleared && room->clearDisplayBuffer && !intoSurface)
        ClearWindow();
    if (intoSurface)
        GR_Surface_SetTarget(0, AppSurfaceId);

    Room_UpdateViews();
    if (!HasLayers())
        SortLegacyTiles(room);

    if (room->viewsEnabled) {
        if (room->clearViewBackground)
            ClearWindow();
        for (int i = 0; i < 8; i++)
            if (room->views[i].visible)
                DrawView(i, room->views[i]);
        GR_Batch_Flush();
    } else {
        g_CurrentView = 0;
        GR_Batch_Flush();
        int aw, ah;
        GR_AppSurface_Size(&aw, &ah);
        SetViewport(0, 0, aw, ah);
        if (g_WorldLayerModel) {
            CCamera* c = DefaultOrTempCamera();
            Camera_SetupRoomView(c, 0, 0, float(room->width), float(room->height), 0);
            g_CM.SetActiveCamera(c->id);
            c->RunBeginScript();
            c->ApplyMatrices();
            DrawTheRoom(ViewCullRect);
            DefaultOrTempCamera()->RunEndScript();
            g_CM.SetActiveCamera(-1);
        } else {
            GR_Core_SetView(0, 0, float(room->width), float(room->height), 0);
            DrawTheRoom(ViewCullRect);
        }
    }

    // The application surface's own entry: a script's targets left above it
    // are the unbalanced stack reported below.
    if (intoSurface && GR_Surface_GetTarget() == AppSurfaceId && SurfaceStackDepth() == 1)
        GR_Surface_ResetTarget();

    SetViewport(0, 0, W, H);
    GR_Core_SetView(0, 0, float(W), float(H), 0);
    g_PortScaleX = g_PortScaleY = 1.0f;
    if (clearLater)
        ClearWindow();

    Room_PerformDrawEvent(ViewCullRect, EV_DRAW, EV_POST_DRAW);
    ActiveListUpdate();

    if (SurfaceStackDepth() > 0) {
        // Unwound after the report: a stack left full would fail every
        // later frame as well.
        for (int guard = 0; SurfaceStackDepth() > 0 && guard < 1024; guard++) {
            if (g_RoomDrawHooks.surfaceResetTarget == nullptr)
                break;
            g_RoomDrawHooks.surfaceResetTarget();
        }
        g_CurrentView = 0;
        RaiseRuntimeError("Unbalanced surface stack. You MUST use surface_reset_target() for each set.");
        return;
    }
    g_PortScaleX = g_PortScaleY = 1.0f;
    if (g_WorldLayerModel)
        GR_SetDepth(0);

    if (g_AppSurface.drawEnabled && intoSurface)
        Room_DrawApplicationSurface(AppSurfaceId, 0, 0, W, H, g_AppSurface.keepAspect, true);

    // The GUI's world transform holds for the GUI events only: left in place,
    // the next frame's room would be drawn shifted by half the window.
    float roomWorld[16];
    GR_Core_GetMatrix(MATRIX_WORLD, roomWorld);
    GUI_Setup();
    // A surface reset that empties the stack during these events sets the
    // GUI view up again.
    g_RoomDrawingGUI = true;
    Room_PerformDrawEvent(ViewCullRect, EV_DRAW, EV_GUI_BEGIN);
    ActiveListUpdate();
    Room_PerformDrawEvent(ViewCullRect, EV_DRAW, EV_DRAW_GUI);
    ActiveListUpdate();
    Room_PerformDrawEvent(ViewCullRect, EV_DRAW, EV_GUI_END);
    ActiveListUpdate();
    g_RoomDrawingGUI = false;
    GR_Core_SetMatrix(MATRIX_WORLD, roomWorld);
    GR_Core_MarkMatricesDirty();
    DrawCursor(W, H);
    g_CurrentView = 0;
}
