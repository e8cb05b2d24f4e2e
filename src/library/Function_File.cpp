// Registration of the file family: 64 names in their fixed order.
#include "library/Function_File.h"

#include "containers/DS_JSON.h"
#include "script/JS_Object.h"
#include "vm/Code_Function.h"

namespace {

// Each row gives the script name, its handler and the argument count passed to RegisterBuiltin,
// and the row order is the registration order. A row whose handler is null stays in the table but
// is skipped when registering and when counting.
const BuiltinEntry kFileBuiltins[] = {
    {"file_bin_open", F_FileBinOpen, 2},
    {"file_bin_rewrite", F_FileBinRewrite, 1},
    {"file_bin_close", F_FileBinClose, 1},
    {"file_bin_position", F_FileBinPosition, 1},
    {"file_bin_size", F_FileBinSize, 1},
    {"file_bin_seek", F_FileBinSeek, 2},
    {"file_bin_read_byte", F_FileBinReadByte, 1},
    {"file_bin_write_byte", F_FileBinWriteByte, 2},
    {"file_text_open_from_string", F_FileTextOpenFromString, 1},
    {"file_text_open_read", F_FileTextOpenRead, 1},
    {"file_text_open_write", F_FileTextOpenWrite, 1},
    {"file_text_open_append", F_FileTextOpenAppend, 1},
    {"file_text_close", F_FileTextClose, 1},
    {"file_text_read_string", F_FileTextReadString, 1},
    {"file_text_read_real", F_FileTextReadReal, 1},
    {"file_text_readln", F_FileTextReadln, 1},
    {"file_text_eof", F_FileTextEof, 1},
    {"file_text_eoln", F_FileTextEoln, 1},
    {"file_text_write_string", F_FileTextWriteString, 2},
    {"file_text_write_real", F_FileTextWriteReal, 2},
    {"file_text_writeln", F_FileTextWriteln, 1},
    {"file_exists", F_FileExists, 1},
    {"file_delete", F_FileDelete, 1},
    {"file_rename", F_FileRename, 2},
    {"file_copy", F_FileCopy, 2},
    {"directory_exists", F_DirectoryExists, 1},
    {"directory_create", F_DirectoryCreate, 1},
    {"directory_destroy", F_DirectoryDestroy, 1},
    {"file_find_first", F_FileFindFirst, 2},
    {"file_find_next", F_FileFindNext, 0},
    {"file_find_close", F_FileFindClose, 0},
    {"file_attributes", F_FileAttributes, 2},
    {"filename_name", F_FilenameName, 1},
    {"filename_path", F_FilenamePath, 1},
    {"filename_dir", F_FilenameDir, 1},
    {"filename_drive", F_FilenameDrive, 1},
    {"filename_ext", F_FilenameExt, 1},
    {"filename_change_ext", F_FilenameChangeExt, 2},
    {"parameter_count", F_ParameterCount, 0},
    {"parameter_string", F_ParameterString, 1},
    {"environment_get_variable", F_EnvironmentGetVariable, 1},
    {"ini_open_from_string", F_IniOpenFromString, 1},
    {"ini_open", F_IniOpen, 1},
    {"ini_close", F_IniClose, 0},
    {"ini_read_string", F_IniReadString, 3},
    {"ini_read_real", F_IniReadReal, 3},
    {"ini_write_string", F_IniWriteString, 3},
    {"ini_write_real", F_IniWriteReal, 3},
    {"ini_key_exists", F_IniKeyExists, 2},
    {"ini_section_exists", F_IniSectionExists, 1},
    {"ini_key_delete", F_IniKeyDelete, 2},
    {"ini_section_delete", F_IniSectionDelete, 1},
    {"http_post_string", F_HttpPostString, 2},
    {"http_get", F_HttpGet, 1},
    {"http_get_file", F_HttpGetFile, 2},
    {"http_request", F_HttpRequest, 4},
    {"http_get_request_crossorigin", F_HttpGetRequestCrossOrigin, 0},
    {"http_set_request_crossorigin", F_HttpSetRequestCrossOrigin, 1},
    {"json_encode", F_JsonEncode, 1},
    {"json_decode", F_JsonDecode, 1},
    {"json_stringify", F_JsonStringify, 1},
    {"json_parse", F_JsonParse, 1},
    {"zip_unzip", F_ZipUnzip, 2},
    {"load_csv", F_LoadCsv, 1},
};
// The build fails if a row is added or removed without this count of 64 being changed to match.
static_assert(sizeof(kFileBuiltins) / sizeof(kFileBuiltins[0]) == 64, "the file family has 64 names");

} // namespace

void RegisterFileBuiltins()
{
    // Any text or binary file still open is closed first, and files opened for writing are saved,
    // so registration starts with both slot tables empty.
    CloseFilesAtGameEnd();
    // The object runtime turns values into JSON through this hook, so JSON_EncodeValue must be
    // installed before any script can call the object runtime's conversion.
    g_JSObjectHooks.valueToJson = JSON_EncodeValue;
    // Rows with a null handler are skipped, so a name without a built-in is simply absent from the
    // registered names.
    for (const BuiltinEntry& e : kFileBuiltins)
        if (e.function != nullptr)
            RegisterBuiltin(e.name, e.function, e.argc);
}

int FileBuiltinCount()
{
    int count = 0;
    // The count uses the same null test as RegisterFileBuiltins, so it equals the number of names
    // registered, and it can be at most 64.
    for (const BuiltinEntry& e : kFileBuiltins)
        count += e.function != nullptr ? 1 : 0;
    return count;
}

void File_EndGame()
{
    // Files are closed first, so anything opened for writing is saved. Then the file search list
    // is dropped, and last the current INI is written and closed.
    CloseFilesAtGameEnd();
    FileSystem_EndGame();
    Ini_CloseCurrent();
}
