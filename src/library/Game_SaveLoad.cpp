/*
 * Saves the running game, meaning its values, globals, cameras, rooms and input, as a sequence of
 * typed values in a buffer, and loads it back. Saving is immediate: both save entry points run
 * WriteSave through a SaveWriter. Loading is queued in g_queue by Game_QueueLoadBuffer or
 * Game_Load and done later by Game_ApplyQueuedLoad. That function copies the bytes, reads them
 * once with CheckSave while changing nothing, then reads them again with ApplySave to replace the
 * state. The order WriteSave writes in must match ReadValues, the cameras and room reads, and the
 * input hooks. Only one load can be queued at a time, and buffers made by Game_Load are freed once
 * the attempt ends.
 */
#include "library/Game_SaveLoad.h"

#include <cstring>
#include <vector>

#include "containers/Buffer_Main.h"
#include "containers/Buffer_Table.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "foundation/Support_Console.h"
#include "graphics/Graphics_Camera.h"
#include "graphics/Graphics_RoomSync.h"
#include "library/Function_Game.h"
#include "library/Game_State.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "vm/Code_VariableAccess.h"
#include "world/Collision_Tree.h"
#include "world/Command_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/Room_Main.h"
#include "world/Room_Start.h"
#include "world/World_Step.h"

GameSaveHooksT g_GameSaveHooks;

namespace {

// First value of every save; a buffer starting with anything else is left unread.
constexpr int32_t kSaveMagic = 852;
// Starting size of the growable buffer a save to file is written into.
constexpr int32_t kSaveBufferSize = 131072;
// A camera slot's record after its flag: id, six matrices, nine view values,
// target, three scripts, two flags.
constexpr size_t kCameraRecordWords = 1 + 6 * 16 + 9 + 1 + 3 + 2;

// The queued load.
struct QueueState {
    int32_t buffer = -1;      // the queued buffer's handle (-1 none)
    bool fromFile = false;    // made by Game_Load, freed after applying
    // The first value read by the last applied load, kept for Game_LastLoadMagic; 0 when the
    // buffer was too short to hold it.
    int32_t lastMagic = 0;
};
QueueState g_queue;

// ---- writing ----------------------------------------------------------------------------------

// Typed values into a buffer at its position; remembers a refused write.
class SaveWriter final : public VariableSaveBuffer, public GameSaveStream {
public:
    // The writer does not own the buffer; each value lands at the buffer's current position.
    explicit SaveWriter(IBuffer* buffer) : b_(buffer) {}
    bool ok() const { return ok_; }

