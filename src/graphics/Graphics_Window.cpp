// Window and screen coordinates (see Graphics_Window.h).
#include "graphics/Graphics_Window.h"

#include <cmath>
#include <cstring>
#include <string>

#include "graphics/Graphics_Camera.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/TexturesM.h"
#include "world/Instance_Class.h"

AppSurfaceState g_AppSurface;
// Divisors in PortPosition; either at zero makes window-to-port mapping fail.
float g_PortScaleX = 1.0f, g_PortScaleY = 1.0f;
WindowPointerHooks g_WindowPointerHooks;

namespace {

// Per-slot view and port mappings; s_activeCount is kept in step only by the set and clear
// functions below.
ViewPortMapping s_mapping[kViewPortMappingSlots];
int s_activeCount = 0;
// Stored with alpha forced to 0xFF; GR_Window_GetColour returns only the RGB bits.
uint32_t s_windowColour = 0xFF000000u;
std::string s_caption;
bool s_captionSet = false;
int s_minWidth = -1, s_maxWidth = -1, s_minHeight = -1, s_maxHeight = -1;
int s_drawWidth = 640, s_drawHeight = 480;

bool Slot(int slot)
{
    return slot >= 0 && slot < kViewPortMappingSlots;
}

// The port-space position of step 2 of the window-to-room mapping, before
// the port's own x and y are subtracted. False when a size it divides by is 0.
bool PortPosition(int wx, int wy, float* sx, float* sy)
{
    // Removes the letterbox, then scales displayed pixels to app-surface pixels and by the port
    // scale: window 1280x720, no letterbox, surface 640x360, scale 1, wx 100 gives 50.
    int ox, oy, aw, ah;
    GR_Window_AppSurfaceLetterbox(&ox, &oy);
    GR_AppSurface_Size(&aw, &ah);
    const float W = float(Window_GetWidth()), H = float(Window_GetHeight());
    const float dw = W - 2.0f * float(ox), dh = H - 2.0f * float(oy);
    if (dw == 0.0f || dh == 0.0f || g_PortScaleX == 0.0f || g_PortScaleY == 0.0f)
        return false;
    *sx = std::trunc(float(aw) / dw / g_PortScaleX * float(wx - ox));
    *sy = std::trunc(float(ah) / dh / g_PortScaleY * float(wy - oy));
    return true;
}

bool Eligible(int j)
{
    const GraphicsRoom* room = GR_RoomSeam_Current();
    // Only active mappings of visible views that draw to the window (surfaceId -1) take part in
    // hit tests.
    return room != nullptr && s_mapping[j].active && room->views[j].visible && room->views[j].surfaceId == -1;
}

// Whether the slot's view (or, in the layered format, its port) holds the
// window position.
bool Contains(int j, int wx, int wy, int* rx, int* ry)
{
    const ViewPortMapping& m = s_mapping[j];
    // Called in both models, so rx and ry are filled even when the layered test below decides.
    const bool mapped = GR_View_WindowToRoom(j, wx, wy, rx, ry);
    if (g_WorldLayerModel) {
        float sx, sy;
        if (!PortPosition(wx, wy, &sx, &sy))
            return false;
        // Layered model: the test is on the port rectangle in port space; otherwise on the room
        // position within the view rectangle.
        return sx >= m.portX && sx < m.portX + m.portWidth && sy >= m.portY && sy < m.portY + m.portHeight;
    }
    return mapped && float(*rx) >= m.viewX && float(*rx) < m.viewX + m.viewWidth && float(*ry) >= m.viewY &&
           float(*ry) < m.viewY + m.viewHeight;
}

}  // namespace

void GR_AppSurface_Size(int* w, int* h)
{
    // The app surface's size counts only when it was in use last frame and both sides are
    // positive; otherwise the window's.
    if (g_AppSurface.inUseLastFrame && g_AppSurface.width > 0 && g_AppSurface.height > 0) {
        *w = g_AppSurface.width;
        *h = g_AppSurface.height;
    } else {
        *w = Window_GetWidth();
        *h = Window_GetHeight();
    }
}

void GR_AppSurface_SetHeaderSize(int w, int h)
{
    // The header's words are outside input: a size no texture could have is
    // ignored (the window's size is used then).
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384)
        return;
    g_AppSurface.width = g_AppSurface.wantedWidth = w;
    g_AppSurface.height = g_AppSurface.wantedHeight = h;
    GR_Window_SetDrawSize(w, h);
}

