// The game window: the X display, the window with its GLX context, the input
// method, the hidden dialog window, the start-up splash, the event loop that
// drains X events into the platform input state (IO_Platform) and runs the
// frame tick between bursts, and the window-control services behind the
// window built-ins and the graphics core.
//
// This is the one unit that includes X11 and GLX headers: everything here is
// in plain types (window handles as unsigned long), so the engine never sees
// a windowing header.
//
// Invariants:
// - a display and window exist from OpenDisplay to DestroyGLWindow; every
//   service does nothing while they do not (a restart opens new ones);
// - the current size follows ConfigureNotify of the game window and is what
//   the graphics core reads;
// - the fullscreen change mark is set by a switch request and cleared by the
//   next ConfigureNotify;
// - the pause request is set by a focus loss to another window and taken once
//   by the next step (OS_ProcessPauseEvent).
//
// Callers, in the order of a run:
// - start-up, step "Create Window": OpenDisplay with the header's width,
//   height and window flags and Window_ChooseTitle (options.ini, the game's
//   display name); then IO_Init (IO_Main) when input starts;
// - after the preparation of the game: Window_ShowSplash;
// - main: g_WindowHooks.frameTick set to the frame tick, then Window_RunLoop
//   (it returns when the close request clears g_WindowRunning, or when the
//   game end clears it);
// - the step, after IO_StartStep: OS_ProcessPauseEvent;
// - shutdown: DestroyGLWindow after the module shutdown list.
// The window built-ins and the graphics core use the window-control services.
// Main thread only: X calls are made only from it.
#pragma once

#include <cstddef>
#include <cstdint>

struct IniFile;

// Header window flags the window code reads.
enum : uint32_t {
    kWindowFlagFullscreen = 0x1,  // start full screen
    kWindowFlagVSync = 0x2,       // swap interval 1
    kWindowFlagResizable = 0x40,  // no fixed size hints
    kWindowFlagF11 = 0x80,        // F11 toggles full screen
};

// Window sizes in pixels.
struct WindowSizes {
    int clientWidth = 0, clientHeight = 0;  // requested size, then the last size set
    int windowWidth = 0, windowHeight = 0;
    int deviceWidth = 0, deviceHeight = 0;  // the real device size
    int currentWidth = 0, currentHeight = 0;  // from ConfigureNotify; read by the graphics core
    int displayWidth = 0, displayHeight = 0;  // screen 0
    int monitorX = 0, monitorY = 0, monitorWidth = 0, monitorHeight = 0;  // first CRTC, else the screen
    float dpiX = 0, dpiY = 0;
};
extern WindowSizes g_WindowSizes;

// What the window needs of the game and of the subsystems that are not built
// yet. Every hook may stay null.
struct WindowHooks {
    // One frame tick (the frame tick of the main loop).
    void (*frameTick)() = nullptr;
    // The graphics back end's last frame end found a room index pending: the
    // buffers are not swapped after that tick.
    bool (*roomPending)() = nullptr;
    // The window got a new size: the graphics core's sizes and the step's
    // window-resize flag (the draw event (8, 65)) follow it.
    void (*onResize)(int width, int height) = nullptr;
    // Window_SetSize asked for a new size: a graphics reset for the next frame.
    void (*requestGraphicsReset)(int width, int height) = nullptr;
    // The game options hide the cursor.
    bool (*cursorHidden)() = nullptr;
    // Graphics frame begin/end around each splash frame.
    void (*beginFrame)() = nullptr;
    void (*endFrame)() = nullptr;
};
extern WindowHooks g_WindowHooks;

// The dialog object of the dialog window (the drawn dialogs of
// Window_Dialog.h). Init runs when the window is made, Shutdown before it
// goes; every event of the dialog window goes to HandleEvent; while NeedsDraw
// (a dialog is open) every pass of the loop calls Draw; a modal dialog that
// closed reports HasResult to PumpDialogEvents. Without one the window stays
// unmapped and PumpDialogEvents returns after one pass.
struct WindowDialog {
    virtual ~WindowDialog() = default;
    virtual void Init(void* display, unsigned long window) = 0;
    virtual void HandleEvent(void* xevent) = 0;
    virtual bool NeedsDraw() = 0;
    virtual void Draw() = 0;
    virtual bool HasResult() = 0;
    virtual void Shutdown() {}
};
void Window_SetDialog(WindowDialog* dialog);  // null: none

