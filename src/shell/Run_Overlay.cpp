/*
 * Measures frame rates at the end of each frame, handles the pointer taps that open and expand a
 * debug header, and draws the selected overlay pages straight into the graphics batch.
 * Overlay_EndFrame closes the frame's timing markers and derives the rates. It then runs
 * Overlay_HandlePointer and, when any page bit of g_Overlay.flags is set, draws those pages inside
 * an Overlay_Begin2D/Overlay_End2D bracket. The bracket keeps depth, cull, lighting and fog states
 * and the view and world matrices in g_saved, and restores them afterwards; only one bracket can
 * be open at a time. Overlay_InstallHooks connects these entry points to the graphics, audio and
 * virtual-key hooks.
 */
#include "shell/Run_Overlay.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/Audio_Debug.h"
#include "foundation/Support_Matrix.h"
#include "graphics/Graphics_BuiltinImages.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_Hooks.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_TextureLoader.h"
#include "graphics/Graphics_Window.h"
#include "graphics/TexturesM.h"
#include "shell/IO_Main.h"
#include "shell/Kiln.h"
#include "shell/Run_Frame.h"
#include "shell/Runner_Load.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"

// The one overlay state shared by the pointer handler, the frame end and every page: flags choose
// the pages, the rest are statistics and layout.
OverlayState g_Overlay;

namespace {

// Texture coordinates, packed colour, then position; the assert keeps the size at the 24-byte
// stride every GR_Batch_Alloc call here passes.
struct Vertex {
    float u, v;
    uint32_t colour;
    float x, y, z;
};
static_assert(sizeof(Vertex) == 24);

// The states the bracket turns off and gives back, and the matrices.
struct Saved {
    uint32_t depthTest = 0, cull = 0, lighting = 0, fog = 0;
    float view[16], world[16];
    // Guards against nesting: Begin2D refuses while it is set, and End2D does nothing while it is
    // clear.
    bool open = false;
};
Saved g_saved;

// The glyph sheet's texture; the back end frees every texture at its
// shutdown, so a pointer that is no longer live is made again.
PlatformTexture* g_glyphSheet = nullptr;

// Creates the texture on first use and again after the back end has freed it; callers still check
// for null.
PlatformTexture* GlyphSheet()
{
    if (g_glyphSheet == nullptr || !PlatformTexture_IsLive(g_glyphSheet))
        g_glyphSheet = BuiltinImage_CreateTexture(kBuiltinGlyphSheet);
    return g_glyphSheet;
}

constexpr uint32_t kWhite = 0xFFFFFFFFu;
constexpr uint32_t kBlack = 0xFF000000u;
constexpr int kFormatBuffer = 2048;

// The overlay's colours are 0xAARRGGBB; the batch's are 0xAABBGGRR.
uint32_t BatchColour(uint32_t argb)
{
    // Swaps the red and blue bytes and keeps alpha and green: 0x80112233 becomes 0x80332211.
    return (argb & 0xFF00FF00u) | ((argb >> 16) & 0xFFu) | ((argb & 0xFFu) << 16);
}

// Texture coordinates are zero, for untextured draws on the white texture.
void Put(Vertex* v, float x, float y, float z, uint32_t colour)
{
    *v = {0.0f, 0.0f, colour, x, y, z};
}

// Two triangles sharing the (x2, y1)-(x1, y2) diagonal, for triangle lists; the caller must have
// reserved six vertices at v.
void Quad(Vertex* v, float x1, float y1, float x2, float y2, float z, uint32_t colour)
{
    Put(v + 0, x1, y1, z, colour);
    Put(v + 1, x2, y1, z, colour);
    Put(v + 2, x1, y2, z, colour);
    Put(v + 3, x2, y1, z, colour);
    Put(v + 4, x2, y2, z, colour);
    Put(v + 5, x1, y2, z, colour);
}

// A frame length in microseconds that a rate can be made of: a 0 (or
// negative) length would make the rate infinite, and its integer form
// undefined.
double Rate(int64_t microseconds)
{
    // For example, 16667 microseconds gives about 60.0, and 0 is clamped to 1, giving 1000000.
    return 1000000.0 / double(std::max<int64_t>(microseconds, 1));
}

// The hidden tap sequences: cells of a 10 x 10 grid over the draw area
// {x, y, tolerance, spare}. Opening the header: the four corners clockwise
// from the top left, then the top left, top right and centre again.
// Expanding it: the corners anticlockwise from the top left, then twice the
// centre, then the top left and the bottom right.
struct TapStep {
    // A release counts for a step when its cell is within tolerance of (x, y) on both axes; with
    // tolerance 1, step (0, 0) accepts cells 0 and 1 on each axis.
    int8_t x, y, tolerance, spare;
};
constexpr TapStep kOpenSequence[7] = {{0, 0, 1, 0}, {9, 0, 1, 0}, {9, 9, 1, 0}, {0, 9, 1, 0},
                                      {0, 0, 1, 0}, {9, 0, 1, 0}, {5, 5, 1, 0}};
constexpr TapStep kExpandSequence[8] = {{0, 0, 1, 0}, {0, 9, 1, 0}, {9, 9, 1, 0}, {9, 0, 1, 0},
                                        {5, 5, 1, 0}, {5, 5, 1, 0}, {0, 0, 1, 0}, {9, 9, 1, 0}};
// Progress shared by both sequences; a completion or any mismatched tap sets it back to 0.
int32_t g_tapPosition = 0;

// Compares the release at (px, py) with the step at the shared position;
// true when it completes the sequence.
bool TapSequence(const TapStep* sequence, int32_t length, int px, int py)
{
    const float dw = float(std::max(1, GR_Window_GetDrawWidth()));
    const float dh = float(std::max(1, GR_Window_GetDrawHeight()));
    // Cell = position / draw size * 10, truncated: with a draw width of 1280, px 1270 is cell 9
    // and px 1280 is cell 10, which is rejected. Truncation toward zero puts small negative
    // offsets in cell 0.
    const int gx = static_cast<int>(float(px) / dw * 10.0f);
    const int gy = static_cast<int>(float(py) / dh * 10.0f);
    if (gx < 0 || gx > 9 || gy < 0 || gy > 9)
        return false;
    // The clamp keeps the index in range when the position was left by the longer expand sequence:
    // position 7 checks the open sequence's last step.
    const TapStep& step = sequence[std::min(g_tapPosition, length - 1)];
    if (std::abs(gx - step.x) <= step.tolerance && std::abs(gy - step.y) <= step.tolerance) {
        if (++g_tapPosition >= length) {
            g_tapPosition = 0;
            return true;
        }
        return false;
    }
    // The mismatched tap is not tested again as the first step, so after a correct first tap,
    // repeating it resets progress rather than restarting it.
    g_tapPosition = 0;
    return false;
}

} // namespace