void GR_AppSurface_RequestResize(int w, int h)
{
    if (w <= 0 || h <= 0)
        return;
    // Only records the request; width and height stay unchanged here while resizePending is set.
    g_AppSurface.wantedWidth = w;
    g_AppSurface.wantedHeight = h;
    g_AppSurface.resizePending = true;
    g_AppSurface.resizeWidth = w;
    g_AppSurface.resizeHeight = h;
}

void GR_AppSurface_SetEnabled(bool on)
{
    // Whether turning on or off, a surface in use keeps its current size as the wanted one.
    if (g_AppSurface.inUse && g_AppSurface.width > 0 && g_AppSurface.height > 0) {
        g_AppSurface.wantedWidth = g_AppSurface.width;
        g_AppSurface.wantedHeight = g_AppSurface.height;
    }
    g_AppSurface.inUse = on;
}

void GR_Window_InitMapping()
{
    // Both flags start true, so size lookups use the app surface from the start; every port
    // mapping is cleared.
    g_AppSurface.inUse = g_AppSurface.inUseLastFrame = true;
    // The keep-aspect option is a window flag of the game's header, which
    // the device was started with.
    g_AppSurface.keepAspect = GR_Device_StartFlags().keepAspect;
    GR_View_ClearAllPortMappings();
}

void GR_View_SetPortMapping(int slot, int surfaceId, int cameraId, float portX, float portY, float portW,
                            float portH, float viewX, float viewY, float viewW, float viewH, float angle)
{
    if (!Slot(slot))
        return;
    ViewPortMapping& m = s_mapping[slot];
    // The count grows only on an inactive-to-active change, so setting one slot again counts once.
    if (!m.active)
        s_activeCount++;
    m = {true, viewX, viewY, viewW, viewH, portX, portY, portW, portH, angle, surfaceId, cameraId};
}

void GR_View_ClearPortMapping(int slot)
{
    if (!Slot(slot))
        return;
    if (s_mapping[slot].active)
        s_activeCount--;
    s_mapping[slot].active = false;
}

void GR_View_ClearAllPortMappings()
{
    for (int i = 0; i < kViewPortMappingSlots; i++)
        s_mapping[i].active = false;
    s_activeCount = 0;
}

const ViewPortMapping* GR_View_GetPortMapping(int slot)
{
    return Slot(slot) ? &s_mapping[slot] : nullptr;
}

int GR_View_ActiveMappingCount()
{
    return s_activeCount;
}

void GR_Window_AppSurfaceLetterbox(int* offsetX, int* offsetY)
{
    int l, t, r, b;
    // Only the left and top of the fitted rectangle are used: they are the letterbox offsets.
    GR_Window_GetAppSurfaceRect(&l, &t, &r, &b);
    *offsetX = l;
    *offsetY = t;
}

void GR_Window_FitRect(int aw, int ah, int x, int y, int w, int h, bool keepAspect, int* left, int* top, int* right,
                       int* bottom)
{
    *left = x;
    *top = y;
    *right = x + w;
    *bottom = y + h;
    // Without keepAspect, or with an aspect size of 0 or less, the whole rectangle is returned.
    if (!keepAspect || aw <= 0 || ah <= 0)
        return;
    const float W = float(w), H = float(h), fw = float(aw), fh = float(ah);
    const float r = fw / fh;
    // Too tall for the aspect gives bars top and bottom, else at the sides. Example: 640x480 in
    // 1280x720: 720 is not above 960, so left = 160, right = 1120; in 800x800, top 100, bottom
    // 700.
    if (H > W / r) {
        *top = y + int(std::trunc((H - W * fh / fw) * 0.5f));
        *bottom = int(std::trunc(float(*top) + W * fh / fw));
    } else {
        *left = x + int(std::trunc((W - r * H) * 0.5f));
        *right = int(std::trunc(float(*left) + r * H));
    }
}

void GR_Window_GetAppSurfaceRect(int* left, int* top, int* right, int* bottom)
{
    const bool fit = g_AppSurface.keepAspect && g_AppSurface.inUseLastFrame;
    GR_Window_FitRect(g_AppSurface.width, g_AppSurface.height, 0, 0, Window_GetWidth(), Window_GetHeight(), fit, left,
                      top, right, bottom);
}

