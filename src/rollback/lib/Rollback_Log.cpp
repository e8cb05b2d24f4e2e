/*
 * Provides the rollback library's logging, its assertion exit, a millisecond clock, environment
 * lookups and user-token parsing. Whether to log is decided once from the ggpo_log variable. The
 * first line written fixes the log's time base and whether output goes to a per-process file. Time
 * comes from a replaceable clock source whose first reading becomes zero, so every figure is
 * milliseconds since that reading. The two global structs hold this state, and RollbackLog_Reset
 * starts logging over.
 */
#include "rollback/lib/Rollback_Log.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"

namespace {

struct LogState {
    bool decided = false;   // "ggpo_log" read
    bool enabled = false;
    bool toFile = false;
    bool started = false;   // the start time taken (first enabled line)
    int32_t startMs = 0;
    std::FILE* file = nullptr;
};
// Process-wide log state; RollbackLog_Reset returns it to these defaults.
LogState g_log;

struct ClockState {
    RollbackClockSource source = nullptr;
    bool started = false;
    RollbackClockReading base{};
};
ClockState g_clock;

void OpenLogFile()
{
    char name[64];
    // The process id in the name keeps processes sharing a directory from writing to one file.
    std::snprintf(name, sizeof name, "log-%d.log", Rollback_GetProcessId());
    g_log.file = std::fopen(name, "w");
}

} // namespace

bool RollbackLog_Enabled()
{
    // The variable is read only on the first call; later changes to it are ignored until
    // RollbackLog_Reset.
    if (!g_log.decided) {
        g_log.decided = true;
        g_log.enabled = Rollback_GetEnvBool("ggpo_log");
    }
    return g_log.enabled;
}

void RollbackLog_Reset()
{
    if (g_log.file != nullptr)
        std::fclose(g_log.file);
    // The file is closed before the state is wiped, so the next enabled line rereads both
    // variables and opens a new file.
    g_log = LogState{};
}

void RollbackLog(const char* format, ...)
{
    if (!RollbackLog_Enabled())
        return;
    if (!g_log.started) {
        g_log.started = true;
        g_log.toFile = Rollback_GetEnvBool("ggpo_log_file");
        g_log.startMs = Rollback_GetCurrentTimeMS();
    }
    // A file that could not be opened is tried again at every line; meanwhile
    // the lines go to standard output.
    if (g_log.toFile && g_log.file == nullptr)
        OpenLogFile();
    std::FILE* out = g_log.file != nullptr ? g_log.file : stdout;
    const int32_t ms = Rollback_GetCurrentTimeMS() - g_log.startMs;
    // Stamps are seconds and milliseconds since the first logged line: 12345 ms prints as 12.345.
    std::fprintf(out, "%d.%03d : ", ms / 1000, ms % 1000);
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
    // File output is flushed on every line so each line reaches the file at once; standard output
    // keeps its own buffering.
    if (out != stdout)
        std::fflush(out);
}

void Rollback_Assert(const char* expression, const char* file, int line)
{
    char message[1024];
    std::snprintf(message, sizeof message, "Assertion: %s @ %s:%d (pid:%d)", expression, file, line,
                  Rollback_GetProcessId());
    RollbackLog("%s\n\n\n\n", message);
    std::fprintf(stderr, "%s\n", message);
    // Flushes every open stream, because _Exit ends the process without running exit handlers or
    // flushing buffers.
    std::fflush(nullptr);
    // A broken invariant is a failure: the status says so.
    std::_Exit(1);
}

int32_t Rollback_GetCurrentTimeMS()
{
    const RollbackClockReading now =
        g_clock.source != nullptr ? g_clock.source() : Rollback_ReadMonotonicClock();
    // The first reading after start, or after a change of source, becomes the base and reads as 0.
    if (!g_clock.started) {
        g_clock.started = true;
        g_clock.base = now;
        return 0;
    }
    // Nanoseconds may fall below the base's: base 10 s 900000000 ns and now 12 s 100000000 ns give
    // 2000 - 800 = 1200 ms.
    return static_cast<int32_t>((now.seconds - g_clock.base.seconds) * 1000 +
                                (now.nanoseconds - g_clock.base.nanoseconds) / 1000000);
}

void Rollback_SetClockSource(RollbackClockSource source)
{
    g_clock.source = source;
    // Clearing started makes the next reading the new base, since readings from two sources need
    // not share an origin.
    g_clock.started = false;
}

int32_t Rollback_GetEnvInt(const char* name)
{
    char* value = GetEnvironmentString(name);
    if (value == nullptr)
        return 0;
    // atoi gives 0 for text that does not start with a number, the same answer as for an unset
    // variable.
    const int32_t number = std::atoi(value);
    KILN_FREE(value);
    return number;
}

bool Rollback_GetEnvBool(const char* name)
{
    char* value = GetEnvironmentString(name);
    if (value == nullptr)
        return false;
    // Only the word true, in any letter case, counts; 1 or yes read as false.
    const bool yes = strcasecmp(value, "true") == 0;
    KILN_FREE(value);
    return yes;
}

UserToken Rollback_ParseUserToken(const char* text)
{
    // The pattern admits 36 characters of hex digits and hyphens in any order; the loop below then
    // checks how many digit pairs they make.
    static const std::regex shape("^[A-Fa-f0-9-]{36}$", std::regex::ECMAScript);
    UserToken token{};
    const size_t length = std::strlen(text);
    if (!std::regex_match(text, shape)) {
        g_pConsole->Output("User token should be a valid UUID string. Uuid contains wrong symbols or has invalid "
                           "length: <%zu characters>\n",
                           length);
        // A rejected token comes back with valid left 0 and all bytes zero.
        return token;
    }
    int count = 0;
    int high = -1;
    // Hyphens are skipped wherever they stand, and each two digits form one byte with the first
    // digit high: ab gives 0xAB.
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '-')
            continue;
        const int nibble = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0'
                                                                         : std::tolower(*p) - 'a' + 10;
        if (high < 0) {
            high = nibble;
            continue;
        }
        // Pairs past 16 are counted but not stored, so extra digits cannot write past the bytes
        // array.
        if (count < 16)
            token.bytes[count] = static_cast<uint8_t>(high << 4 | nibble);
        ++count;
        high = -1;
    }
    // Thirty-six characters with only two hyphens give 17 pairs and are rejected here.
    if (count != 16) {
        g_pConsole->Output("User token should be a valid UUID string. Wrong format: <%zu characters>\n", length);
        return token;
    }
    token.valid = 1;
    return token;
}

// Before main: the rollback clock starts and rand() is seeded with its reading
// plus the process id, so that two sync-test runs draw different random
// inputs.
[[maybe_unused]] static const bool s_randSeeded = [] {
    std::srand(static_cast<unsigned>(Rollback_GetCurrentTimeMS() + Rollback_GetProcessId()));
    return true;
}();
