/*
 * Loads sequences and animation curves from a data-file image. In the SEQN chunk, each offset
 * names a sequence record, which is read in this order: header fields, message keyframes, the
 * track tree, event entries and moment keyframes. In the ACRV chunk, each offset names a curve
 * with its channels and points. A Reader cursor checks every word, text offset and count against
 * the image. On failure it writes a message naming the sequence, track or curve into one shared
 * buffer, and the public functions return that buffer through error. Tracks, curves, channels and
 * points go to their owner before their own records are read, so a partial load leaves them owned.
 * BindSequenceEventScripts then turns stored function indices and moment names into method values.
 */
#include "sequence/Sequence_Load.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "script/Code_GC.h"
#include "script/Code_Value.h"
#include "sequence/Sequence_Keyframe.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Property.h"
#include "sequence/Sequence_Track.h"
#include "vm/Code_Function.h"

namespace {

// The single message buffer every failure writes. Because callers get pointers to it, a later
// failure overwrites an earlier message.
char g_SequenceLoadError[512];

// The smallest record of each kind in bytes, for checking counts against
// the bytes left: a keyframe header, a track, an event entry, a channel.
constexpr size_t kKeyframeHeaderBytes = 20;
// Model name, name, sub-type, traits, creation flag and three counts: eight words.
constexpr size_t kTrackRecordBytes = 32;
// A slot word plus a function-name offset word.
constexpr size_t kEventEntryBytes = 8;
// A curve channel record without points, and one point record.
constexpr size_t kChannelRecordBytes = 16;
// Six floats: x, value and two handle pairs.
constexpr size_t kPointRecordBytes = 24;

// The smallest channel record of a kind, counting the channel number word. Audio has three more
// words (16 bytes). Text has four (20). Real and colour have value, flag and index (16). Every
// other kind has one word (8).
size_t ChannelRecordBytes(SequenceKeyKind kind)
{
    switch (kind) {
    case SEQKEY_AUDIO: return 16;
    case SEQKEY_TEXT: return 20;
    case SEQKEY_REAL:
    case SEQKEY_COLOUR: return 16;
    default: return 8;
    }
}

// The read position in the file and what is being read, for messages.
class Reader {
public:
    Reader(const uint8_t* image, size_t size, size_t at) : image_(image), size_(size), at_(at) {}

    // Prefixes the detail with its location, e.g. `ACRV: curve 3: …` or `SEQN: sequence 2 "name",
    // track "t": …`. It returns false so that callers can write `return r.Fail(...)`. Details
    // longer than 255 characters are cut.
    bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char detail[256];
        va_list args;
        va_start(args, format);
        vsnprintf(detail, sizeof detail, format, args);
        va_end(args);
        std::string where = curveIndex_ >= 0 ? "ACRV: curve " + std::to_string(curveIndex_)
                                             : "SEQN: sequence " + std::to_string(sequenceIndex_);
        if (curveIndex_ < 0 && !sequenceName_.empty())
            where += " \"" + sequenceName_ + "\"";
        if (curveIndex_ < 0 && !trackName_.empty())
            where += ", track \"" + trackName_ + "\"";
        snprintf(g_SequenceLoadError, sizeof g_SequenceLoadError, "%s: %s", where.c_str(), detail);
        return false;
    }

