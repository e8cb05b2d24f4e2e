// Streams over the engine's silent device: the file a name reaches (the save
// area's before the bundle's; nothing outside the two areas), the invalid and
// silent -1 cases of destroying, and a destroyed stream's slot, which a new
// stream takes only once the streamer pool has freed the record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "audio/AudioEngineFixture.h"
#include "audio/Audio_Ogg.h"
#include "audio/Audio_Settings.h"
#include "audio/Audio_Stream.h"
#include "audio/TestOgg.h"
#include "foundation/LoadSave.h"
#include "foundation/Thread_Mutex.h"
#include "support/CaptureStdout.h"

namespace {

using audio_test::AudioEngineTest;
namespace fs = std::filesystem;

// Names the save area, making it HOME/.config/StreamGame inside the temporary directory.
const char* StreamGameName() { return "StreamGame"; }

class AudioStreamTest : public AudioEngineTest {
protected:
    // The bundle holds both.ogg, only.ogg and link.ogg, a symlink to secret.ogg outside both
    // areas. The save area holds its own both.ogg. HOME and the bundle root are set before the
    // base setup so the engine sees them.
    void SetUp() override
    {
        dir_ = ::testing::TempDir() + "kiln_streams_XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        fs::create_directories(dir_ + "/bundle");
        fs::create_directories(dir_ + "/home/.config/StreamGame");
        ASSERT_TRUE(ogg_test::MakeOgg(dir_ + "/bundle", "both.ogg", 24000, 1));
        fs::copy_file(dir_ + "/bundle/both.ogg", dir_ + "/bundle/only.ogg");
        fs::copy_file(dir_ + "/bundle/both.ogg", dir_ + "/home/.config/StreamGame/both.ogg");
        fs::copy_file(dir_ + "/bundle/both.ogg", dir_ + "/secret.ogg");
        fs::create_symlink(dir_ + "/secret.ogg", dir_ + "/bundle/link.ogg");
        const char* home = getenv("HOME");
        oldHome_ = home != nullptr ? home : "";
        setenv("HOME", (dir_ + "/home").c_str(), 1);
        Bundle_SetRoot((dir_ + "/bundle/").c_str());
        AudioEngineTest::SetUp();
        // After the game's loading, which names the save area by the game.
        SaveArea_SetGameNameSource(StreamGameName);
        SaveArea_ResetRoot();
    }
    void TearDown() override
    {
        AudioEngineTest::TearDown();
        Bundle_SetRoot(nullptr);
        SaveArea_SetGameNameSource(nullptr);
        setenv("HOME", oldHome_.c_str(), 1);
        // HOME is restored before the root is reset, so the save area follows the real HOME again.
        SaveArea_ResetRoot();
        fs::remove_all(dir_);
    }
    std::string dir_, oldHome_;
};

TEST_F(AudioStreamTest, ANameReachesTheSaveAreaFirstThenTheBundleAndNothingElse)
{
    // "ONLY.ogg" reaching only.ogg shows that the name's case is not matched exactly. Escapes with
    // "..", a symlink leaving the bundle, and a missing file are all refused.
    struct Case {
        const char* name;
        std::string path;  // "" when refused
    } cases[] = {
        {"both.ogg", GetSaveDirectory() + std::string("both.ogg")},
        {"ONLY.ogg", dir_ + "/bundle/only.ogg"},
        {"../secret.ogg", ""},
        {"sub/../../secret.ogg", ""},
        {"link.ogg", ""},
        {"none.ogg", ""},
    };
    const std::string absolute = dir_ + "/secret.ogg";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStdout capture;
        const int32_t id = Audio_CreateStream(c.name);
        const std::string out = capture.Finish();
        if (c.path.empty()) {
            EXPECT_EQ(id, -1);
            EXPECT_EQ(out, "audio_create_stream : could not file file '" + std::string(c.name) + "'\n");
            continue;
        }
        ASSERT_GE(id, kStreamBase);
        const cAudio_Sound* s = Audio_GetStream(id);
        ASSERT_NE(s, nullptr);
        // Both sides are made canonical so differences in separators or links do not matter.
        EXPECT_EQ(fs::canonical(s->resolvedPath), fs::canonical(c.path));
        EXPECT_TRUE(s->streamedFromFile && s->streamed);
        EXPECT_EQ(Audio_ResolveSound(id), s);
    }
    // An absolute path outside the two areas is refused too.
    EXPECT_EQ(Audio_CreateStream(absolute.c_str()), -1);
}

