// Shared fixture of the interpreter tests: programs written in kasm are laid
// out as the CODE chunk of a small in-memory game file, made into code
// entries and run through ExecuteCode.
//
// The variable instructions are not part of these tests: the
// fixture fills the variable-push seam with a stand-in that pushes test value
// n for "push.v ... $#n$" (and argument n - 100000 of the running function
// for ids from 100000), the call row (on request, UseTestCalls) with a
// stand-in that enters code entry m - 100000 for "call.i m argc", and the
// break seam with a capture
// ("break -10") that takes every byte between the stack pointer and the
// frame, so that a test sees exactly which items an instruction left, and a
// tick counter ("break -9").
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Kasm.h"
#include "script/Code_GC.h"
#include "script/Code_GCThread.h"
#include "script/Code_ObjectSlots.h"
#include "script/ScriptTestSupport.h"
#include "vm/Code_Main_Entries.h"
#include "vm/VM_Exec.h"

namespace vm_test {

// Resolves "@label" operands to the byte offsets kasm gives those labels:
// the text is assembled once with every label operand as 0 to learn them.
inline std::string ResolveLabelOperands(std::string text)
{
    const std::regex label(R"(@([A-Za-z_]\w*))");
    KasmProgram program;
    std::vector<KasmError> errors;
    Kasm_Assemble(std::regex_replace(text, label, "0"), program, errors);
    for (const auto& [name, offset] : program.labels)
        text = std::regex_replace(text, std::regex("@" + name + "\\b"), std::to_string(offset));
    return text;
}

// "Locals" structs alive in the collector's slot table: none may outlive a
// run however it was left.
inline int LiveLocals()
{
    int n = 0;
    for (int32_t i = 0; i < g_ObjectSlots.m_capacity; ++i) {
        VXObjectBase* object = g_ObjectSlots.m_slots[i];
        if (object != nullptr && object->m_class != nullptr && strcmp(object->m_class, "Locals") == 0)
            ++n;
    }
    return n;
}

using namespace script_test;

// One code entry of an image.
struct EntryDef {
    std::string name;
    std::string text;       // kasm
    int32_t locals = 0;
    int32_t argCount = 0;
    uint32_t flags = 0;     // top three bits of the argument field
    int32_t startOffset = 0;
};

inline void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t v)
{
    memcpy(bytes.data() + at, &v, 4);
}

// An in-memory game file holding a CODE chunk, in the newer layout (records
// of 20 bytes, code elsewhere) or the older one (code after the length).
class CodeImage {
public:
    CodeImage(const std::vector<EntryDef>& entries, bool newFormat = true) : newFormat_(newFormat)
    {
        std::vector<std::vector<uint8_t>> codes;
        for (const EntryDef& e : entries) {
            std::vector<KasmError> errors;
            if (!Kasm_Assemble(e.text, program_, errors)) {
                std::string text;
                for (const KasmError& error : errors)
                    text += "line " + std::to_string(error.line) + ": " + error.message + "\n";
                ADD_FAILURE() << "kasm:\n" << text << e.text;
            }
            codes.push_back(program_.code);
        }
        // Offset 0 means none: the file starts with a word of padding.
        bytes_.assign(8, 0);
        const size_t table = bytes_.size();
        bytes_.resize(table + 4 * entries.size());
        std::vector<size_t> records;
        for (size_t i = 0; i < entries.size(); ++i) {
            records.push_back(bytes_.size());
            Put32(bytes_, table + 4 * i, static_cast<uint32_t>(bytes_.size()));
            if (newFormat) {
                bytes_.resize(bytes_.size() + 20);
            } else {
                bytes_.resize(bytes_.size() + 8 + codes[i].size());
                memcpy(bytes_.data() + records[i] + 8, codes[i].data(), codes[i].size());
            }
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            const size_t name = bytes_.size();
            bytes_.insert(bytes_.end(), entries[i].name.begin(), entries[i].name.end());
            bytes_.push_back(0);
            while (bytes_.size() % 4 != 0)
                bytes_.push_back(0);
            Put32(bytes_, records[i], static_cast<uint32_t>(name));
            Put32(bytes_, records[i] + 4, static_cast<uint32_t>(codes[i].size()));
            if (!newFormat)
                continue;
            const size_t code = bytes_.size();
            bytes_.insert(bytes_.end(), codes[i].begin(), codes[i].end());
            const uint32_t argField = static_cast<uint32_t>(entries[i].argCount) | (entries[i].flags << 13);
            Put32(bytes_, records[i] + 8, static_cast<uint32_t>(entries[i].locals) | (argField << 16));
            Put32(bytes_, records[i] + 12, static_cast<uint32_t>(int32_t(code) - int32_t(records[i] + 12)));
            Put32(bytes_, records[i] + 16, static_cast<uint32_t>(entries[i].startOffset));
        }
        count_ = static_cast<int32_t>(entries.size());
    }

