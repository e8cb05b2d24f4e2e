// The SPRT chunk and the vector block. Every read goes through a cursor that
// knows where the file ends; a count is checked against the bytes left
// before anything is allocated for it.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <zlib.h>

#include "assets/Sprite_Class.h"
#include "assets/Skeleton_Sprite.h"
#include "assets/Sprite_NineSlice.h"
#include "assets/Sprite_Main.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "foundation/Support_Console.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/Image_Decoders.h"

namespace {

// Text of the most recent failure written by Fail. ReadSpriteChunk empties it at its start, and
// Sprite_LoadError returns it.
char s_error[512];
// The last skeleton error line. ReadSpriteChunk resets only the count, so this keeps the text from
// any earlier chunk until a new invalid skeleton overwrites it.
char s_skeletonError[1024];
int32_t s_skeletonErrorCount = 0;

// The printf format attribute lets each format string be checked against its arguments.
bool Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Always returns false, so a reader can end with return Fail(...). Text longer than 511 characters
// is cut off.
bool Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(s_error, sizeof s_error, format, args);
    va_end(args);
    return false;
}

// Little-endian words from [at, end); every read checks the room left.
class Cursor {
public:
    Cursor(const uint8_t* at, const uint8_t* end) : at_(at), end_(end) {}
    size_t Left() const { return size_t(end_ - at_); }
    const uint8_t* Here() const { return at_; }
    // The request is 64-bit, so a count times a record size cannot wrap before it is compared with
    // what is left.
    bool Room(uint64_t bytes) const { return bytes <= Left(); }
    // A failing read leaves both the cursor and the output unchanged.
    bool U32(uint32_t* v)
    {
        if (!Room(4))
            return false;
        *v = Bytes_LoadU32(at_);
        at_ += 4;
        return true;
    }
    // The same four bytes as U32, reinterpreted as signed.
    bool I32(int32_t* v)
    {
        uint32_t u;
        if (!U32(&u))
            return false;
        *v = int32_t(u);
        return true;
    }
    // The bits are copied unchanged, so NaN and infinity arrive as stored.
    bool F32(float* v)
    {
        uint32_t u;
        if (!U32(&u))
            return false;
        memcpy(v, &u, 4);
        return true;
    }
    bool Skip(uint64_t bytes)
    {
        if (!Room(bytes))
            return false;
        at_ += bytes;
        return true;
    }
    // A count of records of at least minBytes each that the rest can hold.
    bool Count(int32_t* n, uint64_t minBytes)
    {
        // A negative count, or one whose minimum size exceeds the bytes left, fails before any
        // resize. For example, 1000 records of 8 bytes with 4000 bytes left fails. The count word
        // stays consumed even when the check fails.
        return I32(n) && *n >= 0 && Room(uint64_t(*n) * minBytes);
    }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

inline uint64_t Round4(uint64_t n)
{
    // Rounds up to a multiple of 4: 5 gives 8, 8 stays 8 and 0 stays 0.
    return (n + 3) & ~uint64_t(3);
}

// ---- the vector block ---------------------------------------------------------------------

bool ReadMatrix(Cursor& c, VectorMatrix* m, bool scaled)
{
    float v[6];
    for (float& f : v)
        if (!c.F32(&f))
            return false;
    // When scaled, the third and sixth values are multiplied by 0.05, so 200 becomes 10.
    const float k = scaled ? 0.05f : 1.0f;
    m->Set(v[0], v[1], v[2] * k, v[3], v[4], v[5] * k);
    return true;
}

bool ReadFill(Cursor& c, int32_t version, const std::vector<VectorItem>& items, VectorFillStyle* f)
{
    // Type 1 reads a colour, 2 a gradient and 3 a bitmap reference. Any other type reads nothing
    // further and succeeds.
    if (!c.I32(&f->type))
        return false;
    switch (f->type) {
    case 1:
        return c.U32(&f->colour);
    case 2: {
        if (!c.I32(&f->gradientKind))
            return false;
        // The gradient index exists only from version 8 on.
        if (version >= 8 && !c.I32(&f->gradientIndex))
            return false;
        int32_t stops = 0;
        // Twelve bytes after the matrix are skipped. Each stop needs 8 bytes, a position and a
        // colour, which Count checks before the loop.
        if (!ReadMatrix(c, &f->matrix, false) || !c.Skip(12) || !c.Count(&stops, 8))
            return false;
        for (int32_t k = 0; k < stops; ++k) {
            int32_t position;
            uint32_t colour;
            if (!c.I32(&position) || !c.U32(&colour))
                return false;
            // Stops are kept in file order, and VectorGradient_ColourAt searches them in that
            // order.
            f->stops.emplace_back(position, colour);
        }
        // The ramp texture is built as soon as the stops are known.
        VectorGradient_BuildTexture(*f);
        return true;
    }
    case 3: {
        if (!c.I32(&f->bitmapMode) || !c.I32(&f->bitmapId))
            return false;
        // The bitmap id is looked up among earlier items only, and the first match wins. When
        // nothing matches, itemIndex keeps its prior value.
        for (size_t k = 0; k < items.size(); ++k)
            if (items[k].id == f->bitmapId) {
                f->itemIndex = int32_t(k);
                break;
            }
        return ReadMatrix(c, &f->matrix, false) && c.Skip(12);
    }
    default:
        return true;
    }
}

bool ReadPolygonSet(Cursor& c, int32_t version, VectorPolygonSet* p)
{
    for (int32_t& h : p->header)
        if (!c.I32(&h))
            return false;
    // Version 6 and later store 9 counts, version 5 stores 7 and older versions store 5. Counts
    // that are not read keep their prior values, yet all 9 arrays are still read with them.
    const int used = version >= 6 ? 9 : version >= 5 ? 7 : 5;
    for (int k = 0; k < used; ++k)
        if (!c.I32(&p->counts[k]) || p->counts[k] < 0)
            return false;
    // Words per element: points 2 floats, pairs 2, triples 3 indices.
    static const int kWords[9] = {2, 2, 3, 2, 3, 2, 2, 2, 2};
    static const bool kPoints[9] = {true, false, false, true, false, false, true, false, true};
    for (int k = 0; k < 9; ++k) {
        const uint64_t words = uint64_t(p->counts[k]) * uint64_t(kWords[k]);
        // Each array's room is checked before its loop, so the unchecked U32 calls inside cannot
        // overrun.
        if (!c.Room(words * 4))
            return false;
        for (uint64_t w = 0; w < words; ++w) {
            uint32_t u = 0;
            c.U32(&u);
            if (kPoints[k]) {
                float f;
                memcpy(&f, &u, 4);
                p->points[k].push_back(f);
            } else {
                // Index words are cut to 16 bits.
                p->indices[k].push_back(uint16_t(u));
            }
        }
    }
    return true;
}

bool ReadShape(Cursor& c, int32_t version, const std::vector<VectorItem>& items, VectorItem* item)
{
    int32_t subShapes = 0;
    for (int32_t& w : item->words)
        if (!c.I32(&w))
            return false;
    // Every sub-shape needs at least 12 bytes for its three counts.
    if (!c.Count(&subShapes, 12))
        return false;
    item->subShapes.resize(size_t(subShapes));
    for (VectorSubShape& s : item->subShapes) {
        int32_t fills, lines, sets;
        if (!c.Count(&fills, 4) || !c.Count(&lines, 4) || !c.Count(&sets, 12))
            return false;
        // All three counts together must fit before any of them is resized.
        if (!c.Room(uint64_t(fills) * 4 + uint64_t(lines) * 4 + uint64_t(sets) * 12))
            return false;
        s.fills.resize(size_t(fills));
        for (VectorFillStyle& f : s.fills)
            if (!ReadFill(c, version, items, &f))
                return false;
        s.lines.resize(size_t(lines));
        for (uint32_t& l : s.lines)
            if (!c.U32(&l))
                return false;
        s.sets.resize(size_t(sets));
        for (VectorPolygonSet& p : s.sets)
            if (!ReadPolygonSet(c, version, &p))
                return false;
        // Checked only after every set of the sub-shape has been read. A negative style index
        // passes.
        for (const VectorPolygonSet& p : s.sets) {
            // The style indices name styles of this sub-shape (negative: none).
            if (p.header[1] >= fills || p.header[2] >= lines)
                return false;
            // Indices stay below the largest point array of the set (which
            // array each names is the drawing's business).
            size_t points = 0;
            // A point array holds x, y float pairs, so 10 floats make 5 points and indices 0 to 4
            // pass.
            for (int k : {0, 3, 6, 8})
                points = std::max(points, p.points[k].size() / 2);
            for (int k : {1, 2, 4, 5, 7})
                for (uint16_t index : p.indices[k])
                    if (index >= points)
                        return false;
        }
    }
    return true;
}

bool ReadBitmap(Cursor& c, int32_t version, const uint8_t* blob, size_t blobSize, VectorItem* item)
{
    if (!c.I32(&item->format) || !c.I32(&item->width) || !c.I32(&item->height))
        return false;
    // From version 8 on, a bitmap names a page index and carries no pixel data inline.
    if (version >= 8)
        return c.I32(&item->pageIndex);
    uint32_t n1, n2, n3;
    if (!c.U32(&n1) || !c.U32(&n2) || !c.U32(&n3))
        return false;
    // Three part lengths held in one block padded to 4 bytes: n1 5, n2 0 and n3 0 skip 8 bytes.
    const uint64_t total = uint64_t(n1) + n2 + n3;
    const uint8_t* data = c.Here();
    if (!c.Skip(Round4(total)))
        return false;
    // The decoder reads from inside the block that was just skipped.
    VectorBitmap_Decode(*item, blob, blobSize, data, n1, n2, n3);
    return true;
}

// Bounds become sizes, boxes and pixel positions; a value that is not a
// finite number has no meaning there, so such a timeline is refused.
bool ReadBounds(Cursor& c, float* bounds, size_t count)
{
    for (size_t k = 0; k < count; ++k) {
        if (!c.F32(&bounds[k]) || !std::isfinite(bounds[k]))
            return false;
        // Scaled after the finite check, so 20 becomes 1.
        bounds[k] *= 0.05f;
    }
    return true;
}

bool ReadTimeline(Cursor& c, VectorTimeline* t, int32_t* maskCount, int32_t* maskWidth, int32_t* maskHeight)
{
    int32_t frames = 0;
    float box[4] = {};
    // Each frame needs at least 20 bytes and each mask stream at least 4.
    if (!c.I32(&t->word) || !c.Count(&frames, 20) || !ReadBounds(c, box, 4) || !c.Count(maskCount, 4) ||
        !c.I32(maskWidth) || !c.I32(maskHeight))
        return false;
    t->minX = box[0];
    t->maxX = box[1];
    t->minY = box[2];
    t->maxY = box[3];
    t->frames.resize(size_t(frames));
    for (VectorFrame& f : t->frames) {
        int32_t objects = 0;
        // Each display object needs at least 100 bytes. The room is checked again after the frame
        // bounds, just before the objects are sized.
        if (!c.Count(&objects, 100))
            return false;
        if (!ReadBounds(c, f.bounds, std::size(f.bounds)))
            return false;
        if (!c.Room(uint64_t(objects) * 100))
            return false;
        f.objects.resize(size_t(objects));
        for (VectorDisplayObject& o : f.objects) {
            for (int32_t& w : o.words)
                c.I32(&w);
            if (!ReadBounds(c, o.bounds, std::size(o.bounds)))
                return false;
            // Within each object, the word, matrix and skip results are discarded; only the bounds
            // can fail the object.
            ReadMatrix(c, &o.matrix, false);
            c.Skip(12);
            // The fringe's add colour: the add colour with its first component 0.
            o.fringeAdd[0] = 0;
            o.fringeAdd[1] = float(o.words[9]);
            o.fringeAdd[2] = float(o.words[10]);
            o.fringeAdd[3] = float(o.words[11]);
        }
    }
    return true;
}

} // namespace