// Maps the mouse from back-buffer pixels to overlay units, then acts only on a left-button
// release. With a 1920 x 1080 back buffer and a 960 x 540 view port, mouse x 1900 gives px 950.
void Overlay_HandlePointer()
{
    // Overlay units: the room's size (view 0's port when views are on and
    // it is visible), else the window's.
    int w = 0, h = 0;
    GR_Core_GetBackBufferSize(&w, &h);
    w = std::max(1, w);
    h = std::max(1, h);
    int cw = w, ch = h;
    if (const CRoom* room = Room_Current()) {
        cw = room->m_width;
        ch = room->m_height;
        const RoomViewSlot* view = room->m_pViews[0];
        if (room->m_viewsEnabled && view != nullptr && view->visible) {
            cw = view->portWidth;
            ch = view->portHeight;
        }
    }
    // The product is widened to 64 bits so large sizes times coordinates cannot overflow int.
    const int px = static_cast<int>(int64_t(cw) * g_IOState.mouseX / w);
    const int py = static_cast<int>(int64_t(ch) * g_IOState.mouseY / h);
    if (!IO_ButtonReleased(1, 0))
        return;
    const int dw = GR_Window_GetDrawWidth();
    uint32_t& flags = g_Overlay.flags;
    if ((flags & 0x1) != 0) {
        // The CLOSE box lies under the "CLOSE" text drawn at (dw - 80, 80); clearing 0x9 drops
        // both the header and its expanded state.
        if (px > dw - 80 && px < dw - 16 && py >= 81 && py <= 95) {
            flags &= ~0x9u;
            return;
        }
        if ((flags & 0x8) != 0) {
            // The two rows match the "FPS" and "AUDIO" labels drawn at y 10 and 30 in the expanded
            // header.
            if (px >= 11 && px <= 73) {
                if (py >= 11 && py <= 25)
                    flags ^= 0x2;
                else if (py >= 31 && py <= 45)
                    flags ^= 0x10;
            }
        } else if (TapSequence(kExpandSequence, 8, px, py)) {
            flags |= 0x8;
        }
    } else if (TapSequence(kOpenSequence, 7, px, py)) {
        flags |= 0x1;
    }
}

