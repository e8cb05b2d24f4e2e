// Fixture definitions and their table. Shapes are kept as plain data and
// turned into library shapes at bind time, moved by the bind offset, so the
// definition itself never drifts. Every shape is checked before the library
// sees it: the library asserts (and so aborts) on degenerate input.

#include "physics/PhysicsFixture_Class.h"

#include <cmath>
#include <unordered_map>

#include "physics/Physics_Check.h"
#include "script/Code_Error.h"

namespace {

// The map is made once on the heap and never freed, so no static destructor ever runs on it; 1024
// buckets are reserved up front.
std::unordered_map<int32_t, CPhysicsFixture*>& Table()
{
    static auto* table = new std::unordered_map<int32_t, CPhysicsFixture*>(1024);
    return *table;
}

// Last id handed out; PhysicsFixture_Create pre-increments it, so the first fixture gets 1, and
// nothing lowers it, not even PhysicsFixture_DeleteAll.
int32_t g_lastId = 0;

// Z part of the 2D cross product, positive when b turns counter-clockwise from a:
// Cross((1,0),(0,1)) is 1.
float Cross(b2Vec2 a, b2Vec2 b) { return a.x * b.y - a.y * b.x; }

// The points the library's polygon setup keeps: it welds points closer than
// half the linear slop, then wraps the hull. Mirrors its steps so that a
// polygon it would refuse is refused here with a script error instead.
int32_t HullCount(const std::vector<b2Vec2>& in, float* area)
{
    // Welding: a point is kept only if no already kept point lies within half the linear slop, so
    // the first of a close pair survives and input order is kept.
    std::vector<b2Vec2> ps;
    for (const b2Vec2& v : in) {
        bool unique = true;
        for (const b2Vec2& p : ps)
            if (b2DistanceSquared(v, p) < (0.5f * b2_linearSlop) * (0.5f * b2_linearSlop)) {
                unique = false;
                break;
            }
        if (unique)
            ps.push_back(v);
    }
    // Fewer than 3 distinct points cannot wrap a hull; the count is answered with area left at 0.
    const int32_t n = static_cast<int32_t>(ps.size());
    *area = 0;
    if (n < 3)
        return n;
    // Gift wrapping starts from the point with the greatest x (lowest y on a tie), which always
    // lies on the hull.
    int32_t i0 = 0;
    float x0 = ps[0].x;
    for (int32_t i = 1; i < n; ++i) {
        const float x = ps[i].x;
        if (x > x0 || (x == x0 && ps[i].y < ps[i0].y)) {
            i0 = i;
            x0 = x;
        }
    }
    std::vector<int32_t> hull;
    int32_t ih = i0;
    for (;;) {
        // A hull longer than the library's vertex limit is refused with 0; this also bounds the
        // loop.
        if (static_cast<int32_t>(hull.size()) >= b2_maxPolygonVertices + 1)
            return 0;
        hull.push_back(ih);
        // The next hull point starts as candidate 0 (or the first other point when 0 is the
        // current one) and is replaced by any point lying clockwise of the candidate edge, or
        // collinear with it and farther away, so collinear middle points are skipped.
        int32_t ie = 0;
        for (int32_t j = 1; j < n; ++j) {
            if (ie == ih) {
                ie = j;
                continue;
            }
            const b2Vec2 r = ps[ie] - ps[hull.back()];
            const b2Vec2 v = ps[j] - ps[hull.back()];
            const float c = b2Cross(r, v);
            if (c < 0.0f)
                ie = j;
            if (c == 0.0f && v.LengthSquared() > r.LengthSquared())
                ie = j;
        }
        ih = ie;
        // Wrapping ends on returning to the start point.
        if (ie == i0)
            break;
    }
    const int32_t m = static_cast<int32_t>(hull.size());
    if (m < 3)
        return m;
    // The centroid's area, as the library computes it (it asserts on it).
    const b2Vec2 s = ps[hull[0]];
    // Fan from the first hull point s: for the hull s, s+(1,0), s+(0,1) only the middle term is
    // non-zero and a = 0.5 * Cross((1,0),(0,1)) = 0.5.
    float a = 0;
    for (int32_t i = 0; i < m; ++i) {
        const b2Vec2 e1 = ps[hull[i]] - s;
        const b2Vec2 e2 = (i + 1 < m ? ps[hull[i + 1]] : ps[hull[0]]) - s;
        a += 0.5f * Cross(e1, e2);
    }
    // Edges the library normalises must have length.
    for (int32_t i = 0; i < m; ++i) {
        // An edge no longer than b2_epsilon refuses the whole point set with 0 and area 0.
        const b2Vec2 e = ps[hull[(i + 1) % m]] - ps[hull[i]];
        if (e.LengthSquared() <= b2_epsilon * b2_epsilon)
            return 0;
    }
    *area = a;
    return m;
}

} // namespace

