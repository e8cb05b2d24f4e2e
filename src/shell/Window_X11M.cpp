/*
 * Opens an X display, creates an OpenGL (GLX) window with an input method and a second, transient
 * dialog window, and turns X events into calls on the platform input layer and the window hooks.
 * All of this state lives in one file-level DisplayRecord plus the shared g_WindowSizes.
 * TryOpenDisplay, which calls CreateGLWindow, must run before the event, splash, cursor and
 * geometry functions can act; most of them return early while no window exists. Each frame
 * Window_RunLoop drains events and then calls Window_FrameEnd to draw the dialog, run the frame
 * hook and swap buffers. PumpDialogEvents runs its own nested loop for dialogs and the splash, and
 * DestroyGLWindow releases everything and resets the record.
 */
#include "shell/Window_X11M.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/xf86vmode.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/IniFile.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "graphics/Image_Decoders.h"
#include "graphics/TexturesM.h"
#include "shell/IO_Main.h"
#include "shell/IO_Platform.h"
#include "shell/Window_BuiltinHooks.h"

// Shared sizes. TryOpenDisplay seeds the client, window, device and current pairs with one value,
// ReadMonitor fills the monitor rectangle, and a ConfigureNotify that changes the size updates
// only the current pair.
WindowSizes g_WindowSizes;
// Every hook is optional: each call site checks its pointer for null before calling it.
WindowHooks g_WindowHooks;
// Cleared when the window manager's close message arrives. Window_RunLoop and PumpDialogEvents
// stop on it, and TryOpenDisplay sets it back to true.
bool g_WindowRunning = true;

namespace {

const char* RealExtensions(void* display, int screen)
{
    return glXQueryExtensionsString(static_cast<Display*>(display), screen);
}
void* RealProcAddress(const char* name)
{
    return reinterpret_cast<void*>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
}

}  // namespace

// EnableVSync reaches GLX only through these two pointers, so either can be replaced. A null
// extensions pointer counts as an empty list, and a null address lookup counts as a missing entry.
WindowGLXLookup g_WindowGLXLookup{RealExtensions, RealProcAddress};

namespace {

// The display record.
struct DisplayRecord {
    // Null until TryOpenDisplay succeeds. Exists() also needs the window to be nonzero, so the gap
    // between opening the display and creating the window still counts as no window.
    Display* display = nullptr;
    int screen = 0;
    Window window = 0;
    GLXContext context = nullptr;
    Colormap colormap = 0;
    // Set by CreateGLWindow from whichever visual list matched; every buffer swap in this file is
    // gated on it.
    bool doubleBuffered = false;
    // Events whose window is this one go to g_Dialog instead of the main handler, both in
    // HandleEvent and in PumpDialogEvents.
    Window dialogWindow = 0;
    // The WM_DELETE_WINDOW atom, registered on the main window and on the dialog window; a client
    // message whose first datum equals it is treated as a close.
    Atom wmDelete = 0;
    XIM inputMethod = nullptr;
    XIC inputContext = nullptr;
    // Written only by ReadGeometry through XGetGeometry. The position is relative to the parent
    // window, and depth is only logged.
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    // The kWindowFlag bits from the open parameters (F11 toggle, fullscreen, resizable, vsync),
    // kept so that later calls can test them.
    uint32_t flags = 0;
    bool focus = false;
    // Set by FocusOut when the input focus went to another window; OS_ProcessPauseEvent turns it
    // into paused.
    bool pauseRequest = false;
    bool paused = false;
    bool fullscreen = false;
    // Set by Window_SetFullscreen and cleared by the next ConfigureNotify that changes the main
    // window's size, so callers can tell a resize is still on its way.
    bool fullscreenChange = false;
    // While true, PumpDialogEvents keeps looping even after a close request, so the splash runs
    // its full count of frames.
    bool splashShowing = false;
    // Cursors.
    int cursorValue = 0;
    // Created lazily, on the first request for the hidden cursor.
    Cursor invisibleCursor = 0;
    Cursor fontCursor = 0;
    // Splash.
    uint8_t* splashFile = nullptr;
    size_t splashSize = 0;
    GLuint splashTexture = 0;
    // PumpDialogEvents found no dialog to draw on its previous pass.
    bool dialogIdle = false;
};
DisplayRecord g_Display;

// The dialog object with no dialog (a window opened before the drawn dialogs
// are installed).
struct NoDialog final : WindowDialog {
    void Init(void*, unsigned long) override {}
    void HandleEvent(void*) override {}
    // Returning false makes PumpDialogEvents mark itself idle and return on its next pass, so with
    // no dialog each call pumps events once.
    bool NeedsDraw() override { return false; }
    void Draw() override {}
    bool HasResult() override { return false; }
};
NoDialog g_NoDialog;
// Never null: Window_SetDialog substitutes g_NoDialog for a null argument, so callers can call
// through it without checking.
WindowDialog* g_Dialog = &g_NoDialog;

bool Exists() { return g_Display.display != nullptr && g_Display.window != 0; }

// Setting the minimum and maximum to the same size tells the window manager the window cannot be
// resized. The hints block is allocated and freed on each call.
void SetFixedSize(int width, int height)
{
    XSizeHints* hints = XAllocSizeHints();
    hints->flags = PMinSize | PMaxSize;
    hints->min_width = hints->max_width = width;
    hints->min_height = hints->max_height = height;
    XSetWMNormalHints(g_Display.display, g_Display.window, hints);
    XFree(hints);
}

// Starts from the whole X screen at the origin, then narrows it to the first CRTC that RandR
// reports. For example, a 3840x1080 screen whose first CRTC is 1920x1080 at (1920,0) gives a
// monitor at (1920,0) of 1920x1080, which Window_Centre then uses.
void ReadMonitor()
{
    WindowSizes& s = g_WindowSizes;
    Display* d = g_Display.display;
    s.monitorX = s.monitorY = 0;
    s.monitorWidth = DisplayWidth(d, g_Display.screen);
    s.monitorHeight = DisplayHeight(d, g_Display.screen);
    int eventBase = 0, errorBase = 0;
    // Without RandR the whole screen size stays in place.
    if (!XRRQueryExtension(d, &eventBase, &errorBase))
        return;
    XRRScreenResources* res = XRRGetScreenResources(d, RootWindow(d, g_Display.screen));
    if (res == nullptr)
        return;
    // A server without a CRTC (a virtual frame buffer) keeps the screen size.
    if (res->ncrtc > 0) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, res->crtcs[0]);
        if (crtc != nullptr) {
            // A CRTC with zero width or height is not driving a monitor, so the screen size is
            // kept.
            if (crtc->width > 0 && crtc->height > 0) {
                s.monitorX = crtc->x;
                s.monitorY = crtc->y;
                s.monitorWidth = int(crtc->width);
                s.monitorHeight = int(crtc->height);
            }
            XRRFreeCrtcInfo(crtc);
        }
    }
    XRRFreeScreenResources(res);
    g_pConsole->Output("sw=%d wh=%d\n", s.monitorWidth, s.monitorHeight);
}

