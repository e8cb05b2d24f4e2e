// Linux flavour of the bundle and save-area files.
#include "foundation/LoadSave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Stream.h"
#include "foundation/Support_Text.h"
#include "foundation/Support_Various.h"

PathList SandboxReadList;
PathList SandboxWriteList;

namespace {

constexpr size_t kBundleRootLength = sizeof(kBundleRoot) - 1;
constexpr size_t kReadBufferSize = 32768;

char* g_SaveRoot = nullptr;  // cached once built; null until then
char* g_BundleDir = nullptr;  // the bundle on disk when not "assets/"
GameNameSource g_GameNameSource = nullptr;
bool g_SandboxDisabled = false;

bool StartsWith(const char* text, const char* prefix, size_t prefixLength)
{
    return strncmp(text, prefix, prefixLength) == 0;
}

// Appends text to the target at *length, lower-casing ASCII letters only:
// bytes of multi-byte characters pass unchanged, so no code point above 127
// ever reaches a locale's case table. False when it does not fit.
bool AppendLower(char* target, size_t* length, const char* text)
{
    size_t n = *length;
    for (const char* p = text; *p != '\0'; ++p) {
        if (n + 1 >= kMappedPathSize)
            return false;
        char c = *p;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        target[n++] = c;
    }
    target[n] = '\0';
    *length = n;
    return true;
}

bool AppendExact(char* target, size_t* length, const char* text)
{
    const size_t add = strlen(text);
    if (*length + add >= kMappedPathSize)
        return false;
    memcpy(target + *length, text, add + 1);
    *length += add;
    return true;
}

void Backslashes(char* target)
{
    for (char* p = target; *p != '\0'; ++p) {
        if (*p == '\\')
            *p = '/';
    }
}

int Refuse(char* target)
{
    target[0] = '\0';
    return -1;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool HasParentComponent(const char* name)
{
    const char* p = name;
    while (*p != '\0') {
        const char* start = p;
        while (*p != '\0' && !IsSeparator(*p))
            ++p;
        if (p - start == 2 && start[0] == '.' && start[1] == '.')
            return true;
        if (*p != '\0')
            ++p;
    }
    return false;
}

// True when the path, once every existing part of it is resolved (symbolic
// links included), lies inside root. The part that does not exist yet is
// plain names (".." was refused before), so resolving the deepest existing
// ancestor decides. A part that exists but cannot be resolved (a dangling
// link, which a later open would follow) is refused.
bool ResolvesInside(const char* path, const char* root)
{
    char rootReal[PATH_MAX];
    if (realpath(root, rootReal) == nullptr)
        return false;
    const size_t rootLength = strlen(rootReal);

    char probe[kMappedPathSize];
    snprintf(probe, sizeof(probe), "%s", path);
    for (;;) {
        char real[PATH_MAX];
        const char* candidate = probe[0] == '\0' ? "." : probe;
        if (realpath(candidate, real) != nullptr) {
            if (strncmp(real, rootReal, rootLength) != 0)
                return false;
            return real[rootLength] == '\0' || real[rootLength] == '/' || rootReal[rootLength - 1] == '/';
        }
        if (errno != ENOENT && errno != ENOTDIR)
            return false;
        struct stat st;
        if (lstat(candidate, &st) == 0)
            return false;
        size_t n = strlen(probe);
        while (n > 1 && probe[n - 1] == '/')
            probe[--n] = '\0';
        char* slash = strrchr(probe, '/');
        if (slash == nullptr) {
            if (probe[0] == '\0')
                return false;
            probe[0] = '\0';
        } else if (slash == probe) {
            probe[1] = '\0';
        } else {
            *slash = '\0';
        }
    }
}

bool IsRegularFile(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The byte stream's reader: save area first, then the bundle.
uint8_t* ReadGameFile(const char* name, int64_t* size)
{
    if (SaveArea_FileExists(name))
        return SaveArea_ReadFile(name, size);
    if (Bundle_FileExists(name))
        return Bundle_ReadFile(name, size);
    return nullptr;
}

// The file writer's write(2); tests put a failing one in its place.
SaveAreaWriteFunction g_WriteBytes = nullptr;

ssize_t WriteBytes(int fd, const void* bytes, size_t count)
{
    return g_WriteBytes != nullptr ? g_WriteBytes(fd, bytes, count) : write(fd, bytes, count);
}

// Puts the bytes under the name leaf of the directory: written whole to a
// new temporary file beside it, flushed to the disk, then renamed over the
// name, so a reader sees the old file or the new one, never half of one,
// and a failure leaves the old file as it was. The name must be free or a
// regular file the process may write; a FIFO, a device or a directory is
// refused without being opened (nothing blocks), and so is a link when
// confined. The rename replaces the name itself, so no link or hard link
// there can carry the bytes elsewhere.
bool ReplaceFile(int dir, const char* leaf, bool confined, const void* data, int64_t length)
{
    struct stat old;
    const bool hadOld = fstatat(dir, leaf, &old, confined ? AT_SYMLINK_NOFOLLOW : 0) == 0;
    if (!hadOld && errno != ENOENT)
        return false;
    if (hadOld && (!S_ISREG(old.st_mode) || faccessat(dir, leaf, W_OK, AT_EACCESS) != 0))
        return false;

    static std::atomic<uint32_t> serial{0};
    char temporary[64];
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        snprintf(temporary, sizeof(temporary), ".kiln-write-%ld-%u.tmp", static_cast<long>(getpid()),
                 serial.fetch_add(1));
        fd = openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    int64_t done = 0;
    while (done < length) {
        const ssize_t w = WriteBytes(fd, bytes + done, static_cast<size_t>(length - done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += w;
    }
    bool ok = done == length;
    if (ok && hadOld)
        fchmod(fd, old.st_mode & 07777);
    // Some file systems report a full disk only when the data is flushed.
    if (ok && fsync(fd) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    if (ok && renameat(dir, temporary, dir, leaf) != 0)
        ok = false;
    if (!ok)
        unlinkat(dir, temporary, 0);
    return ok;
}

// The one writer of files for the save area: path (changed in place) taken
// relative to the directory base.
bool WriteFileUnder(const char* base, char* path, bool confined, const void* data, int64_t length)
{
    const int start = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (start < 0)
        return false;
    const char* leaf = nullptr;
    const int dir = OpenParentDirectory(start, path, confined, true, &leaf);
    if (dir < 0)
        return false;
    const bool ok = ReplaceFile(dir, leaf, confined, data, length);
    close(dir);
    return ok;
}

}  // namespace

int OpenParentDirectory(int start, char* path, bool confined, bool create, const char** leaf)
{
    int dir = start;
    char* part = path;
    for (;;) {
        while (*part == '/')
            ++part;
        char* slash = strchr(part, '/');
        if (slash == nullptr)
            break;
        *slash = '\0';
        if (confined && strcmp(part, "..") == 0) {
            close(dir);
            return -1;
        }
        if (part[0] != '\0' && strcmp(part, ".") != 0) {
            if (create)
                mkdirat(dir, part, 0775);
            const int next = openat(dir, part, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (confined ? O_NOFOLLOW : 0));
            close(dir);
            if (next < 0)
                return -1;
            dir = next;
        }
        part = slash + 1;
    }
    if (part[0] == '\0' || strcmp(part, ".") == 0 || strcmp(part, "..") == 0) {
        close(dir);
        return -1;
    }
    *leaf = part;
    return dir;
}

uint8_t* LoadSave_ReadGameFile(const char* name, int64_t* size)
{
    return ReadGameFile(name, size);
}

void LoadSave_Init()
{
    Stream_SetFileReader(ReadGameFile);
}

void Bundle_SetRoot(const char* root)
{
    KILN_FREE(g_BundleDir);
    g_BundleDir = root != nullptr ? MemoryManager_StrDup(root) : nullptr;
}

const char* Bundle_Root()
{
    return g_BundleDir != nullptr ? g_BundleDir : kBundleRoot;
}

void SaveArea_SetGameNameSource(GameNameSource source)
{
    g_GameNameSource = source;
    SaveArea_ResetRoot();
}

void SaveArea_ResetRoot()
{
    KILN_FREE(g_SaveRoot);
    g_SaveRoot = nullptr;
}

const char* GetSaveDirectory()
{
    if (g_SaveRoot != nullptr)
        return g_SaveRoot;
    const char* home = getenv("HOME");
    const char* game = g_GameNameSource != nullptr ? g_GameNameSource() : nullptr;
    // Without a home or a name there is no save area yet; it is built on the
    // first call that has both.
    if (home == nullptr || game == nullptr || game[0] == '\0')
        return "";
    char root[kMappedPathSize];
    const int n = snprintf(root, sizeof(root), "%s/.config/%s//", home, game);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(root)) {
        g_pConsole->Output("Save area path too long\n");
        return "";
    }
    char made[kMappedPathSize];
    memcpy(made, root, static_cast<size_t>(n) + 1);
    CreateDirectoryRecursive(made);
    g_pConsole->Output("SavePrePend %s \n", root);
    g_SaveRoot = MemoryManager_StrDup(root);
    return g_SaveRoot;
}

void FileSandbox_SetDisabled(bool disabled)
{
    g_SandboxDisabled = disabled;
}

bool FileSandbox_IsDisabled()
{
    return g_SandboxDisabled;
}

void PathList_Add(PathList* list, const char* name, bool prefix)
{
    if (list == nullptr || name == nullptr)
        return;
    auto* entry = static_cast<PathListEntry*>(KILN_ALLOC(sizeof(PathListEntry), true));
    entry->name = MemoryManager_StrDup(name);
    entry->prefix = prefix;
    entry->next = list->head;
    list->head = entry;
}

static bool EntryMatches(const PathListEntry* entry, const char* name)
{
    if (entry->prefix) {
        const int64_t length = Utf8Length(entry->name);
        return Utf8CompareN(name, entry->name, static_cast<int>(length > INT_MAX ? INT_MAX : length)) == 0;
    }
    return Utf8CaseCompare(name, entry->name) == 0;
}

bool PathList_Matches(const PathList* list, const char* name)
{
    if (list == nullptr || name == nullptr)
        return false;
    for (const PathListEntry* e = list->head; e != nullptr; e = e->next) {
        if (EntryMatches(e, name))
            return true;
    }
    return false;
}

bool PathList_MatchesPrefix(const PathList* list, const char* name)
{
    if (list == nullptr || name == nullptr)
        return false;
    for (const PathListEntry* e = list->head; e != nullptr; e = e->next) {
        if (e->prefix && EntryMatches(e, name))
            return true;
    }
    return false;
}

// MapSavePath, also telling whether the name was passed through unchanged
// (the sandbox lifted, or a name picked in a save dialog).
static int MapSave(char* target, const char* name, bool* passedThrough)
{
    *passedThrough = false;
    if (target == nullptr)
        return -1;
    if (name == nullptr)
        return Refuse(target);
    const char* root = GetSaveDirectory();
    const size_t rootLength = strlen(root);
    const bool sandboxed = !g_SandboxDisabled;

    size_t length = 0;
    target[0] = '\0';
    const char* rest = nullptr;
    if (StartsWith(name, kBundleRoot, kBundleRootLength)) {
        rest = name + kBundleRootLength;
    } else if (rootLength > 0 && StartsWith(name, root, rootLength)) {
        rest = name + rootLength;
    } else if (!sandboxed || PathList_Matches(&SandboxWriteList, name)) {
        // Lifted sandbox, or a name the player picked in a save dialog.
        if (!AppendExact(target, &length, name))
            return Refuse(target);
        Backslashes(target);
        *passedThrough = true;
        return static_cast<int>(length);
    } else {
        if (IsSeparator(name[0]))
            return Refuse(target);
        rest = name;
    }

    if (sandboxed && (rootLength == 0 || HasParentComponent(rest)))
        return Refuse(target);
    if (sandboxed && !DirectoryExists(root)) {
        // Removed while the game runs: made again, so writes still land.
        char made[kMappedPathSize];
        snprintf(made, sizeof(made), "%s", root);
        CreateDirectoryRecursive(made);
    }
    if (!AppendExact(target, &length, root) || !AppendLower(target, &length, rest))
        return Refuse(target);
    Backslashes(target);
    if (sandboxed && !ResolvesInside(target, root))
        return Refuse(target);
    return static_cast<int>(length);
}

int MapSavePath(char* target, const char* name)
{
    bool passedThrough = false;
    return MapSave(target, name, &passedThrough);
}

int MapBundlePath(char* target, const char* name)
{
    if (target == nullptr)
        return -1;
    if (name == nullptr)
        return Refuse(target);
    const char* rest = StartsWith(name, kBundleRoot, kBundleRootLength) ? name + kBundleRootLength : name;
    const bool sandboxed = !g_SandboxDisabled;
    if (sandboxed && (IsSeparator(rest[0]) || HasParentComponent(rest)))
        return Refuse(target);
    size_t length = 0;
    target[0] = '\0';
    const char* dir = Bundle_Root();
    if (!AppendExact(target, &length, dir) || !AppendLower(target, &length, rest))
        return Refuse(target);
    Backslashes(target);
    if (sandboxed && !ResolvesInside(target, dir))
        return Refuse(target);
    return static_cast<int>(length);
}

bool SaveArea_FileExists(const char* name)
{
    char path[kMappedPathSize];
    return MapSavePath(path, name) >= 0 && IsRegularFile(path);
}

bool Bundle_FileExists(const char* name)
{
    char path[kMappedPathSize];
    return MapBundlePath(path, name) >= 0 && IsRegularFile(path);
}

uint8_t* SaveArea_ReadFile(const char* name, int64_t* size)
{
    char path[kMappedPathSize];
    if (MapSavePath(path, name) < 0)
        return nullptr;
    return ReadWholeFile(path, size);
}

uint8_t* Bundle_ReadFile(const char* name, int64_t* size)
{
    char path[kMappedPathSize];
    if (MapBundlePath(path, name) < 0)
        return nullptr;
    return ReadWholeFile(path, size);
}

uint8_t* ReadWholeFile(const char* path, int64_t* size)
{
    if (size != nullptr)
        *size = 0;
    if (path == nullptr)
        return nullptr;
    // Only regular files: a directory gives no bytes and a FIFO would block,
    // already in the open without O_NONBLOCK.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        return nullptr;
    }
    setvbuf(file, nullptr, _IOFBF, kReadBufferSize);
    if (fseeko(file, 0, SEEK_END) != 0) {
        fclose(file);
        return nullptr;
    }
    const off_t end = ftello(file);
    if (end < 0 || fseeko(file, 0, SEEK_SET) != 0) {
        fclose(file);
        return nullptr;
    }
    const uint64_t want = static_cast<uint64_t>(end);
    auto* data = static_cast<uint8_t*>(KILN_ALLOC(static_cast<size_t>(want) + 1, false));
    uint64_t got = 0;
    while (got < want) {
        const size_t asked = static_cast<size_t>(want - got);
        const size_t n = fread(data + got, 1, asked, file);
        if (n < asked)
            fputs("read underflow detected", stdout);
        if (n == 0)
            break;
        got += n;
    }
    fclose(file);
    // A file that shrank while it was read gives only the bytes that came in.
    data[got] = 0;
    if (size != nullptr)
        *size = static_cast<int64_t>(got);
    return data;
}

bool SaveArea_WriteFile(const char* name, const void* data, int64_t length)
{
    if (length < 0 || (data == nullptr && length > 0))
        return false;
    char path[kMappedPathSize];
    bool passedThrough = false;
    if (MapSave(path, name, &passedThrough) < 0)
        return false;
    // Names mapped into the save area are written relative to its root and
    // confined to it; a name the player picked (or every name, with the
    // sandbox lifted) goes where it says.
    if (!passedThrough && !g_SandboxDisabled) {
        const char* root = GetSaveDirectory();
        const size_t rootLength = strlen(root);
        if (rootLength == 0 || strncmp(path, root, rootLength) != 0)
            return false;
        return WriteFileUnder(root, path + rootLength, true, data, length);
    }
    if (path[0] == '/')
        return WriteFileUnder("/", path + 1, false, data, length);
    return WriteFileUnder(".", path, false, data, length);
}

bool SaveArea_WriteFileConfined(const char* name, const void* data, int64_t length)
{
    if (name == nullptr || length < 0 || (data == nullptr && length > 0))
        return false;
    const char* root = GetSaveDirectory();
    const size_t rootLength = strlen(root);
    if (rootLength == 0)
        return false;
    const char* rest = name;
    if (StartsWith(name, kBundleRoot, kBundleRootLength))
        rest = name + kBundleRootLength;
    else if (StartsWith(name, root, rootLength))
        rest = name + rootLength;
    if (IsSeparator(rest[0]) || HasParentComponent(rest))
        return false;
    char relative[kMappedPathSize];
    size_t n = 0;
    relative[0] = '\0';
    if (!AppendLower(relative, &n, rest))
        return false;
    Backslashes(relative);
    if (!DirectoryExists(root)) {
        char made[kMappedPathSize];
        snprintf(made, sizeof(made), "%s", root);
        CreateDirectoryRecursive(made);
    }
    return WriteFileUnder(root, relative, true, data, length);
}

void SaveArea_SetWriteForTests(SaveAreaWriteFunction write)
{
    g_WriteBytes = write;
}

bool Bundle_ReadWithCallback(const char* name, FileReadCallback callback, void* user)
{
    if (name == nullptr || callback == nullptr)
        return false;
    int64_t size = 0;
    uint8_t* data = Bundle_ReadFile(name, &size);
    callback(data, size, user);
    KILN_FREE(data);
    return true;
}

bool DirectoryExists(const char* path)
{
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectoryRecursive(char* path)
{
    if (path == nullptr || path[0] == '\0')
        return false;
    // Every trailing separator goes, so "dir//" is made once as "dir".
    size_t length = strlen(path);
    while (length >= 2 && IsSeparator(path[length - 1]))
        path[--length] = '\0';
    if (length < 3 || DirectoryExists(path))
        return true;
    char* parent = Path_Directory(path, false);
    const bool parentOk = parent[0] != '\0' && CreateDirectoryRecursive(parent);
    KILN_FREE(parent);
    if (!parentOk)
        return false;
    if (mkdir(path, 0775) == 0)
        return true;
    return errno == EEXIST && DirectoryExists(path);
}

char* Path_FileName(const char* name)
{
    if (name == nullptr)
        return MemoryManager_StrDup("");
    const char* separator = Utf8FindLastOf(name, '\\', '/');
    return MemoryManager_StrDup(separator != nullptr ? separator + 1 : name);
}

char* Path_Extension(const char* name)
{
    if (name == nullptr)
        return MemoryManager_StrDup("");
    const char* dot = Utf8FindLastOf(name, '.', '.');
    return MemoryManager_StrDup(dot != nullptr ? dot : "");
}

char* Path_Drive(const char* name)
{
    return MemoryManager_StrDup(name != nullptr ? name : "");
}