    bool Word(uint32_t* out, const char* what)
    {
        // `at_ > size_` is tested first so that `size_ - at_` cannot wrap. For example, with size
        // 10 and at 8 only 2 bytes remain, so the read fails.
        if (at_ > size_ || size_ - at_ < 4)
            return Fail("%s at byte %zu runs past the end of the file", what, at_);
        *out = Bytes_LoadU32(image_ + at_);
        at_ += 4;
        return true;
    }
    bool Int(int32_t* out, const char* what)
    {
        uint32_t w = 0;
        if (!Word(&w, what))
            return false;
        *out = static_cast<int32_t>(w);
        return true;
    }
    bool Float(float* out, const char* what)
    {
        uint32_t w = 0;
        if (!Word(&w, what))
            return false;
        // Reinterprets the word's bits as a float without conversion.
        memcpy(out, &w, 4);
        return true;
    }
    // A text offset: null for 0, else a text that ends inside the file.
    bool Text(const char** out, const char* what)
    {
        uint32_t offset = 0;
        if (!Word(&offset, what))
            return false;
        return TextAt(offset, out, what);
    }
    // Offset 0 means no text, not the byte at 0. The memchr runs to the end of the image, so any
    // returned text is terminated inside it.
    bool TextAt(uint32_t offset, const char** out, const char* what)
    {
        *out = nullptr;
        if (offset == 0)
            return true;
        if (offset >= size_)
            return Fail("%s offset %u is outside the file", what, offset);
        if (memchr(image_ + offset, 0, size_ - offset) == nullptr)
            return Fail("%s at byte %u has no terminating 0 inside the file", what, offset);
        *out = reinterpret_cast<const char*>(image_ + offset);
        return true;
    }
    // A count that is not negative and whose records (at least perRecord
    // bytes each) fit the bytes left.
    bool Count(int32_t* out, size_t perRecord, const char* what)
    {
        if (!Int(out, what))
            return false;
        // A cursor already past the end counts as 0 bytes left.
        const size_t left = at_ <= size_ ? size_ - at_ : 0;
        // Dividing the bytes left, instead of multiplying the count, cannot overflow. With 100
        // bytes left and 20 per record, at most 5 records pass. This is only a lower bound, since
        // records may turn out larger.
        if (*out < 0 || static_cast<size_t>(*out) > left / perRecord)
            return Fail("%s %d does not fit the %zu bytes left in the file", what, *out, left);
        return true;
    }
    bool Align()
    {
        // Rounds up to a multiple of 4: 13 becomes 16 and 16 stays 16. Landing exactly on the end
        // is allowed.
        const size_t aligned = (at_ + 3) & ~size_t(3);
        if (aligned > size_)
            return Fail("keyframes at byte %zu run past the end of the file", at_);
        at_ = aligned;
        return true;
    }

    void SetSequence(int32_t index, const char* name)
    {
        sequenceIndex_ = index;
        sequenceName_ = name != nullptr ? name : "";
    }
    void SetCurve(int32_t index) { curveIndex_ = index; }
    size_t At() const { return at_; }
    // A track without a name is shown as "(unnamed)" in messages.
    void SetTrack(const char* name) { trackName_ = name != nullptr ? name : "(unnamed)"; }
    const std::string& TrackName() const { return trackName_; }
    // Puts back the parent's name after child tracks replaced it.
    void RestoreTrack(const std::string& name) { trackName_ = name; }

private:
    const uint8_t* image_;
    size_t size_;
    size_t at_;
    int32_t sequenceIndex_ = 0;
    // Switches Fail's prefix from the sequence and track to the curve.
    int32_t curveIndex_ = -1;   // >= 0 while reading the ACRV chunk
    std::string sequenceName_;
    std::string trackName_;
};

// The channel records of a curve: count channels back to back, each with
// its points. Every object joins its owner (through the write barrier)
// before its own records are read, so a failure leaves nothing unowned.
bool ReadCurveChannels(Reader& r, CAnimCurve* curve)
{
    // Reserving is bounded because Count already limited count to the bytes left divided by 16.
    int32_t count = 0;
    if (!r.Count(&count, kChannelRecordBytes, "channel count"))
        return false;
    curve->m_channels.reserve(size_t(count));
    curve->MarkModified();
    for (int32_t c = 0; c < count; ++c) {
        // Each channel is pushed and linked through the barrier before its fields are read, so a
        // failed read leaves it inside the curve.
        auto* channel = new CAnimCurveChannel();
        curve->m_channels.push_back(channel);
        GC_WriteBarrier(curve, channel);
        const char* name = nullptr;
        int32_t points = 0;
        if (!r.Text(&name, "channel name") || !r.Int(&channel->m_type, "channel type") ||
            !r.Int(&channel->m_iterations, "channel iterations") || !r.Count(&points, kPointRecordBytes, "point count"))
            return false;
        channel->SetName(name);
        channel->m_points.reserve(size_t(points));
        channel->MarkModified();
        for (int32_t p = 0; p < points; ++p) {
            // Points join their channel the same way before their six floats are read.
            auto* point = new CCurvePoint();
            channel->m_points.push_back(point);
            GC_WriteBarrier(channel, point);
            if (!r.Float(&point->m_x, "point x") || !r.Float(&point->m_value, "point value") ||
                !r.Float(&point->m_handleInX, "point handle") || !r.Float(&point->m_handleInY, "point handle") ||
                !r.Float(&point->m_handleOutX, "point handle") || !r.Float(&point->m_handleOutY, "point handle"))
                return false;
            point->MarkModified();
        }
    }
    return true;
}

