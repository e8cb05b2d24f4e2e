// Drawing skeletons: posed slots as textured triangles in the vertex batch
// (blend modes, tint, clipping), bounds as lines, and slot picking.
#include <cmath>

#include "assets/Skeleton_Sprite.h"
#include "assets/Sprite_Class.h"
#include "assets/Sprite_Draw.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_Primitives.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_Shader.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/ShaderManagerM.h"
#include "world/Instance_Class.h"

// When true, RenderSkeleton saves the four blend states, sets the blend factors for each slot from
// that slot's blend mode, and restores the saved states after the last slot. When false, the
// current blend state is left untouched.
bool SkeletonBlendModesEnabled = false;

namespace {

// Index list that draws a region's four world corners (vertices 0 to 3) as the two triangles 0-1-2
// and 2-3-0.
const uint16_t kQuad[6] = {0, 1, 2, 2, 3, 0};

// The dark-colour tint a game shader receives: the shader last seen, the
// index of its tint uniform (-1 without one) and the value last sent.
struct TintScratch {
    // Starts at -2 so the first RenderSkeleton sees a difference from -1 and from any non-negative
    // shader index, and looks the uniform up.
    int shader = -2;
    int uniform = -1;
    // Set whenever the shader changes, so the first tint goes out even if it equals the value last
    // sent to the previous shader.
    bool mustSend = true;
    float last[4] = {0, 0, 0, 0};
    // Counts actual uniform uploads, not skipped repeats. Nothing in this file resets it, and
    // Skeleton_TintSendCount reads it.
    uint32_t sends = 0;
} g_tint;

// Sends (r, g, b, a) unless it is the value last sent; the batch drawn so
// far keeps the old tint.
void SendTint(const float value[4])
{
    if (!g_tint.mustSend && value[0] == g_tint.last[0] && value[1] == g_tint.last[1] &&
        value[2] == g_tint.last[2] && value[3] == g_tint.last[3])
        return;
    GR_Batch_Flush();
    Shader_SetUniformFloat(g_tint.uniform, 4, value[0], value[1], value[2], value[3]);
    for (int i = 0; i < 4; ++i)
        g_tint.last[i] = value[i];
    g_tint.mustSend = false;
    ++g_tint.sends;
}

// Blend factor codes: 2 one, 4 inverse source colour, 5 source alpha,
// 6 inverse source alpha, 9 destination colour.
void BlendFactors(sk::Blend blend, bool premultiplied, uint32_t* src, uint32_t* dst)
{
    // Worked cases: Additive on premultiplied textures gives (one, one), and on straight alpha
    // gives (source alpha, one). Multiply and Screen ignore premultiplication. The default branch
    // gives Normal on premultiplied textures (one, inverse source alpha); every other mode, and
    // straight-alpha Normal, gets (source alpha, inverse source alpha).
    switch (blend) {
    case sk::Blend::Additive:
        *src = premultiplied ? 2 : 5, *dst = 2;
        return;
    case sk::Blend::Multiply:
        *src = 9, *dst = 6;
        return;
    case sk::Blend::Screen:
        *src = 2, *dst = 4;
        return;
    default:
        *src = premultiplied && blend == sk::Blend::Normal ? 2 : 5, *dst = 6;
        return;
    }
}

// Colour and alpha factors are set separately. RenderSkeleton passes the same pair for both, while
// the restore passes back the four saved values.
void SetBlend(uint32_t src, uint32_t dst, uint32_t srcA, uint32_t dstA)
{
    g_RenderStateManager.SetRenderState(RS_SrcBlend, src);
    g_RenderStateManager.SetRenderState(RS_DestBlend, dst);
    g_RenderStateManager.SetRenderState(RS_SrcBlendAlpha, srcA);
    g_RenderStateManager.SetRenderState(RS_DestBlendAlpha, dstA);
}

} // namespace

// A rising total of tint uploads since start-up. Only differences between two readings show what a
// draw sent.
uint32_t Skeleton_TintSendCount()
{
    return g_tint.sends;
}

