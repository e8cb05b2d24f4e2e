// Instruction forms, tokens, numbers and the encoder of one instruction line.
#include "Kasm_Syntax.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vm/VM_Instruction.h"

namespace kasm {

namespace {

// Turns one line of assembler text into instruction words. Tokenize splits the line into bare
// words and quoted texts. EncodeInstruction splits the mnemonic on dots, finds a Form from the
// table in Forms() with FindForm, reads the operands through an Operands cursor according to the
// form's operand kind, and packs them with VMI_Make. Variable, function and string names are
// resolved through the EncodeContext. A label used as a branch target or as a pushed constant is
// left as zero in the words and named in Encoded, so ApplyLabel can patch it once its offset is
// known; only the first error of a line is kept. FormatDouble, FormatFloat and QuoteString produce
// text that these parsers read back.
constexpr uint16_t T(uint32_t t) { return static_cast<uint16_t>(1u << t); }
// Bit sets of type numbers, one bit per type via T. Form masks and the pop checks test membership
// with T(type).
constexpr uint16_t NUMERIC = T(VMT_DOUBLE) | T(VMT_FLOAT) | T(VMT_INT) | T(VMT_LONG) | T(VMT_BOOL) |
                             T(VMT_VAR) | T(VMT_STRING);  // the item types 0-6
constexpr uint16_t PUSH_TYPES = NUMERIC | T(VMT_DSTRING) | T(VMT_IMM);
// What pop stores: the value types of the store, the delete marker, undefined.
constexpr uint16_t STORE_TYPES = T(VMT_DOUBLE) | T(VMT_INT) | T(VMT_LONG) | T(VMT_BOOL) | T(VMT_VAR) |
                                 T(VMT_STRING) | T(VMT_DELETE) | T(VMT_UNDEF);
constexpr uint16_t RET_TYPES = NUMERIC | T(VMT_IMM);

// Indexed by the comparison kind that set places at bits 8 and up of its immediate. Slot 0 has no
// name and can only be written as the number 0.
const char* const kCompareNames[16] = {nullptr, "lt",     "le",  "eq",      "ne",      "ge",
                                       "gt",    "jslt",   "jsgt", "jsle",   "jsge",    "in",
                                       "looseeq", "loosene", "stricteq", "strictne"};

struct InstanceName {
    const char* name;
    int32_t value;
};
// Instance keywords, tried before any numeric spelling wherever an instance operand is read.
const InstanceName kInstanceNames[] = {
    {"self", VMINST_SELF},   {"other", VMINST_OTHER},     {"all", VMINST_ALL},     {"noone", VMINST_NOONE},
    {"global", VMINST_GLOBAL}, {"builtin", VMINST_BUILTIN}, {"local", VMINST_LOCAL},
};

// Instance numbers outside the 16-bit immediate that the +100000 bit reaches.
constexpr int64_t INSTANCE_ID_BASE = 100000;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// A leading digit or sign marks a numeric operand. Label names cannot start that way, so this test
// chooses between the two readings.
bool IsNumberStart(const std::string& s)
{
    if (s.empty())
        return false;
    char c = s[0];
    return (c >= '0' && c <= '9') || c == '-' || c == '+';
}

enum NumberResult { NUM_OK, NUM_BAD, NUM_RANGE };

// Accepts an optional sign, an optional 0x/0X, then decimal or hex digits and nothing else; "",
// "-" and "0x" are NUM_BAD. min bounds negatives and maxPositive bounds positives separately, so a
// single range can accept both signed and unsigned spellings.
NumberResult ParseIntegerChecked(const std::string& text, int64_t min, uint64_t maxPositive, int64_t& value)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= text.size())
        return NUM_BAD;
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return NUM_BAD;
        // Overflow is remembered instead of returned at once, so a later non-digit still reports
        // NUM_BAD.
        if (magnitude > (UINT64_MAX - digit) / base)
            overflow = true;
        else
            magnitude = magnitude * base + digit;
    }
    if (overflow)
        return NUM_RANGE;
    if (negative) {
        // Largest magnitude a negative may have, computed as -(min+1)+1 so INT64_MIN does not
        // overflow. With min -32768 this gives 32768, so "-32768" passes and "-32769" fails. A
        // non-negative min gives 0, which leaves only "-0".
        uint64_t limit = min < 0 ? static_cast<uint64_t>(-(min + 1)) + 1 : 0;
        if (magnitude > limit)
            return NUM_RANGE;
        // Unsigned negation followed by the cast yields the two's-complement value, so magnitude
        // 32768 becomes -32768.
        value = static_cast<int64_t>(0 - magnitude);
        if (value < min)
            return NUM_RANGE;
        return NUM_OK;
    }
    if (magnitude > maxPositive)
        return NUM_RANGE;
    value = static_cast<int64_t>(magnitude);
    // Only a positive min can reject a positive value that lies below it.
    if (min > 0 && value < min)
        return NUM_RANGE;
    return NUM_OK;
}

// The operand parser of one line: reads tokens in turn and reports the
// first error.
class Operands {
public:
    // error is the caller's string, cleared by EncodeInstruction and written only through Fail.
    Operands(const std::vector<Token>& tokens, std::string& error) : tokens_(tokens), error_(error) {}

