// Particles: particle types (how a particle looks, moves and lives), particle
// systems (live particles and emitters with a depth and an offset) and
// emitters (regions of one system that burst or stream particles), their
// per-step update, their drawing through the vertex batch, and the ready-made
// effects built on them.
//
// Invariants:
// - handles are plain indices into the type and system tables; a slot is
//   null once destroyed and reused by the next create (first empty slot, else
//   the table grows by one); every operation ignores a handle that names
//   nothing;
// - a system's first `count` particle slots hold its live particles in
//   creation order; slots past the count may keep records of dead particles,
//   which are reused in place when the slot is filled again;
// - emitters are never removed one by one: destroying one clears its in-use
//   flag and the next create reuses the slot;
// - under the layer model every system owns one particle-system layer
//   element of the current room (kind 6) that draws it; at room end the
//   element goes, and at room start a persistent system gets a new one (on
//   its old layer's name when that layer was a named one), any other is
//   destroyed;
// - random numbers are drawn in a fixed order per particle (see
//   Particle_Init), so seeded runs repeat exactly.
//
// Callers: the particle built-ins, the main loop's particle phase and
// active-list update, room start and end, the room drawing (elements, and the
// depth merge of older-format rooms) and the start-up and shutdown lists.
// Main thread only.
#pragma once

#include <cstdint>

struct TPageEntry;

struct CParticleType {
    int32_t sprite = -1;
    bool animate = true, stretch = false, randomImage = false;
    int32_t shape = 0;
    float sizeMin = 1, sizeMax = 1, sizeIncrement = 0, sizeWiggle = 0;
    float xScale = 1, yScale = 1;
    int32_t lifeMin = 100, lifeMax = 100;
    int32_t deathType = 0, deathCount = 0;
    int32_t stepType = 0, stepCount = 0;
    float speedMin = 0, speedMax = 0, speedIncrement = 0, speedWiggle = 0;
    float directionMin = 0, directionMax = 0, directionIncrement = 0, directionWiggle = 0;
    float gravityAmount = 0, gravityDirection = 270;
    float orientationMin = 0, orientationMax = 0, orientationIncrement = 0, orientationWiggle = 0;
    bool orientationRelative = false;
    int32_t colourMode = 0;
    int32_t colour[6] = {0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0, 0, 0};
    float alpha1 = 1, alpha2 = 1, alpha3 = 1;
    bool additive = false;
};

struct CParticle {
    bool alive = false;
    int32_t type = 0;
    int32_t age = 0, life = 0;
    float x = 0, y = 0, xPrevious = 0, yPrevious = 0;
    float speed = 0, direction = 0, orientation = 0;
    uint32_t colour = 0;  // 0xBBGGRR
    float alpha = 0, size = 0;
    int32_t imageSeed = 0, wiggleSeed = 0;
};

// Region shapes and distributions of an emitter.
enum ParticleRegionShape : int32_t { PARTICLE_RECTANGLE = 0, PARTICLE_ELLIPSE = 1, PARTICLE_DIAMOND = 2, PARTICLE_LINE = 3 };
enum ParticleDistribution : int32_t { PARTICLE_LINEAR = 0, PARTICLE_GAUSSIAN = 1, PARTICLE_INVGAUSSIAN = 2 };

struct CParticleEmitter {
    bool inUse = false;
    int32_t streamCount = 0;
    float xMin = 0, xMax = 0, yMin = 0, yMax = 0;
    int32_t distribution = 0, shape = 0, streamType = 0;
};

struct CParticleSystem {
    // Sizes are 64-bit: a count plus a burst never wraps.
    int64_t capacity = 0;
    CParticle** particles = nullptr;
    int32_t count = 0;
    int32_t emitterCount = 0;
    CParticleEmitter** emitters = nullptr;
    bool oldToNew = true;
    float depth = 0;
    float x = 0, y = 0;
    bool automaticUpdate = true, automaticDraw = true;
    int32_t elementId = -1;
    bool destroyAtRoomEnd = false;
};

constexpr int32_t kParticleShapeCount = 14;

// What the particle module borrows from the shell: the game speed of the
// layered format and the frame rate measured over the last whole second.
// Null members read as 0.
struct ParticleHooksT {
    int32_t (*gameSpeed)() = nullptr;
    int32_t (*measuredFps)() = nullptr;
};
extern ParticleHooksT ParticleHooks;

// ---- types ---------------------------------------------------------------------------------------

int32_t ParticleType_Create();
bool ParticleType_Exists(int32_t type);
CParticleType* ParticleType_Get(int32_t type);
void ParticleType_Clear(int32_t type);
void ParticleType_Destroy(int32_t type);
void ParticleType_DestroyAll();
// Types present; *last the highest index in use (-1 when none), *size the table size.
int32_t ParticleType_Count(int32_t* last, int32_t* size);
void ParticleType_Shape(int32_t type, int32_t shape);
void ParticleType_Sprite(int32_t type, int32_t sprite, bool animate, bool stretch, bool random);
void ParticleType_Size(int32_t type, float min, float max, float increment, float wiggle);
void ParticleType_Scale(int32_t type, float x, float y);
void ParticleType_Life(int32_t type, int32_t min, int32_t max);
void ParticleType_Step(int32_t type, int32_t count, int32_t stepType);
void ParticleType_Death(int32_t type, int32_t count, int32_t deathType);
void ParticleType_Speed(int32_t type, float min, float max, float increment, float wiggle);
void ParticleType_Direction(int32_t type, float min, float max, float increment, float wiggle);
void ParticleType_Orientation(int32_t type, bool relative, float min, float max, float increment, float wiggle);
void ParticleType_Gravity(int32_t type, float amount, float direction);
void ParticleType_Blend(int32_t type, bool additive);
void ParticleType_Colour1(int32_t type, int32_t c);
void ParticleType_Colour2(int32_t type, int32_t c1, int32_t c2);
void ParticleType_Colour3(int32_t type, int32_t c1, int32_t c2, int32_t c3);
void ParticleType_ColourRGB(int32_t type, int32_t rmin, int32_t rmax, int32_t gmin, int32_t gmax, int32_t bmin,
                            int32_t bmax);
