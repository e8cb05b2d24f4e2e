// The game-state values a saved game begins with: score, lives, health,
// their show flags and captions, the cursor sprite and its frame counter,
// and the game's id. The built-in variables of the same names read and
// write them; the save and load write and replace them.
//
// The start routine (the module init list) gives every value its start
// value and makes the three captions; the end routine (process end of each
// game) lets the captions go. Both reset the room drawing's
// application-surface bookkeeping.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "script/Code_Value.h"

struct GameState {
    int32_t gameId = 0;
    int32_t score = 0;
    bool showScore = false;
    // Set whenever show_score is written; only the save reads it.
    bool showScoreWritten = false;
    int32_t lives = -1;
    bool showLives = false;
    double health = 100.0;
    bool showHealth = false;
    int32_t cursorSprite = -1;
    // Frames drawn since the room started: the cursor sprite's image index.
    int32_t cursorFrame = 0;
    // caption_score, caption_lives, caption_health: string values.
    RValue captions[3];
    GameState();
};
extern GameState g_GameState;

// The captions' start texts, in caption order.
extern const char* const kGameStateCaptions[3];

// Every value to its start value, the captions made anew.
void GameState_Start();
// The captions let go, every value back to its start value, no caption.
void GameState_End();
