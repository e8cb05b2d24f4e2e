// Process entry of the runner: everything happens in the start-up unit.
#include "shell/Kiln.h"

int main(int argc, char** argv)
{
    return Kiln_Main(argc, argv);
}

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only. Mesa's software rasteriser keeps worker threads that
// may still be starting when the window's context is destroyed; the
// sanitizer runtimes' own blocks for such a thread (allocated by the runtime
// for a thread of the GL driver, which is unloaded by then) are reported as
// leaked at exit. They are the runtimes', not the runner's.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libubsan.so\nleak:libasan.so\n";
}
#endif
