// Linux flavour of the bundle and save-area files.
#include "foundation/LoadSave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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

// Creates the directories of a path: cut at its last backslash, else at its
// last slash; nothing for a path with neither.
void CreateDirectoriesOf(const char* path)
{
    char directory[kMappedPathSize];
    snprintf(directory, sizeof(directory), "%s", path);
    char* cut = strrchr(directory, '\\');
    if (cut == nullptr)
        cut = strrchr(directory, '/');
    if (cut == nullptr)
        return;
    *cut = '\0';
    CreateDirectoryRecursive(directory);
}

}  // namespace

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

int MapSavePath(char* target, const char* name)
{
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
    if (MapSavePath(path, name) < 0)
        return false;
    CreateDirectoriesOf(path);
    FILE* file = fopen(path, "wb");
    if (file == nullptr)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t done = 0;
    const uint64_t total = static_cast<uint64_t>(length);
    while (done < total) {
        const size_t n = fwrite(bytes + done, 1, static_cast<size_t>(total - done), file);
        if (n == 0)
            break;
        done += n;
    }
    // Buffered bytes reach the disk only at close: its failure is a failed
    // write too.
    bool ok = done == total;
    if (fclose(file) != 0)
        ok = false;
    return ok;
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
    int dir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    // Walk the directories: each one made when missing and entered without
    // following a link.
    char* part = relative;
    for (;;) {
        while (*part == '/')
            ++part;
        char* slash = strchr(part, '/');
        if (slash == nullptr)
            break;
        *slash = '\0';
        if (strcmp(part, ".") != 0) {
            mkdirat(dir, part, 0775);
            const int next = openat(dir, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            close(dir);
            if (next < 0)
                return false;
            dir = next;
        }
        part = slash + 1;
    }
    if (part[0] == '\0' || strcmp(part, ".") == 0) {
        close(dir);
        return false;
    }
    // Not a link, and only a regular file (a FIFO without a reader fails at
    // once instead of blocking).
    const int fd = openat(dir, part, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0664);
    close(dir);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    int64_t done = 0;
    while (done < length) {
        const ssize_t w = write(fd, bytes + done, static_cast<size_t>(length - done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += w;
    }
    bool ok = done == length;
    if (close(fd) != 0)
        ok = false;
    return ok;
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
