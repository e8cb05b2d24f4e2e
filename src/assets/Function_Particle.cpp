// The particle built-ins (part_ and effect_): thin wrappers that read their
// arguments in a fixed order and kind and call one operation of the particle
// module. A call with fewer arguments than a member reads does nothing and
// sets no result, so nothing past the given arguments is read.
#include <cstring>
#include <iterator>

#include "assets/Particle_Main.h"
#include "script/Code_Builtin.h"
#include "script/Code_Main.h"
#include "script/Code_Value.h"
#include "vm/Code_Function.h"
#include "world/Room_Layers.h"

namespace {

// The arguments read up front, left to right, by a kind string ('i' int32,
// 'f' float, 'b' bool), so every member reads (and any kind error is raised)
// in the order of its row whatever order the operation takes them in.
struct Args {
    // The stored value of one argument, where only the member named by that argument's kind letter
    // is ever written or read.
    union Value {
        int32_t i;
        float f;
        bool b;
    } v[8];
    // Reads one argument per kind letter, stopping at the terminating NUL, so the kind string's
    // length is the number of arguments read. v has eight slots, and the longest kind string in
    // use, "iiffffii" for part_emitter_region, fills all eight. Any letter other than 'i' or 'f'
    // is read as a bool.
    Args(RValue* args, const char* kinds)
    {
        // Every argument is read here, before the operation runs, so a kind error raised on a
        // later argument stops the call before any particle state changes.
        for (int k = 0; kinds[k] != '\0'; ++k) {
            if (kinds[k] == 'i')
                v[k].i = GetArgInt32(args, k);
            else if (kinds[k] == 'f')
                v[k].f = GetArgFloat(args, k);
            else
                v[k].b = GetArgBool(args, k);
        }
    }
    // The accessors do not check k. A caller must use the same index and letter that the kind
    // string gave that position.
    int32_t i(int k) const { return v[k].i; }
    float f(int k) const { return v[k].f; }
    bool b(int k) const { return v[k].b; }
};

// Defines one built-in per row. sizeof on a string literal counts its NUL, so "iffii" gives 6 - 1
// = 5 and any argc below 5 returns at once with result untouched. For "" the limit is 0, so those
// rows always run. The body may pass the arguments in a different order from the one they were
// read in. For example, part_type_orientation reads "iffffb" but passes the bool second, and
// part_particles_create passes the two ints at positions 3 and 4 ahead of the floats at 1 and 2.
// The casts to void let bodies that never touch result or a compile without warnings.
#define PART(name, kinds, body)                                                            \
    void name(RValue& result, CInstance*, CInstance*, int argc, RValue* args)             \
    {                                                                                      \
        (void)result;                                                                      \
        if (argc < static_cast<int>(sizeof(kinds) - 1))                                    \
            return;                                                                        \
        const Args a(args, kinds);                                                         \
        (void)a;                                                                           \
        body;                                                                              \
    }

// ---- types -----------------------------------------------------------------------------------

PART(part_type_create, "", SetReal(&result, ParticleType_Create()))
PART(part_type_destroy, "i", ParticleType_Destroy(a.i(0)))
PART(part_type_exists, "i", SetReal(&result, ParticleType_Exists(a.i(0)) ? 1 : 0))
PART(part_type_clear, "i", ParticleType_Clear(a.i(0)))
PART(part_type_shape, "ii", ParticleType_Shape(a.i(0), a.i(1)))
PART(part_type_sprite, "iibbb", ParticleType_Sprite(a.i(0), a.i(1), a.b(2), a.b(3), a.b(4)))
PART(part_type_size, "iffff", ParticleType_Size(a.i(0), a.f(1), a.f(2), a.f(3), a.f(4)))
PART(part_type_scale, "iff", ParticleType_Scale(a.i(0), a.f(1), a.f(2)))
PART(part_type_life, "iii", ParticleType_Life(a.i(0), a.i(1), a.i(2)))
PART(part_type_step, "iii", ParticleType_Step(a.i(0), a.i(1), a.i(2)))
PART(part_type_death, "iii", ParticleType_Death(a.i(0), a.i(1), a.i(2)))
PART(part_type_speed, "iffff", ParticleType_Speed(a.i(0), a.f(1), a.f(2), a.f(3), a.f(4)))
PART(part_type_direction, "iffff", ParticleType_Direction(a.i(0), a.f(1), a.f(2), a.f(3), a.f(4)))
PART(part_type_orientation, "iffffb", ParticleType_Orientation(a.i(0), a.b(5), a.f(1), a.f(2), a.f(3), a.f(4)))
PART(part_type_gravity, "iff", ParticleType_Gravity(a.i(0), a.f(1), a.f(2)))
PART(part_type_colour_mix, "iii", ParticleType_ColourMix(a.i(0), a.i(1), a.i(2)))
PART(part_type_colour_rgb, "iiiiiii", ParticleType_ColourRGB(a.i(0), a.i(1), a.i(2), a.i(3), a.i(4), a.i(5), a.i(6)))
PART(part_type_colour_hsv, "iiiiiii", ParticleType_ColourHSV(a.i(0), a.i(1), a.i(2), a.i(3), a.i(4), a.i(5), a.i(6)))
PART(part_type_colour1, "ii", ParticleType_Colour1(a.i(0), a.i(1)))
PART(part_type_colour2, "iii", ParticleType_Colour2(a.i(0), a.i(1), a.i(2)))
PART(part_type_colour3, "iiii", ParticleType_Colour3(a.i(0), a.i(1), a.i(2), a.i(3)))
PART(part_type_alpha1, "if", ParticleType_Alpha1(a.i(0), a.f(1)))
PART(part_type_alpha2, "iff", ParticleType_Alpha2(a.i(0), a.f(1), a.f(2)))
PART(part_type_alpha3, "ifff", ParticleType_Alpha3(a.i(0), a.f(1), a.f(2), a.f(3)))
PART(part_type_blend, "ib", ParticleType_Blend(a.i(0), a.b(1)))

// ---- systems ---------------------------------------------------------------------------------

PART(part_system_create, "", SetReal(&result, ParticleSystem_Create(-1, true)))
PART(part_system_destroy, "i", ParticleSystem_Destroy(a.i(0)))
PART(part_system_exists, "i", SetReal(&result, ParticleSystem_Exists(a.i(0)) ? 1 : 0))
PART(part_system_clear, "i", ParticleSystem_Clear(a.i(0), true))
PART(part_system_draw_order, "ib", ParticleSystem_DrawOrder(a.i(0), a.b(1)))
PART(part_system_depth, "if", ParticleSystem_Depth(a.i(0), a.f(1)))
PART(part_system_position, "iff", ParticleSystem_Position(a.i(0), a.f(1), a.f(2)))
PART(part_system_automatic_update, "ib", ParticleSystem_AutomaticUpdate(a.i(0), a.b(1)))
PART(part_system_automatic_draw, "ib", ParticleSystem_AutomaticDraw(a.i(0), a.b(1)))
PART(part_system_update, "i", UpdateParticleSystem(a.i(0)))
PART(part_system_drawit, "i", ParticleSystem_DrawIt(a.i(0)))
PART(part_system_get_layer, "i", SetReal(&result, ParticleSystem_GetLayer(a.i(0))))

// The layer an argument names in the layer built-ins' target room: a
// string by name (any letter case), anything else by id.
CLayer* LayerArg(RValue* args, int k)
{
    // The room is looked up on every call, so the layer is resolved against whatever room the
    // layer built-ins currently target.
    CRoom* room = Layer_GetTargetRoom();
    // Only a string argument is looked up by name. Any other kind goes through GetArgInt32, so a
    // non-numeric value raises that call's kind error.
    if (ValueKind(args[k]) == VALUE_STRING)
        return Layer_FindByName(room, GetArgString(args, k));
    return Layer_FindById(room, GetArgInt32(args, k));
}

// Takes a layer and an optional persistence flag.
void part_system_create_layer(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // With no arguments the result is left unset. This matches the behaviour of the PART members.
    if (argc < 1)
        return;
    // Set before the layer lookup, so an unknown layer name or id returns -1 instead of a system
    // index.
    SetReal(&result, -1);
    CLayer* layer = LayerArg(args, 0);
    if (layer == nullptr)
        return;
    // Persistence is false when only the layer is given. The second argument is read only when it
    // exists, because the && short-circuits.
    const bool persistent = argc > 1 && GetArgBool(args, 1);
    // Unlike part_system_create, which passes layer -1 and persistence true, this passes the found
    // layer's id and the caller's flag.
    SetReal(&result, ParticleSystem_Create(layer->id, persistent));
}

// Moves an existing system onto a layer.
void part_system_layer(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (argc < 2)
        return;
    // -1 is the result on every path. A successful move sets nothing further.
    SetReal(&result, -1);
    // The system index is read before the layer argument, so a kind error on argument 0 is raised
    // first.
    const int32_t system = GetArgInt32(args, 0);
    // An unknown layer leaves the system where it was, and no error is raised.
    if (CLayer* layer = LayerArg(args, 1))
        ParticleSystem_SetLayer(system, layer->id);
}

// ---- particles and emitters ------------------------------------------------------------------

PART(part_particles_create, "iffii", Particles_Create(a.i(0), a.i(3), a.i(4), a.f(1), a.f(2)))
PART(part_particles_create_colour, "iffiii",
     Particles_CreateColour(a.i(0), a.i(3), static_cast<uint32_t>(a.i(4)), a.i(5), a.f(1), a.f(2)))
PART(part_particles_clear, "i", Particles_Clear(a.i(0)))
PART(part_particles_count, "i", SetReal(&result, Particles_Count(a.i(0))))
PART(part_emitter_create, "i", SetReal(&result, ParticleEmitter_Create(a.i(0))))
PART(part_emitter_destroy, "ii", ParticleEmitter_Destroy(a.i(0), a.i(1)))
PART(part_emitter_destroy_all, "i", ParticleEmitter_DestroyAll(a.i(0)))
PART(part_emitter_exists, "ii", SetReal(&result, ParticleEmitter_Exists(a.i(0), a.i(1)) ? 1 : 0))
PART(part_emitter_clear, "ii", ParticleEmitter_Clear(a.i(0), a.i(1)))
PART(part_emitter_region, "iiffffii",
     ParticleEmitter_Region(a.i(0), a.i(1), a.i(6), a.i(7), a.f(2), a.f(3), a.f(4), a.f(5)))
PART(part_emitter_burst, "iiii", ParticleEmitter_Burst(a.i(0), a.i(1), a.i(2), a.i(3)))
PART(part_emitter_stream, "iiii", ParticleEmitter_Stream(a.i(0), a.i(1), a.i(2), a.i(3)))

// ---- effects ---------------------------------------------------------------------------------

PART(effect_create_below, "iffii", Effect_Create(true, a.i(0), a.i(3), static_cast<uint32_t>(a.i(4)), a.f(1), a.f(2)))
PART(effect_create_above, "iffii", Effect_Create(false, a.i(0), a.i(3), static_cast<uint32_t>(a.i(4)), a.f(1), a.f(2)))
PART(effect_clear, "", Effect_Clear())

#undef PART

const BuiltinEntry kBefore[] = {
    {"part_type_create", part_type_create, 0},
    {"part_type_destroy", part_type_destroy, 1},
    {"part_type_exists", part_type_exists, 1},
    {"part_type_clear", part_type_clear, 1},
    {"part_type_shape", part_type_shape, 2},
    {"part_type_sprite", part_type_sprite, 5},
    {"part_type_size", part_type_size, 5},
    {"part_type_scale", part_type_scale, 3},
    {"part_type_life", part_type_life, 3},
    {"part_type_step", part_type_step, 3},
    {"part_type_death", part_type_death, 3},
    {"part_type_speed", part_type_speed, 5},
    {"part_type_direction", part_type_direction, 5},
    {"part_type_orientation", part_type_orientation, 6},
    {"part_type_gravity", part_type_gravity, 3},
    {"part_type_color_mix", part_type_colour_mix, 3},
    {"part_type_color_rgb", part_type_colour_rgb, 7},
    {"part_type_color_hsv", part_type_colour_hsv, 7},
    {"part_type_color1", part_type_colour1, 2},
    {"part_type_color2", part_type_colour2, 3},
    {"part_type_color3", part_type_colour3, 4},
    {"part_type_colour_mix", part_type_colour_mix, 3},
    {"part_type_colour_rgb", part_type_colour_rgb, 7},
    {"part_type_colour_hsv", part_type_colour_hsv, 7},
    {"part_type_colour1", part_type_colour1, 2},
    {"part_type_colour2", part_type_colour2, 3},
    {"part_type_colour3", part_type_colour3, 4},
    {"part_type_alpha1", part_type_alpha1, 2},
    {"part_type_alpha2", part_type_alpha2, 3},
    {"part_type_alpha3", part_type_alpha3, 4},
    {"part_type_blend", part_type_blend, 2},
    {"part_system_create", part_system_create, 0},
    {"part_system_destroy", part_system_destroy, 1},
    {"part_system_exists", part_system_exists, 1},
    {"part_system_clear", part_system_clear, 1},
    {"part_system_draw_order", part_system_draw_order, 2},
    {"part_system_depth", part_system_depth, 2},
    {"part_system_position", part_system_position, 3},
    {"part_system_automatic_update", part_system_automatic_update, 2},
    {"part_system_automatic_draw", part_system_automatic_draw, 2},
    {"part_system_update", part_system_update, 1},
    {"part_system_drawit", part_system_drawit, 1},
};

// Only in the layered format.
const BuiltinEntry kLayered[] = {
    {"part_system_create_layer", part_system_create_layer, 2},
    {"part_system_get_layer", part_system_get_layer, 1},
    {"part_system_layer", part_system_layer, 2},
};

// Each row gives the script-visible name, the function and the argument count. The count matches
// the length of that function's kind string, for example 8 for "iiffffii". The "color" and
// "colour" spellings are separate rows that point at the same function, so each spelling is
// registered and counted on its own.
const BuiltinEntry kAfter[] = {
    {"part_particles_create", part_particles_create, 5},
    {"part_particles_create_color", part_particles_create_colour, 6},
    {"part_particles_create_colour", part_particles_create_colour, 6},
    {"part_particles_clear", part_particles_clear, 1},
    {"part_particles_count", part_particles_count, 1},
    {"part_emitter_create", part_emitter_create, 1},
    {"part_emitter_destroy", part_emitter_destroy, 2},
    {"part_emitter_destroy_all", part_emitter_destroy_all, 1},
    {"part_emitter_exists", part_emitter_exists, 2},
    {"part_emitter_clear", part_emitter_clear, 2},
    {"part_emitter_region", part_emitter_region, 8},
    {"part_emitter_burst", part_emitter_burst, 4},
    {"part_emitter_stream", part_emitter_stream, 4},
    {"effect_create_below", effect_create_below, 5},
    {"effect_create_above", effect_create_above, 5},
    {"effect_clear", effect_clear, 0},
};

// Takes the array by reference so N is deduced, which lets one template register a table of any
// length.
template <size_t N>
void RegisterAll(const BuiltinEntry (&table)[N])
{
    for (const BuiltinEntry& e : table)
        RegisterBuiltin(e.name, e.function, e.argc);
}

} // namespace

// Registers the shared tables, and the layer members only when layered is true.
void RegisterParticleBuiltins(bool layered)
{
    // The tables are registered in the fixed order before, layered, after. ParticleBuiltinCount
    // assumes exactly these three tables, so a new table has to be added in both places.
    RegisterAll(kBefore);
    if (layered)
        RegisterAll(kLayered);
    RegisterAll(kAfter);
}

// Returns how many rows RegisterParticleBuiltins registers for the same flag. kBefore has 42 rows
// and kAfter has 16, so the count is 58 unlayered and 58 + 3 = 61 layered.
int32_t ParticleBuiltinCount(bool layered)
{
    // std::size works on the arrays at compile time, so the count follows any rows added to or
    // removed from the tables.
    constexpr auto kBase = static_cast<int32_t>(std::size(kBefore) + std::size(kAfter));
    return kBase + (layered ? static_cast<int32_t>(std::size(kLayered)) : 0);
}