    size_t Left() const { return tokens_.size() - next_; }
    bool AtEnd() const { return next_ >= tokens_.size(); }
    const Token& Peek() const { return tokens_[next_]; }

    // Keeps only the first message, so an error raised by a helper is not replaced by a vaguer one
    // from a caller that sees the false return.
    bool Fail(const std::string& message)
    {
        if (error_.empty())
            error_ = message;
        return false;
    }

    bool Take(const Token*& token, const char* what)
    {
        if (AtEnd())
            return Fail(std::string("missing operand: ") + what);
        token = &tokens_[next_++];
        return true;
    }

    // Quoted texts are refused where a bare word is expected, even when their content would be a
    // valid word.
    bool Word(std::string& word, const char* what)
    {
        const Token* token;
        if (!Take(token, what))
            return false;
        if (token->quoted)
            return Fail(std::string("expected ") + what + ", not a quoted text");
        word = token->text;
        return true;
    }

    bool Integer(int64_t& value, int64_t min, uint64_t maxPositive, const char* what)
    {
        std::string word;
        if (!Word(word, what))
            return false;
        return IntegerOf(word, value, min, maxPositive, what);
    }

    bool IntegerOf(const std::string& word, int64_t& value, int64_t min, uint64_t maxPositive, const char* what)
    {
        switch (ParseIntegerChecked(word, min, maxPositive, value)) {
        case NUM_OK: return true;
        case NUM_BAD: return Fail(std::string("bad ") + what + " " + Quote(word));
        default: {
            char range[96];
            // For example, 40000 as an immediate gives "operand out of range: immediate 40000
            // (-32768 to 32767)".
            snprintf(range, sizeof range, " (%lld to %llu)", static_cast<long long>(min),
                     static_cast<unsigned long long>(maxPositive));
            return Fail(std::string("operand out of range: ") + what + " " + word + range);
        }
        }
    }

    bool End()
    {
        if (!AtEnd())
            return Fail("unexpected operand " + Quote(tokens_[next_].text));
        return true;
    }

private:
    const std::vector<Token>& tokens_;
    // Token 0 is the mnemonic, so operands start at index 1.
    size_t next_ = 1;
    std::string& error_;
};

