#include "shell/Kiln.h"
#include "shell/Kiln_Hooks.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "assets/Background_Main.h"
#include "assets/Font_Main.h"
#include "assets/Text_Main.h"
#include "assets/Particle_Main.h"
#include "assets/Sprite_Main.h"
#include "assets/Skeleton_Sprite.h"
#include "assets/Sprite_Class.h"
#include "assets/Sprite_NineSlice.h"
#include "audio/Audio_Main.h"
#include "audio/Audio_Sound.h"
#include "audio/Function_Audio.h"
#include "audio/Video_Main.h"
#include "audio/VXOpenAL/ALCdevice.h"
#include "foundation/CommandLineParams.h"
#include "foundation/IniFile.h"
#include "foundation/LoadSave.h"
#include "foundation/LoadSave_HttpM.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "foundation/Support_Hashes.h"
#include "foundation/Support_Timing.h"
#include "foundation/Thread_Jobs.h"
#include "graphics/Graphics_BuiltinImages.h"
#include "graphics/Graphics_Camera.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_Primitives.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_Shader.h"
#include "graphics/Graphics_TextureLoader.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/Graphics_VertexBuffer.h"
#include "graphics/Graphics_VertexFormat.h"
#include "library/Function_File.h"
#include "library/Function_Game.h"
#include "library/Game_SaveLoad.h"
#include "library/Game_State.h"
#include "library/Run_Score.h"
#include "net/Network_Main.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_GCThread.h"
#include "script/Code_Object.h"
#include "script/Function_Value.h"
#include "shell/IO_Gestures.h"
#include "shell/IO_RawRecord.h"
#include "shell/IO_Replay.h"
#include "shell/Runner_Builtins.h"
#include "shell/Runner_DebugInfo.h"
#include "shell/Run_Frame.h"
#include "shell/Run_Room.h"
#include "shell/Run_Window.h"
#include "sequence/Sequence.h"
#include "sequence/Sequence_Load.h"
#include "sequence/TimeLine.h"
#include "shell/Runner_Load.h"
#include "world/Option_Main.h"
#include "world/Command_Main.h"
#include "graphics/Graphics_DeviceM.h"
#include "shell/Window_X11M.h"
#include "physics/Physics_Check.h"
#include "shell/Runner_Variables.h"
#include "containers/Async_Events.h"
#include "containers/Buffer_Table.h"
#include "containers/DS_Slots.h"
#include "world/Instance_Class.h"
#include "world/Motion_Grid.h"
#include "world/Object_Main.h"
#include "world/Path_Class.h"
#include "world/Room_Main.h"
#include "world/Room_Seams.h"
#include "world/World.h"
#include "net/Profiler.h"
#include "shell/Run_Debugger.h"
#include "vm/Code_Function.h"
#include "vm/Code_Load.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"

KilnSettings g_KilnSettings;
uint8_t ErrorDialogsEnabled = 1;
uint8_t NoDialogs = 0;
uint8_t Headless = 0;
uint8_t GameRunning = 0;
bool g_ReleaseMode = false;
void (*g_KilnRowHook)(KilnList list, const KilnRow& row) = nullptr;
KilnDebugServerHooks g_KilnDebugServer;

namespace {

// The accepted switches that nothing reads: one bit each, in this order.
const char* const kAcceptedFlags[] = {"-vmtrace",  "-minidump",    "-fullminidump", "-outputdebugstring",
                                      "-software", "-vanillaGFX",  "-multivb",      "-novb",
                                      "-compresstextures", "-manualvsync", "-nodirectinput", "-runTest",
                                      "-nosteamrestart"};
// Accepted switches whose one argument is scanned and stored, nothing more.
const char* const kAcceptedWithArgument[] = {"-minidumpdir", "-dir", "-vxdebugpath"};

constexpr int kDefaultDebuggerPort = 6502;

struct KilnState {
    std::string commandLine;
    bool restart = false;
    std::string pendingNext;
    int exitStatus = 0;
    // Where the game's files are: moved once per process for a bare name
    // (the executable's directory) and for every game given by path.
    bool bundleEntered = false;
    // This pass's game was given by path: its file is read as named.
    bool gameByPath = false;
    // From "options.ini" beside the game.
    int newDebugger = 0;
    std::string debugHost;
    int debugPort = 0;
    uint32_t debugToken = 0;  // "debugToken": the login token off loopback (0 none)  // the editor's ping port (the ping comes with the debugger)
    // The debug server of this process, and the address its step asked for.
    bool debugServerOpen = false;
    std::string debugServerAddress;
    JobManager* jobs = nullptr;
    uint32_t windowFlags = 0;
    std::string displayName;  // options.ini's "DisplayName" (the window title)
    uint8_t* image = nullptr;
    size_t imageSize = 0;
};
KilnState g_kiln;

bool IsSeparator(unsigned char c)
{
    return c >= 1 && c <= 32;
}

void SetExitStatus(int status)
{
    if (g_kiln.exitStatus == 0)
        g_kiln.exitStatus = status;
}

// A failed start-up step's message: a message box, or only the console when
// no dialog may be shown (a headless run must never wait on a box).
void StartupMessage(const char* text)
{
    if (Headless != 0 || NoDialogs != 0)
        g_pConsole->Output("%s\n", text);
    else
        ShowMessage(text);
}

// Runs the rows of a list in order; stops at the first row that answers
// false and answers false then.
bool RunRows(KilnList list, const KilnRow* rows, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        const KilnRow& row = rows[i];
        if (g_KilnRowHook != nullptr)
            g_KilnRowHook(list, row);
        if (row.run != nullptr && !row.run())
            return false;
    }
    return true;
}

