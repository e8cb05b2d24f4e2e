// Fonts: the FreeType library fonts are rasterised with. The font table
// itself (the FONT chunk, font_add, the glyph caches) is not built yet: it is
// empty, no font exists and every lookup answers "none".
#pragma once

// Starts the FreeType library (once per process: a later game reuses it; an
// error is printed and the load goes on).
// Called by the loader before a game's chunks are read.
void Font_Init();

// Whether the FreeType library is started.
bool Font_FreeTypeStarted();
