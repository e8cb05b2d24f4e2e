// Ogg Vorbis sounds against the outside decoder: whole decoding and the
// stream's length, the memory callbacks, damaged data; the streamer pool
// behind the engine (its source mapping, seeks of paused streams, stops and
// pauses before a stream begins, the end of a short stream, the
// main-thread polling when threads cannot start, its messages); sync groups.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "GameBuilder_Format.h"
#include "audio/Audio_Debug.h"
#include "audio/Audio_Main.h"
#include "audio/Audio_Ogg.h"
#include "audio/Audio_OggSync.h"
#include "audio/Audio_Sound.h"
#include "audio/TestOgg.h"
#include "audio/VXOpenAL/ALCdevice.h"
#include "audio/VXOpenAL/ALu.h"
#include "audio/VXOpenAL/Mixer.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Timing.h"
#include "foundation/Thread_Mutex.h"
#include "shell/RunnerTestSupport.h"
#include "support/CaptureStdout.h"
#include "world/Option_Main.h"

namespace {

namespace fs = std::filesystem;
using ogg_test::MakeOgg;
using ogg_test::ReadAll;

std::string TempDir()
{
    std::string t = (fs::temp_directory_path() / "kiln_ogg_XXXXXX").string();
    return mkdtemp(t.data()) != nullptr ? t : std::string();
}

// The bytes a buffer holds (null when none has that id).
std::string BufferBytes(uint32_t id)
{
    vxal::MixerContext* c = vxal::Mixer_CurrentContext();
    MutexLock hold(&c->mutex);
    for (vxal::MixerBuffer* b = c->bufferHead; b != nullptr; b = b->next)
        if (b->id == id)
            return std::string(reinterpret_cast<const char*>(b->data), size_t(b->size));
    return {};
}

vxal::MixerSource* OggSourceOfId(uint32_t id)
{
    vxal::MixerContext* c = vxal::Mixer_CurrentContext();
    for (vxal::MixerSource* s = c->sourceHead; s != nullptr; s = s->next)
        if (s->id == id)
            return s;
    return nullptr;
}

// The bytes of the first buffer queued on a source.
std::string FirstQueued(uint32_t source)
{
    vxal::MixerContext* c = vxal::Mixer_CurrentContext();
    MutexLock hold(&c->mutex);
    vxal::MixerSource* s = OggSourceOfId(source);
    if (s == nullptr || s->queueHead == nullptr)
        return {};
    return std::string(reinterpret_cast<const char*>(s->queueHead->data), size_t(s->queueHead->size));
}

int32_t StateOf(uint32_t source)
{
    int32_t state = 0;
    vxal::alGetSourcei(source, vxal::AL_SOURCE_STATE, &state);
    return state;
}

bool FailingStarter(CThread* thread, ThreadEntry, void*, const char*, int)
{
    thread->creationResult = 11;
    return false;
}

class OggFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = TempDir();
        ASSERT_FALSE(dir_.empty());
        // mono 1000 frames, stereo 3 s, mono under one half, mono 3 s; and
        // at full amplitude (some samples clip), mono and stereo of odd
        // lengths with serials of their own, so that they chain.
        ASSERT_TRUE(MakeOgg(dir_, "m1000.ogg", 1000, 1));
        ASSERT_TRUE(MakeOgg(dir_, "s3.ogg", 3 * 48000, 2));
        ASSERT_TRUE(MakeOgg(dir_, "short.ogg", 3000, 1));
        ASSERT_TRUE(MakeOgg(dir_, "m3.ogg", 3 * 48000, 1));
        ASSERT_TRUE(MakeOgg(dir_, "loud_m.ogg", 48001, 1, 48000, 32767, 11));
        ASSERT_TRUE(MakeOgg(dir_, "loud_s.ogg", 30005, 2, 48000, 32767, 12));
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static std::string Ogg(const std::string& name) { return ReadAll(dir_ + "/" + name); }
    static std::string Raw(const std::string& name) { return ReadAll(dir_ + "/" + name + ".raw"); }
    static std::string dir_;
};
std::string OggFiles::dir_;

