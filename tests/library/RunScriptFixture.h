// A fixture for end-to-end tests of the built-ins: games written by the game
// builder into a fresh temporary directory and run by the runscript tool as a
// process, with its standard output and error kept in files beside them.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"

class RunScriptFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/runscript_game_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void Build(const std::string& text, const char* name)
    {
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build(text, file, errors)) << (errors.empty() ? "" : errors[0].message);
        std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                          std::streamsize(file.size()));
    }
    std::string Path(const char* name) const { return (dir_ / name).string(); }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // runscript with the arguments (the game's path first); its exit status.
    int Run(const std::string& arguments)
    {
        const std::string command =
            std::string(RUNSCRIPT_PATH) + " " + arguments + " >" + Path("stdout") + " 2>" + Path("stderr");
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Stdout() const { return Read(Path("stdout")); }
    std::string Stderr() const { return Read(Path("stderr")); }

    std::filesystem::path dir_;
};
