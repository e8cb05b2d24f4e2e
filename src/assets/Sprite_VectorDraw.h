// Vector sprite shapes: one display object of a vector frame into the vertex
// batch. The shapes arrive triangulated in the game file; drawing transforms
// their points into fixed scratch arrays (no allocation while drawing),
// colours them through the object's colour transform and writes fill and
// line triangles, with optional anti-aliasing fringes, as solid, gradient or
// bitmap fills. Main thread only (the scratch arrays are shared).
#pragma once

#include <cstdint>

class CSprite;
struct VectorDisplayObject;
struct VectorMatrix;

// Points of one polygon set's array at most; a larger array prints the
// too-many line and the set (or its lines) is skipped.
constexpr int32_t kVectorMaxPoints = 65536;

// A colour record {red, green, blue, alpha} of 0..255 each.
struct VectorColour {
    int32_t c[4];
};

// Draws one display object with the frame's object and gradient matrices
// (row vectors, twentieths of a pixel into room pixels), the caller's colour
// and fringe colour and whether anti-aliasing fringes are drawn.
void VectorShape_DrawObject(const CSprite* sprite, const VectorDisplayObject& object, const VectorMatrix& objectMatrix,
                            const VectorMatrix& gradientMatrix, const VectorColour& colour,
                            const VectorColour& fringeColour, bool antialias);

// The product a x b (a applied first, row vectors).
VectorMatrix VectorMatrix_Multiply(const VectorMatrix& a, const VectorMatrix& b);
