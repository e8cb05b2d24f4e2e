// The drawing family of built-ins ("Graphic.." registration step): window
// and display, screen shots and pixel reads, colour state and colour
// arithmetic, clearing, primitive shapes and script-built primitives,
// surfaces, the texture members; later the skeleton members. The text members keep
// their rows here; the text module (assets) registers them. The sprite
// members keep theirs too; the sprite module provides them before the table
// is registered.
//
// The family's registration table has 259 rows in a fixed order. A row whose
// member is not built yet has a null function and is not registered, so the
// members that are built keep their places in the table and a later family
// fills its rows without moving any.
//
// Members read their arguments through the GetArg* readers (whose messages
// name the built-in and the 1-based argument) and never read a position at
// or beyond the argument count they were called with: a short call raises
// "incorrect number of arguments to <name>".
//
// The window and display members reach the application shell through
// GraphicsShellHooks: the frame tick's part is filled by the "Graphic.."
// registration step, the X11 window's part when the window opens. With a hook
// missing the member answers as if there were no window (0, nothing done).
// Main thread only.
#pragma once

#include <cstdint>

#include "script/Code_Builtin.h"

// What the window and display members need of the application shell.
struct GraphicsShellHooks {
    // The X screen and the pointer on it.
    int (*displayWidth)() = nullptr;
    int (*displayHeight)() = nullptr;
    int (*displayMouseX)() = nullptr;
    int (*displayMouseY)() = nullptr;
    void (*displaySetMouse)(int x, int y) = nullptr;  // only while the window has the focus
    // The vertical-sync flag with its swap interval, and the graphics reset
    // the next frame tick runs.
    void (*setVSync)(bool on) = nullptr;
    void (*requestGraphicsReset)() = nullptr;
    // Whether the draw phase draws the room (draw_enable_drawevent).
    void (*setDrawEnabled)(bool on) = nullptr;
    // The frame pacing's sleep margin in milliseconds.
    int (*sleepMargin)() = nullptr;
    void (*setSleepMargin)(int ms) = nullptr;
    // The window.
    void (*setFullscreen)(bool on) = nullptr;
    bool (*fullscreen)() = nullptr;
    void (*setCursor)(int cursor) = nullptr;
    int (*cursor)() = nullptr;
    void (*setPosition)(int x, int y) = nullptr;
    void (*setSize)(int w, int h) = nullptr;
    void (*centre)() = nullptr;
    int (*x)() = nullptr;
    int (*y)() = nullptr;
    void (*setMousePosition)(int x, int y) = nullptr;  // window pixels, only with the focus
};
extern GraphicsShellHooks g_GraphicsShellHooks;

// The debugger's graphics-resource messages (surfaces made, resized and
// freed, textures flushed). The shell installs it only for a game that
// reports them (the layered format with debugging support); null otherwise,
// and nothing is reported.
extern void (*g_GraphicsResourceMessage)(const char* text);
// Formats the message and hands it to the hook when there is one.
void GraphicsBuiltins_ResourceMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Fills the empty row of that name with a member a higher subsystem builds
// (the sprite members live beside the sprites), registered in the row's
// place by RegisterGraphicsBuiltins; false when no empty row has the name.
bool GraphicsBuiltins_Provide(const char* name, BuiltinFunction function);

// Registers the rows whose members are built, in table order, and installs
// what the members need of the layers below (the path drawing of the game
// world, the texture lookup of script-built primitives).
void RegisterGraphicsBuiltins();

// The whole table (259 rows; null functions for members not built yet).
const BuiltinEntry* GraphicsBuiltins_Table(int32_t* count);
// How many rows RegisterGraphicsBuiltins registers.
int32_t GraphicsBuiltins_RegisteredCount();


// What the texture members share with the asset members that hand out
// textures: a pointer-kind result carrying a texture handle (a page entry as
// an integer or a texture id), and the eight-number UV list of an entry on
// its texture ([0, 0, 1, 1, 0, 0, 1, 1] for null, an unknown entry or a
// texture that cannot be had); the four-number form stops after the
// right and bottom edges.
struct TPageEntry;
void GraphicsBuiltins_TextureResult(RValue& result, int64_t handle);
void GraphicsBuiltins_UVList(RValue& result, const TPageEntry* entry, int32_t count = 8);

// The vector sprites' anti-aliasing switch and its level 0..1, as
// draw_enable_swf_aa and draw_set_swf_aa_level keep them.
bool GraphicsBuiltins_VectorAntialias();
float GraphicsBuiltins_VectorAntialiasLevel();