void ReadGeometry()
{
    // The root returned by XGetGeometry is not needed, and the position written is relative to the
    // window's parent.
    Window root = 0;
    XGetGeometry(g_Display.display, g_Display.window, &root, &g_Display.x, &g_Display.y, &g_Display.width,
                 &g_Display.height, &g_Display.border, &g_Display.depth);
}

// The pointer's window position into the platform input state.
void QueryPointer()
{
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // XQueryPointer returns false when the pointer is on another screen; the last known position
    // is then kept.
    if (XQueryPointer(g_Display.display, g_Display.window, &root, &child, &rx, &ry, &wx, &wy, &mask)) {
        g_PlatformInput.pointerX = wx;
        g_PlatformInput.pointerY = wy;
    }
}

void FrameTick()
{
    if (g_WindowHooks.frameTick != nullptr)
        g_WindowHooks.frameTick();
}

// Reports a key press twice, as a key-down and as a character event carrying the UTF-8 text the
// input context committed, which is empty for keys that commit nothing.
void HandleKeyPress(XKeyEvent* event)
{
    // The input method may commit more than one character; the buffer grows
    // when a commit does not fit.
    char local[32];
    char* text = local;
    int capacity = int(sizeof local);
    KeySym keysym = NoSymbol;
    Status status = 0;
    int n = 0;
    for (;;) {
        // capacity - 1 leaves a byte for the terminator written after the loop.
        n = Xutf8LookupString(g_Display.inputContext, event, text, capacity - 1, &keysym, &status);
        // Growth stops once the buffer reaches 4096 bytes. For example, a 40-byte commit into the
        // 32-byte local buffer sets capacity to max(41, 64) = 64 and looks the key up again.
        if (status != XBufferOverflow || capacity >= 4096)
            break;
        capacity = n + 1 > capacity * 2 ? n + 1 : capacity * 2;
        if (text != local)
            KILN_FREE(text);
        text = static_cast<char*>(KILN_ALLOC(size_t(capacity), false));
    }
    // An overflow still present at the cap, or a negative count, gives empty text; the key itself
    // is still reported.
    if (status == XBufferOverflow || n < 0)
        n = 0;
    text[n] = 0;
    // The key is mapped by the symbol of its first level, not the one the
    // modifiers select: a press and its release then always land on the same
    // key code, even when shift changes in between (shift+minus would map to
    // nothing on the press and to minus on the release, leaving a key held).
    keysym = XLookupKeysym(event, 0);
    Platform_OnKeyDown(uint32_t(keysym), event->keycode);
    Platform_OnChar(uint32_t(keysym), event->keycode, text);
    if (text != local)
        KILN_FREE(text);
    // F11 toggles fullscreen only when the window was opened with the F11 flag.
    if (keysym == XK_F11 && (g_Display.flags & kWindowFlagF11) != 0)
        Window_SetFullscreen(!g_Display.fullscreen);
}

// Reports a key release, except when it is the server's auto-repeat.
void HandleKeyRelease(XKeyEvent* event)
{
    Display* d = g_Display.display;
    // A release immediately followed by a press of the same key at the same
    // time is the server's auto-repeat: both are dropped.
    if (XEventsQueued(d, QueuedAfterReading) > 0) {
        XEvent next;
        XPeekEvent(d, &next);
        if (next.type == KeyPress && next.xkey.time == event->time && next.xkey.keycode == event->keycode) {
            // Taking the press off the queue as well means neither the release nor the repeated
            // press reaches the platform, and the key stays down throughout the repeat.
            XNextEvent(d, &next);
            return;
        }
    }
    Platform_OnKeyUp(uint32_t(XLookupKeysym(event, 0)), event->keycode);
}