bool CSprite::ReadVectorData(const uint8_t* data, size_t size, int32_t ox, int32_t oy, std::string* error)
{
    auto bad = [&](const char* what) {
        if (error != nullptr)
            *error = what;
        return false;
    };
    if (data == nullptr)
        return bad("no vector block");
    Cursor c(data, data + size);
    auto v = std::make_unique<VectorData>();
    int32_t L = 0;
    if (!c.I32(&L))
        return bad("the vector block ends before its length word");
    // When the top bit of L is set, a version word follows and the low 31 bits give the blob size:
    // 0x80000010 means a blob of 16 and then a version. Otherwise the version keeps its default.
    uint64_t blobSize = uint64_t(uint32_t(L));
    if (L < 0) {
        blobSize = uint64_t(uint32_t(L) & 0x7FFFFFFFu);
        if (!c.I32(&v->version))
            return bad("the vector block ends before its version");
    }
    // The blob stays a pointer into the file data, padded to 4 bytes.
    const uint8_t* blob = c.Here();
    if (!c.Skip(Round4(blobSize)))
        return bad("the vector block's JPEG tables run past the file");
    int32_t items = 0;
    // Each item needs at least 8 bytes, for its type and id. Items that are neither shapes nor
    // bitmaps read nothing more.
    if (!c.Count(&items, 8))
        return bad("the vector block's item count does not fit");
    v->items.resize(size_t(items));
    for (size_t k = 0; k < v->items.size(); ++k) {
        VectorItem& item = v->items[k];
        if (!c.I32(&item.type) || !c.I32(&item.id))
            return bad("a vector item runs past the file");
        // Earlier items only: the list is resolved as it is read.
        const std::vector<VectorItem> earlier(v->items.begin(), v->items.begin() + ptrdiff_t(k));
        if (item.type == 1 && !ReadShape(c, v->version, earlier, &item))
            return bad("a vector shape does not fit the file or names a missing style or point");
        if (item.type == 2 && !ReadBitmap(c, v->version, blob, size_t(blobSize), &item))
            return bad("a vector bitmap runs past the file");
    }
    int32_t masks = 0, maskWidth = 0, maskHeight = 0;
    if (!ReadTimeline(c, &v->timeline, &masks, &maskWidth, &maskHeight))
        return bad("the vector timeline does not fit the file or has a bound that is not a number");
    // Mask streams are recorded as pointers into the file and decoded later, only when the sprite
    // is precise.
    std::vector<std::pair<const uint8_t*, size_t>> streams;
    for (int32_t k = 0; k < masks; ++k) {
        int32_t length = 0;
        if (!c.Count(&length, 1))
            return bad("a run-length mask runs past the file");
        streams.emplace_back(c.Here(), size_t(length));
        if (!c.Skip(Round4(uint64_t(length))))
            return bad("a run-length mask runs past the file");
    }
    // A mask size is required only when there are masks.
    if (masks > 0 && (maskWidth <= 0 || maskHeight <= 0 || !Image_SizeAllowed(uint64_t(maskWidth), uint64_t(maskHeight))))
        return bad("the run-length masks have no usable size");
    // The sprite's vector member is replaced only after the whole block has parsed, so any failure
    // above leaves it unchanged.
    vector = std::move(v);
    const VectorTimeline& t = vector->timeline;
    // With masks, the mask size becomes the sprite size. Without them the timeline's maxima do.
    // precise is set here only when the sprite has no vector body.
    if (masks > 0) {
        width = maskWidth;
        height = maskHeight;
        if (!vectorBody)
            precise = true;
    } else {
        // The clamp keeps the float-to-int conversion in range: 3e9 becomes 1e9.
        width = int32_t(std::clamp(t.maxX, -1e9f, 1e9f));
        height = int32_t(std::clamp(t.maxY, -1e9f, 1e9f));
        if (!vectorBody)
            precise = false;
    }
    if (!vectorBody) {
        bboxMode = 0;
        preload = true;
    }
    if (precise && masks > 0)
        DecodeVectorMasks(streams, maskWidth, maskHeight);
    // The bounds and origin come from the timeline only when the sprite is precise or has no
    // vector body. Otherwise the header values stay.
    if (precise || !vectorBody) {
        bboxLeft = t.minX;
        bboxTop = t.minY;
        bboxRight = t.maxX;
        bboxBottom = t.maxY;
        originX = ox;
        originY = oy;
    }
    frameCount = int32_t(t.frames.size());
    transparent = true;
    double radius = 0;
    // The cull radius is the distance from the origin to the farthest bounding-box corner. A box
    // of 0..32 by 0..16 with origin (16, 8) gives hypot(16, 8) of about 17.9, stored as 17.
    for (double cx : {double(bboxLeft), double(bboxRight)})
        for (double cy : {double(bboxTop), double(bboxBottom)})
            radius = std::max(radius, std::hypot(cx - originX, cy - originY));
    cullRadius = int32_t(std::min(radius, 1e9));
    return true;
}

