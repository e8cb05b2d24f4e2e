#include "graphics/Graphics_Hooks.h"

#include <memory>
#include <vector>

GraphicsOverlayHooks g_GraphicsOverlayHooks;
GraphicsWindowHooks g_GraphicsWindowHooks;

namespace {

struct FormatRegistry {
    std::vector<std::unique_ptr<VertexFormat>> formats;
    int32_t counter = 0;
};

FormatRegistry& Registry()
{
    static FormatRegistry* registry = new FormatRegistry();  // lives until exit
    return *registry;
}

}  // namespace

const VertexFormat* VertexFormat_Find(int32_t id)
{
    for (const auto& f : Registry().formats)
        if (f->id == id)
            return f.get();
    return nullptr;
}

int32_t VertexFormat_Register(const VertexFormatElement* elements, int32_t count, int32_t byteSize)
{
    if (elements == nullptr || count < 1 || count > 16)
        return -1;
    auto f = std::make_unique<VertexFormat>();
    f->id = Registry().counter++ | 0x1000000;
    f->byteSize = byteSize;
    f->elementCount = count;
    for (int32_t i = 0; i < count; i++)
        f->elements[i] = elements[i];
    const int32_t id = f->id;
    Registry().formats.push_back(std::move(f));
    return id;
}

void VertexFormat_Delete(int32_t id)
{
    auto& v = Registry().formats;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i]->id == id) {
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void VertexFormat_DeleteAll()
{
    Registry().formats.clear();
}
