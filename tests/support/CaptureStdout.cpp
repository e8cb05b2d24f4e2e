#include "support/CaptureStdout.h"

#include <unistd.h>

CaptureStdout::CaptureStdout()
{
    std::fflush(stdout);
    file_ = std::tmpfile();
    savedFd_ = dup(1);
    dup2(fileno(file_), 1);
}

CaptureStdout::~CaptureStdout() { Finish(); }

std::string CaptureStdout::Finish()
{
    if (finished_)
        return {};
    finished_ = true;
    std::fflush(stdout);
    dup2(savedFd_, 1);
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
