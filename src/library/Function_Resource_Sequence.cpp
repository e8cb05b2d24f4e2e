// The sequence and animation-curve members of the resource family: reading
// and changing sequences, their tracks and keyframes, and curves; making
// and destroying sequences and curves; the new tracks, keyframes, keyframe
// data, channels and points a script links through their properties; the
// objects a sequence makes, and replacing them in a playing instance. The
// family registers them only for games of the newer format.
#include <cstring>
#include <iterator>

#include "containers/DS_Slots.h"
#include "foundation/MemoryManager.h"
#include "library/Function_Resource.h"
#include "script/Code_Array.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "sequence/AnimCurve.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/Sequence_Track.h"

namespace {

// Same builtin signature as the font members; parameters are maybe_unused because some members
// ignore argc, self and other.
#define SEQUENCE_BUILTIN(name) \
    void F_##name([[maybe_unused]] RValue& result, [[maybe_unused]] CInstance* self, \
                  [[maybe_unused]] CInstance* other, [[maybe_unused]] int argc, [[maybe_unused]] RValue* args)

bool IsObject(const RValue& v)
{
    // Only the bits under KIND_MASK name the value's type, so the other bits of kind are masked
    // off before comparing with VALUE_OBJECT.
    return (v.kind & KIND_MASK) == VALUE_OBJECT;
}

VXObjectBase* ObjectOfKind(const RValue& v, int32_t kind)
{
    // Null covers three cases alike: not an object, a null object pointer, and an object whose
    // m_kind differs from the one asked for.
    return IsObject(v) && v.pObj != nullptr && v.pObj->m_kind == kind ? v.pObj : nullptr;
}

// False (the error raised) when the call passed another count.
bool Count(int argc, int want, const char* message)
{
    // The count must match exactly, not just reach a minimum; on a mismatch the message is raised
    // and the caller returns with whatever result it preset.
    if (argc == want)
        return true;
    RaiseRuntimeErrorText(message);
    return false;
}

CSequenceBaseTrack* TrackArg(RValue* args, int index)
{
    // An object argument is judged only by its kind: an object that is not a track gives null and
    // never falls through to the id lookup.
    if (IsObject(args[index]))
        return static_cast<CSequenceBaseTrack*>(ObjectOfKind(args[index], OBJECT_KIND_SEQUENCETRACK));
    // A number is looked up in the track id map; Find answers a pointer to the stored track
    // pointer, or null when the id is absent.
    CSequenceBaseTrack** found = TrackIdMap().Find(GetArgInt32(args, index));
    return found != nullptr ? *found : nullptr;
}

CAnimCurve* CurveArg(RValue* args, int index)
{
    if (IsObject(args[index]))
        return static_cast<CAnimCurve*>(ObjectOfKind(args[index], OBJECT_KIND_ANIMCURVE));
    // Curves follow the same rule: an object of another kind gives null, and a number goes to the
    // curve list.
    return CurveList_Get(GetArgInt32(args, index));
}

void ResultObject(RValue& result, VXObjectBase* object)
{
    // The old result is released before the object pointer is stored over it with flags cleared.
    ReleaseValue(&result);
    result.pObj = object;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
}

void ResultString(RValue& result, const char* text)
{
    ReleaseValue(&result);
    // A null text becomes an empty string, so callers may pass unset names.
    MakeStringValue(&result, text != nullptr ? text : "");
}

void ResultReals(RValue& result, const int32_t* values, int32_t count)
{
    ReleaseValue(&result);
    // An empty array is created and filled element by element through ArrayElementRef; a count of
    // 0 answers an empty array rather than -1.
    CreateArrayFromReals(&result, 0);
    for (int32_t i = 0; i < count; ++i)
        SetReal(ArrayElementRef(&result, i), double(values[i]));
}

void ResultTrackIds(RValue& result, const CSequenceBaseTrack* head)
{
    std::vector<int32_t> ids;
    // Ids are collected in sibling-list order starting at the given head; a null head gives an
    // empty array.
    for (const CSequenceBaseTrack* t = head; t != nullptr; t = t->m_nextSibling)
        ids.push_back(t->m_trackId);
    ResultReals(result, ids.data(), int32_t(ids.size()));
}

// ---- sequence fields --------------------------------------------------------------------------

