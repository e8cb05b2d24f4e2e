/*
 * Turns shader and effect statements into the SHDR and FEDS chunks and turns those chunks back
 * into statements. Header and Line parse one shader's lines into a GameShaderDef. Strings passes
 * every text to the caller's str in the same order that Layout later looks each one up with name()
 * to get its offset. Dump reads the bytes back and checks every offset against the file size
 * before reading. Layout and Dump share one entry layout: a name word, a type word whose bit 31
 * marks an extra block, eight source-text words, an attribute count with that many name words, and
 * then the optional extra block.
 */
#include "GameBuilder_Shaders.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "Kasm_Syntax.h"

namespace {

// Parses with base 0, so "0x10" and "010" are accepted. It rejects empty text, a leading minus
// (strtoull would otherwise wrap it to a huge value), trailing characters and values above max.
// For example, Number("9", 8, n) fails, while "8" sets n to 8.
bool Number(const std::string& text, uint64_t max, uint32_t& out)
{
    char* end = nullptr;
    const unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || *end != '\0' || v > max)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Appends little-endian: 0x01020304 becomes the bytes 04 03 02 01.
void Add32(std::vector<uint8_t>& f, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Overwrites four bytes that already exist, so an offset-table slot reserved earlier can be filled
// once its entry's position is known.
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Gives the number of words that follow an extra block's count: 0 for count 0, 8 for count 1 and
// 11 for 2 or more. Line uses it to check a statement's length and Dump uses it to read the block
// back.
int ExtraWords(uint32_t count)
{
    return count >= 2 ? 11 : count >= 1 ? 8 : 0;
}

// Reads a little-endian word. The caller must make sure four bytes are readable.
uint32_t Load32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Writes a name bare when it passes as a label and quoted otherwise, so that it reads back as one
// word.
std::string Name(const std::string& s)
{
    return kasm::IsLabelName(s) ? s : kasm::QuoteString(s);
}

} // namespace

// Accepts only "shader NAME" or "shader NAME kind K". K is capped at 31 bits because Layout ORs in
// bit 31 for the extra block. Without "kind", s.kind keeps the struct default of 1.
bool GameShaders_Header(const std::vector<std::string>& words, GameShaderDef& s, std::string& why)
{
    if (words.size() == 2 || (words.size() == 4 && words[2] == "kind")) {
        s.name = words[1];
        if (words.size() == 4 && !Number(words[3], 0x7FFFFFFF, s.kind)) {
            why = "bad shader kind '" + words[3] + "'";
            return false;
        }
        return true;
    }
    why = "'shader' takes a name and optionally 'kind <n>'";
    return false;
}

bool GameShaders_Line(const std::vector<std::string>& words, const std::vector<bool>& quoted, GameShaderDef& s,
                      std::string& why)
{
    const std::string& k = words[0];
    int slot = -1;
    size_t at = 1;
    // vertex and fragment are shorthands for slots 2 and 3, the same slots that "text 3" and "text
    // 4" fill. The duplicate check below therefore rejects giving both forms.
    if (k == "vertex") {
        slot = 2;
    } else if (k == "fragment") {
        slot = 3;
    } else if (k == "text" && words.size() >= 3) {
        uint32_t n = 0;
        if (!Number(words[1], 8, n) || n < 1) {
            why = "a text slot is 1 to 8";
            return false;
        }
        slot = int(n) - 1;
        at = 2;
    }
    if (slot >= 0) {
        if (s.hasText[slot]) {
            why = "source text " + std::to_string(slot + 1) + " given twice";
            return false;
        }
        // The inline form is exactly one quoted word after the key or slot.
        if (words.size() == at + 1 && quoted[at]) {
            s.texts[slot] = words[at];
        } else if (words.size() == at + 2 && words[at] == "file" && quoted[at + 1]) {
            // Reads the whole file in binary mode. A 0 byte is refused because the text is stored
            // zero-terminated, and Dump's memchr would cut it there.
            std::ifstream in(words[at + 1], std::ios::binary);
            if (!in) {
                why = "cannot read shader file '" + words[at + 1] + "'";
                return false;
            }
            std::stringstream text;
            text << in.rdbuf();
            s.texts[slot] = text.str();
            if (s.texts[slot].find('\0') != std::string::npos) {
                why = "shader file '" + words[at + 1] + "' holds a 0 byte";
                return false;
            }
        } else {
            why = "'" + k + "' takes a quoted text or file \"path\"";
            return false;
        }
        s.hasText[slot] = true;
        return true;
    }
    if (k == "attribute" && words.size() == 2) {
        s.attributes.push_back(words[1]);
        return true;
    }
    // Takes the count and then exactly ExtraWords(count) words, so "extra 1" needs 8 more words
    // (10 words in all). The count is stored first, so Layout writes the count and the words back
    // to back. A second extra line replaces the first.
    if (k == "extra" && words.size() >= 2) {
        uint32_t count = 0;
        if (!Number(words[1], UINT32_MAX, count)) {
            why = "bad extra count '" + words[1] + "'";
            return false;
        }
        if (words.size() != size_t(2 + ExtraWords(count))) {
            why = "an extra block of count " + std::to_string(count) + " takes " + std::to_string(ExtraWords(count)) +
                  " words";
            return false;
        }
        s.extra = {count};
        for (size_t i = 2; i < words.size(); ++i) {
            uint32_t w = 0;
            if (!Number(words[i], UINT32_MAX, w)) {
                why = "bad extra word '" + words[i] + "'";
                return false;
            }
            s.extra.push_back(w);
        }
        s.hasExtra = true;
        return true;
    }
    why = "a shader holds 'vertex', 'fragment', 'text <slot>', 'attribute' and 'extra' lines";
    return false;
}

// Skips empty entries and passes the name, then each present text, then the attributes. This is
// the order Layout asks name() for them.
void GameShaders_Strings(const std::vector<GameShaderDef>& shaders, const std::function<void(const std::string&)>& str)
{
    for (const GameShaderDef& s : shaders) {
        if (s.empty)
            continue;
        str(s.name);
        for (int k = 0; k < 8; ++k)
            if (s.hasText[k])
                str(s.texts[k]);
        for (const std::string& a : s.attributes)
            str(a);
    }
}

// Writes the count, then reserves one zero slot per shader. Each non-empty entry's slot gets
// file.size() at the moment the entry starts, which is a file offset because file holds the whole
// file. Empty entries keep 0, which Dump reads as shader-empty.
void GameShaders_Layout(const std::vector<GameShaderDef>& shaders, std::vector<uint8_t>& file,
                        const std::function<uint32_t(const std::string&)>& name)
{
    Add32(file, static_cast<uint32_t>(shaders.size()));
    const size_t slots = file.size();
    file.resize(file.size() + 4 * shaders.size(), 0);
    for (size_t i = 0; i < shaders.size(); ++i) {
        const GameShaderDef& s = shaders[i];
        if (s.empty)
            continue;
        Put32(file, slots + 4 * i, static_cast<uint32_t>(file.size()));
        Add32(file, name(s.name));
        // Bit 31 of the type word flags the extra block. Header keeps kind below that bit.
        Add32(file, s.kind | (s.hasExtra ? 0x80000000u : 0));
        for (int k = 0; k < 8; ++k)
            Add32(file, s.hasText[k] ? name(s.texts[k]) : 0);
        Add32(file, static_cast<uint32_t>(s.attributes.size()));
        for (const std::string& a : s.attributes)
            Add32(file, name(a));
        if (s.hasExtra)
            for (uint32_t w : s.extra)
                Add32(file, w);
    }
}

// d and n are the whole file, payload is the chunk's first byte and size is the chunk length. Text
// offsets are file offsets, so they are checked against n.
bool GameShaders_Dump(const uint8_t* d, size_t n, size_t payload, size_t size, std::string& out, std::string& why)
{
    // Written as n - at < 4 so that at + 4 cannot overflow.
    auto word = [&](size_t at, uint32_t& v) {
        if (at > n || n - at < 4)
            return false;
        v = Load32(d + at);
        return true;
    };
    // Returns the zero-terminated text at at. It fails when no 0 byte occurs before the end of the
    // file.
    auto text = [&](uint32_t at, std::string& s) {
        if (at >= n)
            return false;
        const void* zero = memchr(d + at, 0, n - at);
        if (zero == nullptr)
            return false;
        s.assign(reinterpret_cast<const char*>(d + at), static_cast<const uint8_t*>(zero) - (d + at));
        return true;
    };
    uint32_t count = 0;
    // The count must fit its slots in the chunk. For example, a size of 12 leaves room for at most
    // 2 slots.
    if (size < 4 || !word(payload, count) || count > (size - 4) / 4) {
        why = "SHDR count runs past the end of its chunk";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = Load32(d + payload + 4 + 4 * size_t(i));
        if (at == 0) {
            out += "shader-empty\n";
            continue;
        }
        const std::string what = "shader " + std::to_string(i);
        // The fixed part of an entry is 11 words (name, type, eight texts, attribute count), which
        // is 44 bytes, so the attribute names start at at + 44.
        uint32_t w[11];
        for (int k = 0; k < 11; ++k)
            if (!word(size_t(at) + 4 * size_t(k), w[k])) {
                why = what + " runs past the end of the file";
                return false;
            }
        std::string name;
        if (w[0] == 0 || !text(w[0], name)) {
            why = what + " has no name the text form keeps";
            return false;
        }
        out += "shader " + Name(name) + " kind " + std::to_string(w[1] & 0x7FFFFFFFu) + "\n";
        for (int k = 0; k < 8; ++k) {
            if (w[2 + k] == 0)
                continue;
            std::string t;
            if (!text(w[2 + k], t)) {
                why = what + ": source text " + std::to_string(k + 1) + " is not a text inside the file";
                return false;
            }
            // Slots 2 and 3 are written back as vertex and fragment, so an input "text 3" dumps as
            // "vertex".
            const std::string key = k == 2 ? "vertex " : k == 3 ? "fragment " : "text " + std::to_string(k + 1) + " ";
            out += "    " + key + kasm::QuoteString(t) + "\n";
        }
        const uint32_t attributes = w[10];
        // Bounds the attribute count by the whole words left in the file after the 44-byte fixed
        // part. When that part already passes n, no words are left.
        if (attributes > (n - (size_t(at) + 44 > n ? n : size_t(at) + 44)) / 4) {
            why = what + ": attribute names run past the end of the file";
            return false;
        }
        for (uint32_t a = 0; a < attributes; ++a) {
            std::string t;
            if (!text(Load32(d + at + 44 + 4 * size_t(a)), t)) {
                why = what + ": attribute " + std::to_string(a) + " is not a text inside the file";
                return false;
            }
            out += "    attribute " + kasm::QuoteString(t) + "\n";
        }
        // The extra block follows the last attribute name, and its count decides how many words
        // follow through ExtraWords.
        if ((w[1] & 0x80000000u) != 0) {
            const size_t block = size_t(at) + 44 + 4 * size_t(attributes);
            uint32_t extraCount = 0;
            if (!word(block, extraCount)) {
                why = what + ": the extra block runs past the end of the file";
                return false;
            }
            out += "    extra " + std::to_string(extraCount);
            for (int k = 0; k < ExtraWords(extraCount); ++k) {
                uint32_t v = 0;
                if (!word(block + 4 + 4 * size_t(k), v)) {
                    why = what + ": the extra block runs past the end of the file";
                    return false;
                }
                out += " " + std::to_string(v);
            }
            out += "\n";
        }
        out += "end\n";
    }
    return true;
}

void GameEffects_Strings(const std::vector<GameEffectDef>& defs, const std::function<void(const std::string&)>& str)
{
    for (const GameEffectDef& e : defs) {
        str(e.name);
        str(e.json);
    }
}

// Writes a leading zero word, the count and one slot per definition. Every slot is filled because
// effects have no empty form.
void GameEffects_Layout(const std::vector<GameEffectDef>& defs, std::vector<uint8_t>& file,
                        const std::function<uint32_t(const std::string&)>& name)
{
    Add32(file, 0);
    Add32(file, static_cast<uint32_t>(defs.size()));
    const size_t slots = file.size();
    file.resize(file.size() + 4 * defs.size(), 0);
    for (size_t i = 0; i < defs.size(); ++i) {
        Put32(file, slots + 4 * i, static_cast<uint32_t>(file.size()));
        Add32(file, name(defs[i].name));
        Add32(file, name(defs[i].json));
    }
}

// Here the count is the second word and the slots start at payload + 8. Unlike the shader reader,
// text rejects offset 0, because every entry needs both a name and JSON.
bool GameEffects_Dump(const uint8_t* d, size_t n, size_t payload, size_t size, std::string& out, std::string& why)
{
    auto word = [&](size_t at, uint32_t& v) {
        if (at > n || n - at < 4)
            return false;
        v = Load32(d + at);
        return true;
    };
    auto text = [&](uint32_t at, std::string& s) {
        if (at == 0 || at >= n)
            return false;
        const void* zero = memchr(d + at, 0, n - at);
        if (zero == nullptr)
            return false;
        s.assign(reinterpret_cast<const char*>(d + at), static_cast<const uint8_t*>(zero) - (d + at));
        return true;
    };
    uint32_t count = 0;
    if (size < 8 || !word(payload + 4, count) || count > (size - 8) / 4) {
        why = "FEDS count runs past the end of its chunk";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = Load32(d + payload + 8 + 4 * size_t(i));
        uint32_t nameAt = 0;
        uint32_t jsonAt = 0;
        std::string name;
        std::string json;
        if (!word(at, nameAt) || !word(size_t(at) + 4, jsonAt) || !text(nameAt, name) || !text(jsonAt, json)) {
            why = "FEDS entry " + std::to_string(i) + " has no name and text the text form keeps";
            return false;
        }
        out += "effectdef " + Name(name) + " " + kasm::QuoteString(json) + "\n";
    }
    return true;
}
