// Skeleton sprites: loading (SPRT blocks and files), the atlas page hooks,
// and the instance state's animation, skins, slots and bounds.
#include "assets/Skeleton_Sprite.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "containers/DS_Slots.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Colour.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Number.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/Image_Decoders.h"
#include "script/Code_ObjectSlots.h"
#include "vm/VM_Exec.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Instance_Geometry.h"
#include "world/Room_Class.h"
#include "world/Room_Main.h"
#include "world/World_Seams.h"
#include "world/World_Step.h"

// Applied in place to the JSON and atlas texts taken from chunks, before parsing. The default does
// nothing, and files loaded by LoadAtlasAndJson never pass through it.
void (*g_SkeletonUnscramble)(char* text, size_t length) = [](char*, size_t) {};

namespace {

// Upper bound on one page's image bytes in LoadFromChunk: 64 << 20 = 67,108,864.
constexpr uint32_t kMaxPageBytes = 64u << 20;

// The pages of the block being loaded (image bytes in the file); empty while
// loading from files.
struct PageEntry {
    // Points into the caller's block without copying, so the block must stay valid until
    // Atlas_Read returns inside LoadTexts.
    const uint8_t* data;
    uint32_t size, width, height;
};
// Consumed in order by CreatePageTexture while Atlas_Read runs. g_nextPage is the next entry to
// use.
std::vector<PageEntry> g_pages;
size_t g_nextPage = 0;
// Set only for the duration of the atlas reset in Free. Outside that span, DisposePageTexture only
// clears the id and leaves the texture alive.
bool g_disposing = false;

// With chunk pages present, takes the next entry's bytes and size. Otherwise reads the page path
// as a PNG file. A missing file or failed decode leaves the page's width, height and id as they
// were.
void CreatePageTexture(sk::AtlasPage& page, const std::string& path, void*)
{
    if (!g_pages.empty()) {
        const PageEntry& e = g_pages[g_nextPage];
        page.width = int(e.width);
        page.height = int(e.height);
        page.textureId = GR_Texture_CreateFromData(int(e.width), int(e.height), e.data, e.size);
        if (g_nextPage + 1 < g_pages.size())
            ++g_nextPage;  // further pages reuse the last image
        return;
    }
    int64_t size = 0;
    uint8_t* bytes = LoadSave_ReadGameFile(path.c_str(), &size);
    if (bytes == nullptr)
        return;
    uint8_t* pixels = nullptr;
    int w = 0, h = 0;
    // The decoded pixels are taken as 4 bytes each, so 256×128 passes 131,072 bytes.
    if (PNG_LoadPixels(bytes, size_t(size), &pixels, &w, &h)) {
        page.width = w;
        page.height = h;
        page.textureId = GR_Texture_CreateFromData(w, h, pixels, size_t(w) * size_t(h) * 4);
        KILN_FREE(pixels);
    }
    KILN_FREE(bytes);
}

void DisposePageTexture(sk::AtlasPage& page, void*)
{
    if (g_disposing && page.textureId >= 0)
        GR_Texture_Free(page.textureId);
    page.textureId = -1;
}

// Reads the JSON and atlas texts (made plain) into the record.
bool LoadTexts(CSkeletonSprite* record, const uint8_t* text, uint32_t jsonLength, uint32_t atlasLength,
               const std::string& directory)
{
    // The block holds jsonLength JSON bytes followed directly by atlasLength atlas bytes. Copying
    // them into strings lets the hook rewrite the copies and not the caller's block.
    std::string json(reinterpret_cast<const char*>(text), jsonLength);
    std::string atlasText(reinterpret_cast<const char*>(text) + jsonLength, atlasLength);
    g_SkeletonUnscramble(json.data(), json.size());
    g_SkeletonUnscramble(atlasText.data(), atlasText.size());
    sk::AtlasHooks hooks;
    hooks.createPage = CreatePageTexture;
    hooks.disposePage = DisposePageTexture;
    record->atlas = sk::Atlas_Read(atlasText.data(), atlasText.size(), directory, hooks, &record->error);
    // Cleared right after Atlas_Read, the only time pages are created from these entries. Any
    // later page creation reads files.
    g_pages.clear();
    if (record->atlas == nullptr)
        return false;
    record->data = sk::Json_ReadSkeleton(json.data(), json.size(), record->atlas.get(), &record->error);
    return record->data != nullptr;
}

} // namespace

// A single page whose image follows the two texts, with its size and dimensions given by the
// caller. The 64-bit sum keeps jsonLength + atlasLength from wrapping in 32 bits.
bool CSkeletonSprite::LoadFromChunkSingle(const uint8_t* text, uint32_t jsonLength, uint32_t atlasLength,
                                          uint32_t pageSize, uint32_t pageWidth, uint32_t pageHeight)
{
    Free();
    g_pages.assign(1, PageEntry{text + uint64_t(jsonLength) + atlasLength, pageSize, pageWidth, pageHeight});
    g_nextPage = 0;
    return LoadTexts(this, text, jsonLength, atlasLength, "");
}

// After the texts, each page has a 12-byte header of three 32-bit words (width, height, byte size,
// in native order) followed by its bytes. left is the number of bytes available from text. For
// example, texts of 100 + 50 bytes and one page of 1000 bytes need left ≥ 150 + 12 + 1000 = 1162.
bool CSkeletonSprite::LoadFromChunk(const uint8_t* text, uint32_t jsonLength, uint32_t atlasLength,
                                    uint32_t pageCount, uint64_t left)
{
    Free();
    g_pages.clear();
    uint64_t at = uint64_t(jsonLength) + atlasLength;
    for (uint32_t k = 0; k < pageCount; ++k) {
        uint32_t w[3];
        // The header must fit inside the block before memcpy reads it.
        if (left < at + 12) {
            error = "skeleton page outside its block";
            return false;
        }
        memcpy(w, text + at, 12);
        at += 12;
        // left - at cannot underflow here, because the check above kept at + 12 ≤ left. Sizes
        // above kMaxPageBytes fail even when they fit.
        if (w[2] > kMaxPageBytes || left - at < w[2]) {
            error = "skeleton page outside its block";
            g_pages.clear();
            return false;
        }
        g_pages.push_back(PageEntry{text + at, w[2], w[0], w[1]});
        at += w[2];
    }
    g_nextPage = 0;
    return LoadTexts(this, text, jsonLength, atlasLength, "");
}

