// Play queues over the engine's silent device: the records creation makes
// and its refusals, the queued buffers made at the queue's rate, the queue's
// own voice (kept from other sounds while it holds buffers, played by the
// play request), freeing, and the queries on a queue id.
#include <gtest/gtest.h>

#include <vector>

#include "audio/AudioEngineFixture.h"
#include "audio/Audio_BufferSound.h"
#include "audio/Audio_Queue.h"
#include "audio/Audio_Settings.h"
#include "containers/Buffer_Main.h"
#include "containers/Buffer_Table.h"
#include "script/Code_Main.h"
#include "support/CaptureStdout.h"

namespace {

using audio_test::AudioEngineTest;

class AudioQueueTest : public AudioEngineTest {
protected:
    // A fixed buffer of `used` bytes of silence.
    static int32_t Filled(int32_t used)
    {
        const int32_t b = CreateBuffer(used, BUFFER_FIXED, 1);
        const std::vector<uint8_t> bytes(size_t(used), 128);
        WriteBufferBytes(b, bytes.data(), used);
        return b;
    }
    static int32_t Queued(int32_t source)
    {
        int32_t n = 0;
        vxal::alGetSourcei(source, vxal::AL_BUFFERS_QUEUED, &n);
        return n;
    }
};

TEST_F(AudioQueueTest, CreationKeepsTheRateWithinItsRangeAndRefusesBadArguments)
{
    struct Case {
        int32_t format, rate, channels;
        const char* error;  // "" when made
        int32_t rateKept;
    } cases[] = {
        {1, 4000, 0, "", 4000},
        {4, 500, 1, "", 1000},
        {4, 96000, 2, "", 48000},
        {4, 8000, 3, "audio_create_play_queue: channels should be audio_mono, audio_stereo, or audio_3d", 0},
        {2, 8000, 0, "audio_create_play_queue: unsupported format (use buffer_u8,buffer_s16)", 0},
        {2, 8000, -1, "audio_create_play_queue: channels should be audio_mono, audio_stereo, or audio_3d", 0},
    };
    int32_t next = kPlayQueueBase;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.rate << " " << c.channels);
        int32_t id = -2;
        CaptureStdout capture;
        const std::string error = ErrorOf(
            [&] { id = Audio_CreatePlayQueue(c.format, c.rate, c.channels); });
        const std::string out = capture.Finish();
        if (*c.error != '\0') {
            EXPECT_EQ(error, c.error);
            continue;
        }
        EXPECT_EQ(error, "<no error>");
        ASSERT_EQ(id, next);
        EXPECT_EQ(out, "create queue " + std::to_string(id) + "\n");
        const cAudio_Sound* q = Audio_GetPlayQueue(id);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->sampleRate, c.rateKept);
        EXPECT_EQ(q->isPlayQueue, 1);
        EXPECT_EQ(q->queueChannels, c.channels);
        EXPECT_EQ(q->mixerBuffer, -1);
        EXPECT_EQ(Audio_GetLength(id), 0.0f);
        ++next;
    }
    // A freed slot is the first one taken again.
    EXPECT_EQ(Audio_FreePlayQueue(kPlayQueueBase + 1), 1);
    EXPECT_EQ(Audio_FreePlayQueue(kPlayQueueBase + 1), 0);
    EXPECT_EQ(Audio_FreePlayQueue(kPlayQueueBase + 9), 0);
    EXPECT_FALSE(Audio_Exists(kPlayQueueBase + 1));
    CaptureStdout quiet;
    EXPECT_EQ(Audio_CreatePlayQueue(1, 8000, 0), kPlayQueueBase + 1);
}

TEST_F(AudioQueueTest, QueueingRefusals)
{
    const int32_t q = Audio_CreatePlayQueue(4, 4000, 0);
    const int32_t b = Filled(1000);
    struct Case {
        int32_t queue, buffer, offset, length;
        std::string console;
    } cases[] = {
        {q + 5, b, 0, 0, "audio_queue_buffer_sound: Invalid queue id: " + std::to_string(q + 5) + "\n"},
        {99, b, 0, 0, "audio_queue_buffer_sound: Invalid queue id: 99\n"},
        {q, 77, 0, 0,
         "audio_create_buffer_sound: Invalid buffer id: 77\naudio_queue_buffer_sound: Invalid buffer sound id: -1\n"},
        {q, b, 900, 200,
         "audio_create_buffer_sound: not enough data in buffer to create sound with offset 900 length "
         "200audio_queue_buffer_sound: Invalid buffer sound id: -1\n"},
    };
    for (const Case& c : cases) {
        CaptureStdout capture;
        EXPECT_EQ(Audio_QueueBuffer(c.queue, c.buffer, c.offset, c.length), -1);
        EXPECT_EQ(capture.Finish(), c.console);
    }
    EXPECT_EQ(GetBuffer(b)->m_useCount, 0);
    EXPECT_EQ(Audio_FindVoiceOfSound(q), nullptr);
}

