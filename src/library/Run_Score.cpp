/*
 * Keeps the ten-place high-score table in a fixed array, exposes it to scripts as five built-ins,
 * and moves it to and from the save area's file. Score_Add shifts lower places down and sets the
 * changed flag, and Score_Save writes only while that flag is set, clearing it first.
 * Score_LoadBytes parses over whatever the table already holds, so Score_Init is what gives any
 * place a truncated file does not reach its defaults. Score_Bytes writes a zero size first and
 * patches the real total into bytes 4..7 once every entry is appended.
 */
#include "library/Run_Score.h"

#include <cstdio>
#include <cstring>

#include "assets/Text_Main.h"
#include "foundation/LoadSave_Confined.h"
#include "foundation/MemoryManager.h"
#include "library/Function_Math_Text.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"

using library_text::SetResultText;

namespace {

constexpr char kScoreFile[] = "hiscore.dat";
constexpr char kDefaultName[] = "<nobody>";
constexpr uint32_t kLongestName = 256;
constexpr uint8_t kPadByte = 0xF0;

// hasName is false only after a load read a name length of 0; Score_GetName then returns "" and
// Score_Bytes writes length 0 again.
struct HighscoreEntry {
    std::string name;
    bool hasName = true;
    int32_t score = 0;
};

// Index 0 holds place 1, best score first.
HighscoreEntry g_Table[kScorePlaces];
bool g_Changed = false;

// Reset leaves g_Changed as it is, so a clear alone never makes Score_Save write.
void Reset()
{
    for (HighscoreEntry& e : g_Table)
        e = HighscoreEntry{kDefaultName, true, 0};
}

// Little-endian: the bytes 01 02 00 00 read as 0x0201 = 513.
uint32_t ReadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void PutU32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void F_HighscoreClear(RValue&, CInstance*, CInstance*, int, RValue*)
{
    Score_Clear();
}

void F_HighscoreAdd(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // Both arguments are read without a count check; the builtin table below registers this
    // function with 2 arguments.
    const std::string name = ValueToStdString(args[0]);
    Score_Add(name.c_str(), ValueToInt32(args[1]));
}

void F_HighscoreValue(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, Score_GetValue(ValueToInt32(args[0])));
}

void F_HighscoreName(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultText(result, Score_GetName(ValueToInt32(args[0])));
}

// Ten rows between y1 and y2: each name from x1, each score ending at x2.
void F_DrawHighscore(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const int32_t x1 = ValueToInt32(args[0]), y1 = ValueToInt32(args[1]);
    const int32_t x2 = ValueToInt32(args[2]), y2 = ValueToInt32(args[3]);
    // Worked in 64 bits so y2 - y1 cannot overflow; y1 = 100 and y2 = 355 give a step of 25, so
    // the rows sit at y = 100, 125 ... 325.
    const int32_t step = static_cast<int32_t>((static_cast<int64_t>(y2) - y1) / 10);
    for (int32_t place = 1; place <= 10; ++place) {
        const float y = static_cast<float>(static_cast<int64_t>(y1) + int64_t(place - 1) * step);
        const std::string name = Score_GetName(place);
        // A place with no name draws only its score.
        if (!name.empty())
            GR_Text_Draw(name.c_str(), -1, -1, static_cast<float>(x1), y);
        char score[16];
        std::snprintf(score, sizeof score, "%d", Score_GetValue(place));
        // The score is right-aligned: its left edge is x2 minus its drawn width.
        GR_Text_Draw(score, -1, -1, static_cast<float>(x2 - GR_Text_StringWidth(score, -1)), y);
    }
}

const BuiltinEntry kHighscoreBuiltins[] = {
    {"highscore_clear", F_HighscoreClear, 0},
    {"highscore_add", F_HighscoreAdd, 2},
    {"highscore_value", F_HighscoreValue, 1},
    {"highscore_name", F_HighscoreName, 1},
    {"draw_highscore", F_DrawHighscore, 4},
};

} // namespace

void Score_Init()
{
    Reset();
    g_Changed = false;
}

void Score_Clear()
{
    Reset();
}

