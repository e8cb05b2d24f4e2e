// The particle layer's solver: gravity, neighbour pairs from a uniform grid
// one diameter wide, pressure from each particle's weight sum, damping of
// approaching pairs, surface tension, solid groups ejecting others'
// particles, springs and triads of elastic groups, fixtures pushing particles
// out (and taking the opposite impulse when dynamic), rigid groups moving as
// one body.

#include "physics/Physics_Particles.h"

#include "physics/Physics_Check.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_map>

namespace {

// The pressure per unit of a particle's weight sum above 1; with kMaxWeight capping that sum at 5,
// the pressure term grows over at most four units of excess weight.
constexpr float kPressureStrength = 0.05f;
constexpr float kMaxWeight = 5.0f;
constexpr float kMaxPressure = 0.25f;  // of the critical pressure
constexpr float kViscousStrength = 0.25f;
constexpr float kPowderStrength = 0.5f;
constexpr float kColourMixing = 0.5f;
constexpr float kSpringStrength = 0.25f;
constexpr float kElasticStrength = 0.25f;
// Bonds lose this share of their ends' relative velocity a step, so a
// stretched spring or triad settles instead of ringing.
constexpr float kBondDamping = 0.5f;
constexpr float kTension = 0.25f;
constexpr float kRestWeight = 0.25f;  // the pair weight at a group's grid spacing
// Per unit of pair weight and of the critical speed, the push apart that a solid group gives
// another group's particle in SolvePairs.
constexpr float kEjectionStrength = 0.5f;

// A grid coordinate, clamped so that far or non-finite positions stay in
// range (they share the edge cells).
int32_t Cell(float v, float size)
{
    // Divided in double, so a large float position over a small size keeps its integer part before
    // the clamp; a NaN fails c > -2e9 and lands on the low edge. Example: v -0.5 with size 1
    // floors to -1, so cells stay one size wide across zero.
    const double c = std::floor(double(v) / double(size));
    return !(c > -2e9) ? -2000000000 : c > 2e9 ? 2000000000 : int32_t(c);
}

// The most grid points a group's shape may be searched for.
constexpr int64_t kMaxGroupCells = int64_t(1) << 26;

int64_t CellKey(int32_t x, int32_t y)
{
    // x fills the high 32 bits and y's bit pattern the low 32, cast through uint32_t so a negative
    // y does not sign-extend over x; SolvePairs and MakeBonds split keys back with >> 32 and a
    // uint32_t cast. Example: (1, -1) gives 0x00000001FFFFFFFF.
    return (static_cast<int64_t>(x) << 32) ^ static_cast<uint32_t>(y);
}

// The point of a shape's child nearest to p (local frame), its distance and
// whether p lies inside; false when the shape has no area or edge to meet.
bool Nearest(const b2Shape& shape, int32 child, b2Vec2 p, float* distance, b2Vec2* normal)
{
    // The distance is signed: negative inside a circle or polygon by the depth to the surface, so
    // Collide's radius - distance also carries an inside particle past the surface.
    switch (shape.GetType()) {
    case b2Shape::e_circle: {
        const auto& c = static_cast<const b2CircleShape&>(shape);
        b2Vec2 d = p - c.m_p;
        // A point exactly at the centre has no direction and takes (0, -1).
        const float len = d.Length();
        *normal = len > b2_epsilon ? (1.0f / len) * d : b2Vec2(0, -1);
        *distance = len - c.m_radius;
        return true;
    }
    case b2Shape::e_polygon: {
        const auto& poly = static_cast<const b2PolygonShape&>(shape);
        // The largest separation over the faces: at or below zero the point is inside or on the
        // polygon, and the depth is measured to that nearest face along its outward normal.
        float best = -FLT_MAX;
        int32 face = 0;
        for (int32 i = 0; i < poly.m_count; ++i) {
            const float s = b2Dot(poly.m_normals[i], p - poly.m_vertices[i]);
            if (s > best) {
                best = s;
                face = i;
            }
        }
        if (best <= 0) {
            *distance = best;
            *normal = poly.m_normals[face];
            return true;
        }
        // Outside, the nearest point over all edges gives a positive distance and a normal from
        // that point to p; clamping t to 0..1 reaches the vertex regions.
        float nearest = FLT_MAX;
        for (int32 i = 0; i < poly.m_count; ++i) {
            const b2Vec2 a = poly.m_vertices[i], b = poly.m_vertices[(i + 1) % poly.m_count];
            const b2Vec2 e = b - a;
            const float t = b2Clamp(b2Dot(p - a, e) / std::max(b2Dot(e, e), b2_epsilon), 0.0f, 1.0f);
            const b2Vec2 d = p - (a + t * e);
            const float len = d.Length();
            if (len < nearest) {
                nearest = len;
                *normal = len > b2_epsilon ? (1.0f / len) * d : poly.m_normals[i];
            }
        }
        *distance = nearest;
        return true;
    }
    case b2Shape::e_edge:
    case b2Shape::e_chain: {
        // An edge or chain segment has no inside, so the distance is never negative and a particle
        // is pushed off whichever side it lies on.
        b2EdgeShape edge;
        if (shape.GetType() == b2Shape::e_chain)
            static_cast<const b2ChainShape&>(shape).GetChildEdge(&edge, child);
        else
            edge = static_cast<const b2EdgeShape&>(shape);
        const b2Vec2 e = edge.m_vertex2 - edge.m_vertex1;
        const float t = b2Clamp(b2Dot(p - edge.m_vertex1, e) / std::max(b2Dot(e, e), b2_epsilon), 0.0f, 1.0f);
        const b2Vec2 d = p - (edge.m_vertex1 + t * e);
        const float len = d.Length();
        *distance = len;
        *normal = len > b2_epsilon ? (1.0f / len) * d : b2Vec2(-e.y, e.x);
        // The fallback perpendicular of a zero-distance point is the edge vector turned, not of
        // unit length, so it is normalized here.
        normal->Normalize();
        return true;
    }
    // Any other shape type answers false, and Collide skips it.
    default: return false;
    }
}

} // namespace

