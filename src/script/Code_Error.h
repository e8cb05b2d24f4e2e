// Script errors: every error that script code or a built-in detects ends up
// here. The text is formatted (at most 1023 characters), wrapped in a report
// that names where it happened (event and object, timeline moment or room
// creation code, and the call stack), and then either thrown as the native
// exception VXKSLException carrying the exception struct, so that the
// interpreter hands it to the nearest script try, or - before the game's code
// tables exist, or when the caller asks so - reported directly: printed as
// "ERROR!!! :: %s\n", remembered as the last error and shown in the error
// dialog, possibly ending the game.
//
// State (main thread only):
// - probe mode: errors only set the error flag (speculative conversions);
// - the game-ending flag: set by a fatal report; later reports are dropped.
//
// The interpreter, the game world, the shell and the debugger are above this
// layer; what the report needs of them comes through g_ScriptErrorHooks.
#pragma once

#include <cstdint>

#include "foundation/Support_Console.h"
#include "script/Code_Value.h"

class CInstance;
struct VMRunContext;

// The native exception: exactly one value holding the exception struct, thrown
// and caught by value.
struct VXKSLException {
    RValue value;
};
static_assert(sizeof(VXKSLException) == 16, "VXKSLException is one value");

extern bool g_ErrorProbeMode;
extern bool g_ErrorFlag;
extern bool g_GameEnding;
extern bool g_ErrorOccurred;
extern RefString* g_pLastError;          // text of the last reported error, or null
extern RefString* g_pLastCompileError;   // text of the last compile-error report, or null
// The game's unhandled-exception handler ("exception_unhandled_handler");
// undefined when none.
extern RValue g_ExceptionUnhandledHandler;

// One active code position as the interpreter reports it: a run of the
// interpreter (isRun) or one of its call frames.
struct VMCallSite {
    bool isRun = false;
    const char* codeName = "";     // the code entry's name
    bool hasLineInfo = false;
    const char* scriptName = "";   // from the line information
    int32_t line = 0;
    const char* sourceLine = "";   // source text of that line
};

// What is running when the error happens (game world).
struct ErrorEventContext {
    int32_t eventType = 0;         // 100000 timeline moment, -2 room creation code
    int32_t eventSubtype = 0;
    const char* eventName = "";    // long name of the event type and subtype
    const char* objectName = "";
    const char* timelineName = "";
    const char* roomName = "";
};

struct ScriptErrorHooks {
    // Interpreter. Defaults: tables not ready (errors are reported, not
    // thrown); no active run.
    bool (*codeTablesReady)() = nullptr;
    // Fills up to max call sites, runs innermost first, each followed by its
    // frames innermost outwards (stopping at a frame without code); returns
    // how many there are in all.
    int (*callSites)(VMCallSite* sites, int max) = nullptr;
    // Sum over the active runs of (frame depth + 1).
    int (*callDepthTotal)() = nullptr;
    // Self and other of the innermost run; the global object when none.
    void (*runSelfOther)(VXObjectBase** self, VXObjectBase** other) = nullptr;
    // Ends the given run (probe mode of interpreter errors).
    void (*endRun)(VMRunContext* state) = nullptr;
    // Game world. Default: an empty context; errors are never all fatal.
    void (*eventContext)(ErrorEventContext* out) = nullptr;
    bool (*allErrorsFatal)() = nullptr;
    // Shell and graphics. Default: no dialogs.
    bool (*dialogsAllowed)() = nullptr;
    void (*beforeDialog)() = nullptr;
    void (*clearInput)() = nullptr;
    void (*quitGame)() = nullptr;          // pending room change "quit"
    // Ends the process. Default: exit(status).
    void (*exitProcess)(int status) = nullptr;
    // Debugger: while connected, errors pause the game in the debugger
    // instead of showing the dialog.
    bool (*debuggerConnected)() = nullptr;
    void (*debuggerPauseOnError)(const char* text) = nullptr;
};
extern ScriptErrorHooks g_ScriptErrorHooks;

// A console that collects its output in a growing text buffer.
class TErrStreamConsole final : public tagIConsole {
public:
    TErrStreamConsole();
    ~TErrStreamConsole() override;
    TErrStreamConsole(const TErrStreamConsole&) = delete;
    TErrStreamConsole& operator=(const TErrStreamConsole&) = delete;

    bool IsReady() override { return true; }
    void Output(const char* format, ...) override __attribute__((format(printf, 2, 3)));

    const char* Text() const { return m_text; }
    int32_t Length() const { return m_length; }
    int32_t Capacity() const { return m_capacity; }
    void Reset();

private:
    char* m_text;
    int32_t m_capacity;
    int32_t m_length = 0;
};

void RaiseRuntimeError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text as it is (no format); also the error hook of the text helpers.
void RaiseRuntimeErrorText(const char* text);
void RaiseVMError(VMRunContext* state, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The memory manager's failure callback: raises the text as a runtime error.
void MemoryFailure_RaiseRuntimeError(const char* message, int flag);

void ThrowRuntimeError(const char* text, int fatal, int noThrow);
void ReportError(const char* text, bool fatal);
// Returns whether the error became fatal.
bool ShowErrorReport(const char* text, bool canContinue);
// The dialog text of ShowErrorReport (a new block), exposed for the shell's
// dialogs and for tests.
char* ErrorReport_FormatDialogText(const char* text);

// Builds the exception struct into dest; frees the call-stack line texts.
void CreateExceptionObject(RValue* dest, VXObjectBase* self, VXObjectBase* other, const char* message,
                           const char* longMessage, const char* script, int32_t line, char** callstack,
                           int32_t count);
// The last resort for an uncaught exception: the game's handler, or the
// report (rule, long message, rule, call-stack lines) and the end of the
// process. Of a trace longer than 100 lines the report prints the first 50,
// one line "... N call-stack lines left out ...", and the last 50.
[[noreturn]] void ReportUnhandledException(const RValue& value);

// New block: "code:line\n" per active code position.
char* GetCallstackString();
void ConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Compile-error report of a code entry (isExpression clear) or an expression:
// source text, position of the error in it, message.
void ReportCompileError(const char* source, bool isExpression, int32_t position, const char* message);

void debug_get_callstack(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);

// Ends the process through the installed hook (exit by default).
[[noreturn]] void Error_ExitProcess(int status);
