/*
 * Reads the ROOM chunk of a loaded file image into room definitions and keeps the tables the
 * runner looks rooms up in: definitions and their names share one index, the play order comes from
 * the header chunk, and runtime rooms have a table of their own. Room_ReadOrder takes the order,
 * last ids and game speed from the header. Room_Load then walks the chunk's offsets and hands each
 * room to Room_LoadEntry. Room_LoadEntry checks the whole entry first and only then clears and
 * fills the room, patching instance records in place and loading layers and sequences. Room_End
 * frees all of it, and Room_Init starts by calling it.
 */
#include "world/Room_Main.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "vm/Code_Load.h"
#include "script/Code_Object.h"
#include "vm/Code_Main_Entries.h"
#include "world/Instance_Class.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/Room_Seams.h"

int32_t RoomLastTileId = 10000000;
float RoomGameSpeed = 0;

std::vector<CRoom*> RoomDefinitions;
std::vector<CRoom*> RoomRuntimes;

namespace {

std::vector<CRoom*>& g_rooms = RoomDefinitions;
// Indexed like g_rooms. An entry is set only after its room loaded.
std::vector<char*> g_names;      // owned copies; null for a hole
// Room indices in play order, read from the header chunk by Room_ReadOrder.
std::vector<int32_t> g_order;
std::vector<CRoom*>& g_runtime = RoomRuntimes;
std::vector<CCode*> g_creationCodes;  // made by the reader, freed at the end
int32_t g_lastInstanceId = 0;

// Offsets in a ROOM entry.
constexpr size_t kEntryBase = 56;     // every format
// The required entry size grows with the format. An entry version of 2 or more raises it to at
// least 92 bytes even when the format is below 6.
constexpr size_t kEntryPhysics = 88;  // format 6 and later
constexpr size_t kEntryLayers = 92;   // entry version 2
constexpr size_t kEntrySequences = 96;
// Background and view lists longer than this are rejected, since each record fills the slot with
// its own list index.
constexpr uint32_t kMaxSlots = 8;
constexpr size_t kBackgroundRecord = 40;
constexpr size_t kViewRecord = 56;

char* Duplicate(const char* text)
{
    if (text == nullptr)
        return nullptr;
    const size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(KILN_ALLOC(n, false));
    memcpy(copy, text, n);
    return copy;
}

char* NewRoomName(size_t index)
{
    char text[32];
    // For example, index 3 gives "__newroom3".
    snprintf(text, sizeof text, "__newroom%zu", index);
    return Duplicate(text);
}

// The checks of the reader: every offset is from the file's first byte.
struct FileView {
    uint8_t* file;
    size_t size;
    // Compares offset with size first, so size - offset never wraps.
    bool Holds(uint32_t offset, size_t bytes) const { return offset <= size && size - offset >= bytes; }
    // A NUL-ended text inside the file; null when it is not.
    const char* Text(uint32_t offset) const
    {
        if (offset == 0 || offset >= size)
            return nullptr;
        const void* end = memchr(file + offset, 0, size - offset);
        return end != nullptr ? reinterpret_cast<const char*>(file + offset) : nullptr;
    }
    uint32_t U32(const uint8_t* p) const { return Bytes_LoadU32(p); }
};

// A list {u32 count, count u32 offsets}: false when it does not fit the
// file; each non-zero record offset must hold recordSize bytes.
bool CheckList(const FileView& f, uint32_t offset, size_t recordSize, uint32_t maxCount, uint32_t* count,
               const char** why)
{
    *count = 0;
    // Zero record offsets inside the list are allowed. They are holes that RecordAt returns as
    // null.
    if (offset == 0)
        return true;
    if (!f.Holds(offset, 4)) {
        *why = "a list offset lies outside the file";
        return false;
    }
    const uint32_t n = f.U32(f.file + offset);
    // The count is unsigned here, so a huge count fails this check instead of reading as negative.
    if (n > (f.size - offset - 4) / 4) {
        *why = "a list count runs past the end of the file";
        return false;
    }
    if (n > maxCount) {
        *why = "a list holds more records than the room has slots";
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t at = f.U32(f.file + offset + 4 + 4 * size_t(i));
        if (at != 0 && !f.Holds(at, recordSize)) {
            *why = "a record lies outside the file";
            return false;
        }
    }
    *count = n;
    return true;
}

uint8_t* RecordAt(const FileView& f, uint32_t list, uint32_t i)
{
    const uint32_t at = f.U32(f.file + list + 4 + 4 * size_t(i));
    return at != 0 ? f.file + at : nullptr;
}

int32_t I32(const uint8_t* p, size_t at)
{
    return static_cast<int32_t>(Bytes_LoadU32(p + at));
}

float F32(const uint8_t* p, size_t at)
{
    const uint32_t bits = Bytes_LoadU32(p + at);
    float v;
    memcpy(&v, &bits, 4);
    return v;
}

// A float of the file truncated toward zero to a whole number; a value no
// i32 holds (or NaN) becomes 0.
int32_t Truncate(float v)
{
    // NaN fails both comparisons and gives 0, and 2^31 itself is excluded. For example, -3.7
    // becomes -3.
    if (!(v > -2147483648.0f && v < 2147483648.0f))
        return 0;
    return static_cast<int32_t>(v);
}

bool CodeIndexValid(int32_t index)
{
    // -1 means no code. Without a loaded CODE chunk every index is accepted.
    return index == -1 || g_CodeChunk.file == nullptr || (index >= 0 && index < g_CodeChunk.count);
}

} // namespace