// Walks the slots in draw order and emits each region or mesh attachment as textured triangles.
// Clipping attachments start the clipper, and every later slot is cut by it until EndAtSlot or End
// closes the clip. Per-slot blend factors and the dark-colour tint are applied before each slot's
// vertices. Slots without a texture, or with no triangles left, draw nothing.
void CSkeletonSprite::RenderSkeleton(const sk::Skeleton& skeleton, uint32_t colour, float alpha)
{
    // Filled only when blend modes are on, and read back only under the same test at the end.
    uint32_t saved[4] = {};
    if (SkeletonBlendModesEnabled) {
        saved[0] = g_RenderStateManager.GetRenderState(RS_SrcBlend);
        saved[1] = g_RenderStateManager.GetRenderState(RS_DestBlend);
        saved[2] = g_RenderStateManager.GetRenderState(RS_SrcBlendAlpha);
        saved[3] = g_RenderStateManager.GetRenderState(RS_DestBlendAlpha);
    }
    // The colour word keeps red in the low byte (0xBBGGRR). For example, 0x0000FF gives dr 1, dg
    // 0, db 0, and 0x808080 gives 128/255 ≈ 0.502 for each channel.
    const float dr = float(colour & 0xFF) / 255.0f, dg = float((colour >> 8) & 0xFF) / 255.0f,
                db = float((colour >> 16) & 0xFF) / 255.0f;
    const int shader = ShaderManager_Current();
    // The uniform index is looked up only when the current shader differs from the one last seen.
    // An index below zero disables tint sending for the whole draw.
    if (shader != g_tint.shader) {
        g_tint.shader = shader;
        g_tint.uniform = Shader_GetUniformIndex(shader, "kl_SpineTintBlackColour");
        g_tint.mustSend = true;
    }
    std::vector<float> world;
    for (int index : skeleton.drawOrder) {
        const sk::Slot& slot = skeleton.slots[size_t(index)];
        const sk::Attachment* a = slot.attachment;
        // An empty slot still gives the clipper its EndAtSlot call, as drawn slots and unknown
        // kinds do. Clipping slots skip that call.
        if (a == nullptr) {
            if (clipper != nullptr)
                clipper->EndAtSlot(index);
            continue;
        }
        if (SkeletonBlendModesEnabled) {
            uint32_t src, dst;
            BlendFactors(slot.data->blend, premultiplied, &src, &dst);
            SetBlend(src, dst, src, dst);
        }
        // The tint is the slot's dark colour (black with alpha 1 when the slot data has none)
        // times the draw colour, with the current draw alpha as the fourth value. Because SendTint
        // skips repeats, neighbouring slots with the same tint cause no flush.
        if (g_tint.uniform >= 0) {
            const sk::Colour dark = slot.data->hasDark ? slot.dark : sk::Colour{0, 0, 0, 1};
            const float tint[4] = {dark.r * dr, dark.g * dg, dark.b * db, GR_GetAlpha()};
            SendTint(tint);
        }
        // A clipping attachment draws nothing itself. The clipper is created on first use and
        // stays on the sprite across calls until Free resets it.
        if (a->kind == sk::AttachmentKind::Clipping) {
            if (clipper == nullptr)
                clipper = std::make_unique<sk::Clipper>();
            clipper->Start(skeleton, slot, *a);
            continue;
        }
        const float* uvs;
        const uint16_t* triangles;
        int triangleCount;
        // A region is always a quad: 8 floats hold four x,y corners, uvs4 holds the four matching
        // uv pairs, and kQuad splits the quad into 2 triangles.
        if (a->kind == sk::AttachmentKind::Region) {
            world.resize(8);
            sk::ComputeRegionVertices(skeleton.bones[size_t(slot.bone)], *a, world.data());
            uvs = a->uvs4;
            triangles = kQuad;
            triangleCount = 2;
        } else if (a->kind == sk::AttachmentKind::Mesh) {
            // A mesh needs worldVerticesLength floats (x,y pairs). Its triangle list holds three
            // vertex indices per triangle, so 12 indices give 4 triangles.
            world.resize(size_t(a->worldVerticesLength));
            sk::ComputeWorldVertices(skeleton, slot, *a, world.data());
            uvs = a->uvs.data();
            triangles = a->triangles.data();
            triangleCount = int(a->triangles.size() / 3);
        } else {
            if (clipper != nullptr)
                clipper->EndAtSlot(index);
            continue;
        }
        const float* positions = world.data();
        // While a clip is active, the clipper's output replaces all four inputs. The positions,
        // uvs and indices then point into the clipper's own vectors.
        if (clipper != nullptr && clipper->Active()) {
            clipper->ClipTriangles(positions, uvs, triangles, triangleCount);
            positions = clipper->clippedVertices.data();
            uvs = clipper->clippedUVs.data();
            triangles = clipper->clippedTriangles.data();
            triangleCount = int(clipper->clippedTriangles.size() / 3);
        }
        // Run-time attachments carry their texture; the others name a page.
        const int page = a->page;
        // A non-negative textureId on the attachment wins. Otherwise the page must be
        // non-negative, an atlas must exist, and the page must be below the page count. Failing
        // all three gives -1, and the slot is skipped.
        const int textureId = a->textureId >= 0 ? a->textureId
                              : page >= 0 && atlas != nullptr && size_t(page) < atlas->pages.size()
                                  ? atlas->pages[size_t(page)].textureId
                                  : -1;
        CTexture* texture = textureId >= 0 ? GR_Texture_Get(textureId, false, false, false, false) : nullptr;
        // With no texture, or with the clip having removed every triangle, nothing is allocated.
        // EndAtSlot below still runs.
        if (texture != nullptr && triangleCount > 0) {
            const sk::Colour& s = skeleton.colour;
            const float cr = s.r * slot.colour.r, cg = s.g * slot.colour.g, cb = s.b * slot.colour.b,
                        ca = s.a * slot.colour.a;
            // Each channel is attachment × skeleton × slot × draw colour, and alpha uses the alpha
            // argument in place of a draw channel. Each result is scaled to 0..255 and packed as
            // alpha, blue, green, red from the high byte down. For example, all ones with draw
            // colour 0xFFFFFF and alpha 0.5 give int(127.5) = 127, so the word is 0x7FFFFFFF.
            const uint32_t word = (uint32_t(int(a->colour.r * cr * dr * 255.0f)) & 0xFF) |
                                  ((uint32_t(int(a->colour.g * cg * dg * 255.0f)) << 8) & 0xFFFF) |
                                  ((uint32_t(int(a->colour.b * cb * db * 255.0f)) & 0xFF) << 16) |
                                  (uint32_t(int(a->colour.a * ca * alpha * 255.0f)) << 24);
            // Indices are expanded: every index becomes its own 24-byte vertex, with no sharing,
            // so 2 triangles write 6 vertices.
            const int count = triangleCount * 3;
            // A null allocation drops only this slot's triangles; later slots still try their own.
            auto* out = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleList, texture->platform, 24, count));
            if (out != nullptr)
                for (int i = 0; i < count; ++i) {
                    const int v = triangles[i];
                    GR_PutVertex24(out + i * 24, uvs[v * 2], uvs[v * 2 + 1], word, positions[v * 2],
                                   positions[v * 2 + 1], GR_DrawDepth);
                }
        }
        if (clipper != nullptr)
            clipper->EndAtSlot(index);
    }
    // Closes any clip still open after the last slot, so it does not carry into the next
    // RenderSkeleton call.
    if (clipper != nullptr)
        clipper->End();
    // Puts back the states saved on entry, so drawing after the skeleton does not inherit the last
    // slot's blend mode.
    if (SkeletonBlendModesEnabled)
        SetBlend(saved[0], saved[1], saved[2], saved[3]);
}

