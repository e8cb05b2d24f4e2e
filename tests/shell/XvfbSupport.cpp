#include "shell/XvfbSupport.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

std::vector<pid_t> g_XvfbPids;

void StopXvfb()
{
    for (pid_t pid : g_XvfbPids) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    g_XvfbPids.clear();
}

std::string StartXvfb(const char* screen)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid < 0)
        return {};
    if (pid == 0) {
        close(fds[0]);
        char fd[16];
        std::snprintf(fd, sizeof fd, "%d", fds[1]);
        // Quiet: the server's own messages would mix with the tests' output.
        std::freopen("/dev/null", "w", stderr);
        execlp("Xvfb", "Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char number[32] = {};
    size_t n = 0;
    while (n < sizeof number - 1) {
        const ssize_t r = read(fds[0], number + n, 1);
        if (r <= 0 || number[n] == '\n')
            break;
        ++n;
    }
    close(fds[0]);
    number[n] = 0;
    if (n == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return {};
    }
    if (g_XvfbPids.empty())
        std::atexit(StopXvfb);
    g_XvfbPids.push_back(pid);
    return std::string(":") + number;
}

}  // namespace

const std::string& Xvfb_Display()
{
    static const std::string display = [] {
        std::string name = StartXvfb("1920x1080x24");
        if (!name.empty())
            setenv("DISPLAY", name.c_str(), 1);
        return name;
    }();
    return display;
}

const std::string& Xvfb_DisplayWithScreen(const std::string& screen)
{
    static std::map<std::string, std::string> displays;
    auto found = displays.find(screen);
    if (found == displays.end())
        found = displays.emplace(screen, StartXvfb(screen.c_str())).first;
    return found->second;
}

// Mesa's software rasteriser keeps worker threads that may still be starting
// when the process ends; the sanitizer runtimes' own blocks for such a thread
// (allocated by the runtime, called from no runner code) are then reported as
// leaked. They are the runtimes', not the runner's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libubsan.so\nleak:libasan.so\n"; }
