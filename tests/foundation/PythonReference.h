// Runs a Python 3 script as an outside reference: python3 reads the input on
// stdin, and its standard output comes back as text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/Subprocess.h"

namespace python_reference {

using Result = SubprocessResult;

inline Result Run(const std::string& script, const std::string& input)
{
    std::string path = ::testing::TempDir() + "kiln_pyref_XXXXXX.py";
    int fd = mkstemps(path.data(), 3);
    if (fd < 0)
        return Result{false, {}, "mkstemps failed under " + ::testing::TempDir()};
    close(fd);
    std::ofstream(path) << script;
    Result result = RunSubprocess("python3 '" + path + "'", input);
    std::remove(path.c_str());
    return result;
}

}  // namespace python_reference
