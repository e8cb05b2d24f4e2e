// The particle tables: types, systems, emitters and particle records, their
// creation, reset and destruction, the colour rule, and the tie between a
// system and its layer element across room changes.
#include "assets/Particle_Main.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Colour.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Random.h"
#include "world/Instance_Class.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"

// Hooks read by Effect_SpeedFactor. Either may be null, which counts as 0.
ParticleHooksT ParticleHooks;

namespace {

// A type or system handle is its index in these tables. A destroyed entry becomes null, and
// TakeSlot hands out the lowest null index again.
std::vector<CParticleType*> g_types;
std::vector<CParticleSystem*> g_systems;
// Systems whose depth changed since the last active-list update.
std::vector<int32_t> g_depthQueue;
// Per system index: the name of the layer a persistent system stood on,
// kept from room end to room start.
std::vector<std::string> g_keptLayerNames;
// Runs parallel to g_keptLayerNames, telling a slot that kept a name apart from one that kept
// nothing.
std::vector<bool> g_keptLayerNamed;

// Takes the first null slot, or appends. For example, [A, null, C] gives the new record index 1,
// and a full table of 3 gives index 3.
template <typename T>
int32_t TakeSlot(std::vector<T*>& table, T* record)
{
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i] == nullptr) {
            table[i] = record;
            return static_cast<int32_t>(i);
        }
    table.push_back(record);
    return static_cast<int32_t>(table.size() - 1);
}

template <typename T>
T* Slot(const std::vector<T*>& table, int32_t index)
{
    // Out-of-range and negative handles give null, so every public call accepts -1 and does
    // nothing with it.
    return index >= 0 && static_cast<size_t>(index) < table.size() ? table[index] : nullptr;
}

template <typename T>
int32_t CountSlots(const std::vector<T*>& table, int32_t* last, int32_t* size)
{
    // Counts live entries. For [A, null, C, null] it returns 2, with last = 2 and size = 4. An
    // empty table gives last = -1.
    int32_t n = 0, highest = -1;
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i] != nullptr) {
            ++n;
            highest = static_cast<int32_t>(i);
        }
    if (last != nullptr)
        *last = highest;
    if (size != nullptr)
        *size = static_cast<int32_t>(table.size());
    return n;
}

// A value between min and max: no draw when the range is empty.
float Between(float min, float max)
{
    // The difference is taken in double. !(d > 0) also catches NaN, so equal or reversed bounds
    // return min without drawing. For example, Between(0.4, 0.3) is always 0.4, and Between(2, 5)
    // with a draw of 0.5 gives 3.5.
    const double d = static_cast<double>(max) - min;
    if (!(d > 0))
        return min;
    return static_cast<float>(min + Random_Real(1.0) * d);
}

// Grows a system's pointer array to hold `wanted` slots (new slots null).
// The size is computed in 64 bits; one the memory manager cannot give
// raises its error.
void Reserve(CParticleSystem* ps, int64_t wanted)
{
    // Only grows. The new slots are set to null because Append uses null to tell a slot with no
    // record from one it can reuse.
    if (wanted <= ps->capacity)
        return;
    const size_t bytes = static_cast<size_t>(wanted) * sizeof(CParticle*);
    auto* grown = static_cast<CParticle**>(KILN_REALLOC(ps->particles, bytes));
    if (grown == nullptr)
        return;
    std::fill(grown + ps->capacity, grown + wanted, nullptr);
    ps->particles = grown;
    ps->capacity = wanted;
}

void FreeParticles(CParticleSystem* ps)
{
    // Deletes every slot up to capacity, not just up to count, because records past count stay
    // allocated for Append to reuse.
    for (int64_t i = 0; i < ps->capacity; ++i)
        delete ps->particles[i];
    MemoryManager_Free(ps->particles);
    ps->particles = nullptr;
    ps->capacity = 0;
    ps->count = 0;
}

void FreeEmitters(CParticleSystem* ps)
{
    // Frees every emitter record, in use or not, so emitter handles start again at 0.
    for (int32_t i = 0; i < ps->emitterCount; ++i)
        delete ps->emitters[i];
    delete[] ps->emitters;
    ps->emitters = nullptr;
    ps->emitterCount = 0;
}

// ---- layer elements --------------------------------------------------------------------------

bool LayerModel()
{
    return g_WorldLayerModel;
}

// For element records that never got onto a layer.
void ReleaseElementRecord(CLayerElement* element)
{
    if (element != nullptr)
        Layer_ReleaseToPool(element);
}

