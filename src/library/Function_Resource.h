// The resource family of built-ins beyond the asset tags (the sequence
// module registers those): for now the font members.
#pragma once

#include <cstdint>

// The cache-size requests, which sit among the family's sprite members
// (before the font members): so far font_set_cache_size.
void RegisterResourceCacheSizeBuiltins();
// font_exists to font_delete, in the family's order.
void RegisterResourceFontBuiltins();
int32_t ResourceFontBuiltinCount();
