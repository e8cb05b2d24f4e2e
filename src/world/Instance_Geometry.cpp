/*
 * Works out an instance's axis-aligned box from its mask sprite or skeleton, and runs the point,
 * rectangle, ellipse, line and instance collision tests against it. Each test goes from coarse to
 * fine: it first recomputes a stale box, then drops excluded instances and rejects by the
 * axis-aligned box. After that it hands skeleton instances to the hooks, rejects by the rotated
 * oriented box when the sprite asks for it, and finally samples the mask through the sprite when a
 * precise test is wanted. The rounding option is read on every call and switches between
 * whole-pixel boxes with inclusive right and bottom edges and fractional boxes with exclusive
 * ones. Compute_BoundingBox is the only writer of i_bbox here; it clears IF_BBOX_DIRTY, sets
 * IF_PRECISE to match the mask, and moves the collision-tree entry from the old box.
 */
#include "world/Instance_Geometry.h"

#include <algorithm>
#include <cmath>

#include "world/Instance_Class.h"
#include "world/Motion_Seams.h"
#include "world/Option_Main.h"
#include "world/World_Seams.h"
#include "foundation/Support_Number.h"
#include "vm/VM_Exec.h"

namespace {

// Float pi, used to turn i_imageangle from degrees into radians.
constexpr float kPi = 3.1415927f;

// With the default rounding mode nearbyint rounds halves to even, so 2.5 gives 2 and 3.5 gives 4,
// and it never raises an inexact exception.
inline float Round(float v)
{
    return std::nearbyint(v);
}

// Instances marked for deletion or waiting for a deferred destroy never collide.
inline bool NeverCollides(const CInstance* instance)
{
    // Unlike IF_EXCLUDED, the mask leaves out IF_DEACTIVATED, so a deactivated instance can still
    // be tested here.
    return (instance->m_instFlags & (IF_MARKED | IF_DEFERRED_DESTROY)) != 0;
}

// The preamble of the shape tests. Instances with skeleton state take their
// box from the skeleton's bounding polygons (Compute_BoundingBox).
inline void Refresh(CInstance* instance)
{
    // Passes true so that the collision tree's entry follows the recomputed box.
    if (instance->m_instFlags & IF_BBOX_DIRTY)
        instance->Compute_BoundingBox(true);
}

// The local box of step 3 (x1, x2, y1, y2).
void LocalBox(const CInstance* instance, const WorldSprite* sprite, bool rounding, float* x1, float* x2, float* y1,
              float* y2)
{
    // With rounding, the nine-slice box gets 1 added to its far edges so they become exclusive.
    // The plain path's +1 does the same for the inclusive right and bottom pixels. For example,
    // bboxLeft 0, bboxRight 15, originX 8 and xscale 2 give x1 = -16 and x2 = 16; a negative scale
    // makes x1 exceed x2.
    if (sprite->nineSlice) {
        float box[4];
        sprite->GetScaledBBox(instance->i_imagescalex, instance->i_imagescaley, box);
        *x1 = box[0];
        *y1 = box[1];
        *x2 = box[2] + (rounding ? 1.0f : 0.0f);
        *y2 = box[3] + (rounding ? 1.0f : 0.0f);
        return;
    }
    const float l = sprite->bboxLeft, r = sprite->bboxRight, t = sprite->bboxTop, b = sprite->bboxBottom;
    *x1 = (std::min(l, r) - static_cast<float>(sprite->originX)) * instance->i_imagescalex;
    *x2 = (std::max(l, r) - static_cast<float>(sprite->originX) + 1) * instance->i_imagescalex;
    *y1 = (std::min(t, b) - static_cast<float>(sprite->originY)) * instance->i_imagescaley;
    *y2 = (std::max(t, b) - static_cast<float>(sprite->originY) + 1) * instance->i_imagescaley;
}

// Keeps the corner order of GetOrientedBox, so consecutive corners share an edge, which Axis
// relies on.
OrientedBox InstanceBox(CInstance* instance)
{
    float corners[8];
    instance->GetOrientedBox(corners);
    OrientedBox box;
    for (int i = 0; i < 4; ++i) {
        box.x[i] = corners[2 * i];
        box.y[i] = corners[2 * i + 1];
    }
    return box;
}

// Corners go round as (x1,y1), (x2,y1), (x2,y2), (x1,y2), so edges 0 and 1 are the two
// perpendicular sides.
OrientedBox RectangleBox(float x1, float y1, float x2, float y2)
{
    return OrientedBox{{x1, x2, x2, x1}, {y1, y1, y2, y2}};
}

// The axis of edge corner i -> corner i + 1: the unit normal (-dy, dx).
bool Axis(const OrientedBox& box, int i, float* ax, float* ay)
{
    // A zero-length edge, for example from a zero scale, gives no axis and returns false. The edge
    // (0,0) to (4,0) gives the axis (0,1).
    const float dx = box.x[i + 1] - box.x[i], dy = box.y[i + 1] - box.y[i];
    const float length = std::sqrt(dx * dx + dy * dy);
    if (length == 0)
        return false;
    *ax = -dy / length;
    *ay = dx / length;
    return true;
}

// The box's interval on the axis is the lowest and highest dot product of its four corners.
void Project(const OrientedBox& box, float ax, float ay, float* lo, float* hi)
{
    *lo = *hi = box.x[0] * ax + box.y[0] * ay;
    for (int i = 1; i < 4; ++i) {
        const float p = box.x[i] * ax + box.y[i] * ay;
        *lo = std::min(*lo, p);
        *hi = std::max(*hi, p);
    }
}

bool MaskSpriteUsable(const WorldSprite* sprite)
{
    // A sprite without frames has no mask to sample, so every test reports no collision for it.
    return sprite != nullptr && sprite->frameCount > 0;
}

// The frame the mask tests sample: the image index truncated.
inline int32_t Frame(const CInstance* instance)
{
    return SaturateToInt32(instance->i_imageindex);
}

WorldSprite::Placement PlacementOf(const CInstance* instance)
{
    // The position is rounded to whole pixels so that both sprites are sampled on the pixel grid.
    return {Frame(instance), instance->i_bbox, Round(instance->i_x), Round(instance->i_y), instance->i_imagescalex,
            instance->i_imagescaley, instance->i_imageangle};
}

} // namespace

