// Files of the bundle and the save area.
//
// A game sees two file areas. The bundle is read-only: the directory "assets/"
// under the working directory, holding the files shipped with the game. The
// save area is writable: "%s/.config/%s//" filled with HOME and the game's
// name. Every name a game uses is mapped into one of the two, lower-cased
// (ASCII letters only) and with forward slashes.
//
// Invariants:
// - mapped paths are built in a kMappedPathSize area; a name whose mapping
//   does not fit is refused (result -1, empty target), never cut;
// - while the file sandbox is on (the default), a mapped name never leaves
//   its area: names with a ".." component, absolute names outside the save
//   area and names that resolve outside (through symbolic links) are refused.
//   Names the player picked in a save dialog (SandboxWriteList) pass as they
//   are; the game option that lifts the sandbox lets every name through;
// - every write goes to the save area through one writer that replaces a
//   file only once the new one is whole on the disk; a write that does not
//   reach the disk whole (short write, failed flush or close, a full disk)
//   is reported as a failure and leaves the old file in place;
// - sizes are 64-bit throughout, so files above 4 GiB are not truncated.
//
// Read order: OpenFileHandle tries the bundle, then the save area; CStream
// loads, INI files and CSV try the save area, then the bundle.
//
// Called by the loaders and built-ins of every subsystem that opens a game
// file by name. All of it runs on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the area a mapped path is built in, terminating NUL included.
constexpr size_t kMappedPathSize = 2048;

// The bundle root as scripts see it; the built-in variable working_directory
// reads the same. Names that start with it are taken relative to the bundle.
constexpr char kBundleRoot[] = "assets/";

// Where the bundle lies on disk, relative to the working directory: "assets/"
// unless start-up was given a game by path, whose directory (then the working
// directory, "./") is the bundle for the rest of the run. The text must end
// with a slash; null restores "assets/".
void Bundle_SetRoot(const char* root);
const char* Bundle_Root();

// Installs the module's readers where lower units look for them (the byte
// stream's file reader). Called once at start-up.
void LoadSave_Init();

// The save-area root, built on first use from HOME and the game's name and
// created on disk; the empty text when HOME is unset or the game has no name.
const char* GetSaveDirectory();

// Seam for the game loader: the function that gives the game's name from the
// header chunk. Until it is installed the game has no name.
using GameNameSource = const char* (*)();
void SaveArea_SetGameNameSource(GameNameSource source);
// Forgets the cached root, so the next GetSaveDirectory builds it again (a
// new game, or tests that move HOME).
void SaveArea_ResetRoot();

// The game option that lifts the file sandbox (its loader sets it). While set
// MapSavePath passes every name unchanged and no name is confined.
void FileSandbox_SetDisabled(bool disabled);
bool FileSandbox_IsDisabled();

// Lists of names the sandbox lets through. New entries go to the head;
// entries are never removed.
struct PathListEntry {
    PathListEntry* next;
    char* name;   // owned copy
    bool prefix;  // matches every name that begins with it
};
struct PathList {
    PathListEntry* head = nullptr;
};
extern PathList SandboxReadList;   // names picked in an open-file dialog
extern PathList SandboxWriteList;  // names picked in a save-file dialog, save slots

void PathList_Add(PathList* list, const char* name, bool prefix);
// A prefix entry matches a name that begins with its code points (case
// matters); another entry matches a name equal to it ignoring case.
bool PathList_Matches(const PathList* list, const char* name);
bool PathList_MatchesPrefix(const PathList* list, const char* name);

// Map a game name into the save area or the bundle. target must hold
// kMappedPathSize bytes. Returns the length of the mapped path, or -1 with an
// empty target for a null name, a name the sandbox refuses or a mapping that
// does not fit.
int MapSavePath(char* target, const char* name);
int MapBundlePath(char* target, const char* name);

// The mapped path names a regular file.
bool SaveArea_FileExists(const char* name);
bool Bundle_FileExists(const char* name);

// Whole-file reads: a block from the memory manager (KILN_FREE) with a NUL
// after the data, and its size; null when the file cannot be read or is not a
// regular file.
uint8_t* SaveArea_ReadFile(const char* name, int64_t* size);
uint8_t* Bundle_ReadFile(const char* name, int64_t* size);
uint8_t* ReadWholeFile(const char* path, int64_t* size);
// A game's file by name: the save area first, then the bundle.
uint8_t* LoadSave_ReadGameFile(const char* name, int64_t* size);

// Writes the bytes to the name's place in the save area, creating its
// directories. Every write into the save area takes one path: the name,
// relative to the save directory, is opened directory by directory without
// following a symbolic link; only a regular file (or none) may stand at the
// name, so a FIFO never blocks the write; the bytes go to a temporary file
// beside it that is renamed over the name once it is whole and flushed, so
// a failed write leaves the old file as it was. True only when every byte
// reached the file. A name the player picked in a save dialog, and every
// name while the sandbox is lifted, is written where it says in the same
// way, following links in its directories.
bool SaveArea_WriteFile(const char* name, const void* data, int64_t length);

// The same, always confined to the save area, whatever the sandbox option and
// the dialog lists say: for names a script makes up (screen shots). The name
// is relative (a leading "assets/" or the save-area root is dropped as the
// mapping does) and has no ".." part. False when the name is refused or any
// byte did not reach the file.
bool SaveArea_WriteFileConfined(const char* name, const void* data, int64_t length);

// Opens the directory that holds the last component of path, walking path
// from the directory start (taken over) one component at a time, making the
// missing ones when create is set. Confined, no component may be ".." or a
// symbolic link, so the walk cannot leave start. path is cut in place;
// *leaf is its last component. The directory (the caller closes it), or -1.
int OpenParentDirectory(int start, char* path, bool confined, bool create, const char** leaf);

// Seam for tests: the write(2) the file writer calls (a full disk, say);
// null restores the real one.
using SaveAreaWriteFunction = long (*)(int fd, const void* bytes, size_t count);
void SaveArea_SetWriteForTests(SaveAreaWriteFunction write);

// Reads the bundle file and calls callback(data or null, size, user). The data
// is lent to the callback and released when it returns. False for a null name
// or callback, otherwise true.
using FileReadCallback = void (*)(const uint8_t* data, int64_t size, void* user);
bool Bundle_ReadWithCallback(const char* name, FileReadCallback callback, void* user);

bool DirectoryExists(const char* path);
// Creates the directory and, recursively, its missing parents (mode 0775).
// Trailing separators are cut off the path in place. False for a null or
// empty path, when a parent cannot be made, or when the last mkdir fails; true
// for paths shorter than 3 characters and existing directories.
bool CreateDirectoryRecursive(char* path);

// New texts (KILN_FREE): the part after the last separator (the whole name
// when none); the part from the last "." ("" when none); a copy of the whole
// name (this platform has no drive part).
char* Path_FileName(const char* name);
char* Path_Extension(const char* name);
char* Path_Drive(const char* name);
