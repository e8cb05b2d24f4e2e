// The runner's window, graphics and input wiring (see Run_Window.h).
#include "shell/Run_Window.h"

#include <GL/glx.h>

#include <cstring>
#include <unordered_map>

#include "foundation/Support_Console.h"
#include "library/Game_State.h"
#include "graphics/Graphics_Camera.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_Hooks.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_RoomSync.h"
#include "graphics/Graphics_TextureLoader.h"
#include "graphics/Graphics_Window.h"
#include "graphics/ShaderManagerM.h"
#include "graphics/TexturesM.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "shell/IO_Events.h"
#include "shell/IO_Main.h"
#include "shell/Kiln.h"
#include "shell/Run_Frame.h"
#include "shell/Window_Dialog.h"
#include "shell/Window_X11M.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"
#include "world/Option_Main.h"
#include "world/Layer_Scripts.h"
#include "world/Room_Layers.h"
#include "world/World_Step.h"

namespace {

bool s_graphicsHandle = false;

// ---- the world as the input phases see it ---------------------------------------------------

// The instances of the world behind the keyboard and mouse phases. The
// mouse-over word and the update pass of the mouse-enter/leave test live
// beside the instances, by instance id (an instance starts outside).
class WorldEvents final : public IOEventWorld {
public:
    int64_t NextEventPass() override { return int64_t(EventPass_Begin()); }

    // The instances of every object listed for the event, as the world's own
    // event walks take them (the next node read before the visit).
    void ForEachListed(int type, int subtype, void (*visit)(IOInstance, void*), void* context) override
    {
        Object_ForEachListedInstance(type, subtype, [&](CInstance* instance) { visit(instance, context); });
    }
    uint32_t Flags(IOInstance instance) override { return Of(instance)->m_instFlags; }
    int64_t PassStamp(IOInstance instance) override
    {
        const int64_t created = int64_t(Of(instance)->m_creationPass);
        const auto found = side_.find(Of(instance)->i_id);
        return found != side_.end() && found->second.stamp > created ? found->second.stamp : created;
    }
    void SetPassStamp(IOInstance instance, int64_t stamp) override { side_[Of(instance)->i_id].stamp = stamp; }
    uint16_t MouseOver(IOInstance instance) override
    {
        const auto found = side_.find(Of(instance)->i_id);
        return found != side_.end() ? found->second.mouseOver : uint16_t(2);
    }
    void SetMouseOver(IOInstance instance, uint16_t word) override { side_[Of(instance)->i_id].mouseOver = word; }
    bool ContainsPoint(IOInstance instance, int x, int y) override
    {
        return Of(instance)->Collision_Point(true, float(x), float(y));
    }
    void Perform(IOInstance instance, int type, int subtype) override
    {
        PerformInstanceEvent(Of(instance), Of(instance), type, subtype);
    }
    void PointerRoomPosition(int device, int* x, int* y) override
    {
        *x = GR_Window_ViewsMouseX(device);
        *y = GR_Window_ViewsMouseY(device);
    }
    bool NewerFormat() override { return g_WorldLayerModel; }