CLayerParticleElement* NewElement(int32_t system)
{
    // systemIndex is -1 from ParticleSystem_Create until the system slot is known.
    auto* e = static_cast<CLayerParticleElement*>(Layer_NewElement(LAYER_ELEMENT_PARTICLES));
    if (e != nullptr)
        e->systemIndex = system;
    return e;
}

// The element at a depth on a dynamic layer of the current room.
int32_t AddAtDepth(int32_t system, float depth)
{
    CRoom* room = Room_Current();
    CLayerParticleElement* e = NewElement(system);
    if (room == nullptr || e == nullptr) {
        ReleaseElementRecord(e);
        return -1;
    }
    // The depth is truncated to a whole number, so 50.7 becomes 50. On failure the record goes
    // back to the pool and -1 is returned.
    const int32_t id = Layer_AddElementAtDepth(room, static_cast<int32_t>(depth), e, true, true);
    if (id < 0)
        ReleaseElementRecord(e);
    return id;
}

// The element on a given layer of the current room; -1 (nothing left
// behind) when it cannot be added.
int32_t AddToLayer(CRoom* room, CLayer* layer, int32_t system)
{
    CLayerParticleElement* e = NewElement(system);
    if (e == nullptr)
        return -1;
    const int32_t id = Layer_AddNewElement(room, layer, e, true);
    if (id < 0)
        ReleaseElementRecord(e);
    return id;
}

// The element is looked up in the current room only. elementId is reset to -1 in every case.
void RemoveElement(CParticleSystem* ps)
{
    if (ps->elementId >= 0)
        Layer_RemoveElement(Room_Current(), ps->elementId, true, false);
    ps->elementId = -1;
}

void FreeSystem(int32_t index)
{
    CParticleSystem* ps = Slot(g_systems, index);
    if (ps == nullptr)
        return;
    // With replaceElement false, no new element is made for a system about to be deleted. The
    // element is then removed, the record freed and the slot nulled. Effect_SystemGone runs last,
    // so the effect handles drop any reference to this index.
    ParticleSystem_Clear(index, false);
    if (LayerModel())
        RemoveElement(ps);
    ps->destroyAtRoomEnd = false;
    delete ps;
    g_systems[index] = nullptr;
    Effect_SystemGone(index);
}

} // namespace

// ---- types -------------------------------------------------------------------------------------

int32_t ParticleType_Create()
{
    // The new type takes the lowest free handle.
    auto* t = new CParticleType();
    // A fresh type has colour values 4 to 6 zeroed, which Clear keeps.
    return TakeSlot(g_types, t);
}

bool ParticleType_Exists(int32_t type)
{
    return Slot(g_types, type) != nullptr;
}

CParticleType* ParticleType_Get(int32_t type)
{
    return Slot(g_types, type);
}

void ParticleType_Clear(int32_t type)
{
    CParticleType* t = Slot(g_types, type);
    if (t == nullptr)
        return;
    // The additive flag and colour values 4 to 6 survive a clear.
    const bool additive = t->additive;
    // Copies colour[3] to colour[5], which the existing comment calls values 4 to 6, around the
    // value reset.
    int32_t kept[3];
    std::memcpy(kept, t->colour + 3, sizeof(kept));
    *t = CParticleType();
    t->additive = additive;
    std::memcpy(t->colour + 3, kept, sizeof(kept));
}

void ParticleType_Destroy(int32_t type)
{
    if (CParticleType* t = Slot(g_types, type)) {
        delete t;
        g_types[type] = nullptr;
    }
}

void ParticleType_DestroyAll()
{
    // Deletes every type and empties the table, so handles restart at 0. Resetting the flag makes
    // the effects create fresh types, because their stored handles no longer name them.
    for (CParticleType* t : g_types)
        delete t;
    g_types.clear();
    ParticleEffectTypesMade = false;
}

int32_t ParticleType_Count(int32_t* last, int32_t* size)
{
    return CountSlots(g_types, last, size);
}

// Needs a parameter named type. A missing type makes the setter return with nothing changed.
#define WITH_TYPE(t)                        \
    CParticleType* t = Slot(g_types, type); \
    if (t == nullptr)                       \
        return;

void ParticleType_Shape(int32_t type, int32_t shape)
{
    WITH_TYPE(t)
    t->shape = shape;
    // Setting a shape sets sprite to -1. ParticleType_Sprite does not touch the shape.
    t->sprite = -1;
}

