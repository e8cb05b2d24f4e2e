/*
 * Turns X key symbols, X key codes and button numbers into runner codes, and records the presses,
 * releases and typed characters in g_PlatformInput. Key events map the symbol first, then go
 * through IO_GetKeyMap, and then KeyDown or KeyUp update the held, pressed and released flags. The
 * Inject entry points skip the X mapping. Char builds keyboard_string, but its length lives in
 * g_IOState.stringLength, so the platform and step states share that one counter. The mouse
 * handlers turn button numbers 4 and 5 into wheel flags and move 8 and 9 into slots 4 and 5.
 */
#include "shell/IO_Platform.h"

#include "foundation/Support_Text.h"
#include "shell/IO_Main.h"

namespace {

// Pairs a key symbol with the runner key code it gives. Several symbols can share one code, as
// 0xFF9E and 0xFFB0 both give 96.
struct SymCode {
    uint32_t sym;
    uint8_t code;
};

// Key symbols mapped by symbol (values of the X11 keysym definitions).
constexpr SymCode kSymTable[] = {
    {0x20, 32},         {0x23, 222},        {0x27, 192},        {0x2C, 188},        {0x2D, 189},
    {0x2E, 190},        {0x2F, 191},        {0x3B, 186},        {0x3D, 187},        {0x5B, 219},
    {0x5C, 220},        {0x5D, 221},        {0x60, 223},        {0x12, 93},         {0xFF67, 93},
    {0xFF08, 8},        {0xFF09, 9},        {0xFF0D, 13},       {0xFF13, 19},       {0xFF1B, 27},
    {0xFF50, 36},       {0xFF51, 37},       {0xFF52, 38},       {0xFF53, 39},       {0xFF54, 40},
    {0xFF55, 33},       {0xFF56, 34},       {0xFF57, 35},       {0xFF63, 45},       {0xFFFF, 46},
    {0xFF9E, 96},       {0xFFB0, 96},       {0xFF9C, 97},       {0xFFB1, 97},       {0xFF99, 98},
    {0xFFB2, 98},       {0xFF9B, 99},       {0xFFB3, 99},       {0xFF96, 100},      {0xFFB4, 100},
    {0xFF9D, 101},      {0xFFB5, 101},      {0xFF98, 102},      {0xFFB6, 102},      {0xFF95, 103},
    {0xFFB7, 103},      {0xFF97, 104},      {0xFFB8, 104},      {0xFF9A, 105},      {0xFFB9, 105},
    {0xFFAA, 106},      {0xFFAB, 107},      {0xFFAD, 109},      {0xFFAF, 111},      {0xFF9F, 110},
    {0xFFAE, 110},      {0xFFC8, 128},      {0xFFC9, 129},      {0xFFE1, 160},      {0xFFE2, 161},
    {0xFFE3, 162},      {0xFFE4, 163},      {0xFFE5, 20},       {0xFFE9, 164},      {0xFFEA, 165},
    {0xFE03, 165},      {0xFFEB, 91},       {0xFFEC, 92},       {0x1008FF12, 173},  {0x1008FF11, 174},
    {0x1008FF13, 175},  {0x1008FF17, 176},  {0x1008FF16, 177},  {0x1008FF15, 178},  {0x1008FF14, 179},
};

// Letters and digits by X key code, from key code 10 on (0 = none).
constexpr char kByKeyCode[] = "1234567890\0\0\0\0QWERTYUIOP\0\0\0\0ASDFGHJKL\0\0\0\0\0ZXCVBNM";

// keyPressed is raised only on the change from not held to held. Repeated downs of a key already
// held leave it alone.
void KeyDown(int code)
{
    if (code < 0 || code >= kIOKeys)
        return;  // a key remapped out of range is unusable
    PlatformInputState& p = g_PlatformInput;
    // Saves the key that was current before this one, so KeyUp can fall back to it while it is
    // still held.
    if (p.keyboard_key != p.previousKey)
        p.previousKey = p.keyboard_key;
    p.keyboard_lastkey = p.keyboard_key = code;
    if (!p.keyHeld[code])
        p.keyPressed[code] = 1;
    p.keyHeld[code] = 1;
}

void KeyUp(int code)
{
    if (code < 0 || code >= kIOKeys)
        return;
    PlatformInputState& p = g_PlatformInput;
    // Releasing the current key falls back to the previous key if that key is still held, else to
    // 0. Example: hold A, press B, release B, and keyboard_key returns to A.
    if (code == p.keyboard_key) {
        const int prev = p.previousKey;
        // previousKey is range-checked here because it is used as an index into keyHeld.
        p.keyboard_key = (prev != code && prev >= 0 && prev < kIOKeys && p.keyHeld[prev]) ? prev : 0;
    }
    p.keyHeld[code] = p.keyPressed[code] = 0;
    p.keyReleased[code] = 1;
}

void Char(int key, int32_t ch)
{
    PlatformInputState& p = g_PlatformInput;
    // The string length lives in g_IOState, not in the platform state, so both copies see the same
    // count.
    int32_t& length = g_IOState.stringLength;
    // A zero character records no lastchar and appends nothing, but key 8 can still delete.
    if (ch != 0)
        p.keyboard_lastchar = ch;
    // When the length reaches kIOStringMax - 1, only the last character is kept, at index 0, and
    // the length drops to 1. This way the write and the terminator below stay inside the buffer.
    if (length >= kIOStringMax - 1) {
        p.keyboard_string[0] = p.keyboard_string[length - 1];
        length = 1;
    }
    if (key == 8 && length > 0)
        --length;
    else if (ch != 0)
        p.keyboard_string[length++] = ch;
    p.keyboard_string[length] = 0;
}

}  // namespace

