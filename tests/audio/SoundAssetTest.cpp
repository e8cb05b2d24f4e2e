// The sound chunks: games made by the game builder go through the real loader
// passes into the sound-asset table; SOND flags set the playing kind, AUDO
// binds each sound's data by its group, AGRP is read only with sound on,
// damaged offsets leave empty slots, and preparation turns a WAV entry into a
// mixer buffer.
#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "GameBuilder_Format.h"
#include "audio/Audio_Main.h"
#include "audio/Audio_Sound.h"
#include "audio/TestWavImage.h"
#include "audio/VXOpenAL/ALCdevice.h"
#include "audio/VXOpenAL/ALu.h"
#include "audio/VXOpenAL/Mixer.h"
#include "shell/RunnerTestSupport.h"
#include "world/Option_Main.h"

namespace {

// A mono 16-bit PCM RIFF WAVE image of n samples.
std::string Wav(int n)
{
    std::vector<int16_t> samples(static_cast<size_t>(n));
    // Each sample is i times 100 wrapped to 16 bits, so from i = 328 on the values turn negative:
    // i = 400 gives 40000, which is stored as -25536.
    for (int i = 0; i < n; ++i)
        samples[size_t(i)] = int16_t(uint16_t(i * 100));
    return MonoWav16(samples);
}

// Every game in this file is built from the header, this code and the test's body, so only the
// sound chunks differ between tests.
const char* const kCode = "code main\n push.d 1\n conv.d.v\n ret.v\nend\nscript main main\n";

// Each test runs with the audio switch on and audio initialised; TearDown undoes this in reverse
// order: quit audio, shut the mixer down, restore the switch, then the base teardown.
class SoundAssetTest : public runner_test::RunnerPassTest {
protected:
    void SetUp() override
    {
        RunnerPassTest::SetUp();
        // The switch is global, so its old value is kept and put back in TearDown for the tests
        // that follow.
        savedSwitch_ = GameOptions.switches[OPTION_AUDIO];
        GameOptions.switches[OPTION_AUDIO] = 1;
        Audio_Init(false);
    }
    void TearDown() override
    {
        Audio_Quit();
        vxal::Mixer_Shutdown();
        GameOptions.switches[OPTION_AUDIO] = savedSwitch_;
        RunnerPassTest::TearDown();
    }
    // Builds a game and runs the real loader passes on it; returns what the passes return and
    // copies their printed output into log when one is given. A build failure reports the first
    // builder error and returns false without loading.
    bool Load(const std::string& body, std::string* log = nullptr)
    {
        std::vector<GameBuilderError> errors;
        file_.clear();
        // The options' switch 2 turns sound on.
        const std::string options = audioOption_ ? "options newer\n flags 4\nend\n" : "";
        if (!GameBuilder_Build("header\n version 17\n major 2\nend\n" + std::string(kCode) + options + body, file_,
                               errors)) {
            ADD_FAILURE() << "line " << errors[0].line << ": " << errors[0].message;
            return false;
        }
        std::string output;
        const bool ok = LoadPasses(file_, "kiln_test_nothing", [](RValue&, CInstance*, CInstance*, int, RValue*) {},
                                   &output);
        if (log != nullptr)
            *log = output;
        return ok;
    }
    std::vector<uint8_t> file_;
    uint8_t savedSwitch_ = 0;
    // True by default; cleared to build a game with no options block, in which sound stays off.
    bool audioOption_ = true;
};

TEST_F(SoundAssetTest, FlagsSetThePlayingKind)
{
    // Flags 1 to 100 stream from a file, 102 streams from memory and 103 decodes at load; 0,
    // negatives, 101, 104 and 5000 set none of the three.
    struct Case {
        int32_t flags;
        uint8_t fromFile, streamed, decode;
    } cases[] = {
        {-5, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 0}, {5, 1, 1, 0}, {99, 1, 1, 0}, {100, 1, 1, 0},
        {101, 0, 0, 0}, {102, 0, 1, 0}, {103, 0, 0, 1}, {104, 0, 0, 0}, {5000, 0, 0, 0},
    };
    std::string text;
    // Negative flags are named as 0, so "snd_0x" appears twice. The slots are still checked by
    // index, and each entry's file name is "f.ogg".
    for (const Case& c : cases)
        text += "sound snd_" + std::to_string(c.flags < 0 ? 0 : c.flags) + "x \"f.ogg\" " + std::to_string(c.flags) +
                " 0.25 0 0\n";
    std::string log;
    ASSERT_TRUE(Load(text, &log));
    EXPECT_NE(log.find("Audio_Load()\n"), std::string::npos);
    // Every entry makes a slot, whatever its flags.
    ASSERT_EQ(Audio_GetSoundCount(), int32_t(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const cAudio_Sound* s = Audio_GetSound(int32_t(i));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->streamedFromFile, cases[i].fromFile) << cases[i].flags;
        EXPECT_EQ(s->streamed, cases[i].streamed) << cases[i].flags;
        EXPECT_EQ(s->decodeAtLoad, cases[i].decode) << cases[i].flags;
        EXPECT_STREQ(s->name, "f.ogg");
        EXPECT_FLOAT_EQ(s->gain, 0.25f);
        EXPECT_FLOAT_EQ(s->pitch, 1.0f);
        // Nothing here prepares or reads the sounds, so the length stays -1 and no mixer buffer
        // exists.
        EXPECT_FLOAT_EQ(s->length, -1.0f);
        EXPECT_EQ(s->channels, 1);
        EXPECT_EQ(s->mixerBuffer, 0);
    }
}

TEST_F(SoundAssetTest, NamesSlotsAndGroups)
{
    const std::string wav = GameBase64_Encode(Wav(8));
    // Fields are name, file, flags, gain, group and data index. Slots: 0 "a" with data 0, 1 empty,
    // 2 "a" with data 1, 3 in group 2, 4 with data 7 past the three entries, 5 with data -1, 6
    // with data 2, which is the empty entry.
    const std::string game = "sound a \"-\" 0 1 0 0\n"
                             "sound-empty\n"
                             "sound a \"-\" 0 1 0 1\n"
                             "sound grouped \"-\" 0 1 2 0\n"
                             "sound past \"-\" 0 1 0 7\n"
                             "sound neg \"-\" 0 1 0 -1\n"
                             "sound hole \"-\" 0 1 0 2\n"
                             "audiogroup \"audiogroup_default\"\naudiogroup-empty\naudiogroup \"music\"\n"
                             "audio \"" + wav + "\"\naudio \"" + wav + "\"\naudio-empty\n";
    std::string log;
    ASSERT_TRUE(Load(game, &log));
    EXPECT_NE(log.find("AudioGroup_Load()\n"), std::string::npos);
    EXPECT_NE(log.find("Audio_WAVs()\n"), std::string::npos);
    // The empty slot resolves to nothing; the lookup gives the last of two names.
    EXPECT_EQ(Audio_GetSound(1), nullptr);
    EXPECT_EQ(Audio_GetSoundNameAt(1), nullptr);
    EXPECT_EQ(Audio_GetSoundNameCount(), 7);
    // The later of the two "a" slots wins, and the lookup is case sensitive.
    EXPECT_EQ(Audio_FindSoundByName("a"), 2);
    EXPECT_EQ(Audio_FindSoundByName("A"), -1);
    EXPECT_EQ(Audio_GetSound(0)->name, nullptr);  // "-": no file name
    ASSERT_EQ(AudioGroup_Count(), 3);
    EXPECT_STREQ(AudioGroup_Name(2), "music");
    // An empty group entry gives an empty name, not null.
    EXPECT_STREQ(AudioGroup_Name(1), "");
    // Group 0 binds its entries; group 2 waits for its own file; a data
    // index outside the chunk or an entry offset of 0 gives no data.
    EXPECT_NE(Audio_GetSound(0)->data, nullptr);
    // Slot 2 binds entry 1, a separate copy of the same WAV, so its pointer differs from slot 0's.
    EXPECT_NE(Audio_GetSound(2)->data, Audio_GetSound(0)->data);
    EXPECT_EQ(Audio_GetSound(3)->group, 2);
    EXPECT_EQ(Audio_GetSound(3)->data, nullptr);
    EXPECT_EQ(Audio_GetSound(4)->data, nullptr);
    EXPECT_EQ(Audio_GetSound(5)->data, nullptr);
    EXPECT_EQ(Audio_GetSound(6)->data, nullptr);
}

TEST_F(SoundAssetTest, WithoutGroupsEverySoundIsInGroupZero)
{
    const std::string body = "sound s \"-\" 0 1 3 0\naudiogroup \"g0\"\naudiogroup \"g1\"\naudiogroup \"g2\"\n"
                             "audiogroup \"g3\"\naudio \"" + GameBase64_Encode(Wav(4)) + "\"\n";
    for (bool audioOn : {true, false}) {
        SCOPED_TRACE(audioOn);
        audioOption_ = audioOn;
        std::string log;
        ASSERT_TRUE(Load(body, &log));
        EXPECT_EQ(log.find("AudioGroup_Load()") != std::string::npos, audioOn);
        // With sound on, AGRP is read and the sound keeps group 3, so its data is not bound. With
        // sound off, AGRP is skipped, the sound counts as group 0 and gets its data.
        EXPECT_EQ(Audio_GetSound(0)->group, audioOn ? 3 : 0);
        EXPECT_EQ(Audio_GetSound(0)->data != nullptr, !audioOn);
        // The loop loads twice, so sounds, scripts, the game and the variable tables are freed
        // before the next Load.
        Audio_FreeSounds();
        Script_Free();
        Runner_UnloadGame();
        Variable_FreeTables();
    }
}

// Offsets that point outside the file, texts that never end and entry
// lengths past the end leave the slot or the data empty.
TEST_F(SoundAssetTest, DamagedOffsetsLeaveSlotsEmpty)
{
    std::vector<uint8_t> entry(36, 0);
    struct Case {
        const char* what;
        std::string sond, audo, agrp;
        bool sound, data;
    } cases[] = {
        {"entry past the end", "3 0 0 0 255 255 255 0", "", "", false, false},
        {"count past the chunk", "200 0 0 0", "", "", false, false},
        {"entry cut by the end", "1 0 0 0 252 255 255 255", "", "", false, false},
        {"agrp name outside", "0 0 0 0", "", "1 0 0 0 8 0 0 0", false, false},
        {"audo length past the end", "", "1 0 0 0 8 0 0 0", "", false, false},
    };
    // Each case writes raw chunk bytes: a four-byte count (3, 200 or 1 in the SOND cases), then
    // four-byte offsets.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string body;
        if (!c.sond.empty())
            body += "chunk SOND " + c.sond + "\n";
        if (!c.audo.empty())
            body += "chunk AUDO " + c.audo + "\n";
        if (!c.agrp.empty())
            body += "chunk AGRP " + c.agrp + "\n";
        ASSERT_TRUE(Load(body));
        // The damage does not fail the load; the passes still succeed with this exit status.
        EXPECT_EQ(ExitStatus(), -1);
        // No case expects a slot, so every slot that is counted must resolve to null.
        for (int32_t i = 0; i < Audio_GetSoundCount(); ++i)
            EXPECT_EQ(Audio_GetSound(i) != nullptr, c.sound);
        Audio_FreeSounds();
        Script_Free();
        Runner_UnloadGame();
        Variable_FreeTables();
    }
}

