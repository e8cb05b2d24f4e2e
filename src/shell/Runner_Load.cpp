/*
 * Loads a game data file in two passes over its FORM chunks and keeps what later code looks up.
 * Game_LoadHeader resets the shared load state g_load and runs each chunk's header-pass reader
 * from kChunkTable; the header reader also registers the built-in functions. Game_LoadChunks must
 * then be given the same image, sets up the asset modules and runs each chunk's chunk-pass reader.
 * Readers leave pointers into the image in g_load, so the image must outlive them until
 * Runner_UnloadGame, which frees it when owned and clears the hooks that loading installed. The
 * file also answers lookups over that state, checks project names for the save area and reads
 * options.ini.
 */
#include "shell/Runner_Load.h"

#include <cstring>
#include <string>
#include <vector>

#include "assets/Background_Main.h"
#include "assets/Effect_Defs.h"
#include "assets/Font_Main.h"
#include "assets/Layer_Draw.h"
#include "assets/Particle_Main.h"
#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "audio/Audio_Main.h"
#include "audio/Audio_Sound.h"
#include "containers/Containers_Init.h"
#include "foundation/MemoryManager.h"
#include "physics/Physics_Check.h"
#include "foundation/Support_Bytes.h"
#include "foundation/IniFile.h"
#include "foundation/LoadSave.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_GCThread.h"
#include "graphics/Graphics_Shader.h"
#include "graphics/Graphics_TextureLoader.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/Graphics_Window.h"
#include "shell/Runner_Builtins.h"
#include "shell/IO_Main.h"
#include "shell/Kiln.h"
#include "shell/Run_Frame.h"
#include "shell/Runner_DebugInfo.h"
#include "sequence/Sequence.h"
#include "vm/Code_Load.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Extension_Libraries.h"
#include "vm/Extension_Packages.h"
#include "vm/Code_VariableAccess.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Instruction.h"
#include "world/Command_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"
#include "world/Option_Main.h"
#include "net/Debug_NetworkInterface.h"
#include "world/World_Step.h"
#include "world/Path_Class.h"
#include "world/Room_Main.h"

// Read by Game_LoadChunks: when false, the collector's thread is not started during loading.
bool g_RunnerStartCollectorThread = true;
// Called by RunnerOptions_Load with the PreGraphicsInitFile and PreGraphicsInitArg values; while
// it is null, those options only produce a console line.
void (*g_RunnerPreGraphicsInit)(const char* candidates, const char* argument) = nullptr;

