// The skeleton kit: the runner's own bone-animation runtime.
//
// It owns texture atlases (pages and regions), skeleton data read from JSON,
// live skeletons (bones posed into world transforms, slots with colours and
// attachments, the draw order), animation state (tracks, looping, time
// scale, mix durations and the chains of entries mixing out), skeleton
// bounds (the world polygons of bounding-box attachments) and the clipper.
// It knows nothing of textures or files: atlas pages are made through the
// page hook its caller passes. Every container allocates through global
// new, which the memory manager serves. Main thread only.
//
// ---- the atlas text ------------------------------------------------------------------------
// Lines of UTF-8, "\r" ignored. A page starts at a line without leading
// space and without ':' that follows a blank line or starts the text: the
// line is the page's image file name (relative to the atlas's directory).
// Lines "key: value" right after it set the page ("size: w, h"; other keys
// are kept out). Every further line without leading space and without ':'
// names a region of the current page; its indented "key: value" lines set
// "xy: x, y", "size: w, h", "orig: w, h", "offset: x, y", "rotate: true|false".
// Limits: 4 MiB of text, 64 pages, 8192 regions, pages and regions at most
// 16384 pixels a side.
//
// ---- the skeleton JSON ---------------------------------------------------------------------
// {
//  "bones": [{"name", "parent", "length", "x", "y", "rotation", "scaleX",
//             "scaleY", "shearX", "shearY", "transform": "normal" |
//             "onlyTranslation" | "noRotationOrReflection" | "noScale" |
//             "noScaleOrReflection"}],                 parents before children
//  "slots": [{"name", "bone", "color": "RRGGBBAA", "dark": "RRGGBB",
//             "attachment", "blend": "normal" | "additive" | "multiply" | "screen"}],
//  "skins": [{"name", "attachments": {slot: {attachment name: {
//             "type": "region" (default) | "mesh" | "boundingbox" | "clipping",
//             "path" (atlas region, default the name), region: "x", "y",
//             "scaleX", "scaleY", "rotation", "width", "height", "color";
//             mesh: "uvs", "triangles", "vertices", "color";
//             boundingbox: "vertexCount", "vertices"; clipping: "end",
//             "vertexCount", "vertices"}}}}],          the skin "default" first
//  "events": {name: {"int", "float", "string"}},
//  "animations": {name: {
//     "bones": {bone: {"rotate": [{"time", "angle", "curve"}],
//                      "translate" | "scale" | "shear": [{"time", "x", "y", "curve"}]}},
//     "slots": {slot: {"attachment": [{"time", "name"}],
//                      "color": [{"time", "color", "curve"}],
//                      "twoColor": [{"time", "light", "dark", "curve"}]}},
//     "drawOrder": [{"time", "offsets": [{"slot", "offset"}]}],
//     "events": [{"time", "name", "int", "float", "string"}]}}
// }
// Vertices: with vertexCount (or uvs) n, exactly 2n numbers are plain
// coordinates in the slot bone's space; otherwise each vertex is written
// as a bone count k followed by k groups of bone index, x, y, weight.
// A "curve" is "stepped", or [cx1, cy1, cx2, cy2] of a bezier from (0, 0)
// to (1, 1); otherwise keys are linear. Angles are degrees, y points up in
// the data; skeletons drawn with y down flip the root (SetYDown).
// Limits: 4 MiB of text, depth 64, 1024 bones, 1024 slots, 256 skins,
// 65536 attachments, 65536 vertices per attachment, 4096 timelines and
// 65536 keys per timeline.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sk {

// ---- atlas -----------------------------------------------------------------------------------

struct AtlasPage {
    std::string name;
    int width = 0, height = 0;
    int textureId = -1;          // set by the page hook
    void* rendererObject = nullptr;
};

struct AtlasRegion {
    std::string name;
    int page = 0;
    int x = 0, y = 0, width = 0, height = 0;
    int originalWidth = 0, originalHeight = 0, offsetX = 0, offsetY = 0;
    bool rotate = false;
    float u = 0, v = 0, u2 = 1, v2 = 1;
};