class OggDecodeTest : public OggFiles {
protected:
    void SetUp() override
    {
        device_.format = vxal::AL_FORMAT_STEREO16;
        vxal::Mixer_BuildPanningTable(&device_);
        context_ = vxal::alcCreateContext(&device_);
        vxal::alcMakeContextCurrent(context_);
    }
    void TearDown() override
    {
        vxal::alcMakeContextCurrent(nullptr);
        vxal::alcDestroyContext(context_);
    }
    vxal::ALCdevice_struct device_;
    vxal::MixerContext* context_ = nullptr;
};

TEST_F(OggDecodeTest, WholeDecodingGivesTheOutsideDecodersBytesAndLength)
{
    for (const char* name : {"m1000.ogg", "s3.ogg", "short.ogg", "loud_m.ogg", "loud_s.ogg"}) {
        SCOPED_TRACE(name);
        std::string data = Ogg(name);
        cAudio_Sound s;
        s.compressed = reinterpret_cast<const uint8_t*>(data.data());
        s.compressedLength = int32_t(data.size());
        CaptureStdout out;
        const uint32_t id = DecompressOgg(&s);
        const std::string text = out.Finish();
        ASSERT_NE(id, 0u);
        EXPECT_EQ(BufferBytes(id), Raw(name));
        EXPECT_EQ(text.find("unexpected"), std::string::npos) << text;
        EXPECT_NE(text.find("Decoding ogg"), std::string::npos);
        OggSound_ReadInfo(&s);
        const std::string raw = Raw(name);
        EXPECT_EQ(s.sampleRate, 48000);
        EXPECT_EQ(s.lengthSamples, int64_t(raw.size()) / (2 * s.channels));
        EXPECT_FLOAT_EQ(s.length, float(double(s.lengthSamples) / 48000.0));
        vxal::alDeleteBuffers(1, &id);
    }
    // 1000 mono frames make 2000 bytes.
    EXPECT_EQ(Raw("m1000.ogg").size(), 2000u);
}

// Each read against ov_read over a second decoder of the same bytes, call by
// call, with rooms that cut frames and blocks at odd places (one of them too
// small for a stereo frame): files whose samples clip, and a chain of a mono
// and a stereo stream, whose channel count changes between links.
TEST_F(OggDecodeTest, ReadsGiveTheDecodersOwnBytesCallByCall)
{
    const struct Case {
        const char* what;
        std::string bytes;
        bool clips;
    } cases[] = {
        {"loud mono", Ogg("loud_m.ogg"), true},
        {"loud stereo", Ogg("loud_s.ogg"), true},
        {"mono then stereo", Ogg("loud_m.ogg") + Ogg("loud_s.ogg"), true},
        {"quiet stereo", Ogg("s3.ogg"), false},
    };
    const int rooms[] = {16384, 2, 6, 4098, 30, 65536, 4, 1002};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
        OggMemory mine{data, c.bytes.size(), 0}, theirs{data, c.bytes.size(), 0};
        OggVorbis_File a{}, b{};
        ASSERT_EQ(ov_open_callbacks(&mine, &a, nullptr, 0, OggMemoryCallbacks()), 0);
        ASSERT_EQ(ov_open_callbacks(&theirs, &b, nullptr, 0, OggMemoryCallbacks()), 0);
        std::vector<char> got(65536), want(65536);
        size_t total = 0;
        bool clipped = false;
        for (size_t call = 0; call < 100000; ++call) {
            const int room = rooms[call % std::size(rooms)];
            int section = 0;
            const long w = ov_read(&b, want.data(), room, 0, 2, 1, &section);
            ASSERT_EQ(OggReadPcm(&a, got.data(), room), w) << "call " << call;
            if (w == 0)
                break;
            if (w < 0)
                continue;
            ASSERT_EQ(memcmp(got.data(), want.data(), size_t(w)), 0) << "call " << call;
            for (long i = 0; i + 1 < w; i += 2) {
                int16_t v;
                memcpy(&v, want.data() + i, 2);
                clipped = clipped || v == 32767 || v == -32768;
            }
            total += size_t(w);
        }
        EXPECT_GT(total, 0u);
        EXPECT_EQ(clipped, c.clips);
        ov_clear(&a);
        ov_clear(&b);
    }
}

