/*
 * Keeps a path's control points and a derived polyline (m_computed) that stores the cumulative
 * length at each vertex, and samples positions along it by distance. Every call that changes the
 * points or settings ends in Compute. Compute empties the polyline, rebuilds it either straight
 * through the points or as curves around them (kind 1), and refills the lengths. GetPosition maps
 * a fraction t of the total length to a point by binary search over those lengths, and Path_Draw
 * samples it into a line strip. Point storage grows in steps and is released by Clear or the
 * destructor.
 */
#include "world/Path_Class.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "world/Motion_Seams.h"

CPath::~CPath()
{
    KILN_FREE(m_points);
    KILN_FREE(m_computed);
}

// ---- settings and points --------------------------------------------------------------------

void CPath::SetKind(int32_t kind)
{
    // Any kind other than 0 or 1 falls back to straight, and the rebuild follows so the polyline
    // reflects the change.
    m_kind = (kind == 0 || kind == 1) ? kind : 0;
    Compute();
}

void CPath::SetClosed(bool closed)
{
    m_closed = closed ? 1 : 0;
    Compute();
}

void CPath::SetPrecision(int32_t precision)
{
    // Precision is the curve subdivision depth. It is clamped because each level can double the
    // vertices per corner.
    m_precision = std::clamp(precision, 0, 8);
    Compute();
}

void CPath::LoadSettings(int32_t kind, bool closed, int32_t precision)
{
    // kind is taken as given here; Compute treats every value other than 1 as straight.
    m_kind = kind;
    m_closed = closed ? 1 : 0;
    // A stored depth beyond 8 would only multiply points; the setter's range
    // bounds the curve the loader builds too.
    m_precision = std::clamp(precision, 0, 8);
    Compute();
}

int32_t CPath::AddPoint(float x, float y, float speed)
{
    InsertPoint(m_count, x, y, speed);
    // InsertPoint accepts index == m_count, so the new point is the last one and its index is the
    // new count minus one.
    return m_count - 1;
}

void CPath::InsertPoint(int32_t index, float x, float y, float speed)
{
    // index may equal m_count to append; any index outside 0..m_count is ignored without notice.
    if (index < 0 || index > m_count)
        return;
    if (m_count >= m_capacity) {
        // Grows to six more than the current count instead of doubling. Example: a full path of 10
        // points gets room for 16.
        m_capacity = m_count + 6;
        m_points = static_cast<PathPoint*>(KILN_REALLOC(m_points, sizeof(PathPoint) * static_cast<size_t>(m_capacity)));
    }
    // Moves the tail up one slot. With count 3 and index 1, points 1 and 2 move to 2 and 3; for
    // index == count nothing moves.
    memmove(m_points + index + 1, m_points + index, sizeof(PathPoint) * static_cast<size_t>(m_count - index));
    m_points[index] = {x, y, speed};
    ++m_count;
    Compute();
}

void CPath::ChangePoint(int32_t index, float x, float y, float speed)
{
    if (index < 0 || index >= m_count)
        return;
    m_points[index] = {x, y, speed};
    Compute();
}

void CPath::DeletePoint(int32_t index)
{
    if (index < 0 || index >= m_count)
        return;
    memmove(m_points + index, m_points + index + 1, sizeof(PathPoint) * static_cast<size_t>(m_count - index - 1));
    --m_count;
    Compute();
}

// Releases both buffers and zeros every count and the length directly, without Compute;
// GetPosition then returns its empty-path default.
void CPath::Clear()
{
    KILN_FREE(m_points);
    KILN_FREE(m_computed);
    m_points = nullptr;
    m_computed = nullptr;
    m_capacity = m_computedCapacity = m_count = m_computedCount = 0;
    m_length = 0;
}

void CPath::SetPoints(const PathPoint* points, int32_t count)
{
    count = std::max(count, 0);
    // Storage only grows, and only to exactly count; a shorter list reuses the larger buffer.
    if (count > m_capacity) {
        m_capacity = count;
        m_points = static_cast<PathPoint*>(KILN_REALLOC(m_points, sizeof(PathPoint) * static_cast<size_t>(count)));
    }
    if (count > 0)
        memcpy(m_points, points, sizeof(PathPoint) * static_cast<size_t>(count));
    m_count = count;
    Compute();
}

