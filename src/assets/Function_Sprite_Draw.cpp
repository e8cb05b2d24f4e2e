// The sprite members of the drawing family: find the sprite, refuse the
// kinds the drawing service cannot handle, fill in the defaults of the short
// forms and call one drawing service of the sprite. Every check comes before
// anything is drawn, and the drawing instance is set only around the
// drawing call, so a refused call never leaves it set.
#include "assets/Function_Sprite_Draw.h"

#include <cmath>

#include "assets/Sprite_Class.h"
#include "assets/Sprite_Draw.h"
#include "assets/Sprite_Main.h"
#include "graphics/Function_Graphics.h"
#include "graphics/Function_Graphics_Members.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_RoomSeam.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "world/Instance_Class.h"

using graphics_builtins::Failed;
using graphics_builtins::Need;

namespace {

// Raised by SpriteArg and draw_self when no sprite can be found for the index.
const char* const kNoSprite = "Trying to draw non-existing sprite.";

// Self as the instance the defaults come from; raises the instance-context
// message when self is no instance.
CInstance* SelfInstance(CInstance* self)
{
    // RequireInstanceContext raises the message, but the caller still learns of it only from the
    // null returned here.
    RequireInstanceContext(self);
    return self != nullptr && self->m_kind == OBJECT_KIND_INSTANCE ? self : nullptr;
}

} // namespace

// A whole sub-image argument; below 0 the instance's image, floored.
bool Sprite_WholeFrameArg(CInstance* self, RValue* args, int32_t* frame)
{
    *frame = GetArgInt32(args, 1);
    // A failed read of argument 1 stops here, so the instance is never consulted for an unreadable
    // frame.
    if (Failed())
        return false;
    // Only negative frames are replaced: -1 with an image index of 2.7 becomes floor(2.7) = 2,
    // while a frame of 3 passes through unchanged.
    if (*frame < 0) {
        CInstance* instance = SelfInstance(self);
        if (instance == nullptr)
            return false;
        *frame = int32_t(std::floor(instance->GetImageIndex()));
    }
    return true;
}

