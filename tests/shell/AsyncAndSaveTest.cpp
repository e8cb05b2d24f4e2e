// The asynchronous phase's mechanics and the saved-game reader, with the
// hooks the start-up installs (Run_InstallAsyncAndSave): response headers
// into the header map, delivery order and async_load, the map a script put
// in the slot staying, an exception in an event cleaning up, and the
// reader's refusals of damaged saves, each of which leaves the game as it
// was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "containers/Async_Events.h"
#include "containers/Buffer_Table.h"
#include "containers/DS_Map.h"
#include "containers/DS_Slots.h"
#include "containers/DS_Builtins.h"
#include "foundation/Http_RequestContext.h"
#include "foundation/MemoryManager.h"
#include "graphics/Graphics_Camera.h"
#include "library/Game_SaveLoad.h"
#include "library/Game_State.h"
#include "script/ScriptTestSupport.h"
#include "graphics/Graphics_Hooks.h"
#include "shell/IO_Main.h"
#include "shell/Run_Async.h"
#include "shell/Run_Frame.h"
#include "support/CaptureStdout.h"
#include "vm/Extension_Seams.h"
#include "vm/Code_VariableAccess.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Window.h"
#include "world/Room_Class.h"
#include "world/Room_Main.h"
#include "world/Room_Start.h"

namespace {

// The sequence-element hook runs first in every dispatch: the tests stand
// in for event code through it.
std::function<void(int32_t subtype)>& EventCode()
{
    static std::function<void(int32_t)> code;
    return code;
}

class AsyncAndSaveTest : public script_test::ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        Run_InstallAsyncAndSave();
        GameState_Start();
        EventCode() = nullptr;
        g_AsyncHooks.sequenceElements = [](int32_t, int32_t subtype) {
            if (EventCode())
                EventCode()(subtype);
        };
    }
    void TearDown() override
    {
        Async_FreeAll();
        Game_ClearQueuedLoad();
        g_AsyncHooks = AsyncHooksT{};
        EventCode() = nullptr;
        // What the installer filled, so later tests start from nothing.
        g_HttpRequestHooks = HttpRequestHooksT{};
        g_GameSaveHooks = GameSaveHooksT{};
        g_IOVirtualKeyDrawHooks = IOVirtualKeyDrawHooks{};
        g_GraphicsOverlayHooks.init = nullptr;
        g_GraphicsOverlayHooks.endFrame = nullptr;
        g_RunPhaseHooks.async = nullptr;
        g_RunPhaseHooks.applyQueuedLoad = nullptr;
        g_ExtensionShellHooks.postAsyncEvent = nullptr;
        GameState_End();
        DsDestroyAll();
        FreeAllBuffers();
        ScriptTest::TearDown();
    }

    static int32_t MapWith(const char* key, const char* value)
    {
        const int32_t map = DsMapCreate(0);
        DsMapAddString(map, key, value);
        return map;
    }
    static std::string Text(int32_t map, const char* key)
    {
        CDS_Map* m = DsMapGet(map);
        if (m == nullptr)
            return "<no map>";
        RValue k;
        MakeStringValue(&k, key);
        DsMapNode* node = m->Find(&k);
        ReleaseValue(&k);
        const char* text = node != nullptr ? ValueStringText(node->value) : nullptr;
        return text != nullptr ? text : "<none>";
    }
};

TEST_F(AsyncAndSaveTest, ResponseHeadersSkipTheStatusLineAndKeepFirstValues)
{
    auto* entry = new HTTP_REQ_CONTEXT("http://127.0.0.1/", 0, nullptr, nullptr, nullptr, false);
    ASSERT_GE(entry->headerMap, 0);
    char text[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Note: a: b\r\n\r\nContent-Type: other\r\n";
    Async_ParseResponseHeaders(entry, text);
    CDS_Map* map = DsMapGet(entry->headerMap);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->Size(), 2);
    EXPECT_EQ(Text(entry->headerMap, "Content-Type"), "text/plain");
    EXPECT_EQ(Text(entry->headerMap, "X-Note"), "a: b");
    Async_ParseResponseHeaders(entry, nullptr);
    EXPECT_EQ(map->Size(), 2);
    // Not complete: the phase leaves it; the end frees it with its map.
    const int32_t headers = entry->headerMap;
    Async_ProcessRequests();
    EXPECT_EQ(HttpRequestList, entry);
    Async_FreeAll();
    EXPECT_EQ(HttpRequestList, nullptr);
    EXPECT_EQ(DsMapGet(headers), nullptr);
}

