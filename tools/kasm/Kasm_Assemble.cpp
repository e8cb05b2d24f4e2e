// The assembler: text lines to instruction words, collecting the string
// table, the variable and function references, and the labels.
#include <algorithm>
#include <cstddef>
#include <map>

#include "Kasm.h"
#include "Kasm_Syntax.h"
#include "vm/VM_Instruction.h"

namespace {

using namespace kasm;

// Answers the encoder's lookups while assembling: a string gets its index in the kept string
// tables, appended when new, and a variable or function name gets a slot in the symbol tables,
// which are remade on each assembly.
class AssembleContext final : public EncodeContext {
public:
    AssembleContext(KasmProgram& program, const KasmHooks* hooks) : program_(program), hooks_(hooks)
    {
        // The maps are seeded from the tables already in the program, so a text assembled earlier
        // keeps its old index; if a table holds a text twice, emplace keeps the first index.
        for (size_t i = 0; i < program.strings.size(); ++i)
            strings_.emplace(program.strings[i], static_cast<int32_t>(i));
        for (size_t i = 0; i < program.debugStrings.size(); ++i)
            debugStrings_.emplace(program.debugStrings[i], static_cast<int32_t>(i));
    }

    // Returns the index a text already has, or appends it. For example, with strings {"a"}, a new
    // "b" goes to index 1 and a later "b" gets 1 again.
    int32_t StringIndex(const std::string& text, bool debug) override
    {
        auto& index = debug ? debugStrings_ : strings_;
        auto& table = debug ? program_.debugStrings : program_.strings;
        auto found = index.find(text);
        if (found != index.end())
            return found->second;
        int32_t n = static_cast<int32_t>(table.size());
        table.push_back(text);
        index.emplace(text, n);
        return n;
    }

    // The slot is always made, even when the hook supplies an id, so every name used appears in
    // program.variables; the hook's id is written only when it is 0 or more.
    int32_t VariableValue(const std::string& name) override
    {
        int32_t slot = Slot(variables_, program_.variables, name);
        int32_t id = hooks_ && hooks_->variableId ? hooks_->variableId(name.c_str()) : -1;
        return id >= 0 ? id : slot;
    }

    int32_t FunctionValue(const std::string& name) override
    {
        int32_t slot = Slot(functions_, program_.functions, name);
        int32_t index = hooks_ && hooks_->functionIndex ? hooks_->functionIndex(name.c_str()) : -1;
        return index >= 0 ? index : slot;
    }

    // Kind 1 records a variable site and kind 2 a function site; any other kind records nothing.
    // Slot finds the entry that VariableValue or FunctionValue already made for the name during
    // encoding.
    void AddSite(int kind, const std::string& name, int32_t offset)
    {
        if (kind == 1)
            program_.variables[Slot(variables_, program_.variables, name)].offsets.push_back(offset);
        else if (kind == 2)
            program_.functions[Slot(functions_, program_.functions, name)].offsets.push_back(offset);
    }

private:
    // Returns the name's table position, adding an entry with no offsets the first time the name
    // is seen.
    static int32_t Slot(std::map<std::string, int32_t>& index, std::vector<KasmSymbol>& table,
                        const std::string& name)
    {
        auto found = index.find(name);
        if (found != index.end())
            return found->second;
        int32_t n = static_cast<int32_t>(table.size());
        table.push_back({name, {}});
        index.emplace(name, n);
        return n;
    }

    KasmProgram& program_;
    const KasmHooks* hooks_;
    std::map<std::string, int32_t> strings_, debugStrings_, variables_, functions_;
};

// An instruction whose label operand may be defined later in the text, so it is resolved after
// every line has been read.
struct Fixup {
    int line;
    size_t wordIndex;  // of the instruction's first word in the output
    int32_t offset;    // of the instruction
    Encoded encoded;   // its words and the label they wait for
};

// Writes the word least significant byte first.
void PutWord(std::vector<uint8_t>& code, uint32_t w)
{
    code.push_back(static_cast<uint8_t>(w));
    code.push_back(static_cast<uint8_t>(w >> 8));
    code.push_back(static_cast<uint8_t>(w >> 16));
    code.push_back(static_cast<uint8_t>(w >> 24));
}

}  // namespace

