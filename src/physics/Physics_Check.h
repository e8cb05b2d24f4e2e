// The checks made before library calls that the library would answer with an
// assertion (and so an abort). A failed check raises the runtime error
// "%ls %s" with the check's text and the context once the handler is
// installed (the debug switch); without it a console line names the check
// and the caller leaves the library call out.
//
// Main thread only.
#pragma once

// True when ok; otherwise reports as above and answers false.
bool PhysicsCheck(bool ok, const char* expression);
void Physics_InstallAssertHandler();
bool Physics_AssertHandlerInstalled();
// Copies at most 511 characters while the handler is installed.
void Physics_SetAssertContext(const char* text);
