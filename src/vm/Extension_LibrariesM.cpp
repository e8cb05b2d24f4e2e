// The platform side of extension loading: where a library may come from, and
// the dynamic loader itself.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>

#include "foundation/LoadSave.h"
#include "vm/Extension_Libraries.h"

bool ExtensionM_BundleLibraryPath(const char* name, char* path, size_t capacity, const char** reason)
{
    *reason = "";
    if (path == nullptr || capacity == 0)
        return false;
    path[0] = '\0';
    if (name == nullptr || name[0] == '\0') {
        *reason = "no library name";
        return false;
    }
    // Checked here whatever the file sandbox says: native code never comes
    // from a name that could step out of the bundle.
    if (name[0] == '/' || name[0] == '\\' || strstr(name, "..") != nullptr) {
        *reason = "a library name may not be absolute or hold \"..\"";
        return false;
    }
    char mapped[kMappedPathSize];
    if (MapBundlePath(mapped, name) < 0) {
        *reason = "the name does not map into the game bundle";
        return false;
    }
    char root[PATH_MAX];
    char real[PATH_MAX];
    // The bundle the name was mapped into: the game's own directory when the
    // game was given by path, else "assets/".
    if (realpath(Bundle_Root(), root) == nullptr || realpath(mapped, real) == nullptr) {
        *reason = "no such file in the game bundle";
        return false;
    }
    const size_t rootLength = strlen(root);
    if (strncmp(real, root, rootLength) != 0 || real[rootLength] != '/') {
        *reason = "the file lies outside the game bundle";
        return false;
    }
    struct stat st;
    if (stat(real, &st) != 0 || !S_ISREG(st.st_mode)) {
        *reason = "not a regular file";
        return false;
    }
    if (strlen(real) + 1 > capacity) {
        *reason = "the path is too long";
        return false;
    }
    memcpy(path, real, strlen(real) + 1);
    return true;
}

void* ExtensionM_Open(const char* path, const char** error)
{
    *error = "";
    // Only canonical absolute paths get here, so the loader never searches.
    if (path == nullptr || path[0] != '/') {
        *error = "not an absolute path";
        return nullptr;
    }
    void* handle = dlopen(path, RTLD_LAZY);
    if (handle == nullptr) {
        const char* e = dlerror();
        *error = e != nullptr ? e : "unknown error";
    }
    return handle;
}

void* ExtensionM_Symbol(void* handle, const char* symbol)
{
    if (handle == nullptr || symbol == nullptr)
        return nullptr;
    return dlsym(handle, symbol);
}

void ExtensionM_Close(void* handle)
{
    if (handle != nullptr)
        dlclose(handle);
}
