/*
 * Keeps the wanted render and sampler states apart from the ones last handed to the back end, and
 * marks each slot that differs in a dirty bit. Setters only update the wanted copy and the bits,
 * and Flush later passes each dirty slot to g_RenderStateSink. A fixed stack of snapshots lets
 * callers save and restore the wanted states and stage textures. The free helpers at the end are
 * thin wrappers that set several states through the global manager.
 */
#include "graphics/Graphics_RenderState.h"

#include <cstring>

#include "foundation/Support_Console.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_StateApplyM.h"
#include "graphics/TexturesM.h"

// Flush calls through these two pointers, so replacing either one sends the states to a different
// receiver.
RenderStateSink g_RenderStateSink = {GR_ApplyRenderState, GR_ApplySamplerState};
RenderStateManager g_RenderStateManager;

namespace {

constexpr uint32_t kRenderDefaults[kRenderStateCount] = {
    0, 0, 3, 2, 1, 0, 5, 6, 0, 4,            // 0..9
    0, 5, 1, 0, 0, 0, 1, 0x00000000u, 0x3F800000u, 0,  // 10..19 (17 = 0.0f, 18 = 1.0f)
    0, 0, 0, 3, 15, 0, 1, 1, 1, 8,           // 20..29
    0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 5, 6,    // 30..35
};

constexpr uint32_t kSamplerDefaults[kSamplerStateCount] = {
    1, 1, 1, 1, 1, 0x00000000u /* 0.0f */, 0x41800000u /* 16.0f */, 0x00000000u /* 0.0f */, 16, 2,
};

// Covers bits 0 to 35, one for each render state id.
constexpr uint64_t kAllRenderBits = (uint64_t(1) << kRenderStateCount) - 1;
// 8 stages times 10 states gives 80 sampler slots; 80 - 64 = 16, so this is 0xFFFF and covers
// slots 64 to 79 in the second dirty word.
constexpr uint64_t kSamplerBitsHigh = (uint64_t(1) << (kSamplerStageCount * kSamplerStateCount - 64)) - 1;

}  // namespace

// Maps each script-facing name to a state id; isFloat marks values stored as float bits, which
// callers convert with FloatBits and BitsFloat.
const StateKey kRenderStateKeys[18] = {
    {"blendenable", 12, false},    {"ztestenable", 1, false},     {"zfunc", 9, false},
    {"zwriteenable", 4, false},    {"fogenable", 13, false},      {"fogcolor", 15, false},
    {"fogstart", 17, true},        {"fogend", 18, true},          {"cullmode", 8, false},
    {"srcblend", 6, false},        {"destblend", 7, false},       {"srcblendalpha", 34, false},
    {"destblendalpha", 35, false}, {"sepalphaenable", 33, false}, {"colorwriteenable", 24, false},
    {"alphatestenable", 5, false}, {"alphatestref", 10, false},   {"alphatestfunc", 11, false},
};

const StateKey kSamplerStateKeys[10] = {
    {"magfilter", 0, false}, {"minfilter", 1, false}, {"mipfilter", 4, false}, {"addressu", 2, false},
    {"addressv", 3, false},  {"mipmip", 5, true},     {"maxmip", 6, true},     {"mipbias", 7, true},
    {"maxaniso", 8, false},  {"mipenable", 9, false},
};

// Any id outside 0 to 35 gives 0 instead of reading past the table.
uint32_t RenderState_Default(int id)
{
    return id >= 0 && id < kRenderStateCount ? kRenderDefaults[id] : 0;
}

uint32_t SamplerState_Default(int state)
{
    return state >= 0 && state < kSamplerStateCount ? kSamplerDefaults[state] : 0;
}

// Uses memcpy to reinterpret the bits, which is defined behaviour where a pointer cast is not; for
// example 1.0f gives 0x3F800000.
uint32_t FloatBits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

