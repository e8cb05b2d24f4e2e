// The world's answers to the built-in variable table: the per-instance rows
// (ids 0-90) over CInstance and its path-and-timeline record (the Instance
// owner of the table's seams), and the room, game and event rows over the
// current room and the game's globals (the Room owner).
//
// Main thread only.
#pragma once

// Installs the world's owners (BuiltinVariables_SetState); the product's
// start-up calls it right after InitBuiltinVariables.
void BuiltinVariables_InstallWorld();
// Puts the stand-ins back.
void BuiltinVariables_RemoveWorld();

// The Room and View owners (the game's globals start over).
void BuiltinVariables_InstallRoom();
void BuiltinVariables_RemoveRoom();