namespace {

// Reset as a whole by assigning a default object, both at the start of the header pass and on
// unload. Its pointers all lead into wad.image.
struct RunnerLoadState {
    WadFile wad;
    // Whether Runner_SetGameImage and Runner_UnloadGame free wad.image.
    bool ownsImage = false;
    WadHeader header;
    CodeLoadFile code;            // the image and its format generation
    const uint8_t* strings = nullptr;  // STRG: the offsets after the count
    int32_t stringCount = 0;
    const uint8_t* globalList = nullptr;  // GLOB: the indices after the count
    int32_t globalCount = 0;
    const uint8_t* endList = nullptr;     // KLEN: the indices after the count
    int32_t endCount = 0;
    std::vector<const char*> features;    // FEAT: text pointers (null for offset 0)
    const uint8_t* pages = nullptr;       // TPAG payload
    uint32_t pagesSize = 0;
    struct Kept {
        uint32_t tag;
        const uint8_t* payload;
        uint32_t size;
    };
    // Each entry points into the image, so it is valid only while the image is.
    std::vector<Kept> kept;               // chunks of modules not built yet
    // Set by the first ReadAnimCurves call; later ACRV chunks are then ignored, and ReadSequences
    // stops scanning for curves.
    bool curvesRead = false;              // ACRV (read ahead of SEQN when it comes later)
};
// The single load state shared by both passes, the lookups and unloading.
RunnerLoadState g_load;

// A tag as printable text for the log (a damaged file may hold any bytes).
struct TagText {
    char text[5];
    // The low byte becomes the first character, so a tag loaded as a little-endian word prints in
    // file order; any byte outside 0x20 to 0x7E prints as '?'.
    explicit TagText(uint32_t tag)
    {
        for (int i = 0; i < 4; ++i) {
            const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
            text[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
        }
        text[4] = 0;
    }
};

// The record of string entry i, when it lies inside the image: {u32 length,
// text, 0}. Null otherwise.
const char* StringAt(int32_t index)
{
    // A failed ReadStrings leaves strings null, and every lookup then answers null.
    if (g_load.strings == nullptr || index < 0 || index >= g_load.stringCount)
        return nullptr;
    const uint32_t offset = Bytes_LoadU32(g_load.strings + 4 * size_t(index));
    const size_t size = g_load.wad.size;
    if (offset > size || size - offset < 4)
        return nullptr;
    const uint32_t length = Bytes_LoadU32(g_load.wad.image + offset);
    // The text and its 0 must both fit in the R bytes after the length word, so length must be
    // below R. With R = 10, length 9 puts the 0 on the last byte and passes, while length 10
    // fails.
    if (size - offset - 4 <= length || g_load.wad.image[offset + 4 + size_t(length)] != 0)
        return nullptr;
    return reinterpret_cast<const char*>(g_load.wad.image + offset + 4);
}

// Always answers false through CodeLoad_Fail, so callers can return its result. offset is where
// the chunk record that did not fit begins.
bool CutOff(const WadFile& wad, size_t offset)
{
    return CodeLoad_Fail("The chunk record at file offset %zu runs past the end of the file (%zu bytes)", offset,
                         wad.size);
}

// The text a header word names by file offset: 0 is none (the fallback);
// otherwise the offset must lie in the file and the text end there.
bool HeaderText(const WadChunk& chunk, uint32_t at, const char* field, std::string* out, bool* present)
{
    // Callers pass word positions that ReadHeaderLayout has already proved to lie in the payload.
    // 8 and 40 are below 44, and 100 is read only from version 10, whose room count sits at 104.
    const uint32_t offset = Bytes_LoadU32(chunk.payload + at);
    if (present != nullptr)
        *present = offset != 0;
    if (offset == 0)
        return true;
    const size_t size = g_load.wad.size;
    // The text must end with a 0 somewhere before the end of the file. An offset at or past the
    // end fails without any search.
    const void* end = offset < size ? memchr(g_load.wad.image + offset, 0, size - offset) : nullptr;
    if (end == nullptr)
        return CodeLoad_Fail("The header's %s (file offset %u) does not lie inside the file", field, offset);
    *out = reinterpret_cast<const char*>(g_load.wad.image + offset);
    return true;
}

// The fields both passes read by version, checked against the payload: the
// room order and, for the layered format from version 14, the game speed.
bool ReadHeaderLayout(const WadChunk& chunk, WadHeader& h)
{
    // The version byte; both callers have already checked that the payload has at least 2 bytes.
    const uint8_t v = chunk.payload[1];
    const uint32_t at = WadHeader_RoomCountOffset(v);
    if (chunk.size < uint64_t(at) + 4)
        return CodeLoad_Fail("The header chunk of version %u needs %u bytes, it has %u", unsigned(v), at + 4,
                             chunk.size);
    const uint32_t count = Bytes_LoadU32(chunk.payload + at);
    // Compares the count with the room after it, so a huge count cannot overflow: 40 bytes after
    // the count word hold at most 10 rooms.
    if (count > (chunk.size - at - 4) / 4)
        return CodeLoad_Fail("The header's room order of %u rooms does not fit its %u bytes", count, chunk.size);
    h.roomCountOffset = at;
    h.roomCount = count;
    h.roomList = chunk.payload + at + 4;
    // Before version 8 the word at 44 is the room count: those files predate
    // the layered format.
    h.majorVersion = v >= 8 ? Bytes_LoadU32(chunk.payload + 44) : 1;
    // A file is layered only when its version is 8 or more and the word at 44 is above 1.
    h.layered = h.majorVersion > 1;
    h.hasGameSpeed = v >= 14 && h.layered;
    if (h.hasGameSpeed) {
        // The speed sits 40 bytes past the end of the room list. At version 14 (offset 128) with 3
        // rooms it is at 128 + 4 + 12 + 40 = 184, so the payload needs 188 bytes.
        const uint64_t speedAt = uint64_t(at) + 4 + 4 * uint64_t(count) + 40;
        if (speedAt + 4 > chunk.size)
            return CodeLoad_Fail("The header chunk of %u bytes ends before its game speed", chunk.size);
        // The stored bits are copied as they stand into gameSpeed.
        uint32_t bits = Bytes_LoadU32(chunk.payload + speedAt);
        memcpy(&h.gameSpeed, &bits, 4);
    }
    if (v >= 8) {
        // No check of its own is needed: from version 8 the room count is at 100 or beyond, so a
        // payload that passed the first check holds the words at 60, 64 and 68.
        h.windowWidth = Bytes_LoadU32(chunk.payload + 60);
        h.windowHeight = Bytes_LoadU32(chunk.payload + 64);
        h.windowFlags = Kiln_WindowFlags(Bytes_LoadU32(chunk.payload + 68));
    }
    return true;
}

// Handed to the save area as its name source. It gives the project name when
// Runner_ProjectNameIsSafe accepts it, and null otherwise.
const char* SaveAreaName()
{
    const std::string& name = g_load.header.projectName;
    return Runner_ProjectNameIsSafe(name.c_str()) ? name.c_str() : nullptr;
}

// Pass 1: the header fields, then every built-in family.
bool ReadHeader(const WadChunk& chunk)
{
    g_pConsole->Output("Get Header Information\n");
    if (chunk.size < 2)
        return CodeLoad_Fail("The header chunk of %u bytes has no version", chunk.size);
    WadHeader h;
    h.payload = chunk.payload;
    h.size = chunk.size;
    // Byte 0 goes into debugOff; byte 1 is the version that selects the layout.
    h.debugOff = chunk.payload[0];
    h.version = chunk.payload[1];
    if (!ReadHeaderLayout(chunk, h))
        return false;
    const uint8_t v = h.version;
    bool hasConfig = false;
    if (!HeaderText(chunk, 8, "configuration name", &h.configName, &hasConfig) ||
        !HeaderText(chunk, 40, "project name", &h.projectName, nullptr))
        return false;
    // An offset of 0 for the configuration name means none, so it becomes "Default". A missing
    // project name stays empty.
    if (!hasConfig)
        h.configName = "Default";
    h.lastInstanceId = Bytes_LoadU32(chunk.payload + 12);
    h.lastTileId = Bytes_LoadU32(chunk.payload + 16);
    h.gameId = Bytes_LoadU32(chunk.payload + 20);
    for (int i = 0; i < 4; ++i)
        h.stored[i] = Bytes_LoadU32(chunk.payload + 24 + 4 * i);
    if (v >= 10 && !HeaderText(chunk, 100, "display name", &h.displayName, &h.hasDisplayName))
        return false;
    if (v >= 12)
        h.optionWord = uint64_t(Bytes_LoadU32(chunk.payload + 112)) | uint64_t(Bytes_LoadU32(chunk.payload + 116)) << 32;
    if (v >= 14)
        h.debuggerPort = Bytes_LoadU32(chunk.payload + 124);
    // Bit 0x1000 of the window-flags word sets g_KilnSettings.steam; a clear bit leaves the
    // setting as it was.
    if (v >= 8 && (Bytes_LoadU32(chunk.payload + 68) & 0x1000) != 0)
        g_KilnSettings.steam = true;
    g_load.header = h;
    // Code that is newer than CODE_NEWER_FORMAT_VERSION is read in the newer format, and Code_Load
    // and VARI_Load receive this through g_load.code.
    g_load.code.newFormat = h.version > CODE_NEWER_FORMAT_VERSION;
    g_VMBreakpointConditions = h.layered;
    g_WorldLayeredFormat = h.layered;
    if (v >= 8)
        GR_AppSurface_SetHeaderSize(int(h.windowWidth), int(h.windowHeight));
    // The save area is named after the project only when the name cannot
    // lead out of the save root.
    SaveArea_SetGameNameSource(SaveAreaName);
    SaveArea_ResetRoot();
    g_pConsole->Output("InitKSLFunctions\n");
    // Runs in the header pass, after the header's fields are in place. The CODE and VARI readers
    // refuse to run until a header has been read (NeedHeader).
    RegisterAllFunctions();
    return true;
}

// Pass 2 (GEN8 only): the ids, the window again, the room order and the
// game speed.
bool ReadHeaderAgain(const WadChunk& chunk)
{
    // Only the GEN8 row has a reader in this pass, so a GEN7 or GENL header is read just once.
    if (chunk.size < 2)
        return CodeLoad_Fail("The header chunk of %u bytes has no version", chunk.size);
    WadHeader& h = g_load.header;
    // Works out the layout again on this pass's chunk, so roomList and the game speed come from
    // the payload now being read.
    if (!ReadHeaderLayout(chunk, h))
        return false;
    h.version = chunk.payload[1];
    h.gameId = Bytes_LoadU32(chunk.payload + 20);
    h.lastInstanceId = Bytes_LoadU32(chunk.payload + 12);
    h.lastTileId = Bytes_LoadU32(chunk.payload + 16);
    // InstanceId is only ever raised. A stored value above 0x7FFFFFFF would turn negative as an
    // int32, so it is ignored.
    if (InstanceId < static_cast<int32_t>(h.lastInstanceId) && h.lastInstanceId <= 0x7FFFFFFFu)
        InstanceId = static_cast<int32_t>(h.lastInstanceId);
    if (h.hasGameSpeed)
        GameSpeed_Set(&g_RunGameSpeed, h.gameSpeed);
    // The room order sits in the header; the room table keeps it.
    return Room_ReadOrder(chunk.payload, chunk.size, h.version, h.majorVersion);
}

bool ReadStrings(const WadChunk& chunk)
{
    g_pConsole->Output("ID_STRG\n");
    if (chunk.size < 4)
        return CodeLoad_Fail("The STRG chunk of %u bytes has no entry count", chunk.size);
    const uint32_t count = Bytes_LoadU32(chunk.payload);
    if (count > (chunk.size - 4) / 4)
        return CodeLoad_Fail("The STRG chunk of %u bytes cannot hold the offsets of %u strings", chunk.size, count);
    VM_ReleaseSharedStrings();  // the strings push.s shares came from the old table
    g_load.strings = chunk.payload + 4;
    g_load.stringCount = static_cast<int32_t>(count);
    // Each string is checked once here. On the first bad one the table is dropped, so nothing
    // half-checked stays reachable through Runner_StringText.
    for (uint32_t i = 0; i < count; ++i) {
        if (StringAt(static_cast<int32_t>(i)) == nullptr) {
            const uint32_t offset = Bytes_LoadU32(g_load.strings + 4 * size_t(i));
            g_load.strings = nullptr;
            g_load.stringCount = 0;
            return CodeLoad_Fail("String %u (file offset %u) does not lie inside the file", i, offset);
        }
    }
    // Set only after every string passed, so the VM and the listing never see a table that failed.
    g_VMHooks.stringText = Runner_StringText;
    g_VMListingHooks.stringText = Runner_StringText;
    return true;
}

// ReadHeader sets header.payload, and Game_LoadHeader clears it, so this tests that a header chunk
// came earlier in the file.
bool NeedHeader(const WadChunk& chunk)
{
    if (g_load.header.payload != nullptr)
        return true;
    return CodeLoad_Fail("The %s chunk comes before the header chunk", TagText(chunk.tag).text);
}

bool ReadGlobals(const WadChunk& chunk)
{
    if (chunk.size < 4)
        return CodeLoad_Fail("The GLOB chunk of %u bytes has no count", chunk.size);
    const uint32_t count = Bytes_LoadU32(chunk.payload);
    if (count > (chunk.size - 4) / 4)
        return CodeLoad_Fail("The GLOB chunk of %u bytes cannot hold %u code indices", chunk.size, count);
    g_load.globalList = chunk.payload + 4;
    g_load.globalCount = static_cast<int32_t>(count);
    return true;
}

// A count-prefixed list of u32 words: the count must fit the payload.
bool CountedList(const WadChunk& chunk, const char* what, uint32_t* count)
{
    if (chunk.size < 4)
        return CodeLoad_Fail("The %s chunk of %u bytes has no count", TagText(chunk.tag).text, chunk.size);
    *count = Bytes_LoadU32(chunk.payload);
    // Same overflow-free form as the room check: it compares the count with the room it would
    // need.
    if (*count > (chunk.size - 4) / 4)
        return CodeLoad_Fail("The %s chunk of %u bytes cannot hold %u %s", TagText(chunk.tag).text, chunk.size,
                             *count, what);
    return true;
}

bool ReadGameEnd(const WadChunk& chunk)
{
    uint32_t count = 0;
    if (!CountedList(chunk, "code indices", &count))
        return false;
    g_load.endList = chunk.payload + 4;
    g_load.endCount = static_cast<int32_t>(count);
    // The list stays in the image; the command module gets the raw bytes and the count.
    Command_SetGameEndListBytes(g_load.endList, g_load.endCount);
    return true;
}

bool ReadFeatures(const WadChunk& chunk)
{
    uint32_t count = 0;
    if (!CountedList(chunk, "feature names", &count))
        return false;
    // Entries whose offset is 0 stay null. Runner_Feature returns them as null, and
    // Runner_FeatureFind skips them.
    g_load.features.assign(count, nullptr);
    const size_t size = g_load.wad.size;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = Bytes_LoadU32(chunk.payload + 4 + 4 * size_t(i));
        if (offset == 0)
            continue;
        // Any bad name clears the whole list, so a failed chunk leaves no features.
        if (offset >= size || memchr(g_load.wad.image + offset, 0, size - offset) == nullptr) {
            g_load.features.clear();
            return CodeLoad_Fail("Feature name %u (file offset %u) does not lie inside the file", i, offset);
        }
        g_load.features[i] = reinterpret_cast<const char*>(g_load.wad.image + offset);
    }
    return true;
}

bool ReadTexturePages(const WadChunk& chunk)
{
    uint32_t count = 0;
    if (!CountedList(chunk, "texture-page offsets", &count))
        return false;
    // Keeps the whole payload, count word included, for Runner_TexturePages.
    g_load.pages = chunk.payload;
    g_load.pagesSize = chunk.size;
    return true;
}

bool ReadCode(const WadChunk& chunk)
{
    // Code_Load reads in the header pass, and PrepareCode builds the entries in the chunk pass.
    return NeedHeader(chunk) && Code_Load(g_load.code, chunk.payload, chunk.size);
}

bool ReadVariables(const WadChunk& chunk)
{
    g_pConsole->Output("VARI_Load()\n");
    return NeedHeader(chunk) && VARI_Load(g_load.code, chunk.payload, chunk.size);
}

bool PrepareCode(const WadChunk& chunk)
{
    return Code_PrepareEntries(g_load.code, chunk.payload, chunk.size);
}

bool LinkFunctions(const WadChunk& chunk)
{
    return FUNC_Load(g_load.code, chunk.payload, chunk.size);
}

bool ReadScripts(const WadChunk& chunk)
{
    if (!ReadScriptChunk(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size))
        return CodeLoad_Fail("%s", Script_LoadError());
    return true;
}

bool ReadObjects(const WadChunk& chunk)
{
    // Set before the objects are read, so they are built with the model this file's header chose.
    g_WorldLayerModel = g_load.header.layered;
    return NeedHeader(chunk) && Object_Load(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size,
                                            g_load.header.version, g_load.header.optionWord);
}

bool ReadPages(const WadChunk& chunk)
{
    if (!ReadTexturePages(chunk))
        return false;
    // CodeLoad_Fail returns false, so a failed TPAG_Load still fails the chunk, now with the
    // texture module's message.
    return TPAG_Load(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size) ||
           CodeLoad_Fail("%s", Texture_LoadError());
}

// Sprite frames must be entries of the TPAG chunk, which files may place
// after SPRT: the entry table is read first when it has not been yet.
bool EnsurePages()
{
    // Scans the whole file from its first chunk and reads every non-empty TPAG chunk. A record
    // that runs past the end just ends the scan, since the main loop reports it.
    if (g_load.pages == nullptr) {
        size_t offset = 8;
        WadChunk pages;
        bool cutOff = false;
        while (g_load.wad.NextChunk(&offset, &pages, &cutOff))
            if (pages.tag == WadTag("TPAG") && pages.size != 0 && !ReadPages(pages))
                return false;
    }
    return true;
}

bool ReadSprites(const WadChunk& chunk)
{
    if (!EnsurePages())
        return false;
    const bool ok = ReadSpriteChunk(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size,
                                    g_load.header.layered, [](const uint8_t* at) {
                                        return TPageEntry_IsKnown(reinterpret_cast<const TPageEntry*>(at));
                                    });
    return ok || CodeLoad_Fail("%s", Sprite_LoadError());
}

// Background images are TPAG entries: the entry table is read first when it
// has not been yet (as for sprites).
bool ReadBackgrounds(const WadChunk& chunk)
{
    if (!EnsurePages())
        return false;
    const bool ok = Background_Load(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size,
                                    g_load.header.layered, [](const uint8_t* at) {
                                        return TPageEntry_IsKnown(reinterpret_cast<const TPageEntry*>(at));
                                    });
    return ok || CodeLoad_Fail("%s", Background_LoadError());
}

bool ReadFonts(const WadChunk& chunk)
{
    // Fonts need both the header's version and the page table.
    if (!NeedHeader(chunk) || !EnsurePages())
        return false;
    const bool ok = Font_Load(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size, g_load.header.version,
                              [](const uint8_t* at) {
                                  return TPageEntry_IsKnown(reinterpret_cast<const TPageEntry*>(at));
                              });
    return ok || CodeLoad_Fail("%s", Font_LoadError());
}

bool ReadTextures(const WadChunk& chunk)
{
    return TXTR_Load(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size) ||
           CodeLoad_Fail("%s", Texture_LoadError());
}

bool ReadTextureGroups(const WadChunk& chunk)
{
    return TGIN_Load(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size) ||
           CodeLoad_Fail("The TGIN chunk of %u bytes cannot be read", chunk.size);
}

bool ReadEmbeddedImages(const WadChunk& chunk)
{
    if (!EMBI_Load(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size))
        return CodeLoad_Fail("The EMBI chunk of %u bytes cannot be read", chunk.size);
    // Particle shapes drawn from images of the game's own, where it has them.
    ParticleShapes_FindEmbedded();
    return true;
}

bool ReadRooms(const WadChunk& chunk)
{
    return NeedHeader(chunk) && Room_Load(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size,
                                          g_load.header.version, g_load.header.layered);
}

bool ReadPaths(const WadChunk& chunk)
{
    return Path_Load(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size);
}

bool ReadTimelines(const WadChunk& chunk)
{
    return Sequence_ReadTimelineChunk(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size);
}

bool ReadAnimCurves(const WadChunk& chunk)
{
    // Only the first ACRV chunk is read, whether it was reached through ReadSequences or in file
    // order; later ones return true without being read.
    if (g_load.curvesRead)
        return true;
    g_load.curvesRead = true;
    return Sequence_ReadAnimCurveChunk(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size);
}

// Sequence keys name ACRV curves by registry slot, so the curves are read
// first whatever the chunk order (the first ACRV chunk counts).
bool ReadSequences(const WadChunk& chunk)
{
    size_t offset = 8;
    WadChunk other;
    bool cutOff = false;
    // The scan stops as soon as curves have been read, so an ACRV placed before SEQN has already
    // been taken in file order and this loop does nothing.
    while (!g_load.curvesRead && g_load.wad.NextChunk(&offset, &other, &cutOff)) {
        if (other.tag == WadTag("ACRV") && other.size != 0 && !ReadAnimCurves(other))
            return false;
    }
    return Sequence_ReadSequenceChunk(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size);
}

bool ReadShaders(const WadChunk& chunk)
{
    const char* error = nullptr;
    return Shader_ReadChunk(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size, &error) ||
           CodeLoad_Fail("%s", error);
}

bool ReadEffectDefs(const WadChunk& chunk)
{
    return Effects_ReadChunk(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size) ||
           CodeLoad_Fail("%s", Effects_LoadError());
}

bool ReadTags(const WadChunk& chunk)
{
    return Sequence_ReadTagsChunk(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size);
}

// Packages are read in the header pass and their libraries bound right
// after, so the code's calls by name resolve against them.
bool ReadExtensions(const WadChunk& chunk)
{
    if (!EXTN_Load(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size))
        return false;
    // Binding right after the packages are read lets FUNC, which is linked in the chunk pass,
    // resolve calls by name against them.
    Extension_BindLibraries();
    return true;
}

bool ReadOptions(const WadChunk& chunk)
{
    return NeedHeader(chunk) &&
           Option_Load(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size, g_load.header.version);
}

bool ReadSounds(const WadChunk& chunk)
{
    return Audio_Load(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size);
}

bool ReadAudioData(const WadChunk& chunk)
{
    return Audio_WAVs(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size, 0);
}

// The groups are read only when sound is on; without them every sound is in
// group 0.
bool ReadAudioGroups(const WadChunk& chunk)
{
    // Returning true keeps the load going with sound off or unavailable.
    if (!g_KilnSettings.audioAllowed || !Audio_Enabled())
        return true;
    return AudioGroup_Load(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size);
}

bool NineSlice(const WadChunk&)
{
    // The chunk is accepted but not read.
    g_pConsole->Output("Nine-slice resource type not handled yet\n");
    return true;
}

bool Skip(const WadChunk&)
{
    return true;
}

// The seam of every chunk whose module is not built yet: the payload stays
// in the image and is found by tag (Runner_KeptChunk) when the module comes.
bool Keep(const WadChunk& chunk)
{
    // Only the tag, pointer and size are kept; the bytes stay in the image.
    g_load.kept.push_back({chunk.tag, chunk.payload, chunk.size});
    return true;
}

// The chunk table: tag, header-pass reader, chunk-pass reader. A module that
// comes replaces Keep on its row with its reader.
const RunnerChunkRow kChunkTable[] = {
    {WadTag("GEN8"), ReadHeader, ReadHeaderAgain},
    {WadTag("GEN7"), ReadHeader, nullptr},
    {WadTag("GENL"), ReadHeader, nullptr},
    {WadTag("CODE"), ReadCode, PrepareCode},
    {WadTag("STRG"), ReadStrings, Skip},
    {WadTag("VARI"), ReadVariables, Skip},
    {WadTag("EXTN"), ReadExtensions, Skip},
    {WadTag("GLOB"), nullptr, ReadGlobals},
    {WadTag("KLEN"), nullptr, ReadGameEnd},
    {WadTag("FEAT"), nullptr, ReadFeatures},
    {WadTag("TPAG"), nullptr, ReadPages},
    {WadTag("TXTR"), nullptr, ReadTextures},
    {WadTag("FUNC"), nullptr, LinkFunctions},
    {WadTag("SCPT"), nullptr, ReadScripts},
    {WadTag("BGND"), nullptr, ReadBackgrounds},
    {WadTag("SPRT"), nullptr, ReadSprites},
    {WadTag("FONT"), nullptr, ReadFonts},
    {WadTag("FEDS"), nullptr, ReadEffectDefs},
    {WadTag("PATH"), nullptr, ReadPaths},
    {WadTag("OBJT"), nullptr, ReadObjects},
    {WadTag("OPTN"), nullptr, ReadOptions},
    {WadTag("ROOM"), nullptr, ReadRooms},
    {WadTag("TGIN"), nullptr, ReadTextureGroups},
    {WadTag("EMBI"), nullptr, ReadEmbeddedImages},
    {WadTag("SHDR"), nullptr, ReadShaders},
    {WadTag("LANG"), nullptr, Keep},  // languages
    {WadTag("TMLN"), nullptr, ReadTimelines},
    {WadTag("SEQN"), nullptr, ReadSequences},
    {WadTag("TAGS"), nullptr, ReadTags},
    {WadTag("ACRV"), nullptr, ReadAnimCurves},
    {WadTag("SOND"), nullptr, ReadSounds},
    {WadTag("AUDO"), nullptr, ReadAudioData},
    {WadTag("AGRP"), nullptr, ReadAudioGroups},
    {WadTag("NINE"), nullptr, NineSlice},
    {WadTag("DAFL"), nullptr, Skip},
    {WadTag("HELP"), nullptr, Skip},
    {WadTag("RASP"), nullptr, Skip},
    {WadTag("PSPS"), nullptr, Skip},
    {WadTag("STAT"), nullptr, Skip},
};

// A linear search that returns the first row with the tag, or null.
const RunnerChunkRow* FindRow(uint32_t tag)
{
    for (const RunnerChunkRow& row : kChunkTable)
        if (row.tag == tag)
            return &row;
    return nullptr;
}

bool DispatchChunk(const WadChunk& chunk)
{
    const RunnerChunkRow* row = FindRow(chunk.tag);
    // Unknown tags and header-only rows, such as GEN7, GENL and CODE-less rows, are logged as
    // unknown and skipped rather than failing the load.
    if (row == nullptr || row->chunks == nullptr) {
        g_pConsole->Output("unknown Chunk %s:%d\n", TagText(chunk.tag).text, static_cast<int32_t>(chunk.tag));
        return true;
    }
    return row->chunks(chunk);
}

RunnerOptions g_options;

} // namespace

