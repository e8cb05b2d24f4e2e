/*
 * Reads the OPTN chunk into the process-wide GameOptions record and passes on the values that have
 * users outside it: switches through PublishSwitches, and window colour, sleep margin and draw
 * colour through OptionHooks, with a copy kept in OptionUserValues. Option_Init sets the defaults,
 * and those defaults stay for any switch a layout does not store. Option_Load reads either of two
 * chunk layouts and then replaces the named constants with heap copies, taking two reserved names
 * as settings instead of keeping them. Option_Free releases the constant copies; Option_Clear only
 * drops the pointers.
 */
#include "world/Option_Main.h"

#include <cctype>
#include <cstring>

#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "script/Code_Array.h"
#include "vm/Code_Load.h"

GameOptionsT GameOptions;
OptionHooksT OptionHooks;
OptionUserValuesT OptionUserValues;

namespace {

// Records the colour in OptionUserValues and forwards it only when a hook is installed; without a
// hook, the stored value is the only thing that changes.
void SetWindowColour(uint32_t colour)
{
    OptionUserValues.windowColour = colour;
    if (OptionHooks.setWindowColour != nullptr)
        OptionHooks.setWindowColour(colour);
}

// sleepMarginSet lets a reader tell a margin of 0 apart from no margin given; a repeated
// @@SleepMargin constant calls this again, so the last one wins.
void SetSleepMargin(int32_t margin)
{
    OptionUserValues.sleepMargin = margin;
    OptionUserValues.sleepMarginSet = true;
    if (OptionHooks.setSleepMargin != nullptr)
        OptionHooks.setSleepMargin(margin);
}

void SetDrawColour(uint32_t colour)
{
    OptionUserValues.drawColour = colour;
    OptionUserValues.drawColourSet = true;
    if (OptionHooks.setDrawColour != nullptr)
        OptionHooks.setDrawColour(colour);
}

// The switches other layers read are handed to them as soon as they change.
void PublishSwitches()
{
    g_ArrayCopyOnWrite = Option_Get(OPTION_COPY_ON_WRITE);
    FileSandbox_SetDisabled(Option_Get(OPTION_SANDBOX_OFF));
}

char* Copy(const char* text)
{
    // A null text becomes an empty copy, so every constant slot holds its own allocation.
    return MemoryManager_StrDup(text != nullptr ? text : "");
}

} // namespace

void Option_Free()
{
    // Each slot is checked against null arrays because Option_Clear drops the arrays but leaves
    // constantCount, so a later free walks the count with nothing to release.
    for (int32_t i = 0; i < GameOptions.constantCount; ++i) {
        if (GameOptions.constantNames != nullptr)
            KILN_FREE(GameOptions.constantNames[i]);
        if (GameOptions.constantValues != nullptr)
            KILN_FREE(GameOptions.constantValues[i]);
    }
    KILN_FREE(GameOptions.constantNames);
    KILN_FREE(GameOptions.constantValues);
    // Resetting the pointers and the count makes a second call do nothing and lets Option_Load
    // fill the constants from empty.
    GameOptions.constantNames = GameOptions.constantValues = nullptr;
    GameOptions.constantCount = 0;
}

// Forgets the constant arrays without freeing them; constantCount is left as it was.
void Option_Clear()
{
    GameOptions.constantNames = nullptr;
    GameOptions.constantValues = nullptr;
}

void Option_Init()
{
    // Constants from an earlier load are released before the defaults go in.
    Option_Free();
    memset(GameOptions.switches, 0, sizeof GameOptions.switches);
    // These switches default to on: the cursor, 9 through 14, 16, 18 and copy on write. Every
    // other bit starts at 0.
    GameOptions.switches[OPTION_CURSOR] = 1;
    for (int bit = 9; bit <= 14; ++bit)
        GameOptions.switches[bit] = 1;
    GameOptions.switches[16] = 1;
    GameOptions.switches[18] = 1;
    GameOptions.switches[OPTION_COPY_ON_WRITE] = 1;
    GameOptions.newerSwitch56 = 255;
    GameOptions.scale = 100;
    GameOptions.windowColour = 0xFFFFFF;
    GameOptions.settingA = GameOptions.settingB = 0;
    GameOptions.text = nullptr;
    GameOptions.versionMajor = GameOptions.versionMinor = 0;
    // The defaults are published here too, so the array and sandbox layers see them even if no
    // OPTN chunk is read.
    PublishSwitches();
}

