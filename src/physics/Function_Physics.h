// The physics built-ins and the wiring of the physics world into rooms,
// instances and the frame.
//
// Main thread only.
#pragma once

#include <cstdint>

// Fills the physics hooks of rooms, instances and the body code.
void Physics_InstallHooks();
// One frame of the current room's world; false when the room has none.
bool PhysicsWorldUpdate(int32_t framesPerSecond, bool anyPath);
// The game's current speed in frames per second while it runs on the
// game-speed clock (the layered format); physics_world_create steps new
// worlds at it. Filled by the shell; null: the room's speed is used.
extern double (*Physics_GameSpeedFps)();
// The built-ins (after Physics_InstallHooks).
void RegisterPhysicsBuiltins();
