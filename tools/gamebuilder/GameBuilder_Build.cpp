// Text to game data file: parse the statements, assemble every code entry
// with kasm, collect the string table, lay the chunks out and link the
// variable and function reference chains in code order.
#include <array>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "GameBuilder.h"
#include "GameBuilder_Audio.h"
#include "GameBuilder_Format.h"
#include "GameBuilder_Shaders.h"
#include "GameBuilder_Room.h"
#include "GameBuilder_Sequence.h"
#include "Kasm.h"
#include "Kasm_Syntax.h"
#include "vm/VM_Instruction.h"

namespace {

using kasm::Token;

// One "code" statement and what assembling its body produced. An entry with an owner has no
// bytecode of its own: Layout resolves ownerIndex, and the entry's record points into the owner's
// code at `start`.
struct CodeEntry {
    int line = 0;
    std::string name;
    std::string owner;  // shares this entry's bytecode when not empty
    // Position in code_ of the owner, set by Layout once the owner is found earlier with bytecode
    // of its own; -1 otherwise.
    int ownerIndex = -1;
    // Byte offset into the owner's bytecode; Layout requires a multiple of 4 no larger than the
    // owner's code size.
    int64_t start = 0;
    // Ranges checked by CodeHeader: locals up to 0xFFFF, args up to 0x1FFF, flags 0 to 7, so all
    // three pack into one record word.
    int64_t locals = 0, args = 0, flags = 0;
    // Slot and name pairs from ".local" lines, written into FUNC's locals table.
    std::vector<std::pair<uint32_t, std::string>> localNames;
    // ".line N" marks: byte offset of the next instruction, source line N.
    struct LineMark {
        // -1 until the offset of its label is read back after assembling.
        int32_t offset;
        // The 1-based source line that ".line" names.
        int64_t number;
        // The line of the text, used for error messages.
        int textLine;
    };
    std::vector<LineMark> lineMarks;
    std::vector<uint8_t> code;
    // The symbols kasm reported, each with the bytecode offsets of the instructions that refer to
    // it; Layout chains these sites.
    std::vector<KasmSymbol> variables, functions;
    uint32_t fileOffset = 0;  // of the entry record
    uint32_t codeOffset = 0;  // file offset of the bytecode
};

// A declared or referenced variable; sites become its VARI reference chain.
struct Variable {
    std::string name;
    // -1 and 0 mark an untyped variable; a type and id may be given only above version 14.
    int32_t instance = -1;
    int32_t id = 0;
    std::vector<uint32_t> sites;  // file offsets of referring instructions
};

// What the debug companion holds for one code entry.
struct DebugEntry {
    int sourceLine = 0;  // line of the 'source' statement, 0 when none
    std::string source;
    int linesLine = 0;   // first 'lines' statement
    std::vector<std::pair<int64_t, int64_t>> lines;  // bytecode offset, source position
};

struct Script {
    // An empty script keeps its slot in SCPT with a 0 offset.
    bool empty = false;
    std::string name;
    // A code entry name, or "-" for a script without code.
    std::string code;
    int line = 0;
    // Sets the top bit of the code index in the record.
    bool constructor = false;
};

struct ObjectEvent {
    int line = 0;
    // Event type runs 0 to 1000; LayoutObjects groups events by it.
    int64_t type = 0, subtype = 0;
    std::string code;
};

struct GameObjectDef {
    int line = 0;
    bool empty = false;
    std::string name;
    // Defaults used when a field is not given; each is written as one record word.
    int64_t sprite = -1, visible = 1, managed = 0, solid = 0, depth = 0, persistent = 0, parent = -1, mask = -1;
    bool hasPhysics = false, hasPhysics9 = false;
    // Line used for physics version errors: the first of "physics", "physics9" or "point".
    int physicsLine = 0;
    int64_t usesPhysics = 0, sensor = 0, shape = 0, group = 0, awake = 1, kinematic = 0;
    float density = 0.5f, restitution = 0.1f, linear = 0.1f, angular = 0.1f, friction = 0.2f;
    std::vector<std::pair<float, float>> points;
    std::vector<ObjectEvent> events;
};

struct PathDef {
    int line = 0;
    bool empty = false;
    std::string name;
    // Precision defaults to 4 when no "precision" line is given.
    int64_t kind = 0, closed = 0, precision = 4;
    std::vector<std::array<float, 3>> points;
};

struct GameOptionsDef {
    int line = 0;
    // Chooses the 64-byte record of the newer OPTN layout or the 144-byte older one.
    bool newer = true;
    int64_t layout = 2;
    // Newer layout: the 64 bits are written as two words. Older layout: each listed bit goes into
    // its own word, per OlderSwitchOffsets.
    uint64_t flags = 0;
    int64_t scale = 100, colour = 0xFFFFFF, settingA = 0, settingB = 0, switch56 = 1;
    bool hasText = false;
    std::string text;
    std::vector<std::pair<std::string, std::string>> constants;
};

// An extension package (EXTN) and what it lists. Texts left out are written
// as offset 0.
struct ExtFunction {
    int line = 0;
    std::string name;
    int64_t id = 0;
    bool hasSymbol = false;
    std::string symbol;
    int64_t kind = 0;
    // 2 is what TypeWord gives "real" for a function, so an unstated return type is real.
    int64_t returns = 2;
    // Type codes from TypeWord, one word each after the count.
    std::vector<int64_t> args;
};
struct ExtFile {
    bool empty = false;
    std::string name;
    bool hasInit = false, hasFinal = false;
    std::string init, final;
    int64_t kind = 0;
    std::vector<ExtFunction> functions;
};
struct ExtOption {
    bool empty = false;
    std::string name;
    // 2 is what TypeWord gives "text" for an option.
    int64_t kind = 2;
    // The option's value as base64: an "option" statement encodes its plain text, while
    // "option-base64" stores its argument as written.
    std::string base64;
};
struct ExtPackage {
    bool empty = false;
    std::string name;
    bool hasVersion = false, hasTag = false, hasExtra = false;
    std::string version, tag, extra;
    std::vector<ExtFile> files;
    std::vector<ExtOption> options;
};

// A TMLN entry: moments of (step time, code entry; empty: no event record).
struct Timeline {
    bool empty = false;
    std::string name;
    // Step times in strictly ascending order, each with a code entry name or an empty name for
    // none.
    std::vector<std::pair<int32_t, std::string>> moments;
};

// The TAGS chunk: version, the tag-name table and the asset records.
struct TagsBlock {
    // Set by a "tags" statement; only then is a TAGS chunk written.
    bool present = false;
    int64_t version = 1;
    std::vector<std::string> names;
    struct Asset {
        // Type 0–255 and index 0–0xFFFFFF, packed together into one record word.
        int64_t type = 0, index = 0;
        std::vector<std::string> tags;
    };
    std::vector<Asset> assets;
};

// Run collects every statement into the members below and reports errors through the caller's
// vector. Only when the text parsed without errors does it call Layout for the game file and then
// LayoutCompanion for the debug file.
class Builder {
public:
    Builder(std::vector<GameBuilderError>& errors, std::string fileBase)
        : errors_(errors), fileBase_(std::move(fileBase))
    {
    }

    bool Run(const std::string& text, std::vector<uint8_t>& file, std::vector<uint8_t>* companion);
    // Read after Run by GameBuilder_BuildGroupFiles to produce the side files.
    const GameAudioDef& Audio() const { return audio_; }

private:
    // Appending does not stop parsing, so a single pass reports every bad line.
    void Fail(int line, const std::string& message) { errors_.push_back({line, message}); }
    // A relative file name of a statement ("page ... file", "audio-file",
    // "audiogroup-audio-file") is taken from the directory of the text.
    void Rebase(std::vector<std::string>& words, const std::vector<bool>& quoted) const
    {
        // Starting at words.size() means no word gets rewritten. For "page", the last unquoted
        // "file" followed by a quoted word wins.
        size_t at = words.size();
        if (words[0] == "page") {
            for (size_t k = 1; k + 1 < words.size(); ++k)
                if (words[k] == "file" && !quoted[k] && quoted[k + 1])
                    at = k + 1;
        } else if (words[0] == "audio-file" && words.size() == 2) {
            at = 1;
        } else if (words[0] == "audiogroup-audio-file" && words.size() == 3) {
            at = 2;
        }
        // Only quoted, non-empty, relative names change: base "games" turns "a.ogg" into
        // "games/a.ogg", while "/x.ogg" stays as it is.
        if (at < words.size() && quoted[at] && !fileBase_.empty() && !words[at].empty() && words[at][0] != '/')
            words[at] = fileBase_ + "/" + words[at];
    }
    bool Int(int line, const Token& t, int64_t min, uint64_t max, const char* what, int64_t& v)
    {
        // A quoted token is refused even if its text is a number, so "5" in quotes never counts as
        // 5.
        if (t.quoted || !kasm::ParseInteger(t.text, min, max, v)) {
            Fail(line, std::string("bad ") + what + " '" + t.text + "'");
            return false;
        }
        return true;
    }
    void Header(int line, const std::vector<Token>& t);
    void ObjectLine(GameObjectDef& o, int line, const std::vector<Token>& t);
    void OptionsLine(GameOptionsDef& o, int line, const std::vector<Token>& t);
    void PathLine(PathDef& p, int line, const std::vector<Token>& t);
    void LayoutPaths(std::vector<uint8_t>& file, const std::function<uint32_t(const std::string&)>& name);
    bool Float(int line, const Token& t, float& v)
    {
        char* end = nullptr;
        // Parsed as a double and then narrowed to float. The token must be unquoted, non-empty and
        // fully consumed, so "1.5" passes and "1.5f" fails.
        const double d = t.quoted ? 0 : strtod(t.text.c_str(), &end);
        if (t.quoted || end == t.text.c_str() || *end != '\0') {
            Fail(line, "bad number '" + t.text + "'");
            return false;
        }
        v = static_cast<float>(d);
        return true;
    }
    void LayoutObjects(std::vector<uint8_t>& file, const std::function<uint32_t(const std::string&)>& name);
    void LayoutOptions(std::vector<uint8_t>& file, const std::function<uint32_t(const std::string&)>& name);
    void CodeHeader(int line, const std::vector<Token>& t);
    void ExtensionHeader(int line, const std::vector<Token>& t);
    void ExtensionStatement(int line, const std::vector<Token>& t);
    bool TypeWord(int line, const Token& t, bool option, int64_t& v);
    void Assemble(CodeEntry& entry, const std::vector<std::string>& lines, int firstLine);
    // Index in strings_ of a text, added at its first use.
    uint32_t Str(const std::string& s);
    // The timeline and tags statements with their lines up to "end"; i moves
    // to the "end" line.
    struct TextField {
        const char* key;
        bool* has;
        std::string* text;
    };
    void TextFields(int line, const std::vector<Token>& t, const char* statement, std::initializer_list<TextField> fields,
                    const std::function<bool(const std::string&, const Token&)>& other = nullptr);
    void Block(const std::vector<std::string>& lines, size_t& i, const std::string& what,
               const std::function<void(int, const std::vector<Token>&)>& statement);
    void TimelineBlock(const std::vector<std::string>& lines, size_t& i, const std::vector<Token>& t);
    void TagsStatements(const std::vector<std::string>& lines, size_t& i);
    bool Layout(std::vector<uint8_t>& file);
    bool LayoutCompanion(std::vector<uint8_t>& companion);
    std::vector<std::string> instanceNames_;  // the companion's INST table

