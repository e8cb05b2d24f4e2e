/*
 * Turns the text blocks for sequences and animation curves into GameSequenceDef and GameCurveDef,
 * lays them out as the SEQN and ACRV chunk payloads of 32-bit words, and dumps those payloads back
 * to statements. GameSequence_Block and GameCurve_Block run Parser over the source lines, and
 * Parser reports each error through `fail` and keeps going. The Strings functions pass the plain
 * texts to `str`, and the Layout functions turn each text into the word the `name` callback
 * returns. The dump reads the file through Dumper, which checks bounds on every word. Parser, the
 * layout and Dumper all take a channel's fields from one key kind, found through kModels and
 * FieldsOf, so the three agree on the record shapes.
 */
#include "GameBuilder_Sequence.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Kasm_Syntax.h"

namespace {

using kasm::Token;

// The kind of a track's keys; kinds 0 and up have key lists, -1 marks a keyless track and -2 an
// unknown model. KEY_MESSAGE and KEY_MOMENT are not in kModels: only the sequence's own message
// and moment lists use them.
enum KeyKind : int32_t {
    KEY_GRAPHIC, KEY_INSTANCE, KEY_SEQUENCE, KEY_AUDIO, KEY_TEXT, KEY_SPRITEFRAMES,
    KEY_BOOL, KEY_STRING, KEY_REAL, KEY_COLOUR, KEY_MESSAGE, KEY_MOMENT,
};

// One known track model, named without its two-character prefix, with the key kind its keys use.
struct ModelRow {
    const char* model;
    int32_t kind;  // -1: no keys
};

// Rows whose kind is -1 are tracks without a key list: their records stop after the sub-tracks,
// with no interpolation word and no keys.
const ModelRow kModels[] = {
    {"GraphicTrack", KEY_GRAPHIC}, {"AudioTrack", KEY_AUDIO},       {"RealTrack", KEY_REAL},
    {"ColourTrack", KEY_COLOUR},   {"BoolTrack", KEY_BOOL},         {"StringTrack", KEY_STRING},
    {"SequenceTrack", KEY_SEQUENCE}, {"ClipMaskTrack", -1},         {"ClipMask_Mask", -1},
    {"ClipMask_Subject", -1},      {"GroupTrack", -1},              {"SpriteFramesTrack", KEY_SPRITEFRAMES},
    {"InstanceTrack", KEY_INSTANCE}, {"TextTrack", KEY_TEXT},
};

// The key kind of a model text (with its two-character prefix); -2 when no
// class has it.
int32_t KindOfModel(const std::string& model)
{
    // compare(2, ...) on a string shorter than two characters would throw std::out_of_range, so
    // such texts are rejected first.
    if (model.size() < 2)
        return -2;
    // Only the part after the first two characters is compared, e.g. "KLRealTrack" gives
    // "RealTrack" and KEY_REAL; the prefix itself is not checked here.
    for (const ModelRow& m : kModels)
        if (model.compare(2, std::string::npos, m.model) == 0)
            return m.kind;
    return -2;
}

// The fields after the channel number: i an integer word, f a float, t a
// text; real and colour add their embedded-curve words.
const char* FieldsOf(int32_t kind)
{
    // Real and colour channels are "fii", a float value then two words; field 1, the first of
    // those words, is the curve flag that both the layout and the dump check. The default single
    // word covers graphic, sequence, bool, sprite-frame and instance keys.
    switch (kind) {
    case KEY_AUDIO: return "iii";
    case KEY_TEXT: return "tiii";
    case KEY_STRING: return "t";
    case KEY_REAL: return "fii";
    case KEY_COLOUR: return "iii";
    default: return "i";
    }
}

// An unquoted "-" is no text (word 0) and an unquoted "@N" is the raw word N. Anything else,
// including a quoted "-" or a lone "@", is text. `out` is reset first so flags from an earlier
// value do not carry over.
bool ParseText(const Token& t, GameSeqText& out)
{
    out = GameSeqText{};
    if (!t.quoted && t.text == "-") {
        out.none = true;
        return true;
    }
    if (!t.quoted && t.text.size() > 1 && t.text[0] == '@') {
        int64_t v = 0;
        // The raw word must fit 0 to UINT32_MAX; a bad number fails the token.
        if (!kasm::ParseInteger(t.text.substr(1), 0, UINT32_MAX, v))
            return false;
        out.raw = true;
        out.word = static_cast<uint32_t>(v);
        return true;
    }
    out.text = t.text;
    return true;
}

// Accepts INT32_MIN to UINT32_MAX, so "-1" is stored as 0xFFFFFFFF; a quoted token never counts as
// a word.
bool ParseWord(const Token& t, uint32_t& out)
{
    int64_t v = 0;
    if (t.quoted || !kasm::ParseInteger(t.text, INT32_MIN, UINT32_MAX, v))
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool ParseFloat(const Token& t, float& out)
{
    char* end = nullptr;
    // An empty token is rejected here, because strtod would leave `end` at the terminator and the
    // check below would accept it.
    if (t.quoted || t.text.empty())
        return false;
    const double d = strtod(t.text.c_str(), &end);
    // Trailing characters such as "1.5x" fail the whole token.
    if (*end != '\0')
        return false;
    out = static_cast<float>(d);
    return true;
}

// The float's bit pattern as a word, e.g. 1.0f gives 0x3F800000.
uint32_t FloatWord(float f)
{
    uint32_t w;
    memcpy(&w, &f, 4);
    return w;
}

// A channel item that is written as it stands; TextItem below makes one written through TextWord.
GameSeqItem WordItem(uint32_t w)
{
    GameSeqItem item;
    item.word = w;
    return item;
}

GameSeqItem TextItem(const GameSeqText& t)
{
    GameSeqItem item;
    item.isText = true;
    item.text = t;
    return item;
}

// "<frame> <length> [stretch N] [disabled N] ch <n> <fields>..." from token
// `at` on; false with the error.
bool ParseKey(const std::vector<Token>& t, size_t at, int32_t kind, GameSeqKey& key, std::string& error)
{
    // Two tokens from `at` on must both be numbers, e.g. "key 0 10 ch 0 5" gives frame 0 and
    // length 10.
    if (t.size() < at + 2 || !ParseFloat(t[at], key.frame) || !ParseFloat(t[at + 1], key.length)) {
        error = "a keyframe starts with its frame and length";
        return false;
    }
    size_t i = at + 2;
    // The optional "stretch N" and "disabled N" pairs can come in either order; a repeated one
    // overwrites the earlier value.
    while (i + 1 < t.size() && !t[i].quoted && (t[i].text == "stretch" || t[i].text == "disabled")) {
        int64_t v = 0;
        if (!kasm::ParseInteger(t[i + 1].text, INT32_MIN, UINT32_MAX, v)) {
            error = "bad " + t[i].text + " word '" + t[i + 1].text + "'";
            return false;
        }
        (t[i].text == "stretch" ? key.stretch : key.disabled) = v;
        i += 2;
    }
    while (i < t.size()) {
        uint32_t channel = 0;
        if (t[i].quoted || t[i].text != "ch" || i + 1 >= t.size() || !ParseWord(t[i + 1], channel)) {
            error = "a channel is 'ch <number>' followed by its fields";
            return false;
        }
        i += 2;
        size_t end = i;
        // A channel's fields run up to the next unquoted "ch", so a text field that reads ch must
        // be quoted.
        while (end < t.size() && !(!t[end].quoted && t[end].text == "ch"))
            ++end;
        GameSeqChannel c;
        c.items.push_back(WordItem(channel));
        // A message channel is its channel word, the number of texts, then the texts, e.g. "ch 0 a
        // b" gives 0, 2, a, b.
        if (kind == KEY_MESSAGE) {
            c.items.push_back(WordItem(static_cast<uint32_t>(end - i)));
            for (size_t k = i; k < end; ++k) {
                GameSeqText text;
                if (!ParseText(t[k], text)) {
                    error = "bad text '" + t[k].text + "'";
                    return false;
                }
                c.items.push_back(TextItem(text));
            }
        } else if (kind == KEY_MOMENT) {
            // The name count defaults to 1 when any token follows the channel and to 0 when none
            // does; "count N" sets it instead, e.g. "ch 0 count 3 fn" gives the words 0, 3 and
            // fn's word.
            size_t k = i;
            uint32_t count = end > i ? 1 : 0;
            if (k + 1 < end && !t[k].quoted && t[k].text == "count") {
                if (!ParseWord(t[k + 1], count)) {
                    error = "bad moment name count '" + t[k + 1].text + "'";
                    return false;
                }
                k += 2;
            }
            c.items.push_back(WordItem(count));
            // A count that is zero or negative as a signed word, such as "count -1", takes no
            // function name, as the dumper reads it.
            if (static_cast<int32_t>(count) > 0) {
                GameSeqText text;
                if (end - k != 1 || !ParseText(t[k], text)) {
                    error = "a moment channel with names holds one function name";
                    return false;
                }
                c.items.push_back(TextItem(text));
            } else if (k != end) {
                error = "a moment channel of no names holds no function name";
                return false;
            }
        } else {
            // Other kinds need exactly FieldsOf's number of fields, e.g. a real channel "ch 0 1.5
            // 1 0" gives items 0, 0x3FC00000, 1 and 0.
            const std::string fields = FieldsOf(kind);
            if (end - i != fields.size()) {
                error = "a channel of this track holds " + std::to_string(fields.size()) + " fields";
                return false;
            }
            for (size_t k = 0; k < fields.size(); ++k) {
                const Token& f = t[i + k];
                bool ok = true;
                if (fields[k] == 't') {
                    GameSeqText text;
                    ok = ParseText(f, text);
                    c.items.push_back(TextItem(text));
                } else if (fields[k] == 'f') {
                    float v = 0;
                    ok = ParseFloat(f, v);
                    c.items.push_back(WordItem(FloatWord(v)));
                } else {
                    uint32_t w = 0;
                    ok = ParseWord(f, w);
                    c.items.push_back(WordItem(w));
                }
                if (!ok) {
                    error = "bad channel field '" + f.text + "'";
                    return false;
                }
            }
        }
        key.channels.push_back(std::move(c));
        i = end;
    }
    if (key.channels.empty() && kind < 0) {
        error = "this track has no keyframes";
        return false;
    }
    return true;
}

// Reads statement lines by index `i`, which is shared with the block functions and advanced in
// place. Nested blocks go on from the same `i`, and errors go to `fail` without stopping the
// parse.
struct Parser {
    const std::vector<std::string>& lines;
    const std::function<void(int, const std::string&)>& fail;

    // The next statement line after i (tokens in t); false at the end.
    bool Next(size_t& i, std::vector<Token>& t, int& line)
    {
        // Lines run from i + 1, with 1-based line numbers. A line that fails to tokenize is
        // reported and skipped, and a line with no tokens is skipped.
        while (++i < lines.size()) {
            std::string e;
            t.clear();
            line = static_cast<int>(i) + 1;
            if (!kasm::Tokenize(lines[i], t, e)) {
                fail(line, e);
                continue;
            }
            if (!t.empty())
                return true;
        }
        return false;
    }
    static bool IsEnd(const std::vector<Token>& t) { return t.size() == 1 && !t[0].quoted && t[0].text == "end"; }

    bool Int(int line, const Token& t, int64_t& v, const char* what)
    {
        // The same range as ParseWord, but the error goes through `fail` with `what` in the
        // message.
        if (t.quoted || !kasm::ParseInteger(t.text, INT32_MIN, UINT32_MAX, v)) {
            fail(line, std::string("bad ") + what + " '" + t.text + "'");
            return false;
        }
        return true;
    }

    // The channel and point lines of a curve up to its "end".
    void Curve(size_t& i, int headLine, GameCurveDef& curve)
    {
        // Statements run until an "end" line; if the lines run out, the error points at the
        // curve's head line.
        curve.line = headLine;
        std::vector<Token> t;
        int line = 0;
        while (Next(i, t, line)) {
            if (IsEnd(t))
                return;
            const std::string& k = t[0].text;
            if (k == "channel" && t.size() == 4) {
                GameCurveChannel c;
                if (!ParseText(t[1], c.name))
                    fail(line, "bad channel name");
                Int(line, t[2], c.type, "channel type");
                Int(line, t[3], c.iterations, "iterations");
                curve.channels.push_back(std::move(c));
            } else if (k == "point" && (t.size() == 3 || t.size() == 7)) {
                // Each point always holds six floats: "point X VALUE" leaves the four handles at
                // 0. The layout writes six words per point, and the dumper reads six.
                std::vector<float> p(6, 0.0f);
                for (size_t f = 1; f < t.size(); ++f)
                    if (!ParseFloat(t[f], p[f - 1]))
                        fail(line, "bad point number '" + t[f].text + "'");
                // A point before any channel line is reported and dropped.
                if (curve.channels.empty())
                    fail(line, "a point comes after its channel line");
                else
                    curve.channels.back().points.push_back(p);
            } else {
                fail(line, "a curve holds 'channel NAME TYPE ITERATIONS' and 'point X VALUE [4 handles]' lines");
            }
        }
        fail(headLine, "curve without its 'end'");
    }

    void Track(size_t& i, const std::vector<Token>& head, int headLine, GameSeqTrack& track)
    {
        track.line = headLine;
        // "track" takes a bare model name and adds the "KL" prefix, which must give a known model.
        // "track-raw" keeps its model text, "-" or "@N" as given, with no check against the table.
        const bool raw = head[0].text == "track-raw";
        if (head.size() != 3 || !ParseText(head[1], track.model) || !ParseText(head[2], track.name)) {
            fail(headLine, "'" + head[0].text + "' takes a model name and a name");
        } else if (!raw) {
            if (head[1].quoted || KindOfModel("KL" + head[1].text) == -2)
                fail(headLine, "unknown track model '" + head[1].text + "'");
            track.model.text = "KL" + head[1].text;
        }
        // A raw or missing model word, or a model the table lacks, leaves the track keyless (-1),
        // so its key lines are refused.
        track.kind = track.model.raw || track.model.none ? -1 : KindOfModel(track.model.text);
        if (track.kind == -2)
            track.kind = -1;
        std::vector<Token> t;
        int line = 0;
        while (Next(i, t, line)) {
            if (IsEnd(t))
                return;
            const std::string& k = t[0].text;
            int64_t v = 0;
            // A nested track reads its own lines, through its "end", from the same `i` before this
            // loop goes on.
            if ((k == "track" || k == "track-raw") && !t[0].quoted) {
                GameSeqTrack child;
                Track(i, t, line, child);
                track.children.push_back(std::move(child));
            } else if (k == "param" && t.size() == 2) {
                Int(line, t[1], track.param, "parameter id");
            } else if (k == "traits" && t.size() == 2) {
                Int(line, t[1], track.traits, "traits");
            } else if (k == "creation" && t.size() == 2) {
                Int(line, t[1], track.creation, "creation word");
            } else if (k == "interpolation" && t.size() == 2) {
                // Wrong kind is reported, but the value is still stored; only real and colour
                // tracks write an interpolation word.
                if (track.kind != KEY_REAL && track.kind != KEY_COLOUR)
                    fail(line, "only real and colour tracks have an interpolation");
                Int(line, t[1], track.interpolation, "interpolation");
            } else if (k == "tag" && t.size() == 3 && t[1].text == "link") {
                if (Int(line, t[2], v, "linked track id"))
                    track.tags.emplace_back(0, v);
            } else if (k == "tag" && t.size() == 2) {
                if (t[1].text == "invisible")
                    track.tags.emplace_back(1, 0);
                else if (t[1].text == "disable")
                    track.tags.emplace_back(2, 0);
                else if (Int(line, t[1], v, "tag kind")) {
                    if (v == 0)
                        fail(line, "a link tag is 'tag link <id>'");
                    track.tags.emplace_back(v, 0);
                }
            } else if (k == "resource" && t.size() == 2) {
                GameSeqText text;
                if (!ParseText(t[1], text))
                    fail(line, "bad resource model name");
                track.resources.push_back(text);
                // Every resource gets a curve slot, so resources and resourceCurves stay
                // index-aligned for LayoutTrack.
                track.resourceCurves.emplace_back();
            } else if (k == "curve" && t.size() == 1) {
                // A curve block becomes the resource KLAnimCurve with its curve; LayoutTrack
                // writes the curve after that resource's word.
                GameSeqText text;
                text.text = "KLAnimCurve";
                track.resources.push_back(text);
                track.resourceCurves.emplace_back();
                Curve(i, line, track.resourceCurves.back());
            } else if (k == "keycurve" && t.size() == 1) {
                GameCurveDef curve;
                Curve(i, line, curve);
                // A key curve is attached to the last channel of the last key. That channel must
                // have four items with a non-zero items[2] (field 1, the curve flag), the same
                // test LayoutKeys uses to write the curve.
                if ((track.kind != KEY_REAL && track.kind != KEY_COLOUR) || track.keys.empty() ||
                    track.keys.back().channels.empty() || track.keys.back().channels.back().items.size() != 4 ||
                    track.keys.back().channels.back().items[2].word == 0)
                    fail(line, "a keycurve follows a real or colour key whose last channel has its curve flag set");
                else
                    track.keys.back().channels.back().curve = std::move(curve);
            } else if (k == "key") {
                GameSeqKey key;
                std::string e;
                if (track.kind < 0)
                    fail(line, "this track has no keyframes");
                else if (!ParseKey(t, 1, track.kind, key, e))
                    fail(line, e);
                else
                    track.keys.push_back(std::move(key));
            } else {
                fail(line, "a track holds param, traits, creation, interpolation, tag, resource, curve, key, keycurve "
                           "and track lines");
            }
        }
        fail(headLine, "track without its 'end'");
    }

    void Sequence(size_t& i, GameSequenceDef& s)
    {
        // `i` still indexes the "sequence" head line here, before Next moves it.
        const int headLine = static_cast<int>(i) + 1;
        std::vector<Token> t;
        int line = 0;
        while (Next(i, t, line)) {
            if (IsEnd(t))
                return;
            const std::string& k = t[0].text;
            if (k == "playback" && t.size() == 2) {
                Int(line, t[1], s.playback, "playback");
            } else if (k == "speed" && t.size() == 2) {
                if (!ParseFloat(t[1], s.speed))
                    fail(line, "bad speed '" + t[1].text + "'");
            } else if (k == "speed_type" && t.size() == 2) {
                Int(line, t[1], s.speedType, "speed type");
            } else if (k == "length" && t.size() == 2) {
                if (!ParseFloat(t[1], s.length))
                    fail(line, "bad length '" + t[1].text + "'");
            } else if (k == "origin" && t.size() == 3) {
                Int(line, t[1], s.xorigin, "origin");
                Int(line, t[2], s.yorigin, "origin");
            } else if (k == "volume" && t.size() == 2) {
                if (!ParseFloat(t[1], s.volume))
                    fail(line, "bad volume '" + t[1].text + "'");
            } else if (k == "message" || k == "moment") {
                // Message and moment lines use the keyframe grammar with their own kinds, and go
                // into separate lists.
                GameSeqKey key;
                std::string e;
                if (!ParseKey(t, 1, k == "message" ? KEY_MESSAGE : KEY_MOMENT, key, e))
                    fail(line, e);
                else
                    (k == "message" ? s.messages : s.moments).push_back(std::move(key));
            } else if (k == "event" && t.size() == 3) {
                int64_t slot = 0;
                GameSeqText text;
                // An event is added only when its slot is a number and its text parses.
                if (Int(line, t[1], slot, "event slot") && ParseText(t[2], text))
                    s.events.emplace_back(slot, text);
            } else if ((k == "track" || k == "track-raw") && !t[0].quoted) {
                GameSeqTrack track;
                Track(i, t, line, track);
                s.tracks.push_back(std::move(track));
            } else {
                fail(line, "a sequence holds playback, speed, speed_type, length, origin, volume, message, moment, "
                           "event and track lines");
            }
        }
        fail(headLine, "sequence without its 'end'");
    }
};

// Appends a word least significant byte first, e.g. 0x01020304 as bytes 04 03 02 01.
void Add32(std::vector<uint8_t>& f, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Overwrites a word already reserved, in the same byte order, e.g. an offset slot from
// AddOffsetTable.
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// No text is word 0 and a raw text is its own word; only plain texts go to `name`.
uint32_t TextWord(const GameSeqText& t, const std::function<uint32_t(const std::string&)>& name)
{
    if (t.none)
        return 0;
    if (t.raw)
        return t.word;
    return name(t.text);
}

// Passes only plain texts to `str`; none and raw values take no string.
void KeyStrings(const std::vector<GameSeqKey>& keys, const std::function<void(const std::string&)>& str)
{
    for (const GameSeqKey& k : keys)
        for (const GameSeqChannel& c : k.channels)
            for (const GameSeqItem& item : c.items)
                if (item.isText && !item.text.none && !item.text.raw)
                    str(item.text.text);
}

// A chunk's unused word, its entry count and a zeroed offset per entry;
// answers where the offsets start.
size_t AddOffsetTable(std::vector<uint8_t>& file, size_t count)
{
    // E.g. three entries with the file at 100 bytes: the words at 100 and 104, slots at 108 to
    // 119. A slot left at 0 dumps as an empty entry.
    Add32(file, 0);
    Add32(file, static_cast<uint32_t>(count));
    const size_t slots = file.size();
    file.resize(file.size() + 4 * count, 0);
    return slots;
}

void CurveStrings(const GameCurveDef& c, const std::function<void(const std::string&)>& str)
{
    // A curve name that is empty, none or raw is not passed.
    if (!c.name.none && !c.name.raw && !c.name.text.empty())
        str(c.name.text);
    for (const GameCurveChannel& ch : c.channels)
        if (!ch.name.none && !ch.name.raw)
            str(ch.name.text);
}

void TrackStrings(const GameSeqTrack& t, const std::function<void(const std::string&)>& str)
{
    // Order: model, name, resources, resource curves, sub-tracks, key texts, then key curves.
    for (const GameSeqText* text : {&t.model, &t.name})
        if (!text->none && !text->raw)
            str(text->text);
    for (const GameSeqText& r : t.resources)
        if (!r.none && !r.raw)
            str(r.text);
    for (const GameCurveDef& c : t.resourceCurves)
        CurveStrings(c, str);
    for (const GameSeqTrack& c : t.children)
        TrackStrings(c, str);
    KeyStrings(t.keys, str);
    for (const GameSeqKey& k : t.keys)
        for (const GameSeqChannel& c : k.channels)
            CurveStrings(c.curve, str);
}

// The channel count and the channel records with their points.
void LayoutCurveChannels(const GameCurveDef& c, std::vector<uint8_t>& f,
                         const std::function<uint32_t(const std::string&)>& name)
{
    // A channel is name, type, iterations and point count, then six words per point, e.g. two
    // points make 4 + 12 words.
    Add32(f, static_cast<uint32_t>(c.channels.size()));
    for (const GameCurveChannel& ch : c.channels) {
        Add32(f, TextWord(ch.name, name));
        Add32(f, static_cast<uint32_t>(ch.type));
        Add32(f, static_cast<uint32_t>(ch.iterations));
        Add32(f, static_cast<uint32_t>(ch.points.size()));
        for (const std::vector<float>& p : ch.points)
            for (float v : p)
                Add32(f, FloatWord(v));
    }
}

void LayoutKeys(const std::vector<GameSeqKey>& keys, int32_t kind, std::vector<uint8_t>& f,
                const std::function<uint32_t(const std::string&)>& name)
{
    // Each key is frame, length, stretch, disabled and channel count, followed by each channel's
    // items in order.
    Add32(f, static_cast<uint32_t>(keys.size()));
    for (const GameSeqKey& k : keys) {
        Add32(f, FloatWord(k.frame));
        Add32(f, FloatWord(k.length));
        Add32(f, static_cast<uint32_t>(k.stretch));
        Add32(f, static_cast<uint32_t>(k.disabled));
        Add32(f, static_cast<uint32_t>(k.channels.size()));
        for (const GameSeqChannel& c : k.channels) {
            for (const GameSeqItem& item : c.items)
                Add32(f, item.isText ? TextWord(item.text, name) : item.word);
            // The embedded curve after a non-zero curve flag.
            if ((kind == KEY_REAL || kind == KEY_COLOUR) && c.items.size() == 4 && c.items[2].word != 0) {
                Add32(f, 0);
                LayoutCurveChannels(c.curve, f, name);
            }
        }
    }
}

void LayoutTrack(const GameSeqTrack& t, std::vector<uint8_t>& f,
                 const std::function<uint32_t(const std::string&)>& name)
{
    // The track header is eight words: model, name, param, traits, creation, then the tag,
    // resource and sub-track counts.
    Add32(f, TextWord(t.model, name));
    Add32(f, TextWord(t.name, name));
    Add32(f, static_cast<uint32_t>(t.param));
    Add32(f, static_cast<uint32_t>(t.traits));
    Add32(f, static_cast<uint32_t>(t.creation));
    Add32(f, static_cast<uint32_t>(t.tags.size()));
    Add32(f, static_cast<uint32_t>(t.resources.size()));
    Add32(f, static_cast<uint32_t>(t.children.size()));
    for (const auto& [kind, id] : t.tags) {
        Add32(f, static_cast<uint32_t>(kind));
        // Only link tags (kind 0) carry an id word.
        if (kind == 0)
            Add32(f, static_cast<uint32_t>(id));
    }
    for (size_t i = 0; i < t.resources.size(); ++i) {
        const GameSeqText& r = t.resources[i];
        Add32(f, TextWord(r, name));
        // Only a plain-text KLAnimCurve resource is followed by a zero word and its curve's
        // channels; raw and none resources are a single word.
        if (!r.none && !r.raw && r.text == "KLAnimCurve") {
            Add32(f, 0);
            LayoutCurveChannels(t.resourceCurves[i], f, name);
        }
    }
    for (const GameSeqTrack& c : t.children)
        LayoutTrack(c, f, name);
    // Keyless tracks end after their sub-tracks.
    if (t.kind < 0)
        return;
    if (t.kind == KEY_REAL || t.kind == KEY_COLOUR)
        Add32(f, static_cast<uint32_t>(t.interpolation));
    LayoutKeys(t.keys, t.kind, f, name);
}

// ---- the dump -----------------------------------------------------------------------------

struct Dumper {
    const uint8_t* d;
    size_t n;
    size_t at;
    std::string& error;

    bool Fail(const std::string& message)
    {
        if (error.empty())
            error = message;
        return false;
    }
    bool Word(uint32_t& v, const char* what)
    {
        // `at > n` is checked first so that `n - at` cannot wrap around.
        if (at > n || n - at < 4)
            return Fail(std::string("SEQN: ") + what + " at byte " + std::to_string(at) + " runs past the end");
        memcpy(&v, d + at, 4);
        at += 4;
        return true;
    }
    bool Text(std::string& out, const char* what)
    {
        uint32_t offset = 0;
        if (!Word(offset, what))
            return false;
        // Offset 0 is no text and dumps as "-", which ParseText reads back as none.
        if (offset == 0) {
            out = "-";
            return true;
        }
        // A text must start inside the file and end with a NUL there; it is dumped quoted.
        if (offset >= n || memchr(d + offset, 0, n - offset) == nullptr)
            return Fail(std::string("SEQN: ") + what + " at byte " + std::to_string(offset) + " is not a text");
        out = kasm::QuoteString(reinterpret_cast<const char*>(d + offset));
        return true;
    }
    bool Count(uint32_t& v, const char* what)
    {
        if (!Word(v, what))
            return false;
        // Every counted entry takes at least one word, so a count larger than the words left is
        // refused before looping, e.g. 100 bytes left allows at most 25.
        if (v > (n - at) / 4)
            return Fail(std::string("SEQN: ") + what + " " + std::to_string(v) + " runs past the end of the file");
        return true;
    }
    // Words print as signed, so 0xFFFFFFFF dumps as -1, which ParseWord reads back to the same
    // word.
    std::string I(uint32_t w) { return std::to_string(static_cast<int32_t>(w)); }
    std::string F(uint32_t w)
    {
        float f;
        memcpy(&f, &w, 4);
        char buf[40];
        // Nine significant digits are enough for every float to read back to the same bits.
        snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
        return buf;
    }

    // The channel records of a curve as channel and point lines.
    bool CurveChannels(const std::string& indent, std::string& out)
    {
        uint32_t channels = 0;
        if (!Count(channels, "curve channel count"))
            return false;
        for (uint32_t c = 0; c < channels; ++c) {
            std::string name;
            uint32_t type, iterations, points;
            if (!Text(name, "curve channel name") || !Word(type, "curve channel") ||
                !Word(iterations, "curve channel") || !Count(points, "curve point count"))
                return false;
            out += indent + "channel " + name + " " + I(type) + " " + I(iterations) + "\n";
            for (uint32_t p = 0; p < points; ++p) {
                std::string line = indent + "  point";
                for (int f = 0; f < 6; ++f) {
                    uint32_t w = 0;
                    if (!Word(w, "curve point"))
                        return false;
                    line += " " + F(w);
                }
                out += line + "\n";
            }
        }
        return true;
    }

    // An embedded curve: "statement" alone when it has no channels, else a
    // block of its channels.
    bool EmbeddedCurve(const std::string& statement, const std::string& block, const std::string& indent,
                       std::string& out)
    {
        // The parser always writes 0 for this word, so any other value cannot be kept and is
        // refused.
        uint32_t unused = 0;
        if (!Word(unused, "embedded curve"))
            return false;
        if (unused != 0)
            return Fail("SEQN: an embedded curve's first word " + I(unused) + " is not kept by the text form");
        std::string channels;
        if (!CurveChannels(indent + "  ", channels))
            return false;
        // Without channels only `statement` is written: the bare resource line for a resource
        // curve, and nothing for a key curve, which parses back to the same empty curve.
        if (channels.empty())
            out += statement;
        else
            out += indent + block + "\n" + channels + indent + "end\n";
        return true;
    }

    bool Keys(int32_t kind, const std::string& statement, const std::string& indent, std::string& out)
    {
        uint32_t count = 0;
        if (!Count(count, "keyframe count"))
            return false;
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t frame, length, stretch, disabled, channels;
            if (!Word(frame, "keyframe") || !Word(length, "keyframe") || !Word(stretch, "keyframe") ||
                !Word(disabled, "keyframe") || !Count(channels, "channel count"))
                return false;
            // Stretch and disabled are printed only when non-zero, since the parser defaults them
            // to 0.
            std::string line = indent + statement + " " + F(frame) + " " + F(length);
            std::string keyCurves;
            if (stretch != 0)
                line += " stretch " + I(stretch);
            if (disabled != 0)
                line += " disabled " + I(disabled);
            for (uint32_t c = 0; c < channels; ++c) {
                uint32_t channel = 0;
                if (!Word(channel, "channel"))
                    return false;
                line += " ch " + I(channel);
                if (kind == KEY_MESSAGE) {
                    uint32_t texts = 0;
                    if (!Count(texts, "message count"))
                        return false;
                    for (uint32_t m = 0; m < texts; ++m) {
                        std::string text;
                        if (!Text(text, "message"))
                            return false;
                        line += " " + text;
                    }
                } else if (kind == KEY_MOMENT) {
                    uint32_t names = 0;
                    if (!Word(names, "moment name count"))
                        return false;
                    // Counts of 1 and 0 are what the parser infers, so only others are written,
                    // e.g. 3 as "count 3 name"; negative counts take no name.
                    if (names != 1 && static_cast<int32_t>(names) != 0)
                        line += " count " + I(names);
                    if (static_cast<int32_t>(names) > 0) {
                        std::string text;
                        if (!Text(text, "moment name"))
                            return false;
                        line += " " + text;
                    }
                } else {
                    const std::string fields = FieldsOf(kind);
                    uint32_t curveFlag = 0;
                    for (size_t f = 0; f < fields.size(); ++f) {
                        std::string text;
                        uint32_t w = 0;
                        if (fields[f] == 't') {
                            if (!Text(text, "channel text"))
                                return false;
                        } else {
                            if (!Word(w, "channel field"))
                                return false;
                            text = fields[f] == 'f' ? F(w) : I(w);
                        }
                        // For real and colour, field 1 is the curve flag; for other kinds the
                        // value is unused.
                        if (f == 1)
                            curveFlag = w;
                        line += " " + text;
                    }
                    if ((kind == KEY_REAL || kind == KEY_COLOUR) && curveFlag != 0) {
                        std::string curve;
                        if (!EmbeddedCurve("", "keycurve", indent, curve))
                            return false;
                        // Key curves are collected and written after the key's line, because the
                        // parser attaches a keycurve to the key before it.
                        keyCurves += curve;
                    }
                }
            }
            out += line + "\n" + keyCurves;
        }
        return true;
    }

    bool Track(int depth, std::string& out)
    {
        // Nesting is bounded so a looping or corrupt file cannot recurse without end.
        if (depth > 256)
            return Fail("SEQN: tracks nest too deep");
        const std::string indent(4 * size_t(depth + 1), ' ');
        uint32_t modelAt = 0;
        std::string modelText, name;
        const size_t modelWord = at;
        if (!Word(modelAt, "track model name"))
            return false;
        int32_t kind = -1;
        std::string head;
        // A readable known model with the "KL" prefix dumps as "track Name". A known model with
        // another prefix, or an unknown one, dumps as quoted "track-raw" text. An unreadable word
        // dumps as "-" or "@N", with no key list read.
        if (modelAt != 0 && modelAt < n && memchr(d + modelAt, 0, n - modelAt) != nullptr) {
            const std::string model = reinterpret_cast<const char*>(d + modelAt);
            kind = KindOfModel(model);
            if (kind != -2 && model.compare(0, 2, "KL") == 0)
                head = "track " + model.substr(2);
            else
                head = "track-raw " + kasm::QuoteString(model);
            // An unknown model is read as keyless, matching the parser's track-raw handling.
            if (kind == -2)
                kind = -1;
        } else {
            (void)modelWord;
            head = "track-raw " + (modelAt == 0 ? std::string("-") : "@" + std::to_string(modelAt));
        }
        if (!Text(name, "track name"))
            return false;
        uint32_t param, traits, creation, tags, resources, children;
        if (!Word(param, "track") || !Word(traits, "track") || !Word(creation, "track") || !Count(tags, "tag count") ||
            !Count(resources, "resource count") || !Count(children, "sub-track count"))
            return false;
        out += indent + head + " " + name + "\n";
        const std::string in = indent + "    ";
        if (param != 0)
            out += in + "param " + I(param) + "\n";
        if (traits != 0)
            out += in + "traits " + I(traits) + "\n";
        if (creation != 0)
            out += in + "creation " + I(creation) + "\n";
        for (uint32_t g = 0; g < tags; ++g) {
            uint32_t tag = 0, id = 0;
            if (!Word(tag, "tag"))
                return false;
            if (tag == 0) {
                if (!Word(id, "linked track id"))
                    return false;
                out += in + "tag link " + I(id) + "\n";
            } else if (tag == 1) {
                out += in + "tag invisible\n";
            } else if (tag == 2) {
                out += in + "tag disable\n";
            } else {
                out += in + "tag " + I(tag) + "\n";
            }
        }
        for (uint32_t r = 0; r < resources; ++r) {
            std::string model;
            if (!Text(model, "resource model name"))
                return false;
            // Text gives the quoted form, so the quoted spelling is what matches.
            if (model == "\"KLAnimCurve\"" || model == "KLAnimCurve") {
                if (!EmbeddedCurve(in + "resource " + model + "\n", "curve", in, out))
                    return false;
            } else {
                out += in + "resource " + model + "\n";
            }
        }
        for (uint32_t c = 0; c < children; ++c)
            if (!Track(depth + 1, out))
                return false;
        // Only key-bearing kinds have the interpolation word (real and colour) and a key list.
        if (kind >= 0) {
            if (kind == KEY_REAL || kind == KEY_COLOUR) {
                uint32_t interpolation = 0;
                if (!Word(interpolation, "interpolation"))
                    return false;
                if (interpolation != 0)
                    out += in + "interpolation " + I(interpolation) + "\n";
            }
            if (!Keys(kind, "key", in, out))
                return false;
        }
        out += indent + "end\n";
        return true;
    }

    bool Sequence(std::string& out)
    {
        std::string name;
        uint32_t playback, speed, speedType, length, ox, oy, volume, count;
        // The eight-word sequence header in the order GameSequence_Layout writes it.
        if (!Text(name, "sequence name") || !Word(playback, "playback") || !Word(speed, "speed") ||
            !Word(speedType, "speed type") || !Word(length, "length") || !Word(ox, "origin") || !Word(oy, "origin") ||
            !Word(volume, "volume"))
            return false;
        out += "sequence " + name + "\n";
        out += "    playback " + I(playback) + "\n    speed " + F(speed) + "\n    speed_type " + I(speedType) +
               "\n    length " + F(length) + "\n    origin " + I(ox) + " " + I(oy) + "\n    volume " + F(volume) +
               "\n";
        // After the header come the messages, the tracks, the events and the moments, in that
        // order; `count` is reused for each list's count.
        if (!Keys(KEY_MESSAGE, "message", "    ", out) || !Count(count, "track count"))
            return false;
        for (uint32_t t = 0; t < count; ++t)
            if (!Track(0, out))
                return false;
        if (!Count(count, "event count"))
            return false;
        for (uint32_t e = 0; e < count; ++e) {
            uint32_t slot = 0;
            std::string function;
            if (!Word(slot, "event slot") || !Text(function, "event name"))
                return false;
            out += "    event " + I(slot) + " " + function + "\n";
        }
        if (!Keys(KEY_MOMENT, "moment", "    ", out))
            return false;
        out += "end\n";
        return true;
    }
};

} // namespace

// `i` must index the "sequence NAME" line; on return it indexes the closing "end", or lines.size()
// when there is none.
void GameSequence_Block(const std::vector<std::string>& lines, size_t& i, GameSequenceDef& sequence,
                        const std::function<void(int, const std::string&)>& fail)
{
    std::vector<Token> head;
    std::string e;
    sequence.line = static_cast<int>(i) + 1;
    if (!kasm::Tokenize(lines[i], head, e) || head.size() != 2 || !ParseText(head[1], sequence.name))
        fail(sequence.line, "'sequence' takes a name");
    Parser p{lines, fail};
    p.Sequence(i, sequence);
}

void GameSequence_Strings(const std::vector<GameSequenceDef>& sequences,
                          const std::function<void(const std::string&)>& str)
{
    // Empty slots add no strings, as they add no record to the layout.
    for (const GameSequenceDef& s : sequences) {
        if (s.empty)
            continue;
        if (!s.name.none && !s.name.raw)
            str(s.name.text);
        KeyStrings(s.messages, str);
        for (const GameSeqTrack& t : s.tracks)
            TrackStrings(t, str);
        for (const auto& [slot, text] : s.events)
            if (!text.none && !text.raw)
                str(text.text);
        KeyStrings(s.moments, str);
    }
}

void GameSequence_Layout(const std::vector<GameSequenceDef>& sequences, std::vector<uint8_t>& file,
                         const std::function<uint32_t(const std::string&)>& name)
{
    const size_t slots = AddOffsetTable(file, sequences.size());
    for (size_t i = 0; i < sequences.size(); ++i) {
        const GameSequenceDef& s = sequences[i];
        // An empty sequence keeps its zero slot, which the dump reads as "sequence-empty".
        if (s.empty)
            continue;
        // The slot holds the record's file offset, the file's size before the record is appended.
        Put32(file, slots + 4 * i, static_cast<uint32_t>(file.size()));
        Add32(file, TextWord(s.name, name));
        Add32(file, static_cast<uint32_t>(s.playback));
        Add32(file, FloatWord(s.speed));
        Add32(file, static_cast<uint32_t>(s.speedType));
        Add32(file, FloatWord(s.length));
        Add32(file, static_cast<uint32_t>(s.xorigin));
        Add32(file, static_cast<uint32_t>(s.yorigin));
        Add32(file, FloatWord(s.volume));
        LayoutKeys(s.messages, KEY_MESSAGE, file, name);
        Add32(file, static_cast<uint32_t>(s.tracks.size()));
        for (const GameSeqTrack& t : s.tracks)
            LayoutTrack(t, file, name);
        Add32(file, static_cast<uint32_t>(s.events.size()));
        for (const auto& [slot, text] : s.events) {
            Add32(file, static_cast<uint32_t>(slot));
            Add32(file, TextWord(text, name));
        }
        LayoutKeys(s.moments, KEY_MOMENT, file, name);
    }
}

bool GameSequence_Dump(const uint8_t* file, size_t fileSize, size_t payload, size_t size, std::string& out,
                       std::string& error)
{
    // The chunk needs at least its unused word and its count.
    if (size < 8) {
        error = "SEQN chunk of " + std::to_string(size) + " bytes has no sequence count";
        return false;
    }
    uint32_t unused, count;
    memcpy(&unused, file + payload, 4);
    memcpy(&count, file + payload + 4, 4);
    if (unused != 0) {
        error = "SEQN: the first word " + std::to_string(unused) + " is not kept by the text form";
        return false;
    }
    // The offset table must fit in the chunk, e.g. 24 bytes allow at most 4 entries.
    if (count > (size - 8) / 4) {
        error = "SEQN count " + std::to_string(count) + " runs past the end of its chunk";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t at;
        memcpy(&at, file + payload + 8 + 4 * size_t(i), 4);
        if (at == 0) {
            out += "sequence-empty\n";
            continue;
        }
        // Offsets are file offsets, so the Dumper gets the whole file, not just the chunk.
        Dumper d{file, fileSize, at, error};
        if (!d.Sequence(out))
            return false;
    }
    return true;
}

// Like GameSequence_Block: `i` starts at the "animcurve NAME" line and ends at its "end".
void GameCurve_Block(const std::vector<std::string>& lines, size_t& i, GameCurveDef& curve,
                     const std::function<void(int, const std::string&)>& fail)
{
    std::vector<Token> head;
    std::string e;
    const int line = static_cast<int>(i) + 1;
    if (!kasm::Tokenize(lines[i], head, e) || head.size() != 2 || !ParseText(head[1], curve.name))
        fail(line, "'animcurve' takes a name");
    Parser p{lines, fail};
    p.Curve(i, line, curve);
}

void GameCurve_Strings(const std::vector<GameCurveDef>& curves, const std::function<void(const std::string&)>& str)
{
    for (const GameCurveDef& c : curves)
        CurveStrings(c, str);
}

void GameCurve_Layout(const std::vector<GameCurveDef>& curves, std::vector<uint8_t>& file,
                      const std::function<uint32_t(const std::string&)>& name)
{
    // Unlike sequences, every curve gets a record and a non-zero offset; there is no empty slot.
    const size_t slots = AddOffsetTable(file, curves.size());
    for (size_t i = 0; i < curves.size(); ++i) {
        Put32(file, slots + 4 * i, static_cast<uint32_t>(file.size()));
        Add32(file, TextWord(curves[i].name, name));
        // The zero word between the name and the channels is one the dump requires to be 0.
        Add32(file, 0);
        LayoutCurveChannels(curves[i], file, name);
    }
}

bool GameCurve_Dump(const uint8_t* file, size_t fileSize, size_t payload, size_t size, std::string& out,
                    std::string& error)
{
    uint32_t unused = 0, count = 0;
    if (size >= 8) {
        memcpy(&unused, file + payload, 4);
        memcpy(&count, file + payload + 4, 4);
    }
    // A short chunk, a non-zero first word or an oversized count all give the same refusal.
    if (size < 8 || unused != 0 || count > (size - 8) / 4) {
        error = "ACRV: the chunk of " + std::to_string(size) + " bytes is not kept by the text form";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t at;
        memcpy(&at, file + payload + 8 + 4 * size_t(i), 4);
        Dumper d{file, fileSize, at, error};
        std::string name;
        uint32_t zero = 0;
        if (!d.Text(name, "curve name") || !d.Word(zero, "curve header"))
            return false;
        if (zero != 0)
            return d.Fail("ACRV: a curve's second word " + std::to_string(zero) + " is not kept by the text form");
        out += "animcurve " + name + "\n";
        if (!d.CurveChannels("  ", out))
            return false;
        out += "end\n";
    }
    return true;
}
