// Nine-slice settings: the collected object, its script properties, the
// stretched grid, the tiled geometry with its cache, and the sprite's proxy.
#include "assets/Sprite_NineSlice.h"

#include <algorithm>
#include <cmath>

#include "assets/Sprite_Class.h"
#include "foundation/Support_Console.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_TextureQuads.h"
#include "graphics/Graphics_TextureTable.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "script/Code_ObjectSlots.h"
#include "script/Code_Value.h"

namespace {

// Passed to GR_Batch_Alloc as the primitive kind; each cell is written as two triangles of three
// vertices, so this file asks for vertex counts that are multiples of 3.
constexpr int kTriangleList = 4;
// Passed to GR_Batch_Alloc as the vertex layout; GR_PutVertex24 writes each vertex 24 bytes after
// the previous one (p + 24 * k).
constexpr int kLayout24 = 24;
// Degrees to radians: the draw calls take angle in degrees.
constexpr float kRadians = 3.14159265358979f / 180.0f;
// Entries of tileMode: per CellMode, 0 to 3 are the left, top, right and bottom edges and 4 is the
// centre.
constexpr int32_t kModes = 5;

// The class prototype shared by every nine-slice object; InitBuiltinClassObject is handed its
// address, and NineSlice_ResetPrototype clears it.
VXObjectBase* g_prototype = nullptr;

// A direct delete gives the collector slot back; the collector has done so
// already when it frees the object (and the slot may be another's by now).
void GiveBackSlot(VXObjectBase* object)
{
    // The slot is released only while the collector's table still holds this very object; any
    // other value leaves the table alone.
    const int32_t slot = object->m_collectorSlot;
    if (slot >= 0 && slot < g_ObjectSlots.m_capacity && g_ObjectSlots.m_slots[slot] == object)
        Object_ReleaseCollectorSlot(object);
    // Marked -1 either way, so a later call finds no slot and does nothing.
    object->m_collectorSlot = -1;
}

// A modulo that wraps negatives: frame -1 with count 4 gives -1 % 4 = -1, then 3. count must be
// above zero; DrawFrame checks frameCount first.
int32_t WrapFrame(int32_t frame, int32_t count)
{
    const int32_t n = frame % count;
    return n < 0 ? n + count : n;
}

// Zero counts as positive, so a zero drawn size does not mirror.
float SignOf(float v)
{
    return v < 0.0f ? -1.0f : 1.0f;
}

// Keeps the colour's low 24 bits and puts alpha, scaled and clamped to 0..255, in the top byte:
// alpha 0.5 gives 127.5, stored as 127.
uint32_t VertexColour(uint32_t colour, float alpha)
{
    float a = alpha * 255.0f;
    a = a < 0.0f ? 0.0f : (a > 255.0f ? 255.0f : a);
    return (colour & 0xFFFFFF) | (uint32_t(a) << 24);
}

// The image of a frame on its texture: the region (x, y, w, h), where the
// cropped image sits in the full frame (ox, oy) and its size (cw, ch).
struct FrameImage {
    // Sizes default to 1 so the later divisions by rw, rh, cw and ch never divide by zero.
    CTexture* texture = nullptr;
    float rx = 0, ry = 0, rw = 1, rh = 1;
    float ox = 0, oy = 0, cw = 1, ch = 1;
};

// Two sources: texture page entries when the sprite has them, otherwise one texture id per frame
// covering the whole sprite. A frame out of range fails, and success also needs a texture with a
// platform handle, since the batches are allocated on that handle.
bool FrameImageOf(const CSprite* s, int32_t n, FrameImage* out)
{
    if (!s->frames.empty()) {
        const TPageEntry* e = size_t(n) < s->frames.size() ? s->frames[size_t(n)] : nullptr;
        if (e == nullptr)
            return false;
        out->texture = GR_Texture_Get(e->textureId, false, false, false, true);
        out->rx = e->x;
        out->ry = e->y;
        // Clamped to at least 1 so the ratios rw / cw and rh / ch stay finite.
        out->rw = std::max<float>(1.0f, e->w);
        out->rh = std::max<float>(1.0f, e->h);
        out->ox = e->xOffset;
        out->oy = e->yOffset;
        out->cw = std::max<float>(1.0f, e->cropWidth);
        out->ch = std::max<float>(1.0f, e->cropHeight);
    } else {
        // A per-frame texture covers the whole frame: no offset or crop, region and crop both the
        // sprite size.
        const int id = size_t(n) < s->textureIds.size() ? s->textureIds[size_t(n)] : -1;
        if (id < 0 || !TextureLoadManager_EnsureTexture(id, false, false, false, true))
            return false;
        out->texture = GR_Texture_GetRecord(id);
        out->rx = out->ry = out->ox = out->oy = 0.0f;
        out->rw = out->cw = float(std::max(1, s->width));
        out->rh = out->ch = float(std::max(1, s->height));
    }
    return out->texture != nullptr && out->texture->platform != nullptr;
}

// ---- the stretched grid --------------------------------------------------------------------------

// One axis of the stretched grid: size is the sprite's, a and b the insets,
// target the drawn size (unsigned); off, content, pos the cropped image's
// offset, size and place on the texture; scale content / region size.
void StretchAxis(float size, float a, float b, float target, float off, float content, float pos, float scale,
                 float texel, float sign, float* X, float* U)
{
    // Three cases by how the drawn size compares with the insets. Example: size 30, a 10, b 10,
    // target 50: mid 10, both insets drawn whole and factor (50 - 20) / 10 = 3.
    const float mid = size - a - b;
    float first, last, factor = 0.0f;
    // A target smaller than the first inset shows only its first target units; the centre and last
    // inset collapse.
    if (a > target) {
        first = target;
        last = 0.0f;
    } else if (a + b > target) {
        first = a;
        last = target - a;
    } else {
        first = a;
        last = b;
        // A centre of no width (insets that meet) draws nothing.
        factor = mid != 0.0f ? (target - a - b) / mid : 0.0f;
    }
    float g[4] = {0.0f, first, first + mid, first + mid + last};
    // Breaks are clamped into the cropped image [off, off + content], so the texture coordinates,
    // and the positions derived from the same values, never reach past the cropped image.
    for (float& v : g) {
        if (off > 0.0f && v < off)
            v = off;
        if (size > off + content && v > off + content)
            v = off + content;
    }
    // From sprite units to the texture: subtract the crop offset, divide by content / region size,
    // add the region's place, multiply by the texel size.
    for (int i = 0; i < 4; i++)
        U[i] = ((g[i] - off) / scale + pos) * texel;
    // The last span keeps its length while the centre is stretched by factor. In the example g =
    // {0, 10, 20, 30} becomes {0, 10, 40, 50}.
    const float tail = g[3] - g[2];
    g[2] = g[1] + factor * (g[2] - g[1]);
    g[3] = g[2] + tail;
    // The sign mirrors positions for a negative drawn size; U is unchanged.
    for (int i = 0; i < 4; i++)
        X[i] = g[i] * sign;
}

// Places (px, py), relative to the origin, at (x, y) turned by angle
// (radians) as sprites turn.
void Place(float px, float py, float x, float y, float s, float c, bool turned, float* ox, float* oy)
{
    // With no angle the point is only translated; otherwise it is turned by (s, c) = sin and cos:
    // angle 90 takes (1, 0) to (x, y - 1).
    if (!turned) {
        *ox = x + px;
        *oy = y + py;
        return;
    }
    *ox = x + px * c + py * s;
    *oy = y - px * s + py * c;
}

// ---- the tiled geometry --------------------------------------------------------------------------

// Destination and source breaks of one axis.
void Breaks(float size, float a, float b, float target, float dst[4], float src[4])
{
    // Unlike StretchAxis, the centre is not scaled: its destination span is target - a - b while
    // the source keeps mid, so tiled modes can repeat it. Example size 30, a 10, b 10, target 15:
    // dst {0, 10, 10, 15}, src {0, 10, 20, 25}.
    const float mid = size - a - b;
    if (a > target) {
        // Target below the first inset: only the first column has destination width; the others
        // are zero wide and emit nothing.
        const float d[4] = {0, target, target, target}, s[4] = {0, target, target + mid, target + mid};
        std::copy(d, d + 4, dst);
        std::copy(s, s + 4, src);
    } else if (target < a + b) {
        const float d[4] = {0, a, a, target}, s[4] = {0, a, size - b, size - b + (target - a)};
        std::copy(d, d + 4, dst);
        std::copy(s, s + 4, src);
    } else {
        const float d[4] = {0, a, target - b, target}, s[4] = {0, a, size - b, size};
        std::copy(d, d + 4, dst);
        std::copy(s, s + 4, src);
    }
}

// sx and sy are the drawn sizes' signs, multiplied into every position; reversed is set when
// exactly one axis is mirrored and swaps triangle order so the winding stays as unmirrored.
struct GeometryWriter {
    CNineSliceData* data;
    const FrameImage* image;
    float sx, sy;
    bool reversed;