bool Room_LoadEntry(CRoom* room, uint8_t* entry, uint8_t* file, size_t fileSize, uint8_t version, bool layerModel,
                    int32_t index)
{
    const FileView f{file, fileSize};
    // The top 16 bits are the entry version, and the low bits are flags. For example, 0x00020005
    // is version 2 with views enabled and m_clearDisplayBuffer false.
    const uint32_t flags = f.U32(entry + 36);
    const int32_t entryVersion = static_cast<int32_t>(flags) >> 16;
    // The caller must pass an entry that lies inside file.
    const size_t entryOffset = size_t(entry - file);
    size_t needed = kEntryBase;
    if (version >= 6)
        needed = kEntryPhysics;
    if (entryVersion >= 2)
        needed = kEntryLayers;
    if (entryVersion >= 3)
        needed = kEntrySequences;
    if (!f.Holds(static_cast<uint32_t>(entryOffset), needed))
        return CodeLoad_Fail("Room %d: the entry of %zu bytes runs past the end of the file", index, needed);

    // Everything is checked before the room changes.
    const char* why = nullptr;
    const uint32_t nameAt = f.U32(entry), captionAt = f.U32(entry + 4);
    if ((nameAt != 0 && f.Text(nameAt) == nullptr) || (captionAt != 0 && f.Text(captionAt) == nullptr))
        return CodeLoad_Fail("Room %d: its name or caption does not lie inside the file", index);
    const int32_t creationCode = I32(entry, 32);
    if (!CodeIndexValid(creationCode))
        return CodeLoad_Fail("Room %d: creation code %d is not in the CODE chunk (%d entries)", index, creationCode,
                             g_CodeChunk.count);
    const uint32_t backgrounds = f.U32(entry + 40), views = f.U32(entry + 44), instances = f.U32(entry + 48),
                   tiles = f.U32(entry + 52);
    uint32_t nBackgrounds, nViews, nInstances, nTiles;
    if (!CheckList(f, backgrounds, kBackgroundRecord, kMaxSlots, &nBackgrounds, &why) ||
        !CheckList(f, views, kViewRecord, kMaxSlots, &nViews, &why) ||
        !CheckList(f, instances, ROOM_RECORD_SIZE, UINT32_MAX, &nInstances, &why) ||
        !CheckList(f, tiles, ROOM_RECORD_SIZE, UINT32_MAX, &nTiles, &why))
        return CodeLoad_Fail("Room %d: %s", index, why);
    for (uint32_t i = 0; i < nInstances; ++i) {
        const uint8_t* r = RecordAt(f, instances, i);
        // Both code indices, at 16 and 44, are checked here because they are rewritten later,
        // after the room has changed.
        if (r != nullptr && (!CodeIndexValid(I32(r, 16)) || !CodeIndexValid(I32(r, 44))))
            return CodeLoad_Fail("Room %d: instance record %u names code outside the CODE chunk", index, i);
    }
    uint32_t layerList = 0, sequenceList = 0, nSequences = 0;
    if (entryVersion >= 2) {
        layerList = f.U32(entry + 88);
        std::string layerError;
        // Checks the layer list without building it, so a bad list is found before the room is
        // cleared.
        if (layerList != 0 && !Room_CheckLayers(file, fileSize, layerList, &layerError))
            return CodeLoad_Fail("Room %d (%s): %s", index, nameAt != 0 ? f.Text(nameAt) : "", layerError.c_str());
    }
    if (entryVersion >= 3) {
        sequenceList = f.U32(entry + 92);
        if (sequenceList != 0) {
            // Only the count is checked against the file. The sequence indices are read later from
            // the image.
            if (!f.Holds(sequenceList, 4) || f.U32(file + sequenceList) > (fileSize - sequenceList - 4) / 4)
                return CodeLoad_Fail("Room %d: the sequence list runs past the end of the file", index);
            nSequences = f.U32(file + sequenceList);
        }
    }

    room->Clear();
    room->m_pRoomData = entry;
    room->m_pBase = file;
    // The old name is freed before it is replaced. The caption stays null when there is none.
    KILN_FREE(room->m_pName);
    room->m_pName = Duplicate(nameAt != 0 ? f.Text(nameAt) : "");
    room->m_pCaption = Duplicate(captionAt != 0 ? f.Text(captionAt) : nullptr);
    room->m_width = I32(entry, 8);
    room->m_height = I32(entry, 12);
    room->m_speed = I32(entry, 16);
    room->m_persistent = I32(entry, 20) != 0;
    room->m_colour = f.U32(entry + 24);
    room->m_showColour = I32(entry, 28) != 0;
    if (g_CodeChunk.file != nullptr) {
        room->m_pCreationCodeName = Duplicate("");
        // Each creation code object is kept in g_creationCodes and deleted by Room_End.
        if (creationCode != -1) {
            room->m_pCreationCode = new CCode(creationCode, 0);
            g_creationCodes.push_back(room->m_pCreationCode);
        }
    }
    room->m_viewsEnabled = (flags & 1) != 0;
    room->m_clearBeforeViews = (flags & 2) != 0;
    room->m_clearDisplayBuffer = (flags & 4) == 0;

    room->m_physicsEnabled = false;
    if (version >= 6) {
        room->m_physicsEnabled = I32(entry, 56) != 0;
        room->m_gravityX = Truncate(F32(entry, 76));
        room->m_gravityY = Truncate(F32(entry, 80));
        room->m_pixelsToMetres = F32(entry, 84);
        if (room->m_physicsEnabled) {
            // The layer model prefers the header's game speed when it is positive. Otherwise the
            // room's own speed is used.
            const int32_t speed = layerModel && RoomGameSpeed > 0 ? Truncate(RoomGameSpeed) : room->m_speed;
            // The gravity passed to the world is the whole-number value from Truncate, not the
            // float from the file.
            const float gx = static_cast<float>(room->m_gravityX), gy = static_cast<float>(room->m_gravityY);
            RoomPhysicsWorld* world = RoomPhysicsHooks.make != nullptr
                                          ? RoomPhysicsHooks.make(speed, room->m_pixelsToMetres, gx, gy)
                                          : new RoomPhysicsWorld(speed, room->m_pixelsToMetres, gx, gy);
            room->m_pPhysicsWorld = world;
        }
    }

    for (uint32_t i = 0; i < nBackgrounds; ++i) {
        const uint8_t* r = RecordAt(f, backgrounds, i);
        if (r == nullptr)
            continue;
        RoomBackgroundSlot& s = *room->m_pBackgrounds[i];
        s.visible = I32(r, 0) != 0;
        s.foreground = I32(r, 4) != 0;
        s.index = I32(r, 8);
        s.x = static_cast<float>(I32(r, 12));
        s.y = static_cast<float>(I32(r, 16));
        s.tileX = I32(r, 20) != 0;
        s.tileY = I32(r, 24) != 0;
        s.hSpeed = static_cast<float>(I32(r, 28));
        s.vSpeed = static_cast<float>(I32(r, 32));
        s.blend = 0xFFFFFF;
        s.alpha = 1;
        int32_t w = 0, h = 0;
        // The stretch flag at 36 scales the image to the room. For example, room width 640 and
        // image width 320 give xScale 2. Without the hook, the scale is not set here.
        if (I32(r, 36) != 0 && RoomBackgroundHooks.size != nullptr && RoomBackgroundHooks.size(s.index, &w, &h)) {
            if (w >= 1)
                s.xScale = static_cast<float>(room->m_width) / static_cast<float>(w);
            if (h > 0)
                s.yScale = static_cast<float>(room->m_height) / static_cast<float>(h);
        }
    }

    for (uint32_t i = 0; i < nViews; ++i) {
        const uint8_t* r = RecordAt(f, views, i);
        if (r == nullptr)
            continue;
        RoomViewSlot& v = *room->m_pViews[i];
        v.visible = I32(r, 0) != 0;
        v.viewX = static_cast<float>(I32(r, 4));
        v.viewY = static_cast<float>(I32(r, 8));
        v.viewWidth = static_cast<float>(I32(r, 12));
        v.viewHeight = static_cast<float>(I32(r, 16));
        v.portX = I32(r, 20);
        v.portY = I32(r, 24);
        v.portWidth = I32(r, 28);
        v.portHeight = I32(r, 32);
        v.angle = 0;
        v.borderX = I32(r, 36);
        v.borderY = I32(r, 40);
        v.speedX = I32(r, 44);
        v.speedY = I32(r, 48);
        v.followed = I32(r, 52);
        // Cameras are made only in the layer model, from the view values just read.
        if (layerModel)
            v.cameraId = RoomCamera_Create(v.viewX, v.viewY, v.viewWidth, v.viewHeight, v.speedX, v.speedY, v.borderX,
                                           v.borderY, v.followed);
    }

    if (instances != 0 && nInstances == 0) {
        // The file image is patched: an empty list reads as none from now on.
        RoomRecord_PutI32(entry, 48, 0);
    } else if (nInstances > 0) {
        room->m_instanceRecords.count = static_cast<int32_t>(nInstances);
        room->m_instanceRecords.records =
            static_cast<uint8_t**>(KILN_ALLOC(sizeof(uint8_t*) * size_t(nInstances), true));
        for (uint32_t i = 0; i < nInstances; ++i) {
            uint8_t* r = RecordAt(f, instances, i);
            room->m_instanceRecords.records[i] = r;
            if (r == nullptr)
                continue;
            // The code indices are rewritten in place in the file image with the values
            // AddCodeEntry returns.
            RoomRecord_PutI32(r, 16, AddCodeEntry(I32(r, 16), 0));
            RoomRecord_PutI32(r, 44, AddCodeEntry(I32(r, 44), 0));
        }
    }
    room->m_hasInstanceRecords = RoomRecord_I32(entry, 48) != 0;
    if (nTiles > 0) {
        room->m_tileRecords.count = static_cast<int32_t>(nTiles);
        room->m_tileRecords.records = static_cast<uint8_t**>(KILN_ALLOC(sizeof(uint8_t*) * size_t(nTiles), true));
        for (uint32_t i = 0; i < nTiles; ++i)
            room->m_tileRecords.records[i] = RecordAt(f, tiles, i);
    }
    // True whenever the list offset is non-zero, even for an empty list, unlike the instance flag
    // above.
    room->m_hasTileRecords = tiles != 0;

    std::string layerError;
    // layerList is 0 before entry version 2, and Room_LoadLayers returns true for it.
    if (!Room_LoadLayers(room, file, fileSize, layerList, &layerError))
        return CodeLoad_Fail("Room %d (%s): %s", index, room->m_pName, layerError.c_str());
    if (nSequences > 0 && RoomSequenceHooks.load != nullptr) {
        std::vector<int32_t> indices(nSequences);
        for (uint32_t i = 0; i < nSequences; ++i)
            indices[i] = I32(file + sequenceList, 4 + 4 * size_t(i));
        RoomSequenceHooks.load(room, indices.data(), static_cast<int32_t>(nSequences));
    }
    return true;
}

