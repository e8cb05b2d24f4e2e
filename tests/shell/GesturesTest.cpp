// The gesture recogniser over the recording world, with a clock the test
// sets, 100 DPI, room = window, and the buttons and raw positions of the
// devices written straight into the step copy of the input state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "shell/IO_Events.h"
#include "shell/IO_Gestures.h"
#include "shell/IO_Main.h"

namespace {

using Map = std::map<std::string, double>;

struct Raised {
    int subtype;
    Map data;
};

struct Fake {
    int64_t now = 0;
    bool listens = true;
    std::map<int32_t, Map> maps;
    int32_t nextMap = 0;
    std::vector<IOInstance> instances;
    IORecordingWorld* world = nullptr;
    std::vector<Raised> raised;
};
Fake* f = nullptr;

const GestureServices kFakeServices = {
    [] { return f->now; },
    [] { return 100.0; },
    [] { return 100.0; },
    [](int, int) { return 0; },
    [](int, int wx, int wy, int* rx, int* ry) {
        *rx = wx;
        *ry = wy;
    },
    [](float x, float y, float* gx, float* gy) {
        *gx = x / 2;
        *gy = y / 2;
    },
    [](IOInstance instance) {
        for (size_t i = 0; i < f->instances.size(); ++i)
            if (f->instances[i] == instance)
                return int32_t(i);
        f->instances.push_back(instance);
        return int32_t(f->instances.size() - 1);
    },
    [](int32_t id) { return id < int32_t(f->instances.size()) ? f->instances[id] : IOInstance(nullptr); },
    [](IOInstance instance, int type, int subtype) {
        struct C {
            IOInstance want;
            bool found;
        } c{instance, false};
        f->world->ForEachListed(type, subtype, [](IOInstance i, void* x) {
            C& c = *static_cast<C*>(x);
            c.found = c.found || i == c.want;
        }, &c);
        return c.found;
    },
    [] { return f->listens; },
    [] {
        f->maps[f->nextMap] = {};
        return f->nextMap++;
    },
    [](int32_t map, const char* key, double value) { f->maps.at(map)[key] = value; },
    [](int32_t map) { ASSERT_EQ(f->maps.erase(map), 1u); },
};

class GesturesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        f = &fake_;
        std::memset(&g_IOState, 0, sizeof g_IOState);
        fake_.world = &world_;
        IO_SetEventWorld(&world_);
        g_GestureServices = kFakeServices;
        g_GestureSettings = GestureSettings{};
        // One object listed for every gesture event with one instance over
        // the whole test area, and one listed only for the global forms.
        const int o = world_.AddObject();
        for (int s = 0; s < 13; ++s)
            world_.ListEvent(o, 13, s);
        world_.AddInstance(o, 0, 0, 1000, 1000);
        world_.onPerform = [](IORecordingWorld*, const IORecordingWorld::Event& e) {
            f->raised.push_back({e.subtype, f->maps.at(Gestures_EventData())});
        };
    }
    void TearDown() override
    {
        Gestures_Shutdown();
        EXPECT_TRUE(fake_.maps.empty()) << "every event map is freed";
        g_GestureServices = kGestureRunnerServices;
        g_GestureSettings = GestureSettings{};
        IO_SetEventWorld(nullptr);
        f = nullptr;
    }
    // A step at time ms with device d's button 1 held at (x, y), or up (x < 0).
    struct Finger {
        int device, x, y;
    };
    void Step(int ms, std::vector<Finger> fingers)
    {
        fake_.now = int64_t(ms) * 1000;
        for (int d = 0; d < kIODevices; ++d)
            g_IOState.buttonHeld[d][0] = 0;
        for (const Finger& finger : fingers) {
            g_IOState.buttonHeld[finger.device][0] = 1;
            g_IOState.rawMouseX[finger.device] = finger.x;
            g_IOState.rawMouseY[finger.device] = finger.y;
        }
        Gestures_Process();
    }
    std::vector<int> Subtypes() const
    {
        std::vector<int> out;
        for (const Raised& r : fake_.raised)
            out.push_back(r.subtype);
        return out;
    }
    Fake fake_;
    IORecordingWorld world_;
};

