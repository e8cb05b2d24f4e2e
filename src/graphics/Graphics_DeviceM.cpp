/*
 * Runs the OpenGL device for the renderer: start-up and capability query, frame begin and end,
 * viewport and clears, the world/view/projection matrices, and a single vertex batch that gathers
 * vertices until something forces a draw. Callers reserve room with GR_Batch_Alloc and write
 * vertices into it; a change of primitive type, texture, layout, render state or shader flushes
 * the batch first. GR_Batch_Flush then draws through GR_DrawPrimitives, which picks a program and
 * points its attributes at the batch memory or the stream buffer. s_ready, set by GR_Device_Init
 * and cleared by GR_Device_Shutdown, gates almost every entry point, so calls made without a
 * device are dropped. Every matrix or state change flushes first, so vertices already batched draw
 * with the state they were written under.
 */
#include "graphics/Graphics_DeviceM.h"

#include <cmath>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Matrix.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DefaultShaders.h"
#include "graphics/Graphics_Hooks.h"
#include "graphics/Graphics_VertexFormat.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_StateApplyM.h"
#include "graphics/ShaderManagerM.h"
#include "graphics/Graphics_TextureLoader.h"
#include "graphics/TexturesM.h"
#include "vm/Script_Main.h"

// Filled by GR_Device_QueryCapabilities; its glslVersion is a heap copy owned here and freed on
// shutdown.
DeviceCaps g_DeviceCaps;
// Counts matrix changes; GR_Core_SetMatrix increments it after uploading, so a game shader records
// the value the counter is about to take.
uint32_t MatrixSerial = 0;
// Counts every flush of an open batch, including one that held no vertices.
int32_t g_BatchesDrawn = 0;
int32_t g_BatchReallocations = 0;

