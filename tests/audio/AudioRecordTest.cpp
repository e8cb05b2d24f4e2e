// Recording. Over the engine's silent device with a capture device fake whose
// waiting samples the test sets: the device list and its info maps, the
// refusal lines, and the tick's threshold (1000 waiting samples post
// nothing, 1700 post one event 73 of 3400 bytes). Then through OpenAL Soft's
// ALSA backend over ALSA's file plugin reading a counting sequence (as the
// capture device's own test does): a running recording posts events whose
// buffers each hold a contiguous run of the sequence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "audio/AudioEngineFixture.h"
#include "audio/Audio_Record.h"
#include "containers/Async_Events.h"
#include "containers/Buffer_Table.h"
#include "containers/DS_Map.h"
#include "containers/DS_Slots.h"
#include "foundation/Thread_Mutex.h"
#include "support/CaptureStdout.h"

namespace {

using audio_test::AudioEngineTest;
namespace fs = std::filesystem;

// Step between consecutive samples in both the fake and the file. The values are uint16_t, so the
// sequence wraps modulo 65536, and every comparison below casts back to uint16_t so that the wrap
// still reads as one step.
constexpr uint16_t kAudioRecordStep = 7;

// Samples count up by kAudioRecordStep from 0 in both the fake and the file.
struct FakeCapture : vxal::ALCdevice_struct {
    // Samples the test declares ready. CaptureSamples consumes them and nothing else adds to them,
    // so each tick sees exactly what the test set.
    int32_t waiting = 0;
    // Value of the next sample written. It carries over between calls, so successive captures
    // continue one unbroken run.
    uint16_t next = 0;
    int32_t AvailableSamples() override { return waiting; }
    // Writes min(samples, waiting) counting values and returns the byte count, at two bytes per
    // 16-bit sample. For example, with waiting 1700 and a request for 4000, it writes 1700
    // samples, returns 3400, and leaves waiting at 0.
    int32_t CaptureSamples(void* buffer, uint32_t samples) override
    {
        auto* out = static_cast<uint16_t*>(buffer);
        const uint32_t n = std::min(samples, uint32_t(waiting));
        for (uint32_t i = 0; i < n; ++i, next = uint16_t(next + kAudioRecordStep))
            out[i] = next;
        waiting -= int32_t(n);
        return int32_t(n * 2);
    }
};
// Last device OpenFake made. The test sets its waiting count through this pointer, and TearDown
// clears it.
FakeCapture* g_fake = nullptr;

// Refuses the name "gone" with nullptr, which produces the "Unable to open recording device
// 'gone'" line for device 1. Any other name gets a fresh fake, which is handed back as the opened
// device.
vxal::ALCdevice_struct* OpenFake(const char* name)
{
    if (strcmp(name, "gone") == 0)
        return nullptr;
    g_fake = new FakeCapture();
    return g_fake;
}

// Names packed one after another, each ending in a NUL, with the string literal's own terminator
// ending the list. The two names make the recorder count 2.
const char* FakeList() { return "mic\0gone\0"; }

// One dispatched event 73: its numbers and its buffer's samples.
struct Delivered {
    // subtype is the event number, channel and dataLen are read from the event's map, and
    // bufferSize is the buffer's used byte count.
    int32_t subtype = 0, channel = 0, dataLen = 0, bufferSize = 0;
    std::vector<uint16_t> samples;
};
// Function-local static, so the hook (NoteRecording) and Dispatch share one list.
std::vector<Delivered>& Deliveries()
{
    static std::vector<Delivered> d;
    return d;
}

// Looks the key up as a string value and converts the found value to a real. A missing key gives
// -99, which no expected value equals, so a missing key fails the check instead of passing as 0.
double Number(CDS_Map* m, const char* key)
{
    RValue k;
    MakeStringValue(&k, key);
    const DsMapNode* node = m->Find(&k);
    ReleaseValue(&k);
    return node != nullptr ? ValueToReal(node->value) : -99.0;
}

// Installed as the async instances hook. For each dispatched event it reads the current load map
// and copies the buffer's bytes, so the test can check the samples after dispatch returns.
void NoteRecording(int32_t subtype)
{
    Delivered d;
    d.subtype = subtype;
    CDS_Map* m = DsMapGet(Async_CurrentLoadMap());
    // An event without a map is not recorded at all.
    if (m == nullptr)
        return;
    d.channel = int32_t(Number(m, "channel_index"));
    d.dataLen = int32_t(Number(m, "data_len"));
    // If the buffer id does not resolve, bufferSize stays 0 and samples stays empty, so the size
    // checks fail.
    if (IBuffer* b = GetBuffer(int32_t(Number(m, "buffer_id")))) {
        d.bufferSize = b->m_usedSize;
        // Whole samples only: m_usedSize / 2, so an odd trailing byte would not be copied.
        d.samples.resize(size_t(b->m_usedSize / 2));
        memcpy(d.samples.data(), b->m_pData, d.samples.size() * 2);
    }
    Deliveries().push_back(d);
}

// Clears the list and then processes the pending async requests. The hook appends one entry per
// event, and the function returns a copy of what this dispatch produced.
std::vector<Delivered> Dispatch()
{
    Deliveries().clear();
    Async_ProcessRequests();
    return Deliveries();
}

class AudioRecordTest : public AudioEngineTest {
protected:
    // The base setup runs first. Then the opener, the device list and the hook are replaced with
    // the fakes for this test.
    void SetUp() override
    {
        AudioEngineTest::SetUp();
        Audio_SetCaptureOpener(OpenFake);
        vxal::Mixer_SetCaptureDeviceListProvider(FakeList);
        g_AsyncHooks.instances = NoteRecording;
    }
    // Puts back the default opener, list provider and hooks so that later tests see the real
    // devices. The stale fake pointer is dropped.
    void TearDown() override
    {
        AudioEngineTest::TearDown();
        Async_FreeAll();
        g_AsyncHooks = AsyncHooksT{};
        Audio_SetCaptureOpener(nullptr);
        vxal::Mixer_SetCaptureDeviceListProvider(nullptr);
        g_fake = nullptr;
    }
};

TEST_F(AudioRecordTest, DevicesRefusalsAndTheTenthOfASecondThreshold)
{
    // Runs f while capturing stdout, stores f's return value in result, and returns the printed
    // text.
    auto console = [](const std::function<int32_t()>& f, int32_t* result) {
        CaptureStdout capture;
        *result = f();
        return capture.Finish();
    };
    int32_t r = 0;
    // Before the list is read, no device exists.
    EXPECT_EQ(console([] { return Audio_StartRecording(0); }, &r), "audio_start_recording: device 0 not available\n");
    EXPECT_EQ(r, -1);
    // Reading the count reads the fake list, which has two names. From here on, device 0 ("mic")
    // exists.
    ASSERT_EQ(Audio_GetRecorderCount(), 2);

    // The map is read through Number and destroyed afterwards, so each call creates a new map.
    const int32_t map = Audio_GetRecorderInfo(0);
    ASSERT_GE(map, 0);
    EXPECT_EQ(Number(DsMapGet(map), "index"), 0.0);
    EXPECT_EQ(Number(DsMapGet(map), "data_format"), 4.0);
    EXPECT_EQ(Number(DsMapGet(map), "sample_rate"), 16000.0);
    EXPECT_EQ(Number(DsMapGet(map), "channels"), 0.0);
    DsMapDestroy(map);
    struct Case {
        std::function<int32_t()> call;
        const char* console;
    } cases[] = {
        {[] { return Audio_GetRecorderInfo(2); }, "audio_get_recorder_info: device 2 no longer attached\n"},
        {[] { return Audio_GetRecorderInfo(3); }, "audio_get_recorder_info: device 3 not available\n"},
        {[] { return Audio_GetRecorderInfo(-1); }, "audio_get_recorder_info: device -1 not available\n"},
        {[] { return Audio_StartRecording(3); }, "audio_start_recording: device 3 out of range\n"},
        {[] { return Audio_StartRecording(1); }, "audio_start_recording : Unable to open recording device 'gone'\n"},
        {[] { return Audio_StopRecording(0); }, "audio_stop_recording : recorder 0 is not currently recording\n"},
    };
    // Every refusal returns -1 and prints exactly its own line.
    for (const Case& c : cases) {
        EXPECT_EQ(console(c.call, &r), c.console);
        EXPECT_EQ(r, -1);
    }

    // The first recording takes slot 0.
    ASSERT_EQ(Audio_StartRecording(0), 0);
    EXPECT_EQ(console([] { return Audio_StartRecording(0); }, &r), "audio_start_recording: device 0 already recording\n");
    EXPECT_EQ(r, -1);
    ASSERT_NE(g_fake, nullptr);
    // Sample 0 is the first value the fake writes. Because the later event's last sample is 1699 *
    // step, the event holds samples 0 to 1699. That shows this tick under the threshold captured
    // nothing and left its samples waiting.
    g_fake->waiting = 1000;
    Audio_Tick();
    EXPECT_TRUE(Dispatch().empty());
    // A tenth of a second at the reported 16000 rate is 1600 samples. 1700 is past that, so one
    // event posts.
    g_fake->waiting = 1700;
    Audio_Tick();
    const std::vector<Delivered> got = Dispatch();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].subtype, 73);
    EXPECT_EQ(got[0].channel, 0);
    // 3400 bytes is 1700 samples at two bytes each.
    EXPECT_EQ(got[0].dataLen, 3400);
    EXPECT_EQ(got[0].bufferSize, 3400);
    EXPECT_EQ(got[0].samples.back(), uint16_t(1699 * kAudioRecordStep));
    EXPECT_EQ(g_fake->waiting, 0);

    // Stopping frees the recorder. A second stop is refused, like a stop on a recorder that was
    // never started.
    EXPECT_EQ(Audio_StopRecording(0), 0);
    EXPECT_EQ(console([] { return Audio_StopRecording(0); }, &r),
              "audio_stop_recording : recorder 0 is not currently recording\n");
    // The emptied slot is taken again.
    EXPECT_EQ(Audio_StartRecording(0), 0);
}

