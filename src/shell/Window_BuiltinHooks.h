// The shell's side of the drawing family's window and display members
// (GraphicsShellHooks). Two parts, in two units so that a program without the
// window (the test programs of lower subsystems) never links it in:
// - Window_InstallGraphicsShellHooks, called by OpenDisplay: the X11 window's
//   services (screen size, pointer, caption, cursor, position, size, full
//   screen, swap control);
// - Run_InstallGraphicsFrameHooks, called by the "Graphic.." registration
//   step: the frame tick's graphics reset and draw switch, and the command
//   line's sleep margin.
// Until the window opens, the window members answer as with no window.
// Main thread.
#pragma once

void Window_InstallGraphicsShellHooks();
void Run_InstallGraphicsFrameHooks();
