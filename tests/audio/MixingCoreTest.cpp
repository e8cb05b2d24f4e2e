// The mixing core against a model of its formulas written here in double
// precision: source parameters (distance models, cone, gain limits, doppler,
// panning), resampling and the gain ramp, the start offset, the advance step,
// the 16-bit conversion, and the scratch blocks that stop allocating.
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "MixerFixture.h"
#include "foundation/MemoryManager.h"
#include "support/CaptureStdout.h"

using namespace vxal;

namespace {

// ---- The model ----------------------------------------------------------------------

constexpr double kPiF = 3.1415927;  // the constants the formulas name
constexpr double kHalfPiF = 1.5707964;

double ModelAttenuation(int32_t model, double dist, double ref, double max, double r)
{
    const double c = std::min(std::max(dist, ref), max);
    auto inverse = [&](double d) {
        if (ref <= 0)
            return 1.0;
        double q = ref + r * (d - ref);
        return q > 0 ? ref / q : 1.0;
    };
    auto linear = [&](double d) { return max == ref ? 1.0 : 1 - r * (std::min(d, max) - ref) / (max - ref); };
    auto exponent = [&](double d) { return ref > 0 && d > 0 ? std::pow(d / ref, -r) : 1.0; };
    auto fade = [&] { return std::pow((max - c) / (max - ref), c / max); };
    switch (model) {
    case AL_INVERSE_DISTANCE: return inverse(dist);
    case AL_INVERSE_DISTANCE_CLAMPED: return ref <= 0 || max < ref ? 1.0 : inverse(c);
    case AL_LINEAR_DISTANCE: return linear(dist);
    case AL_LINEAR_DISTANCE_CLAMPED: return max < ref ? 1.0 : linear(c);
    case AL_EXPONENT_DISTANCE: return exponent(dist);
    case AL_EXPONENT_DISTANCE_CLAMPED: return max < ref ? 1.0 : exponent(c);
    case AL_INVERSE_DISTANCE_FADE: {
        if (max <= ref || ref <= 0)
            return 1.0;
        double q = ref + r * (c - ref);
        return q <= 0 ? 1.0 : ref / q * fade();
    }
    case AL_EXPONENT_DISTANCE_FADE:
        return max <= ref || ref <= 0 ? 1.0 : std::pow(c / ref, -r) * fade();
    default: return 1.0;
    }
}

// The stereo panning gains (front left, front right) of a table entry.
void ModelEntry(int i, double* fl, double* fr)
{
    double t = i < 128 ? std::atan(double(i) / (128 - i))
             : i < 256 ? std::atan(double(i - 128) / (256 - i)) + kHalfPiF
             : i < 384 ? std::atan(double(i - 256) / (384 - i)) - kPiF
                       : std::atan(double(i - 384) / (512 - i)) - kHalfPiF;
    if (t >= -kHalfPiF && t < kHalfPiF) {
        double h = (t + kHalfPiF) * kHalfPiF / kPiF;
        *fl = std::cos(h);
        *fr = std::sin(h);
    } else {
        double tb = t < -kHalfPiF ? t + 2 * kPiF : t;
        double h = (tb - kHalfPiF) * kHalfPiF / kPiF;
        *fr = std::cos(h);
        *fl = std::sin(h);
    }
}

struct Vec {
    double x, y, z;
};
Vec V(const float* f) { return {f[0], f[1], f[2]}; }
double Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec Unit(Vec a)
{
    double l = std::sqrt(Dot(a, a));
    return l > 0 ? Vec{a.x / l, a.y / l, a.z / l} : a;
}

struct ModelParams {
    double fl, fr, ratio;
};

ModelParams Model(const MixerSource& s, const MixerContext& c)
{
    Vec pos = V(s.position), dir = V(s.direction), vel = V(s.velocity), lvel{0, 0, 0};
    if (!s.relative) {
        Vec n = Unit(V(c.listenerAt)), v = Unit(V(c.listenerUp));
        Vec u = Unit({n.y * v.z - n.z * v.y, n.z * v.x - n.x * v.z, n.x * v.y - n.y * v.x});
        auto frame = [&](Vec w) { return Vec{Dot(u, w), Dot(v, w), -Dot(n, w)}; };
        pos = frame({pos.x - c.listenerPosition[0], pos.y - c.listenerPosition[1], pos.z - c.listenerPosition[2]});
        dir = frame(dir);
        vel = frame(vel);
        lvel = frame(V(c.listenerVelocity));
    }
    double dist = std::sqrt(Dot(pos, pos));
    Vec to = dist > 0 ? Vec{-pos.x / dist, -pos.y / dist, -pos.z / dist} : Vec{0, 0, 0};
    dir = Unit(dir);
    double a = ModelAttenuation(s.distanceModel, dist, s.referenceDistance, s.maxDistance, s.rolloffFactor);
    double angle = std::acos(std::clamp(Dot(dir, to), -1.0, 1.0)) * 180 / kPiF;
    double cone = 1;
    if (s.coneInnerAngle <= angle && angle <= s.coneOuterAngle)
        cone = 1 + (s.coneOuterGain - 1.0) * (angle - s.coneInnerAngle) / (s.coneOuterAngle - s.coneInnerAngle);
    else if (angle > s.coneOuterAngle)
        cone = s.coneOuterGain;
    double g = std::max(std::min(a * s.gain * cone, double(s.maxGain)), double(s.minGain));
    double final = c.listenerGain * g;
    if (s.unpanned)
        return {final, final, 1};
    double df = double(c.dopplerFactor) * s.dopplerFactor, ratio = 1;
    if (df != 0) {
        double ss = double(c.dopplerVelocity) * c.speedOfSound, lim = ss / df;
        auto clampSpeed = [&](double v) { return v >= lim ? lim - 1 : v <= -lim ? 1 - lim : v; };
        ratio = (ss - clampSpeed(Dot(lvel, to)) * df) / (ss - clampSpeed(Dot(vel, to)) * df);
    }
    double n = std::max(dist, double(s.referenceDistance)), x = 0, z = 0;
    if (n > 0) {
        x = pos.x / n;
        z = pos.z / n;
    }
    int i0 = std::fabs(x) + std::fabs(z) > 0 ? int(128 * std::fabs(x) / (std::fabs(x) + std::fabs(z)) + 0.5) : 0;
    int i1 = z > 0 ? 256 - i0 : i0;
    int index = (x < 0 ? 512 - i1 : i1) % 512;
    double p = std::sqrt(x * x + z * z), fl, fr;
    ModelEntry(index, &fl, &fr);
    double centre = (1 - p) / std::sqrt(2.0);
    return {(fl * p + centre) * final, (fr * p + centre) * final, ratio};
}

// Within float rounding of a value of about 1 (a ramp adds its step once a
// frame, so its rounding grows with the frames: a wider bound there).
void ExpectNear(double got, double want, const std::string& what, double bound = 2e-6)
{
    EXPECT_NEAR(got, want, bound + bound * std::fabs(want)) << what;
}

// The model's resampler over a queue of buffers of one layout (interleaved
// doubles), from a position and fraction.
struct ModelSound {
    std::vector<std::vector<double>> buffers;
    int channels = 1;
    bool looping = false;
    int64_t Frames(size_t b) const { return int64_t(buffers[b].size()) / channels; }
};

std::vector<double> ModelResample(const ModelSound& m, size_t b, uint64_t pos, uint64_t frac, uint64_t step,
                                  int count, int* produced)
{
    std::vector<double> out;
    *produced = count;
    for (int i = 0; i < count; ++i) {
        while (int64_t(pos) >= m.Frames(b)) {
            if (m.looping) {
                pos -= m.Frames(b);
            } else if (b + 1 < m.buffers.size()) {
                pos -= m.Frames(b);
                ++b;
            } else {
                *produced = i;
                return out;
            }
        }
        for (int c = 0; c < m.channels; ++c) {
            double s0 = m.buffers[b][pos * m.channels + c], s1 = s0;
            int64_t over = int64_t(pos) + 1 - m.Frames(b);
            if (over < 0)
                s1 = m.buffers[b][(pos + 1) * m.channels + c];
            else if (m.looping && over < m.Frames(b))
                s1 = m.buffers[b][over * m.channels + c];
            else if (!m.looping && b + 1 < m.buffers.size() && over < m.Frames(b + 1))
                s1 = m.buffers[b + 1][over * m.channels + c];
            out.push_back(s0 * (1 - frac / 16384.0) + s1 * (frac / 16384.0));
        }
        frac += step;
        pos += frac >> 14;
        frac &= 16383;
    }
    return out;
}

// The step in the formula's own single precision, then truncated.
uint64_t ModelStep(int32_t freq, float ratio, float pitch, uint32_t deviceFreq)
{
    return uint64_t(float(freq) * ratio * pitch / float(deviceFreq) * 16384.0f);
}

// Samples of each layout, and their values as the mix reads them.
struct Layout {
    const char* name;
    int32_t format;
    int channels, bytes;
};
const Layout kLayouts[] = {
    {"mono8", AL_FORMAT_MONO8, 1, 1}, {"mono16", AL_FORMAT_MONO16, 1, 2},
    {"mono float", AL_FORMAT_MONO_FLOAT32, 1, 4}, {"stereo8", AL_FORMAT_STEREO8, 2, 1},
    {"stereo16", AL_FORMAT_STEREO16, 2, 2}, {"stereo float", AL_FORMAT_STEREO_FLOAT32, 2, 4},
};

// A buffer's bytes with a deterministic waveform, and the model's values.
std::vector<uint8_t> MakeSamples(const Layout& l, int frames, uint32_t seed, std::vector<double>* values)
{
    std::vector<uint8_t> bytes(size_t(frames) * l.channels * l.bytes);
    values->clear();
    for (int i = 0; i < frames * l.channels; ++i) {
        seed = seed * 1103515245u + 12345u;
        int r = int((seed >> 8) & 0xFFFF) - 32768;
        if (l.bytes == 1) {
            uint8_t v = uint8_t((r >> 8) + 128);
            bytes[i] = v;
            values->push_back((double(v) - 128) / 128);
        } else if (l.bytes == 2) {
            int16_t v = int16_t(r);
            std::memcpy(&bytes[i * 2], &v, 2);
            values->push_back(v / 32768.0);
        } else {
            float v = float(r) / 40000.0f;
            std::memcpy(&bytes[i * 4], &v, 4);
            values->push_back(v);
        }
    }
    return bytes;
}

} // namespace