// Keywords from kInstanceNames come first; anything else must be a number in the signed 16-bit
// range.
bool ParseInstance(Operands& ops, const std::string& word, int32_t& value)
{
    for (const InstanceName& n : kInstanceNames)
        if (word == n.name) {
            value = n.value;
            return true;
        }
    int64_t v;
    if (!ops.IntegerOf(word, v, INT16_MIN, INT16_MAX, "instance"))
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

// instance $name$[] [array] [bit27] -> the word's immediate and the
// reference word.
bool ParseVariable(Operands& ops, EncodeContext& context, Encoded& out, uint32_t& immediate, uint32_t& ref)
{
    std::string inst;
    if (!ops.Word(inst, "instance"))
        return false;
    // Starts with no index; a "[]" tail below clears this bit.
    ref = VMREF_NO_INDEX;
    immediate = 0;
    // "stack" leaves the immediate at 0 and VMREF_IMM_INSTANCE clear, so the immediate carries no
    // instance.
    if (inst == "stack") {
    } else if (inst == "stack+100000") {
        ref |= VMREF_INSTANCE_ID;
    } else if (IsNumberStart(inst)) {
        int64_t v;
        // Parsed with the widest range, so that the choice between the two encodings below is made
        // here rather than by the parser.
        if (ParseIntegerChecked(inst, INT64_MIN, INT64_MAX, v) == NUM_BAD)
            return ops.Fail("bad instance " + Quote(inst));
        ref |= VMREF_IMM_INSTANCE;
        if (v >= INT16_MIN && v <= INT16_MAX) {
            // A negative instance keeps its low 16 bits, so -1 becomes 0xFFFF.
            immediate = static_cast<uint32_t>(v) & 0xFFFF;
        } else if (v >= INSTANCE_ID_BASE + INT16_MIN && v <= INSTANCE_ID_BASE + INT16_MAX) {
            // A number near 100000 is stored as its difference from the base plus
            // VMREF_INSTANCE_ID: 100005 gives immediate 5, and 99999 gives 0xFFFF.
            immediate = static_cast<uint32_t>(v - INSTANCE_ID_BASE) & 0xFFFF;
            ref |= VMREF_INSTANCE_ID;
        } else {
            return ops.Fail("operand out of range: instance " + inst +
                            " (-32768 to 32767, or 67232 to 132767 as an instance id)");
        }
    } else {
        int32_t v;
        if (!ParseInstance(ops, inst, v))
            return false;
        ref |= VMREF_IMM_INSTANCE;
        immediate = static_cast<uint32_t>(v) & 0xFFFF;
    }

    std::string var;
    if (!ops.Word(var, "$name$"))
        return false;
    // close is the position of the second '$'. "$$" (close 1) and a name with no closing '$' are
    // both rejected.
    size_t close = var.size() > 1 ? var.find('$', 1) : std::string::npos;
    if (var[0] != '$' || close == std::string::npos || close == 1)
        return ops.Fail("expected a variable $name$, not " + Quote(var));
    std::string name = var.substr(1, close - 1);
    std::string tail = var.substr(close + 1);
    if (tail == "[]")
        ref &= ~VMREF_NO_INDEX;
    else if (!tail.empty())
        return ops.Fail("unexpected " + Quote(tail) + " after " + Quote(var.substr(0, close + 1)));

    uint32_t id;
    // "$#12$" names variable id 12 directly. Any other name is looked up in the context and
    // recorded in out with refKind 1.
    if (name[0] == '#') {
        int64_t v;
        if (!ops.IntegerOf(name.substr(1), v, 0, VMREF_ID_MASK, "variable id"))
            return false;
        id = static_cast<uint32_t>(v);
    } else {
        int32_t v = context.VariableValue(name);
        // A negative result means the context has no id. The id must also fit in VMREF_ID_MASK,
        // the part of ref it is ORed into.
        if (v < 0 || static_cast<uint32_t>(v) > VMREF_ID_MASK)
            return ops.Fail("no id for variable " + Quote(name));
        id = static_cast<uint32_t>(v);
        out.refKind = 1;
        out.refName = name;
    }
    ref |= id;

    // Trailing flags may come in any order, but each only once, so "array array" fails.
    uint32_t seen = 0;
    while (!ops.AtEnd()) {
        std::string flag;
        // A quoted flag makes Word fail and set its own message. flag stays empty, bit becomes 0,
        // and the Fail below keeps that first message.
        ops.Word(flag, "flag");
        uint32_t bit = flag == "array" ? VMREF_ARRAY : flag == "bit27" ? VMREF_BIT27 : 0;
        if (bit == 0 || (seen & bit))
            return ops.Fail("unexpected operand " + Quote(flag));
        seen |= bit;
        ref |= bit;
    }
    return true;
}

// A numeric target is an offset in words relative to the branch itself and is written now; "-3"
// becomes -12 bytes measured from 0. A label leaves the offset at 0 and is named in out.label for
// later patching.
bool ParseTarget(Operands& ops, Encoded& out, uint32_t& word)
{
    std::string target;
    if (!ops.Word(target, "branch target"))
        return false;
    if (IsNumberStart(target)) {
        int64_t words;
        if (!ops.IntegerOf(target, words, VMI_BRANCH_MIN, VMI_BRANCH_MAX, "branch offset"))
            return false;
        std::string error;
        // ApplyTarget measures distance in bytes, hence words * 4.
        if (!ApplyTarget(word, 0, static_cast<int32_t>(words * 4), error))
            return ops.Fail(error);
        return true;
    }
    if (!IsLabelName(target))
        return ops.Fail("bad branch target " + Quote(target));
    out.label = target;
    return true;
}

// The whole token must be consumed. Overflow to infinity (ERANGE with inf) is an error, but
// underflow to a tiny or zero value is accepted, as are nan and inf when spelled out.
bool ParseDouble(Operands& ops, double& d)
{
    std::string word;
    if (!ops.Word(word, "number"))
        return false;
    char* end = nullptr;
    errno = 0;
    d = strtod(word.c_str(), &end);
    if (end == word.c_str() || *end != '\0')
        return ops.Fail("bad number " + Quote(word));
    if (errno == ERANGE && std::isinf(d))
        return ops.Fail("operand out of range: " + word);
    return true;
}

// Same rules as ParseDouble at float precision, so "1e39" is out of range here even though it is a
// valid double.
bool ParseFloat(Operands& ops, float& f)
{
    std::string word;
    if (!ops.Word(word, "number"))
        return false;
    char* end = nullptr;
    errno = 0;
    f = strtof(word.c_str(), &end);
    if (end == word.c_str() || *end != '\0')
        return ops.Fail("bad number " + Quote(word));
    if (errno == ERANGE && std::isinf(f))
        return ops.Fail("operand out of range: " + word);
    return true;
}

// Requires a quoted token. Its decoded text must already be in the string table that the context
// picks with the debug flag, and the result is that table index.
bool ParseString(Operands& ops, EncodeContext& context, bool debug, uint32_t& index)
{
    const Token* token;
    if (!ops.Take(token, "\"text\""))
        return false;
    if (!token->quoted)
        return ops.Fail("expected a quoted text, not " + Quote(token->text));
    int32_t v = context.StringIndex(token->text, debug);
    if (v < 0)
        return ops.Fail("text " + QuoteString(token->text) + " is not in the string table");
    index = static_cast<uint32_t>(v);
    return true;
}

// Low 32 bits first, then the high 32, the same order as the int64 push.
void PushDouble(std::vector<uint32_t>& words, double d)
{
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    words.push_back(static_cast<uint32_t>(bits));
    words.push_back(static_cast<uint32_t>(bits >> 32));
}

// Tries the longest mnemonic first. With parts a, b, c it looks for forms named "a.b" with suffix
// c, and retries "a" with suffixes b, c only if no form has that name or its suffix count differs.
// The first name whose count matches decides the result; a disallowed type there is final and is
// not retried with a shorter name.
const Form* FindForm(const std::vector<std::string>& parts, std::vector<uint32_t>& types, std::string& error)
{
    std::string mismatch;
    bool known = false;
    // k is the number of parts joined into the mnemonic. Because size_t is unsigned, the loop
    // stops when k reaches 0.
    for (size_t k = parts.size() >= 2 ? 2 : 1; k >= 1; --k) {
        std::string name = parts[0];
        for (size_t i = 1; i < k; ++i)
            name += "." + parts[i];
        std::vector<const Form*> candidates;
        for (const Form& f : Forms())
            if (name == f.mnemonic)
                candidates.push_back(&f);
        if (candidates.empty())
            continue;
        known = true;
        size_t count = parts.size() - k;
        // The suffix count is read from the first candidate only.
        if (count != candidates[0]->suffixes) {
            // Keeps the mismatch message of the longest name tried, which is reported only if no
            // shorter name fits.
            if (mismatch.empty()) {
                static const char* const counts[] = {"no type suffix", "1 type suffix", "2 type suffixes"};
                mismatch = Quote(name) + " takes " + counts[candidates[0]->suffixes];
            }
            continue;
        }
        types.clear();
        for (size_t i = k; i < parts.size(); ++i) {
            int t = SuffixType(parts[i]);
            if (t < 0) {
                error = "unknown type suffix " + Quote("." + parts[i]);
                return nullptr;
            }
            types.push_back(static_cast<uint32_t>(t));
        }
        // Forms sharing a mnemonic, such as the two call forms, are told apart by the types each
        // one accepts.
        for (const Form* f : candidates) {
            if (count >= 1 && !(f->t1Mask & T(types[0])))
                continue;
            if (count >= 2 && !(f->t2Mask & T(types[1])))
                continue;
            return f;
        }
        std::string suffixes;
        for (size_t i = k; i < parts.size(); ++i)
            suffixes += "." + parts[i];
        error = "type suffixes " + Quote(suffixes) + " not allowed with " + Quote(name);
        return nullptr;
    }
    if (known)
        error = mismatch;
    else
        error = "unknown mnemonic " + Quote(parts[0]);
    return nullptr;
}

}  // namespace