// Runs rows inside the script-exception guard: an exception that escapes goes
// to the unhandled-exception report (the game's handler, or the report and
// status 1).
bool RunRowsGuarded(KilnList list, const KilnRow* rows, int32_t count)
{
    try {
        return RunRows(list, rows, count);
    } catch (const VXKSLException& e) {
        ReportUnhandledException(e.value);
    }
}

// A step whose module does the least start-up needs: nothing.
bool Nothing()
{
    return true;
}

// A logged step: its text goes to the step console before it runs.
bool LogStep(const char* text)
{
    Kiln_StepConsole()->Output("%s", text);
    return true;
}

// ---- the module init list -------------------------------------------------------------------

bool Init_FailureCallback()
{
    MemoryManager_SetFailureCallback(MemoryFailure_RaiseRuntimeError);
    return true;
}

bool Init_TimingAndCrc()
{
    Timing_Init();
    Crc32_InitTable();
    return true;
}

// The particle tables start empty; the main loop, room changes and the room
// drawing reach the particle module through their hooks from here on.
bool Init_Particles()
{
    ParticleModule_Init();
    ParticleHooks.gameSpeed = [] { return static_cast<int32_t>(GameSpeed_GetFPS(&g_RunGameSpeed)); };
    ParticleHooks.measuredFps = [] { return g_RunFrame.fps; };
    g_RunPhaseHooks.particles = ParticleSystem_UpdateAll;
    g_RunPhaseHooks.particleSystemMoves = ParticleSystem_ProcessDepthQueue;
    RoomShellHooks.particleEffectsClear = Effect_Clear;
    RoomShellHooks.particlesRoomStart = ParticleSystem_RoomStart;
    RoomShellHooks.particlesRoomEnd = ParticleSystem_RoomEnd;
    g_RoomDrawHooks.drawParticleSystem = ParticleSystem_Draw;
    g_RoomDrawHooks.particleDepthBelow = [](float above, float* depth) {
        *depth = ParticleSystem_NextDepthBelow(above);
        return *depth > -1e9f;
    };
    g_RoomDrawHooks.particleDrawAtDepth = ParticleSystem_DrawAtDepth;
    ResourceCounts_Register(RESOURCE_PART_SYSTEM, [] {
        ResourceCount c;
        c.count = ParticleSystem_Count(&c.maxIndex, &c.allocated);
        return c;
    });
    ResourceCounts_Register(RESOURCE_PART_TYPE, [] {
        ResourceCount c;
        c.count = ParticleType_Count(&c.maxIndex, &c.allocated);
        return c;
    });
    return true;
}

const KilnRow kInitRows[] = {
    {"allocation-failure callback: raise the text as a script error", "foundation", Init_FailureCallback, nullptr},
    {"built-in image table (BuiltinImage_Init)", "graphics", BuiltinImage_InitCompiled, nullptr},
    {"timing base and CRC-32 table", "foundation", Init_TimingAndCrc, nullptr},
    {"two platform hooks (empty on Linux)", "shell", Nothing, nullptr},
    {"circle tables of the primitive drawer (24 steps)", "graphics", GR_Primitives_Init, nullptr},
    {"texture table flags and its 32 stage slots", "graphics", [] { GR_Texture_ResetTable(); return true; }, nullptr},
    // From here the rows run inside the script-exception guard.
    {"particle tables", "assets", Init_Particles, nullptr},
    {"game-state start values", "world", [] { GameState_Start(); return true; }, nullptr},
    {"built-in variable table", "library", [] { Runner_InitBuiltinVariables(); return true; }, nullptr},
    {"path table", "world", [] { Path_Init(); return true; }, nullptr},
    {"ten high-score entries", "library", [] { Score_Init(); return true; }, nullptr},
    {"object-change and depth-change lists of the active-list update", "shell",
     [] { PendingInstanceLists.objectChange.Clear(); PendingInstanceLists.depthChange.Clear(); return true; },
     nullptr},
    {"camera built-ins and camera manager", "graphics", Camera_Init, nullptr},
    {"platform message pump (empty on Linux)", "shell", Nothing, nullptr},
};
constexpr int32_t kInitGuardedFrom = 6;

// ---- InitGame ---------------------------------------------------------------------------------

bool Game_CreateErrorForm()
{
    LogStep("Create Error Form\n");
    ErrorForm_Create();
    return true;
}

bool Game_StartJobs()
{
    if (g_kiln.jobs == nullptr) {
        g_kiln.jobs = new JobManager;
        JobManager_Init(g_kiln.jobs);
        Jobs_Init(g_kiln.jobs);
        Jobs_Start(g_kiln.jobs);
    }
    return true;
}

bool Game_Banner()
{
    Kiln_StepConsole()->Output(
        "\n***************************************\n*     Vexel Games Runner v%d.%d(%d)[r%d]    *\n"
        "***************************************\t \n",
        1, 0, 999, 32908);
    return true;
}

// "options.ini" beside the game file. It is read only when the game itself
// comes from the bundle (the game maker's files, which the runner only
// reads): a copy in the save area is writable by scripts and would name the
// libraries loaded before graphics start.
void ReadStartupOptions(const std::string& gamePath, bool inBundle)
{
    g_kiln.newDebugger = 0;
    g_kiln.displayName.clear();
    g_kiln.debugHost.clear();
    g_kiln.debugPort = 0;
    g_kiln.debugToken = 0;
    size_t cut = gamePath.rfind('/');
    if (cut == std::string::npos)
        cut = gamePath.rfind('\\');
    if (cut == std::string::npos)
        return;
    const std::string iniPath = gamePath.substr(0, cut) + "/options.ini";
    Kiln_StepConsole()->Output("Checking if INIFile exists at %s\n", iniPath.c_str());
    RunnerOptions options;
    if (!inBundle || !RunnerOptions_Load(iniPath.c_str(), &options))
        return;
    g_kiln.displayName = options.hasDisplayName ? options.displayName : std::string();
    g_kiln.newDebugger = options.newDebugger;
    g_kiln.debugHost = options.debugHost;
    g_kiln.debugPort = options.debugPort;
    g_kiln.debugToken = options.debugToken;
}

