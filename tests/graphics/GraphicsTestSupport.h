// Shared fixture of the graphics suite: a real GL context on an X window
// (Xvfb + Mesa llvmpipe in CI), the device started through the graphics
// start-up routine, and helpers to write vertices, read pixels back and
// record GL calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/GL_Functions.h"
#include "graphics/Graphics_DefaultShaders.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_Hooks.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_StateApplyM.h"
#include "graphics/Graphics_VertexFormat.h"
#include "graphics/ShaderManagerM.h"
#include "graphics/TexturesM.h"
#include "support/CaptureStdout.h"
#include "support/GLTestContext.h"

struct Rgba {
    int r, g, b, a;
    bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};
inline std::ostream& operator<<(std::ostream& os, const Rgba& c)
{
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ")";
}
// Component-wise equality within tol.
inline bool Near(const Rgba& a, const Rgba& b, int tol)
{
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol &&
           std::abs(a.a - b.a) <= tol;
}

// A record of every GL call made while it lives: each entry of the GL table
// is replaced by a wrapper that appends the call's name and forwards it.
class GLCallLog {
public:
    GLCallLog();
    ~GLCallLog();
    GLCallLog(const GLCallLog&) = delete;
    GLCallLog& operator=(const GLCallLog&) = delete;

    const std::vector<std::string>& Calls() const { return calls_; }
    size_t Count(const std::string& name) const;
    void Clear() { calls_.clear(); }
    // Arguments of the texture-parameter calls: (pname) in order.
    std::vector<unsigned> texParameterNames;

    static GLCallLog* active;
    std::vector<std::string> calls_;

private:
    GLFunctions saved_;
};

class GraphicsTest : public ::testing::Test {
protected:
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 64;

    void SetUp() override;
    void TearDown() override;

    // Reads one pixel of the window (x, y from the top left).
    Rgba WindowPixel(int x, int y);
    // Reads one pixel of a render-target texture (GL row order).
    Rgba TargetPixel(PlatformTexture* tex, int x, int y);

    // A 2D view over the window (room y downwards), world identity.
    void SetWindowView();
    // Appends an axis-aligned quad of 24-byte vertices as two triangles.
    void Quad24(PlatformTexture* tex, float x0, float y0, float x1, float y1, uint32_t colour, float z = 0.0f);
    // Appends an axis-aligned quad of 16-byte vertices as two triangles.
    void Quad16(float x0, float y0, float x1, float y1, uint32_t colour, float z = 0.0f);

    GLTestContext context_;
    bool opened_ = false;
};

// Writes a vertex of the 24-byte layout {u, v, colour, x, y, z}.
inline void PutVertex24(uint8_t* p, float u, float v, uint32_t colour, float x, float y, float z)
{
    std::memcpy(p + 0, &u, 4);
    std::memcpy(p + 4, &v, 4);
    std::memcpy(p + 8, &colour, 4);
    std::memcpy(p + 12, &x, 4);
    std::memcpy(p + 16, &y, 4);
    std::memcpy(p + 20, &z, 4);
}

// Writes a vertex of the 16-byte layout {x, y, z, colour}.
inline void PutVertex16(uint8_t* p, float x, float y, float z, uint32_t colour)
{
    std::memcpy(p + 0, &x, 4);
    std::memcpy(p + 4, &y, 4);
    std::memcpy(p + 8, &z, 4);
    std::memcpy(p + 12, &colour, 4);
}

// Colour words as vertices carry them: bytes R, G, B, A (little-endian).
constexpr uint32_t RGBA(uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
    return r | g << 8 | b << 16 | a << 24;
}
