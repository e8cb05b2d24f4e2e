// Text drawing: the text state (current font, alignments), breaking UTF-8
// strings into lines of code points, measuring them and drawing each line
// with the font's line drawers (Font_Main.h).
//
// The current font is a font index or -1; every operation picks its font
// first: the current font while it exists, else the default font, made on
// first need and kept for the life of the program: in the layered format the
// built-in DejaVu Sans Mono font, else the "debug" font over the overlay's
// glyph sheet. Only CR and LF break lines; a CR LF or LF CR
// pair is one break. Wrapping measures raw glyph advances (no scale, no
// spacing, no kerning); a line always takes at least one character, so a
// wrap width narrower than a word leaves that word whole on its own line.
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

class CFontKL;

struct TextLine {
    uint32_t* text = nullptr;  // 0-ended, inside the list's buffer
    float x = 0.0f, y = 0.0f;  // offsets from the block's position
    float extraGap = 0.0f;     // added after each space (justified lines)
    float width = 0.0f;
    bool lastOfParagraph = false;
    int32_t wordCount = 0;
};

// The lines of one text; every line points into the list's buffer.
struct TStringList {
    std::vector<uint32_t> buffer;
    std::vector<TextLine> lines;
};

// Where one line of a drawing lands (for the drawing and its tests).
struct TextPlacement {
    const uint32_t* text;
    float x, y;
};

bool GR_Text_SetFont(int32_t font);
int32_t GR_Text_GetFont();
void GR_Text_SetHAlign(int32_t value);
int32_t GR_Text_GetHAlign();
void GR_Text_SetVAlign(int32_t value);
int32_t GR_Text_GetVAlign();

// The font of the running operation (never null once the default font can be
// made; null only when the default font could not be made and no font is set).
CFontKL* GR_Text_SelectFont();
bool GR_Text_IsWhitespace(uint32_t c);

// Breaks text into lines with the selected font; wrap below 0 never wraps.
void GR_Text_SplitLines(const char* text, int32_t wrap, TStringList* list);
int32_t GR_Text_StringWidth(const char* text, int32_t wrap);
int32_t GR_Text_StringHeight(const char* text, int32_t separation, int32_t wrap);

// The lines of draw_text / draw_text_ext placed by the alignments.
void GR_Text_Place(const char* text, int32_t separation, int32_t wrap, float x, float y, TStringList* list,
                   std::vector<TextPlacement>* out);
void GR_Text_Draw(const char* text, int32_t separation, int32_t wrap, float x, float y);
void GR_Text_DrawTransformed(const char* text, int32_t separation, int32_t wrap, float x, float y, float xScale,
                             float yScale, float angle);
// The colour forms: c1..c4 are the top-left, top-right, bottom-right and
// bottom-left colours of each line.
void GR_Text_DrawColour(const char* text, int32_t separation, int32_t wrap, float x, float y, uint32_t c1,
                        uint32_t c2, uint32_t c3, uint32_t c4, float alpha);
void GR_Text_DrawTransformedColour(const char* text, int32_t separation, int32_t wrap, float x, float y,
                                   float xScale, float yScale, float angle, uint32_t c1, uint32_t c2, uint32_t c3,
                                   uint32_t c4, float alpha);

// The block layout of text elements: paragraphs at CR or LF, wrapped at
// spaces within frameWidth when wrap is set (runs of spaces between words
// drawn as one). alignment: low byte 0 left, 1 centre, 2 right, 3 justify;
// next byte 0 top, 1 middle, 2 bottom (only with wrap). The widest line and
// the total height come back through the pointers when given.
void GR_Text_LayoutBlock(const char* text, TStringList* list, float frameWidth, float frameHeight, int32_t alignment,
                         bool wrap, float charSpacing, float lineSpacing, float paragraphSpacing, float* widest,
                         float* height);
// Each line with text through the font's text-track drawer, in the draw
// colour and alpha.
void GR_Text_DrawBlock(const TStringList& list, float x, float y, float charSpacing);

// Game end: current font -1, alignments 0, draw colour and alpha to their defaults.
void GR_Text_Reset();
// Module end (after the device is gone): forgets the glyph sheet's texture,
// deletes the default font, then as GR_Text_Reset.
void GR_Text_Shutdown();

// The text family of the drawing built-ins (state, measuring and every
// draw_text form).
void GR_Text_RegisterBuiltins();