    // Source rectangle [s0, s1] x [t0, t1] onto [d0, d1] x [e0, e1], both
    // clipped to the cropped image, as two triangles.
    void Emit(float s0, float s1, float t0, float t1, float d0, float d1, float e0, float e1, bool flipU,
              bool flipV)
    {
        const FrameImage& f = *image;
        // An empty or inverted source rectangle emits nothing.
        if (!(s1 > s0) || !(t1 > t0))
            return;
        // Destination units per source unit, so clipping the source moves the destination edge in
        // proportion: s 0..10 onto d 0..20 with crop offset 4 gives kx 2, d0 8, s0 4.
        const float kx = (d1 - d0) / (s1 - s0), ky = (e1 - e0) / (t1 - t0);
        if (s0 < f.ox) {
            d0 += (f.ox - s0) * kx;
            s0 = f.ox;
        }
        if (s1 > f.ox + f.cw) {
            d1 -= (s1 - (f.ox + f.cw)) * kx;
            s1 = f.ox + f.cw;
        }
        if (t0 < f.oy) {
            e0 += (f.oy - t0) * ky;
            t0 = f.oy;
        }
        if (t1 > f.oy + f.ch) {
            e1 -= (t1 - (f.oy + f.ch)) * ky;
            t1 = f.oy + f.ch;
        }
        if (!(s1 > s0) || !(t1 > t0) || !(d1 > d0) || !(e1 > e0))
            return;
        // u maps a source unit into the texture region: rx + (s - ox) * rw / cw, then times the
        // texel size; v likewise.
        const float tw = f.texture->texelWidth, th = f.texture->texelHeight;
        float u0 = (f.rx + (s0 - f.ox) * f.rw / f.cw) * tw, u1 = (f.rx + (s1 - f.ox) * f.rw / f.cw) * tw;
        float v0 = (f.ry + (t0 - f.oy) * f.rh / f.ch) * th, v1 = (f.ry + (t1 - f.oy) * f.rh / f.ch) * th;
        // A mirrored tile swaps its texture coordinates rather than its positions.
        if (flipU)
            std::swap(u0, u1);
        if (flipV)
            std::swap(v0, v1);
        // Corners TL, TR, BL, BR; triangles (TL, TR, BL) and (BL, TR, BR).
        const float px[4] = {d0, d1, d0, d1}, py[4] = {e0, e0, e1, e1};
        const float pu[4] = {u0, u1, u0, u1}, pv[4] = {v0, v0, v1, v1};
        int order[6] = {0, 1, 2, 2, 1, 3};
        if (reversed) {
            std::swap(order[0], order[2]);
            std::swap(order[3], order[5]);
        }
        // Six vertices per rectangle; positions and uvs each gain two floats per vertex and stay
        // in step, which DrawGeometry relies on.
        for (int k : order) {
            data->positions.push_back(px[k] * sx);
            data->positions.push_back(py[k] * sy);
            data->uvs.push_back(pu[k]);
            data->uvs.push_back(pv[k]);
        }
    }
};

// The mode of cell (i, j): corners stretch, edges and centre their own.
int32_t CellMode(const CNineSliceData& d, int i, int j)
{
    // i is the column and j the row of the 3 x 3 grid; the four corner cells always stretch.
    if (i == 1 && j == 1)
        return d.tileMode[4];
    if (i == 0 && j == 1)
        return d.tileMode[0];
    if (i == 1 && j == 0)
        return d.tileMode[1];
    if (i == 2 && j == 1)
        return d.tileMode[2];
    if (i == 1 && j == 2)
        return d.tileMode[3];
    return NINESLICE_STRETCH;
}

// ---- properties ----------------------------------------------------------------------------------

CNineSliceData* Self(VXObjectBase* self)
{
    // Null for any other kind of object, which turns every property accessor below into a no-op.
    return self != nullptr && self->m_kind == OBJECT_KIND_NINESLICE ? static_cast<CNineSliceData*>(self) : nullptr;
}

// No argument means the whole property; a 64-bit index is truncated to 32 bits.
int32_t IndexArg(const RValue* v)
{
    if (v == nullptr)
        return ARRAY_INDEX_WHOLE;
    const uint32_t kind = ValueKind(*v);
    if (kind == VALUE_INT64)
        return int32_t(v->v64);
    if (kind == VALUE_INT32)
        return v->v32;
    return ValueToInt32(*v);
}

// The index a property call carries: a getter's first argument, a
// setter's second (after the value).
int32_t IndexAt(int argc, RValue** args, int at)
{
    // With no arguments the call is treated as whole-property access.
    return argc >= 1 && args != nullptr ? IndexArg(args[at]) : ARRAY_INDEX_WHOLE;
}

int32_t GetterIndex(int argc, RValue** args)
{
    return IndexAt(argc, args, 0);
}

int32_t SetterIndex(int argc, RValue** args)
{
    return IndexAt(argc, args, 1);
}

const RValue* SetterValue(int argc, RValue** args)
{
    // The value a setter stores is its first argument.
    return argc >= 1 && args != nullptr ? args[0] : nullptr;
}

// The insets and enabled are scalars: any index raises a runtime error and the accessor does
// nothing.
bool NotIndexed(int32_t index)
{
    if (index == ARRAY_INDEX_WHOLE)
        return true;
    RaiseRuntimeError("trying to index a property which is not an array");
    return false;
}

// The previous contents of result are released before the real is written.
void Result(RValue* result, double value)
{
    ReleaseValue(result);
    SetReal(result, value);
}

// The pointer to member picks the inset, so one template serves the left, top, right and bottom
// rows.
template <int32_t CNineSliceData::*Inset>
void GetInset(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    CNineSliceData* d = Self(self);
    if (d != nullptr && NotIndexed(GetterIndex(argc, args)))
        Result(result, double(d->*Inset));
}

template <int32_t CNineSliceData::*Inset>
void SetInset(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    CNineSliceData* d = Self(self);
    const RValue* value = SetterValue(argc, args);
    if (d == nullptr || value == nullptr || !NotIndexed(SetterIndex(argc, args)))
        return;
    // Marked dirty so DrawFrame rebuilds the tiled geometry on the next draw.
    d->*Inset = ValueToInt32(*value);
    d->dirty = true;
}

void GetEnabled(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    CNineSliceData* d = Self(self);
    if (d != nullptr && NotIndexed(GetterIndex(argc, args)))
        Result(result, d->enabled ? 1.0 : 0.0);
}

// The switch changes nothing the geometry depends on.
void SetEnabled(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    CNineSliceData* d = Self(self);
    const RValue* value = SetterValue(argc, args);
    if (d != nullptr && value != nullptr && NotIndexed(SetterIndex(argc, args)))
        d->enabled = ValueToBool(*value);
}

// Indexed access to tilemode must lie in 0..4; otherwise a runtime error and no access.
bool ModeIndexOk(int32_t index)
{
    if (index >= 0 && index < kModes)
        return true;
    RaiseRuntimeError("trying to access index %d from an array with %d elements", index, kModes);
    return false;
}

void GetTileMode(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    CNineSliceData* d = Self(self);
    if (d == nullptr)
        return;
    const int32_t index = GetterIndex(argc, args);
    // With an index a single mode is returned as a real; without one, a new five-element array.
    if (index != ARRAY_INDEX_WHOLE) {
        if (ModeIndexOk(index))
            Result(result, double(d->tileMode[index]));
        return;
    }
    // result holds the new array even if Array_SetLength fails, in which case the array's items
    // are left unset.
    RefDynamicArrayOfRValue* array = CreateArray();
    ReleaseValue(result);
    result->pArray = array;
    result->flags = 0;
    result->kind = VALUE_ARRAY;
    if (Array_SetLength(array, kModes))
        for (int32_t i = 0; i < kModes; i++)
            SetReal(&array->m_items[i], double(d->tileMode[i]));
}

void SetTileMode(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    CNineSliceData* d = Self(self);
    const RValue* value = SetterValue(argc, args);
    if (d == nullptr || value == nullptr)
        return;
    // An indexed write stores the mode unchecked; a whole-array write below checks each mode.
    const int32_t index = SetterIndex(argc, args);
    if (index != ARRAY_INDEX_WHOLE) {
        // Stored as given: a value outside the modes draws as one copy.
        if (ModeIndexOk(index)) {
            d->tileMode[index] = ValueToInt32(*value);
            d->dirty = true;
        }
        return;
    }
    // A non-array value is ignored without an error.
    if (ValueKind(*value) != VALUE_ARRAY || value->pArray == nullptr)
        return;
    const RefDynamicArrayOfRValue* array = value->pArray;
    // At least five elements are needed; any beyond the fifth are ignored.
    if (array->m_length < kModes) {
        RaiseRuntimeError("Array passed to tilemode property is too small - should have %d elements", kModes);
        return;
    }
    if (array->m_items == nullptr) {
        RaiseRuntimeErrorText("Invalid array passed to tilemode property");
        return;
    }
    for (int32_t i = 0; i < kModes; i++) {
        int32_t mode = ValueToInt32(array->m_items[i]);
        // Out-of-range modes are reported on the console and replaced by stretch; the others are
        // still stored.
        if (mode < NINESLICE_STRETCH || mode > NINESLICE_HIDE) {
            g_pConsole->Output(
                "Invalid mode (%d) passed to tilemode property in nineslice, defaulting to stretch mode\n", mode);
            mode = NINESLICE_STRETCH;
        }
        d->tileMode[i] = mode;
    }
    d->dirty = true;
}

// The script properties, in this order; NineSlice_PropertyRows hands out the same table.
const BuiltinPropertyRow kRows[] = {
    {"left", GetInset<&CNineSliceData::left>, SetInset<&CNineSliceData::left>},
    {"top", GetInset<&CNineSliceData::top>, SetInset<&CNineSliceData::top>},
    {"right", GetInset<&CNineSliceData::right>, SetInset<&CNineSliceData::right>},
    {"bottom", GetInset<&CNineSliceData::bottom>, SetInset<&CNineSliceData::bottom>},
    {"enabled", GetEnabled, SetEnabled},
    {"tilemode", GetTileMode, SetTileMode},
};

} // namespace

