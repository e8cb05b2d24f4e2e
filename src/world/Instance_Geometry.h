// Instance geometry: the bounding box in i_bbox (recomputed only while flag
// 0x8 says it is stale), the oriented box of sprites with rotated bounds,
// and the collision tests of points, rectangles, ellipses, lines and other
// instances. Each test goes from cheap to dear: the box, then the oriented
// box, then the sprite mask.
//
// Rounding (option bit 27): boxes hold whole numbers with right and bottom
// the inclusive last pixel; without it, exact edges.
//
// Main thread only.
#pragma once

#include <cstdint>

class CInstance;
class WorldSprite;

// An oriented box: four corners (x, y) in order around the box.
struct OrientedBox {
    float x[4];
    float y[4];
};

// Separating axes; touching counts as apart.
bool OrientedBox_Overlaps(const OrientedBox& a, const OrientedBox& b);
bool OrientedBox_ContainsPoint(const OrientedBox& box, float px, float py);
bool OrientedBox_OverlapsEllipse(const OrientedBox& box, float cx, float cy, float halfWidth, float halfHeight);
bool OrientedBox_OverlapsLine(const OrientedBox& box, float x1, float y1, float x2, float y2);

// The sprite of i_maskindex when 0 or more, else of i_spriteindex; null when none.
WorldSprite* Instance_MaskSprite(const CInstance* instance);
// Whether boxes are rounded to whole pixels (option bit 27).
bool Geometry_Rounding();