// ---- the container ---------------------------------------------------------------------------

bool WadFile::HasMagic() const
{
    return image != nullptr && size >= 4 && (memcmp(image, "FORM", 4) == 0 || memcmp(image, "MROF", 4) == 0);
}

uint32_t WadFile::SizeField() const
{
    return image != nullptr && size >= 8 ? Bytes_LoadU32(image + 4) : 0;
}

// Returns false with cutOff clear at the end of the file. When the header or payload would run
// past the end, it returns false with cutOff set and leaves offset on that record. Otherwise it
// fills the chunk and moves offset past it.
bool WadFile::NextChunk(size_t* offset, WadChunk* chunk, bool* cutOff) const
{
    *cutOff = false;
    const size_t at = *offset;
    if (image == nullptr || at >= size)
        return false;
    if (size - at < 8) {
        *cutOff = true;
        return false;
    }
    const uint32_t payloadSize = Bytes_LoadU32(image + at + 4);
    // Compares the payload size with what is left, so a size near 4 GiB cannot wrap the sum.
    if (size - at - 8 < payloadSize) {
        *cutOff = true;
        return false;
    }
    chunk->tag = Bytes_LoadU32(image + at);
    chunk->size = payloadSize;
    chunk->payload = image + at + 8;
    chunk->offset = at;
    *offset = at + 8 + payloadSize;
    return true;
}