// Outlines the axis-aligned box around all bounding polygons, then each polygon as a closed loop.
// Nothing is drawn when there are no polygons.
void CSkeletonSprite::DrawBounds(const sk::SkeletonBounds& bounds)
{
    if (bounds.count == 0)
        return;
    // Under a game shader the lines go as textured vertices (the layout game
    // shaders read) on the line drawing's white texture, without the line
    // drawing's small offset.
    const bool shaded = Shader_CurrentIndex() >= 0;
    const uint32_t colour = GR_ColourWithAlpha(GR_DrawColour, GR_DrawAlpha);
    auto line = [shaded, colour](float x1, float y1, float x2, float y2) {
        if (!shaded) {
            GR_Draw_Line(x1, y1, x2, y2);
            return;
        }
        auto* out = static_cast<uint8_t*>(GR_Batch_Alloc(PT_LineList, GR_WhiteTexture, 24, 2));
        if (out == nullptr)
            return;
        GR_PutVertex24(out, 0, 0, colour, x1, y1, GR_DrawDepth);
        GR_PutVertex24(out + 24, 0, 0, colour, x2, y2, GR_DrawDepth);
    };
    line(bounds.minX, bounds.minY, bounds.maxX, bounds.minY);
    line(bounds.maxX, bounds.minY, bounds.maxX, bounds.maxY);
    line(bounds.maxX, bounds.maxY, bounds.minX, bounds.maxY);
    line(bounds.minX, bounds.maxY, bounds.minX, bounds.minY);
    // Polygon vertices are flat x,y pairs. Edge i runs to (i+1) % n, so n = 3 draws 0-1, 1-2 and
    // 2-0. A polygon with fewer than 2 points draws nothing.
    for (int p = 0; p < bounds.count; ++p) {
        const auto& v = bounds.polygons[size_t(p)].vertices;
        const size_t n = v.size() / 2;
        for (size_t i = 0; n >= 2 && i < n; ++i) {
            const size_t j = (i + 1) % n;
            line(v[i * 2], v[i * 2 + 1], v[j * 2], v[j * 2 + 1]);
        }
    }
}