CPhysicsParticles::~CPhysicsParticles()
{
    // The groups vector owns each ParticleGroup; freed slots hold null, and deleting null does
    // nothing.
    for (ParticleGroup* g : groups)
        delete g;
}

void CPhysicsParticles::Append(uint32_t f, b2Vec2 p, b2Vec2 v, uint32_t c, int32_t cat, int32_t group)
{
    // Every per-particle array grows in step, so one index names the same particle across all
    // seven; Permute keeps their lengths equal too.
    flags.push_back(f);
    position.push_back(p);
    velocity.push_back(v);
    colour.push_back(c);
    category.push_back(cat);
    groupOf.push_back(group);
    // The rest offset stays zero until SetRest fills it for a rigid group.
    rest.push_back(b2Vec2(0, 0));
}

int32_t CPhysicsParticles::Create(const ParticleDef& def)
{
    // A maxCount of zero or less means no limit; a full set answers -1 with nothing added.
    if (maxCount > 0 && Count() >= maxCount)
        return -1;
    // A single particle belongs to no group (-1).
    Append(def.flags, def.position, def.velocity, def.colour, def.category, -1);
    return Count() - 1;
}

void CPhysicsParticles::Destroy(int32_t index)
{
    // Only marks the particle; Compact removes it later, so indices held elsewhere stay valid
    // until then. Out-of-range indices are ignored.
    if (index >= 0 && index < Count())
        flags[size_t(index)] |= PARTICLE_ZOMBIE;
}

int32_t CPhysicsParticles::DestroyInShape(const b2Shape& shape, const b2Transform& xf)
{
    int32_t n = 0;
    for (int32_t i = 0; i < Count(); ++i)
        if (!(flags[size_t(i)] & PARTICLE_ZOMBIE) && shape.TestPoint(xf, position[size_t(i)])) {
            // Particles already marked are not counted again, so the answer is the number newly
            // destroyed.
            flags[size_t(i)] |= PARTICLE_ZOMBIE;
            ++n;
        }
    return n;
}

ParticleGroup* CPhysicsParticles::Group(int32_t id)
{
    // Null for an id out of range or for a slot that DestroyGroup or JoinGroups freed.
    return id >= 0 && id < static_cast<int32_t>(groups.size()) ? groups[size_t(id)] : nullptr;
}

