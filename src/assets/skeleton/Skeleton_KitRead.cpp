// The kit's readers: the atlas text and the skeleton JSON (forms in
// Skeleton_Kit.h). Both check every limit before they allocate by a count
// taken from the input.
#include "assets/skeleton/Skeleton_Kit.h"

#include <json-c/json.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace sk {

namespace {

// Caps both the atlas and the skeleton text at 4,194,304 bytes, checked before any parsing starts.
constexpr size_t kMaxText = 4u << 20;
constexpr size_t kMaxPages = 64, kMaxRegions = 8192;
// Every integer TwoInts accepts lies within plus or minus 16384, so sums such as x plus a width
// still fit comfortably in an int.
constexpr int kMaxSide = 16384;
// Passed to the JSON tokener as its nesting-depth limit, so deeper documents fail to parse.
constexpr int kMaxDepth = 64;
// Besides their plain use, kMaxVertices also bounds FloatArray (times 8) and triangle lists (times
// 3), kMaxTimelines also caps the animation count, and kMaxKeys also caps the event count.
constexpr size_t kMaxBones = 1024, kMaxSlots = 1024, kMaxSkins = 256, kMaxAttachments = 65536;
constexpr size_t kMaxVertices = 65536, kMaxTimelines = 4096, kMaxKeys = 65536;

// Strips only spaces and tabs from both ends; other whitespace stays, and a line of blanks comes
// back empty.
std::string Trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
        --b;
    return s.substr(a, b - a);
}

// "a, b" into two integers; false when not two numbers within the side limit.
bool TwoInts(const std::string& value, int* a, int* b)
{
    const char* p = value.c_str();
    char* end;
    long x = strtol(p, &end, 10);
    if (end == p)
        return false;
    p = end;
    while (*p == ' ' || *p == ',')
        ++p;
    long y = strtol(p, &end, 10);
    if (end == p || x < -kMaxSide || x > kMaxSide || y < -kMaxSide || y > kMaxSide)
        return false;
    *a = int(x);
    *b = int(y);
    return true;
}

} // namespace

// Pages are handed to disposePage only when hooks are set; Atlas_Read clears the hooks on failure,
// so pages that never went through createPage are not disposed.
Atlas::~Atlas()
{
    if (hooks.disposePage != nullptr)
        for (AtlasPage& page : pages)
            hooks.disposePage(page, hooks.user);
}

// Linear scan in file order, so the first region with a duplicate name wins. The pointer is into
// the regions vector and stays valid only while that vector is not resized.
const AtlasRegion* Atlas::FindRegion(const std::string& name) const
{
    for (const AtlasRegion& r : regions)
        if (r.name == name)
            return &r;
    return nullptr;
}

