// The asset members of the drawing family's texture rows: the textures and
// UV rectangles behind sprites, fonts and tile sets, and the two information
// structs of a sprite and a font. The handles and UV lists are the graphics
// core's (GraphicsBuiltins_TextureResult, GraphicsBuiltins_UVList); an entry
// is used only when the texture table knows it, whatever the asset holds.
#include "assets/Function_Texture_Info.h"

#include <cstring>
#include <string>

#include "assets/Background_Main.h"
#include "assets/Font_Main.h"
#include "assets/Function_Sprite_Draw.h"
#include "assets/Skeleton_Sprite.h"
#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "assets/Sprite_NineSlice.h"
#include "assets/skeleton/Skeleton_Kit.h"
#include "foundation/Support_Text.h"
#include "graphics/Function_Graphics.h"
#include "graphics/Function_Graphics_Members.h"
#include "graphics/Graphics_TextureTable.h"
#include "script/Code_Array.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/Function_Value.h"

using graphics_builtins::Failed;
using graphics_builtins::Need;

namespace {

// Runtime error texts for a sprite, font or tile-set index that names nothing; each is raised as
// it stands, with no function name in front.
const char* const kNoSpriteTexture = "Trying to get texture from non-existing sprite.";
const char* const kNoFontTexture = "trying to get texture from non-existing font";
const char* const kNoBackgroundTexture = "Trying to get texture from non-existing background.";
// Passed as the flags of every member added to the structs built here.
constexpr int32_t kMember = 7;  // an ordinary, writable, enumerable member

// A new generic struct; the caller stores it (AddObject, or as the result).
VXObjectBase* NewStruct()
{
    VXObjectBase* object = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    InitGenericObject(object);
    return object;
}

// The result's previous value is released before it is overwritten; flags 0 and kind object make
// the result a plain struct reference.
void ResultStruct(RValue& result, VXObjectBase* object)
{
    ReleaseValue(&result);
    result.pObj = object;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
}

// Appends a number / a string / a struct to an array value.
void AppendReal(RValue* array, double d)
{
    // A real holds nothing to release, so unlike AppendString no ReleaseValue follows the append.
    RValue v;
    SetReal(&v, d);
    ArrayAppendValue(array, &v);
}

void AppendString(RValue* array, const char* text)
{
    RValue v;
    MakeStringValue(&v, text);
    ArrayAppendValue(array, &v);
    // The local string value is released after the append, unlike the real and struct forms.
    ReleaseValue(&v);
}

void AppendStruct(RValue* array, VXObjectBase* object)
{
    // No release follows, as with reals; the struct pointer is stored in the value directly.
    RValue v;
    v.pObj = object;
    v.flags = 0;
    v.kind = VALUE_OBJECT;
    ArrayAppendValue(array, &v);
}

// Stores the array under the name and lets the building value go.
void AddArray(VXObjectBase* object, const char* name, RValue* array)
{
    object->AddValue(name, array, kMember);
    ReleaseValue(array);
}

RValue NewArray()
{
    // Each new array is tagged with g_CurrentArrayOwner before it is wrapped in a value with flags
    // 0 and kind array.
    RefDynamicArrayOfRValue* array = CreateArray();
    array->m_owner = g_CurrentArrayOwner;
    RValue v;
    v.pArray = array;
    v.flags = 0;
    v.kind = VALUE_ARRAY;
    return v;
}

// Turns a texture handle into a page entry through the texture table; every caller treats a null
// result as no entry.
const TPageEntry* KnownEntry(int64_t handle)
{
    return TPageEntry_FromValue(handle);
}

// ---- sprites ----------------------------------------------------------------------------------

// Reads the sprite, then the sub-image (below 0: the instance's image,
// floored); null after the missing-sprite message.
CSprite* SpriteAndFrame(CInstance* self, RValue* args, int32_t* frame)
{
    // The index is read first and the sub-image only if the index was accepted; the sprite is
    // looked up only after both, so a refused argument raises no missing-sprite message.
    const int32_t index = GetArgInt32(args, 0);
    if (Failed() || !Sprite_WholeFrameArg(self, args, frame))
        return nullptr;
    CSprite* sprite = GetSprite(index);
    if (sprite == nullptr)
        RaiseRuntimeErrorText(kNoSpriteTexture);
    return sprite;
}

GRAPHICS_BUILTIN(sprite_get_texture)
{
    // Two arguments: the sprite and the sub-image.
    if (!Need(argc, 2))
        return;
    int32_t frame = 0;
    CSprite* sprite = SpriteAndFrame(self, args, &frame);
    if (sprite == nullptr)
        return;
    // Kinds 1 and 2 have no per-frame texture; the result is set to -1 before the error, so it
    // holds a number either way.
    if (sprite->kind == 1 || sprite->kind == 2) {
        SetResultReal(result, -1);
        RaiseRuntimeError("sprite_get_texture: not supported for %s", sprite->kind == 1 ? "vector sprites"
                                                                                         : "skeleton based sprites");
        return;
    }
    GraphicsBuiltins_TextureResult(result, sprite->GetFrameTexture(frame));
}

GRAPHICS_BUILTIN(sprite_get_uvs)
{
    if (!Need(argc, 2))
        return;
    int32_t frame = 0;
    CSprite* sprite = SpriteAndFrame(self, args, &frame);
    if (sprite == nullptr)
        return;
    // Only kind 0 has page entries per frame, so every other kind stops here.
    if (sprite->kind != 0) {
        // The one message for every kind that is not a bitmap.
        RaiseRuntimeErrorText("sprite_get_uvs: not supported for vector sprites");
        return;
    }
    const TPageEntry* entry = nullptr;
    if (sprite->frameCount > 0 && !sprite->frames.empty()) {
        // The sub-image wraps into the frame range, negatives included: with 4 frames, frame 9
        // gives 1 and frame -1 gives -1 % 4 = -1, then 3.
        int32_t k = frame % sprite->frameCount;
        if (k < 0)
            k += sprite->frameCount;
        // A frames list shorter than frameCount leaves the entry null rather than reading past its
        // end.
        if (size_t(k) < sprite->frames.size())
            entry = KnownEntry(int64_t(reinterpret_cast<intptr_t>(sprite->frames[size_t(k)])));
    }
    GraphicsBuiltins_UVList(result, entry);
}

void AddBones(VXObjectBase* info, const sk::SkeletonData& data)
{
    // Each bone struct is appended to the array first and filled afterwards.
    RValue bones = NewArray();
    for (const sk::BoneData& b : data.bones) {
        VXObjectBase* bone = NewStruct();
        AppendStruct(&bones, bone);
        // A negative or out-of-range parent index marks a root bone: its parent member is
        // undefined instead of a name.
        if (b.parent >= 0 && size_t(b.parent) < data.bones.size())
            bone->AddString("parent", data.bones[size_t(b.parent)].name.c_str(), kMember);
        else {
            RValue undefined;
            SetUndefined(&undefined);
            bone->AddValue("parent", &undefined, kMember);
        }
        bone->AddString("name", b.name.c_str(), kMember);
        bone->AddReal("index", b.index, kMember);
        bone->AddReal("length", b.length, kMember);
        bone->AddReal("x", b.x, kMember);
        bone->AddReal("y", b.y, kMember);
        bone->AddReal("rotation", b.rotation, kMember);
        bone->AddReal("scale_x", b.scaleX, kMember);
        bone->AddReal("scale_y", b.scaleY, kMember);
        bone->AddReal("shear_x", b.shearX, kMember);
        bone->AddReal("shear_y", b.shearY, kMember);
        // The inherit setting is stored as its enum number under transform_mode.
        bone->AddReal("transform_mode", double(int(b.inherit)), kMember);
    }
    AddArray(info, "bones", &bones);
}

void AddSlots(VXObjectBase* info, const sk::SkeletonData& data)
{
    RValue slots = NewArray();
    for (const sk::SlotData& s : data.slots) {
        VXObjectBase* slot = NewStruct();
        AppendStruct(&slots, slot);
        slot->AddString("name", s.name.c_str(), kMember);
        slot->AddReal("index", s.index, kMember);
        // An out-of-range bone index gives the string "(none)", not undefined as for a bone's
        // parent.
        const bool hasBone = s.bone >= 0 && size_t(s.bone) < data.bones.size();
        slot->AddString("bone", hasBone ? data.bones[size_t(s.bone)].name.c_str() : "(none)", kMember);
        slot->AddString("attachment", s.attachment.c_str(), kMember);
        slot->AddReal("red", s.colour.r, kMember);
        slot->AddReal("green", s.colour.g, kMember);
        slot->AddReal("blue", s.colour.b, kMember);
        slot->AddReal("alpha", s.colour.a, kMember);
        slot->AddReal("blend_mode", double(int(s.blend)), kMember);
        // The dark colour members exist only on slots that have a dark colour; other slot structs
        // lack them entirely.
        if (s.hasDark) {
            slot->AddReal("dark_red", s.dark.r, kMember);
            slot->AddReal("dark_green", s.dark.g, kMember);
            slot->AddReal("dark_blue", s.dark.b, kMember);
            slot->AddReal("dark_alpha", s.dark.a, kMember);
        }
    }
    AddArray(info, "slots", &slots);
}

void AddSkeletonInfo(VXObjectBase* info, const CSkeletonSprite& skeleton)
{
    // The atlas page count and the texture of each page come from the skeleton sprite itself, even
    // when it has no skeleton data.
    const int pages = skeleton.GetAtlasPageCount();
    info->AddReal("num_atlas", pages, kMember);
    RValue textures = NewArray();
    for (int n = 0; n < pages; ++n)
        AppendReal(&textures, skeleton.GetAtlasPageTexture(n));
    AddArray(info, "atlas_textures", &textures);
    info->AddBool("premultiplied", skeleton.premultiplied ? 1 : 0, kMember);
    // Without skeleton data the struct ends with the atlas members and premultiplied;
    // animation_names, skin_names, bones and slots are absent.
    if (skeleton.data == nullptr)
        return;
    RValue animations = NewArray();
    for (const auto& a : skeleton.data->animations)
        AppendString(&animations, a->name.c_str());
    AddArray(info, "animation_names", &animations);
    RValue skins = NewArray();
    for (const auto& s : skeleton.data->skins)
        AppendString(&skins, s->name.c_str());
    AddArray(info, "skin_names", &skins);
    AddBones(info, *skeleton.data);
    AddSlots(info, *skeleton.data);
}

void AddFrames(VXObjectBase* info, const CSprite& sprite)
{
    RValue frames = NewArray();
    // One struct per sub-image, counted by frameCount, not by the length of the frames list.
    for (int32_t n = 0; n < sprite.frameCount; ++n) {
        VXObjectBase* frame = NewStruct();
        AppendStruct(&frames, frame);
        // A frame past the end of the list, a null entry or one the texture table does not know
        // reads from an all-zero entry instead.
        const TPageEntry* e = size_t(n) < sprite.frames.size() ? sprite.frames[size_t(n)] : nullptr;
        // Built inside the loop, so the pointer comparison below tells each replaced frame apart.
        const TPageEntry zero{};
        if (e == nullptr || !TPageEntry_IsKnown(e))
            e = &zero;
        frame->AddReal("x", e->x, kMember);
        frame->AddReal("y", e->y, kMember);
        frame->AddReal("w", e->w, kMember);
        frame->AddReal("h", e->h, kMember);
        frame->AddReal("x_offset", e->xOffset, kMember);
        frame->AddReal("y_offset", e->yOffset, kMember);
        frame->AddReal("crop_width", e->cropWidth, kMember);
        frame->AddReal("crop_height", e->cropHeight, kMember);
        frame->AddReal("original_width", e->frameWidth, kMember);
        frame->AddReal("original_height", e->frameHeight, kMember);
        // A frame read from the zero entry reports texture -1 rather than the zero entry's id.
        frame->AddReal("texture", e == &zero ? -1.0 : double(e->textureId), kMember);
    }
    AddArray(info, "frames", &frames);
}

// The asset the one argument names (looked up by find) with a new struct,
// already the result, for its details; null, the result left alone, when
// the argument is missing or wrong or names nothing.
template <typename Asset>
Asset* InfoFor(RValue& result, int argc, RValue* args, Asset* (*find)(int32_t), VXObjectBase** info)
{
    if (!Need(argc, 1))
        return nullptr;
    // No error is raised here for an unknown asset; the result simply stays as it was.
    const int32_t index = GetArgInt32(args, 0);
    if (Failed())
        return nullptr;
    Asset* asset = find(index);
    if (asset == nullptr)
        return nullptr;
    *info = NewStruct();
    // The struct becomes the result before any member is added, and the caller fills it through
    // the returned pointer.
    ResultStruct(result, *info);
    return asset;
}

GRAPHICS_BUILTIN(sprite_get_info)
{
    VXObjectBase* info = nullptr;
    CSprite* sprite = InfoFor(result, argc, args, GetSprite, &info);
    if (sprite == nullptr)
        return;
    info->AddReal("width", sprite->width, kMember);
    info->AddReal("height", sprite->height, kMember);
    info->AddReal("xoffset", sprite->originX, kMember);
    info->AddReal("yoffset", sprite->originY, kMember);
    info->AddBool("transparent", sprite->transparent ? 1 : 0, kMember);
    info->AddBool("smooth", sprite->smooth ? 1 : 0, kMember);
    info->AddBool("preload", sprite->preload ? 1 : 0, kMember);
    info->AddReal("type", sprite->kind, kMember);
    info->AddReal("bbox_left", sprite->bboxLeft, kMember);
    info->AddReal("bbox_top", sprite->bboxTop, kMember);
    info->AddReal("bbox_right", sprite->bboxRight, kMember);
    info->AddReal("bbox_bottom", sprite->bboxBottom, kMember);
    info->AddString("name", sprite->name != nullptr ? sprite->name : "", kMember);
    info->AddReal("num_subimages", sprite->frameCount, kMember);
    // Playback speed and its type are reported only when sequenceOffset is nonzero; otherwise both
    // are -1.
    const bool sequence = sprite->sequenceOffset != 0;
    info->AddReal("frame_speed", sequence ? double(sprite->playbackSpeed) : -1.0, kMember);
    info->AddReal("frame_type", sequence ? double(sprite->speedType) : -1.0, kMember);
    info->AddBool("use_mask", sprite->precise ? 1 : 0, kMember);
    info->AddBool("rotated_bounds", sprite->rotatedBounds ? 1 : 0, kMember);
    // Built masks are counted when there are any; otherwise the stored mask count is reported.
    const size_t masks = !sprite->builtMasks.empty() ? sprite->builtMasks.size() : size_t(sprite->storedMaskCount);
    info->AddReal("num_masks", double(masks), kMember);
    // Kind 2 with a skeleton gets skeleton members and kind 0 gets frames; any other case, kind 2
    // without a skeleton included, gets neither.
    if (sprite->kind == 2 && sprite->skeleton != nullptr)
        AddSkeletonInfo(info, *sprite->skeleton);
    else if (sprite->kind == 0)
        AddFrames(info, *sprite);
    // The nine-slice member is always present: the object when the sprite has one, undefined
    // otherwise.
    if (sprite->NineSlice() != nullptr)
        info->AddObject("nineslice", sprite->NineSlice(), kMember);
    else {
        RValue undefined;
        SetUndefined(&undefined);
        info->AddValue("nineslice", &undefined, kMember);
    }
}

// ---- fonts ------------------------------------------------------------------------------------

CFontKL* FontArg(RValue* args)
{
    const int32_t index = GetArgInt32(args, 0);
    if (Failed())
        return nullptr;
    // Font_Exists is asked before Font_Get, so an unknown index raises the missing-font message
    // and returns null for the caller to test.
    CFontKL* font = Font_Exists(index) ? Font_Get(index) : nullptr;
    if (font == nullptr)
        RaiseRuntimeErrorText(kNoFontTexture);
    return font;
}

GRAPHICS_BUILTIN(font_get_texture)
{
    if (!Need(argc, 1))
        return;
    if (CFontKL* font = FontArg(args))
        GraphicsBuiltins_TextureResult(result, font->GetTexture());
}

GRAPHICS_BUILTIN(font_get_uvs)
{
    if (!Need(argc, 1))
        return;
    if (CFontKL* font = FontArg(args))
        GraphicsBuiltins_UVList(result, KnownEntry(font->GetTexture()), 4);
}

GRAPHICS_BUILTIN(font_cache_glyph)
{
    if (!Need(argc, 2))
        return;
    CFontKL* font = FontArg(args);
    if (font == nullptr)
        return;
    // The code point is read only after the font, so a missing font is reported before a bad
    // second argument.
    const int32_t code = GetArgInt32(args, 1);
    if (Failed())
        return;
    // A font without this glyph leaves the result as it was and raises nothing.
    const CFontGlyph* glyph = font->GetGlyph(uint32_t(code));
    if (glyph == nullptr)
        return;
    const TPageEntry* entry = KnownEntry(font->GetTexture());
    VXObjectBase* place = NewStruct();
    ResultStruct(result, place);
    // Glyph positions are moved by the page entry's position when the texture is known: glyph x 10
    // on an entry at x 256 gives 266.
    place->AddReal("x", glyph->x + (entry != nullptr ? entry->x : 0), kMember);
    place->AddReal("y", glyph->y + (entry != nullptr ? entry->y : 0), kMember);
}

GRAPHICS_BUILTIN(font_get_info)
{
    VXObjectBase* info = nullptr;
    // Unlike FontArg, no Font_Exists check and no message: a null from Font_Get just leaves the
    // result alone.
    CFontKL* font = InfoFor(result, argc, args, Font_Get, &info);
    if (font == nullptr)
        return;
    const TPageEntry* entry = KnownEntry(font->GetTexture());
    info->AddReal("ascenderOffset", font->ascenderOffset, kMember);
    info->AddReal("ascender", font->ascender, kMember);
    info->AddReal("size", font->size, kMember);
    info->AddReal("spriteIndex", font->spriteIndex, kMember);
    // The texture id comes from the page entry when the table knows the font's texture, else from
    // the font's own textureId.
    info->AddReal("texture", entry != nullptr ? entry->textureId : font->textureId, kMember);
    info->AddString("name", font->GetFontName(), kMember);
    info->AddBool("bold", font->bold ? 1 : 0, kMember);
    info->AddBool("italic", font->italic ? 1 : 0, kMember);
    VXObjectBase* glyphs = NewStruct();
    info->AddObject("glyphs", glyphs, kMember);
    // The page offset is worked out once for all glyphs; 0 when there is no known entry.
    const int32_t entryX = entry != nullptr ? entry->x : 0, entryY = entry != nullptr ? entry->y : 0;
    for (const CFontGlyph* g : font->glyphs) {
        // Five zeroed bytes hold a code point of up to four UTF-8 bytes and still end in a zero,
        // giving the glyph's member name.
        char key[5] = {};
        Utf8Encode(key, g->codePoint);
        VXObjectBase* glyph = NewStruct();
        glyphs->AddObject(key, glyph, kMember);
        // A sprite font's glyph gets only the char member; position, size and kerning are skipped.
        if (font->spriteIndex >= 0) {
            // A sprite font's record keeps its character in the width field.
            glyph->AddReal("char", g->width, kMember);
            continue;
        }
        glyph->AddReal("char", g->codePoint, kMember);
        glyph->AddReal("x", g->x + entryX, kMember);
        glyph->AddReal("y", g->y + entryY, kMember);
        glyph->AddReal("w", g->width, kMember);
        glyph->AddReal("h", g->height, kMember);
        glyph->AddReal("shift", g->shift, kMember);
        glyph->AddReal("offset", g->offset, kMember);
        if (g->kerningCount > 0) {
            // The pairs follow the record, as the loader checked them.
            const uint8_t* pairs = reinterpret_cast<const uint8_t*>(g) + sizeof(CFontGlyph);
            RValue kerning = NewArray();
            for (int32_t k = 0; k < g->kerningCount; ++k) {
                uint16_t other = 0;
                int16_t amount = 0;
                std::memcpy(&other, pairs + 4 * k, 2);
                std::memcpy(&amount, pairs + 4 * k + 2, 2);
                AppendReal(&kerning, other);
                AppendReal(&kerning, amount);
            }
            AddArray(glyph, "kerning", &kerning);
        }
    }
}

} // namespace

