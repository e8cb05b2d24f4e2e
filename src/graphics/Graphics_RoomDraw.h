// Room drawing: the frame's draw of the current room (DrawRoom), the view
// update before it (following, port mappings, port scale), camera set-up for
// views and view-less rooms with a small cache, drawing one view
// (DrawTheRoom): clears, draw events, the layer walk with each layer's hooks,
// and the depth-merged drawing of rooms without layers.
//
// Order of one frame: pre-draw; per visible view draw-begin, layers,
// draw-end; post-draw; the application surface; GUI-begin, GUI, GUI-end;
// the cursor sprite. With a ready device the room draws into the
// application surface (made at its stored size, resized on request, freed
// while application_surface_enable is off), which is then drawn into the
// window, letterboxed with keep aspect; a view whose surface exists draws
// into that surface instead of its port.
// The surface stack must be empty after the views: otherwise the frame
// reports the unbalanced stack, unwinds it and draws nothing more.
//
// The current room comes through Graphics_RoomSeam.h. Main thread only.
#pragma once

#include <cstdint>

#include "graphics/Graphics_Core.h"
#include "script/Code_Value.h"

class CCamera;
class CInstance;

// The frame tick's draw phase calls this once per frame.
void DrawRoom();
void Room_UpdateViews();
// The frame's scroll phase: each visible view of the current room follows
// its target (its camera's update under the layer model), without the port
// mapping the draw's update adds.
void Room_FollowViews();
void Camera_SetupRoomView(CCamera* camera, float x, float y, float w, float h, float angle);
CCamera* GR_SetViewToCamera(float x, float y, float w, float h, float angle);
void Room_DrawApplicationSurface(int surface, int x, int y, int w, int h, bool keepAspect, bool setStates);
void GUI_Setup();
void DrawTheRoom(const CullRect& rect);
void Room_DrawLayers(const CullRect& rect);
// An instance drawn as its layer element is: its draw event, else its sprite.
void Room_DrawInstance(CInstance* inst);
void Room_PerformDrawEvent(const CullRect& rect, int type, int subtype);
bool Room_PerformDrawEventWithClear(const CullRect& rect, int type, int subtype, bool clear);
void Layer_RunScript(int layerId, const RValue& value, int type, int subtype);
bool Room_CreateDefaultCamera();

// The view being drawn (view_current); 0 outside view drawing.
extern int g_CurrentView;
// The draw event a layer effect's "layer_begin" and "layer_end" run in.
extern int g_LayerEffectEventType;
extern int g_LayerEffectEventSubtype;
// True while the GUI draw events run.
extern bool g_RoomDrawingGUI;
// Switches sprite culling off; the surface stack saves and restores it.
extern bool g_RoomDrawNoCulling;
// Whether a layer script given as a script index has run (ends the
// single-object shortcut of the draw events).
bool Room_LayerScriptInstanceExists();
// The frame counter the camera cache stamps its slots with.
extern int64_t g_RoomDrawFrame;
// While a view draws into its own surface, that surface's platform texture.
extern struct PlatformTexture* g_ViewSurfaceTexture;
// Where the application surface last landed in the window when room drawing
// drew it (left, top, right, bottom).
extern int g_AppSurfaceRect[4];