// A curve embedded in SEQN data at the cursor: registered (a registry slot
// and root) or a new unregistered curve, handed to *out before its records
// are read so that the caller owns it even on failure.
bool ReadEmbeddedCurve(Reader& r, bool registered, CAnimCurve** out)
{
    *out = nullptr;
    // The header word is consumed and ignored.
    uint32_t unused = 0;
    if (!r.Word(&unused, "embedded curve header"))
        return false;
    // A registered curve takes a registry slot, and only that path can yield null. An unregistered
    // curve is a plain new object the caller must keep reachable.
    CAnimCurve* curve = registered ? CurveList_NewCurve() : new CAnimCurve();
    if (curve == nullptr)
        return r.Fail("no curve registry slot for an embedded animation curve");
    *out = curve;
    return ReadCurveChannels(r, curve);
}

// Channel data that no keyframe took: left to the collector, or deleted
// while owners delete.
void DropChannels(KeyChannelMap* channels)
{
    // Channel data are deleted only while owners delete; otherwise the collector reclaims them.
    // The map itself is always deleted.
    if (Sequence_OwnersDelete()) {
        for (auto& slot : *channels)
            SequenceObject_Delete(slot.value);
    }
    delete channels;
}

// One channel record of the kind into a new datum.
bool ReadChannel(Reader& r, SequenceKeyKind kind, CTrackKeyBase** out)
{
    *out = nullptr;
    int32_t channel = 0;
    if (!r.Int(&channel, "channel number"))
        return false;
    // The datum goes out through `out` before its fields are read. The caller then puts it in the
    // map even when the read fails, and drops it with the map.
    CTrackKeyBase* datum = TrackKey_New(kind);
    datum->m_channel = channel;
    *out = datum;
    switch (kind) {
    case SEQKEY_GRAPHIC: return r.Int(&static_cast<CGraphicTrackKey*>(datum)->m_spriteIndex, "sprite index");
    case SEQKEY_INSTANCE: return r.Int(&static_cast<CInstanceTrackKey*>(datum)->m_objectIndex, "object index");
    case SEQKEY_SEQUENCE: return r.Int(&static_cast<CSequenceTrackKey*>(datum)->m_sequence, "sequence index");
    case SEQKEY_SPRITEFRAMES:
        return r.Int(&static_cast<CSpriteFramesTrackKey*>(datum)->m_imageIndex, "image index");
    case SEQKEY_AUDIO: {
        auto* d = static_cast<CAudioTrackKey*>(datum);
        return r.Int(&d->m_soundIndex, "sound index") && r.Int(&d->m_emitterIndex, "emitter index") &&
               r.Int(&d->m_playbackMode, "playback mode");
    }
    case SEQKEY_TEXT: {
        auto* d = static_cast<CTextTrackKey*>(datum);
        const char* text = nullptr;
        int32_t wrap = 0;
        if (!r.Text(&text, "text") || !r.Int(&wrap, "wrap word") || !r.Int(&d->m_alignment, "alignment") ||
            !r.Int(&d->m_fontIndex, "font index"))
            return false;
        d->m_text = Sequence_CopyText(text);
        // Only a wrap word of exactly 1 turns wrapping on; other nonzero values do not.
        d->m_wrap = wrap == 1;
        return true;
    }
    case SEQKEY_BOOL: {
        uint32_t w = 0;
        if (!r.Word(&w, "bool word"))
            return false;
        // Only the low byte of the word decides the value.
        static_cast<CBoolTrackKey*>(datum)->m_value = (w & 0xFF) != 0;
        return true;
    }
    case SEQKEY_STRING: {
        const char* text = nullptr;
        if (!r.Text(&text, "string value"))
            return false;
        static_cast<CStringTrackKey*>(datum)->m_value = Sequence_CopyText(text);
        return true;
    }
    case SEQKEY_REAL:
    case SEQKEY_COLOUR: {
        auto* d = static_cast<CCurveTrackKey*>(datum);
        bool ok;
        if (kind == SEQKEY_REAL)
            ok = r.Float(&static_cast<CRealTrackKey*>(datum)->m_value, "real value");
        else
            ok = r.Word(&static_cast<CColorTrackKey*>(datum)->m_colour, "colour");
        if (!ok || !r.Int(&d->m_hasEmbeddedCurve, "embedded-curve flag") || !r.Int(&d->m_curveIndex, "curve index"))
            return false;
        // Keeps the curve the index names now, so that RegistryCurve can later tell whether the
        // slot still holds that same curve.
        d->m_registryCurve = CurveList_Get(d->m_curveIndex);
        GC_WriteBarrier(d, d->m_registryCurve);
        if (d->m_hasEmbeddedCurve == 0)
            return true;
        CAnimCurve* curve = nullptr;
        // The embedded curve is stored in the key even when its records fail, so the key owns what
        // was created.
        const bool read = ReadEmbeddedCurve(r, false, &curve);
        if (curve != nullptr)
            SequenceProperty_Store(d, reinterpret_cast<VXObjectBase**>(&d->m_curve), curve);
        return read;
    }
    case SEQKEY_MESSAGE: {
        auto* d = static_cast<CMessageEventKey*>(datum);
        int32_t count = 0;
        // Each message is one text offset word, hence 4 bytes per record.
        if (!r.Count(&count, 4, "message count"))
            return false;
        char** events = count > 0 ? static_cast<char**>(KILN_ALLOC(sizeof(char*) * size_t(count), true)) : nullptr;
        // The array goes to the key before its texts are read, so a failure partway leaves it
        // owned by the key.
        d->SetEvents(events, count);
        for (int32_t i = 0; i < count; ++i) {
            const char* text = nullptr;
            if (!r.Text(&text, "message"))
                return false;
            events[i] = Sequence_CopyText(text);
        }
        return true;
    }
    case SEQKEY_MOMENT: {
        // Only one function name is read whatever the positive count. A count of 0 or less means
        // no name word follows.
        int32_t count = 0;
        if (!r.Int(&count, "moment name count"))
            return false;
        if (count <= 0)
            return true;
        const char* text = nullptr;
        if (!r.Text(&text, "moment function name"))
            return false;
        static_cast<CMomentEventKey*>(datum)->m_functionName = Sequence_CopyText(text);
        return true;
    }
    default:
        return r.Fail("unknown key kind %d", int(kind));
    }
}

