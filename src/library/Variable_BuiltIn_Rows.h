// The rows of the built-in variable table whose state lives outside the
// interpreter, as lists in id order. Each list entry is
//   RW(id, "name", Function, Owner)   a row with getter GV_Function and setter SV_Function
//   RO(id, "name", Function, Owner)   a read-only row: getter GV_Function only
//   ALIAS(id, "name", Function, Owner) a second name bound to the same getter and
//                                      setter as the row of Function
// Owner names the seam that holds the state (Variable_BuiltIn_Seams.h). The
// position in the list is the id: the registration walks the lists in this
// order, and the ids are checked against it at start-up.
//
// The language rows 91-115 (argument_relative ... infinity) are the
// interpreter's own and sit between the instance list and the global list;
// see Variable_BuiltIn_Language.cpp.
#pragma once

#include <cstdint>

#include "library/Variable_BuiltIn.h"

// Ids 0-90: the per-instance rows.
#define KILN_BUILTIN_INSTANCE_ROWS(RW, RO, ALIAS) \
    RW(0, "x", X, Instance) \
    RW(1, "y", Y, Instance) \
    RW(2, "xprevious", XPrevious, Instance) \
    RW(3, "yprevious", YPrevious, Instance) \
    RW(4, "xstart", XStart, Instance) \
    RW(5, "ystart", YStart, Instance) \
    RW(6, "hspeed", HSpeed, Instance) \
    RW(7, "vspeed", VSpeed, Instance) \
    RW(8, "direction", Direction, Instance) \
    RW(9, "speed", Speed, Instance) \
    RW(10, "friction", Friction, Instance) \
    RW(11, "gravity", Gravity, Instance) \
    RW(12, "gravity_direction", GravityDirection, Instance) \
    RO(13, "in_collision_tree", InCollisionTree, Instance) \
    RO(14, "object_index", ObjectIndex, Instance) \
    RO(15, "id", Id, Instance) \
    RW(16, "alarm", Alarm, Instance) \
    RW(17, "solid", Solid, Instance) \
    RW(18, "visible", Visible, Instance) \
    RO(19, "managed", Managed, Instance) \
    RW(20, "persistent", Persistent, Instance) \
    RW(21, "depth", Depth, Instance) \
    RO(22, "bbox_left", BBoxLeft, Instance) \
    RO(23, "bbox_right", BBoxRight, Instance) \
    RO(24, "bbox_top", BBoxTop, Instance) \
    RO(25, "bbox_bottom", BBoxBottom, Instance) \
    RW(26, "sprite_index", SpriteIndex, Instance) \
    RW(27, "image_index", ImageIndex, Instance) \
    RW(28, "image_single", ImageSingle, Instance) \
    RO(29, "image_number", ImageNumber, Instance) \
    RO(30, "sprite_width", SpriteWidth, Instance) \
    RO(31, "sprite_height", SpriteHeight, Instance) \
    RO(32, "sprite_xoffset", SpriteXOffset, Instance) \
    RO(33, "sprite_yoffset", SpriteYOffset, Instance) \
    RW(34, "image_xscale", ImageXScale, Instance) \
    RW(35, "image_yscale", ImageYScale, Instance) \
    RW(36, "image_angle", ImageAngle, Instance) \
    RW(37, "image_alpha", ImageAlpha, Instance) \
    RW(38, "image_blend", ImageBlend, Instance) \
    RW(39, "image_speed", ImageSpeed, Instance) \
    RW(40, "mask_index", MaskIndex, Instance) \
    RO(41, "path_index", PathIndex, Instance) \
    RW(42, "path_position", PathPosition, Instance) \
    RW(43, "path_positionprevious", PathPositionPrevious, Instance) \
    RW(44, "path_speed", PathSpeed, Instance) \
    RW(45, "path_scale", PathScale, Instance) \
    RW(46, "path_orientation", PathOrientation, Instance) \
    RW(47, "path_endaction", PathEndAction, Instance) \
    RW(48, "timeline_index", TimelineIndex, Instance) \
    RW(49, "timeline_position", TimelinePosition, Instance) \
    RW(50, "timeline_speed", TimelineSpeed, Instance) \
    RW(51, "timeline_running", TimelineRunning, Instance) \
    RW(52, "timeline_loop", TimelineLoop, Instance) \
    RO(53, "async_load", AsyncLoad, Instance) \
    RO(54, "event_data", EventData, Instance) \
    RO(55, "iap_data", IapData, Instance) \
    RW(56, "phy_rotation", PhyRotation, Instance) \
    RW(57, "phy_position_x", PhyPositionX, Instance) \
    RW(58, "phy_position_y", PhyPositionY, Instance) \
    RW(59, "phy_angular_velocity", PhyAngularVelocity, Instance) \
    RW(60, "phy_linear_velocity_x", PhyLinearVelocityX, Instance) \
    RW(61, "phy_linear_velocity_y", PhyLinearVelocityY, Instance) \
    RW(62, "phy_speed_x", PhySpeedX, Instance) \
    RW(63, "phy_speed_y", PhySpeedY, Instance) \
    RW(64, "phy_angular_damping", PhyAngularDamping, Instance) \
    RW(65, "phy_linear_damping", PhyLinearDamping, Instance) \
    RW(66, "phy_bullet", PhyBullet, Instance) \
    RW(67, "phy_fixed_rotation", PhyFixedRotation, Instance) \
    RW(68, "phy_active", PhyActive, Instance) \
    RO(69, "phy_mass", PhyMass, Instance) \
    RO(70, "phy_inertia", PhyInertia, Instance) \
    RO(71, "phy_com_x", PhyComX, Instance) \
    RO(72, "phy_com_y", PhyComY, Instance) \
    RO(73, "phy_speed", PhySpeed, Instance) \
    RO(74, "phy_dynamic", PhyDynamic, Instance) \
    RO(75, "phy_kinematic", PhyKinematic, Instance) \
    RO(76, "phy_sleeping", PhySleeping, Instance) \
    RO(77, "phy_position_xprevious", PhyPositionXPrevious, Instance) \
    RO(78, "phy_position_yprevious", PhyPositionYPrevious, Instance) \
    RO(79, "phy_collision_points", PhyCollisionPoints, Instance) \
    RO(80, "phy_collision_x", PhyCollisionX, Instance) \
    RO(81, "phy_collision_y", PhyCollisionY, Instance) \
    RO(82, "phy_col_normal_x", PhyColNormalX, Instance) \
    RO(83, "phy_col_normal_y", PhyColNormalY, Instance) \
    RO(84, "display_aa", DisplayAA, Instance) \
    RO(85, "delta_time", DeltaTime, Instance) \
    RO(86, "webgl_enabled", WebGLEnabled, Instance) \
    RW(87, "layer", Layer, Instance) \
    RO(88, "in_sequence", InSequence, Instance) \
    RO(89, "sequence_instance", SequenceInstance, Instance) \
    RW(90, "drawn_by_sequence", DrawnBySequence, Instance)

