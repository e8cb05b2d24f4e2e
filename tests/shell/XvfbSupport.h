// A private X server for the window tests: one Xvfb per test process, started
// on first use with -displayfd (so it picks a free display number and says
// when it is ready), a 1920 x 1080 x 24 screen, no TCP; DISPLAY is pointed at
// it and the server is stopped when the process ends.
#pragma once

#include <string>

// The display name (":N"), or "" when no server could be started.
const std::string& Xvfb_Display();