// Finds and reads the game data file, the start-up keys of "options.ini"
// and the debug companion. Without a name or a readable file the game cannot
// start: the message is shown and the process ends with status 1.
bool Game_RunnerLoadGame()
{
    const std::string& name = g_KilnSettings.gameName;
    g_pConsole->Output("RunnerLoadGame: %s\n", name.c_str());
    if (name.empty()) {
        StartupMessage("Unable to find game!!: no game file was named (use -game <file>)");
        SetExitStatus(1);
        return false;
    }
    char path[kMappedPathSize];
    bool inBundle = true;
    if (Bundle_FileExists(name.c_str())) {
        MapBundlePath(path, name.c_str());
    } else if (g_kiln.gameByPath && access(name.c_str(), R_OK) == 0) {
        snprintf(path, sizeof(path), "./%s", name.c_str());
    } else {
        inBundle = false;
        g_pConsole->Output("not in bundle\n");
        if (MapSavePath(path, name.c_str()) < 0)
            path[0] = '\0';
    }
    g_pConsole->Output("RunnerLoadGame() - %s\n", path);
    g_pConsole->Output("VXG Game launching. Game file: %s\n", path);
    ReadStartupOptions(path, inBundle);
    DebugInfo_ReadCompanion(path);

    g_pConsole->Output("Reading File %s\n", path);
    int64_t size = 0;
    uint8_t* image = path[0] != '\0' ? ReadWholeFile(path, &size) : nullptr;
    if (image == nullptr || size <= 0) {
        if (image != nullptr)
            KILN_FREE(image);
        g_pConsole->Output("FAILED to load File %s\n", path);
        const std::string message = "Unable to find game!!: " + name;
        StartupMessage(message.c_str());
        SetExitStatus(1);
        return false;
    }
    g_pConsole->Output("Loaded File %s(%d)\n", path, static_cast<int>(size));
    if (size >= 4 && (std::memcmp(image, "FORM", 4) == 0 || std::memcmp(image, "MROF", 4) == 0))
        g_pConsole->Output("IFF wad found\n");
    g_kiln.image = image;
    g_kiln.imageSize = static_cast<size_t>(size);
    Runner_SetGameImage(image, g_kiln.imageSize);
    return true;
}

bool Game_GetResolution()
{
    LogStep("Get Resolution\n");
    if (!Game_LoadHeader(g_kiln.image, g_kiln.imageSize) || g_kiln.exitStatus != 0) {
        g_pConsole->Output("Failed to load the game\n");
        SetExitStatus(1);
        return false;
    }
    return true;
}

bool Game_CreateWindow()
{
    LogStep("Create Window\n");
    // The header's window flags (format 8 and above).
    const WadHeader& header = Runner_Header();
    const uint32_t flags = header.version >= 8 && header.size >= 72 ? Bytes_LoadU32(header.payload + 68) : 0;
    g_kiln.windowFlags = Kiln_WindowFlags(flags);
    // "-headless" runs without a window: no X connection and no GL.
    if (Headless != 0)
        return true;
    RunWindowParams params;
    params.width = int(header.windowWidth);
    params.height = int(header.windowHeight);
    params.flags = g_kiln.windowFlags;
    params.title = !g_kiln.displayName.empty() ? g_kiln.displayName.c_str()
                   : header.hasDisplayName && !header.displayName.empty() ? header.displayName.c_str()
                                                                           : "Made with Kiln";
    if (!RunWindow_Open(params)) {
        SetExitStatus(1);
        return false;
    }
    return true;
}

// The graphics core on the window's context; headless, only its hooks.
bool Game_InitGraphics()
{
    LogStep("Init Graphics\n");
    if (!RunWindow_InitGraphics(g_kiln.windowFlags)) {
        g_pConsole->Output("Failed to initialise the graphics\n");
        SetExitStatus(1);
        return false;
    }
    Sprite_InitTextures();
    Background_InitTextures();
    return true;
}

bool Game_VMInit()
{
    LogStep("VM Init\n");
    // Nothing owns a breakpoint's condition before the debugger exists.
    for (VMBreakpoint& record : g_VMBreakpoints) {
        record.address = -1;
        record.conditionCode = nullptr;
        record.conditionLength = 0;
    }
    return true;
}

// Starts the debug server when the header allows it and either the options
// ask for it or the game uses the layered format. It listens on the loopback
// interface unless "options.ini" names another address: the editor's
// debugger reaches it there, nobody else can.
bool Game_DebugServer()
{
    const WadHeader& header = Runner_Header();
    g_kiln.debugServerAddress.clear();
    if (header.payload == nullptr || header.debugOff != 0 || g_kiln.debugServerOpen)
        return true;
    if (g_kiln.newDebugger == 0 && header.majorVersion <= 1)
        return true;
    g_pConsole->Output("Start debug server2\n");
    g_kiln.debugServerAddress = g_kiln.debugHost.empty() ? "127.0.0.1" : g_kiln.debugHost;
    // The header's debugger port follows its version-14 fields.
    int port = kDefaultDebuggerPort;
    if (header.version >= 14 && header.size >= 128)
        port = static_cast<int>(Bytes_LoadU32(header.payload + 124));
    DebugServerConfig config;
    config.editorHost = g_kiln.debugHost;
    config.editorPort = g_kiln.debugPort;
    // Only the options select waiting for the debugger: a layered game
    // without them runs at once.
    config.waitForDebugger = g_kiln.newDebugger != 0;
    config.token = g_kiln.debugToken;
    config.layered = header.majorVersion > 1;
    Run_SetDebuggerConfig(config);
    if (g_KilnDebugServer.open != nullptr && g_KilnDebugServer.open(g_kiln.debugServerAddress.c_str(), port)) {
        g_kiln.debugServerOpen = true;
    } else {
        g_pConsole->Output("[DbgServer]Failed\n");
    }
    return true;
}