// ---- the table --------------------------------------------------------------------------------------

void Room_Init()
{
    // Starts from an empty table by freeing whatever a previous load left.
    Room_End();
}

bool Room_ReadOrder(const uint8_t* payload, size_t size, uint8_t version, uint32_t majorVersion)
{
    // The room order's place in the header depends on the format. For example, format 10 reads the
    // count at 104, and formats below 8 read it at 44.
    size_t at = 44;
    if (version >= 8 && version <= 9)
        at = 100;
    else if (version == 10)
        at = 104;
    else if (version == 11)
        at = 112;
    else if (version == 12)
        at = 120;
    else if (version == 13)
        at = 124;
    else if (version >= 14)
        at = 128;
    g_order.clear();
    RoomGameSpeed = 0;
    if (size >= 20) {
        // The last instance and tile ids are taken whenever the header holds 20 bytes, even when
        // it is too short for the order.
        Room_SetLastInstanceId(static_cast<int32_t>(Bytes_LoadU32(payload + 12)));
        Room_SetLastTileId(static_cast<int32_t>(Bytes_LoadU32(payload + 16)));
    }
    // A header too short to hold the order has none (the minimal header of
    // the first loader pass is 48 bytes).
    if (size < at + 4)
        return true;
    const uint32_t count = Bytes_LoadU32(payload + at);
    if (count > (size - at - 4) / 4)
        return CodeLoad_Fail("The room order of %u rooms runs past the end of the header chunk", count);
    for (uint32_t i = 0; i < count; ++i)
        g_order.push_back(static_cast<int32_t>(Bytes_LoadU32(payload + at + 4 + 4 * size_t(i))));
    // For example, at 128 with three rooms puts the speed at 128 + 4 + 12 + 40 = 184, and the
    // header needs 188 bytes.
    const size_t speedAt = at + 4 + 4 * size_t(count) + 40;
    if (version >= 14 && majorVersion > 1 && size >= speedAt + 4) {
        const uint32_t bits = Bytes_LoadU32(payload + speedAt);
        memcpy(&RoomGameSpeed, &bits, 4);
        // A non-finite speed counts as none, so physics falls back to the room speed.
        if (!std::isfinite(RoomGameSpeed))
            RoomGameSpeed = 0;
    }
    return true;
}

