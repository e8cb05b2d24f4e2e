#include "shell/Runner_Load.h"

#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "foundation/Support_Console.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_GCThread.h"
#include "shell/Runner_Builtins.h"
#include "shell/Runner_DebugInfo.h"
#include "vm/Code_Load.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_VariableAccess.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Instruction.h"

bool g_RunnerStartCollectorThread = true;

namespace {

// The smallest header chunk that holds every field read here.
constexpr uint32_t kHeaderMinSize = 48;

struct RunnerLoadState {
    WadFile wad;
    bool ownsImage = false;
    WadHeader header;
    CodeLoadFile code;            // the image and its format generation
    const uint8_t* strings = nullptr;  // STRG: the offsets after the count
    int32_t stringCount = 0;
    const uint8_t* globalList = nullptr;  // GLOB: the indices after the count
    int32_t globalCount = 0;
};
RunnerLoadState g_load;

// A tag as printable text for the log (a damaged file may hold any bytes).
struct TagText {
    char text[5];
    explicit TagText(uint32_t tag)
    {
        for (int i = 0; i < 4; ++i) {
            const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
            text[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
        }
        text[4] = 0;
    }
};

bool IsHeaderTag(uint32_t tag)
{
    return tag == WadTag("GEN8") || tag == WadTag("GEN7") || tag == WadTag("GENL");
}

// The record of string entry i, when it lies inside the image: {u32 length,
// text, 0}. Null otherwise.
const char* StringAt(int32_t index)
{
    if (g_load.strings == nullptr || index < 0 || index >= g_load.stringCount)
        return nullptr;
    const uint32_t offset = Bytes_LoadU32(g_load.strings + 4 * size_t(index));
    const size_t size = g_load.wad.size;
    if (offset > size || size - offset < 4)
        return nullptr;
    const uint32_t length = Bytes_LoadU32(g_load.wad.image + offset);
    if (size - offset - 4 <= length || g_load.wad.image[offset + 4 + size_t(length)] != 0)
        return nullptr;
    return reinterpret_cast<const char*>(g_load.wad.image + offset + 4);
}

bool CutOff(const WadFile& wad, size_t offset)
{
    return CodeLoad_Fail("The chunk record at file offset %zu runs past the end of the file (%zu bytes)", offset,
                         wad.size);
}

bool ReadHeader(const WadChunk& chunk)
{
    g_pConsole->Output("Get Header Information\n");
    if (chunk.size < kHeaderMinSize)
        return CodeLoad_Fail("The header chunk of %u bytes is too short (%u bytes at least)", chunk.size,
                             kHeaderMinSize);
    WadHeader& h = g_load.header;
    h.payload = chunk.payload;
    h.size = chunk.size;
    h.debugOff = chunk.payload[0];
    h.version = chunk.payload[1];
    h.gameId = Bytes_LoadU32(chunk.payload + 20);
    h.majorVersion = Bytes_LoadU32(chunk.payload + 44);
    g_load.code.newFormat = h.version > CODE_NEWER_FORMAT_VERSION;
    g_VMBreakpointConditions = h.majorVersion > 1;
    g_pConsole->Output("InitKSLFunctions\n");
    RegisterAllFunctions();
    return true;
}

bool ReadStrings(const WadChunk& chunk)
{
    g_pConsole->Output("ID_STRG\n");
    if (chunk.size < 4)
        return CodeLoad_Fail("The STRG chunk of %u bytes has no entry count", chunk.size);
    const uint32_t count = Bytes_LoadU32(chunk.payload);
    if (count > (chunk.size - 4) / 4)
        return CodeLoad_Fail("The STRG chunk of %u bytes cannot hold the offsets of %u strings", chunk.size, count);
    g_load.strings = chunk.payload + 4;
    g_load.stringCount = static_cast<int32_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (StringAt(static_cast<int32_t>(i)) == nullptr) {
            const uint32_t offset = Bytes_LoadU32(g_load.strings + 4 * size_t(i));
            g_load.strings = nullptr;
            g_load.stringCount = 0;
            return CodeLoad_Fail("String %u (file offset %u) does not lie inside the file", i, offset);
        }
    }
    g_VMHooks.stringText = Runner_StringText;
    g_VMListingHooks.stringText = Runner_StringText;
    return true;
}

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

// Chunks whose readers belong to modules that read them in the chunk pass;
// until those exist the pass steps over them.
bool IsKnownChunk(uint32_t tag)
{
    static const char* const kKnown[] = {"GEN8", "STRG", "VARI", "EXTN", "KLEN", "FEAT", "TPAG", "TXTR", "BGND",
                                         "SPRT", "FONT", "FEDS", "PATH", "OBJT", "OPTN", "ROOM", "TGIN", "EMBI",
                                         "SHDR", "LANG", "TMLN", "SEQN", "TAGS", "ACRV", "SOND", "AUDO", "AGRP",
                                         "DAFL", "HELP", "RASP", "PSPS", "STAT"};
    for (const char* known : kKnown) {
        uint32_t t;
        memcpy(&t, known, 4);
        if (t == tag)
            return true;
    }
    return false;
}

bool DispatchChunk(const WadChunk& chunk)
{
    const uint32_t tag = chunk.tag;
    if (tag == WadTag("CODE"))
        return Code_PrepareEntries(g_load.code, chunk.payload, chunk.size);
    if (tag == WadTag("FUNC"))
        return FUNC_Load(g_load.code, chunk.payload, chunk.size);
    if (tag == WadTag("SCPT")) {
        if (!ReadScriptChunk(chunk.payload, chunk.size, g_load.wad.image, g_load.wad.size))
            return CodeLoad_Fail("%s", Script_LoadError());
        return true;
    }
    if (tag == WadTag("GLOB"))
        return ReadGlobals(chunk);
    if (tag == WadTag("NINE")) {
        g_pConsole->Output("Nine-slice resource type not handled yet\n");
        return true;
    }
    if (!IsKnownChunk(tag))
        g_pConsole->Output("unknown Chunk %s:%d\n", TagText(tag).text, static_cast<int32_t>(tag));
    return true;
}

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
    if (uint64_t(wad.SizeField()) + 8 != size) {
        RaiseRuntimeError("Error attempting to load wad file with unexpected size %d szFORM %d\n",
                          static_cast<int>(size), static_cast<int>(wad.SizeField()));
        return false;
    }

