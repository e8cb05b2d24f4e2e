/*
 * Keeps the text drawing state (current font index and the two alignments) in file-level
 * variables, and turns UTF-8 strings into lines of code points held in a TStringList, whose lines
 * point into the list's own buffer. Every measure or draw call first picks a font through
 * GR_Text_SelectFont, which falls back to a default font made on first need. It then splits the
 * text with GR_Text_SplitLines, or GR_Text_LayoutBlock for the block form, and hands each
 * non-empty line to the font's line drawers at offsets derived from the alignments. The script
 * built-ins at the end check their argument count, read their arguments and forward to these
 * functions. GR_Text_Reset and GR_Text_Shutdown return the state to its start.
 */
#include "assets/Text_Main.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "assets/Font_Main.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Text.h"
#include "graphics/Graphics_BuiltinImages.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_Hooks.h"
#include "graphics/Graphics_TextureTable.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"
#include "world/World_Step.h"

namespace {

// Code points for CR, LF and space; only CR and LF end a line in this code.
constexpr uint32_t kCR = 13, kLF = 10, kSpace = 32;
constexpr int32_t kNoWrap = 10000000;

// Current font index, or -1 for the default font; -1 is also what GR_Text_SetFont stores when
// asked for a font that does not exist.
int32_t s_font = -1;
// Each is 0, 1 or 2, because the setters turn anything else into 0; AlignX and the vertical
// offsets read 1 as centre and 2 as right or bottom.
int32_t s_hAlign = 0, s_vAlign = 0;
std::unique_ptr<CFontKL> s_default;
// Texture table index of the glyph sheet, kept so GR_Text_Shutdown can forget it.
int s_sheetTexture = -1;
// Set before the attempt, so a glyph sheet that fails to load is not tried again on every call;
// GR_Text_Shutdown clears it.
bool s_defaultTried = false;
std::unique_ptr<CFontKL> s_builtin;
bool s_builtinTried = false;
// The texts and widths already reported as unable to fit (printed once each).
std::set<std::pair<std::string, int32_t>> s_reported;

// The older format's default font: "debug" over the overlay's glyph sheet.
CFontKL* EnsureDebugFont()
{
    // A font already made, or an earlier attempt that failed, both return at once; after a failure
    // the result is null.
    if (s_default != nullptr || s_defaultTried)
        return s_default.get();
    s_defaultTried = true;
    PlatformTexture* sheet = BuiltinImage_CreateTexture(kBuiltinGlyphSheet);
    if (sheet == nullptr)
        return nullptr;
    s_sheetTexture = GR_Texture_Wrap(sheet, 256, 128);
    s_default = std::make_unique<CFontKL>();
    s_default->InitDebugFont(s_sheetTexture);
    return s_default.get();
}

// The layered format's default font: "builtin" from the compiled-in description.
CFontKL* EnsureBuiltinFont()
{
    if (s_builtin != nullptr || s_builtinTried)
        return s_builtin.get();
    s_builtinTried = true;
    auto font = std::make_unique<CFontKL>();
    font->InitFromBlob("DejaVu Sans Mono", g_BuiltinFontDescription, g_BuiltinFontDescriptionSize);
    // The font is kept only when the blob parsed as valid; otherwise s_builtin stays null and,
    // with the tried flag set, EnsureDefaultFont falls back to the debug font from then on.
    if (font->valid)
        s_builtin = std::move(font);
    return s_builtin.get();
}

// The layered format prefers the built-in font and drops to the debug font when the built-in font
// could not be made; other formats use only the debug font.
CFontKL* EnsureDefaultFont()
{
    if (g_WorldLayeredFormat)
        if (CFontKL* font = EnsureBuiltinFont())
            return font;
    return EnsureDebugFont();
}

bool IsBreak(uint32_t c)
{
    return c == kCR || c == kLF;
}

void ReportUnfit(const char* text, int32_t wrap)
{
    // emplace reports false for a (text, width) pair already in the set, so each pair is printed
    // once until GR_Text_Reset clears the set.
    if (!s_reported.emplace(text, wrap).second)
        return;
    // The callstack string may be null; it is printed as empty and freed after printing.
    char* stack = GetCallstackString();
    g_pConsole->Output("string \"%s\" with width %d - unable to fit\ncallstack - %s\n", text, int(wrap),
                       stack != nullptr ? stack : "");
    KILN_FREE(stack);
}

// Where the line starting at s ends when wrapping at W.
size_t WrapEnd(const CFontKL* font, const char* source, std::vector<uint32_t>& cps, size_t s, size_t n, int32_t W)
{
    // Sums raw glyph advances from s, leading spaces first, then characters up to a break,
    // stopping once the sum reaches W. With W 50 and every advance 10, "hello world" stops at k 5
    // with a sum of 50. cps[5] is a space, so the line ends at 5; the next call, from 6, runs to n
    // and returns n.
    int64_t sum = 0;
    size_t k = s;
    const int32_t space = font != nullptr ? font->GetGlyphShift(kSpace) : 0;
    while (k < n && cps[k] == kSpace && sum < W) {
        sum += space;
        ++k;
    }
    while (k < n && !IsBreak(cps[k]) && sum < W) {
        sum += font != nullptr ? font->GetGlyphShift(cps[k]) : 0;
        ++k;
    }
    // Only an overshoot gives the last character back; reaching W exactly keeps it.
    if (sum > W && k > s)
        --k;
    // A break inside the fitted run ends the line there; SplitLines then reads that break
    // character to pair CR LF.
    if (k < n && IsBreak(cps[k]))
        return k;
    if (k == s) {
        // Not one character fits: the word still takes its own line.
        ReportUnfit(source, W);
    } else if (k >= n) {
        return n;
    } else if (GR_Text_IsWhitespace(cps[k])) {
        return k;
    } else {
        // The cut fell inside a word, so the line ends at the last space after s and the word
        // moves to the next line. A space at s itself is never taken, so the line cannot come out
        // empty.
        for (size_t j = k - 1; j > s; --j)
            if (cps[j] == kSpace)
                return j;
    }
    // Reached when no space was found to cut at, or when nothing fitted: the line runs to the end
    // of the word, so an over-wide word stays whole. The max keeps at least one character, so the
    // caller always moves forward.
    while (k < n && !GR_Text_IsWhitespace(cps[k]))
        ++k;
    return std::max(k, s + 1);
}

void DrawRotated(const char* text, int32_t separation, int32_t wrap, float x, float y, float xScale, float yScale,
                 float angle, const uint32_t* colours, float alpha);

// A line's x offset by the horizontal alignment.
float AlignX(int32_t width)
{
    return s_hAlign == 1 ? -float(width / 2) : s_hAlign == 2 ? -float(width) : 0.0f;
}

} // namespace