bool GR_View_WindowToRoom(int slot, int wx, int wy, int* roomX, int* roomY)
{
    // Fails for a bad or inactive slot or a port of zero size, leaving the outputs unchanged.
    if (!Slot(slot) || !s_mapping[slot].active || s_mapping[slot].portWidth == 0 || s_mapping[slot].portHeight == 0)
        return false;
    const ViewPortMapping& m = s_mapping[slot];
    float sx, sy;
    if (!PortPosition(wx, wy, &sx, &sy))
        return false;
    sx -= std::trunc(m.portX);
    sy -= std::trunc(m.portY);
    *roomX = int(sx);
    *roomY = int(sy);
    // In the layered model these port-relative values remain the result when the camera id finds
    // no camera; true is still returned.
    if (g_WorldLayerModel) {
        if (CCamera* c = g_CM.GetCamera(m.cameraId)) {
            if (c->GetViewChanged())
                c->RebuildFromView();
            // nx and ny map the port to -1..1; the port's centre gives 0, 0.
            const float nx = sx / m.portWidth * 2 - 1, ny = sy / m.portHeight * 2 - 1;
            const float* M = c->inverseViewProjection;
            // Rounded to the nearest whole position: truncating after adding
            // a half moved every exact negative position (a click left of
            // the room) one to the right.
            *roomX = int(std::floor(nx * M[0] + ny * M[4] + M[12] + 0.5f));
            *roomY = int(std::floor(nx * M[1] + ny * M[5] + M[13] + 0.5f));
        }
        return true;
    }
    // Scaled by view size over port size: port 640 wide, view 320 wide, sx 100 gives 50 before
    // viewX is added.
    const float x = sx * m.viewWidth / m.portWidth, y = sy * m.viewHeight / m.portHeight;
    // Angles under 0.0001 degree count as no rotation; lrint rounds to the nearest whole.
    if (std::fabs(m.angle) < 0.0001f) {
        *roomX = int(std::lrint(x + m.viewX));
        *roomY = int(std::lrint(y + m.viewY));
        return true;
    }
    // Otherwise the point is turned by minus the angle about the view's centre.
    const double t = -double(m.angle) * 3.1415927 / 180.0;
    const double hw = m.viewWidth / 2.0, hh = m.viewHeight / 2.0, dy = y - hh;
    *roomX = int(std::lrint(hw + m.viewX + std::cos(t) * (x - hw) + std::sin(t) * dy));
    *roomY = int(std::lrint(hh + m.viewY - std::sin(t) * (x - hw) + std::cos(t) * dy));
    return true;
}

void GR_View_RoomToWindow(int slot, int* portX, int* portY, float rx, float ry)
{
    *portX = int(std::lrint(rx));
    *portY = int(std::lrint(ry));
    if (!Slot(slot) || !s_mapping[slot].active || s_mapping[slot].viewWidth == 0 || s_mapping[slot].viewHeight == 0)
        return;
    const ViewPortMapping& m = s_mapping[slot];
    if (g_WorldLayerModel) {
        // Layered with a camera: projected, divided by w and mapped from -1..1 onto the port;
        // without a camera the 2D path below runs.
        if (CCamera* c = g_CM.GetCamera(m.cameraId)) {
            const float* M = c->viewProjection;
            const float w = rx * M[3] + ry * M[7] + M[15];
            if (w == 0.0f)
                return;
            *portX = int(std::trunc(((rx * M[0] + ry * M[4] + M[12]) / w * 0.5f + 0.5f) * m.portWidth + m.portX));
            *portY = int(std::trunc(((rx * M[1] + ry * M[5] + M[13]) / w * 0.5f + 0.5f) * m.portHeight + m.portY));
            return;
        }
    }
    // The result is in port coordinates plus the port's offset; no letterbox or port scale is
    // applied.
    const float a = (rx - m.viewX) * m.portWidth / m.viewWidth, b = (ry - m.viewY) * m.portHeight / m.viewHeight;
    // Here the no-rotation threshold is 0.01 degree, and rotation is by plus the angle about the
    // port's centre.
    if (std::fabs(m.angle) < 0.01f) {
        *portX = int(std::lrint(a + m.portX));
        *portY = int(std::lrint(b + m.portY));
        return;
    }
    const double t = double(m.angle) * 3.1415927 / 180.0;
    const double hw = m.portWidth / 2.0, hh = m.portHeight / 2.0, u = b - hh;
    *portX = int(std::lrint(hw + m.portX + std::cos(t) * (a - hw) + std::sin(t) * u));
    *portY = int(std::lrint(hh + m.portY - std::sin(t) * (a - hw) + std::cos(t) * u));
}