    void WriteS32(int32_t v) override { Typed(BUFFER_S32, double(v)); }
    void WriteS16(int16_t v) override { Typed(BUFFER_S16, double(v)); }
    void WriteU32(uint32_t v) override { Typed(BUFFER_U32, double(v)); }
    void WriteU64(uint64_t v) override
    {
        RValue value;
        value.kind = VALUE_INT64;
        value.v64 = static_cast<int64_t>(v);
        // The value is written first and ok_ then combined, so writes go on after a refusal while
        // ok_ stays false.
        ok_ = b_->Write(BUFFER_U64, &value) == 0 && ok_;
    }
    void WriteF64(double v) override { Typed(BUFFER_F64, v); }
    void WriteString(const char* text) override
    {
        // A null text is saved as an empty string so the reader always finds a NUL-terminated text
        // here.
        ok_ = b_->WriteString(text != nullptr ? text : "") == 0 && ok_;
    }
    // Reading is the reader's.
    bool ReadS32(int32_t*) override { return false; }
    bool ReadS16(int16_t*) override { return false; }
    bool ReadU64(uint64_t*) override { return false; }
    bool ReadF64(double*) override { return false; }
    bool ReadString(RValue*) override { return false; }
    size_t BytesLeft() const override { return 0; }

private:
    // Each numeric value travels as a real and the buffer narrows it to the given type; 32-bit and
    // 16-bit integers fit a double exactly.
    void Typed(int32_t type, double v)
    {
        RValue value;
        SetReal(&value, v);
        ok_ = b_->Write(type, &value) == 0 && ok_;
    }
    IBuffer* b_;
    bool ok_ = true;
};

void WriteCaption(SaveWriter& w, const RValue& caption)
{
    // A caption that is not a string is saved as empty text.
    const char* text = ValueKind(caption) == VALUE_STRING ? ValueStringText(caption) : nullptr;
    w.WriteString(text != nullptr ? text : "");
}

// Writes the whole save; false when the buffer refused a value.
bool WriteSave(IBuffer* buffer)
{
    SaveWriter w(buffer);
    const GameState& g = g_GameState;
    w.WriteS32(kSaveMagic);
    w.WriteS32(g.gameId);
    w.WriteS32(RoomCurrentIndex);
    w.WriteS32(NewRoomCode);
    w.WriteS32(g_TransitionKind);
    w.WriteS32(g.score);
    w.WriteS32(g.showScore ? 1 : 0);
    w.WriteS32(g.showScoreWritten ? 1 : 0);
    WriteCaption(w, g.captions[0]);
    w.WriteS32(g.lives);
    w.WriteS32(g.showLives ? 1 : 0);
    WriteCaption(w, g.captions[1]);
    w.WriteF64(g.health);
    w.WriteS32(g.showHealth ? 1 : 0);
    WriteCaption(w, g.captions[2]);
    w.WriteS32(g.cursorSprite);
    w.WriteS32(g.cursorFrame);
    // Without a hook drawing counts as enabled and 1 is saved.
    w.WriteS32(g_GameSaveHooks.drawEnabled == nullptr || g_GameSaveHooks.drawEnabled() ? 1 : 0);

    Variable_SaveGlobals(&w);

    // The cameras' record is a run of 4-byte values.
    std::vector<uint8_t> cameras;
    g_CM.Serialise(cameras);
    // The camera manager's bytes are passed on 4 at a time as S32 values, and ReadCameras turns
    // them back into bytes in the same groups.
    for (size_t at = 0; at + 4 <= cameras.size(); at += 4)
        w.WriteS32(static_cast<int32_t>(Bytes_LoadU32(cameras.data() + at)));

    const int32_t slots = Room_RuntimeCount();
    // Each slot below writes a presence flag, then the room's own record when present; CheckSave
    // limits this count to Room_Count.
    w.WriteS32(slots);
    w.WriteS32(Room_GetLastInstanceId());
    w.WriteS32(Room_GetLastTileId());
    for (int32_t i = 0; i < slots; ++i) {
        CRoom* room = Room_GetRuntime(i);
        w.WriteS32(room != nullptr ? 1 : 0);
        // A room that cannot serialise ends the save at once with false, leaving what was already
        // written in the buffer.
        if (room != nullptr && !room->Serialise(&w))
            return false;
    }
    if (g_GameSaveHooks.saveInput != nullptr)
        g_GameSaveHooks.saveInput(&w);
    return w.ok();
}

// ---- reading ----------------------------------------------------------------------------------

// Typed values from a byte block, each at the next multiple of the
// alignment; every read checks the bytes left.
class SaveReader final : public VariableSaveBuffer, public GameSaveStream {
public:
    SaveReader(const uint8_t* data, size_t size, int32_t alignment)
        : data_(data), size_(size), alignment_(alignment < 1 ? 1 : size_t(alignment))
    {
    }
    size_t position() const { return at_; }

