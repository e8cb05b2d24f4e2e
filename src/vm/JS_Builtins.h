// Registration of the language intrinsics: the built-ins whose names start
// and end with "@@" that the compiler emits for object and array literals,
// `new`, `typeof`, `instanceof`, `delete`, static variables and exceptions,
// and the test-harness printers and failures ("$PRINT", "$FAIL", ...).
//
// The intrinsics take consecutive registry positions in a fixed order (the
// compiled game names them, and the order keeps every build's numbering the
// same). They are the last registrations of their family's step.
//
// Main thread only, during start-up.
#pragma once

// Registers the intrinsics in their fixed order and installs the throw and
// reference-error hooks of the exception dispatcher.
void RegisterJSBuiltins();
