// show_debug_message: the value's text on the live console. Long texts go out
// in pieces the console's fixed buffer can take; the debugger's message list
// gets nothing while no debugger exists to read it.
#include "library/Function_Math_Text.h"

#include "foundation/Support_Console.h"
#include "vm/Code_Function.h"

namespace {

void F_ShowDebugMessage(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (argc < 1)
        return;
    const std::string text = library_text::ValueText(args[0]);
    // Pieces of 1023 bytes while more than 1023 remain, then the rest (or
    // a text of at most 1024 bytes) with the line break.
    size_t at = 0;
    if (text.size() > 1024) {
        while (text.size() - at > 1023) {
            g_pConsole->Output("%s", text.substr(at, 1023).c_str());
            at += 1023;
        }
    }
    g_pConsole->Output("%s\n", text.c_str() + at);
}

} // namespace

void RegisterDebugMessageBuiltins()
{
    RegisterBuiltin("show_debug_message", F_ShowDebugMessage, 1);
}