// ---- the object ----------------------------------------------------------------------------------

CNineSliceData::CNineSliceData() : VXObjectBase(0, VALUE_UNSET)
{
    // Takes a collector slot first; the destructor gives it back only if the slot still holds this
    // object.
    Object_TakeCollectorSlot(this);
    m_kind = OBJECT_KIND_NINESLICE;
    // The class prototype lives under a game's collector; without one (a
    // sprite read outside a game) the object has its class name only.
    if (g_pRootContainer != nullptr)
        InitBuiltinClassObject(this, &g_prototype, "NineSlice", "NineSlicePrototype", kRows,
                               int32_t(sizeof(kRows) / sizeof(kRows[0])));
    else
        m_class = "NineSlice";
}

CNineSliceData::~CNineSliceData()
{
    // Runs both on a direct delete and when the collector frees the object; GiveBackSlot handles
    // each.
    GiveBackSlot(this);
}

// Copies the settings only, not the cached geometry; dirty forces a rebuild for the new settings.
void CNineSliceData::CopySettings(const CNineSliceData& from)
{
    left = from.left;
    top = from.top;
    right = from.right;
    bottom = from.bottom;
    enabled = from.enabled;
    std::copy(from.tileMode, from.tileMode + kModes, tileMode);
    dirty = true;
}

