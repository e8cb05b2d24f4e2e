/*
 * This file keeps the parsed command-line tokens as heap copies in a growable pointer array, and
 * four functions share that state. Clear frees every copy and the array, and resets the counts.
 */
#include "foundation/CommandLineParams.h"

#include <cstring>

#include "foundation/MemoryManager.h"

namespace {

char** g_params = nullptr;
int32_t g_count = 0;
int32_t g_capacity = 0;

} // namespace

void CommandLineParams_Clear()
{
    for (int32_t i = 0; i < g_count; ++i)
        KILN_FREE(g_params[i]);
    KILN_FREE(g_params);
    g_params = nullptr;
    g_count = 0;
    g_capacity = 0;
}

void CommandLineParams_Add(const char* text, size_t length)
{
    if (g_count == g_capacity) {
        // The capacity starts at 16 and doubles each time it is full: 16, 32, 64.
        const int32_t capacity = g_capacity == 0 ? 16 : g_capacity * 2;
        g_params = static_cast<char**>(KILN_REALLOC(g_params, sizeof(char*) * size_t(capacity)));
        g_capacity = capacity;
    }
    // The trailing 0 makes each copy a C string for CommandLineParams_At.
    char* copy = static_cast<char*>(KILN_ALLOC(length + 1, false));
    memcpy(copy, text, length);
    copy[length] = '\0';
    g_params[g_count++] = copy;
}

int32_t CommandLineParams_Count()
{
    return g_count;
}

const char* CommandLineParams_At(int32_t index)
{
    return index >= 0 && index < g_count ? g_params[index] : nullptr;
}
