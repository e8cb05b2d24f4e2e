// The saved forms of instances and rooms inside a game save. Saved games
// come from the writable save area, so every reader parses its whole record
// into a plain form first (each count, id and text, and each number the
// world turns into a whole number, checked as it is read)
// and only then applies it: a bad or cut-off record answers false and
// changes nothing.
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/MemoryManager.h"
#include "script/Code_Error.h"
#include "script/Code_Object.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableAccess.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/Room_Seams.h"

namespace {

// Bits that say where an instance sits in this run's tables; a saved word
// never sets them (the room sets 0x80000 itself).
constexpr uint32_t kBookkeepingFlags = IF_IN_TREE | IF_CHANGE_PENDING | IF_IN_DEACTIVATED_LIST | IF_ON_LAYER;

// One instance variable as read from a save: an id checked to lie in 0..VARIABLE_ID_MAX and a
// value that this record owns until ApplyInstance hands it over or Drop releases it.
struct SavedVariable {
    int32_t id;
    RValue value;
};

// The plain form of one instance record, with fields in the order CInstance::Save writes them.
// image holds index, speed, x scale, y scale, angle and alpha. motion holds the 13 fields in the
// order ApplyInstance's pointer table lists. layer stays -1 until read.
struct SavedInstance {
    int32_t id = 0;
    uint32_t flags = 0;
    int32_t object = 0, sprite = 0;
    float image[6] = {};
    uint32_t blend = 0;
    int32_t mask = 0;
    float depth = 0;
    float motion[13] = {};
    float box[4] = {};
    int32_t persistent = 0;
    int32_t alarms[12] = {};
    bool hasPath = false;
    PathTimelineState path;
    int32_t layer = -1;
    std::vector<SavedVariable> variables;

