// The disassembler: instruction words back to kasm text. Every line it writes
// is encoded again and compared with the words it came from; a word that no
// text gives back exactly is written as ".word".
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "Kasm.h"
#include "Kasm_Syntax.h"
#include "vm/VM_Instruction.h"

namespace {

using namespace kasm;

// Answers names the way the assembler would have numbered them.
class VerifyContext final : public EncodeContext {
public:
    // Builds lookups from the program's tables without adding to them, so a name or text that is
    // not in the tables gets -1.
    VerifyContext(const KasmProgram& program, const KasmHooks* hooks) : hooks_(hooks)
    {
        for (size_t i = 0; i < program.strings.size(); ++i)
            strings_.emplace(program.strings[i], static_cast<int32_t>(i));
        for (size_t i = 0; i < program.debugStrings.size(); ++i)
            debugStrings_.emplace(program.debugStrings[i], static_cast<int32_t>(i));
        for (size_t i = 0; i < program.variables.size(); ++i)
            variables_.emplace(program.variables[i].name, static_cast<int32_t>(i));
        for (size_t i = 0; i < program.functions.size(); ++i)
            functions_.emplace(program.functions[i].name, static_cast<int32_t>(i));
    }

    int32_t StringIndex(const std::string& text, bool debug) override
    {
        return Find(debug ? debugStrings_ : strings_, text);
    }
    // The hook is asked first, in the same order the assembler uses, so a hook id gives the same
    // word both ways.
    int32_t VariableValue(const std::string& name) override
    {
        int32_t id = hooks_ && hooks_->variableId ? hooks_->variableId(name.c_str()) : -1;
        return id >= 0 ? id : Find(variables_, name);
    }
    int32_t FunctionValue(const std::string& name) override
    {
        int32_t index = hooks_ && hooks_->functionIndex ? hooks_->functionIndex(name.c_str()) : -1;
        return index >= 0 ? index : Find(functions_, name);
    }

private:
    // emplace keeps the first index of a text that the table holds twice.
    static int32_t Find(const std::map<std::string, int32_t>& index, const std::string& key)
    {
        auto found = index.find(key);
        return found == index.end() ? -1 : found->second;
    }

    const KasmHooks* hooks_;
    std::map<std::string, int32_t> strings_, debugStrings_, variables_, functions_;
};

// One decoded instruction: its byte offset and its words, which include the operand words that
// follow the first.
struct Instruction {
    int32_t offset;
    std::vector<uint32_t> words;
    bool cut;  // operand runs past the end of the code
};

// Indexed by the comparison kind; kind 0 has no name, so it is written as the number "0".
const char* const kCompareNames[16] = {nullptr, "lt",     "le",  "eq",      "ne",      "ge",
                                       "gt",    "jslt",   "jsgt", "jsle",   "jsge",    "in",
                                       "looseeq", "loosene", "stricteq", "strictne"};

// Returns the name for the seven named selectors and null for any other value, which callers then
// write as a number.
const char* InstanceName(int32_t v)
{
    switch (v) {
    case VMINST_SELF: return "self";
    case VMINST_OTHER: return "other";
    case VMINST_ALL: return "all";
    case VMINST_NOONE: return "noone";
    case VMINST_GLOBAL: return "global";
    case VMINST_BUILTIN: return "builtin";
    case VMINST_LOCAL: return "local";
    default: return nullptr;
    }
}

std::string LabelName(int32_t offset) { return "L" + std::to_string(offset); }

// True for instructions that carry a branch target. popenv breakout carries none, so it is never
// given a label.
bool IsBranchOpcode(uint32_t w)
{
    switch (VMI_Opcode(w)) {
    case VMOP_B:
    case VMOP_BT:
    case VMOP_BF:
    case VMOP_PUSHENV: return true;
    case VMOP_POPENV: return (w & 0x00FF0000u) != VMI_POPENV_BREAKOUT;
    default: return false;
    }
}

// Turns words into text in several passes: it splits them into instructions, names the branch
// targets, decodes each instruction and re-encodes it to check it, and then writes the lines with
// their labels.
class Disassembler {
public:
    Disassembler(const KasmProgram& program, const KasmHooks* hooks)
        : program_(program), hooks_(hooks), verify_(program, hooks)
    {
        // Maps the byte offset of each reference site to its name. If two symbols list the same
        // offset, emplace keeps the first one.
        for (const KasmSymbol& s : program.variables)
            for (int32_t at : s.offsets)
                variableAt_.emplace(at, s.name);
        for (const KasmSymbol& s : program.functions)
            for (int32_t at : s.offsets)
                functionAt_.emplace(at, s.name);
    }