void ParticleType_Sprite(int32_t type, int32_t sprite, bool animate, bool stretch, bool random)
{
    WITH_TYPE(t)
    t->sprite = sprite;
    t->animate = animate;
    t->stretch = stretch;
    t->randomImage = random;
}

void ParticleType_Size(int32_t type, float min, float max, float increment, float wiggle)
{
    WITH_TYPE(t)
    t->sizeMin = min, t->sizeMax = max, t->sizeIncrement = increment, t->sizeWiggle = wiggle;
}

void ParticleType_Scale(int32_t type, float x, float y)
{
    WITH_TYPE(t)
    t->xScale = x, t->yScale = y;
}

void ParticleType_Life(int32_t type, int32_t min, int32_t max)
{
    WITH_TYPE(t)
    t->lifeMin = min, t->lifeMax = max;
}

void ParticleType_Step(int32_t type, int32_t count, int32_t stepType)
{
    WITH_TYPE(t)
    t->stepCount = count, t->stepType = stepType;
}

void ParticleType_Death(int32_t type, int32_t count, int32_t deathType)
{
    WITH_TYPE(t)
    t->deathCount = count, t->deathType = deathType;
}

void ParticleType_Speed(int32_t type, float min, float max, float increment, float wiggle)
{
    WITH_TYPE(t)
    t->speedMin = min, t->speedMax = max, t->speedIncrement = increment, t->speedWiggle = wiggle;
}

void ParticleType_Direction(int32_t type, float min, float max, float increment, float wiggle)
{
    WITH_TYPE(t)
    t->directionMin = min, t->directionMax = max, t->directionIncrement = increment, t->directionWiggle = wiggle;
}

void ParticleType_Orientation(int32_t type, bool relative, float min, float max, float increment, float wiggle)
{
    WITH_TYPE(t)
    t->orientationRelative = relative;
    t->orientationMin = min, t->orientationMax = max, t->orientationIncrement = increment,
    t->orientationWiggle = wiggle;
}

void ParticleType_Gravity(int32_t type, float amount, float direction)
{
    WITH_TYPE(t)
    t->gravityAmount = amount, t->gravityDirection = direction;
}

void ParticleType_Blend(int32_t type, bool additive)
{
    WITH_TYPE(t)
    t->additive = additive;
}

namespace {

// Sets the mode and writes only as many values as are given, so the rest of the colour array keeps
// its old values.
void SetColours(int32_t type, int32_t mode, std::initializer_list<int32_t> values)
{
    WITH_TYPE(t)
    t->colourMode = mode;
    int32_t i = 0;
    for (int32_t v : values)
        t->colour[i++] = v;
}

} // namespace

void ParticleType_Colour1(int32_t type, int32_t c)
{
    SetColours(type, 0, {c});
}

void ParticleType_Colour2(int32_t type, int32_t c1, int32_t c2)
{
    SetColours(type, 1, {c1, c2});
}

void ParticleType_Colour3(int32_t type, int32_t c1, int32_t c2, int32_t c3)
{
    SetColours(type, 2, {c1, c2, c3});
}

void ParticleType_ColourRGB(int32_t type, int32_t rmin, int32_t rmax, int32_t gmin, int32_t gmax, int32_t bmin,
                            int32_t bmax)
{
    SetColours(type, 3, {rmin, rmax, gmin, gmax, bmin, bmax});
}

void ParticleType_ColourHSV(int32_t type, int32_t hmin, int32_t hmax, int32_t smin, int32_t smax, int32_t vmin,
                            int32_t vmax)
{
    SetColours(type, 4, {hmin, hmax, smin, smax, vmin, vmax});
}

void ParticleType_ColourMix(int32_t type, int32_t c1, int32_t c2)
{
    SetColours(type, 5, {c1, c2});
}

void ParticleType_Alpha1(int32_t type, float a)
{
    WITH_TYPE(t)
    t->alpha1 = t->alpha2 = t->alpha3 = a;
}

void ParticleType_Alpha2(int32_t type, float a1, float a2)
{
    // The middle alpha is the mean of the two, so 0.6 and 0 give 0.3.
    WITH_TYPE(t)
    t->alpha1 = a1, t->alpha2 = (a1 + a2) / 2, t->alpha3 = a2;
}

void ParticleType_Alpha3(int32_t type, float a1, float a2, float a3)
{
    WITH_TYPE(t)
    t->alpha1 = a1, t->alpha2 = a2, t->alpha3 = a3;
}

#undef WITH_TYPE

// ---- particles ---------------------------------------------------------------------------------

void Particle_UpdateColour(CParticle* p)
{
    if (const CParticleType* t = Slot(g_types, p->type))
        Particle_UpdateColourOf(p, t);
}

