/*
 * Writes the input to a file in a fresh temporary directory and runs the command through the shell
 * reading that file, with standard error in a second file. It gathers standard output from the
 * pipe and, once mkdtemp succeeds, always removes the directory.
 */
#include "support/Subprocess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

SubprocessResult RunSubprocess(const std::string& command, const std::string& input)
{
    SubprocessResult result;
    std::string dir = ::testing::TempDir() + "kiln_subprocess_XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        result.error = "mkdtemp failed under " + ::testing::TempDir();
        return result;
    }
    const std::string inputPath = dir + "/input.bin";
    const std::string errorPath = dir + "/stderr.txt";
    std::ofstream(inputPath, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));

    // The parentheses make both redirections apply to the whole command, even a pipeline or list.
    const std::string line = "(" + command + ") < '" + inputPath + "' 2> '" + errorPath + "'";
    if (FILE* pipe = popen(line.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            result.output.append(buffer, n);
        const int status = pclose(pipe);
        result.ok = status == 0;
        if (!result.ok) {
            std::stringstream err;
            err << std::ifstream(errorPath).rdbuf();
            // The raw status from pclose, not the exit code, goes into the message with the
            // captured standard error.
            result.error = "'" + command + "' exited with status " + std::to_string(status) + ": " + err.str();
        }
    } else {
        result.error = "popen failed: " + command;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return result;
}