bool Game_CreateLoadForm()
{
    return LogStep("Create Load Form\n");
}

bool Game_DoTheWork()
{
    LogStep("Do The Work\n");
    return LoadAndStartGame();
}

// The skeleton runtime's hooks; skeletons that failed to load end the start-up
// with one error naming the last.
bool Game_SkeletonErrors()
{
    Skeleton_Init();
    const int32_t errors = Sprite_SkeletonErrorCount();
    if (errors > 0)
        RaiseRuntimeError("Skeleton Errors Detected: %d errors found - last error:\n%s\n see console output for "
                          "further errors",
                          errors, Sprite_LastSkeletonError());
    return true;
}

const KilnRow kInitGameRows[] = {
    {"Create Error Form", "shell", Game_CreateErrorForm, nullptr},
    {"job manager and its workers", "foundation", Game_StartJobs, nullptr},
    {"texture load manager (\"TextureLoadMutex\")", "graphics",
     [] { TextureLoadManager_Init(); TextureLoadManager_EnableThreading(g_kiln.jobs); return true; }, nullptr},
    {"runner banner", "shell", Game_Banner, nullptr},
    // MemoryManager_Init, first in every pass, made "MemoryManagerMutex".
    {"\"MemoryManagerMutex\" for the release of shared strings", "foundation", Nothing, nullptr},
    {"RunnerLoadGame: game data file, options.ini, debug companion", "shell", Game_RunnerLoadGame, nullptr},
    {"Get Resolution", "shell", Game_GetResolution, nullptr},
    {"Create Window", "shell", Game_CreateWindow, nullptr},
    {"Init Graphics", "graphics", Game_InitGraphics, nullptr},
    {"IO Init", "shell",
     [] {
         LogStep("IO Init\n");
         RunWindow_InitInput();
         IO_RawFile_Open(g_KilnSettings.record, g_KilnSettings.playback, g_KilnSettings.recordFile);
         Replay_Reset();
         Replay_Install();
         return true;
     },
     nullptr},
    {"Process Messages", "shell", [] { return LogStep("Process Messages\n"); }, nullptr},
    {"Splash!", "shell", [] { return LogStep("Splash!\n"); }, nullptr},
    {"Start Frame", "graphics", [] { LogStep("Start Frame\n"); RunWindow_StartFrame(); return true; }, nullptr},
    {"Part Create Textures", "assets",
     [] {
         LogStep("Part Create Textures\n");
         ParticleShapes_CreateTextures();
         return true;
     },
     nullptr},
    {"Debug Init Remote Interface", "net", [] { return LogStep("Debug Init Remote Interface\n"); }, nullptr},
    {"VM Init", "vm", Game_VMInit, nullptr},
    {"debug server", "net", Game_DebugServer, nullptr},
    {"Create Load Form", "shell", Game_CreateLoadForm, nullptr},
    {"Do The Work", "shell", Game_DoTheWork, nullptr},
    {"skeleton load errors", "assets", Game_SkeletonErrors, nullptr},
};

// ---- PrepareGame ------------------------------------------------------------------------------

bool Prepare_Scripts()
{
    LogStep("Script_Prepare() \n");
    return Script_Prepare();
}

// The values each game starts with: in the layered format the options'
// draw colour (its colour; the draw alpha stays separate and unchanged), the
// game-speed clock at the header's speed, no score, lives or cursor sprite,
// no frames drawn and no transition, the window's cursor as the options
// show it and texture interpolation as the options ask.
bool Prepare_PerGameValues()
{
    if (Run_Layered() && OptionUserValues.drawColourSet)
        GR_SetColour(OptionUserValues.drawColour);
    const WadHeader& header = Runner_Header();
    if (header.hasGameSpeed)
        GameSpeed_Set(&g_RunGameSpeed, header.gameSpeed);
    g_GameState.score = 0;
    g_GameState.lives = -1;
    g_GameState.cursorSprite = -1;
    g_GameState.cursorFrame = 0;
    g_RunFrame.drawnFrames = 0;
    g_TransitionKind = 0;
    Window_SetCursor(Option_Get(OPTION_CURSOR) ? 0 : -1);
    if (GR_Device_IsReady())
        GR_SetTextureInterpolation(GR_Device_StartFlags().textureInterpolation);
    return true;
}

const KilnRow kPrepareRows[] = {
    {"start the audio engine", "audio", [] { Audio_Init(!g_KilnSettings.audioAllowed); return true; },
     nullptr},
    {"per-game values: draw colour, game speed, score, lives, cursor", "world", Prepare_PerGameValues, nullptr},
    {"Script_Prepare()", "vm", Prepare_Scripts, nullptr},
    {"TimeLine_Prepare()", "sequence", [] { LogStep("TimeLine_Prepare() \n"); return TimeLine_Prepare(); }, nullptr},
    {"Object_Prepare()", "world", [] { LogStep("Object_Prepare() \n"); Object_Prepare(); return true; }, nullptr},
    {"Room_Prepare()", "world", [] { return LogStep("Room_Prepare() \n") && Room_Prepare(); }, nullptr},
    {"bind the sequences' event and moment functions", "sequence", BindSequenceEventScripts, nullptr},
    {"audio preparation", "audio", [] { Audio_Prepare(); return true; }, nullptr},
    {"InitGraphics()", "graphics", [] { LogStep("InitGraphics() \n"); g_RenderStateManager.PushStates(); return true; }, nullptr},
    {"Finished PrepareGame()", "shell", [] { return LogStep("Finished PrepareGame() \n"); }, nullptr},
};
// The message of a failed preparation row (by position in kPrepareRows).
const char* PrepareFailure(int32_t row)
{
    switch (row) {
    case 2: return "Failed to compile the scripts.";
    case 3: return "Failed to compile the actions in the time lines.";
    case 4: return "Failed to compile the actions in the objects.";
    case 6: return "Failed to prepare Sequences";
    default: return "Failed to prepare the game.";
    }
}

