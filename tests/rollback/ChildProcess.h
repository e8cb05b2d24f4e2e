// Runs a piece of a test in a forked child process, in a fresh temporary
// working directory, with its standard output and standard error captured:
// for what the rollback library decides once per process (the log switches)
// and for what ends the process (assertions). The child forgets the log's
// decisions first, so it reads the environment it sets itself.
#pragma once

#include <functional>
#include <string>

namespace rollback_test {

struct ChildResult {
    int pid = 0;
    int exitStatus = -1;   // the child's exit status, -1 when a signal ended it
    std::string out;
    std::string err;
    std::string directory;  // the child's working directory (removed with the result)

    ChildResult() = default;
    ChildResult(const ChildResult&) = delete;
    ChildResult& operator=(const ChildResult&) = delete;
    ~ChildResult();
    // The text of a file the child left in its directory ("" when absent).
    std::string ReadFile(const std::string& name) const;
};

// The child runs body and exits with status 0 unless body ends it first.
void RunInChild(const std::function<void()>& body, ChildResult* result);

} // namespace rollback_test