// When all five modes stretch, DrawFrame draws the 4 x 4 grid directly and never touches the
// cached triangles.
bool CNineSliceData::AllStretch() const
{
    return std::all_of(tileMode, tileMode + kModes, [](int32_t m) { return m == NINESLICE_STRETCH; });
}

// The cache keys are recorded before anything can fail, so a frame without an image leaves empty
// geometry that is not rebuilt until a key changes or dirty is set.
void CNineSliceData::BuildGeometry(int32_t frame, const CSprite* sprite, float width, float height)
{
    positions.clear();
    uvs.clear();
    cachedFrame = frame;
    cachedWidth = width;
    cachedHeight = height;
    cachedSprite = sprite->index;
    dirty = false;
    const float sx = SignOf(width), sy = SignOf(height), aw = std::fabs(width), ah = std::fabs(height);
    const float W = float(std::max(1, sprite->width)), H = float(std::max(1, sprite->height));
    // The origin scaled to the drawn size and signed: width 32, originX 16, drawn width -64 gives
    // 64 / 32 * 16 * -1 = -32.
    originOffsetX = aw / W * float(sprite->originX) * sx;
    originOffsetY = ah / H * float(sprite->originY) * sy;
    FrameImage image;
    if (!FrameImageOf(sprite, frame, &image))
        return;
    float dx[4], sxb[4], dy[4], syb[4];
    Breaks(W, float(left), float(right), aw, dx, sxb);
    Breaks(H, float(top), float(bottom), ah, dy, syb);
    // reversed when exactly one axis is mirrored, matching the winding swap in DrawFrame.
    GeometryWriter out{this, &image, sx, sy, (sx < 0.0f) != (sy < 0.0f)};
    // Cells are visited row by row, left to right.
    for (int j = 0; j < 3; j++)
        for (int i = 0; i < 3; i++) {
            const int32_t mode = CellMode(*this, i, j);
            if (mode == NINESLICE_HIDE)
                continue;
            const float s0 = sxb[i], s1 = sxb[i + 1], t0 = syb[j], t1 = syb[j + 1];
            const float sw = s1 - s0, sh = t1 - t0;
            // Cells with no source width or height are skipped, and so are cells ending before the
            // cropped image begins.
            if (!(sw > 0.0f) || !(sh > 0.0f) || s1 <= image.ox || t1 <= image.oy)
                continue;
            const float d0 = dx[i], d1 = dx[i + 1], e0 = dy[j], e1 = dy[j + 1];
            if (mode == NINESLICE_STRETCH) {
                out.Emit(s0, s1, t0, t1, d0, d1, e0, e1, false, false);
                continue;
            }
            // Repeat and mirror fill the cell with ceil(destination / source) copies: 25 wide over
            // a 10-wide source gives 3 columns, the last 5 wide. Any other non-stretch mode draws
            // one copy at source size from the cell's top-left corner.
            const bool tiles = mode == NINESLICE_REPEAT || mode == NINESLICE_MIRROR;
            const int32_t cols = tiles ? int32_t(std::ceil((d1 - d0) / sw)) : 1;
            const int32_t rows = tiles ? int32_t(std::ceil((e1 - e0) / sh)) : 1;
            for (int32_t r = 0; r < rows; r++)
                for (int32_t c = 0; c < cols; c++) {
                    const float a0 = d0 + float(c) * sw, a1 = std::min(a0 + sw, d1);
                    const float b0 = e0 + float(r) * sh, b1 = std::min(b0 + sh, e1);
                    if (!(a1 > a0) || !(b1 > b0))
                        continue;
                    const bool mirror = mode == NINESLICE_MIRROR;
                    // Only the part of the source that fits is used, starting at s0 and t0; mirror
                    // flips odd columns and odd rows.
                    out.Emit(s0, s0 + (a1 - a0), t0, t0 + (b1 - b0), a0, a1, b0, b1, mirror && (c & 1) != 0,
                             mirror && (r & 1) != 0);
                }
        }
}

