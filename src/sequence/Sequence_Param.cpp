// Parameter tracks: the per-channel points of real and colour tracks built
// from their keys and curves, value lookups, the image-time integral, the
// parameter values written into evaluation nodes and the sprite-frames
// image index.
#include <algorithm>
#include <cmath>

#include "foundation/Support_Console.h"
#include "sequence/AnimCurve.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/Sequence_Track.h"

namespace {

// The type values from SEQTRACK_REAL to SEQTRACK_STRING, both included, count as parameter tracks.
bool IsParameterTrack(const CSequenceBaseTrack* t)
{
    return t->m_type >= SEQTRACK_REAL && t->m_type <= SEQTRACK_STRING;
}

bool HasPoints(const CSequenceBaseTrack* t)
{
    return t->m_type == SEQTRACK_REAL || t->m_type == SEQTRACK_COLOUR;
}

// The store read for values: the end of the link chain.
IKeyframeStore* ValueStore(CSequenceBaseTrack* t)
{
    return t->GetLinkedKeyframeStore();
}

// Prefers the datum stored under the channel. When the key has none for it, the loop returns the
// first datum in iteration order, so a key with one datum serves every channel. The answer is null
// only when the key has no channel data at all.
CCurveTrackKey* ChannelDatum(IKeyframe* key, int32_t channel)
{
    if (CTrackKeyBase** found = key->m_channels->Find(channel))
        return static_cast<CCurveTrackKey*>(*found);
    for (auto& slot : *key->m_channels)
        return static_cast<CCurveTrackKey*>(slot.value);
    return nullptr;
}

void RebuildChannel(CSequenceBaseTrack* t, int32_t c, float length)
{
    ParameterPoints& pp = *t->m_points;
    // The three parallel vectors grow together. Channels added below c keep a count of -1, which
    // ChannelPoints reads as never built and skips on later rebuilds: building channel 2 first
    // leaves channels 0 and 1 at -1.
    if (c >= int32_t(pp.counts.size())) {
        pp.counts.resize(size_t(c) + 1, -1);
        pp.points.resize(size_t(c) + 1);
        pp.ascending.resize(size_t(c) + 1, 0);
    }
    std::vector<TrackPoint>& out = pp.points[size_t(c)];
    out.clear();
    const bool colour = t->m_type == SEQTRACK_COLOUR;
    IKeyframeStore* store = ValueStore(t);
    const int32_t n = store != nullptr ? store->GetKeyframeCount() : 0;
    for (int32_t k = 0; k < n; ++k) {
        IKeyframe* key = store->KeyAt(k);
        CCurveTrackKey* datum = ChannelDatum(key, c);
        if (datum == nullptr)
            continue;
        const bool last = k + 1 == n;
        // The last key has no next key; the 0 placed there is never read for it.
        const float nextFrame = last ? 0.0f : store->KeyAt(k + 1)->m_frame;
        const bool curveKey = datum->m_curveIndex != -1 || datum->m_hasEmbeddedCurve != 0;
        // A plain key gives a flat step. A real key at frame 10 of length 5 adds (10,v) and
        // (15,v), while a colour key ends one frame earlier at (14,v). A stretched key at 10 with
        // the next key at 20 ends at (20,v), or (19,v) for colour. That end point is added only
        // when the next key is more than one frame away.
        if (!curveKey) {
            const float v = colour ? ColorTrackKey_Channel(static_cast<CColorTrackKey*>(datum)->m_colour, c)
                                   : static_cast<CRealTrackKey*>(datum)->m_value;
            out.push_back({key->m_frame, v});
            if (key->m_stretch && !last) {
                if (nextFrame > key->m_frame + 1)
                    out.push_back({colour ? nextFrame - 1 : nextFrame, v});
            } else if (key->m_stretch) {
                // A stretched last key holds until length+1, provided that is more than one frame
                // past the key: a length of 30 and a key at 20 add (31,v).
                if ((length + 1) - key->m_frame > 1)
                    out.push_back({length + 1, v});
            } else if (key->m_length > 1) {
                out.push_back({colour ? key->m_frame + key->m_length - 1 : key->m_frame + key->m_length, v});
            }
            continue;
        }
        // The span is the number of frames the curve's 0..1 x range is stretched over. A stretched
        // last key runs to length+1 (a length of 30 and a key at 20 give 11). Another stretched
        // key runs to the next key, or uses its own length when the next key is not later. An
        // unstretched key uses its own length.
        int32_t span;
        if (key->m_stretch && last) {
            if (length + 1 <= 0)
                continue;
            span = int32_t((length + 1) - key->m_frame);
        } else if (key->m_stretch) {
            span = int32_t(nextFrame > key->m_frame ? nextFrame - key->m_frame : key->m_length);
        } else {
            span = int32_t(key->m_length);
        }
        CAnimCurve* curve = datum->m_hasEmbeddedCurve != 0 ? datum->m_curve : datum->RegistryCurve();
        if (curve == nullptr) {
            g_pConsole->Output("Could not find anim curve.\n");
            continue;
        }
        if (curve->m_channels.empty())
            continue;
        // The channel index is clamped to the curve's last channel, so a one-channel curve drives
        // every colour channel.
        CAnimCurveChannel* ch = curve->m_channels[size_t(std::min<int32_t>(c, int32_t(curve->m_channels.size()) - 1))];
        if (ch == nullptr)
            continue;
        int32_t count = 0;
        const AnimCurveSample* samples = ch->GetSamples(&count);
        // Colour curve values are divided by 255, because LinkedValue multiplies each channel
        // value by 255 to make a byte.
        const float scale = colour ? 1.0f / 255.0f : 1.0f;
        // Sample x is a fraction of the span: x 0.5 with span 10 and a key at frame 20 lands at
        // position 25.
        for (int32_t i = 0; i < count; ++i)
            out.push_back({samples[i].x * float(span) + key->m_frame, samples[i].value * scale});
    }
    // The count may be 0. The ascending flag lets ChannelValue trust its hints only when the
    // points are sorted.
    pp.counts[size_t(c)] = int32_t(out.size());
    pp.ascending[size_t(c)] = std::is_sorted(out.begin(), out.end(), [](const TrackPoint& a, const TrackPoint& b) {
        return a.position < b.position;
    }) ? 1 : 0;
}

// The channel's points, rebuilt when anything changed; null when none.
const std::vector<TrackPoint>* ChannelPoints(CSequenceBaseTrack* t, int32_t c, float length)
{
    // A negative channel answers null.
    if (c < 0)
        return nullptr;
    if (t->m_points == nullptr)
        t->m_points = new ParameterPoints();
    ParameterPoints& pp = *t->m_points;
    IKeyframeStore* store = ValueStore(t);
    bool rebuild = true;
    // Only a channel already built with points can skip the rebuild; an empty or unbuilt channel
    // is rebuilt on every call.
    if (c < int32_t(pp.counts.size()) && pp.counts[size_t(c)] > 0) {
        const int64_t now = Sequence_GetChangeStamp();
        // A check stamp at or past the global stamp means nothing in any sequence changed since
        // the last check, so the store is not asked.
        if (pp.checkStamp >= now) {
            rebuild = false;
        } else {
            // Otherwise the store (which may rebuild itself) says whether it changed after the
            // stamp the points were built from. The check stamp is taken either way, so the next
            // call with no global change stays cheap.
            const bool changed = store != nullptr && store->RefreshIfStale(pp.pointsStamp);
            pp.checkStamp = now;
            rebuild = changed;
        }
    }
    if (rebuild) {
        // A rebuild covers every channel built before, plus c. Channels below c still at -1 are
        // skipped; channels past the old size are built.
        const int32_t channels = std::max<int32_t>(int32_t(pp.counts.size()), c + 1);
        for (int32_t i = 0; i < channels; ++i) {
            if (i >= int32_t(pp.counts.size()) || pp.counts[size_t(i)] != -1)
                RebuildChannel(t, i, length);
        }
        if (store != nullptr) {
            // The store is refreshed again so its modification stamp is current before pointsStamp
            // takes it; the max keeps pointsStamp from moving backwards.
            store->RefreshIfStale(pp.pointsStamp);
            pp.pointsStamp = std::max(pp.pointsStamp, store->m_modificationStamp);
        }
        pp.checkStamp = Sequence_GetChangeStamp();
    }
    // c is in range here: either the earlier size covered it or RebuildChannel grew the vectors to
    // reach it.
    return &pp.points[size_t(c)];
}

// ChannelPoints' common case inline: the channel built with points and
// nothing in any sequence changed since the last check.
const std::vector<TrackPoint>* FreshChannelPoints(CSequenceBaseTrack* t, int32_t c, float length)
{
    const ParameterPoints* pp = t->m_points;
    if (pp != nullptr && c >= 0 && c < int32_t(pp->counts.size()) && pp->counts[size_t(c)] > 0 &&
        pp->checkStamp >= Sequence_GetChangeStamp())
        return &pp->points[size_t(c)];
    return ChannelPoints(t, c, length);
}

// Whether point i is the last point at or before h (the one a search
// would find) in ascending points.
bool FoundAt(const std::vector<TrackPoint>& p, size_t i, float h)
{
    // With positions 0, 10 and 20 and h of 15, only i of 1 answers true.
    return i < p.size() && p[i].position <= h && (i + 1 == p.size() || h < p[i + 1].position);
}

// The channel's value at h; hint (may be null) holds the point found last
// and is tried, with the one after it, before searching.
bool ChannelValue(CSequenceBaseTrack* t, int32_t c, float* out, float h, float length, uint16_t* hint)
{
    const std::vector<TrackPoint>* points = FreshChannelPoints(t, c, length);
    if (points == nullptr || points->empty())
        return false;
    const std::vector<TrackPoint>& p = *points;
    // Outside the points, the value holds at the nearer end point.
    if (h < p.front().position) {
        *out = p.front().value;
    } else if (h > p.back().position) {
        *out = p.back().value;
    } else {
        size_t i;
        // A hint is trusted only on ascending points, because only there does FoundAt's test
        // identify the point a search would find. The hint and the point after it cover a head
        // that stayed within a point or moved on by one.
        const bool guess = hint != nullptr && t->m_points->ascending[size_t(c)] != 0;
        if (guess && FoundAt(p, *hint, h)) {
            i = *hint;
        } else if (guess && FoundAt(p, size_t(*hint) + 1, h)) {
            i = size_t(*hint) + 1;
        } else {
            // upper_bound finds the first point past h, and the point before it is the last one at
            // or before h. h is not below the front point here, so i never underflows.
            const auto it = std::upper_bound(p.begin(), p.end(), h,
                                             [](float v, const TrackPoint& q) { return v < q.position; });
            i = size_t(it - p.begin()) - 1;
        }
        // The hint saturates at 0xFFFF; a saturated hint fails FoundAt, and the next call falls
        // back to the search.
        if (hint != nullptr)
            *hint = uint16_t(std::min<size_t>(i, 0xFFFF));
        const TrackPoint& a = p[i];
        // Interpolation is linear between a and b: a at (10, 2), b at (20, 6) and h of 15 give f
        // of 0.5 and a value of 4. Two points at the same position (gap 0) take a's value.
        if (t->m_interpolation != 0 && i + 1 < p.size()) {
            const TrackPoint& b = p[i + 1];
            const float gap = b.position - a.position;
            const float f = gap > 0 ? (h - a.position) / gap : 0.0f;
            *out = (1 - f) * a.value + f * b.value;
        } else {
            *out = a.value;
        }
    }
    return true;
}

bool Usable(CSequenceBaseTrack* t)
{
    IKeyframeStore* store = ValueStore(t);
    // A track is usable when it is a real or colour track, enabled, and its linked store has at
    // least one key.
    return HasPoints(t) && t->IsEnabled() && store != nullptr && store->GetKeyframeCount() > 0;
}

// The last track of the link chain.
CSequenceBaseTrack* LinkEnd(CSequenceBaseTrack* t)
{
    // No tags, no link.
    if (t->m_tags == nullptr)
        return t;
    // At most 16 links are followed, and the walk stops at a repeated track or a return to the
    // start. A cyclic chain therefore ends at its last new track instead of looping.
    CSequenceBaseTrack* seen[16];
    int32_t n = 0;
    for (CSequenceBaseTrack* next = t->GetLinkedTrack(); next != nullptr && n < 16; next = next->GetLinkedTrack()) {
        if (std::find(seen, seen + n, next) != seen + n || next == t)
            break;
        seen[n++] = next;
        t = next;
    }
    return t;
}

} // namespace