// Counts NUL, tab through CR, space and the listed Unicode separators as whitespace; the range
// U+2000 to U+200D counts except U+2007.
bool GR_Text_IsWhitespace(uint32_t c)
{
    switch (c) {
    case 0: case 9: case 10: case 11: case 12: case 13: case 32: case 0x85: case 0x1680: case 0x180E:
    case 0x2028: case 0x2029: case 0x205F: case 0x3000:
        return true;
    default:
        return (c >= 0x2000 && c <= 0x200D && c != 0x2007);
    }
}

// Accepts only an index Font_Exists knows; any other index selects the default font (-1), makes
// sure that font exists and returns false.
bool GR_Text_SetFont(int32_t font)
{
    if (Font_Exists(font)) {
        s_font = font;
        return true;
    }
    EnsureDefaultFont();
    s_font = -1;
    return false;
}

int32_t GR_Text_GetFont()
{
    return s_font;
}

void GR_Text_SetHAlign(int32_t value)
{
    s_hAlign = value >= 0 && value <= 2 ? value : 0;
}

int32_t GR_Text_GetHAlign()
{
    return s_hAlign;
}

void GR_Text_SetVAlign(int32_t value)
{
    s_vAlign = value >= 0 && value <= 2 ? value : 0;
}

int32_t GR_Text_GetVAlign()
{
    return s_vAlign;
}

// Uses the current font while Font_Get still finds it, else the default; a font that disappears
// after being set falls back here without changing s_font.
CFontKL* GR_Text_SelectFont()
{
    if (CFontKL* font = Font_Get(s_font))
        return font;
    return EnsureDefaultFont();
}

