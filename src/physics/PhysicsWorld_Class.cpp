// The room's physics world: construction, the frame update, collision
// categories, binding fixtures and the contact stack.

#include "physics/PhysicsWorld_Class.h"

#include <cmath>
#include <cstdio>

#include "foundation/Support_Console.h"
#include "physics/PhysicsDebugRender.h"
#include "physics/PhysicsFixture_Class.h"
#include "physics/PhysicsJoint_Class.h"
#include "physics/Physics_Check.h"
#include "script/Code_Error.h"
#include "vm/VM_Exec.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/World_Seams.h"

namespace {

constexpr float kPi = 3.14159265358979323846f;

// Bodies made by BindFixture carry their instance in user data; any other body reads as null.
CInstance* InstanceOf(b2Body* body)
{
    return reinterpret_cast<CInstance*>(body->GetUserData().pointer);
}

// Fixtures made by BindFixture carry a heap PhysicsFilter, freed here whenever the fixture or its
// body is destroyed.
PhysicsFilter* FilterOf(b2Fixture* fixture)
{
    return reinterpret_cast<PhysicsFilter*>(fixture->GetUserData().pointer);
}

// Object name for error messages, or <undefined> when the instance has no named object.
const char* NameOf(const CInstance* instance)
{
    const CGameObject* o = instance->m_pObject;
    return o != nullptr && o->m_pName != nullptr ? o->m_pName : "<undefined>";
}

// Rotates (x, y) by a radians counter-clockwise: Rotate(1, 0, pi/2) is about (0, 1).
b2Vec2 Rotate(float x, float y, float a)
{
    const float c = std::cos(a), s = std::sin(a);
    return b2Vec2(x * c - y * s, x * s + y * c);
}

// Frees the filters only; callers destroy the body, or delete the whole world, right after.
void DestroyFixtureFilters(b2Body* body)
{
    for (b2Fixture* f = body->GetFixtureList(); f != nullptr; f = f->GetNext())
        delete FilterOf(f);
}

} // namespace

// ---- physics objects ------------------------------------------------------------------------

int32_t CPhysicsObject::AddFixtureBinding(b2Fixture* fixture)
{
    // The binding id is used up even when fixture is not among the body's fixtures; that id then
    // names nothing and RemoveFixture on it answers false.
    const int32_t id = nextBinding++;
    for (b2Fixture* f = body->GetFixtureList(); f != nullptr; f = f->GetNext())
        if (f == fixture) {
            fixtures[id] = fixture;
            break;
        }
    return id;
}

// Unknown bindings and a locked world answer false with nothing changed.
bool CPhysicsObject::RemoveFixture(int32_t binding)
{
    auto it = fixtures.find(binding);
    if (it == fixtures.end())
        return false;
    if (!PhysicsCheck(!world->world->IsLocked(), "IsLocked() == false"))
        return false;
    // Order matters: pending contact records stop naming the fixture, its filter is freed while
    // the fixture can still be read, and only then is the library fixture destroyed.
    world->ForgetFixture(it->second);
    delete FilterOf(it->second);
    body->DestroyFixture(it->second);
    fixtures.erase(it);
    return true;
}

CPhysicsObject* Physics_ObjectOf(const CInstance* instance)
{
    return static_cast<CPhysicsObject*>(instance->m_pPhysicsBody);
}

// Works for an object of any world, reading the world from the object. The instance is detached
// first so it never points at a freed object; then pending contacts forget its fixtures, filters
// are freed, joints (with gears over them) are deleted, and the body goes last. An object with no
// world or body is simply freed.
void CPhysicsWorld::ReleaseObject(CInstance* instance)
{
    CPhysicsObject* po = Physics_ObjectOf(instance);
    instance->m_pPhysicsBody = nullptr;
    if (po == nullptr)
        return;
    if (po->world != nullptr && po->body != nullptr) {
        for (b2Fixture* f = po->body->GetFixtureList(); f != nullptr; f = f->GetNext())
            po->world->ForgetFixture(f);
        DestroyFixtureFilters(po->body);
        PhysicsJoint_DeleteOnBody(po->body);
        po->world->world->DestroyBody(po->body);
    }
    delete po;
}

// ---- the world ------------------------------------------------------------------------------

CPhysicsWorld::CPhysicsWorld(int32_t speed, float metresPerPixel) : RoomPhysicsWorld(speed, metresPerPixel, 0, 10)
{
    // Install builds the library world from the settings the base constructor stored.
    Install();
}

