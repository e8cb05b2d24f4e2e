// The mixer library's entry points: states, ranges, errors, ids and the lists
// of sources and buffers.
#include <cmath>
#include <functional>
#include <string>

#include "MixerFixture.h"
#include "support/CaptureStdout.h"

using namespace vxal;

namespace {

const int16_t kRamp[8] = {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000};

} // namespace

// Each row runs on a fresh context from Reset, so ids, lists and the error slot start empty; the
// loop then checks that the row left exactly its expected error and that reading it cleared the
// slot.
TEST_F(MixerTest, EdgeCasesOfTheEntryPoints)
{
    struct Case {
        const char* name;
        std::function<void()> run;  // checks its own effects
        int32_t error;              // alGetError afterwards
    };
    const Case cases[] = {
        {"unqueue more than processed", [&] {
             // Nothing has played, so no buffer is processed: asking to unqueue one fails, leaves
             // out[0] at 0 and keeps the queue whole with b[0] at its head.
             uint32_t s = Source(), b[2] = {Buffer(AL_FORMAT_MONO16, kRamp, 16, 8000),
                                            Buffer(AL_FORMAT_MONO16, kRamp, 16, 8000)};
             alSourceQueueBuffers(s, 2, b);
             uint32_t out[2] = {0, 0};
             alSourceUnqueueBuffers(s, 1, out);
             EXPECT_EQ(out[0], 0u);
             EXPECT_EQ(Geti(s, AL_BUFFERS_QUEUED), 2);
             EXPECT_EQ(Find(s)->queueHead->id, b[0]);
         }, AL_INVALID_VALUE},
        {"unqueue after stop takes the head first", [&] {
             uint32_t s = Source(), b[2] = {Buffer(AL_FORMAT_MONO16, kRamp, 16, 8000),
                                            Buffer(AL_FORMAT_MONO16, kRamp, 16, 8000)};
             alSourceQueueBuffers(s, 2, b);
             EXPECT_EQ(Geti(s, AL_BUFFER), 1);  // the head became current: 1, not its id
             // Stopping marks every queued buffer processed, here both, which is what lets the
             // unqueue of two below succeed in queue order.
             alSourceStop(s);
             EXPECT_EQ(Geti(s, AL_BUFFERS_PROCESSED), 2);
             uint32_t out[2] = {0, 0};
             alSourceUnqueueBuffers(s, 2, out);
             EXPECT_EQ(out[0], b[0]);
             EXPECT_EQ(out[1], b[1]);
             EXPECT_EQ(Geti(s, AL_BUFFERS_QUEUED), 0);
             // Emptying the queue also drops the current buffer that queueing had set.
             EXPECT_EQ(Geti(s, AL_BUFFER), 0);
         }, AL_NO_ERROR},
        {"AL_BUFFER while playing", [&] {
             uint32_t s = Source(), b = Buffer(AL_FORMAT_MONO16, kRamp, 16, 8000);
             alSourcePlay(s);
             // Playing a source with no buffer still makes it refuse AL_BUFFER, which only a
             // stopped or initial source takes, so the getter keeps its 0.
             alSourcei(s, AL_BUFFER, int32_t(b));
             EXPECT_EQ(Geti(s, AL_BUFFER), 0);
         }, AL_INVALID_VALUE},
        {"AL_BUFFER while paused", [&] {
             uint32_t s = Source(), b = Buffer(AL_FORMAT_MONO16, kRamp, 16, 8000);
             alSourcePause(s);
             alSourcei(s, AL_BUFFER, int32_t(b));
         }, AL_INVALID_VALUE},
        {"AL_BUFFER 0 on a stopped source clears buffer, processed and position", [&] {
             uint32_t s = Source(), b[1] = {Buffer(AL_FORMAT_MONO16, kRamp, 16, 8000)};
             alSourceQueueBuffers(s, 1, b);
             // Queueing made the buffer current, so this offset moves the frame to 3; the
             // AL_BUFFER 0 below must reset it.
             alSourcef(s, AL_SAMPLE_OFFSET, 3.0f);
             alSourceStop(s);
             alSourcei(s, AL_BUFFER, 0);
             EXPECT_EQ(Geti(s, AL_BUFFER), 0);
             EXPECT_EQ(Geti(s, AL_BUFFERS_PROCESSED), 0);
             EXPECT_EQ(Geti(s, AL_BUFFERS_QUEUED), 1);  // the queue is not touched
             EXPECT_EQ(Find(s)->frame, 0u);
         }, AL_NO_ERROR},
        {"pitch below 0.001 is stored as 0.001", [&] {
             uint32_t s = Source();
             // Positive values under 0.001 are raised to 0.001 without an error; negative ones are
             // refused and the default 1 stays.
             alSourcef(s, AL_PITCH, 0.0005f);
             EXPECT_EQ(Getf(s, AL_PITCH), 0.001f);
         }, AL_NO_ERROR},
        {"negative pitch refused", [&] {
             uint32_t s = Source();
             alSourcef(s, AL_PITCH, -1.0f);
             EXPECT_EQ(Getf(s, AL_PITCH), 1.0f);
         }, AL_INVALID_VALUE},
        {"3 bytes of 16-bit mono", [&] { Buffer(AL_FORMAT_MONO16, kRamp, 3, 8000); }, AL_INVALID_VALUE},
        {"quad data", [&] { Buffer(AL_FORMAT_QUAD16, kRamp, 16, 8000); }, AL_INVALID_ENUM},
        {"data for an unknown buffer", [&] { alBufferData(99, AL_FORMAT_MONO16, kRamp, 16, 8000); },
         AL_INVALID_VALUE},
        {"data for a buffer in use", [&] {
             uint32_t b = Buffer(AL_FORMAT_MONO16, kRamp, 16, 8000);
             // useCount is forced to 1 to make the buffer look held, so the new data is refused
             // and the format stays mono16; it is put back to 0 before the context is destroyed.
             context->bufferHead->useCount = 1;
             alBufferData(b, AL_FORMAT_MONO8, kRamp, 4, 100);
             EXPECT_EQ(context->bufferHead->format, AL_FORMAT_MONO16);
             context->bufferHead->useCount = 0;
         }, AL_INVALID_VALUE},
        {"play after stop resumes where it stopped; after the end from frame 0", [&] {
             // At 48000 Hz on the 48 kHz device one mixed frame is one buffer frame, so mixing 3
             // leaves the offset at 3 and 5 more reach the end of the 8 frames.
             uint32_t s = Source(), b = Buffer(AL_FORMAT_MONO16, kRamp, 16, 48000);
             alSourcei(s, AL_BUFFER, int32_t(b));
             alSourcePlay(s);
             MixAndAdvance(3);
             alSourceStop(s);
             alSourcePlay(s);
             EXPECT_EQ(Geti(s, AL_SAMPLE_OFFSET), 3);
             MixAndAdvance(5);  // runs off the end of 8 frames
             EXPECT_EQ(Geti(s, AL_SOURCE_STATE), AL_STOPPED);
             alSourcePlay(s);
             EXPECT_EQ(Geti(s, AL_SAMPLE_OFFSET), 0);
         }, AL_NO_ERROR},
        {"a deleted source comes back with its id, settings and state", [&] {
             // A deleted source keeps its settings and state: the next Source() takes it back from
             // the free list with the same id, and the one after that is a new id s + 1.
             uint32_t s = Source();
             alSourcef(s, AL_GAIN, 0.25f);
             alSourcei(s, AL_LOOPING, 1);
             alSourcePause(s);
             alDeleteSources(1, &s);
             // The getter leaves its sentinel and records an error; alGetError clears that here so
             // the row's final check sees only what follows.
             EXPECT_EQ(Geti(s, AL_SOURCE_STATE), -12345);  // not a live source now
             alGetError();
             uint32_t again = Source();
             EXPECT_EQ(again, s);
             EXPECT_EQ(Find(again)->gain, 0.25f);
             EXPECT_EQ(Geti(again, AL_LOOPING), 1);
             EXPECT_EQ(Geti(again, AL_SOURCE_STATE), AL_PAUSED);
             EXPECT_EQ(Source(), s + 1);  // the free list is empty again
         }, AL_NO_ERROR},
        {"a deleted source lets go of its queue and buffer", [&] {
             uint32_t s = Source(), b[2] = {Buffer(AL_FORMAT_MONO16, kRamp, 16, 8000),
                                            Buffer(AL_FORMAT_MONO16, kRamp, 16, 8000)};
             alSourceQueueBuffers(s, 2, b);
             // Deleting the source releases both queued buffers, so the revived source has an
             // empty queue and the buffers can then be deleted with no error.
             alDeleteSources(1, &s);
             EXPECT_EQ(Source(), s);
             EXPECT_EQ(Geti(s, AL_BUFFERS_QUEUED), 0);
             EXPECT_EQ(Geti(s, AL_BUFFER), 0);
             alDeleteBuffers(2, b);  // nothing holds them any more
             EXPECT_EQ(alIsBuffer(b[0]) + alIsBuffer(b[1]), 0);
         }, AL_NO_ERROR},
        {"a buffer a source holds is not deleted", [&] {
             uint32_t s = Source(), b = Buffer(AL_FORMAT_MONO16, kRamp, 16, 8000),
                      q[1] = {Buffer(AL_FORMAT_MONO16, kRamp, 16, 8000)};
             // b is current on s, and q[0] stays queued on t after t's current buffer is cleared;
             // deleting both fails and neither buffer goes away.
             alSourcei(s, AL_BUFFER, int32_t(b));
             uint32_t t = Source();
             alSourceQueueBuffers(t, 1, q);
             alSourcei(t, AL_BUFFER, 0);  // still queued though not current
             uint32_t both[2] = {b, q[0]};
             alDeleteBuffers(2, both);
             EXPECT_EQ(alIsBuffer(b), 1);
             EXPECT_EQ(alIsBuffer(q[0]), 1);
         }, AL_INVALID_VALUE},
        {"a buffer queued elsewhere is not queued again", [&] {
             uint32_t s = Source(), t = Source(), b[1] = {Buffer(AL_FORMAT_MONO16, kRamp, 16, 8000)};
             // Once b is queued on s, queueing it on t is refused, and so is queueing it on s a
             // second time: s keeps one entry and t none.
             alSourceQueueBuffers(s, 1, b);
             alSourceQueueBuffers(t, 1, b);
             alSourceQueueBuffers(s, 1, b);
             EXPECT_EQ(Geti(s, AL_BUFFERS_QUEUED), 1);
             EXPECT_EQ(Geti(t, AL_BUFFERS_QUEUED), 0);
         }, AL_INVALID_VALUE},
        {"buffer ids never come back, source ids do", [&] {
             // After two buffers are deleted the next buffer id is b[1] + 1, while a deleted
             // source id is handed out again.
             uint32_t b[2];
             alGenBuffers(2, b);
             alDeleteBuffers(2, b);
             uint32_t c = 0;
             alGenBuffers(1, &c);
             EXPECT_EQ(c, b[1] + 1);
             uint32_t s = Source();
             alDeleteSources(1, &s);
             EXPECT_EQ(Source(), s);
         }, AL_NO_ERROR},
        {"the newer error replaces the older", [&] {
             // The negative gain sets AL_INVALID_VALUE and the unknown parameter 0x7777 then sets
             // AL_INVALID_ENUM; only the later one is read back.
             alSourcef(Source(), AL_GAIN, -1.0f);
             alSourcei(Source(), 0x7777, 0);
         }, AL_INVALID_ENUM},
        {"setters on an unknown id record nothing", [&] {
             // With an unknown id these calls set no error even for bad values, unlike the getters
             // below, which report AL_INVALID_NAME.
             alSourcef(99, AL_GAIN, -1.0f);
             alSourcef(99, 0x7777, 1.0f);
             alSourcei(99, AL_LOOPING, 5);
             alSource3f(99, 0x7777, 0, 0, 0);
             alSourcePlay(99);
             uint32_t none[1] = {0};
             alSourceQueueBuffers(99, 1, none);
             alSourceUnqueueBuffers(99, 1, none);
             alSetSourceMask(99, 2);
         }, AL_NO_ERROR},
        {"getter on an unknown id", [&] { EXPECT_EQ(Geti(99, AL_SOURCE_STATE), -12345); }, AL_INVALID_NAME},
        {"float getter on an unknown id", [&] { EXPECT_EQ(Getf(99, AL_GAIN), -12345.0f); }, AL_INVALID_NAME},
        {"getter with a null output", [&] { alGetSourcei(Source(), AL_SOURCE_STATE, nullptr); }, AL_INVALID_VALUE},
        {"float getter with a null output", [&] { alGetSourcef(Source(), AL_GAIN, nullptr); }, AL_INVALID_VALUE},
        {"buffer getter on an unknown id", [&] {
             // The output is left as it was when the id is unknown.
             int32_t v = 5;
             alGetBufferi(42, AL_SIZE, &v);
             EXPECT_EQ(v, 5);
         }, AL_INVALID_NAME},
        {"buffer getter with a null output", [&] {
             alGetBufferi(Buffer(AL_FORMAT_MONO16, kRamp, 16, 8000), AL_SIZE, nullptr);
         }, AL_INVALID_VALUE},
        {"buffer facts", [&] {
             // 16 bytes of 8-bit stereo are 16 / (2 channels x 1 byte) = 8 frames; a buffer that
             // was never given data reports 0 bits.
             uint32_t b = Buffer(AL_FORMAT_STEREO8, kRamp, 16, 22050);
             int32_t v[4];
             alGetBufferi(b, AL_FREQUENCY, &v[0]);
             alGetBufferi(b, AL_BITS, &v[1]);
             alGetBufferi(b, AL_CHANNELS, &v[2]);
             alGetBufferi(b, AL_SIZE, &v[3]);
             EXPECT_EQ(v[0], 22050);
             EXPECT_EQ(v[1], 8);
             EXPECT_EQ(v[2], 2);
             EXPECT_EQ(v[3], 16);
             EXPECT_EQ(context->bufferHead->frameCount, 8);
             uint32_t empty = 0;
             alGenBuffers(1, &empty);
             alGetBufferi(empty, AL_BITS, &v[0]);
             EXPECT_EQ(v[0], 0);
         }, AL_NO_ERROR},
        {"listener gain below 0", [&] {
             // A negative listener gain is refused and the default 1 stays.
             float g = -0.5f;
             alListenerfv(AL_GAIN, &g);
             EXPECT_EQ(context->listenerGain, 1.0f);
         }, AL_INVALID_VALUE},
        {"listener orientation is at, then up", [&] {
             // The six floats are read as the at vector, then the up vector: here at = (1,0,0), up
             // = (0,0,1).
             const float o[6] = {1, 0, 0, 0, 0, 1};
             alListenerfv(AL_ORIENTATION, o);
             EXPECT_EQ(context->listenerAt[0], 1.0f);
             EXPECT_EQ(context->listenerUp[2], 1.0f);
         }, AL_NO_ERROR},
        {"listener 3f of the gain", [&] { alListener3f(AL_GAIN, 1, 1, 1); }, AL_INVALID_ENUM},
        {"distance model out of range", [&] {
             // 0xD009 is not an accepted model, so the one set just before is kept.
             alDistanceModel(AL_EXPONENT_DISTANCE_FADE);
             alDistanceModel(0xD009);
             EXPECT_EQ(context->distanceModel, AL_EXPONENT_DISTANCE_FADE);
         }, AL_INVALID_VALUE},
        {"looping 2", [&] { alSourcei(Source(), AL_LOOPING, 2); }, AL_INVALID_VALUE},
        {"unpanned stores 1; any model is stored", [&] {
             uint32_t s = Source();
             // A nonzero unpanned value is stored as 1, the attenuation model is stored unchecked,
             // and neither changes the source type.
             alSourcei(s, AL_SOURCE_UNPANNED, 7);
             alSourcei(s, AL_SOURCE_ATTENUATION_MODEL, -3);
             EXPECT_EQ(Find(s)->unpanned, 1);
             EXPECT_EQ(Geti(s, AL_SOURCE_ATTENUATION_MODEL), -3);
             EXPECT_EQ(Geti(s, AL_SOURCE_TYPE), AL_UNDETERMINED);
         }, AL_NO_ERROR},
        {"play takes the context's mask and the tick time", [&] {
             uint32_t s = Source();
             // Play replaces the source's own mask (1) with the context's (6) and stamps the tick
             // time as the start time.
             alSetContextMask(6);
             AudioTickTime = 12345;
             alSetSourceMask(s, 1);
             alSourcePlay(s);
             EXPECT_EQ(Find(s)->mask, 6);
             EXPECT_EQ(Find(s)->startTime, 12345);
             EXPECT_EQ(Find(s)->justStarted, 1);
         }, AL_NO_ERROR},
        {"offsets: set while stopped, read while playing; none without a buffer", [&] {
             // A 4 Hz buffer of 8 frames lasts 2 seconds; an offset set with no current buffer is
             // ignored without an error.
             uint32_t s = Source(), b = Buffer(AL_FORMAT_MONO16, kRamp, 16, 4);
             alSourcef(s, AL_SAMPLE_OFFSET, 2.0f);  // no current buffer: nothing
             EXPECT_EQ(Find(s)->frame, 0u);
             alSourcei(s, AL_BUFFER, int32_t(b));
             alSourcef(s, AL_SEC_OFFSET, 1.6f);  // 4 Hz x 1.6 = 6.4 frames
             EXPECT_EQ(Find(s)->frame, 6u);
             // In the initial state the offset getter reports 0 even though the frame is already
             // 6.
             EXPECT_EQ(Geti(s, AL_SAMPLE_OFFSET), 0);  // initial: reads 0
             alSourcePause(s);
             // Paused, the stored frame shows: 6 frames is 6 / 4 = 1.5 s, which the integer getter
             // truncates to 1.
             EXPECT_EQ(Geti(s, AL_SAMPLE_OFFSET), 6);
             EXPECT_EQ(Geti(s, AL_SEC_OFFSET), 1);
             EXPECT_FLOAT_EQ(Getf(s, AL_SEC_OFFSET), 1.5f);
             EXPECT_EQ(Geti(s, AL_BYTE_OFFSET), 0);
             // A seconds offset whose frame count would overflow 32 bits is held at the largest
             // frame instead.
             alSourcef(s, AL_SEC_OFFSET, 3e38f);  // saturates, never overflows
             EXPECT_EQ(Find(s)->frame, 0xFFFFFFFFu);
         }, AL_NO_ERROR},
        {"integer getters truncate floats", [&] {
             uint32_t s = Source();
             // The integer getter truncates 2.9 to 2 and 45.5 to 45; the default maximum distance
             // reads as INT32_MAX through it.
             alSourcef(s, AL_REFERENCE_DISTANCE, 2.9f);
             alSourcef(s, AL_CONE_INNER_ANGLE, 45.5f);
             EXPECT_EQ(Geti(s, AL_REFERENCE_DISTANCE), 2);
             EXPECT_EQ(Geti(s, AL_CONE_INNER_ANGLE), 45);
             EXPECT_EQ(Geti(s, AL_MAX_DISTANCE), INT32_MAX);
         }, AL_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        c.run();
        EXPECT_EQ(alGetError(), c.error);
        EXPECT_EQ(alGetError(), AL_NO_ERROR);  // reading clears it
    }
}

// Every float parameter refuses NaN and values outside its range, changing
// nothing; the edges of each range are accepted.
TEST_F(MixerTest, FloatRangesRefuseNaNAndOutsiders)
{
    // For parameters with no upper bound the third bad value is -INFINITY, so each row still tries
    // three refused values: NaN, one below the lower edge, and one past the top.
    struct Range {
        int32_t param;
        float lo, hi;  // hi < 0: no upper bound
    } ranges[] = {
        {AL_CONE_INNER_ANGLE, 0, 360}, {AL_CONE_OUTER_ANGLE, 0, 360}, {AL_PITCH, 0, -1},
        {AL_GAIN, 0, -1}, {AL_MIN_GAIN, 0, 1}, {AL_MAX_GAIN, 0, 1}, {AL_REFERENCE_DISTANCE, 0, -1},
        {AL_ROLLOFF_FACTOR, 0, -1}, {AL_CONE_OUTER_GAIN, 0, 1}, {AL_MAX_DISTANCE, 0, -1},
        {AL_SEC_OFFSET, 0, -1}, {AL_SAMPLE_OFFSET, 0, -1}, {AL_BYTE_OFFSET, 0, -1},
        {AL_SOURCE_DOPPLER_SCALE, 0, 1},
    };
    // The source holds a buffer and is paused so the offset parameters act on its frame; values()
    // also records that frame, so a refused offset that moved it would show.
    uint32_t s = Source(), b = Buffer(AL_FORMAT_MONO16, kRamp, 16, 8000);
    alSourcei(s, AL_BUFFER, int32_t(b));
    alSourcePause(s);
    auto values = [&] {
        std::vector<float> v;
        for (const Range& r : ranges)
            v.push_back(Getf(s, r.param));
        v.push_back(float(Find(s)->frame));
        return v;
    };
    // Reading every value first lets the check after the bad writes prove that no refused write
    // changed anything.
    const std::vector<float> before = values();
    alGetError();
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.param);
        float bad[] = {NAN, r.lo - 0.5f, r.hi < 0 ? -INFINITY : r.hi + 0.5f};
        for (float v : bad) {
            alSourcef(s, r.param, v);
            EXPECT_EQ(alGetError(), AL_INVALID_VALUE) << v;
        }
    }
    EXPECT_EQ(values(), before);
    // Each lower edge and each upper edge (1e30 where there is none) must be accepted without an
    // error.
    for (const Range& r : ranges) {
        alSourcef(s, r.param, r.lo);
        alSourcef(s, r.param, r.hi < 0 ? 1e30f : r.hi);
        EXPECT_EQ(alGetError(), AL_NO_ERROR) << r.param;
    }
    alSourcef(s, AL_GAIN, 0.5f);
    EXPECT_EQ(Getf(s, AL_GAIN), 1.0f);  // the applied gain: not yet mixed
    // NaN is also refused as a listener gain.
    float g = NAN;
    alListenerfv(AL_GAIN, &g);
    EXPECT_EQ(alGetError(), AL_INVALID_VALUE);
}

