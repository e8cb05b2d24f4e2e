// The X11 input mapping: key symbols, X key codes and X button numbers turned
// into the runner's key codes and buttons, recorded in the platform copy of
// the input state (IO_Main). Nothing here raises events or touches the step
// copy; the next IO_StartStep merges what these handlers wrote.
//
// Letters and digits are mapped by the physical key (the X key code of a
// standard PC keyboard, the evdev number + 8), so they follow the US layout
// whatever layout is active; every other key is mapped by its key symbol.
// Key symbols and key codes are plain numbers here: this unit includes no
// X11 header.
//
// Callers: the window's event loop (Window_X11M) and the built-ins
// keyboard_key_press / keyboard_key_release. Main thread only.
#pragma once

#include <cstdint>

// The runner key code of a key symbol, else of the X key code; 0 = unmapped.
int Platform_MapKeySym(uint32_t keysym, uint32_t keycode);
// X button 1..9 to the runner's button number; 0 for buttons not passed on
// (6 and 7, horizontal scrolling, and numbers outside 1..9).
int Platform_MapXButton(unsigned xbutton);

void Platform_OnKeyDown(uint32_t keysym, uint32_t keycode);
void Platform_OnChar(uint32_t keysym, uint32_t keycode, const char* utf8);
void Platform_OnKeyUp(uint32_t keysym, uint32_t keycode);
void Platform_OnMouseDown(int button);
void Platform_OnMouseUp(int button);

// Key presses and releases without an X event: the key code is already a
// runner code (still passed through the remap table).
void Platform_InjectKeyDown(int keyCode);
void Platform_InjectChar(int keyCode, int character);
void Platform_InjectKeyUp(int keyCode);