// Splits the path into a directory (with its trailing separator) and a base name without
// extension. For example, "sprites/hero.json" becomes "sprites/" and "hero", so
// "sprites/hero.atlas" and "sprites/hero.json" are read. A null path gives empty strings.
bool CSkeletonSprite::LoadFromFile(const char* path)
{
    Free();
    std::string p = path != nullptr ? path : "";
    const size_t cut = p.find_last_of("/\\");
    const std::string directory = cut == std::string::npos ? "" : p.substr(0, cut + 1);
    std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos)
        name.resize(dot);
    // Emptied so CreatePageTexture reads page images from files next to the atlas.
    g_pages.clear();
    return LoadAtlasAndJson(name, directory);
}

// Reads name.json, then name.atlas, from the directory. A missing JSON returns false at once. A
// missing atlas, or a parse failure of either text, returns false with both buffers freed. On
// success, diagnostics about the first region, page and default skin go to the console.
bool CSkeletonSprite::LoadAtlasAndJson(const std::string& name, const std::string& directory)
{
    const std::string atlasName = directory + name + ".atlas", jsonName = directory + name + ".json";
    int64_t atlasSize = 0, jsonSize = 0;
    uint8_t* json = LoadSave_ReadGameFile(jsonName.c_str(), &jsonSize);
    if (json == nullptr)
        return false;
    uint8_t* atlasText = LoadSave_ReadGameFile(atlasName.c_str(), &atlasSize);
    bool ok = false;
    if (atlasText != nullptr) {
        sk::AtlasHooks hooks;
        hooks.createPage = CreatePageTexture;
        hooks.disposePage = DisposePageTexture;
        atlas = sk::Atlas_Read(reinterpret_cast<const char*>(atlasText), size_t(atlasSize), directory, hooks, &error);
        if (atlas != nullptr) {
            if (!atlas->regions.empty())
                g_pConsole->Output("First region name: %s, x: %d, y: %d\n", atlas->regions[0].name.c_str(),
                                   atlas->regions[0].x, atlas->regions[0].y);
            g_pConsole->Output("First page name: %s, size: %d, %d\n", atlas->pages[0].name.c_str(),
                               atlas->pages[0].width, atlas->pages[0].height);
            data = sk::Json_ReadSkeleton(reinterpret_cast<const char*>(json), size_t(jsonSize), atlas.get(), &error);
            if (data != nullptr) {
                g_pConsole->Output("Default skin name: %s\n",
                                   data->defaultSkin != nullptr ? data->defaultSkin->name.c_str() : "");
                ok = true;
            } else {
                g_pConsole->Output("Error: %s\n", error.c_str());
            }
        }
        KILN_FREE(atlasText);
    }
    KILN_FREE(json);
    return ok;
}

// Only the atlas reset runs with g_disposing set, so DisposePageTexture frees textures just for
// the pages of this sprite's atlas as it is destroyed.
void CSkeletonSprite::Free()
{
    data.reset();
    clipper.reset();
    g_disposing = true;
    atlas.reset();
    g_disposing = false;
}

int CSkeletonSprite::GetAtlasPageCount() const
{
    return atlas != nullptr ? int(atlas->pages.size()) : 0;
}

// Negative, zero or out-of-range n all give page 0. For example, with 3 pages, n = 5 returns page
// 0's texture. With no atlas or no pages, the result is -1.
int CSkeletonSprite::GetAtlasPageTexture(int n) const
{
    if (atlas == nullptr || atlas->pages.empty())
        return -1;
    if (n <= 0 || size_t(n) >= atlas->pages.size())
        n = 0;
    return atlas->pages[size_t(n)].textureId;
}

// ---- rates -----------------------------------------------------------------------------------------

double Skeleton_RoomRate()
{
    // With the layered format and a positive game speed, that speed is truncated (59.94 gives 59).
    // Otherwise the current room's speed is used, or 30 when there is no room.
    if (g_WorldLayeredFormat && RoomGameSpeed > 0)
        return std::trunc(double(RoomGameSpeed));
    CRoom* room = Room_Current();
    return room != nullptr ? double(room->m_speed) : 30.0;
}

double Skeleton_FrameRate(const CSprite* sprite)
{
    // A sprite of speed type 0 uses its own playback speed. Otherwise the game speed is used
    // untruncated, unlike Skeleton_RoomRate.
    if (sprite != nullptr && sprite->speedType == 0)
        return double(sprite->playbackSpeed);
    if (g_WorldLayeredFormat && RoomGameSpeed > 0)
        return double(RoomGameSpeed);
    return Skeleton_RoomRate();
}

// ---- the instance state ----------------------------------------------------------------------------

namespace {

CInstance* g_eventInstance = nullptr;  // the instance an animation event runs for
int32_t g_eventMap = -1;               // event_data while an animation event runs

// A user event runs the instance's animation-event event with its values in
// a map scripts read as event_data; the map dies right after.
void EventCallback(sk::AnimationState*, int track, int kind, const sk::Event* event)
{
    // Only user events carrying event data run, and only while Update has set an owner around
    // Apply. Anything else is ignored.
    if (kind != sk::EventUser || event == nullptr || event->data == nullptr || g_eventInstance == nullptr)
        return;
    CInstance* self = g_eventInstance;
    static const char* const kKeys[] = {"name", "track", "integer", "float", "string"};
    const double reals[] = {0, double(track), double(event->intValue), double(event->floatValue), 0};
    const std::string& text = !event->stringValue.empty() ? event->stringValue : event->data->stringValue;
    const char* strings[] = {event->data->name.c_str(), nullptr, nullptr, nullptr, text.c_str()};
    // The map already published is saved and restored afterwards, so an event raised inside
    // another event's handler leaves the outer handler's map in place when it returns.
    const int32_t outer = g_eventMap;
    g_eventMap = DsMap_CreateFromPairs(5, kKeys, reals, strings);
    PerformEvent(self, self, self->i_objindex, 7, 59);
    // A failed map creation (below 0) leaves nothing to destroy. Otherwise the map is destroyed
    // under the lock as soon as the event returns.
    if (g_eventMap >= 0) {
        DsLock lock;
        DsMapDestroy(g_eventMap);
    }
    g_eventMap = outer;
}

} // namespace

namespace {

// Red, green and blue of a colour word (0xBBGGRR) as 0..1; alpha stays.
void SetRgb(sk::Colour& c, uint32_t colour)
{
    // The 0xBBGGRR layout: 0x00FF80 gives r ≈ 0.502, g 1, b 0.
    c.r = float(colour & 0xFF) / 255.0f;
    c.g = float((colour >> 8) & 0xFF) / 255.0f;
    c.b = float((colour >> 16) & 0xFF) / 255.0f;
}

} // namespace

// -1 outside an animation event, or when the map could not be made.
int32_t Skeleton_EventData()
{
    return g_eventMap;
}

