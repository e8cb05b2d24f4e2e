// Captures what the process writes to standard output (file descriptor 1),
// or to another descriptor such as standard error (2), between construction
// and Finish(), through a temporary file.
#pragma once

#include <cstdio>
#include <string>

class CaptureStdout {
public:
    explicit CaptureStdout(int fd = 1);
    ~CaptureStdout();
    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;

    // Restores standard output and returns everything written meanwhile.
    std::string Finish();

private:
    int fd_ = 1;
    int savedFd_ = -1;
    std::FILE* file_ = nullptr;
    bool finished_ = false;
};
