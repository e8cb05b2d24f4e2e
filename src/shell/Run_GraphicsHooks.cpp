#include "graphics/Function_Graphics.h"
#include "graphics/Graphics_Window.h"
#include "shell/Kiln.h"
#include "shell/Run_Frame.h"
#include "shell/Window_BuiltinHooks.h"
#include "world/Option_Main.h"

void Run_InstallGraphicsFrameHooks()
{
    GraphicsShellHooks& h = g_GraphicsShellHooks;
    h.requestGraphicsReset = [] { g_RunFrame.graphicsReset = 1; };
    h.setDrawEnabled = [](bool on) { g_RunDrawEnabled = on; };
    h.sleepMargin = [] { return int(g_KilnSettings.sleepMargin); };
    h.setSleepMargin = [](int ms) { g_KilnSettings.sleepMargin = ms; };
    // The game options' window colour and "@@SleepMargin" (which replaces
    // "-sleepmargin"); their draw colour waits for game preparation.
    OptionHooks.setWindowColour = GR_Window_SetColour;
    OptionHooks.setSleepMargin = [](int32_t ms) { g_KilnSettings.sleepMargin = ms; };
}
