/*
 * Raises, formats and reports script runtime errors. RaiseRuntimeError and RaiseVMError format a
 * message and pass it to ThrowRuntimeError. ThrowRuntimeError gets the call sites and the event
 * context through g_ScriptErrorHooks and builds one text per stack line plus a long message. It
 * then either throws a VXKSLException holding an exception struct built by CreateExceptionObject,
 * or hands the long message to ReportError, which may show a dialog, records g_pLastError, echoes
 * it to the console and can end the game. TErrStreamConsole is the growable text buffer every
 * report is assembled in; the call-stack built-in and compile-error formatting use it too.
 */
#include "script/Code_Error.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "script/Code_Array.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/JS_Convert.h"

// While set, RaiseRuntimeError and RaiseVMError only set g_ErrorFlag and return, and ReportError
// leaves the console alone. ReportUnhandledException sets it before exiting, so later raises stay
// quiet.
bool g_ErrorProbeMode = false;
// Set by every raise, even in probe mode, so probing code can see a failure. While it stays set,
// ReportCompileError records nothing new.
bool g_ErrorFlag = false;
// Set by a fatal report; after that ReportError returns at once.
bool g_GameEnding = false;
bool g_ErrorOccurred = false;
RefString* g_pLastError = nullptr;
RefString* g_pLastCompileError = nullptr;
// When this holds a callable object, ReportUnhandledException calls it instead of reporting, and
// exits with its result.
RValue g_ExceptionUnhandledHandler = {{0.0}, 0, VALUE_UNDEFINED};
ScriptErrorHooks g_ScriptErrorHooks;

namespace {

// Raised and console messages are cut to 1023 characters by vsnprintf.
constexpr int kErrorTextSize = 1024;
constexpr int kHeaderSize = 32768;
// A single Output call keeps at most 16383 characters of its formatted text.
constexpr int kConsoleFormatLimit = 16384;
constexpr int kConsoleInitialSize = 102400;
// The unhandled-error report prints this many call-stack lines from each end
// of a longer stack trace (the exception's "stacktrace" keeps them all).
constexpr int32_t kReportTraceHead = 50;
// With both at 50, only traces longer than 100 lines are shortened.
constexpr int32_t kReportTraceTail = 50;

// The text this module last stored in the error form (it owns it).
char* g_formText = nullptr;

// The slot is released only after the new string exists, so passing the slot's own text stays
// valid.
void ReplaceString(RefString** slot, const char* text)
{
    // The new string first: the text may be the old one's.
    RefString* fresh = RefString_Create(text);
    RefString_Release(*slot);
    *slot = fresh;
}

// False when the layers above installed no hook.
bool CodeTablesReady()
{
    return g_ScriptErrorHooks.codeTablesReady != nullptr && g_ScriptErrorHooks.codeTablesReady();
}

// All active call sites, innermost first (runs followed by their frames).
struct CallSites {
    VMCallSite* sites = nullptr;
    int count = 0;

    CallSites()
    {
        if (g_ScriptErrorHooks.callSites == nullptr)
            return;
        // The first call, with no buffer, asks only for the total; the second fills the block. The
        // count is clamped to [0, total], so loops over sites never read past the block.
        int total = g_ScriptErrorHooks.callSites(nullptr, 0);
        if (total <= 0)
            return;
        sites = new VMCallSite[total];
        count = g_ScriptErrorHooks.callSites(sites, total);
        if (count > total)
            count = total;
        if (count < 0)
            count = 0;
    }
    ~CallSites() { delete[] sites; }
    CallSites(const CallSites&) = delete;
    CallSites& operator=(const CallSites&) = delete;

    // Null unless the innermost site is a run; a frame first means no run.
    const VMCallSite* InnermostRun() const { return count > 0 && sites[0].isRun ? &sites[0] : nullptr; }
};

const char* SiteName(const VMCallSite& site)
{
    // The script name when the site has line information, else the code name. Never null, so
    // callers can format it directly.
    const char* name = site.hasLineInfo ? site.scriptName : site.codeName;
    return name != nullptr ? name : "";
}

// A script name "ksl_Object..." ends with the action number (0 without digits).
bool ActionNumberOf(const char* scriptName, int32_t* action)
{
    // Only names with this prefix count. For example, "ksl_Object_Step_12" gives 12 and
    // "ksl_Object" gives 0. The digits accumulate in an unsigned value, so a very long run of
    // digits wraps instead of overflowing a signed int.
    if (scriptName == nullptr || strncmp(scriptName, "ksl_Object", 10) != 0)
        return false;
    const char* end = scriptName + strlen(scriptName);
    const char* digits = end;
    while (digits > scriptName && digits[-1] >= '0' && digits[-1] <= '9')
        --digits;
    uint32_t value = 0;
    for (const char* p = digits; p < end; ++p)
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    *action = static_cast<int32_t>(value);
    return true;
}

// Without the hook, both self and other are the global object.
void GetSelfOther(VXObjectBase** self, VXObjectBase** other)
{
    *self = nullptr;
    *other = nullptr;
    if (g_ScriptErrorHooks.runSelfOther != nullptr)
        g_ScriptErrorHooks.runSelfOther(self, other);
    else
        *self = *other = g_pGlobalObject;
}

} // namespace