void Score_Add(const char* name, int32_t score)
{
    // The newcomer goes above the first place with a strictly lower score, so ties keep the older
    // entry on top: adding 40 to 50, 40, 40, 30 ... lands at place 4. If no place is lower,
    // nothing changes and the flag stays as it was.
    for (int place = 0; place < kScorePlaces; ++place) {
        if (g_Table[place].score >= score)
            continue;
        // Shifting down from the bottom drops the old tenth entry.
        for (int i = kScorePlaces - 1; i > place; --i)
            g_Table[i] = g_Table[i - 1];
        // A null name is stored as "" with hasName still true.
        g_Table[place] = HighscoreEntry{name != nullptr ? name : "", true, score};
        g_Changed = true;
        return;
    }
}

int32_t Score_GetValue(int32_t place)
{
    return place >= 1 && place <= kScorePlaces ? g_Table[place - 1].score : 0;
}

std::string Score_GetName(int32_t place)
{
    if (place < 1 || place > kScorePlaces || !g_Table[place - 1].hasName)
        return {};
    return g_Table[place - 1].name;
}

bool Score_Changed()
{
    return g_Changed;
}

void Score_LoadBytes(const uint8_t* bytes, int64_t size)
{
    g_Changed = false;
    // The size stored in the header may not exceed the bytes given. A null, short or foreign
    // buffer leaves the table as it was, but the flag is still cleared.
    if (bytes == nullptr || size < 8 || memcmp(bytes, "HISC", 4) != 0 || size < ReadU32(bytes + 4))
        return;
    int64_t at = 8;
    for (HighscoreEntry& e : g_Table) {
        // A truncated entry gives this place the default name, keeps its old score, and leaves
        // every later place untouched.
        if (size - at < 4) {
            e.name = kDefaultName;
            e.hasName = true;
            return;
        }
        const uint32_t length = ReadU32(bytes + at);
        // Names are padded to a multiple of four: length 5 gives 8, length 8 stays 8.
        const int64_t padded = (static_cast<int64_t>(length) + 3) / 4 * 4;
        // After the 4-byte length there must be room for the padded name and the 4-byte score.
        // Names over 256 bytes are rejected the same way.
        if (length > kLongestName || size - at - 4 < padded + 4) {
            e.name = kDefaultName;
            e.hasName = true;
            return;
        }
        at += 4;
        e.hasName = length > 0;
        e.name.assign(reinterpret_cast<const char*>(bytes + at), length);
        at += padded;
        e.score = static_cast<int32_t>(ReadU32(bytes + at));
        at += 4;
    }
}

std::string Score_Bytes()
{
    std::string out = "HISC";
    PutU32(out, 0);
    for (const HighscoreEntry& e : g_Table) {
        const std::string& name = e.hasName ? e.name : std::string();
        PutU32(out, static_cast<uint32_t>(name.size()));
        out += name;
        // (4 - size % 4) % 4 pad bytes: a 3-byte name gets 1, and a 4-byte name gets 0 rather than
        // 4.
        out.append((4 - name.size() % 4) % 4, static_cast<char>(kPadByte));
        PutU32(out, static_cast<uint32_t>(e.score));
    }
    // For the default table each entry is 4 + 8 + 4 = 16 bytes, so the total is 8 + 160 = 168.
    const auto total = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i)
        out[4 + static_cast<size_t>(i)] = static_cast<char>((total >> (8 * i)) & 0xFF);
    return out;
}

void Score_Load()
{
    int64_t size = 0;
    uint8_t* bytes = Confined_ReadFile(FileArea::Save, kScoreFile, &size);
    // Score_LoadBytes also handles a null buffer, so a missing file leaves the table as Score_Init
    // set it.
    Score_LoadBytes(bytes, size);
    KILN_FREE(bytes);
}

void Score_Save()
{
    if (!g_Changed)
        return;
    // The flag is cleared before the write, so a second save without a new add writes nothing.
    g_Changed = false;
    const std::string bytes = Score_Bytes();
    Confined_WriteFile(kScoreFile, bytes.data(), static_cast<int64_t>(bytes.size()));
}

void RegisterHighscoreBuiltins()
{
    // Each builtin is registered with its own argument count from the table above, in table order.
    for (const BuiltinEntry& e : kHighscoreBuiltins)
        RegisterBuiltin(e.name, e.function, e.argc);
}
