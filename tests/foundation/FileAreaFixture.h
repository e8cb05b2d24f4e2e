// A throw-away pair of file areas for the file tests: a temporary directory
// with a HOME ("home/") and a working directory ("run/", holding the bundle
// "assets/"). The process changes into run/ and HOME points at home/ while a
// test runs; both are restored afterwards. The game is called "TestGame", so
// the save area is home/.config/TestGame/.
//
// Also a grow buffer for file handles, standing in for the data-structure
// subsystem's buffer behind the IFileBuffer seam.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/LoadSave.h"
#include "foundation/LoadSaveFOpen.h"

namespace file_area {

// Bytes in an exact-size heap block (no slack, so the sanitizer sees any read
// past the end), grown on write like a grow buffer.
class TestGrowBuffer final : public IFileBuffer {
public:
    TestGrowBuffer(const void* bytes, int64_t size)
    {
        Resize(size);
        if (size > 0)
            memcpy(data_, bytes, static_cast<size_t>(size));
        used_ = size;
    }
    ~TestGrowBuffer() override { delete[] data_; }

    const uint8_t* Data() override { return data_; }
    int64_t Size() override { return size_; }
    int64_t UsedSize() override { return used_; }
    void SetUsedSize(int64_t used) override { used_ = used; }
    int64_t Position() override { return position_; }
    void SetPosition(int64_t position) override { position_ = position; }
    int64_t ReadBlock(void* memory, int64_t n) override
    {
        const int64_t count = std::min(n, size_ - position_);
        if (count <= 0)
            return 0;
        memcpy(memory, data_ + position_, static_cast<size_t>(count));
        position_ += count;
        return count;
    }
    int64_t WriteBlock(const void* memory, int64_t n) override
    {
        if (position_ + n > size_)
            Resize(position_ + n);
        memcpy(data_ + position_, memory, static_cast<size_t>(n));
        position_ += n;
        used_ = std::max(used_, position_);
        return n;
    }
    bool Save(const char* name, int64_t offset, int64_t size) override
    {
        return SaveArea_WriteFile(name, data_ + offset, size);
    }

private:
    void Resize(int64_t size)
    {
        auto* grown = new uint8_t[size > 0 ? size : 1]();
        if (data_ != nullptr)
            memcpy(grown, data_, static_cast<size_t>(std::min(size, size_)));
        delete[] data_;
        data_ = grown;
        size_ = size;
    }

    uint8_t* data_ = nullptr;
    int64_t size_ = 0;
    int64_t used_ = 0;
    int64_t position_ = 0;
};

inline IFileBuffer* MakeTestBuffer(const void* bytes, int64_t size)
{
    return new TestGrowBuffer(bytes, size);
}

inline const char* TestGameName() { return "TestGame"; }

class FileAreaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_ = ::testing::TempDir() + "kiln_files_XXXXXX";
        ASSERT_NE(mkdtemp(base_.data()), nullptr);
        base_ = std::filesystem::canonical(base_).string();
        home_ = base_ + "/home";
        run_ = base_ + "/run";
        std::filesystem::create_directories(run_ + "/assets");
        std::filesystem::create_directories(home_);
        oldCwd_ = std::filesystem::current_path().string();
        const char* oldHome = getenv("HOME");
        hadHome_ = oldHome != nullptr;
        if (hadHome_)
            oldHome_ = oldHome;
        ASSERT_EQ(chdir(run_.c_str()), 0);
        setenv("HOME", home_.c_str(), 1);
        FileSandbox_SetDisabled(false);
        FileHandle_SetBufferFactory(MakeTestBuffer);
        SaveArea_SetGameNameSource(TestGameName);
        saveRoot_ = home_ + "/.config/TestGame//";
    }

    void TearDown() override
    {
        SaveArea_SetGameNameSource(nullptr);
        FileSandbox_SetDisabled(false);
        FileHandle_SetBufferFactory(nullptr);
        if (chdir(oldCwd_.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << oldCwd_;
        if (hadHome_)
            setenv("HOME", oldHome_.c_str(), 1);
        else
            unsetenv("HOME");
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }

    // Paths of a file in the save area and in the bundle, as the test sees them.
    std::string SavePath(const std::string& name) const { return home_ + "/.config/TestGame/" + name; }
    std::string BundlePath(const std::string& name) const { return run_ + "/assets/" + name; }

    static void Put(const std::string& path, const std::string& bytes)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string Get(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool Exists(const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    std::string base_, home_, run_, saveRoot_;

private:
    std::string oldCwd_, oldHome_;
    bool hadHome_ = false;
};

}  // namespace file_area
