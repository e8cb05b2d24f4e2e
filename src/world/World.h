// The game world, first share: object definitions (Object_Main,
// Object_Class), instances and the instance-id map (Instance_Class), event
// dispatch (Event_Main), the with-iterator (With_Iterator), game options
// (Option_Main), the collision tree, event pass and queries (RTree,
// Collision_Tree, Collision_Event, Collision_Query), the instance, motion and
// room command cores (Command_*), and the seams of the parts built later
// (World_Seams, CollisionShapeHooks, CommandRoomHooks).
//
// The interpreter reaches instances only through the hook tables of the
// layers below (g_VariableInstanceHooks, g_VMCallHooks, g_ScriptObjectHooks,
// g_ScriptHooks, g_ScriptErrorHooks); World_InstallHooks fills them. The
// product's start-up calls it from RegisterAllFunctions, so every run that
// registers built-ins has the world wired in.
//
// Main thread only.
#pragma once

#include <cstdint>

// Fills the hooks of the lower layers and registers the world's stand-in
// built-ins (each only when no built-in of its name is registered yet).
// Idempotent.
void World_InstallHooks();
// How many stand-in built-ins the last World_InstallHooks registered.
int32_t World_StandInBuiltinCount();

// Module end: instances, the event lists, the definitions and the options.
void World_End();
