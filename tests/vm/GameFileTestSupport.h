// Helpers for tests over game data files written by the game builder: the
// file's 32-bit words, loading its code and scripts the way the two loader
// passes hand them over, and a fixture that keeps the hooks loading and the
// script table install from leaking into other tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "script/Code_GC.h"
#include "script/JS_Object.h"
#include "script/ScriptTestSupport.h"
#include "vm/Code_Function.h"
#include "vm/Code_Load.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"

namespace game_test {

// The word at a file offset; 0 past the end.
inline uint32_t U32(const std::vector<uint8_t>& f, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= f.size())
        memcpy(&v, f.data() + at, 4);
    return v;
}

inline void Put(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    ASSERT_LE(at + 4, f.size());
    memcpy(f.data() + at, &v, 4);
}

// A game file from the builder's text; a bad text fails the test.
inline std::vector<uint8_t> Build(const std::string& text)
{
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    const bool ok = GameBuilder_Build(text, file, errors);
    EXPECT_TRUE(ok) << (errors.empty() ? "" : "line " + std::to_string(errors[0].line) + ": " + errors[0].message);
    return file;
}

// File offset of the first chunk with that tag's payload; 0 when none.
inline size_t ChunkPayload(const std::vector<uint8_t>& f, const char* tag)
{
    for (size_t at = 8; at + 8 <= f.size(); at += 8 + size_t(U32(f, at + 4)))
        if (memcmp(f.data() + at, tag, 4) == 0)
            return at + 8;
    return 0;
}

// Records CODE as the header pass does, then reads SCPT as the chunk pass
// does; the GLOB list (when asked for) is left in place. False when a loader
// refuses its chunk.
inline bool LoadCodeAndScripts(std::vector<uint8_t>& f, const uint8_t** glob = nullptr, int32_t* globCount = nullptr)
{
    Script_Init();
    CodeLoadFile file;
    file.data = f.data();
    file.size = f.size();
    bool ok = true;
    for (int pass = 0; pass < 2; ++pass)
        for (size_t at = 8; at + 8 <= f.size();) {
            const uint32_t size = U32(f, at + 4);
            uint8_t* payload = f.data() + at + 8;
            const uint8_t* tag = f.data() + at;
            if (pass == 0 && memcmp(tag, "GEN8", 4) == 0)
                file.newFormat = payload[1] > CODE_NEWER_FORMAT_VERSION;
            else if (pass == 0 && memcmp(tag, "CODE", 4) == 0)
                ok = ok && Code_Load(file, payload, size);
            else if (pass == 1 && memcmp(tag, "SCPT", 4) == 0)
                ok = ok && ReadScriptChunk(payload, size, f.data(), f.size());
            else if (pass == 1 && memcmp(tag, "GLOB", 4) == 0 && glob != nullptr && globCount != nullptr) {
                *globCount = int32_t(U32(f, at + 8));
                *glob = payload + 4;
            }
            at += 8 + size_t(size);
        }
    return ok;
}

// Saves the hooks the interpreter, the loaders and the script table install
// and puts them back afterwards; load errors do not end the process.
class ScriptTableFixture : public script_test::ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        VM_Init();
        VM_InstallHooks();
        savedLookup_ = g_FunctionLookupHooks;
        savedCall_ = g_VMCallHooks;
        savedJS_ = g_JSObjectHooks;
        savedVM_ = g_VMHooks;
        savedExit_ = g_CodeLoadExit;
        g_CodeLoadExit = [](int) {};
        g_ScriptHooks = ScriptHooks{};
    }
    void TearDown() override
    {
        Script_Free();
        CodeLoad_Reset();
        g_CodeChunk = VMCodeChunk{};
        g_ScriptHooks = ScriptHooks{};
        g_FunctionLookupHooks = savedLookup_;
        g_VMCallHooks = savedCall_;
        g_JSObjectHooks = savedJS_;
        g_VMHooks = savedVM_;
        g_CodeLoadExit = savedExit_;
        g_pGlobalObject = nullptr;
        JS_ReleaseGlobalRoots();
        ScriptTest::TearDown();
    }

private:
    FunctionLookupHooks savedLookup_;
    VMCallHooks savedCall_;
    JSObjectHooks savedJS_;
    VMHooks savedVM_;
    CodeLoadExitFn savedExit_ = nullptr;
};

} // namespace game_test