    bool ReadS32(int32_t* v) override
    {
        // Four bytes from the next aligned position, e.g. alignment 4 and position 5 read bytes 8
        // to 11.
        const uint8_t* p = Take(4);
        if (p == nullptr)
            return false;
        *v = static_cast<int32_t>(Bytes_LoadU32(p));
        return true;
    }
    bool ReadS16(int16_t* v) override
    {
        const uint8_t* p = Take(2);
        if (p == nullptr)
            return false;
        *v = static_cast<int16_t>(uint16_t(p[0] | (p[1] << 8)));
        return true;
    }
    bool ReadU32(uint32_t* v) override
    {
        int32_t s;
        if (!ReadS32(&s))
            return false;
        *v = static_cast<uint32_t>(s);
        return true;
    }
    bool ReadU64(uint64_t* v) override
    {
        const uint8_t* p = Take(8);
        if (p == nullptr)
            return false;
        *v = uint64_t(Bytes_LoadU32(p)) | (uint64_t(Bytes_LoadU32(p + 4)) << 32);
        return true;
    }
    bool ReadF64(double* v) override
    {
        uint64_t bits;
        if (!ReadU64(&bits))
            return false;
        // The 64 bits are copied as they are into the double, with no conversion.
        memcpy(v, &bits, sizeof bits);
        return true;
    }
    // A text up to its NUL, which must lie inside the data.
    bool ReadText(const char** text, size_t* length)
    {
        if (!Align())
            return false;
        // The NUL is searched only up to the end of the data, so a text without one fails instead
        // of running past it.
        const void* end = memchr(data_ + at_, 0, size_ - at_);
        if (end == nullptr)
            return false;
        *text = reinterpret_cast<const char*>(data_ + at_);
        *length = size_t(static_cast<const uint8_t*>(end) - (data_ + at_));
        // Steps past the NUL as well: "ab" followed by NUL at position 0 gives length 2 and
        // position 3.
        at_ += *length + 1;
        return true;
    }
    bool ReadString(RValue* out) override
    {
        const char* text;
        size_t length;
        if (!ReadText(&text, &length))
            return false;
        // The text points into the reader's data, so it is copied into the value here; ReadText's
        // pointer lasts only as long as that data does.
        MakeStringValue(out, text);
        return true;
    }
    size_t BytesLeft() const override
    {
        // Counts from where the next read would start, without moving the position.
        const size_t aligned = AlignedPosition();
        return aligned <= size_ ? size_ - aligned : 0;
    }
    // Writes are ignored because the reader is used only as an input stream.
    void WriteS32(int32_t) override {}
    void WriteS16(int16_t) override {}
    void WriteU32(uint32_t) override {}
    void WriteU64(uint64_t) override {}
    void WriteF64(double) override {}
    void WriteString(const char*) override {}

private:
    // Rounds the position up to the alignment: position 5 and alignment 4 give 8, position 8 stays
    // 8.
    size_t AlignedPosition() const { return (at_ + alignment_ - 1) / alignment_ * alignment_; }
    bool Align()
    {
        const size_t aligned = AlignedPosition();
        if (aligned > size_)
            return false;
        // The position moves even when the read that follows finds too few bytes, so a failed read
        // can still advance it.
        at_ = aligned;
        return true;
    }
    const uint8_t* Take(size_t n)
    {
        // Fails when fewer than n bytes are left after aligning.
        if (!Align() || size_ - at_ < n)
            return nullptr;
        const uint8_t* p = data_ + at_;
        at_ += n;
        return p;
    }
    const uint8_t* data_;
    size_t size_;
    size_t alignment_;
    size_t at_ = 0;
};

// Values 2 to 18 of the save.
struct SavedValues {
    // Defaults apply only to fields a failed read never reached.
    int32_t gameId = 0, currentRoom = -1, newRoomCode = -1, transitionKind = 0;
    int32_t score = 0, showScore = 0, showScoreWritten = 0;
    std::string captions[3];
    int32_t lives = 0, showLives = 0;
    double health = 0;
    int32_t showHealth = 0, cursorSprite = -1, cursorFrame = 0, drawEnabled = 1;
};

bool ReadCaption(SaveReader& r, std::string* out)
{
    const char* text;
    size_t length;
    if (!r.ReadText(&text, &length))
        return false;
    // Copied by length, since the text points into the reader's data.
    out->assign(text, length);
    return true;
}

bool ReadValues(SaveReader& r, SavedValues& v)
{
    // Same order as WriteSave after the magic; the chain stops at the first read that fails.
    return r.ReadS32(&v.gameId) && r.ReadS32(&v.currentRoom) && r.ReadS32(&v.newRoomCode) &&
           r.ReadS32(&v.transitionKind) && r.ReadS32(&v.score) && r.ReadS32(&v.showScore) &&
           r.ReadS32(&v.showScoreWritten) && ReadCaption(r, &v.captions[0]) && r.ReadS32(&v.lives) &&
           r.ReadS32(&v.showLives) && ReadCaption(r, &v.captions[1]) && r.ReadF64(&v.health) &&
           r.ReadS32(&v.showHealth) && ReadCaption(r, &v.captions[2]) && r.ReadS32(&v.cursorSprite) &&
           r.ReadS32(&v.cursorFrame) && r.ReadS32(&v.drawEnabled);
}

// A pending room change a save may carry: none, a room that exists, or
// ending, restarting or quitting the game.
bool ValidRoomCode(int32_t code)
{
    return code == -1 || code == -100 || code == -200 || code == -400 || Room_Exists(code);
}

// The cameras' record as 4-byte values: its byte form, measured and
// checked for length (the camera manager checks ids and counts).
bool ReadCameras(SaveReader& r, std::vector<uint8_t>* bytes)
{
    // Puts each value back as 4 bytes, low byte first.
    auto put = [bytes](int32_t v) {
        const uint32_t u = static_cast<uint32_t>(v);
        for (int k = 0; k < 4; ++k)
            bytes->push_back(uint8_t(u >> (8 * k)));
    };
    int32_t count;
    // Every slot needs at least its 4-byte flag, so a count too big for the bytes left is refused
    // before the loop, e.g. count 3 with 8 bytes left.
    if (!r.ReadS32(&count) || count < 0 || count > kMaxCameraSlots || size_t(count) * 4 > r.BytesLeft())
        return false;
    put(count);
    for (int32_t e = 0; e < count; ++e) {
        int32_t flag;
        if (!r.ReadS32(&flag))
            return false;
        put(flag);
        // A flag of 0 is an empty slot with no record after it.
        if (flag == 0)
            continue;
        // Any other flag needs a whole record of 112 values, 448 bytes, checked before reading it.
        if (r.BytesLeft() < kCameraRecordWords * 4)
            return false;
        for (size_t k = 0; k < kCameraRecordWords; ++k) {
            int32_t v;
            if (!r.ReadS32(&v))
                return false;
            put(v);
        }
    }
    return true;
}

// The first pass: the whole save read and checked, nothing changed. The
// cameras' bytes are kept for the second pass.
bool CheckSave(SaveReader& r, SavedValues& values, std::vector<uint8_t>* cameras, const char** failure)
{
    *failure = "its game values are cut short";
    // Runs on the reader the caller has already taken the magic from; failure is set before each
    // step, so the caller reports the step that failed.
    if (!ReadValues(r, values))
        return false;
    *failure = "its pending room change names no room";
    if (!ValidRoomCode(values.newRoomCode))
        return false;
    *failure = "its global variables are damaged or belong to another version of the game";
    if (!Variable_CheckGlobals(&r))
        return false;
    *failure = "its cameras are damaged";
    if (!ReadCameras(r, cameras))
        return false;
    {
        // The camera manager's own checks (ids, repeats), on a scratch
        // manager so the cameras in use stay.
        CameraManager scratch;
        if (!scratch.Deserialise(cameras->data(), cameras->size()))
            return false;
        // The scratch manager's cameras are released before it goes out of scope.
        scratch.Clear();
    }
    *failure = "its rooms are damaged";
    int32_t slots, lastInstance, lastTile;
    if (!r.ReadS32(&slots) || !r.ReadS32(&lastInstance) || !r.ReadS32(&lastTile))
        return false;
    // More slots than rooms, or a negative last id, refuses the save.
    if (slots < 0 || slots > Room_Count() || lastInstance < 0 || lastTile < 0)
        return false;
    for (int32_t i = 0; i < slots; ++i) {
        int32_t present;
        if (!r.ReadS32(&present) || (present != 0 && present != 1))
            return false;
        // Only a slot whose room exists can hold a room record, and CRoom checks the record
        // without building it.
        if (present == 1 && (!Room_Exists(i) || !CRoom::CheckSerialised(&r)))
            return false;
    }
    *failure = "its input state is damaged";
    if (g_GameSaveHooks.checkInput != nullptr && !g_GameSaveHooks.checkInput(&r))
        return false;
    return true;
}

void SetCaption(RValue* slot, const std::string& text)
{
    // The old caption is released before the new string value takes its slot.
    ReleaseValue(slot);
    MakeStringValue(slot, text.c_str());
}

// Takes down every instance of the running game: the current room's, the
// carried ones and any other the id map still knows.
void TearDownInstances()
{
    if (CRoom* room = Room_Current()) {
        room->ClearActiveList();
        room->ClearDeactivatedList();
    }
    for (const RoomCarriedInstance& carried : RoomCarriedInstances)
        GC_RemoveRoot(carried.instance);
    RoomCarriedInstances.clear();
    std::vector<CInstance*> left;
    // The instances are gathered first, so the id map is not changed while ForEach walks it.
    InstanceIdMap_ForEach([](CInstance* i, void* data) { static_cast<std::vector<CInstance*>*>(data)->push_back(i); },
                          &left);
    for (CInstance* i : left) {
        InstanceIdMap_Remove(i);
        ActiveLists_RemoveInstance(i);
        CollisionTree_Remove(i);
        i->LeaveObjectLists();
        GC_RemoveRoot(i);
    }
}

// The second pass, over a save the first pass accepted.
bool ApplySave(SaveReader& r, const std::vector<uint8_t>& cameras)
{
    SavedValues v;
    int32_t magic;
    // Magic and values are read again on a fresh reader and not checked, since CheckSave accepted
    // the same bytes.
    r.ReadS32(&magic);
    ReadValues(r, v);
    // The cameras first: they are the one part that replaces a table whole.
    if (!g_CM.Deserialise(cameras.data(), cameras.size()))
        return false;

    GameState& g = g_GameState;
    g.gameId = v.gameId;
    NewRoomCode = v.newRoomCode;
    g_TransitionKind = v.transitionKind;
    g.score = v.score;
    g.showScore = v.showScore != 0;
    g.showScoreWritten = v.showScoreWritten != 0;
    SetCaption(&g.captions[0], v.captions[0]);
    g.lives = v.lives;
    g.showLives = v.showLives != 0;
    SetCaption(&g.captions[1], v.captions[1]);
    g.health = v.health;
    g.showHealth = v.showHealth != 0;
    SetCaption(&g.captions[2], v.captions[2]);
    g.cursorSprite = v.cursorSprite;
    g.cursorFrame = v.cursorFrame;
    if (g_GameSaveHooks.setDrawEnabled != nullptr)
        g_GameSaveHooks.setDrawEnabled(v.drawEnabled != 0);

    // Globals are read only here, in the second pass; CheckSave only checked them.
    if (!Variable_LoadGlobals(&r))
        return false;
    std::vector<uint8_t> skipped;
    // Reads past the cameras record only; the cameras were already set from the first pass's
    // bytes.
    ReadCameras(r, &skipped);

    // Every current instance is removed before the saved rooms are built, so the saved rooms bring
    // back only their own instances.
    TearDownInstances();

    int32_t slots = 0, lastInstance = 0, lastTile = 0;
    r.ReadS32(&slots);
    r.ReadS32(&lastInstance);
    r.ReadS32(&lastTile);
    Room_SetLastInstanceId(lastInstance);
    Room_SetLastTileId(lastTile);
    const int32_t existing = Room_RuntimeCount();
    // Slots beyond the saved count are emptied.
    for (int32_t i = slots; i < existing; ++i)
        Room_SetRuntime(i, nullptr);
    // No room is current while slots are replaced, so no current room is a freed one.
    Room_SetCurrent(nullptr);
    for (int32_t i = 0; i < slots; ++i) {
        if (CRoom* old = Room_GetRuntime(i)) {
            // The room must not free the cameras just loaded.
            if (g_WorldLayeredFormat)
                for (RoomViewSlot* view : old->m_pViews)
                    if (view != nullptr)
                        view->cameraId = -1;
            Room_SetRuntime(i, nullptr);
        }
        int32_t present = 0;
        r.ReadS32(&present);
        if (present != 1)
            continue;
        auto* room = new CRoom();
        // Checked by the first pass; a refusal here leaves the slot empty.
        if (!room->Deserialise(&r, i == v.currentRoom)) {
            delete room;
            return false;
        }
        // Built rooms fill the slots in order; a refusal returns with earlier slots already
        // replaced.
        Room_SetRuntime(i, room);
    }

    // A saved index outside the loaded slots, or an empty slot, leaves no room current and
    // RoomCurrentIndex at -1.
    CRoom* current = v.currentRoom >= 0 && v.currentRoom < slots ? Room_GetRuntime(v.currentRoom) : nullptr;
    Room_SetCurrent(current);
    RoomCurrentIndex = current != nullptr ? v.currentRoom : -1;
    Room_UpdateWindowSize();
    if (current != nullptr) {
        // Active instances of the current room are put back into the id map when missing, into the
        // collision tree and onto their layers.
        for (CInstance* i = current->m_activeHead; i != nullptr; i = i->m_pNextInRoom) {
            if (InstanceIdMap_Find(i->i_id) == nullptr)
                InstanceIdMap_Add(i);
            CollisionTree_Insert(i);
            Layer_AssignInstance(current, i);
        }
    }
    CollisionTree_Rebuild(true);

    if (g_GameSaveHooks.loadInput != nullptr && !g_GameSaveHooks.loadInput(&r))
        return false;
    return true;
}

// The bytes of a buffer a load reads: from byte 0 to its used size (its
// whole size when nothing was written through it).
void LoadBytes(IBuffer* b, const uint8_t** data, size_t* size)
{
    // Clamped to the buffer's size: a used size of 150 in a 100-byte buffer gives 100, and 0 gives
    // the whole 100.
    int32_t used = b->m_usedSize > 0 ? b->m_usedSize : b->m_size;
    if (used > b->m_size)
        used = b->m_size;
    *data = b->m_pData;
    *size = b->m_pData != nullptr && used > 0 ? size_t(used) : 0;
}

void FreeFileBuffer(int32_t handle, bool fromFile)
{
    // Buffers passed in by the caller stay theirs; a handle of -1 is ignored.
    if (fromFile && handle >= 0)
        FreeBuffer(handle);
}

} // namespace

