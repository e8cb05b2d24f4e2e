// The sprite members of the drawing family (draw_self, draw_sprite and its
// forms): they live beside the sprites they draw and fill their rows of the
// drawing family's table, registered in those places.
#pragma once

// Provides the eleven members to the drawing family's table; runs before
// RegisterGraphicsBuiltins.
void Sprite_ProvideDrawBuiltins();
