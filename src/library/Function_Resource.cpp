// The resource family: the lookup of any asset by name, and the built-ins
// over sprites, fonts, textures, scripts, paths, timelines, objects, rooms,
// sequences, effects and tags, registered in one fixed order. The font
// members live in Function_Resource_Font.cpp and the tag members in the
// sequence module; the path, script, timeline and object members in
// Function_Resource_World.cpp, found by name. The rows whose members are not
// built yet keep their places with a built-in that raises an error naming
// itself.
#include "library/Function_Resource.h"

#include <cstring>
#include <iterator>

#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "assets/Sprite_NineSlice.h"
#include "script/Code_BuiltinChecked.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "foundation/Support_Bytes.h"
#include "graphics/Graphics_TextureLoader.h"
#include "sequence/Asset_Lookup.h"
#include "world/Instance_Class.h"
#include "world/World_Seams.h"
#include "world/World_Step.h"
#include "sequence/Sequence.h"
#include "sequence/Sequence_Playback.h"
#include "vm/Code_Function.h"

namespace {

// Defines F_<name> with the shared built-in signature, so the rows below can refer to each member
// as F_##name; every parameter is marked maybe_unused because most members ignore self, other and
// argc.
#define RESOURCE_BUILTIN(name) \
    void F_##name([[maybe_unused]] RValue& result, [[maybe_unused]] CInstance* self, \
                  [[maybe_unused]] CInstance* other, [[maybe_unused]] int argc, [[maybe_unused]] RValue* args)

// ---- lookup ------------------------------------------------------------------------------------

RESOURCE_BUILTIN(asset_get_index)
{
    // The index the search returns is the result; the type written through the pointer is not used
    // here.
    int32_t type = -1;
    SetResultReal(result, double(FindAssetByName(GetArgString(args, 0), &type)));
}

// Runs the same name search as asset_get_index but reports the type and drops the returned index.
RESOURCE_BUILTIN(asset_get_type)
{
    // -1 is what gets reported if the search leaves the type unwritten.
    int32_t type = -1;
    FindAssetByName(GetArgString(args, 0), &type);
    SetResultReal(result, double(type));
}

// ---- sprite getters -------------------------------------------------------------------------------

// The sprite of argument 0, null (with the result at -1) when missing.
const CSprite* SpriteArg(RValue& result, RValue* args)
{
    // The result is set to -1 before the lookup, so a caller that returns on null answers -1, and
    // a caller that finds the sprite overwrites it.
    SetResultReal(result, -1.0);
    return GetSprite(GetArgInt32(args, 0));
}

RESOURCE_BUILTIN(sprite_exists)
{
    SetResultBool(result, SpriteExists(GetArgInt32(args, 0)));
}

// The old result is released before it is overwritten with the name string.
RESOURCE_BUILTIN(sprite_get_name)
{
    ReleaseValue(&result);
    SetStringValue(&result, Sprite_GetName(GetArgInt32(args, 0)));
}

// The getters of one integer field; box edges are truncated towards zero.
template <int32_t Field>
void SpriteField(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // This one null test covers all ten field getters, which leaves the -1 that SpriteArg stored.
    const CSprite* s = SpriteArg(result, args);
    if (s == nullptr)
        return;
    double value = 0.0;
    // Field is a template constant, so each FIELD row's instantiation keeps a single case; for
    // example, sprite_get_bbox_right is built with 7 and reads bboxRight.
    switch (Field) {
    case 0: value = s->frameCount; break;
    case 1: value = s->width; break;
    case 2: value = s->height; break;
    case 3: value = s->originX; break;
    case 4: value = s->originY; break;
    case 5: value = s->bboxMode; break;
    // The cast through int32_t truncates each edge before it becomes a double, so 3.7 gives 3 and
    // -2.5 gives -2.
    case 6: value = int32_t(s->bboxLeft); break;
    case 7: value = int32_t(s->bboxRight); break;
    case 8: value = int32_t(s->bboxTop); break;
    // Field 9 lands here, as would any value above 8.
    default: value = int32_t(s->bboxBottom); break;
    }
    SetResultReal(result, value);
}