bool CSprite::DecodeVectorMasks(const std::vector<std::pair<const uint8_t*, size_t>>& streams, int32_t maskWidth,
                                int32_t maskHeight)
{
    FreeMasks();
    // Row bytes round up: width 10 gives 2 bytes per row.
    const size_t stride = size_t((maskWidth + 7) / 8);
    const uint64_t pixels = uint64_t(maskWidth) * uint64_t(maskHeight);
    for (const auto& [bytes, length] : streams) {
        std::vector<uint8_t> mask(stride * size_t(maskHeight), 0);
        uint64_t at = 0;
        for (size_t k = 0; k < length && at < pixels; ++k) {
            // The top bit marks a solid run and the low 7 bits hold the run length minus one, so
            // 0x83 gives 4 solid pixels and 0x00 gives 1 clear pixel. Runs stop at the pixel
            // count, extra bytes are ignored, and a short stream leaves the rest clear.
            const bool solid = (bytes[k] & 0x80) != 0;
            const uint64_t run = uint64_t(bytes[k] & 0x7F) + 1;
            for (uint64_t r = 0; r < run && at < pixels; ++r, ++at) {
                if (!solid)
                    continue;
                const size_t x = size_t(at % uint64_t(maskWidth)), y = size_t(at / uint64_t(maskWidth));
                // Bits run from the most significant bit: x 10 lands in byte 1 under 0x20.
                mask[y * stride + (x >> 3)] |= uint8_t(0x80u >> (x & 7));
            }
        }
        builtMasks.push_back(std::move(mask));
    }
    masksOwned = true;
    return true;
}

