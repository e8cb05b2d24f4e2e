// The console: every diagnostic of the runner goes through tagIConsole's
// printf-style Output. The live console (TConsole) prints to standard output,
// appends to the "-debugoutput" log file (opened and closed per message) and
// copies to the debugger while it captures output; DummyConsole discards.
// Output takes no lock: each call formats into its own stack text, so any
// thread may print; lines of different threads may interleave.
//
// Also here: ShowMessage and the error dialog, which reach the X11 dialogs of
// the application shell through hooks the shell installs once its display is
// open (the foundation includes no windowing code).
#pragma once

#include <cstdint>

// The consoles are built by constant initialisation, so a console is usable
// from any static initialiser, whatever the order of translation units.
struct tagIConsole {
    constexpr tagIConsole() = default;
    virtual ~tagIConsole() = default;
    virtual bool IsReady() { return true; }
    virtual void Output(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

struct DummyConsole final : tagIConsole {
    constexpr DummyConsole() = default;
    void Output(const char* format, ...) override __attribute__((format(printf, 2, 3))) {}
};

struct TConsole final : tagIConsole {
    constexpr explicit TConsole(uint8_t selector) : selector(selector) {}
    void Output(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    uint8_t selector;  // 1 for the live console: it writes the "-debugoutput" file
};

// The live console (both names are the one object) and the discarding one.
extern tagIConsole* const g_pConsole;
extern tagIConsole* const g_pDebugConsole;
extern tagIConsole* const g_pDummyConsole;

// Filled by the command-line parser; read by the console on every message.
struct LogSettingsT {
    bool debugOutput = false;
    char* debugOutputFile = nullptr;  // owned
    bool output = false;
    char* outputFile = nullptr;       // owned
};
extern LogSettingsT LogSettings;
void LogSettings_SetDebugOutput(const char* file);  // null clears
void LogSettings_SetOutput(const char* file);       // null clears

// Hooks filled by the debugger when it exists: while capture is on, console
// text is also handed to the debugger's output capture.
extern volatile bool g_DebugCaptureOutput;
extern void (*g_DebugAppendOutput)(const char* text);

// ShowMessage: shown in the shell's message box while its dialog system
// exists, otherwise printed as "ShowMessage: %s\n" on the console.
void ShowMessage(const char* text);

// Error form: the record the script-error report fills before asking the user.
// canContinue is 1 when the error may be ignored (the dialog then offers
// "Ignore" beside "Abort"). Created zero-filled once at start-up and kept for
// the life of the process. The text belongs to whoever stored it.
struct ErrorForm {
    char* text = nullptr;
    uint8_t canContinue = 0;
};
extern ErrorForm* g_pErrorForm;
// Makes the error form on the first call; later calls (a restarted game) zero
// it again. Returns g_pErrorForm.
ErrorForm* ErrorForm_Create();

// Shows the modal "Code Error..." dialog for the form's text. Returns 1 when
// the game must stop: the user answered "Abort" (a nonzero answer) or the
// error could not be ignored; 0 to carry on. Without a dialog system nothing
// is shown and the result follows the form's flag alone.
int ShowErrorDialog(ErrorForm* form);

// Seams for the X11 dialogs of the application shell. The shell sets system to
// its dialog system object once the display is open (null before and after)
// and fills the functions; caption returns the window caption.
using DialogCallback = void (*)(int button);
struct X11DialogHooksT {
    void* system = nullptr;
    const char* (*caption)() = nullptr;
    void (*messageBox)(void* system, const char* caption, const char* text, DialogCallback callback,
                       int value) = nullptr;
    void (*errorBox)(void* system, const char* text, DialogCallback callback, bool abortable) = nullptr;
};
extern X11DialogHooksT g_X11DialogHooks;
