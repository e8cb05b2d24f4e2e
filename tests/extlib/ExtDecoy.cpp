// A library that must never be loaded: it announces itself on standard
// output when the runner opens it and calls its initialise entry.
#include <cstdio>

struct VXRunnerInterface;

void VXExtensionInitialise(const VXRunnerInterface*, unsigned long)
{
    printf("DECOY LOADED\n");
    fflush(stdout);
}

extern "C" double decoy_value(void)
{
    printf("DECOY CALLED\n");
    fflush(stdout);
    return 666;
}