// Built once, on the first call; the function-local static makes every later call return the same
// vector. Entries give, in order: mnemonic, opcode, suffix count, first and second type masks,
// operand kind and fixed immediate.
const std::vector<Form>& Forms()
{
    static const std::vector<Form> forms = [] {
        std::vector<Form> f = {
            {"push", VMOP_PUSH, 1, PUSH_TYPES, 0, OPK_PUSH, 0},
            {"pushv", VMOP_PUSHV, 1, T(VMT_VAR), 0, OPK_INSTANCE, 0},
            {"push.l", VMOP_PUSHLOC, 1, T(VMT_VAR), 0, OPK_VARIABLE, 0},
            {"push.g", VMOP_PUSHGLB, 1, T(VMT_VAR), 0, OPK_VARIABLE, 0},
            {"push.b", VMOP_PUSHBLTN, 1, T(VMT_VAR), 0, OPK_VARIABLE, 0},
            {"push.i", VMOP_PUSHI, 1, T(VMT_INT), 0, OPK_IMM16, 0},
            {"pop", VMOP_POP, 2, T(VMT_VAR) | T(VMT_INT) | T(VMT_IMM), STORE_TYPES | NUMERIC, OPK_POP, 0},
            {"popv", VMOP_POPV, 2, T(VMT_VAR) | T(VMT_INT), STORE_TYPES, OPK_INSTANCE, 0},
            {"dup", VMOP_DUP, 1, NUMERIC, 0, OPK_DUP, 0},
            {"conv", VMOP_CONV, 2, NUMERIC, NUMERIC, OPK_MODE, 0},
            {"mul", VMOP_MUL, 2, NUMERIC, NUMERIC, OPK_MODE, 0},
            {"div", VMOP_DIV, 2, NUMERIC, NUMERIC, OPK_MODE, 0},
            {"rem", VMOP_REM, 2, NUMERIC, NUMERIC, OPK_MODE, 0},
            {"mod", VMOP_MOD, 2, NUMERIC, NUMERIC, OPK_MODE, 0},
            {"add", VMOP_ADD, 2, NUMERIC, NUMERIC, OPK_MODE, 0},
            {"sub", VMOP_SUB, 2, NUMERIC, NUMERIC, OPK_MODE, 0},
            {"and", VMOP_AND, 2, NUMERIC, NUMERIC, OPK_MODE, 0},
            {"or", VMOP_OR, 2, NUMERIC, NUMERIC, OPK_MODE, 0},
            {"xor", VMOP_XOR, 2, NUMERIC, NUMERIC, OPK_MODE, 0},
            {"neg", VMOP_NEG, 2, NUMERIC, NUMERIC, OPK_MODE, 0},
            {"not", VMOP_NOT, 2, NUMERIC, NUMERIC, OPK_MODE, 0},
            {"shl", VMOP_SHL, 2, NUMERIC, NUMERIC, OPK_MODE, 0},
            {"shr", VMOP_SHR, 2, NUMERIC, NUMERIC, OPK_MODE, 0},
            {"set", VMOP_SET, 2, NUMERIC, NUMERIC, OPK_COMPARE, 0},
            {"b", VMOP_B, 0, 0, 0, OPK_BRANCH, 0},
            {"bt", VMOP_BT, 0, 0, 0, OPK_BRANCH, 0},
            {"bf", VMOP_BF, 0, 0, 0, OPK_BRANCH, 0},
            {"call", VMOP_CALL, 1, T(VMT_INT), 0, OPK_CALL, 0},
            {"call", VMOP_CALLV, 1, T(VMT_VAR), 0, OPK_CALLV, 0},
            {"pushenv", VMOP_PUSHENV, 0, 0, 0, OPK_PUSHENV, 0},
            {"popenv", VMOP_POPENV, 0, 0, 0, OPK_POPENV, 0},
            {"ret", VMOP_RET, 1, RET_TYPES, 0, OPK_NONE, 0},
            {"exit", VMOP_EXIT, 1, RET_TYPES, 0, OPK_NONE, 0},
            {"popz", VMOP_POPZ, 1, NUMERIC, 0, OPK_NONE, 0},
            {"break", VMOP_BREAK, 0, 0, 0, OPK_BREAK, 0},
        };
        // Adds one suffix-free form per named break sub-operation, from VMBRK_RESTOREAREF through
        // VMBRK_CHKINDEX, named by OpcodeName and carrying the sub-operation as its immediate.
        for (uint32_t sub = VMBRK_RESTOREAREF; sub <= VMBRK_CHKINDEX; ++sub)
            f.push_back({OpcodeName(VMOP_BREAK, sub), VMOP_BREAK, 0, 0, 0, OPK_BREAK_NAMED,
                         static_cast<uint16_t>(sub)});
        return f;
    }();
    return forms;
}