// count keyframes of the kind into the store (null: read and dropped).
// Event keyframes (length 0, frames just below the sequence end moved onto
// it) when eventLength >= 0.
bool ReadKeyframes(Reader& r, IKeyframeStore* store, SequenceKeyKind kind, int32_t count, float eventLength)
{
    for (int32_t k = 0; k < count; ++k) {
        float frame = 0, length = 0;
        int32_t stretch = 0, disabled = 0, channels = 0;
        if (!r.Float(&frame, "keyframe frame") || !r.Float(&length, "keyframe length") ||
            !r.Int(&stretch, "stretch word") || !r.Int(&disabled, "disabled word") ||
            !r.Count(&channels, ChannelRecordBytes(kind), "channel count"))
            return false;
        // Event keyframes always have length 0. A frame just under the sequence end moves onto it:
        // with end 60, frame 59.9999 becomes 60 while 59.9 stays.
        if (eventLength >= 0) {
            length = 0;
            if (eventLength - 0.0002f < frame && frame < eventLength)
                frame = eventLength;
        }
        auto* map = new KeyChannelMap(1);
        for (int32_t c = 0; c < channels; ++c) {
            CTrackKeyBase* datum = nullptr;
            const bool ok = ReadChannel(r, kind, &datum);
            if (datum != nullptr) {
                // A later record of the same channel replaces the earlier.
                if (CTrackKeyBase** old = map->Find(datum->m_channel)) {
                    if (Sequence_OwnersDelete())
                        SequenceObject_Delete(*old);
                    *old = datum;
                } else {
                    map->Insert(datum->m_channel, datum);
                }
            }
            // The failing datum is already in the map, so dropping the map disposes of it along
            // with the channels read before it.
            if (!ok) {
                DropChannels(map);
                return false;
            }
        }
        // A missing store or a frame already taken is not an error. The keyframe's data are
        // dropped and reading goes on with the next keyframe.
        if (store == nullptr || !store->InsertKeyframe(stretch != 0, disabled != 0, map, frame, length)) {
            DropChannels(map);
            continue;
        }
        // The store now reaches each real datum's registry curve, so it is recorded through the
        // write barrier.
        if (kind == SEQKEY_REAL) {
            for (auto& slot : *map)
                GC_WriteBarrier(store, static_cast<CRealTrackKey*>(slot.value)->RegistryCurve());
        }
    }
    return true;
}