struct AtlasHooks {
    // Makes the page's texture (id, width, height); path = directory + name.
    void (*createPage)(AtlasPage& page, const std::string& path, void* user) = nullptr;
    void (*disposePage)(AtlasPage& page, void* user) = nullptr;
    void* user = nullptr;
};

class Atlas {
public:
    ~Atlas();
    std::vector<AtlasPage> pages;
    std::vector<AtlasRegion> regions;
    AtlasHooks hooks;
    const AtlasRegion* FindRegion(const std::string& name) const;
};

// Null with an error text when the text breaks the form or a limit.
std::unique_ptr<Atlas> Atlas_Read(const char* text, size_t length, const std::string& directory,
                                  const AtlasHooks& hooks, std::string* error);

// ---- data ------------------------------------------------------------------------------------

enum class Inherit { Normal, OnlyTranslation, NoRotationOrReflection, NoScale, NoScaleOrReflection };
enum class Blend { Normal = 0, Additive = 1, Multiply = 2, Screen = 3 };
enum class AttachmentKind { Region, Mesh, BoundingBox, Clipping };

struct Colour {
    float r = 1, g = 1, b = 1, a = 1;
};

struct BoneData {
    int index = 0;
    std::string name;
    int parent = -1;
    float length = 0, x = 0, y = 0, rotation = 0, scaleX = 1, scaleY = 1, shearX = 0, shearY = 0;
    Inherit inherit = Inherit::Normal;
};

struct SlotData {
    int index = 0;
    std::string name;
    int bone = 0;
    Colour colour;
    bool hasDark = false;
    Colour dark{0, 0, 0, 1};
    std::string attachment;  // setup attachment, "" for none
    Blend blend = Blend::Normal;
};

struct Attachment {
    AttachmentKind kind = AttachmentKind::Region;
    std::string name, path;
    Colour colour;
    // Region.
    float x = 0, y = 0, scaleX = 1, scaleY = 1, rotation = 0, width = 0, height = 0;
    float offset[8] = {};   // BL, UL, UR, BR in the bone's space
    float uvs4[8] = {};
    // Vertex attachments: bones empty for plain vertices, else per vertex the
    // bone count then bone indices; vertices then hold x, y, weight triples.
    std::vector<int> bones;
    std::vector<float> vertices;
    int worldVerticesLength = 0;  // 2 x vertex count
    std::vector<float> uvs;       // mesh: atlas coordinates
    std::vector<float> regionUVs;
    std::vector<uint16_t> triangles;
    int endSlot = -1;             // clipping
    // The atlas region (page index) for region and mesh; -1 for none.
    int page = -1;
    int textureId = -1;
    void* rendererObject = nullptr;

    // Region: offsets from position, scale, rotation and region geometry.
    void UpdateOffset(const AtlasRegion* region, int regionWidth, int regionHeight);
    void SetUVs(float u, float v, float u2, float v2, bool rotate);
};

struct SkinEntry {
    int slot;
    std::string name;
    std::shared_ptr<Attachment> attachment;
};

struct Skin {
    std::string name;
    std::vector<SkinEntry> entries;
    const Attachment* Get(int slot, const std::string& name) const;
    Attachment* GetMutable(int slot, const std::string& name);
    void Set(int slot, const std::string& name, std::shared_ptr<Attachment> attachment);
    void AddSkin(const Skin& other);
};

struct EventData {
    std::string name;
    int intValue = 0;
    float floatValue = 0;
    std::string stringValue;
};

struct Event {
    const EventData* data = nullptr;
    float time = 0;
    int intValue = 0;
    float floatValue = 0;
    std::string stringValue;
};

// Curves of one key: linear, stepped or a bezier sampled into 9 points.
struct Curve {
    enum Type : uint8_t { Linear, Stepped, Bezier } type = Linear;
    float samples[18] = {};
    float Percent(float t) const;
};

