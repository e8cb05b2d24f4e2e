// The program file of the command-line tool:
//   "KASM", u32 version (1)
//   u32 code bytes, the code
//   u32 count, then {u32 length, bytes} for the strings, then the same for
//   the debugger's strings
//   u32 count, then {u32 name length, name, u32 offset count, u32 offsets}
//   for the variables, then the same for the functions
//   u32 count, then {u32 name length, name, i32 offset} for the labels
// Every length and count is checked against the bytes that remain.
#include <cstring>

#include "Kasm.h"

namespace {

// Serializes a KasmProgram into a flat little-endian byte buffer and parses such a buffer back.
// Writer appends u32 values and length-prefixed texts to its out vector. Reader walks a borrowed
// byte range with a cursor; every read checks the remaining size first and, on the first
// shortfall, records a message with the byte position. Kasm_WriteFile and Kasm_ReadFile visit the
// sections in the same order, and WriteSymbols/ReadSymbols and ReadTexts share the table layouts
// between them. Reading fills the program only on success; on any error the program is left empty.
constexpr uint32_t KASM_FILE_VERSION = 1;

class Writer {
public:
    // Little-endian byte order: 0x01020304 is appended as 04 03 02 01.
    void U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void Bytes(const void* p, size_t n)
    {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    // The length prefix is the size cast to 32 bits. The bytes follow with no terminator, so a
    // text may hold NUL bytes.
    void Text(const std::string& s)
    {
        U32(static_cast<uint32_t>(s.size()));
        Bytes(s.data(), s.size());
    }
    std::vector<uint8_t> out;
};

class Reader {
public:
    // The buffer is borrowed, not copied. It must outlive the Reader and any pointer that Bytes
    // hands out.
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool U32(uint32_t& v, const char* what)
    {
        if (size_ - at_ < 4)
            return Fail(what);
        v = static_cast<uint32_t>(data_[at_]) | (static_cast<uint32_t>(data_[at_ + 1]) << 8) |
            (static_cast<uint32_t>(data_[at_ + 2]) << 16) | (static_cast<uint32_t>(data_[at_ + 3]) << 24);
        at_ += 4;
        return true;
    }
    // Returns a pointer into the borrowed buffer rather than a copy. Kasm_ReadFile copies the code
    // only once every later section has been read.
    bool Bytes(size_t n, const uint8_t*& p, const char* what)
    {
        // Comparing n against the remainder, rather than computing at_ + n, keeps a length near 4
        // GB from wrapping. at_ never passes size_ because each advance is checked first.
        if (size_ - at_ < n)
            return Fail(what);
        p = data_ + at_;
        at_ += n;
        return true;
    }
    bool Text(std::string& s, const char* what)
    {
        uint32_t n = 0;
        const uint8_t* p = nullptr;
        if (!U32(n, what) || !Bytes(n, p, what))
            return false;
        s.assign(reinterpret_cast<const char*>(p), n);
        return true;
    }
    // A count of records of at least `minBytes` each must fit in what is left.
    bool Count(uint32_t& n, size_t minBytes, const char* what)
    {
        size_t start = at_;
        if (!U32(n, what))
            return false;
        // Each record needs at least minBytes, so 20 bytes left with minBytes 8 allow at most 2
        // records. This bounds the resize that follows before any record is read.
        if (n > (size_ - at_) / minBytes) {
            // Rewinds so the message names the byte where the count itself starts.
            at_ = start;
            return Fail(what);
        }
        return true;
    }
    bool AtEnd() const { return at_ == size_; }
    // Set by Fail and, for trailing bytes, by Kasm_ReadFile. It is copied to the caller's error on
    // failure.
    std::string error;

private:
    bool Fail(const char* what)
    {
        // at_ is not advanced by a failed read, so the position given is where that read began.
        error = std::string("truncated program file (") + what + " at byte " + std::to_string(at_) + ")";
        return false;
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

void WriteSymbols(Writer& w, const std::vector<KasmSymbol>& symbols)
{
    w.U32(static_cast<uint32_t>(symbols.size()));
    for (const KasmSymbol& s : symbols) {
        w.Text(s.name);
        w.U32(static_cast<uint32_t>(s.offsets.size()));
        for (int32_t at : s.offsets)
            w.U32(static_cast<uint32_t>(at));
    }
}

bool ReadTexts(Reader& r, std::vector<std::string>& texts, const char* what)
{
    uint32_t n = 0;
    // Minimum of 4 bytes per record, because even an empty string still has its length prefix.
    if (!r.Count(n, 4, what))
        return false;
    texts.resize(n);
    for (std::string& s : texts)
        if (!r.Text(s, what))
            return false;
    return true;
}

bool ReadSymbols(Reader& r, std::vector<KasmSymbol>& symbols, const char* what)
{
    uint32_t n = 0;
    // Minimum of 8 bytes per record: a name length and an offset count, either of which may be
    // zero.
    if (!r.Count(n, 8, what))
        return false;
    symbols.resize(n);
    for (KasmSymbol& s : symbols) {
        uint32_t count = 0;
        if (!r.Text(s.name, what) || !r.Count(count, 4, what))
            return false;
        s.offsets.resize(count);
        for (int32_t& at : s.offsets) {
            uint32_t v = 0;
            // Count above confirmed that count*4 bytes remain, so these reads cannot run short and
            // their result goes unchecked.
            r.U32(v, what);
            // Offsets travel as raw 32-bit patterns, so negative values written by WriteSymbols
            // come back unchanged.
            at = static_cast<int32_t>(v);
        }
    }
    return true;
}

}  // namespace

std::vector<uint8_t> Kasm_WriteFile(const KasmProgram& program)
{
    Writer w;
    w.Bytes("KASM", 4);
    w.U32(KASM_FILE_VERSION);
    w.U32(static_cast<uint32_t>(program.code.size()));
    w.Bytes(program.code.data(), program.code.size());
    w.U32(static_cast<uint32_t>(program.strings.size()));
    for (const std::string& s : program.strings)
        w.Text(s);
    w.U32(static_cast<uint32_t>(program.debugStrings.size()));
    for (const std::string& s : program.debugStrings)
        w.Text(s);
    WriteSymbols(w, program.variables);
    WriteSymbols(w, program.functions);
    w.U32(static_cast<uint32_t>(program.labels.size()));
    for (const auto& [name, offset] : program.labels) {
        w.Text(name);
        w.U32(static_cast<uint32_t>(offset));
    }
    return std::move(w.out);
}

bool Kasm_ReadFile(const uint8_t* data, size_t size, KasmProgram& program, std::string& error)
{
    // Cleared first, so a failed header or version check also leaves no stale data behind.
    program = KasmProgram();
    // Eight bytes cover the magic and the version, so the two unchecked reads below always
    // succeed.
    if (size < 8 || memcmp(data, "KASM", 4) != 0) {
        error = "not a kasm program file (no \"KASM\" header)";
        return false;
    }
    Reader r(data, size);
    uint32_t version = 0, codeSize = 0;
    const uint8_t* code = nullptr;
    r.Bytes(4, code, "header");
    r.U32(version, "version");
    // A version mismatch is reported directly, not through r.error.
    if (version != KASM_FILE_VERSION) {
        error = "unsupported kasm program file version " + std::to_string(version);
        return false;
    }
    uint32_t labelCount = 0;
    // The && chain stops at the first failing section, and Reader has already put that section's
    // name and byte position into r.error.
    bool ok = r.U32(codeSize, "code size") && r.Bytes(codeSize, code, "code") &&
              ReadTexts(r, program.strings, "strings") && ReadTexts(r, program.debugStrings, "debugger strings") &&
              ReadSymbols(r, program.variables, "variables") && ReadSymbols(r, program.functions, "functions") &&
              r.Count(labelCount, 8, "labels");
    if (ok) {
        // The code is copied only now, after every table count has been bounded.
        program.code.assign(code, code + codeSize);
        program.labels.resize(labelCount);
        for (auto& [name, offset] : program.labels) {
            uint32_t v = 0;
            if (!r.Text(name, "labels") || !r.U32(v, "labels")) {
                ok = false;
                break;
            }
            offset = static_cast<int32_t>(v);
        }
    }
    // The file must be consumed exactly; any bytes left over make it an error.
    if (ok && !r.AtEnd()) {
        r.error = "trailing bytes after the program";
        ok = false;
    }
    if (!ok) {
        error = r.error;
        // Discards any partial tables read before the failure.
        program = KasmProgram();
        return false;
    }
    return true;
}
