#include "assets/Sprite_Main.h"

#include <memory>

#include "assets/Sprite_Class.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Core.h"

int32_t Sprite_SetCircleAvatar(int32_t index)
{
    CSprite* s = GetSprite(index);
    if (s == nullptr)
        return -1;
    // Drawn in memory rather than on a surface, so a game without a window
    // (a headless run, a sync test on a server) gets the same avatar.
    std::unique_ptr<CBitmap32> circle(CBitmap32::CreateFilled(64, 64, GR_DrawColour & 0xFFFFFF));
    if (circle == nullptr || !circle->IsValid())
        return -1;
    uint32_t* px = circle->GetPixelArray().pixels;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const double dx = x + 0.5 - 32, dy = y + 0.5 - 32;
            if (dx * dx + dy * dy > 32.0 * 32.0)
                px[y * 64 + x] = 0;
        }
    Sprite_CreateFromBitmap(s, circle.get(), false, false, false, false, 0, 0, true);
    return index;
}