void Particle_UpdateColourOf(CParticle* p, const CParticleType* t)
{
    const int32_t* v = t->colour;
    // At birth (age below 1), or with a life below 1, the starting colour is picked by mode. Modes
    // 0 to 2 take the first value, 3 takes random RGB channels, 4 takes a random HSV colour,
    // clamped, and 5 takes a random mix of two colours. After birth only modes 1 and 2 change the
    // colour.
    if (p->age < 1 || p->life < 1) {
        switch (t->colourMode) {
        case 0:
        case 1:
        case 2:
            p->colour = static_cast<uint32_t>(v[0]);
            break;
        case 3: {
            const auto r = static_cast<int32_t>(Between(static_cast<float>(v[0]), static_cast<float>(v[1])));
            const auto g = static_cast<int32_t>(Between(static_cast<float>(v[2]), static_cast<float>(v[3])));
            const auto b = static_cast<int32_t>(Between(static_cast<float>(v[4]), static_cast<float>(v[5])));
            // Channels are packed as r + 256 g + 65536 b. For example, r = 255, g = 128, b = 0
            // gives 33023.
            p->colour = static_cast<uint32_t>(r + 256 * g + 65536 * b);
            break;
        }
        case 4: {
            double h = static_cast<int32_t>(Between(static_cast<float>(v[0]), static_cast<float>(v[1])));
            double s = static_cast<int32_t>(Between(static_cast<float>(v[2]), static_cast<float>(v[3])));
            double l = static_cast<int32_t>(Between(static_cast<float>(v[4]), static_cast<float>(v[5])));
            Colour_ClampHSV(&h, &s, &l);
            p->colour = Colour_FromHSV(h, s, l);
            break;
        }
        case 5:
            p->colour = Colour_Merge(static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]),
                                     static_cast<float>(Random_Real(1.0)));
            break;
        default:
            break;
        }
        return;
    }
    // The fraction of life passed. A particle older than its life gets a fraction above 1, which
    // each mode caps.
    const float t1 = static_cast<float>(p->age) / static_cast<float>(p->life);
    if (t->colourMode == 1) {
        p->colour = Colour_Merge(static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), std::min(1.0f, t1));
    } else if (t->colourMode == 2) {
        // Mode 2 runs the first half of life from c1 to c2 and the second half from c2 to c3. For
        // example, age 30 of life 40 gives u = 1.5, a halfway merge of c2 and c3.
        const float u = std::min(2.0f, 2 * t1);
        p->colour = u < 1 ? Colour_Merge(static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), u)
                          : Colour_Merge(static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2]), u - 1);
    }
}

void Particle_Init(int32_t type, CParticle* p, float x, float y)
{
    const CParticleType* t = Slot(g_types, type);
    // An unknown type leaves the record as it was, and alive is not set.
    if (t == nullptr)
        return;
    p->alive = true;
    p->type = type;
    p->x = p->xPrevious = x;
    p->y = p->yPrevious = y;
    p->speed = Between(t->speedMin, t->speedMax);
    p->direction = Between(t->directionMin, t->directionMax);
    p->orientation = Between(t->orientationMin, t->orientationMax);
    // The life is truncated toward zero, so a draw of 14.9 gives 14.
    p->life = static_cast<int32_t>(Between(static_cast<float>(t->lifeMin), static_cast<float>(t->lifeMax)));
    // age must be 0 before the colour update, so that the birth branch picks the starting colour.
    p->age = 0;
    Particle_UpdateColour(p);
    p->alpha = t->alpha1;
    p->size = Between(t->sizeMin, t->sizeMax);
    p->imageSeed = t->randomImage ? static_cast<int32_t>(Random_Int(10000)) : 0;
    p->wiggleSeed = static_cast<int32_t>(Random_Int(100000));
}

namespace {

// Appends count particles without the missing-handle messages.
void Append(CParticleSystem* ps, int32_t type, int32_t count, float x, float y, const uint32_t* colour)
{
    // Grows by 100 slots whenever the array is full. A slot that already holds a record is reset
    // to default before Init. A given colour replaces the one the type picked.
    for (int32_t i = 0; i < count; ++i) {
        if (ps->count >= ps->capacity)
            Reserve(ps, ps->capacity + 100);
        CParticle*& slot = ps->particles[ps->count++];
        if (slot == nullptr)
            slot = new CParticle();
        else
            *slot = CParticle();
        Particle_Init(type, slot, x, y);
        if (colour != nullptr)
            slot->colour = *colour;
    }
}

// Append checks neither the system nor the type. This check writes the console message and stops
// the creation.
bool CheckCreate(CParticleSystem* ps, int32_t type)
{
    if (ps == nullptr) {
        g_pConsole->Output("part_particles_create :: particle system does not exist!\n");
        return false;
    }
    if (!ParticleType_Exists(type)) {
        g_pConsole->Output("part_particles_create :: particle type does not exist!\n");
        return false;
    }
    return true;
}

} // namespace