TEST_F(AudioStreamTest, DestroyedSlotsWaitForThePoolAndBadIdsGiveMinusOne)
{
    const int32_t a = Audio_CreateStream("only.ogg");
    ASSERT_EQ(a, kStreamBase);
    const int32_t h = Play(a, 1.0f, true);
    ASSERT_GT(h, 0);
    EXPECT_TRUE(Audio_IsPlaying(h));
    // Destroying a playing stream returns 1 and unhooks it from lookup at once. The slot stays
    // filled until the streamer pool frees the record, and destroying it again gives -1.
    EXPECT_EQ(Audio_DestroyStream(a), 1);
    EXPECT_EQ(Audio_ResolveSound(a), nullptr);
    EXPECT_TRUE(Audio_SoundSlotFilled(a));
    EXPECT_EQ(Audio_DestroyStream(a), -1);
    // The slot is still held: the next stream appends.
    EXPECT_EQ(Audio_CreateStream("only.ogg"), kStreamBase + 1);
    // Ticks up to 2000 times with a 1 ms sleep until the pool frees the record. After that, the
    // next stream takes kStreamBase again.
    for (int i = 0; i < 2000 && Audio_SoundSlotFilled(a); ++i) {
        Audio_Tick();
        Thread_Sleep(1);
    }
    EXPECT_FALSE(Audio_SoundSlotFilled(a));
    EXPECT_FALSE(Audio_IsPlaying(h));
    EXPECT_EQ(Audio_CreateStream("only.ogg"), kStreamBase);

    struct Case {
        int32_t id;
        const char* console;
    } cases[] = {
        {kStreamBase - 1, "audio_destroy_stream : Invalid stream id: 299999\n"},
        {kVoiceHandleBase, "audio_destroy_stream : Invalid stream id: 400000\n"},
        {kStreamBase + 2, ""},
        {kStreamBase + 5000, ""},
    };
    for (const Case& c : cases) {
        CaptureStdout capture;
        EXPECT_EQ(Audio_DestroyStream(c.id), -1) << c.id;
        EXPECT_EQ(capture.Finish(), c.console);
    }
}

// The streamers, a sync group and the mixer's thread while the main thread
// plays, pauses, seeks, stops and changes the channel count (run under the
// thread sanitizer as well): every voice is released in the end and the
// destroyed streams' records are freed.
TEST_F(AudioStreamTest, StreamersKeepUpWithTheMainThreadsChanges)
{
    std::vector<int32_t> streams;
    for (int i = 0; i < 3; ++i)
        streams.push_back(Audio_CreateStream("only.ogg"));
    // The rounds alternate looping, seek to 0.0 through 0.4, and run a sync group every third
    // round. The channel count changes at rounds 7 (8 channels), 15 (16) and 23 (8).
    for (int round = 0; round < 24; ++round) {
        std::vector<int32_t> handles;
        for (int32_t s : streams)
            handles.push_back(Play(s, 1.0f, round % 2 == 0));
        Audio_SetTrackPos(handles[0], 0.1f * float(round % 5));
        Audio_PauseSound(handles[1]);
        if (round % 3 == 0) {
            const int32_t group = Audio_CreateSyncGroup(true);
            Audio_PlayInSyncGroup(group, streams[2]);
            OggPool().StartSyncGroup(group);
            Audio_Tick();
            OggPool().StopSyncGroup(group);
            OggPool().DestroySyncGroup(group);
        }
        Audio_Tick();
        Thread_Sleep(2);
        Audio_ResumeSound(handles[1]);
        Audio_StopSound(handles[2]);
        if (round % 8 == 7)
            Audio_SetChannelCount(round % 16 == 7 ? 8 : 16);
        Audio_Tick();
    }
    Audio_StopAll(true);
    for (int32_t s : streams)
        EXPECT_EQ(Audio_DestroyStream(s), 1);
    // Waits on streams 0 and 2. Then all three slots and every voice are checked as released.
    for (int i = 0; i < 2000 && (Audio_SoundSlotFilled(streams[0]) || Audio_SoundSlotFilled(streams[2])); ++i) {
        Audio_Tick();
        Thread_Sleep(1);
    }
    for (int32_t s : streams)
        EXPECT_FALSE(Audio_SoundSlotFilled(s)) << s;
    for (int32_t v = 0; v < Audio_VoiceCount(); ++v)
        EXPECT_FALSE(Audio_VoiceAt(v)->active) << v;
}

} // namespace
