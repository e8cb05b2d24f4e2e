// The GEN8 header as the builder writes it and the dump reads it back. The
// fields a field's version gates are only present from that version on; the
// words the runner does not read are written as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Format version bytes above this one use the newer CODE, VARI and FUNC layouts.
constexpr uint8_t GAME_NEWER_CODE_VERSION = 14;

struct GameHeader {
    uint8_t debugOff = 0;
    uint8_t version = 15;
    std::string config, name, display;
    bool hasConfig = false, hasName = false, hasDisplay = false;
    uint32_t major = 2;
    bool hasMajor = false;
    uint32_t lastInstance = 100000;
    uint32_t lastTile = 10000000;
    uint32_t gameId = 0;
    uint32_t width = 800, height = 480, windowFlags = 2;
    uint64_t features = ~uint64_t(0);
    uint32_t port = 6502;
    std::vector<uint32_t> rooms;
    float speed = 60.0f;
    std::string tag = "GEN8";  // GEN7 and GENL are header chunks too (header pass only)
};

// A chunk the text gives as bytes (any tag), written after every other chunk.
struct GameRawChunk {
    std::string tag;
    std::vector<uint8_t> bytes;
};

// Payload offset of the room count for a format version: the count moved as
// fields were added in front of it.
inline size_t GameHeader_RoomCountAt(uint8_t v)
{
    if (v < 8)
        return 44;
    if (v < 10)
        return 100;
    if (v == 10)
        return 104;
    if (v == 11)
        return 112;
    if (v == 12)
        return 120;
    if (v == 13)
        return 124;
    return 128;
}

// Whether the game speed follows the room order (40 skipped bytes, then f32).
inline bool GameHeader_HasSpeed(const GameHeader& h)
{
    return h.version >= 14 && h.major > 1;
}

size_t GameHeader_PayloadSize(const GameHeader& h);
// Appends the payload; the three texts are given as file offsets (0: none).
void GameHeader_Write(const GameHeader& h, uint32_t config, uint32_t name, uint32_t display, std::vector<uint8_t>& out);

