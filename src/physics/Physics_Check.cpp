// The checks in front of the library's assertions.

#include "physics/Physics_Check.h"

#include <cstring>

#include "foundation/Support_Console.h"
#include "script/Code_Error.h"

namespace {

bool g_installed = false;
// The context appended to every raised check; writes copy at most 511 characters and then set the
// last byte, so the buffer always ends in a terminator.
char g_context[512] = {};

} // namespace

void Physics_InstallAssertHandler()
{
    g_installed = true;
    // Installing clears any earlier context.
    g_context[0] = 0;
}

bool Physics_AssertHandlerInstalled() { return g_installed; }

void Physics_SetAssertContext(const char* text)
{
    if (!g_installed || text == nullptr)
        return;
    std::strncpy(g_context, text, sizeof g_context - 1);
    g_context[sizeof g_context - 1] = 0;
}

bool PhysicsCheck(bool ok, const char* expression)
{
    if (ok)
        return true;
    if (g_installed) {
        char text[1025];
        // snprintf cuts an overlong expression plus context at 1024 characters.
        std::snprintf(text, sizeof text, "%s %s", expression, g_context);
        RaiseRuntimeErrorText(text);
    } else {
        g_pConsole->Output("physics: check failed, call left out: %s\n", expression);
    }
    return false;
}