struct Timeline {
    enum Type : uint8_t { Rotate, Translate, Scale, Shear, Attachment, Colour, TwoColour, DrawOrder, Events } type;
    int target = 0;                      // bone or slot index
    std::vector<float> times;
    std::vector<float> values;           // per key: 1 (rotate), 2, 4 (colour) or 7 (two colour)
    std::vector<Curve> curves;           // per key
    std::vector<std::string> names;      // attachment keys ("" clears)
    std::vector<std::vector<int>> orders;  // draw order keys (empty: setup order)
    std::vector<Event> events;
};

struct Animation {
    std::string name;
    float duration = 0;
    std::vector<Timeline> timelines;
    bool hasTimelineList = true;
};

struct SkeletonData {
    std::vector<BoneData> bones;
    std::vector<SlotData> slots;
    std::vector<std::unique_ptr<Skin>> skins;
    std::vector<EventData> events;
    std::vector<std::unique_ptr<Animation>> animations;
    Skin* defaultSkin = nullptr;
    int FindBone(const std::string& name) const;
    int FindSlot(const std::string& name) const;
    Skin* FindSkin(const std::string& name) const;
    Animation* FindAnimation(const std::string& name) const;
};

// Reads skeleton data from JSON text against an atlas (regions resolve
// texture coordinates and pages); null with the error text.
std::unique_ptr<SkeletonData> Json_ReadSkeleton(const char* text, size_t length, const Atlas* atlas,
                                                 std::string* error);

// ---- the live skeleton -----------------------------------------------------------------------

struct Skeleton;

struct Bone {
    const BoneData* data = nullptr;
    int parent = -1;
    float x = 0, y = 0, rotation = 0, scaleX = 1, scaleY = 1, shearX = 0, shearY = 0;
    float a = 1, b = 0, c = 0, d = 1, worldX = 0, worldY = 0;
    void SetToSetupPose();
    float WorldRotationX() const;
    float WorldRotationY() const;
    float WorldScaleX() const;
    float WorldScaleY() const;
    void WorldToLocal(float wx, float wy, float* lx, float* ly) const;
    void LocalToWorld(float lx, float ly, float* wx, float* wy) const;
};

struct Slot {
    const SlotData* data = nullptr;
    int bone = 0;
    Colour colour;
    Colour dark;
    const Attachment* attachment = nullptr;
    void SetToSetupPose(const Skeleton& skeleton);
};

struct Skeleton {
    explicit Skeleton(const SkeletonData* data);
    const SkeletonData* data;
    std::vector<Bone> bones;
    std::vector<Slot> slots;
    std::vector<int> drawOrder;
    const Skin* skin = nullptr;
    Colour colour;
    float x = 0, y = 0, scaleX = 1, scaleY = 1;

    void UpdateWorldTransform();
    void SetBonesToSetupPose();
    void SetSlotsToSetupPose();
    void SetToSetupPose() { SetBonesToSetupPose(); SetSlotsToSetupPose(); }
    // The skin change attaches the new skin's attachments where the setup
    // pose names one; false when no skin has that name ("" = none).
    bool SetSkinByName(const std::string& name);
    void SetSkin(const Skin* skin);
    // The skin's attachment for the slot, else the data's default skin's.
    const Attachment* GetAttachment(int slot, const std::string& name) const;
    int FindBone(const std::string& name) const { return data->FindBone(name); }
    int FindSlot(const std::string& name) const { return data->FindSlot(name); }
};

// The y axis of every skeleton's world transforms points down while set.
void SetYDown(bool down);
bool YDown();

// World vertices of a vertex attachment (2 x count floats) and of a region (8).
void ComputeWorldVertices(const Skeleton& skeleton, const Slot& slot, const Attachment& attachment, float* out);
void ComputeRegionVertices(const Bone& bone, const Attachment& attachment, float* out);

