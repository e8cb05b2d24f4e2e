// Skeleton sprites: the record a skeleton sprite keeps (the kit's atlas,
// skeleton data and clipper), loaded from a SPRT skeleton block or from
// files, and drawn; and CSkeletonInstance, the live skeleton an instance
// owns (animation tracks driven by its image index, skin, attachments,
// bounds).
//
// Invariants: a record is valid when its atlas and data both exist; page
// textures belong to the atlas and are freed only while the record frees it.
// A state's data pointer is the sprite's (the sprite outlives its states:
// the world frees states when the sprite changes). Every file a skeleton
// reads goes through the save-area and bundle mapping. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "assets/skeleton/Skeleton_Kit.h"
#include "script/Code_Object.h"

class CInstance;
class CSprite;
class WorldSprite;

class CSkeletonSprite {
public:
    std::unique_ptr<sk::Atlas> atlas;
    std::unique_ptr<sk::SkeletonData> data;
    std::unique_ptr<sk::Clipper> clipper;
    bool premultiplied = false;
    std::string error;  // the kit's last error text

    // A block of version 1 or lower (one page) and of versions 2 and 3 (a
    // page count, each page u32 width, height, size, then its bytes); text
    // holds the JSON then the atlas text; the pages follow. left is the
    // block's bytes from text on (checked by the caller).
    bool LoadFromChunkSingle(const uint8_t* text, uint32_t jsonLength, uint32_t atlasLength, uint32_t pageSize,
                             uint32_t pageWidth, uint32_t pageHeight);
    bool LoadFromChunk(const uint8_t* text, uint32_t jsonLength, uint32_t atlasLength, uint32_t pageCount,
                       uint64_t left);
    // sprite_add of a skeleton: "dir/name.json" reads dir/name.atlas and
    // dir/name.json (save area, else bundle).
    bool LoadFromFile(const char* path);
    bool LoadAtlasAndJson(const std::string& name, const std::string& directory);
    bool IsValid() const { return atlas != nullptr && data != nullptr; }
    void Free();

    int GetAtlasPageCount() const;
    int GetAtlasPageTexture(int n) const;

    // Drawing (see Skeleton_Draw.cpp).
    void Draw(CSprite* sprite, uint32_t colour, float frame, float x, float y, float xs, float ys, float angle,
              float alpha);
    void DrawWithAnimation(CSprite* sprite, const char* animation, const char* skin, uint32_t colour,
                           CInstance* instance, float frame, float x, float y, float xs, float ys, float angle,
                           float alpha);
    void DrawAtTime(CSprite* sprite, const char* animation, const char* skin, uint32_t colour, float time, float x,
                    float y, float xs, float ys, float angle, float alpha);
    void RenderSkeleton(const sk::Skeleton& skeleton, uint32_t colour, float alpha);
    void DrawBounds(const sk::SkeletonBounds& bounds);
    // Slots whose attachment contains the point, top-most first.
    void FindSlotsAtPoint(const sk::Skeleton& skeleton, float px, float py, std::vector<std::string>* out) const;
};

// How many times skeleton drawing has sent the dark-colour tint to a game
// shader (an equal tint in a row is sent once).
uint32_t Skeleton_TintSendCount();

// The step that makes the scrambled texts of a SPRT skeleton block plain, in
// place; identity unless replaced.
extern void (*g_SkeletonUnscramble)(char* text, size_t length);

// A skin made at run time (skeleton_skin_create), a collected object of its
// own kind. While skeleton instances use it (the reference count is above 0)
// it is a collector root, so it outlives the script values that named it.
class CSkeletonSkin : public VXObjectBase {
public:
    explicit CSkeletonSkin(std::unique_ptr<sk::Skin> skin);
    ~CSkeletonSkin() override;
    void AddRef();
    void Release();

    std::unique_ptr<sk::Skin> skin;
    bool ownsSkin = true;
    int32_t refs = 0;
};

// The skin object a script value holds, else null.
CSkeletonSkin* SkeletonSkin_FromValue(const RValue& value);

class CSkeletonInstance {
public:
    explicit CSkeletonInstance(const sk::SkeletonData* data);
    ~CSkeletonInstance();

    float frame = 0;
    int32_t direction = 0;
    bool drawCollision = false;
    bool updatePending = false;
    float angle = 0;
    const sk::SkeletonData* data;
    std::unique_ptr<sk::Skeleton> skeleton;
    std::unique_ptr<sk::AnimationStateData> stateData;
    std::unique_ptr<sk::AnimationState> state;
    sk::SkeletonBounds bounds;
    const sk::Animation* track0 = nullptr;
    CSkeletonSkin* customSkin = nullptr;  // referenced while set
    // Region attachments made from sprite frames (textureId set, page -1);
    // shared with copies, never changed once made.
    std::vector<std::shared_ptr<const sk::Attachment>> runtimeAttachments;

