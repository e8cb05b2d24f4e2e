// Registration of the file family: 64 names in their fixed order. A row
// without a function is a built-in not made yet: it takes no position, so
// a game that calls it fails to load by name rather than running a stand-in.
#include "library/Function_File.h"

#include "containers/DS_JSON.h"
#include "script/JS_Object.h"
#include "vm/Code_Function.h"

namespace {

const BuiltinEntry kFileBuiltins[] = {
    {"file_bin_open", nullptr, 2},
    {"file_bin_rewrite", nullptr, 1},
    {"file_bin_close", nullptr, 1},
    {"file_bin_position", nullptr, 1},
    {"file_bin_size", nullptr, 1},
    {"file_bin_seek", nullptr, 2},
    {"file_bin_read_byte", nullptr, 1},
    {"file_bin_write_byte", nullptr, 2},
    {"file_text_open_from_string", nullptr, 1},
    {"file_text_open_read", nullptr, 1},
    {"file_text_open_write", nullptr, 1},
    {"file_text_open_append", nullptr, 1},
    {"file_text_close", nullptr, 1},
    {"file_text_read_string", nullptr, 1},
    {"file_text_read_real", nullptr, 1},
    {"file_text_readln", nullptr, 1},
    {"file_text_eof", nullptr, 1},
    {"file_text_eoln", nullptr, 1},
    {"file_text_write_string", nullptr, 2},
    {"file_text_write_real", nullptr, 2},
    {"file_text_writeln", nullptr, 1},
    {"file_exists", nullptr, 1},
    {"file_delete", nullptr, 1},
    {"file_rename", nullptr, 2},
    {"file_copy", nullptr, 2},
    {"directory_exists", nullptr, 1},
    {"directory_create", nullptr, 1},
    {"directory_destroy", nullptr, 1},
    {"file_find_first", nullptr, 2},
    {"file_find_next", nullptr, 0},
    {"file_find_close", nullptr, 0},
    {"file_attributes", nullptr, 2},
    {"filename_name", nullptr, 1},
    {"filename_path", nullptr, 1},
    {"filename_dir", nullptr, 1},
    {"filename_drive", nullptr, 1},
    {"filename_ext", nullptr, 1},
    {"filename_change_ext", nullptr, 2},
    {"parameter_count", nullptr, 0},
    {"parameter_string", nullptr, 1},
    {"environment_get_variable", nullptr, 1},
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
    {"zip_unzip", nullptr, 2},
    {"load_csv", nullptr, 1},
};
static_assert(sizeof(kFileBuiltins) / sizeof(kFileBuiltins[0]) == 64, "the file family has 64 names");

} // namespace

void RegisterFileBuiltins()
{
    g_JSObjectHooks.valueToJson = JSON_EncodeValue;
    for (const BuiltinEntry& e : kFileBuiltins)
        if (e.function != nullptr)
            RegisterBuiltin(e.name, e.function, e.argc);
}

int FileBuiltinCount()
{
    int count = 0;
    for (const BuiltinEntry& e : kFileBuiltins)
        count += e.function != nullptr ? 1 : 0;
    return count;
}

void File_EndGame()
{
    Ini_CloseCurrent();
}