// Ids 116-208: the global rows after the language rows.
#define KILN_BUILTIN_GLOBAL_ROWS(RW, RO, ALIAS) \
    RW(116, "room", Room, Room) \
    RO(117, "room_first", RoomFirst, Room) \
    RO(118, "room_last", RoomLast, Room) \
    RW(119, "transition_kind", TransitionKind, Room) \
    RW(120, "transition_steps", TransitionSteps, Room) \
    RW(121, "score", Score, Room) \
    RW(122, "lives", Lives, Room) \
    RW(123, "health", Health, Room) \
    RO(124, "game_id", GameId, Header) \
    RO(125, "game_display_name", GameDisplayName, Header) \
    RO(126, "game_project_name", GameProjectName, Header) \
    RO(127, "game_save_id", GameSaveId, Header) \
    RO(128, "working_directory", WorkingDirectory, Header) \
    RO(129, "temp_directory", TempDirectory, Header) \
    RO(130, "program_directory", ProgramDirectory, Header) \
    RO(131, "instance_count", InstanceCount, Room) \
    RO(132, "instance_id", InstanceId, Room) \
    RW(133, "room_width", RoomWidth, Room) \
    RW(134, "room_height", RoomHeight, Room) \
    RW(135, "room_caption", RoomCaption, Room) \
    RW(136, "room_speed", RoomSpeed, Room) \
    RW(137, "room_persistent", RoomPersistent, Room) \
    RW(138, "background_color", BackgroundColor, Room) \
    RW(139, "background_showcolor", BackgroundShowColor, Room) \
    ALIAS(140, "background_colour", BackgroundColor, Room) \
    ALIAS(141, "background_showcolour", BackgroundShowColor, Room) \
    RW(142, "background_visible", BackgroundVisible, Room) \
    RW(143, "background_foreground", BackgroundForeground, Room) \
    RW(144, "background_index", BackgroundIndex, Room) \
    RW(145, "background_x", BackgroundX, Room) \
    RW(146, "background_y", BackgroundY, Room) \
    RO(147, "background_width", BackgroundWidth, Room) \
    RO(148, "background_height", BackgroundHeight, Room) \
    RW(149, "background_htiled", BackgroundHTiled, Room) \
    RW(150, "background_vtiled", BackgroundVTiled, Room) \
    RW(151, "background_xscale", BackgroundXScale, Room) \
    RW(152, "background_yscale", BackgroundYScale, Room) \
    RW(153, "background_hspeed", BackgroundHSpeed, Room) \
    RW(154, "background_vspeed", BackgroundVSpeed, Room) \
    RW(155, "background_blend", BackgroundBlend, Room) \
    RW(156, "background_alpha", BackgroundAlpha, Room) \
    RW(157, "view_enabled", ViewEnabled, View) \
    RO(158, "view_current", ViewCurrent, View) \
    RW(159, "view_visible", ViewVisible, View) \
    RW(160, "view_xview", ViewXView, View) \
    RW(161, "view_yview", ViewYView, View) \
    RW(162, "view_wview", ViewWView, View) \
    RW(163, "view_hview", ViewHView, View) \
    RW(164, "view_xport", ViewXPort, View) \
    RW(165, "view_yport", ViewYPort, View) \
    RW(166, "view_wport", ViewWPort, View) \
    RW(167, "view_hport", ViewHPort, View) \
    RW(168, "view_angle", ViewAngle, View) \
    RW(169, "view_hborder", ViewHBorder, View) \
    RW(170, "view_vborder", ViewVBorder, View) \
    RW(171, "view_hspeed", ViewHSpeed, View) \
    RW(172, "view_vspeed", ViewVSpeed, View) \
    RW(173, "view_object", ViewObject, View) \
    RW(174, "view_surface_id", ViewSurfaceId, View) \
    RW(175, "view_camera", ViewCamera, View) \
    RO(176, "mouse_x", MouseX, View) \
    RO(177, "mouse_y", MouseY, View) \
    RW(178, "mouse_button", MouseButton, Input) \
    RW(179, "mouse_lastbutton", MouseLastButton, Input) \
    RW(180, "keyboard_key", KeyboardKey, Input) \
    RW(181, "keyboard_lastkey", KeyboardLastKey, Input) \
    RW(182, "keyboard_lastchar", KeyboardLastChar, Input) \
    RW(183, "keyboard_string", KeyboardString, Input) \
    RW(184, "cursor_sprite", CursorSprite, Room) \
    RW(185, "show_score", ShowScore, Room) \
    RW(186, "show_lives", ShowLives, Room) \
    RW(187, "show_health", ShowHealth, Room) \
    RW(188, "caption_score", CaptionScore, Room) \
    RW(189, "caption_lives", CaptionLives, Room) \
    RW(190, "caption_health", CaptionHealth, Room) \
    RO(191, "fps", Fps, Timing) \
    RO(192, "fps_real", FpsReal, Timing) \
    RO(193, "current_time", CurrentTime, Timing) \
    RO(194, "current_year", CurrentYear, Timing) \
    RO(195, "current_month", CurrentMonth, Timing) \
    RO(196, "current_day", CurrentDay, Timing) \
    RO(197, "current_weekday", CurrentWeekday, Timing) \
    RO(198, "current_hour", CurrentHour, Timing) \
    RO(199, "current_minute", CurrentMinute, Timing) \
    RO(200, "current_second", CurrentSecond, Timing) \
    RO(201, "event_type", EventType, Room) \
    RO(202, "event_number", EventNumber, Room) \
    RO(203, "event_object", EventObject, Room) \
    RO(204, "event_action", EventAction, Room) \
    RW(205, "error_occurred", ErrorOccurred, Room) \
    RW(206, "error_last", ErrorLast, Room) \
    RO(207, "application_surface", ApplicationSurface, View) \
    RW(208, "font_texture_page_size", FontTexturePageSize, View)