// Each distance model, the cone, the gain limits, doppler and its clamps, the
// unpanned flag and the listener's frame, as source parameters.
TEST_F(MixerTest, SourceParametersFollowTheFormulas)
{
    struct Case {
        std::string name;
        std::function<void(MixerSource&, MixerContext&)> set;
    };
    std::vector<Case> cases;
    const int32_t models[] = {0, AL_INVERSE_DISTANCE, AL_INVERSE_DISTANCE_CLAMPED, AL_LINEAR_DISTANCE,
                              AL_LINEAR_DISTANCE_CLAMPED, AL_EXPONENT_DISTANCE, AL_EXPONENT_DISTANCE_CLAMPED,
                              AL_INVERSE_DISTANCE_FADE, AL_EXPONENT_DISTANCE_FADE, 0x1234};
    for (int32_t model : models) {
        for (float d : {0.5f, 2.0f, 7.0f, 9.5f, 15.0f}) {
            cases.push_back({"model " + std::to_string(model) + " at " + std::to_string(d),
                             [model, d](MixerSource& s, MixerContext&) {
                                 s.distanceModel = model;
                                 s.referenceDistance = 1.0f;
                                 s.maxDistance = 10.0f;
                                 s.rolloffFactor = 1.5f;
                                 s.position[0] = d * 0.6f;
                                 s.position[2] = -d * 0.8f;
                             }});
        }
        cases.push_back({"model " + std::to_string(model) + " with max below ref",
                         [model](MixerSource& s, MixerContext&) {
                             s.distanceModel = model;
                             s.referenceDistance = 4.0f;
                             s.maxDistance = 2.0f;
                             s.position[2] = -3.0f;
                         }});
    }
    // Cone (inner 90, outer 150 degrees, compared unhalved): inside, between
    // (two angles) and outside.
    for (float deg : {30.0f, 100.0f, 140.0f, 170.0f}) {
        cases.push_back({"cone at " + std::to_string(deg), [deg](MixerSource& s, MixerContext&) {
                             s.position[2] = -5.0f;
                             s.coneInnerAngle = 90.0f;
                             s.coneOuterAngle = 150.0f;
                             s.coneOuterGain = 0.2f;
                             const float r = deg * 3.1415927f / 180.0f;
                             s.direction[0] = std::sin(r);  // angle away from the listener
                             s.direction[2] = std::cos(r);
                         }});
    }
    cases.push_back({"maximum gain", [](MixerSource& s, MixerContext&) {
                         s.gain = 3.0f;
                         s.maxGain = 0.8f;
                         s.position[2] = -0.5f;
                     }});
    cases.push_back({"minimum gain", [](MixerSource& s, MixerContext&) {
                         s.minGain = 0.3f;
                         s.position[2] = -50.0f;
                     }});
    // Doppler: approaching, receding, both clamps, the listener moving, the
    // source's own factor, no doppler at all.
    for (float v : {100.0f, -120.0f, 400.0f, -400.0f}) {
        cases.push_back({"source speed " + std::to_string(v), [v](MixerSource& s, MixerContext&) {
                             s.position[0] = 3.0f;
                             s.position[2] = -4.0f;
                             s.velocity[0] = -0.6f * v;
                             s.velocity[2] = 0.8f * v;
                         }});
    }
    for (float v : {200.0f, 500.0f, -500.0f}) {
        cases.push_back({"listener speed " + std::to_string(v), [v](MixerSource& s, MixerContext& c) {
                             s.position[2] = -4.0f;
                             c.listenerVelocity[2] = -v;
                         }});
    }
    cases.push_back({"half doppler", [](MixerSource& s, MixerContext&) {
                         s.position[2] = -4.0f;
                         s.velocity[2] = 150.0f;
                         s.dopplerFactor = 0.5f;
                     }});
    cases.push_back({"no doppler", [](MixerSource& s, MixerContext&) {
                         s.position[2] = -4.0f;
                         s.velocity[2] = 150.0f;
                         s.dopplerFactor = 0.0f;
                     }});
    cases.push_back({"unpanned", [](MixerSource& s, MixerContext&) {
                         s.unpanned = 1;
                         s.position[0] = 5.0f;
                         s.velocity[0] = -100.0f;
                         s.gain = 0.7f;
                     }});
    // The listener's frame: moved, turned, relative sources, behind, left.
    cases.push_back({"listener moved and turned", [](MixerSource& s, MixerContext& c) {
                         c.listenerPosition[0] = 2.0f;
                         c.listenerAt[0] = 1.0f;
                         c.listenerAt[2] = 0.0f;
                         c.listenerUp[1] = 2.0f;
                         c.listenerGain = 0.5f;
                         s.position[0] = 6.0f;
                         s.position[2] = 1.5f;
                     }});
    cases.push_back({"relative", [](MixerSource& s, MixerContext& c) {
                         s.relative = 1;
                         c.listenerPosition[0] = 100.0f;
                         c.listenerVelocity[0] = 50.0f;
                         s.position[0] = -3.0f;
                         s.position[2] = 2.0f;
                     }});
    for (float ang : {0.0f, 45.0f, 90.0f, 135.0f, 180.0f, 225.0f, 270.0f, 300.0f}) {
        cases.push_back({"around at " + std::to_string(ang), [ang](MixerSource& s, MixerContext&) {
                             const float r = ang * 3.1415927f / 180.0f;
                             s.position[0] = 3.0f * std::sin(r);
                             s.position[2] = -3.0f * std::cos(r);
                             s.position[1] = 1.0f;
                         }});
    }
    cases.push_back({"at the listener", [](MixerSource&, MixerContext&) {}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        MixerSource* s = Find(Source());
        c.set(*s, *context);
        SourceParams p;
        Mixer_ComputeSourceParams(s, context, &device, &p, 1, s->gain);
        ModelParams m = Model(*s, *context);
        ExpectNear(p.gains[0], m.fl, "front left");
        ExpectNear(p.gains[1], m.fr, "front right");
        ExpectNear(p.dopplerRatio, m.ratio, "doppler ratio");
        for (int k = 2; k < kSpeakerCount; ++k)
            EXPECT_EQ(p.gains[k], 0.0f);
    }
}

// The Part's panning points: ahead beyond the reference distance, at the
// right, and within the reference distance.
TEST_F(MixerTest, PanningPoints)
{
    MixerSource* s = Find(Source());
    SourceParams p;
    s->distanceModel = 0;
    s->position[2] = -5.0f;
    Mixer_ComputeSourceParams(s, context, &device, &p, 1, 1.0f);
    EXPECT_FLOAT_EQ(p.gains[0], 0.70710677f);
    EXPECT_FLOAT_EQ(p.gains[1], 0.70710677f);
    s->position[0] = 5.0f;
    s->position[2] = 0.0f;
    Mixer_ComputeSourceParams(s, context, &device, &p, 1, 1.0f);
    EXPECT_FLOAT_EQ(p.gains[1], 1.0f);
    EXPECT_NEAR(p.gains[0], 0.0f, 1e-7);
    s->position[0] = 0.5f;  // half the reference distance: P = 0.5
    Mixer_ComputeSourceParams(s, context, &device, &p, 1, 1.0f);
    EXPECT_NEAR(p.gains[1], 1.0f * 0.5f + 0.35355339f, 1e-6);
    EXPECT_NEAR(p.gains[0], 0.35355339f, 1e-6);
    // Without panning every channel gets the final gain.
    Mixer_ComputeSourceParams(s, context, &device, &p, 0, 0.5f);
    EXPECT_EQ(p.gains[0], 0.5f);
    EXPECT_EQ(p.gains[1], 0.5f);
}

// Whole periods of every layout, pitch and looping mode against the model's
// resampler: the first period (no ramp: the source was just started), then
// two more through the advance step, past the end of the buffer.
TEST_F(MixerTest, PeriodsMatchTheModelResampler)
{
    for (const Layout& l : kLayouts) {
        for (float pitch : {1.0f, 0.77f, 2.5f}) {
            for (int looping : {0, 1}) {
                SCOPED_TRACE(std::string(l.name) + " pitch " + std::to_string(pitch) + " loop " +
                             std::to_string(looping));
                Reset();
                ModelSound m;
                m.channels = l.channels;
                m.looping = looping;
                m.buffers.resize(1);
                std::vector<uint8_t> bytes = MakeSamples(l, 300, 7, &m.buffers[0]);
                uint32_t s = Source(), b = Buffer(l.format, bytes.data(), int32_t(bytes.size()), 44100);
                alSourcei(s, AL_BUFFER, int32_t(b));
                alSourcei(s, AL_LOOPING, looping);
                alSourcei(s, AL_SOURCE_UNPANNED, 1);
                alSourcef(s, AL_GAIN, 0.5f);
                alSourcef(s, AL_PITCH, pitch);
                alSourcePlay(s);
                const uint64_t step = ModelStep(44100, 1.0f, pitch, 48000);
                uint64_t pos = 0, frac = 0;
                bool stopped = false;
                for (int period = 0; period < 3; ++period) {
                    const int frames = 200;
                    std::vector<float> out = MixAndAdvance(frames);
                    int produced = 0;
                    std::vector<double> want = stopped ? std::vector<double>()
                                                       : ModelResample(m, 0, pos, frac, step, frames, &produced);
                    for (int k = 0; k < frames; ++k) {
                        for (int j = 0; j < 2; ++j) {
                            const int c = l.channels == 2 ? j : 0;
                            double w = k < produced ? 0.5 * want[k * l.channels + c] : 0.0;
                            ExpectNear(out[k * 2 + j], w, "period " + std::to_string(period) + " frame " +
                                                              std::to_string(k));
                        }
                    }
                    // The advance step, by the model (a stopped source stays).
                    uint64_t total = stopped ? frac : step * frames + frac;
                    pos += total >> 14;
                    frac = total & 16383;
                    if (int64_t(pos) >= m.Frames(0)) {
                        if (looping) {
                            pos %= uint64_t(m.Frames(0));
                        } else {
                            stopped = true;
                            pos = 0;
                        }
                    }
                    EXPECT_EQ(Find(s)->frame, pos);
                    EXPECT_EQ(Find(s)->fraction, frac);
                    EXPECT_EQ(Geti(s, AL_SOURCE_STATE), stopped ? AL_STOPPED : AL_PLAYING);
                }
            }
        }
    }
}

// A stereo source on the stereo device: each side on its own channel, with
// the panning gains of its direction.
TEST_F(MixerTest, StereoSourceKeepsItsSides)
{
    ModelSound m;
    m.channels = 2;
    m.buffers.resize(1);
    std::vector<uint8_t> bytes = MakeSamples(kLayouts[4], 100, 3, &m.buffers[0]);
    uint32_t s = Source(), b = Buffer(AL_FORMAT_STEREO16, bytes.data(), int32_t(bytes.size()), 48000);
    alSourcei(s, AL_BUFFER, int32_t(b));
    alSource3f(s, AL_POSITION, 2.0f, 0.0f, -3.0f);
    alSourcePlay(s);
    std::vector<float> out = Mix(100);
    ModelParams p = Model(*Find(s), *context);
    for (int k = 0; k < 100; ++k) {
        ExpectNear(out[k * 2], m.buffers[0][k * 2] * p.fl, "left " + std::to_string(k));
        ExpectNear(out[k * 2 + 1], m.buffers[0][k * 2 + 1] * p.fr, "right " + std::to_string(k));
    }
}

// Queued buffers play on without a seam, each finished one counted
// processed; after the last the source stops.
TEST_F(MixerTest, QueuedBuffersPlayOnAndCountProcessed)
{
    ModelSound m;
    m.buffers.resize(3);
    std::vector<uint8_t> bytes[3];
    uint32_t ids[3];
    for (int i = 0; i < 3; ++i) {
        bytes[i] = MakeSamples(kLayouts[1], 500, 11 + i, &m.buffers[i]);
        ids[i] = Buffer(AL_FORMAT_MONO16, bytes[i].data(), 1000, 48000);
    }
    uint32_t s = Source();
    alSourceQueueBuffers(s, 3, ids);
    alSourcei(s, AL_SOURCE_UNPANNED, 1);
    alSourcef(s, AL_PITCH, 1.1f);
    alSourcePlay(s);
    const uint64_t step = ModelStep(48000, 1.0f, 1.1f, 48000);
    std::vector<float> out = MixAndAdvance(800);
    int produced = 0;
    std::vector<double> want = ModelResample(m, 0, 0, 0, step, 800, &produced);
    for (int k = 0; k < 800; ++k)
        ExpectNear(out[k * 2], k < produced ? want[k] : 0.0, "frame " + std::to_string(k));
    EXPECT_EQ(produced, 800);
    // 800 x 1.1 = 880 frames: one buffer finished, 380 into the second.
    EXPECT_EQ(Geti(s, AL_BUFFERS_PROCESSED), 1);
    EXPECT_EQ(Find(s)->currentBuffer->id, ids[1]);
    EXPECT_EQ(Find(s)->frame, uint32_t((step * 800 >> 14) - 500));
    MixAndAdvance(800);
    EXPECT_EQ(Geti(s, AL_SOURCE_STATE), AL_STOPPED);
    EXPECT_EQ(Geti(s, AL_BUFFERS_PROCESSED), 3);
    EXPECT_EQ(Find(s)->frame, 0u);
    uint32_t back[3];
    alSourceUnqueueBuffers(s, 3, back);
    EXPECT_EQ(alGetError(), AL_NO_ERROR);
    EXPECT_EQ(back[2], ids[2]);
}

// The start offset: a source played between two periods begins where its
// start time falls in the next one.
TEST_F(MixerTest, StartOffsetFromTheTickTime)
{
    struct Case {
        const char* name;
        int64_t afterLastMix;  // microseconds from the last mix to the tick
        int32_t offset;        // the first frame heard
        uint32_t frameAfter;   // the position after the period
    } cases[] = {
        {"5 ms after the last mix", 5000, 240, 560},
        {"a whole period later", 20000, 0, 800},
        {"less than one frame", 10, 0, 800},
        {"before the last mix", -3000, 0, 800},
    };
    const float one = 0.5f;
    std::vector<float> constant(4000, one);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        uint32_t s = Source(), b = Buffer(AL_FORMAT_MONO_FLOAT32, constant.data(), 16000, 48000);
        alSourcei(s, AL_BUFFER, int32_t(b));
        alSourcei(s, AL_SOURCE_UNPANNED, 1);
        LastMixTime = 1000000;
        AudioTickTime = 1000000 + c.afterLastMix;
        alSourcePlay(s);
        std::vector<float> out = MixAndAdvance(800);
        for (int k = 0; k < 800; ++k)
            ASSERT_EQ(out[k * 2], k < c.offset ? 0.0f : one) << k;
        EXPECT_EQ(Find(s)->frame, c.frameAfter);
        // The next period plays from there with no offset.
        out = MixAndAdvance(800);
        EXPECT_EQ(out[0], one);
        EXPECT_EQ(Find(s)->frame, c.frameAfter + 800);
    }
}