// Accumulates in 64 bits and pins the magnitude at 2^31, so a long run of digits cannot overflow.
// After the sign is applied, a positive 2^31 is clamped to INT32_MAX, while a negative one stays
// as INT32_MIN. Example: "3000000000" gives 2147483647, "-99999999999" gives -2147483648 and "
// 12ab" gives 12.
int32_t Option_ParseDecimal(const char* text)
{
    if (text == nullptr)
        return 0;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' || *text == '\f')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > int64_t(INT32_MAX) + 1)
            value = int64_t(INT32_MAX) + 1;  // saturate rather than overflow
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        value = INT32_MAX;
    return static_cast<int32_t>(value);
}

// Reads digits until the first one that is not valid for the base, and saturates at UINT32_MAX.
// Only spaces and tabs are skipped, and no sign is accepted. Example: "0x1F" gives 31, "017" gives
// 15, "09" stops at the 9 in octal and gives 0, and "0x" gives 0.
uint32_t Option_ParseUnsigned(const char* text)
{
    if (text == nullptr)
        return 0;
    while (*text == ' ' || *text == '\t')
        ++text;
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    } else if (text[0] == '0') {
        base = 8;
    }
    uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        int digit;
        if (*text >= '0' && *text <= '9')
            digit = *text - '0';
        else if (*text >= 'a' && *text <= 'f')
            digit = *text - 'a' + 10;
        else if (*text >= 'A' && *text <= 'F')
            digit = *text - 'A' + 10;
        else
            break;
        if (digit >= base)
            break;
        value = value * uint64_t(base) + uint64_t(digit);
        if (value > UINT32_MAX)
            value = UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