TEST_F(OggDecodeTest, DamagedDataIsRefusedWithAMessage)
{
    const std::string good = Ogg("m1000.ogg");
    struct Case {
        const char* what;
        std::string bytes;
        const char* line;
    } cases[] = {
        {"not ogg", "RIFF0000WAVEfmt junk junk junk", "Error -132 opening ogg stream for"},
        {"header only", good.substr(0, 60), "opening ogg stream for"},
        {"empty", "", nullptr},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        cAudio_Sound s;
        s.compressed = reinterpret_cast<const uint8_t*>(c.bytes.data());
        s.compressedLength = int32_t(c.bytes.size());
        CaptureStdout out;
        EXPECT_EQ(DecompressOgg(&s), 0u);
        const std::string text = out.Finish();
        if (c.line != nullptr) {
            EXPECT_NE(text.find(c.line), std::string::npos) << text;
        }
        OggSound_ReadInfo(&s);
        EXPECT_EQ(s.sampleRate, 0);
    }
    // A copy cut in the middle decodes what it holds and says so.
    std::string cut = good.substr(0, good.size() * 2 / 3);
    cAudio_Sound s;
    s.compressed = reinterpret_cast<const uint8_t*>(cut.data());
    s.compressedLength = int32_t(cut.size());
    CaptureStdout out;
    const uint32_t id = DecompressOgg(&s);
    out.Finish();
    if (id != 0) {
        const std::string bytes = BufferBytes(id);
        EXPECT_LT(bytes.size(), 2000u);
        EXPECT_EQ(Raw("m1000.ogg").compare(0, bytes.size(), bytes), 0);
        vxal::alDeleteBuffers(1, &id);
    }
}

