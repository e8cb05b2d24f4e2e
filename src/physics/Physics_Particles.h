// The particles of a physics world (liquids and soft bodies), the project's
// own layer beside the library world: arrays of particle state stepped after
// each library sub-step, and numbered groups whose particles always occupy
// one contiguous index range.
//
// Invariants: every array has Count() entries; a particle's group is -1 or a
// live slot whose [first, first + count) range holds it; a deleted particle
// is a zombie until the end of the step, which compacts the arrays in order
// (later indices and group ranges shift down). Springs and triads name live
// particles of one group; they follow every re-ordering and die with their
// particles.
//
// Main thread only.
#pragma once

#include <box2d/box2d.h>

#include <cstdint>
#include <vector>

// Particle flag bits as games pass them.
enum : uint32_t {
    PARTICLE_WATER = 0,
    PARTICLE_ZOMBIE = 2,      // removed at the end of the step
    PARTICLE_WALL = 4,        // never moves
    PARTICLE_SPRING = 8,      // a group's neighbour pairs keep their rest distance
    PARTICLE_ELASTIC = 16,    // a group's neighbour triads keep their shape
    PARTICLE_VISCOUS = 32,    // neighbours' velocities pulled together
    PARTICLE_POWDER = 64,     // repulsion without pressure
    PARTICLE_TENSILE = 128,   // surface tension: loose neighbours draw together
    PARTICLE_COLOUR_MIX = 256 // neighbours' colours pulled together
};
// Group flag bits.
enum : uint32_t {
    PARTICLE_GROUP_SOLID = 1,  // other groups' particles are pushed out
    PARTICLE_GROUP_RIGID = 2,  // the group moves as one body
};

struct ParticleDef {
    uint32_t flags = 0;
    b2Vec2 position{0, 0}, velocity{0, 0};
    uint32_t colour = 0;  // bytes r, g, b, a from the low end
    int32_t category = 0;
};

struct ParticleGroupDef {
    uint32_t flags = 0, groupFlags = 0;
    b2Vec2 position{0, 0};
    float angle = 0;
    b2Vec2 linearVelocity{0, 0};
    float angularVelocity = 0;
    uint32_t colour = 0;
    float strength = 1;
    int32_t category = 0;
};

struct ParticleGroup {
    int32_t first = 0, count = 0;
    uint32_t groupFlags = 0;
    b2Vec2 position{0, 0};
    float angle = 0;
};

class CPhysicsParticles {
public:
    // Settings (metres, kilograms per square metre).
    float radius = 0.5f, density = 1, gravityScale = 1, damping = 1;
    int32_t maxCount = 0;  // 0: no maximum

    int32_t Count() const { return static_cast<int32_t>(flags.size()); }
    // The new particle's index, or -1 past the maximum count.
    int32_t Create(const ParticleDef& def);
    // Marks the particle a zombie (ignored out of range).
    void Destroy(int32_t index);
    // Marks every particle inside the shape placed at xf; the number marked.
    int32_t DestroyInShape(const b2Shape& shape, const b2Transform& xf);
    // A group filling the shape on a grid; its id (a reused slot), or -1
    // when not one particle fits.
    int32_t CreateGroup(const ParticleGroupDef& def, const b2Shape& shape);
    ParticleGroup* Group(int32_t id);
    void DestroyGroup(int32_t id);
    // B's particles join A (re-ordered so A's range stays contiguous).
    void JoinGroups(int32_t a, int32_t b);
    void SetGroupFlags(int32_t id, uint32_t groupFlags);
    // Mass, inertia, centre, linear and angular velocity of a group's
    // particles (zero for an empty group).
    struct GroupState {
        float mass = 0, inertia = 0, angularVelocity = 0;
        b2Vec2 centre{0, 0}, velocity{0, 0};
    };
    GroupState StateOf(const ParticleGroup& group) const;
    float Stride() const { return 0.75f * 2 * radius; }
    float ParticleMass() const { return density * Stride() * Stride(); }

    // One sub-step of dt seconds against the world's fixtures.
    void Step(b2World* world, float dt);
    // Removes the zombies, shifting later indices and group ranges.
    void Compact();

    std::vector<uint32_t> flags;
    std::vector<b2Vec2> position, velocity;
    std::vector<uint32_t> colour;
    std::vector<int32_t> category;
    std::vector<int32_t> groupOf;
    std::vector<b2Vec2> rest;  // rigid groups: the particle's place in its group's frame
    std::vector<ParticleGroup*> groups;
    int32_t SpringCount() const { return int32_t(springs_.size()); }
    int32_t TriadCount() const { return int32_t(triads_.size()); }

    ~CPhysicsParticles();

private:
    void Append(uint32_t f, b2Vec2 p, b2Vec2 v, uint32_t c, int32_t cat, int32_t group);
    void Permute(const std::vector<int32_t>& order);
    void RecountGroups();
    void SolvePairs(float dt);
    void SolveRigid(float dt);
    void Collide(b2World* world, float dt);
    void SetRest(const ParticleGroup& g);
    void MakeBonds(const std::vector<int64_t>& cells, int32_t first, uint32_t particleFlags);
    void SolveSprings(float dt);
    void SolveTriads(float dt);
    struct Spring {
        int32_t a, b;
        float length;
    };
    struct Triad {
        int32_t a, b, c;
        b2Vec2 pa, pb, pc;  // rest places about the triad's centre
    };
    std::vector<Spring> springs_;
    std::vector<Triad> triads_;
    struct Pair {
        int32_t a, b;
        float w;
        b2Vec2 n;
    };
    std::vector<Pair> pairs_;
    std::vector<float> weight_;
};