void CPhysicsWorld::Install()
{
    // The contact stack starts with 10 records and Push grows it by 10 at a time.
    contacts_.resize(10);
    contactCount_ = 0;
    world = new b2World(b2Vec2(gravityX, gravityY));
    // Forces are cleared once after a frame's sub-steps.
    world->SetAutoClearForces(false);
    // This object answers the library's contact callbacks, feeding Push, and its filter queries
    // through ShouldCollide.
    world->SetContactListener(this);
    world->SetContactFilter(this);
    debugRender_ = new CPhysicsDebugRender(this);
    world->SetDebugDraw(debugRender_);
    // All 32 collision slots are reset, so categories are assigned afresh for each world.
    for (Slot& s : slots_)
        s = Slot{};
}

// The copy has the same speed, scale, iterations and gravity but an empty library world: no bodies
// or joints are copied.
RoomPhysicsWorld* CPhysicsWorld::Clone() const
{
    auto* copy = new CPhysicsWorld(updateSpeed, pixelsToMetres);
    copy->iterations = iterations;
    const b2Vec2 g = world->GetGravity();
    copy->world->SetGravity(g);
    copy->gravityX = g.x;
    copy->gravityY = g.y;
    return copy;
}

CPhysicsWorld::~CPhysicsWorld()
{
    // Every instance with a body here loses it (whatever room it is in now).
    for (b2Body* b = world->GetBodyList(); b != nullptr;) {
        // next is read before ReleaseObject can destroy the body. A body whose instance now holds
        // another object or body only has its filters freed; the library frees it with the world
        // below.
        b2Body* next = b->GetNext();
        if (CInstance* inst = InstanceOf(b); inst != nullptr && Physics_ObjectOf(inst) != nullptr &&
                                             Physics_ObjectOf(inst)->body == b)
            ReleaseObject(inst);
        else
            DestroyFixtureFilters(b);
        b = next;
    }
    world->SetContactListener(nullptr);
    // Joint records are freed while the world can still list its joints.
    PhysicsJoint_ForgetWorld(world);
    delete world;
    delete debugRender_;
}

// A non-zero gravity wakes every sleeping dynamic body so it starts to move; zero leaves sleepers
// asleep.
void CPhysicsWorld::SetGravity(float x, float y)
{
    world->SetGravity(b2Vec2(x, y));
    gravityX = x;
    gravityY = y;
    if (x == 0 && y == 0)
        return;
    for (b2Body* b = world->GetBodyList(); b != nullptr; b = b->GetNext())
        if (b->GetType() == b2_dynamicBody && !b->IsAwake())
            b->SetAwake(true);
}

// Only the stored values change; no body is moved or rescaled.
void CPhysicsWorld::SetScaleAndSpeed(float metresPerPixel, int32_t speed)
{
    pixelsToMetres = metresPerPixel;
    updateSpeed = speed;
}

// next is saved first since a path event may remove the instance. Static and kinematic bodies are
// teleported to the instance's new position, converted by scale(), keeping their angle and woken;
// dynamic bodies are left to the simulation. Nothing moves while the world is locked or the
// position is not finite.
void CPhysicsWorld::FollowPaths()
{
    CRoom* room = Room_Current();
    if (room == nullptr)
        return;
    for (CInstance* i = room->ActiveHead(); i != nullptr;) {
        CInstance* next = i->m_pNextInRoom;
        if (i->m_pPathTimeline != nullptr) {
            // Other-event 8 is raised when UpdatePath answers true.
            if (i->UpdatePath())
                PerformInstanceEvent(i, i, EVENT_OTHER, 8);
            CPhysicsObject* po = Physics_ObjectOf(i);
            if (po != nullptr && po->body != nullptr && po->body->GetType() != b2_dynamicBody &&
                std::isfinite(i->i_x) && std::isfinite(i->i_y) && !world->IsLocked()) {
                po->body->SetTransform(b2Vec2(i->i_x * scale(), i->i_y * scale()), po->body->GetAngle());
                po->body->SetAwake(true);
            }
        }
        i = next;
    }
}

