#include "foundation/LoadSave_Confined.h"

#include <fcntl.h>
#include <glob.h>
#include <iconv.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool StartsWith(const char* text, const char* prefix)
{
    return prefix[0] != '\0' && strncmp(text, prefix, strlen(prefix)) == 0;
}

bool PickedIn(const PathList& list, const char* name)
{
    for (const PathListEntry* e = list.head; e != nullptr; e = e->next) {
        if (!e->prefix && e->name != nullptr && strcmp(e->name, name) == 0)
            return true;
    }
    return false;
}

// Opens the area's root directory; -1 when it has none on disk.
int OpenRoot(FileArea area)
{
    const char* root = Confined_Root(area);
    if (root[0] == '\0')
        return -1;
    return open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Walks rel (cut in place) from the area's root to the directory holding its
// last component without following a link; with create the missing
// directories are made. That directory (the caller closes it) and *leaf, or
// -1.
int WalkToParent(FileArea area, char* rel, bool create, const char** leaf)
{
    const int root = OpenRoot(area);
    return root < 0 ? -1 : OpenParentDirectory(root, rel, true, create, leaf);
}

// The stat of the name's last component, not following a link.
bool StatLeaf(FileArea area, const char* name, struct stat* st)
{
    char rel[kMappedPathSize];
    if (!Confined_Relative(name, rel))
        return false;
    const char* leaf = nullptr;
    const int dir = WalkToParent(area, rel, false, &leaf);
    if (dir < 0)
        return false;
    const bool ok = fstatat(dir, leaf, st, AT_SYMLINK_NOFOLLOW) == 0;
    close(dir);
    return ok;
}

// Reads the whole of an open regular file.
uint8_t* ReadDescriptor(int fd, int64_t* size, int64_t limit = -1, bool* tooLarge = nullptr)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return nullptr;
    }
    if (limit >= 0 && st.st_size > limit) {
        if (tooLarge != nullptr)
            *tooLarge = true;
        close(fd);
        return nullptr;
    }
    int64_t capacity = st.st_size > 0 ? st.st_size : 0;
    auto* data = static_cast<uint8_t*>(KILN_ALLOC(static_cast<size_t>(capacity) + 1, false));
    int64_t got = 0;
    while (got < capacity) {
        const ssize_t n = read(fd, data + got, static_cast<size_t>(capacity - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    close(fd);
    data[got] = 0;
    if (size != nullptr)
        *size = got;
    return data;
}

// The character set LANG names after its ".", null for UTF-8 or none.
const char* LangCharset(char* out, size_t capacity)
{
    const char* lang = getenv("LANG");
    const char* dot = lang != nullptr ? strchr(lang, '.') : nullptr;
    if (dot == nullptr)
        return nullptr;
    snprintf(out, capacity, "%s", dot + 1);
    char* at = strchr(out, '@');
    if (at != nullptr)
        *at = '\0';
    if (out[0] == '\0' || strcasecmp(out, "UTF-8") == 0 || strcasecmp(out, "utf8") == 0)
        return nullptr;
    return out;
}

std::string ToUtf8(const char* name, const char* charset)
{
    if (charset == nullptr)
        return name;
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return name;
    const size_t length = strlen(name);
    std::string out(length * 4 + 4, '\0');
    char* in = const_cast<char*>(name);
    size_t inLeft = length;
    char* o = out.data();
    size_t outLeft = out.size();
    const size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1))
        return name;
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace

const char* Confined_Root(FileArea area)
{
    return area == FileArea::Save ? GetSaveDirectory() : Bundle_Root();
}

bool Confined_Relative(const char* name, char* out)
{
    if (name == nullptr || out == nullptr)
        return false;
    out[0] = '\0';
    const char* rest = name;
    if (StartsWith(name, kBundleRoot))
        rest = name + strlen(kBundleRoot);
    else if (StartsWith(name, GetSaveDirectory()))
        rest = name + strlen(GetSaveDirectory());
    if (IsSeparator(rest[0]))
        return false;
    size_t n = 0;
    const char* part = rest;
    for (const char* p = rest;; ++p) {
        if (*p == '\0' || IsSeparator(*p)) {
            if (p - part == 2 && part[0] == '.' && part[1] == '.')
                return false;
            part = p + 1;
        }
        if (*p == '\0')
            break;
        if (n + 1 >= kMappedPathSize)
            return false;
        char c = *p;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        out[n++] = c == '\\' ? '/' : c;
    }
    out[n] = '\0';
    return true;
}

bool Confined_IsPicked(const char* name)
{
    return name != nullptr && (PickedIn(SandboxReadList, name) || PickedIn(SandboxWriteList, name));
}

bool Confined_FileExists(FileArea area, const char* name)
{
    struct stat st;
    if (Confined_IsPicked(name))
        return stat(name, &st) == 0 && S_ISREG(st.st_mode);
    return StatLeaf(area, name, &st) && S_ISREG(st.st_mode);
}

bool Confined_DirectoryExists(FileArea area, const char* name)
{
    struct stat st;
    return StatLeaf(area, name, &st) && S_ISDIR(st.st_mode);
}

int Confined_OpenFile(FileArea area, const char* name)
{
    char rel[kMappedPathSize];
    if (!Confined_Relative(name, rel))
        return -1;
    const char* leaf = nullptr;
    const int dir = WalkToParent(area, rel, false, &leaf);
    if (dir < 0)
        return -1;
    const int fd = openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dir);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

uint8_t* ReadAreaFile(FileArea area, const char* name, int64_t* size, int64_t limit, bool* tooLarge)
{
    if (size != nullptr)
        *size = 0;
    if (Confined_IsPicked(name)) {
        const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return fd < 0 ? nullptr : ReadDescriptor(fd, size, limit, tooLarge);
    }
    char rel[kMappedPathSize];
    if (!Confined_Relative(name, rel))
        return nullptr;
    const char* leaf = nullptr;
    const int dir = WalkToParent(area, rel, false, &leaf);
    if (dir < 0)
        return nullptr;
    // Non-blocking, so a FIFO planted under the name never holds the open.
    const int fd = openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dir);
    return fd < 0 ? nullptr : ReadDescriptor(fd, size, limit, tooLarge);
}

} // namespace