    // Releases every variable value and empties the list. ParseInstance calls it on failure and
    // ParsedRoom's destructor calls it for records never applied. ApplyInstance leaves the list
    // empty, so a later Drop releases nothing twice.
    void Drop()
    {
        for (SavedVariable& v : variables)
            ReleaseValue(&v.value);
        variables.clear();
    }
};

// Reads n floats in order and stops at the first failed read; earlier entries stay written and
// later ones keep their old values.
bool ReadFloats(VariableSaveBuffer* b, float* out, int n)
{
    for (int i = 0; i < n; ++i)
        if (!b->ReadF32(&out[i]))
            return false;
    return true;
}

// The world turns an instance's depth (the layer it joins) and image index
// (a frame number) into whole numbers: a NaN, an infinity or a value beyond
// 32 bits there has no whole number, so a save holding one is damaged.
bool FitsInt32(float v)
{
    // 2147483648.0f is 2^31, one past INT32_MAX, so the upper bound is exclusive while -2^31
    // itself passes. A NaN fails both comparisons.
    return v >= -2147483648.0f && v < 2147483648.0f;  // false for NaN
}

// Reads one record in the order CInstance::Save writes it: the fixed fields, the twelve alarms,
// the path marker and optional path block, the layer, then the variables. It answers false on any
// failed read or check, leaving no variable values held in s.
bool ParseInstance(VariableSaveBuffer* b, SavedInstance& s)
{
    int32_t hasPath = 0, count = 0;
    bool ok = b->ReadS32(&s.id) && b->ReadU32(&s.flags) && b->ReadS32(&s.object) && b->ReadS32(&s.sprite) &&
              ReadFloats(b, s.image, 6) && b->ReadU32(&s.blend) && b->ReadS32(&s.mask) && b->ReadF32(&s.depth) &&
              ReadFloats(b, s.motion, 13) && ReadFloats(b, s.box, 4) && b->ReadS32(&s.persistent);
    for (int i = 0; ok && i < 12; ++i)
        ok = b->ReadS32(&s.alarms[i]);
    ok = ok && b->ReadS32(&hasPath);
    // Ids are never negative, and the object must be one of this game.
    ok = ok && s.id >= 0 && Object_Exists(s.object) && FitsInt32(s.depth) && FitsInt32(s.image[0]);
    // Any nonzero marker means a path block follows; Save writes 1.
    if (ok && hasPath != 0) {
        PathTimelineState& p = s.path;
        s.hasPath = true;
        ok = b->ReadS32(&p.pathIndex) && b->ReadF32(&p.pathPosition) && b->ReadF32(&p.pathPositionPrevious) &&
             b->ReadF32(&p.pathSpeed) && b->ReadF32(&p.pathScale) && b->ReadF32(&p.pathOrientation) &&
             b->ReadS32(&p.pathEndAction) && b->ReadF32(&p.pathXStart) && b->ReadF32(&p.pathYStart) &&
             b->ReadS32(&p.timelineIndex) && b->ReadF32(&p.timelinePrevious) && b->ReadF32(&p.timelinePosition) &&
             b->ReadF32(&p.timelineSpeed);
    }
    // The layer is read after the optional path block, so the path marker decides where the layer
    // word sits.
    ok = ok && b->ReadS32(&s.layer) && b->ReadS32(&count) && count >= 0;
    // Variables are appended one by one: a count the data does not back
    // fails where the data ends.
    for (int32_t i = 0; ok && i < count; ++i) {
        SavedVariable v;
        // The value gets a known state before Value_Read fills it. It is appended only when both
        // the id and the value read and the id is in range.
        SetUndefined(&v.value);
        ok = b->ReadS32(&v.id) && v.id >= 0 && v.id <= VARIABLE_ID_MAX && Value_Read(b, &v.value);
        if (ok)
            s.variables.push_back(v);
    }
    // Releases the values already appended by earlier loop steps.
    if (!ok)
        s.Drop();
    return ok;
}

// Clamps to 0..1. A negative value or a NaN gives 0, 1.7 gives 1 and 0.4 stays 0.4.
float Clamp01(float v)
{
    if (!(v >= 0))  // NaN as well
        return 0;
    return v > 1 ? 1 : v;
}

// Writes a parsed record into an instance. It replaces the non-bookkeeping flags, object, image,
// motion, box, alarms, path, layer and variables. It hands each variable value over and empties
// s.variables. joinLists reaches AssignObject only for records not saved as deactivated.
void ApplyInstance(CInstance* instance, SavedInstance& s, bool joinLists)
{
    instance->i_id = s.id;
    // The instance keeps its own bookkeeping bits and takes every other bit from the save. For
    // example, a saved IF_IN_TREE on an instance without it is dropped.
    const uint32_t own = instance->m_instFlags & kBookkeepingFlags;
    instance->m_instFlags = (s.flags & ~kBookkeepingFlags) | own;
    // Passes true only when joinLists is set and the saved word lacks IF_DEACTIVATED.
    instance->AssignObject(s.object, joinLists && (s.flags & IF_DEACTIVATED) == 0);
    // AssignObject may set bits of the object; the saved word wins.
    instance->m_instFlags = (s.flags & ~kBookkeepingFlags) | (instance->m_instFlags & kBookkeepingFlags);
    instance->m_skeletonFrameCount = -1;
    instance->i_spriteindex = s.sprite;
    instance->i_imageindex = s.image[0];
    instance->i_imagespeed = s.image[1];
    instance->i_imagescalex = s.image[2];
    instance->i_imagescaley = s.image[3];
    instance->i_imageangle = s.image[4];
    instance->i_imagealpha = s.image[5];
    instance->i_imageblend = s.blend;
    instance->i_maskindex = s.mask;
    instance->i_depth = s.depth;
    // The pointers follow the order Save writes motion in (x, y, xstart, ystart, xprevious,
    // yprevious, direction, speed, friction, gravity direction, gravity, hspeed, vspeed), so
    // s.motion[i] lands on the field it came from.
    float* const motion[13] = {&instance->i_x,        &instance->i_y,        &instance->i_xstart,
                               &instance->i_ystart,   &instance->i_xprevious, &instance->i_yprevious,
                               &instance->i_direction, &instance->i_speed,   &instance->i_friction,
                               &instance->i_gravitydir, &instance->i_gravity, &instance->i_hspeed,
                               &instance->i_vspeed};
    for (int i = 0; i < 13; ++i)
        *motion[i] = s.motion[i];
    memcpy(instance->i_bbox, s.box, sizeof s.box);
    // The separate persistence word overrides the IF_PERSISTENT bit of the saved flags. A positive
    // word sets the bit; zero or a negative word clears it.
    if (s.persistent > 0)
        instance->m_instFlags |= IF_PERSISTENT;
    else
        instance->m_instFlags &= ~IF_PERSISTENT;
    memcpy(instance->i_timer, s.alarms, sizeof s.alarms);
    // Only a record with a path block touches the instance's path state; otherwise that state is
    // left as it was.
    if (s.hasPath) {
        PathTimelineState* p = instance->PathTimeline();
        *p = s.path;
        // The two positions are clamped to 0..1; the other path and timeline fields are copied as
        // read.
        p->pathPosition = Clamp01(p->pathPosition);
        p->pathPositionPrevious = Clamp01(p->pathPositionPrevious);
    }
    instance->m_layerId = s.layer;
    // Each value is set as the whole variable and then released here. Clearing the list afterwards
    // keeps a later Drop from releasing it again.
    for (SavedVariable& v : s.variables) {
        Variable_SetValue(instance, v.id, ARRAY_INDEX_WHOLE, &v.value);
        ReleaseValue(&v.value);
    }
    s.variables.clear();
}

} // namespace