void Particles_Create(int32_t system, int32_t type, int32_t count, float x, float y)
{
    CParticleSystem* ps = Slot(g_systems, system);
    if (CheckCreate(ps, type))
        Append(ps, type, count, x, y, nullptr);
}

void Particles_CreateColour(int32_t system, int32_t type, uint32_t colour, int32_t count, float x, float y)
{
    CParticleSystem* ps = Slot(g_systems, system);
    if (CheckCreate(ps, type))
        Append(ps, type, count, x, y, &colour);
}

void Particles_Clear(int32_t system)
{
    // Frees the records and the pointer array too, so capacity falls to 0 and the next creation
    // grows it again.
    if (CParticleSystem* ps = Slot(g_systems, system))
        FreeParticles(ps);
}

int32_t Particles_Count(int32_t system)
{
    const CParticleSystem* ps = Slot(g_systems, system);
    return ps != nullptr ? ps->count : 0;
}

// ---- systems -----------------------------------------------------------------------------------

int32_t ParticleSystem_Create(int32_t layer, bool persistent)
{
    // Stays -1 when the layer model is off. Such a system then has no element.
    int32_t element = -1;
    CLayer* target = nullptr;
    const bool model = LayerModel();
    // The element is made first (it records the system index once the slot
    // is known), so a layer that cannot take it leaves no system behind.
    CLayerParticleElement* made = nullptr;
    if (model) {
        CRoom* current = Room_Current();
        // A layer of -1 means the current room. Any other id is looked up in Layer_GetTargetRoom,
        // and an unknown id returns -1 with nothing created.
        CRoom* room = layer == -1 ? current : Layer_GetTargetRoom();
        if (layer != -1) {
            target = Layer_FindById(room, layer);
            if (target == nullptr)
                return -1;
        }
        made = NewElement(-1);
        if (made == nullptr)
            return -1;
        // The element goes on the given layer only when the target room is the current room.
        // Otherwise it goes to depth 0 in the current room, and target is cleared so the system's
        // depth stays 0.
        if (target != nullptr && room == current && current != nullptr) {
            element = Layer_AddNewElement(current, target, made, true);
            if (element < 0) {
                ReleaseElementRecord(made);
                return -1;
            }
        } else {
            target = nullptr;
            element = current != nullptr ? Layer_AddElementAtDepth(current, 0, made, true, true) : -1;
            // Unlike a failed add to a named layer, a failed depth placement still creates the
            // system, with elementId -1.
            if (element < 0) {
                ReleaseElementRecord(made);
                made = nullptr;
            }
        }
    }
    auto* ps = new CParticleSystem();
    const int32_t index = TakeSlot(g_systems, ps);
    // Clear zeroes the depth. It must come before the depth is copied from the target layer.
    ParticleSystem_Clear(index, false);
    if (model) {
        if (made != nullptr)
            made->systemIndex = index;
        ps->elementId = element;
        // Non-persistent systems are destroyed by ParticleSystem_RoomEnd.
        ps->destroyAtRoomEnd = !persistent;
        if (target != nullptr)
            ps->depth = static_cast<float>(target->depth);
    }
    return index;
}

bool ParticleSystem_Exists(int32_t system)
{
    return Slot(g_systems, system) != nullptr;
}

CParticleSystem* ParticleSystem_Get(int32_t system)
{
    return Slot(g_systems, system);
}

void ParticleSystem_Clear(int32_t system, bool replaceElement)
{
    CParticleSystem* ps = Slot(g_systems, system);
    if (ps == nullptr)
        return;
    FreeParticles(ps);
    FreeEmitters(ps);
    ps->oldToNew = true;
    ps->depth = 0;
    ps->x = ps->y = 0;
    ps->automaticUpdate = ps->automaticDraw = true;
    // Only with replaceElement and the layer model is the element checked. If it is missing, or
    // its layer is not at depth 0, it is remade at depth 0 to match the reset depth.
    if (!replaceElement || !LayerModel())
        return;
    CRoom* room = Room_Current();
    CLayer* layer = nullptr;
    CLayerElement* e = ps->elementId >= 0 ? Layer_FindElement(room, ps->elementId, &layer) : nullptr;
    if (e == nullptr || layer == nullptr || layer->depth != 0) {
        RemoveElement(ps);
        ps->elementId = AddAtDepth(system, 0);
    }
}