// Events posted in order arrive in order with their map as async_load; one
// posted by event code arrives in the same phase; subtype 65 reaches no
// event code; every map and buffer is gone afterwards and async_load is -1.
TEST_F(AsyncAndSaveTest, PostedEventsArriveInOrderAndTheirMapsAndBuffersGo)
{
    const int32_t first = MapWith("k", "first");
    const int32_t second = MapWith("k", "second");
    const int32_t dropped = MapWith("k", "dropped");
    const int32_t buffer = CreateBuffer(16, 1, 1);
    const int32_t before = NextAsyncRequestId;
    PostAsyncEvent(first, 70);
    PostAsyncEventWithBuffer(second, buffer, 73);
    PostAsyncEvent(dropped, 65);
    // Ids are shared by every kind of request.
    auto* request = new HTTP_REQ_CONTEXT("x", 0, nullptr, nullptr, nullptr, false);
    EXPECT_EQ(request->id, before + 3);

    std::vector<std::string> seen;
    int32_t third = -1;
    EventCode() = [&](int32_t subtype) {
        seen.push_back(std::to_string(subtype) + " " + Text(Async_CurrentLoadMap(), "k"));
        if (third < 0) {
            third = MapWith("k", "third");
            PostAsyncEvent(third, 70);
        }
    };
    Async_ProcessRequests();
    EXPECT_EQ(seen, (std::vector<std::string>{"70 first", "73 second", "70 third"}));
    EXPECT_EQ(Async_CurrentLoadMap(), -1);
    for (int32_t map : {first, second, dropped, third})
        EXPECT_EQ(DsMapGet(map), nullptr) << map;
    EXPECT_EQ(GetBuffer(buffer), nullptr);
    // Only the request that is not complete stays.
    EXPECT_EQ(HttpRequestList, request);
    EXPECT_EQ(request->next, nullptr);
}

// Event code that destroys async_load and makes another map, which takes
// the same slot: the phase leaves the new map alone.
TEST_F(AsyncAndSaveTest, AMapAScriptPutInTheSlotStays)
{
    const int32_t posted = MapWith("k", "posted");
    PostAsyncEvent(posted, 70);
    int32_t made = -1;
    EventCode() = [&](int32_t) {
        DsMapDestroy(Async_CurrentLoadMap());
        made = MapWith("k", "script's own");
    };
    Async_ProcessRequests();
    ASSERT_EQ(made, posted);
    EXPECT_EQ(Text(made, "k"), "script's own");
}

// An exception out of event code travels on, with the entry deleted, its
// map and buffer freed and async_load -1; the list is usable afterwards.
TEST_F(AsyncAndSaveTest, AnExceptionInAnEventCleansUpBeforeItTravelsOn)
{
    const int32_t map = MapWith("k", "v");
    const int32_t buffer = CreateBuffer(16, 1, 1);
    PostAsyncEventWithBuffer(map, buffer, 68);
    EventCode() = [](int32_t) { throw std::runtime_error("event code failed"); };
    EXPECT_THROW(Async_ProcessRequests(), std::runtime_error);
    EXPECT_EQ(HttpRequestList, nullptr);
    EXPECT_EQ(DsMapGet(map), nullptr);
    EXPECT_EQ(GetBuffer(buffer), nullptr);
    EXPECT_EQ(Async_CurrentLoadMap(), -1);

    int calls = 0;
    EventCode() = [&](int32_t) { ++calls; };
    PostAsyncEvent(MapWith("k", "again"), 70);
    Async_ProcessRequests();
    EXPECT_EQ(calls, 1);
}

// ---- the saved-game reader ----------------------------------------------------------------------