bool Game_SaveToBuffer(int32_t buffer)
{
    IBuffer* b = GetBuffer(buffer);
    if (b == nullptr)
        return false;
    // Writes from the buffer's current position, and notifies even when a value was refused.
    const bool written = WriteSave(b);
    Debug_Notify("Save game");
    return written;
}

bool Game_SaveToFile(const char* name)
{
    if (name == nullptr)
        return false;
    // Growable with alignment 1, so values are packed; its position after writing is the save's
    // length.
    const int32_t handle = CreateBuffer(kSaveBufferSize, BUFFER_GROW, 1);
    IBuffer* b = GetBuffer(handle);
    if (b == nullptr)
        return false;
    bool ok = false;
    try {
        ok = WriteSave(b);
        Debug_Notify("Save game");
        ok = ok && SaveArea_WriteFile(name, b->m_pData, b->m_position);
    } catch (...) {
        // The buffer is freed on the exception path too before the exception goes on.
        FreeBuffer(handle);
        throw;
    }
    FreeBuffer(handle);
    return ok;
}

void Game_QueueLoadBuffer(int32_t buffer)
{
    // The first queued load wins; later ones are dropped with a warning until it is applied or
    // cleared.
    if (g_queue.buffer >= 0) {
        g_pConsole->Output("WARNING: Load game being ignored due to load game already queued\n");
        return;
    }
    if (GetBuffer(buffer) == nullptr) {
        g_pConsole->Output("WARNING: No buffer available for %d\n", buffer);
        return;
    }
    // Only the handle is queued; the buffer is read when the load is applied.
    g_queue.buffer = buffer;
    g_queue.fromFile = false;
    Debug_Notify("Load game");
}