void ParticleSystem_Destroy(int32_t system)
{
    FreeSystem(system);
    // The handle is removed from the depth queue. Otherwise a new system that reuses the slot
    // would be moved when the queue is processed.
    g_depthQueue.erase(std::remove(g_depthQueue.begin(), g_depthQueue.end(), system), g_depthQueue.end());
}

void ParticleSystem_DestroyAll()
{
    // Each FreeSystem also tells the effects, then the table is emptied and handles restart at 0.
    for (size_t i = 0; i < g_systems.size(); ++i)
        FreeSystem(static_cast<int32_t>(i));
    g_systems.clear();
    g_depthQueue.clear();
}

void ParticleSystem_DrawOrder(int32_t system, bool oldToNew)
{
    if (CParticleSystem* ps = Slot(g_systems, system))
        ps->oldToNew = oldToNew;
}

void ParticleSystem_Position(int32_t system, float x, float y)
{
    if (CParticleSystem* ps = Slot(g_systems, system))
        ps->x = x, ps->y = y;
}

void ParticleSystem_AutomaticUpdate(int32_t system, bool on)
{
    if (CParticleSystem* ps = Slot(g_systems, system))
        ps->automaticUpdate = on;
}

void ParticleSystem_AutomaticDraw(int32_t system, bool on)
{
    if (CParticleSystem* ps = Slot(g_systems, system))
        ps->automaticDraw = on;
}

void ParticleSystem_Depth(int32_t system, float depth)
{
    CParticleSystem* ps = Slot(g_systems, system);
    if (ps == nullptr)
        return;
    ps->depth = depth;
    // A system is queued once however often its depth changes. Its element moves only at
    // ParticleSystem_ProcessDepthQueue, using the last depth set.
    if (std::find(g_depthQueue.begin(), g_depthQueue.end(), system) == g_depthQueue.end())
        g_depthQueue.push_back(system);
}

void ParticleSystem_ProcessDepthQueue()
{
    if (g_depthQueue.empty())
        return;
    std::vector<int32_t> queued;
    // Swapping first means any system queued while processing goes into a fresh queue, not the one
    // being looped over.
    queued.swap(g_depthQueue);
    for (int32_t system : queued)
        ParticleSystem_MoveToCurrentRoom(system);
}

int32_t ParticleSystem_DepthQueueLength()
{
    return static_cast<int32_t>(g_depthQueue.size());
}

int32_t ParticleSystem_GetLayer(int32_t system)
{
    const CParticleSystem* ps = Slot(g_systems, system);
    if (ps == nullptr || ps->elementId < 0)
        return -1;
    CLayer* layer = nullptr;
    // -1 when the element is not found in the current room.
    return Layer_FindElement(Room_Current(), ps->elementId, &layer) != nullptr && layer != nullptr ? layer->id : -1;
}

void ParticleSystem_SetLayer(int32_t system, int32_t layerId)
{
    CParticleSystem* ps = Slot(g_systems, system);
    if (ps == nullptr || !LayerModel())
        return;
    // The old element is removed first. If the layer is missing, is in another room, or the add
    // fails, the system falls back to depth placement at its current depth. The depth is taken
    // from the layer only when the add succeeds.
    RemoveElement(ps);
    CRoom* current = Room_Current();
    CRoom* room = Layer_GetTargetRoom();
    CLayer* layer = Layer_FindById(room, layerId);
    if (layer != nullptr && room == current && current != nullptr) {
        ps->elementId = AddToLayer(current, layer, system);
        if (ps->elementId >= 0)
            ps->depth = static_cast<float>(layer->depth);
    }
    if (ps->elementId < 0)
        ps->elementId = AddAtDepth(system, ps->depth);
}

void ParticleSystem_MoveToCurrentRoom(int32_t system)
{
    CParticleSystem* ps = Slot(g_systems, system);
    if (ps == nullptr || !LayerModel())
        return;
    RemoveElement(ps);
    // A depth change takes effect here, as a new element at ps->depth.
    ps->elementId = AddAtDepth(system, ps->depth);
}

int32_t ParticleSystem_Count(int32_t* last, int32_t* size)
{
    return CountSlots(g_systems, last, size);
}

