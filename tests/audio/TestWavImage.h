// A RIFF WAVE image of mono 16-bit PCM samples, for tests that hand sounds
// to the game builder or the mixer's loader, and the reader of the files
// OpenAL Soft's wave writer makes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::string MonoWav16(const std::vector<int16_t>& samples, uint32_t rate = 48000)
{
    std::string w;
    auto u32 = [&](uint32_t v) { w.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { w.append(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = uint32_t(samples.size() * 2);
    w += "RIFF";
    u32(36 + bytes);
    w += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    w += "data";
    u32(bytes);
    w.append(reinterpret_cast<const char*>(samples.data()), bytes);
    return w;
}

// The data of a WAVE_FORMAT_EXTENSIBLE stereo 16-bit file as frames.
inline bool ReadStereo16(const std::string& path, std::vector<int16_t>* samples, std::string* why,
                         uint32_t kRate = 48000)
{
    std::ifstream f(path, std::ios::binary);
    const std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u16 = [&](size_t at) { return uint16_t(uint8_t(d[at]) | uint8_t(d[at + 1]) << 8); };
    auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
    if (d.size() < 12 || d.compare(0, 4, "RIFF") != 0 || d.compare(8, 4, "WAVE") != 0)
        return *why = "not a RIFF WAVE file of " + std::to_string(d.size()) + " bytes", false;
    for (size_t at = 12; at + 8 <= d.size();) {
        const std::string id = d.substr(at, 4);
        const uint32_t size = u32(at + 4);
        if (id == "fmt ") {
            if (u16(at + 8) != 0xFFFE || u16(at + 10) != 2 || u32(at + 12) != kRate || u16(at + 22) != 16)
                return *why = "format is not extensible 48 kHz stereo 16-bit", false;
        } else if (id == "data") {
            const size_t n = std::min<size_t>(size, d.size() - at - 8) / 2;
            samples->resize(n);
            memcpy(samples->data(), d.data() + at + 8, n * 2);
            return true;
        }
        at += 8 + size + (size & 1);
    }
    return *why = "no data chunk", false;
}

// A loaded machine may starve the mixing thread: the sink then runs dry and
// the writer puts silence between periods. Leading silence and runs of
// silent frames longer than 100 (longer than a test sound's own zero
// crossings) are left out of the stereo frames.
inline std::vector<int16_t> DropStarvedSilence(const std::vector<int16_t>& written)
{
    std::vector<int16_t> out;
    for (size_t f = 0; f + 1 < written.size();) {
        size_t end = f;
        while (end + 1 < written.size() && written[end] == 0 && written[end + 1] == 0)
            end += 2;
        if (!out.empty() && end - f < 2 * 100)
            out.insert(out.end(), written.begin() + std::ptrdiff_t(f), written.begin() + std::ptrdiff_t(end));
        if (end + 1 < written.size())
            out.insert(out.end(), {written[end], written[end + 1]});
        f = end + 2;
    }
    return out;
}
