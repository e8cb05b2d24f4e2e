// Game options: the OPTN chunk's switches, numbers and named constants, kept
// in one process-wide record. The values that have users here reach them:
// abort on errors (bit 21) the error reports, arrays copy on write (29) the
// arrays, the file-sandbox switch (28) the file mapping, rounded bounding
// boxes (27) the geometry code; the window colour, sleep margin and drawing
// colour go through OptionHooks to the graphics core and the frame pacing.
//
// Main thread only; read at load and afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

struct GameOptionsT {
    // Switches by their bit number in the newer layout's flags (0..63).
    uint8_t switches[64];
    uint8_t newerSwitch56;  // the newer layout's bytes 56-59 (255 by default)
    int32_t scale;
    uint32_t windowColour;
    int32_t settingA, settingB;
    const char* text;       // in the file image; null when none
    int32_t constantCount;
    char** constantNames;
    char** constantValues;
    int32_t versionMajor, versionMinor;
};
extern GameOptionsT GameOptions;

constexpr int OPTION_FULLSCREEN = 0;
constexpr int OPTION_AUDIO = 2;
constexpr int OPTION_CURSOR = 4;
constexpr int OPTION_ABORT_ON_ERRORS = 21;
constexpr int OPTION_SWITCH_23 = 23;
constexpr int OPTION_ROUND_BBOXES = 27;
constexpr int OPTION_SANDBOX_OFF = 28;
constexpr int OPTION_COPY_ON_WRITE = 29;

// The users of option values in the layers above (graphics, the frame
// tick). The in-tree defaults keep the values in OptionUserValues.
struct OptionHooksT {
    void (*setWindowColour)(uint32_t colour) = nullptr;  // GR_Window_SetColour
    void (*setSleepMargin)(int32_t margin) = nullptr;
    void (*setDrawColour)(uint32_t colour) = nullptr;    // current and default colour
};
extern OptionHooksT OptionHooks;
// What the options last handed to their users (the stand-ins' store).
struct OptionUserValuesT {
    uint32_t windowColour = 0xFFFFFF;
    int32_t sleepMargin = 0;
    bool sleepMarginSet = false;
    uint32_t drawColour = 0;
    bool drawColourSet = false;
};
extern OptionUserValuesT OptionUserValues;

void Option_Init();
void Option_Clear();
// Reads the OPTN payload; version: the header's format version. Every offset
// and count is checked against the file (CodeLoad_Fail on a bad chunk).
bool Option_Load(const uint8_t* chunk, size_t chunkSize, const uint8_t* file, size_t fileSize, uint8_t version);
// Frees the constant copies.
void Option_Free();

inline bool Option_Get(int bit) { return bit >= 0 && bit < 64 && GameOptions.switches[bit] != 0; }

// The decimal integer at the start of a text (leading blanks and a sign
// allowed, 0 without a digit).
int32_t Option_ParseDecimal(const char* text);
// An unsigned integer in the base the text shows (0x hexadecimal, leading 0
// octal, else decimal).
uint32_t Option_ParseUnsigned(const char* text);