// Instances flagged IF_MARKED lose their body before the step; every other body's position is kept
// as the previous position that rows 21 and 22 read. next is read first because ReleaseObject
// destroys b.
void CPhysicsWorld::ReleaseDeadBodies()
{
    for (b2Body* b = world->GetBodyList(); b != nullptr;) {
        b2Body* next = b->GetNext();
        CInstance* inst = InstanceOf(b);
        if (inst != nullptr) {
            CPhysicsObject* po = Physics_ObjectOf(inst);
            if (inst->m_instFlags & IF_MARKED) {
                ReleaseObject(inst);
            } else if (po != nullptr) {
                po->prevX = b->GetPosition().x;
                po->prevY = b->GetPosition().y;
            }
        }
        b = next;
    }
}

// Instance position is the body position in room units plus the stored offset rotated by the body
// angle, so offset (10, 0) at angle pi/2 adds (0, 10); the image angle is the body angle negated
// in degrees, pi/2 giving -90.
void CPhysicsWorld::WriteBack()
{
    const float s = scale();
    for (b2Body* b = world->GetBodyList(); b != nullptr; b = b->GetNext()) {
        CInstance* inst = InstanceOf(b);
        if (inst == nullptr)
            continue;
        CPhysicsObject* po = Physics_ObjectOf(inst);
        const float a = b->GetAngle();
        b2Vec2 off(0, 0);
        if (po != nullptr && (po->offsetX != 0 || po->offsetY != 0))
            off = Rotate(po->offsetX, po->offsetY, a);
        inst->i_x = b->GetPosition().x / s + off.x;
        inst->i_y = b->GetPosition().y / s + off.y;
        inst->SetImageAngle(a * -180.0f / kPi);
        inst->m_instFlags |= IF_BBOX_DIRTY;
        CollisionTree_MarkDirty(inst);
        inst->NoteMotion();
    }
}

namespace {


} // namespace

void CPhysicsWorld::Update(int32_t fps, bool anyPath)
{
    // A non-positive frame rate skips the whole update, paths included.
    if (fps <= 0)
        return;
    const VMProfilerSection section(PROF_PHYSICS_UPDATE);
    framesPerSecond = fps;
    // Paths are followed before the pause check, so path-driven bodies move even while paused.
    if (anyPath)
        FollowPaths();
    if (paused)
        return;
    ReleaseDeadBodies();
    // The frame is split into steps of 1/updateSpeed seconds plus a partial one: updateSpeed 60 at
    // 40 fps gives ratio 1.5, so one step of 1/60 and one of 0.5/60; at 30 fps, two full steps.
    // Particles step with each.
    float ratio = static_cast<float>(updateSpeed) / static_cast<float>(fps);
    const float dt = 1.0f / static_cast<float>(updateSpeed);
    // The pair index is cleared per frame, so a pair's contacts from all sub-steps merge into one
    // record.
    contactIndex_.clear();
    while (ratio > 0) {
        const float step = ratio > 1 ? dt : dt * ratio;
        world->Step(step, iterations, iterations);
        particles.Step(world, step);
        ratio -= 1;
    }
    particles.Compact();
    // Forces stay applied through every sub-step (auto clearing is off) and are cleared once here.
    world->ClearForces();
    // Instances take their new positions before collision events run, so event code sees them.
    WriteBack();
    RaiseCollisionEvents();
}

// ---- collision categories -------------------------------------------------------------------

