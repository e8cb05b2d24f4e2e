// A 1280 x 720 frame with two layer filters of one inverting shader (a
// builder game's SHDR entry and FEDS definition, made by the runner's own
// loader passes): a whole-target filter after a full-size rectangle (the
// target drawn through the shader into a pooled surface, that copied back)
// and a single-layer filter around a smaller rectangle (drawn into a pooled
// surface, composited premultiplied through the shader), called as the room
// drawing calls the filter hosts (kiln:filter_frame_720p). The reference
// issues the same two shader passes and the one copy, with the same two
// rectangles, as direct GL calls on the same context: its own framebuffers,
// programs and one vertex buffer (ref:filter_frame_720p, the floor). Both
// end with glFinish, so the rasteriser's work counts on both sides.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "assets/Effect_Manager.h"
#include "graphics/GL_Functions.h"
#include "graphics/Graphics_Bitmap.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_Primitives.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/ShaderManagerM.h"
#include "script/Code_GC.h"
#include "script/Code_Value.h"
#include "script/JS_Object.h"
#include "shell/FilterEffectSupport.h"
#include "support/BenchGLDevice.h"
#include "support/BuilderGameLoad.h"
#include "support/GLTestContext.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720;
// The single-layer filter's rectangle.
constexpr float kInner[4] = {100, 100, 1180, 620};

const char kInvert[] = "    vec4 c = texture2D(kl_BaseTexture, v_uv);\n"
                       "    gl_FragColor = vec4((1.0 - c.rgb) * c.a, c.a);\n";

struct Scene {
    GLTestContext context;
    std::vector<uint8_t> file;
    bool ready = false;
    std::string why;
    EffectInstance* whole = nullptr;
    EffectInstance* single = nullptr;
    int target = -1;
};

Scene& GetScene()
{
    static Scene* scene = [] {
        auto* s = new Scene();
        if (!BenchGL_Start(s->context, &s->why))
            return s;
        const std::string game = "header\n version 17\n major 2\nend\n" +
                                 filter_effect::FilterShader("fx_bench", std::string("void main()\n{\n") + kInvert + "}\n");
        if (!Bench_LoadBuilderGame(game, s->file)) {
            s->why = "the game did not load";
            return s;
        }
        s->whole = Effects_CreateEffect("fx_bench");
        s->single = Effects_CreateEffect("fx_bench");
        if (s->whole == nullptr || s->single == nullptr) {
            s->why = "the filter was not made (shader missing?)";
            return s;
        }
        GC_AddRoot(s->whole);
        GC_AddRoot(s->single);
        s->single->m_host->AddInt("klAffectsSingleLayerOnly", 1, JS_ATTR_ALL);
        s->target = GR_Surface_Create(kWidth, kHeight, -1);
        s->ready = s->target >= 0;
        return s;
    }();
    return *scene;
}

void CallHost(EffectInstance* fx, const char* method)
{
    RValue layer;
    SetReal(&layer, 0);
    Effect_CallHostMethod(fx->m_host, method, 1, &layer);
}

void KilnFilterFrame(benchmark::State& state)
{
    Scene& s = GetScene();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    g_LayerEffectEventType = 8;
    g_LayerEffectEventSubtype = 0;
    for (auto _ : state) {
        GR_Surface_SetTarget(0, s.target);
        GR_Draw_RectangleColour(0xFF0000FF, 0xFF0000FF, 0xFF0000FF, 0xFF0000FF, false, 0, 0, kWidth, kHeight);
        CallHost(s.whole, "layer_begin");
        CallHost(s.whole, "layer_end");
        CallHost(s.single, "layer_begin");
        GR_Draw_RectangleColour(0xFF00FF00, 0xFF00FF00, 0xFF00FF00, 0xFF00FF00, false, kInner[0], kInner[1], kInner[2],
                                kInner[3]);
        CallHost(s.single, "layer_end");
        GR_Batch_Flush();
        GR_Surface_ResetTarget();
        Effects_Step(nullptr);
        g_GL.Finish();
    }
    g_LayerEffectEventType = -1;
    // The frame as both sides draw it: red inverted to cyan, the inner
    // green inverted to magenta over it.
    const uint8_t want[2][3] = {{0, 255, 255}, {255, 0, 255}};
    for (int k = 0; k < 2; ++k) {
        const int y = k == 0 ? 5 : kHeight / 2;
        TBitmap* b = GR_Surface_GetPixels(s.target, y * 16 / 9, y, 1, 1);
        const uint8_t* p = b != nullptr ? b->Lock(0, nullptr, nullptr) : nullptr;
        if (p == nullptr || std::memcmp(p, want[k], 3) != 0)
            state.SkipWithError("the filtered frame has the wrong colours");
        delete b;
    }
}