// The GLX lookups of the swap-control calls, replaceable so each branch can
// be taken: the extension string and the proc-address lookup.
struct WindowGLXLookup {
    const char* (*extensions)(void* display, int screen) = nullptr;
    void* (*procAddress)(const char* name) = nullptr;
};
extern WindowGLXLookup g_WindowGLXLookup;  // set to the real GLX lookups

// The running flag of the main loop: cleared by the close request.
extern bool g_WindowRunning;

// ---- files ---------------------------------------------------------------------------------

// The path of "/proc/self/exe"; "" after a failure (and from then on).
const char* GetExecutableName();
const char* GetBundlePrefix();

// ---- the window ----------------------------------------------------------------------------

// The title: options.ini's "DisplayName" of section "Linux" when given, else
// the game's display name, else "Made with Kiln".
const char* Window_ChooseTitle(IniFile* options, const char* gameDisplayName);

struct WindowOpenParams {
    int width = 0, height = 0;  // from the header
    uint32_t flags = kWindowFlagVSync;
    const char* title = nullptr;
};
// Opens the display and makes the window, its context and input method. No
// display, input method or input context: the message on standard error and
// exit status 1.
void OpenDisplay(const WindowOpenParams& params);
// The same, except that without a display it answers false (after the
// message) and leaves the ending of the process to the caller.
bool TryOpenDisplay(const WindowOpenParams& params);
bool CreateGLWindow(const char* title, int width, int height, bool fullscreen, bool modeSwitch);
void EnableVSync(int on);
void DestroyGLWindow();
bool Window_Exists();
// The X handles as plain values (for the graphics back end and tests).
void* Window_Display();
unsigned long Window_Handle();
unsigned long Window_DialogHandle();
bool Window_DoubleBuffered();
bool Window_HasFocus();

// ---- the loop ------------------------------------------------------------------------------

// Drains every pending event into the input state. Returns the number handled.
int Window_PumpEvents();
// The end of a pass with no events pending: the dialog drawn, one frame
// tick, the swap (unless the last frame end found a room change pending).
void Window_FrameEnd();
// While the running flag is set: drain the events, then Window_FrameEnd.
void Window_RunLoop();
void Window_SwapBuffers();
// The platform message pump: empty on this platform.
void ProcessMessages();
// True when the dialog reports a result or, with no dialog showing, after one pass.
bool PumpDialogEvents();

// The pause event of a lost focus, run by the step after the input merge:
// with a request "Pause event has been registered for this frame\n" and the
// paused flag set; else, when set, "Pause event has been unregistered\n" and
// the flag cleared.
void OS_ProcessPauseEvent();
bool OS_Paused();

// ---- splash --------------------------------------------------------------------------------

// When the bundle holds "splash.png": 180 frames of it before the first step.
// Returns whether it was shown.
bool Window_ShowSplash();
// Draws the splash (the file read and its texture made on the first call);
// -1 frees it.
void DrawSplash(int frame);

// ---- window control ------------------------------------------------------------------------

void Window_SetFullscreen(bool on);
bool Window_GetFullscreen();
bool Window_FullscreenChangePending();
void Window_SetSize(int width, int height);
void Window_SetPosition(int x, int y);
void Window_Centre();
// The graphics reset: the fullscreen state applied again, then the window centred.
void Window_Reset();
int Window_GetX();
int Window_GetY();
void Window_SetMousePosition(int x, int y);
int Window_GetWidth();
int Window_GetHeight();
void Window_SetCursor(int value);
int Window_GetCursor();
void Window_SetCaption(const char* caption);
void Window_CreateInvisibleCursor();
void Window_FreeCursors();
// The pointer on the screen (root coordinates; 0, 0 without a window), and
// moving it there, only while the window has the input focus.
void Window_GetScreenPointer(int* x, int* y);
void Window_SetScreenPointer(int x, int y);
