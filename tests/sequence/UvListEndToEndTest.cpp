// UV lists as scripts read them, against a small reader of the game file's
// texture-page entries: runscript prints sprite_get_uvs of each frame (a
// sub-image past the count wraps), texture_get_uvs of a frame's texture and
// of a plain texture id, and tests/sequence/tpag_uvs.py computes the lists
// from the TPAG and TXTR chunks the builder wrote.
#include <sstream>
#include <string>
#include <vector>

#include "library/RunScriptFixture.h"
#include "support/BytecodeText.h"
#include "support/Subprocess.h"

namespace {

using bytecode_text::Call;
using bytecode_text::Drop;
using bytecode_text::N;
using bytecode_text::S;
using bytecode_text::Show;

// The eight values of the list times 4096, rounded, on one line.
std::string UvListLine(const std::string& list)
{
    std::string text;
    for (int i = 0; i < 8; ++i) {
        const std::string v =
            Call("string", {Call("round", {Call("array_get", {list, N(i)}) + N(4096) + " mul.v.v\n"})});
        text = i == 0 ? v : text + S(" ") + " add.v.v\n" + v + " add.v.v\n";
    }
    return Show(text);
}

using UvListEndToEnd = RunScriptFixture;

TEST_F(UvListEndToEnd, SpriteAndTextureUvListsMatchTheFilesEntries)
{
    const std::string spr = N(0);
    std::string body;
    for (int sub : {0, 1, 2, 5})
        body += UvListLine(Call("sprite_get_uvs", {spr, N(sub)}));
    body += UvListLine(Call("texture_get_uvs", {Call("sprite_get_texture", {spr, N(1)})}));
    body += UvListLine(Call("texture_get_uvs", {N(0)}));
    Build("header\n version 17\n major 2\nend\n"
          "page 64 32 png fill 0xFF0000FF\n"
          "entry 0 8 4 16 12 2 3 14 10 20 16\n"
          "entry 0 32 16 8 8 0 0 8 8 8 8\n"
          "entry 0 40 0 22 30 1 1 21 29 24 32\n"
          "sprite spr\n size 24 32\n bbox 0 23 31 0\n frame 0 1 2\nend\n"
          "code main\n" + body + " push.d 0\n conv.d.v\n ret.v\nend\nscript main main\n",
          "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    const SubprocessResult reader = RunSubprocess("python3 " + std::string(TPAG_UVS_PATH) + " " + Path("game.unx"));
    ASSERT_TRUE(reader.ok) << reader.error;
    std::vector<std::string> entries;
    std::istringstream lines(reader.output);
    for (std::string line; std::getline(lines, line);)
        entries.push_back(line);
    ASSERT_EQ(entries.size(), 3u) << reader.output;
    const std::string want = entries[0] + "\n" + entries[1] + "\n" + entries[2] + "\n" + entries[2] + "\n" +
                             entries[1] + "\n0 0 4096 4096 0 0 4096 4096\n";
    EXPECT_NE(Stdout().find(want), std::string::npos) << "want\n" << want << "got\n" << Stdout() << Stderr();
}

} // namespace
