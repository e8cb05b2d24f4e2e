// The start-up unit: the command line, the restart loop and the fixed lists
// that bring the runner's modules up for one game and take them down again.
//
// One pass of the process's outer loop runs, in order: the module init list
// (InitModules), InitGame (which ends in LoadAndStartGame and PrepareGame),
// the event loop, game end and the module shutdown list (EndGameModules).
// The pass repeats only when the game named a successor with "-exit"; the
// successor sees a command line of its own ("-game \"name\""), so a chain is
// one step long.
//
// Each list is one table of rows in Kiln.cpp, in the order the lists run.
// A row whose module is not built yet is a seam: it does the least start-up
// needs (nothing, or a "none" answer) and carries a note saying what is
// missing, so Kiln_PrintSeams lists exactly what is not built.
//
// Invariants (main thread only):
// - the parameter table (foundation/CommandLineParams.h) holds the tokens of
//   the last parse, in order; every parse empties it first and frees them;
// - settings the parse resets (see ParseCommandLine) start each parse at
//   their defaults; every other setting keeps its value across a restart;
// - the step console discards step names unless "-debugoutput" was given,
//   then it is the live console.
//
// Callers: main (KilnM.cpp) runs Kiln_Main; the header pass calls
// RegisterAllFunctions (Runner_Builtins.h); the parameter built-ins read the
// parameter table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/Support_Console.h"

// ---- start-up settings ------------------------------------------------------------------

// What the command line sets. Names are owned copies; an empty text is "not
// given". Fields marked (reset) go back to their default at every parse.
struct KilnSettings {
    std::string gameName;        // "-game": the last one wins
    std::string exitName;        // "-exit": the game that follows this one
    bool debug = false;          // (reset) "-debug" before any "-game"
    uint32_t debugOverlay = 0;   // (reset) 2: timing overlay; 0x10: audio view
    bool extensionCallsOff = false;  // (reset) "-ext"
    bool record = false;         // (reset) "-record"
    bool playback = false;       // (reset) "-playback"
    std::string recordFile;      // shared by "-record" and "-playback"
    bool newerExecution = true;  // (reset) off with "-oldexec"
    bool audioAllowed = true;    // (reset) off with "-noaudio"
    bool inAWindow = false;      // (reset) "-inawindow"
    bool noErrors = false;       // "-noerrors": error dialogs off
    bool steam = false;          // "-steam": no native-extension built-ins
    bool intelClear = false;     // "-intel": the alternative clearing path
    bool networkDebug = false;   // "-networkdebug"
    bool headless = false;       // "-headless": no dialogs, no automatic collection
    std::string profileDumpFile; // "-profiledump" file seconds
    int32_t profileDumpSeconds = 0;
    int32_t sleepMargin = 10;    // "-sleepmargin"
    uint32_t acceptedFlags = 0;  // switches accepted without effect (one bit each)
};
extern KilnSettings g_KilnSettings;

// Error dialogs: shown only while ErrorDialogsEnabled is 1 and NoDialogs 0.
// The game options set the first back to 1 when they are reset; "-noerrors"
// clears it (again after the game's options are read), "-headless" sets the
// second.
extern uint8_t ErrorDialogsEnabled;
extern uint8_t NoDialogs;
// "-headless": no dialogs and no automatic garbage collection.
extern uint8_t Headless;
// Set when the first step of a game starts; cleared at game end.
extern uint8_t GameRunning;
// The release-mode switch of ksl_release_mode (off at start: the validating
// vertex writers are registered).
extern bool g_ReleaseMode;
// Stores the switch and registers the vertex writers, submit and freeze of
// the mode. Re-registering the grid accessors waits for the grids.
void ReleaseMode_Set(bool on);

// The window flags the window is made with: the header's, with bit 0 (start
// full screen) cleared under "-inawindow".
uint32_t Kiln_WindowFlags(uint32_t headerFlags);

// ---- the command line ---------------------------------------------------------------------

