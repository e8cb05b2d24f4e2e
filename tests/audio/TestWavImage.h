// A RIFF WAVE image of mono 16-bit PCM samples, for tests that hand sounds
// to the game builder or the mixer's loader.
#pragma once

#include <cstdint>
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