// ---- the shutdown list ------------------------------------------------------------------------

bool End_Builtins()
{
    FreeBuiltins();
    // The variable table is built by the init list of each pass.
    Runner_EndBuiltinVariables();
    return true;
}

bool End_Scripts()
{
    // Breakpoints point into the code about to be freed.
    Debug_ResetBreakpoints();
    Script_Free();
    Variable_FreeTables();
    return true;
}

bool End_GameImage()
{
    Runner_UnloadGame();
    g_kiln.image = nullptr;
    g_kiln.imageSize = 0;
    return true;
}

bool End_Http()
{
    Http_Shutdown();
    // The requests still in the list (posted events with their maps and
    // buffers included) go with the transport.
    Async_FreeAll();
    return true;
}

// The collector's end: the roots go, a full collection frees what they
// held, the collector's thread stops and its tables are emptied, so the next
// game starts from clean tables. The full collection runs in headless mode
// too (where it is otherwise skipped): without it every game of a headless
// "-exit" chain would keep the objects of the games before it.
bool End_Collector()
{
    if (g_pGlobalObject != nullptr)
        GC_ReleaseGlobalRoots();
    DsDestroyAll();
    ValueBuiltins_ReleaseRoots();
    // "-headless" skips the collections while a game runs, not this one: the
    // game's objects must not outlive it (into the next game of an "-exit"
    // chain, or unfreed at the process's end).
    const auto headless = g_GCHooks.headless;
    g_GCHooks.headless = nullptr;
    GC_CollectAll();
    g_GCHooks.headless = headless;
    GC_StopThread();
    GC_ResetGenerations();
    return true;
}

const KilnRow kShutdownRows[] = {
    {"gestures", "shell", [] { Gestures_Shutdown(); return true; }, nullptr},
    {"empty hook", "shell", Nothing, nullptr},
    {"all sockets", "net", [] { Network_FreeAllSockets(); return true; }, nullptr},
    {"sequence instances", "sequence", [] { Sequence_Shutdown(); return true; }, nullptr},
    {"save the high scores when changed", "library", [] { Score_Save(); return true; }, nullptr},
    {"empty hook", "shell", Nothing, nullptr},
    {"built-in function table", "vm", End_Builtins, nullptr},
    {"end hooks of the code and variable modules (empty)", "vm", Nothing, nullptr},
    {"motion-planning grids", "world", [] { Motion_GridFreeAll(); return true; }, nullptr},
    {"room definitions, drawn-frame counter 0", "world", [] { Room_End(); return true; }, nullptr},
    {"all instances", "world", [] { Instance_FreeAll(); return true; }, nullptr},
    {"persistent-instance lists", "shell", [] { Run_FreePersistentInstances(); return true; }, nullptr},
    {"object event lists and objects", "world", [] { World_End(); return true; }, nullptr},
    {"empty hook", "shell", Nothing, nullptr},
    {"particle types and systems", "assets", [] { ParticleModule_End(); return true; }, nullptr},
    {"empty hook", "shell", Nothing, nullptr},
    {"sprites", "assets",
     [] {
         Sprite_End();
         NineSlice_End();
         return true;
     },
     nullptr},
    {"empty platform hook", "shell", Nothing, nullptr},
    // The vertex buffers and the game's shaders go with the formats (shader
    // entries point into the game image, which a later row frees).
    {"vertex formats", "graphics",
     [] {
         VertexBuffer_FreeAll();
         VertexFormat_DeleteAll();
         Shader_FreeAll();
         return true;
     },
     nullptr},
    {"graphics device", "graphics", [] { RunWindow_ShutdownGraphics(); return true; }, nullptr},
    {"backgrounds", "assets", [] { Background_Free(); return true; }, nullptr},
    {"texture table", "graphics", [] { GR_Texture_Shutdown(); return true; }, nullptr},
    {"scripts and the instance-variable slots", "vm", End_Scripts, nullptr},
    {"fonts", "assets", [] { Font_Free(); return true; }, nullptr},
    {"text drawing state", "graphics", [] { GR_Text_Shutdown(); return true; }, nullptr},
    {"file slots of the file built-ins", "library", [] { File_EndGame(); return true; }, nullptr},
    {"timelines", "sequence", [] { TimeLine_Free(); return true; }, nullptr},
    {"audio engine and sound records (they point into the game image)", "audio",
     [] {
         Video_Shutdown();
         Audio_Quit();
         return true;
     },
     nullptr},
    {"loaded game image and debug companion", "shell", End_GameImage, nullptr},
    {"profiler", "net", [] { Profiler_Free(); return true; }, nullptr},
    {"graphics core end", "graphics", [] { GR_Core_End(); return true; }, nullptr},
    {"window graphics handle", "shell", [] { RunWindow_ReleaseGraphicsHandle(); return true; }, nullptr},
    {"HTTP transport", "foundation", End_Http, nullptr},
    {"debugger shutdown hook (empty)", "net", Nothing, nullptr},
    {"all buffers", "containers", [] { FreeAllBuffers(); return true; }, nullptr},
    {"collector disposal, data structures, full collection, collector tables", "script", End_Collector,
     nullptr},
};

