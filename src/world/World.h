// The game world, first share: object definitions (Object_Main,
// Object_Class), instances and the instance-id map (Instance_Class), event
// dispatch (Event_Main), the with-iterator (With_Iterator), game options
// (Option_Main), and the seams of the parts built later (World_Seams).
// The second share: instance boxes and collision tests (Instance_Geometry),
// motion and field setters (Instance_Motion), the physics body
// (Instance_Physics), paths and the path table (Path_Class, Path_Main),
// motion-planning grids (Motion_Grid) and planners (Motion_Plan), with the
// seams they need of sprites, physics, drawing and containers (Motion_Seams).
// Rooms: the room table and ROOM reader (Room_Main), CRoom with its instance
// lists (Room_Class), room start and end (Room_Start), the saved forms of
// rooms and instances (Room_Save), a minimal layer list (Room_Layers) and the
// rooms' seams (Room_Seams). The collision tree, event pass and queries
// (RTree, Collision_Tree, Collision_Event, Collision_Query) and the instance,
// motion and room command cores (Command_*); World_InstallHooks connects their
// hooks (CollisionShapeHooks, CommandRoomHooks) to the instances' geometry
// and the room table.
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

// Fills the hooks of the lower layers. Idempotent.
void World_InstallHooks();
// The managed-object guard of a rollback session on or off (the variable
// layer's write guard is installed while it is on).
void World_SetManagedWriteGuard(bool on);

// Module end: instances, the event lists, the definitions and the options.
void World_End();
