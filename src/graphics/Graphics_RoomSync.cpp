// The graphics record of the current room (see Graphics_RoomSync.h).
#include "graphics/Graphics_RoomSync.h"

#include <algorithm>
#include <cstdint>

#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_Window.h"
#include "world/Instance_Class.h"
#include "world/Room_Class.h"
#include "world/Room_Start.h"

namespace {

// The record g_pGraphicsRoom points at while a room is current, and the
// values both sides agreed on at the previous sync.
GraphicsRoom s_room;
// Holds the values both sides had after the previous sync; Merge compares each side against it to
// tell which side changed since then.
GraphicsRoom s_agreed;
// Together with s_syncedIndex, identifies the room last synced; a change in either makes the next
// sync fresh.
const CRoom* s_syncedRoom = nullptr;
int32_t s_syncedIndex = -1;

// One field: the world's change wins, then the graphics side's.
template <typename T>
void Merge(T& world, T& graphics, T& agreed, bool fresh)
{
    // A three-way merge. With agreed width 640: if the world now says 800, the record takes 800;
    // if only the record says 1024, the world takes 1024; if both changed, the world's value wins.
    // A fresh sync always copies the world's value into the record.
    if (fresh || !(world == agreed))
        graphics = world;
    else if (!(graphics == agreed))
        world = graphics;
    // After either branch the world and the record hold the same value, so that value becomes the
    // new agreed one.
    agreed = world;
}

// Merges every view field the same way; the world's followed object maps to the record's object
// field.
void MergeView(RoomViewSlot& w, GraphicsRoomView& g, GraphicsRoomView& a, bool fresh)
{
    Merge(w.visible, g.visible, a.visible, fresh);
    Merge(w.viewX, g.viewX, a.viewX, fresh);
    Merge(w.viewY, g.viewY, a.viewY, fresh);
    Merge(w.viewWidth, g.viewWidth, a.viewWidth, fresh);
    Merge(w.viewHeight, g.viewHeight, a.viewHeight, fresh);
    Merge(w.angle, g.angle, a.angle, fresh);
    Merge(w.portX, g.portX, a.portX, fresh);
    Merge(w.portY, g.portY, a.portY, fresh);
    Merge(w.portWidth, g.portWidth, a.portWidth, fresh);
    Merge(w.portHeight, g.portHeight, a.portHeight, fresh);
    Merge(w.borderX, g.borderX, a.borderX, fresh);
    Merge(w.borderY, g.borderY, a.borderY, fresh);
    Merge(w.speedX, g.speedX, a.speedX, fresh);
    Merge(w.speedY, g.speedY, a.speedY, fresh);
    Merge(w.followed, g.object, a.object, fresh);
    Merge(w.cameraId, g.cameraId, a.cameraId, fresh);
    Merge(w.surfaceId, g.surfaceId, a.surfaceId, fresh);
}

// The older-format drawing's background slots and runtime tiles: read-only
// on this side, copied at every sync.
void CopyLegacy(const CRoom* room)
{
    for (int k = 0; k < 8; ++k) {
        GraphicsBackgroundSlot& g = s_room.backgrounds[k];
        const RoomBackgroundSlot* w = room->m_pBackgrounds[k];
        // A slot without a world background is reset to the defaults, so the record keeps no stale
        // slot from an earlier room.
        if (w == nullptr) {
            g = GraphicsBackgroundSlot{};
            continue;
        }
        g = {w->visible, w->foreground, w->index, w->x, w->y, w->tileX, w->tileY, w->xScale, w->yScale, w->blend,
             w->alpha};
    }
    // The record's tile list takes the world list's length and order; tiles beyond it are dropped.
    s_room.tiles.resize(room->m_tiles.size());
    for (size_t i = 0; i < room->m_tiles.size(); ++i) {
        const RoomTile& t = room->m_tiles[i];
        s_room.tiles[i] = {t.x,     t.y,  t.background, t.sourceX, t.sourceY,           t.width, t.height,
                           t.depth, t.id, t.xScale,     t.yScale,  uint32_t(t.blend), t.alpha, t.visible};
    }
}

} // namespace