namespace {

// A sub-image read as a real; below 0 the instance's image as it is.
bool RealFrame(CInstance* self, RValue* args, float* frame)
{
    *frame = GetArgFloat(args, 1);
    if (Failed())
        return false;
    // Unlike Sprite_WholeFrameArg, the fraction is kept: -1 with an image index of 2.7 gives 2.7,
    // which draw_sprite_ext hands on as it is.
    if (*frame < 0) {
        CInstance* instance = SelfInstance(self);
        if (instance == nullptr)
            return false;
        *frame = instance->GetImageIndex();
    }
    return true;
}

// The sprite named by argument 0: null after raising the member's message.
// kinds: bit 1 refuses vector sprites, bit 2 skeleton sprites.
enum : int { kVector = 2, kSkeleton = 4 };
// With needSlot, an unused index raises kNoSprite and a null sprite at a used index raises "Unable
// to render sprite" with the index; without needSlot, only the null check runs, with kNoSprite.
// refused 6 (kVector | kSkeleton) refuses both kinds, 4 only skeleton sprites and 0 none.
CSprite* SpriteArg(RValue* args, const char* member, int refused, bool needSlot)
{
    const int32_t index = GetArgInt32(args, 0);
    if (Failed())
        return nullptr;
    if (needSlot && !SpriteExists(index)) {
        RaiseRuntimeErrorText(kNoSprite);
        return nullptr;
    }
    CSprite* sprite = GetSprite(index);
    if (sprite == nullptr) {
        if (needSlot)
            RaiseRuntimeError("Unable to render sprite %d\n", index);
        else
            RaiseRuntimeErrorText(kNoSprite);
        return nullptr;
    }
    // Kind 2 is checked before kind 1, so each refused kind raises its own message, naming the
    // member.
    if ((refused & kSkeleton) != 0 && sprite->kind == 2) {
        RaiseRuntimeError("%s: not supported for skeleton based sprites", member);
        return nullptr;
    }
    if ((refused & kVector) != 0 && sprite->kind == 1) {
        RaiseRuntimeError("%s: not supported for vector sprites", member);
        return nullptr;
    }
    return sprite;
}

// The drawing instance is self only while the service draws.
class DrawingInstance {
public:
    // The global holds self from construction until destruction; the destructor writes null
    // whatever the global held before.
    explicit DrawingInstance(CInstance* self) { g_SkeletonCurrentInstance = self; }
    ~DrawingInstance() { g_SkeletonCurrentInstance = nullptr; }
    // Copying is refused so that exactly one destructor clears the global for each drawing call.
    DrawingInstance(const DrawingInstance&) = delete;
    DrawingInstance& operator=(const DrawingInstance&) = delete;
};

GRAPHICS_BUILTIN(draw_self)
{
    // No argument is read: position, scale, angle, colour, alpha and frame all come from the
    // instance, matching the 0 in the table.
    CInstance* instance = SelfInstance(self);
    if (instance == nullptr)
        return;
    CSprite* sprite = GetSprite(instance->i_spriteindex);
    if (sprite == nullptr) {
        RaiseRuntimeErrorText(kNoSprite);
        return;
    }
    // Set only after the sprite lookup succeeds, so a missing sprite returns before the global
    // changes.
    DrawingInstance drawing(instance);
    DrawSpriteFrame(sprite, instance->i_imageblend, instance->GetImageIndex(), instance->i_x, instance->i_y,
                    instance->i_imagescalex, instance->i_imagescaley, instance->i_imageangle, instance->i_imagealpha);
}

GRAPHICS_BUILTIN(draw_sprite)
{
    // The count is checked first, then the frame in argument 1 is read before the sprite in
    // argument 0, so a bad frame is reported ahead of a bad sprite.
    float frame = 0;
    if (!Need(argc, 4) || !RealFrame(self, args, &frame))
        return;
    CSprite* sprite = SpriteArg(args, "draw_sprite", 0, true);
    if (sprite == nullptr)
        return;
    const float x = GetArgFloat(args, 2), y = GetArgFloat(args, 3);
    // The real frame is floored here, so 2.7 draws sub-image 2; no drawing instance is set for
    // this call.
    if (!Failed())
        sprite->DrawSimple(int32_t(std::floor(frame)), x, y);
}

GRAPHICS_BUILTIN(draw_sprite_ext)
{
    float frame = 0;
    if (!Need(argc, 9) || !RealFrame(self, args, &frame))
        return;
    CSprite* sprite = SpriteArg(args, "draw_sprite_ext", 0, true);
    if (sprite == nullptr)
        return;
    const float x = GetArgFloat(args, 2), y = GetArgFloat(args, 3), xs = GetArgFloat(args, 4),
                ys = GetArgFloat(args, 5), angle = GetArgFloat(args, 6);
    const uint32_t colour = uint32_t(GetArgInt32(args, 7));
    const float alpha = GetArgFloat(args, 8);
    // All arguments are read before this single check, so an error in any of them draws nothing.
    if (Failed())
        return;
    // Unlike SelfInstance, a self that is no instance raises nothing here; the drawing instance is
    // simply null.
    DrawingInstance drawing(self != nullptr && self->m_kind == OBJECT_KIND_INSTANCE ? self : nullptr);
    DrawSpriteFrame(sprite, colour, frame, x, y, xs, ys, angle, alpha);
}

GRAPHICS_BUILTIN(draw_sprite_pos)
{
    if (!Need(argc, 11))
        return;
    // needSlot is false, so only the null check on the sprite applies.
    CSprite* sprite = SpriteArg(args, "draw_sprite_pos", kVector | kSkeleton, false);
    if (sprite == nullptr)
        return;
    // The frame is used exactly as read; a negative value is not replaced by the instance's image.
    const int32_t frame = GetArgInt32(args, 1);
    float p[8];
    for (int i = 0; i < 8; i++)
        p[i] = GetArgFloat(args, 2 + i);
    const float alpha = GetArgFloat(args, 10);
    if (!Failed())
        sprite->DrawPos(frame, 0xFFFFFFFFu, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], alpha);
}

// The members with a whole sub-image first, then the sprite: their common
// opening. Null after an error.
CSprite* Open(CInstance* self, int argc, RValue* args, int wanted, const char* member, int refused,
              int32_t* frame)
{
    // The frame is read before the sprite, as in draw_sprite, and each step stops at the first
    // error.
    if (!Need(argc, wanted) || !Sprite_WholeFrameArg(self, args, frame))
        return nullptr;
    return SpriteArg(args, member, refused, true);
}

void DrawPartMember(CInstance* self, int argc, RValue* args, const char* member, bool ext)
{
    int32_t frame = 0;
    // The short form needs 8 arguments and the ext form 12. Only six of the eight slots in v are
    // filled.
    CSprite* sprite = Open(self, argc, args, ext ? 12 : 8, member, kVector | kSkeleton, &frame);
    if (sprite == nullptr)
        return;
    float v[8];
    for (int i = 0; i < 6; i++)
        v[i] = GetArgFloat(args, 2 + i);
    // Short-form defaults are a scale of 1, colour 0xFFFFFF and the current drawing alpha from
    // GR_GetAlpha.
    float xs = 1, ys = 1, alpha = GR_GetAlpha();
    uint32_t colour = 0xFFFFFF;
    if (ext) {
        xs = GetArgFloat(args, 8);
        ys = GetArgFloat(args, 9);
        colour = uint32_t(GetArgInt32(args, 10));
        alpha = GetArgFloat(args, 11);
    }
    if (!Failed())
        sprite->DrawPart(frame, colour, v[0], v[1], v[2], v[3], v[4], v[5], xs, ys, alpha);
}

GRAPHICS_BUILTIN(draw_sprite_part)
{
    DrawPartMember(self, argc, args, "draw_sprite_part", false);
}

