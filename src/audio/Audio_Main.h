// The audio engine's off switch. The engine itself is not built yet: a null
// engine stands in for it, whose start, preparation, frame tick, update step
// and stop do nothing whether audio is on or off; what is real is the switch
// every audio entry point will read.
#pragma once

// Starts the engine for a game: with the command line's "-noaudio" the game
// options' audio switch is cleared, so nothing reads audio groups.
void Audio_Init(bool noAudio);

// Whether sound is on: the options' audio switch is set and "-noaudio" was
// not given.
bool Audio_Enabled();
