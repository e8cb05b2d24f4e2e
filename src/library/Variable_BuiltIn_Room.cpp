// The global rows of the built-in variable table that the world answers:
// the current room with its legacy backgrounds and its views, the room order and the room
// change, transitions, score, lives and health with their show flags and
// captions, the cursor sprite, the running event and the last error.
//
// Score, lives, health, the show flags, the captions and the cursor sprite
// are the game-state values (Game_State), which a saved game carries.
//
// Main thread only.
#include <cmath>
#include <cstdint>
#include <string>

#include "foundation/Support_Console.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Timing.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Window.h"
#include "library/Function_Math_Text.h"
#include "library/Game_State.h"
#include "library/Variable_BuiltIn.h"
#include "library/Variable_BuiltIn_Instance.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "library/Variable_BuiltIn_Values.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "world/Command_Main.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Room_Class.h"
#include "world/Room_Main.h"
#include "world/Room_Start.h"

using namespace builtin_values;

namespace {

// The game's globals behind the rows (the game-state values).
GameState& g_game = g_GameState;

// std::lrint rounds in the current rounding mode, by default to nearest with ties to even. For
// example, 2.5 gives 2 and 3.5 gives 4, so FlagOf(0.5) is false and FlagOf(0.6) is true.
int32_t Rounded(const RValue* value) { return static_cast<int32_t>(std::lrint(ValueToReal(*value))); }
bool FlagOf(const RValue* value) { return Rounded(value) > 0; }

// Array rows: 0-7; any other index, or none, is 0.
int32_t Slot(int32_t index) { return index >= 0 && index < 8 ? index : 0; }

// A string row's store: a string value is kept (one more reference); any
// other kind stores its text form as a new string, so it is never read as a
// text pointer. The replaced value is released.
void KeepString(RValue* slot, const RValue* value)
{
    // The new value is built before the slot is released. As a result, storing a slot's own string
    // into it still holds a reference throughout.
    RValue kept;
    if (ValueKind(*value) == VALUE_STRING) {
        SetUnset(&kept);
        CopyValue(&kept, value);
    } else {
        // For example, a real 3 is stored as a new string holding its text form.
        MakeStringValue(&kept, library_text::ValueText(*value).c_str());
    }
    ReleaseValue(slot);
    *slot = kept;
}

void ReadString(const RValue& slot, RValue* out)
{
    // A caption that was never set, or that holds anything but a string, reads as an empty string.
    if (ValueKind(slot) == VALUE_STRING) {
        ReleaseValue(out);
        SetUnset(out);
        CopyValue(out, &slot);
    } else {
        PutConstString(out, "");
    }
}

// The index the room was started from: the current room is a runtime copy
// of its definition, never the definition itself.
int32_t CurrentRoomIndex()
{
    // With no current room this is -1, whatever RoomCurrentIndex still holds.
    return Room_Current() != nullptr ? RoomCurrentIndex : -1;
}

// This walks the room's active list from its head. Index 2 is the third active instance, and an
// index past the end gives null.
CInstance* InstanceAt(CRoom* room, int32_t index)
{
    if (room == nullptr || index < 0)
        return nullptr;
    CInstance* at = room->m_activeHead;
    for (int32_t i = 0; at != nullptr && i < index; ++i)
        at = at->m_pNextInRoom;
    return at;
}

GameSpeedTimer* GameSpeedClock()
{
    // This is null when the hook is unset or returns no clock. Room speed then falls back to the
    // value stored on the room.
    return g_BuiltinRowHooks.gameSpeedClock != nullptr ? g_BuiltinRowHooks.gameSpeedClock() : nullptr;
}

class RoomRows final : public IBuiltinVariableState {
public:
    bool Get(int32_t id, VXObjectBase*, int32_t index, RValue* out) override
    {
        CRoom* room = Room_Current();
        switch (id) {
        case 116: PutReal(out, CurrentRoomIndex()); return true;
        case 117: PutReal(out, Room_First()); return true;
        case 118: PutReal(out, Room_Last()); return true;
        case 119: PutReal(out, g_TransitionKind); return true;
        case 120: PutReal(out, 0); return true;
        case 121: PutReal(out, g_game.score); return true;
        case 122: PutReal(out, g_game.lives); return true;
        case 123: PutReal(out, g_game.health); return true;
        // Without a room the active count reads -1.
        case 131: PutReal(out, room != nullptr ? room->m_activeCount : -1); return true;
        case 132: {
            // With no index the row reads instance 0. An index at or past m_activeCount, or a
            // negative one, gives -4 without walking the list.
            const int32_t i = index == INT32_MIN ? 0 : index;
            const CInstance* inst = room != nullptr && i < room->m_activeCount ? InstanceAt(room, i) : nullptr;
            PutReal(out, inst != nullptr ? inst->i_id : -4);
            return true;
        }
        case 184: PutReal(out, g_game.cursorSprite); return true;
        case 185: PutFlag(out, g_game.showScore); return true;
        case 186: PutFlag(out, g_game.showLives); return true;
        case 187: PutFlag(out, g_game.showHealth); return true;
        case 188:
        case 189:
        // Ids 188, 189 and 190 map to captions 0, 1 and 2.
        case 190: ReadString(g_game.captions[id - 188], out); return true;
        case 201: PutReal(out, g_CurrentEventType); return true;
        case 202: PutReal(out, g_CurrentEventNumber); return true;
        case 203: PutReal(out, g_CurrentEventObject); return true;
        case 204: PutReal(out, 0); return true;  // actions are not kept apart
        case 205: PutFlag(out, g_ErrorOccurred); return true;
        case 206:
            if (g_pLastError == nullptr) {
                PutConstString(out, "");
                return true;
            }
            // One more reference to the kept error text.
            PutKind(out, VALUE_STRING, 0);
            // The out value shares the kept error text and adds its own reference. Either one can
            // then be released without freeing the other.
            out->pRefString = g_pLastError;
            RefString_AddRef(g_pLastError);
            return true;
        default: break;
        }
        // Room speed prefers the game-speed clock's fps. Only when no clock is available does it
        // reach the room's stored m_speed below.
        if (id == 136) {
            if (GameSpeedTimer* clock = GameSpeedClock()) {
                PutReal(out, GameSpeed_GetFPS(clock));
                return true;
            }
        }
        // Any id not answered above, or any room row with no current room, reads the table's
        // neutral value. This covers speed with neither clock nor room.
        if (room == nullptr || id < 133 || id > 156) {
            BuiltinVariables_NeutralValue(id, out);
            return true;
        }
        // The background is picked before the id is checked, so an index outside 0-7 (or none)
        // uses background 0.
        const RoomBackgroundSlot* bg = room->m_pBackgrounds[Slot(index)];
        switch (id) {
        case 133: PutReal(out, room->m_width); return true;
        case 134: PutReal(out, room->m_height); return true;
        case 135:
            ReleaseValue(out);
            MakeStringValue(out, room->m_pCaption != nullptr ? room->m_pCaption : "");
            return true;
        case 136: PutReal(out, room->m_speed); return true;  // off the game-speed clock
        case 137: PutFlag(out, room->m_persistent); return true;
        case 138: PutReal(out, room->m_colour); return true;
        case 139: PutFlag(out, room->m_showColour); return true;
        default: break;
        }
        if (bg == nullptr) {
            // With no background in that slot, ids 147 and 148 read 0 and every other background
            // row reads -1.
            PutReal(out, id == 147 || id == 148 ? 0 : -1);
            return true;
        }
        switch (id) {
        case 142: PutFlag(out, bg->visible); return true;
        case 143: PutFlag(out, bg->foreground); return true;
        case 144: PutReal(out, bg->index); return true;
        case 145: PutReal(out, bg->x); return true;
        case 146: PutReal(out, bg->y); return true;
        case 149: PutFlag(out, bg->tileX); return true;
        case 150: PutFlag(out, bg->tileY); return true;
        case 151: PutReal(out, bg->xScale); return true;
        case 152: PutReal(out, bg->yScale); return true;
        case 153: PutReal(out, bg->hSpeed); return true;
        case 154: PutReal(out, bg->vSpeed); return true;
        case 155: PutReal(out, bg->blend); return true;
        case 156: PutReal(out, bg->alpha); return true;
        default:
            // The background assets' sizes are not kept by the world yet.
            PutReal(out, 0);
            return true;
        }
    }