void GR_Text_SplitLines(const char* text, int32_t wrap, TStringList* list)
{
    // The whole text is decoded into the buffer first, then each line is ended by writing 0 into
    // that buffer, so every TextLine is a 0-ended run inside one vector. A null text leaves both
    // the buffer and the lines empty.
    list->buffer.clear();
    list->lines.clear();
    if (text == nullptr)
        return;
    const char* cursor = text;
    // At most one code point per byte.
    list->buffer.reserve(strlen(text) + 1);
    while (*cursor != 0)
        list->buffer.push_back(Utf8DecodeAdvance(&cursor));
    const size_t n = list->buffer.size();
    // A 0 after the last code point ends the final line; a line end e equal to n writes its own 0
    // here instead of past the buffer.
    list->buffer.push_back(0);
    if (n == 0)
        return;
    std::vector<uint32_t>& cps = list->buffer;
    // The font is needed only for wrapping; with wrap below 0, lines end only at breaks.
    const CFontKL* font = wrap >= 0 ? GR_Text_SelectFont() : nullptr;
    const int32_t W = wrap < 0 ? kNoWrap : wrap;
    std::vector<size_t> starts;
    uint32_t previousBreak = 0;
    size_t s = 0;
    while (s < n) {
        // The second character of a CR LF or LF CR pair makes no line.
        if (previousBreak != 0 && IsBreak(cps[s]) && cps[s] != previousBreak) {
            // "a\r\nb" ends line "a" at the CR, so the LF is skipped here; "a\n\nb" repeats the
            // same break, which is not skipped and yields an empty line.
            previousBreak = 0;
            ++s;
            continue;
        }
        size_t e = s;
        if (wrap < 0) {
            while (e < n && !IsBreak(cps[e]))
                ++e;
        } else {
            e = WrapEnd(font, text, cps, s, n, W);
            // Trailing whitespace of a wrapped line is overwritten with 0, so it is neither
            // measured nor drawn; unwrapped lines keep theirs.
            for (size_t t = e; t > s && GR_Text_IsWhitespace(cps[t - 1]); --t)
                cps[t - 1] = 0;
        }
        // Read before the break character is overwritten with 0 on the next line.
        previousBreak = e < n && IsBreak(cps[e]) ? cps[e] : 0;
        cps[e] = 0;
        starts.push_back(s);
        s = e + 1;
    }
    // Pointers are taken only after the last write that could grow the buffer, so they stay valid
    // while the list is left unchanged.
    for (size_t start : starts)
        list->lines.push_back(TextLine{&cps[start], 0.0f, 0.0f});
}

int32_t GR_Text_StringWidth(const char* text, int32_t wrap)
{
    // Gives the widest split line in the font's own units, or 0 with no font or empty text.
    const CFontKL* font = GR_Text_SelectFont();
    if (font == nullptr)
        return 0;
    TStringList list;
    GR_Text_SplitLines(text, wrap, &list);
    int32_t widest = 0;
    for (const TextLine& line : list.lines)
        widest = std::max(widest, font->TextWidth(line.text, 0.0f));
    return widest;
}

int32_t GR_Text_StringHeight(const char* text, int32_t separation, int32_t wrap)
{
    const CFontKL* font = GR_Text_SelectFont();
    if (font == nullptr)
        return 0;
    TStringList list;
    GR_Text_SplitLines(text, wrap, &list);
    if (list.lines.empty())
        return 0;
    // The gaps use separation, or the line height when separation is below 0, and the last line
    // adds one full line height. Three lines of height 16 at separation 20 give 20*2 + 16 = 56.
    const int32_t lineHeight = font->GetLineHeight();
    const int32_t sep = separation < 0 ? lineHeight : separation;
    return sep * int32_t(list.lines.size() - 1) + lineHeight;
}

void GR_Text_Place(const char* text, int32_t separation, int32_t wrap, float x, float y, TStringList* list,
                   std::vector<TextPlacement>* out)
{
    // out is cleared first, so a missing font or a null text yields no placements; list must
    // outlive out, because each placement points into list->buffer.
    out->clear();
    const CFontKL* font = GR_Text_SelectFont();
    if (font == nullptr || text == nullptr)
        return;
    GR_Text_SplitLines(text, wrap, list);
    const int32_t lineHeight = font->GetLineHeight();
    const int32_t sep = separation < 0 ? lineHeight : separation;
    const int32_t n = int32_t(list->lines.size());
    // Middle moves up half the line height (integer) plus half the gaps: 3 lines of height 16 at
    // separation 20 move up 8 + 20 = 28. Bottom moves up the full 16 + 40 = 56.
    if (s_vAlign == 1)
        y -= float(lineHeight / 2) + float(sep * (n - 1) / 2);
    else if (s_vAlign == 2)
        y -= float(lineHeight + sep * (n - 1));
    for (const TextLine& line : list->lines) {
        // Empty lines are not placed but still advance y, so blank lines keep their space.
        if (line.text[0] != 0)
            out->push_back(TextPlacement{line.text, x + AlignX(font->TextWidth(line.text, 0.0f)), y});
        y += float(sep);
    }
}

