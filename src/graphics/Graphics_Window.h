// Window and screen coordinates: the mapping between window pixels (where
// the pointer is), port space (the application surface's pixels) and room
// coordinates, through a table of the views being drawn; and the small
// window state of the graphics core (caption, window colour, size limits,
// drawing size).
//
// The room's view update fills mapping slots 0..7 (one per visible view);
// every mapping divides only by sizes it has checked to be non-zero, so a
// zero-sized window, port or view maps nothing. Main thread only.
#pragma once

#include <cstdint>

struct ViewPortMapping {
    bool active;
    float viewX, viewY, viewWidth, viewHeight;
    float portX, portY, portWidth, portHeight;
    float angle;
    int32_t surfaceId;
    int32_t cameraId;
};
constexpr int kViewPortMappingSlots = 32;

// The application surface: the room draws into it and it is drawn into the
// window (letterboxed with keep aspect). Its id is AppSurfaceId
// (Graphics_Surface.h). inUse is application_surface_enable; room drawing
// copies it into inUseLastFrame at the start of each frame, and window
// coordinates read that copy. width x height is the size it has (the
// window's while it is not in use); the wanted size is taken when it comes
// back into use; a pending resize is applied by the next frame.
struct AppSurfaceState {
    bool inUse = false;
    bool inUseLastFrame = false;
    int32_t width = 0, height = 0;
    bool keepAspect = false;
    int32_t wantedWidth = -1, wantedHeight = -1;
    bool resizePending = false;
    int32_t resizeWidth = -1, resizeHeight = -1;
    // application_surface_draw_enable: drawn into the window by room drawing.
    bool drawEnabled = true;
};
extern AppSurfaceState g_AppSurface;
// The application surface's size: its own when in use, else the window's.
void GR_AppSurface_Size(int* w, int* h);
// The game's window size from the game data file's header: the surface's
// size and wanted size, and the display's drawing size.
void GR_AppSurface_SetHeaderSize(int w, int h);
// A new size for the application surface, applied when room drawing next
// runs (surface_resize of its id, and the room's drawing size).
void GR_AppSurface_RequestResize(int w, int h);
// application_surface_enable: switching it off remembers the size it had.
void GR_AppSurface_SetEnabled(bool on);

extern float g_PortScaleX, g_PortScaleY;

void GR_Window_InitMapping();
void GR_View_SetPortMapping(int slot, int surfaceId, int cameraId, float portX, float portY, float portW,
                            float portH, float viewX, float viewY, float viewW, float viewH, float angle);
void GR_View_ClearPortMapping(int slot);
void GR_View_ClearAllPortMappings();
const ViewPortMapping* GR_View_GetPortMapping(int slot);
int GR_View_ActiveMappingCount();

void GR_Window_AppSurfaceLetterbox(int* offsetX, int* offsetY);
bool GR_View_WindowToRoom(int slot, int wx, int wy, int* roomX, int* roomY);
void GR_View_RoomToWindow(int slot, int* portX, int* portY, float rx, float ry);
int GR_View_FindAtWindowPos(int wx, int wy);
void GR_Window_ToRoomPos(int wx, int wy, int* roomX, int* roomY);
void GR_Window_GetAppSurfaceRect(int* left, int* top, int* right, int* bottom);
// Where a surface of aw x ah lands in the rectangle (x, y, w, h): the whole
// rectangle, or with keepAspect its aspect fitted and centred; corners out.
// The application surface's drawing and the pointer mapping share it.
void GR_Window_FitRect(int aw, int ah, int x, int y, int w, int h, bool keepAspect, int* left, int* top, int* right,
                       int* bottom);

int GR_Window_ViewsMouseX(int device);
int GR_Window_ViewsMouseY(int device);
int GR_Window_MouseX();
int GR_Window_MouseY();

int GR_Window_GetDrawWidth();
int GR_Window_GetDrawHeight();
void GR_Window_SetDrawSize(int w, int h);
void GR_Window_SetColour(uint32_t colour);
uint32_t GR_Window_GetColour();
void GR_Window_SetCaption(const char* text);
const char* GR_Window_GetCaption();
void GR_Window_SetMinWidth(int v);
void GR_Window_SetMaxWidth(int v);
void GR_Window_SetMinHeight(int v);
void GR_Window_SetMaxHeight(int v);

// What the window layer supplies: the raw pointer of a device in window
// pixels and the caption setter. Null until the window layer installs them
// (the pointer then reads 0, 0).
struct WindowPointerHooks {
    bool (*rawPointer)(int device, int* x, int* y) = nullptr;
    void (*setCaption)(const char* text) = nullptr;
};
extern WindowPointerHooks g_WindowPointerHooks;