// The cache-size settings and the texture-page query have fixed answers.
RESOURCE_BUILTIN(fixed_zero)
{
    // Four rows share this body even though they register different argument counts, because no
    // argument is read.
    SetResultReal(result, 0.0);
}

// ---- sprite setters and editors --------------------------------------------------------------------

} // namespace

// Walks the active list and then the deactivated list through m_pNextInRoom, and compares each
// instance's sprite index with the given one.
void Resource_MarkSpriteInstances(int32_t sprite)
{
    // With no current room there are no instances to mark.
    if (g_pCurrentRoom == nullptr)
        return;
    for (CInstance* head : {g_pCurrentRoom->ActiveHead(), g_pCurrentRoom->DeactivatedHead()})
        for (CInstance* i = head; i != nullptr; i = i->m_pNextInRoom)
            if (i->i_spriteindex == sprite) {
                // Each matching instance gets both the dirty-box flag and a mark in the collision
                // tree.
                i->m_instFlags |= IF_BBOX_DIRTY;
                CollisionTree_MarkDirty(i);
            }
}

namespace {

// The result stays -1 in every case, including success.
RESOURCE_BUILTIN(sprite_set_offset)
{
    SetResultReal(result, -1.0);
    const int32_t index = GetArgInt32(args, 0);
    CSprite* s = GetSprite(index);
    if (s == nullptr)
        return;
    s->originX = GetArgInt32(args, 1);
    s->originY = GetArgInt32(args, 2);
    // Called after both origins are stored, so the cull radius is computed from the new offset.
    s->ComputeCullRadius();
    // Instances are matched by sprite index, so index is kept separate from the pointer.
    Resource_MarkSpriteInstances(index);
}

RESOURCE_BUILTIN(sprite_set_bbox_mode)
{
    SetResultReal(result, -1.0);
    const int32_t index = GetArgInt32(args, 0);
    if (CSprite* s = GetSprite(index)) {
        s->SetBBoxMode(GetArgInt32(args, 1));
        Resource_MarkSpriteInstances(index);
    }
}

RESOURCE_BUILTIN(sprite_set_bbox)
{
    SetResultReal(result, -1.0);
    const int32_t index = GetArgInt32(args, 0);
    if (CSprite* s = GetSprite(index)) {
        // Arguments 1 to 4 are packed in order into the four-element box that SetManualBBox takes.
        const float box[4] = {GetArgFloat(args, 1), GetArgFloat(args, 2), GetArgFloat(args, 3), GetArgFloat(args, 4)};
        // Only a manual box changes; the instances are marked in every mode.
        s->SetManualBBox(box);
        Resource_MarkSpriteInstances(index);
    }
}

// The result stays -1 whether the copy happens, an error is raised, or a sprite is missing.
RESOURCE_BUILTIN(sprite_set_alpha_from_sprite)
{
    SetResultReal(result, -1.0);
    CSprite* destination = GetSprite(GetArgInt32(args, 0));
    const CSprite* source = GetSprite(GetArgInt32(args, 1));
    if (destination == nullptr || source == nullptr)
        return;
    // The destination is tested before the source, so when both are vector sprites the message
    // names the sprite to change.
    if (destination->kind == 1)
        RaiseRuntimeError("sprite_set_alpha_from_sprite: not supported with vector sprites - sprite to change is a "
                          "vector sprite");
    else if (source->kind == 1)
        RaiseRuntimeError("sprite_set_alpha_from_sprite: not supported with vector sprites - sprite to derive "
                          "transparency from is a vector sprite");
    else
        Sprite_SetAlphaFromSprite(destination, source);
}

// A missing index answers -1; otherwise the answer is Sprite_Delete's boolean.
RESOURCE_BUILTIN(sprite_delete)
{
    const int32_t index = GetArgInt32(args, 0);
    SetResultReal(result, -1.0);
    if (SpriteExists(index))
        SetResultBool(result, Sprite_Delete(index));
}

RESOURCE_BUILTIN(sprite_duplicate)
{
    // The index is read separately because Sprite_Duplicate takes the index, while SpriteArg only
    // hands back the pointer.
    const int32_t index = GetArgInt32(args, 0);
    const CSprite* s = SpriteArg(result, args);
    if (s == nullptr)
        return;
    // Kind 2 is tested before kind 1, and any other kind goes on to duplicate, whose new index
    // replaces the -1.
    if (s->kind == 2)
        RaiseRuntimeError("sprite_duplicate: not supported for skeleton based sprites");
    else if (s->kind == 1)
        RaiseRuntimeError("sprite_duplicate: not supported for vector sprites");
    else
        SetResultReal(result, Sprite_Duplicate(index));
}

// The kind tests of sprite_assign and sprite_merge, in their order; false
// after raising.
bool CopyKindsAllowed(const char* name, const char* verb, const CSprite* destination, const CSprite* source)
{
    // A missing sprite on either side raises one message formatted with the verb, for example
    // "Cannot merge to or from non-existing sprite".
    if (destination == nullptr || source == nullptr) {
        RaiseRuntimeError("Cannot %s to or from non-existing sprite", verb);
        return false;
    }
    // The table fixes the order of the tests: vector destination, vector source, skeleton
    // destination, skeleton source.
    const struct {
        const CSprite* sprite;
        int32_t kind;
        const char* text;
    } tests[] = {
        {destination, 1, "%s: not supported for vector sprites - destination sprite is a vector sprite"},
        {source, 1, "%s: not supported for vector sprites - source sprite is a vector sprite"},
        {destination, 2, "%s: not supported for skeleton based sprites - destination sprite is a skeleton sprite"},
        {source, 2, "%s: not supported for skeleton based sprites - source sprite is a skeleton sprite"},
    };
    // Only the first matching test raises, so a vector destination with a skeleton source reports
    // the first row.
    for (const auto& test : tests)
        if (test.sprite->kind == test.kind) {
            // Each text is formatted with the member name, for example "sprite_assign: not
            // supported for vector sprites - source sprite is a vector sprite".
            RaiseRuntimeError(test.text, name);
            return false;
        }
    return true;
}

RESOURCE_BUILTIN(sprite_assign)
{
    SetResultReal(result, -1.0);
    const int32_t destination = GetArgInt32(args, 0), source = GetArgInt32(args, 1);
    // Short-circuit evaluation means Sprite_Assign runs only when the kinds pass, and only its
    // false return raises the general error.
    if (CopyKindsAllowed("sprite_assign", "assign", GetSprite(destination), GetSprite(source)) &&
        !Sprite_Assign(destination, source))
        RaiseRuntimeError("Error assigning a sprite.");
}

// The result stays -1 after a merge, because Sprite_Merge's outcome is not reported.
RESOURCE_BUILTIN(sprite_merge)
{
    SetResultReal(result, -1.0);
    CSprite* destination = GetSprite(GetArgInt32(args, 0));
    const CSprite* source = GetSprite(GetArgInt32(args, 1));
    if (CopyKindsAllowed("sprite_merge", "merge", destination, source))
        Sprite_Merge(destination, source);
}

// ---- playback speed ----------------------------------------------------------------------------------

// The sprite of argument 0, or null after the not-found line.
CSprite* SpeedSprite(RValue& result, RValue* args)
{
    // Unlike SpriteArg, this also prints a not-found line to the console before returning null.
    SetResultReal(result, -1.0);
    const int32_t index = GetArgInt32(args, 0);
    CSprite* s = GetSprite(index);
    if (s == nullptr)
        ConsolePrintf("Sprite id %d not found\n", index);
    return s;
}

RESOURCE_BUILTIN(sprite_set_speed)
{
    // The speed and type are stored on the sprite first, and the same values are then passed to
    // the sprite's sequence.
    if (CSprite* s = SpeedSprite(result, args)) {
        s->playbackSpeed = GetArgFloat(args, 1);
        s->speedType = GetArgInt32(args, 2);
        SpriteSequence_SetSpeed(s, s->playbackSpeed, s->speedType);
    }
}

// A sprite's sequence, when it has one, answers for its playback.
RESOURCE_BUILTIN(sprite_get_speed)
{
    // The sprite's own fields are the defaults; if SpriteSequence_GetSpeed writes through the
    // pointers, its values are the ones returned.
    if (const CSprite* s = SpeedSprite(result, args)) {
        float speed = s->playbackSpeed;
        int32_t type = s->speedType;
        SpriteSequence_GetSpeed(s, &speed, &type);
        SetResultReal(result, speed);
    }
}

RESOURCE_BUILTIN(sprite_get_speed_type)
{
    // Same lookup as sprite_get_speed, but the type is reported instead of the speed.
    if (const CSprite* s = SpeedSprite(result, args)) {
        float speed = s->playbackSpeed;
        int32_t type = s->speedType;
        SpriteSequence_GetSpeed(s, &speed, &type);
        SetResultReal(result, type);
    }
}

// ---- texture groups ------------------------------------------------------------------------------

// Which list texturegroup_get_ reads.
enum GroupList { LIST_TEXTURES, LIST_SPRITES, LIST_FONTS, LIST_TILESETS };

// kNames is indexed by List, so the enum order and the name order must stay in step.
template <GroupList List>
void GroupListOf(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    static const char* const kNames[] = {"texturegroup_get_textures", "texturegroup_get_sprites",
                                         "texturegroup_get_fonts", "texturegroup_get_tilesets"};
    // Exactly one argument is accepted, and any other count raises with this getter's own name.
    if (argc != 1) {
        RaiseRuntimeError("%s() - needs the name of the texture group", kNames[List]);
        return;
    }
    // The result becomes an empty array before the lookup, so a non-string or unknown name answers
    // an empty array rather than -1.
    RefDynamicArrayOfRValue* array = SetResultNewArray(result);
    int index = -1;
    // A non-string argument skips the lookup entirely.
    const char* name = ValueKind(args[0]) == VALUE_STRING ? GetArgString(args, 0) : nullptr;
    const TextureGroup* group = name != nullptr ? TextureGroup_FindByName(name, &index) : nullptr;
    if (group == nullptr)
        return;
    int32_t count = 0;
    const uint8_t* entries = nullptr;
    // Textures come from an id array; the other three lists are byte arrays holding 32-bit values.
    switch (List) {
    case LIST_TEXTURES: count = group->textureCount; break;
    case LIST_SPRITES: count = group->spriteCount, entries = group->sprites; break;
    case LIST_FONTS: count = group->fontCount, entries = group->fonts; break;
    default: count = group->tilesetCount, entries = group->tilesets; break;
    }
    // Entry i is read at byte offset 4*i, so i = 2 reads bytes 8 to 11 through Bytes_LoadU32 and
    // needs no aligned pointer.
    for (int32_t i = 0; i < count; ++i) {
        RValue item{};
        // When the source array is null, each slot is -1, so the array still holds count items.
        if (List == LIST_TEXTURES)
            SetReal(&item, group->textureIds != nullptr ? group->textureIds[i] : -1);
        else
            SetReal(&item, entries != nullptr ? int32_t(Bytes_LoadU32(entries + 4 * size_t(i))) : -1);
        Array_Push(array, &item);
    }
}

// The group named by argument 0 of name(); -1 (no message) for a
// non-string, -1 with the not-found line for an unknown name.
int GroupArg(RValue& result, RValue* args)
{
    // -1 is the answer for every failure path, and callers replace it only on success.
    SetResultReal(result, -1.0);
    if (ValueKind(args[0]) != VALUE_STRING)
        return -1;
    const char* name = GetArgString(args, 0);
    int index = -1;
    if (TextureGroup_FindByName(name, &index) == nullptr) {
        // The message names texturegroup_load even when texturegroup_unload or
        // texturegroup_get_status called this.
        ConsolePrintf("texturegroup_load(): Texture group %s not found\n", name);
        return -1;
    }
    return index;
}

// The row registers a variable count (-1), so the minimum of one argument is checked here.
RESOURCE_BUILTIN(texturegroup_load)
{
    if (argc < 1) {
        RaiseRuntimeError("incorrect number of arguments to texturegroup_load");
        return;
    }
    const int group = GroupArg(result, args);
    // With only the name given, prefetch defaults to true.
    const bool prefetch = argc > 1 ? GetArgBool(args, 1) : true;
    // Success answers 0; a failed load or an unknown group leaves the -1 from GroupArg.
    if (group >= 0 && TextureLoadManager_LoadGroup(group, prefetch, TextureLoadManager_AsyncAllowed()))
        SetResultReal(result, 0.0);
}

RESOURCE_BUILTIN(texturegroup_unload)
{
    const int group = GroupArg(result, args);
    if (group >= 0 && TextureLoadManager_UnloadGroup(group))
        SetResultReal(result, 0.0);
}

// An unknown group keeps -1 and prints the not-found line.
RESOURCE_BUILTIN(texturegroup_get_status)
{
    const int group = GroupArg(result, args);
    if (group < 0)
        return;
    const int status = TextureGroup_GetStatus(group);
    // A negative status prints a line but is still returned as the result.
    if (status < 0)
        ConsolePrintf("texturegroup_load(): Texture group %s status can't be determined\n", GetArgString(args, 0));
    SetResultReal(result, status);
}

// ---- nine-slice -----------------------------------------------------------------------------------

void NineSliceValue(RValue& result, CNineSliceData* data)
{
    // Releases the old result, then wraps the nine-slice pointer as an object value with flags
    // cleared.
    ReleaseValue(&result);
    result.pObj = data;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
}

RESOURCE_BUILTIN(sprite_get_nineslice)
{
    if (argc != 1) {
        RaiseRuntimeError("Invalid number of arguments to sprite_get_nineslice() - should be 1 argument");
        return;
    }
    const int32_t index = GetArgInt32(args, 0);
    CSprite* s = GetSprite(index);
    if (s == nullptr) {
        ConsolePrintf("Sprite id %d not found\n", index);
        SetResultReal(result, -1.0);
        return;
    }
    // A sprite without nine-slice data gets a new object attached on the first call, so later
    // calls return that same object.
    if (s->NineSlice() == nullptr)
        s->SetNineSlice(new CNineSliceData());
    NineSliceValue(result, s->NineSlice());
}

RESOURCE_BUILTIN(sprite_set_nineslice)
{
    if (argc != 2) {
        RaiseRuntimeError("Invalid number of arguments passed to sprite_set_nineslice() - should be 2 arguments");
        return;
    }
    const int32_t index = GetArgInt32(args, 0);
    CSprite* s = GetSprite(index);
    if (s == nullptr) {
        ConsolePrintf("Sprite id %d not found\n", index);
        return;
    }
    // A non-object second argument clears the data only when it reads as -1; other values are
    // ignored without an error.
    const RValue& v = args[1];
    if (ValueKind(v) != VALUE_OBJECT) {
        if (GetArgInt32(args, 1) == -1)
            s->SetNineSlice(nullptr);
        return;
    }
    // An object is accepted only when it is non-null and of the nine-slice kind.
    if (v.pObj != nullptr && v.pObj->m_kind == OBJECT_KIND_NINESLICE)
        s->SetNineSlice(static_cast<CNineSliceData*>(v.pObj));
    else
        RaiseRuntimeError("sprite_set_nineslice() - argument 2 should be a nine-slice object");
}

RESOURCE_BUILTIN(sprite_nineslice_create)
{
    // The new object is not attached to any sprite until it is passed to sprite_set_nineslice.
    NineSliceValue(result, new CNineSliceData());
}

#undef RESOURCE_BUILTIN

// A row gives a name, an optional function and the argument count handed to RegisterBuiltin; the
// tables' order is the registration order.
struct ResourceRow {
    const char* name;
    BuiltinFunction function;  // null: not available yet
    int32_t argc;
};

// ROW registers the member's own function, which does its own argument checks; CHECKED wraps it in
// Checked with the row's count.
#define ROW(name, argc) {#name, F_##name, argc}
#define CHECKED(name, argc) {#name, Checked<F_##name, argc>, argc}
// FIELD instantiates SpriteField with the field index and always registers one argument.
#define FIELD(name, field) {#name, Checked<SpriteField<field>, 1>, 1}
// LATER leaves the function null, so RegisterRows resolves it by name.
#define LATER(name, argc) {#name, nullptr, argc}

// The members before the font members.
const ResourceRow kBeforeFonts[] = {
    CHECKED(sprite_exists, 1), CHECKED(sprite_get_name, 1),
    FIELD(sprite_get_number, 0), FIELD(sprite_get_width, 1), FIELD(sprite_get_height, 2),
    FIELD(sprite_get_xoffset, 3), FIELD(sprite_get_yoffset, 4), FIELD(sprite_get_bbox_mode, 5),
    FIELD(sprite_get_bbox_left, 6), FIELD(sprite_get_bbox_right, 7), FIELD(sprite_get_bbox_top, 8),
    FIELD(sprite_get_bbox_bottom, 9),
    LATER(sprite_collision_mask, 9),
    {"sprite_set_cache_size", F_fixed_zero, 2}, {"sprite_set_cache_size_ext", F_fixed_zero, 3},
    {"font_set_cache_size", F_fixed_zero, 2}, {"sprite_get_tpe", F_fixed_zero, 2},
    CHECKED(sprite_set_offset, 3), CHECKED(sprite_set_bbox_mode, 2), CHECKED(sprite_set_bbox, 5),
    CHECKED(sprite_set_alpha_from_sprite, 2), LATER(sprite_add, 6), LATER(sprite_create_from_surface, 9),
    LATER(sprite_add_from_surface, 8), LATER(sprite_replace, 7), LATER(sprite_save_strip, 2),
    CHECKED(sprite_delete, 1), CHECKED(sprite_duplicate, 1), CHECKED(sprite_assign, 2), CHECKED(sprite_merge, 2),
    LATER(sprite_save, 3),
    LATER(sprite_prefetch, 1), LATER(sprite_prefetch_multi, 1), LATER(sprite_flush, 1),
    LATER(sprite_flush_multi, 1),
    CHECKED(sprite_set_speed, 3), CHECKED(sprite_get_speed, 1), CHECKED(sprite_get_speed_type, 1),
    ROW(sprite_get_nineslice, 1), ROW(sprite_set_nineslice, 2), ROW(sprite_nineslice_create, 0),
    LATER(texture_is_ready, 1), LATER(texture_prefetch, 1), LATER(texture_flush, 1),
    {"texturegroup_get_textures", GroupListOf<LIST_TEXTURES>, 1},
    {"texturegroup_get_sprites", GroupListOf<LIST_SPRITES>, 1}, {"texturegroup_get_fonts", GroupListOf<LIST_FONTS>, 1},
    {"texturegroup_get_tilesets", GroupListOf<LIST_TILESETS>, 1}, ROW(texturegroup_load, -1),
    CHECKED(texturegroup_unload, 1), CHECKED(texturegroup_get_status, 1), LATER(texturegroup_set_mode, -1), LATER(texture_debug_messages, 1),
};

// The members between the font members and the tag members.
const ResourceRow kAfterFonts[] = {
    LATER(script_exists, 1), LATER(script_get_name, 1), LATER(script_execute, -1), LATER(script_execute_ext, -1),
    LATER(path_exists, 1), LATER(path_get_name, 1), LATER(path_get_length, 1), LATER(path_get_kind, 1),
    LATER(path_get_closed, 1), LATER(path_get_precision, 1), LATER(path_get_number, 1),
    LATER(path_get_point_x, 2), LATER(path_get_point_y, 2), LATER(path_get_point_speed, 2),
    LATER(path_get_x, 2), LATER(path_get_y, 2), LATER(path_get_speed, 2),
    LATER(path_set_kind, 2), LATER(path_set_closed, 2), LATER(path_set_precision, 2),
    LATER(path_add, 0), LATER(path_duplicate, 1), LATER(path_assign, 2), LATER(path_append, 2),
    LATER(path_delete, 1), LATER(path_add_point, 4), LATER(path_insert_point, 5), LATER(path_change_point, 5),
    LATER(path_delete_point, 2), LATER(path_clear_points, 1), LATER(path_reverse, 1), LATER(path_mirror, 1),
    LATER(path_flip, 1), LATER(path_rotate, 2), LATER(path_rescale, 3), LATER(path_shift, 3),
    LATER(timeline_exists, 1), LATER(timeline_get_name, 1), LATER(timeline_add, 0), LATER(timeline_delete, 1),
    LATER(timeline_moment_clear, 2), LATER(timeline_clear, 1), LATER(timeline_moment_add, 3),
    LATER(timeline_moment_add_script, 3), LATER(timeline_size, 1), LATER(timeline_max_moment, 1),
    LATER(object_exists, 1), LATER(object_get_name, 1), LATER(object_get_sprite, 1), LATER(object_get_mask, 1),
    LATER(object_get_parent, 1), LATER(object_get_solid, 1), LATER(object_get_visible, 1),
    LATER(object_get_persistent, 1), LATER(object_get_physics, 1), LATER(object_is_ancestor, 2),
    LATER(object_set_sprite, 2), LATER(object_set_mask, 2), LATER(object_set_solid, 2),
    LATER(object_set_visible, 2), LATER(object_set_persistent, 2), LATER(object_set_parent, 2),
    LATER(object_add, 0), LATER(object_delete, 1), LATER(object_event_clear, 3), LATER(object_event_add, 4),
    LATER(room_exists, 1), LATER(room_get_name, 1), LATER(room_set_width, 2), LATER(room_set_height, 2),
    LATER(room_set_caption, 2), LATER(room_set_persistent, 2), LATER(room_set_background_colour, 3),
    LATER(room_set_background_color, 3), LATER(room_set_viewport, 7), LATER(room_get_viewport, 2),
    LATER(room_set_view_enabled, 2), LATER(room_add, 0), LATER(room_duplicate, 1), LATER(room_assign, 2),
    LATER(room_instance_add, 4), LATER(room_instance_clear, 1), LATER(room_get_camera, 2),
    LATER(room_set_camera, 3),
    CHECKED(asset_get_index, 1), CHECKED(asset_get_type, 1),
    // Sequences and animation curves: their members belong to the sequence
    // module.
    LATER(sequence_length, 2), LATER(sequence_fps, 2), LATER(sequence_loopmode, 2), LATER(sequence_name, 2),
    LATER(sequence_get_length, 1), LATER(sequence_get_fps, 1), LATER(sequence_get_loopmode, 1),
    LATER(sequence_get_name, 1), LATER(sequence_get_tracks, 1), LATER(sequence_track_get_name, 1),
    LATER(sequence_track_get_type, 1), LATER(sequence_track_get_animcurves, 1),
    LATER(sequence_track_get_numkeyframes, 1), LATER(sequence_track_get_keyframe, 2),
    LATER(sequence_track_get_tracks, 1), LATER(animcurve_get, 1), LATER(animcurve_get_channel, 2),
    LATER(animcurve_get_channel_index, 2), LATER(animcurve_channel_evaluate, 2), LATER(sequence_create, 0),
    LATER(sequence_destroy, 1), LATER(sequence_get, 1), LATER(sequence_exists, 1), LATER(animcurve_create, 0),
    LATER(animcurve_destroy, 1), LATER(animcurve_exists, 1), LATER(animcurve_channel_new, 0),
    LATER(animcurve_point_new, 0), LATER(sequence_keyframe_new, 1), LATER(sequence_keyframedata_new, 1),
    LATER(sequence_track_new, 1), LATER(sequence_get_objects, 1), LATER(sequence_instance_override_object, 3),
    LATER(fx_create, 1), LATER(fx_get_name, 1), LATER(fx_get_parameter_names, 1), LATER(fx_get_parameter, 2),
    LATER(fx_get_parameters, 1), LATER(fx_get_single_layer, 1), LATER(fx_set_parameter, -1),
    LATER(fx_set_parameters, 2), LATER(fx_set_single_layer, 2), LATER(layer_set_fx, 2), LATER(layer_get_fx, 1),
    LATER(layer_clear_fx, 1), LATER(layer_enable_fx, 2), LATER(layer_fx_is_enabled, 1),
};

#undef ROW
#undef CHECKED
#undef FIELD
#undef LATER

// The member of a row without its own function: one of the member tables'
// by name, else the not-available built-in.
BuiltinFunction FindMember(const ResourceMember* members, int32_t count, const char* name)
{
    // A linear strcmp search returns the first entry with a matching name, or null.
    for (int32_t i = 0; i < count; ++i)
        if (std::strcmp(members[i].name, name) == 0)
            return members[i].function;
    return nullptr;
}

BuiltinFunction MemberOf(const char* name)
{
    // The world, sprite and effect tables are searched in that order, and the first match wins.
    for (auto table : {ResourceWorldMembers, ResourceSpriteMembers, ResourceEffectMembers}) {
        int32_t count = 0;
        // Each table function reports its length through the pointer.
        const ResourceMember* members = table(&count);
        if (BuiltinFunction found = FindMember(members, count, name))
            return found;
    }
    return nullptr;
}

// The sequence and curve members exist only for games of the newer format.
BuiltinFunction SequenceMemberOf(const char* name)
{
    int32_t count = 0;
    const ResourceMember* members = ResourceSequenceMembers(&count);
    return FindMember(members, count, name);
}

template <size_t N>
void RegisterRows(const ResourceRow (&rows)[N])
{
    // Rows are registered in table order, one RegisterBuiltin call per row unless it is skipped.
    for (const ResourceRow& row : rows) {
        if (row.function == nullptr) {
            // A row without a function is checked against the sequence members first; a match is
            // registered only when g_WorldLayeredFormat is set and is skipped otherwise, without
            // ever reaching MemberOf.
            if (BuiltinFunction sequence = SequenceMemberOf(row.name)) {
                if (g_WorldLayeredFormat)
                    RegisterBuiltin(row.name, sequence, row.argc);
                continue;
            }
        }
        // A row's own function is used when present; otherwise MemberOf's result is passed on, and
        // that may be null.
        RegisterBuiltin(row.name, row.function != nullptr ? row.function : MemberOf(row.name), row.argc);
    }
}

} // namespace

void RegisterResourceBuiltins()
{
    // The calls run in the family's fixed order: rows before fonts, then fonts, then the remaining
    // rows, then tags.
    RegisterRows(kBeforeFonts);
    RegisterResourceFontBuiltins();
    RegisterRows(kAfterFonts);
    RegisterResourceTagBuiltins();
}

int32_t ResourceBuiltinCount()
{
    // Adds both row tables, the font members and a fixed 8.
    return int32_t(std::size(kBeforeFonts) + std::size(kAfterFonts)) + ResourceFontBuiltinCount() + 8;
}
