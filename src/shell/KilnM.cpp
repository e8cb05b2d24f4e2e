// Process entry of the runner: everything happens in the start-up unit.
#include "shell/Kiln.h"

int main(int argc, char** argv)
{
    return Kiln_Main(argc, argv);
}