// ---- TErrStreamConsole -----------------------------------------------------------

TErrStreamConsole::TErrStreamConsole()
    : m_text(static_cast<char*>(KILN_ALLOC(kConsoleInitialSize, true))), m_capacity(kConsoleInitialSize)
{
}

TErrStreamConsole::~TErrStreamConsole()
{
    KILN_FREE(m_text);
}

// Keeps the block and its capacity, so building one line per site reuses a single buffer.
void TErrStreamConsole::Reset()
{
    m_length = 0;
    m_text[0] = '\0';
}

// Formats into a stack buffer first, then appends, so a failed format or growth leaves the
// existing text intact.
void TErrStreamConsole::Output(const char* format, ...)
{
    char piece[kConsoleFormatLimit];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(piece, sizeof(piece), format, args);
    va_end(args);
    if (n < 0)
        return;
    if (n >= kConsoleFormatLimit)
        n = kConsoleFormatLimit - 1;
    // Two bytes more than the piece: the terminator and one spare. For example, length 102000 plus
    // n 500 needs 102502, which reaches the 102400 capacity, so the block doubles to 204800.
    const int64_t needed = int64_t(m_length) + n + 2;
    if (needed >= m_capacity) {
        // Doubling, so that a report of many lines copies each byte a
        // bounded number of times.
        int64_t capacity = static_cast<int64_t>(m_capacity) * 2;
        if (capacity < needed)
            capacity = needed;
        // m_capacity is an int32, so growth stops at INT32_MAX.
        if (capacity > INT32_MAX)
            capacity = INT32_MAX;
        if (needed > capacity)
            return;  // past what a report can hold: the rest is dropped
        // On failure the old block is kept and this piece is lost.
        char* grown = static_cast<char*>(KILN_REALLOC(m_text, static_cast<size_t>(capacity)));
        if (grown == nullptr)
            return;
        m_text = grown;
        m_capacity = static_cast<int32_t>(capacity);
    }
    memcpy(m_text + m_length, piece, static_cast<size_t>(n));
    m_length += n;
    m_text[m_length] = '\0';
}

// ---- raising -------------------------------------------------------------------