const WadHeader& Runner_Header()
{
    return g_load.header;
}

// ---- the header pass -------------------------------------------------------------------------

bool Game_LoadHeader(uint8_t* image, size_t size)
{
    // Ownership survives the reset only when the very same image is loaded again.
    const bool owns = g_load.ownsImage && g_load.wad.image == image;
    g_load = RunnerLoadState{};
    g_load.ownsImage = owns;
    g_load.wad.image = image;
    g_load.wad.size = size;
    g_load.code.data = image;
    g_load.code.size = size;
    const WadFile& wad = g_load.wad;
    if (image == nullptr || size < 8 || !wad.HasMagic())
        return CodeLoad_Fail("Not a game data file: it does not start with \"FORM\" and its size");
    // A size mismatch is raised as a runtime error rather than through CodeLoad_Fail. For a
    // 1000-byte file the field must be 992.
    if (uint64_t(wad.SizeField()) + 8 != size) {
        RaiseRuntimeError("Error attempting to load wad file with unexpected size %d szFORM %d\n",
                          static_cast<int>(size), static_cast<int>(wad.SizeField()));
        return false;
    }

    size_t offset = 8;
    WadChunk chunk;
    bool cutOff = false;
    while (wad.NextChunk(&offset, &chunk, &cutOff)) {
        // Empty chunks are passed over in this pass, and the chunk pass logs them but does not
        // dispatch them.
        if (chunk.size == 0)
            continue;
        const RunnerChunkRow* row = FindRow(chunk.tag);
        // Tags with no row, or with no header reader, pass unread.
        const bool ok = row == nullptr || row->header == nullptr || row->header(chunk);
        if (!ok)
            return false;
    }
    // The loop ended on a record that did not fit, not at the end of the file.
    if (cutOff)
        return CutOff(wad, offset);
    return true;
}

