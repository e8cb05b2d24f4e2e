// The receiving end of the render state manager: turns each numbered render
// state into OpenGL calls or into values the built-in programs read as
// uniforms, and applies each stage's sampler state to the texture bound there.
//
// Sampler parameters live in the GL texture object, so each PlatformTexture
// caches what it was last given; a global serial, bumped by every sampler
// change, lets an unchanged texture skip the comparison entirely. A texture
// without mipmaps never receives the mip filter, LOD bias, anisotropy or LOD
// clamps. Main thread only.
#pragma once

#include <GL/gl.h>

#include <cstdint>

struct PlatformTexture;

// Code tables (BlendFactorCode, CompareCode, StencilOpCode) to GL.
GLenum GR_BlendFactorColour(uint32_t code);
GLenum GR_BlendFactorAlpha(uint32_t code);
GLenum GR_CompareFunc(uint32_t code);
GLenum GR_StencilOperation(uint32_t code);

// What the programs read (Part of the built-in programs) and what the blend
// and stencil calls re-send together.
struct GR_FixedState {
    bool fogEnabled = false;
    float fogColour[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    float fogStart = 0.0f;
    float fogEnd = 1.0f;
    bool alphaTestEnabled = false;
    int alphaRef = 0;
    bool lightingEnabled = false;
    GLenum srcColour = 0x0302, dstColour = 0x0303, srcAlpha = 0x0302, dstAlpha = 0x0303;
    uint32_t cullMode = 0;
    uint32_t stencilFail = 1, stencilZFail = 1, stencilPass = 1;
    uint32_t stencilFunc = 8;
    int32_t stencilRef = 0;
    uint32_t stencilReadMask = 0xFFFFFFFFu;
};
extern GR_FixedState g_FixedState;

// Per-stage sampler state as applied (filter codes 0 point, 1 linear,
// 2 anisotropic for the mip filter; address 1 clamp, else repeat).
struct GR_StageSampler {
    uint32_t magFilter = 1, minFilter = 1, addressU = 1, addressV = 1, mipFilter = 1;
    float minLod = 0.0f, maxLod = 16.0f, lodBias = 0.0f;
    int32_t maxAniso = 16;
};
extern GR_StageSampler g_StageSampler[8];
extern uint32_t g_SamplerSerial;

void GR_ApplyRenderState(int id, uint32_t value);
void GR_ApplySamplerState(int stage, int state, uint32_t value);
void GR_ApplyStageSampler(int stage);
// Re-sends the cull mode with its current code (after a projection change or
// a change of render target, whose y flip swaps the windings).
void GR_ReapplyCullMode();

// Applies the active stage's sampler state to the texture recorded there, or
// to the default texture when none is.
void PlatformTexture_ApplySampler();
