// The world's share of a room transition: room start (make or restore the
// runtime room, take in the carried persistent instances, run the creation
// events and codes, game start and room start) and room end (carry the
// persistent instances, remove the marked ones, drop a room that is not
// persistent). The main loop's own steps around them (the room-end event,
// views, the frame state) are the shell's.
//
// Main thread only.
#pragma once

#include <cstdint>

// Starts room index; gameStart adds the game-start event. False when the
// index names no room.
bool Room_StartRoom(int32_t index, bool gameStart);
// Ends the current room.
void Room_EndRoom();
// The index of the current room; -1 when none.
extern int32_t RoomCurrentIndex;