// ---- the rest of a pass ------------------------------------------------------------------------

// The splash ("splash.png" in the bundle, 180 frames), when there is a window.
bool Pass_Splash()
{
    if (GameRunning != 0)
        RunWindow_Splash();
    return true;
}

// Frame ticks while the game runs: the X event loop, or headless ticks. It
// ends when the game ends (game_end), quits after an error or the window is
// closed.
bool Pass_EventLoop()
{
    Kiln_ReportEmptyHooks();
    if (GameRunning != 0)
        RunWindow_Loop();
    GameRunning = 0;
    return true;
}

// The last room's end and game end events, the extensions' final functions
// and the clean-up.
bool Pass_GameEnd()
{
    Run_GameEnd();
    return true;
}

bool Pass_Shutdown()
{
    EndGameModules();
    return true;
}

const KilnRow kPassRows[] = {
    {"splash.png for 180 frames", "shell", Pass_Splash, nullptr},
    {"event loop while the game runs", "shell", Pass_EventLoop, nullptr},
    {"game end", "shell", Pass_GameEnd, nullptr},
    {"EndRun: input shutdown, profiler dump", "shell",
     [] {
         RunWindow_EndInput();
         Profiler_DumpAtExit();
         return true;
     },
     nullptr},
    {"module shutdown list", "shell", Pass_Shutdown, nullptr},
    {"window and GL context destroyed", "shell", [] { RunWindow_Close(); return true; }, nullptr},
};

// ---- the pass ----------------------------------------------------------------------------------

// The directory of the running executable, up to its last slash.
std::string ExecutableDirectory()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return {};
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    char* backslash = strrchr(path, '\\');
    if (backslash != nullptr && (slash == nullptr || backslash > slash))
        slash = backslash;
    if (slash == nullptr)
        return {};
    *slash = '\0';
    return path[0] != '\0' ? std::string(path) : std::string("/");
}

// The working directory of the game: a bare name is looked up in the bundle
// beside the executable (moved into once); a name with a directory part,
// typed by whoever starts the runner, makes that directory the bundle for
// the rest of the run.
void EnterBundle()
{
    std::string& name = g_KilnSettings.gameName;
    g_kiln.gameByPath = false;
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) {
        const std::string dir = slash == 0 ? std::string("/") : name.substr(0, slash);
        if (chdir(dir.c_str()) != 0) {
            g_pConsole->Output("Cannot enter the game's directory %s\n", dir.c_str());
            return;
        }
        Bundle_SetRoot("./");
        name = name.substr(slash + 1);
        g_kiln.bundleEntered = true;
        g_kiln.gameByPath = true;
        return;
    }
    if (!g_kiln.bundleEntered) {
        const std::string dir = ExecutableDirectory();
        if (!dir.empty() && chdir(dir.c_str()) != 0)
            g_pConsole->Output("Cannot enter the runner's directory %s\n", dir.c_str());
        g_kiln.bundleEntered = true;
    }
}

// The game-state end routine: what the state of one game leaves behind.
void EndGameState()
{
    Game_ClearQueuedLoad();
    ::GameState_End();
    g_KilnSettings.gameName.clear();
    SaveArea_ResetRoot();
}

void InstallProcessHooks()
{
    g_GCHooks.headless = [] { return Headless != 0; };
    g_ScriptErrorHooks.dialogsAllowed = [] { return ErrorDialogsEnabled == 1 && NoDialogs == 0; };
    // Dispose methods run only while a game runs.
    g_ScriptObjectHooks.gameRunning = [] { return GameRunning != 0; };
    // The freeing thread paces itself by the measured frame rate (30 until
    // a full second has been counted).
    g_GCThreadHooks.framesPerSecond = [] { return g_RunFrame.fps > 0 ? double(g_RunFrame.fps) : 30.0; };
    // A load error ends this game with status 1 through the shutdown list
    // instead of leaving the process at once.
    g_CodeLoadExit = [](int status) { SetExitStatus(status != 0 ? status : 1); };
    Run_InstallDebugServer();
}

} // namespace

// ---- the command line ------------------------------------------------------------------------

uint32_t Kiln_WindowFlags(uint32_t headerFlags)
{
    return g_KilnSettings.inAWindow ? headerFlags & ~1u : headerFlags;
}

void ReleaseMode_Set(bool on)
{
    g_ReleaseMode = on;
    RegisterVertexBuiltinsFast(!on);
}

std::string Kiln_JoinArguments(int argc, char** argv)
{
    std::string line;
    bool hasGame = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr)
            continue;
        if (strcmp(arg, "-game") == 0)
            hasGame = true;
        // Quoted when the scanner would split it or drop it: a blank, a tab or
        // any other separator byte inside, or nothing at all.
        bool quote = arg[0] == '\0';
        for (const char* p = arg; *p != '\0' && !quote; ++p)
            quote = IsSeparator(static_cast<unsigned char>(*p));
        if (quote) {
            line += '"';
            line += arg;
            line += '"';
        } else {
            line += arg;
        }
        line += ' ';
    }
    if (!hasGame)
        line += "-game game.unx";
    return line;
}

size_t Kiln_ScanToken(const char* text, size_t pos, std::string* token, bool* found)
{
    token->clear();
    *found = false;
    while (text[pos] != '\0' && IsSeparator(static_cast<unsigned char>(text[pos])))
        ++pos;
    if (text[pos] == '\0')
        return pos;
    *found = true;
    bool quoted = false;
    for (; text[pos] != '\0'; ++pos) {
        const char c = text[pos];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && IsSeparator(static_cast<unsigned char>(c)))
            break;
        *token += c;
    }
    return pos;
}