    void Forget() { side_.clear(); }

private:
    struct Side {
        uint16_t mouseOver = 2;
        int64_t stamp = -1;
    };
    static CInstance* Of(IOInstance instance) { return static_cast<CInstance*>(instance); }
    std::unordered_map<int32_t, Side> side_;
};
WorldEvents s_world;

// ---- hooks ----------------------------------------------------------------------------------

void DrawPhase()
{
    Graphics_SyncRoom();
    DrawRoom();
    // View following and the built-ins of draw events change the graphics
    // record: the world sees them from here on.
    Graphics_SyncRoom();
}

void StepStart()
{
    IO_StartStep();
    OS_ProcessPauseEvent();
    Graphics_SyncRoom();
}

// The window pixels to GUI coordinates: the inverse of the GUI set-up's
// scale and offset of the application-surface rectangle.
const float* GuiMatrix()
{
    static float m[16];
    int aw = 0, ah = 0, l = 0, t = 0, r = 0, b = 0;
    GR_AppSurface_Size(&aw, &ah);
    GR_Window_GetAppSurfaceRect(&l, &t, &r, &b);
    for (int i = 0; i < 16; ++i)
        m[i] = i % 5 == 0 ? 1.0f : 0.0f;
    if (r > l && b > t && aw > 0 && ah > 0) {
        m[0] = float(aw) / float(r - l);
        m[5] = float(ah) / float(b - t);
        m[12] = -float(l) * m[0];
        m[13] = -float(t) * m[5];
    }
    return m;
}

// The room-drawing and camera instances run scripts outside the room's lists.
int ExtraRoots(VXObjectBase** out, int max)
{
    int n = 0;
    CInstance* candidates[] = {g_CM.ScratchInstance(), Layer_ScriptHostIfMade()};
    for (CInstance* c : candidates)
        if (c != nullptr && n < max)
            out[n++] = c;
    return n;
}

void InstallDrawHooks()
{
    RunPhaseHooks& h = g_RunPhaseHooks;
    h.beginFrame = [] { GR_Core_StartFrame(); };
    h.endFrame = [](bool present) { GR_Core_FinishFrame(present); };
    h.graphicsReset = [] {
        if (GR_Device_IsReady())
            GR_Core_Reset();
    };
    h.forceApplyRenderStates = [] {
        if (GR_Device_IsReady())
            g_RenderStateManager.ForceApplyAll();
    };
    // Pending texture loads advance once a drawn frame, before the room draws.
    h.textureLoads = TextureLoadManager_Update;
    h.drawRoom = DrawPhase;
    // The scroll phase after drawing: the views follow their targets on the
    // graphics record, and the world sees the new positions.
    h.viewsFollow = [] {
        Graphics_SyncRoom();
        Room_FollowViews();
        Graphics_SyncRoom();
    };
    // The outside-view test of layered rooms reads the view's camera.
    WorldStepHooks.cameraInverseViewProjection = [](int32_t cameraId, float* matrix) {
        CCamera* camera = g_CM.GetCamera(cameraId);
        if (camera == nullptr)
            return false;
        if (camera->GetViewChanged())
            camera->RebuildFromView();
        std::memcpy(matrix, camera->inverseViewProjection, sizeof camera->inverseViewProjection);
        return true;
    };
    // After each draw event: the lists, and what the event changed of the
    // room (a view drawn next clears with a colour set in the one before).
    g_RoomDrawHooks.activeListUpdate = [] {
        UpdateActiveLists();
        Graphics_SyncRoom();
    };
    g_RoomDrawHooks.sortTiles = Graphics_SortRoomTiles;
    LayerHooks.clampDepth = GR_ClampDepth;
    g_RoomDrawHooks.cursorSprite = [] { return g_GameState.cursorSprite; };
    g_ScriptObjectHooks.currentDrawDepth = [] { return GR_DrawDepth; };
    g_GCHooks.extraRoots = ExtraRoots;
}

void InstallWindowHooks()
{
    g_WindowHooks.cursorHidden = [] { return !Option_Get(OPTION_CURSOR); };
    g_WindowHooks.frameTick = [] {
        if (g_RunFrame.running)
            Run_Frame();
        // The game ended in this tick: the loop ends with it.
        if (!g_RunFrame.running)
            g_WindowRunning = false;
    };
    g_WindowHooks.roomPending = GR_Device_LastFrameRoomPending;
    g_WindowHooks.onResize = [](int width, int height) {
        Display_SetClientSize(width, height);
        GR_Device_SetTargetSizeFromWindow();
        Run_RequestResizePass();
    };
    g_WindowHooks.requestGraphicsReset = [](int, int) { g_RunFrame.graphicsReset = 1; };
    // The splash draws with the fixed pipeline of the window layer: each of
    // its frames starts with no program and no scissor, and ends with the
    // device's record of program, texture stage and states made good again.
    g_WindowHooks.beginFrame = [] {
        if (!GR_Core_StartFrame())
            return;
        GR_Batch_Flush();
        ShaderManager_UseProgram(0);
        g_GL.Disable(GL_SCISSOR_TEST);
    };
    g_WindowHooks.endFrame = [] {
        if (!GR_Device_IsReady())
            return;
        ShaderManager_ResetCache();
        GR_MarkStageDirty(0);
        g_RenderStateManager.ForceApplyAll();
        GR_Core_FinishFrame(true);
    };
    g_GraphicsWindowHooks.graphicsReset = Window_Reset;
    g_GraphicsWindowHooks.enableVSync = [](bool on) { EnableVSync(on ? 1 : 0); };
    g_WindowPointerHooks.rawPointer = [](int device, int* x, int* y) {
        if (device < 0 || device >= kIODevices)
            return false;
        *x = device == 0 ? g_IOState.mouseX : g_IOState.rawMouseX[device];
        *y = device == 0 ? g_IOState.mouseY : g_IOState.rawMouseY[device];
        return true;
    };
    g_WindowPointerHooks.setCaption = Window_SetCaption;
}

void* GLProc(const char* name)
{
    return reinterpret_cast<void*>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
}

} // namespace