void RaiseRuntimeError(const char* format, ...)
{
    g_ErrorFlag = true;
    if (g_ErrorProbeMode)
        return;
    char text[kErrorTextSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Fatal, and allowed to throw: inside running code this usually leaves through the exception.
    ThrowRuntimeError(text, 1, 0);
}

void RaiseRuntimeErrorText(const char* text)
{
    RaiseRuntimeError("%s", text != nullptr ? text : "");
}

// The flag has no effect; the message is raised like any other.
void MemoryFailure_RaiseRuntimeError(const char* message, int flag)
{
    (void)flag;
    RaiseRuntimeErrorText(message);
}

// In probe mode the run is ended through the hook rather than raised. Otherwise, if
// ThrowRuntimeError returns instead of throwing (the report path), the process exits with -1.
void RaiseVMError(VMRunContext* state, const char* format, ...)
{
    g_ErrorFlag = true;
    if (g_ErrorProbeMode) {
        if (g_ScriptErrorHooks.endRun != nullptr)
            g_ScriptErrorHooks.endRun(state);
        return;
    }
    char text[kErrorTextSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    ThrowRuntimeError(text, 1, 0);
    Error_ExitProcess(-1);
}

// Runs the exit hook first; exit is reached only if the hook returns.
void Error_ExitProcess(int status)
{
    if (g_ScriptErrorHooks.exitProcess != nullptr)
        g_ScriptErrorHooks.exitProcess(status);
    exit(status);
}

// Builds the stack lines and the long message. It throws only when the code tables are ready and
// noThrow is not 1; otherwise it reports, and fatal decides whether the game ends.
void ThrowRuntimeError(const char* text, int fatal, int noThrow)
{
    if (text == nullptr)
        text = "";
    CallSites sites;
    const VMCallSite* run = sites.InnermostRun();

    // Starts at 1. The innermost run's script name can set it, and then every frame with line
    // information can override it. The last matching site in innermost-first order wins.
    int32_t action = 1;
    if (run != nullptr && run->hasLineInfo)
        ActionNumberOf(run->scriptName, &action);

    // One text per call-stack line, innermost first.
    char** lines = sites.count > 0 ? static_cast<char**>(KILN_ALLOC(sizeof(char*) * sites.count, true)) : nullptr;
    int32_t lineCount = 0;
    {
        TErrStreamConsole line;
        for (int i = 0; i < sites.count; ++i) {
            const VMCallSite& site = sites.sites[i];
            line.Reset();
            if (site.isRun) {
                line.Output("%s (line %d)", SiteName(site), site.line);
            } else if (site.hasLineInfo) {
                line.Output("%s (line %d) - %s", SiteName(site), site.line,
                            site.sourceLine != nullptr ? site.sourceLine : "");
                ActionNumberOf(site.scriptName, &action);
            } else {
                line.Output("%s", SiteName(site));
            }
            lines[lineCount++] = DupString(line.Text());
        }
    }

    ErrorEventContext context;
    if (g_ScriptErrorHooks.eventContext != nullptr)
        g_ScriptErrorHooks.eventContext(&context);
    char* header = static_cast<char*>(KILN_ALLOC(kHeaderSize, false));
    // Event type 100000 selects the time-line wording and -2 selects the room-creation-code
    // wording; any other type names the event and the object.
    if (context.eventType == 100000) {
        snprintf(header, kHeaderSize, "%sERROR in\naction number %d\nat time step%d\nof time line %s:\n\n\n%s", "",
                 action, context.eventSubtype, context.timelineName, text);
    } else if (context.eventType == -2) {
        snprintf(header, kHeaderSize, "%sFATAL ERROR in Room Creation Code for room %s\n\n\n%s\n", "",
                 context.roomName, text);
    } else {
        snprintf(header, kHeaderSize, "%sERROR in\naction number %d\nof %s\nfor object %s:\n\n\n%s", "", action,
                 context.eventName, context.objectName, text);
    }

    char* longMessage;
    {
        TErrStreamConsole report;
        report.Output("%s\n", header);
        // The long message adds the innermost run's position after the header, with its source
        // line when line information exists.
        if (run != nullptr) {
            if (run->hasLineInfo)
                report.Output(" at %s (line %d) - %s\n", SiteName(*run), run->line,
                              run->sourceLine != nullptr ? run->sourceLine : "");
            else
                report.Output("at %s\n", run->codeName != nullptr ? run->codeName : "");
        }
        longMessage = DupString(report.Text());
    }
    KILN_FREE(header);

    // Throw path. CreateExceptionObject frees every line string and nulls it, so only the pointer
    // block and the long message are freed before the throw.
    if (CodeTablesReady() && noThrow != 1) {
        const char* script = "unknown";
        int32_t line = 0;
        if (run != nullptr) {
            script = SiteName(*run);
            line = run->line;
        }
        VXObjectBase* self;
        VXObjectBase* other;
        GetSelfOther(&self, &other);
        VXKSLException exception;
        SetUndefined(&exception.value);
        CreateExceptionObject(&exception.value, self, other, text, longMessage, script, line, lines, lineCount);
        KILN_FREE(lines);
        KILN_FREE(longMessage);
        throw exception;
    }

    // Report path: the line strings were not handed over, so they are freed here.
    for (int32_t i = 0; i < lineCount; ++i)
        KILN_FREE(lines[i]);
    KILN_FREE(lines);
    ReportError(longMessage, fatal != 0);
    KILN_FREE(longMessage);
}

// ---- reporting -----------------------------------------------------------------

void ReportError(const char* text, bool fatal)
{
    // No-op once a fatal error has started ending the game, so shutdown errors do not stack
    // dialogs.
    if (g_GameEnding)
        return;
    if (text == nullptr)
        text = "";
    // The hook can make every error fatal.
    if (g_ScriptErrorHooks.allErrorsFatal != nullptr && g_ScriptErrorHooks.allErrorsFatal())
        fatal = true;
    // A fatal error shows a dialog that cannot continue. A non-fatal one becomes fatal when
    // ShowErrorReport returns true, that is, when the dialog returns 1. With a debugger connected
    // it returns false and the error stays non-fatal.
    if (g_ScriptErrorHooks.dialogsAllowed != nullptr && g_ScriptErrorHooks.dialogsAllowed()) {
        if (g_ScriptErrorHooks.beforeDialog != nullptr)
            g_ScriptErrorHooks.beforeDialog();
        if (fatal)
            ShowErrorReport(text, false);
        else
            fatal = ShowErrorReport(text, true);
    }
    if (g_ScriptErrorHooks.clearInput != nullptr)
        g_ScriptErrorHooks.clearInput();
    ReplaceString(&g_pLastError, text);
    text = RefString_Text(g_pLastError);  // the given text may have been the old one's
    if (!g_ErrorProbeMode)
        g_pConsole->Output("ERROR!!! :: %s\n", text);
    g_ErrorOccurred = true;
    // Sets g_GameEnding before calling the quit hook, so errors raised while quitting return
    // early.
    if (fatal) {
        g_GameEnding = true;
        if (g_ScriptErrorHooks.quitGame != nullptr)
            g_ScriptErrorHooks.quitGame();
    }
}

// Returns a newly allocated text: a rule line, then the message with each tab turned into 7
// blanks. Any two adjacent line-break characters ("\r\n", and also "\n\n") become a single "\r\n".
// For example, "a\tb\n" gives the rule, "a", seven blanks, "b\r\n".
char* ErrorReport_FormatDialogText(const char* text)
{
    if (text == nullptr)
        text = "";
    static const char kRule[] = "\r\n___________________________________________\r\n";
    // Sized from the text itself: a tab becomes 7 blanks and a line break two
    // characters, so no fixed multiple of the length is enough.
    size_t needed = sizeof(kRule);
    // The size starts at sizeof(kRule), which already counts the terminator.
    for (const char* p = text; *p; ++p)
        needed += *p == '\t' ? 7 : (*p == '\r' || *p == '\n') ? 2 : 1;
    char* out = static_cast<char*>(KILN_ALLOC(needed, false));
    char* w = out;
    memcpy(w, kRule, sizeof(kRule) - 1);
    w += sizeof(kRule) - 1;
    for (const char* p = text; *p; ++p) {
        if (*p == '\r' || *p == '\n') {
            *w++ = '\r';
            *w++ = '\n';
            if (p[1] == '\r' || p[1] == '\n')
                ++p;
        } else if (*p == '\t') {
            memset(w, ' ', 7);
            w += 7;
        } else {
            *w++ = *p;
        }
    }
    *w = '\0';
    return out;
}

// Stores the formatted text in the error form. The previous text is freed only when the form still
// holds this module's own text, so a text set elsewhere is not freed here.
bool ShowErrorReport(const char* text, bool canContinue)
{
    char* dialogText = ErrorReport_FormatDialogText(text);
    ErrorForm* form = g_pErrorForm != nullptr ? g_pErrorForm : ErrorForm_Create();
    if (form->text == g_formText)
        KILN_FREE(g_formText);
    g_formText = dialogText;
    form->text = dialogText;
    form->canContinue = canContinue ? 1 : 0;

    if (g_ScriptErrorHooks.debuggerConnected != nullptr && g_ScriptErrorHooks.debuggerConnected()) {
        if (g_ScriptErrorHooks.debuggerPauseOnError != nullptr)
            g_ScriptErrorHooks.debuggerPauseOnError(dialogText);
        // With a debugger connected there is no dialog: the debugger is paused on the error, and
        // the error is treated as not to be made fatal.
        return false;
    }
    return ShowErrorDialog(form) == 1;
}

// ---- the exception struct ------------------------------------------------------

void CreateExceptionObject(RValue* dest, VXObjectBase* self, VXObjectBase* other, const char* message,
                           const char* longMessage, const char* script, int32_t line, char** callstack,
                           int32_t count)
{
    (void)self;
    (void)other;
    // A struct value of class "VXKSLException", whose members are added with attributes 7.
    RValue exception;
    MakeStructValue(&exception);
    VXObjectBase* object = exception.pObj;
    object->m_class = "VXKSLException";

    // Each exception has a prototype of its own.
    VXObjectBase* prototype = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    // A new prototype per exception, which the object runtime's hook can initialise. The write
    // barrier names the exception as its owner.
    prototype->m_class = "[[VXKSLException]]";
    prototype->m_flags |= OBJFLAG_EXTENSIBLE;
    if (g_ScriptObjectHooks.initExceptionPrototype != nullptr)
        g_ScriptObjectHooks.initExceptionPrototype(prototype);
    object->m_prototype = prototype;
    GC_WriteBarrier(object, prototype);

    constexpr int32_t kAttributes = 7;  // enumerable, configurable, writable
    object->AddString("message", message != nullptr ? message : "", kAttributes);
    object->AddString("longMessage", longMessage != nullptr ? longMessage : "", kAttributes);
    object->AddString("script", script != nullptr ? script : "", kAttributes);
    object->AddReal("line", static_cast<double>(line), kAttributes);

    // The trace takes over the caller's strings: each becomes an element and is then freed and
    // nulled, so the caller frees only the pointer block.
    RefDynamicArrayOfRValue* trace = CreateArray();
    if (count > 0) {
        trace->m_items = static_cast<RValue*>(KILN_ALLOC(sizeof(RValue) * static_cast<size_t>(count), true));
        trace->m_length = count;
        for (int32_t i = count - 1; i >= 0; --i) {
            MakeStringValue(&trace->m_items[i], callstack[i]);
            KILN_FREE(callstack[i]);
            callstack[i] = nullptr;
        }
    }
    // The member cell is filled directly with the array, and the barrier records the object as
    // owner of the trace.
    if (RValue* cell = object->GetOrAddMember("stacktrace")) {
        ReleaseValue(cell);
        cell->pArray = trace;
        cell->flags = kAttributes;
        cell->kind = VALUE_ARRAY;
        GC_WriteBarrier(object, trace);
    }

    CopyValue(dest, &exception);
}

// With a callable handler, it is called with a copy of the value. The handler's result, which
// starts as 1, becomes the exit status. Without one, a report is built and shown as fatal, and the
// process exits with 1.
void ReportUnhandledException(const RValue& value)
{
    if ((g_ExceptionUnhandledHandler.kind & KIND_MASK) == VALUE_OBJECT && JS_IsCallable(g_ExceptionUnhandledHandler)) {
        VXObjectBase* global = g_pGlobalObject;
        RValue result;
        SetReal(&result, 1.0);
        RValue argument;
        CopyValue(&argument, &value);
        if (g_ScriptObjectHooks.callMethod != nullptr)
            g_ScriptObjectHooks.callMethod(global, global, &result, g_ExceptionUnhandledHandler.pObj, 1, &argument);
        ReleaseValue(&argument);
        // Set before exiting, so errors raised during the exit only set the flag.
        g_ErrorProbeMode = true;
        const int32_t status = ValueToInt32(result);
        ReleaseValue(&result);
        Error_ExitProcess(status);
    }

    char* text;
    {
        TErrStreamConsole report;
        VXObjectBase* object = (value.kind & KIND_MASK) == VALUE_OBJECT ? value.pObj : nullptr;
        // A VXKSLException prints its long message between two rules, followed by its stack trace.
        // Any other value is printed as its string conversion.
        if (object != nullptr && object->m_class != nullptr && strcmp(object->m_class, "VXKSLException") == 0) {
            static const char kRule[] =
                "############################################################################################\n";
            static_assert(sizeof(kRule) == 94, "92 '#' and a line break");
            report.Output("%s", kRule);
            const RValue* longMessage = Object_FindMemberValue(object, "longMessage");
            report.Output("%s", longMessage != nullptr && ValueStringText(*longMessage) != nullptr
                                    ? ValueStringText(*longMessage)
                                    : "");
            report.Output("%s", kRule);
            const RValue* trace = Object_FindMemberValue(object, "stacktrace");
            if (trace != nullptr && (trace->kind & KIND_MASK) == VALUE_ARRAY && trace->pArray != nullptr) {
                RefDynamicArrayOfRValue* array = trace->pArray;
                const int32_t count = array->m_length;
                // A runaway recursion leaves hundreds of thousands of lines:
                // the innermost and the outermost tell where it went, and a
                // line in between counts the rest.
                const bool cut = count > kReportTraceHead + kReportTraceTail;
                for (int32_t i = 0; i < count; ++i) {
                    if (cut && i == kReportTraceHead) {
                        const int32_t left = count - kReportTraceHead - kReportTraceTail;
                        report.Output("... %d call-stack lines left out ...\n", left);
                        i += left - 1;
                        continue;
                    }
                    const char* line = ValueStringText(array->m_items[i]);
                    report.Output("%s\n", line != nullptr ? line : "");
                }
            }
        } else {
            RValue textValue;
            SetUnset(&textValue);
            JS_ToString(&textValue, value);
            const char* s = ValueStringText(textValue);
            report.Output("%s\n", s != nullptr ? s : "");
            ReleaseValue(&textValue);
        }
        text = DupString(report.Text());
    }
    ReportError(text, true);
    KILN_FREE(text);
    Error_ExitProcess(1);
}

// ---- call stacks ---------------------------------------------------------------

char* GetCallstackString()
{
    // Without an innermost run this returns "allocated_outside_vm:-1". Otherwise it gives one
    // "code:line" per site, with -1 as the line when there is no line information.
    CallSites sites;
    if (sites.InnermostRun() == nullptr)
        return DupString("allocated_outside_vm:-1");
    TErrStreamConsole text;
    for (int i = 0; i < sites.count; ++i) {
        const VMCallSite& site = sites.sites[i];
        text.Output("%s:%d\n", site.codeName != nullptr ? site.codeName : "", site.hasLineInfo ? site.line : -1);
    }
    return DupString(text.Text());
}

void debug_get_callstack(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    (void)self;
    (void)other;
    // The first argument caps the number of entries, 100 by default.
    int32_t max = argc > 0 ? GetArgInt32(args, 0) : 100;
    // A negative count asks for nothing rather than for a negative length.
    if (max < 0)
        max = 0;
    const int32_t total = g_ScriptErrorHooks.callDepthTotal != nullptr ? g_ScriptErrorHooks.callDepthTotal() : 0;
    // One more element than entries. For example, max 100 and total 3 give length 4, and the loop
    // writes at most elements 0–2. The depth hook and the site list are separate, so the loop is
    // bounded by both.
    const int32_t length = (max < total ? max : total) + 1;

    RefDynamicArrayOfRValue* array = CreateArray();
    array->m_items = static_cast<RValue*>(KILN_ALLOC(sizeof(RValue) * static_cast<size_t>(length), true));
    array->m_length = length;
    array->m_owner = g_CurrentArrayOwner;

    if (max >= 1 && total >= 1) {
        CallSites sites;
        int32_t written = 0;
        for (int i = 0; i < sites.count && written < max && written < length - 1; ++i) {
            const VMCallSite& site = sites.sites[i];
            const char* name = site.codeName != nullptr ? site.codeName : "";
            // Sites with line information become "code:line", others just the code name.
            if (site.hasLineInfo) {
                char number[16];
                snprintf(number, sizeof(number), ":%d", site.line);
                char* text = ConcatStrings(name, number);
                MakeStringValue(&array->m_items[written], text);
                KILN_FREE(text);
            } else {
                MakeStringValue(&array->m_items[written], name);
            }
            ++written;
        }
    }

    ReleaseValue(&result);
    result.pArray = array;
    result.flags = 0;
    result.kind = VALUE_ARRAY;
}

// ---- console and compile errors ------------------------------------------------

void ConsolePrintf(const char* format, ...)
{
    // Formatted into 1024 bytes, so longer text is cut before reaching the console.
    char text[kErrorTextSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    g_pConsole->Output("%s", text);
}

void ReportCompileError(const char* source, bool isExpression, int32_t position, const char* message)
{
    if (g_ErrorFlag)
        return;
    g_ErrorFlag = true;
    if (source == nullptr)
        source = "";
    if (message == nullptr)
        message = "";
    const int32_t length = static_cast<int32_t>(strlen(source));
    if (position < 0)
        position = 0;
    if (position > length)
        position = length;

    int32_t line = 1;
    int32_t column = 1;
    int32_t lineStart = 0;
    for (int32_t i = 0; i < position; ++i) {
        if (source[i] == '\n') {
            ++line;
            column = 1;
            lineStart = i + 1;
        } else if (source[i] != '\r') {
            ++column;
        }
    }
    int32_t lineEnd = lineStart;
    while (lineEnd < length && source[lineEnd] != '\n' && source[lineEnd] != '\r')
        ++lineEnd;

    TErrStreamConsole text;
    // The expression form prints the whole source and the column, with no line number.
    if (isExpression)
        text.Output("Error in expression: %s\n position %d: %s", source, column, message);
    else
        text.Output("Error in code at line %d:\n   %.*s\n\nat position %d: %s", line, lineEnd - lineStart,
                    source + lineStart, column, message);
    ReplaceString(&g_pLastCompileError, text.Text());
}