namespace {

bool s_ready = false;
bool s_inFrame = false;
bool s_quadClear = false;
// Starts true so GR_Device_LastFrameRoomPending reports false until some EndScene sees a
// non-negative room code.
bool s_lastFrameRoomCodeNegative = true;
bool s_vsync = false;
DeviceStartFlags s_startFlags;

// Filled with identity on first use; callers set only kinds up to MATRIX_WORLD, and the world-view
// and world-view-projection products are recomputed from them.
float s_matrices[MATRIX_COUNT][16];
bool s_matricesInitialised = false;

// The viewport exactly as the caller gave it, before any vertical flip, so GR_Device_GetViewport
// returns the caller's own values.
int s_vpX = 0, s_vpY = 0, s_vpW = 0, s_vpH = 0;

// type -1 means no open batch; capacity is in vertices (byteCapacity / stride), count is the
// number reserved so far, and join is the index of degenerate strip vertices still to be filled.
struct BatchState {
    int type = -1;
    PlatformTexture* texture = nullptr;
    int layout = 0;
    int stride = 0;
    int count = 0;
    int capacity = 0;
    int byteCapacity = 0;
    uint8_t* memory = nullptr;
    int join = 0;
    // A list in the stream object instead of memory, drawn in chunks.
    bool streamed = false;
    int chunk = 0;
};
BatchState s_batch;
// Created on the first streamed list and reused for every later one.
GLuint s_streamObject = 0;

// Indices 0, 5, 10 and 15 are exactly those with i % 5 == 0, the diagonal of a 4x4 matrix.
void SetIdentity(float* m)
{
    for (int i = 0; i < 16; i++)
        m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

void EnsureMatrices()
{
    if (s_matricesInitialised)
        return;
    for (auto& m : s_matrices)
        SetIdentity(m);
    s_matricesInitialised = true;
}

// Any unknown type draws as a triangle list.
GLenum PrimitiveMode(int type)
{
    switch (type) {
    case PT_PointList: return GL_POINTS;
    case PT_LineList: return GL_LINES;
    case PT_LineStrip: return GL_LINE_STRIP;
    case PT_TriangleList: return GL_TRIANGLES;
    case PT_TriangleStrip: return GL_TRIANGLE_STRIP;
    case PT_TriangleFan: return GL_TRIANGLE_FAN;
    default: return GL_TRIANGLES;
    }
}

// Byte size of one vertex of a layout; 0 for a vertex-format id that names no
// registered format.
int LayoutStride(int layout)
{
    // Layouts 16 and 24 are ids equal to their own stride; any other id without the format bit is
    // the 36-byte layout of position, normal, colour and texture coordinate.
    if (layout == 16 || layout == 24)
        return layout;
    if ((layout & kVertexFormatIdBit) != 0) {
        const VertexFormat* f = VertexFormat_Get(layout);
        return f != nullptr && f->byteSize > 0 ? f->byteSize : 0;
    }
    return 36;
}

// Fills the degenerate vertices left at the join index by the previous
// allocation: vertex J repeats the last vertex of the earlier strip, and the
// one or two after it repeat the first vertex of the new strip, which thus
// starts on an even index and keeps its winding.
void FillJoin()
{
    // Filling is deferred to the next strip allocation or to the flush, because the caller writes
    // the new strip's first vertex only after GR_Batch_Alloc returns.
    BatchState& b = s_batch;
    const int j = b.join;
    if (j <= 0)
        return;
    const size_t s = size_t(b.stride);
    uint8_t* m = b.memory;
    std::memcpy(m + size_t(j) * s, m + size_t(j - 1) * s, s);
    // Even j=6: vertex 6 copies 5 and vertex 7 copies 8. Odd j=7: vertex 7 copies 6, and 8 and 9
    // copy 10. Either way the new strip starts on an even index.
    if ((j & 1) == 0) {
        std::memcpy(m + size_t(j + 1) * s, m + size_t(j + 2) * s, s);
    } else {
        std::memcpy(m + size_t(j + 1) * s, m + size_t(j + 3) * s, s);
        std::memcpy(m + size_t(j + 2) * s, m + size_t(j + 3) * s, s);
    }
    b.join = 0;
}

// Profiling bars are optional hooks; without a hook these calls do nothing.
void BarBegin(uint32_t colour, const char* name)
{
    if (g_GraphicsOverlayHooks.barBegin != nullptr)
        g_GraphicsOverlayHooks.barBegin(colour, name);
}

void BarEnd()
{
    if (g_GraphicsOverlayHooks.barEnd != nullptr)
        g_GraphicsOverlayHooks.barEnd();
}

// Uploads all MATRIX_COUNT matrices as one array uniform to the current game shader; it is skipped
// when there is no program or the program has no matrix uniform.
void UploadGameShaderMatrices()
{
    ShaderProgram* p = ShaderManager_Get(ShaderManager_Current());
    if (p == nullptr || p->program < 0 || p->uMatrices == -1)
        return;
    // Uniform calls act on the bound program, so the shader is made current first.
    ShaderManager_UseProgram(GLuint(p->program));
    g_GL.UniformMatrix4fv(p->uMatrices, MATRIX_COUNT, GL_FALSE, &s_matrices[0][0]);
    p->matrixSerial = int64_t(MatrixSerial) + 1;  // the serial this change takes
}

// Clears by drawing a full-target quad: the current matrices and states are saved, the default
// program and identity matrices are forced, and a strip covering clip space at z = depth is drawn.
// Colour is written only for flag bit 0 (mask 15, all four channels) and depth only for bit 1,
// with the depth test off.
void ClearWithQuad(uint32_t colour, uint32_t flags, float depth)
{
    float world[16], view[16], projection[16], identity[16];
    std::memcpy(world, s_matrices[MATRIX_WORLD], sizeof world);
    std::memcpy(view, s_matrices[MATRIX_VIEW], sizeof view);
    std::memcpy(projection, s_matrices[MATRIX_PROJECTION], sizeof projection);
    RenderStateManager& rsm = g_RenderStateManager;
    rsm.PushStates();
    const int shader = ShaderManager_Current();
    ShaderManager_Request(-1);
    rsm.SetRenderState(RS_ZEnable, 0);
    rsm.SetRenderState(RS_AlphaBlendEnable, 0);
    rsm.SetRenderState(RS_AlphaTestEnable, 0);
    rsm.SetRenderState(RS_Lighting, 0);
    rsm.SetRenderState(RS_CullMode, 0);
    rsm.SetRenderState(RS_ColourWriteEnable, (flags & 1) != 0 ? 15u : 0u);
    rsm.SetRenderState(RS_ZWriteEnable, (flags & 2) != 0 ? 1u : 0u);
    SetIdentity(identity);
    GR_Core_SetMatrices(identity, identity, identity);
    // In strip order these corners make two triangles that cover the whole of clip space.
    static const float kCorners[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
    auto* v = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleStrip, nullptr, 16, 4));
    if (v != nullptr) {
        for (int i = 0; i < 4; i++) {
            const float xyz[3] = {kCorners[i][0], kCorners[i][1], depth};
            std::memcpy(v + i * 16, xyz, 12);
            // Layout 16 is 12 bytes of position followed by 4 colour bytes, stored low byte first.
            const uint8_t c[4] = {uint8_t(colour), uint8_t(colour >> 8), uint8_t(colour >> 16), uint8_t(colour >> 24)};
            std::memcpy(v + i * 16 + 12, c, 4);
        }
    }
    // Drawn here, while the forced states are still pushed; popping first would draw the quad with
    // the caller's states.
    GR_Batch_Flush();
    rsm.PopStates(false);
    // Restored through the setter so the derived products and the game shader matrices are
    // recomputed and uploaded again.
    GR_Core_SetMatrices(world, view, projection);
    ShaderManager_Request(shader);
}

}  // namespace