TEST(OggMemoryTest, SeeksFromEachOriginAndRefusesOutsideTheData)
{
    const uint8_t data[100] = {};
    OggMemory m{data, sizeof data, 0};
    struct Case {
        long long offset;
        int whence;
        int result;
        size_t position;
    } cases[] = {
        {10, SEEK_SET, 0, 10}, {5, SEEK_CUR, 0, 15}, {-20, SEEK_END, 0, 80},  // end plus offset
        {0, SEEK_END, 0, 100}, {1, SEEK_END, -1, 100}, {-1, SEEK_SET, -1, 100}, {101, SEEK_SET, -1, 100},
        {3, 7, -1, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(OggMemorySeek(&m, c.offset, c.whence), c.result);
        EXPECT_EQ(m.position, c.position);
    }
    m.position = 95;
    uint8_t out[20];
    EXPECT_EQ(OggMemoryRead(out, 4, 5, &m), 5u);
    EXPECT_EQ(OggMemoryRead(out, 4, 5, &m), 0u);
    EXPECT_EQ(OggMemoryTell(&m), 100);
}

// The engine over the silent device, with Ogg sounds from memory: 0 mono 3 s
// (102), 1 mono short (102), 2 a file sound whose file is missing (1), 3 the
// short one decoded whole (103), 4 stereo 3 s (102).
class OggEngineTest : public runner_test::RunnerPassTest {
protected:
    static void SetUpTestSuite()
    {
        dir_ = TempDir();
        ASSERT_TRUE(MakeOgg(dir_, "m3.ogg", 3 * 48000, 1));
        ASSERT_TRUE(MakeOgg(dir_, "short.ogg", 3000, 1));
        ASSERT_TRUE(MakeOgg(dir_, "s3.ogg", 3 * 48000, 2));
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    void SetUp() override
    {
        RunnerPassTest::SetUp();
        savedSwitch_ = GameOptions.switches[OPTION_AUDIO];
        GameOptions.switches[OPTION_AUDIO] = 1;
        setenv("ALSOFT_DRIVERS", "nosuch", 1);
        Audio_Init(false);
        std::vector<GameBuilderError> errors;
        const std::string body = "sound long \"-\" 102 1 0 0\nsound short \"-\" 102 1 0 1\n"
                                 "sound gone \"gone.ogg\" 1 1 0 0\nsound dec \"-\" 103 1 0 1\n"
                                 "sound wide \"-\" 102 1 0 2\n"
                                 "audio \"" + GameBase64_Encode(ReadAll(dir_ + "/m3.ogg")) + "\"\naudio \"" +
                                 GameBase64_Encode(ReadAll(dir_ + "/short.ogg")) + "\"\naudio \"" +
                                 GameBase64_Encode(ReadAll(dir_ + "/s3.ogg")) + "\"\n";
        ASSERT_TRUE(GameBuilder_Build("header\n version 17\n major 2\nend\n"
                                      "code main\n push.d 1\n conv.d.v\n ret.v\nend\nscript main main\n"
                                      "options newer\n flags 4\nend\n" + body,
                                      file_, errors));
        std::string output;
        ASSERT_TRUE(
            LoadPasses(file_, "kiln_test_nothing", [](RValue&, CInstance*, CInstance*, int, RValue*) {}, &output));
        Audio_Prepare();
    }
    void TearDown() override
    {
        Audio_Quit();
        Ogg_SetThreadStarter(nullptr);
        vxal::Mixer_Shutdown();
        setenv("ALSOFT_DRIVERS", "null", 1);
        GameOptions.switches[OPTION_AUDIO] = savedSwitch_;
        RunnerPassTest::TearDown();
    }
    static int32_t Play(int32_t sound, bool loop = false, float priority = 1.0f)
    {
        return Audio_PlaySound(Audio_PlainRequest(sound, loop, priority));
    }
    // One service pass of the streamer of voice v (polling mode).
    static void Serve(int32_t v) { OggPool().streamers[size_t(v % kOggThreads)].Service(); }
    static std::string Raw(const std::string& name) { return ReadAll(dir_ + "/" + name + ".raw"); }
    std::vector<uint8_t> file_;
    uint8_t savedSwitch_ = 0;
    static std::string dir_;
};
std::string OggEngineTest::dir_;

TEST_F(OggEngineTest, SourcesMapToStreamersAndChannels)
{
    ASSERT_EQ(Audio_SourceCount(), 128);
    EXPECT_EQ(OggPool().channelTotal, 128);
    struct Case {
        int32_t source, streamer, channel;
    } cases[] = {{5, 1, 1}, {127, 3, 31}, {0, 0, 0}};
    for (const Case& c : cases) {
        SOggChannel* ch = nullptr;
        OggPool().StopVoice(c.source);  // starts the streamer
        ch = OggPool().FindChannel(c.source, -1);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch, &OggPool().streamers[size_t(c.streamer)].channels[size_t(c.channel)]);
        EXPECT_EQ(ch->voiceIndex, c.source);
        EXPECT_EQ(ch->source, Audio_SourceAt(c.source));
    }
    // Six sources after audio_channel_num(5): the streamers serve four, and
    // streamed plays land only there.
    Audio_SetChannelCount(5);
    ASSERT_EQ(Audio_SourceCount(), 6);
    EXPECT_EQ(OggPool().channelTotal, 4);
    std::vector<int32_t> handles;
    for (int i = 0; i < 6; ++i)
        handles.push_back(Play(0, true));
    for (int i = 0; i < 4; ++i)
        EXPECT_GE(handles[size_t(i)], 400001);
    EXPECT_EQ(handles[4], -1);
    EXPECT_EQ(handles[5], -1);
    for (int32_t v = 0; v < Audio_VoiceCount(); ++v)
        EXPECT_LT(Audio_VoiceAt(v)->sourceIndex, 4);
    EXPECT_EQ(OggPool().FindChannel(4, -1), nullptr);
    EXPECT_EQ(OggPool().FindChannel(5, -1), nullptr);
    // A plain sound still takes the fifth source.
    EXPECT_GE(Play(3), 400001);
    EXPECT_EQ(Audio_VoiceCount(), 5);
}

TEST_F(OggEngineTest, PollingServesAStreamWhenThreadsCannotStart)
{
    Ogg_SetThreadStarter(FailingStarter);
    CaptureStdout out;
    const int32_t h = Play(0);
    const std::string text = out.Finish();
    ASSERT_GE(h, 400001);
    EXPECT_NE(text.find("Error 11 creating ogg thread, swapping to main thread polling\n"), std::string::npos) << text;
    EXPECT_TRUE(OggPool().polling);
    EXPECT_FALSE(OggPool().streamers[0].threadRunning);
    Serve(0);
    const uint32_t source = Audio_SourceAt(0);
    EXPECT_EQ(StateOf(source), vxal::AL_PLAYING);
    // The first block is oggdec's first 16384 bytes.
    EXPECT_EQ(FirstQueued(source), Raw("m3.ogg").substr(0, 16384));
    EXPECT_TRUE(Audio_IsPlaying(h));
    // Only streamers without a running thread are served by the tick:
    // another streamer whose thread runs keeps its own server.
    Ogg_SetThreadStarter(nullptr);
    const int32_t h2 = Play(0);  // voice 1, streamer 1 with a thread
    ASSERT_GE(h2, 400001);
    EXPECT_TRUE(OggPool().streamers[1].threadRunning);
    for (int i = 0; i < 200 && StateOf(Audio_SourceAt(1)) != vxal::AL_PLAYING; ++i) {
        Audio_Tick();
        Thread_Sleep(5);
    }
    EXPECT_EQ(StateOf(Audio_SourceAt(1)), vxal::AL_PLAYING);
}

TEST_F(OggEngineTest, ASeekOfAPausedStreamStaysPausedAtTheNewPosition)
{
    Ogg_SetThreadStarter(FailingStarter);
    for (int32_t sound : {0, 4}) {
        SCOPED_TRACE(sound);
        const int32_t h = Play(sound);
        ASSERT_GE(h, 400001);
        CNoise* v = Audio_VoiceAt(0);
        Serve(0);
        const uint32_t source = Audio_SourceAt(0);
        ASSERT_EQ(StateOf(source), vxal::AL_PLAYING);
        Audio_PauseSound(h);
        EXPECT_EQ(StateOf(source), vxal::AL_PAUSED);
        OggPool().SeekVoice(v->sourceIndex, 1.0f);
        Serve(0);
        EXPECT_EQ(StateOf(source), vxal::AL_PAUSED);
        const int channels = sound == 4 ? 2 : 1;
        const std::string raw = Raw(sound == 4 ? "s3.ogg" : "m3.ogg");
        EXPECT_EQ(FirstQueued(source), raw.substr(size_t(48000 * channels * 2), 16384));
        Audio_ResumeSound(h);
        EXPECT_EQ(StateOf(source), vxal::AL_PLAYING);
        Audio_StopSound(h);
        for (int i = 0; i < 3; ++i)
            Audio_Tick();
        Serve(0);
        Audio_Tick();
        EXPECT_FALSE(v->active);
    }
}

TEST_F(OggEngineTest, StopsAndPausesBeforeAStreamBegins)
{
    Ogg_SetThreadStarter(FailingStarter);
    // A stop before the stream began starts nothing and frees the voice.
    const int32_t h = Play(0);
    ASSERT_GE(h, 400001);
    Audio_StopVoice(Audio_VoiceAt(0), true);
    Serve(0);
    EXPECT_EQ(StateOf(Audio_SourceAt(0)), vxal::AL_INITIAL);
    EXPECT_EQ(FirstQueued(Audio_SourceAt(0)), "");
    Audio_Tick();
    EXPECT_FALSE(Audio_VoiceAt(0)->active);
    // A pause recorded before the stream began makes it begin paused.
    const int32_t p = Play(0);
    ASSERT_GE(p, 400001);
    Audio_PauseSound(p);
    Serve(0);
    EXPECT_EQ(StateOf(Audio_SourceAt(0)), vxal::AL_PAUSED);
    EXPECT_EQ(FirstQueued(Audio_SourceAt(0)), Raw("m3.ogg").substr(0, 16384));
    Audio_ResumeSound(p);
    EXPECT_EQ(StateOf(Audio_SourceAt(0)), vxal::AL_PLAYING);
}

TEST_F(OggEngineTest, AShortStreamPlaysOnceAndReleasesItsVoice)
{
    const int32_t h = Play(1);
    ASSERT_GE(h, 400001);
    EXPECT_TRUE(Audio_IsPlaying(h));
    for (int i = 0; i < 400 && Audio_IsPlaying(h); ++i) {
        Audio_Tick();
        Thread_Sleep(5);
    }
    EXPECT_FALSE(Audio_IsPlaying(h));
    EXPECT_FALSE(Audio_VoiceAt(0)->active);
    // The whole-decoded copy plays from its own buffer.
    EXPECT_GT(Audio_GetSound(3)->mixerBuffer, 0);
    EXPECT_EQ(BufferBytes(uint32_t(Audio_GetSound(3)->mixerBuffer)), Raw("short.ogg"));
}

TEST_F(OggEngineTest, FileSoundsThatCannotBeFoundOrOpenedSaySo)
{
    CaptureStdout out;
    EXPECT_EQ(Play(2), -1);
    const std::string text = out.Finish();
    EXPECT_NE(text.find("COggAudio::PlaySound- could not find audio file for sound gone.ogg\n"), std::string::npos)
        << text;
    EXPECT_FALSE(Audio_VoiceAt(0)->active);
    // A path that resolved once but whose file is gone: the streamer's
    // message is printed by the main thread's tick.
    Ogg_SetThreadStarter(FailingStarter);
    cAudio_Sound* gone = Audio_GetSound(2);
    gone->resolvedPath = MemoryManager_StrDup((dir_ + "/vanished.ogg").c_str());
    const int32_t h = Play(2);
    ASSERT_GE(h, 400001);
    CaptureStdout served;
    Serve(0);
    EXPECT_EQ(served.Finish().find("Could not open Ogg file"), std::string::npos);
    CaptureStdout ticked;
    Audio_Tick();
    const std::string line = ticked.Finish();
    EXPECT_NE(line.find("ThreadIndex:(0): Could not open Ogg file " + dir_ + "/vanished.ogg\n"), std::string::npos)
        << line;
    // The channel keeps its voice until the voice is stopped.
    EXPECT_TRUE(Audio_VoiceAt(0)->active);
}

// Sync groups over their own threads.
TEST_F(OggEngineTest, SyncGroupsPlayTheirSoundsTogetherAndRefuseWhatDoesNotFit)
{
    COggAudioPool& pool = OggPool();
    const int32_t g = pool.CreateSyncGroup(false);
    EXPECT_EQ(g, 0);
    // Started with nothing added: ignored.
    pool.StartSyncGroup(g);
    EXPECT_FALSE(pool.IsSyncGroupPlaying(g));
    EXPECT_EQ(pool.AddToSyncGroup(g, Audio_GetSound(0)), 0);
    EXPECT_EQ(pool.AddToSyncGroup(g, Audio_GetSound(1)), 1);
    {
        CaptureStdout out;
        // A stereo sound in a mono group is refused.
        EXPECT_EQ(pool.AddToSyncGroup(g, Audio_GetSound(4)), -1);
        EXPECT_NE(out.Finish().find("not adding it"), std::string::npos);
    }
    pool.StartSyncGroup(g);
    EXPECT_TRUE(pool.IsSyncGroupPlaying(g));
    COggSyncGroup* group = pool.Group(g);
    for (int i = 0; i < 200 && StateOf(group->source) != vxal::AL_PLAYING; ++i)
        Thread_Sleep(5);
    EXPECT_EQ(StateOf(group->source), vxal::AL_PLAYING);
    // The first block is the two sounds added.
    const std::string a = Raw("m3.ogg"), b = Raw("short.ogg");
    const std::string first = FirstQueued(group->source);
    ASSERT_EQ(first.size(), 16384u);
    for (size_t i = 0; i < 8192; i += 97) {
        int16_t x, y = 0, z;
        memcpy(&x, a.data() + 2 * i, 2);
        if (2 * i < b.size())
            memcpy(&y, b.data() + 2 * i, 2);
        memcpy(&z, first.data() + 2 * i, 2);
        EXPECT_EQ(z, int16_t(std::max(-32767, std::min(32767, int(x) + int(y))))) << i;
    }
    EXPECT_GE(pool.GetSyncGroupTrackPos(g), 0.0);
    pool.StopSyncGroup(g);
    EXPECT_FALSE(pool.IsSyncGroupPlaying(g));
    pool.DestroySyncGroup(g);
    EXPECT_EQ(pool.Group(g), nullptr);
    EXPECT_EQ(pool.GetSyncGroupTrackPos(g), -1.0);
    EXPECT_EQ(pool.AddToSyncGroup(g, Audio_GetSound(0)), 0);

    // A file that does not open fails the group; the next tick frees its
    // slot and later operations on the index do nothing.
    const int32_t bad = pool.CreateSyncGroup(true);
    cAudio_Sound* gone = Audio_GetSound(2);
    gone->resolvedPath = MemoryManager_StrDup((dir_ + "/vanished.ogg").c_str());
    gone->sampleRate = 48000;
    ASSERT_EQ(pool.AddToSyncGroup(bad, gone), 0);
    pool.StartSyncGroup(bad);
    CaptureStdout out;
    for (int i = 0; i < 200 && pool.Group(bad) != nullptr; ++i) {
        Thread_Sleep(5);
        pool.Tick();
    }
    const std::string text = out.Finish();
    EXPECT_EQ(pool.Group(bad), nullptr);
    EXPECT_NE(text.find("failed to open stream file!"), std::string::npos) << text;
    pool.StartSyncGroup(bad);
    EXPECT_FALSE(pool.IsSyncGroupPlaying(bad));

    // A group whose thread cannot start stays in its slot and does nothing.
    Ogg_SetThreadStarter(FailingStarter);
    const int32_t dead = pool.CreateSyncGroup(false);
    EXPECT_EQ(pool.AddToSyncGroup(dead, Audio_GetSound(0)), -1);
    pool.StartSyncGroup(dead);
    EXPECT_FALSE(pool.IsSyncGroupPlaying(dead));
    pool.DestroySyncGroup(dead);
}

TEST_F(OggEngineTest, AFullSyncGroupRefusesTheNextSound)
{
    COggAudioPool& pool = OggPool();
    const int32_t g = pool.CreateSyncGroup(true);
    ASSERT_EQ(pool.Group(g)->capacity, 32);
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(pool.AddToSyncGroup(g, Audio_GetSound(1)), i);
    CaptureStdout out;
    EXPECT_EQ(pool.AddToSyncGroup(g, Audio_GetSound(1)), -1);
    EXPECT_NE(out.Finish().find("Too many sounds added to sync group, not adding this one.\n"), std::string::npos);
    EXPECT_EQ(pool.Group(g)->added, 32);
}

} // namespace

