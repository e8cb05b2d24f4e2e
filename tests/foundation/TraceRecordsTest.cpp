// Trace records: nothing without a writer, byte-exact NAME and EVNT records
// through a real file, buffering, and records larger than the buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/Trace_Records.h"

namespace {

std::string Record(const char* tag, const std::string& text)
{
    std::string r(tag, 4);
    uint32_t n = static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; ++i)
        r += static_cast<char>(n >> (8 * i));
    return r + text;
}

class TraceRecordsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = ::testing::TempDir() + "kiln_trace_XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        path_ = dir_ + "/trace.bin";
    }
    void TearDown() override
    {
        Trace_CloseWriter();
        std::filesystem::remove_all(dir_);
    }

    std::string FileBytes() const
    {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool FileExists() const { return std::filesystem::exists(path_); }

    // A name no other test has entered: ids are handed out process-wide.
    std::string UniqueName(const char* stem) { return std::string(stem) + "_" + std::to_string(++counter_); }

    std::string dir_, path_;
    static inline int counter_ = 0;
};

TEST_F(TraceRecordsTest, WithoutWriterNothingIsWritten)
{
    ASSERT_FALSE(Trace_HasWriter());
    Trace_Event("step %d", 1);
    // A name entered without a writer gets its id but no record, and no crash.
    std::string name = UniqueName("early");
    Trace_Name(name.c_str());
    EXPECT_GE(Trace_FindName(name.c_str()), 0);

    Trace_OpenWriter(path_.c_str(), 256);
    Trace_CloseWriter();
    Trace_Event("after close %d", 2);
    EXPECT_FALSE(FileExists());
}

TEST_F(TraceRecordsTest, NameAndEventRecordsAreByteExact)
{
    std::string name = UniqueName("alpha");
    Trace_OpenWriter(path_.c_str(), 4096);
    Trace_Name(name.c_str());
    Trace_Event("hit %d of %s", 42, "room0");
    Trace_Name(name.c_str());  // known: no second record
    Trace_Event("%s", "");
    EXPECT_FALSE(FileExists());  // still in the buffer
    Trace_CloseWriter();
    EXPECT_EQ(FileBytes(), Record("NAME", name) + Record("EVNT", "hit 42 of room0") + Record("EVNT", ""));

    // The file is appended to, never truncated.
    Trace_OpenWriter(path_.c_str(), 0);
    Trace_Event("again");
    EXPECT_EQ(FileBytes(), Record("NAME", name) + Record("EVNT", "hit 42 of room0") + Record("EVNT", "") +
                               Record("EVNT", "again"));
}

TEST_F(TraceRecordsTest, EventTextIsCutTo511Bytes)
{
    Trace_OpenWriter(path_.c_str(), 4096);
    std::string longText(700, 'w');
    Trace_Event("%s", longText.c_str());
    Trace_CloseWriter();
    EXPECT_EQ(FileBytes(), Record("EVNT", std::string(511, 'w')));
}

TEST_F(TraceRecordsTest, BufferIsWrittenOutBeforeItWouldFill)
{
    // Capacity 24: an 8-byte header and a 5-byte text fit (13); the next
    // header would bring it to 21, the text after it to 26, which writes the
    // first 21 bytes out first.
    Trace_OpenWriter(path_.c_str(), 24);
    Trace_Event("first");
    EXPECT_FALSE(FileExists());
    Trace_Event("later");
    EXPECT_EQ(FileBytes(), Record("EVNT", "first") + std::string("EVNT\x05\0\0\0", 8));
    Trace_CloseWriter();
    EXPECT_EQ(FileBytes(), Record("EVNT", "first") + Record("EVNT", "later"));
}

TEST_F(TraceRecordsTest, RecordsLargerThanTheBufferGoStraightToTheFile)
{
    // A 300-byte event through a 16-byte buffer must not overrun it, and the
    // records keep their order around it.
    std::string big(300, 'b');
    Trace_OpenWriter(path_.c_str(), 16);
    Trace_Event("a");
    Trace_Event("%s", big.c_str());
    Trace_Event("c");
    Trace_CloseWriter();
    EXPECT_EQ(FileBytes(), Record("EVNT", "a") + Record("EVNT", big) + Record("EVNT", "c"));

    std::filesystem::remove(path_);
    std::string longName = UniqueName(std::string(100, 'n').c_str());
    Trace_OpenWriter(path_.c_str(), 16);
    Trace_Name(longName.c_str());
    Trace_CloseWriter();
    EXPECT_EQ(FileBytes(), Record("NAME", longName));
}

TEST_F(TraceRecordsTest, NameIdsComeInOrderOfFirstUse)
{
    std::string a = UniqueName("first"), b = UniqueName("second"), c = UniqueName("third");
    EXPECT_EQ(Trace_FindName(a.c_str()), -1);
    int32_t idA = -1, idB = -1, again = -1;
    Trace_OpenWriter(path_.c_str(), 64);
    Trace_NameId(a.c_str(), &idA);  // entered, but no record
    Trace_NameId(b.c_str(), &idB);
    Trace_NameId(a.c_str(), &again);
    EXPECT_EQ(idB, idA + 1);
    EXPECT_EQ(again, idA);
    EXPECT_EQ(Trace_FindName(b.c_str()), idB);
    std::string copy = a;  // looked up by content
    EXPECT_EQ(Trace_FindName(copy.c_str()), idA);

    Trace_Name(a.c_str());  // already known: nothing
    Trace_Name(c.c_str());
    EXPECT_EQ(Trace_FindName(c.c_str()), idB + 1);
    Trace_CloseWriter();
    EXPECT_EQ(FileBytes(), Record("NAME", c));
}

} // namespace
