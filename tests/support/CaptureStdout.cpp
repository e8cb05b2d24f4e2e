/*
 * Points a descriptor at a temporary file until Finish puts the saved descriptor back and reads
 * the file into a string.
 */
#include "support/CaptureStdout.h"

#include <unistd.h>

CaptureStdout::CaptureStdout(int fd) : fd_(fd)
{
    std::fflush(stdout);
    std::fflush(stderr);
    file_ = std::tmpfile();
    savedFd_ = dup(fd_);
    dup2(fileno(file_), fd_);
}

CaptureStdout::~CaptureStdout() { Finish(); }

std::string CaptureStdout::Finish()
{
    // Only the first call restores and reads; later calls, including the destructor's after an
    // explicit Finish, return empty.
    if (finished_)
        return {};
    finished_ = true;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedFd_, fd_);
    close(savedFd_);
    std::string text;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
        text.append(buf, n);
    std::fclose(file_);
    return text;
}
