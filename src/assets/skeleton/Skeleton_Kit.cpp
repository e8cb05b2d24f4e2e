// The kit's run time: data lookups, skins, posing, animation state, bounds
// and the clipper.
#include "assets/skeleton/Skeleton_Kit.h"

#include <algorithm>
#include <cmath>

namespace sk {

namespace {

constexpr float kDegRad = 3.14159265358979323846f / 180.0f;
constexpr float kRadDeg = 180.0f / 3.14159265358979323846f;
// When set, UpdateWorldTransform negates the skeleton's y scale, flipping every bone for a y-down
// target.
bool g_yDown = false;

// Angles throughout these types are stored in degrees; these helpers convert before calling the
// library functions.
inline float CosDeg(float d) { return std::cos(d * kDegRad); }
inline float SinDeg(float d) { return std::sin(d * kDegRad); }

} // namespace

void SetYDown(bool down) { g_yDown = down; }
bool YDown() { return g_yDown; }

// ---- data ----------------------------------------------------------------------------------------

int SkeletonData::FindBone(const std::string& name) const
{
    // Linear search by name: returns the stored index, takes the first match on duplicate names,
    // and gives -1 when none matches.
    for (const BoneData& b : bones)
        if (b.name == name)
            return b.index;
    return -1;
}

int SkeletonData::FindSlot(const std::string& name) const
{
    for (const SlotData& s : slots)
        if (s.name == name)
            return s.index;
    return -1;
}

// Null when no skin has that name; the skin stays owned by the data.
Skin* SkeletonData::FindSkin(const std::string& name) const
{
    for (const auto& s : skins)
        if (s->name == name)
            return s.get();
    return nullptr;
}

Animation* SkeletonData::FindAnimation(const std::string& name) const
{
    for (const auto& a : animations)
        if (a->name == name)
            return a.get();
    return nullptr;
}

const Attachment* Skin::Get(int slot, const std::string& name) const
{
    // Entries match on both slot and name, so one name can hold a different attachment in each
    // slot.
    for (const SkinEntry& e : entries)
        if (e.slot == slot && e.name == name)
            return e.attachment.get();
    return nullptr;
}

Attachment* Skin::GetMutable(int slot, const std::string& name)
{
    return const_cast<Attachment*>(Get(slot, name));
}

void Skin::Set(int slot, const std::string& name, std::shared_ptr<Attachment> attachment)
{
    // An existing slot and name pair is replaced, so a skin holds at most one entry per pair.
    for (SkinEntry& e : entries)
        if (e.slot == slot && e.name == name) {
            e.attachment = std::move(attachment);
            return;
        }
    entries.push_back(SkinEntry{slot, name, std::move(attachment)});
}

void Skin::AddSkin(const Skin& other)
{
    // Copies the other skin's shared pointers, so both skins share the attachment objects; entries
    // here with the same slot and name are replaced.
    for (const SkinEntry& e : other.entries)
        Set(e.slot, e.name, e.attachment);
}

void Attachment::SetUVs(float u, float v, float u2, float v2, bool rotate)
{
    // BL, UL, UR, BR.
    if (rotate) {
        // Corners run BL, UL, UR, BR. A rotated region gives each corner the coordinate the corner
        // before it takes unrotated: BL takes BR's (u2, v2) and UL takes BL's (u, v2).
        const float r[8] = {u2, v2, u, v2, u, v, u2, v};
        std::copy(r, r + 8, uvs4);
    } else {
        const float r[8] = {u, v2, u, v, u2, v, u2, v2};
        std::copy(r, r + 8, uvs4);
    }
}

void Attachment::UpdateOffset(const AtlasRegion* region, int regionWidth, int regionHeight)
{
    // Uses the region's original (untrimmed) size when it has one, else the attachment's own size;
    // the region's trim offset shifts the quad inside that size.
    const float ow = region != nullptr && region->originalWidth > 0 ? float(region->originalWidth) : width;
    const float oh = region != nullptr && region->originalHeight > 0 ? float(region->originalHeight) : height;
    const float ox = region != nullptr ? float(region->offsetX) : 0.0f;
    const float oy = region != nullptr ? float(region->offsetY) : 0.0f;
    // Region pixels map to attachment units by width over original width, times the attachment's
    // scale.
    const float rsx = ow != 0 ? width / ow * scaleX : scaleX;
    const float rsy = oh != 0 ? height / oh * scaleY : scaleY;
    // With no region, width 100, height 50, scale 1, a region of 100 by 50 and rotation 0 at (0,
    // 0), the corners come out as BL (-50, -25), UL (-50, 25), UR (50, 25) and BR (50, -25).
    const float lx = -width / 2 * scaleX + ox * rsx, ly = -height / 2 * scaleY + oy * rsy;
    const float lx2 = lx + float(regionWidth) * rsx, ly2 = ly + float(regionHeight) * rsy;
    const float c = CosDeg(rotation), s = SinDeg(rotation);
    const float lxc = lx * c + x, lxs = lx * s, lyc = ly * c + y, lys = ly * s;
    const float lx2c = lx2 * c + x, lx2s = lx2 * s, ly2c = ly2 * c + y, ly2s = ly2 * s;
    // Each corner is the local point rotated by rotation, then moved by (x, y).
    offset[0] = lxc - lys, offset[1] = lyc + lxs;       // BL
    offset[2] = lxc - ly2s, offset[3] = ly2c + lxs;     // UL
    offset[4] = lx2c - ly2s, offset[5] = ly2c + lx2s;   // UR
    offset[6] = lx2c - lys, offset[7] = lyc + lx2s;     // BR
}

// ---- bones and the skeleton ------------------------------------------------------------------------

void Bone::SetToSetupPose()
{
    // Copies only the local transform from the setup data; world values wait for
    // UpdateWorldTransform.
    x = data->x, y = data->y, rotation = data->rotation, scaleX = data->scaleX, scaleY = data->scaleY;
    shearX = data->shearX, shearY = data->shearY;
}

// (a, c) is the world x axis and (b, d) the world y axis; their angles and lengths give the world
// rotation and scale.
float Bone::WorldRotationX() const { return std::atan2(c, a) * kRadDeg; }
float Bone::WorldRotationY() const { return std::atan2(d, b) * kRadDeg; }
float Bone::WorldScaleX() const { return std::sqrt(a * a + c * c); }
float Bone::WorldScaleY() const { return std::sqrt(b * b + d * d); }

void Bone::WorldToLocal(float wx, float wy, float* lx, float* ly) const
{
    // Inverts the 2x2 world matrix; a zero determinant, as from a bone scaled to nothing, yields
    // (0, 0).
    const float det = a * d - b * c;
    if (det == 0) {
        *lx = 0, *ly = 0;
        return;
    }
    const float inv = 1 / det, px = wx - worldX, py = wy - worldY;
    *lx = px * d * inv - py * b * inv;
    *ly = py * a * inv - px * c * inv;
}

void Bone::LocalToWorld(float lx, float ly, float* wx, float* wy) const
{
    *wx = lx * a + ly * b + worldX;
    *wy = lx * c + ly * d + worldY;
}

void Slot::SetToSetupPose(const Skeleton& skeleton)
{
    colour = data->colour;
    dark = data->dark;
    // The setup attachment is looked up through the skeleton, so the current skin comes before the
    // data's default skin; an empty name leaves the slot empty.
    attachment = data->attachment.empty() ? nullptr : skeleton.GetAttachment(data->index, data->attachment);
}

Skeleton::Skeleton(const SkeletonData* d) : data(d)
{
    // Bones and slots mirror the data one for one and keep pointers into its vectors, so the data
    // must outlive the skeleton and keep those vectors unchanged.
    bones.resize(d->bones.size());
    for (size_t i = 0; i < bones.size(); ++i) {
        bones[i].data = &d->bones[i];
        bones[i].parent = d->bones[i].parent;
    }
    slots.resize(d->slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        slots[i].data = &d->slots[i];
        slots[i].bone = d->slots[i].bone;
        // Draw order starts as slot order.
        drawOrder.push_back(int(i));
    }
    SetToSetupPose();
}

void Skeleton::SetBonesToSetupPose()
{
    for (Bone& b : bones)
        b.SetToSetupPose();
}

void Skeleton::SetSlotsToSetupPose()
{
    for (size_t i = 0; i < slots.size(); ++i) {
        // The draw order is restored together with the slots.
        drawOrder[i] = int(i);
        slots[i].SetToSetupPose(*this);
    }
}

const Attachment* Skeleton::GetAttachment(int slot, const std::string& name) const
{
    if (skin != nullptr)
        if (const Attachment* a = skin->Get(slot, name))
            return a;
    // Attachments missing from the current skin come from the default skin when the data has one.
    return data->defaultSkin != nullptr ? data->defaultSkin->Get(slot, name) : nullptr;
}

void Skeleton::SetSkin(const Skin* newSkin)
{
    // Setting the same skin again changes nothing.
    if (newSkin == skin)
        return;
    if (newSkin != nullptr && skin == nullptr) {
        // First skin: attach its attachments where the setup pose names one.
        for (Slot& s : slots)
            if (!s.data->attachment.empty())
                if (const Attachment* a = newSkin->Get(s.data->index, s.data->attachment))
                    s.attachment = a;
    } else if (newSkin != nullptr && skin != nullptr) {
        // Attach the new skin's attachment where the old skin's is shown.
        for (const SkinEntry& e : skin->entries) {
            // Only slots still showing the old skin's attachment switch. A slot showing anything
            // else is left alone, and a slot whose entry is missing from the new skin keeps the
            // old attachment.
            Slot& s = slots[size_t(e.slot)];
            if (s.attachment == e.attachment.get())
                if (const Attachment* a = newSkin->Get(e.slot, e.name))
                    s.attachment = a;
        }
    }
    // Clearing the skin (null) changes only this pointer; slots keep the attachments they show.
    skin = newSkin;
}

bool Skeleton::SetSkinByName(const std::string& name)
{
    // An empty name clears the skin and counts as success; an unknown name leaves the skin as it
    // was and returns false.
    if (name.empty()) {
        SetSkin(nullptr);
        return true;
    }
    const Skin* s = data->FindSkin(name);
    if (s == nullptr)
        return false;
    SetSkin(s);
    return true;
}

void Skeleton::UpdateWorldTransform()
{
    // The skeleton scale, with y negated in y-down mode, multiplies into roots and into the
    // non-Normal cases below; Normal children get it through their parent's matrix.
    const float sx = scaleX, sy = g_yDown ? -scaleY : scaleY;
    // Bones are visited in index order and read their parent's finished matrix, so each parent
    // must come before its children in the data.
    for (Bone& bone : bones) {
        if (bone.parent < 0) {
            // The y axis sits 90 degrees past the rotation, and each axis is bent by its own
            // shear: with no shear and rotation 30, x points at 30 degrees and y at 120.
            const float ry = bone.rotation + 90 + bone.shearY;
            bone.a = CosDeg(bone.rotation + bone.shearX) * bone.scaleX * sx;
            bone.b = CosDeg(ry) * bone.scaleY * sx;
            bone.c = SinDeg(bone.rotation + bone.shearX) * bone.scaleX * sy;
            bone.d = SinDeg(ry) * bone.scaleY * sy;
            bone.worldX = bone.x * sx + x;
            bone.worldY = bone.y * sy + y;
            continue;
        }
        const Bone& p = bones[size_t(bone.parent)];
        float pa = p.a, pb = p.b, pc = p.c, pd = p.d;
        // A child's origin is its local position taken through the parent's matrix, the same for
        // every inherit mode.
        bone.worldX = pa * bone.x + pb * bone.y + p.worldX;
        bone.worldY = pc * bone.x + pd * bone.y + p.worldY;
        float la, lb, lc, ld;
        switch (bone.data->inherit) {
        case Inherit::Normal: {
            const float ry = bone.rotation + 90 + bone.shearY;
            la = CosDeg(bone.rotation + bone.shearX) * bone.scaleX;
            lb = CosDeg(ry) * bone.scaleY;
            lc = SinDeg(bone.rotation + bone.shearX) * bone.scaleX;
            ld = SinDeg(ry) * bone.scaleY;
            bone.a = pa * la + pb * lc;
            bone.b = pa * lb + pb * ld;
            bone.c = pc * la + pd * lc;
            bone.d = pc * lb + pd * ld;
            // continue rather than break: the parent's matrix already holds the skeleton scale,
            // and the scaling after the switch would apply it twice.
            continue;
        }
        case Inherit::OnlyTranslation: {
            const float ry = bone.rotation + 90 + bone.shearY;
            // Parent rotation and scale are ignored; only the skeleton scale is applied after the
            // switch.
            bone.a = CosDeg(bone.rotation + bone.shearX) * bone.scaleX;
            bone.b = CosDeg(ry) * bone.scaleY;
            bone.c = SinDeg(bone.rotation + bone.shearX) * bone.scaleX;
            bone.d = SinDeg(ry) * bone.scaleY;
            break;
        }
        case Inherit::NoRotationOrReflection: {
            // Strips the skeleton scale from the parent's x axis and builds a y axis at right
            // angles to it, sized by the parent's determinant over that axis's length squared. The
            // bone's rotation is taken less prx, the parent's x angle, then turned back by these
            // axes, so the parent's rotation cancels while its scale stays.
            float s = pa * pa + pc * pc, prx;
            if (s > 0.0001f) {
                s = std::fabs(pa * pd - pb * pc) / s;
                pa /= sx;
                pc /= sy;
                pb = pc * s;
                pd = pa * s;
                prx = std::atan2(pc, pa) * kRadDeg;
            } else {
                pa = 0, pc = 0;
                prx = 90 - std::atan2(pd, pb) * kRadDeg;
            }
            const float rx = bone.rotation + bone.shearX - prx, ry = bone.rotation + bone.shearY - prx + 90;
            la = CosDeg(rx) * bone.scaleX;
            lb = CosDeg(ry) * bone.scaleY;
            lc = SinDeg(rx) * bone.scaleX;
            ld = SinDeg(ry) * bone.scaleY;
            bone.a = pa * la - pb * lc;
            bone.b = pa * lb - pb * ld;
            bone.c = pc * la + pd * lc;
            bone.d = pc * lb + pd * ld;
            break;
        }
        // The remaining modes: the bone's rotation is turned through the parent's matrix without
        // the skeleton scale and normalised to unit length, giving a scale-free x axis, and the y
        // axis is built 90 degrees from it.
        default: {
            const float co = CosDeg(bone.rotation), si = SinDeg(bone.rotation);
            float za = (pa * co + pb * si) / sx, zc = (pc * co + pd * si) / sy;
            float s = std::sqrt(za * za + zc * zc);
            // An axis of length 0.00001 or less keeps its length rather than being divided by
            // almost nothing.
            if (s > 0.00001f)
                s = 1 / s;
            za *= s;
            zc *= s;
            s = std::sqrt(za * za + zc * zc);
            // NoScale flips the y axis when the parent's reflection differs from the skeleton's
            // own flip, so a mirrored parent still mirrors the child.
            if (bone.data->inherit == Inherit::NoScale && ((pa * pd - pb * pc < 0) != ((sx < 0) != (sy < 0))))
                s = -s;
            const float r = 3.14159265f / 2 + std::atan2(zc, za);
            const float zb = std::cos(r) * s, zd = std::sin(r) * s;
            // The bone's own scale and shear apply in this frame; its rotation is already in za
            // and zc.
            la = CosDeg(bone.shearX) * bone.scaleX;
            lb = CosDeg(90 + bone.shearY) * bone.scaleY;
            lc = SinDeg(bone.shearX) * bone.scaleX;
            ld = SinDeg(90 + bone.shearY) * bone.scaleY;
            bone.a = za * la + zb * lc;
            bone.b = za * lb + zb * ld;
            bone.c = zc * la + zd * lc;
            bone.d = zc * lb + zd * ld;
            break;
        }
        }
        // Every case that breaks out of the switch gets the skeleton scale here.
        bone.a *= sx;
        bone.b *= sx;
        bone.c *= sy;
        bone.d *= sy;
    }
}

// Writes 8 floats: the four corner offsets (BL, UL, UR, BR) taken through the bone's matrix.
void ComputeRegionVertices(const Bone& bone, const Attachment& att, float* out)
{
    for (int i = 0; i < 4; ++i)
        bone.LocalToWorld(att.offset[i * 2], att.offset[i * 2 + 1], &out[i * 2], &out[i * 2 + 1]);
}

void ComputeWorldVertices(const Skeleton& skeleton, const Slot& slot, const Attachment& att, float* out)
{
    // out needs 8 floats for a region and worldVerticesLength floats otherwise.
    if (att.kind == AttachmentKind::Region) {
        ComputeRegionVertices(skeleton.bones[size_t(slot.bone)], att, out);
        return;
    }
    const int count = att.worldVerticesLength / 2;
    // Unweighted vertices are (x, y) pairs in the space of the slot's bone.
    if (att.bones.empty()) {
        const Bone& bone = skeleton.bones[size_t(slot.bone)];
        for (int i = 0; i < count; ++i)
            bone.LocalToWorld(att.vertices[size_t(i) * 2], att.vertices[size_t(i) * 2 + 1], &out[i * 2],
                              &out[i * 2 + 1]);
        return;
    }
    // Weighted layout: att.bones holds, for each vertex, a bone count followed by that many bone
    // indices, and att.vertices holds an (x, y, weight) triple per bone. With bones [2, 0, 3] and
    // weights of 0.5, the vertex is half its first point through bone 0 plus half its second point
    // through bone 3.
    size_t b = 0, v = 0;
    for (int i = 0; i < count; ++i) {
        float wx = 0, wy = 0;
        const int n = att.bones[b++];
        for (int k = 0; k < n; ++k, ++b, v += 3) {
            const size_t boneIndex = size_t(att.bones[b]);
            // An out-of-range index skips its triple but still uses it up, since the loop advances
            // both b and v.
            if (boneIndex >= skeleton.bones.size())
                continue;
            const Bone& bone = skeleton.bones[boneIndex];
            const float x = att.vertices[v], y = att.vertices[v + 1], w = att.vertices[v + 2];
            wx += (x * bone.a + y * bone.b + bone.worldX) * w;
            wy += (x * bone.c + y * bone.d + bone.worldY) * w;
        }
        out[i * 2] = wx;
        out[i * 2 + 1] = wy;
    }
}

// ---- timelines -------------------------------------------------------------------------------------

float Curve::Percent(float t) const
{
    // Linear returns t as given, unclamped; stepped stays on the earlier key.
    if (type == Linear)
        return t;
    if (type == Stepped)
        return 0;
    // A bezier curve is held as 9 sampled (x, y) points joined by straight lines: from (0, 0)
    // before the first sample and toward (1, 1) after the last. With a first sample of (0.1,
    // 0.05), t 0.05 gives 0.025.
    t = std::clamp(t, 0.0f, 1.0f);
    float px = 0, py = 0;
    for (int i = 0; i < 9; ++i) {
        const float x = samples[i * 2], y = samples[i * 2 + 1];
        if (x >= t) {
            // Two samples with equal x return the sample's y rather than divide by zero.
            return x == px ? y : py + (y - py) * (t - px) / (x - px);
        }
        px = x, py = y;
    }
    return py + (1 - py) * (t - px) / (1 - px);
}

namespace {

// The key at or before time (-1 before the first) and the blend percent to
// the next key.
int KeyAt(const Timeline& tl, float time, float* percent)
{
    // upper_bound finds the first key later than time, so k is the last key at or before it. With
    // keys at 0, 1 and 2, time 1.5 gives k 1 and the curve at 0.5; time 2.5 gives k 2 with percent
    // 0, holding the last key.
    const auto it = std::upper_bound(tl.times.begin(), tl.times.end(), time);
    const int k = int(it - tl.times.begin()) - 1;
    *percent = 0;
    if (k >= 0 && size_t(k) + 1 < tl.times.size()) {
        // Two keys at the same time give percent 0 rather than a division by zero.
        const float t0 = tl.times[size_t(k)], t1 = tl.times[size_t(k) + 1];
        *percent = t1 > t0 ? tl.curves[size_t(k)].Percent((time - t0) / (t1 - t0)) : 0;
    }
    return k;
}

void Values(const Timeline& tl, int k, float percent, int width, float* out)
{
    // Values are stored width per key in key order; on the last key, or at percent 0, the key's
    // own values are used.
    for (int i = 0; i < width; ++i) {
        const float a = tl.values[size_t(k) * size_t(width) + size_t(i)];
        if (percent == 0 || size_t(k) + 1 >= tl.times.size()) {
            out[i] = a;
            continue;
        }
        // Keyed angles are taken as written: 0 to 270 turns three quarters.
        const float b = tl.values[(size_t(k) + 1) * size_t(width) + size_t(i)];
        out[i] = a + (b - a) * percent;
    }
}

float WrapAngle(float d)
{
    // Wraps into [-180, 180): 270 becomes -90 and 180 becomes -180.
    return d - 360.0f * std::floor(d / 360.0f + 0.5f);
}

void ApplyTimeline(const Timeline& tl, Skeleton& sk, float lastTime, float time, float alpha,
                   std::vector<const Event*>* fired)
{
    // Events fire for keys in (lastTime, time]; with no list to collect them, nothing happens.
    if (tl.type == Timeline::Events) {
        if (fired == nullptr)
            return;
        for (size_t i = 0; i < tl.times.size(); ++i)
            if (tl.times[i] > lastTime && tl.times[i] <= time)
                fired->push_back(&tl.events[i]);
            else if (lastTime < 0 && time >= 0 && tl.times[i] == 0 && lastTime != time)
                fired->push_back(&tl.events[i]);
        return;
    }
    float percent;
    const int k = KeyAt(tl, time, &percent);
    if (k < 0)
        return;  // before the first key: the pose stays
    // Large enough for the widest timeline, the 7 values of two-colour.
    float v[7];
    switch (tl.type) {
    case Timeline::Rotate: {
        Bone& bone = sk.bones[size_t(tl.target)];
        Values(tl, k, percent, 1, v);
        // The keyed rotation is added to the setup rotation, and the bone turns the short way
        // toward it: at rotation 10 with a target of 350 the wrapped difference is -20, so alpha
        // 0.5 leaves 0.
        const float target = bone.data->rotation + v[0];
        bone.rotation += WrapAngle(target - bone.rotation) * alpha;
        break;
    }
    case Timeline::Translate: {
        Bone& bone = sk.bones[size_t(tl.target)];
        Values(tl, k, percent, 2, v);
        // Translation and shear keys are offsets from the setup pose; scale keys multiply the
        // setup scale.
        bone.x += (bone.data->x + v[0] - bone.x) * alpha;
        bone.y += (bone.data->y + v[1] - bone.y) * alpha;
        break;
    }
    case Timeline::Scale: {
        Bone& bone = sk.bones[size_t(tl.target)];
        Values(tl, k, percent, 2, v);
        bone.scaleX += (bone.data->scaleX * v[0] - bone.scaleX) * alpha;
        bone.scaleY += (bone.data->scaleY * v[1] - bone.scaleY) * alpha;
        break;
    }
    case Timeline::Shear: {
        Bone& bone = sk.bones[size_t(tl.target)];
        Values(tl, k, percent, 2, v);
        bone.shearX += (bone.data->shearX + v[0] - bone.shearX) * alpha;
        bone.shearY += (bone.data->shearY + v[1] - bone.shearY) * alpha;
        break;
    }
    case Timeline::Attachment: {
        // Attachment and draw-order keys cannot blend, so they apply only at alpha 0.5 or more.
        if (alpha < 0.5f)
            break;
        Slot& slot = sk.slots[size_t(tl.target)];
        const std::string& name = tl.names[size_t(k)];
        // An empty key name empties the slot; other names resolve through the skin, then the
        // default skin.
        slot.attachment = name.empty() ? nullptr : sk.GetAttachment(tl.target, name);
        break;
    }
    case Timeline::Colour:
    case Timeline::TwoColour: {
        Slot& slot = sk.slots[size_t(tl.target)];
        const int width = tl.type == Timeline::Colour ? 4 : 7;
        Values(tl, k, percent, width, v);
        // Colour keys are absolute, not offsets from the setup colour; two-colour also blends the
        // red, green and blue of the dark colour.
        slot.colour.r += (v[0] - slot.colour.r) * alpha;
        slot.colour.g += (v[1] - slot.colour.g) * alpha;
        slot.colour.b += (v[2] - slot.colour.b) * alpha;
        slot.colour.a += (v[3] - slot.colour.a) * alpha;
        if (width == 7) {
            slot.dark.r += (v[4] - slot.dark.r) * alpha;
            slot.dark.g += (v[5] - slot.dark.g) * alpha;
            slot.dark.b += (v[6] - slot.dark.b) * alpha;
        }
        break;
    }
    case Timeline::DrawOrder: {
        if (alpha < 0.5f)
            break;
        const std::vector<int>& order = tl.orders[size_t(k)];
        for (size_t i = 0; i < sk.drawOrder.size(); ++i)
            sk.drawOrder[i] = order.empty() ? int(i) : order[i];
        break;
    }
    default:
        break;
    }
}

} // namespace

void Animation_Apply(const Animation& animation, Skeleton& skeleton, float lastTime, float time, bool loop,
                     float alpha, std::vector<const Event*>* fired)
{
    // A looping animation of positive length runs on times wrapped into [0, duration); a looping
    // animation of length 0 keeps the times as given.
    if (loop && animation.duration > 0) {
        const float d = animation.duration;
        // Duration 2, lastTime 1.5 and time 2.3 fire (1.5, 2] first, then (-1, 0.3] after the
        // wrap, so keys at 0 are included.
        if (fired != nullptr && lastTime >= 0 && std::floor(time / d) > std::floor(lastTime / d)) {
            // The loop wrapped: the events to the end, then from the start.
            for (const Timeline& tl : animation.timelines)
                if (tl.type == Timeline::Events)
                    ApplyTimeline(tl, skeleton, std::fmod(lastTime, d), d, alpha, fired);
            lastTime = -1;
        } else if (lastTime >= 0) {
            lastTime = std::fmod(lastTime, d);
        }
        time = std::fmod(time, d);
    } else if (!loop) {
        // Without looping, both times clamp to the duration, so once past the end the interval is
        // empty and no event fires again.
        time = std::min(time, animation.duration);
        lastTime = std::min(lastTime, animation.duration);
    }
    for (const Timeline& tl : animation.timelines)
        ApplyTimeline(tl, skeleton, lastTime, time, alpha, fired);
}

const Animation* EmptyAnimation()
{
    // One shared instance for the life of the program, returned to every caller.
    static const Animation empty{"<empty>", 0, {}, true};
    return &empty;
}

// ---- animation state -------------------------------------------------------------------------------

float TrackEntry::AnimationTime() const
{
    // Looping wraps track time into the duration, giving 0 for a zero-length animation; otherwise
    // time holds at the end.
    const float d = animation != nullptr ? animation->duration : 0;
    if (loop)
        return d > 0 ? std::fmod(trackTime, d) : 0;
    return std::min(trackTime, d);
}

void AnimationStateData::SetMix(const Animation* from, const Animation* to, float duration)
{
    // One entry per from and to pair: setting a pair again replaces its duration.
    for (Mix& m : mixes)
        if (m.from == from && m.to == to) {
            m.duration = duration;
            return;
        }
    mixes.push_back(Mix{from, to, duration});
}

bool AnimationStateData::SetMixByName(const std::string& from, const std::string& to, float duration)
{
    const Animation* a = data->FindAnimation(from);
    const Animation* b = data->FindAnimation(to);
    // Both names must exist; otherwise nothing is set and false comes back.
    if (a == nullptr || b == nullptr)
        return false;
    SetMix(a, b, duration);
    return true;
}

float AnimationStateData::GetMix(const Animation* from, const Animation* to) const
{
    for (const Mix& m : mixes)
        if (m.from == from && m.to == to)
            return m.duration;
    // Pairs never set use defaultMix.
    return defaultMix;
}

TrackEntry* AnimationState::GetCurrent(int track) const
{
    // Null for a track out of range or an empty track.
    return track >= 0 && size_t(track) < tracks.size() ? tracks[size_t(track)].get() : nullptr;
}

TrackEntry* AnimationState::SetAnimation(int track, const Animation* animation, bool loop)
{
    // Only tracks 0 to 1023 are accepted; a null animation is refused, and both cases return null.
    if (track < 0 || track > 1023 || animation == nullptr)
        return nullptr;
    if (size_t(track) >= tracks.size())
        tracks.resize(size_t(track) + 1);
    auto entry = std::make_unique<TrackEntry>();
    entry->animation = animation;
    entry->track = track;
    entry->loop = loop;
    std::unique_ptr<TrackEntry>& slot = tracks[size_t(track)];
    // The entry already on the track becomes the new entry's mixingFrom when the mix for that pair
    // is positive, growing the chain; otherwise it is destroyed when the slot takes the new entry.
    if (slot != nullptr) {
        entry->mixDuration = data->GetMix(slot->animation, animation);
        if (entry->mixDuration > 0)
            entry->mixingFrom = std::move(slot);
    }
    slot = std::move(entry);
    return slot.get();
}

TrackEntry* AnimationState::SetEmptyAnimation(int track, float mixDuration)
{
    TrackEntry* e = SetAnimation(track, EmptyAnimation(), false);
    if (e != nullptr) {
        // The given duration replaces the mix looked up for the pair, and 0 or less drops the
        // entry mixed from at once; a positive duration cannot bring back an entry SetAnimation
        // already destroyed for a zero mix.
        e->mixDuration = mixDuration;
        if (mixDuration <= 0)
            e->mixingFrom.reset();
    }
    return e;
}

void AnimationState::ClearTrack(int track)
{
    // Destroys the track's entry with its whole mix chain; the vector keeps its size.
    if (track >= 0 && size_t(track) < tracks.size())
        tracks[size_t(track)].reset();
}

void AnimationState::ClearTracks()
{
    tracks.clear();
}

void AnimationState::Update(float delta)
{
    // The state's timeScale scales every entry; each entry's own timeScale then scales its track
    // time but not its mix time, so mixes run at the state's speed.
    delta *= timeScale;
    for (auto& t : tracks)
        for (TrackEntry* e = t.get(); e != nullptr; e = e->mixingFrom.get()) {
            e->trackTime += delta * e->timeScale;
            e->mixTime += delta;
        }
    // Finished mixes drop the entries they mixed from.
    for (auto& t : tracks)
        for (TrackEntry* e = t.get(); e != nullptr; e = e->mixingFrom.get())
            if (e->mixingFrom != nullptr && e->mixTime >= e->mixDuration)
                e->mixingFrom.reset();
}

void AnimationState::ApplyEntry(TrackEntry& entry, Skeleton& skeleton, float alpha, bool fireEvents)
{
    // The entry mixed from is applied first, through the chain, at the full alpha and without
    // events. This entry is then blended over it with alpha scaled by mix progress: mixDuration
    // 0.2 and mixTime 0.05 give a quarter.
    if (entry.mixingFrom != nullptr) {
        ApplyEntry(*entry.mixingFrom, skeleton, alpha, false);
        const float mix = entry.mixDuration > 0 ? std::min(1.0f, entry.mixTime / entry.mixDuration) : 1.0f;
        alpha *= mix;
    }
    std::vector<const Event*> fired;
    if (entry.animation != nullptr)
        Animation_Apply(*entry.animation, skeleton, entry.trackLast, entry.trackTime, entry.loop, alpha,
                        fireEvents ? &fired : nullptr);
    // trackLast records this apply's time, so the next apply fires only events after it.
    entry.trackLast = entry.trackTime;
    // Only this entry's own events reach the listener, tagged with its track and EventUser.
    if (listener != nullptr)
        for (const Event* e : fired)
            listener(this, entry.track, EventUser, e);
}

void AnimationState::Apply(Skeleton& skeleton)
{
    // Tracks apply in index order, so a higher track blends over the ones below it.
    for (auto& t : tracks)
        if (t != nullptr)
            ApplyEntry(*t, skeleton, t->alpha, true);
}

// ---- bounds ----------------------------------------------------------------------------------------

bool Polygon_ContainsPoint(const float* v, int count, float x, float y)
{
    bool inside = false;
    // Even-odd test: counts the edges that cross the horizontal line through y to the left of x.
    // Each edge spans y half-open, so a vertex lying exactly at y is counted once.
    for (int i = 0, j = count - 1; i < count; j = i++) {
        const float yi = v[i * 2 + 1], yj = v[j * 2 + 1];
        if ((yi < y && yj >= y) || (yj < y && yi >= y)) {
            const float xi = v[i * 2], xj = v[j * 2];
            if (xi + (y - yi) / (yj - yi) * (xj - xi) < x)
                inside = !inside;
        }
    }
    return inside;
}

bool Polygon_IntersectsSegment(const float* v, int count, float x1, float y1, float x2, float y2)
{
    // Orientation tests: exact for axis-aligned edges, where solving the
    // line equations loses the shared coordinate to rounding.
    auto side = [](float ax, float ay, float bx, float by, float px, float py) {
        const double c = (double(bx) - ax) * (double(py) - ay) - (double(by) - ay) * (double(px) - ax);
        return c > 0 ? 1 : c < 0 ? -1 : 0;
    };
    auto within = [](float a, float b, float p) { return p >= std::min(a, b) && p <= std::max(a, b); };
    // Starts from the edge joining the last vertex to the first, so the polygon is closed.
    float x3 = v[(count - 1) * 2], y3 = v[(count - 1) * 2 + 1];
    for (int i = 0; i < count; ++i) {
        const float x4 = v[i * 2], y4 = v[i * 2 + 1];
        const int d1 = side(x3, y3, x4, y4, x1, y1), d2 = side(x3, y3, x4, y4, x2, y2);
        const int d3 = side(x1, y1, x2, y2, x3, y3), d4 = side(x1, y1, x2, y2, x4, y4);
        // A proper crossing: each segment's ends lie strictly on opposite sides of the other
        // segment.
        if (d1 * d2 < 0 && d3 * d4 < 0)
            return true;
        // An end that lies on the other segment, found by a zero orientation within that segment's
        // bounding box, counts as touching.
        if ((d1 == 0 && within(x3, x4, x1) && within(y3, y4, y1)) ||
            (d2 == 0 && within(x3, x4, x2) && within(y3, y4, y2)) ||
            (d3 == 0 && within(x1, x2, x3) && within(y1, y2, y3)) ||
            (d4 == 0 && within(x1, x2, x4) && within(y1, y2, y4)))
            return true;
        x3 = x4, y3 = y4;
    }
    return false;
}

void SkeletonBounds::Update(const Skeleton& skeleton, bool updateBox)
{
    // Polygon objects beyond count are kept for reuse; only the first count are live.
    count = 0;
    // The box starts inverted, so the first vertex sets it.
    minX = minY = 1e30f;
    maxX = maxY = -1e30f;
    for (const Slot& slot : skeleton.slots) {
        const Attachment* a = slot.attachment;
        if (a == nullptr || a->kind != AttachmentKind::BoundingBox)
            continue;
        if (size_t(count) >= polygons.size())
            polygons.emplace_back();
        Polygon& p = polygons[size_t(count++)];
        p.attachment = a;
        p.vertices.resize(size_t(a->worldVerticesLength));
        ComputeWorldVertices(skeleton, slot, *a, p.vertices.data());
        if (updateBox)
            for (size_t i = 0; i + 1 < p.vertices.size(); i += 2) {
                minX = std::min(minX, p.vertices[i]);
                maxX = std::max(maxX, p.vertices[i]);
                minY = std::min(minY, p.vertices[i + 1]);
                maxY = std::max(maxY, p.vertices[i + 1]);
            }
    }
    // With no bounding boxes, or when the box was not asked for, all four limits are 0.
    if (count == 0 || !updateBox)
        minX = minY = maxX = maxY = 0;
}

bool SkeletonBounds::ContainsPoint(float x, float y) const
{
    // True when any live polygon holds the point.
    for (int i = 0; i < count; ++i)
        if (Polygon_ContainsPoint(polygons[size_t(i)].vertices.data(), int(polygons[size_t(i)].vertices.size() / 2), x, y))
            return true;
    return false;
}

bool SkeletonBounds::IntersectsSegment(float x1, float y1, float x2, float y2) const
{
    for (int i = 0; i < count; ++i) {
        const auto& v = polygons[size_t(i)].vertices;
        // Polygons with fewer than two points are skipped.
        if (v.size() >= 4 && Polygon_IntersectsSegment(v.data(), int(v.size() / 2), x1, y1, x2, y2))
            return true;
    }
    return false;
}

// ---- clipper ---------------------------------------------------------------------------------------

float Polygon_Area(const float* v, int count)
{
    // Shoelace sum, positive for counter-clockwise order with y up: the unit square (0,0), (1,0),
    // (1,1), (0,1) gives 1.
    float area = 0;
    for (int i = 0, j = count - 1; i < count; j = i++)
        area += v[j * 2] * v[i * 2 + 1] - v[i * 2] * v[j * 2 + 1];
    return area / 2;
}

namespace {

float Cross(float ax, float ay, float bx, float by, float cx, float cy)
{
    // Positive when c lies to the left of the line from a to b.
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

// Ear clipping of a simple polygon (counter-clockwise) into triangles: each
// triangle is a convex part.
std::vector<std::vector<float>> Triangulate(std::vector<float> v)
{
    std::vector<std::vector<float>> parts;
    int n = int(v.size() / 2);
    if (n < 3)
        return parts;
    // Clockwise input is reversed, so every ear test below can require a left turn.
    if (Polygon_Area(v.data(), n) < 0)
        for (int i = 0; i < n / 2; ++i) {
            std::swap(v[size_t(i) * 2], v[size_t(n - 1 - i) * 2]);
            std::swap(v[size_t(i) * 2 + 1], v[size_t(n - 1 - i) * 2 + 1]);
        }
    std::vector<int> idx(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i)
        idx[size_t(i)] = i;
    // Caps the passes at n squared plus 8; the loop also stops at the first pass that finds no
    // ear.
    int guard = n * n + 8;
    while (idx.size() > 3 && guard-- > 0) {
        bool cut = false;
        const size_t m = idx.size();
        for (size_t i = 0; i < m; ++i) {
            const int a = idx[(i + m - 1) % m], b = idx[i], c = idx[(i + 1) % m];
            const float ax = v[size_t(a) * 2], ay = v[size_t(a) * 2 + 1], bx = v[size_t(b) * 2], by = v[size_t(b) * 2 + 1];
            const float cx = v[size_t(c) * 2], cy = v[size_t(c) * 2 + 1];
            // A reflex or straight corner is never an ear.
            if (Cross(ax, ay, bx, by, cx, cy) <= 0)
                continue;
            bool ear = true;
            for (int k : idx) {
                if (k == a || k == b || k == c)
                    continue;
                const float px = v[size_t(k) * 2], py = v[size_t(k) * 2 + 1];
                // Any other remaining vertex inside or on the candidate triangle rules it out.
                if (Cross(ax, ay, bx, by, px, py) >= 0 && Cross(bx, by, cx, cy, px, py) >= 0 &&
                    Cross(cx, cy, ax, ay, px, py) >= 0) {
                    ear = false;
                    break;
                }
            }
            if (!ear)
                continue;
            parts.push_back({ax, ay, bx, by, cx, cy});
            // Removing the middle vertex b leaves a smaller polygon to cut; each ear yields one
            // counter-clockwise triangle.
            idx.erase(idx.begin() + long(i));
            cut = true;
            break;
        }
        // After a pass with no ear, the leftover polygon yields a part only if it is a triangle.
        if (!cut)
            break;
    }
    if (idx.size() == 3) {
        std::vector<float> t;
        for (int k : idx)
            t.insert(t.end(), {v[size_t(k) * 2], v[size_t(k) * 2 + 1]});
        parts.push_back(std::move(t));
    }
    return parts;
}

} // namespace

void Clipper::Start(const Skeleton& skeleton, const Slot& slot, const Attachment& clip)
{
    // A clip already running, or one with fewer than 3 points, is ignored.
    if (Active() || clip.worldVerticesLength < 6)
        return;
    std::vector<float> world(size_t(clip.worldVerticesLength));
    ComputeWorldVertices(skeleton, slot, clip, world.data());
    m_parts = Triangulate(std::move(world));
    // The clip ends at its endSlot, or past the last slot so it lasts to the end of the draw
    // order.
    m_end = clip.endSlot >= 0 ? clip.endSlot : int(skeleton.slots.size());
}

void Clipper::EndAtSlot(int slot)
{
    // Only the slot Start recorded ends the clip.
    if (Active() && slot == m_end)
        End();
}

void Clipper::End()
{
    m_end = -1;
    m_parts.clear();
}

void Clipper::ClipTriangles(const float* vertices, const float* uvs, const uint16_t* triangles, int triangleCount)
{
    // The output is rebuilt on each call; a triangle lying wholly outside every part adds nothing.
    clippedVertices.clear();
    clippedUVs.clear();
    clippedTriangles.clear();
    for (int t = 0; t < triangleCount; ++t) {
        const int i0 = triangles[t * 3], i1 = triangles[t * 3 + 1], i2 = triangles[t * 3 + 2];
        const float tx[3] = {vertices[i0 * 2], vertices[i1 * 2], vertices[i2 * 2]};
        const float ty[3] = {vertices[i0 * 2 + 1], vertices[i1 * 2 + 1], vertices[i2 * 2 + 1]};
        const float tu[3] = {uvs[i0 * 2], uvs[i1 * 2], uvs[i2 * 2]};
        const float tv[3] = {uvs[i0 * 2 + 1], uvs[i1 * 2 + 1], uvs[i2 * 2 + 1]};
        // Twice the signed triangle area, used below for the barycentric weights.
        const float det = (ty[1] - ty[2]) * (tx[0] - tx[2]) + (tx[2] - tx[1]) * (ty[0] - ty[2]);
        for (const std::vector<float>& part : m_parts) {
            // Sutherland-Hodgman of the triangle against the convex part.
            std::vector<float> poly = {tx[0], ty[0], tx[1], ty[1], tx[2], ty[2]};
            const size_t pn = part.size() / 2;
            // Parts are counter-clockwise, so the inside of each edge is its left: points with a
            // cross of 0 or more are kept, and each side change adds the crossing point.
            for (size_t e = 0; e < pn && !poly.empty(); ++e) {
                const float ex = part[e * 2], ey = part[e * 2 + 1];
                const float fx = part[((e + 1) % pn) * 2], fy = part[((e + 1) % pn) * 2 + 1];
                std::vector<float> out;
                const size_t n = poly.size() / 2;
                for (size_t i = 0; i < n; ++i) {
                    const float px = poly[i * 2], py = poly[i * 2 + 1];
                    const float qx = poly[((i + 1) % n) * 2], qy = poly[((i + 1) % n) * 2 + 1];
                    const float sp = Cross(ex, ey, fx, fy, px, py), sq = Cross(ex, ey, fx, fy, qx, qy);
                    if (sp >= 0)
                        out.insert(out.end(), {px, py});
                    if ((sp >= 0) != (sq >= 0)) {
                        // Finds where the edge crosses the line: sp 2 and sq -2 give the midpoint.
                        const float k = sp / (sp - sq);
                        out.insert(out.end(), {px + (qx - px) * k, py + (qy - py) * k});
                    }
                }
                poly = std::move(out);
            }
            const size_t n = poly.size() / 2;
            if (n < 3)
                continue;
            const size_t base = clippedVertices.size() / 2;
            // uint16 indices limit the output to 65535 vertices; the call returns once a part
            // would pass that, leaving out the remaining parts and triangles.
            if (base + n > 65535)
                return;
            for (size_t i = 0; i < n; ++i) {
                const float x = poly[i * 2], y = poly[i * 2 + 1];
                float u = tu[0], v = tv[0];
                // A triangle with no area gives every clipped point the first vertex's texture
                // coordinates.
                if (det != 0) {
                    // Barycentric texture coordinates.
                    const float a = ((ty[1] - ty[2]) * (x - tx[2]) + (tx[2] - tx[1]) * (y - ty[2])) / det;
                    const float b = ((ty[2] - ty[0]) * (x - tx[2]) + (tx[0] - tx[2]) * (y - ty[2])) / det;
                    const float c = 1 - a - b;
                    u = tu[0] * a + tu[1] * b + tu[2] * c;
                    v = tv[0] * a + tv[1] * b + tv[2] * c;
                }
                clippedVertices.insert(clippedVertices.end(), {x, y});
                clippedUVs.insert(clippedUVs.end(), {u, v});
            }
            // Each clipped polygon is convex, so a fan from its first vertex covers it; vertices
            // are not shared between parts.
            for (size_t i = 1; i + 1 < n; ++i)
                clippedTriangles.insert(clippedTriangles.end(),
                                        {uint16_t(base), uint16_t(base + i), uint16_t(base + i + 1)});
        }
    }
}

} // namespace sk