bool Geometry_Rounding()
{
    // When on, boxes hold whole pixels with inclusive right and bottom edges, which is why the
    // tests then widen the far edges by 1.
    return Option_Get(OPTION_ROUND_BBOXES);
}

WorldSprite* Instance_MaskSprite(const CInstance* instance)
{
    // A negative mask index falls back to the drawn sprite. The lookup can give null, and the
    // callers check for that.
    return WorldSprites_Find(instance->i_maskindex >= 0 ? instance->i_maskindex : instance->i_spriteindex);
}

// ---- oriented boxes -----------------------------------------------------------------------

bool OrientedBox_Overlaps(const OrientedBox& a, const OrientedBox& b)
{
    // This is a separating-axis test. Two edge normals per box are enough because each box is a
    // rectangle whose opposite edges are parallel. Touching intervals count as separate because of
    // <=. Degenerate axes are skipped, so if neither box has an axis the result is true.
    const OrientedBox* boxes[2] = {&a, &b};
    for (const OrientedBox* box : boxes)
        for (int i = 0; i < 2; ++i) {
            float ax, ay;
            if (!Axis(*box, i, &ax, &ay))
                continue;
            float alo, ahi, blo, bhi;
            Project(a, ax, ay, &alo, &ahi);
            Project(b, ax, ay, &blo, &bhi);
            if (ahi <= blo || bhi <= alo)
                return false;
        }
    return true;
}