// The end of a single buffer, wrapping, and positions past what 32 bits hold:
// pitch 256 over 1600 frames and a doppler ratio too large for any step.
TEST_F(MixerTest, AdvanceStepEnds)
{
    struct Case {
        const char* name;
        int frames;
        bool looping;
        float pitch;
        float speed;  // the source approaching the listener
        int periods, periodFrames;
        int32_t state;
        uint32_t frame;
    } cases[] = {
        {"runs off the end", 1000, false, 1.0f, 0.0f, 2, 800, AL_STOPPED, 0},
        {"wraps to the loop start", 1000, true, 1.0f, 0.0f, 2, 800, AL_PLAYING, 600},
        {"pitch 256 on 1600 frames", 1000000, false, 256.0f, 0.0f, 1, 1600, AL_PLAYING, 409600},
        {"pitch 256 looping", 1000, true, 256.0f, 0.0f, 1, 1600, AL_PLAYING, 409600 % 1000},
        // Just below the speed of sound: a ratio of about 3.75 million, whose
        // step passes the cap of 2^18 frames per output frame.
        {"doppler past the largest step", 1000, true, 1.0f, 343.2999f, 1, 1600, AL_PLAYING, (1600u << 18) % 1000},
    };
    std::vector<uint8_t> silence(1000000, 128);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        uint32_t s = Source(), b = Buffer(AL_FORMAT_MONO8, silence.data(), c.frames, 48000);
        alSourcei(s, AL_BUFFER, int32_t(b));
        alSourcei(s, AL_LOOPING, c.looping);
        alSourcef(s, AL_PITCH, c.pitch);
        alSource3f(s, AL_POSITION, 0, 0, -10);
        alSource3f(s, AL_VELOCITY, 0, 0, c.speed);
        alSourcePlay(s);
        for (int i = 0; i < c.periods; ++i)
            MixAndAdvance(c.periodFrames);
        EXPECT_EQ(Geti(s, AL_SOURCE_STATE), c.state);
        EXPECT_EQ(Find(s)->frame, c.frame);
    }
}

