// The sound chunks of the text form:
//   sound NAME FILE FLAGS VOLUME GROUP DATA    sound-empty     (SOND; FILE "-": none)
//   audio "base64"    audio-file "path"    audio-empty        (AUDO entries)
//   audiogroup NAME    audiogroup-empty                       (AGRP)
//   audiogroup-audio N "base64"   audiogroup-audio-file N "path"   audiogroup-audio-empty N
//                      the AUDO entries of group N's side file "audiogroupN.dat":
//                      "FORM", u32 size of the rest, "AUDO", u32 length, then
//                      the entries as in the game file, offsets from the
//                      side file's start
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct GameSoundDef {
    bool empty = false;
    std::string name, file;  // file "-": no file name
    int64_t flags = 0, group = 0, data = 0;
    float volume = 1.0f;
};

struct GameAudioDef {
    std::vector<GameSoundDef> sounds;
    std::vector<std::pair<bool, std::string>> entries;  // present, bytes
    std::vector<std::pair<bool, std::string>> groups;   // present, name
    std::map<int64_t, std::vector<std::pair<bool, std::string>>> groupEntries;  // side files by group
};

// Whether the statement is one of the sound chunks'; `error` is set when it
// is but does not parse.
bool GameAudio_Line(GameAudioDef& a, const std::vector<std::string>& words, const std::vector<bool>& quoted,
                    std::string& error, bool& handled);

// The texts the chunks name.
void GameAudio_Strings(const GameAudioDef& a, const std::function<void(const std::string&)>& str);

// Appends SOND, AGRP and AUDO (each only when it has entries).
void GameAudio_Layout(const GameAudioDef& a, std::vector<uint8_t>& file,
                      const std::function<uint32_t(const std::string&)>& name,
                      const std::function<size_t(const char*)>& chunk, const std::function<void(size_t)>& close);

// The text form of the three chunks (payload offsets and sizes; size 0 with
// at 0: absent). Returns false with `error` for a layout it cannot keep.
bool GameAudio_Dump(const uint8_t* d, size_t n, size_t sondAt, size_t sondSize, size_t audoAt, size_t audoSize,
                    size_t agrpAt, size_t agrpSize, std::string& out, std::string& error);

// Each group's side file, by group index.
std::vector<std::pair<int32_t, std::vector<uint8_t>>> GameAudio_GroupFiles(const GameAudioDef& a);

// The "audiogroup-audio" statements of a side file of group g. False with
// `error` for a file whose header or entries do not lie inside it.
bool GameAudio_DumpGroupFile(int32_t g, const uint8_t* d, size_t n, std::string& out, std::string& error);