// Builds the skeleton, mix data and animation state from the shared skeleton data. The first
// animation and the default skin are set, and the skeleton is posed once so the bounds are valid
// before any Update.
CSkeletonInstance::CSkeletonInstance(const sk::SkeletonData* d) : data(d)
{
    // With null data every member stays empty. The other methods test skeleton, state or stateData
    // for null before using them.
    if (data == nullptr)
        return;
    skeleton = std::make_unique<sk::Skeleton>(data);
    stateData = std::make_unique<sk::AnimationStateData>(data);
    state = std::make_unique<sk::AnimationState>(stateData.get());
    state->rendererObject = this;
    state->listener = EventCallback;
    if (!data->animations.empty())
        SetAnimation(nullptr, true, nullptr);
    SetSkinByName(nullptr);
    skeleton->UpdateWorldTransform();
    bounds.Update(*skeleton, true);
}

// Drops the reference that SetSkin took, so the skin is no longer kept as a collector root on this
// state's behalf.
CSkeletonInstance::~CSkeletonInstance()
{
    if (customSkin != nullptr)
        customSkin->Release();
}

// ---- run-time skins ---------------------------------------------------------------------------------

CSkeletonSkin::CSkeletonSkin(std::unique_ptr<sk::Skin> s) : VXObjectBase(0, VALUE_UNSET), skin(std::move(s))
{
    // The collector slot and the kind tag are what SkeletonSkin_FromValue and the destructor
    // check.
    Object_TakeCollectorSlot(this);
    m_kind = OBJECT_KIND_SKELETONSKIN;
    m_class = "SkeletonSkin";
}

CSkeletonSkin::~CSkeletonSkin()
{
    // When the skin is not owned, the pointer is released without deleting the skin it points to.
    if (!ownsSkin)
        (void)skin.release();
    const int32_t slot = m_collectorSlot;
    if (slot >= 0 && slot < g_ObjectSlots.m_capacity && g_ObjectSlots.m_slots[slot] == this)
        Object_ReleaseCollectorSlot(this);
}

void CSkeletonSkin::AddRef()
{
    // The first reference makes the object a GC root, so it is not collected while a state uses
    // it. Release removes the root on the last reference.
    if (refs++ == 0)
        GC_AddRoot(this);
}

void CSkeletonSkin::Release()
{
    // At zero the call does nothing, so extra releases cannot drive the count negative.
    if (refs > 0 && --refs == 0)
        GC_RemoveRoot(this);
}

CSkeletonSkin* SkeletonSkin_FromValue(const RValue& value)
{
    // Any non-object value, null object or other object kind gives null.
    if ((value.kind & KIND_MASK) != VALUE_OBJECT || value.pObj == nullptr ||
        value.pObj->m_kind != OBJECT_KIND_SKELETONSKIN)
        return nullptr;
    return static_cast<CSkeletonSkin*>(value.pObj);
}

void CSkeletonInstance::CopyFrom(const CSkeletonInstance& source)
{
    // Every track with its animation, loop and time, and the source's mixes.
    stateData->mixes = source.stateData->mixes;
    stateData->defaultMix = source.stateData->defaultMix;
    // Every track is set afresh from the source's animation and loop, then given the source's time
    // and last time. Empty tracks are skipped.
    state->ClearTracks();
    for (size_t t = 0; t < source.state->tracks.size(); ++t) {
        const sk::TrackEntry* e = source.state->tracks[t].get();
        if (e == nullptr || e->animation == nullptr)
            continue;
        sk::TrackEntry* n = state->SetAnimation(int(t), e->animation, e->loop);
        if (n != nullptr) {
            n->trackTime = e->trackTime;
            n->trackLast = e->trackLast;
        }
    }
    track0 = source.track0;
    runtimeAttachments = source.runtimeAttachments;
    if (source.customSkin != nullptr)
        SetSkin(source.customSkin);
    else if (source.skeleton->skin != nullptr)
        SetSkinByName(source.skeleton->skin->name.c_str());
    // Attachments and colours are copied after the skin, because setting a skin resets the slots
    // to their setup pose. Both states are built from the same data, so the slot counts match.
    for (size_t i = 0; i < skeleton->slots.size(); ++i) {
        skeleton->slots[i].attachment = source.skeleton->slots[i].attachment;
        skeleton->slots[i].colour = source.skeleton->slots[i].colour;
    }
    drawCollision = source.drawCollision;
    frame = source.frame;
    angle = source.angle;
    skeleton->x = -source.skeleton->x;
    Update(nullptr, nullptr, source.frame, source.skeleton->x, source.skeleton->y, source.skeleton->scaleX,
           source.skeleton->scaleY, source.angle);
    // Cleared after the Update so the copy starts without a playback direction or a forced
    // re-pose.
    direction = 0;
    updatePending = false;
}