float BitsFloat(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

RenderStateManager::RenderStateManager()
{
    // SetDefaults never writes id 0, so this zeroing is what sets id 0 to 0 in both the current
    // and applied copies and empties every stack level.
    std::memset(this, 0, sizeof *this);
    depth = 0;
    samplerDirty[0] = ~uint64_t(0);
    samplerDirty[1] = ~uint64_t(0);
    SetDefaults();
}

// Takes no range check, so id must be 0 to 35. Example: applied and current are 5; setting 6 sets
// the bit, and setting 5 again clears it, so no back-end call is made.
void RenderStateManager::SetRenderState(int id, uint32_t value)
{
    if (value == currentRender[id])
        return;
    const uint64_t bit = uint64_t(1) << id;
    if (value == appliedRender[id])
        renderDirty &= ~bit;
    else
        renderDirty |= bit;
    currentRender[id] = value;
    UpdateAnyDirty();
}

void RenderStateManager::SetSamplerIndex(int index, uint32_t value)
{
    // Treats each [8][10] array as one run of 80 values; index = stage * 10 + state.
    uint32_t* cur = &currentSampler[0][0] + index;
    const uint32_t* applied = &appliedSampler[0][0] + index;
    if (value == *cur)
        return;
    // Example: stage 7, state 3 gives index 73, which is word 1, bit 9.
    const uint64_t bit = uint64_t(1) << (index % 64);
    if (value == *applied)
        samplerDirty[index / 64] &= ~bit;
    else
        samplerDirty[index / 64] |= bit;
    *cur = value;
    UpdateAnyDirty();
}

void RenderStateManager::SetSamplerState(int stage, int state, uint32_t value)
{
    if (stage < 0 || stage >= kSamplerStageCount || state < 0 || state >= kSamplerStateCount)
        return;
    SetSamplerIndex(stage * kSamplerStateCount + state, value);
}

uint32_t RenderStateManager::GetRenderState(int id) const
{
    return id >= 0 && id < kRenderStateCount ? currentRender[id] : 0;
}

uint32_t RenderStateManager::GetSamplerState(int stage, int state) const
{
    if (stage < 0 || stage >= kSamplerStageCount || state < 0 || state >= kSamplerStateCount)
        return 0;
    return currentSampler[stage][state];
}

uint32_t RenderStateManager::GetAppliedSamplerState(int stage, int state) const
{
    if (stage < 0 || stage >= kSamplerStageCount || state < 0 || state >= kSamplerStateCount)
        return 0;
    return appliedSampler[stage][state];
}

void RenderStateManager::RecordStageTexture(int stage, PlatformTexture* texture)
{
    if (stage < 0 || stage >= kSamplerStageCount)
        return;
    stageTexture[stage] = texture;
}

void RenderStateManager::ForgetTexture(PlatformTexture* texture)
{
    if (texture == nullptr)
        return;
    for (PlatformTexture*& t : stageTexture)
        if (t == texture)
            t = nullptr;
    // Only saved levels below depth are cleared, so a later pop cannot give the forgotten texture
    // back to a stage.
    for (int level = 0; level < depth; level++)
        for (PlatformTexture*& t : stack[level].stageTexture)
            if (t == texture)
                t = nullptr;
}

void RenderStateManager::Flush()
{
    // The applied copy is written before each hand-over so that a state the
    // back end reads back (the cull mode re-applied with the projection)
    // already sees its new value.
    uint64_t bits = renderDirty;
    // The loop works from the local copy, so this clear does not disturb the walk.
    renderDirty = 0;
    for (int id = 0; bits != 0 && id < kRenderStateCount; id++) {
        if ((bits >> id) & 1) {
            appliedRender[id] = currentRender[id];
            g_RenderStateSink.render(id, currentRender[id]);
        }
    }
    if ((samplerDirty[0] | samplerDirty[1]) != 0) {
        const uint64_t words[2] = {samplerDirty[0], samplerDirty[1]};
        samplerDirty[0] = samplerDirty[1] = 0;
        for (int n = 0; n < kSamplerStageCount * kSamplerStateCount; n++) {
            if ((words[n / 64] >> (n % 64)) & 1) {
                const uint32_t value = (&currentSampler[0][0])[n];
                (&appliedSampler[0][0])[n] = value;
                // Splits the flat index back apart: slot 73 goes out as stage 7, state 3.
                g_RenderStateSink.sampler(n / kSamplerStateCount, n % kSamplerStateCount, value);
            }
        }
    }
    anyDirty = 0;
}

void RenderStateManager::ForceApplyAll()
{
    // Sets every bit, even where the current value equals the applied one, so all 36 render and 80
    // sampler values are sent again.
    renderDirty = ~uint64_t(0) & kAllRenderBits;
    samplerDirty[0] = ~uint64_t(0);
    samplerDirty[1] = kSamplerBitsHigh;
    Flush();
}

void RenderStateManager::PushStates()
{
    // The snapshot is written before the capacity check. At the last level it overwrites the top
    // snapshot, and depth does not grow.
    StateStackLevel& level = stack[depth];
    std::memcpy(level.currentRender, currentRender, sizeof currentRender);
    std::memcpy(level.currentSampler, currentSampler, sizeof currentSampler);
    std::memcpy(level.stageTexture, stageTexture, sizeof stageTexture);
    if (depth >= kStateStackLevels - 1) {
        g_pConsole->Output("GPU state stack has run out of space\n");
        return;
    }
    depth++;
}

void RenderStateManager::PopStates(bool apply)
{
    // At depth 0 this only logs, then restores from stack[0].
    if (depth < 1)
        g_pConsole->Output("Attempting to drop below bottom of GPU state stack\n");
    else
        depth--;
    const StateStackLevel& level = stack[depth];
    // Goes through the setters, so only values that differ from the applied ones become dirty;
    // nothing is sent until the next Flush.
    for (int id = 0; id < kRenderStateCount; id++)
        SetRenderState(id, level.currentRender[id]);
    for (int n = 0; n < kSamplerStageCount * kSamplerStateCount; n++)
        SetSamplerIndex(n, (&level.currentSampler[0][0])[n]);
    if (apply) {
        GR_Batch_Flush();
        PlatformTexture* textures[kSamplerStageCount];
        std::memcpy(textures, level.stageTexture, sizeof textures);
        for (int stage = 0; stage < kSamplerStageCount; stage++)
            GR_Texture_SetStage(stage, textures[stage]);
    }
}

uint32_t RenderStateManager::PeekPrevState(int id) const
{
    if (depth == 0) {
        g_pConsole->Output("RenderStateManager::PeekPrevState() - state stack is empty so nothing to read\n");
        return 0;
    }
    if (id < 0 || id >= kRenderStateCount)
        return 0;
    // Reads the snapshot from the most recent push without popping it.
    return stack[depth - 1].currentRender[id];
}

void RenderStateManager::WriteStatesToBuffer(uint8_t* out) const
{
    // Id 0 is skipped, so id n lands at byte (n - 1) * 4. The order is little-endian on any host;
    // for example 0x3F800000 is written as 00 80 3F after a leading 00.
    for (int id = 1; id < kRenderStateCount; id++) {
        const uint32_t v = currentRender[id];
        uint8_t* p = out + (id - 1) * 4;
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v >> 16);
        p[3] = uint8_t(v >> 24);
    }
}