const DeviceStartFlags& GR_Device_StartFlags()
{
    return s_startFlags;
}

bool GR_Device_IsReady()
{
    return s_ready;
}

bool GR_Device_InFrame()
{
    return s_inFrame;
}

void GR_Device_SetQuadClear(bool on)
{
    s_quadClear = on;
}

// True when the last completed frame's room-code hook returned a non-negative value.
bool GR_Device_LastFrameRoomPending()
{
    return !s_lastFrameRoomCodeNegative;
}

// ---- initialisation --------------------------------------------------------

bool GR_Device_Init(int width, int height, uint32_t flags)
{
    // Matrices become identity before anything can read them, and s_ready is set before the GL
    // calls that follow.
    EnsureMatrices();
    s_ready = true;
    // Depth range and clear depth take doubles in desktop GL 2.1.
    g_GL.DepthRange(0.0, 1.0);
    g_GL.Enable(GL_SCISSOR_TEST);
    g_GL.Disable(GL_BLEND);
    g_GL.Disable(GL_CULL_FACE);
    g_GL.Disable(GL_STENCIL_TEST);
    g_GL.Disable(GL_DITHER);
    g_GL.DepthFunc(GL_LEQUAL);
    GR_Device_QueryCapabilities();
    if (!Display_CreateScreenTarget(width, height))
        return false;
    // Flag bit 0x8 selects texture interpolation and bit 0x10 keeps the aspect ratio.
    s_startFlags.textureInterpolation = (flags & 0x8) != 0;
    s_startFlags.keepAspect = (flags & 0x10) != 0;
    GR_DefaultTexture_Recreate();
    ShaderManager_Restore();
    DefaultShader_CreateAll();
    return true;
}

void GR_Device_QueryCapabilities()
{
    DeviceCaps& c = g_DeviceCaps;
    const char* version = reinterpret_cast<const char*>(g_GL.GetString(GL_VERSION));
    const char* vendor = reinterpret_cast<const char*>(g_GL.GetString(GL_VENDOR));
    g_pConsole->Output("OpenGL: version string %s\n", version != nullptr ? version : "");
    g_pConsole->Output("OpenGL: vendor string %s\n", vendor != nullptr ? vendor : "");
    GLint maxSize = 2048;
    g_GL.GetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    // maxSize keeps its 2048 seed only if the query leaves it unwritten.
    c.maxTextureSize = maxSize;

    const char* glsl = reinterpret_cast<const char*>(g_GL.GetString(GL_SHADING_LANGUAGE_VERSION));
    // The earlier copy is freed first, so querying again does not leak; without a GLSL string the
    // version is stored as "0".
    KILN_FREE(c.glslVersion);
    if (glsl != nullptr) {
        g_pConsole->Output("OpenGL GLSL: version string %s\n", glsl);
    } else {
        g_pConsole->Output("Error finding GLSL version, using 0\n");
        glsl = "0";
    }
    const size_t n = std::strlen(glsl);
    c.glslVersion = static_cast<char*>(KILN_ALLOC(n + 1, false));
    std::memcpy(c.glslVersion, glsl, n + 1);

    // Only the three ES version strings are recognised; any other string leaves class 1, minor 0,
    // which turns on neither buffer objects nor NPOT. For example, "OpenGL ES 2.0" gives class 2
    // and so enables both.
    c.versionClass = 1;
    c.versionMinor = 0;
    if (version != nullptr) {
        if (std::strstr(version, "OpenGL ES-CM 1.1") != nullptr) {
            c.versionClass = 1;
            c.versionMinor = 1;
        } else if (std::strstr(version, "OpenGL ES 2.0") != nullptr) {
            c.versionClass = 2;
            c.versionMinor = 0;
        } else if (std::strstr(version, "OpenGL ES 3.2") != nullptr) {
            c.versionClass = 3;
            c.versionMinor = 2;
        }
    }
    if (c.versionClass > 1 || c.versionMinor >= 1) {
        c.vertexBufferObjects = true;
        g_pConsole->Output("OpenGL: VBOs supported\n");
        if (c.versionClass >= 2) {
            c.nonPowerOfTwo = true;
            g_pConsole->Output("OpenGL: Non-power-of-two textures supported\n");
        }
    }

    const char* ext = reinterpret_cast<const char*>(g_GL.GetString(GL_EXTENSIONS));
    if (ext == nullptr)
        return;
    if (std::strstr(ext, "GL_OES_depth24") != nullptr) {
        c.depth24 = true;
        g_pConsole->Output("OpenGL: 24bit depth supported\n");
    }
    if (std::strstr(ext, "GL_OES_packed_depth_stencil") != nullptr) {
        c.packedDepthStencil = true;
        g_pConsole->Output("OpenGL: packed 24bit depth/8bit stencil supported\n");
    }
    if (std::strstr(ext, "GL_OES_stencil8") != nullptr) {
        c.separateStencil8 = true;
        g_pConsole->Output("OpenGL: seperate 8bit stencil supported\n");
    }
    if (std::strstr(ext, "GL_EXT_texture_filter_anisotropic") != nullptr) {
        // Pending errors are drained first, so the GetError after TexParameterf reports only that
        // call.
        while (g_GL.GetError() != GL_NO_ERROR) {
        }
        // A throwaway texture tests whether the anisotropy parameter is accepted.
        GLuint probe = 0;
        g_GL.GenTextures(1, &probe);
        g_GL.BindTexture(GL_TEXTURE_2D, probe);
        g_GL.TexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 1.0f);
        if (g_GL.GetError() == GL_NO_ERROR) {
            c.anisotropic = true;
            GLint maxAniso = 1;
            g_GL.GetIntegerv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &maxAniso);
            c.maxAnisotropy = maxAniso;
            g_pConsole->Output("Anisotropic filtering supported, max aniso %d\n", int(maxAniso));
        }
        g_GL.BindTexture(GL_TEXTURE_2D, 0);
        g_GL.DeleteTextures(1, &probe);
        // The probe changed the GL texture binding behind the texture cache, so the active unit is
        // marked for rebinding.
        GR_MarkStageDirty(GR_Texture_ActiveUnit());
    }
    if (std::strstr(ext, "GL_OES_texture_npot") != nullptr) {
        c.nonPowerOfTwo = true;
        g_pConsole->Output("OpenGL: Non-power-of-two textures supported (through extension)\n");
    }
}