bool OrientedBox_ContainsPoint(const OrientedBox& box, float px, float py)
{
    // The point must lie strictly inside both intervals, so a point on an edge is outside, and a
    // degenerate box contains nothing.
    for (int i = 0; i < 2; ++i) {
        float ax, ay;
        if (!Axis(box, i, &ax, &ay))
            return false;
        float lo, hi;
        Project(box, ax, ay, &lo, &hi);
        const float p = px * ax + py * ay;
        if (!(p > lo && p < hi))
            return false;
    }
    return true;
}

bool OrientedBox_OverlapsEllipse(const OrientedBox& box, float cx, float cy, float halfWidth, float halfHeight)
{
    // A zero half width has no ellipse to test. Scaling x by k maps the ellipse onto a circle. For
    // example, half width 10 and half height 5 give k = 0.5, a box spanning x 0..20 then spans
    // 0..10, and the circle has radius 5 around cx * 0.5.
    if (halfWidth == 0)
        return false;
    // Squeezing x turns the ellipse into a circle of radius |half height|.
    const float k = std::fabs(halfHeight / halfWidth);
    OrientedBox scaled = box;
    for (float& x : scaled.x)
        x *= k;
    const float sx = cx * k, radius = std::fabs(halfHeight);
    for (int i = 0; i < 2; ++i) {
        float ax, ay;
        if (!Axis(scaled, i, &ax, &ay))
            return false;
        float lo, hi;
        Project(scaled, ax, ay, &lo, &hi);
        const float c = sx * ax + cy * ay;
        if (c + radius <= lo || hi <= c - radius)
            return false;
    }
    return true;
}

bool OrientedBox_OverlapsLine(const OrientedBox& box, float x1, float y1, float x2, float y2)
{
    // The segment becomes a flat box whose edge 0 is the segment itself, so it adds at most one
    // axis, up to three in all. A zero-length segment adds none.
    const OrientedBox line{{x1, x2, x2, x1}, {y1, y2, y2, y1}};
    float axes[3][2];
    int count = 0;
    for (int i = 0; i < 2; ++i)
        if (Axis(box, i, &axes[count][0], &axes[count][1]))
            ++count;
    if (Axis(line, 0, &axes[count][0], &axes[count][1]))
        ++count;
    for (int i = 0; i < count; ++i) {
        float blo, bhi, llo, lhi;
        Project(box, axes[i][0], axes[i][1], &blo, &bhi);
        Project(line, axes[i][0], axes[i][1], &llo, &lhi);
        if (bhi <= llo || lhi <= blo)
            return false;
    }
    return true;
}

// ---- the bounding box ---------------------------------------------------------------------