// Poses the skeleton for a frame and placement. When the frame changes, the frame difference
// becomes seconds of animation time by the frame rate, and time is advanced or rewound. The state
// is then applied with animation events running for owner. Finally the root bone is turned by the
// angle only while world transforms and bounds are rebuilt.
void CSkeletonInstance::Update(CInstance* owner, const CSprite* sprite, float f, float x, float y, float xs, float ys,
                               float a)
{
    if (skeleton == nullptr)
        return;
    sk::SetYDown(true);
    // A skeleton mirrored on exactly one axis turns the other way, so the angle is negated.
    // Mirroring on both axes keeps it.
    if ((xs < 0) != (ys < 0))
        a = -a;
    const double eps = g_MathEpsilon;
    // Re-posing happens only when the frame moves by more than epsilon, a re-pose is pending, or
    // any placement value differs from the last one.
    const bool changed = std::fabs(double(frame) - double(f)) > eps || updatePending || x != skeleton->x ||
                         y != skeleton->y || xs != skeleton->scaleX || ys != skeleton->scaleY || a != angle;
    if (changed) {
        if (sprite == nullptr && owner != nullptr)
            sprite = GetSprite(owner->i_spriteindex);
        const double rate = Skeleton_FrameRate(sprite);
        const sk::TrackEntry* e0 = state->GetCurrent(0);
        const double n = e0 != nullptr && e0->animation != nullptr ? double(e0->animation->duration) * rate : 0.0;
        // n is the length of track 0's animation in frames. Both frames are wrapped into [0, n) so
        // positions within one loop can be compared.
        double b = n > 0 ? double(Math_PositiveFmod(f, n)) : double(f);
        double c = n > 0 ? double(Math_PositiveFmod(frame, n)) : double(frame);
        float t = 0;
        int32_t d = direction;
        // With no known length but a pending update, the state is advanced by 1.
        if (n == 0 && updatePending) {
            state->Update(1.0f);
        } else if (std::fabs(double(frame) - double(f)) > eps && b != c) {
            // A step shorter than half a loop sets the direction (+1 forward, -1 back). A longer
            // step counts as a wrap and gives 0.
            d = std::fabs(b - c) < n / 2 ? (b > c ? 1 : -1) : 0;
            // Wrapping past the end keeps the previous direction's sign. For example, with n = 60,
            // old frame 58, new frame 2 and direction +1, b becomes 62, so t = 4 / rate and the
            // step moves forward.
            if (b < c && direction > 0)
                b += n;
            else if (b > c && direction < 0)
                c += n;
            t = rate > 0 ? float((b - c) / rate) : 0.0f;
            // The state is only ever advanced forward, so a negative step rewinds each entry's
            // time by hand and then advances by 0. Entries being mixed out move by t × timeScale,
            // clamped at 0, and their mix time still grows by |t|.
            if (t < 0) {
                for (auto& track : state->tracks)
                    for (sk::TrackEntry* e = track.get(); e != nullptr; e = e->mixingFrom.get()) {
                        if (e != track.get()) {
                            e->trackTime = std::max(0.0f, e->trackTime + t * e->timeScale);
                            e->mixTime += std::fabs(t);
                        } else {
                            e->trackTime += t;
                        }
                        if (e->trackTime < 0) {
                            const float dur = e->animation != nullptr ? e->animation->duration : 0;
                            // A looping entry wraps into its animation: with duration 1, -0.25
                            // gives 0.75. A non-looping entry, or one with zero duration, stops at
                            // 0.
                            e->trackTime = e->loop && dur > 0 ? dur - std::fmod(-e->trackTime, dur) : 0;
                        }
                        e->trackLast = e->trackTime;
                    }
                t = 0;
            }
            state->Update(t);
            frame = f;
            direction = d;
        } else {
            frame = f;
        }
        // The owner is published only around Apply, and the previous value is restored so nested
        // updates keep theirs.
        CInstance* previous = g_eventInstance;
        g_eventInstance = owner;
        // Setup pose first, so bones not keyed by the current animations do not keep an earlier
        // pose.
        skeleton->SetBonesToSetupPose();
        state->Apply(*skeleton);
        g_eventInstance = previous;
        skeleton->x = x;
        skeleton->y = y;
        skeleton->scaleX = xs;
        skeleton->scaleY = ys;
        angle = a;
        updatePending = false;
        if (owner != nullptr)
            PerformEvent(owner, owner, owner->i_objindex, 7, 58);
    } else if (owner != nullptr) {
        PerformEvent(owner, owner, owner->i_objindex, 7, 58);
    }
    if (skeleton->bones.empty())
        return;
    sk::Bone& root = skeleton->bones[0];
    // The angle is added to the root bone only for this world transform and the bounds, then
    // removed. The stored rotation therefore never accumulates angles over repeated calls.
    const float saved = root.rotation;
    root.rotation += angle;
    skeleton->UpdateWorldTransform();
    bounds.Update(*skeleton, true);
    root.rotation = saved;
}

// Starts an animation on a track by name. A null name means the first animation and is allowed
// only on track 0. The result is true only for track 0 with a non-zero mix duration, so starting
// on another track returns false even when it succeeds.
bool CSkeletonInstance::SetAnimationOnTrack(const char* name, int track, bool loop, CInstance* instance)
{
    if (data == nullptr)
        return false;
    const sk::Animation* anim = nullptr;
    if (name == nullptr) {
        if (track != 0 || data->animations.empty())
            return false;
        anim = data->animations[0].get();
    } else {
        anim = data->FindAnimation(name);
    }
    if (anim == nullptr)
        return false;
    const sk::TrackEntry* current = state->GetCurrent(track);
    // When the mix from the current animation is zero, the track is first set to an empty
    // animation. An instance with image speed 0 also gets a tiny advance.
    if (current != nullptr && current->animation != nullptr && stateData->GetMix(current->animation, anim) == 0) {
        state->SetEmptyAnimation(track, 0);
        if (instance != nullptr && instance->i_imagespeed == 0)
            state->Update(0.001f);
    }
    sk::TrackEntry* entry = state->SetAnimation(track, anim, loop);
    if (entry == nullptr || track != 0)
        return false;
    // A zero mix on track 0 resets the frame to 0 and forces a re-pose on the next Update.
    if (entry->mixDuration == 0) {
        frame = 0;
        updatePending = true;
    }
    track0 = anim;
    return entry->mixDuration != 0;
}

// Track numbers outside the existing tracks are ignored.
void CSkeletonInstance::ClearTrack(int track)
{
    if (state != nullptr && track >= 0 && size_t(track) < state->tracks.size())
        state->ClearTrack(track);
}

bool CSkeletonInstance::SetMix(const char* from, const char* to, float duration)
{
    return stateData != nullptr && stateData->SetMixByName(from, to, duration);
}

std::string CSkeletonInstance::GetTrackAnimationName(int track) const
{
    const sk::TrackEntry* e = state != nullptr ? state->GetCurrent(track) : nullptr;
    return e != nullptr && e->animation != nullptr ? e->animation->name : "";
}

bool CSkeletonInstance::IsTrackLooping(int track) const
{
    const sk::TrackEntry* e = state != nullptr ? state->GetCurrent(track) : nullptr;
    return e != nullptr && e->loop;
}

// Looping tracks never count as finished. Others finish once track time reaches the animation's
// duration.
bool CSkeletonInstance::IsTrackFinished(int track) const
{
    const sk::TrackEntry* e = state != nullptr ? state->GetCurrent(track) : nullptr;
    return e != nullptr && !e->loop && e->animation != nullptr && e->trackTime >= e->animation->duration;
}

float CSkeletonInstance::GetTrackFrameCount(const CSprite* sprite, int track) const
{
    const sk::TrackEntry* e = state != nullptr ? state->GetCurrent(track) : nullptr;
    return e != nullptr && e->animation != nullptr ? float(e->animation->duration * Skeleton_FrameRate(sprite)) : 0;
}

// Uses the room rate, not the sprite's frame rate, and wraps to one loop. For example, rate 30,
// duration 2 and track time 2.5 give 75 mod 60 = 15.
float CSkeletonInstance::GetTrackFrame(int track) const
{
    const sk::TrackEntry* e = state != nullptr ? state->GetCurrent(track) : nullptr;
    const double r = Skeleton_RoomRate();
    if (e == nullptr || e->animation == nullptr || r <= 0)
        return 0;
    return Math_PositiveFmod(double(e->trackTime) * r, r * double(e->animation->duration));
}

