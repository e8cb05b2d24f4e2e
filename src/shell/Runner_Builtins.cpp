#include "shell/Runner_Builtins.h"
#include "shell/Run_Frame.h"
#include "shell/Run_Overlay.h"

#include "audio/Audio_Main.h"
#include "audio/Function_Audio.h"
#include "assets/Function_Skeleton.h"
#include "assets/Text_Main.h"
#include "assets/Function_Sprite_Draw.h"
#include "assets/Function_Texture_Info.h"
#include "assets/Particle_Main.h"
#include "containers/Buffer_Table.h"
#include "containers/Containers_Init.h"
#include "containers/DS_Builtins.h"
#include "containers/DS_Grid.h"
#include "graphics/Function_Graphics.h"
#include "graphics/Function_Gpu.h"
#include "graphics/Graphics_Camera.h"
#include "world/Room_Seams.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_Shader.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_VertexBuffer.h"
#include "graphics/Graphics_VertexFormat.h"
#include "library/Function_File.h"
#include "library/Function_Game.h"
#include "library/Function_Instance.h"
#include "library/Function_Layer.h"
#include "library/Function_Math.h"
#include "library/Function_Resource.h"
#include "library/Run_Score.h"
#include "library/Function_Platform.h"
#include "net/Network_Main.h"
#include "physics/Function_Physics.h"
#include "rollback/Rollback_Game.h"
#include "script/Code_Builtin.h"
#include "script/Function_Array.h"
#include "script/Function_Value.h"
#include "script/JS_Object.h"
#include "sequence/Sequence.h"
#include "sequence/TimeSource.h"
#include "shell/Function_Gamepad.h"
#include "shell/Gamepad.h"
#include "shell/IO_Main.h"
#include "shell/IO_Gestures.h"
#include "shell/Kiln.h"
#include "shell/Runner_Load.h"
#include "shell/Runner_Platform.h"
#include "shell/Window_BuiltinHooks.h"
#include "vm/Code_Function.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableByName.h"
#include "vm/Extension_Builtins.h"
#include "vm/Extension_Libraries.h"
#include "vm/JS_Builtins.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Exec_Methods.h"
#include "vm/VM_Listing.h"
#include "world/Motion_Seams.h"
#include "shell/Run_Debugger.h"
#include "world/Room_Layers.h"
#include "world/World.h"
#include "world/World_Step.h"

