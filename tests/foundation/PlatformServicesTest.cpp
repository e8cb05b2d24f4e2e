// Linux system services: locale, system version, device identifier and URL
// opening against real files, programs and locales; the display, window and
// options services through fake hooks in place of the X11 window.
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/FileAreaFixture.h"
#include "foundation/IniFile.h"
#include "foundation/LoadSave_HttpM.h"
#include "foundation/MemoryManager.h"
#include "foundation/Platform_ServicesM.h"
#include "foundation/PythonReference.h"
#include "foundation/Support_Console.h"

namespace {

namespace fs = std::filesystem;

// Copies a string returned by the platform layer into a std::string and frees the original with
// KILN_FREE, so each call site checks the text and releases it in one step. A null pointer becomes
// the marker "<null>" and nothing is freed.
std::string TakePlatformText(char* text)
{
    std::string copy = text != nullptr ? text : "<null>";
    if (text != nullptr) KILN_FREE(text);
    return copy;
}

// Makes a fresh directory under gtest's temporary directory for each test and deletes it, with its
// contents, when the object is destroyed.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp fills in the trailing six X characters in place, so the template must end with
        // them and path_ must be writable storage, which data() provides.
        path_ = ::testing::TempDir() + "kiln_platform_XXXXXX";
        // When creation fails the path is cleared, so the destructor removes nothing.
        if (mkdtemp(path_.data()) == nullptr) path_.clear();
    }
    ~TempDir()
    {
        // Errors from remove_all are collected rather than thrown, so a failed cleanup cannot
        // throw from a destructor.
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // The stream is a temporary, so the file is flushed and closed before chmod runs; this lets
    // the opener script be written and then made executable with mode 0755.
    void Put(const std::string& name, const std::string& bytes, mode_t mode = 0644) const
    {
        std::ofstream(*this / name, std::ios::binary) << bytes;
        chmod((*this / name).c_str(), mode);
    }
    // Reads the whole file back as raw bytes; a missing file gives an empty string.
    std::string Get(const std::string& name) const
    {
        std::ifstream in(*this / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string path_;
};

using Environment = std::map<std::string, std::string>;

// Sets the locale variables of the environment for one case and restores
// them afterwards.
class LocaleEnvironment {
public:
    // Every one of these variables is cleared before a case, so a value inherited from the test's
    // own environment cannot change which locale the code under test picks.
    static constexpr const char* kNames[] = {"LC_ALL",  "LANG",    "LANGUAGE", "LC_CTYPE",
                                             "LC_NUMERIC", "LC_TIME", "LC_MESSAGES", "LC_COLLATE"};
    // Saves each listed variable that is set, unsets all of them, then sets only the given values.
    // An empty map therefore leaves no locale variable set at all.
    explicit LocaleEnvironment(const Environment& values)
    {
        for (const char* name : kNames) {
            const char* old = getenv(name);
            if (old != nullptr) saved_[name] = old;
            unsetenv(name);
        }
        for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
    }
    // Copying is deleted so the saved values are restored exactly once, by one destructor.
    LocaleEnvironment(const LocaleEnvironment&) = delete;
    // Unsets every listed variable first, so ones the case added that were absent before are
    // removed, then puts back the saved values.
    ~LocaleEnvironment()
    {
        for (const char* name : kNames) unsetenv(name);
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::map<std::string, std::string> saved_;
};

// Builds the named locale without touching the process locale. newlocale returns null when the
// locale is not installed, and a locale that was built is freed at once.
bool LocaleInstalled(const char* name)
{
    locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) return false;
    freelocale(l);
    return true;
}

// What the C library's setlocale(LC_ALL, "") reports under the current
// environment, first two characters, as python3 sees it.
std::string ReferenceLanguage()
{
    // Without this python3 would move a C locale to C.UTF-8 on its own.
    setenv("PYTHONCOERCECLOCALE", "0", 1);
    // The script prints the first two characters of the name setlocale(LC_ALL, "") returns, or
    // "<error>" when the environment names a locale that cannot be set. It reads no input.
    python_reference::Result r = python_reference::Run(
        "import locale\n"
        "try:\n"
        "    print(locale.setlocale(locale.LC_ALL, '')[:2])\n"
        "except locale.Error:\n"
        "    print('<error>')\n",
        "");
    // Removed again so the setting does not reach later python3 runs.
    unsetenv("PYTHONCOERCECLOCALE");
    // A failed run is recorded, but its output is still returned, so the caller's comparison fails
    // as well.
    EXPECT_TRUE(r.ok) << r.error;
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
}

// setlocale with a null name only queries. The process must still be in the C locale, where a
// decimal point parses and prints as a dot.
void ExpectProcessLocaleUntouched()
{
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
    EXPECT_EQ(strtod("1.5", nullptr), 1.5);
    char text[16];
    snprintf(text, sizeof(text), "%.2f", 2.25);
    EXPECT_STREQ(text, "2.25");
}

// Each case compares Platform_GetLanguage with a fixed answer and with python3's view under the
// same environment. It then checks that the query did not switch the process locale.
TEST(PlatformLocaleTest, LanguageComesFromTheEnvironmentWithoutSwitchingTheProcessLocale)
{
    // ASSERT stops the test here, since none of the German cases can pass without that locale.
    ASSERT_TRUE(LocaleInstalled("de_DE.UTF-8")) << "the de_DE.UTF-8 locale is missing: run scripts/setup";

    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        const char* language;
    };
    // Answers are the first two characters of the locale name: "C.UTF-8" gives "C.", and mixed
    // categories make setlocale report a composite name beginning with "LC".
    const Case cases[] = {
        {"LC_ALL German", {{"LC_ALL", "de_DE.UTF-8"}}, "de"},
        {"LANG German", {{"LANG", "de_DE.UTF-8"}}, "de"},
        {"LC_ALL wins over LANG", {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C.UTF-8"}}, "C."},
        {"C locale", {{"LC_ALL", "C"}}, "C"},
        {"nothing set", {}, "C"},
        {"mixed categories give the composite name", {{"LANG", "de_DE.UTF-8"}, {"LC_TIME", "C"}}, "LC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so each case's variables are restored before the next case
        // begins.
        LocaleEnvironment environment(c.environment);
        std::string language = Platform_GetLanguage();
        EXPECT_EQ(language, c.language);
        EXPECT_EQ(language, ReferenceLanguage());
        ExpectProcessLocaleUntouched();
    }

    // A locale that is not installed leaves the last answer.
    {
        // This inner scope makes "de" the last successful answer before the uninstalled locale is
        // tried.
        LocaleEnvironment german(Environment{{"LC_ALL", "de_DE.UTF-8"}});
        EXPECT_STREQ(Platform_GetLanguage(), "de");
    }
    LocaleEnvironment missing(Environment{{"LC_ALL", "xx_XX.UTF-8"}});
    // python3 confirms that setlocale rejects the locale this environment names.
    EXPECT_EQ(ReferenceLanguage(), "<error>");
    // The failed lookup keeps the earlier answer "de" rather than falling back to "C"; the region
    // is expected to read "us".
    EXPECT_STREQ(Platform_GetLanguage(), "de");
    EXPECT_STREQ(Platform_GetRegion(), "us");
}

// Asking for the language under a comma-decimal locale must not leave that locale active, or later
// number parsing in the process would read commas.
TEST(PlatformLocaleTest, NumbersStillParseWithADotAfterAskingUnderAGermanLocale)
{
    ASSERT_TRUE(LocaleInstalled("de_DE.UTF-8")) << "the de_DE.UTF-8 locale is missing: run scripts/setup";
    LocaleEnvironment german(Environment{{"LC_ALL", "de_DE.UTF-8"}});
    EXPECT_STREQ(Platform_GetLanguage(), "de");
    // The version query parses "18.04" with atof: in a comma locale it would
    // read 18.
    Platform_SetOSVersionCommand("printf 'Release:\\t18.04\\n'");
    EXPECT_DOUBLE_EQ(Platform_GetOSVersion(), 18.04);
    // Null undoes the override, so later queries run the real program again.
    Platform_SetOSVersionCommand(nullptr);
    ExpectProcessLocaleUntouched();
}

// Each case sets a command whose output the query parses. The version is read from the last line,
// after its label, and text that is not a number gives 0, as does empty output.
TEST(PlatformOSVersionTest, ParsesTheLastLineAfterItsLabel)
{
    struct Case {
        const char* command;
        double version;
    };
    // Trace of the second case: the output has two lines, and the last one, "Release:\t12", gives
    // 12; the first line would give no number.
    const Case cases[] = {
        {"printf 'Release:\\t18.04\\n'", 18.04},
        {"printf 'Distributor ID:\\tDebian\\nRelease:\\t12\\n'", 12},  // the last line counts
        {"printf 'Release:\\t22.10'", 22.10},                          // no line end
        {"printf 'Release:\\tn/a\\n'", 0},                             // no number
        {"true", 0},                                                    // no output
    };
    for (const Case& c : cases) {
        Platform_SetOSVersionCommand(c.command);
        EXPECT_DOUBLE_EQ(Platform_GetOSVersion(), c.version) << c.command;
    }
    Platform_SetOSVersionCommand(nullptr);

    // The real lsb_release agrees with the system's os-release file.
    python_reference::Result r =
        python_reference::Run("import platform\nprint(platform.freedesktop_os_release().get('VERSION_ID', '0'))\n", "");
    ASSERT_TRUE(r.ok) << r.error;
    const double real = Platform_GetOSVersion();
    EXPECT_DOUBLE_EQ(real, atof(r.output.c_str()));

    // A program of the same name earlier on PATH is not the one run.
    std::string dir = ::testing::TempDir() + "os_version_decoy_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string decoy = dir + "/lsb_release";
    std::ofstream(decoy) << "#!/bin/sh\nprintf 'Release:\\t99\\n'\n";
    chmod(decoy.c_str(), 0755);
    const char* path = getenv("PATH");
    const std::string savedPath = path != nullptr ? path : "";
    setenv("PATH", (dir + ":" + savedPath).c_str(), 1);
    const double underDecoy = Platform_GetOSVersion();
    // PATH is restored before the check, so a failing expectation cannot leave the decoy directory
    // in place for later tests.
    setenv("PATH", savedPath.c_str(), 1);
    std::filesystem::remove_all(dir);
    EXPECT_DOUBLE_EQ(underDecoy, real);
}

// The identifier a script sees for a machine id, computed by python3.
std::string ReferenceDeviceId(const std::string& machineId)
{
    // The identifier is the hex HMAC-SHA256 keyed with the machine id over a fixed label. The id
    // goes in on stdin, so python3 receives its bytes unchanged.
    python_reference::Result r = python_reference::Run(
        "import hashlib, hmac, sys\n"
        "key = sys.stdin.buffer.read()\n"
        "print(hmac.new(key, b'kiln-runner device identifier', hashlib.sha256).hexdigest())\n",
        machineId);
    EXPECT_TRUE(r.ok) << r.error;
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
}

// The first file is preferred, and the second is used only when the first is absent. With neither
// file, the answer is the text "NOT YET SUPPORTED".
TEST(PlatformDeviceIdTest, IsAnApplicationHashOfTheMachineId)
{
    TempDir dir;
    const std::string first = "0123456789abcdef0123456789abcdef";
    const std::string second = "fedcba9876543210fedcba9876543210";
    // The files end in a newline, but the reference hashes the id without it, so the line end must
    // be dropped before hashing.
    dir.Put("machine-id", first + "\n");
    dir.Put("dbus-machine-id", second + "\n");
    const std::string missing = dir / "absent";

    struct Case {
        const char* name;
        std::string firstPath;
        std::string secondPath;
        std::string expected;
    };
    const Case cases[] = {
        {"system file", dir / "machine-id", dir / "dbus-machine-id", ReferenceDeviceId(first)},
        {"only the D-Bus file", missing, dir / "dbus-machine-id", ReferenceDeviceId(second)},
        {"neither", missing, missing, "NOT YET SUPPORTED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Points the lookup at this case's files instead of the system ones.
        Platform_SetMachineIdFiles(c.firstPath.c_str(), c.secondPath.c_str());
        std::string id = TakePlatformText(Platform_GetDeviceId());
        EXPECT_EQ(id, c.expected);
        // The raw machine id must never appear inside the identifier.
        EXPECT_EQ(id.find(first), std::string::npos);
        EXPECT_EQ(id.find(second), std::string::npos);
    }

    // Only the first 256 bytes count.
    std::string longId(300, 'a');
    dir.Put("long-id", longId);
    Platform_SetMachineIdFiles((dir / "long-id").c_str(), missing.c_str());
    EXPECT_EQ(TakePlatformText(Platform_GetDeviceId()), ReferenceDeviceId(longId.substr(0, 256)));
    // Nulls undo the override before the directory is removed at the end of the test.
    Platform_SetMachineIdFiles(nullptr, nullptr);
}

// URL opening: the test process becomes a subreaper, so the opener (a
// grandchild) is reparented to it and its exit status can be read here.
class PlatformOpenURLTest : public ::testing::Test {
protected:
    // As a subreaper, the test process inherits the opener once the opener's parent exits, so
    // waitpid(-1) here can reap it. Children that have already ended are reaped first, so
    // WaitOpener sees only the opener.
    void SetUp() override
    {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        // The script writes its argument count and first argument, joined by "|", into the file
        // "opened". A test can then check that the URL arrived as exactly one argument.
        dir_.Put("opener", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + (dir_ / "opened") + "\"\n", 0755);
        // Each opening in these tests runs this script instead of the system opener.
        Platform_SetUrlOpener((dir_ / "opener").c_str());
    }
    void TearDown() override
    {
        Platform_SetUrlOpener(nullptr);
        // Switched off so that later tests do not adopt orphaned grandchildren.
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    // Exit status of the one opener started, -1 when none was.
    static int WaitOpener()
    {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
    }

    TempDir dir_;
};

// Each URL must reach the opener unchanged as a single argument, even with a space or an
// upper-case scheme, so the scheme check ignores case.
TEST_F(PlatformOpenURLTest, WebAndMailLinksReachTheOpener)
{
    const char* urls[] = {"http://example.invalid/a?b=c d", "https://example.invalid/", "mailto:someone@example.invalid",
                          "HTTPS://EXAMPLE.INVALID/"};
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        std::remove((dir_ / "opened").c_str());
        Platform_OpenURL(url);
        EXPECT_EQ(WaitOpener(), 0);
        EXPECT_EQ(dir_.Get("opened"), std::string("1|") + url);
    }
    // Nothing is left behind.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Option-like strings, other schemes, plain paths, the empty string, a malformed http URL and null
// must all be rejected by Platform_URLAllowed, and Platform_OpenURL must then start nothing.
TEST_F(PlatformOpenURLTest, OtherUrlsAndOptionsAreRefused)
{
    const char* urls[] = {"-h", "--help", "file:///etc/passwd", "javascript:alert(1)", "ftp://example.invalid/",
                          "/usr/bin/xterm", "", "http:/x", nullptr};
    for (const char* url : urls) {
        SCOPED_TRACE(url != nullptr ? url : "<null>");
        EXPECT_FALSE(Platform_URLAllowed(url));
        Platform_OpenURL(url);
        // No process was started.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
    // The script never ran, so it never wrote its file.
    EXPECT_FALSE(fs::exists(dir_ / "opened"));
}

// When the opener path cannot be run, the started process ends with exit status 127.
TEST_F(PlatformOpenURLTest, OpenerThatCannotStartEndsWith127)
{
    Platform_SetUrlOpener((dir_ / "no-such-program").c_str());
    Platform_OpenURL("https://example.invalid/");
    EXPECT_EQ(WaitOpener(), 127);
}

// Fakes of the window code, the graphics back end and the ds_maps.
struct FakeWindow {
    // Counts and last coordinates of pointer warps, so a test can see whether and where the
    // pointer moved.
    int warps = 0, warpX = 0, warpY = 0;
    int surfaces = 0, surfaceWidth = 0, surfaceHeight = 0, released = 0;
    // vsync starts at -1 so a test can tell whether enableVSync was called at all.
    int cursors = 0, cursorsFreed = 0, displayModes = 0, vsync = -1;
    // When set, createScreenSurface returns null.
    bool surfaceFails = false;
    std::map<std::string, std::string> map;
    // One "files|entry|argument" string per pre-graphics library call, kept in call order.
    std::vector<std::string> inits;
    // 3000 characters, longer than the 2047 the GL info map keeps.
    std::string longVendor = std::string(3000, 'v');
};
// The hooks are capture-free lambdas, so they reach the current fixture's fake through this
// global. It is set in SetUp and cleared in TearDown.
FakeWindow* s_fake = nullptr;
// Its address is the non-null surface handle the fake returns.
int s_surfaceToken = 0;

// Fills the global hook table with fakes: the screen is always 1920x1080, the pointer sits at
// 640,360, cursor, display-mode and surface calls are counted, and the GL string is chosen by
// index 0, 1 or any other value.
void InstallFakes()
{
    PlatformHooksT& h = g_PlatformHooks;
    h.queryScreenSize = [](void*, int* w, int* hh) {
        *w = 1920;
        *hh = 1080;
        return true;
    };
    h.queryPointer = [](void*, uint64_t, int* x, int* y) {
        *x = 640;
        *y = 360;
        return true;
    };
    h.warpPointer = [](void*, int x, int y) {
        ++s_fake->warps;
        s_fake->warpX = x;
        s_fake->warpY = y;
    };
    h.createBlankCursor = [] { ++s_fake->cursors; };
    h.freeBlankCursor = [] { ++s_fake->cursorsFreed; };
    h.applyDisplayMode = [] { ++s_fake->displayModes; };
    h.enableVSync = [](int n) { s_fake->vsync = n; };
    h.createScreenSurface = [](int w, int hh) -> void* {
        if (s_fake->surfaceFails) return nullptr;
        ++s_fake->surfaces;
        s_fake->surfaceWidth = w;
        s_fake->surfaceHeight = hh;
        return &s_surfaceToken;
    };
    h.releaseScreenSurface = [](void*) { ++s_fake->released; };
    h.glString = [](int which) -> const char* {
        return which == 0 ? s_fake->longVendor.c_str() : which == 1 ? "Fake Renderer" : "2.1 Fake";
    };
    // Every created map has id 7, which Platform_GetGLInfo then returns.
    h.dsMapCreate = [] { return int32_t{7}; };
    h.dsMapAddString = [](int32_t, const char* key, const char* value) { s_fake->map[key] = value; };
    h.initFromFileList = [](const char* files, const char* entry, const char* argument) {
        s_fake->inits.push_back(std::string(files) + "|" + entry + "|" + argument);
    };
}

class PlatformDisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before InstallFakes so that any hook called during the test finds this fixture's
        // counters.
        s_fake = &fake_;
        // A fresh WindowStateT starts each test with no display open.
        g_WindowState = WindowStateT{};
        InstallFakes();
    }
    void TearDown() override
    {
        // displayName is allocated by ApplyLinuxOptions and must be freed before the state is
        // wiped, or the pointer would be lost.
        if (g_WindowState.displayName != nullptr) KILN_FREE(g_WindowState.displayName);
        g_WindowState = WindowStateT{};
        // An empty hook table means no later test can call into fakes that refer to this fixture's
        // fake_.
        g_PlatformHooks = PlatformHooksT{};
        s_fake = nullptr;
    }
    void OpenFakeDisplay(bool focus)
    {
        // Any non-null display pointer counts as an open display.
        g_WindowState.display = &displayToken_;
        g_WindowState.window = 42;
        g_WindowState.hasFocus = focus;
    }

    FakeWindow fake_;
    int displayToken_ = 0;
};

// With no display, size and pointer queries answer 0, warping calls no hook, and the temporary
// directory lookup gives null.
TEST_F(PlatformDisplayTest, QueriesWithoutADisplayAnswerZero)
{
    Display_QuerySize();
    EXPECT_EQ(Display_GetWidth(), 0);
    EXPECT_EQ(Display_GetHeight(), 0);
    EXPECT_EQ(Display_GetMouseX(), 0);
    EXPECT_EQ(Display_GetMouseY(), 0);
    Display_SetMouse(5, 6);
    EXPECT_EQ(fake_.warps, 0);
    char* temp = SaveArea_TempDirectory();
    EXPECT_EQ(temp, nullptr);
}

// With a display open, size and pointer come from the hooks, and DPI is read back exactly as
// stored in the window state.
TEST_F(PlatformDisplayTest, SizePointerAndWarpWithADisplay)
{
    OpenFakeDisplay(false);
    g_WindowState.dpiX = 96.0;
    g_WindowState.dpiY = 120.0;
    Display_QuerySize();
    EXPECT_EQ(Display_GetWidth(), 1920);
    EXPECT_EQ(Display_GetHeight(), 1080);
    EXPECT_EQ(Display_GetDpiX(), 96.0);
    EXPECT_EQ(Display_GetDpiY(), 120.0);
    EXPECT_EQ(Display_GetMouseX(), 640);
    EXPECT_EQ(Display_GetMouseY(), 360);

    // The pointer moves only while the window has the input focus.
    Display_SetMouse(10, 20);
    EXPECT_EQ(fake_.warps, 0);
    g_WindowState.hasFocus = true;
    Display_SetMouse(10, 20);
    EXPECT_EQ(fake_.warps, 1);
    EXPECT_EQ(fake_.warpX, 10);
    EXPECT_EQ(fake_.warpY, 20);

    // The swap interval reaches the vsync hook unchanged.
    Platform_SetSwapInterval(2);
    EXPECT_EQ(fake_.vsync, 2);
}

// newWindowWidth and newWindowHeight hold a pending size. A reset with a pending size copies it
// into the window and client sizes, marks it as consumed with -1 and creates a surface of that
// size; every reset applies the display mode.
TEST_F(PlatformDisplayTest, GraphicsResetAdoptsThePendingSize)
{
    OpenFakeDisplay(true);
    g_WindowState.displayWidth = 1920;
    g_WindowState.displayHeight = 1080;
    g_WindowState.windowWidth = g_WindowState.clientWidth = 640;
    g_WindowState.windowHeight = g_WindowState.clientHeight = 480;

    // Nothing pending: the display mode is applied, the screen stays.
    GraphicsResetM();
    EXPECT_EQ(fake_.surfaces, 0);
    EXPECT_EQ(fake_.displayModes, 1);

    g_WindowState.newWindowWidth = 800;
    g_WindowState.newWindowHeight = 600;
    GraphicsResetM();
    EXPECT_EQ(g_WindowState.windowWidth, 800);
    EXPECT_EQ(g_WindowState.clientHeight, 600);
    EXPECT_EQ(g_WindowState.newWindowWidth, -1);
    EXPECT_EQ(g_WindowState.newWindowHeight, -1);
    EXPECT_EQ(fake_.surfaces, 1);
    EXPECT_EQ(fake_.surfaceWidth, 800);
    EXPECT_EQ(fake_.surfaceHeight, 600);
    EXPECT_EQ(Platform_GetWindowWidth(), 800.0);
    EXPECT_EQ(Platform_GetWindowHeight(), 600.0);
    EXPECT_EQ(fake_.displayModes, 2);

    // In full screen scripts see the display size; the old surface goes.
    g_WindowState.fullscreen = true;
    Screen_Create(1024, 768);
    EXPECT_EQ(fake_.released, 1);
    EXPECT_EQ(fake_.surfaceWidth, 1024);
    EXPECT_EQ(Platform_GetWindowWidth(), 1920.0);
    EXPECT_EQ(Platform_GetWindowHeight(), 1080.0);

    // Release frees the surface and the blank cursor and clears the stored surface pointer.
    Screen_Release();
    EXPECT_EQ(fake_.released, 2);
    EXPECT_EQ(fake_.cursorsFreed, 1);
    EXPECT_EQ(g_WindowState.screenSurface, nullptr);
}

TEST_F(PlatformDisplayTest, ScreenThatCannotBeMadeEndsTheProcess)
{
    // The threadsafe style runs the death test in a freshly started copy of the test binary
    // instead of forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake_.surfaceFails = true;
    // A null surface from the hook makes Screen_Create exit the process with status 255.
    EXPECT_EXIT(Screen_Create(64, 32), ::testing::ExitedWithCode(255), "");
}

// Strings are copied into the map with a limit of 2047 characters, so the 3000-character vendor is
// cut. Without a map-creation hook, the call returns -1.
TEST_F(PlatformDisplayTest, GLInfoMapCutsLongStrings)
{
    EXPECT_EQ(Platform_GetGLInfo(), 7);
    EXPECT_EQ(fake_.map["gl_vendor_string"], std::string(2047, 'v'));
    EXPECT_EQ(fake_.map["gl_renderer_string"], "Fake Renderer");
    EXPECT_EQ(fake_.map["gl_version_string"], "2.1 Fake");
    g_PlatformHooks.dsMapCreate = nullptr;
    EXPECT_EQ(Platform_GetGLInfo(), -1);
}

// DisplayName is read from the [Linux] section and echoed to the debug console. Each section with
// PreGraphicsInitFile passes its file list, the entry name and its PreGraphicsInitArg, which is
// empty when absent. Sections without the key are skipped.
TEST_F(PlatformDisplayTest, LinuxOptionsSetTheDisplayAndRunPreGraphicsLibraries)
{
    IniFile options;
    options.Init();
    ASSERT_TRUE(options.OpenFromString("[Linux]\nDisplayName=:7\n"
                                       "[Steam]\nPreGraphicsInitFile=libsteam.so|steam.so\nPreGraphicsInitArg=\"480 x\"\n"
                                       "[Other]\nPreGraphicsInitFile=libother.so\n"
                                       "[Plain]\nKey=1\n"));
    std::string console;
    // Static so that the capture-free lambda below can reach this test's local string.
    static std::string* s_console = nullptr;
    s_console = &console;
    g_DebugAppendOutput = [](const char* text) { *s_console += text; };
    // Capture is on only around the call and is turned off before the local string goes out of
    // scope.
    g_DebugCaptureOutput = true;
    ApplyLinuxOptions(&options);
    g_DebugCaptureOutput = false;
    g_DebugAppendOutput = nullptr;
    options.Destroy();

    ASSERT_NE(g_WindowState.displayName, nullptr);
    EXPECT_STREQ(g_WindowState.displayName, ":7");
    EXPECT_NE(console.find("INI DisplayName=:7\n"), std::string::npos);
    // The quotes around the argument are removed, and the calls follow the order of the sections.
    EXPECT_EQ(fake_.inits, (std::vector<std::string>{"libsteam.so|steam.so|PreGraphicsInitialisation|480 x",
                                                     "libother.so|PreGraphicsInitialisation|"}));
}

class PlatformFilesTest : public file_area::FileAreaTest {};

// Lookup searches both the save area and the bundle, ignoring case, and null gives false. Deletion
// also ignores case, fails a second time and never removes a bundle file.
TEST_F(PlatformFilesTest, FileExistsAnywhereAndDelete)
{
    Put(SavePath("saved.txt"), "s");
    Put(BundlePath("shipped.txt"), "b");
    EXPECT_TRUE(FileExistsAnywhere("saved.txt"));
    EXPECT_TRUE(FileExistsAnywhere("Shipped.TXT"));
    EXPECT_FALSE(FileExistsAnywhere("absent.txt"));
    EXPECT_FALSE(FileExistsAnywhere(nullptr));

    // Deleting works in the save area only.
    EXPECT_TRUE(SaveArea_DeleteFile("Saved.txt"));
    EXPECT_FALSE(Exists(SavePath("saved.txt")));
    EXPECT_FALSE(SaveArea_DeleteFile("saved.txt"));
    EXPECT_FALSE(SaveArea_DeleteFile("shipped.txt"));
    EXPECT_TRUE(Exists(BundlePath("shipped.txt")));
    EXPECT_FALSE(SaveArea_DeleteFile(nullptr));
}

}  // namespace