void Overlay_Init()
{
    // Resets the time scale, finishes any frame in progress and creates the glyph sheet ahead of
    // the first draw; if '@' has no glyph, the line height keeps its earlier value.
    g_Overlay.timeScale = 66666.664f;
    TimingBar_FinishFrame();
    GlyphSheet();
    int x, y, w, h;
    if (BuiltinImage_Glyph('@', &x, &y, &w, &h))
        g_Overlay.lineHeight = float(h + 2);
}

void Overlay_Show(bool on)
{
    if (on)
        g_Overlay.flags |= 0x2;
    else
        g_Overlay.flags &= ~0x2u;
}

namespace {

// The audio pages give colours as 0xAABBGGRR words; the overlay draws
// 0xAARRGGBB.
uint32_t FromAbgr(uint32_t c)
{
    // The same red and blue swap as BatchColour; applying it twice gives back the original word.
    return (c & 0xFF00FF00u) | ((c & 0xFFu) << 16) | ((c >> 16) & 0xFFu);
}

// The lambdas capture nothing and convert the audio pages' colours on every call; the line height
// is copied when the pen is built, which happens once per page per frame.
AudioDebugPen AudioPen()
{
    AudioDebugPen pen;
    pen.rect = [](uint32_t colour, float x, float y, float width, float height) {
        Overlay_DrawRect(FromAbgr(colour), x, y, width, height);
    };
    pen.text = [](uint32_t outline, uint32_t colour, float x, float y, const char* text) {
        Overlay_DrawTextOutlined(FromAbgr(outline), FromAbgr(colour), x, y, "%s", text);
    };
    pen.width = [](const char* text) { return Overlay_TextWidth(text, static_cast<int>(strlen(text))); };
    pen.lineHeight = g_Overlay.lineHeight;
    return pen;
}

} // namespace

void Overlay_EndFrame()
{
    // Makes sure a frame is open and closes its outer marker, so that marker 0 spans the whole
    // frame with an end time; with no markers the total is 0.
    if (!TimingBar_FrameBegun())
        TimingBar_BeginFrame();
    if (TimingBar_Depth() >= 1)
        TimingBar_CloseFrame();
    int32_t count = 0;
    const TimingMarker* markers = TimingBar_Markers(&count);
    const int64_t total = count > 0 ? markers[0].end - markers[0].start : 0;

    // fps includes the last present time and fpsReal does not: a total of 15000 with 1667 of
    // present gives about 60 and about 66.7.
    const double f = Rate(total + GR_Core_LastPresentMicros());
    g_Overlay.fps = float(f);
    // Statistics start after the first 101 frames. The average halves toward each new sample: an
    // old value of 30 and a new one of 60 give 45.
    if (g_Overlay.frames > 100) {
        // The clamp keeps the conversion to int32 within range.
        const int32_t fi = static_cast<int32_t>(std::min(f, double(INT32_MAX)));
        g_Overlay.minimumFps = std::min(g_Overlay.minimumFps, fi);
        g_Overlay.maximumFps = std::max(g_Overlay.maximumFps, fi);
        g_Overlay.averageFps = static_cast<int32_t>((int64_t(fi) + g_Overlay.averageFps) / 2);
    }
    ++g_Overlay.frames;
    // Run before drawing, so a flag changed by this frame's tap shows in this frame.
    Overlay_HandlePointer();
    g_Overlay.fpsReal = float(Rate(total));

    const uint32_t flags = g_Overlay.flags;
    // When the bracket cannot open (no device, or one already open), no page is drawn, but the
    // frame is still finished below.
    if ((flags & (0x1 | 0x2 | 0x10 | 0x20 | 0x80)) != 0 && Overlay_Begin2D()) {
        if ((flags & 0x2) != 0) {
            Overlay_DrawTimingBars();
            // Read before the texts add their own binds and batches.
            const int32_t binds = g_TextureBindCount, batches = g_BatchesDrawn;
            Overlay_DrawTextOutlined(kBlack, kWhite, 0, 0, "%dfps\t\t(%d)(%d)",
                                     static_cast<int>(std::min(f, double(INT32_MAX))), binds, batches);
        }
        if ((flags & 0x1) != 0)
            Overlay_DrawHeader();
        if ((flags & 0x10) != 0)
            Audio_DrawDebugPage(AudioPen());
        if ((flags & 0x20) != 0)
            Audio_DebugDrawSyncGroup(AudioPen());
        if ((flags & 0x80) != 0)
            TextureGroup_DrawInfo();
        Overlay_End2D();
    }
    TimingBar_FinishFrame();
}

