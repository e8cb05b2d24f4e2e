// The gamepad_* built-ins and the controller-mapping start-up: thin wrappers
// over the gamepad table (Gamepad.h) and the mapping list (Gamepad_Mapping.h).
// A device index outside the table is no error: the member returns its
// initial value.
#include "shell/Function_Gamepad.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/Support_Console.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Value.h"
#include "shell/Gamepad.h"
#include "shell/Gamepad_Mapping.h"
#include "vm/Code_Function.h"

namespace {

// The pad of argument 0, or null (the member then keeps its initial result).
CGamepad* PadArg(int argc, RValue* args)
{
    // With no argument there is no pad to look up, so every caller keeps the result it set before
    // calling.
    if (argc < 1)
        return nullptr;
    const int index = GetArgInt32(args, 0);
    // The index must fall in 0..Gamepad_Count()-1. With two pads, index 2 or -1 gives null, so for
    // example gamepad_is_connected answers 0 rather than raising an error.
    return index >= 0 && index < Gamepad_Count() ? Gamepad_At(index) : nullptr;
}

void F_IsSupported(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // The answer is 1.0 or 0.0, the numeric truth values the other members use too.
    SetResultReal(result, Gamepad_IsSupported() ? 1.0 : 0.0);
}

void F_DeviceCount(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultReal(result, Gamepad_Count());
}

void F_IsConnected(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // The 0 is set first, so an unknown device index reads as not connected.
    SetResultReal(result, 0.0);
    if (CGamepad* pad = PadArg(argc, args))
        SetResultReal(result, pad->connected ? 1.0 : 0.0);
}

void F_Description(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    CGamepad* pad = PadArg(argc, args);
    // An unknown pad gives the empty string instead of an error.
    SetStringValue(&result, pad != nullptr ? pad->description : "");
}

// The data member pointer lets one body serve both float settings: the table instantiates it for
// threshold and deadZone.
template <float CGamepad::*Field>
void F_GetSetting(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, 0.0);
    if (CGamepad* pad = PadArg(argc, args))
        SetResultReal(result, pad->*Field);
}

// 0..1 inclusive passes; so does a value that is no number (NaN).
bool OutOfUnitRange(float v)
{
    return v < 0.0f || v > 1.0f;
}

// The two 0..1 settings: stored only when in range, else the member's error.
template <float CGamepad::*Field>
void SetUnitSetting(RValue& result, int argc, RValue* args, const char* error)
{
    SetResultReal(result, 0.0);
    CGamepad* pad = PadArg(argc, args);
    // A missing pad or a missing value is silent and leaves the setting and the result at 0. Only
    // an out-of-range value raises an error.
    if (pad == nullptr || argc < 2)
        return;
    const float v = GetArgFloat(args, 1);
    // For example, 1.5 raises the member's error and the stored value stays as it was, while 1.0
    // is stored.
    if (OutOfUnitRange(v)) {
        RaiseRuntimeErrorText(error);
        // The return skips the store even when the raise hands control back here.
        return;
    }
    pad->*Field = v;
}

void F_SetThreshold(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetUnitSetting<&CGamepad::threshold>(result, argc, args, "Button threshold is outside the accepted range");
}

void F_SetDeadZone(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetUnitSetting<&CGamepad::deadZone>(result, argc, args, "Axis dead zone is outside the accepted range");
}

// A const member function pointer returning int lets this body serve the button, axis and hat
// counts.
template <int (CGamepad::*Count)() const>
void F_Count(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, 0.0);
    if (CGamepad* pad = PadArg(argc, args))
        SetResultReal(result, (pad->*Count)());
}

template <bool (CGamepad::*Query)(int) const>
void F_Button(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, 0.0);
    CGamepad* pad = PadArg(argc, args);
    // The script's button number is translated by Gamepad_MapButton before the query, and the same
    // translation is used for the down, pressed and released checks.
    if (pad != nullptr && argc >= 2)
        SetResultReal(result, (pad->*Query)(Gamepad_MapButton(GetArgInt32(args, 1))) ? 1.0 : 0.0);
}

void F_ButtonValue(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, 0.0);
    CGamepad* pad = PadArg(argc, args);
    if (pad != nullptr && argc >= 2)
        SetResultReal(result, pad->ButtonValue(Gamepad_MapButton(GetArgInt32(args, 1))));
}

