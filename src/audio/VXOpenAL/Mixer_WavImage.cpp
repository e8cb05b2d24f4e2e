/*
 * Walks the RIFF chunk list of a WAVE image held in memory and records the PCM format from its
 * "fmt " chunk. On reaching the "data" chunk it hands that payload straight to a new mixer buffer.
 * Chunks are visited in order, so "fmt " must come before "data". Any other chunk is skipped by
 * its size, plus one pad byte when the size is odd.
 */
#include "audio/VXOpenAL/Mixer_WavImage.h"

#include <climits>
#include <cstring>

#include "audio/VXOpenAL/Mixer.h"
#include "foundation/Support_Bytes.h"

namespace vxal {

namespace {

// Copies two bytes through memcpy so that p needs no alignment; the bytes are taken in host order.
uint16_t ReadLe16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Maps sample width and channel count to a mixer format; 0 means unsupported, e.g. 24 bits or 6
// channels.
int32_t PcmFormat(uint16_t bits, uint16_t channels)
{
    if (channels == 1)
        return bits == 8 ? AL_FORMAT_MONO8 : bits == 16 ? AL_FORMAT_MONO16 : 0;
    if (channels == 2)
        return bits == 8 ? AL_FORMAT_STEREO8 : bits == 16 ? AL_FORMAT_STEREO16 : 0;
    return 0;
}

} // namespace

uint32_t Mixer_BufferFromWavImage(const void* image, size_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(image);
    // The 12-byte header is "RIFF", a 4-byte size that is not checked, then "WAVE"; chunks begin
    // at offset 12.
    if (!bytes || length < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
        return 0;
    bool haveFormat = false;
    uint16_t channels = 0, bits = 0;
    uint32_t rate = 0;
    size_t at = 12;
    // Each chunk needs an 8-byte header (a tag, then a 4-byte size). Fewer than 8 bytes left ends
    // the walk with failure, since no data chunk was seen.
    while (length - at >= 8) {
        const uint8_t* chunk = bytes + at;
        const uint32_t size = Bytes_LoadU32(chunk + 4);
        const uint8_t* payload = chunk + 8;
        // Every chunk, "data" included, lies wholly inside the image.
        if (size > length - at - 8)
            return 0;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // A format tag other than 1 or a format body under 16 bytes rejects the image; bytes
            // 2, 4 and 14 of the body hold channels, rate and bits per sample.
            if (size < 16 || ReadLe16(payload) != 1)
                return 0;
            channels = ReadLe16(payload + 2);
            rate = Bytes_LoadU32(payload + 4);
            bits = ReadLe16(payload + 14);
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat)
                return 0;
            const int32_t format = PcmFormat(bits, channels);
            // The size cap keeps the int32_t cast at the buffer call from going negative.
            if (format == 0 || size > uint32_t(INT32_MAX))
                return 0;
            // An error some earlier call left pending is not this load's: it
            // is read away first, so that only the buffer calls' own count.
            alGetError();
            uint32_t id = 0;
            alGenBuffers(1, &id);
            if (alGetError() != AL_NO_ERROR || id == 0)
                return 0;
            alBufferData(id, format, payload, int32_t(size), int32_t(rate));
            if (int32_t error = alGetError(); error != AL_NO_ERROR) {
                // No buffer stays behind; the caller still reads the error.
                alDeleteBuffers(1, &id);
                alGetError();
                Mixer_SetError(Mixer_CurrentContext(), error);
                return 0;
            }
            return id;
        }
        // Odd-sized chunks are followed by a pad byte: a 5-byte chunk at 12 moves at to 12 + 8 + 5
        // + 1 = 26. The check after it catches a pad byte past the end, which also keeps length -
        // at from wrapping.
        at += 8 + size_t(size) + (size & 1);
        if (at > length)
            return 0;
    }
    return 0;
}

} // namespace vxal
