#include "graphics/Function_Graphics.h"
#include "shell/Kiln.h"
#include "shell/Run_Frame.h"
#include "shell/Window_BuiltinHooks.h"

void Run_InstallGraphicsFrameHooks()
{
    GraphicsShellHooks& h = g_GraphicsShellHooks;
    h.requestGraphicsReset = [] { g_RunFrame.graphicsReset = 1; };
    h.setDrawEnabled = [](bool on) { g_RunDrawEnabled = on; };
    h.sleepMargin = [] { return int(g_KilnSettings.sleepMargin); };
    h.setSleepMargin = [](int ms) { g_KilnSettings.sleepMargin = ms; };
}