void RenderStateManager::SetDefaults()
{
    // Id 0 is left untouched here, as it is in the constructor.
    for (int id = 1; id < kRenderStateCount; id++) {
        currentRender[id] = kRenderDefaults[id];
        appliedRender[id] = kRenderDefaults[id];
    }
    for (int stage = 0; stage < kSamplerStageCount; stage++) {
        for (int s = 0; s < kSamplerStateCount; s++) {
            currentSampler[stage][s] = kSamplerDefaults[s];
            appliedSampler[stage][s] = kSamplerDefaults[s];
        }
    }
    for (PlatformTexture*& t : stageTexture)
        t = nullptr;
    // The applied values were just set equal to the current ones, yet every bit is set, so the
    // next Flush sends every default.
    renderDirty = kAllRenderBits;
    samplerDirty[0] = ~uint64_t(0);
    samplerDirty[1] = kSamplerBitsHigh;
    UpdateAnyDirty();
}

void RenderStateManager::Reset()
{
    SetDefaults();
    depth = 0;
}

void GR_SetBlendModePreset(int mode)
{
    // Mode 0 and any unknown mode keep src 5, dst 6. Mode 2, for example, gives src 5, dst 4.
    uint32_t src = 5, dst = 6;
    switch (mode) {
    case 1: src = 5; dst = 2; break;
    case 2: src = 5; dst = 4; break;
    case 3: src = 1; dst = 4; break;
    default: break;
    }
    // The same pair of factors is used for colour and for alpha.
    g_RenderStateManager.SetRenderState(RS_SrcBlend, src);
    g_RenderStateManager.SetRenderState(RS_SrcBlendAlpha, src);
    g_RenderStateManager.SetRenderState(RS_DestBlend, dst);
    g_RenderStateManager.SetRenderState(RS_DestBlendAlpha, dst);
}

void GR_SetLighting(bool enable)
{
    g_RenderStateManager.SetRenderState(RS_Lighting, enable ? 1u : 0u);
}

void GR_SetTextureInterpolation(bool on)
{
    // Writes the same filter to every stage, while the query below reads only stage 0's mag
    // filter.
    for (int stage = 0; stage < kSamplerStageCount; stage++) {
        g_RenderStateManager.SetSamplerState(stage, SS_MagFilter, on ? 1u : 0u);
        g_RenderStateManager.SetSamplerState(stage, SS_MinFilter, on ? 1u : 0u);
    }
}

bool GR_IsTextureInterpolation()
{
    return g_RenderStateManager.GetSamplerState(0, SS_MagFilter) == 1;
}

void GR_SetTextureRepeat(bool on)
{
    for (int stage = 0; stage < kSamplerStageCount; stage++) {
        // On maps to 0 and off maps to 1, for both U and V on every stage.
        g_RenderStateManager.SetSamplerState(stage, SS_AddressU, on ? 0u : 1u);
        g_RenderStateManager.SetSamplerState(stage, SS_AddressV, on ? 0u : 1u);
    }
}

bool GR_IsTextureRepeat()
{
    return g_RenderStateManager.GetSamplerState(0, SS_AddressU) == 0;
}

void GR_RestoreDeviceStates()
{
    // Without a ready device nothing is queued, not even the wanted values.
    if (!GR_Device_IsReady())
        return;
    GR_Texture_SelectUnit(0);
    g_RenderStateManager.SetRenderState(RS_AlphaBlendEnable, 1);
    GR_Texture_SetStage(0, nullptr);
    GR_SetTextureInterpolation(GR_Device_StartFlags().textureInterpolation);
    GR_Batch_Flush();
    // Comes last, after the batch flush, so every state set above is sent together with all the
    // rest, whatever the dirty bits said.
    g_RenderStateManager.ForceApplyAll();
}