// The raw count must already be between 3 and b2_maxPolygonVertices, so a list over the limit is
// refused even if welding would bring it under; the welded hull must then keep 3 points and
// enclose more than b2_epsilon.
bool PhysicsPolygon_Usable(const std::vector<b2Vec2>& points)
{
    float area = 0;
    return points.size() >= 3 && points.size() <= b2_maxPolygonVertices && HullCount(points, &area) >= 3 &&
           area > b2_epsilon;
}

CPhysicsFixture::CPhysicsFixture(int32_t fixtureId) : id(fixtureId) {}

CPhysicsFixture::~CPhysicsFixture() = default;

// Each Set*Shape call drops the previous shape's point list; radius and half are kept but read
// only for their own shape.
void CPhysicsFixture::SetCircleShape(float r)
{
    points.clear();
    shape = Shape::Circle;
    radius = r;
}

// Negative half sizes are accepted here; MakeShape uses their absolute values.
void CPhysicsFixture::SetBoxShape(float hw, float hh)
{
    points.clear();
    half = b2Vec2(hw, hh);
    shape = Shape::Box;
}

// Exactly two points, which MakeShape reads as moved[0] and moved[1].
void CPhysicsFixture::SetEdgeShape(float x1, float y1, float x2, float y2)
{
    points = {{x1, y1}, {x2, y2}};
    shape = Shape::Edge;
}

// Points come afterwards through AddPoint, which caps the list at the 8 reserved here.
void CPhysicsFixture::SetPolygonShape()
{
    points.clear();
    points.reserve(8);
    shape = Shape::Polygon;
}

// A chain takes any number of points; loop decides in MakeShape whether 3 or 2 are needed and
// whether the last point joins the first.
void CPhysicsFixture::SetChainShape(bool loop)
{
    points.clear();
    points.reserve(8);
    chainLoop = loop;
    shape = Shape::Chain;
}

bool CPhysicsFixture::AddPoint(float x, float y)
{
    // Circle, Box and Edge fall to default and answer false, since their Set*Shape call fixes
    // their data.
    switch (shape) {
    case Shape::None:
        RaiseRuntimeError("physics_fixture_add_point called without shape having been set");
        return false;
    case Shape::Chain:
        points.push_back({x, y});
        return true;
    case Shape::Polygon: {
        // A ninth point is refused with false and the list unchanged.
        if (points.size() >= 8)
            return false;
        points.push_back({x, y});
        const size_t n = points.size();
        // From 3 points on, every edge a->b is tested against every other point, which must lie
        // left of it within -0.00001: for (0,0),(1,0),(1,1) the edge (0,0)->(1,0) sees (1,1) at
        // cross 1 and passes, while clockwise order turns the cross negative and raises the error.
        // The point stays in the list and true is answered either way.
        if (n < 3)
            return true;
        for (size_t i = 0; i < n; ++i) {
            const b2Vec2 a = points[i], b = points[(i + 1) % n];
            for (size_t j = 0; j < n; ++j) {
                if (j == i || j == (i + 1) % n)
                    continue;
                if (Cross(b - a, points[j] - a) <= -0.00001f) {
                    RaiseRuntimeError("ERROR: The polygon shape for fixture %d is concave or ordered anti-clockwise",
                                      id);
                    return true;
                }
            }
        }
        return true;
    }
    default:
        return false;
    }
}

