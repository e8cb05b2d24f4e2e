// The layer step: 200 layers of 100 elements each (backgrounds, sprites
// and tile maps in turn) scroll and animate, against a plain loop over
// vectors of the same records doing the same arithmetic.
//
// A room change over layers: a definition of 200 layers holding 20,000
// tiles and 1,000 instance elements is copied into a runtime room, realised
// and cleared, as every visit of a room does. The reference copies the same
// records as plain structs into vectors and frees them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "world/Instance_Class.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"

namespace {

// Two rooms are built lazily and kept in function-local statics. Definition holds 200 layers, each
// with 100 tiles and 5 instance elements. Stepped holds 200 layers of 100 elements that cycle
// through background, sprite and tile map. KilnRoomChange copies, realises and clears the
// definition into one runtime room each iteration, while RefRoomChange copies plain vectors.
// KilnLayerStep installs StepSprite and StepTileSet as the layer hooks for its run and restores
// the previous hooks afterwards; RefLayerStep calls the same two functions through pointers.
constexpr int kLayers = 200;
constexpr int kTiles = 20000;
constexpr int kInstances = 1000;

CRoom& Definition()
{
    // The immediately invoked lambda runs once, and the room is never freed.
    static CRoom* room = [] {
        g_WorldLayerModel = true;
        auto* r = new CRoom();
        for (int l = 0; l < kLayers; ++l) {
            // Depths step by 10: 0, 10, ... 1990.
            CLayer* layer = Layer_Create(r, l * 10, "layer");
            for (int t = 0; t < kTiles / kLayers; ++t) {
                auto* tile = static_cast<CLayerTileElement*>(Layer_NewElement(LAYER_ELEMENT_TILE));
                // Tiles sit in one row from x = 0 to 1584.
                tile->x = float(t * 16);
                tile->background = 1;
                tile->visible = true;
                Layer_AddNewElement(r, layer, tile, false);
            }
            for (int i = 0; i < kInstances / kLayers; ++i) {
                CLayerInstanceElement* e = Layer_NewInstanceElement();
                // Ids run from 100001 to 101000 without repeats; for example, layer 3, element 2
                // gets 100018.
                e->instanceId = 100001 + l * (kInstances / kLayers) + i;  // no such instance: stays unrealised
                Layer_AddNewElement(r, layer, e, false);
            }
        }
        return r;
    }();
    return *room;
}

void KilnRoomChange(benchmark::State& state)
{
    CRoom& definition = Definition();
    // One runtime room is reused. It is cleared at the end of each iteration, so every copy starts
    // empty.
    CRoom runtime;
    for (auto _ : state) {
        Layer_CopyRoomLayers(&runtime, &definition);
        Layer_RealiseRoomElements(&runtime);
        Layer_ClearRoomLayers(&runtime);
    }
    // 21,000 items per iteration: the tiles plus the instance elements.
    state.SetItemsProcessed(state.iterations() * (kTiles + kInstances));
}

struct RefTile {
    int32_t kind, id;
    bool realised;
    const char* name;
    bool visible;
    int32_t background;
    float x, y;
    int32_t width, height;
    float xScale, yScale, angle;
    uint32_t colour;
    float alpha;
    int32_t sourceX, sourceY;
};
struct RefInstance {
    int32_t kind, id;
    bool realised;
    int32_t instanceId;
    void* instance;
};
struct RefLayer {
    int32_t id, depth;
    float xOffset, yOffset, hSpeed, vSpeed;
    bool visible;
    std::vector<RefTile> tiles;
    std::vector<RefInstance> instances;
};

void RefRoomChange(benchmark::State& state)
{
    std::vector<RefLayer> definition(kLayers);
    for (int l = 0; l < kLayers; ++l) {
        definition[size_t(l)].id = l;
        definition[size_t(l)].tiles.resize(kTiles / kLayers);
        definition[size_t(l)].instances.resize(kInstances / kLayers);
    }
    for (auto _ : state) {
        // Copying the outer vector copies each layer's tile and instance vectors. Destroying the
        // copy at the end of the iteration stands in for the clear.
        std::vector<RefLayer> runtime = definition;
        for (RefLayer& l : runtime)
            for (RefInstance& i : l.instances)
                i.realised = i.instanceId >= 0 && i.instance != nullptr;
        benchmark::DoNotOptimize(runtime.data());
    }
    state.SetItemsProcessed(state.iterations() * (kTiles + kInstances));
}

} // namespace

// Reports 8 frames at speed 30 and type 0 for any index, and always succeeds.
bool StepSprite(int32_t, int32_t* frames, float* speed, int32_t* type)
{
    *frames = 8;
    *speed = 30;
    *type = 0;
    return true;
}

