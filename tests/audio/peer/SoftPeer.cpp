/*
 * Renders through OpenAL Soft's loopback device to give tests reference output. Open runs once per
 * process: it writes a private configuration (linear resampler, no HRTF, null driver), opens a 48
 * kHz float stereo loopback context, leaves it current and registers teardown at exit.
 * ConstantLevel measures the mean output of one constant source at a given distance under a chosen
 * distance model. Scene plays a looping source for each setup, and Render pulls mixed frames from
 * the shared device. Render needs an earlier ConstantLevel call or Scene construction to have
 * opened the device.
 */
#include "SoftPeer.h"

#define AL_ALEXT_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace softpeer {

namespace {

ALCdevice* g_Device = nullptr;
ALCcontext* g_Context = nullptr;
// Its directory is the fresh one from mkdtemp; the exit handler removes both.
std::string g_Conf;  // the configuration file, removed at exit

// Opens the loopback device once per process, after pointing the library at
// a configuration of its own (a fresh directory per process).
void Open()
{
    // The context doubles as the flag that the setup has already run.
    if (g_Context)
        return;
    char dir[] = "/tmp/softpeer-XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    g_Conf = std::string(dir) + "/alsoft.conf";
    const std::string& conf = g_Conf;
    if (FILE* f = std::fopen(conf.c_str(), "w")) {
        std::fputs("[general]\nresampler = linear\nhrtf = false\ndrivers = null\n", f);
        std::fclose(f);
    }
    // This is set before the loopback device is opened in this process, so the library is pointed
    // at this file.
    setenv("ALSOFT_CONF", conf.c_str(), 1);
    g_Device = alcLoopbackOpenDeviceSOFT(nullptr);
    if (!g_Device)
        std::abort();
    // A zero-terminated list asking for stereo float samples at 48000 Hz.
    const ALCint attrs[] = {ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT,
                            ALC_FREQUENCY, 48000, 0};
    g_Context = alcCreateContext(g_Device, attrs);
    if (!g_Context || !alcMakeContextCurrent(g_Context))
        std::abort();
    std::atexit([] {
        alcMakeContextCurrent(nullptr);
        alcDestroyContext(g_Context);
        alcCloseDevice(g_Device);
        std::remove(g_Conf.c_str());
        // Removes the directory part of the path, everything before the last slash.
        rmdir(g_Conf.substr(0, g_Conf.rfind('/')).c_str());
    });
}

// Any value outside the six enumerators maps to AL_NONE.
ALenum ModelEnum(Model m)
{
    switch (m) {
    case Model::Inverse: return AL_INVERSE_DISTANCE;
    case Model::InverseClamped: return AL_INVERSE_DISTANCE_CLAMPED;
    case Model::Linear: return AL_LINEAR_DISTANCE;
    case Model::LinearClamped: return AL_LINEAR_DISTANCE_CLAMPED;
    case Model::Exponent: return AL_EXPONENT_DISTANCE;
    case Model::ExponentClamped: return AL_EXPONENT_DISTANCE_CLAMPED;
    }
    return AL_NONE;
}

} // namespace

// Plays a looping buffer of the constant 8192 and renders 4096 frames. It then sums left plus
// right over frames 3072 to 4095 and divides by 1024, giving the mean per-frame channel sum.
double ConstantLevel(Model model, float reference, float maxDistance, float rolloff, float distance)
{
    Open();
    static int16_t constant[4096];
    for (int16_t& v : constant)
        v = 8192;
    ALuint buffer = 0, source = 0;
    alGenBuffers(1, &buffer);
    alBufferData(buffer, AL_FORMAT_MONO16, constant, sizeof constant, 48000);
    alGenSources(1, &source);
    alSourcei(source, AL_BUFFER, ALint(buffer));
    alSourcei(source, AL_LOOPING, AL_TRUE);
    alSourcef(source, AL_REFERENCE_DISTANCE, reference);
    alSourcef(source, AL_MAX_DISTANCE, maxDistance);
    alSourcef(source, AL_ROLLOFF_FACTOR, rolloff);
    // The listener keeps its default position, so the source lies straight along negative z at the
    // given distance.
    alSource3f(source, AL_POSITION, 0.0f, 0.0f, -distance);
    alDistanceModel(ModelEnum(model));
    alSourcePlay(source);
    static float out[4096 * 2];
    alcRenderSamplesSOFT(g_Device, out, 4096);
    double level = 0;
    for (int k = 3072; k < 4096; ++k)
        level += double(out[k * 2]) + double(out[k * 2 + 1]);
    alSourceStop(source);
    alDeleteSources(1, &source);
    alDeleteBuffers(1, &buffer);
    // Any AL error raised during the measurement aborts the process instead of returning a level.
    if (alGetError() != AL_NO_ERROR)
        std::abort();
    return level / 1024;
}

Scene::Scene(const std::vector<SourceSetup>& setups)
{
    Open();
    alDistanceModel(AL_INVERSE_DISTANCE_CLAMPED);
    for (const SourceSetup& s : setups) {
        ALuint b = 0, src = 0;
        alGenBuffers(1, &b);
        // The samples are 16-bit, so the byte size is frames × channels × 2. Two channels select
        // stereo, and any other count selects mono.
        alBufferData(b, s.channels == 2 ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16, s.samples,
                     s.frames * s.channels * 2, s.frequency);
        alGenSources(1, &src);
        alSourcei(src, AL_BUFFER, ALint(b));
        alSourcei(src, AL_LOOPING, AL_TRUE);
        alSourcef(src, AL_PITCH, s.pitch);
        alSource3f(src, AL_POSITION, s.x, 0.0f, s.z);
        alSourcePlay(src);
        buffers_.push_back(b);
        sources_.push_back(src);
    }
}

Scene::~Scene()
{
    for (uint32_t s : sources_)
        alSourceStop(s);
    // The sources are deleted before the buffers they are still attached to.
    alDeleteSources(ALsizei(sources_.size()), sources_.data());
    alDeleteBuffers(ALsizei(buffers_.size()), buffers_.data());
}

void Scene::SetGains(float base)
{
    for (size_t i = 0; i < sources_.size(); ++i)
        alSourcef(sources_[i], AL_GAIN, base + 0.01f * float(i % 50));
}

void Scene::Render(float* out, int32_t frames) { alcRenderSamplesSOFT(g_Device, out, frames); }

} // namespace softpeer
