// The SEQN chunk of the game builder: the text of one sequence, its layout
// and its dump.
//
//   sequence seq_intro          a SEQN entry (index = order of sequence statements)
//     playback 1                loop mode word (0 one-shot, 1 loop, 2 ping-pong)
//     speed 30                  playback speed (a float)
//     speed_type 0              0 frames per second, 1 per game frame
//     length 60                 length in frames (a float)
//     origin 4 -2               origin x y (integers)
//     volume 1
//     message 10 0 ch 0 "hi" "there"   a message keyframe: frame, length, then
//                               optional "stretch N" and "disabled N" words, then
//                               one or more channels "ch <n> <fields>"
//     moment 5 0 ch 0 main      a moment keyframe; its channel holds one name
//                               (count 1), none (count 0) or "count N [name]"
//     event 3 "main"            an event entry: slot and function name
//     track GraphicTrack "sprites"   a track: its model name (written with the
//                               "KL" prefix) and name; "track-raw TEXT NAME"
//                               writes the model text as given
//       param 8                 built-in parameter id
//       traits 2
//       creation 1              the creation-only word
//       tag link 3              also "tag invisible", "tag disable", "tag N"
//       resource "KLThing"      an owned resource (its model name); KLAnimCurve
//                               writes an embedded curve of no channels
//       curve                   a KLAnimCurve resource whose embedded curve
//         channel ... point ... holds these channel and point lines (as in
//       end                     "animcurve" below)
//       interpolation 1         real and colour tracks
//       key 0 10 ch 0 5         a keyframe as above; the channel fields by kind:
//                               graphic, instance, sequence, sprite frames and
//                               bool one integer; audio three; text: text wrap
//                               alignment font; string: text; real: value
//                               curve-flag curve-index (a non-zero flag writes
//                               an embedded curve of no channels); colour: word
//                               curve-flag curve-index
//       keycurve ... end        the embedded curve of the last channel of the
//                               key line above (its curve flag must be set)
//       track ... end           sub-tracks
//     end
//   end
//   sequence-empty              a SEQN slot of 0
//
//
//   animcurve "bounce"          an ACRV entry (index = order of animcurve statements)
//     channel "y" 1 16          a channel: name, type, iterations
//       point 0 0               a point of the last channel: x value, then
//       point 1 10 0 0 0.2 3    optionally handleInX handleInY handleOutX handleOutY
//   end
//   animcurves-after-sequences  writes ACRV after SEQN (else just before it)
//
// A text field is a name or quoted text, "-" for offset 0, or "@N" for the
// raw offset word N (for damaged files). SEQN follows TAGS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct GameSeqText {
    bool none = false;   // offset 0
    bool raw = false;    // the offset word itself
    uint32_t word = 0;
    std::string text;
};

// One field of a channel record: a word, or a text offset.
struct GameSeqItem {
    bool isText = false;
    uint32_t word = 0;
    GameSeqText text;
};

struct GameCurveChannel {
    GameSeqText name;
    int64_t type = 0, iterations = 16;
    std::vector<std::vector<float>> points;   // six floats each
};

struct GameCurveDef {
    int line = 0;
    GameSeqText name;
    std::vector<GameCurveChannel> channels;
};

struct GameSeqChannel {
    std::vector<GameSeqItem> items;   // as written, channel number first
    GameCurveDef curve;               // real and colour: the embedded curve
};

struct GameSeqKey {
    float frame = 0, length = 0;
    int64_t stretch = 0, disabled = 0;
    std::vector<GameSeqChannel> channels;
};

struct GameSeqTrack {
    int line = 0;
    GameSeqText model;
    GameSeqText name;
    int32_t kind = -1;   // key kind by model name, -1 none
    int64_t param = 0, traits = 0, creation = 0, interpolation = 0;
    std::vector<std::pair<int64_t, int64_t>> tags;  // kind, linked id
    std::vector<GameSeqText> resources;
    std::vector<GameCurveDef> resourceCurves;   // beside resources (KLAnimCurve ones)
    std::vector<GameSeqTrack> children;
    std::vector<GameSeqKey> keys;
};

struct GameSequenceDef {
    int line = 0;
    bool empty = false;
    GameSeqText name;
    int64_t playback = 0, speedType = 0, xorigin = 0, yorigin = 0;
    float speed = 30, length = 0, volume = 1;
    std::vector<GameSeqKey> messages, moments;
    std::vector<GameSeqTrack> tracks;
    std::vector<std::pair<int64_t, GameSeqText>> events;
};

// Reads the block of a "sequence" line (lines[i]) up to its "end"; i is left
// on that line. Errors go to fail (line, message).
void GameSequence_Block(const std::vector<std::string>& lines, size_t& i, GameSequenceDef& sequence,
                        const std::function<void(int, const std::string&)>& fail);
// The texts of the sequences, in the order they join the string table.
void GameSequence_Strings(const std::vector<GameSequenceDef>& sequences,
                          const std::function<void(const std::string&)>& str);
// Appends the SEQN payload (its offsets are file offsets).
void GameSequence_Layout(const std::vector<GameSequenceDef>& sequences, std::vector<uint8_t>& file,
                         const std::function<uint32_t(const std::string&)>& name);
// Dumps the SEQN payload back to statements; false with the error.
bool GameSequence_Dump(const uint8_t* file, size_t fileSize, size_t payload, size_t size, std::string& out,
                       std::string& error);

// Reads the block of an "animcurve" line up to its "end".
void GameCurve_Block(const std::vector<std::string>& lines, size_t& i, GameCurveDef& curve,
                     const std::function<void(int, const std::string&)>& fail);
void GameCurve_Strings(const std::vector<GameCurveDef>& curves, const std::function<void(const std::string&)>& str);
// Appends the ACRV payload.
void GameCurve_Layout(const std::vector<GameCurveDef>& curves, std::vector<uint8_t>& file,
                      const std::function<uint32_t(const std::string&)>& name);
bool GameCurve_Dump(const uint8_t* file, size_t fileSize, size_t payload, size_t size, std::string& out,
                    std::string& error);