// The real capture device in the engine: ALSA's file plugin over a null
// slave reads the counting sequence, unpaced.
class AudioRecordCaptureTest : public ::testing::Test {
protected:
    // Builds a temporary ALSA configuration: a PCM "cap" of type file reads in.raw over a null
    // slave, and OpenAL Soft's own configuration uses the null and ALSA drivers with "cap" as the
    // capture device. Both are found through environment variables set before Audio_Init.
    void SetUp() override
    {
        dir_ = ::testing::TempDir() + "kiln_recording_XXXXXX";
        // mkdtemp replaces the XXXXXX in place, writing into the string's buffer.
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        // 1 << 18 = 262144 samples (524288 bytes). The values wrap at 65536, so the file holds the
        // counting sequence several times over.
        std::vector<uint16_t> raw(1 << 18);
        for (size_t i = 0; i < raw.size(); ++i)
            raw[i] = uint16_t(i * kAudioRecordStep);
        std::ofstream(dir_ + "/in.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size() * 2));
        // The standard alsa.conf is included first so that the stock definitions exist before
        // "cap" is added.
        std::ofstream(dir_ + "/asound.conf")
            << "</usr/share/alsa/alsa.conf>\n"
               "pcm.cap {\n type file\n slave { pcm { type null } }\n file \"/dev/null\"\n infile \""
            << dir_ << "/in.raw\"\n format \"raw\"\n}\n";
        std::ofstream(dir_ + "/alsoft.conf") << "[general]\ndrivers=null,alsa\n[alsa]\ncapture=cap\n";
        setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);
        setenv("ALSOFT_CONF", (dir_ + "/alsoft.conf").c_str(), 1);
        // Removed so the environment does not choose the drivers in place of the file's "drivers"
        // line. TearDown sets it back to null.
        unsetenv("ALSOFT_DRIVERS");
        // The audio switch is saved, forced to 1 for Audio_Init, and restored in TearDown.
        savedSwitch_ = GameOptions.switches[OPTION_AUDIO];
        GameOptions.switches[OPTION_AUDIO] = 1;
        Audio_Init(false);
        g_AsyncHooks.instances = NoteRecording;
    }
    void TearDown() override
    {
        // Audio and the mixer are shut down before the async queue is freed and the environment is
        // restored.
        Audio_Quit();
        vxal::Mixer_Shutdown();
        Async_FreeAll();
        g_AsyncHooks = AsyncHooksT{};
        GameOptions.switches[OPTION_AUDIO] = savedSwitch_;
        unsetenv("ALSA_CONFIG_PATH");
        unsetenv("ALSOFT_CONF");
        setenv("ALSOFT_DRIVERS", "null", 1);
        fs::remove_all(dir_);
    }
    std::string dir_;
    uint8_t savedSwitch_ = 0;
};