b2Shape* CPhysicsFixture::MakeShape(float dx, float dy, const char* objectName) const
{
    const b2Vec2 d(dx, dy);
    // The stored points are copied and moved by (dx, dy), so each bind builds its own shape; any
    // non-finite moved point gives null through PhysicsCheck.
    std::vector<b2Vec2> moved(points);
    for (b2Vec2& p : moved) {
        p += d;
        if (!PhysicsCheck(p.IsValid(), "p.IsValid()"))
            return nullptr;
    }
    switch (shape) {
    case Shape::Circle: {
        // A circle has no points: its centre is the offset itself, and the radius is checked only
        // to be a valid float.
        if (!PhysicsCheck(b2IsValid(radius) && d.IsValid(), "b2IsValid(radius)"))
            return nullptr;
        auto* c = new b2CircleShape();
        c->m_radius = radius;
        c->m_p = d;
        return c;
    }
    case Shape::Edge: {
        auto* e = new b2EdgeShape();
        // Edge always holds the two points set by SetEdgeShape.
        e->SetTwoSided(moved[0], moved[1]);
        return e;
    }
    case Shape::Box: {
        // Both half extents must exceed the linear slop whatever their sign; the box is centred on
        // the offset at angle 0.
        if (!PhysicsCheck(half.IsValid() && d.IsValid() && std::fabs(half.x) > b2_linearSlop &&
                              std::fabs(half.y) > b2_linearSlop,
                          "area > b2_epsilon"))
            return nullptr;
        auto* p = new b2PolygonShape();
        p->SetAsBox(std::fabs(half.x), std::fabs(half.y), d, 0.0f);
        return p;
    }
    case Shape::Polygon: {
        float area = 0;
        // HullCount repeats the library's welding and wrapping on the moved points; with 2 or
        // fewer points it is skipped and the raw count fails the test below.
        const int32_t kept = moved.size() > 2 ? HullCount(moved, &area) : static_cast<int32_t>(moved.size());
        if (kept < 3) {
            RaiseRuntimeError("Too few vertices in polygon shape fixture for %s", objectName);
            return nullptr;
        }
        if (!PhysicsCheck(area > b2_epsilon, "area > b2_epsilon"))
            return nullptr;
        auto* p = new b2PolygonShape();
        // The moved points go to the library unwelded, which repeats the steps HullCount mirrored.
        p->Set(moved.data(), static_cast<int32_t>(moved.size()));
        return p;
    }
    case Shape::Chain: {
        const size_t n = moved.size();
        // A loop needs 3 points and an open chain 2; consecutive points, and for a loop the last
        // and first too, must be more than the linear slop apart.
        if (!PhysicsCheck(n >= (chainLoop ? 3u : 2u), chainLoop ? "count >= 3" : "count >= 2"))
            return nullptr;
        for (size_t i = 1; i < n; ++i)
            if (!PhysicsCheck(b2DistanceSquared(moved[i - 1], moved[i]) > b2_linearSlop * b2_linearSlop,
                              "b2DistanceSquared(v1, v2) > b2_linearSlop * b2_linearSlop"))
                return nullptr;
        if (chainLoop && !PhysicsCheck(b2DistanceSquared(moved[n - 1], moved[0]) > b2_linearSlop * b2_linearSlop,
                                       "b2DistanceSquared(v1, v2) > b2_linearSlop * b2_linearSlop"))
            return nullptr;
        auto* c = new b2ChainShape();
        // An open chain's ghost vertices are its own end points.
        if (chainLoop)
            c->CreateLoop(moved.data(), static_cast<int32_t>(n));
        else
            c->CreateChain(moved.data(), static_cast<int32_t>(n), moved[0], moved[n - 1]);
        return c;
    }
    default:
        // Shape::None gives null with no error raised.
        return nullptr;
    }
}

// The table owns the new fixture until PhysicsFixture_Delete or PhysicsFixture_DeleteAll frees it.
CPhysicsFixture* PhysicsFixture_Create()
{
    const int32_t id = ++g_lastId;
    auto* f = new CPhysicsFixture(id);
    Table()[id] = f;
    return f;
}

CPhysicsFixture* PhysicsFixture_Find(int32_t id)
{
    // Null for an id never made or already deleted.
    auto it = Table().find(id);
    return it != Table().end() ? it->second : nullptr;
}

// Unknown ids are ignored; a pointer earlier got from PhysicsFixture_Find for this id must not be
// used afterwards.
void PhysicsFixture_Delete(int32_t id)
{
    auto it = Table().find(id);
    if (it == Table().end())
        return;
    delete it->second;
    Table().erase(it);
}

void PhysicsFixture_DeleteAll()
{
    // Frees every fixture and empties the table; g_lastId is kept, so new ids continue from where
    // they were.
    for (auto& entry : Table())
        delete entry.second;
    Table().clear();
}
