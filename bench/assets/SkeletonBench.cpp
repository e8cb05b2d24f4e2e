// 100 skeletons of a 30-bone chain whose one slot shows a mesh of 200
// vertices, each weighted on two neighbouring bones, with every bone keyed
// to swing over a 1 s loop: each frame every skeleton steps one frame,
// poses (keys applied, world transforms) and writes its triangles into the
// vertex batch (kiln:skeleton_pose_draw). The reference does the same arithmetic
// over flat arrays: the keyed angles, the 30 bone products (parent matrix
// times local matrix), the weighted vertex sums and the same vertices
// written into the batch (ref:skeleton_pose_draw). Both flush the batch once a
// frame, on a GL context of their own (Xvfb in CI).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "assets/Skeleton_Sprite.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_TextureTable.h"
#include "support/BenchGLDevice.h"
#include "support/GLTestContext.h"

namespace {

constexpr int kSkeletons = 100;
constexpr int kBones = 30;
constexpr int kVertices = 200;
constexpr float kBoneLength = 10;
constexpr float kSwing = 20;  // degrees each bone turns at the loop's middle
constexpr float kRadians = 3.14159265f / 180.0f;

// Vertex v sits beside bone v * kBones / kVertices, offset sideways; half its
// weight on that bone and half on the next (the last on itself twice).
int BoneOf(int v)
{
    return v * kBones / kVertices;
}
float Side(int v)
{
    return v % 2 == 0 ? 4.0f : -4.0f;
}

std::string Number(float f)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(f));
    return text;
}

std::string SkeletonJson()
{
    std::string bones = "[{\"name\": \"b0\"}";
    for (int b = 1; b < kBones; ++b)
        bones += ", {\"name\": \"b" + std::to_string(b) + "\", \"parent\": \"b" + std::to_string(b - 1) +
                 "\", \"x\": " + Number(kBoneLength) + "}";
    bones += "]";
    std::string uvs, vertices, triangles;
    for (int v = 0; v < kVertices; ++v) {
        const int b = BoneOf(v), next = b + 1 < kBones ? b + 1 : b;
        uvs += (v ? ", " : "") + Number(float(v) / kVertices) + ", " + (v % 2 == 0 ? "0" : "1");
        // Two weights: the vertex's place in each bone's own space.
        const float along = float(v % (kVertices / kBones + 1));
        vertices += std::string(v ? ", " : "") + "2, " + std::to_string(b) + ", " + Number(along) + ", " +
                    Number(Side(v)) + ", 0.5, " + std::to_string(next) + ", " +
                    Number(along - (next != b ? kBoneLength : 0)) + ", " + Number(Side(v)) + ", 0.5";
        if (v + 2 < kVertices)
            triangles += std::string(v ? ", " : "") + std::to_string(v) + ", " + std::to_string(v + 1) + ", " +
                         std::to_string(v + 2);
    }
    std::string timelines;
    for (int b = 0; b < kBones; ++b)
        timelines += std::string(b ? ", " : "") + "\"b" + std::to_string(b) +
                     "\": {\"rotate\": [{\"time\": 0, \"angle\": 0}, {\"time\": 0.5, \"angle\": " + Number(kSwing) +
                     "}, {\"time\": 1, \"angle\": 0}]}";
    return "{\"bones\": " + bones +
           ", \"slots\": [{\"name\": \"body\", \"bone\": \"b0\", \"attachment\": \"skin\"}],"
           " \"skins\": [{\"name\": \"default\", \"attachments\": {\"body\": {\"skin\": {\"type\": \"mesh\","
           " \"uvs\": [" + uvs + "], \"triangles\": [" + triangles + "], \"vertices\": [" + vertices + "]}}}}],"
           " \"animations\": {\"swing\": {\"bones\": {" + timelines + "}}}}";
}

int g_pageTexture = -1;

struct Scene {
    GLTestContext context;
    bool ready = false;
    std::string why;
    CSkeletonSprite record;
    std::vector<std::unique_ptr<CSkeletonInstance>> skeletons;
    PlatformTexture* texture = nullptr;
};

Scene& GetScene()
{
    static Scene* scene = [] {
        auto* s = new Scene();
        if (!BenchGL_Start(s->context, &s->why))
            return s;
        std::vector<uint8_t> white(64 * 64 * 4, 0xFF);
        g_pageTexture = GR_Texture_CreateFromData(64, 64, white.data(), white.size());
        sk::AtlasHooks hooks;
        hooks.createPage = [](sk::AtlasPage& page, const std::string&, void*) {
            page.textureId = g_pageTexture;
            page.width = page.height = 64;
        };
        const std::string atlas = "page.png\nsize: 64, 64\nskin\n  xy: 0, 0\n  size: 64, 64\n";
        std::string error;
        s->record.atlas = sk::Atlas_Read(atlas.data(), atlas.size(), "", hooks, &error);
        const std::string json = SkeletonJson();
        if (s->record.atlas != nullptr)
            s->record.data = sk::Json_ReadSkeleton(json.data(), json.size(), s->record.atlas.get(), &error);
        if (!s->record.IsValid()) {
            s->why = "the skeleton did not load: " + error;
            return s;
        }
        for (int k = 0; k < kSkeletons; ++k)
            s->skeletons.push_back(std::make_unique<CSkeletonInstance>(s->record.data.get()));
        s->texture = GR_Texture_Get(g_pageTexture, false, false, false, false)->platform;
        s->ready = true;
        return s;
    }();
    return *scene;
}

