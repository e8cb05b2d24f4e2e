// The timing overlay: at the end of every frame it measures the frame rate
// (which also feeds fps_real) and, when enabled, draws a bar per timing
// marker of the frame in window pixels, with five ticks a sixtieth of a
// second apart, straight into the vertex batch.
//
// Built so far: the flags, the statistics, the frame's end, the pointer
// (CLOSE, the toggles, the tap sequences), the 2D bracket (also used by the
// on-screen virtual keys), rectangles and the timing bars.
// The texts (frame rate, header band, debug pages) need the built-in glyph
// sheet, which is not built yet: they are not drawn.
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

void Overlay_Init();
// The frame's end: statistics, fps_real, the bars when flag 0x2 is set.
void Overlay_EndFrame();
// Brackets drawing in window pixels: false when there is no device.
bool Overlay_Begin2D();
void Overlay_End2D();
// An untextured rectangle in window pixels, colour 0xAARRGGBB.
void Overlay_DrawRect(uint32_t colour, float x, float y, float width, float height);
void Overlay_DrawTimingBars();
// The left button's release this step on the header's CLOSE (clears 0x1
// and 0x8) and toggles, or on the cells of the hidden tap sequences (open:
// 0x1, expand: 0x8).
void Overlay_HandlePointer();
// show_debug_overlay: sets or clears flag 0x2.
void Overlay_Show(bool on);

// Installs the graphics back end's overlay hooks (init, end of frame) and the
// virtual keys' 2D bracket.
void Overlay_InstallHooks();