// ---- the chunk pass --------------------------------------------------------------------------

bool Game_LoadChunks(uint8_t* image, size_t size)
{
    g_pConsole->Output("initialise everything! %p, %u\n", static_cast<void*>(image), static_cast<unsigned>(size));
    // Both passes must see the same bytes, since the header pass left pointers into them in
    // g_load.
    if (image == nullptr || image != g_load.wad.image || size != g_load.wad.size)
        return CodeLoad_Fail("The chunk pass was given another game data file than the header pass");
    const WadFile& wad = g_load.wad;
    // Clears only what the chunk pass fills. The header, strings, code and globals from the header
    // pass are kept.
    g_load.kept.clear();
    g_load.curvesRead = false;
    g_load.features.clear();
    g_load.endList = nullptr;
    g_load.endCount = 0;
    g_load.pages = nullptr;
    g_load.pagesSize = 0;

    Script_Init();
    Font_Init();
    Background_Init();
    // Before the sequence player's drawer, which hands other kinds on to it.
    LayerDraw_InstallHooks();
    Sprite_Init();
    Object_Init();
    Option_Init();
    Path_Free();
    Room_Init();
    // The global objects are created for the larger of the two counts.
    const int32_t globals = g_VariGlobalCount > VARI_InstanceCount() ? g_VariGlobalCount : VARI_InstanceCount();
    GC_CreateGlobalObjects(static_cast<uint32_t>(globals));
    if (g_RunnerStartCollectorThread)
        GC_StartThread();
    Sequence_LoadInit();

    // A file whose size field disagrees with its size is not read at all.
    bool ok = uint64_t(wad.SizeField()) + 8 == size;
    if (!ok)
        ok = CodeLoad_Fail("The game data file's size field says %u bytes, the file has %zu",
                           wad.SizeField() + 8u, size);
    if (ok) {
        size_t offset = 8;
        WadChunk chunk;
        bool cutOff = false;
        // Stops at the first reader that fails; the rest of the file is not read.
        while (ok && wad.NextChunk(&offset, &chunk, &cutOff)) {
            g_pConsole->Output("Process Chunk: %s   %u  (%4.2fMB)\n", TagText(chunk.tag).text, chunk.size,
                               static_cast<double>(chunk.size) / 1048576.0);
            if (chunk.size != 0)
                ok = DispatchChunk(chunk);
        }
        if (ok && cutOff)
            ok = CutOff(wad, offset);
    }
    // Entries are verified only after a fully successful read.
    ok = ok && Code_VerifyEntries();
    // Loading ends for the collector whether or not the read succeeded.
    GC_EndLoading();
    if (ok)
        g_ScriptHooks.globalScripts = Runner_GlobalScripts;
    return ok;
}