void CInstance::Compute_BoundingBox(bool updateTree)
{
    // The old box is kept so that CollisionTree_UpdateEntry can find the entry placed under it.
    const VMProfilerSection section(PROF_COMPUTE_BBOX);
    float old[4];
    std::copy(i_bbox, i_bbox + 4, old);
    if (m_pSkeleton != nullptr && InstanceHooks.skeletonBox != nullptr) {
        // The bounding polygons give the box; without any the instance is a point.
        if (!InstanceHooks.skeletonBox(this, i_bbox)) {
            i_bbox[0] = i_bbox[2] = i_x;
            i_bbox[1] = i_bbox[3] = i_y;
        }
        // A skeleton box is always treated as precise, whatever the mask sprite says.
        m_instFlags = (m_instFlags | IF_PRECISE) & ~IF_BBOX_DIRTY;
        if (updateTree)
            CollisionTree_UpdateEntry(this, old);
        return;
    }
    const WorldSprite* sprite = Instance_MaskSprite(this);
    // With no mask sprite the box shrinks to the position and precise testing is off.
    if (sprite == nullptr) {
        i_bbox[0] = i_bbox[2] = i_x;
        i_bbox[1] = i_bbox[3] = i_y;
        m_instFlags &= ~(IF_PRECISE | IF_BBOX_DIRTY);
        return;
    }
    const bool rounding = Geometry_Rounding();
    // Take bboxLeft 0, bboxRight 15, originX 8, x 100 and scale 1: left is 92 and right is 108,
    // and rounding then makes right 107, inclusive. With scale -1, left is 108 and right is 92,
    // and the swap restores 92..108.
    if (i_imageangle == 0) {
        // The nine-slice box is used as the sprite scales it, without rounding.
        if (sprite->nineSlice) {
            float box[4];
            sprite->GetScaledBBox(i_imagescalex, i_imagescaley, box);
            i_bbox[0] = box[0] + i_x;
            i_bbox[1] = box[1] + i_y;
            i_bbox[2] = box[2] + i_x;
            i_bbox[3] = box[3] + i_y;
        } else {
            const float l = sprite->bboxLeft, t = sprite->bboxTop, r = sprite->bboxRight, b = sprite->bboxBottom;
            float left = (l - static_cast<float>(sprite->originX)) * i_imagescalex + i_x;
            float right = (r - l + 1) * i_imagescalex + left;
            float top = (t - static_cast<float>(sprite->originY)) * i_imagescaley + i_y;
            float bottom = (b - t + 1) * i_imagescaley + top;
            if (rounding) {
                left = Round(left);
                right = Round(right);
                top = Round(top);
                bottom = Round(bottom);
            }
            if (left > right)
                std::swap(left, right);
            if (top > bottom)
                std::swap(top, bottom);
            if (rounding) {
                right -= 1;
                bottom -= 1;
            }
            i_bbox[0] = left;
            i_bbox[1] = top;
            i_bbox[2] = right;
            i_bbox[3] = bottom;
        }
    } else {
        // Each extent of the rotated box is the sum of the extreme products of the local edges
        // with cos and sin. With y pointing down, a turn by the angle maps (x, y) to (x c + y s, y
        // c - x s), which is why top and bottom subtract the x*s terms.
        float x1, x2, y1, y2;
        LocalBox(this, sprite, rounding, &x1, &x2, &y1, &y2);
        const float a = i_imageangle * kPi / 180.0f;
        const float c = std::cos(a), s = std::sin(a);
        float left = std::min(x1 * c, x2 * c) + i_x + std::min(y1 * s, y2 * s);
        float right = std::max(x1 * c, x2 * c) + i_x + std::max(y1 * s, y2 * s);
        float top = std::min(y1 * c, y2 * c) + i_y - std::max(x1 * s, x2 * s);
        float bottom = std::max(y1 * c, y2 * c) + i_y - std::min(x1 * s, x2 * s);
        // Rounding makes the right and bottom edges inclusive by taking 1 off after rounding, as
        // in the unrotated path.
        if (rounding) {
            left = Round(left);
            top = Round(top);
            right = Round(right) - 1;
            bottom = Round(bottom) - 1;
        }
        i_bbox[0] = left;
        i_bbox[1] = top;
        i_bbox[2] = right;
        i_bbox[3] = bottom;
    }
    // The rectangle, ellipse and line tests read this flag rather than the sprite, so it must
    // match the current mask.
    if (sprite->precise)
        m_instFlags |= IF_PRECISE;
    else
        m_instFlags &= ~IF_PRECISE;
    m_instFlags &= ~IF_BBOX_DIRTY;
    if (updateTree)
        CollisionTree_UpdateEntry(this, old);
}

void CInstance::GetOrientedBox(float* corners)
{
    // Without a sprite all four corners collapse onto the position. The local box is never rounded
    // here.
    const WorldSprite* sprite = Instance_MaskSprite(this);
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    if (sprite != nullptr)
        LocalBox(this, sprite, false, &x1, &x2, &y1, &y2);
    // The negated angle gives the same rotation as the rotated branch of Compute_BoundingBox. The
    // -0.5 shifts the corners half a pixel up and to the left.
    const float a = -i_imageangle * kPi / 180.0f;
    const float c = std::cos(a), s = std::sin(a);
    const float u[4] = {x1, x2, x2, x1}, v[4] = {y1, y1, y2, y2};
    for (int i = 0; i < 4; ++i) {
        corners[2 * i] = u[i] * c - v[i] * s + i_x - 0.5f;
        corners[2 * i + 1] = u[i] * s + v[i] * c + i_y - 0.5f;
    }
}