// Ids 209-214: the platform rows.
#define KILN_BUILTIN_OS_ROWS(RW, RO, ALIAS) \
    RO(209, "os_type", OsType, Platform) \
    RO(210, "os_device", OsDevice, Platform) \
    RO(211, "os_version", OsVersion, Platform) \
    RO(212, "os_browser", OsBrowser, Platform) \
    RO(213, "browser_width", BrowserWidth, Platform) \
    RO(214, "browser_height", BrowserHeight, Platform)

// Ids 215-220: the rollback rows, all read-only.
#define KILN_BUILTIN_ROLLBACK_ROWS(RW, RO, ALIAS) \
    RO(215, "rollback_current_frame", RollbackCurrentFrame, Rollback) \
    RO(216, "rollback_confirmed_frame", RollbackConfirmedFrame, Rollback) \
    RO(217, "rollback_event_id", RollbackEventId, Rollback) \
    RO(218, "rollback_event_param", RollbackEventParam, Rollback) \
    RO(219, "rollback_game_running", RollbackGameRunning, Rollback) \
    RO(220, "rollback_api_server", RollbackApiServer, Rollback)

// The getters and setters of these rows, named after the variable. The
// debugger's instance view and the view built-ins call some of them directly
// (GV_PhyPositionX, GV_Layer, GV_ViewXPort, SV_ViewCamera ...).
#define KILN_DECLARE_RW(id, name, Fn, Owner)                          \
    bool GV_##Fn(VXObjectBase* self, int32_t index, RValue* out);     \
    bool SV_##Fn(VXObjectBase* self, int32_t index, const RValue* value);