void CSkeletonInstance::SetTrackFrame(int track, float f)
{
    sk::TrackEntry* e = state != nullptr ? state->GetCurrent(track) : nullptr;
    const double r = Skeleton_RoomRate();
    if (e == nullptr || e->animation == nullptr || r <= 0)
        return;
    // The inverse of GetTrackFrame: 75 at rate 30 and duration 2 wraps to 15 and becomes 0.5
    // seconds. The last time is set too, and the pending flag makes the next Update re-pose.
    e->trackTime = float(double(Math_PositiveFmod(f, double(e->animation->duration) * r)) / r);
    e->trackLast = e->trackTime;
    updatePending = true;
}

float CSkeletonInstance::GetAnimationDuration(const char* name) const
{
    const sk::Animation* a = data != nullptr && name != nullptr ? data->FindAnimation(name) : nullptr;
    if (a == nullptr) {
        g_pConsole->Output("WARNING: Could not find animation \"%s\"\n", name != nullptr ? name : "");
        return 0;
    }
    return a->duration;
}

int CSkeletonInstance::GetAnimationFrames(const char* name) const
{
    const sk::Animation* a = data != nullptr && name != nullptr ? data->FindAnimation(name) : nullptr;
    if (a == nullptr) {
        g_pConsole->Output("WARNING: Could not find animation \"%s\"\n", name != nullptr ? name : "");
        return 0;
    }
    // Rounded to the nearest frame: rate 30 × duration 1.25 = 37.5 gives 38.
    return int(Skeleton_RoomRate() * double(a->duration) + 0.5);
}

std::vector<float> CSkeletonInstance::GetEventFrames(const char* animation, const char* event) const
{
    std::vector<float> out;
    const sk::Animation* a = data != nullptr ? data->FindAnimation(animation) : nullptr;
    if (a == nullptr) {
        g_pConsole->Output("WARNING: Could not find animation \"%s\"\n", animation);
        return out;
    }
    if (!a->hasTimelineList) {
        g_pConsole->Output("WARNING: Animation \"%s\" has no timelines\n", animation);
        return out;
    }
    const sk::Timeline* events = nullptr;
    // If there are several event timelines, the last one found is used.
    for (const sk::Timeline& tl : a->timelines)
        if (tl.type == sk::Timeline::Events)
            events = &tl;
    if (events == nullptr) {
        g_pConsole->Output("WARNING: Could not find any events in animation \"%s\"\n", animation);
        return out;
    }
    const double r = Skeleton_RoomRate();
    for (const sk::Event& e : events->events)
        if (e.data != nullptr && e.data->name == event)
            out.push_back(float(double(e.time) * r));
    if (out.empty())
        g_pConsole->Output("WARNING: Could not find event with name \"%s\" in animation \"%s\"\n", event, animation);
    return out;
}

// Sets a skin from the skeleton data by name, with null meaning the default skin. Any run-time
// skin is dropped first. With no default skin, that leaves the skeleton with no skin.
void CSkeletonInstance::SetSkinByName(const char* name)
{
    if (skeleton == nullptr)
        return;
    if (customSkin != nullptr) {
        skeleton->skin = nullptr;
        customSkin->Release();
        customSkin = nullptr;
    }
    std::string n;
    if (name == nullptr) {
        if (data->defaultSkin == nullptr)
            return;
        n = data->defaultSkin->name;
    } else {
        n = name;
    }
    // Asking for the skin already set keeps the slots as they are.
    if (skeleton->skin != nullptr && skeleton->skin->name == n)
        return;
    // Slots return to their setup pose only when the named skin was found.
    if (skeleton->SetSkinByName(n))
        skeleton->SetSlotsToSetupPose();
}

// Setting the skin already in use does nothing. The new skin's reference is taken before the old
// one is released.
void CSkeletonInstance::SetSkin(CSkeletonSkin* skin)
{
    if (skeleton == nullptr || skin == nullptr || skeleton->skin == skin->skin.get())
        return;
    CSkeletonSkin* previous = customSkin;
    skin->AddRef();
    customSkin = skin;
    skeleton->SetSkin(skin->skin.get());
    skeleton->SetSlotsToSetupPose();
    if (previous != nullptr)
        previous->Release();
}

// Builds a skin that merges the named skins of this skeleton's data in list order. Unknown names
// are reported and skipped. The new object takes no reference until SetSkin.
CSkeletonSkin* CSkeletonInstance::CreateSkin(const char* name, const std::vector<std::string>& skins)
{
    auto made = std::make_unique<sk::Skin>();
    made->name = name;
    for (const std::string& n : skins) {
        const sk::Skin* from = data != nullptr ? data->FindSkin(n) : nullptr;
        if (from != nullptr)
            made->AddSkin(*from);
        else
            g_pConsole->Output("Skin %s not found in skeleton\n", n.c_str());
    }
    return new CSkeletonSkin(std::move(made));
}

std::string CSkeletonInstance::GetSkinName() const
{
    return skeleton != nullptr && skeleton->skin != nullptr ? skeleton->skin->name : "";
}

// Puts a named attachment into a named slot. A null attachment empties the slot. An unknown slot
// or attachment changes nothing.
void CSkeletonInstance::SetAttachment(const char* slotName, const char* attachment, bool runtimeOnly)
{
    if (skeleton == nullptr) {
        g_pConsole->Output("Skeleton instance invalid - attempting to set attachment \"%s\" on slot \"%s\"\n",
                           attachment != nullptr ? attachment : "", slotName);
        return;
    }
    if (skeleton->skin == nullptr) {
        g_pConsole->Output("Skeleton instance has no skin set so cannot set attachment \"%s\" on slot \"%s\"\n",
                           attachment != nullptr ? attachment : "", slotName);
        return;
    }
    const int slot = skeleton->FindSlot(slotName);
    if (slot < 0)
        return;
    if (attachment == nullptr) {
        skeleton->slots[size_t(slot)].attachment = nullptr;
        return;
    }
    // The search order is the current skin, then the data's other skins, then run-time attachments
    // by name. With runtimeOnly set, only the last is searched. The first match wins, so a
    // duplicate name later in the list is never reached.
    const sk::Attachment* a = runtimeOnly ? nullptr : skeleton->skin->Get(slot, attachment);
    for (size_t i = 0; !runtimeOnly && a == nullptr && i < data->skins.size(); ++i)
        if (data->skins[i].get() != skeleton->skin)
            a = data->skins[i]->Get(slot, attachment);
    for (size_t i = 0; a == nullptr && i < runtimeAttachments.size(); ++i)
        if (runtimeAttachments[i]->name == attachment)
            a = runtimeAttachments[i].get();
    if (a != nullptr)
        skeleton->slots[size_t(slot)].attachment = a;
}

