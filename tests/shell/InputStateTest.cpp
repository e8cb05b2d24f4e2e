// Keyboard and mouse state: the platform handlers, the per-step merge, the
// setters, the key remap, the virtual keys and their game-save block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/IniFile.h"
#include "shell/IO_Main.h"
#include "shell/IO_Platform.h"

namespace {

// X11 keysym values for left Shift and BackSpace, passed to the platform handlers as real key
// events.
constexpr uint32_t kXK_Shift_L = 0xFFE1, kXK_BackSpace = 0xFF08;

class InputStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&g_PlatformInput, 0, sizeof g_PlatformInput);
        IO_Init();
        IO_StartStep();  // the first merge seeds the platform copy from the step copy
    }
    // IO_End pairs with IO_Init in SetUp. Tests that set hooks reset those hooks themselves.
    void TearDown() override { IO_End(); }
    // One step of input: what the step of the frame tick does first.
    static void Step() { IO_StartStep(); }
};

TEST(InputMappingTest, KeySymbolsAndKeyCodes)
{
    // Letters and digits map by key position. z on key code 29 gives 89, and the symbol ! on key
    // code 10 gives 49. A symbol that has its own mapping wins over the key code, so comma on key
    // code 58 gives 188 while M there gives 77. Anything unmapped gives 0, including key code 20,
    // which is one past the digit row of 10 to 19.
    struct Case {
        const char* name;
        uint32_t keysym, keycode;
        int code;
    } cases[] = {
        {"F11", 0xFFC8, 95, 128},
        {"F12", 0xFFC9, 96, 129},
        {"F1", 0xFFBE, 67, 112},
        {"Alt_R", 0xFFEA, 108, 165},
        {"ISO_Level3_Shift", 0xFE03, 108, 165},
        {"KP_Begin", 0xFF9D, 84, 101},
        {"KP_5", 0xFFB5, 84, 101},
        {"Delete", 0xFFFF, 119, 46},
        {"XF86AudioPlay", 0x1008FF14, 172, 179},
        {"space", 0x20, 65, 32},
        {"letter by code, German z on 29", 0x7A, 29, 89},
        {"digit 1 by code", 0x21, 10, 49},
        {"digit 0 by code", 0x30, 19, 48},
        {"F10", 0xFFC7, 76, 121},
        {"M by code", 0x2C, 58, 188},  // comma is mapped by its symbol first
        {"M", 0x6D, 58, 77},
        {"unmapped key code", 0x12345, 200, 0},
        {"gap between rows", 0x12345, 20, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Platform_MapKeySym(c.keysym, c.keycode), c.code) << c.name;
}

TEST(InputMappingTest, XButtons)
{
    // X buttons 2 and 3 swap to middle (3) and right (2). Buttons 1, 4, 5, 8 and 9 keep their
    // numbers, and 0, 6, 7, 10 and 11 map to nothing.
    const int expected[12] = {0, 1, 3, 2, 4, 5, 0, 0, 8, 9, 0, 0};
    for (unsigned b = 0; b < 12; ++b)
        EXPECT_EQ(Platform_MapXButton(b), expected[b]) << "X button " << b;
}

TEST_F(InputStateTest, PressAndReleaseBetweenStepsShowsOnlyTheRelease)
{
    // Both handlers run before a single merge, so the step sees a release with no press and the
    // key is not down.
    Platform_InjectKeyDown(65);
    Platform_InjectKeyUp(65);
    Step();
    EXPECT_TRUE(IO_KeyReleased(65));
    EXPECT_FALSE(IO_KeyPressed(65));
    EXPECT_FALSE(IO_KeyDown(65));
}

TEST_F(InputStateTest, HeldKeyIsPressedOnlyInItsFirstStep)
{
    Platform_InjectKeyDown(70);
    Step();
    EXPECT_TRUE(IO_KeyPressed(70));
    EXPECT_TRUE(IO_KeyDown(70));
    Platform_InjectKeyDown(70);  // a repeated press of a held key
    Step();
    EXPECT_FALSE(IO_KeyPressed(70));
    EXPECT_TRUE(IO_KeyDown(70));
    Platform_InjectKeyUp(70);
    Step();
    EXPECT_TRUE(IO_KeyReleased(70));
    EXPECT_FALSE(IO_KeyDown(70));
    // A release shows for one step only.
    Step();
    EXPECT_FALSE(IO_KeyReleased(70));
}

TEST_F(InputStateTest, ShiftHoldsGenericKeyAlsoAfterRemap)
{
    Platform_OnKeyDown(kXK_Shift_L, 50);
    Step();
    // Left Shift, code 160, also holds the generic Shift code 16.
    EXPECT_TRUE(IO_KeyDown(160));
    EXPECT_TRUE(IO_KeyDown(16));
    Platform_OnKeyUp(kXK_Shift_L, 50);
    Step();
    EXPECT_FALSE(IO_KeyDown(16));
    EXPECT_TRUE(IO_KeyReleased(16));

    // With 160 remapped to 0 the key lands on 0 instead, yet 16 still follows the physical Shift.
    IO_SetKeyMap(160, 0);
    Platform_OnKeyDown(kXK_Shift_L, 50);
    Step();
    EXPECT_FALSE(IO_KeyDown(160));
    EXPECT_TRUE(IO_KeyDown(16));
    EXPECT_TRUE(IO_KeyDown(0));
}

TEST_F(InputStateTest, KeyRemappedOutOfRangeIsIgnored)
{
    // The remap to 300 is stored but lies outside kIOKeys, so the press sets no key at all.
    IO_SetKeyMap(65, 300);
    EXPECT_EQ(IO_GetKeyMap(65), 300);
    // A query outside the map returns the key unchanged.
    EXPECT_EQ(IO_GetKeyMap(999), 999);
    Platform_InjectKeyDown(65);
    Step();
    for (int k = 0; k < kIOKeys; ++k)
        ASSERT_FALSE(IO_KeyDown(k)) << k;
    IO_ResetKeyMap();
    EXPECT_EQ(IO_GetKeyMap(65), 65);
}

TEST_F(InputStateTest, KeyboardKeyFollowsTheKeysHeld)
{
    Platform_InjectKeyDown(65);
    Platform_InjectKeyDown(66);
    Step();
    // keyboard_key is the last key pressed, here 66.
    EXPECT_EQ(IO_GetKey(), 66);
    Platform_InjectKeyUp(66);  // back to the key still held
    Step();
    EXPECT_EQ(IO_GetKey(), 65);
    Platform_InjectKeyDown(67);
    Platform_InjectKeyUp(68);  // releasing another key leaves keyboard_key alone
    Step();
    EXPECT_EQ(IO_GetKey(), 67);
    EXPECT_EQ(IO_GetLastKey(), 67);

    IO_SetLastKey(5);  // keyboard_key reads 0 from the next step on
    EXPECT_EQ(IO_GetKey(), 67);
    Step();
    EXPECT_EQ(IO_GetKey(), 0);
    EXPECT_EQ(IO_GetLastKey(), 5);
    // Clearing keyboard_key does not release the key itself.
    EXPECT_TRUE(IO_KeyDown(67));
}

TEST_F(InputStateTest, KeyboardString)
{
    Platform_InjectKeyDown(65);
    // InjectChar adds A, and each OnChar appends the first code point of its UTF-8 text.
    Platform_InjectChar(65, 65);
    Platform_OnChar(0xE4, 48, "\xC3\xA4");  // a-umlaut
    Platform_OnChar(0x1F600, 0, "\xF0\x9F\x98\x80x");  // a 4-byte character, only the first code point
    Step();
    EXPECT_STREQ(IO_GetKeyboardString(), "A\xC3\xA4\xF0\x9F\x98\x80");
    EXPECT_EQ(IO_GetLastChar(), 0x1F600);
    EXPECT_TRUE(IO_KeyDown(65));

    // Backspace removes the last whole character, all four bytes of it, not just one byte.
    Platform_OnChar(kXK_BackSpace, 22, "\b");
    Step();
    EXPECT_STREQ(IO_GetKeyboardString(), "A\xC3\xA4");

    IO_SetKeyboardString(nullptr);
    Platform_OnChar(kXK_BackSpace, 22, "\b");  // on an empty string: its own code point
    Step();
    EXPECT_STREQ(IO_GetKeyboardString(), "\b");
}

TEST_F(InputStateTest, TheThousandTwentyFourthCharacterRestartsTheString)
{
    // 1023 characters with z last, so the next character is the 1024th.
    std::string text(1023, 'a');
    text.back() = 'z';
    IO_SetKeyboardString(text.c_str());
    EXPECT_EQ(g_IOState.stringLength, 1023);
    Platform_OnChar(0x62, 56, "b");
    Step();
    // The string restarts from its last character plus the new one.
    EXPECT_STREQ(IO_GetKeyboardString(), "zb");
    EXPECT_EQ(g_IOState.stringLength, 2);

    IO_SetKeyboardString(std::string(2000, 'q').c_str());  // the setter keeps at most 1024
    EXPECT_EQ(g_IOState.stringLength, kIOStringMax);
    // The terminator sits right after the kept characters.
    EXPECT_EQ(g_IOState.keyboard_string[kIOStringMax], 0);
}

TEST_F(InputStateTest, MouseButtonsWheelAndSideButtons)
{
    // Platform_MapXButton turns X button numbers into the button codes the handlers take.
    Platform_OnMouseDown(Platform_MapXButton(3));  // right
    Platform_OnMouseDown(Platform_MapXButton(4));  // wheel up
    Step();
    EXPECT_TRUE(IO_ButtonPressed(kMouseRight, 0));
    EXPECT_TRUE(IO_ButtonDown(kMouseRight, 0));
    EXPECT_EQ(IO_GetButton(0), kMouseRight);
    EXPECT_TRUE(IO_WheelUp(0));
    EXPECT_FALSE(IO_WheelDown(0));

    Platform_OnMouseDown(Platform_MapXButton(5));  // wheel down: no held, no mouse_button change
    Step();
    EXPECT_TRUE(IO_WheelDown(0));
    EXPECT_FALSE(IO_WheelUp(0));
    EXPECT_EQ(IO_GetButton(0), kMouseRight);
    EXPECT_FALSE(IO_ButtonDown(4, 0));
    EXPECT_FALSE(IO_ButtonDown(5, 0));

    Platform_OnMouseDown(Platform_MapXButton(8));  // X button 8: side button 4
    Step();
    EXPECT_TRUE(IO_ButtonPressed(4, 0));
    EXPECT_EQ(IO_GetLastButton(0), 4);

    IO_SetButton(0, 0);  // 0 is ignored
    EXPECT_EQ(IO_GetButton(0), 4);
    Platform_OnMouseUp(Platform_MapXButton(8));
    Step();
    // Releasing the only held button brings mouse_button back to 0.
    EXPECT_EQ(IO_GetButton(0), 0);
    EXPECT_TRUE(IO_ButtonReleased(4, 0));

    // Button 0, button 6, device 10 and device -1 are all outside the ranges, so they read as not
    // down or as 0.
    EXPECT_FALSE(IO_ButtonDown(0, 0));
    EXPECT_FALSE(IO_ButtonDown(6, 0));
    EXPECT_FALSE(IO_ButtonDown(1, 10));
    EXPECT_EQ(IO_GetButton(-1), 0);
}

TEST_F(InputStateTest, ClearLeavesDevicesOneToNine)
{
    // Device 3 is set directly, since no platform handler here targets it.
    g_IOState.buttonHeld[3][0] = 1;
    g_IOState.mouse_button[3] = 1;
    Platform_InjectKeyDown(65);
    Platform_OnMouseDown(1);
    Step();
    // IO_Clear empties the keys and device 0 but leaves device 3 held.
    IO_Clear();
    EXPECT_FALSE(IO_KeyDown(65));
    EXPECT_FALSE(IO_ButtonDown(1, 0));
    EXPECT_TRUE(IO_ButtonDown(1, 3));
    EXPECT_EQ(IO_GetButton(3), 1);
    Step();  // the platform side was cleared too
    EXPECT_FALSE(IO_KeyDown(65));
    EXPECT_FALSE(IO_ButtonDown(1, 0));

    Platform_OnMouseDown(1);
    Platform_OnMouseDown(2);
    Step();
    // Button -1 clears every button of device 0. The next merge keeps them up, so the platform
    // side was cleared as well.
    IO_ButtonClear(-1, 0);
    Step();
    EXPECT_FALSE(IO_ButtonDown(1, 0));
    EXPECT_FALSE(IO_ButtonDown(2, 0));
}

TEST_F(InputStateTest, VirtualKeysAddAndFree)
{
    // Ids are the slot number plus one. Once all kIOVirtualKeySlots slots are taken, adding
    // returns -1.
    EXPECT_EQ(IO_VirtualKeyAdd(0, 0, 10, 10, 65), 1);
    EXPECT_EQ(IO_VirtualKeyAdd(0, 0, 10, 10, 66), 2);
    for (int i = 2; i < kIOVirtualKeySlots; ++i)
        ASSERT_EQ(IO_VirtualKeyAdd(i, i, 5, 5, 0), i + 1);
    EXPECT_EQ(IO_VirtualKeyAdd(0, 0, 1, 1, 67), -1);
    // Free takes the 0-based slot, so freeing 0 lets the next add reuse id 1.
    IO_VirtualKeyFree(0);
    EXPECT_EQ(IO_VirtualKeyAdd(1, 2, 3, 4, 68), 1);
    // These slots lie just outside each end of the range; the test only requires that the calls
    // return.
    IO_VirtualKeyFree(-1);
    IO_VirtualKeyFree(kIOVirtualKeySlots);
    IO_VirtualKeysReset();
    // After a reset, the first free slot is slot 0 again.
    EXPECT_EQ(IO_VirtualKeyAlloc(), &g_IOState.virtualKeys[0]);
}

TEST_F(InputStateTest, TouchesDriveVirtualKeysThroughTheGuiMatrix)
{
    // The matrix halves both axes, so window (40,40) becomes GUI (20,20), inside the key at
    // (10,10)-(30,30).
    static const float kHalf[16] = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    g_IOStepHooks.guiMatrix = [] { return kHalf; };
    IO_VirtualKeyAdd(10, 10, 20, 20, 65);  // GUI (10,10)-(30,30): window (20,20)-(60,60)
    const int button = IO_VirtualKeyAdd(100, 100, 10, 10, 0) - 1;
    g_IOState.virtualKeys[button].mouseButton = kMouseMiddle;
    // State -1 marks a fresh touch, and the merge that uses it sets the state to 0.
    auto touch = [](int x, int y) { g_IOState.touchPoints[0] = TouchPoint{-1, x, y}; };

    touch(40, 40);
    Step();
    EXPECT_TRUE(IO_KeyPressed(65));
    EXPECT_EQ(g_IOState.touchPoints[0].state, 0);  // consumed
    // (59,59) is GUI (29.5,29.5), still inside the key, so the key stays down without a new press.
    touch(59, 59);
    Step();
    EXPECT_FALSE(IO_KeyPressed(65));
    EXPECT_TRUE(IO_KeyDown(65));
    Step();  // no touch: released
    EXPECT_TRUE(IO_KeyReleased(65));
    EXPECT_FALSE(IO_KeyDown(65));
    touch(60, 60);  // right and bottom edges are outside
    Step();
    EXPECT_FALSE(IO_KeyPressed(65));
    // (205,205) is GUI (102.5,102.5), inside the second key, which presses its mouse button
    // instead of a key.
    touch(205, 205);
    Step();
    EXPECT_TRUE(IO_ButtonPressed(kMouseMiddle, 0));
    // Reset so later tests get the default GUI matrix hook.
    g_IOStepHooks = IOStepHooks{};
}

TEST_F(InputStateTest, ReadOptionsKeepsClickOnTap)
{
    IniFile ini;
    ini.Init();
    ini.OpenFromString("[IPAD_OPTIONS]\nCLICK_ON_TAP=1\n");
    IO_ReadOptions(&ini);
    EXPECT_EQ(g_IOClickOnTap, 1);
    ini.Destroy();
    // With no ini the option goes back to 0.
    IO_ReadOptions(nullptr);
    EXPECT_EQ(g_IOClickOnTap, 0);
}

TEST_F(InputStateTest, VirtualKeysDrawThroughTheOverlayHooks)
{
    static std::vector<float> emitted;
    emitted.clear();
    // The numbers fit a GUI of 100 by 50 drawn into a 220 by 120 window with a 10-pixel offset on
    // each side. Both (220-20)/100 and (120-20)/50 give a scale of 2, so the key's GUI
    // (50,25)-(100,50) spans x 10+50·2=110 to 210 and y 60 to 110.
    g_IOVirtualKeyDrawHooks.sizes = [](int* gw, int* gh, int* ww, int* wh, int* ox, int* oy) {
        *gw = 100, *gh = 50, *ww = 220, *wh = 120, *ox = 10, *oy = 10;
    };
    g_IOVirtualKeyDrawHooks.emit = [](const float* xy, int count) { emitted.insert(emitted.end(), xy, xy + 2 * count); };
    IO_VirtualKeyAdd(50, 25, 50, 25, 65);  // the lower right quarter of the GUI
    IO_DrawVirtualKeys();
    EXPECT_TRUE(emitted.empty());  // not shown
    // Bit 2 of flags shows the key, which is drawn as two triangles of six points in all.
    g_IOState.virtualKeys[0].flags |= 2;
    IO_DrawVirtualKeys();
    const std::vector<float> expected = {110, 60, 210, 60, 210, 110, 210, 110, 110, 110, 110, 60};
    EXPECT_EQ(emitted, expected);
    g_IOVirtualKeyDrawHooks = IOVirtualKeyDrawHooks{};
}

TEST_F(InputStateTest, SaveBlockRoundTripAndRefusals)
{
    IO_VirtualKeyAdd(10, 20, 30, 40, 65);
    IOMemoryBuffer saved;
    IO_SaveState(&saved);
    // The block holds 8 bytes for the magic and the count, then 44 bytes for every slot, used or
    // not.
    EXPECT_EQ(saved.Size(), 8u + kIOVirtualKeySlots * 44u);

    IO_VirtualKeysReset();
    IOMemoryBuffer in(saved.Data(), saved.Size());
    EXPECT_TRUE(IO_LoadState(&in));
    const VirtualKey& k = g_IOState.virtualKeys[0];
    EXPECT_EQ(k.flags, 1);
    // On load, right is left plus width and bottom is top plus height: 10+30=40 and 20+40=60.
    EXPECT_EQ(k.right, 40);
    EXPECT_EQ(k.bottom, 60);
    EXPECT_EQ(k.keyCode, 65);
    // Each slot's index is its position in the array.
    EXPECT_EQ(g_IOState.virtualKeys[5].index, 5);

    struct Case {
        const char* name;
        int32_t magic, count;
        size_t slotBytes;
    } refused[] = {
        {"not 852", 851, 128, 128 * 44},
        {"count above the slot array", 852, 129, 129 * 44},
        {"negative count", 852, -1, 0},
        {"count beyond the bytes left", 852, 128, 127 * 44},
        {"no count", 852, -2, 0},
    };
    // Each bad block is refused as a whole. Slot 0 still holds key 65 and slot 1 stays empty, so a
    // refused load writes none of the state.
    for (const Case& c : refused) {
        IOMemoryBuffer block;
        block.WriteS32(c.magic);
        if (c.count != -2)
            block.WriteS32(c.count);
        for (size_t i = 0; i < c.slotBytes / 2; ++i)
            block.WriteS16(7);  // every field 7 (or 0x70007)
        IOMemoryBuffer reader(block.Data(), block.Size());
        EXPECT_FALSE(IO_LoadState(&reader)) << c.name;
        EXPECT_EQ(g_IOState.virtualKeys[0].keyCode, 65) << c.name;
        EXPECT_EQ(g_IOState.virtualKeys[1].flags, 0) << c.name;
    }
}

}  // namespace
