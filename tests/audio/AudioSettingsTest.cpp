// Settings and queries of sounds and voices, and emitters with the listener,
// over the engine's silent device with the tick's time given by the test:
// fades (also one of three hours), pitch limits, track positions and lengths,
// names, kinds and existence, falloff models into the mix's attenuation, the
// master gain on the context, voice masks, group-wide operations, and
// emitters whose voices follow them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "audio/AudioEngineFixture.h"
#include "audio/Audio_Emitter.h"
#include "audio/Audio_Settings.h"
#include "audio/VXOpenAL/ALu.h"
#include "foundation/Thread_Mutex.h"
#include "support/CaptureStdout.h"

namespace {

using audio_test::AudioEngineTest;
using namespace vxal;

// Tick time in microseconds: a 1000 ms fade is halfway at kStart + 500000.
constexpr int64_t kStart = 1000000;

// Linear search of the current context's source list by id. Returns null when no source has that
// id.
MixerSource* AudioSettingsSourceOfId(uint32_t id)
{
    for (MixerSource* s = Mixer_CurrentContext()->sourceHead; s != nullptr; s = s->next)
        if (s->id == id)
            return s;
    return nullptr;
}

// The gain the mix gives a source's front-left channel without panning.
float MixedGain(uint32_t source)
{
    MixerContext* c = Mixer_CurrentContext();
    MutexLock hold(&c->mutex);
    const MixerSource* s = AudioSettingsSourceOfId(source);
    SourceParams p{};
    Mixer_ComputeSourceParams(s, c, alcGetContextsDevice(c), &p, 0, 1.0f);
    return p.gains[0];
}

// Stays -1 if alGetSourcef writes nothing.
float SourceParam(uint32_t source, int32_t param)
{
    float value = -1.0f;
    alGetSourcef(source, param, &value);
    return value;
}

std::string Captured(const std::function<void()>& f)
{
    CaptureStdout capture;
    f();
    return capture.Finish();
}

using AudioSettingsTest = AudioEngineTest;

TEST_F(AudioSettingsTest, SoundFadesRunOnTheTickTimeAndEndExactly)
{
    // The fade starts at the time of the last tick, so kStart must be ticked first. From 1 to 0.5
    // over 1000 ms, the halfway point at 500000 gives 0.75.
    Audio_TickAt(kStart);
    Audio_SoundGain(0, 0.5f, 1000);
    Audio_TickAt(kStart + 500000);
    EXPECT_FLOAT_EQ(Audio_GetSoundGain(0), 0.75f);
    // One microsecond past the end gives exactly the target and clears fadeEndTime.
    Audio_TickAt(kStart + 1000001);
    EXPECT_EQ(Audio_GetSoundGain(0), 0.5f);
    EXPECT_EQ(Audio_GetSound(0)->fadeEndTime, 0);

    // Three hours: the end time does not wrap, so the fade ends then.
    const int64_t threeHours = int64_t(3) * 3600 * 1000000;
    // 10,800,000 ms times 1000 is 1.08e10 microseconds, which is past 32 bits; hence threeHours is
    // int64_t. Halfway between 0.5 and 1.0 is 0.75.
    Audio_SoundGain(0, 1.0f, 3 * 3600 * 1000);
    EXPECT_EQ(Audio_GetSound(0)->fadeEndTime, kStart + 1000001 + threeHours);
    Audio_TickAt(kStart + 1000001 + threeHours / 2);
    EXPECT_FLOAT_EQ(Audio_GetSoundGain(0), 0.75f);
    Audio_TickAt(kStart + 1000002 + threeHours);
    EXPECT_EQ(Audio_GetSoundGain(0), 1.0f);

    // A negative gain becomes 0 and reaches the playing voice's source at once.
    const int32_t h = Play(0, 1.0f);
    Audio_SoundGain(0, -3.0f, 0);
    EXPECT_EQ(Audio_GetSoundGain(0), 0.0f);
    EXPECT_EQ(Audio_VoiceAt(0)->ComputeGain(), 0.0);
    // A handle's fade moves the voice's own gain.
    Audio_SoundGain(0, 1.0f, 0);
    // The handle fades from 1 to 0 over 2000 ms. At 1 s it is 0.5, while the sound's own gain
    // stays 1.
    Audio_SoundGain(h, 0.0f, 2000);
    Audio_TickAt(kStart + 1000002 + threeHours + 1000000);
    EXPECT_FLOAT_EQ(Audio_GetSoundGain(h), 0.5f);
    EXPECT_EQ(Audio_GetSoundGain(0), 1.0f);
}

TEST_F(AudioSettingsTest, PitchIsClampedAndReachesTheSource)
{
    const int32_t h = Play(0, 1.0f);
    struct Case {
        int32_t id;
        float asked, kept;
    } cases[] = {{0, 0.0f, 0.0039f}, {0, 1000.0f, 256.0f}, {0, 2.0f, 2.0f}, {h, -1.0f, 0.0039f}, {h, 0.5f, 0.5f}};
    for (const Case& c : cases) {
        Audio_SoundPitch(c.id, c.asked);
        EXPECT_FLOAT_EQ(Audio_GetSoundPitch(c.id), c.kept) << c.id << " " << c.asked;
    }
    EXPECT_FLOAT_EQ(static_cast<float>(Audio_VoiceAt(0)->ComputePitch()), 1.0f);
    // Unknown ids, including a handle past the one played, read as pitch 1.
    EXPECT_EQ(Audio_GetSoundPitch(12345), 1.0f);
    EXPECT_EQ(Audio_GetSoundPitch(h + 1), 1.0f);
}

TEST_F(AudioSettingsTest, LengthsAndTrackPositions)
{
    EXPECT_FLOAT_EQ(Audio_GetLength(0), 1.0f);
    EXPECT_EQ(Audio_GetLength(77), -1.0f);
    EXPECT_EQ(Audio_GetTrackPos(0), 0.0f);
    Audio_SetTrackPos(0, 1.5f);  // beyond the length: unchanged
    EXPECT_EQ(Audio_GetTrackPos(0), 0.0f);
    Audio_SetTrackPos(0, 0.25f);
    EXPECT_EQ(Audio_GetTrackPos(0), 0.25f);
    Audio_SetTrackPos(0, -4.0f);  // below 0: 0
    EXPECT_EQ(Audio_GetTrackPos(0), 0.0f);

    const int32_t h = Play(0, 1.0f);
    EXPECT_FLOAT_EQ(Audio_GetLength(h), 1.0f);
    Audio_SetTrackPos(h, 0.5f);
    // A range, not an exact value, because playback may advance after the seek.
    EXPECT_GE(Audio_GetTrackPos(h), 0.5f);
    EXPECT_LT(Audio_GetTrackPos(h), 0.9f);

    // Sound queues refuse seeking with an error and keep position 0.
    const std::string out = Captured([] { Audio_SetTrackPos(kPlayQueueBase, 1.0f); });
    EXPECT_EQ(out, "Error: audio_sound_set_track_position not supported on sound queues.\n");
    EXPECT_EQ(Audio_GetTrackPos(kPlayQueueBase), 0.0f);
}

TEST_F(AudioSettingsTest, NamesKindsAndExistence)
{
    const int32_t h = Play(0, 1.0f);
    struct Case {
        int32_t id;
        const char* name;
        int32_t type;
        // Sound ids 0 and 3 have records. A handle reports its sound's name and type. Ids at the
        // bases of buffers, queues and streams with nothing created, an unused handle and -1 all
        // give "<undefined>", -1 and false.
        bool exists;
    } cases[] = {
        {0, "tone", 0, true},
        {3, "music", 1, true},
        {h, "tone", 0, true},
        {h + 1, "<undefined>", -1, false},
        {4, "<undefined>", -1, false},
        {kBufferSoundBase, "<undefined>", -1, false},
        {kPlayQueueBase, "<undefined>", -1, false},
        {kStreamBase, "<undefined>", -1, false},
        {-1, "<undefined>", -1, false},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(Audio_GetName(c.id), c.name) << c.id;
        EXPECT_EQ(Audio_GetType(c.id), c.type) << c.id;
        EXPECT_EQ(Audio_Exists(c.id), c.exists) << c.id;
    }
    // A stopped handle stops existing at once.
    Audio_StopSound(h);
    EXPECT_FALSE(Audio_Exists(h));
}

// Models 0 to 8 give their mixer values; a sound played at distance 200 with
// reference 100, factor 1 and maximum 1000 is attenuated by the model's
// formula; model 9 is kept, logged, and its plays are not attenuated.
TEST_F(AudioSettingsTest, FalloffModelsReachTheMix)
{
    struct Case {
        int32_t model, mixer;
        float gain;
    };
    // Gains follow from place: position (200,0,0), reference 100, maximum 1000, factor 1. The
    // inverse form gives 100/(100+1*(200-100)) = 0.5, the exponent form gives (200/100)^-1 = 0.5,
    // and the linear form gives 1-(200-100)/(1000-100) = 1-100/900. Model 0 is unattenuated at 1.
    const float fade = static_cast<float>(std::pow(800.0 / 900.0, 0.2));
    const Case cases[] = {{0, 0, 1.0f},           {1, 0xD001, 0.5f},      {2, 0xD002, 0.5f},
                 {3, 0xD003, 1.0f - 100.0f / 900.0f}, {4, 0xD004, 1.0f - 100.0f / 900.0f},
                 {5, 0xD005, 0.5f},      {6, 0xD006, 0.5f},      {7, 0xD007, 0.5f * fade},
                 {8, 0xD008, 0.5f * fade}};
    const float place[6] = {200.0f, 0.0f, 0.0f, 100.0f, 1000.0f, 1.0f};
    for (const Case& c : cases) {
        EXPECT_EQ(Captured([&] { Audio_SetFalloffModel(c.model); }), "") << c.model;
        EXPECT_EQ(Audio_FalloffToMixerModel(), c.mixer);
        // Clearing every voice first makes the new play take voice 0, whose source MixedGain
        // reads.
        Audio_StopAll(true);
        const int32_t h = Audio_PlaySound(Audio_PositionRequest(0, true, place, 1.0f));
        ASSERT_NE(h, -1);
        EXPECT_NEAR(MixedGain(Audio_SourceAt(0)), c.gain, 1e-5) << c.model;
    }
    EXPECT_EQ(Captured([] { Audio_SetFalloffModel(9); }), "Attempting to set audio falloff to unknown model\n");
    EXPECT_EQ(Audio_FalloffModel(), 9);
    Audio_StopAll(true);
    std::string out = Captured([&] { Audio_PlaySound(Audio_PositionRequest(0, true, place, 1.0f)); });
    EXPECT_EQ(out, "Audio falloff is an unknown model\n");
    // An unknown model leaves the play unattenuated.
    EXPECT_EQ(MixedGain(Audio_SourceAt(0)), 1.0f);
}

TEST_F(AudioSettingsTest, MasterGainSetsTheContextsListenerGain)
{
    for (float g : {0.25f, -1.0f, 2.0f}) {
        Audio_SetMasterGain(0, g);
        // Negative gains become 0. There is no upper limit, so 2.0 is kept.
        const float kept = g < 0.0f ? 0.0f : g;
        EXPECT_EQ(Audio_GetMasterGain(0), kept);
        EXPECT_EQ(Mixer_CurrentContext()->listenerGain, kept);
    }
    // Listener 1 does not exist. The set is ignored, it reads 0, and listener 0 keeps 2.0.
    Audio_SetMasterGain(1, 0.5f);
    EXPECT_EQ(Audio_GetMasterGain(1), 0.0f);
    EXPECT_EQ(Audio_GetMasterGain(0), 2.0f);
}

TEST_F(AudioSettingsTest, VoiceMasksAndGroupOperations)
{
    const int32_t h = Play(0, 1.0f);
    // New voices get mask 1. Setting the handle's mask reaches its mixer source as well.
    EXPECT_EQ(Audio_GetVoiceListenerMask(h), 1);
    Audio_SetVoiceListenerMask(h, 6);
    EXPECT_EQ(Audio_GetVoiceListenerMask(h), 6);
    EXPECT_EQ(AudioSettingsSourceOfId(Audio_SourceAt(0))->mask, 6);
    EXPECT_EQ(Audio_GetVoiceListenerMask(0), 1);  // a sound id, not a handle

    // Group 0 holds the playing voice. Group 1 has none.
    EXPECT_FALSE(Audio_GroupIsSilent(0));
    EXPECT_TRUE(Audio_GroupIsSilent(1));
    Audio_TickAt(kStart);
    Audio_GroupSetGain(0, 0.0f, 1000);  // sounds 0 and 2 fade
    Audio_TickAt(kStart + 500000);
    // From 1 to 0 over 1000 ms, halfway gives 0.5. Sound 1 is outside the group and stays 1.
    EXPECT_FLOAT_EQ(Audio_GetSoundGain(0), 0.5f);
    EXPECT_FLOAT_EQ(Audio_GetSoundGain(2), 0.5f);
    EXPECT_EQ(Audio_GetSoundGain(1), 1.0f);
    // Stopping group 1 leaves the voice in group 0 playing.
    Audio_GroupStopAll(1);
    EXPECT_TRUE(Audio_IsPlaying(h));
    Audio_GroupStopAll(0);
    EXPECT_FALSE(Audio_IsPlaying(h));
    // The group reads silent only after ticks have passed since the stop.
    Audio_Tick();
    Audio_Tick();
    EXPECT_TRUE(Audio_GroupIsSilent(0));
}

TEST_F(AudioSettingsTest, EmittersAreReusedAndGrowByEight)
{
    EXPECT_EQ(Audio_CreateEmitter(), 0);
    EXPECT_EQ(Audio_CreateEmitter(), 1);
    EXPECT_EQ(Audio_CreateEmitter(), 2);
    Audio_SetEmitterPosition(1, 5.0f, 6.0f, 7.0f);
    Audio_SetEmitterGain(1, 0.25f);
    Audio_FreeEmitter(1);
    EXPECT_FALSE(Audio_EmitterExists(1));
    Audio_SetDefaultListenerMask(2);
    // The freed slot 1 is taken before any new one. Its record is reset: position 0, gain 1, no
    // voices, and the mask taken from the default (2) set just before.
    EXPECT_EQ(Audio_CreateEmitter(), 1);
    EXPECT_TRUE(Audio_EmitterExists(1));
    EXPECT_EQ(Audio_GetEmitterComponent(1, 0), 0.0f);
    EXPECT_EQ(Audio_GetEmitterGain(1), 1.0f);
    EXPECT_EQ(Audio_GetEmitterListenerMask(1), 2);
    EXPECT_TRUE(Audio_GetEmitter(1)->voices.empty());
    // Slots 3 to 7 fill the first eight. The ninth emitter grows the table to 16.
    for (int i = 3; i < 8; ++i)
        EXPECT_EQ(Audio_CreateEmitter(), i);
    AudioEmitterStats stats = Audio_GetEmitterStats();
    EXPECT_EQ(stats.slots, 8);
    EXPECT_EQ(Audio_CreateEmitter(), 8);
    stats = Audio_GetEmitterStats();
    EXPECT_EQ(stats.slots, 16);
    EXPECT_EQ(stats.records, 9);
    EXPECT_EQ(stats.lastRecord, 8);
    // Slot 9 exists in the grown table but has no record, so it gives null.
    EXPECT_EQ(Audio_GetEmitter(9), nullptr);

    // Negative gain becomes 0. Negative pitch is ignored, so 2.0 is kept.
    Audio_SetEmitterGain(0, -1.0f);
    EXPECT_EQ(Audio_GetEmitterGain(0), 0.0f);
    Audio_SetEmitterPitch(0, 2.0f);
    Audio_SetEmitterPitch(0, -1.0f);
    EXPECT_EQ(Audio_GetEmitterPitch(0), 2.0f);
    // Outside the table: defaults.
    EXPECT_EQ(Audio_GetEmitterGain(40), 0.0f);
    // Ids outside the table read gain 0, pitch 1, mask 1, and do not exist.
    EXPECT_EQ(Audio_GetEmitterPitch(40), 1.0f);
    EXPECT_EQ(Audio_GetEmitterListenerMask(-1), 1);
    EXPECT_FALSE(Audio_EmitterExists(40));
}

TEST_F(AudioSettingsTest, VoicesOnAnEmitterFollowItAndLeaveWhenDone)
{
    const int32_t e = Audio_CreateEmitter();
    Audio_SetEmitterPosition(e, 1.0f, 2.0f, 3.0f);
    Audio_SetEmitterGain(e, 0.5f);
    Audio_SetEmitterListenerMask(e, 4);
    // The voice takes the emitter's record, mask 4 and gain 0.5, and its source starts at the
    // emitter's position.
    const int32_t h = Audio_PlaySound(Audio_EmitterRequest(e, 0, true, 1.0f));
    ASSERT_NE(h, -1);
    CNoise* v = Audio_VoiceOfHandle(h);
    EXPECT_EQ(v->emitter, Audio_GetEmitter(e));
    EXPECT_EQ(v->listenerMask, 4);
    EXPECT_EQ(v->ComputeGain(), 0.5);
    MixerSource* s = AudioSettingsSourceOfId(Audio_SourceOf(v));
    EXPECT_EQ(s->position[1], 2.0f);

    Audio_SetEmitterPosition(e, 10.0f, 20.0f, 30.0f);
    Audio_SetEmitterVelocity(e, 1.0f, 0.0f, 0.0f);
    EXPECT_EQ(s->position[0], 1.0f);  // stored only until the tick
    Audio_TickAt(kStart);
    EXPECT_EQ(s->position[0], 10.0f);
    EXPECT_EQ(s->position[2], 30.0f);
    EXPECT_EQ(s->velocity[0], 1.0f);
    // Falloff reaches the source's reference distance at once, without a tick.
    Audio_SetEmitterFalloff(e, 50.0f, 500.0f, 2.0f);
    EXPECT_EQ(SourceParam(Audio_SourceOf(v), AL_REFERENCE_DISTANCE), 50.0f);

    // A finished voice leaves the emitter on the next tick.
    alSourceStop(Audio_SourceOf(v));
    // The source is stopped behind the engine's back. The next tick finds it done, marks the voice
    // inactive, and clears both directions of the link.
    Audio_TickAt(kStart + 1);
    EXPECT_FALSE(v->active);
    EXPECT_EQ(v->emitter, nullptr);
    EXPECT_EQ(Audio_GetEmitter(e)->voices[0], nullptr);

    // Freeing an emitter stops its voices softly and keeps the record.
    const int32_t h2 = Audio_PlaySound(Audio_EmitterRequest(e, 0, true, 1.0f));
    // The record is kept after freeing, which is why the next play reports the emitter as inactive
    // rather than missing. Index 7 was never created, so it gives the not-found error.
    Audio_FreeEmitter(e);
    EXPECT_FALSE(Audio_IsPlaying(h2));
    EXPECT_NE(Audio_GetEmitter(e), nullptr);
    EXPECT_EQ(Captured([&] { Audio_PlaySound(Audio_EmitterRequest(e, 0, true, 1.0f)); }),
              "Error: Emitter 0 is inactive\n");
    EXPECT_EQ(Captured([&] { Audio_PlaySound(Audio_EmitterRequest(7, 0, true, 1.0f)); }),
              "Error: No emitter found for index 7\n");
}

TEST_F(AudioSettingsTest, TheListenerStartsFacingZAndIsPushedEachTick)
{
    const AudioListener* l = Audio_GetListener(0);
    ASSERT_NE(l, nullptr);
    // Listener 0 starts facing +z with +y up. Only listener 0 exists.
    EXPECT_EQ(l->lookAt[2], 1.0f);
    EXPECT_EQ(l->up[1], 1.0f);
    EXPECT_EQ(Audio_GetListener(1), nullptr);
    Audio_SetListenerPosition(0, 3.0f, 4.0f, 5.0f);
    const float orientation[6] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    Audio_SetListenerOrientation(0, orientation);
    // Ignored, since listener 1 does not exist. Only listener 0's changes are marked dirty until
    // the tick pushes them to the context.
    Audio_SetListenerPosition(1, 9.0f, 9.0f, 9.0f);
    EXPECT_EQ(l->dirty, 1);
    Audio_TickAt(kStart);
    EXPECT_EQ(l->dirty, 0);
    const MixerContext* c = Mixer_CurrentContext();
    EXPECT_EQ(c->listenerPosition[1], 4.0f);
    EXPECT_EQ(c->listenerAt[0], 1.0f);
    EXPECT_EQ(c->listenerUp[2], 1.0f);
}

} // namespace
