// Runs a Python 3 script as an outside reference: the script and its input
// are written to a fresh temporary directory, python3 reads the input on
// stdin, and its standard output comes back as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace python_reference {

struct Result {
    bool ok = false;
    std::string output;
    std::string error;  // why it did not run, for the test message
};

inline Result Run(const std::string& script, const std::string& input)
{
    Result result;
    std::string base = ::testing::TempDir() + "kiln_pyref_XXXXXX";
    if (mkdtemp(base.data()) == nullptr) {
        result.error = "mkdtemp failed under " + ::testing::TempDir();
        return result;
    }
    const std::string scriptPath = base + "/ref.py";
    const std::string inputPath = base + "/input.txt";
    const std::string errorPath = base + "/stderr.txt";
    std::ofstream(scriptPath) << script;
    std::ofstream(inputPath) << input;

    const std::string command =
        "python3 '" + scriptPath + "' < '" + inputPath + "' 2> '" + errorPath + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        result.error = "popen failed";
    } else {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            result.output.append(buffer, n);
        }
        const int status = pclose(pipe);
        result.ok = status == 0;
        if (!result.ok) {
            std::stringstream err;
            err << std::ifstream(errorPath).rdbuf();
            result.error = "python3 exited with status " + std::to_string(status) + ": " + err.str();
        }
    }
    std::remove(scriptPath.c_str());
    std::remove(inputPath.c_str());
    std::remove(errorPath.c_str());
    rmdir(base.c_str());
    return result;
}

}  // namespace python_reference