// Checks the F1..F10 range first, then the symbol table, then the physical key code. Example: key
// code 24 reads kByKeyCode[14], which is 'Q'. Zero entries give 0.
int Platform_MapKeySym(uint32_t keysym, uint32_t keycode)
{
    if (keysym >= 0xFFBE && keysym <= 0xFFC7)  // F1 .. F10
        return int(112 + (keysym - 0xFFBE));
    for (const SymCode& e : kSymTable)
        if (e.sym == keysym)
            return e.code;
    // The - 1 leaves out the string literal's own terminating NUL.
    if (keycode >= 10 && keycode - 10 < sizeof kByKeyCode - 1)
        return uint8_t(kByKeyCode[keycode - 10]);
    return 0;
}

int Platform_MapXButton(unsigned xbutton)
{
    // X 2 and 3 swap to runner 3 and 2, and X 6 and 7 give 0.
    static const int kButtons[9] = {1, 3, 2, 4, 5, 0, 0, 8, 9};
    return xbutton >= 1 && xbutton <= 9 ? kButtons[xbutton - 1] : 0;
}

// A remapped code outside 0..kIOKeys-1 is dropped inside KeyDown or KeyUp.
void Platform_OnKeyDown(uint32_t keysym, uint32_t keycode) { KeyDown(IO_GetKeyMap(Platform_MapKeySym(keysym, keycode))); }
void Platform_OnKeyUp(uint32_t keysym, uint32_t keycode) { KeyUp(IO_GetKeyMap(Platform_MapKeySym(keysym, keycode))); }

void Platform_OnChar(uint32_t keysym, uint32_t keycode, const char* utf8)
{
    const int32_t ch = (utf8 != nullptr && utf8[0] != 0) ? int32_t(Utf8Decode(utf8)) : 0;
    // Char gets the runner code without IO_GetKeyMap, so its key-8 test sees the code before
    // remapping.
    Char(Platform_MapKeySym(keysym, keycode), ch);
}

void Platform_InjectKeyDown(int keyCode) { KeyDown(IO_GetKeyMap(keyCode)); }
void Platform_InjectKeyUp(int keyCode) { KeyUp(IO_GetKeyMap(keyCode)); }
void Platform_InjectChar(int keyCode, int character) { Char(keyCode, character); }

void Platform_OnMouseDown(int button)
{
    PlatformInputState& p = g_PlatformInput;
    // Wheel buttons only set a flag; they get no held, pressed or last-button state.
    if (button == 4) {
        p.wheelUp = 1;
        return;
    }
    if (button == 5) {
        p.wheelDown = 1;
        return;
    }
    // Buttons 8 and 9 take the slots 4 and 5 that the wheel left free.
    if (button == 8)
        button = 4;
    else if (button == 9)
        button = 5;
    if (button < 1 || button > kIOButtons)
        return;
    p.mouse_lastbutton = p.mouse_button = button;
    if (!p.buttonHeld[button - 1])
        p.buttonPressed[button - 1] = 1;
    p.buttonHeld[button - 1] = 1;
}

void Platform_OnMouseUp(int button)
{
    // Wheel numbers have no release.
    if (button == 4 || button == 5)
        return;
    if (button == 8)
        button = 4;
    else if (button == 9)
        button = 5;
    if (button < 1 || button > kIOButtons)
        return;
    PlatformInputState& p = g_PlatformInput;
    // mouse_button is cleared whichever button is released.
    p.mouse_button = 0;
    p.buttonHeld[button - 1] = p.buttonPressed[button - 1] = 0;
    p.buttonReleased[button - 1] = 1;
}