    void CopyFrom(const CSkeletonInstance& source);
    void Update(CInstance* owner, const CSprite* sprite, float frame, float x, float y, float xs, float ys,
                float angle);
    bool SetAnimationOnTrack(const char* name, int track, bool loop, CInstance* instance);
    bool SetAnimation(const char* name, bool loop, CInstance* instance)
    {
        return SetAnimationOnTrack(name, 0, loop, instance);
    }
    void ClearTrack(int track);
    bool SetMix(const char* from, const char* to, float duration);
    std::string GetTrackAnimationName(int track) const;
    bool IsTrackLooping(int track) const;
    bool IsTrackFinished(int track) const;
    float GetTrackFrameCount(const CSprite* sprite, int track) const;
    float GetTrackFrame(int track) const;
    void SetTrackFrame(int track, float frame);
    float GetAnimationDuration(const char* name) const;
    int GetAnimationFrames(const char* name) const;
    std::vector<float> GetEventFrames(const char* animation, const char* event) const;

    void SetSkinByName(const char* name);
    void SetSkin(CSkeletonSkin* skin);
    // A new skin of that name holding the entries of the named skins of the
    // data, in order (a missing one is reported); reference count 0.
    CSkeletonSkin* CreateSkin(const char* name, const std::vector<std::string>& skins);
    std::string GetSkinName() const;
    // runtimeOnly: only the run-time attachments are searched; otherwise
    // the skins first, the run-time attachments after.
    void SetAttachment(const char* slot, const char* attachment, bool runtimeOnly = false);
    // A region attachment of a sprite frame (image wraps by the frame
    // count); colour 0xBBGGRR. False when the sprite has no usable frame.
    bool CreateAttachmentFromSprite(const char* name, const CSprite* sprite, int32_t image, uint32_t colour, float x,
                                    float y, float xs, float ys, float rotation, float alpha);
    std::string GetAttachment(const char* slot) const;
    void SetSlotColour(const char* slot, uint32_t colour);
    void SetSlotAlpha(const char* slot, float alpha);
    int64_t GetSlotColour(const char* slot) const;
    float GetSlotAlpha(const char* slot) const;

    // Bounds and collision (the pose is refreshed first).
    bool GetBoundingBox(int32_t* box, const CSprite* sprite, float frame, float x, float y, float xs, float ys,
                        float angle);
    bool CollidePoint(const CSprite* sprite, float frame, float x, float y, float xs, float ys, float angle, float px,
                      float py);
    bool CollideLine(const CSprite* sprite, float frame, float x, float y, float xs, float ys, float angle, float x1,
                     float y1, float x2, float y2);
    bool CollideRectangle(const CSprite* sprite, float frame, float x, float y, float xs, float ys, float angle,
                          float x1, float y1, float x2, float y2);
    // Against the ellipse inside the box {left, top, right, bottom}: a whole
    // pixel of the ellipse, inside the skeleton's box seen from its own frame,
    // that the polygons contain.
    bool CollideEllipse(const CSprite* sprite, float frame, float x, float y, float xs, float ys, float angle,
                        const float* ellipse);
    // Against another instance's sprite mask: a whole pixel of the overlap of
    // the two boxes (maskBox the other's) whose mask bit is set and that the
    // polygons contain. A frame without mask bits is solid over the box.
    struct MaskPlacement {
        const WorldSprite* sprite;
        const float* box;
        int32_t image;
        float x, y, xs, ys, angle;
    };
    bool CollideSpriteMask(const CSprite* sprite, float frame, float x, float y, float xs, float ys, float angle,
                           const MaskPlacement& mask);
    bool GetMinMax(float* box);
    int GetNumBounds();
    bool GetBounds(int n, std::string* name, std::vector<float>* points);
};

// Frames per second of a sprite's animation: its playback speed in frames
// per second, else the game speed. The room rate: the game speed under the
// layer model, else the room's speed, 30 without a room.
double Skeleton_FrameRate(const CSprite* sprite);
double Skeleton_RoomRate();

// The instance's state, made when its sprite is a valid skeleton sprite;
// null otherwise.
CSkeletonInstance* Skeleton_InstanceState(CInstance* instance);
// The map of the skeleton animation event being run (event_data), else -1.
int32_t Skeleton_EventData();
// Installs the world's skeleton hooks (state copy and free, collision).
void Skeleton_Init();