// ---- unloading -------------------------------------------------------------------------------

void Runner_SetGameImage(uint8_t* image, size_t size)
{
    // An owned previous image is freed unless it is the same block. Any non-null image passed here
    // becomes owned.
    if (g_load.ownsImage && g_load.wad.image != image)
        KILN_FREE(g_load.wad.image);
    g_load.wad.image = image;
    g_load.wad.size = size;
    g_load.ownsImage = image != nullptr;
}

void Runner_UnloadGame()
{
    Containers_EndGame();
    // The shader entries point into the image.
    Shader_FreeAll();
    if (g_load.ownsImage)
        KILN_FREE(g_load.wad.image);
    // Reset after the free, so ownsImage and every pointer into the image go together.
    g_load = RunnerLoadState{};
    Sequence_UnloadGame();
    // Effect definitions came from this game's data and its scripts: a game
    // loaded next in the same process starts without them.
    Effects_ClearDefinitions();
    TextureChunks_Reset();
    TextureGroups_Reset();
    DebugInfo_Unload();
    CodeLoad_Reset();
    Extension_Reset();
    // A hook is cleared only while it still points at this file's function, so a hook someone else
    // installed stays.
    if (g_VMHooks.stringText == Runner_StringText)
        g_VMHooks.stringText = nullptr;
    // The shared copies of the game's strings go with them.
    VM_ReleaseSharedStrings();
    if (g_VMListingHooks.stringText == Runner_StringText)
        g_VMListingHooks.stringText = nullptr;
    if (g_ScriptHooks.globalScripts == Runner_GlobalScripts)
        g_ScriptHooks.globalScripts = nullptr;
}