    std::string Run(const std::vector<uint32_t>& words)
    {
        const int32_t size = static_cast<int32_t>(words.size() * 4);
        std::vector<Instruction> code;
        std::set<int32_t> starts;
        for (size_t i = 0; i < words.size();) {
            uint32_t w = words[i];
            // An instruction is one word plus the words of its operand, whose size in bytes comes
            // from its first type. An 8-byte operand, such as a double's two words, gives a count
            // of 3.
            size_t count = 1 + (VMI_HasOperand(w) ? g_VMOperandSize[VMI_Type1(w)] / 4 : 0);
            Instruction inst{static_cast<int32_t>(i * 4), {}, false};
            // An operand that runs past the end keeps only the words that exist; the instruction
            // is marked cut and is written as ".word".
            if (i + count > words.size()) {
                inst.cut = true;
                count = words.size() - i;
            }
            inst.words.assign(words.begin() + static_cast<std::ptrdiff_t>(i),
                              words.begin() + static_cast<std::ptrdiff_t>(i + count));
            starts.insert(inst.offset);
            code.push_back(std::move(inst));
            i += count;
        }
        // The program's own labels keep their names and are always written;
        // other branch targets get "L<offset>" names.
        for (const auto& [name, offset] : program_.labels) {
            // A program label is kept only if it is at an instruction start or at the end of the
            // code, has a valid name, and is the first label with that name. A label that falls
            // inside a multi-word instruction is dropped.
            if ((offset == size || starts.count(offset)) && IsLabelName(name) && labels_.emplace(name, offset).second) {
                namesAt_[offset].push_back(name);
                defined_.insert(name);
            }
        }
        for (const Instruction& inst : code) {
            if (inst.cut || !IsBranchOpcode(inst.words[0]))
                continue;
            int32_t target = VMI_BranchTarget(inst.offset, inst.words[0]);
            // A target that is out of range or falls inside an instruction gets no name, so Target
            // writes a word offset; a target that already has a name reuses it.
            if ((target != size && !starts.count(target)) || namesAt_.count(target))
                continue;
            std::string name = LabelName(target);
            // Underscores are appended until the name is free. For example, if a program label
            // "L8" is at another offset, the name made for offset 8 becomes "L8_".
            while (labels_.count(name))
                name += "_";
            labels_.emplace(name, target);
            namesAt_[target].push_back(name);
        }

        // Labels are written only where a line that stays text uses them.
        std::vector<std::string> lines;
        std::set<std::string> used;
        for (const Instruction& inst : code) {
            std::string line, label;
            if (!inst.cut) {
                // The text with names is tried first. If it does not give back the same words, the
                // text with numeric ids is tried, and if neither does, the line is emptied.
                line = Decode(inst, true);
                if (!Verify(inst, line, label)) {
                    line = Decode(inst, false);
                    if (!Verify(inst, line, label))
                        line.clear();
                }
            }
            if (line.empty()) {
                line = ".word";
                for (uint32_t w : inst.words) {
                    char hex[16];
                    snprintf(hex, sizeof hex, " 0x%08x", w);
                    line += hex;
                }
            } else if (!label.empty()) {
                // Only lines that stay text count as label uses. A ".word" line has its target
                // fixed in its words.
                used.insert(label);
            }
            lines.push_back(std::move(line));
        }
        std::string text;
        // The program's own labels are always written; made-up names are written only where a line
        // kept as text used them.
        auto labelLines = [&](int32_t offset) {
            auto names = namesAt_.find(offset);
            if (names == namesAt_.end())
                return;
            for (const std::string& name : names->second)
                if (defined_.count(name) || used.count(name))
                    text += name + ":\n";
        };
        for (size_t i = 0; i < code.size(); ++i) {
            labelLines(code[i].offset);
            text += "    " + lines[i] + "\n";
        }
        // Labels at the end offset follow the last instruction.
        labelLines(size);
        return text;
    }

private:
    // Re-tokenizes and encodes the line with verify_, resolving any label against labels_ at this
    // instruction's offset. The line is accepted only when the words are exactly equal.
    bool Verify(const Instruction& inst, const std::string& line, std::string& label)
    {
        label.clear();
        if (line.empty())
            return false;
        std::vector<Token> tokens;
        std::string error;
        Encoded encoded;
        if (!Tokenize(line, tokens, error) || !EncodeInstruction(tokens, verify_, encoded, error))
            return false;
        if (!encoded.label.empty()) {
            auto found = labels_.find(encoded.label);
            if (found == labels_.end() || !ApplyLabel(encoded, inst.offset, found->second, error))
                return false;
            label = encoded.label;
        }
        return encoded.words == inst.words;
    }

