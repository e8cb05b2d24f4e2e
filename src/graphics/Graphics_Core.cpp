// The graphics core's global drawing context (see Graphics_Core.h).
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_VertexBuffer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Matrix.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/TexturesM.h"

// Keeps the global drawing context: the back-buffer size clamped to the display, the last
// viewport, the 2D view with its culling rectangles, the draw colour, alpha and depth, and the 1 x
// 1 white texture. GR_Core_SetView turns a room rectangle and angle into look-at and orthographic
// matrices and recomputes ViewCullRect, while GR_Core_ViewFromMatrices works the other way,
// recovering the rectangle and angle from matrices. Each change to the view or matrices only
// raises a dirty flag, and GR_Core_UpdateWorldClipRect later maps ViewCullRect through the inverse
// world matrix into WorldClipRect. Viewport, frame and clear work needs the device to be ready,
// and GR_Core_Init runs the start-up steps in the order they depend on.
uint32_t GR_DrawColour = 0xFF000000u;
int GR_DrawAlpha = 255;
float GR_DrawDepth = 0.0f;
PlatformTexture* GR_WhiteTexture = nullptr;
CullRect ViewCullRect = {0, 0, 0, 0};
CullRect WorldClipRect = {0, 0, 0, 0};
GraphicsRoom* g_pGraphicsRoom = nullptr;
RoomDrawHooks g_RoomDrawHooks;