void Game_Load(const char* name)
{
    if (name == nullptr) {
        g_pConsole->Output("WARNING: Game load failed, null filename passed\n");
        return;
    }
    // The save area first, then the bundle; both mappings refuse a name
    // that would leave their area.
    char path[kMappedPathSize] = "";
    int64_t size = 0;
    uint8_t* bytes = nullptr;
    if (SaveArea_FileExists(name)) {
        MapSavePath(path, name);
        bytes = SaveArea_ReadFile(name, &size);
    } else if (Bundle_FileExists(name)) {
        MapBundlePath(path, name);
        bytes = Bundle_ReadFile(name, &size);
    }
    // Sizes above the buffer limit or what an int32 holds are refused before the cast below.
    if (bytes == nullptr || size > g_BufferMaxSize || size > INT32_MAX) {
        if (bytes != nullptr)
            KILN_FREE(bytes);
        g_pConsole->Output("WARNING: Game load failed, %s not found\n", path[0] != '\0' ? path : name);
        return;
    }
    if (g_queue.buffer >= 0) {
        KILN_FREE(bytes);
        g_pConsole->Output("WARNING: Load game being ignored due to load game already queued\n");
        return;
    }
    const int32_t handle = CreateBufferFromData(bytes, static_cast<int32_t>(size), true, BUFFER_GROW, 1);
    if (GetBuffer(handle) == nullptr) {
        g_pConsole->Output("WARNING: No buffer available for %d\n", handle);
        return;
    }
    g_queue.buffer = handle;
    g_queue.fromFile = true;
    Debug_Notify("Load game");
}