// Routes one X event. Dialog-window events go to the dialog first; the others update pointer,
// focus, size and running state or are passed on as input.
void HandleEvent(XEvent& event)
{
    if (g_Display.dialogWindow != 0 && event.xany.window == g_Display.dialogWindow) {
        g_Dialog->HandleEvent(&event);
        return;
    }
    switch (event.type) {
    case KeyPress:
        HandleKeyPress(&event.xkey);
        break;
    case KeyRelease:
        HandleKeyRelease(&event.xkey);
        break;
    case ButtonPress:
    case ButtonRelease: {
        g_PlatformInput.pointerX = event.xbutton.x;
        g_PlatformInput.pointerY = event.xbutton.y;
        // A button that Platform_MapXButton maps to 0 is not reported, but the pointer position
        // above is still updated.
        const int button = Platform_MapXButton(event.xbutton.button);
        if (button != 0) {
            if (event.type == ButtonPress)
                Platform_OnMouseDown(button);
            else
                Platform_OnMouseUp(button);
        }
        break;
    }
    case MotionNotify:
        g_PlatformInput.pointerX = event.xmotion.x;
        g_PlatformInput.pointerY = event.xmotion.y;
        break;
    case FocusIn:
        g_Display.focus = true;
        break;
    case FocusOut: {
        g_Display.focus = false;
        Window focus = 0;
        int revert = 0;
        // FocusOut also arrives when the focus moves inside the window, so a pause is requested
        // only when the server reports that another window holds the focus.
        XGetInputFocus(g_Display.display, &focus, &revert);
        if (focus != g_Display.window)
            g_Display.pauseRequest = true;
        break;
    }
    case Expose:
        // A count of 0 marks the last Expose of a series, so the window redraws once per series
        // rather than once per rectangle.
        if (event.xexpose.count == 0) {
            QueryPointer();
            FrameTick();
            if (g_Display.doubleBuffered)
                Window_SwapBuffers();
        }
        break;
    case ConfigureNotify: {
        WindowSizes& s = g_WindowSizes;
        const XConfigureEvent& c = event.xconfigure;
        // ConfigureNotify also arrives for moves. Only a change of the main window's size reaches
        // the resize hook, and only that change clears fullscreenChange.
        if (c.window == g_Display.window && (c.width != s.currentWidth || c.height != s.currentHeight)) {
            s.currentWidth = c.width;
            s.currentHeight = c.height;
            if (g_WindowHooks.onResize != nullptr)
                g_WindowHooks.onResize(c.width, c.height);
            g_pConsole->Output("Window Size w=%d h=%d\n", c.width, c.height);
            g_Display.fullscreenChange = false;
        }
        break;
    }
    case ClientMessage:
        // The window manager signals a close with a client message whose first datum is the
        // WM_DELETE_WINDOW atom.
        if (Atom(event.xclient.data.l[0]) == g_Display.wmDelete) {
            g_pConsole->Output("Window closed\n");
            g_WindowRunning = false;
        }
        break;
    default:
        break;
    }
}

// The icon property value: width, height, then ARGB per pixel, each in a
// long as format 32 requires.
long* MakeIcon(int* count)
{
    *count = 0;
    // Returns null with a count of 0 when the icon file is missing or cannot be decoded. Otherwise
    // the caller owns the array, which holds count longs.
    char path[kMappedPathSize];
    // The bundle of this game (the game's own directory when it was given by path).
    MapBundlePath(path, "icon.png");
    int64_t size = 0;
    uint8_t* file = ReadWholeFile(path, &size);
    if (file == nullptr)
        return nullptr;
    uint8_t* rgba = nullptr;
    int w = 0, h = 0;
    const bool ok = PNG_LoadPixels(file, size_t(size), &rgba, &w, &h);
    KILN_FREE(file);
    if (!ok)
        return nullptr;
    g_pConsole->Output("Icon: w=%d h=%d\n", w, h);
    // Two header longs plus one per pixel; a 32x32 icon gives 1026.
    const size_t n = size_t(w) * size_t(h);
    auto* values = static_cast<long*>(KILN_ALLOC((n + 2) * sizeof(long), false));
    values[0] = w;
    values[1] = h;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = rgba + i * 4;
        // Repacks RGBA bytes as ARGB, with alpha in the top byte, so opaque red (255,0,0,255)
        // becomes 0xFFFF0000.
        values[i + 2] = long((unsigned long)p[3] << 24 | (unsigned long)p[0] << 16 | (unsigned long)p[1] << 8 | p[2]);
    }
    KILN_FREE(rgba);
    *count = int(n + 2);
    return values;
}

// The dialog window is always 480x240 and is centred on a width x height rectangle at the root
// origin. It is marked transient for the main window and handed to g_Dialog, but it is not mapped
// here.
void CreateDialogWindow(const char* title, int width, int height)
{
    Display* d = g_Display.display;
    const int w = 480, h = 240;
    XSetWindowAttributes attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            ExposureMask | StructureNotifyMask | FocusChangeMask;
    g_Display.dialogWindow =
        XCreateWindow(d, RootWindow(d, g_Display.screen), (width - w) / 2, (height - h) / 2, w, h, 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWEventMask, &attributes);
    XStoreName(d, g_Display.dialogWindow, title);
    XSetWMProtocols(d, g_Display.dialogWindow, &g_Display.wmDelete, 1);
    XSetTransientForHint(d, g_Display.dialogWindow, g_Display.window);
    g_Dialog->Init(d, g_Display.dialogWindow);
}

}  // namespace

// ---- files ---------------------------------------------------------------------------------

const char* GetExecutableName()
{
    // Reads the link once and caches it. readlink does not terminate the string, so the terminator
    // is written at n. A failure leaves an empty string that is returned on every later call
    // without a retry.
    static char path[4096];
    static int state = 0;  // 0 not read, 1 read, -1 failed
    if (state == 0) {
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n < 0) {
            std::perror("/proc/self/exe");
            path[0] = 0;
            state = -1;
        } else {
            path[n] = 0;
            state = 1;
            g_pConsole->Output("ExeName= %s\n", path);
        }
    }
    return path;
}

const char* GetBundlePrefix() { return kBundleRoot; }

// ---- the window ----------------------------------------------------------------------------

const char* Window_ChooseTitle(IniFile* options, const char* gameDisplayName)
{
    // The order of choice is a non-empty DisplayName in the [Linux] section of the options, then a
    // non-empty game display name, then a built-in default.
    if (options != nullptr) {
        const char* name = options->ReadString("Linux", "DisplayName", nullptr);
        if (name != nullptr && name[0] != 0)
            return name;
    }
    return gameDisplayName != nullptr && gameDisplayName[0] != 0 ? gameDisplayName : "Made with Kiln";
}

void Window_SetDialog(WindowDialog* dialog) { g_Dialog = dialog != nullptr ? dialog : &g_NoDialog; }

// Exits the process with status 1 whenever TryOpenDisplay reports failure.
void OpenDisplay(const WindowOpenParams& params)
{
    if (!TryOpenDisplay(params))
        std::exit(1);
}

