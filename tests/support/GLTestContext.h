// An OpenGL 2.1 context on a real X window for the graphics tests: opens the
// display named by DISPLAY (Xvfb in CI), makes a mapped, double-buffered RGBA8
// window with a 24-bit depth and 8-bit stencil buffer, creates a direct GL
// context for it, makes it current and hands out glXGetProcAddress as the GL
// loader. The window layer of the runner does the same for the game window.
//
// Linked only into the graphics suite, which alone needs X11 and GL.
#pragma once

#include <string>

class GLTestContext {
public:
    GLTestContext() = default;
    ~GLTestContext();
    GLTestContext(const GLTestContext&) = delete;
    GLTestContext& operator=(const GLTestContext&) = delete;

    // False with a reason when there is no display or no suitable visual.
    bool Open(int width, int height, std::string* why);
    void Close();
    void SwapBuffers();
    int Width() const { return width_; }
    int Height() const { return height_; }

    // glXGetProcAddressARB in the shape of the runner's GL loader.
    static void* GetProc(const char* name);

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
    unsigned long colormap_ = 0;
    void* context_ = nullptr;
    int width_ = 0, height_ = 0;
};
