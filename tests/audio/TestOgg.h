// Ogg Vorbis files for the tests, made by the outside encoder from a WAV the
// test writes, and their samples as the outside decoder gives them: the
// oracle the runner's decoding is compared with.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ogg_test {

inline std::string ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A WAV of `frames` frames of a tone with a slow sweep (so that every block
// differs), 16-bit; at full amplitude the encoder's error carries some
// decoded samples past full scale.
inline std::string ToneWav(int frames, int channels, int rate, int amplitude = 9000)
{
    std::string w;
    auto u32 = [&](uint32_t v) { w.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { w.append(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = uint32_t(frames * channels * 2);
    w += "RIFF";
    u32(36 + bytes);
    w += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(uint16_t(channels));
    u32(uint32_t(rate));
    u32(uint32_t(rate * channels * 2));
    u16(uint16_t(channels * 2));
    u16(16);
    w += "data";
    u32(bytes);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            const double f = 300.0 + 200.0 * c + 0.05 * i;
            const auto s = int16_t(std::lrint(amplitude * std::sin(2.0 * M_PI * f * i / rate)));
            w.append(reinterpret_cast<const char*>(&s), 2);
        }
    return w;
}

// Encodes the tone into dir/name (an .ogg) and decodes it again into
// dir/name.raw; false when either tool fails. A serial other than 0 is the
// stream's (files chained together need different ones).
inline bool MakeOgg(const std::string& dir, const std::string& name, int frames, int channels, int rate = 48000,
                    int amplitude = 9000, int serial = 0)
{
    const std::string wav = dir + "/" + name + ".wav";
    std::ofstream(wav, std::ios::binary) << ToneWav(frames, channels, rate, amplitude);
    const std::string ogg = dir + "/" + name;
    const std::string serialOption = serial != 0 ? " -s " + std::to_string(serial) : std::string();
    const std::string cmd = "oggenc -Q -q 4" + serialOption + " -o '" + ogg + "' '" + wav +
                            "' && oggdec -Q --raw -o '" + ogg + ".raw' '" + ogg + "'";
    return std::system(cmd.c_str()) == 0;
}

} // namespace ogg_test