// Declared ahead because tracks and their bodies read each other recursively.
bool ReadTrack(Reader& r, int32_t depth, CSequenceBaseTrack** out);

bool ReadTrackBody(Reader& r, int32_t depth, CSequenceBaseTrack* track, int32_t tagCount, int32_t resourceCount,
                   int32_t childCount)
{
    // Link tags carry an extra id word. Invisible and disable tags have none. Other tag kinds
    // consume only their kind word and add no tag.
    for (int32_t g = 0; g < tagCount; ++g) {
        int32_t kind = 0;
        if (!r.Int(&kind, "tag kind"))
            return false;
        if (kind == TRACKTAG_LINK) {
            int32_t id = 0;
            if (!r.Int(&id, "linked track id"))
                return false;
            track->AddTag(new TagLink(id));
        } else if (kind == TRACKTAG_INVISIBLE || kind == TRACKTAG_DISABLE) {
            track->AddTag(new TrackTag(kind));
        }
    }
    for (int32_t i = 0; i < resourceCount; ++i) {
        const char* model = nullptr;
        if (!r.Text(&model, "owned resource model name"))
            return false;
        // Only "KLAnimCurve" resources are followed by an embedded, registered curve. Any other
        // model consumes just its name word.
        if (model == nullptr || strcmp(model, "KLAnimCurve") != 0)
            continue;
        CAnimCurve* curve = nullptr;
        const bool read = ReadEmbeddedCurve(r, true, &curve);
        // The curve joins the track even if its records failed, so it stays owned.
        if (curve != nullptr)
            track->AddCurve(curve);
        if (!read)
            return false;
    }
    // Kept so that, after each child, messages name this track again rather than the last child
    // read.
    const std::string name = r.TrackName();
    for (int32_t i = 0; i < childCount; ++i) {
        CSequenceBaseTrack* child = nullptr;
        const bool ok = ReadTrack(r, depth + 1, &child);
        if (child != nullptr)
            track->PushChildFront(child);
        if (!ok)
            return false;
        r.RestoreTrack(name);
    }
    // Track types without a key kind have no keyframe block.
    const int32_t keyKind = SequenceTrack_KeyKind(track->m_type);
    if (keyKind < 0)
        return true;
    if (!r.Align())
        return false;
    // Without a linked store, the keyframes are still read to move the cursor, then dropped.
    IKeyframeStore* store = track->GetLinkedKeyframeStore();
    // Real and colour tracks have an interpolation word before the keyframe count.
    if (track->m_type == SEQTRACK_REAL || track->m_type == SEQTRACK_COLOUR) {
        if (!r.Int(&track->m_interpolation, "interpolation"))
            return false;
    }
    int32_t count = 0;
    if (!r.Count(&count, kKeyframeHeaderBytes, "keyframe count"))
        return false;
    // A link to a track of another kind would mix key kinds in one store.
    if (store != nullptr && store->m_keyKind != keyKind)
        store = nullptr;
    // An event length of -1 turns off event snapping and forced zero lengths.
    return ReadKeyframes(r, store, static_cast<SequenceKeyKind>(keyKind), count, -1.0f);
}

