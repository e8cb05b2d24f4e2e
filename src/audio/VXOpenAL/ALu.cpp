#include "audio/VXOpenAL/ALu.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"

namespace vxal {

namespace {

constexpr const char* kSourceTag = "Files/Sound/VXOpenAL/ALu";
constexpr float kPi = 3.1415927f;
constexpr float kHalfPi = 1.5707964f;
constexpr uint32_t kFractionBits = 14;
constexpr uint64_t kFractionOne = uint64_t(1) << kFractionBits;
constexpr uint64_t kFractionMask = kFractionOne - 1;

// The scratch blocks belong to the mixing thread (one device mixes at a
// time); they grow and are never given back.
float* g_MixBlock = nullptr;
size_t g_MixFloats = 0;
float* g_SampleBlock = nullptr;
size_t g_SampleFloats = 0;

void Grow(float*& block, size_t& have, size_t need)
{
    if (have >= need)
        return;
    KILN_FREE(block);
    block = static_cast<float*>(MemoryManager_Alloc(need * sizeof(float), kSourceTag, __LINE__, false));
    have = need;
}

// ---- Vectors --------------------------------------------------------------------

float Dot(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A vector of length 0 stays as it is.
void Normalise(float* v)
{
    float len = std::sqrt(Dot(v, v));
    if (len > 0.0f) {
        v[0] /= len;
        v[1] /= len;
        v[2] /= len;
    }
}

// ---- Distance models ---------------------------------------------------------------

float Inverse(float dist, float ref, float r)
{
    if (ref <= 0.0f)
        return 1.0f;
    float q = ref + r * (dist - ref);
    return q > 0.0f ? ref / q : 1.0f;
}

float Linear(float dist, float ref, float max, float r)
{
    if (max == ref)
        return 1.0f;
    return 1.0f - r * (std::min(dist, max) - ref) / (max - ref);
}

float Exponent(float dist, float ref, float r)
{
    if (ref > 0.0f && dist > 0.0f)
        return float(std::pow(double(dist / ref), double(-r)));
    return 1.0f;
}

// The fade towards 0 at the maximum distance of the two fade models.
float Fade(float clamped, float ref, float max)
{
    return float(std::pow(double((max - clamped) / (max - ref)), double(clamped / max)));
}

float Attenuation(int32_t model, float dist, float ref, float max, float r)
{
    // The clamped distance: raised to the reference, then lowered to the maximum.
    const float clamped = std::min(std::max(dist, ref), max);
    switch (model) {
    case AL_INVERSE_DISTANCE:
        return Inverse(dist, ref, r);
    case AL_INVERSE_DISTANCE_CLAMPED:
        return (ref <= 0.0f || max < ref) ? 1.0f : Inverse(clamped, ref, r);
    case AL_LINEAR_DISTANCE:
        return Linear(dist, ref, max, r);
    case AL_LINEAR_DISTANCE_CLAMPED:
        return max < ref ? 1.0f : Linear(clamped, ref, max, r);
    case AL_EXPONENT_DISTANCE:
        return Exponent(dist, ref, r);
    case AL_EXPONENT_DISTANCE_CLAMPED:
        return max < ref ? 1.0f : Exponent(clamped, ref, r);
    case AL_INVERSE_DISTANCE_FADE: {
        if (max <= ref || ref <= 0.0f)
            return 1.0f;
        float q = ref + r * (clamped - ref);
        if (q <= 0.0f)
            return 1.0f;
        return (ref / q) * Fade(clamped, ref, max);
    }
    case AL_EXPONENT_DISTANCE_FADE:
        if (max <= ref || ref <= 0.0f)
            return 1.0f;
        return float(std::pow(double(clamped / ref), double(-r))) * Fade(clamped, ref, max);
    default:
        return 1.0f;
    }
}

// ---- Resamplers ------------------------------------------------------------------------

float ToFloat(const uint8_t* p, uint8_t) { return (float(*p) - 128.0f) / 128.0f; }
float ToFloat(const uint8_t* p, int16_t)
{
    int16_t v;
    std::memcpy(&v, p, 2);
    return float(v) / 32768.0f;
}
float ToFloat(const uint8_t* p, float)
{
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

// Brings a position past its buffer's end into the sound: looping wraps to
// the loop start plus the overshoot; otherwise the sound goes on in the next
// queued buffer of the same layout at its loop start plus the overshoot.
// False when the sound has run out.
bool Land(const MixerBuffer*& b, uint64_t& pos, bool looping)
{
    while (pos >= uint64_t(b->frameCount)) {
        const uint64_t fc = uint64_t(b->frameCount);
        const uint64_t ls = uint64_t(b->loopStart);
        if (looping && ls < fc) {
            pos = ls + (pos - ls) % (fc - ls);
            return true;
        }
        const MixerBuffer* next = b->queueNext;
        if (!next || next->format != b->format || !next->data)
            return false;
        pos = pos - fc + uint64_t(next->loopStart);
        b = next;
    }
    return true;
}

// s0 x (1 - t) + s1 x t, in the form with one product.
inline float Interpolate(float s0, float s1, float t) { return s0 + (s1 - s0) * t; }

// The following frame of the last frame of a buffer: where the sound
// continues (the loop start, or the next queued buffer of the same layout)
// plus the overshoot, else the frame itself.
const uint8_t* FollowingAtEnd(const MixerBuffer* b, uint64_t pos, bool looping, size_t frameBytes)
{
    const uint8_t* s0 = b->data + pos * frameBytes;
    const uint64_t over = pos + 1 - uint64_t(b->frameCount);
    if (looping) {
        uint64_t at = uint64_t(b->loopStart) + over;
        return at < uint64_t(b->frameCount) ? b->data + at * frameBytes : s0;
    }
    const MixerBuffer* next = b->queueNext;
    if (next && next->format == b->format && next->data) {
        uint64_t at = uint64_t(next->loopStart) + over;
        if (at < uint64_t(next->frameCount))
            return next->data + at * frameBytes;
    }
    return s0;
}

template <int Channels, typename T>
int32_t Resample(float* out, int32_t frames, const MixerBuffer* buffer, const MixerSource* source,
                 const ALCdevice_struct* device)
{
    constexpr size_t kFrameBytes = Channels * sizeof(T);
    const uint64_t step = Mixer_Step(buffer, source->dopplerRatio, source->pitch, device);
    const bool looping = source->looping != 0;
    const MixerBuffer* b = buffer;
    uint64_t pos = source->frame;
    uint64_t f = source->fraction & kFractionMask;
    int32_t i = 0;
    while (i < frames) {
        if (pos >= uint64_t(b->frameCount) && !Land(b, pos, looping))
            return i;
        const uint8_t* data = b->data;
        const uint64_t last = uint64_t(b->frameCount) - 1;
        // Frames whose following frame lies in the same buffer: the run
        // that takes nearly all the time. The frame and its fraction move as
        // one fixed-point number (the same sums as moving them apart).
        uint64_t at = (pos << kFractionBits) | f;
        const uint64_t end = last << kFractionBits;
        for (; i < frames && at < end; ++i) {
            const uint8_t* s0 = data + (at >> kFractionBits) * kFrameBytes;
            const float t = float(at & kFractionMask) / 16384.0f;
            for (int c = 0; c < Channels; ++c) {
                const float a = ToFloat(s0 + c * sizeof(T), T());
                const float z = ToFloat(s0 + kFrameBytes + c * sizeof(T), T());
                out[i * Channels + c] = Interpolate(a, z, t);
            }
            at += step;
        }
        pos = at >> kFractionBits;
        f = at & kFractionMask;
        if (i == frames || pos != last)
            continue;
        // The buffer's last frame.
        const uint8_t* s0 = data + pos * kFrameBytes;
        const uint8_t* s1 = FollowingAtEnd(b, pos, looping, kFrameBytes);
        const float t = float(f) / 16384.0f;
        for (int c = 0; c < Channels; ++c) {
            const float a = ToFloat(s0 + c * sizeof(T), T());
            const float z = ToFloat(s1 + c * sizeof(T), T());
            out[i * Channels + c] = Interpolate(a, z, t);
        }
        f += step;
        pos += f >> kFractionBits;
        f &= kFractionMask;
        ++i;
    }
    return frames;
}

// ---- Mixing one source ------------------------------------------------------------------

// Adds n frames of one source channel into one output channel, ramping the
// gain from start to target over count frames; a constant gain of at most
// 0.001 adds nothing.
void MixChannel(float* out, int32_t outChannels, const float* samples, int32_t srcChannels, int32_t n,
                int32_t count, float start, float target)
{
    const float inc = count >= 1 ? (target - start) / float(count) : 0.0f;
    float g = start;
    int32_t k = 0;
    if (std::fabs(inc) > 1.1920929e-7f) {
        const int32_t m = std::min(count, n);
        for (; k < m; ++k) {
            out[k * outChannels] += samples[k * srcChannels] * g;
            g += inc;
        }
        if (m == count)
            g = target;
    }
    if (std::fabs(g) > 0.001f) {
        for (; k < n; ++k)
            out[k * outChannels] += samples[k * srcChannels] * g;
    }
}

// Two output channels at once, each fed by its own source channel (the same
// one for a mono source), both gains ramping or constant: one pass instead
// of two, with the same sums as MixChannel.
void MixPair(float* out, const float* samples, int32_t srcChannels, int32_t n, const float* g, const float* inc)
{
    const int32_t right = srcChannels > 1 ? 1 : 0;
    float g0 = g[0], g1 = g[1];
    const float i0 = inc[0], i1 = inc[1];
    if (i0 == 0.0f && i1 == 0.0f) {
        // Constant gains: no chain of additions from frame to frame.
        for (int32_t k = 0; k < n; ++k) {
            out[k * 2] += samples[k * srcChannels] * g0;
            out[k * 2 + 1] += samples[k * srcChannels + right] * g1;
        }
        return;
    }
    for (int32_t k = 0; k < n; ++k) {
        out[k * 2] += samples[k * srcChannels] * g0;
        out[k * 2 + 1] += samples[k * srcChannels + right] * g1;
        g0 += i0;
        g1 += i1;
    }
}

void MixSource(float* out, int32_t outChannels, const float* samples, int32_t srcChannels, int32_t n,
               int32_t count, const float* previous, const float* gains)
{
    if (outChannels == 2 && srcChannels <= 2 && n <= count) {
        // Each channel either ramps over all n frames (n never passes the
        // ramp's count) or holds a gain above 0.001; otherwise the general
        // path, which adds nothing for a silent channel.
        float g[2], inc[2];
        bool fused = true;
        for (int j = 0; j < 2; ++j) {
            inc[j] = count >= 1 ? (gains[j] - previous[j]) / float(count) : 0.0f;
            g[j] = previous[j];
            if (!(std::fabs(inc[j]) > 1.1920929e-7f)) {
                inc[j] = 0.0f;
                fused = fused && std::fabs(g[j]) > 0.001f;
            }
        }
        if (fused) {
            MixPair(out, samples, srcChannels, n, g, inc);
            return;
        }
    }
    for (int32_t c = 0; c < srcChannels; ++c) {
        for (int32_t j = 0; j < outChannels; ++j) {
            // A mono source (or a mono device) feeds every pair; a stereo
            // source feeds its own side only (coefficient 0 adds nothing).
            if (srcChannels > 1 && outChannels > 1 && c != j)
                continue;
            MixChannel(out + j, outChannels, samples + c, srcChannels, n, count, previous[j], gains[j]);
        }
    }
}

// trunc(clamp(x x 32768, -32768, 32767)); a NaN writes 0.
int16_t ToPcm16(float x)
{
    float v = x * 32768.0f;
    if (!(v == v))
        return 0;
    v = std::min(std::max(v, -32768.0f), 32767.0f);
    return int16_t(v);
}

bool Heard(const MixerSource* s, const ALCdevice_struct* device)
{
    return s->state == AL_PLAYING && s->currentBuffer && (s->mask & device->outputMask) != 0;
}

} // namespace

uint64_t Mixer_Step(const MixerBuffer* buffer, float dopplerRatio, float pitch, const ALCdevice_struct* device)
{
    const float step = float(buffer->frequency) * dopplerRatio * pitch / float(device->frequency) * 16384.0f;
    if (!(step > 0.0f))
        return 0;
    if (step >= float(kMaxStep))
        return kMaxStep;
    return uint64_t(step);
}

Resampler Mixer_FindResampler(int32_t channels, int32_t bytes)
{
    static const Resampler table[2][3] = {
        {Resample<1, uint8_t>, Resample<1, int16_t>, Resample<1, float>},
        {Resample<2, uint8_t>, Resample<2, int16_t>, Resample<2, float>},
    };
    if (channels < 1 || channels > 2)
        return nullptr;
    int col = bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : -1;
    return col < 0 ? nullptr : table[channels - 1][col];
}

void Mixer_ComputeSourceParams(const MixerSource* src, const MixerContext* ctx, const ALCdevice_struct* device,
                               SourceParams* out, int32_t panning, float gain)
{
    // 1. Source position, direction and velocities in the listener's frame.
    float pos[3], dir[3], vel[3], lvel[3] = {0.0f, 0.0f, 0.0f};
    if (src->relative) {
        std::memcpy(pos, src->position, sizeof pos);
        std::memcpy(dir, src->direction, sizeof dir);
        std::memcpy(vel, src->velocity, sizeof vel);
    } else {
        float n[3], v[3], u[3];
        std::memcpy(n, ctx->listenerAt, sizeof n);
        std::memcpy(v, ctx->listenerUp, sizeof v);
        Normalise(n);
        Normalise(v);
        u[0] = n[1] * v[2] - n[2] * v[1];
        u[1] = n[2] * v[0] - n[0] * v[2];
        u[2] = n[0] * v[1] - n[1] * v[0];
        Normalise(u);
        const float d[3] = {src->position[0] - ctx->listenerPosition[0], src->position[1] - ctx->listenerPosition[1],
                            src->position[2] - ctx->listenerPosition[2]};
        auto toFrame = [&](const float* w, float* r) {
            r[0] = Dot(u, w);
            r[1] = Dot(v, w);
            r[2] = -Dot(n, w);
        };
        toFrame(d, pos);
        toFrame(src->direction, dir);
        toFrame(src->velocity, vel);
        toFrame(ctx->listenerVelocity, lvel);
    }

    // 2. Distance, the way to the listener, the direction normalised.
    const float dist = std::sqrt(Dot(pos, pos));
    float toListener[3] = {0.0f, 0.0f, 0.0f};
    if (dist > 0.0f) {
        toListener[0] = -pos[0] / dist;
        toListener[1] = -pos[1] / dist;
        toListener[2] = -pos[2] / dist;
    }
    Normalise(dir);

    // 3. Distance attenuation; 4. the cone; 5. the gain limits.
    const float ref = src->referenceDistance;
    const float a = Attenuation(src->distanceModel, dist, ref, src->maxDistance, src->rolloffFactor);
    const float angle = std::acos(Dot(dir, toListener)) * 180.0f / kPi;
    const float inner = src->coneInnerAngle, outer = src->coneOuterAngle;
    float cone = 1.0f;
    if (inner <= angle && angle <= outer) {
        // Equal angles leave no band to fade across: inside is full gain.
        if (outer > inner)
            cone = 1.0f + (src->coneOuterGain - 1.0f) * (angle - inner) / (outer - inner);
    } else if (angle > outer) {
        cone = src->coneOuterGain;
    }
    float g = a * gain * cone;
    g = std::min(g, src->maxGain);
    g = std::max(g, src->minGain);
    const float final = ctx->listenerGain * g;

    const int32_t channels = std::clamp(device->channelCount, 1, int32_t(kSpeakerCount));
    for (float& x : out->gains)
        x = 0.0f;

    // 6. Unpanned: no doppler, the same gain everywhere.
    if (src->unpanned) {
        out->dopplerRatio = 1.0f;
        for (int32_t k = 0; k < channels; ++k)
            out->gains[k] = final;
        return;
    }

    // 7. Doppler, with each speed kept below the speed of sound.
    const float df = ctx->dopplerFactor * src->dopplerFactor;
    float ratio = 1.0f;
    if (df != 0.0f) {
        const float ss = ctx->dopplerVelocity * ctx->speedOfSound;
        const float lim = ss / df;
        auto clampSpeed = [lim](float v) { return v >= lim ? lim - 1.0f : v <= -lim ? 1.0f - lim : v; };
        const float vs = clampSpeed(Dot(vel, toListener));
        const float vl = clampSpeed(Dot(lvel, toListener));
        ratio = (ss - vl * df) / (ss - vs * df);
    }
    out->dopplerRatio = ratio;

    // 8. Panning by the table entry of the horizontal direction; near sources
    // lean towards the centre.
    if (!panning) {
        for (int32_t k = 0; k < channels; ++k)
            out->gains[k] = final;
        return;
    }
    const float nd = std::max(dist, ref);
    float x = 0.0f, z = 0.0f;
    if (nd > 0.0f) {
        x = pos[0] / nd;
        z = pos[2] / nd;
    }
    const float ax = std::fabs(x), az = std::fabs(z);
    int32_t i0 = 0;
    if (ax + az > 0.0f) {
        const float q = 128.0f * ax / (ax + az) + 0.5f;
        i0 = (q >= 0.0f && q < 129.0f) ? int32_t(q) : 0;  // NaN (infinite positions) reads ahead
    }
    const int32_t i1 = z > 0.0f ? 256 - i0 : i0;
    const int32_t index = (x < 0.0f ? 512 - i1 : i1) % kPanningEntries;
    const float p = std::sqrt(x * x + z * z);
    const float centre = (1.0f - p) / std::sqrt(float(channels));
    for (int32_t k = 0; k < channels; ++k) {
        const int32_t s = device->channelOrder[k];
        if (s < 0 || s >= kSpeakerCount)
            continue;
        out->gains[k] = s == kLowFrequency ? final : (device->panningTable[index][s] * p + centre) * final;
    }
}

void Mixer_BuildPanningTable(ALCdevice_struct* device)
{
    for (int32_t& s : device->channelOrder)
        s = 0;
    std::memset(device->panningTable, 0, sizeof device->panningTable);
    if (Mixer_FormatChannels(device->format) == 1) {
        device->channelCount = 1;
        device->channelOrder[0] = kFrontCentre;
        for (auto& entry : device->panningTable)
            entry[kFrontCentre] = 1.0f;
        return;
    }
    device->channelCount = 2;
    device->channelOrder[0] = kFrontLeft;
    device->channelOrder[1] = kFrontRight;
    for (int i = 0; i < kPanningEntries; ++i) {
        // The direction of entry i (radians, 0 ahead, positive to the right):
        // the quotient in single precision, the arc tangent in double.
        double t;
        if (i < 128)
            t = std::atan(double(float(i) / float(128 - i)));
        else if (i < 256)
            t = std::atan(double(float(i - 128) / float(256 - i))) + double(kHalfPi);
        else if (i < 384)
            t = std::atan(double(float(i - 256) / float(384 - i))) - double(kPi);
        else
            t = std::atan(double(float(i - 384) / float(512 - i))) - double(kHalfPi);
        const float tf = float(t);
        float* entry = device->panningTable[i];
        if (tf >= -kHalfPi && tf < kHalfPi) {
            const float h = (tf + kHalfPi) * kHalfPi / kPi;
            entry[kFrontLeft] = std::cos(h);
            entry[kFrontRight] = std::sin(h);
        } else {
            const float tb = tf < -kHalfPi ? tf + 2.0f * kPi : tf;
            const float h = (tb - kHalfPi) * kHalfPi / kPi;
            entry[kFrontRight] = std::cos(h);
            entry[kFrontLeft] = std::sin(h);
        }
    }
}

void ALu_MixData(ALCdevice_struct* device, void* output, int32_t frames, int32_t panning)
{
    MixerContext* ctx = Mixer_CurrentContext();
    if (!ctx || !device || !output || frames <= 0)
        return;
    MutexLock lock(&ctx->mutex);
    const int32_t outChannels = std::clamp(device->channelCount, 1, int32_t(kSpeakerCount));

    // The widest heard source sizes the sample block.
    int32_t widest = 1;
    for (MixerSource* s = ctx->sourceHead; s; s = s->next)
        if (Heard(s, device))
            widest = std::max(widest, Mixer_FormatChannels(s->currentBuffer->format));
    Grow(g_MixBlock, g_MixFloats, size_t(frames) * size_t(outChannels));
    Grow(g_SampleBlock, g_SampleFloats, size_t(frames) * size_t(widest));
    std::memset(g_MixBlock, 0, size_t(frames) * size_t(outChannels) * sizeof(float));

    const int64_t lastMix = LastMixTime.load();
    for (MixerSource* s = ctx->sourceHead; s; s = s->next) {
        if (s->state != AL_PLAYING || !s->currentBuffer)
            continue;
        MixerBuffer* buffer = s->currentBuffer;
        SourceParams params;
        if (!Heard(s, device)) {
            // Masked out: not heard, but its doppler ratio of the period is
            // the one it would play at, so the advance step keeps its time.
            Mixer_ComputeSourceParams(s, ctx, device, &params, panning, s->gain);
            s->dopplerRatio = params.dopplerRatio;
            s->framesMixed = 0;
            continue;
        }

        // 1. A source started between two periods begins where its start
        // time falls in this one.
        int32_t offset = 0, count = frames;
        s->framesMixed = 0;
        if (s->frame == 0 && lastMix > 0) {
            __int128 delay = __int128(buffer->frequency) * __int128(s->startTime - lastMix);
            if (delay >= 1000000) {
                delay /= 1000000;
                if (delay < frames) {
                    offset = int32_t(delay);
                    count = frames - offset;
                    s->framesMixed = count;
                }
            }
        }

        // 2. A just-started source takes its gains at once.
        bool fresh = false;
        if (s->justStarted) {
            s->appliedGain = s->gain;
            Mixer_ComputeSourceParams(s, ctx, device, &params, panning, s->gain);
            std::memcpy(s->previousGains, params.gains, sizeof s->previousGains);
            s->previousRatio = params.dopplerRatio;
            s->justStarted = 0;
            fresh = true;
        }
        // 3. This period's parameters; the period's ratio is set before the
        // resampler is chosen, so a source without one still keeps time.
        Mixer_ComputeSourceParams(s, ctx, device, &params, panning, s->gain);
        s->dopplerRatio = params.dopplerRatio;

        // 4-5. Resample.
        const int32_t srcChannels = Mixer_FormatChannels(buffer->format);
        const int32_t srcBytes = Mixer_FormatBytes(buffer->format);
        Resampler resample = Mixer_FindResampler(srcChannels, srcBytes);
        if (!resample || !buffer->data) {
            g_pConsole->Output("no mixing function for %d source channels %d source bytes\n", srcChannels, srcBytes);
            continue;
        }
        const int32_t produced = resample(g_SampleBlock, count, buffer, s, device);

        // 6-7. Mix with the gain ramp, then keep this period's parameters.
        MixSource(g_MixBlock + size_t(offset) * size_t(outChannels), outChannels, g_SampleBlock, srcChannels,
                  std::min(produced, count), fresh ? 0 : count, s->previousGains, params.gains);
        std::memcpy(s->previousGains, params.gains, sizeof s->previousGains);
        s->previousRatio = params.dopplerRatio;
        s->appliedGain = s->gain;
    }

    // Convert into the device's samples.
    const size_t total = size_t(frames) * size_t(outChannels);
    const int32_t bytes = Mixer_FormatBytes(device->format);
    if (bytes == 4) {
        std::memcpy(output, g_MixBlock, total * sizeof(float));
    } else if (bytes == 2) {
        auto* pcm = static_cast<int16_t*>(output);
        for (size_t i = 0; i < total; ++i)
            pcm[i] = ToPcm16(g_MixBlock[i]);
    }
    LastMixTime.store(Timing_Time());
}

void ALu_Advance(ALCdevice_struct* device, int32_t frames)
{
    MixerContext* ctx = Mixer_CurrentContext();
    if (!ctx || !device)
        return;
    MutexLock lock(&ctx->mutex);
    for (MixerSource* s = ctx->sourceHead; s; s = s->next) {
        if (s->state != AL_PLAYING || !s->currentBuffer)
            continue;
        const int64_t played = s->framesMixed >= 1 ? s->framesMixed : std::max(frames, 0);
        const uint64_t step = Mixer_Step(s->currentBuffer, s->dopplerRatio, s->pitch, device);
        const uint64_t total = step * uint64_t(played) + (s->fraction & kFractionMask);
        uint64_t pos = uint64_t(s->frame) + (total >> kFractionBits);
        s->fraction = uint32_t(total & kFractionMask);
        // Past the end: wrap, go on in the queue, or stop. A buffer without
        // frames counts as ended even when looping.
        for (;;) {
            MixerBuffer* b = s->currentBuffer;
            const uint64_t fc = uint64_t(std::max(b->frameCount, 0));
            if (pos < fc)
                break;
            const uint64_t ls = uint64_t(std::max(b->loopStart, 0));
            if (s->looping && ls < fc) {
                pos = ls + (pos - ls) % (fc - ls);
                break;
            }
            if (s->queueHead && b->queueNext) {
                pos -= fc;
                s->buffersProcessed++;
                s->currentBuffer = b->queueNext;
                continue;
            }
            if (s->queueHead)
                s->buffersProcessed++;
            s->state = AL_STOPPED;
            pos = 0;
            break;
        }
        s->frame = uint32_t(pos);
    }
}

} // namespace vxal
