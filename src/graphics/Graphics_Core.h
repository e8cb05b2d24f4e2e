// The graphics core: the global drawing context every drawing call goes
// through.
//
// It owns the back-buffer size, the last viewport, the last 2D view with its
// culling rectangle in room units (ViewCullRect) and the same rectangle in the
// space of the current world matrix (WorldClipRect, recomputed lazily after a
// world-matrix change), the draw colour word (0xBBGGRR, draw alpha in the top
// byte), the draw alpha and depth, and the 1 x 1 white texture untextured
// primitives are drawn with.
//
// Invariants: the top byte of GR_DrawColour always equals GR_DrawAlpha
// (GR_SetColour keeps the alpha, GR_SetAlpha replaces the top byte);
// GR_DrawDepth stays within -16000..16000. Matrices follow the device's
// conventions (row vectors, world x view x projection).
//
// Before GR_Core_Init the device is not ready and viewport, frame and clear
// calls do nothing. Main thread only.
#pragma once

#include <cstdint>

struct PlatformTexture;

struct CullRect {
    float xmin, ymin, xmax, ymax;
};

extern uint32_t GR_DrawColour;
extern int GR_DrawAlpha;
extern float GR_DrawDepth;
// The white texture of untextured primitives: until the texture table exists
// it is a bare platform texture with no texture id.
extern PlatformTexture* GR_WhiteTexture;
extern CullRect ViewCullRect;
extern CullRect WorldClipRect;

// Start-up: back-buffer size, world identity, default states, a full clear,
// viewport and 2D view over the window, and the white texture. Returns the
// device's result; the other steps run either way.
bool GR_Core_Init(int width, int height, uint32_t flags);
void GR_Core_End();
bool GR_Core_Reset();

void GR_Core_SetViewport(int x, int y, int w, int h);
void GR_Core_GetViewport(int* x, int* y, int* w, int* h);
void GR_Core_SetView(float x, float y, float w, float h, float angle);
void GR_Core_GetView(float* x, float* y, float* w, float* h, float* angle);
void GR_SetCullRect(float x, float y, float w, float h, float angle);
// Derives the 2D view and culling rectangle from a view and projection
// matrix; the inverses are computed when null. roomWidth/roomHeight give the
// view of a perspective projection.
void GR_Core_ViewFromMatrices(const float* view, const float* projection, const float* inverseView,
                              const float* inverseViewProjection);
void GR_Core_MarkMatricesDirty();
void GR_Core_UpdateWorldClipRect();
void GR_Core_SetBackBufferSize(int w, int h);
void GR_Core_GetBackBufferSize(int* w, int* h);
bool GR_Core_StartFrame();
bool GR_Core_FinishFrame(bool present);
// Microseconds the last present took (timing overlay).
int64_t GR_Core_LastPresentMicros();

void GR_Clear(uint32_t colour);
void GR_ClearAlpha(uint32_t colour, float alpha);
// One pixel of the back buffer as bytes R, G, B, A (little-endian word); 0
// when the read fails.
uint32_t GR_Core_GetPixel(int x, int y);

inline uint32_t GR_MakeColour(int r, int g, int b)
{
    return uint32_t(r & 0xFF) | uint32_t(g & 0xFF) << 8 | uint32_t(b & 0xFF) << 16;
}
void GR_SetColour(uint32_t colour);
void GR_SetAlpha(float alpha);
uint32_t GR_GetColour();
float GR_GetAlpha();
// Truncation of clamp(alpha, 0, 1) x 255.
int GR_AlphaByte(float alpha);
inline uint32_t GR_ColourWithAlpha(uint32_t colour, int alpha)
{
    return (colour & 0xFFFFFFu) | uint32_t(alpha & 0xFF) << 24;
}
float GR_ClampDepth(float depth);
void GR_SetDepth(float depth);

// The corner-id option (shader_enable_corner_id): quad corners carry their
// number in the lowest bits of red and blue.
void GR_SetCornerId(bool on);
bool GR_GetCornerId();
// The four vertex colours of a textured quad, in quad-corner order.
void GR_QuadColours(uint32_t colour, float alpha, uint32_t out[4]);

// The general 4 x 4 inverse; false (out untouched) for a singular matrix.
bool Matrix_Invert(float* out, const float* in);

// The display size the back buffer is clamped to (the window layer's; the
// window client size until the display is known).
void GR_Core_SetDisplaySize(int w, int h);
// Its clamp: a size is limited to the display where the display is known.
void GR_Core_ClampToDisplay(int* w, int* h);