// Parses line by line with two pieces of state: pageNext says whether the next unindented line
// without a colon names a page, and region is where indented key/value lines land. Page creation
// hooks run only after the whole text has parsed.
std::unique_ptr<Atlas> Atlas_Read(const char* text, size_t length, const std::string& directory,
                                  const AtlasHooks& hooks, std::string* error)
{
    if (text == nullptr || length > kMaxText) {
        *error = "atlas text missing or too long";
        return nullptr;
    }
    auto atlas = std::make_unique<Atlas>();
    // True at the start and after every blank line, so the first header is always a page and each
    // blank line makes the next header a new page.
    bool pageNext = true;
    AtlasRegion* region = nullptr;
    size_t at = 0;
    auto fail = [&](const char* why) {
        *error = why;
        atlas->hooks = AtlasHooks{};  // no page was made
        return nullptr;
    };
    std::vector<std::string> pagePaths;
    // Running to at == length reads a last line without a newline. For "a\n" the loop also reads
    // the empty line after it and stops at the blank-line break.
    while (at <= length) {
        size_t end = at;
        while (end < length && text[end] != '\n')
            ++end;
        std::string line(text + at, end - at);
        // Skips past the newline; after the last line at becomes length + 1, which ends the loop.
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The text is read by length, not as a C string, so an embedded NUL would otherwise slip
        // into names.
        if (line.find('\0') != std::string::npos)
            return fail("atlas text holds a NUL");
        const std::string t = Trim(line);
        if (t.empty()) {
            pageNext = true;
            region = nullptr;
            if (end >= length)
                break;
            continue;
        }
        // Indentation is judged on the raw line, which is non-empty here because its trimmed form
        // is not.
        const bool indented = line[0] == ' ' || line[0] == '\t';
        const size_t colon = t.find(':');
        if (!indented && colon == std::string::npos) {
            if (pageNext) {
                if (atlas->pages.size() >= kMaxPages)
                    return fail("too many atlas pages");
                AtlasPage page;
                page.name = t;
                atlas->pages.push_back(page);
                pageNext = false;
                region = nullptr;
            } else {
                if (atlas->regions.size() >= kMaxRegions)
                    return fail("too many atlas regions");
                // emplace_back may move earlier regions, but only the newly added last element is
                // kept in region.
                atlas->regions.emplace_back();
                region = &atlas->regions.back();
                region->name = t;
                // Always at least 0, because pageNext starts true and the first header therefore
                // created a page.
                region->page = int(atlas->pages.size()) - 1;
            }
            continue;
        }
        // An indented line must carry a key.
        if (colon == std::string::npos)
            return fail("atlas line without a key");
        // Reached by a key line, indented or not, that comes before the first page header.
        if (atlas->pages.empty())
            return fail("atlas values before any page");
        const std::string key = Trim(t.substr(0, colon)), value = Trim(t.substr(colon + 1));
        int a = 0, b = 0;
        // Key lines right after a page header belong to the page. Only "size" is used there, and
        // any other page key is skipped.
        if (region == nullptr) {
            if (key == "size") {
                if (!TwoInts(value, &a, &b) || a < 0 || b < 0)
                    return fail("bad atlas page size");
                atlas->pages.back().width = a;
                atlas->pages.back().height = b;
            }
            continue;
        }
        if (key == "rotate") {
            // Only "true" or "90" mark a region as rotated; every other value, such as "false" or
            // "180", leaves it unrotated.
            region->rotate = value == "true" || value == "90";
            continue;
        }
        // Region keys other than these four are ignored.
        if (key != "xy" && key != "size" && key != "orig" && key != "offset")
            continue;
        if (!TwoInts(value, &a, &b))
            return fail("bad atlas region value");
        if (key == "xy") {
            region->x = a, region->y = b;
        } else if (key == "size") {
            // Only the size must be non-negative; xy, orig and offset may be negative within the
            // side limit.
            if (a < 0 || b < 0)
                return fail("bad atlas region size");
            region->width = a, region->height = b;
        } else if (key == "orig") {
            region->originalWidth = a, region->originalHeight = b;
        } else {
            region->offsetX = a, region->offsetY = b;
        }
    }
    if (atlas->pages.empty())
        return fail("atlas without pages");
    // Hooks are installed only once parsing has succeeded, so createPage runs once per page and
    // the destructor then disposes exactly those pages.
    atlas->hooks = hooks;
    for (AtlasPage& page : atlas->pages)
        if (hooks.createPage != nullptr)
            hooks.createPage(page, directory + page.name, hooks.user);
    for (AtlasRegion& r : atlas->regions) {
        const AtlasPage& page = atlas->pages[size_t(r.page)];
        // An unset or zero original size falls back to the packed size.
        if (r.originalWidth == 0)
            r.originalWidth = r.width;
        if (r.originalHeight == 0)
            r.originalHeight = r.height;
        // A page without a size divides by 1, which leaves the coordinates in pixels.
        const float w = page.width > 0 ? float(page.width) : 1.0f, h = page.height > 0 ? float(page.height) : 1.0f;
        // A rotated region occupies height by width on the page. Example: x 10, y 20, width 30,
        // height 40, rotated, page 100 by 200 gives u 0.1, v 0.1, u2 (10+40)/100 = 0.5, v2
        // (20+30)/200 = 0.25.
        const int rw = r.rotate ? r.height : r.width, rh = r.rotate ? r.width : r.height;
        r.u = float(r.x) / w;
        r.v = float(r.y) / h;
        r.u2 = float(r.x + rw) / w;
        r.v2 = float(r.y + rh) / h;
    }
    return atlas;
}

// ---- JSON ---------------------------------------------------------------------------------------

namespace {

// State shared by every JSON reader below: the atlas used for region lookups, the first error, and
// two counters that apply to the whole skeleton rather than to one skin or animation.
struct Reader {
    const Atlas* atlas;
    std::string error;
    size_t attachments = 0;
    size_t timelines = 0;

