// Every hook table of the runner, member by member (see Kiln_Hooks.h).
//
// One row per member: whether the start-up filled it is read from the live
// table. A table that gains a member without a row here stops the build (the
// size checks below), so no hook can be left out of the report.
#include "shell/Kiln_Hooks.h"

#include <cstdio>
#include <cstdlib>

#include "assets/Particle_Main.h"
#include "assets/Sprite_Class.h"
#include "containers/Async_Events.h"
#include "containers/Buffer_Main.h"
#include "containers/Buffer_Table.h"
#include "containers/DS_Builtins.h"
#include "foundation/Http_RequestContext.h"
#include "foundation/Platform_ServicesM.h"
#include "foundation/Support_Console.h"
#include "graphics/Function_Graphics.h"
#include "graphics/Graphics_Hooks.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_TextureQuads.h"
#include "graphics/Graphics_Window.h"
#include "library/Function_Game.h"
#include "library/Function_Platform.h"
#include "net/Debug_NetworkInterface.h"
#include "library/Game_SaveLoad.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_GCThread.h"
#include "script/Code_Object.h"
#include "script/Function_Value.h"
#include "script/JS_Object.h"
#include "sequence/Asset_Lookup.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/TimeLine.h"
#include "shell/IO_Events.h"
#include "shell/IO_Main.h"
#include "shell/InputQuery.h"
#include "shell/Kiln.h"
#include "shell/Run_Frame.h"
#include "shell/Window_X11M.h"
#include "vm/Code_Function.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableAccess.h"
#include "vm/Extension_Seams.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Instruction.h"
#include "world/Collision_Tree.h"
#include "world/Command_Main.h"
#include "world/Motion_Seams.h"
#include "world/Option_Main.h"
#include "world/Room_Layers.h"
#include "world/Room_Seams.h"
#include "world/World_Seams.h"
#include "world/World_Step.h"