bool ReadTrack(Reader& r, int32_t depth, CSequenceBaseTrack** out)
{
    *out = nullptr;
    // Root tracks have depth 0, so recursion stops after kSequenceTrackDepthMax levels.
    if (depth >= kSequenceTrackDepthMax)
        return r.Fail("tracks nest deeper than %d levels", kSequenceTrackDepthMax);
    const char* model = nullptr;
    const char* name = nullptr;
    if (!r.Text(&model, "track model name") || !r.Text(&name, "track name"))
        return false;
    r.SetTrack(name);
    if (model == nullptr)
        return r.Fail("the track has no model name");
    // The length check keeps `model + 2` inside the text. The first two characters are skipped
    // when the type is looked up.
    if (strlen(model) < 2)
        return r.Fail("the track model name \"%s\" is too short", model);
    const int32_t type = SequenceTrack_TypeOfModel(model + 2);
    if (type == 0)
        return r.Fail("unknown track model name \"%s\"", model);
    int32_t subType = 0, traits = 0, creation = 0, tags = 0, resources = 0, children = 0;
    // Each sub-track is at least a full track record, 32 bytes.
    if (!r.Int(&subType, "built-in parameter id") || !r.Int(&traits, "traits") ||
        !r.Int(&creation, "creation flag") || !r.Count(&tags, 4, "tag count") ||
        !r.Count(&resources, 4, "owned resource count") || !r.Count(&children, kTrackRecordBytes, "sub-track count"))
        return false;
    CSequenceBaseTrack* track = SequenceTrack_New(type);
    track->m_name = Sequence_CopyText(name);
    track->m_subType = subType;
    track->m_traits = traits;
    track->m_creationOnly = creation != 0;
    // The track is handed out even on failure, so that its owner keeps it
    // reachable (or deletes it) like the rest of what was read.
    *out = track;
    return ReadTrackBody(r, depth, track, tags, resources, children);
}

bool ReadSequenceRecord(Reader& r, CSequence* sequence)
{
    const char* name = nullptr;
    int32_t xorigin = 0, yorigin = 0;
    if (!r.Text(&name, "sequence name"))
        return false;
    sequence->SetName(name);
    // From here on, failures name this sequence and its name.
    r.SetSequence(sequence->m_index, name);
    if (!r.Int(&sequence->m_loopmode, "playback") || !r.Float(&sequence->m_playbackSpeed, "playback speed") ||
        !r.Int(&sequence->m_playbackSpeedType, "playback speed type") || !r.Float(&sequence->m_length, "length") ||
        !r.Int(&xorigin, "origin x") || !r.Int(&yorigin, "origin y") || !r.Float(&sequence->m_volume, "volume"))
        return false;
    // The origins are stored as integers in the file and kept as floats.
    sequence->m_xorigin = static_cast<float>(xorigin);
    sequence->m_yorigin = static_cast<float>(yorigin);

    int32_t count = 0;
    // Message keyframes use the sequence length as the event end, so frames just under it snap
    // onto it.
    if (!r.Count(&count, kKeyframeHeaderBytes, "message keyframe count") ||
        !ReadKeyframes(r, sequence->m_messageEventKeyframes, SEQKEY_MESSAGE, count, sequence->m_length))
        return false;

    if (!r.Count(&count, kTrackRecordBytes, "track count"))
        return false;
    for (int32_t i = 0; i < count; ++i) {
        CSequenceBaseTrack* track = nullptr;
        const bool ok = ReadTrack(r, 0, &track);
        if (track != nullptr)
            sequence->PushTrackFront(track);
        if (!ok)
            return false;
        // Clears the track name so that errors in the event entries or moments do not name the
        // last track.
        r.RestoreTrack("");
    }

    if (!r.Count(&count, kEventEntryBytes, "event entry count"))
        return false;
    // The count includes named entries whose slot is -1 or whose function is not found. Only
    // entries with a slot and a found function are mapped.
    sequence->m_namedEventCount = 0;
    for (int32_t i = 0; i < count; ++i) {
        int32_t slot = 0;
        const char* function = nullptr;
        if (!r.Int(&slot, "event slot") || !r.Text(&function, "event function name"))
            return false;
        // An entry without a name (offset 0 or empty) counts as empty.
        if (function == nullptr || function[0] == '\0')
            continue;
        int32_t index = -1;
        if (slot != -1 && FindFunctionIndex(function, &index))
            sequence->m_eventFunctions->Insert(slot, index);
        ++sequence->m_namedEventCount;
    }

    if (!r.Count(&count, kKeyframeHeaderBytes, "moment keyframe count"))
        return false;
    return ReadKeyframes(r, sequence->m_momentKeyframes, SEQKEY_MOMENT, count, sequence->m_length);
}

} // namespace