// ---- gradients and bitmaps ----------------------------------------------------------------

uint32_t VectorGradient_ColourAt(const VectorFillStyle& style, int32_t position)
{
    const auto& stops = style.stops;
    if (stops.empty())
        return 0;
    // Positions are clamped to 0..255. Before the first stop and after the last one, the end
    // colours are used.
    position = std::clamp(position, 0, 255);
    if (position <= stops.front().first)
        return stops.front().second;
    if (position >= stops.back().first)
        return stops.back().second;
    size_t k = 1;
    // The search assumes the stops ascend. Two stops at the same position give w 0, which selects
    // the first colour.
    while (k < stops.size() && stops[k].first < position)
        ++k;
    const int32_t p0 = stops[k - 1].first, p1 = stops[k].first;
    const uint32_t c0 = stops[k - 1].second, c1 = stops[k].second;
    // w is the blend weight out of 256. With stops at 0 and 255, position 128 gives w 128, an even
    // mix of each byte, alpha included.
    const int32_t w = p1 == p0 ? 0 : ((position - p0) * 256) / (p1 - p0);
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const int32_t a = int32_t((c0 >> shift) & 0xFF), b = int32_t((c1 >> shift) & 0xFF);
        const int32_t v = w * b / 256 + a * (256 - w) / 256;
        out |= uint32_t(std::clamp(v, 0, 255)) << shift;
    }
    return out;
}