void ParticleSystem_RoomEnd()
{
    if (!LayerModel())
        return;
    CRoom* room = Room_Current();
    // Sized to the system table so that slot i matches system i. Names are kept only for
    // persistent systems on named, non-dynamic layers.
    g_keptLayerNames.assign(g_systems.size(), std::string());
    g_keptLayerNamed.assign(g_systems.size(), false);
    for (size_t i = 0; i < g_systems.size(); ++i) {
        CParticleSystem* ps = g_systems[i];
        if (ps == nullptr)
            continue;
        CLayer* layer = nullptr;
        if (ps->elementId >= 0 && Layer_FindElement(room, ps->elementId, &layer) != nullptr && layer != nullptr &&
            !ps->destroyAtRoomEnd && !layer->dynamic && layer->name != nullptr) {
            g_keptLayerNames[i] = layer->name;
            g_keptLayerNamed[i] = true;
        }
        // Every system loses its element, so RoomStart sees each survivor with elementId -1.
        // Destroying inside the loop only nulls slot i; the table does not shrink.
        RemoveElement(ps);
        if (ps->destroyAtRoomEnd)
            ParticleSystem_Destroy(static_cast<int32_t>(i));
    }
}

void ParticleSystem_RoomStart()
{
    if (!LayerModel())
        return;
    CRoom* room = Room_Current();
    // With no current room the loop does not run at all, and the kept names are still cleared.
    for (size_t i = 0; i < g_systems.size() && room != nullptr; ++i) {
        CParticleSystem* ps = g_systems[i];
        if (ps == nullptr || ps->elementId != -1)
            continue;
        const auto index = static_cast<int32_t>(i);
        if (i < g_keptLayerNamed.size() && g_keptLayerNamed[i]) {
            const char* name = g_keptLayerNames[i].c_str();
            CLayer* layer = Layer_FindByName(room, name);
            // A kept layer missing from the new room is created under its old name, at the
            // system's depth truncated to a whole number.
            if (layer == nullptr)
                layer = Layer_Create(room, static_cast<int32_t>(ps->depth), name);
            if (layer != nullptr)
                ps->elementId = AddToLayer(room, layer, index);
        }
        // Any system not placed on a kept layer goes to depth placement at its depth.
        if (ps->elementId < 0)
            ps->elementId = AddAtDepth(index, ps->depth);
    }
    g_keptLayerNames.clear();
    g_keptLayerNamed.clear();
    ParticleShapes_Free();
}

// ---- emitters ----------------------------------------------------------------------------------

int32_t ParticleEmitter_Create(int32_t system)
{
    CParticleSystem* ps = Slot(g_systems, system);
    if (ps == nullptr)
        return -1;
    // Reuses the first emitter not in use, reset to default, so handles stay positions in the
    // array. For example, with [in use, free, in use] the new emitter is 1.
    for (int32_t i = 0; i < ps->emitterCount; ++i)
        if (!ps->emitters[i]->inUse) {
            *ps->emitters[i] = CParticleEmitter();
            ps->emitters[i]->inUse = true;
            return i;
        }
    // With no free emitter the array grows by one: the pointers are copied into a new array and
    // the old one is freed.
    auto** grown = new CParticleEmitter*[static_cast<size_t>(ps->emitterCount) + 1];
    std::copy(ps->emitters, ps->emitters + ps->emitterCount, grown);
    delete[] ps->emitters;
    ps->emitters = grown;
    ps->emitters[ps->emitterCount] = new CParticleEmitter();
    ps->emitters[ps->emitterCount]->inUse = true;
    return ps->emitterCount++;
}

namespace {

CParticleEmitter* Emitter(int32_t system, int32_t emitter)
{
    CParticleSystem* ps = Slot(g_systems, system);
    if (ps == nullptr || emitter < 0 || emitter >= ps->emitterCount)
        return nullptr;
    return ps->emitters[emitter];
}

CParticleEmitter* EmitterInUse(int32_t system, int32_t emitter)
{
    CParticleEmitter* e = Emitter(system, emitter);
    return e != nullptr && e->inUse ? e : nullptr;
}

} // namespace

bool ParticleEmitter_Exists(int32_t system, int32_t emitter)
{
    return EmitterInUse(system, emitter) != nullptr;
}

void ParticleEmitter_Clear(int32_t system, int32_t emitter)
{
    if (CParticleEmitter* e = EmitterInUse(system, emitter)) {
        *e = CParticleEmitter();
        e->inUse = true;
    }
}