void CPath::Assign(const CPath* source)
{
    // Copying a path onto itself would free the points before reading them, so that case returns
    // early.
    if (source == nullptr || source == this)
        return;
    m_kind = source->m_kind;
    m_closed = source->m_closed;
    m_precision = source->m_precision;
    KILN_FREE(m_points);
    m_points = nullptr;
    // The copy's capacity is exactly the source count, so the next insert grows it.
    m_capacity = m_count = source->m_count;
    if (m_count > 0) {
        m_points = static_cast<PathPoint*>(KILN_ALLOC(sizeof(PathPoint) * static_cast<size_t>(m_count), false));
        memcpy(m_points, source->m_points, sizeof(PathPoint) * static_cast<size_t>(m_count));
    }
    Compute();
}

void CPath::Append(const CPath* source)
{
    if (source == nullptr)
        return;
    // A path appended to itself appends its points as they were.
    const int32_t n = source->m_count;
    // When source is this path, n was read once before the loop, so the path doubles instead of
    // growing forever. source->m_points is read again on each pass because an insert can move the
    // buffer.
    for (int32_t i = 0; i < n; ++i) {
        const PathPoint p = source->m_points[i];
        InsertPoint(m_count, p.x, p.y, p.speed);
    }
}

void CPath::Reverse()
{
    std::reverse(m_points, m_points + m_count);
    Compute();
}

void CPath::Shift(float dx, float dy)
{
    for (int32_t i = 0; i < m_count; ++i) {
        m_points[i].x += dx;
        m_points[i].y += dy;
    }
    Compute();
}

void CPath::GetCenter(float* x, float* y) const
{
    // The centre is that of the bounding box, not the mean of the points. With no points the
    // sentinels meet, so an empty path's centre is (0, 0).
    float minx = 100000000.0f, maxx = -100000000.0f, miny = 100000000.0f, maxy = -100000000.0f;
    for (int32_t i = 0; i < m_count; ++i) {
        minx = std::min(minx, m_points[i].x);
        maxx = std::max(maxx, m_points[i].x);
        miny = std::min(miny, m_points[i].y);
        maxy = std::max(maxy, m_points[i].y);
    }
    *x = (minx + maxx) / 2;
    *y = (miny + maxy) / 2;
}

// fn works on offsets from the bounding-box centre, so mirroring, flipping, rotating and rescaling
// all keep that centre in place.
void CPath::Transform(void (*fn)(float* x, float* y, const float* args), const float* args)
{
    float cx, cy;
    GetCenter(&cx, &cy);
    for (int32_t i = 0; i < m_count; ++i) {
        float x = m_points[i].x - cx, y = m_points[i].y - cy;
        fn(&x, &y, args);
        m_points[i].x = x + cx;
        m_points[i].y = y + cy;
    }
    Compute();
}

void CPath::Mirror()
{
    Transform([](float* x, float*, const float*) { *x = -*x; }, nullptr);
}

void CPath::Flip()
{
    Transform([](float*, float* y, const float*) { *y = -*y; }, nullptr);
}

void CPath::Rotate(float degrees)
{
    // The lambda applies cos and sin of the angle. At 90 degrees an offset (1, 0) becomes (0, -1),
    // and (0, 1) becomes (1, 0).
    const float r = degrees * 3.1415927f / 180.0f;
    const float args[2] = {std::cos(r), std::sin(r)};
    Transform(
        [](float* x, float* y, const float* a) {
            const float nx = a[0] * *x + a[1] * *y;
            const float ny = a[0] * *y - a[1] * *x;
            *x = nx;
            *y = ny;
        },
        args);
}

void CPath::Rescale(float sx, float sy)
{
    const float args[2] = {sx, sy};
    Transform(
        [](float* x, float* y, const float* a) {
            *x *= a[0];
            *y *= a[1];
        },
        args);
}

PathPoint CPath::GetPoint(int32_t index) const
{
    // An index out of range gives a point at the origin with speed 1.
    if (index < 0 || index >= m_count)
        return {0, 0, 1};
    return m_points[index];
}