    // The caller's vector: Fail appends to it, and the public entry points sort it.
    std::vector<GameBuilderError>& errors_;
    std::string fileBase_;  // the directory relative file names start from (empty: the working one)
    GameHeader header_;
    std::vector<std::string> strings_;
    // Text to index, so each text is stored once.
    std::map<std::string, uint32_t> stringIndex_;
    int headerLine_ = 0;
    std::map<std::string, int> gated_;  // header fields given, with their line
    int variLine_ = 0;
    int typedVariableLine_ = 0;  // first variable given an instance type and id
    bool vari_ = false;
    // Global, instance and locals counts from "vari"; written only in the newer layout and used
    // only when vari_ is set.
    int64_t variCounts_[3] = {0, 0, -1};
    std::vector<Variable> variables_;
    // Name to index in variables_; also blocks a second declaration.
    std::map<std::string, size_t> variableIndex_;
    std::vector<std::string> functions_;
    std::map<std::string, size_t> functionIndex_;
    std::vector<CodeEntry> code_;
    // Name to index in code_, filled as "code" statements are read. A timeline can therefore name
    // only entries defined before it.
    std::map<std::string, size_t> codeIndex_;
    std::vector<Script> scripts_;
    // Line and code entry name of each "global", in order, for GLOB.
    std::vector<std::pair<int, std::string>> globals_;
    std::vector<std::pair<int, std::string>> gameEnd_;   // KLEN
    bool hasGameEnd_ = false;
    std::vector<std::pair<bool, std::string>> features_;  // FEAT: present, name (absent: offset 0)
    bool hasFeatures_ = false;
    std::vector<GameRawChunk> raw_;
    // The TMLN entries in text order; an empty one keeps its slot.
    std::vector<Timeline> timelines_;
    TagsBlock tags_;
    std::vector<GameSequenceDef> sequences_;
    std::vector<GameShaderDef> shaders_;
    std::vector<GameEffectDef> effectDefs_;
    std::vector<GameCurveDef> curves_;   // ACRV
    bool curvesAfterSequences_ = false;
    KasmProgram program_;  // keeps the string table across assemblies
    std::map<std::string, DebugEntry> debug_;  // by code entry name
    std::vector<GameObjectDef> objects_;
    std::vector<PathDef> paths_;
    bool hasOptions_ = false;
    GameOptionsDef options_;
    std::vector<GameRoomDef> rooms_;
    std::vector<ExtPackage> extensions_;
    bool hasExtensions_ = false;
    std::vector<GameTexturePage> pages_;
    std::vector<GameTextureEntry> entries_;
    std::vector<GameTextureGroup> groups_;
    std::vector<GameEmbeddedImage> embedded_;
    std::vector<GameSpriteDef> sprites_;
    std::vector<GameBackgroundDef> backgrounds_;
    std::vector<GameFontDef> fonts_;
    GameAudioDef audio_;
};

bool Tokens(const std::string& line, std::vector<Token>& t, std::string& error)
{
    // Splits a line into words; quoted texts come out unquoted with their quoted flag set.
    return kasm::Tokenize(line, t, error);
}

void Builder::Header(int line, const std::vector<Token>& t)
{
    const std::string& key = t[0].text;
    // Recorded before the value is checked, so Layout can report a field that the version cannot
    // hold even if its value was bad.
    gated_[key] = line;
    // Checks the number of values, e.g. "window" needs exactly 3 after the key.
    auto count = [&](size_t n) {
        if (t.size() != n + 1) {
            Fail(line, "'" + key + "' takes " + std::to_string(n) + " value" + (n == 1 ? "" : "s"));
            return false;
        }
        return true;
    };
    int64_t v = 0;
    if (key == "tag") {
        if (count(1)) {
            // Only these three tags pass; the tag becomes the first chunk's name.
            if (t[1].text != "GEN8" && t[1].text != "GEN7" && t[1].text != "GENL")
                Fail(line, "the header's tag is GEN8, GEN7 or GENL");
            else
                header_.tag = t[1].text;
        }
        return;
    }
    if (key == "version") {
        if (count(1) && Int(line, t[1], 0, 255, "version", v))
            header_.version = static_cast<uint8_t>(v);
    } else if (key == "debug_off") {
        if (count(1) && Int(line, t[1], 0, 255, "debug_off", v))
            header_.debugOff = static_cast<uint8_t>(v);
    } else if (key == "config" || key == "name" || key == "display") {
        if (count(1)) {
            // The references pick which text and flag this key sets, so the three keys share one
            // path.
            std::string& s = key == "config" ? header_.config : key == "name" ? header_.name : header_.display;
            bool& has = key == "config" ? header_.hasConfig : key == "name" ? header_.hasName : header_.hasDisplay;
            s = t[1].text;
            has = true;
        }
    } else if (key == "major" || key == "game_id" || key == "last_instance" || key == "last_tile" ||
               key == "port") {
        if (count(1) && Int(line, t[1], 0, UINT32_MAX, key.c_str(), v)) {
            uint32_t u = static_cast<uint32_t>(v);
            if (key == "major") {
                header_.major = u;
                header_.hasMajor = true;
            } else if (key == "game_id") {
                header_.gameId = u;
            } else if (key == "last_instance") {
                header_.lastInstance = u;
            } else if (key == "last_tile") {
                header_.lastTile = u;
            } else {
                header_.port = u;
            }
        }
    } else if (key == "window") {
        int64_t w, h, f;
        if (count(3) && Int(line, t[1], 0, UINT32_MAX, "width", w) && Int(line, t[2], 0, UINT32_MAX, "height", h) &&
            Int(line, t[3], 0, UINT32_MAX, "window flags", f)) {
            header_.width = static_cast<uint32_t>(w);
            header_.height = static_cast<uint32_t>(h);
            header_.windowFlags = static_cast<uint32_t>(f);
        }
    } else if (key == "features") {
        if (count(1) && Int(line, t[1], 0, UINT64_MAX, "features", v))
            header_.features = static_cast<uint64_t>(v);
    } else if (key == "rooms") {
        // A repeated "rooms" replaces the list; an index that fails to parse is reported and left
        // out.
        header_.rooms.clear();
        for (size_t i = 1; i < t.size(); ++i)
            if (Int(line, t[i], 0, UINT32_MAX, "room index", v))
                header_.rooms.push_back(static_cast<uint32_t>(v));
    } else if (key == "speed") {
        if (count(1)) {
            char* end = nullptr;
            float f = strtof(t[1].text.c_str(), &end);
            // Beyond parsing, the speed must be finite, so "inf" and "nan", which strtof accepts,
            // are refused.
            if (t[1].quoted || end == t[1].text.c_str() || *end != '\0' || !std::isfinite(f))
                Fail(line, "bad speed '" + t[1].text + "'");
            else
                header_.speed = f;
        }
    } else {
        Fail(line, "unknown header field '" + key + "'");
    }
}

void Builder::CodeHeader(int line, const std::vector<Token>& t)
{
    // On any error the entry is not added. Run sees code_ unchanged and skips assembling the body,
    // while the body's lines are still consumed up to "end".
    CodeEntry e;
    e.line = line;
    if (t.size() < 2) {
        Fail(line, "'code' needs a name");
        return;
    }
    e.name = t[1].text;
    // Fields come in key and value pairs after the name, e.g. "code a in b at 8".
    for (size_t i = 2; i < t.size(); i += 2) {
        const std::string& key = t[i].text;
        if (i + 1 >= t.size()) {
            Fail(line, "'" + key + "' needs a value");
            return;
        }
        if (key == "in") {
            e.owner = t[i + 1].text;
        } else if (key == "at") {
            if (!Int(line, t[i + 1], 0, UINT32_MAX, "start offset", e.start))
                return;
        } else if (key == "locals") {
            if (!Int(line, t[i + 1], 0, 0xFFFF, "locals count", e.locals))
                return;
        } else if (key == "args") {
            if (!Int(line, t[i + 1], 0, 0x1FFF, "argument count", e.args))
                return;
        } else if (key == "flags") {
            if (!Int(line, t[i + 1], 0, 7, "code flags", e.flags))
                return;
        } else {
            Fail(line, "unknown code field '" + key + "'");
            return;
        }
    }
    // Checked after the fields so that a repeated name with bad fields reports the field error
    // first.
    if (codeIndex_.count(e.name)) {
        Fail(line, "code entry '" + e.name + "' defined twice");
        return;
    }
    codeIndex_.emplace(e.name, code_.size());
    code_.push_back(std::move(e));
}

// The "key value" pairs after a statement's name: a key of the table sets its text, any other goes to
// `other`, which answers whether it knew the key.
void Builder::TextFields(int line, const std::vector<Token>& t, const char* statement,
                         std::initializer_list<TextField> fields,
                         const std::function<bool(const std::string&, const Token&)>& other)
{
    // A lone trailing key is never visited; callers check that the counts pair up.
    for (size_t i = 2; i + 1 < t.size(); i += 2) {
        const std::string& key = t[i].text;
        const TextField* f = std::find_if(fields.begin(), fields.end(), [&](const TextField& x) { return key == x.key; });
        if (f != fields.end()) {
            *f->has = true;
            *f->text = t[i + 1].text;
        } else if (!other || !other(key, t[i + 1])) {
            Fail(line, std::string("unknown ") + statement + " field '" + key + "'");
        }
    }
}

// "extension NAME [version V] [tag T] [extra X]"
void Builder::ExtensionHeader(int line, const std::vector<Token>& t)
{
    ExtPackage p;
    // A name followed by pairs gives an even token count, e.g. "extension X version 1" has 4.
    if (t.size() < 2 || t.size() % 2 != 0) {
        Fail(line, "'extension' takes a name, then pairs of version, tag or extra and a text");
        // Even a bad header pushes a package, so ExtensionStatement always has extensions_.back()
        // to add to.
        extensions_.push_back(std::move(p));  // the block's statements still go somewhere
        return;
    }
    p.name = t[1].text;
    TextFields(line, t, "extension", {{"version", &p.hasVersion, &p.version}, {"tag", &p.hasTag, &p.tag},
                                      {"extra", &p.hasExtra, &p.extra}});
    extensions_.push_back(std::move(p));
}

bool Builder::TypeWord(int line, const Token& t, bool option, int64_t& v)
{
    // Functions map "text" to 1 and "real" to 2. Options map "bool" to 0, "text" to 2 and "real"
    // to 1. Any other word is read as an integer.
    if (!t.quoted && (t.text == "text" || t.text == "real" || (option && t.text == "bool"))) {
        v = t.text == "bool" ? 0 : t.text == "text" ? (option ? 2 : 1) : (option ? 1 : 2);
        return true;
    }
    return Int(line, t, INT32_MIN, UINT32_MAX, option ? "option kind" : "type", v);
}

// The statements of an extension block:
//   file NAME [init I] [final F] [kind K]    file-empty
//   func NAME ID [symbol S] [kind K] [returns T] [args T...]
//   option NAME KIND "value"    option-base64 NAME KIND "b64"    option-empty
void Builder::ExtensionStatement(int line, const std::vector<Token>& t)
{
    // Valid because ExtensionHeader pushes a package before its block is read.
    ExtPackage& p = extensions_.back();
    const std::string& key = t[0].text;
    if (key == "file-empty" && t.size() == 1) {
        ExtFile f;
        f.empty = true;
        p.files.push_back(f);
    } else if (key == "file") {
        ExtFile f;
        if (t.size() < 2 || t.size() % 2 != 0) {
            Fail(line, "'file' takes a name, then pairs of init, final or kind and a value");
            return;
        }
        f.name = t[1].text;
        TextFields(line, t, "file", {{"init", &f.hasInit, &f.init}, {"final", &f.hasFinal, &f.final}},
                   [&](const std::string& k, const Token& v) {
                       if (k != "kind")
                           return false;
                       Int(line, v, INT32_MIN, UINT32_MAX, "file kind", f.kind);
                       return true;
                   });
        p.files.push_back(std::move(f));
    } else if (key == "func") {
        // A "func" joins the latest file, which must be a present one.
        if (p.files.empty() || p.files.back().empty) {
            Fail(line, "'func' belongs to a 'file' of the extension");
            return;
        }
        ExtFunction f;
        f.line = line;
        if (t.size() < 3) {
            Fail(line, "'func' takes a name and an id");
            return;
        }
        f.name = t[1].text;
        if (!Int(line, t[2], INT32_MIN, UINT32_MAX, "function id", f.id))
            return;
        size_t i = 3;
        for (; i < t.size(); i += 2) {
            const std::string& k = t[i].text;
            // "args" takes every remaining token as a type, so it must come last on the line.
            if (k == "args") {
                for (size_t a = i + 1; a < t.size(); ++a) {
                    int64_t v;
                    if (TypeWord(line, t[a], false, v))
                        f.args.push_back(v);
                }
                break;
            }
            if (i + 1 >= t.size()) {
                Fail(line, "'" + k + "' needs a value");
                return;
            }
            if (k == "symbol") {
                f.hasSymbol = true;
                f.symbol = t[i + 1].text;
            } else if (k == "kind") {
                Int(line, t[i + 1], INT32_MIN, UINT32_MAX, "function kind", f.kind);
            } else if (k == "returns") {
                TypeWord(line, t[i + 1], false, f.returns);
            } else {
                Fail(line, "unknown func field '" + k + "'");
            }
        }
        p.files.back().functions.push_back(std::move(f));
    } else if (key == "option-empty" && t.size() == 1) {
        ExtOption o;
        o.empty = true;
        p.options.push_back(o);
    } else if (key == "option" || key == "option-base64") {
        ExtOption o;
        if (t.size() != 4) {
            Fail(line, "'" + key + "' takes a name, a kind and a value");
            return;
        }
        o.name = t[1].text;
        TypeWord(line, t[2], true, o.kind);
        // Plain option text is base64-encoded here so both statement forms are stored and laid out
        // alike.
        o.base64 = key == "option" ? GameBase64_Encode(t[3].text) : t[3].text;
        p.options.push_back(std::move(o));
    } else {
        Fail(line, "unknown extension statement '" + key + "'");
    }
}

void Builder::Assemble(CodeEntry& entry, const std::vector<std::string>& lines, int firstLine)
{
    // One body line per text line, so kasm's error line N maps back to firstLine + N - 1.
    std::string body;
    for (size_t i = 0; i < lines.size(); ++i) {
        const int line = firstLine + static_cast<int>(i);
        std::vector<Token> t;
        std::string error;
        if (Tokens(lines[i], t, error) && !t.empty() && !t[0].quoted && t[0].text == ".local") {
            int64_t slot;
            if (t.size() != 3)
                Fail(line, "'.local' takes a slot and a name");
            else if (Int(line, t[1], 0, UINT32_MAX, "local slot", slot))
                entry.localNames.emplace_back(static_cast<uint32_t>(slot), t[2].text);
            body += "\n";  // keeps kasm's line numbers in step with the text's
            continue;
        }
        // A ".line" becomes a label named after the mark's index. Once kasm assembles the body,
        // that label's offset is the offset of the next instruction.
        if (Tokens(lines[i], t, error) && !t.empty() && !t[0].quoted && t[0].text == ".line") {
            int64_t number;
            if (t.size() != 2) {
                Fail(line, "'.line' takes a source line number");
            } else if (Int(line, t[1], 1, INT32_MAX, "source line", number)) {
                // A label marks the offset of the instruction that follows.
                body += "__kiln_line_" + std::to_string(entry.lineMarks.size()) + ":\n";
                entry.lineMarks.push_back({-1, number, line});
                continue;
            }
            // A malformed ".line" still takes one body line, which keeps the numbering.
            body += "\n";
            continue;
        }
        body += lines[i] + "\n";
    }
    std::vector<KasmError> kerrors;
    // An entry that shares bytecode is not assembled. Any line that tokenizes to something other
    // than ".local" is an error, because the entry can have no code of its own.
    if (!entry.owner.empty()) {
        for (const std::string& l : lines) {
            std::vector<Token> t;
            std::string error;
            if (Tokens(l, t, error) && !t.empty() && t[0].text != ".local") {
                Fail(firstLine, "code entry '" + entry.name + "' shares '" + entry.owner + "' and has no code of its own");
                return;
            }
        }
        return;
    }
    // program_ carries over between entries, so the string table kasm builds spans the whole text.
    if (!Kasm_Assemble(body, program_, kerrors)) {
        for (const KasmError& e : kerrors)
            Fail(firstLine + e.line - 1, e.message);
        return;
    }
    if (!program_.debugStrings.empty()) {
        Fail(firstLine, "code entry '" + entry.name + "' uses push.ds, which a game data file has no table for");
        program_.debugStrings.clear();
        return;
    }
    // Only this entry's bytecode is copied out; label offsets are relative to it.
    entry.code = program_.code;
    for (const auto& [label, offset] : program_.labels) {
        if (label.rfind("__kiln_line_", 0) != 0)
            continue;
        char* end = nullptr;
        // 12 is the length of "__kiln_line_"; the rest of the label is the mark index.
        unsigned long k = strtoul(label.c_str() + 12, &end, 10);
        if (*end == '\0' && k < entry.lineMarks.size())
            entry.lineMarks[k].offset = offset;
    }
    // Symbol offsets are relative to this entry's bytecode; Layout adds its file position.
    entry.variables = program_.variables;
    entry.functions = program_.functions;
}

uint32_t Builder::Str(const std::string& s)
{
    // The first use fixes the index: Str("a") gives 0, Str("b") gives 1, and Str("a") again gives
    // 0.
    auto found = stringIndex_.find(s);
    if (found != stringIndex_.end())
        return found->second;
    uint32_t n = static_cast<uint32_t>(strings_.size());
    strings_.push_back(s);
    stringIndex_.emplace(s, n);
    return n;
}

bool Builder::Run(const std::string& text, std::vector<uint8_t>& file, std::vector<uint8_t>* companion)
{
    std::vector<std::string> lines;
    // Running while start <= size gives a text ending in '\n' one more, empty line, so every line
    // of the text is numbered from 1.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // A branch that reads a block leaves i on its "end" line, and ++i moves past it.
    for (size_t i = 0; i < lines.size(); ++i) {
        const int line = static_cast<int>(i) + 1;
        std::vector<Token> t;
        std::string error;
        if (!Tokens(lines[i], t, error)) {
            Fail(line, error);
            continue;
        }
        if (t.empty())
            continue;
        const std::string& key = t[0].text;
        if (t[0].quoted) {
            Fail(line, "expected a statement, not a quoted text");
            continue;
        }
        if (key == "header" && t.size() == 1) {
            headerLine_ = line;
            Block(lines, i, "header", [&](int bl, const std::vector<Token>& bt) { Header(bl, bt); });
        } else if (key == "strings" && t.size() == 1) {
            // Declared strings go into kasm's table first, so they lead the string table in
            // Layout.
            Block(lines, i, "strings", [&](int bl, const std::vector<Token>& bt) {
                for (const Token& s : bt) {
                    if (!s.quoted)
                        Fail(bl, "strings are written in double quotes, not '" + s.text + "'");
                    else if (std::find(program_.strings.begin(), program_.strings.end(), s.text) !=
                             program_.strings.end())
                        Fail(bl, "string " + kasm::QuoteString(s.text) + " listed twice");
                    else
                        program_.strings.push_back(s.text);
                }
            });
        } else if (key == "extension") {
            hasExtensions_ = true;
            ExtensionHeader(line, t);
            Block(lines, i, "extension", [&](int bl, const std::vector<Token>& bt) {
                if (bt[0].quoted)
                    Fail(bl, "expected an extension statement, not a quoted text");
                else
                    ExtensionStatement(bl, bt);
            });
        } else if (key == "extension-empty" && t.size() == 1) {
            hasExtensions_ = true;
            ExtPackage p;
            p.empty = true;
            extensions_.push_back(p);
        } else if (key == "code") {
            // Compared after CodeHeader to know whether the entry was accepted.
            size_t before = code_.size();
            CodeHeader(line, t);
            std::vector<std::string> body;
            size_t j = i + 1;
            for (; j < lines.size(); ++j) {
                std::vector<Token> bt;
                std::string e;
                // Only a bare, unquoted "end" token closes a code body.
                if (Tokens(lines[j], bt, e) && bt.size() == 1 && !bt[0].quoted && bt[0].text == "end")
                    break;
                body.push_back(lines[j]);
            }
            if (j == lines.size())
                Fail(line, "code entry without its 'end'");
            else if (code_.size() > before)
                Assemble(code_.back(), body, line + 1);
            // i is left on "end", or on the last line when "end" is missing.
            i = j;
        } else if (key == "vari") {
            if (t.size() != 4) {
                Fail(line, "'vari' takes the global, instance and locals counts");
                continue;
            }
            vari_ = true;
            variLine_ = line;
            // Each count is parsed separately; a bad one is reported and keeps its earlier value.
            for (int k = 0; k < 3; ++k)
                Int(line, t[k + 1], 0, UINT32_MAX, "count", variCounts_[k]);
        } else if (key == "variable") {
            if (t.size() != 2 && t.size() != 4) {
                Fail(line, "'variable' takes a name, or a name, an instance type and an id");
                continue;
            }
            if (variableIndex_.count(t[1].text)) {
                Fail(line, "variable '" + t[1].text + "' declared twice");
                continue;
            }
            Variable v;
            v.name = t[1].text;
            // The untyped defaults, -1 and 0, are kept for a two-token statement.
            int64_t a = -1, b = 0;
            if (t.size() == 4 && (!Int(line, t[2], INT32_MIN, INT32_MAX, "instance type", a) ||
                                  !Int(line, t[3], INT32_MIN, INT32_MAX, "variable id", b)))
                continue;
            if (t.size() == 4)
                typedVariableLine_ = typedVariableLine_ ? typedVariableLine_ : line;
            v.instance = static_cast<int32_t>(a);
            v.id = static_cast<int32_t>(b);
            variableIndex_.emplace(v.name, variables_.size());
            variables_.push_back(v);
        } else if (key == "function") {
            if (t.size() != 2) {
                Fail(line, "'function' takes a name");
                continue;
            }
            // emplace fails on a name already present, which detects the duplicate and records the
            // index in one step.
            if (!functionIndex_.emplace(t[1].text, functions_.size()).second) {
                Fail(line, "function '" + t[1].text + "' declared twice");
                continue;
            }
            functions_.push_back(t[1].text);
        } else if (key == "script") {
            Script s;
            s.line = line;
            // The optional fourth token must be "constructor", e.g. "script s code1 constructor".
            if (t.size() < 3 || t.size() > 4 || (t.size() == 4 && t[3].text != "constructor")) {
                Fail(line, "'script' takes a name, a code entry and optionally 'constructor'");
                continue;
            }
            s.name = t[1].text;
            s.code = t[2].text;
            s.constructor = t.size() == 4;
            scripts_.push_back(s);
        } else if (key == "script-empty" && t.size() == 1) {
            Script s;
            s.empty = true;
            scripts_.push_back(s);
        } else if (key == "instance_name") {
            if (t.size() != 2 || !t[1].quoted || t[1].text.find('\0') != std::string::npos)
                Fail(line, "'instance_name' takes a quoted text without 0 bytes");
            else
                instanceNames_.push_back(t[1].text);
        } else if (key == "source") {
            if (t.size() < 2 || t.size() > 3 || (t.size() == 3 && !t[2].quoted)) {
                Fail(line, "'source' takes a code entry, then a quoted text or the text's lines up to 'end'");
                continue;
            }
            std::string source;
            if (t.size() == 3) {
                source = t[2].text;
            } else {
                // The lines as they are, up to a line that is just "end".
                size_t j = i + 1;
                for (; j < lines.size(); ++j) {
                    // Lines are trimmed of spaces, tabs and CR, so "  end\r" also closes the
                    // source.
                    size_t a = lines[j].find_first_not_of(" \t\r");
                    size_t b = lines[j].find_last_not_of(" \t\r");
                    if (a != std::string::npos && lines[j].substr(a, b - a + 1) == "end")
                        break;
                    // Lines are joined with '\n' between them and no final newline.
                    source += (j > i + 1 ? "\n" : "") + lines[j];
                }
                if (j == lines.size())
                    Fail(line, "source without its 'end'");
                i = j;
            }
            // The entry is created by name here; LayoutCompanion checks later that the code entry
            // exists.
            DebugEntry& d = debug_[t[1].text];
            if (d.sourceLine != 0)
                Fail(line, "source of '" + t[1].text + "' given twice");
            else if (source.find('\0') != std::string::npos)
                Fail(line, "a source text cannot hold a 0 byte");
            d.sourceLine = line;
            d.source = source;
        } else if (key == "lines") {
            if (t.size() < 2 || t.size() % 2 != 0) {
                Fail(line, "'lines' takes a code entry, then pairs of bytecode offset and source position");
                continue;
            }
            DebugEntry& d = debug_[t[1].text];
            if (d.linesLine == 0)
                d.linesLine = line;
            // Pairs of offset and position; a pair with a bad number is reported and left out.
            for (size_t k = 2; k + 1 < t.size(); k += 2) {
                int64_t offset, position;
                if (Int(line, t[k], 0, INT32_MAX, "bytecode offset", offset) &&
                    Int(line, t[k + 1], 0, INT32_MAX, "source position", position))
                    d.lines.emplace_back(offset, position);
            }
        } else if (key == "object" || key == "options") {
            // The two share the block reading; options also reset any earlier options_ and take
            // their layout from the argument.
            const bool isObject = key == "object";
            if (isObject && t.size() != 2) {
                Fail(line, "'object' takes a name");
            } else if (!isObject && (t.size() != 2 || (t[1].text != "newer" && t[1].text != "older"))) {
                Fail(line, "'options' takes the layout: newer or older");
            } else if (!isObject && hasOptions_) {
                Fail(line, "options given twice");
            }
            GameObjectDef o;
            o.line = line;
            if (isObject && t.size() == 2)
                o.name = t[1].text;
            if (!isObject) {
                hasOptions_ = true;
                options_ = GameOptionsDef{};
                options_.line = line;
                options_.newer = t.size() == 2 && t[1].text == "newer";
            }
            // The block's statements go to the object being built or to options_.
            Block(lines, i, isObject ? "object" : "options", [&](int bl, const std::vector<Token>& bt) {
                if (isObject)
                    ObjectLine(o, bl, bt);
                else
                    OptionsLine(options_, bl, bt);
            });
            if (isObject)
                objects_.push_back(o);
        } else if (key == "path") {
            PathDef pd;
            pd.line = line;
            if (t.size() != 2)
                Fail(line, "'path' takes a name");
            else
                pd.name = t[1].text;
            Block(lines, i, "path", [&](int bl, const std::vector<Token>& bt) { PathLine(pd, bl, bt); });
            paths_.push_back(pd);
        } else if (key == "path-empty" && t.size() == 1) {
            PathDef pd;
            pd.line = line;
            pd.empty = true;
            paths_.push_back(pd);
        } else if (key == "room") {
            GameRoomDef r;
            r.line = line;
            if (t.size() != 2)
                Fail(line, "'room' takes a name");
            else
                r.name = t[1].text;
            Block(lines, i, "room", [&](int bl, const std::vector<Token>& bt) {
                std::string e;
                if (!GameRoom_Line(r, bl, bt, e))
                    Fail(bl, e);
            });
            rooms_.push_back(r);
        } else if (key == "room-empty" && t.size() == 1) {
            GameRoomDef r;
            r.line = line;
            r.empty = true;
            rooms_.push_back(r);
        } else if (key == "object-empty" && t.size() == 1) {
            GameObjectDef o;
            o.line = line;
            o.empty = true;
            objects_.push_back(o);
        } else if (key == "timeline") {
            // Reads the whole timeline block, moving i to its "end".
            TimelineBlock(lines, i, t);
        } else if (key == "timeline-empty" && t.size() == 1) {
            Timeline tl;
            tl.empty = true;
            timelines_.push_back(tl);
        } else if (key == "sequence") {
            GameSequenceDef sd;
            // The sequence reader reads its own lines and moves i; failures go through Fail.
            GameSequence_Block(lines, i, sd, [&](int l, const std::string& m) { Fail(l, m); });
            sequences_.push_back(std::move(sd));
        } else if (key == "animcurve") {
            GameCurveDef cd;
            GameCurve_Block(lines, i, cd, [&](int l, const std::string& m) { Fail(l, m); });
            curves_.push_back(std::move(cd));
        } else if (key == "animcurves-after-sequences" && t.size() == 1) {
            curvesAfterSequences_ = true;
        } else if (key == "sequence-empty" && t.size() == 1) {
            GameSequenceDef sd;
            sd.line = line;
            sd.empty = true;
            sequences_.push_back(std::move(sd));
        } else if (key == "shader" || (key == "shader-empty" && t.size() == 1)) {
            GameShaderDef sh;
            sh.line = line;
            sh.empty = key == "shader-empty";
            std::vector<std::string> words;
            for (const Token& tok : t)
                words.push_back(tok.text);
            std::string why;
            // A header error is reported, but the block is still read so that its lines are not
            // taken as top-level statements.
            if (!sh.empty && !GameShaders_Header(words, sh, why))
                Fail(line, why);
            if (!sh.empty)
                Block(lines, i, "shader", [&](int bl, const std::vector<Token>& bt) {
                    std::vector<std::string> w;
                    std::vector<bool> q;
                    for (const Token& tok : bt) {
                        w.push_back(tok.text);
                        q.push_back(tok.quoted);
                    }
                    std::string e;
                    if (!GameShaders_Line(w, q, sh, e))
                        Fail(bl, e);
                });
            shaders_.push_back(std::move(sh));
        } else if (key == "effectdef") {
            if (t.size() != 3 || !t[2].quoted)
                Fail(line, "'effectdef' takes a name and a quoted JSON text");
            // Name and quoted JSON text, with the statement's line.
            effectDefs_.push_back({line, t[1].text, t[2].text});
        } else if (key == "tags" && t.size() == 1) {
            if (tags_.present)
                Fail(line, "'tags' given twice");
            // A second "tags" block adds its lines to the same TagsBlock.
            TagsStatements(lines, i);
        } else if (key == "group" || key == "embedded") {
            std::vector<std::string> words;
            for (const Token& tok : t)
                words.push_back(tok.text);
            std::string why;
            if (key == "group") {
                GameTextureGroup g;
                g.line = line;
                if (GameTextures_ParseGroup(words, g, why))
                    groups_.push_back(g);
                else
                    Fail(line, why);
            } else {
                GameEmbeddedImage e;
                e.line = line;
                if (GameTextures_ParseEmbedded(words, e, why))
                    embedded_.push_back(e);
                else
                    Fail(line, why);
            }
        } else if (key == "sprite") {
            GameSpriteDef sd;
            sd.line = line;
            if (t.size() != 2)
                Fail(line, "'sprite' takes a name");
            else
                sd.name = t[1].text;
            Block(lines, i, "sprite", [&](int bl, const std::vector<Token>& bt) {
                std::vector<std::string> words;
                std::vector<bool> quoted;
                for (const Token& tok : bt) {
                    words.push_back(tok.text);
                    quoted.push_back(tok.quoted);
                }
                std::string why;
                if (!GameSprites_Line(sd, words, quoted, why))
                    Fail(bl, why);
            });
            sprites_.push_back(sd);
        } else if (key == "background" || key == "font") {
            GameBackgroundDef bd;
            GameFontDef fd;
            bd.line = fd.line = line;
            if (t.size() != 2)
                Fail(line, "'" + key + "' takes a name");
            else
                bd.name = fd.name = t[1].text;
            Block(lines, i, key.c_str(), [&](int bl, const std::vector<Token>& bt) {
                std::vector<std::string> words;
                for (const Token& tok : bt)
                    words.push_back(tok.text);
                std::string why;
                if (!(key == "font" ? GameFonts_Line(fd, words, why) : GameBackgrounds_Line(bd, words, why)))
                    Fail(bl, why);
            });
            if (key == "font")
                fonts_.push_back(fd);
            else
                backgrounds_.push_back(bd);
        } else if ((key == "background-empty" || key == "font-empty") && t.size() == 1) {
            GameBackgroundDef bd;
            GameFontDef fd;
            bd.empty = fd.empty = true;
            if (key == "font-empty")
                fonts_.push_back(fd);
            else
                backgrounds_.push_back(bd);
        } else if (key == "sprite-empty" && t.size() == 1) {
            GameSpriteDef sd;
            sd.line = line;
            sd.empty = true;
            sprites_.push_back(sd);
        } else if (key == "page" || key == "entry") {
            std::vector<std::string> words;
            std::vector<bool> quoted;
            for (const Token& tok : t) {
                words.push_back(tok.text);
                quoted.push_back(tok.quoted);
            }
            std::string why;
            // Done before parsing, so the page parser sees the name relative to the text's
            // directory.
            Rebase(words, quoted);
            if (key == "page") {
                GameTexturePage page;
                page.line = line;
                if (GameTextures_ParsePage(words, quoted, page, why))
                    pages_.push_back(std::move(page));
                else
                    Fail(line, why);
            } else {
                GameTextureEntry entry;
                entry.line = line;
                if (GameTextures_ParseEntry(words, entry, why))
                    entries_.push_back(entry);
                else
                    Fail(line, why);
            }
        } else if (key == "global") {
            if (t.size() != 2)
                Fail(line, "'global' takes a code entry");
            else
                globals_.emplace_back(line, t[1].text);
        } else if (key == "gameend") {
            // Set even for a bare "gameend", so an empty KLEN chunk is still written.
            hasGameEnd_ = true;
            if (t.size() == 2)
                gameEnd_.emplace_back(line, t[1].text);
            else if (t.size() != 1)
                Fail(line, "'gameend' takes a code entry (or nothing: an empty KLEN)");
        } else if (key == "feature") {
            hasFeatures_ = true;
            if (t.size() == 2)
                features_.emplace_back(true, t[1].text);
            else if (t.size() != 1)
                Fail(line, "'feature' takes a name (or nothing: an empty FEAT)");
        } else if (key == "feature-empty" && t.size() == 1) {
            hasFeatures_ = true;
            features_.emplace_back(false, std::string());
        } else if (key == "chunk") {
            // chunk TAG [byte ...]: a raw chunk; no bytes: size 0.
            GameRawChunk c;
            // The tag must be exactly four characters; each byte that follows is 0 to 255.
            if (t.size() < 2 || t[1].text.size() != 4) {
                Fail(line, "'chunk' takes a four-character tag and its bytes");
                continue;
            }
            c.tag = t[1].text;
            for (size_t k = 2; k < t.size(); ++k) {
                int64_t b = 0;
                if (Int(line, t[k], 0, 255, "byte", b))
                    c.bytes.push_back(static_cast<uint8_t>(b));
            }
            raw_.push_back(c);
        } else {
            // Any other statement goes to the audio parser, which either takes it or leaves
            // handled false.
            std::vector<std::string> words;
            std::vector<bool> quoted;
            for (const Token& tok : t) {
                words.push_back(tok.text);
                quoted.push_back(tok.quoted);
            }
            std::string why;
            bool handled = false;
            Rebase(words, quoted);
            if (!GameAudio_Line(audio_, words, quoted, why, handled))
                Fail(line, why);
            else if (!handled)
                Fail(line, "unknown statement '" + key + "'");
        }
    }
    // Layout runs only on a text that parsed without any error.
    if (!errors_.empty())
        return false;
    if (!Layout(file))
        return false;
    std::vector<uint8_t> debug;
    // Built even when the caller wants no companion, so its checks can still fail the build.
    if (!LayoutCompanion(debug))
        return false;
    if (companion != nullptr)
        *companion = std::move(debug);
    return true;
}

// The statements of a block, one a line, up to a line that is just "end"; i is left on that line.
void Builder::Block(const std::vector<std::string>& lines, size_t& i, const std::string& what,
                    const std::function<void(int, const std::vector<Token>&)>& statement)
{
    // The opening statement's line, used when the closing "end" is missing.
    const int line = static_cast<int>(i) + 1;
    size_t j = i + 1;
    for (; j < lines.size(); ++j) {
        std::vector<Token> bt;
        std::string e;
        const int bl = static_cast<int>(j) + 1;
        // A line that fails to tokenize is reported and skipped; the block goes on.
        if (!Tokens(lines[j], bt, e)) {
            Fail(bl, e);
            continue;
        }
        if (bt.empty())
            continue;
        // Only a bare, unquoted "end" closes the block; blank lines are skipped.
        if (bt.size() == 1 && !bt[0].quoted && bt[0].text == "end")
            break;
        statement(bl, bt);
    }
    if (j == lines.size())
        Fail(line, what + " without its 'end'");
    i = j;
}

void Builder::TimelineBlock(const std::vector<std::string>& lines, size_t& i, const std::vector<Token>& t)
{
    const int line = static_cast<int>(i) + 1;
    Timeline tl;
    if (t.size() != 2)
        Fail(line, "'timeline' takes a name");
    else
        tl.name = t[1].text;
    Block(lines, i, "timeline", [&](int bl, const std::vector<Token>& bt) {
        int64_t time = 0;
        if (bt.size() != 3 || bt[0].text != "moment") {
            Fail(bl, "a timeline holds 'moment <step> <code entry or ->' lines");
            return;
        }
        if (!Int(bl, bt[1], INT32_MIN, INT32_MAX, "moment step", time))
            return;
        // Steps must strictly ascend: step 5 after step 5 fails.
        if (!tl.moments.empty() && time <= tl.moments.back().first)
            Fail(bl, "moments are listed in ascending step order");
        // An unquoted "-" means a moment without an event; a quoted "-" is a code name.
        const std::string code = bt[2].text == "-" && !bt[2].quoted ? std::string() : bt[2].text;
        // codeIndex_ fills as "code" statements are read, so the entry must appear earlier in the
        // text.
        if (!code.empty() && codeIndex_.find(code) == codeIndex_.end())
            Fail(bl, "moment names code entry '" + code + "', which is not defined before it");
        tl.moments.emplace_back(static_cast<int32_t>(time), code);
    });
    timelines_.push_back(std::move(tl));
}

void Builder::TagsStatements(const std::vector<std::string>& lines, size_t& i)
{
    tags_.present = true;
    Block(lines, i, "tags", [&](int bl, const std::vector<Token>& bt) {
        const std::string& k = bt[0].text;
        if (k == "version" && bt.size() == 2) {
            Int(bl, bt[1], 0, UINT32_MAX, "tags version", tags_.version);
        } else if (k == "tag" && bt.size() == 2) {
            tags_.names.push_back(bt[1].text);
        } else if (k == "asset" && bt.size() >= 3) {
            TagsBlock::Asset a;
            // Type and index are range-checked so they fit together in one word (type << 24 |
            // index).
            if (!Int(bl, bt[1], 0, 255, "asset type", a.type) || !Int(bl, bt[2], 0, 0xFFFFFF, "asset index", a.index))
                return;
            for (size_t n = 3; n < bt.size(); ++n)
                a.tags.push_back(bt[n].text);
            tags_.assets.push_back(std::move(a));
        } else {
            Fail(bl, "tags hold 'version <n>', 'tag <text>' and 'asset <type> <index> <tags...>' lines");
        }
    });
}

void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Little-endian read from the file being built.
uint32_t Get32(const std::vector<uint8_t>& f, size_t at)
{
    return static_cast<uint32_t>(f[at]) | (static_cast<uint32_t>(f[at + 1]) << 8) |
           (static_cast<uint32_t>(f[at + 2]) << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
}
void Add32(std::vector<uint8_t>& f, uint32_t v)
{
    f.resize(f.size() + 4);
    Put32(f, f.size() - 4, v);
}


// Older OPTN layout: the word offset of each switch, by its bit number in the
// newer layout's flags.
const std::map<int, size_t>& OlderSwitchOffsets()
{
    // Bits that are absent from the table have no word in the older record. For example, bit 5
    // goes to byte 24 of the 144-byte record.
    static const std::map<int, size_t> offsets = {
        {0, 0},   {1, 4},   {2, 8},   {3, 12},  {4, 16},  {5, 24},   {6, 28},   {8, 52},   {9, 60},  {10, 64},
        {11, 68}, {12, 72}, {13, 76}, {14, 80}, {15, 88}, {16, 92},  {17, 108}, {18, 116}, {20, 124}, {21, 128},
        {22, 132}, {23, 136}};
    return offsets;
}

void Builder::ObjectLine(GameObjectDef& o, int line, const std::vector<Token>& t)
{
    const std::string& key = t[0].text;
    auto count = [&](size_t n) {
        if (t.size() != n + 1) {
            Fail(line, "'" + key + "' takes " + std::to_string(n) + " value" + (n == 1 ? "" : "s"));
            return false;
        }
        return true;
    };
    struct Field {
        const char* name;
        int64_t* value;
        int64_t min;
        uint64_t max;
    };
    // One-value integer fields with their ranges; a match parses the value and ends the line.
    const Field fields[] = {{"sprite", &o.sprite, INT32_MIN, UINT32_MAX}, {"visible", &o.visible, 0, 1},
                            {"managed", &o.managed, 0, 1},               {"solid", &o.solid, 0, 1},
                            {"depth", &o.depth, INT32_MIN, INT32_MAX},   {"persistent", &o.persistent, 0, 1},
                            {"parent", &o.parent, INT32_MIN, INT32_MAX}, {"mask", &o.mask, INT32_MIN, INT32_MAX}};
    for (const Field& f : fields) {
        if (key == f.name) {
            if (count(1))
                Int(line, t[1], f.min, f.max, f.name, *f.value);
            return;
        }
    }
    // Eight values in the order of the comment below; each is checked, but a bad one does not stop
    // the others.
    if (key == "physics") {
        // uses sensor shape density restitution group linear angular
        if (!count(8))
            return;
        o.hasPhysics = true;
        o.physicsLine = line;
        Int(line, t[1], 0, 1, "uses physics", o.usesPhysics);
        Int(line, t[2], 0, 1, "sensor", o.sensor);
        Int(line, t[3], INT32_MIN, INT32_MAX, "shape", o.shape);
        Float(line, t[4], o.density);
        Float(line, t[5], o.restitution);
        Int(line, t[6], INT32_MIN, INT32_MAX, "collision group", o.group);
        Float(line, t[7], o.linear);
        Float(line, t[8], o.angular);
    } else if (key == "physics9") {
        // friction awake kinematic
        if (!count(3))
            return;
        o.hasPhysics9 = true;
        // Kept from an earlier physics line, so errors point at the first one.
        o.physicsLine = o.physicsLine ? o.physicsLine : line;
        Float(line, t[1], o.friction);
        Int(line, t[2], 0, 1, "awake", o.awake);
        Int(line, t[3], 0, 1, "kinematic", o.kinematic);
    } else if (key == "point") {
        float x = 0, y = 0;
        if (count(2) && Float(line, t[1], x) && Float(line, t[2], y))
            o.points.emplace_back(x, y);
        // A point counts as physics for the version check, so it also sets the error line.
        o.physicsLine = o.physicsLine ? o.physicsLine : line;
    } else if (key == "event") {
        ObjectEvent e;
        e.line = line;
        // Type 0 to 1000, subtype any int32, and a code entry that Layout checks exists.
        if (count(3) && Int(line, t[1], 0, 1000, "event type", e.type) &&
            Int(line, t[2], INT32_MIN, INT32_MAX, "event subtype", e.subtype)) {
            e.code = t[3].text;
            o.events.push_back(e);
        }
    } else {
        Fail(line, "unknown object field '" + key + "'");
    }
}

void Builder::PathLine(PathDef& p, int line, const std::vector<Token>& t)
{
    const std::string& key = t[0].text;
    auto count = [&](size_t n) {
        if (t.size() != n + 1) {
            Fail(line, "'" + key + "' takes " + std::to_string(n) + " value" + (n == 1 ? "" : "s"));
            return false;
        }
        return true;
    };
    if (key == "kind" || key == "closed" || key == "precision") {
        // The reference picks which field the shared parse fills.
        int64_t& field = key == "kind" ? p.kind : key == "closed" ? p.closed : p.precision;
        if (count(1))
            Int(line, t[1], INT32_MIN, UINT32_MAX, key.c_str(), field);
    } else if (key == "point") {
        std::array<float, 3> v{};
        if (count(3) && Float(line, t[1], v[0]) && Float(line, t[2], v[1]) && Float(line, t[3], v[2]))
            p.points.push_back(v);
    } else {
        Fail(line, "unknown path field '" + key + "'");
    }
}

void Builder::LayoutPaths(std::vector<uint8_t>& file, const std::function<uint32_t(const std::string&)>& name)
{
    // Count, then offset slots; an empty path keeps slot 0. Each record is five words and three
    // floats per point: a two-point path takes 20 + 24 = 44 bytes.
    Add32(file, static_cast<uint32_t>(paths_.size()));
    const size_t table = file.size();
    file.resize(file.size() + 4 * paths_.size(), 0);
    for (size_t i = 0; i < paths_.size(); ++i) {
        const PathDef& p = paths_[i];
        if (p.empty)
            continue;
        Put32(file, table + 4 * i, static_cast<uint32_t>(file.size()));
        Add32(file, name(p.name));
        Add32(file, static_cast<uint32_t>(p.kind));
        Add32(file, static_cast<uint32_t>(p.closed));
        Add32(file, static_cast<uint32_t>(p.precision));
        Add32(file, static_cast<uint32_t>(p.points.size()));
        for (const auto& v : p.points)
            for (float x : v) {
                uint32_t bits;
                memcpy(&bits, &x, 4);
                Add32(file, bits);
            }
    }
}

void Builder::OptionsLine(GameOptionsDef& o, int line, const std::vector<Token>& t)
{
    const std::string& key = t[0].text;
    auto count = [&](size_t n) {
        if (t.size() != n + 1) {
            Fail(line, "'" + key + "' takes " + std::to_string(n) + " value" + (n == 1 ? "" : "s"));
            return false;
        }
        return true;
    };
    int64_t v = 0;
    if (key == "layout") {
        if (!o.newer)
            Fail(line, "'layout' is a field of the newer layout");
        else if (count(1))
            Int(line, t[1], 0, UINT32_MAX, "layout version", o.layout);
    } else if (key == "flags") {
        if (count(1) && Int(line, t[1], 0, UINT64_MAX, "flags", v))
            o.flags = static_cast<uint64_t>(v);
        // In the older layout, every set bit must have a word. Flags 128 (bit 7) are refused,
        // since bit 7 is not listed.
        if (!o.newer)
            for (int bit = 0; bit < 64; ++bit)
                if (((o.flags >> bit) & 1) && !OlderSwitchOffsets().count(bit))
                    Fail(line, "bit " + std::to_string(bit) + " has no switch in the older layout");
    } else if (key == "scale" || key == "colour" || key == "switch56") {
        int64_t& field = key == "scale" ? o.scale : key == "colour" ? o.colour : o.switch56;
        // switch56 is 0 or 1; scale and colour take any 32-bit pattern.
        if (count(1))
            Int(line, t[1], key == "switch56" ? 0 : INT32_MIN, key == "switch56" ? 1 : UINT32_MAX, key.c_str(),
                field);
    } else if (key == "settings") {
        if (count(2)) {
            Int(line, t[1], INT32_MIN, UINT32_MAX, "setting", o.settingA);
            Int(line, t[2], INT32_MIN, UINT32_MAX, "setting", o.settingB);
        }
    } else if (key == "text") {
        if (count(1)) {
            o.hasText = true;
            o.text = t[1].text;
        }
    } else if (key == "constant") {
        if (count(2))
            o.constants.emplace_back(t[1].text, t[2].text);
    } else {
        Fail(line, "unknown options field '" + key + "'");
    }
}

void Builder::LayoutObjects(std::vector<uint8_t>& file, const std::function<uint32_t(const std::string&)>& name)
{
    // The header version decides which physics words each record gets.
    const int v = header_.version;
    Add32(file, static_cast<uint32_t>(objects_.size()));
    const size_t table = file.size();
    file.resize(file.size() + 4 * objects_.size(), 0);
    for (size_t i = 0; i < objects_.size(); ++i) {
        const GameObjectDef& o = objects_[i];
        if (o.empty)
            continue;
        Put32(file, table + 4 * i, static_cast<uint32_t>(file.size()));
        // Nine words: name offset, then the fields in this order.
        const int64_t words[] = {name(o.name), o.sprite, o.visible, o.managed, o.solid,
                                 o.depth,      o.persistent, o.parent, o.mask};
        for (int64_t w : words)
            Add32(file, static_cast<uint32_t>(w));
        auto f32 = [&](float x) {
            uint32_t bits;
            memcpy(&bits, &x, 4);
            Add32(file, bits);
        };
        // Version 6 adds the physics words and point count; version 9 adds three more before the
        // points.
        if (v >= 6) {
            Add32(file, static_cast<uint32_t>(o.usesPhysics));
            Add32(file, static_cast<uint32_t>(o.sensor));
            Add32(file, static_cast<uint32_t>(o.shape));
            f32(o.density);
            f32(o.restitution);
            Add32(file, static_cast<uint32_t>(o.group));
            f32(o.linear);
            f32(o.angular);
            Add32(file, static_cast<uint32_t>(o.points.size()));
            if (v >= 9) {
                f32(o.friction);
                Add32(file, static_cast<uint32_t>(o.awake));
                Add32(file, static_cast<uint32_t>(o.kinematic));
            }
            for (const auto& [x, y] : o.points) {
                f32(x);
                f32(y);
            }
        }
        // Event table: one offset per type up to the largest type used.
        int64_t types = 0;
        // One slot per type up to the largest one used: events of types 0 and 3 give 4 slots, with
        // empty lists for types 1 and 2.
        for (const ObjectEvent& e : o.events)
            types = std::max(types, e.type + 1);
        Add32(file, static_cast<uint32_t>(types));
        const size_t typeTable = file.size();
        file.resize(file.size() + 4 * size_t(types), 0);
        for (int64_t t = 0; t < types; ++t) {
            Put32(file, typeTable + 4 * size_t(t), static_cast<uint32_t>(file.size()));
            std::vector<const ObjectEvent*> list;
            for (const ObjectEvent& e : o.events)
                if (e.type == t)
                    list.push_back(&e);
            Add32(file, static_cast<uint32_t>(list.size()));
            const size_t eventTable = file.size();
            file.resize(file.size() + 4 * list.size(), 0);
            for (size_t k = 0; k < list.size(); ++k) {
                // Event record: subtype, action count 1, then the action's offset.
                Put32(file, eventTable + 4 * k, static_cast<uint32_t>(file.size()));
                Add32(file, static_cast<uint32_t>(list[k]->subtype));
                Add32(file, 1);
                // The offset points just past its own word, where the action starts.
                Add32(file, static_cast<uint32_t>(file.size() + 4));
                // The action record: only the code index at byte 32 is read.
                file.resize(file.size() + 32, 0);
                // codeIndex_ holds every event's code, since Layout checked them all before
                // writing.
                Add32(file, static_cast<uint32_t>(codeIndex_[list[k]->code]));
            }
        }
    }
}

void Builder::LayoutOptions(std::vector<uint8_t>& file, const std::function<uint32_t(const std::string&)>& name)
{
    const GameOptionsDef& o = options_;
    // Both layouts are fixed-size blocks written at fixed byte positions, followed by one name
    // pair per constant.
    const size_t base = file.size();
    const uint32_t text = o.hasText ? name(o.text) : 0;
    if (o.newer) {
        file.resize(base + 64, 0);
        Put32(file, base, 0x80000000u);
        Put32(file, base + 4, static_cast<uint32_t>(o.layout));
        Put32(file, base + 8, static_cast<uint32_t>(o.flags));
        Put32(file, base + 12, static_cast<uint32_t>(o.flags >> 32));
        Put32(file, base + 16, static_cast<uint32_t>(o.scale));
        Put32(file, base + 20, static_cast<uint32_t>(o.colour));
        Put32(file, base + 36, static_cast<uint32_t>(o.settingA));
        Put32(file, base + 40, static_cast<uint32_t>(o.settingB));
        Put32(file, base + 52, text);
        Put32(file, base + 56, static_cast<uint32_t>(o.switch56));
        Put32(file, base + 60, static_cast<uint32_t>(o.constants.size()));
    } else {
        file.resize(base + 144, 0);
        // The older layout turns each listed bit into its own 0 or 1 word.
        for (const auto& [bit, at] : OlderSwitchOffsets())
            Put32(file, base + at, static_cast<uint32_t>((o.flags >> bit) & 1));
        Put32(file, base + 20, static_cast<uint32_t>(o.scale));
        Put32(file, base + 32, static_cast<uint32_t>(o.colour));
        Put32(file, base + 56, static_cast<uint32_t>(o.settingA));
        Put32(file, base + 84, static_cast<uint32_t>(o.settingB));
        Put32(file, base + 104, text);
        Put32(file, base + 112, static_cast<uint32_t>(o.switch56));
        Put32(file, base + 140, static_cast<uint32_t>(o.constants.size()));
    }
    // Constants follow either block as name and value offsets, counted by the block's last word.
    for (const auto& [n, value] : o.constants) {
        Add32(file, name(n));
        Add32(file, name(value));
    }
}

bool Builder::Layout(std::vector<uint8_t>& file)
{
    // Above GAME_NEWER_CODE_VERSION, the newer forms are written: 20-byte code records, typed
    // variables, VARI counts and FUNC's locals table.
    const bool newer = header_.version > GAME_NEWER_CODE_VERSION;
    const size_t errorsBefore = errors_.size();
    // A field the version leaves out of the header would be lost silently.
    static const struct {
        const char* field;
        int version;
    } kGates[] = {{"major", 8}, {"window", 8}, {"display", 10}, {"features", 12}, {"port", 14}, {"speed", 14}};
    for (const auto& gate : kGates) {
        auto given = gated_.find(gate.field);
        if (given != gated_.end() && header_.version < gate.version)
            Fail(given->second, std::string("'") + gate.field + "' needs version " + std::to_string(gate.version) +
                                    " or above");
    }
    auto speed = gated_.find("speed");
    // From version 14 on, speed also needs a major above 1.
    if (speed != gated_.end() && header_.version >= 14 && header_.major <= 1)
        Fail(speed->second, "'speed' needs the layered format (major above 1)");

    // Resolve code owners and check what the older layout cannot hold.
    for (CodeEntry& e : code_) {
        if (!e.owner.empty()) {
            auto found = codeIndex_.find(e.owner);
            if (!newer)
                Fail(e.line, "shared bytecode needs a version above 14");
            else if (found == codeIndex_.end() || found->second >= static_cast<size_t>(&e - code_.data()) ||
                     !code_[found->second].owner.empty())
                Fail(e.line, "'" + e.owner + "' is not an earlier code entry with its own bytecode");
            else if (e.start > static_cast<int64_t>(code_[found->second].code.size()) || e.start % 4 != 0)
                Fail(e.line, "start offset " + std::to_string(e.start) + " is not an instruction of '" + e.owner + "'");
            else
                e.ownerIndex = static_cast<int>(found->second);
        } else if (e.start != 0) {
            Fail(e.line, "'at' needs 'in'");
        }
        if (!newer && (e.locals || e.args || e.flags || !e.localNames.empty()))
            Fail(e.line, "locals, args, flags and .local need a version above 14");
    }
    for (size_t i = 0; i < scripts_.size(); ++i)
        if (!scripts_[i].empty && scripts_[i].code != "-" && !codeIndex_.count(scripts_[i].code))
            Fail(scripts_[i].line, "no code entry '" + scripts_[i].code + "'");
    for (const auto& [line, name] : globals_)
        if (!codeIndex_.count(name))
            Fail(line, "no code entry '" + name + "'");
    for (const auto& [line, name] : gameEnd_)
        if (!codeIndex_.count(name))
            Fail(line, "no code entry '" + name + "'");
    for (const GameObjectDef& o : objects_) {
        if ((o.hasPhysics || !o.points.empty()) && header_.version < 6)
            Fail(o.physicsLine, "an object's physics block needs version 6 or above");
        if (o.hasPhysics9 && header_.version < 9)
            Fail(o.physicsLine, "'physics9' needs version 9 or above");
        for (const ObjectEvent& e : o.events)
            if (!codeIndex_.count(e.code))
                Fail(e.line, "no code entry '" + e.code + "'");
    }
    for (const GameRoomDef& r : rooms_) {
        std::vector<std::pair<int, std::string>> roomErrors;
        GameRoom_Check(r, header_.version, [&](const std::string& c) { return codeIndex_.count(c) > 0; },
                       roomErrors);
        for (const auto& [line, message] : roomErrors)
            Fail(line, message);
    }
    if (vari_ && !newer)
        Fail(variLine_, "'vari' counts need a version above 14");
    if (typedVariableLine_ && !newer)
        Fail(typedVariableLine_, "a variable's instance type and id need a version above 14");
    // All reference errors are reported together before any byte is written.
    if (errors_.size() != errorsBefore)
        return false;

    // The string table: the declared texts, push.s texts, then every name.
    for (const std::string& s : program_.strings)
        Str(s);
    if (header_.hasConfig)
        Str(header_.config);
    if (header_.hasName)
        Str(header_.name);
    if (header_.hasDisplay)
        Str(header_.display);
    for (const CodeEntry& e : code_) {
        Str(e.name);
        for (const auto& l : e.localNames)
            Str(l.second);
    }
    // Referenced variables and functions join the declared ones.
    for (const CodeEntry& e : code_) {
        // Undeclared referenced names join with the untyped defaults, in code order.
        for (const KasmSymbol& s : e.variables)
            if (variableIndex_.emplace(s.name, variables_.size()).second)
                variables_.push_back({s.name, -1, 0, {}});
        for (const KasmSymbol& s : e.functions)
            if (functionIndex_.emplace(s.name, functions_.size()).second)
                functions_.push_back(s.name);
    }
    for (const Variable& v : variables_)
        Str(v.name);
    for (const std::string& f : functions_)
        Str(f);
    for (const Script& s : scripts_)
        if (!s.empty)
            Str(s.name);
    for (const GameObjectDef& o : objects_)
        if (!o.empty)
            Str(o.name);
    for (const auto& [present, n] : features_)
        if (present)
            Str(n);
    for (const PathDef& pd : paths_)
        if (!pd.empty)
            Str(pd.name);
    // Later groups only add texts; their order matters only for the indices.
    GameRoom_Strings(rooms_, [&](const std::string& text) { Str(text); });
    if (hasOptions_) {
        if (options_.hasText)
            Str(options_.text);
        for (const auto& [n, value] : options_.constants) {
            Str(n);
            Str(value);
        }
    }
    for (const ExtPackage& pk : extensions_) {
        if (pk.empty)
            continue;
        if (pk.hasTag)
            Str(pk.tag);
        Str(pk.name);
        if (pk.hasVersion)
            Str(pk.version);
        if (pk.hasExtra)
            Str(pk.extra);
        for (const ExtFile& f : pk.files) {
            if (f.empty)
                continue;
            Str(f.name);
            if (f.hasFinal)
                Str(f.final);
            if (f.hasInit)
                Str(f.init);
            for (const ExtFunction& fn : f.functions) {
                Str(fn.name);
                if (fn.hasSymbol)
                    Str(fn.symbol);
            }
        }
        for (const ExtOption& o : pk.options)
            if (!o.empty) {
                Str(o.name);
                Str(o.base64);
            }
    }
    for (const Timeline& tl : timelines_)
        if (!tl.empty)
            Str(tl.name);
    for (const std::string& tag : tags_.names)
        Str(tag);
    for (const TagsBlock::Asset& a : tags_.assets)
        for (const std::string& tag : a.tags)
            Str(tag);
    GameSequence_Strings(sequences_, [&](const std::string& text) { Str(text); });
    GameCurve_Strings(curves_, [&](const std::string& text) { Str(text); });

    GameShaders_Strings(shaders_, [&](const std::string& text) { Str(text); });
    GameEffects_Strings(effectDefs_, [&](const std::string& text) { Str(text); });
    for (const GameTextureGroup& g : groups_) {
        Str(g.name);
        if (g.hasDir)
            Str(g.dir);
        if (g.hasExt)
            Str(g.ext);
    }
    for (const GameEmbeddedImage& e : embedded_)
        Str(e.name);
    for (const GameSpriteDef& sd : sprites_)
        if (!sd.empty)
            Str(sd.name);
    for (const GameBackgroundDef& bd : backgrounds_)
        if (!bd.empty)
            Str(bd.name);
    for (const GameFontDef& fd : fonts_)
        if (!fd.empty) {
            Str(fd.name);
            Str(fd.face);
        }
    GameAudio_Strings(audio_, [&](const std::string& text) { Str(text); });

    // Chunk positions: GEN8 and STRG first, so every name offset is known.
    file.assign(8, 0);
    memcpy(file.data(), "FORM", 4);
    // The GEN8 payload starts after the 8-byte FORM header and its own 8-byte chunk header, at 16.
    const size_t gen8 = file.size() + 8;
    const size_t gen8Size = GameHeader_PayloadSize(header_);
    const size_t strg = gen8 + gen8Size + 8;
    std::vector<uint32_t> textAt(strings_.size());
    // Texts follow the count and the offset table. Each record is a length word, the text and a 0
    // byte, padded to 4, and textAt points past the length word. Example, with the STRG payload at
    // S: "ab" and "" give records at S+12 (text at S+16, 8 bytes) and S+20 (text at S+24).
    size_t at = strg + 4 + 4 * strings_.size();
    for (size_t i = 0; i < strings_.size(); ++i) {
        textAt[i] = static_cast<uint32_t>(at + 4);
        at += (4 + strings_[i].size() + 1 + 3) & ~size_t(3);
    }
    // name gives the precomputed file offset of a text's characters.
    auto name = [&](const std::string& s) { return textAt[Str(s)]; };

    // Writes the tag and a size placeholder and returns the payload start; close patches the size
    // as the bytes written since then.
    auto chunk = [&](const char* tag) {
        file.insert(file.end(), tag, tag + 4);
        Add32(file, 0);
        return file.size();
    };
    auto close = [&](size_t payload) { Put32(file, payload - 4, static_cast<uint32_t>(file.size() - payload)); };

    // GEN8 is sized ahead by GameHeader_PayloadSize, so STRG lands where textAt assumed.
    size_t p = chunk(header_.tag.c_str());
    GameHeader_Write(header_, header_.hasConfig ? name(header_.config) : 0, header_.hasName ? name(header_.name) : 0,
                     header_.hasDisplay ? name(header_.display) : 0, file);
    close(p);

    p = chunk("STRG");
    Add32(file, static_cast<uint32_t>(strings_.size()));
    // The table points at each record's length word, 4 bytes before its text.
    for (size_t i = 0; i < strings_.size(); ++i)
        Add32(file, textAt[i] - 4);
    for (const std::string& s : strings_) {
        Add32(file, static_cast<uint32_t>(s.size()));
        file.insert(file.end(), s.begin(), s.end());
        // The 0 byte and padding match the step used for textAt, which the final check confirms.
        file.resize((file.size() + 1 + 3) & ~size_t(3), 0);
    }
    close(p);

    // Extension packages: records in the order the reader walks them.
    if (hasExtensions_) {
        p = chunk("EXTN");
        Add32(file, static_cast<uint32_t>(extensions_.size()));
        const size_t table = file.size();
        file.resize(file.size() + 4 * extensions_.size(), 0);
        // Optional texts that were not given are written as offset 0.
        auto opt = [&](bool has, const std::string& s) { return has ? name(s) : 0u; };
        for (size_t i = 0; i < extensions_.size(); ++i) {
            const ExtPackage& pk = extensions_[i];
            if (pk.empty)
                continue;
            Put32(file, table + 4 * i, static_cast<uint32_t>(file.size()));
            const size_t record = file.size();
            Add32(file, opt(pk.hasTag, pk.tag));
            Add32(file, name(pk.name));
            Add32(file, opt(pk.hasVersion, pk.version));
            Add32(file, opt(pk.hasExtra, pk.extra));
            // Placeholders at bytes 16 and 20 of the record, patched below with the offsets of the
            // file list and the option list.
            Add32(file, 0);
            Add32(file, 0);
            Put32(file, record + 16, static_cast<uint32_t>(file.size()));
            Add32(file, static_cast<uint32_t>(pk.files.size()));
            const size_t files = file.size();
            file.resize(file.size() + 4 * pk.files.size(), 0);
            for (size_t k = 0; k < pk.files.size(); ++k) {
                const ExtFile& f = pk.files[k];
                if (f.empty)
                    continue;
                Put32(file, files + 4 * k, static_cast<uint32_t>(file.size()));
                Add32(file, name(f.name));
                Add32(file, opt(f.hasFinal, f.final));
                Add32(file, opt(f.hasInit, f.init));
                Add32(file, static_cast<uint32_t>(f.kind));
                Add32(file, static_cast<uint32_t>(f.functions.size()));
                const size_t fns = file.size();
                file.resize(file.size() + 4 * f.functions.size(), 0);
                for (size_t j = 0; j < f.functions.size(); ++j) {
                    const ExtFunction& fn = f.functions[j];
                    Put32(file, fns + 4 * j, static_cast<uint32_t>(file.size()));
                    Add32(file, name(fn.name));
                    Add32(file, static_cast<uint32_t>(fn.id));
                    Add32(file, static_cast<uint32_t>(fn.kind));
                    Add32(file, static_cast<uint32_t>(fn.returns));
                    Add32(file, opt(fn.hasSymbol, fn.symbol));
                    Add32(file, static_cast<uint32_t>(fn.args.size()));
                    for (int64_t a : fn.args)
                        Add32(file, static_cast<uint32_t>(a));
                }
            }
            Put32(file, record + 20, static_cast<uint32_t>(file.size()));
            Add32(file, static_cast<uint32_t>(pk.options.size()));
            const size_t options = file.size();
            file.resize(file.size() + 4 * pk.options.size(), 0);
            for (size_t k = 0; k < pk.options.size(); ++k) {
                const ExtOption& o = pk.options[k];
                if (o.empty)
                    continue;
                Put32(file, options + 4 * k, static_cast<uint32_t>(file.size()));
                Add32(file, name(o.name));
                Add32(file, name(o.base64));
                Add32(file, static_cast<uint32_t>(o.kind));
            }
        }
        close(p);
    }

    // Scripts come before the code chunks: FUNC is linked in file order and
    // resolves script names through the script table.
    p = chunk("SCPT");
    Add32(file, static_cast<uint32_t>(scripts_.size()));
    size_t scriptTable = file.size();
    file.resize(file.size() + 4 * scripts_.size(), 0);
    for (size_t i = 0; i < scripts_.size(); ++i) {
        const Script& s = scripts_[i];
        if (s.empty)
            continue;
        Put32(file, scriptTable + 4 * i, static_cast<uint32_t>(file.size()));
        Add32(file, name(s.name));
        if (s.code == "-")
            Add32(file, 0xFFFFFFFFu);  // a script without code
        else
            Add32(file, static_cast<uint32_t>(codeIndex_[s.code]) | (s.constructor ? 0x80000000u : 0));
    }
    close(p);

    p = chunk("GLOB");
    Add32(file, static_cast<uint32_t>(globals_.size()));
    // GLOB lists code indices only.
    for (const auto& g : globals_)
        Add32(file, static_cast<uint32_t>(codeIndex_[g.second]));
    close(p);

    if (hasGameEnd_) {
        p = chunk("KLEN");
        Add32(file, static_cast<uint32_t>(gameEnd_.size()));
        for (const auto& g : gameEnd_)
            Add32(file, static_cast<uint32_t>(codeIndex_[g.second]));
        close(p);
    }
    if (hasFeatures_) {
        p = chunk("FEAT");
        Add32(file, static_cast<uint32_t>(features_.size()));
        for (const auto& [present, n] : features_)
            Add32(file, present ? name(n) : 0);
        close(p);
    }

    p = chunk("CODE");
    Add32(file, static_cast<uint32_t>(code_.size()));
    size_t table = file.size();
    file.resize(file.size() + 4 * code_.size(), 0);
    // Newer layout: all 20-byte records first, then each owned bytecode, then the records are
    // filled in, since they point forward at code.
    if (newer) {
        for (CodeEntry& e : code_) {
            e.fileOffset = static_cast<uint32_t>(file.size());
            file.resize(file.size() + 20, 0);
        }
        for (CodeEntry& e : code_) {
            if (e.ownerIndex >= 0)
                continue;
            e.codeOffset = static_cast<uint32_t>(file.size());
            file.insert(file.end(), e.code.begin(), e.code.end());
        }
        for (CodeEntry& e : code_) {
            const CodeEntry& own = e.ownerIndex >= 0 ? code_[static_cast<size_t>(e.ownerIndex)] : e;
            size_t r = e.fileOffset;
            Put32(file, r, name(e.name));
            Put32(file, r + 4, static_cast<uint32_t>(own.code.size()));
            // Locals take the low 16 bits; args and flags << 13 take the high 16. Locals 3, args
            // 2, flags 1 give 0x20020003.
            Put32(file, r + 8, static_cast<uint32_t>(e.locals) | (static_cast<uint32_t>(e.args | (e.flags << 13)) << 16));
            // The code's position relative to this word, not from the file start.
            Put32(file, r + 12, own.codeOffset - static_cast<uint32_t>(r + 12));
            Put32(file, r + 16, static_cast<uint32_t>(e.start));
            // A sharing entry takes its owner's position, so its codeOffset is the shared
            // bytecode.
            if (e.ownerIndex >= 0)
                e.codeOffset = own.codeOffset;
        }
    } else {
        for (CodeEntry& e : code_) {
            size_t at = 0;
            std::string why;
            // The older layout converts each entry's code in place; the first instruction it
            // cannot convert ends the build, reporting its byte.
            if (!GameCode_ToOld(e.code, at, why)) {
                Fail(e.line, "code entry '" + e.name + "' at byte " + std::to_string(at) + ": " + why);
                return false;
            }
        }
        // Older record: name, size, then the bytecode inline.
        for (CodeEntry& e : code_) {
            e.fileOffset = static_cast<uint32_t>(file.size());
            Add32(file, name(e.name));
            Add32(file, static_cast<uint32_t>(e.code.size()));
            e.codeOffset = static_cast<uint32_t>(file.size());
            file.insert(file.end(), e.code.begin(), e.code.end());
        }
    }
    for (size_t i = 0; i < code_.size(); ++i)
        Put32(file, table + 4 * i, code_[i].fileOffset);
    close(p);

    // The reference sites, file offsets of the instructions in code order.
    std::vector<std::vector<uint32_t>> calls(functions_.size());
    for (const CodeEntry& e : code_) {
        for (const KasmSymbol& s : e.variables) {
            Variable& v = variables_[variableIndex_[s.name]];
            for (int32_t off : s.offsets) {
                // The site is the instruction's file offset; the operand word that is chained is
                // at site + 4.
                uint32_t site = e.codeOffset + static_cast<uint32_t>(off);
                uint32_t w = Get32(file, site + 4);
                // Flag bits that lie inside the distance field would be overwritten by the chain,
                // so an operand that has them set is refused.
                uint32_t kept = newer ? VMREF_BIT27 : (VMREF_BIT27 | VMREF_ARRAY);
                if (w & kept) {
                    Fail(e.line, "variable '" + s.name + "' at byte " + std::to_string(off) +
                                     (newer ? ": bit27" : ": array and bit27") +
                                     " would be taken by the reference chain; write the id as $#n$");
                }
                v.sites.push_back(site);
            }
        }
        for (const KasmSymbol& s : e.functions)
            for (int32_t off : s.offsets)
                calls[functionIndex_[s.name]].push_back(e.codeOffset + static_cast<uint32_t>(off));
    }
    if (errors_.size() != errorsBefore)
        return false;

    // Variable chains: the distance to the next reference goes into the low
    // bits of each operand (28 signed bits, 29 in the older layout), the top
    // bits the loader keeps stay as assembled.
    const uint32_t distanceMask = newer ? 0x0FFFFFFFu : 0x1FFFFFFFu;
    // Distances must fit as signed values in the field, so the file may be at most half the mask.
    if (file.size() > distanceMask / 2) {
        Fail(0, "the code is too large for the reference chains' distances");
        return false;
    }
    p = chunk("VARI");
    if (newer) {
        // Without "vari", the third count is the largest locals count of any entry.
        int64_t most = variCounts_[2];
        if (!vari_) {
            most = 0;
            for (const CodeEntry& e : code_)
                most = std::max(most, e.locals);
        }
        Add32(file, static_cast<uint32_t>(variCounts_[0]));
        Add32(file, static_cast<uint32_t>(variCounts_[1]));
        Add32(file, static_cast<uint32_t>(most));
    }
    for (const Variable& v : variables_) {
        Add32(file, name(v.name));
        if (newer) {
            Add32(file, static_cast<uint32_t>(v.instance));
            Add32(file, static_cast<uint32_t>(v.id));
        }
        Add32(file, static_cast<uint32_t>(v.sites.size()));
        // The chain starts at the first site's instruction; 0 when there are none.
        Add32(file, v.sites.empty() ? 0 : v.sites[0]);
        for (size_t k = 0; k < v.sites.size(); ++k) {
            // Top bits are kept, and the distance to the next site fills the rest; the last site
            // gets 0. Sites 400 and 480 give the first operand 80.
            uint32_t w = Get32(file, v.sites[k] + 4) & ~distanceMask;
            if (k + 1 < v.sites.size())
                w |= (v.sites[k + 1] - v.sites[k]) & distanceMask;
            Put32(file, v.sites[k] + 4, w);
        }
    }
    close(p);

    // Function chains: each operand word holds the distance to the next
    // (newer: from operand word to operand word; older: from instruction to
    // instruction, which is the same number).
    p = chunk("FUNC");
    if (newer)
        Add32(file, static_cast<uint32_t>(functions_.size()));
    for (size_t i = 0; i < functions_.size(); ++i) {
        const std::vector<uint32_t>& sites = calls[i];
        Add32(file, name(functions_[i]));
        Add32(file, static_cast<uint32_t>(sites.size()));
        // Newer layout: the chain start points at the operand word (+4); older layout: at the
        // instruction.
        Add32(file, sites.empty() ? 0 : sites[0] + (newer ? 4 : 0));
        for (size_t k = 0; k < sites.size(); ++k)
            Put32(file, sites[k] + 4, k + 1 < sites.size() ? sites[k + 1] - sites[k] : 0);
    }
    if (newer) {
        // Per code entry: local count, entry name, then slot and name pairs.
        Add32(file, static_cast<uint32_t>(code_.size()));
        for (const CodeEntry& e : code_) {
            Add32(file, static_cast<uint32_t>(e.localNames.size()));
            Add32(file, name(e.name));
            for (const auto& [slot, local] : e.localNames) {
                Add32(file, slot);
                Add32(file, name(local));
            }
        }
    }
    close(p);

    if (hasOptions_) {
        p = chunk("OPTN");
        LayoutOptions(file, name);
        close(p);
    }
    if (!paths_.empty()) {
        p = chunk("PATH");
        LayoutPaths(file, name);
        close(p);
    }
    if (!objects_.empty()) {
        p = chunk("OBJT");
        LayoutObjects(file, name);
        close(p);
    }
    if (!rooms_.empty()) {
        p = chunk("ROOM");
        GameRoom_Layout(rooms_, header_.version, file, name,
                        [&](const std::string& c) { return static_cast<int32_t>(codeIndex_[c]); });
        close(p);
    }

    // Timelines: the entries, each followed by its moments' event records
    // (an object event record {subtype 0, one action, its offset} and the
    // 36-byte action whose word 8 is the code index).
    if (!timelines_.empty()) {
        p = chunk("TMLN");
        Add32(file, static_cast<uint32_t>(timelines_.size()));
        const size_t slots = file.size();
        file.resize(file.size() + 4 * timelines_.size(), 0);
        for (size_t i = 0; i < timelines_.size(); ++i) {
            const Timeline& tl = timelines_[i];
            if (tl.empty)
                continue;
            Put32(file, slots + 4 * i, static_cast<uint32_t>(file.size()));
            Add32(file, name(tl.name));
            Add32(file, static_cast<uint32_t>(tl.moments.size()));
            const size_t moments = file.size();
            // Each moment is 8 bytes: its step and an event record offset, left 0 for none.
            file.resize(file.size() + 8 * tl.moments.size(), 0);
            for (size_t k = 0; k < tl.moments.size(); ++k) {
                Put32(file, moments + 8 * k, static_cast<uint32_t>(tl.moments[k].first));
                if (tl.moments[k].second.empty())
                    continue;
                // The same event and action shape LayoutObjects writes: subtype 0, one action,
                // code index at byte 32 of the action.
                Put32(file, moments + 8 * k + 4, static_cast<uint32_t>(file.size()));
                Add32(file, 0);
                Add32(file, 1);
                Add32(file, static_cast<uint32_t>(file.size() + 4));
                file.resize(file.size() + 32, 0);
                Add32(file, static_cast<uint32_t>(codeIndex_[tl.moments[k].second]));
            }
        }
        close(p);
    }

    // Tags: the version, the name table, then the asset records, whose tags
    // point at the same texts.
    if (tags_.present) {
        p = chunk("TAGS");
        Add32(file, static_cast<uint32_t>(tags_.version));
        Add32(file, static_cast<uint32_t>(tags_.names.size()));
        for (const std::string& tag : tags_.names)
            Add32(file, name(tag));
        Add32(file, static_cast<uint32_t>(tags_.assets.size()));
        const size_t records = file.size();
        file.resize(file.size() + 4 * tags_.assets.size(), 0);
        for (size_t i = 0; i < tags_.assets.size(); ++i) {
            const TagsBlock::Asset& a = tags_.assets[i];
            Put32(file, records + 4 * i, static_cast<uint32_t>(file.size()));
            // Type in the top byte, index in the low 24 bits.
            Add32(file, static_cast<uint32_t>(a.type) << 24 | static_cast<uint32_t>(a.index));
            Add32(file, static_cast<uint32_t>(a.tags.size()));
            for (const std::string& tag : a.tags)
                Add32(file, name(tag));
        }
        close(p);
    }

    // ACRV just before SEQN, or after it on request (the loader takes both).
    auto curves = [&] {
        if (curves_.empty())
            return;
        p = chunk("ACRV");
        GameCurve_Layout(curves_, file, name);
        close(p);
    };
    if (!curvesAfterSequences_)
        curves();
    if (!sequences_.empty()) {
        p = chunk("SEQN");
        GameSequence_Layout(sequences_, file, name);
        // A sprite may carry one of these records as its own sequence.
        for (GameSpriteDef& sd : sprites_) {
            if (sd.sequenceOf < 0)
                continue;
            if (size_t(sd.sequenceOf) >= sequences_.size() || sequences_[size_t(sd.sequenceOf)].empty) {
                Fail(sd.line, "sprite '" + sd.name + "': no sequence " + std::to_string(sd.sequenceOf));
                continue;
            }
            uint32_t record = 0;
            // Reads the record offset from SEQN's payload as GameSequence_Layout wrote it and
            // stores it minus 4 as the sprite's sequence.
            memcpy(&record, file.data() + p + 8 + 4 * size_t(sd.sequenceOf), 4);
            sd.sequence = record - 4;
        }
        close(p);
    }
    if (!shaders_.empty()) {
        p = chunk("SHDR");
        GameShaders_Layout(shaders_, file, name);
        close(p);
    }
    if (!effectDefs_.empty()) {
        p = chunk("FEDS");
        GameEffects_Layout(effectDefs_, file, name);
        close(p);
    }
    if (curvesAfterSequences_)
        curves();

    // TGIN before TXTR (whose reader remaps the groups' pages), EMBI after
    // TPAG (its entries).
    auto nameOf = [](const std::string& s, void* user) {
        return (*static_cast<std::function<uint32_t(const std::string&)>*>(user))(s);
    };
    std::function<uint32_t(const std::string&)> nameFn = name;
    std::vector<uint32_t> entryAt;
    // The first call writes the groups alone; the second, after TPAG, writes the embedded images
    // using entryAt as GameTextures_Layout leaves it.
    GameTextures_LayoutGroups(groups_, {}, nameOf, &nameFn, entryAt, file);
    GameTextures_Layout(pages_, entries_, file, &entryAt);
    // Each embedded image must name an entry that exists.
    for (const GameEmbeddedImage& e : embedded_)
        if (e.entry >= int32_t(entries_.size()))
            Fail(e.line, "no entry " + std::to_string(e.entry));
    GameTextures_LayoutGroups({}, embedded_, nameOf, &nameFn, entryAt, file);

    // SPRT after TPAG: frames name its entries.
    if (!sprites_.empty()) {
        p = chunk("SPRT");
        std::string why;
        struct PageSource {
            const std::vector<GameTexturePage>* pages;
            const std::vector<GameTextureEntry>* entries;
        } source{&pages_, &entries_};
        auto pixels = [](int32_t entry, void* user) {
            const auto* src = static_cast<const PageSource*>(user);
            return GameTextures_EntryPixels(*src->pages, *src->entries, entry);
        };
        // The flag passed to the sprite writer is version 8 or above with major above 1; pixels
        // gives the writer an entry's pixels.
        if (!GameSprites_Layout(sprites_, header_.version >= 8 && header_.major > 1, nameOf, &nameFn, entryAt,
                                pixels, &source, p, file, why))
            Fail(sprites_.front().line, why);
        close(p);
    }
    // BGND and FONT after TPAG: their images are its entries.
    if (!backgrounds_.empty()) {
        p = chunk("BGND");
        std::string why;
        if (!GameBackgrounds_Layout(backgrounds_, nameOf, &nameFn, entryAt, p, file, why))
            Fail(backgrounds_.front().line, why);
        close(p);
    }
    if (!fonts_.empty()) {
        p = chunk("FONT");
        std::string why;
        if (!GameFonts_Layout(fonts_, int(header_.version), nameOf, &nameFn, entryAt, p, file, why))
            Fail(fonts_.front().line, why);
        close(p);
    }
    // Appends SOND, AGRP and AUDO, each only when it has entries.
    GameAudio_Layout(audio_, file, name, chunk, close);

    // Raw chunks come last: the dump refuses a known chunk after one.
    for (const GameRawChunk& c : raw_) {
        p = chunk(c.tag.c_str());
        file.insert(file.end(), c.bytes.begin(), c.bytes.end());
        close(p);
    }

    // STRG was sized before it was written; the records must land where the
    // names point.
    for (size_t i = 0; i < strings_.size(); ++i)
        if (Get32(file, strg + 4 + 4 * i) + 4 != textAt[i])
            Fail(0, "internal: string table layout");
    // The FORM size covers everything after its 8-byte header.
    Put32(file, 4, static_cast<uint32_t>(file.size() - 8));
    return errors_.size() == errorsBefore;
}

// The debug companion: DBGI with one line-table record per code entry that
// has one, SCPT with one cell per code entry that has a source, each cell
// holding the offset of the text (0 ended, padded to 4 bytes).
bool Builder::LayoutCompanion(std::vector<uint8_t>& out)
{
    // An empty result means no companion; main writes none then.
    out.clear();
    bool marks = false;
    for (const CodeEntry& e : code_)
        marks = marks || !e.lineMarks.empty();
    if (debug_.empty() && !marks && instanceNames_.empty())
        return true;
    const size_t errorsBefore = errors_.size();
    // Every "source" or "lines" must name an existing code entry.
    for (const auto& [name, d] : debug_)
        if (!codeIndex_.count(name))
            Fail(d.sourceLine != 0 ? d.sourceLine : d.linesLine, "no code entry '" + name + "'");

    const size_t n = code_.size();
    std::vector<std::vector<std::pair<int64_t, int64_t>>> tables(n);
    std::vector<bool> hasTable(n, false);
    std::vector<const std::string*> sources(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
        const CodeEntry& e = code_[i];
        auto found = debug_.find(e.name);
        const DebugEntry* d = found != debug_.end() ? &found->second : nullptr;
        if (d != nullptr && d->sourceLine != 0)
            sources[i] = &d->source;
        if (d != nullptr && d->linesLine != 0) {
            tables[i] = d->lines;
            hasTable[i] = true;
        }
        if (!e.lineMarks.empty()) {
            if (hasTable[i]) {
                Fail(d->linesLine, "line table of '" + e.name + "' given by both 'lines' and '.line'");
                continue;
            }
            if (sources[i] == nullptr) {
                Fail(e.lineMarks[0].textLine, "'.line' in '" + e.name + "' needs a source for it");
                continue;
            }
            // Code-point positions where the source's lines start.
            std::vector<int64_t> starts{0};
            int64_t k = 0;
            // Counts code points by skipping UTF-8 continuation bytes: "é\nx" gives line starts
            // {0, 2}.
            for (unsigned char c : *sources[i]) {
                if ((c & 0xC0) == 0x80)
                    continue;
                if (c == '\n')
                    starts.push_back(k + 1);
                ++k;
            }
            hasTable[i] = true;
            for (const CodeEntry::LineMark& m : e.lineMarks) {
                // Line numbers are 1-based and must be within the source: in a 3-line source, 4
                // fails.
                if (m.number > static_cast<int64_t>(starts.size()))
                    Fail(m.textLine, "source of '" + e.name + "' has " + std::to_string(starts.size()) +
                                         " lines, not " + std::to_string(m.number));
                else
                    tables[i].emplace_back(m.offset, starts[static_cast<size_t>(m.number - 1)]);
            }
        }
        // Tables must ascend by offset, whether given by "lines" or built from ".line" marks.
        for (size_t k = 1; k < tables[i].size(); ++k) {
            if (tables[i][k].first < tables[i][k - 1].first) {
                Fail(d != nullptr && d->linesLine != 0 ? d->linesLine : e.line,
                     "line table of '" + e.name + "' is not in ascending offset order");
                break;
            }
        }
    }
    if (errors_.size() != errorsBefore)
        return false;

    out.assign(8, 0);
    memcpy(out.data(), "FORM", 4);
    auto chunk = [&](const char* tag) {
        out.insert(out.end(), tag, tag + 4);
        Add32(out, 0);
        return out.size();
    };
    auto close = [&](size_t payload) { Put32(out, payload - 4, static_cast<uint32_t>(out.size() - payload)); };

    // DBGI: the entry count, then per entry its record index or 0xFFFFFFFF, the record count,
    // record offsets, and each record as a word count (two per pair) followed by the pairs.
    size_t p = chunk("DBGI");
    Add32(out, static_cast<uint32_t>(n));
    uint32_t records = 0;
    for (size_t i = 0; i < n; ++i)
        Add32(out, hasTable[i] ? records++ : 0xFFFFFFFFu);
    Add32(out, records);
    size_t table = out.size();
    out.resize(out.size() + 4 * size_t(records), 0);
    for (size_t i = 0, r = 0; i < n; ++i) {
        if (!hasTable[i])
            continue;
        Put32(out, table + 4 * r++, static_cast<uint32_t>(out.size()));
        Add32(out, static_cast<uint32_t>(tables[i].size() * 2));
        for (const auto& [offset, position] : tables[i]) {
            Add32(out, static_cast<uint32_t>(offset));
            Add32(out, static_cast<uint32_t>(position));
        }
    }
    close(p);

    // SCPT: all cells come first, then the texts, each 0-ended and padded to 4; a cell holds its
    // text's offset, and an entry without a source keeps slot 0.
    p = chunk("SCPT");
    Add32(out, static_cast<uint32_t>(n));
    table = out.size();
    out.resize(out.size() + 4 * n, 0);
    std::vector<size_t> cells(n, 0);
    for (size_t i = 0; i < n; ++i) {
        if (sources[i] == nullptr)
            continue;
        cells[i] = out.size();
        Put32(out, table + 4 * i, static_cast<uint32_t>(cells[i]));
        Add32(out, 0);
    }
    for (size_t i = 0; i < n; ++i) {
        if (sources[i] == nullptr)
            continue;
        Put32(out, cells[i], static_cast<uint32_t>(out.size()));
        out.insert(out.end(), sources[i]->begin(), sources[i]->end());
        out.resize((out.size() + 1 + 3) & ~size_t(3), 0);
    }
    close(p);
    if (!instanceNames_.empty()) {
        // INST: the count, then the names packed 0-ended, padded once at the end.
        p = chunk("INST");
        Add32(out, static_cast<uint32_t>(instanceNames_.size()));
        for (const std::string& name : instanceNames_)
            out.insert(out.end(), name.c_str(), name.c_str() + name.size() + 1);
        out.resize((out.size() + 3) & ~size_t(3), 0);
        close(p);
    }
    // Patches the FORM size after all chunks are written.
    Put32(out, 4, static_cast<uint32_t>(out.size() - 8));
    return true;
}

}  // namespace

bool GameBuilder_Build(const std::string& text, std::vector<uint8_t>& file, std::vector<GameBuilderError>& errors,
                       std::vector<uint8_t>* companion, const std::string& fileBase)
{
    // Outputs are cleared first and cleared again on failure, so a failed build returns no partial
    // file.
    errors.clear();
    file.clear();
    if (companion != nullptr)
        companion->clear();
    Builder builder(errors, fileBase);
    if (!builder.Run(text, file, companion)) {
        file.clear();
        if (companion != nullptr)
            companion->clear();
        // The stable sort orders errors by line while keeping same-line errors in the order they
        // were found.
        std::stable_sort(errors.begin(), errors.end(),
                         [](const GameBuilderError& a, const GameBuilderError& b) { return a.line < b.line; });
        return false;
    }
    return true;
}

bool GameBuilder_BuildGroupFiles(const std::string& text, GameGroupFiles& files, std::vector<GameBuilderError>& errors,
                                 const std::string& fileBase)
{
    files.clear();
    std::vector<uint8_t> file;
    // The full build runs first, so side files are produced only for a text that builds.
    if (!GameBuilder_Build(text, file, errors, nullptr, fileBase))
        return false;
    // A fresh builder parses the text again only to read its audio definition; its output file is
    // not used.
    Builder builder(errors, fileBase);
    builder.Run(text, file, nullptr);
    files = GameAudio_GroupFiles(builder.Audio());
    return true;
}

std::string GameBuilder_GroupFilePath(const std::string& gamePath, int32_t group)
{
    // Keeps the directory with its slash: "out/game.unx" and group 3 give "out/audiogroup3.dat"; a
    // name with no slash gives "audiogroup3.dat".
    const size_t slash = gamePath.rfind('/');
    return (slash == std::string::npos ? std::string() : gamePath.substr(0, slash + 1)) + "audiogroup" +
           std::to_string(group) + ".dat";
}

std::string GameBuilder_CompanionPath(const std::string& gamePath)
{
    // Replaces the text from the last dot: "out/game.unx" gives "out/game.vxdebug"; a name with no
    // dot gets the suffix appended.
    const size_t dot = gamePath.rfind('.');
    return (dot == std::string::npos ? gamePath : gamePath.substr(0, dot)) + ".vxdebug";
}