// Masked sources keep time silently and, once heard, start without a ramp;
// a just-started source starts at its full gain.
TEST_F(MixerTest, MaskedAndJustStartedSources)
{
    std::vector<float> constant(8000, 0.25f);
    uint32_t s = Source(), b = Buffer(AL_FORMAT_MONO_FLOAT32, constant.data(), 32000, 48000);
    alSourcei(s, AL_BUFFER, int32_t(b));
    alSourcei(s, AL_SOURCE_UNPANNED, 1);
    alSetContextMask(2);  // the device hears mask 1 only
    alSourcePlay(s);
    std::vector<float> out = MixAndAdvance(800);
    EXPECT_EQ(out, std::vector<float>(1600, 0.0f));
    EXPECT_EQ(Find(s)->frame, 800u);
    alSetSourceMask(s, 3);
    out = MixAndAdvance(800);
    EXPECT_EQ(out[0], 0.25f);  // no ramp from silence
    EXPECT_EQ(out[1599], 0.25f);
    EXPECT_EQ(Find(s)->frame, 1600u);
    EXPECT_EQ(Find(s)->justStarted, 0);
}

// A gain change fades linearly over the next period; a gain of 0.001 or
// less adds nothing.
TEST_F(MixerTest, GainChangesRamp)
{
    std::vector<float> constant(8000, 0.5f);
    uint32_t s = Source(), b = Buffer(AL_FORMAT_MONO_FLOAT32, constant.data(), 32000, 48000);
    alSourcei(s, AL_BUFFER, int32_t(b));
    alSourcei(s, AL_SOURCE_UNPANNED, 1);
    alSourcePlay(s);
    MixAndAdvance(800);
    alSourcef(s, AL_GAIN, 0.0f);
    EXPECT_EQ(Getf(s, AL_GAIN), 1.0f);  // not yet taken by the mix
    std::vector<float> out = MixAndAdvance(800);
    EXPECT_EQ(Getf(s, AL_GAIN), 0.0f);
    for (int k = 0; k < 800; ++k)
        ExpectNear(out[k * 2], 0.5 * (1.0 - k / 800.0), "frame " + std::to_string(k), 2e-5);
    out = MixAndAdvance(800);
    EXPECT_EQ(out, std::vector<float>(1600, 0.0f));
    alSourcef(s, AL_GAIN, 0.001f);
    MixAndAdvance(800);
    out = MixAndAdvance(800);
    EXPECT_EQ(out, std::vector<float>(1600, 0.0f));
}