void GR_Text_Draw(const char* text, int32_t separation, int32_t wrap, float x, float y)
{
    // When the overlay hooks are set, their bar brackets the whole call.
    if (g_GraphicsOverlayHooks.barBegin != nullptr)
        g_GraphicsOverlayHooks.barBegin(0xFFFF00, "Text");
    TStringList list;
    std::vector<TextPlacement> placed;
    GR_Text_Place(text, separation, wrap, x, y, &list, &placed);
    if (const CFontKL* font = GR_Text_SelectFont())
        for (const TextPlacement& p : placed)
            font->DrawLine(p.text, GR_DrawColour & 0xFFFFFFu, p.x, p.y, GR_GetAlpha());
    if (g_GraphicsOverlayHooks.barEnd != nullptr)
        g_GraphicsOverlayHooks.barEnd();
}

void GR_Text_DrawColour(const char* text, int32_t separation, int32_t wrap, float x, float y, uint32_t c1,
                        uint32_t c2, uint32_t c3, uint32_t c4, float alpha)
{
    const CFontKL* font = GR_Text_SelectFont();
    if (font == nullptr || text == nullptr)
        return;
    TStringList list;
    GR_Text_SplitLines(text, wrap, &list);
    const int32_t sep = separation < 0 ? font->GetLineHeight() : separation;
    const int32_t n = int32_t(list.lines.size());
    // This form takes the block height as separation times the line count: 3 lines at separation
    // 20 move up 30 for middle and 60 for bottom.
    if (s_vAlign == 1)
        y -= float(sep * n / 2);
    else if (s_vAlign == 2)
        y -= float(sep * n);
    for (const TextLine& line : list.lines) {
        if (line.text[0] != 0)
            font->DrawLineColour(line.text, c1, c2, c3, c4, x + AlignX(font->TextWidth(line.text, 0.0f)), y, alpha);
        y += float(sep);
    }
}

void GR_Text_DrawTransformed(const char* text, int32_t separation, int32_t wrap, float x, float y, float xScale,
                             float yScale, float angle)
{
    if (g_GraphicsOverlayHooks.barBegin != nullptr)
        g_GraphicsOverlayHooks.barBegin(0xFFFF00, "Text");
    // A null colour array makes DrawRotated use the draw colour and the current alpha.
    DrawRotated(text, separation, wrap, x, y, xScale, yScale, angle, nullptr, 0.0f);
    if (g_GraphicsOverlayHooks.barEnd != nullptr)
        g_GraphicsOverlayHooks.barEnd();
}

void GR_Text_DrawTransformedColour(const char* text, int32_t separation, int32_t wrap, float x, float y,
                                   float xScale, float yScale, float angle, uint32_t c1, uint32_t c2, uint32_t c3,
                                   uint32_t c4, float alpha)
{
    const uint32_t colours[4] = {c1, c2, c3, c4};
    DrawRotated(text, separation, wrap, x, y, xScale, yScale, angle, colours, alpha);
}

namespace {

// The transformed forms: lines stepped along the rotated y axis, offset along
// the rotated x axis; colours null draws in the draw colour and alpha.
void DrawRotated(const char* text, int32_t separation, int32_t wrap, float x, float y, float xScale, float yScale,
                 float angle, const uint32_t* colours, float alpha)
{
    const CFontKL* font = GR_Text_SelectFont();
    if (font == nullptr || text == nullptr)
        return;
    TStringList list;
    GR_Text_SplitLines(text, wrap, &list);
    const int32_t sep = separation < 0 ? font->GetLineHeight() : separation;
    // Converts degrees to radians. Each line steps along the rotated y axis by separation times
    // yScale: at 90 degrees the step is (sep*yScale, 0).
    const float theta = 3.1415927f * angle / 180.0f;
    const float c = std::cos(theta), s = std::sin(theta);
    const float stepX = float(sep) * yScale * s, stepY = float(sep) * yScale * c;
    const float n = float(list.lines.size());
    // Middle backs the start up by half the line count in steps and bottom by the whole count,
    // with n lines rather than n-1 gaps.
    const float back = s_vAlign == 1 ? 0.5f * n : s_vAlign == 2 ? n : 0.0f;
    float px = x - back * stepX, py = y - back * stepY;
    for (const TextLine& line : list.lines) {
        if (line.text[0] != 0) {
            const float w = float(font->TextWidth(line.text, 0.0f));
            // The horizontal alignment offset runs along the rotated x axis and is scaled by
            // xScale, moving the point by (h*cos, -h*sin).
            const float h = s_hAlign == 1 ? -0.5f * w * xScale : s_hAlign == 2 ? -w * xScale : 0.0f;
            // The font's own scales multiply the call's scales.
            const float sx = font->xScale * xScale, sy = font->yScale * yScale;
            if (colours == nullptr)
                font->DrawLineTransformed(line.text, GR_DrawColour & 0xFFFFFFu, px + h * c, py - h * s, sx, sy, angle,
                                          GR_GetAlpha());
            else
                font->DrawLineTransformedColour(line.text, colours[0], colours[1], colours[2], colours[3], px + h * c,
                                                py - h * s, sx, sy, angle, alpha);
        }
        // Empty lines still advance, as in the unrotated forms.
        px += stepX;
        py += stepY;
    }
}

} // namespace