uint8_t* Confined_ReadFile(FileArea area, const char* name, int64_t* size)
{
    return ReadAreaFile(area, name, size, -1, nullptr);
}

uint8_t* Confined_ReadGameFile(const char* name, int64_t* size)
{
    return Confined_ReadGameFileLimited(name, -1, size, nullptr);
}

uint8_t* Confined_ReadGameFileLimited(const char* name, int64_t limit, int64_t* size, bool* tooLarge)
{
    if (tooLarge != nullptr)
        *tooLarge = false;
    const FileArea area = Confined_FileExists(FileArea::Save, name) ? FileArea::Save : FileArea::Bundle;
    return ReadAreaFile(area, name, size, limit, tooLarge);
}

bool Confined_WriteFile(const char* name, const void* data, int64_t length)
{
    if (name != nullptr && PickedIn(SandboxWriteList, name))
        return SaveArea_WriteFile(name, data, length);
    char rel[kMappedPathSize];
    return Confined_Relative(name, rel) && SaveArea_WriteFileConfined(rel, data, length);
}

bool Confined_DeleteFile(const char* name)
{
    char rel[kMappedPathSize];
    if (!Confined_Relative(name, rel))
        return false;
    const char* leaf = nullptr;
    const int dir = WalkToParent(FileArea::Save, rel, false, &leaf);
    if (dir < 0)
        return false;
    struct stat st;
    const bool ok = fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                    unlinkat(dir, leaf, 0) == 0;
    close(dir);
    return ok;
}

bool Confined_RenameFile(const char* oldName, const char* newName)
{
    char from[kMappedPathSize];
    char to[kMappedPathSize];
    if (!Confined_Relative(oldName, from) || !Confined_Relative(newName, to))
        return false;
    const char* fromLeaf = nullptr;
    const int fromDir = WalkToParent(FileArea::Save, from, false, &fromLeaf);
    if (fromDir < 0)
        return false;
    struct stat st;
    bool ok = fstatat(fromDir, fromLeaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        const char* toLeaf = nullptr;
        const int toDir = WalkToParent(FileArea::Save, to, true, &toLeaf);
        ok = toDir >= 0 && renameat(fromDir, fromLeaf, toDir, toLeaf) == 0;
        if (toDir >= 0)
            close(toDir);
    }
    close(fromDir);
    return ok;
}

bool Confined_CreateDirectory(const char* name)
{
    char rel[kMappedPathSize];
    if (!Confined_Relative(name, rel))
        return false;
    size_t n = strlen(rel);
    while (n > 0 && rel[n - 1] == '/')
        rel[--n] = '\0';
    if (n == 0)
        return false;
    const char* leaf = nullptr;
    const int dir = WalkToParent(FileArea::Save, rel, true, &leaf);
    if (dir < 0)
        return false;
    mkdirat(dir, leaf, 0775);
    struct stat st;
    const bool ok = fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    close(dir);
    return ok;
}

void Platform_FindFiles(FileArea area, const char* pattern, FoundFileCallback found, void* user)
{
    char rel[kMappedPathSize];
    if (found == nullptr || !Confined_Relative(pattern, rel))
        return;
    const char* root = Confined_Root(area);
    char rootReal[PATH_MAX];
    if (root[0] == '\0' || realpath(root, rootReal) == nullptr)
        return;
    const size_t rootLength = strlen(rootReal);
    std::string full = std::string(root);
    if (full.back() != '/')
        full += '/';
    full += rel;
    glob_t matches{};
    if (glob(full.c_str(), 0, nullptr, &matches) == 0) {
        char charsetArea[64];
        const char* charset = LangCharset(charsetArea, sizeof(charsetArea));
        for (size_t i = 0; i < matches.gl_pathc; ++i) {
            char real[PATH_MAX];
            if (realpath(matches.gl_pathv[i], real) == nullptr || strncmp(real, rootReal, rootLength) != 0 ||
                real[rootLength] != '/')
                continue;
            const char* slash = strrchr(matches.gl_pathv[i], '/');
            const char* base = slash != nullptr ? slash + 1 : matches.gl_pathv[i];
            found(ToUtf8(base, charset).c_str(), user);
        }
    }
    globfree(&matches);
}
