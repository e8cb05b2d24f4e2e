/*
 * Parses controller mapping text into heap nodes and keeps them in one singly linked list headed
 * by g_MappingList. GamepadMapping_ParseText splits text into lines. GamepadMapping_ParseLine cuts
 * each line into GUID, name and comma-separated fields, and ParseField fills the node's binding
 * slots from the fields it recognises. GamepadMapping_Link then pushes the node at the head, so
 * lookups from the head meet the most recently linked node first. Nodes are released one at a time
 * by GamepadMapping_Free or all at once by GamepadMapping_FreeAll.
 */
#include "shell/Gamepad_Mapping.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "library/Function_Platform.h"

// Indexed by binding slot: a key's position here is the slot KeySlot returns for it and the order
// in which GamepadMapping_ToString writes the fields.
const char* const kGamepadMappingKeys[kGamepadBindingCount] = {
    "a",     "b",         "x",          "y",    "leftshoulder", "rightshoulder", "lefttrigger",
    "righttrigger", "guide", "start", "leftstick", "rightstick", "dpup", "dpdown",
    "dpleft", "dpright", "leftx", "lefty", "rightx", "righty", "back"};

namespace {

GamepadMapping* g_MappingList = nullptr;

char* CopyText(const char* text, size_t length)
{
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// A bad line as it may be shown: at most 128 bytes, control bytes escaped.
std::string Echo(const char* text, size_t length)
{
    std::string out;
    // The cap counts input bytes, and each control byte grows to four output characters, so the
    // result is at most 512 characters; bytes 0x80 and above pass through unchanged.
    for (size_t i = 0; i < length && i < 128; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Leading decimal digits as atoi reads them (none gives 0), capped so a long
// run cannot overflow; *end is left after the digits.
int32_t ReadNumber(const char* p, const char* limit, const char** end)
{
    int64_t value = 0;
    while (p < limit && *p >= '0' && *p <= '9') {
        // Digits are still consumed after the cap. For "12345678901" the ninth digit makes
        // 123456789, which is not below the cap, so the result stays 123456789 and *end lands
        // after all eleven digits; the largest possible result is 999999999.
        if (value < 100000000)
            value = value * 10 + (*p - '0');
        ++p;
    }
    *end = p;
    return static_cast<int32_t>(value);
}

int32_t PlatformCode(const char* value, size_t length)
{
    struct Name {
        const char* text;
        int32_t code;
    } static const kNames[] = {{"windows", 0}, {"mac os x", 1}, {"linux", 6}, {"android", 4}};
    // Whole-name match ignoring case, so "Linux" gives 6; an unknown name gives 0, replacing the
    // running platform that ParseLine set.
    for (const Name& n : kNames)
        if (std::strlen(n.text) == length && strncasecmp(value, n.text, length) == 0)
            return n.code;
    return 0;
}

int KeySlot(const char* key, size_t length)
{
    for (int i = 0; i < kGamepadBindingCount; ++i)
        if (std::strlen(kGamepadMappingKeys[i]) == length && strncasecmp(key, kGamepadMappingKeys[i], length) == 0)
            return i;
    return -1;
}

// One "key:value" field; false when it has no colon (parsing stops there).
bool ParseField(GamepadMapping* m, const char* field, size_t length)
{
    const char* colon = static_cast<const char*>(std::memchr(field, ':', length));
    // An empty field, as after a trailing comma, also has no colon and ends the line here.
    if (colon == nullptr)
        return false;
    const size_t keyLength = static_cast<size_t>(colon - field);
    const char* value = colon + 1;
    const char* limit = field + length;
    const size_t valueLength = static_cast<size_t>(limit - value);
    if (keyLength == 8 && strncasecmp(field, "platform", 8) == 0) {
        m->platform = PlatformCode(value, valueLength);
        return true;
    }
    if (valueLength == 0)
        return true;
    const int slot = KeySlot(field, keyLength);
    if (slot < 0)
        return true;
    GamepadBinding& b = m->bindings[slot];
    const char* p = value;
    // Flags are reset before parsing, so a repeated key replaces the earlier sign and inversion
    // bits; kind and index change only for a recognised letter.
    b.flags = 0;
    if (*p == '+') {
        b.flags |= 1;
        ++p;
    } else if (*p == '-') {
        b.flags |= 2;
        ++p;
    }
    const char letter = p < limit ? *p : '\0';
    const char* after = p < limit ? p + 1 : p;
    const char* end = after;
    switch (letter) {
    case 'h': {
        // For "dpup:h0.1" this reads hat 0, then the digits after the dot give mask 1; without a
        // dot the mask stays 0.
        const int32_t hat = ReadNumber(after, limit, &end);
        int32_t mask = 0;
        if (end < limit && *end == '.')
            mask = ReadNumber(end + 1, limit, &end);
        b.kind = kBindHat;
        b.index = hat;
        b.hatMask = mask;
        break;
    }
    case 'b':
        b.kind = kBindButton;
        b.index = ReadNumber(after, limit, &end);
        b.hatMask = -1;
        break;
    case 'a':
        b.kind = kBindAxis;
        b.index = ReadNumber(after, limit, &end);
        b.hatMask = -1;
        // For "leftx:-a1~" the flags end with bits 2 and 4 set and the index is 1.
        if (end < limit && *end == '~')
            b.flags |= 4;
        break;
    default:
        // An unknown letter is reported but still returns true, so the remaining fields are
        // parsed.
        g_pConsole->Output("Unable to parse gamepad mapping value - %s", Echo(value, valueLength).c_str());
        break;
    }
    return true;
}

} // namespace

void GamepadMapping_PrintUnparsed(const char* line, size_t length)
{
    g_pConsole->Output("Unable to parse mapping string - %s\n", Echo(line, length).c_str());
}

GamepadMapping* GamepadMapping_ParseLine(const char* line, size_t length)
{
    if (line == nullptr || length > kGamepadLineMax)
        return nullptr;
    const char* limit = line + length;
    const char* first = static_cast<const char*>(std::memchr(line, ',', length));
    if (first == nullptr)
        return nullptr;
    // The second comma is searched only after the first; the GUID and name may be empty.
    const char* second = static_cast<const char*>(std::memchr(first + 1, ',', static_cast<size_t>(limit - first - 1)));
    if (second == nullptr)
        return nullptr;
    // Value-initialised, so next is null and the list flag stays clear until Link sets it.
    auto* m = new GamepadMapping{};
    m->guid = CopyText(line, static_cast<size_t>(first - line));
    m->name = CopyText(first + 1, static_cast<size_t>(second - first - 1));
    m->platform = Platform_GetOSType();
    for (GamepadBinding& b : m->bindings)
        b = {kBindNone, -1, -1, 0};
    const char* field = second + 1;
    for (;;) {
        const char* comma = static_cast<const char*>(std::memchr(field, ',', static_cast<size_t>(limit - field)));
        const char* fieldEnd = comma != nullptr ? comma : limit;
        // Stops at the first colon-less field or after the last field; e.g. "g,Pad,a:b0,b:b1"
        // fills slots 0 and 1 with buttons 0 and 1.
        if (!ParseField(m, field, static_cast<size_t>(fieldEnd - field)) || comma == nullptr)
            break;
        field = comma + 1;
    }
    return m;
}

GamepadMapping* GamepadMapping_ParseLine(const char* line)
{
    return line != nullptr ? GamepadMapping_ParseLine(line, std::strlen(line)) : nullptr;
}

void GamepadMapping_Free(GamepadMapping* mapping)
{
    if (mapping == nullptr)
        return;
    delete[] mapping->guid;
    delete[] mapping->name;
    delete mapping;
}

void GamepadMapping_Link(GamepadMapping* mapping)
{
    mapping->listFlag = true;
    mapping->next = g_MappingList;
    g_MappingList = mapping;
}

int GamepadMapping_ParseText(const char* text, size_t length)
{
    if (text == nullptr)
        return 0;
    int added = 0;
    const char* p = text;
    const char* limit = text + length;
    while (p < limit) {
        // Runs of CR and LF are skipped together, so CRLF endings and blank lines produce no
        // separate lines.
        while (p < limit && (*p == '\r' || *p == '\n'))
            ++p;
        const char* start = p;
        while (p < limit && *p != '\r' && *p != '\n')
            ++p;
        const size_t lineLength = static_cast<size_t>(p - start);
        // Zero length occurs only when the text ends in newlines; a "#" first byte marks a comment
        // line.
        if (lineLength == 0 || *start == '#')
            continue;
        GamepadMapping* m = GamepadMapping_ParseLine(start, lineLength);
        if (m == nullptr) {
            GamepadMapping_PrintUnparsed(start, lineLength);
            continue;
        }
        GamepadMapping_Link(m);
        ++added;
    }
    return added;
}

int GamepadMapping_LoadFile(const char* name)
{
    char path[kMappedPathSize];
    // The save area is tried first; if its path cannot be mapped or the file is absent there, the
    // bundle path replaces it.
    if (MapSavePath(path, name) < 0 || !SaveArea_FileExists(name)) {
        if (MapBundlePath(path, name) < 0 || !Bundle_FileExists(name))
            return 0;
    }
    struct stat st {};
    // Oversize files are refused before reading, and the size actually read is checked against the
    // same cap again below.
    if (stat(path, &st) != 0 || st.st_size > kGamepadFileMax)
        return 0;
    int64_t size = 0;
    uint8_t* data = ReadWholeFile(path, &size);
    if (data == nullptr)
        return 0;
    const int added = size <= kGamepadFileMax
                          ? GamepadMapping_ParseText(reinterpret_cast<const char*>(data), static_cast<size_t>(size))
                          : 0;
    KILN_FREE(data);
    return added;
}

std::string GamepadMapping_ToString(const GamepadMapping* m)
{
    std::string out = m->guid;
    out += ',';
    out += m->name;
    out += ",platform:";
    // Codes other than 1, 4 and 6 are written as Windows, which parses back to code 0.
    out += m->platform == 1 ? "Mac OS X" : m->platform == 4 ? "android" : m->platform == 6 ? "linux" : "Windows";
    out += ',';
    for (int i = 0; i < kGamepadBindingCount; ++i) {
        const GamepadBinding& b = m->bindings[i];
        char value[48];
        // Only the kind and index are written, plus the mask for hats; the sign and inversion
        // flags are not. Every field, the last included, ends in a comma, which ParseLine accepts.
        switch (b.kind) {
        case kBindHat: std::snprintf(value, sizeof value, "h%d.%d", b.index, b.hatMask); break;
        case kBindButton: std::snprintf(value, sizeof value, "b%d", b.index); break;
        case kBindAxis: std::snprintf(value, sizeof value, "a%d", b.index); break;
        default: continue;
        }
        out += kGamepadMappingKeys[i];
        out += ':';
        out += value;
        out += ',';
    }
    return out;
}

GamepadMapping* GamepadMapping_Head()
{
    return g_MappingList;
}

void GamepadMapping_FreeAll()
{
    while (g_MappingList != nullptr) {
        GamepadMapping* next = g_MappingList->next;
        GamepadMapping_Free(g_MappingList);
        g_MappingList = next;
    }
}

void Gamepad_GuidText(const uint8_t guid[16], char text[33])
{
    // snprintf with size 3 writes two digits and a terminator that the next pair overwrites; the
    // last pair leaves the terminator at text[32].
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", guid[i]);
}

GamepadMapping* Gamepad_FindMapping(const uint8_t guid[16])
{
    char text[33];
    Gamepad_GuidText(guid, text);
    const int32_t platform = Platform_GetOSType();
    // Newest first, so the most recently linked line for this GUID and platform wins; nodes of
    // other platforms are never returned.
    for (GamepadMapping* m = g_MappingList; m != nullptr; m = m->next)
        if (m->platform == platform && strcasecmp(m->guid, text) == 0)
            return m;
    return nullptr;
}