    // Keeps only the first message, so callers that fail in turn as the error propagates do not
    // overwrite the real cause. Returning false allows both "return r.Fail(...)" and "return
    // r.Fail(...), nullptr".
    bool Fail(const std::string& why)
    {
        if (error.empty())
            error = why;
        return false;
    }
};

// Returns null when o is null, is not an object, or lacks the key, so lookups can be chained on
// missing parts without checks.
json_object* Get(json_object* o, const char* key)
{
    json_object* v = nullptr;
    return o != nullptr && json_object_is_type(o, json_type_object) && json_object_object_get_ex(o, key, &v) ? v
                                                                                                              : nullptr;
}

// Only JSON doubles and integers count; strings, booleans, missing keys and non-finite values all
// yield the fallback.
float Num(json_object* o, const char* key, float fallback)
{
    json_object* v = Get(o, key);
    if (v == nullptr || !(json_object_is_type(v, json_type_double) || json_object_is_type(v, json_type_int)))
        return fallback;
    const double d = json_object_get_double(v);
    return std::isfinite(d) ? float(d) : fallback;
}

// Copies by the stored length, so a string with an embedded NUL keeps its full contents.
std::string Str(json_object* o, const char* key, const char* fallback)
{
    json_object* v = Get(o, key);
    if (v == nullptr || !json_object_is_type(v, json_type_string))
        return fallback;
    return std::string(json_object_get_string(v), size_t(json_object_get_string_len(v)));
}

// Reads the two characters at at as one hex byte, for example "80" as 128. It gives 255 when fewer
// than two characters remain or when strtol does not consume both.
int HexByte(const std::string& s, size_t at)
{
    if (s.size() < at + 2)
        return 255;
    char buf[3] = {s[at], s[at + 1], 0};
    char* end;
    long v = strtol(buf, &end, 16);
    return *end == 0 ? int(v) : 255;
}

// Channels are read as rrggbbaa. Missing digits read as 255, so "ff0000" with hasAlpha still gets
// alpha 1.0.
Colour ParseColour(const std::string& s, bool hasAlpha)
{
    Colour c;
    c.r = float(HexByte(s, 0)) / 255.0f;
    c.g = float(HexByte(s, 2)) / 255.0f;
    c.b = float(HexByte(s, 4)) / 255.0f;
    c.a = hasAlpha ? float(HexByte(s, 6)) / 255.0f : 1.0f;
    return c;
}

// An absent or non-array value leaves out untouched and succeeds. Otherwise at most 524288 values
// are appended, not replaced, and non-finite ones become 0.
bool FloatArray(Reader& r, json_object* a, std::vector<float>* out)
{
    if (a == nullptr || !json_object_is_type(a, json_type_array))
        return true;
    const size_t n = json_object_array_length(a);
    if (n > kMaxVertices * 8)
        return r.Fail("too many vertex values");
    out->reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const double d = json_object_get_double(json_object_array_get_idx(a, i));
        out->push_back(std::isfinite(d) ? float(d) : 0.0f);
    }
    return true;
}

// Accepts two forms. When the value count is exactly twice vertexCount, the values are plain x,y
// pairs; anything else is read as weighted. vertexCount is checked only after the values are read.
bool ReadVertices(Reader& r, json_object* map, Attachment& att, int vertexCount)
{
    std::vector<float> values;
    if (!FloatArray(r, Get(map, "vertices"), &values))
        return false;
    if (vertexCount < 0 || size_t(vertexCount) > kMaxVertices)
        return r.Fail("bad vertex count");
    // Always two floats per vertex, whichever form the input uses.
    att.worldVerticesLength = vertexCount * 2;
    if (values.size() == size_t(vertexCount) * 2) {
        att.vertices = std::move(values);
        return true;
    }
    // Weighted: per vertex a bone count, then index, x, y, weight.
    size_t i = 0;
    for (int v = 0; v < vertexCount; ++v) {
        if (i >= values.size())
            return r.Fail("weighted vertices end early");
        const float countF = values[i++];
        // Allows at most 64 bones per vertex and checks that all of its index/x/y/weight quads are
        // present. A fractional count is truncated the same way here and below.
        if (!(countF >= 0) || countF > 64 || i + size_t(countF) * 4 > values.size())
            return r.Fail("bad weighted vertex");
        const int count = int(countF);
        att.bones.push_back(count);
        for (int k = 0; k < count; ++k) {
            const float bone = values[i];
            // A bone index is checked only against the range 0 to kMaxBones - 1.
            if (!(bone >= 0) || bone >= float(kMaxBones))
                return r.Fail("bad weighted vertex bone");
            att.bones.push_back(int(bone));
            att.vertices.push_back(values[i + 1]);
            att.vertices.push_back(values[i + 2]);
            att.vertices.push_back(values[i + 3]);
            i += 4;
        }
    }
    return true;
}