namespace {

// Degrees to radians (pi / 180); view angles are stored in degrees.
constexpr float kDegToRad = 0.017453292f;

int s_backWidth = 0, s_backHeight = 0;
int s_displayWidth = 0, s_displayHeight = 0;
int s_viewportX = 0, s_viewportY = 0, s_viewportW = 0, s_viewportH = 0;
float s_viewX = 0, s_viewY = 0, s_viewW = 0, s_viewH = 0, s_viewAngle = 0;
// Starts true so the first GR_Core_UpdateWorldClipRect always computes a rectangle.
bool s_matricesChanged = true;
// Written only when GR_Core_FinishFrame presents; a frame that skips presenting keeps the previous
// value.
int64_t s_presentMicros = 0;
bool s_cornerId = false;
// Cached corner colours for white draw colours. The starting values match what GR_QuadColours
// computes for white at alpha 1.0 with corner ids off (0xFFFFFFFF on every corner), so the first
// such call is already a hit.
uint32_t s_quadCache[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
float s_quadCacheAlpha = 1.0f;
bool s_quadCacheCornerId = false;

// A display dimension of zero or less counts as unknown and leaves that side unclamped; with a
// 1920 x 1080 display, 2560 x 1440 becomes 1920 x 1080.
void ClampToDisplay(int* w, int* h)
{
    if (s_displayWidth > 0 && *w > s_displayWidth)
        *w = s_displayWidth;
    if (s_displayHeight > 0 && *h > s_displayHeight)
        *h = s_displayHeight;
}

// Near-zero angles get the view rectangle padded by 0.999 on each side. Other angles get the
// axis-aligned box of the rectangle rotated about its centre, with no padding. For w = 100, h = 50
// at 90 degrees, W = 50 and H = 100, giving x + 25 .. x + 75 by y - 25 .. y + 75.
void ComputeCullRect(float x, float y, float w, float h, float angle)
{
    if (std::fabs(angle) < 0.001f) {
        ViewCullRect = {x - 0.999f, y - 0.999f, x + w + 0.999f, y + h + 0.999f};
        return;
    }
    const float a = angle * kDegToRad;
    const float s = std::fabs(std::sin(a)), c = std::fabs(std::cos(a));
    const float W = s * h + c * w, H = c * h + s * w;
    ViewCullRect = {x + (w - W) / 2, y + (h - H) / 2, x + (w + W) / 2, y + (h + H) / 2};
}

// Row-vector 2D transform that reads only the x, y and translation terms (elements 0, 1, 4, 5, 12,
// 13), so z and the perspective column are ignored.
void Transform2D(const float* m, float x, float y, float* ox, float* oy)
{
    *ox = x * m[0] + y * m[4] + m[12];
    *oy = x * m[1] + y * m[5] + m[13];
}

// Maps a clip-space point through a matrix (homogeneous divide).
void TransformPoint(const float* m, float x, float y, float z, float* out)
{
    // w comes from the fourth column. The divide is skipped when w is 0, to avoid dividing by
    // zero, and when it is 1, where it would change nothing.
    const float w = x * m[3] + y * m[7] + z * m[11] + m[15];
    for (int i = 0; i < 3; i++)
        out[i] = x * m[i] + y * m[4 + i] + z * m[8 + i] + m[12 + i];
    if (w != 0.0f && w != 1.0f)
        for (int i = 0; i < 3; i++)
            out[i] /= w;
}

}  // namespace

// Only affects later clamps; the current back buffer keeps its size.
void GR_Core_SetDisplaySize(int w, int h)
{
    s_displayWidth = w;
    s_displayHeight = h;
}

void GR_Core_ClampToDisplay(int* w, int* h)
{
    ClampToDisplay(w, h);
}

bool GR_Core_Init(int width, int height, uint32_t flags)
{
    // The requested size is clamped before it is stored and handed to the device.
    ClampToDisplay(&width, &height);
    s_backWidth = width;
    s_backHeight = height;
    const bool ok = GR_Device_Init(width, height, flags);
    float identity[16];
    // i % 5 == 0 selects indices 0, 5, 10 and 15, which is the diagonal of the identity.
    for (int i = 0; i < 16; i++)
        identity[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    GR_Core_SetMatrix(MATRIX_WORLD, identity);
    GR_Core_MarkMatricesDirty();
    g_RenderStateManager.SetDefaults();
    GR_RestoreDeviceStates();
    GR_Device_Clear(0, 0, 3, 1.0f);
    // The viewport and view cover the window's size, not the width and height passed in.
    const int ww = Window_GetWidth(), wh = Window_GetHeight();
    // The viewport is set only on a ready device, but the view and its matrices are set either
    // way.
    if (GR_Device_IsReady()) {
        GR_Batch_Flush();
        GR_Core_SetViewport(0, 0, ww, wh);
    }
    GR_Core_SetView(0.0f, 0.0f, float(ww), float(wh), 0.0f);
    GR_Device_SetTargetSizeFromWindow();
    // Created only once, so a repeated init keeps the existing texture.
    if (GR_WhiteTexture == nullptr) {
        const uint32_t white = 0xFFFFFFFFu;
        GR_WhiteTexture = PlatformTexture_CreateFromPixels(&white, 1, 1);
    }
    return ok;
}

void GR_Core_End()
{
    if (GR_WhiteTexture != nullptr) {
        // The batch drops the texture before it is freed.
        GR_Batch_ForgetTexture(GR_WhiteTexture);
        PlatformTexture_Free(GR_WhiteTexture);
        GR_WhiteTexture = nullptr;
    }
    GR_Surface_FreeAll();
    // Vertex buffers come with their own unit; the back end's shutdown hooks
    // do nothing here.
}

bool GR_Core_Reset()
{
    // Surfaces and vertex buffers are released even when the reset check then fails; on failure
    // the clear and state restore are skipped.
    GR_Surface_FreeAll();
    VertexBuffer_ReleaseAllVBOs();
    if (!GR_Device_CheckReset())
        return false;
    GR_Device_Clear(0, 0, 3, 1.0f);
    GR_RestoreDeviceStates();
    return true;
}

void GR_Core_SetViewport(int x, int y, int w, int h)
{
    if (!GR_Device_IsReady())
        return;
    // Pending geometry is flushed first so it draws with the old viewport. A device that is not
    // ready leaves the stored viewport as it was.
    GR_Batch_Flush();
    s_viewportX = x;
    s_viewportY = y;
    s_viewportW = w;
    s_viewportH = h;
    GR_Device_SetViewport(x, y, w, h);
}

void GR_Core_GetViewport(int* x, int* y, int* w, int* h)
{
    *x = s_viewportX;
    *y = s_viewportY;
    *w = s_viewportW;
    *h = s_viewportH;
}

void GR_Core_SetView(float x, float y, float w, float h, float angle)
{
    s_viewX = x;
    s_viewY = y;
    s_viewW = w;
    s_viewH = h;
    s_viewAngle = angle;
    ComputeCullRect(x, y, w, h, angle);
    const float a = angle * kDegToRad;
    float view[16], projection[16];
    // The eye sits 16000 units in front of z = 0 and the far plane is at 32000, so room depths
    // from about -15999 to 16000 are visible. GR_ClampDepth keeps draw depth within this range.
    const float eye[3] = {x + w / 2, y + h / 2, -16000.0f};
    const float target[3] = {x + w / 2, y + h / 2, 0.0f};
    // The up vector is rotated by the negated angle, which turns the view by the angle.
    const float up[3] = {std::sin(-a), std::cos(-a), 0.0f};
    Matrix_LookAt(view, eye, target, up);
    // The projection height's sign follows TargetYFlip.
    Matrix_Ortho(projection, w, -(float(TargetYFlip) * h), 1.0f, 32000.0f);
    GR_Core_SetMatrix(MATRIX_VIEW, view);
    GR_Core_SetMatrix(MATRIX_PROJECTION, projection);
    GR_Core_MarkMatricesDirty();
}

void GR_Core_GetView(float* x, float* y, float* w, float* h, float* angle)
{
    *x = s_viewX;
    *y = s_viewY;
    *w = s_viewW;
    *h = s_viewH;
    *angle = s_viewAngle;
}

// Changes only the culling rectangle, not the matrices; the flag is raised so WorldClipRect is
// rebuilt from the new rectangle.
void GR_SetCullRect(float x, float y, float w, float h, float angle)
{
    ComputeCullRect(x, y, w, h, angle);
    GR_Core_MarkMatricesDirty();
}

void GR_Core_ViewFromMatrices(const float* view, const float* projection, const float* inverseView,
                              const float* inverseViewProjection)
{
    // A nonzero projection[11] puts z into w (a perspective projection). The view then becomes the
    // whole room size from GR_RoomSeam_Size, which stays 1 x 1 if that call writes nothing.
    if (projection[11] != 0.0f) {
        int rw = 1, rh = 1;
        GR_RoomSeam_Size(&rw, &rh);
        s_viewX = s_viewY = 0;
        s_viewW = float(rw);
        s_viewH = float(rh);
        s_viewAngle = 0;
        ViewCullRect = {-0.999f, -0.999f, float(rw) + 0.999f, float(rh) + 0.999f};
        GR_Core_MarkMatricesDirty();
        return;
    }
    float invView[16], invVP[16];
    if (inverseView != nullptr) {
        std::memcpy(invView, inverseView, sizeof invView);
    } else if (!Matrix_Invert(invView, view)) {
        return;  // a singular view leaves the stored view as it was
    }
    if (inverseViewProjection != nullptr) {
        std::memcpy(invVP, inverseViewProjection, sizeof invVP);
    } else {
        float vp[16];
        Matrix_Multiply(vp, view, projection);
        // A singular view-projection also returns before anything is stored.
        if (!Matrix_Invert(invVP, vp))
            return;
    }
    float a[3], b[3], c[3], d[3];
    // The points +-1 on the x and y axes of clip space are unprojected into room space; their
    // differences are the view's width and height vectors.
    TransformPoint(invVP, 1, 0, 0, a);
    TransformPoint(invVP, -1, 0, 0, b);
    TransformPoint(invVP, 0, 1, 0, c);
    TransformPoint(invVP, 0, -1, 0, d);
    const float wx = a[0] - b[0], wy = a[1] - b[1], wz = a[2] - b[2];
    const float hx = c[0] - d[0], hy = c[1] - d[1], hz = c[2] - d[2];
    const float w = std::sqrt(wx * wx + wy * wy + wz * wz);
    const float h = std::sqrt(hx * hx + hy * hy + hz * hz);
    s_viewW = w;
    s_viewH = h;
    // The inverse view's translation is the camera position at the view centre, so half the size
    // is subtracted to get the top-left corner.
    s_viewX = invView[12] - w / 2;
    s_viewY = invView[13] - h / 2;
    float angle = 0.0f;
    // The angle comes from the height vector's direction: acos of its y component, mirrored when x
    // is negative to cover 0..360. With hy = 0 and hx < 0, acos gives pi/2, which is mirrored to
    // 3pi/2 = 270 degrees. A zero height keeps angle 0 and avoids dividing by zero.
    if (h > 0.0f) {
        const float ny = std::clamp(hy / h, -1.0f, 1.0f);
        float rad = std::acos(ny);
        if (hx < 0.0f)
            rad = 2.0f * 3.1415927f - rad;
        angle = rad * 360.0f / (2.0f * 3.1415927f);
    }
    s_viewAngle = angle;
    ComputeCullRect(s_viewX, s_viewY, w, h, angle);
    GR_Core_MarkMatricesDirty();
}

void GR_Core_MarkMatricesDirty()
{
    s_matricesChanged = true;
}

void GR_Core_UpdateWorldClipRect()
{
    if (!s_matricesChanged)
        return;
    // The flag is cleared before the inversion, so the no-cull result for a singular matrix is
    // also kept until the next change.
    s_matricesChanged = false;
    float world[16], inverse[16];
    GR_Core_GetMatrix(MATRIX_WORLD, world);
    if (!Matrix_Invert(inverse, world)) {
        // A singular world matrix has no room-space clip rectangle: culling
        // against the un-inverted one would drop visible sprites, so nothing
        // is culled.
        WorldClipRect = {-3.4028235e38f, -3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
        return;
    }
    // The four corners of ViewCullRect go through the inverse world matrix, are truncated toward
    // zero, and their bounding box is taken. With an identity world and an unrotated 640 x 480
    // view, -0.999..640.999 becomes 0..640.
    const float xs[4] = {ViewCullRect.xmin, ViewCullRect.xmax, ViewCullRect.xmax, ViewCullRect.xmin};
    const float ys[4] = {ViewCullRect.ymin, ViewCullRect.ymin, ViewCullRect.ymax, ViewCullRect.ymax};
    CullRect r = {3.4028235e38f, 3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
    for (int i = 0; i < 4; i++) {
        float x, y;
        Transform2D(inverse, xs[i], ys[i], &x, &y);
        x = std::trunc(x);
        y = std::trunc(y);
        r.xmin = std::min(r.xmin, x);
        r.xmax = std::max(r.xmax, x);
        r.ymin = std::min(r.ymin, y);
        r.ymax = std::max(r.ymax, y);
    }
    WorldClipRect = r;
}

void GR_Core_SetBackBufferSize(int w, int h)
{
    // The clamp comes before the comparison, so an oversized request that clamps to the current
    // size does nothing.
    ClampToDisplay(&w, &h);
    if (w == s_backWidth && h == s_backHeight)
        return;
    s_backWidth = w;
    s_backHeight = h;
    if (GR_Device_IsReady()) {
        GR_Batch_Flush();
        GR_Core_SetViewport(0, 0, w, h);
    }
    // Any change resets the view to cover the new back buffer at angle 0.
    GR_Core_SetView(0, 0, float(w), float(h), 0);
}

void GR_Core_GetBackBufferSize(int* w, int* h)
{
    *w = s_backWidth;
    *h = s_backHeight;
}

bool GR_Core_StartFrame()
{
    if (!GR_Device_IsReady())
        return false;
    GR_Device_BeginScene();
    return true;
}

bool GR_Core_FinishFrame(bool present)
{
    if (!GR_Device_IsReady())
        return false;
    GR_Device_EndScene();
    if (present) {
        // Only the present call is timed, using the steady clock, so wall-clock adjustments cannot
        // skew it.
        const auto start = std::chrono::steady_clock::now();
        GR_Device_Present();
        s_presentMicros =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    }
    return true;
}

int64_t GR_Core_LastPresentMicros()
{
    return s_presentMicros;
}

void GR_Clear(uint32_t colour)
{
    GR_Batch_Flush();
    GR_Device_Clear(colour, 0, 3, 1.0f);
}

void GR_ClearAlpha(uint32_t colour, float alpha)
{
    GR_Clear(GR_ColourWithAlpha(colour, GR_AlphaByte(alpha)));
}

uint32_t GR_Core_GetPixel(int x, int y)
{
    // Coordinates outside the back buffer return 0 without reading anything.
    if (x < 0 || y < 0 || x >= s_backWidth || y >= s_backHeight)
        return 0;
    uint8_t* p = GR_Core_ReadBackBuffer(x, y, 1, 1);
    if (p == nullptr)
        return 0;
    // p[0] becomes the lowest byte. The read buffer is freed here once it has been packed.
    const uint32_t word = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    MemoryManager_Free(p);
    return word;
}

void GR_SetColour(uint32_t colour)
{
    GR_DrawColour = GR_ColourWithAlpha(colour, GR_DrawAlpha);
}

// The value is truncated: 0.5 gives 127 (not 128), 1.0 gives 255 and -2 gives 0.
int GR_AlphaByte(float alpha)
{
    // NaN passes through a clamp; it draws as no alpha at all.
    if (std::isnan(alpha))
        return 0;
    return int(std::clamp(alpha, 0.0f, 1.0f) * 255.0f);
}

void GR_SetAlpha(float alpha)
{
    GR_DrawAlpha = GR_AlphaByte(alpha);
    // Only the top byte changes; the RGB of the current colour is kept.
    GR_DrawColour = GR_ColourWithAlpha(GR_DrawColour, GR_DrawAlpha);
}

uint32_t GR_GetColour()
{
    return GR_DrawColour;
}

float GR_GetAlpha()
{
    // Does not round-trip exactly: GR_SetAlpha(0.5) stores 127, which reads back as about 0.498.
    return float(GR_DrawAlpha) / 255.0f;
}

float GR_ClampDepth(float depth)
{
    return std::clamp(depth, -16000.0f, 16000.0f);
}

void GR_SetDepth(float depth)
{
    GR_DrawDepth = GR_ClampDepth(depth);
}

void GR_SetCornerId(bool on)
{
    s_cornerId = on;
}

bool GR_GetCornerId()
{
    return s_cornerId;
}

// White colours (low 24 bits all set) use the cache. A hit needs the same corner-id setting and an
// alpha within 0.0001 of the cached one.
void GR_QuadColours(uint32_t colour, float alpha, uint32_t out[4])
{
    const bool white = (colour & 0xFFFFFFu) == 0xFFFFFFu;
    if (white && s_quadCacheCornerId == s_cornerId && std::fabs(alpha - s_quadCacheAlpha) <= 0.0001f) {
        std::memcpy(out, s_quadCache, sizeof s_quadCache);
        return;
    }
    // The byte is truncated and then clamped to 0..255.
    const int a = std::clamp(int(alpha * 255.0f), 0, 255);
    const uint32_t word = GR_ColourWithAlpha(colour, a);
    if (!s_cornerId) {
        out[0] = out[1] = out[2] = out[3] = word;
    } else {
        // With corner ids on, bit 0 of red and bit 0 of blue encode the corner: 0 clears both, 1
        // sets red, 2 sets blue and 3 sets both. For white at alpha 1.0 this gives 0xFFFEFFFE,
        // 0xFFFEFFFF, 0xFFFFFFFE and 0xFFFFFFFF.
        const uint32_t d = word & ~0x10001u;
        out[0] = d;
        out[1] = d + 1;
        out[2] = d + 0x10000u;
        out[3] = word | 0x10001u;
    }
    if (white) {
        std::memcpy(s_quadCache, out, sizeof s_quadCache);
        s_quadCacheAlpha = alpha;
        s_quadCacheCornerId = s_cornerId;
    }
}

// Inverse by cofactors: the adjugate is built into a local array and the determinant comes from
// the first row times the first cofactor column. Because out is written only at the end, out may
// be the same array as m.
bool Matrix_Invert(float* out, const float* m)
{
    float inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    // Only an exact zero counts as singular; nearly singular matrices are still divided.
    if (det == 0.0f)
        return false;
    for (int i = 0; i < 16; i++)
        out[i] = inv[i] / det;
    return true;
}
