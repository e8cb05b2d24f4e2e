/*
 * Fills the graphics core's shell hook table (g_GraphicsShellHooks) with the X11 window's
 * services, so that drawing-family members reach the window through function pointers rather than
 * through the window unit itself. Display size is read from g_WindowSizes and the pointer position
 * is queried afresh on each call. The caption hook goes into g_WindowPointerHooks instead, so the
 * caption the core keeps reaches the window title.
 */
#include "shell/Window_BuiltinHooks.h"

#include "graphics/Function_Graphics.h"
#include "graphics/Graphics_Window.h"
#include "shell/Window_X11M.h"

void Window_InstallGraphicsShellHooks()
{
    GraphicsShellHooks& h = g_GraphicsShellHooks;
    h.displayWidth = [] { return g_WindowSizes.displayWidth; };
    h.displayHeight = [] { return g_WindowSizes.displayHeight; };
    // Each pointer lambda queries both screen coordinates and keeps one, so reading X and then Y
    // makes two separate queries that may see different pointer positions.
    h.displayMouseX = [] {
        int x, y;
        Window_GetScreenPointer(&x, &y);
        return x;
    };
    h.displayMouseY = [] {
        int x, y;
        Window_GetScreenPointer(&x, &y);
        return y;
    };
    h.displaySetMouse = Window_SetScreenPointer;
    // The swap-control call takes an int, so the flag is turned into 1 or 0.
    h.setVSync = [](bool on) { EnableVSync(on ? 1 : 0); };
    h.setFullscreen = Window_SetFullscreen;
    h.fullscreen = Window_GetFullscreen;
    h.setCursor = Window_SetCursor;
    h.cursor = Window_GetCursor;
    h.setPosition = Window_SetPosition;
    h.setSize = Window_SetSize;
    h.centre = Window_Centre;
    h.x = Window_GetX;
    h.y = Window_GetY;
    h.setMousePosition = Window_SetMousePosition;
    // The caption the graphics core keeps reaches the window title.
    g_WindowPointerHooks.setCaption = Window_SetCaption;
}
