// The text- and binary-file, file-system, file-name, parameter, zip and CSV
// built-ins in one process: a throw-away save area and bundle, files and
// archives made by Python as the outside reference, and the confinement of
// every name to its area (with the game's sandbox option on and off).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FileFamilyTestSupport.h"
#include "containers/DS_Grid.h"
#include "foundation/CommandLineParams.h"
#include "foundation/LoadSave.h"
#include "support/CaptureStdout.h"

namespace {

using library_test::FileFamilyTest;
using library_test::Owned;
using library_test::RunPython;
using library_test::ScopedEnv;
using library_test::Text;
using script_test::Number;

// Fixture shared by every test below: it adds a directory beside the save area and bundle, plus
// helpers that write files, run Python against both areas and list trees. TearDown puts the file
// slots, the sandbox switch and the unzip limits back to their defaults so each test starts from
// the same state.
class FileBuiltinsTest : public FileFamilyTest {
protected:
    void SetUp() override
    {
        FileFamilyTest::SetUp();
        GetSaveDirectory();  // its first call prints a line; not in any capture below
        // Files planted here are the targets that confinement tests try to reach, and they must
        // stay untouched.
        outside_ = base_ + "/outside";
        std::filesystem::create_directories(outside_);
    }
    void TearDown() override
    {
        // Open file slots are released first so a test that leaves files open cannot leak slots or
        // pending saves into the next test.
        CloseFilesAtGameEnd();
        FileSandbox_SetDisabled(false);
        Unzip_SetLimits(UnzipLimits{});
        FileFamilyTest::TearDown();
    }
    // Holds the game's read-only bundle; the empty name gives the directory itself with its
    // trailing slash, which Python scripts use as a prefix.
    std::string BundlePath(const std::string& name) const { return base_ + "/run/assets/" + name; }
    static void Put(const std::string& path, const std::string& bytes)
    {
        // Parent directories are made first so nested names such as "sub/x" can be planted
        // directly; binary mode keeps "\r\n" and other bytes exactly as given.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Runs Python with the save area's path as its first argument.
    void Python(const std::string& script)
    {
        // The two area paths reach the script as Python variables named save and bundle, spliced
        // in as quoted literals at its top; the argument list itself is empty.
        const SubprocessResult r = RunPython("import sys, os\nsave = '" + SavePath("") + "'\nbundle = '" +
                                                 BundlePath("") + "'\n" + script,
                                             {});
        // On failure this assertion only leaves Python(), so callers carry on with whatever the
        // script managed to write.
        ASSERT_TRUE(r.ok) << r.error;
    }
    // A zip made by Python's zipfile in the bundle: entries as Python
    // (name, bytes) pairs.
    void Zip(const std::string& name, const std::string& entries)
    {
        // The entries text is a Python expression yielding (name, bytes) pairs, so a test can use
        // forms such as b'1' * 5000. The archive goes into the bundle, which is where zip_unzip
        // finds it.
        Python("import zipfile\nwith zipfile.ZipFile(bundle + '" + name + "', 'w', zipfile.ZIP_DEFLATED) as z:\n"
               "    for n, b in " + entries + ":\n"
               "        z.writestr(n, b)\n");
    }
    std::vector<std::string> Listing(const std::string& dir) const
    {
        std::vector<std::string> names;
        // Directories are listed as well as files, so an extracted or created folder shows up on
        // its own line.
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            names.push_back(e.path().lexically_relative(dir).string());
        // Sorting makes comparisons independent of the order the file system returns entries in.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string outside_;
};

TEST_F(FileBuiltinsTest, BinaryFilesTakeTheLowestFreeSlotUpToThirtyOne)
{
    // Slots are numbered from 1, so thirty-one opens fill slots 1 to 31 and the thirty-second must
    // fail.
    for (int i = 1; i <= 31; ++i)
        ASSERT_EQ(Real("file_bin_open", {Text(("f" + std::to_string(i)).c_str()), Number(1)}), i);
    EXPECT_EQ(Raised("file_bin_open", {Text("f32"), Number(1)}), "Cannot open another file (maximum exceeded).");
    Call("file_bin_close", {Number(5)});
    // Closing slot 5 leaves a hole, and the next open takes that lowest free number rather than
    // 32.
    EXPECT_EQ(Real("file_bin_open", {Text("again"), Number(1)}), 5);
    EXPECT_EQ(Raised("file_bin_close", {Number(0)}), "Trying to close unopened file.");
    EXPECT_EQ(Raised("file_bin_rewrite", {Number(32)}), "Trying to rewrite unopened file.");
    EXPECT_EQ(Raised("file_bin_size", {Number(-1)}), "File is not opened.");
}

TEST_F(FileBuiltinsTest, BinaryReadsWritesSizesAndSeeksAgreeWithPython)
{
    // Bytes 0..255 repeated three times give 768 bytes, and the value at any offset is the offset
    // mod 256.
    Python("open(save + 'b.bin', 'wb').write(bytes(range(256)) * 3)\n");
    const double f = Real("file_bin_open", {Text("b.bin"), Number(0)});
    EXPECT_EQ(Real("file_bin_size", {Number(f)}), 768);
    EXPECT_EQ(Real("file_bin_position", {Number(f)}), 0);
    Call("file_bin_seek", {Number(f), Number(300)});
    // Offset 300 holds 300 - 256 = 44, and the read advances the position by one.
    EXPECT_EQ(Real("file_bin_read_byte", {Number(f)}), 300 - 256);
    EXPECT_EQ(Real("file_bin_position", {Number(f)}), 301);
    Call("file_bin_write_byte", {Number(f), Number(7)});  // mode 0: nothing
    Call("file_bin_seek", {Number(f), Number(301)});
    // The mode 0 handle ignored the write, so offset 301 still holds 301 - 256 = 45.
    EXPECT_EQ(Real("file_bin_read_byte", {Number(f)}), 45);
    Call("file_bin_seek", {Number(f), Number(768)});
    // Position 768 is the end of the file, so a read there raises instead of returning a value.
    EXPECT_EQ(Raised("file_bin_read_byte", {Number(f)}), "Error reading byte.");
    Call("file_bin_close", {Number(f)});
    EXPECT_EQ(FileBytes(SavePath("b.bin")).size(), 768u);

    const double w = Real("file_bin_open", {Text("sub/w.bin"), Number(1)});
    // Only the low byte is stored: 258 becomes 2 and -1 becomes 0xFF, giving the three bytes
    // checked below.
    for (int v : {1, 258, -1})
        Call("file_bin_write_byte", {Number(w), Number(v)});
    EXPECT_EQ(Raised("file_bin_read_byte", {Number(w)}), "Error reading byte.");
    // Call returns an owned value, read here with ValueToReal rather than the Real helper.
    Owned r = Call("file_bin_size", {Number(w)});
    EXPECT_EQ(ValueToReal(r.v), 3);
    Call("file_bin_close", {Number(w)});
    EXPECT_EQ(FileBytes(SavePath("sub/w.bin")), std::string("\x01\x02\xFF", 3));

    // Mode 2 reads the old bytes and writes over them; rewrite empties.
    const double u = Real("file_bin_open", {Text("sub/w.bin"), Number(2)});
    // Mode 2 starts at offset 0; reading the first byte moves the position to 1, so the write
    // below replaces the second byte.
    EXPECT_EQ(Real("file_bin_read_byte", {Number(u)}), 1);
    Call("file_bin_write_byte", {Number(u), Number(9)});
    Call("file_bin_close", {Number(u)});
    EXPECT_EQ(FileBytes(SavePath("sub/w.bin")), std::string("\x01\x09\xFF", 3));
    // Reopening in mode 2 keeps the three bytes until file_bin_rewrite truncates the file to zero.
    const double z = Real("file_bin_open", {Text("sub/w.bin"), Number(2)});
    Call("file_bin_rewrite", {Number(z)});
    EXPECT_EQ(Real("file_bin_size", {Number(z)}), 0);
    Call("file_bin_close", {Number(z)});
    EXPECT_EQ(FileBytes(SavePath("sub/w.bin")), "");

    CaptureStdout out;
    // A missing file in read mode gives -1 and prints a line rather than raising.
    EXPECT_EQ(Real("file_bin_open", {Text("missing.bin"), Number(0)}), -1);
    EXPECT_EQ(out.Finish(), "Error opening binary file missing.bin\n");
}

TEST_F(FileBuiltinsTest, TextFilesReadLinesStringsAndNumbers)
{
    Put(SavePath("t.txt"), "ab\r\ncd");
    const double f = Real("file_text_open_read", {Text("t.txt")});
    EXPECT_EQ(f, 1);
    // End of line is only reported once reading reaches the "\r\n", not at the start of the line.
    EXPECT_EQ(Real("file_text_eoln", {Number(f)}), 0);
    EXPECT_EQ(Str("file_text_read_string", {Number(f)}), "ab");
    EXPECT_EQ(Real("file_text_eoln", {Number(f)}), 1);
    // file_text_readln returns the line ending it skips, so a "\r\n" file yields "\r\n" here.
    EXPECT_EQ(Str("file_text_readln", {Number(f)}), "\r\n");
    EXPECT_EQ(Str("file_text_read_string", {Number(f)}), "cd");
    EXPECT_EQ(Real("file_text_eof", {Number(f)}), 1);
    // Past the end, readln yields an empty string rather than raising.
    EXPECT_EQ(Str("file_text_readln", {Number(f)}), "");
    EXPECT_EQ(Raised("file_text_write_string", {Number(f), Text("x")}), "File not opened for writing.");
    Call("file_text_close", {Number(f)});
    EXPECT_EQ(Raised("file_text_close", {Number(40)}), "Trying to close text file that has not been opened.");

    const double s = Real("file_text_open_from_string", {Text(" 2.5e1 x\n\xFF!")});
    // Leading blanks are skipped and exponent notation is accepted: " 2.5e1" reads as 25, leaving
    // " x\n" for readln.
    EXPECT_EQ(Real("file_text_read_real", {Number(s)}), 25);
    EXPECT_EQ(Str("file_text_readln", {Number(s)}), " x\n");
    EXPECT_EQ(Str("file_text_read_string", {Number(s)}), "\xFF!");  // a byte 0xFF is no end
    Call("file_text_close", {Number(s)});
    CaptureStdout out;
    // A non-string argument is reported on stdout and gives -1 instead of a slot.
    EXPECT_EQ(Real("file_text_open_from_string", {Number(3)}), -1);
    EXPECT_EQ(out.Finish(), "ERROR!!! :: wrong type for filename\n");
}

TEST_F(FileBuiltinsTest, TextFilesWriteAppendAndReportMissingNames)
{
    const double w = Real("file_text_open_write", {Text("dir/out.txt")});
    Call("file_text_write_real", {Number(w), Number(0.5)});
    // Each real is written followed by a space, and 1e20 takes the exponent form "1e+20".
    Call("file_text_write_real", {Number(w), Number(1e20)});
    Call("file_text_writeln", {Number(w)});
    // A "\n" inside a written string is stored as "\r\n", the same ending that writeln produces.
    Call("file_text_write_string", {Number(w), Text("a\nb")});
    EXPECT_EQ(Raised("file_text_eof", {Number(w)}), "File is not opened for reading.");
    Call("file_text_close", {Number(w)});
    EXPECT_EQ(FileBytes(SavePath("dir/out.txt")), "0.5 1e+20 \r\na\r\nb");

    CaptureStdout out;
    EXPECT_EQ(Real("file_text_open_read", {Text("nowhere.txt")}), -1);
    EXPECT_EQ(out.Finish(), "ERROR!!! :: Failed to open file: nowhere.txt\n");
    // Slot 1 is free again because the write handle was closed, so this also shows the failed open
    // left the slot unused.
    EXPECT_EQ(Real("file_text_open_read", {Text("dir/out.txt")}), 1);  // the failure took no slot

    // Append to a bundle-only file: the bundle's bytes are copied first.
    Put(BundlePath("log.txt"), "first\r\n");
    const double a = Real("file_text_open_append", {Text("log.txt")});
    Call("file_text_write_string", {Number(a), Text("second")});
    // Still open at the game's end: saved.
    File_EndGame();
    EXPECT_EQ(FileBytes(SavePath("log.txt")), "first\r\nsecond");
    EXPECT_EQ(FileBytes(BundlePath("log.txt")), "first\r\n");
}

TEST_F(FileBuiltinsTest, FileSystemBuiltinsWorkInTheSaveAreaAndReadTheBundle)
{
    Put(SavePath("both.txt"), "save");
    Put(BundlePath("both.txt"), "bundle");
    Put(BundlePath("only.txt"), "bundle only");
    EXPECT_EQ(Real("file_exists", {Text("both.txt")}), 1);
    EXPECT_EQ(Real("file_exists", {Text("ONLY.TXT")}), 1);  // names are lower-cased
    EXPECT_EQ(Real("file_exists", {Text("none.txt")}), 0);
    // A file only in the bundle cannot be deleted: the result is 0 and the bundle file stays.
    EXPECT_EQ(Real("file_delete", {Text("only.txt")}), 0);
    EXPECT_TRUE(Exists(BundlePath("only.txt")));

    // file_copy reports success as 0, reads the bundle when the save area lacks the source, and
    // makes the target's directories.
    EXPECT_EQ(Real("file_copy", {Text("only.txt"), Text("copies/c.txt")}), 0);
    EXPECT_EQ(FileBytes(SavePath("copies/c.txt")), "bundle only");
    // file_rename reports success as 1, unlike file_copy, and also makes the new name's
    // directories.
    EXPECT_EQ(Real("file_rename", {Text("copies/c.txt"), Text("moved/m.txt")}), 1);
    EXPECT_FALSE(Exists(SavePath("copies/c.txt")));
    EXPECT_EQ(FileBytes(SavePath("moved/m.txt")), "bundle only");
    Owned none = Call("file_rename", {Text("only.txt"), Text("x.txt")});  // not in the save area: no result
    EXPECT_EQ(ValueKind(none.v), VALUE_UNDEFINED);
    EXPECT_EQ(Real("file_delete", {Text("moved/m.txt")}), 1);
    CaptureStdout out;
    // A missing source gives -1 with a printed line.
    EXPECT_EQ(Real("file_copy", {Text("none.txt"), Text("y.txt")}), -1);
    EXPECT_EQ(out.Finish(), "Unable to open source file none.txt\n");

    EXPECT_EQ(Real("directory_exists", {Text("made/deep")}), 0);
    // A trailing slash is accepted, and both missing levels are created in one call.
    EXPECT_EQ(Real("directory_create", {Text("made/deep/")}), 1);
    EXPECT_EQ(Real("directory_exists", {Text("made/deep")}), 1);
    EXPECT_EQ(Real("file_attributes", {Text("both.txt"), Number(255)}), 0);
}

TEST_F(FileBuiltinsTest, FileFindListsBothAreasOnceEach)
{
    Put(SavePath("a.dat"), "");
    Put(SavePath("b.dat"), "");
    Put(BundlePath("b.dat"), "");
    Put(BundlePath("c.dat"), "");
    Put(BundlePath("c.txt"), "");
    // b.dat is in both areas but is listed once; c.txt does not match the pattern. Names come back
    // in the order a, b, c.
    std::vector<std::string> names = {Str("file_find_first", {Text("*.dat"), Number(0)})};
    for (std::string n; !(n = Str("file_find_next", {})).empty();)
        names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"a.dat", "b.dat", "c.dat"}));
    // Once the listing is exhausted, further calls keep returning an empty string, and they still
    // do after file_find_close.
    EXPECT_EQ(Str("file_find_next", {}), "");
    Call("file_find_close", {});
    EXPECT_EQ(Str("file_find_next", {}), "");
    EXPECT_EQ(Str("file_find_first", {Text("*.none"), Number(0)}), "");