// The 16-bit conversion clamps, then truncates toward zero.
TEST_F(MixerTest, SixteenBitConversion)
{
    device.format = AL_FORMAT_STEREO16;
    Mixer_BuildPanningTable(&device);
    const float values[] = {1.5f, -1.5f, 0.99999f, -0.00001f, 0.5f, -0.5f, 0.00002f, -1.0f};
    const int16_t want[] = {32767, -32768, 32767, 0, 16384, -16384, 0, -32768};
    uint32_t s = Source(), b = Buffer(AL_FORMAT_MONO_FLOAT32, values, sizeof values, 48000);
    alSourcei(s, AL_BUFFER, int32_t(b));
    alSourcei(s, AL_SOURCE_UNPANNED, 1);
    alSourcePlay(s);
    int16_t out[16];
    ALu_MixData(&device, out, 8, 1);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(out[k * 2], want[k]) << values[k];
        EXPECT_EQ(out[k * 2 + 1], want[k]) << values[k];
    }
}

// A layout without a resampler is reported every period and is silent, while
// the advance step still moves it on to its end.
TEST_F(MixerTest, NoMixingFunctionForDoubles)
{
    std::vector<double> samples(1200, 0.5);
    uint32_t s = Source(), b = Buffer(AL_FORMAT_MONO_DOUBLE_EXT, samples.data(), 9600, 48000);
    alSourcei(s, AL_BUFFER, int32_t(b));
    alSourcePlay(s);
    for (int period = 0; period < 2; ++period) {
        CaptureStdout capture;
        std::vector<float> out = MixAndAdvance(800);
        EXPECT_EQ(capture.Finish(), "no mixing function for 1 source channels 8 source bytes\n");
        EXPECT_EQ(out, std::vector<float>(1600, 0.0f));
    }
    EXPECT_EQ(Geti(s, AL_SOURCE_STATE), AL_STOPPED);
}