GRAPHICS_BUILTIN(draw_sprite_part_ext)
{
    DrawPartMember(self, argc, args, "draw_sprite_part_ext", true);
}

GRAPHICS_BUILTIN(draw_sprite_general)
{
    int32_t frame = 0;
    // The layout is: sprite 0, frame 1, nine reals in 2–10, four colours in 11–14 and alpha in 15.
    CSprite* sprite = Open(self, argc, args, 16, "draw_sprite_general", kVector | kSkeleton, &frame);
    if (sprite == nullptr)
        return;
    float v[9];
    for (int i = 0; i < 9; i++)
        v[i] = GetArgFloat(args, 2 + i);
    uint32_t c[4];
    for (int i = 0; i < 4; i++)
        c[i] = uint32_t(GetArgInt32(args, 11 + i));
    const float alpha = GetArgFloat(args, 15);
    if (!Failed())
        sprite->DrawGeneral(frame, c[0], c[1], c[2], c[3], v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8],
                            alpha);
}

void DrawStretchedMember(CInstance* self, int argc, RValue* args, const char* member, bool ext)
{
    int32_t frame = 0;
    // Only skeleton sprites are refused here, so vector sprites can be stretched.
    CSprite* sprite = Open(self, argc, args, ext ? 8 : 6, member, kSkeleton, &frame);
    if (sprite == nullptr)
        return;
    const float x = GetArgFloat(args, 2), y = GetArgFloat(args, 3), w = GetArgFloat(args, 4),
                h = GetArgFloat(args, 5);
    uint32_t colour = 0xFFFFFF;
    float alpha = GR_GetAlpha();
    if (ext) {
        colour = uint32_t(GetArgInt32(args, 6));
        alpha = GetArgFloat(args, 7);
    }
    if (!Failed())
        sprite->DrawStretched(frame, colour, x, y, w, h, alpha);
}

GRAPHICS_BUILTIN(draw_sprite_stretched)
{
    DrawStretchedMember(self, argc, args, "draw_sprite_stretched", false);
}

GRAPHICS_BUILTIN(draw_sprite_stretched_ext)
{
    DrawStretchedMember(self, argc, args, "draw_sprite_stretched_ext", true);
}

void DrawTiledMember(CInstance* self, int argc, RValue* args, const char* member, bool ext)
{
    // Without a room there is nothing to tile over: nothing is read.
    int rw = 0, rh = 0;
    // The room size is read before the count check, so with no room the call returns without
    // raising any error.
    if (!GR_RoomSeam_CurrentSize(&rw, &rh))
        return;
    int32_t frame = 0;
    CSprite* sprite = Open(self, argc, args, ext ? 8 : 4, member, kSkeleton, &frame);
    if (sprite == nullptr)
        return;
    const float x = GetArgFloat(args, 2), y = GetArgFloat(args, 3);
    float xs = 1, ys = 1, alpha = GR_GetAlpha();
    uint32_t colour = 0xFFFFFF;
    if (ext) {
        xs = GetArgFloat(args, 4);
        ys = GetArgFloat(args, 5);
        colour = uint32_t(GetArgInt32(args, 6));
        alpha = GetArgFloat(args, 7);
    }
    // The tiling area is the whole room from its origin: a 1024×768 room gives {0, 0, 1024, 768}.
    // Both true flags passed below tile in both directions.
    const float area[4] = {0, 0, float(rw), float(rh)};
    if (!Failed())
        sprite->DrawTiled(frame, colour, true, true, x, y, xs, ys, area, alpha);
}

GRAPHICS_BUILTIN(draw_sprite_tiled)
{
    DrawTiledMember(self, argc, args, "draw_sprite_tiled", false);
}

GRAPHICS_BUILTIN(draw_sprite_tiled_ext)
{
    DrawTiledMember(self, argc, args, "draw_sprite_tiled_ext", true);
}

} // namespace

void Sprite_ProvideDrawBuiltins()
{
    // The counts match the Need calls of each member, but only the name and function reach
    // GraphicsBuiltins_Provide.
    const BuiltinEntry members[] = {
        {"draw_self", F_draw_self, 0},
        {"draw_sprite", F_draw_sprite, 4},
        {"draw_sprite_ext", F_draw_sprite_ext, 9},
        {"draw_sprite_pos", F_draw_sprite_pos, 11},
        {"draw_sprite_stretched", F_draw_sprite_stretched, 6},
        {"draw_sprite_stretched_ext", F_draw_sprite_stretched_ext, 8},
        {"draw_sprite_part", F_draw_sprite_part, 8},
        {"draw_sprite_part_ext", F_draw_sprite_part_ext, 12},
        {"draw_sprite_general", F_draw_sprite_general, 16},
        {"draw_sprite_tiled", F_draw_sprite_tiled, 4},
        {"draw_sprite_tiled_ext", F_draw_sprite_tiled_ext, 8},
    };
    // Members are provided in the order of this list.
    for (const BuiltinEntry& m : members)
        GraphicsBuiltins_Provide(m.name, m.function);
}
