// A GL device on a square test window of its own (Xvfb, Mesa) with the
// graphics core started and a 2D view over it (room y downwards), for the
// tests that draw through the runner's batch and read pixels back.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "foundation/Support_Matrix.h"
#include "graphics/GL_Functions.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_Window.h"
#include "shell/Window_X11M.h"
#include "shell/XvfbSupport.h"
#include "support/CaptureStdout.h"
#include "support/GLTestContext.h"

class GLViewTest : public ::testing::Test {
protected:
    explicit GLViewTest(int size) : size_(size) {}

    void SetUp() override
    {
        ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
        savedSizes_ = g_WindowSizes;
        g_WindowSizes.currentWidth = size_;
        g_WindowSizes.currentHeight = size_;
        std::string why;
        ASSERT_TRUE(context_.Open(size_, size_, &why)) << why;
        opened_ = true;
        CaptureStdout quiet;
        ASSERT_TRUE(Graphics_InitDevice(&GLTestContext::GetProc, size_, size_, 0));
        GR_Core_Init(size_, size_, 0);
        quiet.Finish();
        GR_Window_SetDrawSize(size_, size_);
        float view[16], projection[16], identity[16];
        const float half = float(size_) / 2.0f;
        const float eye[3] = {half, half, -16000.0f}, target[3] = {half, half, 0};
        const float up[3] = {0, 1, 0};
        Matrix_LookAt(view, eye, target, up);
        Matrix_Ortho(projection, float(size_), -float(TargetYFlip) * float(size_), 1.0f, 32000.0f);
        for (int i = 0; i < 16; i++)
            identity[i] = (i % 5 == 0) ? 1.0f : 0.0f;
        GR_Core_SetMatrices(identity, view, projection);
        GR_Device_SetViewport(0, 0, size_, size_);
        GR_Clear(0xFF000000u);
    }
    // The device goes; what the test made on it goes first (beforeEnd).
    template <typename F>
    void EndView(F beforeEnd)
    {
        if (opened_) {
            GR_Batch_Flush();
            beforeEnd();
            GR_Core_End();
            Graphics_ShutdownDevice();
            g_RenderStateManager.Reset();
            context_.Close();
        }
        GR_Window_SetDrawSize(640, 480);
        g_WindowSizes = savedSizes_;
    }
    void TearDown() override
    {
        EndView([] {});
    }
    // Bytes R, G, B of a window pixel, x and y from the top left (the batch
    // drawn first).
    uint32_t Pixel(int x, int y) const
    {
        GR_Batch_Flush();
        uint8_t p[4] = {};
        g_GL.PixelStorei(GL_PACK_ALIGNMENT, 1);
        g_GL.ReadPixels(x, size_ - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    }

    GLTestContext context_;
    bool opened_ = false;
    int size_;
    WindowSizes savedSizes_;
};
