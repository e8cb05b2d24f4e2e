// The audio built-ins over the engine's silent device: buffer sounds (the
// creation cases and their messages over a buffer of 1000 used bytes, the
// record each makes, and the script buffer held, neither deletable nor
// resizable, while the sound exists), calls with too few arguments, the
// listener's maps, and "-noaudio" leaving the preset result.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "audio/AudioEngineFixture.h"
#include "audio/Audio_BufferSound.h"
#include "audio/Audio_Settings.h"
#include "containers/Buffer_Main.h"
#include "containers/Buffer_Table.h"
#include "script/Code_Main.h"
#include "support/CaptureStdout.h"

namespace {

using audio_test::AudioEngineTest;

// Runs built-ins over AudioEngineTest's silent device by calling their table entries directly with
// numeric arguments.
class AudioBuiltinsTest : public AudioEngineTest {
protected:
    // Calls a built-in with numbers; the console and the script error (""
    // when none) come back beside the result.
    double Call(const char* name, std::vector<double> numbers, std::string* console = nullptr,
                std::string* error = nullptr)
    {
        // Looks the built-in up by name in the function table and takes its pointer; a missing
        // name fails the test and leaves index -1.
        int32_t index = -1;
        EXPECT_TRUE(FindFunctionIndex(name, &index)) << name;
        BuiltinFunction fn = nullptr;
        GetBuiltinEntry(index, nullptr, &fn, nullptr);
        std::vector<RValue> args(numbers.size());
        for (size_t i = 0; i < numbers.size(); ++i)
            SetReal(&args[i], numbers[i]);
        RValue result;
        // Presets the result to -99 so a built-in that never writes it returns -99, which
        // NoAudioLeavesThePresetResult relies on.
        SetReal(&result, -99.0);
        CaptureStdout capture;
        // As the interpreter names the built-in it calls.
        g_pCurrentBuiltinName = name;
        const std::string message = ErrorOf([&] {
            fn(result, nullptr, nullptr, static_cast<int>(args.size()), args.data());
        });
        g_pCurrentBuiltinName = nullptr;
        const std::string out = capture.Finish();
        if (console != nullptr)
            *console = out;
        if (error != nullptr)
            *error = message == "<no error>" ? "" : message;
        const double d = ValueToReal(result);
        // The result is read as a real first and then released, so any string or reference it
        // holds is freed.
        ReleaseValue(&result);
        return d;
    }
    // A fixed buffer of `used` bytes.
    static int32_t FilledBuffer(int32_t used, int32_t kind = BUFFER_FIXED)
    {
        // A zero-byte request still creates a 16-byte buffer but writes nothing into it, giving
        // the "is empty" case; the bytes follow i * 7 truncated to 8 bits.
        const int32_t b = CreateBuffer(used > 0 ? used : 16, kind, 1);
        std::vector<uint8_t> bytes(size_t(used), 0);
        for (int32_t i = 0; i < used; ++i)
            bytes[size_t(i)] = uint8_t(i * 7);
        if (used > 0)
            WriteBufferBytes(b, bytes.data(), used);
        return b;
    }
};

TEST_F(AudioBuiltinsTest, CreationCasesAndTheRecordsTheyMake)
{
    const int32_t b = FilledBuffer(1000);
    const int32_t grow = FilledBuffer(1000, BUFFER_GROW);
    const int32_t empty = FilledBuffer(0);
    struct Case {
        double buffer, format, rate, offset, length, channels;
        bool made;
        const char* console;  // "" for none
        const char* error;    // script error, "" for none
        int32_t rate_kept, channels_kept;
        float seconds;
    } cases[] = {
        {double(b), 4, 44100, 900, 200, 0, false,
         "audio_create_buffer_sound: not enough data in buffer to create sound with offset 900 length 200", "", 0, 0, 0},
        {double(b), 4, 10000, -50, 0, 0, true, "", "", 10000, 1, 0.05f},
        {double(b), 1, 4000, 0, 0, 0, true, "", "", 8000, 1, 0.125f},
        {double(b), 4, 96000, 0, 400, 1, true, "", "", 48000, 2, 100.0f / 48000.0f},
        {double(b), 1, 10000, 0, 0, 2, true, "", "", 10000, 1, 0.1f},
        {double(b), 4, 10000, 0, 0, 3, false, "",
         "audio_create_buffer_sound: channels should be audio_mono, audio_stereo, or audio_3d", 0, 0, 0},
        {double(b), 2, 10000, 0, 0, 0, false, "",
         "audio_create_buffer_sound: unsupported format (use buffer_u8,buffer_s16)", 0, 0, 0},
        {double(b), 4, 10000, 1, 0, 0, false,
         "OpenAL error: 40963 (Audio_CreateBufferSound(2))\naudio_create_buffer_sound: can't create buffer from this "
         "data - please check the parameters",
         "", 0, 0, 0},
        {99, 4, 10000, 0, 0, 0, false, "audio_create_buffer_sound: Invalid buffer id: 99\n", "", 0, 0, 0},
        {double(grow), 4, 10000, 0, 0, 0, false, "audio_create_buffer_sound: unsupported buffer type (buffer_grow)\n",
         "", 0, 0, 0},
        {double(empty), 4, 10000, 0, 0, 0, false, "", "", 0, 0, 0},
    };
    // The empty buffer's console line names its own index, so it is built here rather than kept in
    // the table.
    const std::string emptyLine =
        "audio_create_buffer_sound: not queueing data, buffer " + std::to_string(empty) + " is empty\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.offset << " " << c.length << " " << c.channels);
        std::string console, error;
        const double id = Call("audio_create_buffer_sound", {c.buffer, c.format, c.rate, c.offset, c.length, c.channels},
                               &console, &error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(console, c.buffer == empty ? emptyLine : std::string(c.console));
        // A failed case with a script error leaves the preset result, so -1 is expected only when
        // creation fails without one.
        if (!c.made) {
            if (error.empty()) {
                EXPECT_EQ(id, -1.0);
            }
            continue;
        }
        // Reading the kept values: format 4 at 10000 Hz over all 1000 bytes lasts 0.05 s, i.e. two
        // bytes a sample, while format 1 at 8000 Hz gives 0.125 s; 4000 Hz is kept as 8000 and
        // 96000 as 48000, so 400 bytes of two-byte stereo make 100 frames; channels 1 is kept as 2
        // and channels 2 as 1.
        ASSERT_GE(id, kBufferSoundBase);
        const cAudio_Sound* s = Audio_GetBufferSound(int32_t(id));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->sampleRate, c.rate_kept);
        EXPECT_EQ(s->channels, c.channels_kept);
        EXPECT_FLOAT_EQ(Audio_GetLength(int32_t(id)), c.seconds);
        EXPECT_EQ(s->bufferIndex, b);
    }
    // Four cases make a sound and each takes a use of buffer b, so its count is 4.
    EXPECT_EQ(GetBuffer(b)->m_useCount, 4);
}