namespace {

// Each check fixes a table's size at a count of pointer-sized slots, and that count equals the
// number of rows the table gets in kHookRows below. Here 5 slots match the five g_GameSaveHooks
// rows, saveInput through setDrawEnabled; on a 64-bit build that is 40 bytes. A sixth function
// pointer makes the size 48 and this assert fails, so the count and the rows have to be raised
// together. Because the unit is sizeof(void*), the same numbers hold on any pointer width as long
// as each member is one pointer wide.
static_assert(sizeof(GameSaveHooksT) == 5 * sizeof(void*), "GameSaveHooksT changed: list its members below");
// Three slots for the three g_ArrayHooks rows: compareValues, comparisonEpsilon and
// objectPrototype.
static_assert(sizeof(ArrayHooks) == 3 * sizeof(void*), "ArrayHooks changed: list its members below");
static_assert(sizeof(AssetLookupHooksT) == 4 * sizeof(void*), "AssetLookupHooksT changed: list its members below");
static_assert(sizeof(AsyncHooksT) == 2 * sizeof(void*), "AsyncHooksT changed: list its members below");
static_assert(sizeof(BufferSurfaceHooks) == 4 * sizeof(void*), "BufferSurfaceHooks changed: list its members below");
// A single-slot table, so any added member fails the check at once; its one row is
// g_BufferVertexHooks.get.
static_assert(sizeof(BufferVertexHooks) == 1 * sizeof(void*), "BufferVertexHooks changed: list its members below");
static_assert(sizeof(BuiltinRowHooks) == 3 * sizeof(void*), "BuiltinRowHooks changed: list its members below");
static_assert(sizeof(BuiltinVariableAccessHooks) == 3 * sizeof(void*), "BuiltinVariableAccessHooks changed: list its members below");
static_assert(sizeof(BuiltinVariableHooks) == 4 * sizeof(void*), "BuiltinVariableHooks changed: list its members below");
static_assert(sizeof(GCHooks) == 4 * sizeof(void*), "GCHooks changed: list its members below");
// Nine slots: computeBoundingBox, the five collision queries (instance, point, rectangle, ellipse,
// line), setPosition, updatePath and maskFrames give 1 + 5 + 3 = 9 CollisionShapeHooks rows.
static_assert(sizeof(CollisionShapeHooksT) == 9 * sizeof(void*), "CollisionShapeHooksT changed: list its members below");
static_assert(sizeof(CollisionTreeHooksT) == 3 * sizeof(void*), "CollisionTreeHooksT changed: list its members below");
// Eleven slots: three creation hooks, roomExists, the four room-order hooks (first, last,
// previous, next), currentRoomIndex, runGameEndCode and debuggerRestarting make 3 + 1 + 4 + 3 = 11
// rows.
static_assert(sizeof(CommandRoomHooksT) == 11 * sizeof(void*), "CommandRoomHooksT changed: list its members below");
static_assert(sizeof(GCThreadHooks) == 1 * sizeof(void*), "GCThreadHooks changed: list its members below");
static_assert(sizeof(DebugGameHooks) == 4 * sizeof(void*), "DebugGameHooks changed: list its members below");
static_assert(sizeof(DrawHooksT) == 5 * sizeof(void*), "DrawHooksT changed: list its members below");
static_assert(sizeof(DsGridHooksT) == 2 * sizeof(void*), "DsGridHooksT changed: list its members below");
// Nineteen slots, the largest container table: dsMutex and five map hooks, six list hooks, then
// bufferMutex and six buffer hooks, 1 + 5 + 6 + 1 + 6 = 19 rows.
static_assert(sizeof(ExtensionContainerHooks) == 19 * sizeof(void*), "ExtensionContainerHooks changed: list its members below");
static_assert(sizeof(ExtensionShellHooks) == 5 * sizeof(void*), "ExtensionShellHooks changed: list its members below");
static_assert(sizeof(ExtensionWorldHooks) == 3 * sizeof(void*), "ExtensionWorldHooks changed: list its members below");
static_assert(sizeof(FunctionLookupHooks) == 3 * sizeof(void*), "FunctionLookupHooks changed: list its members below");
static_assert(sizeof(HttpRequestHooksT) == 3 * sizeof(void*), "HttpRequestHooksT changed: list its members below");
// Eleven slots: spriteChanged, the two physics-body hooks, copySkeleton and freeSkeleton, then six
// skeleton queries, 1 + 2 + 2 + 6 = 11 InstanceHooks rows.
static_assert(sizeof(InstanceHooksT) == 11 * sizeof(void*), "InstanceHooksT changed: list its members below");
static_assert(sizeof(IOMouseHooks) == 3 * sizeof(void*), "IOMouseHooks changed: list its members below");
// Seven slots: gamepadUpdate, the two raw-playback hooks, replayStep, the two raw-recording hooks
// and guiMatrix.
static_assert(sizeof(IOStepHooks) == 7 * sizeof(void*), "IOStepHooks changed: list its members below");
static_assert(sizeof(IOVirtualKeyDrawHooks) == 4 * sizeof(void*), "IOVirtualKeyDrawHooks changed: list its members below");
static_assert(sizeof(JSObjectHooks) == 7 * sizeof(void*), "JSObjectHooks changed: list its members below");
// KilnDebugServerHooks is declared in Kiln.h with exactly two function pointers, open and close,
// each defaulting to nullptr. So the count is 2, and both rows report empty until something stores
// a server in g_KilnDebugServer.
static_assert(sizeof(KilnDebugServerHooks) == 2 * sizeof(void*), "KilnDebugServerHooks changed: list its members below");
static_assert(sizeof(LayerHooksT) == 9 * sizeof(void*), "LayerHooksT changed: list its members below");
static_assert(sizeof(LibraryDebuggerHooks) == 3 * sizeof(void*), "LibraryDebuggerHooks changed: list its members below");
static_assert(sizeof(LibraryShellHooks) == 5 * sizeof(void*), "LibraryShellHooks changed: list its members below");
static_assert(sizeof(LibraryPlatformHooksT) == 1 * sizeof(void*), "LibraryPlatformHooksT changed: list its members below");
static_assert(sizeof(InputQueryHooksT) == 4 * sizeof(void*), "InputQueryHooksT changed: list its members below");
// Nine slots: six script hooks (count, at, name, code index, find by function, statics), two
// built-in hooks (count, at) and methodToString.
static_assert(sizeof(MethodHooks) == 9 * sizeof(void*), "MethodHooks changed: list its members below");
static_assert(sizeof(MotionFreeHooksT) == 3 * sizeof(void*), "MotionFreeHooksT changed: list its members below");
static_assert(sizeof(OptionHooksT) == 3 * sizeof(void*), "OptionHooksT changed: list its members below");
static_assert(sizeof(ParticleHooksT) == 2 * sizeof(void*), "ParticleHooksT changed: list its members below");
static_assert(sizeof(PhysicsHooksT) == 9 * sizeof(void*), "PhysicsHooksT changed: list its members below");
// Sixteen slots: ten display, pointer, cursor, vsync, surface and GL-string rows, then
// dsMapCreate, dsMapAddString, the two mutex hooks, initFromFileList and callFunction, 10 + 6 =
// 16.
static_assert(sizeof(PlatformHooksT) == 16 * sizeof(void*), "PlatformHooksT changed: list its members below");
static_assert(sizeof(GraphicsOverlayHooks) == 5 * sizeof(void*), "GraphicsOverlayHooks changed: list its members below");
// Twenty slots, matching the twenty g_GraphicsShellHooks rows from displayWidth through
// setMousePosition.
static_assert(sizeof(GraphicsShellHooks) == 20 * sizeof(void*), "GraphicsShellHooks changed: list its members below");
static_assert(sizeof(GraphicsWindowHooks) == 2 * sizeof(void*), "GraphicsWindowHooks changed: list its members below");
static_assert(sizeof(RoomBackgroundHooksT) == 1 * sizeof(void*), "RoomBackgroundHooksT changed: list its members below");
static_assert(sizeof(RoomPhysicsHooksT) == 1 * sizeof(void*), "RoomPhysicsHooksT changed: list its members below");
static_assert(sizeof(RoomCollisionHooksT) == 3 * sizeof(void*), "RoomCollisionHooksT changed: list its members below");
// Sixteen slots, one per g_RoomDrawHooks row from drawElement to drawCursor.
static_assert(sizeof(RoomDrawHooks) == 16 * sizeof(void*), "RoomDrawHooks changed: list its members below");
static_assert(sizeof(RoomGeometryHooksT) == 1 * sizeof(void*), "RoomGeometryHooksT changed: list its members below");
static_assert(sizeof(RoomSequenceHooksT) == 1 * sizeof(void*), "RoomSequenceHooksT changed: list its members below");
static_assert(sizeof(RoomShellHooksT) == 6 * sizeof(void*), "RoomShellHooksT changed: list its members below");
// These two checks come in the opposite order to their rows below, where the camera rows come
// first. Only the row order shapes what a visitor or the report sees.
static_assert(sizeof(RoomCameraHooksT) == 5 * sizeof(void*), "RoomCameraHooksT changed: list its members below");
// The largest table at 39 slots, one per g_RunPhaseHooks row from beginFrame to collect. Any phase
// added to that table needs its own row here before the build passes.
static_assert(sizeof(RunPhaseHooks) == 39 * sizeof(void*), "RunPhaseHooks changed: list its members below");
// Fourteen slots, matching the fourteen g_ScriptErrorHooks rows from codeTablesReady through
// debuggerPauseOnError.
static_assert(sizeof(ScriptErrorHooks) == 14 * sizeof(void*), "ScriptErrorHooks changed: list its members below");
static_assert(sizeof(ScriptHooks) == 5 * sizeof(void*), "ScriptHooks changed: list its members below");
// Sixteen slots: twelve member, call, method and native-property hooks, then gameRunning,
// instanceDepth, currentDrawDepth and instanceRootRemoved, 12 + 4 = 16.
static_assert(sizeof(ScriptObjectHooks) == 16 * sizeof(void*), "ScriptObjectHooks changed: list its members below");
// Eleven slots: the emitter create and free hooks, the five playback controls (play, stop, pause,
// resume, isPaused), setTrackPosition and three emitter setters, 2 + 5 + 1 + 3 = 11.
static_assert(sizeof(SequenceAudioT) == 11 * sizeof(void*), "SequenceAudioT changed: list its members below");
static_assert(sizeof(SpriteHooksT) == 1 * sizeof(void*), "SpriteHooksT changed: list its members below");
static_assert(sizeof(SpriteSequenceHooksT) == 3 * sizeof(void*), "SpriteSequenceHooksT changed: list its members below");
static_assert(sizeof(TextureQuadHooks) == 5 * sizeof(void*), "TextureQuadHooks changed: list its members below");
static_assert(sizeof(TimelineEventHooksT) == 3 * sizeof(void*), "TimelineEventHooksT changed: list its members below");
static_assert(sizeof(TimelineHooksT) == 1 * sizeof(void*), "TimelineHooksT changed: list its members below");
// Eleven slots. Two of its members, findMemberId and getOrAddMemberId, share names with members of
// g_ScriptObjectHooks. Their rows stay apart in the report because each name carries its table.
static_assert(sizeof(ValueBuiltinHooks) == 11 * sizeof(void*), "ValueBuiltinHooks changed: list its members below");
static_assert(sizeof(VariableInstanceHooks) == 7 * sizeof(void*), "VariableInstanceHooks changed: list its members below");
static_assert(sizeof(VMCallHooks) == 5 * sizeof(void*), "VMCallHooks changed: list its members below");
static_assert(sizeof(VMListingHooks) == 4 * sizeof(void*), "VMListingHooks changed: list its members below");
// Three slots; the matching rows are the profiler's begin, end and setPaused.
static_assert(sizeof(VMProfilerHooks) == 3 * sizeof(void*), "VMProfilerHooks changed: list its members below");
// Nine slots, from throwReferenceError to pushVariable. The first of them shares its member name
// with a g_JSObjectHooks row, and the table prefix keeps the two apart.
static_assert(sizeof(VMHooks) == 9 * sizeof(void*), "VMHooks changed: list its members below");
static_assert(sizeof(WindowHooks) == 7 * sizeof(void*), "WindowHooks changed: list its members below");
static_assert(sizeof(WindowPointerHooks) == 2 * sizeof(void*), "WindowPointerHooks changed: list its members below");
static_assert(sizeof(WorldStepHooksT) == 4 * sizeof(void*), "WorldStepHooksT changed: list its members below");
// The last check; its four rows are the dialog hooks system, caption, messageBox and errorBox.
static_assert(sizeof(X11DialogHooksT) == 4 * sizeof(void*), "X11DialogHooksT changed: list its members below");

// Builds one row. #table "." #member stringizes both names, and adjacent literals join, so
// KILN_HOOK(g_KilnDebugServer, open) names itself "g_KilnDebugServer.open". The lambda captures
// nothing because it names a global, so it converts to the plain function pointer HookRow::empty
// needs. It reads the member when called, not when the array is built, so the answer reflects
// whatever start-up has stored by then. The member must be comparable with nullptr.
#define KILN_HOOK(table, member) {#table "." #member, [] { return table.member == nullptr; }}

// Pairs a hook's printable name with a probe of its current value. Neither field owns anything.
struct HookRow {
    // Points to the string literal made by KILN_HOOK, so it lives for the whole process and a
    // visitor may keep it.
    const char* name;
    // True while the member is still nullptr at the moment of the call; calling it again later can
    // give a different answer.
    bool (*empty)();
};

// Constant and internal to this unit. Its row order is the order every visit and every report line
// follows, so related hooks stay grouped by table.
const HookRow kHookRows[] = {
    KILN_HOOK(g_GameSaveHooks, saveInput),
    KILN_HOOK(g_GameSaveHooks, checkInput),
    KILN_HOOK(g_GameSaveHooks, loadInput),
    KILN_HOOK(g_GameSaveHooks, drawEnabled),
    KILN_HOOK(g_GameSaveHooks, setDrawEnabled),
    KILN_HOOK(g_ArrayHooks, compareValues),
    KILN_HOOK(g_ArrayHooks, comparisonEpsilon),
    KILN_HOOK(g_ArrayHooks, objectPrototype),
    KILN_HOOK(AssetLookupHooks, findRoom),
    KILN_HOOK(AssetLookupHooks, roomName),
    KILN_HOOK(AssetLookupHooks, findSound),
    KILN_HOOK(AssetLookupHooks, soundName),
    KILN_HOOK(g_AsyncHooks, sequenceElements),
    KILN_HOOK(g_AsyncHooks, instances),
    KILN_HOOK(g_BufferSurfaceHooks, exists),
    KILN_HOOK(g_BufferSurfaceHooks, size),
    KILN_HOOK(g_BufferSurfaceHooks, readPixels),
    KILN_HOOK(g_BufferSurfaceHooks, writePixels),
    KILN_HOOK(g_BufferVertexHooks, get),
    KILN_HOOK(g_BuiltinRowHooks, asyncLoadMap),
    KILN_HOOK(g_BuiltinRowHooks, eventDataMap),
    KILN_HOOK(g_BuiltinRowHooks, gameSpeedClock),
    KILN_HOOK(g_BuiltinVariableAccessHooks, get),
    KILN_HOOK(g_BuiltinVariableAccessHooks, hasSetter),
    KILN_HOOK(g_BuiltinVariableAccessHooks, set),
    KILN_HOOK(g_BuiltinVariableHooks, find),
    KILN_HOOK(g_BuiltinVariableHooks, name),
    KILN_HOOK(g_BuiltinVariableHooks, rowCount),
    KILN_HOOK(g_BuiltinVariableHooks, instanceCount),
    KILN_HOOK(g_GCHooks, headless),
    KILN_HOOK(g_GCHooks, extraRoots),
    KILN_HOOK(g_GCHooks, releaseGlobalRoots),
    KILN_HOOK(g_GCHooks, greyInterpreterRoots),
    KILN_HOOK(CollisionShapeHooks, computeBoundingBox),
    KILN_HOOK(CollisionShapeHooks, collisionInstance),
    KILN_HOOK(CollisionShapeHooks, collisionPoint),
    KILN_HOOK(CollisionShapeHooks, collisionRectangle),
    KILN_HOOK(CollisionShapeHooks, collisionEllipse),
    KILN_HOOK(CollisionShapeHooks, collisionLine),
    KILN_HOOK(CollisionShapeHooks, setPosition),
    KILN_HOOK(CollisionShapeHooks, updatePath),
    KILN_HOOK(CollisionShapeHooks, maskFrames),
    KILN_HOOK(CollisionTreeHooks, markDirty),
    KILN_HOOK(CollisionTreeHooks, remove),
    KILN_HOOK(CollisionTreeHooks, updateEntry),
    KILN_HOOK(CommandRoomHooks, createAtDepth),
    KILN_HOOK(CommandRoomHooks, createOnLayer),
    KILN_HOOK(CommandRoomHooks, createOnLayerName),
    KILN_HOOK(CommandRoomHooks, roomExists),
    KILN_HOOK(CommandRoomHooks, roomFirst),
    KILN_HOOK(CommandRoomHooks, roomLast),
    KILN_HOOK(CommandRoomHooks, roomPrevious),
    KILN_HOOK(CommandRoomHooks, roomNext),
    KILN_HOOK(CommandRoomHooks, currentRoomIndex),
    KILN_HOOK(CommandRoomHooks, runGameEndCode),
    KILN_HOOK(CommandRoomHooks, debuggerRestarting),
    KILN_HOOK(g_GCThreadHooks, framesPerSecond),
    KILN_HOOK(g_DebugGameHooks, realFps),
    KILN_HOOK(g_DebugGameHooks, fps),
    KILN_HOOK(g_DebugGameHooks, companion),
    KILN_HOOK(g_DebugGameHooks, instanceNames),
    KILN_HOOK(DrawHooks, lineStrip),
    KILN_HOOK(DrawHooks, rectangleColour),
    KILN_HOOK(DrawHooks, colour),
    KILN_HOOK(DrawHooks, alpha),
    KILN_HOOK(DrawHooks, depth),
    KILN_HOOK(DsGridHooks, size),
    KILN_HOOK(DsGridHooks, setCell),
    KILN_HOOK(g_ExtensionContainerHooks, dsMutex),
    KILN_HOOK(g_ExtensionContainerHooks, mapCreate),
    KILN_HOOK(g_ExtensionContainerHooks, mapExists),
    KILN_HOOK(g_ExtensionContainerHooks, mapSet),
    KILN_HOOK(g_ExtensionContainerHooks, mapClear),
    KILN_HOOK(g_ExtensionContainerHooks, mapDestroy),
    KILN_HOOK(g_ExtensionContainerHooks, listCreate),
    KILN_HOOK(g_ExtensionContainerHooks, listExists),
    KILN_HOOK(g_ExtensionContainerHooks, listSize),
    KILN_HOOK(g_ExtensionContainerHooks, listAppend),
    KILN_HOOK(g_ExtensionContainerHooks, listMark),
    KILN_HOOK(g_ExtensionContainerHooks, listClear),
    KILN_HOOK(g_ExtensionContainerHooks, bufferMutex),
    KILN_HOOK(g_ExtensionContainerHooks, bufferCreate),
    KILN_HOOK(g_ExtensionContainerHooks, bufferGet),
    KILN_HOOK(g_ExtensionContainerHooks, bufferData),
    KILN_HOOK(g_ExtensionContainerHooks, bufferUsed),
    KILN_HOOK(g_ExtensionContainerHooks, bufferPosition),
    KILN_HOOK(g_ExtensionContainerHooks, bufferWrite),
    KILN_HOOK(g_ExtensionShellHooks, postAsyncEvent),
    KILN_HOOK(g_ExtensionShellHooks, nextRequestId),
    KILN_HOOK(g_ExtensionShellHooks, spriteAddEmpty),
    KILN_HOOK(g_ExtensionShellHooks, spriteRequestCompletion),
    KILN_HOOK(g_ExtensionShellHooks, spriteRequestCleanup),
    KILN_HOOK(g_ExtensionWorldHooks, createHiddenInstance),
    KILN_HOOK(g_ExtensionWorldHooks, createTemporaryInstance),
    KILN_HOOK(g_ExtensionWorldHooks, destroyInstance),
    KILN_HOOK(g_FunctionLookupHooks, findScriptIndex),
    KILN_HOOK(g_FunctionLookupHooks, findExtensionFunctionId),
    KILN_HOOK(g_FunctionLookupHooks, extensionArgCount),
    KILN_HOOK(g_HttpRequestHooks, createHeaderMap),
    KILN_HOOK(g_HttpRequestHooks, destroyHeaderMap),
    KILN_HOOK(g_HttpRequestHooks, parseResponseHeaders),
    KILN_HOOK(InstanceHooks, spriteChanged),
    KILN_HOOK(InstanceHooks, destroyPhysicsBody),
    KILN_HOOK(InstanceHooks, createPhysicsBody),
    KILN_HOOK(InstanceHooks, copySkeleton),
    KILN_HOOK(InstanceHooks, freeSkeleton),
    KILN_HOOK(InstanceHooks, skeletonBox),
    KILN_HOOK(InstanceHooks, skeletonPoint),
    KILN_HOOK(InstanceHooks, skeletonLine),
    KILN_HOOK(InstanceHooks, skeletonRectangle),
    KILN_HOOK(InstanceHooks, skeletonInstance),
    KILN_HOOK(InstanceHooks, skeletonEllipse),
    KILN_HOOK(g_IOMouseHooks, profileBegin),
    KILN_HOOK(g_IOMouseHooks, profileEnd),
    KILN_HOOK(g_IOMouseHooks, gestures),
    KILN_HOOK(g_IOStepHooks, gamepadUpdate),
    KILN_HOOK(g_IOStepHooks, rawPlaybackActive),
    KILN_HOOK(g_IOStepHooks, rawPlaybackRead),
    KILN_HOOK(g_IOStepHooks, replayStep),
    KILN_HOOK(g_IOStepHooks, rawRecordingActive),
    KILN_HOOK(g_IOStepHooks, rawRecordWrite),
    KILN_HOOK(g_IOStepHooks, guiMatrix),
    KILN_HOOK(g_IOVirtualKeyDrawHooks, begin2D),
    KILN_HOOK(g_IOVirtualKeyDrawHooks, emit),
    KILN_HOOK(g_IOVirtualKeyDrawHooks, end2D),
    KILN_HOOK(g_IOVirtualKeyDrawHooks, sizes),
    KILN_HOOK(g_JSObjectHooks, throwReferenceError),
    KILN_HOOK(g_JSObjectHooks, scriptNameOfIndex),
    KILN_HOOK(g_JSObjectHooks, scriptName),
    KILN_HOOK(g_JSObjectHooks, exceptionPending),
    KILN_HOOK(g_JSObjectHooks, memberName),
    KILN_HOOK(g_JSObjectHooks, scriptStatics),
    KILN_HOOK(g_JSObjectHooks, valueToJson),
    KILN_HOOK(g_KilnDebugServer, open),
    KILN_HOOK(g_KilnDebugServer, close),
    KILN_HOOK(LayerHooks, destroyInstances),
    KILN_HOOK(LayerHooks, newSequenceInstance),
    KILN_HOOK(LayerHooks, freeSequenceInstance),
    KILN_HOOK(LayerHooks, sequenceObjectEvent),
    KILN_HOOK(LayerHooks, clampDepth),
    KILN_HOOK(LayerHooks, spritePlayback),
    KILN_HOOK(LayerHooks, sequenceSpriteStep),
    KILN_HOOK(LayerHooks, tileSetAnimation),
    KILN_HOOK(LayerHooks, isEffectInstance),
    KILN_HOOK(g_LibraryDebuggerHooks, connected),
    KILN_HOOK(g_LibraryDebuggerHooks, addMessage),
    KILN_HOOK(g_LibraryDebuggerHooks, notify),
    KILN_HOOK(g_LibraryShellHooks, gameSpeed),
    KILN_HOOK(g_LibraryShellHooks, overlayFlags),
    KILN_HOOK(g_LibraryShellHooks, externalCallsAllowed),
    KILN_HOOK(g_LibraryShellHooks, externalCallsOff),
    KILN_HOOK(g_LibraryShellHooks, debuggerOff),
    KILN_HOOK(g_LibraryPlatformHooks, platform),
    KILN_HOOK(g_InputQueryHooks, showInput),
    KILN_HOOK(g_InputQueryHooks, showQuestion),
    KILN_HOOK(g_InputQueryHooks, showMessage),
    KILN_HOOK(g_InputQueryHooks, showLogin),
    KILN_HOOK(g_MethodHooks, scriptCount),
    KILN_HOOK(g_MethodHooks, scriptAt),
    KILN_HOOK(g_MethodHooks, scriptName),
    KILN_HOOK(g_MethodHooks, scriptCodeIndex),
    KILN_HOOK(g_MethodHooks, findScriptByFunction),
    KILN_HOOK(g_MethodHooks, scriptStatics),
    KILN_HOOK(g_MethodHooks, builtinCount),
    KILN_HOOK(g_MethodHooks, builtinAt),
    KILN_HOOK(g_MethodHooks, methodToString),
    KILN_HOOK(MotionFreeHooks, placeEmpty),
    KILN_HOOK(MotionFreeHooks, placeFree),
    KILN_HOOK(MotionFreeHooks, placeMeeting),
    KILN_HOOK(OptionHooks, setWindowColour),
    KILN_HOOK(OptionHooks, setSleepMargin),
    KILN_HOOK(OptionHooks, setDrawColour),
    KILN_HOOK(ParticleHooks, gameSpeed),
    KILN_HOOK(ParticleHooks, measuredFps),
    KILN_HOOK(PhysicsHooks, roomWorld),
    KILN_HOOK(PhysicsHooks, fixtureCreate),
    KILN_HOOK(PhysicsHooks, fixtureDelete),
    KILN_HOOK(PhysicsHooks, setPolygonShape),
    KILN_HOOK(PhysicsHooks, addPoint),
    KILN_HOOK(PhysicsHooks, setCircleShape),
    KILN_HOOK(PhysicsHooks, setSettings),
    KILN_HOOK(PhysicsHooks, bindFixture),
    KILN_HOOK(PhysicsHooks, destroyBody),
    KILN_HOOK(g_PlatformHooks, queryScreenSize),
    KILN_HOOK(g_PlatformHooks, queryPointer),
    KILN_HOOK(g_PlatformHooks, warpPointer),
    KILN_HOOK(g_PlatformHooks, createBlankCursor),
    KILN_HOOK(g_PlatformHooks, freeBlankCursor),
    KILN_HOOK(g_PlatformHooks, applyDisplayMode),
    KILN_HOOK(g_PlatformHooks, enableVSync),
    KILN_HOOK(g_PlatformHooks, createScreenSurface),
    KILN_HOOK(g_PlatformHooks, releaseScreenSurface),
    KILN_HOOK(g_PlatformHooks, glString),
    KILN_HOOK(g_PlatformHooks, dsMapCreate),
    KILN_HOOK(g_PlatformHooks, dsMapAddString),
    KILN_HOOK(g_PlatformHooks, dsMutexLock),
    KILN_HOOK(g_PlatformHooks, dsMutexUnlock),
    KILN_HOOK(g_PlatformHooks, initFromFileList),
    KILN_HOOK(g_PlatformHooks, callFunction),
    KILN_HOOK(g_GraphicsOverlayHooks, init),
    KILN_HOOK(g_GraphicsOverlayHooks, beginFrame),
    KILN_HOOK(g_GraphicsOverlayHooks, endFrame),
    KILN_HOOK(g_GraphicsOverlayHooks, barBegin),
    KILN_HOOK(g_GraphicsOverlayHooks, barEnd),
    KILN_HOOK(g_GraphicsShellHooks, displayWidth),
    KILN_HOOK(g_GraphicsShellHooks, displayHeight),
    KILN_HOOK(g_GraphicsShellHooks, displayMouseX),
    KILN_HOOK(g_GraphicsShellHooks, displayMouseY),
    KILN_HOOK(g_GraphicsShellHooks, displaySetMouse),
    KILN_HOOK(g_GraphicsShellHooks, setVSync),
    KILN_HOOK(g_GraphicsShellHooks, requestGraphicsReset),
    KILN_HOOK(g_GraphicsShellHooks, setDrawEnabled),
    KILN_HOOK(g_GraphicsShellHooks, sleepMargin),
    KILN_HOOK(g_GraphicsShellHooks, setSleepMargin),
    KILN_HOOK(g_GraphicsShellHooks, setFullscreen),
    KILN_HOOK(g_GraphicsShellHooks, fullscreen),
    KILN_HOOK(g_GraphicsShellHooks, setCursor),
    KILN_HOOK(g_GraphicsShellHooks, cursor),
    KILN_HOOK(g_GraphicsShellHooks, setPosition),
    KILN_HOOK(g_GraphicsShellHooks, setSize),
    KILN_HOOK(g_GraphicsShellHooks, centre),
    KILN_HOOK(g_GraphicsShellHooks, x),
    KILN_HOOK(g_GraphicsShellHooks, y),
    KILN_HOOK(g_GraphicsShellHooks, setMousePosition),
    KILN_HOOK(g_GraphicsWindowHooks, graphicsReset),
    KILN_HOOK(g_GraphicsWindowHooks, enableVSync),
    KILN_HOOK(RoomBackgroundHooks, size),
    KILN_HOOK(RoomPhysicsHooks, make),
    KILN_HOOK(RoomCollisionHooks, insert),
    KILN_HOOK(RoomCollisionHooks, destroy),
    KILN_HOOK(RoomCollisionHooks, rebuild),
    KILN_HOOK(g_RoomDrawHooks, drawElement),
    KILN_HOOK(g_RoomDrawHooks, drawInstanceSprite),
    KILN_HOOK(g_RoomDrawHooks, shaderSet),
    KILN_HOOK(g_RoomDrawHooks, shaderReset),
    KILN_HOOK(g_RoomDrawHooks, effectMethod),
    KILN_HOOK(g_RoomDrawHooks, surfaceStackDepth),
    KILN_HOOK(g_RoomDrawHooks, surfaceResetTarget),
    KILN_HOOK(g_RoomDrawHooks, activeListUpdate),
    KILN_HOOK(g_RoomDrawHooks, sortTiles),
    KILN_HOOK(g_RoomDrawHooks, drawBackground),
    KILN_HOOK(g_RoomDrawHooks, drawTile),
    KILN_HOOK(g_RoomDrawHooks, particleDepthBelow),
    KILN_HOOK(g_RoomDrawHooks, particleDrawAtDepth),
    KILN_HOOK(g_RoomDrawHooks, drawParticleSystem),
    KILN_HOOK(g_RoomDrawHooks, cursorSprite),
    KILN_HOOK(g_RoomDrawHooks, drawCursor),
    KILN_HOOK(RoomGeometryHooks, computeBoundingBox),
    KILN_HOOK(RoomSequenceHooks, load),
    KILN_HOOK(RoomCameraHooks, create),
    KILN_HOOK(RoomCameraHooks, clone),
    KILN_HOOK(RoomCameraHooks, destroy),
    KILN_HOOK(RoomCameraHooks, setStartIndex),
    KILN_HOOK(RoomCameraHooks, freeAll),
    KILN_HOOK(RoomShellHooks, updateActiveLists),
    KILN_HOOK(RoomShellHooks, layerEffectsRoomStart),
    KILN_HOOK(RoomShellHooks, layerEffectsRoomEnd),
    KILN_HOOK(RoomShellHooks, particleEffectsClear),
    KILN_HOOK(RoomShellHooks, particlesRoomStart),
    KILN_HOOK(RoomShellHooks, particlesRoomEnd),
    KILN_HOOK(g_RunPhaseHooks, beginFrame),
    KILN_HOOK(g_RunPhaseHooks, endFrame),
    KILN_HOOK(g_RunPhaseHooks, graphicsReset),
    KILN_HOOK(g_RunPhaseHooks, audioTick),
    KILN_HOOK(g_RunPhaseHooks, debugTick),
    KILN_HOOK(g_RunPhaseHooks, drawVirtualKeys),
    KILN_HOOK(g_RunPhaseHooks, timeSourceRoots),
    KILN_HOOK(g_RunPhaseHooks, switchRoom),
    KILN_HOOK(g_RunPhaseHooks, gameRestart),
    KILN_HOOK(g_RunPhaseHooks, loadPendingSave),
    KILN_HOOK(g_RunPhaseHooks, forceApplyRenderStates),
    KILN_HOOK(g_RunPhaseHooks, applyQueuedLoad),
    KILN_HOOK(g_RunPhaseHooks, inputStartStep),
    KILN_HOOK(g_RunPhaseHooks, roomLayerStep),
    KILN_HOOK(g_RunPhaseHooks, sequenceObjects),
    KILN_HOOK(g_RunPhaseHooks, networkTick),
    KILN_HOOK(g_RunPhaseHooks, keyboard),
    KILN_HOOK(g_RunPhaseHooks, mouse),
    KILN_HOOK(g_RunPhaseHooks, layerEffectsAndSequences),
    KILN_HOOK(g_RunPhaseHooks, sequenceQueuedEvents),
    KILN_HOOK(g_RunPhaseHooks, physicsStep),
    KILN_HOOK(g_RunPhaseHooks, applyFrictionGravity),
    KILN_HOOK(g_RunPhaseHooks, updatePath),
    KILN_HOOK(g_RunPhaseHooks, setPosition),
    KILN_HOOK(g_RunPhaseHooks, async),
    KILN_HOOK(g_RunPhaseHooks, collision),
    KILN_HOOK(g_RunPhaseHooks, particles),
    KILN_HOOK(g_RunPhaseHooks, imageNumber),
    KILN_HOOK(g_RunPhaseHooks, spritePlayback),
    KILN_HOOK(g_RunPhaseHooks, sequenceAnimation),
    KILN_HOOK(g_RunPhaseHooks, textureLoads),
    KILN_HOOK(g_RunPhaseHooks, removeMarkedInstances),
    KILN_HOOK(g_RunPhaseHooks, drawRoom),
    KILN_HOOK(g_RunPhaseHooks, viewsFollow),
    KILN_HOOK(g_RunPhaseHooks, applyActivationChanges),
    KILN_HOOK(g_RunPhaseHooks, particleSystemMoves),
    KILN_HOOK(g_RunPhaseHooks, audioUpdate),
    KILN_HOOK(g_RunPhaseHooks, layerDepthChange),
    KILN_HOOK(g_RunPhaseHooks, collect),
    KILN_HOOK(g_ScriptErrorHooks, codeTablesReady),
    KILN_HOOK(g_ScriptErrorHooks, callSites),
    KILN_HOOK(g_ScriptErrorHooks, callDepthTotal),
    KILN_HOOK(g_ScriptErrorHooks, runSelfOther),
    KILN_HOOK(g_ScriptErrorHooks, endRun),
    KILN_HOOK(g_ScriptErrorHooks, eventContext),
    KILN_HOOK(g_ScriptErrorHooks, allErrorsFatal),
    KILN_HOOK(g_ScriptErrorHooks, dialogsAllowed),
    KILN_HOOK(g_ScriptErrorHooks, beforeDialog),
    KILN_HOOK(g_ScriptErrorHooks, clearInput),
    KILN_HOOK(g_ScriptErrorHooks, quitGame),
    KILN_HOOK(g_ScriptErrorHooks, exitProcess),
    KILN_HOOK(g_ScriptErrorHooks, debuggerConnected),
    KILN_HOOK(g_ScriptErrorHooks, debuggerPauseOnError),
    KILN_HOOK(g_ScriptHooks, globalScripts),
    KILN_HOOK(g_ScriptHooks, newRoomCode),
    KILN_HOOK(g_ScriptHooks, debuggerWaiting),
    KILN_HOOK(g_ScriptHooks, debuggerPoll),
    KILN_HOOK(g_ScriptHooks, findAssetByName),
    KILN_HOOK(g_ScriptObjectHooks, findMemberId),
    KILN_HOOK(g_ScriptObjectHooks, getOrAddMemberId),
    KILN_HOOK(g_ScriptObjectHooks, jsGet),
    KILN_HOOK(g_ScriptObjectHooks, callMethod),
    KILN_HOOK(g_ScriptObjectHooks, instanceId),
    KILN_HOOK(g_ScriptObjectHooks, isValidFunctionIndex),
    KILN_HOOK(g_ScriptObjectHooks, methodFromIndex),
    KILN_HOOK(g_ScriptObjectHooks, initExceptionPrototype),
    KILN_HOOK(g_ScriptObjectHooks, methodPrototype),
    KILN_HOOK(g_ScriptObjectHooks, nativeGetOwnProperty),
    KILN_HOOK(g_ScriptObjectHooks, nativeDeleteProperty),
    KILN_HOOK(g_ScriptObjectHooks, nativeDefineOwnProperty),
    KILN_HOOK(g_ScriptObjectHooks, gameRunning),
    KILN_HOOK(g_ScriptObjectHooks, instanceDepth),
    KILN_HOOK(g_ScriptObjectHooks, currentDrawDepth),
    KILN_HOOK(g_ScriptObjectHooks, instanceRootRemoved),
    KILN_HOOK(SequenceAudio, createEmitter),
    KILN_HOOK(SequenceAudio, freeEmitter),
    KILN_HOOK(SequenceAudio, play),
    KILN_HOOK(SequenceAudio, stop),
    KILN_HOOK(SequenceAudio, pause),
    KILN_HOOK(SequenceAudio, resume),
    KILN_HOOK(SequenceAudio, isPaused),
    KILN_HOOK(SequenceAudio, setTrackPosition),
    KILN_HOOK(SequenceAudio, setEmitterGain),
    KILN_HOOK(SequenceAudio, setEmitterPitch),
    KILN_HOOK(SequenceAudio, setEmitterPosition),
    KILN_HOOK(SpriteHooks, find),
    KILN_HOOK(SpriteSequenceHooks, read),
    KILN_HOOK(SpriteSequenceHooks, release),
    KILN_HOOK(SpriteSequenceHooks, copy),
    KILN_HOOK(g_TextureQuadHooks, drawDepth),
    KILN_HOOK(g_TextureQuadHooks, drawAlpha),
    KILN_HOOK(g_TextureQuadHooks, quadColours),
    KILN_HOOK(g_TextureQuadHooks, viewCullRect),
    KILN_HOOK(g_TextureQuadHooks, tilingOff),
    KILN_HOOK(TimelineEventHooks, create),
    KILN_HOOK(TimelineEventHooks, destroy),
    KILN_HOOK(TimelineEventHooks, prepare),
    KILN_HOOK(TimelineHooks, getMoment),
    KILN_HOOK(g_ValueBuiltinHooks, builtinVariableIndex),
    KILN_HOOK(g_ValueBuiltinHooks, instanceVariableCount),
    KILN_HOOK(g_ValueBuiltinHooks, findMemberId),
    KILN_HOOK(g_ValueBuiltinHooks, getOrAddMemberId),
    KILN_HOOK(g_ValueBuiltinHooks, getVariable),
    KILN_HOOK(g_ValueBuiltinHooks, setVariable),
    KILN_HOOK(g_ValueBuiltinHooks, variableName),
    KILN_HOOK(g_ValueBuiltinHooks, firstInstance),
    KILN_HOOK(g_ValueBuiltinHooks, forEachInstance),
    KILN_HOOK(g_ValueBuiltinHooks, instanceFlags),
    KILN_HOOK(g_ValueBuiltinHooks, initGenericPrototype),
    KILN_HOOK(g_VariableInstanceHooks, findById),
    KILN_HOOK(g_VariableInstanceHooks, firstOfObject),
    KILN_HOOK(g_VariableInstanceHooks, firstActive),
    KILN_HOOK(g_VariableInstanceHooks, forEach),
    KILN_HOOK(g_VariableInstanceHooks, objectName),
    KILN_HOOK(g_VariableInstanceHooks, instanceObjectName),
    KILN_HOOK(g_VariableInstanceHooks, managedWriteGuard),
    KILN_HOOK(g_VMCallHooks, scriptAt),
    KILN_HOOK(g_VMCallHooks, scriptCode),
    KILN_HOOK(g_VMCallHooks, callExtension),
    KILN_HOOK(g_VMCallHooks, objectFromIndex),
    KILN_HOOK(g_VMCallHooks, withInstances),
    KILN_HOOK(g_VMListingHooks, builtinName),
    KILN_HOOK(g_VMListingHooks, variableName),
    KILN_HOOK(g_VMListingHooks, stringText),
    KILN_HOOK(g_VMListingHooks, debugString),
    KILN_HOOK(g_VMProfiler, begin),
    KILN_HOOK(g_VMProfiler, end),
    KILN_HOOK(g_VMProfiler, setPaused),
    KILN_HOOK(g_VMHooks, throwReferenceError),
    KILN_HOOK(g_VMHooks, throwValue),
    KILN_HOOK(g_VMHooks, stringText),
    KILN_HOOK(g_VMHooks, hasProperty),
    KILN_HOOK(g_VMHooks, objectPrototype),
    KILN_HOOK(g_VMHooks, structGetOwnProperty),
    KILN_HOOK(g_VMHooks, sourceLine),
    KILN_HOOK(g_VMHooks, breakOperation),
    KILN_HOOK(g_VMHooks, pushVariable),
    KILN_HOOK(g_WindowHooks, frameTick),
    KILN_HOOK(g_WindowHooks, roomPending),
    KILN_HOOK(g_WindowHooks, onResize),
    KILN_HOOK(g_WindowHooks, requestGraphicsReset),
    KILN_HOOK(g_WindowHooks, cursorHidden),
    KILN_HOOK(g_WindowHooks, beginFrame),
    KILN_HOOK(g_WindowHooks, endFrame),
    KILN_HOOK(g_WindowPointerHooks, rawPointer),
    KILN_HOOK(g_WindowPointerHooks, setCaption),
    KILN_HOOK(WorldStepHooks, spriteExists),
    KILN_HOOK(WorldStepHooks, computeBoundingBox),
    KILN_HOOK(WorldStepHooks, cameraInverseViewProjection),
    KILN_HOOK(WorldStepHooks, timeSourcesStep),
    KILN_HOOK(g_X11DialogHooks, system),
    KILN_HOOK(g_X11DialogHooks, caption),
    KILN_HOOK(g_X11DialogHooks, messageBox),
    KILN_HOOK(g_X11DialogHooks, errorBox),
};

#undef KILN_HOOK

} // namespace

