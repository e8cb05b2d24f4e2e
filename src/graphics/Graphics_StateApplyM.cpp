/*
 * Turns render-state and sampler-state codes into GL calls. Alpha test, fog and lighting are only
 * stored in g_FixedState for shader uploads to read. Blend and stencil parts are stored there too,
 * because GL takes them in groups. Sampler states are stored per stage and reach a texture through
 * PlatformTexture_ApplySampler, which compares each value with the copy cached in the texture and
 * skips a texture whose serial matches g_SamplerSerial. Nothing is sent before the device is
 * ready.
 */
#include "graphics/Graphics_StateApplyM.h"

#include "graphics/GL_Functions.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/TexturesM.h"

// Values kept for shaders and for the grouped blend and stencil calls.
GR_FixedState g_FixedState;
// Sampler values for each of the 8 texture stages that the range checks allow.
GR_StageSampler g_StageSampler[8];
// Bumped on every sampler change. A texture whose recorded serial equals it has already been sent
// every sampler value.
uint32_t g_SamplerSerial = 0;

// Codes 1 to 11 map to GL blend factors; any other code gives GL_ZERO.
GLenum GR_BlendFactorColour(uint32_t code)
{
    switch (code) {
    case 1: return GL_ZERO;
    case 2: return GL_ONE;
    case 3: return GL_SRC_COLOR;
    case 4: return GL_ONE_MINUS_SRC_COLOR;
    case 5: return GL_SRC_ALPHA;
    case 6: return GL_ONE_MINUS_SRC_ALPHA;
    case 7: return GL_DST_ALPHA;
    case 8: return GL_ONE_MINUS_DST_ALPHA;
    case 9: return GL_DST_COLOR;
    case 10: return GL_ONE_MINUS_DST_COLOR;
    case 11: return GL_SRC_ALPHA_SATURATE;
    default: return GL_ZERO;
    }
}

// The colour-based codes 3, 4, 9 and 10 become their alpha counterparts; for example, code 3
// (source colour) gives GL_SRC_ALPHA. The remaining codes map as they do for colour.
GLenum GR_BlendFactorAlpha(uint32_t code)
{
    switch (code) {
    case 3: return GL_SRC_ALPHA;
    case 4: return GL_ONE_MINUS_SRC_ALPHA;
    case 9: return GL_DST_ALPHA;
    case 10: return GL_ONE_MINUS_DST_ALPHA;
    default: return GR_BlendFactorColour(code);
    }
}

// Code 8 and any unknown code give GL_ALWAYS.
GLenum GR_CompareFunc(uint32_t code)
{
    switch (code) {
    case 1: return GL_NEVER;
    case 2: return GL_LESS;
    case 3: return GL_EQUAL;
    case 4: return GL_LEQUAL;
    case 5: return GL_GREATER;
    case 6: return GL_NOTEQUAL;
    case 7: return GL_GEQUAL;
    default: return GL_ALWAYS;
    }
}

// Any unknown code gives GL_KEEP.
GLenum GR_StencilOperation(uint32_t code)
{
    switch (code) {
    case 1: return GL_KEEP;
    case 2: return GL_ZERO;
    case 3: return GL_REPLACE;
    case 4: return GL_INCR;
    case 5: return GL_DECR;
    case 6: return GL_INVERT;
    case 7: return GL_INCR;  // saturating, like 4
    case 8: return GL_DECR;
    default: return GL_KEEP;
    }
}

namespace {

void SendBlend()
{
    const GR_FixedState& s = g_FixedState;
    // GL sets all four factors at once, so each blend change resends the other three from
    // g_FixedState.
    g_GL.BlendFuncSeparate(s.srcColour, s.dstColour, s.srcAlpha, s.dstAlpha);
}

void SendStencilFunc()
{
    const GR_FixedState& s = g_FixedState;
    // GL takes the function, reference and read mask together, so a change to any of them resends
    // all three.
    g_GL.StencilFunc(GR_CompareFunc(s.stencilFunc), s.stencilRef, s.stencilReadMask);
}

void SendStencilOp()
{
    const GR_FixedState& s = g_FixedState;
    g_GL.StencilOp(GR_StencilOperation(s.stencilFail), GR_StencilOperation(s.stencilZFail),
                   GR_StencilOperation(s.stencilPass));
}

void SetCap(GLenum cap, bool on)
{
    if (on)
        g_GL.Enable(cap);
    else
        g_GL.Disable(cap);
}

// Modes 1 and 2 cull; any other value disables culling. The mode is stored in g_FixedState before
// anything is sent.
void ApplyCull(uint32_t mode)
{
    g_FixedState.cullMode = mode;
    if (mode == 1 || mode == 2) {
        g_GL.Enable(GL_CULL_FACE);
        // A texture target is drawn upside down (its projection is flipped),
        // which reverses the screen winding of every triangle.
        const bool window = TargetYFlip == 1;
        // Example: mode 1 on the window gives GL_CCW front faces, and mode 1 into a texture target
        // gives GL_CW. Mode 2 swaps both.
        const bool ccw = (mode == 1) == window;
        g_GL.FrontFace(ccw ? GL_CCW : GL_CW);
    } else {
        g_GL.Disable(GL_CULL_FACE);
    }
}

}  // namespace