// Returns false only when the X display cannot be opened. A later failure in the visual, input
// method or input context ends the process instead. Screen 0 is always the one used.
bool TryOpenDisplay(const WindowOpenParams& params)
{
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        std::fputs("Cannot open X Display\n", stderr);
        return false;
    }
    std::printf("display=%p\n", static_cast<void*>(d));
    std::fflush(stdout);
    g_Display.display = d;
    g_Display.screen = 0;
    g_Display.flags = params.flags;
    g_WindowRunning = true;
    // The graphics shell hooks are installed before the window is created, so the hooks that
    // window creation runs are already present.
    Window_InstallGraphicsShellHooks();

    WindowSizes& s = g_WindowSizes;
    s.displayWidth = DisplayWidth(d, 0);
    s.displayHeight = DisplayHeight(d, 0);
    g_pConsole->Output("Display Size(Pixels): %d,%d\n", s.displayWidth, s.displayHeight);
    const int mmW = DisplayWidthMM(d, 0), mmH = DisplayHeightMM(d, 0);
    // Converts millimetres to inches. For example, 1920 pixels over 508 mm is 20 inches, or 96
    // dpi; a server that reports 0 mm gives a dpi of 0.
    s.dpiX = mmW > 0 ? float(s.displayWidth) / (float(mmW) * 0.03937008f) : 0.0f;
    s.dpiY = mmH > 0 ? float(s.displayHeight) / (float(mmH) * 0.03937008f) : 0.0f;

    // The requested size is clamped to the display, so 2560x1440 on a 1920x1080 display becomes
    // 1920x1080, and all four size pairs start out equal.
    const int w = params.width < s.displayWidth ? params.width : s.displayWidth;
    const int h = params.height < s.displayHeight ? params.height : s.displayHeight;
    s.clientWidth = s.windowWidth = s.deviceWidth = s.currentWidth = w;
    s.clientHeight = s.windowHeight = s.deviceHeight = s.currentHeight = h;
    g_pConsole->Output("CreateDesktopWindow %d,%d\n", w, h);

    CreateGLWindow(params.title != nullptr ? params.title : "Made with Kiln", w, h, false, false);

    g_Display.inputMethod = XOpenIM(d, nullptr, nullptr, nullptr);
    if (g_Display.inputMethod == nullptr) {
        std::fputs("Cannot open X Input Method\n", stderr);
        std::exit(1);
    }
    // With no preedit and no status area the input method needs no on-the-spot drawing from this
    // window. The context is bound to the main window, so the window must already exist.
    g_Display.inputContext = XCreateIC(g_Display.inputMethod, XNInputStyle, XIMPreeditNothing | XIMStatusNothing,
                                       XNClientWindow, g_Display.window, nullptr);
    if (g_Display.inputContext == nullptr) {
        std::fputs("Cannot create X Input Context\n", stderr);
        std::exit(1);
    }
    XSetICFocus(g_Display.inputContext);
    return true;
}