// ---- lookups ---------------------------------------------------------------------------------

int32_t Runner_StringCount()
{
    return g_load.stringCount;
}

const char* Runner_StringText(int32_t index)
{
    return StringAt(index);
}

int32_t Runner_GlobalScripts(const uint8_t** list)
{
    if (list != nullptr)
        *list = g_load.globalList;
    // The list is the GLOB word array in the image; it is null with a count of 0 until a GLOB
    // chunk is read.
    return g_load.globalCount;
}

int32_t Runner_GameEndScripts(const uint8_t** list)
{
    if (list != nullptr)
        *list = g_load.endList;
    return g_load.endCount;
}

int32_t Runner_FeatureCount()
{
    return static_cast<int32_t>(g_load.features.size());
}

const char* Runner_Feature(int32_t index)
{
    return index >= 0 && index < Runner_FeatureCount() ? g_load.features[size_t(index)] : nullptr;
}

bool Runner_FeatureFind(const char* name)
{
    for (const char* feature : g_load.features)
        if (feature != nullptr && name != nullptr && strcmp(feature, name) == 0)
            return true;
    return false;
}

const uint8_t* Runner_TexturePages(uint32_t* size)
{
    if (size != nullptr)
        *size = g_load.pagesSize;
    return g_load.pages;
}

const uint8_t* Runner_KeptChunk(uint32_t tag, uint32_t* size)
{
    // The first kept chunk with the tag, in file order, wins.
    for (const RunnerLoadState::Kept& k : g_load.kept) {
        if (k.tag == tag) {
            if (size != nullptr)
                *size = k.size;
            return k.payload;
        }
    }
    if (size != nullptr)
        *size = 0;
    return nullptr;
}

int32_t Runner_KeptChunkCount()
{
    return static_cast<int32_t>(g_load.kept.size());
}

uint32_t Runner_KeptChunkTag(int32_t index)
{
    // An index out of range gives tag 0.
    return index >= 0 && index < Runner_KeptChunkCount() ? g_load.kept[size_t(index)].tag : 0;
}

const RunnerChunkRow* Runner_ChunkTable(int32_t* count)
{
    *count = static_cast<int32_t>(sizeof(kChunkTable) / sizeof(kChunkTable[0]));
    return kChunkTable;
}