    // Makes this image the CODE chunk the code entries are built from.
    void Install() const
    {
        g_CodeChunk.file = bytes_.data();
        g_CodeChunk.fileSize = bytes_.size();
        g_CodeChunk.offsets = bytes_.data() + 8;
        g_CodeChunk.count = count_;
        g_CodeChunk.newFormat = newFormat_;
    }

    const std::vector<std::string>& Strings() const { return program_.strings; }
    // Byte offset of a label of the last entry.
    int32_t Label(const std::string& name) const
    {
        for (const auto& label : program_.labels)
            if (label.first == name)
                return label.second;
        ADD_FAILURE() << "no label " << name;
        return -1;
    }
    std::vector<uint8_t>& Bytes() { return bytes_; }

private:
    bool newFormat_;
    KasmProgram program_;  // shares one string table across the entries
    std::vector<uint8_t> bytes_;
    int32_t count_ = 0;
};

// What the fixture's capture break took: the stack bytes above the frame of
// the running function, and where the run stood.
struct Capture {
    std::vector<uint8_t> bytes;
    int32_t depth = 0;
    int32_t blockSize = 0;
    CCode* code = nullptr;
};

class VMTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        VM_Init();
        VM_InstallHooks();
        g_VMHooks = VMHooks{};
        g_VMHooks.pushVariable = PushTestValue;
        g_VMHooks.breakOperation = CaptureBreak;
        g_VMHooks.stringText = StringText;
        g_ScriptErrorHooks.codeTablesReady = [] { return true; };
        Math_SetEpsilon(0.00001);
        // KILN_VM_FAST_OFF=1 runs the suites with every instruction through
        // its handler (the run loop's fast operations off).
        g_VMFastOps = getenv("KILN_VM_FAST_OFF") == nullptr;
        Current() = this;
    }

    void TearDown() override
    {
        if (savedCall_ != nullptr) {
            g_VMOpcodeHandlers[VMH_CALL] = savedCall_;
            g_VMSpecialHandlers = savedSpecial_;
        }
        entries_.clear();
        for (RValue& v : values_)
            ReleaseValue(&v);
        values_.clear();
        ReleaseCaptured();
        g_CodeChunk = VMCodeChunk{};
        g_VMHooks = VMHooks{};
        Math_SetEpsilon(0.00001);
        Current() = nullptr;
        ScriptTest::TearDown();
    }

    // Builds the image and one code entry per definition (index order). The
    // entries of an earlier image go first: code must outlive its buffers.
    std::vector<CCode*> Load(const std::vector<EntryDef>& defs, bool newFormat = true)
    {
        entries_.clear();
        // A new image brings its own string table behind the same hook, as
        // a new game's string chunk does.
        VM_ReleaseSharedStrings();
        image_ = std::make_unique<CodeImage>(defs, newFormat);
        image_->Install();
        std::vector<CCode*> out;
        for (size_t i = 0; i < defs.size(); ++i) {
            entries_.push_back(std::make_unique<CCode>(static_cast<int32_t>(i), 0));
            out.push_back(entries_.back().get());
        }
        return out;
    }
    CCode* Load(const std::string& text) { return Load({EntryDef{"ksl_Script_test", text}})[0]; }

    // Test value n, pushed by "push.v ... $#n$" (the fixture keeps one
    // reference).
    int32_t AddValue(const RValue& v)
    {
        RValue copy;
        CopyValue(&copy, &v);
        values_.push_back(copy);
        return static_cast<int32_t>(values_.size() - 1);
    }

    // Test value n itself, for a test that changes it while code runs.
    RValue& TestValue(int32_t n) { return values_[size_t(n)]; }

    CodeImage& Image() { return *image_; }

    // Whether a test value holds the string header.
    bool HoldsString(const RefString* header) const
    {
        for (const RValue& v : values_)
            if (ValueKind(v) == VALUE_STRING && v.pRefString == header)
                return true;
        return false;
    }

    // Runs the code; the result starts undefined.
    RValue Run(CCode* code, int argc = 0, RValue* args = nullptr)
    {
        RValue result;
        SetUndefined(&result);
        ExecuteCode(code, nullptr, nullptr, &result, nullptr, argc, args);
        return result;
    }

    // The message of the error the body raised, or "<no error>".
    template <typename F>
    static std::string Error(F body)
    {
        std::string message = "<no error>";
        try {
            body();
        } catch (const VXKSLException& e) {
            const RValue* m = Object_FindMemberValue(e.value.pObj, "message");
            message = m != nullptr && ValueStringText(*m) != nullptr ? ValueStringText(*m) : "<no message>";
        }
        return message;
    }

    // The last capture (a test that expects one fails without it).
    const Capture& Captured()
    {
        static const Capture none;
        EXPECT_FALSE(captures_.empty()) << "the program took no capture";
        return captures_.empty() ? none : captures_.back();
    }
    const std::vector<Capture>& Captures() const { return captures_; }
    // "break -9" counts a tick and leaves the stack alone.
    int Ticks() const { return ticks_; }
    void ReleaseCaptured() { captures_.clear(); }

    // Fills the call row with the stand-in: "call.i m argc" enters
    // entries()[m - 100000] with EnterScriptFrame.
    void UseTestCalls()
    {
        savedCall_ = g_VMOpcodeHandlers[VMH_CALL];
        savedSpecial_ = g_VMSpecialHandlers;
        g_VMOpcodeHandlers[VMH_CALL] = TestCall;
        // The per-instruction tables would take the real direct calls.
        g_VMSpecialHandlers.callBuiltinDirect = nullptr;
        g_VMSpecialHandlers.callScriptDirect = nullptr;
    }
    std::vector<CCode*> Entries() const
    {
        std::vector<CCode*> out;
        for (const auto& e : entries_)
            out.push_back(e.get());
        return out;
    }

    static VMTest*& Current()
    {
        static VMTest* current = nullptr;
        return current;
    }