int32_t CPhysicsWorld::AssignCollisionCategory(int32_t objectIndex)
{
    // Partners are the objects objectIndex has a collision pair with; with none, -1 means no
    // category and the filter keeps its defaults.
    const int32_t count = Object_Count();
    std::vector<int32_t> partners;
    for (int32_t i = 0; i < count; ++i)
        if (Object_HasCollisionPair(objectIndex, i))
            partners.push_back(i);
    if (partners.empty())
        return -1;
    auto pairsOf = [count](int32_t object) {
        int32_t n = 0;
        for (int32_t i = 0; i < count; ++i)
            n += Object_HasCollisionPair(object, i) ? 1 : 0;
        return n;
    };
    // Climbs the parent chain while the parent has as many collision pairs as there are partners,
    // so related objects share one slot; only the count is compared. guard caps the climb at count
    // steps, which also ends a cyclic chain.
    int32_t owner = objectIndex;
    for (int32_t guard = 0; guard < count; ++guard) {
        CGameObject* o = Object_Get(owner);
        if (o == nullptr || o->m_parentIndex < 0 || Object_Get(o->m_parentIndex) == nullptr ||
            pairsOf(o->m_parentIndex) != static_cast<int32_t>(partners.size()))
            break;
        owner = o->m_parentIndex;
    }
    // An owner already in a slot reuses it; otherwise the first free of the 32 slots takes
    // category bit k (slot 3 gets 8) with an empty mask.
    int32_t slot = -1;
    for (int32_t k = 0; k < 32 && slot < 0; ++k)
        if (slots_[k].object == owner)
            slot = k;
    if (slot < 0) {
        for (int32_t k = 0; k < 32 && slot < 0; ++k)
            if (slots_[k].object < 0) {
                slot = k;
                slots_[k].object = owner;
                slots_[k].category = uint64_t(1) << k;
                slots_[k].mask = 0;
            }
        // With all 32 slots taken a script error is raised and -2 answered, which BindFixture
        // turns into failure.
        if (slot < 0) {
            CGameObject* o = Object_Get(owner);
            RaiseRuntimeError("Unable to assign a collision category for object %s.\nConsider using parenting to "
                              "reduce collision overheads where possible.",
                              o != nullptr && o->m_pName != nullptr ? o->m_pName : "<undefined>");
            return -2;
        }
    }
    // Masks are set both ways for each partner already owning a slot: object 3 in slot 1 (category
    // 2) pairing with object 5 in slot 0 (category 1) gives slot 1 mask 1 and slot 0 mask 2. A
    // partner with no slot yet is linked when it gets one.
    for (int32_t p : partners)
        for (Slot& s : slots_)
            if (s.object == p) {
                slots_[slot].mask |= s.category;
                s.mask |= slots_[slot].category;
            }
    return slot;
}

// A new slot can add mask bits to older slots, so every slotted body's fixtures are brought to
// their slot's current category and mask; Refilter runs only on a change, making the library
// recheck those fixtures' contacts.
void CPhysicsWorld::RefreshFilters()
{
    for (b2Body* b = world->GetBodyList(); b != nullptr; b = b->GetNext()) {
        CInstance* inst = InstanceOf(b);
        CPhysicsObject* po = inst != nullptr ? Physics_ObjectOf(inst) : nullptr;
        if (po == nullptr || po->slot < 0)
            continue;
        const Slot& s = slots_[po->slot];
        for (b2Fixture* f = b->GetFixtureList(); f != nullptr; f = f->GetNext()) {
            PhysicsFilter* pf = FilterOf(f);
            const uint32_t c = static_cast<uint32_t>(s.category), m = static_cast<uint32_t>(s.mask);
            if (pf->category != c || pf->mask != m) {
                pf->category = c;
                pf->mask = m;
                f->Refilter();
            }
        }
    }
}

// Fixtures without a filter never collide. Two in the same non-zero group always collide when it
// is positive and never when negative, whatever their masks; otherwise each mask must hold the
// other's category, as with categories 1 and 2 and masks 2 and 1.
bool CPhysicsWorld::ShouldCollide(b2Fixture* a, b2Fixture* b)
{
    const PhysicsFilter* fa = FilterOf(a);
    const PhysicsFilter* fb = FilterOf(b);
    if (fa == nullptr || fb == nullptr)
        return false;
    if (fa->group == fb->group && fa->group != 0)
        return fa->group > 0;
    return (fa->mask & fb->category) != 0 && (fa->category & fb->mask) != 0;
}

// ---- binding --------------------------------------------------------------------------------