void CNineSliceData::DrawGeometry(uint32_t colour, const CSprite* sprite, bool ignoreOrigin, float x, float y,
                                  float angle, float alpha)
{
    // Vertices, two floats each in positions.
    const int32_t count = int32_t(positions.size() / 2);
    FrameImage image;
    // Fewer than 3 vertices means no triangle; nothing is drawn.
    if (count < 3 || !FrameImageOf(sprite, cachedFrame, &image))
        return;
    const uint32_t c = VertexColour(colour, alpha);
    const float z = g_TextureQuadHooks.drawDepth();
    // ignoreOrigin draws with the sprite's top-left at (x, y); otherwise the scaled origin cached
    // by BuildGeometry is subtracted.
    const float ox = ignoreOrigin ? 0.0f : originOffsetX, oy = ignoreOrigin ? 0.0f : originOffsetY;
    const float a = angle * kRadians, sn = std::sin(a), cs = std::cos(a);
    const bool turned = angle != 0.0f;
    // Whole triangles per run, so that each run fits one batch.
    const int32_t run = GR_Batch_MaxVertices() / 3 * 3;
    for (int32_t start = 0; start < count; start += run) {
        const int32_t n = std::min(run, count - start);
        auto* p = static_cast<uint8_t*>(GR_Batch_Alloc(kTriangleList, image.texture->platform, kLayout24, n));
        // A failed allocation ends the draw; later runs are not attempted.
        if (p == nullptr)
            return;
        for (int32_t k = 0; k < n; k++) {
            const size_t at = size_t(start + k) * 2;
            float px, py;
            Place(positions[at] - ox, positions[at + 1] - oy, x, y, sn, cs, turned, &px, &py);
            GR_PutVertex24(p + 24 * k, uvs[at], uvs[at + 1], c, px, py, z);
        }
    }
}

