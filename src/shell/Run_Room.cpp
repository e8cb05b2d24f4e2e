#include "shell/Run_Room.h"

#include <cstdio>
#include <string>

#include "assets/Effect_Manager.h"
#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "audio/Audio_Main.h"
#include "assets/Text_Main.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "graphics/Graphics_RoomSync.h"
#include "net/Debug_NetworkInterface.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "sequence/Asset_Lookup.h"
#include "shell/Kiln.h"
#include "shell/Run_Async.h"
#include "shell/Run_Frame.h"
#include "vm/Extension_Libraries.h"
#include "vm/Script_Main.h"
#include "world/Collision_Tree.h"
#include "world/Command_Main.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/Room_Main.h"
#include "world/Room_Seams.h"
#include "world/Room_Start.h"

namespace {

bool g_started = false;

void UpdateAndRemove(CRoom* room, bool final)
{
    Room_UpdateActiveLists();
    room->RemoveMarkedInstances(final);
}

// The text of a script exception ("message"), for the console.
std::string ExceptionText(const VXKSLException& e)
{
    VXObjectBase* object = (e.value.kind & KIND_MASK) == VALUE_OBJECT ? e.value.pObj : nullptr;
    const RValue* message = object != nullptr ? Object_FindMemberValue(object, "message") : nullptr;
    const char* text = message != nullptr ? ValueStringText(*message) : nullptr;
    return text != nullptr ? text : "";
}

// Runs the extensions' init or final functions. A failure (a missing
// function, an error in one) is named on the console: by the error report
// when the error was reported, else here with the exception's text.
bool RunExtensionFunctions(bool init)
{
    bool ok = false;
    std::string text;
    try {
        ok = init ? Extension_RunInitFunctions() : Extension_RunFinalFunctions();
    } catch (VXKSLException& e) {
        text = ExceptionText(e);
        ReleaseValue(&e.value);
        ok = false;
    }
    if (ok)
        return true;
    const char* what = init ? "Game start stopped: an extension's initialisation function failed"
                            : "Game end: an extension's finalisation function failed";
    if (text.empty())
        g_pConsole->Output("%s\n", what);
    else
        g_pConsole->Output("%s: %s\n", what, text.c_str());
    return false;
}

// The carried instances belong to no room: at game end nothing else lets
// them go, and game start forgets the list.
void DropCarried()
{
    for (const RoomCarriedInstance& carried : RoomCarriedInstances)
        GC_RemoveRoot(carried.instance);
    RoomCarriedInstances.clear();
}

void StartRoom(int32_t room, bool gameStart)
{
    NewRoomCode = -1;
    Room_StartRoom(room, gameStart);
    Room_UpdateWindowSize();
}

} // namespace

bool Run_GameStarted()
{
    return g_started;
}

bool Run_GameStart()
{
    Object_CreateEventLists();
    if (!RunExtensionFunctions(true))
        return false;
    g_started = true;
    DropCarried();
    Effects_Init();
    if (!g_RunFrame.debuggerExpected && (NewRoomCode == -1 || NewRoomCode == -200)) {
        const int32_t first = Room_First();
        if (first >= 0 && Room_Exists(first)) {
            // The same guard as the frame tick's: an exception no script
            // caught is reported.
            try {
                StartRoom(first, true);
                // The first room's start asked for another room: go there now.
                if (NewRoomCode >= 0)
                    Run_SwitchRoom(NewRoomCode);
            } catch (VXKSLException& e) {
                ReportUnhandledException(e.value);
            }
        } else {
            NewRoomCode = -1;
        }
    }
    MemoryManager_DumpMemory(nullptr, nullptr, false);
    return true;
}

void Run_RoomEnd(bool gameEnd)
{
    CRoom* room = Room_Current();
    if (room == nullptr)
        return;
    UpdateAndRemove(room, true);
    // The events below run to their end whatever room they ask for.
    const int32_t saved = NewRoomCode;
    NewRoomCode = -1;
    PerformEventAll(EVENT_OTHER, 5);
    UpdateAndRemove(room, true);
    if (gameEnd) {
        PerformEventAll(EVENT_OTHER, 3);
        for (CInstance* i = room->m_activeHead; i != nullptr;) {
            CInstance* next = i->m_pNextInRoom;
            if (i->m_instFlags & IF_PERSISTENT)
                PerformInstanceEvent(i, i, EVENT_CLEANUP, 0);
            i = next;
        }
        UpdateAndRemove(room, true);
    }
    // Every body goes with the room, persistent instances' included; room
    // start builds them again in the next room's world.
    if (InstanceHooks.destroyPhysicsBody != nullptr)
        for (CInstance* i = room->m_activeHead; i != nullptr; i = i->m_pNextInRoom)
            if (i->m_pPhysicsBody != nullptr)
                InstanceHooks.destroyPhysicsBody(i);
    NewRoomCode = saved;
    Room_EndRoom();
}