void F_AxisValue(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, 0.0);
    CGamepad* pad = PadArg(argc, args);
    if (pad != nullptr && argc >= 2)
        SetResultReal(result, pad->AxisValue(Gamepad_MapAxis(GetArgInt32(args, 1))));
}

void F_HatValue(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, 0.0);
    CGamepad* pad = PadArg(argc, args);
    // The hat index is passed without mapping. The hat value is converted to unsigned before it
    // becomes a real, so it never comes out negative.
    if (pad != nullptr && argc >= 2)
        SetResultReal(result, static_cast<uint32_t>(pad->HatValue(GetArgInt32(args, 1))));
}

void F_SetVibration(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, 0.0);
    CGamepad* pad = PadArg(argc, args);
    // Both motor values are needed. With fewer than three arguments nothing changes and the result
    // is 0.
    if (pad != nullptr && argc >= 3)
        pad->SetVibration(GetArgFloat(args, 1), GetArgFloat(args, 2));
}

// There is no light on this platform's pads: the colour goes nowhere.
void F_SetColour(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, 0.0);
    // Argument 1 is still read for a valid pad, but the value is discarded.
    if (PadArg(argc, args) != nullptr && argc >= 2)
        (void)GetArgInt32(args, 1);
}

const char* OptionName(int argc, RValue* args)
{
    // A name that is not a string becomes the empty string, so the %s in the messages always gets
    // a valid pointer.
    return argc >= 2 && ValueKind(args[1]) == VALUE_STRING ? GetArgString(args, 1) : "";
}

// No pad here has options: every lookup fails with its message.
void F_SetOption(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // The result is false whether or not a message is printed. The message is printed only for a
    // pad that exists.
    SetResultBool(result, false);
    if (argc >= 1 && PadArg(argc, args) != nullptr)
        g_pConsole->Output("Failed to set option '%s' for gamepad %d.\n", OptionName(argc, args), GetArgInt32(args, 0));
}

void F_GetOption(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // Getting an option always returns undefined. A valid pad also gets a console line naming the
    // option and the device index.
    SetResultUndefined(result);
    if (argc >= 1 && PadArg(argc, args) != nullptr)
        g_pConsole->Output("Could not get option '%s' for gamepad %d.\n", OptionName(argc, args),
                           GetArgInt32(args, 0));
}

// ---- mappings ----------------------------------------------------------------------------------

void F_RemoveMapping(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultUndefined(result);
    if (CGamepad* pad = PadArg(argc, args))
        pad->RemoveMapping();
}

void F_TestMapping(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultUndefined(result);
    CGamepad* pad = PadArg(argc, args);
    // The text in argument 1 is handed to the pad as a mapping line. The result stays undefined
    // whether or not it applies.
    if (pad != nullptr && argc >= 2)
        pad->SetMappingFromString(GetArgString(args, 1));
}

// The index test of the two text members: "device index out of range".
CGamepad* TextPadArg(RValue& result, int argc, RValue* args)
{
    // A bad index puts this text in the result rather than raising an error. The callers then skip
    // their own SetStringValue, so the text stays.
    CGamepad* pad = PadArg(argc, args);
    if (pad == nullptr)
        SetStringValue(&result, "device index out of range");
    return pad;
}

void F_GetMapping(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // A pad without a mapping answers "no mapping" instead of an empty string.
    if (CGamepad* pad = TextPadArg(result, argc, args))
        SetStringValue(&result,
                       pad->Mapping() != nullptr ? GamepadMapping_ToString(pad->Mapping()).c_str() : "no mapping");
}

void F_GetGuid(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // A pad whose Guid() is null answers "none".
    if (CGamepad* pad = TextPadArg(result, argc, args))
        SetStringValue(&result, pad->Guid() != nullptr ? pad->Guid() : "none");
}

void F_AddMappingFromString(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultUndefined(result);
    if (argc < 1)
        return;
    const char* line = GetArgString(args, 0);
    // A null string pointer ends the call with the result undefined.
    if (line == nullptr)
        return;
    // A line that parses is linked into the mapping list. One that does not is printed back with
    // its length, and nothing is added.
    if (GamepadMapping* m = GamepadMapping_ParseLine(line))
        GamepadMapping_Link(m);
    else
        GamepadMapping_PrintUnparsed(line, std::strlen(line));
}

void F_AddMappingFromFile(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, 0.0);
    // The result is whatever GamepadMapping_LoadFile returns, as a real. Without a file name it is
    // 0.
    if (argc >= 1)
        SetResultReal(result, GamepadMapping_LoadFile(GetArgString(args, 0)));
}

