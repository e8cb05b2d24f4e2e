// The shell's side of room transitions: game start, room end, room switch,
// game end and restart. The world's room start and end (Room_StartRoom,
// Room_EndRoom) build and take down the rooms; these sequences add the
// events around them (room end, game end, clean-up), the extensions' init
// and final functions, and the clean-up after the last room.
//
// The frame tick applies NewRoomCode through the switchRoom and gameRestart
// hooks (installed by Run_InstallRoomHooks at start-up); Run_Start runs game
// start; the start-up's "game end" pass row runs Run_GameEnd.
//
// Main thread only.
#pragma once

#include <cstdint>

// Builds the event lists, runs the extensions' init functions and enters the
// first room of the order (then the room its start asked for). False when an
// init function failed: the game does not start.
bool Run_GameStart();
// Room end events (7, 5); with gameEnd also (7, 3) on every instance and the
// clean-up event (12, 0) on the persistent ones; then the world's room end.
// Does nothing without a current room.
void Run_RoomEnd(bool gameEnd);
// Ends the current room and starts room index r.
void Run_SwitchRoom(int32_t room);
// Ends the last room with the game end events, drops every runtime room and
// carried instance, runs the extensions' final functions and cleans up
// (always, even when a final function is missing). Runs once per started
// game; a second call does nothing.
void Run_GameEnd();
// Game end, then game start; the global variables stay.
void Run_GameRestart();
// Lets go of the persistent instances still carried between rooms (the
// shutdown list's row).
void Run_FreePersistentInstances();
// Installs the frame tick's switchRoom and gameRestart hooks, and the
// asynchronous phase and game save and load (Run_Async).
void Run_InstallRoomHooks();
// The sequence player's hooks (Run_Sequences); Run_InstallRoomHooks calls it.
void Run_InstallSequenceHooks();
// Whether a game was started and not yet ended.
bool Run_GameStarted();