    // Uses the first name at the target, else the signed word offset the instruction holds.
    std::string Target(const Instruction& inst)
    {
        uint32_t w = inst.words[0];
        auto names = namesAt_.find(VMI_BranchTarget(inst.offset, w));
        if (names != namesAt_.end())
            return names->second.front();
        return std::to_string(VMI_BranchWords(w));
    }

    std::string Variable(const Instruction& inst, bool names)
    {
        uint32_t w = inst.words[0];
        uint32_t ref = inst.words[1];
        std::string text;
        // When the instance is immediate, it comes from the instruction's immediate field. With
        // the instance-id bit set, 100000 is added, so an immediate of 3 is written as "100003".
        if (ref & VMREF_IMM_INSTANCE) {
            int32_t v = VMI_Immediate(w);
            const char* name = InstanceName(v);
            if (ref & VMREF_INSTANCE_ID)
                text = std::to_string(v + 100000);
            else
                text = name ? name : std::to_string(v);
        } else {
            text = (ref & VMREF_INSTANCE_ID) ? "stack+100000" : "stack";
        }
        // The name comes first from a recorded reference site, then from the hook, and otherwise
        // it is written as "#id", which encodes the id as it stands.
        uint32_t id = ref & VMREF_ID_MASK;
        std::string name;
        if (names) {
            auto site = variableAt_.find(inst.offset);
            if (site != variableAt_.end())
                name = site->second;
            else if (hooks_ && hooks_->variableName && hooks_->variableName(static_cast<int32_t>(id)))
                name = hooks_->variableName(static_cast<int32_t>(id));
        }
        if (name.empty())
            name = "#" + std::to_string(id);
        text += " $" + name + "$";
        // "[]" is written when the no-index bit is clear.
        if (!(ref & VMREF_NO_INDEX))
            text += "[]";
        if (ref & VMREF_ARRAY)
            text += " array";
        if (ref & VMREF_BIT27)
            text += " bit27";
        return text;
    }

    std::string Function(const Instruction& inst, bool names)
    {
        int32_t index = static_cast<int32_t>(inst.words[1]);
        if (names) {
            auto site = functionAt_.find(inst.offset);
            if (site != functionAt_.end())
                return site->second;
            const char* name = hooks_ && hooks_->functionName ? hooks_->functionName(index) : nullptr;
            if (name)
                return name;
        }
        return std::to_string(index);
    }

    // An index past the table gives an empty string, which makes Decode return "" so that the
    // instruction becomes ".word".
    std::string String(uint32_t index, bool debug)
    {
        const std::vector<std::string>& table = debug ? program_.debugStrings : program_.strings;
        return index < table.size() ? QuoteString(table[index]) : std::string();
    }