TEST_F(AudioRecordCaptureTest, ARecordingPostsContiguousRunsOfWhatTheDeviceCaptured)
{
    ASSERT_GE(Audio_GetRecorderCount(), 1);
    ASSERT_EQ(Audio_StartRecording(0), 0);
    std::vector<Delivered> got;
    // Polls up to 5000 ticks with a 1 ms sleep each, stopping once two events have arrived. The
    // bound ends the test even if the device never delivers.
    for (int i = 0; i < 5000 && got.size() < 2; ++i) {
        Audio_Tick();
        for (const Delivered& d : Dispatch())
            got.push_back(d);
        Thread_Sleep(1);
    }
    EXPECT_EQ(Audio_StopRecording(0), 0);
    ASSERT_GE(got.size(), 2u);
    // Each buffer one run: every sample the one before plus kAudioRecordStep (the
    // unpaced source may overrun the system's own ring between events).
    for (const Delivered& d : got) {
        EXPECT_EQ(d.subtype, 73);
        EXPECT_EQ(d.dataLen, int32_t(d.samples.size() * 2));
        // Each event holds more than the 1600-sample threshold.
        EXPECT_GT(d.samples.size(), 1600u);
        // Starts one step before the first sample so that the first comparison passes. Because of
        // uint16_t wrap, a front of 0 gives 65529, and adding 7 returns to 0.
        uint16_t last = uint16_t(d.samples.front() - kAudioRecordStep);
        for (size_t i = 0; i < d.samples.size(); ++i) {
            ASSERT_EQ(d.samples[i], uint16_t(last + kAudioRecordStep)) << "sample " << i;
            last = d.samples[i];
        }
    }
}

} // namespace