// ---- instances ---------------------------------------------------------------------------------

void CInstance::Save(VariableSaveBuffer* b)
{
    // A dirty box is recomputed first so the saved box matches the saved position.
    if (m_instFlags & IF_BBOX_DIRTY)
        Room_ComputeBoundingBox(this);
    b->WriteS32(i_id);
    b->WriteU32(m_instFlags);
    b->WriteS32(i_objindex);
    b->WriteS32(i_spriteindex);
    // This order must match s.image in ParseInstance and the image assignments in ApplyInstance.
    const float image[6] = {i_imageindex, i_imagespeed, i_imagescalex, i_imagescaley, i_imageangle, i_imagealpha};
    for (float f : image)
        b->WriteF32(f);
    b->WriteU32(i_imageblend);
    b->WriteS32(i_maskindex);
    b->WriteF32(i_depth);
    const float motion[13] = {i_x,         i_y,     i_xstart,   i_ystart,   i_xprevious, i_yprevious, i_direction,
                              i_speed,     i_friction, i_gravitydir, i_gravity, i_hspeed,  i_vspeed};
    for (float f : motion)
        b->WriteF32(f);
    for (float f : i_bbox)
        b->WriteF32(f);
    // Persistence is written a second time as 1 or 0 even though the flags word carries it; on
    // load this word wins.
    b->WriteS32((m_instFlags & IF_PERSISTENT) ? 1 : 0);
    for (int32_t alarm : i_timer)
        b->WriteS32(alarm);
    // Writes the marker and then the block only when a path state exists, mirroring
    // ParseInstance's branch.
    b->WriteS32(m_pPathTimeline != nullptr ? 1 : 0);
    if (m_pPathTimeline != nullptr) {
        const PathTimelineState& p = *m_pPathTimeline;
        b->WriteS32(p.pathIndex);
        b->WriteF32(p.pathPosition);
        b->WriteF32(p.pathPositionPrevious);
        b->WriteF32(p.pathSpeed);
        b->WriteF32(p.pathScale);
        b->WriteF32(p.pathOrientation);
        b->WriteS32(p.pathEndAction);
        b->WriteF32(p.pathXStart);
        b->WriteF32(p.pathYStart);
        b->WriteS32(p.timelineIndex);
        b->WriteF32(p.timelinePrevious);
        b->WriteF32(p.timelinePosition);
        b->WriteF32(p.timelineSpeed);
    }
    b->WriteS32(m_layerId);
    // Only variables whose value is not VALUE_UNSET are written. They are gathered first so the
    // count written before them matches the entries that follow.
    std::vector<std::pair<int32_t, RValue*>> variables;
    if (m_pPropertyMap != nullptr)
        for (auto& entry : *m_pPropertyMap)
            if (ValueKind(*entry.value) != VALUE_UNSET)
                variables.emplace_back(entry.key, entry.value);
    b->WriteS32(static_cast<int32_t>(variables.size()));
    for (auto& [id, cell] : variables) {
        b->WriteS32(id);
        Value_Write(b, cell);
    }
}