// The reset hook, if any, is called, and the device always reports success.
bool GR_Device_CheckReset()
{
    if (g_GraphicsWindowHooks.graphicsReset != nullptr)
        g_GraphicsWindowHooks.graphicsReset();
    return true;
}

void GR_Device_SetVSync(bool on)
{
    s_vsync = on;
    if (g_GraphicsWindowHooks.enableVSync != nullptr)
        g_GraphicsWindowHooks.enableVSync(on);
}

void GR_Device_SetAntialias(int level)
{
}

// ---- frames ----------------------------------------------------------------

void GR_Device_BeginScene()
{
    // Nested BeginScene calls and calls made before initialisation are ignored.
    if (s_inFrame || !s_ready)
        return;
    s_inFrame = true;
    if (g_GraphicsOverlayHooks.beginFrame != nullptr)
        g_GraphicsOverlayHooks.beginFrame();
    GR_DefaultTexture_BindActiveStage();
}

void GR_Device_EndScene()
{
    if (!s_inFrame)
        return;
    if (g_GraphicsOverlayHooks.endFrame != nullptr)
        g_GraphicsOverlayHooks.endFrame();
    if (s_ready) {
        // The batch is drawn before the frame closes, so no vertices carry over into the next
        // frame.
        GR_Batch_Flush();
        GR_Batch_Reset();
        GR_Texture_SelectUnit(0);
        const int32_t code = g_ScriptHooks.newRoomCode != nullptr ? g_ScriptHooks.newRoomCode() : -1;
        s_lastFrameRoomCodeNegative = code < 0;
    }
    s_inFrame = false;
}

bool GR_Device_Present()
{
    return true;
}

void GR_Device_SetViewport(int x, int y, int w, int h)
{
    s_vpX = x;
    s_vpY = y;
    s_vpW = w;
    s_vpH = h;
    if (!s_ready)
        return;
    // With TargetYFlip set, y is converted to a bottom-left origin: a window 600 high with y=100
    // and h=200 gives 600-100-200 = 300.
    if (TargetYFlip == 1)
        y = Window_GetHeight() - y - h;
    g_GL.Enable(GL_SCISSOR_TEST);
    g_GL.Viewport(x, y, w, h);
    // The scissor tracks the viewport, so draws are clipped to it.
    g_GL.Scissor(x, y, w, h);
}

void GR_Device_GetViewport(int* x, int* y, int* w, int* h)
{
    *x = s_vpX;
    *y = s_vpY;
    *w = s_vpW;
    *h = s_vpH;
}

