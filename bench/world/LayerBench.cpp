// A room change over layers: a definition of 200 layers holding 20,000
// tiles and 1,000 instance elements is copied into a runtime room, realised
// and cleared, as every visit of a room does. The reference copies the same
// records as plain structs into vectors and frees them.
#include <benchmark/benchmark.h>

#include <vector>

#include "world/Instance_Class.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"

namespace {

constexpr int kLayers = 200;
constexpr int kTiles = 20000;
constexpr int kInstances = 1000;

CRoom& Definition()
{
    static CRoom* room = [] {
        g_WorldLayerModel = true;
        auto* r = new CRoom();
        for (int l = 0; l < kLayers; ++l) {
            CLayer* layer = Layer_Create(r, l * 10, "layer");
            for (int t = 0; t < kTiles / kLayers; ++t) {
                auto* tile = static_cast<CLayerTileElement*>(Layer_NewElement(LAYER_ELEMENT_TILE));
                tile->x = float(t * 16);
                tile->background = 1;
                tile->visible = true;
                Layer_AddNewElement(r, layer, tile, false);
            }
            for (int i = 0; i < kInstances / kLayers; ++i) {
                CLayerInstanceElement* e = Layer_NewInstanceElement();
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
    CRoom runtime;
    for (auto _ : state) {
        Layer_CopyRoomLayers(&runtime, &definition);
        Layer_RealiseRoomElements(&runtime);
        Layer_ClearRoomLayers(&runtime);
    }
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
        std::vector<RefLayer> runtime = definition;
        for (RefLayer& l : runtime)
            for (RefInstance& i : l.instances)
                i.realised = i.instanceId >= 0 && i.instance != nullptr;
        benchmark::DoNotOptimize(runtime.data());
    }
    state.SetItemsProcessed(state.iterations() * (kTiles + kInstances));
}

} // namespace

BENCHMARK(KilnRoomChange)->Name("kiln:room change of 200 layers, 20,000 tiles, 1,000 instances")->Unit(benchmark::kMillisecond);
BENCHMARK(RefRoomChange)->Name("ref:room change of 200 layers, 20,000 tiles, 1,000 instances")->Unit(benchmark::kMillisecond);
