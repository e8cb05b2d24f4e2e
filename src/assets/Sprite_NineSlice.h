// Nine-slice settings of a sprite: four insets cut each frame into a 3 x 3
// grid of corners, edges and centre; drawn at a size, the corners keep their
// own size and the edges and centre are stretched or tiled to fill it.
//
// The settings are a collected script object (class "NineSlice") with six
// script properties; sprites reach it through their collector proxy
// (Sprite_GCProxy), which keeps it alive while a sprite refers to it.
// Several sprites may share one object: its geometry cache then follows the
// sprite drawn last. Main thread only (drawing and the properties).
#pragma once

#include <cstdint>
#include <vector>

#include "script/Code_Object.h"

class CSprite;

// Tile modes of the five slices (left, top, right and bottom edges, centre).
enum NineSliceMode : int32_t {
    NINESLICE_STRETCH = 0,
    NINESLICE_REPEAT = 1,
    NINESLICE_MIRROR = 2,
    NINESLICE_ONCE = 3,  // also every value other than 0, 1, 2 and 4
    NINESLICE_HIDE = 4,
};

class CNineSliceData final : public VXObjectBase {
public:
    CNineSliceData();
    ~CNineSliceData() override;

    // The insets, switch and modes of another object; the cache is rebuilt.
    void CopySettings(const CNineSliceData& from);

    // The triangles of frame n at a target size (negative mirrors) into the
    // cache, relative to the frame's top-left; clears dirty.
    void BuildGeometry(int32_t frame, const CSprite* sprite, float width, float height);
    // The cached triangles at (x, y), turned by angle (degrees) about the
    // origin; ignoreOrigin places the top-left at (x, y).
    void DrawGeometry(uint32_t colour, const CSprite* sprite, bool ignoreOrigin, float x, float y, float angle,
                      float alpha);
    // Frame n at a target size: nine stretched quads when every mode is
    // stretch, else the cached geometry (rebuilt when it is not that frame,
    // size and sprite, or dirty).
    void DrawFrame(uint32_t colour, int32_t frame, const CSprite* sprite, bool ignoreOrigin, float x, float y,
                   float width, float height, float angle, float alpha);
    bool AllStretch() const;

    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool enabled = false;
    int32_t tileMode[5] = {0, 0, 0, 0, 0};
    bool dirty = true;
    // The cache: what it was built for, the origin scaled to that size, and
    // three positions (pairs) per triangle with one texture pair each.
    float cachedWidth = 0.0f, cachedHeight = 0.0f;
    int32_t cachedSprite = -1, cachedFrame = -1;
    float originOffsetX = 0.0f, originOffsetY = 0.0f;
    std::vector<float> positions, uvs;
};

// The grid lines of a stretched nine-slice frame: columns X and rows Y
// relative to (x, y) before the origin, signed as the target size, and the
// texture coordinates U and V of the same lines.
struct NineSliceGrid {
    float x[4], y[4], u[4], v[4];
};
// False when the frame has no texture to draw with.
bool NineSlice_StretchGrid(const CNineSliceData& data, int32_t frame, const CSprite* sprite, float width,
                           float height, NineSliceGrid* grid);

// Keeps a sprite's nine-slice object reachable: a collector root that greys
// the object while the sprite refers to it.
class Sprite_GCProxy final : public VXObjectBase {
public:
    explicit Sprite_GCProxy(CSprite* sprite);
    ~Sprite_GCProxy() override;
    bool Mark(uint32_t* visited, int32_t visitedBits) override;
    // Forgets the sprite and leaves the proxy to the collector.
    void Detach();

private:
    CSprite* m_sprite;
};

// The module's end: nothing (the objects belong to the collector).
void NineSlice_End();
// Forgets the class prototype (a new game makes its own).
void NineSlice_ResetPrototype();

// The script properties, by name ("left", "top", "right", "bottom",
// "enabled", "tilemode"), as the class's property table holds them.
const BuiltinPropertyRow* NineSlice_PropertyRows(int32_t* count);