// Builds a region attachment from one frame of a sprite and appends it to this state's run-time
// attachments. It is not placed in any slot; SetAttachment finds it by name.
bool CSkeletonInstance::CreateAttachmentFromSprite(const char* name, const CSprite* sprite, int32_t image,
                                                   uint32_t colour, float x, float y, float xs, float ys,
                                                   float rotation, float alpha)
{
    const char* spriteName = sprite != nullptr && sprite->name != nullptr ? sprite->name : "";
    if (sprite == nullptr || sprite->frames.empty()) {
        g_pConsole->Output("ERROR: Sprite '%s' is not valid for use as an attachment\n", spriteName);
        return false;
    }
    const int32_t count = int32_t(sprite->frames.size());
    // The frame index wraps in both directions: with 4 frames, -1 selects frame 3 and 5 selects
    // frame 1.
    const TPageEntry* e = sprite->frames[size_t(((image % count) + count) % count)];
    CTexture* texture = e != nullptr ? GR_Texture_GetRecord(e->textureId) : nullptr;
    if (texture == nullptr)
        return false;
    if (e->w != e->frameWidth || e->h != e->frameHeight)
        g_pConsole->Output("WARNING: Sprite '%s' is cropped, skeleton attachments must be uncropped\n", spriteName);
    // A one-region page over the frame's place on its texture.
    sk::AtlasRegion region;
    region.name = name;
    region.width = region.originalWidth = e->w;
    region.height = region.originalHeight = e->h;
    // uv corners are the frame's pixel rectangle times the texture's texel size, so a frame at x
    // 64 on a 256-wide texture starts at u 0.25.
    region.u = float(e->x) * texture->texelWidth;
    region.v = float(e->y) * texture->texelHeight;
    region.u2 = float(e->x + e->w) * texture->texelWidth;
    region.v2 = float(e->y + e->h) * texture->texelHeight;
    auto a = std::make_shared<sk::Attachment>();
    a->kind = sk::AttachmentKind::Region;
    a->name = a->path = name;
    // Page -1 with a texture id makes RenderSkeleton draw from the sprite's texture and not from
    // an atlas page.
    a->page = -1;
    a->textureId = e->textureId;
    a->width = float(e->w);
    a->height = float(e->h);
    // The frame's own offsets are subtracted from the given position.
    a->x = x - float(e->xOffset);
    a->y = y - float(e->yOffset);
    a->scaleX = xs;
    a->scaleY = ys;
    a->rotation = rotation;
    SetRgb(a->colour, colour);
    a->colour.a = alpha;
    a->SetUVs(region.u, region.v, region.u2, region.v2, false);
    a->UpdateOffset(&region, region.width, region.height);
    runtimeAttachments.push_back(std::move(a));
    return true;
}

std::string CSkeletonInstance::GetAttachment(const char* slotName) const
{
    const int slot = skeleton != nullptr ? skeleton->FindSlot(slotName) : -1;
    if (slot < 0 || skeleton->slots[size_t(slot)].attachment == nullptr)
        return "";
    return skeleton->slots[size_t(slot)].attachment->name;
}

void CSkeletonInstance::SetSlotColour(const char* slotName, uint32_t colour)
{
    const int slot = skeleton != nullptr ? skeleton->FindSlot(slotName) : -1;
    if (slot < 0)
        return;
    SetRgb(skeleton->slots[size_t(slot)].colour, colour);
}

void CSkeletonInstance::SetSlotAlpha(const char* slotName, float alpha)
{
    const int slot = skeleton != nullptr ? skeleton->FindSlot(slotName) : -1;
    if (slot >= 0)
        skeleton->slots[size_t(slot)].colour.a = alpha;
}