    // Names on disk in the character set LANG names come back as UTF-8;
    // without a set named they are taken as UTF-8 already.
    Put(SavePath("\xE4.lat"), "");
    {
        ScopedEnv lang("LANG", "de_DE.ISO-8859-1");
        EXPECT_EQ(Str("file_find_first", {Text("*.lat"), Number(0)}), "\xC3\xA4.lat");
    }
    {
        ScopedEnv lang("LANG", "C");
        // With LANG set to C the raw byte comes back unchanged.
        EXPECT_EQ(Str("file_find_first", {Text("*.lat"), Number(0)}), "\xE4.lat");
    }
}

TEST_F(FileBuiltinsTest, FileNamesAreTakenApart)
{
    struct Row {
        const char* builtin;
        const char* path;
        // Only rows for filename_change_ext set this; for all other rows it is null and no second
        // argument is passed.
        const char* extension;  // filename_change_ext only
        const char* expected;
    } rows[] = {
        {"filename_change_ext", "a.txt", ".dat", "a.dat"},
        {"filename_change_ext", "a.txt", "dat", "adat"},
        {"filename_change_ext", "a", "dat", "a.dat"},
        {"filename_change_ext", "a", ".dat", "a.dat"},
        {"filename_change_ext", "a", "", "a"},
        {"filename_path", "c:/games/x.ini", nullptr, "c:/games/"},
        {"filename_dir", "c:/games/x.ini", nullptr, "c:/games"},
        {"filename_name", "c:/games/x.ini", nullptr, "x.ini"},
        {"filename_name", "c:\\games\\y.ini", nullptr, "y.ini"},
        {"filename_name", "plain", nullptr, "plain"},
        {"filename_drive", "c:/games/x.ini", nullptr, "c:/games/x.ini"},
        {"filename_ext", "dir.d/name", nullptr, ".d/name"},  // the last dot of the whole path
        {"filename_ext", "a.b.c", nullptr, ".c"},
        {"filename_ext", "none", nullptr, ""},
        {"filename_path", "", nullptr, ""},
        {"filename_path", "unknown.txt", nullptr, ""},
        {"filename_dir", "/x", nullptr, ""},
    };
    for (const Row& row : rows) {
        std::vector<RValue> args = {Text(row.path)};
        if (row.extension != nullptr)
            args.push_back(Text(row.extension));
        EXPECT_EQ(Str(row.builtin, std::move(args)), row.expected) << row.builtin << " " << row.path;
    }
    // A bare name the save area holds takes the save area's directory.
    Put(SavePath("held.txt"), "");
    // An existing bare name in the save area is resolved to that directory; the expected text
    // includes the doubled slash the built-in returns.
    EXPECT_EQ(Str("filename_path", {Text("held.txt")}), base_ + "/home/.config/FileGame//");
    EXPECT_EQ(Str("filename_dir", {Text("held.txt")}), base_ + "/home/.config/FileGame");
}

