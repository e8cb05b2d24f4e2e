// The image writer: 32-bit pixels saved as a PNG file in the save area, for
// the screen, surface and sprite save built-ins.
#pragma once

#include <cstdint>

// Writes width x height RGBA pixels (rows top-down, no padding) as an 8-bit
// RGBA PNG at the name's place in the save area, making its directories, and
// confined to the save area whatever the game's sandbox option says. True
// when the whole file was written. A name that cannot be written answers
// false and prints nothing; a libpng failure prints the stage's message.
bool write_png_file(const char* name, const uint8_t* pixels, int width, int height);