// Returns -1 for an unknown slot. Otherwise the channels are clamped and packed with alpha forced
// to 0xFF, which in 64 bits stays positive and distinct from -1. For example, (1, 0.5, 0) gives
// 0xFF007FFF.
int64_t CSkeletonInstance::GetSlotColour(const char* slotName) const
{
    const int slot = skeleton != nullptr ? skeleton->FindSlot(slotName) : -1;
    if (slot < 0)
        return -1;
    const sk::Colour& c = skeleton->slots[size_t(slot)].colour;
    auto byte = [](float v) { return uint32_t(int(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    return int64_t(byte(c.r) | byte(c.g) << 8 | byte(c.b) << 16 | 0xFF000000u);
}

// An unknown slot reads as fully opaque.
float CSkeletonInstance::GetSlotAlpha(const char* slotName) const
{
    const int slot = skeleton != nullptr ? skeleton->FindSlot(slotName) : -1;
    return slot < 0 ? 1.0f : skeleton->slots[size_t(slot)].colour.a;
}

// ---- bounds and collision ----------------------------------------------------------------------------

bool CSkeletonInstance::GetBoundingBox(int32_t* box, const CSprite* sprite, float f, float x, float y, float xs,
                                       float ys, float a)
{
    // Poses at the given frame and placement, then returns the polygons' box rounded. For example,
    // minX -2.5 gives -2 and maxX 2.5 gives 3. With no polygons the result is false and box is
    // untouched.
    if (skeleton == nullptr)
        return false;
    Update(nullptr, sprite, f, x, y, xs, ys, a);
    if (bounds.count == 0)
        return false;
    // Rounded to the nearest integer, halves up, on both sides of zero.
    box[0] = int32_t(std::floor(bounds.minX + 0.5f));
    box[1] = int32_t(std::floor(bounds.minY + 0.5f));
    box[2] = int32_t(std::floor(bounds.maxX + 0.5f));
    box[3] = int32_t(std::floor(bounds.maxY + 0.5f));
    return true;
}

// Like the other collision tests, this poses the skeleton first, so the answer is for the given
// frame and placement.
bool CSkeletonInstance::CollidePoint(const CSprite* sprite, float f, float x, float y, float xs, float ys, float a,
                                     float px, float py)
{
    if (skeleton == nullptr)
        return false;
    Update(nullptr, sprite, f, x, y, xs, ys, a);
    return bounds.ContainsPoint(px, py);
}

bool CSkeletonInstance::CollideLine(const CSprite* sprite, float f, float x, float y, float xs, float ys, float a,
                                    float x1, float y1, float x2, float y2)
{
    if (skeleton == nullptr)
        return false;
    Update(nullptr, sprite, f, x, y, xs, ys, a);
    return bounds.IntersectsSegment(x1, y1, x2, y2);
}

bool CSkeletonInstance::CollideRectangle(const CSprite* sprite, float f, float x, float y, float xs, float ys,
                                         float a, float x1, float y1, float x2, float y2)
{
    if (skeleton == nullptr)
        return false;
    Update(nullptr, sprite, f, x, y, xs, ys, a);
    // The rectangle's diagonal is tested first, then its four edges.
    return bounds.IntersectsSegment(x1, y1, x2, y2) || bounds.IntersectsSegment(x1, y1, x2, y1) ||
           bounds.IntersectsSegment(x2, y1, x2, y2) || bounds.IntersectsSegment(x2, y2, x1, y2) ||
           bounds.IntersectsSegment(x1, y2, x1, y1);
}

namespace {

// The whole pixels of the overlap of the polygons' box and another box
// {left, top, right, bottom}, both ends inclusive: false when they miss.
bool OverlapPixels(const sk::SkeletonBounds& b, const float* other, int32_t* from, int32_t* to)
{
    // Intersection of the two boxes, truncated toward zero into whole pixels. Empty or non-finite
    // overlaps report a miss.
    const float l = std::max(b.minX, other[0]), t = std::max(b.minY, other[1]);
    const float r = std::min(b.maxX, other[2]), d = std::min(b.maxY, other[3]);
    if (!(l <= r && t <= d) || !std::isfinite(l) || !std::isfinite(t) || !std::isfinite(r) || !std::isfinite(d))
        return false;
    from[0] = int32_t(l), from[1] = int32_t(t);
    to[0] = int32_t(r), to[1] = int32_t(d);
    return true;
}

} // namespace

// e is {left, top, right, bottom}. Each pixel of the box overlap inside the ellipse is tested
// against the polygons, and the first hit returns true.
bool CSkeletonInstance::CollideEllipse(const CSprite* sprite, float f, float x, float y, float xs, float ys, float a,
                                       const float* e)
{
    if (skeleton == nullptr)
        return false;
    Update(nullptr, sprite, f, x, y, xs, ys, a);
    int32_t from[2], to[2];
    if (bounds.count == 0 || !OverlapPixels(bounds, e, from, to))
        return false;
    // Centre and half-sizes from the box: {0, 0, 10, 4} gives centre (5, 2) and radii (5, 2).
    const float cx = (e[0] + e[2]) * 0.5f, cy = (e[1] + e[3]) * 0.5f;
    const float rx = (e[2] - e[0]) * 0.5f, ry = (e[3] - e[1]) * 0.5f;
    // Unscaled and unturned, the pixel must also lie in the box measured from
    // the box's rounded corner. A scaled or turned skeleton is not measured
    // in its own frame against the box's world size (that rejected pixels
    // at the centre of a skeleton drawn at scale 2): the walk already keeps
    // to the box, and the polygons decide.
    const bool plain = xs == 1.0f && ys == 1.0f && std::fabs(a) < 0.0001f;
    const float w = bounds.maxX - bounds.minX, h = bounds.maxY - bounds.minY;
    // Truncating minX - 0.5: with minX 10.3 the base is 9, so with w 20 only pixels 9 to 28 pass.
    const int32_t baseX = int32_t(bounds.minX - 0.5f), baseY = int32_t(bounds.minY - 0.5f);
    for (int32_t j = from[1]; j <= to[1]; ++j)
        for (int32_t i = from[0]; i <= to[0]; ++i) {
            // A pixel is inside when the squared normalised distances sum to at most 1.
            const float ex = (float(i) - cx) / rx, ey = (float(j) - cy) / ry;
            if (ex * ex + ey * ey > 1.0f)
                continue;
            if (plain && (float(i - baseX) >= w || float(j - baseY) >= h || i < baseX || j < baseY))
                continue;
            if (bounds.ContainsPoint(float(i), float(j)))
                return true;
        }
    return false;
}

// Tests the pixels of the box overlap that are set in the other sprite's mask and lie inside this
// skeleton's polygons. The first such pixel returns true.
bool CSkeletonInstance::CollideSpriteMask(const CSprite* sprite, float f, float x, float y, float xs, float ys,
                                          float a, const MaskPlacement& m)
{
    if (skeleton == nullptr || m.sprite == nullptr || m.sprite->frameCount <= 0)
        return false;
    Update(nullptr, sprite, f, x, y, xs, ys, a);
    int32_t from[2], to[2];
    if (bounds.count == 0 || !OverlapPixels(bounds, m.box, from, to))
        return false;
    // Each pixel is moved into the mask sprite's own frame: offset from its placement, turned back
    // by its angle, divided by its scale, and shifted by its origin.
    const uint8_t* bits = m.sprite->MaskBits(m.image);
    const double r = -double(m.angle) * 0.017453292;
    const float sn = float(std::sin(r)), cs = float(std::cos(r));
    for (int32_t j = from[1]; j <= to[1]; ++j)
        for (int32_t i = from[0]; i <= to[0]; ++i) {
            const float px = float(i) - m.x, py = float(j) - m.y;
            const float fx = float(m.sprite->originX) + (sn * py + cs * px) / m.xs;
            const float fy = float(m.sprite->originY) + (py * cs - px * sn) / m.ys;
            // Pixels that map outside the sprite, or onto a clear mask bit, are skipped.
            if (!(fx > -1.0f && fy > -1.0f && fx < float(m.sprite->width) && fy < float(m.sprite->height)))
                continue;
            const int32_t mx = int32_t(fx), my = int32_t(fy);
            if (mx < 0 || my < 0 || mx >= m.sprite->width || my >= m.sprite->height || !m.sprite->TestBit(mx, my, bits))
                continue;
            if (bounds.ContainsPoint(float(i), float(j)))
                return true;
        }
    return false;
}

// Uses the current pose, without Update's extra root rotation, rebuilding world transforms and
// bounds from it.
bool CSkeletonInstance::GetMinMax(float* box)
{
    if (skeleton == nullptr)
        return false;
    skeleton->UpdateWorldTransform();
    bounds.Update(*skeleton, true);
    if (bounds.count == 0)
        return false;
    box[0] = bounds.minX, box[1] = bounds.minY, box[2] = bounds.maxX, box[3] = bounds.maxY;
    return true;
}

// Refreshes the bounds from the world transform as it stands, without recomputing it.
int CSkeletonInstance::GetNumBounds()
{
    if (skeleton == nullptr)
        return 0;
    bounds.Update(*skeleton, true);
    return bounds.count;
}

// Outputs one polygon's attachment name (empty when it has none) and its flat x,y vertex list. An
// index out of range returns false and leaves both outputs unchanged.
bool CSkeletonInstance::GetBounds(int n, std::string* name, std::vector<float>* points)
{
    if (n < 0 || skeleton == nullptr)
        return false;
    skeleton->UpdateWorldTransform();
    bounds.Update(*skeleton, true);
    if (n >= bounds.count)
        return false;
    const auto& p = bounds.polygons[size_t(n)];
    *name = p.attachment != nullptr ? p.attachment->name : "";
    *points = p.vertices;
    return true;
}

// ---- the world's hooks -----------------------------------------------------------------------------

namespace {

// Accepts only a sprite of kind 2 whose skeleton exists and is valid.
CSprite* SkeletonSpriteOf(const CInstance* instance)
{
    CSprite* s = GetSprite(instance->i_spriteindex);
    return s != nullptr && s->kind == 2 && s->skeleton != nullptr && s->skeleton->IsValid() ? s : nullptr;
}

// Keeps the instance's state in step with its sprite.
void SpriteChanged(CInstance* instance)
{
    CSprite* s = SkeletonSpriteOf(instance);
    auto* state = static_cast<CSkeletonInstance*>(instance->m_pSkeleton);
    // A state built from other skeleton data, or kept for a sprite without a skeleton, is deleted.
    // With the same data, the state and its animation survive the change.
    if (state != nullptr && (s == nullptr || state->data != s->skeleton->data.get())) {
        delete state;
        instance->m_pSkeleton = nullptr;
    }
    // A new state is made only for a skeleton sprite, and the instance is marked changed.
    if (instance->m_pSkeleton == nullptr && s != nullptr) {
        instance->m_pSkeleton = new CSkeletonInstance(s->skeleton->data.get());
        instance->MarkDirty();
        instance->NoteMotion();
    }
}

// Poses the instance's state at its own frame and placement.
CSkeletonInstance* Posed(CInstance* instance)
{
    // Dereferences the state without a check. It uses the instance's image index, position, scales
    // and angle.
    auto* state = static_cast<CSkeletonInstance*>(instance->m_pSkeleton);
    state->Update(nullptr, GetSprite(instance->i_spriteindex), instance->i_imageindex, instance->i_x, instance->i_y,
                  instance->i_imagescalex, instance->i_imagescaley, instance->i_imageangle);
    return state;
}

} // namespace

// Creates the state on first request. The result is null for a null instance or an instance whose
// sprite has no skeleton.
CSkeletonInstance* Skeleton_InstanceState(CInstance* instance)
{
    if (instance == nullptr)
        return nullptr;
    if (instance->m_pSkeleton == nullptr)
        SpriteChanged(instance);
    return static_cast<CSkeletonInstance*>(instance->m_pSkeleton);
}

// Installs the world's hooks that create, copy, free and collide skeleton states.
void Skeleton_Init()
{
    InstanceHooks.spriteChanged = SpriteChanged;
    // The copy is built from the same data, then copies the source's tracks, skin, slots and
    // placement.
    InstanceHooks.copySkeleton = [](void* source) -> void* {
        const auto* s = static_cast<const CSkeletonInstance*>(source);
        auto* copy = new CSkeletonInstance(s->data);
        copy->CopyFrom(*s);
        return copy;
    };
    InstanceHooks.freeSkeleton = [](void* state) { delete static_cast<CSkeletonInstance*>(state); };
    // Bounding-box hook: the integer box from GetBoundingBox becomes floats. A skeleton without
    // polygons reports false.
    InstanceHooks.skeletonBox = [](CInstance* instance, float* box) {
        auto* state = static_cast<CSkeletonInstance*>(instance->m_pSkeleton);
        int32_t b[4];
        if (!state->GetBoundingBox(b, GetSprite(instance->i_spriteindex), instance->i_imageindex, instance->i_x,
                                   instance->i_y, instance->i_imagescalex, instance->i_imagescaley,
                                   instance->i_imageangle))
            return false;
        for (int i = 0; i < 4; ++i)
            box[i] = float(b[i]);
        return true;
    };
    InstanceHooks.skeletonPoint = [](CInstance* instance, float x, float y) {
        return Posed(instance)->bounds.ContainsPoint(x, y);
    };
    InstanceHooks.skeletonLine = [](CInstance* instance, float x1, float y1, float x2, float y2) {
        return Posed(instance)->bounds.IntersectsSegment(x1, y1, x2, y2);
    };
    InstanceHooks.skeletonRectangle = [](CInstance* instance, float x1, float y1, float x2, float y2) {
        const sk::SkeletonBounds& b = Posed(instance)->bounds;
        return b.IntersectsSegment(x1, y1, x2, y2) || b.IntersectsSegment(x1, y1, x2, y1) ||
               b.IntersectsSegment(x2, y1, x2, y2) || b.IntersectsSegment(x2, y2, x1, y2) ||
               b.IntersectsSegment(x1, y2, x1, y1);
    };
    // When both instances have skeleton states, they collide if any edge of the other's polygons
    // crosses this one's polygons. Otherwise the test is made against the other's mask sprite.
    InstanceHooks.skeletonInstance = [](CInstance* instance, CInstance* other) {
        const sk::SkeletonBounds& b = Posed(instance)->bounds;
        if (other->m_pSkeleton != nullptr) {
            // Any edge of the other's polygons crossing these.
            const sk::SkeletonBounds& o = Posed(other)->bounds;
            for (int p = 0; p < o.count; ++p) {
                const auto& v = o.polygons[size_t(p)].vertices;
                const size_t n = v.size() / 2;
                if (n < 2)
                    continue;
                for (size_t i = 0; i < n; ++i) {
                    const size_t j = (i + 1) % n;
                    if (b.IntersectsSegment(v[i * 2], v[i * 2 + 1], v[j * 2], v[j * 2 + 1]))
                        return true;
                }
            }
            return false;
        }
        // Against the other's mask sprite: the boxes (which the caller found
        // overlapping) decide unless either sprite is precise; then its mask
        // pixels the polygons contain.
        const WorldSprite* mask = Instance_MaskSprite(other);
        const CSprite* own = GetSprite(instance->i_spriteindex);
        if (mask == nullptr || mask->frameCount <= 0 || b.count == 0)
            return false;
        if (!mask->precise && !(own != nullptr && own->precise))
            return true;
        // The other instance is placed at its rounded position and saturated image index.
        const CSkeletonInstance::MaskPlacement placement{
            mask, other->i_bbox, SaturateToInt32(other->i_imageindex), std::nearbyint(other->i_x),
            std::nearbyint(other->i_y), other->i_imagescalex, other->i_imagescaley, other->i_imageangle};
        return static_cast<CSkeletonInstance*>(instance->m_pSkeleton)
            ->CollideSpriteMask(own, instance->i_imageindex, instance->i_x, instance->i_y, instance->i_imagescalex,
                                instance->i_imagescaley, instance->i_imageangle, placement);
    };
    InstanceHooks.skeletonEllipse = [](CInstance* instance, float x1, float y1, float x2, float y2) {
        const float ellipse[4] = {x1, y1, x2, y2};
        return static_cast<CSkeletonInstance*>(instance->m_pSkeleton)
            ->CollideEllipse(GetSprite(instance->i_spriteindex), instance->i_imageindex, instance->i_x, instance->i_y,
                             instance->i_imagescalex, instance->i_imagescaley, instance->i_imageangle, ellipse);
    };
}
