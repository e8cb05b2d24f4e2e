// The rows of the built-in variable table that read the shell's state, as
// the runner's start-up installs them over a game from the game builder: the
// header's names and directories, the frame tick (fps, fps_real, delta_time,
// current_time) under an injected clock, the date rows and their time-zone
// switch, room_speed on the game-speed clock, the mouse in room coordinates,
// the view being drawn, the application surface, the event data maps and the
// platform rows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "foundation/LoadSave.h"
#include "foundation/Platform_ServicesM.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_Surface.h"
#include "library/Function_Math.h"
#include "library/Variable_BuiltIn.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "shell/IO_Main.h"
#include "shell/Run_Frame.h"
#include "shell/Runner_Variables.h"
#include "vm/Code_VariableAccess.h"
#include "world/Room_Class.h"
#include "world/Room_Main.h"
#include "world/WorldTestSupport.h"
#include "world/World_Step.h"

namespace {

namespace fs = std::filesystem;

int64_t g_shellVariablesNow = 0;

class ShellVariablesTest : public world_test::WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        home_ = ::testing::TempDir() + "shell_vars_XXXXXX";
        ASSERT_NE(mkdtemp(home_.data()), nullptr);
        const char* home = getenv("HOME");
        savedHome_ = home != nullptr ? home : "";
        setenv("HOME", home_.c_str(), 1);
        SaveArea_ResetRoot();
        IO_Init();
        IO_StartStep();
        Runner_InitBuiltinVariables();
        g_shellVariablesNow = 0;
        g_RunClock.now = [] { return g_shellVariablesNow; };
        g_RunClock.sleep = [](int64_t us) { g_shellVariablesNow += us; };
        g_RunPhaseHooks = RunPhaseHooks{};
        g_RunPhaseHooks.collect = [] {};
        g_RunFrame = RunFrameState{};
        g_RunGameSpeed = GameSpeedTimer{};
    }
    void TearDown() override
    {
        g_RunClock = RunClock{};
        g_RunPhaseHooks = RunPhaseHooks{};
        g_RunFrame = RunFrameState{};
        g_RunGameSpeed = GameSpeedTimer{};
        g_WorldStepElapsed = 0;
        if (room_ != nullptr) {
            Room_SetCurrent(nullptr);
            delete room_;
        }
        Runner_EndBuiltinVariables();
        IO_End();
        setenv("HOME", savedHome_.c_str(), 1);
        SaveArea_ResetRoot();
        std::error_code ignored;
        fs::remove_all(home_, ignored);
        WorldTest::TearDown();
    }

    // Builds the game with its own header lines and runs both passes.
    bool LoadWithHeader(const std::string& header, const std::string& text = "")
    {
        std::vector<GameBuilderError> errors;
        if (!GameBuilder_Build("header\n version 17\n" + header + "end\n" + text, file_, errors)) {
            ADD_FAILURE() << errors[0].message;
            return false;
        }
        return LoadFile();
    }

    CRoom* MakeRoom()
    {
        room_ = new CRoom();
        Room_SetCurrent(room_);
        return room_;
    }

    static RValue Get(const char* name, VXObjectBase* self = nullptr)
    {
        RValue out;
        SetUnset(&out);
        const int32_t id = FindBuiltinVariable(name);
        EXPECT_GE(id, 0) << name;
        EXPECT_TRUE(g_BuiltinVariableAccessHooks.get(id, self, INT32_MIN, &out)) << name;
        return out;
    }
    static double Real(const char* name, VXObjectBase* self = nullptr)
    {
        RValue v = Get(name, self);
        EXPECT_EQ(ValueKind(v), VALUE_REAL) << name;
        return v.val;
    }
    static std::string Text(const char* name)
    {
        RValue v = Get(name);
        const char* t = ValueStringText(v);
        std::string text = t != nullptr ? t : "<not a string>";
        ReleaseValue(&v);
        return text;
    }
    static bool Set(const char* name, double value)
    {
        RValue v;
        SetReal(&v, value);
        return g_BuiltinVariableAccessHooks.set(FindBuiltinVariable(name), nullptr, INT32_MIN, &v);
    }

    std::string home_, savedHome_;
    CRoom* room_ = nullptr;
};

