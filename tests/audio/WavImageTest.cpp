// Mixer buffers from in-memory WAV images: which images load, which fail
// (leaving no buffer behind), and that the buffer plays the image's own bytes.
#include <string>
#include <vector>

#include "MixerFixture.h"
#include "audio/VXOpenAL/Mixer_WavImage.h"

using namespace vxal;

namespace {

// Writes little-endian, low byte first: Put16(s, 0x0102) appends 0x02 then 0x01, and Put32 appends
// its low half before its high half.
void Put16(std::string& s, uint16_t v) { s.append({char(v & 0xFF), char(v >> 8)}); }
void Put32(std::string& s, uint32_t v)
{
    Put16(s, uint16_t(v & 0xFFFF));
    Put16(s, uint16_t(v >> 16));
}

// Builds a chunk from a four-byte id, a length and the payload. The default declared value means
// "use the payload's real size" and pads an odd payload to an even length. Any other value is
// written as given, with no pad, which is how the cases build lengths that disagree with the bytes
// present.
std::string Chunk(const char* id, const std::string& payload, uint32_t declared = 0xFFFFFFFF)
{
    std::string s(id, 4);
    Put32(s, declared == 0xFFFFFFFF ? uint32_t(payload.size()) : declared);
    s += payload;
    if (payload.size() % 2 && declared == 0xFFFFFFFF)
        s += '\0';  // the pad byte
    return s;
}

// Builds an fmt chunk whose byte rate and block align follow from channels and bits: for mono
// 16-bit at 22050 they are 44100 and 2. The extra zero bytes lengthen it past 16, so extra 2 gives
// the 18-byte form.
std::string Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, size_t extra = 0)
{
    std::string p;
    Put16(p, tag);
    Put16(p, channels);
    Put32(p, rate);
    Put32(p, rate * channels * bits / 8);
    Put16(p, uint16_t(channels * bits / 8));
    Put16(p, bits);
    p.append(extra, '\0');
    return Chunk("fmt ", p);
}

// The RIFF length field is always 0x24, whatever the chunks add up to.
std::string Riff(const std::string& chunks) { return "RIFF" + std::string("\x24\0\0\0", 4) + "WAVE" + chunks; }

// Four little-endian 16-bit samples, 16, 32, 48 and 64. Their 8 bytes are the buffer size every
// loading case expects, whatever the fmt chunk declares.
const std::string kSamples("\x10\x00\x20\x00\x30\x00\x40\x00", 8);

} // namespace

