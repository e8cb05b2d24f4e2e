// A fixture for tests that play a runner process in a window on a private X
// server (1280 x 1024 x 24) while the test watches its output and talks to
// the server itself (XTest input, reading pixels back).
#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/ProcessTestSupport.h"
#include "shell/XvfbSupport.h"

namespace process_test {

class WindowedRunnerProcess : public RunnerProcess {
protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override
    {
        RunnerProcess::SetUp();
        display_ = Xvfb_DisplayWithScreen("1280x1024x24");
        ASSERT_FALSE(display_.empty()) << "no Xvfb";
        x_ = XOpenDisplay(display_.c_str());
        ASSERT_NE(x_, nullptr);
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (x_ != nullptr)
            XCloseDisplay(x_);
        RunnerProcess::TearDown();
    }

    // Starts the runner with the arguments from the "elsewhere" directory on
    // the server (HOME in the test's directory when home is set); its output
    // goes to a file that Output reads.
    void StartRunner(const std::vector<std::string>& arguments, bool home = false)
    {
        out_ = dir_ + "/run.out";
        const std::string runner = dir_ + "/bin/kiln-runner";
        const std::string cwd = dir_ + "/elsewhere";
        const std::string homeDir = dir_ + "/home";
        std::vector<char*> argv{const_cast<char*>(runner.c_str())};
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = open("/dev/null", O_RDONLY);
            if (fd < 0 || in < 0 || chdir(cwd.c_str()) != 0)
                _exit(126);
            dup2(in, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            setenv("DISPLAY", display_.c_str(), 1);
            if (home)
                setenv("HOME", homeDir.c_str(), 1);
            SetRunnerEnvironmentInChild();
            execv(runner.c_str(), argv.data());
            _exit(127);
        }
    }

    std::string Output() const
    {
        std::stringstream text;
        text << std::ifstream(out_).rdbuf();
        return text.str();
    }

    bool Exited()
    {
        if (pid_ <= 0)
            return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
            return true;
        }
        return false;
    }

    // Waits until the output holds the text (false when the runner ended
    // or a minute passed first).
    bool WaitForOutput(const std::string& text)
    {
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end) {
            if (Output().find(text) != std::string::npos)
                return true;
            if (Exited())
                return Output().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The runner's status once it ended (-1 when it did not within 30 s).
    int WaitForExit()
    {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end) {
            if (Exited())
                return status_;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // The runner's window once it is viewable (0 when none is within 30 s).
    Window WaitForViewableWindow()
    {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end) {
            Window root = 0, parent = 0, *children = nullptr, window = 0;
            unsigned count = 0;
            if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) {
                for (unsigned i = 0; i < count; ++i) {
                    XWindowAttributes a;
                    if (XGetWindowAttributes(x_, children[i], &a) && a.map_state == IsViewable)
                        window = children[i];
                }
                if (children != nullptr)
                    XFree(children);
            }
            if (window != 0)
                return window;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    std::string display_;
    Display* x_ = nullptr;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_;
};

} // namespace process_test