TEST_F(ShellVariablesTest, HeaderNamesAndDirectories)
{
    ASSERT_TRUE(LoadWithHeader(" name Proj\n display Shown\n game_id 77\n")) << log_;
    EXPECT_FALSE(BuiltinVariables_IsStandIn(BuiltinRowOwner::Header));
    EXPECT_EQ(Real("game_id"), 77);
    EXPECT_EQ(Text("game_display_name"), "Shown");
    EXPECT_EQ(Text("game_project_name"), "Proj");
    // The save area of the game's name under HOME, made on first use.
    const std::string save = Text("game_save_id");
    EXPECT_EQ(save.rfind(home_ + "/.config/Proj/", 0), 0u) << save;
    EXPECT_EQ(save.back(), '/');
    EXPECT_TRUE(fs::is_directory(save));
    EXPECT_EQ(Text("working_directory"), "assets/");
    // No temporary directory is set on this platform: empty, never "/".
    EXPECT_EQ(Text("temp_directory"), "");
    const std::string program = Text("program_directory");
    EXPECT_EQ(program, fs::read_symlink("/proc/self/exe").parent_path().string() + "/");
}

// A game without names: empty texts, and no save area (empty, never "/").
TEST_F(ShellVariablesTest, AGameWithoutNamesHasEmptyTexts)
{
    ASSERT_TRUE(LoadWithHeader("")) << log_;
    for (const char* name : {"game_display_name", "game_project_name", "game_save_id"})
        EXPECT_EQ(Text(name), "") << name;
}

// The injected clock moves only by the pacing's sleep and by 4 ms of work
// in each step: the frames run at the room's 60, each working 4 ms.
TEST_F(ShellVariablesTest, FrameTickRows)
{
    ASSERT_TRUE(LoadWithHeader(" major 1\n")) << log_;
    g_RunPhaseHooks.keyboard = [] { g_shellVariablesNow += 4000; };
    EXPECT_EQ(Real("fps"), 0);
    EXPECT_EQ(Real("fps_real"), 0);
    EXPECT_EQ(Real("delta_time"), 0);
    Run_Start();
    Run_Frame();
    Run_Frame();
    // Two step starts one paced frame apart; the second tick saw the first
    // frame's 4 ms of work.
    EXPECT_EQ(Real("delta_time"), 16666);
    EXPECT_EQ(Real("fps_real"), 250);
    for (int i = 0; i < 60; ++i)
        Run_Frame();
    EXPECT_EQ(Real("fps"), 60);  // the first whole second
    // delta_time reads the same on an instance and without one.
    CInstance* instance = Create(0);
    EXPECT_EQ(Real("delta_time", instance), 16666);

    g_shellVariablesNow = 2500700;
    EXPECT_EQ(Real("current_time"), 2500);  // whole milliseconds
    g_shellVariablesNow += 1000000;
    EXPECT_EQ(Real("current_time"), 3500);
}