int32_t CPhysicsParticles::CreateGroup(const ParticleGroupDef& def, const b2Shape& shape)
{
    // Grid points inside the shape, counted before anything is made.
    const float stride = Stride();
    // The shape is sampled in its own frame on a grid Stride() apart; the points are placed with
    // the group's transform afterwards.
    b2AABB box;
    b2Transform identity;
    identity.SetIdentity();
    shape.ComputeAABB(&box, identity, 0);
    std::vector<b2Vec2> points;
    std::vector<int64_t> pointCells;
    // room is how many particles maxCount still allows; the search stops adding points once it is
    // reached, so a group may come out smaller than its shape.
    const int32_t room = maxCount > 0 ? std::max(0, maxCount - Count()) : INT32_MAX;
    const int32_t x0 = Cell(box.lowerBound.x, stride), y0 = Cell(box.lowerBound.y, stride);
    // Example: a box from -1 to 1 with stride 0.5 spans cells -2 to 2, so nx is 5.
    const int64_t nx = int64_t(Cell(box.upperBound.x, stride)) - x0 + 1;
    const int64_t ny = int64_t(Cell(box.upperBound.y, stride)) - y0 + 1;
    // The product is checked before any point test, so a huge or non-finite shape fails with the
    // check's report instead of running a long loop.
    if (!PhysicsCheck(nx * ny <= kMaxGroupCells, "particle group within the grid limit"))
        return -1;
    for (int64_t j = 0; j < ny; ++j)
        for (int64_t i = 0; i < nx && static_cast<int32_t>(points.size()) < room; ++i) {
            const b2Vec2 p(float(x0 + i) * stride, float(y0 + j) * stride);
            if (shape.TestPoint(identity, p)) {
                points.push_back(p);
                // Keys use i and j relative to x0 and y0, so bonds only need neighbouring keys;
                // the k-th key matches the k-th appended particle.
                pointCells.push_back(CellKey(int32_t(i), int32_t(j)));
            }
        }
    // No grid point fell inside, or the limit left no room: nothing is created and the answer is
    // -1.
    if (points.empty())
        return -1;
    int32_t id = -1;
    // The first freed slot is reused before the vector grows.
    for (size_t k = 0; k < groups.size() && id < 0; ++k)
        if (groups[k] == nullptr)
            id = static_cast<int32_t>(k);
    if (id < 0) {
        const size_t old = groups.size();
        // Growth is about one and a half times, with sizes going 0, 1, 3, 6, 10; the new slot is
        // the first one added.
        groups.resize((old * 3 + 3) / 2, nullptr);
        id = static_cast<int32_t>(old);
    }
    auto* g = new ParticleGroup();
    // The particles are appended at the end, so the group's range first..first+count is
    // contiguous, which RecountGroups and JoinGroups rely on.
    g->first = Count();
    g->count = static_cast<int32_t>(points.size());
    g->groupFlags = def.groupFlags;
    g->position = def.position;
    g->angle = def.angle;
    groups[size_t(id)] = g;
    const b2Transform xf(def.position, b2Rot(def.angle));
    for (const b2Vec2& local : points) {
        const b2Vec2 p = b2Mul(xf, local);
        // Each particle starts with the group's linear velocity plus the rotational part at its
        // offset from the group position.
        const b2Vec2 v = def.linearVelocity + b2Cross(def.angularVelocity, p - def.position);
        Append(def.flags, p, v, def.colour, def.category, id);
    }
    // Rest offsets come from the placed positions, so the rigid shape is the one just made.
    if (g->groupFlags & PARTICLE_GROUP_RIGID)
        SetRest(*g);
    MakeBonds(pointCells, g->first, def.flags);
    return id;
}

// Springs join grid neighbours (sides and diagonals) of a new group at their
// placed distance; triads are the two triangles of each grid square.
void CPhysicsParticles::MakeBonds(const std::vector<int64_t>& cells, int32_t first, uint32_t particleFlags)
{
    // Only particles that carry the spring or elastic flag get bonds.
    if (!(particleFlags & (PARTICLE_SPRING | PARTICLE_ELASTIC)))
        return;
    std::unordered_map<int64_t, int32_t> at;
    at.reserve(cells.size());
    for (size_t k = 0; k < cells.size(); ++k)
        at.emplace(cells[k], first + int32_t(k));
    auto find = [&](int32_t x, int32_t y) {
        const auto it = at.find(CellKey(x, y));
        return it != at.end() ? it->second : -1;
    };
    for (const int64_t key : cells) {
        const int32_t x = int32_t(key >> 32), y = int32_t(static_cast<uint32_t>(key));
        const int32_t self = find(x, y);
        if (particleFlags & PARTICLE_SPRING) {
            // Right, below and the two right-hand diagonals: each neighbouring pair is found from
            // one side only, so no spring is made twice.
            const int32_t near[4] = {find(x + 1, y), find(x, y + 1), find(x + 1, y + 1), find(x + 1, y - 1)};
            for (const int32_t other : near)
                if (other >= 0)
                    springs_.push_back({self, other, b2Distance(position[size_t(self)], position[size_t(other)])});
        }
        if (particleFlags & PARTICLE_ELASTIC) {
            const int32_t right = find(x + 1, y), below = find(x, y + 1), corner = find(x + 1, y + 1);
            auto triad = [&](int32_t a, int32_t b, int32_t c) {
                if (a < 0 || b < 0 || c < 0)
                    return;
                // A triad keeps each corner's offset from the triangle's centroid as its rest
                // shape.
                const b2Vec2 centre = (1.0f / 3) * (position[size_t(a)] + position[size_t(b)] + position[size_t(c)]);
                triads_.push_back({a, b, c, position[size_t(a)] - centre, position[size_t(b)] - centre,
                                   position[size_t(c)] - centre});
            };
            // The grid square of self, right, corner and below splits into two triangles; a
            // triangle missing a corner at the shape's edge is skipped.
            triad(self, right, below);
            triad(right, corner, below);
        }
    }
}

