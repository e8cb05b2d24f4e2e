// The container and buffer built-ins as a game meets them: registered by the
// runner's start-up (the header pass runs RegisterAllFunctions), called by a
// script of a game made by the game builder, and destroyed when the game is
// unloaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "containers/Buffer_Table.h"
#include "containers/DS_Grid.h"
#include "containers/DS_Slots.h"
#include "foundation/LoadSave.h"
#include "foundation/Support_Various.h"
#include "world/Motion_Grid.h"
#include "shell/RunnerTestSupport.h"

namespace {

std::string ContainersStartupNum(double d)
{
    return " push.d " + std::to_string(d) + "\n conv.d.v\n";
}

// main: a list of 3, 1, 2 sorted descending; a grow buffer holding "abc";
// answers buffer_crc32 of the three bytes plus the list's first value.
std::string Game()
{
    std::string code = "code main\n";
    code += " call.i ds_list_create 0\n pop.v.v global $l$\n";
    for (int v : {3, 1, 2})
        code += ContainersStartupNum(v) + " push.v global $l$\n call.i ds_list_add 2\n popz.v\n";
    code += ContainersStartupNum(0) + " push.v global $l$\n call.i ds_list_sort 2\n popz.v\n";
    code += ContainersStartupNum(1) + ContainersStartupNum(1) + ContainersStartupNum(3) + " call.i buffer_create 3\n pop.v.v global $b$\n";
    for (int c : {97, 98, 99})
        code += ContainersStartupNum(c) + ContainersStartupNum(1) + " push.v global $b$\n call.i buffer_write 3\n popz.v\n";
    code += ContainersStartupNum(3) + ContainersStartupNum(0) + " push.v global $b$\n call.i buffer_crc32 3\n";
    code += ContainersStartupNum(0) + " push.v global $l$\n call.i ds_list_find_value 2\n add.v.v\n ret.v\nend\n";
    code += "script main main\n";
    return "header\n version 17\nend\n" + code;
}

class ContainersStartupTest : public runner_test::RunnerPassTest {};

void Ignore(RValue&, CInstance*, CInstance*, int, RValue*) {}

TEST_F(ContainersStartupTest, ScriptsUseTheBuiltinsThatStartUpRegisters)
{
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(Game(), file, errors)) << (errors.empty() ? "" : errors[0].message);
    std::string log;
    ASSERT_TRUE(LoadPasses(file, "kiln_test_ignore", Ignore, &log)) << log;
    ASSERT_TRUE(Script_Prepare());

    const int32_t main = FindScriptByName("main");
    RValue result;
    SetUndefined(&result);
    ScriptArgList list{0, nullptr};
    ASSERT_TRUE(ExecuteScript(main, g_pGlobalObject, g_pGlobalObject, 0, &result, &list));
    EXPECT_EQ(ValueKind(result), VALUE_REAL);
    EXPECT_EQ(result.val, 3403398717.0 + 3.0);
    EXPECT_NE(DsListGet(0), nullptr);
    EXPECT_NE(GetBuffer(0), nullptr);

    // Unloading the game ends every container and buffer.
    Runner_UnloadGame();
    EXPECT_EQ(DsListGet(0), nullptr);
    EXPECT_EQ(GetBuffer(0), nullptr);
}

// The layers beside the containers reach real grids once start-up has run:
// the motion planner's export and the CSV loader's sink.
TEST_F(ContainersStartupTest, PlannerAndCsvLoaderFillRealGrids)
{
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(Game(), file, errors));
    std::string log;
    ASSERT_TRUE(LoadPasses(file, "kiln_test_ignore", Ignore, &log)) << log;

    const int32_t ds = DsGridCreate(2, 2);
    const int32_t mp = Motion_GridCreate(0, 0, 2, 2, 16, 16);
    Motion_GridAddCell(mp, 1, 0);
    Motion_GridToDsGrid(mp, ds);
    EXPECT_EQ(DsGridGet(ds)->Cell(1, 0)->val, -1.0);
    EXPECT_EQ(DsGridGet(ds)->Cell(0, 1)->val, 0.0);
    Motion_GridFreeAll();

    // A CSV file of the bundle becomes a grid of strings.
    std::string dir = ::testing::TempDir() + "kiln_csv_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::ofstream(dir + "/t.csv") << "a,b\n1,\"x,y\"\n";
    Bundle_SetRoot((dir + "/").c_str());
    const int csv = CSV_Load("t.csv");
    Bundle_SetRoot(nullptr);
    std::filesystem::remove_all(dir);
    ASSERT_GE(csv, 0);
    const CDS_Grid* g = DsGridGet(csv);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->m_width, 2);
    EXPECT_STREQ(RefString_Text(g->Cell(1, 1)->pRefString), "x,y");
    Runner_UnloadGame();
}

} // namespace