// Recomputes the winding from the manager's stored cull mode against the current TargetYFlip, so a
// change of target orientation takes effect without a new cull-mode value.
void GR_ReapplyCullMode()
{
    if (!GR_Device_IsReady())
        return;
    ApplyCull(g_RenderStateManager.GetRenderState(RS_CullMode));
}

void GR_ApplyRenderState(int id, uint32_t value)
{
    // Before the device exists nothing is sent; its start-up re-sends every
    // state.
    if (!GR_Device_IsReady())
        return;
    GR_FixedState& s = g_FixedState;
    switch (id) {
    case RS_ZEnable: SetCap(GL_DEPTH_TEST, value != 0); break;
    case RS_ZWriteEnable: g_GL.DepthMask(value != 0 ? GL_TRUE : GL_FALSE); break;
    case RS_AlphaTestEnable: s.alphaTestEnabled = value != 0; break;
    case RS_SrcBlend: s.srcColour = GR_BlendFactorColour(value); SendBlend(); break;
    case RS_DestBlend: s.dstColour = GR_BlendFactorColour(value); SendBlend(); break;
    case RS_CullMode: ApplyCull(value); break;
    case RS_ZFunc: g_GL.DepthFunc(GR_CompareFunc(value)); break;
    // Only the low byte is kept: 0x1FF gives 255.
    case RS_AlphaRef: s.alphaRef = int(value & 0xFF); break;
    case RS_AlphaBlendEnable: SetCap(GL_BLEND, value != 0); break;
    case RS_FogEnable: s.fogEnabled = value != 0; break;
    case RS_FogColour:
        // Red sits in the low byte, so 0x0000FF gives red 1, green 0 and blue 0. Alpha is set to 1
        // whatever the value.
        s.fogColour[0] = float(value & 0xFF) * (1.0f / 255.0f);
        s.fogColour[1] = float((value >> 8) & 0xFF) * (1.0f / 255.0f);
        s.fogColour[2] = float((value >> 16) & 0xFF) * (1.0f / 255.0f);
        s.fogColour[3] = 1.0f;
        break;
    // The fog distances arrive as float bits inside the 32-bit value.
    case RS_FogStart: s.fogStart = BitsFloat(value); break;
    case RS_FogEnd: s.fogEnd = BitsFloat(value); break;
    case RS_Lighting: s.lightingEnabled = value != 0; break;
    case RS_ColourWriteEnable:
        // Bit 1 enables red, 2 green, 4 blue and 8 alpha.
        g_GL.ColorMask((value & 1) != 0, (value & 2) != 0, (value & 4) != 0, (value & 8) != 0);
        break;
    case RS_StencilEnable: SetCap(GL_STENCIL_TEST, value != 0); break;
    case RS_StencilFail: s.stencilFail = value; SendStencilOp(); break;
    case RS_StencilZFail: s.stencilZFail = value; SendStencilOp(); break;
    case RS_StencilPass: s.stencilPass = value; SendStencilOp(); break;
    case RS_StencilFunc: s.stencilFunc = value; SendStencilFunc(); break;
    case RS_StencilRef: s.stencilRef = int32_t(value); SendStencilFunc(); break;
    case RS_StencilMask: s.stencilReadMask = value; SendStencilFunc(); break;
    case RS_StencilWriteMask: g_GL.StencilMask(value); break;
    case RS_SrcBlendAlpha: s.srcAlpha = GR_BlendFactorAlpha(value); SendBlend(); break;
    case RS_DestBlendAlpha: s.dstAlpha = GR_BlendFactorAlpha(value); SendBlend(); break;
    default: break;  // 0, 2, 3, 11, 14, 16, 19, 20, 22, 23, 33: kept, never sent
    }
}

void GR_ApplySamplerState(int stage, int state, uint32_t value)
{
    // Out-of-range stages, and calls made before the device is ready, are dropped without changing
    // the stored values.
    if (stage < 0 || stage >= 8 || !GR_Device_IsReady())
        return;
    GR_StageSampler& s = g_StageSampler[stage];
    switch (state) {
    case SS_MagFilter: s.magFilter = value; break;
    case SS_MinFilter: s.minFilter = value; break;
    case SS_AddressU: s.addressU = value; break;
    case SS_AddressV: s.addressV = value; break;
    case SS_MipFilter: s.mipFilter = value; break;
    case SS_MinMip: s.minLod = BitsFloat(value); break;
    case SS_MaxMip: s.maxLod = BitsFloat(value); break;
    case SS_MipBias: s.lodBias = BitsFloat(value); break;
    case SS_MaxAniso: s.maxAniso = int32_t(value); break;
    default: break;  // mip enable: read from the manager by the upload path
    }
    // Bumping the serial marks every texture stale, so each is checked again when
    // PlatformTexture_ApplySampler next sees it. This stage is then applied at once.
    g_SamplerSerial++;
    GR_ApplyStageSampler(stage);
}

