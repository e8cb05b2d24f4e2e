// The sprite members of the drawing family (draw_self, draw_sprite and its
// forms): they live beside the sprites they draw and fill their rows of the
// drawing family's table, registered in those places.
#pragma once

#include <cstdint>

// Provides the eleven members to the drawing family's table; runs before
// RegisterGraphicsBuiltins.
void Sprite_ProvideDrawBuiltins();

struct RValue;
class CInstance;
// A whole sub-image argument (argument 1); below 0 the calling instance's
// image, floored (the instance-context message when self is no instance).
// False when the argument or the context was refused.
bool Sprite_WholeFrameArg(CInstance* self, RValue* args, int32_t* frame);