// The whole record is parsed before the instance is touched, so a false answer leaves the instance
// unchanged. After applying, Instance_WakeMotion runs.
bool CInstance::Load(VariableSaveBuffer* b, bool joinLists)
{
    SavedInstance s;
    if (!ParseInstance(b, s))
        return false;
    ApplyInstance(this, s, joinLists);
    Instance_WakeMotion();
    return true;
}

// ---- rooms -------------------------------------------------------------------------------------------

namespace {

// Any nonzero word reads as true, matching Room_WriteFlag's words.
bool ReadFlag(VariableSaveBuffer* b, bool* v)
{
    int32_t s;
    if (!b->ReadS32(&s))
        return false;
    *v = s != 0;
    return true;
}

// Truncates toward zero, so 12.9 gives 12 and -3.7 gives -3. A NaN or a value outside the int32
// range gives 0.
int32_t TruncateView(float v)
{
    if (!(v > -2147483648.0f && v < 2147483648.0f))
        return 0;
    return static_cast<int32_t>(v);
}

// The field order must match ParseBackground read for read.
void SerialiseBackground(const RoomBackgroundSlot& s, VariableSaveBuffer* b)
{
    Room_WriteFlag(b, s.visible);
    Room_WriteFlag(b, s.foreground);
    b->WriteS32(s.index);
    b->WriteF32(s.x);
    b->WriteF32(s.y);
    Room_WriteFlag(b, s.tileX);
    Room_WriteFlag(b, s.tileY);
    b->WriteF32(s.hSpeed);
    b->WriteF32(s.vSpeed);
    b->WriteF32(s.xScale);
    b->WriteF32(s.yScale);
    b->WriteS32(static_cast<int32_t>(s.blend));
    b->WriteF32(s.alpha);
}

// Fields are written into s as they are read, so a failure leaves s partly filled. Callers only
// pass ParsedRoom slots, which are discarded on failure.
bool ParseBackground(RoomBackgroundSlot& s, VariableSaveBuffer* b)
{
    int32_t blend = 0;
    const bool ok = ReadFlag(b, &s.visible) && ReadFlag(b, &s.foreground) && b->ReadS32(&s.index) &&
                    b->ReadF32(&s.x) && b->ReadF32(&s.y) && ReadFlag(b, &s.tileX) && ReadFlag(b, &s.tileY) &&
                    b->ReadF32(&s.hSpeed) && b->ReadF32(&s.vSpeed) && b->ReadF32(&s.xScale) &&
                    b->ReadF32(&s.yScale) && b->ReadS32(&blend) && b->ReadF32(&s.alpha);
    s.blend = static_cast<uint32_t>(blend);
    return ok;
}

// The view rectangle is saved as whole numbers, so fractions are lost across a save: a view x of
// 10.5 comes back as 10.
void SerialiseView(const RoomViewSlot& v, VariableSaveBuffer* b)
{
    Room_WriteFlag(b, v.visible);
    b->WriteS32(TruncateView(v.viewX));
    b->WriteS32(TruncateView(v.viewY));
    b->WriteS32(TruncateView(v.viewWidth));
    b->WriteS32(TruncateView(v.viewHeight));
    b->WriteS32(v.portX);
    b->WriteS32(v.portY);
    b->WriteS32(v.portWidth);
    b->WriteS32(v.portHeight);
    b->WriteF32(v.angle);
    b->WriteS32(v.borderX);
    b->WriteS32(v.borderY);
    b->WriteS32(v.speedX);
    b->WriteS32(v.speedY);
    b->WriteS32(v.followed);
    b->WriteS32(v.surfaceId);
    b->WriteS32(v.cameraId);
}

// The rectangle is read as whole numbers and turned back into floats; the port, border, speed and
// id fields are read directly.
bool ParseView(RoomViewSlot& v, VariableSaveBuffer* b)
{
    int32_t rect[4];
    const bool ok = ReadFlag(b, &v.visible) && b->ReadS32(&rect[0]) && b->ReadS32(&rect[1]) &&
                    b->ReadS32(&rect[2]) && b->ReadS32(&rect[3]) && b->ReadS32(&v.portX) && b->ReadS32(&v.portY) &&
                    b->ReadS32(&v.portWidth) && b->ReadS32(&v.portHeight) && b->ReadF32(&v.angle) &&
                    b->ReadS32(&v.borderX) && b->ReadS32(&v.borderY) && b->ReadS32(&v.speedX) &&
                    b->ReadS32(&v.speedY) && b->ReadS32(&v.followed) && b->ReadS32(&v.surfaceId) &&
                    b->ReadS32(&v.cameraId);
    v.viewX = static_cast<float>(rect[0]);
    v.viewY = static_cast<float>(rect[1]);
    v.viewWidth = static_cast<float>(rect[2]);
    v.viewHeight = static_cast<float>(rect[3]);
    return ok;
}

// The field order must match ParseTile.
void SerialiseTile(const RoomTile& t, VariableSaveBuffer* b)
{
    b->WriteF32(t.x);
    b->WriteF32(t.y);
    b->WriteS32(t.background);
    b->WriteS32(t.sourceX);
    b->WriteS32(t.sourceY);
    b->WriteS32(t.width);
    b->WriteS32(t.height);
    b->WriteF32(t.depth);
    b->WriteS32(t.id);
    b->WriteF32(t.xScale);
    b->WriteF32(t.yScale);
    b->WriteS32(t.blend);
    b->WriteF32(t.alpha);
    Room_WriteFlag(b, t.visible);
}

bool ParseTile(RoomTile& t, VariableSaveBuffer* b)
{
    return b->ReadF32(&t.x) && b->ReadF32(&t.y) && b->ReadS32(&t.background) && b->ReadS32(&t.sourceX) &&
           b->ReadS32(&t.sourceY) && b->ReadS32(&t.width) && b->ReadS32(&t.height) && b->ReadF32(&t.depth) &&
           b->ReadS32(&t.id) && b->ReadF32(&t.xScale) && b->ReadF32(&t.yScale) && b->ReadS32(&t.blend) &&
           b->ReadF32(&t.alpha) && ReadFlag(b, &t.visible);
}

// A whole room record, parsed and not yet applied.
struct ParsedRoom {
    std::string caption;
    std::string creationName;
    int32_t width = 0, height = 0, speed = 0;
    bool persistent = false, showColour = false, viewsEnabled = false;
    uint32_t colour = 0;
    // Exactly 8 background and 8 view slots are read, and Deserialise copies 8 of each.
    RoomBackgroundSlot backgrounds[8];
    RoomViewSlot views[8];
    std::vector<RoomTile> tiles;
    std::vector<CLayer*> layers;
    std::vector<SavedInstance> active, deactivated;