bool ParameterTrack_GetChannelValue(CSequenceBaseTrack* t, int32_t c, float* out, float h, float length)
{
    return ChannelValue(t, c, out, h, length, nullptr);
}

namespace {

// ParameterTrack_GetValueLinked past the link chain: t is its end, usable.
bool LinkedValue(CSequenceBaseTrack* t, int32_t channel, float* value, uint32_t* colour, float head, float length,
                 uint16_t* hint)
{
    // A real track reads one channel into value and answers false when value is null.
    if (t->m_type == SEQTRACK_REAL)
        return value != nullptr && ChannelValue(t, channel, value, head, length, hint);
    uint32_t word = 0;
    // A colour track needs all four channels to answer, or the result is false. Each value is
    // scaled by 255, truncated and capped at 255. Channel 0 goes to the top byte and channels 1 to
    // 3 to the low three bytes, so channel 0 at 1.0 alone gives 0xFF000000.
    for (int32_t c = 0; c < 4; ++c) {
        float v = 1.0f;
        if (!ChannelValue(t, c, &v, head, length, hint))
            return false;
        auto byte = uint32_t(int32_t(v * 255.0f));
        if (byte >= 255)
            byte = 255;
        static const int kShift[4] = {24, 0, 8, 16};
        word |= byte << kShift[c];
    }
    // The word is built even without a colour pointer, but the answer is then false.
    if (colour != nullptr)
        *colour = word;
    return colour != nullptr;
}

} // namespace

