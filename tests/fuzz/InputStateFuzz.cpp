// Fuzz target of the outside bytes the input unit reads: the virtual keys'
// block of a saved game (the images of the icon, the splash and the textures
// have a target of their own). Any bytes must give a clean refusal or a sound
// result, never a read or write outside the buffers; a refused block leaves
// the keys as they were.
#include <cstdint>
#include <cstdlib>

#include "foundation/MemoryManager.h"
#include "shell/IO_Main.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    IO_Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IO_VirtualKeysReset();
    IO_VirtualKeyAdd(1, 2, 3, 4, 65);
    IOMemoryBuffer block(data, size);
    if (!IO_LoadState(&block)) {
        if (g_IOState.virtualKeys[0].keyCode != 65 || g_IOState.virtualKeys[0].flags != 1)
            abort();
    }
    for (int i = 0; i < kIOVirtualKeySlots; ++i)
        if (g_IOState.virtualKeys[i].index != i)
            abort();
    return 0;
}
