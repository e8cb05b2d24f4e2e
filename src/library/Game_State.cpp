#include "library/Game_State.h"

GameState g_GameState;

const char* const kGameStateCaptions[3] = {"Score: '", "Lives: ", "Health: "};

GameState::GameState()
{
    for (RValue& c : captions)
        SetUnset(&c);
}

void GameState_Start()
{
    GameState_End();
    for (int i = 0; i < 3; ++i)
        MakeStringValue(&g_GameState.captions[i], kGameStateCaptions[i]);
}

void GameState_End()
{
    for (RValue& c : g_GameState.captions)
        ReleaseValue(&c);
    g_GameState = GameState{};
}