TEST_F(FileBuiltinsTest, ParametersAndEnvironmentAreReadOnly)
{
    CommandLineParams_Clear();
    // Three parameters are registered, counted from index 0, so index 2 is "extra" and indexes -1
    // and 3 are out of range and give "".
    for (const char* p : {"-game", "x.unx", "extra"})
        CommandLineParams_Add(p, strlen(p));
    EXPECT_EQ(Real("parameter_count", {}), 3);
    EXPECT_EQ(Str("parameter_string", {Number(2)}), "extra");
    EXPECT_EQ(Str("parameter_string", {Number(-1)}), "");
    EXPECT_EQ(Str("parameter_string", {Number(3)}), "");
    // The list is cleared again so later tests do not see these parameters.
    CommandLineParams_Clear();
    ScopedEnv env("KILN_FILE_TEST_VALUE", "v=1");
    EXPECT_EQ(Str("environment_get_variable", {Text("KILN_FILE_TEST_VALUE")}), "v=1");
    EXPECT_EQ(Str("environment_get_variable", {Text("KILN_FILE_TEST_UNSET")}), "");
}

// Every built-in that takes a name refuses one that leaves its area, with
// the sandbox option on and off: "..", absolute names and a symbolic link
// planted in the save area that points outside.
TEST_F(FileBuiltinsTest, NoNameLeavesItsArea)
{
    Put(outside_ + "/secret.txt", "secret");
    // This file sits one level above the save area, the target of every ".." name below.
    Put(base_ + "/home/.config/escape.txt", "secret");
    // Two links inside the save area: a directory link and a file link, both pointing outside it.
    ASSERT_EQ(symlink(outside_.c_str(), SavePath("link").c_str()), 0);
    ASSERT_EQ(symlink((outside_ + "/secret.txt").c_str(), SavePath("file_link.txt").c_str()), 0);
    const std::string absolute = outside_ + "/secret.txt";
    Put(SavePath("copysrc.txt"), "x");
    // Every check runs twice and must give the same result, because the sandbox option must not
    // loosen this confinement.
    for (bool sandboxOff : {false, true}) {
        SCOPED_TRACE(sandboxOff ? "sandbox off" : "sandbox on");
        FileSandbox_SetDisabled(sandboxOff);
        for (const std::string& name : {std::string("../escape.txt"), absolute, std::string("link/secret.txt"),
                                        std::string("file_link.txt"), std::string("a/../../escape.txt")}) {
            SCOPED_TRACE(name);
            const char* n = name.c_str();
            EXPECT_EQ(Real("file_exists", {Text(n)}), 0);
            CaptureStdout out;
            EXPECT_EQ(Real("file_text_open_read", {Text(n)}), -1);
            EXPECT_EQ(Real("file_bin_open", {Text(n), Number(0)}), -1);
            EXPECT_EQ(Real("file_copy", {Text(n), Text("copy.txt")}), -1);
            EXPECT_EQ(Real("load_csv", {Text(n)}), -1);
            EXPECT_EQ(Real("file_delete", {Text(n)}), 0);
            EXPECT_EQ(Real("file_copy", {Text("copysrc.txt"), Text(n)}), -1);
            // If an open for writing ever succeeded, something is written so the byte checks at
            // the end would catch it.
            const double w = Real("file_text_open_write", {Text(n)});
            if (w > 0) {
                Call("file_text_write_string", {Number(w), Text("overwritten")});
                Call("file_text_close", {Number(w)});
            }
            const double b = Real("file_bin_open", {Text(n), Number(1)});
            if (b > 0) {
                Call("file_bin_write_byte", {Number(b), Number(65)});
                Call("file_bin_close", {Number(b)});
            }
            EXPECT_EQ(Real("directory_create", {Text((name + "/sub").c_str())}), 0);
            // (A rename onto file_link.txt would replace the link itself,
            // which stays inside the area.)
            if (name != "file_link.txt") {
                EXPECT_EQ(Real("file_rename", {Text("copysrc.txt"), Text(n)}), 0);
            }
            // The printed error lines are collected and discarded; only the return values matter
            // here.
            out.Finish();
        }
        EXPECT_EQ(Str("file_find_first", {Text("link/*"), Number(0)}), "");
        EXPECT_EQ(Real("directory_exists", {Text("link")}), 0);
        EXPECT_EQ(Str("file_find_first", {Text("../*"), Number(0)}), "");
    }
    // The one way out: the exact name the player picked in a file dialog
    // (a prefix entry does not count).
    FileSandbox_SetDisabled(false);
    // A prefix entry (true) for the whole outside directory still does not make the file visible;
    // only the exact-name entry added next does.
    PathList_Add(&SandboxReadList, outside_.c_str(), true);
    EXPECT_EQ(Real("file_exists", {Text(absolute.c_str())}), 0);
    PathList_Add(&SandboxReadList, absolute.c_str(), false);
    EXPECT_EQ(Real("file_exists", {Text(absolute.c_str())}), 1);
    const double picked = Real("file_text_open_read", {Text(absolute.c_str())});
    EXPECT_EQ(Str("file_text_read_string", {Number(picked)}), "secret");
    Call("file_text_close", {Number(picked)});

    // No write, copy, rename or create went through: both secrets are intact, and the save area
    // holds only what the test planted.
    EXPECT_EQ(FileBytes(outside_ + "/secret.txt"), "secret");
    EXPECT_EQ(FileBytes(base_ + "/home/.config/escape.txt"), "secret");
    EXPECT_EQ(Listing(outside_), (std::vector<std::string>{"secret.txt"}));
    EXPECT_EQ(Listing(base_ + "/home/.config"),
              (std::vector<std::string>{"FileGame", "FileGame/copysrc.txt", "FileGame/file_link.txt", "FileGame/link",
                                        "escape.txt"}));
}