int32_t CPhysicsWorld::BindFixture(CPhysicsFixture* fixture, CInstance* instance, bool offsetMovesBody, float ox,
                                   float oy)
{
    // Answers the new binding id, or -1 after an error has been raised.
    const char* name = NameOf(instance);
    if (fixture->shape == CPhysicsFixture::Shape::None) {
        RaiseRuntimeError("No fixture shape data present for %s\n", name);
        return -1;
    }
    if (!PhysicsCheck(!world->IsLocked(), "IsLocked() == false") ||
        !PhysicsCheck(b2IsValid(fixture->density) && fixture->density >= 0, "b2IsValid(density) && density >= 0.0f") ||
        !PhysicsCheck(std::isfinite(instance->i_x) && std::isfinite(instance->i_y) &&
                          std::isfinite(instance->i_imageangle) && std::isfinite(ox) && std::isfinite(oy),
                      "def->position.IsValid()"))
        return -1;
    // A body made in another room's world (a persistent instance) goes first.
    if (CPhysicsObject* old = Physics_ObjectOf(instance); old != nullptr && old->world != this)
        ReleaseObject(instance);
    const int32_t objectIndex = instance->m_pObject != nullptr ? instance->m_pObject->m_index : -1;
    const int32_t slot = AssignCollisionCategory(objectIndex);
    if (slot == -2)
        return -1;
    // Density above 0 makes a dynamic body; otherwise the kinematic flag picks kinematic or
    // static. An existing body takes this type only while it has no fixtures.
    const b2BodyType type = fixture->density > 0 ? b2_dynamicBody
                            : fixture->kinematic ? b2_kinematicBody
                                                 : b2_staticBody;
    // The body angle is the image angle negated and in radians, the inverse of WriteBack: 90 gives
    // -pi/2.
    const float theta = -instance->i_imageangle * kPi / 180.0f;
    const float s = scale();
    b2Vec2 shapeOffset(0, 0);
    CPhysicsObject* po = Physics_ObjectOf(instance);
    // The scaled and rotated offset moves the shape inside the body in every case but one: a new
    // body with offsetMovesBody, where the body itself is placed back by the offset instead.
    if (po == nullptr || !offsetMovesBody)
        if (ox != 0 || oy != 0)
            shapeOffset = Rotate(ox * s, oy * s, theta);
    if (po != nullptr && offsetMovesBody && (ox != 0 || oy != 0))
        shapeOffset = Rotate(ox * s, oy * s, theta);
    b2Shape* shape = fixture->MakeShape(shapeOffset.x, shapeOffset.y, name);
    if (shape == nullptr)
        return -1;
    // The fixture owns the filter through its user data; with no slot it keeps its default
    // category and mask.
    auto* filter = new PhysicsFilter();
    if (slot >= 0) {
        filter->category = static_cast<uint32_t>(slots_[slot].category);
        filter->mask = static_cast<uint32_t>(slots_[slot].mask);
    }
    filter->group = fixture->groupIndex;
    b2FixtureDef def;
    def.shape = shape;
    def.friction = fixture->friction;
    def.restitution = fixture->restitution;
    def.density = fixture->density;
    def.isSensor = fixture->sensor;
    def.userData.pointer = reinterpret_cast<uintptr_t>(filter);
    int32_t binding;
    if (po != nullptr) {
        if (po->body->GetFixtureList() == nullptr)
            po->body->SetType(type);
        binding = po->AddFixtureBinding(po->body->CreateFixture(&def));
    } else {
        b2BodyDef bd;
        bd.type = type;
        bd.angle = theta;
        bd.linearDamping = fixture->linearDamping;
        bd.angularDamping = fixture->angularDamping;
        bd.allowSleep = true;
        bd.awake = fixture->awake != 0;
        bd.userData.pointer = reinterpret_cast<uintptr_t>(instance);
        // The body goes to the instance position minus the rotated offset so that WriteBack,
        // adding it back, returns the same spot: instance (100, 50), offset (10, 0), angle 0 gives
        // a body at (90, 50) room units.
        if (offsetMovesBody && (ox != 0 || oy != 0)) {
            const b2Vec2 r = Rotate(ox, oy, theta);
            bd.position.Set((instance->i_x - r.x) * s, (instance->i_y - r.y) * s);
        } else {
            bd.position.Set(instance->i_x * s, instance->i_y * s);
        }
        po = new CPhysicsObject();
        po->world = this;
        po->body = world->CreateBody(&bd);
        // Only a body moved by its offset keeps it, for WriteBack to add back.
        if (offsetMovesBody) {
            po->offsetX = ox;
            po->offsetY = oy;
        }
        // The start position serves as the previous position until ReleaseDeadBodies updates it.
        po->prevX = bd.position.x;
        po->prevY = bd.position.y;
        po->slot = slot;
        instance->m_pPhysicsBody = po;
        binding = po->AddFixtureBinding(po->body->CreateFixture(&def));
        // Only a new body can take a new slot, so only this path refreshes filters.
        RefreshFilters();
    }
    // The library copies the shape into the fixture, so this one is freed.
    delete shape;
    return binding;
}

// ---- joints ---------------------------------------------------------------------------------