bool Room_Load(const uint8_t* chunk, size_t chunkSize, uint8_t* file, size_t fileSize, uint8_t version,
               bool layerModel)
{
    if (chunkSize < 4)
        return CodeLoad_Fail("The ROOM chunk of %zu bytes has no room count", chunkSize);
    const uint32_t n = Bytes_LoadU32(chunk);
    if (n > (chunkSize - 4) / 4)
        return CodeLoad_Fail("The ROOM chunk of %zu bytes cannot hold the offsets of %u rooms", chunkSize, n);
    // Rooms beyond the new count are freed before the tables shrink, so nothing is lost.
    for (size_t i = n; i < g_rooms.size(); ++i) {
        delete g_rooms[i];
        KILN_FREE(g_names[i]);
    }
    g_rooms.resize(n, nullptr);
    g_names.resize(n, nullptr);
    Tilemap_GlobalMask = 0x7FFFFFFF;
    // The definitions' cameras lie below the start index, so freeing the
    // definitions frees them, also after a room that fails to load.
    struct CamerasBelowStart {
        // Runs on every return, including a failure part way through, so later cameras are never
        // counted as definition cameras.
        ~CamerasBelowStart() { RoomCamera_SetStartIndex(RoomCamera_LastId() + 1); }
    } camerasBelowStart;
    for (uint32_t i = 0; i < n; ++i) {
        // Each slot's old room and name are freed just before it is reloaded. Slots after a
        // failing room are not touched by this call.
        delete g_rooms[i];
        g_rooms[i] = nullptr;
        KILN_FREE(g_names[i]);
        g_names[i] = nullptr;
        const uint32_t offset = Bytes_LoadU32(chunk + 4 + 4 * size_t(i));
        // An offset of 0 leaves a hole: a null room with a null name.
        if (offset == 0)
            continue;
        if (offset > fileSize || fileSize - offset < kEntryBase)
            return CodeLoad_Fail("Room %u (file offset %u) does not lie inside the file", i, offset);
        auto* room = new CRoom();
        g_rooms[i] = room;
        if (!Room_LoadEntry(room, file + offset, file, fileSize, version, layerModel, static_cast<int32_t>(i)))
            return false;
        // The name is stored only after the entry loaded, so a failing room keeps a null name.
        g_names[i] = Duplicate(room->m_pName);
    }
    return true;
}