// Reports a frame time of 100000 and 4 frames per tile for any index.
bool StepTileSet(int32_t, int64_t* frameTime, int32_t* framesPerTile)
{
    *frameTime = 100000;
    *framesPerTile = 4;
    return true;
}

constexpr int kStepElements = 100;

CRoom& Stepped()
{
    static CRoom* room = [] {
        g_WorldLayerModel = true;
        auto* r = new CRoom();
        for (int l = 0; l < kLayers; ++l) {
            CLayer* layer = Layer_Create(r, l, "layer");
            // Every layer scrolls 0.5 horizontally per step.
            layer->hSpeed = 0.5f;
            for (int e = 0; e < kStepElements; ++e) {
                // e % 3 gives 34 backgrounds (e = 0, 3, ... 99), 33 sprites and 33 tile maps per
                // layer.
                const int32_t kind = e % 3 == 0 ? LAYER_ELEMENT_BACKGROUND
                                     : e % 3 == 1 ? LAYER_ELEMENT_SPRITE
                                                  : LAYER_ELEMENT_TILEMAP;
                CLayerElement* element = Layer_NewElement(kind);
                if (kind == LAYER_ELEMENT_BACKGROUND) {
                    auto* b = static_cast<CLayerBackgroundElement*>(element);
                    b->background = new LayerBackground();
                    b->background->index = 0;
                    b->background->imageSpeed = 1;
                }
                Layer_AddNewElement(r, layer, element, true);
            }
        }
        return r;
    }();
    return *room;
}

void KilnLayerStep(benchmark::State& state)
{
    // The hooks are global, so they are saved here and restored after timing, keeping the stubs
    // from leaking into other benchmarks.
    const LayerHooksT saved = LayerHooks;
    LayerHooks.spritePlayback = StepSprite;
    LayerHooks.tileSetAnimation = StepTileSet;
    CRoom& room = Stepped();
    for (auto _ : state)
        room.StepLayers(60);
    LayerHooks = saved;
    state.SetItemsProcessed(state.iterations() * kLayers * kStepElements);
}

// The same records as plain structs, the same lookups through function
// pointers and the same arithmetic.
void RefLayerStep(benchmark::State& state)
{
    struct Item {
        int kind;
        float index, speed;
    };
    struct Plain {
        float x = 0, hSpeed = 0.5f;
        std::vector<Item> items;
    };
    std::vector<Plain> layers(kLayers);
    for (Plain& p : layers)
        for (int e = 0; e < kStepElements; ++e)
            p.items.push_back({e % 3, 0, 1});
    bool (*sprite)(int32_t, int32_t*, float*, int32_t*) = StepSprite;
    bool (*tiles)(int32_t, int64_t*, int32_t*) = StepTileSet;
    // These calls make the compiler treat the pointers as unknown, so the calls stay indirect,
    // like the hook calls.
    benchmark::DoNotOptimize(sprite);
    benchmark::DoNotOptimize(tiles);
    const float fps = 60;
    for (auto _ : state) {
        for (Plain& p : layers) {
            p.x += p.hSpeed;
            for (Item& it : p.items) {
                int32_t frames = 0, type = 0;
                float speed = 0;
                if (it.kind == 2) {
                    int64_t frameTime = 0;
                    int32_t per = 0;
                    tiles(0, &frameTime, &per);
                    // The tile map index advances by 1e6 / 100000 / 60 ≈ 0.167 per step and wraps
                    // modulo 4.
                    it.index = float(std::fmod(double(it.index) + 1000000.0 / double(frameTime) / fps, double(per)));
                    continue;
                }
                sprite(0, &frames, &speed, &type);
                // A background advances by 1 / 60 per step, and a sprite by 30 / 60 × 1 = 0.5.
                // Since each step is below 8, one subtraction is enough to wrap.
                it.index += it.kind == 0 ? it.speed / fps : speed / fps * it.speed;
                if (it.index >= float(frames))
                    it.index -= float(frames);
            }
        }
        benchmark::DoNotOptimize(layers.data());
    }
    state.SetItemsProcessed(state.iterations() * kLayers * kStepElements);
}

BENCHMARK(KilnLayerStep)->Name("kiln:layer step of 200 layers x 100 elements")->Unit(benchmark::kMicrosecond);
BENCHMARK(RefLayerStep)->Name("ref:layer step of 200 layers x 100 elements")->Unit(benchmark::kMicrosecond);
BENCHMARK(KilnRoomChange)->Name("kiln:room change of 200 layers, 20,000 tiles, 1,000 instances")->Unit(benchmark::kMillisecond);
BENCHMARK(RefRoomChange)->Name("ref:room change of 200 layers, 20,000 tiles, 1,000 instances")->Unit(benchmark::kMillisecond);