// ---- shape tests -------------------------------------------------------------------------

bool CInstance::Collision_Point(bool precise, float x, float y)
{
    // A stale box is recomputed before any bound is read.
    Refresh(this);
    if (NeverCollides(this))
        return false;
    // With rounding, right 107 still takes x = 107.5 because the right pixel is inclusive. Without
    // it, a box ending at 108 rejects x = 108, as the tiny negative margin keeps the far edge
    // exclusive.
    const float e = Geometry_Rounding() ? 1.0f : -0.00001f;
    if (x >= i_bbox[2] + e || x < i_bbox[0] || y >= i_bbox[3] + e || y < i_bbox[1])
        return false;
    if (m_pSkeleton != nullptr && InstanceHooks.skeletonPoint != nullptr)
        return InstanceHooks.skeletonPoint(this, x, y);
    const WorldSprite* sprite = Instance_MaskSprite(this);
    if (!MaskSpriteUsable(sprite))
        return false;
    if (sprite->rotatedBounds && !OrientedBox_ContainsPoint(InstanceBox(this), x, y))
        return false;
    // This test checks the sprite's precise setting, not IF_PRECISE, and samples at rounded
    // coordinates.
    if (precise && sprite->precise)
        return sprite->PointCollision(Frame(this), Round(i_x), Round(i_y), Round(x), Round(y), i_imagescalex,
                                      i_imagescaley, i_imageangle);
    return true;
}

bool CInstance::Collision_Rectangle(bool precise, float x1, float y1, float x2, float y2)
{
    Refresh(this);
    if (NeverCollides(this))
        return false;
    const bool rounding = Geometry_Rounding();
    const float e = rounding ? 1.0f : 0.0f;
    // The corners may come in any order; min and max put them in order.
    const float minx = std::min(x1, x2), maxx = std::max(x1, x2), miny = std::min(y1, y2), maxy = std::max(y1, y2);
    if (minx >= i_bbox[2] + e || i_bbox[0] > maxx || miny >= i_bbox[3] + e || i_bbox[1] > maxy)
        return false;
    if (m_pSkeleton != nullptr && InstanceHooks.skeletonRectangle != nullptr)
        return InstanceHooks.skeletonRectangle(this, minx, miny, maxx, maxy);
    const WorldSprite* sprite = Instance_MaskSprite(this);
    if (!MaskSpriteUsable(sprite))
        return false;
    if (sprite->rotatedBounds && !OrientedBox_Overlaps(InstanceBox(this), RectangleBox(minx, miny, maxx, maxy)))
        return false;
    if (precise && (m_instFlags & IF_PRECISE)) {
        // The precise test samples only the part where the rectangle and the box overlap.
        float l = std::max(minx, i_bbox[0]), t = std::max(miny, i_bbox[1]);
        float r = std::min(maxx, i_bbox[2]), b = std::min(maxy, i_bbox[3]);
        if (rounding) {
            l = Round(l);
            t = Round(t);
            r = Round(r);
            b = Round(b);
        }
        const float rect[4] = {l, t, r, b};
        return sprite->RectangleCollision(Frame(this), i_bbox, Round(i_x), Round(i_y), rect, i_imagescalex,
                                          i_imagescaley, i_imageangle);
    }
    // With fractional boxes, an overlap that rounds to no pixel is not a collision. An overlap of
    // 10.2..10.4 gives floor 10 on both sides and is rejected, while 10.2..10.6 gives 10 and 11
    // and collides.
    if (!rounding) {
        if (std::floor(std::max(minx, i_bbox[0]) + 0.5f) == std::floor(std::min(maxx, i_bbox[2]) + 0.5f))
            return false;
        if (std::floor(std::max(miny, i_bbox[1]) + 0.5f) == std::floor(std::min(maxy, i_bbox[3]) + 0.5f))
            return false;
    }
    return true;
}