void CPhysicsParticles::SetRest(const ParticleGroup& g)
{
    // Offsets are taken from the group's mean position and turned back by the group angle, so
    // SolveRigid rotates them by g.angle to recover world offsets.
    const GroupState s = StateOf(g);
    const b2Rot q(g.angle);
    for (int32_t i = g.first; i < g.first + g.count; ++i)
        rest[size_t(i)] = b2MulT(q, position[size_t(i)] - s.centre);
}

void CPhysicsParticles::SetGroupFlags(int32_t id, uint32_t groupFlags)
{
    ParticleGroup* g = Group(id);
    if (g == nullptr)
        return;
    // Rest offsets are captured only when the group becomes rigid, so a group that stays rigid
    // keeps its shape when other flags change.
    const bool wasRigid = g->groupFlags & PARTICLE_GROUP_RIGID;
    g->groupFlags = groupFlags;
    if (!wasRigid && (groupFlags & PARTICLE_GROUP_RIGID))
        SetRest(*g);
}

void CPhysicsParticles::DestroyGroup(int32_t id)
{
    ParticleGroup* g = Group(id);
    if (g == nullptr)
        return;
    for (int32_t i = g->first; i < g->first + g->count; ++i) {
        // The particles are marked for Compact and released from the group so RecountGroups no
        // longer counts them; the slot is freed for reuse.
        flags[size_t(i)] |= PARTICLE_ZOMBIE;
        groupOf[size_t(i)] = -1;
    }
    delete g;
    groups[size_t(id)] = nullptr;
}

void CPhysicsParticles::JoinGroups(int32_t a, int32_t b)
{
    ParticleGroup* ga = Group(a);
    ParticleGroup* gb = Group(b);
    // Joining a group with itself or with a missing one does nothing.
    if (ga == nullptr || gb == nullptr || a == b)
        return;
    // The joined block takes the place of whichever range came first.
    std::vector<int32_t> order;
    order.reserve(size_t(Count()));
    // Example: a holds 5..6 and b holds 2..3 of eight particles; at is 2 and order becomes 0, 1,
    // 5, 6, 2, 3, 4, 7, so a's particles lead the joined block.
    const int32_t at = std::min(ga->first, gb->first);
    for (int32_t i = 0; i < Count(); ++i) {
        if (i == at) {
            for (int32_t k = ga->first; k < ga->first + ga->count; ++k)
                order.push_back(k);
            for (int32_t k = gb->first; k < gb->first + gb->count; ++k)
                order.push_back(k);
        }
        if (groupOf[size_t(i)] != a && groupOf[size_t(i)] != b)
            order.push_back(i);
    }
    // b's particles are relabelled before the permutation, so afterwards RecountGroups finds one
    // contiguous range for a.
    for (int32_t k = gb->first; k < gb->first + gb->count; ++k)
        groupOf[size_t(k)] = a;
    delete gb;
    groups[size_t(b)] = nullptr;
    Permute(order);
    RecountGroups();
    // The joined shape becomes the new rest shape of a rigid result.
    if (ga->groupFlags & PARTICLE_GROUP_RIGID)
        SetRest(*ga);
}

