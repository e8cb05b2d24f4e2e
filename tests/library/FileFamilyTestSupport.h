// Fixture of the file family's tests: the library fixture with the file
// family and the containers registered, member names for the JSON form of
// structs, and a throw-away save area (HOME in a temporary directory, the
// game called "FileGame", the working directory beside it).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>

#include "LibraryTestSupport.h"
#include "containers/Containers_Init.h"
#include "containers/DS_Map.h"
#include "containers/DS_Slots.h"
#include "foundation/LoadSave.h"
#include "library/Function_File.h"
#include "script/JS_Object.h"

namespace library_test {

inline const char* FileGameName() { return "FileGame"; }

class FileFamilyTest : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        base_ = ::testing::TempDir() + "kiln_filefamily_XXXXXX";
        ASSERT_NE(mkdtemp(base_.data()), nullptr);
        base_ = std::filesystem::canonical(base_).string();
        std::filesystem::create_directories(base_ + "/home");
        std::filesystem::create_directories(base_ + "/run/assets");
        oldCwd_ = std::filesystem::current_path().string();
        ASSERT_EQ(chdir((base_ + "/run").c_str()), 0);
        home_.emplace("HOME", (base_ + "/home").c_str());
        SaveArea_SetGameNameSource(FileGameName);
        SaveArea_ResetRoot();
        Containers_RegisterBuiltins();
        RegisterFileBuiltins();
        g_JSObjectHooks.memberName = [](int32_t id) -> const char* {
            for (const auto& [name, memberId] : script_test::MemberIds())
                if (memberId == id)
                    return name.c_str();
            return nullptr;
        };
    }
    void TearDown() override
    {
        Ini_CloseCurrent();
        Containers_EndGame();
        g_JSObjectHooks = JSObjectHooks{};
        SaveArea_SetGameNameSource(nullptr);
        home_.reset();
        SaveArea_ResetRoot();
        if (chdir(oldCwd_.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << oldCwd_;
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
        LibraryTest::TearDown();
    }

    std::string SavePath(const std::string& name) const { return base_ + "/home/.config/FileGame/" + name; }
    static std::string FileBytes(const std::string& path)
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

    // The JSON text of a map handle, through json_encode.
    static std::string MapText(double map) { return Str("json_encode", {Number(map)}); }

    std::string base_;

private:
    std::string oldCwd_;
    std::optional<ScopedEnv> home_;
};

} // namespace library_test