    // Frees layers still owned here. Deserialise nulls each one it hands over. It also drops the
    // variables of instance records that were never applied, so a failed parse leaks nothing.
    ~ParsedRoom()
    {
        for (CLayer* l : layers)
            Layer_Free(l);
        for (SavedInstance& s : active)
            s.Drop();
        for (SavedInstance& s : deactivated)
            s.Drop();
    }
};

// Reads a count and then that many records, appending to out. A negative count or a bad record
// fails, and records already appended are freed by the ParsedRoom destructor.
bool ParseInstances(VariableSaveBuffer* b, std::vector<SavedInstance>& out)
{
    int32_t n = 0;
    if (!b->ReadS32(&n) || n < 0)
        return false;
    for (int32_t i = 0; i < n; ++i) {
        SavedInstance s;
        if (!ParseInstance(b, s))
            return false;
        out.push_back(std::move(s));
    }
    return true;
}

// Reads a room record in the order CRoom::Serialise writes it. It answers true only when every
// field, layer and instance parsed, no two layers share an id, and no instance id repeats.
bool ParseRoom(VariableSaveBuffer* b, ParsedRoom& r)
{
    bool ok = Room_ReadText(b, &r.caption) && b->ReadS32(&r.width) && b->ReadS32(&r.height) &&
              b->ReadS32(&r.speed) && ReadFlag(b, &r.persistent) && b->ReadU32(&r.colour) &&
              ReadFlag(b, &r.showColour) && Room_ReadText(b, &r.creationName);
    for (int k = 0; ok && k < 8; ++k)
        ok = ParseBackground(r.backgrounds[k], b);
    ok = ok && ReadFlag(b, &r.viewsEnabled);
    for (int k = 0; ok && k < 8; ++k)
        ok = ParseView(r.views[k], b);
    int32_t n = 0;
    ok = ok && b->ReadS32(&n) && n >= 0;
    for (int32_t i = 0; ok && i < n; ++i) {
        RoomTile t;
        ok = ParseTile(t, b);
        if (ok)
            r.tiles.push_back(t);
    }
    // The tile count variable n is reused for the layer count.
    ok = ok && b->ReadS32(&n) && n >= 0;
    for (int32_t i = 0; ok && i < n; ++i) {
        // Layer_Parse answers null for a bad layer, which ends the parse.
        CLayer* layer = Layer_Parse(b);
        ok = layer != nullptr;
        if (ok)
            r.layers.push_back(layer);
    }
    // Two layers of one id would make the id lookups ambiguous.
    for (size_t i = 0; ok && i < r.layers.size(); ++i)
        for (size_t j = i + 1; ok && j < r.layers.size(); ++j)
            ok = r.layers[i]->id != r.layers[j]->id;
    ok = ok && ParseInstances(b, r.active) && ParseInstances(b, r.deactivated);
    // One id names one instance: a record that repeats one is corrupt.
    std::set<int32_t> ids;
    // One set spans both lists, so an id found in both active and deactivated also fails.
    for (const auto* list : {&r.active, &r.deactivated})
        for (size_t i = 0; ok && i < list->size(); ++i)
            ok = ids.insert((*list)[i].id).second;
    return ok;
}

// Copies the text with its terminator into KILN_ALLOC memory, which Deserialise later releases
// with KILN_FREE.
char* Duplicate(const char* text)
{
    const size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(KILN_ALLOC(n, false));
    memcpy(copy, text, n);
    return copy;
}

} // namespace

