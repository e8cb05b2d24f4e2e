// What the OpenGL back end needs of units that are not built yet or live in
// higher subsystems.
//
// - The timing overlay of the application shell (its frame markers and its
//   pages) reaches the device through GraphicsOverlayHooks, which the shell
//   installs at start-up; every hook may be null (no overlay).
#pragma once

#include <cstdint>

struct GraphicsOverlayHooks {
    void (*init)() = nullptr;                                   // Overlay_Init
    void (*beginFrame)() = nullptr;                             // TimingBar_BeginFrame
    void (*endFrame)() = nullptr;                               // Overlay_EndFrame
    void (*barBegin)(uint32_t colour, const char* name) = nullptr;  // TimingBar_Begin
    void (*barEnd)() = nullptr;                                 // TimingBar_End
};
extern GraphicsOverlayHooks g_GraphicsOverlayHooks;

// The window layer's part of the device: the window-size graphics reset run
// by the device check (GraphicsResetM) and the swap interval (EnableVSync).
// Installed by the window layer; null until then (nothing happens).
struct GraphicsWindowHooks {
    void (*graphicsReset)() = nullptr;
    void (*enableVSync)(bool on) = nullptr;
};
extern GraphicsWindowHooks g_GraphicsWindowHooks;