void ParticleEmitter_Destroy(int32_t system, int32_t emitter)
{
    // Only marks the emitter unused. Its record stays for ParticleEmitter_Create to reuse.
    if (CParticleEmitter* e = Emitter(system, emitter))
        e->inUse = false;
}

void ParticleEmitter_DestroyAll(int32_t system)
{
    // Frees all emitter records, so handles restart at 0.
    if (CParticleSystem* ps = Slot(g_systems, system))
        FreeEmitters(ps);
}

void ParticleEmitter_Region(int32_t system, int32_t emitter, int32_t shape, int32_t distribution, float xMin,
                            float xMax, float yMin, float yMax)
{
    CParticleEmitter* e = EmitterInUse(system, emitter);
    if (e == nullptr)
        return;
    e->shape = shape;
    e->distribution = distribution;
    e->xMin = xMin, e->xMax = xMax, e->yMin = yMin, e->yMax = yMax;
}

void ParticleEmitter_Stream(int32_t system, int32_t emitter, int32_t type, int32_t count)
{
    if (Slot(g_systems, system) == nullptr) {
        g_pConsole->Output("part_emitter_stream :: particle system does not exist!\n");
        return;
    }
    CParticleEmitter* e = Emitter(system, emitter);
    if (e == nullptr) {
        g_pConsole->Output("part_emitter_stream :: specified emitter does not exist\n");
        return;
    }
    // Stores the type and count on the emitter for later streaming.
    e->streamType = type;
    e->streamCount = count;
}

void ParticleEmitter_Burst(int32_t system, int32_t emitter, int32_t type, int32_t count)
{
    CParticleSystem* ps = Slot(g_systems, system);
    const CParticleEmitter* found = EmitterInUse(system, emitter);
    if (found == nullptr)
        return;
    // Works from a copy of the emitter's settings.
    const CParticleEmitter e = *found;
    if (count < 0) {
        // -n: one particle with chance 1 in n.
        if (Random_Int(count == INT32_MIN ? INT32_MAX : -count) != 0)
            return;
        count = 1;
    }
    // Reserves room for the whole burst at once, in 64 bits, rather than growing by 100 at a time.
    if (static_cast<int64_t>(ps->count) + count >= ps->capacity)
        Reserve(ps, static_cast<int64_t>(ps->count) + count);
    for (int32_t i = 0; i < count; ++i) {
        float g = 0, h = 0;
        for (;;) {
            g = Particle_RandomInRange(e.distribution, 0, 1);
            h = Particle_RandomInRange(e.distribution, 0, 1);
            if (e.distribution == PARTICLE_INVGAUSSIAN && e.shape != PARTICLE_LINE) {
                // Only one axis keeps the inverse bell; the other is uniform.
                const double m = Random_Real(1.0), v = Random_Real(1.0);
                if (m < 0.5)
                    g = static_cast<float>(v);
                else
                    h = static_cast<float>(v);
            }
            // Points are redrawn until they fall inside the shape. An ellipse keeps points within
            // 0.5 of the centre of the unit square; a diamond keeps points whose distances from
            // the centre along x and y sum to at most 0.5.
            if (e.shape == PARTICLE_ELLIPSE && (g - 0.5f) * (g - 0.5f) + (h - 0.5f) * (h - 0.5f) > 0.25f)
                continue;
            if (e.shape == PARTICLE_DIAMOND && std::fabs(g - 0.5f) + std::fabs(h - 0.5f) > 0.5f)
                continue;
            break;
        }
        const float x = e.xMin + g * (e.xMax - e.xMin);
        // A line uses g on both axes, so its points lie on the diagonal from (xMin, yMin) to
        // (xMax, yMax). For example, g = 0.25 on 0 to 100 and 0 to 40 gives (25, 10).
        const float y = e.yMin + (e.shape == PARTICLE_LINE ? g : h) * (e.yMax - e.yMin);
        Particles_Create(system, type, 1, x, y);
        // A missing type makes nothing for any of them.
        if (!ParticleType_Exists(type))
            return;
    }
}

// ---- module ------------------------------------------------------------------------------------

void ParticleModule_Init()
{
    // Starts from empty tables. Types are destroyed before systems.
    ParticleType_DestroyAll();
    ParticleSystem_DestroyAll();
}

void ParticleModule_End()
{
    ParticleType_DestroyAll();
    ParticleSystem_DestroyAll();
    // Unlike Init, this also drops the kept layer names and frees the shapes.
    g_keptLayerNames.clear();
    g_keptLayerNamed.clear();
    ParticleShapes_Free();
}
