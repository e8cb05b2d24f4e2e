// The asynchronous buffer built-ins' rules: groups, their misuse errors and
// the use counts loads hold until their request completes.
#include <filesystem>
#include <fstream>

#include "ContainersTestSupport.h"
#include "containers/Async_Events.h"
#include "containers/Buffer_Main.h"
#include "foundation/Http_RequestContext.h"
#include "foundation/LoadSave.h"
#include "support/CaptureStdout.h"

namespace {

using namespace containers_test;

// Fixture for the asynchronous buffer tests. It adds one step ahead of the shared teardown, so
// requests a test leaves pending are released before the game ends.
class BufferAsyncTest : public ContainersTest {
protected:
    void TearDown() override
    {
        // Runs first so that pending requests, and the buffer use counts they hold, are dropped
        // before the base teardown ends the game and frees the built-ins.
        Async_FreeAll();
        ContainersTest::TearDown();
    }
};

// Each misuse is tried in turn: ending with no group, names holding a slash or a space, and a
// nested begin. Then come an empty end, a save inside a load group, and an unknown buffer index.
// Each call is checked against the exact text it raises.
TEST_F(BufferAsyncTest, GroupMisuseRaisesItsTexts)
{
    const double b = Real("buffer_create", {Number(8), Number(1), Number(1)});
    EXPECT_EQ(Error("buffer_async_group_end", {}), "no matching buffer_group_begin");
    EXPECT_EQ(Error("buffer_async_group_begin", {Text("a/b")}),
              "Group name should not contain whitespace or slash characters.");
    EXPECT_EQ(Error("buffer_async_group_begin", {Text("a b")}),
              "Group name should not contain whitespace or slash characters.");
    Call("buffer_async_group_begin", {Text("g")});
    EXPECT_EQ(Error("buffer_async_group_begin", {Text("h")}), "only one buffer group at a time");
    // The group named "g" stays open after this error, so every call below still runs inside it.
    EXPECT_EQ(Error("buffer_async_group_end", {}), "no content in group to save");  // stays open
    // Inside a group, a load answers -1 instead of a request id. It still counts as group content,
    // which is why the final end succeeds.
    EXPECT_EQ(Real("buffer_load_async", {Number(b), Text("x"), Number(0), Number(-1)}), -1);
    EXPECT_EQ(Error("buffer_save_async", {Number(b), Text("y"), Number(0), Number(4)}),
              "mixing async save and loads in the same group");
    // Index 99 was never created; the message carries the index it was given.
    EXPECT_EQ(Error("buffer_load_async", {Number(99), Text("y"), Number(0), Number(4)}), "Illegal Buffer Index 99");
    // With one queued load the group ends without error and returns a request id.
    EXPECT_GE(Real("buffer_async_group_end", {}), 0);

    // Of the options tried, subtitle answers 1 and the other two answer 0.
    EXPECT_EQ(Real("buffer_async_group_option", {Text("subtitle"), Text("s")}), 1);
    EXPECT_EQ(Real("buffer_async_group_option", {Text("saveslotsize"), Number(4)}), 0);
    EXPECT_EQ(Real("buffer_async_group_option", {Text("temprloc"), Text("/tmp")}), 0);
    // An unknown option prints a line to stdout and raises no script error; Call would fail the
    // test if it raised one.
    CaptureStdout out;
    Call("buffer_async_group_option", {Text("nonsense"), Number(1)});
    EXPECT_EQ(out.Finish(), "unknown option nonsense passed to F_BUFFER_Async_Group_Option\n");
}

// A load outside a group gets a request id even for a file that does not exist. Its buffer is
// pinned until the request is processed.
TEST_F(BufferAsyncTest, ALoadHoldsItsBufferUntilTheRequestCompletes)
{
    const double b = Real("buffer_create", {Number(4), Number(1), Number(1)});
    const double id = Real("buffer_load_async", {Number(b), Text("no such file.sav"), Number(0), Number(-1)});
    EXPECT_GE(id, 0);
    EXPECT_EQ(GetBuffer(int32_t(b))->m_useCount, 1);
    // The pinned buffer cannot be deleted; the message gives the use count.
    EXPECT_EQ(Error("buffer_delete", {Number(b)}), "Cannot delete buffer, it's in use by 1 others");
    // One processing pass completes the failed load, empties the request list and drops the use
    // count back to 0.
    Async_ProcessRequests();
    EXPECT_EQ(HttpRequestList, nullptr);
    EXPECT_EQ(GetBuffer(int32_t(b))->m_useCount, 0);
    // Error returns an empty string when the built-in raised nothing, so the delete now goes
    // through.
    EXPECT_EQ(Error("buffer_delete", {Number(b)}), "");
}

// One file is written inside a temporary bundle root and the other name lies outside it. A group
// mixing the two must be refused, must print its file counts and must leave neither buffer pinned.
TEST_F(BufferAsyncTest, AGroupMixingBundleAndSaveAreaIsRefusedAndFreesItsBuffers)
{
    std::string dir = ::testing::TempDir() + "kiln_async_XXXXXX";
    // mkdtemp rewrites the XXXXXX part of the string in place, through data().
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::ofstream(dir + "/in_bundle.sav") << "data";
    Bundle_SetRoot((dir + "/").c_str());
    const double b1 = Real("buffer_create", {Number(4), Number(1), Number(1)});
    const double b2 = Real("buffer_create", {Number(4), Number(1), Number(1)});
    Call("buffer_async_group_begin", {Text("mixed")});
    Call("buffer_load_async", {Number(b1), Text("in_bundle.sav"), Number(0), Number(-1)});
    Call("buffer_load_async", {Number(b2), Text("elsewhere.sav"), Number(0), Number(-1)});
    CaptureStdout out;
    const std::string error = Error("buffer_async_group_end", {});
    const std::string lines = out.Finish();
    EXPECT_EQ(error, "Do not mix buffer loads from bundle and savedata in one group.");
    EXPECT_NE(lines.find("LOAD: numFiles 2, numBundleFiles 1\n"), std::string::npos) << lines;
    // Both deletes succeed, so the refused group left no use count on b1 or b2.
    EXPECT_EQ(Error("buffer_delete", {Number(b1)}), "");
    EXPECT_EQ(Error("buffer_delete", {Number(b2)}), "");

    // Both from the bundle: loaded into their buffers.
    const double b3 = Real("buffer_create", {Number(2), Number(1), Number(1)});
    Call("buffer_async_group_begin", {Text("bundled")});
    Call("buffer_load_async", {Number(b3), Text("in_bundle.sav"), Number(0), Number(-1)});
    // A group whose only load comes from the bundle ends with a request id. Processing it copies
    // the file's bytes to the start of b3.
    EXPECT_GE(Real("buffer_async_group_end", {}), 0);
    Async_ProcessRequests();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(GetBuffer(int32_t(b3))->m_pData), 4), "data");
    // The bundle root is cleared before its directory is removed, so later tests do not resolve
    // names against a directory that no longer exists.
    Bundle_SetRoot(nullptr);
    std::filesystem::remove_all(dir);
}

} // namespace