bool Option_Load(const uint8_t* chunk, size_t chunkSize, const uint8_t* file, size_t fileSize, uint8_t version)
{
    if (chunkSize < 4)
        return CodeLoad_Fail("OPTN: the chunk of %zu bytes has no layout word", chunkSize);
    auto word = [chunk](size_t at) { return Bytes_LoadU32(chunk + at); };
    // The sign bit of the first word selects the newer layout; the older layout starts directly
    // with a switch word.
    const bool newer = static_cast<int32_t>(word(0)) < 0;
    size_t constantsAt;
    if (newer) {
        if (chunkSize < 8)
            return CodeLoad_Fail("OPTN: the chunk of %zu bytes has no layout version", chunkSize);
        // A newer chunk with a layout version other than 2 is accepted unread, so the switches,
        // numbers and constants keep the values they had.
        if (word(4) != 2)
            return true;  // another layout version: the defaults stay
        // 64 bytes covers the fixed fields up to offset 60 plus the constant count word, so
        // constantsAt + 4 never exceeds chunkSize below.
        if (chunkSize < 64)
            return CodeLoad_Fail("OPTN: the chunk of %zu bytes is too short for its layout", chunkSize);
        const uint64_t flags = uint64_t(word(8)) | uint64_t(word(12)) << 32;
        // Only these bits are copied from the flags. Bits 7, 19, 26 and 30 and above keep what
        // Option_Init gave them, and bit 23 is read only for format version 5 or later.
        static const int kStored[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 21, 22,
                                      24, 25, 27, 28, 29};
        for (int bit : kStored)
            GameOptions.switches[bit] = (flags >> bit) & 1;
        if (version >= 5)
            GameOptions.switches[OPTION_SWITCH_23] = (flags >> 23) & 1;
        GameOptions.scale = static_cast<int32_t>(word(16));
        GameOptions.windowColour = word(20);
        SetWindowColour(GameOptions.windowColour);
        GameOptions.settingA = static_cast<int32_t>(word(36));
        GameOptions.settingB = static_cast<int32_t>(word(40));
        const uint32_t text = word(52);
        // The text is an offset into the whole file; an offset at or past the file's end leaves no
        // text.
        GameOptions.text = text < fileSize ? reinterpret_cast<const char*>(file + text) : nullptr;
        GameOptions.newerSwitch56 = word(56) != 0;
        constantsAt = 60;
    } else {
        // 144 bytes covers the fixed words through offset 136 plus the constant count at 140.
        if (chunkSize < 144)
            return CodeLoad_Fail("OPTN: the chunk of %zu bytes is too short for its layout", chunkSize);
        // In the older layout each switch is a whole 32-bit word at its own offset, and any
        // nonzero value means on.
        auto sw = [&](int bit, size_t at) { GameOptions.switches[bit] = word(at) != 0; };
        sw(0, 0);
        sw(1, 4);
        sw(OPTION_AUDIO, 8);
        sw(3, 12);
        sw(OPTION_CURSOR, 16);
        GameOptions.scale = static_cast<int32_t>(word(20));
        sw(5, 24);
        sw(6, 28);
        GameOptions.windowColour = word(32);
        SetWindowColour(GameOptions.windowColour);
        sw(8, 52);
        GameOptions.settingA = static_cast<int32_t>(word(56));
        // Switches 9 to 14 sit in consecutive words: bit 9 at offset 60, bit 14 at offset 80.
        for (int bit = 9; bit <= 14; ++bit)
            sw(bit, 60 + 4 * size_t(bit - 9));
        GameOptions.settingB = static_cast<int32_t>(word(84));
        sw(15, 88);
        sw(16, 92);
        const uint32_t text = word(104);
        GameOptions.text = text < fileSize ? reinterpret_cast<const char*>(file + text) : nullptr;
        sw(17, 108);
        GameOptions.newerSwitch56 = word(112) != 0;
        sw(18, 116);
        sw(20, 124);
        sw(OPTION_ABORT_ON_ERRORS, 128);
        sw(22, 132);
        if (version >= 5)
            sw(OPTION_SWITCH_23, 136);
        // The older layout has no words for switches 24 and 25, so they are cleared instead of
        // keeping the defaults or an earlier load's values.
        GameOptions.switches[24] = 0;
        GameOptions.switches[25] = 0;
        constantsAt = 140;
    }
    // Switches are published before the constants are read, so they reach their users even if a
    // constant text below fails the load.
    PublishSwitches();

    const uint32_t n = word(constantsAt);
    // Each constant is a pair of 32-bit offsets, name then value. Dividing the room left after the
    // count word avoids an overflowing n * 8. Example: an older chunk of 160 bytes has room for
    // (160 - 140 - 4) / 8 = 2 pairs.
    if (n > (chunkSize - constantsAt - 4) / 8)
        return CodeLoad_Fail("OPTN: the chunk of %zu bytes cannot hold %u constants", chunkSize, n);
    const uint8_t* pairs = chunk + constantsAt + 4;
    const CodeLoadFile image{const_cast<uint8_t*>(file), fileSize};
    // Every text is checked before anything is kept.
    for (uint32_t i = 0; i < 2 * n; ++i) {
        bool ok = true;
        // The ok flag is reset for each text, so one bad offset among the 2n fails the load before
        // Option_Free discards the old constants.
        CodeLoad_FileText(image, Bytes_LoadU32(pairs + 4 * size_t(i)), &ok);
        if (!ok)
            return CodeLoad_Fail("OPTN: a text of constant %u is not a text inside the file", i / 2);
    }
    // After the pass above every offset is known to be good, so the ok result is not looked at
    // here.
    auto text = [&](uint32_t i, int which) {
        bool ok = true;
        return CodeLoad_FileText(image, Bytes_LoadU32(pairs + 8 * size_t(i) + 4 * size_t(which)), &ok);
    };
    auto named = [](const char* name, const char* wanted) { return name != nullptr && strcmp(name, wanted) == 0; };

    // count ends as the number of pairs to keep: each @@SleepMargin or @@DrawColour, duplicates
    // included, is applied as a setting and taken off.
    int32_t count = static_cast<int32_t>(n);
    for (uint32_t i = 0; i < n; ++i) {
        const char* name = text(i, 0);
        if (named(name, "@@SleepMargin")) {
            SetSleepMargin(Option_ParseDecimal(text(i, 1)));
            --count;
        } else if (named(name, "@@DrawColour")) {
            SetDrawColour(Option_ParseUnsigned(text(i, 1)));
            --count;
        }
    }
    Option_Free();
    // With nothing to keep, the arrays stay null and constantCount stays 0 from Option_Free.
    if (count > 0) {
        GameOptions.constantNames = static_cast<char**>(KILN_ALLOC(sizeof(char*) * size_t(count), true));
        GameOptions.constantValues = static_cast<char**>(KILN_ALLOC(sizeof(char*) * size_t(count), true));
    }
    int32_t slot = 0;
    // The second walk skips the same two names so that slot lines up with count; slot < count also
    // bounds the array writes.
    for (uint32_t i = 0; i < n && slot < count; ++i) {
        const char* name = text(i, 0);
        if (named(name, "@@SleepMargin") || named(name, "@@DrawColour"))
            continue;
        const char* value = text(i, 1);
        GameOptions.constantNames[slot] = Copy(name);
        GameOptions.constantValues[slot] = Copy(value);
        ++slot;
        // constantCount grows with each filled slot, so Option_Free only ever sees slots that hold
        // copies.
        GameOptions.constantCount = slot;
        // The version numbers are parsed from the constant's value; if a name appears twice, the
        // later value is kept.
        if (named(name, "VersionMajor"))
            GameOptions.versionMajor = Option_ParseDecimal(value);
        else if (named(name, "VersionMinor"))
            GameOptions.versionMinor = Option_ParseDecimal(value);
    }
    return true;
}
