// The resource family of built-ins: asset lookup, sprites, fonts, textures,
// scripts, paths, timelines, objects, rooms, sequences, effects and tags.
#pragma once

#include <cstdint>

#include "script/Code_Builtin.h"

// The whole family in its fixed order (the font and tag members in their
// places).
void RegisterResourceBuiltins();
int32_t ResourceBuiltinCount();

// font_exists to font_delete, in the family's order.
void RegisterResourceFontBuiltins();
int32_t ResourceFontBuiltinCount();

// A member found by name when the family registers: the rows of paths,
// scripts, timelines and objects.
struct ResourceMember {
    const char* name;
    BuiltinFunction function;
};
const ResourceMember* ResourceWorldMembers(int32_t* count);
// The rows of sprite loading, saving, prefetching and flushing and of the
// texture members (Function_Resource_Sprite.cpp).
const ResourceMember* ResourceSpriteMembers(int32_t* count);
// The effect rows, fx_create to layer_fx_is_enabled
// (Function_Resource_Effect.cpp).
const ResourceMember* ResourceEffectMembers(int32_t* count);

// Marks the current room's instances of the sprite (active and deactivated)
// for a new bounding box.
void Resource_MarkSpriteInstances(int32_t sprite);

// The sequence and curve members (registered only for the newer format).
const ResourceMember* ResourceSequenceMembers(int32_t* count);

class CSequence;
// A sequence argument: a string names it, a struct is it when it is a
// sequence, any other value is a sequence index; null when there is none.
CSequence* GetSequenceArg(RValue* args, int index);
