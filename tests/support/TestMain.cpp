#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/MemoryManager.h"

// Sanitizer defaults for every test binary: allocations too big to serve
// return null (the memory manager's exhaustion path is under test), and any
// finding stops the run.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:detect_leaks=1"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

int main(int argc, char** argv)
{
    // Tests run with the manager started, as the runner does first thing.
    MemoryManager_Init();
    // No test plays through a sound card: OpenAL Soft's silent backend,
    // unless a test picks another (the runners a test starts inherit it).
    setenv("ALSOFT_DRIVERS", "null", 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