    bool Set(int32_t id, VXObjectBase*, int32_t index, const RValue* value) override
    {
        switch (id) {
        // Writing the room row asks Command_RoomGoto for the rounded index rather than changing
        // the current room here.
        case 116: Command_RoomGoto(Rounded(value)); return true;
        case 119:
            g_TransitionKind = Rounded(value);
            g_pConsole->Output(
                "BUG: Room transitions don't function well - setting to 0 - look at Variable_BuiltIn "
                "SV_TransitionKind() .\n");
            g_TransitionKind = 0;
            return true;
        // This row reads as 0 and ignores any write.
        case 120: return true;
        case 121: g_game.score = Rounded(value); return true;
        case 122: {
            // The event fires only when lives drop from above 0 to below 1. A change from 3 to 0
            // fires it; a change from 0 to -1 does not.
            const int32_t before = g_game.lives;
            g_game.lives = Rounded(value);
            if (before > 0 && g_game.lives < 1)
                PerformEventAll(7, 6);
            return true;
        }
        case 123: {
            const double before = g_game.health;
            // Health is stored unrounded. For example, 1 to 0.5 does not fire PerformEventAll(7,
            // 9), but 0.5 to 0 does.
            g_game.health = ValueToReal(*value);
            if (before > 0 && g_game.health <= 0)
                PerformEventAll(7, 9);
            return true;
        }
        case 184: g_game.cursorSprite = Rounded(value); return true;
        case 185:
            g_game.showScore = FlagOf(value);
            // Only the score flag records that a script wrote it.
            g_game.showScoreWritten = true;
            return true;
        case 186: g_game.showLives = FlagOf(value); return true;
        case 187: g_game.showHealth = FlagOf(value); return true;
        case 188:
        case 189:
        case 190: KeepString(&g_game.captions[id - 188], value); return true;
        // A value of 0.5 or more sets the flag; 0.4 clears it.
        case 205: g_ErrorOccurred = ValueToReal(*value) >= 0.5; return true;
        case 206: {
            // KeepString always leaves a string in text. Its reference is handed to g_pLastError,
            // and text is not released. Because the new text is kept before the old one is
            // released, writing the current error back to itself still works.
            RValue text;
            SetUnset(&text);
            KeepString(&text, value);
            RefString* kept = text.pRefString;  // the reference moves to the error text
            if (g_pLastError != nullptr)
                RefString_Release(g_pLastError);
            g_pLastError = kept;
            return true;
        }
        case 136:
            // The check uses the rounded value, so 0.4 raises the error and 0.6 passes. The clock
            // is then given the unrounded real.
            if (Rounded(value) < 1) {
                RaiseRuntimeError("Trying to set the room speed to a value <= 0.");
                return false;
            }
            if (GameSpeedTimer* clock = GameSpeedClock()) {
                GameSpeed_Set(clock, ValueToReal(*value));
                return true;
            }
            break;
        default: break;
        }
        // Room, background and view writes with no current room are accepted and dropped.
        CRoom* room = Room_Current();
        if (room == nullptr)
            return true;
        switch (id) {
        case 133: room->m_width = Rounded(value); return true;
        case 134: room->m_height = Rounded(value); return true;
        case 135: {
            // When ValueStringText gives null, the caption stays null and reads back as an empty
            // string.
            KILN_FREE(room->m_pCaption);
            room->m_pCaption = nullptr;
            if (const char* text = ValueStringText(*value))
                room->m_pCaption = DupString(text);
            return true;
        }
        // Without a clock, the speed is truncated onto the room, so 30.7 is stored as 30.
        case 136: room->m_speed = static_cast<int32_t>(TruncateToInt64(ValueToReal(*value))); return true;
        case 137: room->m_persistent = FlagOf(value); return true;
        case 138: room->m_colour = static_cast<uint32_t>(Rounded(value)); return true;
        case 139: room->m_showColour = FlagOf(value); return true;
        default: break;
        }
        // An index outside 0-7 writes background 0. A missing background drops the write.
        RoomBackgroundSlot* bg = room->m_pBackgrounds[Slot(index)];
        if (bg == nullptr)
            return true;
        // Positions, scales, speeds and alpha are stored as float, so reals lose precision here.
        const float f = static_cast<float>(ValueToReal(*value));
        switch (id) {
        case 142: bg->visible = FlagOf(value); return true;
        case 143: bg->foreground = FlagOf(value); return true;
        case 144: bg->index = Rounded(value); return true;
        case 145: bg->x = f; return true;
        case 146: bg->y = f; return true;
        case 149: bg->tileX = FlagOf(value); return true;
        case 150: bg->tileY = FlagOf(value); return true;
        case 151: bg->xScale = f; return true;
        case 152: bg->yScale = f; return true;
        case 153: bg->hSpeed = f; return true;
        case 154: bg->vSpeed = f; return true;
        case 155: bg->blend = static_cast<uint32_t>(Rounded(value)); return true;
        case 156: bg->alpha = f; return true;
        // Ids 147 and 148 and any other unlisted id are ignored.
        default: return true;
        }
    }
};

// This is the single Room owner's state, installed by BuiltinVariables_InstallRoom.
RoomRows g_roomRows;

// The views of the current room (ids 157-175), the mouse in room
// coordinates, the application surface and the font texture page size.
class ViewRows final : public IBuiltinVariableState {
public:
    bool Get(int32_t id, VXObjectBase*, int32_t index, RValue* out) override
    {
        switch (id) {
        // The mouse rows are read through view 0.
        case 176: PutReal(out, GR_Window_ViewsMouseX(0)); return true;
        case 177: PutReal(out, GR_Window_ViewsMouseY(0)); return true;
        case 207: PutReal(out, AppSurfaceId); return true;
        case 208: PutInt64(out, fontTexturePageSize); return true;
        default: break;
        }
        CRoom* room = Room_Current();
        // The current-view row answers before the range check. It needs a room but no view slot,
        // and reads -1 without a room.
        if (id == 158) {
            PutReal(out, room != nullptr ? g_CurrentView : -1);
            return true;
        }
        if (room == nullptr || id < 157 || id > 175) {
            BuiltinVariables_NeutralValue(id, out);
            return true;
        }
        if (id == 157) {
            PutFlag(out, room->m_viewsEnabled);
            return true;
        }
        // An index outside 0-7 (or none) reads view 0. A missing view reads the neutral value.
        const RoomViewSlot* view = room->m_pViews[Slot(index)];
        if (view == nullptr) {
            BuiltinVariables_NeutralValue(id, out);
            return true;
        }
        switch (id) {
        case 159: PutFlag(out, view->visible); return true;
        case 160: PutReal(out, view->viewX); return true;
        case 161: PutReal(out, view->viewY); return true;
        case 162: PutReal(out, view->viewWidth); return true;
        case 163: PutReal(out, view->viewHeight); return true;
        case 164: PutReal(out, view->portX); return true;
        case 165: PutReal(out, view->portY); return true;
        case 166: PutReal(out, view->portWidth); return true;
        case 167: PutReal(out, view->portHeight); return true;
        case 168: PutReal(out, view->angle); return true;
        case 169: PutReal(out, view->borderX); return true;
        case 170: PutReal(out, view->borderY); return true;
        case 171: PutReal(out, view->speedX); return true;
        case 172: PutReal(out, view->speedY); return true;
        case 173: PutReal(out, view->followed); return true;
        case 174: PutReal(out, view->surfaceId); return true;
        case 175: PutReal(out, view->cameraId); return true;
        default: BuiltinVariables_NeutralValue(id, out); return true;
        }
    }