void CPhysicsParticles::Permute(const std::vector<int32_t>& order)
{
    // order[k] is the old index moved to slot k; a shorter order drops the particles it omits,
    // which is how Compact deletes them.
    const size_t before = flags.size();
    auto apply = [&](auto& v) {
        auto copy = v;
        for (size_t k = 0; k < order.size(); ++k)
            v[k] = copy[size_t(order[k])];
        v.resize(order.size());
    };
    apply(flags);
    apply(position);
    apply(velocity);
    apply(colour);
    apply(category);
    apply(groupOf);
    apply(rest);
    // Bonds follow their particles; a bond that lost one dies.
    std::vector<int32_t> to(before, -1);
    for (size_t k = 0; k < order.size(); ++k)
        to[size_t(order[k])] = int32_t(k);
    auto live = [&](int32_t& i) { return (i = to[size_t(i)]) >= 0; };
    springs_.erase(std::remove_if(springs_.begin(), springs_.end(),
                                  [&](Spring& s) { return !(live(s.a) && live(s.b)); }),
                   springs_.end());
    triads_.erase(std::remove_if(triads_.begin(), triads_.end(),
                                 [&](Triad& t) { return !(live(t.a) && live(t.b) && live(t.c)); }),
                  triads_.end());
}

void CPhysicsParticles::RecountGroups()
{
    // Scanning from the end down leaves each group's first at its lowest index; a group with no
    // particles left keeps count 0.
    for (ParticleGroup* g : groups)
        if (g != nullptr)
            g->count = 0;
    for (int32_t i = Count() - 1; i >= 0; --i)
        if (ParticleGroup* g = Group(groupOf[size_t(i)])) {
            g->first = i;
            ++g->count;
        }
}

void CPhysicsParticles::Compact()
{
    // Survivors keep their order, so group ranges stay contiguous.
    std::vector<int32_t> order;
    for (int32_t i = 0; i < Count(); ++i)
        if (!(flags[size_t(i)] & PARTICLE_ZOMBIE))
            order.push_back(i);
    // With nothing marked, Permute's copies are skipped.
    if (static_cast<int32_t>(order.size()) == Count())
        return;
    Permute(order);
    RecountGroups();
}

CPhysicsParticles::GroupState CPhysicsParticles::StateOf(const ParticleGroup& g) const
{
    GroupState s;
    // An empty group answers a default state, with no division by zero.
    if (g.count <= 0)
        return s;
    const float m = ParticleMass();
    for (int32_t i = g.first; i < g.first + g.count; ++i) {
        s.centre += position[size_t(i)];
        s.velocity += velocity[size_t(i)];
    }
    s.centre *= 1.0f / static_cast<float>(g.count);
    s.velocity *= 1.0f / static_cast<float>(g.count);
    // All particles share one mass, so the centre and velocity are plain averages.
    s.mass = m * static_cast<float>(g.count);
    float angular = 0;
    for (int32_t i = g.first; i < g.first + g.count; ++i) {
        const b2Vec2 r = position[size_t(i)] - s.centre;
        s.inertia += m * b2Dot(r, r);
        angular += m * b2Cross(r, velocity[size_t(i)] - s.velocity);
    }
    // Angular velocity is angular momentum about the centre over inertia; a single particle or
    // coincident ones give zero.
    s.angularVelocity = s.inertia > 0 ? angular / s.inertia : 0;
    return s;
}