// Returns true without reading, and leaves error unset, when any pointer is null. The first Reader
// exists only to format the message for a record outside the image.
bool ReadSequence(CSequence* sequence, const uint8_t* record, const uint8_t* image, size_t imageSize,
                  const char** error)
{
    if (sequence == nullptr || record == nullptr || image == nullptr)
        return true;
    Reader r(image, imageSize, 0);
    r.SetSequence(sequence->m_index, nullptr);
    if (record < image || static_cast<size_t>(record - image) >= imageSize) {
        r.Fail("the record is outside the file");
        *error = g_SequenceLoadError;
        return false;
    }
    Reader at(image, imageSize, static_cast<size_t>(record - image));
    at.SetSequence(sequence->m_index, nullptr);
    if (!ReadSequenceRecord(at, sequence)) {
        *error = g_SequenceLoadError;
        return false;
    }
    return true;
}

// Chunk layout: a first word that is skipped, the sequence count at byte 4, then count offset
// words. error points to the buffer even on success, so callers must go by the return value.
bool ReadSequenceChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize,
                       const char** error)
{
    *error = g_SequenceLoadError;
    Reader head(image, imageSize, static_cast<size_t>(payload - image));
    if (size < 8) {
        head.Fail("the chunk of %zu bytes has no sequence count", size);
        return false;
    }
    const int32_t count = static_cast<int32_t>(Bytes_LoadU32(payload + 4));
    // For example, a 16-byte chunk has room for (16 − 8) / 4 = 2 offsets.
    if (count < 0 || static_cast<size_t>(count) > (size - 8) / 4) {
        head.Fail("%d sequence offsets do not fit the chunk of %zu bytes", count, size);
        return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t offset = Bytes_LoadU32(payload + 8 + 4 * size_t(i));
        // Each index gets a registry sequence before its offset is examined. Offset 0 leaves that
        // sequence registered but empty.
        CSequence* sequence = g_SequenceManager.NewSequence();
        if (sequence == nullptr) {
            head.Fail("no registry slot for sequence %d", i);
            return false;
        }
        sequence->m_index = i;
        sequence->m_loadedFromDataFile = true;
        if (offset == 0)
            continue;
        // Checked here so that the message names the sequence by index.
        if (offset >= imageSize) {
            head.SetSequence(i, nullptr);
            head.Fail("record offset %u is outside the file", offset);
            return false;
        }
        if (!ReadSequence(sequence, image + offset, image, imageSize, error))
            return false;
    }
    return true;
}

// Same layout as the sequence chunk. The count is unsigned, so only the size check applies.
bool ReadAnimCurveChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize,
                        const char** error)
{
    *error = g_SequenceLoadError;
    Reader head(image, imageSize, static_cast<size_t>(payload - image));
    head.SetCurve(0);
    if (size < 8) {
        head.Fail("the chunk of %zu bytes has no curve count", size);
        return false;
    }
    const uint32_t count = Bytes_LoadU32(payload + 4);
    if (count > (size - 8) / 4) {
        head.Fail("%u curve offsets do not fit the chunk of %zu bytes", count, size);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = Bytes_LoadU32(payload + 8 + 4 * size_t(i));
        head.SetCurve(int32_t(i));
        // The curve's index is its registry slot, so lookups by index reach it.
        CAnimCurve* curve = CurveList_NewCurve();
        if (curve == nullptr) {
            head.Fail("no registry slot for the curve");
            return false;
        }
        curve->m_loadedFromDataFile = true;
        if (offset >= imageSize) {
            head.Fail("record offset %u is outside the file", offset);
            return false;
        }
        Reader r(image, imageSize, offset);
        r.SetCurve(int32_t(i));
        const char* name = nullptr;
        uint32_t unused = 0;
        // A curve record is a name offset and an ignored header word, followed by its channels.
        if (!r.Text(&name, "curve name") || !r.Word(&unused, "curve header"))
            return false;
        curve->SetName(name);
        if (!ReadCurveChannels(r, curve))
            return false;
    }
    return true;
}