CPhysicsJoint* CPhysicsWorld::CreateJoint(const b2JointDef& def, int32_t kind)
{
    // Refuses while locked or when both bodies are the same, answering null; otherwise the joint
    // is registered under the next id with its script-visible kind.
    if (!PhysicsCheck(!world->IsLocked(), "IsLocked() == false") ||
        !PhysicsCheck(def.bodyA != def.bodyB, "def->bodyA != def->bodyB"))
        return nullptr;
    return PhysicsJoint_Register(this, world->CreateJoint(&def), kind);
}

void CPhysicsWorld::DeleteJoint(int32_t id)
{
    CPhysicsJoint* record = PhysicsJoint_Find(id);
    // Unknown ids, joints of another world and a locked world are ignored.
    if (record == nullptr || record->world != this || !PhysicsCheck(!world->IsLocked(), "IsLocked() == false"))
        return;
    PhysicsJoint_Delete(record);
}

void CPhysicsWorld::DrawDebug(uint32_t scriptFlags, b2Draw* into)
{
    // Draws into the given target or the default renderer with the script flags translated;
    // afterwards the flags are zeroed and the default renderer reinstalled. Particles are drawn
    // only by the default renderer and only with shapes on.
    b2Draw* draw = into != nullptr ? into : debugRender_;
    world->SetDebugDraw(draw);
    draw->SetFlags(PhysicsDebug_LibraryFlags(scriptFlags));
    world->DebugDraw();
    // Particles go with the shapes.
    if (draw == debugRender_ && (draw->GetFlags() & b2Draw::e_shapeBit) && particles.Count() > 0)
        debugRender_->DrawParticles(particles.position.data(), particles.radius, particles.colour.data(),
                                    particles.Count());
    draw->SetFlags(0);
    world->SetDebugDraw(debugRender_);
}

// ---- contacts -------------------------------------------------------------------------------

void CPhysicsWorld::BeginContact(b2Contact* contact)
{
    // Sensors do not reach PostSolve, so their contacts are pushed once when they begin; solid
    // contacts are pushed after each solve, possibly several times per frame.
    if (contact->GetFixtureA()->IsSensor() || contact->GetFixtureB()->IsSensor())
        Push(contact);
}

void CPhysicsWorld::PostSolve(b2Contact* contact, const b2ContactImpulse*)
{
    Push(contact);
}

void CPhysicsWorld::Push(b2Contact* contact)
{
    b2WorldManifold wm;
    contact->GetWorldManifold(&wm);
    b2Fixture* a = contact->GetFixtureA();
    b2Fixture* b = contact->GetFixtureB();
    // The pair is keyed with the lower pointer first, so A-B and B-A share a record; an index left
    // from before the stack was emptied fails the count check.
    const auto key = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
    auto it = contactIndex_.find(key);
    SPhysicsContact* record;
    if (it != contactIndex_.end() && it->second < contactCount_) {
        record = &contacts_[it->second];
        // At most 8 manifolds per pair per frame; later ones are dropped with a console warning.
        if (record->manifoldCount >= 8) {
            g_pConsole->Output("WARNING: Too many manifolds in collision\n");
            return;
        }
    } else {
        // The stack grows before the record pointer is taken, so the pointer stays valid; a reused
        // slot is reset.
        if (contactCount_ == static_cast<int32_t>(contacts_.size()))
            contacts_.resize(contacts_.size() + 10);
        record = &contacts_[contactCount_];
        contactIndex_[key] = contactCount_++;
        record->manifoldCount = 0;
        record->fixtureA = a;
        record->fixtureB = b;
    }
    const int32_t m = record->manifoldCount++;
    record->manifolds[m] = *contact->GetManifold();
    // Normal and both world points are kept in metres even for a one-point manifold;
    // CollisionPoint reads the second only when the point count reaches 2.
    record->world[m] = {wm.normal.x, wm.normal.y, wm.points[0].x, wm.points[0].y, wm.points[1].x, wm.points[1].y};
}

// Called before a fixture is destroyed: pending records naming it are nulled, and
// RaiseCollisionEvents then skips them.
void CPhysicsWorld::ForgetFixture(b2Fixture* fixture)
{
    for (int32_t i = 0; i < contactCount_; ++i) {
        if (contacts_[i].fixtureA == fixture)
            contacts_[i].fixtureA = nullptr;
        if (contacts_[i].fixtureB == fixture)
            contacts_[i].fixtureB = nullptr;
    }
}