bool CreateGLWindow(const char* title, int width, int height, bool fullscreen, bool modeSwitch)
{
    Display* d = g_Display.display;
    std::printf("Win #1");
    std::fflush(stdout);

    int vmMajor = 0, vmMinor = 0;
    int opcode = 0, event = 0, error = 0;
    if (XQueryExtension(d, "XFree86-VidModeExtension", &opcode, &event, &error) &&
        XF86VidModeQueryVersion(d, &vmMajor, &vmMinor))
        g_pConsole->Output("XF86VidModeExtension-Version %d.%d\n", vmMajor, vmMinor);

    // The double-buffered list, with a 24-bit depth buffer and a stencil, is tried first; the
    // fallback is single-buffered, with a 16-bit depth buffer and no stencil.
    int doubleAttributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 4, GLX_GREEN_SIZE, 4, GLX_BLUE_SIZE, 4,
                              GLX_DEPTH_SIZE, 24, GLX_STENCIL_SIZE, 8, None};
    int singleAttributes[] = {GLX_RGBA, GLX_RED_SIZE, 4, GLX_GREEN_SIZE, 4, GLX_BLUE_SIZE, 4, GLX_DEPTH_SIZE, 16, None};
    XVisualInfo* visual = glXChooseVisual(d, g_Display.screen, doubleAttributes);
    if (visual != nullptr) {
        g_Display.doubleBuffered = true;
        g_pConsole->Output("Got Doublebuffered Visual!\n");
    } else {
        visual = glXChooseVisual(d, g_Display.screen, singleAttributes);
        g_Display.doubleBuffered = false;
        g_pConsole->Output("Only Singlebuffered Visual!\n");
    }
    if (visual == nullptr) {
        std::fputs("Cannot find a GLX visual\n", stderr);
        std::exit(1);
    }
    int glxMajor = 0, glxMinor = 0;
    glXQueryVersion(d, &glxMajor, &glxMinor);
    g_pConsole->Output("glX-Version %d.%d\n", glxMajor, glxMinor);
    // Asks for a direct-rendering context that shares no lists; glXIsDirect below reports whether
    // it was granted.
    g_Display.context = glXCreateContext(d, visual, nullptr, GL_TRUE);
    Window root = RootWindow(d, visual->screen);
    // The chosen visual can differ from the root window's, so the window gets its own colormap for
    // it.
    g_Display.colormap = XCreateColormap(d, root, visual->visual, AllocNone);

    int iconCount = 0;
    // The icon is built before the window so that it can be attached before mapping, and it is
    // freed once the window is up.
    long* icon = MakeIcon(&iconCount);

    XSetWindowAttributes attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.colormap = g_Display.colormap;
    attributes.border_pixel = 0;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            ExposureMask | StructureNotifyMask | FocusChangeMask;
    // Created at (0,0); Window_Centre moves it once ReadMonitor has filled the monitor rectangle.
    g_Display.window = XCreateWindow(d, root, 0, 0, unsigned(width), unsigned(height), 0, visual->depth, InputOutput,
                                     visual->visual, CWBorderPixel | CWColormap | CWEventMask, &attributes);
    XFree(visual);
    g_Display.wmDelete = XInternAtom(d, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(d, g_Display.window, &g_Display.wmDelete, 1);
    g_pConsole->Output("Creating window of width %d, height %d\n", width, height);
    XSetStandardProperties(d, g_Display.window, title, title, None, nullptr, 0, nullptr);
    if (icon != nullptr)
        XChangeProperty(d, g_Display.window, XInternAtom(d, "_NET_WM_ICON", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(icon), iconCount);
    XMapRaised(d, g_Display.window);

    // ReadMonitor must run before Window_Centre, which centres the client size that TryOpenDisplay
    // stored within the monitor rectangle.
    ReadMonitor();
    Window_Centre();
    if (icon != nullptr)
        KILN_FREE(icon);

    // The context becomes current only after the window exists; EnableVSync and the splash drawing
    // below depend on it.
    glXMakeCurrent(d, g_Display.window, g_Display.context);
    ReadGeometry();
    std::printf("Depth %d\n", int(g_Display.depth));
    std::fflush(stdout);
    g_pConsole->Output(glXIsDirect(d, g_Display.context) ? "Congrats, you have Direct Rendering!\n"
                                                         : "Sorry, no Direct Rendering possible!\n");

    WindowSizes& s = g_WindowSizes;
    // In fullscreen mode the current size is set to the monitor ahead of any ConfigureNotify.
    // Otherwise a non-resizable window is pinned to its size.
    if ((g_Display.flags & kWindowFlagFullscreen) != 0) {
        g_pConsole->Output("Setting dimensions to %d by %d\n", s.monitorWidth, s.monitorHeight);
        s.currentWidth = s.monitorWidth;
        s.currentHeight = s.monitorHeight;
    } else if ((g_Display.flags & kWindowFlagResizable) == 0) {
        SetFixedSize(width, height);
    }

    // EnableVSync does nothing without a window, so it has to come after window creation.
    EnableVSync((g_Display.flags & kWindowFlagVSync) != 0 ? 1 : 0);
    if (g_Display.doubleBuffered)
        g_pConsole->Output("DOUBLE BUFFERED\n");

    // Created after the main window, because the dialog is marked transient for it.
    CreateDialogWindow(title, width, height);

    if ((g_Display.flags & kWindowFlagFullscreen) != 0) {
        Window_SetFullscreen(true);
        g_pConsole->Output("DeviceWidth/h %d by %d\n", s.deviceWidth, s.deviceHeight);
        g_pConsole->Output("ClientWidth/h %d by %d\n", s.clientWidth, s.clientHeight);
        g_pConsole->Output("RealDeviceWidth/h %d by %d\n", s.deviceWidth, s.deviceHeight);
        g_pConsole->Output("WindowWidth/h %d by %d\n", s.windowWidth, s.windowHeight);
    }
    XFlush(d);
    return true;
}

// Tries the EXT, SGI and MESA swap-interval calls in that order, uses the first one that is both
// listed and resolvable, and logs when none is.
void EnableVSync(int on)
{
    if (!Exists())
        return;
    g_pConsole->Output("sync = %d\n", on);
    const char* extensions = g_WindowGLXLookup.extensions != nullptr
                                 ? g_WindowGLXLookup.extensions(g_Display.display, g_Display.screen)
                                 : nullptr;
    if (extensions == nullptr)
        extensions = "";
    g_pConsole->Output("**** GLX Extensions ***\n%s\n", extensions);
    auto lookup = [](const char* name) {
        return g_WindowGLXLookup.procAddress != nullptr ? g_WindowGLXLookup.procAddress(name) : nullptr;
    };

    g_pConsole->Output("Checking for GLX_EXT_swap_control\n");
    if (std::strstr(extensions, "GLX_EXT_swap_control") != nullptr) {
        if (void* f = lookup("glXSwapIntervalEXT")) {
            g_pConsole->Output("Vsync: GLX_EXT\n");
            // Only the EXT call takes a display and a drawable; it sets the interval for this
            // window.
            reinterpret_cast<void (*)(Display*, GLXDrawable, int)>(f)(g_Display.display, g_Display.window, on);
            return;
        }
    }
    // The SGI and MESA calls are taken only when the extension is listed
    // too: the library hands out an entry for every name it knows, and on a
    // server without the extension the call fails with a fatal X error.
    g_pConsole->Output("Checking for GLX_SGI_swap_control\n");
    void* f = std::strstr(extensions, "GLX_SGI_swap_control") != nullptr ? lookup("glXSwapIntervalSGI") : nullptr;
    if (f != nullptr) {
        g_pConsole->Output("Vsync: GLX_SGI\n");
        if (on == 1)  // the SGI call cannot set 0
            reinterpret_cast<int (*)(int)>(f)(on);
        return;
    }
    g_pConsole->Output("Checking for GLX_MESA_swap_control\n");
    f = std::strstr(extensions, "GLX_MESA_swap_control") != nullptr ? lookup("glXSwapIntervalMESA") : nullptr;
    if (f != nullptr) {
        g_pConsole->Output("Vsync: GLX_MESA\n");
        reinterpret_cast<int (*)(unsigned)>(f)(unsigned(on));
        return;
    }
    g_pConsole->Output("Sync to vblank: Unable to switch on\n");
}

// The splash is released first, while the context is still current, because its texture is a GL
// object. The context goes next, then the cursors (which need Exists()), then the input objects,
// the dialog, the windows and the colormap. A second call finds a null display and does nothing.
void DestroyGLWindow()
{
    DrawSplash(-1);
    Display* d = g_Display.display;
    if (d != nullptr && g_Display.context != nullptr) {
        if (!glXMakeCurrent(d, None, nullptr))
            g_pConsole->Output("Could not release drawing context.\n");
        if (g_Display.splashTexture != 0) {
            // The texture went with the context.
            g_Display.splashTexture = 0;
        }
        glXDestroyContext(d, g_Display.context);
    }
    if (d != nullptr) {
        Window_FreeCursors();
        if (g_Display.inputContext != nullptr)
            XDestroyIC(g_Display.inputContext);
        if (g_Display.inputMethod != nullptr)
            XCloseIM(g_Display.inputMethod);
        // Passing True makes XSync discard any events still queued, so none is handled after
        // teardown.
        XSync(d, True);
        // Shutdown runs before the dialog window it drew on is destroyed.
        g_Dialog->Shutdown();
        if (g_Display.dialogWindow != 0)
            XDestroyWindow(d, g_Display.dialogWindow);
        if (g_Display.window != 0)
            XDestroyWindow(d, g_Display.window);
        if (g_Display.colormap != 0)
            XFreeColormap(d, g_Display.colormap);
        XCloseDisplay(d);
    }
    // Resetting the record makes Exists() false and clears the flags, fullscreen and pause state;
    // g_Dialog is left as it was.
    g_Display = DisplayRecord{};
}

bool Window_Exists() { return Exists(); }
void* Window_Display() { return g_Display.display; }
// The X Window id, returned as an unsigned long.
unsigned long Window_Handle() { return g_Display.window; }
unsigned long Window_DialogHandle() { return g_Display.dialogWindow; }
bool Window_DoubleBuffered() { return g_Display.doubleBuffered; }
bool Window_HasFocus() { return g_Display.focus; }

// ---- the loop ------------------------------------------------------------------------------

int Window_PumpEvents()
{
    // Drains every event already pending without blocking and returns how many were handled, or 0
    // when no window exists.
    if (!Exists())
        return 0;
    int handled = 0;
    while (XPending(g_Display.display) > 0) {
        XEvent event;
        XNextEvent(g_Display.display, &event);
        HandleEvent(event);
        ++handled;
    }
    return handled;
}

// While the room-pending hook returns true, the frame is drawn but not swapped.
void Window_FrameEnd()
{
    if (g_Dialog->NeedsDraw())
        g_Dialog->Draw();
    FrameTick();
    const bool pending = g_WindowHooks.roomPending != nullptr && g_WindowHooks.roomPending();
    if (g_Display.doubleBuffered && !pending)
        Window_SwapBuffers();
}

// The running flag is checked again after pumping, so a close request never draws one more frame.
void Window_RunLoop()
{
    while (g_WindowRunning && Exists()) {
        Window_PumpEvents();
        if (!g_WindowRunning)
            break;
        Window_FrameEnd();
    }
}

void Window_SwapBuffers()
{
    if (Exists())
        glXSwapBuffers(g_Display.display, g_Display.window);
}

// Does nothing on this platform; events are drained by Window_PumpEvents and PumpDialogEvents.
void ProcessMessages() {}

// Returns false on a close request unless the splash is showing, and true when the dialog has a
// result, when the window is gone, or on the pass after one where nothing needed drawing. With
// g_NoDialog, for example, the first pass pumps events and sets dialogIdle, and the second returns
// true. Keys and buttons on the main window are dropped here; only close and Expose are handled.
bool PumpDialogEvents()
{
    for (;;) {
        if (!g_WindowRunning && !g_Display.splashShowing)
            return false;
        if (g_Dialog->HasResult() || g_Display.dialogIdle) {
            g_Display.dialogIdle = false;
            return true;
        }
        if (!Exists())
            return true;
        Display* d = g_Display.display;
        // An open dialog waits for the server a little between passes
        // instead of spinning (its caret blinks by passes).
        if (XPending(d) == 0 && g_Dialog->NeedsDraw()) {
            // Waits up to 20 ms for the X connection to become readable before the next pass.
            pollfd wait{ConnectionNumber(d), POLLIN, 0};
            poll(&wait, 1, 20);
        }
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (g_Display.dialogWindow != 0 && event.xany.window == g_Display.dialogWindow) {
                g_Dialog->HandleEvent(&event);
            } else if (event.type == ClientMessage && Atom(event.xclient.data.l[0]) == g_Display.wmDelete) {
                g_pConsole->Output("Window closed\n");
                g_WindowRunning = false;
            } else if (event.type == Expose && event.xexpose.count == 0) {
                QueryPointer();
                if (g_Display.doubleBuffered)
                    Window_SwapBuffers();
            }
        }
        if (g_Dialog->NeedsDraw())
            g_Dialog->Draw();
        else
            g_Display.dialogIdle = true;
        // The buffers are swapped on every pass, including the pass that marks the dialog idle.
        if (g_Display.doubleBuffered)
            Window_SwapBuffers();
    }
}