private:
    static uint8_t* PushTestValue(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
    {
        uint32_t ref;
        memcpy(&ref, operand, 4);
        const uint32_t id = ref & VMREF_ID_MASK;
        std::vector<RValue>& values = Current()->values_;
        RValue v;
        SetUndefined(&v);
        if (id >= 100000) {
            const uint32_t n = id - 100000;
            if (n < uint32_t(ctx->argCount))
                CopyValue(&v, &ctx->args[n]);
        } else if (id < values.size()) {
            CopyValue(&v, &values[id]);
        }
        sp -= 16;
        memcpy(sp, &v, 16);
        return sp;
    }

    // "break -10": takes the whole stack above the frame and empties it.
    static uint8_t* CaptureBreak(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
    {
        if ((word & 0xFFFF) == 0xFFF7) {
            ++Current()->ticks_;
            return sp;
        }
        if ((word & 0xFFFF) != 0xFFF6) {
            RaiseVMError(ctx, "Unhandled break instruction %08x", word & 0xFFFF);
            return sp;
        }
        uint8_t* frame = reinterpret_cast<uint8_t*>(ctx->frame);
        Capture capture;
        capture.bytes.assign(sp, frame);
        capture.depth = ctx->depth;
        capture.blockSize = ctx->blockSize;
        capture.code = ctx->code;
        Current()->captures_.push_back(capture);
        return frame;
    }

    static uint8_t* TestCall(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
    {
        int32_t m;
        memcpy(&m, operand, 4);
        const size_t index = size_t(m - 100000);
        VMTest* t = Current();
        if (m < 100000 || index >= t->entries_.size()) {
            RaiseVMError(ctx, "call to non-existent script\n");
            return sp;
        }
        return EnterScriptFrame(t->entries_[index].get(), int(word & 0xFFFF), sp, ctx, nullptr);
    }

    static const char* StringText(int32_t index)
    {
        const VMTest* t = Current();
        if (t == nullptr || t->image_ == nullptr || index < 0 ||
            static_cast<size_t>(index) >= t->image_->Strings().size())
            return nullptr;
        return t->image_->Strings()[static_cast<size_t>(index)].c_str();
    }

    std::unique_ptr<CodeImage> image_;
    std::vector<std::unique_ptr<CCode>> entries_;
    std::vector<RValue> values_;
    std::vector<Capture> captures_;
    int ticks_ = 0;
    VMHandler savedCall_ = nullptr;
    VMSpecialHandlers savedSpecial_;
};

// Reading captured items.
// Ends a test that ran the collector on: its thread stopped, every object
// collected, and the collector's state as the next test expects it.
inline void EndCollecting()
{
    g_ScriptObjectHooks.gameRunning = nullptr;
    GC_StopThread();
    GC_ReleaseGlobalRoots();
    GC_CollectAll();
    GC_ResetGenerations();
    GC_PurgeObjectPools();
    GC_SetThreadRequested(true);
    GC_SetNewObjectGeneration(0);
}

inline int32_t I32At(const std::vector<uint8_t>& b, size_t at = 0)
{
    int32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}
inline int64_t I64At(const std::vector<uint8_t>& b, size_t at = 0)
{
    int64_t v;
    memcpy(&v, b.data() + at, 8);
    return v;
}
inline double F64At(const std::vector<uint8_t>& b, size_t at = 0)
{
    double v;
    memcpy(&v, b.data() + at, 8);
    return v;
}
inline float F32At(const std::vector<uint8_t>& b, size_t at = 0)
{
    float v;
    memcpy(&v, b.data() + at, 4);
    return v;
}
inline RValue ValueAt(const std::vector<uint8_t>& b, size_t at = 0)
{
    RValue v;
    memcpy(&v, b.data() + at, 16);
    return v;
}
inline RefString* StringAt(const std::vector<uint8_t>& b, size_t at = 0)
{
    RefString* s;
    memcpy(&s, b.data() + at, sizeof s);
    return s;
}

// A capture that holds exactly one number value.
inline void ExpectNumberValue(const Capture& c, double expected)
{
    ASSERT_EQ(c.bytes.size(), 16u);
    const RValue v = ValueAt(c.bytes);
    EXPECT_EQ(ValueKind(v), VALUE_REAL);
    EXPECT_EQ(v.val, expected);
}

} // namespace vm_test
