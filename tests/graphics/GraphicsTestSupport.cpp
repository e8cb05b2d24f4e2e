/*
 * Implements the graphics fixture and the GL call recorder. GLCallLog's constructor saves the
 * whole GL function table, replaces each entry with a wrapper that logs its name, gives the two
 * texture-parameter entries loggers that also keep pname, and publishes itself through the static
 * active pointer. The destructor restores the saved table and clears the pointer. GraphicsTest
 * opens a context, starts the device with its start-up output captured, and sets a 2D window view.
 * TearDown resets that global state only when the context opened.
 */
#include "graphics/GraphicsTestSupport.h"

#include "foundation/MemoryManager.h"
#include "foundation/Support_Matrix.h"

GLCallLog* GLCallLog::active = nullptr;

namespace {

// One wrapper per entry of the table: records the name, then forwards to the
// entry that was in the table when the log started.
template <auto Member, typename F>
struct Wrapper;

template <auto Member, typename R, typename... A>
struct Wrapper<Member, R (*)(A...)> {
    // Member is part of the template key, so two entries with the same signature still get
    // separate original and name slots.
    static inline R (*original)(A...) = nullptr;
    static inline const char* name = nullptr;
    static R Call(A... args)
    {
        if (GLCallLog::active != nullptr)
            GLCallLog::active->calls_.push_back(name);
        // The call is forwarded even when active is null, so GL keeps working whether or not
        // anything is recorded.
        return original(args...);
    }
};

// These point at the saved real functions, not the generic wrappers, so each texture-parameter
// call is logged once.
void (*s_texParameteri)(GLenum, GLenum, GLint) = nullptr;
void (*s_texParameterf)(GLenum, GLenum, GLfloat) = nullptr;

void LogTexParameteri(GLenum target, GLenum pname, GLint param)
{
    if (GLCallLog::active != nullptr) {
        GLCallLog::active->calls_.push_back("glTexParameteri");
        // Both the int and the float variants append here, in call order.
        GLCallLog::active->texParameterNames.push_back(pname);
    }
    s_texParameteri(target, pname, param);
}

void LogTexParameterf(GLenum target, GLenum pname, GLfloat param)
{
    if (GLCallLog::active != nullptr) {
        GLCallLog::active->calls_.push_back("glTexParameterf");
        GLCallLog::active->texParameterNames.push_back(pname);
    }
    s_texParameterf(target, pname, param);
}

}  // namespace

GLCallLog::GLCallLog()
{
    // The table is copied before any entry is replaced, so the destructor's whole-table assignment
    // brings back the real functions.
    saved_ = g_GL;
#define KILN_GL_WRAP(ret, nm, params)                                    \
    {                                                                    \
        using W = Wrapper<&GLFunctions::nm, decltype(GLFunctions::nm)>;  \
        W::original = g_GL.nm;                                           \
        W::name = "gl" #nm;                                              \
        g_GL.nm = &W::Call;                                              \
    }
    KILN_GL_FUNCTIONS(KILN_GL_WRAP)
#undef KILN_GL_WRAP
    s_texParameteri = saved_.TexParameteri;
    s_texParameterf = saved_.TexParameterf;
    // This overwrites the generic wrappers the macro has just installed for these two entries.
    g_GL.TexParameteri = LogTexParameteri;
    g_GL.TexParameterf = LogTexParameterf;
    active = this;
}

GLCallLog::~GLCallLog()
{
    g_GL = saved_;
    active = nullptr;
}

size_t GLCallLog::Count(const std::string& name) const
{
    size_t n = 0;
    for (const std::string& c : calls_)
        n += c == name;
    return n;
}

void GraphicsTest::SetUp()
{
    std::string why;
    // GTEST_FAIL returns from SetUp with opened_ still false, so TearDown skips the device
    // shutdown.
    if (!context_.Open(kWidth, kHeight, &why))
        GTEST_FAIL() << "no GL context: " << why;
    opened_ = true;
    CaptureStdout quiet;  // the capability log
    // A failure here returns before SetWindowView, but opened_ is already true, so TearDown still
    // shuts the device and context down.
    ASSERT_TRUE(Graphics_InitDevice(&GLTestContext::GetProc, kWidth, kHeight, 0));
    quiet.Finish();
    SetWindowView();
}

