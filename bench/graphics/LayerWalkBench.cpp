// A frame's layer walk: room drawing over a room of 200 layers of 100
// sprite elements each, handing every element to the element drawer (a
// counter here). The reference is a plain loop over the same element
// pointers calling the same drawer.
#include <benchmark/benchmark.h>

#include <vector>

#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_RoomSeam.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"

namespace {

// Each walk hands 200 x 100 = 20,000 elements to the drawer; both benchmarks scale their item
// counts by these two constants.
constexpr int kLayers = 200;
constexpr int kElements = 100;

int64_t s_drawn = 0;
// The drawer only bumps a counter and ignores its arguments, so the time measured is the walk and
// the per-element call rather than any drawing.
void CountElement(CLayer*, CLayerElement*)
{
    ++s_drawn;
}

CRoom& Room()
{
    // The lambda runs on the first call only, so both benchmarks walk the same room; the room is
    // never deleted and lives until the process ends.
    static CRoom* room = [] {
        auto* r = new CRoom();
        for (int l = 0; l < kLayers; ++l) {
            CLayer* layer = Layer_Create(r, l, "layer");
            for (int e = 0; e < kElements; ++e)
                Layer_AddNewElement(r, layer, Layer_NewElement(LAYER_ELEMENT_SPRITE), true);
        }
        return r;
    }();
    return *room;
}

void KilnLayerWalk(benchmark::State& state)
{
    // The record is static because its address is stored in the global g_pGraphicsRoom; it is
    // cleared again after the loop so later code does not reach this record.
    static GraphicsRoom record;
    record.layerRoom = &Room();
    g_pGraphicsRoom = &record;
    g_RoomDrawHooks.drawElement = CountElement;
    CullRect rect{};
    for (auto _ : state)
        Room_DrawLayers(rect);
    g_pGraphicsRoom = nullptr;
    // For example, 50 iterations report 50 x 20,000 = 1,000,000 items.
    state.SetItemsProcessed(state.iterations() * kLayers * kElements);
}

void RefLayerWalk(benchmark::State& state)
{
    // The element pointers are gathered before timing starts, so only the calls are timed; layers
    // are taken from the tail back through prev, and elements from the head forward through next.
    std::vector<std::pair<CLayer*, std::vector<CLayerElement*>>> layers;
    for (CLayer* l = Room().m_pLayersTail; l != nullptr; l = l->prev) {
        layers.push_back({l, {}});
        for (CLayerElement* e = l->elementHead; e != nullptr; e = e->next)
            layers.back().second.push_back(e);
    }
    void (*draw)(CLayer*, CLayerElement*) = CountElement;
    // Hiding the pointer from the optimiser keeps each element an indirect call, like a call
    // through the drawer hook.
    benchmark::DoNotOptimize(draw);
    for (auto _ : state)
        for (auto& [layer, elements] : layers) {
            // The depth is set once per layer, before that layer's elements.
            GR_SetDepth(float(layer->depth));
            for (CLayerElement* e : elements)
                draw(layer, e);
        }
    state.SetItemsProcessed(state.iterations() * kLayers * kElements);
}

} // namespace

BENCHMARK(KilnLayerWalk)->Name("kiln:layer walk of 200 layers x 100 elements")->Unit(benchmark::kMicrosecond);
BENCHMARK(RefLayerWalk)->Name("ref:layer walk of 200 layers x 100 elements")->Unit(benchmark::kMicrosecond);