// Works only while the record is the published one; it sorts the world's tiles first, then
// recopies them, so the record shows the new order.
void Graphics_SortRoomTiles()
{
    CRoom* room = Room_Current();
    if (room == nullptr || g_pGraphicsRoom != &s_room)
        return;
    room->SortTilesByDepth();
    CopyLegacy(room);
}

void Graphics_ForgetRoom()
{
    // Clearing the markers makes the next sync fresh, so the world's values overwrite the whole
    // record.
    s_syncedRoom = nullptr;
    s_syncedIndex = -1;
}

void Graphics_SyncRoom()
{
    CRoom* room = Room_Current();
    if (room == nullptr) {
        // Without a room, drawing sees no record, and the next room always syncs fresh.
        g_pGraphicsRoom = nullptr;
        s_room.layerRoom = nullptr;
        Graphics_ForgetRoom();
        return;
    }
    // Fresh when the room object or its index differs from the last sync, for example when a
    // different room becomes current.
    const bool fresh = room != s_syncedRoom || RoomCurrentIndex != s_syncedIndex;
    s_syncedRoom = room;
    s_syncedIndex = RoomCurrentIndex;
    Merge(room->m_width, s_room.width, s_agreed.width, fresh);
    Merge(room->m_height, s_room.height, s_agreed.height, fresh);
    Merge(room->m_colour, s_room.colour, s_agreed.colour, fresh);
    Merge(room->m_showColour, s_room.showColour, s_agreed.showColour, fresh);
    Merge(room->m_clearDisplayBuffer, s_room.clearDisplayBuffer, s_agreed.clearDisplayBuffer, fresh);
    Merge(room->m_clearBeforeViews, s_room.clearViewBackground, s_agreed.clearViewBackground, fresh);
    Merge(room->m_viewsEnabled, s_room.viewsEnabled, s_agreed.viewsEnabled, fresh);
    Merge(room->m_persistent, s_room.persistent, s_agreed.persistent, fresh);
    for (int k = 0; k < 8; ++k) {
        // A missing world view is only hidden; its agreed values stay as they were.
        if (room->m_pViews[k] != nullptr)
            MergeView(*room->m_pViews[k], s_room.views[k], s_agreed.views[k], fresh);
        else
            s_room.views[k].visible = false;
    }
    s_room.layerRoom = room;
    CopyLegacy(room);
    // The pointer is published only after every field is filled.
    g_pGraphicsRoom = &s_room;
}

void Room_UpdateWindowSize()
{
    const CRoom* room = Room_Current();
    if (room == nullptr)
        return;
    int64_t wantW = room->m_width, wantH = room->m_height;
    // With views on, the size is the furthest right and bottom port edge over the visible views,
    // at least 8: ports (0,0,640,480) and (640,0,320,240) give 960 x 480.
    if (room->m_viewsEnabled) {
        // Edges in 64 bits: ports come from the data file and saved games.
        wantW = wantH = 8;
        for (const RoomViewSlot* view : room->m_pViews) {
            if (view == nullptr || !view->visible)
                continue;
            wantW = std::max(wantW, int64_t(view->portX) + view->portWidth);
            wantH = std::max(wantH, int64_t(view->portY) + view->portHeight);
        }
    }
    // Capping at INT32_MAX before the cast keeps very large edge sums from wrapping.
    int w = static_cast<int>(std::min<int64_t>(wantW, INT32_MAX));
    int h = static_cast<int>(std::min<int64_t>(wantH, INT32_MAX));
    GR_Core_ClampToDisplay(&w, &h);
    // The draw size is set only when it changed.
    if (w != GR_Window_GetDrawWidth() || h != GR_Window_GetDrawHeight())
        GR_Window_SetDrawSize(w, h);
    // The application surface takes the room's size in its next frame.
    if (w != g_AppSurface.width || h != g_AppSurface.height)
        GR_AppSurface_RequestResize(w, h);
}