// ---- animation state -------------------------------------------------------------------------

class AnimationState;

struct TrackEntry {
    const Animation* animation = nullptr;
    int track = 0;
    bool loop = false;
    float trackTime = 0, trackLast = -1, timeScale = 1;
    float mixTime = 0, mixDuration = 0, alpha = 1;
    std::unique_ptr<TrackEntry> mixingFrom;
    float AnimationTime() const;
};

struct AnimationStateData {
    explicit AnimationStateData(const SkeletonData* d) : data(d) {}
    const SkeletonData* data;
    float defaultMix = 0;
    struct Mix { const Animation* from; const Animation* to; float duration; };
    std::vector<Mix> mixes;
    void SetMix(const Animation* from, const Animation* to, float duration);
    bool SetMixByName(const std::string& from, const std::string& to, float duration);
    float GetMix(const Animation* from, const Animation* to) const;
};

// Kinds passed to the listener; user events are kind 5.
enum EventKind { EventStart = 0, EventInterrupt = 1, EventEnd = 2, EventComplete = 3, EventDispose = 4, EventUser = 5 };
using Listener = void (*)(AnimationState* state, int track, int kind, const Event* event);

class AnimationState {
public:
    explicit AnimationState(const AnimationStateData* data) : data(data) {}
    const AnimationStateData* data;
    std::vector<std::unique_ptr<TrackEntry>> tracks;
    Listener listener = nullptr;
    void* rendererObject = nullptr;
    float timeScale = 1;

    void Update(float delta);
    void Apply(Skeleton& skeleton);
    TrackEntry* SetAnimation(int track, const Animation* animation, bool loop);
    TrackEntry* SetEmptyAnimation(int track, float mixDuration);
    void ClearTrack(int track);
    void ClearTracks();
    TrackEntry* GetCurrent(int track) const;

private:
    void ApplyEntry(TrackEntry& entry, Skeleton& skeleton, float alpha, bool fireEvents);
};

// The animation with no timelines and no duration.
const Animation* EmptyAnimation();

// Applies the animation at time (and fires the events after lastTime); alpha
// 1 replaces the pose, below 1 mixes toward it.
void Animation_Apply(const Animation& animation, Skeleton& skeleton, float lastTime, float time, bool loop,
                     float alpha, std::vector<const Event*>* fired);

// ---- bounds ----------------------------------------------------------------------------------

struct SkeletonBounds {
    struct Polygon {
        const Attachment* attachment = nullptr;
        std::vector<float> vertices;
    };
    std::vector<Polygon> polygons;
    int count = 0;  // polygons in use
    float minX = 0, minY = 0, maxX = 0, maxY = 0;
    void Update(const Skeleton& skeleton, bool updateBox);
    bool ContainsPoint(float x, float y) const;
    bool IntersectsSegment(float x1, float y1, float x2, float y2) const;
};

bool Polygon_ContainsPoint(const float* vertices, int count, float x, float y);
bool Polygon_IntersectsSegment(const float* vertices, int count, float x1, float y1, float x2, float y2);

// ---- clipper ---------------------------------------------------------------------------------

class Clipper {
public:
    // Starts clipping by the attachment's world polygon (split into convex
    // parts); ignored while clipping is active.
    void Start(const Skeleton& skeleton, const Slot& slot, const Attachment& clip);
    void EndAtSlot(int slot);
    void End();
    bool Active() const { return m_end >= 0; }
    // Clips a triangle list (positions and texture coordinates, 2 floats a
    // vertex); the results replace clippedVertices/UVs/Triangles.
    void ClipTriangles(const float* vertices, const float* uvs, const uint16_t* triangles, int triangleCount);
    std::vector<float> clippedVertices, clippedUVs;
    std::vector<uint16_t> clippedTriangles;

private:
    std::vector<std::vector<float>> m_parts;
    int m_end = -1;
};

float Polygon_Area(const float* vertices, int count);

} // namespace sk
