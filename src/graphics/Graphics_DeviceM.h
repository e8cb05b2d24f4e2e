// The OpenGL device and its vertex batch.
//
// The device is shaped like a Direct3D 9 device: numbered render and sampler
// states (through the render state manager), world, view and projection
// matrices with row-vector products, primitives by type code 1..6. It owns
// the fixed GL state its programs read and funnels every draw through one
// vertex batch.
//
// Batch invariants: the batch holds vertices of one primitive type, one base
// texture and one layout, written in place by callers (GR_Batch_Alloc returns
// room inside the batch). It is drawn and emptied (GR_Batch_Flush) before any
// change of type, texture or layout, before it would overflow, while any
// render state is dirty, while a program change is pending, and before any
// operation that must see finished pixels (matrix changes, clears, render
// target changes, read-backs, uniform updates); so vertices are always drawn
// with the states in force when they were written. Triangle strips merge
// through degenerate joins; line strips and fans never merge. The memory block
// grows by powers of two and never shrinks.
//
// A long list handed over whole (GR_Batch_Stream) skips the memory block: its
// bytes go to the device's stream buffer object at once, in one upload, and
// the batch then holds that draw alone until its flush draws it from the
// object.
//
// Every operation returns at once while the device is not ready. Main thread
// only. The window layer makes the GL context current and fills the GL table
// (GL_Functions.h) before Graphics_InitDevice runs.
#pragma once

#include <cstdint>
#include <cstring>

#include "graphics/GL_Functions.h"

struct PlatformTexture;

// VertexLayout: 16 {x, y, z, colour}, 24 {u, v, colour, x, y, z},
// 36 {x, y, z, nx, ny, nz, colour, u, v}, or a vertex-format id
// (counter | 0x1000000). Colours are bytes R, G, B, A.
constexpr int kVertexFormatIdBit = 0x1000000;
// PrimitiveType: 1 point list, 2 line list, 3 line strip, 4 triangle list,
// 5 triangle strip, 6 triangle fan.
enum PrimitiveType : int {
    PT_PointList = 1,
    PT_LineList = 2,
    PT_LineStrip = 3,
    PT_TriangleList = 4,
    PT_TriangleStrip = 5,
    PT_TriangleFan = 6,
};

enum MatrixKind : int {
    MATRIX_VIEW = 0,
    MATRIX_PROJECTION = 1,
    MATRIX_WORLD = 2,
    MATRIX_WORLD_VIEW = 3,
    MATRIX_WORLD_VIEW_PROJECTION = 4,
    MATRIX_COUNT = 5,
};

struct DeviceCaps {
    bool vertexBufferObjects = true;
    bool nonPowerOfTwo = true;
    bool depth24 = true;
    bool packedDepthStencil = true;
    bool separateStencil8 = false;
    bool depthStencilAttachment = true;
    bool lodClamps = true;
    bool lodBias = true;
    bool anisotropic = false;
    int maxAnisotropy = 1;
    int maxTextureSize = 2048;
    char* glslVersion = nullptr;  // owned copy
    int versionClass = 1, versionMinor = 0;
};
extern DeviceCaps g_DeviceCaps;

// Bits of the flags word given to GR_Device_Init that the device keeps.
struct DeviceStartFlags {
    bool textureInterpolation = false;  // bit 3
    bool keepAspect = false;            // bit 4
};
const DeviceStartFlags& GR_Device_StartFlags();

bool GR_Device_IsReady();
bool GR_Device_InFrame();
bool GR_Device_Init(int width, int height, uint32_t flags);
void GR_Device_QueryCapabilities();
bool GR_Device_CheckReset();
void GR_Device_BeginScene();
void GR_Device_EndScene();
bool GR_Device_Present();
void GR_Device_SetViewport(int x, int y, int w, int h);
void GR_Device_GetViewport(int* x, int* y, int* w, int* h);
void GR_Device_SetTargetSizeFromWindow();
// colour: ARGB word (alpha in the top byte); flags: bit 0 colour, bit 1 depth
// and stencil.
void GR_Device_Clear(uint32_t colour, int stencil, uint32_t flags, float depth);
void GR_Device_Shutdown();
void GR_Device_SetVSync(bool on);
void GR_Device_SetAntialias(int level);
// The "-intel" quad clear instead of glClear.
void GR_Device_SetQuadClear(bool on);
// Whether the last frame end found a room change pending (the main loop then
// skips the swap).
bool GR_Device_LastFrameRoomPending();