bool CInstance::Collision_Ellipse(bool precise, float x1, float y1, float x2, float y2)
{
    // An ellipse that rounds to zero width or height becomes a rectangle, which also keeps erx and
    // ery above zero for the corner test below.
    if (Round(x1) == Round(x2) || Round(y1) == Round(y2))
        return Collision_Rectangle(precise, x1, y1, x2, y2);
    Refresh(this);
    if (NeverCollides(this))
        return false;
    const float e = Geometry_Rounding() ? 1.0f : -0.00001f;
    const float minx = std::min(x1, x2), maxx = std::max(x1, x2), miny = std::min(y1, y2), maxy = std::max(y1, y2);
    if (minx >= i_bbox[2] + e || i_bbox[0] > maxx || miny >= i_bbox[3] + e || i_bbox[1] > maxy)
        return false;
    const float cx = (x1 + x2) * 0.5f, cy = (y1 + y2) * 0.5f;
    const bool outsideX = cx < i_bbox[0] || cx > i_bbox[2];
    const bool outsideY = cy < i_bbox[1] || cy > i_bbox[3];
    // When the centre lies outside the box on both axes, only a box corner can reach the ellipse.
    // In other cases the overlap of the bounds already settles it.
    if (outsideX && outsideY) {
        // A corner of the box must lie in the ellipse of the rounded bounds.
        const float rx1 = Round(x1), rx2 = Round(x2), ry1 = Round(y1), ry2 = Round(y2);
        const float ecx = (rx1 + rx2) * 0.5f, ecy = (ry1 + ry2) * 0.5f;
        const float erx = std::fabs(rx2 - rx1) * 0.5f, ery = std::fabs(ry2 - ry1) * 0.5f;
        bool inside = false;
        for (int i = 0; i < 4 && !inside; ++i) {
            const float px = (i & 1) ? i_bbox[2] : i_bbox[0];
            const float py = (i & 2) ? i_bbox[3] : i_bbox[1];
            const float dx = (px - ecx) / erx, dy = (py - ecy) / ery;
            inside = dx * dx + dy * dy <= 1;
        }
        if (!inside)
            return false;
    }
    if (m_pSkeleton != nullptr && InstanceHooks.skeletonEllipse != nullptr)
        return InstanceHooks.skeletonEllipse(this, Round(minx), Round(miny), Round(maxx), Round(maxy));
    const WorldSprite* sprite = Instance_MaskSprite(this);
    if (!MaskSpriteUsable(sprite))
        return false;
    if (sprite->rotatedBounds &&
        !OrientedBox_OverlapsEllipse(InstanceBox(this), cx, cy, std::fabs(x1 - x2) / 2, std::fabs(y2 - y1) / 2))
        return false;
    if (precise && (m_instFlags & IF_PRECISE))
    {
        const float ellipse[4] = {Round(minx), Round(miny), Round(maxx), Round(maxy)};
        return sprite->EllipseCollision(Frame(this), i_bbox, Round(i_x), Round(i_y), ellipse, i_imagescalex,
                                        i_imagescaley, i_imageangle);
    }
    return true;
}

