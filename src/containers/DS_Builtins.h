// The script built-ins of the maps, lists, precision and ds_exists, and their
// registration.
#pragma once

#include <cstdint>

#include "script/Code_Value.h"

class CDS_Map;
class CDS_List;

// The text forms of maps and lists (ds_map_write/read, ds_list_write/read)
// belong to the containers' serialiser; until it is installed, writing
// gives the empty text and reading leaves the container as it is.
struct DsTextFormHooks {
    void (*writeMap)(CDS_Map* map, RValue* out) = nullptr;
    bool (*readMap)(CDS_Map* map, const char* text, bool legacy) = nullptr;
    void (*writeList)(CDS_List* list, RValue* out) = nullptr;
    bool (*readList)(CDS_List* list, const char* text, bool legacy) = nullptr;
};
extern DsTextFormHooks g_DsTextFormHooks;

// Registers ds_set_precision, ds_exists and the list and map built-ins.
void RegisterDsBuiltins();
int DsBuiltinCount();

// Functions the native-extension interface calls directly.
int32_t DsListCreate();
int32_t DsMapCreate(int32_t buckets);
