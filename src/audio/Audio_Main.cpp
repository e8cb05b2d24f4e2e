#include "audio/Audio_Main.h"

#include "world/Option_Main.h"

namespace {

bool g_NoAudio = false;

} // namespace

void Audio_Init(bool noAudio)
{
    g_NoAudio = noAudio;
    if (noAudio)
        GameOptions.switches[OPTION_AUDIO] = 0;
}

bool Audio_Enabled()
{
    return !g_NoAudio && GameOptions.switches[OPTION_AUDIO] != 0;
}
