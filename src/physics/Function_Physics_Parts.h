// The built-ins of the physics family by unit, gathered into one table in
// registration order by Function_Physics.cpp.
//
// Main thread only.
#pragma once

#include "script/Code_Builtin.h"

class CPhysicsWorld;
class CPhysicsObject;

constexpr const char* kPhysicsNoWorld = "The current room does not have a physics world representation";
constexpr const char* kPhysicsNoBody = "The instance does not have an associated physics representation";

// The current room's world; raises kPhysicsNoWorld without one.
CPhysicsWorld* PhysicsBuiltin_World();
// The calling instance's physics object in world w; raises kPhysicsNoBody
// without one.
CPhysicsObject* PhysicsBuiltin_Body(CInstance* self);

// Joints.
void F_PhysicsJointDistanceCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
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
void F_PhysicsDrawDebug(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