SEQUENCE_BUILTIN(sequence_length)
{
    // The setters answer -1 even when they succeed; this preset is the only result they write.
    SetResultReal(result, -1);
    if (!Count(argc, 2, "sequence_length() - wrong number of arguments"))
        return;
    if (CSequence* s = GetSequenceArg(args, 0)) {
        const int32_t length = GetArgInt32(args, 1);
        // Negative lengths clamp to 0: -5 stores 0.0 and 30 stores 30.0, and the sequence is then
        // marked modified.
        s->m_length = float(length < 0 ? 0 : length);
        s->MarkModified();
    }
}

SEQUENCE_BUILTIN(sequence_fps)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "sequence_fps() - wrong number of arguments"))
        return;
    if (CSequence* s = GetSequenceArg(args, 0)) {
        const float speed = GetArgFloat(args, 1);
        // A negative speed clamps to 0.0; unlike the length setter, this one does not call
        // MarkModified.
        s->m_playbackSpeed = speed < 0 ? 0.0f : speed;
    }
}

SEQUENCE_BUILTIN(sequence_loopmode)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "sequence_loopmode() - wrong number of arguments"))
        return;
    if (CSequence* s = GetSequenceArg(args, 0)) {
        // Only the three modes the playback knows: another would run the
        // head off the sequence.
        const int32_t mode = GetArgInt32(args, 1);
        // The unsigned cast folds negatives into huge values so one compare covers both ends: -1
        // becomes 4294967295 and is refused, as is 3, while 0, 1 and 2 are stored.
        if (uint32_t(mode) <= 2u)
            s->m_loopmode = mode;
        else
            ConsolePrintf("Trying to set loopmode property of sequence to out-of-bounds value %f\n", double(mode));
    }
}

SEQUENCE_BUILTIN(sequence_name)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "sequence_name() - wrong number of arguments"))
        return;
    if (CSequence* s = GetSequenceArg(args, 0))
        s->SetName(GetArgString(args, 1));
}

// The getters share this shape: preset -1, exactly one argument, and the read runs only when the
// sequence resolves, so an unknown sequence answers -1 with no error.
template <typename Read>
void SequenceGetter(RValue& result, int argc, RValue* args, const char* countMessage, Read read)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, countMessage))
        return;
    if (CSequence* s = GetSequenceArg(args, 0))
        read(s);
}

SEQUENCE_BUILTIN(sequence_get_length)
{
    SequenceGetter(result, argc, args, "sequence_get_length() - wrong number of arguments",
                   [&](CSequence* s) { SetResultReal(result, s->m_length); });
}

SEQUENCE_BUILTIN(sequence_get_fps)
{
    SequenceGetter(result, argc, args, "sequence_get_fps() - wrong number of arguments",
                   [&](CSequence* s) { SetResultReal(result, s->m_playbackSpeed); });
}

SEQUENCE_BUILTIN(sequence_get_loopmode)
{
    SequenceGetter(result, argc, args, "sequence_get_loopmode() - wrong number of arguments",
                   [&](CSequence* s) { SetResultReal(result, s->m_loopmode); });
}

SEQUENCE_BUILTIN(sequence_get_name)
{
    SequenceGetter(result, argc, args, "sequence_get_name() - wrong number of arguments",
                   [&](CSequence* s) { ResultString(result, s->m_name); });
}

SEQUENCE_BUILTIN(sequence_get_tracks)
{
    SequenceGetter(result, argc, args, "sequence_get_tracks() - wrong number of arguments",
                   [&](CSequence* s) { ResultTrackIds(result, s->m_tracksHead); });
}

SEQUENCE_BUILTIN(sequence_get_objects)
{
    SequenceGetter(result, argc, args, "sequence_get_objects() - wrong number of arguments", [&](CSequence* s) {
        int32_t count = 0;
        // CollectInstanceObjects hands back a buffer and its count; the values are copied into the
        // script array before the buffer is freed with KILN_FREE.
        int32_t* objects = CollectInstanceObjects(s, &count);
        ResultReals(result, objects, count);
        if (objects != nullptr)
            KILN_FREE(objects);
    });
}

// ---- tracks -----------------------------------------------------------------------------------

template <typename Read>
void TrackGetter(RValue& result, int argc, RValue* args, const char* countMessage, Read read)
{
    // Track getters mirror SequenceGetter: preset -1, one exact argument, and a track that fails
    // to resolve answers -1 silently.
    SetResultReal(result, -1);
    if (!Count(argc, 1, countMessage))
        return;
    if (CSequenceBaseTrack* t = TrackArg(args, 0))
        read(t);
}

