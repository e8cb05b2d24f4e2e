/*
 * Answers containment and overlap questions between points, rectangles, triangles and circles in
 * single precision. The rectangle-in-triangle test counts corners through PointInTriangle and
 * falls back to a separating-axis check only when no corner is inside.
 */
#include "foundation/Support_Geometry.h"

#include <algorithm>
#include <cmath>

bool PointInRectangle(float px, float py, float x1, float y1, float x2, float y2)
{
    return x1 <= px && px <= x2 && y1 <= py && py <= y2;
}

bool PointInTriangle(float px, float py, float x1, float y1, float x2, float y2, float x3, float y3)
{
    // Barycentric weights of the third (u) and second (v) vertex.
    const float v0x = x3 - x1, v0y = y3 - y1;
    const float v1x = x2 - x1, v1y = y2 - y1;
    const float v2x = px - x1, v2y = py - y1;
    const float d00 = v0x * v0x + v0y * v0y;
    const float d01 = v0x * v1x + v0y * v1y;
    const float d02 = v0x * v2x + v0y * v2y;
    const float d11 = v1x * v1x + v1y * v1y;
    const float d12 = v1x * v2x + v1y * v2y;
    const float denominator = d00 * d11 - d01 * d01;
    if (denominator == 0.0f)
        return false;
    // Example: triangle (0,0), (1,0), (0,1) and point (0.25, 0.25) give d00 and d11 1, d01 0, d02
    // and d12 0.25, so u and v are 0.25 and the point is inside; (0.5, 0.5) gives u + v = 1 and is
    // outside.
    const float u = (d11 * d02 - d01 * d12) / denominator;
    const float v = (d00 * d12 - d01 * d02) / denominator;
    return u >= 0.0f && v >= 0.0f && u + v < 1.0f;
}

bool PointInCircle(float px, float py, float cx, float cy, float radius)
{
    const float dx = px - cx, dy = py - cy;
    // A point at exactly the radius counts as inside.
    return std::sqrt(dx * dx + dy * dy) <= radius;
}

int RectangleInRectangle(float sx1, float sy1, float sx2, float sy2, float dx1, float dy1, float dx2, float dy2)
{
    const float sl = std::min(sx1, sx2), sr = std::max(sx1, sx2), st = std::min(sy1, sy2), sb = std::max(sy1, sy2);
    const float dl = std::min(dx1, dx2), dr = std::max(dx1, dx2), dt = std::min(dy1, dy2), db = std::max(dy1, dy2);
    // Containment comes first because a contained rectangle also passes the overlap test; that
    // test uses <=, so (0,0)-(1,1) and (1,0)-(2,1), sharing only an edge, return 2.
    if (sl >= dl && sr <= dr && st >= dt && sb <= db)
        return 1;
    if (sl <= dr && sr >= dl && st <= db && sb >= dt)
        return 2;
    return 0;
}

int RectangleInTriangle(float sx1, float sy1, float sx2, float sy2, float x1, float y1, float x2, float y2, float x3,
                        float y3)
{
    const float cx[4] = {sx1, sx2, sx1, sx2};
    const float cy[4] = {sy1, sy1, sy2, sy2};
    int inside = 0;
    for (int i = 0; i < 4; ++i)
        inside += PointInTriangle(cx[i], cy[i], x1, y1, x2, y2, x3, y3) ? 1 : 0;
    if (inside == 4)
        return 1;
    // With no corner inside, the triangle may still cross or lie within the rectangle, which the
    // axes below decide.
    if (inside > 0)
        return 2;
    // Separating axes: the two of the rectangle, then the triangle's edge
    // normals. Touching counts as apart.
    const float axes[5][2] = {
        {0.0f, 1.0f}, {1.0f, 0.0f}, {-(y2 - y1), x2 - x1}, {-(y3 - y2), x3 - x2}, {-(y1 - y3), x1 - x3}};
    const float tx[3] = {x1, x2, x3}, ty[3] = {y1, y2, y3};
    // Axes need no normalising: both shapes are projected on the same axis, so only the order of
    // the two intervals matters.
    for (const auto& axis : axes) {
        float triMin = tx[0] * axis[0] + ty[0] * axis[1], triMax = triMin;
        for (int i = 1; i < 3; ++i) {
            const float p = tx[i] * axis[0] + ty[i] * axis[1];
            triMin = std::min(triMin, p);
            triMax = std::max(triMax, p);
        }
        float rectMin = cx[0] * axis[0] + cy[0] * axis[1], rectMax = rectMin;
        for (int i = 1; i < 4; ++i) {
            const float p = cx[i] * axis[0] + cy[i] * axis[1];
            rectMin = std::min(rectMin, p);
            rectMax = std::max(rectMax, p);
        }
        if (triMax <= rectMin || triMin >= rectMax)
            return 0;
    }
    return 2;
}

int RectangleInCircle(float sx1, float sy1, float sx2, float sy2, float cx, float cy, float radius)
{
    const float r2 = radius * radius;
    // The centre clamped into the rectangle is its nearest point; then any corner beyond the
    // radius means overlap, and all four within it mean the whole convex rectangle is inside.
    const float nx = std::min(sx2, std::max(sx1, cx)) - cx;
    const float ny = std::min(sy2, std::max(sy1, cy)) - cy;
    if (nx * nx + ny * ny > r2)
        return 0;
    const float xs[2] = {sx1 - cx, sx2 - cx}, ys[2] = {sy1 - cy, sy2 - cy};
    for (float x : xs)
        for (float y : ys)
            if (x * x + y * y > r2)
                return 2;
    return 1;
}