// Builds one attachment from its JSON map. On failure it returns null with r.error set, and the
// caller stops the whole read.
std::shared_ptr<Attachment> ReadAttachment(Reader& r, const SkeletonData& data, json_object* map,
                                           const std::string& name)
{
    auto att = std::make_shared<Attachment>();
    att->name = name;
    // Defaults to the attachment name; this path is the key looked up in the atlas.
    att->path = Str(map, "path", name.c_str());
    const std::string type = Str(map, "type", "region");
    const std::string colour = Str(map, "color", "");
    if (!colour.empty())
        att->colour = ParseColour(colour, true);
    // Also fails when no atlas was supplied, so region and mesh attachments need an atlas, while
    // bounding boxes and clipping do not.
    auto findRegion = [&]() -> const AtlasRegion* {
        const AtlasRegion* region = r.atlas != nullptr ? r.atlas->FindRegion(att->path) : nullptr;
        if (region == nullptr)
            r.Fail("region not found in atlas: " + att->path + " (" + type + " attachment: " + name + ")");
        return region;
    };
    if (type == "region") {
        att->kind = AttachmentKind::Region;
        att->x = Num(map, "x", 0);
        att->y = Num(map, "y", 0);
        att->scaleX = Num(map, "scaleX", 1);
        att->scaleY = Num(map, "scaleY", 1);
        att->rotation = Num(map, "rotation", 0);
        const AtlasRegion* region = findRegion();
        if (region == nullptr)
            return nullptr;
        // An explicit width or height overrides the region's packed size.
        att->width = Num(map, "width", float(region->width));
        att->height = Num(map, "height", float(region->height));
        att->page = region->page;
        att->SetUVs(region->u, region->v, region->u2, region->v2, region->rotate);
        att->UpdateOffset(region, region->width, region->height);
        return att;
    }
    if (type == "mesh") {
        att->kind = AttachmentKind::Mesh;
        const AtlasRegion* region = findRegion();
        if (region == nullptr)
            return nullptr;
        att->page = region->page;
        // The number of region UV pairs defines the vertex count, so the "vertices" array must
        // match it in either of the forms ReadVertices accepts.
        if (!FloatArray(r, Get(map, "uvs"), &att->regionUVs))
            return nullptr;
        if (att->regionUVs.size() % 2 != 0)
            return r.Fail("odd mesh coordinates"), nullptr;
        const int vertexCount = int(att->regionUVs.size() / 2);
        if (!ReadVertices(r, map, *att, vertexCount))
            return nullptr;
        json_object* tri = Get(map, "triangles");
        if (tri != nullptr && json_object_is_type(tri, json_type_array)) {
            const size_t n = json_object_array_length(tri);
            if (n > kMaxVertices * 3 || n % 3 != 0)
                return r.Fail("bad mesh triangles"), nullptr;
            for (size_t i = 0; i < n; ++i) {
                // Indices must be below vertexCount, which ReadVertices has limited to 65536, so
                // each fits in uint16_t.
                const int v = json_object_get_int(json_object_array_get_idx(tri, i));
                if (v < 0 || v >= vertexCount)
                    return r.Fail("mesh triangle index out of range"), nullptr;
                att->triangles.push_back(uint16_t(v));
            }
        }
        // Atlas coordinates from the region's.
        att->uvs.resize(att->regionUVs.size());
        // Maps each local 0..1 UV into the region's span on the page. Rotated example: u 0.1..0.5
        // and v 0.1..0.25 take the local UV (0.5, 0.25) to u 0.1 + 0.25*0.4 = 0.2 and v 0.1 +
        // (1-0.5)*0.15 = 0.175.
        const float w = region->u2 - region->u, h = region->v2 - region->v;
        for (size_t i = 0; i + 1 < att->regionUVs.size(); i += 2) {
            if (region->rotate) {
                att->uvs[i] = region->u + att->regionUVs[i + 1] * w;
                att->uvs[i + 1] = region->v + (1 - att->regionUVs[i]) * h;
            } else {
                att->uvs[i] = region->u + att->regionUVs[i] * w;
                att->uvs[i + 1] = region->v + att->regionUVs[i + 1] * h;
            }
        }
        return att;
    }
    if (type == "boundingbox" || type == "clipping") {
        att->kind = type == "clipping" ? AttachmentKind::Clipping : AttachmentKind::BoundingBox;
        // Read as a JSON number, so a fractional count is truncated by the int conversion below.
        const float count = Num(map, "vertexCount", 0);
        if (!(count >= 0) || count > float(kMaxVertices))
            return r.Fail("bad vertex count"), nullptr;
        if (!ReadVertices(r, map, *att, int(count)))
            return nullptr;
        if (att->kind == AttachmentKind::Clipping) {
            const std::string end = Str(map, "end", "");
            // Slots are read before skins, so the end slot name can already be resolved; a missing
            // "end" leaves -1.
            att->endSlot = end.empty() ? -1 : data.FindSlot(end);
            if (!end.empty() && att->endSlot < 0)
                return r.Fail("clipping end slot not found: " + end), nullptr;
        }
        return att;
    }
    // Any type not handled above fails the whole read.
    return r.Fail("unknown attachment type: " + type), nullptr;
}

