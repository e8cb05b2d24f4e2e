// The font members of the resource family: the getters over the font table,
// the anti-alias switch of fonts added later, and the cores that add, replace
// and delete run-time fonts (assets/Font_Main.h). Each is registered checked:
// fewer arguments than it reads raise an error before any is read.
#include <string>

#include "assets/Font_Main.h"
#include "assets/Sprite_Main.h"
#include "library/Function_Resource.h"
#include "library/Variable_BuiltIn.h"
#include "script/Code_BuiltinChecked.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"

namespace {

// Declares a builtin with the shared signature; every parameter is marked maybe_unused because
// most bodies read only result and args.
#define FONT_BUILTIN(name) \
    void F_##name([[maybe_unused]] RValue& result, [[maybe_unused]] CInstance* self, \
                  [[maybe_unused]] CInstance* other, [[maybe_unused]] int argc, [[maybe_unused]] RValue* args)

// The font of argument 0, null (with result set to missing) when absent.
CFontKL* FontArg(RValue& result, RValue* args, double missing)
{
    // The fallback is set before the lookup, so a caller that gets null can just return:
    // font_get_size of an unknown id answers 0, and font_get_first answers -1.
    SetResultReal(result, missing);
    return Font_Get(GetArgInt32(args, 0));
}

// The glyph cache side the script asked for.
int32_t CachePageSize()
{
    // The side comes from the built-in variable's getter; a missing row, a missing getter, or a
    // getter that returns false falls back to 1024.
    const BuiltinVariableEntry* row = BuiltinVariableRow(BUILTIN_ID_FONT_TEXTURE_PAGE_SIZE);
    RValue value{};
    if (row == nullptr || row->getter == nullptr || !row->getter(nullptr, 0, &value))
        return 1024;
    const int32_t side = GetArgInt32(&value, 0);
    // The getter filled a local value that is not returned, so it is released once the side has
    // been read out of it.
    ReleaseValue(&value);
    return side;
}

FONT_BUILTIN(font_exists)
{
    SetResultBool(result, Font_Exists(GetArgInt32(args, 0)));
}

FONT_BUILTIN(font_get_name)
{
    // The old result is released before the string is made, so overwriting it loses nothing it
    // owned.
    ReleaseValue(&result);
    MakeStringValue(&result, Font_GetName(GetArgInt32(args, 0)));
}

FONT_BUILTIN(font_get_fontname)
{
    const CFontKL* font = Font_Get(GetArgInt32(args, 0));
    ReleaseValue(&result);
    // An unknown id gives an empty string here, while font_get_name passes the id straight to
    // Font_GetName.
    MakeStringValue(&result, font != nullptr ? font->GetFontName() : "");
}

FONT_BUILTIN(font_get_size)
{
    if (const CFontKL* font = FontArg(result, args, 0.0))
        SetResultReal(result, double(font->GetSize()));
}

FONT_BUILTIN(font_get_bold)
{
    if (const CFontKL* font = FontArg(result, args, 0.0))
        SetResultBool(result, font->GetBold());
}

FONT_BUILTIN(font_get_italic)
{
    if (const CFontKL* font = FontArg(result, args, 0.0))
        SetResultBool(result, font->GetItalic());
}

FONT_BUILTIN(font_get_first)
{
    // The character range getters answer -1 for an unknown font, where size, bold and italic
    // answer 0.
    if (const CFontKL* font = FontArg(result, args, -1.0))
        SetResultReal(result, double(font->GetFirst()));
}

FONT_BUILTIN(font_get_last)
{
    if (const CFontKL* font = FontArg(result, args, -1.0))
        SetResultReal(result, double(font->GetLast()));
}

FONT_BUILTIN(font_add_enable_aa)
{
    Font_SetAddAntiAlias(GetArgBool(args, 0));
}

FONT_BUILTIN(font_add_get_enable_aa)
{
    SetResultBool(result, Font_GetAddAntiAlias());
}

FONT_BUILTIN(font_add)
{
    const std::string name = GetArgString(args, 0);
    const float size = GetArgFloat(args, 1);
    const bool bold = GetArgBool(args, 2), italic = GetArgBool(args, 3);
    const int32_t first = GetArgInt32(args, 4), last = GetArgInt32(args, 5);
    // Font_AddFromFile takes size after the character range, so the script's second argument is
    // passed sixth; the cache side is looked up again on each add.
    SetResultReal(result, double(Font_AddFromFile(name.c_str(), bold, italic, first, last, size, CachePageSize())));
}

// A missing sprite raises the error and answers -1.
bool SpriteArg(RValue& result, int32_t sprite, const char* error, double missing)
{
    if (SpriteExists(sprite))
        return true;
    // The error is raised first, then the fallback is stored, and false tells the caller to stop
    // before reading further arguments.
    RaiseRuntimeError("%s", error);
    SetResultReal(result, missing);
    return false;
}