void CPhysicsWorld::RaiseCollisionEvents()
{
    // Records are popped from the top, newest first.
    contactIndex_.clear();
    while (contactCount_ > 0) {
        // The record is copied: events may bind fixtures and so push no
        // records, but they may forget fixtures of the records below.
        const SPhysicsContact record = contacts_[--contactCount_];
        if (record.fixtureA == nullptr || record.fixtureB == nullptr)
            continue;
        CInstance* a = InstanceOf(record.fixtureA->GetBody());
        CInstance* b = InstanceOf(record.fixtureB->GetBody());
        constexpr uint32_t gone = IF_MARKED | IF_DEFERRED_DESTROY;
        // Pairs where either side has no instance or object, or is marked or queued for
        // destruction, raise no event.
        if (a == nullptr || b == nullptr || (a->m_instFlags & gone) || (b->m_instFlags & gone) ||
            a->m_pObject == nullptr || b->m_pObject == nullptr)
            continue;
        const int32_t ia = a->m_pObject->m_index, ib = b->m_pObject->m_index;
        // During the two events current_ points at the local copy, which ContactFor and the
        // collision-point queries read; each instance's event gets the other's object index.
        current_ = &record;
        PerformInstanceEvent(a, b, EVENT_COLLISION, ib);
        PerformInstanceEvent(b, a, EVENT_COLLISION, ia);
        current_ = nullptr;
    }
}

const SPhysicsContact* CPhysicsWorld::ContactFor(const CInstance* instance) const
{
    // Answers only during a collision event and only for one of its two instances; anything else
    // gets null.
    if (current_ == nullptr || current_->fixtureA == nullptr || current_->fixtureB == nullptr)
        return nullptr;
    if (InstanceOf(current_->fixtureA->GetBody()) == instance || InstanceOf(current_->fixtureB->GetBody()) == instance)
        return current_;
    return nullptr;
}

int32_t CPhysicsWorld::CollisionPointCount(const CInstance* instance) const
{
    const SPhysicsContact* c = ContactFor(instance);
    int32_t n = 0;
    // Points are summed across manifolds; 0 outside an event.
    for (int32_t m = 0; c != nullptr && m < c->manifoldCount; ++m)
        n += c->manifolds[m].pointCount;
    return n;
}

bool CPhysicsWorld::CollisionPoint(const CInstance* instance, int32_t n, bool normal, float* x, float* y) const
{
    const SPhysicsContact* c = ContactFor(instance);
    if (c == nullptr || n < 0)
        return false;
    // n counts points across manifolds in order: with point counts 2 and 1, n = 2 is the first
    // point of the second manifold. The normal is returned as stored, the point converted to room
    // units.
    int32_t before = 0;
    for (int32_t m = 0; m < c->manifoldCount; ++m) {
        const int32_t count = c->manifolds[m].pointCount;
        if (before + count > n) {
            const SPhysicsContact::World& w = c->world[m];
            if (normal) {
                *x = w.nx;
                *y = w.ny;
            } else {
                const int32_t k = n - before;
                *x = (k == 0 ? w.x0 : w.x1) / scale();
                *y = (k == 0 ? w.y0 : w.y1) / scale();
            }
            return true;
        }
        before += count;
    }
    return false;
}

// ---- lookups --------------------------------------------------------------------------------

CPhysicsWorld* Physics_WorldOf(void* room)
{
    auto* r = static_cast<CRoom*>(room);
    if (r == nullptr || r->m_pPhysicsWorld == nullptr)
        return nullptr;
    // An already built world is answered as it is.
    if (auto* w = dynamic_cast<CPhysicsWorld*>(r->m_pPhysicsWorld))
        return w;
    // A room read before the physics hooks were filled carries its settings
    // alone: its world is built from them now.
    RoomPhysicsWorld* settings = r->m_pPhysicsWorld;
    // Only update speed, scale and gravity are carried over; the settings object is freed and the
    // room holds the new world.
    auto* w = new CPhysicsWorld(settings->updateSpeed, settings->pixelsToMetres);
    w->SetGravity(settings->gravityX, settings->gravityY);
    delete settings;
    r->m_pPhysicsWorld = w;
    return w;
}

CPhysicsWorld* Physics_CurrentWorld()
{
    return Physics_WorldOf(Room_Current());
}

// ---- the phy_ variables ---------------------------------------------------------------------