void GR_Device_SetTargetSizeFromWindow()
{
    if (g_GraphicsOverlayHooks.init != nullptr)
        g_GraphicsOverlayHooks.init();
    GR_SetTargetSize(Window_GetWidth(), Window_GetHeight());
}

void GR_Device_Clear(uint32_t colour, int stencil, uint32_t flags, float depth)
{
    // Flag bit 0 clears colour and bit 1 clears depth and stencil; with no flag set nothing
    // happens.
    if (flags == 0 || !s_ready)
        return;
    // Batched vertices are drawn before the target is cleared under them.
    GR_Batch_Flush();
    if (s_quadClear) {
        ClearWithQuad(colour, flags, depth);
        return;
    }
    RenderStateManager& rsm = g_RenderStateManager;
    // glClear obeys the write masks, so colour, depth and stencil writes are forced on and flushed
    // to GL before the clear, then the caller's states are restored.
    rsm.PushStates();
    rsm.SetRenderState(RS_ColourWriteEnable, 15);
    rsm.SetRenderState(RS_AlphaBlendEnable, 0);
    rsm.SetRenderState(RS_StencilWriteMask, 0xFFFFFFFFu);
    rsm.SetRenderState(RS_ZWriteEnable, 1);
    rsm.SetRenderState(RS_StencilEnable, 1);
    GLbitfield mask = 0;
    if (flags & 1) {
        // The colour is unpacked as red in the low byte through alpha in the high byte, each
        // divided by 255.
        g_GL.ClearColor(float(colour & 0xFF) / 255.0f, float((colour >> 8) & 0xFF) / 255.0f,
                        float((colour >> 16) & 0xFF) / 255.0f, float((colour >> 24) & 0xFF) / 255.0f);
        mask |= GL_COLOR_BUFFER_BIT;
    }
    if (flags & 2) {
        g_GL.ClearDepth(double(depth));
        g_GL.ClearStencil(stencil);
        mask |= GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT;
    }
    rsm.Flush();
    BarBegin(0xFF808080u, "Clear");
    // The whole target is cleared with the scissor off only when the viewport
    // covers it exactly; otherwise the clear stays inside the viewport.
    const bool full = s_vpX == 0 && s_vpY == 0 && s_vpW == GR_TargetWidth() && s_vpH == GR_TargetHeight();
    if (full) {
        g_GL.Disable(GL_SCISSOR_TEST);
        g_GL.Clear(mask);
        g_GL.Enable(GL_SCISSOR_TEST);
    } else {
        g_GL.Clear(mask);
    }
    BarEnd();
    rsm.PopStates(false);
}

void GR_Device_Shutdown()
{
    // Batched vertices are drawn first, while the GL objects they use still exist.
    GR_Batch_Flush();
    Display_FreeScreenTarget();
    ShaderManager_ReleaseGL();
    GR_DefaultTexture_Free();
    PlatformTexture_FreeAll();
    ShaderManager_DestroyAll();
    DefaultShader_ResetHandles();
    GR_Batch_Free();
    RenderTarget_Reset();
    ShaderManager_ResetCache();
    KILN_FREE(g_DeviceCaps.glslVersion);
    g_DeviceCaps.glslVersion = nullptr;
    s_ready = false;
    s_inFrame = false;
}

// ---- matrices --------------------------------------------------------------

void GR_Core_GetMatrix(int kind, float* out16)
{
    // Works before initialisation, returning identity; 64 bytes is the 16 floats of one matrix.
    EnsureMatrices();
    if (kind < 0 || kind >= MATRIX_COUNT || out16 == nullptr)
        return;
    std::memcpy(out16, s_matrices[kind], 64);
}

void GR_Core_SetMatrix(int kind, const float* m16)
{
    // Only kinds up to MATRIX_WORLD are settable; the derived products cannot be written directly.
    if (!s_ready || kind < 0 || kind > MATRIX_WORLD || m16 == nullptr)
        return;
    // The flush draws vertices already batched with the old matrix.
    GR_Batch_Flush();
    std::memcpy(s_matrices[kind], m16, 64);
    // A projection change leaves world-view unchanged, so only the final product is recomputed;
    // the cull mode is reapplied on every projection change.
    if (kind == MATRIX_PROJECTION) {
        Matrix_Multiply(s_matrices[MATRIX_WORLD_VIEW_PROJECTION], s_matrices[MATRIX_WORLD_VIEW],
                        s_matrices[MATRIX_PROJECTION]);
        GR_ReapplyCullMode();
    } else {
        Matrix_Multiply(s_matrices[MATRIX_WORLD_VIEW], s_matrices[MATRIX_WORLD], s_matrices[MATRIX_VIEW]);
        Matrix_Multiply(s_matrices[MATRIX_WORLD_VIEW_PROJECTION], s_matrices[MATRIX_WORLD_VIEW],
                        s_matrices[MATRIX_PROJECTION]);
    }
    UploadGameShaderMatrices();
    MatrixSerial++;
}