    size_t offset = 8;
    WadChunk chunk;
    bool cutOff = false;
    while (wad.NextChunk(&offset, &chunk, &cutOff)) {
        if (chunk.size == 0)
            continue;
        bool ok = true;
        if (IsHeaderTag(chunk.tag)) {
            ok = ReadHeader(chunk);
        } else if (chunk.tag == WadTag("CODE")) {
            ok = NeedHeader(chunk) && Code_Load(g_load.code, chunk.payload, chunk.size);
        } else if (chunk.tag == WadTag("STRG")) {
            ok = ReadStrings(chunk);
        } else if (chunk.tag == WadTag("VARI")) {
            g_pConsole->Output("VARI_Load()\n");
            ok = NeedHeader(chunk) && VARI_Load(g_load.code, chunk.payload, chunk.size);
        }
        if (!ok)
            return false;
    }
    if (cutOff)
        return CutOff(wad, offset);
    return true;
}

// ---- the chunk pass --------------------------------------------------------------------------

bool Game_LoadChunks(uint8_t* image, size_t size)
{
    g_pConsole->Output("initialise everything! %p, %u\n", static_cast<void*>(image), static_cast<unsigned>(size));
    if (image == nullptr || image != g_load.wad.image || size != g_load.wad.size)
        return CodeLoad_Fail("The chunk pass was given another game data file than the header pass");
    const WadFile& wad = g_load.wad;

    Script_Init();
    const int32_t globals = g_VariGlobalCount > VARI_InstanceCount() ? g_VariGlobalCount : VARI_InstanceCount();
    GC_CreateGlobalObjects(static_cast<uint32_t>(globals));
    if (g_RunnerStartCollectorThread)
        GC_StartThread();

    bool ok = true;
    if (uint64_t(wad.SizeField()) + 8 == size) {
        size_t offset = 8;
        WadChunk chunk;
        bool cutOff = false;
        while (ok && wad.NextChunk(&offset, &chunk, &cutOff)) {
            g_pConsole->Output("Process Chunk: %s   %u  (%4.2fMB)\n", TagText(chunk.tag).text, chunk.size,
                               static_cast<double>(chunk.size) / 1048576.0);
            if (chunk.size != 0)
                ok = DispatchChunk(chunk);
        }
        if (ok && cutOff)
            ok = CutOff(wad, offset);
    }
    ok = ok && Code_VerifyEntries();
    GC_EndLoading();
    if (ok)
        g_ScriptHooks.globalScripts = Runner_GlobalScripts;
    return ok;
}

// ---- unloading -------------------------------------------------------------------------------

void Runner_SetGameImage(uint8_t* image, size_t size)
{
    if (g_load.ownsImage && g_load.wad.image != image)
        KILN_FREE(g_load.wad.image);
    g_load.wad.image = image;
    g_load.wad.size = size;
    g_load.ownsImage = image != nullptr;
}

void Runner_UnloadGame()
{
    if (g_load.ownsImage)
        KILN_FREE(g_load.wad.image);
    g_load = RunnerLoadState{};
    DebugInfo_Unload();
    CodeLoad_Reset();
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
    return g_load.globalCount;
}