int32_t VectorGradient_BuildTexture(VectorFillStyle& style, std::vector<uint8_t>* rgba)
{
    const bool radial = style.gradientKind == 1;
    // Gradient kind 1 is radial, drawn in a 64 by 64 square. Any other kind is a 256 by 1 linear
    // strip.
    const int32_t w = radial ? 64 : 256, h = radial ? 64 : 1;
    std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int32_t position = x;
            if (radial)
                position = int32_t(std::sqrt(double((x - 31) * (x - 31) + (y - 31) * (y - 31))) / 31 * 255);
            const uint32_t c = VectorGradient_ColourAt(style, position);
            // The colour word is copied in native byte order.
            memcpy(&pixels[(size_t(y) * size_t(w) + size_t(x)) * 4], &c, 4);
        }
    style.rampTexture = GR_Texture_CreateFromData(w, h, pixels.data(), pixels.size());
    if (rgba != nullptr)
        *rgba = std::move(pixels);
    return style.rampTexture;
}

namespace {

// zlib's inflate of exactly `want` bytes; false when the stream holds fewer.
bool Inflate(const uint8_t* data, size_t size, uint8_t* out, size_t want)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = const_cast<uint8_t*>(data);
    // The input length is capped at what zlib's 32-bit field can hold.
    z.avail_in = uInt(std::min<size_t>(size, UINT32_MAX));
    z.next_out = out;
    z.avail_out = uInt(want);
    const int rc = inflate(&z, Z_FINISH);
    // Success requires the output to be completely filled. Z_BUF_ERROR is accepted because it can
    // mean the output is full, and any stream longer than want is cut off without error.
    const bool ok = (rc == Z_STREAM_END || rc == Z_OK || rc == Z_BUF_ERROR) && z.avail_out == 0;
    inflateEnd(&z);
    return ok;
}

} // namespace

bool VectorBitmap_Decode(VectorItem& item, const uint8_t* blob, size_t blobSize, const uint8_t* data, uint32_t n1,
                         uint32_t n2, uint32_t n3)
{
    uint8_t* pixels = nullptr;
    int w = -1, h = -1;
    std::vector<uint8_t> joined;
    switch (item.format) {
    case 0:
        // Format 0 with a blob prepends the blob to this image's data. Without a blob it falls
        // through to format 1.
        if (blobSize > 0) {
            joined.assign(blob, blob + blobSize);
            joined.insert(joined.end(), data, data + n1);
            pixels = ReadJPEG(joined.data(), joined.size(), &w, &h);
            break;
        }
        [[fallthrough]];
    case 1:
        pixels = ReadJPEG(data, n1, &w, &h);
        break;
    case 2:
        pixels = ReadJPEG(data, n1, &w, &h);
        if (pixels != nullptr) {
            std::vector<uint8_t> alpha(size_t(w) * size_t(h));
            // The inflated plane replaces the alpha of every pixel. If inflation fails, the JPEG's
            // own alpha stays.
            if (Inflate(data + n1, n2, alpha.data(), alpha.size())) {
                for (size_t k = 0; k < alpha.size(); ++k)
                    pixels[k * 4 + 3] = alpha[k];
            }
        }
        break;
    case 3:
        if (!PNG_LoadPixels(data, n1, &pixels, &w, &h))
            pixels = nullptr;
        break;
    case 4:
        pixels = ReadGIF(data, n1, &w, &h);
        break;
    case 5:
    case 8: {
        if (!Image_SizeAllowed(uint64_t(std::max(item.width, 0)), uint64_t(std::max(item.height, 0))))
            return false;
        // Rows are padded to 4 bytes: width 5 gives stride 8. The palette holds 4 bytes per colour
        // and begins after the first two parts.
        const size_t stride = (size_t(item.width) + 3) & ~size_t(3);
        const size_t colours = n3 / 4;
        if (uint64_t(stride) * uint64_t(item.height) > n1 || colours == 0)
            return false;
        const uint8_t* palette = data + n1 + n2;
        w = item.width;
        h = item.height;
        pixels = static_cast<uint8_t*>(KILN_ALLOC(size_t(w) * size_t(h) * 4, false));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // An index past the palette is clamped to its last entry.
                const size_t index = std::min<size_t>(data[size_t(y) * stride + size_t(x)], colours - 1);
                memcpy(pixels + (size_t(y) * size_t(w) + size_t(x)) * 4, palette + index * 4, 4);
            }
        break;
    }
    case 6:
    case 7:
    case 9: {
        // The raw data must hold width times height times 4 bytes, which are copied as they stand.
        if (!Image_SizeAllowed(uint64_t(std::max(item.width, 0)), uint64_t(std::max(item.height, 0))) ||
            uint64_t(item.width) * uint64_t(item.height) * 4 > n1)
            return false;
        w = item.width;
        h = item.height;
        pixels = static_cast<uint8_t*>(KILN_ALLOC(size_t(w) * size_t(h) * 4, false));
        memcpy(pixels, data, size_t(w) * size_t(h) * 4);
        break;
    }
    default:
        return false;
    }
    if (pixels == nullptr)
        return false;
    // The pixel buffer is released once the texture exists. Success depends on a non-negative
    // texture id.
    item.textureId = GR_Texture_CreateFromData(w, h, pixels, size_t(w) * size_t(h) * 4);
    item.width = w;
    item.height = h;
    KILN_FREE(pixels);
    return item.textureId >= 0;
}