TEST_F(FileBuiltinsTest, ZipArchivesExtractIntoTheSaveArea)
{
    // Six entries, including the directory entry "d/", an empty file and two names that differ
    // only in case; the 5000-byte entry is deflated.
    Zip("a.zip", "[('d/', b''), ('d/one.txt', b'1' * 5000), ('d/two.txt', b'two'), ('empty.txt', b''),"
                 " ('Twin.txt', b'upper'), ('twin.txt', b'lower')]");
    // The returned count includes the directory entry.
    EXPECT_EQ(Real("zip_unzip", {Text("a.zip"), Text("out")}), 6);
    EXPECT_EQ(FileBytes(SavePath("out/d/one.txt")), std::string(5000, '1'));
    EXPECT_EQ(FileBytes(SavePath("out/d/two.txt")), "two");
    EXPECT_TRUE(Exists(SavePath("out/empty.txt")));
    EXPECT_EQ(FileBytes(SavePath("out/twin.txt")), "lower");  // the later twin wins

    CaptureStdout out;
    EXPECT_EQ(Real("zip_unzip", {Text("missing.zip"), Text("out")}), 0);
    EXPECT_EQ(out.Finish(), "Unable to open missing.zip for decompression\n");
    // A file that is not an archive fails the same way as a missing one: 0 and the same printed
    // line.
    Put(SavePath("junk.zip"), "not an archive");
    CaptureStdout junk;
    EXPECT_EQ(Real("zip_unzip", {Text("junk.zip"), Text("out")}), 0);
    EXPECT_EQ(junk.Finish(), "Unable to open junk.zip for decompression\n");
}

