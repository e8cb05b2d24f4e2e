// Point, rectangle, triangle and circle tests in single precision, as the
// game's geometry built-ins answer them (and the vector sprites' hit test).
//
// Rules kept on purpose:
// - a point on the edge from the second to the third triangle vertex is
//   outside (u + v < 1), on the other two edges inside; a degenerate
//   triangle contains nothing;
// - point-in-rectangle and rectangle-in-circle take the corners as given
//   (x1 > x2 contains nothing); rectangle-in-rectangle normalises both;
// - a rectangle that only touches a triangle is apart from it.
//
// Pure functions; any thread.
#pragma once

bool PointInRectangle(float px, float py, float x1, float y1, float x2, float y2);
bool PointInTriangle(float px, float py, float x1, float y1, float x2, float y2, float x3, float y3);
bool PointInCircle(float px, float py, float cx, float cy, float radius);

// 0 apart, 1 the first shape wholly inside the second, 2 overlapping.
int RectangleInRectangle(float sx1, float sy1, float sx2, float sy2, float dx1, float dy1, float dx2, float dy2);
int RectangleInTriangle(float sx1, float sy1, float sx2, float sy2, float x1, float y1, float x2, float y2, float x3,
                        float y3);
int RectangleInCircle(float sx1, float sy1, float sx2, float sy2, float cx, float cy, float radius);
