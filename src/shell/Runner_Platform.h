// The shell's services behind the platform and interaction built-ins (the
// input state, the window, the drawn and asynchronous dialogs) and the
// platform rows of the built-in variables. Installed by the "Interaction.."
// registration row. Main thread.
#pragma once

void Runner_InstallPlatform();
