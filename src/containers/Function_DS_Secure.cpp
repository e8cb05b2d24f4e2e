// Device-bound map files (ds_map_secure_*): the map's JSON text and its
// terminating 0 byte, sealed for this machine (foundation/Support_Seal.h),
// in a file of the save area or a buffer. A text of another machine or
// user, an altered one or one too short to hold the header loads as -1.
#include <algorithm>
#include <string>

#include "containers/Buffer_Main.h"
#include "containers/Buffer_Table.h"
#include "containers/DS_BuiltinSupport.h"
#include "containers/DS_JSON.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Seal.h"

namespace {

// The sealed text of the map; false (with a console line) when it cannot be
// sealed.
bool SealMap(int32_t map, std::string* sealed)
{
    char* json = nullptr;
    JSON_EncodeDsMap(map, &json);
    const std::string text = json != nullptr ? json : "{ }";
    KILN_FREE(json);
    if (!Seal_ForThisMachine(text.c_str(), text.size() + 1, sealed)) {
        g_pConsole->Output("ds_map_secure_save: the map cannot be sealed (no secret for this user)\n");
        return false;
    }
    return true;
}

// A new map from a sealed text, or -1.
int32_t OpenMap(const char* sealed, size_t n)
{
    std::string plain;
    if (!Seal_Open(sealed, n, &plain) || plain.empty() || plain.back() != '\0')
        return -1;
    return JSON_DecodeToDsMap(plain.c_str(), -1);
}

void ds_map_secure_save(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, 0.0);
    std::string sealed;
    const char* name = GetArgString(args, 1);
    if (!SealMap(GetArgInt32(args, 0), &sealed) ||
        !SaveArea_WriteFile(name, sealed.data(), int64_t(sealed.size()))) {
        g_pConsole->Output("ds_map_secure_save: unable to save %s\n", name);
        SetResultReal(result, -1.0);
    }
}

void ds_map_secure_load(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1.0);
    int64_t size = 0;
    uint8_t* bytes = SaveArea_ReadFile(GetArgString(args, 0), &size);
    if (bytes == nullptr)
        return;
    SetResultReal(result, OpenMap(reinterpret_cast<const char*>(bytes), size_t(size)));
    KILN_FREE(bytes);
}

void ds_map_secure_save_buffer(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, 0.0);
    // The buffer is checked first: its error must not leave the text behind.
    const int32_t buffer = GetArgInt32(args, 1);
    if (GetBuffer(buffer) == nullptr) {
        RaiseRuntimeError("Illegal Buffer Index %d", buffer);
        return;
    }
    std::string sealed;
    if (!SealMap(GetArgInt32(args, 0), &sealed)) {
        SetResultReal(result, -1.0);
        return;
    }
    RValue text;
    MakeStringValue(&text, sealed.c_str());
    const int32_t written = WriteBufferValue(buffer, BUFFER_TEXT, &text);
    ReleaseValue(&text);
    SetResultReal(result, written);
}

void ds_map_secure_load_buffer(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1.0);
    IBuffer* b = GetBuffer(GetArgInt32(args, 0));
    if (b == nullptr)
        return;
    // From the position up to the bytes in use, never past them.
    const int32_t start = std::clamp(b->m_position, 0, b->m_usedSize);
    const int32_t n = b->m_usedSize - start;
    b->m_position = start + n;
    SetResultReal(result, OpenMap(reinterpret_cast<const char*>(b->m_pData) + start, size_t(n)));
}

const BuiltinEntry kSecureRows[] = {
    {"ds_map_secure_save", Checked<ds_map_secure_save, 2>, 2},
    {"ds_map_secure_load", Checked<ds_map_secure_load, 1>, 1},
    {"ds_map_secure_save_buffer", Checked<ds_map_secure_save_buffer, 2>, 2},
    {"ds_map_secure_load_buffer", Checked<ds_map_secure_load_buffer, 1>, 1},
};

} // namespace

DsBuiltinRows DsSecureBuiltinRows() { return DsRows(kSecureRows); }
