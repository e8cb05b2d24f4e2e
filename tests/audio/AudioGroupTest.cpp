// Audio groups over the engine's silent device, with a builder game whose
// group 1 ("sfx") holds three sounds in the builder's "audiogroup1.dat" in a
// bundle of the test's own, group 2's file is missing, group 3's is not an
// AUDO file and group 4 has no sounds. The loader is paused between sounds by
// the test, so each progress step is seen; the asynchronous phase runs with
// a hook that writes down each event.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "audio/AudioEngineFixture.h"
#include "audio/Audio_Group.h"
#include "containers/Async_Events.h"
#include "containers/DS_Map.h"
#include "containers/DS_Slots.h"
#include "foundation/LoadSave.h"
#include "foundation/Thread_Mutex.h"
#include "support/CaptureStdout.h"

namespace {

using audio_test::AudioEngineTest;
namespace fs = std::filesystem;

// Holds the loader before sound `allowed` until the test lets it on.
struct LoaderGate {
    std::mutex m;
    std::condition_variable changed;
    int32_t reached = -1;
    int32_t allowed = 0;
    // Called on the loader thread by the progress hook with the count of sounds loaded so far. It
    // records that count, wakes WaitReached, then blocks until `allowed` exceeds it. With
    // `allowed` 0, Arrive(0) waits, and Allow(1) lets the loader go on until it reports 1.
    void Arrive(int32_t loaded)
    {
        std::unique_lock<std::mutex> hold(m);
        reached = loaded;
        changed.notify_all();
        changed.wait(hold, [&] { return allowed > loaded; });
    }
    // Blocks the test thread until the loader has reported exactly `loaded`, so each progress step
    // can be checked while the loader is held.
    void WaitReached(int32_t loaded)
    {
        std::unique_lock<std::mutex> hold(m);
        changed.wait(hold, [&] { return reached == loaded; });
    }
    void Allow(int32_t n)
    {
        std::lock_guard<std::mutex> hold(m);
        allowed = n;
        changed.notify_all();
    }
};
// The progress hook below is a lambda with no captures, so it reaches the test's gate through this
// pointer.
LoaderGate* g_gate = nullptr;

std::vector<std::string>& Events()
{
    // Filled by NoteEvent; DispatchEvents clears it before each dispatch.
    static std::vector<std::string> events;
    return events;
}

// "subtype type group_id" of the event being dispatched.
void NoteEvent(int32_t subtype)
{
    CDS_Map* m = DsMapGet(Async_CurrentLoadMap());
    std::string line = std::to_string(subtype);
    for (const char* key : {"type", "group_id"}) {
        RValue k;
        // The lookup key is a string value and is released right after the lookup.
        MakeStringValue(&k, key);
        const DsMapNode* node = m != nullptr ? m->Find(&k) : nullptr;
        ReleaseValue(&k);
        line += " ";
        if (node == nullptr)
            line += "<none>";
        else if (node->value.kind == VALUE_REAL)
            line += std::to_string(int(node->value.val));
        else
            line += ValueStringText(node->value);
    }
    Events().push_back(line);
}

// A thread starter that always fails, so AudioGroup_LoadGroup loads the sounds inside the call
// itself.
bool FailToStart(CThread*, void (*)(CThread*), void*, const char*, int) { return false; }

class AudioGroupTest : public AudioEngineTest {
protected:
    std::string Sounds() override
    {
        // Sound 0 is in group 0; sounds 1 to 3 (a, b, c) are in group 1; "lost" is in group 2 and
        // "broken" in group 3; group 4 has no sounds.
        return "sound tone \"-\" 0 1 0 0\nsound a \"-\" 0 1 1 0\nsound b \"-\" 0 1 1 1\nsound c \"-\" 0 1 1 0\n"
               "sound lost \"-\" 0 1 2 0\nsound broken \"-\" 0 1 3 0\n"
               "audiogroup \"default\"\naudiogroup \"sfx\"\naudiogroup \"lost\"\naudiogroup \"broken\"\n"
               "audiogroup \"empty\"\n";
    }
    void SetUp() override
    {
        dir_ = ::testing::TempDir() + "kiln_groups_XXXXXX";
        // mkdtemp replaces the X's in place, so afterwards dir_ names the created directory.
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        const std::string tone = GameBase64_Encode(audio_test::ToneWav(4800));
        GameGroupFiles files;
        std::vector<GameBuilderError> errors;
        // Two audio entries for group 1; the load test expects sounds 1 and 3 to share the first
        // entry and sound 2 to use the second.
        ASSERT_TRUE(GameBuilder_BuildGroupFiles("header\n version 17\nend\naudiogroup-audio 1 \"" + tone +
                                                    "\"\naudiogroup-audio 1 \"" + tone + "\"\n",
                                                files, errors));
        ASSERT_EQ(files.size(), 1u);
        // Group 1's file goes at the path the builder gives for a game at dir_/game.unx.
        Write(GameBuilder_GroupFilePath(dir_ + "/game.unx", files[0].first), files[0].second);
        // Group 3's file starts with a FORM chunk but is not an AUDO file, so loading it gives a
        // format error.
        Write(dir_ + "/audiogroup3.dat", std::vector<uint8_t>{'F', 'O', 'R', 'M', 8, 0, 0, 0, 'W', 'A', 'V', 'E', 4,
                                                                0, 0, 0, 0, 0, 0, 0});
        // Set before the base SetUp, so the game loads with this directory as its bundle root.
        Bundle_SetRoot((dir_ + "/").c_str());
        AudioEngineTest::SetUp();
        // The hook is installed after the base SetUp, so only events raised by the test bodies are
        // recorded.
        Events().clear();
        g_AsyncHooks.instances = NoteEvent;
    }
    void TearDown() override
    {
        // Audio is quit first; only then are pending async events freed and the hooks, loader
        // settings and bundle root reset.
        AudioEngineTest::TearDown();
        Async_FreeAll();
        g_AsyncHooks = AsyncHooksT{};
        AudioGroup_SetProgressHook(nullptr);
        AudioGroup_SetThreadStarter(nullptr);
        Bundle_SetRoot(nullptr);
        fs::remove_all(dir_);
    }
    static void Write(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    static std::vector<std::string> DispatchEvents()
    {
        // Clears first, so the result holds only the events of this one dispatch.
        Events().clear();
        Async_ProcessRequests();
        return Events();
    }
    std::string dir_;
};

TEST_F(AudioGroupTest, RefusedLoadsAndNeutralQueries)
{
    struct Case {
        const char* what;
        int32_t group;
        const char* console;
    } cases[] = {
        {"group 0 is always there", 0, ""},
        {"a group without sounds reads no file", 4, ""},
        {"outside the table", 9, ""},
        {"below the table", -1, ""},
        {"a missing file", 2, "Failed to load audiogroup2.dat\n"},
        {"not an AUDO file", 3, "Format error loading audiogroup3.dat\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureStdout capture;
        // Every case is refused, even group 0, which counts as loaded already.
        EXPECT_FALSE(AudioGroup_LoadGroup(c.group));
        EXPECT_EQ(capture.Finish(), c.console);
        // Ids 9 and -1 have no record. Any group that has one keeps state 0 and no file block
        // after the refused load.
        if (AudioGroup* g = AudioGroup_Get(c.group)) {
            EXPECT_EQ(g->state, 0);
            EXPECT_EQ(g->fileBlock, nullptr);
        }
        EXPECT_EQ(AudioGroup_IsLoaded(c.group), c.group == 0);
        EXPECT_EQ(AudioGroup_GetProgress(c.group), c.group == 0 ? 100 : 0);
        EXPECT_FALSE(AudioGroup_UnloadGroup(c.group));
    }
    EXPECT_STREQ(AudioGroup_GetName(1), "sfx");
    EXPECT_STREQ(AudioGroup_GetName(9), "<undefined>");
    EXPECT_EQ(AudioGroup_Get(1)->soundCount, 3);
    CaptureStdout capture;
    EXPECT_EQ(Play(1, 1.0f), -1);
    EXPECT_EQ(capture.Finish(), "Error: Audio group for a (1) is not loaded\n");
    // With no load under way, a tick posts no event.
    Audio_Tick();
    EXPECT_TRUE(DispatchEvents().empty());
}

TEST_F(AudioGroupTest, ALoadStepsThroughItsSoundsPostsOneEventAndAnUnloadWaitsForTheVoices)
{
    LoaderGate gate;
    g_gate = &gate;
    AudioGroup_SetProgressHook([](int32_t, int32_t loaded) { g_gate->Arrive(loaded); });
    CaptureStdout capture;
    ASSERT_TRUE(AudioGroup_LoadGroup(1));
    const AudioGroup* g = AudioGroup_Get(1);
    // Three sounds in group 1: steps 0, 1 and 2 give progress 0, 33 and 66 by integer division
    // (2*100/3 = 66).
    for (int32_t step = 0; step < 3; ++step) {
        gate.WaitReached(step);
        EXPECT_EQ(AudioGroup_GetProgress(1), step * 100 / 3);
        // Neither a second load nor an unload while it loads; the tick waits.
        EXPECT_FALSE(AudioGroup_LoadGroup(1));
        EXPECT_FALSE(AudioGroup_UnloadGroup(1));
        Audio_Tick();
        // State 1 means loading; ticks leave it there until the loader is done.
        EXPECT_EQ(g->state, 1);
        EXPECT_FALSE(AudioGroup_IsLoaded(1));
        gate.Allow(step + 1);
    }
    // Busy-waits for the loader thread to clear its running flag.
    while (g->loader->running.load() != 0)
        Thread_Sleep(1);
    EXPECT_EQ(AudioGroup_GetProgress(1), 100);
    // The finished load posts nothing by itself; the next tick marks the group loaded and posts a
    // single event, and later ticks post none.
    EXPECT_TRUE(DispatchEvents().empty());
    Audio_Tick();
    EXPECT_TRUE(AudioGroup_IsLoaded(1));
    EXPECT_EQ(AudioGroup_GetProgress(1), 100);
    EXPECT_EQ(DispatchEvents(), std::vector<std::string>{"72 audiogroup_load 1"});
    Audio_Tick();
    EXPECT_TRUE(DispatchEvents().empty());

    // Sounds 1 and 3 share the first entry, 2 has the second.
    for (int32_t s : {1, 2, 3})
        EXPECT_GT(Audio_GetSound(s)->mixerBuffer, 0) << s;
    const int32_t h = Play(2, 1.0f);
    ASSERT_GT(h, 0);
    // The first unload is accepted; a second is refused while the group is still unloading.
    EXPECT_TRUE(AudioGroup_UnloadGroup(1));
    EXPECT_FALSE(AudioGroup_UnloadGroup(1));
    // The voice stops softly over the next ticks; the data stays until then.
    Audio_Tick();
    // State 3 means unloading: the file block and mixer buffers stay while the voice on sound 2
    // fades out.
    EXPECT_EQ(g->state, 3);
    EXPECT_NE(g->fileBlock, nullptr);
    EXPECT_GT(Audio_GetSound(2)->mixerBuffer, 0);
    EXPECT_FALSE(AudioGroup_LoadGroup(1));
    // A soft stop needs two ticks; four are allowed before the state is checked.
    for (int i = 0; i < 4 && g->state == 3; ++i)
        Audio_Tick();
    EXPECT_EQ(g->state, 0);
    EXPECT_EQ(g->fileBlock, nullptr);
    // After unloading, the group's sounds have no mixer buffer (-1) and no data, so playing them
    // is refused.
    EXPECT_EQ(Audio_GetSound(2)->mixerBuffer, -1);
    EXPECT_EQ(Audio_GetSound(2)->data, nullptr);
    EXPECT_EQ(Play(2, 1.0f), -1);
    EXPECT_TRUE(DispatchEvents().empty());
    // Also checks that group 1's loading and unloading write their messages in this order.
    EXPECT_EQ(capture.Finish(), "Audio group 1 -> Loading...\nAudio_WAVs()\nAudio group 1 -> Loaded\n"
                                "Audio group 1 -> Unloading...\nAudio group 1 -> Unloaded\n"
                                "Error: Audio group for b (1) is not loaded\n");
    // Cleared before the local gate goes out of scope.
    g_gate = nullptr;
}

TEST_F(AudioGroupTest, WithoutALoaderThreadTheCallLoadsAndTheNextTickFinishes)
{
    AudioGroup_SetThreadStarter(FailToStart);
    ASSERT_TRUE(AudioGroup_LoadGroup(1));
    // The load ran in the call: all 3 sounds are in, but the group counts as loaded only after the
    // next tick, which also posts the event.
    EXPECT_EQ(AudioGroup_Get(1)->threadStarted, 0);
    EXPECT_EQ(AudioGroup_Get(1)->loadedCount, 3);
    EXPECT_FALSE(AudioGroup_IsLoaded(1));
    Audio_Tick();
    EXPECT_TRUE(AudioGroup_IsLoaded(1));
    EXPECT_EQ(DispatchEvents(), std::vector<std::string>{"72 audiogroup_load 1"});
    EXPECT_GT(Play(3, 1.0f), 0);
}

} // namespace