// Drops the first character of TypeSuffix's text. A type with an empty suffix yields nullptr and
// cannot be named.
const char* SuffixName(uint32_t type)
{
    const char* suffix = TypeSuffix(type);
    return suffix[0] ? suffix + 1 : nullptr;
}

// Linear search over type numbers 0 to 15, returning the first match or -1 for an unknown suffix.
int SuffixType(const std::string& name)
{
    for (uint32_t t = 0; t < 16; ++t) {
        const char* s = SuffixName(t);
        if (s && name == s)
            return static_cast<int>(t);
    }
    return -1;
}

// Whitespace separates tokens, and ';' outside quotes ends the line. A quoted token keeps its
// decoded text and is marked quoted. An unquoted token runs to the next whitespace or ';', so
// "a;b" yields only "a", and a '"' inside a word is kept as an ordinary character.
bool Tokenize(const std::string& line, std::vector<Token>& tokens, std::string& error)
{
    tokens.clear();
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c == ';')
            break;
        Token token;
        if (c == '"') {
            token.quoted = true;
            ++i;
            bool closed = false;
            while (i < n) {
                char q = line[i++];
                if (q == '"') {
                    closed = true;
                    break;
                }
                if (q != '\\') {
                    token.text += q;
                    continue;
                }
                // A backslash as the last character ends the scan with closed still false, which
                // is reported as unterminated.
                if (i >= n)
                    break;
                char e = line[i++];
                switch (e) {
                case '\\': token.text += '\\'; break;
                case '"': token.text += '"'; break;
                case 'n': token.text += '\n'; break;
                case 'r': token.text += '\r'; break;
                case 't': token.text += '\t'; break;
                // Puts a real NUL byte into the text.
                case '0': token.text += '\0'; break;
                case 'x': {
                    int value = 0;
                    // Exactly two hex digits are read: "\x4" followed by a quote fails, and a
                    // third digit is ordinary text.
                    for (int k = 0; k < 2; ++k) {
                        char h = i < n ? line[i] : '\0';
                        int digit = (h >= '0' && h <= '9')   ? h - '0'
                                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                             : -1;
                        if (digit < 0) {
                            error = "bad \\x escape in a quoted text (two hex digits expected)";
                            return false;
                        }
                        value = value * 16 + digit;
                        ++i;
                    }
                    token.text += static_cast<char>(value);
                    break;
                }
                default:
                    error = std::string("unknown escape \\") + e + " in a quoted text";
                    return false;
                }
            }
            if (!closed) {
                error = "unterminated quoted text";
                return false;
            }
        } else {
            while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n' &&
                   line[i] != ';')
                token.text += line[i++];
        }
        tokens.push_back(std::move(token));
    }
    return true;
}

// Same rules as ParseIntegerChecked, but does not tell bad syntax apart from out-of-range values.
bool ParseInteger(const std::string& text, int64_t min, uint64_t maxPositive, int64_t& value)
{
    return ParseIntegerChecked(text, min, maxPositive, value) == NUM_OK;
}

bool ApplyTarget(uint32_t& word, int32_t at, int32_t target, std::string& error)
{
    // distance is in bytes from the branch at `at` to `target` and must be a whole number of
    // words. At 8 with target 20 this gives 3; at 20 with target 8 it gives -3, stored in two's
    // complement within VMI_BRANCH_MASK. The other bits of word are kept.
    int64_t distance = static_cast<int64_t>(target) - at;
    int64_t words = distance / 4;
    if (distance % 4 != 0 || words < VMI_BRANCH_MIN || words > VMI_BRANCH_MAX) {
        error = "operand out of range: branch offset " + std::to_string(words) + " words (" +
                std::to_string(VMI_BRANCH_MIN) + " to " + std::to_string(VMI_BRANCH_MAX) + ")";
        return false;
    }
    // The offset stays below bit 23, so a popenv never reads as the
    // break-out form (which has bit 23 set).
    word = (word & ~VMI_BRANCH_MASK) | (static_cast<uint32_t>(words) & VMI_BRANCH_MASK);
    return true;
}

