// The timing overlay: at the end of every frame it measures the frame rate
// (which also feeds fps_real) and, when enabled, draws a bar per timing
// marker of the frame in window pixels, with five ticks a sixtieth of a
// second apart, straight into the vertex batch.
//
// It writes with its own small font: the built-in glyph sheet (image 15)
// placed by the built-in glyph table, in window pixels. The pages it draws:
// the frame rate, the header band (banner, game, CLOSE, two toggles), the
// texture groups and the two audio pages (drawn by audio through a pen).
//
// Main thread only.
#pragma once

#include <cstdint>

struct OverlayState {
    // 0x1 header band, 0x2 timing bars and frame rate, 0x8 header
    // expanded, 0x10 audio page, 0x20 audio sync-group page, 0x80 texture
    // groups.
    uint32_t flags = 2;
    int32_t minimumFps = INT32_MAX;
    int32_t maximumFps = INT32_MIN;
    int32_t averageFps = 30;
    float lineHeight = 15.0f;
    int64_t frames = 0;
    float timeScale = 66666.664f;  // microseconds across the draw width
    float fpsReal = 0.0f;
    float fps = 0.0f;              // the last frame's rate, present time included
};
extern OverlayState g_Overlay;

// The glyph sheet's texture (made when missing), the time scale, the line
// height (the height of "@" + 2).
void Overlay_Init();
// The frame's end: statistics, fps_real, the bars when flag 0x2 is set.
void Overlay_EndFrame();
// Brackets drawing in window pixels: false when there is no device.
bool Overlay_Begin2D();
void Overlay_End2D();
// An untextured rectangle in window pixels, colour 0xAARRGGBB.
void Overlay_DrawRect(uint32_t colour, float x, float y, float width, float height);
void Overlay_DrawTimingBars();

// Texts in window pixels (inside the bracket), colours 0xAARRGGBB. A tab
// moves the pen to the next multiple of 64; characters without a glyph (below
// 32, above 136) draw nothing and do not move the pen. Formatted texts hold
// at most 2047 characters.
// Draws count characters; the width drawn.
int Overlay_DrawText(uint32_t colour, const char* text, int count, float x, float y, float xScale, float yScale);
// The sum of the glyph widths of the first count characters.
int Overlay_TextWidth(const char* text, int count);
// Four copies one pixel off diagonally in the outline colour, then the text:
// the width + 2.
int Overlay_DrawTextOutlined(uint32_t outline, uint32_t colour, float x, float y, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// Centred in (0, width).
void Overlay_DrawTextCentred(uint32_t colour, float y, int width, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void Overlay_DrawTextAt(uint32_t colour, float x, float y, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The header band: banner, game line, CLOSE, and when expanded the two
// toggles.
void Overlay_DrawHeader();
// The texture-group page: each group (but the runner's own "__VX__" ones)
// with its status.
void TextureGroup_DrawInfo();
// The left button's release this step on the header's CLOSE (clears 0x1
// and 0x8) and toggles, or on the cells of the hidden tap sequences (open:
// 0x1, expand: 0x8).
void Overlay_HandlePointer();
// show_debug_overlay: sets or clears flag 0x2.
void Overlay_Show(bool on);

// Installs the graphics back end's overlay hooks (init, end of frame) and the
// virtual keys' 2D bracket.
void Overlay_InstallHooks();