TEST_F(MixerTest, WavImages)
{
    // A format of 0 means the load must return 0 and leave no buffer. The error is what alGetError
    // must give afterwards, which is 0 unless a case sets it.
    struct Case {
        const char* name;
        std::string image;
        int32_t format;     // 0: fails
        int32_t error = 0;  // the mixer's last error afterwards
    };
    const std::string fmt = Fmt(1, 1, 22050, 16);
    const std::string data = Chunk("data", kSamples);
    // The failing cases with bad structure leave no error behind. Only odd or empty sample data
    // sets AL_INVALID_VALUE. The 14-byte fmt case takes 14 bytes of the payload that follows the
    // 8-byte chunk header.
    const Case cases[] = {
        {"mono 16-bit", Riff(fmt + data), AL_FORMAT_MONO16},
        {"stereo 8-bit", Riff(Fmt(1, 2, 8000, 8) + data), AL_FORMAT_STEREO8},
        {"mono 8-bit", Riff(Fmt(1, 1, 8000, 8) + data), AL_FORMAT_MONO8},
        {"stereo 16-bit", Riff(Fmt(1, 2, 44100, 16) + data), AL_FORMAT_STEREO16},
        {"odd LIST chunk between fmt and data", Riff(fmt + Chunk("LIST", "abcde") + data), AL_FORMAT_MONO16},
        {"fmt of 18 bytes", Riff(Fmt(1, 1, 22050, 16, 2) + data), AL_FORMAT_MONO16},
        {"bytes after the data chunk", Riff(fmt + data + "junk"), AL_FORMAT_MONO16},
        {"24-bit", Riff(Fmt(1, 1, 22050, 24) + Chunk("data", kSamples.substr(0, 6))), 0},
        {"4 channels", Riff(Fmt(1, 4, 22050, 16) + data), 0},
        {"data before fmt", Riff(data + fmt), 0},
        {"format tag 3", Riff(Fmt(3, 1, 22050, 32) + data), 0},
        {"fmt of 14 bytes", Riff(Chunk("fmt ", fmt.substr(8, 14)) + data), 0},
        {"truncated header", std::string("RIFF\x24\0\0\0WAV", 11), 0},
        {"not RIFF", "RIFX" + Riff(fmt + data).substr(4), 0},
        {"not WAVE", Riff(fmt + data).replace(8, 4, "AVI "), 0},
        {"data longer than the image", Riff(fmt + Chunk("data", kSamples, 10)), 0},
        {"data length near 4 GiB", Riff(fmt + Chunk("data", kSamples, 0xFFFFFFF0u)), 0},
        {"LIST longer than the image", Riff(fmt + Chunk("LIST", "ab", 400)), 0},
        {"ends inside a chunk header", Riff(fmt + "data\x08"), 0},
        {"no data chunk", Riff(fmt + Chunk("LIST", "ab")), 0},
        {"odd data for 16-bit", Riff(fmt + Chunk("data", kSamples.substr(0, 3))), 0, AL_INVALID_VALUE},
        {"empty data", Riff(fmt + Chunk("data", "")), 0, AL_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the mixer state between cases, so that bufferHead shows only what this load left.
        Reset();
        uint32_t id = Mixer_BufferFromWavImage(c.image.data(), c.image.size());
        EXPECT_EQ(alGetError(), c.error);
        if (!c.format) {
            EXPECT_EQ(id, 0u);
            EXPECT_EQ(context->bufferHead, nullptr);  // no buffer left behind
            continue;
        }
        ASSERT_NE(id, 0u);
        MixerBuffer* b = context->bufferHead;
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->format, c.format);
        EXPECT_EQ(b->size, 8);
        // The samples are the image's own bytes, not a copy.
        EXPECT_EQ(static_cast<const void*>(b->data), c.image.data() + c.image.find(data) + 8);
    }
    // A null image gives 0.
    EXPECT_EQ(Mixer_BufferFromWavImage(nullptr, 100), 0u);
    // An error an earlier call left pending does not fail the load.
    const std::string good = Riff(fmt + data);
    alSourcei(Source(), 0x7777, 0);
    EXPECT_NE(Mixer_BufferFromWavImage(good.data(), good.size()), 0u);
    EXPECT_EQ(alGetError(), AL_NO_ERROR);
    // With no current context, even a good image gives no buffer.
    alcMakeContextCurrent(nullptr);
    EXPECT_EQ(Mixer_BufferFromWavImage(good.data(), good.size()), 0u);
}

// A changed byte of the image changes the next mixed period.
TEST_F(MixerTest, WavImagePlaysItsOwnBytes)
{
    std::string image = Riff(Fmt(1, 1, 48000, 16) + Chunk("data", kSamples));
    uint32_t b = Mixer_BufferFromWavImage(image.data(), image.size());
    ASSERT_NE(b, 0u);
    uint32_t s = Source();
    alSourcei(s, AL_BUFFER, int32_t(b));
    alSourcei(s, AL_SOURCE_UNPANNED, 1);
    alSourcei(s, AL_LOOPING, 1);
    alSourcePlay(s);
    std::vector<float> first = Mix(4);
    EXPECT_EQ(first[0], 16.0f / 32768.0f);
    // The data chunk is the image's last 8 bytes, even in length so with no pad, so size minus 8
    // is the first sample's low byte.
    image[image.size() - 8] = 0x7F;  // the first sample's low byte
    std::vector<float> second = Mix(4);
    EXPECT_EQ(second[0], 127.0f / 32768.0f);
    // The next sample, whose bytes did not change, mixes exactly as before.
    EXPECT_EQ(second[2], first[2]);
}