// Writes the room in the order ParseRoom reads it. Room_WriteFlag writes each flag as a word.
// ParseRoom expects exactly 8 background and 8 view slots, so the record parses back only when
// these arrays hold 8 each.
bool CRoom::Serialise(VariableSaveBuffer* b)
{
    // Refused before any byte is written, so the save holds no half record.
    if (m_pPhysicsWorld != nullptr) {
        // A room with a physics world raises a runtime error and writes nothing.
        RaiseRuntimeError("ERROR: game_save unavailable for rooms using physics");
        return false;
    }
    // A null caption or creation name is written as an empty string, so loading yields an empty
    // copy rather than null.
    b->WriteString(m_pCaption != nullptr ? m_pCaption : "");
    b->WriteS32(m_width);
    b->WriteS32(m_height);
    b->WriteS32(m_speed);
    Room_WriteFlag(b, m_persistent);
    b->WriteU32(m_colour);
    Room_WriteFlag(b, m_showColour);
    b->WriteString(m_pCreationCodeName != nullptr ? m_pCreationCodeName : "");
    for (auto* slot : m_pBackgrounds)
        SerialiseBackground(*slot, b);
    Room_WriteFlag(b, m_viewsEnabled);
    for (auto* slot : m_pViews)
        SerialiseView(*slot, b);
    b->WriteS32(static_cast<int32_t>(m_tiles.size()));
    for (const RoomTile& t : m_tiles)
        SerialiseTile(t, b);
    // The layer count comes from m_layerCount while the layers come from walking the list;
    // ParseRoom reads exactly as many layers as the count says.
    b->WriteS32(m_layerCount);
    for (CLayer* l = m_pLayers; l != nullptr; l = l->next)
        Layer_Serialise(l, b);
    // The same applies to instances: each stored count is followed by a walk of its list.
    b->WriteS32(m_activeCount);
    for (CInstance* i = m_activeHead; i != nullptr; i = i->m_pNextInRoom)
        i->Save(b);
    b->WriteS32(m_deactivatedCount);
    for (CInstance* i = m_deactivatedHead; i != nullptr; i = i->m_pNextInRoom)
        i->Save(b);
    return true;
}

