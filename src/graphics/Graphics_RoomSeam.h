// What room drawing, cameras and window coordinates read of the current
// room: its size, colour and clear flags, its eight views and its layers with
// their elements.
//
// Rooms live in the game world (CRoom), which is built beside this unit; the
// graphics side reads them through this record, which the room unit fills
// (g_pGraphicsRoom points at the current room's record, null when there is
// none; tests may fill a record by hand). Layered rooms are drawn from the
// world room's own layer and element lists. Older-format rooms (no layers)
// merge their active instances (through World's current-room lists), their
// runtime tiles and particle systems by depth. The element drawers (sprites,
// backgrounds, tiles, particles, sequences), the cursor sprite, layer shaders
// and effect hosts are hooks that their units install; null hooks draw
// nothing.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "script/Code_Value.h"

class CInstance;
class CRoom;
struct CLayer;
struct CLayerElement;

int GR_Surface_StackDepth();
bool GR_Surface_ResetTarget();

struct GraphicsRoomView {
    bool visible = false;
    float viewX = 0, viewY = 0, viewWidth = 640, viewHeight = 480, angle = 0;
    int32_t portX = 0, portY = 0, portWidth = 640, portHeight = 480;
    int32_t borderX = 32, borderY = 32;
    int32_t speedX = -1, speedY = -1;
    int32_t object = -1;      // followed object or instance id (older format)
    int32_t cameraId = -1;    // layered format
    int32_t surfaceId = -1;   // -1: the view draws to the application surface
};

// An older-format room's background slot and runtime tile, as drawing reads
// them.
struct GraphicsBackgroundSlot {
    bool visible = false;
    bool foreground = false;
    int32_t index = -1;
    float x = 0, y = 0;
    bool tileX = true, tileY = true;
    float xScale = 1, yScale = 1;
    uint32_t blend = 0xFFFFFF;
    float alpha = 1;
};

struct GraphicsTile {
    float x = 0, y = 0;
    int32_t background = 0, sourceX = 0, sourceY = 0, width = 0, height = 0;
    float depth = 0;
    int32_t id = 0;
    float xScale = 1, yScale = 1;
    uint32_t blend = 0xFFFFFF;
    float alpha = 1;
    bool visible = true;
};

struct GraphicsRoom {
    int32_t width = 640, height = 480;
    uint32_t colour = 0;  // 0xBBGGRR
    bool showColour = true;
    bool clearDisplayBuffer = true;
    bool clearViewBackground = false;
    bool viewsEnabled = false;
    bool persistent = false;
    GraphicsRoomView views[8];
    // The room whose layer list drawing walks (ascending depth, read live:
    // never copied); null, or a room without layers, for the older format.
    CRoom* layerRoom = nullptr;
    // Older-format rooms: background slots and runtime tiles (drawing sorts
    // the tiles by descending depth).
    GraphicsBackgroundSlot backgrounds[8];
    std::vector<GraphicsTile> tiles;
};

// The current room's record; null when there is none.
extern GraphicsRoom* g_pGraphicsRoom;

inline const GraphicsRoom* GR_RoomSeam_Current()
{
    return g_pGraphicsRoom;
}

// The current room's size; false without a room.
inline bool GR_RoomSeam_CurrentSize(int* w, int* h)
{
    if (g_pGraphicsRoom == nullptr)
        return false;
    *w = g_pGraphicsRoom->width;
    *h = g_pGraphicsRoom->height;
    return true;
}

// The current room's size, 1 x 1 without a room.
inline void GR_RoomSeam_Size(int* w, int* h)
{
    if (!GR_RoomSeam_CurrentSize(w, h)) {
        *w = 1;
        *h = 1;
    }
}

// The drawers and hooks of units not built yet; each may be null.
struct RoomDrawHooks {
    // Element drawers by kind (sprites, backgrounds, tiles, tile maps,
    // particles, sequences): one function over the element of the layer.
    void (*drawElement)(CLayer* layer, CLayerElement* element) = nullptr;
    // Default drawing of an instance without a draw event (its sprite).
    void (*drawInstanceSprite)(CInstance* instance) = nullptr;
    // Layer shader selection and reset (shader_set / shader_reset).
    void (*shaderSet)(int32_t shader) = nullptr;
    void (*shaderReset)() = nullptr;
    // An effect host's method ("layer_begin" / "layer_end") with the layer id.
    void (*effectMethod)(void* host, const char* method, int32_t layerId) = nullptr;
    // The surface stack: its depth and the reset of one level (the surface
    // unit's by default).
    int (*surfaceStackDepth)() = GR_Surface_StackDepth;
    void (*surfaceResetTarget)() = [] { GR_Surface_ResetTarget(); };
    // The active-list update after each draw event.
    void (*activeListUpdate)() = nullptr;
    // Older-format rooms: sorts the room's runtime tiles by descending depth
    // (the world's list, then the record); null sorts the record alone.
    void (*sortTiles)() = nullptr;
    // Older-format drawers (backgrounds and tiles come with the background
    // unit): a background slot over the culling rectangle; a tile whose
    // rectangle meets the culling rectangle (the drawer skips a tile whose
    // background does not exist).
    void (*drawBackground)(const GraphicsBackgroundSlot& slot, const struct CullRect& rect) = nullptr;
    void (*drawTile)(const GraphicsTile& tile) = nullptr;
    // Particle systems of older-format rooms (the particle unit): the
    // greatest depth of a visible system strictly below `above` (false when
    // none), and the drawing of every system at a depth.
    bool (*particleDepthBelow)(float above, float* depth) = nullptr;
    void (*particleDrawAtDepth)(float depth) = nullptr;
    // A particle-system element of a layer (the particle unit): draws the
    // system of that index. Null leaves the element to drawElement.
    void (*drawParticleSystem)(int32_t system) = nullptr;
    // The cursor sprite (cursor_sprite, -1 none) and its drawing at a window
    // position (the sprite unit; false when the sprite does not exist).
    int32_t (*cursorSprite)() = nullptr;
    bool (*drawCursor)(int32_t sprite, float x, float y) = nullptr;
};
extern RoomDrawHooks g_RoomDrawHooks;