void GR_ApplyStageSampler(int stage)
{
    if (!GR_Device_IsReady())
        return;
    // Leaves this stage's unit active, which PlatformTexture_ApplySampler reads. A stage with no
    // recorded texture sends nothing now.
    GR_Texture_SelectUnit(stage);
    if (GR_Texture_StageRecord(stage) != nullptr)
        PlatformTexture_ApplySampler();
}

void PlatformTexture_ApplySampler()
{
    const int stage = GR_Texture_ActiveUnit();
    PlatformTexture* recorded = GR_Texture_StageRecord(stage);
    // An empty stage falls back to the default texture. That texture takes the plain min-filter
    // path even if it has mips, because the mip path needs t == recorded.
    PlatformTexture* t = recorded != nullptr ? recorded : GR_DefaultTexture();
    if (t == nullptr)
        return;
    // Already up to date with every sampler change so far.
    if (t->samplerSerial == int64_t(g_SamplerSerial))
        return;
    const GR_StageSampler& s = g_StageSampler[stage];
    // forceSampler sends every value regardless of the cache; it is cleared at the end.
    const bool force = t->forceSampler;

    if (force || t->cMag != int32_t(s.magFilter)) {
        t->cMag = int32_t(s.magFilter);
        g_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, s.magFilter == 1 ? GL_LINEAR : GL_NEAREST);
    }
    // Mipmap filters, LOD bias, anisotropy and LOD clamps apply only to a recorded texture that
    // has mips.
    if ((t->flags & PTF_HasMips) != 0 && t == recorded) {
        if (force || t->cMin != int32_t(s.minFilter) || t->cMip != int32_t(s.mipFilter)) {
            t->cMin = int32_t(s.minFilter);
            t->cMip = int32_t(s.mipFilter);
            static const GLenum kMipMin[3][3] = {
                {GL_NEAREST_MIPMAP_NEAREST, GL_LINEAR_MIPMAP_NEAREST, GL_LINEAR_MIPMAP_NEAREST},
                {GL_NEAREST_MIPMAP_LINEAR, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR_MIPMAP_LINEAR},
                {GL_NEAREST_MIPMAP_LINEAR, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR_MIPMAP_LINEAR},
            };
            // The row is the mip filter and the column the min filter, each clamped to 2. Example:
            // mip 1 with min 1 gives GL_LINEAR_MIPMAP_LINEAR, and mip 0 with min 2 gives
            // GL_LINEAR_MIPMAP_NEAREST.
            const uint32_t row = s.mipFilter <= 2 ? s.mipFilter : 2;
            const uint32_t col = s.minFilter <= 2 ? s.minFilter : 2;
            g_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GLint(kMipMin[row][col]));
        }
        if (g_DeviceCaps.lodBias && (force || t->cLodBias != s.lodBias)) {
            t->cLodBias = s.lodBias;
            g_GL.TexParameterf(GL_TEXTURE_2D, GL_TEXTURE_LOD_BIAS, s.lodBias);
        }
        if (g_DeviceCaps.anisotropic) {
            // Anisotropy applies only with mip filter 2 and is capped at the device maximum; other
            // filters reset it to 1. Example: a request of 16 on a device whose maximum is 8 sends
            // 8.
            if (s.mipFilter == 2) {
                const int32_t aniso = s.maxAniso < g_DeviceCaps.maxAnisotropy ? s.maxAniso : g_DeviceCaps.maxAnisotropy;
                if (force || t->cAniso != aniso) {
                    t->cAniso = aniso;
                    g_GL.TexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, float(aniso));
                }
            } else if (force || t->cAniso != 1) {
                t->cAniso = 1;
                g_GL.TexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 1.0f);
            }
        }
        if (g_DeviceCaps.lodClamps) {
            if (force || t->cMinLod != s.minLod) {
                t->cMinLod = s.minLod;
                g_GL.TexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, s.minLod);
            }
            if (force || t->cMaxLod != s.maxLod) {
                t->cMaxLod = s.maxLod;
                g_GL.TexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_LOD, s.maxLod);
            }
        }
    } else if (force || t->cMin != int32_t(s.minFilter)) {
        t->cMin = int32_t(s.minFilter);
        g_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, s.minFilter == 1 ? GL_LINEAR : GL_NEAREST);
    }
    if (force || t->cWrapU != int32_t(s.addressU)) {
        t->cWrapU = int32_t(s.addressU);
        // Address value 1 clamps to the edge; any other value repeats.
        g_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, s.addressU == 1 ? GL_CLAMP_TO_EDGE : GL_REPEAT);
    }
    if (force || t->cWrapV != int32_t(s.addressV)) {
        t->cWrapV = int32_t(s.addressV);
        g_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, s.addressV == 1 ? GL_CLAMP_TO_EDGE : GL_REPEAT);
    }
    t->forceSampler = false;
    // Records the serial, so this texture is skipped until the next sampler change.
    t->samplerSerial = int64_t(g_SamplerSerial);
}