bool ParameterTrack_GetValueLinked(CSequenceBaseTrack* track, int32_t channel, float* value, uint32_t* colour,
                                   float head, float length)
{
    // There is no hint here, so every read searches.
    CSequenceBaseTrack* t = LinkEnd(track);
    return Usable(t) && LinkedValue(t, channel, value, colour, head, length, nullptr);
}

bool ParameterTrack_IntegrateChannel(CSequenceBaseTrack* t, int32_t c, float* out, float a, float b)
{
    // Usable is checked on t as given, not on its link end; ApplyParameterTracks passes the link
    // end itself.
    if (!Usable(t))
        return false;
    const std::vector<TrackPoint>* points = ChannelPoints(t, c, 0);
    if (points == nullptr || points->empty())
        return false;
    const std::vector<TrackPoint>& p = *points;
    // An empty or reversed range integrates to 0 and still answers true.
    if (b <= a) {
        *out = 0;
        return true;
    }
    // The value as a function of position, integrated piece by piece.
    double sum = 0;
    // Each piece is a trapezoid over the overlap of [from, to] with [a, b], which is exact for
    // linear pieces. A piece from 10 to 20 with values 2 to 6, taken over a 15 and b 20, gives va
    // 4, vb 6 and an area of 25.
    auto piece = [&](double from, double to, double v0, double slope) {
        const double lo = std::max<double>(from, a), hi = std::min<double>(to, b);
        if (hi <= lo)
            return;
        const double va = v0 + slope * (lo - from), vb = v0 + slope * (hi - from);
        sum += (va + vb) * 0.5 * (hi - lo);
    };
    // Before the first point the value holds at the first point's value; after the last point it
    // holds at the last point's value.
    if (a < p.front().position)
        sum += double(p.front().value) * (std::min<double>(b, p.front().position) - a);
    for (size_t i = 0; i + 1 < p.size(); ++i) {
        const double gap = double(p[i + 1].position) - p[i].position;
        // Without interpolation each piece is flat at its start value, so the slope is 0.
        const double slope = t->m_interpolation != 0 && gap > 0 ? (double(p[i + 1].value) - p[i].value) / gap : 0;
        piece(p[i].position, p[i + 1].position, p[i].value, slope);
    }
    if (b > p.back().position)
        sum += double(p.back().value) * (b - std::max<double>(a, p.back().position));
    *out = sum > 0 ? float(sum) : 0.0f;
    return true;
}

