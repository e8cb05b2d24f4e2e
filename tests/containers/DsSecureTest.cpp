// Device-bound map files: a map sealed for this machine and user, in a file
// of the save area or a buffer, opens only here; any other machine id,
// another user's secret, a changed byte or a short file gives -1.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ContainersTestSupport.h"
#include "foundation/LoadSave.h"
#include "foundation/Platform_ServicesM.h"
#include "support/CaptureStdout.h"
#include "support/Subprocess.h"

namespace {

using namespace containers_test;
namespace fs = std::filesystem;

// This name is handed to the save area, so saved files go under .config/SecureTest inside the
// test's home.
const char* GameName() { return "SecureTest"; }

// Each test gets a fresh temporary directory as HOME, with XDG_DATA_HOME beneath it. The save area
// and the secret therefore land there and are removed at teardown.
class DsSecureTest : public ContainersTest {
protected:
    void SetUp() override
    {
        ContainersTest::SetUp();
        dir_ = ::testing::TempDir() + "kiln_secure_XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, which is why the string's own buffer is passed.
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        // The old HOME is kept so TearDown can restore it, or unset HOME if there was none.
        const char* home = getenv("HOME");
        hadHome_ = home != nullptr;
        if (hadHome_)
            oldHome_ = home;
        setenv("HOME", dir_.c_str(), 1);
        setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
        SaveArea_SetGameNameSource(GameName);
        // The root is reset after HOME and the name source change, so the save area uses the test
        // directory.
        SaveArea_ResetRoot();
    }
    void TearDown() override
    {
        // Every override is undone before the directory is removed, so later tests see the default
        // machine id files and save root.
        Platform_SetMachineIdFiles(nullptr, nullptr);
        SaveArea_SetGameNameSource(nullptr);
        SaveArea_ResetRoot();
        unsetenv("XDG_DATA_HOME");
        if (hadHome_)
            setenv("HOME", oldHome_.c_str(), 1);
        else
            unsetenv("HOME");
        fs::remove_all(dir_);
        ContainersTest::TearDown();
    }
    std::string SavePath(const std::string& name) const { return dir_ + "/.config/SecureTest/" + name; }
    std::string FileText(const std::string& name) const
    {
        std::stringstream s;
        // Reads the whole file as bytes; a missing file gives an empty string.
        s << std::ifstream(SavePath(name), std::ios::binary).rdbuf();
        return s.str();
    }
    double Map()
    {
        // The map to be saved holds one text value and one real value.
        const double m = Real("ds_map_create", {});
        Call("ds_map_add", {Number(m), Text("name"), Text("secret text")});
        Call("ds_map_add", {Number(m), Text("score"), Number(42)});
        return m;
    }
    std::string dir_, oldHome_;
    bool hadHome_ = false;
};

TEST_F(DsSecureTest, AFileOpensOnTheMachineThatSavedIt)
{
    const double m = Map();
    // Saving returns 0. Loading makes a new map with its own handle and leaves the original's two
    // keys alone.
    EXPECT_EQ(Real("ds_map_secure_save", {Number(m), Text("save.dat")}), 0);
    const double loaded = Real("ds_map_secure_load", {Text("save.dat")});
    ASSERT_GE(loaded, 0);
    EXPECT_NE(loaded, m);
    EXPECT_EQ(Real("ds_map_find_value", {Number(loaded), Text("score")}), 42);
    RValue name = Call("ds_map_find_value", {Number(loaded), Text("name")});
    EXPECT_EQ(Show(name), "secret text");
    ReleaseValue(&name);
    EXPECT_EQ(Real("ds_map_size", {Number(m)}), 2);

    // 80 lower-case hex digits, then base64 Python reads, and no text of
    // the map in the clear (in the file or in its base64).
    const std::string text = FileText("save.dat");
    const SubprocessResult check = RunSubprocess(
        "python3 -c 'import base64,sys\nd=sys.stdin.read()\n"
        "assert len(d) > 80 and all(c in \"0123456789abcdef\" for c in d[:80])\n"
        "b=base64.b64decode(d[80:], validate=True)\nassert b\"secret\" not in b and b\"score\" not in b\nprint(\"ok\")'",
        text);
    EXPECT_EQ(check.output, "ok\n") << check.error;
    // "secret" must not appear anywhere in the raw file either.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    // The secret lives outside the save area, for the user alone.
    EXPECT_EQ(fs::status(dir_ + "/data/kiln-runner/seal.key").permissions() & fs::perms::all, fs::perms::owner_read |
                                                                                                   fs::perms::owner_write);
}

TEST_F(DsSecureTest, ChangedShortOrForeignFilesLoadAsMinusOne)
{
    Call("ds_map_secure_save", {Number(Map()), Text("save.dat")});
    const std::string good = FileText("save.dat");
    // One character is changed at each offset: the first, 40th and 80th hex digits, the first
    // base64 character, the middle, and near the end. The replacement always differs from the
    // original: B for A, 1 for 0, and A otherwise.
    for (size_t at : {size_t(0), size_t(39), size_t(79), size_t(80), good.size() / 2, good.size() - 2}) {
        std::string bad = good;
        bad[at] = bad[at] == 'A' ? 'B' : (bad[at] == '0' ? '1' : 'A');
        std::ofstream(SavePath("bad.dat"), std::ios::binary) << bad;
        EXPECT_EQ(Real("ds_map_secure_load", {Text("bad.dat")}), -1) << at;
    }
    // 79 characters are fewer than the 80 hex digits, so the file cannot open. A missing file also
    // gives -1.
    std::ofstream(SavePath("short.dat"), std::ios::binary) << good.substr(0, 79);
    EXPECT_EQ(Real("ds_map_secure_load", {Text("short.dat")}), -1);
    EXPECT_EQ(Real("ds_map_secure_load", {Text("missing.dat")}), -1);

    // Another machine id.
    std::ofstream(dir_ + "/machine-id") << "0123456789abcdef0123456789abcdef\n";
    // The machine id is read from a file holding a different id; the second path names a file that
    // is never made. After the override is cleared the same file opens again.
    Platform_SetMachineIdFiles((dir_ + "/machine-id").c_str(), (dir_ + "/none").c_str());
    EXPECT_EQ(Real("ds_map_secure_load", {Text("save.dat")}), -1);
    Platform_SetMachineIdFiles(nullptr, nullptr);
    EXPECT_GE(Real("ds_map_secure_load", {Text("save.dat")}), 0);

    // Another user's secret.
    setenv("XDG_DATA_HOME", (dir_ + "/other").c_str(), 1);
    // With XDG_DATA_HOME moved, the secret is looked for in another place, so the file no longer
    // opens.
    EXPECT_EQ(Real("ds_map_secure_load", {Text("save.dat")}), -1);
    // No secret can be made: the save fails with its line.
    std::ofstream(dir_ + "/blocked") << "x";
    // The data directory path is an ordinary file, which blocks creating a secret there.
    setenv("XDG_DATA_HOME", (dir_ + "/blocked").c_str(), 1);
    CaptureStdout out;
    const double failed = Real("ds_map_secure_save", {Number(0), Text("other.dat")});
    EXPECT_NE(out.Finish().find("ds_map_secure_save"), std::string::npos);
    EXPECT_EQ(failed, -1);
    // The failed save leaves no file behind in the save area.
    EXPECT_FALSE(fs::exists(SavePath("other.dat")));
}

TEST_F(DsSecureTest, BuffersAndDestroyedMaps)
{
    const double m = Map();
    const double b = Real("buffer_create", {Number(16), Number(1), Number(1)});
    Call("ds_map_secure_save_buffer", {Number(m), Number(b)});
    // The write position after saving marks where the sealed data ends. Seeking back to 0 lets the
    // load read it from the start.
    const double end = Real("buffer_tell", {Number(b)});
    EXPECT_GT(end, 80);
    Call("buffer_seek", {Number(b), Number(0), Number(0)});
    const double loaded = Real("ds_map_secure_load_buffer", {Number(b)});
    ASSERT_GE(loaded, 0);
    EXPECT_EQ(Real("ds_map_find_value", {Number(loaded), Text("score")}), 42);
    // An unknown buffer makes the load return -1 but makes the save raise an error.
    EXPECT_EQ(Real("ds_map_secure_load_buffer", {Number(77)}), -1);
    EXPECT_EQ(Error("ds_map_secure_save_buffer", {Number(m), Number(77)}), "Illegal Buffer Index 77");

    // A destroyed map's handle saves an empty map.
    Call("ds_map_destroy", {Number(m)});
    // The destroyed map's handle still saves. Loading the result gives a new map of size 0.
    Call("ds_map_secure_save", {Number(m), Text("empty.dat")});
    const double empty = Real("ds_map_secure_load", {Text("empty.dat")});
    ASSERT_GE(empty, 0);
    EXPECT_EQ(Real("ds_map_size", {Number(empty)}), 0);
}

} // namespace