// ---- tile sets (registered with the layer members) ---------------------------------------------

namespace {

const CBackground* TilesetArg(RValue* args)
{
    const int32_t index = GetArgInt32(args, 0);
    if (Failed())
        return nullptr;
    // Background_Exists is checked first, so Background_Get is asked only for a tile set that
    // exists.
    if (!Background_Exists(index)) {
        RaiseRuntimeErrorText(kNoBackgroundTexture);
        return nullptr;
    }
    return Background_Get(index);
}

} // namespace

GRAPHICS_BUILTIN(tileset_get_texture)
{
    if (!Need(argc, 1))
        return;
    if (const CBackground* tileset = TilesetArg(args))
        GraphicsBuiltins_TextureResult(result, tileset->GetTexture());
}

GRAPHICS_BUILTIN(tileset_get_uvs)
{
    if (!Need(argc, 1))
        return;
    if (const CBackground* tileset = TilesetArg(args))
        GraphicsBuiltins_UVList(result, KnownEntry(tileset->GetTexture()));
}

void TextureInfo_ProvideBuiltins()
{
    // Only the name and function of each entry reach GraphicsBuiltins_Provide; the tile-set
    // members are not in this table.
    const BuiltinEntry members[] = {
        {"sprite_get_uvs", F_sprite_get_uvs, 2},     {"font_get_uvs", F_font_get_uvs, 2},
        {"font_get_info", F_font_get_info, 1},       {"font_cache_glyph", F_font_cache_glyph, 2},
        {"sprite_get_texture", F_sprite_get_texture, 2}, {"sprite_get_info", F_sprite_get_info, 1},
        {"font_get_texture", F_font_get_texture, 1},
    };
    for (const BuiltinEntry& m : members)
        GraphicsBuiltins_Provide(m.name, m.function);
}