void ApplyParameterTracks(CSequenceBaseTrack* track, TrackEvalNode* node, uint32_t mask, float head, float length)
{
    // The origin is reset on every call, so a node with no origin track keeps 0. Present bits are
    // rebuilt from scratch, held bits outside the mask or on bit 16 are dropped, and the low eight
    // override flags are cleared.
    node->xorigin = node->yorigin = 0;
    const uint32_t maskNoOrigin = mask & ~(1u << 16);
    node->presentParameters = 0;
    node->heldParameters &= maskNoOrigin;
    node->overrideFlags &= ~0xFFu;
    // The ordinal counts every child, skipped ones included, so each hint slot stays tied to a
    // child's position.
    int32_t ordinal = -1;
    for (CSequenceBaseTrack* c = track->m_childrenHead; c != nullptr; c = c->m_nextSibling) {
        ++ordinal;
        if (!IsParameterTrack(c) || !c->IsEnabled())
            continue;
        const int32_t id = c->m_subType;
        // The subtype picks the field, and its bit is the subtype modulo 32.
        const uint32_t bit = 1u << (uint32_t(id) & 31);
        // A creation-only track applies once: a held bit keeps the value taken on an earlier call,
        // and within one call the first child for an id wins. Any other track clears the held bit,
        // so its value is read on every call.
        if (c->m_creationOnly) {
            if ((node->heldParameters & bit) != 0)
                continue;
            if ((node->presentParameters & bit) != 0)
                continue;  // first wins
            node->heldParameters |= bit;
        } else {
            node->heldParameters &= ~bit;
        }
        const bool real = c->m_type == SEQTRACK_REAL;
        // The link chain's end and its use, once for all channels read; the
        // node keeps where each of its first parameter tracks' lookups
        // landed, as the head mostly moves on by less than a key.
        CSequenceBaseTrack* end = LinkEnd(c);
        const bool usable = Usable(end);
        // Only the first kPointHints children get a hint slot. Both channels of a child (x and y)
        // share the same slot, so the second lookup starts from the point the first one found.
        uint16_t* hint = ordinal < TrackEvalNode::kPointHints ? &node->pointHints[ordinal] : nullptr;
        auto linked = [&](int32_t channel, float* value, uint32_t* colour) {
            return usable && LinkedValue(end, channel, value, colour, head, length, hint);
        };
        auto read = [&](int32_t channel, float* field) {
            float v;
            if (linked(channel, &v, nullptr))
                *field = v;
        };
        // For a colour track, start is the fallback word when the lookup fails, giving 0 for add
        // and 1 for multiply. The unpacking puts channel 0, stored in the top byte, into rgba[3]
        // and channels 1 to 3 into rgba[0] to rgba[2]. For a real track, one value fills all four
        // components, and nothing is written when the lookup fails.
        auto readColour = [&](float* rgba, uint32_t start) {
            uint32_t word = start;
            if (c->m_type == SEQTRACK_COLOUR) {
                linked(0, nullptr, &word);
            } else {
                float v;
                if (!linked(0, &v, nullptr))
                    return;
                rgba[0] = rgba[1] = rgba[2] = rgba[3] = v;
                return;
            }
            rgba[0] = float(word & 0xFF) / 255.0f;
            rgba[1] = float((word >> 8) & 0xFF) / 255.0f;
            rgba[2] = float((word >> 16) & 0xFF) / 255.0f;
            rgba[3] = float((word >> 24) & 0xFF) / 255.0f;
        };
        // Ids not listed are skipped without setting a present bit. Ids 8, 14, 15 and 16 take any
        // parameter type, but read writes nothing from a colour track because LinkedValue answers
        // false without a colour pointer; the present bit is still set.
        switch (id) {
        case 5: if (!real) continue; read(0, &node->gain); break;
        case 6: if (!real) continue; read(0, &node->pitch); break;
        case 7: if (!real) continue; read(0, &node->falloff); break;
        case 8: read(0, &node->rotation); break;
        case 9: readColour(node->colourAdd, 0); break;
        case 10: readColour(node->colourMultiply, 0xFFFFFFFFu); break;
        case 14: read(0, &node->posx); read(1, &node->posy); break;
        case 15: read(0, &node->scalex); read(1, &node->scaley); break;
        case 16: read(0, &node->xorigin); read(1, &node->yorigin); break;
        // imageTime stays -1 unless the parent is an instance or graphic track with a key at head.
        // In that case it is the integral of the speed channel from that key's start to head: a
        // constant speed of 2, a key at 10 and a head of 15 give 10.
        case 17: {
            if (!real)
                continue;
            read(0, &node->imageSpeed);
            node->overrideFlags |= 4;
            node->imageTime = -1.0f;
            if (track->m_type == SEQTRACK_INSTANCE || track->m_type == SEQTRACK_GRAPHIC) {
                IKeyframeStore* store = track->GetLinkedKeyframeStore();
                const int32_t k = store != nullptr ? store->FindKeyIndex(head, length) : -1;
                float integral;
                if (k >= 0 && ParameterTrack_IntegrateChannel(LinkEnd(c), 0, &integral, store->KeyAt(k)->m_frame,
                                                              head))
                    node->imageTime = integral;
            }
            break;
        }
        case 18: if (!real) continue; read(0, &node->imageIndex); node->overrideFlags |= 8; break;
        case 20: if (!real) continue; read(0, &node->frameSize[0]); read(1, &node->frameSize[1]); break;
        case 21: if (!real) continue; read(0, &node->characterSpacing); break;
        case 22: if (!real) continue; read(0, &node->lineSpacing); break;
        case 23: if (!real) continue; read(0, &node->paragraphSpacing); break;
        default: continue;
        }
        node->presentParameters |= bit;
    }
    // Held bits set during the loop that fall outside the mask, or on the origin bit, are dropped
    // again.
    node->heldParameters &= maskNoOrigin;
}