bool Room_Prepare()
{
    return true;
}

void Room_FreeRuntime()
{
    for (CRoom*& room : g_runtime) {
        // The current room is cleared before the runtime room it points to is deleted.
        if (room != nullptr && Room_Current() == room)
            Room_SetCurrent(nullptr);
        delete room;
        room = nullptr;
    }
    g_runtime.clear();
}

void Room_End()
{
    if (Room_Current() != nullptr)
        Room_SetCurrent(nullptr);
    Room_FreeRuntime();
    for (CRoom* room : g_rooms)
        delete room;
    g_rooms.clear();
    for (char* name : g_names)
        KILN_FREE(name);
    g_names.clear();
    g_order.clear();
    for (CCode* code : g_creationCodes)
        delete code;
    g_creationCodes.clear();
    // Carried instances belong to no room: nothing else lets them go.
    for (const RoomCarriedInstance& carried : RoomCarriedInstances)
        GC_RemoveRoot(carried.instance);
    RoomCarriedInstances.clear();
    // The pending deletion counters and the game speed return to their starting values, ready for
    // a new load.
    RoomPendingDeletions = RoomPendingDeferredDestroys = 0;
    RoomGameSpeed = 0;
    RoomCamera_FreeAll();
}

int32_t Room_Count()
{
    return static_cast<int32_t>(g_rooms.size());
}