void F_HardwareMappings(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    std::string text;
    // The list is walked through next from its head, and each mapping becomes one line ending in a
    // newline. An empty list yields the empty string.
    for (const GamepadMapping* m = GamepadMapping_Head(); m != nullptr; m = m->next) {
        text += GamepadMapping_ToString(m);
        text += '\n';
    }
    SetStringValue(&result, text.c_str());
}

// One registration row: the script name, its handler and the argument count passed to
// RegisterBuiltin.
struct Member {
    const char* name;
    BuiltinFunction function;
    int32_t argc;
};

// Two names, gamepad_set_color and gamepad_set_colour, share F_SetColour. Each getter and template
// row instantiates the handler for its member.
const Member kMembers[] = {
    {"gamepad_is_supported", F_IsSupported, 0},
    {"gamepad_get_device_count", F_DeviceCount, 0},
    {"gamepad_is_connected", F_IsConnected, 1},
    {"gamepad_get_description", F_Description, 1},
    {"gamepad_get_button_threshold", F_GetSetting<&CGamepad::threshold>, 1},
    {"gamepad_set_button_threshold", F_SetThreshold, 2},
    {"gamepad_get_axis_deadzone", F_GetSetting<&CGamepad::deadZone>, 1},
    {"gamepad_set_axis_deadzone", F_SetDeadZone, 2},
    {"gamepad_button_count", F_Count<&CGamepad::ButtonCount>, 1},
    {"gamepad_button_check", F_Button<&CGamepad::ButtonDown>, 2},
    {"gamepad_button_check_pressed", F_Button<&CGamepad::ButtonPressed>, 2},
    {"gamepad_button_check_released", F_Button<&CGamepad::ButtonReleased>, 2},
    {"gamepad_button_value", F_ButtonValue, 2},
    {"gamepad_axis_count", F_Count<&CGamepad::AxisCount>, 1},
    {"gamepad_axis_value", F_AxisValue, 2},
    {"gamepad_hat_value", F_HatValue, 2},
    {"gamepad_hat_count", F_Count<&CGamepad::HatCount>, 1},
    {"gamepad_remove_mapping", F_RemoveMapping, 1},
    {"gamepad_test_mapping", F_TestMapping, 2},
    {"gamepad_get_mapping", F_GetMapping, 1},
    {"gamepad_get_guid", F_GetGuid, 1},
    {"gamepad_set_vibration", F_SetVibration, 3},
    {"gamepad_add_hardware_mapping_from_string", F_AddMappingFromString, 1},
    {"gamepad_add_hardware_mapping_from_file", F_AddMappingFromFile, 1},
    {"gamepad_get_hardware_mappings", F_HardwareMappings, 0},
    {"gamepad_set_color", F_SetColour, 2},
    {"gamepad_set_colour", F_SetColour, 2},
    {"gamepad_set_option", F_SetOption, 3},
    {"gamepad_get_option", F_GetOption, 2},
};

} // namespace

int32_t GamepadBuiltinCount()
{
    // The count is the row count of kMembers, 29 for the table above, so adding a row updates it.
    return static_cast<int32_t>(sizeof kMembers / sizeof kMembers[0]);
}

void Gamepad_LoadMappings()
{
    // The pads let go of their mappings before the list is refilled (a
    // restart registers the family again).
    Gamepad_Shutdown();
    // The list is rebuilt from empty in a fixed order: the built-in text, then
    // gamecontrollerdb.txt, then the environment line. Calling this again does not duplicate
    // entries.
    GamepadMapping_FreeAll();
    GamepadMapping_ParseText(kGamepadBuiltinMappings, std::strlen(kGamepadBuiltinMappings));
    GamepadMapping_LoadFile("gamecontrollerdb.txt");
    // The variable is parsed as a single line. If it fails to parse it is skipped silently, unlike
    // gamepad_add_hardware_mapping_from_string, which prints the line.
    if (const char* env = std::getenv("SDL_GAMECONTROLLERCONFIG"))
        if (GamepadMapping* m = GamepadMapping_ParseLine(env))
            GamepadMapping_Link(m);
}

void RegisterGamepadBuiltins()
{
    // Every table row is registered before the mapping list is loaded and before Gamepad_InitEvdev
    // runs.
    for (const Member& m : kMembers)
        RegisterBuiltin(m.name, m.function, m.argc);
    Gamepad_LoadMappings();
    Gamepad_InitEvdev();
}