bool Kasm_Assemble(const std::string& text, KasmProgram& program, std::vector<KasmError>& errors,
                   const KasmHooks* hooks)
{
    // The string tables are not cleared; they carry over from earlier assemblies.
    errors.clear();
    program.code.clear();
    program.variables.clear();
    program.functions.clear();
    program.labels.clear();
    AssembleContext context(program, hooks);
    std::vector<uint32_t> words;
    std::map<std::string, int32_t> labels;
    std::vector<Fixup> fixups;

    auto fail = [&](int line, const std::string& message) { errors.push_back({line, message}); };

    size_t start = 0;
    int lineNumber = 0;
    // Using <= lets a last line without a newline be read. The break below stops on the empty
    // piece after a final newline, so "a\n" gives one line, not two.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (end == text.size() && line.empty())
            break;

        std::vector<Token> tokens;
        std::string error;
        // A bad line is skipped and the loop goes on, so one call reports every error in the text.
        if (!Tokenize(line, tokens, error)) {
            fail(lineNumber, error);
            continue;
        }
        // Label definitions in front of the instruction.
        size_t first = 0;
        bool bad = false;
        // A label is an unquoted token longer than one character that ends in ':'. Several may
        // come before one instruction, and all of them get the same offset.
        while (first < tokens.size() && !tokens[first].quoted && tokens[first].text.size() > 1 &&
               tokens[first].text.back() == ':') {
            std::string name = tokens[first].text.substr(0, tokens[first].text.size() - 1);
            if (!IsLabelName(name)) {
                fail(lineNumber, "bad label name '" + name + "'");
                bad = true;
                break;
            }
            // The label's value is the byte offset of the next word, which is four times the
            // number of words so far; a second definition of the same name is an error.
            if (!labels.emplace(name, static_cast<int32_t>(words.size() * 4)).second) {
                fail(lineNumber, "label '" + name + "' defined twice");
                bad = true;
                break;
            }
            program.labels.emplace_back(name, static_cast<int32_t>(words.size() * 4));
            ++first;
        }
        if (bad)
            continue;
        tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(first));
        // The line held only labels, or nothing.
        if (tokens.empty())
            continue;

        if (!tokens[0].quoted && tokens[0].text == ".word") {
            if (tokens.size() == 1) {
                fail(lineNumber, "missing operand: word");
                continue;
            }
            std::vector<uint32_t> raw;
            for (size_t i = 1; i < tokens.size(); ++i) {
                int64_t v;
                // The range takes signed and unsigned forms alike, so -1 and 0xFFFFFFFF give the
                // same word. On any bad token, raw is emptied and none of the line's words are
                // written.
                if (tokens[i].quoted || !ParseInteger(tokens[i].text, INT32_MIN, UINT32_MAX, v)) {
                    fail(lineNumber, "bad word '" + tokens[i].text + "' (a 32-bit number)");
                    raw.clear();
                    break;
                }
                raw.push_back(static_cast<uint32_t>(v));
            }
            words.insert(words.end(), raw.begin(), raw.end());
            continue;
        }

        Encoded encoded;
        if (!EncodeInstruction(tokens, context, encoded, error)) {
            fail(lineNumber, error);
            continue;
        }
        int32_t offset = static_cast<int32_t>(words.size() * 4);
        // A reference site is the byte offset of the instruction's first word.
        if (encoded.refKind)
            context.AddSite(encoded.refKind, encoded.refName, offset);
        // The words still go out now, with the label's field unset, so the offsets of later
        // instructions are already right; the fixup keeps a copy of them so they can be rewritten.
        if (!encoded.label.empty())
            fixups.push_back({lineNumber, words.size(), offset, encoded});
        words.insert(words.end(), encoded.words.begin(), encoded.words.end());
    }

    for (const Fixup& f : fixups) {
        auto found = labels.find(f.encoded.label);
        if (found == labels.end()) {
            fail(f.line, "undefined label '" + f.encoded.label + "'");
            continue;
        }
        std::string error;
        Encoded encoded = f.encoded;
        // Even when ApplyLabel fails, the words are copied back and the error is recorded.
        if (!ApplyLabel(encoded, f.offset, found->second, error))
            fail(f.line, error);
        std::copy(encoded.words.begin(), encoded.words.end(), words.begin() + std::ptrdiff_t(f.wordIndex));
    }
    // Errors from labels are added after all first-pass errors; the stable sort puts them in line
    // order while keeping the order of errors within a line.
    if (!errors.empty()) {
        std::stable_sort(errors.begin(), errors.end(),
                         [](const KasmError& a, const KasmError& b) { return a.line < b.line; });
    }

    // The code is written even when there are errors, which is why it is incomplete on failure.
    program.code.reserve(words.size() * 4);
    for (uint32_t w : words)
        PutWord(program.code, w);
    return errors.empty();
}
