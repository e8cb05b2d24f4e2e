// The script built-ins of the maps, lists, precision and ds_exists, and their
// registration.
#pragma once

#include <cstdint>

#include "script/Code_Value.h"

class CDS_Map;
class CDS_List;

// Registers every container built-in, family by family: ds_set_precision
// and ds_exists, stacks, queues, lists, maps, priority queues, grids.
void RegisterDsBuiltins();
int DsBuiltinCount();

// Functions the native-extension interface calls directly.
int32_t DsListCreate();
int32_t DsMapCreate(int32_t buckets);