bool Room_Exists(int32_t index)
{
    return Room_Find(index) != nullptr;
}

const char* Room_GetName(int32_t index)
{
    // A hole, or a room with no stored name, gives the text "<undefined>".
    if (!Room_Exists(index) || g_names[size_t(index)] == nullptr)
        return "<undefined>";
    return g_names[size_t(index)];
}

int32_t Room_FindByName(const char* name)
{
    if (name == nullptr)
        return -1;
    // The first match wins, so duplicate names resolve to the lowest index.
    for (size_t i = 0; i < g_rooms.size(); ++i)
        if (g_rooms[i] != nullptr && g_names[i] != nullptr && strcmp(g_names[i], name) == 0)
            return static_cast<int32_t>(i);
    return -1;
}

int32_t Room_FindByPointer(const CRoom* room)
{
    for (size_t i = 0; i < g_rooms.size(); ++i)
        if (room != nullptr && g_rooms[i] == room)
            return static_cast<int32_t>(i);
    return -1;
}

int32_t Room_CountExisting()
{
    int32_t n = 0;
    for (CRoom* room : g_rooms)
        n += room != nullptr ? 1 : 0;
    return n;
}

int32_t Room_First()
{
    return g_order.empty() ? -1 : g_order.front();
}

int32_t Room_Last()
{
    return g_order.empty() ? -1 : g_order.back();
}