// Hands every row to visit, filled or not, with empty computed at that moment. Running it before
// and after start-up can show which hooks a step installed. Context is passed through untouched,
// which lets a captureless callback reach caller state. Visit must be callable, because each row
// calls it.
void Kiln_ForEachHook(void (*visit)(const char* name, bool empty, void* context), void* context)
{
    // A range-for over the fixed array, so the number of calls always equals the number of rows,
    // with no filtering here.
    for (const HookRow& row : kHookRows)
        visit(row.name, row.empty(), context);
}

// Writes the names of the still-empty hooks to a file, one per line, only when the environment
// asks for it. It gives no answer and fails silently, so a run without the variable, or with a
// path that cannot be opened, behaves as if this were never called.
void Kiln_ReportEmptyHooks()
{
    // The output path comes only from the environment; nothing in the settings or the command line
    // can set it.
    const char* path = getenv("KILN_HOOK_REPORT");
    // An unset or empty variable means no report, so setting it to an empty text cannot make fopen
    // run on an empty name.
    if (path == nullptr || path[0] == '\0')
        return;
    // Mode "w" truncates an existing file, so each call replaces the previous report instead of
    // appending to it.
    FILE* out = fopen(path, "w");
    // An unopenable path ends the call with nothing written and no message.
    if (out == nullptr)
        return;
    // The callback captures nothing, so it converts to the function pointer Kiln_ForEachHook
    // takes; the open FILE travels as the opaque context and is cast back inside.
    Kiln_ForEachHook(
        [](const char* name, bool empty, void* file) {
            // Filled hooks are skipped, so an empty file means every listed member held a function
            // at the time of the call. A debug server that was never installed shows up as
            // "g_KilnDebugServer.open" and "g_KilnDebugServer.close", since both default to
            // nullptr.
            if (empty)
                fprintf(static_cast<FILE*>(file), "%s\n", name);
        },
        out);
    // Closing flushes the buffered lines. It is reached on every path where fopen succeeded, so
    // the handle never outlives the call.
    fclose(out);
}