// Without a current context every call does nothing (getters leave their
// outputs) except alGetError.
TEST_F(MixerTest, WithoutAContextNothingHappens)
{
    // A source and a buffer are made while the context is current, so the calls below have real
    // ids to act on once it is gone.
    uint32_t s = Source(), b = Buffer(AL_FORMAT_MONO16, kRamp, 16, 8000);
    alcMakeContextCurrent(nullptr);
    uint32_t ids[2] = {0, 0};
    alGenSources(2, ids);
    alGenBuffers(2, ids);
    // Without a context the generators write no ids, so both stay 0.
    EXPECT_EQ(ids[0] + ids[1], 0u);
    alSourcef(s, AL_GAIN, -1.0f);
    alDeleteSources(1, &s);
    alDeleteBuffers(1, &b);
    // alIsBuffer answers 0 without a context; the buffer still exists, as the check after
    // restoring shows.
    EXPECT_EQ(alIsBuffer(b), 0);
    int32_t v = 77;
    alGetSourcei(s, AL_SOURCE_STATE, &v);
    alGetSourcei(99, AL_SOURCE_STATE, &v);
    EXPECT_EQ(v, 77);
    alSetContextMask(4);
    std::vector<float> out(8, 3.0f);
    // 4 stereo frames are 8 floats, and with no context the mix leaves them all at 3.0.
    ALu_MixData(&device, out.data(), 4, 1);
    EXPECT_EQ(out, std::vector<float>(8, 3.0f));
    EXPECT_EQ(alGetError(), AL_NO_ERROR);
    alcMakeContextCurrent(context);
    EXPECT_EQ(alcGetCurrentContext(), context);
    EXPECT_EQ(alcGetContextsDevice(context), &device);
    EXPECT_EQ(alIsBuffer(b), 1);
    // The delete and the gain change made without a context did nothing: the source is still there
    // in its initial state, and the context mask stays 1.
    EXPECT_EQ(Geti(s, AL_SOURCE_STATE), AL_INITIAL);
    EXPECT_EQ(context->sourceMask.load(), 1);
    EXPECT_EQ(alIsBuffer(0), 0);
}

