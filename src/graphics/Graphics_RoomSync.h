// The graphics side's record of the current room (g_pGraphicsRoom, see
// Graphics_RoomSeam.h) kept in step with the world's current room (CRoom).
//
// Two writers change the same values: the world (room start, the room and
// view built-in variables) writes the CRoom, the camera and view built-ins
// and the view following of room drawing write the graphics record. Each
// sync merges field by field against the values of the previous sync: a
// field the world changed since then goes to the graphics record, else a
// field the graphics side changed goes back to the world; a new current room
// (another CRoom or another room index) is copied whole.
//
// Layers are not copied: the record points at the world room, whose layer
// and element lists drawing walks.
//
// Callers: the step's start and the frame's draw phase (before and after
// DrawRoom). Main thread only.
#pragma once

// Brings g_pGraphicsRoom in step with the current room; null without one.
void Graphics_SyncRoom();
// Older-format rooms: sorts the current room's runtime tiles by descending
// depth and copies the new order into the record (room drawing's sort hook).
void Graphics_SortRoomTiles();
// Forgets the previous sync: the next one copies the room whole.
void Graphics_ForgetRoom();

// The drawing size the current room wants (room start and game load): with
// views, the largest right and bottom edges of the visible ports (at least
// 8 by 8), else the room's size; limited to the display. The graphics core
// takes it when it differs from its drawing size, and the application
// surface is resized to it in its next frame. Nothing without a room.
void Room_UpdateWindowSize();