TEST_F(GesturesTest, ClicksBecomeTapsAndDoubleTaps)
{
    // Tap count mode: the tap in the step that sees the release, the second
    // click near and soon enough a tap with count 2 and a double tap.
    Step(0, {{0, 50, 60}});
    Step(16, {{0, 50, 60}});
    EXPECT_TRUE(fake_.raised.empty());
    Step(32, {});
    ASSERT_EQ(Subtypes(), (std::vector<int>{0}));
    const Map& tap = fake_.raised[0].data;
    EXPECT_EQ(tap.size(), 21u);
    EXPECT_EQ(tap.at("tapcount"), 1);
    EXPECT_EQ(tap.at("rawposX"), 50);
    EXPECT_EQ(tap.at("guiposY"), 30);
    EXPECT_EQ(tap.at("touch"), 0);
    Step(48, {{0, 52, 61}});
    Step(64, {});
    EXPECT_EQ(Subtypes(), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(fake_.raised[1].data.at("tapcount"), 2);

    // Tap count mode off: a single click's tap waits for the double-tap time.
    Gestures_Shutdown();
    fake_.raised.clear();
    g_GestureSettings.tapCount = false;
    Step(1000, {{0, 50, 60}});
    Step(1016, {});
    Step(1032, {});
    Step(1100, {});
    EXPECT_TRUE(fake_.raised.empty());
    Step(1120, {});
    ASSERT_EQ(Subtypes(), (std::vector<int>{0}));
    EXPECT_EQ(fake_.raised[0].data.at("tapcount"), 1);
}

TEST_F(GesturesTest, DragsEndAtRestOrAsFlicks)
{
    // Held still past the drag time: a drag starts without movement.
    int t = 0;
    for (; t <= 160; t += 16)
        Step(t, {{0, 100, 100}});
    EXPECT_TRUE(fake_.raised.empty());
    Step(t += 16, {{0, 100, 100}});
    ASSERT_EQ(Subtypes(), (std::vector<int>{2}));
    Step(t += 16, {{0, 100, 100}});
    Step(t += 16, {});
    ASSERT_EQ(Subtypes(), (std::vector<int>{2, 4}));
    EXPECT_EQ(fake_.raised[1].data.at("isflick"), 0);

    // Moving faster than the drag distance starts one at once; a fast release flicks.
    fake_.raised.clear();
    Step(t += 100, {{0, 100, 100}});
    Step(t += 16, {{0, 130, 100}});
    Step(t += 16, {{0, 160, 100}});
    Step(t += 16, {{0, 190, 100}});
    Step(t += 16, {});
    EXPECT_EQ(Subtypes(), (std::vector<int>{2, 3, 3, 4, 5}));
    EXPECT_EQ(fake_.raised[1].data.at("rawdiffX"), 30);
    EXPECT_EQ(fake_.raised[3].data.at("isflick"), 1);
    EXPECT_EQ(fake_.raised[3].data.at("rawstartposX"), 100);
}

TEST_F(GesturesTest, AFingerMovingTowardsARestingOnePinches)
{
    // Two fingers at rest never pinch.
    int t = 0;
    for (; t < 400; t += 16)
        Step(t, {{0, 100, 100}, {1, 300, 100}});
    for (int s : Subtypes())
        EXPECT_LT(s, 6);
    fake_.raised.clear();
    for (int x = 300; x >= 200; x -= 5)
        Step(t += 16, {{0, 100, 100}, {1, x, 100}});
    Step(t += 16, {{0, 100, 100}});
    std::vector<Raised> pinch;
    for (const Raised& r : fake_.raised)
        if (r.subtype >= 6 && r.subtype <= 9)
            pinch.push_back(r);
    ASSERT_GE(pinch.size(), 3u);
    EXPECT_EQ(pinch.front().subtype, 6);
    EXPECT_EQ(pinch.back().subtype, 9);
    EXPECT_EQ(pinch.back().data.at("relativescale"), 1.0);
    for (size_t i = 1; i + 1 < pinch.size(); ++i) {
        EXPECT_EQ(pinch[i].subtype, 7);
        EXPECT_LT(pinch[i].data.at("relativescale"), 1.0);
        EXPECT_LT(pinch[i].data.at("absolutescale"), 1.0);
        EXPECT_EQ(pinch[i].data.at("rawmidpointX"), pinch[0].data.at("rawmidpointX"));
        EXPECT_EQ(pinch[i].data.size(), 23u);
    }
}

TEST_F(GesturesTest, ARotateAcrossTheZeroDirectionTurnsALittle)
{
    // B circles A through straight below it, where the angle wraps.
    const double kRad = 3.14159265358979 / 180;
    int t = 0;
    for (int deg = -30; deg <= 30; deg += 2) {
        const int bx = 200 + int(std::lround(100 * std::sin(deg * kRad)));
        const int by = 200 + int(std::lround(100 * std::cos(deg * kRad)));
        Step(t += 16, {{0, 200, 200}, {1, bx, by}});
    }
    Step(t += 16, {{1, 200, 300}});
    std::vector<Raised> rotate;
    for (const Raised& r : fake_.raised)
        if (r.subtype >= 10 && r.subtype <= 12)
            rotate.push_back(r);
    ASSERT_GE(rotate.size(), 3u);
    EXPECT_EQ(rotate.front().subtype, 10);
    EXPECT_EQ(rotate.back().subtype, 12);
    for (size_t i = 1; i + 1 < rotate.size(); ++i) {
        EXPECT_EQ(rotate[i].subtype, 11);
        EXPECT_LT(std::fabs(rotate[i].data.at("relativeangle")), 5.0);
    }
    EXPECT_LT(std::fabs(rotate.back().data.at("absoluteangle")), 70.0);
    EXPECT_GT(std::fabs(rotate.back().data.at("absoluteangle")), 5.0);
    EXPECT_TRUE(rotate.front().data.count("rawpivotX"));
}

TEST_F(GesturesTest, OlderFormatOrNoListenerRaisesNothing)
{
    for (bool older : {true, false}) {
        world_.newerFormat = !older;
        fake_.listens = older;
        Gestures_Shutdown();  // a new game counts its listeners again
        Step(0, {{0, 50, 60}});
        Step(16, {});
        Step(32, {});
        EXPECT_TRUE(fake_.raised.empty()) << older;
    }
}

}  // namespace