void GR_Text_LayoutBlock(const char* text, TStringList* list, float frameWidth, float frameHeight, int32_t alignment,
                         bool wrap, float charSpacing, float lineSpacing, float paragraphSpacing, float* widest,
                         float* height)
{
    // The list is cleared first; with no font or a null text, both outputs are set to 0 and the
    // list stays empty.
    list->buffer.clear();
    list->lines.clear();
    const CFontKL* font = GR_Text_SelectFont();
    if (font == nullptr || text == nullptr) {
        if (widest != nullptr)
            *widest = 0.0f;
        if (height != nullptr)
            *height = 0.0f;
        return;
    }
    std::vector<uint32_t>& cps = list->buffer;
    for (const char* cursor = text; *cursor != 0;)
        cps.push_back(Utf8DecodeAdvance(&cursor));
    const size_t n = cps.size();
    cps.push_back(0);
    // Paragraphs as [start, end); a CR LF or LF CR pair is one break.
    std::vector<std::pair<size_t, size_t>> paragraphs;
    size_t start = 0;
    // Each break character becomes 0, so every paragraph is already a 0-ended run. In "ab\r\ncd",
    // the CR at 2 closes (0, 2), the LF at 3 is zeroed with it, and (4, 6) follows; a trailing
    // break adds no empty paragraph, since start then equals n.
    for (size_t k = 0; k < n; ++k) {
        if (!IsBreak(cps[k]))
            continue;
        const uint32_t breakChar = cps[k];
        cps[k] = 0;
        paragraphs.emplace_back(start, k);
        if (k + 1 < n && IsBreak(cps[k + 1]) && cps[k + 1] != breakChar)
            cps[++k] = 0;
        start = k + 1;
    }
    if (start < n)
        paragraphs.emplace_back(start, n);

    const float lineH = float(font->lineHeight);
    const float space = float(font->GetGlyphShift(kSpace));
    float y = 0.0f, wide = 0.0f;
    // Each line sits at the running y, which then moves down one line height plus lineSpacing; the
    // widest width is tracked for aligning unwrapped text.
    auto addLine = [&](size_t at, float width, int32_t words) -> TextLine& {
        list->lines.push_back(TextLine{&cps[at], 0.0f, y, 0.0f, width, false, words});
        wide = std::max(wide, width);
        y += lineH + lineSpacing;
        return list->lines.back();
    };
    if (!wrap) {
        for (size_t p = 0; p < paragraphs.size(); ++p) {
            TextLine& line = addLine(paragraphs[p].first, float(font->TextWidth(&cps[paragraphs[p].first], charSpacing)),
                                     0);
            // Without wrap, only the final line is flagged last, and it adds the paragraph spacing
            // that the total height takes off again.
            if (p + 1 == paragraphs.size()) {
                line.lastOfParagraph = true;
                y += paragraphSpacing;
            }
        }
    } else {
        for (auto [s, e] : paragraphs) {
            // Leading spaces of a paragraph are skipped; a paragraph that is empty or all spaces
            // adds a blank line's height and both spacings, but no line.
            while (s < e && cps[s] == kSpace)
                ++s;
            if (s == e) {
                y += lineH + lineSpacing + paragraphSpacing;
                continue;
            }
            size_t lineStart = s, k = s;
            float lineWidth = 0.0f;
            int32_t words = 0;
            while (k < e) {
                size_t wordEnd = k;
                while (wordEnd < e && cps[wordEnd] != kSpace)
                    ++wordEnd;
                const float wordWidth = font->TextWidthCount(&cps[k], int32_t(wordEnd - k), charSpacing);
                // A word joins the line while the line plus the word fits, and always when it is
                // the first word, so each line holds at least one word.
                if (lineWidth + wordWidth <= frameWidth || words == 0) {
                    if (words == 0 && wordWidth > frameWidth) {
                        // Too wide even alone: a line of its own.
                        const bool more = wordEnd < e;
                        // The word is ended in place; when it is the paragraph's last word,
                        // wordEnd equals e, which already holds 0.
                        cps[wordEnd] = 0;
                        addLine(lineStart, wordWidth, 1);
                        k = lineStart = more ? wordEnd + 1 : e;
                        while (k < e && cps[k] == kSpace)
                            ++k;
                        lineStart = k;
                        continue;
                    }
                    // Each word after the first adds one space advance plus the character spacing:
                    // words 30 and 20 wide, with space 8 and spacing 1, make 59.
                    lineWidth += (words > 0 ? space + charSpacing : 0.0f) + wordWidth;
                    ++words;
                } else {
                    // The line ends after the previous word (at the space before this one).
                    cps[k - 1] = 0;
                    // The line's width is the sum kept so far, without the space that ends it.
                    addLine(lineStart, lineWidth, words);
                    lineStart = k;
                    lineWidth = wordWidth;
                    words = 1;
                }
                k = wordEnd;
                if (k < e && cps[k] == kSpace) {
                    // Runs of spaces after a word shrink to one: the rest moves left.
                    size_t run = k;
                    while (run < e && cps[run] == kSpace)
                        ++run;
                    if (run - k > 1) {
                        // Moves the rest of the paragraph, its 0 at e included, to just after the
                        // first space. In "a   b" with e 5, the spaces at 1 to 3 shrink to one,
                        // "b" and the 0 land at 2 and 3, and e becomes 3. Only this paragraph's
                        // span moves, so later paragraphs keep their positions.
                        std::move(cps.begin() + long(run), cps.begin() + long(e) + 1, cps.begin() + long(k) + 1);
                        e -= run - k - 1;
                    }
                    ++k;
                }
            }
            // The last line is measured again over its whole span, single spaces included; when an
            // over-wide word used up the end, the line before it is flagged last instead.
            if (lineStart < e) {
                const float width = font->TextWidthCount(&cps[lineStart], int32_t(e - lineStart), charSpacing);
                TextLine& line = addLine(lineStart, width, words);
                line.lastOfParagraph = true;
            } else if (!list->lines.empty()) {
                list->lines.back().lastOfParagraph = true;
            }
            y += paragraphSpacing;
        }
    }
    // The lineSpacing and paragraphSpacing that follow the last line do not count toward the
    // height.
    const float total = y - lineSpacing - paragraphSpacing;
    // The low byte holds the horizontal alignment and the next byte the vertical one: 0x0201 is
    // centred and bottom.
    const int32_t hAlign = alignment & 0xFF, vAlign = (alignment >> 8) & 0xFF;
    // Only wrapped blocks move within frameHeight: a block 60 high in a frame 100 high moves down
    // 40 for bottom or 20 for middle.
    const float shift = !wrap ? 0.0f : vAlign == 2 ? frameHeight - total : vAlign == 1 ? 0.5f * (frameHeight - total) : 0.0f;
    // Wrapped lines align within the frame, unwrapped ones within the widest line.
    const float target = wrap ? frameWidth : wide;
    for (TextLine& line : list->lines) {
        line.y += shift;
        if (hAlign == 1)
            line.x = (target - line.width) * 0.5f;
        else if (hAlign == 2)
            line.x = target - line.width;
        else if (hAlign == 3 && !line.lastOfParagraph && line.wordCount > 1)
            line.extraGap = (target - line.width) / float(line.wordCount - 1);
    }
    if (widest != nullptr)
        *widest = wide;
    if (height != nullptr)
        *height = total;
}

