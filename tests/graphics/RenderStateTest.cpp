// The render state manager: dirty bits, hand-over order, the state stack.
#include <utility>

#include "graphics/GraphicsTestSupport.h"

namespace {

using RenderStateTest = GraphicsTest;

// Records what Flush hands to the back end, in order, instead of applying it.
struct SinkRecorder {
    // These are static so that the capture-less lambdas assigned below can reach them.
    static inline std::vector<std::pair<int, uint32_t>> render;
    static inline std::vector<std::pair<int, int>> sampler;
    // The previous sink is copied here and restored by the destructor, so later tests hand their
    // state to the real back end again.
    RenderStateSink saved = g_RenderStateSink;
    SinkRecorder()
    {
        render.clear();
        sampler.clear();
        g_RenderStateSink.render = [](int id, uint32_t v) { render.emplace_back(id, v); };
        // The sampler record keeps only the stage and the state, because the tests check order and
        // not values.
        g_RenderStateSink.sampler = [](int stage, int state, uint32_t) { sampler.emplace_back(stage, state); };
    }
    ~SinkRecorder() { g_RenderStateSink = saved; }
};

TEST_F(RenderStateTest, StateSetAwayAndBackBeforeADrawMakesNoGLCall)
{
    // The flush applies everything pending, so the manager starts with no dirty bits.
    GR_Batch_Flush();
    RenderStateManager& rsm = g_RenderStateManager;
    ASSERT_FALSE(rsm.AnyDirty());
    GLCallLog log;
    // Setting the state away from its applied value marks it dirty. Setting it back clears the
    // mark, so the flush makes no GL call.
    rsm.SetRenderState(RS_AlphaBlendEnable, 0);
    EXPECT_TRUE(rsm.AnyDirty());
    rsm.SetRenderState(RS_AlphaBlendEnable, 1);
    EXPECT_FALSE(rsm.AnyDirty());
    EXPECT_EQ(rsm.RenderDirtyBits(), 0u);
    GR_Batch_Flush();
    EXPECT_TRUE(log.Calls().empty()) << log.Calls().front();
}

TEST_F(RenderStateTest, SamplerStateSetAwayAndBackClearsOnlyItsOwnBit)
{
    GR_Batch_Flush();
    RenderStateManager& rsm = g_RenderStateManager;
    SinkRecorder sink;
    // The 80 sampler slots are 8 stages of 10 states. Slot n is stage n / 10, state n % 10, and
    // bit n % 64 of dirty word n / 64. For example, n = 73 is stage 7, state 3, bit 9 of word 1.
    // The other slot is the next one, wrapping from 79 to 0, so some pairs straddle the two words.
    for (int n = 0; n < 80; n++) {
        const int other = (n + 1) % 80;
        const uint32_t v = rsm.GetSamplerState(n / 10, n % 10);
        const uint32_t vo = rsm.GetSamplerState(other / 10, other % 10);
        // Adding 7 guarantees a value different from the applied one.
        rsm.SetSamplerState(n / 10, n % 10, v + 7);
        rsm.SetSamplerState(other / 10, other % 10, vo + 7);
        ASSERT_TRUE((rsm.SamplerDirtyWord(n / 64) >> (n % 64)) & 1) << n;
        rsm.SetSamplerState(n / 10, n % 10, v);
        EXPECT_FALSE((rsm.SamplerDirtyWord(n / 64) >> (n % 64)) & 1) << n;
        EXPECT_TRUE((rsm.SamplerDirtyWord(other / 64) >> (other % 64)) & 1) << n;
        EXPECT_TRUE(rsm.AnyDirty());
        rsm.SetSamplerState(other / 10, other % 10, vo);
        EXPECT_FALSE(rsm.AnyDirty()) << n;
    }
    // Every slot is back at its applied value, so the flush must hand no sampler state over.
    rsm.Flush();
    EXPECT_TRUE(SinkRecorder::sampler.empty());
}

TEST_F(RenderStateTest, ForceApplyAllHandsOverEveryStateAscending)
{
    SinkRecorder sink;
    // All 36 render states are handed over in ascending id order. All 80 sampler states follow,
    // stage by stage and state by state. Afterwards nothing is left dirty.
    g_RenderStateManager.ForceApplyAll();
    ASSERT_EQ(SinkRecorder::render.size(), 36u);
    for (int id = 0; id < 36; id++)
        EXPECT_EQ(SinkRecorder::render[size_t(id)].first, id);
    ASSERT_EQ(SinkRecorder::sampler.size(), 80u);
    for (int n = 0; n < 80; n++)
        EXPECT_EQ(SinkRecorder::sampler[size_t(n)], std::make_pair(n / 10, n % 10));
    EXPECT_FALSE(g_RenderStateManager.AnyDirty());
}

TEST_F(RenderStateTest, StackHolds31LevelsAndAnOverflowingPushHasNoMatchingPop)
{
    RenderStateManager& rsm = g_RenderStateManager;
    rsm.Reset();
    CaptureStdout capture;
    // Pushes 1 to 31 each add a level. The 32nd prints the overflow message and leaves the depth
    // at 31, so its AlphaRef of 32 is never saved. The first pop returns to 30 and restores 31
    // without printing.
    for (int push = 1; push <= 32; push++) {
        rsm.SetRenderState(RS_AlphaRef, uint32_t(push));
        rsm.PushStates();
        EXPECT_EQ(rsm.Depth(), push < 31 ? push : 31);
    }
    rsm.SetRenderState(RS_AlphaRef, 999);
    rsm.PopStates(false);
    EXPECT_EQ(capture.Finish(), "GPU state stack has run out of space\n");
    EXPECT_EQ(rsm.Depth(), 30);
    EXPECT_EQ(rsm.GetRenderState(RS_AlphaRef), 31u);  // the 31st push
    rsm.PopStates(false);
    EXPECT_EQ(rsm.GetRenderState(RS_AlphaRef), 30u);
}

TEST_F(RenderStateTest, PopAtDepthZeroWarnsAndRestoresLevelZero)
{
    RenderStateManager& rsm = g_RenderStateManager;
    rsm.Reset();
    // The push and pop bring the stack back to depth 0. The later pop at depth 0 warns and
    // restores the saved ZFunc of 7, which replaces the 2.
    rsm.SetRenderState(RS_ZFunc, 7);
    rsm.PushStates();
    rsm.PopStates(false);
    rsm.SetRenderState(RS_ZFunc, 2);
    CaptureStdout capture;
    rsm.PopStates(false);
    EXPECT_EQ(capture.Finish(), "Attempting to drop below bottom of GPU state stack\n");
    EXPECT_EQ(rsm.Depth(), 0);
    EXPECT_EQ(rsm.GetRenderState(RS_ZFunc), 7u);
    CaptureStdout peek;
    // At depth 0 there is no previous level, so the peek prints a message and returns 0.
    EXPECT_EQ(rsm.PeekPrevState(RS_ZFunc), 0u);
    EXPECT_EQ(peek.Finish(), "RenderStateManager::PeekPrevState() - state stack is empty so nothing to read\n");
}

TEST_F(RenderStateTest, OutOfRangeReadsAreZero)
{
    RenderStateManager& rsm = g_RenderStateManager;
    // Valid ids are render states 0 to 35, stages 0 to 7 and sampler states 0 to 9. Stage 8 is out
    // of range, so writing it must not land on stage 0 or mark anything dirty.
    EXPECT_EQ(rsm.GetRenderState(36), 0u);
    EXPECT_EQ(rsm.GetSamplerState(8, 0), 0u);
    EXPECT_EQ(rsm.GetSamplerState(0, 10), 0u);
    const uint32_t before = rsm.GetSamplerState(0, 0);
    rsm.SetSamplerState(8, 0, before + 5);  // ignored
    EXPECT_EQ(rsm.GetSamplerState(0, 0), before);
    EXPECT_FALSE(rsm.AnyDirty());
}

TEST_F(RenderStateTest, AFreedTextureHeldByAPushedLevelIsNotRebound)
{
    // A 2-by-2 red texture is bound to stage 1 and saved by the push. It is then unbound and freed
    // before PopStates(true). The pop must not rebind the freed pointer, so stage 1 ends up with
    // the default texture.
    const uint32_t red[4] = {RGBA(255, 0, 0, 255), RGBA(255, 0, 0, 255), RGBA(255, 0, 0, 255), RGBA(255, 0, 0, 255)};
    PlatformTexture* tex = PlatformTexture_CreateFromPixels(red, 2, 2);
    RenderStateManager& rsm = g_RenderStateManager;
    GR_Texture_SetStage(1, tex);
    ASSERT_EQ(rsm.StageTexture(1), tex);
    rsm.PushStates();
    GR_Texture_SetStage(1, nullptr);
    PlatformTexture_Free(tex);
    rsm.PopStates(true);
    EXPECT_EQ(rsm.StageTexture(1), nullptr);
    EXPECT_EQ(GR_Texture_StageRecord(1), GR_DefaultTexture());
}

TEST_F(RenderStateTest, PresetsAndSwitchesWriteTheirStates)
{
    RenderStateManager& rsm = g_RenderStateManager;
    struct Case {
        int mode;
        uint32_t src, dst;
    };
    // Each preset writes the same source and destination values to the colour and the alpha blend
    // states. Mode 0 and the unknown mode 9 give the same pair, 5 and 6.
    for (const Case& c : {Case{1, 5, 2}, Case{2, 5, 4}, Case{3, 1, 4}, Case{0, 5, 6}, Case{9, 5, 6}}) {
        GR_SetBlendModePreset(c.mode);
        EXPECT_EQ(rsm.GetRenderState(RS_SrcBlend), c.src) << c.mode;
        EXPECT_EQ(rsm.GetRenderState(RS_SrcBlendAlpha), c.src) << c.mode;
        EXPECT_EQ(rsm.GetRenderState(RS_DestBlend), c.dst) << c.mode;
        EXPECT_EQ(rsm.GetRenderState(RS_DestBlendAlpha), c.dst) << c.mode;
    }
    GR_SetTextureInterpolation(false);
    EXPECT_FALSE(GR_IsTextureInterpolation());
    // The switches are checked on stages 7 and 5, so they must reach beyond stage 0.
    EXPECT_EQ(rsm.GetSamplerState(7, SS_MinFilter), 0u);
    GR_SetTextureRepeat(true);
    EXPECT_TRUE(GR_IsTextureRepeat());
    EXPECT_EQ(rsm.GetSamplerState(5, SS_AddressV), 0u);
    // Render state id k is written as 4 bytes at offset (k - 1) * 4. 140 bytes hold 35 states, ids
    // 1 to 35.
    uint8_t buffer[140];
    rsm.WriteStatesToBuffer(buffer);
    EXPECT_EQ(buffer[(RS_FogEnd - 1) * 4 + 3], 0x3F);  // 1.0f, little-endian
    EXPECT_EQ(buffer[(RS_StencilFunc - 1) * 4], 8);
}

}  // namespace
