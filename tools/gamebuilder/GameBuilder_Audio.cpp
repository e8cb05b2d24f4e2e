#include "GameBuilder_Audio.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "GameBuilder_Format.h"
#include "Kasm_Syntax.h"

namespace {

bool ParseInt(const std::string& s, int64_t& v)
{
    char* end = nullptr;
    v = strtoll(s.c_str(), &end, 10);
    return !s.empty() && *end == '\0' && v >= INT32_MIN && v <= int64_t(UINT32_MAX);
}

uint32_t Word(const uint8_t* d, size_t at)
{
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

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

void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        f[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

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
    handled = true;
    const std::string& key = w[0];
    if (key == "sound-empty" && w.size() == 1) {
        GameSoundDef s;
        s.empty = true;
        a.sounds.push_back(s);
    } else if (key == "sound") {
        GameSoundDef s;
        char* end = nullptr;
        if (w.size() != 7 || !ParseInt(w[3], s.flags) || !ParseInt(w[5], s.group) || !ParseInt(w[6], s.data)) {
            error = "'sound' takes a name, a file name (or -), flags, volume, group and data index";
            return false;
        }
        s.volume = strtof(w[4].c_str(), &end);
        if (*end != '\0') {
            error = "the sound's volume is not a number";
            return false;
        }
        s.name = w[1];
        s.file = w[2];
        a.sounds.push_back(s);
    } else if (key == "audio-empty" && w.size() == 1) {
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
    } else if (key == "audiogroup" && w.size() == 2) {
        a.groups.emplace_back(true, w[1]);
    } else if (key == "audiogroup-empty" && w.size() == 1) {
        a.groups.emplace_back(false, std::string());
    } else {
        handled = key.rfind("sound", 0) == 0 || key.rfind("audio", 0) == 0;
        if (handled)
            error = "malformed '" + key + "' statement";
        return !handled;
    }
    return true;
}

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

void GameAudio_Layout(const GameAudioDef& a, std::vector<uint8_t>& file,
                      const std::function<uint32_t(const std::string&)>& name,
                      const std::function<size_t(const char*)>& chunk, const std::function<void(size_t)>& close)
{
    auto table = [&](size_t count) {
        Add32(file, static_cast<uint32_t>(count));
        const size_t slots = file.size();
        file.resize(file.size() + 4 * count, 0);
        return slots;
    };
    if (!a.sounds.empty()) {
        const size_t p = chunk("SOND");
        const size_t slots = table(a.sounds.size());
        for (size_t i = 0; i < a.sounds.size(); ++i) {
            const GameSoundDef& s = a.sounds[i];
            if (s.empty)
                continue;
            Put32(file, slots + 4 * i, static_cast<uint32_t>(file.size()));
            uint32_t volume = 0;
            memcpy(&volume, &s.volume, 4);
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
        const size_t slots = table(a.entries.size());
        for (size_t i = 0; i < a.entries.size(); ++i) {
            if (!a.entries[i].first)
                continue;
            const std::string& bytes = a.entries[i].second;
            Put32(file, slots + 4 * i, static_cast<uint32_t>(file.size()));
            Add32(file, static_cast<uint32_t>(bytes.size()));
            file.insert(file.end(), bytes.begin(), bytes.end());
            file.resize((file.size() + 3) & ~size_t(3), 0);
        }
        close(p);
    }
}

bool GameAudio_Dump(const uint8_t* d, size_t n, size_t sondAt, size_t sondSize, size_t audoAt, size_t audoSize,
                    size_t agrpAt, size_t agrpSize, std::string& out, std::string& error)
{
    auto entries = [&](const char* tag, size_t at, size_t size, std::vector<uint32_t>& offsets) {
        if (at == 0)
            return true;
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
        if (at > n || n - at < 36 || !Text(d, n, Word(d, at), name) ||
            (Word(d, at + 12) != 0 && !Text(d, n, Word(d, at + 12), fileName))) {
            error = "sound " + std::to_string(i) + " does not lie inside the file";
            return false;
        }
        float volume = 0;
        const uint32_t v = Word(d, at + 20);
        memcpy(&volume, &v, 4);
        char num[32];
        snprintf(num, sizeof num, "%.9g", volume);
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
    for (size_t i = 0; i < audo.size(); ++i) {
        const uint32_t at = audo[i];
        if (at == 0) {
            out += "audio-empty\n";
            continue;
        }
        if (at > n || n - at < 4 || Word(d, at) > n - at - 4) {
            error = "audio entry " + std::to_string(i) + " does not lie inside the file";
            return false;
        }
        const std::string bytes(reinterpret_cast<const char*>(d + at + 4), Word(d, at));
        out += "audio " + Quote(GameBase64_Encode(bytes)) + "\n";
    }
    return true;
}