void CPhysicsParticles::SolvePairs(float dt)
{
    const float diameter = 2 * radius;
    const size_t n = flags.size();
    // Cells one diameter wide; pairs closer than a diameter.
    std::unordered_map<int64_t, std::vector<int32_t>> cells;
    // Cells are one diameter wide, so any pair closer than a diameter lies in the same or an
    // adjacent cell.
    cells.reserve(n);
    for (size_t i = 0; i < n; ++i)
        cells[CellKey(Cell(position[i].x, diameter), Cell(position[i].y, diameter))].push_back(int32_t(i));
    pairs_.clear();
    weight_.assign(n, 0.0f);
    // Self plus four of the eight neighbours, so each pair of cells is visited once; within one
    // cell y starts after x, so no pair is counted twice.
    const int offsets[5][2] = {{0, 0}, {1, -1}, {1, 0}, {1, 1}, {0, 1}};
    for (const auto& [key, members] : cells) {
        const int32_t cx = int32_t(key >> 32), cy = int32_t(static_cast<uint32_t>(key));
        for (const auto& o : offsets) {
            const auto other = cells.find(CellKey(cx + o[0], cy + o[1]));
            if (other == cells.end())
                continue;
            const bool same = o[0] == 0 && o[1] == 0;
            for (size_t x = 0; x < members.size(); ++x)
                for (size_t y = same ? x + 1 : 0; y < other->second.size(); ++y) {
                    const int32_t a = members[x], b = other->second[y];
                    const b2Vec2 d = position[size_t(b)] - position[size_t(a)];
                    const float dd = b2Dot(d, d);
                    if (dd >= diameter * diameter)
                        continue;
                    const float len = std::sqrt(dd);
                    // The weight falls from 1 at contact to 0 at a diameter. Example: particles
                    // half a diameter apart have w 0.5, adding 0.5 to each one's weight sum.
                    const float w = 1 - len / diameter;
                    // The normal points from a to b; coincident particles take (0, 1).
                    pairs_.push_back({a, b, w, len > b2_epsilon ? (1.0f / len) * d : b2Vec2(0, 1)});
                    weight_[size_t(a)] += w;
                    weight_[size_t(b)] += w;
                }
        }
    }
    // critical is the speed that covers a diameter in one step; the pressure, powder and ejection
    // terms scale with it.
    const float critical = diameter / dt;
    const float pressurePerWeight = kPressureStrength * density * critical * critical;
    const float velocityPerPressure = dt / (density * diameter);
    auto moves = [&](int32_t i) { return !(flags[size_t(i)] & PARTICLE_WALL); };
    auto solid = [&](int32_t group) {
        const ParticleGroup* g = Group(group);
        return g != nullptr && (g->groupFlags & PARTICLE_GROUP_SOLID);
    };
    for (const Pair& p : pairs_) {
        const uint32_t fa = flags[size_t(p.a)], fb = flags[size_t(p.b)];
        const bool powder = (fa | fb) & PARTICLE_POWDER;
        b2Vec2 f(0, 0);
        if (powder) {
            // Powder pairs get no pressure, only a push apart when closer than three quarters of a
            // diameter (w above 0.25).
            if (p.w > 0.25f)
                f = (kPowderStrength * critical * (p.w - 0.25f) * dt) * p.n;
        } else {
            // A particle's pressure comes from its weight sum above 1, capped at 5, then at a
            // quarter of density times critical squared. Example: a weight sum of 3 gives 2 × 0.05
            // × density × critical², under the cap.
            auto h = [&](int32_t i) {
                return std::min(pressurePerWeight * std::max(0.0f, std::min(weight_[size_t(i)], kMaxWeight) - 1.0f),
                                kMaxPressure * density * critical * critical);
            };
            // Equal masses share the impulse.
            f = (0.5f * velocityPerPressure * p.w * (h(p.a) + h(p.b))) * p.n;
        }
        // Approaching pairs lose part of their closing speed.
        const float vn = b2Dot(velocity[size_t(p.b)] - velocity[size_t(p.a)], p.n);
        if (vn < 0)
            f += (0.5f * std::min(damping * p.w, 0.5f) * vn) * p.n;
        if ((fa | fb) & PARTICLE_VISCOUS) {
            // Viscous pairs move each velocity toward the other's by w × 0.125 of their
            // difference.
            const b2Vec2 dv = velocity[size_t(p.b)] - velocity[size_t(p.a)];
            f -= (0.5f * kViscousStrength * p.w) * dv;
        }
        // Surface tension: tensile neighbours farther apart than a group's
        // grid spacing (weight 0.25) close a share of the gap a step, so a
        // loose surface draws together without ringing; nearer ones are
        // left to the pressure.
        if (((fa | fb) & PARTICLE_TENSILE) && p.w < kRestWeight) {
            const float gap = (kRestWeight - p.w) * diameter;
            const float closing = b2Dot(velocity[size_t(p.b)] - velocity[size_t(p.a)], p.n) - b2Dot(f, p.n) * 2;
            f += (0.5f * (-kTension * gap / dt - closing)) * p.n;
        }
        // A solid group ejects the particles of others from its inside.
        const int32_t ga = groupOf[size_t(p.a)], gb = groupOf[size_t(p.b)];
        // Ungrouped particles share the id -1, so two of them never eject each other, while one
        // next to a solid group is ejected.
        if (ga != gb && (solid(ga) || solid(gb)))
            f += (kEjectionStrength * p.w * critical) * p.n;
        // f acts on a against n and on b along it, so a positive component pushes the pair apart;
        // a wall particle takes no change while its partner still does.
        if (moves(p.a))
            velocity[size_t(p.a)] -= f;
        if (moves(p.b))
            velocity[size_t(p.b)] += f;
        // Both particles need the flag; each byte channel moves a quarter of the difference toward
        // the other, truncated toward zero. Example: 100 and 200 become 125 and 175, so channels
        // stay in 0..255 and keep their sum.
        if ((fa & fb) & PARTICLE_COLOUR_MIX) {
            uint32_t& ca = colour[size_t(p.a)];
            uint32_t& cb = colour[size_t(p.b)];
            uint32_t na = 0, nb = 0;
            for (int s = 0; s < 32; s += 8) {
                const int x = int(ca >> s & 0xFF), y = int(cb >> s & 0xFF);
                const int d = int(float(y - x) * kColourMixing * 0.5f);
                na |= uint32_t(x + d) << s;
                nb |= uint32_t(y - d) << s;
            }
            ca = na;
            cb = nb;
        }
    }
}