PathPoint CPath::GetPosition(float t) const
{
    // An empty polyline gives the origin with speed 100, which differs from GetPoint's default.
    if (m_computedCount == 0)
        return {0, 0, 100};
    const PathComputedPoint& first = m_computed[0];
    // A single vertex or a zero total length has nowhere to move, so the first vertex is returned
    // for every t.
    if (m_computedCount == 1 || m_length == 0)
        return {first.x, first.y, first.speed};
    // t outside 0..1 is clamped, and the two ends return exact vertices without interpolation.
    t = std::clamp(t, 0.0f, 1.0f);
    if (t == 0)
        return {first.x, first.y, first.speed};
    if (t == 1) {
        const PathComputedPoint& last = m_computed[m_computedCount - 1];
        return {last.x, last.y, last.speed};
    }
    const float d = t * m_length;
    // The first j with d < length(j + 1), else the last piece: a binary
    // search over the ascending cumulative lengths.
    int32_t lo = 0, hi = m_computedCount - 2;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (d < m_computed[mid + 1].length)
            hi = mid;
        else
            lo = mid + 1;
    }
    // Example: lengths 0, 10, 30 and t = 0.5 give d = 15. Mid 0 fails d < 10, so lo = 1 and j = 1,
    // then f = (15 - 10) / 20 = 0.25 between vertices 1 and 2.
    const int32_t j = lo;
    const PathComputedPoint& a = m_computed[j];
    const PathComputedPoint& b = m_computed[j + 1];
    const float span = b.length - a.length;
    // Repeated vertices make a piece of zero length; its start is returned instead of dividing by
    // zero.
    if (span == 0)
        return {a.x, a.y, a.speed};
    const float f = (d - a.length) / span;
    // Speed is interpolated with the same fraction as the position.
    return {a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, a.speed + (b.speed - a.speed) * f};
}

// ---- the computed polyline ------------------------------------------------------------------

void CPath::AddComputed(float x, float y, float speed)
{
    if (m_computedCount >= m_computedCapacity) {
        // Grows to eleven over the current count. The length is left at 0 for ComputeLengths to
        // fill.
        m_computedCapacity = m_computedCount + 11;
        m_computed = static_cast<PathComputedPoint*>(
            KILN_REALLOC(m_computed, sizeof(PathComputedPoint) * static_cast<size_t>(m_computedCapacity)));
    }
    m_computed[m_computedCount++] = {x, y, speed, 0};
}

void CPath::Compute()
{
    // Only the count is reset, so the polyline buffer is reused across rebuilds.
    m_computedCount = 0;
    if (m_kind == 1)
        ComputeSmooth();
    else
        ComputeStraight();
    ComputeLengths();
}

void CPath::ComputeStraight()
{
    for (int32_t i = 0; i < m_count; ++i)
        AddComputed(m_points[i].x, m_points[i].y, m_points[i].speed);
    // A closed path repeats its first point so that the last piece leads back to the start.
    if (m_closed && m_count > 0)
        AddComputed(m_points[0].x, m_points[0].y, m_points[0].speed);
}

void CPath::ComputeSmooth()
{
    const int32_t n = m_count;
    if (n < 1)
        return;
    // An open curve starts exactly at the first point; a closed one starts at the first corner's
    // curve.
    if (!m_closed)
        AddComputed(m_points[0].x, m_points[0].y, m_points[0].speed);
    // An open path gets one curve for each interior point, n - 2 of them; a closed path gets one
    // for each point, with neighbours wrapping by modulo. With two open points the loop does not
    // run and the result is the straight segment; with one point, that point appears twice.
    const int32_t end = n - (m_closed ? 0 : 2);
    for (int32_t i = 0; i < end; ++i) {
        const PathPoint& a = m_points[i % n];
        const PathPoint& b = m_points[(i + 1) % n];
        const PathPoint& c = m_points[(i + 2) % n];
        // Each corner curve runs from the midpoint before b to the midpoint after b, with b as its
        // control point, so neighbouring curves meet at their shared midpoints.
        const PathComputedPoint s{(a.x + b.x) / 2, (a.y + b.y) / 2, (a.speed + b.speed) / 2, 0};
        const PathComputedPoint m{b.x, b.y, b.speed, 0};
        const PathComputedPoint e{(b.x + c.x) / 2, (b.y + c.y) / 2, (b.speed + c.speed) / 2, 0};
        // Subdivide adds nothing at depth 0, so at precision 0 an open smooth path keeps only its
        // end points and a closed one stays empty.
        Subdivide(m_precision, s, m, e);
    }
    if (m_closed) {
        // The closing vertex copies the first computed vertex; the check covers the empty case
        // from precision 0.
        if (m_computedCount > 0)
            AddComputed(m_computed[0].x, m_computed[0].y, m_computed[0].speed);
    } else {
        AddComputed(m_points[n - 1].x, m_points[n - 1].y, m_points[n - 1].speed);
    }
}

