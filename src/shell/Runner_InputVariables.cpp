// The input rows of the built-in variable table (mouse_button ...
// keyboard_string) over the runner's input state of device 0, and the
// pointer the graphics' window mapping reads for mouse_x and mouse_y: the
// step copy's mouse positions in window pixels.
#include <cmath>
#include <cstdint>
#include <string>

#include "graphics/Graphics_Window.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "library/Variable_BuiltIn_Values.h"
#include "shell/IO_Main.h"
#include "shell/Runner_Variables.h"

using namespace builtin_values;

namespace {

int32_t Rounded(const RValue* value) { return static_cast<int32_t>(std::lrint(ValueToReal(*value))); }

std::string Utf8(int32_t code)
{
    std::string out;
    const auto c = static_cast<uint32_t>(code);
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | ((c >> 18) & 0x07));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
    return out;
}

class InputRows final : public IBuiltinVariableState {
public:
    bool Get(int32_t id, VXObjectBase*, int32_t, RValue* out) override
    {
        switch (id) {
        case 178: PutReal(out, IO_GetButton(0)); return true;
        case 179: PutReal(out, IO_GetLastButton(0)); return true;
        case 180: PutReal(out, IO_GetKey()); return true;
        case 181: PutReal(out, IO_GetLastKey()); return true;
        case 182: {
            const int32_t c = IO_GetLastChar();
            ReleaseValue(out);
            MakeStringValue(out, c != 0 ? Utf8(c).c_str() : "");
            return true;
        }
        case 183:
            ReleaseValue(out);
            MakeStringValue(out, IO_GetKeyboardString());
            return true;
        default: BuiltinVariables_NeutralValue(id, out); return true;
        }
    }
    bool Set(int32_t id, VXObjectBase*, int32_t, const RValue* value) override
    {
        switch (id) {
        case 178:
        case 179: {
            const int32_t button = Rounded(value);
            if (button < 1 || button > 5)
                return true;
            if (id == 178)
                IO_SetButton(button, 0);
            else
                IO_SetLastButton(button, 0);
            return true;
        }
        case 180: {
            const int32_t key = Rounded(value);
            if (key >= 0 && key <= 255)
                IO_SetKey(key);
            return true;
        }
        case 181: IO_SetLastKey(Rounded(value)); return true;
        case 182: {
            const char* text = ValueStringText(*value);
            if (text != nullptr)
                IO_SetLastChar(static_cast<unsigned char>(text[0]));
            return true;
        }
        case 183: {
            const char* text = ValueStringText(*value);
            IO_SetKeyboardString(text != nullptr ? text : "");
            return true;
        }
        default: return true;
        }
    }
};

InputRows g_inputRows;

// Devices 0 to 10 of the step copy; others are not a device.
bool StepPointer(int device, int* x, int* y)
{
    if (device < 0 || device >= kIODevices)
        return false;
    *x = g_IOState.rawMouseX[device];
    *y = g_IOState.rawMouseY[device];
    return true;
}

} // namespace

void Runner_InstallInputVariables(bool install)
{
    BuiltinVariables_SetState(BuiltinRowOwner::Input, install ? &g_inputRows : nullptr);
    // A window layer that reads the pointer its own way keeps its hook.
    if (install && g_WindowPointerHooks.rawPointer == nullptr)
        g_WindowPointerHooks.rawPointer = StepPointer;
    else if (!install && g_WindowPointerHooks.rawPointer == StepPointer)
        g_WindowPointerHooks.rawPointer = nullptr;
}