// Always succeeds. A missing curve, a string other than "stepped" and an array whose length is not
// 4 all leave the curve as it was.
bool ReadCurve(json_object* key, Curve* curve)
{
    json_object* c = Get(key, "curve");
    if (c == nullptr)
        return true;
    if (json_object_is_type(c, json_type_string)) {
        if (strcmp(json_object_get_string(c), "stepped") == 0)
            curve->type = Curve::Stepped;
        return true;
    }
    if (!json_object_is_type(c, json_type_array) || json_object_array_length(c) != 4)
        return true;
    float p[4];
    for (int i = 0; i < 4; ++i) {
        const double d = json_object_get_double(json_object_array_get_idx(c, size_t(i)));
        p[i] = std::isfinite(d) ? float(d) : 0.0f;
    }
    // Sample the bezier (0,0) (p0,p1) (p2,p3) (1,1) at nine interior points.
    curve->type = Curve::Bezier;
    for (int i = 0; i < 9; ++i) {
        const float t = float(i + 1) / 10.0f, u = 1 - t;
        // The bezier polynomial with end points 0 and 1, stored as interleaved x,y at t = 0.1 to
        // 0.9. For points (0.25,0,0.75,1) at t 0.5: x = 0.375*0.25 + 0.375*0.75 + 0.125 = 0.5, and
        // y = 0.375 + 0.125 = 0.5, stored at samples 8 and 9.
        curve->samples[i * 2] = 3 * u * u * t * p[0] + 3 * u * t * t * p[2] + t * t * t;
        curve->samples[i * 2 + 1] = 3 * u * u * t * p[1] + 3 * u * t * t * p[3] + t * t * t;
    }
    return true;
}

// Keys of one timeline: times ascending; values per key from the readers.
template <typename F>
bool ReadKeys(Reader& r, json_object* keys, Timeline& tl, float* duration, F perKey)
{
    // Reads the keys shared by every timeline kind, keeping times, curves and the reader's per-key
    // values parallel, and raises duration to the latest key time.
    if (keys == nullptr || !json_object_is_type(keys, json_type_array))
        return r.Fail("timeline keys must be an array");
    const size_t n = json_object_array_length(keys);
    if (n > kMaxKeys)
        return r.Fail("too many keys");
    // Counted before any key is read, and across all animations, so even an empty timeline uses up
    // the allowance.
    if (++r.timelines > kMaxTimelines)
        return r.Fail("too many timelines");
    for (size_t i = 0; i < n; ++i) {
        json_object* key = json_object_array_get_idx(keys, i);
        const float time = Num(key, "time", 0);
        // Equal times are allowed; only a decrease fails. A key without a time counts as 0.
        if (!tl.times.empty() && time < tl.times.back())
            return r.Fail("timeline keys out of order");
        tl.times.push_back(time);
        Curve curve;
        ReadCurve(key, &curve);
        tl.curves.push_back(curve);
        // Called after the time is pushed, so readers may use tl.times.back(), as the event reader
        // does.
        if (!perKey(key))
            return false;
        if (time > *duration)
            *duration = time;
    }
    return true;
}