void CPhysicsParticles::SolveSprings(float dt)
{
    // Positions are predicted a step ahead, and each end's velocity changes by strength times the
    // length error, so together a spring closes half its error a step. Example: rest 1 and
    // predicted 1.2 move each end 0.05 toward the other over the step.
    const float strength = kSpringStrength / dt;
    for (const Spring& sp : springs_) {
        const size_t a = size_t(sp.a), b = size_t(sp.b);
        const b2Vec2 d = (position[b] + dt * velocity[b]) - (position[a] + dt * velocity[a]);
        const float length = d.Length();
        // A zero or non-finite length has no direction and is skipped.
        if (!(length > b2_epsilon))
            continue;
        const b2Vec2 along = (1.0f / length) * d;
        const float closing = b2Dot(velocity[b] - velocity[a], along);
        const b2Vec2 f = (strength * (sp.length - length) - 0.5f * kBondDamping * closing) * along;
        if (!(flags[a] & PARTICLE_WALL))
            velocity[a] -= f;
        if (!(flags[b] & PARTICLE_WALL))
            velocity[b] += f;
    }
}

void CPhysicsParticles::SolveTriads(float dt)
{
    const float strength = kElasticStrength / dt;
    for (const Triad& t : triads_) {
        const size_t idx[3] = {size_t(t.a), size_t(t.b), size_t(t.c)};
        b2Vec2 p[3];
        for (int k = 0; k < 3; ++k)
            p[k] = position[idx[k]] + dt * velocity[idx[k]];
        const b2Vec2 centre = (1.0f / 3) * (p[0] + p[1] + p[2]);
        const b2Vec2 o[3] = {t.pa, t.pb, t.pc};
        // The rotation that best carries the rest triangle onto the moved one.
        float sn = 0, cs = 0;
        for (int k = 0; k < 3; ++k) {
            p[k] -= centre;
            sn += b2Cross(o[k], p[k]);
            cs += b2Dot(o[k], p[k]);
        }
        // Normalizing the summed cross and dot products gives the rotation's sine and cosine; when
        // both vanish the identity is used.
        const float len = std::sqrt(sn * sn + cs * cs);
        b2Rot r;
        r.s = len > b2_epsilon ? sn / len : 0;
        r.c = len > b2_epsilon ? cs / len : 1;
        const b2Vec2 mean = (1.0f / 3) * (velocity[idx[0]] + velocity[idx[1]] + velocity[idx[2]]);
        // Each corner closes a quarter of its gap to the rotated rest offset per step and moves
        // half of the way to the triangle's mean velocity.
        for (int k = 0; k < 3; ++k)
            if (!(flags[idx[k]] & PARTICLE_WALL))
                velocity[idx[k]] += strength * (b2Mul(r, o[k]) - p[k]) + kBondDamping * (mean - velocity[idx[k]]);
    }
}

void CPhysicsParticles::SolveRigid(float dt)
{
    for (ParticleGroup* g : groups) {
        if (g == nullptr || g->count <= 0 || !(g->groupFlags & PARTICLE_GROUP_RIGID))
            continue;
        // The centre and velocities come from the current positions, which Collide may just have
        // changed.
        const GroupState s = StateOf(*g);
        // The rotation that best carries the rest shape onto the particles.
        float dotSum = 0, crossSum = 0;
        for (int32_t i = g->first; i < g->first + g->count; ++i) {
            const b2Vec2 q = position[size_t(i)] - s.centre;
            const b2Vec2 r = b2Mul(b2Rot(g->angle), rest[size_t(i)]);
            dotSum += b2Dot(r, q);
            crossSum += b2Cross(r, q);
        }
        // The summed dot and cross products between the last rotated rest offsets and the actual
        // ones give the angle change through atan2, within -pi..pi.
        g->angle += std::atan2(crossSum, dotSum);
        g->position += dt * s.velocity;
        const b2Rot rot(g->angle);
        // Every particle is placed back on the rigid shape and given the group's rigid-body
        // velocity, overwriting what the other solvers gave it.
        for (int32_t i = g->first; i < g->first + g->count; ++i) {
            const b2Vec2 r = b2Mul(rot, rest[size_t(i)]);
            position[size_t(i)] = s.centre + r;
            velocity[size_t(i)] = s.velocity + b2Cross(s.angularVelocity, r);
        }
    }
}