// Changing a buffer's samples changes the next period: the mixer reads the
// caller's block, never a copy.
TEST_F(MixerTest, BuffersPointAtTheCallersSamples)
{
    std::vector<float> samples(800, 0.25f);
    uint32_t s = Source(), b = Buffer(AL_FORMAT_MONO_FLOAT32, samples.data(), 3200, 48000);
    alSourcei(s, AL_BUFFER, int32_t(b));
    alSourcei(s, AL_SOURCE_UNPANNED, 1);
    alSourcei(s, AL_LOOPING, 1);
    alSourcePlay(s);
    EXPECT_EQ(Mix(4)[0], 0.25f);
    samples[0] = -0.5f;
    EXPECT_EQ(Mix(4)[0], -0.5f);
}

// Once the scratch blocks have grown, 100 periods of 32 sources allocate
// nothing (every block counted: the pools are off for the test).
TEST_F(MixerTest, PeriodsAllocateNothing)
{
    const bool pooling = MemoryManager_PoolingEnabled();
    MemoryManager_SetPooling(false);
    std::vector<int16_t> samples(4410 * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t((i * 7919) % 20000 - 10000);
    device.format = AL_FORMAT_STEREO16;
    Mixer_BuildPanningTable(&device);
    uint32_t buffers[2] = {Buffer(AL_FORMAT_MONO16, samples.data(), 8820 * 2, 44100),
                           Buffer(AL_FORMAT_STEREO16, samples.data(), 8820 * 2, 44100)};
    uint32_t ids[32];
    alGenSources(32, ids);
    for (int i = 0; i < 32; ++i) {
        alSourcei(ids[i], AL_BUFFER, int32_t(buffers[i % 2]));
        alSourcei(ids[i], AL_LOOPING, 1);
        alSourcef(ids[i], AL_PITCH, 0.5f + 0.05f * i);
        alSource3f(ids[i], AL_POSITION, float(i % 7) - 3.0f, 0.0f, float(i % 5) - 2.5f);
        alSourcePlay(ids[i]);
    }
    std::vector<int16_t> out(1600);
    ALu_MixData(&device, out.data(), 800, 1);
    ALu_Advance(&device, 800);
    const MemoryStatsT before = MemoryManager_GetStats();
    for (int period = 0; period < 100; ++period) {
        if (period % 10 == 0)
            for (int i = 0; i < 32; ++i)
                alSourcef(ids[i], AL_GAIN, 0.2f + 0.01f * float((period + i) % 50));
        ALu_MixData(&device, out.data(), 800, 1);
        ALu_Advance(&device, 800);
    }
    const MemoryStatsT after = MemoryManager_GetStats();
    EXPECT_EQ(after.changes, before.changes);
    EXPECT_EQ(after.current, before.current);
    MemoryManager_SetPooling(pooling);
}

// A mono device format gets one front-centre channel with gain 1 in every
// table entry: a mono source is heard at its final gain wherever it stands,
// and both sides of a stereo source land on the one channel.
TEST_F(MixerTest, MonoDeviceLayout)
{
    device.format = AL_FORMAT_MONO_FLOAT32;
    Mixer_BuildPanningTable(&device);
    EXPECT_EQ(device.channelCount, 1);
    EXPECT_EQ(device.channelOrder[0], kFrontCentre);
    const float frames[4] = {0.25f, 0.5f, 0.25f, 0.5f};  // two stereo frames, or four mono
    uint32_t mono = Source(), stereo = Source();
    alSourcei(mono, AL_BUFFER, int32_t(Buffer(AL_FORMAT_MONO_FLOAT32, frames, 16, 48000)));
    alSourcei(stereo, AL_BUFFER, int32_t(Buffer(AL_FORMAT_STEREO_FLOAT32, frames, 16, 48000)));
    alSource3f(mono, AL_POSITION, 3.0f, 0.0f, 0.0f);  // at the right: no matter
    alSourcei(mono, AL_SOURCE_ATTENUATION_MODEL, 0);
    alSourcePlay(mono);
    alSourcePlay(stereo);
    std::vector<float> out(2);
    ALu_MixData(&device, out.data(), 2, 1);
    EXPECT_FLOAT_EQ(out[0], 0.25f + 0.25f + 0.5f);
    EXPECT_FLOAT_EQ(out[1], 0.5f + 0.25f + 0.5f);
}