void GR_Text_DrawBlock(const TStringList& list, float x, float y, float charSpacing)
{
    const CFontKL* font = GR_Text_SelectFont();
    if (font == nullptr)
        return;
    // Line offsets come from GR_Text_LayoutBlock, and the lines point into the list's buffer, so
    // the list must be the one that call filled; null and empty lines are skipped.
    for (const TextLine& line : list.lines)
        if (line.text != nullptr && line.text[0] != 0)
            font->DrawLineExt(line.text, GR_DrawColour & 0xFFFFFFu, x + line.x, y + line.y, GR_GetAlpha(), charSpacing,
                              line.extraGap);
}

void GR_Text_Reset()
{
    // s_reported is cleared too, so strings that could not fit are printed again after a reset.
    s_font = -1;
    s_hAlign = s_vAlign = 0;
    s_reported.clear();
    GR_SetColour(0xFFFFFF);
    GR_SetAlpha(1.0f);
}

void GR_Text_Shutdown()
{
    // The device and the texture table are gone by now: the sheet's texture
    // is only forgotten.
    s_sheetTexture = -1;
    // The tried flags are cleared with the fonts, so the next text call makes the default fonts
    // again.
    s_default.reset();
    s_defaultTried = false;
    s_builtin.reset();
    s_builtinTried = false;
    GR_Text_Reset();
}