TEST_F(FileBuiltinsTest, ZipEntriesThatLeaveTheDestinationAreRefused)
{
    // The Python text '..\\\\y' becomes a name with one backslash; it is not among the refusal
    // lines checked, but the listings below show it written nowhere under home.
    Zip("evil.zip", "[('../x', b'a'), ('/abs', b'b'), ('a/../../x', b'c'), ('..\\\\y', b'd'), ('ok.txt', b'ok')]");
    // The upper 16 bits of external_attr carry a Unix mode, and 0o120777 marks the entry as a
    // symbolic link whose target is "/etc".
    Python("import zipfile\nz = zipfile.ZipFile(bundle + 'evil.zip', 'a')\n"
           "i = zipfile.ZipInfo('link')\ni.external_attr = (0o120777 << 16)\nz.writestr(i, '/etc')\nz.close()\n");
    for (bool sandboxOff : {false, true}) {
        FileSandbox_SetDisabled(sandboxOff);
        CaptureStdout out;
        // The result is 6 although only ok.txt is written, so the count covers the archive's
        // entries, not the files extracted.
        EXPECT_EQ(Real("zip_unzip", {Text("evil.zip"), Text("dest")}), 6);
        const std::string lines = out.Finish();
        for (const char* refused : {"../x", "/abs", "a/../../x", "link"})
            EXPECT_NE(lines.find(std::string("UNZIP: refusing entry ") + refused + "\n"), std::string::npos) << lines;
    }
    EXPECT_EQ(Listing(base_ + "/home/.config"),
              (std::vector<std::string>{"FileGame", "FileGame/dest", "FileGame/dest/ok.txt"}));
    // Four entries: .config, FileGame, dest and ok.txt, so nothing landed elsewhere under home.
    EXPECT_EQ(Listing(base_ + "/home").size(), 4u);  // .config and the three above
    EXPECT_FALSE(Exists(base_ + "/x"));
    EXPECT_FALSE(Exists("/abs"));
}

