// A fixture for the sprite tests: games made by the game builder go through
// the runner's loader passes (the chunk pass starts the sprite table), and
// helpers to write sprite statements and masks.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "graphics/Graphics_TextureTable.h"
#include "world/WorldTestSupport.h"

namespace sprite_test {

class SpriteTest : public world_test::WorldTest {
protected:
    void TearDown() override
    {
        Sprite_End();
        GR_Texture_Shutdown();
        SpriteHooks = SpriteHooksT{};
        GameOptions.switches[OPTION_ROUND_BBOXES] = 0;
        WorldTest::TearDown();
    }

    // Loads as the world's tests do, with the sprite table answering the
    // world's sprite hooks as in a real run.
    bool LoadFile() override
    {
        const bool ok = WorldTest::LoadFile();
        Sprite_InstallHooks();
        return ok;
    }

    // A header of the major version, one page and n 8 x 8 entries on it,
    // then the text.
    bool LoadSprites(const std::string& text, int major = 2, int entries = 4)
    {
        std::string full = "header\n version 17\n major " + std::to_string(major) + "\nend\n" +
                           "page 64 64 png fill 0xFF0000FF\n";
        for (int k = 0; k < entries; ++k)
            full += "entry 0 " + std::to_string(8 * k) + " 0 8 8 0 0 8 8 8 8\n";
        full += text;
        std::vector<GameBuilderError> errors;
        if (!GameBuilder_Build(full, file_, errors)) {
            ADD_FAILURE() << "line " << errors[0].line << ": " << errors[0].message;
            return false;
        }
        return LoadFile();
    }

    // Rows of a w x h mask with the pixels for which solid(x, y) holds.
    template <typename F>
    static std::string MaskRows(int w, int h, F solid)
    {
        std::string out = " mask";
        for (int y = 0; y < h; ++y) {
            out += " \"";
            for (int x = 0; x < w; ++x)
                out += solid(x, y) ? '#' : '.';
            out += "\"";
        }
        return out + "\n";
    }
    // The message of the runtime error fn raises ("" when none).
    template <typename F>
    static std::string Raised(F fn)
    {
        g_ScriptErrorHooks.codeTablesReady = [] { return true; };
        try {
            CaptureStdout capture;
            fn();
        } catch (const VXKSLException& e) {
            const RValue* m = Object_FindMemberValue(e.value.pObj, "message");
            const char* text = m != nullptr ? ValueStringText(*m) : nullptr;
            return text != nullptr ? text : "?";
        }
        return "";
    }
    static void Put(std::vector<uint8_t>& f, size_t at, uint32_t v) { memcpy(f.data() + at, &v, 4); }
    static bool Bit(const CSprite* s, int32_t frame, int x, int y)
    {
        return s->TestBit(x, y, s->MaskBits(frame));
    }
};

} // namespace sprite_test
