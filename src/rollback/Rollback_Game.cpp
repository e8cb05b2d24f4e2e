/*
 * Runs the script-facing side of a rollback netcode session: built-ins that configure input,
 * players and preferences, a session listener that saves, loads and logs game state, and the
 * per-frame hook that drives the session. All of it shares one file-level state record, g_rb.
 * Configuration built-ins must run before rollback_create_game, which sets up a single-player or
 * sync-test session and marks the state as created. The session then calls back into the listener,
 * and its running event starts the game. From then on, Rollback_FrameStep polls the session,
 * submits packed local input and advances frames. Rollback_AdvanceFrame rotates the inputs each
 * frame so that rollback_get_input can unpack them into a struct.
 */
#include "rollback/Rollback_Game.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "foundation/CommandLineParams.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Random.h"
#include "foundation/Support_Timing.h"
#include "graphics/Graphics_Window.h"
#include "library/Function_Game.h"
#include "library/Function_Instance.h"
#include "library/Function_Math.h"
#include "library/Function_Platform.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "library/Variable_BuiltIn_Values.h"
#include "rollback/Rollback_State.h"
#include "rollback/lib/RollbackSession.h"
#include "rollback/lib/SessionListener.h"
#include "script/Code_Array.h"
#include "script/Code_Builtin.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "vm/Code_Function.h"
#include "vm/Code_Variable.h"
#include "world/Collision_Tree.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/Room_Seams.h"
#include "world/With_Iterator.h"
#include "world/World.h"

// Shell hook table; every hook is checked for null before it is called, directly or through Call.
RollbackShellHooksT RollbackShellHooks;