uint32_t WadHeader_RoomCountOffset(uint8_t v)
{
    // Version 11 has its room count at 112, and version 14 and beyond at 128.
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

// ---- the save area's name -----------------------------------------------------------------------

bool Runner_ProjectNameIsSafe(const char* name)
{
    // A leading dot would name "." or ".." (the save area would be the
    // configuration folder itself, or home) or a hidden folder such as
    // ".config".
    if (name == nullptr || name[0] == '\0' || name[0] == '.' || strstr(name, "..") != nullptr)
        return false;
    // After the checks above, the name must still hold something other than dots and blanks. "My
    // Game" passes, while " " and ". ." fail.
    bool onlyDotsAndBlanks = true;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        // Any path separator, control byte or DEL rejects the name.
        if (*p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7F)
            return false;
        if (*p != '.' && *p != ' ')
            onlyDotsAndBlanks = false;
    }
    return !onlyDotsAndBlanks;
}

// ---- "options.ini" ----------------------------------------------------------------------------

bool RunnerOptions_Bool(const char* value, bool fallback)
{
    if (value == nullptr)
        return fallback;
    if (strcmp(value, "True") == 0)
        return true;
    if (strcmp(value, "False") == 0)
        return false;
    // Other text goes through atoi: "1" and "2x" are true, while "yes" and "" are false.
    return atoi(value) != 0;
}

void RunnerOptions_Read(IniFile& ini, RunnerOptions* o)
{
    if (const char* name = ini.ReadString("Linux", "DisplayName", nullptr)) {
        o->displayName = name;
        o->hasDisplayName = true;
        g_pConsole->Output("INI DisplayName=%s\n", name);
    }
    // "any section": the first section that has the key.
    for (IniSection* section = ini.sections; section != nullptr; section = section->next) {
        // The first section holding PreGraphicsInitFile wins. Its argument comes from that same
        // section if it is there, and otherwise from the first section that has one.
        if (o->preGraphicsFile.empty())
            if (const char* file = ini.ReadString(section->name, "PreGraphicsInitFile", nullptr)) {
                o->preGraphicsFile = file;
                const char* arg = ini.ReadString(section->name, "PreGraphicsInitArg", nullptr);
                if (arg == nullptr)
                    for (IniSection* other = ini.sections; other != nullptr && arg == nullptr; other = other->next)
                        arg = ini.ReadString(other->name, "PreGraphicsInitArg", nullptr);
                o->preGraphicsArg = arg != nullptr ? arg : "";
            }
    }
    static const char* const kOrient[4] = {"OrientLandscape", "OrientLandscapeFlipped", "OrientPortrait",
                                           "OrientPortraitFlipped"};
    // Each orientation keeps its default unless the key is present.
    for (int i = 0; i < 4; ++i)
        o->orient[i] = RunnerOptions_Bool(ini.ReadString("Linux", kOrient[i], nullptr), o->orient[i]);
    o->debug = ini.ReadInt("Linux", "Debug", o->debug);
    // Debug mode also installs the physics assert handler.
    if (o->debug != 0)
        Physics_InstallAssertHandler();
    o->trace = ini.ReadInt("Linux", "Trace", o->trace);
    o->newDebugger = ini.ReadInt("Linux", "NewDebugger", o->newDebugger);
    if (const char* ip = ini.ReadString("Linux", "debugIP", nullptr)) {
        const std::string value = ip;
        // Splits at the last colon. The text before it is the host, and the text after it goes
        // through atoi into the port, which also turns newDebugger on. Without a colon the whole
        // value is the host and the port keeps its default.
        const size_t colon = value.rfind(':');
        if (colon == std::string::npos) {
            o->debugHost = value;
        } else {
            o->debugHost = value.substr(0, colon);
            o->debugPort = atoi(value.c_str() + colon + 1);
            o->newDebugger = 1;
        }
        g_pConsole->Output("debugIP=%s Port=%d\n", o->debugHost.c_str(), o->debugPort);
    }
    // Never printed: it lets the holder in from off the loopback interface.
    o->debugToken = Debug_ParseToken(ini.ReadString("Linux", "debugToken", nullptr));
    // Read from the IPAD_OPTIONS section, not from Linux.
    o->clickOnTap = RunnerOptions_Bool(ini.ReadString("IPAD_OPTIONS", "CLICK_ON_TAP", nullptr), o->clickOnTap);
}

bool RunnerOptions_Load(const char* iniPath, RunnerOptions* options)
{
    *options = RunnerOptions{};
    int64_t size = 0;
    uint8_t* text = iniPath != nullptr ? ReadWholeFile(iniPath, &size) : nullptr;
    if (text == nullptr)
        return false;
    g_pConsole->Output("INIFile %s Exists, loading....\n", iniPath);
    IniFile ini;
    ini.Init();
    const bool parsed = ini.OpenFromString(reinterpret_cast<const char*>(text));
    KILN_FREE(text);
    if (parsed) {
        // The input module's own options first, then the runner's keys.
        IO_ReadOptions(&ini);
        RunnerOptions_Read(ini, options);
    }
    ini.Destroy();
    // Applied even when parsing failed, in which case debug and trace keep their defaults of 0.
    if (options->debug != 0) {
        g_KilnSettings.debug = true;
        g_KilnSettings.debugOverlay = 2;
    }
    if (options->trace != 0)
        TraceEnabled = 1;
    if (!options->preGraphicsFile.empty()) {
        if (g_RunnerPreGraphicsInit != nullptr)
            g_RunnerPreGraphicsInit(options->preGraphicsFile.c_str(), options->preGraphicsArg.c_str());
        else
            g_pConsole->Output("PreGraphicsInitFile %s: no native loader yet\n", options->preGraphicsFile.c_str());
    }
    g_options = *options;
    // The parse result is returned, yet the options are stored either way once the file was read.
    return parsed;
}

const RunnerOptions& Runner_Options()
{
    return g_options;
}
