// The gamepad_* built-ins ("Gamepad.." of the registration pass).
#pragma once

#include <cstdint>

// Registers the 29 names in their fixed order, loads the mappings (the
// built-in text, "gamecontrollerdb.txt", SDL_GAMECONTROLLERCONFIG) and
// starts the gamepad layer.
void RegisterGamepadBuiltins();
int32_t GamepadBuiltinCount();
// The mapping list refilled from the three sources, newest first (the pads
// are shut down first: they may hold nodes of the old list).
void Gamepad_LoadMappings();