// ---- the SPRT chunk ---------------------------------------------------------------------

namespace {

// The whole file image, its size, whether it is in the layered format, and an optional check that
// an offset really points at a texture-page entry.
struct EntryContext {
    const uint8_t* image;
    size_t imageSize;
    bool layered;
    bool (*isEntry)(const uint8_t* at);
};

bool ReadFrames(Cursor& c, const EntryContext& x, CSprite* s, int32_t count, const char* name)
{
    // Each frame offset takes 4 bytes.
    if (count < 0 || !c.Room(uint64_t(count) * 4))
        return Fail("Sprite \"%s\": %d frames do not fit the file", name, count);
    s->frames.assign(size_t(count), nullptr);
    for (int32_t k = 0; k < count; ++k) {
        uint32_t offset = 0;
        c.U32(&offset);
        // Offset 0 leaves that frame null.
        if (offset == 0)
            continue;
        // The offset must leave room for a whole TPageEntry inside the image, and the optional
        // check must accept it.
        if (offset > x.imageSize || x.imageSize - offset < sizeof(TPageEntry) ||
            (x.isEntry != nullptr && !x.isEntry(x.image + offset)))
            return Fail("Sprite \"%s\": frame %d (file offset %u) is not a texture-page entry", name, k, offset);
        // Frames point into the file image and are not copied, so the image must outlive the
        // sprite.
        s->frames[size_t(k)] = reinterpret_cast<TPageEntry*>(const_cast<uint8_t*>(x.image + offset));
    }
    s->frameCount = count;
    return true;
}

bool ReadBitmapBody(Cursor& c, const EntryContext& x, CSprite* s, const char* name)
{
    int32_t count = s->frameCount;
    // When the extended header was used, the layered format stores the frame count here.
    if (x.layered && count == 0 && !c.I32(&count))
        return Fail("Sprite \"%s\" ends before its frame count", name);
    if (!ReadFrames(c, x, s, count, name))
        return false;
    uint32_t masks = 0;
    if (!c.U32(&masks))
        return Fail("Sprite \"%s\" ends before its mask count", name);
    // Each mask is 1 bit per pixel with rows rounded up to whole bytes: 10 by 4 gives 8 bytes.
    const uint64_t maskBytes = s->width > 0 && s->height > 0
                                   ? uint64_t((int64_t(s->width) + 7) / 8) * uint64_t(s->height)
                                   : 0;
    // The count is read as signed, so a count with the top bit set is treated as no masks.
    if (int32_t(masks) > 0) {
        if (!c.Room(uint64_t(masks) * maskBytes))
            return Fail("Sprite \"%s\": %u masks of %llu bytes do not fit the file", name, masks,
                        static_cast<unsigned long long>(maskBytes));
        // Masks are used in place in the file image. They count as one per frame only when their
        // number equals the frame count.
        s->storedMasks = c.Here();
        s->storedMaskCount = int32_t(masks);
        s->separateMasks = int32_t(masks) == s->frameCount;
        c.Skip(uint64_t(masks) * maskBytes);
    }
    // Computed after the frames and masks are read.
    s->ComputeCullRadius();
    return true;
}

bool ReadVectorBody(Cursor& c, const EntryContext& x, CSprite* s, const char* name)
{
    s->frames.clear();
    uint32_t raster;
    if (!c.U32(&raster))
        return Fail("Sprite \"%s\" ends before its vector body", name);
    // Raster frames precede the vector data only when the raster word is at least 8.
    if (raster >= 8) {
        int32_t count;
        if (!c.I32(&count) || !ReadFrames(c, x, s, count, name))
            return Fail("Sprite \"%s\": its raster frames do not fit the file", name);
    }
    s->vectorBody = true;
    std::string why;
    // The whole rest of the file is handed over. The kind becomes vector only after that read
    // succeeds.
    if (!s->ReadVectorData(c.Here(), c.Left(), s->originX, s->originY, &why))
        return Fail("Sprite \"%s\": %s", name, why.c_str());
    s->kind = 1;
    return true;
}

bool ReadSkeletonBody(Cursor& c, CSprite* s, const char* name)
{
    uint32_t version, unused, jsonLength, atlasLength;
    if (!c.U32(&version) || !c.U32(&unused) || !c.U32(&jsonLength) || !c.U32(&atlasLength))
        return Fail("Sprite \"%s\" ends before its skeleton header", name);
    auto record = std::make_unique<CSkeletonSprite>();
    // Version 1 and below hold one data block, versions 2 and 3 hold paged data, and later
    // versions read nothing into the record.
    if (version <= 1) {
        uint32_t dataSize, w, h;
        if (!c.U32(&dataSize) || !c.U32(&w) || !c.U32(&h) ||
            !c.Room(uint64_t(jsonLength) + atlasLength + dataSize))
            return Fail("Sprite \"%s\": its skeleton data does not fit the file", name);
        record->LoadFromChunkSingle(c.Here(), jsonLength, atlasLength, dataSize, w, h);
    } else if (version <= 3) {
        uint32_t pages;
        if (!c.U32(&pages))
            return Fail("Sprite \"%s\": its skeleton data does not fit the file", name);
        const uint8_t* text = c.Here();
        // The bytes left are captured before the skip and passed on with the text pointer.
        const uint64_t left = c.Left();
        if (!c.Skip(uint64_t(jsonLength) + atlasLength))
            return Fail("Sprite \"%s\": its skeleton data does not fit the file", name);
        for (uint32_t k = 0; k < pages; ++k) {
            uint32_t w, h, size;
            // Each page header gives width, height and byte size, and the bytes are skipped.
            if (!c.U32(&w) || !c.U32(&h) || !c.U32(&size) || !c.Skip(size))
                return Fail("Sprite \"%s\": skeleton page %u does not fit the file", name, k);
        }
        record->LoadFromChunk(text, jsonLength, atlasLength, pages, left);
    }
    s->kind = 2;
    // The largest int32 value, so wrapping a frame index never changes a skeleton frame.
    s->frameCount = 0x7FFFFFFF;
    if (!record->IsValid()) {
        // An invalid record stays: the sprite draws nothing and has no state.
        snprintf(s_skeletonError, sizeof s_skeletonError, "Skeleton Error Detected: %s - %s\n", name,
                 record->error.c_str());
        ++s_skeletonErrorCount;
        static const char kBar[] = "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n";
        g_pConsole->Output("%s%s%s%s%s", kBar, kBar, s_skeletonError, kBar, kBar);
    }
    s->skeleton = std::move(record);
    return true;
}

bool ReadEntry(const EntryContext& x, uint32_t offset, CSprite* s, const char** nameOut)
{
    // Sixty bytes covers the name offset plus the 14 header words, 4 + 14 * 4.
    if (offset > x.imageSize || x.imageSize - offset < 60)
        return Fail("A sprite entry at file offset %u lies outside the file", offset);
    Cursor c(x.image + offset, x.image + x.imageSize);
    uint32_t nameAt = 0;
    c.U32(&nameAt);
    // The name must end with a NUL inside the image.
    const void* end = nameAt < x.imageSize ? memchr(x.image + nameAt, 0, x.imageSize - nameAt) : nullptr;
    if (end == nullptr)
        return Fail("The name of the sprite at file offset %u does not lie inside the file", offset);
    const char* name = reinterpret_cast<const char*>(x.image + nameAt);
    *nameOut = name;
    int32_t w[14] = {};
    // These reads fit inside the 60 bytes checked above.
    for (int32_t& v : w)
        c.I32(&v);
    // width, height, left, right, bottom, top, transparent, smooth, preload,
    // mode, collision kind, origin x, origin y, frame count.
    if (w[0] < 0 || w[1] < 0)
        return Fail("Sprite \"%s\" has a negative size %d x %d", name, w[0], w[1]);
    s->width = w[0];
    s->height = w[1];
    s->bboxLeft = float(w[2]);
    s->bboxRight = float(w[3]);
    s->bboxBottom = float(w[4]);
    s->bboxTop = float(w[5]);
    s->transparent = w[6] != 0;
    s->smooth = w[7] != 0;
    s->preload = w[8] != 0;
    s->bboxMode = w[9];
    // Collision kind 1 makes the sprite precise and 2 gives it rotated bounds.
    s->precise = w[10] == 1;
    s->rotatedBounds = w[10] == 2;
    s->originX = w[11];
    s->originY = w[12];
    int32_t kindWord = 0;
    uint32_t nineAt = 0;
    // A frame count of -1 marks an extended header with a version and a body kind.
    if (w[13] != -1) {
        s->frameCount = w[13];
    } else {
        int32_t version;
        if (!c.I32(&version) || !c.I32(&kindWord))
            return Fail("Sprite \"%s\" ends before its extended header", name);
        // The speed, sequence and nine-slice fields appear only in the layered format. The
        // sequence offset starts at version 2 and the nine-slice offset at version 3.
        if (x.layered) {
            if (!c.F32(&s->playbackSpeed) || !c.I32(&s->speedType))
                return Fail("Sprite \"%s\" ends before its playback speed", name);
            if (version >= 2 && !c.U32(&s->sequenceOffset))
                return Fail("Sprite \"%s\" ends before its sequence offset", name);
            if (version >= 3 && !c.U32(&nineAt))
                return Fail("Sprite \"%s\" ends before its nine-slice offset", name);
        }
        // Zero makes ReadBitmapBody read the count from the body. A body kind other than 0, 1 or 2
        // reads nothing and succeeds.
        s->frameCount = 0;
    }
    bool ok = true;
    if (kindWord == 0)
        ok = ReadBitmapBody(c, x, s, name);
    else if (kindWord == 1)
        ok = ReadVectorBody(c, x, s, name);
    else if (kindWord == 2)
        ok = ReadSkeletonBody(c, s, name);
    if (!ok)
        return false;
    // A sequence needs 4 bytes at its offset, and the read hook receives the data after them.
    if (s->sequenceOffset != 0 && (s->sequenceOffset > x.imageSize || x.imageSize - s->sequenceOffset < 4))
        return Fail("Sprite \"%s\": its sequence (file offset %u) lies outside the file", name, s->sequenceOffset);
    if (s->sequenceOffset != 0 && SpriteSequenceHooks.read != nullptr) {
        const char* why = nullptr;
        if (!SpriteSequenceHooks.read(s, x.image + s->sequenceOffset + 4, x.image, x.imageSize, &why))
            return Fail("Sprite \"%s\": its sequence: %s", name, why != nullptr ? why : "cannot be read");
        // The origin may have come from the sequence.
        s->ComputeCullRadius();
    }
    if (nineAt != 0) {
        // The nine-slice block must have 40 bytes inside the image. The block's reads are not
        // checked one by one.
        if (nineAt > x.imageSize || x.imageSize - nineAt < 40)
            return Fail("Sprite \"%s\": its nine-slice block (file offset %u) lies outside the file", name, nineAt);
        Cursor n(x.image + nineAt, x.image + x.imageSize);
        auto* data = new CNineSliceData();
        uint32_t enabled = 0;
        n.I32(&data->left);
        n.I32(&data->top);
        n.I32(&data->right);
        n.I32(&data->bottom);
        n.U32(&enabled);
        data->enabled = enabled != 0;
        for (int32_t& m : data->tileMode)
            n.I32(&m);
        data->dirty = true;
        // The newly allocated block is handed to the sprite through SetNineSlice.
        s->SetNineSlice(data);
    }
    return true;
}

} // namespace