// ---- the text built-ins -------------------------------------------------------------------------

namespace {

// Declares a built-in with the shared signature; each parameter is marked maybe-unused because
// some built-ins read none of them.
#define TEXT_BUILTIN(name) \
    void F_##name([[maybe_unused]] RValue& result, [[maybe_unused]] CInstance* self, \
                  [[maybe_unused]] CInstance* other, [[maybe_unused]] int argc, [[maybe_unused]] RValue* args)

// With fewer than wanted arguments, raises a runtime error naming the running built-in and returns
// false, so the caller does nothing more.
bool Need(int argc, int wanted)
{
    if (argc >= wanted)
        return true;
    RaiseRuntimeError("incorrect number of arguments to %s",
                      g_pCurrentBuiltinName != nullptr ? g_pCurrentBuiltinName : "");
    return false;
}

TEXT_BUILTIN(draw_set_font)
{
    if (Need(argc, 1))
        GR_Text_SetFont(GetArgInt32(args, 0));
}

TEXT_BUILTIN(draw_get_font)
{
    SetResultReal(result, double(GR_Text_GetFont()));
}

TEXT_BUILTIN(draw_set_halign)
{
    if (Need(argc, 1))
        GR_Text_SetHAlign(GetArgInt32(args, 0));
}

TEXT_BUILTIN(draw_get_halign)
{
    SetResultReal(result, double(GR_Text_GetHAlign()));
}

TEXT_BUILTIN(draw_set_valign)
{
    if (Need(argc, 1))
        GR_Text_SetVAlign(GetArgInt32(args, 0));
}

TEXT_BUILTIN(draw_get_valign)
{
    SetResultReal(result, double(GR_Text_GetVAlign()));
}

TEXT_BUILTIN(string_width)
{
    if (Need(argc, 1))
        SetResultReal(result, double(GR_Text_StringWidth(std::string(GetArgString(args, 0)).c_str(), -1)));
}

TEXT_BUILTIN(string_height)
{
    if (Need(argc, 1))
        SetResultReal(result, double(GR_Text_StringHeight(std::string(GetArgString(args, 0)).c_str(), -1, -1)));
}

TEXT_BUILTIN(string_width_ext)
{
    if (!Need(argc, 3))
        return;
    const char* text = GetArgString(args, 0);
    GetArgInt32(args, 1);
    SetResultReal(result, double(GR_Text_StringWidth(text, GetArgInt32(args, 2))));
}

TEXT_BUILTIN(string_height_ext)
{
    if (!Need(argc, 3))
        return;
    const char* text = GetArgString(args, 0);
    const int32_t sep = GetArgInt32(args, 1);
    SetResultReal(result, double(GR_Text_StringHeight(text, sep, GetArgInt32(args, 2))));
}

TEXT_BUILTIN(draw_text)
{
    if (!Need(argc, 3))
        return;
    // Script order is x, y, text; separation and wrap of -1 mean line-height spacing and no
    // wrapping.
    const char* text = GetArgString(args, 2);
    GR_Text_Draw(text, -1, -1, GetArgFloat(args, 0), GetArgFloat(args, 1));
}

TEXT_BUILTIN(draw_text_ext)
{
    if (!Need(argc, 5))
        return;
    const char* text = GetArgString(args, 2);
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    const int32_t sep = GetArgInt32(args, 3);
    // Separation is argument 3 and wrap argument 4.
    GR_Text_Draw(text, sep, GetArgInt32(args, 4), x, y);
}

TEXT_BUILTIN(draw_text_transformed)
{
    if (!Need(argc, 6))
        return;
    const char* text = GetArgString(args, 2);
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    const float xs = GetArgFloat(args, 3), ys = GetArgFloat(args, 4);
    GR_Text_DrawTransformed(text, -1, -1, x, y, xs, ys, GetArgFloat(args, 5));
}

TEXT_BUILTIN(draw_text_ext_transformed)
{
    if (!Need(argc, 8))
        return;
    const char* text = GetArgString(args, 2);
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    const int32_t sep = GetArgInt32(args, 3), wrap = GetArgInt32(args, 4);
    const float xs = GetArgFloat(args, 5), ys = GetArgFloat(args, 6);
    GR_Text_DrawTransformed(text, sep, wrap, x, y, xs, ys, GetArgFloat(args, 7));
}