// A null argument leaves that matrix unchanged; each non-null one flushes and uploads separately.
void GR_Core_SetMatrices(const float* world, const float* view, const float* projection)
{
    if (world != nullptr)
        GR_Core_SetMatrix(MATRIX_WORLD, world);
    if (view != nullptr)
        GR_Core_SetMatrix(MATRIX_VIEW, view);
    if (projection != nullptr)
        GR_Core_SetMatrix(MATRIX_PROJECTION, projection);
}

const float* GR_Device_Matrices()
{
    EnsureMatrices();
    return &s_matrices[0][0];
}

// ---- the batch -------------------------------------------------------------

void* GR_Batch_Alloc(int type, PlatformTexture* texture, int layout, int count)
{
    if (!s_ready || count < 0)
        return nullptr;
    BatchState& b = s_batch;
    int base = b.count;
    // The batch restarts on a new type, texture or layout, and for line strips and fans, which
    // cannot be joined. It also restarts after a streamed list, when fewer than three spare
    // vertices would remain for a strip join, or when a state or shader change is pending, since
    // the flush applies those changes.
    const bool restart = type != b.type || texture != b.texture || layout != b.layout || type == PT_LineStrip ||
                         type == PT_TriangleFan || b.streamed || b.count + count > b.capacity - 3 ||
                         g_RenderStateManager.AnyDirty() || ShaderManager_ChangePending();
    if (restart) {
        // Taken before the flush, which zeroes count.
        const int before = b.streamed ? 0 : b.count;  // a streamed list never filled the block
        GR_Batch_Flush();
        const int stride = LayoutStride(layout);
        if (stride == 0) {
            // The caller cannot know how many bytes a vertex of a missing
            // format takes, so it gets no room and the vertices are skipped.
            g_pConsole->Output("Invalid vertex format: 0x%x\n", unsigned(layout));
            return nullptr;
        }
        b.type = type;
        b.texture = texture;
        b.layout = layout;
        b.stride = stride;
        // The capacity is recomputed because the new layout may have a different stride.
        b.capacity = b.byteCapacity / stride;
        // A batch that overflowed grows so that it fits whole next time (up
        // to the largest batch callers submit). The overflow test is the one
        // that restarted the batch: with the capacity itself an allocation
        // landing in the last three vertices would never grow the batch.
        const bool overflowed = before + count > b.capacity - 3;
        // After a restart b.count is 0, so base affects only the size reserved below. Example:
        // capacity 100 with stride 16, 90 batched, 20 more: 110 > 97, so base = 90 and the block
        // grows to fit 113 vertices, while the new vertices still start at offset 0.
        base = (overflowed && before + count <= GR_Batch_MaxVertices()) ? before : 0;
    }
    // The previous strip's join can be filled now, because its following vertices were written
    // after the last call.
    if (type == PT_TriangleStrip && b.join > 0)
        FillJoin();
    if (type == PT_TriangleStrip && b.count > 0) {
        const int j = b.count;
        // Two degenerate vertices after an even count and three after an odd one, so the appended
        // strip starts on an even index: count 7 becomes 10.
        b.count += (j & 1) == 0 ? 2 : 3;
        b.join = j;
    }
    if (!restart || b.count > 0)
        base = b.count;
    // After a restart the room includes the three vertices the overflow test
    // keeps free, so the regrown batch really takes the same load next time.
    const size_t margin = restart ? 3 : 0;
    const size_t needed = (size_t(base) + size_t(count) + margin) * size_t(b.stride);
    if (needed > size_t(b.byteCapacity)) {
        // Grows to the next power of two at least needed, for example 1808 bytes becomes 2048.
        // b.memory may change here, so a pointer from an earlier call must not be written after
        // this call.
        size_t cap = 1;
        while (cap < needed)
            cap <<= 1;
        b.memory = static_cast<uint8_t*>(KILN_REALLOC(b.memory, cap));
        b.byteCapacity = int(cap);
        b.capacity = b.byteCapacity / b.stride;
        g_BatchReallocations++;
    }
    void* out = b.memory + size_t(b.count) * size_t(b.stride);
    b.count += count;
    return out;
}

