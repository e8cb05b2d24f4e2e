// The drawn dialogs: message boxes, questions, text input, the login form and
// the "Code Error..." box, drawn with plain X11 calls in the small dialog
// window (transient for the game window) that Window_X11M makes and whose
// events it routes here. No toolkit.
//
// A dialog is shown modally (the caller pumps the dialog's events until it
// closes: get_string, get_integer, show_question, show_message, the error
// box) or without blocking (the asynchronous dialogs of InputQuery, answered
// through InputQuery_Complete and InputQuery_CompleteLogin).
//
// Invariants:
// - one dialog object for the life of the window; showing a dialog replaces
//   whatever was shown, so at most one is on screen;
// - without a usable font ("9x15", else "fixed") dialogs are disabled: no
//   builder shows anything and no answer comes back;
// - typed texts stay at 1022 bytes or fewer; the login buffers are wiped as
//   soon as their answer has been handed over.
//
// XDialog_Install runs once at start-up before the window opens; the
// window's creation then initialises the dialog, which fills the console's
// message and error boxes (g_X11DialogHooks) and InputQuery's entry points.
// Main thread only.
#pragma once

#include <string>
#include <vector>

void XDialog_Install();
// The caption dialogs take when none is given: the window's default title.
void XDialog_SetCaption(const char* caption);
const char* XDialog_Caption();
bool XDialog_Enabled();

// Modal entry points. ShowGetStringDialog answers a new copy of the field's
// text (KILN_FREE it) and whether OK closed it; with dialogs disabled, the
// default text and the previous closing value.
char* ShowGetStringDialog(const char* title, const char* prompt, const char* defaultText, bool* ok);
// 1 for YES, 0 otherwise.
int ShowQuestionDialog(const char* title, const char* text);

// The lines a label of that text takes in lines of linePixels pixels (9
// pixels a character): a carriage return or line feed ends a line early, a
// full line is cut just after its last blank, comma or full stop.
std::vector<std::string> XDialog_WrapLabel(const char* text, int linePixels);

// The fonts tried in order (tests name fonts that do not exist); null
// restores "9x15" and "fixed". Takes effect at the next initialisation.
void XDialog_SetFontNames(const char* first, const char* second);