int GR_View_FindAtWindowPos(int wx, int wy)
{
    // Slots 7 down to 0: the highest-numbered eligible view holding the point is returned; -1 for
    // none.
    for (int j = 7; j >= 0; j--) {
        int rx = 0, ry = 0;
        if (Eligible(j) && Contains(j, wx, wy, &rx, &ry))
            return j;
    }
    return -1;
}

void GR_Window_ToRoomPos(int wx, int wy, int* roomX, int* roomY)
{
    bool any = false;
    for (int j = 7; j >= 0; j--) {
        if (!Eligible(j))
            continue;
        any = true;
        if (Contains(j, wx, wy, roomX, roomY))
            return;
    }
    // With eligible views but none holding the point, the outputs keep what the last one tried
    // (the lowest-numbered) wrote, if its mapping succeeded.
    if (any)
        return;
    int ox, oy;
    GR_Window_AppSurfaceLetterbox(&ox, &oy);
    int rw, rh;
    const float dw = float(Window_GetWidth() - 2 * ox), dh = float(Window_GetHeight() - 2 * oy);
    // No eligible view: the letterboxed position is scaled to the room size (window 1280x720, room
    // 640x360, wx 200 gives 100); without a room size only the offsets are removed.
    if (GR_RoomSeam_CurrentSize(&rw, &rh) && dw != 0.0f && dh != 0.0f) {
        *roomX = int(std::trunc(float(wx - ox) * float(rw) / dw));
        *roomY = int(std::trunc(float(wy - oy) * float(rh) / dh));
    } else {
        *roomX = wx - ox;
        *roomY = wy - oy;
    }
}

namespace {
bool RawPointer(int device, int* x, int* y)
{
    *x = *y = 0;
    return g_WindowPointerHooks.rawPointer != nullptr && g_WindowPointerHooks.rawPointer(device, x, y);
}
}  // namespace

int GR_Window_ViewsMouseX(int device)
{
    if (device < 0 || device > 9)
        return 0;
    int x, y;
    RawPointer(device, &x, &y);
    if (GR_RoomSeam_Current() == nullptr)
        return x;
    int rx = x, ry = y;
    GR_Window_ToRoomPos(x, y, &rx, &ry);
    return rx;
}

int GR_Window_ViewsMouseY(int device)
{
    if (device < 0 || device > 9)
        return 0;
    int x, y;
    RawPointer(device, &x, &y);
    if (GR_RoomSeam_Current() == nullptr)
        return y;
    int rx = x, ry = y;
    GR_Window_ToRoomPos(x, y, &rx, &ry);
    return ry;
}

int GR_Window_MouseX()
{
    int x, y;
    RawPointer(0, &x, &y);
    return x;
}

int GR_Window_MouseY()
{
    int x, y;
    RawPointer(0, &x, &y);
    return y;
}

int GR_Window_GetDrawWidth()
{
    return s_drawWidth;
}

int GR_Window_GetDrawHeight()
{
    return s_drawHeight;
}

void GR_Window_SetDrawSize(int w, int h)
{
    s_drawWidth = w;
    s_drawHeight = h;
}

void GR_Window_SetColour(uint32_t colour)
{
    s_windowColour = colour | 0xFF000000u;
}

uint32_t GR_Window_GetColour()
{
    return s_windowColour & 0xFFFFFFu;
}

void GR_Window_SetCaption(const char* text)
{
    s_caption = text != nullptr ? text : "";
    s_captionSet = true;
    if (g_WindowPointerHooks.setCaption != nullptr)
        g_WindowPointerHooks.setCaption(s_caption.c_str());
}

const char* GR_Window_GetCaption()
{
    // Null until a caption has been set; the pointer stays valid until the next set.
    return s_captionSet ? s_caption.c_str() : nullptr;
}

void GR_Window_SetMinWidth(int v)
{
    s_minWidth = v;
}
void GR_Window_SetMaxWidth(int v)
{
    s_maxWidth = v;
}
void GR_Window_SetMinHeight(int v)
{
    s_minHeight = v;
}
void GR_Window_SetMaxHeight(int v)
{
    s_maxHeight = v;
}