    // The text the words would have been assembled from (checked by Verify).
    std::string Decode(const Instruction& inst, bool names)
    {
        const uint32_t w = inst.words[0];
        const uint32_t op = VMI_Opcode(w);
        const uint32_t t1 = VMI_Type1(w);
        const uint32_t t2 = VMI_Type2(w);
        const int32_t imm = VMI_Immediate(w);
        const Form* form = nullptr;
        // The first form with the opcode is used. For break, the named form whose immediate equals
        // the low 16 bits is used, and otherwise the plain form.
        for (const Form& f : Forms()) {
            if (f.opcode != op)
                continue;
            // break: the named form of its sub-operation, else the plain one.
            if (f.operand == OPK_BREAK_NAMED && f.immediate != (w & 0xFFFF))
                continue;
            // The plain break form covers only sub-operations below VMBRK_RESTOREAREF. A higher
            // value without a named form finds no form and is written as ".word".
            if (f.operand == OPK_BREAK && (w & 0xFFFF) >= VMBRK_RESTOREAREF)
                continue;
            form = &f;
            break;
        }
        if (!form)
            return "";
        std::string text = form->mnemonic;
        // The number of type suffixes the form takes, 0, 1 or 2, decides which of the two types
        // are written.
        if (form->suffixes >= 1)
            text += TypeSuffix(t1);
        if (form->suffixes >= 2)
            text += TypeSuffix(t2);

        // Empty operand texts are skipped, so no stray space is added.
        auto operand = [&](const std::string& s) {
            if (!s.empty())
                text += " " + s;
        };
        switch (form->operand) {
        case OPK_NONE:
        case OPK_BREAK_NAMED: break;
        case OPK_PUSH:
            switch (t1) {
            case VMT_DOUBLE: {
                // The low word comes first.
                uint64_t bits = inst.words[1] | (static_cast<uint64_t>(inst.words[2]) << 32);
                double d;
                memcpy(&d, &bits, sizeof d);
                operand(FormatDouble(d));
                break;
            }
            case VMT_FLOAT: {
                float f;
                memcpy(&f, &inst.words[1], sizeof f);
                operand(FormatFloat(f));
                break;
            }
            case VMT_INT: operand(std::to_string(static_cast<int32_t>(inst.words[1]))); break;
            case VMT_LONG:
                operand(std::to_string(
                    static_cast<int64_t>(inst.words[1] | (static_cast<uint64_t>(inst.words[2]) << 32))));
                break;
            // Only 1 is written as true. Any other nonzero value is written as false, does not
            // re-encode the same, and ends as ".word".
            case VMT_BOOL: operand(inst.words[1] == 1 ? "true" : "false"); break;
            case VMT_VAR: operand(Variable(inst, names)); break;
            case VMT_STRING:
            case VMT_DSTRING: {
                std::string s = String(inst.words[1], t1 == VMT_DSTRING);
                if (s.empty())
                    return "";
                operand(s);
                break;
            }
            case VMT_IMM: operand(std::to_string(imm)); break;
            default: return "";
            }
            break;
        case OPK_VARIABLE:
            // These forms need the reference word; without it, there is no text.
            if (inst.words.size() < 2)
                return "";
            operand(Variable(inst, names));
            break;
        case OPK_IMM16:
        case OPK_BREAK: operand(std::to_string(imm)); break;
        case OPK_INSTANCE: {
            const char* name = InstanceName(imm);
            operand(name ? name : std::to_string(imm));
            break;
        }
        case OPK_POP:
            // The immediate form holds two signed bytes, n in the low byte and m in the next. For
            // example, low bits 0x00FC give "-4 0".
            if (t1 == VMT_IMM)
                operand(std::to_string(static_cast<int8_t>(w & 0xFF)) + " " +
                        std::to_string(static_cast<int8_t>((w >> 8) & 0xFF)));
            else if (inst.words.size() >= 2)
                operand(Variable(inst, names));
            break;
        case OPK_DUP:
            // With bit 15 set, a is the low 11 bits and b is bits 11-14; without it, n is the low
            // 15 bits.
            if (w & 0x8000)
                operand("swap " + std::to_string(w & 0x7FF) + " " + std::to_string((w >> 11) & 0xF));
            else
                operand(std::to_string(w & 0x7FFF));
            break;
        case OPK_MODE:
            // Mode 0 is the default and is left unwritten.
            if (VMI_Kind(w))
                operand(std::to_string(VMI_Kind(w)));
            break;
        case OPK_COMPARE: {
            uint32_t kind = VMI_Kind(w);
            operand(kCompareNames[kind] ? kCompareNames[kind] : std::to_string(kind));
            break;
        }
        case OPK_BRANCH: operand(Target(inst)); break;
        case OPK_PUSHENV:
            operand(Target(inst));
            if (w & VMI_ENV_STRUCT_FLAG)
                operand("struct");
            break;
        case OPK_POPENV:
            operand((w & 0x00FF0000u) == VMI_POPENV_BREAKOUT ? "breakout" : Target(inst));
            break;
        case OPK_CALL:
            if (inst.words.size() < 2)
                return "";
            // The function comes first, then the argument count from the low 16 bits.
            operand(Function(inst, names) + " " + std::to_string(w & 0xFFFF));
            break;
        case OPK_CALLV: operand(std::to_string(w & 0xFFFF)); break;
        }
        return text;
    }

    const KasmProgram& program_;
    const KasmHooks* hooks_;
    VerifyContext verify_;
    std::map<int32_t, std::string> variableAt_, functionAt_;
    std::map<std::string, int32_t> labels_;                 // every label name and its offset
    std::map<int32_t, std::vector<std::string>> namesAt_;  // names by offset, the first used by branches
    std::set<std::string> defined_;                         // the program's own labels
};

}  // namespace

bool Kasm_Disassemble(const KasmProgram& program, std::string& text, std::string& error, const KasmHooks* hooks)
{
    text.clear();
    error.clear();
    // A length that is not a multiple of four is the only failure.
    if (program.code.size() % 4 != 0) {
        error = "code size " + std::to_string(program.code.size()) + " is not a whole number of words";
        return false;
    }
    // The words are read least significant byte first, matching PutWord.
    std::vector<uint32_t> words(program.code.size() / 4);
    for (size_t i = 0; i < words.size(); ++i) {
        const uint8_t* p = &program.code[i * 4];
        words[i] = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                   (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }
    Disassembler disassembler(program, hooks);
    text = disassembler.Run(words);
    return true;
}