// A request sets paused for one call, and the next call with no new request clears it. A FocusOut
// therefore gives exactly one paused frame unless focus is lost again.
void OS_ProcessPauseEvent()
{
    if (g_Display.pauseRequest) {
        g_Display.pauseRequest = false;
        g_pConsole->Output("Pause event has been registered for this frame\n");
        g_Display.paused = true;
    } else if (g_Display.paused) {
        g_pConsole->Output("Pause event has been unregistered\n");
        g_Display.paused = false;
    }
}

bool OS_Paused() { return g_Display.paused; }

// ---- splash --------------------------------------------------------------------------------

bool Window_ShowSplash()
{
    // Returns false without a splash file or a window. Otherwise it draws 180 frames, each between
    // the begin and end frame hooks and each followed by one PumpDialogEvents pass, and then
    // releases the splash.
    if (!Bundle_FileExists("splash.png") || !Exists())
        return false;
    g_Display.splashShowing = true;
    for (int frame = 0; frame < 180; ++frame) {
        if (g_WindowHooks.beginFrame != nullptr)
            g_WindowHooks.beginFrame();
        DrawSplash(frame);
        if (g_WindowHooks.endFrame != nullptr)
            g_WindowHooks.endFrame();
        PumpDialogEvents();
    }
    g_Display.splashShowing = false;
    DrawSplash(-1);
    return true;
}

