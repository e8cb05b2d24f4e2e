// The skeleton built-ins: thin adapters over the calling instance's
// skeleton state (tracks, skins, attachments, slots, bones, bounds), lists of
// a skeleton sprite's names, and the draw_skeleton family. Instance members
// answer their row's default when the instance has no skeleton state.
#include "assets/Function_Skeleton.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "assets/Skeleton_Sprite.h"
#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "containers/DS_List.h"
#include "containers/DS_Map.h"
#include "containers/DS_Slots.h"
#include "foundation/Support_Colour.h"
#include "foundation/Support_Console.h"
#include "script/Code_Array.h"
#include "script/Code_Builtin.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Value.h"
#include "vm/Code_Function.h"
#include "world/Instance_Class.h"

// The one flag shared by draw_enable_skeleton_blendmodes, which writes it, and
// draw_get_enable_skeleton_blendmodes, which reads it back as 1 or 0.
extern bool SkeletonBlendModesEnabled;

namespace {

// Gives every member the standard built-in signature under an F_ prefix. ROW and ALIAS near the
// end rebuild that same prefixed name from the script name.
#define FN(name) void F_##name(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
// Marks all four parameters as used. Each member starts with this whether or not it reads them.
#define UNUSED (void)self, (void)other, (void)argc, (void)args

// Calls RequireInstanceContext before fetching the skeleton state. A null return means the
// instance has no skeleton state, and each caller then keeps its preset default result.
CSkeletonInstance* State(CInstance* self)
{
    RequireInstanceContext(self);
    return Skeleton_InstanceState(self);
}

// Stores a string result taken from a std::string's text.
void SetString(RValue& result, const std::string& text)
{
    SetStringValue(&result, text.c_str());
}

// Fills a new result array from items. Strings stay strings, and any other kind is stored as a
// real through ValueToReal. An empty items, or a failed Array_SetLength, leaves the array as
// SetResultNewArray created it.
void SetArray(RValue& result, const std::vector<RValue>& items)
{
    RefDynamicArrayOfRValue* array = SetResultNewArray(result);
    if (!items.empty() && Array_SetLength(array, int64_t(items.size())))
        for (size_t i = 0; i < items.size(); ++i) {
            RValue* item = &array->m_items[i];
            if ((items[i].kind & KIND_MASK) == VALUE_STRING)
                SetStringValue(item, ValueStringText(items[i]));
            else
                SetReal(item, ValueToReal(items[i]));
        }
}

// Builds a real RValue to use as an array item. It is paired with ReleaseValue through
// SetArrayAndRelease.
RValue Real(double v)
{
    RValue r;
    SetReal(&r, v);
    return r;
}

// The value is set to undefined before the string is stored, so SetStringValue never starts from
// an uninitialised RValue. Each Text result is later handed to ReleaseValue by its caller.
RValue Text(const std::string& s)
{
    RValue r;
    SetUndefined(&r);
    SetStringValue(&r, s.c_str());
    return r;
}

// Releases every item only after SetArray has written them all into the result. Callers therefore
// build items with Real and Text and must not use them afterwards.
void SetArrayAndRelease(RValue& result, std::vector<RValue>& items)
{
    SetArray(result, items);
    for (RValue& v : items)
        ReleaseValue(&v);
}

// The skeleton record of a sprite index, null when missing or no skeleton.
CSkeletonSprite* SkeletonOf(int32_t index, CSprite** sprite = nullptr)
{
    // The sprite is written out even when the function returns null, so callers such as
    // skeleton_find_slot get the sprite pointer either way. The record is returned only for kind 2
    // sprites whose skeleton is present and valid.
    CSprite* s = GetSprite(index);
    if (sprite != nullptr)
        *sprite = s;
    return s != nullptr && s->kind == 2 && s->skeleton != nullptr && s->skeleton->IsValid() ? s->skeleton.get()
                                                                                             : nullptr;
}

// ---- animation tracks -------------------------------------------------------------------------

FN(skeleton_animation_set)
{
    // All arguments are read before the state check, so a kind error is raised even for an
    // instance without skeleton state.
    UNUSED;
    // 0 means the instance has no skeleton state. Once the state exists the result is 1, whether
    // or not SetAnimation succeeds.
    SetReal(&result, 0);
    CSkeletonInstance* s = State(self);
    const char* name = GetArgString(args, 0);
    // With one argument the animation loops by default.
    const bool loop = argc > 1 ? GetArgBool(args, 1) : true;
    if (s == nullptr)
        return;
    // When SetAnimation returns false, the image index and track 0 are both set back to frame 0,
    // so the instance and its skeleton agree on the frame.
    if (!s->SetAnimation(name, loop, self)) {
        self->i_imageindex = 0;
        s->SetTrackFrame(0, 0);
    }
    SetReal(&result, 1);
}

// Works like skeleton_animation_set but on a chosen track, with -1 as the result when there is no
// skeleton state.
FN(skeleton_animation_set_ext)
{
    UNUSED;
    SetReal(&result, -1);
    CSkeletonInstance* s = State(self);
    const char* name = GetArgString(args, 0);
    const int32_t track = GetArgInt32(args, 1);
    const bool loop = argc > 2 ? GetArgBool(args, 2) : true;
    if (s == nullptr)
        return;
    // The frame reset on a false return applies only to track 0, the track tied to the instance's
    // image index.
    if (!s->SetAnimationOnTrack(name, track, loop, self) && track == 0) {
        self->i_imageindex = 0;
        s->SetTrackFrame(0, 0);
    }
    SetReal(&result, 1);
}

FN(skeleton_animation_get)
{
    UNUSED;
    CSkeletonInstance* s = State(self);
    // The track is read only when exactly one argument is given. With zero or two or more it is
    // track 0.
    const int32_t track = argc == 1 ? GetArgInt32(args, 0) : 0;
    SetString(result, s != nullptr ? s->GetTrackAnimationName(track) : "");
}

FN(skeleton_animation_clear)
{
    UNUSED;
    // The result is 0 on every path, including after a clear.
    SetReal(&result, 0);
    CSkeletonInstance* s = State(self);
    const int32_t track = GetArgInt32(args, 0);
    if (s != nullptr)
        s->ClearTrack(track);
}

FN(skeleton_animation_mix)
{
    UNUSED;
    SetReal(&result, -1);
    CSkeletonInstance* s = State(self);
    // Both names are copied into std::string before the duration is read.
    const std::string from = GetArgString(args, 0), to = GetArgString(args, 1);
    // SetMix is called with the names in from, to order.
    const float duration = GetArgFloat(args, 2);
    if (s == nullptr)
        return;
    s->SetMix(from.c_str(), to.c_str(), duration);
    SetReal(&result, 1);
}

FN(skeleton_animation_get_duration)
{
    UNUSED;
    // 0 is both the no-state answer and whatever GetAnimationDuration returns for the name.
    SetReal(&result, 0);
    CSkeletonInstance* s = State(self);
    const char* name = GetArgString(args, 0);
    if (s != nullptr)
        SetReal(&result, s->GetAnimationDuration(name));
}

FN(skeleton_animation_get_frames)
{
    UNUSED;
    // Uses the same default and path as skeleton_animation_get_duration, but asks for the frame
    // count.
    SetReal(&result, 0);
    CSkeletonInstance* s = State(self);
    const char* name = GetArgString(args, 0);
    if (s != nullptr)
        SetReal(&result, s->GetAnimationFrames(name));
}

FN(skeleton_animation_get_frame)
{
    UNUSED;
    // -1 marks an instance without skeleton state.
    SetReal(&result, -1);
    CSkeletonInstance* s = State(self);
    const int32_t track = GetArgInt32(args, 0);
    if (s != nullptr)
        SetReal(&result, s->GetTrackFrame(track));
}

FN(skeleton_animation_set_frame)
{
    UNUSED;
    // The result stays 0 whether or not the frame is set.
    SetReal(&result, 0);
    CSkeletonInstance* s = State(self);
    const int32_t track = GetArgInt32(args, 0);
    const float frame = GetArgFloat(args, 1);
    if (s != nullptr)
        s->SetTrackFrame(track, frame);
}

FN(skeleton_animation_is_looping)
{
    UNUSED;
    // False unless the state exists and reports the track as looping.
    SetResultBool(result, false);
    CSkeletonInstance* s = State(self);
    const int32_t track = GetArgInt32(args, 0);
    if (s != nullptr)
        SetResultBool(result, s->IsTrackLooping(track));
}

FN(skeleton_animation_is_finished)
{
    UNUSED;
    // False unless the state exists and reports the track as finished.
    SetResultBool(result, false);
    CSkeletonInstance* s = State(self);
    const int32_t track = GetArgInt32(args, 0);
    if (s != nullptr)
        SetResultBool(result, s->IsTrackFinished(track));
}

// Gives the track's frame as a fraction of its frame count, in the range 0 to 1.
FN(skeleton_animation_get_position)
{
    UNUSED;
    SetReal(&result, -1);
    const int32_t track = GetArgInt32(args, 0);
    CSkeletonInstance* s = State(self);
    if (s == nullptr)
        return;
    // The frame count comes from the instance's current sprite, so the position changes if the
    // sprite index changes.
    const int64_t count = int64_t(s->GetTrackFrameCount(GetSprite(self->i_spriteindex), track));
    const float frame = s->GetTrackFrame(track);
    // A count of 0 leaves -1. Otherwise the frame is truncated before dividing. With a count of
    // 30, frame 14.7 gives 14/30 ≈ 0.467, and frame 45 gives 1.5, which is clamped to 1.
    if (count != 0)
        SetReal(&result, std::clamp(double(int64_t(frame)) / double(count), 0.0, 1.0));
}

// Sets the frame from a position given as a fraction of the frame count.
FN(skeleton_animation_set_position)
{
    UNUSED;
    SetReal(&result, 0);
    const int32_t track = GetArgInt32(args, 0);
    float position = GetArgFloat(args, 1);
    CSkeletonInstance* s = State(self);
    if (s == nullptr)
        return;
    // fmod keeps the sign, so -0.25 stays -0.25 here and 1.0 becomes 0. Both cases are handled
    // below.
    position = std::fmod(position, 1.0f);
    const int64_t count = int64_t(s->GetTrackFrameCount(GetSprite(self->i_spriteindex), track));
    if (count == 0)
        return;
    // A negative remainder wraps forward. With a count of 40, position -0.25 becomes 0.75, giving
    // frame 30. Position 0.999 gives 39.96, which truncates to 39.
    int64_t frame = int64_t(double(count) * double(position < 0 ? 1 + position : position));
    // Keeps the frame a valid index into the count. For example 1 - 1e-9 can round up to the count
    // itself and is pulled back to count - 1.
    frame = std::clamp<int64_t>(frame, 0, count - 1);
    s->SetTrackFrame(track, float(frame));
}

FN(skeleton_animation_get_event_frames)
{
    UNUSED;
    CSkeletonInstance* s = State(self);
    const std::string animation = GetArgString(args, 0), event = GetArgString(args, 1);
    std::vector<float> frames;
    if (s != nullptr)
        frames = s->GetEventFrames(animation.c_str(), event.c_str());
    std::vector<RValue> items;
    // An animation with no matching event, or an instance with no skeleton state, gives the
    // one-element array [-1] and never an empty array.
    if (frames.empty())
        items.push_back(Real(-1));
    for (float f : frames)
        items.push_back(Real(f));
    SetArrayAndRelease(result, items);
}

// ---- skins and attachments -------------------------------------------------------------------

FN(skeleton_skin_set)
{
    UNUSED;
    SetReal(&result, -1);
    CSkeletonInstance* s = State(self);
    if (s == nullptr)
        return;
    // A value that SkeletonSkin_FromValue accepts is applied as a skin object. Anything else falls
    // through and is read as a skin name.
    if (CSkeletonSkin* skin = SkeletonSkin_FromValue(args[0])) {
        s->SetSkin(skin);
        return;
    }
    s->SetSkinByName(GetArgString(args, 0));
    SetReal(&result, 1);
}

FN(skeleton_skin_get)
{
    UNUSED;
    CSkeletonInstance* s = State(self);
    SetString(result, s != nullptr ? s->GetSkinName() : "");
}

FN(skeleton_skin_create)
{
    UNUSED;
    // Uses RequireInstanceContext and Skeleton_InstanceState separately instead of State, so both
    // argument checks run before the state lookup.
    RequireInstanceContext(self);
    SetUndefined(&result);
    const std::string name = GetArgString(args, 0);
    // A non-array second argument raises a runtime error naming its kind.
    if ((args[1].kind & KIND_MASK) != VALUE_ARRAY)
        RaiseRuntimeError("skeleton_skin_create argument 2 incorrect type (%s) expecting an Array",
                          KindName(args[1]));
    RefDynamicArrayOfRValue* array = args[1].pArray;
    // A null array pointer counts as zero names, so the skin is created from an empty list.
    const int32_t n = array != nullptr ? array->m_length : 0;
    std::vector<std::string> names;
    for (int32_t i = 0; i < n; ++i) {
        // Every element must be a string. The error reports the zero-based index of the first
        // element that is not.
        if ((array->m_items[i].kind & KIND_MASK) != VALUE_STRING)
            RaiseRuntimeError("skeleton_skin_create argument 2 [array element %d] incorrect type (%s) expecting a "
                              "String",
                              i, KindName(array->m_items[i]));
        const char* text = ValueStringText(array->m_items[i]);
        // A null element text becomes an empty name, so names always has exactly n entries.
        names.emplace_back(text != nullptr ? text : "");
    }
    CSkeletonInstance* s = Skeleton_InstanceState(self);
    // With no skeleton state the result stays undefined.
    if (s == nullptr)
        return;
    // The result is filled in by hand as an object value holding the new skin.
    result.pObj = s->CreateSkin(name.c_str(), names);
    result.flags = 0;
    result.kind = VALUE_OBJECT;
}

FN(skeleton_attachment_set)
{
    UNUSED;
    SetReal(&result, -1);
    const std::string slot = GetArgString(args, 0);
    CSkeletonInstance* s = State(self);
    if (s == nullptr)
        return;
    // A string second argument names the attachment directly.
    if ((args[1].kind & KIND_MASK) == VALUE_STRING) {
        s->SetAttachment(slot.c_str(), GetArgString(args, 1));
    } else {
        // Any other kind is read as a sprite index. A sprite index that does not exist passes null
        // as the name.
        const int32_t sprite = GetArgInt32(args, 1);
        // An attachment named after a sprite that one of the skins holds.
        s->SetAttachment(slot.c_str(), SpriteExists(sprite) ? Sprite_GetName(sprite) : nullptr);
    }
    SetReal(&result, 1);
}

FN(skeleton_attachment_get)
{
    UNUSED;
    CSkeletonInstance* s = State(self);
    const std::string slot = GetArgString(args, 0);
    // Returns an empty string when there is no skeleton state.
    SetString(result, s != nullptr ? s->GetAttachment(slot.c_str()) : "");
}

// The two attachment makers: colour and alpha are white and 1 unless given.
void AttachmentCreate(RValue& result, CInstance* self, RValue* args, bool coloured)
{
    // -1 covers no skeleton state, a missing sprite, a negative image index, a sprite that is not
    // a bitmap, and a failed creation.
    SetReal(&result, -1);
    CSkeletonInstance* s = State(self);
    const std::string name = GetArgString(args, 0);
    // Arguments 0 to 7 are always read, and 8 and 9 only for the coloured form. This matches the
    // argument counts of 8 and 10 in their rows.
    const int32_t sprite = GetArgInt32(args, 1), index = GetArgInt32(args, 2);
    const float x = GetArgFloat(args, 3), y = GetArgFloat(args, 4), xs = GetArgFloat(args, 5),
                ys = GetArgFloat(args, 6), rot = GetArgFloat(args, 7);
    // 0xFFFFFF is white.
    const uint32_t colour = coloured ? uint32_t(GetArgInt32(args, 8)) : 0xFFFFFFu;
    const float alpha = coloured ? GetArgFloat(args, 9) : 1.0f;
    if (s == nullptr || !SpriteExists(sprite) || index < 0)
        return;
    // Only kind 0 sprites can be used. Any other kind prints a console error and returns -1.
    if (GetSprite(sprite)->kind != 0) {
        g_pConsole->Output("ERROR: Sprite '%s' is not valid for use as an attachment (must be a bitmap)\n",
                           Sprite_GetName(sprite));
        return;
    }
    // The result becomes 1 only when CreateAttachmentFromSprite reports success.
    if (s->CreateAttachmentFromSprite(name.c_str(), GetSprite(sprite), index, colour, x, y, xs, ys, rot, alpha))
        SetReal(&result, 1);
}

FN(skeleton_attachment_create)
{
    UNUSED;
    AttachmentCreate(result, self, args, false);
}

FN(skeleton_attachment_create_colour)
{
    UNUSED;
    AttachmentCreate(result, self, args, true);
}

// ---- slots, bones, bounds --------------------------------------------------------------------

FN(skeleton_slot_colour_set)
{
    // Sets colour and then alpha on the same slot. The result is 1 once the state exists.
    UNUSED;
    SetReal(&result, -1);
    CSkeletonInstance* s = State(self);
    const std::string slot = GetArgString(args, 0);
    const int32_t colour = GetArgInt32(args, 1);
    const float alpha = GetArgFloat(args, 2);
    if (s == nullptr)
        return;
    // The script integer is reinterpreted as an unsigned 32-bit colour.
    s->SetSlotColour(slot.c_str(), uint32_t(colour));
    s->SetSlotAlpha(slot.c_str(), alpha);
    SetReal(&result, 1);
}

FN(skeleton_slot_colour_get)
{
    UNUSED;
    SetReal(&result, -1);
    CSkeletonInstance* s = State(self);
    const std::string slot = GetArgString(args, 0);
    // The uint32_t cast makes the real result an unsigned value, so a colour with its top bit set
    // reads back as a large positive number.
    if (s != nullptr)
        SetReal(&result, double(uint32_t(s->GetSlotColour(slot.c_str()))));
}

FN(skeleton_slot_alpha_get)
{
    UNUSED;
    // -1 here means no skeleton state, not an alpha value.
    SetReal(&result, -1);
    CSkeletonInstance* s = State(self);
    const std::string slot = GetArgString(args, 0);
    if (s != nullptr)
        SetReal(&result, s->GetSlotAlpha(slot.c_str()));
}

FN(skeleton_collision_draw_set)
{
    UNUSED;
    SetReal(&result, -1);
    CSkeletonInstance* s = State(self);
    const bool on = GetArgBool(args, 0);
    if (s == nullptr)
        return;
    // Stored directly on the skeleton state. The result is 1 once the state exists.
    s->drawCollision = on;
    SetReal(&result, 1);
}

// Bone maps: "length", "x", "y", "angle", "xscale", "yscale" and the world values.
bool BoneMap(CSkeletonInstance* s, const char* bone, int32_t map, bool setup, bool write)
{
    // Four modes chosen by the two flags. A setup read fills the map from the bone's data, a setup
    // write copies map keys into that data, a live read fills the map from the posed bone, and a
    // live write copies map keys into the posed bone.
    const int b = s->skeleton->FindBone(bone);
    // The lock lives until the function returns, so it spans every map lookup, clear and write
    // below.
    DsLock lock;
    CDS_Map* m = DsMapGet(map);
    // An unknown bone or map id returns false, which becomes a result of 0.
    if (b < 0 || m == nullptr)
        return false;
    sk::Bone& live = s->skeleton->bones[size_t(b)];
    // Setup writes go through this const_cast into the BoneData that the live bone points at, not
    // into the bone itself.
    sk::BoneData& data = const_cast<sk::BoneData&>(*live.data);
    struct Field {
        const char* key;
        float* value;
    };
    // Only setup data carries "length". Live bones use the other five keys.
    const Field setupFields[] = {{"length", &data.length}, {"x", &data.x},           {"y", &data.y},
                                 {"angle", &data.rotation}, {"xscale", &data.scaleX}, {"yscale", &data.scaleY}};
    const Field liveFields[] = {{"x", &live.x},           {"y", &live.y}, {"angle", &live.rotation},
                                {"xscale", &live.scaleX}, {"yscale", &live.scaleY}};
    // Builds the key as a string value and releases it after the lookup. When the key is missing,
    // out is left untouched and false is returned, which the world-position step relies on.
    auto find = [&](const char* key, double* out) {
        RValue k = Text(key);
        const DsMapNode* node = m->Find(&k);
        ReleaseValue(&k);
        if (node == nullptr)
            return false;
        *out = ValueToReal(node->value);
        return true;
    };
    // The parent's name, or an empty string for a root bone.
    const std::string parent = live.parent >= 0 ? s->skeleton->bones[size_t(live.parent)].data->name : "";
    // The map is cleared first, so it holds exactly the six setup fields plus "parent", which is
    // empty for a root bone.
    if (setup && !write) {
        m->Clear();
        for (const Field& f : setupFields)
            DsMapAddReal(map, f.key, *f.value);
        DsMapAddString(map, "parent", parent.c_str());
        return true;
    }
    // Only keys present in the map are copied. "parent" is never read back.
    if (setup) {
        double v;
        for (const Field& f : setupFields)
            if (find(f.key, &v))
                *f.value = float(v);
        return true;
    }
    // "appliedAngle" repeats the live rotation. "parent" is written only when the bone has one.
    if (!write) {
        m->Clear();
        for (const Field& f : liveFields)
            DsMapAddReal(map, f.key, *f.value);
        DsMapAddReal(map, "worldX", live.worldX);
        DsMapAddReal(map, "worldY", live.worldY);
        DsMapAddReal(map, "worldAngleX", live.WorldRotationX());
        DsMapAddReal(map, "worldAngleY", live.WorldRotationY());
        DsMapAddReal(map, "worldScaleX", live.WorldScaleX());
        DsMapAddReal(map, "worldScaleY", live.WorldScaleY());
        DsMapAddReal(map, "appliedAngle", live.rotation);
        if (live.parent >= 0)
            DsMapAddString(map, "parent", parent.c_str());
        return true;
    }
    // Angle and the two scales are copied first. The nested loop finds each key's field by name.
    double v;
    for (const char* key : {"angle", "xscale", "yscale"})
        for (const Field& f : liveFields)
            if (strcmp(f.key, key) == 0 && find(key, &v))
                *f.value = float(v);
    // The world position starts at the current values, so an absent worldX or worldY counts as
    // unchanged.
    double wx = live.worldX, wy = live.worldY;
    find("worldX", &wx);
    find("worldY", &wy);
    // If both world values are within 0.01 of the current ones, x and y come from the map keys.
    // For example, worldX 100.005 against 100 uses "x". Otherwise, for example worldX 105, the
    // world point is converted into the parent's space and "x" and "y" are ignored.
    if (std::fabs(wx - live.worldX) <= 0.01 && std::fabs(wy - live.worldY) <= 0.01) {
        if (find("x", &v))
            live.x = float(v);
        if (find("y", &v))
            live.y = float(v);
    } else {
        // A root bone converts through itself, since it has no parent.
        const sk::Bone& through = live.parent >= 0 ? s->skeleton->bones[size_t(live.parent)] : live;
        float lx, ly;
        through.WorldToLocal(float(wx), float(wy), &lx, &ly);
        live.x = lx;
        live.y = ly;
    }
    return true;
}

// Shared body of the four bone members. The result is -1 without skeleton state, otherwise 1 or 0
// from BoneMap.
void BoneBuiltin(RValue& result, CInstance* self, RValue* args, bool setup, bool write)
{
    SetReal(&result, -1);
    CSkeletonInstance* s = State(self);
    const std::string bone = GetArgString(args, 0);
    const int32_t map = GetArgInt32(args, 1);
    if (s != nullptr)
        SetReal(&result, BoneMap(s, bone.c_str(), map, setup, write) ? 1 : 0);
}

// The four bone members differ only in their flags. data means setup and state means live, while
// get and set choose read or write.
FN(skeleton_bone_data_get)
{
    UNUSED;
    BoneBuiltin(result, self, args, true, false);
}
FN(skeleton_bone_data_set)
{
    UNUSED;
    BoneBuiltin(result, self, args, true, true);
}
FN(skeleton_bone_state_get)
{
    UNUSED;
    BoneBuiltin(result, self, args, false, false);
}
FN(skeleton_bone_state_set)
{
    UNUSED;
    BoneBuiltin(result, self, args, false, true);
}

FN(skeleton_get_minmax)
{
    UNUSED;
    CSkeletonInstance* s = State(self);
    // The box stays all zeros when there is no state or when GetMinMax fails, so the result is
    // always four reals.
    float box[4] = {0, 0, 0, 0};
    if (s != nullptr && !s->GetMinMax(box))
        box[0] = box[1] = box[2] = box[3] = 0;
    std::vector<RValue> items = {Real(box[0]), Real(box[1]), Real(box[2]), Real(box[3])};
    SetArrayAndRelease(result, items);
}

FN(skeleton_get_num_bounds)
{
    UNUSED;
    SetReal(&result, 0);
    CSkeletonInstance* s = State(self);
    if (s != nullptr)
        SetReal(&result, s->GetNumBounds());
}

FN(skeleton_get_bounds)
{
    UNUSED;
    CSkeletonInstance* s = State(self);
    const int32_t n = GetArgInt32(args, 0);
    std::string name;
    std::vector<float> points;
    std::vector<RValue> items;
    // Success gives [point count, name, x0, y0, ...], where the count is half the float count, so
    // 6 floats give 3. Failure gives [0, ""].
    if (s != nullptr && s->GetBounds(n, &name, &points)) {
        items.push_back(Real(double(points.size() / 2)));
        items.push_back(Text(name));
        for (float p : points)
            items.push_back(Real(p));
    } else {
        items.push_back(Real(0));
        items.push_back(Text(""));
    }
    SetArrayAndRelease(result, items);
}

// Puts the names of the slots under a point into a list, posing the skeleton first. It never sets
// a result.
FN(skeleton_find_slot)
{
    UNUSED;
    RequireInstanceContext(self);
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    const int32_t list = GetArgInt32(args, 2);
    CDS_List* l = DsListLookup(list);
    // An unknown list, a sprite without a skeleton record, or no skeleton state returns before the
    // list is cleared.
    if (l == nullptr)
        return;
    CSprite* sprite = nullptr;
    CSkeletonSprite* record = SkeletonOf(self->i_spriteindex, &sprite);
    CSkeletonInstance* s = Skeleton_InstanceState(self);
    if (record == nullptr || s == nullptr)
        return;
    l->Clear();
    const float n = s->GetTrackFrameCount(sprite, 0);
    // Wraps the image index into the track 0 frame count. With a count of 30, -2 becomes 28. A
    // count of zero or less uses the index as it is.
    const float frame = n > 0 ? Math_PositiveFmod(self->i_imageindex, n) : self->i_imageindex;
    // Poses the skeleton at the instance's current position, scale and angle before the hit test,
    // so the point is tested against the present pose.
    s->Update(self, sprite, frame, self->i_x, self->i_y, self->i_imagescalex, self->i_imagescaley,
              self->i_imageangle);
    std::vector<std::string> names;
    record->FindSlotsAtPoint(*s->skeleton, x, y, &names);
    for (const std::string& name : names) {
        RValue v = Text(name);
        l->Add(&v);
        ReleaseValue(&v);
    }
}

// ---- slot lists of instances and sprites -------------------------------------------------------

void AppendSlotMaps(CDS_List* list, const sk::Skeleton* live, const sk::SkeletonData& data)
{
    // Appends one map per slot in data order, without clearing the list first.
    for (size_t i = 0; i < data.slots.size(); ++i) {
        const sk::SlotData& sd = data.slots[i];
        std::string attachment;
        // With a live skeleton the slot's current attachment is used, otherwise the setup
        // attachment. Both give "(none)" when there is none.
        if (live != nullptr)
            attachment = live->slots[i].attachment != nullptr ? live->slots[i].attachment->name : "(none)";
        else
            attachment = sd.attachment.empty() ? "(none)" : sd.attachment;
        const char* keys[3] = {"name", "bone", "attachment"};
        const char* strings[3] = {sd.name.c_str(), data.bones[size_t(sd.bone)].name.c_str(), attachment.c_str()};
        const double reals[3] = {0, 0, 0};
        // All three pairs are strings: the slot name, its bone's name found by index, and the
        // attachment.
        const int32_t map = DsMap_CreateFromPairs(3, keys, reals, strings);
        // The list stores the new map's id as a real.
        RValue v = Real(map);
        list->Add(&v);
    }
}

FN(skeleton_slot_data_instance)
{
    UNUSED;
    SetReal(&result, -1);
    // A null self returns -1 before State, so RequireInstanceContext is never reached for it.
    if (self == nullptr)
        return;
    CSkeletonInstance* s = State(self);
    const int32_t list = GetArgInt32(args, 0);
    CDS_List* l = DsListLookup(list);
    if (l == nullptr || s == nullptr)
        return;
    AppendSlotMaps(l, s->skeleton.get(), *s->data);
    SetReal(&result, 1);
}

// Sprite-level lists: the sprite's record and the list, or a raised error.
CDS_List* ListArgs(RValue* args, const char* name, CSkeletonSprite** record)
{
    // The sprite is checked before the list. A sprite without a skeleton raises an error naming
    // the member, even when the list is valid.
    const int32_t sprite = GetArgInt32(args, 0);
    const int32_t list = GetArgInt32(args, 1);
    *record = SkeletonOf(sprite);
    if (*record == nullptr)
        RaiseRuntimeError("%s: Sprite is not a Skeleton", name);
    return DsListLookup(list);
}

template <typename F>
void ListNames(RValue& result, RValue* args, const char* name, F each)
{
    // The result is -1 on every path, including after the names are added.
    SetReal(&result, -1);
    CSkeletonSprite* record;
    CDS_List* l = ListArgs(args, name, &record);
    if (l == nullptr)
        return;
    // Names are appended in data order, and the list is not cleared first.
    for (const std::string& text : each(*record->data)) {
        RValue v = Text(text);
        l->Add(&v);
        ReleaseValue(&v);
    }
}

// The names of a data list, in data order.
template <typename Items, typename Name>
std::vector<std::string> Names(const Items& items, Name name)
{
    std::vector<std::string> out;
    for (const auto& item : items)
        out.push_back(name(item));
    return out;
}

FN(skeleton_animation_list)
{
    UNUSED;
    // Animations and skins are reached through pointers, bones and slots by value. That is why the
    // name lambdas use -> for the first two and . for the others.
    ListNames(result, args, "skeleton_animation_list",
              [](const sk::SkeletonData& d) { return Names(d.animations, [](const auto& a) { return a->name; }); });
}
FN(skeleton_skin_list)
{
    UNUSED;
    ListNames(result, args, "skeleton_skin_list",
              [](const sk::SkeletonData& d) { return Names(d.skins, [](const auto& s) { return s->name; }); });
}
FN(skeleton_bone_list)
{
    UNUSED;
    ListNames(result, args, "skeleton_bone_list",
              [](const sk::SkeletonData& d) { return Names(d.bones, [](const auto& b) { return b.name; }); });
}
FN(skeleton_slot_list)
{
    UNUSED;
    ListNames(result, args, "skeleton_slot_list",
              [](const sk::SkeletonData& d) { return Names(d.slots, [](const auto& s) { return s.name; }); });
}
FN(skeleton_slot_data)
{
    UNUSED;
    SetReal(&result, -1);
    CSkeletonSprite* record;
    CDS_List* l = ListArgs(args, "skeleton_slot_map", &record);
    if (l == nullptr)
        return;
    // Passing no live skeleton makes every slot report its setup attachment.
    AppendSlotMaps(l, nullptr, *record->data);
    SetReal(&result, 1);
}

// ---- drawing ---------------------------------------------------------------------------------

// Reads the drawing members' common tail: frame or time, x, y, xscale,
// yscale, rotation, colour, alpha from argument 3 on.
struct DrawArgs {
    // Members are initialised in declaration order, which puts alpha ahead of colour.
    float t, x, y, xs, ys, rot, alpha;
    uint32_t colour;
    explicit DrawArgs(RValue* args)
        : t(GetArgFloat(args, 3)), x(GetArgFloat(args, 4)), y(GetArgFloat(args, 5)), xs(GetArgFloat(args, 6)),
          ys(GetArgFloat(args, 7)), rot(GetArgFloat(args, 8)), alpha(0), colour(0)
    {
        // Reading colour and then alpha in the body keeps the reads in argument order 9 then 10.
        // Reading them in the initialiser list would read alpha first.
        colour = uint32_t(GetArgInt32(args, 9));
        alpha = GetArgFloat(args, 10);
    }
};

// Null when the name was not given, otherwise the string's own text, which lives as long as s.
const char* NameOrNull(const std::string& s, bool given)
{
    return given ? s.c_str() : nullptr;
}

FN(draw_skeleton)
{
    UNUSED;
    SetReal(&result, -1);
    const int32_t index = GetArgInt32(args, 0);
    // A non-string animation or skin argument counts as not given.
    const bool hasAnim = (args[1].kind & KIND_MASK) == VALUE_STRING, hasSkin = (args[2].kind & KIND_MASK) == VALUE_STRING;
    const std::string anim = GetArgString(args, 1), skin = GetArgString(args, 2);
    const DrawArgs a(args);
    CSprite* sprite;
    CSkeletonSprite* record = SkeletonOf(index, &sprite);
    if (record == nullptr)
        return;
    // The calling instance is passed only when its own sprite is the one being drawn.
    CInstance* instance = self != nullptr && self->i_spriteindex == index ? self : nullptr;
    record->DrawWithAnimation(sprite, NameOrNull(anim, hasAnim && !anim.empty()),
                              NameOrNull(skin, hasSkin && !skin.empty()), a.colour, instance, a.t, a.x, a.y, a.xs,
                              a.ys, a.rot, a.alpha);
}

FN(draw_skeleton_time)
{
    UNUSED;
    SetReal(&result, -1);
    const int32_t index = GetArgInt32(args, 0);
    const std::string anim = GetArgString(args, 1), skin = GetArgString(args, 2);
    const DrawArgs a(args);
    CSprite* sprite;
    CSkeletonSprite* record = SkeletonOf(index, &sprite);
    if (record == nullptr)
        return;
    // Only emptiness decides whether a name is passed. Argument 3 is the time here.
    record->DrawAtTime(sprite, NameOrNull(anim, !anim.empty()), NameOrNull(skin, !skin.empty()), a.colour, a.t, a.x,
                       a.y, a.xs, a.ys, a.rot, a.alpha);
}

FN(draw_skeleton_instance)
{
    UNUSED;
    SetReal(&result, -1);
    const int32_t id = GetArgInt32(args, 0);
    const std::string anim = GetArgString(args, 1), skin = GetArgString(args, 2);
    const DrawArgs a(args);
    // A negative id is not looked up and takes the not-found message.
    CInstance* inst = id >= 0 ? InstanceIdMap_Find(id) : nullptr;
    if (inst == nullptr) {
        g_pConsole->Output("skeleton_draw_instance: could not find specified instance %d\n", id);
        return;
    }
    CSkeletonInstance* source = Skeleton_InstanceState(inst);
    if (source == nullptr) {
        g_pConsole->Output("skeleton_draw_instance: specified instance %d does not have skeleton data\n", id);
        return;
    }
    CSprite* sprite;
    CSkeletonSprite* record = SkeletonOf(inst->i_spriteindex, &sprite);
    if (record == nullptr)
        return;
    // A copy is posed and drawn; the instance's own state stays as it was.
    CSkeletonInstance copy(source->data);
    // The copy starts from the source's state, and the animation and skin are then changed only on
    // the copy.
    copy.CopyFrom(*source);
    if (!anim.empty())
        copy.SetAnimation(anim.c_str(), true, nullptr);
    if (!skin.empty())
        copy.SetSkinByName(skin.c_str());
    // No instance is passed, so the copy is posed only from the given time and transform.
    copy.Update(nullptr, sprite, a.t, a.x, a.y, a.xs, a.ys, a.rot);
    record->RenderSkeleton(*copy.skeleton, a.colour, a.alpha);
}

FN(draw_skeleton_collision)
{
    UNUSED;
    SetReal(&result, -1);
    const int32_t index = GetArgInt32(args, 0);
    const std::string anim = GetArgString(args, 1);
    const float frame = GetArgFloat(args, 2), x = GetArgFloat(args, 3), y = GetArgFloat(args, 4);
    const float xs = GetArgFloat(args, 5), ys = GetArgFloat(args, 6), rot = GetArgFloat(args, 7);
    GetArgInt32(args, 8);
    CSprite* sprite;
    CSkeletonSprite* record = SkeletonOf(index, &sprite);
    if (record == nullptr)
        return;
    // A fresh state built from the sprite's skeleton data, with no instance.
    CSkeletonInstance state(record->data.get());
    // An empty animation name passes null to SetAnimation.
    state.SetAnimation(anim.empty() ? nullptr : anim.c_str(), true, nullptr);
    state.Update(nullptr, sprite, frame, x, y, xs, ys, rot);
    record->DrawBounds(state.bounds);
}

FN(draw_enable_skeleton_blendmodes)
{
    UNUSED;
    // The result is -1 whichever value is set.
    SkeletonBlendModesEnabled = GetArgBool(args, 0);
    SetReal(&result, -1);
}

FN(draw_get_enable_skeleton_blendmodes)
{
    UNUSED;
    SetReal(&result, SkeletonBlendModesEnabled ? 1 : 0);
}

// ROW registers a member under its own name. ALIAS registers another name that points at an
// existing F_ function.
#define ROW(name, argc) {#name, F_##name, argc}
#define ALIAS(name, function, argc) {#name, F_##function, argc}

// Rows with -1 as the count are the members that branch on argc. The animation set, set_ext and
// get members, and the get_ext alias, read optional arguments.
const SkeletonBuiltinRow kRows[] = {
    ROW(skeleton_animation_set, -1), ROW(skeleton_animation_get, -1), ROW(skeleton_animation_mix, 3),
    ROW(skeleton_animation_set_ext, -1), ALIAS(skeleton_animation_get_ext, skeleton_animation_get, -1),
    ROW(skeleton_animation_get_duration, 1), ROW(skeleton_animation_get_frames, 1),
    ROW(skeleton_animation_clear, 1), ROW(skeleton_skin_set, 1), ROW(skeleton_skin_get, 0),
    ROW(skeleton_skin_create, 2), ROW(skeleton_attachment_set, 2), ROW(skeleton_attachment_get, 1),
    ROW(skeleton_attachment_create, 8), ROW(skeleton_attachment_create_colour, 10),
    ALIAS(skeleton_attachment_create_color, skeleton_attachment_create_colour, 10),
    ROW(skeleton_collision_draw_set, 1), ROW(skeleton_bone_data_get, 2), ROW(skeleton_bone_data_set, 2),
    ROW(skeleton_bone_state_get, 2), ROW(skeleton_bone_state_set, 2), ROW(draw_skeleton, 11),
    ROW(draw_skeleton_time, 11), ROW(draw_skeleton_instance, 11), ROW(draw_skeleton_collision, 9),
    ROW(draw_enable_skeleton_blendmodes, 1), ROW(draw_get_enable_skeleton_blendmodes, 0),
    ROW(skeleton_animation_list, 2), ROW(skeleton_skin_list, 2), ROW(skeleton_bone_list, 2),
    ROW(skeleton_slot_list, 2), ROW(skeleton_slot_data, 2), ROW(skeleton_slot_data_instance, 1),
    ROW(skeleton_slot_colour_set, 3), ALIAS(skeleton_slot_color_set, skeleton_slot_colour_set, 3),
    ROW(skeleton_slot_colour_get, 1), ALIAS(skeleton_slot_color_get, skeleton_slot_colour_get, 1),
    ROW(skeleton_slot_alpha_get, 1), ROW(skeleton_animation_get_frame, 1), ROW(skeleton_animation_set_frame, 2),
    ROW(skeleton_animation_is_looping, 1), ROW(skeleton_animation_is_finished, 1),
    ROW(skeleton_animation_get_position, 1), ROW(skeleton_animation_set_position, 2),
    ROW(skeleton_animation_get_event_frames, 2), ROW(skeleton_get_minmax, 0), ROW(skeleton_get_num_bounds, 0),
    ROW(skeleton_get_bounds, 1), ROW(skeleton_find_slot, 3),
};
// Counts every row, aliases included, so adding or removing a row also means changing this number.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 49, "the skeleton family has 49 members");

#undef ROW
#undef ALIAS

} // namespace

void RegisterSkeletonBuiltins()
{
    // Registers the rows in table order.
    for (const SkeletonBuiltinRow& row : kRows)
        RegisterBuiltin(row.name, row.function, row.argc);
}

const SkeletonBuiltinRow* SkeletonBuiltins_Table(int32_t* count)
{
    *count = int32_t(sizeof(kRows) / sizeof(kRows[0]));
    return kRows;
}