bool CInstance::Collision_Line(bool precise, float x1, float y1, float x2, float y2)
{
    Refresh(this);
    if (NeverCollides(this))
        return false;
    const float e = Geometry_Rounding() ? 1.0f : -0.00001f;
    const float minx = std::min(x1, x2), maxx = std::max(x1, x2), miny = std::min(y1, y2), maxy = std::max(y1, y2);
    if (minx >= i_bbox[2] + e || i_bbox[0] > maxx || miny >= i_bbox[3] + e || i_bbox[1] > maxy)
        return false;
    if (m_pSkeleton != nullptr && InstanceHooks.skeletonLine != nullptr)
        return InstanceHooks.skeletonLine(this, x1, y1, x2, y2);
    // The endpoints are put in x order, and the segment is then clipped to the box's x-span along
    // its slope. For example, (0,0)..(10,10) against a box starting at x 5 becomes (5,5)..(10,10).
    // A vertical segment is not clipped.
    if (x1 > x2) {
        std::swap(x1, x2);
        std::swap(y1, y2);
    }
    if (x2 != x1) {
        const float slope = (y2 - y1) / (x2 - x1);
        if (i_bbox[0] > x1) {
            y1 += (i_bbox[0] - x1) * slope;
            x1 = i_bbox[0];
        }
        if (i_bbox[2] + e < x2) {
            y2 -= (x2 - (i_bbox[2] + e)) * slope;
            x2 = i_bbox[2] + e;
        }
    }
    // After clipping, a segment lying wholly above or below the box misses it. The clipped ends
    // are what the later tests use.
    if ((y1 < i_bbox[1] && y2 < i_bbox[1]) || (y1 >= i_bbox[3] + e && y2 >= i_bbox[3] + e))
        return false;
    const WorldSprite* sprite = Instance_MaskSprite(this);
    if (!MaskSpriteUsable(sprite))
        return false;
    if (sprite->rotatedBounds && !OrientedBox_OverlapsLine(InstanceBox(this), x1, y1, x2, y2))
        return false;
    if (precise && (m_instFlags & IF_PRECISE))
        return sprite->LineCollision(Frame(this), i_bbox, Round(i_x), Round(i_y), Round(x1), Round(y1), Round(x2),
                                     Round(y2), i_imagescalex, i_imagescaley, i_imageangle);
    return true;
}

bool CInstance::Collision_Instance(CInstance* other, bool refresh)
{
    const VMProfilerSection section(PROF_COLLISION_INSTANCE);
    // An instance never collides with itself or with null.
    if (other == this || other == nullptr || NeverCollides(this) || NeverCollides(other))
        return false;
    // With refresh false the caller must already have brought both boxes up to date.
    if (refresh) {
        Refresh(other);
        Refresh(this);
    }
    const bool rounding = Geometry_Rounding();
    const float e = rounding ? 1.0f : 0.0f;
    const float* a = i_bbox;
    const float* b = other->i_bbox;
    if (!(b[0] < a[2] + e && a[0] < b[2] + e && b[1] < a[3] + e && a[1] < b[3] + e))
        return false;
    // Whichever instance has a skeleton is passed first. Without the hook, both instances fall
    // through to the sprite tests.
    if (InstanceHooks.skeletonInstance != nullptr) {
        if (m_pSkeleton != nullptr)
            return InstanceHooks.skeletonInstance(this, other);
        if (other->m_pSkeleton != nullptr)
            return InstanceHooks.skeletonInstance(other, this);
    }
    const WorldSprite* sa = Instance_MaskSprite(this);
    const WorldSprite* sb = Instance_MaskSprite(other);
    if (!MaskSpriteUsable(sa) || !MaskSpriteUsable(sb))
        return false;
    if ((sa->rotatedBounds || sb->rotatedBounds) && !OrientedBox_Overlaps(InstanceBox(this), InstanceBox(other)))
        return false;
    // Either sprite being precise makes the test precise. This reads the sprites, not IF_PRECISE,
    // and the rounding option picks the legacy pixel test.
    if (sa->precise || sb->precise) {
        const WorldSprite::Placement pa = PlacementOf(this), pb = PlacementOf(other);
        return rounding ? WorldSprite::PreciseCollisionLegacy(sa, pa, sb, pb)
                        : WorldSprite::PreciseCollision(sa, pa, sb, pb);
    }
    // The low edge uses 0.49999, so a low edge at exactly .5 rounds down. For example, low 10.5
    // and high 11.2 give 10 and 11, which is a collision; with 0.5 on both sides they would give
    // 11 and 11.
    if (!rounding) {
        if (std::floor(std::max(a[0], b[0]) + 0.49999f) == std::floor(std::min(a[2], b[2]) + 0.5f))
            return false;
        if (std::floor(std::max(a[1], b[1]) + 0.49999f) == std::floor(std::min(a[3], b[3]) + 0.5f))
            return false;
    }
    return true;
}
