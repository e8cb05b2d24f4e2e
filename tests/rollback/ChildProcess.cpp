/*
 * Forks the test body into a child process that runs inside a fresh directory from mkdtemp, with
 * standard output and standard error sent to files there. The parent waits for the child, records
 * how it ended and reads both files back into the result. The result owns the directory and
 * deletes it with its contents when it is destroyed.
 */
#include "rollback/ChildProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "rollback/lib/Rollback_Log.h"

namespace rollback_test {

ChildResult::~ChildResult()
{
    if (!directory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
}

std::string ChildResult::ReadFile(const std::string& name) const
{
    std::ifstream file(directory + "/" + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void RunInChild(const std::function<void()>& body, ChildResult* result)
{
    // mkdtemp rewrites the trailing X's in place, so the pattern must be a writable array. On
    // failure no child runs and the result keeps its defaults.
    char pattern[] = "/tmp/kiln-rollback-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return;
    result->directory = pattern;
    const std::string out = result->directory + "/.stdout";
    const std::string err = result->directory + "/.stderr";
    // Output still buffered in the parent would otherwise be written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(outFd, 1);
        dup2(errFd, 2);
        // Status 98 sets a failed chdir apart from an ordinary exit of the body.
        if (chdir(result->directory.c_str()) != 0)
            _exit(98);
        RollbackLog_Reset();
        body();
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors copied from the parent, such as the
        // test framework's teardown.
        _exit(0);
    }
    result->pid = static_cast<int>(pid);
    int status = 0;
    waitpid(pid, &status, 0);
    result->exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result->out = result->ReadFile(".stdout");
    result->err = result->ReadFile(".stderr");
}

} // namespace rollback_test
