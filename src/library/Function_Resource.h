// The resource family of built-ins beyond the asset tags (the sequence
// module registers those): for now the font members.
#pragma once

#include <cstdint>

// font_exists to font_delete, in the family's order.
void RegisterResourceFontBuiltins();
int32_t ResourceFontBuiltinCount();
