// The render state manager: the deferred, Direct3D-shaped state of the
// graphics core.
//
// Every fixed-function setting (depth, blending, culling, fog, alpha test,
// stencil, colour mask, and ten sampler settings on each of 8 stages) is a
// numbered 32-bit state. Drawing code and the GPU built-ins write and read
// only this object; nothing reaches OpenGL until the back end flushes its
// vertex batch, and then only the states whose value differs from the one last
// handed over, each through one back-end call, ids ascending, render states
// before sampler states.
//
// Invariant: bit i of renderDirty (bit n of samplerDirty, n = stage x 10 +
// state) is set exactly when the current value differs from the applied one;
// setting a state back to its applied value clears its bit, so such a pair
// costs no GL call. anyDirty equals renderDirty, OR 1 while any sampler bit is
// set; the batch allocator tests only that word.
//
// A stack of 32 levels saves and restores the whole set. Main thread only.
#pragma once

#include <cstdint>

struct PlatformTexture;

constexpr int kRenderStateCount = 36;
constexpr int kSamplerStageCount = 8;
constexpr int kSamplerStateCount = 10;
constexpr int kStateStackLevels = 32;

// Render state ids (RenderStateId); the values they take are the codes of
// BlendFactorCode, CompareCode and StencilOpCode (see Graphics_StateApplyM.h).
enum RenderStateId : int {
    RS_ZEnable = 1,
    RS_ZWriteEnable = 4,
    RS_AlphaTestEnable = 5,
    RS_SrcBlend = 6,
    RS_DestBlend = 7,
    RS_CullMode = 8,
    RS_ZFunc = 9,
    RS_AlphaRef = 10,
    RS_AlphaFunc = 11,
    RS_AlphaBlendEnable = 12,
    RS_FogEnable = 13,
    RS_FogColour = 15,
    RS_FogStart = 17,
    RS_FogEnd = 18,
    RS_Lighting = 21,
    RS_ColourWriteEnable = 24,
    RS_StencilEnable = 25,
    RS_StencilFail = 26,
    RS_StencilZFail = 27,
    RS_StencilPass = 28,
    RS_StencilFunc = 29,
    RS_StencilRef = 30,
    RS_StencilMask = 31,
    RS_StencilWriteMask = 32,
    RS_SeparateAlphaBlendEnable = 33,
    RS_SrcBlendAlpha = 34,
    RS_DestBlendAlpha = 35,
};

// Sampler state numbers within a stage (SamplerStateId).
enum SamplerStateId : int {
    SS_MagFilter = 0,
    SS_MinFilter = 1,
    SS_AddressU = 2,
    SS_AddressV = 3,
    SS_MipFilter = 4,
    SS_MinMip = 5,   // float bits
    SS_MaxMip = 6,   // float bits
    SS_MipBias = 7,  // float bits
    SS_MaxAniso = 8,
    SS_MipEnable = 9,  // 0 none, 1 every texture, 2 textures whose page asks
};

struct StateStackLevel {
    uint32_t currentRender[kRenderStateCount];
    uint32_t currentSampler[kSamplerStageCount][kSamplerStateCount];
    PlatformTexture* stageTexture[kSamplerStageCount];
};

// The receiving end of Flush: the OpenGL back end's GR_ApplyRenderState and
// GR_ApplySamplerState unless replaced (the device interface is the seam
// between the core and its back end).
struct RenderStateSink {
    void (*render)(int id, uint32_t value);
    void (*sampler)(int stage, int state, uint32_t value);
};
extern RenderStateSink g_RenderStateSink;

class RenderStateManager {
public:
    RenderStateManager();

    void SetRenderState(int id, uint32_t value);
    void SetSamplerState(int stage, int state, uint32_t value);
    uint32_t GetRenderState(int id) const;
    uint32_t GetSamplerState(int stage, int state) const;
    uint32_t GetAppliedSamplerState(int stage, int state) const;

    void RecordStageTexture(int stage, PlatformTexture* texture);
    void ForgetTexture(PlatformTexture* texture);

    // Hands every dirty state to the back end (GR_ApplyRenderState,
    // GR_ApplySamplerState), ascending; the handed values become the applied
    // ones.
    void Flush();
    void ForceApplyAll();

    void PushStates();
    void PopStates(bool apply);
    uint32_t PeekPrevState(int id) const;

    // currentRender[1..35] as 35 little-endian u32 (140 bytes).
    void WriteStatesToBuffer(uint8_t* out) const;

    void SetDefaults();
    // SetDefaults and an empty stack.
    void Reset();

    bool AnyDirty() const { return anyDirty != 0; }
    uint64_t RenderDirtyBits() const { return renderDirty; }
    uint64_t SamplerDirtyWord(int i) const { return samplerDirty[i]; }
    int Depth() const { return depth; }
    PlatformTexture* StageTexture(int stage) const { return stage >= 0 && stage < kSamplerStageCount ? stageTexture[stage] : nullptr; }

private:
    void UpdateAnyDirty()
    {
        anyDirty = renderDirty | ((samplerDirty[0] | samplerDirty[1]) != 0 ? 1u : 0u);
    }
    void SetSamplerIndex(int index, uint32_t value);

    uint64_t renderDirty;
    uint64_t samplerDirty[2];
    uint32_t appliedRender[kRenderStateCount];
    uint32_t appliedSampler[kSamplerStageCount][kSamplerStateCount];
    PlatformTexture* stageTexture[kSamplerStageCount];
    uint32_t currentRender[kRenderStateCount];
    uint32_t currentSampler[kSamplerStageCount][kSamplerStateCount];
    uint64_t anyDirty;
    StateStackLevel stack[kStateStackLevels];
    int depth;
};

extern RenderStateManager g_RenderStateManager;

// Defaults of the state tables (id 0 keeps 0).
uint32_t RenderState_Default(int id);
uint32_t SamplerState_Default(int state);

// The key tables of gpu_get_state / gpu_set_state.
struct StateKey {
    const char* name;
    int id;
    bool isFloat;
};
extern const StateKey kRenderStateKeys[18];
extern const StateKey kSamplerStateKeys[10];

// Helpers of the core and the built-ins.
void GR_SetBlendModePreset(int mode);
void GR_SetLighting(bool enable);
void GR_SetTextureInterpolation(bool on);
bool GR_IsTextureInterpolation();
void GR_SetTextureRepeat(bool on);
bool GR_IsTextureRepeat();
// Re-sends every state after the device was set up or reset; nothing before
// the device is ready.
void GR_RestoreDeviceStates();

// Float states hold the bits of a 32-bit float.
uint32_t FloatBits(float f);
float BitsFloat(uint32_t bits);