SEQUENCE_BUILTIN(sequence_track_get_name)
{
    TrackGetter(result, argc, args, "sequence_track_get_name() - wrong number of arguments",
                [&](CSequenceBaseTrack* t) { ResultString(result, t->m_name); });
}

SEQUENCE_BUILTIN(sequence_track_get_type)
{
    TrackGetter(result, argc, args, "sequence_track_get_type() - wrong number of arguments",
                [&](CSequenceBaseTrack* t) { SetResultReal(result, t->m_type); });
}

SEQUENCE_BUILTIN(sequence_track_get_animcurves)
{
    TrackGetter(result, argc, args, "sequence_track_get_animcurves() - wrong number of arguments",
                [&](CSequenceBaseTrack* t) {
                    // There is one entry per curve slot, with -1 for an empty slot, so the array's
                    // length equals m_curveCount; slots holding curve 4 and null give [4, -1].
                    std::vector<int32_t> indices;
                    for (int32_t i = 0; i < t->m_curveCount; ++i)
                        indices.push_back(t->m_curves[i] != nullptr ? t->m_curves[i]->m_index : -1);
                    ResultReals(result, indices.data(), int32_t(indices.size()));
                });
}

SEQUENCE_BUILTIN(sequence_track_get_numkeyframes)
{
    // This count presets 0 rather than -1, so a bad call or unknown track reads as zero keyframes.
    SetResultReal(result, 0);
    if (!Count(argc, 1, "sequence_track_get_numkeyframes() - wrong number of arguments"))
        return;
    if (CSequenceBaseTrack* t = TrackArg(args, 0))
        SetResultReal(result, Track_GetLinkedKeyframeCount(t));
}

SEQUENCE_BUILTIN(sequence_track_get_tracks)
{
    // The count message names the keyframe-count member, as scripts have
    // always seen it.
    TrackGetter(result, argc, args, "sequence_track_get_numkeyframes() - wrong number of arguments",
                [&](CSequenceBaseTrack* t) { ResultTrackIds(result, t->m_childrenHead); });
}

// The curve index a real key's datum reports: its embedded curve among the
// track's own, or the registry's curve at the index.
double KeyCurveIndex(const CSequenceBaseTrack* track, const CRealTrackKey* d)
{
    if (d->m_curveIndex == -1)
        return -1;
    // For an embedded curve the loop only confirms that one of the track's own curves carries the
    // index; the value returned then equals d->m_curveIndex, or -1 if none does.
    if (d->m_hasEmbeddedCurve != 0) {
        for (int32_t i = 0; i < track->m_curveCount; ++i)
            if (track->m_curves[i] != nullptr && track->m_curves[i]->m_index == d->m_curveIndex)
                return track->m_curves[i]->m_index;
        return -1;
    }
    // Otherwise the index goes to the curve list, and a curve no longer there reports -1.
    const CAnimCurve* curve = CurveList_Get(d->m_curveIndex);
    return curve != nullptr ? curve->m_index : -1;
}