TEST_F(MixerTest, DeviceQueryTexts)
{
    // Each row gives the expected returned text (null when nullptr is expected) and what the call
    // must print to stdout.
    struct Case {
        const char* name;
        ALCdevice_struct* device;
        int32_t param;
        const char* result;  // null: none
        std::string printed;
    } cases[] = {
        {"device name", &device, ALC_DEVICE_SPECIFIER, "VXOpenAL Device", ""},
        {"no device", nullptr, ALC_DEVICE_SPECIFIER, nullptr, ""},
        {"capture list without the system library", nullptr, ALC_CAPTURE_DEVICE_SPECIFIER, nullptr, ""},
        {"capture name of a device", &device, ALC_CAPTURE_DEVICE_SPECIFIER, nullptr,
         "VXOpenAl alcGetString currently does not support getting the name of a device\n"},
        {"another parameter", &device, 0x1234, nullptr,
         "VXOpenAl alcGetString currently does not support parameter 4660\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStdout capture;
        const char* text = alcGetString(c.device, c.param);
        EXPECT_EQ(capture.Finish(), c.printed);
        if (c.result)
            EXPECT_STREQ(text, c.result);
        else
            EXPECT_EQ(text, nullptr);
    }
    // The capture list is the system library's, NUL-separated, as it gives it.
    Mixer_SetCaptureDeviceListProvider([]() -> const char* { return "mic one\0mic two\0"; });
    // The provider's text is returned as it is, so the second name starts after "mic one" and its
    // NUL, at offset 8.
    const char* list = alcGetString(nullptr, ALC_CAPTURE_DEVICE_SPECIFIER);
    // The provider is cleared before the asserts, so a failed assert cannot leave it set for later
    // tests.
    Mixer_SetCaptureDeviceListProvider(nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "mic one");
    EXPECT_STREQ(list + 8, "mic two");

    CaptureStdout capture;
    int32_t n = 5;
    // The unknown parameter only prints a notice; ALC_CAPTURE_SAMPLES prints nothing and writes 0
    // over the 5.
    alcGetIntegerv(&device, 0x1234, 1, &n);
    alcGetIntegerv(&device, ALC_CAPTURE_SAMPLES, 1, &n);
    EXPECT_EQ(capture.Finish(), "VXOpenAl alcGetIntegerv currently does not support parameter 4660\n");
    EXPECT_EQ(n, 0);  // the bare device has nothing captured
}