class SaveReaderTest : public AsyncAndSaveTest {
protected:
    // A save of the game-state values at score 10.
    std::vector<uint8_t> Save()
    {
        g_GameState.score = 10;
        const int32_t handle = CreateBuffer(256, 1, 1);
        EXPECT_TRUE(Game_SaveToBuffer(handle));
        IBuffer* b = GetBuffer(handle);
        std::vector<uint8_t> bytes(b->m_pData, b->m_pData + b->m_position);
        FreeBuffer(handle);
        return bytes;
    }
    // Queues the bytes and applies them with the score at 77 and the score
    // caption changed; true when the load applied.
    bool Load(const std::vector<uint8_t>& bytes)
    {
        g_GameState.score = 77;
        ReleaseValue(&g_GameState.captions[0]);
        MakeStringValue(&g_GameState.captions[0], "changed");
        auto* copy = static_cast<uint8_t*>(KILN_ALLOC(bytes.size() + 1, false));
        if (!bytes.empty())
            memcpy(copy, bytes.data(), bytes.size());
        const int32_t handle = CreateBufferFromData(copy, int32_t(bytes.size()), true, 1, 1);
        Game_QueueLoadBuffer(handle);
        CaptureStdout capture;
        const bool ok = Game_ApplyQueuedLoad();
        output_ = capture.Finish();
        FreeBuffer(handle);
        return ok;
    }
    static void PutS32(std::vector<uint8_t>& bytes, size_t at, int32_t v)
    {
        memcpy(bytes.data() + at, &v, 4);
    }
    static std::string Caption() { return ValueStringText(g_GameState.captions[0]); }
    std::string output_;
};

TEST_F(SaveReaderTest, ASaveComesBackWithTheCaptionsApostrophe)
{
    const std::vector<uint8_t> bytes = Save();
    ASSERT_TRUE(Load(bytes)) << output_;
    EXPECT_EQ(g_GameState.score, 10);
    EXPECT_EQ(Caption(), "Score: '");
    EXPECT_EQ(Game_LastLoadMagic(), 852);
    // Nothing queued: nothing applied.
    EXPECT_FALSE(Game_ApplyQueuedLoad());
}

// A current room index naming a slot the save does not have: no current
// room after the load.
TEST_F(SaveReaderTest, ACurrentRoomIndexWithoutItsSlotLeavesNoCurrentRoom)
{
    std::vector<uint8_t> bytes = Save();
    PutS32(bytes, 8, 3);
    ASSERT_TRUE(Load(bytes)) << output_;
    EXPECT_EQ(Room_Current(), nullptr);
    EXPECT_EQ(RoomCurrentIndex, -1);
}

// The game-state start resets the application surface's bookkeeping; a load
// works out the loaded room's drawing size again: the room's size without
// views, the visible ports' farthest edges with them.
TEST_F(SaveReaderTest, TheStartResetsTheApplicationSurfaceAndALoadTheDrawingSize)
{
    AppSurfaceId = 12;
    g_AppSurface = {false, false, 300, 200, false};
    GameState_Start();
    EXPECT_EQ(AppSurfaceId, kNoAppSurface);
    EXPECT_EQ(g_AppSurface.width, -1);
    EXPECT_EQ(g_AppSurface.height, -1);
    EXPECT_TRUE(g_AppSurface.inUse);

    Room_Init();
    const int32_t index = Room_Add();
    auto* room = new CRoom();
    room->m_width = 300;
    room->m_height = 200;
    Room_SetRuntime(index, room);
    Room_SetCurrent(room);
    RoomCurrentIndex = index;
    const std::vector<uint8_t> plain = Save();
    room->m_viewsEnabled = true;
    room->m_pViews[2]->visible = true;
    room->m_pViews[2]->portX = 20;
    room->m_pViews[2]->portWidth = 100;
    room->m_pViews[2]->portY = 5;
    room->m_pViews[2]->portHeight = 70;
    room->m_pViews[5]->portWidth = 900;  // not visible
    const std::vector<uint8_t> withViews = Save();

    GR_Window_SetDrawSize(640, 480);
    ASSERT_TRUE(Load(plain)) << output_;
    EXPECT_EQ(GR_Window_GetDrawWidth(), 300);
    EXPECT_EQ(GR_Window_GetDrawHeight(), 200);
    ASSERT_TRUE(Load(withViews)) << output_;
    EXPECT_EQ(GR_Window_GetDrawWidth(), 120);
    EXPECT_EQ(GR_Window_GetDrawHeight(), 75);
    Room_SetCurrent(nullptr);
    RoomCurrentIndex = -1;
    Room_Init();
    GR_Window_SetDrawSize(640, 480);
}

