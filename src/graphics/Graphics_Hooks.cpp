/*
 * Defines the overlay and window hook tables, with every pointer null until installed.
 */
#include "graphics/Graphics_Hooks.h"

GraphicsOverlayHooks g_GraphicsOverlayHooks;
GraphicsWindowHooks g_GraphicsWindowHooks;