// Reads bone, slot, draw-order and event timelines in that order. Every target is resolved against
// data read earlier, and an unknown name fails the whole skeleton.
bool ReadAnimation(Reader& r, SkeletonData& data, json_object* map, Animation& anim)
{
    float duration = 0;
    json_object* bones = Get(map, "bones");
    if (bones != nullptr && json_object_is_type(bones, json_type_object)) {
        json_object_object_foreach(bones, boneName, boneMap)
        {
            const int bone = data.FindBone(boneName);
            if (bone < 0)
                return r.Fail(std::string("animation bone not found: ") + boneName);
            // A bone entry that is not an object is skipped; its name must still exist.
            if (!json_object_is_type(boneMap, json_type_object))
                continue;
            json_object_object_foreach(boneMap, kind, keys)
            {
                Timeline tl;
                tl.target = bone;
                if (strcmp(kind, "rotate") == 0) {
                    tl.type = Timeline::Rotate;
                    if (!ReadKeys(r, keys, tl, &duration, [&](json_object* k) {
                            tl.values.push_back(Num(k, "angle", 0));
                            return true;
                        }))
                        return false;
                } else if (strcmp(kind, "translate") == 0 || strcmp(kind, "scale") == 0 ||
                           strcmp(kind, "shear") == 0) {
                    // Only reached for the three names above: a leading 't' is translate, "sc" is
                    // scale, and the rest is shear.
                    tl.type = kind[0] == 't' ? Timeline::Translate : kind[1] == 'c' ? Timeline::Scale : Timeline::Shear;
                    // Scale keys without x or y default to 1, translate and shear keys to 0.
                    const float fallback = tl.type == Timeline::Scale ? 1.0f : 0.0f;
                    if (!ReadKeys(r, keys, tl, &duration, [&](json_object* k) {
                            tl.values.push_back(Num(k, "x", fallback));
                            tl.values.push_back(Num(k, "y", fallback));
                            return true;
                        }))
                        return false;
                } else {
                    return r.Fail(std::string("unknown bone timeline: ") + kind);
                }
                anim.timelines.push_back(std::move(tl));
            }
        }
    }
    json_object* slots = Get(map, "slots");
    if (slots != nullptr && json_object_is_type(slots, json_type_object)) {
        json_object_object_foreach(slots, slotName, slotMap)
        {
            const int slot = data.FindSlot(slotName);
            if (slot < 0)
                return r.Fail(std::string("animation slot not found: ") + slotName);
            if (!json_object_is_type(slotMap, json_type_object))
                continue;
            json_object_object_foreach(slotMap, kind, keys)
            {
                Timeline tl;
                tl.target = slot;
                bool ok;
                if (strcmp(kind, "attachment") == 0) {
                    tl.type = Timeline::Attachment;
                    ok = ReadKeys(r, keys, tl, &duration, [&](json_object* k) {
                        tl.names.push_back(Str(k, "name", ""));
                        return true;
                    });
                } else if (strcmp(kind, "color") == 0) {
                    tl.type = Timeline::Colour;
                    ok = ReadKeys(r, keys, tl, &duration, [&](json_object* k) {
                        // A key without a colour is opaque white. In twoColor below, the dark
                        // colour has no alpha and defaults to black.
                        const Colour c = ParseColour(Str(k, "color", "ffffffff"), true);
                        tl.values.insert(tl.values.end(), {c.r, c.g, c.b, c.a});
                        return true;
                    });
                } else if (strcmp(kind, "twoColor") == 0) {
                    tl.type = Timeline::TwoColour;
                    ok = ReadKeys(r, keys, tl, &duration, [&](json_object* k) {
                        const Colour c = ParseColour(Str(k, "light", "ffffffff"), true);
                        const Colour d = ParseColour(Str(k, "dark", "000000"), false);
                        tl.values.insert(tl.values.end(), {c.r, c.g, c.b, c.a, d.r, d.g, d.b});
                        return true;
                    });
                } else {
                    return r.Fail(std::string("unknown slot timeline: ") + kind);
                }
                if (!ok)
                    return false;
                anim.timelines.push_back(std::move(tl));
            }
        }
    }
    json_object* order = Get(map, "drawOrder");
    if (order != nullptr) {
        Timeline tl;
        tl.type = Timeline::DrawOrder;
        // Taken from the slots already read, so every key's order covers exactly these slots.
        const int slotCount = int(data.slots.size());
        if (!ReadKeys(r, order, tl, &duration, [&](json_object* k) {
                json_object* offsets = Get(k, "offsets");
                std::vector<int> result;
                // A key without offsets pushes an empty order.
                if (offsets != nullptr && json_object_is_type(offsets, json_type_array)) {
                    // Slots named with offsets move; the rest keep their order.
                    result.assign(size_t(slotCount), -1);
                    std::vector<int> unchanged;
                    int original = 0;
                    const size_t n = json_object_array_length(offsets);
                    if (n > size_t(slotCount))
                        return r.Fail("too many draw order offsets");
                    for (size_t i = 0; i < n; ++i) {
                        json_object* o = json_object_array_get_idx(offsets, i);
                        const int slot = data.FindSlot(Str(o, "slot", ""));
                        // Offsets must name existing slots in increasing index order, each at most
                        // once; a repeat is caught because original has already passed it.
                        if (slot < 0 || slot < original)
                            return r.Fail("bad draw order slot");
                        while (original != slot)
                            unchanged.push_back(original++);
                        const float off = Num(o, "offset", 0);
                        // The offset is truncated toward zero. Example with 4 slots and slot 2 at
                        // offset -2: slots 0 and 1 go to unchanged, result[0] becomes 2, and the
                        // fill below gives [2,0,1,3].
                        const long at = long(original) + long(off);
                        if (at < 0 || at >= slotCount || result[size_t(at)] != -1)
                            return r.Fail("bad draw order offset");
                        result[size_t(at)] = original++;
                    }
                    while (original < slotCount)
                        unchanged.push_back(original++);
                    // Empty positions are filled from the back with the unmoved slots taken in
                    // reverse, which keeps their relative order.
                    size_t u = unchanged.size();
                    for (int i = slotCount - 1; i >= 0; --i)
                        if (result[size_t(i)] == -1) {
                            if (u == 0)
                                return r.Fail("bad draw order");
                            result[size_t(i)] = unchanged[--u];
                        }
                }
                tl.orders.push_back(std::move(result));
                return true;
            }))
            return false;
        anim.timelines.push_back(std::move(tl));
    }
    json_object* events = Get(map, "events");
    if (events != nullptr) {
        Timeline tl;
        tl.type = Timeline::Events;
        if (!ReadKeys(r, events, tl, &duration, [&](json_object* k) {
                const std::string name = Str(k, "name", "");
                // Scans every entry without stopping, so the last event data with that name is
                // used. The pointer into data.events holds because that vector is complete before
                // animations are read.
                const EventData* ed = nullptr;
                for (const EventData& e : data.events)
                    if (e.name == name)
                        ed = &e;
                if (ed == nullptr)
                    return r.Fail("event not found: " + name);
                Event ev;
                ev.data = ed;
                ev.time = tl.times.back();
                // The event data's values are the defaults for any field a key leaves out.
                ev.intValue = int(Num(k, "int", float(ed->intValue)));
                ev.floatValue = Num(k, "float", ed->floatValue);
                ev.stringValue = Str(k, "string", ed->stringValue.c_str());
                tl.events.push_back(ev);
                return true;
            }))
            return false;
        anim.timelines.push_back(std::move(tl));
    }
    // Stays 0 when the animation has no keys at all.
    anim.duration = duration;
    return true;
}