void ParseCommandLine(const char* text)
{
    KilnSettings& s = g_KilnSettings;
    s.debug = false;
    s.debugOverlay = 0;
    s.extensionCallsOff = false;
    s.record = false;
    s.playback = false;
    s.newerExecution = true;
    s.audioAllowed = true;
    s.inAWindow = false;
    CommandLineParams_Clear();
    if (text == nullptr)
        return;

    size_t pos = 0;
    std::string token;
    bool found = false;
    // Scans one token (a switch's argument as well) into the table.
    auto scan = [&]() -> std::string {
        std::string value;
        bool got = false;
        pos = Kiln_ScanToken(text, pos, &value, &got);
        if (got)
            CommandLineParams_Add(value.data(), value.size());
        return value;
    };
    bool sawGame = false;
    for (;;) {
        pos = Kiln_ScanToken(text, pos, &token, &found);
        if (!found)
            break;
        CommandLineParams_Add(token.data(), token.size());
        const std::string& t = token;
        if (t == "-game") {
            s.gameName = scan();
            sawGame = true;
        } else if (t == "-exit") {
            s.exitName = scan();
        } else if (t == "-debug") {
            if (!sawGame) {
                Physics_InstallAssertHandler();
                s.debug = true;
                s.debugOverlay = 2;
            }
        } else if (t == "-trace") {
            TraceEnabled = 1;
        } else if (t == "-ext") {
            s.extensionCallsOff = true;
        } else if (t == "-noerrors") {
            s.noErrors = true;
            ErrorDialogsEnabled = 0;
        } else if (t == "-oldexec") {
            s.newerExecution = false;
        } else if (t == "-noaudio") {
            s.audioAllowed = false;
        } else if (t == "-inawindow") {
            s.inAWindow = true;
        } else if (t == "-record") {
            s.record = true;
            s.recordFile = scan();
        } else if (t == "-playback") {
            s.playback = true;
            s.recordFile = scan();
        } else if (t == "-steam") {
            s.steam = true;
        } else if (t == "-intel") {
            s.intelClear = true;
        } else if (t == "-audiodebug") {
            s.debugOverlay |= 0x10;
        } else if (t == "-networkdebug") {
            s.networkDebug = true;
        } else if (t == "-debugoutput") {
            LogSettings_SetDebugOutput(scan().c_str());
        } else if (t == "-output") {
            LogSettings_SetOutput(scan().c_str());
        } else if (t == "-headless") {
            s.headless = true;
            Headless = 1;
            NoDialogs = 1;
        } else if (t == "-profiledump") {
            s.profileDumpFile = scan();
            s.profileDumpSeconds = atoi(scan().c_str());
        } else if (t == "-sleepmargin") {
            s.sleepMargin = atoi(scan().c_str());
        } else {
            bool known = false;
            for (size_t i = 0; i < sizeof(kAcceptedFlags) / sizeof(kAcceptedFlags[0]) && !known; ++i) {
                if (t == kAcceptedFlags[i]) {
                    s.acceptedFlags |= 1u << i;
                    known = true;
                }
            }
            for (const char* withArgument : kAcceptedWithArgument) {
                if (!known && t == withArgument) {
                    scan();
                    known = true;
                }
            }
        }
    }
}

int32_t Kiln_ParameterCount()
{
    return CommandLineParams_Count();
}

const char* Kiln_Parameter(int32_t index)
{
    return CommandLineParams_At(index);
}

const std::string& Kiln_CommandLine()
{
    return g_kiln.commandLine;
}

void Kiln_SetCommandLine(const std::string& line)
{
    g_kiln.commandLine = line;
}

void Kiln_SetPendingGame(const std::string& name)
{
    g_kiln.pendingNext = name;
}

bool BuildRestartCommandLine()
{
    if (!g_kiln.pendingNext.empty()) {
        g_kiln.commandLine = "-game \"" + g_kiln.pendingNext + "\"";
        g_kiln.restart = true;
        g_kiln.pendingNext.clear();
    }
    return g_kiln.restart;
}

// ---- the lists ----------------------------------------------------------------------------------

const char* Kiln_ListName(KilnList list)
{
    switch (list) {
    case KilnList::Init: return "init";
    case KilnList::InitGame: return "InitGame";
    case KilnList::Prepare: return "PrepareGame";
    case KilnList::Register: return "RegisterAllFunctions";
    case KilnList::Shutdown: return "shutdown";
    case KilnList::Pass: return "pass";
    }
    return "";
}

const KilnRow* Kiln_Rows(KilnList list, int32_t* count)
{
    switch (list) {
    case KilnList::Init:
        *count = static_cast<int32_t>(sizeof(kInitRows) / sizeof(kInitRows[0]));
        return kInitRows;
    case KilnList::InitGame:
        *count = static_cast<int32_t>(sizeof(kInitGameRows) / sizeof(kInitGameRows[0]));
        return kInitGameRows;
    case KilnList::Prepare:
        *count = static_cast<int32_t>(sizeof(kPrepareRows) / sizeof(kPrepareRows[0]));
        return kPrepareRows;
    case KilnList::Register:
        return Runner_RegistrationRows(count);
    case KilnList::Shutdown:
        *count = static_cast<int32_t>(sizeof(kShutdownRows) / sizeof(kShutdownRows[0]));
        return kShutdownRows;
    case KilnList::Pass:
        *count = static_cast<int32_t>(sizeof(kPassRows) / sizeof(kPassRows[0]));
        return kPassRows;
    }
    *count = 0;
    return nullptr;
}

