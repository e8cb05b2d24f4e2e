// Preloaded into runner processes that tests start in the sanitizer build.
// Mesa unloads its DRI driver when the runner closes its display; the blocks
// the driver's own globals still pointed to then look leaked to the leak
// checker at exit (their owner is gone, and its frames cannot be named). This
// dlclose keeps only that driver mapped until the process ends, so the leak
// check judges the runner's blocks alone; every other library closes as
// usual.
#include <dlfcn.h>
#include <link.h>

#include <cstring>

extern "C" int dlclose(void* handle)
{
    using Close = int (*)(void*);
    static Close real = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "dlclose"));
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        std::strstr(map->l_name, "_dri.so") != nullptr)
        return 0;
    return real != nullptr ? real(handle) : -1;
}