void ParticleType_ColourHSV(int32_t type, int32_t hmin, int32_t hmax, int32_t smin, int32_t smax, int32_t vmin,
                            int32_t vmax);
void ParticleType_ColourMix(int32_t type, int32_t c1, int32_t c2);
void ParticleType_Alpha1(int32_t type, float a);
void ParticleType_Alpha2(int32_t type, float a1, float a2);
void ParticleType_Alpha3(int32_t type, float a1, float a2, float a3);

// ---- systems -------------------------------------------------------------------------------------

// A new system (layer id, or -1 for a dynamic layer at depth 0), -1 when the
// layer is not in the target room.
int32_t ParticleSystem_Create(int32_t layer, bool persistent);
bool ParticleSystem_Exists(int32_t system);
CParticleSystem* ParticleSystem_Get(int32_t system);
void ParticleSystem_Clear(int32_t system, bool replaceElement);
void ParticleSystem_Destroy(int32_t system);
void ParticleSystem_DestroyAll();
void ParticleSystem_DrawOrder(int32_t system, bool oldToNew);
void ParticleSystem_Position(int32_t system, float x, float y);
void ParticleSystem_AutomaticUpdate(int32_t system, bool on);
void ParticleSystem_AutomaticDraw(int32_t system, bool on);
// Stores the depth and queues the system once for the active-list update.
void ParticleSystem_Depth(int32_t system, float depth);
// The queued systems move to their depth (the active-list update).
void ParticleSystem_ProcessDepthQueue();
int32_t ParticleSystem_DepthQueueLength();
int32_t ParticleSystem_GetLayer(int32_t system);
void ParticleSystem_SetLayer(int32_t system, int32_t layer);
void ParticleSystem_MoveToCurrentRoom(int32_t system);
int32_t ParticleSystem_Count(int32_t* last, int32_t* size);
void ParticleSystem_RoomEnd();
void ParticleSystem_RoomStart();

// ---- emitters ------------------------------------------------------------------------------------

int32_t ParticleEmitter_Create(int32_t system);
bool ParticleEmitter_Exists(int32_t system, int32_t emitter);
void ParticleEmitter_Clear(int32_t system, int32_t emitter);
void ParticleEmitter_Destroy(int32_t system, int32_t emitter);
void ParticleEmitter_DestroyAll(int32_t system);
void ParticleEmitter_Region(int32_t system, int32_t emitter, int32_t shape, int32_t distribution, float xMin,
                            float xMax, float yMin, float yMax);
void ParticleEmitter_Stream(int32_t system, int32_t emitter, int32_t type, int32_t count);
void ParticleEmitter_Burst(int32_t system, int32_t emitter, int32_t type, int32_t count);

// ---- particles -----------------------------------------------------------------------------------

void Particles_Create(int32_t system, int32_t type, int32_t count, float x, float y);
void Particles_CreateColour(int32_t system, int32_t type, uint32_t colour, int32_t count, float x, float y);
void Particles_Clear(int32_t system);
int32_t Particles_Count(int32_t system);
void Particle_Init(int32_t type, CParticle* particle, float x, float y);
void Particle_UpdateColour(CParticle* particle);
// The same with the particle's type already at hand.
void Particle_UpdateColourOf(CParticle* particle, const CParticleType* type);
// The triangle wave of a wiggle: -1..1 and back over n steps.
float Particle_Wiggle(const CParticle* particle, int32_t k, int32_t n, float d);
float Particle_RandomInRange(int32_t distribution, float min, float max);

// ---- update --------------------------------------------------------------------------------------

void ParticleSystem_UpdateAll();
void UpdateParticleSystem(int32_t system);
void ParticleSystem_AgeAndSpawn(int32_t system);
void ParticleSystem_Move(int32_t system);
void ParticleSystem_UpdateAppearance(int32_t system);

// ---- drawing -------------------------------------------------------------------------------------

void ParticleSystem_Draw(int32_t system);
void ParticleSystem_DrawIt(int32_t system);
void ParticleSystem_DrawRange(int32_t system, int32_t from, int32_t to, int32_t step);
// Older-format rooms merge systems with instances by depth; -1e9 means none.
float ParticleSystem_MaxDepth();
float ParticleSystem_NextDepthBelow(float depth);
void ParticleSystem_DrawAtDepth(float depth);
// The embedded image named for each shape (after EMBI), and the built-in
// shape textures (start-up).
void ParticleShapes_FindEmbedded();
void ParticleShapes_CreateTextures();
TPageEntry* ParticleShapes_Embedded(int32_t shape);
void ParticleShapes_Free();

// ---- module --------------------------------------------------------------------------------------

void ParticleModule_Init();
void ParticleModule_End();

// ---- simple effects ------------------------------------------------------------------------------

void Effect_Create(bool below, int32_t kind, int32_t size, uint32_t colour, float x, float y);
void Effect_Clear();
// The effect systems (-1 before the first effect) and the speed factor.
int32_t Effect_System(bool below);
double Effect_SpeedFactor();
// Forgets an effect system's handle when that system is destroyed.
void Effect_SystemGone(int32_t system);
extern bool ParticleEffectTypesMade;

// ---- built-ins -----------------------------------------------------------------------------------

// Registers the part_ and effect_ built-ins (the layered format adds three).
void RegisterParticleBuiltins(bool layered);
int32_t ParticleBuiltinCount(bool layered);