TEST_F(SoundAssetTest, PreparationMakesMixerBuffersOfWavEntries)
{
    // The context is built by hand on a stereo device with its panning table and made current, so
    // Audio_Prepare's buffers and alIsBuffer use it.
    vxal::ALCdevice_struct device;
    device.format = vxal::AL_FORMAT_STEREO16;
    vxal::Mixer_BuildPanningTable(&device);
    vxal::MixerContext* context = vxal::alcCreateContext(&device);
    vxal::alcMakeContextCurrent(context);
    const std::string wav = GameBase64_Encode(Wav(16));
    // wav, streamed from file, a damaged image, an Ogg streamed from memory,
    // no data.
    ASSERT_TRUE(Load("sound w \"-\" 0 1 0 0\nsound f \"m.ogg\" 1 1 0 0\nsound bad \"-\" 0 1 0 1\n"
                     "sound o \"-\" 102 1 0 1\nsound none \"-\" 0 1 0 2\n"
                     "audio \"" + wav + "\"\naudio \"" + GameBase64_Encode("RIFFjunk") + "\"\naudio-empty\n"));
    Audio_Prepare();
    const cAudio_Sound* w = Audio_GetSound(0);
    EXPECT_GT(w->mixerBuffer, 0);
    EXPECT_TRUE(vxal::alIsBuffer(uint32_t(w->mixerBuffer)));
    // A file sound holds no bytes in memory, so it gets neither a buffer nor compressed data.
    EXPECT_EQ(Audio_GetSound(1)->mixerBuffer, 0);
    EXPECT_EQ(Audio_GetSound(1)->compressed, nullptr);
    EXPECT_EQ(Audio_GetSound(2)->mixerBuffer, 0);
    // A memory-streamed sound keeps its entry as compressed bytes, here the 8 of "RIFFjunk", and
    // gets no buffer.
    EXPECT_EQ(Audio_GetSound(3)->compressedLength, 8);
    EXPECT_EQ(Audio_GetSound(3)->mixerBuffer, 0);
    EXPECT_EQ(Audio_GetSound(4)->mixerBuffer, 0);
    // With "-noaudio" nothing is prepared.
    const uint32_t buffer = uint32_t(w->mixerBuffer);
    // Freeing the sounds deletes their mixer buffers, which is why alIsBuffer on the saved id then
    // fails.
    Audio_FreeSounds();
    EXPECT_FALSE(vxal::alIsBuffer(buffer));
    Audio_Init(true);
    Script_Free();
    Runner_UnloadGame();
    Variable_FreeTables();
    // The same WAV that got a buffer above is loaded again, now after audio was initialised off.
    ASSERT_TRUE(Load("sound w \"-\" 0 1 0 0\naudio \"" + wav + "\"\n"));
    Audio_Prepare();
    EXPECT_EQ(Audio_GetSound(0)->mixerBuffer, 0);
    Audio_FreeSounds();
    // The context stops being current before it is destroyed.
    vxal::alcMakeContextCurrent(nullptr);
    vxal::alcDestroyContext(context);
}

TEST_F(SoundAssetTest, TheTextFormKeepsTheSoundChunks)
{
    // Quoted name, flags 101, gain 0.5, group 2 and data 1, plus the empty forms of each entry
    // kind. The dump must hold this text verbatim, so building and dumping keep the same spelling.
    const std::string text = "sound \"a\" \"f.ogg\" 101 0.5 2 1\nsound-empty\naudiogroup \"g\"\naudiogroup-empty\n"
                             "audio \"" + GameBase64_Encode(Wav(3)) + "\"\naudio-empty\n";
    std::vector<uint8_t> built;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build("header\n version 17\n major 2\nend\n" + std::string(kCode) + text, built, errors));
    std::string dumped, error;
    ASSERT_TRUE(GameBuilder_Dump(built.data(), built.size(), dumped, error)) << error;
    EXPECT_NE(dumped.find(text), std::string::npos) << dumped;
}

} // namespace