namespace {

// The interpreter's and the object runtime's hooks into the layers below
// them. Installing is idempotent; the order matters only where a later
// installer reads what an earlier one set (the method hooks read the script
// table's hooks).
void InstallInterpreterHooks()
{
    VM_Init();
    VM_InstallHooks();
    Variable_InstallMemberIdHooks();
    Variable_InstallValueBuiltinHooks();
    Script_InstallHooks();
    JS_InstallObjectRuntimeHooks();
    VM_InstallMethodCallHook();
    VM_InstallMethodHooks();
    VM_InstallListingHooks();
    Extension_InstallHooks();
}

bool Nothing()
{
    return true;
}

// "Game..": rooms, game end and restart, save and load. The library's
// built-ins reach the shell's game-speed clock, overlay flags and start-up
// switches through the hooks filled here, before any family registers.
bool RegisterGame()
{
    g_LibraryShellHooks.gameSpeed = &g_RunGameSpeed;
    // The flags the overlay draws by (the command line's word is copied in
    // when the overlay's hooks are installed).
    g_LibraryShellHooks.overlayFlags = &g_Overlay.flags;
    g_LibraryShellHooks.externalCallsAllowed = [] { return !g_KilnSettings.steam; };
    g_LibraryShellHooks.externalCallsOff = [] { return g_KilnSettings.extensionCallsOff; };
    g_LibraryShellHooks.debuggerOff = [] { return Runner_Header().debugOff != 0; };
    // A destroyed layer's instances go through the instance built-ins' rule.
    LayerHooks.destroyInstances = [](int32_t id) { DestroyInstancesOf(nullptr, nullptr, id, true, false); };
    RegisterGameBuiltins();
    return true;
}

// "Math..": maths, random numbers, strings, and the value and array
// built-ins in their places among them.
bool RegisterMath()
{
    RegisterMathBuiltins();
    return true;
}

// "Misc..": events, external calls, debugging, GIF writing, alarms,
// variables by name, collector control, dates, game speed, extensions.
bool RegisterMisc()
{
    RegisterMiscBuiltins();
    return true;
}

// "Resource..": asset lookup, sprites, fonts, textures, scripts, paths,
// timelines, objects, rooms, sequences, effects and the asset tags.
bool RegisterResource()
{
    RegisterResourceBuiltins();
    return true;
}

// "Time..": time sources and call_later.
// "Time..": the time-source built-ins; the frame tick feeds the built-in
// roots their wall-clock time and the step's time-source phase runs them.
bool RegisterTime()
{
    RegisterTimeBuiltins();
    g_RunPhaseHooks.timeSourceRoots = [](int64_t) { TimeSource_FrameTick(); };
    WorldStepHooks.timeSourcesStep = TimeSource_StepPhase;
    return true;
}

// "DS..": the data structures; the containers also install what the layers
// below them use (value comparison, platform maps, file buffers).
bool RegisterDs()
{
    Containers_InstallHooks();
    DsGridHooks.size = DsGrid_SizeOf;
    DsGridHooks.setCell = DsGrid_SetReal;
    RegisterDsBuiltins();
    return true;
}

// "Buffers..": the byte buffers, then the vertex buffers (validating form).
bool RegisterBuffers()
{
    RegisterBufferBuiltins();
    VertexBuffer_RegisterBuiltins();
    return true;
}

// "Shaders..": the shader built-ins (with texture_set_stage and the texel
// queries), then the vertex formats; layers switch shaders through the same
// cores as shader_set and shader_reset.
bool RegisterShaders()
{
    g_RoomDrawHooks.shaderSet = [](int32_t shader) { Shader_Set(shader); };
    g_RoomDrawHooks.shaderReset = Shader_Reset;
    Shader_RegisterBuiltins();
    VertexFormat_RegisterBuiltins();
    return true;
}

// "Networking..": the network built-ins; the step's networking phase runs
// the socket table's tick from now on.
bool RegisterNetworking()
{
    g_NetworkSettings.debug = g_KilnSettings.networkDebug;
    g_RunPhaseHooks.networkTick = Network_Tick;
    Run_InstallDebuggerHooks();
    RegisterNetworkBuiltins();
    return true;
}

// "Sound..": the audio built-ins; the frame runs the engine's tick and the
// streamers' polling from now on.
bool RegisterSound()
{
    Audio_InstallHooks();
    g_RunPhaseHooks.audioTick = Audio_Tick;
    g_RunPhaseHooks.audioUpdate = Audio_PollStreamers;
    RegisterAudioBuiltins();
    return true;
}

// "Interaction..": dialogs, keyboard and mouse, then the store names of
// other platforms; the shell's input, window and dialogs are lent to the
// library first.
bool RegisterInteraction()
{
    Runner_InstallPlatform();
    RegisterInteractionBuiltins();
    if (g_WorldLayeredFormat)
        RegisterGestureBuiltins();
    Gestures_Install();
    RegisterStoreStubs();
    return true;
}

// "Vexel..": the maker's family, then the layer family; the language
// intrinsics close it (they take the last positions of the step and install
// the exception hooks).
bool RegisterVexel()
{
    RegisterVexelFunctions();
    RegisterLayerBuiltins();
    RegisterJSBuiltins();
    return true;
}

// The rooms' view cameras are the camera manager's, where drawing and the
// camera built-ins look them up; the rooms are read after this family.
void InstallRoomCameraHooks()
{
    RoomCameraHooks.create = [](float x, float y, float w, float h, int32_t speedX, int32_t speedY, int32_t borderX,
                                int32_t borderY, int32_t target) {
        return int32_t(g_CM.CreateFromRoomView(int(x), int(y), int(w), int(h), speedX, speedY, borderX, borderY,
                                               target)
                           ->id);
    };
    RoomCameraHooks.clone = [](int32_t id) {
        CCamera* made = g_CM.CloneCamera(id);
        return made != nullptr ? int32_t(made->id) : -1;
    };
    RoomCameraHooks.destroy = [](int32_t id) { g_CM.DestroyCamera(id); };
    RoomCameraHooks.setStartIndex = [](int32_t index) { g_CM.SetStartIndex(index); };
    // The definitions' cameras sit below the start index.
    RoomCameraHooks.freeAll = [] {
        for (int id = 0; id < g_CM.StartIndex(); ++id)
            g_CM.DestroyCamera(id);
        g_CM.SetStartIndex(0);
    };
}

// "3D..": the camera and view built-ins, then the matrix, GPU-state and
// light names; the debugger hears of graphics resources in a layered game
// with debugging support.
bool Register3D()
{
    const WadHeader& header = Runner_Header();
    g_GraphicsResourceMessage = nullptr;
    if (header.layered && header.debugOff == 0)
        g_GraphicsResourceMessage = [](const char* text) { Debug_AddMessage(4, "%s", text); };
    Camera_RegisterBuiltins();
    RegisterGpuBuiltins(g_WorldLayeredFormat);
    InstallRoomCameraHooks();
    return true;
}

// "Multiplayer..": the rollback built-ins; a session's frame hook runs the
// step's phases itself.
bool RegisterMultiplayer()
{
    RollbackShellHooks.setFrameHook = [](bool installed) {
        void (*hook)(RunFrameContext*) = [](RunFrameContext*) { Rollback_FrameStep(); };
        Run_SetFrameHook(installed ? hook : nullptr);
    };
    RollbackShellHooks.phaseFrameStart = [] { Run_PhaseFrameStart(Run_GetFrameContext()); };
    RollbackShellHooks.phaseIO = Run_PhaseIO;
    RollbackShellHooks.phaseUpdate = [] { Run_PhaseUpdate(Run_GetFrameContext()); };
    RollbackShellHooks.phaseDraw = [] { Run_PhaseDraw(Run_GetFrameContext()); };
    RollbackShellHooks.phaseCollect = [] { Run_PhaseCollect(Run_GetFrameContext()); };
    RollbackShellHooks.setRollbackFrame = Run_SetRollbackFrame;
    RollbackShellHooks.setConfirmedFrame = Run_SetConfirmedFrame;
    RollbackShellHooks.setRollbackActive = Run_SetRollbackActive;
    RollbackShellHooks.handleRoomChange = Run_HandleRoomChange;
    RegisterRollbackBuiltins();
    return true;
}

// Each family is one row: a family's module replaces its row's function (and
// clears the seam note) with its registration routine.
const KilnRow kFamilies[] = {
    {"HighScore..", "library", [] { Score_Load(); return true; }, nullptr},
    {"Game..", "library", RegisterGame, nullptr},
    {"Math..", "library", RegisterMath, nullptr},
    {"Graphic..", "graphics",
     [] {
         Run_InstallGraphicsFrameHooks();
         Sprite_ProvideDrawBuiltins();
         TextureInfo_ProvideBuiltins();
         RegisterGraphicsBuiltins();
         GR_Text_RegisterBuiltins();
         RegisterSkeletonBuiltins();
         GR_Surface_InstallBufferHooks();
         return true;
     },
     nullptr},
    {"Action..", "library", Nothing, nullptr},
    {"File..", "library", [] { RegisterFileBuiltins(); return true; }, nullptr},
    {"Resource..", "library", RegisterResource, nullptr},
    {"Interaction..", "library", RegisterInteraction, nullptr},
    {"3D..", "graphics", Register3D, nullptr},
    {"Particle..", "assets", [] { RegisterParticleBuiltins(g_WorldLayeredFormat); return true; }, nullptr},
    {"Misc..", "library", RegisterMisc, nullptr},
    {"Time..", "sequence", RegisterTime, nullptr},
    {"DS..", "containers", RegisterDs, nullptr},
    {"Sound..", "audio", RegisterSound, nullptr},
    {"Physics..", "physics",
     [] {
         Physics_InstallHooks();
         g_RunPhaseHooks.physicsStep = PhysicsWorldUpdate;
         Physics_GameSpeedFps = [] { return GameSpeed_GetFPS(&g_RunGameSpeed); };
         RegisterPhysicsBuiltins();
         return true;
     },
     nullptr},
    {"Gamepad..", "shell",
     [] {
         RegisterGamepadBuiltins();
         g_IOStepHooks.gamepadUpdate = Gamepad_Update;
         return true;
     },
     nullptr},
    {"Buffers..", "containers", RegisterBuffers, nullptr},
    {"Networking..", "net", RegisterNetworking, nullptr},
    {"Shaders..", "graphics", RegisterShaders, nullptr},
    {"Vexel..", "library", RegisterVexel, nullptr},
    {"Multiplayer..", "rollback", RegisterMultiplayer, nullptr},
};
constexpr int32_t kFamilyCount = static_cast<int32_t>(sizeof(kFamilies) / sizeof(kFamilies[0]));
static_assert(kFamilyCount == 21, "21 families of built-ins");

} // namespace

const KilnRow* Runner_RegistrationRows(int32_t* count)
{
    *count = kFamilyCount;
    return kFamilies;
}

void RegisterAllFunctions()
{
    // A restart registers everything again from position 0, so that every
    // game of a run sees the same numbering.
    FreeBuiltins();
    InstallInterpreterHooks();

    tagIConsole* steps = Kiln_StepConsole();
    for (const KilnRow& family : kFamilies) {
        steps->Output("%s", family.text);
        if (g_KilnRowHook != nullptr)
            g_KilnRowHook(KilnList::Register, family);
        family.run();
    }
    // The world fills the lower layers' hooks.
    World_InstallHooks();
    Run_RegisterStandIns();
    steps->Output("Fini\n");
}
