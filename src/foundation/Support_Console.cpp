#include "foundation/Support_Console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/MemoryManager.h"

namespace {

// One message: vsnprintf cuts longer output at 4095 characters.
constexpr size_t kConsoleTextSize = 4096;

constinit TConsole s_console(1);
constinit DummyConsole s_dummyConsole;

// The last button the error dialog reported.
int s_errorDialogAnswer = 0;

void ErrorDialogAnswered(int button) { s_errorDialogAnswer = button; }

// Copies text into a new block from the memory manager; null stays null.
char* CopyText(const char* text)
{
    if (text == nullptr) return nullptr;
    size_t length = strlen(text);
    char* copy = static_cast<char*>(KILN_ALLOC(length + 1, false));
    memcpy(copy, text, length + 1);
    return copy;
}

void SetLogFile(bool* flag, char** file, const char* name)
{
    char* old = *file;
    *file = CopyText(name);
    *flag = name != nullptr;
    if (old != nullptr) KILN_FREE(old);
}

// Standard output gets one "\n" for each two-character break "\r\n" or
// "\n\r"; a lone "\r" or "\n" passes as it is.
void WriteToStdout(const char* text)
{
    char out[kConsoleTextSize];
    size_t n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        if ((c == '\r' && p[1] == '\n') || (c == '\n' && p[1] == '\r')) {
            c = '\n';
            ++p;
        }
        out[n++] = c;
    }
    fwrite(out, 1, n, stdout);
    fflush(stdout);
}

}  // namespace

tagIConsole* const g_pConsole = &s_console;
tagIConsole* const g_pDebugConsole = &s_console;
tagIConsole* const g_pDummyConsole = &s_dummyConsole;

LogSettingsT LogSettings;

volatile bool g_DebugCaptureOutput = false;
void (*g_DebugAppendOutput)(const char* text) = nullptr;

X11DialogHooksT g_X11DialogHooks;
ErrorForm* g_pErrorForm = nullptr;

void LogSettings_SetDebugOutput(const char* file)
{
    SetLogFile(&LogSettings.debugOutput, &LogSettings.debugOutputFile, file);
}

void LogSettings_SetOutput(const char* file)
{
    SetLogFile(&LogSettings.output, &LogSettings.outputFile, file);
}

void TConsole::Output(const char* format, ...)
{
    char text[kConsoleTextSize];
    va_list args;
    va_start(args, format);
    int written = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (written < 0) text[0] = '\0';

    if (g_DebugCaptureOutput && g_DebugAppendOutput != nullptr) g_DebugAppendOutput(text);

    // Opened and closed per message so the file is complete if the process
    // dies; a file that cannot be opened is skipped.
    if (selector == 1 && LogSettings.debugOutput && LogSettings.debugOutputFile != nullptr) {
        FILE* file = fopen(LogSettings.debugOutputFile, "a+");
        if (file != nullptr) {
            fputs(text, file);
            fclose(file);
        }
    }

    WriteToStdout(text);
}

void ShowMessage(const char* text)
{
    const X11DialogHooksT& hooks = g_X11DialogHooks;
    if (hooks.system != nullptr && hooks.messageBox != nullptr) {
        const char* caption = hooks.caption != nullptr ? hooks.caption() : "";
        hooks.messageBox(hooks.system, caption, text, nullptr, 0);
        return;
    }
    g_pConsole->Output("ShowMessage: %s\n", text);
}

ErrorForm* ErrorForm_Create()
{
    if (g_pErrorForm == nullptr) {
        g_pErrorForm = new (KILN_ALLOC(sizeof(ErrorForm), true)) ErrorForm;
    } else {
        *g_pErrorForm = ErrorForm{};
    }
    return g_pErrorForm;
}

int ShowErrorDialog(ErrorForm* form)
{
    // The answer is this dialog's own: a dialog that closes without reporting
    // must not inherit an earlier "Abort".
    s_errorDialogAnswer = 0;
    const X11DialogHooksT& hooks = g_X11DialogHooks;
    if (hooks.system != nullptr && hooks.errorBox != nullptr) {
        hooks.errorBox(hooks.system, form->text, ErrorDialogAnswered, form->canContinue != 0);
    }
    return (s_errorDialogAnswer != 0 || form->canContinue == 0) ? 1 : 0;
}
