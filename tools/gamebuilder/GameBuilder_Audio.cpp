/*
 * Parses the sound statements of the text form into a GameAudioDef, gives the texts they name to
 * the string table, writes the SOND, AGRP and AUDO chunks into a game file, and turns those chunks
 * and the per-group side files back into statements. GameAudio_Line fills the definition one
 * statement at a time. GameAudio_Strings must hand every name to the caller's string table before
 * GameAudio_Layout asks its name callback for offsets. LayoutEntries and DumpEntries share one
 * payload form (count, offset table, length-prefixed entries), so the game file's AUDO chunk and
 * each side file are written and read the same way, with offset 0 marking an empty slot.
 */
#include "GameBuilder_Audio.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "GameBuilder_Format.h"
#include "Kasm_Syntax.h"

namespace {

// Reads a decimal integer that must fill the whole word. The accepted range runs from INT32_MIN up
// to UINT32_MAX, so a 32-bit field may be written signed or as its unsigned bit pattern: "-1" and
// "4294967295" both pass. An empty word fails even though strtoll would leave end on its
// terminator.
bool ParseInt(const std::string& s, int64_t& v)
{
    char* end = nullptr;
    v = strtoll(s.c_str(), &end, 10);
    return !s.empty() && *end == '\0' && v >= INT32_MIN && v <= int64_t(UINT32_MAX);
}

// Little-endian 32-bit read; the caller must already have checked that four bytes lie at `at`.
uint32_t Word(const uint8_t* d, size_t at)
{
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

// Reads the 0-ended text at file offset `at`. Offset 0 means no text and fails, as does a text
// with no 0 byte before the end of the data, so the read never runs past n.
bool Text(const uint8_t* d, size_t n, uint32_t at, std::string& s)
{
    if (at == 0 || at >= n)
        return false;
    const void* end = memchr(d + at, 0, n - at);
    if (end == nullptr)
        return false;
    s.assign(reinterpret_cast<const char*>(d + at), static_cast<const uint8_t*>(end) - (d + at));
    return true;
}

// Little-endian write over four bytes that already exist; the vector must reach at + 4.
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        f[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// Appends v as one little-endian word.
void Add32(std::vector<uint8_t>& f, uint32_t v)
{
    f.resize(f.size() + 4);
    Put32(f, f.size() - 4, v);
}

std::string Quote(const std::string& s)
{
    return kasm::QuoteString(s);
}

} // namespace

bool GameAudio_Line(GameAudioDef& a, const std::vector<std::string>& w, const std::vector<bool>& quoted,
                    std::string& error, bool& handled)
{
    // Cleared only in the last branch, for keys that no sound statement starts with.
    handled = true;
    const std::string& key = w[0];
    if (key == "sound-empty" && w.size() == 1) {
        GameSoundDef s;
        s.empty = true;
        a.sounds.push_back(s);
    } else if (key == "sound") {
        GameSoundDef s;
        char* end = nullptr;
        // After the key come NAME FILE FLAGS VOLUME GROUP DATA, seven words in all. The volume is
        // checked on its own below because it is a float, not an integer.
        if (w.size() != 7 || !ParseInt(w[3], s.flags) || !ParseInt(w[5], s.group) || !ParseInt(w[6], s.data)) {
            error = "'sound' takes a name, a file name (or -), flags, volume, group and data index";
            return false;
        }
        // strtof must stop on the terminator, so "0.5" passes and "0.5x" is refused.
        s.volume = strtof(w[4].c_str(), &end);
        if (*end != '\0') {
            error = "the sound's volume is not a number";
            return false;
        }
        s.name = w[1];
        s.file = w[2];
        a.sounds.push_back(s);
    } else if (key == "audio-empty" && w.size() == 1) {
        // An absent AUDO entry, which LayoutEntries leaves as a 0 offset.
        a.entries.emplace_back(false, std::string());
    } else if ((key == "audio" || key == "audio-file") && w.size() == 2 && quoted[1]) {
        std::string bytes;
        if (key == "audio" && !GameBase64_Decode(w[1], bytes)) {
            error = "audio data is not base64";
            return false;
        }
        if (key == "audio-file") {
            std::ifstream in(w[1], std::ios::binary);
            if (!in) {
                error = "cannot read audio file '" + w[1] + "'";
                return false;
            }
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        a.entries.emplace_back(true, bytes);
    } else if (key.rfind("audiogroup-audio", 0) == 0 && w.size() >= 2 && !quoted[1]) {
        int64_t g = 0;
        if (!ParseInt(w[1], g) || g <= 0 || g > INT32_MAX) {
            error = "the audio group of '" + key + "' is not a group above 0";
            return false;
        }
        // The copied words start at the group number, so that slot becomes the inner key in the
        // next step.
        std::vector<std::string> rest(w.begin() + 1, w.end());
        std::vector<bool> restQuoted(quoted.begin() + 1, quoted.end());
        // Strips "audiogroup-", so "audiogroup-audio-empty" becomes "audio-empty".
        rest[0] = key.substr(strlen("audiogroup-"));
        GameAudioDef entries;
        bool inner = false;
        // A key such as "audiogroup-audiogroup" also matches the prefix, but its inner statement
        // adds a group, not an entry. The check that exactly one entry came out rejects it.
        if (!GameAudio_Line(entries, rest, restQuoted, error, inner) || entries.entries.size() != 1) {
            // The inner parse may already have set a more precise message; that message is kept.
            if (error.empty())
                error = "malformed '" + key + "' statement";
            return false;
        }
        a.groupEntries[g].push_back(entries.entries[0]);
    } else if (key == "audiogroup" && w.size() == 2) {
        // Group names form the AGRP table in order, group 0 included. The dump counts these
        // statements to find which side files exist.
        a.groups.emplace_back(true, w[1]);
    } else if (key == "audiogroup-empty" && w.size() == 1) {
        a.groups.emplace_back(false, std::string());
    } else {
        // A key that starts with "sound" or "audio" belongs to this family, so a malformed one is
        // reported here. Any other key returns true with handled false, which leaves it to the
        // caller to report as unknown.
        handled = key.rfind("sound", 0) == 0 || key.rfind("audio", 0) == 0;
        if (handled)
            error = "malformed '" + key + "' statement";
        return !handled;
    }
    return true;
}

// Must give every text that GameAudio_Layout later passes to its name callback, because that
// callback resolves texts through the table built from these calls. Order: each present sound's
// name and file (unless "-"), then each present group's name.
void GameAudio_Strings(const GameAudioDef& a, const std::function<void(const std::string&)>& str)
{
    for (const GameSoundDef& s : a.sounds)
        if (!s.empty) {
            str(s.name);
            if (s.file != "-")
                str(s.file);
        }
    for (const auto& g : a.groups)
        if (g.first)
            str(g.second);
}

namespace {

// The AUDO payload: count, offsets (from `base`, where the payload begins
// in its file) and the entries, each padded to 4 bytes.
void LayoutEntries(const std::vector<std::pair<bool, std::string>>& entries, std::vector<uint8_t>& file)
{
    // Writes the count and reserves zeroed slots. Each present entry is then appended as a length
    // word plus its bytes padded to 4, and its position in `file` goes into its slot. Example: two
    // entries at file size 100, the first absent and the second 5 bytes long. The count sits at
    // 100 and the slots at 104–111. The entry starts at 112 (its slot holds 112): length at 112,
    // bytes at 116–120, padding up to 124.
    Add32(file, static_cast<uint32_t>(entries.size()));
    const size_t slots = file.size();
    file.resize(file.size() + 4 * entries.size(), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].first)
            continue;
        const std::string& bytes = entries[i].second;
        Put32(file, slots + 4 * i, static_cast<uint32_t>(file.size()));
        Add32(file, static_cast<uint32_t>(bytes.size()));
        file.insert(file.end(), bytes.begin(), bytes.end());
        // Keeps the next entry's length word 4-aligned.
        file.resize((file.size() + 3) & ~size_t(3), 0);
    }
}

// The statements of AUDO entries at `offsets` of the file: "audio" and
// "audio-empty" after `keyPrefix`, with `argument` after the key.
bool DumpEntries(const uint8_t* d, size_t n, const std::vector<uint32_t>& offsets, const std::string& keyPrefix,
                 const std::string& argument, std::string& out, std::string& error)
{
    // Offsets count from the start of d; 0 stands for an empty slot.
    for (size_t i = 0; i < offsets.size(); ++i) {
        const uint32_t at = offsets[i];
        if (at == 0) {
            out += keyPrefix + "audio-empty" + argument + "\n";
            continue;
        }
        // Checked in this order so that no subtraction wraps. The length word must lie inside the
        // data, and the length must fit in what follows it.
        if (at > n || n - at < 4 || Word(d, at) > n - at - 4) {
            error = "audio entry " + std::to_string(i) + " does not lie inside the file";
            return false;
        }
        const std::string bytes(reinterpret_cast<const char*>(d + at + 4), Word(d, at));
        // Every present entry is dumped as base64 "audio", including ones built from "audio-file",
        // so the dump needs no side files of its own.
        out += keyPrefix + "audio" + argument + " " + Quote(GameBase64_Encode(bytes)) + "\n";
    }
    return true;
}

} // namespace

void GameAudio_Layout(const GameAudioDef& a, std::vector<uint8_t>& file,
                      const std::function<uint32_t(const std::string&)>& name,
                      const std::function<size_t(const char*)>& chunk, const std::function<void(size_t)>& close)
{
    // Writes a count and reserves that many zeroed offset slots; returns where the slots begin so
    // records can be patched in.
    auto table = [&](size_t count) {
        Add32(file, static_cast<uint32_t>(count));
        const size_t slots = file.size();
        file.resize(file.size() + 4 * count, 0);
        return slots;
    };
    if (!a.sounds.empty()) {
        // chunk writes the tag and a size placeholder and returns the payload start; close patches
        // the size once the payload is complete.
        const size_t p = chunk("SOND");
        const size_t slots = table(a.sounds.size());
        for (size_t i = 0; i < a.sounds.size(); ++i) {
            const GameSoundDef& s = a.sounds[i];
            if (s.empty)
                continue;
            Put32(file, slots + 4 * i, static_cast<uint32_t>(file.size()));
            uint32_t volume = 0;
            // The float's bit pattern goes into the word unchanged.
            memcpy(&volume, &s.volume, 4);
            // A sound record is nine words (36 bytes): name, flags, 0, file name (0 for "-"), 0,
            // volume bits, 0, group, data. GameAudio_Dump reads back the words at bytes 4, 12, 20,
            // 28 and 32.
            for (uint32_t v : {name(s.name), uint32_t(s.flags), 0u, s.file == "-" ? 0u : name(s.file), 0u, volume,
                               0u, uint32_t(s.group), uint32_t(s.data)})
                Add32(file, v);
        }
        close(p);
    }
    if (!a.groups.empty()) {
        const size_t p = chunk("AGRP");
        const size_t slots = table(a.groups.size());
        for (size_t i = 0; i < a.groups.size(); ++i) {
            if (!a.groups[i].first)
                continue;
            Put32(file, slots + 4 * i, static_cast<uint32_t>(file.size()));
            Add32(file, name(a.groups[i].second));
        }
        close(p);
    }
    if (!a.entries.empty()) {
        const size_t p = chunk("AUDO");
        LayoutEntries(a.entries, file);
        close(p);
    }
}

bool GameAudio_Dump(const uint8_t* d, size_t n, size_t sondAt, size_t sondSize, size_t audoAt, size_t audoSize,
                    size_t agrpAt, size_t agrpSize, std::string& out, std::string& error)
{
    // Reads a chunk's count and offset table into `offsets`. An `at` of 0 means the chunk is
    // absent, which leaves the list empty and is not an error.
    auto entries = [&](const char* tag, size_t at, size_t size, std::vector<uint32_t>& offsets) {
        if (at == 0)
            return true;
        // The count must fit the words after it: a 12-byte payload holds at most 2 offsets.
        if (size < 4 || Word(d, at) > (size - 4) / 4) {
            error = std::string(tag) + ": the count does not fit the chunk";
            return false;
        }
        for (uint32_t i = 0; i < Word(d, at); ++i)
            offsets.push_back(Word(d, at + 4 + 4 * size_t(i)));
        return true;
    };
    std::vector<uint32_t> sond, audo, agrp;
    if (!entries("SOND", sondAt, sondSize, sond) || !entries("AUDO", audoAt, audoSize, audo) ||
        !entries("AGRP", agrpAt, agrpSize, agrp))
        return false;
    for (size_t i = 0; i < sond.size(); ++i) {
        const uint32_t at = sond[i];
        if (at == 0) {
            out += "sound-empty\n";
            continue;
        }
        std::string name, fileName = "-";
        // The 36-byte record must lie whole inside the data before any of its words is read. A
        // file-name word of 0 keeps "-".
        if (at > n || n - at < 36 || !Text(d, n, Word(d, at), name) ||
            (Word(d, at + 12) != 0 && !Text(d, n, Word(d, at + 12), fileName))) {
            error = "sound " + std::to_string(i) + " does not lie inside the file";
            return false;
        }
        float volume = 0;
        const uint32_t v = Word(d, at + 20);
        memcpy(&volume, &v, 4);
        char num[32];
        // %.9g prints enough digits for any float to parse back to the same bits.
        snprintf(num, sizeof num, "%.9g", volume);
        // Fields are printed as signed decimals, which the parser's range accepts when read back.
        out += "sound " + Quote(name) + " " + Quote(fileName) + " " + std::to_string(int32_t(Word(d, at + 4))) + " " +
               num + " " + std::to_string(int32_t(Word(d, at + 28))) + " " +
               std::to_string(int32_t(Word(d, at + 32))) + "\n";
    }
    for (size_t i = 0; i < agrp.size(); ++i) {
        std::string name;
        if (agrp[i] == 0) {
            out += "audiogroup-empty\n";
        } else if (agrp[i] > n || n - agrp[i] < 4 || !Text(d, n, Word(d, agrp[i]), name)) {
            error = "audio group " + std::to_string(i) + " does not lie inside the file";
            return false;
        } else {
            out += "audiogroup " + Quote(name) + "\n";
        }
    }
    // The game file's own AUDO entries are written with no key prefix and no group argument.
    return DumpEntries(d, n, audo, "", "", out, error);
}

// Each side file is a FORM holding one AUDO chunk. Because LayoutEntries stores positions in `f`,
// the entry offsets count from the side file's start.
std::vector<std::pair<int32_t, std::vector<uint8_t>>> GameAudio_GroupFiles(const GameAudioDef& a)
{
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> files;
    for (const auto& [group, entries] : a.groupEntries) {
        std::vector<uint8_t> f = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'A', 'U', 'D', 'O', 0, 0, 0, 0};
        LayoutEntries(entries, f);
        // The FORM size covers everything after its first 8 bytes; the AUDO size covers everything
        // after byte 16.
        Put32(f, 4, static_cast<uint32_t>(f.size() - 8));
        Put32(f, 12, static_cast<uint32_t>(f.size() - 16));
        files.emplace_back(static_cast<int32_t>(group), std::move(f));
    }
    return files;
}

// Header layout: "FORM" and its size at 0 and 4, "AUDO" at 8, the chunk size at 12, the count at
// 16, and the slots from 20. The count must fit within the chunk.
bool GameAudio_DumpGroupFile(int32_t g, const uint8_t* d, size_t n, std::string& out, std::string& error)
{
    if (n < 20 || memcmp(d + 8, "AUDO", 4) != 0 || Word(d, 12) > n - 16 || Word(d, 16) > (Word(d, 12) - 4) / 4 ||
        Word(d, 12) < 4) {
        error = "audio group " + std::to_string(g) + ": the file is not an AUDO chunk that fits it";
        return false;
    }
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < Word(d, 16); ++i)
        offsets.push_back(Word(d, 20 + 4 * size_t(i)));
    // The argument " N" makes lines such as 'audiogroup-audio 3 "…"', which GameAudio_Line parses
    // back into group 3.
    return DumpEntries(d, n, offsets, "audiogroup-", " " + std::to_string(g), out, error);
}
