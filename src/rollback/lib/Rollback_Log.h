// Services every unit of the rollback session library uses: the rollback log
// with its two switches in the environment, the assertion path, the rollback
// clock, environment readers, the debug break and the parser of relay user
// tokens.
//
// The session library (src/rollback/lib) includes nothing of the game: it
// builds on the foundation and the C++ library only, and reaches the game
// through the SessionListener the game side implements.
//
// The log decides once per process whether it is on ("ggpo_log") and whether
// it writes to "log-<pid>.log" in the working directory ("ggpo_log_file");
// otherwise its lines go to standard output. Every line starts with the time
// since the first logged line, "<s>.<ms> : ". Main thread only.
#pragma once

#include <cstdint>

// One line of the rollback log; the format carries its own line break.
// Nothing is formatted while the log is off.
void RollbackLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Whether the log is on (decides on the first call, as RollbackLog does), for
// callers that would build text only to log it.
bool RollbackLog_Enabled();
// Forgets the one-time decisions and closes the log file, so the next line
// reads the switches again: for tests, which run many sessions in one process.
void RollbackLog_Reset();

// A broken invariant of the session library: prints
// "Assertion: <expression> @ <file>:<line> (pid:<pid>)" to the log (when on)
// and to standard error, and ends the process with status 1.
[[noreturn]] void Rollback_Assert(const char* expression, const char* file, int line);

// The project-relative path of a source file ("src/rollback/lib/Sync.cpp"),
// cut from the compiler's full path at compile time.
constexpr const char* Rollback_SourcePath(const char* path)
{
    const char* found = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (p[0] == '/' && p[1] == 's' && p[2] == 'r' && p[3] == 'c' && p[4] == '/')
            found = p + 1;
    }
    return found;
}

#define ROLLBACK_ASSERT(expression)                                                      \
    do {                                                                                 \
        if (!(expression))                                                               \
            Rollback_Assert(#expression, Rollback_SourcePath(__FILE__), __LINE__);       \
    } while (0)

// The rollback clock: milliseconds since its first reading (the first call
// answers 0). The start-up seeding of rand() takes that first reading.
int32_t Rollback_GetCurrentTimeMS();
// The monotonic reading behind the clock. Tests install their own source;
// installing one (or null for the system's monotonic clock) restarts the
// clock, so its next reading answers 0.
struct RollbackClockReading {
    int64_t seconds;
    int64_t nanoseconds;
};
using RollbackClockSource = RollbackClockReading (*)();
void Rollback_SetClockSource(RollbackClockSource source);
// The system's monotonic clock (the default source).
RollbackClockReading Rollback_ReadMonotonicClock();

int32_t Rollback_GetProcessId();
// The leading decimal number of the variable's value (as atoi), 0 when unset.
int32_t Rollback_GetEnvInt(const char* name);
// True when the variable's value is "true" in any case; false when unset.
bool Rollback_GetEnvBool(const char* name);

// The sync-error signal: SIGTRAP, raised only while a debugger traces the
// process. Without a tracer the signal would end the process, and the caller
// has already reported the error in text.
void Rollback_DebugBreak();
// Whether a tracer (a debugger) is attached to this process.
bool Rollback_IsTraced();

// A relay user token: 36 characters of hexadecimal digits and dashes whose
// digits make exactly 16 bytes. valid is 0 for a bad token (the bytes then
// mean nothing); the reason is printed on the console with the token's length,
// never its text.
struct UserToken {
    uint8_t bytes[16];
    uint8_t valid;
};
UserToken Rollback_ParseUserToken(const char* text);
