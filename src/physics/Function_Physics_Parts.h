// The built-ins of the physics family by unit, gathered into one table in
// registration order by Function_Physics.cpp.
//
// Main thread only.
#pragma once

#include "script/Code_Builtin.h"

// Only pointers to these types appear in the declarations below, so forward declarations are
// enough and callers need no physics headers.
class CPhysicsWorld;
class CPhysicsObject;

// Error texts raised by PhysicsBuiltin_World and PhysicsBuiltin_Body when the current room has no
// physics world or the instance has no physics object.
constexpr const char* kPhysicsNoWorld = "The current room does not have a physics world representation";
constexpr const char* kPhysicsNoBody = "The instance does not have an associated physics representation";

// The current room's world; raises kPhysicsNoWorld without one.
CPhysicsWorld* PhysicsBuiltin_World();
// The calling instance's physics object in world w; raises kPhysicsNoBody
// without one.
CPhysicsObject* PhysicsBuiltin_Body(CInstance* self);

// Joints.
void F_PhysicsJointDistanceCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Every built-in here has the same signature: it writes its script return value into result, gets
// the calling instance as self, and reads argc arguments from args. That shared shape lets one
// table hold them all.
void F_PhysicsJointRopeCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsJointRevoluteCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsJointPrismaticCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsJointPulleyCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsJointWheelCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsJointGearCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsJointWeldCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsJointFrictionCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsJointEnableMotor(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsJointGetValue(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsJointSetValue(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsJointDelete(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);

// Debug drawing.
void F_PhysicsWorldDrawDebug(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Draws only the calling instance's fixtures and joints, at 1 / world scale pixels per metre. It
// does nothing for a null self or for an instance without a physics object. The world version
// above takes its draw flags from args[0].
void F_PhysicsDrawDebug(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);

// Particles.
void F_PhysicsParticleCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleDelete(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleDeleteRegionCircle(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleDeleteRegionBox(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleDeleteRegionPoly(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleSetFlags(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleSetCategoryFlags(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleDraw(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleDrawExt(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleCount(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleGetData(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleGetDataParticle(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleGroupBegin(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleGroupCircle(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleGroupBox(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleGroupPolygon(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleGroupAddPoint(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleGroupEnd(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleGroupJoin(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleGroupDelete(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleGroupCount(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleGroupGetData(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleSetGroupFlags(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_PhysicsParticleGetGroupFlags(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Group state by index: mass, inertia, centre x, y, velocity x, y, angular
// velocity, position x, y, angle.
template <int Which>
void F_PhysicsParticleGroupValue(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Settings by index: maximum count, radius, density, damping, gravity scale.
template <int Which>
void F_PhysicsParticleGetSetting(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Which is a template argument, so each setting index yields a separate function fixed at compile
// time. The setter uses the same index list as the getter above.
template <int Which>
void F_PhysicsParticleSetSetting(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