TEST_F(AudioBuiltinsTest, TheBufferIsHeldWhileTheSoundExists)
{
    const int32_t b = FilledBuffer(1000);
    const double id = Call("audio_create_buffer_sound", {double(b), 4, 22050, 0, 0, 0});
    // The first buffer sound gets exactly kBufferSoundBase, and a buffer sound has no name.
    ASSERT_EQ(id, kBufferSoundBase);
    EXPECT_EQ(Call("audio_exists", {id}), 1.0);
    EXPECT_STREQ(Audio_GetName(int32_t(id)), "<undefined>");
    const int32_t h = Audio_PlaySound(Audio_PlainRequest(int32_t(id), true, 1.0f));
    EXPECT_TRUE(Audio_IsPlaying(h));

    std::string error;
    Call("buffer_delete", {double(b)}, nullptr, &error);
    EXPECT_EQ(error, "Cannot delete buffer, it's in use by 1 others");
    Call("buffer_resize", {double(b), 4000}, nullptr, &error);
    EXPECT_EQ(error, "Cannot resize buffer, it's in use by 1 others");
    // The refused resize leaves the buffer at its 1000 bytes.
    EXPECT_EQ(GetBuffer(b)->m_size, 1000);

    // Freeing stops the playing instance; a second free and an unknown id both return 0, and the
    // buffer's use count falls back to 0, so deletion then succeeds.
    EXPECT_EQ(Call("audio_free_buffer_sound", {id}), 1.0);
    EXPECT_FALSE(Audio_IsPlaying(h));
    EXPECT_EQ(Call("audio_exists", {id}), 0.0);
    EXPECT_EQ(Call("audio_free_buffer_sound", {id}), 0.0);
    EXPECT_EQ(Call("audio_free_buffer_sound", {99999}), 0.0);
    EXPECT_EQ(GetBuffer(b)->m_useCount, 0);
    Call("buffer_delete", {double(b)}, nullptr, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(GetBuffer(b), nullptr);
    // The freed slot is the next one taken.
    const int32_t b2 = FilledBuffer(10);
    EXPECT_EQ(Call("audio_create_buffer_sound", {double(b2), 1, 8000, 0, 0, 0}), kBufferSoundBase);
}

// Two message forms appear: "requires at least N arguments" for the play calls and "incorrect
// number of arguments to" for the others.
TEST_F(AudioBuiltinsTest, ShortCallsAreRefused)
{
    struct Case {
        const char* name;
        size_t given;
        const char* error;
    } cases[] = {
        {"audio_play_sound", 2, "audio_play_sound requires at least 3 arguments"},
        {"audio_play_sound_on", 3, "audio_play_sound_on requires at least 4 arguments"},
        {"audio_play_sound_at", 8, "audio_play_sound_at requires at least 9 arguments"},
        {"audio_get_listener_info", 0, "incorrect number of arguments to audio_get_listener_info"},
        {"audio_play_in_sync_group", 1, "incorrect number of arguments to audio_play_in_sync_group"},
        {"audio_sound_gain", 2, "incorrect number of arguments to audio_sound_gain"},
        {"audio_listener_set_orientation", 6, "incorrect number of arguments to audio_listener_set_orientation"},
        {"audio_emitter_position", 3, "incorrect number of arguments to audio_emitter_position"},
    };
    for (const Case& c : cases) {
        std::string error;
        Call(c.name, std::vector<double>(c.given, 0.0), nullptr, &error);
        EXPECT_EQ(error, c.error) << c.name;
    }
}

// Listener 0 yields a map index of 0 or more and listener 1 yields -1; one listener exists, and an
// emitter created after the mask is set starts with that mask, 2.
TEST_F(AudioBuiltinsTest, TheListenersMapsAndCounts)
{
    EXPECT_GE(Call("audio_listener_get_data", {0}), 0.0);
    EXPECT_EQ(Call("audio_listener_get_data", {1}), -1.0);
    EXPECT_GE(Call("audio_get_listener_info", {0}), 0.0);
    EXPECT_EQ(Call("audio_get_listener_info", {1}), -1.0);
    EXPECT_EQ(Call("audio_get_listener_count", {}), 1.0);
    Call("audio_set_listener_mask", {2});
    EXPECT_EQ(Call("audio_get_listener_mask", {}), 2.0);
    const double e = Call("audio_emitter_create", {});
    EXPECT_EQ(Call("audio_emitter_get_listener_mask", {e}), 2.0);
}

// With "-noaudio" only four built-ins may set a result; every other one
// returns at once, even given no arguments at all.
TEST_F(AudioBuiltinsTest, NoAudioLeavesThePresetResult)
{
    // Restarts the engine with audio switched off before scanning the table.
    Audio_Quit();
    Audio_Init(true);
    int32_t first = -1;
    ASSERT_TRUE(FindFunctionIndex("audio_play_sound", &first));
    const std::vector<std::string> answering = {"audio_system_is_available", "audio_sound_is_playable",
                                                "audio_stop_recording", "MCI_command"};
    // Scans the 96 table entries that start at audio_play_sound, calling each with 13 arguments
    // and with none; any of them other than the four that answer must leave -99 and raise no
    // error.
    for (int32_t i = first; i < first + 96; ++i) {
        const char* name = nullptr;
        ASSERT_TRUE(GetBuiltinEntry(i, &name, nullptr, nullptr));
        if (std::find(answering.begin(), answering.end(), name) != answering.end())
            continue;
        std::string error;
        EXPECT_EQ(Call(name, std::vector<double>(13, 1.0), nullptr, &error), -99.0) << name;
        EXPECT_EQ(Call(name, {}, nullptr, &error), -99.0) << name;
        EXPECT_EQ(error, "") << name;
    }
    // With audio off, the system reports itself available and sound 0 reports not playable.
    EXPECT_EQ(Call("audio_system_is_available", {}), 1.0);
    EXPECT_EQ(Call("audio_sound_is_playable", {0}), 0.0);
}

} // namespace