bool Overlay_Begin2D()
{
    // A second caller, such as the virtual keys inside an open overlay bracket, gets false here
    // and must not draw.
    if (!GR_Device_IsReady() || g_saved.open)
        return false;
    RenderStateManager& rs = g_RenderStateManager;
    rs.PushStates();
    g_saved.depthTest = rs.GetRenderState(RS_ZEnable);
    g_saved.cull = rs.GetRenderState(RS_CullMode);
    g_saved.lighting = rs.GetRenderState(RS_Lighting);
    g_saved.fog = rs.GetRenderState(RS_FogEnable);
    GR_Core_GetMatrix(MATRIX_VIEW, g_saved.view);
    GR_Core_GetMatrix(MATRIX_WORLD, g_saved.world);
    const int w = std::max(1, GR_Window_GetDrawWidth());
    const int h = std::max(1, GR_Window_GetDrawHeight());
    float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Moves the origin to the top-left corner: a width of 1280 gives -640 - 1/1280. The integer
    // division truncates, so width 1281 also gives -640.
    view[12] = float(w / -2) - 1.0f / float(w);
    view[13] = 1.0f / float(h) + float(h / -2);
    // Places drawing at a depth of 16000, between the near plane at 1 and the far plane at 32000.
    view[14] = 16000.0f;
    float projection[16];
    // The negative height flips y so that it grows downward, in window pixels.
    Matrix_Ortho(projection, float(w), float(-h), 1.0f, 32000.0f);
    GR_Core_SetMatrices(world, view, projection);
    rs.SetRenderState(RS_CullMode, 0);
    rs.SetRenderState(RS_ZEnable, 0);
    rs.SetRenderState(RS_Lighting, 0);
    rs.SetRenderState(RS_FogEnable, 0);
    // Blending is needed for translucent colours such as the header's 0xC0 alpha.
    rs.SetRenderState(RS_AlphaBlendEnable, 1);
    g_saved.open = true;
    return true;
}

void Overlay_End2D()
{
    if (!g_saved.open)
        return;
    // Flushed before the states and matrices come back, so the queued overlay vertices draw with
    // the overlay's setup.
    GR_Batch_Flush();
    RenderStateManager& rs = g_RenderStateManager;
    rs.SetRenderState(RS_ZEnable, g_saved.depthTest);
    rs.SetRenderState(RS_CullMode, g_saved.cull);
    rs.SetRenderState(RS_Lighting, g_saved.lighting);
    rs.SetRenderState(RS_FogEnable, g_saved.fog);
    rs.SetRenderState(RS_AlphaBlendEnable, 1);
    GR_Core_SetMatrix(MATRIX_VIEW, g_saved.view);
    GR_Core_SetMatrix(MATRIX_WORLD, g_saved.world);
    rs.PopStates(false);
    g_saved.open = false;
}

void Overlay_DrawRect(uint32_t colour, float x, float y, float width, float height)
{
    // The strip's order (bottom-left, top-left, bottom-right, top-right) makes two triangles
    // covering the rectangle.
    auto* v = static_cast<Vertex*>(GR_Batch_Alloc(PT_TriangleStrip, GR_WhiteTexture, 24, 4));
    if (v == nullptr)
        return;
    const uint32_t c = BatchColour(colour);
    Put(v + 0, x, y + height, 0.0f, c);
    Put(v + 1, x, y, 0.0f, c);
    Put(v + 2, x + width, y + height, 0.0f, c);
    Put(v + 3, x + width, y, 0.0f, c);
}

