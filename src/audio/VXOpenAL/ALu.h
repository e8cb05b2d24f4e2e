// The mixing core: once per period the output device's thread mixes every
// playing source of the current context into one block of device samples
// (ALu_MixData), then moves each playing source on by what it played
// (ALu_Advance). Both hold the context's lock for the whole period.
//
// Arithmetic is single precision except the distance models' powers (double)
// and the play position: a frame index with a 14-bit fraction, stepped by
// trunc(buffer rate x doppler ratio x pitch / device rate x 16384). Steps and
// their products are 64-bit (a fast source on a long period needs more than
// 32 bits), capped where a step would pass 2^18 frames per output frame.
//
// Invariants:
// - only sources in AL_PLAYING with a current buffer and a mask sharing a bit
//   with the device's output mask are heard; the advance step ignores the
//   mask, so a masked source keeps time silently;
// - the scratch blocks (mix and samples) only grow, through the memory
//   manager; a period allocates nothing once they are large enough;
// - gains ramp from the previous period's to the new ones over the period; a
//   source just started takes its new gains at once.
#pragma once

#include <cstdint>

#include "audio/VXOpenAL/Mixer.h"

namespace vxal {

// One source's parameters for one period: a gain per output channel and the
// doppler ratio.
struct SourceParams {
    float gains[kSpeakerCount];
    float dopplerRatio;
};

// Mixes frames frames of every heard source into output, in the device's
// format (4-byte samples as floats, 2-byte as signed 16-bit; any other size
// writes nothing). Without a current context it returns at once.
void ALu_MixData(ALCdevice_struct* device, void* output, int32_t frames, int32_t panning);
// Moves every playing source with a current buffer on by the frames it played
// in the last mix (or frames when it was not mixed).
void ALu_Advance(ALCdevice_struct* device, int32_t frames);
// The parameters of one source; gain is the source's set gain.
void Mixer_ComputeSourceParams(const MixerSource* source, const MixerContext* context,
                               const ALCdevice_struct* device, SourceParams* out, int32_t panning, float gain);
// Fills the device's channel count, channel order and panning table from its
// format: a mono format gets one front-centre channel, every other format the
// stereo pair.
void Mixer_BuildPanningTable(ALCdevice_struct* device);

// A resampler turns frames of a buffer into float frames interleaved by
// source channel, from the source's position (which it does not move); it
// returns the frames produced, fewer when the sound ran out.
using Resampler = int32_t (*)(float* samples, int32_t frames, const MixerBuffer* buffer, const MixerSource* source,
                              const ALCdevice_struct* device);
// The resampler of a layout: 1 or 2 channels of 1, 2 or 4 bytes (unsigned
// 8-bit, signed 16-bit, float); null for any other.
Resampler Mixer_FindResampler(int32_t channels, int32_t bytes);
// The fixed-point step of a buffer played at a pitch and doppler ratio on a
// device: 0 for a NaN or negative product, capped at kMaxStep.
constexpr uint64_t kMaxStep = uint64_t(1) << 32;
uint64_t Mixer_Step(const MixerBuffer* buffer, float dopplerRatio, float pitch, const ALCdevice_struct* device);

} // namespace vxal