TEST_F(FileBuiltinsTest, ZipLimitsStopReadingAndLeaveNoOversizedFile)
{
    // Sizes are chosen so that 100 fits every limit and 300000 exceeds the per-entry and total
    // limits below; the three rows suggest the fields are entry count, bytes per entry and total
    // bytes.
    Zip("big.zip", "[('small.txt', b's' * 100), ('large.txt', b'L' * 300000), ('after.txt', b'a' * 100)]");
    struct Row {
        const char* name;
        UnzipLimits limits;
        std::vector<std::string> written;
        const char* line;
    } rows[] = {
        {"per entry", {65536, 1000, int64_t{1} << 30}, {"x", "x/after.txt", "x/small.txt"},
         "UNZIP: entry large.txt is larger than allowed\n"},
        {"total", {65536, 1 << 20, 1000}, {"x", "x/small.txt"},
         "UNZIP: big.zip unpacks to more bytes than allowed; extraction stops\n"},
        {"entries", {2, 1 << 20, int64_t{1} << 30}, {}, "UNZIP: big.zip holds more entries than allowed\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts without the previous row's output.
        std::filesystem::remove_all(SavePath("x"));
        Unzip_SetLimits(row.limits);
        CaptureStdout out;
        Call("zip_unzip", {Text("big.zip"), Text("x")});
        EXPECT_EQ(out.Finish(), row.line);
        std::vector<std::string> written;
        // The directory is only listed if the row made it; the entries row expects an empty list.
        if (Exists(SavePath("x")))
            written = Listing(SavePath(""));
        for (std::string& w : written)
            ASSERT_NE(w, "x/large.txt");
        EXPECT_EQ(written, row.written);
    }

    // An entry whose declared sizes lie (the local and central headers say
    // 10 bytes): the real bytes are never cut short into a wrong file.
    Python("import zipfile, struct\nz = zipfile.ZipFile(bundle + 'lie.zip', 'w', zipfile.ZIP_STORED)\n"
           "z.writestr('l.txt', b'x' * 4000)\nz.close()\n"
           "b = bytearray(open(bundle + 'lie.zip', 'rb').read())\n"
           "struct.pack_into('<I', b, 22, 10)\n"
           "c = b.find(b'PK\\x01\\x02')\nstruct.pack_into('<I', b, c + 24, 10)\n"
           "open(bundle + 'lie.zip', 'wb').write(b)\n");
    Unzip_SetLimits(UnzipLimits{});
    CaptureStdout out;
    EXPECT_EQ(Real("zip_unzip", {Text("lie.zip"), Text("lie")}), 1);
    out.Finish();
    // The extracted file may be missing, but if it exists it must hold only real 'x' bytes and no
    // more than the stored 4000.
    if (Exists(SavePath("lie/l.txt"))) {
        const std::string got = FileBytes(SavePath("lie/l.txt"));
        EXPECT_EQ(got, std::string(got.size(), 'x'));
        EXPECT_LE(got.size(), 4000u);
    }
}

TEST_F(FileBuiltinsTest, LoadCsvAgreesWithPythonsReader)
{
    // Quoted commas, a quoted newline, doubled quotes, a trailing empty field and mixed "\r\n" and
    // "\n" endings; Python's csv.reader gives the expected rows.
    const std::string csv = "a,\"b,c\",d\r\n\"multi\nline\",\"say \"\"hi\"\"\",\r\nlast,x,y\n";
    Put(BundlePath("data.csv"), csv);
    // The argument list is empty, so the script reads the bundle path built into its text.
    const SubprocessResult py = RunPython(
        "import csv, sys\nfor row in csv.reader(open(sys.argv[1] if len(sys.argv) > 1 else '" + BundlePath("data.csv") +
            "', newline='')):\n    print('|'.join(row).replace('\\n', '<nl>'))\n",
        {});
    ASSERT_TRUE(py.ok) << py.error;
    const double grid = Real("load_csv", {Text("data.csv")});
    ASSERT_GE(grid, 0);
    std::string ours;
    const int w = static_cast<int>(Real("ds_grid_width", {Number(grid)}));
    const int h = static_cast<int>(Real("ds_grid_height", {Number(grid)}));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::string cell = Str("ds_grid_get", {Number(grid), Number(x), Number(y)});
            // Embedded newlines become "<nl>" on both sides so each grid row matches one line of
            // Python's output.
            for (size_t at; (at = cell.find('\n')) != std::string::npos;)
                cell.replace(at, 1, "<nl>");
            ours += (x > 0 ? "|" : "") + cell;
        }
        ours += "\n";
    }
    EXPECT_EQ(ours, py.output);
    EXPECT_EQ(Real("load_csv", {Text("missing.csv")}), -1);
    // A non-string argument raises here, whereas a missing file only gives -1.
    EXPECT_EQ(Raised("load_csv", {Number(3)}), "load_csv - parameter should be a filename");
}

} // namespace