void Overlay_DrawTimingBars()
{
    // The frame tick waiting for the debugger has no markers worth showing.
    if (g_RunFrame.waitingForDebugger)
        return;
    int32_t count = 0;
    const TimingMarker* markers = TimingBar_Markers(&count);
    const float drawWidth = float(GR_Window_GetDrawWidth());
    const int64_t start = TimingBar_FrameStart();
    if (count > 0) {
        // Six vertices per marker; every slot must be written, hence the empty quads below.
        auto* v = static_cast<Vertex*>(GR_Batch_Alloc(PT_TriangleList, GR_WhiteTexture, 24, 6 * count));
        if (v != nullptr) {
            for (int32_t i = 0; i < count; ++i) {
                // A marker still open at the frame's end has no end: no bar.
                if (markers[i].end < markers[i].start) {
                    // A zero-size quad fills the marker's reserved vertices without drawing
                    // anything.
                    Quad(v + 6 * i, 0, 0, 0, 0, 0.5f, 0);
                    continue;
                }
                // Time since the frame start, scaled so timeScale microseconds span the draw
                // width: 16666 microseconds at width 1280 lands at about x 320.
                const float x1 = float(markers[i].start - start) / g_Overlay.timeScale * drawWidth;
                const float x2 = float(markers[i].end - start) / g_Overlay.timeScale * drawWidth;
                Quad(v + 6 * i, x1, 10.0f, x2, 20.0f, 0.5f, BatchColour(markers[i].colour));
            }
        }
    }
    // Five ticks at quarter widths, truncated to whole pixels: width 1280 gives ticks at 0, 320,
    // 640, 960 and 1280, from y 8 to 20 around the bars' 10 to 20.
    const float d = float(static_cast<int>(drawWidth / 4));
    auto* t = static_cast<Vertex*>(GR_Batch_Alloc(PT_LineList, GR_WhiteTexture, 24, 10));
    if (t != nullptr) {
        for (int k = 0; k < 5; ++k) {
            Put(t + 2 * k, float(k) * d, 8.0f, 0.4f, 0xFFFFFFFFu);
            Put(t + 2 * k + 1, float(k) * d, 20.0f, 0.4f, 0xFFFFFFFFu);
        }
    }
}

int Overlay_TextWidth(const char* text, int count)
{
    int width = 0;
    // Stops at count or the first NUL, whichever comes first, so INT32_MAX measures a whole
    // NUL-terminated string.
    for (int i = 0; i < count && text[i] != '\0'; ++i) {
        int gx, gy, gw, gh;
        if (BuiltinImage_Glyph(static_cast<unsigned char>(text[i]), &gx, &gy, &gw, &gh))
            width += gw;
    }
    return width;
}

int Overlay_DrawText(uint32_t colour, const char* text, int count, float x, float y, float xScale, float yScale)
{
    if (text == nullptr || count <= 0)
        return 0;
    // Reserves six vertices per character up front; the slots left unused by tabs, spaces and
    // glyphless characters are handed back at the end.
    const int length = static_cast<int>(strnlen(text, size_t(count)));
    PlatformTexture* sheet = GlyphSheet();
    if (length == 0 || sheet == nullptr)
        return 0;
    auto* v = static_cast<Vertex*>(GR_Batch_Alloc(PT_TriangleList, sheet, 24, 6 * length));
    if (v == nullptr)
        return 0;
    const uint32_t c = BatchColour(colour);
    // Truncation snaps the start to whole pixels.
    const float startX = std::trunc(x), top = std::trunc(y);
    float pen = startX;
    int quads = 0;
    for (int i = 0; i < length; ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch == '\t') {
            // Tab stops are absolute multiples of 64: pen 10 moves to 64, and pen 64 stays at 64.
            pen = std::trunc((pen + 63.0f) / 64.0f) * 64.0f;
            continue;
        }
        int gx, gy, gw, gh;
        if (!BuiltinImage_Glyph(ch, &gx, &gy, &gw, &gh))
            continue;
        const float right = pen + float(gw) * xScale;
        // A space moves the pen by its glyph width but emits no quad.
        if (ch != ' ') {
            // Glyph rectangles in sheet pixels become 0..1 coordinates for a 256 x 128 sheet.
            const float u1 = float(gx) / 256.0f, v1 = float(gy) / 128.0f;
            const float u2 = float(gx + gw) / 256.0f, v2 = float(gy + gh) / 128.0f;
            const float bottom = top + float(gh) * yScale;
            Vertex* q = v + 6 * quads++;
            q[0] = {u1, v1, c, pen, top, 0.7f};
            q[1] = {u2, v1, c, right, top, 0.7f};
            q[2] = {u1, v2, c, pen, bottom, 0.7f};
            q[3] = {u2, v1, c, right, top, 0.7f};
            q[4] = {u2, v2, c, right, bottom, 0.7f};
            q[5] = {u1, v2, c, pen, bottom, 0.7f};
        }
        pen = right;
    }
    // For example, "a b" reserves 18 vertices, emits 2 quads and gives back 6.
    GR_Batch_Unreserve(6 * (length - quads));
    return static_cast<int>(pen - startX);
}