void GR_Core_GetMatrix(int kind, float* out16);
void GR_Core_SetMatrix(int kind, const float* m16);
void GR_Core_SetMatrices(const float* world, const float* view, const float* projection);
extern uint32_t MatrixSerial;
const float* GR_Device_Matrices();  // 5 x 16 floats, by MatrixKind

// The batch. GR_Batch_Alloc returns room for count vertices of the layout
// inside the batch, which the caller fills before its next batch call. A
// vertex-format id that names no registered format prints "Invalid vertex
// format: 0x%x\n" and returns null (the caller skips its vertices); so does
// any call before the device is ready.
void* GR_Batch_Alloc(int type, PlatformTexture* texture, int layout, int count);
// Writes one vertex of layout 24 ({u, v, colour, x, y, z}) at p.
inline void GR_PutVertex24(uint8_t* p, float u, float v, uint32_t colour, float x, float y, float z)
{
    std::memcpy(p + 0, &u, 4);
    std::memcpy(p + 4, &v, 4);
    std::memcpy(p + 8, &colour, 4);
    std::memcpy(p + 12, &x, 4);
    std::memcpy(p + 16, &y, 4);
    std::memcpy(p + 20, &z, 4);
}
// Hands the batch count vertices of one point, line or triangle list laid out
// in the layout at data: the batch is flushed, the bytes are uploaded to the
// stream buffer object (GL orphaning: glBufferData with the bytes, so a
// draw still reading the previous content is not waited for) and the next
// flush draws them from there in draws of at most chunk vertices. False,
// with nothing done, when the device has no buffer objects (the caller goes
// through GR_Batch_Alloc).
bool GR_Batch_Stream(int type, PlatformTexture* texture, int layout, const void* data, int count, int chunk);
void GR_Batch_Unreserve(int count);
void GR_Batch_Flush();
// The texture stage the flush binds the batch's texture on: 0 without a game
// shader, the game shader's kl_BaseTexture stage, or -1 when the game shader
// has no such sampler (nothing is bound then).
extern int g_BatchBaseStage;
inline int GR_Batch_MaxVertices() { return 16384; }
inline int GR_Batch_MaxBytes() { return 589824; }
inline bool GR_Batch_FrozenBuffersSupported() { return true; }
void GR_Batch_Reset();
void GR_DrawPrimitives(int type, int count, const void* memory, int layout);
// Frees the batch block (shutdown).
void GR_Batch_Free();

// Introspection for the timing overlay and for tests.
struct BatchInfo {
    int type;
    PlatformTexture* texture;
    int layout;
    int stride;
    int count;
    int capacity;
    int byteCapacity;
    int joinIndex;
    const uint8_t* memory;  // null while the batch holds a streamed list
    bool streamed;
    int chunk;              // of a streamed list
};
BatchInfo GR_Batch_Info();
// Called when a platform texture is freed: the batch then draws its vertices
// with the default texture.
void GR_Batch_ForgetTexture(PlatformTexture* tex);
extern int32_t g_BatchesDrawn;
extern int32_t g_BatchReallocations;

// Start-up routine of the graphics subsystem, run once the window and its GL
// context exist: fills the GL table through the window layer's loader (or
// from the GL library when loader is null), takes the client size, and
// initialises the device with the back-buffer size and the start-up flags,
// then brings every state, the matrices, the viewport and the 2D view to
// their start values and clears the window. False when the GL table or the
// device cannot be made.
bool Graphics_InitDevice(GLProcLoader loader, int width, int height, uint32_t flags);
// Shutdown counterpart (module end list).
void Graphics_ShutdownDevice();
