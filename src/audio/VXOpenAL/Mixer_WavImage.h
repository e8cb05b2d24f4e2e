// Mixer buffers from complete RIFF WAVE images held in memory (the sounds of
// the game package are stored so). The buffer points into the image, which
// the caller keeps alive, unchanged, for as long as the buffer is used.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vxal {

// Accepts PCM images (format tag 1) of 8 or 16 bits in 1 or 2 channels whose
// chunks all lie inside the image. Returns the new buffer's id, or 0 on any
// failure, leaving no buffer behind; a failure of the buffer calls themselves
// stays in the mixer's last error for the caller to read. Prints nothing.
uint32_t Mixer_BufferFromWavImage(const void* image, size_t length);

} // namespace vxal