// The queue's buffers are buffer sounds at the queue's own rate; its voice
// is taken at the first buffer, not played, and kept from other sounds.
TEST_F(AudioQueueTest, TheQueuesVoiceHoldsItsBuffersUntilPlayed)
{
    const int32_t q = Audio_CreatePlayQueue(4, 4000, 0);
    const int32_t b = Filled(800);
    const int32_t h = Audio_QueueBuffer(q, b, 0, 400);
    ASSERT_GT(h, kVoiceHandleBase);
    EXPECT_EQ(Audio_QueueBuffer(q, b, 400, 0), h);
    const cAudio_Sound* s = Audio_GetBufferSound(kBufferSoundBase);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sampleRate, 4000);
    EXPECT_EQ(s->bufferIndex, b);
    EXPECT_EQ(GetBuffer(b)->m_useCount, 2);
    CNoise* v = Audio_FindVoiceOfSound(q);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->handle, h);
    EXPECT_FALSE(v->active);
    EXPECT_EQ(Queued(Audio_SourceOf(v)), 2);
    EXPECT_FALSE(Audio_IsPlaying(q));

    // An inactive voice is normally the first taken: not this one.
    const int32_t other = Play(0, 1.0f);
    ASSERT_GT(other, 0);
    EXPECT_NE(Audio_VoiceOfHandle(other), v);

    const int32_t played = Play(q, 1.0f, false);
    EXPECT_EQ(Audio_VoiceOfHandle(played), v);
    EXPECT_TRUE(Audio_IsPlaying(q));
    EXPECT_TRUE(Audio_Exists(q));
    EXPECT_STREQ(Audio_GetName(q), "<undefined>");
    CaptureStdout capture;
    Audio_SetTrackPos(q, 1.0f);
    EXPECT_EQ(capture.Finish(), "Error: audio_sound_set_track_position not supported on sound queues.\n");

    // Freeing releases both buffers and frees their sounds.
    EXPECT_EQ(Audio_FreePlayQueue(q), 1);
    EXPECT_EQ(Queued(Audio_SourceOf(v)), 0);
    EXPECT_FALSE(v->active);
    EXPECT_EQ(Audio_GetBufferSound(kBufferSoundBase), nullptr);
    EXPECT_EQ(GetBuffer(b)->m_useCount, 0);
}

// A stop releases the queued buffers; the queue takes a voice again at its
// next buffer, even after a source-count change deleted the old one.
TEST_F(AudioQueueTest, StopsAndSourceChangesReleaseTheBuffers)
{
    const int32_t q = Audio_CreatePlayQueue(1, 8000, 0);
    const int32_t b = Filled(800);
    ASSERT_GT(Audio_QueueBuffer(q, b, 0, 0), 0);
    Play(q, 1.0f, false);
    Audio_StopVoice(Audio_FindVoiceOfSound(q), true);
    EXPECT_EQ(GetBuffer(b)->m_useCount, 0);
    EXPECT_EQ(Queued(Audio_SourceOf(Audio_FindVoiceOfSound(q))), 0);

    ASSERT_GT(Audio_QueueBuffer(q, b, 0, 0), 0);
    CaptureStdout quiet;
    Audio_SetChannelCount(6);
    EXPECT_EQ(GetBuffer(b)->m_useCount, 0);
    const int32_t h = Audio_QueueBuffer(q, b, 0, 0);
    ASSERT_GT(h, 0);
    const CNoise* v = Audio_FindVoiceOfSound(q);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Queued(Audio_SourceOf(v)), 1);
    EXPECT_EQ(GetBuffer(b)->m_useCount, 1);
}

} // namespace

namespace {

// The queue built-ins read their arguments: called short, they are refused.
TEST_F(AudioQueueTest, ShortBuiltinCallsAreRefused)
{
    for (const char* name : {"audio_free_play_queue", "audio_create_play_queue", "audio_queue_sound"}) {
        int32_t index = -1;
        ASSERT_TRUE(FindFunctionIndex(name, &index)) << name;
        BuiltinFunction fn = nullptr;
        GetBuiltinEntry(index, nullptr, &fn, nullptr);
        RValue result;
        SetReal(&result, -99.0);
        g_pCurrentBuiltinName = name;
        const std::string error = ErrorOf([&] { fn(result, nullptr, nullptr, 0, nullptr); });
        g_pCurrentBuiltinName = nullptr;
        EXPECT_EQ(error, std::string("incorrect number of arguments to ") + name);
        EXPECT_EQ(ValueToReal(result), -99.0) << name;
    }
}

} // namespace
