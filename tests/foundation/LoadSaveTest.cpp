// The bundle and the save area: name mapping, the sandbox, whole-file reads
// and writes, directories and the order in which each reader tries the areas.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/IniFile.h"
#include "foundation/LoadSave.h"
#include "foundation/LoadSaveFOpen.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Stream.h"
#include "foundation/Support_Various.h"
#include "support/CaptureStdout.h"
#include "FileAreaFixture.h"

using file_area::FileAreaTest;

namespace {

// Maps name into the save area through a buffer first filled with 'x', so a mapping that left out
// its terminator would not pass by luck. On success the returned count must equal the text length;
// on a negative count the text must be empty.
std::string MapSave(const char* name, int* result = nullptr)
{
    char target[kMappedPathSize];
    memset(target, 'x', sizeof(target));
    const int n = MapSavePath(target, name);
    if (result != nullptr)
        *result = n;
    EXPECT_EQ(n < 0 ? 0u : static_cast<size_t>(n), strlen(target));
    return target;
}

// The same check for the bundle mapping: on success the count is the text length, and on a
// negative count the buffer still holds an empty string.
std::string MapBundle(const char* name, int* result = nullptr)
{
    char target[kMappedPathSize];
    memset(target, 'x', sizeof(target));
    const int n = MapBundlePath(target, name);
    if (result != nullptr)
        *result = n;
    EXPECT_EQ(n < 0 ? 0u : static_cast<size_t>(n), strlen(target));
    return target;
}

// The Path_ helpers return heap text owned by the caller; this copies it and frees it with
// KILN_FREE, so each table row leaves nothing allocated.
std::string TakeText(char* text)
{
    std::string s = text;
    KILN_FREE(text);
    return s;
}

}  // namespace

TEST_F(FileAreaTest, SaveRootComesFromHomeAndGameName)
{
    CaptureStdout capture;
    // The root is built from HOME, then /.config/, the game name and a doubled separator, and the
    // directory is created along the way; the capture records the SavePrePend line it prints.
    const std::string root = GetSaveDirectory();
    const std::string printed = capture.Finish();
    EXPECT_EQ(root, home_ + "/.config/TestGame//");
    EXPECT_TRUE(DirectoryExists(root.c_str()));
    EXPECT_NE(printed.find("SavePrePend " + root + " \n"), std::string::npos) << printed;
    // Both sides are pointers, so this compares addresses: a second call must hand back the same
    // stored buffer, not a new one.
    EXPECT_EQ(GetSaveDirectory(), GetSaveDirectory()) << "built once and kept";

    // Drops the stored root so the next call builds it again; without this, the changes to HOME
    // and to the game-name source below would never be seen.
    SaveArea_ResetRoot();
    unsetenv("HOME");
    // No HOME, an empty game name and a null name source each give an empty root rather than some
    // other path.
    EXPECT_STREQ(GetSaveDirectory(), "");
    setenv("HOME", home_.c_str(), 1);
    SaveArea_SetGameNameSource([] { return ""; });
    EXPECT_STREQ(GetSaveDirectory(), "");
    SaveArea_SetGameNameSource(nullptr);
    EXPECT_STREQ(GetSaveDirectory(), "");
}

TEST_F(FileAreaTest, MapSavePathLowersAsciiAndTurnsBackslashes)
{
    const std::string root = GetSaveDirectory();
    struct Row {
        const char* what;
        std::string name;
        std::string mapped;
    };
    // Only ASCII capitals are lowered and backslashes turned; a leading assets/ or the root's own
    // text is dropped before the root is put in front. Bytes above 0x7F pass as they are, even a
    // lone lead byte at the end, and runs of dots that are not exactly .. count as ordinary names.
    const Row rows[] = {
        {"backslash and upper case", "Saves\\Game1.DAT", root + "saves/game1.dat"},
        {"working directory prefix", "assets/Data.txt", root + "data.txt"},
        {"save-area root prefix", root + "Sub\\X.TXT", root + "sub/x.txt"},
        {"Latin-1 letters untouched", "\xC3\x84rger/\xC3\x9C" "BER.TXT", root + "\xC3\x84rger/\xC3\x9C" "ber.txt"},
        {"Greek capital untouched", "\xCE\xA9MEGA.TXT", root + "\xCE\xA9mega.txt"},
        {"dotted capital I untouched", "\xC4\xB0X.TXT", root + "\xC4\xB0x.txt"},
        {"cut multi-byte tail", "A\xF0", root + "a\xF0"},
        {"dots that are no parent", "...\\..x/x..", root + ".../..x/x.."},
    };
    for (const Row& row : rows)
        EXPECT_EQ(MapSave(row.name.c_str()), row.mapped) << row.what;

    // A null name is refused with -1 and an empty target.
    int result = 0;
    EXPECT_EQ(MapSave(nullptr, &result), "");
    EXPECT_EQ(result, -1);
}

