// What the graphics core reads of the current room: its size (the view of a
// perspective projection, the default view). Rooms live in the game world,
// which is built beside graphics; until its room unit installs the hook the
// core sees no room (1 x 1).
#pragma once

struct GraphicsRoomHooks {
    // False when there is no current room.
    bool (*size)(int* width, int* height) = nullptr;
};
extern GraphicsRoomHooks g_GraphicsRoomHooks;

// The current room's size, 1 x 1 without a room.
inline void GR_RoomSeam_Size(int* w, int* h)
{
    if (g_GraphicsRoomHooks.size == nullptr || !g_GraphicsRoomHooks.size(w, h)) {
        *w = 1;
        *h = 1;
    }
}