bool Physics_ReadVariable(const CPhysicsObject* po, int32_t row, double* out)
{
    // false for no body or an unknown row. Positions and speeds are in room units and angles in
    // degrees; rows 6, 7 and 17 are per frame, using the rate last given to Update or else the
    // update speed: v.x 3 with scale 0.1 at 30 fps reads 30, then 1.
    if (po == nullptr || po->body == nullptr)
        return false;
    const b2Body* b = po->body;
    const float s = po->world->scale();
    const float fps = static_cast<float>(po->world->framesPerSecond > 0 ? po->world->framesPerSecond
                                                                         : po->world->updateSpeed);
    const b2Vec2 v = b->GetLinearVelocity();
    const float deg = 180.0f / kPi;
    switch (row) {
    case 0: *out = b->GetAngle() * deg; break;
    case 1: *out = b->GetPosition().x / s; break;
    case 2: *out = b->GetPosition().y / s; break;
    case 3: *out = b->GetAngularVelocity() * deg; break;
    case 4: *out = v.x / s; break;
    case 5: *out = v.y / s; break;
    case 6: *out = v.x / s / fps; break;
    case 7: *out = v.y / s / fps; break;
    case 8: *out = b->GetAngularDamping(); break;
    case 9: *out = b->GetLinearDamping(); break;
    case 10: *out = b->IsBullet(); break;
    case 11: *out = b->IsFixedRotation(); break;
    case 12: *out = b->IsEnabled(); break;
    case 13: *out = b->GetMass(); break;
    case 14: *out = b->GetInertia(); break;
    case 15: *out = b->GetWorldCenter().x / s; break;
    case 16: *out = b->GetWorldCenter().y / s; break;
    case 17: *out = std::hypot(v.x / s / fps, v.y / s / fps); break;
    case 18: *out = b->GetType() == b2_dynamicBody; break;
    case 19: *out = b->GetType() == b2_kinematicBody; break;
    // Row 20 is 1 when the body sleeps.
    case 20: *out = !b->IsAwake(); break;
    case 21: *out = po->prevX / s; break;
    case 22: *out = po->prevY / s; break;
    default: return false;
    }
    return true;
}

bool Physics_WriteVariable(CPhysicsObject* po, int32_t row, double value)
{
    // Always answers true, even when nothing is written: no body, a non-finite value or a locked
    // world.
    if (po == nullptr || po->body == nullptr)
        return true;
    const float f = static_cast<float>(value);
    if (!PhysicsCheck(std::isfinite(f), "b2IsValid(value)") ||
        !PhysicsCheck(!po->world->world->IsLocked(), "IsLocked() == false"))
        return true;
    b2Body* b = po->body;
    const float s = po->world->scale();
    const float fps = static_cast<float>(po->world->framesPerSecond > 0 ? po->world->framesPerSecond
                                                                         : po->world->updateSpeed);
    const float rad = kPi / 180.0f;
    // A static body given a non-zero velocity becomes kinematic so it can move; each velocity
    // write wakes the body.
    auto velocity = [b](b2Vec2 v) {
        if (b->GetType() == b2_staticBody && (v.x != 0 || v.y != 0))
            b->SetType(b2_kinematicBody);
        b->SetLinearVelocity(v);
        b->SetAwake(true);
    };
    const b2Vec2 v = b->GetLinearVelocity();
    switch (row) {
    // Angles are written in degrees and positions in room units, each keeping the other
    // components.
    case 0: b->SetTransform(b->GetPosition(), f * rad); b->SetAwake(true); break;
    case 1: b->SetTransform(b2Vec2(f * s, b->GetPosition().y), b->GetAngle()); b->SetAwake(true); break;
    case 2: b->SetTransform(b2Vec2(b->GetPosition().x, f * s), b->GetAngle()); b->SetAwake(true); break;
    case 3: b->SetAngularVelocity(f * rad); b->SetAwake(true); break;
    case 4: velocity(b2Vec2(f * s, v.y)); break;
    case 5: velocity(b2Vec2(v.x, f * s)); break;
    case 6: velocity(b2Vec2(f * s * fps, v.y)); break;
    case 7: velocity(b2Vec2(v.x, f * s * fps)); break;
    case 8: b->SetAngularDamping(f); break;
    case 9: b->SetLinearDamping(f); break;
    case 10: b->SetBullet(value != 0); break;
    case 11: b->SetFixedRotation(value != 0); break;
    case 12: b->SetEnabled(value != 0); break;
    // Rows 13 to 22 are read-only and ignored.
    default: break;
    }
    return true;
}