bool ReadSpriteChunk(const uint8_t* payload, uint32_t size, const uint8_t* image, size_t imageSize, bool layered,
                     bool (*isEntry)(const uint8_t* at))
{
    // The error text and the skeleton error count are reset for each chunk.
    s_error[0] = 0;
    s_skeletonErrorCount = 0;
    if (size < 4)
        return Fail("The SPRT chunk of %u bytes has no count", size);
    const uint32_t count = Bytes_LoadU32(payload);
    // Dividing avoids overflow: a 20-byte chunk can hold at most 4 offsets.
    if (count > (size - 4) / 4)
        return Fail("The SPRT chunk of %u bytes cannot hold %u sprite offsets", size, count);
    const EntryContext x{image, imageSize, layered, isEntry};
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t offset = Bytes_LoadU32(payload + 4 + 4 * size_t(k));
        if (offset == 0) {
            // An offset of 0 appends an empty slot, so sprite indices stay aligned with their
            // positions in the chunk.
            Sprite_AppendSlot(nullptr, nullptr);
            continue;
        }
        auto sprite = std::make_unique<CSprite>();
        const char* name = "";
        // The first failing sprite stops the chunk. Slots already appended remain, and the failed
        // sprite is deleted with its unique_ptr.
        if (!ReadEntry(x, offset, sprite.get(), &name))
            return false;
        // On success the sprite is released to the slot table under its name.
        Sprite_AppendSlot(sprite.release(), name);
    }
    return true;
}

const char* Sprite_LoadError()
{
    // Empty after a chunk that loaded without a failure.
    return s_error;
}

const char* Sprite_LastSkeletonError()
{
    return s_skeletonError;
}

int32_t Sprite_SkeletonErrorCount()
{
    // The number of invalid skeletons in the last chunk read.
    return s_skeletonErrorCount;
}