namespace {

// printf-style into the overlay's buffer; the characters written.
int FormatV(char* out, const char* format, va_list args)
{
    // vsnprintf returns the length the output would have had; the clamp reports what fits, so 3000
    // characters give 2047, and an error gives an empty string.
    const int n = std::vsnprintf(out, kFormatBuffer, format, args);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    return std::min(n, kFormatBuffer - 1);
}

int DrawOutlined(uint32_t outline, uint32_t colour, float x, float y, const char* text, int n)
{
    Overlay_DrawText(outline, text, n, x - 1, y - 1, 1, 1);
    Overlay_DrawText(outline, text, n, x + 1, y - 1, 1, 1);
    Overlay_DrawText(outline, text, n, x - 1, y + 1, 1, 1);
    Overlay_DrawText(outline, text, n, x + 1, y + 1, 1, 1);
    // The outline reaches one pixel beyond the text on each side, so the width grows by 2.
    return Overlay_DrawText(colour, text, n, x, y, 1, 1) + 2;
}

} // namespace

int Overlay_DrawTextOutlined(uint32_t outline, uint32_t colour, float x, float y, const char* format, ...)
{
    char text[kFormatBuffer];
    va_list args;
    va_start(args, format);
    const int n = FormatV(text, format, args);
    va_end(args);
    return DrawOutlined(outline, colour, x, y, text, n);
}

void Overlay_DrawTextCentred(uint32_t colour, float y, int width, const char* format, ...)
{
    char text[kFormatBuffer];
    va_list args;
    va_start(args, format);
    const int n = FormatV(text, format, args);
    va_end(args);
    // For example, width 1280 and a text 300 wide give x 490.5, which DrawText truncates to 490.
    const float x = float(width + 1 - Overlay_TextWidth(text, n)) * 0.5f;
    Overlay_DrawText(colour, text, n, x, y, 1, 1);
}

void Overlay_DrawTextAt(uint32_t colour, float x, float y, const char* format, ...)
{
    char text[kFormatBuffer];
    va_list args;
    va_start(args, format);
    const int n = FormatV(text, format, args);
    va_end(args);
    Overlay_DrawText(colour, text, n, x, y, 1, 1);
}

void Overlay_DrawHeader()
{
    const int dw = GR_Window_GetDrawWidth();
    // A translucent black band 100 pixels high across the draw width, under the header texts.
    Overlay_DrawRect(0xC0000000u, 0, 0, float(dw), 100);
    Overlay_DrawTextCentred(kWhite, 40, dw, "Vexel Games Runner v%d.%d(%d)[%s]%c", 1, 0, 999, "r32908",
                            ObjectMarkerWord != 0 ? '*' : ' ');
    const WadHeader& header = Runner_Header();
    if (header.payload != nullptr) {
        // The header's major version word, and the minor one after it.
        uint32_t minor = 0;
        // The minor word is read only when the payload reaches offset 52, otherwise it stays 0;
        // memcpy avoids an unaligned read.
        if (header.size >= 52)
            std::memcpy(&minor, header.payload + 48, 4);
        const std::string& name = header.hasDisplayName ? header.displayName : header.projectName;
        Overlay_DrawTextCentred(kWhite, 54, dw, "Game : %s v%d.%d", name.c_str(), int(header.majorVersion),
                                int(minor));
    }
    Overlay_DrawTextAt(kWhite, float(dw - 80), 80, "CLOSE");
    if ((g_Overlay.flags & 0x8) != 0) {
        Overlay_DrawTextAt(kWhite, 10, 10, (g_Overlay.flags & 0x2) != 0 ? "FPS : ON" : "FPS : OFF");
        Overlay_DrawTextAt(kWhite, 10, 30, (g_Overlay.flags & 0x10) != 0 ? "AUDIO : ON" : "AUDIO : OFF");
    }
}