// Writes a resolved label offset into the shape EncodeInstruction left for it. labelConstant -1
// means a branch offset; a push type gets the offset as a value of that type; any other value goes
// into the 16-bit immediate.
bool ApplyLabel(Encoded& encoded, int32_t at, int32_t target, std::string& error)
{
    std::vector<uint32_t>& words = encoded.words;
    switch (encoded.labelConstant) {
    case -1: return ApplyTarget(words[0], at, target, error);
    case VMT_DOUBLE: {
        // Drops the placeholder words, keeps the instruction word, and appends the value's two
        // words.
        words.resize(1);
        PushDouble(words, double(target));
        return true;
    }
    case VMT_FLOAT: {
        const float f = float(target);
        memcpy(&words[1], &f, 4);
        return true;
    }
    case VMT_LONG:
        words[1] = uint32_t(target);
        // The high word of the 64-bit value is set to 0.
        words[2] = 0;
        return true;
    case VMT_INT: words[1] = uint32_t(target); return true;
    default:  // the 16-bit immediate of push.e and push.i
        // For example, an offset of 40000 is refused because it does not fit the signed 16-bit
        // immediate.
        if (target > INT16_MAX) {
            error = "operand out of range: label offset " + std::to_string(target) + " for a 16-bit immediate";
            return false;
        }
        // Keeps the upper 16 bits of the instruction word; the low half becomes the offset.
        words[0] = (words[0] & 0xFFFF0000u) | uint32_t(target);
        return true;
    }
}

namespace {

// A label in place of a pushed number: the number is written when the label
// is known (zero until then, in the operand's own size).
bool LabelConstant(Operands& ops, Encoded& out, int type)
{
    // Returns false without consuming anything unless the next token is an unquoted, label-shaped
    // word that does not start with a sign or digit.
    if (ops.AtEnd() || ops.Peek().quoted || IsNumberStart(ops.Peek().text) || !IsLabelName(ops.Peek().text))
        return false;
    // nan, inf and infinity are numbers of push.d and push.f.
    const char* text = ops.Peek().text.c_str();
    char* end = nullptr;
    strtod(text, &end);
    if (end != text && *end == '\0')
        return false;
    std::string name;
    // Peek was already checked to be unquoted, so Word succeeds here.
    ops.Word(name, "label");
    out.label = name;
    // Records the operand type that ApplyLabel will write once the label is known.
    out.labelConstant = type;
    return true;
}

} // namespace