// The four corner colours from args[first] on.
void ArgColours(RValue* args, int first, uint32_t out[4])
{
    // Each colour is read as a 32-bit integer from consecutive arguments.
    for (int k = 0; k < 4; ++k)
        out[k] = uint32_t(GetArgInt32(args, first + k));
}

// The colour forms read the text, then their other arguments in order.
TEXT_BUILTIN(draw_text_colour)
{
    if (!Need(argc, 8))
        return;
    const char* text = GetArgString(args, 2);
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    uint32_t c[4];
    ArgColours(args, 3, c);
    // c1 to c4 are arguments 3 to 6 and alpha is the last, argument 7.
    GR_Text_DrawColour(text, -1, -1, x, y, c[0], c[1], c[2], c[3], GetArgFloat(args, 7));
}

TEXT_BUILTIN(draw_text_ext_colour)
{
    if (!Need(argc, 10))
        return;
    const char* text = GetArgString(args, 2);
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    const int32_t sep = GetArgInt32(args, 3), wrap = GetArgInt32(args, 4);
    uint32_t c[4];
    ArgColours(args, 5, c);
    GR_Text_DrawColour(text, sep, wrap, x, y, c[0], c[1], c[2], c[3], GetArgFloat(args, 9));
}

TEXT_BUILTIN(draw_text_transformed_colour)
{
    if (!Need(argc, 11))
        return;
    const char* text = GetArgString(args, 2);
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    const float xs = GetArgFloat(args, 3), ys = GetArgFloat(args, 4), angle = GetArgFloat(args, 5);
    uint32_t c[4];
    ArgColours(args, 6, c);
    GR_Text_DrawTransformedColour(text, -1, -1, x, y, xs, ys, angle, c[0], c[1], c[2], c[3], GetArgFloat(args, 10));
}

TEXT_BUILTIN(draw_text_ext_transformed_colour)
{
    if (!Need(argc, 13))
        return;
    const char* text = GetArgString(args, 2);
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    const int32_t sep = GetArgInt32(args, 3), wrap = GetArgInt32(args, 4);
    const float xs = GetArgFloat(args, 5), ys = GetArgFloat(args, 6), angle = GetArgFloat(args, 7);
    uint32_t c[4];
    ArgColours(args, 8, c);
    GR_Text_DrawTransformedColour(text, sep, wrap, x, y, xs, ys, angle, c[0], c[1], c[2], c[3], GetArgFloat(args, 12));
}

#undef TEXT_BUILTIN

} // namespace

void GR_Text_RegisterBuiltins()
{
    // The number after each name is the argument count the built-in is registered with, the same
    // minimum its Need call checks. Each colour form is registered under both the color and colour
    // spelling, with one function behind both.
    RegisterBuiltin("draw_get_font", F_draw_get_font, 0);
    RegisterBuiltin("draw_set_font", F_draw_set_font, 1);
    RegisterBuiltin("draw_get_halign", F_draw_get_halign, 0);
    RegisterBuiltin("draw_set_halign", F_draw_set_halign, 1);
    RegisterBuiltin("draw_get_valign", F_draw_get_valign, 0);
    RegisterBuiltin("draw_set_valign", F_draw_set_valign, 1);
    RegisterBuiltin("string_width", F_string_width, 1);
    RegisterBuiltin("string_height", F_string_height, 1);
    RegisterBuiltin("string_width_ext", F_string_width_ext, 3);
    RegisterBuiltin("string_height_ext", F_string_height_ext, 3);
    RegisterBuiltin("draw_text", F_draw_text, 3);
    RegisterBuiltin("draw_text_ext", F_draw_text_ext, 5);
    RegisterBuiltin("draw_text_transformed", F_draw_text_transformed, 6);
    RegisterBuiltin("draw_text_ext_transformed", F_draw_text_ext_transformed, 8);
    RegisterBuiltin("draw_text_color", F_draw_text_colour, 8);
    RegisterBuiltin("draw_text_colour", F_draw_text_colour, 8);
    RegisterBuiltin("draw_text_transformed_color", F_draw_text_transformed_colour, 11);
    RegisterBuiltin("draw_text_transformed_colour", F_draw_text_transformed_colour, 11);
    RegisterBuiltin("draw_text_ext_color", F_draw_text_ext_colour, 10);
    RegisterBuiltin("draw_text_ext_colour", F_draw_text_ext_colour, 10);
    RegisterBuiltin("draw_text_ext_transformed_color", F_draw_text_ext_transformed_colour, 13);
    RegisterBuiltin("draw_text_ext_transformed_colour", F_draw_text_ext_transformed_colour, 13);
}