void CNineSliceData::DrawFrame(uint32_t colour, int32_t frame, const CSprite* sprite, bool ignoreOrigin, float x,
                               float y, float width, float height, float angle, float alpha)
{
    // Only kind 0 sprites with at least one frame are drawn.
    if (sprite == nullptr || sprite->kind != 0 || sprite->frameCount <= 0)
        return;
    const int32_t n = WrapFrame(frame, sprite->frameCount);
    if (!AllStretch()) {
        // The cached triangles are reused unless settings changed or the frame, drawn size or
        // sprite differs from the cache keys.
        if (dirty || cachedFrame != n || cachedWidth != width || cachedHeight != height ||
            cachedSprite != sprite->index)
            BuildGeometry(n, sprite, width, height);
        DrawGeometry(colour, sprite, ignoreOrigin, x, y, angle, alpha);
        return;
    }
    // All-stretch path: a 4 x 4 grid of breaks, 9 cells of two triangles, 54 vertices in one
    // batch.
    NineSliceGrid g;
    FrameImage image;
    if (!NineSlice_StretchGrid(*this, n, sprite, width, height, &g) || !FrameImageOf(sprite, n, &image))
        return;
    const float sx = SignOf(width), sy = SignOf(height);
    const float W = float(std::max(1, sprite->width)), H = float(std::max(1, sprite->height));
    // The origin offset is recomputed here, scaled to the drawn size and signed, as in
    // BuildGeometry.
    const float ox = ignoreOrigin ? 0.0f : float(sprite->originX) * std::fabs(width) / W * sx;
    const float oy = ignoreOrigin ? 0.0f : float(sprite->originY) * std::fabs(height) / H * sy;
    const float a = angle * kRadians, sn = std::sin(a), cs = std::cos(a);
    const bool turned = angle != 0.0f;
    // The 16 grid points are placed once and shared by the cells that touch them.
    float px[16], py[16];
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
            Place(g.x[i] - ox, g.y[j] - oy, x, y, sn, cs, turned, &px[j * 4 + i], &py[j * 4 + i]);
    auto* p = static_cast<uint8_t*>(GR_Batch_Alloc(kTriangleList, image.texture->platform, kLayout24, 54));
    if (p == nullptr)
        return;
    const uint32_t c = VertexColour(colour, alpha);
    const float z = g_TextureQuadHooks.drawDepth();
    int order[6] = {0, 1, 2, 2, 1, 3};  // TL, TR, BL, BL, TR, BR
    // Exactly one mirrored axis reverses the triangles' vertex order, as GeometryWriter does.
    if ((sx < 0.0f) != (sy < 0.0f)) {
        std::swap(order[0], order[2]);
        std::swap(order[3], order[5]);
    }
    int k = 0;
    for (int j = 0; j < 3; j++)
        for (int i = 0; i < 3; i++) {
            // A cell's corners in the grid, in the TL, TR, BL, BR order the order array indexes.
            const int corner[4][2] = {{i, j}, {i + 1, j}, {i, j + 1}, {i + 1, j + 1}};
            for (int o : order) {
                const int ci = corner[o][0], cj = corner[o][1];
                GR_PutVertex24(p + 24 * k++, g.u[ci], g.v[cj], c, px[cj * 4 + ci], py[cj * 4 + ci], z);
            }
        }
}