TEST_F(SaveReaderTest, DamagedSavesChangeNothing)
{
    const std::vector<uint8_t> good = Save();
    const size_t n = good.size();
    // The layout the offsets below rest on: no global set, so the global
    // section is its three counts and the cameras' table size follows.
    auto at = [&](size_t offset) {
        int32_t v;
        memcpy(&v, good.data() + offset, 4);
        return v;
    };
    ASSERT_EQ(at(90), g_VariGlobalCount);
    ASSERT_EQ(at(102), g_CM.Capacity());
    ASSERT_EQ(at(n - 8), 852);
    // Offsets from the end: slots, last instance id, last tile id, then the
    // input block (magic, virtual-key count).
    struct Case {
        const char* what;
        size_t at;
        int32_t value;
    };
    const Case cases[] = {
        {"magic 853", 0, 853},
        {"a pending room change naming no room", 12, 5},
        {"the loading code as a pending room change", 12, -300},
        {"another game's global count", 90, 7},
        {"a camera table beyond the limit", 102, 0x7FFFFFFF},
        {"a negative camera count", 102, -1},
        {"a room slot without its room", n - 20, 1},
        {"a negative room slot count", n - 20, -1},
        {"a negative highest instance id", n - 16, -5},
        {"another input block magic", n - 8, 851},
        {"more virtual keys than slots", n - 4, 129},
        {"a virtual key the bytes do not hold", n - 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = good;
        PutS32(bytes, c.at, c.value);
        EXPECT_FALSE(Load(bytes));
        EXPECT_EQ(g_GameState.score, 77);
        EXPECT_EQ(Caption(), "changed");
    }
    EXPECT_EQ(Game_LastLoadMagic(), 852);
    // Every cut, down to nothing.
    for (size_t length = 0; length < n; ++length) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(Load(std::vector<uint8_t>(good.begin(), good.begin() + long(length))));
        EXPECT_EQ(g_GameState.score, 77);
    }
    // The good save still loads.
    EXPECT_TRUE(Load(good)) << output_;
    EXPECT_EQ(g_GameState.score, 10);
}

TEST_F(SaveReaderTest, QueueWarnings)
{
    CaptureStdout capture;
    Game_Load(nullptr);
    Game_QueueLoadBuffer(-5);
    Game_Load("../outside.sav");
    const std::string out = capture.Finish();
    EXPECT_NE(out.find("WARNING: Game load failed, null filename passed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("WARNING: No buffer available for -5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("WARNING: Game load failed, ../outside.sav not found\n"), std::string::npos) << out;
    EXPECT_FALSE(Game_ApplyQueuedLoad());
}

// A queued load of either kind blocks the loads after it, of either kind,
// until it is applied.
TEST_F(SaveReaderTest, AQueuedLoadBlocksTheNextLoads)
{
    const std::vector<uint8_t> bytes = Save();
    namespace fs = std::filesystem;
    const fs::path saved = fs::current_path();
    const fs::path dir = fs::temp_directory_path() / ("kiln_saveload_" + std::to_string(getpid()));
    fs::create_directories(dir / "assets");
    {
        std::ofstream out(dir / "assets" / "slot.sav", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    fs::current_path(dir);
    const int32_t other = CreateBuffer(16, 1, 1);
    CaptureStdout capture;
    Game_Load("slot.sav");
    Game_QueueLoadBuffer(other);
    Game_Load("slot.sav");
    g_GameState.score = 77;
    EXPECT_TRUE(Game_ApplyQueuedLoad());
    EXPECT_EQ(g_GameState.score, 10);
    EXPECT_FALSE(Game_ApplyQueuedLoad());
    // A buffer first: the file after it is ignored and the buffer (no save
    // in it) is what the next step reads.
    Game_QueueLoadBuffer(other);
    Game_Load("slot.sav");
    Game_QueueLoadBuffer(other);
    g_GameState.score = 77;
    EXPECT_FALSE(Game_ApplyQueuedLoad());
    EXPECT_EQ(g_GameState.score, 77);
    const std::string out = capture.Finish();
    fs::current_path(saved);
    fs::remove_all(dir);
    const std::string warning = "WARNING: Load game being ignored due to load game already queued\n";
    size_t count = 0;
    for (size_t at = out.find(warning); at != std::string::npos; at = out.find(warning, at + 1))
        ++count;
    EXPECT_EQ(count, 4u) << out;
    FreeBuffer(other);
}

} // namespace