int32_t Room_OrderCount()
{
    return static_cast<int32_t>(g_order.size());
}

int32_t Room_Previous(int32_t room)
{
    // With order {4, 2, 7}, Previous(2) gives 4, and the first room in the order has none.
    if (g_order.size() < 2)
        return -1;
    for (size_t k = 1; k < g_order.size(); ++k)
        if (g_order[k] == room)
            return g_order[k - 1];
    return -1;
}

int32_t Room_Next(int32_t room)
{
    if (g_order.size() < 2)
        return -1;
    // Scans backward from the second-to-last entry. With order {4, 2, 7}, Next(2) gives 7 and
    // Next(7) gives -1.
    for (size_t k = g_order.size() - 1; k-- > 0;)
        if (g_order[k] == room)
            return g_order[k + 1];
    return -1;
}

int32_t Room_Add()
{
    // The new index comes from g_names, and g_rooms is grown to match, so the two tables stay the
    // same length.
    const size_t index = g_names.size();
    g_names.push_back(NewRoomName(index));
    auto* room = new CRoom();
    room->MakeOwnedData();
    // The room gets its own copy of the name, separate from the one kept in g_names.
    room->m_pName = Duplicate(g_names.back());
    g_rooms.resize(index + 1, nullptr);
    g_rooms[index] = room;
    return static_cast<int32_t>(index);
}

int32_t Room_Duplicate(int32_t source)
{
    CRoom* from = Room_Find(source);
    if (from == nullptr)
        return -1;
    const size_t index = g_rooms.size();
    // Brings g_names to the length of g_rooms, so the pushed name takes the same index as the new
    // room.
    g_names.resize(index, nullptr);
    g_names.push_back(NewRoomName(index));
    auto* room = new CRoom();
    room->m_ownsData = true;
    room->m_pName = Duplicate(g_names.back());
    CRoom::CopyFrom(room, from, false, false);
    g_rooms.push_back(room);
    return static_cast<int32_t>(index);
}

bool Room_Assign(int32_t target, int32_t source)
{
    CRoom* to = Room_Find(target);
    CRoom* from = Room_Find(source);
    if (to == nullptr || from == nullptr)
        return false;
    auto* room = new CRoom();
    room->m_ownsData = true;
    room->m_pName = Duplicate(to->m_pName);
    // The copy's records are the room's own; instances are not made (they
    // would enter the running room's id map).
    CRoom::CopyFrom(room, from, false, false);
    // The target keeps its index and name but gets the source's contents. The old definition is
    // deleted only when target and source differ.
    g_rooms[size_t(target)] = room;
    // The replaced definition is freed. A runtime room copied from it may
    // share its records; it lets go of them first (it never reads them again
    // once made).
    if (to != from) {
        for (CRoom* runtime : g_runtime)
            if (runtime != nullptr && to->m_ownsData && runtime->m_pRoomData == to->m_pRoomData)
                runtime->ForgetSharedData();
        delete to;
    }
    return true;
}

void Room_SetLastInstanceId(int32_t id)
{
    g_lastInstanceId = id;
}

void Room_SetLastTileId(int32_t id)
{
    RoomLastTileId = id;
}

int32_t Room_GetLastInstanceId()
{
    return g_lastInstanceId;
}

int32_t Room_GetLastTileId()
{
    return RoomLastTileId;
}

void Room_SetRuntime(int32_t index, CRoom* room)
{
    if (index < 0)
        return;
    if (size_t(index) >= g_runtime.size())
        g_runtime.resize(size_t(index) + 1, nullptr);
    CRoom*& slot = g_runtime[size_t(index)];
    // A room already in the slot is deleted unless it is the one being set, and it stops being
    // current first.
    if (slot != nullptr && slot != room) {
        if (Room_Current() == slot)
            Room_SetCurrent(nullptr);
        delete slot;
    }
    slot = room;
}

int32_t Room_RuntimeCount()
{
    // Counts slots, including null ones, not runtime rooms that exist.
    return static_cast<int32_t>(g_runtime.size());
}