TEST_F(ShellVariablesTest, DateRowsFollowTheTimeZoneSwitch)
{
    const char* tz = getenv("TZ");
    const std::string savedTz = tz != nullptr ? tz : "";
    // Half an hour off a whole hour, so local and UTC minutes differ.
    setenv("TZ", "XST-5:30", 1);
    tzset();
    const bool savedLocal = Date_IsLocalTimeZone();
    struct Reading {
        double year, month, day, weekday, hour, minute, second;
    };
    auto read = [this] {
        return Reading{Real("current_year"), Real("current_month"), Real("current_day"), Real("current_weekday"),
                       Real("current_hour"), Real("current_minute"), Real("current_second")};
    };
    auto expect = [](const Reading& r, bool local) {
        const time_t now = time(nullptr);
        struct tm t = {};
        if (local)
            localtime_r(&now, &t);
        else
            gmtime_r(&now, &t);
        EXPECT_EQ(r.year, t.tm_year + 1900);
        EXPECT_EQ(r.month, t.tm_mon + 1);
        EXPECT_EQ(r.day, t.tm_mday);
        EXPECT_EQ(r.weekday, t.tm_wday);
        EXPECT_EQ(r.hour, t.tm_hour);
        EXPECT_EQ(r.minute, t.tm_min);
        EXPECT_LE(r.second, 60);
        return t.tm_min;
    };
    Date_SetLocalTimeZone(false);
    const Reading utc = read();
    const int utcMinute = expect(utc, false);
    Date_SetLocalTimeZone(true);
    const Reading local = read();
    const int localMinute = expect(local, true);
    EXPECT_EQ(localMinute, (utcMinute + 30) % 60);

    Date_SetLocalTimeZone(savedLocal);
    if (tz != nullptr)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(ShellVariablesTest, RoomSpeedOnTheGameSpeedClock)
{
    ASSERT_TRUE(LoadWithHeader(" speed 30\n")) << log_;
    ASSERT_TRUE(Run_Layered());
    GameSpeed_Set(&g_RunGameSpeed, 30);
    CRoom* room = MakeRoom();
    room->m_speed = 12;
    EXPECT_EQ(Real("room_speed"), 30);
    ASSERT_TRUE(Set("room_speed", 45));
    EXPECT_EQ(GameSpeed_GetFPS(&g_RunGameSpeed), 45);
    EXPECT_EQ(room->m_speed, 12);
    EXPECT_EQ(Run_TargetRate(), 45);
    // The clock is the game's, with or without a room.
    Room_SetCurrent(nullptr);
    EXPECT_EQ(Real("room_speed"), 45);
    EXPECT_EQ(ErrorOf([] { Set("room_speed", 0); }), "Trying to set the room speed to a value <= 0.");
    EXPECT_EQ(GameSpeed_GetFPS(&g_RunGameSpeed), 45);
}

TEST_F(ShellVariablesTest, MouseViewSurfaceAndEventRows)
{
    ASSERT_TRUE(LoadWithHeader("")) << log_;
    // The step copy's pointer of device 0, in window pixels: no room is
    // drawn, so room coordinates are the window's.
    g_IOState.rawMouseX[0] = 123;
    g_IOState.rawMouseY[0] = 45;
    g_IOState.rawMouseX[1] = 999;
    EXPECT_EQ(Real("mouse_x"), 123);
    EXPECT_EQ(Real("mouse_y"), 45);

    EXPECT_EQ(Real("view_current"), -1);  // no room
    MakeRoom();
    const int savedView = g_CurrentView;
    g_CurrentView = 3;
    EXPECT_EQ(Real("view_current"), 3);
    g_CurrentView = savedView;

    EXPECT_EQ(Real("application_surface"), -17899859);
    const int32_t savedSurface = AppSurfaceId;
    AppSurfaceId = 5;
    EXPECT_EQ(Real("application_surface"), 5);
    AppSurfaceId = savedSurface;

    CInstance* instance = Create(0);
    struct Case {
        const char* name;
        double value;
    } cases[] = {{"async_load", -1}, {"event_data", -1}, {"iap_data", -1}, {"display_aa", 0}, {"webgl_enabled", 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(Real(c.name, instance), c.value) << c.name;
        EXPECT_EQ(Real(c.name), c.value) << c.name << " without an instance";
    }
    // The map the asynchronous dispatch hands out is what async_load reads.
    g_BuiltinRowHooks.asyncLoadMap = [] { return 7; };
    EXPECT_EQ(Real("async_load", instance), 7);
}

TEST_F(ShellVariablesTest, PlatformAndRollbackRows)
{
    ASSERT_TRUE(LoadWithHeader("")) << log_;
    EXPECT_EQ(Real("os_type"), 6);
    EXPECT_EQ(Real("os_device"), Platform_GetDeviceType());
    EXPECT_EQ(Real("os_browser"), -1);
    EXPECT_EQ(Real("os_version"), Platform_GetOSVersion());
    EXPECT_EQ(Real("browser_width"), Platform_GetWindowWidth());
    EXPECT_EQ(Real("browser_height"), Platform_GetWindowHeight());
    // The rollback module owns its rows; without a session they answer
    // frame 0, nothing confirmed, and the API server's address.
    EXPECT_FALSE(BuiltinVariables_IsStandIn(BuiltinRowOwner::Rollback));
    RValue frame = Get("rollback_current_frame");
    EXPECT_EQ(ValueKind(frame), VALUE_INT64);
    EXPECT_EQ(frame.v64, 0);
    RValue confirmed = Get("rollback_confirmed_frame");
    EXPECT_EQ(confirmed.v64, -1);
    EXPECT_EQ(Text("rollback_api_server").rfind("https://", 0), 0u);
}

} // namespace
