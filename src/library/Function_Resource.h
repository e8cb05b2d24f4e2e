// The resource family of built-ins: asset lookup, sprites, fonts, textures,
// scripts, paths, timelines, objects, rooms, sequences, effects and tags.
#pragma once

#include <cstdint>

// The whole family in its fixed order (the font and tag members in their
// places).
void RegisterResourceBuiltins();
int32_t ResourceBuiltinCount();

// font_exists to font_delete, in the family's order.
void RegisterResourceFontBuiltins();
int32_t ResourceFontBuiltinCount();