void Run_SwitchRoom(int32_t room)
{
    if (!Room_Exists(room)) {
        NewRoomCode = -1;
        return;
    }
    if (Debug_ServerConnected()) {
        char text[512];
        snprintf(text, sizeof text, "Room switch from %s to %s", Room_GetName(RoomCurrentIndex), Room_GetName(room));
        Debug_PostMessage(2, text);
    }
    Run_RoomEnd(false);
    StartRoom(room, false);
}

void Run_GameEnd()
{
    if (!g_started)
        return;
    g_started = false;
    // Every sound ends with the game, at once (a restart starts silent).
    Audio_StopAll(true);
    try {
        Run_RoomEnd(true);
    } catch (VXKSLException& e) {
        g_pConsole->Output("Game end: %s\n", ExceptionText(e).c_str());
        ReleaseValue(&e.value);
    }
    Room_FreeRuntime();
    RoomCurrentIndex = -1;
    Effects_End();
    DropCarried();
    RunExtensionFunctions(false);
    // The clean-up runs whether or not every final function could be called.
    CollisionTree_Reset();
    GR_Text_Reset();
    GC_Collect(4);
}

void Run_GameRestart()
{
    Run_GameEnd();
    if (!Run_GameStart()) {
        // The restarted game could not start (the console names the
        // function): the run ends as a failed start does.
        NewRoomCode = -100;
        Kiln_SetExitStatus(1);
    }
}

void Run_FreePersistentInstances()
{
    DropCarried();
}

void Run_InstallRoomHooks()
{
    Run_InstallSequenceHooks();
    Effects_InstallHooks();
    RoomShellHooks.layerEffectsRoomEnd = [] { Effect_BroadcastToLayers("room_end", Room_Current(), false); };
    g_RunPhaseHooks.switchRoom = Run_SwitchRoom;
    g_RunPhaseHooks.gameRestart = Run_GameRestart;
    // The current room's list upkeep: activation changes between the
    // phases, the marked instances let go of before drawing.
    g_RunPhaseHooks.applyActivationChanges = [] {
        if (CRoom* room = Room_Current())
            room->ApplyActivationChanges();
    };
    // An instance whose depth changed follows it to another layer.
    g_RunPhaseHooks.layerDepthChange = [](CInstance* i) { Layer_OnInstanceDepthChange(Room_Current(), i); };
    // The current room's layers scroll and their elements animate.
    g_RunPhaseHooks.roomLayerStep = [] {
        if (CRoom* room = Room_Current())
            room->StepLayers(GameSpeed_GetFPS(&g_RunGameSpeed));
    };
    g_RunPhaseHooks.removeMarkedInstances = [] {
        if (CRoom* room = Room_Current())
            room->RemoveMarkedInstances(false);
    };
    // A room transition's list updates are the main loop's (depth changes
    // re-sorted, particle systems and audio moved along).
    RoomShellHooks.updateActiveLists = UpdateActiveLists;
    // The motion phase moves instances as the instances themselves do:
    // friction and gravity, paths, and the collision tree's upkeep.
    g_RunPhaseHooks.applyFrictionGravity = [](CInstance* i) { i->ApplyFrictionGravity(); };
    g_RunPhaseHooks.updatePath = [](CInstance* i) { return i->UpdatePath(); };
    g_RunPhaseHooks.setPosition = [](CInstance* i, float x, float y) { i->SetPosition(x, y); };
    // Animation reads the instance's sprite: its frame count and playback.
    g_RunPhaseHooks.imageNumber = [](CInstance* i) -> int32_t {
        const CSprite* s = GetSprite(i->i_spriteindex);
        return s != nullptr ? s->frameCount : 0;
    };
    g_RunPhaseHooks.spritePlayback = [](CInstance* i, float* speed, int32_t* type) {
        const CSprite* s = GetSprite(i->i_spriteindex);
        if (s == nullptr)
            return false;
        *speed = s->playbackSpeed;
        *type = s->speedType;
        return true;
    };
    // Names of assets reach the room table, and scripts look assets up by
    // name through the asset tables.
    AssetLookupHooks.findRoom = Room_FindByName;
    AssetLookupHooks.roomName = [](int32_t index) -> const char* {
        return Room_Exists(index) ? Room_GetName(index) : nullptr;
    };
    // A script name keeps answering the script's own index here, as the
    // compiled asset references do.
    g_ScriptHooks.findAssetByName = [](const char* name) {
        int32_t type = -1;
        const int32_t index = FindAssetByName(name, &type);
        return type == ASSET_SCRIPT ? index - 100000 : index;
    };
    Run_InstallAsyncAndSave();
}