// A read-only row gets only its getter, with the same signature as an RW getter. No SV_ function
// is declared here for it, so nothing here gives the registration a setter to bind for that id.
#define KILN_DECLARE_RO(id, name, Fn, Owner) bool GV_##Fn(VXObjectBase* self, int32_t index, RValue* out);
// An alias row adds no functions of its own. For example, ALIAS(140, "background_colour",
// BackgroundColor, Room) names GV_BackgroundColor and SV_BackgroundColor, which RW(138,
// "background_color", BackgroundColor, Room) already declared. The expansion is therefore empty.
#define KILN_DECLARE_ALIAS(id, name, Fn, Owner)
// Each list is expanded once with the three declarers, so each RW row yields a getter and a setter
// and each RO row yields a getter alone. For example, id 0 gives GV_X and SV_X, while id 14 gives
// only GV_ObjectIndex. The declarer macros are undefined right after, so the names stay free for
// other expansions of the same lists.
KILN_BUILTIN_INSTANCE_ROWS(KILN_DECLARE_RW, KILN_DECLARE_RO, KILN_DECLARE_ALIAS)
KILN_BUILTIN_GLOBAL_ROWS(KILN_DECLARE_RW, KILN_DECLARE_RO, KILN_DECLARE_ALIAS)
KILN_BUILTIN_OS_ROWS(KILN_DECLARE_RW, KILN_DECLARE_RO, KILN_DECLARE_ALIAS)
KILN_BUILTIN_ROLLBACK_ROWS(KILN_DECLARE_RW, KILN_DECLARE_RO, KILN_DECLARE_ALIAS)
#undef KILN_DECLARE_RW
#undef KILN_DECLARE_RO
#undef KILN_DECLARE_ALIAS