FONT_BUILTIN(font_add_sprite)
{
    const int32_t sprite = GetArgInt32(args, 0);
    // Only argument 0 is read before the sprite check, so a missing sprite ends the call with -1
    // before the others are converted.
    if (!SpriteArg(result, sprite, "Trying to create font from non-existing sprite.", -1.0))
        return;
    const int32_t first = GetArgInt32(args, 1);
    const bool proportional = GetArgBool(args, 2);
    SetResultReal(result, double(Font_AddSprite(sprite, first, proportional, GetArgInt32(args, 3))));
}

FONT_BUILTIN(font_add_sprite_ext)
{
    const int32_t sprite = GetArgInt32(args, 0);
    if (!SpriteArg(result, sprite, "Trying to create font from non-existing sprite.", -1.0))
        return;
    // The mapping is held in a std::string so the pointer from c_str stays valid through the add.
    const std::string mapping = GetArgString(args, 1);
    const bool proportional = GetArgBool(args, 2);
    SetResultReal(result, double(Font_AddSpriteExt(sprite, mapping.c_str(), proportional, GetArgInt32(args, 3))));
}

// The font of a replace exists, else the error is raised and 0 answered.
bool ReplaceArgs(RValue& result, int32_t font, int32_t sprite)
{
    // A missing font leaves this false as the answer; a missing sprite replaces it with the real 0
    // from SpriteArg.
    SetResultBool(result, false);
    if (!Font_Exists(font)) {
        RaiseRuntimeError("Trying to replace non-existing font.");
        return false;
    }
    // The sprite is checked only once the font exists, so a call with both missing raises just the
    // font error.
    return SpriteArg(result, sprite, "Trying to replace font from non-existing sprite.", 0.0);
}

FONT_BUILTIN(font_replace_sprite)
{
    const int32_t font = GetArgInt32(args, 0), sprite = GetArgInt32(args, 1);
    if (!ReplaceArgs(result, font, sprite))
        return;
    const int32_t first = GetArgInt32(args, 2);
    const bool proportional = GetArgBool(args, 3);
    SetResultBool(result, Font_ReplaceSprite(font, sprite, first, proportional, GetArgInt32(args, 4)));
}

FONT_BUILTIN(font_replace_sprite_ext)
{
    const int32_t font = GetArgInt32(args, 0), sprite = GetArgInt32(args, 1);
    if (!ReplaceArgs(result, font, sprite))
        return;
    const std::string mapping = GetArgString(args, 2);
    const bool proportional = GetArgBool(args, 3);
    SetResultBool(result, Font_ReplaceSpriteExt(font, sprite, mapping.c_str(), proportional, GetArgInt32(args, 4)));
}

FONT_BUILTIN(font_delete)
{
    const int32_t font = GetArgInt32(args, 0);
    if (!Font_Exists(font)) {
        RaiseRuntimeError("Trying to delete non-existing font.");
        SetResultBool(result, false);
        return;
    }
    // Only an existing font reaches Font_Delete, and its boolean is the answer.
    SetResultBool(result, Font_Delete(font));
}

#undef FONT_BUILTIN

} // namespace

// Each builtin is wrapped in Checked with the same count it is registered with, so the argument
// check matches the registered arity.
void RegisterResourceFontBuiltins()
{
    RegisterBuiltin("font_exists", Checked<F_font_exists, 1>, 1);
    RegisterBuiltin("font_get_name", Checked<F_font_get_name, 1>, 1);
    RegisterBuiltin("font_get_fontname", Checked<F_font_get_fontname, 1>, 1);
    RegisterBuiltin("font_get_size", Checked<F_font_get_size, 1>, 1);
    RegisterBuiltin("font_get_bold", Checked<F_font_get_bold, 1>, 1);
    RegisterBuiltin("font_get_italic", Checked<F_font_get_italic, 1>, 1);
    RegisterBuiltin("font_get_first", Checked<F_font_get_first, 1>, 1);
    RegisterBuiltin("font_get_last", Checked<F_font_get_last, 1>, 1);
    RegisterBuiltin("font_add_enable_aa", Checked<F_font_add_enable_aa, 1>, 1);
    RegisterBuiltin("font_add_get_enable_aa", Checked<F_font_add_get_enable_aa, 0>, 0);
    RegisterBuiltin("font_add", Checked<F_font_add, 6>, 6);
    RegisterBuiltin("font_add_sprite", Checked<F_font_add_sprite, 4>, 4);
    RegisterBuiltin("font_add_sprite_ext", Checked<F_font_add_sprite_ext, 4>, 4);
    RegisterBuiltin("font_replace_sprite", Checked<F_font_replace_sprite, 5>, 5);
    RegisterBuiltin("font_replace_sprite_ext", Checked<F_font_replace_sprite_ext, 5>, 5);
    RegisterBuiltin("font_delete", Checked<F_font_delete, 1>, 1);
}

int32_t ResourceFontBuiltinCount()
{
    // The count is written by hand and must be kept equal to the sixteen RegisterBuiltin calls
    // above.
    return 16;
}