bool GR_Batch_Stream(int type, PlatformTexture* texture, int layout, const void* data, int count, int chunk)
{
    // Returns false when streaming cannot be used, so the caller can fall back to GR_Batch_Alloc.
    // For an invalid format it returns true, meaning the list was consumed without being drawn.
    if (!s_ready || !g_DeviceCaps.vertexBufferObjects || count <= 0 || chunk <= 0)
        return false;
    GR_Batch_Flush();
    const int stride = LayoutStride(layout);
    if (stride == 0) {
        g_pConsole->Output("Invalid vertex format: 0x%x\n", unsigned(layout));
        return true;
    }
    if (s_streamObject == 0)
        g_GL.GenBuffers(1, &s_streamObject);
    g_GL.BindBuffer(GL_ARRAY_BUFFER, s_streamObject);
    // The byte size is computed in 64 bits so a large count times the stride does not overflow
    // int.
    g_GL.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(int64_t(count) * stride), data, GL_STREAM_DRAW);
    g_GL.BindBuffer(GL_ARRAY_BUFFER, 0);
    BatchState& b = s_batch;
    b.type = type;
    b.texture = texture;
    b.layout = layout;
    b.stride = stride;
    b.count = count;
    b.join = 0;
    // Marking the batch streamed makes the next Alloc restart and the next Flush draw from the
    // buffer in chunks.
    b.streamed = true;
    b.chunk = chunk;
    return true;
}

void GR_Batch_Unreserve(int count)
{
    if (count <= 0 || s_batch.streamed)
        return;
    // Gives back unused vertices at the end of the reservation, clamping at zero; it does nothing
    // for a streamed list.
    s_batch.count = count > s_batch.count ? 0 : s_batch.count - count;
}

// A negative stage stops the flush from binding the batch texture.
int g_BatchBaseStage = 0;

void GR_Batch_Flush()
{
    BatchState& b = s_batch;
    if (b.type >= 0) {
        // Degenerate join vertices are filled before drawing so the strip never reads unwritten
        // memory.
        if (b.join > 0)
            FillJoin();
        if (g_BatchBaseStage >= 0)
            GR_Texture_SetStage(g_BatchBaseStage, b.texture);
        if (b.count != 0 && s_ready && b.streamed) {
            // With the object bound the pointers are offsets into it.
            g_GL.BindBuffer(GL_ARRAY_BUFFER, s_streamObject);
            // Example: 250 vertices in chunks of 100 draw 100, 100 and 50 vertices, starting at
            // byte offsets 0, 100*stride and 200*stride.
            for (int first = 0; first < b.count; first += b.chunk) {
                const int n = b.count - first < b.chunk ? b.count - first : b.chunk;
                GR_DrawPrimitives(b.type, n, reinterpret_cast<const void*>(size_t(first) * size_t(b.stride)),
                                  b.layout);
            }
            g_GL.BindBuffer(GL_ARRAY_BUFFER, 0);
        } else if (b.count != 0 && s_ready) {
            GR_DrawPrimitives(b.type, b.count, b.memory, b.layout);
        }
        b.type = -1;
        b.count = 0;
        b.join = 0;
        b.streamed = false;
        g_BatchesDrawn++;
    }
    if (!s_ready)
        return;
    // Pending render states and shader changes are applied here, after the old vertices are drawn,
    // which is why GR_Batch_Alloc restarts the batch when either is pending.
    g_RenderStateManager.Flush();
    ShaderManager_ApplyPending();
}

// Drops the batch without drawing; the memory block is kept for reuse.
void GR_Batch_Reset()
{
    s_batch.type = -1;
    s_batch.count = 0;
    s_batch.join = 0;
    s_batch.streamed = false;
}

void GR_Batch_Free()
{
    KILN_FREE(s_batch.memory);
    s_batch = BatchState();
    // The buffer is deleted through GL only while the device is ready; otherwise only the handle
    // is cleared.
    if (s_streamObject != 0 && s_ready)
        g_GL.DeleteBuffers(1, &s_streamObject);
    s_streamObject = 0;
}

// Keeps a flush from binding a texture that has been released.
void GR_Batch_ForgetTexture(PlatformTexture* tex)
{
    if (s_batch.texture == tex)
        s_batch.texture = nullptr;
}

BatchInfo GR_Batch_Info()
{
    const BatchState& b = s_batch;
    // memory is reported as null for a streamed list, whose vertices live in the buffer object.
    return {b.type,  b.texture,      b.layout, b.stride, b.count, b.capacity, b.byteCapacity,
            b.join,  b.streamed ? nullptr : b.memory, b.streamed, b.chunk};
}