// ---- the reference ---------------------------------------------------------------------------

GLuint Program(const char* fragment)
{
    const char* vertex = "#version 120\nattribute vec2 a_pos;\nattribute vec2 a_uv;\nvarying vec2 v_uv;\n"
                         "void main()\n{\n    v_uv = a_uv;\n    gl_Position = vec4(a_pos, 0.0, 1.0);\n}\n";
    const GLuint p = g_GL.CreateProgram();
    for (const auto& [type, text] : {std::pair<GLenum, const char*>{GL_VERTEX_SHADER, vertex},
                                     std::pair<GLenum, const char*>{GL_FRAGMENT_SHADER, fragment}}) {
        const GLuint sh = g_GL.CreateShader(type);
        g_GL.ShaderSource(sh, 1, &text, nullptr);
        g_GL.CompileShader(sh);
        g_GL.AttachShader(p, sh);
        g_GL.DeleteShader(sh);
    }
    g_GL.LinkProgram(p);
    GLint linked = 0;
    g_GL.GetProgramiv(p, GL_LINK_STATUS, &linked);
    return linked ? p : 0;
}

struct RefScene {
    bool ready = false;
    GLuint fbo[3] = {}, tex[3] = {};  // the target, the whole-target copy, the layer's surface
    GLuint invert = 0, copy = 0, solid = 0;
    GLuint buffer = 0;
};

RefScene& GetRef()
{
    static RefScene* ref = [] {
        auto* r = new RefScene();
        if (!GetScene().ready)
            return r;
        g_GL.GenTextures(3, r->tex);
        g_GL.GenFramebuffers(3, r->fbo);
        for (int i = 0; i < 3; ++i) {
            g_GL.BindTexture(GL_TEXTURE_2D, r->tex[i]);
            g_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            g_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            g_GL.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
            g_GL.BindFramebuffer(GL_FRAMEBUFFER, r->fbo[i]);
            g_GL.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, r->tex[i], 0);
        }
        g_GL.BindFramebuffer(GL_FRAMEBUFFER, 0);
        g_GL.BindTexture(GL_TEXTURE_2D, 0);
        const std::string head = "#version 120\nuniform sampler2D kl_BaseTexture;\nvarying vec2 v_uv;\n";
        r->invert = Program((head + "void main()\n{\n" + kInvert + "}\n").c_str());
        r->copy = Program((head + "void main()\n{\n    gl_FragColor = texture2D(kl_BaseTexture, v_uv);\n}\n").c_str());
        r->solid = Program("#version 120\nuniform vec4 u_colour;\nvoid main()\n{\n    gl_FragColor = u_colour;\n}\n");
        // Two triangles each over the whole target, then over the inner
        // rectangle: x, y in clip space and u, v.
        const float ix0 = kInner[0] / kWidth * 2 - 1, ix1 = kInner[2] / kWidth * 2 - 1;
        const float iy0 = kInner[1] / kHeight * 2 - 1, iy1 = kInner[3] / kHeight * 2 - 1;
        const float quads[48] = {-1, -1, 0, 0, 1, -1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, -1, 1, 0, 1, -1, -1, 0, 0,
                                 ix0, iy0, 0, 0, ix1, iy0, 1, 0, ix1, iy1, 1, 1, ix1, iy1, 1, 1, ix0, iy1, 0, 1,
                                 ix0, iy0, 0, 0};
        g_GL.GenBuffers(1, &r->buffer);
        g_GL.BindBuffer(GL_ARRAY_BUFFER, r->buffer);
        g_GL.BufferData(GL_ARRAY_BUFFER, sizeof quads, quads, GL_STATIC_DRAW);
        g_GL.BindBuffer(GL_ARRAY_BUFFER, 0);
        r->ready = r->invert != 0 && r->copy != 0 && r->solid != 0;
        return r;
    }();
    return *ref;
}

