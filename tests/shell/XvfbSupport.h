// A private X server for the window tests: one Xvfb per test process, started
// on first use with -displayfd (so it picks a free display number and says
// when it is ready), a 1920 x 1080 x 24 screen, no TCP; DISPLAY is pointed at
// it and the server is stopped when the process ends.
#pragma once

#include <string>

// The display name (":N"), or "" when no server could be started.
const std::string& Xvfb_Display();

// A second private server with the given screen ("1280x1024x24"), started on
// first use for that screen and stopped when the process ends; DISPLAY is
// left alone (the caller hands the name to whoever draws on it). "" when no
// server could be started.
const std::string& Xvfb_DisplayWithScreen(const std::string& screen);