void GR_DrawPrimitives(int type, int count, const void* memory, int layout)
{
    if (!s_ready)
        return;
    const GLenum mode = PrimitiveMode(type);
    ShaderProgram* p = GR_Batch_SelectProgram(layout);
    // No program means the draw is skipped, but the arrays are still disabled.
    if (p == nullptr) {
        GR_DisableAttribArrays();
        return;
    }
    // With a buffer object bound (memory null) the pointers are offsets into it.
    const uintptr_t mem = reinterpret_cast<uintptr_t>(memory);
    // Attributes the program does not declare (location -1) are left unset.
    auto pointer = [&](GLint loc, GLint size, GLenum glType, bool normalised, int stride, int offset) {
        if (loc != -1)
            g_GL.VertexAttribPointer(GLuint(loc), size, glType, normalised ? GL_TRUE : GL_FALSE, stride,
                                     reinterpret_cast<const void*>(mem + uintptr_t(offset)));
    };
    if (layout == 16) {
        pointer(p->attrPosition, 3, GL_FLOAT, false, 16, 0);
        pointer(p->attrColour, 4, GL_UNSIGNED_BYTE, true, 16, 12);
    } else if (layout == 24) {
        // Layout 24 stores the texture coordinate at 0, colour at 8 and position at 12, within 24
        // bytes.
        pointer(p->attrPosition, 3, GL_FLOAT, false, 24, 12);
        pointer(p->attrColour, 4, GL_UNSIGNED_BYTE, true, 24, 8);
        pointer(p->attrTexCoord, 2, GL_FLOAT, false, 24, 0);
    } else if ((layout & kVertexFormatIdBit) != 0) {
        const VertexFormat* f = VertexFormat_Get(layout);
        if (f == nullptr) {
            // Deleted after its vertices were batched: nothing describes them.
            GR_DisableAttribArrays();
            return;
        }
        auto element = [&](GLint loc, int e) {
            const VertexElementGL& g = f->gl[e];
            pointer(loc, g.components, g.glType, g.normalised != 0, f->byteSize, f->elements[e].offset);
        };
        if (!p->namedLocation.empty()) {
            // Named attributes take the element of their usage and ordinal.
            for (size_t a = 0; a < p->namedLocation.size(); a++) {
                if (p->namedLocation[a] < 0)
                    continue;
                for (int e = 0; e < f->elementCount; e++) {
                    // The first element whose usage and ordinal both match is used; a named
                    // attribute with no matching element stays unset.
                    if (f->elements[e].usage == p->namedUsage[a] && f->gl[e].ordinal == p->namedOrdinal[a]) {
                        element(p->namedLocation[a], e);
                        break;
                    }
                }
            }
        } else {
            // Walking backwards means that when two elements share a usage, the lower-index one is
            // set last and so is the one drawn.
            for (int e = f->elementCount - 1; e >= 0; e--) {
                GLint loc = -1;
                switch (f->elements[e].usage) {
                case 1: loc = p->attrPosition; break;
                case 2: loc = p->attrColour; break;
                case 3: loc = p->attrNormal; break;
                case 4: loc = p->attrTexCoord; break;
                default: break;
                }
                element(loc, e);
            }
        }
    } else {
        pointer(p->attrPosition, 3, GL_FLOAT, false, 36, 0);
        pointer(p->attrNormal, 3, GL_FLOAT, false, 36, 12);
        pointer(p->attrColour, 4, GL_UNSIGNED_BYTE, true, 36, 24);
        pointer(p->attrTexCoord, 2, GL_FLOAT, false, 36, 28);
    }
    // Texture stages are rebound only up to the program's sampler count.
    GR_Texture_RebindDirtyStages(int(p->samplers.size()));
    g_GL.DrawArrays(mode, 0, count);
    // Arrays are disabled after each draw so the next program starts with none enabled.
    GR_DisableAttribArrays();
}

// ---- start-up --------------------------------------------------------------

bool Graphics_InitDevice(GLProcLoader loader, int width, int height, uint32_t flags)
{
    // A caller-supplied loader takes priority over loading from the GL library.
    const bool loaded = loader != nullptr ? GL_LoadFunctions(loader) : GL_LoadFunctionsFromLibrary();
    if (!loaded) {
        g_pConsole->Output("Graphics_InitDevice: OpenGL entry points missing\n");
        return false;
    }
    Display_SetClientSize(width, height);
    // Render targets and the shader cache are reset before GR_Core_Init.
    RenderTarget_Reset();
    ShaderManager_ResetCache();
    return GR_Core_Init(width, height, flags);
}

void Graphics_ShutdownDevice()
{
    GR_Core_End();
    // Device teardown runs only if initialisation completed.
    if (s_ready)
        GR_Device_Shutdown();
}
