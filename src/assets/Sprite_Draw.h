// Sprite drawing: every drawing of a sprite frame goes through DrawSpriteFrame
// or a CSprite drawing member (Sprite_Class.h). They pick the frame, cull
// against the view and hand the frame to the textured-quad writers of the
// graphics core, which write it into the vertex batch.
//
// Frames wrap by the frame count (a negative remainder raised by the count).
// Culling uses the sprite's cull radius scaled by the larger scale against
// the world culling rectangle; the room drawing's switch turns it off, and a
// sprite outside the view is still drawn in the layered format under an
// active camera that is not a plain 2D one (the rectangle does not describe
// what such a camera sees). Main thread only (the drawing phase).
#pragma once

#include <cstdint>

class CSprite;
class CInstance;

// The sprite's frame floor(frame) at (x, y) with a colour (0xBBGGRR), scales,
// an angle in degrees and an alpha 0..1. A negative frame draws nothing when
// the sprite has a sequence.
void DrawSpriteFrame(CSprite* sprite, uint32_t colour, float frame, float x, float y, float xScale, float yScale,
                     float angle, float alpha);

// The instance whose skeleton is being drawn (set by the instance drawers
// around a skeleton draw), else null.
extern CInstance* g_SkeletonCurrentInstance;

// Installs the room drawing's default instance drawer and cursor drawer.
void Sprite_InstallDrawHooks();