void KilnSkeletons(benchmark::State& state)
{
    Scene& s = GetScene();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    float frame = 0;
    for (auto _ : state) {
        frame += 1;
        for (int k = 0; k < kSkeletons; ++k) {
            CSkeletonInstance& skeleton = *s.skeletons[size_t(k)];
            skeleton.Update(nullptr, nullptr, frame, float(20 + 2 * k), 128, 1, 1, 0);
            s.record.RenderSkeleton(*skeleton.skeleton, 0xFFFFFF, 1);
        }
        GR_Batch_Flush();
    }
    state.SetItemsProcessed(state.iterations() * kSkeletons);
}

// The same work over flat arrays: keyed angles, bone matrices (a, b, c, d,
// x, y with y down), weighted vertices, batch vertices.
void RefSkeletons(benchmark::State& state)
{
    Scene& s = GetScene();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    struct Weighted {
        int bone[2];
        float x[2], y[2], w[2];
        float u, v;
    };
    std::vector<Weighted> mesh(kVertices);
    for (int v = 0; v < kVertices; ++v) {
        const int b = BoneOf(v), next = b + 1 < kBones ? b + 1 : b;
        const float along = float(v % (kVertices / kBones + 1));
        mesh[size_t(v)] = {{b, next},
                           {along, along - (next != b ? kBoneLength : 0)},
                           {Side(v), Side(v)},
                           {0.5f, 0.5f},
                           float(v) / kVertices,
                           v % 2 == 0 ? 0.0f : 1.0f};
    }
    std::vector<uint16_t> triangles;
    for (int v = 0; v + 2 < kVertices; ++v)
        for (int k = 0; k < 3; ++k)
            triangles.push_back(uint16_t(v + k));
    std::vector<float> frames(kSkeletons, 0.0f);
    float bones[kBones][6];
    float world[kVertices * 2];
    float frame = 0;
    for (auto _ : state) {
        frame += 1;
        for (int k = 0; k < kSkeletons; ++k) {
            // The loop's time at 30 frames a second, then the linear key.
            const float t = std::fmod(frame / 30.0f, 1.0f);
            const float angle = (t < 0.5f ? t / 0.5f : (1 - t) / 0.5f) * kSwing;
            const float x0 = float(20 + 2 * k), y0 = 128;
            for (int b = 0; b < kBones; ++b) {
                const float r = angle * kRadians, c = std::cos(r), sn = std::sin(r);
                // Local: rotation r, translation (length, 0) after the root;
                // y down flips the root's second row.
                const float la = c, lb = -sn, lc = sn, ld = c, lx = b == 0 ? 0.0f : kBoneLength;
                if (b == 0) {
                    float* m = bones[0];
                    m[0] = la, m[1] = lb, m[2] = -lc, m[3] = -ld, m[4] = x0, m[5] = y0;
                    continue;
                }
                const float* p = bones[b - 1];
                float* m = bones[b];
                m[4] = p[0] * lx + p[4];
                m[5] = p[2] * lx + p[5];
                m[0] = p[0] * la + p[1] * lc;
                m[1] = p[0] * lb + p[1] * ld;
                m[2] = p[2] * la + p[3] * lc;
                m[3] = p[2] * lb + p[3] * ld;
            }
            for (int v = 0; v < kVertices; ++v) {
                const Weighted& w = mesh[size_t(v)];
                float wx = 0, wy = 0;
                for (int n = 0; n < 2; ++n) {
                    const float* m = bones[w.bone[n]];
                    wx += (w.x[n] * m[0] + w.y[n] * m[1] + m[4]) * w.w[n];
                    wy += (w.x[n] * m[2] + w.y[n] * m[3] + m[5]) * w.w[n];
                }
                world[v * 2] = wx;
                world[v * 2 + 1] = wy;
            }
            const int count = int(triangles.size());
            auto* out = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleList, s.texture, 24, count));
            if (out != nullptr)
                for (int i = 0; i < count; ++i) {
                    const Weighted& w = mesh[triangles[size_t(i)]];
                    const int v = triangles[size_t(i)];
                    GR_PutVertex24(out + i * 24, w.u, w.v, 0xFFFFFFFF, world[v * 2], world[v * 2 + 1],
                                   GR_DrawDepth);
                }
            frames[size_t(k)] = frame;
        }
        GR_Batch_Flush();
        benchmark::DoNotOptimize(frames.data());
    }
    state.SetItemsProcessed(state.iterations() * kSkeletons);
}

} // namespace

BENCHMARK(KilnSkeletons)->Name("kiln:skeleton_pose_draw")->Unit(benchmark::kMillisecond);
BENCHMARK(RefSkeletons)->Name("ref:skeleton_pose_draw")->Unit(benchmark::kMillisecond);