SEQUENCE_BUILTIN(sequence_track_get_keyframe)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "sequence_track_get_keyframe() - wrong number of arguments"))
        return;
    CSequenceBaseTrack* t = TrackArg(args, 0);
    const int32_t n = GetArgInt32(args, 1);
    // The index is bounded by the linked keyframe count before the store is touched: with 3
    // keyframes, an n of 3 or -1 leaves the answer at -1.
    if (n < 0 || t == nullptr || n >= Track_GetLinkedKeyframeCount(t))
        return;
    IKeyframeStore* store = t->GetLinkedKeyframeStore();
    IKeyframe* key = store != nullptr ? store->KeyAt(n) : nullptr;
    if (key == nullptr)
        return;
    CTrackKeyBase* d = nullptr;
    // Only the first channel's datum is used: the loop breaks after one element, and an empty
    // channel map leaves d null, so each case below falls back to its defaults.
    for (auto& slot : *key->m_channels) {
        d = slot.value;
        break;
    }
    // Nine slots fit the largest map: the four fixed entries plus the five the text case adds.
    const char* keys[9] = {"key", "length", "stretch", "disabled"};
    double reals[9] = {key->m_frame, key->m_length, key->m_stretch ? 1.0 : 0.0, key->m_disabled ? 1.0 : 0.0};
    const char* strings[9] = {};
    int32_t count = 4;
    // Appends one key with its real and optional text; entries added without text keep null in
    // strings.
    const auto add = [&](const char* name, double value, const char* text = nullptr) {
        keys[count] = name;
        reals[count] = value;
        strings[count] = text;
        ++count;
    };
    switch (t->m_type) {
    case SEQTRACK_GRAPHIC: add("sprite_index", d ? static_cast<CGraphicTrackKey*>(d)->m_spriteIndex : -1); break;
    case SEQTRACK_AUDIO: {
        const auto* a = static_cast<CAudioTrackKey*>(d);
        add("sound_index", a ? a->m_soundIndex : -1);
        add("emitter_index", a ? a->m_emitterIndex : -1);
        add("mode", a ? a->m_playbackMode : 0);
        break;
    }
    case SEQTRACK_REAL: {
        const auto* r = static_cast<CRealTrackKey*>(d);
        add("value", r ? r->m_value : 0);
        add("curve_index", r ? KeyCurveIndex(t, r) : -1);
        break;
    }
    case SEQTRACK_COLOUR: add("value", d ? double(static_cast<CColorTrackKey*>(d)->m_colour) : 0); break;
    case SEQTRACK_BOOL: add("value", d && static_cast<CBoolTrackKey*>(d)->m_value ? 1 : 0); break;
    case SEQTRACK_STRING: {
        const char* text = d ? static_cast<CStringTrackKey*>(d)->m_value : nullptr;
        add("value", 0, text != nullptr ? text : "");
        break;
    }
    case SEQTRACK_SEQUENCE: add("sequence_index", d ? static_cast<CSequenceTrackKey*>(d)->m_sequence : -1); break;
    case SEQTRACK_INSTANCE: add("object_index", d ? static_cast<CInstanceTrackKey*>(d)->m_objectIndex : -1); break;
    case SEQTRACK_TEXT: {
        const auto* x = static_cast<CTextTrackKey*>(d);
        add("text", 0, x && x->m_text ? x->m_text : "");
        add("wrap", x && x->m_wrap ? 1 : 0);
        // Alignment is packed with vertical in bits 8 to 15 and horizontal in the low byte: 0x0102
        // gives alignmentV 1 and alignmentH 2.
        add("alignmentV", x ? (x->m_alignment >> 8) & 0xFF : 0);
        add("alignmentH", x ? x->m_alignment & 0xFF : 0);
        add("font_index", x ? x->m_fontIndex : -1);
        break;
    }
    default: return;  // the structural tracks and sprite frames give no map
    }
    // The first count entries of each array become a new map, whose returned handle is the answer.
    SetResultReal(result, DsMap_CreateFromPairs(count, keys, reals, strings));
}

SEQUENCE_BUILTIN(sequence_track_new)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "sequencetrack_new() - requires a type parameter"))
        return;
    const int32_t type = GetArgInt32(args, 0);
    // Codes 12, 15 and 16 are refused without calling SequenceTrack_New; 15 and 16 are the
    // keyframe-only codes of KeyKindOfCode, and a null from SequenceTrack_New takes the same error
    // path.
    CSequenceBaseTrack* track = type == 12 || type == 15 || type == 16 ? nullptr : SequenceTrack_New(type);
    if (track == nullptr) {
        RaiseRuntimeErrorText("Unsupported track type");
        return;
    }
    ResultObject(result, track);
}

// The key kind of a keyframe type code (track codes plus 15 message and 16
// moment), or -1.
int32_t KeyKindOfCode(int32_t code)
{
    switch (code) {
    case 15: return SEQKEY_MESSAGE;
    case 16: return SEQKEY_MOMENT;
    // The group code has no key kind; any other code goes to SequenceTrack_KeyKind, and callers
    // treat every negative result as unsupported.
    default: return code == SEQTRACK_GROUP ? -1 : SequenceTrack_KeyKind(code);
    }
}

SEQUENCE_BUILTIN(sequence_keyframe_new)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "sequencekeyframe_new() - requires a type parameter"))
        return;
    const int32_t kind = KeyKindOfCode(GetArgInt32(args, 0));
    if (kind < 0) {
        RaiseRuntimeErrorText("Unsupported keyframe type");
        return;
    }
    // The keyframe is made with new and handed to the script as an object value through
    // ResultObject.
    ResultObject(result, new Keyframe<CTrackKeyBase>(SequenceKeyKind(kind)));
}

