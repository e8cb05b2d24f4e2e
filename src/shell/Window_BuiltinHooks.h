// The shell's side of the drawing family's window and display members: fills
// GraphicsShellHooks with the X11 window's services, the frame tick's graphics
// reset and draw switch, and the command line's sleep margin. Called by the
// "Graphic.." registration step, before the family registers. Main thread.
#pragma once

void Window_InstallGraphicsShellHooks();
