#include "library/Variable_BuiltIn_Seams.h"

#include <cstring>

#include "library/Variable_BuiltIn_Values.h"

BuiltinRowHooks g_BuiltinRowHooks;

namespace {

// The stand-in of every owner: the neutral read, and writes that are taken
// and change nothing (no state exists to change).
class NeutralState final : public IBuiltinVariableState {
public:
    bool Get(int32_t id, VXObjectBase*, int32_t, RValue* out) override
    {
        BuiltinVariables_NeutralValue(id, out);
        return true;
    }
    bool Set(int32_t, VXObjectBase*, int32_t, const RValue*) override { return true; }
};

NeutralState g_neutral;
IBuiltinVariableState* g_states[int32_t(BuiltinRowOwner::Count)] = {};

int32_t Slot(BuiltinRowOwner owner)
{
    const int32_t slot = int32_t(owner);
    return slot >= 0 && slot < int32_t(BuiltinRowOwner::Count) ? slot : -1;
}

} // namespace

void BuiltinVariables_SetState(BuiltinRowOwner owner, IBuiltinVariableState* state)
{
    const int32_t slot = Slot(owner);
    if (slot >= 0)
        g_states[slot] = state;
}

IBuiltinVariableState& BuiltinVariables_State(BuiltinRowOwner owner)
{
    const int32_t slot = Slot(owner);
    IBuiltinVariableState* state = slot >= 0 ? g_states[slot] : nullptr;
    return state != nullptr ? *state : g_neutral;
}

bool BuiltinVariables_IsStandIn(BuiltinRowOwner owner)
{
    const int32_t slot = Slot(owner);
    return slot < 0 || g_states[slot] == nullptr;
}

void BuiltinVariables_NeutralValue(int32_t id, RValue* out)
{
    using namespace builtin_values;
    // The application surface's id until the surface exists.
    constexpr double kNoApplicationSurface = -17899859.0;
    switch (id) {
    // Per-instance rows without an instance: the indices and records that
    // would be absent read -1, the physics object and the sequence instance
    // undefined, the platform constants their value.
    case 14:  // object_index
    case 15:  // id
    case 26:  // sprite_index
    case 40:  // mask_index
    case 41:  // path_index
    case 48:  // timeline_index
    case 49:  // timeline_position
    case 50:  // timeline_speed
    case 53:  // async_load
    case 54:  // event_data
    case 55:  // iap_data
    case 87:  // layer
        PutReal(out, -1.0);
        return;
    case 86:  // webgl_enabled
        PutReal(out, 1.0);
        return;
    case 89:  // sequence_instance
        PutUndefined(out);
        return;

    // Global rows without a current room and without a game state.
    case 116:  // room
    case 117:  // room_first
    case 118:  // room_last
    case 131:  // instance_count
    case 184:  // cursor_sprite
    case 203:  // event_object
        PutReal(out, -1.0);
        return;
    case 132:  // instance_id
        PutReal(out, -4.0);
        return;
    case 135:  // room_caption
    case 125:  // game_display_name
    case 126:  // game_project_name
    case 127:  // game_save_id
    case 128:  // working_directory
    case 129:  // temp_directory
    case 130:  // program_directory
    case 182:  // keyboard_lastchar
    case 183:  // keyboard_string
    case 188:  // caption_score
    case 189:  // caption_lives
    case 190:  // caption_health
    case 206:  // error_last
    case 220:  // rollback_api_server
        PutConstString(out, "");
        return;
    case 175:  // view_camera
        PutReal(out, 0.0);
        return;
    case 207:  // application_surface
        PutReal(out, kNoApplicationSurface);
        return;
    case 208:  // font_texture_page_size
        PutInt64(out, 1024);
        return;

    // The platform rows of this desktop platform.
    case 209:  // os_type
        PutReal(out, 6.0);
        return;
    case 210:  // os_device
    case 211:  // os_version: the release cannot be asked for
    case 212:  // os_browser: not a browser
        PutReal(out, -1.0);
        return;

    // The rollback rows without a session.
    case 215:  // rollback_current_frame
    case 217:  // rollback_event_id
        PutInt64(out, 0);
        return;
    case 216:  // rollback_confirmed_frame
        PutInt64(out, -1);
        return;
    case 218:  // rollback_event_param
        PutUndefined(out);
        return;
    case 219:  // rollback_game_running
        PutBool(out, false);
        return;
    default: break;
    }
    // The physics rows without a physics object.
    if (id >= 56 && id <= 83) {
        PutUndefined(out);
        return;
    }
    // The room fields, backgrounds and views (but the two background sizes,
    // which read 0 when the record names no asset) without a current room.
    if (id >= 133 && id <= 174 && id != 147 && id != 148) {
        PutReal(out, -1.0);
        return;
    }
    PutReal(out, 0.0);
}