// Any unrecognised string, including a missing "transform", maps to Normal.
Inherit ParseInherit(const std::string& s)
{
    if (s == "onlyTranslation")
        return Inherit::OnlyTranslation;
    if (s == "noRotationOrReflection")
        return Inherit::NoRotationOrReflection;
    if (s == "noScale")
        return Inherit::NoScale;
    if (s == "noScaleOrReflection")
        return Inherit::NoScaleOrReflection;
    return Inherit::Normal;
}

// Reads bones, slots, events, skins and animations in that order. The order is needed because each
// section resolves names only against sections read before it, and the first failure stops the
// read.
bool ReadData(Reader& r, json_object* root, SkeletonData& data)
{
    if (!json_object_is_type(root, json_type_object))
        return r.Fail("skeleton JSON is not an object");
    json_object* bones = Get(root, "bones");
    if (bones != nullptr && json_object_is_type(bones, json_type_array)) {
        const size_t n = json_object_array_length(bones);
        if (n > kMaxBones)
            return r.Fail("too many bones");
        for (size_t i = 0; i < n; ++i) {
            json_object* b = json_object_array_get_idx(bones, i);
            BoneData bd;
            bd.index = int(i);
            bd.name = Str(b, "name", "");
            const std::string parent = Str(b, "parent", "");
            if (!parent.empty()) {
                // Only bones earlier in the array are searched, so a parent must come before its
                // children.
                bd.parent = data.FindBone(parent);
                if (bd.parent < 0)
                    return r.Fail("parent bone not found: " + parent);
            }
            bd.length = Num(b, "length", 0);
            bd.x = Num(b, "x", 0);
            bd.y = Num(b, "y", 0);
            bd.rotation = Num(b, "rotation", 0);
            bd.scaleX = Num(b, "scaleX", 1);
            bd.scaleY = Num(b, "scaleY", 1);
            bd.shearX = Num(b, "shearX", 0);
            bd.shearY = Num(b, "shearY", 0);
            bd.inherit = ParseInherit(Str(b, "transform", "normal"));
            data.bones.push_back(bd);
        }
    }
    json_object* slots = Get(root, "slots");
    if (slots != nullptr && json_object_is_type(slots, json_type_array)) {
        const size_t n = json_object_array_length(slots);
        if (n > kMaxSlots)
            return r.Fail("too many slots");
        for (size_t i = 0; i < n; ++i) {
            json_object* s = json_object_array_get_idx(slots, i);
            SlotData sd;
            sd.index = int(i);
            sd.name = Str(s, "name", "");
            const std::string bone = Str(s, "bone", "");
            // A slot without a "bone" key looks up the empty name and fails unless some bone has
            // that name.
            sd.bone = data.FindBone(bone);
            if (sd.bone < 0)
                return r.Fail("slot bone not found: " + bone);
            const std::string colour = Str(s, "color", "");
            if (!colour.empty())
                sd.colour = ParseColour(colour, true);
            const std::string dark = Str(s, "dark", "");
            if (!dark.empty()) {
                sd.hasDark = true;
                sd.dark = ParseColour(dark, false);
            }
            sd.attachment = Str(s, "attachment", "");
            const std::string blend = Str(s, "blend", "normal");
            // An unrecognised blend value falls back to Normal.
            sd.blend = blend == "additive" ? Blend::Additive
                       : blend == "multiply" ? Blend::Multiply
                       : blend == "screen"   ? Blend::Screen
                                             : Blend::Normal;
            data.slots.push_back(sd);
        }
    }
    json_object* events = Get(root, "events");
    if (events != nullptr && json_object_is_type(events, json_type_object)) {
        json_object_object_foreach(events, name, map)
        {
            // Events are capped by kMaxKeys.
            if (data.events.size() >= kMaxKeys)
                return r.Fail("too many events");
            EventData e;
            e.name = name;
            e.intValue = int(Num(map, "int", 0));
            e.floatValue = Num(map, "float", 0);
            e.stringValue = Str(map, "string", "");
            data.events.push_back(e);
        }
    }
    json_object* skins = Get(root, "skins");
    if (skins != nullptr && json_object_is_type(skins, json_type_array)) {
        const size_t n = json_object_array_length(skins);
        if (n > kMaxSkins)
            return r.Fail("too many skins");
        for (size_t i = 0; i < n; ++i) {
            json_object* s = json_object_array_get_idx(skins, i);
            auto skin = std::make_unique<Skin>();
            skin->name = Str(s, "name", "");
            json_object* attachments = Get(s, "attachments");
            if (attachments != nullptr && json_object_is_type(attachments, json_type_object)) {
                json_object_object_foreach(attachments, slotName, slotMap)
                {
                    const int slot = data.FindSlot(slotName);
                    if (slot < 0)
                        return r.Fail(std::string("skin slot not found: ") + slotName);
                    // Slot maps that are not objects are skipped after their slot name has been
                    // checked.
                    if (!json_object_is_type(slotMap, json_type_object))
                        continue;
                    json_object_object_foreach(slotMap, attName, attMap)
                    {
                        // Counted across every skin, not per skin.
                        if (++r.attachments > kMaxAttachments)
                            return r.Fail("too many attachments");
                        auto att = ReadAttachment(r, data, attMap, attName);
                        if (att == nullptr)
                            return false;
                        skin->Set(slot, attName, std::move(att));
                    }
                }
            }
            // The Skin lives on the heap through unique_ptr, so this pointer stays valid after the
            // move into the vector. With several "default" skins the last one wins.
            if (skin->name == "default")
                data.defaultSkin = skin.get();
            data.skins.push_back(std::move(skin));
        }
    }
    json_object* animations = Get(root, "animations");
    if (animations != nullptr && json_object_is_type(animations, json_type_object)) {
        json_object_object_foreach(animations, name, map)
        {
            // Animations are capped by kMaxTimelines, 4096.
            if (data.animations.size() >= kMaxTimelines)
                return r.Fail("too many animations");
            auto anim = std::make_unique<Animation>();
            anim->name = name;
            if (!ReadAnimation(r, data, map, *anim))
                return false;
            data.animations.push_back(std::move(anim));
        }
    }
    return true;
}

} // namespace