void GraphicsTest::TearDown()
{
    if (!opened_)
        return;
    Graphics_ShutdownDevice();
    g_RenderStateManager.Reset();
    GR_Light_Reset();
    VertexFormat_DeleteAll();
    g_FixedState = GR_FixedState();
    context_.Close();
}

Rgba GraphicsTest::WindowPixel(int x, int y)
{
    uint8_t* p = GR_Core_ReadBackBuffer(x, y, 1, 1);
    // A failed readback gives all -1, which no real 0 to 255 pixel can equal.
    if (p == nullptr)
        return {-1, -1, -1, -1};
    const Rgba c{p[0], p[1], p[2], p[3]};
    KILN_FREE(p);
    return c;
}

Rgba GraphicsTest::TargetPixel(PlatformTexture* tex, int x, int y)
{
    uint8_t* p = PlatformTexture_ReadPixelsFromTarget(tex, x, y, 1, 1);
    if (p == nullptr)
        return {-1, -1, -1, -1};
    const Rgba c{p[0], p[1], p[2], p[3]};
    KILN_FREE(p);
    return c;
}

void GraphicsTest::SetWindowView()
{
    float view[16], projection[16], identity[16];
    const float w = float(GR_TargetWidth()), h = float(GR_TargetHeight());
    // For the 64 x 64 fixture, the eye is at (32, 32, -16000) looking at (32, 32, 0), which sits
    // inside the 1 to 32000 depth range.
    const float eye[3] = {w / 2, h / 2, -16000.0f}, target[3] = {w / 2, h / 2, 0.0f}, up[3] = {0, 1, 0};
    Matrix_LookAt(view, eye, target, up);
    Matrix_Ortho(projection, w, -(float(TargetYFlip) * h), 1.0f, 32000.0f);
    for (int i = 0; i < 16; i++)
        identity[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    GR_Core_SetMatrices(identity, view, projection);
    GR_Device_SetViewport(0, 0, GR_TargetWidth(), GR_TargetHeight());
}

void GraphicsTest::Quad24(PlatformTexture* tex, float x0, float y0, float x1, float y1, uint32_t colour, float z)
{
    auto* v = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleList, tex, 24, 6));
    // ASSERT_NE only returns from this helper; the calling test carries on.
    ASSERT_NE(v, nullptr);
    // The triangles (x0,y0)-(x1,y0)-(x1,y1) and (x1,y1)-(x0,y1)-(x0,y0) cover the rectangle. The 0
    // to 1 UVs stretch the whole texture across it.
    PutVertex24(v + 0 * 24, 0, 0, colour, x0, y0, z);
    PutVertex24(v + 1 * 24, 1, 0, colour, x1, y0, z);
    PutVertex24(v + 2 * 24, 1, 1, colour, x1, y1, z);
    PutVertex24(v + 3 * 24, 1, 1, colour, x1, y1, z);
    PutVertex24(v + 4 * 24, 0, 1, colour, x0, y1, z);
    PutVertex24(v + 5 * 24, 0, 0, colour, x0, y0, z);
}

void GraphicsTest::Quad16(float x0, float y0, float x1, float y1, uint32_t colour, float z)
{
    auto* v = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleList, nullptr, 16, 6));
    ASSERT_NE(v, nullptr);
    PutVertex16(v + 0 * 16, x0, y0, z, colour);
    PutVertex16(v + 1 * 16, x1, y0, z, colour);
    PutVertex16(v + 2 * 16, x1, y1, z, colour);
    PutVertex16(v + 3 * 16, x1, y1, z, colour);
    PutVertex16(v + 4 * 16, x0, y1, z, colour);
    PutVertex16(v + 5 * 16, x0, y0, z, colour);
}