SEQUENCE_BUILTIN(sequence_keyframedata_new)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "sequencekeyframedata_new() - requires a type parameter"))
        return;
    const int32_t kind = KeyKindOfCode(GetArgInt32(args, 0));
    if (kind < 0) {
        RaiseRuntimeErrorText("Unsupported keyframe type");
        return;
    }
    // Keyframe data is made on its own by TrackKey_New, with the same type codes and the same
    // refusal.
    ResultObject(result, TrackKey_New(SequenceKeyKind(kind)));
}

// ---- curves -----------------------------------------------------------------------------------

SEQUENCE_BUILTIN(animcurve_get)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "animcurve_get() - requires a curve ID"))
        return;
    // CurveArg accepts a curve object or a curve list index; a failure in either form raises the
    // error.
    CAnimCurve* curve = CurveArg(args, 0);
    if (curve == nullptr) {
        RaiseRuntimeErrorText("animcurve_get() - specified curve not valid");
        return;
    }
    ResultObject(result, curve);
}

int32_t ChannelIndexByName(const CAnimCurve* curve, const char* name)
{
    // A linear scan returns the first channel whose name matches exactly; null channels and
    // unnamed channels are skipped, and no match gives -1.
    for (size_t i = 0; i < curve->m_channels.size(); ++i) {
        const CAnimCurveChannel* c = curve->m_channels[i];
        if (c != nullptr && c->m_name != nullptr && std::strcmp(c->m_name, name) == 0)
            return int32_t(i);
    }
    return -1;
}

SEQUENCE_BUILTIN(animcurve_get_channel)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "animcurve_get_channel() - wrong number of arguments"))
        return;
    CAnimCurve* curve = nullptr;
    // Failures differ by argument form: an object of the wrong kind raises an error, while an
    // unknown numeric index returns -1 silently.
    if (IsObject(args[0])) {
        curve = static_cast<CAnimCurve*>(ObjectOfKind(args[0], OBJECT_KIND_ANIMCURVE));
        if (curve == nullptr) {
            RaiseRuntimeErrorText(
                "animcurve_get_channel() - invalid object specified as curve object (either null or wrong type)");
            return;
        }
    } else {
        curve = CurveList_Get(GetArgInt32(args, 0));
        if (curve == nullptr)
            return;
    }
    int32_t index = -1;
    // A name that matches no channel answers -1 without an error, while a numeric index outside 0
    // to size-1 raises one; with 2 channels, index 2 is refused.
    if ((args[1].kind & KIND_MASK) == VALUE_STRING) {
        index = ChannelIndexByName(curve, GetArgString(args, 1));
        if (index < 0)
            return;
    } else {
        index = GetArgInt32(args, 1);
        if (index < 0 || index >= int32_t(curve->m_channels.size())) {
            RaiseRuntimeErrorText("animcurve_get_channel() - specified channel index out of range");
            return;
        }
    }
    // Either path leaves index in range, but the slot itself may still be null.
    CAnimCurveChannel* channel = curve->m_channels[size_t(index)];
    if (channel == nullptr) {
        RaiseRuntimeErrorText("animcurve_get_channel() - specified channel is invalid");
        return;
    }
    ResultObject(result, channel);
}

SEQUENCE_BUILTIN(animcurve_get_channel_index)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "animcurve_get_channel_index() - wrong number of arguments"))
        return;
    CAnimCurve* curve = CurveArg(args, 0);
    if (curve == nullptr) {
        RaiseRuntimeErrorText("animcurve_get() - specified curve not valid");
        return;
    }
    // The channel must be named by string here; a number is refused rather than checked against
    // the channel count.
    if ((args[1].kind & KIND_MASK) != VALUE_STRING) {
        RaiseRuntimeErrorText("animcurve_get_channel() - second parameter must be channel name");
        return;
    }
    SetResultReal(result, ChannelIndexByName(curve, GetArgString(args, 1)));
}

SEQUENCE_BUILTIN(animcurve_channel_evaluate)
{
    SetResultReal(result, 0);
    if (!Count(argc, 2, "animcurvechannel_evaluate() - wrong number of arguments"))
        return;
    // Only a channel object is accepted; numbers have no lookup here, so any non-object argument
    // fails.
    auto* channel = static_cast<CAnimCurveChannel*>(ObjectOfKind(args[0], OBJECT_KIND_ANIMCURVECHANNEL));
    if (channel == nullptr) {
        RaiseRuntimeErrorText("animcurvechannel_evaluate() - first parameter is not valid animation curve channel");
        return;
    }
    // The position is read as a float and the channel's Evaluate result is the answer; every
    // failed call leaves the preset 0.
    SetResultReal(result, channel->Evaluate(GetArgFloat(args, 1)));
}

