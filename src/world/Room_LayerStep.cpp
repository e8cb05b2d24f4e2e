// The per-step animation of the current room's layers (see Room_Class.h).
#include <cmath>

#include "world/Instance_Class.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"

namespace {

// Advances a room's layer animation by one step. StepLayers walks the layers in list order, adds
// each layer's scroll speeds to its offsets, then hands each element to a stepper chosen by its
// kind. Background and sprite frames get their frame counts from the sprite playback hook through
// LookUp and are wrapped once into range. Tile maps take their timing from the tile-set hook.
// Nothing runs while the layer model is off.
struct SpriteNow {
    bool exists = false;
    int32_t frames = 0;
    float speed = 0;
    int32_t type = 0;
};

SpriteNow LookUp(int32_t sprite)
{
    SpriteNow s;
    if (LayerHooks.spritePlayback != nullptr)
        s.exists = LayerHooks.spritePlayback(sprite, &s.frames, &s.speed, &s.type);
    if (!s.exists)
        s.frames = 0;
    return s;
}

// One wrap into [0, n): at most one n added or taken away.
float Wrap(float index, int32_t n)
{
    // Only one correction: with n = 4, 4.5 becomes 0.5, but 9 becomes 5 and stays out of range.
    if (index >= float(n))
        return index - float(n);
    if (index < 0)
        return index + float(n);
    return index;
}

void StepBackground(LayerBackground* g, float fps)
{
    // Speed type 1 counts frames per step; any other type is per second and is divided by fps,
    // with the add skipped at fps 0.
    if (g->speedType == 1)
        g->imageIndex += g->imageSpeed;
    else if (fps != 0)
        g->imageIndex += g->imageSpeed / fps;
    g->imageIndex = Wrap(g->imageIndex, LookUp(g->index).frames);
}

void StepSprite(CLayerSpriteElement* e, float fps)
{
    // A true answer means the hook has stepped the element itself.
    if (LayerHooks.sequenceSpriteStep != nullptr && LayerHooks.sequenceSpriteStep(e, fps))
        return;
    const SpriteNow s = LookUp(e->spriteIndex);
    if (s.exists && fps != 0)
        e->imageIndex += s.speed / (s.type == 1 ? 1.0f : fps) * e->imageSpeed;
    e->imageIndex = Wrap(e->imageIndex, s.frames);
}

void StepTilemap(CLayerTilemapElement* e, double fps)
{
    int64_t frameTime = 0;
    int32_t framesPerTile = 0;
    if (LayerHooks.tileSetAnimation == nullptr || !LayerHooks.tileSetAnimation(e->tileSet, &frameTime, &framesPerTile))
        return;
    // Neither divisor may be 0, and fewer than one frame per tile is no
    // animation: the frame stays a number.
    if (framesPerTile < 1) {
        e->frame = 0;
        return;
    }
    if (frameTime == 0 || fps == 0)
        return;
    // frameTime 100000 at fps 30 adds 1/3; 3.9 becomes 4.233, and fmod by 4 frames gives 0.233.
    const double frame = double(e->frame) + 1000000.0 / double(frameTime) / fps;
    e->frame = float(std::fmod(frame, double(framesPerTile)));
    if (!std::isfinite(e->frame))
        e->frame = 0;
}

} // namespace

void CRoom::StepLayers(double fps)
{
    if (!g_WorldLayerModel)
        return;
    const float fpsF = float(fps);
    for (CLayer* layer = m_pLayers; layer != nullptr; layer = layer->next) {
        layer->xOffset += layer->hSpeed;
        layer->yOffset += layer->vSpeed;
        for (CLayerElement* e = layer->elementHead; e != nullptr; e = e->next) {
            if (e->kind == LAYER_ELEMENT_INSTANCE) {
                // Only deactivated instances' elements follow the first one.
                const CInstance* i = static_cast<CLayerInstanceElement*>(e)->instance;
                if (i != nullptr && (i->m_instFlags & IF_DEACTIVATED) != 0)
                    break;
            } else if (e->kind == LAYER_ELEMENT_BACKGROUND) {
                if (auto* g = static_cast<CLayerBackgroundElement*>(e)->background)
                    StepBackground(g, fpsF);
            } else if (e->kind == LAYER_ELEMENT_SPRITE) {
                StepSprite(static_cast<CLayerSpriteElement*>(e), fpsF);
            } else if (e->kind == LAYER_ELEMENT_TILEMAP) {
                StepTilemap(static_cast<CLayerTilemapElement*>(e), fps);
            }
        }
    }
}
