// The Linux side of the rollback services: the monotonic clock, the process
// id and the debugger trap.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "rollback/lib/Rollback_Log.h"

RollbackClockReading Rollback_ReadMonotonicClock()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return {static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
}

int32_t Rollback_GetProcessId() { return static_cast<int32_t>(getpid()); }

bool Rollback_IsTraced()
{
    // Linux names the tracer of a process in its status file ("TracerPid:",
    // 0 when none).
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return false;
    char line[256];
    bool traced = false;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            traced = std::atoi(line + 10) != 0;
            break;
        }
    }
    std::fclose(status);
    return traced;
}

void Rollback_DebugBreak()
{
    if (Rollback_IsTraced())
        std::raise(SIGTRAP);
}