void CPhysicsParticles::Collide(b2World* world, float dt)
{
    if (flags.empty())
        return;
    b2AABB all;
    // One box around all particles, grown by the radius, gathers every fixture that could touch
    // any of them in a single query.
    all.lowerBound = all.upperBound = position[0];
    for (const b2Vec2& p : position) {
        all.lowerBound = b2Min(all.lowerBound, p);
        all.upperBound = b2Max(all.upperBound, p);
    }
    const b2Vec2 margin(radius, radius);
    all.lowerBound -= margin;
    all.upperBound += margin;
    struct Gather : b2QueryCallback {
        std::vector<b2Fixture*> found;
        bool ReportFixture(b2Fixture* f) override
        {
            found.push_back(f);
            return true;
        }
    } gather;
    world->QueryAABB(&gather, all);
    const float mass = ParticleMass();
    for (b2Fixture* f : gather.found) {
        // Sensors report overlaps but do not push particles.
        if (f->IsSensor())
            continue;
        b2Body* body = f->GetBody();
        const b2Transform& xf = body->GetTransform();
        for (int32 child = 0; child < f->GetShape()->GetChildCount(); ++child) {
            b2AABB box = f->GetAABB(child);
            box.lowerBound -= margin;
            box.upperBound += margin;
            for (size_t i = 0; i < flags.size(); ++i) {
                const b2Vec2 p = position[i];
                // Wall and destroyed particles are skipped; the child's box, grown by the radius,
                // rules out most particles before the exact test.
                if ((flags[i] & (PARTICLE_WALL | PARTICLE_ZOMBIE)) || p.x < box.lowerBound.x ||
                    p.y < box.lowerBound.y || p.x > box.upperBound.x || p.y > box.upperBound.y)
                    continue;
                float distance = 0;
                b2Vec2 normal(0, 0);
                // The test runs in the body's frame; a particle a radius or more from the surface
                // is left alone.
                if (!Nearest(*f->GetShape(), child, b2MulT(xf, p), &distance, &normal) || distance >= radius)
                    continue;
                const b2Vec2 n = b2Mul(xf.q, normal);
                // The particle is moved out to exactly one radius from the surface. Example:
                // radius 0.5 and distance 0.2 move it 0.3; inside, at distance -0.1, it moves 0.6.
                position[i] += (radius - distance) * n;
                // The surface's own velocity at the point counts.
                const b2Vec2 surface = body->GetLinearVelocityFromWorldPoint(p);
                // Only the approaching part of the velocity relative to the surface is removed;
                // sliding along it is kept.
                const float vn = b2Dot(velocity[i] - surface, n);
                if (vn < 0) {
                    velocity[i] -= vn * n;
                    // A dynamic body takes the opposite of the removed momentum at the particle's
                    // point before the push; vn is negative, so the impulse points into the body.
                    if (body->GetType() == b2_dynamicBody)
                        body->ApplyLinearImpulse((mass * vn) * n, p, true);
                }
            }
        }
    }
    (void)dt;
}

void CPhysicsParticles::Step(b2World* world, float dt)
{
    // Without particles, or with a zero or negative step, nothing happens.
    if (flags.empty() || dt <= 0)
        return;
    // Gravity is the world's, scaled by gravityScale, and is added before the pair solver.
    const b2Vec2 g = (dt * gravityScale) * world->GetGravity();
    for (size_t i = 0; i < flags.size(); ++i)
        if (!(flags[i] & PARTICLE_WALL))
            velocity[i] += g;
    // Pair, spring and triad terms all change velocities before the clamp and integration; Collide
    // then corrects positions, and SolveRigid snaps rigid groups last.
    SolvePairs(dt);
    SolveSprings(dt);
    SolveTriads(dt);
    // No particle moves more than a diameter in a step (the pairs would
    // pass through each other).
    const float critical = 2 * radius / dt;
    for (size_t i = 0; i < flags.size(); ++i) {
        if (flags[i] & PARTICLE_WALL)
            continue;
        const float speed2 = velocity[i].LengthSquared();
        if (speed2 > critical * critical)
            velocity[i] *= critical / std::sqrt(speed2);
        position[i] += dt * velocity[i];
    }
    Collide(world, dt);
    SolveRigid(dt);
    // A wall particle ends the step with no velocity, whatever SolveRigid set for a rigid group it
    // belongs to.
    for (size_t i = 0; i < flags.size(); ++i)
        if (flags[i] & PARTICLE_WALL)
            velocity[i].SetZero();
}