// Advances *cursor only on success. On failure, a registered curve is removed from the registry,
// and an unregistered one is deleted only while owners delete. error stays null on success.
CAnimCurve* ReadEmbeddedAnimCurve(const uint8_t* image, size_t imageSize, size_t* cursor, bool registered,
                                  const char** error)
{
    *error = nullptr;
    Reader r(image, imageSize, *cursor);
    CAnimCurve* curve = nullptr;
    if (!ReadEmbeddedCurve(r, registered, &curve)) {
        *error = g_SequenceLoadError;
        if (curve != nullptr && !registered && Sequence_OwnersDelete())
            SequenceObject_Delete(curve);
        else if (curve != nullptr && registered)
            CurveList_RemoveCurve(curve);
        return nullptr;
    }
    *cursor = r.At();
    return curve;
}

namespace {

// The members of a sequence that hold its event functions, by slot.
const char* const kSequenceEventMembers[] = {
    "event_create", "event_destroy", "event_clean_up", "event_step", "event_step_begin", "event_step_end",
    "event_async_system",
};

// A method value of the function index with self undefined; false when none
// results.
bool MethodOf(int32_t index, RValue* out)
{
    // Fails when the hook is absent, or when it yields anything but an object with a non-null
    // pointer; such a value is released.
    SetUndefined(out);
    if (g_ScriptObjectHooks.methodFromIndex == nullptr)
        return false;
    g_ScriptObjectHooks.methodFromIndex(out, index, nullptr, nullptr);
    if (ValueKind(*out) == VALUE_OBJECT && out->pObj != nullptr)
        return true;
    ReleaseValue(out);
    SetUndefined(out);
    return false;
}

void BindSequence(CSequence* sequence)
{
    // Entries whose slot is outside the member table, or whose method cannot be made, are skipped.
    for (auto& entry : *sequence->m_eventFunctions) {
        const int32_t slot = entry.key;
        if (slot < 0 || slot >= int32_t(std::size(kSequenceEventMembers)))
            continue;
        RValue method;
        if (!MethodOf(entry.value, &method))
            continue;
        sequence->AddValue(kSequenceEventMembers[slot], &method, 0);
        ReleaseValue(&method);
    }
    IKeyframeStore* moments = sequence->m_momentKeyframes;
    for (int32_t k = 0; moments != nullptr && k < moments->GetKeyframeCount(); ++k) {
        KeyChannelMap* channels = moments->KeyAt(k)->m_channels;
        CMomentEventKey* datum = nullptr;
        // Only the first datum the map iterates is taken from each moment keyframe.
        for (auto& slot : *channels) {
            datum = static_cast<CMomentEventKey*>(slot.value);
            break;
        }
        if (datum == nullptr || datum->m_functionName == nullptr)
            continue;
        int32_t index = -1;
        RValue method;
        if (FindFunctionIndex(datum->m_functionName, &index) && MethodOf(index, &method)) {
            RValue* member = datum->GetOrAddMember("event");
            if (member != nullptr) {
                // The old member value is released before being replaced. The barrier records that
                // the datum now references the method object.
                ReleaseValue(member);
                *member = method;
                GC_WriteBarrier(datum, method.pObj);
            } else {
                ReleaseValue(&method);
            }
        }
        // The name is freed whether or not binding succeeded, so a later call finds no name and
        // leaves the moment as it is.
        Sequence_FreeText(datum->m_functionName);
        datum->m_functionName = nullptr;
    }
}

} // namespace

// Always returns true. Unbound entries are skipped silently.
bool BindSequenceEventScripts()
{
    // Every slot: a registry with holes still binds the sequences after them.
    for (int32_t i = 0; i < g_SequenceManager.Capacity(); ++i) {
        if (CSequence* sequence = g_SequenceManager.GetSequence(i))
            BindSequence(sequence);
    }
    return true;
}
