// Fuzz target of the skeleton kit's readers: the first byte picks the
// reader, the rest is its text.
//   0: the atlas text;
//   1: skeleton JSON against a small fixed atlas, then a skeleton posed,
//      every animation applied and the bounds taken.
// No text may crash, hang or allocate without bound: refusal leaves no data.
#include <cstdint>
#include <string>

#include "assets/skeleton/Skeleton_Kit.h"
#include "foundation/MemoryManager.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    std::string error;
    if (data[0] == 0) {
        auto atlas = sk::Atlas_Read(text, length, "", sk::AtlasHooks{}, &error);
        return 0;
    }
    static const char kAtlas[] = "p.png\nsize: 16, 16\na\n  xy: 0, 0\n  size: 8, 8\nb\n  xy: 8, 0\n  size: 8, 8\n"
                                 "  rotate: true\n";
    auto atlas = sk::Atlas_Read(kAtlas, sizeof kAtlas - 1, "", sk::AtlasHooks{}, &error);
    auto skeleton = sk::Json_ReadSkeleton(text, length, atlas.get(), &error);
    if (skeleton == nullptr)
        return 0;
    sk::Skeleton s(skeleton.get());
    for (const auto& skin : skeleton->skins)
        s.SetSkin(skin.get());
    for (const auto& animation : skeleton->animations) {
        std::vector<const sk::Event*> fired;
        sk::Animation_Apply(*animation, s, -1, animation->duration / 2, true, 0.5f, &fired);
    }
    s.UpdateWorldTransform();
    sk::SkeletonBounds bounds;
    bounds.Update(s, true);
    bounds.ContainsPoint(1, 1);
    bounds.IntersectsSegment(-100, -100, 100, 100);
    return 0;
}
