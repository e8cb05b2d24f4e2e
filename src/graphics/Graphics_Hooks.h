// What the OpenGL back end needs of units that are not built yet or live in
// higher subsystems.
//
// - The timing overlay of the application shell (its frame markers and its
//   pages) reaches the device through GraphicsOverlayHooks, which the shell
//   installs at start-up; every hook may be null (no overlay).
// - Vertex formats: a registry of formats by id (counter | 0x1000000). The
//   vertex-format built-ins register formats here; until they exist nothing
//   in a game registers one, and the batch treats every id as unregistered.
#pragma once

#include <cstdint>

struct GraphicsOverlayHooks {
    void (*init)() = nullptr;                                   // Overlay_Init
    void (*beginFrame)() = nullptr;                             // TimingBar_BeginFrame
    void (*endFrame)() = nullptr;                               // Overlay_EndFrame
    void (*barBegin)(uint32_t colour, const char* name) = nullptr;  // TimingBar_Begin
    void (*barEnd)() = nullptr;                                 // TimingBar_End
};
extern GraphicsOverlayHooks g_GraphicsOverlayHooks;

// The window layer's part of the device: the window-size graphics reset run
// by the device check (GraphicsResetM) and the swap interval (EnableVSync).
// Installed by the window layer; null until then (nothing happens).
struct GraphicsWindowHooks {
    void (*graphicsReset)() = nullptr;
    void (*enableVSync)(bool on) = nullptr;
};
extern GraphicsWindowHooks g_GraphicsWindowHooks;

// Element usage codes: 1 position, 2 colour, 3 normal, 4 texture coordinate;
// other codes feed no standard attribute.
struct VertexFormatElement {
    int32_t usage;
    int32_t components;
    uint32_t glType;   // GL_FLOAT, GL_UNSIGNED_BYTE, ...
    bool normalised;
    int32_t offset;
};

struct VertexFormat {
    int32_t id;
    int32_t byteSize;
    int32_t elementCount;
    VertexFormatElement elements[16];
};

// The format of an id, or null when none is registered under it.
const VertexFormat* VertexFormat_Find(int32_t id);
// Registers a copy; returns its id (the counter OR 0x1000000), or -1 when the
// element count is not 1..16.
int32_t VertexFormat_Register(const VertexFormatElement* elements, int32_t count, int32_t byteSize);
void VertexFormat_Delete(int32_t id);
void VertexFormat_DeleteAll();