// ---- making and destroying --------------------------------------------------------------------

SEQUENCE_BUILTIN(sequence_create)
{
    SetResultReal(result, -1);
    if (!Count(argc, 0, "sequence_create() - wrong number of arguments"))
        return;
    CSequence* s = g_SequenceManager.NewSequence();
    if (s == nullptr) {
        RaiseRuntimeErrorText("sequence_create() - could not create new sequence");
        return;
    }
    ResultObject(result, s);
}

SEQUENCE_BUILTIN(sequence_destroy)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "sequence_destroy() - requires a sequence ID or object"))
        return;
    CSequence* s = GetSequenceArg(args, 0);
    // ContainsSequence is checked as well because an object argument resolves by kind alone,
    // without asking the manager.
    if (s == nullptr || !g_SequenceManager.ContainsSequence(s)) {
        RaiseRuntimeErrorText("sequence_destroy() - specified sequence not valid");
        return;
    }
    // Sequences loaded from the data file are refused; only ones made at run time can be removed.
    if (s->m_loadedFromDataFile) {
        RaiseRuntimeErrorText("sequence_destroy() - can't delete a sequence created in the IDE");
        return;
    }
    // Instances still playing it must not follow its slot to the next
    // sequence made there.
    const int32_t index = s->m_index;
    for (int32_t i = 0; i < g_SequenceManager.m_instanceCapacity; ++i) {
        CSequenceInstance* inst = g_SequenceManager.m_instances[i];
        if (inst != nullptr && inst->sequenceIndex == index)
            inst->sequenceIndex = -1;
    }
    // Removal comes last, once no instance refers to its index; the answer stays -1 on success.
    g_SequenceManager.RemoveSequence(s);
}

SEQUENCE_BUILTIN(sequence_get)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "sequence_get() - requires a sequence ID"))
        return;
    CSequence* s = GetSequenceArg(args, 0);
    if (s == nullptr) {
        RaiseRuntimeErrorText("sequence_get() - specified sequence not valid");
        return;
    }
    ResultObject(result, s);
}

SEQUENCE_BUILTIN(sequence_exists)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "sequence_exists() - requires a sequence ID or struct"))
        return;
    if (IsObject(args[0])) {
        const VXObjectBase* o = ObjectOfKind(args[0], OBJECT_KIND_SEQUENCE);
        // An object answers true only if it is a sequence the manager still contains.
        SetResultReal(result, o != nullptr && g_SequenceManager.ContainsSequence(static_cast<const CSequence*>(o)));
        return;
    }
    // Any non-object, including a string, is read as a numeric id here, unlike GetSequenceArg,
    // which looks strings up by name.
    SetResultReal(result, g_SequenceManager.GetSequence(GetArgInt32(args, 0)) != nullptr);
}

SEQUENCE_BUILTIN(animcurve_create)
{
    SetResultReal(result, -1);
    if (!Count(argc, 0, "animcurve_create() - wrong number of arguments"))
        return;
    CAnimCurve* curve = CurveList_NewCurve();
    if (curve == nullptr) {
        RaiseRuntimeErrorText("animcurve_create() - could not create new curve");
        return;
    }
    ResultObject(result, curve);
}

SEQUENCE_BUILTIN(animcurve_destroy)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "animcurve_destroy() - requires a curve ID or object"))
        return;
    CAnimCurve* curve = CurveArg(args, 0);
    // Membership in the curve list is checked too, since a curve object resolves by kind alone.
    if (curve == nullptr || !CurveList_Contains(curve)) {
        RaiseRuntimeErrorText("animcurve_destroy() - specified curve not valid");
        return;
    }
    // Curves from the data file are refused, like their sequences.
    if (curve->m_loadedFromDataFile) {
        RaiseRuntimeErrorText("animcurve_destroy() - can't delete a curve created in the IDE");
        return;
    }
    CurveList_RemoveCurve(curve);
}

