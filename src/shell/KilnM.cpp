// Process entry of the runner.
//
// The application shell (command line, loader, window and frame loop) is not
// built yet: for now the entry starts the foundation the way start-up will and
// reports that there is no game to run.
#include <cstdio>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"
#include "shell/Runner_Variables.h"

int main(int argc, char** argv)
{
    MemoryManager_Init();
    Timing_Init();
    g_pDummyConsole->Output("MemoryManager_Init\n");
    Runner_InitBuiltinVariables();
    g_pConsole->Output("kiln-runner: no game to run (the application shell is not built yet)\n");
    Runner_EndBuiltinVariables();
    return 0;
}
