// Runs an outside reference tool (python3, node, coreutils...) as a shell
// command with the given bytes on its standard input, through a real file in
// a fresh temporary directory, and returns what it printed.
#pragma once

#include <string>

struct SubprocessResult {
    bool ok = false;      // the command exited with status 0
    std::string output;   // its standard output
    std::string error;    // why it failed: status and standard error
};

SubprocessResult RunSubprocess(const std::string& command, const std::string& input = {});

// A python3 that imports numpy ("python3" first, then the system's own, which
// the distribution's numpy package serves); empty when there is none.
inline std::string NumpyPython()
{
    for (const char* candidate : {"python3", "/usr/bin/python3"}) {
        if (RunSubprocess(std::string(candidate) + " -c 'import numpy'").ok)
            return candidate;
    }
    return {};
}