TEST_F(FileAreaTest, MapBundlePathLowersAndStripsWorkingDirectory)
{
    struct Row {
        const char* name;
        const char* mapped;
    };
    // Bundle names are lowered, have backslashes turned and get the bundle root assets/ in front;
    // a name that already starts with assets/ does not get a second one.
    const Row rows[] = {
        {"Data\\Level1.JSON", "assets/data/level1.json"},
        {"assets/Sprites/A.PNG", "assets/sprites/a.png"},
        {"\xCE\xA9/B.OGG", "assets/\xCE\xA9/b.ogg"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(MapBundle(row.name), row.mapped) << row.name;
    int result = 0;
    EXPECT_EQ(MapBundle(nullptr, &result), "");
    EXPECT_EQ(result, -1);
}

TEST_F(FileAreaTest, SandboxRefusesNamesThatLeaveTheirArea)
{
    const std::string root = GetSaveDirectory();
    const std::string outside = base_ + "/outside";
    Put(outside + "/secret.txt", "secret");
    // Links inside both areas that point out of them, a dangling one, and one
    // that stays inside.
    std::filesystem::create_directories(SavePath("real"));
    // The links: out leads to a directory outside, dangling names a not-yet-existing file outside,
    // alias leads to a directory inside the save area, and the bundle gets its own out link.
    ASSERT_EQ(symlink(outside.c_str(), SavePath("out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/made-by-game.txt").c_str(), SavePath("dangling").c_str()), 0);
    ASSERT_EQ(symlink(SavePath("real").c_str(), SavePath("alias").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), BundlePath("out").c_str()), 0);

    struct Row {
        const char* what;
        std::string name;
    };
    // Each of these must fail at every step: the mapping gives -1 with empty text and the write is
    // refused. This holds whether the name climbs with .., starts at the file system root with
    // either separator, or passes a link that leaves the area or leads nowhere.
    const Row saveRefused[] = {
        {"parent", "../x.txt"},
        {"parent deeper", "saves/../../x.txt"},
        {"parent with backslashes", "..\\..\\x.txt"},
        {"parent after working directory", "assets/../x.txt"},
        {"parent after save root", root + "../x.txt"},
        {"absolute", "/tmp/x"},
        {"absolute with backslash", "\\tmp\\x"},
        {"link out of the area", "out/secret.txt"},
        {"dangling link", "dangling"},
        {"through dangling link", "dangling/x"},
    };
    for (const Row& row : saveRefused) {
        int result = 0;
        EXPECT_EQ(MapSave(row.name.c_str(), &result), "") << row.what;
        EXPECT_EQ(result, -1) << row.what;
        EXPECT_FALSE(SaveArea_WriteFile(row.name.c_str(), "x", 1)) << row.what;
    }
    // Writing through the dangling link must not create its target, and the file behind the out
    // link keeps its text.
    EXPECT_FALSE(Exists(outside + "/made-by-game.txt"));
    EXPECT_EQ(Get(outside + "/secret.txt"), "secret");
    EXPECT_FALSE(SaveArea_FileExists("out/secret.txt"));

    // assets//etc/passwd becomes the absolute /etc/passwd once the working-directory prefix is
    // cut, so it is refused like a plain absolute name.
    const Row bundleRefused[] = {
        {"parent", "../secret.txt"},
        {"parent deeper", "a/../../../outside/secret.txt"},
        {"absolute", "/etc/passwd"},
        {"absolute after working directory", "assets//etc/passwd"},
        {"link out of the bundle", "out/secret.txt"},
    };
    for (const Row& row : bundleRefused) {
        int result = 0;
        EXPECT_EQ(MapBundle(row.name.c_str(), &result), "") << row.what;
        EXPECT_EQ(result, -1) << row.what;
    }
    EXPECT_FALSE(Bundle_FileExists("out/secret.txt"));
    // A read through a refused name gives a null buffer, not the file behind the link.
    EXPECT_EQ(Bundle_ReadFile("out/secret.txt", nullptr), nullptr);

    // A link that stays inside the save area is fine to read through; a
    // write never passes a link (below).
    Put(SavePath("real/in.txt"), "in");
    // alias resolves to real inside the save area, so the existence check follows it; the write
    // test further down shows that writes through such links still fail.
    EXPECT_TRUE(SaveArea_FileExists("alias/in.txt"));
}

TEST_F(FileAreaTest, LiftedSandboxLetsNamesThroughAsThePartsMapThem)
{
    const std::string root = GetSaveDirectory();
    // With the sandbox off nothing is refused, but mapping still runs. /tmp/X and ..\Up.txt come
    // back with separators turned and their case kept, while assets/A.TXT is still cut and lowered
    // under the root. Bundle names are lowered and prefixed even when they are absolute or climb.
    FileSandbox_SetDisabled(true);
    EXPECT_EQ(MapSave("/tmp/X"), "/tmp/X");
    EXPECT_EQ(MapSave("..\\Up.txt"), "../Up.txt");
    EXPECT_EQ(MapSave("assets/A.TXT"), root + "a.txt");
    EXPECT_EQ(MapBundle("/etc/X"), "assets//etc/x");
    EXPECT_EQ(MapBundle("../Y"), "assets/../y");

    const std::string outside = base_ + "/free.txt";
    // The write lands at the absolute name, outside the save area.
    EXPECT_TRUE(SaveArea_WriteFile(outside.c_str(), "free", 4));
    EXPECT_EQ(Get(outside), "free");
    // Still only regular files: a device is never opened.
    EXPECT_FALSE(SaveArea_WriteFile("/dev/null", "x", 1));
}

TEST_F(FileAreaTest, NamesPickedInASaveDialogPassUnchanged)
{
    // Called for its effect of building and creating the save root; the value is not used.
    GetSaveDirectory();
    const std::string picked = base_ + "/Picked/Out.TXT";
    // The write list holds an exact entry (false) and a folder entry (true); names that match
    // either come back unmapped, neither lowered nor put under the root.
    PathList_Add(&SandboxWriteList, picked.c_str(), false);
    const std::string folder = base_ + "/Slots/";
    PathList_Add(&SandboxWriteList, folder.c_str(), true);

    EXPECT_EQ(MapSave(picked.c_str()), picked);
    const std::string otherCase = base_ + "/picked/out.txt";
    EXPECT_EQ(MapSave(otherCase.c_str()), otherCase) << "exact entries ignore case";
    const std::string inFolder = base_ + "/Slots/Slot1.SAV";
    EXPECT_EQ(MapSave(inFolder.c_str()), inFolder);
    const std::string folderOtherCase = base_ + "/slots/Slot1.SAV";
    // The folder entry matches by case-sensitive prefix, so the lowered folder name matches
    // nothing and, being absolute, is refused.
    EXPECT_EQ(MapSave(folderOtherCase.c_str()), "") << "prefix entries keep case";

    // A name the list allows is also writable at its own path.
    EXPECT_TRUE(SaveArea_WriteFile(inFolder.c_str(), "slot", 4));
    EXPECT_EQ(Get(inFolder), "slot");
}

TEST(PathListTest, PrefixEntriesKeepCaseExactEntriesIgnoreIt)
{
    PathList list;
    PathList_Add(&list, "/games/Saves/", true);
    PathList_Add(&list, "/home/u/Notes.TXT", false);
    struct Row {
        const char* name;
        bool matches;
        bool matchesPrefix;
    };
    // Matches covers both kinds of entry, MatchesPrefix only folder entries. A folder entry needs
    // its full text, trailing separator included, at the start of the name in the same case. An
    // exact entry needs the whole name in any case, and the empty name matches neither.
    const Row rows[] = {
        {"/games/Saves/one.sav", true, true},
        {"/games/saves/one.sav", false, false},
        {"/games/Saves", false, false},
        {"/home/u/notes.txt", true, false},
        {"/HOME/U/NOTES.TXT", true, false},
        {"/home/u/notes.txt.bak", false, false},
        {"", false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PathList_Matches(&list, row.name), row.matches) << row.name;
        EXPECT_EQ(PathList_MatchesPrefix(&list, row.name), row.matchesPrefix) << row.name;
    }
    // PathList_Add puts each new entry at the head, so the last one added comes first.
    EXPECT_STREQ(list.head->name, "/home/u/Notes.TXT") << "new entries go to the head";
    // Each entry and its name are freed with KILN_FREE; next is read before its entry is freed.
    for (PathListEntry* e = list.head; e != nullptr;) {
        PathListEntry* next = e->next;
        KILN_FREE(e->name);
        KILN_FREE(e);
        e = next;
    }
}

TEST_F(FileAreaTest, MappingsThatDoNotFitAreRefused)
{
    const std::string root = GetSaveDirectory();
    // The area holds kMappedPathSize bytes with the NUL: the longest mapping
    // is one byte shorter. Short components, so the file system takes them.
    const size_t room = kMappedPathSize - 1 - root.size();
    // room is what is left for the name after the root and the terminator.
    std::string fits;
    // Short a/ components fill the room, then b pads the rest. With room 7 the loop stops at
    // a/a/a/ (6 + 2 is not below 7) and one b follows, giving a/a/a/b.
    while (fits.size() + 2 < room)
        fits += "a/";
    fits.append(room - fits.size(), 'b');
    ASSERT_EQ(fits.size(), room);
    int result = 0;
    EXPECT_EQ(MapSave(fits.c_str(), &result), root + fits);
    // The returned count leaves out the terminator, so the longest mapping returns kMappedPathSize
    // - 1.
    EXPECT_EQ(result, static_cast<int>(kMappedPathSize - 1));
    const std::string overByOne = fits + "b";
    EXPECT_EQ(MapSave(overByOne.c_str(), &result), "");
    EXPECT_EQ(result, -1);

    // A 100000-byte name is refused by every entry point, and the length check still holds with
    // the sandbox lifted.
    const std::string huge(100000, 'B');
    EXPECT_EQ(MapSave(huge.c_str(), &result), "");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(MapBundle(huge.c_str(), &result), "");
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(SaveArea_WriteFile(huge.c_str(), "x", 1));
    EXPECT_FALSE(SaveArea_FileExists(huge.c_str()));
    EXPECT_EQ(SaveArea_ReadFile(huge.c_str(), nullptr), nullptr);
    FileSandbox_SetDisabled(true);
    EXPECT_EQ(MapSave(huge.c_str(), &result), "");
    EXPECT_EQ(MapBundle(huge.c_str(), &result), "");
    EXPECT_EQ(result, -1);
}

TEST_F(FileAreaTest, ReadWholeFileGivesBytesSizeAndATerminator)
{
    // The embedded NUL and the CR LF come back byte for byte, and one extra NUL follows the data,
    // outside the reported size.
    const std::string bytes("a\0b\r\nc", 6);
    Put(run_ + "/plain.bin", bytes);
    int64_t size = -1;
    // Relative names resolve against run_, the working directory the fixture sets up, as the Put
    // paths show.
    uint8_t* data = ReadWholeFile("plain.bin", &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 6), bytes);
    EXPECT_EQ(data[6], 0);
    KILN_FREE(data);

    // An empty file still gives a buffer, holding only the terminator, with size 0.
    Put(run_ + "/empty.bin", "");
    data = ReadWholeFile("empty.bin", &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(data[0], 0);
    KILN_FREE(data);

    // Missing files, directories and FIFOs (which would block) give nothing.
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    // Each failure gives a null buffer and resets size to 0 rather than leaving it at -1.
    for (const char* path : {"missing.bin", "assets", "pipe"}) {
        size = -1;
        EXPECT_EQ(ReadWholeFile(path, &size), nullptr) << path;
        EXPECT_EQ(size, 0) << path;
    }
    EXPECT_EQ(ReadWholeFile(nullptr, &size), nullptr);
}

TEST_F(FileAreaTest, ReadWholeFileKeepsSizesAbove4GiB)
{
    // A sparse file 5 bytes past 4 GiB: a 32-bit size would read 5 bytes.
    const int64_t size = (int64_t{1} << 32) + 5;
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    // The skip requires about 10 GiB of available physical memory, since the whole file is read
    // into one buffer of more than 4 GiB.
    if (pages <= 0 || static_cast<double>(pages) * pageSize < 10.0 * (1 << 30))
        GTEST_SKIP() << "needs about 10 GiB of free memory";
    {
        FILE* f = fopen("big.bin", "wb");
        ASSERT_NE(f, nullptr);
        // Seeking past the end and writing only the last five bytes leaves a hole that reads as
        // zeros, so data[0] is 0 and only the tail holds text.
        ASSERT_EQ(fseeko(f, size - 5, SEEK_SET), 0);
        ASSERT_EQ(fwrite("tail!", 1, 5, f), 5u);
        ASSERT_EQ(fclose(f), 0);
    }
    int64_t got = 0;
    uint8_t* data = ReadWholeFile("big.bin", &got);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(got, size);
    EXPECT_EQ(memcmp(data + size - 5, "tail!", 5), 0);
    EXPECT_EQ(data[0], 0);
    // The terminator sits at index size, past 4 GiB.
    EXPECT_EQ(data[size], 0);
    KILN_FREE(data);
    unlink("big.bin");
}

TEST_F(FileAreaTest, WritesLandInTheSaveAreaWithTheirDirectories)
{
    // Backslashes are turned and capitals lowered before the parent directories saves/slot1 are
    // made. The existence check maps its name the same way, so SLOT1 finds the file, while the
    // bundle check does not look in the save area.
    EXPECT_TRUE(SaveArea_WriteFile("Saves\\Slot1\\Game.DAT", "data", 4));
    EXPECT_EQ(Get(SavePath("saves/slot1/game.dat")), "data");
    EXPECT_TRUE(SaveArea_FileExists("saves/SLOT1/game.dat"));
    EXPECT_FALSE(Bundle_FileExists("saves/slot1/game.dat"));

    // A null buffer is allowed only with length 0, and then makes an empty file; a null buffer
    // with a length, a negative length or a null name is refused.
    EXPECT_TRUE(SaveArea_WriteFile("empty.txt", nullptr, 0));
    EXPECT_TRUE(Exists(SavePath("empty.txt")));
    EXPECT_FALSE(SaveArea_WriteFile("bad.txt", nullptr, 3));
    EXPECT_FALSE(SaveArea_WriteFile("bad.txt", "x", -1));
    EXPECT_FALSE(SaveArea_WriteFile(nullptr, "x", 1));

    // A directory that cannot be made (a file stands in its place).
    Put(SavePath("file.txt"), "f");
    // file.txt is a regular file, so the directory file.txt cannot be made and the write fails.
    EXPECT_FALSE(SaveArea_WriteFile("file.txt/inner.txt", "x", 1));
    // The save area removed while the game runs is made again.
    std::filesystem::remove_all(home_ + "/.config");
    EXPECT_TRUE(SaveArea_WriteFile("again.txt", "again", 5));
    EXPECT_EQ(Get(SavePath("again.txt")), "again");
}

// Every writer into the save area takes the one path that replaces a
// regular file whole: what else stands at the name (a FIFO, whose open for
// writing would wait for a reader for ever, a directory, a link even to a
// place inside the area) makes the write fail at once and stays as it was,
// and no temporary file is left behind.
TEST_F(FileAreaTest, WritesReplaceOnlyRegularFilesAndLeaveOtherThingsAlone)
{
    // The default action of SIGALRM ends the process, so a write blocked on the FIFO stops the run
    // after 60 seconds instead of hanging.
    alarm(60);  // a write that blocks ends the test program instead of CI
    GetSaveDirectory();
    Put(SavePath("real/kept.txt"), "kept");
    ASSERT_EQ(symlink(SavePath("real").c_str(), SavePath("alias").c_str()), 0);
    // lstat reports on the name itself without following a link, so these helpers see what
    // actually stands at the name.
    auto isFifo = [this](const char* name) {
        struct stat st;
        return lstat(SavePath(name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    };
    auto isLink = [this](const char* name) {
        struct stat st;
        return lstat(SavePath(name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    };
    struct Obstacle {
        const char* what;
        const char* name;
        std::function<void()> plant;
        std::function<bool()> intact;
    };
    // Each obstacle is planted, every writer is tried on it, and then it is checked unchanged. The
    // last one plants nothing: the alias link made above already leads into real, and a write
    // through it must not create real/slot.sav.
    const Obstacle obstacles[] = {
        {"a FIFO", "slot.sav", [&] { ASSERT_EQ(mkfifo(SavePath("slot.sav").c_str(), 0600), 0); },
         [&] { return isFifo("slot.sav"); }},
        {"a directory", "slot.sav", [&] { Put(SavePath("slot.sav/inner"), "inner"); },
         [&] { return Get(SavePath("slot.sav/inner")) == "inner"; }},
        {"a link to a file inside",
         "slot.sav", [&] { ASSERT_EQ(symlink(SavePath("real/kept.txt").c_str(), SavePath("slot.sav").c_str()), 0); },
         [&] { return isLink("slot.sav") && Get(SavePath("real/kept.txt")) == "kept"; }},
        {"a link to a directory inside", "alias/slot.sav", [] {},
         [&] { return !Exists(SavePath("real/slot.sav")) && isLink("alias"); }},
    };
    struct Writer {
        const char* what;
        std::function<bool(const char*)> write;
    };
    const Writer writers[] = {
        {"whole file", [](const char* name) { return SaveArea_WriteFile(name, "new", 3); }},
        {"confined", [](const char* name) { return SaveArea_WriteFileConfined(name, "new", 3); }},
        {"INI text", [](const char* name) { return IniFile::WriteText(name, "new", 3); }},
        {"file handle",
         [](const char* name) {
             // Open, write and close must all succeed; short-circuit evaluation skips the write
             // and the close when the open returns null.
             FileHandle* h = OpenFileHandle(name, "w");
             return h != nullptr && WriteFileHandleText(h, "new") == 3 && CloseFileHandle(h);
         }},
    };
    // slot.sav is removed after each obstacle so the next can be planted; for a link, remove_all
    // takes the link and not its target.
    for (const Obstacle& o : obstacles) {
        SCOPED_TRACE(o.what);
        o.plant();
        for (const Writer& w : writers)
            EXPECT_FALSE(w.write(o.name)) << w.what;
        EXPECT_TRUE(o.intact());
        std::filesystem::remove_all(SavePath("slot.sav"));
    }
    // A name starting with .kiln-write would be a temporary left behind by a failed write; rfind
    // at position 0 returns 0 only when the name starts with that prefix.
    for (const std::string& dir : {SavePath(""), SavePath("real")})
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            EXPECT_NE(entry.path().filename().string().rfind(".kiln-write", 0), 0u) << entry.path();
    // Cancels the pending alarm once every write has returned.
    alarm(0);
}

namespace {

// A write(2) onto a disk with room for 16 bytes a file.
long FullAt16Bytes(int fd, const void* bytes, size_t count)
{
    // The file's current size decides the result: at 16 bytes or more the call fails with ENOSPC,
    // and below that at most 16 - size bytes are written. From size 10, a request of 100 writes 6
    // and the next call fails, so the writer sees a short write before the error.
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size >= 16) {
        errno = ENOSPC;
        return -1;
    }
    return write(fd, bytes, std::min<size_t>(count, size_t(16 - st.st_size)));
}

// Runs the check in a child with a 64 KiB tmpfs mounted on path in a mount
// namespace of its own (gone with the child). False when this machine lets
// no test mount one.
bool WithSmallTmpfs(const std::string& path, const std::function<bool()>& check, bool* passed)
{
    // The mount is made in a forked child so it never reaches the test process.
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // The child gets a mount namespace of its own, with / made recursively private so the
        // tmpfs does not spread back to the parent's mounts. Any failure exits with 77, which the
        // parent reads as no tmpfs.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(77);
        // _exit skips atexit handlers and the flush of stdio buffers copied from the parent.
        // check's result becomes the exit code, so check must report through its return value, not
        // through EXPECT macros.
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal or exiting with 77 counts as not run, and passed is left
    // untouched.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 77)
        return false;
    *passed = WEXITSTATUS(status) == 0;
    return true;
}

}  // namespace

// A disk that fills up in the middle of a save: the write fails and the
// save that was there is whole. On a real full file system where the
// machine lets the test mount one, else through the writer's seam.
TEST_F(FileAreaTest, AFullDiskFailsTheWriteAndKeepsTheOldSave)
{
    GetSaveDirectory();
    const std::vector<char> big(256 * 1024, 'n');
    // The 8-byte old save goes in, the 256 KiB write must fail, the old text must remain, and the
    // directory must hold exactly one entry, slot.sav, with no temporary left. In the child the
    // tmpfs covers the save root, so it starts empty.
    auto fails = [&] {
        return SaveArea_WriteFile("slot.sav", "old save", 8) &&
               !SaveArea_WriteFile("slot.sav", big.data(), int64_t(big.size())) &&
               Get(SavePath("slot.sav")) == "old save" &&
               std::distance(std::filesystem::directory_iterator(SavePath("")),
                             std::filesystem::directory_iterator()) == 1;
    };
    bool passed = false;
    if (WithSmallTmpfs(SavePath(""), fails, &passed)) {
        EXPECT_TRUE(passed) << "on a full tmpfs";
    } else {
        // The fallback swaps the writer's write call for FullAt16Bytes, which lets the 8-byte save
        // through but stops the big one at 16 bytes; the seam is reset afterwards.
        SaveArea_SetWriteForTests(FullAt16Bytes);
        EXPECT_TRUE(fails()) << "with the disk filling at 16 bytes";
        SaveArea_SetWriteForTests(nullptr);
    }
    // With room the save is replaced whole.
    EXPECT_TRUE(SaveArea_WriteFile("slot.sav", big.data(), int64_t(big.size())));
    EXPECT_EQ(Get(SavePath("slot.sav")), std::string(big.begin(), big.end()));
}

TEST_F(FileAreaTest, CreateDirectoryRecursiveMakesMissingParents)
{
    struct Row {
        const char* what;
        std::string path;
        bool result;
        std::string after;  // the text once the call has cut it
    };
    const std::string deep = base_ + "/made/a/b/c";
    // Trailing slashes and a trailing backslash are cut from the text, and missing parents are
    // made. A separator-free name that does not exist fails, as does a path with a file standing
    // where a parent should be.
    const Row rows[] = {
        {"deep with trailing separators", deep + "//", true, deep},
        {"already there", run_ + "/assets/", true, run_ + "/assets"},
        {"backslash cut too", base_ + "/made/d\\", true, base_ + "/made/d"},
        {"short path", "ab", true, "ab"},
        {"empty", "", false, ""},
        {"no separator and missing", "newdir", false, "newdir"},
        {"parent is a file", run_ + "/plain/x", false, run_ + "/plain/x"},
    };
    Put(run_ + "/plain", "file");
    for (const Row& row : rows) {
        // The call writes into its argument, so each row gets its own NUL-terminated copy.
        std::vector<char> text(row.path.begin(), row.path.end());
        text.push_back('\0');
        EXPECT_EQ(CreateDirectoryRecursive(text.data()), row.result) << row.what;
        EXPECT_EQ(std::string(text.data()), row.after) << row.what;
    }
    EXPECT_TRUE(DirectoryExists(deep.c_str()));
    EXPECT_FALSE(DirectoryExists("newdir"));
    EXPECT_FALSE(CreateDirectoryRecursive(nullptr));
    EXPECT_FALSE(DirectoryExists(nullptr));
}

TEST(PathTest, FileNameExtensionAndDrive)
{
    struct Row {
        const char* name;
        const char* fileName;
        const char* extension;
    };
    // The file name is the text after the last / or \, and is empty after a trailing separator.
    // The extension runs from the last dot, so c.tar.gz gives .gz, and is empty without a dot.
    // Path_Drive gives each of these names back whole.
    const Row rows[] = {
        {"a/b/c.txt", "c.txt", ".txt"},
        {"a\\b\\c.tar.gz", "c.tar.gz", ".gz"},
        {"plain", "plain", ""},
        {"dir/", "", ""},
        {"d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC.png", "\xE2\x82\xAC.png", ".png"},
        {"", "", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(TakeText(Path_FileName(row.name)), row.fileName) << row.name;
        EXPECT_EQ(TakeText(Path_Extension(row.name)), row.extension) << row.name;
        EXPECT_EQ(TakeText(Path_Drive(row.name)), row.name) << row.name;
    }
}

TEST_F(FileAreaTest, BundleReadWithCallbackLendsTheBundleBytes)
{
    Put(BundlePath("level.json"), "{}");
    Put(SavePath("saved.json"), "[]");
    struct Seen {
        bool called = false;
        std::string bytes;
        bool null = false;
        int64_t size = -1;
    };
    // The callback copies the lent bytes while it runs and records a null pointer without reading
    // it.
    auto callback = [](const uint8_t* data, int64_t size, void* user) {
        auto* seen = static_cast<Seen*>(user);
        seen->called = true;
        seen->null = data == nullptr;
        seen->size = size;
        if (data != nullptr)
            seen->bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    };
    Seen seen;
    // The name is mapped first, so Level.JSON finds level.json in the bundle.
    EXPECT_TRUE(Bundle_ReadWithCallback("Level.JSON", callback, &seen));
    EXPECT_TRUE(seen.called);
    EXPECT_EQ(seen.bytes, "{}");

    Seen missing;
    // A file that exists only in the save area is not found: the call still returns true, and the
    // callback gets a null pointer with size 0.
    EXPECT_TRUE(Bundle_ReadWithCallback("saved.json", callback, &missing)) << "the bundle only";
    EXPECT_TRUE(missing.called);
    EXPECT_TRUE(missing.null);
    EXPECT_EQ(missing.size, 0);

    Seen none;
    // A null name or a null callback returns false without calling the callback.
    EXPECT_FALSE(Bundle_ReadWithCallback(nullptr, callback, &none));
    EXPECT_FALSE(Bundle_ReadWithCallback("level.json", nullptr, &none));
    EXPECT_FALSE(none.called);
}

namespace {

// A CSV grid sink that records cells in a static table, which the plain function pointers in
// kCsvCapture can reach. Create sizes the table height rows by width columns and returns a fixed
// non-negative id. Set stores text at [row][column], and Destroy empties the table.
struct CsvCapture {
    static inline std::vector<std::vector<std::string>> cells;
    static int Create(int width, int height)
    {
        cells.assign(static_cast<size_t>(height), std::vector<std::string>(static_cast<size_t>(width)));
        return 7;
    }
    static bool Set(int, int column, int row, const char* text)
    {
        cells[static_cast<size_t>(row)][static_cast<size_t>(column)] = text;
        return true;
    }
    static void Destroy(int) { cells.clear(); }
};
const CsvGridSink kCsvCapture = {CsvCapture::Create, CsvCapture::Set, CsvCapture::Destroy};

}  // namespace

// Which area each reader takes when both hold a file of the same name, and
// that each falls back to the other area.
TEST_F(FileAreaTest, EachReaderTriesTheAreasInItsOrder)
{
    // LoadSave_Init runs first and the capture sink is installed; the sink is cleared again at the
    // end.
    LoadSave_Init();
    CSV_SetGridSink(&kCsvCapture);
    Put(BundlePath("both.txt"), "bundle");
    Put(SavePath("both.txt"), "save");
    Put(BundlePath("bundleonly.txt"), "bundle");
    Put(SavePath("saveonly.txt"), "save");

    auto viaHandle = [](const char* name) {
        FileHandle* h = OpenFileHandle(name, "r");
        if (h == nullptr)
            return std::string("<none>");
        std::string s(reinterpret_cast<const char*>(h->buffer->Data()), static_cast<size_t>(h->buffer->Size()));
        CloseFileHandle(h);
        return s;
    };
    auto viaStream = [](const char* name) {
        CStream stream;
        // The load result is not checked, and a missing name would give empty text, so only names
        // that exist are read this way.
        stream.LoadFile(name, 0);
        return std::string(reinterpret_cast<const char*>(stream.GetData()), static_cast<size_t>(stream.GetSize()));
    };
    auto viaCsv = [](const char* name) {
        CsvCapture::cells.clear();
        const int grid = CSV_Load(name);
        return grid < 0 || CsvCapture::cells.empty() ? std::string("<none>") : CsvCapture::cells[0][0];
    };
    auto viaIni = [](const char* name) {
        // The same file as an INI text: "[s]\nk=<area>".
        IniFile ini;
        ini.Init();
        const bool ok = ini.Open(name, true);
        std::string value = ok ? ini.ReadString("s", "k", "<no key>") : "<none>";
        ini.Destroy();
        return value;
    };

    // File handles take the bundle first; the stream, CSV and INI readers take the save area
    // first. Each reader falls back to the other area when its first choice has no such file.
    EXPECT_EQ(viaHandle("both.txt"), "bundle") << "file handles: bundle first";
    EXPECT_EQ(viaStream("both.txt"), "save");
    EXPECT_EQ(viaCsv("both.txt"), "save");
    EXPECT_EQ(viaHandle("saveonly.txt"), "save");
    EXPECT_EQ(viaStream("bundleonly.txt"), "bundle");
    EXPECT_EQ(viaCsv("bundleonly.txt"), "bundle");
    EXPECT_EQ(viaHandle("none.txt"), "<none>");
    EXPECT_EQ(viaCsv("none.txt"), "<none>");

    Put(BundlePath("both.ini"), "[s]\nk=bundle\n");
    Put(SavePath("both.ini"), "[s]\nk=save\n");
    Put(BundlePath("bundleonly.ini"), "[s]\nk=bundle\n");
    EXPECT_EQ(viaIni("both.ini"), "save");
    EXPECT_EQ(viaIni("bundleonly.ini"), "bundle");
    EXPECT_EQ(viaIni("none.ini"), "<none>");
    CSV_SetGridSink(nullptr);
}

namespace {

// A game given by path makes the working directory the bundle: names map
// below "./", the scripts' "assets/" prefix still names the bundle, and the
// sandbox keeps names inside it.
TEST_F(FileAreaTest, TheBundleCanBeTheWorkingDirectory)
{
    Bundle_SetRoot("./");
    Put(run_ + "/level.json", "{}");
    // The name is lowered and put under ./, and an assets/ prefix is cut before ./ is added, so
    // both spellings give one path.
    EXPECT_EQ(MapBundle("Level.JSON"), "./level.json");
    EXPECT_EQ(MapBundle("assets/level.json"), "./level.json");
    EXPECT_TRUE(Bundle_FileExists("level.json"));
    int result = 0;
    EXPECT_EQ(MapBundle("../outside.txt", &result), "");
    EXPECT_EQ(result, -1);
    // A null root restores the default assets/, which the next mapping confirms.
    Bundle_SetRoot(nullptr);
    EXPECT_STREQ(Bundle_Root(), "assets/");
    EXPECT_EQ(MapBundle("level.json"), "assets/level.json");
}

} // namespace
