// The runner as a process: a fixture that puts the runner (a hard link, or a
// copy where links cannot be made) into a temporary directory with an empty
// "assets" folder beside it, writes games the game builder makes, and runs
// the runner from a directory of its own, collecting the status and
// everything it printed.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "shell/XvfbSupport.h"

namespace process_test {

namespace fs = std::filesystem;

struct RunResult {
    int status = -1;
    std::string out;
};

// The path of a file of the source tree (the README's folder is the tree's
// root), and its checked-in text.
inline std::string SourcePath(const std::string& relative)
{
    const std::string readme = KILN_README_PATH;
    return readme.substr(0, readme.rfind('/')) + "/" + relative;
}

inline std::string SourceText(const std::string& relative)
{
    std::stringstream text;
    text << std::ifstream(SourcePath(relative)).rdbuf();
    return text.str();
}

// Whether the lines appear in the output in this order; fails at the first
// one missing or out of order.
inline void ExpectInOrder(const std::string& out, const std::vector<std::string>& lines)
{
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing (in order): " << line << "\n" << out;
        at = found + line.size();
    }
}

// The sanitizer runtimes' reports (leaks, memory errors, undefined
// behaviour): none may appear in a run's output.
inline void ExpectNoSanitizerReport(const std::string& out)
{
    for (const char* report : {"LeakSanitizer", "AddressSanitizer", "runtime error:"})
        EXPECT_EQ(out.find(report), std::string::npos) << report << "\n" << out;
}

// The environment of a runner process: its window opens on the test
// program's private X server; in the sanitizer build Mesa's driver stays
// mapped until the process ends (tests/preload), so a leak report names the
// runner's own blocks.
inline std::string RunnerEnvironment()
{
    std::string env = "DISPLAY='" + Xvfb_Display() + "' ASAN_OPTIONS=allocator_may_return_null=1";
#if defined(__SANITIZE_ADDRESS__)
    env += ":verify_asan_link_order=0 LD_PRELOAD='" KILN_KEEP_GL_DRIVER_PATH "'";
#endif
    return env + " ";
}

// The same for a forked child about to exec the runner (DISPLAY is the
// caller's to set).
inline void SetRunnerEnvironmentInChild()
{
#if defined(__SANITIZE_ADDRESS__)
    setenv("ASAN_OPTIONS", "allocator_may_return_null=1:verify_asan_link_order=0", 1);
    setenv("LD_PRELOAD", KILN_KEEP_GL_DRIVER_PATH, 1);
#else
    setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 1);
#endif
}

// Points OpenAL Soft at its wave writer (48 kHz, stereo, 16-bit, as mixed)
// through a configuration file in `dir`, for the runners started after it;
// the path of the file it writes, `name` in `dir`.
inline std::string UseWaveWriter(const std::string& dir, const std::string& name = "out.wav")
{
    const std::string wave = dir + "/" + name;
    std::ofstream(dir + "/alsoft.conf") << "[general]\ndrivers=wave\nfrequency=48000\nchannels=stereo\n"
                                           "sample-type=int16\ndither=false\noutput-limiter=false\n"
                                           "[wave]\nfile=" << wave << "\n";
    setenv("ALSOFT_CONF", (dir + "/alsoft.conf").c_str(), 1);
    unsetenv("ALSOFT_DRIVERS");
    return wave;
}

class RunnerProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = ::testing::TempDir() + "kiln_process_XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        fs::create_directories(dir_ + "/bin/assets");
        fs::create_directories(dir_ + "/games");
        fs::create_directories(dir_ + "/elsewhere");
        // The save area lies in the test's directory, never the real home.
        fs::create_directories(dir_ + "/home");
        std::error_code linked;
        fs::create_hard_link(KILN_RUNNER_PATH, dir_ + "/bin/kiln-runner", linked);
        if (linked)
            fs::copy_file(KILN_RUNNER_PATH, dir_ + "/bin/kiln-runner");
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Builds the text into a file at path (below the temporary directory).
    void Game(const std::string& path, const std::string& text)
    {
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build(text, file, errors))
            << (errors.empty() ? "" : "line " + std::to_string(errors[0].line) + ": " + errors[0].message);
        fs::create_directories(fs::path(dir_ + "/" + path).parent_path());
        std::ofstream(dir_ + "/" + path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }

    // Runs the runner from the "elsewhere" directory; its window opens on
    // the test program's private X server.
    RunResult Run(const std::string& arguments)
    {
        const std::string out = dir_ + "/out.txt";
        const std::string command = "cd '" + dir_ + "/elsewhere' && HOME='" + dir_ + "/home' " +
                                    RunnerEnvironment() + "timeout 120 '" +
                                    dir_ + "/bin/kiln-runner' " + arguments + " >'" + out + "' 2>&1 </dev/null";
        RunResult result;
        const int status = system(command.c_str());
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::stringstream text;
        text << std::ifstream(out).rdbuf();
        result.out = text.str();
        return result;
    }

    std::string dir_;
};

} // namespace process_test