SEQUENCE_BUILTIN(animcurve_exists)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "animcurve_exists() - requires an animcurve ID or struct"))
        return;
    if (IsObject(args[0])) {
        const VXObjectBase* o = ObjectOfKind(args[0], OBJECT_KIND_ANIMCURVE);
        SetResultReal(result, o != nullptr && CurveList_Contains(static_cast<const CAnimCurve*>(o)));
        return;
    }
    SetResultReal(result, CurveList_Get(GetArgInt32(args, 0)) != nullptr);
}

SEQUENCE_BUILTIN(animcurve_channel_new)
{
    // There is no count check: any arguments are ignored and a new channel object is answered;
    // animcurve_point_new below does the same with a point.
    ResultObject(result, new CAnimCurveChannel());
}

SEQUENCE_BUILTIN(animcurve_point_new)
{
    ResultObject(result, new CCurvePoint());
}

SEQUENCE_BUILTIN(sequence_instance_override_object)
{
    SetResultReal(result, -1);
    if (!Count(argc, 3, "sequence_instance_override_object() - wrong number of arguments"))
        return;
    // The instance must be passed as a sequence-instance object; ids are not looked up.
    auto* inst = static_cast<CSequenceInstance*>(ObjectOfKind(args[0], OBJECT_KIND_SEQUENCEINSTANCE));
    if (inst == nullptr) {
        RaiseRuntimeErrorText("sequence_instance_override_object() - specified sequence instance is not valid");
        return;
    }
    const int32_t object = GetArgInt32(args, 1);
    const int32_t replacement = GetArgInt32(args, 2);
    // The instance's sequence is found by its stored index; when it no longer resolves, the call
    // returns and leaves -1.
    CSequence* s = g_SequenceManager.GetSequence(inst->sequenceIndex);
    if (s == nullptr)
        return;
    // The scope object lives to the end of the function, spanning the CreateTrackInstances call on
    // the sequence's top-level tracks.
    TrackPathScope scope(s);
    inst->CreateTrackInstances(s->m_tracksHead, object, replacement, -1);
}

#undef SEQUENCE_BUILTIN

// Stringizes the member name so each table entry pairs the script name with its F_ function.
#define MEMBER(name) {#name, F_##name}
// Table order is the order the family gets; ResourceSequenceMembers hands out this array and its
// size.
const ResourceMember kMembers[] = {
    MEMBER(sequence_length), MEMBER(sequence_fps), MEMBER(sequence_loopmode), MEMBER(sequence_name),
    MEMBER(sequence_get_length), MEMBER(sequence_get_fps), MEMBER(sequence_get_loopmode),
    MEMBER(sequence_get_name), MEMBER(sequence_get_tracks), MEMBER(sequence_track_get_name),
    MEMBER(sequence_track_get_type), MEMBER(sequence_track_get_animcurves),
    MEMBER(sequence_track_get_numkeyframes), MEMBER(sequence_track_get_keyframe),
    MEMBER(sequence_track_get_tracks), MEMBER(animcurve_get), MEMBER(animcurve_get_channel),
    MEMBER(animcurve_get_channel_index), MEMBER(animcurve_channel_evaluate), MEMBER(sequence_create),
    MEMBER(sequence_destroy), MEMBER(sequence_get), MEMBER(sequence_exists), MEMBER(animcurve_create),
    MEMBER(animcurve_destroy), MEMBER(animcurve_exists), MEMBER(animcurve_channel_new),
    MEMBER(animcurve_point_new), MEMBER(sequence_keyframe_new), MEMBER(sequence_keyframedata_new),
    MEMBER(sequence_track_new), MEMBER(sequence_get_objects), MEMBER(sequence_instance_override_object),
};
#undef MEMBER

// The count is pinned at 33, so adding or removing a MEMBER entry fails to compile until this line
// is updated.
static_assert(std::size(kMembers) == 33, "the family has 33 sequence and curve members");

} // namespace

// The order of tests matters: a string is a name lookup, an object is judged only by its sequence
// kind with no fallback, and anything else is a numeric index.
CSequence* GetSequenceArg(RValue* args, int index)
{
    const RValue& v = args[index];
    if ((v.kind & KIND_MASK) == VALUE_STRING)
        return g_SequenceManager.FindSequenceByName(GetArgString(args, index));
    if (IsObject(v))
        return static_cast<CSequence*>(ObjectOfKind(v, OBJECT_KIND_SEQUENCE));
    return g_SequenceManager.GetSequence(GetArgInt32(args, index));
}

const ResourceMember* ResourceSequenceMembers(int32_t* count)
{
    *count = int32_t(std::size(kMembers));
    return kMembers;
}