void Draw(GLuint program, int first)
{
    g_GL.UseProgram(program);
    const GLint pos = g_GL.GetAttribLocation(program, "a_pos"), uv = g_GL.GetAttribLocation(program, "a_uv");
    g_GL.EnableVertexAttribArray(GLuint(pos));
    g_GL.VertexAttribPointer(GLuint(pos), 2, GL_FLOAT, GL_FALSE, 16, nullptr);
    if (uv >= 0) {
        g_GL.EnableVertexAttribArray(GLuint(uv));
        g_GL.VertexAttribPointer(GLuint(uv), 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<void*>(8));
    }
    g_GL.DrawArrays(GL_TRIANGLES, first, 6);
    g_GL.DisableVertexAttribArray(GLuint(pos));
    if (uv >= 0)
        g_GL.DisableVertexAttribArray(GLuint(uv));
}

void Solid(GLuint program, float r, float g, float b, int first)
{
    g_GL.UseProgram(program);
    const float colour[4] = {r, g, b, 1};
    g_GL.Uniform4fv(g_GL.GetUniformLocation(program, "u_colour"), 1, colour);
    Draw(program, first);
}

void RefFilterFrame(benchmark::State& state)
{
    RefScene& r = GetRef();
    if (!r.ready) {
        state.SkipWithError("the reference's GL set-up failed");
        return;
    }
    GR_Batch_Flush();
    g_GL.Viewport(0, 0, kWidth, kHeight);
    g_GL.Disable(GL_SCISSOR_TEST);
    g_GL.Disable(GL_DEPTH_TEST);
    g_GL.Disable(GL_CULL_FACE);
    g_GL.ActiveTexture(GL_TEXTURE0);
    g_GL.BindBuffer(GL_ARRAY_BUFFER, r.buffer);
    for (auto _ : state) {
        g_GL.BindFramebuffer(GL_FRAMEBUFFER, r.fbo[0]);
        g_GL.Enable(GL_BLEND);
        g_GL.BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        Solid(r.solid, 1, 0, 0, 0);
        // Whole target: through the shader into the copy, copied back.
        g_GL.Disable(GL_BLEND);
        g_GL.BindFramebuffer(GL_FRAMEBUFFER, r.fbo[1]);
        g_GL.BindTexture(GL_TEXTURE_2D, r.tex[0]);
        Draw(r.invert, 0);
        g_GL.BindFramebuffer(GL_FRAMEBUFFER, r.fbo[0]);
        g_GL.BindTexture(GL_TEXTURE_2D, r.tex[1]);
        Draw(r.copy, 0);
        // Single layer: its rectangle into a cleared surface, composited
        // premultiplied through the shader.
        g_GL.BindFramebuffer(GL_FRAMEBUFFER, r.fbo[2]);
        g_GL.ClearColor(0, 0, 0, 0);
        g_GL.Clear(GL_COLOR_BUFFER_BIT);
        g_GL.Enable(GL_BLEND);
        g_GL.BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        Solid(r.solid, 0, 1, 0, 6);
        g_GL.BindFramebuffer(GL_FRAMEBUFFER, r.fbo[0]);
        g_GL.BlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        g_GL.BindTexture(GL_TEXTURE_2D, r.tex[2]);
        Draw(r.invert, 0);
        g_GL.Finish();
    }
    // Hand the context back as the device keeps it.
    g_GL.BindFramebuffer(GL_FRAMEBUFFER, 0);
    g_GL.BindBuffer(GL_ARRAY_BUFFER, 0);
    g_GL.BindTexture(GL_TEXTURE_2D, 0);
    g_GL.UseProgram(0);
    ShaderManager_ResetCache();
}

} // namespace

BENCHMARK(KilnFilterFrame)->Name("kiln:filter_frame_720p")->Unit(benchmark::kMillisecond);
BENCHMARK(RefFilterFrame)->Name("ref:filter_frame_720p")->Unit(benchmark::kMillisecond);
