#include "library/Game_State.h"

#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Window.h"

GameState g_GameState;

const char* const kGameStateCaptions[3] = {"Score: '", "Lives: ", "Health: "};

GameState::GameState()
{
    for (RValue& c : captions)
        SetUnset(&c);
}

namespace {

// The room drawing's application-surface bookkeeping back to its start: no
// surface, no size (the window's is used), enabled, drawn automatically, no
// pending resize.
void ResetAppSurface()
{
    AppSurfaceId = kNoAppSurface;
    const bool keepAspect = g_AppSurface.keepAspect;
    g_AppSurface = AppSurfaceState{};
    g_AppSurface.keepAspect = keepAspect;
    g_AppSurface.width = -1;
    g_AppSurface.height = -1;
    g_AppSurface.inUse = true;
}

} // namespace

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
    ResetAppSurface();
}