// Poses the skeleton of the instance in g_SkeletonCurrentInstance at the given frame and
// placement, then draws it, with collision outlines when asked. With no instance, or no state for
// it, the call falls to DrawWithAnimation with a throwaway state, the first animation and the
// default skin.
void CSkeletonSprite::Draw(CSprite* sprite, uint32_t colour, float frame, float x, float y, float xs, float ys,
                           float angle, float alpha)
{
    CInstance* inst = g_SkeletonCurrentInstance;
    CSkeletonInstance* state = inst != nullptr ? Skeleton_InstanceState(inst) : nullptr;
    if (state == nullptr) {
        DrawWithAnimation(sprite, nullptr, nullptr, colour, nullptr, frame, x, y, xs, ys, angle, alpha);
        return;
    }
    // The y-down mode is set at every entry point before posing, and Update sets it again.
    sk::SetYDown(true);
    state->Update(inst, sprite, frame, x, y, xs, ys, angle);
    RenderSkeleton(*state->skeleton, colour, alpha);
    // Drawn after the skeleton, so the outlines lie on top of it.
    if (state->drawCollision)
        DrawBounds(state->bounds);
}

// Uses the instance's own state when there is one. Otherwise a temporary state is built from this
// sprite's data and destroyed on return, so its pose does not carry over to the next call.
void CSkeletonSprite::DrawWithAnimation(CSprite* sprite, const char* animation, const char* skin, uint32_t colour,
                                        CInstance* instance, float frame, float x, float y, float xs, float ys,
                                        float angle, float alpha)
{
    if (!IsValid())
        return;
    sk::SetYDown(true);
    CSkeletonInstance* state = instance != nullptr ? Skeleton_InstanceState(instance) : nullptr;
    std::unique_ptr<CSkeletonInstance> temporary;
    if (state == nullptr) {
        temporary = std::make_unique<CSkeletonInstance>(data.get());
        state = temporary.get();
    }
    const std::string current = state->GetTrackAnimationName(0);
    // A null name always goes through SetAnimation, which picks the first animation. When track 0
    // ends up with a different animation, updatePending forces Update to re-pose even at an
    // unchanged frame.
    if (animation == nullptr || current != animation) {
        const sk::Animation* before = state->track0;
        state->SetAnimation(animation, true, nullptr);
        if (state->track0 != before)
            state->updatePending = true;
    }
    // A null skin name always reapplies the default skin. A named skin is applied only when it
    // differs from the current one.
    if (skin == nullptr || state->GetSkinName() != skin)
        state->SetSkinByName(skin);
    state->Update(nullptr, sprite, frame, x, y, xs, ys, angle);
    RenderSkeleton(*state->skeleton, colour, alpha);
}