bool EncodeInstruction(const std::vector<Token>& tokens, EncodeContext& context, Encoded& out, std::string& error)
{
    // Resets out and error so nothing from a previous line survives.
    out = Encoded();
    error.clear();
    if (tokens.empty() || tokens[0].quoted) {
        error = "expected a mnemonic";
        return false;
    }
    std::vector<std::string> parts;
    {
        const std::string& m = tokens[0].text;
        size_t start = 0;
        for (;;) {
            size_t dot = m.find('.', start);
            // Splits on every dot, so "a.b.c" gives a, b, c. A trailing or doubled dot produces an
            // empty part, which is rejected below.
            parts.push_back(m.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
        for (size_t i = 1; i < parts.size(); ++i)
            if (parts[i].empty()) {
                error = "empty type suffix in " + Quote(m);
                return false;
            }
    }
    std::vector<uint32_t> types;
    const Form* form = FindForm(parts, types, error);
    if (!form)
        return false;

    const uint32_t op = form->opcode;
    // A type the form does not take stays 0 in the word.
    uint32_t t1 = form->suffixes >= 1 ? types[0] : 0;
    uint32_t t2 = form->suffixes >= 2 ? types[1] : 0;
    Operands ops(tokens, error);
    std::vector<uint32_t>& words = out.words;
    // Appends the word that VMI_Make builds from the opcode, the chosen types and the given
    // immediate.
    auto make = [&](uint32_t immediate) { words.push_back(VMI_Make(op, t1, t2, immediate)); };

    switch (form->operand) {
    case OPK_NONE:
        make(0);
        break;

    case OPK_PUSH:
        // A label is accepted only for the push types whose numeric operand ApplyLabel can fill.
        if ((t1 == VMT_DOUBLE || t1 == VMT_FLOAT || t1 == VMT_INT || t1 == VMT_LONG || t1 == VMT_IMM) &&
            LabelConstant(ops, out, int(t1))) {
            make(0);
            // Placeholder operand words, zeroed, in the type's own size (g_VMOperandSize is in
            // bytes). An 8-byte operand therefore gives three words in all.
            words.resize(1 + g_VMOperandSize[t1] / 4, 0);
            break;
        }
        switch (t1) {
        case VMT_DOUBLE: {
            double d;
            if (!ParseDouble(ops, d))
                return false;
            make(0);
            PushDouble(words, d);
            break;
        }
        case VMT_FLOAT: {
            float f;
            if (!ParseFloat(ops, f))
                return false;
            uint32_t bits;
            memcpy(&bits, &f, sizeof bits);
            make(0);
            words.push_back(bits);
            break;
        }
        case VMT_INT: {
            int64_t v;
            // Both signed and unsigned spellings are accepted: "-1" and "4294967295" both yield
            // 0xFFFFFFFF.
            if (!ops.Integer(v, INT32_MIN, UINT32_MAX, "int32"))
                return false;
            make(0);
            words.push_back(static_cast<uint32_t>(v));
            break;
        }
        case VMT_LONG: {
            int64_t v;
            // Same for 64 bits, with the low word stored first.
            if (!ops.Integer(v, INT64_MIN, UINT64_MAX, "int64"))
                return false;
            make(0);
            words.push_back(static_cast<uint32_t>(v));
            words.push_back(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
            break;
        }
        case VMT_BOOL: {
            std::string word;
            if (!ops.Word(word, "true or false"))
                return false;
            if (word != "true" && word != "false")
                return ops.Fail("expected true or false, not " + Quote(word));
            make(0);
            words.push_back(word == "true" ? 1u : 0u);
            break;
        }
        case VMT_VAR: {
            uint32_t immediate, ref;
            if (!ParseVariable(ops, context, out, immediate, ref))
                return false;
            // The instance goes into the immediate, and the reference word follows.
            make(immediate);
            words.push_back(ref);
            break;
        }
        case VMT_STRING:
        case VMT_DSTRING: {
            uint32_t index;
            if (!ParseString(ops, context, t1 == VMT_DSTRING, index))
                return false;
            make(0);
            words.push_back(index);
            break;
        }
        default: {  // VMT_IMM
            int64_t v;
            // The value lives in the instruction word itself; no operand word follows.
            if (!ops.Integer(v, INT16_MIN, INT16_MAX, "immediate"))
                return false;
            make(static_cast<uint32_t>(v));
            break;
        }
        }
        break;

    case OPK_VARIABLE: {
        uint32_t immediate, ref;
        if (!ParseVariable(ops, context, out, immediate, ref))
            return false;
        make(immediate);
        words.push_back(ref);
        break;
    }

    case OPK_IMM16: {
        // A label here gets immediate 0, which ApplyLabel's 16-bit case patches later.
        if (LabelConstant(ops, out, VMT_IMM)) {
            make(0);
            break;
        }
        int64_t v;
        if (!ops.Integer(v, INT16_MIN, INT16_MAX, "immediate"))
            return false;
        make(static_cast<uint32_t>(v));
        break;
    }

    case OPK_INSTANCE: {
        std::string word;
        int32_t v;
        if (!ops.Word(word, "instance") || !ParseInstance(ops, word, v))
            return false;
        make(static_cast<uint32_t>(v));
        break;
    }

    case OPK_POP:
        if (t1 == VMT_IMM) {
            // Reorder form: item type t2, n and m as signed bytes (in words).
            if (!(NUMERIC & T(t2)))
                return ops.Fail("type suffixes " + Quote(std::string(".e") + TypeSuffix(t2)) +
                                " not allowed with 'pop'");
            int64_t n, m;
            if (!ops.Integer(n, INT8_MIN, INT8_MAX, "reorder count") ||
                !ops.Integer(m, INT8_MIN, INT8_MAX, "stack adjustment"))
                return false;
            make((static_cast<uint32_t>(n) & 0xFF) | ((static_cast<uint32_t>(m) & 0xFF) << 8));
        } else {
            // The store form narrows the form's second-type mask to STORE_TYPES. VMT_FLOAT, which
            // the reorder form admits, is refused here.
            if (!(STORE_TYPES & T(t2)))
                return ops.Fail("type suffixes " + Quote(std::string(TypeSuffix(t1)) + TypeSuffix(t2)) +
                                " not allowed with 'pop'");
            uint32_t immediate, ref;
            if (!ParseVariable(ops, context, out, immediate, ref))
                return false;
            make(immediate);
            words.push_back(ref);
        }
        break;

    case OPK_DUP: {
        std::string word;
        if (!ops.Word(word, "count"))
            return false;
        // "swap a b" sets bit 15, with a in bits 0-10 and b in bits 11-14, so "swap 3 2" gives
        // 0x9003. A plain count is at most 0x7FFF, which keeps bit 15 clear and the two forms
        // distinct.
        if (word == "swap") {
            int64_t a, b;
            if (!ops.Integer(a, 0, 2047, "swap count") || !ops.Integer(b, 0, 15, "swap depth"))
                return false;
            make(0x8000u | static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 11));
        } else {
            int64_t n;
            if (!ops.IntegerOf(word, n, 0, 0x7FFF, "count"))
                return false;
            make(static_cast<uint32_t>(n));
        }
        break;
    }

    case OPK_MODE: {
        int64_t mode = 0;
        // The mode is optional, defaults to 0, and sits in bits 8-11.
        if (!ops.AtEnd() && !ops.Integer(mode, 0, 15, "mode"))
            return false;
        make(static_cast<uint32_t>(mode) << 8);
        break;
    }

    case OPK_COMPARE: {
        std::string word;
        if (!ops.Word(word, "comparison"))
            return false;
        int64_t kind = -1;
        // A name is tried first, then a number 0-15; "eq" gives kind 3 and immediate 0x300.
        // Starting at 1 skips the unnamed slot 0.
        for (int k = 1; k < 16; ++k)
            if (word == kCompareNames[k])
                kind = k;
        if (kind < 0 && !ops.IntegerOf(word, kind, 0, 15, "comparison"))
            return false;
        make(static_cast<uint32_t>(kind) << 8);
        break;
    }

    case OPK_BRANCH: {
        // Branch words are built here rather than with make: the opcode goes in the top byte and
        // the offset below it, with no type fields.
        uint32_t word = op << 24;
        if (!ParseTarget(ops, out, word))
            return false;
        words.push_back(word);
        break;
    }

    case OPK_PUSHENV: {
        uint32_t word = op << 24;
        if (!ParseTarget(ops, out, word))
            return false;
        if (!ops.AtEnd()) {
            std::string flag;
            // A quoted token makes Word fail with its own message; flag stays empty, and that
            // first message is the one kept.
            ops.Word(flag, "struct");
            if (flag != "struct")
                return ops.Fail("unexpected operand " + Quote(flag));
            word |= VMI_ENV_STRUCT_FLAG;
        }
        words.push_back(word);
        break;
    }

    case OPK_POPENV: {
        uint32_t word = op << 24;
        // "breakout" takes the place of a target; otherwise popenv takes a target just like a
        // branch.
        if (!ops.AtEnd() && !ops.Peek().quoted && ops.Peek().text == "breakout") {
            std::string skip;
            ops.Word(skip, "breakout");
            word |= VMI_POPENV_BREAKOUT;
        } else if (!ParseTarget(ops, out, word)) {
            return false;
        }
        words.push_back(word);
        break;
    }

    case OPK_CALL: {
        std::string function;
        if (!ops.Word(function, "function"))
            return false;
        uint32_t index;
        // A function given by number is used as written. A name is looked up and recorded with
        // refKind 2.
        if (IsNumberStart(function)) {
            int64_t v;
            if (!ops.IntegerOf(function, v, INT32_MIN, INT32_MAX, "function index"))
                return false;
            index = static_cast<uint32_t>(v);
        } else {
            int32_t v = context.FunctionValue(function);
            if (v < 0)
                return ops.Fail("no index for function " + Quote(function));
            index = static_cast<uint32_t>(v);
            out.refKind = 2;
            out.refName = function;
        }
        int64_t argc;
        if (!ops.Integer(argc, 0, 0xFFFF, "argument count"))
            return false;
        make(static_cast<uint32_t>(argc));
        // The argument count goes in the immediate and the function index in the following word.
        words.push_back(index);
        break;
    }

    case OPK_CALLV: {
        int64_t argc;
        if (!ops.Integer(argc, 0, 0xFFFF, "argument count"))
            return false;
        make(static_cast<uint32_t>(argc));
        break;
    }

    case OPK_BREAK: {
        int64_t sub;
        // The range -32768 to 65535 lets a sub-operation be written as either a signed or an
        // unsigned 16-bit value.
        if (!ops.Integer(sub, INT16_MIN, 0xFFFF, "break sub-operation"))
            return false;
        // Break forms take no suffix, but their word still carries VMT_IMM as the first type.
        t1 = VMT_IMM;
        make(static_cast<uint32_t>(sub));
        break;
    }

    case OPK_BREAK_NAMED: {
        if (!ops.AtEnd()) {
            int64_t sub;
            if (!ops.Integer(sub, INT16_MIN, 0xFFFF, "break sub-operation"))
                return false;
            // Compared in the low 16 bits, so -1 matches a form whose immediate is 0xFFFF.
            if ((static_cast<uint32_t>(sub) & 0xFFFF) != form->immediate)
                return ops.Fail("operand " + std::to_string(sub) + " does not match " + Quote(form->mnemonic));
        }
        t1 = VMT_IMM;
        make(form->immediate);
        break;
    }
    }
    // Any token left over makes the line fail.
    if (!ops.End())
        return false;
    return true;
}

// Uses the shortest %g precision, counting up from 1, that strtod reads back as the same value, so
// 0.1 prints as "0.1". Seventeen significant digits always round-trip a double, so the loop ends
// with an exact text. NaN keeps its sign.
std::string FormatDouble(double d)
{
    if (std::isnan(d))
        return std::signbit(d) ? "-nan" : "nan";
    char text[64];
    for (int precision = 1; precision <= 17; ++precision) {
        snprintf(text, sizeof text, "%.*g", precision, d);
        if (strtod(text, nullptr) == d)
            break;
    }
    return text;
}

// Same method for float with up to 9 digits, compared through strtof, so 0.1f prints as "0.1"
// rather than its longer double expansion.
std::string FormatFloat(float f)
{
    if (std::isnan(f))
        return std::signbit(f) ? "-nan" : "nan";
    char text[64];
    for (int precision = 1; precision <= 9; ++precision) {
        snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(f));
        if (strtof(text, nullptr) == f)
            break;
    }
    return text;
}

// Inverse of Tokenize's quoted text. Quotes, backslashes, newline, return and tab get their short
// escapes; other control bytes and 0x7F become \xHH; bytes from 0x80 up pass through unchanged.
// The result therefore tokenizes back to the same bytes.
std::string QuoteString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

// A letter or underscore, followed by letters, digits or underscores; empty text is not a name.
bool IsLabelName(const std::string& text)
{
    if (text.empty())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0))
            return false;
    }
    return true;
}

}  // namespace kasm