std::unique_ptr<SkeletonData> Json_ReadSkeleton(const char* text, size_t length, const Atlas* atlas,
                                                 std::string* error)
{
    // The INT32_MAX check is there because json_tokener_parse_ex takes the length as an int.
    if (text == nullptr || length > kMaxText || length > size_t(INT32_MAX)) {
        *error = "skeleton JSON missing or too long";
        return nullptr;
    }
    json_tokener* tok = json_tokener_new_ex(kMaxDepth);
    if (tok == nullptr) {
        *error = "out of memory";
        return nullptr;
    }
    json_object* root = json_tokener_parse_ex(tok, text, int(length));
    const json_tokener_error jerr = json_tokener_get_error(tok);
    // json_tokener_continue with no root means the text stopped before a complete value.
    if (root == nullptr || (jerr != json_tokener_success)) {
        *error = std::string("bad skeleton JSON: ") +
                 (root == nullptr && jerr == json_tokener_continue ? "text ends early" : json_tokener_error_desc(jerr));
        if (root != nullptr)
            json_object_put(root);
        json_tokener_free(tok);
        return nullptr;
    }
    json_tokener_free(tok);
    // atlas may be null; the counters start at zero for this skeleton.
    Reader r{atlas, {}, 0, 0};
    auto data = std::make_unique<SkeletonData>();
    const bool ok = ReadData(r, root, *data);
    // The JSON tree is released here, which is only possible because every string taken from it
    // was copied into std::string.
    json_object_put(root);
    if (!ok) {
        *error = r.error;
        return nullptr;
    }
    return data;
}

} // namespace sk