void Kiln_PrintSeams(FILE* out)
{
    for (KilnList list : {KilnList::Init, KilnList::InitGame, KilnList::Prepare, KilnList::Register,
                          KilnList::Pass, KilnList::Shutdown}) {
        int32_t count = 0;
        const KilnRow* rows = Kiln_Rows(list, &count);
        for (int32_t i = 0; i < count; ++i) {
            if (rows[i].seam != nullptr)
                fprintf(out, "%s: %s (%s): %s\n", Kiln_ListName(list), rows[i].text, rows[i].owner, rows[i].seam);
        }
    }
}

tagIConsole* Kiln_StepConsole()
{
    return LogSettings.debugOutput ? g_pConsole : g_pDummyConsole;
}

const char* Kiln_DebugServerAddress()
{
    return g_kiln.debugServerAddress.c_str();
}

int Kiln_ExitStatus()
{
    return g_kiln.exitStatus;
}

void Kiln_SetExitStatus(int status)
{
    SetExitStatus(status);
}

// ---- one game ------------------------------------------------------------------------------------

bool InitModules()
{
    RunRows(KilnList::Init, kInitRows, kInitGuardedFrom);
    RunRowsGuarded(KilnList::Init, kInitRows + kInitGuardedFrom,
                   static_cast<int32_t>(sizeof(kInitRows) / sizeof(kInitRows[0])) - kInitGuardedFrom);
    return true;
}

void InitGame()
{
    // A step that fails (graphics, loading, preparation) leaves the game
    // unstarted, and the process ends with status 1 after the shutdown list.
    if (!RunRowsGuarded(KilnList::InitGame, kInitGameRows,
                        static_cast<int32_t>(sizeof(kInitGameRows) / sizeof(kInitGameRows[0]))))
        SetExitStatus(1);
}

bool LoadAndStartGame()
{
    srand(static_cast<unsigned>(time(nullptr)));
    Crc32_InitTable();
    Kiln_StepConsole()->Output("LoadGameData()\n");
    if (!Game_LoadChunks(g_kiln.image, g_kiln.imageSize) || g_kiln.exitStatus != 0) {
        g_pConsole->Output("Failed to load the game\n");
        SetExitStatus(1);
        return false;
    }
    // The game options' reset, run by the chunk pass, turns error dialogs
    // back on; the command line's "-noerrors" still holds.
    if (g_KilnSettings.noErrors)
        ErrorDialogsEnabled = 0;
    Variable_InitDeclaredGlobals();
    Kiln_StepConsole()->Output("PrepareGame()\n");
    if (!PrepareGame()) {
        SetExitStatus(1);
        return false;
    }
    Kiln_StepConsole()->Output("Run_Start\n");
    // The first room starts with the game world; until then the game is only
    // marked running.
    GameRunning = 1;
    Run_InstallRoomHooks();
    Run_Start();
    if (!g_RunFrame.running) {
        // An extension's init function failed (the console names it).
        GameRunning = 0;
        SetExitStatus(1);
        return false;
    }
    PostAudioSystemStatus();
    return true;
}

bool PrepareGame()
{
    const int32_t count = static_cast<int32_t>(sizeof(kPrepareRows) / sizeof(kPrepareRows[0]));
    for (int32_t i = 0; i < count; ++i) {
        const KilnRow& row = kPrepareRows[i];
        if (g_KilnRowHook != nullptr)
            g_KilnRowHook(KilnList::Prepare, row);
        if (row.run != nullptr && !row.run()) {
            StartupMessage(PrepareFailure(i));
            return false;
        }
    }
    return true;
}

void EndGameModules()
{
    RunRowsGuarded(KilnList::Shutdown, kShutdownRows,
                   static_cast<int32_t>(sizeof(kShutdownRows) / sizeof(kShutdownRows[0])));
}

// ---- the process -------------------------------------------------------------------------------

int Kiln_Main(int argc, char** argv)
{
    g_pConsole->Output("\n***************************************\n*     Vexel Games Linux Runner V1.3    *\n"
                       "***************************************\t \n");
    g_kiln.commandLine = Kiln_JoinArguments(argc, argv);
    g_pConsole->Output("CommandLine: %s\n", g_kiln.commandLine.c_str());
    InstallProcessHooks();
    LoadSave_Init();

    g_kiln.restart = true;
    while (g_kiln.restart) {
        MemoryManager_Init();
        g_pConsole->Output("MemoryManager allocated: %d\n", static_cast<int>(MemoryManager_GetStats().current));
        ParseCommandLine(g_kiln.commandLine.c_str());
        g_kiln.restart = false;
        EnterBundle();

        InitModules();
        InitGame();
        RunRows(KilnList::Pass, kPassRows, static_cast<int32_t>(sizeof(kPassRows) / sizeof(kPassRows[0])));
        GameRunning = 0;

        // A game that could not start ends the process; otherwise "-exit"
        // names the next game, whatever ended this one.
        if (g_kiln.exitStatus == 0 && !g_KilnSettings.exitName.empty()) {
            Kiln_SetPendingGame(g_KilnSettings.exitName);
        }
        g_KilnSettings.exitName.clear();
        BuildRestartCommandLine();
        EndGameState();
    }

    // The mixer's output device outlives the passes: a later game keeps it.
    vxal::Mixer_Shutdown();
    // The debug server outlives the passes: a restarted game keeps it.
    if (g_kiln.debugServerOpen && g_KilnDebugServer.close != nullptr)
        g_KilnDebugServer.close();
    g_kiln.debugServerOpen = false;
    if (g_kiln.jobs != nullptr) {
        JobManager_Destroy(g_kiln.jobs);
        delete g_kiln.jobs;
        g_kiln.jobs = nullptr;
    }
    LogSettings_SetDebugOutput(nullptr);
    LogSettings_SetOutput(nullptr);
    CommandLineParams_Clear();
    return g_kiln.exitStatus;
}