namespace {

// Session kinds; kNoSessionType holds until CreateGame sets one, and Rollback_ResetGameState
// restores it.
constexpr int32_t kSinglePlayer = 0, kSyncTest = 1, kMultiplayer = 2, kNoSessionType = 3;
// EVENT_OTHER subtypes: PostStart fires kSubtypeStart for a (re)start, and OnEvent fires
// kSubtypeEvent for each session event it reports.
constexpr int32_t kSubtypeStart = 77, kSubtypeEvent = 78;
// Attribute value passed with every member this file adds to a struct or instance.
constexpr int32_t kMemberAttributes = 7;
const char* const kGameName = "kiln";

// One input binding: the script label it is read back under and the code whose width comes from
// Bits.
struct Binding {
    std::string label;
    int32_t code;
};

struct PlayerInfo {
    std::string name, avatarUrl, userId;
    int32_t avatarSprite = -1;
    bool guest = false;
};

// Encoded preferences in a fixed buffer; set tells a stored value apart from an empty record,
// since length alone can be zero either way.
struct PrefsRecord {
    uint32_t length = 0;
    bool set = false;
    uint8_t data[kRollbackPrefsMaxBytes] = {};
};

// The one session record shared by the built-ins, the listener and the frame hook;
// Rollback_ResetGameState returns most of it to these defaults.
struct RollbackState {
    std::unique_ptr<RollbackSession> session;
    int32_t type = kNoSessionType;
    bool created = false, left = false, connected = false, started = false;
    int32_t players = 0;
    int32_t localPlayer = -1;
    int64_t currentFrame = 0;
    int64_t lastEventId = 0;
    VXObjectBase* lastEventParam = nullptr;  // a root while held
    // Timing_Time deadline set by a time-sync wait event; zero means no wait, and FrameStep skips
    // the step until it passes.
    int64_t waitUntil = 0;
    bool syncRequested = false;
    bool manualStart = false, randomInput = true, displayEvents = true;
    // Passed to the session when it exists or when the relay join event arrives; -1 is handed on
    // unchanged.
    int32_t frameDelay = -1, extraLatency = 0;
    bool usePrefs = false;
    RandomState random = {};
    std::string apiHost, frontendHost;
    // Input.
    std::vector<Binding> definition;
    std::vector<std::vector<Binding>> mocks;
    // Bytes for one player's packed input: the bindings' total bits rounded up to whole bytes.
    int32_t inputSize = 0;
    // local is this machine's packed input; frameInputs is every player's input for this frame,
    // laid out player after player; lastInputs is the previous frame's copy, which also goes into
    // saved states.
    std::vector<uint8_t> local, frameInputs, lastInputs;
    // Per-player unpacked copies of this and the previous frame's input, read by GetInput to find
    // pressed and released edges.
    std::vector<std::vector<uint8_t>> current, previous;
    // Players: records, the object of each player (-1 none yet), the object
    // made for every player and its layer, preferences.
    std::map<int32_t, PlayerInfo> players_;
    std::map<int32_t, int32_t> playerObjects;
    int32_t playerObject = -1;
    std::string playerLayer;
    PrefsRecord defaultPrefs;
    std::map<int32_t, PrefsRecord> prefs;
};
RollbackState g_rb;

// Width in bits of one binding's value. For example, codes 0x8011..0x8014 hold 0..500 and need 9
// bits, and codes 0xA002/0xA003 hold raw window coordinates in 14 bits; every other code is a
// single on/off bit.
int32_t Bits(int32_t code)
{
    if (code == 0x8007 || code == 0x8008)
        return 8;
    if (code >= 0x8011 && code <= 0x8014)
        return 9;
    if (code == 0xA000 || code == 0xA001)
        return 32;
    if (code == 0xA002 || code == 0xA003)
        return 14;
    return 1;
}

// Runs an optional hook, doing nothing for an unset one.
void Call(void (*fn)())
{
    if (fn != nullptr)
        fn();
}

// Formats into a 512-byte buffer before printing, so longer messages are cut to 511 characters.
void Console(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Console(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_pConsole->Output("%s", text);
}

// Keeps the current event's parameter struct as a GC root, so it survives collection while builtin
// variable 218 can still return it; the previous struct is unrooted first.
void SetEventParam(VXObjectBase* param)
{
    if (g_rb.lastEventParam != nullptr)
        GC_RemoveRoot(g_rb.lastEventParam);
    g_rb.lastEventParam = param;
    if (param != nullptr)
        GC_AddRoot(param);
}

// A fresh empty script struct, taken from the value that MakeStructValue fills.
VXObjectBase* NewStruct()
{
    RValue v;
    MakeStructValue(&v);
    return v.pObj;
}

// Bools and the integer kinds count as numbers along with reals, so a script may bind a code as
// true or as an int.
bool ValueIsNumber(const RValue& v)
{
    const uint32_t k = ValueKind(v);
    return k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL;
}

double ValueAsReal(const RValue& v) { return ValueToReal(v); }

// True only for a managed instance that is neither marked nor set for deferred destruction.
bool LiveManaged(const CInstance* i)
{
    return (i->m_instFlags & (IF_MANAGED | IF_MARKED | IF_DEFERRED_DESTROY)) == IF_MANAGED;
}

// Builds the start event's parameters and fires it on all instances; lastEventId is zeroed so
// scripts can tell a start from a session event.
void PostStart(bool firstStart)
{
    VXObjectBase* p = NewStruct();
    p->AddReal("num_players", g_rb.players, kMemberAttributes);
    p->AddReal("player_id", g_rb.localPlayer, kMemberAttributes);
    p->AddBool("first_start", firstStart ? 1 : 0, kMemberAttributes);
    g_rb.lastEventId = 0;
    SetEventParam(p);
    PerformEventAll(EVENT_OTHER, kSubtypeStart);
}

// The session's random state in and out of the generator.
struct RandomSwap {
    RandomState saved = {};
    void In()
    {
        // In loads the session's generator state, keeping the game's own; Out does the reverse.
        // Each In must be matched by an Out, or the game keeps drawing from the session's sequence
        // with the seed still locked.
        Random_SaveState(&saved);
        Random_RestoreState(&g_rb.random);
        g_RandomSeedLocked = true;
    }
    void Out()
    {
        Random_SaveState(&g_rb.random);
        Random_RestoreState(&saved);
        g_RandomSeedLocked = false;
    }
};

// RAII lock: while any lock lives, guardCount is non-zero and managed objects may not change. The
// reason in force before is restored on exit, so nested locks unwind correctly.
struct ManagedLock {
    const char* savedReason;
    explicit ManagedLock(const char* reason) : savedReason(RoomRollback.guardReason)
    {
        ++RoomRollback.guardCount;
        RoomRollback.guardReason = reason;
    }
    ~ManagedLock()
    {
        --RoomRollback.guardCount;
        RoomRollback.guardReason = savedReason;
    }
};

// Turns the managed write guard on or off and moves managed instances out of or back into the
// collision tree in step with it.
void GuardOn(bool on)
{
    World_SetManagedWriteGuard(on);
    if (on)
        CollisionTree_ExcludeManaged();
    else
        CollisionTree_IncludeManaged();
}

// ---- input ---------------------------------------------------------------------------------

void PutBits(uint8_t* bytes, int32_t at, int32_t width, uint32_t value)
{
    for (int32_t b = 0; b < width; ++b) {
        const uint32_t bit = (value >> (width - 1 - b)) & 1;
        const int32_t p = at + b;
        if (bit != 0)
            bytes[p / 8] |= uint8_t(1u << (p % 8));
    }
}

// Inverse of PutBits: reads width bits from position at, the first read becoming the most
// significant. With the example above, GetBits(bytes, 3, 2) returns 2.
uint32_t GetBits(const uint8_t* bytes, int32_t at, int32_t width)
{
    uint32_t v = 0;
    for (int32_t b = 0; b < width; ++b) {
        const int32_t p = at + b;
        v = (v << 1) | ((bytes[p / 8] >> (p % 8)) & 1);
    }
    return v;
}

// The window mouse point in the room, both coordinates converted together.
void MouseInRoom(int* x, int* y)
{
    // Both room coordinates come from one conversion of the raw window point.
    int wx = 0, wy = 0;
    Library_Platform().RawMouse(0, &wx, &wy);
    GR_Window_ToRoomPos(wx, wy, x, y);
}

uint32_t LocalValue(int32_t code)
{
    LibraryPlatform& io = Library_Platform();
    if (code >= 1 && code <= 5)
        return io.ButtonDown(code, 0) ? 1 : 0;
    if (code == 0x8007 || code == 0x8008) {
        const float v = io.GamepadButtonValue(0, code) * 250.0f;
        return v <= 0 ? 0 : v >= 250 ? 250 : uint32_t(v);
    }
    if (code >= 0x8011 && code <= 0x8014) {
        const float v = (io.GamepadAxisValue(0, code) + 1.0f) * 500.0f * 0.5f;
        return v <= 0 ? 0 : v >= 500 ? 500 : uint32_t(v);
    }
    if (code >= 0x8001 && code <= 0x8010)
        return io.GamepadButtonDown(0, code) ? 1 : 0;
    int x = 0, y = 0, room = 0;
    switch (code) {
    // 0xA000 and 0xA001 read converted room coordinates; 0xA002 and 0xA003 return raw window
    // coordinates unchanged.
    case 0xA000:
        // Each coordinate converted on its own line of the window.
        io.RawMouse(0, &x, &y);
        GR_Window_ToRoomPos(x, 0, &room, &y);
        return uint32_t(room);
    case 0xA001:
        io.RawMouse(0, &x, &y);
        GR_Window_ToRoomPos(0, y, &x, &room);
        return uint32_t(room);
    case 0xA002:
        io.RawMouse(0, &x, &y);
        return uint32_t(x);
    case 0xA003:
        io.RawMouse(0, &x, &y);
        return uint32_t(y);
    case 0xA004: return io.WheelUp(0) ? 1 : 0;
    case 0xA005: return io.WheelDown(0) ? 1 : 0;
    default: return io.KeyDown(code) ? 1 : 0;
    }
}

// Sum of the widths of all current bindings; it sizes the packed input.
int32_t TotalBits()
{
    int32_t bits = 0;
    for (const Binding& b : g_rb.definition)
        bits += Bits(b.code);
    return bits;
}

void DefaultDefinition()
{
    // Twelve one-bit bindings used when a script defines none: 12 bits, so inputSize becomes (12 +
    // 7) / 8 = 2 bytes.
    static const Binding kDefault[] = {{"w", 87},     {"a", 65},  {"s", 83},    {"d", 68},
                                       {"z", 90},     {"x", 88},  {"c", 67},    {"space", 32},
                                       {"up", 38},    {"left", 37}, {"down", 40}, {"right", 39}};
    g_rb.definition.assign(std::begin(kDefault), std::end(kDefault));
    g_rb.inputSize = (TotalBits() + 7) / 8;
}

// Members of a struct in its property table's order.
template <typename Fn>
void ForEachMember(VXObjectBase* object, Fn fn)
{
    // A null object is treated as having no members.
    if (object == nullptr)
        return;
    Object_ForEachMember(object, [&fn](int32_t id, RValue* cell) { fn(Variable_GetName(id), cell); });
}

// Raises a script error once a session has been created or joined, for built-ins that only
// configure.
void RefuseWhenCreated(const char* name)
{
    if (g_rb.created)
        RaiseRuntimeError("%s must be called before rollback_create_game and rollback_join_game.", name);
}

// ---- players and preferences ---------------------------------------------------------------

void AddPlayerRecord(int32_t player, bool guest)
{
    // Creates or overwrites the record with a default name, cleared strings and a new placeholder
    // avatar sprite; a repeated call for one player makes a fresh sprite.
    PlayerInfo& p = g_rb.players_[player];
    p.name = "player " + std::to_string(player);
    p.avatarUrl.clear();
    p.userId.clear();
    p.guest = guest;
    p.avatarSprite = Sprite_AddEmpty();
    Sprite_MakePlaceholder(p.avatarSprite, CircleImage::Avatar);
}

// A session of one player or a sync test names players without a record.
bool LocalSession()
{
    return g_rb.type == kSyncTest || g_rb.players == 1;
}

// Uses the record's name when there is one; otherwise only local sessions get a generated name,
// and any other session raises an error.
std::string PlayerName(int32_t player)
{
    const auto it = g_rb.players_.find(player);
    if (it != g_rb.players_.end())
        return it->second.name;
    if (!LocalSession())
        RaiseRuntimeError("Failed to get user info for player_id %d.", player);
    return "local player " + std::to_string(player);
}

void AddRecordMembers(VXObjectBase* o, const PlayerInfo& p)
{
    o->AddString("player_avatar_url", p.avatarUrl.c_str(), kMemberAttributes);
    o->AddReal("player_avatar_sprite", p.avatarSprite, kMemberAttributes);
    o->AddString("player_type", p.guest ? "Guest" : "User", kMemberAttributes);
    o->AddString("player_user_id", p.userId.c_str(), kMemberAttributes);
}

// Encodes a script value with the preference writer, naming the calling built-in for its errors,
// and copies the bytes into a fixed record marked set.
PrefsRecord EncodePrefs(const RValue& value, const char* builtin)
{
    RollbackBytes out;
    Rollback_WritePreferenceValue(value, out, builtin);
    PrefsRecord r;
    r.length = uint32_t(out.Size());
    r.set = true;
    std::memcpy(r.data, out.Data(), out.Size());
    return r;
}

void DecodePrefs(const PrefsRecord& r, RValue* out)
{
    Rollback_ReadPreferenceValue(r.data, r.length, out);
}

// True only while a multiplayer session waits for its relay join event.
bool MultiplayerNotConnected()
{
    return g_rb.type == kMultiplayer && !g_rb.connected;
}

// Creates one instance of the defined player object on the named layer (default "Instances") for
// each entry in playerObjects and records the new id in that entry. Player members and decoded
// preferences are added before the precreate and create events, so those events can read them.
// Without a defined object, only a console note is printed.
void CreatePlayerObjects()
{
    Console("Creating %d player objects in room.\n", int32_t(g_rb.playerObjects.size()));
    if (g_rb.playerObject < 0) {
        Console("If player objects are created manually, make sure they are managed or multiplayer may not work "
                "correctly.\n");
        return;
    }
    if (!Object_Exists(g_rb.playerObject)) {
        Console("Could not find the provided player object: %d.\n", g_rb.playerObject);
        return;
    }
    const std::string layerName = g_rb.playerLayer.empty() ? "Instances" : g_rb.playerLayer;
    CRoom* room = Room_Current();
    CLayer* layer = room != nullptr ? Layer_FindByName(room, layerName.c_str()) : nullptr;
    if (layer == nullptr)
        RaiseRuntimeError("Could not get the layer to create players. You should pass layer name to the "
                          "rollback_define_player function or create Instances layer.");
    for (auto& [player, id] : g_rb.playerObjects) {
        CInstance* i = room->CreateInstanceOnLayer(layer, g_rb.playerObject, 0, 0);
        if (i == nullptr)
            continue;
        if ((i->m_instFlags & IF_MANAGED) == 0)
            RaiseRuntimeError("Player objects must be managed when running multiplayer games.");
        id = i->i_id;
        i->AddString("player_name", PlayerName(player).c_str(), kMemberAttributes);
        i->AddReal("player_id", player, kMemberAttributes);
        i->AddBool("player_local", player == g_rb.localPlayer ? 1 : 0, kMemberAttributes);
        const auto record = g_rb.players_.find(player);
        if (record != g_rb.players_.end())
            AddRecordMembers(i, record->second);
        RValue prefs;
        SetUndefined(&prefs);
        const auto p = g_rb.prefs.find(player);
        if (p != g_rb.prefs.end() && p->second.set)
            DecodePrefs(p->second, &prefs);
        i->AddValue("player_prefs", &prefs, kMemberAttributes);
        ReleaseValue(&prefs);
        PerformInstanceEvent(i, i, EVENT_PRECREATE, 0);
        PerformInstanceEvent(i, i, EVENT_CREATE, 0);
        i->m_instFlags |= IF_CREATED;
    }
}

// Another player's preferences go through the strict reader first: a value
// it refuses leaves the player's record empty.
void StorePrefs(int32_t player, const uint8_t* data, int32_t length, VXObjectBase* event)
{
    // The record is cleared before any check, so every refusal leaves the player with an empty
    // record rather than stale bytes.
    PrefsRecord& r = g_rb.prefs[player];
    r = PrefsRecord{};
    if (length < 0 || length > int32_t(kRollbackPrefsMaxBytes)) {
        Console("Preferences of player %d were refused.\n", player);
        return;
    }
    r.length = uint32_t(length);
    std::memcpy(r.data, data, size_t(length));
    RValue value;
    SetUndefined(&value);
    // The decoder reports a bad value by throwing a script exception; its value is released and
    // the record emptied, and the event gets no preferences member.
    try {
        DecodePrefs(r, &value);
    } catch (VXKSLException& e) {
        ReleaseValue(&e.value);
        Console("Preferences of player %d were refused.\n", player);
        r = PrefsRecord{};
        return;
    }
    r.set = true;
    event->AddValue("preferences", &value, kMemberAttributes);
    ReleaseValue(&value);
}

// ---- the session listener ---------------------------------------------------------------------

class KLSessionListener final : public SessionListener {
public:
    // Saves the frame as an 8-byte frame number, then the serialized instances, then lastInputs,
    // then the generator state. The ids of written instances go to a separate block returned
    // through extra.
    bool SaveGameState(uint8_t** state, int32_t* length, int32_t** extra, int32_t* extraLength) override
    {
        // The state is written straight into its block: a block the session
        // freed is taken again, else a new one with room for the last state
        // and a quarter more, so no save copies or grows its bytes.
        static auto* keptIds = new std::vector<int32_t>;
        RollbackBytes out;
        if (!spare_.empty()) {
            out.Adopt(spare_.back().data, spare_.back().capacity);
            spare_.pop_back();
        }
        // Reserves the last size plus a quarter: after a 1000-byte state, the next block starts
        // with room for 1250.
        out.Reserve(lastSize_ + lastSize_ / 4);
        std::vector<int32_t>& ids = *keptIds;
        out.U64(uint64_t(g_rb.currentFrame));
        const size_t before = out.Size();
        // On a failed serialize, the block goes back to the spares and the save reports false.
        if (!Rollback_SerializeInstances(out, ids)) {
            Spare(out.Capacity(), out.Release());
            return false;
        }
        if (g_rb.session != nullptr) {
            g_rb.session->Statistics().instanceBytes = int32_t(out.Size() - before);
            g_rb.session->Statistics().instancesWritten = int32_t(ids.size());
        }
        out.Put(g_rb.lastInputs.data(), g_rb.lastInputs.size());
        RandomState r;
        Random_SaveState(&r);
        out.Put(&r, sizeof r);
        lastSize_ = out.Size();
        *length = int32_t(out.Size());
        const size_t capacity = out.Capacity();
        StateBlock lent;
        lent.capacity = capacity;
        *state = lent.data = out.Release(&lent.seal);
        lent_.push_back(std::move(lent));
        *extraLength = int32_t(ids.size() * sizeof(int32_t));
        auto* block = new uint8_t[ids.size() * sizeof(int32_t) + 1];
        if (!ids.empty())
            std::memcpy(block, ids.data(), ids.size() * sizeof(int32_t));
        *extra = reinterpret_cast<int32_t*>(block);
        return true;
    }

    // Reads the layout that SaveGameState writes. It refuses states shorter than the 8-byte frame
    // number and any state too short to hold the inputs and generator state after the instances.
    bool LoadGameState(const uint8_t* state, int32_t length, const int32_t* extra, int32_t extraLength) override
    {
        if (state == nullptr || length < 8)
            return false;
        uint64_t frame;
        std::memcpy(&frame, state, 8);
        g_rb.currentFrame = int64_t(frame);
        if (RollbackShellHooks.setRollbackFrame != nullptr)
            RollbackShellHooks.setRollbackFrame(g_rb.currentFrame);
        // A block this listener saved and still lends (the session never
        // writes into a saved state) is read as sealed; its seal decides
        // whether it covers these bytes and ids.
        const RollbackSeal* seal = nullptr;
        for (const StateBlock& b : lent_)
            if (b.data == state)
                seal = &b.seal;
        size_t end = 0;
        if (!Rollback_RestoreInstances(state, size_t(length), 8, extra, extraLength / int32_t(sizeof(int32_t)), &end,
                                       seal))
            return false;
        const size_t inputs = g_rb.lastInputs.size();
        if (end + inputs + sizeof(RandomState) > size_t(length))
            return false;
        // lastInputs is restored so the next RotateInputs rebuilds previous-frame input as it was
        // at this frame.
        if (inputs > 0)
            std::memcpy(g_rb.lastInputs.data(), state + end, inputs);
        RandomState r;
        std::memcpy(&r, state + end + inputs, sizeof r);
        Random_RestoreState(&r);
        return true;
    }

    // Prints the summary, then the raw bytes as hex, 32 per line.
    int32_t LogGameState(const char*, const uint8_t* state, int32_t length) override
    {
        g_pConsole->Output("--------------------------\n");
        Summary(state, length);
        g_pConsole->Output("\n");
        for (int32_t i = 0; i < length; ++i) {
            g_pConsole->Output("%02x ", state[i]);
            if ((i + 1) % 32 == 0)
                g_pConsole->Output("\n");
        }
        g_pConsole->Output("\n--------------------------\n");
        return 0;
    }

    // Hands both states to Rollback_DiffStates with a fresh visited set, and always reports
    // success.
    bool CompareStates(const uint8_t* base, int32_t baseLength, const uint8_t* rollback,
                       int32_t rollbackLength) override
    {
        RollbackVisited* visited = RollbackVisited_New();
        Rollback_DiffStates(visited, base, baseLength, rollback, rollbackLength);
        RollbackVisited_Free(visited);
        return true;
    }

    // A lent state block is swap-removed from lent_ (order is not kept) and offered as a spare;
    // any other pointer is taken to be an id list.
    void FreeGameState(void* block) override
    {
        for (size_t k = 0; k < lent_.size(); ++k) {
            if (lent_[k].data == block) {
                const StateBlock freed = std::move(lent_[k]);
                if (k + 1 < lent_.size())
                    lent_[k] = std::move(lent_.back());
                lent_.pop_back();
                Spare(freed.capacity, freed.data);
                return;
            }
        }
        delete[] static_cast<uint8_t*>(block);  // an id list
    }

    bool AdvanceFrame() override { return Rollback_AdvanceFrame(); }

    bool OnEvent(const SessionEvent& e) override;

    // Ready only when every player with an object entry has a record whose avatar sprite exists
    // and has an area above one pixel.
    bool PlayersReady() override
    {
        for (const auto& [player, id] : g_rb.playerObjects) {
            const auto record = g_rb.players_.find(player);
            const CSprite* avatar = record != g_rb.players_.end() ? GetSprite(record->second.avatarSprite) : nullptr;
            if (avatar == nullptr || avatar->width * avatar->height <= 1)
                return false;
        }
        return true;
    }

private:
    // A state block and its capacity; the seal lets LoadGameState trust a block it lent out.
    struct StateBlock {
        uint8_t* data = nullptr;
        size_t capacity = 0;
        RollbackSeal seal;  // none for a spare block
    };
    // A freed state block is kept for the next save; two cover a frame's
    // saves, more are let go.
    void Spare(size_t capacity, uint8_t* data)
    {
        if (data == nullptr)
            return;
        if (spare_.size() < 2)
            spare_.push_back({data, capacity, RollbackSeal{}});
        else
            RollbackBytes_FreeBlock(data);
    }

    std::vector<StateBlock> lent_;   // state blocks the session holds
    std::vector<StateBlock> spare_;  // freed ones, for the next saves
    size_t lastSize_ = 0;            // the last state's size

    // Prints the frame number, size, each instance's object and position, the input bytes and the
    // generator state. It reads instances detached from the world and frees them on every path.
    static void Summary(const uint8_t* state, int32_t length)
    {
        uint64_t frame = 0;
        if (length >= 8)
            std::memcpy(&frame, state, 8);
        g_pConsole->Output("** state summary **\n");
        g_pConsole->Output("current frame: %d\n", int32_t(frame));
        g_pConsole->Output("size: %d bytes\n\n", length);
        std::vector<CInstance*> instances;
        size_t end = 0;
        if (length < 8 || !Rollback_ReadDetachedInstances(state, size_t(length), 8, instances, &end)) {
            Rollback_FreeDetachedInstances(instances);
            return;
        }
        g_pConsole->Output("number of instances: %d\n", int32_t(instances.size()));
        for (CInstance* i : instances)
            g_pConsole->Output("- %s, x: %4f, y: %4f\n", Object_GetName(i->i_objindex), double(i->i_x),
                               double(i->i_y));
        g_pConsole->Output("\n");
        g_pConsole->Output("\ninput data:\n");
        const size_t inputs = g_rb.lastInputs.size();
        for (size_t k = 0; k < inputs && end + k < size_t(length); ++k)
            g_pConsole->Output("%02x ", state[end + k]);
        g_pConsole->Output("\n");
        if (end + inputs + sizeof(RandomState) <= size_t(length)) {
            RandomState r;
            std::memcpy(&r, state + end + inputs, sizeof r);
            g_pConsole->Output("random state:\n");
            g_pConsole->Output("seed: %d\n", r.seed);
            g_pConsole->Output("index: %d\n", r.index);
            g_pConsole->Output("state: ");
            for (uint32_t w : r.state)
                g_pConsole->Output("%04x ", w);
            g_pConsole->Output("\n");
        }
        Rollback_FreeDetachedInstances(instances);
    }
};
// One for the run, never destroyed: a session still held at exit frees its
// saved frames through it.
KLSessionListener& Listener()
{
    static auto* listener = new KLSessionListener;
    return *listener;
}

// Starts a game: adds object entries (every player in a sync test, otherwise the local one and
// those added by connect events), sizes input buffers, and resets frame and seed to 0. It then
// checks persistent references, creates player objects, and fires the start event with first_start
// true.
void GameStarts()
{
    g_rb.playerObjects.emplace(g_rb.localPlayer, -1);
    if (g_rb.type == kSyncTest)
        for (int32_t p = 0; p < g_rb.players; ++p)
            g_rb.playerObjects.emplace(p, -1);
    g_rb.started = true;
    Rollback_SetupInputBuffers(g_rb.players);
    g_rb.currentFrame = 0;
    if (RollbackShellHooks.setRollbackFrame != nullptr)
        RollbackShellHooks.setRollbackFrame(0);
    Random_SetSeed(0);
    Rollback_CheckPersistentReferences();
    CreatePlayerObjects();
    // Live managed instances in the room restart at image 0, so every peer begins from the same
    // frame of animation.
    if (g_pCurrentRoom != nullptr)
        for (CInstance* i = g_pCurrentRoom->ActiveHead(); i != nullptr; i = i->m_pNextInRoom)
            if (LiveManaged(i))
                i->i_imageindex = 0;
    PostStart(true);
}

// Turns each session event into a parameter struct, records the code as lastEventId, and fires the
// event subtype on all instances. The running and time-sync wait events return early without
// firing it.
bool KLSessionListener::OnEvent(const SessionEvent& e)
{
    VXObjectBase* p = NewStruct();
    switch (e.code) {
    case kPeerConnected:
        Console("Connected to player %d.\n", e.connected.player);
        g_rb.playerObjects.emplace(e.connected.player, -1);
        p->AddReal("player_id", e.connected.player, kMemberAttributes);
        break;
    case kPeerSynchronizing:
        if (e.synchronizing.count == 1)
            Console("Synchronizing with player %d, progress: %d%%\n", e.synchronizing.player,
                    e.synchronizing.total != 0 ? 100 / e.synchronizing.total : 0);
        p->AddReal("player_id", e.synchronizing.player, kMemberAttributes);
        p->AddReal("count", e.synchronizing.count, kMemberAttributes);
        p->AddReal("total", e.synchronizing.total, kMemberAttributes);
        break;
    case kPeerSynchronized:
        Console("Synchronized with player %d.\n", e.synchronized.player);
        p->AddReal("player_id", e.synchronized.player, kMemberAttributes);
        break;
    case kSessionRunning:
        Console("Game is running! You are player %u.\n", uint32_t(g_rb.localPlayer));
        GameStarts();
        return true;
    case kPeerDisconnected:
        Console("Disconnected from player %u.\n", uint32_t(e.disconnected.player));
        if (const auto it = g_rb.playerObjects.find(e.disconnected.player); it != g_rb.playerObjects.end()) {
            if (it->second != -1)
                DestroyInstancesOf(nullptr, nullptr, it->second, true, true);
            g_rb.playerObjects.erase(it);
        }
        p->AddReal("player_id", e.disconnected.player, kMemberAttributes);
        break;
    // Sets a deadline frames/fps seconds ahead in units of 1000000 per second. For example, 3
    // frames at 60 fps add 3 * 1000000 / 60 = 50000; a missing or zero speed counts as 60 fps.
    case kTimeSyncWait: {
        double fps = g_LibraryShellHooks.gameSpeed != nullptr ? GameSpeed_GetFPS(g_LibraryShellHooks.gameSpeed) : 0;
        if (fps <= 0)
            fps = 60;
        // 64-bit: a long wait must not wrap.
        g_rb.waitUntil = Timing_Time() + int64_t(double(int64_t(e.timeSyncWait.frames) * 1000000) / fps);
        return true;
    }
    case kPeerInterrupted:
        Console("Connection to player %u interrupted, timeout: %d\n", uint32_t(e.interrupted.player),
                e.interrupted.msLeft);
        p->AddReal("player_id", e.interrupted.player, kMemberAttributes);
        p->AddReal("timeout", e.interrupted.msLeft, kMemberAttributes);
        break;
    case kPeerResumed:
        Console("Connection to player %u resumed.\n", uint32_t(e.resumed.player));
        p->AddReal("player_id", e.resumed.player, kMemberAttributes);
        break;
    case kRelayGameFull: Console("Game is full!\n"); break;
    // Adopts the relay's player id and count, marks the session connected, and applies the stored
    // frame delay and latency now that they can take effect.
    case kRelayJoined:
        Console("Server says you are player %d of total %d players.\n", e.relayJoined.player,
                e.relayJoined.numPlayers);
        Random_SetSeed(0);
        g_rb.localPlayer = e.relayJoined.player;
        g_rb.players = e.relayJoined.numPlayers;
        g_rb.connected = true;
        if (g_rb.session != nullptr) {
            g_rb.session->SetFrameDelay(g_rb.frameDelay);
            g_rb.session->SetNetworkDelay(g_rb.extraLatency);
        }
        p->AddReal("player_id", e.relayJoined.player, kMemberAttributes);
        p->AddReal("num_players", e.relayJoined.numPlayers, kMemberAttributes);
        break;
    case kRelayRejected: Console("Client version unsupported\n"); break;
    case kRelayProtocolUnsupported:
        Console("Unsupported protocol version. Error: %s\n", e.protocolUnsupported.text);
        g_rb.left = true;
        g_rb.started = false;
        break;
    case kRelayGameEnded:
        Console("The game has ended. Error: %s\n", e.gameEnded.text);
        GuardOn(false);
        g_rb.left = true;
        g_rb.started = false;
        break;
    // A target of -1 means the message went to everyone.
    case kChatReceived:
        if (e.chat.to == -1)
            Console("Received chat message from player %d to everyone: \"%s\".\n", e.chat.from, e.chat.text);
        else
            Console("Received chat message from player %d to %d: \"%s\".\n", e.chat.from, e.chat.to, e.chat.text);
        p->AddString("message", e.chat.text, kMemberAttributes);
        p->AddReal("from", e.chat.from, kMemberAttributes);
        p->AddReal("to", e.chat.to, kMemberAttributes);
        break;
    case kPrefsReceived:
        Console("Preferences set for player %d.\n", e.prefs.player);
        StorePrefs(e.prefs.player, e.prefs.data, e.prefs.length, p);
        p->AddReal("player_id", e.prefs.player, kMemberAttributes);
        break;
    case kRelayHighLatency: Console("Latency too high, not allowed to join game.\n"); break;
    default: break;
    }
    g_rb.lastEventId = e.code;
    SetEventParam(p);
    PerformEventAll(EVENT_OTHER, kSubtypeEvent);
    return true;
}

// ---- the step -------------------------------------------------------------------------------

void Step()
{
    Call(RollbackShellHooks.phaseIO);
    if (g_rb.started) {
        if (g_rb.localPlayer != -1) {
            const std::vector<uint8_t>& input = Rollback_CollectLocalInput();
            if (g_rb.session->SubmitLocalInput(g_rb.localPlayer, input.data(), g_rb.inputSize) != kOk)
                return;
        }
        Rollback_AdvanceFrame();
        return;
    }
    ManagedLock lock("Managed object can't be changed before the game has started");
    Call(RollbackShellHooks.phaseUpdate);
}

// ---- built-ins --------------------------------------------------------------------------------

void UseManualStart(RValue&, CInstance*, CInstance*, int, RValue*)
{
    RefuseWhenCreated("rollback_use_manual_start");
    g_rb.manualStart = true;
}

// The preference and player built-ins answer nothing yet.

void DefineInput(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    RefuseWhenCreated("rollback_define_input");
    if (argc < 1 || ValueKind(args[0]) != VALUE_OBJECT)
        return;
    g_rb.definition.clear();
    g_rb.inputSize = 0;
    int32_t bits = 0;
    bool any = false;
    // S follows the bindings kept, also when a bad member stops the walk.
    auto finish = [&] { g_rb.inputSize = (bits + 7) / 8; };
    auto push = [&](const char* label, int32_t code) {
        for (const Binding& b : g_rb.definition)
            if (b.code == code) {
                finish();
                RaiseRuntimeError("Input definition contains constant %d twice which is not allowed.", code);
            }
        bits += Bits(code);
        g_rb.definition.push_back({label, code});
        Console("Pushing '%s' with keycode '%d' to input definition, size %d bits.\n", label, code, bits);
    };
    ForEachMember(args[0].pObj, [&](const char* label, RValue* value) {
        any = true;
        if (ValueIsNumber(*value)) {
            push(label, int32_t(ValueAsReal(*value)));
            return;
        }
        // Every element is checked before any is pushed, so a bad array adds none of its bindings.
        if (ValueKind(*value) == VALUE_ARRAY && value->pArray != nullptr) {
            RefDynamicArrayOfRValue* a = value->pArray;
            for (int32_t k = 0; k < a->m_length; ++k)
                if (!ValueIsNumber(a->m_items[k])) {
                    finish();
                    RaiseRuntimeError("Input definition with label %s is not a real value or array of reals.", label);
                }
            for (int32_t k = 0; k < a->m_length; ++k)
                push(label, int32_t(ValueAsReal(a->m_items[k])));
            return;
        }
        finish();
        RaiseRuntimeError("Input definition with label %s is not a real value or array of reals.", label);
    });
    finish();
    if (!any)
        RaiseRuntimeError("Empty input definition.");
}

// Replaces the mock bindings for player 0..3 with the struct's members; the list grows to hold the
// highest player given.
void DefineMockInput(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    RefuseWhenCreated("rollback_define_mock_input");
    if (argc < 2 || ValueKind(args[1]) != VALUE_OBJECT)
        return;
    const int32_t player = GetArgInt32(args, 0);
    if (player < 0 || player > 3)
        RaiseRuntimeError("Input player_id %d is out of range.", player);
    if (g_rb.mocks.size() <= size_t(player))
        g_rb.mocks.resize(size_t(player) + 1);
    std::vector<Binding>& list = g_rb.mocks[size_t(player)];
    list.clear();
    bool any = false;
    ForEachMember(args[1].pObj, [&](const char* label, RValue* value) {
        any = true;
        if (!ValueIsNumber(*value))
            RaiseRuntimeError("Mock definition contains non-real value.");
        const int32_t code = int32_t(ValueAsReal(*value));
        list.push_back({label, code});
        Console("Pushing '%s' with keycode '%d' to mock input definition for player_id %d.\n", label, code, player);
    });
    if (!any)
        RaiseRuntimeError("Empty mock input definition for player_id %d.", player);
}

// Stored for later sessions and applied at once to an existing one; the same holds for extra
// latency below.
void DefineFrameDelay(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    g_rb.frameDelay = GetArgInt32(args, 0);
    if (g_rb.session != nullptr)
        g_rb.session->SetFrameDelay(g_rb.frameDelay);
}

void DefineExtraLatency(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    g_rb.extraLatency = GetArgInt32(args, 0);
    if (g_rb.session != nullptr)
        g_rb.session->SetNetworkDelay(g_rb.extraLatency);
}

// Marks the session as created and turns on the managed guard and the seed lock; JoinGame sets
// them too, even though it joins nothing.
void SessionFlagsOn()
{
    GuardOn(true);
    g_rb.created = true;
    g_RandomSeedLocked = true;
}

// Value after '=' of the first parameter, from index 1 on, that begins with name. A match without
// '=' and no match both give an empty string.
std::string CommandLineValue(const char* name)
{
    const size_t n = std::strlen(name);
    for (int32_t i = 1; i < CommandLineParams_Count(); ++i) {
        const char* p = CommandLineParams_At(i);
        if (p != nullptr && std::strncmp(p, name, n) == 0) {
            const char* eq = std::strchr(p, '=');
            return eq != nullptr ? std::string(eq + 1) : std::string();
        }
    }
    return std::string();
}

void CreateGame(RValue&, CInstance* self, CInstance*, int argc, RValue* args)
{
    // The arguments are checked before anything changes, so that a refused
    // create leaves no lock or exclusion behind.
    const int32_t players = argc >= 1 ? GetArgInt32(args, 0) : 0;
    if (players < 1 || players > 4)
        RaiseRuntimeError("rollback_create_game, number of players set to %d but must be in the range 1 to 4.", players);
    // A true or missing second argument gives a sync test. Otherwise 1 player gives single player
    // and more give multiplayer, which is refused before any state changes.
    int32_t type = kSyncTest;
    if (argc >= 2 && !GetArgBool(args, 1))
        type = players == 1 ? kSinglePlayer : kMultiplayer;
    if (type == kMultiplayer)
        RaiseRuntimeError("Multiplayer rollback is only supported in the quillon target.");
    // Read for its type check only.
    if (argc >= 3)
        (void)GetArgString(args, 2);

    SessionFlagsOn();
    if (self == nullptr || (self->m_instFlags & IF_MANAGED) == 0)
        g_pConsole->Output("Warning: Function rollback_create_game is called from an unmanaged instance.\n");
    std::string api = CommandLineValue("api_env"), frontend = CommandLineValue("frontend_env");
    if (!api.empty())
        g_rb.apiHost = api;
    if (!frontend.empty())
        g_rb.frontendHost = frontend;
    g_rb.players = players;
    g_rb.type = type;
    if (g_rb.definition.empty())
        DefaultDefinition();

    g_rb.session = std::make_unique<RollbackSession>();
    // Single player: one session player 0 with its record, and the default preferences applied if
    // any were stored.
    if (type == kSinglePlayer) {
        g_pConsole->Output("Starting in single player mode.\n");
        g_rb.session->StartSession(&Listener(), kGameName, 1, g_rb.inputSize, 0, 0, g_rb.manualStart,
                                   g_rb.usePrefs);
        if (RollbackShellHooks.setFrameHook != nullptr)
            RollbackShellHooks.setFrameHook(true);
        g_rb.localPlayer = 0;
        AddPlayerRecord(0, false);
        int32_t handle = 0;
        g_rb.session->RegisterPlayer(PlayerRecord{0, 1, 0, 0}, &handle);
        if (g_rb.defaultPrefs.set &&
            g_rb.session->SetPlayerPrefs(g_rb.defaultPrefs.data, g_rb.defaultPrefs.length) != kOk)
            RaiseRuntimeError("rollback_create_game failed to set the default player preferences.");
        return;
    }
    // Sync test: player 0 is local with a user record, and the others get guest records; stored
    // default preferences are applied to each player.
    g_pConsole->Output("Starting in local synctest mode, all events will fire twice.\n");
    g_rb.session->StartSyncTest(&Listener(), kGameName, players, g_rb.inputSize, g_rb.manualStart, g_rb.usePrefs);
    g_rb.session->SetRandomInputs(g_rb.randomInput);
    if (RollbackShellHooks.setFrameHook != nullptr)
        RollbackShellHooks.setFrameHook(true);
    if (RollbackShellHooks.setRollbackActive != nullptr)
        RollbackShellHooks.setRollbackActive(true);
    g_rb.localPlayer = 0;
    for (int32_t i = 0; i < players; ++i) {
        AddPlayerRecord(i, i != 0);
        int32_t handle = 0;
        g_rb.session->RegisterPlayer(PlayerRecord{i == 0 ? 0 : 1, i + 1, 0, 0}, &handle);
        if (g_rb.defaultPrefs.set &&
            g_rb.session->SetPlayerPrefsFor(g_rb.defaultPrefs.data, g_rb.defaultPrefs.length, i) != kOk)
            RaiseRuntimeError("rollback_create_game failed to set the default player preferences.");
    }
}

// Always reports false.
void JoinGame(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultBool(result, false);
    SessionFlagsOn();
    g_pConsole->Output("Warning: You can only join multiplayer games in the quillon target.\n");
}

// Ignored without a session or after the game has started.
void StartGame(RValue&, CInstance*, CInstance*, int, RValue*)
{
    if (g_rb.session != nullptr && !g_rb.started)
        g_rb.session->RequestStartGame();
}

// Only marks the game left; the next Rollback_FrameStep resets the state and frees the input
// definitions.
void LeaveGame(RValue&, CInstance*, CInstance*, int, RValue*)
{
    GuardOn(false);
    g_rb.left = true;
    g_rb.started = false;
}

// The player id of the argument, else of self's "player_id".
int32_t PlayerArg(CInstance* self, int argc, RValue* args, const char* builtin)
{
    if (argc >= 1)
        return GetArgInt32(args, 0);
    RValue* id = self != nullptr ? self->FindMember("player_id") : nullptr;
    if (id == nullptr || !ValueIsNumber(*id))
        RaiseRuntimeError("Could not find player_id on this instance, you need to pass it in to %s().", builtin);
    return int32_t(ValueAsReal(*id));
}

void SetMember(VXObjectBase* s, const std::string& name, double v)
{
    // Of several bindings with one label the first non-zero value wins.
    RValue* old = s->FindMember(name.c_str());
    if (old != nullptr && ValueIsNumber(*old) && ValueAsReal(*old) != 0)
        return;
    s->AddReal(name.c_str(), v, kMemberAttributes);
}

// Unpacks the player's current input in binding order into a struct. One-bit bindings also get
// _pressed and _released edges, found against the previous frame's bits. Axis values map back to
// -1..1 (250 gives 0.0), and trigger values to 0..1 (125 gives 0.5). 32-bit values are read as
// signed.
void GetInput(RValue& result, CInstance* self, CInstance*, int argc, RValue* args)
{
    if (!g_rb.started)
        RaiseRuntimeError("Do not read player input before the game has started. Call to rollback_get_input().");
    const int32_t player = PlayerArg(self, argc, args, "rollback_get_input");
    if (player < 0 || player >= g_rb.players || size_t(player) >= g_rb.current.size())
        RaiseRuntimeError("Input player_id %d is out of range.", player);
    VXObjectBase* s = NewStruct();
    const uint8_t* cur = g_rb.current[size_t(player)].data();
    const uint8_t* prev = g_rb.previous[size_t(player)].data();
    int32_t at = 0;
    for (const Binding& b : g_rb.definition) {
        const int32_t w = Bits(b.code);
        const uint32_t v = GetBits(cur, at, w);
        if (w == 1) {
            const uint32_t was = GetBits(prev, at, 1);
            SetMember(s, b.label, v);
            SetMember(s, b.label + "_pressed", v != 0 && was == 0 ? 1 : 0);
            SetMember(s, b.label + "_released", v == 0 && was != 0 ? 1 : 0);
        } else if (b.code >= 0x8011 && b.code <= 0x8014) {
            SetMember(s, b.label, double(v) / 500.0 * 2.0 - 1.0);
        } else if (b.code == 0x8007 || b.code == 0x8008) {
            SetMember(s, b.label, double(v) / 250.0);
        } else {
            SetMember(s, b.label, w == 32 ? double(int32_t(v)) : double(v));
        }
        at += w;
    }
    // A mock list lets this keyboard drive another player of a sync test.
    if (g_rb.type == kSyncTest && size_t(player) < g_rb.mocks.size()) {
        LibraryPlatform& io = Library_Platform();
        for (const Binding& b : g_rb.mocks[size_t(player)]) {
            const char* l = b.label.c_str();
            if (b.code >= 1 && b.code <= 5) {
                s->AddBool(l, io.ButtonDown(b.code, 0), kMemberAttributes);
                s->AddBool((b.label + "_pressed").c_str(), io.ButtonPressed(b.code, 0), kMemberAttributes);
                s->AddBool((b.label + "_released").c_str(), io.ButtonReleased(b.code, 0), kMemberAttributes);
            } else if (b.code == 0xA000 || b.code == 0xA001) {
                int x = 0, y = 0;
                MouseInRoom(&x, &y);
                s->AddReal(l, b.code == 0xA000 ? x : y, kMemberAttributes);
            } else if (b.code == 0xA002 || b.code == 0xA003) {
                s->AddReal(l, double(int32_t(LocalValue(b.code))), kMemberAttributes);
            } else if (b.code >= 0x8011 && b.code <= 0x8014) {
                s->AddReal(l, io.GamepadAxisValue(0, b.code), kMemberAttributes);
            } else if (b.code == 0x8007 || b.code == 0x8008) {
                s->AddReal(l, io.GamepadButtonValue(0, b.code), kMemberAttributes);
            } else if (b.code >= 0x8001 && b.code <= 0x8010) {
                if (io.GamepadConnected(0)) {
                    s->AddBool(l, io.GamepadButtonDown(0, b.code), kMemberAttributes);
                    s->AddBool((b.label + "_pressed").c_str(), io.GamepadButtonPressed(0, b.code), kMemberAttributes);
                    s->AddBool((b.label + "_released").c_str(), io.GamepadButtonReleased(0, b.code),
                               kMemberAttributes);
                }
            } else {
                s->AddBool(l, io.KeyDown(b.code), kMemberAttributes);
                s->AddBool((b.label + "_pressed").c_str(), io.KeyPressed(b.code), kMemberAttributes);
                s->AddBool((b.label + "_released").c_str(), io.KeyReleased(b.code), kMemberAttributes);
            }
        }
    }
    // The new struct is handed to the result after the old value is released.
    ReleaseValue(&result);
    result.pObj = s;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
}

void UseRandomInput(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    g_rb.randomInput = GetArgBool(args, 0);
    if (g_rb.session != nullptr)
        g_rb.session->SetRandomInputs(g_rb.randomInput);
}

void DisplayEvents(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    g_rb.displayEvents = argc < 1 || GetArgBool(args, 0);
}

// Asks the session to sync on the next frame and reports whether it accepted.
void SyncOnFrame(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    bool ok = false;
    if (g_rb.session != nullptr)
        ok = g_rb.session->SyncOnFrame(0) == kOk;
    g_rb.syncRequested = false;
    SetResultBool(result, ok);
}

// After creation the player object may only be set again to the same value; layer names that are
// not strings are ignored.
void DefinePlayer(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    const int32_t object = GetArgInt32(args, 0);
    if (g_rb.created && object != g_rb.playerObject)
        RefuseWhenCreated("rollback_define_player");
    g_rb.playerObject = object;
    if (argc >= 2 && ValueKind(args[1]) == VALUE_STRING)
        g_rb.playerLayer = GetArgString(args, 1);
}

// The record's avatar and type members are added only when a record exists; without one,
// PlayerName decides whether this is an error.
void GetInfo(RValue& result, CInstance* self, CInstance*, int argc, RValue* args)
{
    if (!g_rb.started)
        RaiseRuntimeError("Do not read player info before the game has started. Call to rollback_get_info().");
    const int32_t player = PlayerArg(self, argc, args, "rollback_get_info");
    if (player < 0 || player >= g_rb.players)
        RaiseRuntimeError("Info player_id %d is out of range.", player);
    VXObjectBase* s = NewStruct();
    s->AddString("player_name", PlayerName(player).c_str(), kMemberAttributes);
    const auto record = g_rb.players_.find(player);
    if (record != g_rb.players_.end())
        AddRecordMembers(s, record->second);
    ReleaseValue(&result);
    result.pObj = s;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
}

// Enables preferences, and with an argument stores an encoded default that CreateGame applies to
// its players.
void UsePlayerPrefs(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    RefuseWhenCreated("rollback_use_player_prefs");
    if (argc >= 1)
        g_rb.defaultPrefs = EncodePrefs(args[0], "rollback_use_player_prefs");
    g_rb.usePrefs = true;
}

// Sends the preferences to a session that can take them. With no session, or with an unconnected
// multiplayer one, they are kept as the default instead.
void SetPlayerPrefs(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (!g_rb.usePrefs)
        RaiseRuntimeError("rollback_use_player_prefs must be called before rollback_set_player_prefs.");
    if (g_rb.started)
        RaiseRuntimeError("rollback_set_player_prefs has to be called before rollback_start_game.");
    const PrefsRecord record = EncodePrefs(args[0], "rollback_set_player_prefs");
    if (g_rb.session != nullptr && !MultiplayerNotConnected()) {
        if (g_rb.session->SetPlayerPrefs(record.data, record.length) != kOk)
            RaiseRuntimeError("rollback_set_player_prefs failed to set the preferences.");
        return;
    }
    g_rb.defaultPrefs = record;
}

// Before a multiplayer connection, the local player reads the stored default; otherwise a player's
// received record is read. When neither applies, the result is undefined.
void GetPlayerPrefs(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (!g_rb.usePrefs)
        RaiseRuntimeError("rollback_use_player_prefs must be called before rollback_get_player_prefs.");
    const int32_t player = argc >= 1 ? GetArgInt32(args, 0) : g_rb.localPlayer;
    ReleaseValue(&result);
    SetUndefined(&result);
    if (g_rb.defaultPrefs.set && player == g_rb.localPlayer && MultiplayerNotConnected()) {
        DecodePrefs(g_rb.defaultPrefs, &result);
        return;
    }
    const auto p = g_rb.prefs.find(player);
    if (p != g_rb.prefs.end() && p->second.set)
        DecodePrefs(p->second, &result);
}

// Nothing is sent: a session made here has no one to chat with.
void Chat(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    // The arguments are read only for their type checks.
    if (MultiplayerNotConnected())
        RaiseRuntimeError("Could not call rollback_chat before fully connected to the game. Try waiting for the "
                          "rollback_game_info event.");
    (void)GetArgString(args, 0);
    if (argc >= 2)
        (void)GetArgInt32(args, 1);
}

// ---- variables ------------------------------------------------------------------------------

using namespace builtin_values;

// Serves builtin variable ids 215..220 from the session record; unknown ids read as undefined, and
// writes are ignored.
class RollbackVariables final : public IBuiltinVariableState {
public:
    bool Get(int32_t id, VXObjectBase*, int32_t, RValue* out) override
    {
        switch (id) {
        case 215: PutInt64(out, g_rb.currentFrame); return true;
        case 216: PutInt64(out, g_rb.session != nullptr ? int64_t(g_rb.session->GetConfirmedFrame()) : -1); return true;
        case 217: PutInt64(out, g_rb.lastEventId); return true;
        case 218:
            if (g_rb.lastEventParam == nullptr) {
                PutUndefined(out);
            } else {
                // Returns the rooted event struct pointer itself.
                out->pObj = g_rb.lastEventParam;
                out->flags = 0;
                out->kind = VALUE_OBJECT;
            }
            return true;
        case 219: PutBool(out, g_rb.started); return true;
        case 220: {
            std::string host = CommandLineValue("api_env");
            if (host.empty())
                host = g_rb.apiHost;
            MakeStringValue(out, ("https://" + host).c_str());
            return true;
        }
        default: PutUndefined(out); return true;
        }
    }
    bool Set(int32_t, VXObjectBase*, int32_t, const RValue*) override { return true; }
};
RollbackVariables g_variables;

} // namespace

// ---- input operations --------------------------------------------------------------------------

int32_t Rollback_InputSize() { return g_rb.inputSize; }

// Packs every binding's local value, masked to its width, into a fresh zeroed buffer. It returns
// g_rb.local, which the next call overwrites.
const std::vector<uint8_t>& Rollback_CollectLocalInput()
{
    g_rb.local.assign(size_t(g_rb.inputSize), 0);
    int32_t at = 0;
    for (const Binding& b : g_rb.definition) {
        const int32_t w = Bits(b.code);
        uint32_t v = LocalValue(b.code);
        if (w < 32)
            v &= (1u << w) - 1;
        PutBits(g_rb.local.data(), at, w, v);
        at += w;
    }
    return g_rb.local;
}

// Sizes all input buffers for this player count at the current inputSize, zeroed.
void Rollback_SetupInputBuffers(int32_t players)
{
    g_rb.players = players;
    const size_t s = size_t(g_rb.inputSize);
    g_rb.local.assign(s, 0);
    g_rb.current.assign(size_t(players), std::vector<uint8_t>(s, 0));
    g_rb.previous.assign(size_t(players), std::vector<uint8_t>(s, 0));
    g_rb.frameInputs.assign(size_t(players) * s, 0);
    g_rb.lastInputs.assign(size_t(players) * s, 0);
}

// Copies are made in this order: the previous frame's inputs become previous, this frame's become
// current, and only then is lastInputs updated. Reversed, previous would equal current, and no
// edges would be seen.
void Rollback_RotateInputs()
{
    const size_t s = size_t(g_rb.inputSize);
    for (size_t i = 0; i < g_rb.current.size(); ++i) {
        std::memcpy(g_rb.previous[i].data(), g_rb.lastInputs.data() + i * s, s);
        std::memcpy(g_rb.current[i].data(), g_rb.frameInputs.data() + i * s, s);
    }
    g_rb.lastInputs = g_rb.frameInputs;
}

// Clears bindings, mocks and buffers; a later create uses the default definition unless a new one
// is given.
void Rollback_FreeInputDefinitions()
{
    g_rb.definition.clear();
    g_rb.mocks.clear();
    g_rb.current.clear();
    g_rb.previous.clear();
    g_rb.local.clear();
    g_rb.frameInputs.clear();
    g_rb.lastInputs.clear();
    g_rb.inputSize = 0;
    g_rb.players = 0;
}

bool Rollback_HasSession() { return g_rb.session != nullptr; }

// ---- the frame hook ----------------------------------------------------------------------------

void Rollback_FrameStep()
{
    if (g_rb.left) {
        Rollback_ResetGameState();
        Rollback_FreeInputDefinitions();
        return;
    }
    if (g_rb.session == nullptr)
        return;
    RandomSwap random;
    random.In();
    Call(RollbackShellHooks.phaseFrameStart);
    g_rb.session->Poll();
    if (g_rb.waitUntil > 0) {
        if (Timing_Time() < g_rb.waitUntil) {
            Call(RollbackShellHooks.phaseCollect);
            random.Out();
            return;
        }
        g_rb.waitUntil = 0;
    }
    // The game's generator is restored even when a step throws, before the exception goes on.
    try {
        Step();
    } catch (...) {
        random.Out();
        throw;
    }
    random.Out();
    {
        ManagedLock lock("Managed object can't be changed during the draw event");
        Call(RollbackShellHooks.phaseDraw);
    }
    random.In();
    Call(RollbackShellHooks.phaseCollect);
    random.Out();
}

// Reads every player's input for the frame, rotates it and runs the update phase. It returns
// false, so the frame is rerun, on failed input, on leaving, on a requested sync, or on a refused
// room-change sync. A room change then creates player objects and fires a non-first start.
bool Rollback_AdvanceFrame()
{
    if (g_rb.session == nullptr)
        return false;
    int32_t disconnected = 0;
    // Resized each frame because the player count can change when the relay join event arrives.
    g_rb.frameInputs.resize(size_t(g_rb.players) * size_t(g_rb.inputSize));
    if (g_rb.session->GetFrameInputs(g_rb.frameInputs.data(), int32_t(g_rb.frameInputs.size()), &disconnected) !=
        kOk)
        return false;
    Rollback_RotateInputs();
    Call(RollbackShellHooks.phaseUpdate);
    if (g_rb.left)
        return false;
    if (g_rb.syncRequested) {
        Console("sync_on_frame called from user, so rerun frame: %d.\n", int32_t(g_rb.currentFrame));
        g_rb.syncRequested = false;
        NewRoomCode = -1;
        return false;
    }
    const int32_t room = NewRoomCode;
    if (room != -1) {
        if (g_rb.session->SyncOnFrame(1) != kOk) {
            Console("Failed sync_on_frame: %ld, skip changing rooms to %d and rerun the frame.\n",
                    long(g_rb.currentFrame), room);
            NewRoomCode = -1;
            return false;
        }
        Console("Success sync_on_frame: %ld, change room to %d.\n", long(g_rb.currentFrame), room);
    }
    ++g_rb.currentFrame;
    if (RollbackShellHooks.setRollbackFrame != nullptr)
        RollbackShellHooks.setRollbackFrame(g_rb.currentFrame);
    if (RollbackShellHooks.setConfirmedFrame != nullptr)
        RollbackShellHooks.setConfirmedFrame(g_rb.session->GetConfirmedFrame());
    if (room != -1) {
        // A room-change hook that reports true stops the frame before EndFrame and returns false.
        if (RollbackShellHooks.handleRoomChange != nullptr && RollbackShellHooks.handleRoomChange())
            return false;
        Rollback_CheckPersistentReferences();
        CreatePlayerObjects();
        PostStart(false);
    }
    g_rb.session->EndFrame();
    return true;
}

// Drops the session and resets the session fields, player data and hooks. Bindings, manual start,
// delays and the player object are kept; Rollback_FreeInputDefinitions clears input separately.
void Rollback_ResetGameState()
{
    g_pConsole->Output("Resetting the game state\n");
    g_rb.session.reset();
    g_rb.players = 0;
    g_rb.created = g_rb.left = g_rb.connected = g_rb.started = false;
    g_rb.localPlayer = -1;
    g_rb.type = kNoSessionType;
    g_rb.usePrefs = false;
    g_rb.playerObjects.clear();
    g_rb.players_.clear();
    g_rb.prefs.clear();
    g_rb.defaultPrefs = PrefsRecord{};
    g_rb.currentFrame = 0;
    g_rb.lastEventId = 0;
    SetEventParam(nullptr);
    g_rb.waitUntil = 0;
    g_RandomSeedLocked = false;
    if (RollbackShellHooks.setFrameHook != nullptr)
        RollbackShellHooks.setFrameHook(false);
    if (RollbackShellHooks.setRollbackActive != nullptr)
        RollbackShellHooks.setRollbackActive(false);
}

namespace {

void CheckValue(const RValue& v, const char* name, const std::unordered_set<int32_t>& live,
                std::unordered_set<const void*>& seen);

// Instances and structs already seen are skipped, so shared or cyclic structs are walked once.
void CheckObject(VXObjectBase* o, std::unordered_set<int32_t> const& live, std::unordered_set<const void*>& seen)
{
    if (o == nullptr || o->m_kind == OBJECT_KIND_INSTANCE || !seen.insert(o).second)
        return;
    ForEachMember(o, [&](const char* name, RValue* v) { CheckValue(*v, name, live, seen); });
}

// Warns for each reference to an instance id not among the room's live managed instances, and
// recurses into arrays and structs.
void CheckValue(const RValue& v, const char* name, const std::unordered_set<int32_t>& live,
                std::unordered_set<const void*>& seen)
{
    const uint32_t kind = ValueKind(v);
    if (kind == VALUE_REF) {
        if (live.count(v.v32) == 0)
            Console("Warning! Object referenced in variable '%s' does not exist in the current room. Likely caused "
                    "by creating the object in a different room. This reference will be replaced with 'undefined' in "
                    "Rollback state.\n",
                    name);
    } else if (kind == VALUE_ARRAY && v.pArray != nullptr) {
        if (!seen.insert(v.pArray).second)
            return;
        for (int32_t k = 0; k < v.pArray->m_length; ++k)
            CheckValue(v.pArray->m_items[k], name, live, seen);
    } else if (kind == VALUE_OBJECT) {
        CheckObject(v.pObj, live, seen);
    }
}

} // namespace

// Gathers the ids of live managed instances, then walks every member of the persistent ones,
// warning about references to anything outside that set.
void Rollback_CheckPersistentReferences()
{
    if (g_pCurrentRoom == nullptr)
        return;
    std::unordered_set<int32_t> live;
    for (CInstance* i = g_pCurrentRoom->ActiveHead(); i != nullptr; i = i->m_pNextInRoom)
        if (LiveManaged(i))
            live.insert(i->i_id);
    std::unordered_set<const void*> seen;
    for (CInstance* i = g_pCurrentRoom->ActiveHead(); i != nullptr; i = i->m_pNextInRoom)
        if (LiveManaged(i) && (i->m_instFlags & IF_PERSISTENT) != 0)
            ForEachMember(i, [&](const char* name, RValue* v) { CheckValue(*v, name, live, seen); });
}

// Registers each built-in with its argument count, then installs the builtin variable state for
// the rollback rows.
void RegisterRollbackBuiltins()
{
    static const struct {
        const char* name;
        BuiltinFunction function;
        int32_t argc;
    } kBuiltins[] = {
        {"rollback_use_manual_start", UseManualStart, 0},
        {"rollback_chat", Chat, 2},
        {"rollback_use_player_prefs", UsePlayerPrefs, 1},
        {"rollback_set_player_prefs", SetPlayerPrefs, 1},
        {"rollback_get_player_prefs", GetPlayerPrefs, 1},
        {"rollback_define_player", DefinePlayer, 1},
        {"rollback_define_input", DefineInput, 1},
        {"rollback_define_mock_input", DefineMockInput, 1},
        {"rollback_define_input_frame_delay", DefineFrameDelay, 1},
        {"rollback_define_extra_network_latency", DefineExtraLatency, 1},
        {"rollback_create_game", CreateGame, 1},
        {"rollback_join_game", JoinGame, 1},
        {"rollback_start_game", StartGame, 1},
        {"rollback_leave_game", LeaveGame, 1},
        {"rollback_get_input", GetInput, 1},
        {"rollback_get_info", GetInfo, 1},
        {"rollback_use_random_input", UseRandomInput, 1},
        {"rollback_display_events", DisplayEvents, 1},
        {"rollback_sync_on_frame", SyncOnFrame, 1},
    };
    for (const auto& b : kBuiltins)
        RegisterBuiltin(b.name, b.function, b.argc);
    BuiltinVariables_SetState(BuiltinRowOwner::Rollback, &g_variables);
}
