// Textured quads: how images of the texture table and texture-page entries
// reach the vertex batch. Every quad is 24-byte vertices {u, v, colour, x, y,
// z}; writers by texture id draw nothing until the texture is ready, writers
// by entry draw with whatever record GR_Texture_Get lends. Angles are radians.
#pragma once

#include <cstdint>

struct PlatformTexture;
struct TPageEntry;

// What the quads take from the graphics core: the drawing depth, the draw
// alpha, the four corner colours of a colour and alpha, the view's culling
// rectangle and whether the active camera switches entry tiling off. The
// defaults (depth 0, alpha 1, the colour with its alpha byte on every corner,
// the bound target's rectangle, tiling on) stand until the core installs its
// own.
struct TextureQuadHooks {
    float (*drawDepth)();
    float (*drawAlpha)();
    void (*quadColours)(uint32_t colour, float alpha, uint32_t out[4]);
    void (*viewCullRect)(float* left, float* top, float* right, float* bottom);
    bool (*tilingOff)();
};
extern TextureQuadHooks g_TextureQuadHooks;

bool GR_Texture_Draw(int id, float x, float y);
bool TPageEntry_Draw(TPageEntry* entry, float x, float y);
bool GR_Texture_DrawExt(int id, uint32_t colour, float xOrigin, float yOrigin, float x, float y, float xScale,
                        float yScale, float angle, float alpha);
bool TPageEntry_DrawExt(TPageEntry* entry, uint32_t colour, float xOrigin, float yOrigin, float x, float y,
                        float xScale, float yScale, float angle, float alpha);
bool GR_Texture_DrawPart(int id, uint32_t colour, float left, float top, float width, float height, float x, float y,
                         float xScale, float yScale, float angle, float alpha);
bool TPageEntry_DrawPart(TPageEntry* entry, uint32_t colour, float left, float top, float width, float height,
                         float x, float y, float xScale, float yScale, float angle, float alpha);
bool GR_Texture_DrawGeneral(int id, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left, float top,
                            float width, float height, float x, float y, float xScale, float yScale, float angle,
                            float alpha);
bool TPageEntry_DrawGeneral(TPageEntry* entry, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left,
                            float top, float width, float height, float x, float y, float xScale, float yScale,
                            float angle, float alpha);
bool GR_Texture_DrawTiled(int id, bool horizontal, bool vertical, uint32_t colour, float xOrigin, float yOrigin,
                          float x, float y, float xScale, float yScale, float viewX, float viewY, float viewWidth,
                          float viewHeight, float alpha);
bool TPageEntry_DrawTiled(TPageEntry* entry, bool horizontal, bool vertical, uint32_t colour, float xOrigin,
                          float yOrigin, float x, float y, float xScale, float yScale, float alpha);
// The entry's source rectangle onto four points (top-left, top-right,
// bottom-right, bottom-left).
bool GR_Texture_DrawPos(TPageEntry* entry, uint32_t colour, float x1, float y1, float x2, float y2, float x3,
                        float y3, float x4, float y4, float alpha);
// One quad of a platform texture with given corners, colours and UVs.
void GR_Texture_CopyQuad(PlatformTexture* texture, const uint32_t colours[4], const float corners[8], float u0,
                         float v0, float u1, float v1);
bool GR_Texture_DrawStretchedColour(int id, uint32_t colour, float x, float y, float width, float height,
                                    float alpha);