void TextureGroup_DrawInfo()
{
    auto shown = [](const TextureGroup* g) {
        // Names with that prefix are left out of both the width pass and the list.
        return g != nullptr && std::strncmp(g->name, "__VX__", 6) != 0;
    };
    const int count = TextureGroup_Count();
    int widest = 0;
    for (int i = 0; i < count; ++i) {
        const TextureGroup* g = TextureGroup_Get(i);
        if (shown(g))
            widest = std::max(widest, Overlay_TextWidth(g->name, INT32_MAX));
    }
    // The status column clears the widest name: widest 250 gives a column at 280, and anything up
    // to 180 gives 210.
    const float column = float(std::max(200, widest + 20) + 10);
    const float line = g_Overlay.lineHeight;
    Overlay_DrawTextOutlined(kBlack, kWhite, 10, 100, "Texture Group Info");
    float y = 100 + 2 * line;
    Overlay_DrawTextOutlined(kBlack, kWhite, 10, y, "Name:");
    Overlay_DrawTextOutlined(kBlack, kWhite, column, y, "Status:");
    static const char* const kStatus[4] = {"Unloaded", "Loading", "Loaded", "Fetched"};
    for (int i = 0; i < count; ++i) {
        const TextureGroup* g = TextureGroup_Get(i);
        if (!shown(g))
            continue;
        y += line;
        // The name is drawn as it is: a "%" in it is no format.
        DrawOutlined(kBlack, kWhite, 10, y, g->name, static_cast<int>(strnlen(g->name, kFormatBuffer - 1)));
        const int status = TextureGroup_GetStatus(i);
        // A status outside 0..3 is shown as "Unknown" rather than indexing past the table.
        Overlay_DrawTextOutlined(kBlack, kWhite, column, y, "%s", status >= 0 && status < 4 ? kStatus[status] : "Unknown");
    }
}

namespace {

// The virtual keys' quads: a triangle list in window pixels, white, depth 0.5.
void EmitVirtualKey(const float* xy, int count)
{
    // xy holds 2 * count floats, one x, y pair per vertex; count should be a multiple of 3 for the
    // list.
    auto* v = static_cast<Vertex*>(GR_Batch_Alloc(PT_TriangleList, GR_WhiteTexture, 24, count));
    if (v == nullptr)
        return;
    for (int i = 0; i < count; ++i)
        Put(v + i, xy[2 * i], xy[2 * i + 1], 0.5f, 0xFFFFFFFFu);
}

// No GUI size is kept yet (-1: the window's); the application surface's
// letterbox offsets.
void VirtualKeySizes(int* guiW, int* guiH, int* windowW, int* windowH, int* offsetX, int* offsetY)
{
    *guiW = -1;
    *guiH = -1;
    GR_Core_GetBackBufferSize(windowW, windowH);
    GR_Window_AppSurfaceLetterbox(offsetX, offsetY);
}

} // namespace

void Overlay_InstallHooks()
{
    // The command line's word ("-debug" 2, "-audiodebug" 0x10).
    g_Overlay.flags = g_KilnSettings.debugOverlay;
    // Audio replaces the whole flags word, not single bits.
    g_AudioSetOverlayFlags = [](uint32_t word) { g_Overlay.flags = word; };
    g_GraphicsOverlayHooks.init = Overlay_Init;
    g_GraphicsOverlayHooks.endFrame = Overlay_EndFrame;
    // Lets the virtual keys draw through the same bracket, so they are refused while the overlay's
    // bracket is open.
    g_IOVirtualKeyDrawHooks.begin2D = Overlay_Begin2D;
    g_IOVirtualKeyDrawHooks.end2D = Overlay_End2D;
    g_IOVirtualKeyDrawHooks.emit = EmitVirtualKey;
    g_IOVirtualKeyDrawHooks.sizes = VirtualKeySizes;
}