void CPath::Subdivide(int32_t depth, PathComputedPoint s, PathComputedPoint m, PathComputedPoint e)
{
    if (depth <= 0)
        return;
    // (s + 2m + e) / 4 is the point halfway along the quadratic curve from s to e with control
    // point m. It is added between the two halves, so vertices come out in order along the curve.
    const PathComputedPoint mid{(s.x + 2 * m.x + e.x) * 0.25f, (s.y + 2 * m.y + e.y) * 0.25f,
                                (s.speed + 2 * m.speed + e.speed) * 0.25f, 0};
    // A half is refined only while its outer end lies more than 4 units from m (squared distance
    // over 16), and for at most depth levels. One curve therefore yields up to 2^depth - 1
    // vertices: 255 at precision 8.
    if ((s.x - m.x) * (s.x - m.x) + (s.y - m.y) * (s.y - m.y) > 16)
        Subdivide(depth - 1, s, {(s.x + m.x) * 0.5f, (s.y + m.y) * 0.5f, (s.speed + m.speed) * 0.5f, 0}, mid);
    AddComputed(mid.x, mid.y, mid.speed);
    if ((m.x - e.x) * (m.x - e.x) + (m.y - e.y) * (m.y - e.y) > 16)
        Subdivide(depth - 1, mid, {(m.x + e.x) * 0.5f, (m.y + e.y) * 0.5f, (m.speed + e.speed) * 0.5f, 0}, e);
}

void CPath::ComputeLengths()
{
    m_length = 0;
    if (m_computedCount == 0)
        return;
    m_computed[0].length = 0;
    for (int32_t i = 1; i < m_computedCount; ++i) {
        const float dx = m_computed[i].x - m_computed[i - 1].x;
        const float dy = m_computed[i].y - m_computed[i - 1].y;
        // Lengths accumulate piece by piece and never decrease; the binary search in GetPosition
        // relies on this.
        m_computed[i].length = m_computed[i - 1].length + std::sqrt(dx * dx + dy * dy);
    }
    m_length = m_computed[m_computedCount - 1].length;
}

// ---- drawing ----------------------------------------------------------------------------

void Path_Draw(const CPath* path, bool absolute, float x, float y)
{
    if (path == nullptr)
        return;
    const PathPoint p0 = path->GetPosition(0);
    // When not absolute, the path is moved so that its start lands on (x, y).
    const float ox = absolute ? x : x - p0.x;
    const float oy = absolute ? y : y - p0.y;
    // A path too long (or not a number) for one strip is drawn with the
    // largest strip the batch takes.
    const float pieces = std::fmin(path->Length() * 0.25f, static_cast<float>(1 << 20));
    // Less than half a piece draws nothing, and so does NaN, which fails every comparison.
    // Example: a length of 100 gives 25 pieces.
    if (!(pieces >= 0.5f))
        return;
    const long m = std::lrint(pieces);
    // The whole path: m pieces need m + 1 vertices, the last at t = 1 (the
    // end of an open path, the start again for a closed one).
    const int32_t count = static_cast<int32_t>(m) + 1;
    DrawVertex* v = Draw_LineStrip(count);
    if (v == nullptr)
        return;
    const uint32_t colour = Draw_VertexColour();
    const float z = Draw_Depth();
    for (int32_t k = 0; k < count; ++k) {
        // Samples are spaced equally by distance along the path: with 25 pieces, t = k / 25 for k
        // = 0..25, which is every 4 units, each shifted by the offset.
        const PathPoint p = path->GetPosition(static_cast<float>(k) / static_cast<float>(count - 1));
        v[k] = {p.x + ox, p.y + oy, z, colour};
    }
}
