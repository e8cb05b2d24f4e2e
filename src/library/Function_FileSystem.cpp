// The file-system, file-name, parameter and environment built-ins. Every
// name that reaches the disk goes through the confined access
// (LoadSave_Confined.h); the file-name built-ins only take texts apart.
#include <cstring>
#include <string>
#include <vector>

#include "foundation/CommandLineParams.h"
#include "foundation/LoadSave.h"
#include "foundation/LoadSave_Confined.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"
#include "foundation/Support_Various.h"
#include "library/Function_File.h"
#include "library/Function_Math_Text.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Main.h"

using library_text::SetResultText;

namespace {

// The names of the last file_find_first, each once.
struct FindList {
    // The names from both areas, each kept once, in the order they were found, with the save
    // area's names first.
    std::vector<std::string> names;
    // The position of the name most recently returned. It is set past the end once the list has
    // been used up.
    int32_t index = 0;
    // Set only when file_find_first found at least one name.
    bool active = false;
} g_Find;

void AddFound(const char* name, void*)
{
    // The "." and ".." entries are never listed.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return;
    // A name held in both the save area and the bundle is listed once, at the place where the save
    // area put it.
    for (const std::string& n : g_Find.names)
        if (n == name)
            return;
    g_Find.names.emplace_back(name);
}

void CloseFind()
{
    g_Find = FindList{};
}

// A text the foundation made (KILN_FREE) as the result.
void SetResultOwned(RValue& result, char* text)
{
    // A null text from the foundation becomes an empty result. The text is freed after it has been
    // copied into the result.
    SetResultText(result, text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
    KILN_FREE(text);
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The mapped path of a name without a separator, for filename_path and
// filename_dir: the save area's when it holds the file, else the bundle's.
std::string MappedWhereHeld(const std::string& name)
{
    char path[kMappedPathSize];
    // The save area is tried before the bundle. The result is empty when neither area holds the
    // name or when mapping the path fails.
    if (Confined_FileExists(FileArea::Save, name.c_str()) && MapSavePath(path, name.c_str()) >= 0)
        return path;
    if (Confined_FileExists(FileArea::Bundle, name.c_str()) && MapBundlePath(path, name.c_str()) >= 0)
        return path;
    return {};
}

bool HasSeparator(const std::string& s)
{
    return s.find_first_of("/\\") != std::string::npos;
}

} // namespace

int32_t GetParameterCount()
{
    return CommandLineParams_Count();
}

char* GetParameterString(int32_t index)
{
    const char* text = CommandLineParams_At(index);
    // An index that CommandLineParams_At does not know gives null. Otherwise the caller gets a new
    // copy and must free it with KILN_FREE.
    return text != nullptr ? MemoryManager_StrDup(text) : nullptr;
}

void FileSystem_EndGame()
{
    CloseFind();
}

void F_FileExists(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const std::string name = ValueToStdString(args[0]);
    // The result is 1 when either the bundle or the save area holds the name.
    SetResultReal(result, Confined_FileExists(FileArea::Bundle, name.c_str()) ||
                                  Confined_FileExists(FileArea::Save, name.c_str())
                              ? 1
                              : 0);
}

void F_FileDelete(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const std::string name = ValueToStdString(args[0]);
    SetResultReal(result, 0);
    // Only files in the save area are deleted, so a file held only in the bundle gives 0.
    if (Confined_FileExists(FileArea::Save, name.c_str()))
        SetResultReal(result, Confined_DeleteFile(name.c_str()) ? 1 : 0);
}

void F_FileRename(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const std::string from = ValueToStdString(args[0]);
    const std::string to = ValueToStdString(args[1]);
    // When the source is not in the save area, the result is left unset.
    if (Confined_FileExists(FileArea::Save, from.c_str()))
        SetResultReal(result, Confined_RenameFile(from.c_str(), to.c_str()) ? 1 : 0);
}

void F_FileCopy(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // The result is -1 on failure and 0 on success.
    SetResultReal(result, -1);
    const std::string from = ValueToStdString(args[0]);
    const std::string to = ValueToStdString(args[1]);
    int64_t size = 0;
    uint8_t* bytes = Confined_ReadGameFile(from.c_str(), &size);
    if (bytes == nullptr) {
        g_pConsole->Output("Unable to open source file %s\n", from.c_str());
        return;
    }
    const bool written = Confined_WriteFile(to.c_str(), bytes, size);
    // The bytes read are freed before the write's outcome is checked, on both paths.
    KILN_FREE(bytes);
    if (!written) {
        g_pConsole->Output("Unable to open destination file %s\n", to.c_str());
        return;
    }
    SetResultReal(result, 0);
}

void F_DirectoryExists(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const std::string name = ValueToStdString(args[0]);
    SetResultReal(result, Confined_DirectoryExists(FileArea::Save, name.c_str()) ||
                                  Confined_DirectoryExists(FileArea::Bundle, name.c_str())
                              ? 1
                              : 0);
}

void F_DirectoryCreate(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const std::string name = ValueToStdString(args[0]);
    SetResultReal(result, Confined_CreateDirectory(name.c_str()) ? 1 : 0);
}

void F_DirectoryDestroy(RValue&, CInstance*, CInstance*, int, RValue*)
{
    // Directories are never removed on this platform.
}

void F_FileFindFirst(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Starting a new search drops the previous list. The second argument is not read.
    CloseFind();
    const std::string pattern = ValueToStdString(args[0]);
    Platform_FindFiles(FileArea::Save, pattern.c_str(), AddFound, nullptr);
    Platform_FindFiles(FileArea::Bundle, pattern.c_str(), AddFound, nullptr);
    g_Find.active = !g_Find.names.empty();
    // The first name is returned, and the index stays at 0. The result is empty when nothing
    // matches.
    SetResultText(result, g_Find.active ? g_Find.names[0] : std::string());
}

void F_FileFindNext(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // With names {a, b}: file_find_first returns a, the next call returns b and the call after
    // that returns "". Every later call also returns "", because the index has been moved to the
    // size.
    if (g_Find.active && g_Find.index + 1 < static_cast<int32_t>(g_Find.names.size())) {
        ++g_Find.index;
        SetResultText(result, g_Find.names[static_cast<size_t>(g_Find.index)]);
        return;
    }
    if (g_Find.active)
        g_Find.index = static_cast<int32_t>(g_Find.names.size());
    SetResultText(result, std::string());
}

void F_FileFindClose(RValue&, CInstance*, CInstance*, int, RValue*)
{
    CloseFind();
}

void F_FileAttributes(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // The platform reports no attributes.
    SetResultReal(result, 0);
}

void F_FilenameName(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const std::string path = ValueToStdString(args[0]);
    SetResultOwned(result, Path_FileName(path.c_str()));
}

void F_FilenamePath(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    std::string path = ValueToStdString(args[0]);
    if (path.empty()) {
        SetResultText(result, std::string());
        return;
    }
    // A bare name such as "save.ini" is replaced by its mapped path where it is held, so the
    // result is that directory. When the name is held nowhere, the result is "".
    if (!HasSeparator(path))
        path = MappedWhereHeld(path);
    const size_t separator = path.find_last_of("/\\");
    // The cut keeps the last separator, so "dir/file.txt" gives "dir/".
    std::string out = separator != std::string::npos ? path.substr(0, separator + 1) : std::string();
    if (!out.empty() && !IsSeparator(out.back()))
        out += '/';
    SetResultText(result, out);
}

void F_FilenameDir(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    std::string path = ValueToStdString(args[0]);
    // Unlike filename_path, an empty name also goes through the mapping.
    if (!HasSeparator(path))
        path = MappedWhereHeld(path);
    const size_t separator = path.find_last_of("/\\");
    std::string out = separator != std::string::npos ? path.substr(0, separator) : std::string();
    // Only a trailing separator is dropped, and a lone "/" is kept. For "a//c.txt", the cut gives
    // "a/", which becomes "a".
    if (out.size() >= 2 && IsSeparator(out.back()))
        out.pop_back();
    SetResultText(result, out);
}

void F_FilenameDrive(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const std::string path = ValueToStdString(args[0]);
    SetResultOwned(result, Path_Drive(path.c_str()));
}

void F_FilenameExt(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const std::string path = ValueToStdString(args[0]);
    SetResultOwned(result, Path_Extension(path.c_str()));
}

void F_FilenameChangeExt(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const std::string path = ValueToStdString(args[0]);
    const std::string ext = ValueToStdString(args[1]);
    // Everything from the last dot on is dropped and the new extension is added as given, so it
    // should carry its own dot: "a.txt" with ".png" gives "a.png". A dot is added only when the
    // name has none: "a" with "png" gives "a.png".
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos)
        SetResultText(result, path.substr(0, dot) + ext);
    else if (ext.empty() || ext[0] == '.')
        SetResultText(result, path + ext);
    else
        SetResultText(result, path + "." + ext);
}

void F_ParameterCount(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultReal(result, GetParameterCount());
}

void F_ParameterString(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // An index outside 0..count-1 gives null, which becomes an empty text.
    SetResultOwned(result, GetParameterString(ValueToInt32(args[0])));
}

void F_EnvironmentGetVariable(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const std::string name = ValueToStdString(args[0]);
    // When GetEnvironmentString returns null, the result is an empty text.
    SetResultOwned(result, GetEnvironmentString(name.c_str()));
}