// Builds a fresh state for every call, sets the animation and skin, converts the time argument
// into a frame number of track 0's animation, then poses and draws once.
void CSkeletonSprite::DrawAtTime(CSprite* sprite, const char* animation, const char* skin, uint32_t colour,
                                 float time, float x, float y, float xs, float ys, float angle, float alpha)
{
    if (!IsValid())
        return;
    sk::SetYDown(true);
    CSkeletonInstance state(data.get());
    state.SetAnimation(animation, true, nullptr);
    state.SetSkinByName(skin);
    const sk::TrackEntry* e = state.state->GetCurrent(0);
    float frame = 0;
    if (e != nullptr && e->animation != nullptr && e->animation->duration > 0) {
        const double duration = e->animation->duration;
        const double frames = duration * Skeleton_FrameRate(sprite);
        // frames / duration equals the frame rate, so this is time × rate rounded to the nearest
        // frame. For example, duration 2 at rate 30 gives frames 60, and time 0.51 gives 15.3 +
        // 0.5, which floors to 15. With no animation or zero duration the frame stays 0.
        frame = float(std::floor(double(time) / duration * frames + 0.5));
    }
    state.Update(nullptr, sprite, frame, x, y, xs, ys, angle);
    RenderSkeleton(*state.skeleton, colour, alpha);
}

// Hit-tests each slot's posed geometry at the point. Regions are tested as their quad, meshes
// triangle by triangle, and bounding boxes as one polygon; other kinds are ignored. Names are
// appended to out without clearing it.
void CSkeletonSprite::FindSlotsAtPoint(const sk::Skeleton& skeleton, float px, float py,
                                       std::vector<std::string>* out) const
{
    std::vector<const sk::Slot*> hits;
    std::vector<float> world;
    for (int index : skeleton.drawOrder) {
        const sk::Slot& slot = skeleton.slots[size_t(index)];
        const sk::Attachment* a = slot.attachment;
        if (a == nullptr)
            continue;
        bool hit = false;
        if (a->kind == sk::AttachmentKind::Region) {
            world.resize(8);
            sk::ComputeRegionVertices(skeleton.bones[size_t(slot.bone)], *a, world.data());
            hit = sk::Polygon_ContainsPoint(world.data(), 4, px, py);
        } else if (a->kind == sk::AttachmentKind::Mesh || a->kind == sk::AttachmentKind::BoundingBox) {
            world.resize(size_t(a->worldVerticesLength));
            sk::ComputeWorldVertices(skeleton, slot, *a, world.data());
            if (a->kind == sk::AttachmentKind::Mesh) {
                // Stops at the first triangle that contains the point. The t + 2 test skips a
                // trailing incomplete triple.
                for (size_t t = 0; !hit && t + 2 < a->triangles.size(); t += 3) {
                    const float tri[6] = {world[a->triangles[t] * 2u],     world[a->triangles[t] * 2u + 1],
                                          world[a->triangles[t + 1] * 2u], world[a->triangles[t + 1] * 2u + 1],
                                          world[a->triangles[t + 2] * 2u], world[a->triangles[t + 2] * 2u + 1]};
                    hit = sk::Polygon_ContainsPoint(tri, 3, px, py);
                }
            } else {
                // A bounding box uses every world vertex as one polygon, with n = floats / 2.
                hit = sk::Polygon_ContainsPoint(world.data(), int(world.size() / 2), px, py);
            }
        }
        if (hit)
            hits.push_back(&slot);
    }
    // Reversed draw order puts the slot drawn last (topmost) first in the output.
    for (auto it = hits.rbegin(); it != hits.rend(); ++it)
        out->push_back((*it)->data->name);
}