// The splash is drawn with plain GL until the graphics core's textures and
// vertex batch exist: one texture stretched over the window.
void DrawSplash(int frame)
{
    // -1 releases the file and the texture; any other value draws. The texture is deleted only
    // while the window, and so the context, still exists.
    if (frame == -1) {
        if (g_Display.splashFile != nullptr)
            KILN_FREE(g_Display.splashFile);
        g_Display.splashFile = nullptr;
        g_Display.splashSize = 0;
        if (g_Display.splashTexture != 0 && Exists()) {
            glDeleteTextures(1, &g_Display.splashTexture);
            g_Display.splashTexture = 0;
        }
        return;
    }
    if (!Exists())
        return;
    if (g_Display.splashFile == nullptr) {
        char path[kMappedPathSize];
        MapBundlePath(path, "splash.png");
        uint8_t* rgba = nullptr;
        int w = 0, h = 0;
        int64_t size = 0;
        g_Display.splashFile = ReadWholeFile(path, &size);
        g_Display.splashSize = size_t(size);
        // A splash that cannot be read or decoded ends the process with status 1.
        if (g_Display.splashFile == nullptr ||
            !PNG_LoadPixels(g_Display.splashFile, g_Display.splashSize, &rgba, &w, &h)) {
            std::fputs("Unable to load the splash file\n", stderr);
            std::exit(1);
        }
        glGenTextures(1, &g_Display.splashTexture);
        glBindTexture(GL_TEXTURE_2D, g_Display.splashTexture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // Alignment 1 lets rows of any width upload as tightly packed RGBA.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        KILN_FREE(rgba);
    }
    const int w = g_WindowSizes.currentWidth, h = g_WindowSizes.currentHeight;
    glViewport(0, 0, w, h);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // The projection puts the origin at the top left with y growing downward, so texture row 0
    // lands at the top of the window.
    glOrtho(0, w, h, 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, g_Display.splashTexture);
    glColor4f(1, 1, 1, 1);
    glBegin(GL_TRIANGLES);
    // Two triangles cover the window. At 1280x720 they are (0,0),(1280,0),(1280,720) and
    // (1280,720),(0,720),(0,0), and z = 1 lies inside the -1..1 depth range.
    const float quad[6][4] = {{0, 0, 0, 0}, {float(w), 0, 1, 0}, {float(w), float(h), 1, 1},
                              {float(w), float(h), 1, 1}, {0, float(h), 0, 1}, {0, 0, 0, 0}};
    for (const auto& v : quad) {
        glTexCoord2f(v[2], v[3]);
        glVertex3f(v[0], v[1], 1.0f);
    }
    glEnd();
    glDisable(GL_TEXTURE_2D);
}

// ---- window control ------------------------------------------------------------------------

void Window_SetFullscreen(bool on)
{
    // Asks the window manager for fullscreen with a _NET_WM_STATE client message sent to the root
    // window, and does nothing when the state already matches. A fixed-size window would stay
    // pinned by its equal minimum and maximum, so its maximum is widened to the screen first; the
    // fixed client size is restored after leaving fullscreen.
    if (!Exists() || on == g_Display.fullscreen)
        return;
    Display* d = g_Display.display;
    g_pConsole->Output("Set Fullscreen %d\n", on ? 1 : 0);
    g_Display.fullscreenChange = true;
    g_Display.fullscreen = on;
    const bool resizable = (g_Display.flags & kWindowFlagResizable) != 0;
    if (on && !resizable) {
        XSizeHints* hints = XAllocSizeHints();
        hints->flags = PMaxSize;
        hints->max_width = DisplayWidth(d, g_Display.screen);
        hints->max_height = DisplayHeight(d, g_Display.screen);
        XSetWMNormalHints(d, g_Display.window, hints);
        XFree(hints);
    }
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = g_Display.window;
    event.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    // Under the window manager state convention, 1 adds the state and 0 removes it.
    event.xclient.data.l[0] = on ? 1 : 0;
    event.xclient.data.l[1] = long(XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False));
    XSendEvent(d, RootWindow(d, g_Display.screen), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Waiting for the server keeps the restored fixed-size hints from reaching the window manager
    // ahead of the state change.
    XSync(d, False);
    if (!on && !resizable)
        SetFixedSize(g_WindowSizes.clientWidth, g_WindowSizes.clientHeight);
    XFlush(d);
}

bool Window_GetFullscreen() { return g_Display.fullscreen; }
// True from a fullscreen change until the next ConfigureNotify that changes the size.
bool Window_FullscreenChangePending() { return g_Display.fullscreenChange; }

// Ignored in fullscreen and for non-positive sizes. The graphics reset hook runs only when the
// client size actually changes, but the configure request is sent either way.
void Window_SetSize(int width, int height)
{
    if (!Exists() || g_Display.fullscreen || width <= 0 || height <= 0)
        return;
    WindowSizes& s = g_WindowSizes;
    if (width != s.clientWidth || height != s.clientHeight) {
        s.clientWidth = width;
        s.clientHeight = height;
        if (g_WindowHooks.requestGraphicsReset != nullptr)
            g_WindowHooks.requestGraphicsReset(width, height);
    }
    if ((g_Display.flags & kWindowFlagResizable) == 0)
        SetFixedSize(width, height);
    XWindowChanges changes;
    std::memset(&changes, 0, sizeof changes);
    changes.width = width;
    changes.height = height;
    XConfigureWindow(g_Display.display, g_Display.window, CWWidth | CWHeight, &changes);
    XFlush(g_Display.display);
}

void Window_SetPosition(int x, int y)
{
    // Ignored in fullscreen; coordinates are in root-window pixels.
    if (!Exists() || g_Display.fullscreen)
        return;
    XMoveWindow(g_Display.display, g_Display.window, x, y);
    XFlush(g_Display.display);
}

// Centres the client size, not the current size, within the monitor rectangle. A 1280x720 client
// on a 1920x1080 monitor at (0,0) lands at (320,180).
void Window_Centre()
{
    if (!Exists())
        return;
    const WindowSizes& s = g_WindowSizes;
    const int x = s.monitorX + (s.monitorWidth - s.clientWidth) / 2;
    const int y = s.monitorY + (s.monitorHeight - s.clientHeight) / 2;
    g_pConsole->Output("WindowCentre: %d,%d\n", x, y);
    XMoveWindow(g_Display.display, g_Display.window, x, y);
    XFlush(g_Display.display);
}

// The flag is flipped first so that Window_SetFullscreen passes its early return and sends the
// current state again. A windowed window is then re-centred.
void Window_Reset()
{
    if (!Exists())
        return;
    // Apply the state again: the change is sent even though the state is the same.
    const bool on = g_Display.fullscreen;
    g_Display.fullscreen = !on;
    Window_SetFullscreen(on);
    if (!on)
        Window_Centre();
}

// Translates the window's origin into root coordinates, which gives the client area's screen
// position rather than the frame's.
int Window_GetX()
{
    if (!Exists())
        return 0;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(g_Display.display, g_Display.window, RootWindow(g_Display.display, g_Display.screen), 0, 0,
                          &x, &y, &child);
    return x;
}

int Window_GetY()
{
    if (!Exists())
        return 0;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(g_Display.display, g_Display.window, RootWindow(g_Display.display, g_Display.screen), 0, 0,
                          &x, &y, &child);
    return y;
}

// Moves the pointer to window coordinates, and only while the window holds the focus.
void Window_SetMousePosition(int x, int y)
{
    if (!Exists() || !g_Display.focus)
        return;
    XWarpPointer(g_Display.display, None, g_Display.window, 0, 0, 0, 0, x, y);
    XFlush(g_Display.display);
}

// Without a window (-headless, or programs that never open one) the size is
// the one the graphics core was given, as with the graphics core's own
// definitions, which these replace wherever the window is linked in.
int Window_GetWidth() { return Exists() ? g_WindowSizes.currentWidth : Display_GetClientWidth(); }
int Window_GetHeight() { return Exists() ? g_WindowSizes.currentHeight : Display_GetClientHeight(); }

// Accepts values 0 to -22, indexing the shape table with -value, so -3 gives the cross. The
// cursor-hidden hook forces -1, which uses the invisible cursor, so table slot 1 is never read.
// Out-of-range values return without changing the stored value.
void Window_SetCursor(int value)
{
    if (g_WindowHooks.cursorHidden != nullptr && g_WindowHooks.cursorHidden())
        value = -1;
    if (!Exists() || value > 0 || value < -22)
        return;
    static const unsigned kShapes[23] = {
        XC_left_ptr, 0,          XC_left_ptr, XC_cross,    XC_xterm,         XC_left_ptr,    XC_sizing,
        XC_sb_v_double_arrow,    XC_sizing,   XC_sb_h_double_arrow, XC_sb_up_arrow, XC_watch,  XC_hand1,
        XC_X_cursor, XC_X_cursor, XC_X_cursor, XC_X_cursor, XC_X_cursor,    XC_X_cursor,    XC_watch,
        XC_question_arrow,       XC_hand1,    XC_sizing};
    Display* d = g_Display.display;
    // A new cursor is made only when the value changes, and the previous font cursor is freed
    // first.
    if (value != g_Display.cursorValue) {
        if (g_Display.fontCursor != 0) {
            XFreeCursor(d, g_Display.fontCursor);
            g_Display.fontCursor = 0;
        }
        if (value == -1) {
            if (g_Display.invisibleCursor == 0)
                Window_CreateInvisibleCursor();
            XDefineCursor(d, g_Display.window, g_Display.invisibleCursor);
        } else {
            g_Display.fontCursor = XCreateFontCursor(d, kShapes[-value]);
            XDefineCursor(d, g_Display.window, g_Display.fontCursor);
        }
        XFlush(d);
    }
    g_Display.cursorValue = value;
}

int Window_GetCursor() { return g_Display.cursorValue; }

// XStringListToTextProperty builds a STRING-typed property, and the copy it allocates is freed
// after the name is set.
void Window_SetCaption(const char* caption)
{
    if (!Exists() || caption == nullptr)
        return;
    XTextProperty property;
    char* list[1] = {const_cast<char*>(caption)};
    if (XStringListToTextProperty(list, 1, &property)) {
        XSetWMName(g_Display.display, g_Display.window, &property);
        XFree(property.value);
        XFlush(g_Display.display);
    }
}

// An 8x8 all-zero bitmap serves as both source and mask, so every pixel of the cursor is
// transparent. The bitmap can be freed right away, since the cursor does not depend on it
// afterwards.
void Window_CreateInvisibleCursor()
{
    if (!Exists() || g_Display.invisibleCursor != 0)
        return;
    Display* d = g_Display.display;
    static const char kEmpty[8] = {0};
    Pixmap bitmap = XCreateBitmapFromData(d, g_Display.window, kEmpty, 8, 8);
    XColor black;
    std::memset(&black, 0, sizeof black);
    g_Display.invisibleCursor = XCreatePixmapCursor(d, bitmap, bitmap, &black, &black, 0, 0);
    XFreePixmap(d, bitmap);
}

// Frees both cursors and undefines the window's cursor, so the window falls back to its parent's.
// The stored cursor value is left unchanged.
void Window_FreeCursors()
{
    if (!Exists())
        return;
    Display* d = g_Display.display;
    if (g_Display.invisibleCursor != 0)
        XFreeCursor(d, g_Display.invisibleCursor);
    if (g_Display.fontCursor != 0)
        XFreeCursor(d, g_Display.fontCursor);
    g_Display.invisibleCursor = g_Display.fontCursor = 0;
    XUndefineCursor(d, g_Display.window);
}

// Reports root-window coordinates, or (0,0) when there is no window or the pointer is on another
// screen.
void Window_GetScreenPointer(int* x, int* y)
{
    *x = 0;
    *y = 0;
    if (!Exists())
        return;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    if (XQueryPointer(g_Display.display, g_Display.window, &root, &child, &rootX, &rootY, &winX, &winY, &mask)) {
        *x = rootX;
        *y = rootY;
    }
}

// Moves the pointer to root-window coordinates, and only while the window holds the focus.
void Window_SetScreenPointer(int x, int y)
{
    if (!Exists() || !g_Display.focus)
        return;
    XWarpPointer(g_Display.display, None, RootWindow(g_Display.display, g_Display.screen), 0, 0, 0, 0, x, y);
    XFlush(g_Display.display);
}
