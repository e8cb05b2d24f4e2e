// The runner's window, graphics device, room drawing and input in a real
// run: what the start-up rows "Create Window", "Init Graphics", "IO Init",
// "Start Frame", the splash, the event loop, EndRun and the window's
// destruction do, and the hooks that join the frame tick, the window layer,
// the graphics core and the input phases.
//
// With "-headless" no window is made: no X connection and no GL. The frame,
// draw and input hooks are installed all the same, so a headless game runs
// the same step (draw events included; drawing calls do nothing without a
// device) and its frames tick in Run_Loop instead of the X event loop.
//
// Order of a pass: RunWindow_Open (window and context), RunWindow_InitGraphics
// (device on that context, window mapping, draw hooks), RunWindow_InitInput,
// RunWindow_StartFrame, RunWindow_Splash, RunWindow_Loop, game end,
// RunWindow_EndInput, the shutdown list (RunWindow_ShutdownGraphics), then
// RunWindow_Close.
//
// Main thread only.
#pragma once

#include <cstdint>

struct IOEventWorld;

struct RunWindowParams {
    int width = 0, height = 0;  // the header's window size
    uint32_t flags = 0;         // the header's window flags after "-inawindow"
    const char* title = nullptr;
};

// Opens the display, the window and its GLX context. False (with "Cannot
// open X Display\n" on standard error) when there is no display.
bool RunWindow_Open(const RunWindowParams& params);
bool RunWindow_IsOpen();
// The graphics core's start: the draw hooks in every run; with a window, the
// GL device on its context (the window's client size, the header's flags)
// and the window mapping. False when the device cannot be made.
bool RunWindow_InitGraphics(uint32_t flags);
// Input start: the state, the world's event adaptor and the input hooks.
void RunWindow_InitInput();
// The first graphics frame (nothing without a device).
void RunWindow_StartFrame();
// "splash.png" of the bundle for 180 frames, when there is a window.
void RunWindow_Splash();
// The frames while the game runs: the X event loop with a window (it ends
// with the game or the window's close), Run_Loop headless.
void RunWindow_Loop();
// EndRun's input shutdown.
void RunWindow_EndInput();
// The shutdown list's graphics device row and window graphics handle row.
void RunWindow_ShutdownGraphics();
void RunWindow_ReleaseGraphicsHandle();
// Destroys the window and its GL context (after the shutdown list).
void RunWindow_Close();

// The world as the keyboard and mouse phases see it (installed by
// RunWindow_InitInput).
IOEventWorld* RunWindow_EventWorld();