// Older-format bytecode numbers its opcodes differently; the loader rewrites
// them with this old-to-new table (low 5 bits of the opcode byte), and the six
// older comparison opcodes 17-22 become the comparison with kind 1-6 in bits
// 8-15. The builder writes the older numbering, the dump reads it back.
constexpr uint8_t kOldOpcodeToNew[32] = {0,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                         20, 21, 21, 21, 21, 21, 21, 22, 23, 24, 25, 26, 27, 28, 29, 31};
// Operand sizes by first type as the older-format loader counts them (type 7
// has no operand here, unlike the interpreter's table).
constexpr uint8_t kOldOperandSize[16] = {8, 4, 4, 8, 4, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Rewrites current words to the older numbering in place; false with the byte
// offset and a reason for an instruction the older format cannot hold.
bool GameCode_ToOld(std::vector<uint8_t>& code, size_t& at, std::string& why);
// The loader's rewrite: older numbering to current, in place.
void GameCode_FromOld(std::vector<uint8_t>& code);

// ---- extension packages (EXTN) ----------------------------------------------

// Standard base64 with "=" padding, as option values are stored.
std::string GameBase64_Encode(const std::string& bytes);
// False for a text that is not canonical base64 of some bytes.
bool GameBase64_Decode(const std::string& text, std::string& bytes);

// The type words of functions (arguments and result) and of options, as
// names; any other number is written as the number.
std::string GameExtension_TypeName(uint32_t type);        // 1 text, 2 real
std::string GameExtension_OptionKindName(uint32_t kind);  // 0 bool, 1 real, 2 text

// ---- texture pages (TXTR) and page entries (TPAG) ------------------------------

struct GameTexturePage {
    int line = 0;
    uint32_t width = 0, height = 0, mip = 0, flags = 0, index = 0;
    bool external = false;
    std::vector<uint8_t> data;  // the embedded image file
};
struct GameTextureEntry {
    int line = 0;
    uint16_t x = 0, y = 0, w = 0, h = 0;
    int16_t xOffset = 0, yOffset = 0;
    uint16_t cropWidth = 0, cropHeight = 0, frameWidth = 0, frameHeight = 0;
    int16_t page = 0;
};
// The QOI texture form of width x height RGBA pixels (the chunk stream of the
// runner's decoder), and that image packed with bzip2 ("2zoq").
std::vector<uint8_t> GameTextures_EncodeQoi(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);
bool GameTextures_PackQoi(const std::vector<uint8_t>& plain, std::vector<uint8_t>& out);
// "page W H [mip N] [flags N] [index N] SOURCE" with SOURCE one of: external;
// png fill 0xRRGGBBAA; qoi fill 0xRRGGBBAA (the QOI texture form); qoi2z fill
// 0xRRGGBBAA (the same packed with bzip2); raw fill WORD [format N] (format 1:
// 16-bit pixels);
// file "path" (its bytes); data "base64". False with a reason.
bool GameTextures_ParsePage(const std::vector<std::string>& words, const std::vector<bool>& quoted,
                            GameTexturePage& page, std::string& error);
// "entry PAGE x y w h xoff yoff cropw croph framew frameh".
bool GameTextures_ParseEntry(const std::vector<std::string>& words, GameTextureEntry& entry, std::string& error);
// Appends TPAG (when there are entries) and TXTR (when there are pages).
// entryAt (when given) receives each entry's file offset.
void GameTextures_Layout(const std::vector<GameTexturePage>& pages, const std::vector<GameTextureEntry>& entries,
                         std::vector<uint8_t>& file, std::vector<uint32_t>* entryAt = nullptr);
// The statements back from the chunks (payload offsets within data; size 0:
// chunk absent). Pages come back in the data form.
bool GameTextures_Dump(const uint8_t* data, size_t n, size_t tpag, size_t tpagSize, bool hasTpag, size_t txtr,
                       size_t txtrSize, bool hasTxtr, std::string& out, std::string& error);

// ---- texture groups (TGIN) and embedded images (EMBI) ---------------------------

struct GameTextureGroup {
    int line = 0;
    std::string name, dir, ext;
    bool hasDir = false, hasExt = false;
    int32_t type = 0;
    std::vector<int32_t> textures;  // page numbers
};
struct GameEmbeddedImage {
    int line = 0;
    std::string name;
    int32_t entry = -1;  // TPAG entry index; -1: none
};
// "group NAME [dir TEXT] [ext TEXT] [type N] [textures PAGE...]" and
// "embedded NAME [entry N]".
bool GameTextures_ParseGroup(const std::vector<std::string>& words, GameTextureGroup& group, std::string& error);
bool GameTextures_ParseEmbedded(const std::vector<std::string>& words, GameEmbeddedImage& image, std::string& error);
// Appends TGIN and EMBI (each when it has records). name gives a text's file
// offset; entryAt the file offset of each TPAG entry.
void GameTextures_LayoutGroups(const std::vector<GameTextureGroup>& groups,
                               const std::vector<GameEmbeddedImage>& images,
                               uint32_t (*name)(const std::string&, void*), void* user,
                               const std::vector<uint32_t>& entryAt, std::vector<uint8_t>& file);
bool GameTextures_DumpGroups(const uint8_t* data, size_t n, size_t tgin, size_t tginSize, bool hasTgin, size_t embi,
                             size_t embiSize, bool hasEmbi, size_t tpag, size_t tpagSize, bool hasTpag,
                             std::string& out, std::string& error);

// ---- sprites (SPRT) -----------------------------------------------------------------------------

// One SPRT entry. Frames name TPAG entries by index (-1: a null entry);
// stored masks are rows of '#' (solid) and '.', or (fromPage) computed from
// the frames' page pixels with alpha above 0. Vector and skeleton bodies are
// raw bytes.
struct GameSpriteDef {
    int line = 0;
    bool empty = false;
    std::string name;
    int32_t width = 0, height = 0;
    int32_t left = 0, right = 0, bottom = 0, top = 0;  // the file's order
    uint32_t transparent = 1, smooth = 0, preload = 1;
    int32_t mode = 0, collision = 0, originX = 0, originY = 0;
    bool extended = false;
    int32_t version = 1, kind = 0;
    float speed = 30.0f;
    int32_t speedType = 0;
    uint32_t sequence = 0;
    int32_t sequenceOf = -1;  // a "sequence" statement whose record the entry carries
    bool hasNine = false;
    int32_t nine[4] = {0, 0, 0, 0};
    uint32_t nineEnabled = 0;
    int32_t tileModes[5] = {0, 0, 0, 0, 0};
    bool hasCount = false;  // the old form's header frame count given outright
    int32_t count = 0;
    std::vector<int32_t> frames;
    std::vector<std::vector<std::string>> masks;
    bool fromPage = false;
    std::vector<uint8_t> body;
    // A skeleton body made from its parts (block version 1 to 3; 0: none):
    // the kit's JSON and atlas texts and the page images.
    int32_t skeletonVersion = 0;
    std::string skeletonJson, skeletonAtlas;
    struct SkeletonPage {
        uint32_t width, height;
        std::vector<uint8_t> data;
    };
    std::vector<SkeletonPage> skeletonPages;
};
// A PNG of w x h pixels of one colour (0xRRGGBBAA); false when libpng fails.
bool FillPng(uint32_t w, uint32_t h, uint32_t rgba, std::vector<uint8_t>& out);
// A statement inside "sprite NAME ... end"; false with a reason.
bool GameSprites_Line(GameSpriteDef& s, const std::vector<std::string>& words, const std::vector<bool>& quoted,
                      std::string& error);
// The SPRT payload. name gives a text's file offset; entryAt each TPAG
// entry's; pagePixels the RGBA of a TPAG entry's page region (w x h) for
// masks made from the page (empty when unknown). at is the payload's file
// offset. False with a reason.
bool GameSprites_Layout(const std::vector<GameSpriteDef>& sprites, bool layered,
                        uint32_t (*name)(const std::string&, void*), void* user,
                        const std::vector<uint32_t>& entryAt,
                        std::vector<uint8_t> (*pagePixels)(int32_t entry, void*), void* pageUser, size_t at,
                        std::vector<uint8_t>& file, std::string& error);
// The RGBA pixels of a TPAG entry's frame (frame width x height, the
// entry's rectangle of its page placed at its offsets); empty when the page
// is no PNG this builder can read.
std::vector<uint8_t> GameTextures_EntryPixels(const std::vector<GameTexturePage>& pages,
                                              const std::vector<GameTextureEntry>& entries, int32_t entry);
bool GameSprites_Dump(const uint8_t* data, size_t n, size_t sprt, size_t sprtSize, bool layered, size_t tpag,
                      size_t tpagSize, bool hasTpag, std::string& out, std::string& error);

// ---- backgrounds (BGND) and fonts (FONT) ----------------------------------------------------------

// One BGND entry; entry names a TPAG entry by index (-1: none). The tile-set
// fields are written when the version is 2 or more.
struct GameBackgroundDef {
    int line = 0;
    bool empty = false;
    std::string name;
    uint32_t transparent = 0, smooth = 0, preload = 0;
    int32_t entry = -1;
    uint32_t version = 1;
    int32_t tile[7] = {0, 0, 0, 0, 0, 0, 0};  // width height border-x border-y columns frames count
    int64_t frameTime = 0;
    std::vector<uint32_t> ids;
};
struct GameGlyphDef {
    int32_t v[7] = {0, 0, 0, 0, 0, 0, 0};  // code point x y width height shift offset
    std::vector<std::pair<int32_t, int32_t>> kerning;
};
// One FONT entry (the layout follows the header's format version: 16 and
// below an i32 size and no ascender fields). rawGlyphs are extra glyph
// offsets written as given after the real ones (damaged files for tests).
struct GameFontDef {
    int line = 0;
    bool empty = false;
    std::string name, face;
    float size = 12.0f;
    uint32_t bold = 0, italic = 0;
    uint32_t first = 32, charset = 0, aaByte = 0, last = 127;
    int32_t entry = -1;
    float xScale = 1.0f, yScale = 1.0f;
    int32_t ascenderOffset = 0, ascender = 0, lineHeight = 0;
    std::vector<GameGlyphDef> glyphs;
    std::vector<uint32_t> rawGlyphs;
};
bool GameBackgrounds_Line(GameBackgroundDef& b, const std::vector<std::string>& words, std::string& error);
bool GameFonts_Line(GameFontDef& f, const std::vector<std::string>& words, std::string& error);
// The BGND and FONT payloads; at is the payload's file offset.
bool GameBackgrounds_Layout(const std::vector<GameBackgroundDef>& backgrounds,
                            uint32_t (*name)(const std::string&, void*), void* user,
                            const std::vector<uint32_t>& entryAt, size_t at, std::vector<uint8_t>& file,
                            std::string& error);
bool GameFonts_Layout(const std::vector<GameFontDef>& fonts, int version, uint32_t (*name)(const std::string&, void*),
                      void* user, const std::vector<uint32_t>& entryAt, size_t at, std::vector<uint8_t>& file,
                      std::string& error);
bool GameBackgrounds_Dump(const uint8_t* data, size_t n, size_t bgnd, size_t bgndSize, size_t tpag, size_t tpagSize,
                          bool hasTpag, std::string& out, std::string& error);
bool GameFonts_Dump(const uint8_t* data, size_t n, size_t font, size_t fontSize, int version, size_t tpag,
                    size_t tpagSize, bool hasTpag, std::string& out, std::string& error);