// Runs the full parse without applying anything; the destructor of the parsed room frees all it
// read.
bool CRoom::CheckSerialised(VariableSaveBuffer* b)
{
    auto parsed = std::make_unique<ParsedRoom>();
    return ParseRoom(b, *parsed);
}

// Parses the whole record first, so a false answer leaves the room untouched. It then replaces the
// fields, tiles, layers and instances. With isCurrent set, the instances also join their object
// lists, the id map and their layers.
bool CRoom::Deserialise(VariableSaveBuffer* b, bool isCurrent)
{
    auto parsed = std::make_unique<ParsedRoom>();
    ParsedRoom& r = *parsed;
    if (!ParseRoom(b, r))
        return false;

    KILN_FREE(m_pCaption);
    m_pCaption = Duplicate(r.caption.c_str());
    m_width = r.width;
    m_height = r.height;
    m_speed = r.speed;
    m_persistent = r.persistent;
    m_colour = r.colour;
    m_showColour = r.showColour;
    KILN_FREE(m_pCreationCodeName);
    m_pCreationCodeName = Duplicate(r.creationName.c_str());
    for (int k = 0; k < 8; ++k)
        *m_pBackgrounds[k] = r.backgrounds[k];
    m_viewsEnabled = r.viewsEnabled;
    for (int k = 0; k < 8; ++k)
        *m_pViews[k] = r.views[k];
    // An empty saved tile list goes through ClearTiles. Otherwise m_tiles is replaced and
    // m_tileCache set to the last index, so 5 tiles give 4.
    if (r.tiles.empty()) {
        ClearTiles();
    } else {
        // Saved tiles keep their ids; the tile id counter is not touched.
        m_tiles = std::move(r.tiles);
        m_tileCache = static_cast<int32_t>(m_tiles.size()) - 1;
    }
    // The room's layers are cleared before the saved ones are read in.
    Layer_ClearRoomLayers(this);
    for (CLayer*& layer : r.layers) {
        Layer_ReadSaved(this, layer, isCurrent);
        // The slot is nulled so ParsedRoom's destructor does not free a layer the room now holds.
        layer = nullptr;
    }
    r.layers.clear();
    for (SavedInstance& s : r.active) {
        // The instance starts on HiddenObjectIndex and ApplyInstance then assigns the saved
        // object.
        auto* instance = new CInstance(0, 0, 0, HiddenObjectIndex, false);
        ApplyInstance(instance, s, isCurrent);
        GC_AddRoot(instance);
        // Active instances are inserted by depth.
        InsertActiveByDepth(instance);
        if (isCurrent) {
            InstanceIdMap_Add(instance);
            Layer_AssignInstance(this, instance);
        }
    }
    for (SavedInstance& s : r.deactivated) {
        auto* instance = new CInstance(0, 0, 0, HiddenObjectIndex, false);
        ApplyInstance(instance, s, isCurrent);
        GC_AddRoot(instance);
        // Deactivated instances are appended in saved order.
        AppendDeactivated(instance);
        // This bit is a bookkeeping bit, which ApplyInstance never takes from the save, so it is
        // set here once the instance is in the deactivated list.
        instance->m_instFlags |= IF_IN_DEACTIVATED_LIST;
        if (isCurrent) {
            InstanceIdMap_Add(instance);
            Layer_AssignInstance(this, instance);
        }
    }
    return true;
}
