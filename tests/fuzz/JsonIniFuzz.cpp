// Fuzz target of the JSON and INI readers: the first byte picks the reader,
// the rest is its text.
//   0: json_parse's road: the text into script values, then back to text;
//   1: json_decode's road: the text (wrapped as json_decode wraps it) into
//      maps and lists, then json_encode of the map;
//   2: the INI parser: the text parsed, written out and parsed again;
//   3: a layer effect's definition text through the definition parser.
// No text may crash, hang, or nest the host stack past the nesting limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "assets/Effect_Defs.h"
#include "containers/DS_JSON.h"
#include "containers/DS_Slots.h"
#include "foundation/IniFile.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Hashes.h"
#include "library/Function_File.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    Crc32_InitTable();
    // Values made from the text are collected after each input.
    GC_SetEnabled(true);
    GC_SetThreadRequested(false);
    GC_CreateGlobalObjects(0);
    GC_EndLoading();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        RValue value;
        if (JSON_ParseToValue(&value, text.c_str())) {
            RValue printed;
            SetUndefined(&printed);
            JSON_ValueToText(&value, &printed);
            ReleaseValue(&printed);
        }
        ReleaseValue(&value);
        // Collected at once: the leak check looks at every input alone.
        GC_CollectAll();
        break;
    }
    case 1: {
        const int32_t map = Json_DecodeText(text.c_str());
        char* printed = nullptr;
        JSON_EncodeDsMap(map, &printed);
        KILN_FREE(printed);
        DsDestroyAll();
        break;
    }
    case 3: {
        EffectDefinition definition;
        EffectDef_ParseJSON(&definition, text.c_str());
        EffectDef_Free(&definition);
        break;
    }
    default: {
        IniFile ini;
        ini.Init();
        ini.OpenFromString(text.c_str());
        char* first = ini.Flush();
        ini.Destroy();
        IniFile again;
        again.Init();
        again.OpenFromString(first);
        char* second = again.Flush();
        again.Destroy();
        KILN_FREE(first);
        KILN_FREE(second);
        break;
    }
    }
    return 0;
}
