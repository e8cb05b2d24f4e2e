// A temporary game bundle for the native extension tests: a fresh directory
// holding "assets/" with the test extension library copied in, made the
// working directory (the bundle root is "assets/" under it) for the test's
// life; and the test library's own state, read through the same library the
// runner opened (same path, same handle).
#pragma once

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace ext_test {

class TempBundle {
public:
    TempBundle()
    {
        char pattern[] = "/tmp/kiln_ext_XXXXXX";
        const char* made = mkdtemp(pattern);
        root_ = made != nullptr ? made : "";
        std::filesystem::create_directories(root_ + "/assets");
        char cwd[PATH_MAX];
        saved_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
        Copy(EXTLIB_TEST_PATH, "exttest.so");
        if (chdir(root_.c_str()) != 0)
            root_.clear();
    }
    ~TempBundle()
    {
        if (chdir(saved_.c_str()) != 0) {
        }
        std::error_code ignored;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ignored);
    }
    TempBundle(const TempBundle&) = delete;
    TempBundle& operator=(const TempBundle&) = delete;

    // Copies a file into the bundle under a name (a path under "assets/").
    void Copy(const std::string& from, const std::string& name) const
    {
        std::filesystem::create_directories(std::filesystem::path(root_ + "/assets/" + name).parent_path());
        std::filesystem::copy_file(from, root_ + "/assets/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    const std::string& Root() const { return root_; }
    // The canonical path the runner opens the bundle's test library by.
    std::string LibraryPath() const
    {
        char real[PATH_MAX];
        return realpath((root_ + "/assets/exttest.so").c_str(), real) != nullptr ? real : "";
    }

private:
    std::string root_;
    std::string saved_;
};

// A handle on the bundle's test library (kept open, so a library the runner
// frees stays mapped and its state readable).
inline void* TestLibrary(const TempBundle& bundle)
{
    return dlopen(bundle.LibraryPath().c_str(), RTLD_NOW);
}

template <typename F>
F State(void* library, const char* name)
{
    return reinterpret_cast<F>(dlsym(library, name));
}

} // namespace ext_test
