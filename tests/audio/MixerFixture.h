// A mixer context made current on a bare device (the base device class, whose
// operations do nothing), for tests that call the mixer's entry points and mix
// periods by hand. The device mixes 48 kHz stereo floats unless a test changes
// its format and builds the panning table again.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "audio/VXOpenAL/ALu.h"
#include "audio/VXOpenAL/Mixer.h"

class MixerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device.format = vxal::AL_FORMAT_STEREO_FLOAT32;
        vxal::Mixer_BuildPanningTable(&device);
        context = vxal::alcCreateContext(&device);
        vxal::alcMakeContextCurrent(context);
        vxal::alGetError();
        vxal::LastMixTime = 0;
        vxal::AudioTickTime = 0;
    }
    void TearDown() override
    {
        vxal::alcMakeContextCurrent(nullptr);
        vxal::alcDestroyContext(context);
        vxal::alGetError();
    }

    // A fresh context, for each row of a table.
    void Reset()
    {
        TearDown();
        SetUp();
    }

    uint32_t Source()
    {
        uint32_t id = 0;
        vxal::alGenSources(1, &id);
        return id;
    }
    // A buffer over the given samples (kept alive by the caller).
    uint32_t Buffer(int32_t format, const void* data, int32_t bytes, int32_t frequency)
    {
        uint32_t id = 0;
        vxal::alGenBuffers(1, &id);
        vxal::alBufferData(id, format, data, bytes, frequency);
        return id;
    }
    vxal::MixerSource* Find(uint32_t id)
    {
        for (vxal::MixerSource* s = context->sourceHead; s; s = s->next)
            if (s->id == id)
                return s;
        return nullptr;
    }
    int32_t Geti(uint32_t id, int32_t param)
    {
        int32_t v = -12345;
        vxal::alGetSourcei(id, param, &v);
        return v;
    }
    float Getf(uint32_t id, int32_t param)
    {
        float v = -12345.0f;
        vxal::alGetSourcef(id, param, &v);
        return v;
    }
    // One period mixed into floats (stereo-interleaved on this device).
    std::vector<float> Mix(int32_t frames)
    {
        std::vector<float> out(size_t(frames) * size_t(device.channelCount), -7.0f);
        vxal::ALu_MixData(&device, out.data(), frames, 1);
        return out;
    }
    std::vector<float> MixAndAdvance(int32_t frames)
    {
        std::vector<float> out = Mix(frames);
        vxal::ALu_Advance(&device, frames);
        return out;
    }

    vxal::ALCdevice_struct device;
    vxal::MixerContext* context = nullptr;
};
