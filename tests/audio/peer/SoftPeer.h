// The system OpenAL library (OpenAL Soft) as an outside peer, behind plain
// C++ types so that its headers never meet the mixer's own names. It renders
// through its loopback device: 48 kHz stereo floats, with the linear
// resampler chosen by a configuration file this peer writes before the
// library's first call.
#pragma once

#include <cstdint>
#include <vector>

namespace softpeer {

// The distance models, by their place in the OpenAL enumeration.
enum class Model { Inverse, InverseClamped, Linear, LinearClamped, Exponent, ExponentClamped };

// Renders a constant mono buffer (0.25) straight ahead of the listener at a
// distance and returns the mean level of the last frames (left plus right).
double ConstantLevel(Model model, float reference, float maxDistance, float rolloff, float distance);

// A set of looping sources rendered period after period (the benchmark's
// peer): each source has a buffer (16-bit, mono or stereo, at its rate), a
// pitch and a position.
struct SourceSetup {
    const int16_t* samples;
    int32_t frames;
    int32_t channels;
    int32_t frequency;
    float pitch;
    float x, z;
};
class Scene {
public:
    explicit Scene(const std::vector<SourceSetup>& sources);
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;
    // Sets every source's gain (index-dependent, as the benchmark varies it).
    void SetGains(float base);
    void Render(float* out, int32_t frames);

private:
    std::vector<uint32_t> sources_, buffers_;
};

} // namespace softpeer