bool Game_ApplyQueuedLoad()
{
    // The queue is emptied first, so a failed or throwing load is not tried again and a new load
    // can be queued during this one.
    const int32_t handle = g_queue.buffer;
    const bool fromFile = g_queue.fromFile;
    g_queue.buffer = -1;
    g_queue.fromFile = false;
    IBuffer* b = handle >= 0 ? GetBuffer(handle) : nullptr;
    if (b == nullptr)
        return false;
    // A game that is ending keeps ending: the save would put back the
    // pending room change it was made with and the run would go on.
    if (NewRoomCode == -100 || NewRoomCode == -400) {
        FreeFileBuffer(handle, fromFile);
        return false;
    }
    // Rewinds the buffer before its bytes are taken.
    if (b->m_position != 0)
        b->Seek(0, 0);

    const uint8_t* data;
    size_t size;
    LoadBytes(b, &data, &size);
    // The bytes are copied: event code run by the load (clean-up events of
    // rooms let go) could touch the buffer.
    std::vector<uint8_t> copy(data, data + size);
    // The buffer's alignment is used so the reader pads like the writer did when the save was made
    // into a buffer with that alignment.
    const int32_t alignment = b->m_alignment;

    SaveReader first(copy.data(), copy.size(), alignment);
    int32_t magic = 0;
    const bool hasMagic = first.ReadS32(&magic);
    g_queue.lastMagic = magic;
    // A wrong or missing magic prints no message; only lastMagic records what was found.
    if (!hasMagic || magic != kSaveMagic) {
        // Nothing else is read or changed.
        FreeFileBuffer(handle, fromFile);
        return false;
    }
    SavedValues values;
    std::vector<uint8_t> cameras;
    const char* failure = "";
    if (!CheckSave(first, values, &cameras, &failure)) {
        g_pConsole->Output("Game load failed: the saved game is not loaded, %s\n", failure);
        FreeFileBuffer(handle, fromFile);
        return false;
    }
    // A second reader starts again at byte 0 over the same copy.
    SaveReader second(copy.data(), copy.size(), alignment);
    bool ok;
    try {
        ok = ApplySave(second, cameras);
    } catch (...) {
        FreeFileBuffer(handle, fromFile);
        throw;
    }
    FreeFileBuffer(handle, fromFile);
    return ok;
}

int32_t Game_LastLoadMagic()
{
    // Read after Game_ApplyQueuedLoad, it tells what first value the buffer held.
    return g_queue.lastMagic;
}

void Game_ClearQueuedLoad()
{
    // Frees the queued buffer only when Game_Load created it, then resets the queue to none.
    FreeFileBuffer(g_queue.buffer, g_queue.fromFile);
    g_queue = QueueState{};
}