bool NineSlice_StretchGrid(const CNineSliceData& d, int32_t frame, const CSprite* sprite, float width, float height,
                           NineSliceGrid* grid)
{
    FrameImage f;
    // Fails when the frame has no usable texture.
    if (sprite == nullptr || !FrameImageOf(sprite, frame, &f))
        return false;
    // The crop-to-region ratios StretchAxis divides by.
    const float su = f.cw / f.rw, sv = f.ch / f.rh;
    StretchAxis(float(sprite->width), float(d.left), float(d.right), std::fabs(width), f.ox, f.cw, f.rx, su,
                f.texture->texelWidth, SignOf(width), grid->x, grid->u);
    StretchAxis(float(sprite->height), float(d.top), float(d.bottom), std::fabs(height), f.oy, f.ch, f.ry, sv,
                f.texture->texelHeight, SignOf(height), grid->y, grid->v);
    return true;
}

// ---- the proxy -----------------------------------------------------------------------------------

Sprite_GCProxy::Sprite_GCProxy(CSprite* sprite) : VXObjectBase(0, VALUE_UNSET), m_sprite(sprite)
{
    // Registered as a collector root so it stays alive while attached; Mark reaches the sprite's
    // nine-slice object through it.
    Object_TakeCollectorSlot(this);
    m_kind = OBJECT_KIND_CONTAINER;
    GC_AddRoot(this);
}

