// The filters' temporary-surface pool on a real GL context (Xvfb, Mesa): a
// surface given back is taken again by the next filter of the same size in
// the frame, two at once are two surfaces, another size is another surface,
// and a surface unused for two frames is freed by the step's trimming (as is
// every surface at the effects' end).
#include <gtest/gtest.h>

#include <string>

#include "assets/Effect_Manager.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_Surface.h"
#include "shell/XvfbSupport.h"
#include "support/CaptureStdout.h"
#include "support/GLTestContext.h"

namespace {

TEST(EffectSurfacePool, FiltersOfOneSizeShareASurfaceFreedAfterTwoIdleFrames)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    GLTestContext context;
    std::string why;
    ASSERT_TRUE(context.Open(32, 32, &why)) << why;
    CaptureStdout quiet;
    ASSERT_TRUE(Graphics_InitDevice(&GLTestContext::GetProc, 32, 32, 0));
    quiet.Finish();

    // One frame: two filtered layers one after the other, then two at once.
    const int32_t first = TempSurface_Acquire(64, 48);
    ASSERT_TRUE(GR_Surface_Exists(first));
    TempSurface_Release(first);
    EXPECT_EQ(TempSurface_Acquire(64, 48), first) << "the second layer takes the same surface";
    const int32_t second = TempSurface_Acquire(64, 48);
    EXPECT_NE(second, first) << "a surface in use is not shared";
    const int32_t other = TempSurface_Acquire(32, 48);
    EXPECT_NE(other, first);
    EXPECT_NE(other, second);
    TempSurface_Release(first);
    TempSurface_Release(second);
    TempSurface_Release(other);
    EXPECT_EQ(Effects_PooledSurfaceCount(), 3);

    // The next frame uses one of them; the others go after two idle frames.
    Effects_Step(nullptr);
    EXPECT_EQ(Effects_PooledSurfaceCount(), 3);
    const int32_t again = TempSurface_Acquire(64, 48);
    EXPECT_TRUE(again == first || again == second);
    TempSurface_Release(again);
    Effects_Step(nullptr);
    EXPECT_EQ(Effects_PooledSurfaceCount(), 3) << "one idle frame keeps them";
    Effects_Step(nullptr);
    EXPECT_EQ(Effects_PooledSurfaceCount(), 1);
    for (int32_t id : {first, second, other})
        EXPECT_EQ(GR_Surface_Exists(id), id == again) << id;
    Effects_Step(nullptr);
    EXPECT_EQ(Effects_PooledSurfaceCount(), 0);
    EXPECT_FALSE(GR_Surface_Exists(again));

    // The effects' end frees what the pool holds.
    const int32_t held = TempSurface_Acquire(16, 16);
    TempSurface_Release(held);
    Effects_End();
    EXPECT_EQ(Effects_PooledSurfaceCount(), 0);
    EXPECT_FALSE(GR_Surface_Exists(held));

    GR_Batch_Flush();
    Graphics_ShutdownDevice();
    g_RenderStateManager.Reset();
    context.Close();
}

} // namespace