    bool Set(int32_t id, VXObjectBase*, int32_t index, const RValue* value) override
    {
        if (id == 208) {
            // A shallow copy is made so that GetArgInt32 is given a non-const value as its element
            // 0.
            RValue copy = *value;
            fontTexturePageSize = GetArgInt32(&copy, 0);
            return true;
        }
        // The view and port rows change the view matrices: they are marked
        // changed even when there is no room to store into.
        if (id >= 160 && id <= 168)
            GR_Core_MarkMatricesDirty();
        CRoom* room = Room_Current();
        if (room == nullptr)
            return true;
        if (id == 157) {
            room->m_viewsEnabled = FlagOf(value);
            return true;
        }
        RoomViewSlot* view = room->m_pViews[Slot(index)];
        if (view == nullptr)
            return true;
        const float f = static_cast<float>(ValueToReal(*value));
        switch (id) {
        case 159: view->visible = FlagOf(value); return true;
        case 160: view->viewX = f; return true;
        case 161: view->viewY = f; return true;
        case 162: view->viewWidth = f; return true;
        case 163: view->viewHeight = f; return true;
        // Port, border, speed, followed, surface and camera values are rounded to integers. View
        // position, size and angle are kept as float.
        case 164: view->portX = Rounded(value); return true;
        case 165: view->portY = Rounded(value); return true;
        case 166: view->portWidth = Rounded(value); return true;
        case 167: view->portHeight = Rounded(value); return true;
        case 168: view->angle = f; return true;
        case 169: view->borderX = Rounded(value); return true;
        case 170: view->borderY = Rounded(value); return true;
        case 171: view->speedX = Rounded(value); return true;
        case 172: view->speedY = Rounded(value); return true;
        case 173: view->followed = Rounded(value); return true;
        case 174: view->surfaceId = Rounded(value); return true;
        case 175: view->cameraId = Rounded(value); return true;
        default: return true;
        }
    }

    // This starts at 1024 and is reset to 1024 on each BuiltinVariables_InstallRoom.
    int32_t fontTexturePageSize = 1024;
};

ViewRows g_viewRows;

} // namespace

void BuiltinVariables_InstallRoom()
{
    // Resetting here means a reinstall does not keep a page size written during an earlier run.
    g_viewRows.fontTexturePageSize = 1024;
    BuiltinVariables_SetState(BuiltinRowOwner::Room, &g_roomRows);
    BuiltinVariables_SetState(BuiltinRowOwner::View, &g_viewRows);
}

void BuiltinVariables_RemoveRoom()
{
    // Both owners are cleared together, mirroring BuiltinVariables_InstallRoom.
    BuiltinVariables_SetState(BuiltinRowOwner::Room, nullptr);
    BuiltinVariables_SetState(BuiltinRowOwner::View, nullptr);
}
