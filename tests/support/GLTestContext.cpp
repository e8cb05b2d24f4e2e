#include "support/GLTestContext.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <cstdlib>

namespace {

// A failed request must not end the test process (the default X error
// handler exits); it only marks the attempt as failed.
bool g_xError = false;
int IgnoreXError(Display*, XErrorEvent*)
{
    g_xError = true;
    return 0;
}

// One connection for the whole process: Mesa's GLX keeps per-display state
// that does not survive closing and reopening the display in one process.
// A server shared by many test processes starting at once can turn a
// connection away for a moment; a few tries with a pause rule that out.
Display* SharedDisplay()
{
    static Display* dpy = [] {
        Display* d = nullptr;
        for (int attempt = 0; attempt < 20 && d == nullptr; ++attempt) {
            if (attempt > 0)
                usleep(250000);
            d = XOpenDisplay(nullptr);
        }
        return d;
    }();
    return dpy;
}

}  // namespace

GLTestContext::~GLTestContext()
{
    Close();
}

void* GLTestContext::GetProc(const char* name)
{
    return reinterpret_cast<void*>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
}

bool GLTestContext::Open(int width, int height, std::string* why)
{
    if (std::getenv("DISPLAY") == nullptr) {
        *why = "no X display (run under xvfb-run)";
        return false;
    }
    Display* dpy = SharedDisplay();
    if (dpy == nullptr) {
        *why = "cannot open the X display";
        return false;
    }
    display_ = dpy;
    int attribs[] = {GLX_RGBA,        GLX_DOUBLEBUFFER, GLX_RED_SIZE,     8, GLX_GREEN_SIZE,   8,
                     GLX_BLUE_SIZE,   8,                GLX_ALPHA_SIZE,   8, GLX_DEPTH_SIZE,   24,
                     GLX_STENCIL_SIZE, 8,               None};
    XVisualInfo* vi = glXChooseVisual(dpy, DefaultScreen(dpy), attribs);
    if (vi == nullptr) {
        *why = "no RGBA8 double-buffered visual with depth and stencil";
        Close();
        return false;
    }
    const Window root = RootWindow(dpy, vi->screen);
    colormap_ = XCreateColormap(dpy, root, vi->visual, AllocNone);
    XSetWindowAttributes swa = {};
    swa.colormap = colormap_;
    swa.event_mask = StructureNotifyMask | ExposureMask;
    window_ = XCreateWindow(dpy, root, 0, 0, unsigned(width), unsigned(height), 0, vi->depth, InputOutput, vi->visual,
                            CWColormap | CWEventMask, &swa);
    XMapWindow(dpy, window_);
    for (;;) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == MapNotify && e.xmap.window == window_)
            break;
    }
    auto* old = XSetErrorHandler(IgnoreXError);
    g_xError = false;
    GLXContext ctx = glXCreateContext(dpy, vi, nullptr, True);
    XSync(dpy, False);
    XSetErrorHandler(old);
    XFree(vi);
    if (ctx == nullptr || g_xError) {
        *why = "cannot create a GL context";
        Close();
        return false;
    }
    context_ = ctx;
    if (!glXMakeCurrent(dpy, window_, ctx)) {
        *why = "cannot make the GL context current";
        Close();
        return false;
    }
    width_ = width;
    height_ = height;
    return true;
}

void GLTestContext::SwapBuffers()
{
    if (display_ != nullptr && window_ != 0)
        glXSwapBuffers(static_cast<Display*>(display_), window_);
}

void GLTestContext::Close()
{
    auto* dpy = static_cast<Display*>(display_);
    if (dpy == nullptr)
        return;
    if (context_ != nullptr) {
        glXMakeCurrent(dpy, None, nullptr);
        glXDestroyContext(dpy, static_cast<GLXContext>(context_));
        context_ = nullptr;
    }
    if (window_ != 0)
        XDestroyWindow(dpy, window_);
    if (colormap_ != 0)
        XFreeColormap(dpy, colormap_);
    window_ = 0;
    colormap_ = 0;
    XSync(dpy, False);
    display_ = nullptr;
}