namespace {

// A pen that records what the pages draw: "rect colour x y w h" and
// "text outline colour x y: text"; glyphs 7 pixels wide.
std::vector<std::string> g_drawn;

AudioDebugPen RecordingPen()
{
    g_drawn.clear();
    AudioDebugPen pen;
    pen.rect = [](uint32_t colour, float x, float y, float w, float h) {
        char line[128];
        snprintf(line, sizeof line, "rect %08X %g %g %g %g", colour, x, y, w, h);
        g_drawn.push_back(line);
    };
    pen.text = [](uint32_t outline, uint32_t colour, float x, float y, const char* text) {
        char line[512];
        snprintf(line, sizeof line, "text %08X %08X %g %g: %s", outline, colour, x, y, text);
        g_drawn.push_back(line);
    };
    pen.width = [](const char* text) { return int(7 * strlen(text)); };
    pen.lineHeight = 15.0f;
    return pen;
}

size_t CountStarting(const std::string& prefix)
{
    size_t n = 0;
    for (const std::string& d : g_drawn)
        n += d.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

bool Drawn(const std::string& line)
{
    for (const std::string& d : g_drawn)
        if (d == line)
            return true;
    return false;
}

TEST_F(OggEngineTest, TheSourcesPageListsStartedSourcesByState)
{
    // Columns: w3 = 21, w5 = 35, w8 = 56: x0 10, x1 31, x2 52, x3 73,
    // x4 94, x5 129, x6 241, x7 297.
    Audio_DrawDebugPage(RecordingPen());
    EXPECT_TRUE(Drawn("text 0FF00000 FFFFFFFF 10 100: Audio Debug!"));
    EXPECT_TRUE(Drawn("text 0FF00000 FFFFFFFF 10 115: Active Sources"));
    EXPECT_EQ(g_drawn.size(), 2u) << "an initial source has no row";

    Ogg_SetThreadStarter(FailingStarter);
    for (int32_t sound : {0, 3})
        Audio_GetSound(sound)->name = MemoryManager_StrDup(sound == 0 ? "long" : "dec");
    const int32_t playing = Play(3, true);  // whole-decoded: one buffer
    const int32_t streamed = Play(0);
    const int32_t stopped = Play(3, false);
    ASSERT_GE(stopped, 400001);
    Serve(1);
    Audio_PauseSound(streamed);
    Audio_StopVoice(Audio_VoiceAt(2), true);
    Audio_DrawDebugPage(RecordingPen());
    const uint32_t s0 = Audio_SourceAt(0), s1 = Audio_SourceAt(1), s2 = Audio_SourceAt(2);
    // White for the playing row, yellow (0xFF00FFFF) for the paused one,
    // red for the stopped one; rows one line apart.
    EXPECT_TRUE(Drawn("text 0FF00000 FFFFFFFF 10 130: " + std::to_string(s0)));
    EXPECT_TRUE(Drawn("text 0FF00000 FF00FFFF 10 145: " + std::to_string(s1)));
    EXPECT_TRUE(Drawn("text 0FF00000 FF0000FF 10 160: " + std::to_string(s2)));
    EXPECT_TRUE(Drawn("text 0FF00000 FFFFFFFF 129 130: dec       "));
    EXPECT_TRUE(Drawn("text 0FF00000 FF00FFFF 129 145: long      "));
    // The stopped voice is no longer live: no current buffer, no name.
    EXPECT_TRUE(Drawn("text 0FF00000 FF0000FF 31 160: -1"));
    EXPECT_TRUE(Drawn("text 0FF00000 FF0000FF 129 160: none      "));
    // The streamed source's two queued buffers, 105 pixels apart, and the
    // position marker on the current one.
    EXPECT_TRUE(Drawn("text 0FF00000 FF00FFFF 73 145: 2"));
    EXPECT_TRUE(Drawn("rect FF00FFFF 297 145 100 15"));
    EXPECT_TRUE(Drawn("rect FF00FFFF 402 145 100 15"));
    EXPECT_EQ(CountStarting("rect FFFF0000 "), 1u);
    for (const std::string& d : g_drawn)
        if (d.rfind("rect FFFF0000 ", 0) == 0) {
            const float x = std::stof(d.substr(14));
            EXPECT_GE(x, 297.0f);
            EXPECT_LT(x, 397.0f);
            EXPECT_EQ(d.substr(d.size() - 9), " 145 1 15") << d;
        }
    EXPECT_EQ(CountStarting("text 0FF00000 "), 2u + 3 * 7);
    (void)playing;
}

TEST_F(OggEngineTest, TheSyncGroupPageShowsTheGroupOrOnlyTheCount)
{
    COggAudioPool& pool = OggPool();
    pool.SetDebugSyncGroup(-1);
    Audio_DebugDrawSyncGroup(RecordingPen());
    EXPECT_TRUE(g_drawn.empty());
    pool.SetDebugSyncGroup(0);
    Audio_DebugDrawSyncGroup(RecordingPen());
    EXPECT_EQ(g_drawn, std::vector<std::string>{"text FF000000 FFFFFFFF 10 100: Audio Sync Count 0"});

    const int32_t g = pool.CreateSyncGroup(false);
    ASSERT_EQ(pool.AddToSyncGroup(g, Audio_GetSound(0)), 0);
    Audio_DebugDrawSyncGroup(RecordingPen());
    EXPECT_TRUE(Drawn("text FF000000 FFFFFFFF 10 100: Audio Sync Count 1 Debug 0, 1 channels, 0 fails"));
    EXPECT_TRUE(Drawn("text FF000000 FFFFFFFF 10 130: 0 buffers queued"));
    // Not started: the row's colour of an initial source, size 0.
    EXPECT_TRUE(Drawn("text FF000000 FF00FFFF 10 160: Channel 0 : NULL : 0 bytes 1 channels 48000 hz synclen "
                      "9223372036854775807 (0)"));
    pool.StartSyncGroup(g);
    for (int i = 0; i < 200 && CountStarting("rect FFFFFFFF") < 2; ++i) {
        Thread_Sleep(5);
        Audio_DebugDrawSyncGroup(RecordingPen());
    }
    EXPECT_TRUE(Drawn("rect FFFFFFFF 10 130 100 15"));
    EXPECT_TRUE(Drawn("rect FFFFFFFF 115 130 100 15"));
    EXPECT_EQ(CountStarting("rect FF0000FF "), 1u);
    EXPECT_EQ(CountStarting("text FF000000 FF00FF00 10 160: Channel 0 : NULL : 144000 bytes 1 channels 48000 hz synclen 144000"), 1u) << g_drawn.back();
    // Destroyed: only the count.
    pool.DestroySyncGroup(g);
    Audio_DebugDrawSyncGroup(RecordingPen());
    EXPECT_EQ(g_drawn, std::vector<std::string>{"text FF000000 FFFFFFFF 10 100: Audio Sync Count 1"});
}

} // namespace
