// The asset members of the drawing family's texture rows (sprite and font
// textures, UV lists and information structs), and the two tile-set texture
// members the layer family registers in its own table.
#pragma once

#include "graphics/Function_Graphics_Members.h"

// Provides the seven sprite and font members to the drawing family's table;
// runs before RegisterGraphicsBuiltins.
void TextureInfo_ProvideBuiltins();

GRAPHICS_BUILTIN(tileset_get_texture);
GRAPHICS_BUILTIN(tileset_get_uvs);
