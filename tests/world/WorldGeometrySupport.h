// A fixture for the geometry, motion and planning tests: one plain object
// loaded through the real loader passes, instances of it in the test's room,
// sprites in the in-tree sprite table, and every seam's recorder emptied.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

#include "WorldTestSupport.h"
#include "world/Instance_Geometry.h"
#include "world/Motion_Seams.h"
#include "world/Option_Main.h"

namespace world_test {

class GeometryTest : public WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        ASSERT_TRUE(Load("object plain\nend\n")) << log_;
        WorldSprites_Clear();
        PhysicsRecorder_Clear();
        DrawRecorder = DrawRecordT{};
        // Loading registers the drawing built-ins, which point the drawing
        // at the graphics core; these tests read the recorder.
        DrawHooks = DrawHooksT{};
        MotionObstacles.clear();
        SetRounding(false);
    }
    void TearDown() override
    {
        WorldSprites_Clear();
        sprites_.clear();
        MotionObstacles.clear();
        SetRounding(false);
        WorldTest::TearDown();
    }
    // The message of the runtime error fn raises ("" when none), raised as
    // a script exception as while a game runs code.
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
    static void SetRounding(bool on) { GameOptions.switches[OPTION_ROUND_BBOXES] = on ? 1 : 0; }

    // A w × h sprite with a full box, its origin and switches; kept by the test.
    int32_t Sprite(int32_t w, int32_t h, int32_t ox = 0, int32_t oy = 0, bool precise = false, bool rotated = false,
                   int32_t frames = 1)
    {
        auto sprite = std::make_unique<WorldMaskSprite>();
        sprite->width = w;
        sprite->height = h;
        sprite->bboxLeft = 0;
        sprite->bboxTop = 0;
        sprite->bboxRight = static_cast<float>(w - 1);
        sprite->bboxBottom = static_cast<float>(h - 1);
        sprite->originX = ox;
        sprite->originY = oy;
        sprite->precise = precise;
        sprite->rotatedBounds = rotated;
        sprite->frameCount = frames;
        const int32_t index = WorldSprites_Add(sprite.get());
        sprites_.push_back(std::move(sprite));
        return index;
    }
    WorldMaskSprite* SpriteAt(int32_t index) { return sprites_[static_cast<size_t>(index)].get(); }

    // An instance of the plain object at (x, y) with the sprite (-1: none)
    // and no separate mask.
    CInstance* At(float x, float y, int32_t sprite = -1)
    {
        CInstance* instance = Create(0);
        instance->i_maskindex = -1;
        instance->SetSpriteIndex(sprite);
        instance->SetPosition(x, y);
        instance->MarkDirty();
        return instance;
    }

    // Runs a program under the Debian Python (where the Debian modules are)
    // over the input lines; one output line per input.
    static bool Python(const std::string& program, const std::string& input, std::vector<std::string>& lines)
    {
        char dir[] = "/tmp/kiln_geomXXXXXX";
        if (mkdtemp(dir) == nullptr)
            return false;
        const std::string script = std::string(dir) + "/check.py", data = std::string(dir) + "/in.txt",
                          out = std::string(dir) + "/out.txt";
        std::ofstream(script) << program;
        std::ofstream(data) << input;
        const std::string command = "/usr/bin/python3 " + script + " < " + data + " > " + out;
        const int status = system(command.c_str());
        std::ifstream result(out);
        std::string line;
        lines.clear();
        while (std::getline(result, line))
            lines.push_back(line);
        std::remove(script.c_str());
        std::remove(data.c_str());
        std::remove(out.c_str());
        rmdir(dir);
        return status == 0;
    }
    static bool HavePython(const char* module)
    {
        const std::string command = std::string("/usr/bin/python3 -c 'import ") + module + "' >/dev/null 2>&1";
        return system(command.c_str()) == 0;
    }

    std::vector<std::unique_ptr<WorldMaskSprite>> sprites_;
};

} // namespace world_test
