#include "assets/Font_Main.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include "foundation/Support_Console.h"

namespace {

FT_Library g_FreeType = nullptr;

} // namespace

void Font_Init()
{
    // One library for the process: starting a new one per game would lose
    // the previous one (a game run after "-exit" loads again).
    if (g_FreeType == nullptr) {
        const FT_Error error = FT_Init_FreeType(&g_FreeType);
        if (error != 0) {
            g_pConsole->Output("Error while initialising FreeType %d\n", static_cast<int>(error));
            g_FreeType = nullptr;
        }
    }
}

bool Font_FreeTypeStarted()
{
    return g_FreeType != nullptr;
}
