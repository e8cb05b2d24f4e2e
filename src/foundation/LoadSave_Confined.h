// Confined access to the two file areas for names a script makes up.
//
// Every name a script hands to the file built-ins (files, directories, find
// patterns, archives and their entries, CSV files, the high-score file)
// goes through here. The rules hold whatever the game's sandbox option says:
// - a name is relative: an absolute name (leading "/" or "\") and any ".."
//   part are refused; a leading "assets/" or the save-area root is dropped,
//   as the mapping of LoadSave.h does; ASCII letters are lower-cased and
//   backslashes become slashes;
// - the file is reached from the area's root directory one component at a
//   time, never following a symbolic link (openat with O_NOFOLLOW), so no
//   link planted in an area can lead out of it;
// - the only other names accepted are exact entries the player picked in a
//   file dialog (SandboxReadList, SandboxWriteList, non-prefix entries),
//   used where they point.
// A refused name behaves as a name no area holds.
//
// Main thread only.
#pragma once

#include <cstdint>

enum class FileArea { Save, Bundle };

// The relative form of a name (see above) into out (kMappedPathSize bytes);
// false when the name is refused or does not fit.
bool Confined_Relative(const char* name, char* out);
// True when the name is an exact entry the player picked in a file dialog.
bool Confined_IsPicked(const char* name);

// The name names a regular file / a directory of the area.
bool Confined_FileExists(FileArea area, const char* name);
bool Confined_DirectoryExists(FileArea area, const char* name);

// The regular file opened for reading (blocking; the caller closes it), or
// -1. For readers that need a descriptor rather than the bytes.
int Confined_OpenFile(FileArea area, const char* name);
// The whole file (KILN_FREE, a NUL after the data) or null.
uint8_t* Confined_ReadFile(FileArea area, const char* name, int64_t* size);
// The save area first, then the bundle.
uint8_t* Confined_ReadGameFile(const char* name, int64_t* size);
// The same, refusing (tooLarge set) a file longer than limit bytes before
// reading it; a limit below 0 takes any size.
uint8_t* Confined_ReadGameFileLimited(const char* name, int64_t limit, int64_t* size, bool* tooLarge);

// Writes into the save area (SaveArea_WriteFileConfined, or where a picked
// name points).
bool Confined_WriteFile(const char* name, const void* data, int64_t length);
// Save area only: removes a regular file; moves a regular file to a new
// name (making the new name's directories); makes a directory and its
// missing parents (mode 0775).
bool Confined_DeleteFile(const char* name);
bool Confined_RenameFile(const char* oldName, const char* newName);
bool Confined_CreateDirectory(const char* name);

// The file-name globbing of the file search: expands the pattern inside the
// area and calls found(base name, user) for every match whose canonical
// path lies inside the area. The base name is converted to UTF-8 from the
// character set the LANG variable names after its "." (taken as UTF-8 when
// it names none, or when the conversion fails).
using FoundFileCallback = void (*)(const char* name, void* user);
void Platform_FindFiles(FileArea area, const char* pattern, FoundFileCallback found, void* user);

// The area's root directory as it lies on disk ("" when the save area has
// no root).
const char* Confined_Root(FileArea area);