// The process arguments after the program name joined into one line: an
// argument holding a blank, a tab or another separator byte (1 to 32), and an
// empty one, is wrapped in double quotes, so it comes back as one parameter;
// each is followed by one blank. "-game game.unx" is appended only when no argument
// is "-game", so a plain start loads "game.unx" and the user's choice wins.
std::string Kiln_JoinArguments(int argc, char** argv);

// Parses the line into the settings and the parameter table (null: only the
// resets). Resets first: debug off, overlay word 0, "-ext" off, record and
// playback off, newer execution path on, audio allowed, "-inawindow" off,
// parameter count 0.
void ParseCommandLine(const char* text);

// The token scanner of the parser: from pos skips separators (bytes 1 to 32;
// bytes of 128 and above are ordinary), then copies up to the end of text or,
// outside quotes, a separator; a double quote toggles quoting and is not
// copied. Answers the position after the token; *found is false when the
// text ended before any token.
size_t Kiln_ScanToken(const char* text, size_t pos, std::string* token, bool* found);

// The parameter table of the last parse (kept in CommandLineParams.h, where
// the parameter built-ins read it).
int32_t Kiln_ParameterCount();
const char* Kiln_Parameter(int32_t index);  // null outside the table

// The current command line, and the restart: when a next game is pending,
// the line becomes "-game \"name\"", the restart flag is set and the pending
// name is dropped; otherwise nothing happens. Answers the restart flag.
const std::string& Kiln_CommandLine();
void Kiln_SetCommandLine(const std::string& line);
bool BuildRestartCommandLine();
// Makes name the pending next game (what the end of a pass does with the
// "-exit" setting).
void Kiln_SetPendingGame(const std::string& name);

// ---- the lists ---------------------------------------------------------------------------

// The fixed lists of start-up and shutdown.
// Pass: what a pass of main runs after InitGame (splash, event loop, game
// end, EndRun, the shutdown list, the window's end).
enum class KilnList { Init, InitGame, Prepare, Register, Shutdown, Pass };
const char* Kiln_ListName(KilnList list);

// One row of a list. text is the step's name (the text logged for it, or a
// short description for unlogged rows); owner the module that does the work;
// seam null when the step is built, else what is missing.
struct KilnRow {
    const char* text;
    const char* owner;
    bool (*run)();   // false stops the list (only where the list says so)
    const char* seam;
};
// The rows of a list and their count.
const KilnRow* Kiln_Rows(KilnList list, int32_t* count);

// Test hook: called with every row just before it runs.
extern void (*g_KilnRowHook)(KilnList list, const KilnRow& row);

// Prints one line per row that is not (fully) built: "list: text (owner):
// what is missing".
void Kiln_PrintSeams(FILE* out);

// The console the step names go to: discarding, or the live console once
// "-debugoutput" was given.
tagIConsole* Kiln_StepConsole();

// ---- one game ------------------------------------------------------------------------------

bool InitModules();
// Stops early (running flag unset) when graphics start-up fails or the game
// cannot be loaded or prepared; Kiln_ExitStatus then says 1.
void InitGame();
bool LoadAndStartGame();
bool PrepareGame();
void EndGameModules();

// The status the process ends with: 0, or 1 after a fatal start-up failure
// (no game, failed load, failed preparation, failed graphics start-up).
int Kiln_ExitStatus();
// Sets the status unless an earlier failure set one already (a game that
// cannot start again after game_restart ends with status 1).
void Kiln_SetExitStatus(int status);

// The debug server step of InitGame, with the address it binds to: the
// loopback interface unless "options.ini" names another ("debugIP").
struct KilnDebugServerHooks {
    // Opens the server on address:port; false when it cannot. Default (no
    // server built yet): false.
    bool (*open)(const char* address, int port) = nullptr;
    void (*close)() = nullptr;
};
extern KilnDebugServerHooks g_KilnDebugServer;
// The address the last debug-server step asked for ("" when it did not run).
const char* Kiln_DebugServerAddress();

// The whole process: the banner, the joined line, then one pass per game.
// Answers the exit status.
int Kiln_Main(int argc, char** argv);
