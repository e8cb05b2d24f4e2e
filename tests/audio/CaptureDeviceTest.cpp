// Capture through OpenAL Soft's ALSA backend without a sound card: ALSA's
// "file" plugin over a null slave reads a test-made raw file of a counting
// sequence. The null slave is unpaced, so the test compares what arrives and
// in which blocks, never when.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/VXOpenAL/ALCdevice.h"
#include "audio/VXOpenAL/Mixer.h"

using namespace vxal;

namespace {

constexpr uint16_t kCaptureDeviceStep = 7;

// Waits up to five seconds for the test to hold.
template <typename F>
bool WaitFor(F f)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Each sample is the one before plus kCaptureDeviceStep (16-bit wrap), from `before`.
void ExpectRun(const std::vector<int16_t>& s, size_t n, uint16_t* before, bool first)
{
    for (size_t i = 0; i < n; ++i) {
        const auto v = uint16_t(s[i]);
        if (!first || i > 0) {
            ASSERT_EQ(v, uint16_t(*before + kCaptureDeviceStep)) << "sample " << i;
        }
        *before = v;
    }
}

class CaptureDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = ::testing::TempDir() + "kiln_capture_XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        std::vector<uint16_t> raw(1 << 20);
        for (size_t i = 0; i < raw.size(); ++i)
            raw[i] = uint16_t(i * kCaptureDeviceStep);
        std::ofstream(dir_ + "/in.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size() * 2));
        std::ofstream(dir_ + "/asound.conf")
            << "</usr/share/alsa/alsa.conf>\n"
               "pcm.cap {\n type file\n slave { pcm { type null } }\n file \"/dev/null\"\n infile \""
            << dir_ << "/in.raw\"\n format \"raw\"\n}\n";
        std::ofstream(dir_ + "/alsoft.conf") << "[general]\ndrivers=null,alsa\n[alsa]\ncapture=cap\n";
        setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);
        setenv("ALSOFT_CONF", (dir_ + "/alsoft.conf").c_str(), 1);
        unsetenv("ALSOFT_DRIVERS");
        ASSERT_EQ(Mixer_Startup(nullptr, nullptr), 1);
    }
    void TearDown() override
    {
        Mixer_Shutdown();
        unsetenv("ALSA_CONFIG_PATH");
        unsetenv("ALSOFT_CONF");
        setenv("ALSOFT_DRIVERS", "null", 1);
        std::string rm = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(rm.c_str()), 0);
    }
    std::string dir_;
};

TEST_F(CaptureDeviceTest, BlocksOfTheFileArriveWholeAndAFullRingDropsTheNewest)
{
    // Asked for 44.1 kHz stereo: records 16 kHz mono all the same.
    ALCdevice_capture_openal* d = OpenCaptureDevice(nullptr, 44100, AL_FORMAT_STEREO16, 1000);
    ASSERT_NE(d, nullptr);
    const char* list = alcGetString(nullptr, ALC_CAPTURE_DEVICE_SPECIFIER);
    EXPECT_NE(list, nullptr);
    // Not capturing yet: nothing moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(d->AvailableSamples(), 0);

    d->StartCapture();
    int32_t seen = 0;
    ASSERT_TRUE(WaitFor([&] {
        seen = d->AvailableSamples();
        EXPECT_EQ(seen % 1024, 0) << seen;
        return seen >= 4096;
    }));
    std::vector<int16_t> s(40000);
    EXPECT_EQ(d->CaptureSamples(s.data(), 3000), 6000);
    uint16_t last = 0;
    ExpectRun(s, 3000, &last, true);

    // The ring holds 31999 samples and takes a block only whole: with 3000
    // read it stops at 34 blocks less those, and every later block is
    // dropped until something is read.
    constexpr int32_t full = 34 * 1024 - 3000;
    ASSERT_TRUE(WaitFor([&] { return d->AvailableSamples() == full; })) << d->AvailableSamples();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(d->AvailableSamples(), full);
    EXPECT_EQ(d->CaptureSamples(s.data(), 40000), full * 2);
    ExpectRun(s, size_t(full), &last, false);
    // Reading made room, so whole blocks may already be arriving again.
    const int32_t after = d->AvailableSamples();
    EXPECT_EQ(after % 1024, 0) << after;
    EXPECT_LT(after, full);

    d->StopCapture();
    d->CloseCapture();
    EXPECT_EQ(d->AvailableSamples(), 0);
    delete d;
}

} // namespace