float SpriteFramesTrack_GetImageIndexAt(CSequenceBaseTrack* track, float head)
{
    // A null track or a track with no linked store answers -1.
    IKeyframeStore* store = track != nullptr ? track->GetLinkedKeyframeStore() : nullptr;
    if (store == nullptr)
        return -1.0f;
    IKeyframe* key = nullptr;
    IKeyframe* next = nullptr;
    store->FindKeyAndNext(head, &key, &next);
    // When the search finds no key, keys of length 0 that are not stretched are tried as one frame
    // long; the last one covering head wins.
    if (key == nullptr) {
        // A key of length 0 counts as one frame long.
        for (int32_t k = 0; k < store->GetKeyframeCount(); ++k) {
            IKeyframe* candidate = store->KeyAt(k);
            if (candidate->m_length == 0 && !candidate->m_stretch && candidate->m_frame <= head &&
                head < candidate->m_frame + 1) {
                key = candidate;
                next = k + 1 < store->GetKeyframeCount() ? store->KeyAt(k + 1) : nullptr;
            }
        }
    }
    if (key == nullptr)
        return -1.0f;
    // A key's image is taken from its first datum, or 0 for a key with no data.
    auto imageOf = [](IKeyframe* k) {
        for (auto& slot : *k->m_channels)
            return float(static_cast<CSpriteFramesTrackKey*>(slot.value)->m_imageIndex);
        return 0.0f;
    };
    const float i = imageOf(key);
    // With a next key, the image moves linearly between the two keys' images: images 2 and 6 at
    // frames 10 and 20 with head 15 give 4. Without one, the image rises by one over the key's
    // length (one frame for length 0): image 3 at frame 10, length 4 and head 12 give 3.5.
    if (next != nullptr)
        return i + (imageOf(next) - i) * (head - key->m_frame) / (next->m_frame - key->m_frame);
    const float end = key->m_length != 0 ? key->m_frame + key->m_length : key->m_frame + 1;
    return i + (head - key->m_frame) / (end - key->m_frame);
}

int32_t Track_GetLinkedKeyframeCount(CSequenceBaseTrack* track)
{
    // A null track or missing store counts 0 keys.
    IKeyframeStore* store = track != nullptr ? track->GetLinkedKeyframeStore() : nullptr;
    return store != nullptr ? store->GetKeyframeCount() : 0;
}