Sprite_GCProxy::~Sprite_GCProxy()
{
    // A proxy still attached goes only when the collector frees everything;
    // the sprite must not reach it (or the object) afterwards.
    if (m_sprite != nullptr)
        m_sprite->ForgetCollectedNineSlice();
    // Done after the sprite is told, so the slot check still sees this object.
    GiveBackSlot(this);
}

bool Sprite_GCProxy::Mark(uint32_t* visited, int32_t visitedBits)
{
    const bool marked = VXObjectBase::Mark(visited, visitedBits);
    // The nine-slice object is greyed only when the base Mark returns true and the sprite still
    // has one.
    if (marked && m_sprite != nullptr && m_sprite->NineSlice() != nullptr)
        GC_GreyObject(m_sprite->NineSlice(), false);
    return marked;
}

void Sprite_GCProxy::Detach()
{
    // The sprite is dropped first, so Mark and the destructor no longer reach it; without the
    // root, the collector may free the proxy later.
    m_sprite = nullptr;
    GC_RemoveRoot(this);
    // Outside a game nothing collects the proxy: it goes now.
    if (g_pRootContainer == nullptr)
        delete this;
}

// Nothing is held here to free.
void NineSlice_End() {}

void NineSlice_ResetPrototype()
{
    // Forgets the shared prototype pointer only; objects already made are not touched.
    g_prototype = nullptr;
}

const BuiltinPropertyRow* NineSlice_PropertyRows(int32_t* count)
{
    *count = int32_t(sizeof(kRows) / sizeof(kRows[0]));
    // count receives the number of rows in kRows.
    return kRows;
}