bool RunWindow_Open(const RunWindowParams& params)
{
    WindowOpenParams open;
    open.width = params.width;
    open.height = params.height;
    open.flags = params.flags;
    open.title = params.title;
    // The drawn dialogs come with the window; "-noerrors" shows none.
    if (!g_KilnSettings.noErrors)
        XDialog_Install();
    XDialog_SetCaption(params.title);
    if (!TryOpenDisplay(open))
        return false;
    InstallWindowHooks();
    return true;
}

bool RunWindow_IsOpen()
{
    return Window_Exists();
}

bool RunWindow_InitGraphics(uint32_t flags)
{
    InstallDrawHooks();
    if (!Window_Exists())
        return true;
    const WindowSizes& s = g_WindowSizes;
    GR_Core_SetDisplaySize(s.displayWidth, s.displayHeight);
    if (!Graphics_InitDevice(GLProc, s.clientWidth, s.clientHeight, flags))
        return false;
    GR_Window_InitMapping();
    s_graphicsHandle = true;
    return true;
}

void RunWindow_InitInput()
{
    IO_Init();
    s_world.Forget();
    IO_SetEventWorld(&s_world);
    g_RunPhaseHooks.inputStartStep = StepStart;
    g_RunPhaseHooks.keyboard = HandleKeyboard;
    g_RunPhaseHooks.mouse = HandleMouse;
    // The shown virtual keys after each step (drawn once their draw hooks,
    // which come with the overlay, are filled).
    g_RunPhaseHooks.drawVirtualKeys = IO_DrawVirtualKeys;
    g_IOStepHooks.guiMatrix = GuiMatrix;
    // A script error clears the input, so a key that raised it is not seen again.
    g_ScriptErrorHooks.clearInput = IO_Clear;
}

void RunWindow_StartFrame()
{
    GR_Core_StartFrame();
}

void RunWindow_Splash()
{
    if (Window_Exists())
        Window_ShowSplash();
}

void RunWindow_Loop()
{
    if (!Window_Exists()) {
        Run_Loop();
        return;
    }
    g_WindowRunning = g_RunFrame.running;
    Window_RunLoop();
    // The window's close ends the game as game_end does.
    g_RunFrame.running = false;
    if (NewRoomCode == -100 || NewRoomCode == -400)
        NewRoomCode = -1;
}

void RunWindow_EndInput()
{
    IO_SetEventWorld(nullptr);
    s_world.Forget();
    IO_End();
    g_ScriptErrorHooks.clearInput = nullptr;
}

void RunWindow_ShutdownGraphics()
{
    Graphics_ShutdownDevice();
    g_pGraphicsRoom = nullptr;
    Graphics_ForgetRoom();
}

void RunWindow_ReleaseGraphicsHandle()
{
    s_graphicsHandle = false;
}

void RunWindow_Close()
{
    if (Window_Exists() || Window_Display() != nullptr)
        DestroyGLWindow();
}

IOEventWorld* RunWindow_EventWorld()
{
    return &s_world;
}
